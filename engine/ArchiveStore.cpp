/*
 * Lets libzip read and rewrite one archive file through a source callback. OpenExisting must run
 * first: it resolves a link, opens the file and records its size, time and permissions, or notes
 * that it is missing. libzip then drives everything through Callback and Handle. Reads go through
 * a window of the file, and small reads are served from two cached blocks. Writes are collected in
 * a buffer, written at their offsets into a save file beside the archive, and put in place by
 * CommitWrite. The first failure's code and text are kept in FFailCode and FFailText, while FError
 * carries each failure to libzip.
 */
#include "engine/ArchiveStore.h"

#include "engine/EngineCommon.h"
#include "engine/ZipEngine.h"
#include "platform/FileIo.h"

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

// Buffered writes are flushed once they reach this many bytes. Reads shorter than kReadBlock are
// served from two cached blocks of kReadBlock bytes each.
constexpr std::size_t kBufferLimit = 1 << 20;
constexpr std::size_t kReadBlock = 64 * 1024;

// Gives the folder part of a path for messages: "a.zip" gives ".", "/a.zip" gives "/", and
// "x/y/a.zip" gives "x/y".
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

// Rolls back first, so that a save file never committed is dropped before the error record is
// freed.
TArchiveStore::~TArchiveStore() {
  RollbackWrite();
  zip_error_fini(&FError);
}

// Returns true both when the file opened and when it does not exist (ENOENT). In the second case
// FExists is false, so STAT tells libzip to create a new archive. Any other error is left in errno
// and gives false.
bool TArchiveStore::OpenExisting() {
  // A link to an archive stays a link: the archive it names is the one replaced.
  struct stat link {};
  if (lstat(FPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // If realpath fails, FPath stays the link's own path.
    std::unique_ptr<char, decltype(&std::free)> target(realpath(FPath.c_str(), nullptr), &std::free);
    if (target) FPath = target.get();
  }
  // A named pipe in the archive's place would wait for a writer forever.
  struct stat info {};
  int error = 0;
  FIn = os::OpenRegularFile(FPath, O_RDONLY, &info, &error);
  if (!FIn.IsOpen()) {
    if (error == ENOENT) {
      FExists = false;
      return true;
    }
    errno = error;
    return false;
  }
  FExists = true;
  FInSize = static_cast<zip_uint64_t>(info.st_size);
  // The window starts as the whole file.
  FWindowStart = 0;
  FWindowEnd = FInSize;
  FInTime = info.st_mtime;
  FInMode = info.st_mode & 07777;
  return true;
}

// Clamps the window into the file, with end never before start. For example, with FInSize 1000,
// SetWindow(1200, 50) gives the empty window 1000..1000.
void TArchiveStore::SetWindow(zip_uint64_t start, zip_uint64_t end) {
  FWindowStart = std::min(start, FInSize);
  FWindowEnd = std::clamp(end, FWindowStart, FInSize);
}

// Positions are counted from the window start and clipped to Size(). A short read returns at most
// what its cached block holds, so it may return fewer bytes. For example, if a block starts at 0
// and holds 65536 bytes, reading 100 bytes at 65500 gives 36; the next read at 65536 then loads a
// new block.
zip_int64_t TArchiveStore::ReadAt(zip_uint64_t position, void* data, zip_uint64_t length) {
  if (!FIn.IsOpen()) {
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
    // Tries the last-used block first, then the other one.
    if (!holds(FBlocks[at])) at ^= 1;
    if (!holds(FBlocks[at])) {
      // On a miss, the block not used last is refilled, so the two most recent blocks stay cached.
      at = FLastBlock ^ 1;
      TBlock& block = FBlocks[at];
      block.Bytes.resize(kReadBlock);
      const ssize_t n = os::ReadUpTo(FIn.Get(), position, block.Bytes.data(), block.Bytes.size());
      if (n < 0) {
        block.Bytes.clear();
        return -1;
      }
      block.Bytes.resize(static_cast<std::size_t>(n));
      block.Start = position;
      // At end of file the empty block is kept, and the read returns 0.
      if (n == 0) return 0;
    }
    FLastBlock = at;
    const TBlock& block = FBlocks[at];
    const zip_uint64_t offset = position - block.Start;
    const zip_uint64_t available = std::min<zip_uint64_t>(length, block.Bytes.size() - offset);
    std::memcpy(data, block.Bytes.data() + offset, available);
    return static_cast<zip_int64_t>(available);
  }
  // Reads of a block or more bypass the cache.
  return os::ReadUpTo(FIn.Get(), position, data, static_cast<std::size_t>(length));
}

// Uses the same window and clipping as ReadAt, but never touches the cache, so it can be const.
zip_int64_t TArchiveStore::ReadDirect(zip_uint64_t position, void* data, zip_uint64_t length) const {
  if (!FIn.IsOpen()) {
    errno = EBADF;
    return -1;
  }
  if (position >= Size()) return 0;
  if (length > Size() - position) length = Size() - position;
  return os::ReadUpTo(FIn.Get(), FWindowStart + position, data, static_cast<std::size_t>(length));
}

// Reads absolute file offsets, ignoring the window, and only succeeds for the whole count. The
// bound is checked as count > size - offset, so offset + count cannot overflow.
bool TArchiveStore::TFileSource::ReadAt(std::uint64_t offset, void* buffer, std::size_t count) {
  if (!FStore.FIn.IsOpen() || offset > FStore.FInSize || count > FStore.FInSize - offset) return false;
  return os::ReadExactAt(FStore.FIn.Get(), offset, buffer, count);
}

zip_source_t* TArchiveStore::CreateSource(zip_error_t* error) {
  return zip_source_function_create(&TArchiveStore::Callback, this, error);
}

// state is the store passed to zip_source_function_create by CreateSource.
zip_int64_t TArchiveStore::Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  return static_cast<TArchiveStore*>(state)->Handle(data, length, command);
}

