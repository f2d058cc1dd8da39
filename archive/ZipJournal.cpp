#include "archive/ZipJournal.h"

#include "platform/FileDescriptor.h"
#include "platform/FileIo.h"
#include "platform/LittleEndian.h"
#include "platform/SaveFile.h"
#include "zipformat/Crc32.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dv {
namespace {

const char JournalMagic[8] = {'D', 'V', 'Z', 'I', 'P', 'J', '1', '\n'};
constexpr std::size_t CountAt = sizeof JournalMagic + 8;

void Append64(std::string& bytes, std::uint64_t value) {
  std::uint8_t b[8];
  PutU64(b, value);
  bytes.append(reinterpret_cast<const char*>(b), sizeof b);
}

// What is left to read of a small file, stopping once more than `limit` bytes came.
std::string ReadToEnd(int fd, std::uint64_t limit) {
  std::string bytes;
  char block[65536];
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  return bytes;
}

} // namespace

TRenameJournal::TRenameJournal(std::uint64_t archiveSize) : FBytes(JournalMagic, sizeof JournalMagic) {
  Append64(FBytes, archiveSize);
  Append64(FBytes, 0); // the count, filled in by Save
}

void TRenameJournal::Add(std::uint64_t offset, std::string_view old, std::string_view now) {
  Append64(FBytes, offset);
  std::uint8_t length[4];
  PutU32(length, static_cast<std::uint32_t>(old.size()));
  FBytes.append(reinterpret_cast<const char*>(length), sizeof length);
  FPlaces.push_back(TPlace{offset, FBytes.size(), static_cast<std::uint32_t>(old.size())});
  FBytes.append(old);
  FBytes.append(now.substr(0, old.size()));
}

bool TRenameJournal::Write(int fd, std::size_t first, std::size_t last, bool restore) const {
  bool ok = true;
  for (std::size_t i = first; i < last; ++i) {
    const TPlace& place = FPlaces[i];
    ok = os::WriteAllAt(fd, place.Offset, FBytes.data() + place.At + (restore ? 0 : place.Length), place.Length) && ok;
  }
  return ok;
}

bool TRenameJournal::Save(const std::string& name) {
  PutU64(reinterpret_cast<std::uint8_t*>(FBytes.data()) + CountAt, FPlaces.size());
  std::uint8_t crc[4];
  PutU32(crc, zip::Crc32(0, FBytes.data(), FBytes.size()));
  std::string bytes = FBytes;
  bytes.append(reinterpret_cast<const char*>(crc), sizeof crc);
  os::TSaveFile file(name, 0600, os::TSaveDurability::Flushed);
  if (file.Open() != 0 || !os::WriteAll(file.Fd(), bytes.data(), bytes.size()) || file.Commit(true) != 0) return false;
  // Patching on a journal that a crash could still lose would be patching without one.
  if (!file.FolderFlushed()) {
    ::unlink(name.c_str());
    return false;
  }
  return true;
}

bool TRenameJournal::Parse(std::uint64_t& archiveSize) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(FBytes.data());
  const std::size_t size = FBytes.size();
  if (size < sizeof JournalMagic + 20 || std::memcmp(p, JournalMagic, sizeof JournalMagic) != 0) return false;
  if (GetU32(p + size - 4) != zip::Crc32(0, p, size - 4)) return false;
  std::size_t at = sizeof JournalMagic;
  archiveSize = GetU64(p + at);
  const std::uint64_t count = GetU64(p + at + 8);
  at += 16;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (size - 4 - at < 12) return false;
    TPlace place;
    place.Offset = GetU64(p + at);
    place.Length = GetU32(p + at + 8);
    at += 12;
    if ((size - 4 - at) / 2 < place.Length) return false;
    place.At = at;
    at += 2 * std::size_t{place.Length};
    FPlaces.push_back(place);
  }
  return at == size - 4;
}

bool RollBackJournal(int fd, const std::string& archiveName, const std::string& journal,
                     const std::function<void(const std::string&)>& say) {
  // What is not a journal of ours (or the start of one cut short) is left alone, and so
  // is anything bigger than a journal of this archive could be.
  struct stat info {}, journalInfo {};
  const os::TFileDescriptor journalFile = os::OpenRegularFile(journal, O_RDONLY | O_NOFOLLOW, &journalInfo);
  if (!journalFile.IsOpen() || ::fstat(fd, &info) != 0) return false;
  // Only a journal that whoever may write the archive could have made is ours to follow: in a
  // folder others may write to, a journal planted there would otherwise have any command of
  // ours write its bytes into the archive. We write journals owned by us, writable by no one
  // else, and the archive we patch is ours or its owner's.
  if ((journalInfo.st_uid != info.st_uid && journalInfo.st_uid != ::geteuid()) ||
      (journalInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0 || journalInfo.st_nlink != 1)
    return false;
  const std::uint64_t limit = 8 * static_cast<std::uint64_t>(info.st_size) + 64;
  if (static_cast<std::uint64_t>(journalInfo.st_size) > limit) return false;
  TRenameJournal parsed(0);
  parsed.FBytes = ReadToEnd(journalFile.Get(), limit);
  const std::string& bytes = parsed.FBytes;
  if (bytes.size() > limit) return false;
  if (std::memcmp(bytes.data(), JournalMagic, std::min(bytes.size(), sizeof JournalMagic)) != 0) return false;
  const auto drop = [&](const char* why) {
    if (::unlink(journal.c_str()) == 0 && say) say(archiveName + ": " + why);
    return false;
  };
  std::uint64_t archiveSize = 0;
  if (!parsed.Parse(archiveSize)) return drop("removed the journal of a rename that never began");
  if (static_cast<std::uint64_t>(info.st_size) != archiveSize)
    return drop("removed the journal of a rename: the archive has changed since");
  std::string current;
  for (const TRenameJournal::TPlace& place : parsed.FPlaces) {
    current.resize(place.Length);
    if (!os::ReadExactAt(fd, place.Offset, current.data(), current.size()))
      return drop("removed a journal that does not fit");
    const std::string_view old(bytes.data() + place.At, place.Length), patched(old.data() + place.Length, place.Length);
    if (current != old && current != patched) return drop("removed the journal of a rename: the archive has changed since");
  }
  const auto failed = [&](const char* why) {
    if (say) say(archiveName + ": " + why);
    return false;
  };
  os::TFileDescriptor target = os::OpenRegularFile(archiveName, O_WRONLY);
  if (!target.IsOpen()) return failed("cannot roll back an interrupted rename: the archive cannot be written");
  if (!parsed.Write(target.Get(), 0, parsed.Count(), true) || ::fsync(target.Get()) != 0 || target.Close() != 0)
    return failed("rolling back an interrupted rename failed");
  ::unlink(journal.c_str());
  os::FlushFolderOf(journal);
  if (say) say(archiveName + ": rolled back an interrupted rename; the archive is as it was before it");
  return true;
}

} // namespace dv
