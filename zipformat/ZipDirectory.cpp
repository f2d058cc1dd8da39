#include "zipformat/ZipDirectory.h"

#include "platform/FileIo.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <span>
#include <unordered_map>

namespace dv::zip {
namespace {

constexpr std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Where an entry's data lies, at least: its local header with the name, and the compressed
// data; in the frame of the stored offsets.
struct TExtent {
  std::uint64_t Start = 0, End = 0;
};

// Walks of central records, each from one start, kept for every end record to come: a
// hostile tail of thousands of end records that point into a few long directories (or
// alternate between them) costs one walk of each record, not one walk per end record.
// Positions[j] starts the walk's own record j and Extents[j] is where that record says its
// entry lies, when asked for. After its own records a walk stops at End, where no record
// follows, or goes on at record NextIndex of walk NextWalk, which an earlier walk read.
struct TWalk {
  std::vector<std::uint64_t> Positions;
  std::vector<TExtent> Extents;
  std::uint64_t End = 0;
  std::size_t NextWalk = SIZE_MAX, NextIndex = 0;
};

struct TCursor {
  std::size_t Walk = 0, Index = 0;
};

class TRecordRuns {
public:
  // Walks that never meet (end records pointing at starts a few bytes apart in one region of
  // long records) would each cover the region again: together they may cover twice the file
  // and 64 MiB more, a sound archive's directory many times over.
  TRecordRuns(TZipSource& source, bool extents)
      : FSource(source), FWithExtents(extents), FBudget(SaturatingAdd(2 * source.Size(), 64 << 20)) {}

