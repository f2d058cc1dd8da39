/*
 * Implements moving and closing for TFileDescriptor, and OpenRegularFile, which opens without
 * blocking, checks with fstat that the descriptor is a regular file, and only then clears
 * O_NONBLOCK.
 */
#include "platform/FileDescriptor.h"

#include <unistd.h>

#include <cerrno>

namespace dv::os {

TFileDescriptor& TFileDescriptor::operator=(TFileDescriptor&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int TFileDescriptor::Release() noexcept {
  int fd = FFd;
  FFd = -1;
  return fd;
}

void TFileDescriptor::Reset(int fd) noexcept {
  // The FFd != fd test keeps Reset(Get()) from closing the descriptor it goes on holding.
  if (FFd >= 0 && FFd != fd) {
    // Closed quietly on paths that have already failed: their errno is the one to report.
    int saved = errno;
    ::close(FFd);
    errno = saved;
  }
  FFd = fd;
}

int TFileDescriptor::Close() noexcept {
  int fd = Release();
  if (fd < 0) return EBADF;
  return ::close(fd) == 0 ? 0 : errno;
}

TFileDescriptor OpenRegularFile(const std::string& path, int access, struct stat* info, int* error, int folderFd) {
  struct stat st{};
  int failure = 0;
  TFileDescriptor fd(::openat(folderFd, path.c_str(), access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    failure = errno;
  } else if (::fstat(fd.Get(), &st) != 0) {
    failure = errno;
  } else if (S_ISDIR(st.st_mode)) {
    failure = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    failure = ENXIO;
  } else {
    int flags = ::fcntl(fd.Get(), F_GETFL);
    // Clearing O_NONBLOCK makes later reads and writes block as for any regular file.
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) failure = errno;
  }
  // After any failure the descriptor is closed, so the caller receives an empty one.
  if (failure != 0) fd.Reset();
  else if (info) *info = st;
  if (error) *error = failure;
  if (failure != 0) errno = failure;
  return fd;
}

} // namespace dv::os
