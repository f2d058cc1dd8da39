// The zip back end with names that hold wildcard characters or differ only in case, and on
// archives written byte by byte to attack it: what it touches, reports and leaves behind.

#include "ArchiveTestSupport.h"

#include "../engine/ZipBytes.h"

#include <algorithm>
#include <functional>

namespace dv::test {
namespace {

TEntryRecipe Entry(std::string name, std::string data, bool badCrc = false) {
  TEntryRecipe entry;
  entry.Name = std::move(name);
  entry.Data = std::move(data);
  entry.BadCrc = badCrc;
  return entry;
}

std::vector<std::string> Names(const TArchiveItems& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item->FullName());
  return names;
}

class NamesAndHostileArchives : public TZipTest {
protected:
  std::string FArchive = FScratch / "a.zip";

  void Write(const std::vector<TEntryRecipe>& entries) { WriteText(FArchive, MakeZipBytes(entries)); }
  std::vector<std::string> Listed() {
    TArchiveItems items;
    Zip().List(FArchive, items);
    return Names(items);
  }
};

// A name given to remove, extract or add stands for itself, byte for byte.
TEST_F(NamesAndHostileArchives, ANameStandsForItself) {
  struct Case {
    const char* What;
    std::vector<std::string> Entries;
    std::function<void()> Operation;
    std::vector<std::string> EntriesAfter;   // the archive's entries afterwards
    std::vector<std::string> FilesAfter;     // files in "out" afterwards
  } cases[] = {
      {"remove ?.txt", {"?.txt", "a.txt", "b.txt", "keep.bin"},
       [this] { Zip().RemoveFile(FArchive, "?.txt"); }, {"a.txt", "b.txt", "keep.bin"}, {}},
      {"remove *", {"*", "a.txt"}, [this] { Zip().RemoveFile(FArchive, "*"); }, {"a.txt"}, {}},
      {"remove [ab].txt", {"[ab].txt", "a.txt"}, [this] { Zip().RemoveFile(FArchive, "[ab].txt"); },
       {"a.txt"}, {}},
      {"remove a.txt, not A.TXT", {"a.txt", "A.TXT"}, [this] { Zip().RemoveFile(FArchive, "a.txt"); },
       {"A.TXT"}, {}},
      {"extract ?.txt", {"?.txt", "a.txt"},
       [this] { Zip().ExtractFile(FArchive, "?.txt", FScratch / "out", false); }, {"?.txt", "a.txt"},
       {"?.txt"}},
      {"extract a.txt, not A.TXT", {"a.txt", "A.TXT"},
       [this] { Zip().ExtractFile(FArchive, "a.txt", FScratch / "out", false); }, {"a.txt", "A.TXT"},
       {"a.txt"}},
      {"extract d/*.txt with path", {"d/*.txt", "d/x.txt"},
       [this] { Zip().ExtractFile(FArchive, "d\\*.txt", FScratch / "out", true); },
       {"d/*.txt", "d/x.txt"}, {"d", "d/*.txt"}},
      {"add ?.txt", {"old.txt"},
       [this] {
         fs::create_directory(FScratch / "src");
         for (const char* name : {"?.txt", "a.txt", "[a].txt"}) WriteText(FScratch / (std::string("src/") + name), name);
         Zip().AddFile(FArchive, FScratch / "src/?.txt");
         Zip().AddFile(FArchive, FScratch / "src/[a].txt");
       },
       {"old.txt", "?.txt", "[a].txt"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<TEntryRecipe> entries;
    for (const auto& name : c.Entries) entries.push_back(Entry(name, "data of " + name));
    Write(entries);
    fs::remove_all(FScratch / "out");
    fs::remove_all(FScratch / "src");
    c.Operation();
    EXPECT_EQ(Listed(), c.EntriesAfter);
    std::vector<std::string> files;
    if (fs::exists(FScratch / "out"))
      for (const auto& item : fs::recursive_directory_iterator(FScratch / "out"))
        files.push_back(fs::relative(item.path(), FScratch / "out").string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.FilesAfter);
  }
}

// Test reads the archive once and names each failing entry exactly.
TEST_F(NamesAndHostileArchives, TestNamesEachFailingEntryExactly) {
  struct Case {
    const char* What;
    std::vector<TEntryRecipe> Entries;
    std::int32_t Result;
    std::vector<std::string> Failing;
  } cases[] = {
      {"wildcard names are healthy", {Entry("*", "star"), Entry("b?d.txt", "q"), Entry("bad.txt", "x", true)}, 2,
       {"bad.txt"}},
      {"names differing in case", {Entry("a.txt", "a"), Entry("A.TXT", "A", true)}, 2, {"A.TXT"}},
      {"a name with a line feed", {Entry("two\nlines", "x", true), Entry("two", "y")}, 2, {"two\nlines"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    Write(c.Entries);
    FLog.TestMessages.clear();
    RecordTestMessages();
    EXPECT_NO_THROW(Zip().Test(FArchive));
    EXPECT_EQ(Zip().FTestResult, c.Result);
    std::vector<std::string> failing;
    for (const auto& line : TestMessages()) {
      EXPECT_EQ(line[0], FArchive);
      failing.push_back(line[1]);
    }
    EXPECT_EQ(failing, c.Failing);
    EXPECT_FALSE(Zip().FPerFileTest);
    EXPECT_TRUE(CurrentEntry.empty());
  }
}

TEST_F(NamesAndHostileArchives, OverlappingEntriesFailTheTestAndAreNotExtracted) {
  std::vector<TEntryRecipe> entries{Entry("x.bin", std::string(4096, 'x'))};
  for (int i = 0; i < 5; ++i) {
    TEntryRecipe again = Entry("x.bin", std::string(4096, 'x'));
    again.SharesDataOf = 0;
    entries.push_back(again);
  }
  Write(entries);
  RecordTestMessages();
  Zip().Test(FArchive);
  EXPECT_EQ(Zip().FTestResult, 3);
  const auto lines = TestMessages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (std::vector<std::string>{FArchive, "", "Severes errors in zipfile"}));
  EXPECT_THROW(Zip().ExtractAll(FArchive, FScratch / "out"), EPK_BADERR);
  EXPECT_FALSE(fs::exists(FScratch / "out/x.bin"));
}

TEST_F(NamesAndHostileArchives, ExtractWithPathMakesNoFolderOutsideTheDestination) {
  Write({Entry("../../esc/x.txt", "x")});
  fs::create_directories(FScratch / "a/b");
  Zip().ExtractFile(FArchive, "../../esc/x.txt", FScratch / "a/b/dest", true);
  EXPECT_FALSE(fs::exists(FScratch / "esc"));
  EXPECT_FALSE(fs::exists(FScratch / "a/esc"));
  EXPECT_EQ(ReadText(FScratch / "a/b/dest/esc/x.txt"), "x");
}

TEST_F(NamesAndHostileArchives, CreateEmptyNeverMeetsTheUsersFilesOrEntries) {
  Zip().TempDir = FScratch / "tmp";
  fs::create_directories(Zip().TempDir);
  WriteText(FScratch / "tmp/void.tmp", "mine");
  Write({Entry("void.tmp", "entry of mine"), Entry("void-1.tmp", "and this")});
  Zip().CreateEmpty(FArchive);
  EXPECT_EQ(ReadText(FScratch / "tmp/void.tmp"), "mine");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"void.tmp", "void-1.tmp"}));
  EXPECT_EQ(PythonRead(FArchive, "void.tmp"), "entry of mine");
  // Nothing of the placeholder stays in the temporary folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(FScratch / "tmp"), fs::directory_iterator()), 1);
}

TEST_F(NamesAndHostileArchives, SizesFrom4GiBAreListedWhole) {
  TEntryRecipe big = Entry("big.bin", "b");
  big.ClaimedSize = (5ull << 30) + 7;
  Write({big});
  TArchiveItems items;
  Zip().List(FArchive, items);
  ASSERT_EQ(items.Count(), 1u);
  EXPECT_EQ(items.Items(0).Size, (5ull << 30) + 7);
}

TEST_F(NamesAndHostileArchives, EncryptedEntriesTakeThePasswordOfOnPassword) {
  TEntryRecipe secret = Entry("s.txt", "secret text");
  secret.Password = "pw";
  Write({secret});
  try {
    Zip().ExtractAll(FArchive, FScratch / "none");
    FAIL() << "no exception";
  } catch (const EPK_BADPWD& e) {
    EXPECT_EQ(e.Message(), "Encrypted entry skipped: password missing or wrong");
  }
  std::vector<std::string> asked;
  Zip().OnPassword = [&asked](const std::string& entry, std::string& password) {
    asked.push_back(entry);
    password = "pw";
    return true;
  };
  Zip().ExtractAll(FArchive, FScratch / "out");
  EXPECT_EQ(ReadText(FScratch / "out/s.txt"), "secret text");
  EXPECT_EQ(asked, std::vector<std::string>{"s.txt"});
  Zip().Test(FArchive);
  EXPECT_EQ(Zip().FTestResult, 0);
}

TEST_F(NamesAndHostileArchives, StubsAndSpanningMarkersAreReadWithAWarning) {
  for (const std::string& prefix : {std::string("#!/bin/sh\nexit 0\n"), std::string("PK\x07\x08", 4)}) {
    SCOPED_TRACE(prefix.substr(0, 4));
    WriteText(FArchive, MakeZipBytes({Entry("a.txt", "alpha")}, prefix));
    EXPECT_EQ(Listed(), std::vector<std::string>{"a.txt"});
    Zip().Test(FArchive);
    EXPECT_EQ(Zip().FTestResult, 1);
    fs::remove_all(FScratch / "out");
    Zip().ExtractAll(FArchive, FScratch / "out");
    EXPECT_EQ(ReadText(FScratch / "out/a.txt"), "alpha");
  }
}

} // namespace
} // namespace dv::test
