// The durable copy that a move across file systems makes: bytes, permissions and times, in
// place in one step or not at all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "tests/plugin/PlugInFolder.h"

namespace dv::os {
namespace {

namespace fs = std::filesystem;
using test::Entries;
using test::ReadAll;
using test::TTempFolder;

TEST(CopyFileDurably, CopiesWholeOrLeavesTheDestinationAsItWas) {
  // More than one buffer and not a multiple of one, with every byte value.
  std::string bytes;
  for (std::size_t i = 0; i < (1u << 20) + 7; ++i) bytes += static_cast<char>(i * 7 % 251);
  enum class TSource { File, Folder, Pipe, Missing };
  struct TCase {
    const char* Name;
    TSource Source;
    const char* Existing; // the destination's bytes before, or null
    bool NoReplace;
    int Error;
  } cases[] = {
      {"a new destination", TSource::File, nullptr, true, 0},
      {"replacing", TSource::File, "old", false, 0},
      {"keeping an existing destination", TSource::File, "old", true, EEXIST},
      {"a folder", TSource::Folder, nullptr, false, EISDIR},
      {"a named pipe without a writer", TSource::Pipe, "old", false, ENXIO},
      {"a missing source", TSource::Missing, nullptr, false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempFolder temp;
    fs::create_directory(temp.Path() / "out");
    const std::string source = temp / "source";
    const std::string destination = temp / "out/destination";
    switch (c.Source) {
    case TSource::File: {
      temp.WriteFile("source", bytes);
      ASSERT_EQ(::chmod(source.c_str(), 0751), 0);
      const timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
      ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
      break;
    }
    case TSource::Folder: fs::create_directory(source); break;
    case TSource::Pipe: ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0); break;
    case TSource::Missing: break;
    }
    if (c.Existing) temp.WriteFile("out/destination", c.Existing);

    EXPECT_EQ(CopyFileDurably(source, destination, c.NoReplace), c.Error);

    std::vector<std::string> expected;
    if (c.Error == 0 || c.Existing) expected.push_back("destination");
    EXPECT_EQ(Entries(temp.Path() / "out"), expected) << "nothing is left beside the destination";
    if (c.Error != 0) {
      if (c.Existing) {
        EXPECT_EQ(ReadAll(destination), c.Existing);
      }
      continue;
    }
    // Looked at before reading, which may move the access time.
    struct stat st{};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_TRUE(ReadAll(destination) == bytes);
    EXPECT_TRUE(ReadAll(source) == bytes) << "the source is left as it was";
  }
}

TEST(CopyFileDurably, AFileThatReportsNoSizeIsCopiedWhole) {
  // /proc's files claim a size of 0 and have content all the same.
  std::string expected = ReadAll("/proc/self/cmdline");
  ASSERT_FALSE(expected.empty());
  TTempFolder temp;
  ASSERT_EQ(CopyFileDurably("/proc/self/cmdline", temp / "copy", true), 0);
  EXPECT_EQ(ReadAll(temp / "copy"), expected);
}

} // namespace
} // namespace dv::os
