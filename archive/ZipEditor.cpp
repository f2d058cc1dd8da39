// The directory editor's operation: the requests, reading and checking the archive, and the
// choice between the in-place patch and the rewrite.

#include "archive/ZipEditor.h"

#include "archive/ZipJournal.h"
#include "fileutil/FileUtils.h"
#include "platform/CodePage.h"
#include "platform/FileIo.h"
#include "platform/UiHooks.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace dv {

namespace {

const char* const MsgFileNotFound = "File not found";
const char* const MsgFileToPath = "Can't rename file to path or path to file.";
const char* const MsgCantOpen = "Can't open file.";
const char* const MsgCantRead = "Can't read file.";
const char* const MsgNameTooLong = "The new name is longer than a zip entry name may be.";
const char* const JournalSuffix = ".dvjournal";

std::string FilePartOf(const std::string& name) {
  auto slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string FolderPartOf(const std::string& name) {
  auto slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::uint32_t StampOf(std::uint16_t time, std::uint16_t date) { return (static_cast<std::uint32_t>(date) << 16) | time; }

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Well-formed UTF-8 only (no overlong forms, surrogates or code points past U+10FFFF):
// readers that see the UTF-8 flag decode strictly, and some refuse the whole archive.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    std::uint32_t code = lead;
    if (lead >= 0x80) {
      // C0, C1 and F5 to FF never lead a well-formed sequence.
      if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
      } else {
        return false;
      }
      if (text.size() - i < length) return false;
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        code = (code << 6) | (next & 0x3F);
      }
      const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
      if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    }
    i += length;
  }
  return true;
}

// Why a new name would lead a reader out of its extraction folder, or null when it does
// not: it starts at the root ('/', or '\\', which readers on Windows take as one) or at a
// drive ("C:"), or it climbs with a ".." part ('/' and '\\' both separate parts).
const char* EscapingNameReason(std::string_view name) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return "a new name may not start at the root";
  const char drive = static_cast<char>(name.empty() ? 0 : name[0] | 0x20);
  if (name.size() >= 2 && name[1] == ':' && drive >= 'a' && drive <= 'z')
    return "a new name may not start at a drive";
  for (std::size_t at = 0; at <= name.size();) {
    std::size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(at, end - at) == "..") return "a new name may not hold a \"..\" part";
    at = end + 1;
  }
  return nullptr;
}

// Whether a name, read as a path, leads out of the folder it is extracted into: it starts
// at the root or a drive, or its ".." parts climb above where it starts. ("a/../b" stays
// inside; its ".." part is still refused in a name given to a rename.)
bool ClimbsOut(std::string_view name) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
  const char drive = static_cast<char>(name.empty() ? 0 : name[0] | 0x20);
  if (name.size() >= 2 && name[1] == ':' && drive >= 'a' && drive <= 'z') return true;
  std::ptrdiff_t depth = 0;
  for (std::size_t at = 0; at <= name.size();) {
    std::size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(at, end - at);
    if (part == "..") {
      if (--depth < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    at = end + 1;
  }
  return false;
}

} // namespace

// --- Names ----------------------------------------------------------------------------

std::string TZipEditor::ToZipSlashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string TZipEditor::WithTrailingSlash(std::string text) {
  if (!text.empty() && text.back() != '/') text += '/';
  return text;
}

void TZipEditor::PrepareRequests(TRenameRequests& renames) const {
  for (TRenameRequest* request : renames) {
    if (request == nullptr) continue;
    // Stored byte for byte, a new name must not send the entry out of the folder it is
    // extracted into. Checked before anything is opened.
    if (const char* why = EscapingNameReason(request->NewName)) RefuseRename(request->OldName, request->NewName, why);
    // The old name finds the entry whichever separator the caller wrote; the new name is
    // stored as given.
    request->OldName = ToZipSlashes(std::move(request->OldName));
    const bool fileRename = !FilePartOf(request->OldName).empty();
    if (fileRename && FilePartOf(request->NewName).empty()) throw ESystemError(MsgFileToPath);
    if (!fileRename) {
      request->NewName = WithTrailingSlash(FolderPartOf(request->NewName));
      request->OldName = WithTrailingSlash(std::move(request->OldName));
    }
  }
}

