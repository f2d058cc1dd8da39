// The zip engine: adds files and folders to a zip file, or deletes entries, through libzip.
// The archive is rewritten through TArchiveStore, so it is replaced only when the new one
// is complete.

#include "engine/ZipEngine.h"

#include "engine/ArchiveStore.h"
#include "engine/EngineCommon.h"
#include "zipformat/Crc32.h"
#include "zipformat/ZipDirectory.h"
#include "engine/EntryData.h"
#include "engine/ThreadCache.h"
#include "engine/Wildcard.h"
#include "engine/WorkerPool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// libzip names its archive type `struct zip`: the zip format unit is meant here.
namespace zip = dv::zip;
namespace os = dv::os;

using namespace dv::engine;

// What ZpInit and ZpSetOptions keep for the following ZpArchive calls.
struct TEngineState {
  std::mutex Lock;
  TZipCallbacks Callbacks{};
  TZipOptions Options{};
  std::string RootDir, TempDir;
  TEngineState() { Options.fLevel = '6'; }
};

TEngineState& State() {
  static TEngineState state;
  return state;
}

struct TDirClose {
  void operator()(DIR* dir) const noexcept { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, TDirClose>;

// The names of a folder in byte order, without "." and "..".
bool ReadFolder(const std::string& path, std::vector<std::string>& names) {
  DirPtr dir(opendir(path.empty() ? "." : path.c_str()));
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return true;
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// One file or folder to store.
struct TItem {
  std::string DiskPath;
  std::string StoredName; // without the trailing '/' of a folder
  struct stat Info {};
  bool Folder = false;
};

// Files deflated ahead of libzip on the workers, one whole file at a time (libdeflate).
// libzip then copies the compressed bytes as they are: the source's stat names the
// method, the CRC and both sizes, and the entry's method is left at its default.
struct TPacked {
  const TItem* Item = nullptr;
  std::vector<unsigned char> Data;
  std::uint64_t Size = 0, CompressedSize = 0;
  std::uint32_t Crc = 0;
  int Code = ZE_OK; // ZE_OPEN, ZE_READ or ZE_MEM, with Errno
  int Errno = 0;
  bool Done = false;
};

struct TCompressorFree {
  void operator()(libdeflate_compressor* compressor) const noexcept { libdeflate_free_compressor(compressor); }
};

// What a worker keeps from file to file: its compressor, for one level, and the room it
// compresses into.
struct TPackScratch {
  std::unique_ptr<libdeflate_compressor, TCompressorFree> Compressor;
  int Level = -1;
  std::vector<unsigned char> Room;
};
TThreadCache<TPackScratch> PackScratch;

class TPacker {
public:
  // Files up to this size are compressed whole; larger ones stream through libzip.
  static constexpr std::uint64_t kLargest = 64 << 20;

  explicit TPacker(int level) : FLevel(level) {}
  ~TPacker() { FPool.reset(); } // before the files it works on
  TPacker(const TPacker&) = delete;
  TPacker& operator=(const TPacker&) = delete;

  // Every file is added before the first Wait.
  std::size_t Add(const TItem& item) {
    FFiles.emplace_back().Item = &item;
    return FFiles.size() - 1;
  }
  // The file of `slot`, compressed; the files after it start meanwhile, as far as the
  // window of memory allows.
  TPacked& Wait(std::size_t slot) {
    if (!FPool) FPool = std::make_unique<TWorkerPool>(WorkerCount());
    constexpr std::uint64_t kAheadBytes = 96 << 20;
    constexpr std::size_t kAheadFiles = 1024;
    while (FNext < FFiles.size() && (FNext <= slot || (FAhead < kAheadBytes && FNext - slot < kAheadFiles))) {
      TPacked* file = &FFiles[FNext++];
      FAhead += static_cast<std::uint64_t>(file->Item->Info.st_size);
      FPool->Submit([this, file] {
        Pack(*file, FLevel);
        std::lock_guard lock(FLock);
        file->Done = true;
        FDone.notify_all();
      });
    }
    TPacked& file = FFiles[slot];
    std::unique_lock lock(FLock);
    FDone.wait(lock, [&file] { return file.Done; });
    return file;
  }
  // libzip has copied the data: its memory goes back to the window.
  void Release(std::size_t slot) {
    TPacked& file = FFiles[slot];
    if (file.Data.capacity() == 0) return;
    std::vector<unsigned char>().swap(file.Data);
    FAhead -= std::min<std::uint64_t>(FAhead, static_cast<std::uint64_t>(file.Item->Info.st_size));
  }
  // The general purpose bits that tell how hard the data was compressed.
  std::uint16_t LevelFlags() const { return FLevel < 3 ? 4 : FLevel > 7 ? 2 : 0; }

private:
  // Runs on a worker.
  static void Pack(TPacked& file, int level) noexcept {
    try {
      int error = 0;
      const os::TFileDescriptor fd = os::OpenRegularFile(file.Item->DiskPath, O_RDONLY, nullptr, &error);
      if (!fd.IsOpen()) {
        file.Code = ZE_OPEN;
        file.Errno = error;
        return;
      }
      std::vector<unsigned char> in(static_cast<std::size_t>(file.Item->Info.st_size) + 1);
      std::size_t have = 0;
      for (;;) {
        if (have == in.size()) in.resize(in.size() + (1 << 20)); // the file grew
        const ssize_t n = read(fd.Get(), in.data() + have, in.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          file.Code = ZE_READ;
          file.Errno = errno;
          return;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
      }
      TPackScratch& scratch = PackScratch.Get();
      if (!scratch.Compressor || scratch.Level != level) {
        scratch.Compressor.reset(libdeflate_alloc_compressor(level));
        scratch.Level = level;
        if (!scratch.Compressor) throw std::bad_alloc();
      }
      // Compressed into room for the worst case, kept at its real size: the window ahead of
      // libzip counts what it holds.
      std::vector<unsigned char>& room = scratch.Room;
      libdeflate_compressor* const compressor = scratch.Compressor.get();
      room.resize(libdeflate_deflate_compress_bound(compressor, have));
      const std::size_t packed = libdeflate_deflate_compress(compressor, in.data(), have, room.data(), room.size());
      if (packed == 0) throw std::bad_alloc(); // cannot happen within the bound
      file.Data.assign(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(packed));
      file.Size = have;
      file.CompressedSize = packed;
      file.Crc = zip::Crc32(0, in.data(), have);
    } catch (...) {
      file.Code = ZE_MEM;
      file.Errno = ENOMEM;
    }
  }

  int FLevel;
  std::deque<TPacked> FFiles;
  std::size_t FNext = 0;
  std::uint64_t FAhead = 0; // bytes of the files started and not yet copied by libzip
  std::mutex FLock;
  std::condition_variable FDone;
  std::unique_ptr<TWorkerPool> FPool;
};

// A file to add as a libzip source that opens the file only while libzip reads it, so a
// large tree never holds more than one descriptor, and that tells which file failed.
// With a packer, its data is the file compressed by the workers.
class TZipper;
struct TFileSource {
  TZipper* Owner = nullptr;
  const TItem* Item = nullptr;
  os::TFileDescriptor Fd;
  zip_error_t Error{};
  TPacker* Packer = nullptr;
  std::size_t Slot = 0;
  std::uint64_t Position = 0;
};

class TZipper {
public:
  TZipper(const TZipOptions& options, const TZipCallbacks& callbacks, std::string rootDir,
          const TEngineProgress* progress)
      : FOptions(options), FCallbacks(callbacks), FRootDir(std::move(rootDir)),
        FProgress(progress && progress->report ? progress : nullptr) {}
  ~TZipper() {
    FArchive.reset(); // before the sources and the store it reads
    for (auto& source : FSources) zip_error_fini(&source.Error);
  }

  int Run(const std::string& archiveName, const std::vector<std::string>& names);
  void FailFile(int code, const TItem& item, int error) {
    if (FFailCode == 0) {
      FFailCode = code;
      FFailText = item.DiskPath + ": " + std::strerror(error);
    }
  }

private:
  void Say(const std::string& text) {
    // A name may hold a NUL byte; shown as such, it would end the message there.
    if (text.find('\0') != std::string::npos) return Say(ShownName(text));
    if (FCallbacks.print) FCallbacks.print(text.c_str(), static_cast<std::uint32_t>(text.size()));
  }
  void Info(const std::string& text) {
    if (!FOptions.fQuiet) Say(text);
  }
  std::string DiskPath(const std::string& name) const {
    return (FRootDir.empty() || (!name.empty() && name[0] == '/')) ? name : Join(FRootDir, name);
  }
  std::vector<std::string> Expand(const std::string& pattern) const;
  int Collect(const std::string& name, const std::string& path);
  int Walk(const std::string& path, const std::string& stored);
  int AddItem(const std::string& path, const std::string& stored, const struct stat& info);
  int OpenArchive(const std::string& archiveName, bool create);
  int Commit();
  int Delete(const std::string& archiveName, const std::vector<std::string>& patterns);
  int Add(const std::string& archiveName, const std::vector<std::string>& names);
  int StoreItem(const TItem& item);
  // libzip does the writing in zip_close and tells how far it has come as a fraction, one
  // equal share per entry of the new archive.
  static void ReportProgress(zip_t* archive, double fraction, void* state);

  const TZipOptions& FOptions;
  const TZipCallbacks& FCallbacks;
  std::string FRootDir;
  const TEngineProgress* FProgress;
  std::vector<std::uint64_t> FEntrySizes; // of the archive's entries, while they are kept
  std::uint64_t FBytesTotal = 0;          // of the new archive's entries
  std::uint64_t FEntriesTotal = 0;
  std::deque<TItem> FItems;
  std::unordered_map<std::string, std::size_t> FStoredNames; // of FItems, folders with a '/
  std::deque<TFileSource> FSources;
  std::unique_ptr<TPacker> FPacker;
  std::unique_ptr<TArchiveStore> FStore;
  ZipPtr FArchive; // last: released first
  int FFailCode = 0;
  std::string FFailText;
  bool FArchiveKnown = false; // the archive exists: never store it into itself
  struct stat FArchiveInfo {};
};

// The packed file of a source, or null with the failure recorded.
TPacked* PackedFile(TFileSource& source) {
  TPacked& file = source.Packer->Wait(source.Slot);
  if (file.Code == ZE_OK) return &file;
  if (file.Code == ZE_MEM) {
    zip_error_set(&source.Error, ZIP_ER_MEMORY, 0);
  } else {
    source.Owner->FailFile(file.Code, *source.Item, file.Errno);
    zip_error_set(&source.Error, file.Code == ZE_OPEN ? ZIP_ER_OPEN : ZIP_ER_READ, file.Errno);
  }
  return nullptr;
}

zip_int64_t PackedSourceCallback(TFileSource& source, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  switch (command) {
  case ZIP_SOURCE_SUPPORTS:
    return ZIP_SOURCE_SUPPORTS_READABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_GET_FILE_ATTRIBUTES);
  case ZIP_SOURCE_OPEN:
    source.Position = 0;
    return PackedFile(source) ? 0 : -1;
  case ZIP_SOURCE_READ: {
    TPacked* file = PackedFile(source);
    if (!file) return -1;
    const std::uint64_t left = file->Data.size() - std::min<std::uint64_t>(source.Position, file->Data.size());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, length));
    if (n > 0) std::memcpy(data, file->Data.data() + source.Position, n);
    source.Position += n;
    return static_cast<zip_int64_t>(n);
  }
  case ZIP_SOURCE_CLOSE:
    source.Packer->Release(source.Slot);
    return 0;
  case ZIP_SOURCE_STAT: {
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source.Error);
    if (!st) return -1;
    TPacked* file = PackedFile(source);
    if (!file) return -1;
    zip_stat_init(st);
    st->mtime = source.Item->Info.st_mtime;
    st->size = file->Size;
    st->comp_size = file->CompressedSize;
    st->crc = file->Crc;
    st->comp_method = ZIP_CM_DEFLATE;
    st->valid |= ZIP_STAT_MTIME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    return sizeof(zip_stat_t);
  }
  case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
    auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &source.Error);
    if (!attributes) return -1;
    attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
    attributes->general_purpose_bit_flags = source.Packer->LevelFlags();
    attributes->general_purpose_bit_mask = 6;
    return sizeof(zip_file_attributes_t);
  }
  case ZIP_SOURCE_ERROR:
    return zip_error_to_data(&source.Error, data, length);
  case ZIP_SOURCE_FREE:
    return 0;
  default:
    zip_error_set(&source.Error, ZIP_ER_OPNOTSUPP, 0);
    return -1;
  }
}