  // Where `start` stands among the walks, walking from it when no walk has a record there;
  // `expected` records are room made ahead (a count that the end record states and the
  // directory's size allows). None once the walks have covered their budget.
  std::optional<TCursor> Cover(std::uint64_t start, std::uint64_t expected = 0) {
    if (const auto known = Find(start)) return *known;
    if (Exhausted()) return std::nullopt;
    TWalk walked;
    walked.Positions.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, 1u << 24)));
    if (FWithExtents) walked.Extents.reserve(walked.Positions.capacity());
    TSequentialReader reader(FSource, start, FSource.Size(), 64 << 10);
    std::uint64_t at = start;
    for (;; at = reader.Position()) {
      // Reaching a record an earlier walk read: what follows is known too.
      if (at != start) {
        if (const auto known = Find(at)) {
          walked.NextWalk = known->Walk;
          walked.NextIndex = known->Index;
          break;
        }
      }
      const std::uint8_t* p = reader.Take(TCentralFileHeader::Size);
      if (p == nullptr || GetU32(p) != CentralHeaderSignature) break;
      const std::uint16_t nameLength = GetU16(p + 28), extraLength = GetU16(p + 30), commentLength = GetU16(p + 32);
      if (!FWithExtents) {
        if (!reader.Skip(std::uint64_t{nameLength} + extraLength + commentLength)) break;
      } else {
        std::uint64_t compressed = GetU32(p + 20), offset = GetU32(p + 42);
        const bool wide = compressed == Zip64Marker32 || offset == Zip64Marker32;
        const bool uncompressedWide = GetU32(p + 24) == Zip64Marker32;
        if (!reader.Skip(nameLength)) break;
        const std::uint8_t* extra = reader.Take(extraLength);
        if (extra == nullptr || !reader.Skip(commentLength)) break;
        TZip64Fields fields{0, compressed, offset, 0};
        // A value that is missing leaves its marker: the entry is damaged, not the run.
        if (wide)
          ResolveZip64Fields(TBytes(extra, extraLength), uncompressedWide, compressed == Zip64Marker32,
                             offset == Zip64Marker32, false, fields);
        walked.Extents.push_back({fields.LocalHeaderOffset,
                                  SaturatingAdd(SaturatingAdd(fields.LocalHeaderOffset, TLocalFileHeader::Size + nameLength),
                                                fields.CompressedSize)});
      }
      walked.Positions.push_back(at);
    }
    walked.End = at; // where no whole record stands, or the known one
    FCovered = SaturatingAdd(FCovered, at - start);
    // Room made for records that were not there is given back.
    if (walked.Positions.capacity() > 2 * walked.Positions.size() + 64) {
      walked.Positions.shrink_to_fit();
      walked.Extents.shrink_to_fit();
    }
    const std::size_t index = FWalks.size();
    // The first walk is found by searching its positions; later ones (only odd archives have
    // them) through the index.
    if (index > 0)
      for (std::size_t j = 0; j < walked.Positions.size(); ++j) FIndex.emplace(walked.Positions[j], TCursor{index, j});
    FWalks.push_back(std::move(walked));
    return TCursor{index, 0};
  }

  // The records that follow `from` and end at `limit` at the latest: how many, and where the
  // last one ends.
  std::pair<std::uint64_t, std::uint64_t> Count(TCursor from, std::uint64_t limit) const {
    std::uint64_t records = 0;
    for (TCursor at = from;;) {
      const TWalk& walk = FWalks[at.Walk];
      const auto& positions = walk.Positions;
      if (at.Index < positions.size()) {
        // Record j ends where record j + 1 starts; the last own one at End.
        const auto ends = positions.begin() + static_cast<std::ptrdiff_t>(at.Index) + 1;
        const auto n = static_cast<std::size_t>(std::upper_bound(ends, positions.end(), limit) - ends);
        if (ends + static_cast<std::ptrdiff_t>(n) != positions.end() || walk.End > limit) {
          records += n;
          return {records, positions[at.Index + n]};
        }
        records += positions.size() - at.Index;
      }
      if (walk.NextWalk == SIZE_MAX || walk.End > limit) return {records, walk.End};
      at = {walk.NextWalk, walk.NextIndex};
    }
  }

  // What `count` records from `from` say of their entries: a view into one walk when they
  // all belong to it, else gathered into `gathered`.
  std::span<const TExtent> Extents(TCursor from, std::size_t count, std::vector<TExtent>& gathered) const {
    const TWalk& first = FWalks[from.Walk];
    if (first.Extents.size() - from.Index >= count) return std::span(first.Extents).subspan(from.Index, count);
    gathered.reserve(count);
    for (TCursor at = from; gathered.size() < count;) {
      const TWalk& walk = FWalks[at.Walk];
      const std::size_t n = std::min(count - gathered.size(), walk.Extents.size() - at.Index);
      gathered.insert(gathered.end(), walk.Extents.begin() + static_cast<std::ptrdiff_t>(at.Index),
                      walk.Extents.begin() + static_cast<std::ptrdiff_t>(at.Index + n));
      if (walk.NextWalk == SIZE_MAX) break;
      at = {walk.NextWalk, walk.NextIndex};
    }
    return gathered;
  }

  bool Exhausted() const noexcept { return FCovered > FBudget; }

private:
  std::optional<TCursor> Find(std::uint64_t position) const {
    if (FWalks.empty()) return std::nullopt;
    const auto& first = FWalks.front().Positions;
    const auto it = std::lower_bound(first.begin(), first.end(), position);
    if (it != first.end() && *it == position) return TCursor{0, static_cast<std::size_t>(it - first.begin())};
    if (const auto found = FIndex.find(position); found != FIndex.end()) return found->second;
    return std::nullopt;
  }

  TZipSource& FSource;
  bool FWithExtents;
  std::vector<TWalk> FWalks;
  std::unordered_map<std::uint64_t, TCursor> FIndex;
  std::uint64_t FBudget, FCovered = 0; // bytes the walks may cover, and have
};