std::string_view TZipEditor::NameOf(const TEntrySlot& slot) const {
  return std::string_view(FNames).substr(slot.NameAt, slot.NameLength);
}

std::string_view TZipEditor::NewNameOf(const TEntrySlot& slot) const {
  return slot.Renamed ? std::string_view(FNames).substr(slot.NewNameAt, slot.NewNameLength) : NameOf(slot);
}

void TZipEditor::MatchEntry(TEntrySlot& slot, std::string_view storedName, const TRenameRequests& renames) {
  const std::string name = ToZipSlashes(std::string(storedName));
  // The first request that matches renames the entry; the later ones that match it too
  // count as matched all the same, so that only requests for absent names are refused.
  for (std::size_t i = 0; i < renames.size(); ++i) {
    const TRenameRequest* request = renames[i];
    if (request == nullptr || request->OldName.empty() || (slot.Renamed && FMatched[i])) continue;
    const std::string& oldName = request->OldName;
    std::string newName;
    if (oldName.back() == '/') {
      if (name.compare(0, oldName.size(), oldName) != 0) continue;
      FMatched[i] = true;
      if (slot.Renamed) continue;
      // What follows the folder keeps its stored bytes.
      newName = request->NewName;
      newName.append(storedName.substr(oldName.size()));
      // Moving a folder to the top level leaves its own entry nothing to be called.
      if (newName.empty()) continue;
    } else {
      if (name != oldName) continue;
      FMatched[i] = true;
      if (slot.Renamed) continue;
      newName = request->NewName;
    }
    // Moving a folder's entries up can make a name that leads out ("docs//x" to "/x",
    // "a/../b" to "../b"); a stored name that led out already is not the rename's doing.
    if (ClimbsOut(newName) && !ClimbsOut(storedName)) RefuseRename(storedName, newName, EscapingNameReason(newName));
    if (newName.size() > 0xFFFF) {
      ESystemError error(MsgNameTooLong);
      error.ArchiveName = FEditFileName;
      error.FileName = storedName;
      throw error;
    }
    slot.Renamed = true;
    slot.NewNameAt = FNames.size();
    slot.NewNameLength = static_cast<std::uint16_t>(newName.size());
    FNames += newName;
    if (request->DateTime != 0) slot.DateTime = request->DateTime;
  }
}

// --- Reading --------------------------------------------------------------------------

void TZipEditor::OpenSource() {
  struct stat info {};
  os::TFileDescriptor source = os::OpenRegularFile(FEditFileName, O_RDONLY, &info);
  if (!source.IsOpen()) throw ESystemError(MsgCantOpen);
  // Another of our editors working on the same archive would lose one of the two edits.
  if (::flock(source.Get(), LOCK_EX | LOCK_NB) != 0) throw ESystemError(MsgCantOpen);
  FSourceSize = static_cast<std::uint64_t>(info.st_size);
  FSourceHandle = std::move(source);
  FSource = std::make_unique<zip::TDescriptorSource>(FSourceHandle.Get(), FSourceSize);
}

bool TSourceWindow::Read(std::uint64_t offset, void* buffer, std::size_t count) {
  if (count == 0) return true;
  if (count >= FWindowSize) return os::ReadExactAt(FFd, offset, buffer, count);
  if (offset < FStart || offset + count > FStart + FBuffer.size()) {
    FBuffer.resize(FWindowSize);
    const ssize_t got = os::ReadUpTo(FFd, offset, FBuffer.data(), FWindowSize);
    FBuffer.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    FStart = offset;
    if (FBuffer.size() < count) return false;
  }
  std::memcpy(buffer, FBuffer.data() + (offset - FStart), count);
  return true;
}

