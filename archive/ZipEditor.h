#pragma once
// The zip directory editor: renames entries of a zip file by working on its records
// directly. When every rename keeps the name's length the names (and stamps) are patched
// in place; otherwise the archive is streamed into a new file beside it, which then
// replaces it atomically. Either way a failure leaves the archive as it was.

#include "archive/Archive.h"
#include "archive/ZipRecords.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dv {

// An owned file descriptor. Close() reports the result; the destructor closes quietly
// because it only runs on paths that already fail or never wrote.
class TFileHandle {
public:
  TFileHandle() noexcept = default;
  explicit TFileHandle(int fd) noexcept : FFd(fd) {}
  ~TFileHandle();
  TFileHandle(TFileHandle&& other) noexcept : FFd(other.Release()) {}
  TFileHandle& operator=(TFileHandle&& other) noexcept;
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  int Get() const noexcept { return FFd; }
  bool IsOpen() const noexcept { return FFd >= 0; }
  int Release() noexcept;
  bool Close() noexcept;

private:
  int FFd = -1;
};

// A new file in the folder of `destination` that disappears unless Commit() puts it in
// the destination's place. Where the file system allows it the file has no name at all
// until the commit, so not even a killed process leaves it behind.
class TTempFile {
public:
  // Throws ESystemError "Can't create temp file." when the folder takes no new file.
  explicit TTempFile(const std::string& destination);
  ~TTempFile();
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  int Handle() const noexcept { return FHandle.Get(); }
  // Gives the file `mode`, flushes it to disk, renames it over the destination and
  // flushes the folder. Throws ESystemError "Can't write file." when a step up to the
  // rename fails; the destination is then untouched.
  void Commit(mode_t mode, uid_t owner, gid_t group);

private:
  std::string FDestination;
  std::string FFolder;
  std::string FName; // empty while the file has no name
  TFileHandle FHandle;
  bool FCommitted = false;
};

// Reads of the source at given offsets through one small window, so that headers and
// small entries lying one after another cost one system call per window, not per read.
class TSourceWindow {
public:
  TSourceWindow(int fd, std::size_t windowSize) : FFd(fd), FWindowSize(windowSize) {}
  // False when the file holds fewer than count bytes from the offset.
  bool Read(std::uint64_t offset, void* buffer, std::size_t count);

private:
  int FFd;
  std::size_t FWindowSize;
  std::vector<std::uint8_t> FBuffer;
  std::uint64_t FStart = 0; // file offset of FBuffer[0]
};

// Progress of a rewrite: bytes written so far of about `total`. The command-line tool
// shows it on a terminal; the program's window has its message processing instead.
using TRenameProgress = std::function<void(std::uint64_t written, std::uint64_t total)>;
void SetRenameProgress(TRenameProgress progress);

// The editor's record of one central directory entry. Names live in the editor's name
// store, so that an entry costs a few fixed fields and its name's bytes, no more.
struct TEntrySlot {
  std::uint64_t CentralOffset = 0;  // of its central header in the source
  std::uint64_t NameAt = 0;         // of its name (as stored in the directory) in the store
  std::uint64_t NewNameAt = 0;      // of the new name, when Renamed
  std::uint64_t LocalOffset = 0;    // in the source file; in the new file once copied
  std::uint64_t CompressedSize = 0; // from the central header (or its zip64 field), which is
                                    // right also when the local header defers it
  std::uint32_t Crc32 = 0;          // to recognise the entry's data descriptor
  std::uint32_t CentralStamp = 0;   // time and date words as found, for a roll-back
  std::uint32_t LocalStamp = 0;
  std::int32_t DateTime = 0;        // stamp to apply, 0 keeps it
  std::uint16_t NameLength = 0;
  std::uint16_t NewNameLength = 0;
  std::uint16_t CentralFlags = 0;   // flag words as found, for a roll-back
  std::uint16_t LocalFlags = 0;
  bool Renamed = false;
  bool MarkUtf8 = false;            // the new name gets the UTF-8 flag in both headers
};

// An in-place rename that was cut short (the process killed, the machine down) leaves a
// journal beside the archive with the bytes it was about to overwrite. This puts them back
// when the journal is complete and removes the journal; an incomplete one is removed, as
// nothing was patched before it was complete. `say` hears what was done. Every operation
// on an archive calls it first. True when the archive was restored.
bool RollBackInterruptedRename(const std::string& archiveName,
                               const std::function<void(const std::string&)>& say = {});
