#pragma once
// The one reader of a zip file's directory, for every part that reads one: which end
// record counts, when a directory checks out, each central record with its zip64 values,
// and whether an entry's local header agrees with its record.
//
// The rule. The candidates are the end record signatures in the last 65,557 bytes of the
// file, nearest the end first. For each, the directory it describes (through its zip64 end
// record when a locator stands in front of it) is looked for where its size places it in
// front of the end record and, failing that, where its offset says; a start that only fits
// once everything is shifted (a stub its writer did not count) must lead to a local header.
// From that start the directory is every central record that follows, up to the end record.
// The first candidate whose records are exactly what it says (their count, their size,
// their offset, ending where the end record starts) is the archive. When none is, the
// nearest candidate whose records either fill its directory up to the end record or are at
// least as many as it counts is read whole, every record it holds, and what disagrees is said
// as a warning; records that break off before both are a damaged directory. A count is the
// records' own also when it is their number cut to 16 bits (without zip64 records), and a
// zip64 end locator that points at the wrong place is only warned of when the directory is
// found without the shift it would imply. When no candidate
// can be read, the archive is refused with the verdict of the candidate nearest the end.

#include "zipformat/ExtraFields.h"
#include "zipformat/ZipRecords.h"
#include "zipformat/ZipVerdicts.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dv::zip {

// The bytes of a file, read at given positions.
class TZipSource {
public:
  virtual ~TZipSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Exactly `count` bytes at `offset`, or false.
  virtual bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) = 0;
};

// A source over an open descriptor of `size` bytes (pread: safe from several threads).
class TDescriptorSource final : public TZipSource {
public:
  TDescriptorSource(int fd, std::uint64_t size) noexcept : FFd(fd), FSize(size) {}
  std::uint64_t Size() const override { return FSize; }
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override;

private:
  int FFd;
  std::uint64_t FSize;
};

// Reads of a file's bytes [at, end) one after another, through one buffer of `block` bytes
// at least, for walking records.
class TSequentialReader {
public:
  TSequentialReader(TZipSource& source, std::uint64_t at, std::uint64_t end, std::size_t block)
      : FSource(source), FAt(at), FEnd(end), FBlock(block) {}
  std::uint64_t Position() const noexcept { return FAt; }
  // The next `count` bytes, valid until the next call; null past the end or when the file
  // cannot be read.
  const std::uint8_t* Take(std::size_t count);
  bool Skip(std::uint64_t count);

private:
  TZipSource& FSource;
  std::uint64_t FAt, FEnd;
  std::size_t FBlock;
  std::uint64_t FStart = 0; // of the buffer in the file
  std::vector<std::uint8_t> FBuffer;
};

// The archive a file holds, as the rule finds it. File positions throughout, except the
// stored offsets of the records, which count from Shift.
struct TDirectory {
  TVerdict Verdict = TVerdict::NoEndRecord; // Sound, or why the archive is refused
  // What disagrees in an archive read all the same; for a refusal, its figures when it has
  // any.
  std::vector<TFinding> Warnings;
  std::uint64_t EndRecordOffset = 0;
  TEndOfCentralDir EndRecord;
  bool Zip64 = false; // a zip64 end record and its locator stand in front of the end record
  std::uint64_t Zip64EndOffset = 0;
  TZip64EndRecord Zip64End;
  std::uint64_t Zip64ExtensibleLength = 0; // the bytes between its 56 and the locator
  std::uint64_t Shift = 0;           // bytes in front of the archive that its offsets do not count
  std::uint64_t DirectoryOffset = 0; // of the first central record
  std::uint64_t DirectorySize = 0;   // of the records it holds
  std::uint64_t Entries = 0;         // the records it holds
  std::uint64_t End = 0;             // just after the end record and its comment (or the file's end)
  std::uint64_t CommentLength = 0;   // of the comment the file holds
  // By index, when asked for: entries whose data (local header, name, compressed bytes)
  // overlaps another entry's or runs into the directory. Sound makers never write them; an
  // archive that points many entries at one piece of data expands far beyond its size.
  std::vector<bool> Overlaps;
  // By index, with the overlaps: where the room of each entry ends (the next entry's local
  // header, or the directory), in the frame of the stored offsets.
  std::vector<std::uint64_t> Bounds;
  // What the entries take of the archive (local headers, names, data), when overlaps were
  // asked for: what testing or extracting every entry reads.
  std::uint64_t EntryBytes = 0;

  bool Found() const noexcept { return Verdict == TVerdict::Sound; }
  // Why the archive is refused, with the figures of the refusal.
  TFinding Refusal() const {
    for (const TFinding& finding : Warnings)
      if (finding.Verdict == Verdict) return finding;
    return {Verdict};
  }
  // Where the entries' data must end: the directory, in the frame of the stored offsets.
  std::uint64_t StoredDirectoryOffset() const noexcept { return DirectoryOffset - Shift; }
};