void TZipEditor::ReportProgress(std::uint64_t entriesDone) const {
  if (FProgress) FProgress(TProgress{entriesDone, FEntryTable.size(), FTargetPosition, FSourceSize});
}

void TZipEditor::ReadSourceAt(std::uint64_t offset, void* buffer, std::size_t count) {
  bool ok = FSourceWindow ? FSourceWindow->Read(offset, buffer, count)
                          : os::ReadExactAt(FSourceHandle.Get(), offset, buffer, count);
  if (!ok) throw ESystemError(MsgCantRead);
}

void TZipEditor::Refuse(const zip::TFinding& finding, std::string_view entry) const {
  const std::string message = zip::FindingSentence(finding);
  if (finding.Verdict == zip::TVerdict::Spanned) throw EError(message);
  ECorrupted error(message);
  error.ArchiveName = FEditFileName;
  error.FileName = entry;
  throw error;
}

void TZipEditor::FindEndRecord() {
  FArchiveComment.clear();
  FEndRecordOffset = 0;
  // Not even a signature: nothing to read.
  std::uint8_t head[4];
  if (!os::ReadExactAt(FSourceHandle.Get(), 0, head, sizeof head)) throw ESystemError(MsgCantRead);
  // With the overlapping entries and each entry's room: an entry whose data another's name or
  // data shares would be damaged by patching or copying either.
  FDirectory = zip::FindDirectory(*FSource, true);
  if (!FDirectory.Found()) Refuse(FDirectory.Refusal());
  FEndRecordOffset = static_cast<std::int64_t>(FDirectory.EndRecordOffset);
  std::string comment(static_cast<std::size_t>(FDirectory.CommentLength), '\0');
  if (!os::ReadExactAt(FSourceHandle.Get(), FDirectory.EndRecordOffset + zip::TEndOfCentralDir::Size, comment.data(),
                       comment.size()))
    throw ESystemError(MsgCantRead);
  FArchiveComment.assign(comment.c_str(), strnlen(comment.c_str(), comment.size()));
}

void TZipEditor::AllocEntryTable(std::size_t count) {
  FEntryTable.assign(count, TEntrySlot{});
  FNames.clear();
  FCurrentEntry = FEntryTable.empty() ? nullptr : &FEntryTable.back();
}

void TZipEditor::FreeEntryTable() noexcept {
  FCurrentEntry = nullptr;
  FLocalNames.clear();
  std::vector<TEntrySlot>().swap(FEntryTable);
  std::string().swap(FNames);
}

void TZipEditor::ReadDirectory(const TRenameRequests& renames, std::int32_t defaultDateTime) {
  zip::TDirectoryReader reader(*FSource, FDirectory);
  zip::TCentralRecord record;
  for (TEntrySlot& slot : FEntryTable) {
    ui::ProcessMessages();
    FCurrentEntry = &slot;
    if (!reader.Next(record)) throw ESystemError(MsgCantRead);
    // An entry that no reader of ours can read is not rewritten either.
    if (record.Damage != zip::TVerdict::Sound) Refuse(record.Damage, record.Name);
    if (FDirectory.Overlaps[static_cast<std::size_t>(record.Index)])
      Refuse(zip::OverlapVerdict(FDirectory, record.LocalOffset, record.Name.size(), record.CompressedSize), record.Name);
    const zip::TCentralFileHeader& header = record.Header;
    slot.NameAt = FNames.size();
    slot.NameLength = header.NameLength;
    FNames += record.Name;
    slot.CentralOffset = record.Position;
    slot.LocalOffset = record.LocalOffset + FDirectory.Shift;
    slot.CompressedSize = record.CompressedSize;
    slot.Size = record.Size;
    slot.Crc32 = header.Crc32;
    slot.Method = header.Method;
    slot.CentralStamp = StampOf(header.ModTime, header.ModDate);
    slot.DateTime = defaultDateTime;
    slot.CentralFlags = header.Flags;
    MatchEntry(slot, record.Name, renames);
    if (zip::StampGuardsPassword(header.Flags)) slot.DateTime = 0;
    // A new name typed on a UTF-8 system reads as CP437 elsewhere unless the entry says
    // it is UTF-8. The flag is only ever added, and only where the new name needs it; it
    // covers the entry's comment too, so a comment that is not UTF-8 keeps it off rather
    // than be declared something it is not.
    const std::string_view newName = NewNameOf(slot);
    slot.MarkUtf8 = slot.Renamed && FSystemUtf8 && (header.Flags & zip::FlagUtf8Names) == 0 && !IsAscii(newName) &&
                    IsUtf8(newName) && IsUtf8(record.Comment);
  }
}

