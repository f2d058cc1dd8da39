// The unzip engine through Wiz_SingleEntryUnzip on real archives.

#include "EngineTestSupport.h"
#include "ZipBytes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <random>
#include <set>

// Declared with C linkage so this C++ test can call it by its unmangled name; EXPECT_TRUE accepts
// any nonzero return as success.
extern "C" int dv_header_check_c(void);

namespace dv::test {
namespace {

TEST(EngineHeader, CompilesAsCWithTheTablesFieldOrder) {
  EXPECT_TRUE(dv_header_check_c());
}

// Chooses which of the three option builders the parameterized code test hands to Unzip.
enum class TMode { List, Test, Extract };

// One row of the exit-code table: a recipe for the archive, the mode, the include names passed to
// Unzip and the exact PK_ code the call must return.
struct TUnzipCase {
  const char* Label;
  // Rows with a null recipe never create a.zip, which is how the missing_archive row reaches
  // PK_NOZIP.
  const char* Recipe; // null: the archive does not exist
  TMode Mode;
  std::vector<std::string> Includes;
  int Expected;
};

// gtest calls this overload when printing a parameter, so failure output shows the row's label
// instead of a dump of the struct's bytes.
void PrintTo(const TUnzipCase& c, std::ostream* os) { *os << c.Label; }

class UnzipResult : public ::testing::TestWithParam<TUnzipCase> {};

TEST_P(UnzipResult, ReportsTheCodeOfTheSituation) {
  const auto& c = GetParam();
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  if (c.Recipe) MakeArchive(c.Recipe, archive);
  // Cleared after the archive is made and before the call, so Printed holds only this call's
  // messages when the expectation streams them.
  ResetRecorder();
  // Only the extract mode gets an output folder; list and test read the archive alone.
  TUnzipOptions options = c.Mode == TMode::List   ? ListOptions(archive)
                          : c.Mode == TMode::Test ? TestOptions(archive)
                                                  : ExtractOptions(archive, scratch / "out");
  EXPECT_EQ(c.Expected, Unzip(options, c.Includes)) << Recorder().Printed;
}

// The name generator turns each Label into the test's name, so labels must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codes, UnzipResult,
    ::testing::Values(TUnzipCase{"list", "basic", TMode::List, {}, PK_OK},
                      TUnzipCase{"test", "basic", TMode::Test, {}, PK_OK},
                      TUnzipCase{"extract", "basic", TMode::Extract, {}, PK_OK},
                      TUnzipCase{"some_names_match", "basic", TMode::List, {"a.txt", "nothing.txt"}, PK_OK},
                      TUnzipCase{"no_entries", "empty", TMode::Test, {}, PK_WARN},
                      TUnzipCase{"unsafe_name_made_safe", "unsafe", TMode::Extract, {}, PK_WARN},
                      TUnzipCase{"crc_error_test", "crc", TMode::Test, {}, PK_ERR},
                      TUnzipCase{"crc_error_extract", "crc", TMode::Extract, {}, PK_ERR},
                      TUnzipCase{"headers_disagree", "disagree", TMode::Test, {}, PK_BADERR},
                      TUnzipCase{"missing_archive", nullptr, TMode::List, {}, PK_NOZIP},
                      TUnzipCase{"not_a_zip", "notzip", TMode::List, {}, PK_NOZIP},
                      TUnzipCase{"end_record_cut", "noend", TMode::Test, {}, PK_NOZIP},
                      TUnzipCase{"no_name_matches", "basic", TMode::Extract, {"x*", "[z]"}, PK_FIND},
                      TUnzipCase{"data_ends_early", "short", TMode::Test, {}, PK_EOF},
                      TUnzipCase{"zip64_end_record", "many", TMode::Test, {}, PK_OK},
                      TUnzipCase{"zip64_headers_disagree", "many-bad", TMode::Test, {}, PK_BADERR},
                      TUnzipCase{"data_ends_early_extract", "short", TMode::Extract, {}, PK_EOF}),
    [](const auto& info) { return std::string(info.param.Label); });

// Each malformed argument set must be refused with PK_PARAM, and the archive is real so that only
// the argument is at fault.
TEST(UnzipArguments, BadRecordsAreRefused) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  MakeArchive("basic", archive);
  TUnzipCallbacks callbacks = UnzipCallbacks();
  // A null options record is refused even though callbacks are supplied.
  EXPECT_EQ(PK_PARAM, Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, nullptr, &callbacks));
  TUnzipOptions noName = ListOptions(archive);
  noName.lpszZipFN = nullptr;
  EXPECT_EQ(PK_PARAM, Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &noName, &callbacks));
  // An empty archive name is refused just like a null one, before any file is opened.
  noName.lpszZipFN = "";
  EXPECT_EQ(PK_PARAM, Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &noName, &callbacks));
  TUnzipOptions list = ListOptions(archive);
  // A count of two with a null name array is inconsistent and must be refused.
  EXPECT_EQ(PK_PARAM, Wiz_SingleEntryUnzip(2, nullptr, 0, nullptr, &list, &callbacks)) << "names without an array";
  const char* withNull[] = {"a.txt", nullptr};
  // The array has two slots but its second is null, so a null inside the counted range is refused
  // too.
  EXPECT_EQ(PK_PARAM, Wiz_SingleEntryUnzip(2, withNull, 0, nullptr, &list, &callbacks));
  // Without callbacks the engine still works, silently.
  EXPECT_EQ(PK_OK, Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &list, nullptr));
}