zip_int64_t FileSourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& source = *static_cast<TFileSource*>(state);
  if (source.Packer) return PackedSourceCallback(source, data, length, command);
  switch (command) {
  case ZIP_SOURCE_SUPPORTS:
    return ZIP_SOURCE_SUPPORTS_READABLE;
  case ZIP_SOURCE_OPEN:
  {
    int error = 0;
    source.Fd = os::OpenRegularFile(source.Item->DiskPath, O_RDONLY, nullptr, &error);
    if (!source.Fd.IsOpen()) {
      source.Owner->FailFile(ZE_OPEN, *source.Item, error);
      zip_error_set(&source.Error, ZIP_ER_OPEN, error);
      return -1;
    }
  }
    return 0;
  case ZIP_SOURCE_READ:
    for (;;) {
      ssize_t n = read(source.Fd.Get(), data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        source.Owner->FailFile(ZE_READ, *source.Item, errno);
        zip_error_set(&source.Error, ZIP_ER_READ, errno);
        return -1;
      }
      return n;
    }
  case ZIP_SOURCE_CLOSE:
    source.Fd.Reset(); // read-only: nothing to flush
    return 0;
  case ZIP_SOURCE_STAT: {
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source.Error);
    if (!st) return -1;
    zip_stat_init(st);
    st->mtime = source.Item->Info.st_mtime;
    st->valid |= ZIP_STAT_MTIME;
    return sizeof(zip_stat_t);
  }
  case ZIP_SOURCE_ERROR:
    return zip_error_to_data(&source.Error, data, length);
  case ZIP_SOURCE_FREE:
    return 0;
  default:
    zip_error_set(&source.Error, ZIP_ER_OPNOTSUPP, 0);
    return -1;
  }
}