// Entries whose data (local header, name, compressed bytes) overlaps another entry's or runs
// into the directory, and where each entry's room ends: where the next entry's local header
// or the directory starts.
void FindOverlaps(std::span<const TExtent> extents, std::uint64_t dirOffset, TDirectory& directory) {
  std::vector<bool>& overlaps = directory.Overlaps;
  std::vector<std::uint64_t>& bounds = directory.Bounds;
  overlaps.assign(extents.size(), false);
  bounds.assign(extents.size(), dirOffset);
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
    // The nearest start past each entry's own, from the last one back.
    std::uint64_t following = dirOffset;
    for (std::size_t at = extents.size(); at-- > 0;) {
      const std::size_t index = order(at);
      bounds[index] = std::min(following, dirOffset);
      if (at > 0 && extents[order(at - 1)].Start < extents[index].Start) following = extents[index].Start;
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
    std::sort(order.begin(), order.end(),
              [&extents](std::size_t a, std::size_t b) { return extents[a].Start < extents[b].Start; });
    check([&order](std::size_t at) { return order[at]; });
  }
}

// The stored local offset of the central record at `at`, zip64 value resolved.
std::optional<std::uint64_t> FirstLocalOffset(TZipSource& source, std::uint64_t at) {
  TCentralFileHeader::Bytes bytes;
  if (!source.ReadAt(at, bytes.data(), bytes.size())) return std::nullopt;
  const auto header = TCentralFileHeader::Parse(bytes);
  if (header.LocalHeaderOffset != Zip64Marker32) return header.LocalHeaderOffset;
  std::vector<std::uint8_t> extra(header.ExtraLength);
  if (!source.ReadAt(at + bytes.size() + header.NameLength, extra.data(), extra.size())) return std::nullopt;
  TZip64Fields fields;
  if (!ResolveZip64Fields(extra, header.UncompressedSize == Zip64Marker32, header.CompressedSize == Zip64Marker32,
                          true, false, fields))
    return std::nullopt;
  return fields.LocalHeaderOffset;
}

// What one end record says about its directory, and what the file holds there.
struct TCandidate {
  TVerdict Verdict = TVerdict::NoEndRecord; // Sound when its directory can be read
  bool Exact = false;                       // the records are exactly what it says
  TDirectory Directory;
  TCursor First; // its first record among the walks
};

// One place the directory might start, as the end record's values place it.
struct TStart {
  std::uint64_t At = 0;
  std::uint64_t Shift = 0;
  bool OffsetAgrees = true; // the end record's offset (once shifted) leads there too
};

