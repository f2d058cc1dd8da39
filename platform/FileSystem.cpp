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

namespace dv::os {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Owns a file descriptor; Close() reports the result of close(2), which the destructor cannot.
class TDescriptor {
public:
  explicit TDescriptor(int fd) : FFd(fd) {}
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  ~TDescriptor() {
    if (FFd >= 0) ::close(FFd);
  }
  int Get() const { return FFd; }
  bool IsOpen() const { return FFd >= 0; }
  int Close() {
    int fd = FFd;
    FFd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

private:
  int FFd;
};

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

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of(PathDelimiter);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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
  TDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.IsOpen()) return errno;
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
  TDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.IsOpen()) return errno;
  struct stat st{};
  if (::fstat(in.Get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EISDIR;

  // The copy is written under a temporary name beside the destination and removed unless
  // it was put in place, so a failed copy never leaves a half-written destination.
  std::string temp = FolderOf(to) + "/.dvmoveXXXXXX";
  std::vector<char> pattern(temp.begin(), temp.end());
  pattern.push_back('\0');
  TDescriptor out(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!out.IsOpen()) return errno;
  temp.assign(pattern.data());
  struct TempRemover {
    const std::string* name;
    bool keep = false;
    ~TempRemover() {
      if (!keep) ::unlink(name->c_str());
    }
  } remover{&temp};

  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = ::read(in.Get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out.Get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
  if (::fchmod(out.Get(), st.st_mode & 07777) != 0) return errno;
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.Get(), times) != 0) return errno;
  if (::fsync(out.Get()) != 0) return errno;
  if (int error = out.Close(); error != 0) return error;

  if (noReplace) {
    if (::link(temp.c_str(), to.c_str()) != 0) return errno;
  } else {
    if (::rename(temp.c_str(), to.c_str()) != 0) return errno;
    remover.keep = true;
  }
  // The new name is durable once its folder is flushed too.
  TDescriptor folder(::open(FolderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsOpen()) return errno;
  if (::fsync(folder.Get()) != 0) return errno;
  return folder.Close();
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
