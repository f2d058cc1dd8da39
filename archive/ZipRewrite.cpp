// The rewrite strategy: names change length, so the archive is streamed into a new file
// beside it with the new names, sizes and offsets, which then takes its place in one step.

#include "archive/ZipEditor.h"

#include "platform/FileIo.h"
#include "platform/UiHooks.h"
#include "zipformat/ExtraFields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace dv {

namespace {

const char* const MsgCantOpen = "Can't open file.";
const char* const MsgCantRead = "Can't read file.";
const char* const MsgCantWriteName = "Can't write file ";
const char* const MsgCantCreateTemp = "Can't create temp file.";
const char* const MsgCantWrite = "Can't write file.";
const char* const MsgZip64Missing = "A zip64 size or offset is missing from its extra field.";
const char* const MsgExtraTooLong = "The entry's extra field cannot take its zip64 offset.";

constexpr std::size_t CopyBlock = 1 << 20;      // per kernel copy, between window messages
constexpr std::size_t BufferBlock = 256 * 1024; // when the kernel cannot copy
constexpr std::size_t SmallCopyLimit = 256 * 1024;
constexpr std::size_t TargetBufferSize = 256 * 1024;
constexpr std::size_t StreamWindow = 256 * 1024; // small entries ride along with their headers
constexpr std::uint64_t ProgressSlice = 64 << 20;
constexpr std::uint64_t WriteBackSlice = 16 << 20;

} // namespace

