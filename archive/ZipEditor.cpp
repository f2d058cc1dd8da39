#include "archive/ZipEditor.h"

#include "fileutil/FileUtils.h"
#include "fileutil/FilesTools.h"
#include "platform/CodePage.h"
#include "platform/UiHooks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>

namespace dv {

using zip::TCentralFileHeader;
using zip::TEndOfCentralDir;
using zip::TLocalFileHeader;

namespace {

const char* const MsgFileNotFound = "File not found";
const char* const MsgFileToPath = "Can't rename file to path or path to file.";
const char* const MsgCantOpen = "Can't open file.";
const char* const MsgCantRead = "Can't read file.";
const char* const MsgSpanned = "Spanned archive. (Skipped)";
const char* const MsgWrongCentral = "Wrong Central Header signature.";
const char* const MsgWrongLocal = "Wrong Local Header signature.";
const char* const MsgCantWriteName = "Can't write file ";
const char* const MsgCantCreateTemp = "Can't create temp file.";
const char* const MsgCantWrite = "Can't write file.";
const char* const MsgZip64Missing = "A zip64 size or offset is missing from its extra field.";
const char* const MsgCantWriteJournal = "Can't write the journal of the rename beside the archive.";
const char* const MsgExtraTooLong = "The entry's extra field cannot take its zip64 offset.";
const char* const MsgNameTooLong = "The new name is longer than a zip entry name may be.";
const char* const MsgDataOverlaps = "Entry data runs into the central directory.";
const char* const MsgNameMismatch = "Local header name differs from the central directory.";

constexpr std::size_t CopyBlock = 1 << 20;    // per kernel copy, between window messages
constexpr std::size_t BufferBlock = 256 * 1024; // when the kernel cannot copy
constexpr std::size_t TargetBufferSize = 256 * 1024;
constexpr std::size_t ReaderBufferSize = 64 * 1024;
constexpr std::size_t HeaderWindow = 4096;        // in place: headers only, data stays unread
constexpr std::size_t StreamWindow = 256 * 1024;  // rewrite: small entries ride along
constexpr std::uint64_t ProgressSlice = 64 << 20;
constexpr std::uint64_t WriteBackSlice = 16 << 20;

// Reads the whole count at an offset; false on a short read or an error.
bool ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    ssize_t n = ::pread(fd, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAt(int fd, std::uint64_t offset, const void* buffer, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  while (count > 0) {
    ssize_t n = ::pwrite(fd, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the whole count at the current position; the number written.
std::size_t WriteAll(int fd, const void* buffer, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Sequential reading of the central directory through one small buffer.
class TSourceReader {
public:
  TSourceReader(int fd, std::uint64_t offset) : FFd(fd), FOffset(offset), FBuffer(ReaderBufferSize) {}

  std::uint64_t Position() const noexcept { return FOffset - (FEnd - FNext); }

  bool Read(void* buffer, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (count > 0) {
      if (FNext == FEnd && !Fill()) return false;
      std::size_t n = std::min(count, FEnd - FNext);
      std::memcpy(out, FBuffer.data() + FNext, n);
      FNext += n;
      out += n;
      count -= n;
    }
    return true;
  }

  bool Read(std::string& text, std::size_t count) {
    text.resize(count);
    return Read(text.data(), count);
  }

  bool Skip(std::size_t count) {
    while (count > 0) {
      if (FNext == FEnd && !Fill()) return false;
      std::size_t n = std::min(count, FEnd - FNext);
      FNext += n;
      count -= n;
    }
    return true;
  }

private:
  bool Fill() {
    for (;;) {
      ssize_t n = ::pread(FFd, FBuffer.data(), FBuffer.size(), static_cast<off_t>(FOffset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      FOffset += static_cast<std::uint64_t>(n);
      FNext = 0;
      FEnd = static_cast<std::size_t>(n);
      return true;
    }
  }

  int FFd;
  std::uint64_t FOffset;
  std::vector<std::uint8_t> FBuffer;
  std::size_t FNext = 0;
  std::size_t FEnd = 0;
};

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string FilePartOf(const std::string& name) {
  auto slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string FolderPartOf(const std::string& name) {
  auto slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::uint32_t StampOf(std::uint16_t time, std::uint16_t date) {
  return (static_cast<std::uint32_t>(date) << 16) | time;
}

bool IsStampChanged(const TEntrySlot& slot) { return slot.DateTime != 0; }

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

// A regular file opened for reading; closed when the name leads to anything else (a named
// pipe would block the open until a writer came, a device would never end).
TFileHandle OpenRegularFile(const std::string& path, struct stat* info = nullptr) {
  TFileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat own {};
  struct stat& st = info ? *info : own;
  if (!file.IsOpen() || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return TFileHandle();
  ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

// What is left to read of a small file, stopping once more than `limit` bytes came.
std::string ReadToEnd(int fd, std::uint64_t limit) {
  std::string bytes;
  char block[65536];
  while (bytes.size() <= limit) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  return bytes;
}

[[noreturn]] void ThrowCantWriteName(const std::string& archive) {
  throw ESystemError(MsgCantWriteName + archive);
}

} // namespace

// --- TFileHandle ----------------------------------------------------------------------

TFileHandle::~TFileHandle() {
  if (FFd >= 0) ::close(FFd);
}

TFileHandle& TFileHandle::operator=(TFileHandle&& other) noexcept {
  if (this != &other) {
    if (FFd >= 0) ::close(FFd);
    FFd = other.Release();
  }
  return *this;
}

int TFileHandle::Release() noexcept {
  int fd = FFd;
  FFd = -1;
  return fd;
}

bool TFileHandle::Close() noexcept {
  if (FFd < 0) return true;
  int fd = Release();
  // Linux releases the descriptor even when close reports an error; never retry.
  return ::close(fd) == 0;
}

// --- TTempFile ------------------------------------------------------------------------

namespace {

std::string TempNameIn(const std::string& folder) {
  static thread_local std::mt19937 random{std::random_device{}()};
  char part[32];
  std::snprintf(part, sizeof part, "dv%08X.TMP", static_cast<unsigned>(random()));
  return folder + "/" + part;
}

} // namespace

TTempFile::TTempFile(const std::string& destination)
    : FDestination(destination), FFolder(FolderOf(destination)) {
  // An unnamed file gets its name at the commit through /proc; without /proc it never could.
  int fd = ::access("/proc/self/fd", X_OK) == 0 ? ::open(FFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1;
  if (fd < 0) {
    // File systems without unnamed files get a named one that we delete ourselves.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      FName = TempNameIn(FFolder);
      fd = ::open(FName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      FName.clear();
      throw ESystemError(MsgCantCreateTemp);
    }
  }
  FHandle = TFileHandle(fd);
}

TTempFile::~TTempFile() {
  FHandle.Close();
  if (!FCommitted && !FName.empty()) ::unlink(FName.c_str());
}

void TTempFile::Commit(mode_t mode, uid_t owner, gid_t group) {
  const int fd = FHandle.Get();
  if (::fchown(fd, owner, group) != 0) {
    // Only a privileged process may give a file away; otherwise the file stays ours.
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) throw ESystemError(MsgCantWrite);
  if (FName.empty()) {
    // The file gets its name only now, so that nothing stays behind if we die earlier.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100 && FName.empty(); ++attempt) {
      std::string name = TempNameIn(FFolder);
      if (::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) FName = name;
      else if (errno != EEXIST) break;
    }
    if (FName.empty()) throw ESystemError(MsgCantWrite);
  }
  if (!FHandle.Close()) throw ESystemError(MsgCantWrite);
  if (::rename(FName.c_str(), FDestination.c_str()) != 0) throw ESystemError(MsgCantWrite);
  FCommitted = true;
  // The rename is durable once the folder is flushed. Should that flush fail, the archive
  // is the new one all the same, and a crash could at worst bring back the old one whole:
  // reporting a failure now would tell the caller the opposite of what happened.
  TFileHandle folder(::open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.IsOpen()) {
    ::fsync(folder.Get());
    folder.Close();
  }
}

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
    request->OldName = ToZipSlashes(std::move(request->OldName));
    request->NewName = ToZipSlashes(std::move(request->NewName));
    bool fileRename = !FilePartOf(request->OldName).empty();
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

void TZipEditor::MatchEntry(TEntrySlot& slot, const std::string& storedName, const TRenameRequests& renames) {
  const std::string name = ToZipSlashes(storedName);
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
      newName = request->NewName + name.substr(oldName.size());
      // Moving a folder to the top level leaves its own entry nothing to be called.
      if (newName.empty()) continue;
    } else {
      if (name != oldName) continue;
      FMatched[i] = true;
      if (slot.Renamed) continue;
      newName = request->NewName;
    }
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
  TFileHandle source = OpenRegularFile(FEditFileName, &info);
  if (!source.IsOpen()) throw ESystemError(MsgCantOpen);
  // Another of our editors working on the same archive would lose one of the two edits.
  if (::flock(source.Get(), LOCK_EX | LOCK_NB) != 0) throw ESystemError(MsgCantOpen);
  FSourceSize = static_cast<std::uint64_t>(info.st_size);
  FSourceHandle = std::move(source);
}

bool TSourceWindow::Read(std::uint64_t offset, void* buffer, std::size_t count) {
  if (count == 0) return true;
  if (count >= FWindowSize) return ReadAt(FFd, offset, buffer, count);
  if (offset < FStart || offset + count > FStart + FBuffer.size()) {
    FBuffer.resize(FWindowSize);
    std::size_t got = 0;
    while (got < FWindowSize) {
      ssize_t n = ::pread(FFd, FBuffer.data() + got, FWindowSize - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    FBuffer.resize(got);
    FStart = offset;
    if (got < count) return false;
  }
  std::memcpy(buffer, FBuffer.data() + (offset - FStart), count);
  return true;
}

namespace {
TRenameProgress& Progress() {
  static TRenameProgress progress;
  return progress;
}
} // namespace

void SetRenameProgress(TRenameProgress progress) { Progress() = std::move(progress); }

void TZipEditor::ReportProgress() const {
  if (Progress()) Progress()(FTargetPosition, FSourceSize);
}

void TZipEditor::ReadSourceAt(std::uint64_t offset, void* buffer, std::size_t count) {
  bool ok = FSourceWindow ? FSourceWindow->Read(offset, buffer, count)
                          : ReadAt(FSourceHandle.Get(), offset, buffer, count);
  if (!ok) throw ESystemError(MsgCantRead);
}

zip::TDirectoryLocation TZipEditor::FindEndRecord() {
  FArchiveComment.clear();
  FEndRecordOffset = 0;
  const int fd = FSourceHandle.Get();

  std::uint8_t head[4];
  if (!ReadAt(fd, 0, head, sizeof head)) throw ESystemError(MsgCantRead);
  if (zip::GetU32(head) == zip::DataDescriptorSignature) throw EError(MsgSpanned);

  const auto search = zip::FindDirectory(
      FSourceSize, [fd](std::uint64_t offset, void* buffer, std::size_t count) { return ReadAt(fd, offset, buffer, count); });
  if (search.Verdict != zip::TDirectoryVerdict::Found) {
    const char* text = zip::DirectoryVerdictText(search.Verdict);
    if (search.Verdict == zip::TDirectoryVerdict::Spanned) throw EError(text);
    ECorrupted error(text);
    error.ArchiveName = FEditFileName;
    throw error;
  }
  const zip::TDirectoryLocation& found = search.Location;
  FEndRecordOffset = static_cast<std::int64_t>(found.EndRecordOffset);
  std::string comment(found.EndRecord.CommentLength, '\0');
  if (!ReadAt(fd, found.EndRecordOffset + TEndOfCentralDir::Size, comment.data(), comment.size()))
    throw ESystemError(MsgCantRead);
  FArchiveComment.assign(comment.c_str(), strnlen(comment.c_str(), comment.size()));
  return found;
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
  TSourceReader reader(FSourceHandle.Get(), FDirectory.DirectoryOffset);
  std::string name, comment, extra;
  for (TEntrySlot& slot : FEntryTable) {
    ui::ProcessMessages();
    FCurrentEntry = &slot;
    const std::uint64_t at = reader.Position();
    TCentralFileHeader::Bytes bytes;
    if (!reader.Read(bytes.data(), bytes.size())) throw ESystemError(MsgCantRead);
    auto header = TCentralFileHeader::Parse(bytes);
    if (header.Signature != zip::CentralHeaderSignature) throw ECorrupted(MsgWrongCentral);
    if (!reader.Read(name, header.NameLength)) throw ESystemError(MsgCantRead);
    if (!reader.Read(extra, header.ExtraLength)) throw ESystemError(MsgCantRead);
    // Sizes and offsets of 4 GiB and more stand in the zip64 extra field.
    zip::TZip64Fields wide{header.UncompressedSize, header.CompressedSize, header.LocalHeaderOffset,
                           header.DiskNumberStart};
    if (!zip::ResolveZip64Fields(std::span(reinterpret_cast<const std::uint8_t*>(extra.data()), extra.size()),
                                 header.UncompressedSize == zip::Zip64Marker32,
                                 header.CompressedSize == zip::Zip64Marker32,
                                 header.LocalHeaderOffset == zip::Zip64Marker32, false, wide)) {
      ECorrupted error(MsgZip64Missing);
      error.ArchiveName = FEditFileName;
      error.FileName = name;
      throw error;
    }
    if (wide.LocalHeaderOffset > FSourceSize - FDirectory.Shift) throw ESystemError(MsgCantRead);
    slot.NameAt = FNames.size();
    slot.NameLength = header.NameLength;
    FNames += name;
    slot.CentralOffset = at;
    slot.LocalOffset = wide.LocalHeaderOffset + FDirectory.Shift;
    slot.CompressedSize = wide.CompressedSize;
    slot.Crc32 = header.Crc32;
    slot.CentralStamp = StampOf(header.ModTime, header.ModDate);
    slot.DateTime = defaultDateTime;
    slot.CentralFlags = header.Flags;
    MatchEntry(slot, name, renames);
    if (zip::StampGuardsPassword(header.Flags)) slot.DateTime = 0;
    // A new name typed on a UTF-8 system reads as CP437 elsewhere unless the entry says
    // it is UTF-8. The flag is only ever added, and only where the new name needs it.
    const std::string_view newName = NewNameOf(slot);
    slot.MarkUtf8 = slot.Renamed && FSystemUtf8 && (header.Flags & zip::FlagUtf8Names) == 0 &&
                    !IsAscii(newName) && IsUtf8(newName);
    // The flag covers the entry's comment too: a comment that is not UTF-8 keeps it off,
    // rather than be declared something it is not.
    if (slot.MarkUtf8) {
      if (!reader.Read(comment, header.CommentLength)) throw ESystemError(MsgCantRead);
      slot.MarkUtf8 = IsUtf8(comment);
    } else if (!reader.Skip(header.CommentLength)) {
      throw ESystemError(MsgCantRead);
    }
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
    EError error("Can't rename " + std::string(NameOf(moved)) + " to " + std::string(NewNameOf(moved)) +
                 ": the entry " + std::string(NameOf(other)) + " has that name.");
    error.ArchiveName = FEditFileName;
    error.FileName = NameOf(moved);
    throw error;
  }
}

TLocalFileHeader TZipEditor::ReadLocalHeader(const TEntrySlot& slot, std::string& localName) {
  TLocalFileHeader::Bytes bytes;
  ReadSourceAt(slot.LocalOffset, bytes.data(), bytes.size());
  auto header = TLocalFileHeader::Parse(bytes);
  if (header.Signature != zip::LocalHeaderSignature) throw ECorrupted(MsgWrongLocal);
  localName.resize(header.NameLength);
  ReadSourceAt(slot.LocalOffset + bytes.size(), localName.data(), localName.size());
  return header;
}

// --- In place -------------------------------------------------------------------------

void TZipEditor::CheckLocalHeaders() {
  // Only the headers are read, one small piece per entry: read-ahead would fetch the
  // entries' data too.
  ::posix_fadvise(FSourceHandle.Get(), 0, 0, POSIX_FADV_RANDOM);
  FSourceWindow.emplace(FSourceHandle.Get(), HeaderWindow);
  std::string localName;
  for (TEntrySlot& slot : FEntryTable) {
    ui::ProcessMessages();
    FCurrentEntry = &slot;
    auto header = ReadLocalHeader(slot, localName);
    slot.LocalStamp = StampOf(header.ModTime, header.ModDate);
    slot.LocalFlags = header.Flags;
    if (zip::StampGuardsPassword(header.Flags)) slot.DateTime = 0;
    // The new name goes over the old bytes of both copies, so both must be the same name.
    if (slot.Renamed && ToZipSlashes(localName) != ToZipSlashes(std::string(NameOf(slot)))) {
      ECorrupted error(MsgNameMismatch);
      error.ArchiveName = FEditFileName;
      error.FileName = NameOf(slot);
      throw error;
    }
    // Kept for a roll-back when it is spelt otherwise than the directory's ('\' for '/').
    if (slot.Renamed && localName != NameOf(slot)) FLocalNames.emplace_back(&slot - FEntryTable.data(), localName);
  }
}

// --- The journal of an in-place patch ---------------------------------------------------
//
// "DVZIPJ1\n", the archive's size (8 bytes), the number of places (8), then per place its
// offset (8), its length (4), the old bytes and the new bytes; last a CRC-32 of everything
// before it (4). Without a matching CRC the journal was cut short while being written,
// before the first byte of the archive was patched.

namespace {

const char JournalMagic[8] = {'D', 'V', 'Z', 'I', 'P', 'J', '1', '\n'};
const char* const JournalSuffix = ".dvjournal";

std::uint32_t Crc32Of(const std::uint8_t* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void SyncFolderOf(const std::string& path) {
  TFileHandle folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.IsOpen()) ::fsync(folder.Get());
}

struct TJournalPlace {
  std::uint64_t Offset = 0;
  std::size_t At = 0; // of the old bytes in the journal; the new ones follow
  std::uint32_t Length = 0;
};

// Reads a journal; false when it is incomplete or not one of ours.
bool ParseJournal(const std::string& bytes, std::uint64_t& archiveSize, std::vector<TJournalPlace>& places) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  if (size < sizeof JournalMagic + 20 || std::memcmp(p, JournalMagic, sizeof JournalMagic) != 0) return false;
  if (zip::GetU32(p + size - 4) != Crc32Of(p, size - 4)) return false;
  std::size_t at = sizeof JournalMagic;
  archiveSize = zip::GetU64(p + at);
  const std::uint64_t count = zip::GetU64(p + at + 8);
  at += 16;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (size - 4 - at < 12) return false;
    TJournalPlace place;
    place.Offset = zip::GetU64(p + at);
    place.Length = zip::GetU32(p + at + 8);
    at += 12;
    if ((size - 4 - at) / 2 < place.Length) return false;
    place.At = at;
    at += 2 * std::size_t{place.Length};
    places.push_back(place);
  }
  return at == size - 4;
}

// Puts the old bytes of a complete journal back into the archive that `fd` reads (we hold
// its lock) and removes the journal. A journal that does not fit the archive (the archive
// was replaced since) is removed without touching the archive.
bool RollBackJournal(int fd, const std::string& archiveName, const std::string& journal,
                     const std::function<void(const std::string&)>& say) {
  // What is not a journal of ours (or the start of one cut short) is left alone, and so
  // is anything bigger than a journal of this archive could be.
  struct stat info {}, journalInfo {};
  const TFileHandle journalFile = OpenRegularFile(journal, &journalInfo);
  if (!journalFile.IsOpen() || ::fstat(fd, &info) != 0) return false;
  const std::uint64_t limit = 8 * static_cast<std::uint64_t>(info.st_size) + 64;
  if (static_cast<std::uint64_t>(journalInfo.st_size) > limit) return false;
  const std::string bytes = ReadToEnd(journalFile.Get(), limit);
  if (bytes.size() > limit) return false;
  if (std::memcmp(bytes.data(), JournalMagic, std::min(bytes.size(), sizeof JournalMagic)) != 0) return false;
  std::uint64_t archiveSize = 0;
  std::vector<TJournalPlace> places;
  auto drop = [&](const char* why) {
    if (::unlink(journal.c_str()) == 0 && say) say(archiveName + ": " + why);
    return false;
  };
  if (!ParseJournal(bytes, archiveSize, places)) return drop("removed the journal of a rename that never began");
  if (static_cast<std::uint64_t>(info.st_size) != archiveSize)
    return drop("removed the journal of a rename: the archive has changed since");
  std::string current;
  for (const TJournalPlace& place : places) {
    current.resize(place.Length);
    if (!ReadAt(fd, place.Offset, current.data(), current.size())) return drop("removed a journal that does not fit");
    const std::string_view old(bytes.data() + place.At, place.Length), patched(old.data() + place.Length, place.Length);
    if (current != old && current != patched) return drop("removed the journal of a rename: the archive has changed since");
  }
  TFileHandle target(::open(archiveName.c_str(), O_WRONLY | O_CLOEXEC));
  if (!target.IsOpen()) {
    if (say) say(archiveName + ": cannot roll back an interrupted rename: the archive cannot be written");
    return false;
  }
  for (const TJournalPlace& place : places)
    if (!WriteAt(target.Get(), place.Offset, bytes.data() + place.At, place.Length)) {
      if (say) say(archiveName + ": rolling back an interrupted rename failed");
      return false;
    }
  if (::fsync(target.Get()) != 0 || !target.Close()) {
    if (say) say(archiveName + ": rolling back an interrupted rename failed");
    return false;
  }
  ::unlink(journal.c_str());
  SyncFolderOf(journal);
  if (say) say(archiveName + ": rolled back an interrupted rename; the archive is as it was before it");
  return true;
}

} // namespace

std::string RenameJournalName(const std::string& archiveName) {
  // Beside the file itself, so that a link and its target find the same journal.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(archiveName.c_str(), nullptr), &std::free);
  return (resolved ? std::string(resolved.get()) : archiveName) + JournalSuffix;
}

bool RollBackInterruptedRename(const std::string& archiveName, const std::function<void(const std::string&)>& say) {
  const std::string journal = RenameJournalName(archiveName);
  struct stat info {};
  if (::lstat(journal.c_str(), &info) != 0) return false;
  TFileHandle archive = OpenRegularFile(archiveName);
  if (!archive.IsOpen()) return false;
  // Held by an editor of ours that is patching right now: its journal is no leftover.
  if (::flock(archive.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  return RollBackJournal(archive.Get(), archiveName, journal, say);
}

void TZipEditor::PatchInPlace() {
  // Nothing has been written yet; every record has been read and checked.
  ClearReadOnlyAttribute(FEditFileName);
  TFileHandle target(::open(FEditFileName.c_str(), O_WRONLY | O_CLOEXEC));
  struct stat opened {}, checked {};
  if (!target.IsOpen() || ::fstat(target.Get(), &opened) != 0 || ::fstat(FSourceHandle.Get(), &checked) != 0 ||
      opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino)
    throw ESystemError(MsgCantOpen);

  // Every place to patch, with its old and its new bytes, in the journal's own layout, so
  // that the journal is this buffer with a head and a checksum.
  std::string journal(JournalMagic, sizeof JournalMagic);
  std::vector<TJournalPlace> places;
  std::vector<std::size_t> firstPlaceOf; // by slot
  auto put64 = [&](std::uint64_t v) {
    std::uint8_t b[8];
    zip::PutU64(b, v);
    journal.append(reinterpret_cast<const char*>(b), 8);
  };
  auto addPlace = [&](std::uint64_t offset, std::string_view old, std::string_view now) {
    put64(offset);
    std::uint8_t b[4];
    zip::PutU32(b, static_cast<std::uint32_t>(old.size()));
    journal.append(reinterpret_cast<const char*>(b), 4);
    places.push_back(TJournalPlace{offset, journal.size(), static_cast<std::uint32_t>(old.size())});
    journal.append(old);
    journal.append(now);
  };
  auto word16 = [](std::uint16_t v) {
    std::string b(2, '\0');
    zip::PutU16(reinterpret_cast<std::uint8_t*>(b.data()), v);
    return b;
  };
  auto stampBytes = [&](std::uint32_t stamp) {
    return word16(static_cast<std::uint16_t>(stamp & 0xFFFF)) + word16(static_cast<std::uint16_t>(stamp >> 16));
  };
  auto localNameOf = [&](const TEntrySlot& slot) {
    // Filled in slot order, so sorted by index.
    const std::size_t index = static_cast<std::size_t>(&slot - FEntryTable.data());
    auto at = std::lower_bound(FLocalNames.begin(), FLocalNames.end(), index,
                               [](const auto& entry, std::size_t i) { return entry.first < i; });
    return at != FLocalNames.end() && at->first == index ? std::string_view(at->second) : NameOf(slot);
  };
  put64(FSourceSize);
  put64(0); // the count, filled in below
  for (const TEntrySlot& slot : FEntryTable) {
    firstPlaceOf.push_back(places.size());
    if (slot.Renamed) {
      addPlace(slot.CentralOffset + TCentralFileHeader::Size, NameOf(slot), NewNameOf(slot));
      addPlace(slot.LocalOffset + TLocalFileHeader::Size, localNameOf(slot), NewNameOf(slot));
    }
    if (IsStampChanged(slot)) {
      const std::string now = stampBytes(StampOf(zip::StampTime(slot.DateTime), zip::StampDate(slot.DateTime)));
      addPlace(slot.CentralOffset + 12, stampBytes(slot.CentralStamp), now);
      addPlace(slot.LocalOffset + 10, stampBytes(slot.LocalStamp), now);
    }
    if (slot.MarkUtf8) {
      addPlace(slot.CentralOffset + 8, word16(slot.CentralFlags),
               word16(static_cast<std::uint16_t>(slot.CentralFlags | zip::FlagUtf8Names)));
      addPlace(slot.LocalOffset + 6, word16(slot.LocalFlags),
               word16(static_cast<std::uint16_t>(slot.LocalFlags | zip::FlagUtf8Names)));
    }
  }
  firstPlaceOf.push_back(places.size());
  zip::PutU64(reinterpret_cast<std::uint8_t*>(journal.data()) + sizeof JournalMagic + 8, places.size());
  std::uint8_t crc[4];
  zip::PutU32(crc, Crc32Of(reinterpret_cast<const std::uint8_t*>(journal.data()), journal.size()));
  journal.append(reinterpret_cast<const char*>(crc), 4);

  // The journal reaches the disk before the first byte of the archive changes; a crash
  // from then on is undone by the next operation on the archive.
  const std::string journalName = RenameJournalName(FEditFileName);
  {
    TFileHandle file(::open(journalName.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    const bool written = file.IsOpen() && WriteAll(file.Get(), journal.data(), journal.size()) == journal.size() &&
                         ::fsync(file.Get()) == 0 && file.Close();
    if (!written) {
      ::unlink(journalName.c_str());
      ESystemError error(MsgCantWriteJournal);
      error.ArchiveName = FEditFileName;
      throw error;
    }
    SyncFolderOf(journalName);
  }

  int fd = target.Get();
  auto writeSlot = [&](std::size_t slot, bool restore) {
    bool ok = true;
    for (std::size_t i = firstPlaceOf[slot]; i < firstPlaceOf[slot + 1]; ++i) {
      const TJournalPlace& place = places[i];
      ok = ok && WriteAt(fd, place.Offset, journal.data() + place.At + (restore ? 0 : place.Length), place.Length);
    }
    return ok;
  };
  // Best effort: the failure that calls for it is what gets reported. The journal goes
  // only once the old bytes are safely back.
  auto rollBack = [&](std::size_t count) {
    bool ok = true;
    for (std::size_t i = count; i-- > 0;) ok = writeSlot(i, true) && ok;
    if (ok && ::fsync(fd) == 0) ::unlink(journalName.c_str());
  };

  // Whatever stops the patching half-way (a write, the flush, or an exception from the
  // window messages processed in between) puts the old bytes back.
  std::size_t touched = 0;
  try {
    for (std::size_t i = 0; i < FEntryTable.size(); ++i) {
      ui::ProcessMessages();
      FCurrentEntry = &FEntryTable[i];
      ++touched;
      if (!writeSlot(i, false)) ThrowCantWriteName(FEditFileName);
    }
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::futimens(fd, now); // a stamp that cannot be set is no reason to undo the renames
    if (::fsync(fd) != 0) ThrowCantWriteName(FEditFileName);
  } catch (...) {
    rollBack(touched);
    throw;
  }
  if (!target.Close()) {
    // A close that reports a lost write: the old bytes go back through a new handle.
    target = TFileHandle(::open(FEditFileName.c_str(), O_WRONLY | O_CLOEXEC));
    fd = target.Get();
    if (target.IsOpen()) rollBack(FEntryTable.size());
    ThrowCantWriteName(FEditFileName);
  }
  ::unlink(journalName.c_str());
}

// --- Rewrite --------------------------------------------------------------------------

void TZipEditor::WriteTarget(const void* buffer, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  if (FTargetBuffer.size() + count > TargetBufferSize) FlushTarget();
  if (count >= TargetBufferSize) {
    if (WriteAll(FTargetHandle->Handle(), p, count) != count) ThrowCantWriteName(FEditFileName);
  } else {
    FTargetBuffer.insert(FTargetBuffer.end(), p, p + count);
  }
  FTargetPosition += count;
}

void TZipEditor::FlushTarget() {
  if (FTargetBuffer.empty()) return;
  if (WriteAll(FTargetHandle->Handle(), FTargetBuffer.data(), FTargetBuffer.size()) != FTargetBuffer.size())
    ThrowCantWriteName(FEditFileName);
  FTargetBuffer.clear();
}

void TZipEditor::CopyToTarget(std::uint64_t sourceOffset, std::uint64_t count) {
  // Bytes that the directory promises but the file lacks would make a broken archive.
  if (sourceOffset > FSourceSize || count > FSourceSize - sourceOffset) throw ESystemError(MsgCantRead);
  if (count <= SmallCopyLimit) {
    std::vector<std::uint8_t>& buffer = FTargetBuffer;
    if (buffer.size() + count > TargetBufferSize) FlushTarget();
    const std::size_t at = buffer.size();
    buffer.resize(at + count);
    if (!FSourceWindow->Read(sourceOffset, buffer.data() + at, static_cast<std::size_t>(count))) {
      buffer.resize(at);
      throw ESystemError(MsgCantRead);
    }
    FTargetPosition += count;
    ui::ProcessMessages();
    return;
  }
  FlushTarget();
  if (::lseek(FSourceHandle.Get(), static_cast<off_t>(sourceOffset), SEEK_SET) < 0) throw ESystemError(MsgCantRead);
  while (count > 0) {
    const std::uint64_t slice = std::min<std::uint64_t>(count, ProgressSlice);
    off_t before = ::lseek(FTargetHandle->Handle(), 0, SEEK_CUR);
    if (CopyBytes(FSourceHandle.Get(), FTargetHandle->Handle(), static_cast<std::int64_t>(slice)) != 0)
      throw ESystemError(MsgCantWrite);
    off_t after = ::lseek(FTargetHandle->Handle(), 0, SEEK_CUR);
    // A source that ends early would leave the entry short.
    if (before < 0 || after < 0 || static_cast<std::uint64_t>(after - before) != slice) throw ESystemError(MsgCantRead);
    FTargetPosition += slice;
    count -= slice;
    ReportProgress();
  }
}

void TZipEditor::StartWriteBack() {
  // The new file must reach the disk before it replaces the archive. Starting the writing
  // as we go lets the disk work while we copy, instead of all of it at the final flush.
  if (FTargetPosition - FWrittenBack < WriteBackSlice) return;
  FlushTarget();
  ::sync_file_range(FTargetHandle->Handle(), static_cast<off_t>(FWrittenBack),
                    static_cast<off_t>(FTargetPosition - FWrittenBack), SYNC_FILE_RANGE_WRITE);
  FWrittenBack = FTargetPosition;
}

std::uint64_t TZipEditor::DataDescriptorLength(const TEntrySlot& slot, std::uint64_t at, bool zip64) {
  // With or without its signature, with 4- or 8-byte sizes (zip64 entries): the form
  // whose CRC and size agree with the directory's, the zip64 forms first for an entry
  // that has zip64 sizes in its local header.
  std::uint8_t bytes[24] = {};
  const std::uint64_t room = FDirectory.DirectoryOffset > at ? FDirectory.DirectoryOffset - at : 0;
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof bytes));
  ReadSourceAt(at, bytes, have);
  const bool signature = have >= 4 && zip::GetU32(bytes) == zip::DataDescriptorSignature;
  struct TForm {
    bool Signature, Wide;
  };
  const TForm narrowFirst[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  const TForm wideFirst[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const TForm& form : zip64 ? wideFirst : narrowFirst) {
    if (form.Signature && !signature) continue;
    const std::size_t base = form.Signature ? 4 : 0;
    const std::size_t length = base + (form.Wide ? 20 : 12);
    if (length > have) continue;
    const std::uint64_t compressed = form.Wide ? zip::GetU64(bytes + base + 4) : zip::GetU32(bytes + base + 4);
    if (zip::GetU32(bytes + base) == slot.Crc32 && compressed == slot.CompressedSize) return length;
  }
  return signature ? zip::DataDescriptorSize : zip::BareDataDescriptorSize;
}

void TZipEditor::RewriteArchive() {
  // The new file replaces the file the name leads to, so a link stays a link.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(FEditFileName.c_str(), nullptr), &std::free);
  if (!resolved) throw ESystemError(MsgCantOpen);
  struct stat info {};
  if (::fstat(FSourceHandle.Get(), &info) != 0) throw ESystemError(MsgCantOpen);

  FTargetHandle = std::make_unique<TTempFile>(resolved.get());
  FSourceWindow.emplace(FSourceHandle.Get(), StreamWindow);
  FTargetBuffer.clear();
  FTargetBuffer.reserve(TargetBufferSize);
  FTargetPosition = 0;
  FWrittenBack = 0;
  const std::uint64_t directoryAt = FDirectory.DirectoryOffset;

  // Whatever stands in front of the first entry (the program of a self-extractor) stays
  // in front; the entries' offsets then count from the start of the file.
  std::uint64_t stubEnd = directoryAt;
  for (const TEntrySlot& slot : FEntryTable) stubEnd = std::min(stubEnd, slot.LocalOffset);
  CopyToTarget(0, stubEnd);

  // Entries, in directory order: anything between entries is left behind.
  std::string localName, localExtra;
  for (TEntrySlot& slot : FEntryTable) {
    ui::ProcessMessages();
    FCurrentEntry = &slot;
    auto header = ReadLocalHeader(slot, localName);
    if (zip::StampGuardsPassword(header.Flags)) slot.DateTime = 0;
    const std::uint64_t extraAt = slot.LocalOffset + TLocalFileHeader::Size + localName.size();
    if (slot.CompressedSize > directoryAt) throw ECorrupted(MsgDataOverlaps);
    std::uint64_t tail = std::uint64_t{header.ExtraLength} + slot.CompressedSize;
    // Entries lie in front of the directory; a size that says otherwise would copy
    // directory bytes as entry data.
    auto checkInFront = [&] {
      if (extraAt > directoryAt || tail > directoryAt - extraAt) throw ECorrupted(MsgDataOverlaps);
    };
    checkInFront();
    if (header.Flags & zip::FlagDataDescriptor) {
      localExtra.resize(header.ExtraLength);
      ReadSourceAt(extraAt, localExtra.data(), localExtra.size());
      const bool zip64 = zip::FindExtraBlock(std::span(reinterpret_cast<const std::uint8_t*>(localExtra.data()),
                                                       localExtra.size()),
                                             zip::Zip64ExtraId)
                             .has_value();
      tail += DataDescriptorLength(slot, extraAt + tail, zip64);
      checkInFront();
    }
    const std::string_view name = NewNameOf(slot);
    header.NameLength = static_cast<std::uint16_t>(name.size());
    if (slot.MarkUtf8) header.Flags |= zip::FlagUtf8Names;
    if (IsStampChanged(slot)) {
      header.ModTime = zip::StampTime(slot.DateTime);
      header.ModDate = zip::StampDate(slot.DateTime);
    }
    slot.LocalOffset = FTargetPosition;
    auto bytes = header.Serialize();
    WriteTarget(bytes.data(), bytes.size());
    WriteTarget(name.data(), name.size());
    CopyToTarget(extraAt, tail);
    StartWriteBack();
    ReportProgress();
  }

  // The directory, read again from where it lies.
  const std::uint64_t newDirectoryAt = FTargetPosition;
  TSourceReader reader(FSourceHandle.Get(), directoryAt);
  std::string name, extra, comment;
  for (TEntrySlot& slot : FEntryTable) {
    ui::ProcessMessages();
    FCurrentEntry = &slot;
    TCentralFileHeader::Bytes bytes;
    if (!reader.Read(bytes.data(), bytes.size())) throw ESystemError(MsgCantRead);
    auto header = TCentralFileHeader::Parse(bytes);
    if (header.Signature != zip::CentralHeaderSignature) throw ECorrupted(MsgWrongCentral);
    if (!reader.Read(name, header.NameLength) || !reader.Read(extra, header.ExtraLength) ||
        !reader.Read(comment, header.CommentLength))
      throw ESystemError(MsgCantRead);
    if (IsStampChanged(slot)) {
      header.ModTime = zip::StampTime(slot.DateTime);
      header.ModDate = zip::StampDate(slot.DateTime);
    }
    // The offset goes where it went before: into the zip64 field when the entry has one
    // for it, and there too when it no longer fits 32 bits.
    const bool wideOffset = header.LocalHeaderOffset == zip::Zip64Marker32;
    if (wideOffset || slot.LocalOffset >= zip::Zip64Marker32) {
      const std::span<const std::uint8_t> extraBytes(reinterpret_cast<const std::uint8_t*>(extra.data()),
                                                     extra.size());
      auto block = zip::FindExtraBlock(extraBytes, zip::Zip64ExtraId);
      const std::size_t before = (header.UncompressedSize == zip::Zip64Marker32 ? 8 : 0) +
                                 (header.CompressedSize == zip::Zip64Marker32 ? 8 : 0);
      std::uint8_t value[8];
      zip::PutU64(value, slot.LocalOffset);
      if (!block) {
        block = zip::TExtraBlock{extra.size(), 0};
        extra.append(4, '\0');
      }
      std::string data = extra.substr(block->At + 4, block->Length);
      if (wideOffset) {
        if (data.size() < before + 8) throw ECorrupted(MsgZip64Missing);
        data.replace(before, 8, reinterpret_cast<const char*>(value), 8);
      } else {
        if (data.size() < before) throw ECorrupted(MsgZip64Missing);
        data.insert(before, reinterpret_cast<const char*>(value), 8);
      }
      if (data.size() > 0xFFFF || extra.size() - block->Length + data.size() > 0xFFFF) {
        EError error(MsgExtraTooLong);
        error.ArchiveName = FEditFileName;
        error.FileName = name;
        throw error;
      }
      std::uint8_t head[4];
      zip::PutU16(head, zip::Zip64ExtraId);
      zip::PutU16(head + 2, static_cast<std::uint16_t>(data.size()));
      extra.replace(block->At, 4 + block->Length, reinterpret_cast<const char*>(head), 4);
      extra.insert(block->At + 4, data);
      header.LocalHeaderOffset = zip::Zip64Marker32;
      header.ExtraLength = static_cast<std::uint16_t>(extra.size());
      header.VersionNeeded = std::max<std::uint16_t>(header.VersionNeeded, 45);
    } else {
      header.LocalHeaderOffset = static_cast<std::uint32_t>(slot.LocalOffset);
    }
    const std::string_view newName = slot.Renamed ? NewNameOf(slot) : std::string_view(name);
    header.NameLength = static_cast<std::uint16_t>(newName.size());
    if (slot.MarkUtf8) header.Flags |= zip::FlagUtf8Names;
    bytes = header.Serialize();
    WriteTarget(bytes.data(), bytes.size());
    WriteTarget(newName.data(), newName.size());
    WriteTarget(extra.data(), extra.size());
    WriteTarget(comment.data(), comment.size());
  }

  WriteEndRecords(newDirectoryAt);
  CopyToTarget(FDirectory.EndRecordOffset + TEndOfCentralDir::Size, FDirectory.EndRecord.CommentLength);
  FlushTarget();

  // Written, flushed, then put in the archive's place in one step.
  FTargetHandle->Commit((info.st_mode & 07777) | S_IWUSR, info.st_uid, info.st_gid);
  FTargetHandle.reset();
}

void TZipEditor::WriteEndRecords(std::uint64_t directoryAt) {
  const std::uint64_t entries = FEntryTable.size();
  const std::uint64_t size = FTargetPosition - directoryAt;
  const TEndOfCentralDir& old = FDirectory.EndRecord;
  // Zip64 records where the values need them, and where the archive had them already.
  const bool zip64 = FDirectory.Zip64 || entries >= zip::Zip64Marker16 || size >= zip::Zip64Marker32 ||
                     directoryAt >= zip::Zip64Marker32;
  if (zip64) {
    const std::uint64_t zip64At = FTargetPosition;
    zip::TZip64EndRecord record;
    if (FDirectory.Zip64) {
      record = FDirectory.Zip64End;
    } else {
      record.RecordSize = zip::TZip64EndRecord::FixedRecordSize;
      record.VersionMadeBy = 45;
      record.VersionNeeded = 45;
    }
    record.Signature = zip::Zip64EndRecordSignature;
    record.ThisDisk = 0;
    record.CentralDirDisk = 0;
    record.EntriesOnThisDisk = record.TotalEntries = entries;
    record.CentralDirSize = size;
    record.CentralDirOffset = directoryAt;
    auto bytes = record.Serialize();
    WriteTarget(bytes.data(), bytes.size());
    // Its extensible data, as the archive had it.
    if (FDirectory.Zip64)
      CopyToTarget(FDirectory.Zip64EndOffset + zip::TZip64EndRecord::Size,
                   record.RecordSize - zip::TZip64EndRecord::FixedRecordSize);
    zip::TZip64EndLocator locator;
    locator.Signature = zip::Zip64EndLocatorSignature;
    locator.Zip64EndOffset = zip64At;
    locator.TotalDisks = 1;
    auto locatorBytes = locator.Serialize();
    WriteTarget(locatorBytes.data(), locatorBytes.size());
  }
  // A field keeps the marker that says "see the zip64 record" when it had one, and takes
  // it when its value does not fit.
  auto fit16 = [&](std::uint16_t was, std::uint64_t value) {
    return zip64 && (was == zip::Zip64Marker16 || value >= zip::Zip64Marker16) ? zip::Zip64Marker16
                                                                              : static_cast<std::uint16_t>(value);
  };
  auto fit32 = [&](std::uint32_t was, std::uint64_t value) {
    return zip64 && (was == zip::Zip64Marker32 || value >= zip::Zip64Marker32) ? zip::Zip64Marker32
                                                                              : static_cast<std::uint32_t>(value);
  };
  TEndOfCentralDir end = old;
  end.ThisDisk = fit16(old.ThisDisk, 0);
  end.CentralDirDisk = fit16(old.CentralDirDisk, 0);
  end.EntriesOnThisDisk = fit16(old.EntriesOnThisDisk, entries);
  end.TotalEntries = fit16(old.TotalEntries, entries);
  end.CentralDirSize = fit32(old.CentralDirSize, size);
  end.CentralDirOffset = fit32(old.CentralDirOffset, directoryAt);
  auto bytes = end.Serialize();
  WriteTarget(bytes.data(), bytes.size());
}

// --- The operation --------------------------------------------------------------------

void TZipEditor::ApplyRenames(const std::string& archiveName, TRenameRequests& renames,
                              std::int32_t defaultDateTime) {
  FEditFileName = archiveName;
  FSourceHandle = TFileHandle();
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
      Editor.FSourceHandle.Close();
    }
  } cleanup{*this};

  OpenSource();
  // An earlier rename of ours that was cut short is undone before this one reads anything.
  const std::string journal = RenameJournalName(FEditFileName);
  struct stat journalInfo {};
  if (::lstat(journal.c_str(), &journalInfo) == 0) RollBackJournal(FSourceHandle.Get(), FEditFileName, journal, {});
  FDirectory = FindEndRecord();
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

// --- Copying --------------------------------------------------------------------------

std::int32_t TZipEditor::CopyBytes(int source, int target, std::int64_t count) {
  try {
    bool kernelCopy = true;
    std::vector<std::uint8_t> buffer;
    while (count != 0) {
      const std::size_t block = kernelCopy ? CopyBlock : BufferBlock;
      const std::size_t want = count < 0 ? block : static_cast<std::size_t>(std::min<std::int64_t>(count, block));
      std::size_t got = 0;
      if (kernelCopy) {
        ssize_t n = ::copy_file_range(source, nullptr, target, nullptr, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EBADF || errno == ETXTBSY || errno == EPERM)) {
          kernelCopy = false; // not between these two files: copy through memory
          continue;
        }
        if (n < 0) return -2;
        got = static_cast<std::size_t>(n);
      } else {
        if (buffer.empty()) buffer.resize(BufferBlock);
        ssize_t n = ::read(source, buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        got = n < 0 ? 0 : static_cast<std::size_t>(n); // a read error ends the source
        if (got > 0 && WriteAll(target, buffer.data(), got) != got) return -2;
      }
      if (count > 0) count -= static_cast<std::int64_t>(got);
      ui::ProcessMessages();
      if (got == 0 || (!kernelCopy && got < want)) break;
    }
    return 0;
  } catch (...) {
    return -2;
  }
}

} // namespace dv