// The paths a name stands for: each component with '*', '?' or '[' is matched against
// the entries of its folder; the others are taken as they are.
std::vector<std::string> TZipper::Expand(const std::string& pattern) const {
  if (!HasWildcards(pattern)) return {pattern};
  std::vector<std::string> prefixes{pattern[0] == '/' ? "/" : ""};
  std::size_t at = pattern[0] == '/' ? 1 : 0;
  while (at <= pattern.size() && !prefixes.empty()) {
    std::size_t end = pattern.find('/', at);
    if (end == std::string::npos) end = pattern.size();
    const std::string part = pattern.substr(at, end - at);
    const bool last = end == pattern.size();
    std::vector<std::string> next;
    for (const auto& prefix : prefixes) {
      if (part.empty()) {
        next.push_back(prefix);
      } else if (!HasWildcards(part)) {
        next.push_back(prefix + part + (last ? "" : "/"));
      } else {
        std::vector<std::string> children;
        if (!ReadFolder(DiskPath(prefix), children)) continue;
        for (const auto& child : children)
          if (WildMatch(part, child, false)) next.push_back(prefix + child + (last ? "" : "/"));
      }
    }
    prefixes = std::move(next);
    at = end + 1;
  }
  return prefixes;
}

int TZipper::AddItem(const std::string& path, const std::string& stored, const struct stat& info) {
  if (stored.empty()) {
    Say("zip warning: " + path + " has no usable name, skipped\n");
    return ZE_OK;
  }
  if (FArchiveKnown && info.st_dev == FArchiveInfo.st_dev && info.st_ino == FArchiveInfo.st_ino) {
    Say("zip warning: " + path + " is the archive itself, skipped\n");
    return ZE_OK;
  }
  TItem item;
  item.DiskPath = path;
  item.StoredName = stored;
  item.Info = info;
  item.Folder = S_ISDIR(info.st_mode);
  if (!item.Folder) {
    // Fail before anything is written when a file cannot be opened; the source opens it
    // again while the archive is written.
    int error = 0;
    if (!os::OpenRegularFile(path, O_RDONLY, nullptr, &error).IsOpen()) {
      FailFile(ZE_OPEN, item, error);
      return ZE_OPEN;
    }
  }
  // Two files of one call under one name (bare names of different folders, or a name made
  // safe): the later is stored, in the earlier's place, as adding to an archive replaces an
  // entry of the same name; the user did not ask for that and hears of it. A file named
  // twice is stored once.
  const auto [at, fresh] = FStoredNames.emplace(item.StoredName + (item.Folder ? "/" : ""), FItems.size());
  if (!fresh) {
    TItem& earlier = FItems[at->second];
    if (earlier.Info.st_dev == info.st_dev && earlier.Info.st_ino == info.st_ino) return ZE_OK;
    Say("zip warning: " + path + " stored as " + stored + (item.Folder ? "/" : "") + " in place of " +
        earlier.DiskPath + "\n");
    earlier = std::move(item);
    return ZE_OK;
  }
  FItems.push_back(std::move(item));
  return ZE_OK;
}