std::uint64_t TZipEditor::DataDescriptorLength(const TEntrySlot& slot, std::uint64_t at, bool zip64) {
  // With or without its signature, with 4- or 8-byte sizes (zip64 entries): the form
  // whose CRC and sizes agree with the directory's, and, where several do (an empty entry's
  // zeros fit them all), the one that the next record or the directory follows; the zip64
  // forms first for an entry that has zip64 sizes in its local header; none at all where
  // the next record begins.
  std::uint8_t bytes[28] = {};
  const std::uint64_t room = FDirectory.DirectoryOffset > at ? FDirectory.DirectoryOffset - at : 0;
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof bytes));
  ReadSourceAt(at, bytes, have);
  const auto recordAt = [&](std::size_t offset) {
    if (offset + 4 > have) return false;
    const std::uint32_t signature = GetU32(bytes + offset);
    return signature == zip::LocalHeaderSignature || signature == zip::CentralHeaderSignature;
  };
  // Where the next record starts right away, the maker wrote no descriptor after all.
  if (have == 0 || recordAt(0)) return 0;
  const bool signature = GetU32(bytes) == zip::DataDescriptorSignature;
  struct TForm {
    bool Signature, Wide;
  };
  const TForm narrowFirst[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  const TForm wideFirst[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  std::size_t agreeing = 0; // the first form that agrees
  for (const TForm& form : zip64 ? wideFirst : narrowFirst) {
    if (form.Signature && !signature) continue;
    const std::size_t base = form.Signature ? 4 : 0;
    const std::size_t length = base + (form.Wide ? 20 : 12);
    if (length > have) continue;
    const std::uint64_t compressed = form.Wide ? GetU64(bytes + base + 4) : GetU32(bytes + base + 4);
    const std::uint64_t size = form.Wide ? GetU64(bytes + base + 12) : GetU32(bytes + base + 8);
    if (GetU32(bytes + base) != slot.Crc32 || compressed != slot.CompressedSize || size != slot.Size) continue;
    if (length == room || recordAt(length)) return length;
    if (agreeing == 0) agreeing = length;
  }
  if (agreeing != 0) return agreeing;
  return signature ? zip::DataDescriptorSize : zip::BareDataDescriptorSize;
}

void TZipEditor::RewriteArchive() {
  // The new file replaces the file the name leads to, so a link stays a link.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(FEditFileName.c_str(), nullptr), &std::free);
  if (!resolved) throw ESystemError(MsgCantOpen);
  struct stat info {};
  if (::fstat(FSourceHandle.Get(), &info) != 0) throw ESystemError(MsgCantOpen);

  FTargetHandle = std::make_unique<os::TSaveFile>(resolved.get(), 0600, os::TSaveDurability::Flushed);
  if (FTargetHandle->Open() != 0) throw ESystemError(MsgCantCreateTemp);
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

  // Entries, in directory order: anything between entries is left behind. Each local
  // header is checked as every reader of ours checks it, so that the entry's bytes are
  // copied by what both headers agree on.
  std::string localName, localExtra;
  for (TEntrySlot& slot : FEntryTable) {
    ui::ProcessMessages();
    FCurrentEntry = &slot;
    auto header = CheckLocalHeader(slot, localName);
    if (zip::StampGuardsPassword(header.Flags)) slot.DateTime = 0;
    const std::uint64_t extraAt = slot.LocalOffset + zip::TLocalFileHeader::Size + localName.size();
    std::uint64_t tail = std::uint64_t{header.ExtraLength} + slot.CompressedSize;
    if (header.Flags & zip::FlagDataDescriptor) {
      localExtra.resize(header.ExtraLength);
      ReadSourceAt(extraAt, localExtra.data(), localExtra.size());
      const bool zip64 =
          zip::FindExtraBlock(zip::TBytes(reinterpret_cast<const std::uint8_t*>(localExtra.data()), localExtra.size()),
                              zip::Zip64ExtraId)
              .has_value();
      tail += DataDescriptorLength(slot, extraAt + tail, zip64);
      // Entries lie in front of the directory; a descriptor that says otherwise would copy
      // directory bytes as entry data.
      if (extraAt > directoryAt || tail > directoryAt - extraAt) Refuse(zip::TVerdict::DataRunsIntoDirectory, NameOf(slot));
    }
    const std::string_view name = NewNameOf(slot);
    header.NameLength = static_cast<std::uint16_t>(name.size());
    if (slot.MarkUtf8) header.Flags |= zip::FlagUtf8Names;
    if (slot.DateTime != 0) {
      header.ModTime = zip::StampTime(slot.DateTime);
      header.ModDate = zip::StampDate(slot.DateTime);
    }
    slot.LocalOffset = FTargetPosition;
    auto bytes = header.Serialize();
    WriteTarget(bytes.data(), bytes.size());
    WriteTarget(name.data(), name.size());
    CopyToTarget(extraAt, tail);
    StartWriteBack();
    ReportProgress(static_cast<std::uint64_t>(&slot - FEntryTable.data()) + 1);
  }

  // The directory, read again from where it lies.
  const std::uint64_t newDirectoryAt = FTargetPosition;
  zip::TDirectoryReader reader(*FSource, FDirectory);
  zip::TCentralRecord record;
  std::string extra;
  for (TEntrySlot& slot : FEntryTable) {
    ui::ProcessMessages();
    FCurrentEntry = &slot;
    if (!reader.Next(record)) throw ESystemError(MsgCantRead);
    zip::TCentralFileHeader header = record.Header;
    extra.assign(record.Extra);
    if (slot.DateTime != 0) {
      header.ModTime = zip::StampTime(slot.DateTime);
      header.ModDate = zip::StampDate(slot.DateTime);
    }
    // The offset goes where it went before: into the zip64 field when the entry has one
    // for it, and there too when it no longer fits 32 bits.
    const bool wideOffset = header.LocalHeaderOffset == zip::Zip64Marker32;
    if (wideOffset || slot.LocalOffset >= zip::Zip64Marker32) {
      auto block = zip::FindExtraBlock(zip::TBytes(reinterpret_cast<const std::uint8_t*>(extra.data()), extra.size()),
                                       zip::Zip64ExtraId);
      const std::size_t before = (header.UncompressedSize == zip::Zip64Marker32 ? 8 : 0) +
                                 (header.CompressedSize == zip::Zip64Marker32 ? 8 : 0);
      std::uint8_t value[8];
      PutU64(value, slot.LocalOffset);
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
        error.FileName = record.Name;
        throw error;
      }
      std::uint8_t head[4];
      PutU16(head, zip::Zip64ExtraId);
      PutU16(head + 2, static_cast<std::uint16_t>(data.size()));
      extra.replace(block->At, 4 + block->Length, reinterpret_cast<const char*>(head), 4);
      extra.insert(block->At + 4, data);
      header.LocalHeaderOffset = zip::Zip64Marker32;
      header.ExtraLength = static_cast<std::uint16_t>(extra.size());
      header.VersionNeeded = std::max<std::uint16_t>(header.VersionNeeded, 45);
    } else {
      header.LocalHeaderOffset = static_cast<std::uint32_t>(slot.LocalOffset);
    }
    const std::string_view newName = NewNameOf(slot);
    header.NameLength = static_cast<std::uint16_t>(newName.size());
    if (slot.MarkUtf8) header.Flags |= zip::FlagUtf8Names;
    const auto bytes = header.Serialize();
    WriteTarget(bytes.data(), bytes.size());
    WriteTarget(newName.data(), newName.size());
    WriteTarget(extra.data(), extra.size());
    WriteTarget(record.Comment.data(), record.Comment.size());
  }

  WriteEndRecords(newDirectoryAt);
  CopyToTarget(FDirectory.EndRecordOffset + zip::TEndOfCentralDir::Size, FDirectory.CommentLength);
  FlushTarget();

  // Written, flushed, then put in the archive's place in one step. Only a privileged
  // process may give a file away; otherwise the new archive stays ours.
  const int fd = FTargetHandle->Fd();
  (void)::fchown(fd, info.st_uid, info.st_gid);
  if (::fchmod(fd, (info.st_mode & 07777) | S_IWUSR) != 0 || FTargetHandle->Commit(true) != 0)
    throw ESystemError(MsgCantWrite);
  // A folder flush that failed after the rename is not reported: the archive is the new one
  // all the same, and reporting a failure would say the opposite.
  FTargetHandle.reset();
}

