#include "engine/ExtractOutput.h"

#include "engine/EngineCommon.h"
#include "engine/ZipEngine.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace dv::engine {

std::string SideName(const std::string& leaf) { return "." + leaf.substr(0, 200) + SideSuffix(".dvx"); }

void TPendingFile::SetModeAndTime() {
  const int fd = FFile.Fd();
  if (KeepMode && Stored >= 0) {
    struct stat created {};
    mode_t mode = 0;
    if (Created >= 0) mode = static_cast<mode_t>(Created);
    else if (fstat(fd, &created) == 0) mode = created.st_mode & 0777;
    if ((mode & static_cast<mode_t>(Stored)) != mode) fchmod(fd, mode & static_cast<mode_t>(Stored));
  }
  const timespec times[2] = {{static_cast<time_t>(Mtime), 0}, {static_cast<time_t>(Mtime), 0}};
  futimens(fd, times);
}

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

void TFolderCache::SetCapacity(std::size_t capacity) {
  FCapacity = std::max<std::size_t>(capacity, 1);
  while (FByPath.size() > FCapacity) DropOldest();
}

void TFolderCache::Clear() {
  FByPath.clear();
  FOrder.clear();
}

TFolder TFolderCache::Find(const std::string& path) {
  const auto found = FByPath.find(path);
  if (found == FByPath.end()) return nullptr;
  FOrder.splice(FOrder.begin(), FOrder, found->second);
  return found->second->second;
}

void TFolderCache::Add(const std::string& path, TFolder folder) {
  if (FByPath.size() >= FCapacity) DropOldest();
  FOrder.emplace_front(path, std::move(folder));
  FByPath[path] = FOrder.begin();
}

void TFolderCache::DropOldest() {
  FByPath.erase(FOrder.back().first);
  FOrder.pop_back();
}

} // namespace dv::engine