int TZipper::Walk(const std::string& path, const std::string& stored) {
  std::vector<std::string> children;
  if (!ReadFolder(path, children)) {
    TItem failed;
    failed.DiskPath = path;
    FailFile(ZE_OPEN, failed, errno);
    return ZE_OPEN;
  }
  for (const auto& child : children) {
    const std::string childPath = Join(path, child);
    const std::string childStored = stored.empty() ? child : stored + "/" + child;
    struct stat link {}, info {};
    if (lstat(childPath.c_str(), &link) != 0 && errno == ENOENT) continue; // vanished meanwhile
    // A path longer than the system takes fails here too, instead of being left out.
    if (stat(childPath.c_str(), &info) != 0) {
      TItem failed;
      failed.DiskPath = childPath;
      FailFile(ZE_OPEN, failed, errno);
      return ZE_OPEN;
    }
    if (S_ISDIR(info.st_mode)) {
      if (S_ISLNK(link.st_mode)) {
        // A linked folder could lead back up the tree.
        Say("zip warning: " + childPath + " is a link to a folder, skipped\n");
        continue;
      }
      if (!FOptions.fNoDirEntries && !FOptions.fJunkDir)
        if (int code = AddItem(childPath, childStored, info); code != ZE_OK) return code;
      if (int code = Walk(childPath, childStored); code != ZE_OK) return code;
    } else if (S_ISREG(info.st_mode)) {
      const std::string name = FOptions.fJunkDir ? child : childStored;
      if (int code = AddItem(childPath, name, info); code != ZE_OK) return code;
    } else {
      Say("zip warning: " + childPath + " is not a regular file, skipped\n");
    }
  }
  return ZE_OK;
}

