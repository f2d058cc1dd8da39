#include "engine/LocalHeaders.h"

#include "platform/LittleEndian.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>

namespace dv::engine {
namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kSpanMarker = 0x08074b50;     // "PK\7\8"
constexpr std::uint32_t kOneSpanMarker = 0x30304b50;  // "PK00": split, but in one piece
constexpr std::uint64_t kEndSize = 22;
// A hostile tail may hold an end signature every few bytes; each costs a directory read.
constexpr unsigned kMaxCandidates = 64;

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// `count` directory records of `dirSize` bytes at file position `at`, each handed to
// `visit`. False when they do not check out (a missing signature, a record beyond the
// directory's size) or when `visit` says so. A record whose local header would lie in the
// directory or past it makes that entry bad (see FindOverlaps), not the directory: the
// other entries are still read.
bool ReadRecords(TArchiveStore& store, std::uint64_t at, std::uint64_t dirSize, std::uint64_t count,
                 const std::function<bool(TDirectoryRecord&&)>& visit) {
  if (count > dirSize / 46) return false; // each record takes 46 bytes at least
  // The directory is read in large pieces, each holding whole records (one record takes
  // at most 46 + 3 * 65535 bytes).
  constexpr std::uint64_t kPiece = 256 << 10;
  std::vector<unsigned char> piece;
  std::uint64_t pieceStart = 0, pieceEnd = 0; // which bytes of the directory it holds
  const auto have = [&](std::uint64_t from, std::uint64_t length) -> const unsigned char* {
    if (from < pieceStart || from + length > pieceEnd) {
      const std::uint64_t size = std::min(std::max(kPiece, length), dirSize - from);
      piece.resize(static_cast<std::size_t>(size));
      if (!store.ReadExact(at + from, piece.data(), size)) return nullptr;
      pieceStart = from;
      pieceEnd = from + size;
    }
    return piece.data() + (from - pieceStart);
  };
  std::uint64_t used = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* p = used + 46 <= dirSize ? have(used, 46) : nullptr;
    if (!p || GetU32(p) != kCentralSignature) return false;
    const std::uint16_t nameLength = GetU16(p + 28), extraLength = GetU16(p + 30), commentLength = GetU16(p + 32);
    const std::uint64_t recordSize = 46ull + nameLength + extraLength + commentLength;
    if (used + recordSize > dirSize || !(p = have(used, 46ull + nameLength + extraLength))) return false;
    const unsigned char* variable = p + 46;
    TDirectoryRecord record;
    record.Flags = GetU16(p + 8);
    record.Method = record.ActualMethod = GetU16(p + 10);
    record.DosTime = GetU16(p + 12);
    record.DosDate = GetU16(p + 14);
    record.Crc = GetU32(p + 16);
    record.CompressedSize = GetU32(p + 20);
    record.Size = GetU32(p + 24);
    record.LocalOffset = GetU32(p + 42);
    record.MadeBy = GetU16(p + 4);
    record.ExternalAttributes = GetU32(p + 38);
    record.Name.assign(reinterpret_cast<const char*>(variable), nameLength);
    // Zip64 extra field: the 64-bit values of the fields set to all ones, in this order.
    const unsigned char* extra = variable + nameLength;
    for (std::uint32_t e = 0; e + 4 <= extraLength;) {
      const std::uint16_t id = GetU16(extra + e), length = GetU16(extra + e + 2);
      if (e + 4 + length > extraLength) break;
      if (id == 0x5455 && length >= 5 && (extra[e + 4] & 1)) {
        // Extended time stamp: a flags byte, then the modification time when bit 0 is set.
        record.HasUnixTime = true;
        record.UnixTime = static_cast<std::int32_t>(GetU32(extra + e + 5));
      }
      if (id == 0x9901 && length >= 7) record.ActualMethod = GetU16(extra + e + 9);
      if (id == 0x0001) {
        const unsigned char* value = extra + e + 4;
        std::uint32_t taken = 0;
        for (std::uint64_t* field : {&record.Size, &record.CompressedSize, &record.LocalOffset})
          if (*field == kMax32 && taken + 8 <= length) {
            *field = GetU64(value + taken);
            taken += 8;
          }
      }
      e += 4 + length;
    }
    if (!visit(std::move(record))) return false;
    used += recordSize;
  }
  return true;
}

// Where an entry's data lies, at least: its local header with the name, and the
// compressed data.
struct TExtent {
  std::uint64_t Start = 0, End = 0;
};

TExtent ExtentOf(const TDirectoryRecord& record) {
  return {record.LocalOffset, SaturatingAdd(SaturatingAdd(record.LocalOffset, 30 + record.Name.size()), record.CompressedSize)};
}

