#include "platform/SaveFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace dv::os {

TSaveFile::TSaveFile(std::string target, mode_t mode, TSaveDurability durability)
    : FMode(mode), FDurability(durability) {
  auto slash = target.find_last_of('/');
  if (slash == std::string::npos) {
    FFolderPath = ".";
    FLeaf = std::move(target);
  } else {
    FFolderPath = slash == 0 ? "/" : target.substr(0, slash);
    FLeaf = target.substr(slash + 1);
  }
}

TSaveFile::TSaveFile(int folderFd, std::string leaf, mode_t mode, TSaveDurability durability)
    : FLeaf(std::move(leaf)), FAtForm(true), FFolderFd(folderFd), FMode(mode), FDurability(durability) {}

TSaveFile::~TSaveFile() { Abandon(); }

int TSaveFile::Fail(TSaveStep step, int error) noexcept {
  FFailedStep = step;
  errno = error;
  return error;
}

int TSaveFile::Open() noexcept {
  FFailedStep = TSaveStep::None;
  if (FFile || !FSideName.empty()) return Fail(TSaveStep::Create, EBUSY);
  if (FLeaf.empty()) return Fail(TSaveStep::Create, EINVAL);
  if (!FAtForm && !FOwnFolder) {
    // Held from here on, so that every later step works in the same folder.
    FOwnFolder.Reset(::open(FFolderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!FOwnFolder) return Fail(TSaveStep::Create, errno);
  }
  FFile.Reset(::openat(Folder(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, FMode));
  if (FFile) return 0;
  int error = errno;
  // EOPNOTSUPP: the file system has no unnamed files; EISDIR: the kernel has none.
  if (error != EOPNOTSUPP && error != EISDIR) return Fail(TSaveStep::Create, error);
  std::string name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if ((error = MakeSideName(name)) != 0) break;
    FFile.Reset(::openat(Folder(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FMode));
    if (FFile) {
      FSideName = std::move(name);
      return 0;
    }
    if ((error = errno) != EEXIST) break;
  }
  return Fail(TSaveStep::Create, error);
}

int TSaveFile::MakeSideName(std::string& name) const noexcept {
  unsigned char bytes[8];
  for (std::size_t got = 0; got < sizeof bytes;) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  // 1 + 200 + 3 + 16 bytes stay within NAME_MAX whatever the leaf.
  name = "." + FLeaf.substr(0, 200) + ".dv";
  for (unsigned char byte : bytes) {
    name += digits[byte >> 4];
    name += digits[byte & 15];
  }
  return 0;
}

int TSaveFile::LinkFile(const std::string& name) const noexcept {
  if (::linkat(FFile.Get(), "", Folder(), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // Without CAP_DAC_READ_SEARCH the kernel answers AT_EMPTY_PATH with ENOENT; the
  // descriptor's link in /proc names the same file to anyone.
  if (errno != ENOENT) return errno;
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", FFile.Get());
  return ::linkat(AT_FDCWD, proc, Folder(), name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int TSaveFile::LinkToSideName() noexcept {
  std::string name;
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if ((error = MakeSideName(name)) != 0) return error;
    if ((error = LinkFile(name)) == 0) {
      FSideName = std::move(name);
      return 0;
    }
    if (error != EEXIST) return error;
  }
  return error;
}

int TSaveFile::RenameNoReplace() const noexcept {
  const char* side = FSideName.c_str();
  if (::renameat2(Folder(), side, Folder(), FLeaf.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing name.
  if (::linkat(Folder(), side, Folder(), FLeaf.c_str(), 0) != 0) return errno;
  // The file is in place; a side name left behind would only be litter.
  ::unlinkat(Folder(), side, 0);
  return 0;
}

void TSaveFile::FlushFolder() noexcept {
  // Reopened for reading: the folder descriptor may be an O_PATH one, which fsync refuses.
  TFileDescriptor folder(::openat(Folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int error = folder ? 0 : errno;
  // EINVAL: the file system cannot flush a folder, so there is nothing more to wait for.
  if (error == 0 && ::fsync(folder.Get()) != 0 && errno != EINVAL) error = errno;
  if (int closeError = folder ? folder.Close() : 0; error == 0) error = closeError;
  FFolderFlushed = error == 0;
  FFolderFlushError = error;
}

int TSaveFile::Commit(bool replace) noexcept {
  FFailedStep = TSaveStep::None;
  FFolderFlushed = false;
  FFolderFlushError = 0;
  if (!FFile && FSideName.empty()) return Fail(TSaveStep::Create, EBADF);
  // A failed flush or close may have lost written data that a second try would not report:
  // such a file is never put in place.
  if (FFile && FDurability == TSaveDurability::Flushed && ::fsync(FFile.Get()) != 0) {
    int error = errno;
    Abandon();
    return Fail(TSaveStep::Flush, error);
  }
  if (!replace) {
    // Straight to the target, which refuses an existing name; the file stays ours if so.
    bool unnamed = FSideName.empty();
    if (int error = unnamed ? LinkFile(FLeaf) : RenameNoReplace(); error != 0)
      return Fail(unnamed ? TSaveStep::Name : TSaveStep::Rename, error);
    FSideName.clear();
    if (FFile) {
      if (int error = FFile.Close(); error != 0) {
        // The target did not exist before this commit: removing it restores that.
        ::unlinkat(Folder(), FLeaf.c_str(), 0);
        return Fail(TSaveStep::Close, error);
      }
    }
  } else {
    // Named and closed first, so that the rename over the target is the last step and the
    // only one that changes it.
    if (FSideName.empty()) {
      if (int error = LinkToSideName(); error != 0) return Fail(TSaveStep::Name, error);
    }
    if (FFile) {
      if (int error = FFile.Close(); error != 0) {
        Abandon();
        return Fail(TSaveStep::Close, error);
      }
    }
    if (::renameat(Folder(), FSideName.c_str(), Folder(), FLeaf.c_str()) != 0)
      return Fail(TSaveStep::Rename, errno);
    FSideName.clear();
  }
  if (FDurability == TSaveDurability::Flushed) FlushFolder();
  return 0;
}

void TSaveFile::Abandon() noexcept {
  int saved = errno;
  if (!FSideName.empty()) ::unlinkat(Folder(), FSideName.c_str(), 0);
  FSideName.clear();
  FFile.Reset();
  errno = saved;
}

} // namespace dv::os