// Adds what one name given by the caller stands for; 12 when it stands for nothing.
int TZipper::Collect(const std::string& name, const std::string& path) {
  const std::string disk = DiskPath(path);
  struct stat link {}, info {};
  if (lstat(disk.c_str(), &link) != 0) return ZE_NONE;
  if (stat(disk.c_str(), &info) != 0) {
    TItem failed;
    failed.DiskPath = disk;
    FailFile(ZE_OPEN, failed, errno); // a link to nothing
    return ZE_OPEN;
  }
  bool changed = false;
  const std::string relative = SafeRelativeName(path, changed);
  // A folder's own path is stored only without junked folders; with them, what it holds is
  // stored under bare names.
  if (S_ISDIR(info.st_mode) && FOptions.fJunkDir) return FOptions.fRecurse ? Walk(disk, "") : ZE_OK;
  if (S_ISDIR(info.st_mode)) {
    if (changed) Say("zip warning: " + name + " stored as " + relative + "\n");
    if (FOptions.fRecurse) return Walk(disk, relative);
    if (relative.empty()) return ZE_OK;
    return AddItem(disk, relative, info);
  }
  if (!S_ISREG(info.st_mode)) {
    TItem failed;
    failed.DiskPath = disk;
    FailFile(ZE_OPEN, failed, ENXIO); // sockets, devices and pipes are not stored
    return ZE_OPEN;
  }
  if (!FOptions.fJunkDir) {
    if (changed) Say("zip warning: " + name + " stored as " + relative + "\n");
    return AddItem(disk, relative, info);
  }
  // Dropping the folders is what the caller asked for and goes unsaid; a bare name that is
  // not the file's own is worth a word (a '\\' in it separates too).
  const std::string stored = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);
  if (stored != path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1))
    Say("zip warning: " + name + " stored as " + stored + "\n");
  return AddItem(disk, stored, info);
}

// Why entry `i` of the archive as libzip opened it cannot be rewritten; empty when it can.
std::string WhyNotRewritable(TArchiveStore& store, zip_t* archive, zip_uint64_t i, const zip::TEntryRecord& record,
                             const zip::TDirectory& directory) {
  if (record.Damage != zip::TVerdict::Sound) return zip::VerdictText(record.Damage);
  if (directory.Overlaps[i])
    return zip::VerdictText(zip::OverlapVerdict(directory, record.LocalOffset, record.Name.size(), record.CompressedSize));
  const auto check = zip::CheckLocalHeader(store.File(), directory.Shift,
                                           zip::TExpectedHeader::Of(record, directory.Bounds[i]),
                                           directory.StoredDirectoryOffset());
  if (check.Finding.Verdict != zip::TVerdict::Sound) return zip::FindingText(check.Finding);
  if (record.Name.find('\0') != std::string::npos) return "its name holds a NUL byte, which a rewrite would change";
  // libzip rewrites from the directory it found: an archive with a second one (a zip64
  // record pointing elsewhere) would lose entries.
  zip_stat_t st;
  const char* raw = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
  if (!raw || raw != record.Name || zip_stat_index(archive, i, ZIP_FL_UNCHANGED, &st) != 0 ||
      st.comp_size != record.CompressedSize || st.size != record.Size || st.crc != record.Crc)
    return "a second directory, which a rewrite would take, disagrees with the end record's";
  return {};
}

int TZipper::OpenArchive(const std::string& archiveName, bool create) {
  FStore = std::make_unique<TArchiveStore>(archiveName);
  if (!FStore->OpenExisting()) {
    const int error = errno;
    Say("zip error: cannot open " + archiveName + ": " + std::strerror(error) + "\n");
    return error == EISDIR ? ZE_CREAT : ZE_OPEN;
  }
  // A rename of the directory editor running meanwhile would be undone by our rename over it.
  if (!FStore->LockForRewrite()) {
    Say("zip error: " + archiveName + " is being changed by another program\n");
    return ZE_OPEN;
  }
  // The archive the zip format unit finds, as the unzip engine and the editor read it.
  zip::TDirectory directory;
  std::vector<zip::TEntryRecord> records;
  if (FStore->Exists() && FStore->Size() > 0) {
    directory = zip::FindDirectory(FStore->File(), true);
    if (!directory.Found()) {
      Say("zip error: " + archiveName + " is not a zip file: " + zip::FindingText(directory.Refusal()) + "\n");
      return ZE_FORM;
    }
    // libzip would rewrite what it reads by rules of its own: an archive whose end record
    // disagrees with its directory is read by us, never rewritten.
    for (const zip::TFinding& warning : directory.Warnings)
      if (warning.Verdict != zip::TVerdict::ExtraBytesInFront) {
        Say("zip error: " + archiveName + ": " + zip::FindingText(warning) + ", not rewritten\n");
        return ZE_FORM;
      }
    zip::TDirectoryReader reader(FStore->File(), directory);
    zip::TCentralRecord record;
    records.reserve(static_cast<std::size_t>(directory.Entries));
    while (reader.Next(record)) {
      records.push_back(zip::TEntryRecord::From(record));
      FEntrySizes.push_back(record.Size);
      FBytesTotal += record.Size;
    }
    if (reader.Failed()) {
      Say("zip error: " + archiveName + ": the directory cannot be read consistently\n");
      return ZE_FORM;
    }
    // A rewrite keeps only the entries: bytes in front of the first one (a stub, another
    // archive), whether its offsets count them or not, would be lost.
    std::uint64_t front = directory.StoredDirectoryOffset();
    for (const zip::TEntryRecord& entry : records) front = std::min(front, entry.LocalOffset);
    if (directory.Shift + front > 0) {
      Say("zip error: " + archiveName + ": " + std::to_string(directory.Shift + front) +
          " bytes in front of the archive would be lost, not rewritten\n");
      return ZE_FORM;
    }
    FStore->SetWindow(directory.Shift, directory.End);
  }
  TZipError error;
  ZipSourcePtr source(FStore->CreateSource(error.Get()));
  if (!source) return ZE_MEM;
  const int flags = create ? ZIP_CREATE : 0;
  FArchive.reset(zip_open_from_source(source.get(), flags, error.Get()));
  if (!FArchive) {
    Say("zip error: " + archiveName + ": " + error.Text() + "\n");
    switch (error.Code()) {
    case ZIP_ER_MEMORY: return ZE_MEM;
    case ZIP_ER_READ:
    case ZIP_ER_SEEK: return ZE_READ;
    case ZIP_ER_EOF: return ZE_EOF;
    default: return ZE_FORM;
    }
  }
  source.release(); // the archive owns it now
  // Never rewrite an archive whose local headers disagree with its directory.
  const zip_int64_t count = zip_get_num_entries(FArchive.get(), 0);
  if (directory.Found()) {
    if (count < 0 || static_cast<std::size_t>(count) != records.size()) {
      Say("zip error: " + archiveName + ": the directory cannot be read consistently\n");
      return ZE_FORM;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      const zip::TEntryRecord& record = records[i];
      const std::string why = WhyNotRewritable(*FStore, FArchive.get(), i, record, directory);
      if (!why.empty()) {
        Say("zip error: " + archiveName + ": entry " + record.Name + ": " + why + "\n");
        return ZE_FORM;
      }
    }
  }
  return ZE_OK;
}