TCandidate Evaluate(TZipSource& source, std::uint64_t at, const TEndOfCentralDir& end, TRecordRuns& runs) {
  const std::uint64_t fileSize = source.Size();
  TCandidate candidate;
  TDirectory& d = candidate.Directory;
  d.EndRecordOffset = at;
  d.EndRecord = end;
  const std::uint64_t recordEnd = at + TEndOfCentralDir::Size;
  d.CommentLength = std::min<std::uint64_t>(end.CommentLength, fileSize - recordEnd);
  d.End = recordEnd + d.CommentLength;
  std::vector<TFinding> warnings;
  if (d.CommentLength < end.CommentLength) warnings.push_back({TVerdict::CommentPastEnd});
  const auto refuse = [&candidate](TVerdict verdict) {
    candidate.Verdict = verdict;
    return candidate;
  };

  std::uint64_t entries = end.TotalEntries, size = end.CentralDirSize, offset = end.CentralDirOffset;
  // The end record counts twice (on this disk, in all); in one piece both must hold.
  std::uint64_t otherCount = end.EntriesOnThisDisk;
  std::uint64_t directoryEnd = at;
  // Where the zip64 end record lies against where its locator says: the shift of every
  // offset when a stub its writer did not count stands in front; a locator that is merely
  // wrong when the directory is found unshifted.
  std::optional<std::uint64_t> zip64Shift;
  bool locatorWrong = false;
  TZip64EndLocator locator;
  if (at >= TZip64EndLocator::Size) {
    TZip64EndLocator::Bytes bytes;
    if (source.ReadAt(at - bytes.size(), bytes.data(), bytes.size())) locator = TZip64EndLocator::Parse(bytes);
  }
  if (locator.Signature == Zip64EndLocatorSignature) {
    if (locator.Zip64EndDisk != 0 || locator.TotalDisks > 1) return refuse(TVerdict::Spanned);
    const std::uint64_t locatorAt = at - TZip64EndLocator::Size;
    // Where the locator says, or, in an archive behind a stub its writer did not count,
    // right in front of the locator. Its extensible data ends where the locator starts; a
    // record whose own size says otherwise is read all the same where the locator says.
    const auto zip64EndAt = [&](std::uint64_t candidateAt, bool sizeMustFit) {
      TZip64EndRecord::Bytes bytes;
      if (candidateAt > locatorAt || locatorAt - candidateAt < bytes.size()) return false;
      if (!source.ReadAt(candidateAt, bytes.data(), bytes.size())) return false;
      const auto record = TZip64EndRecord::Parse(bytes);
      const bool fits = record.RecordSize == locatorAt - candidateAt - 12;
      if (record.Signature != Zip64EndRecordSignature || (sizeMustFit && !fits)) return false;
      if (!fits) warnings.push_back({TVerdict::Zip64EndSizeDisagrees});
      d.Zip64End = record;
      d.Zip64EndOffset = candidateAt;
      d.Zip64ExtensibleLength = locatorAt - candidateAt - bytes.size();
      return true;
    };
    if (!zip64EndAt(locator.Zip64EndOffset, false) &&
        !(locatorAt >= TZip64EndRecord::Size && zip64EndAt(locatorAt - TZip64EndRecord::Size, true)))
      return refuse(TVerdict::Zip64EndDamaged);
    const TZip64EndRecord& z = d.Zip64End;
    const auto plainDisk = [](std::uint16_t disk) { return disk == 0 || disk == Zip64Marker16; };
    if (z.ThisDisk != 0 || z.CentralDirDisk != 0 || !plainDisk(end.ThisDisk) || !plainDisk(end.CentralDirDisk))
      return refuse(TVerdict::Spanned);
    d.Zip64 = true;
    if (d.Zip64EndOffset >= locator.Zip64EndOffset) zip64Shift = d.Zip64EndOffset - locator.Zip64EndOffset;
    else locatorWrong = true;
    entries = z.TotalEntries;
    otherCount = z.EntriesOnThisDisk;
    size = z.CentralDirSize;
    offset = z.CentralDirOffset;
    directoryEnd = d.Zip64EndOffset;
    // Where the end record keeps a value of its own, it must be the zip64 record's.
    if ((end.TotalEntries != Zip64Marker16 && end.TotalEntries != entries) ||
        (end.CentralDirSize != Zip64Marker32 && end.CentralDirSize != size) ||
        (end.CentralDirOffset != Zip64Marker32 && end.CentralDirOffset != offset))
      warnings.push_back({TVerdict::EndRecordsDisagree});
  } else if (end.ThisDisk != 0 || end.CentralDirDisk != 0) {
    return refuse(TVerdict::Spanned);
  }

  // Where the size places the directory, right in front of the end record (bytes in front
  // of the archive that its offsets do not count shift everything alike); failing that,
  // where the offset says.
  std::vector<TStart> starts;
  std::optional<std::uint64_t> placed;
  if (size <= directoryEnd) {
    placed = directoryEnd - size;
    if (*placed >= offset) starts.push_back({*placed, *placed - offset, true});
    if (*placed != offset) starts.push_back({*placed, 0, false});
  }
  if (offset <= directoryEnd && offset != placed) starts.push_back({offset, 0, true});
  if (starts.empty()) return refuse(TVerdict::DirectoryOutsideFile);

  // A count agrees with the records when it is theirs, or, without zip64 records, theirs
  // cut to the 16 bits the end record has (writers that wrap it rather than write zip64
  // records for 65,536 entries or more).
  const auto agrees = [&d](std::uint64_t records, std::uint64_t count) {
    return records == count || (!d.Zip64 && records > count && records % 65536 == count);
  };
  struct TChoice {
    TStart Start;
    TCursor First;
    std::uint64_t Records = 0, RecordsEnd = 0;
    bool LocatorWrong = false;
    int Score = -1;
  } best;
  TVerdict why = TVerdict::NoDirectory;
  std::uint64_t brokenAfter = 0;
  for (const TStart& start : starts) {
    // A shift that the zip64 end record's place does not confirm: where that place is not
    // where the locator says, the locator is wrong; where it is, the locator counts a stub
    // that the directory's offsets do not (the shift is then confirmed like any other).
    const bool shiftUnconfirmed = locatorWrong || (zip64Shift && *zip64Shift != start.Shift);
    const bool startLocatorWrong = shiftUnconfirmed && d.Zip64EndOffset != locator.Zip64EndOffset;
    // The stated count, as far as the directory can hold it, saves growing the walk's tables.
    const std::uint64_t room = (directoryEnd - std::min(directoryEnd, start.At)) / TCentralFileHeader::Size;
    const auto cover = runs.Cover(start.At, std::min(entries, room));
    if (!cover) {
      why = TVerdict::SearchExhausted;
      continue;
    }
    const TCursor first = *cover;
    const auto [records, recordsEnd] = runs.Count(first, directoryEnd);
    if (records == 0 && !(entries == 0 && start.Shift == 0 && start.OffsetAgrees && start.At == directoryEnd)) continue;
    if (start.Shift != 0 || !start.OffsetAgrees) {
      // Offsets that fit only once shifted (a stub its writer did not count), or a directory
      // offset that is wrong on its own: or a record that merely looks like an end record.
      // An entry where the offsets then lead tells which.
      const auto local = records > 0 ? FirstLocalOffset(source, start.At) : std::nullopt;
      std::uint8_t signature[4];
      if (!local || *local > UINT64_MAX - start.Shift || !source.ReadAt(*local + start.Shift, signature, 4) ||
          GetU32(signature) != LocalHeaderSignature) {
        why = TVerdict::UnconfirmedShift;
        continue;
      }
    }
    const bool reachesEnd = recordsEnd == directoryEnd;
    const bool counted = agrees(records, entries) && agrees(records, otherCount);
    if (reachesEnd && counted && recordsEnd - start.At == size && start.OffsetAgrees && !shiftUnconfirmed) {
      best = {start, first, records, recordsEnd, false, 15};
      candidate.Exact = true;
      break;
    }
    // Records that fill the directory up to the end record are all it holds, whatever the
    // count says; records at least as many as counted hold all the counted ones, whatever
    // follows. Records that break off before both could be the first of many: the
    // directory is damaged.
    if (!reachesEnd && (records < entries || records < otherCount)) {
      why = TVerdict::DirectoryBroken;
      brokenAfter = records;
      continue;
    }
    const int score = (reachesEnd ? 8 : 0) + (counted ? 4 : 0) + (start.OffsetAgrees ? 2 : 0) + (shiftUnconfirmed ? 0 : 1);
    if (score > best.Score) best = {start, first, records, recordsEnd, startLocatorWrong, score};
  }
  if (best.Score < 0) {
    if (why == TVerdict::DirectoryBroken) d.Warnings.push_back({why, brokenAfter, entries});
    return refuse(why);
  }

  d.Shift = best.Start.Shift;
  d.DirectoryOffset = best.Start.At;
  d.DirectorySize = best.RecordsEnd - best.Start.At;
  d.Entries = best.Records;
  candidate.First = best.First;
  if (!candidate.Exact) {
    if (best.LocatorWrong) warnings.push_back({TVerdict::Zip64LocatorDisagrees, locator.Zip64EndOffset, d.Zip64EndOffset});
    if (!agrees(best.Records, entries) || !agrees(best.Records, otherCount))
      warnings.push_back({TVerdict::CountDisagrees, !agrees(best.Records, entries) ? entries : otherCount, best.Records});
    if (d.DirectorySize != size) warnings.push_back({TVerdict::SizeDisagrees, size, d.DirectorySize});
    if (best.RecordsEnd != directoryEnd)
      warnings.push_back({TVerdict::GapBeforeEndRecord, directoryEnd - best.RecordsEnd});
    if (!best.Start.OffsetAgrees) warnings.push_back({TVerdict::OffsetDisagrees, offset, best.Start.At});
  }
  d.Warnings = std::move(warnings);
  candidate.Verdict = d.Verdict = TVerdict::Sound;
  return candidate;
}

} // namespace