void TZipEditor::RefuseUnmatched(const TRenameRequests& renames, const std::vector<std::string>& asGiven) const {
  std::string message, first;
  for (std::size_t i = 0; i < renames.size(); ++i) {
    if (renames[i] == nullptr || FMatched[i]) continue;
    if (!message.empty()) message += "; ";
    message += "no entry matches " + asGiven[i];
    if (first.empty()) first = asGiven[i];
  }
  if (message.empty()) return;
  EError error(message);
  error.ArchiveName = FEditFileName;
  error.FileName = first;
  throw error;
}

void TZipEditor::RefuseDuplicates() const {
  // Names compare with '\\' as '/', as the requests do. Only the new names can clash, so
  // they go into a table and every entry's final name is looked up there: one pass, and
  // memory for the renamed entries only.
  auto slashed = [](std::string_view name, std::string& spare) -> std::string_view {
    if (name.find('\\') == std::string_view::npos) return name;
    spare.assign(name);
    std::replace(spare.begin(), spare.end(), '\\', '/');
    return spare;
  };
  std::unordered_map<std::string, std::size_t> newNames;
  std::string spare;
  for (std::size_t i = 0; i < FEntryTable.size(); ++i) {
    if (!FEntryTable[i].Renamed) continue;
    auto [at, fresh] = newNames.emplace(std::string(slashed(NewNameOf(FEntryTable[i]), spare)), i);
    if (!fresh) {
      const TEntrySlot& first = FEntryTable[at->second];
      const TEntrySlot& second = FEntryTable[i];
      EError error("Can't rename both " + std::string(NameOf(first)) + " and " + std::string(NameOf(second)) +
                   " to " + std::string(NewNameOf(second)) + ".");
      error.ArchiveName = FEditFileName;
      error.FileName = NameOf(second);
      throw error;
    }
  }
  if (newNames.empty()) return;
  // Entries that shared a name before keep doing so; a rename must not make a new pair.
  for (const TEntrySlot& other : FEntryTable) {
    if (other.Renamed) continue;
    auto clash = newNames.find(std::string(slashed(NameOf(other), spare)));
    if (clash == newNames.end()) continue;
    const TEntrySlot& moved = FEntryTable[clash->second];
    RefuseRename(NameOf(moved), NewNameOf(moved), "the entry " + std::string(NameOf(other)) + " has that name");
  }
}

void TZipEditor::RefuseRename(std::string_view oldName, std::string_view newName, const std::string& why) const {
  EError error("Can't rename " + std::string(oldName) + " to " + std::string(newName) + ": " + why + ".");
  error.ArchiveName = FEditFileName;
  error.FileName = oldName;
  throw error;
}

