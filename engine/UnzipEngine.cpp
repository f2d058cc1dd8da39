// The unzip engine: lists, tests and extracts the entries of a zip file through libzip.

#include "engine/ArchiveStore.h"
#include "engine/EngineCommon.h"
#include "engine/EntryData.h"
#include "engine/LocalHeaders.h"
#include "engine/Wildcard.h"
#include "engine/WorkerPool.h"
#include "engine/ZipEngine.h"
#include "platform/LittleEndian.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace dv::engine;
using dv::GetU16;

// Which of two results the call reports: the more serious one.
int Severity(int code) {
  switch (code) {
  case PK_OK: return 0;
  case PK_WARN: return 1;
  case PK_BADPWD: return 2;
  case PK_ERR: return 3;
  case PK_EOF: return 4;
  case PK_BADERR: return 5;
  case PK_ABORT: return 6;
  case PK_DISK: return 7;
  default: return 8; // memory and the like
  }
}

// The size Wiz_ListedEntrySize gives, set while the list callback runs.
thread_local std::uint64_t ListedEntrySize = 0;

const char* MethodText(zip_uint16_t method, std::uint16_t flags) {
  if (method == ZIP_CM_DEFLATE) {
    // Bits 1 and 2 tell how hard the maker compressed.
    static const char* const kDeflate[] = {"Defl:N", "Defl:X", "Defl:F", "Defl:S"};
    return kDeflate[(flags >> 1) & 3];
  }
  switch (method) {
  case ZIP_CM_STORE: return "Stored";
  case ZIP_CM_SHRINK: return "Shrunk";
  case ZIP_CM_REDUCE_1: return "Reduce1";
  case ZIP_CM_REDUCE_2: return "Reduce2";
  case ZIP_CM_REDUCE_3: return "Reduce3";
  case ZIP_CM_REDUCE_4: return "Reduce4";
  case ZIP_CM_IMPLODE: return "Implode";
  case ZIP_CM_DEFLATE: return "Defl:N";
  case ZIP_CM_DEFLATE64: return "Def64#";
  case ZIP_CM_BZIP2: return "BZip2";
  case ZIP_CM_LZMA: return "LZMA";
  case ZIP_CM_XZ: return "XZ";
  case 93: return "Zstd";
  case ZIP_CM_PPMD: return "PPMd";
  default: return "Unk:???";
  }
}

std::uint32_t Clamp32(zip_uint64_t value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

bool IsFolderName(const std::string& name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// One entry of the directory as the engine works on it.
struct TEntry {
  zip_uint64_t Index = 0;
  TDirectoryRecord Record;
  std::uint64_t DataOffset = 0;
  std::int64_t LocalTime = INT64_MIN; // the local header's extended time stamp, when it has one
  const std::string& Raw() const { return Record.Name; }
  // The name in the system's code page: the stored one where the system takes its bytes as
  // they are (no copy is made then).
  const std::string& Name() const { return FConverted ? FName : Record.Name; }
  TEntry() = default;
  TEntry(zip_uint64_t index, TDirectoryRecord&& record, bool transparent)
      : Index(index), Record(std::move(record)), FConverted(!transparent) {
    if (FConverted) FName = ArchiveNameToSystem(Record.Name, (Record.Flags & 0x800) != 0);
  }

private:
  std::string FName;
  bool FConverted = false;
};

// A name beside `leaf` for a file that is complete but not yet in place.
std::string SideName(const std::string& leaf) { return "." + leaf.substr(0, 200) + SideSuffix(".dvx"); }

// The file an entry is written to. It is written unnamed (O_TMPFILE) and gets its name
// only once complete, so a kill, a full disk or a damaged entry leaves no partial file and
// never destroys the file it would have replaced. Where the file system has no unnamed
// files, it is written under a temporary name beside its own, removed on failure.
class TOutputFile {
public:
  // `dir` keeps the folder open until the commit, which may come after the engine has
  // moved on to other folders (null: `dirFd` outlives the file anyway).
  TOutputFile(std::shared_ptr<const TUniqueFd> dir, int dirFd, const std::string& leaf, bool exists, mode_t mode)
      : FDir(std::move(dir)), FDirFd(dirFd), FLeaf(leaf), FExists(exists), FMode(mode) {}
  // Creates the file (on a worker, or on the calling thread); false when it cannot, with
  // the reason in Error().
  bool Open() {
    FFd = TUniqueFd(openat(FDirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, FMode));
    FUnnamed = FFd.Valid();
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (unsigned attempt = 0; !FFd.Valid() && attempt < 100; ++attempt) {
      FName = SideName(FLeaf);
      FFd = TUniqueFd(openat(FDirFd, FName.c_str(), flags, FMode));
      if (!FFd.Valid() && errno != EEXIST) break;
    }
    FError = FFd.Valid() ? 0 : errno;
    if (!FFd.Valid()) FName.clear();
    return FFd.Valid();
  }
  ~TOutputFile() {
    if (!FCommitted && !FName.empty()) unlinkat(FDirFd, FName.c_str(), 0);
  }
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  int Fd() const { return FFd.Get(); }
  bool Valid() const { return FFd.Valid(); }
  int Error() const { return FError; }
  // Names the file (replacing an existing one by rename) and closes it; 0 or an errno
  // value. EEXIST: a file of its name appeared since it was found missing (an earlier
  // entry of the same name); ReplaceFromNowOn() and a second Commit() replace it.
  void ReplaceFromNowOn() { FExists = true; }
  int DirFd() const { return FDirFd; }
  const std::string& Leaf() const { return FLeaf; }
  int Commit() {
    if (FUnnamed) {
      // A new file takes its own name at once; one that replaces another first takes a
      // name beside it, and the rename below replaces in one step.
      for (unsigned attempt = 0; FName.empty(); ++attempt) {
        const std::string name = FExists ? SideName(FLeaf) : FLeaf;
        if (LinkUnnamed(name) == 0) FName = name;
        else if (errno != EEXIST || !FExists || attempt >= 100) return errno;
      }
    }
    if (FFd.Valid() && FFd.Close() != 0) return errno; // the destructor removes what was named
    if (FName != FLeaf) {
      // A new file does not replace one that appeared meanwhile, as above.
      int moved = FExists ? renameat(FDirFd, FName.c_str(), FDirFd, FLeaf.c_str())
                          : renameat2(FDirFd, FName.c_str(), FDirFd, FLeaf.c_str(), RENAME_NOREPLACE);
      if (moved != 0 && !FExists && errno == EINVAL) // a file system without that choice
        moved = renameat(FDirFd, FName.c_str(), FDirFd, FLeaf.c_str());
      if (moved != 0) return errno;
    }
    FCommitted = true;
    return 0;
  }

private:
  int LinkUnnamed(const std::string& name) {
    if (linkat(FFd.Get(), "", FDirFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return -1;
    // Without the capability that AT_EMPTY_PATH needs, through the process's own view.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", FFd.Get());
    return linkat(AT_FDCWD, path, FDirFd, name.c_str(), AT_SYMLINK_FOLLOW);
  }

  std::shared_ptr<const TUniqueFd> FDir;
  int FDirFd;
  std::string FLeaf;
  bool FExists;
  mode_t FMode;
  bool FUnnamed = false;
  std::string FName; // the name the file has on disk, empty while it has none
  TUniqueFd FFd;
  int FError = 0;
  bool FCommitted = false;
};

// The process's umask as the kernel reports it (reading it with umask() would change it
// for a moment under other threads); -1 when it does not say.
int ProcessUmask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return -1;
  char line[256];
  int mask = -1;
  unsigned value = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<int>(value & 0777);
      break;
    }
  std::fclose(status);
  return mask;
}

// Whether a link made at `depth` folders below the extraction folder and pointing to
// `target` resolves inside the extraction folder. Only ".." at the start of the target
// is allowed: the folders above the link are real folders made by the extraction, so
// climbing them goes where it seems to, while a ".." after a component that may itself
// be a link could climb out of the folder.
bool LinkStaysInside(const std::string& target, std::size_t depth) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos) return false;
  std::size_t ups = 0;
  bool descended = false;
  for (std::size_t at = 0; at <= target.size();) {
    std::size_t end = target.find('/', at);
    if (end == std::string::npos) end = target.size();
    const std::string_view part(target.data() + at, end - at);
    if (part == "..") {
      if (descended) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    at = end + 1;
  }
  return ups <= depth;
}

// An extracted file between its creation and its commit.
struct TPendingFile {
  TPendingFile(std::shared_ptr<const TUniqueFd> dir, int folder, const std::string& leaf, bool exists, mode_t mode)
      : Temp(std::move(dir), folder, leaf, exists, mode) {}
  TOutputFile Temp;
  std::string Relative;
  bool KeepMode = false; // a stored mode that is more restrictive than the created one holds
  int Stored = -1;
  int Created = -1; // the permissions it was created with, when known
  std::int64_t Mtime = 0;
};

// Sets a written file's permissions and time before it is named.
void SetModeAndTime(TPendingFile& file) {
  const int fd = file.Temp.Fd();
  if (file.KeepMode && file.Stored >= 0) {
    struct stat created {};
    mode_t mode = 0;
    if (file.Created >= 0) mode = static_cast<mode_t>(file.Created);
    else if (fstat(fd, &created) == 0) mode = created.st_mode & 0777;
    if ((mode & static_cast<mode_t>(file.Stored)) != mode) fchmod(fd, mode & static_cast<mode_t>(file.Stored));
  }
  const timespec times[2] = {{static_cast<time_t>(file.Mtime), 0}, {static_cast<time_t>(file.Mtime), 0}};
  futimens(fd, times);
}

// Writes into `fd`; the sink of an extracted entry.
int WriteAll(int fd, const unsigned char* data, std::size_t size, int& writeErrno) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      writeErrno = errno;
      return PK_DISK;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return PK_OK;
}