bool TDescriptorSource::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
  return os::ReadExactAt(FFd, offset, buffer, count);
}

TDirectory FindDirectory(TZipSource& source, bool findOverlaps) {
  TDirectory result;
  const std::uint64_t fileSize = source.Size();
  if (fileSize < TEndOfCentralDir::Size) return result;
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(EndRecordSearchWindow, fileSize));
  std::vector<std::uint8_t> tail(window);
  if (!source.ReadAt(fileSize - window, tail.data(), window)) return result;
  TRecordRuns runs(source, findOverlaps);
  std::optional<TCandidate> fallback;
  bool first = true, spanned = false;
  for (std::size_t i = window - TEndOfCentralDir::Size + 1; i-- > 0;) {
    if (GetU32(tail.data() + i) != EndRecordSignature) continue;
    TCandidate candidate =
        Evaluate(source, fileSize - window + i, TEndOfCentralDir::Parse(tail.data() + i), runs);
    if (candidate.Exact) {
      fallback = std::move(candidate);
      break;
    }
    if (candidate.Verdict == TVerdict::Sound && !fallback) {
      fallback = std::move(candidate);
    } else if (first) {
      result.Verdict = candidate.Verdict;
      result.Warnings = std::move(candidate.Directory.Warnings);
    }
    first = false;
    spanned = spanned || candidate.Verdict == TVerdict::Spanned;
    // What is left of the search would cost more than any archive's reading.
    if (runs.Exhausted()) break;
  }
  if (!fallback) {
    if (spanned) result.Verdict = TVerdict::Spanned;
    return result;
  }
  result = std::move(fallback->Directory);
  if (findOverlaps) {
    std::vector<TExtent> gathered;
    const auto extents = runs.Extents(fallback->First, static_cast<std::size_t>(result.Entries), gathered);
    FindOverlaps(extents, result.StoredDirectoryOffset(), result);
    for (const TExtent& extent : extents) result.EntryBytes = SaturatingAdd(result.EntryBytes, extent.End - extent.Start);
  }
  // What other readers say of bytes in front of the archive that its offsets do not count.
  // (A spanning marker that its offsets count is no news: an archive split into one piece.)
  if (result.Shift > 0) result.Warnings.push_back({TVerdict::ExtraBytesInFront, result.Shift});
  return result;
}

