// The in-place strategy: every rename keeps its name's length, so the names (and stamps and
// flags) are overwritten where they stand, under a journal that undoes a patch cut short.

#include "archive/ZipEditor.h"
#include "archive/ZipJournal.h"

#include "fileutil/FileUtils.h"
#include "fileutil/FilesTools.h"
#include "platform/FileIo.h"
#include "platform/LittleEndian.h"
#include "platform/UiHooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace dv {

namespace {

const char* const MsgCantOpen = "Can't open file.";
const char* const MsgCantWriteName = "Can't write file ";
const char* const MsgCantWriteJournal = "Can't write the journal of the rename beside the archive.";
constexpr std::size_t HeaderWindow = 4096; // headers only: the entries' data stays unread

std::string Word16(std::uint16_t value) {
  std::string bytes(2, '\0');
  PutU16(reinterpret_cast<std::uint8_t*>(bytes.data()), value);
  return bytes;
}

// The time and date words as the headers keep them.
std::string StampBytes(std::uint32_t stamp) {
  return Word16(static_cast<std::uint16_t>(stamp & 0xFFFF)) + Word16(static_cast<std::uint16_t>(stamp >> 16));
}

} // namespace

void TZipEditor::CheckLocalHeaders() {
  // Only the headers are read, one small piece per entry: read-ahead would fetch the
  // entries' data too.
  ::posix_fadvise(FSourceHandle.Get(), 0, 0, POSIX_FADV_RANDOM);
  FSourceWindow.emplace(FSourceHandle.Get(), HeaderWindow);
  std::string localName;
  for (TEntrySlot& slot : FEntryTable) {
    ui::ProcessMessages();
    FCurrentEntry = &slot;
    const auto header = CheckLocalHeader(slot, localName);
    slot.LocalStamp = (static_cast<std::uint32_t>(header.ModDate) << 16) | header.ModTime;
    slot.LocalFlags = header.Flags;
    if (zip::StampGuardsPassword(header.Flags)) slot.DateTime = 0;
    // The new name goes over the old bytes of both copies; one spelt with '\' for '/' is
    // kept for a roll-back.
    if (slot.Renamed && localName != NameOf(slot)) FLocalNames.emplace_back(&slot - FEntryTable.data(), localName);
  }
}

void TZipEditor::PatchInPlace() {
  // Nothing has been written yet; every record has been read and checked.
  ClearReadOnlyAttribute(FEditFileName);
  struct stat checked {};
  os::TFileDescriptor target = os::OpenRegularFile(FEditFileName, O_WRONLY);
  struct stat opened {};
  if (!target.IsOpen() || ::fstat(target.Get(), &opened) != 0 || ::fstat(FSourceHandle.Get(), &checked) != 0 ||
      opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino)
    throw ESystemError(MsgCantOpen);

  // Every place to patch, with its old and its new bytes.
  TRenameJournal journal(FSourceSize);
  std::vector<std::size_t> firstPlaceOf; // by slot
  const auto localNameOf = [&](const TEntrySlot& slot) {
    // Filled in slot order, so sorted by index.
    const std::size_t index = static_cast<std::size_t>(&slot - FEntryTable.data());
    auto at = std::lower_bound(FLocalNames.begin(), FLocalNames.end(), index,
                               [](const auto& entry, std::size_t i) { return entry.first < i; });
    return at != FLocalNames.end() && at->first == index ? std::string_view(at->second) : NameOf(slot);
  };
  for (const TEntrySlot& slot : FEntryTable) {
    firstPlaceOf.push_back(journal.Count());
    if (slot.Renamed) {
      journal.Add(slot.CentralOffset + zip::TCentralFileHeader::Size, NameOf(slot), NewNameOf(slot));
      journal.Add(slot.LocalOffset + zip::TLocalFileHeader::Size, localNameOf(slot), NewNameOf(slot));
    }
    if (slot.DateTime != 0) {
      const std::string now = StampBytes((static_cast<std::uint32_t>(zip::StampDate(slot.DateTime)) << 16) |
                                         zip::StampTime(slot.DateTime));
      journal.Add(slot.CentralOffset + 12, StampBytes(slot.CentralStamp), now);
      journal.Add(slot.LocalOffset + 10, StampBytes(slot.LocalStamp), now);
    }
    if (slot.MarkUtf8) {
      journal.Add(slot.CentralOffset + 8, Word16(slot.CentralFlags),
                  Word16(static_cast<std::uint16_t>(slot.CentralFlags | zip::FlagUtf8Names)));
      journal.Add(slot.LocalOffset + 6, Word16(slot.LocalFlags),
                  Word16(static_cast<std::uint16_t>(slot.LocalFlags | zip::FlagUtf8Names)));
    }
  }
  firstPlaceOf.push_back(journal.Count());

  // The journal reaches the disk before the first byte of the archive changes; a crash
  // from then on is undone by the next operation on the archive.
  const std::string journalName = RenameJournalName(FEditFileName);
  if (!journal.Save(journalName)) {
    ESystemError error(MsgCantWriteJournal);
    error.ArchiveName = FEditFileName;
    throw error;
  }

  int fd = target.Get();
  const auto cantWrite = [this] { throw ESystemError(MsgCantWriteName + FEditFileName); };
  // Best effort: the failure that calls for it is what gets reported. The journal goes
  // only once the old bytes are safely back.
  const auto rollBack = [&](std::size_t count) {
    if (journal.Write(fd, 0, firstPlaceOf[count], true) && ::fsync(fd) == 0) {
      ::unlink(journalName.c_str());
      os::FlushFolderOf(journalName);
    }
  };

  // Whatever stops the patching half-way (a write, the flush, or an exception from the
  // window messages processed in between) puts the old bytes back.
  std::size_t touched = 0;
  try {
    for (std::size_t i = 0; i < FEntryTable.size(); ++i) {
      ui::ProcessMessages();
      FCurrentEntry = &FEntryTable[i];
      ++touched;
      if (!journal.Write(fd, firstPlaceOf[i], firstPlaceOf[i + 1], false)) cantWrite();
      ReportProgress(i + 1);
    }
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::futimens(fd, now); // a stamp that cannot be set is no reason to undo the renames
    if (::fsync(fd) != 0) cantWrite();
  } catch (...) {
    rollBack(touched);
    throw;
  }
  if (target.Close() != 0) {
    // A close that reports a lost write: the old bytes go back through a new handle.
    target = os::OpenRegularFile(FEditFileName, O_WRONLY);
    fd = target.Get();
    if (target.IsOpen()) rollBack(FEntryTable.size());
    cantWrite();
  }
  // A journal that outlived a finished patch would undo it: its removal must last.
  ::unlink(journalName.c_str());
  os::FlushFolderOf(journalName);
}

} // namespace dv
