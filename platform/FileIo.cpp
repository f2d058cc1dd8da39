/*
 * Moves whole requests through pread, pwrite and write, calling again after short transfers and
 * after signal interruptions, and flushes the folder that holds a path. ReadExactAt is built on
 * ReadUpTo. The two write loops differ only in whether they track a file offset.
 */
#include "platform/FileIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dv::os {

ssize_t ReadUpTo(int fd, std::uint64_t offset, void* buffer, std::size_t count) noexcept {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // Each pass asks for the remainder at offset + done. A read of 3 of 10 bytes goes on with 7
    // bytes at offset + 3. pread leaves the descriptor's own position unchanged.
    const ssize_t n = ::pread(fd, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // Zero means the file has ended, so the count returned is then below count.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool ReadExactAt(int fd, std::uint64_t offset, void* buffer, std::size_t count) noexcept {
  return ReadUpTo(fd, offset, buffer, count) == static_cast<ssize_t>(count);
}

bool WriteAllAt(int fd, std::uint64_t offset, const void* buffer, std::size_t count) noexcept {
  const auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    const ssize_t n = ::pwrite(fd, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing would loop forever; EIO gives the caller an errno to report.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buffer, std::size_t count) noexcept {
  const auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    const ssize_t n = ::write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool FlushFolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // "a.txt" gives ".", "/a.txt" gives "/" and "d/a.txt" gives "d".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  return flushed;
}

} // namespace dv::os
