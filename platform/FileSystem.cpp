#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.h"
#include "platform/SaveFile.h"

namespace dv::os {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Escapes everything fnmatch treats specially except '*' and '?'.
std::string LiteralBrackets(const std::string& pattern) {
  std::string result;
  for (char c : pattern) {
    if (c == '[')
      result += "[[]";
    else
      result += c;
  }
  return result;
}

// Copies from the current offset of `in` to its end; the kernel copies within itself where it
// can, else the bytes go through a buffer.
int CopyBytes(int in, int out) {
  for (bool any = false;;) {
    ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (copied > 0) {
      any = true;
      continue;
    }
    if (copied == 0 && any) return 0;
    if (copied < 0 && errno == EINTR) continue;
    // Nothing at the first call may be a file whose size is not known in advance (those of
    // /proc report none) or a kernel or file system that cannot copy: the buffer decides.
    if (copied < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;
  }
  std::vector<char> buffer(std::size_t{1} << 17);
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
}

} // namespace

bool PathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 || ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DirPtr dir(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool AnyEntryMatches(const std::string& folder, const std::string& pattern) {
  std::string literal = LiteralBrackets(pattern);
  DirPtr dir(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir) return false;
  while (dirent* entry = ::readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (::fnmatch(literal.c_str(), entry->d_name, FNM_NOESCAPE) == 0) return true;
  }
  return false;
}

int MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

std::string TempFolder() {
  const char* env = std::getenv("TMPDIR");
  std::string folder = env && *env ? env : "/tmp";
  while (folder.size() > 1 && folder.back() == PathDelimiter) folder.pop_back();
  return folder;
}

int CreateNewFile(const std::string& path) {
  TFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return errno;
  return fd.Close();
}

bool SetFileTime(const std::string& path, bool lastWrite, std::int64_t secondsSinceEpoch, long nanoseconds) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = times[0];
  timespec& slot = times[lastWrite ? 1 : 0];
  slot.tv_sec = static_cast<time_t>(secondsSinceEpoch);
  slot.tv_nsec = nanoseconds;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool GetFileModifiedTime(const std::string& path, std::int64_t& secondsSinceEpoch, long& nanoseconds) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  secondsSinceEpoch = st.st_mtim.tv_sec;
  nanoseconds = st.st_mtim.tv_nsec;
  return true;
}

bool IsOwnerWritable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) != 0;
}

bool AddOwnerWritePermission(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

int RenameEntry(const std::string& from, const std::string& to, bool noReplace) {
  if (!noReplace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

int CopyFileDurably(const std::string& from, const std::string& to, bool noReplace) {
  struct stat st{};
  int error = 0;
  TFileDescriptor in = OpenRegularFile(from, O_RDONLY, &st, &error);
  if (!in) return error;
  // Private until complete; the source's permissions are set once every byte is there.
  TSaveFile out(to, 0600, TSaveDurability::Flushed);
  if ((error = out.Open()) != 0) return error;
  if ((error = CopyBytes(in.Get(), out.Fd())) != 0) return error;
  if (::fchmod(out.Fd(), st.st_mode & 07777) != 0) return errno;
  // Last, since every write sets the modification time.
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.Fd(), times) != 0) return errno;
  if ((error = out.Commit(!noReplace)) != 0) return error;
  // The copy is in place, but its name might not survive a crash: the caller must not
  // remove the source on the strength of it.
  return out.FolderFlushed() ? 0 : out.FolderFlushError();
}

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

std::string CurrentFolder() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

} // namespace dv::os