// The data work of one entry, done by a worker. The record belongs to the entry's step,
// which is kept until the work is done.
struct TDataJob {
  const TDirectoryRecord* Record = nullptr;
  std::uint64_t DataOffset = 0;
  TPendingFile* File = nullptr; // where extracted bytes go (the step's); null when testing
  int Code = PK_OK;
  std::string Why;
  bool BadHeader = false; // Why tells how the local header disagrees with the record
  int WriteErrno = 0;
};

// Consecutive entries that one worker reads with one read when they lie together.
struct TBatch {
  std::vector<TDataJob> Jobs;
  std::uint64_t Bytes = 0;
  // When set, the worker also compares each entry's local header with its record (the
  // headers lie between the data it reads anyway) and finds where the data starts.
  bool CheckHeaders = false;
  std::uint64_t DirectoryOffset = 0;
  bool Submitted = false;
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
};

// Compares a job's local header with its record and sets where its data starts; the
// header is taken from `block` (`have` bytes of the archive from `first`) when it lies
// there, else read. Runs on a worker.
void CheckJobHeader(TDataJob& job, const TArchiveStore& store, const unsigned char* block, std::uint64_t first,
                    std::uint64_t have, std::uint64_t directoryOffset) {
  const TDirectoryRecord& record = *job.Record;
  const std::uint64_t at = record.LocalOffset;
  const auto inBlock = [&](std::uint64_t position, std::uint64_t length) {
    return block && position >= first && position + length <= first + have;
  };
  unsigned char fixed[30];
  const unsigned char* header = inBlock(at, 30) ? block + (at - first) : nullptr;
  if (!header && store.ReadDirect(at, fixed, 30) == 30) header = fixed;
  if (!header) {
    job.Why = "no local header where the directory says";
  } else {
    const std::uint64_t nameLength = GetU16(header + 26), extraLength = GetU16(header + 28);
    std::vector<unsigned char> variable;
    const unsigned char* name = nullptr;
    const unsigned char* extra = nullptr;
    if (inBlock(at + 30, nameLength + extraLength)) {
      name = block + (at + 30 - first);
      extra = name + nameLength;
    } else {
      variable.resize(nameLength + extraLength);
      const zip_int64_t n = store.ReadDirect(at + 30, variable.data(), variable.size());
      if (n >= 0 && static_cast<std::uint64_t>(n) >= nameLength) name = variable.data();
      if (n >= 0 && static_cast<std::uint64_t>(n) == variable.size()) extra = variable.data() + nameLength;
    }
    job.Why = CheckLocalHeader(header, name, extra, record, &job.DataOffset, nullptr);
    if (job.Why.empty() && job.DataOffset + record.CompressedSize > directoryOffset) job.Why = "its data runs into the directory";
  }
  if (!job.Why.empty()) {
    job.Code = PK_BADERR;
    job.BadHeader = true;
  }
}

// Runs on a worker; whatever happens, it ends by marking the batch finished.
void RunBatch(TBatch& batch, const TArchiveStore& store) noexcept {
  constexpr std::uint64_t kOneRead = 8 << 20;
  // Room for each local header's extra field, which only the header itself tells.
  constexpr std::uint64_t kExtraRoom = 64;
  std::size_t next = 0;
  try {
    std::uint64_t first = UINT64_MAX, end = 0;
    for (const auto& job : batch.Jobs) {
      const TDirectoryRecord& record = *job.Record;
      const std::uint64_t from = batch.CheckHeaders ? record.LocalOffset : job.DataOffset;
      const std::uint64_t data = batch.CheckHeaders ? record.LocalOffset + 30 + record.Name.size() + kExtraRoom : job.DataOffset;
      first = std::min(first, from);
      end = std::max(end, data + record.CompressedSize);
    }
    // Entries that lie together are read with one read.
    std::vector<unsigned char> block;
    std::uint64_t have = 0;
    if (first < end && end - first <= kOneRead && end - first <= 2 * batch.Bytes + (64 << 10)) {
      block.resize(static_cast<std::size_t>(end - first));
      const zip_int64_t n = store.ReadDirect(first, block.data(), block.size());
      have = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    }
    for (; next < batch.Jobs.size(); ++next) {
      TDataJob& job = batch.Jobs[next];
      if (batch.CheckHeaders) {
        CheckJobHeader(job, store, have > 0 ? block.data() : nullptr, first, have, batch.DirectoryOffset);
        if (job.BadHeader) continue;
      }
      TRawData raw{&store, job.DataOffset, nullptr};
      if (job.DataOffset >= first && job.DataOffset + job.Record->CompressedSize <= first + have)
        raw.InMemory = block.data() + (job.DataOffset - first);
      TDataSink sink;
      if (job.File) {
        // The file is made here too: creating many files costs the file system more than
        // writing them, and the workers do it side by side. It is named in order later.
        if (!job.File->Temp.Open()) {
          job.Code = PK_ERR;
          continue;
        }
        sink = [&job, fd = job.File->Temp.Fd()](const unsigned char* data, std::size_t size) {
          return WriteAll(fd, data, size, job.WriteErrno);
        };
      }
      job.Code = ReadEntryData(*job.Record, raw, sink, job.Why);
      if (job.File && job.Code == PK_OK) SetModeAndTime(*job.File);
    }
  } catch (...) {
    for (; next < batch.Jobs.size(); ++next) batch.Jobs[next].Code = PK_MEM;
  }
  std::lock_guard lock(batch.Lock);
  batch.Finished = true;
  batch.Done.notify_all();
}

