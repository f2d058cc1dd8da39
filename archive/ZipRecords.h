#pragma once
// The zip records the directory editor reads and writes. Each record is kept as plain
// fields and converted to and from its packed little-endian bytes explicitly, so no
// layout depends on the compiler's padding or the machine's byte order.

#include "platform/LittleEndian.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace dv::zip {

inline constexpr std::uint32_t LocalHeaderSignature = 0x04034B50;
inline constexpr std::uint32_t CentralHeaderSignature = 0x02014B50;
inline constexpr std::uint32_t EndRecordSignature = 0x06054B50;
// Begins a data descriptor, and also the first segment of a spanned archive.
inline constexpr std::uint32_t DataDescriptorSignature = 0x08074B50;
inline constexpr std::uint32_t Zip64EndLocatorSignature = 0x07064B50;

// Bit 0 of the flags: the entry is encrypted.
inline constexpr std::uint16_t FlagEncrypted = 0x0001;
// Bit 3 of the flags: CRC and sizes follow the data in a data descriptor.
inline constexpr std::uint16_t FlagDataDescriptor = 0x0008;
// Bit 11 of the flags: the name (and comment) are UTF-8; without it readers take CP437.
inline constexpr std::uint16_t FlagUtf8Names = 0x0800;

// An encrypted entry whose CRC comes after its data checks its password against the high
// byte of its modification time: a new stamp would make the password look wrong.
inline bool StampGuardsPassword(std::uint16_t flags) noexcept {
  return (flags & FlagEncrypted) != 0 && (flags & FlagDataDescriptor) != 0;
}

// A size, offset or count with all bits set says "the real value is in a zip64 record".
inline constexpr std::uint32_t Zip64Marker32 = 0xFFFFFFFF;
inline constexpr std::uint16_t Zip64Marker16 = 0xFFFF;

inline constexpr std::size_t DataDescriptorSize = 16;        // with its signature
inline constexpr std::size_t BareDataDescriptorSize = 12;    // without it
inline constexpr std::size_t Zip64EndLocatorSize = 20;
inline constexpr std::size_t MaxCommentLength = 0xFFFF;

using dv::GetU16;
using dv::GetU32;
using dv::PutU16;
using dv::PutU32;

struct TLocalFileHeader {
  static constexpr std::size_t Size = 30;
  using Bytes = std::array<std::uint8_t, Size>;

  std::uint32_t Signature = 0;
  std::uint16_t VersionNeeded = 0;
  std::uint16_t Flags = 0;
  std::uint16_t Method = 0;
  std::uint16_t ModTime = 0;
  std::uint16_t ModDate = 0;
  std::uint32_t Crc32 = 0;
  std::uint32_t CompressedSize = 0;
  std::uint32_t UncompressedSize = 0;
  std::uint16_t NameLength = 0;
  std::uint16_t ExtraLength = 0;

  static TLocalFileHeader Parse(std::span<const std::uint8_t, Size> bytes) noexcept;
  Bytes Serialize() const noexcept;
};

struct TCentralFileHeader {
  static constexpr std::size_t Size = 46;
  using Bytes = std::array<std::uint8_t, Size>;

  std::uint32_t Signature = 0;
  std::uint16_t VersionMadeBy = 0;
  std::uint16_t VersionNeeded = 0;
  std::uint16_t Flags = 0;
  std::uint16_t Method = 0;
  std::uint16_t ModTime = 0;
  std::uint16_t ModDate = 0;
  std::uint32_t Crc32 = 0;
  std::uint32_t CompressedSize = 0;
  std::uint32_t UncompressedSize = 0;
  std::uint16_t NameLength = 0;
  std::uint16_t ExtraLength = 0;
  std::uint16_t CommentLength = 0;
  std::uint16_t DiskNumberStart = 0;
  std::uint16_t InternalAttributes = 0;
  std::uint32_t ExternalAttributes = 0;
  std::uint32_t LocalHeaderOffset = 0;

  static TCentralFileHeader Parse(std::span<const std::uint8_t, Size> bytes) noexcept;
  Bytes Serialize() const noexcept;
};

struct TEndOfCentralDir {
  static constexpr std::size_t Size = 22;
  using Bytes = std::array<std::uint8_t, Size>;

  std::uint32_t Signature = 0;
  std::uint16_t ThisDisk = 0;
  std::uint16_t CentralDirDisk = 0;
  std::uint16_t EntriesOnThisDisk = 0;
  std::uint16_t TotalEntries = 0;
  std::uint32_t CentralDirSize = 0;
  std::uint32_t CentralDirOffset = 0;
  std::uint16_t CommentLength = 0;

  static TEndOfCentralDir Parse(std::span<const std::uint8_t, Size> bytes) noexcept;
  Bytes Serialize() const noexcept;
};

// The MS-DOS stamp the editor carries: date in the high 16 bits, time in the low 16 bits.
inline std::uint16_t StampDate(std::int32_t stamp) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(stamp) >> 16);
}
inline std::uint16_t StampTime(std::int32_t stamp) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(stamp) & 0xFFFF);
}

} // namespace dv::zip
