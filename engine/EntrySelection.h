#pragma once
// Which entries an unzip call works on: every entry, or those that an include name matches
// and no exclude name does, with the totals the caller is given. Listing, testing and
// extracting choose the same way.

#include "engine/EngineCommon.h"
#include "engine/ZipEngine.h"
#include "zipformat/ZipDirectory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dv::engine {

// One entry as the unzip engine works on it.
class TEntry {
public:
  TEntry() = default;
  TEntry(std::uint64_t index, zip::TEntryRecord&& record, bool transparent)
      : Index(index), Record(std::move(record)), FConverted(!transparent) {
    if (FConverted) FName = ArchiveNameToSystem(Record.Name, (Record.Flags & zip::FlagUtf8Names) != 0);
  }

  std::uint64_t Index = 0;
  zip::TEntryRecord Record;
  std::uint64_t DataOffset = 0;
  std::int64_t LocalTime = INT64_MIN; // the local header's extended time stamp, when it has one

  const std::string& Raw() const { return Record.Name; }
  // The name in the system's code page: the stored one where the system takes its bytes as
  // they are (no copy is made then).
  const std::string& Name() const { return FConverted ? FName : Record.Name; }

private:
  std::string FName;
  bool FConverted = false;
};

// The include and exclude names of a call. A name matches an entry's name in the system's
// code page, or its stored bytes.
class TEntryFilter {
public:
  TEntryFilter(std::vector<std::string> includes, std::vector<std::string> excludes, bool ignoreCase);
  bool Filtered() const noexcept { return !FIncludes.empty() || !FExcludes.empty(); }
  // Whether the call takes the entry; notes which include names matched it.
  bool Takes(const TEntry& entry);
  // The include names that matched no entry so far.
  std::vector<std::string> Unmatched() const;
  bool HasIncludes() const noexcept { return !FIncludes.empty(); }

private:
  bool Matches(const std::vector<std::string>& patterns, const TEntry& entry, std::vector<bool>* used) const;

  std::vector<std::string> FIncludes, FExcludes;
  std::vector<bool> FUsed;
  bool FIgnoreCase;
};

struct TSelection {
  std::vector<bool> Chosen; // by index; empty when the call takes every entry
  std::uint64_t Members = 0, TotalSize = 0, TotalCompressed = 0;
  std::uint64_t EntryBytes = 0; // what the chosen entries take of the archive
  std::vector<std::string> Unmatched; // include names that matched nothing
  bool Read = true;                   // false when the directory could not be read to its end

  bool Takes(std::uint64_t index) const { return Chosen.empty() || Chosen[static_cast<std::size_t>(index)]; }
  // One more chosen entry in the totals.
  void Count(const zip::TCentralRecord& record) {
    TotalSize += record.Size;
    TotalCompressed += record.CompressedSize;
    EntryBytes += zip::TLocalFileHeader::Size + record.Name.size() + record.CompressedSize;
    ++Members;
  }
  // The totals of the callback record.
  void Report(TUnzipCallbacks* callbacks) const;
};

// Walks the directory once and chooses.
TSelection SelectEntries(zip::TZipSource& source, const zip::TDirectory& directory, TEntryFilter& filter,
                         bool transparent);

inline std::uint32_t Clamp32(std::uint64_t value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

} // namespace dv::engine
