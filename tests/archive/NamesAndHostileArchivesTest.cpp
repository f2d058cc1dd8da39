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

// A name as shown to a person: a NUL byte as \0.
std::string Shown(const std::string& name) {
  std::string shown;
  // For example, the five bytes "nul\0a" come out as the six characters nul\0a, so two names that
  // differ only after a NUL stay distinct when shown.
  for (char c : name) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return shown;
}

// Full names in the order the listing gives them, not sorted: the cases compare against archive
// order.
std::vector<std::string> Names(const TArchiveItems& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item->FullName());
  return names;
}

class NamesAndHostileArchives : public TZipTest {
protected:
  std::string FArchive = FScratch / "a.zip";

  // Writes the whole file anew, so every case starts from an archive holding exactly its own
  // entries.
  void Write(const std::vector<TEntryRecipe>& entries) { WriteText(FArchive, MakeZipBytes(entries)); }
  std::vector<std::string> Listed() {
    TArchiveItems items;
    Zip().List(FArchive, items);
    return Names(items);
  }
};

// A name given to remove, extract or add stands for itself, byte for byte.
TEST_F(NamesAndHostileArchives, ANameStandsForItself) {
  // Operation acts on FArchive; EntriesAfter is compared in listing order, and FilesAfter holds
  // sorted paths relative to "out", folders included.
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
      {"extract A.TXT beside a.txt, the exact one", {"a.txt", "A.TXT", "b.txt"},
       [this] {
         // a.txt and A.TXT both match "A.TXT" if case is ignored; the exact match wins, as the
         // extracted bytes show.
         Zip().ExtractFile(FArchive, "A.TXT", FScratch / "out", false);
         EXPECT_EQ(ReadText(FScratch / "out/A.TXT"), "data of A.TXT");
       },
       {"a.txt", "A.TXT", "b.txt"}, {"A.TXT"}},
      // No entry has the name; one has it but for case: that one, said nothing about.
      {"extract DIR\\B.TXT finds dir/b.txt", {"a.txt", "dir/b.txt"},
       [this] {
         // The log is cleared after recording starts, so only this extraction's messages are
         // checked: the fallback to the one entry matching but for case, with the backslash read
         // as a separator, must say nothing.
         RecordMessages();
         FLog.Messages.clear();
         Zip().ExtractFile(FArchive, "DIR\\B.TXT", FScratch / "out", false);
         EXPECT_EQ(ReadText(FScratch / "out/b.txt"), "data of dir/b.txt");
         EXPECT_EQ(CurrentEntry, "dir/b.txt");
         EXPECT_TRUE(Messages().empty()) << ::testing::PrintToString(Messages());
       },
       {"a.txt", "dir/b.txt"}, {"b.txt"}},
      {"extract Dir/B.txt with path finds dir/b.txt", {"dir/b.txt", "dir/c.txt"},
       [this] { Zip().ExtractFile(FArchive, "Dir/B.txt", FScratch / "out", true); }, {"dir/b.txt", "dir/c.txt"},
       {"dir", "dir/b.txt"}},
      // Several have it but for case: none is taken, and the refusal names them.
      {"extract A.txt between a.txt and A.TXT", {"a.txt", "A.TXT", "b.txt"},
       [this] {
         // When two entries match but for case, extraction throws EPK_FIND, naming the candidates
         // in archive order and carrying the archive and the requested name.
         try {
           Zip().ExtractFile(FArchive, "A.txt", FScratch / "out", false);
           ADD_FAILURE() << "no exception";
         } catch (const EPK_FIND& e) {
           EXPECT_EQ(e.Message(), "No entry is named A.txt; these differ from it only in case: a.txt, A.TXT");
           EXPECT_EQ(e.ArchiveName, FArchive);
           EXPECT_EQ(e.FileName, "A.txt");
         }
         // The refusal comes before any writing: not even the destination folder is made.
         EXPECT_FALSE(fs::exists(FScratch / "out"));
       },
       {"a.txt", "A.TXT", "b.txt"}, {}},
      // None has it in any case: the engine's word on the name is said, as ever.
      {"extract C.TXT, in no case", {"a.txt", "b.txt"},
       [this] {
         RecordMessages();
         FLog.Messages.clear();
         EXPECT_THROW(Zip().ExtractFile(FArchive, "C.TXT", FScratch / "out", false), EPK_FIND);
         // The engine's caution line puts two spaces before the name.
         EXPECT_EQ(Messages(), std::vector<std::string>{"caution: filename not matched:  C.TXT"});
       },
       {"a.txt", "b.txt"}, {}},
      {"extract d/*.txt with path", {"d/*.txt", "d/x.txt"},
       [this] { Zip().ExtractFile(FArchive, "d\\*.txt", FScratch / "out", true); },
       {"d/*.txt", "d/x.txt"}, {"d", "d/*.txt"}},
      {"add ?.txt", {"old.txt"},
       [this] {
         // Three files whose names a wildcard could match; only the two given are added, each
         // under its bare file name, after the archive's existing entry.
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
    // Clearing "out" and "src" keeps one case's files from showing up in the next case's
    // FilesAfter.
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

// A stored entry whose data ends before its recorded size.
TEntryRecipe CutShort(std::string name, std::string data) {
  TEntryRecipe entry = Entry(std::move(name), data);
  // Packed keeps the first half of the data, 1500 of 3000 bytes, so the data runs out before the
  // size the entry records.
  entry.Packed = data.substr(0, data.size() / 2);
  return entry;
}

// Entries that all point at the first one's data.
std::vector<TEntryRecipe> SharingData(int count) {
  std::vector<TEntryRecipe> entries{Entry("x.bin", std::string(4096, 'x'))};
  for (int i = 1; i < count; ++i) {
    TEntryRecipe again = Entry("x" + std::to_string(i) + ".bin", std::string(4096, 'x'));
    // Each later entry points at entry 0's data; the contents are the same, so only the sharing
    // makes them bad.
    again.SharesDataOf = 0;
    entries.push_back(again);
  }
  return entries;
}

// Many entries with long names, the one at `bad` failing: their lines are more than the
// test keeps in memory.
std::vector<TEntryRecipe> ManyLongNames(int count, int bad) {
  std::vector<TEntryRecipe> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back(Entry("folder-" + std::to_string(i % 10) + "/" + std::string(60, 'n') + std::to_string(i),
                            std::to_string(i), i == bad));
  return entries;
}

// Test reads the archive once. When it fails with result 2 it reports every entry in the
// archive's order, naming each exactly: a failing one with its error, the others with the
// line of an entry that passed. Other results send their summary line alone.
TEST_F(NamesAndHostileArchives, TestNamesEachEntryExactlyWhenResult2) {
  struct Case {
    const char* What;
    std::vector<TEntryRecipe> Entries;
    std::int32_t Result;
    std::vector<std::string> Failing; // with result 2
    // Failing holds shown names, that is, with NUL as \0.
    std::string Summary;              // otherwise: the one line sent, "" for none
  } cases[] = {
      {"wildcard names are healthy", {Entry("*", "star"), Entry("b?d.txt", "q"), Entry("bad.txt", "x", true)}, 2,
       {"bad.txt"}, ""},
      {"names differing in case", {Entry("a.txt", "a"), Entry("A.TXT", "A", true)}, 2, {"A.TXT"}, ""},
      {"a name with a line feed", {Entry("two\nlines", "x", true), Entry("two", "y")}, 2, {"two\nlines"}, ""},
      // Shown, a NUL byte is \0: cut there, the names would be one.
      {"names with a NUL byte", {Entry(std::string("nul\0a", 5), "x", true), Entry(std::string("nul\0b", 5), "y")}, 2,
       {"nul\\0a"}, ""},
      {"two failing among passing", {Entry("1", "a", true), Entry("2", "b"), Entry("3", "c", true), Entry("4", "d")}, 2,
       {"1", "3"}, ""},
      {"sound", {Entry("a.txt", "a"), Entry("b.txt", "b")}, 0, {}, ""},
      {"many entries, one failing", ManyLongNames(20000, 12345), 2, {ManyLongNames(20000, 12345)[12345].Name}, ""},
      {"data cut short", {Entry("a.txt", "a"), CutShort("cut.bin", std::string(3000, 'c')), Entry("z.txt", "z")}, 51,
       {}, "Unexpected EOF"},
      {"entries sharing their data", SharingData(4), 3, {}, "Severes errors in zipfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    Write(c.Entries);
    // Cleared before recording starts, so only this case's Test lines are looked at.
    FLog.TestMessages.clear();
    RecordTestMessages();
    EXPECT_NO_THROW(Zip().Test(FArchive));
    EXPECT_EQ(Zip().FTestResult, c.Result);
    const auto lines = TestMessages();
    // A result other than 2 sends either nothing or exactly one line: the archive, an empty entry
    // name and the summary.
    if (c.Result != 2) {
      if (c.Summary.empty()) {
        EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
      } else {
        EXPECT_EQ(lines, (std::vector<std::vector<std::string>>{{FArchive, "", c.Summary}}));
      }
      continue;
    }
    std::vector<std::string> reported, failing;
    for (const auto& line : lines) {
      EXPECT_EQ(line[0], FArchive);
      reported.push_back(line[1]);
      // The entry name in line[1] keeps its line feeds, but the pass line in line[2] drops them,
      // so the name is stripped before the two are compared.
      std::string shown = line[1];
      std::erase(shown, '\n'); // line feeds go from the engine's lines
      if (line[2] != "testing: " + shown + "   OK") failing.push_back(line[1]);
    }
    std::vector<std::string> all;
    for (const auto& entry : c.Entries) all.push_back(Shown(entry.Name));
    // Each entry is reported exactly once, in archive order, and under the same shown name that
    // List gives it.
    EXPECT_EQ(reported, all);
    EXPECT_EQ(Listed(), all);
    EXPECT_EQ(failing, c.Failing);
    // After Test returns, the per-file flag is back off and no current entry is left set.
    EXPECT_FALSE(Zip().FPerFileTest);
    EXPECT_TRUE(CurrentEntry.empty());
  }
}

TEST_F(NamesAndHostileArchives, OverlappingEntriesFailTheTestAndAreNotExtracted) {
  std::vector<TEntryRecipe> entries{Entry("x.bin", std::string(4096, 'x'))};
  for (int i = 0; i < 5; ++i) {
    // Six entries share both the name x.bin and the first one's data.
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
  // Several lines may come before it, but the summary is the last line sent.
  EXPECT_EQ(lines.back(), (std::vector<std::string>{FArchive, "", "Severes errors in zipfile"}));
  // Extraction refuses the overlapping archive with EPK_BADERR and writes none of their data.
  EXPECT_THROW(Zip().ExtractAll(FArchive, FScratch / "out"), EPK_BADERR);
  EXPECT_FALSE(fs::exists(FScratch / "out/x.bin"));
}

TEST_F(NamesAndHostileArchives, ExtractWithPathMakesNoFolderOutsideTheDestination) {
  // The entry's leading "../.." parts must not climb out of the destination: the file lands at
  // dest/esc/x.txt, and no esc folder is made beside scratch or beside "a".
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
  // A user file in the temporary folder with the same name as one of the archive's entries; a
  // second entry takes the "-1" form of that name.
  WriteText(FScratch / "tmp/void.tmp", "mine");
  Write({Entry("void.tmp", "entry of mine"), Entry("void-1.tmp", "and this")});
  Zip().CreateEmpty(FArchive);
  EXPECT_EQ(ReadText(FScratch / "tmp/void.tmp"), "mine");
  // After CreateEmpty, the existing archive still lists its entries and keeps their data, and the
  // user's file is untouched.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"void.tmp", "void-1.tmp"}));
  EXPECT_EQ(PythonRead(FArchive, "void.tmp"), "entry of mine");
  // Nothing of the placeholder stays in the temporary folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(FScratch / "tmp"), fs::directory_iterator()), 1);
}

TEST_F(NamesAndHostileArchives, SizesFrom4GiBAreListedWhole) {
  TEntryRecipe big = Entry("big.bin", "b");
  // 5 GiB + 7 is 5368709127 bytes; cut to 32 bits it would read 1073741831, so an equal result
  // shows the size is kept whole.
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
    // Without an OnPassword handler, the encrypted entry is refused with EPK_BADPWD.
    Zip().ExtractAll(FArchive, FScratch / "none");
    FAIL() << "no exception";
  } catch (const EPK_BADPWD& e) {
    EXPECT_EQ(e.Message(), "Encrypted entry skipped: password missing or wrong");
  }
  std::vector<std::string> asked;
  // The handler is asked once, with the entry's name; returning true with "pw" lets extraction
  // through, and the handler, still installed, lets Test pass with result 0 as well.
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
  // Both prefixes go in front of an archive whose offsets do not count them: all commands still
  // read a.txt, and Test only warns, with result 1.
  for (const std::string& prefix : {std::string("#!/bin/sh\nexit 0\n"), std::string("PK\x07\x08", 4)}) {
    SCOPED_TRACE(prefix.substr(0, 4));
    WriteText(FArchive, MakeZipBytes({Entry("a.txt", "alpha")}, prefix));
    EXPECT_EQ(Listed(), std::vector<std::string>{"a.txt"});
    Zip().Test(FArchive);
    EXPECT_EQ(Zip().FTestResult, 1);
    // Clearing "out" keeps the first prefix's extracted file from passing the second prefix's
    // check.
    fs::remove_all(FScratch / "out");
    Zip().ExtractAll(FArchive, FScratch / "out");
    EXPECT_EQ(ReadText(FScratch / "out/a.txt"), "alpha");
  }
}

} // namespace
} // namespace dv::test