// Puts the file size limit below the size of big.bin, so extraction fails partway, and checks that
// the failure is reported as a full disk and that nothing is left behind.
TEST(UnzipDiskFull, ExtractingPastTheFileSizeLimitReportsDiskFull) {
  TScratch scratch;
  const std::string archive = scratch / "big.zip";
  MakeArchive("big", archive);
  const std::string out = scratch / "out";
  const int code = InChild([&] {
    // By default SIGXFSZ ends a process whose write passes RLIMIT_FSIZE; ignoring it makes the
    // write fail with EFBIG instead, which the engine has to report as PK_DISK.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 100000 bytes, and the test relies on big.bin's data being
    // larger than that.
    rlimit limit{100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The limit and the signal disposition are process-wide settings, so they are changed only
    // inside the lambda given to InChild, whose return value becomes code.
    return Unzip(ExtractOptions(archive, out));
  });
  EXPECT_EQ(PK_DISK, code);
  EXPECT_FALSE(fs::exists(fs::path(out) / "big.bin"));
  // is_empty also fails on a leftover under another name, which the exists check above would miss.
  EXPECT_TRUE(fs::is_empty(out)) << "no partial or temporary file is left";
}

// Each file on its way holds a descriptor and maybe its folder's, and recent folders stay
// open: with few descriptors left, extraction takes fewer at once instead of failing.
TEST(UnzipDescriptors, FewDescriptorsStillExtractEveryFile) {
  TScratch scratch;
  const std::string archive = scratch / "many.zip";
  std::vector<TEntryRecipe> entries;
  for (int i = 0; i < 600; ++i) {
    TEntryRecipe entry;
    // Entry i goes to folder i % 150, so each of the 150 folders gets four files; for example i =
    // 151 gives d1/f151.txt.
    entry.Name = "d" + std::to_string(i % 150) + "/f" + std::to_string(i) + ".txt";
    // Sizes run from 100 to 699 bytes and the letter cycles with i % 26 (i = 27 gives 127 bytes of
    // 'b'), so two files swapped on the way out would fail the comparison.
    entry.Data = std::string(100 + i, static_cast<char>('a' + i % 26));
    entries.push_back(entry);
  }
  WriteText(archive, MakeZipBytes(entries));
  // Nine descriptors is the tight case: with 0 to 2 kept open, RLIMIT_NOFILE = 9 leaves only
  // descriptor numbers 3 to 8, six in all, for the engine.
  for (const rlim_t descriptors : {rlim_t{9}, rlim_t{20}, rlim_t{100}}) {
    SCOPED_TRACE(descriptors);
    const std::string out = scratch / ("out" + std::to_string(descriptors));
    const int code = InChild([&] {
      ResetRecorder();
      // Descriptors 0 to 2 stay open, so the fputs to stderr below still works.
      for (int fd = 3; fd < 1024; ++fd) close(fd); // only what the engine opens counts
      rlimit limit{descriptors, descriptors};
      // RLIMIT_NOFILE caps the next descriptor number rather than counting open ones, which is why
      // the higher descriptors are closed first.
      setrlimit(RLIMIT_NOFILE, &limit);
      const int result = Unzip(ExtractOptions(archive, out));
      // The recorder is reset and read inside the lambda, so its messages are copied to stderr
      // here for a failing run to show them.
      if (result != PK_OK) std::fputs(Recorder().Printed.c_str(), stderr);
      return result;
    });
    EXPECT_EQ(PK_OK, code);
    for (const auto& entry : entries) EXPECT_EQ(entry.Data, ReadText((fs::path(out) / entry.Name).string())) << entry.Name;
  }
}

TEST(UnzipList, ReportsEveryValueOfEachEntry) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  MakeArchive("basic", archive);
  ResetRecorder();
  TUnzipCallbacks callbacks = UnzipCallbacks();
  TUnzipOptions options = ListOptions(archive);
  ASSERT_EQ(PK_OK, Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &options, &callbacks));
  const auto& listed = Recorder().Listed;
  ASSERT_EQ(3u, listed.size());
  const TListed& a = listed[0];
  EXPECT_EQ("a.txt", a.Name);
  EXPECT_EQ(24u, a.Size);
  EXPECT_LT(a.Compressed, a.Size);
  // The factor is the saved share as a percentage, rounded to nearest: if 24 bytes packed to 10,
  // 100 * 14 / 24 = 58.33, plus 0.5 gives 58.83, truncated to 58.
  EXPECT_EQ(static_cast<int>(100.0 * (24 - a.Compressed) / 24 + 0.5), a.Factor);
  EXPECT_EQ("Defl:N", a.Method);
  EXPECT_EQ(0x0b598800u, a.Crc);
  EXPECT_EQ(3u, a.Month);
  EXPECT_EQ(4u, a.Day);
  EXPECT_EQ(2021u, a.Year);
  EXPECT_EQ(5u, a.Hour);
  EXPECT_EQ(6u, a.Minute);
  EXPECT_EQ('/', a.Separator);
  EXPECT_EQ(0, a.Encrypted);
  // The folder entry is listed with its trailing slash and a size of zero.
  EXPECT_EQ("dir/", listed[1].Name);
  EXPECT_EQ(0u, listed[1].Size);
  const TListed& b = listed[2];
  EXPECT_EQ("dir/b.txt", b.Name);
  EXPECT_EQ("Stored", b.Method);
  EXPECT_EQ(1000u, b.Size);
  EXPECT_EQ(1000u, b.Compressed);
  // A stored entry has equal sizes, so its factor is 100 * 0 / 1000 = 0.
  EXPECT_EQ(0, b.Factor);
  EXPECT_EQ(0xb604a24fu, b.Crc);
  // NumMembers counts the folder entry too, so it matches the three listed rows.
  EXPECT_EQ(3u, callbacks.NumMembers);
  // The total adds the uncompressed sizes: 24 + 0 + 1000 = 1024.
  EXPECT_EQ(1024u, callbacks.TotalSize);
  EXPECT_EQ("", Recorder().Printed) << "fQuiet 2 prints nothing on success";
}