// Only the first failure sets the code and text; later ones just update FError. Returns -1,
// libzip's failure value.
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
    // Every open restarts reading at the window's start.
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
    // Buffered bytes are written at their offset before the write position moves. A seek is
    // bounded by FWriteEnd, the furthest byte written.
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
    zip::TEndOfCentralDir empty;
    empty.Signature = zip::EndRecordSignature;
    const auto bytes = empty.Serialize();
    // The end record is written to a fresh save file and committed like any rewrite.
    if (!BeginWrite() || !WriteAt(bytes.data(), bytes.size()) || !CommitWrite()) return -1;
    return 0;
  }
  default:
    zip_error_set(&FError, ZIP_ER_OPNOTSUPP, 0);
    return -1;
  }
}

// True when no input is open, or when a non-blocking exclusive flock succeeds. It is false if
// another process holds the lock.
bool TArchiveStore::LockForRewrite() { return !FIn.IsOpen() || flock(FIn.Get(), LOCK_EX | LOCK_NB) == 0; }

bool TArchiveStore::BeginWrite() {
  // Any earlier uncommitted save file is discarded first.
  RollbackWrite();
  // Beside the archive, so that the final rename stays on one file system; unnamed until
  // it is complete where the file system allows, so that a killed engine leaves nothing.
  FOut = std::make_unique<os::TSaveFile>(FPath, 0666, os::TSaveDurability::Flushed);
  if (const int error = FOut->Open(); error != 0) {
    FOut.reset();
    Fail(ZE_TEMP, ZIP_ER_TMPOPEN, error, "cannot create a temporary file in " + FolderOf(FPath));
    return false;
  }
  if (FExists) fchmod(FOut->Fd(), FInMode); // the new archive keeps the old one's permissions
  FBuffer.clear();
  // The new file starts empty: buffer, write position and end are all reset to 0.
  FBufferStart = FWritePos = FWriteEnd = 0;
  return true;
}

// Writes the buffer at FBufferStart. The buffer is cleared even on failure, and that failure is
// recorded through Fail.
bool TArchiveStore::FlushBuffer() {
  const char* data = FBuffer.data();
  std::size_t left = FBuffer.size();
  zip_uint64_t at = FBufferStart;
  while (left > 0) {
    if (!os::WriteAllAt(FOut->Fd(), at, data, left)) {
      FBuffer.clear();
      Fail(ZE_WRITE, ZIP_ER_WRITE, errno, "cannot write " + FPath);
      return false;
    }
    left = 0;
  }
  FBuffer.clear();
  return true;
}

bool TArchiveStore::WriteAt(const void* data, zip_uint64_t length) {
  if (!FOut) {
    zip_error_set(&FError, ZIP_ER_WRITE, EBADF);
    return false;
  }
  // Writes are mostly sequential: collect them and write in large blocks.
  if (!FBuffer.empty() && FWritePos != FBufferStart + FBuffer.size() && !FlushBuffer()) return false;
  if (FBuffer.empty()) FBufferStart = FWritePos;
  const char* bytes = static_cast<const char*>(data);
  FBuffer.insert(FBuffer.end(), bytes, bytes + length);
  FWritePos += length;
  // FWriteEnd tracks the furthest byte written, which CommitWrite truncates the file to.
  if (FWritePos > FWriteEnd) FWriteEnd = FWritePos;
  if (FBuffer.size() >= kBufferLimit) return FlushBuffer();
  return true;
}

bool TArchiveStore::CommitWrite() {
  if (!FOut) {
    zip_error_set(&FError, ZIP_ER_WRITE, EBADF);
    return false;
  }
  if (!FlushBuffer()) return false;
  // Cuts the file to the furthest written byte, so nothing past it remains in the file.
  if (ftruncate(FOut->Fd(), static_cast<off_t>(FWriteEnd)) != 0) {
    Fail(ZE_WRITE, ZIP_ER_WRITE, errno, "cannot write " + FPath);
    return false;
  }
  // The new archive is complete; a folder flush that fails once it is in place is not
  // reported, as it could not be undone and would say the opposite of what happened.
  if (const int error = FOut->Commit(true); error != 0) {
    // Turns the step that failed into the matching engine code and message.
    switch (FOut->FailedStep()) {
    case os::TSaveStep::Flush: Fail(ZE_WRITE, ZIP_ER_WRITE, error, "cannot flush " + FPath); break;
    case os::TSaveStep::Name: Fail(ZE_TEMP, ZIP_ER_TMPOPEN, error, "cannot name the new archive beside " + FPath); break;
    case os::TSaveStep::Close: Fail(ZE_WRITE, ZIP_ER_CLOSE, error, "cannot close " + FPath); break;
    default: Fail(ZE_CREAT, ZIP_ER_RENAME, error, "cannot replace " + FPath); break;
    }
    FOut.reset();
    return false;
  }
  FOut.reset();
  return true;
}

// Can be called with no write in progress; it then only clears the already empty state.
void TArchiveStore::RollbackWrite() {
  FOut.reset(); // abandoned: the file goes, its close result does not matter
  FBuffer.clear();
}

} // namespace dv::engine
