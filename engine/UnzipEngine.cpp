// The unzip engine: lists, tests and extracts the entries of a zip file through libzip.

#include "engine/ArchiveStore.h"
#include "engine/DataBatch.h"
#include "engine/EngineCommon.h"
#include "engine/EntryData.h"
#include "engine/EntrySelection.h"
#include "engine/ExtractOutput.h"
#include "engine/WorkerPool.h"
#include "engine/ZipEngine.h"
#include "platform/LittleEndian.h"
#include "zipformat/ZipDirectory.h"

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
#include <atomic>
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

// libzip names its archive type `struct zip`: the zip format unit is meant here.
namespace zip = dv::zip;
namespace os = dv::os;

using namespace dv::engine;
using dv::GetU16;

// Below this average an entry's data (local header included), a test is bound by the thread
// that walks and reports the entries, not by inflating.
constexpr std::uint64_t SmallEntryBytes = 16 << 10;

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


bool IsFolderName(const std::string& name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// An entry on its way through testing or extraction: prepared on the calling thread, its
// data work on a worker, then finished (messages, commit) on the calling thread in order.
struct TStep {
  TEntry Entry;
  std::vector<std::pair<int, std::string>> Said; // messages of the preparation, held back
  TBatch* Batch = nullptr;                       // the data work, when there is any (in FBatches)
  std::size_t Job = 0;
  std::unique_ptr<TPendingFile> File;
  bool Tested = false; // a test step whose outcome is to be reported
};

// The steps of a run, made in one piece up front: a run keeps a fixed number on their way,
// and making each anew would grow this thread's heap a page at a time (a system call each).
// A step goes back empty once it is finished.
class TStepPool {
public:
  void Reserve(std::size_t count) {
    FStore = std::make_unique<TStep[]>(count);
    FFree.reserve(count);
    for (std::size_t i = count; i-- > 0;) FFree.push_back(&FStore[i]);
  }
  TStep* Take() {
    if (FFree.empty()) return FExtra.emplace_back(std::make_unique<TStep>()).get();
    TStep* step = FFree.back();
    FFree.pop_back();
    return step;
  }
  void Give(TStep* step) {
    *step = TStep{};
    FFree.push_back(step);
  }

private:
  std::unique_ptr<TStep[]> FStore;
  std::vector<TStep*> FFree;
  std::vector<std::unique_ptr<TStep>> FExtra; // beyond the reserve, should a run ever need more
};

// A step taken from the pool for as long as the object lives, unless handed on.
class TStepLease {
public:
  TStepLease(TStepPool& pool) : FPool(pool), FStep(pool.Take()) {}
  ~TStepLease() {
    if (FStep) FPool.Give(FStep);
  }
  TStepLease(const TStepLease&) = delete;
  TStepLease& operator=(const TStepLease&) = delete;
  TStep& operator*() const { return *FStep; }
  TStep* Release() { return std::exchange(FStep, nullptr); }

private:
  TStepPool& FPool;
  TStep* FStep;
};

class TUnzipper {
public:
  TUnzipper(const TUnzipOptions& options, TUnzipCallbacks* callbacks, const TEngineProgress* progress)
      : FOptions(options), FCallbacks(callbacks), FProgress(progress && progress->report ? progress : nullptr) {}

  std::vector<std::string> Includes, Excludes;

  int Run();

private:
  int ListAll(TEntryFilter& filter);
  int Unreadable();
  template <class Visit>
  bool VisitRecords(Visit&& visit);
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
  void ListEntry(const TEntry& entry);
  // The entry's name for a callback, which takes zero-terminated text: a NUL byte shown as
  // \0, as in the messages, rather than the name cut short there. Such a name is kept in
  // `shown` until the next one.
  static const char* CallbackName(const TEntry& entry, std::string& shown) {
    const std::string& name = entry.Name();
    if (name.find('\0') == std::string::npos) return name.c_str();
    shown = ShownName(name);
    return shown.c_str();
  }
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

  // One more entry is done (reported, whatever its outcome): the bytes of the archive it
  // takes are read.
  void Advance(const TEntry& entry) {
    ++FEntriesDone;
    FBytesDone += zip::TLocalFileHeader::Size + entry.Raw().size() + entry.Record.CompressedSize;
    if (FProgress) FProgress->report(FProgress->context, FEntriesDone, FEntriesTotal, FBytesDone, FBytesTotal);
  }

  const TUnzipOptions& FOptions;
  TUnzipCallbacks* FCallbacks;
  const TEngineProgress* FProgress;
  std::uint64_t FEntriesDone = 0, FEntriesTotal = 0, FBytesDone = 0, FBytesTotal = 0;
  std::unique_ptr<TArchiveStore> FStore;
  ZipPtr FArchive; // after the store: released first
  bool FLibzipTried = false;
  const zip::TDirectory* FDirectory = nullptr;
  std::string FArchiveName;
  std::string FPassword;
  std::vector<unsigned char> FBuffer;
  int FResult = PK_OK;
  unsigned FErrors = 0;
  // The folders of recent entries, open: entries of one folder follow each other or
  // come in turns. The folder of the last entry is shared with its pending file.
  TFolderCache FFolders;
  TFolder FFolder;
  // The names of the files on their way, not yet named: an entry that needs one of them as
  // it will be (its own name, or a folder on its path) waits for the earlier entries.
  std::unordered_map<std::string, unsigned> FPendingNames;
  bool FStopAsked = false; // the caller asked to stop while earlier entries were finished
  int FUmask = -1; // the process's, when known: saves a look at each file's mode
  std::uint32_t FLastStamp = 0;
  std::int64_t FLastTime = 0;
  std::vector<std::pair<int, std::string>>* FHeld = nullptr; // where Say holds messages back
  std::string FListedName, FServicedName; // names of the last callbacks that hold a NUL byte
  TStepPool FStepPool;
  std::deque<TStep*> FSteps; // from the pool, each stays put: its worker reads its record
  std::shared_ptr<TBatch> FOpenBatch;
  std::deque<std::shared_ptr<TBatch>> FBatches; // with steps still to finish, in order
  std::size_t FMaxSteps = 0, FBatchJobs = 0;
  std::unique_ptr<TWorkerPool> FPool; // last: stopped first, before the steps it works on
};


void TUnzipper::ListEntry(const TEntry& entry) {
  const zip::TEntryRecord& record = entry.Record;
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
                                       minute, '/', CallbackName(entry, FListedName), MethodText(record.ActualMethod, record.Flags),
                                       record.Crc, static_cast<char>(record.Flags & zip::FlagEncrypted));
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
  if (count < 0 || static_cast<std::uint64_t>(count) != FDirectory->Entries) {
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
      const std::string shown = ShownName(entry.Name());
      const std::string prompt = "Enter password for " + shown;
      bool given = FCallbacks && FCallbacks->password &&
                   FCallbacks->password(answer.data(), static_cast<std::int32_t>(answer.size()), prompt.c_str(),
                                        shown.c_str()) != 0;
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
  const zip::TEntryRecord& record = entry.Record;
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
    os::TFileDescriptor folder(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    int error = folder.IsOpen() ? 0 : errno;
    for (std::size_t i = 0; i < count && folder.IsOpen(); ++i) {
      // Never follow a link: an existing link named like a folder of the entry could lead
      // out of the extraction folder.
      if (mkdirat(folder.Get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        error = errno;
        creating = true;
        failedAt = i;
        break;
      }
      os::TFileDescriptor next(openat(folder.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.IsOpen()) {
        error = errno;
        failedAt = i;
      }
      folder = std::move(next);
    }
    if (folder.IsOpen()) {
      FFolder = std::make_shared<const os::TFileDescriptor>(std::move(folder));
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
  const zip::TEntryRecord& record = entry.Record;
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
  if (!file.Open()) return PK_ERR;
  const int fd = file.Fd();
  const int code = ReadEntry(entry, [fd, &writeErrno](const unsigned char* data, std::size_t size) {
    return WriteAll(fd, data, size, writeErrno);
  });
  if (code == PK_OK) file.SetModeAndTime();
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
  if (!file.Valid()) {
    const int error = file.Error();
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
  int error = file.Commit();
  if (error == EEXIST) {
    // An earlier entry of the same name was extracted meanwhile: it is an existing file now.
    struct stat existing {};
    if (fstatat(file.FolderFd(), file.Leaf().c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !ReplaceExisting(existing, file.Relative, file.Mtime))
      return;
    file.ReplaceFromNowOn();
    error = file.Commit();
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
  if (FCallbacks && FCallbacks->ServCallBk &&
      FCallbacks->ServCallBk(CallbackName(entry, FServicedName), Clamp32(entry.Record.Size)) != 0) {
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
    FOpenBatch->DirectoryOffset = FDirectory->StoredDirectoryOffset();
    FBatches.push_back(FOpenBatch);
  }
  TDataJob job;
  job.Record = &step.Entry.Record;
  job.DataOffset = step.Entry.DataOffset;
  job.Bound = FDirectory->Bounds[static_cast<std::size_t>(step.Entry.Index)];
  job.File = file;
  FOpenBatch->Jobs.push_back(std::move(job));
  FOpenBatch->Bytes += step.Entry.Record.CompressedSize + (checkHeader ? 30 + step.Entry.Record.Name.size() : 0);
  step.Batch = FOpenBatch.get();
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
  struct TGiveBack {
    TStepPool& Pool;
    TStep* Step;
    ~TGiveBack() { Pool.Give(Step); }
  } owned{FStepPool, FSteps.front()};
  FSteps.pop_front();
  TStep& step = *owned.Step;
  if (TBatch* batch = step.Batch) {
    if (!batch->Submitted) SubmitOpenBatch();
    if (!batch->Finished.load(std::memory_order_acquire)) {
      std::unique_lock lock(batch->Lock);
      batch->Done.wait(lock, [batch] { return batch->Finished.load(std::memory_order_acquire); });
    }
  }
  // The batch goes with its last step.
  struct TBatchEnd {
    std::deque<std::shared_ptr<TBatch>>& Batches;
    const TStep& Step;
    ~TBatchEnd() {
      if (Step.Batch && Step.Job + 1 == Step.Batch->Jobs.size() && !Batches.empty() &&
          Batches.front().get() == Step.Batch)
        Batches.pop_front();
    }
  } batchEnd{FBatches, step};
  struct TForget {
    TUnzipper& Self;
    const TStep& Step;
    ~TForget() {
      if (Step.File) Self.ForgetPendingName(Step.File->Relative);
    }
  } forget{*this, step};
  if (stopped) return false;
  if (!Service(step.Entry)) return false;
  struct TDone {
    TUnzipper& Self;
    const TEntry& Entry;
    ~TDone() { Self.Advance(Entry); }
  } done{*this, step.Entry};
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
    if (!step.File->Valid() && OutOfDescriptors(step.File->Error())) {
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
int TUnzipper::ListAll(TEntryFilter& filter) {
  const bool transparent = SystemIsByteTransparent();
  TSelection selection;
  if (filter.Filtered()) {
    // The include names that match nothing are reported first, and a call whose names
    // all match nothing lists nothing.
    selection = SelectEntries(FStore->File(), *FDirectory, filter, transparent);
    if (!selection.Read) return Unreadable();
    for (const std::string& name : selection.Unmatched) Say(TLevel::Summary, "caution: filename not matched:  " + name + "\n");
    if (selection.Members == 0) return filter.HasIncludes() ? PK_FIND : FResult;
    selection.Report(FCallbacks);
  }
  bool stopped = false;
  const bool read = VisitRecords([&](const zip::TCentralRecord& record) {
    if (!selection.Takes(record.Index)) return true;
    if (!filter.Filtered()) selection.Count(record);
    const TEntry entry(record.Index, zip::TEntryRecord::From(record), transparent);
    if (!Service(entry)) {
      stopped = true;
      return false;
    }
    ListEntry(entry);
    return true;
  });
  if (!read) Raise(Unreadable());
  if (!filter.Filtered()) selection.Report(FCallbacks);
  return FResult;
}

int TUnzipper::Unreadable() {
  Say(TLevel::Error, FArchiveName + ": the directory cannot be read consistently\n");
  return PK_BADERR;
}

template <class Visit>
bool TUnzipper::VisitRecords(Visit&& visit) {
  zip::TDirectoryReader reader(FStore->File(), *FDirectory);
  zip::TCentralRecord record;
  while (reader.Next(record))
    if (!visit(record)) return true;
  return !reader.Failed();
}

int TUnzipper::Run() {
  const std::string archiveName = FOptions.lpszZipFN;
  FArchiveName = archiveName;
  struct stat info {};
  if (stat(archiveName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    Say(TLevel::Error, "cannot find or open " + archiveName + "\n");
    return PK_NOZIP;
  }
  const bool listing = FOptions.nvflag != 0;
  const bool testing = !listing && FOptions.ntflag != 0;
  FStore = std::make_unique<TArchiveStore>(archiveName);
  if (!FStore->OpenExisting() || !FStore->Exists()) {
    Say(TLevel::Error, "cannot open " + archiveName + ": " + std::strerror(errno) + "\n");
    return PK_NOZIP;
  }
  // The archive the one rule of the zip format unit finds; every entry is checked against
  // its directory, whatever lies around it. A directory that disagrees with its end record
  // is read whole, and the disagreement said.
  // Testing and extracting also work out which entries overlap others as the directory is
  // walked (16 bytes an entry while it is).
  const zip::TDirectory directory = zip::FindDirectory(FStore->File(), !listing);
  if (!directory.Found()) {
    Say(TLevel::Error, archiveName + " is not a zip file: " + zip::FindingText(directory.Refusal()) + "\n");
    return PK_NOZIP;
  }
  FDirectory = &directory;
  FStore->SetWindow(directory.Shift, directory.End);
  // What disagrees in the directory is said; a test, which vouches for the archive, counts
  // it as an error of the archive (bytes in front of it, a stub, are no fault).
  for (const zip::TFinding& warning : directory.Warnings) {
    const bool fault = testing && warning.Verdict != zip::TVerdict::ExtraBytesInFront;
    Say(TLevel::Error, (fault ? "error [" : "warning [") + archiveName + "]: " + zip::FindingText(warning) + "\n");
    if (fault) ++FErrors;
    Raise(fault ? PK_BADERR : PK_WARN);
  }
  if (FCallbacks) {
    FCallbacks->TotalSizeComp = FCallbacks->TotalSize = FCallbacks->CompFactor = FCallbacks->NumMembers = 0;
    FCallbacks->cchComment = static_cast<std::uint16_t>(directory.CommentLength);
  }
  if (FOptions.nzflag && directory.CommentLength > 0) {
    std::string comment(static_cast<std::size_t>(directory.CommentLength), '\0');
    if (FStore->File().ReadAt(directory.EndRecordOffset + zip::TEndOfCentralDir::Size, comment.data(), comment.size()))
      Say(TLevel::Error, comment + "\n");
  }
  if (directory.Entries == 0) {
    Say(TLevel::Summary, "warning: " + archiveName + " has no entries\n");
    return PK_WARN;
  }
  TEntryFilter filter(std::move(Includes), std::move(Excludes), FOptions.C_flag != 0);
  if (listing) return ListAll(filter);

  // Select the entries first when names were given: the include names that match nothing
  // are reported, and a call whose names all match nothing does nothing. Without names the
  // totals are counted as the entries go.
  const bool transparent = SystemIsByteTransparent();
  TSelection selection;
  if (filter.Filtered()) {
    selection = SelectEntries(FStore->File(), directory, filter, transparent);
    if (!selection.Read) return Unreadable();
    for (const std::string& name : selection.Unmatched)
      Say(TLevel::Summary, "caution: filename not matched:  " + name + "\n");
    if (selection.Members == 0) return filter.HasIncludes() ? PK_FIND : FResult;
    selection.Report(FCallbacks);
    FEntriesTotal = selection.Members;
    FBytesTotal = selection.EntryBytes;
  } else {
    FEntriesTotal = directory.Entries;
    FBytesTotal = directory.EntryBytes;
  }
  const std::vector<bool>& overlaps = directory.Overlaps;

  os::TFileDescriptor root;
  if (!testing) {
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
    root.Reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FUmask = ProcessUmask();
    if (!root.IsOpen()) {
      Say(TLevel::Error, "error: cannot open extraction folder " + folder + "\n");
      return PK_PARAM;
    }
  }

  // Testing and extracting: the data work of several entries runs on the workers while
  // this thread prepares the next ones. An entry that needs libzip, or an extraction that
  // may ask before replacing a file, is done here in order once the others are reported.
  const bool prompting = !testing && FOptions.PromptToOverwrite && FCallbacks && FCallbacks->replace;
  FBatchJobs = testing ? 1024 : 16;
  FMaxSteps = 4096;
  if (!testing) {
    // A pending file holds a descriptor, and maybe its folder's: with the open folders,
    // they take no more than half of what the process has left.
    const std::size_t spare = FreeDescriptors() / 8;
    FMaxSteps = std::clamp<std::size_t>(spare, 1, 64);
    FBatchJobs = std::min<std::size_t>(FBatchJobs, FMaxSteps);
    FFolders.SetCapacity(std::min<std::size_t>(spare, 128));
  }
  FStepPool.Reserve(FMaxSteps + 2); // on their way, one more before the oldest is finished, one prepared
  // Testing small entries, the workers have less to do than this thread, which walks the
  // directory and reports every entry: one core is left to it. Larger entries keep every
  // core inflating.
  const bool smallEntries = FDirectory->EntryBytes < SmallEntryBytes * std::max<std::uint64_t>(FDirectory->Entries, 1);
  const unsigned workers = testing && smallEntries ? std::max(1u, WorkerCount() - 1) : WorkerCount();
  if (!prompting) FPool = std::make_unique<TWorkerPool>(workers);
  bool stopped = false, ended = false;
  const bool read = VisitRecords([&](const zip::TCentralRecord& record) {
    const std::size_t i = static_cast<std::size_t>(record.Index);
    if (!selection.Takes(i)) return true;
    if (!filter.Filtered()) selection.Count(record);
    if (FResult == PK_DISK || Severity(FResult) >= Severity(PK_MEM)) { // nothing more can succeed
      ended = true;
      return false;
    }
    TStepLease owned(FStepPool);
    TStep& step = *owned;
    step.Entry = TEntry(record.Index, zip::TEntryRecord::From(record), transparent);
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
    const zip::TEntryRecord& stored = entry.Record;
    const bool nothingToTest =
        IsFolderName(entry.Raw()) && stored.CompressedSize == 0 && stored.Size == 0 && stored.Crc == 0;
    // A test's worker compares the local header itself: it reads those bytes anyway.
    const bool workerChecks = testing && !inOrder && !nothingToTest;
    std::string why;
    if (stored.Damage != zip::TVerdict::Sound) {
      why = zip::VerdictText(stored.Damage);
    } else if (overlaps[i]) {
      why = zip::VerdictText(zip::OverlapVerdict(directory, stored.LocalOffset, entry.Raw().size(), stored.CompressedSize));
    } else if (!workerChecks) {
      const auto check = zip::CheckLocalHeader(FStore->File(), directory.Shift,
                                               zip::TExpectedHeader::Of(stored, directory.Bounds[i]),
                                               directory.StoredDirectoryOffset());
      if (check.Finding.Verdict != zip::TVerdict::Sound) why = zip::FindingText(check.Finding);
      entry.DataOffset = check.DataOffset;
      if (check.HasUnixTime) entry.LocalTime = check.UnixTime;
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
      Advance(entry);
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
    FSteps.push_back(owned.Release());
    if (FSteps.size() > FMaxSteps && !FinishFront(false)) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (!read) Raise(Unreadable());
  if (stopped) {
    while (!FSteps.empty()) FinishFront(true);
  } else {
    Drain();
  }
  if (!filter.Filtered()) selection.Report(FCallbacks);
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

extern "C" DV_ENGINE_API int32_t Wiz_SingleEntryUnzipWithProgress(int32_t includeCount, const char* const* includeNames,
                                                                  int32_t excludeCount, const char* const* excludeNames,
                                                                  const TUnzipOptions* options, TUnzipCallbacks* callbacks,
                                                                  const TEngineProgress* progress) {
  try {
    IgnoreFileSizeSignal();
    if (!options || !options->lpszZipFN || !*options->lpszZipFN) return PK_PARAM;
    if (options->ncflag || options->naflag || options->nZIflag) return PK_PARAM;
    TUnzipper unzipper(*options, callbacks, progress);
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

extern "C" DV_ENGINE_API int32_t Wiz_SingleEntryUnzip(int32_t includeCount, const char* const* includeNames,
                                                      int32_t excludeCount, const char* const* excludeNames,
                                                      const TUnzipOptions* options, TUnzipCallbacks* callbacks) {
  return Wiz_SingleEntryUnzipWithProgress(includeCount, includeNames, excludeCount, excludeNames, options, callbacks,
                                          nullptr);
}

extern "C" DV_ENGINE_API uint64_t Wiz_ListedEntrySize(void) { return ListedEntrySize; }
