#pragma once
// The CRC-32 of the zip format (the reflected polynomial 0xEDB88320), the one used for entry
// data and for our own journals.

#include <cstddef>
#include <cstdint>

namespace dv::zip {

// The CRC-32 of `size` bytes, continued from `crc` (0 to start).
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

} // namespace dv::zip