void TZipper::ReportProgress(zip_t*, double fraction, void* state) {
  const auto& self = *static_cast<const TZipper*>(state);
  const std::uint64_t total = self.FEntriesTotal;
  const double done = std::clamp(fraction, 0.0, 1.0);
  self.FProgress->report(self.FProgress->context, static_cast<std::uint64_t>(std::llround(done * double(total))), total,
                         static_cast<std::uint64_t>(done * double(self.FBytesTotal)), self.FBytesTotal);
}

int TZipper::Commit() {
  if (FProgress) {
    // The entries the new archive will hold: those not deleted.
    const zip_int64_t count = zip_get_num_entries(FArchive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i)
      if (zip_get_name(FArchive.get(), static_cast<zip_uint64_t>(i), 0)) ++FEntriesTotal;
    zip_error_clear(FArchive.get());
    zip_register_progress_callback_with_state(FArchive.get(), 0.001, &TZipper::ReportProgress, nullptr, this);
  }
  if (zip_close(FArchive.get()) == 0) {
    FArchive.release(); // zip_close freed it
    return ZE_OK;
  }
  const int zipError = zip_error_code_zip(zip_get_error(FArchive.get()));
  const int zipSystem = zip_error_code_system(zip_get_error(FArchive.get()));
  const std::string reason = zip_error_strerror(zip_get_error(FArchive.get()));
  FArchive.reset(); // discards; the store removes its temporary file
  if (FFailCode != 0) {
    Say("zip error: " + FFailText + "\n");
    return FFailCode;
  }
  if (FStore->FailCode() != 0) {
    Say("zip error: " + FStore->FailText() + "\n");
    return FStore->FailCode();
  }
  Say("zip error: " + reason + "\n");
  switch (zipError) {
  case ZIP_ER_MEMORY: return ZE_MEM;
  case ZIP_ER_ZLIB: return zipSystem == Z_MEM_ERROR ? ZE_MEM : ZE_LOGIC;
  case ZIP_ER_TMPOPEN: return ZE_TEMP;
  case ZIP_ER_WRITE:
  case ZIP_ER_CLOSE: return ZE_WRITE;
  case ZIP_ER_RENAME: return ZE_CREAT;
  case ZIP_ER_OPEN: return ZE_OPEN;
  case ZIP_ER_READ:
  case ZIP_ER_SEEK: return ZE_READ;
  case ZIP_ER_EOF: return ZE_EOF;
  case ZIP_ER_CANCELLED: return ZE_ABORT;
  case ZIP_ER_INCONS:
  case ZIP_ER_NOZIP:
  case ZIP_ER_COMPRESSED_DATA:
  case ZIP_ER_CRC: return ZE_FORM;
  default: return ZE_LOGIC;
  }
}