// How many more descriptors the process may open: its limit less those open now.
std::size_t FreeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  std::size_t open = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* item = readdir(fds))
      if (item->d_name[0] != '.') ++open;
    closedir(fds);
  }
  return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur) - open : 0;
}

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// Open folders by their path below the extraction folder, the least recently used
// closed first.
class TFolderCache {
public:
  void SetCapacity(std::size_t capacity) {
    FCapacity = std::max<std::size_t>(capacity, 1);
    while (FByPath.size() > FCapacity) DropOldest();
  }
  // Closes what no pending file holds: for when descriptors run out.
  void Clear() {
    FByPath.clear();
    FOrder.clear();
  }
  std::shared_ptr<TUniqueFd> Find(const std::string& path) {
    const auto found = FByPath.find(path);
    if (found == FByPath.end()) return nullptr;
    FOrder.splice(FOrder.begin(), FOrder, found->second);
    return found->second->second;
  }
  void Add(const std::string& path, std::shared_ptr<TUniqueFd> folder) {
    if (FByPath.size() >= FCapacity) DropOldest();
    FOrder.emplace_front(path, std::move(folder));
    FByPath[path] = FOrder.begin();
  }

private:
  void DropOldest() {
    FByPath.erase(FOrder.back().first);
    FOrder.pop_back();
  }
  std::size_t FCapacity = 128;
  std::list<std::pair<std::string, std::shared_ptr<TUniqueFd>>> FOrder; // most recent first
  std::unordered_map<std::string, decltype(FOrder)::iterator> FByPath;
};

// An entry on its way through testing or extraction: prepared on the calling thread, its
// data work on a worker, then finished (messages, commit) on the calling thread in order.
struct TStep {
  TEntry Entry;
  std::vector<std::pair<int, std::string>> Said; // messages of the preparation, held back
  std::shared_ptr<TBatch> Batch;                 // the data work, when there is any
  std::size_t Job = 0;
  std::unique_ptr<TPendingFile> File;
  bool Tested = false; // a test step whose outcome is to be reported
};

class TUnzipper {
public:
  TUnzipper(const TUnzipOptions& options, TUnzipCallbacks* callbacks) : FOptions(options), FCallbacks(callbacks) {}

  std::vector<std::string> Includes, Excludes;

  int Run();

private:
  int ListAll();
  enum class TLevel { Info, Summary, Error };

  void Say(TLevel level, const std::string& text) {
    const int quiet = FOptions.fQuiet;
    if (level == TLevel::Info && quiet > 0) return;
    if (level == TLevel::Summary && quiet > 1) return;
    // A name may hold a NUL byte; shown as such, it would end the message there.
    if (text.find('\0') != std::string::npos) return Say(level, ShownName(text));
    if (FHeld) {
      FHeld->emplace_back(static_cast<int>(level), text);
      return;
    }
    if (FCallbacks && FCallbacks->print) FCallbacks->print(text.c_str(), static_cast<std::uint32_t>(text.size()));
  }
  bool Quiet(TLevel level) const {
    return (level == TLevel::Info && FOptions.fQuiet > 0) || (level == TLevel::Summary && FOptions.fQuiet > 1) ||
           !FCallbacks || !FCallbacks->print;
  }
  void Raise(int code) {
    if (Severity(code) > Severity(FResult)) FResult = code;
  }
  bool Matches(const std::vector<std::string>& patterns, const TEntry& entry, std::vector<bool>* used) const;
  void ListEntry(const TEntry& entry);
  zip_t* Libzip();
  int ReadEntry(const TEntry& entry, const TDataSink& sink);
  int ReadThroughLibzip(const TEntry& entry, const TDataSink& sink);
  bool Service(const TEntry& entry);
  std::unique_ptr<TPendingFile> PrepareExtract(int rootFd, const TEntry& entry);
  int WriteHere(TPendingFile& file, const TEntry& entry, int& writeErrno);
  bool ReplaceExisting(const struct stat& existing, const std::string& relative, std::int64_t mtime);
  void FinishExtract(TPendingFile& file, const TEntry& entry, int code, int writeErrno);
  void ExtractLink(int folder, const std::string& leaf, const std::string& relative, std::size_t depth,
                   const TEntry& entry, bool exists);
  int OpenFolderPath(int rootFd, const std::vector<std::string>& parts, std::size_t count, const std::string& shown);
  std::int64_t ModificationTime(const TEntry& entry);
  void AddJob(TStep& step, TPendingFile* file, bool checkHeader = false);
  void SubmitOpenBatch();
  bool FinishFront(bool stopped);
  bool Drain();
  bool DrainBefore();
  bool NeedsPendingName(const std::vector<std::string>& parts) const;
  void ForgetPendingName(const std::string& relative);

  const TUnzipOptions& FOptions;
  TUnzipCallbacks* FCallbacks;
  std::unique_ptr<TArchiveStore> FStore;
  ZipPtr FArchive; // after the store: released first
  bool FLibzipTried = false;
  const TArchiveLayout* FLayout = nullptr;
  std::string FArchiveName;
  std::string FPassword;
  std::vector<unsigned char> FBuffer;
  int FResult = PK_OK;
  unsigned FErrors = 0;
  // The folders of recent entries, open: entries of one folder follow each other or
  // come in turns. The folder of the last entry is shared with its pending file.
  TFolderCache FFolders;
  std::shared_ptr<TUniqueFd> FFolder;
  // The names of the files on their way, not yet named: an entry that needs one of them as
  // it will be (its own name, or a folder on its path) waits for the earlier entries.
  std::unordered_map<std::string, unsigned> FPendingNames;
  bool FStopAsked = false; // the caller asked to stop while earlier entries were finished
  int FUmask = -1; // the process's, when known: saves a look at each file's mode
  std::uint32_t FLastStamp = 0;
  std::int64_t FLastTime = 0;
  std::vector<std::pair<int, std::string>>* FHeld = nullptr; // where Say holds messages back
  std::deque<std::unique_ptr<TStep>> FSteps; // each stays put: its worker reads its record
  std::shared_ptr<TBatch> FOpenBatch;
  std::size_t FMaxSteps = 0, FBatchJobs = 0;
  std::unique_ptr<TWorkerPool> FPool; // last: stopped first, before the steps it works on
};

bool TUnzipper::Matches(const std::vector<std::string>& patterns, const TEntry& entry, std::vector<bool>* used) const {
  const bool ignoreCase = FOptions.C_flag != 0;
  bool any = false;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (WildMatch(patterns[i], entry.Name(), ignoreCase) ||
        (entry.Raw() != entry.Name() && WildMatch(patterns[i], entry.Raw(), ignoreCase))) {
      any = true;
      if (used) (*used)[i] = true;
      else break;
    }
  }
  return any;
}

void TUnzipper::ListEntry(const TEntry& entry) {
  const TDirectoryRecord& record = entry.Record;
  // The stamp as stored, without a round trip through the time zone.
  const std::uint32_t month = (record.DosDate >> 5) & 15, day = record.DosDate & 31, year = 1980u + (record.DosDate >> 9);
  const std::uint32_t hour = record.DosTime >> 11, minute = (record.DosTime >> 5) & 63;
  int factor = 0;
  if (record.Size > 0)
    factor = static_cast<int>(std::lround(100.0 * (1.0 - static_cast<double>(record.CompressedSize) / static_cast<double>(record.Size))));
  struct TListedSizeScope {
    explicit TListedSizeScope(zip_uint64_t size) { ListedEntrySize = size; }
    ~TListedSizeScope() { ListedEntrySize = 0; }
  } listedSize(record.Size);
  if (FCallbacks && FCallbacks->SendApplicationMessage)
    FCallbacks->SendApplicationMessage(Clamp32(record.Size), Clamp32(record.CompressedSize), factor, month, day, year, hour,
                                       minute, '/', entry.Name().c_str(), MethodText(record.ActualMethod, record.Flags),
                                       record.Crc, static_cast<char>(record.Flags & 1));
}