// Entries whose data runs into another entry's or into the directory. Sound makers never
// write them; an archive that points many entries at one piece of data expands far beyond
// its size.
std::vector<bool> FindOverlaps(const std::vector<TExtent>& extents, std::uint64_t dirOffset) {
  std::vector<bool> overlaps(extents.size(), false);
  const auto byStart = [&extents](std::size_t a, std::size_t b) { return extents[a].Start < extents[b].Start; };
  const auto check = [&](const auto& order) {
    std::uint64_t reach = 0; // the furthest end so far, and whose it is
    std::size_t owner = extents.size();
    for (std::size_t at = 0; at < extents.size(); ++at) {
      const std::size_t index = order(at);
      const TExtent& extent = extents[index];
      if (owner != extents.size() && extent.Start < reach) overlaps[index] = overlaps[owner] = true;
      // An entry that runs into the directory is bad alone: what it claims beyond the
      // directory must not count against the entries after it.
      if (extent.End > dirOffset) {
        overlaps[index] = true;
        continue;
      }
      if (extent.End > reach) {
        reach = extent.End;
        owner = index;
      }
    }
  };
  // Makers write the directory in the order of the data: then there is nothing to sort.
  bool sorted = true;
  for (std::size_t i = 1; i < extents.size() && sorted; ++i) sorted = extents[i - 1].Start <= extents[i].Start;
  if (sorted) {
    check([](std::size_t at) { return at; });
  } else {
    std::vector<std::size_t> order(extents.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), byStart);
    check([&order](std::size_t at) { return order[at]; });
  }
  return overlaps;
}

// Whether the end record at file position `endAt` describes an archive whose directory
// checks out; fills the layout when it does.
bool TryEndRecord(TArchiveStore& store, std::uint64_t endAt, const unsigned char* end, TArchiveLayout& layout,
                  TDirectoryKeep keep) {
  const std::uint64_t fileSize = store.Size();
  const std::uint16_t disk = GetU16(end + 4), dirDisk = GetU16(end + 6), onDisk = GetU16(end + 8);
  const std::uint16_t count16 = GetU16(end + 10), commentLength = GetU16(end + 20);
  if (endAt + kEndSize + commentLength > fileSize) return false;
  std::uint64_t count = count16, dirSize = GetU32(end + 12), dirOffset = GetU32(end + 16);
  std::uint64_t dirEnd = endAt; // the directory ends where the (zip64) end record starts
  unsigned char locator[20];
  if ((count16 == 0xFFFF || dirSize == kMax32 || dirOffset == kMax32) && endAt >= sizeof locator &&
      store.ReadExact(endAt - sizeof locator, locator, sizeof locator) && GetU32(locator) == kLocatorSignature) {
    // The zip64 end record sits right before its locator, or where the locator says.
    unsigned char end64[56];
    std::uint64_t end64At = 0;
    const std::uint64_t stated = GetU64(locator + 8);
    if (endAt >= 20 + sizeof end64 && store.ReadExact(endAt - 20 - sizeof end64, end64, sizeof end64) &&
        GetU32(end64) == kEnd64Signature)
      end64At = endAt - 20 - sizeof end64;
    else if (stated <= endAt - 20 && store.ReadExact(stated, end64, sizeof end64) && GetU32(end64) == kEnd64Signature)
      end64At = stated;
    else
      return false;
    if (GetU32(end64 + 16) != 0 || GetU32(end64 + 20) != 0 || GetU64(end64 + 24) != GetU64(end64 + 32)) return false;
    count = GetU64(end64 + 32);
    dirSize = GetU64(end64 + 40);
    dirOffset = GetU64(end64 + 48);
    dirEnd = end64At;
  } else if (disk != 0 || dirDisk != 0 || onDisk != count16) {
    return false; // a piece of a spanned archive
  }
  if (dirSize > dirEnd) return false;
  // The directory right before the end record: bytes in front of the archive that its
  // offsets do not count shift everything alike. Failing that, where the offsets say.
  const std::uint64_t placedAt = dirEnd - dirSize;
  std::uint64_t starts[2];
  unsigned startCount = 0;
  if (placedAt >= dirOffset) starts[startCount++] = placedAt - dirOffset;
  if (placedAt != dirOffset && dirOffset <= dirEnd - dirSize) starts[startCount++] = 0;
  for (unsigned s = 0; s < startCount; ++s) {
    std::vector<TDirectoryRecord> records;
    std::vector<TExtent> extents;
    std::uint64_t totalSize = 0, totalCompressed = 0;
    if (count <= dirSize / 46) {
      if (keep == TDirectoryKeep::Records) records.reserve(count);
      if (keep != TDirectoryKeep::Nothing) extents.reserve(count);
    }
    const auto visit = [&](TDirectoryRecord&& record) {
      totalSize = SaturatingAdd(totalSize, record.Size);
      totalCompressed = SaturatingAdd(totalCompressed, record.CompressedSize);
      if (keep != TDirectoryKeep::Nothing) extents.push_back(ExtentOf(record));
      if (keep == TDirectoryKeep::Records) records.push_back(std::move(record));
      return true;
    };
    if (!ReadRecords(store, starts[s] + dirOffset, dirSize, count, visit)) continue;
    layout.Found = true;
    layout.Start = starts[s];
    layout.End = endAt + kEndSize + commentLength;
    layout.CommentLength = commentLength;
    layout.DirectoryOffset = dirOffset;
    layout.DirectorySize = dirSize;
    layout.Count = count;
    layout.TotalSize = totalSize;
    layout.TotalCompressed = totalCompressed;
    layout.Records = std::move(records);
    if (keep != TDirectoryKeep::Nothing) layout.Overlaps = FindOverlaps(extents, dirOffset);
    return true;
  }
  return false;
}

} // namespace

