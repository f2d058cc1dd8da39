#pragma once
// Reading and writing the little-endian integers of file formats (zip records), byte by
// byte, so nothing depends on the machine's byte order or alignment.

#include <cstdint>

namespace dv {

constexpr std::uint16_t GetU16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

constexpr std::uint32_t GetU32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint64_t GetU64(const std::uint8_t* p) noexcept {
  return GetU32(p) | (static_cast<std::uint64_t>(GetU32(p + 4)) << 32);
}

constexpr void PutU16(std::uint8_t* p, std::uint16_t value) noexcept {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void PutU32(std::uint8_t* p, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr void PutU64(std::uint8_t* p, std::uint64_t value) noexcept {
  PutU32(p, static_cast<std::uint32_t>(value));
  PutU32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

} // namespace dv
