// Path, presence, directory tree, temporary file and file time helpers on a real folder.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil/FileUtils.h"
#include "tests/plugin/PlugInFolder.h"

namespace dv {
namespace {

namespace fs = std::filesystem;
using test::TTempFolder;

// Sets an environment variable for one scope.
class TEnvironment {
public:
  // Saves any prior value before changing the variable so the destructor can restore the
  // environment exactly. A null value unsets the variable for the scope.
  TEnvironment(const char* name, const char* value) : FName(name) {
    // The comma operator sets FOld and FHad together. FHad tells a variable that was unset apart
    // from one set to an empty string.
    if (const char* old = std::getenv(name)) FOld = old, FHad = true;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Undoes the constructor on scope exit. It puts back the old value if there was one, otherwise
  // it removes the variable the constructor may have added.
  ~TEnvironment() {
    if (FHad)
      ::setenv(FName, FOld.c_str(), 1);
    else
      ::unsetenv(FName);
  }
  // Copying is deleted so that two objects never restore the same variable, which would let the
  // later destructor undo the earlier one.
  TEnvironment(const TEnvironment&) = delete;
  TEnvironment& operator=(const TEnvironment&) = delete;

private:
  // Only the caller's pointer is kept, so the name passed to the constructor must outlive this
  // object. The tests pass literals.
  const char* FName;
  std::string FOld;
  bool FHad = false;
};

// At most one delimiter is dropped: "a//" keeps "a/" and "/" becomes empty. A backslash is not a
// delimiter, so "a\\" stays as given, and trailing multibyte characters are left alone.
TEST(RemoveTrailingDelimiter, RemovesOneSlashOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"/", ""},          {"a/", "a"},       {"a//", "a/"},
      {"/a/b", "/a/b"}, {"/a/b/", "/a/b"},  {"a\\", "a\\"},    {"dir/\xE6\x97\xA5", "dir/\xE6\x97\xA5"},
  };
  for (const auto& [given, expected] : cases) {
    // SCOPED_TRACE tags each failure with its input, since all cases share one EXPECT.
    SCOPED_TRACE(given);
    EXPECT_EQ(RemoveTrailingDelimiter(given), expected);
  }
}

// Each test gets a fresh temporary folder holding a regular file, an empty file, a dot file, a
// file with brackets in its name, two directories, a dangling symlink and a symlink to a
// directory.
class Folder : public ::testing::Test {
protected:
  void SetUp() override {
    Temp.WriteFile("file.txt", "content");
    Temp.WriteFile("empty.txt", "");
    Temp.WriteFile(".hidden", "x");
    Temp.WriteFile("[ab].dat", "x");
    fs::create_directory(Temp.Path() / "dir");
    fs::create_directory(Temp.Path() / "emptydir");
    // The link target "nowhere" is never created, so "dangling" exists only as a link. FilePresent
    // still reports it, as the cases below expect.
    fs::create_symlink(Temp.Path() / "nowhere", Temp.Path() / "dangling");
    fs::create_directory_symlink(Temp.Path() / "dir", Temp.Path() / "dirlink");
  }
  // Joins a name onto the temporary folder with its / operator, giving the absolute path string
  // that the functions under test take.
  std::string At(const std::string& name) const { return Temp / name; }
  TTempFolder Temp;
};

// A trailing slash is accepted and a link to a directory counts as one. A regular file, a missing
// path or an empty string do not count.
TEST_F(Folder, DirectoryPresent) {
  const std::pair<std::string, bool> cases[] = {
      {At("dir"), true},  {At("dir/"), true},      {At("dirlink"), true}, {"/", true},
      {At("file.txt"), false}, {At("missing"), false}, {"", false},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DirectoryPresent(name), expected);
  }
}

TEST_F(Folder, FilePresentWithAndWithoutWildcards) {
  const std::pair<std::string, bool> cases[] = {
      {At("file.txt"), true},
      {At("empty.txt"), true},
      {At("dir"), true},
      {At("dangling"), true},
      {At("missing"), false},
      {At("*"), true},
      {At("*.txt"), true},
      {At("?ile.txt"), true},
      {At("*.zip"), false},
      {At("*hid*"), true},         // dot files count
      {At("[ab]*"), true},         // brackets are ordinary characters
      {At("[ab].txt"), false},     // ... so they do not match a.txt
      {At("emptydir/*"), false},   // "." and ".." are not entries
      {At("d*/file.txt"), false},  // wildcards only in the last component
      {At("missing/*"), false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FilePresent(name), expected);
  }
}