// libzip reads what our own data path does not (encryption, bzip2, ...); it is opened
// on the first such entry, over the same window of the file.
zip_t* TUnzipper::Libzip() {
  if (FArchive || FLibzipTried) return FArchive.get();
  FLibzipTried = true;
  TZipError error;
  ZipSourcePtr source(FStore->CreateSource(error.Get()));
  if (!source) return nullptr;
  ZipPtr archive(zip_open_from_source(source.get(), ZIP_RDONLY, error.Get()));
  if (!archive) {
    Say(TLevel::Error, FArchiveName + ": " + error.Text() + "\n");
    return nullptr;
  }
  source.release(); // the archive owns it now
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != FLayout->Count) {
    Say(TLevel::Error, FArchiveName + ": the directory cannot be read consistently\n");
    return nullptr;
  }
  FArchive = std::move(archive);
  return FArchive.get();
}

// Reads the whole entry into `sink` (which returns 0 or a PK_ code) and classifies the
// outcome, with a message for a failure.
int TUnzipper::ReadEntry(const TEntry& entry, const TDataSink& sink) {
  if (!DataPathReads(entry.Record)) return ReadThroughLibzip(entry, sink);
  std::string why;
  const int code = ReadEntryData(entry.Record, TRawData{FStore.get(), entry.DataOffset, nullptr}, sink, why);
  if (!why.empty()) Say(TLevel::Error, "   error: " + entry.Name() + "  " + why + "\n");
  return code;
}

int TUnzipper::ReadThroughLibzip(const TEntry& entry, const TDataSink& sink) {
  zip_t* archive = Libzip();
  if (!archive) return PK_BADERR;
  zip_stat_t st;
  if (zip_stat_index(archive, entry.Index, ZIP_FL_ENC_RAW, &st) != 0) {
    Say(TLevel::Error, "error: cannot read directory entry " + std::to_string(entry.Index) + "\n");
    return PK_BADERR;
  }
  // libzip 1.7 leaks memory when asked to open an entry it cannot decrypt or decompress:
  // such an entry is refused before it gets that far.
  if ((st.encryption_method != ZIP_EM_NONE && !zip_encryption_method_supported(st.encryption_method, 0)) ||
      !zip_compression_method_supported(st.comp_method, 0)) {
    Say(TLevel::Error, "   skipping: " + entry.Name() + "  unsupported method\n");
    return PK_ERR;
  }
  ZipFilePtr file;
  if (st.encryption_method != ZIP_EM_NONE) {
    if (!FPassword.empty()) file.reset(zip_fopen_index_encrypted(archive, entry.Index, 0, FPassword.c_str()));
    if (!file) {
      zip_error_clear(archive);
      std::vector<char> answer(256, '\0');
      const std::string prompt = "Enter password for " + entry.Name();
      bool given = FCallbacks && FCallbacks->password &&
                   FCallbacks->password(answer.data(), static_cast<std::int32_t>(answer.size()), prompt.c_str(),
                                        entry.Name().c_str()) != 0;
      answer.back() = '\0';
      if (!given || answer[0] == '\0') {
        Say(TLevel::Error, "   skipping: " + entry.Name() + "  unable to get password\n");
        return PK_BADPWD;
      }
      FPassword = answer.data();
      file.reset(zip_fopen_index_encrypted(archive, entry.Index, 0, FPassword.c_str()));
      if (!file && zip_error_code_zip(zip_get_error(archive)) == ZIP_ER_WRONGPASSWD) {
        Say(TLevel::Error, "   skipping: " + entry.Name() + "  incorrect password\n");
        FPassword.clear();
        return PK_BADPWD;
      }
    }
  } else {
    file.reset(zip_fopen_index(archive, entry.Index, 0));
  }
  if (!file) {
    const int code = zip_error_code_zip(zip_get_error(archive));
    const std::string reason = zip_error_strerror(zip_get_error(archive));
    zip_error_clear(archive);
    switch (code) {
    case ZIP_ER_MEMORY: return PK_MEM;
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
      Say(TLevel::Error, "   skipping: " + entry.Name() + "  unsupported method (" + reason + ")\n");
      return PK_ERR;
    case ZIP_ER_INCONS:
    case ZIP_ER_NOZIP:
      Say(TLevel::Error, "   error: " + entry.Name() + "  bad local header (" + reason + ")\n");
      return PK_BADERR;
    case ZIP_ER_EOF:
      Say(TLevel::Error, "   error: " + entry.Name() + "  unexpected end of file\n");
      return PK_EOF;
    default:
      Say(TLevel::Error, "   error: " + entry.Name() + "  " + reason + "\n");
      return PK_ERR;
    }
  }
  if (FBuffer.empty()) FBuffer.resize(256 * 1024);
  zip_uint64_t total = 0;
  int readError = ZIP_ER_OK;
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), FBuffer.data(), FBuffer.size());
    if (n < 0) {
      readError = zip_error_code_zip(zip_file_get_error(file.get()));
      break;
    }
    if (n == 0) break;
    total += static_cast<zip_uint64_t>(n);
    if (sink)
      if (const int sinkCode = sink(FBuffer.data(), static_cast<std::size_t>(n)); sinkCode != PK_OK) return sinkCode;
  }
  const int closeError = zip_fclose(file.release());
  const int error = readError != ZIP_ER_OK ? readError : closeError;
  const bool shortData = (st.valid & ZIP_STAT_SIZE) && total < st.size;
  if (shortData && (error == ZIP_ER_OK || error == ZIP_ER_CRC || error == ZIP_ER_INCONS || error == ZIP_ER_EOF)) {
    Say(TLevel::Error, "   error: " + entry.Name() + "  unexpected end of data\n");
    return PK_EOF;
  }
  switch (error) {
  case ZIP_ER_OK:
    if ((st.valid & ZIP_STAT_SIZE) && total != st.size) {
      Say(TLevel::Error, "   error: " + entry.Name() + "  data longer than recorded\n");
      return PK_ERR;
    }
    return PK_OK;
  case ZIP_ER_MEMORY: return PK_MEM;
  case ZIP_ER_CRC:
    Say(TLevel::Error, "   error: " + entry.Name() + "  bad CRC\n");
    return PK_ERR;
  case ZIP_ER_WRONGPASSWD:
    Say(TLevel::Error, "   skipping: " + entry.Name() + "  incorrect password\n");
    return PK_BADPWD;
  default: {
    TZipError reason;
    zip_error_init_with_code(reason.Get(), error);
    Say(TLevel::Error, "   error: " + entry.Name() + "  damaged data (" + reason.Text() + ")\n");
    return PK_ERR;
  }
  }
}

// The entry's modification time: the extended time stamp when it has one, else the
// MS-DOS stamp in local time (consecutive entries often share a stamp: it is converted once).
std::int64_t TUnzipper::ModificationTime(const TEntry& entry) {
  const TDirectoryRecord& record = entry.Record;
  if (record.HasUnixTime) return record.UnixTime;
  if (entry.LocalTime != INT64_MIN) return entry.LocalTime;
  const std::uint32_t stamp = (std::uint32_t{record.DosDate} << 16) | record.DosTime;
  if (stamp != FLastStamp || stamp == 0) {
    std::tm local{};
    local.tm_isdst = -1;
    local.tm_year = ((record.DosDate >> 9) & 127) + 1980 - 1900;
    local.tm_mon = ((record.DosDate >> 5) & 15) - 1;
    local.tm_mday = record.DosDate & 31;
    local.tm_hour = (record.DosTime >> 11) & 31;
    local.tm_min = (record.DosTime >> 5) & 63;
    local.tm_sec = (record.DosTime << 1) & 62;
    FLastTime = mktime(&local);
    FLastStamp = stamp;
  }
  return FLastTime;
}

