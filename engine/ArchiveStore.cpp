#include "engine/ArchiveStore.h"

#include "engine/EngineCommon.h"
#include "engine/ZipEngine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace dv::engine {
namespace {

constexpr std::size_t kBufferLimit = 1 << 20;
constexpr std::size_t kReadBlock = 64 * 1024;

// Reads up to `size` bytes at `offset`, fewer only at the end of the file.
ssize_t PreadAll(int fd, void* data, std::size_t size, zip_uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, static_cast<char*>(data) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

} // namespace

TArchiveStore::TArchiveStore(std::string path) : FPath(std::move(path)) {
  zip_error_init(&FError);
}

TArchiveStore::~TArchiveStore() {
  RollbackWrite();
  zip_error_fini(&FError);
}

bool TArchiveStore::OpenExisting() {
  // A link to an archive stays a link: the archive it names is the one replaced.
  struct stat link {};
  if (lstat(FPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> target(realpath(FPath.c_str(), nullptr), &std::free);
    if (target) FPath = target.get();
  }
  // Not blocking: a named pipe in the archive's place would wait for a writer forever.
  FIn = TUniqueFd(open(FPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!FIn.Valid()) {
    if (errno == ENOENT) {
      FExists = false;
      return true;
    }
    return false;
  }
  struct stat info {};
  if (fstat(FIn.Get(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) {
    errno = EISDIR;
    return false;
  }
  fcntl(FIn.Get(), F_SETFL, fcntl(FIn.Get(), F_GETFL) & ~O_NONBLOCK);
  FExists = true;
  FInSize = static_cast<zip_uint64_t>(info.st_size);
  FWindowStart = 0;
  FWindowEnd = FInSize;
  FInTime = info.st_mtime;
  FInMode = info.st_mode & 07777;
  return true;
}

void TArchiveStore::SetWindow(zip_uint64_t start, zip_uint64_t end) {
  FWindowStart = std::min(start, FInSize);
  FWindowEnd = std::clamp(end, FWindowStart, FInSize);
}

zip_int64_t TArchiveStore::ReadAt(zip_uint64_t position, void* data, zip_uint64_t length) {
  if (!FIn.Valid()) {
    errno = EBADF;
    return -1;
  }
  if (position >= Size()) return 0;
  if (length > Size() - position) length = Size() - position;
  position += FWindowStart;
  // Headers and small entries are read in many small pieces: serve them from one block.
  if (length < kReadBlock) {
    const auto holds = [position](const TBlock& block) {
      return position >= block.Start && position < block.Start + block.Bytes.size();
    };
    unsigned at = FLastBlock;
    if (!holds(FBlocks[at])) at ^= 1;
    if (!holds(FBlocks[at])) {
      at = FLastBlock ^ 1;
      TBlock& block = FBlocks[at];
      block.Bytes.resize(kReadBlock);
      const ssize_t n = PreadAll(FIn.Get(), block.Bytes.data(), block.Bytes.size(), position);
      if (n < 0) {
        block.Bytes.clear();
        return -1;
      }
      block.Bytes.resize(static_cast<std::size_t>(n));
      block.Start = position;
      if (n == 0) return 0;
    }
    FLastBlock = at;
    const TBlock& block = FBlocks[at];
    const zip_uint64_t offset = position - block.Start;
    const zip_uint64_t available = std::min<zip_uint64_t>(length, block.Bytes.size() - offset);
    std::memcpy(data, block.Bytes.data() + offset, available);
    return static_cast<zip_int64_t>(available);
  }
  return PreadAll(FIn.Get(), data, length, position);
}

zip_int64_t TArchiveStore::ReadDirect(zip_uint64_t position, void* data, zip_uint64_t length) const {
  if (!FIn.Valid()) {
    errno = EBADF;
    return -1;
  }
  if (position >= Size()) return 0;
  if (length > Size() - position) length = Size() - position;
  return PreadAll(FIn.Get(), data, length, FWindowStart + position);
}

bool TArchiveStore::ReadExact(zip_uint64_t position, void* data, zip_uint64_t length) {
  auto* bytes = static_cast<char*>(data);
  while (length > 0) {
    const zip_int64_t n = ReadAt(position, bytes, length);
    if (n <= 0) return false;
    bytes += n;
    position += static_cast<zip_uint64_t>(n);
    length -= static_cast<zip_uint64_t>(n);
  }
  return true;
}

zip_source_t* TArchiveStore::CreateSource(zip_error_t* error) {
  return zip_source_function_create(&TArchiveStore::Callback, this, error);
}

zip_int64_t TArchiveStore::Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  return static_cast<TArchiveStore*>(state)->Handle(data, length, command);
}

int TArchiveStore::Fail(int code, int zipError, int sysError, const std::string& what) {
  if (FFailCode == 0) {
    FFailCode = code;
    FFailText = what + ": " + std::strerror(sysError);
  }
  zip_error_set(&FError, zipError, sysError);
  return -1;
}

zip_int64_t TArchiveStore::Handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
  switch (command) {
  case ZIP_SOURCE_SUPPORTS:
    return ZIP_SOURCE_SUPPORTS_WRITABLE;
  case ZIP_SOURCE_ERROR:
    return zip_error_to_data(&FError, data, length);
  case ZIP_SOURCE_FREE:
    return 0; // the store is owned by the engine call
  case ZIP_SOURCE_STAT: {
    if (!FExists) {
      // libzip reads "does not exist" from this pair and then creates a new archive.
      zip_error_set(&FError, ZIP_ER_READ, ENOENT);
      return -1;
    }
    auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &FError);
    if (!st) return -1;
    zip_stat_init(st);
    st->size = Size();
    st->mtime = FInTime;
    st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    return sizeof(zip_stat_t);
  }
  case ZIP_SOURCE_OPEN:
    FReadPos = 0;
    return 0;
  case ZIP_SOURCE_READ: {
    const zip_int64_t n = ReadAt(FReadPos, data, length);
    if (n < 0) {
      zip_error_set(&FError, ZIP_ER_READ, errno);
      return -1;
    }
    FReadPos += static_cast<zip_uint64_t>(n);
    return n;
  }
  case ZIP_SOURCE_CLOSE:
    return 0;
  case ZIP_SOURCE_SEEK: {
    zip_int64_t at = zip_source_seek_compute_offset(FReadPos, Size(), data, length, &FError);
    if (at < 0) return -1;
    FReadPos = static_cast<zip_uint64_t>(at);
    return 0;
  }
  case ZIP_SOURCE_TELL:
    return static_cast<zip_int64_t>(FReadPos);
  case ZIP_SOURCE_BEGIN_WRITE:
    return BeginWrite() ? 0 : -1;
  case ZIP_SOURCE_WRITE:
    return WriteAt(data, length) ? static_cast<zip_int64_t>(length) : -1;
  case ZIP_SOURCE_SEEK_WRITE: {
    if (!FlushBuffer()) return -1;
    zip_int64_t at = zip_source_seek_compute_offset(FWritePos, FWriteEnd, data, length, &FError);
    if (at < 0) return -1;
    FWritePos = static_cast<zip_uint64_t>(at);
    return 0;
  }
  case ZIP_SOURCE_TELL_WRITE:
    return static_cast<zip_int64_t>(FWritePos);
  case ZIP_SOURCE_COMMIT_WRITE:
    return CommitWrite() ? 0 : -1;
  case ZIP_SOURCE_ROLLBACK_WRITE:
    RollbackWrite();
    return 0;
  case ZIP_SOURCE_REMOVE: {
    // An archive without entries stays an archive: the 22-byte end record alone.
    static const unsigned char kEmpty[22] = {'P', 'K', 5, 6};
    if (!BeginWrite() || !WriteAt(kEmpty, sizeof kEmpty) || !CommitWrite()) return -1;
    return 0;
  }
  default:
    zip_error_set(&FError, ZIP_ER_OPNOTSUPP, 0);
    return -1;
  }
}

bool TArchiveStore::LockForRewrite() { return !FIn.Valid() || flock(FIn.Get(), LOCK_EX | LOCK_NB) == 0; }

// A name beside the archive for the new one before it replaces the old.
std::string TArchiveStore::SideName() const {
  const std::string base = FPath.substr(FPath.rfind('/') == std::string::npos ? 0 : FPath.rfind('/') + 1);
  return FolderOf(FPath) + "/." + base.substr(0, 200) + SideSuffix(".dvz");
}

bool TArchiveStore::BeginWrite() {
  RollbackWrite();
  const std::string folder = FolderOf(FPath);
  // Beside the archive, so that the final rename stays on one file system; unnamed until
  // it is complete, so that a killed engine leaves nothing behind.
  FOut = TUniqueFd(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  for (unsigned attempt = 0; !FOut.Valid() && attempt < 100; ++attempt) {
    FTempPath = SideName();
    FOut = TUniqueFd(open(FTempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!FOut.Valid() && errno != EEXIST) break;
  }
  if (!FOut.Valid()) {
    const int error = errno;
    FTempPath.clear();
    Fail(ZE_TEMP, ZIP_ER_TMPOPEN, error, "cannot create a temporary file in " + folder);
    return false;
  }
  if (FExists) fchmod(FOut.Get(), FInMode); // the new archive keeps the old one's permissions
  FBuffer.clear();
  FBufferStart = FWritePos = FWriteEnd = 0;
  return true;
}

// Gives the complete unnamed file a name beside the archive; 0 or -1 with errno.
int TArchiveStore::NameUnnamed() {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name = SideName();
    int result = linkat(FOut.Get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (result != 0 && errno != EEXIST) {
      // Without the capability that AT_EMPTY_PATH needs, through the process's own view.
      char path[64];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", FOut.Get());
      result = linkat(AT_FDCWD, path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (result == 0) {
      FTempPath = name;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool TArchiveStore::FlushBuffer() {
  const char* data = FBuffer.data();
  std::size_t left = FBuffer.size();
  zip_uint64_t at = FBufferStart;
  while (left > 0) {
    ssize_t n = pwrite(FOut.Get(), data, left, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FBuffer.clear();
      Fail(ZE_WRITE, ZIP_ER_WRITE, errno, "cannot write " + FPath);
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
    at += static_cast<zip_uint64_t>(n);
  }
  FBuffer.clear();
  return true;
}

bool TArchiveStore::WriteAt(const void* data, zip_uint64_t length) {
  if (!FOut.Valid()) {
    zip_error_set(&FError, ZIP_ER_WRITE, EBADF);
    return false;
  }
  // Writes are mostly sequential: collect them and write in large blocks.
  if (!FBuffer.empty() && FWritePos != FBufferStart + FBuffer.size() && !FlushBuffer()) return false;
  if (FBuffer.empty()) FBufferStart = FWritePos;
  const char* bytes = static_cast<const char*>(data);
  FBuffer.insert(FBuffer.end(), bytes, bytes + length);
  FWritePos += length;
  if (FWritePos > FWriteEnd) FWriteEnd = FWritePos;
  if (FBuffer.size() >= kBufferLimit) return FlushBuffer();
  return true;
}

bool TArchiveStore::CommitWrite() {
  if (!FOut.Valid()) {
    zip_error_set(&FError, ZIP_ER_WRITE, EBADF);
    return false;
  }
  if (!FlushBuffer()) return false;
  if (ftruncate(FOut.Get(), static_cast<off_t>(FWriteEnd)) != 0 || fsync(FOut.Get()) != 0) {
    Fail(ZE_WRITE, ZIP_ER_WRITE, errno, "cannot flush " + FPath);
    return false;
  }
  if (FTempPath.empty() && NameUnnamed() != 0) {
    Fail(ZE_TEMP, ZIP_ER_TMPOPEN, errno, "cannot name the new archive beside " + FPath);
    return false;
  }
  if (FOut.Close() != 0) {
    Fail(ZE_WRITE, ZIP_ER_CLOSE, errno, "cannot close " + FPath);
    return false;
  }
  if (rename(FTempPath.c_str(), FPath.c_str()) != 0) {
    Fail(ZE_CREAT, ZIP_ER_RENAME, errno, "cannot replace " + FPath);
    return false;
  }
  FTempPath.clear();
  // Make the rename itself durable. The new archive is already in place, complete and
  // flushed, so a failure here cannot be undone and is not reported as one.
  TUniqueFd folder(open(FolderOf(FPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Valid()) (void)fsync(folder.Get());
  return true;
}

void TArchiveStore::RollbackWrite() {
  FOut.Close(); // the file is being discarded: its close result does not matter
  if (!FTempPath.empty()) {
    unlink(FTempPath.c_str());
    FTempPath.clear();
  }
  FBuffer.clear();
}

} // namespace dv::engine