// 5,000,000,000 bytes is above 2^32 (4,294,967,296), so a size held in 32 bits would wrap around.
// FilePresent must still report true.
TEST_F(Folder, FilePresentForAFileAbove4GiB) {
  std::string name = At("large.bin");
  Temp.WriteFile("large.bin", "");
  fs::resize_file(name, 5'000'000'000ULL); // sparse: takes no space
  EXPECT_TRUE(FilePresent(name));
}

// Each case names the expected result, the directories that must exist afterwards and the errno
// written through the out parameter.
TEST_F(Folder, CreateDirectoryTree) {
  struct TCase {
    std::string Name;
    bool Result;
    std::vector<std::string> Created; // relative to the folder
    int Error;                        // of the step that failed
  };
  // The cases share one folder and run in order. The second "a/b/c" finds the tree the first one
  // made, so it succeeds and creates nothing.
  const TCase cases[] = {
      {At("a/b/c/"), true, {"a", "a/b", "a/b/c"}, 0},
      {At("a/b/c"), true, {}, 0},            // exists
      {At("x//"), true, {"x"}, 0},
      {At("file.txt/sub"), false, {}, ENOTDIR},      // below a regular file
      {At("file.txt/sub/deeper"), false, {}, ENOTDIR},
      {At("file.txt"), false, {}, EEXIST},           // a file of that name
      {"/", true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starting at -1 means a call that never writes the error still fails the check, even when 0
    // is expected.
    int error = -1;
    EXPECT_EQ(CreateDirectoryTree(c.Name, &error), c.Result);
    EXPECT_EQ(error, c.Error) << std::strerror(error);
    for (const auto& created : c.Created) EXPECT_TRUE(fs::is_directory(Temp.Path() / created)) << created;
  }
}

// Relative names must end up below Temp.Path(), which `inside` makes the current folder for this
// scope.
TEST_F(Folder, CreateDirectoryTreeCreatesRelativeNamesBelowTheCurrentFolder) {
  test::TCurrentFolder inside(Temp.Path());
  for (const char* name : {"abc/def", "ab", "q/r/"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(CreateDirectoryTree(name));
    EXPECT_TRUE(fs::is_directory(Temp.Path() / name));
  }
}

// An empty name throws rather than returning false. The exception must be an EFileUtilsError that
// is also an EUtilsError, checked with dynamic_cast.
TEST(CreateDirectoryTree, EmptyNameRaises) {
  try {
    CreateDirectoryTree("");
    ADD_FAILURE() << "no exception";
  } catch (const EFileUtilsError& e) {
    EXPECT_EQ(e.Message(), "Unable to create directory");
    EXPECT_NE(dynamic_cast<const EUtilsError*>(&e), nullptr);
  }
}

TEST_F(Folder, MakeTempFileName) {
  // TMPDIR ends in a slash, but the prefix checked below has only one. The generated name
  // therefore must not carry a doubled delimiter.
  TEnvironment tmp("TMPDIR", (Temp.Path().string() + "/").c_str());
  std::string first = MakeTempFileName("dv");
  std::string second = MakeTempFileName("dvlong");
  for (const auto& name : {first, second}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(name.rfind(Temp.Path().string() + "/dv", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), ".TMP");
    std::string digits = name.substr(Temp.Path().string().size() + 1 + (name == first ? 2 : 3));
    digits.resize(digits.size() - 4);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << digits;
    EXPECT_TRUE(fs::is_regular_file(name));
    EXPECT_EQ(fs::file_size(name), 0u);
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(second.substr(Temp.Path().string().size() + 1, 3), "dvl");
}

// When TMPDIR names a folder that does not exist, the result is an empty string rather than an
// exception.
TEST_F(Folder, MakeTempFileNameFailsInAMissingFolder) {
  TEnvironment tmp("TMPDIR", At("missing").c_str());
  EXPECT_EQ(MakeTempFileName("dv"), "");
}

// Records a test failure if stat fails but still returns the zeroed struct, so callers go on.
struct stat StatOf(const std::string& name) {
  struct stat st{};
  EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
  return st;
}

TEST_F(Folder, SetFileModifiedTimeStoresTheFieldsAsUtc) {
  // A zone far from UTC: the value must still land as 12:00 UTC.
  TEnvironment zone("TZ", "EST5");
  ::tzset();
  std::string name = At("file.txt");
  std::tm noon{};
  noon.tm_year = 2020 - 1900;
  noon.tm_mon = 0;
  noon.tm_mday = 2;
  noon.tm_hour = 12;
  // timegm reads the fields as UTC whatever TZ says, giving the seconds for 2020-01-02 12:00:00
  // UTC.
  const time_t expected = ::timegm(&noon);
  const time_t accessBefore = StatOf(name).st_atim.tv_sec;

  // The last field, 500, must land as 500,000,000 nanoseconds, so it counts milliseconds. The
  // access time must not move.
  EXPECT_TRUE(SetFileModifiedTime(name, TDateTime{2020, 1, 2, 12, 0, 0, 500}));
  struct stat st = StatOf(name);
  EXPECT_EQ(st.st_mtim.tv_sec, expected);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000);
  EXPECT_EQ(st.st_atim.tv_sec, accessBefore);

  EXPECT_TRUE(SetFileTimeFromDateTime(name, ftsLastAccess, TDateTime{2001, 2, 3, 4, 5, 6, 0}));
  EXPECT_EQ(StatOf(name).st_mtim.tv_sec, expected); // the other stamp stays
  EXPECT_NE(StatOf(name).st_atim.tv_sec, accessBefore);
}

// Every case must return false. Afterwards the modification time of file.txt must be unchanged, so
// a refused call writes nothing.
TEST_F(Folder, SetFileTimeRefusals) {
  std::string name = At("file.txt");
  const time_t before = StatOf(name).st_mtim.tv_sec;
  struct TCase {
    const char* Why;
    std::string Name;
    TFileTimeSlot Slot;
    TDateTime Value;
  };
  const TCase cases[] = {
      {"missing file", At("missing"), ftsLastWrite, TDateTime{2020, 1, 2, 12, 0, 0, 0}},
      {"creation time", name, ftsCreation, TDateTime{2020, 1, 2, 12, 0, 0, 0}},
      {"February 30", name, ftsLastWrite, TDateTime{2021, 2, 30, 12, 0, 0, 0}},
      {"hour 24", name, ftsLastWrite, TDateTime{2021, 2, 3, 24, 0, 0, 0}},
      {"before 1601", name, ftsLastWrite, TDateTime{1600, 12, 31, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    EXPECT_FALSE(SetFileTimeFromDateTime(c.Name, c.Slot, c.Value));
  }
  EXPECT_EQ(StatOf(name).st_mtim.tv_sec, before);
}

// The leap rule applies: 2024 and 2000 have February 29, while 2023 and 1900 do not. Minute 60 and
// millisecond 1000 are out of range.
TEST(DateTime, ValidityFollowsTheCalendar) {
  const std::pair<TDateTime, bool> cases[] = {
      {{2024, 2, 29, 0, 0, 0, 0}, true},     {{2023, 2, 29, 0, 0, 0, 0}, false},
      {{2000, 2, 29, 23, 59, 59, 999}, true}, {{1900, 2, 29, 0, 0, 0, 0}, false},
      {{2024, 4, 31, 0, 0, 0, 0}, false},    {{2024, 13, 1, 0, 0, 0, 0}, false},
      {{2024, 1, 1, 0, 60, 0, 0}, false},    {{2024, 1, 1, 0, 0, 0, 1000}, false},
  };
  for (const auto& [value, valid] : cases) {
    SCOPED_TRACE(std::to_string(value.Year) + "-" + std::to_string(value.Month) + "-" + std::to_string(value.Day));
    EXPECT_EQ(value.IsValid(), valid);
  }
  // Now() must give a valid value as well.
  EXPECT_TRUE(Now().IsValid());
}

} // namespace
} // namespace dv
