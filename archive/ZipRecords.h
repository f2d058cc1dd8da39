#pragma once
// The zip records, and the one rule for finding the central directory. Each record is kept
// as plain fields and converted to and from its packed little-endian bytes explicitly, so no
// layout depends on the compiler's padding or the machine's byte order. Header-only: the
// engine libraries can share the rule without linking the archive layer.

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
inline constexpr std::uint16_t Zip64ExtraId = 0x0001;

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

inline void PutU64(std::uint8_t* p, std::uint64_t value) noexcept {
  PutU32(p, static_cast<std::uint32_t>(value));
  PutU32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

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

// --- Extra fields ---------------------------------------------------------------------

// Where a block of the given id lies in an extra field: the offset of its 4-byte head and
// the length of its data. None when absent or when the blocks do not add up before it.
struct TExtraBlock {
  std::size_t At = 0;
  std::size_t Length = 0;
};

inline std::optional<TExtraBlock> FindExtraBlock(std::span<const std::uint8_t> extra, std::uint16_t id) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t blockId = GetU16(extra.data() + at);
    const std::size_t length = GetU16(extra.data() + at + 2);
    if (at + 4 + length > extra.size()) return std::nullopt;
    if (blockId == id) return TExtraBlock{at, length};
    at += 4 + length;
  }
  return std::nullopt;
}

// The values of a header that may stand in its zip64 extra block: each field whose 32-bit
// (or 16-bit) copy holds the marker has its 64-bit value there, in this order.
struct TZip64Fields {
  std::uint64_t UncompressedSize = 0;
  std::uint64_t CompressedSize = 0;
  std::uint64_t LocalHeaderOffset = 0;
  std::uint32_t DiskNumberStart = 0;
};

// Fills in the marked fields from the extra field; false when one of them has no value.
inline bool ResolveZip64Fields(std::span<const std::uint8_t> extra, bool uncompressed, bool compressed, bool offset,
                               bool disk, TZip64Fields& fields) {
  if (!uncompressed && !compressed && !offset && !disk) return true;
  const auto block = FindExtraBlock(extra, Zip64ExtraId);
  if (!block) return false;
  const std::uint8_t* p = extra.data() + block->At + 4;
  std::size_t left = block->Length;
  auto take64 = [&](bool wanted, std::uint64_t& value) {
    if (!wanted) return true;
    if (left < 8) return false;
    value = GetU64(p);
    p += 8;
    left -= 8;
    return true;
  };
  if (!take64(uncompressed, fields.UncompressedSize) || !take64(compressed, fields.CompressedSize) ||
      !take64(offset, fields.LocalHeaderOffset))
    return false;
  if (disk) {
    if (left < 4) return false;
    fields.DiskNumberStart = GetU32(p);
  }
  return true;
}

// --- The central directory --------------------------------------------------------------

// Why no end record of a file vouches for a directory, or Found.
enum class TDirectoryVerdict {
  Found,
  NoEndRecord,      // no end record signature in the tail of the file
  Spanned,          // the record belongs to a volume of a multi-volume archive
  Zip64Damaged,     // a zip64 locator that leads to no zip64 end record
  OutsideFile,      // offset and size do not end where the end record starts
  NoLocalHeader,    // offsets that only fit once shifted, but no entry lies there
  NotCentralRecords, // the directory does not start with, or holds, other records
  FewerRecords,     // the directory ends before the count of the end record
  MoreRecords,      // the directory holds records beyond the count
  SizeMismatch,     // the records do not end where the directory's size says
};

// The refusal's text: fixed, so that callers and tests can rely on it.
inline const char* DirectoryVerdictText(TDirectoryVerdict verdict) noexcept {
  switch (verdict) {
  case TDirectoryVerdict::Found: return "";
  case TDirectoryVerdict::NoEndRecord: return "Not a zip file.";
  case TDirectoryVerdict::Spanned: return "Spanned archive. (Skipped)";
  case TDirectoryVerdict::Zip64Damaged: return "The zip64 end record is missing or damaged.";
  case TDirectoryVerdict::OutsideFile:
    return "The central directory's offset and size do not lead to the end record.";
  case TDirectoryVerdict::NoLocalHeader: return "No local header where the central directory's offsets point.";
  case TDirectoryVerdict::NotCentralRecords: return "Wrong Central Header signature.";
  case TDirectoryVerdict::FewerRecords: return "The central directory holds fewer entries than the end record counts.";
  case TDirectoryVerdict::MoreRecords: return "The central directory holds more entries than the end record counts.";
  case TDirectoryVerdict::SizeMismatch: return "The central directory's records do not end where its size says.";
  }
  return "";
}