TEST(UnzipList, MethodTextTellsTheDeflateLevel) {
  TScratch scratch;
  WriteText(scratch / "t.txt", std::string(20000, 't'));
  struct Row {
    const char* Option;
    const char* Method;
  } rows[] = {{"-0", "Stored"}, {"-6", "Defl:N"}, {"-9", "Defl:X"}, {"-1", "Defl:F"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Option);
    // zip adds to an archive that already exists, so each row starts from a fresh m.zip and holds
    // only one entry.
    fs::remove(scratch / "m.zip");
    // Runs zip from inside the scratch folder so the entry is stored under the bare name t.txt.
    ASSERT_EQ(0, Shell("cd '" + scratch.Path().string() + "' && zip -q " + row.Option + " m.zip t.txt"));
    ResetRecorder();
    ASSERT_EQ(PK_OK, Unzip(ListOptions(scratch / "m.zip")));
    ASSERT_EQ(1u, Recorder().Listed.size());
    EXPECT_EQ(row.Method, Recorder().Listed[0].Method);
  }
}

TEST(UnzipList, ServiceCallbackStopsTheCall) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  MakeArchive("basic", archive);
  ResetRecorder();
  // The recording service callback asks the engine to stop once one entry has been reported.
  Recorder().StopAfter = 1;
  // Stopping through the callback is reported as PK_ABORT, not as success, and exactly one entry
  // has reached Listed.
  EXPECT_EQ(PK_ABORT, Unzip(ListOptions(archive)));
  EXPECT_EQ(1u, Recorder().Listed.size());
}

// What each quiet level lets through while testing.
TEST(UnzipTest, QuietLevelsReduceTheOutput) {
  TScratch scratch;
  const std::string good = scratch / "good.zip", bad = scratch / "bad.zip";
  MakeArchive("basic", good);
  MakeArchive("crc", bad);
  struct Row {
    int Quiet;
    bool EntryLines, Summary;
  } rows[] = {{0, true, true}, {1, false, true}, {2, false, false}};
  // Each quiet level runs against both a sound and a damaged archive, so a level that silences
  // errors would fail the second half.
  for (const Row& row : rows) {
    SCOPED_TRACE("fQuiet " + std::to_string(row.Quiet));
    ResetRecorder();
    TUnzipOptions options = TestOptions(good);
    options.fQuiet = row.Quiet;
    EXPECT_EQ(PK_OK, Unzip(options));
    const std::string& printed = Recorder().Printed;
    // "testing: a.txt" stands for the per-entry lines and "No errors detected" for the closing
    // summary.
    EXPECT_EQ(row.EntryLines, printed.find("testing: a.txt") != std::string::npos) << printed;
    EXPECT_EQ(row.Summary, printed.find("No errors detected") != std::string::npos) << printed;

    ResetRecorder();
    options = TestOptions(bad);
    options.fQuiet = row.Quiet;
    EXPECT_EQ(PK_ERR, Unzip(options));
    EXPECT_NE(std::string::npos, Recorder().Printed.find("bad.txt  bad CRC")) << "errors are always printed";
  }
}