TEntryRecord TEntryRecord::From(const TCentralRecord& record) {
  TEntryRecord entry;
  entry.LocalOffset = record.LocalOffset;
  entry.Name.assign(record.Name);
  entry.Flags = record.Header.Flags;
  entry.Method = record.Header.Method;
  entry.ActualMethod = record.ActualMethod;
  entry.DosTime = record.Header.ModTime;
  entry.DosDate = record.Header.ModDate;
  entry.Crc = record.Header.Crc32;
  entry.CompressedSize = record.CompressedSize;
  entry.Size = record.Size;
  entry.ExternalAttributes = record.Header.ExternalAttributes;
  entry.MadeBy = record.Header.VersionMadeBy;
  if (!record.Extra.empty()) entry.HasUnixTime = ExtendedModificationTime(record.ExtraBytes(), entry.UnixTime);
  entry.Damage = record.Damage;
  return entry;
}

const std::uint8_t* TSequentialReader::Take(std::size_t count) {
  static constexpr std::uint8_t Nothing = 0;
  if (FAt > FEnd || count > FEnd - FAt) return nullptr;
  if (count == 0) return &Nothing;
  if (FAt < FStart || FAt + count > FStart + FBuffer.size()) {
    const std::uint64_t want = std::min<std::uint64_t>(std::max(count, FBlock), FEnd - FAt);
    FBuffer.resize(static_cast<std::size_t>(want));
    if (!FSource.ReadAt(FAt, FBuffer.data(), FBuffer.size())) {
      FBuffer.clear();
      return nullptr;
    }
    FStart = FAt;
  }
  const std::uint8_t* p = FBuffer.data() + (FAt - FStart);
  FAt += count;
  return p;
}

