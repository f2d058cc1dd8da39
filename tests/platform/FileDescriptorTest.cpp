// The owner of a descriptor, and opening regular files without waiting on anything else.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/FileDescriptor.h"
#include "tests/plugin/PlugInFolder.h"

namespace dv::os {
namespace {

namespace fs = std::filesystem;
using test::TTempFolder;

// fcntl with F_GETFD fails on a descriptor number that is not open, so this shows whether a close
// happened. Nothing is opened in between that could take over the number.
bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(FileDescriptor, EachDescriptorIsClosedOnceByItsLastOwner) {
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    TFileDescriptor a(first);
    // Moving leaves a empty, so from here only b would close first.
    TFileDescriptor b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.Get(), first);
    TFileDescriptor c(second);
    // Move-assigning onto c must close the second descriptor it held before it takes over first.
    c = std::move(b);
    EXPECT_FALSE(IsOpenDescriptor(second)) << "the assigned-over descriptor is closed";
    EXPECT_TRUE(IsOpenDescriptor(first));
    EXPECT_EQ(c.Get(), first);
    TFileDescriptor& same = c;
    // A move onto itself must neither close first nor leave c empty.
    c = std::move(same);
    EXPECT_TRUE(IsOpenDescriptor(first)) << "assigning to itself keeps it";
  }
  // When the block ended, only c still owned first, because the moves had emptied a and b. So
  // first is closed exactly once.
  EXPECT_FALSE(IsOpenDescriptor(first)) << "the destructor closes";

  TFileDescriptor kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int raw = kept.Get();
  // Resetting to the descriptor already held must not close it, or the object would own a closed
  // number.
  kept.Reset(raw);
  EXPECT_TRUE(IsOpenDescriptor(raw)) << "resetting to the same descriptor keeps it";
  // errno is set beforehand, so the check shows that the close inside Reset does not overwrite it.
  errno = EACCES;
  kept.Reset();
  EXPECT_EQ(errno, EACCES) << "a quiet close leaves the error being reported";
  EXPECT_FALSE(IsOpenDescriptor(raw));

  TFileDescriptor given(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Release gives up ownership without closing, so the descriptor can be handed to a new owner
  // that closes it.
  raw = given.Release();
  EXPECT_FALSE(given.IsOpen());
  EXPECT_TRUE(IsOpenDescriptor(raw));
  TFileDescriptor closing(raw);
  EXPECT_EQ(closing.Close(), 0);
  EXPECT_FALSE(closing.IsOpen());
  EXPECT_FALSE(IsOpenDescriptor(raw));
  // Close reports its result as the return value. On an object that is already empty it gives
  // EBADF.
  EXPECT_EQ(closing.Close(), EBADF) << "nothing left to close";
}

// A listening Unix socket at `path`, kept as long as the object.
TFileDescriptor BindSocket(const fs::path& path) {
  // A failed socket() and a failed bind() both end in an empty object, and the caller asserts
  // against that.
  TFileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most one byte less than the field is copied, so the zero-initialised last byte stays as the
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!socket || ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

TEST(OpenRegularFile, OpensRegularFilesOnlyAndNeverWaits) {
  TTempFolder temp;
  temp.WriteFile("file", "bytes");
  fs::create_directory(temp.Path() / "folder");
  // No writer ever comes: a blocking open would hang here.
  ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);
  TFileDescriptor socket = BindSocket(temp.Path() / "socket");
  ASSERT_TRUE(socket);
  fs::create_symlink("file", temp.Path() / "link");
  fs::create_symlink("missing", temp.Path() / "dangling");

  struct TCase {
    std::string Folder;
    std::string Leaf;
    int Error;
  } cases[] = {
      {temp.Path(), "file", 0},
      {temp.Path(), "link", 0},
      {temp.Path(), "folder", EISDIR},
      {temp.Path(), "pipe", ENXIO},
      {temp.Path(), "socket", ENXIO},
      {"/dev", "null", ENXIO},
      {temp.Path(), "dangling", ENOENT},
      {temp.Path(), "missing", ENOENT},
  };
  for (const auto& c : cases) {
    // The folder is opened afresh for each case, so the by-name form resolves Leaf inside that
    // case's own folder, /dev included.
    TFileDescriptor folder(::open(c.Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    // By path, and by name in an open folder.
    for (bool at : {false, true}) {
      SCOPED_TRACE(c.Folder + "/" + c.Leaf + (at ? " in an open folder" : " by path"));
      struct stat info{};
      int error = -1;
      // errno is cleared so the check below sees the value set by the failing open and not one
      // left over.
      errno = 0;
      TFileDescriptor fd = at ? OpenRegularFile(c.Leaf, O_RDONLY, &info, &error, folder.Get())
                              : OpenRegularFile(c.Folder + "/" + c.Leaf, O_RDONLY, &info, &error);
      EXPECT_EQ(error, c.Error);
      if (c.Error != 0) {
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, c.Error);
        errno = 0;
        // The overload without stat or error arguments must report the same code through errno
        // alone.
        EXPECT_FALSE(OpenRegularFile(c.Folder + "/" + c.Leaf));
        EXPECT_EQ(errno, c.Error) << "errno alone, without the error argument";
        continue;
      }
      ASSERT_TRUE(fd);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_size, 5);
      int flags = ::fcntl(fd.Get(), F_GETFL);
      // The open must not wait, yet the caller gets a descriptor that blocks as usual.
      EXPECT_EQ(flags & O_NONBLOCK, 0) << "blocking again once returned";
      EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
      EXPECT_NE(::fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
      char bytes[8];
      // The file holds the five bytes written at set-up, so an eight-byte read returns 5.
      EXPECT_EQ(::read(fd.Get(), bytes, sizeof bytes), 5);
    }
  }
}

TEST(OpenRegularFile, OpensForWritingAsAsked) {
  TTempFolder temp;
  temp.WriteFile("file", "bytes");
  // O_TRUNC is honoured: after one written byte the file is one byte long.
  TFileDescriptor fd = OpenRegularFile(temp / "file", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(fd);
  EXPECT_EQ(::write(fd.Get(), "x", 1), 1);
  EXPECT_EQ(fs::file_size(temp.Path() / "file"), 1u);
  // Writing to a pipe that no one reads is refused at once as well.
  ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);
  int error = 0;
  // No stat buffer is passed here, so a null info pointer must be accepted.
  EXPECT_FALSE(OpenRegularFile(temp / "pipe", O_WRONLY, nullptr, &error));
  EXPECT_EQ(error, ENXIO);
}

} // namespace
} // namespace dv::os