// Turns a calendar time into seconds since the epoch read as local time, the same reading the test
// expects the engine to use for stored entry times.
time_t LocalStamp(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from zero, so March 2021 becomes tm_year 121 and tm_mon 2.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies on that day instead of forcing either
  // choice.
  t.tm_isdst = -1;
  // mktime returns -1 for a time it cannot represent, which would simply fail the comparison.
  return mktime(&t);
}

TEST(UnzipExtract, KeepsOrDropsFoldersAndSetsTimes) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  MakeArchive("basic", archive);
  const std::string kept = scratch / "kept", flat = scratch / "flat";
  ASSERT_EQ(PK_OK, Unzip(ExtractOptions(archive, kept)));
  EXPECT_EQ(std::string(1000, 'b'), ReadText(kept + "/dir/b.txt"));
  EXPECT_EQ("hello hello hello hello\n", ReadText(kept + "/a.txt"));
  struct stat info {};
  ASSERT_EQ(0, stat((kept + "/a.txt").c_str(), &info));
  // Compared against a local-time stamp, so the check holds whatever time zone the machine uses.
  EXPECT_EQ(LocalStamp(2021, 3, 4, 5, 6, 8), info.st_mtime);
  // The mask keeps the permission bits and drops the file type bits from st_mode.
  EXPECT_EQ(0644u, info.st_mode & 0777) << "permissions stored by a Unix maker";

  TUnzipOptions bare = ExtractOptions(archive, flat);
  // With ndflag 0 the folder part of each name is dropped, so dir/b.txt lands directly in flat and
  // the dir/ entry creates nothing.
  bare.ndflag = 0;
  ASSERT_EQ(PK_OK, Unzip(bare));
  EXPECT_TRUE(fs::exists(flat + "/b.txt"));
  EXPECT_FALSE(fs::exists(flat + "/dir"));
}

TEST(UnzipExtract, OverwritesOnlyWhenAllowed) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  MakeArchive("basic", archive);
  const std::string out = scratch / "out";
  fs::create_directories(out);
  struct Row {
    const char* Label;
    int Overwrite, Prompt, Answer;
    int Expected;
    bool Replaced;
  } rows[] = {{"noflag", 1, 0, 0, PK_OK, true},
              {"keep", 0, 0, 0, PK_WARN, false},
              {"prompt_yes", 0, 1, 1, PK_OK, true},
              {"prompt_no", 0, 1, 0, PK_WARN, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    // The file is rewritten before every row because an earlier row may have replaced it.
    WriteText(out + "/a.txt", "old");
    ResetRecorder();
    // Used only when the engine asks through the prompt callback: 1 answers yes and 0 answers no.
    Recorder().ReplaceAnswer = row.Answer;
    TUnzipOptions options = ExtractOptions(archive, out);
    // noflag 1 overwrites without asking; with it 0 and no prompt, the file is kept and the call
    // ends with PK_WARN.
    options.noflag = row.Overwrite;
    options.PromptToOverwrite = row.Prompt;
    EXPECT_EQ(row.Expected, Unzip(options, {"a.txt"}));
    EXPECT_EQ(row.Replaced ? "hello hello hello hello\n" : "old", ReadText(out + "/a.txt"));
  }
}