bool TSequentialReader::Skip(std::uint64_t count) {
  if (FAt > FEnd || count > FEnd - FAt) return false;
  FAt += count;
  return true;
}

TDirectoryReader::TDirectoryReader(TZipSource& source, const TDirectory& directory)
    : FDirectory(directory),
      // Large pieces, each holding whole records as a rule (one takes at most 46 + 3 * 65535 bytes).
      FReader(source, directory.DirectoryOffset, directory.DirectoryOffset + directory.DirectorySize, 256 << 10) {}

bool TDirectoryReader::Next(TCentralRecord& record) {
  if (FFailed || FIndex >= FDirectory.Entries) return false;
  const std::uint64_t at = FReader.Position();
  const std::uint8_t* p = FReader.Take(TCentralFileHeader::Size);
  TCentralFileHeader header;
  if (p) header = TCentralFileHeader::Parse(p);
  // The directory was walked when it was found: what no longer checks out has changed since.
  if (!p || header.Signature != CentralHeaderSignature ||
      !(p = FReader.Take(std::size_t{header.NameLength} + header.ExtraLength + header.CommentLength))) {
    FFailed = true;
    return false;
  }
  const char* text = reinterpret_cast<const char*>(p);
  record.Index = FIndex++;
  record.Position = at;
  record.Header = header;
  record.Name = std::string_view(text, header.NameLength);
  record.Extra = std::string_view(text + header.NameLength, header.ExtraLength);
  record.Comment = std::string_view(text + header.NameLength + header.ExtraLength, header.CommentLength);

  record.Damage = TVerdict::Sound;
  TZip64Fields wide{header.UncompressedSize, header.CompressedSize, header.LocalHeaderOffset, header.DiskNumberStart};
  const bool uncompressedWide = header.UncompressedSize == Zip64Marker32,
             compressedWide = header.CompressedSize == Zip64Marker32,
             offsetWide = header.LocalHeaderOffset == Zip64Marker32;
  if ((uncompressedWide || compressedWide || offsetWide) &&
      !ResolveZip64Fields(record.ExtraBytes(), uncompressedWide, compressedWide, offsetWide, false, wide))
    record.Damage = TVerdict::Zip64ValueMissing;
  record.Size = wide.UncompressedSize;
  record.CompressedSize = wide.CompressedSize;
  record.LocalOffset = wide.LocalHeaderOffset;
  record.ActualMethod = header.Method;
  if (header.Method == 99) AesActualMethod(record.ExtraBytes(), record.ActualMethod);
  const std::uint64_t directory = FDirectory.StoredDirectoryOffset();
  if (record.Damage == TVerdict::Sound &&
      (record.LocalOffset >= directory || directory - record.LocalOffset < TLocalFileHeader::Size + header.NameLength))
    record.Damage = TVerdict::HeaderPastDirectory;
  return true;
}

TVerdict OverlapVerdict(const TDirectory& directory, std::uint64_t localOffset, std::size_t nameLength,
                        std::uint64_t compressedSize) {
  const std::uint64_t end = SaturatingAdd(SaturatingAdd(localOffset, TLocalFileHeader::Size + nameLength), compressedSize);
  return end > directory.StoredDirectoryOffset() ? TVerdict::DataRunsIntoDirectory : TVerdict::DataOverlaps;
}