// The folder for an entry below the extraction folder, created as needed; -1 on failure.
int TUnzipper::OpenFolderPath(int rootFd, const std::vector<std::string>& parts, std::size_t count,
                              const std::string& shown) {
  if (count == 0) return rootFd;
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += parts[i] + "/";
  if ((FFolder = FFolders.Find(path))) return FFolder->Get();
  for (unsigned attempt = 0;; ++attempt) {
    std::size_t failedAt = count;
    bool creating = false;
    TUniqueFd folder(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    int error = folder.Valid() ? 0 : errno;
    for (std::size_t i = 0; i < count && folder.Valid(); ++i) {
      // Never follow a link: an existing link named like a folder of the entry could lead
      // out of the extraction folder.
      if (mkdirat(folder.Get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        error = errno;
        creating = true;
        failedAt = i;
        break;
      }
      TUniqueFd next(openat(folder.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.Valid()) {
        error = errno;
        failedAt = i;
      }
      folder = std::move(next);
    }
    if (folder.Valid()) {
      FFolder = std::make_shared<TUniqueFd>(std::move(folder));
      FFolders.Add(path, FFolder);
      return FFolder->Get();
    }
    // Out of descriptors: close the folders no pending file holds, then finish the
    // pending files.
    if (OutOfDescriptors(error) && attempt == 0) {
      FFolders.Clear();
      continue;
    }
    if (OutOfDescriptors(error) && attempt == 1 && !FSteps.empty()) {
      if (!DrainBefore()) return -1;
      continue;
    }
    if (!creating && failedAt < count && (error == ENOTDIR || error == ELOOP))
      Say(TLevel::Error, "   error: " + parts[failedAt] + " is not a folder, cannot extract " + shown + "\n");
    else
      Say(TLevel::Error, "   error: cannot create folder for " + shown + ": " + std::strerror(error) + "\n");
    Raise(ErrnoIsDiskFull(error) ? PK_DISK : PK_ERR);
    return -1;
  }
}

// Everything of an extraction up to the file that receives the data; null when there is
// nothing to write (a folder, a link, a skipped entry, a failure already reported).
std::unique_ptr<TPendingFile> TUnzipper::PrepareExtract(int rootFd, const TEntry& entry) {
  bool changed = false;
  std::string relative = SafeRelativeName(entry.Name(), changed);
  const bool isFolder = IsFolderName(entry.Raw());
  if (!FOptions.ndflag) {
    if (isFolder) return nullptr;
    if (auto slash = relative.rfind('/'); slash != std::string::npos) relative.erase(0, slash + 1);
  }
  if (FOptions.SpaceToUnderscore)
    for (char& c : relative)
      if (c == ' ') c = '_';
  if (changed) {
    Say(TLevel::Error, "warning: unsafe name " + entry.Name() + " extracted as " + relative + "\n");
    Raise(PK_WARN);
  }
  if (relative.empty()) {
    if (!isFolder || changed) {
      Say(TLevel::Error, "warning: skipping " + entry.Name() + ": no usable name\n");
      Raise(PK_WARN);
    }
    return nullptr;
  }
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= relative.size();) {
    std::size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    parts.push_back(relative.substr(at, end - at));
    at = end + 1;
  }
  if (NeedsPendingName(parts) && !DrainBefore()) return nullptr;
  if (isFolder) {
    if (OpenFolderPath(rootFd, parts, parts.size(), entry.Name()) >= 0) Say(TLevel::Info, "   creating: " + relative + "/\n");
    return nullptr;
  }
  const int folder = OpenFolderPath(rootFd, parts, parts.size() - 1, entry.Name());
  if (folder < 0) return nullptr;
  const std::string& leaf = parts.back();
  const std::int64_t mtime = ModificationTime(entry);

  struct stat existing {};
  bool exists = false;
  if ((exists = fstatat(folder, leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)) {
    if (!ReplaceExisting(existing, relative, mtime)) return nullptr;
  } else if (FOptions.nfflag) {
    return nullptr; // freshen: only files that exist already
  }

  // Never more open than rw-r--r-- (rwxr-xr-x for a program), less the umask.
  const TDirectoryRecord& record = entry.Record;
  const int stored = (record.MadeBy >> 8) == ZIP_OPSYS_UNIX && (record.ExternalAttributes >> 16) != 0
                         ? static_cast<int>((record.ExternalAttributes >> 16) & 0177777)
                         : -1;
  const int type = stored >= 0 ? (stored & S_IFMT) : 0;
  if (type == S_IFLNK) {
    ExtractLink(folder, leaf, relative, parts.size() - 1, entry, exists);
    return nullptr;
  }
  if (type != 0 && type != S_IFREG) {
    Say(TLevel::Error, "   skipping: " + entry.Name() + "  not a regular file (" +
                           (type == S_IFIFO ? "FIFO" : type == S_IFSOCK ? "socket" : "device") + ")\n");
    Raise(PK_WARN);
    return nullptr;
  }
  const bool program = FOptions.fPrivilege && stored >= 0 && (stored & 0111) != 0;
  const mode_t created = program ? 0755 : 0644;
  auto file = std::make_unique<TPendingFile>(folder == rootFd ? nullptr : FFolder, folder, leaf, exists, created);
  file->Relative = relative;
  file->KeepMode = FOptions.fPrivilege != 0;
  ++FPendingNames[relative];
  file->Stored = stored;
  file->Created = FUmask >= 0 ? static_cast<int>(created & ~static_cast<mode_t>(FUmask)) : -1;
  file->Mtime = mtime;
  return file;
}

// Makes the file and writes the entry into it on this thread; a PK_ code.
int TUnzipper::WriteHere(TPendingFile& file, const TEntry& entry, int& writeErrno) {
  if (!file.Temp.Open()) return PK_ERR;
  const int fd = file.Temp.Fd();
  const int code = ReadEntry(entry, [fd, &writeErrno](const unsigned char* data, std::size_t size) {
    return WriteAll(fd, data, size, writeErrno);
  });
  if (code == PK_OK) SetModeAndTime(file);
  return code;
}

// Whether an entry may replace the existing file `relative`: never a folder; otherwise as
// the options say, or the caller when it is asked. Says why not where that is news.
bool TUnzipper::ReplaceExisting(const struct stat& existing, const std::string& relative, std::int64_t mtime) {
  if (S_ISDIR(existing.st_mode)) {
    Say(TLevel::Error, "   error: " + relative + " is a folder, not overwritten\n");
    Raise(PK_ERR);
    return false;
  }
  if ((FOptions.ExtractOnlyNewer || FOptions.nfflag) && existing.st_mtime >= mtime) return false;
  bool replace = FOptions.noflag != 0 || FOptions.ExtractOnlyNewer || FOptions.nfflag;
  if (!replace && FOptions.PromptToOverwrite && FCallbacks && FCallbacks->replace) {
    std::string shown = relative;
    replace = FCallbacks->replace(shown.data()) != 0;
  }
  if (!replace) {
    Say(TLevel::Summary, "   skipping: " + relative + "  exists, not overwritten\n");
    Raise(PK_WARN);
  }
  return replace;
}

// The rest of an extraction once the data is written (or failed): its name.
void TUnzipper::FinishExtract(TPendingFile& file, const TEntry&, int code, int writeErrno) {
  if (!file.Temp.Valid()) {
    const int error = file.Temp.Error();
    Say(TLevel::Error, "   error: cannot create " + file.Relative + ": " + std::strerror(error) + "\n");
    Raise(ErrnoIsDiskFull(error) ? PK_DISK : PK_ERR);
    return;
  }
  if (code == PK_DISK) {
    Say(TLevel::Error, "   error: writing " + file.Relative + ": " + std::strerror(writeErrno) + "\n");
    if (!ErrnoIsDiskFull(writeErrno)) code = PK_ERR;
  }
  if (code != PK_OK) {
    ++FErrors;
    Raise(code);
    return;
  }
  int error = file.Temp.Commit();
  if (error == EEXIST) {
    // An earlier entry of the same name was extracted meanwhile: it is an existing file now.
    struct stat existing {};
    if (fstatat(file.Temp.DirFd(), file.Temp.Leaf().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !ReplaceExisting(existing, file.Relative, file.Mtime))
      return;
    file.Temp.ReplaceFromNowOn();
    error = file.Temp.Commit();
  }
  if (error != 0) {
    Say(TLevel::Error, "   error: writing " + file.Relative + ": " + std::strerror(error) + "\n");
    ++FErrors;
    Raise(ErrnoIsDiskFull(error) ? PK_DISK : PK_ERR);
    return;
  }
  if (!Quiet(TLevel::Info)) Say(TLevel::Info, "  inflating: " + file.Relative + "\n");
}

// A link entry holds its target as data. It is made as a link when the target stays
// inside the extraction folder, else skipped with a warning.
void TUnzipper::ExtractLink(int folder, const std::string& leaf, const std::string& relative, std::size_t depth,
                            const TEntry& entry, bool exists) {
  std::string target;
  bool tooLong = false;
  int code = ReadEntry(entry, [&target, &tooLong](const unsigned char* data, std::size_t size) {
    if (target.size() + size > PATH_MAX) {
      tooLong = true;
      return static_cast<int>(PK_ERR);
    }
    target.append(reinterpret_cast<const char*>(data), size);
    return static_cast<int>(PK_OK);
  });
  if (code != PK_OK) {
    if (tooLong) Say(TLevel::Error, "   error: " + entry.Name() + "  link target too long\n");
    ++FErrors;
    Raise(code);
    return;
  }
  if (!LinkStaysInside(target, depth)) {
    Say(TLevel::Error, "   skipping: " + entry.Name() + "  link to " + target + " leads outside the extraction folder\n");
    Raise(PK_WARN);
    return;
  }
  // A link that replaces a file is made beside it and renamed over it in one step.
  std::string name = leaf;
  int result = 0;
  for (unsigned attempt = 0;; ++attempt) {
    if (exists) name = SideName(leaf);
    result = symlinkat(target.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
    if (result != EEXIST || !exists || attempt >= 100) break;
  }
  const bool made = result == 0;
  if (made && exists && renameat(folder, name.c_str(), folder, leaf.c_str()) != 0) result = errno;
  if (result != 0) {
    if (made && exists) unlinkat(folder, name.c_str(), 0);
    Say(TLevel::Error, "   error: cannot create link " + relative + ": " + std::strerror(result) + "\n");
    ++FErrors;
    Raise(ErrnoIsDiskFull(result) ? PK_DISK : PK_ERR);
    return;
  }
  Say(TLevel::Info, "    linking: " + relative + " -> " + target + "\n");
}

// The service callback before an entry's messages; false when the caller asks to stop.
bool TUnzipper::Service(const TEntry& entry) {
  if (FCallbacks && FCallbacks->ServCallBk && FCallbacks->ServCallBk(entry.Name().c_str(), Clamp32(entry.Record.Size)) != 0) {
    Say(TLevel::Error, "stopped on request\n");
    Raise(PK_ABORT);
    return false;
  }
  return true;
}

void TUnzipper::AddJob(TStep& step, TPendingFile* file, bool checkHeader) {
  if (FOpenBatch && FOpenBatch->CheckHeaders != checkHeader) SubmitOpenBatch();
  if (!FOpenBatch) {
    FOpenBatch = std::make_shared<TBatch>();
    FOpenBatch->Jobs.reserve(FBatchJobs);
    FOpenBatch->CheckHeaders = checkHeader;
    FOpenBatch->DirectoryOffset = FLayout->DirectoryOffset;
  }
  TDataJob job;
  job.Record = &step.Entry.Record;
  job.DataOffset = step.Entry.DataOffset;
  job.File = file;
  FOpenBatch->Jobs.push_back(std::move(job));
  FOpenBatch->Bytes += step.Entry.Record.CompressedSize + (checkHeader ? 30 + step.Entry.Record.Name.size() : 0);
  step.Batch = FOpenBatch;
  step.Job = FOpenBatch->Jobs.size() - 1;
  if (FOpenBatch->Bytes >= (4u << 20) || FOpenBatch->Jobs.size() >= FBatchJobs) SubmitOpenBatch();
}

void TUnzipper::SubmitOpenBatch() {
  if (!FOpenBatch) return;
  FOpenBatch->Submitted = true;
  FPool->Submit([batch = FOpenBatch, store = FStore.get()] { RunBatch(*batch, *store); });
  FOpenBatch.reset();
}

// Waits for the oldest step's data work and reports it: service callback, the messages
// held back, the outcome. False when the caller asked to stop.
bool TUnzipper::FinishFront(bool stopped) {
  const std::unique_ptr<TStep> owned = std::move(FSteps.front());
  FSteps.pop_front();
  TStep& step = *owned;
  if (step.Batch) {
    if (!step.Batch->Submitted) SubmitOpenBatch();
    std::unique_lock lock(step.Batch->Lock);
    step.Batch->Done.wait(lock, [&step] { return step.Batch->Finished; });
  }
  struct TForget {
    TUnzipper& Self;
    const TStep& Step;
    ~TForget() {
      if (Step.File) Self.ForgetPendingName(Step.File->Relative);
    }
  } forget{*this, step};
  if (stopped) return false;
  if (!Service(step.Entry)) return false;
  for (const auto& [level, text] : step.Said) Say(static_cast<TLevel>(level), text);
  if (!step.Batch) return true;
  const TDataJob& job = step.Batch->Jobs[step.Job];
  if (job.BadHeader) {
    Say(TLevel::Error, "   error: " + step.Entry.Name() + ": " + job.Why + "\n");
    ++FErrors;
    Raise(PK_BADERR);
    return true;
  }
  if (!job.Why.empty() && job.Code != PK_DISK) Say(TLevel::Error, "   error: " + step.Entry.Name() + "  " + job.Why + "\n");
  if (step.File) {
    int code = job.Code, writeErrno = job.WriteErrno;
    if (!step.File->Temp.Valid() && OutOfDescriptors(step.File->Temp.Error())) {
      // The workers ran out of descriptors: once the folders no pending file holds are
      // closed, this thread makes the file and reads the entry again, and from now on one
      // entry is on its way at a time.
      FFolders.Clear();
      FFolder.reset();
      FMaxSteps = 0;
      code = WriteHere(*step.File, step.Entry, writeErrno);
    }
    FinishExtract(*step.File, step.Entry, code, writeErrno);
  } else if (job.Code == PK_OK) {
    if (!Quiet(TLevel::Info)) Say(TLevel::Info, "    testing: " + step.Entry.Name() + "   OK\n");
  } else {
    ++FErrors;
    Raise(job.Code);
  }
  return true;
}

// Reports every step still on its way; false when the caller asked to stop.
bool TUnzipper::Drain() {
  bool stopped = false;
  while (!FSteps.empty()) stopped = !FinishFront(stopped) || stopped;
  return !stopped;
}

// Reports every step still on its way before the entry being prepared, whose messages
// are held back meanwhile; false (and FStopAsked) when the caller asked to stop.
bool TUnzipper::DrainBefore() {
  auto* const held = std::exchange(FHeld, nullptr);
  const bool going = Drain();
  FHeld = held;
  if (!going) FStopAsked = true;
  return going;
}

// Whether an entry whose name has these parts needs a file still on its way: one of its
// name, or one named like a folder on its path.
bool TUnzipper::NeedsPendingName(const std::vector<std::string>& parts) const {
  if (FPendingNames.empty()) return false;
  std::string path;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path += '/';
    path += parts[i];
    if (FPendingNames.count(path) != 0) return true;
  }
  return false;
}

void TUnzipper::ForgetPendingName(const std::string& relative) {
  const auto found = FPendingNames.find(relative);
  if (found != FPendingNames.end() && --found->second == 0) FPendingNames.erase(found);
}

// Lists the selected entries straight from the directory, one record at a time.
int TUnzipper::ListAll() {
  const bool filtered = !Includes.empty() || !Excludes.empty();
  const bool transparent = SystemIsByteTransparent();
  std::vector<bool> used(Includes.size(), false), chosen;
  zip_uint64_t totalSize = 0, totalComp = 0, members = 0;
  std::size_t index = 0;
  const auto count = [&](const TDirectoryRecord& record) {
    totalSize += record.Size;
    totalComp += record.CompressedSize;
    ++members;
  };
  const auto setTotals = [&] {
    if (!FCallbacks) return;
    FCallbacks->TotalSize = Clamp32(totalSize);
    FCallbacks->TotalSizeComp = Clamp32(totalComp);
    FCallbacks->NumMembers = Clamp32(members);
    FCallbacks->CompFactor =
        totalSize > 0 && totalComp <= totalSize ? static_cast<std::uint32_t>(std::lround(100.0 * (1.0 - double(totalComp) / double(totalSize)))) : 0;
  };
  if (filtered) {
    // The include names that match nothing are reported first, and a call whose names
    // all match nothing lists nothing.
    chosen.reserve(static_cast<std::size_t>(FLayout->Count));
    const bool read = VisitDirectory(*FStore, *FLayout, [&](TDirectoryRecord&& record) {
      const TEntry entry(index++, std::move(record), transparent);
      const bool take = (Includes.empty() || Matches(Includes, entry, &used)) &&
                        (Excludes.empty() || !Matches(Excludes, entry, nullptr));
      chosen.push_back(take);
      if (take) count(entry.Record);
      return true;
    });
    if (!read) {
      Say(TLevel::Error, FArchiveName + ": the directory cannot be read consistently\n");
      return PK_BADERR;
    }
    for (std::size_t i = 0; i < Includes.size(); ++i)
      if (!used[i]) Say(TLevel::Summary, "caution: filename not matched:  " + Includes[i] + "\n");
    if (members == 0) return Includes.empty() ? FResult : PK_FIND;
    setTotals();
  }
  index = 0;
  bool stopped = false;
  const bool read = VisitDirectory(*FStore, *FLayout, [&](TDirectoryRecord&& record) {
    const std::size_t at = index;
    if (filtered && !chosen[at]) {
      ++index;
      return true;
    }
    if (!filtered) count(record);
    const TEntry entry(index++, std::move(record), transparent);
    if (!Service(entry)) {
      stopped = true;
      return false;
    }
    ListEntry(entry);
    return true;
  });
  if (!read && !stopped) {
    Say(TLevel::Error, FArchiveName + ": the directory cannot be read consistently\n");
    Raise(PK_BADERR);
  }
  if (!filtered) setTotals();
  return FResult;
}

int TUnzipper::Run() {
  const std::string archiveName = FOptions.lpszZipFN;
  FArchiveName = archiveName;
  struct stat info {};
  if (stat(archiveName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    Say(TLevel::Error, "cannot find or open " + archiveName + "\n");
    return PK_NOZIP;
  }
  if (info.st_size < 22) {
    Say(TLevel::Error, archiveName + " is not a zip file: end record not found\n");
    return PK_NOZIP;
  }
  const bool listing = FOptions.nvflag != 0;
  const bool testing = !listing && FOptions.ntflag != 0;
  FStore = std::make_unique<TArchiveStore>(archiveName);
  if (!FStore->OpenExisting() || !FStore->Exists()) {
    Say(TLevel::Error, "cannot open " + archiveName + ": " + std::strerror(errno) + "\n");
    return PK_NOZIP;
  }
  // Only the archive that the last sound end record describes is read; every entry is
  // checked against that directory, whatever lies around the archive.
  // The directory is read record by record; testing and extracting first work out which
  // entries overlap others.
  const TArchiveLayout layout = LocateArchive(*FStore, listing ? TDirectoryKeep::Nothing : TDirectoryKeep::Overlaps);
  if (!layout.Found) {
    Say(TLevel::Error, archiveName + " is not a zip file: no end record with a sound directory found\n");
    return PK_NOZIP;
  }
  FLayout = &layout;
  FStore->SetWindow(layout.Start, layout.End);
  if (!layout.Warning.empty()) {
    Say(TLevel::Summary, "warning [" + archiveName + "]: " + layout.Warning + "\n");
    Raise(PK_WARN);
  }
  const std::size_t count = static_cast<std::size_t>(layout.Count);
  if (FCallbacks) {
    FCallbacks->TotalSizeComp = FCallbacks->TotalSize = FCallbacks->CompFactor = FCallbacks->NumMembers = 0;
    FCallbacks->cchComment = static_cast<std::uint16_t>(layout.CommentLength);
  }
  if (FOptions.nzflag && layout.CommentLength > 0) {
    zip_t* archive = Libzip();
    const char* comment = archive ? zip_get_archive_comment(archive, nullptr, 0) : nullptr;
    if (comment) Say(TLevel::Error, std::string(comment) + "\n");
  }
  if (count == 0) {
    Say(TLevel::Summary, "warning: " + archiveName + " has no entries\n");
    return PK_WARN;
  }
  if (listing) return ListAll();

  // Select the entries first: the include names that match nothing are reported, and a
  // call whose names all match nothing does nothing.
  const bool filtered = !Includes.empty() || !Excludes.empty();
  std::vector<bool> chosen; // by index, when filtered
  std::vector<bool> used(Includes.size(), false);
  zip_uint64_t totalSize = layout.TotalSize, totalComp = layout.TotalCompressed, members = count;
  const bool transparent = SystemIsByteTransparent();
  std::size_t index = 0;
  const auto unreadable = [&] {
    Say(TLevel::Error, archiveName + ": the directory cannot be read consistently\n");
    return PK_BADERR;
  };
  if (filtered) {
    totalSize = totalComp = members = 0;
    chosen.reserve(count);
    const bool read = VisitDirectory(*FStore, layout, [&](TDirectoryRecord&& record) {
      const TEntry entry(index++, std::move(record), transparent);
      const bool take = (Includes.empty() || Matches(Includes, entry, &used)) &&
                        (Excludes.empty() || !Matches(Excludes, entry, nullptr));
      chosen.push_back(take);
      if (take) {
        totalSize += entry.Record.Size;
        totalComp += entry.Record.CompressedSize;
        ++members;
      }
      return true;
    });
    if (!read) return unreadable();
    index = 0;
  }
  for (std::size_t i = 0; i < Includes.size(); ++i)
    if (!used[i]) Say(TLevel::Summary, "caution: filename not matched:  " + Includes[i] + "\n");
  if (members == 0) return Includes.empty() ? FResult : PK_FIND;

  if (FCallbacks) {
    FCallbacks->TotalSize = Clamp32(totalSize);
    FCallbacks->TotalSizeComp = Clamp32(totalComp);
    FCallbacks->NumMembers = Clamp32(members);
    FCallbacks->CompFactor =
        totalSize > 0 && totalComp <= totalSize ? static_cast<std::uint32_t>(std::lround(100.0 * (1.0 - double(totalComp) / double(totalSize)))) : 0;
  }

  TUniqueFd root;
  if (!listing && !testing) {
    std::string folder = FOptions.lpszExtractDir && *FOptions.lpszExtractDir ? FOptions.lpszExtractDir : ".";
    // Create the extraction folder with its missing parents.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
      if (at == folder.size() || folder[at] == '/') {
        const std::string prefix = folder.substr(0, at);
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
          const int mkdirError = errno;
          Say(TLevel::Error, "error: cannot create extraction folder " + folder + ": " + std::strerror(mkdirError) + "\n");
          return ErrnoIsDiskFull(mkdirError) ? PK_DISK : PK_PARAM;
        }
      }
    }
    root = TUniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FUmask = ProcessUmask();
    if (!root.Valid()) {
      Say(TLevel::Error, "error: cannot open extraction folder " + folder + "\n");
      return PK_PARAM;
    }
  }

  // Testing and extracting: the data work of several entries runs on the workers while
  // this thread prepares the next ones. An entry that needs libzip, or an extraction that
  // may ask before replacing a file, is done here in order once the others are reported.
  const bool prompting = !testing && FOptions.PromptToOverwrite && FCallbacks && FCallbacks->replace;
  FBatchJobs = testing ? 512 : 16;
  FMaxSteps = 2048;
  if (!testing) {
    // A pending file holds a descriptor, and maybe its folder's: with the open folders,
    // they take no more than half of what the process has left.
    const std::size_t spare = FreeDescriptors() / 8;
    FMaxSteps = std::clamp<std::size_t>(spare, 1, 64);
    FBatchJobs = std::min<std::size_t>(FBatchJobs, FMaxSteps);
    FFolders.SetCapacity(std::min<std::size_t>(spare, 128));
  }
  if (!prompting) FPool = std::make_unique<TWorkerPool>(WorkerCount());
  bool stopped = false, ended = false;
  const bool read = VisitDirectory(*FStore, layout, [&](TDirectoryRecord&& record) {
    const std::size_t i = index;
    if (filtered && !chosen[i]) {
      ++index;
      return true;
    }
    if (FResult == PK_DISK || Severity(FResult) >= Severity(PK_MEM)) { // nothing more can succeed
      ended = true;
      return false;
    }
    auto owned = std::make_unique<TStep>();
    TStep& step = *owned;
    step.Entry = TEntry(index++, std::move(record), transparent);
    TEntry& entry = step.Entry;
    const bool inOrder = prompting || !DataPathReads(entry.Record);
    if (!inOrder) FHeld = &step.Said;
    struct THeldEnd {
      std::vector<std::pair<int, std::string>>*& Held;
      ~THeldEnd() { Held = nullptr; }
    } heldEnd{FHeld};
    if (inOrder) {
      if (!Drain() || !Service(entry)) {
        stopped = true;
        return false;
      }
    }
    // A folder has no data to test, unless its record says otherwise: then it is read and
    // checked like a file's.
    const TDirectoryRecord& stored = entry.Record;
    const bool nothingToTest =
        IsFolderName(entry.Raw()) && stored.CompressedSize == 0 && stored.Size == 0 && stored.Crc == 0;
    // A test's worker compares the local header itself: it reads those bytes anyway.
    const bool workerChecks = testing && !inOrder && !nothingToTest;
    std::string why;
    if (layout.Overlaps[i]) {
      const std::uint64_t offset = stored.LocalOffset, directory = layout.DirectoryOffset;
      const std::uint64_t header = 30 + entry.Raw().size();
      const bool headerPast = offset >= directory || directory - offset < header;
      if (headerPast)
        why = "bad offset: its local header would lie in the directory or past it";
      else if (directory - offset - header < stored.CompressedSize)
        why = "its data runs into the directory";
      else
        why = "its data overlaps another entry's (possible zip bomb)";
    } else if (!workerChecks) {
      why = CompareLocalHeader(*FStore, stored, &entry.DataOffset, &entry.LocalTime);
      if (why.empty() && entry.DataOffset + stored.CompressedSize > layout.DirectoryOffset)
        why = "its data runs into the directory";
    }
    if (!why.empty()) {
      Say(TLevel::Error, "   error: " + entry.Name() + ": " + why + "\n");
      ++FErrors;
      Raise(PK_BADERR);
    } else if (inOrder) {
      if (testing) {
        const int code = nothingToTest ? PK_OK : ReadEntry(entry, nullptr);
        if (code == PK_OK) {
          Say(TLevel::Info, "    testing: " + entry.Name() + "   OK\n");
        } else {
          ++FErrors;
          Raise(code);
        }
      } else if (auto file = PrepareExtract(root.Get(), entry)) {
        int writeErrno = 0;
        const int code = WriteHere(*file, entry, writeErrno);
        FinishExtract(*file, entry, code, writeErrno);
        ForgetPendingName(file->Relative);
      }
      return true;
    } else if (testing) {
      if (nothingToTest) {
        if (!Quiet(TLevel::Info)) Say(TLevel::Info, "    testing: " + entry.Name() + "   OK\n");
      } else {
        AddJob(step, nullptr, true);
      }
    } else if ((step.File = PrepareExtract(root.Get(), entry))) {
      AddJob(step, step.File.get());
    }
    if (FStopAsked) {
      stopped = true;
      return false;
    }
    FHeld = nullptr;
    FSteps.push_back(std::move(owned));
    if (FSteps.size() > FMaxSteps && !FinishFront(false)) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (!read && !stopped && !ended) Raise(unreadable());
  if (stopped) {
    while (!FSteps.empty()) FinishFront(true);
  } else {
    Drain();
  }
  if (testing) {
    if (FErrors == 0)
      Say(TLevel::Summary, "No errors detected in compressed data of " + archiveName + ".\n");
    else
      Say(TLevel::Summary, std::to_string(FErrors) + " error(s) detected in " + archiveName + ".\n");
  }
  return FResult;
}

bool ReadNames(std::int32_t count, const char* const* names, std::vector<std::string>& out) {
  if (count < 0 || (count > 0 && !names)) return false;
  for (std::int32_t i = 0; i < count; ++i) {
    if (!names[i]) return false;
    // Callers may separate folders with '\'; the zip format uses '/'.
    std::string name = names[i];
    for (char& c : name)
      if (c == '\\') c = '/';
    out.push_back(std::move(name));
  }
  return true;
}

} // namespace

extern "C" DV_ENGINE_API int32_t Wiz_SingleEntryUnzip(int32_t includeCount, const char* const* includeNames,
                                                      int32_t excludeCount, const char* const* excludeNames,
                                                      const TUnzipOptions* options, TUnzipCallbacks* callbacks) {
  try {
    IgnoreFileSizeSignal();
    if (!options || !options->lpszZipFN || !*options->lpszZipFN) return PK_PARAM;
    if (options->ncflag || options->naflag || options->nZIflag) return PK_PARAM;
    TUnzipper unzipper(*options, callbacks);
    if (!ReadNames(includeCount, includeNames, unzipper.Includes) ||
        !ReadNames(excludeCount, excludeNames, unzipper.Excludes))
      return PK_PARAM;
    return unzipper.Run();
  } catch (const std::bad_alloc&) {
    return PK_MEM;
  } catch (...) {
    return PK_BADERR; // no exception may reach a C caller
  }
}

extern "C" DV_ENGINE_API uint64_t Wiz_ListedEntrySize(void) { return ListedEntrySize; }
