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
const char* const MsgNotAZip = "Not a zip file.";
const char* const MsgZip64 = "Zip64 archives are not supported.";
const char* const MsgTooLarge = "The renamed archive would need zip64, which is not supported.";
const char* const MsgNameTooLong = "The new name is longer than a zip entry name may be.";
const char* const MsgDataOverlaps = "Entry data runs into the central directory.";
const char* const MsgNameMismatch = "Local header name differs from the central directory.";

constexpr std::size_t EndSearchWindow = zip::MaxCommentLength + TEndOfCentralDir::Size; // 65557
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
  for (const TRenameRequest* request : renames) {
    if (request == nullptr || request->OldName.empty()) continue;
    const std::string& oldName = request->OldName;
    std::string newName;
    if (oldName.back() == '/') {
      if (name.compare(0, oldName.size(), oldName) != 0) continue;
      newName = request->NewName + name.substr(oldName.size());
      // Moving a folder to the top level leaves its own entry nothing to be called.
      if (newName.empty()) continue;
    } else {
      if (name != oldName) continue;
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
    return;
  }
}

// --- Reading --------------------------------------------------------------------------

void TZipEditor::OpenSource() {
  TFileHandle source(::open(FEditFileName.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!source.IsOpen() || ::fstat(source.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    throw ESystemError(MsgCantOpen);
  // Another of our editors working on the same archive would lose one of the two edits.
  if (::flock(source.Get(), LOCK_EX | LOCK_NB) != 0) throw ESystemError(MsgCantOpen);
  FSourceSize = static_cast<std::uint64_t>(info.st_size);
  FSourceHandle = std::move(source);
}

bool TSourceWindow::Read(std::uint64_t offset, void* buffer, std::size_t count) {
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

bool TZipEditor::FindEndRecord(TEndOfCentralDir& endRecord) {
  FArchiveComment.clear();
  FEndRecordOffset = 0;
  const int fd = FSourceHandle.Get();

  std::uint8_t head[4];
  if (!ReadAt(fd, 0, head, sizeof head)) throw ESystemError(MsgCantRead);
  if (zip::GetU32(head) == zip::DataDescriptorSignature) throw EError(MsgSpanned);

  const std::uint64_t size = FSourceSize;
  if (size < TEndOfCentralDir::Size) return false;

  // Most archives carry no comment: their record is the last 22 bytes.
  TEndOfCentralDir::Bytes bytes;
  if (!ReadAt(fd, size - bytes.size(), bytes.data(), bytes.size())) return false;
  endRecord = TEndOfCentralDir::Parse(bytes);
  if (endRecord.Signature == zip::EndRecordSignature && endRecord.CommentLength == 0) {
    FEndRecordOffset = static_cast<std::int64_t>(size - bytes.size());
    return true;
  }

  // Otherwise search the tail backwards; the hit nearest the end wins.
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(EndSearchWindow, size));
  std::vector<std::uint8_t> buffer(window);
  if (!ReadAt(fd, size - window, buffer.data(), window)) return false;
  for (std::size_t i = window - TEndOfCentralDir::Size + 1; i-- > 0;) {
    if (zip::GetU32(buffer.data() + i) != zip::EndRecordSignature) continue;
    auto found = TEndOfCentralDir::Parse(std::span<const std::uint8_t, TEndOfCentralDir::Size>(
        buffer.data() + i, TEndOfCentralDir::Size));
    // A comment that would run past the end of the file marks a false hit.
    if (i + TEndOfCentralDir::Size + found.CommentLength > window) continue;
    endRecord = found;
    FEndRecordOffset = static_cast<std::int64_t>(size - window + i);
    const char* comment = reinterpret_cast<const char*>(buffer.data() + i + TEndOfCentralDir::Size);
    FArchiveComment.assign(comment, strnlen(comment, found.CommentLength));
    return true;
  }
  return false;
}

void TZipEditor::RefuseZip64(const TEndOfCentralDir& endRecord) const {
  bool zip64 = endRecord.CentralDirSize == zip::Zip64Marker32 ||
               endRecord.CentralDirOffset == zip::Zip64Marker32;
  if (!zip64 && FEndRecordOffset >= static_cast<std::int64_t>(zip::Zip64EndLocatorSize)) {
    std::uint8_t locator[4];
    if (ReadAt(FSourceHandle.Get(), static_cast<std::uint64_t>(FEndRecordOffset) - zip::Zip64EndLocatorSize,
               locator, sizeof locator))
      zip64 = zip::GetU32(locator) == zip::Zip64EndLocatorSignature;
  }
  if (zip64) throw EError(MsgZip64);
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

void TZipEditor::ReadDirectory(const TEndOfCentralDir& endRecord, const TRenameRequests& renames,
                               std::int32_t defaultDateTime) {
  if (endRecord.CentralDirOffset > FSourceSize) throw ESystemError(MsgCantRead);
  TSourceReader reader(FSourceHandle.Get(), endRecord.CentralDirOffset);
  std::string name, comment;
  for (TEntrySlot& slot : FEntryTable) {
    ui::ProcessMessages();
    FCurrentEntry = &slot;
    const std::uint64_t at = reader.Position();
    TCentralFileHeader::Bytes bytes;
    if (!reader.Read(bytes.data(), bytes.size())) throw ESystemError(MsgCantRead);
    auto header = TCentralFileHeader::Parse(bytes);
    if (header.Signature != zip::CentralHeaderSignature) throw ECorrupted(MsgWrongCentral);
    if (header.CompressedSize == zip::Zip64Marker32 || header.UncompressedSize == zip::Zip64Marker32 ||
        header.LocalHeaderOffset == zip::Zip64Marker32)
      throw EError(MsgZip64);
    if (!reader.Read(name, header.NameLength)) throw ESystemError(MsgCantRead);
    slot.NameAt = FNames.size();
    slot.NameLength = header.NameLength;
    FNames += name;
    slot.CentralOffset = at;
    slot.LocalOffset = header.LocalHeaderOffset;
    slot.CompressedSize = header.CompressedSize;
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
    if (!reader.Skip(header.ExtraLength)) throw ESystemError(MsgCantRead);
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

TLocalFileHeader TZipEditor::ReadLocalHeader(const TEntrySlot& slot, std::string& localName) {
  TLocalFileHeader::Bytes bytes;
  ReadSourceAt(slot.LocalOffset, bytes.data(), bytes.size());
  auto header = TLocalFileHeader::Parse(bytes);
  if (header.Signature != zip::LocalHeaderSignature) throw ECorrupted(MsgWrongLocal);
  if (header.CompressedSize == zip::Zip64Marker32 || header.UncompressedSize == zip::Zip64Marker32)
    throw EError(MsgZip64);
  localName.resize(header.NameLength);
  ReadSourceAt(std::uint64_t{slot.LocalOffset} + bytes.size(), localName.data(), localName.size());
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

void TZipEditor::PatchInPlace() {
  // Nothing has been written yet; every record has been read and checked.
  ClearReadOnlyAttribute(FEditFileName);
  TFileHandle target(::open(FEditFileName.c_str(), O_WRONLY | O_CLOEXEC));
  struct stat opened {}, checked {};
  if (!target.IsOpen() || ::fstat(target.Get(), &opened) != 0 || ::fstat(FSourceHandle.Get(), &checked) != 0 ||
      opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino)
    throw ESystemError(MsgCantOpen);

  int fd = target.Get();
  auto stampBytes = [](std::uint32_t stamp) {
    std::array<std::uint8_t, 4> b{};
    zip::PutU16(b.data(), static_cast<std::uint16_t>(stamp & 0xFFFF));
    zip::PutU16(b.data() + 2, static_cast<std::uint16_t>(stamp >> 16));
    return b;
  };
  auto flagBytes = [](unsigned flags) {
    std::array<std::uint8_t, 2> b{};
    zip::PutU16(b.data(), static_cast<std::uint16_t>(flags));
    return b;
  };
  auto newStamp = [](const TEntrySlot& slot) {
    return StampOf(zip::StampTime(slot.DateTime), zip::StampDate(slot.DateTime));
  };
  // Offsets of the name and of the time and date words in both headers.
  auto localNameOf = [&](const TEntrySlot& slot) {
    // Filled in slot order, so sorted by index.
    const std::size_t index = static_cast<std::size_t>(&slot - FEntryTable.data());
    auto at = std::lower_bound(FLocalNames.begin(), FLocalNames.end(), index,
                               [](const auto& entry, std::size_t i) { return entry.first < i; });
    return at != FLocalNames.end() && at->first == index ? std::string_view(at->second) : NameOf(slot);
  };
  auto writeSlot = [&](const TEntrySlot& slot, bool restore) {
    const std::string_view name = restore ? NameOf(slot) : NewNameOf(slot);
    const std::string_view localName = restore ? localNameOf(slot) : name;
    bool ok = true;
    if (slot.Renamed) {
      ok = ok && WriteAt(fd, std::uint64_t{slot.CentralOffset} + TCentralFileHeader::Size, name.data(), name.size());
      ok = ok && WriteAt(fd, std::uint64_t{slot.LocalOffset} + TLocalFileHeader::Size, localName.data(),
                         localName.size());
    }
    if (IsStampChanged(slot)) {
      auto central = stampBytes(restore ? slot.CentralStamp : newStamp(slot));
      auto local = stampBytes(restore ? slot.LocalStamp : newStamp(slot));
      ok = ok && WriteAt(fd, std::uint64_t{slot.CentralOffset} + 12, central.data(), central.size());
      ok = ok && WriteAt(fd, std::uint64_t{slot.LocalOffset} + 10, local.data(), local.size());
    }
    if (slot.MarkUtf8) {
      const std::uint16_t set = restore ? 0 : zip::FlagUtf8Names;
      auto central = flagBytes(slot.CentralFlags | set);
      auto local = flagBytes(slot.LocalFlags | set);
      ok = ok && WriteAt(fd, std::uint64_t{slot.CentralOffset} + 8, central.data(), central.size());
      ok = ok && WriteAt(fd, std::uint64_t{slot.LocalOffset} + 6, local.data(), local.size());
    }
    return ok;
  };
  // Best effort: the failure that calls for it is what gets reported.
  auto rollBack = [&](std::size_t count) {
    for (std::size_t i = count; i-- > 0;) writeSlot(FEntryTable[i], true);
    ::fsync(fd);
  };

  // Whatever stops the patching half-way (a write, the flush, or an exception from the
  // window messages processed in between) puts the old bytes back.
  std::size_t touched = 0;
  try {
    for (TEntrySlot& slot : FEntryTable) {
      ui::ProcessMessages();
      FCurrentEntry = &slot;
      ++touched;
      if (!writeSlot(slot, false)) ThrowCantWriteName(FEditFileName);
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

void TZipEditor::RewriteArchive(const TEndOfCentralDir& endRecord) {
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
  auto checkOffset = [&] {
    if (FTargetPosition >= zip::Zip64Marker32) throw EError(MsgTooLarge);
  };

  // Entries, in directory order, from the start of the new file: anything in front of the
  // first entry or between entries is left behind.
  std::string localName;
  for (TEntrySlot& slot : FEntryTable) {
    ui::ProcessMessages();
    FCurrentEntry = &slot;
    auto header = ReadLocalHeader(slot, localName);
    if (zip::StampGuardsPassword(header.Flags)) slot.DateTime = 0;
    const std::uint64_t extraAt = std::uint64_t{slot.LocalOffset} + TLocalFileHeader::Size + localName.size();
    std::uint64_t tail = std::uint64_t{header.ExtraLength} + slot.CompressedSize;
    // Entries lie in front of the directory; a size that says otherwise would copy
    // directory bytes as entry data.
    auto checkInFront = [&] {
      if (extraAt + tail > endRecord.CentralDirOffset) throw ECorrupted(MsgDataOverlaps);
    };
    checkInFront();
    if (header.Flags & zip::FlagDataDescriptor) {
      std::uint8_t signature[4];
      ReadSourceAt(extraAt + tail, signature, sizeof signature);
      tail += zip::GetU32(signature) == zip::DataDescriptorSignature ? zip::DataDescriptorSize
                                                                    : zip::BareDataDescriptorSize;
      checkInFront();
    }
    const std::string_view name = NewNameOf(slot);
    header.NameLength = static_cast<std::uint16_t>(name.size());
    if (slot.MarkUtf8) header.Flags |= zip::FlagUtf8Names;
    if (IsStampChanged(slot)) {
      header.ModTime = zip::StampTime(slot.DateTime);
      header.ModDate = zip::StampDate(slot.DateTime);
    }
    checkOffset();
    slot.LocalOffset = static_cast<std::uint32_t>(FTargetPosition);
    auto bytes = header.Serialize();
    WriteTarget(bytes.data(), bytes.size());
    WriteTarget(name.data(), name.size());
    CopyToTarget(extraAt, tail);
    StartWriteBack();
    ReportProgress();
  }

  // The directory, read again from where the end record says it is.
  checkOffset();
  const std::uint64_t directoryAt = FTargetPosition;
  TSourceReader reader(FSourceHandle.Get(), endRecord.CentralDirOffset);
  std::string name, rest;
  for (TEntrySlot& slot : FEntryTable) {
    ui::ProcessMessages();
    FCurrentEntry = &slot;
    TCentralFileHeader::Bytes bytes;
    if (!reader.Read(bytes.data(), bytes.size())) throw ESystemError(MsgCantRead);
    auto header = TCentralFileHeader::Parse(bytes);
    if (header.Signature != zip::CentralHeaderSignature) throw ECorrupted(MsgWrongCentral);
    if (!reader.Read(name, header.NameLength)) throw ESystemError(MsgCantRead);
    if (!reader.Read(rest, std::size_t{header.ExtraLength} + header.CommentLength)) throw ESystemError(MsgCantRead);
    if (IsStampChanged(slot)) {
      header.ModTime = zip::StampTime(slot.DateTime);
      header.ModDate = zip::StampDate(slot.DateTime);
    }
    const std::string_view newName = slot.Renamed ? NewNameOf(slot) : std::string_view(name);
    header.LocalHeaderOffset = slot.LocalOffset;
    header.NameLength = static_cast<std::uint16_t>(newName.size());
    if (slot.MarkUtf8) header.Flags |= zip::FlagUtf8Names;
    bytes = header.Serialize();
    WriteTarget(bytes.data(), bytes.size());
    WriteTarget(newName.data(), newName.size());
    WriteTarget(rest.data(), rest.size());
    checkOffset();
  }

  TEndOfCentralDir newEnd = endRecord;
  newEnd.ThisDisk = 0;
  newEnd.CentralDirDisk = 0;
  newEnd.CentralDirOffset = static_cast<std::uint32_t>(directoryAt);
  newEnd.CentralDirSize = static_cast<std::uint32_t>(FTargetPosition - directoryAt);
  auto endBytes = newEnd.Serialize();
  WriteTarget(endBytes.data(), endBytes.size());
  CopyToTarget(static_cast<std::uint64_t>(FEndRecordOffset) + TEndOfCentralDir::Size, endRecord.CommentLength);
  FlushTarget();

  // Written, flushed, then put in the archive's place in one step.
  FTargetHandle->Commit((info.st_mode & 07777) | S_IWUSR, info.st_uid, info.st_gid);
  FTargetHandle.reset();
}

// --- The operation --------------------------------------------------------------------

void TZipEditor::ApplyRenames(const std::string& archiveName, TRenameRequests& renames,
                              std::int32_t defaultDateTime) {
  FEditFileName = archiveName;
  FSourceHandle = TFileHandle();
  if (!FilePresent(FEditFileName)) throw EFileNotFound(MsgFileNotFound);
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
  TEndOfCentralDir endRecord;
  if (!FindEndRecord(endRecord)) throw ECorrupted(MsgNotAZip);
  RefuseZip64(endRecord);
  FSystemUtf8 = os::AnsiCodePageIsUtf8();
  AllocEntryTable(endRecord.TotalEntries);
  ReadDirectory(endRecord, renames, defaultDateTime);
  if (FInPlace) {
    CheckLocalHeaders();
    PatchInPlace();
  } else {
    RewriteArchive(endRecord);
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