zip::TLocalFileHeader TZipEditor::CheckLocalHeader(const TEntrySlot& slot, std::string& localName) {
  zip::TLocalFileHeader::Bytes bytes;
  if (slot.LocalOffset > FSourceSize || !FSourceWindow->Read(slot.LocalOffset, bytes.data(), bytes.size()))
    Refuse(zip::TVerdict::NoLocalHeader, NameOf(slot));
  const auto header = zip::TLocalFileHeader::Parse(bytes);
  localName.resize(header.NameLength);
  std::string extra(header.ExtraLength, '\0');
  const bool named = header.Signature == zip::LocalHeaderSignature &&
                     FSourceWindow->Read(slot.LocalOffset + bytes.size(), localName.data(), localName.size());
  const bool extended = named && FSourceWindow->Read(slot.LocalOffset + bytes.size() + localName.size(), extra.data(),
                                                     extra.size());
  const std::size_t index = static_cast<std::size_t>(&slot - FEntryTable.data());
  const zip::TExpectedHeader expected{NameOf(slot),       slot.Method,       slot.Crc32,
                                      slot.CompressedSize, slot.Size,        slot.LocalOffset,
                                      FDirectory.Bounds[index] + FDirectory.Shift};
  const auto check = zip::CheckLocalHeader(bytes.data(), named ? reinterpret_cast<const std::uint8_t*>(localName.data()) : nullptr,
                                           extended ? reinterpret_cast<const std::uint8_t*>(extra.data()) : nullptr,
                                           expected, FDirectory.DirectoryOffset);
  if (check.Finding.Verdict != zip::TVerdict::Sound) Refuse(check.Finding, NameOf(slot));
  return header;
}

// --- The operation --------------------------------------------------------------------

std::string RenameJournalName(const std::string& archiveName) {
  // Beside the file itself, so that a link and its target find the same journal.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(archiveName.c_str(), nullptr), &std::free);
  return (resolved ? std::string(resolved.get()) : archiveName) + JournalSuffix;
}

bool RollBackInterruptedRename(const std::string& archiveName, const std::function<void(const std::string&)>& say) {
  const std::string journal = RenameJournalName(archiveName);
  struct stat info {};
  if (::lstat(journal.c_str(), &info) != 0) return false;
  os::TFileDescriptor archive = os::OpenRegularFile(archiveName);
  if (!archive.IsOpen()) return false;
  // Held by an editor of ours that is patching right now: its journal is no leftover.
  if (::flock(archive.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  return RollBackJournal(archive.Get(), archiveName, journal, say);
}

void TZipEditor::ApplyRenames(const std::string& archiveName, TRenameRequests& renames,
                              std::int32_t defaultDateTime, const TProgressObserver& progress) {
  FEditFileName = archiveName;
  FSourceHandle.Reset();
  FProgress = progress;
  if (!FilePresent(FEditFileName)) throw EFileNotFound(MsgFileNotFound);
  std::vector<std::string> asGiven; // for the refusal of requests that match nothing
  for (const TRenameRequest* request : renames) asGiven.push_back(request ? request->OldName : std::string());
  PrepareRequests(renames);
  FInPlace = std::all_of(renames.begin(), renames.end(), [](const TRenameRequest* r) {
    return r == nullptr || r->OldName.size() == r->NewName.size();
  });

  // Whatever happens below, the operation ends with no open file, no table and no
  // temporary file.
  struct TCleanup {
    TZipEditor& Editor;
    ~TCleanup() {
      Editor.FreeEntryTable();
      Editor.FSourceWindow.reset();
      Editor.FTargetHandle.reset();
      Editor.FTargetBuffer = {};
      Editor.FSource.reset();
      Editor.FSourceHandle.Reset();
      Editor.FProgress = nullptr;
    }
  } cleanup{*this};

  OpenSource();
  // An earlier rename of ours that was cut short is undone before this one reads anything.
  const std::string journal = RenameJournalName(FEditFileName);
  struct stat journalInfo {};
  if (::lstat(journal.c_str(), &journalInfo) == 0) RollBackJournal(FSourceHandle.Get(), FEditFileName, journal, {});
  FindEndRecord();
  FSystemUtf8 = os::AnsiCodePageIsUtf8();
  FMatched.assign(renames.size(), false);
  AllocEntryTable(static_cast<std::size_t>(FDirectory.Entries));
  ReadDirectory(renames, defaultDateTime);
  // Nothing is written for a call that would do less than asked, or make two entries one.
  RefuseUnmatched(renames, asGiven);
  RefuseDuplicates();
  if (FInPlace) {
    CheckLocalHeaders();
    PatchInPlace();
  } else {
    RewriteArchive();
  }
}

} // namespace dv