// An entry that needs the name of an earlier entry's file (its own name, or a folder on
// its path) finds that file as it would be after the earlier entry alone, although the
// earlier file may still be on its way.
TEST(UnzipExtract, AnEntryNamedLikeAnEarlierOneFindsItsFile) {
  TScratch scratch;
  // Builds a plain entry; the rows below change its fields for the link case.
  const auto file = [](const char* name, const char* data) {
    TEntryRecipe entry;
    entry.Name = name;
    entry.Data = data;
    return entry;
  };
  TEntryRecipe link = file("l", "target");
  // A link type in UnixMode makes the entry a symbolic link whose target is its data, here
  // "target".
  link.UnixMode = S_IFLNK | 0777;
  struct Row {
    const char* Label;
    std::vector<TEntryRecipe> Entries;
    int Overwrite;
    int Expected;
    const char* Path;
    const char* After; // the file's bytes, or "-> TARGET" for a link
    const char* Said;  // in the messages
  } rows[] = {
      {"file_twice_overwrite", {file("d/a.txt", "first"), file("d/a.txt", "second")}, 1, PK_OK, "d/a.txt", "second", ""},
      {"file_twice_keep", {file("d/a.txt", "first"), file("d/a.txt", "second")}, 0, PK_WARN, "d/a.txt", "first",
       "d/a.txt  exists, not overwritten"},
      {"link_after_file_overwrite", {file("l", "plain"), link}, 1, PK_OK, "l", "-> target", ""},
      {"link_after_file_keep", {file("l", "plain"), link}, 0, PK_WARN, "l", "plain", "l  exists, not overwritten"},
      {"folder_after_file", {file("a", "plain"), file("a/b", "inside")}, 1, PK_ERR, "a", "plain",
       "a is not a folder, cannot extract a/b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    // Each row gets its own archive and output folder, so one row's files never meet the next
    // row's entries.
    const std::string archive = scratch / (std::string(row.Label) + ".zip");
    WriteText(archive, MakeZipBytes(row.Entries));
    const std::string out = scratch / row.Label;
    ResetRecorder();
    TUnzipOptions options = ExtractOptions(archive, out);
    options.noflag = row.Overwrite;
    EXPECT_EQ(row.Expected, Unzip(options));
    const fs::path path = fs::path(out) / row.Path;
    // is_symlink looks at the path itself without following it, which tells a link from the plain
    // file it replaced.
    if (fs::is_symlink(path)) {
      EXPECT_EQ(row.After, "-> " + fs::read_symlink(path).string());
    } else {
      EXPECT_EQ(row.After, ReadText(path.string()));
    }
    // An empty Said is found at position 0, so the rows that leave it empty check no message here.
    EXPECT_NE(std::string::npos, Recorder().Printed.find(row.Said)) << Recorder().Printed;
    // A row that succeeds or only warns must print nothing containing "error".
    if (row.Expected != PK_ERR) {
      EXPECT_EQ(std::string::npos, Recorder().Printed.find("error")) << Recorder().Printed;
    }
    // Walks every level of the output, so a ".dvx" side file left in any subfolder fails the row.
    for (const auto& item : fs::recursive_directory_iterator(out))
      EXPECT_EQ(std::string::npos, item.path().filename().string().find(".dvx")) << "no side file is left";
  }
}

TEST(UnzipExtract, FreshenAndNewerOnlyReplaceOlderFiles) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip"; // entries from 2021-03-04
  MakeArchive("basic", archive);
  const std::string out = scratch / "out";
  struct Row {
    const char* Label;
    int Newer, Freshen;
    const char* Existing; // null: no file before
    std::int64_t Stamp;
    const char* After;    // null: no file after
  } rows[] = {{"newer_replaces_older", 1, 0, "old", 1000000000, "hello hello hello hello\n"},
              {"newer_keeps_newer", 1, 0, "old", 2000000000, "old"},
              {"newer_creates_missing", 1, 0, nullptr, 0, "hello hello hello hello\n"},
              {"freshen_replaces_older", 0, 1, "old", 1000000000, "hello hello hello hello\n"},
              {"freshen_creates_nothing", 0, 1, nullptr, 0, nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    // Removed and recreated so each row sees only the file it sets up itself.
    fs::remove_all(out);
    fs::create_directories(out);
    if (row.Existing) {
      WriteText(out + "/a.txt", row.Existing);
      // Two equal timespecs set both the access and modification times; 1000000000 seconds falls
      // before the entries' time and 2000000000 after it.
      const timespec stamp[2] = {{row.Stamp, 0}, {row.Stamp, 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, (out + "/a.txt").c_str(), stamp, 0));
    }
    TUnzipOptions options = ExtractOptions(archive, out);
    // With noflag 0 only the newer or freshen rule can replace a.txt.
    options.noflag = 0;
    options.ExtractOnlyNewer = row.Newer;
    options.nfflag = row.Freshen;
    // Keeping a newer file under these modes still returns PK_OK, unlike the plain keep row of the
    // overwrite test, which gives PK_WARN.
    EXPECT_EQ(PK_OK, Unzip(options, {"a.txt"}));
    if (row.After) {
      EXPECT_EQ(row.After, ReadText(out + "/a.txt"));
    } else {
      EXPECT_FALSE(fs::exists(out + "/a.txt"));
    }
  }
}

TEST(UnzipExtract, UnsafeNamesStayInsideTheFolder) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  MakeArchive("unsafe", archive);
  // The output sits one level down, so a "../" name that escaped would land in scratch/deep where
  // the check below looks.
  const std::string out = scratch / "deep/out";
  ResetRecorder();
  EXPECT_EQ(PK_WARN, Unzip(ExtractOptions(archive, out)));
  EXPECT_EQ("evil", ReadText(out + "/evil.txt"));
  EXPECT_EQ("abs", ReadText(out + "/abs.txt"));
  EXPECT_EQ("up", ReadText(out + "/up.txt"));
  EXPECT_EQ("good", ReadText(out + "/good.txt"));
  EXPECT_FALSE(fs::exists(scratch / "deep/evil.txt"));
  EXPECT_FALSE(fs::exists(scratch / "up.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  // The warning names the entry as stored, before it was made safe.
  EXPECT_NE(std::string::npos, Recorder().Printed.find("unsafe name ../evil.txt"));

  // Without folders the names are bare, and the unsafe ones are still reported.
  TUnzipOptions bare = ExtractOptions(archive, scratch / "flat");
  // Dropping folders must not hide the unsafe names: the call still warns.
  bare.ndflag = 0;
  EXPECT_EQ(PK_WARN, Unzip(bare));
  for (const char* name : {"evil.txt", "abs.txt", "up.txt", "good.txt"})
    EXPECT_TRUE(fs::exists(scratch / (std::string("flat/") + name))) << name;
}

TEST(UnzipExtract, NeverFollowsALinkOutOfTheFolder) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  MakeArchive("linked", archive);
  const std::string out = scratch / "out", outside = scratch / "outside";
  fs::create_directories(out);
  fs::create_directories(outside);
  // A link already inside the output folder points outside it; the "linked" archive's entry
  // reaches x.txt only through that link.
  fs::create_directory_symlink(outside, out + "/link");
  // Refusing the entry is an error, not a warning.
  EXPECT_EQ(PK_ERR, Unzip(ExtractOptions(archive, out)));
  EXPECT_FALSE(fs::exists(outside + "/x.txt"));
}

TEST(UnzipExtract, DamagedEntryLeavesTheExistingFile) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  MakeArchive("crc", archive);
  const std::string out = scratch / "out";
  fs::create_directories(out);
  WriteText(out + "/bad.txt", "previous");
  // The CRC failure of bad.txt is an error, yet good.txt in the same archive is still extracted.
  EXPECT_EQ(PK_ERR, Unzip(ExtractOptions(archive, out)));
  EXPECT_EQ("previous", ReadText(out + "/bad.txt"));
  EXPECT_EQ("fine data", ReadText(out + "/good.txt"));
  std::size_t files = 0;
  // Only regular files are counted, so a temporary file left by the damaged entry raises the count
  // above two.
  for (const auto& entry : fs::directory_iterator(out)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(2u, files) << "no temporary file is left";
}

struct TPatternCase {
  const char* Pattern;
  bool IgnoreCase;
  std::vector<std::string> Expected;
};

void PrintTo(const TPatternCase& c, std::ostream* os) { *os << c.Pattern << (c.IgnoreCase ? " (any case)" : ""); }

class UnzipPatterns : public ::testing::TestWithParam<TPatternCase> {};

// Listed keeps the archive's order, so the whole vector is compared and a wrongly included or
// missing name shows in one diff.
TEST_P(UnzipPatterns, SelectExactlyTheMatchingNames) {
  const auto& c = GetParam();
  TScratch scratch;
  const std::string archive = scratch / "names.zip";
  MakeArchive("names", archive);
  ResetRecorder();
  TUnzipOptions options = ListOptions(archive);
  // C_flag set makes name matching ignore case, which the rows marked "any case" rely on.
  options.C_flag = c.IgnoreCase;
  const int code = Unzip(options, {c.Pattern});
  std::vector<std::string> names;
  for (const auto& entry : Recorder().Listed) names.push_back(entry.Name);
  EXPECT_EQ(c.Expected, names);
  // A pattern that selects nothing must end with PK_FIND, and any match with PK_OK.
  EXPECT_EQ(c.Expected.empty() ? PK_FIND : PK_OK, code);
}

// names.zip holds, in order: a[1]-b.txt a1-b.txt A.TXT b.txt c-d.txt e.dat dir/x.txt
// [x].txt été.txt (UTF-8) z9.txt
INSTANTIATE_TEST_SUITE_P(
    Wildcards, UnzipPatterns,
    ::testing::Values(
        TPatternCase{"a[[]1][-]b.txt", false, {"a[1]-b.txt"}},
        TPatternCase{"a[1]-b.txt", false, {"a1-b.txt"}},
        TPatternCase{"*.txt", false, {"a[1]-b.txt", "a1-b.txt", "b.txt", "c-d.txt", "dir/x.txt", "[x].txt", "\xC3\xA9t\xC3\xA9.txt", "z9.txt"}},
        TPatternCase{"*.TXT", true, {"a[1]-b.txt", "a1-b.txt", "A.TXT", "b.txt", "c-d.txt", "dir/x.txt", "[x].txt", "\xC3\xA9t\xC3\xA9.txt", "z9.txt"}},
        TPatternCase{"[a-c]*", false, {"a[1]-b.txt", "a1-b.txt", "b.txt", "c-d.txt"}},
        TPatternCase{"[a-c]*", true, {"a[1]-b.txt", "a1-b.txt", "A.TXT", "b.txt", "c-d.txt"}},
        TPatternCase{"[!a-z]*", false, {"A.TXT", "[x].txt", "\xC3\xA9t\xC3\xA9.txt"}},
        TPatternCase{"?.txt", false, {"b.txt"}},
        TPatternCase{"?.txt", true, {"A.TXT", "b.txt"}},
        TPatternCase{"[[]x].txt", false, {"[x].txt"}},
        TPatternCase{"c[-]d.txt", false, {"c-d.txt"}},
        TPatternCase{"[-c]-*", false, {"c-d.txt"}},
        TPatternCase{"z[0-9].txt", false, {"z9.txt"}},
        TPatternCase{"\xC3\xA9*", false, {"\xC3\xA9t\xC3\xA9.txt"}},
        TPatternCase{"[\xC3]?t*", false, {"\xC3\xA9t\xC3\xA9.txt"}},
        TPatternCase{"*/x.txt", false, {"dir/x.txt"}},
        TPatternCase{"dir\\x.txt", false, {"dir/x.txt"}},
        TPatternCase{"a.txt", false, {}},
        TPatternCase{"a.txt", true, {"A.TXT"}},
        TPatternCase{"[", false, {}}));

TEST(UnzipPatterns, NamesThatMatchNothingAreReported) {
  TScratch scratch;
  const std::string archive = scratch / "names.zip";
  MakeArchive("names", archive);
  ResetRecorder();
  TUnzipOptions options = ListOptions(archive);
  options.fQuiet = 1;
  // One of the two names matches, so the call succeeds; only when every name misses does it end
  // with PK_FIND.
  EXPECT_EQ(PK_OK, Unzip(options, {"b.txt", "nothing*"}));
  EXPECT_EQ(1u, Recorder().Listed.size());
  // The unmatched name is reported even at fQuiet 1.
  EXPECT_NE(std::string::npos, Recorder().Printed.find("filename not matched:  nothing*")) << Recorder().Printed;
}

TEST(UnzipPatterns, ExcludeNamesDropEntries) {
  TScratch scratch;
  const std::string archive = scratch / "names.zip";
  MakeArchive("names", archive);
  ResetRecorder();
  // The third argument lists exclusions; "*.txt" leaves A.TXT because matching is case sensitive
  // unless C_flag is set.
  EXPECT_EQ(PK_OK, Unzip(ListOptions(archive), {}, {"*.txt"}));
  ASSERT_EQ(2u, Recorder().Listed.size());
  EXPECT_EQ("A.TXT", Recorder().Listed[0].Name);
  EXPECT_EQ("e.dat", Recorder().Listed[1].Name);
}

TEST(UnzipEncrypted, AsksForThePasswordAndSkipsWithoutOne) {
  TScratch scratch;
  // Written byte by byte: a tool's random encryption header lets one wrong password in 256
  // through the header check, and the entry then fails as damaged data instead.
  TEntryRecipe secret;
  // MakeZipBytes encrypts with a fixed header, so a wrong password fails the header check every
  // time.
  secret.Name = "secret.txt";
  secret.Data = "top secret content\n";
  secret.Password = "sesame";
  const std::string archive = scratch / "enc.zip";
  WriteText(archive, MakeZipBytes({secret}));

  ResetRecorder();
  EXPECT_EQ(PK_OK, Unzip(ListOptions(archive)));
  ASSERT_EQ(1u, Recorder().Listed.size());
  // Listing does not need the password; it only reports the entry as encrypted.
  EXPECT_EQ(1, Recorder().Listed[0].Encrypted);

  struct Row {
    const char* Label;
    const char* Password;
    int Expected;
  } rows[] = {{"none", "", PK_BADPWD}, {"wrong", "wrong", PK_BADPWD}, {"right", "sesame", PK_OK}};
  // An empty answer and a wrong one both end with PK_BADPWD and a skip message.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    ResetRecorder();
    Recorder().Password = row.Password;
    const std::string out = scratch / (std::string("out-") + row.Label);
    EXPECT_EQ(row.Expected, Unzip(ExtractOptions(archive, out)));
    // The password callback runs exactly once per call, whatever it answers.
    EXPECT_EQ(1, Recorder().PasswordAsked);
    // The file exists after the call only when the right password was given.
    EXPECT_EQ(row.Expected == PK_OK, fs::exists(out + "/secret.txt"));
    if (row.Expected != PK_OK) {
      EXPECT_NE(std::string::npos, Recorder().Printed.find("skipping: secret.txt"));
    }
  }
}