// The directory that an end record vouches for.
struct TDirectoryLocation {
  std::uint64_t EndRecordOffset = 0; // in the file
  TEndOfCentralDir EndRecord;
  bool Zip64 = false;                // a zip64 end record and its locator stand before it
  std::uint64_t Zip64EndOffset = 0;  // in the file
  TZip64EndRecord Zip64End;
  std::uint64_t Entries = 0;
  std::uint64_t DirectoryOffset = 0; // in the file
  std::uint64_t DirectorySize = 0;
  // Bytes in front of the archive that its writer did not count: the stored offsets plus
  // Shift are offsets in the file.
  std::uint64_t Shift = 0;
};

struct TDirectorySearch {
  TDirectoryVerdict Verdict = TDirectoryVerdict::NoEndRecord;
  TDirectoryLocation Location; // when Found
};

namespace detail {

// Sequential reads through one buffer, for walking the directory.
template <class ReadAt>
class TBufferedReader {
public:
  TBufferedReader(ReadAt& readAt, std::uint64_t at, std::uint64_t end) : FReadAt(readAt), FAt(at), FEnd(end) {}
  std::uint64_t Position() const noexcept { return FAt; }
  // The count bytes at the position, valid until the next call; null past the end.
  const std::uint8_t* Take(std::size_t count) {
    static constexpr std::uint8_t Nothing = 0;
    if (count > FEnd - FAt) return nullptr;
    if (count == 0) return &Nothing;
    if (FAt < FStart || FAt + count > FStart + FBuffer.size()) {
      const std::uint64_t want = std::min<std::uint64_t>(std::max<std::size_t>(count, Block), FEnd - FAt);
      FBuffer.resize(static_cast<std::size_t>(want));
      if (!FReadAt(FAt, FBuffer.data(), FBuffer.size())) {
        FBuffer.clear();
        return nullptr;
      }
      FStart = FAt;
    }
    const std::uint8_t* p = FBuffer.data() + (FAt - FStart);
    FAt += count;
    return p;
  }
  bool Skip(std::uint64_t count) {
    if (count > FEnd - FAt) return false;
    FAt += count;
    return true;
  }

private:
  static constexpr std::size_t Block = 64 * 1024;
  ReadAt& FReadAt;
  std::uint64_t FAt, FEnd;
  std::uint64_t FStart = 0;
  std::vector<std::uint8_t> FBuffer;
};

// Where runs of central directory records start and end: Positions[0] starts a run,
// Positions[j + 1] ends its record j, and the run stops where no record follows. End
// records that all point into one long directory (a hostile tail of thousands of them)
// then cost one walk of it, not one each.
struct TRecordRun {
  std::vector<std::uint64_t> Longest; // the longest run walked so far
  std::vector<std::uint64_t> Other;   // the last walk, when it was shorter