TLocalHeaderCheck CheckLocalHeader(const std::uint8_t* header, const std::uint8_t* name, const std::uint8_t* extra,
                                   const TExpectedHeader& expected, std::uint64_t directoryOffset) {
  TLocalHeaderCheck check;
  const auto fail = [&check](TVerdict verdict, std::string detail = {}) {
    check.Finding = TFinding{verdict, 0, 0, std::move(detail)};
    return check;
  };
  const auto local = TLocalFileHeader::Parse(header);
  if (local.Signature != LocalHeaderSignature) return fail(TVerdict::NoLocalHeader);
  check.Flags = local.Flags;
  check.ExtraLength = local.ExtraLength;
  if (!name) return fail(TVerdict::LocalHeaderCut);
  const std::string_view localName(reinterpret_cast<const char*>(name), local.NameLength);
  const auto slash = [](char c) { return c == '\\' ? '/' : c; };
  if (localName != expected.Name &&
      (localName.size() != expected.Name.size() ||
       !std::equal(localName.begin(), localName.end(), expected.Name.begin(),
                   [&slash](char a, char b) { return slash(a) == slash(b); })))
    return fail(TVerdict::LocalNameDiffers, std::string(localName));
  if (local.Method != expected.Method) return fail(TVerdict::MethodDiffers);
  // With a data descriptor (bit 3) the local header may leave CRC and sizes empty.
  if (!(local.Flags & FlagDataDescriptor)) {
    if (local.Crc32 != expected.Crc) return fail(TVerdict::CrcDiffers);
    if (local.CompressedSize != Zip64Marker32 && local.CompressedSize != expected.CompressedSize)
      return fail(TVerdict::CompressedSizeDiffers);
    if (local.UncompressedSize != Zip64Marker32 && local.UncompressedSize != expected.Size)
      return fail(TVerdict::SizeDiffers);
  }
  check.DataOffset = SaturatingAdd(expected.LocalOffset, TLocalFileHeader::Size + local.NameLength + local.ExtraLength);
  // The data ends before the next entry's local header (its local extra field counts, which
  // only the local header tells) and before the directory.
  const std::uint64_t bound = std::min(expected.Bound, directoryOffset);
  if (check.DataOffset > bound || expected.CompressedSize > bound - check.DataOffset)
    return fail(bound < directoryOffset ? TVerdict::DataOverlaps : TVerdict::DataRunsIntoDirectory);
  if (extra && local.ExtraLength > 0) check.HasUnixTime = ExtendedModificationTime(TBytes(extra, local.ExtraLength), check.UnixTime);
  return check;
}

TLocalHeaderCheck CheckLocalHeader(TZipSource& source, std::uint64_t base, const TExpectedHeader& expected,
                                   std::uint64_t directoryOffset) {
  const std::uint64_t at = expected.LocalOffset + base;
  std::uint8_t header[TLocalFileHeader::Size];
  if (expected.LocalOffset > UINT64_MAX - base || !source.ReadAt(at, header, sizeof header)) {
    TLocalHeaderCheck check;
    check.Finding.Verdict = TVerdict::NoLocalHeader;
    return check;
  }
  const auto local = TLocalFileHeader::Parse(header);
  if (local.Signature != LocalHeaderSignature) return CheckLocalHeader(header, nullptr, nullptr, expected, directoryOffset);
  std::uint8_t small[512]; // most names and extra fields fit
  std::vector<std::uint8_t> large;
  std::uint8_t* variable = small;
  if (std::size_t{local.NameLength} + local.ExtraLength > sizeof small) {
    large.resize(std::size_t{local.NameLength} + local.ExtraLength);
    variable = large.data();
  }
  const bool named = source.ReadAt(at + sizeof header, variable, local.NameLength);
  const bool extended = named && source.ReadAt(at + sizeof header + local.NameLength, variable + local.NameLength,
                                               local.ExtraLength);
  return CheckLocalHeader(header, named ? variable : nullptr, extended ? variable + local.NameLength : nullptr,
                          expected, directoryOffset);
}

} // namespace dv::zip