TEST(UnzipInterop, ReadsWhatOtherProgramsWrite) {
  TScratch scratch;
  fs::create_directories(scratch / "src/sub");
  WriteText(scratch / "src/one.txt", std::string(5000, 'x'));
  WriteText(scratch / "src/sub/two.txt", "two\n");
  struct Row {
    const char* Label;
    std::string Command;
  } rows[] = {{"zip", "zip -q -r -9 ../z.zip ."},
              {"zip_streamed", "zip -q -r -fd - . > ../z.zip"},
              {"7z", "7z a -tzip -bd ../z.zip . >/dev/null"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    fs::remove(scratch / "z.zip");
    fs::remove_all(scratch / "out");
    // The 7z row is skipped when the tool is not installed; the removals above have already run,
    // so no earlier row's files remain.
    if (row.Label == std::string("7z") && Shell("command -v 7z >/dev/null") != 0) continue;
    // Each row archives the same tree from inside src, so entry names carry no src/ prefix.
    ASSERT_EQ(0, Shell("cd '" + (scratch / "src") + "' && " + row.Command));
    ResetRecorder();
    EXPECT_EQ(PK_OK, Unzip(TestOptions(scratch / "z.zip"))) << Recorder().Printed;
    EXPECT_EQ(PK_OK, Unzip(ExtractOptions(scratch / "z.zip", scratch / "out"))) << Recorder().Printed;
    EXPECT_EQ(std::string(5000, 'x'), ReadText(scratch / "out/one.txt"));
    EXPECT_EQ("two\n", ReadText(scratch / "out/sub/two.txt"));
    auto names = ListedNames(scratch / "z.zip");
    // Writers order entries differently, so the names are sorted before comparing, and each writer
    // must include the sub/ folder entry.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"one.txt", "sub/", "sub/two.txt"}), names);
  }
}

} // namespace
} // namespace dv::test