int TZipper::Delete(const std::string& archiveName, const std::vector<std::string>& patterns) {
  struct stat info {};
  if (stat(archiveName.c_str(), &info) != 0) {
    Say("zip warning: " + archiveName + " not found, nothing to delete\n");
    return ZE_NONE;
  }
  if (int code = OpenArchive(archiveName, false); code != ZE_OK) return code;
  zip_t* archive = FArchive.get();
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count <= 0) {
    Say("zip error: " + archiveName + " has no entries\n");
    return ZE_NAME;
  }
  std::vector<bool> used(patterns.size(), false);
  unsigned deleted = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    std::string raw;
    bool utf8 = false;
    if (!EntryRawName(archive, i, raw, utf8)) return ZE_FORM;
    const std::string name = ArchiveNameToSystem(raw, utf8);
    bool match = false;
    for (std::size_t p = 0; p < patterns.size(); ++p)
      if (WildMatch(patterns[p], raw, false) || (name != raw && WildMatch(patterns[p], name, false))) {
        used[p] = true;
        match = true;
      }
    if (!match) continue;
    if (FCallbacks.service && FCallbacks.service(name.c_str(), 0) != 0) {
      Say("zip: stopped on request\n");
      return ZE_ABORT;
    }
    if (i < FEntrySizes.size()) FBytesTotal -= FEntrySizes[i];
    if (zip_delete(archive, i) != 0)
      return zip_error_code_zip(zip_get_error(archive)) == ZIP_ER_MEMORY ? ZE_MEM : ZE_LOGIC;
    ++deleted;
    Info("deleting: " + name + "\n");
  }
  for (std::size_t p = 0; p < patterns.size(); ++p)
    if (!used[p]) Say("zip warning: name not matched: " + patterns[p] + "\n");
  if (deleted == 0) return ZE_NONE;
  return Commit();
}

int TZipper::StoreItem(const TItem& item) {
  zip_t* archive = FArchive.get();
  std::string name = item.StoredName;
  zip_flags_t encoding = ZIP_FL_ENC_GUESS;
  if (!SystemIsByteTransparent()) {
    name = SystemNameToOem(name);
    encoding = ZIP_FL_ENC_CP437; // stored as OEM bytes, without the UTF-8 flag
  }
  const int level = FOptions.fLevel - '0';
  bool packed = false;
  zip_source_t* source = nullptr;
  if (item.Folder) {
    name += '/';
    source = zip_source_buffer(archive, nullptr, 0, 0);
  } else {
    TFileSource& state = FSources.emplace_back();
    state.Owner = this;
    state.Item = &item;
    zip_error_init(&state.Error);
    if (level > 0 && item.Info.st_size > 0 && static_cast<std::uint64_t>(item.Info.st_size) <= TPacker::kLargest) {
      if (!FPacker) FPacker = std::make_unique<TPacker>(level);
      state.Packer = FPacker.get();
      state.Slot = FPacker->Add(item);
    }
    source = zip_source_function(archive, &FileSourceCallback, &state);
    packed = state.Packer != nullptr;
  }
  if (!source) return ZE_MEM;
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | encoding);
  if (index < 0) {
    zip_source_free(source);
    Say("zip error: cannot add " + item.StoredName + ": " + zip_error_strerror(zip_get_error(archive)) + "\n");
    return zip_error_code_zip(zip_get_error(archive)) == ZIP_ER_MEMORY ? ZE_MEM : ZE_LOGIC;
  }
  const auto at = static_cast<zip_uint64_t>(index);
  int rc = packed ? 0
                  : zip_set_file_compression(archive, at, item.Folder || level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                             static_cast<zip_uint32_t>(item.Folder ? 0 : level));
  rc |= zip_file_set_mtime(archive, at, item.Info.st_mtime, 0);
  const zip_uint32_t dosAttributes = item.Folder ? 0x10 : 0;
  if (FOptions.fExtra) {
    // Unix permissions in the external attributes and the extended time stamp (UTC).
    rc |= zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                           (static_cast<zip_uint32_t>(item.Info.st_mode & 0xFFFF) << 16) | dosAttributes);
    const auto mtime = static_cast<std::uint32_t>(item.Info.st_mtime);
    const zip_uint8_t stamp[5] = {1, static_cast<zip_uint8_t>(mtime), static_cast<zip_uint8_t>(mtime >> 8),
                                  static_cast<zip_uint8_t>(mtime >> 16), static_cast<zip_uint8_t>(mtime >> 24)};
    rc |= zip_file_extra_field_set(archive, at, 0x5455, ZIP_EXTRA_FIELD_NEW, stamp, sizeof stamp,
                                   ZIP_FL_LOCAL | ZIP_FL_CENTRAL);
  } else {
    rc |= zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, dosAttributes);
  }
  if (rc != 0) return zip_error_code_zip(zip_get_error(archive)) == ZIP_ER_MEMORY ? ZE_MEM : ZE_LOGIC;
  Info("  adding: " + item.StoredName + (item.Folder ? "/" : "") + "\n");
  if (!item.Folder) FBytesTotal += static_cast<std::uint64_t>(item.Info.st_size);
  return ZE_OK;
}

