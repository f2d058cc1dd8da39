#pragma once
// The zip directory editor: renames entries of a zip file by working on its records
// directly. When every rename keeps the name's length the names (and stamps) are patched
// in place (ZipPatch.cpp), under a journal that undoes a patch cut short (ZipJournal.cpp);
// otherwise the archive is streamed into a new file beside it, which then replaces it
// atomically (ZipRewrite.cpp). Either way a failure leaves the archive as it was. The
// archive is read through the zip format unit, by the same rule as the engines read it.

#include "archive/Archive.h"
#include "platform/FileDescriptor.h"
#include "platform/SaveFile.h"
#include "zipformat/ZipDirectory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dv {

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

// The editor's record of one central directory entry. Names live in the editor's name
// store, so that an entry costs a few fixed fields and its name's bytes, no more.
struct TEntrySlot {
  std::uint64_t CentralOffset = 0;  // of its central header in the source
  std::uint64_t NameAt = 0;         // of its name (as stored in the directory) in the store
  std::uint64_t NewNameAt = 0;      // of the new name, when Renamed
  std::uint64_t LocalOffset = 0;    // in the source file; in the new file once copied
  std::uint64_t CompressedSize = 0; // from the central header (or its zip64 field), which is
                                    // right also when the local header defers it
  std::uint64_t Size = 0;
  std::uint32_t Crc32 = 0;          // to check the local header and find the data descriptor
  std::uint32_t CentralStamp = 0;   // time and date words as found, for a roll-back
  std::uint32_t LocalStamp = 0;
  std::int32_t DateTime = 0;        // stamp to apply, 0 keeps it
  std::uint16_t Method = 0;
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
  // (or defaultDateTime when that is non-zero). The requests' old names are normalised in
  // place to the zip form ('/' separators, folder paths ending in '/'); the new names are
  // stored byte for byte as given ('\' is a byte of a name: Shift-JIS names hold it inside
  // characters), a folder path taking a trailing '/'. `progress` (when set) hears how far
  // the operation has come.
  void ApplyRenames(const std::string& archiveName, TRenameRequests& renames, std::int32_t defaultDateTime,
                    const TProgressObserver& progress = {});

  // What the last operation found at the end of the archive.
  std::int64_t EndRecordOffset() const noexcept { return FEndRecordOffset; }
  const std::string& ArchiveComment() const noexcept { return FArchiveComment; }
  // Whether the last operation (or the one running) patched in place.
  bool LastRunInPlace() const noexcept { return FInPlace; }

  // '\' becomes '/': callers may name entries either way, the zip format knows only '/'.
  static std::string ToZipSlashes(std::string text);
  // Appends '/' unless the text is empty or already ends with it.
  static std::string WithTrailingSlash(std::string text);

  // Copies `count` bytes (a negative count: up to the end of the source) from the current
  // position of `source` to the current position of `target`, processing window messages
  // once per block. Result 0, also when the source ends early, or -2 when the copy fails.
  static std::int32_t CopyBytes(int source, int target, std::int64_t count);

private:
  void PrepareRequests(TRenameRequests& renames) const;
  void OpenSource();
  void FindEndRecord();
  void AllocEntryTable(std::size_t count);
  void FreeEntryTable() noexcept;
  void ReadDirectory(const TRenameRequests& renames, std::int32_t defaultDateTime);
  void MatchEntry(TEntrySlot& slot, std::string_view storedName, const TRenameRequests& renames);
  void RefuseUnmatched(const TRenameRequests& renames, const std::vector<std::string>& asGiven) const;
  void RefuseDuplicates() const;
  [[noreturn]] void Refuse(const zip::TFinding& finding, std::string_view entry = {}) const;
  // "Can't rename OLD to NEW: WHY.", naming the archive and the entry.
  [[noreturn]] void RefuseRename(std::string_view oldName, std::string_view newName, const std::string& why) const;
  std::string_view NameOf(const TEntrySlot& slot) const;
  std::string_view NewNameOf(const TEntrySlot& slot) const;
  // Reads the entry's local header and checks it against the directory as every reader of
  // ours does; the refusal names what disagrees.
  zip::TLocalFileHeader CheckLocalHeader(const TEntrySlot& slot, std::string& localName);
  void CheckLocalHeaders();
  void PatchInPlace();
  void RewriteArchive();
  std::uint64_t DataDescriptorLength(const TEntrySlot& slot, std::uint64_t at, bool zip64);
  void WriteEndRecords(std::uint64_t directoryAt);
  void ReportProgress(std::uint64_t entriesDone) const;

  // Writing the new file: buffered, so that small records cost no system call each.
  void WriteTarget(const void* buffer, std::size_t count);
  void FlushTarget();
  void StartWriteBack();
  void CopyToTarget(std::uint64_t sourceOffset, std::uint64_t count);
  void ReadSourceAt(std::uint64_t offset, void* buffer, std::size_t count);

  std::string FEditFileName;
  os::TFileDescriptor FSourceHandle;
  std::unique_ptr<zip::TDescriptorSource> FSource;
  std::unique_ptr<os::TSaveFile> FTargetHandle;
  std::vector<TEntrySlot> FEntryTable;
  std::string FNames; // every slot's name, and the new ones
  // Local names spelt otherwise than their directory names, by slot index (rare).
  std::vector<std::pair<std::size_t, std::string>> FLocalNames;
  std::optional<TSourceWindow> FSourceWindow;
  TEntrySlot* FCurrentEntry = nullptr;
  std::int64_t FEndRecordOffset = 0;
  std::string FArchiveComment;
  zip::TDirectory FDirectory;
  std::vector<bool> FMatched; // by request: some entry has the name it asks for
  std::uint64_t FSourceSize = 0;
  bool FInPlace = false;
  bool FSystemUtf8 = false; // the names we are given are the system's 8-bit text
  TProgressObserver FProgress;

  std::vector<std::uint8_t> FTargetBuffer;
  std::uint64_t FTargetPosition = 0;
  std::uint64_t FWrittenBack = 0; // the new file's bytes whose writing to disk has begun
};

} // namespace dv
