#pragma once
// The zip records: signatures, flags and the field lists of the fixed part of each record.
// Each record is kept as plain fields and converted to and from its packed little-endian
// bytes explicitly, so no layout depends on the compiler's padding or the machine's byte
// order. Every part that reads or writes a zip file takes them from here.

#include "platform/LittleEndian.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace dv::zip {

inline constexpr std::uint32_t LocalHeaderSignature = 0x04034B50;
inline constexpr std::uint32_t CentralHeaderSignature = 0x02014B50;
inline constexpr std::uint32_t EndRecordSignature = 0x06054B50;
// Begins a data descriptor, and also the first segment of a spanned archive.
inline constexpr std::uint32_t DataDescriptorSignature = 0x08074B50;
inline constexpr std::uint32_t Zip64EndRecordSignature = 0x06064B50;
inline constexpr std::uint32_t Zip64EndLocatorSignature = 0x07064B50;

// Extra field blocks we read.
inline constexpr std::uint16_t Zip64ExtraId = 0x0001;
inline constexpr std::uint16_t ExtendedTimeExtraId = 0x5455;
inline constexpr std::uint16_t AesExtraId = 0x9901;

// The system that made an entry, in the high byte of "version made by".
inline constexpr std::uint8_t MadeOnUnix = 3;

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
inline constexpr std::size_t MaxCommentLength = 0xFFFF;

using dv::GetU16;
using dv::GetU32;
using dv::GetU64;
using dv::PutU16;
using dv::PutU32;
using dv::PutU64;

namespace detail {

// The fixed part of each record is its fields back to back, little-endian. Each record lists
// its fields once, and the same list drives reading, writing and the size check.
class TFieldReader {
public:
  explicit TFieldReader(const std::uint8_t* at) noexcept : FAt(at) {}
  void operator()(std::uint16_t& v) noexcept { v = GetU16(FAt); FAt += 2; }
  void operator()(std::uint32_t& v) noexcept { v = GetU32(FAt); FAt += 4; }
  void operator()(std::uint64_t& v) noexcept { v = GetU64(FAt); FAt += 8; }

private:
  const std::uint8_t* FAt;
};

class TFieldWriter {
public:
  explicit TFieldWriter(std::uint8_t* at) noexcept : FAt(at) {}
  void operator()(std::uint16_t v) noexcept { PutU16(FAt, v); FAt += 2; }
  void operator()(std::uint32_t v) noexcept { PutU32(FAt, v); FAt += 4; }
  void operator()(std::uint64_t v) noexcept { PutU64(FAt, v); FAt += 8; }

private:
  std::uint8_t* FAt;
};

struct TFieldCounter {
  std::size_t Bytes = 0;
  constexpr void operator()(std::uint16_t) noexcept { Bytes += 2; }
  constexpr void operator()(std::uint32_t) noexcept { Bytes += 4; }
  constexpr void operator()(std::uint64_t) noexcept { Bytes += 8; }
};

// Record is a struct with Size, Bytes and a static Fields(record, visitor).
template <class Record>
constexpr std::size_t FieldBytes() {
  TFieldCounter count;
  const Record record{};
  Record::Fields(record, count);
  return count.Bytes;
}

template <class Record>
Record ParseFields(const std::uint8_t* at) noexcept {
  Record r;
  TFieldReader read(at);
  Record::Fields(r, read);
  return r;
}

template <class Record>
typename Record::Bytes SerializeFields(const Record& r) noexcept {
  typename Record::Bytes b{};
  TFieldWriter write(b.data());
  Record::Fields(r, write);
  return b;
}

} // namespace detail

// Parse and Serialize for a record type that lists its fields.
template <class Record, std::size_t N>
struct TRecord {
  static constexpr std::size_t Size = N;
  using Bytes = std::array<std::uint8_t, N>;
  static Record Parse(std::span<const std::uint8_t, N> bytes) noexcept {
    return detail::ParseFields<Record>(bytes.data());
  }
  static Record Parse(const std::uint8_t* bytes) noexcept { return detail::ParseFields<Record>(bytes); }
  Bytes Serialize() const noexcept { return detail::SerializeFields(static_cast<const Record&>(*this)); }
};

struct TLocalFileHeader : TRecord<TLocalFileHeader, 30> {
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

  template <class H, class Visit>
  static constexpr void Fields(H& h, Visit& f) {
    f(h.Signature), f(h.VersionNeeded), f(h.Flags), f(h.Method), f(h.ModTime), f(h.ModDate), f(h.Crc32),
        f(h.CompressedSize), f(h.UncompressedSize), f(h.NameLength), f(h.ExtraLength);
  }
};