// The journal's name for an archive.
std::string RenameJournalName(const std::string& archiveName);

class TZipEditor {
public:
  TZipEditor() = default;
  TZipEditor(const TZipEditor&) = delete;
  TZipEditor& operator=(const TZipEditor&) = delete;

  // Renames the entries that the requests match, giving each the stamp of its request
  // (or defaultDateTime when that is non-zero). The requests' names are normalised in
  // place to the zip form ('/' separators, folder paths ending in '/').
  void ApplyRenames(const std::string& archiveName, TRenameRequests& renames, std::int32_t defaultDateTime);

  // What the last operation found at the end of the archive.
  std::int64_t EndRecordOffset() const noexcept { return FEndRecordOffset; }
  const std::string& ArchiveComment() const noexcept { return FArchiveComment; }
  // Whether the last operation (or the one running) patched in place.
  bool LastRunInPlace() const noexcept { return FInPlace; }

  // '\' becomes '/': callers may use either, the zip format knows only '/'.
  static std::string ToZipSlashes(std::string text);
  // Appends '/' unless the text is empty or already ends with it.
  static std::string WithTrailingSlash(std::string text);

  // Copies `count` bytes (a negative count: up to the end of the source) from the current
  // position of `source` to the current position of `target`, processing window messages
  // once per block. Result 0, also when the source ends early, or -2 when the copy fails.
  static std::int32_t CopyBytes(int source, int target, std::int64_t count);

private:
  static constexpr std::size_t SmallCopyLimit = 256 * 1024;

  void PrepareRequests(TRenameRequests& renames) const;
  void OpenSource();
  zip::TDirectoryLocation FindEndRecord();
  void AllocEntryTable(std::size_t count);
  void FreeEntryTable() noexcept;
  void ReadDirectory(const TRenameRequests& renames, std::int32_t defaultDateTime);
  void MatchEntry(TEntrySlot& slot, const std::string& name, const TRenameRequests& renames);
  void RefuseUnmatched(const TRenameRequests& renames, const std::vector<std::string>& asGiven) const;
  void RefuseDuplicates() const;
  std::string_view NameOf(const TEntrySlot& slot) const;
  std::string_view NewNameOf(const TEntrySlot& slot) const;
  zip::TLocalFileHeader ReadLocalHeader(const TEntrySlot& slot, std::string& localName);
  void CheckLocalHeaders();
  void PatchInPlace();
  void RewriteArchive();
  std::uint64_t DataDescriptorLength(const TEntrySlot& slot, std::uint64_t at, bool zip64);
  void WriteEndRecords(std::uint64_t directoryAt);

  // Writing the new file: buffered, so that small records cost no system call each.
  void WriteTarget(const void* buffer, std::size_t count);
  void FlushTarget();
  void StartWriteBack();
  void CopyToTarget(std::uint64_t sourceOffset, std::uint64_t count);
  void ReadSourceAt(std::uint64_t offset, void* buffer, std::size_t count);
  void ReportProgress() const;

  std::string FEditFileName;
  TFileHandle FSourceHandle;
  std::unique_ptr<TTempFile> FTargetHandle;
  std::vector<TEntrySlot> FEntryTable;
  std::string FNames; // every slot's name, and the new ones
  // Local names spelt otherwise than their directory names, by slot index (rare).
  std::vector<std::pair<std::size_t, std::string>> FLocalNames;
  std::optional<TSourceWindow> FSourceWindow;
  TEntrySlot* FCurrentEntry = nullptr;
  std::int64_t FEndRecordOffset = 0;
  std::string FArchiveComment;
  zip::TDirectoryLocation FDirectory;
  std::vector<bool> FMatched; // by request: some entry has the name it asks for
  std::uint64_t FSourceSize = 0;
  bool FInPlace = false;
  bool FSystemUtf8 = false; // the names we are given are the system's 8-bit text

  std::vector<std::uint8_t> FTargetBuffer;
  std::uint64_t FTargetPosition = 0;
  std::uint64_t FWrittenBack = 0; // the new file's bytes whose writing to disk has begun
};

} // namespace dv