void TZipEditor::WriteEndRecords(std::uint64_t directoryAt) {
  const std::uint64_t entries = FEntryTable.size();
  const std::uint64_t size = FTargetPosition - directoryAt;
  const zip::TEndOfCentralDir& old = FDirectory.EndRecord;
  // Zip64 records where the values need them, and where the archive had them already.
  const bool zip64 = FDirectory.Zip64 || entries >= zip::Zip64Marker16 || size >= zip::Zip64Marker32 ||
                     directoryAt >= zip::Zip64Marker32;
  if (zip64) {
    const std::uint64_t zip64At = FTargetPosition;
    zip::TZip64EndRecord record;
    if (FDirectory.Zip64) {
      record = FDirectory.Zip64End;
      record.RecordSize = zip::TZip64EndRecord::FixedRecordSize + FDirectory.Zip64ExtensibleLength;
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
      CopyToTarget(FDirectory.Zip64EndOffset + zip::TZip64EndRecord::Size, FDirectory.Zip64ExtensibleLength);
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
  zip::TEndOfCentralDir end = old;
  end.ThisDisk = fit16(old.ThisDisk, 0);
  end.CentralDirDisk = fit16(old.CentralDirDisk, 0);
  end.EntriesOnThisDisk = fit16(old.EntriesOnThisDisk, entries);
  end.TotalEntries = fit16(old.TotalEntries, entries);
  end.CentralDirSize = fit32(old.CentralDirSize, size);
  end.CentralDirOffset = fit32(old.CentralDirOffset, directoryAt);
  // The comment as far as the file holds it.
  end.CommentLength = static_cast<std::uint16_t>(FDirectory.CommentLength);
  auto bytes = end.Serialize();
  WriteTarget(bytes.data(), bytes.size());
}

// --- Writing the new file ----------------------------------------------------------------

void TZipEditor::WriteTarget(const void* buffer, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  if (FTargetBuffer.size() + count > TargetBufferSize) FlushTarget();
  if (count >= TargetBufferSize) {
    if (!os::WriteAll(FTargetHandle->Fd(), p, count)) throw ESystemError(MsgCantWriteName + FEditFileName);
  } else {
    FTargetBuffer.insert(FTargetBuffer.end(), p, p + count);
  }
  FTargetPosition += count;
}

void TZipEditor::FlushTarget() {
  if (FTargetBuffer.empty()) return;
  if (!os::WriteAll(FTargetHandle->Fd(), FTargetBuffer.data(), FTargetBuffer.size()))
    throw ESystemError(MsgCantWriteName + FEditFileName);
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
  const int target = FTargetHandle->Fd();
  if (::lseek(FSourceHandle.Get(), static_cast<off_t>(sourceOffset), SEEK_SET) < 0) throw ESystemError(MsgCantRead);
  while (count > 0) {
    const std::uint64_t slice = std::min<std::uint64_t>(count, ProgressSlice);
    const off_t before = ::lseek(target, 0, SEEK_CUR);
    if (CopyBytes(FSourceHandle.Get(), target, static_cast<std::int64_t>(slice)) != 0) throw ESystemError(MsgCantWrite);
    const off_t after = ::lseek(target, 0, SEEK_CUR);
    // A source that ends early would leave the entry short.
    if (before < 0 || after < 0 || static_cast<std::uint64_t>(after - before) != slice) throw ESystemError(MsgCantRead);
    FTargetPosition += slice;
    count -= slice;
    ReportProgress(FCurrentEntry ? static_cast<std::uint64_t>(FCurrentEntry - FEntryTable.data()) : 0);
  }
}

void TZipEditor::StartWriteBack() {
  // The new file must reach the disk before it replaces the archive. Starting the writing
  // as we go lets the disk work while we copy, instead of all of it at the final flush.
  if (FTargetPosition - FWrittenBack < WriteBackSlice) return;
  FlushTarget();
  ::sync_file_range(FTargetHandle->Fd(), static_cast<off_t>(FWrittenBack),
                    static_cast<off_t>(FTargetPosition - FWrittenBack), SYNC_FILE_RANGE_WRITE);
  FWrittenBack = FTargetPosition;
}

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
        if (got > 0 && !os::WriteAll(target, buffer.data(), got)) return -2;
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