  // The run that holds `start` and its index there, walking it when none does.
  template <class ReadAt>
  std::pair<const std::vector<std::uint64_t>*, std::size_t> Cover(std::uint64_t start, std::uint64_t fileSize,
                                                                  ReadAt& readAt) {
    for (const auto* run : {&Longest, &Other}) {
      auto it = std::lower_bound(run->begin(), run->end(), start);
      if (it != run->end() && *it == start) return {run, static_cast<std::size_t>(it - run->begin())};
    }
    std::vector<std::uint64_t> walked{start};
    TBufferedReader<ReadAt> reader(readAt, start, fileSize);
    for (;;) {
      // Joining the longest run: what follows is known too.
      if (!Longest.empty() && reader.Position() == Longest.front()) {
        walked.pop_back();
        walked.insert(walked.end(), Longest.begin(), Longest.end());
        break;
      }
      const std::uint8_t* p = reader.Take(TCentralFileHeader::Size);
      if (p == nullptr) break;
      const auto header = TCentralFileHeader::Parse(p);
      if (header.Signature != CentralHeaderSignature ||
          !reader.Skip(std::uint64_t{header.NameLength} + header.ExtraLength + header.CommentLength))
        break;
      walked.push_back(reader.Position());
    }
    std::vector<std::uint64_t>& keep = walked.size() >= Longest.size() ? Longest : Other;
    keep = std::move(walked);
    return {&keep, 0};
  }
};

template <class ReadAt>
TDirectoryVerdict CheckEndRecord(std::uint64_t at, const TEndOfCentralDir& end, ReadAt& readAt,
                                 TDirectoryLocation& location, std::uint64_t fileSize, TRecordRun& run,
                                 bool needVerdict) {
  location = TDirectoryLocation{};
  location.EndRecordOffset = at;
  location.EndRecord = end;
  std::uint64_t entries = end.TotalEntries, size = end.CentralDirSize, offset = end.CentralDirOffset;
  std::uint64_t directoryEnd = at;
  std::optional<std::uint64_t> zip64Shift;

  TZip64EndLocator locator;
  if (at >= TZip64EndLocator::Size) {
    TZip64EndLocator::Bytes bytes;
    if (readAt(at - bytes.size(), bytes.data(), bytes.size())) locator = TZip64EndLocator::Parse(bytes);
  }
  if (locator.Signature == Zip64EndLocatorSignature) {
    if (locator.Zip64EndDisk != 0 || locator.TotalDisks > 1) return TDirectoryVerdict::Spanned;
    const std::uint64_t locatorAt = at - TZip64EndLocator::Size;
    // Where the locator says, or, in an archive behind a stub its writer did not count,
    // right in front of the locator.
    auto zip64EndAt = [&](std::uint64_t candidate) -> bool {
      TZip64EndRecord::Bytes bytes;
      if (candidate > locatorAt || locatorAt - candidate < bytes.size()) return false;
      if (!readAt(candidate, bytes.data(), bytes.size())) return false;
      auto record = TZip64EndRecord::Parse(bytes);
      if (record.Signature != Zip64EndRecordSignature || record.RecordSize < TZip64EndRecord::FixedRecordSize ||
          record.RecordSize != locatorAt - candidate - 12)
        return false;
      location.Zip64End = record;
      location.Zip64EndOffset = candidate;
      return true;
    };
    if (!zip64EndAt(locator.Zip64EndOffset) &&
        !(locatorAt >= TZip64EndRecord::Size && zip64EndAt(locatorAt - TZip64EndRecord::Size)))
      return TDirectoryVerdict::Zip64Damaged;
    if (location.Zip64EndOffset < locator.Zip64EndOffset) return TDirectoryVerdict::Zip64Damaged;
    const TZip64EndRecord& z = location.Zip64End;
    if (z.ThisDisk != 0 || z.CentralDirDisk != 0 || z.EntriesOnThisDisk != z.TotalEntries ||
        (end.ThisDisk != 0 && end.ThisDisk != Zip64Marker16) ||
        (end.CentralDirDisk != 0 && end.CentralDirDisk != Zip64Marker16))
      return TDirectoryVerdict::Spanned;
    location.Zip64 = true;
    zip64Shift = location.Zip64EndOffset - locator.Zip64EndOffset;
    entries = z.TotalEntries;
    size = z.CentralDirSize;
    offset = z.CentralDirOffset;
    directoryEnd = location.Zip64EndOffset;
  } else if (end.ThisDisk != 0 || end.CentralDirDisk != 0 || end.EntriesOnThisDisk != end.TotalEntries) {
    return TDirectoryVerdict::Spanned;
  }

  if (size > directoryEnd || directoryEnd - size < offset) return TDirectoryVerdict::OutsideFile;
  const std::uint64_t start = directoryEnd - size;
  const std::uint64_t shift = start - offset;
  if (zip64Shift && *zip64Shift != shift) return TDirectoryVerdict::OutsideFile;
  if (entries > size / TCentralFileHeader::Size) return TDirectoryVerdict::FewerRecords;
  // Offsets that fit only once shifted: either a stub its writer did not count, or a
  // record that merely looks like an end record. An entry where they lead tells which.
  if (shift != 0 && entries == 0) return TDirectoryVerdict::NoLocalHeader;

  auto found = [&] {
    location.Entries = entries;
    location.DirectoryOffset = start;
    location.DirectorySize = size;
    location.Shift = shift;
    return TDirectoryVerdict::Found;
  };
  // Whether exactly `entries` records lie from the start to the end of the directory.
  const auto [positions, k] = run.Cover(start, fileSize, readAt);
  const bool recordsFit = entries < positions->size() - k && (*positions)[k + entries] == directoryEnd;
  // Why it fails matters only for the candidate whose verdict is reported; the walk below
  // tells that, and confirms a shifted start by its first entry.
  if (!recordsFit && !needVerdict) return TDirectoryVerdict::SizeMismatch;
  if (recordsFit && shift == 0) return found();

  TBufferedReader<ReadAt> reader(readAt, start, directoryEnd);
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint8_t* p = reader.Take(TCentralFileHeader::Size);
    if (p == nullptr) return TDirectoryVerdict::FewerRecords;
    const auto header = TCentralFileHeader::Parse(p);
    // Where the size says the directory starts but the offset does not: the size is off.
    if (header.Signature != CentralHeaderSignature)
      return i == 0 && shift != 0 ? TDirectoryVerdict::OutsideFile : TDirectoryVerdict::NotCentralRecords;
    if (i == 0 && shift != 0) {
      // The rest of the walk is known already when the records fit.
      std::uint64_t local = header.LocalHeaderOffset;
      if (local == Zip64Marker32) {
        if (!reader.Skip(header.NameLength)) return TDirectoryVerdict::SizeMismatch;
        const std::uint8_t* extra = reader.Take(header.ExtraLength);
        if (extra == nullptr) return TDirectoryVerdict::SizeMismatch;
        TZip64Fields fields;
        if (!ResolveZip64Fields(std::span(extra, header.ExtraLength), header.UncompressedSize == Zip64Marker32,
                                header.CompressedSize == Zip64Marker32, true, false, fields))
          return TDirectoryVerdict::NoLocalHeader;
        local = fields.LocalHeaderOffset;
        if (!reader.Skip(header.CommentLength)) return TDirectoryVerdict::SizeMismatch;
      } else if (!reader.Skip(std::uint64_t{header.NameLength} + header.ExtraLength + header.CommentLength)) {
        return TDirectoryVerdict::SizeMismatch;
      }
      std::uint8_t signature[4];
      if (local > UINT64_MAX - shift || !readAt(local + shift, signature, sizeof signature) ||
          GetU32(signature) != LocalHeaderSignature)
        return TDirectoryVerdict::NoLocalHeader;
      if (recordsFit) return found();
      continue;
    }
    if (!reader.Skip(std::uint64_t{header.NameLength} + header.ExtraLength + header.CommentLength))
      return TDirectoryVerdict::SizeMismatch;
  }
  if (reader.Position() != directoryEnd) {
    const std::uint8_t* p = reader.Take(4);
    return p != nullptr && GetU32(p) == CentralHeaderSignature ? TDirectoryVerdict::MoreRecords
                                                               : TDirectoryVerdict::SizeMismatch;
  }
  return found();
}

} // namespace detail