int TZipper::Add(const std::string& archiveName, const std::vector<std::string>& names) {
  struct stat info {};
  if (stat(archiveName.c_str(), &info) == 0) {
    FArchiveKnown = true;
    FArchiveInfo = info;
    if (!S_ISREG(info.st_mode)) {
      Say("zip error: " + archiveName + " is not a file\n");
      return ZE_CREAT;
    }
  } else {
    std::string folder = archiveName.rfind('/') == std::string::npos ? "." : archiveName.substr(0, archiveName.rfind('/') + 1);
    struct stat folderInfo {};
    if (stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
      Say("zip error: cannot create " + archiveName + ": no such folder\n");
      return ZE_CREAT;
    }
  }

  // Everything is checked before the archive is touched.
  bool any = false;
  for (const auto& name : names) {
    const auto paths = name.empty() ? std::vector<std::string>{} : Expand(name);
    bool found = false;
    for (const auto& path : paths) {
      const int code = Collect(name, path);
      if (code == ZE_NONE) continue;
      if (code != ZE_OK) {
        Say("zip error: " + FFailText + "\n");
        return code;
      }
      found = true;
    }
    if (!found) Say("zip warning: name not matched: " + name + "\n");
    any = any || found;
  }
  if (!any) return ZE_NONE;
  if (FItems.empty()) return ZE_NONE;

  if (int code = OpenArchive(archiveName, true); code != ZE_OK) return code;
  for (const auto& item : FItems) {
    if (FCallbacks.service &&
        FCallbacks.service(item.StoredName.c_str(), static_cast<std::uint32_t>(item.Info.st_size)) != 0) {
      Say("zip: stopped on request\n");
      return ZE_ABORT;
    }
    if (int code = StoreItem(item); code != ZE_OK) return code;
  }
  const int code = Commit();
  if (code == ZE_OK && FOptions.fVerbose) Say("total: " + std::to_string(FItems.size()) + " entries stored\n");
  return code;
}

int TZipper::Run(const std::string& archiveName, const std::vector<std::string>& names) {
  if (FOptions.fDeleteEntries) {
    // Entry names given by a caller may separate folders with '\\'; the zip format uses '/'.
    std::vector<std::string> patterns = names;
    for (auto& pattern : patterns) std::replace(pattern.begin(), pattern.end(), '\\', '/');
    return Delete(archiveName, patterns);
  }
  return Add(archiveName, names);
}

bool AnyNonzero(std::initializer_list<std::int32_t> values) {
  for (auto v : values)
    if (v != 0) return true;
  return false;
}

} // namespace

extern "C" DV_ENGINE_API int32_t ZpInit(const TZipCallbacks* callbacks) {
  if (!callbacks) return 0;
  auto& state = State();
  std::lock_guard lock(state.Lock);
  state.Callbacks = *callbacks;
  return 1;
}

extern "C" DV_ENGINE_API int32_t ZpSetOptions(const TZipOptions* options) {
  try {
    if (!options) return 0;
    const TZipOptions& o = *options;
    if (o.fLevel < '0' || o.fLevel > '9') return 0;
    if (o.fRecurse != 0 && o.fRecurse != 1) return 0;
    if (o.Date && *o.Date) return 0;
    // What this engine does not provide is refused rather than silently ignored.
    if (AnyNonzero({o.fSuffix, o.fEncrypt, o.fVolume, o.fExcludeDate, o.fIncludeDate, o.fCRLF_LF, o.fLF_CRLF, o.fMove,
                    o.fUpdate, o.fFreshen, o.fJunkSFX, o.fLatestTime, o.fComment, o.fOffsets, o.fEncryption, o.fRepair}))
      return 0;
    auto& state = State();
    std::lock_guard lock(state.Lock);
    state.RootDir = o.szRootDir ? o.szRootDir : "";
    state.TempDir = o.szTempDir ? o.szTempDir : "";
    state.Options = o;
    state.Options.Date = nullptr;
    state.Options.szRootDir = state.RootDir.c_str();
    state.Options.szTempDir = state.TempDir.c_str();
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" DV_ENGINE_API int32_t ZpArchiveWithProgress(int32_t nameCount, const char* archiveName,
                                                       const char* const* names, const TEngineProgress* progress) {
  try {
    IgnoreFileSizeSignal();
    if (nameCount <= 0 || !names || !archiveName || !*archiveName) return ZE_PARMS;
    std::vector<std::string> list;
    for (int32_t i = 0; i < nameCount; ++i) {
      if (!names[i]) return ZE_PARMS;
      list.emplace_back(names[i]);
    }
    // Work on a copy, so that a callback may set options for a later call.
    TZipOptions options;
    TZipCallbacks callbacks;
    std::string rootDir;
    {
      auto& state = State();
      std::lock_guard lock(state.Lock);
      options = state.Options;
      callbacks = state.Callbacks;
      rootDir = state.RootDir;
    }
    options.szRootDir = rootDir.c_str();
    options.szTempDir = nullptr;
    TZipper zipper(options, callbacks, rootDir, progress);
    return zipper.Run(archiveName, list);
  } catch (const std::bad_alloc&) {
    return ZE_MEM;
  } catch (...) {
    return ZE_LOGIC; // no exception may reach a C caller
  }
}

extern "C" DV_ENGINE_API int32_t ZpArchive(int32_t nameCount, const char* archiveName, const char* const* names) {
  return ZpArchiveWithProgress(nameCount, archiveName, names, nullptr);
}