struct TCentralFileHeader : TRecord<TCentralFileHeader, 46> {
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

  template <class H, class Visit>
  static constexpr void Fields(H& h, Visit& f) {
    f(h.Signature), f(h.VersionMadeBy), f(h.VersionNeeded), f(h.Flags), f(h.Method), f(h.ModTime), f(h.ModDate),
        f(h.Crc32), f(h.CompressedSize), f(h.UncompressedSize), f(h.NameLength), f(h.ExtraLength),
        f(h.CommentLength), f(h.DiskNumberStart), f(h.InternalAttributes), f(h.ExternalAttributes),
        f(h.LocalHeaderOffset);
  }
};

struct TEndOfCentralDir : TRecord<TEndOfCentralDir, 22> {
  std::uint32_t Signature = 0;
  std::uint16_t ThisDisk = 0;
  std::uint16_t CentralDirDisk = 0;
  std::uint16_t EntriesOnThisDisk = 0;
  std::uint16_t TotalEntries = 0;
  std::uint32_t CentralDirSize = 0;
  std::uint32_t CentralDirOffset = 0;
  std::uint16_t CommentLength = 0;

  template <class H, class Visit>
  static constexpr void Fields(H& h, Visit& f) {
    f(h.Signature), f(h.ThisDisk), f(h.CentralDirDisk), f(h.EntriesOnThisDisk), f(h.TotalEntries),
        f(h.CentralDirSize), f(h.CentralDirOffset), f(h.CommentLength);
  }
};

// The zip64 end record: 56 bytes, then RecordSize - 44 bytes of extensible data.
struct TZip64EndRecord : TRecord<TZip64EndRecord, 56> {
  std::uint32_t Signature = 0;
  std::uint64_t RecordSize = 0; // of what follows this field
  std::uint16_t VersionMadeBy = 0;
  std::uint16_t VersionNeeded = 0;
  std::uint32_t ThisDisk = 0;
  std::uint32_t CentralDirDisk = 0;
  std::uint64_t EntriesOnThisDisk = 0;
  std::uint64_t TotalEntries = 0;
  std::uint64_t CentralDirSize = 0;
  std::uint64_t CentralDirOffset = 0;

  static constexpr std::uint64_t FixedRecordSize = Size - 12;

  template <class H, class Visit>
  static constexpr void Fields(H& h, Visit& f) {
    f(h.Signature), f(h.RecordSize), f(h.VersionMadeBy), f(h.VersionNeeded), f(h.ThisDisk), f(h.CentralDirDisk),
        f(h.EntriesOnThisDisk), f(h.TotalEntries), f(h.CentralDirSize), f(h.CentralDirOffset);
  }
};

struct TZip64EndLocator : TRecord<TZip64EndLocator, 20> {
  std::uint32_t Signature = 0;
  std::uint32_t Zip64EndDisk = 0;
  std::uint64_t Zip64EndOffset = 0;
  std::uint32_t TotalDisks = 0;

  template <class H, class Visit>
  static constexpr void Fields(H& h, Visit& f) {
    f(h.Signature), f(h.Zip64EndDisk), f(h.Zip64EndOffset), f(h.TotalDisks);
  }
};

static_assert(detail::FieldBytes<TLocalFileHeader>() == TLocalFileHeader::Size);
static_assert(detail::FieldBytes<TCentralFileHeader>() == TCentralFileHeader::Size);
static_assert(detail::FieldBytes<TEndOfCentralDir>() == TEndOfCentralDir::Size);
static_assert(detail::FieldBytes<TZip64EndRecord>() == TZip64EndRecord::Size);
static_assert(detail::FieldBytes<TZip64EndLocator>() == TZip64EndLocator::Size);

inline constexpr std::size_t Zip64EndLocatorSize = TZip64EndLocator::Size;

// The furthest an end record can lie from the end of the file: its own 22 bytes and the
// largest comment.
inline constexpr std::size_t EndRecordSearchWindow = TEndOfCentralDir::Size + MaxCommentLength;

// The MS-DOS stamp the editor carries: date in the high 16 bits, time in the low 16 bits.
inline std::uint16_t StampDate(std::int32_t stamp) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(stamp) >> 16);
}
inline std::uint16_t StampTime(std::int32_t stamp) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(stamp) & 0xFFFF);
}

} // namespace dv::zip