// The one rule for which end record counts. The candidates are the end record signatures
// in the last 65,557 bytes whose comment stays inside the file, nearest the end first; the
// first whose directory checks out wins: its offset and size (once any stub is accounted
// for) end where the zip64 end record or the end record starts, and from its start lie
// exactly as many central directory records as it counts, ending exactly there. Without
// such a candidate the verdict of the one nearest the end tells why (Spanned when any of
// them belongs to a multi-volume archive).
//
// readAt(offset, buffer, count) reads exactly count bytes or returns false.
template <class ReadAt>
TDirectorySearch FindDirectory(std::uint64_t fileSize, ReadAt&& readAt) {
  TDirectorySearch search;
  if (fileSize < TEndOfCentralDir::Size) return search;
  const std::size_t window =
      static_cast<std::size_t>(std::min<std::uint64_t>(MaxCommentLength + TEndOfCentralDir::Size, fileSize));
  std::vector<std::uint8_t> tail(window);
  if (!readAt(fileSize - window, tail.data(), window)) return search;
  bool spanned = false, first = true;
  detail::TRecordRun run;
  for (std::size_t i = window - TEndOfCentralDir::Size + 1; i-- > 0;) {
    if (GetU32(tail.data() + i) != EndRecordSignature) continue;
    const auto end = TEndOfCentralDir::Parse(tail.data() + i);
    if (i + TEndOfCentralDir::Size + end.CommentLength > window) continue;
    TDirectoryLocation location;
    const auto verdict = detail::CheckEndRecord(fileSize - window + i, end, readAt, location, fileSize, run, first);
    if (verdict == TDirectoryVerdict::Found) return TDirectorySearch{verdict, location};
    if (first) search.Verdict = verdict;
    first = false;
    spanned = spanned || verdict == TDirectoryVerdict::Spanned;
  }
  if (spanned) search.Verdict = TDirectoryVerdict::Spanned;
  return search;
}

// The MS-DOS stamp the editor carries: date in the high 16 bits, time in the low 16 bits.
inline std::uint16_t StampDate(std::int32_t stamp) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(stamp) >> 16);
}
inline std::uint16_t StampTime(std::int32_t stamp) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(stamp) & 0xFFFF);
}

} // namespace dv::zip
