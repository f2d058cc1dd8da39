#pragma once
// Finds the archive inside a file and reads its central directory, and compares each
// entry's local header with its directory record. libzip 1.7's own consistency check
// refuses sound archives written in one stream (with data descriptors), and it reads the
// first archive of two glued together, so the engines locate the archive themselves and
// show libzip only that part of the file.

#include "engine/ArchiveStore.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dv::engine {

struct TDirectoryRecord {
  std::uint64_t LocalOffset = 0; // from the start of the archive (TArchiveLayout::Start)
  std::string Name;              // stored bytes
  std::uint16_t Flags = 0, Method = 0;
  std::uint16_t DosTime = 0, DosDate = 0; // the MS-DOS stamp as stored
  std::uint32_t Crc = 0;
  std::uint64_t CompressedSize = 0, Size = 0;
  std::uint32_t ExternalAttributes = 0;
  std::uint16_t MadeBy = 0;      // the maker's system in the high byte
  std::uint16_t ActualMethod = 0; // Method, or for an AES entry the method under the encryption
  bool HasUnixTime = false;      // an extended time stamp gives the modification time
  std::int64_t UnixTime = 0;
};

// The archive a file holds: the one that the last end record whose directory checks out
// describes. Bytes in front of it that its offsets do not count (a stub, another archive,
// the spanning marker) and bytes after its end record are not part of it.
struct TArchiveLayout {
  bool Found = false;
  std::uint64_t Start = 0;   // file position that the archive's offsets count from
  std::uint64_t End = 0;     // just after the end record and its comment
  std::uint64_t DirectoryOffset = 0; // from Start
  std::uint64_t DirectorySize = 0;
  std::uint64_t Count = 0;           // of entries
  std::uint16_t CommentLength = 0;   // of the archive comment, which ends at End
  std::uint64_t TotalSize = 0, TotalCompressed = 0; // of all entries
  std::vector<TDirectoryRecord> Records; // in directory order (libzip's entry order); see below
  // Indexes of the entries whose data overlaps another entry's or the directory.
  std::vector<bool> Overlaps;
  // What another reader warns about (extra bytes in front, the spanning marker); empty
  // when there is nothing to say.
  std::string Warning;
};

// What the layout keeps of the directory beyond checking it: nothing (a listing reads the
// records again one by one, in constant memory), which entries overlap (16 bytes an entry
// while it is worked out; testing and extracting read the records again as they go), or
// the records too.
enum class TDirectoryKeep { Nothing, Overlaps, Records };
TArchiveLayout LocateArchive(TArchiveStore& store, TDirectoryKeep keep = TDirectoryKeep::Records);

// Hands each record of the layout's directory to `visit`, in order, once the store's window
// is the layout's; false when a record does not check out or `visit` stops.
bool VisitDirectory(TArchiveStore& store, const TArchiveLayout& layout,
                    const std::function<bool(TDirectoryRecord&&)>& visit);

// The same check on bytes already read: the local header's 30 bytes, its name (null when
// it could not be read) and its extra field (null likewise).
std::string CheckLocalHeader(const unsigned char* header, const unsigned char* name, const unsigned char* extra,
                             const TDirectoryRecord& record, std::uint64_t* dataOffset, std::int64_t* unixTime);

// Empty when the local header agrees with the record, else what disagrees. Positions are
// those of the store's window (the archive's own offsets once the window is set).
// When they agree, `dataOffset` (if given) receives where the entry's data starts, and
// `unixTime` is set from the local extended time stamp when the record has none.
std::string CompareLocalHeader(TArchiveStore& store, const TDirectoryRecord& record,
                               std::uint64_t* dataOffset = nullptr, std::int64_t* unixTime = nullptr);

} // namespace dv::engine
