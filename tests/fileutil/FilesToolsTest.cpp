// The move into place and the read-only bit, on real files.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "fileutil/FilesTools.h"
#include "tests/plugin/PlugInFolder.h"

namespace dv {
namespace {

namespace fs = std::filesystem;
using test::Entries;
using test::ReadAll;
using test::TTempFolder;

// Requires the move to throw EFileError with exactly this message. Any other exception type
// escapes and fails the test, and a normal return is recorded as a failure.
void ExpectFileError(const std::function<void()>& move) {
  try {
    move();
    ADD_FAILURE() << "no exception";
  } catch (const EFileError& e) {
    EXPECT_EQ(e.Message(), "File Error during transfert");
  }
}

// Without renaming, the source's bytes replace the destination's, and the folder ends with the
// destination name alone.
TEST(ShellMoveFile, ReplacesAnExistingDestination) {
  TTempFolder temp;
  temp.WriteFile("new.tmp", "new bytes");
  temp.WriteFile("archive.zip", "old bytes");
  ShellMoveFile(nullptr, temp / "new.tmp", temp / "archive.zip", false);
  EXPECT_EQ(ReadAll(temp / "archive.zip"), "new bytes");
  EXPECT_EQ(Entries(temp.Path()), std::vector<std::string>{"archive.zip"});
}

// The counter goes before the last extension, so "a.b.c" gives "a.b (2).c". A leading-dot name is
// treated as having none. The counter starts at 2, and once that name is taken the next move uses
// 3.
TEST(ShellMoveFile, RenameOnCollisionKeepsBoth) {
  struct TCase {
    const char* Destination;
    std::vector<const char*> Expected; // names of the moved files, in order
  };
  const TCase cases[] = {
      {"archive.zip", {"archive (2).zip", "archive (3).zip"}},
      {"noext", {"noext (2)", "noext (3)"}},
      {".config", {".config (2)", ".config (3)"}},
      {"a.b.c", {"a.b (2).c", "a.b (3).c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Destination);
    TTempFolder temp;
    temp.WriteFile(c.Destination, "kept");
    for (const char* expected : c.Expected) {
      // Writing the expected name as the content ties each landed file to the move that made it.
      temp.WriteFile("source.tmp", expected);
      ShellMoveFile(nullptr, temp / "source.tmp", temp / c.Destination, true);
      EXPECT_EQ(ReadAll(temp / expected), expected);
      EXPECT_FALSE(fs::exists(temp / "source.tmp"));
    }
    EXPECT_EQ(ReadAll(temp / c.Destination), "kept");
  }
}

// With no collision the name is used as given, with no counter.
TEST(ShellMoveFile, RenameOnCollisionWithAFreeNameMovesToIt) {
  TTempFolder temp;
  temp.WriteFile("source.tmp", "x");
  ShellMoveFile(nullptr, temp / "source.tmp", temp / "free.zip", true);
  EXPECT_EQ(Entries(temp.Path()), std::vector<std::string>{"free.zip"});
}

// A missing source, a destination in a missing folder and an empty source name all throw, and the
// existing source stays as it was.
TEST(ShellMoveFile, FailuresRaiseAndKeepTheSource) {
  TTempFolder temp;
  temp.WriteFile("source.tmp", "x");
  ExpectFileError([&] { ShellMoveFile(nullptr, temp / "missing.tmp", temp / "b", false); });
  ExpectFileError([&] { ShellMoveFile(nullptr, temp / "source.tmp", temp / "missing/b", false); });
  ExpectFileError([&] { ShellMoveFile(nullptr, "", temp / "b", false); });
  EXPECT_EQ(ReadAll(temp / "source.tmp"), "x");
}

TEST(ShellMoveFile, AcrossFileSystemsCopiesFlushesAndRemovesTheSource) {
  // /dev/shm is a memory file system; the temporary folder is elsewhere on most machines.
  struct statfs shm{}, tmp{};
  TTempFolder there;
  // The test needs a second file system of another type. If statfs fails or both report the same
  // type, it is skipped.
  if (::statfs("/dev/shm", &shm) != 0 || ::statfs(there.Path().c_str(), &tmp) != 0 || shm.f_type == tmp.f_type)
    GTEST_SKIP() << "no second file system to move across";
  for (bool renameOnCollision : {false, true}) {
    SCOPED_TRACE(renameOnCollision);
    // The process id keeps the source name apart between concurrent runs.
    std::string source = "/dev/shm/dvmove" + std::to_string(::getpid()) + ".tmp";
    {
      std::ofstream out(source, std::ios::binary);
      out << std::string(200'000, 'z');
    }
    ::chmod(source.c_str(), 0640);
    there.WriteFile("target.zip", "old");
    ShellMoveFile(nullptr, source, there / "target.zip", renameOnCollision);
    std::string landed = renameOnCollision ? there / "target (2).zip" : there / "target.zip";
    EXPECT_EQ(ReadAll(landed), std::string(200'000, 'z'));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(fs::status(landed).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    if (renameOnCollision) {
      EXPECT_EQ(ReadAll(there / "target.zip"), "old");
    }
    // No half-made copy is left behind.
    EXPECT_EQ(Entries(there.Path()).size(), renameOnCollision ? 2u : 1u);
    // Restores the folder to one entry before the next pass writes target.zip again.
    fs::remove(landed);
  }
}

// Only owner write is added: 0444 becomes 0644 and the other bits stay. 0640 is unchanged, and a
// missing file gives false.
TEST(ClearReadOnlyAttribute, AddsOwnerWriteAndNothingElse) {
  const std::pair<fs::perms, fs::perms> cases[] = {
      {fs::perms(0444), fs::perms(0644)},
      {fs::perms(0555), fs::perms(0755)},
      {fs::perms(0400), fs::perms(0600)},
      {fs::perms(0640), fs::perms(0640)},
  };
  TTempFolder temp;
  temp.WriteFile("file", "x");
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(static_cast<int>(before));
    fs::permissions(temp / "file", before);
    EXPECT_TRUE(ClearReadOnlyAttribute(temp / "file"));
    EXPECT_EQ(fs::status(temp / "file").permissions(), after);
  }
  EXPECT_FALSE(ClearReadOnlyAttribute(temp / "missing"));
}

} // namespace
} // namespace dv