TArchiveLayout LocateArchive(TArchiveStore& store, TDirectoryKeep keep) {
  TArchiveLayout layout;
  const std::uint64_t size = store.Size();
  if (size < kEndSize) return layout;
  // The end record sits in the last 22 bytes plus at most 65535 bytes of comment; bytes
  // glued after the archive push it further in, so the search reaches 1 KiB beyond that.
  const std::uint64_t tailSize = std::min<std::uint64_t>(size, kEndSize + 65535 + 1024);
  std::vector<unsigned char> tail(tailSize);
  if (!store.ReadExact(size - tailSize, tail.data(), tailSize)) return layout;
  unsigned tried = 0;
  for (std::uint64_t i = tailSize - kEndSize + 1; i-- > 0 && tried < kMaxCandidates;) {
    const unsigned char* p = tail.data() + i;
    if (GetU32(p) != kEndSignature) continue;
    ++tried;
    if (TryEndRecord(store, size - tailSize + i, p, layout, keep)) break;
  }
  if (!layout.Found) return layout;

  unsigned char first[4] = {};
  const bool marked = store.ReadExact(0, first, sizeof first) &&
                      (GetU32(first) == kSpanMarker || GetU32(first) == kOneSpanMarker);
  if (marked) {
    layout.Warning = "the archive starts with a spanning marker; read as one whole archive";
  } else if (layout.Start > 0) {
    layout.Warning = std::to_string(layout.Start) + " extra bytes at beginning or within zipfile";
  }
  return layout;
}

bool VisitDirectory(TArchiveStore& store, const TArchiveLayout& layout,
                    const std::function<bool(TDirectoryRecord&&)>& visit) {
  return ReadRecords(store, layout.DirectoryOffset, layout.DirectorySize, layout.Count, visit);
}

std::string CheckLocalHeader(const unsigned char* header, const unsigned char* name, const unsigned char* extra,
                             const TDirectoryRecord& record, std::uint64_t* dataOffset, std::int64_t* unixTime) {
  if (GetU32(header) != kLocalSignature) return "no local header where the directory says";
  const std::uint16_t nameLength = GetU16(header + 26);
  if (!name) return "local header cut short";
  if (nameLength != record.Name.size() || std::memcmp(name, record.Name.data(), nameLength) != 0)
    return "local name " + std::string(reinterpret_cast<const char*>(name), nameLength) + " differs from the directory's";
  if (GetU16(header + 8) != record.Method) return "compression method differs";
  // With a data descriptor (bit 3) the local header may leave CRC and sizes empty.
  if (!(GetU16(header + 6) & 8)) {
    if (GetU32(header + 14) != record.Crc) return "CRC differs";
    const std::uint32_t compressed = GetU32(header + 18), size = GetU32(header + 22);
    if (compressed != kMax32 && compressed != record.CompressedSize) return "compressed size differs";
    if (size != kMax32 && size != record.Size) return "size differs";
  }
  const std::uint16_t extraLength = GetU16(header + 28);
  if (dataOffset) *dataOffset = record.LocalOffset + 30 + nameLength + extraLength;
  if (unixTime && !record.HasUnixTime && extra && extraLength >= 9) {
    for (std::uint32_t e = 0; e + 4 <= extraLength;) {
      const std::uint16_t id = GetU16(extra + e), length = GetU16(extra + e + 2);
      if (e + 4 + length > extraLength) break;
      if (id == 0x5455 && length >= 5 && (extra[e + 4] & 1)) {
        *unixTime = static_cast<std::int32_t>(GetU32(extra + e + 5));
        break;
      }
      e += 4 + length;
    }
  }
  return {};
}

std::string CompareLocalHeader(TArchiveStore& store, const TDirectoryRecord& record, std::uint64_t* dataOffset,
                               std::int64_t* unixTime) {
  unsigned char header[30];
  if (!store.ReadExact(record.LocalOffset, header, sizeof header) || GetU32(header) != kLocalSignature)
    return "no local header where the directory says";
  const std::uint16_t nameLength = GetU16(header + 26), extraLength = GetU16(header + 28);
  unsigned char small[512]; // most names and extra fields fit
  std::vector<unsigned char> large;
  unsigned char* variable = small;
  if (std::size_t{nameLength} + extraLength > sizeof small) {
    large.resize(std::size_t{nameLength} + extraLength);
    variable = large.data();
  }
  const bool named = store.ReadExact(record.LocalOffset + 30, variable, nameLength);
  const bool extended = named && store.ReadExact(record.LocalOffset + 30 + nameLength, variable + nameLength, extraLength);
  return CheckLocalHeader(header, named ? variable : nullptr, extended ? variable + nameLength : nullptr, record,
                          dataOffset, unixTime);
}

} // namespace dv::engine
