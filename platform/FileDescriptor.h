#pragma once
// A file descriptor with one owner, and the one way to open a regular file by name without
// ever waiting on what only looks like one.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace dv::os {

// Owns a descriptor: closed by the destructor, by Reset() or by Close(), which alone reports
// close(2)'s result. Moving hands it over; nothing copies it.
class TFileDescriptor {
public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int fd) noexcept : FFd(fd) {}
  TFileDescriptor(TFileDescriptor&& other) noexcept : FFd(other.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept;
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  ~TFileDescriptor() { Reset(); }

  int Get() const noexcept { return FFd; }
  bool IsOpen() const noexcept { return FFd >= 0; }
  explicit operator bool() const noexcept { return FFd >= 0; }
  // Gives the descriptor up without closing it; -1 when none was held.
  int Release() noexcept;
  // Closes what was held, ignoring close's result and leaving errno as it was, and holds fd.
  void Reset(int fd = -1) noexcept;
  // Closes what was held: 0, or the errno value of close (EBADF when nothing was held). The
  // descriptor is gone either way: Linux frees it even when close reports an error, so a
  // retry could close a descriptor another thread has just been given.
  int Close() noexcept;

private:
  int FFd = -1;
};

// Opens a regular file for `access` (O_RDONLY, O_WRONLY or O_RDWR, with flags such as
// O_NOFOLLOW; never O_CREAT), relative to folderFd, close-on-exec. Anything else is refused
// without waiting: the open itself is non-blocking, since opening a named pipe would block
// until a writer came, and reading a device (or a terminal, which it never becomes the
// controlling one of) might never end. The file is blocking again once returned.
// On failure the descriptor is empty and the errno value is in *error (when given) and in
// errno: the open's own, EISDIR for a folder, ENXIO for a named pipe, a socket or a device.
// On success *error is 0 and *info (when given) holds the file's fstat.
TFileDescriptor OpenRegularFile(const std::string& path, int access = O_RDONLY, struct stat* info = nullptr,
                                int* error = nullptr, int folderFd = AT_FDCWD);

} // namespace dv::os
