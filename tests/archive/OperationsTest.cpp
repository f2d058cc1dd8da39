// The zip back end's operations on real archives, checked with Python's zipfile.

#include "ArchiveTestSupport.h"

#include "fileutil/FileUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace dv::test {
namespace {

// Fixture for the operation tests. FArchive is a path inside FScratch that each test fills through
// MakeSample or MakeZip, or lets the operation under test create.
class Operations : public TZipTest {
protected:
  std::string FArchive = FScratch / "a.zip";

  // The sample holds one explicit folder entry ("dir/") and three files, in this order, which the
  // index checks in later tests rely on. The bracket and dash in the deepest name reach the
  // bracket escaping that ExtractFile and RemoveFile apply to names.
  void MakeSample() { MakeZip(FArchive, {"a.txt=alpha", "dir/", "dir/b.txt=beta", "dir/sub/c[1]-d.txt=gamma"}); }
};

// Keeps the current folder of the process around a test that changes it.
class TCurrentFolderKeeper {
public:
  // Captures the process's current folder at construction, which is when a test or fixture member
  // declares it.
  TCurrentFolderKeeper() : FFolder(fs::current_path()) {}
  // Restores the captured folder. Because this runs during unwinding and when an ASSERT returns
  // early, a test that changed folder cannot leave the next test in the wrong place.
  ~TCurrentFolderKeeper() { fs::current_path(FFolder); }
  // Lets a test compare fs::current_path() against the folder held since construction.
  const fs::path& Folder() const { return FFolder; }

private:
  fs::path FFolder;
};

// ---- List ------------------------------------------------------------------------------

TEST_F(Operations, ListMatchesAnIndependentListing) {
  MakeSample();
  TArchiveItems items;
  // List appends the archive's four entries to the list and leaves Listing pointing at it, as the
  // last check shows.
  Zip().List(FArchive, items);
  // Lines and PythonListing render comparable text lines, so order and every field must agree with
  // the independent listing.
  EXPECT_EQ(Lines(items), PythonListing(FArchive));
  ASSERT_EQ(items.Count(), 4u);
  // A top-level entry has the Path "/", while a nested one keeps its folder with a trailing slash.
  // Index 1 is the folder entry "dir/", so "dir/b.txt" sits at index 2.
  EXPECT_EQ(items.Items(0).Path, "/");
  EXPECT_EQ(items.Items(0).Name, "a.txt");
  EXPECT_EQ(items.Items(2).Path, "dir/");
  EXPECT_EQ(items.Items(2).Name, "b.txt");
  EXPECT_EQ(Zip().Listing, &items);
}

TEST_F(Operations, ListAppendsToAListThatHoldsItemsAlready) {
  // Three entries, one of them nested, added after two blank items already in the list.
  MakeZip(FArchive, {"x.txt=1", "y.txt=2", "z/w.txt=3"});
  TArchiveItems items;
  items.Add(std::make_shared<TArchiveItem>());
  items.Add(std::make_shared<TArchiveItem>());
  Zip().List(FArchive, items);
  // List keeps what is already there: 2 existing items plus 3 entries gives 5. The new entries
  // start at index 2.
  ASSERT_EQ(items.Count(), 5u);
  // FullName of a top-level entry has no leading "/", even though its Path is "/".
  EXPECT_EQ(items.Items(2).FullName(), "x.txt");
  EXPECT_EQ(items.Items(4).FullName(), "z/w.txt");
}

TEST_F(Operations, ListFailures) {
  const std::string notAZip = FScratch / "not.zip";
  // Sixty-four 'n' bytes make a file that exists but is not an archive.
  WriteText(notAZip, std::string(64, 'n'));
  const std::string missing = FScratch / "missing.zip";
  TArchiveItems items;
  try {
    // A missing archive raises EFileNotFound, which carries the archive name as given.
    Zip().List(missing, items);
    FAIL();
  } catch (const EFileNotFound& e) {
    EXPECT_EQ(e.Message(), "File Not Found.");
    EXPECT_EQ(e.ArchiveName, missing);
  }
  // An existing file that is not a zip raises EPK_NOZIP instead. This is the unzip code 9 that
  // CheckUnzipResult raises only in strict mode.
  EXPECT_THROW(Zip().List(notAZip, items), EPK_NOZIP);
  // Neither failure adds anything to the list.
  EXPECT_TRUE(items.Empty());
}

// ---- ExtractFile -----------------------------------------------------------------------

TEST_F(Operations, ExtractFileWithAndWithoutPath) {
  MakeSample();
  // Each row gives the entry as passed, whether its folder part is kept, the destination, the file
  // that must appear and its text. Row 2 uses a backslash separator and a trailing slash on the
  // destination and still lands where row 1 does. Row 3 drops "dir/". Row 4 needs the missing
  // folder "out4/deep" created.
  struct Case {
    const char* Entry;
    bool WithPath;
    const char* Dest; // below the scratch folder
    const char* Expected;
    const char* Content;
  } cases[] = {
      {"dir/b.txt", true, "out1", "out1/dir/b.txt", "beta"},
      {"dir\\b.txt", true, "out2/", "out2/dir/b.txt", "beta"},
      {"dir/b.txt", false, "out3", "out3/b.txt", "beta"},
      {"a.txt", true, "out4/deep", "out4/deep/a.txt", "alpha"},
      {"dir/sub/c[1]-d.txt", true, "out5", "out5/dir/sub/c[1]-d.txt", "gamma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Entry) + (c.WithPath ? " with path" : ""));
    // Each destination is a fresh folder, so no row overwrites an earlier one's output.
    Zip().ExtractFile(FArchive, c.Entry, FScratch / c.Dest, c.WithPath);
    EXPECT_EQ(ReadText(FScratch / c.Expected), c.Content);
    // ndflag follows WithPath (1 when the folder part is kept, 0 when not), while noflag is 1 in
    // every row.
    EXPECT_EQ(UnzipOptions.ndflag, c.WithPath ? 1 : 0);
    EXPECT_EQ(UnzipOptions.noflag, 1);
    EXPECT_EQ(UnzipOptions.C_flag, 0); // names match exactly, as the file system does
    EXPECT_EQ(UnzipOptions.lpszZipFN, nullptr); // the texts went with the call
  }
  // With its path an entry lands once in its folder, not in a doubled one.
  EXPECT_FALSE(fs::exists(FScratch / "out1/dir/dir"));
  // Without its path, "dir/b.txt" is written straight into out3 and no "dir" folder is made there.
  EXPECT_FALSE(fs::exists(FScratch / "out3/dir"));
}

TEST_F(Operations, ExtractFileFailures) {
  MakeSample();
  try {
    // The entry does not exist. Its name holds brackets, so the failure shows how the name was
    // escaped.
    Zip().ExtractFile(FArchive, "dir/none[2].txt", FScratch / "out", false);
    FAIL();
  } catch (const EPK_FIND& e) {
    EXPECT_EQ(e.ArchiveName, FArchive);
    // Each "[" became "[[]" and each "]" stayed as it was.
    EXPECT_EQ(e.FileName, "dir/none[[]2].txt"); // the pattern handed to the engine
  }
  try {
    // An empty destination fails while the destination folder is being created, which the error's
    // message names.
    Zip().ExtractFile(FArchive, "a.txt", "", false);
    FAIL();
  } catch (const EFileUtilsError& e) {
    EXPECT_EQ(e.Message(), "Unable to create directory");
  }
  // A missing archive is found out before the destination is looked at.
  EXPECT_THROW(Zip().ExtractFile(FScratch / "missing.zip", "a.txt", "", false), EFileNotFound);
}

// ---- The unzip option record ------------------------------------------------------------

TEST_F(Operations, EachUnzipCallFillsItsColumnOfTheOptionRecord) {
  // Each row names an operation and the flag values the shared UnzipOptions record must hold after
  // it. For example, List leaves fQuiet 2, nvflag 1 and nfflag 1 with every other listed flag 0,
  // while ExtractAll leaves ndflag 1 and noflag 1.
  MakeSample();
  struct Case {
    const char* What;
    std::function<void(DADIza&)> Call;
    std::int32_t fQuiet, ntflag, nvflag, nfflag, ndflag, noflag, C_flag;
  } cases[] = {
      {"List", [&](DADIza& z) { TArchiveItems items; z.List(FArchive, items); }, 2, 0, 1, 1, 0, 0, 0},
      {"ExtractFile", [&](DADIza& z) { z.ExtractFile(FArchive, "a.txt", FScratch / "x", false); }, 1, 0, 0, 0, 0, 1, 0},
      {"Test", [&](DADIza& z) { z.Test(FArchive); }, 1, 1, 0, 0, 0, 0, 0},
      {"ExtractAll", [&](DADIza& z) { z.ExtractAll(FArchive, FScratch / "all"); }, 1, 0, 0, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // Each row starts from a default record, so one row's values cannot carry into the next.
    UnzipOptions = TUnzipOptions{};
    // These three fields are set to 5 so that the zero sum below holds only if the call itself
    // cleared them, not merely left a default in place.
    UnzipOptions.ExtractOnlyNewer = UnzipOptions.SpaceToUnderscore = UnzipOptions.PromptToOverwrite = 5;
    c.Call(Zip());
    const TUnzipOptions& o = UnzipOptions;
    // One expectation covers the seven fields that every operation must leave at zero.
    EXPECT_EQ(o.ExtractOnlyNewer + o.SpaceToUnderscore + o.PromptToOverwrite + o.ncflag + o.nzflag + o.naflag + o.nZIflag, 0);
    EXPECT_EQ(o.fQuiet, c.fQuiet);
    EXPECT_EQ(o.ntflag, c.ntflag);
    EXPECT_EQ(o.nvflag, c.nvflag);
    EXPECT_EQ(o.nfflag, c.nfflag);
    EXPECT_EQ(o.ndflag, c.ndflag);
    EXPECT_EQ(o.noflag, c.noflag);
    EXPECT_EQ(o.C_flag, c.C_flag);
    // fPrivilege is 1 after each of the four operations.
    EXPECT_EQ(o.fPrivilege, 1);
  }
}

// ---- AddFile and RemoveFile ------------------------------------------------------------

TEST_F(Operations, AddFileStoresTheBareNameAndKeepsTheGivenNameCurrent) {
  fs::create_directories(FScratch / "src/deep");
  const std::string file = FScratch / "src/deep/a[1]-b.txt";
  WriteText(file, "content");
  // The source sits two folders deep.
  Zip().AddFile(FArchive, file);
  // CurrentEntry holds the full path as given, not the stored name.
  EXPECT_EQ(CurrentEntry, file);
  // The stored name is the bare file name, with its folders dropped.
  EXPECT_EQ(PythonRead(FArchive, "a[1]-b.txt"), "content");
  // A second file is added beside the first.
  const std::string other = FScratch / "src/other.txt";
  WriteText(other, "x");
  // Adding to an archive that already exists extends it: two entries afterwards, and the whole
  // archive still reads back as OK.
  Zip().AddFile(FArchive, other);
  ASSERT_EQ(PythonListing(FArchive).size(), 2u);
  EXPECT_EQ(PythonCheck(FArchive), "OK");
}

TEST_F(Operations, AddFileReportsTheEnginesFailureWithTheNames) {
  const std::string missing = FScratch / "nofile.txt";
  try {
    // A missing source file comes back from the engine as code 12, which becomes EZE_NONE and
    // carries both names.
    Zip().AddFile(FArchive, missing);
    FAIL();
  } catch (const EZE_NONE& e) {
    EXPECT_EQ(e.Message(), "Nothing to do");
    EXPECT_EQ(e.ArchiveName, FArchive);
    EXPECT_EQ(e.FileName, missing);
  }
  // The failed add does not create the archive.
  EXPECT_FALSE(fs::exists(FArchive));
}

TEST_F(Operations, TheCompressionLevelReachesTheEngineAsItsFirstDigit) {
  const std::string file = FScratch / "f.txt";
  // Ten thousand identical bytes compress to very little, which separates stored from compressed
  // output by size.
  WriteText(file, std::string(10000, 'a'));
  struct Case {
    std::int32_t Level;
    bool Accepted;
  } cases[] = {{0, true}, {9, true}, {10, true}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Level);
    // Each level gets its own archive, for example "level9.zip" or "level-1.zip", so the sizes are
    // not mixed.
    const std::string archive = FScratch / ("level" + std::to_string(c.Level) + ".zip");
    Zip().CompressionLevel = c.Level;
    if (c.Accepted) {
      Zip().AddFile(archive, file);
      const auto size = fs::file_size(archive);
      // At level 0 the data is kept as it is, so the archive exceeds the 10000 content bytes once
      // headers are added. Every other accepted level stays under 1000 bytes.
      if (c.Level == 0) EXPECT_GT(size, 10000u); // stored
      else EXPECT_LT(size, 1000u);
    } else {
      try {
        Zip().AddFile(archive, file);
        FAIL();
      } catch (const EZE_CantSetZipOption& e) {
        EXPECT_EQ(e.Message(), "Error setting Zip Options");
      }
    }
  }
}

// Whitespace-only names (spaces, tab, CR, LF) count as missing. The prefix tells which argument
// was blank: [1] the archive of AddFile or AddFolder, [2] the file or folder, [DE1] the archive of
// RemoveFile. When both are blank the archive is checked first. AddFolder takes the folder first
// and the archive second.
TEST_F(Operations, BlankNamesAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* What;
    std::function<void(DADIza&)> Call;
    const char* Message;
  } cases[] = {
      {"AddFile blank archive", [](DADIza& z) { z.AddFile(" \t", "f.txt"); }, "[1] No filename specified"},
      {"AddFile blank file", [](DADIza& z) { z.AddFile("x.zip", "\r\n "); }, "[2] No filename specified"},
      {"AddFile both blank", [](DADIza& z) { z.AddFile("", ""); }, "[1] No filename specified"},
      {"RemoveFile blank archive", [](DADIza& z) { z.RemoveFile("  ", "a.txt"); }, "[DE1] No filename specified"},
      {"RemoveFile both blank", [](DADIza& z) { z.RemoveFile("", ""); }, "[DE1] No filename specified"},
      {"AddFolder blank archive", [](DADIza& z) { z.AddFolder("/tmp", " "); }, "[1] No filename specified"},
      {"AddFolder blank folder", [](DADIza& z) { z.AddFolder(" ", "x.zip"); }, "[2] No filename specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // A sentinel value: the check below shows that the refusal comes before the option record is
    // filled.
    UnzipOptions.fQuiet = 77; // a record that must stay untouched
    try {
      c.Call(Zip());
      ADD_FAILURE() << "no exception";
    } catch (const ENoFileSpecified& e) {
      EXPECT_EQ(e.Message(), c.Message);
      // The exception carries no names, since neither was taken up.
      EXPECT_EQ(e.ArchiveName, "");
      EXPECT_EQ(e.FileName, "");
    }
    EXPECT_EQ(UnzipOptions.fQuiet, 77);
    // FThread stays null after every refusal.
    EXPECT_EQ(Zip().FThread, nullptr);
  }
}

TEST_F(Operations, NamesWithBracketsDashesAndNonAsciiLettersAreAddedAndRemovedAgain) {
  // The list also holds "*" and "?", the wildcard characters, besides brackets, a leading dash and
  // non-ASCII names.
  const char* names[] = {"a[1]-b.txt", "[x]", "-lead.txt", "\xC3\xA1rv\xC3\xADz.txt" /* árvíz */,
                         "\xE6\x97\xA5\xE6\x9C\xAC.txt" /* 日本 */, "d\xC3\xA9j\xC3\xA0 vu.txt", "a*b?.txt"};
  fs::create_directories(FScratch / "src");
  for (const char* name : names) {
    WriteText(FScratch / ("src/" + std::string(name)), name);
    // Each file is added alone to the same archive under its bare name.
    Zip().AddFile(FArchive, FScratch / ("src/" + std::string(name)));
  }
  WriteText(FScratch / "src/keep.txt", "keep");
  // "keep.txt" is never removed, so it must be the single survivor at the end.
  Zip().AddFile(FArchive, FScratch / "src/keep.txt");
  ASSERT_EQ(PythonListing(FArchive).size(), std::size(names) + 1);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Each file's content is its own name, which confirms that the right entry is read.
    EXPECT_EQ(PythonRead(FArchive, name), name);
    const auto before = PythonListing(FArchive).size();
    Zip().RemoveFile(FArchive, name);
    // Each removal drops the count by exactly one, so no name acts as a pattern that removes other
    // entries too.
    EXPECT_EQ(PythonListing(FArchive).size(), before - 1);
  }
  const std::vector<std::string> left{PythonListing(FArchive)};
  ASSERT_EQ(left.size(), 1u);
  // A listing line ends with a tab followed by the entry name.
  EXPECT_NE(left[0].find("\tkeep.txt"), std::string::npos);
}

TEST_F(Operations, RemoveFileOfAFolderEntryAndItsFailures) {
  MakeSample();
  // A backslash separator finds "dir/b.txt". Three of the four entries remain, including the
  // folder entry "dir/".
  Zip().RemoveFile(FArchive, "dir\\b.txt");
  auto listing = PythonListing(FArchive);
  EXPECT_EQ(listing.size(), 3u);
  try {
    // A name that matches no entry raises EZE_NONE with both names.
    Zip().RemoveFile(FArchive, "none.txt");
    FAIL();
  } catch (const EZE_NONE& e) {
    EXPECT_EQ(e.ArchiveName, FArchive);
    EXPECT_EQ(e.FileName, "none.txt");
  }
  // The failed removal leaves the listing exactly as it was.
  EXPECT_EQ(PythonListing(FArchive), listing);
}

// MakeDeletePattern takes a name and two code-page numbers. "[" becomes "[[]", "-" becomes "[-]"
// and "]" is unchanged. Every byte above 0x7F is put in its own brackets. An ASCII-only name such
// as "plain" passes through untouched.
TEST(DeletePattern, EscapesAndBracketsBytes) {
  struct Case {
    const char* Name;
    unsigned Ansi, Oem;
    const char* Pattern;
  } cases[] = {
      {"a[1]-b.txt", 0, 1, "a[[]1][-]b.txt"},
      // One character set: every byte above 0x7F bracketed, nothing substituted (the
      // second byte of "á" is 0xA1, which the single-byte rules would turn into 0xED).
      {"\xC3\xA1.txt", 65001, 65001, "[\xC3][\xA1].txt"},
      {"\xC3\xA1.txt", 0, 1, "[\xC3][\xA1].txt"}, // this machine's ANSI and OEM are UTF-8
      // Western Windows to its DOS code page: é (0xE9) is 0x82 there.
      {"\xE9.txt", 1252, 850, "[\x82].txt"},
      // The four substitutions happen before the conversion.
      {"\x92\x80\x91\xA1", 1252, 850, "[\x92][\x80][\x91][\xA1]"},
      {"plain", 1252, 850, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DADIza::MakeDeletePattern(c.Name, c.Ansi, c.Oem), c.Pattern);
  }
}

// ---- Test --------------------------------------------------------------------------------

TEST_F(Operations, TestOfASoundArchive) {
  MakeSample();
  // Both callbacks are recorded, so the test can show that a sound archive produces lines only
  // through OnMessage.
  RecordMessages();
  RecordTestMessages();
  Zip().Test(FArchive);
  // FTestResult 0 marks an archive without errors.
  EXPECT_EQ(Zip().FTestResult, 0);
  const auto messages = Messages();
  ASSERT_GE(messages.size(), 3u);
  // The first line names the archive, the second-to-last reports no errors, and the last is a bare
  // CRLF.
  EXPECT_EQ(messages.front(), "File " + FArchive);
  EXPECT_EQ(messages[messages.size() - 2], "No errors detected in compressed data of " + FArchive + ".");
  EXPECT_EQ(messages.back(), "\r\n");
  // A sound archive gives no OnTestMessage lines at all.
  EXPECT_TRUE(TestMessages().empty());
}

// The engine's line for an entry that passes its test, as OnTestMessage hears it.
std::string PassLine(const std::string& entry) { return "testing: " + entry + "   OK"; }

// The names in the order Python's zipfile lists them.
std::vector<std::string> PythonNames(const std::string& archive) {
  std::vector<std::string> names;
  // The name is the text after the last tab. A line without a tab would give rfind npos, and npos
  // + 1 wraps to 0, so the whole line is taken.
  for (const std::string& line : PythonListing(archive)) names.push_back(line.substr(line.rfind('\t') + 1));
  return names;
}

// A failing test (result 2) reports every entry through OnTestMessage, in the archive's
// order: the damaged entry's error and the line of each entry that passed, which OnMessage
// never hears. A caller that wants only what failed gets the damaged entry's line alone.
TEST_F(Operations, TestOfADamagedArchiveReportsEveryEntryInOrderThroughOnTestMessage) {
  MakeSample();
  // Only "dir/b.txt" is damaged, and Python's own check confirms that it is the single bad entry.
  DamageEntry(FArchive, "dir/b.txt");
  ASSERT_EQ(PythonCheck(FArchive), "BAD dir/b.txt");
  const std::vector<std::string> order = PythonNames(FArchive);
  ASSERT_EQ(order, (std::vector<std::string>{"a.txt", "dir/", "dir/b.txt", "dir/sub/c[1]-d.txt"}));

  // OnMessage without OnTestMessage: the quiet test's lines, which the others must match.
  RecordMessages();
  // Only OnMessage is recorded here.
  Zip().Test(FArchive);
  EXPECT_EQ(Zip().FTestResult, 2);
  // With no OnTestMessage handler the engine runs with fQuiet 1.
  EXPECT_EQ(UnzipOptions.fQuiet, 1);
  const std::vector<std::string> quietLines = Messages();
  ASSERT_GE(quietLines.size(), 3u);
  // Even a failing test ends its OnMessage lines with the bare CRLF.
  EXPECT_EQ(quietLines.back(), "\r\n");

  struct Case {
    const char* What;
    bool GoodEntryLines;
    std::vector<std::string> Reported; // entries, in order
  } cases[] = {
      {"every entry", true, order},
      {"only what failed", false, {"dir/b.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // Both logs are emptied so each row sees only its own lines.
    FLog.Messages.clear();
    FLog.TestMessages.clear();
    RecordTestMessages();
    // FTestGoodEntryLines decides whether passing entries are reported. fQuiet follows it: 0 when
    // they are wanted, 1 when not.
    Zip().FTestGoodEntryLines = c.GoodEntryLines;
    EXPECT_NO_THROW(Zip().Test(FArchive));
    EXPECT_EQ(Zip().FTestResult, 2);
    EXPECT_EQ(UnzipOptions.fQuiet, c.GoodEntryLines ? 0 : 1);
    const auto lines = TestMessages();
    std::vector<std::string> reported;
    for (const auto& line : lines) {
      // Each record holds the archive, the entry and the text, in that order.
      ASSERT_EQ(line.size(), 3u);
      EXPECT_EQ(line[0], FArchive);
      reported.push_back(line[1]);
      if (line[1] == "dir/b.txt") {
        // The damaged entry's text differs from the pass line but still names the entry.
        EXPECT_NE(line[2], PassLine(line[1]));
        EXPECT_NE(line[2].find("dir/b.txt"), std::string::npos) << line[2];
      } else {
        EXPECT_EQ(line[2], PassLine(line[1]));
      }
    }
    EXPECT_EQ(reported, c.Reported);
    // OnMessage hears the same lines whatever is reported per entry.
    EXPECT_EQ(Messages(), quietLines);
    // After Test returns, FPerFileTest is false and CurrentEntry is empty again.
    EXPECT_FALSE(Zip().FPerFileTest);
    EXPECT_TRUE(CurrentEntry.empty());
    EXPECT_EQ(Zip().Listing, nullptr); // no list of the archive was made for the report
  }
  // Restored to true so that the missing handler is the only difference from the "every entry"
  // row.
  Zip().FTestGoodEntryLines = true;

  // Without OnTestMessage nothing is reported per entry, and the engine stays quiet.
  Zip().OnTestMessage = nullptr;
  FLog.Messages.clear();
  // Test still reports result 2 here, through OnMessage only.
  Zip().Test(FArchive);
  EXPECT_EQ(UnzipOptions.fQuiet, 1);
  EXPECT_EQ(Messages(), quietLines);
}

TEST_F(Operations, TestOfADamagedEntryWhoseNameHoldsABracket) {
  MakeSample();
  // The damaged entry's name holds a bracket.
  DamageEntry(FArchive, "dir/sub/c[1]-d.txt");
  RecordTestMessages();
  Zip().Test(FArchive);
  const auto lines = TestMessages();
  const auto damaged = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l[1] == "dir/sub/c[1]-d.txt"; });
  ASSERT_NE(damaged, lines.end());
  EXPECT_NE((*damaged)[2], PassLine("dir/sub/c[1]-d.txt"));
  // The text reported for this entry must not contain "not matched".
  EXPECT_EQ((*damaged)[2].find("not matched"), std::string::npos) << (*damaged)[2];
}

TEST_F(Operations, TestOfAMissingArchive) {
  const std::string missing = FScratch / "missing.zip";
  RecordMessages();
  RecordTestMessages();
  try {
    // A missing archive raises EFileNotFound from Test, too.
    Zip().Test(missing);
    FAIL();
  } catch (const EFileNotFound& e) {
    EXPECT_EQ(e.Message(), "File Not Found.");
    EXPECT_EQ(e.ArchiveName, missing);
  }
  // OnMessage hears exactly two lines, and OnTestMessage hears nothing.
  const std::vector<std::string> expected{"File " + missing, "File not found"};
  EXPECT_EQ(Messages(), expected);
  EXPECT_TRUE(TestMessages().empty());
}

TEST_F(Operations, TestOfAFileThatIsNoZipSaysSo) {
  const std::string notAZip = FScratch / "not.zip";
  WriteText(notAZip, std::string(64, 'n'));
  RecordTestMessages();
  // Unlike List, Test does not throw for a file that is no zip. It reports the problem as one
  // OnTestMessage record with an empty entry name.
  EXPECT_NO_THROW(Zip().Test(notAZip));
  const std::vector<std::vector<std::string>> expected{{notAZip, "", "Probably not a zip"}};
  EXPECT_EQ(TestMessages(), expected);
}

// ---- CreateEmpty -----------------------------------------------------------------------

TEST_F(Operations, CreateEmptyGivesAnArchiveWithoutEntries) {
  // An explicit TempDir is used, so the check below can look there for a leftover "void.tmp".
  Zip().TempDir = FScratch / "tmp";
  fs::create_directories(Zip().TempDir);
  Zip().CreateEmpty(FArchive);
  EXPECT_EQ(PythonCheck(FArchive), "OK");
  EXPECT_TRUE(PythonListing(FArchive).empty());
  EXPECT_FALSE(fs::exists(FScratch / "tmp/void.tmp"));
  TArchiveItems items;
  Zip().List(FArchive, items);
  // Listing an archive with no entries succeeds and adds nothing.
  EXPECT_TRUE(items.Empty());
}

TEST_F(Operations, CreateEmptyKeepsTheEntriesOfAnExistingArchive) {
  MakeSample();
  const auto before = PythonListing(FArchive);
  // TempDir here is the scratch root itself.
  Zip().TempDir = FScratch.Path().string();
  // CreateEmpty on an existing archive leaves its entries as they were.
  Zip().CreateEmpty(FArchive);
  EXPECT_EQ(PythonListing(FArchive), before);
}

TEST_F(Operations, CreateEmptyWithoutTempDirUsesTheSystemsTemporaryFolder) {
  const std::string temp = FScratch / "systemp";
  fs::create_directories(temp);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  // TMPDIR points at an empty folder, so anything left in the system's temporary folder would show
  // there.
  setenv("TMPDIR", temp.c_str(), 1);
  // The keeper restores the current folder even when an expectation fails.
  TCurrentFolderKeeper keeper;
  fs::current_path(FScratch.Path());
  // An empty TempDir makes CreateEmpty use the system's temporary folder.
  Zip().TempDir.clear();
  EXPECT_NO_THROW(Zip().CreateEmpty("relative.zip")); // made absolute against the current folder
  // TMPDIR is restored right after the call, before the checks, so later tests see the value it
  // had before.
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  EXPECT_EQ(PythonCheck(FScratch / "relative.zip"), "OK");
  // The archive lands in the scratch root, and nothing is left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(Operations, CreateEmptyThatFailsLeavesNoPlaceholder) {
  Zip().TempDir = FScratch / "tmp";
  fs::create_directories(Zip().TempDir);
  // A destination whose folders do not exist raises EZE_CREAT, and no "void.tmp" remains in
  // TempDir.
  EXPECT_THROW(Zip().CreateEmpty(FScratch / "no/such/folder/a.zip"), EZE_CREAT);
  EXPECT_FALSE(fs::exists(FScratch / "tmp/void.tmp"));
}

// ---- ExtractAll --------------------------------------------------------------------------

TEST_F(Operations, ExtractAllIntoANewFolder) {
  MakeSample();
  // One destination is nested and missing, the other has a trailing slash. Both are created and
  // filled alike.
  for (const char* dest : {"new/deeper", "other/"}) {
    SCOPED_TRACE(dest);
    Zip().ExtractAll(FArchive, FScratch / dest);
    // The path is joined through fs::path, so the trailing slash of "other/" does no harm.
    const fs::path root = FScratch.Path() / dest;
    EXPECT_EQ(ReadText(root / "a.txt"), "alpha");
    EXPECT_EQ(ReadText(root / "dir/sub/c[1]-d.txt"), "gamma");
    EXPECT_TRUE(fs::is_directory(root / "dir"));
  }
}

TEST_F(Operations, ExtractAllFailures) {
  MakeSample();
  fs::create_directories(FScratch / "exists");
  try {
    // ExtractAll refuses a destination folder that already exists.
    Zip().ExtractAll(FArchive, FScratch / "exists");
    FAIL();
  } catch (const ESystemError& e) {
    // The type must be exactly ESystemError, not a subclass. Its message is the unknown-code text
    // for 101.
    EXPECT_EQ(typeid(e), typeid(ESystemError));
    EXPECT_EQ(e.Message(), "Unknown error n\xC2\xB0 101");
    EXPECT_EQ(e.ArchiveName, FArchive);
  }
  // The refused folder stays empty.
  EXPECT_TRUE(fs::is_empty(FScratch / "exists"));
  // A missing archive wins over an existing folder.
  EXPECT_THROW(Zip().ExtractAll(FScratch / "missing.zip", FScratch / "exists"), EFileNotFound);
  // A missing archive is reported before the destination is created, so "new" never appears.
  EXPECT_THROW(Zip().ExtractAll(FScratch / "missing.zip", FScratch / "new"), EFileNotFound);
  EXPECT_FALSE(fs::exists(FScratch / "new"));
  // An empty destination raises EFileUtilsError.
  EXPECT_THROW(Zip().ExtractAll(FArchive, ""), EFileUtilsError);
}

// ---- AddFolder ---------------------------------------------------------------------------

class AddFolderTest : public Operations {
protected:
  // The tree holds a top-level file, a bracketed name, a non-ASCII name two folders down and a dot
  // file.
  AddFolderTest() {
    fs::create_directories(FScratch / "src/sub/deeper");
    WriteText(FScratch / "src/top.txt", "top");
    WriteText(FScratch / "src/sub/b[1]-c.txt", "bee");
    WriteText(FScratch / "src/sub/deeper/\xC3\xA9t\xC3\xA9.txt", "summer");
    WriteText(FScratch / "src/.hidden", "dot");
  }
  // FKeeper is built before the test body runs, so it captures the folder each test started in.
  TCurrentFolderKeeper FKeeper;
};

TEST_F(AddFolderTest, StoresTheTreeRelativeToTheFolder) {
  // The same tree is added with and without a trailing slash on the folder.
  for (const char* folder : {"src", "src/"}) {
    SCOPED_TRACE(folder);
    // "src" has 3 characters and maps to "plain.zip", while "src/" maps to "slash.zip".
    const std::string archive = FScratch / (std::string(folder).size() == 3 ? "plain.zip" : "slash.zip");
    Zip().AddFolder(FScratch / folder, archive);
    // AddFolder leaves the current folder as it found it.
    EXPECT_EQ(fs::current_path(), FKeeper.Folder());
    EXPECT_EQ(PythonCheck(archive), "OK");
    // Entries are stored relative to the folder, with no "src/" prefix, and the dot file is
    // included.
    EXPECT_EQ(PythonRead(archive, "sub/deeper/\xC3\xA9t\xC3\xA9.txt"), "summer");
    EXPECT_EQ(PythonRead(archive, "sub/b[1]-c.txt"), "bee");
    EXPECT_EQ(PythonRead(archive, ".hidden"), "dot");
    TArchiveItems items;
    Zip().List(archive, items);
    // The back end's own List of the new archive matches the independent listing.
    EXPECT_EQ(Lines(items), PythonListing(archive));
  }
}

TEST_F(AddFolderTest, RefusesAMissingFolderAndAnExistingArchive) {
  const std::string missing = FScratch / "nofolder";
  try {
    // Even with a trailing slash on the folder, the message shows the path without it, prefixed
    // "[3]".
    Zip().AddFolder(missing + "/", FArchive);
    FAIL();
  } catch (const EPathExist& e) {
    EXPECT_EQ(e.Message(), "[3] Path " + missing + " doesn't exist");
  }
  WriteText(FArchive, "already");
  try {
    Zip().AddFolder(FScratch / "src", FArchive);
    FAIL();
  } catch (const EFileExist& e) {
    // An existing archive is refused with "[4]", and its content is left untouched.
    EXPECT_EQ(e.Message(), "[4] File " + FArchive + " already exist");
  }
  EXPECT_EQ(ReadText(FArchive), "already");
}

TEST_F(AddFolderTest, RestoresTheCurrentFolderAfterAFailure) {
  // The engine resolves a relative archive name in the source folder, where this one's
  // folder does not exist.
  try {
    Zip().AddFolder(FScratch / "src", "no/such/out.zip");
    FAIL();
  } catch (const EZE_CREAT& e) {
    // The exception carries the relative archive name exactly as given.
    EXPECT_EQ(e.ArchiveName, "no/such/out.zip");
  }
  // The current folder is restored even though AddFolder threw.
  EXPECT_EQ(fs::current_path(), FKeeper.Folder());
}

TEST_F(AddFolderTest, ARelativeArchiveNameMeansTheCurrentFolder) {
  // Both names given below are relative to this folder.
  fs::current_path(FScratch.Path());
  Zip().AddFolder("src", "rel.zip");
  EXPECT_EQ(fs::current_path(), FScratch.Path());
  // The archive goes to the current folder, not inside the folder being added.
  EXPECT_FALSE(fs::exists(FScratch / "src/rel.zip"));
  EXPECT_EQ(PythonCheck(FScratch / "rel.zip"), "OK");
  EXPECT_EQ(PythonRead(FScratch / "rel.zip", "top.txt"), "top");
}

} // namespace
} // namespace dv::test
