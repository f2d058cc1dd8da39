// `dvzip rename` from the command line: arguments, stamp, exit status, and the archive
// untouched whenever the command fails.

#include "EditorSupport.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace dv::test {
namespace {

struct TCommandCase {
  const char* Label;
  std::string Arguments; // after "dvzip rename ARCHIVE"
  int ExitStatus;
  // Every entry expected to change is listed, including entries under a renamed folder. Entries
  // that are not listed must keep their names.
  std::map<std::string, std::string> Renamed;
  std::string Stamp; // of the renamed entries, as zipfile prints it; empty keeps theirs
  // Checked only on failure. The empty default matches any output, because find("") returns 0.
  std::string Says = {}; // on standard error, when it fails
};

void PrintTo(const TCommandCase& c, std::ostream* os) { *os << c.Label; }

// The Folder member gives each test a fresh directory.
class DvzipRename : public ::testing::TestWithParam<TCommandCase> {
protected:
  TTempFolder Folder;
};

TEST_P(DvzipRename, RenamesOrLeavesTheArchiveAlone) {
  const auto& c = GetParam();
  const std::string archive = Fixture(Folder / "a.zip", "plain");
  const std::string bytes = ReadBytes(archive);
  const TDump before = DumpArchive(archive);
  const std::string errors = Folder / "errors.txt";
  // Arguments go into the command unquoted, so each row carries its own shell quoting. Standard
  // output is discarded and standard error goes to the errors file.
  const std::string command =
      std::string(DV_DVZIP) + " rename '" + archive + "' " + c.Arguments + " >/dev/null 2>'" + errors + "'";
  const int status = std::system(command.c_str());
  // This is false when dvzip dies from a signal, and then no exit status can be compared.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.ExitStatus);
  if (c.ExitStatus != 0) {
    // Any failure must leave the archive byte-identical.
    EXPECT_EQ(ReadBytes(archive), bytes);
    // On a mismatch, the whole error text is printed.
    EXPECT_NE(ReadBytes(errors).find(c.Says), std::string::npos) << ReadBytes(errors);
    return;
  }
  const TDump after = DumpArchive(archive);
  ASSERT_TRUE(after.Accepted) << after.Error;
  // Each entry from before must appear exactly once afterwards, under its new name or its old one,
  // with the same data digest.
  for (const auto& [name, entry] : before.Entries) {
    auto renamed = c.Renamed.find(name);
    const std::string expected = renamed == c.Renamed.end() ? name : renamed->second;
    SCOPED_TRACE(expected);
    ASSERT_EQ(after.Entries.count(expected), 1u);
    EXPECT_EQ(after.Entries.at(expected).Digest, entry.Digest);
    // The stamp changes only on renamed entries, and only when the row gives one.
    EXPECT_EQ(after.Entries.at(expected).Stamp,
              renamed != c.Renamed.end() && !c.Stamp.empty() ? c.Stamp : entry.Stamp);
  }
}

// Rows whose arguments are malformed (an unpaired name, or a stamp that is no valid date or falls
// before 1980) expect status 2. Rows that the archive's contents refuse expect 1.
const TCommandCase CommandCases[] = {
    {"one pair", "a.txt b.txt", 0, {{"a.txt", "b.txt"}}, ""},
    {"pairs with a stamp", "a.txt abc.txt 'docs\\' documents/ --stamp '2021-03-04 05:06:08'", 0,
     {{"a.txt", "abc.txt"}, {"docs/", "documents/"}, {"docs/a.txt", "documents/a.txt"},
      {"docs/sub/c.txt", "documents/sub/c.txt"}},
     "2021-03-04 05:06:08"},
    {"stamp before the names", "--stamp '2107-12-31 23:59:58' a.txt b.txt", 0, {{"a.txt", "b.txt"}},
     "2107-12-31 23:59:58"},
    {"a name without its new name", "a.txt b.txt data.txt", 2, {}, ""},
    {"no date", "a.txt b.txt --stamp 'next monday'", 2, {}, ""},
    {"a day the month lacks", "a.txt b.txt --stamp '2021-02-29 00:00:00'", 2, {}, ""},
    {"before 1980", "a.txt b.txt --stamp '1979-12-31 23:59:59'", 2, {}, ""},
    {"file renamed to a folder", "a.txt dir/", 1, {}, ""},
    {"a name that matches nothing, in place", "nope.txt nope.txu", 1, {}, ""},
    {"a name that matches nothing beside one that does", "a.txt abc.txt nope.txt longer.txt", 1, {}, ""},
    {"a new name that climbs", "a.txt ../a.txt", 1, {}, "",
     "dvzip: Can't rename a.txt to ../a.txt: a new name may not hold a \"..\" part. (archive: "},
    {"a new name at the root", "docs/a.txt /docs/a.txt", 1, {}, "",
     "dvzip: Can't rename docs/a.txt to /docs/a.txt: a new name may not start at the root. (archive: "},
};

// One test per row.
INSTANTIATE_TEST_SUITE_P(Editor, DvzipRename, ::testing::ValuesIn(CommandCases));

// However early the rewriting process dies, the archive is there: the old one or the new
// one, whole, and no temporary file stays behind.
class KilledRewrite : public ::testing::TestWithParam<int> {};

// Kills dvzip after the parameter's microseconds, at whatever point the rewrite has reached.
TEST_P(KilledRewrite, LeavesTheOldOrTheNewArchive) {
  TTempFolder folder;
  const std::string archive = Fixture(folder / "large.zip", "large");
  const std::string bytes = ReadBytes(archive);
  const TDump before = DumpArchive(archive);
  // A fork and exec is used rather than std::system, so that the parent holds the child's pid and
  // can SIGKILL it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child, execl replaces the process image. _exit(127) runs only if exec fails, and it
  // skips the test framework's exit handlers.
  if (child == 0) {
    ::execl(DV_DVZIP, DV_DVZIP, "rename", "--quiet", archive.c_str(), "part00.bin", "a-longer-part00.bin",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(static_cast<useconds_t>(GetParam()));
  ::kill(child, SIGKILL);
  // Reaping the child makes sure it is dead before the folder is inspected.
  int status = 0;
  ::waitpid(child, &status, 0);

  // No dv*.TMP file may remain, however early the kill came.
  EXPECT_TRUE(folder.Leftovers().empty());
  // An unchanged archive is one valid outcome. Otherwise the archive must be the new one, whole.
  if (ReadBytes(archive) == bytes) return;
  const TDump after = DumpArchive(archive);
  ASSERT_TRUE(after.Accepted) << after.Error;
  ASSERT_EQ(after.Entries.count("a-longer-part00.bin"), 1u);
  // The renamed entry carries the same data as the original part00.bin.
  EXPECT_EQ(after.Entries.at("a-longer-part00.bin").Digest, before.Entries.at("part00.bin").Digest);
}

// Microseconds between the start and the kill.
INSTANTIATE_TEST_SUITE_P(Editor, KilledRewrite, ::testing::Values(0, 2000, 10000, 30000, 100000));

} // namespace
} // namespace dv::test
