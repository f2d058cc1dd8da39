// The zip engine through ZpInit, ZpSetOptions and ZpArchive on real files; what it writes
// is read back by Python's zipfile and by our own listing.

#include "EngineTestSupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <set>
#include <sstream>

namespace dv::test {
namespace {

// The files of a folder and their contents, to show that a failed call changed nothing.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  // Only regular files are kept, keyed by bare name, so subfolders are ignored while a leftover
  // temporary file beside the archive would show up as an extra key and fail the comparison.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadText(entry.path().string());
  return files;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  // The fixed seed gives the same bytes on every run. The cast keeps the low byte of each 32-bit
  // draw, so the content is close to random and compresses very little.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Runs with the current folder set to `folder`, as the archive layer does for a folder.
class TInFolder {
public:
  // Saves the current folder before changing it, and the destructor restores it. An ASSERT that
  // returns early from a test therefore still puts the process back in its old folder, which later
  // tests rely on.
  explicit TInFolder(const fs::path& folder) : FOld(fs::current_path()) { fs::current_path(folder); }
  ~TInFolder() { fs::current_path(FOld); }

private:
  // The folder the destructor returns to.
  fs::path FOld;
};

// Folders nested past the length of a path the system takes, a file at the bottom; made
// and removed through descriptors, since their paths cannot be named whole.
class TDeepTree {
public:
  explicit TDeepTree(const fs::path& top) : FTop(top) {
    fs::create_directories(top);
    // Each level is opened relative to the one above, so no call needs a path longer than one
    // 250-character name.
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Twenty levels of 250 characters plus a separator give 20 × 251 = 5020 bytes of path below
    // the top, past Linux's 4096-byte PATH_MAX. The loop stops early once an open returns a
    // negative descriptor.
    for (int i = 0; i < 20 && fd >= 0; ++i) {
      // If a folder of that name already exists, mkdirat fails and the openat below simply opens
      // the existing one. If the folder is truly absent, openat fails and the loop ends.
      mkdirat(fd, FName.c_str(), 0755);
      const int next = openat(fd, FName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // The parent is closed as soon as the child is open, so at most two descriptors are held at
      // any time.
      close(fd);
      fd = next;
    }
    // The file is made only if every level opened, so fd is then the deepest folder.
    const int file = fd >= 0 ? openat(fd, "file.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (file >= 0) {
      EXPECT_EQ(4, write(file, "deep", 4));
      close(file);
    }
    // fd is negative here when a level failed, and it has already been closed by the loop in that
    // case.
    if (fd >= 0) close(fd);
  }
  // Walks down again by descriptors until an open fails, then removes everything bottom up: first
  // the file, then each folder through its parent's descriptor.
  ~TDeepTree() {
    std::vector<int> fds{open(FTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    while (fds.back() >= 0) fds.push_back(openat(fds.back(), FName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fds.pop_back();
    unlinkat(fds.back(), "file.txt", 0);
    for (; !fds.empty(); fds.pop_back()) {
      close(fds.back());
      // After a folder's descriptor is closed, the folder is removed through the descriptor just
      // before it, which is its parent. The top folder, the only element left, is closed but not
      // removed.
      if (fds.size() > 1) unlinkat(fds[fds.size() - 2], FName.c_str(), AT_REMOVEDIR);
    }
  }
  TDeepTree(const TDeepTree&) = delete;
  TDeepTree& operator=(const TDeepTree&) = delete;

private:
  fs::path FTop;
  // The name used at every level: 250 'd's, within the usual 255-byte limit on one name.
  std::string FName = std::string(250, 'd');
};

// One row of the parameterised test. It holds a label that becomes the test name, an action on a
// fresh scratch folder that returns an engine code, and the code that action must return.
struct TZipCase {
  const char* Label;
  std::function<int(TScratch&)> Run;
  int Expected;
};

// Lets GoogleTest print a row by its label; the std::function member has no printer of its own.
void PrintTo(const TZipCase& c, std::ostream* os) { *os << c.Label; }

class ZipResult : public ::testing::TestWithParam<TZipCase> {};

// Every failing case also shows that the folder holding the archive is unchanged: the old
// archive byte for byte, and no temporary file.
TEST_P(ZipResult, ReportsTheCodeOfTheSituation) {
  const auto& c = GetParam();
  TScratch scratch;
  // Every row starts from the same setup. file.txt sits at the scratch root to be added, and a
  // prebuilt archive sits in box, the only folder whose contents are compared.
  fs::create_directories(scratch / "box");
  WriteText(scratch / "file.txt", "content of a file\n");
  MakeArchive("basic", scratch / "box/old.zip");
  // The snapshot is taken before the action, so even a row that creates its own files elsewhere in
  // scratch is compared only on box.
  const auto before = Snapshot(scratch / "box");
  // The recorder is cleared, so the output shown on a wrong code comes from this row alone.
  ResetRecorder();
  EXPECT_EQ(c.Expected, c.Run(scratch)) << Recorder().Printed;
  // Only failing codes require an unchanged folder, because a successful add or delete rewrites
  // old.zip.
  if (c.Expected != ZE_OK) {
    EXPECT_EQ(before, Snapshot(scratch / "box"));
  }
}

// Adds names with the default add options. Rows that remove permissions pass unprivileged, so the
// call runs through InChild with true; root ignores permission bits, so they would have no effect
// in the test process itself.
int AddTo(TScratch& s, const std::string& archive, const std::vector<std::string>& names, bool unprivileged = false) {
  if (!unprivileged) return Zip(AddOptions(), s / archive, names);
  return InChild([&] { return Zip(AddOptions(), s / archive, names); }, true);
}

// The last lambda turns each row's label into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Codes, ZipResult,
    ::testing::Values(
        TZipCase{"add", [](TScratch& s) { return AddTo(s, "box/old.zip", {s / "file.txt"}); }, ZE_OK},
        TZipCase{"delete", [](TScratch& s) { return Zip(DeleteOptions(), s / "box/old.zip", {"a.txt"}); }, ZE_OK},
        TZipCase{"some_names_missing",
                 [](TScratch& s) { return AddTo(s, "box/old.zip", {s / "file.txt", s / "missing.txt"}); }, ZE_OK},
        TZipCase{"invalid_archive",
                 [](TScratch& s) {
                   // The engine must refuse this file as an archive with ZE_FORM. It lies outside
                   // box, so its byte-for-byte check is made here.
                   MakeArchive("notzip", s / "bad.zip");
                   const std::string before = ReadText(s / "bad.zip");
                   const int code = AddTo(s, "bad.zip", {s / "file.txt"});
                   EXPECT_EQ(before, ReadText(s / "bad.zip"));
                   return code;
                 },
                 ZE_FORM},
        TZipCase{"temporary_file_fails",
                 [](TScratch& s) {
                   // Write permission is taken from box while the archive itself is made fully
                   // writable. The only step left to fail is creating a temporary file beside the
                   // archive.
                   fs::permissions(s / "box", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                                   fs::perm_options::remove);
                   fs::permissions(s / "box/old.zip", fs::perms::all, fs::perm_options::add);
                   // Runs unprivileged, since root could still create the temporary file in the
                   // read-only folder.
                   return AddTo(s, "box/old.zip", {s / "file.txt"}, true);
                 },
                 ZE_TEMP},
        TZipCase{"file_cannot_be_read", [](TScratch& s) { return AddTo(s, "box/old.zip", {"/proc/self/mem"}); },
                 ZE_READ},
        TZipCase{"nothing_to_add", [](TScratch& s) { return AddTo(s, "box/old.zip", {s / "missing*.txt", ""}); },
                 ZE_NONE},
        TZipCase{"nothing_to_delete",
                 [](TScratch& s) { return Zip(DeleteOptions(), s / "box/old.zip", {"zzz*", "dir/c.txt"}); }, ZE_NONE},
        TZipCase{"delete_from_missing",
                 [](TScratch& s) { return Zip(DeleteOptions(), s / "box/none.zip", {"a.txt"}); }, ZE_NONE},
        TZipCase{"delete_from_empty",
                 [](TScratch& s) {
                   // Deleting "*" from an archive with no entries reports ZE_NAME, unlike the
                   // ZE_NONE of a pattern that misses in a non-empty archive.
                   MakeArchive("empty", s / "empty.zip");
                   return Zip(DeleteOptions(), s / "empty.zip", {"*"});
                 },
                 ZE_NAME},
        TZipCase{"write_fails",
                 [](TScratch& s) {
                   // 400000 random bytes, stored with level '0', so the archive must grow by at
                   // least that much, twice the 200000-byte file-size limit set in the child.
                   WriteText(s / "big.bin", RandomBytes(400000, 1));
                   return InChild([&] {
                     // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of
                     // killing the child. The engine therefore sees an ordinary failing write.
                     std::signal(SIGXFSZ, SIG_IGN);
                     rlimit limit{200000, 200000};
                     // The limit is set only inside the child process, so the test process can
                     // still write files of any size.
                     setrlimit(RLIMIT_FSIZE, &limit);
                     return Zip(AddOptions('0'), s / "box/old.zip", {s / "big.bin"});
                   });
                 },
                 ZE_WRITE},
        TZipCase{"folder_missing", [](TScratch& s) { return AddTo(s, "nofolder/new.zip", {s / "file.txt"}); },
                 ZE_CREAT},
        TZipCase{"archive_is_a_folder", [](TScratch& s) { return AddTo(s, "box", {s / "file.txt"}); }, ZE_CREAT},
        TZipCase{"no_names",
                 [](TScratch& s) {
                   // Calls the raw API with five malformed argument sets: a count of zero, a null
                   // name array, an array whose only entry is null, an empty archive name and a
                   // null archive name.
                   TZipCallbacks callbacks = ZipCallbacks();
                   ZpInit(&callbacks);
                   TZipOptions options = AddOptions();
                   ZpSetOptions(&options);
                   const char* names[] = {nullptr};
                   const std::string archive = s / "box/old.zip";
                   // Every code that is not ZE_PARMS overwrites worst, so the row passes only if
                   // all five calls returned ZE_PARMS.
                   int worst = ZE_PARMS;
                   for (int code : {ZpArchive(0, archive.c_str(), names), ZpArchive(1, archive.c_str(), nullptr),
                                    ZpArchive(1, archive.c_str(), names), ZpArchive(1, "", names),
                                    ZpArchive(1, nullptr, names)})
                     if (code != ZE_PARMS) worst = code;
                   return worst;
                 },
                 ZE_PARMS},
        TZipCase{"archive_headers_disagree",
                 [](TScratch& s) {
                   // Like invalid_archive, the add must fail with ZE_FORM and leave this file,
                   // kept outside box, unchanged.
                   MakeArchive("disagree", s / "disagree.zip");
                   const std::string before = ReadText(s / "disagree.zip");
                   const int code = AddTo(s, "disagree.zip", {s / "file.txt"});
                   EXPECT_EQ(before, ReadText(s / "disagree.zip"));
                   return code;
                 },
                 ZE_FORM},
        TZipCase{"folder_alone_stores_no_nameless_entry",
                 [](TScratch& s) {
                   TZipOptions options = AddOptions();
                   options.fJunkDir = 0;
                   // szRootDir only points at the string's buffer, so root must outlive the Zip
                   // call.
                   const std::string root = s.Path().string();
                   options.szRootDir = root.c_str();
                   // With folders kept and the root set to scratch, '.', './' and '' all name the
                   // root itself, which has no stored name. Nothing is added, so the result is
                   // ZE_NONE.
                   return Zip(options, s / "box/old.zip", {".", "./", ""});
                 },
                 ZE_NONE},
        TZipCase{"link_to_nothing",
                 [](TScratch& s) {
                   // A symbolic link to a file that does not exist. Opening it fails with ZE_OPEN,
                   // and the whole call fails, so file.txt is not added either and box stays
                   // unchanged.
                   fs::create_symlink(s / "nowhere.txt", s / "dangling.txt");
                   return AddTo(s, "box/old.zip", {s / "file.txt", s / "dangling.txt"});
                 },
                 ZE_OPEN},
        TZipCase{"path_longer_than_the_system_takes",
                 [](TScratch& s) {
                   // The tree is declared before TInFolder, so on return the old folder is
                   // restored first and the tree is removed after, in reverse order of
                   // declaration.
                   TDeepTree tree(s / "deep");
                   TZipOptions options = AddOptions();
                   options.fRecurse = 1;
                   options.fJunkDir = 0;
                   TInFolder here(s / "deep");
                   // Recursing from '.' reaches file.txt, whose relative path is longer than the
                   // system takes, so opening it fails.
                   return Zip(options, s / "box/old.zip", {"."});
                 },
                 ZE_OPEN},
        TZipCase{"file_without_read_permission",
                 [](TScratch& s) {
                   // With no permission bits, only an unprivileged process is refused the read.
                   fs::permissions(s / "file.txt", fs::perms::none);
                   return AddTo(s, "box/old.zip", {s / "file.txt"}, true);
                 },
                 ZE_OPEN}),
    [](const auto& info) { return std::string(info.param.Label); });

// Under memory pressure a call either succeeds or reports out of memory: never another
// code, never a crash. Each call runs in a fresh process (a small, known heap).
TEST(EngineMemory, ACallSucceedsOrReportsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // Skipped under AddressSanitizer, whose own address-space reservation would distort the memory
  // limits.
  GTEST_SKIP() << "AddressSanitizer reserves address space of its own";
#endif
  TScratch scratch;
  std::string text;
  // About 3 MB of lines whose numbers vary. For example, i = 13 gives 13 × 7919 = 102947, which
  // mod 100003 is 2944.
  for (int i = 0; text.size() < 3000000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of a text\n";
  WriteText(scratch / "text.txt", text);
  // A reference archive made in this process, for the unzip row to read.
  ASSERT_EQ(ZE_OK, Zip(AddOptions(), scratch / "ref.zip", {scratch / "text.txt"}));
  // Arguments are the shell-quoted command after the probe's first argument. OutOfMemory is the
  // code that tool must report when memory runs out.
  struct Row {
    const char* Label;
    std::string Arguments;
    int OutOfMemory;
  } rows[] = {{"zip", "zip '" + (scratch / "out.zip") + "' '" + (scratch / "text.txt") + "'", ZE_MEM},
              {"unzip", "unzip '" + (scratch / "ref.zip") + "'", PK_MEM}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    std::set<int> seen;
    // Extra amounts passed to the probe: 0, 16 KiB (16 << 10), 64 KiB, 256 KiB, 1 MiB (1 << 20), 4
    // MiB and 256 MiB.
    for (long extra : {0L, 16L << 10, 64L << 10, 256L << 10, 1L << 20, 4L << 20, 256L << 20}) {
      // Each call is a separate process started by Shell, whose exit code is the engine's result.
      const int code = Shell(std::string(DV_MEMORY_PROBE) + " " + std::to_string(extra) + " " + row.Arguments);
      EXPECT_TRUE(code == 0 || code == row.OutOfMemory) << "extra " << extra << ": " << code;
      seen.insert(code);
    }
    // Both outcomes must appear among the runs. This shows the range of limits crosses the point
    // where the call needs more memory, rather than all runs passing or all failing.
    EXPECT_TRUE(seen.count(row.OutOfMemory)) << "some limit was low enough";
    EXPECT_TRUE(seen.count(0)) << "some limit was high enough";
  }
}

TEST(ZipOptions, RecordsTheEngineCannotHonourAreRefused) {
  struct Row {
    const char* Label;
    std::function<void(TZipOptions&)> Change;
    bool Accepted;
  } rows[] = {
      {"as_the_archive_layer_fills_it", [](TZipOptions&) {}, true},
      {"level_0", [](TZipOptions& o) { o.fLevel = '0'; }, true},
      {"level_9", [](TZipOptions& o) { o.fLevel = '9'; }, true},
      {"level_letter", [](TZipOptions& o) { o.fLevel = 'x'; }, false},
      {"level_zero_byte", [](TZipOptions& o) { o.fLevel = '\0'; }, false},
      {"level_after_9", [](TZipOptions& o) { o.fLevel = ':'; }, false},
      {"level_number_not_character", [](TZipOptions& o) { o.fLevel = 6; }, false},
      {"encrypt", [](TZipOptions& o) { o.fEncrypt = -1; }, false},
      {"comment", [](TZipOptions& o) { o.fComment = -1; }, false},
      {"update", [](TZipOptions& o) { o.fUpdate = -1; }, false},
      {"move", [](TZipOptions& o) { o.fMove = -1; }, false},
      {"recurse_with_patterns", [](TZipOptions& o) { o.fRecurse = 2; }, false},
      {"date", [](TZipOptions& o) { o.Date = "01012020"; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    // Each row starts from AddOptions and changes one field. Levels are accepted only as the
    // characters '0' to '9': ':' is the character just after '9', and the number 6 is not the
    // character '6'.
    TZipOptions options = AddOptions();
    row.Change(options);
    // ZpSetOptions returns nonzero when it accepts a record.
    EXPECT_EQ(row.Accepted, ZpSetOptions(&options) != 0);
  }
  // A null record is refused.
  EXPECT_EQ(0, ZpSetOptions(nullptr));
}

TEST(ZipOptions, ARefusedRecordLeavesThePreviousOptions) {
  TScratch scratch;
  WriteText(scratch / "a.txt", std::string(3000, 'a'));
  TZipCallbacks callbacks = ZipCallbacks();
  ZpInit(&callbacks);
  // Level '0' is accepted first, and then a record with level 'x' is refused.
  TZipOptions stored = AddOptions('0');
  ASSERT_NE(0, ZpSetOptions(&stored));
  TZipOptions refused = AddOptions('x');
  ASSERT_EQ(0, ZpSetOptions(&refused));
  const std::string archive = scratch / "z.zip", name = scratch / "a.txt";
  const char* names[] = {name.c_str()};
  // The add runs after the refused call, so it uses whatever options the engine still holds.
  ASSERT_EQ(ZE_OK, ZpArchive(1, archive.c_str(), names));
  // The fourth field, the compression method, is 0 (stored). This shows the refused record did not
  // replace the accepted one.
  EXPECT_EQ((std::vector<std::string>{"a.txt|3000|" + std::string("5edc3cc8") + "|0|1|0o644", "testzip:OK"}),
            PythonCheck(archive));
}

TEST(ZipAdd, StoresFilesAsTheOptionsSay) {
  TScratch scratch;
  fs::create_directories(scratch / "sub");
  WriteText(scratch / "sub/c.txt", std::string(3000, 'a'));
  // Mode 0640 rather than the 0644 of a freshly written file, so the mode Python reads is shown to
  // come from the file.
  fs::permissions(scratch / "sub/c.txt", fs::perms(0640));
  struct Row {
    const char* Label;
    std::function<void(TZipOptions&)> Change;
    const char* Line; // what Python reads
  } rows[] = {
      {"bare_name_deflated", [](TZipOptions&) {}, "c.txt|3000|5edc3cc8|8|1|0o640"},
      {"with_folder", [](TZipOptions& o) { o.fJunkDir = 0; }, "sub/c.txt|3000|5edc3cc8|8|1|0o640"},
      {"stored", [](TZipOptions& o) { o.fLevel = '0'; }, "c.txt|3000|5edc3cc8|0|1|0o640"},
      {"level_9", [](TZipOptions& o) { o.fLevel = '9'; }, "c.txt|3000|5edc3cc8|8|1|0o640"},
      {"no_extra", [](TZipOptions& o) { o.fExtra = 0; }, "c.txt|3000|5edc3cc8|8|0|-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    // The name given is relative to scratch, so fJunkDir alone decides whether 'sub/' stays in the
    // stored name.
    TInFolder here(scratch.Path());
    // One archive per row, named by its label, so no row adds to another's archive.
    const std::string archive = scratch / (std::string(row.Label) + ".zip");
    TZipOptions options = AddOptions();
    row.Change(options);
    ResetRecorder();
    ASSERT_EQ(ZE_OK, Zip(options, archive, {"sub/c.txt"})) << Recorder().Printed;
    // The lines read name, size, CRC-32, method (8 deflated, 0 stored), then two fields that
    // become 0 and '-' when fExtra is turned off.
    EXPECT_EQ((std::vector<std::string>{row.Line, "testzip:OK"}), PythonCheck(archive));
  }
}

TEST(ZipAdd, GrowReplacesAnEntryOfTheSameName) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  MakeArchive("basic", archive);
  WriteText(scratch / "a.txt", "new content\n");
  // The basic archive already holds an a.txt, so this add meets a name already present.
  ASSERT_EQ(ZE_OK, Zip(AddOptions(), archive, {scratch / "a.txt"}));
  // Still three names, so the old a.txt entry was replaced rather than joined by a second one.
  EXPECT_EQ((std::vector<std::string>{"a.txt", "dir/", "dir/b.txt"}), ListedNames(archive));
  ResetRecorder();
  ASSERT_EQ(PK_OK, Unzip(ExtractOptions(archive, scratch / "out")));
  EXPECT_EQ("new content\n", ReadText(scratch / "out/a.txt"));
  const auto lines = PythonCheck(archive);
  EXPECT_EQ("testzip:OK", lines.back());
  // Four lines: one per entry plus Python's testzip result.
  EXPECT_EQ(4u, lines.size());
}

TEST(ZipAdd, StoredNamesAreRelativeAndNeverClimb) {
  TScratch scratch;
  fs::create_directories(scratch / "sub");
  WriteText(scratch / "top.txt", "top");
  WriteText(scratch / "sub/c.txt", "c");
  // From sub, '../top.txt' is stored as 'top.txt', './c.txt' as 'c.txt', '../sub/./c.txt' as
  // 'sub/c.txt', and the absolute path loses only its leading slash.
  TInFolder here(scratch / "sub");
  TZipOptions options = AddOptions();
  options.fJunkDir = 0;
  const std::string absolute = scratch / "top.txt";
  ASSERT_EQ(ZE_OK, Zip(options, scratch / "z.zip", {"../top.txt", "./c.txt", "../sub/./c.txt", absolute}));
  std::vector<std::string> python;
  // Keeps the text before the first '|'. The testzip line has no '|', so find returns npos and the
  // whole line is kept.
  for (const auto& line : PythonCheck(scratch / "z.zip")) python.push_back(line.substr(0, line.find('|')));
  EXPECT_EQ((std::vector<std::string>{"top.txt", "c.txt", "sub/c.txt", absolute.substr(1), "testzip:OK"}), python);
}

TEST(ZipAdd, AddsToArchivesOfOtherPrograms) {
  TScratch scratch;
  fs::create_directories(scratch / "src");
  WriteText(scratch / "src/old.txt", std::string(3000, 'o'));
  WriteText(scratch / "new.txt", "new\n");
  struct Row {
    const char* Label;
    std::string Command;
  } rows[] = {{"zip", "zip -q -r ../z.zip ."},
              {"zip_streamed", "zip -q -r -fd - . > ../z.zip"},
              {"7z", "7z a -tzip -bd ../z.zip . >/dev/null"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    // 7z is optional; its row is skipped where the command is absent.
    if (row.Label == std::string("7z") && Shell("command -v 7z >/dev/null") != 0) continue;
    // Removed so each tool writes a fresh archive rather than updating the previous row's.
    fs::remove(scratch / "z.zip");
    ASSERT_EQ(0, Shell("cd '" + (scratch / "src") + "' && " + row.Command));
    ResetRecorder();
    ASSERT_EQ(ZE_OK, Zip(AddOptions(), scratch / "z.zip", {scratch / "new.txt"})) << Recorder().Printed;
    // The other program's entry comes first and the added one after it, and nothing else is
    // listed.
    EXPECT_EQ((std::vector<std::string>{"old.txt", "new.txt"}), ListedNames(scratch / "z.zip"));
    EXPECT_EQ("testzip:OK", PythonCheck(scratch / "z.zip").back());
    // Info-ZIP's own unzip must also test the result as sound.
    EXPECT_EQ(0, Shell("unzip -tq '" + (scratch / "z.zip") + "' >/dev/null"));
  }
}

TEST(ZipAdd, UnicodeNamesAreFlaggedSoOtherReadersAgree) {
  TScratch scratch;
  const std::string name = "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt"; // "été €.txt" in UTF-8
  WriteText(scratch / name, "summer");
  // The name reaches the engine as UTF-8 bytes. Python reading it back unchanged shows the entry
  // carries the UTF-8 flag, since zipfile otherwise decodes names as code page 437.
  ASSERT_EQ(ZE_OK, Zip(AddOptions(), scratch / "u.zip", {scratch / name}));
  const auto lines = PythonCheck(scratch / "u.zip");
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(name, lines[0].substr(0, lines[0].find('|')));
  EXPECT_EQ((std::vector<std::string>{name}), ListedNames(scratch / "u.zip"));
  ASSERT_EQ(PK_OK, Unzip(ExtractOptions(scratch / "u.zip", scratch / "out")));
  EXPECT_EQ("summer", ReadText(scratch / ("out/" + name)));
}

TEST(ZipAdd, ALinkToTheArchiveStaysALink) {
  TScratch scratch;
  fs::create_directories(scratch / "real");
  MakeArchive("basic", scratch / "real/a.zip");
  fs::create_symlink(scratch / "real/a.zip", scratch / "link.zip");
  WriteText(scratch / "new.txt", "new");
  ASSERT_EQ(ZE_OK, Zip(AddOptions(), scratch / "link.zip", {scratch / "new.txt"}));
  // The archive is updated through the link, and the link itself is not replaced by a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(scratch / "link.zip"));
  EXPECT_EQ((std::vector<std::string>{"a.txt", "dir/", "dir/b.txt", "new.txt"}), ListedNames(scratch / "real/a.zip"));
  // real holds only a.zip, so the target was rewritten in place and no temporary file was left
  // beside it.
  EXPECT_EQ(1u, std::distance(fs::directory_iterator(scratch / "real"), fs::directory_iterator()));
}

TEST(ZipAdd, RecursesFromTheCurrentFolderWithRelativeNames) {
  TScratch scratch;
  fs::create_directories(scratch / "src/sub/deeper");
  WriteText(scratch / "src/a.txt", "a");
  WriteText(scratch / "src/.hidden", "h");
  WriteText(scratch / "src/sub/b.txt", std::string(10000, 'b'));
  WriteText(scratch / "src/sub/deeper/c.txt", "c");
  TZipOptions options = AddOptions();
  options.fRecurse = 1;
  options.fJunkDir = 0;
  options.fGrow = 0;
  options.fVerbose = 0;
  options.szTempDir = nullptr;
  const std::string archive = scratch / "tree.zip";
  {
    TInFolder here(scratch / "src");
    // The archive lies in scratch, outside src, so recursing from '.' never meets the archive
    // being written.
    ASSERT_EQ(ZE_OK, Zip(options, archive, {"."}));
  }
  // Hidden files are included, and each folder has its own entry ending in '/' listed before its
  // contents.
  const std::vector<std::string> expected{".hidden", "a.txt", "sub/", "sub/b.txt", "sub/deeper/", "sub/deeper/c.txt"};
  EXPECT_EQ(expected, ListedNames(archive));
  std::vector<std::string> python;
  for (const auto& line : PythonCheck(archive)) python.push_back(line.substr(0, line.find('|')));
  // Drops the testzip line so only entry names are compared.
  python.pop_back();
  EXPECT_EQ(expected, python);
  EXPECT_EQ(0, Shell("unzip -tq '" + archive + "' >/dev/null"));

  // Without folder entries: the files alone.
  options.fNoDirEntries = -1;
  const std::string files = scratch / "files.zip";
  {
    TInFolder here(scratch / "src");
    ASSERT_EQ(ZE_OK, Zip(options, files, {"."}));
  }
  // With fNoDirEntries set, the same recursion stores the files alone, still under their folder
  // paths.
  EXPECT_EQ((std::vector<std::string>{".hidden", "a.txt", "sub/b.txt", "sub/deeper/c.txt"}), ListedNames(files));
}

TEST(ZipAdd, NamesArePatternsAndEscapedNamesAreLiteral) {
  TScratch scratch;
  // The file names themselves contain brackets and a hyphen, so a pattern and a literal name can
  // pick different files.
  for (const char* name : {"a[1]-b.txt", "a1-b.txt", "x.txt", "y.dat"}) WriteText(scratch / name, name);
  struct Row {
    const char* Pattern;
    std::vector<std::string> Expected;
  } rows[] = {{"a[[]1][-]b.txt", {"a[1]-b.txt"}},
              {"a[1]-b.txt", {"a1-b.txt"}},
              {"*.txt", {"a1-b.txt", "a[1]-b.txt", "x.txt"}},
              {"?.*", {"x.txt", "y.dat"}},
              {"*", {"a1-b.txt", "a[1]-b.txt", "x.txt", "y.dat"}}}; // never the archive itself
  // '[[]' matches a literal '[' and '[-]' a literal '-', so the first pattern picks only
  // 'a[1]-b.txt'. The bare 'a[1]-b.txt' is itself a pattern whose '[1]' matches the single
  // character '1', so it picks 'a1-b.txt'.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Pattern);
    const std::string archive = scratch / "p.zip";
    // Each row starts without the archive, so the first run creates it.
    fs::remove(archive);
    TInFolder here(scratch.Path());
    ASSERT_EQ(ZE_OK, Zip(AddOptions(), archive, {row.Pattern}));
    EXPECT_EQ(row.Expected, ListedNames(archive));
    // Again into the existing archive: the same entries, replaced.
    ASSERT_EQ(ZE_OK, Zip(AddOptions(), archive, {row.Pattern}));
    // The second run finds p.zip present in the folder being matched, yet "*" still does not add
    // it, and matched names replace their entries.
    EXPECT_EQ(row.Expected, ListedNames(archive));
  }
}

// A warning that a file is stored under another name comes only when the name is not what
// the options asked for: dropped folders are asked for, a bare name shared by two files or
// cut at a backslash is not.
TEST(ZipAdd, WarnsOfANameOnlyWhereTheOptionsDidNotAskForIt) {
  TScratch scratch;
  fs::create_directories(scratch / "a");
  fs::create_directories(scratch / "b");
  fs::create_directories(scratch / "sub/deep");
  WriteText(scratch / "a/x.txt", "from a");
  WriteText(scratch / "b/x.txt", "from b");
  WriteText(scratch / "sub/deep/y.txt", "y");
  WriteText(scratch / "top.txt", "top");
  // The backslash is part of this file's name. Cutting the name to a bare one at that backslash
  // gives 'ird.txt', which is worth a warning.
  WriteText(scratch / "we\\ird.txt", "weird");
  // Absolute paths let rows name a file by two different paths.
  const std::string absoluteX = scratch / "a/x.txt", absoluteSub = scratch / "sub";
  struct Row {
    const char* What;
    bool Junk, Recurse;
    std::vector<std::string> Names;
    std::vector<std::string> Entries;  // name=content
    std::vector<std::string> Warnings; // the lines printed with "zip warning: "
  } rows[] = {
      {"bare names of an absolute and a relative path", true, false, {absoluteX, "sub/deep/y.txt"},
       {"x.txt=from a", "y.txt=y"}, {}},
      {"an absolute folder's files under bare names", true, true, {absoluteSub}, {"y.txt=y"}, {}},
      {"two files on one bare name", true, false, {"a/x.txt", "b/x.txt"}, {"x.txt=from b"},
       {"b/x.txt stored as x.txt in place of a/x.txt"}},
      {"two files on one bare name while recursing", true, true, {"a", "b"}, {"x.txt=from b"},
       {"b/x.txt stored as x.txt in place of a/x.txt"}},
      {"one file named twice", true, false, {"a/x.txt", absoluteX}, {"x.txt=from a"}, {}},
      {"a bare name cut at a backslash", true, false, {"we\\ird.txt"}, {"ird.txt=weird"},
       {"we\\ird.txt stored as ird.txt"}},
      {"a path that climbs, with folders", false, false, {"sub/../top.txt"}, {"top.txt=top"},
       {"sub/../top.txt stored as top.txt"}},
      {"a path that climbs onto another, with folders", false, false, {"b/../a/x.txt", "a/x.txt"},
       {"a/x.txt=from a"}, {"b/../a/x.txt stored as a/x.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    const std::string archive = scratch / "w.zip";
    fs::remove(archive);
    fs::remove_all(scratch / "out");
    TZipOptions options = AddOptions();
    // Only the junk and recurse flags vary between rows.
    options.fJunkDir = row.Junk ? -1 : 0;
    options.fRecurse = row.Recurse ? 1 : 0;
    // No folder entries, so only file entries are compared against Entries.
    options.fNoDirEntries = -1;
    ResetRecorder();
    {
      TInFolder here(scratch.Path());
      ASSERT_EQ(ZE_OK, Zip(options, archive, row.Names)) << Recorder().Printed;
    }
    std::vector<std::string> warnings;
    std::istringstream printed(Recorder().Printed);
    // rfind with position 0 tests whether the line starts with the prefix, and 13 is the length of
    // "zip warning: ".
    for (std::string line; std::getline(printed, line);)
      if (line.rfind("zip warning: ", 0) == 0) warnings.push_back(line.substr(13));
    EXPECT_EQ(warnings, row.Warnings);
    ASSERT_EQ(PK_OK, Unzip(ExtractOptions(archive, scratch / "out")));
    std::vector<std::string> entries;
    // Pairs each listed name with its extracted content, showing which file won when two shared a
    // name.
    for (const std::string& name : ListedNames(archive)) entries.push_back(name + "=" + ReadText(scratch / ("out/" + name)));
    EXPECT_EQ(entries, row.Entries);
  }
}

TEST(ZipAdd, SkippedNamesAreReported) {
  TScratch scratch;
  WriteText(scratch / "here.txt", "here");
  ResetRecorder();
  ASSERT_EQ(ZE_OK, Zip(AddOptions(), scratch / "z.zip", {scratch / "here.txt", scratch / "gone.txt"}));
  // The missing name is reported in the output, yet the call still returns ZE_OK and stores the
  // other file.
  EXPECT_NE(std::string::npos, Recorder().Printed.find("name not matched: " + (scratch / "gone.txt")));
  EXPECT_EQ((std::vector<std::string>{"here.txt"}), ListedNames(scratch / "z.zip"));
}

TEST(ZipAdd, RoundTripKeepsContentAndTime) {
  TScratch scratch;
  // Random bytes followed by a long run of one letter, so the level-9 deflate has both hard and
  // easy data.
  const std::string content = RandomBytes(200000, 9) + std::string(100000, 'z');
  WriteText(scratch / "data.bin", content);
  // Access time 1500000000, modification time 1500000001. An odd second cannot come back from the
  // DOS time field, which holds only even seconds, so an exact match needs the extended stamp.
  const timespec stamp[2] = {{1500000000, 0}, {1500000001, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (scratch / "data.bin").c_str(), stamp, 0));
  ASSERT_EQ(ZE_OK, Zip(AddOptions('9'), scratch / "z.zip", {scratch / "data.bin"}));
  // The archive is tested first, then extracted.
  ASSERT_EQ(PK_OK, Unzip(TestOptions(scratch / "z.zip")));
  ASSERT_EQ(PK_OK, Unzip(ExtractOptions(scratch / "z.zip", scratch / "out")));
  EXPECT_EQ(content, ReadText(scratch / "out/data.bin"));
  struct stat info {};
  ASSERT_EQ(0, stat((scratch / "out/data.bin").c_str(), &info));
  EXPECT_EQ(1500000001, info.st_mtime) << "the extended time stamp is exact";
  EXPECT_EQ(0, Shell("unzip -tq '" + (scratch / "z.zip") + "' >/dev/null"));
}

// Files are compressed on several threads before libzip writes them: whatever the level,
// other readers find every file whole, and the level shows in the method.
TEST(ZipAdd, FilesCompressedOnWorkersAreReadByOthers) {
  TScratch scratch;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 300; ++i) {
    // Files are spread over five folders, d0 to d4, by i % 5.
    const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".bin";
    // Every 50th file (i = 0, 50, …) is empty. Otherwise every 7th holds 5000 + i random bytes,
    // such as 5014 for i = 14. The rest hold a run of one letter, such as i = 1 giving 1037 'b's.
    std::string content = i % 50 == 0 ? std::string() : i % 7 == 0 ? RandomBytes(5000 + i, i) : std::string(1000 + i * 37, static_cast<char>('a' + i % 26));
    fs::create_directories(scratch / ("tree/d" + std::to_string(i % 5)));
    WriteText(scratch / ("tree/" + name), content);
    files.emplace_back(name, std::move(content));
  }
  struct Row {
    char Level;
    const char* Method; // of a compressed entry in our listing
  } rows[] = {{'1', "Defl:F"}, {'6', "Defl:N"}, {'9', "Defl:X"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Level);
    const std::string archive = scratch / (std::string("level") + row.Level + ".zip");
    TZipOptions options = AddOptions(row.Level);
    options.fJunkDir = 0;
    options.fRecurse = 1;
    // No root folder; the names are relative to tree, the current folder.
    options.szRootDir = nullptr;
    {
      TInFolder here(scratch / "tree");
      ResetRecorder();
      ASSERT_EQ(ZE_OK, Zip(options, archive, {"."})) << Recorder().Printed;
    }
    const auto python = PythonCheck(archive);
    ASSERT_FALSE(python.empty());
    EXPECT_EQ("testzip:OK", python.back());
    EXPECT_EQ(0, Shell("unzip -tq '" + archive + "' >/dev/null"));
    ResetRecorder();
    ASSERT_EQ(PK_OK, Unzip(ListOptions(archive)));
    // d1/f1.bin is 1037 'b's, which every level deflates, so its method shows the level used.
    const auto listed = std::find_if(Recorder().Listed.begin(), Recorder().Listed.end(),
                                     [](const TListed& entry) { return entry.Name == "d1/f1.bin"; });
    ASSERT_NE(Recorder().Listed.end(), listed);
    EXPECT_EQ(row.Method, listed->Method);
    ASSERT_EQ(PK_OK, Unzip(ExtractOptions(archive, scratch / (std::string("out") + row.Level))));
    // Every file, including the empty and random ones, must come back byte for byte.
    for (const auto& [name, content] : files)
      EXPECT_EQ(content, ReadText(scratch / (std::string("out") + row.Level + "/" + name))) << name;
  }
}

TEST(ZipDelete, RemovesEveryMatchingEntry) {
  TScratch scratch;
  struct Row {
    std::vector<std::string> Patterns;
    std::vector<std::string> Left;
  } rows[] = {{{"a.txt"}, {"dir/", "dir/b.txt"}},
              {{"dir/*"}, {"a.txt"}},
              {{"dir\\b.txt"}, {"a.txt", "dir/"}},
              {{"*.txt", "nothing"}, {"dir/"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Patterns.front());
    const std::string archive = scratch / "d.zip";
    // Rebuilt for each row, since each delete rewrites it.
    MakeArchive("basic", archive);
    ASSERT_EQ(ZE_OK, Zip(DeleteOptions(), archive, row.Patterns));
    EXPECT_EQ(row.Left, ListedNames(archive));
    EXPECT_EQ("testzip:OK", PythonCheck(archive).back());
  }
}

TEST(ZipDelete, AnArchiveLeftWithoutEntriesIsAValidEmptyArchive) {
  TScratch scratch;
  const std::string archive = scratch / "d.zip";
  MakeArchive("basic", archive);
  ASSERT_EQ(ZE_OK, Zip(DeleteOptions(), archive, {"*"}));
  ASSERT_TRUE(fs::exists(archive));
  // 22 bytes is the size of a zip end-of-central-directory record with no comment, so that record
  // is all the file holds.
  EXPECT_EQ(22u, fs::file_size(archive));
  EXPECT_EQ((std::vector<std::string>{"testzip:OK"}), PythonCheck(archive));
  ResetRecorder();
  // Listing an archive with no entries gives a warning rather than success.
  EXPECT_EQ(PK_WARN, Unzip(ListOptions(archive)));
  // Only d.zip remains in scratch.
  EXPECT_EQ(1u, std::distance(fs::directory_iterator(scratch.Path()), fs::directory_iterator()))
      << "no temporary file is left";
  // The archive layer's empty archive: add a placeholder, then delete it.
  WriteText(scratch / "void.tmp", "");
  const std::string fresh = scratch / "fresh.zip";
  ASSERT_EQ(ZE_OK, Zip(AddOptions(), fresh, {scratch / "void.tmp"}));
  ASSERT_EQ(ZE_OK, Zip(DeleteOptions(), fresh, {"void.tmp"}));
  // The add-then-delete path ends in the same 22-byte archive.
  EXPECT_EQ(22u, fs::file_size(fresh));
}

} // namespace
} // namespace dv::test
