#pragma once
// Whole reads and writes on a descriptor: the system calls may move fewer bytes than asked
// (or be interrupted by a signal), so every caller would otherwise loop itself.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace dv::os {

// Up to `count` bytes at `offset`, fewer only where the file ends; -1 with errno on failure.
ssize_t ReadUpTo(int fd, std::uint64_t offset, void* buffer, std::size_t count) noexcept;
// Exactly `count` bytes at `offset`; false when the file ends first or a read fails.
bool ReadExactAt(int fd, std::uint64_t offset, void* buffer, std::size_t count) noexcept;
// All `count` bytes at `offset`, or at the current position; false (errno set) when a write
// fails or takes nothing.
bool WriteAllAt(int fd, std::uint64_t offset, const void* buffer, std::size_t count) noexcept;
bool WriteAll(int fd, const void* buffer, std::size_t count) noexcept;

// Flushes the folder that holds `path`, so that a name made or removed there lasts.
bool FlushFolderOf(const std::string& path);

} // namespace dv::os