namespace dv::test {
namespace {

// Damaged archives: every mode ends with one of the archive error codes, never a crash.
TEST(DamagedArchives, EveryEngineCallEndsWithAnArchiveError) {
  TScratch scratch;
  const std::string original = scratch / "basic.zip";
  MakeArchive("basic", original);
  const std::string bytes = ReadText(original);
  // A fixed seed gives every run the same 60 damaged archives, so a failing round can be
  // reproduced by its number.
  std::mt19937 generator(11);
  // The codes a damaged archive may produce; PK_PARAM, PK_DISK, PK_FIND and PK_ABORT are absent on
  // purpose.
  const std::set<int> allowed{PK_OK, PK_WARN, PK_ERR, PK_BADERR, PK_NOZIP, PK_EOF, PK_BADPWD};
  for (int round = 0; round < 60; ++round) {
    std::string damaged = bytes;
    // Cycles from one to four changed bytes: round 0 changes one and round 5 changes two.
    const int flips = 1 + round % 4;
    // Each flip writes a random byte at a random offset, which may match the byte already there
    // and leave it unchanged.
    for (int i = 0; i < flips; ++i) damaged[generator() % damaged.size()] = static_cast<char>(generator());
    // Rounds 9, 19 and so on up to 59 also cut the file to a random length shorter than it was,
    // possibly zero.
    if (round % 10 == 9) damaged.resize(generator() % damaged.size());
    const std::string archive = scratch / "damaged.zip";
    WriteText(archive, damaged);
    SCOPED_TRACE("round " + std::to_string(round));
    for (const TUnzipOptions& options : {ListOptions(archive), TestOptions(archive)}) {
      ResetRecorder();
      EXPECT_TRUE(allowed.count(Unzip(options)));
    }
    ResetRecorder();
    // The nested output folder does not exist beforehand, so extraction must create it or fail
    // with an allowed code.
    EXPECT_TRUE(allowed.count(Unzip(ExtractOptions(archive, scratch / "out/x"))));
    // The zip engine either rewrites the archive soundly or leaves it as it was.
    WriteText(scratch / "add.txt", "added");
    // The zip engine adds a file to the same damaged archive, which also checks that writing is as
    // careful as reading.
    const int zipped = Zip(AddOptions(), archive, {scratch / "add.txt"});
    // Only these four zip results are accepted for damaged input.
    EXPECT_TRUE(zipped == ZE_OK || zipped == ZE_FORM || zipped == ZE_EOF || zipped == ZE_READ) << zipped;
    if (zipped == ZE_OK) {
      EXPECT_TRUE(allowed.count(Unzip(TestOptions(archive))));
    } else {
      // A refused update must leave the damaged bytes exactly as they were written.
      EXPECT_EQ(damaged, ReadText(archive));
    }
  }
}

} // namespace
} // namespace dv::test