// With findOverlaps, the directory's walk also works out which entries overlap (16 bytes an
// entry while it walks).
TDirectory FindDirectory(TZipSource& source, bool findOverlaps = false);

// One central record as stored, with the values its zip64 block and other blocks give.
struct TCentralRecord {
  std::uint64_t Index = 0;
  std::uint64_t Position = 0; // of its header in the file
  TCentralFileHeader Header;
  // The variable parts, valid until the reader moves on.
  std::string_view Name, Extra, Comment;
  std::uint64_t CompressedSize = 0, Size = 0;
  std::uint64_t LocalOffset = 0;  // as stored, zip64 value resolved (add Shift for the file)
  std::uint16_t ActualMethod = 0; // the method, or under AES encryption the one inside
  // Sound, Zip64ValueMissing or HeaderPastDirectory: whether the entry can be read at all.
  TVerdict Damage = TVerdict::Sound;

  TBytes ExtraBytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(Extra.data()), Extra.size()};
  }
};

// An entry as the parts that read data keep it: its record's values, the name owned.
struct TEntryRecord {
  std::uint64_t LocalOffset = 0; // as stored
  std::string Name;              // stored bytes
  std::uint16_t Flags = 0, Method = 0;
  std::uint16_t DosTime = 0, DosDate = 0; // the MS-DOS stamp as stored
  std::uint32_t Crc = 0;
  std::uint64_t CompressedSize = 0, Size = 0;
  std::uint32_t ExternalAttributes = 0;
  std::uint16_t MadeBy = 0;       // the maker's system in the high byte
  std::uint16_t ActualMethod = 0; // Method, or for an AES entry the method under the encryption
  bool HasUnixTime = false;       // an extended time stamp gives the modification time
  std::int64_t UnixTime = 0;
  TVerdict Damage = TVerdict::Sound;

  static TEntryRecord From(const TCentralRecord& record);
};

// Walks the records of a directory that FindDirectory found, in order, reading the file in
// large pieces.
class TDirectoryReader {
public:
  TDirectoryReader(TZipSource& source, const TDirectory& directory);
  // The next record; false after the last one, or when the file can no longer be read as it
  // was (Failed()).
  bool Next(TCentralRecord& record);
  bool Failed() const noexcept { return FFailed; }

private:
  const TDirectory& FDirectory;
  TSequentialReader FReader;
  std::uint64_t FIndex = 0; // of the next record
  bool FFailed = false;
};

// Why an entry that FindDirectory marked as overlapping is bad: its data runs into the
// directory, or overlaps another entry's. Stored offsets.
TVerdict OverlapVerdict(const TDirectory& directory, std::uint64_t localOffset, std::size_t nameLength,
                        std::uint64_t compressedSize);

// What a local header must agree on with its central record.
struct TExpectedHeader {
  std::string_view Name;
  std::uint16_t Method = 0;
  std::uint32_t Crc = 0;
  std::uint64_t CompressedSize = 0, Size = 0;
  std::uint64_t LocalOffset = 0; // in the frame the caller reads in
  // Where the entry's room ends (TDirectory::Bounds, in the caller's frame); the directory
  // when not known.
  std::uint64_t Bound = UINT64_MAX;
  static TExpectedHeader Of(const TEntryRecord& entry, std::uint64_t bound = UINT64_MAX) noexcept {
    return {entry.Name, entry.Method, entry.Crc, entry.CompressedSize, entry.Size, entry.LocalOffset, bound};
  }
};

// The local header's check, on bytes already read: its 30 bytes, its name (null when it
// could not be read) and its extra field (null likewise). Names agree when they are the
// same bytes once a '\' is read as '/' (makers on Windows spell them either way).
struct TLocalHeaderCheck {
  TFinding Finding;             // Sound, or what disagrees
  std::uint64_t DataOffset = 0; // where the data starts, in the caller's frame
  std::uint16_t Flags = 0;
  std::uint16_t ExtraLength = 0;
  bool HasUnixTime = false;     // the local extended time stamp
  std::int64_t UnixTime = 0;
};
TLocalHeaderCheck CheckLocalHeader(const std::uint8_t* header, const std::uint8_t* name, const std::uint8_t* extra,
                                   const TExpectedHeader& expected, std::uint64_t directoryOffset);
// The same, reading the header through the source (positions in the frame of `expected`,
// `base` added for the file).
TLocalHeaderCheck CheckLocalHeader(TZipSource& source, std::uint64_t base, const TExpectedHeader& expected,
                                   std::uint64_t directoryOffset);

} // namespace dv::zip
