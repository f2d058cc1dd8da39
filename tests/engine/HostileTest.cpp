// The engines on archives written byte by byte to attack them or to look like other tools'
// output: what is read, what is refused, and what lands on disk.

#include "EngineTestSupport.h"
#include "ZipBytes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace dv::test {
namespace {

// Selects which option builder the parameterized case starts from.
enum class TMode { List, Test, Extract };

// Each row has a label, a generator for the archive bytes, a mode, the exact code Unzip must
// return, the password answer, and an optional check. The check also runs for list and test rows,
// where it inspects the recorder rather than the folder.
struct THostileCase {
  const char* Label;
  std::function<std::string()> Bytes;
  TMode Mode;
  int Expected;
  std::string Password;                              // answer of the password callback
  std::function<void(const fs::path& out)> Check;    // what the extraction left
};

// gtest prints a failing parameter through this, so the row shows by its label instead of its raw
// struct bytes.
void PrintTo(const THostileCase& c, std::ostream* os) { *os << c.Label; }

// The mode uses stat type bits. 0120777 marks a symbolic link whose target is the data, and
// 0100644 marks a regular file.
TEntryRecipe Entry(std::string name, std::string data, std::uint32_t mode = 0) {
  TEntryRecipe entry;
  entry.Name = std::move(name);
  entry.Data = std::move(data);
  entry.UnixMode = mode;
  return entry;
}

std::string Overlapping() {
  // Three directory records, one piece of data: a small archive that expands many times.
  std::vector<TEntryRecipe> entries{Entry("x.txt", std::string(1000, 'x'))};
  // Entries 1 and 2 share entry 0's data, so three directory records cover 1000 stored bytes and
  // would expand to 3000.
  for (int i = 0; i < 2; ++i) {
    TEntryRecipe again = Entry("x.txt", std::string(1000, 'x'));
    again.SharesDataOf = 0;
    entries.push_back(again);
  }
  return MakeZipBytes(entries);
}

std::string LocalNameDiffers(const std::string& suffix) {
  // The directory record says good.txt while the local header names ../../evil.txt. The two names
  // must match for the entry to be taken.
  TEntryRecipe entry = Entry("good.txt", "evil");
  entry.LocalName = "../../evil.txt";
  // suffix is appended after the end of the archive, so the same mismatch can be checked with
  // trailing bytes behind it.
  return MakeZipBytes({entry}, {}, suffix);
}

// The entries with the 32-bit field at `field` of the second directory record set far past
// the directory.
std::string SecondRecordReachesPast(const std::vector<TEntryRecipe>& entries, std::size_t field) {
  std::string bytes = MakeZipBytes(entries);
  // Searching again from 4 bytes past the first signature finds the second directory record.
  const std::size_t second = bytes.find("PK\x01\x02", bytes.find("PK\x01\x02") + 4);
  // Writes 0x7FFFFFF0 little-endian, lowest byte first, into the 4 bytes at field.
  for (std::size_t i = 0; i < 4; ++i) bytes[second + field + i] = static_cast<char>((0x7FFFFFF0u >> (8 * i)) & 0xFF);
  return bytes;
}

std::string OffsetPastTheDirectory() {
  // The second entry's local header offset points past the directory: that entry is bad.
  return SecondRecordReachesPast({Entry("a.txt", "alpha"), Entry("b.txt", "beta")}, 42);
}

std::string DataPastTheDirectory() {
  // The middle entry's compressed size claims data far past the directory: it alone is bad,
  // not the next.
  return SecondRecordReachesPast({Entry("a.txt", "alpha"), Entry("b.txt", "beta"), Entry("c.txt", "gamma")}, 20);
}

// Names holding a NUL byte, which the system would cut short: "..\0/" climbs there.
std::string NulInNames() {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes, which a plain literal would end at. The second
  // entry is a link whose target is ../../..
  return MakeZipBytes({Entry("..\0/..\0/escaped.txt"s, "outside"), Entry("q/.\0/.\0/l"s, "../../..", 0120777),
                       Entry("inside.txt", "in")});
}

// A folder entry whose record promises data that is not there.
std::string FolderWithDamagedData() {
  // The folder's record carries data and a bad checksum, and good.txt follows it.
  TEntryRecipe folder = Entry("dir/", "twelve bytes");
  folder.BadCrc = true;
  return MakeZipBytes({folder, Entry("good.txt", "good")});
}

std::string Encrypted() {
  TEntryRecipe entry = Entry("s.txt", "secret text");
  // The password holds a space, so answers must be passed whole.
  entry.Password = "pass word";
  return MakeZipBytes({entry});
}

bool ExistsNoFollow(const fs::path& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link still counts as existing, where fs::exists
  // would report false.
  return lstat(path.c_str(), &info) == 0;
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

mode_t CurrentUmask() {
  // umask can only be read by setting it, so this sets 022 and restores the old mask at once.
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

class HostileArchive : public ::testing::TestWithParam<THostileCase> {};

TEST_P(HostileArchive, IsReadOrRefusedAsOtherToolsDo) {
  const auto& c = GetParam();
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  // The bytes are generated per run, so each row works on a fresh archive in its own scratch
  // folder.
  WriteText(archive, c.Bytes());
  ResetRecorder();
  Recorder().Password = c.Password;
  TUnzipOptions options = c.Mode == TMode::List   ? ListOptions(archive)
                          : c.Mode == TMode::Test ? TestOptions(archive)
                                                  : ExtractOptions(archive, scratch / "out");
  // The builders set C_flag, and both flags are overridden here so all three modes run with the
  // same two settings.
  options.C_flag = 0;
  options.fPrivilege = 1;
  EXPECT_EQ(c.Expected, Unzip(options)) << Recorder().Printed;
  // out sits directly under the scratch folder, so out.parent_path() is the scratch folder, where
  // an escaping name would land.
  if (c.Check) c.Check(scratch.Path() / "out");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, HostileArchive,
    ::testing::Values(
        THostileCase{"overlapping_entries_fail_the_test", Overlapping, TMode::Test, PK_BADERR, {}, {}},
        THostileCase{"overlapping_entries_are_not_extracted", Overlapping, TMode::Extract, PK_BADERR, {},
                     [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "x.txt")); }},
        THostileCase{"local_name_differs", [] { return LocalNameDiffers(""); }, TMode::Test, PK_BADERR, {}, {}},
        THostileCase{"an_offset_past_the_directory_fails_that_entry_alone", OffsetPastTheDirectory, TMode::Extract,
                     PK_BADERR, {},
                     [](const fs::path& out) {
                       // a.txt comes before the broken entry and must still be extracted.
                       EXPECT_EQ(ReadText(out / "a.txt"), "alpha");
                       // b.txt is the entry whose offset was broken, and nothing may be written
                       // for it.
                       EXPECT_FALSE(fs::exists(out / "b.txt"));
                     }},
        THostileCase{"data_past_the_directory_fails_that_entry_alone", DataPastTheDirectory, TMode::Extract,
                     PK_BADERR, {},
                     [](const fs::path& out) {
                       EXPECT_EQ(ReadText(out / "a.txt"), "alpha");
                       EXPECT_FALSE(fs::exists(out / "b.txt"));
                       // c.txt follows the oversized entry. Its extraction shows the bad size was
                       // not charged to the next entry.
                       EXPECT_EQ(ReadText(out / "c.txt"), "gamma");
                     }},
        THostileCase{"names_with_a_nul_byte_end_there_and_stay_inside", NulInNames, TMode::Extract, PK_WARN, {},
                     [](const fs::path& out) {
                       // The first name, cut at its NUL bytes, would climb out of out.
                       EXPECT_FALSE(ExistsNoFollow(out.parent_path() / "escaped.txt"));
                       EXPECT_FALSE(ExistsNoFollow(out / "q/l"));
                       // q must stay a folder. A link there would redirect later entries.
                       if (fs::is_symlink(out / "q")) ADD_FAILURE() << "link q -> " << fs::read_symlink(out / "q");
                       EXPECT_EQ(ReadText(out / "inside.txt"), "in");
                     }},
        // Shown, a NUL byte is \0: cut there, a name would be another's, or climb.
        THostileCase{"names_with_a_nul_byte_are_listed_with_it_shown", NulInNames, TMode::List, PK_OK, {},
                     [](const fs::path&) {
                       // Collects names from the listing callback, in the order the engine listed
                       // them.
                       std::vector<std::string> names;
                       for (const auto& listed : Recorder().Listed) names.push_back(listed.Name);
                       EXPECT_EQ(names, (std::vector<std::string>{"..\\0/..\\0/escaped.txt", "q/.\\0/.\\0/l", "inside.txt"}));
                     }},
        THostileCase{"names_with_a_nul_byte_are_serviced_with_it_shown", NulInNames, TMode::Test, PK_OK, {},
                     [](const fs::path&) {
                       // The service markers must show the NUL bytes spelled out, not names cut at
                       // them.
                       EXPECT_NE(Recorder().Events.find("@..\\0/..\\0/escaped.txt\n"), std::string::npos)
                           << Recorder().Events;
                       EXPECT_NE(Recorder().Events.find("@q/.\\0/.\\0/l\n"), std::string::npos) << Recorder().Events;
                     }},
        THostileCase{"a_folder_with_damaged_data_fails_the_test", FolderWithDamagedData, TMode::Test, PK_ERR, {}, {}},
        THostileCase{"local_name_differs_with_a_byte_after_the_end", [] { return LocalNameDiffers(std::string(1, '\0')); },
                     TMode::Test, PK_BADERR, {}, {}},
        THostileCase{"local_name_differs_with_text_after_the_end",
                     [] { return LocalNameDiffers("trailing text PK\x05\x06 and more"); }, TMode::Extract, PK_BADERR, {},
                     [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "good.txt")); }},
        THostileCase{"two_archives_glued_read_the_last",
                     [] { return MakeZipBytes({Entry("first.txt", "1")}) + MakeZipBytes({Entry("second.txt", "2")}); },
                     TMode::Extract, PK_WARN, {},
                     [](const fs::path& out) {
                       // Only the second archive's entries come out, with PK_WARN expected because
                       // of the first archive's bytes in front.
                       EXPECT_EQ(ReadText(out / "second.txt"), "2");
                       EXPECT_FALSE(fs::exists(out / "first.txt"));
                     }},
        THostileCase{"stub_in_front_not_counted_by_the_offsets",
                     [] { return MakeZipBytes({Entry("a.txt", "alpha")}, "#!/bin/sh\nexit 0\n"); }, TMode::Extract,
                     PK_WARN, {}, [](const fs::path& out) { EXPECT_EQ(ReadText(out / "a.txt"), "alpha"); }},
        THostileCase{"spanning_marker_in_front",
                     [] { return MakeZipBytes({Entry("a.txt", "alpha")}, std::string("PK\x07\x08", 4)); }, TMode::Test,
                     PK_WARN, {}, {}},
        THostileCase{"link_inside_is_a_link",
                     [] { return MakeZipBytes({Entry("d/t.txt", "target"), Entry("d/l", "t.txt", 0120777), Entry("up", "d/t.txt", 0120777)}); },
                     TMode::Extract, PK_OK, {},
                     [](const fs::path& out) {
                       // Asserted, since read_symlink on a non-link would throw.
                       ASSERT_TRUE(fs::is_symlink(out / "d/l"));
                       EXPECT_EQ(fs::read_symlink(out / "d/l"), "t.txt");
                       // up points at d/t.txt, so reading through it must give the target's text.
                       EXPECT_EQ(ReadText(out / "up"), "target");
                     }},
        THostileCase{"links_leading_outside_are_skipped",
                     [] {
                       return MakeZipBytes({Entry("d/out", "../../x", 0120777), Entry("abs", "/etc/passwd", 0120777),
                                            Entry("dot", ".", 0120777), Entry("climb", "dot/..", 0120777)});
                     },
                     TMode::Extract, PK_WARN, {},
                     [](const fs::path& out) {
                       // d/out climbs two levels from d, and abs is an absolute path. Neither may
                       // be created.
                       EXPECT_FALSE(ExistsNoFollow(out / "d/out"));
                       EXPECT_FALSE(ExistsNoFollow(out / "abs"));
                       // dot points at its own folder and stays inside, so it is created.
                       EXPECT_TRUE(fs::is_symlink(out / "dot"));
                       EXPECT_FALSE(ExistsNoFollow(out / "climb")); // climbs out through the link "dot"
                     }},
        THostileCase{"fifo_and_device_are_skipped",
                     [] { return MakeZipBytes({Entry("p", "", 010666), Entry("dev", "", 020666), Entry("f", "ok", 0100644)}); },
                     TMode::Extract, PK_WARN, {},
                     [](const fs::path& out) {
                       // The type bits 010000 and 020000 mark a FIFO and a character device. Both
                       // are skipped while the regular file f still comes out.
                       EXPECT_FALSE(ExistsNoFollow(out / "p"));
                       EXPECT_FALSE(ExistsNoFollow(out / "dev"));
                       EXPECT_EQ(ReadText(out / "f"), "ok");
                     }},
        THostileCase{"no_file_more_open_than_0644_or_0755",
                     [] {
                       return MakeZipBytes({Entry("open", "o", 0100666), Entry("prog", "p", 0104777),
                                            Entry("private", "q", 0100600)});
                     },
                     TMode::Extract, PK_OK, {},
                     [](const fs::path& out) {
                       // Expected modes are masked by the current umask. With umask 022, 0666
                       // becomes 0644, setuid 04777 becomes 0755, and 0600 stays 0600.
                       const mode_t mask = CurrentUmask();
                       EXPECT_EQ(ModeOf(out / "open") & 07777, 0644 & ~mask);
                       EXPECT_EQ(ModeOf(out / "prog") & 07777, 0755 & ~mask);
                       EXPECT_EQ(ModeOf(out / "private") & 07777, 0600 & ~mask);
                     }},
        THostileCase{"encrypted_with_the_password", Encrypted, TMode::Extract, PK_OK, "pass word",
                     [](const fs::path& out) { EXPECT_EQ(ReadText(out / "s.txt"), "secret text"); }},
        THostileCase{"encrypted_with_a_wrong_password", Encrypted, TMode::Extract, PK_BADPWD, "wrong",
                     [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "s.txt")); }},
        THostileCase{"encrypted_tested_with_the_password", Encrypted, TMode::Test, PK_OK, "pass word", {}}));

TEST(HostileArchive, ListingGivesSizesFrom4GiBWhole) {
  TScratch scratch;
  TEntryRecipe big = Entry("big.bin", "b");
  // One byte of data with a claimed size of 5 GiB, which does not fit in 32 bits.
  big.ClaimedSize = 5ull << 30;
  WriteText(scratch / "a.zip", MakeZipBytes({Entry("small.txt", "s"), big}));
  ResetRecorder();
  ASSERT_EQ(PK_OK, Unzip(ListOptions(scratch / "a.zip"))) << Recorder().Printed;
  ASSERT_EQ(Recorder().Listed.size(), 2u);
  // The small entry's whole size is its one byte.
  EXPECT_EQ(Recorder().Listed[0].WholeSize, 1u);
  // The 32-bit field saturates, so only WholeSize carries the real value.
  EXPECT_EQ(Recorder().Listed[1].Size, 0xFFFFFFFFu);
  EXPECT_EQ(Recorder().Listed[1].WholeSize, 5ull << 30);
  EXPECT_EQ(Wiz_ListedEntrySize(), 0u); // only during the callback
}

// In a child under a file-size limit of 64 KiB; with `killed`, the limit's signal kills it
// in the middle of the write instead of failing the write.
int UnderFileSizeLimit(bool killed, const std::function<int()>& body) {
  // The handler and the limit are set only in the child, so the test process keeps its own limits
  // and signal handling.
  return InChild([&] {
    if (killed) {
      struct sigaction kill {};
      // A captureless lambda converts to a plain handler function. It turns SIGXFSZ into SIGKILL,
      // which cannot be caught, so the process dies in the middle of the write.
      kill.sa_handler = [](int) { raise(SIGKILL); };
      sigaction(SIGXFSZ, &kill, nullptr);
    }
    // Soft and hard limit are both 64 KiB. A write past it raises SIGXFSZ, or fails if that signal
    // is ignored.
    const rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The child's recorder is a copy that the parent never sees, so it is reset here, before the
    // engine runs.
    ResetRecorder();
    return body();
  });
}

// Per test: the archive holds a 1 MiB entry, so the limit stops its write.
int ExtractUnderLimit(const std::string& archive, const std::string& out, bool killed) {
  // The archive is at scratch/a.zip, so the limit counts only the output file being extracted.
  return UnderFileSizeLimit(killed, [&] { return Unzip(ExtractOptions(archive, out)); });
}

TEST(HostileArchive, AFileSizeLimitOrAKillLeavesNoPartialFile) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  // 1 MiB of data against a 64 KiB limit, so the write cannot finish.
  WriteText(archive, MakeZipBytes({Entry("big.bin", std::string(1 << 20, 'b'))}));
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "limit");
    const std::string out = scratch / (killed ? "killed" : "limit");
    fs::create_directory(out);
    // killed expects 137 from InChild's signal mapping. The plain limit expects PK_DISK.
    EXPECT_EQ(ExtractUnderLimit(archive, out, killed), killed ? 128 + SIGKILL : PK_DISK);
    // The message is streamed only on failure, so the iterator is dereferenced only when something
    // was left behind.
    EXPECT_TRUE(fs::is_empty(out)) << fs::directory_iterator(out)->path();
  }
}

TEST(HostileArchive, AFileSizeLimitOrAKillDuringAnAddLeavesTheArchiveAndNoTemporaryFile) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  const std::string before = MakeZipBytes({Entry("a.txt", "alpha")});
  WriteText(archive, before);
  const std::string big = scratch / "big.bin";
  WriteText(big, std::string(1 << 20, 'b'));
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "limit");
    // The add runs in a child, so the parent's archive copy and scratch folder are the ones
    // checked afterwards.
    const int code = UnderFileSizeLimit(killed, [&] {
      TZipOptions options = AddOptions('0');
      options.fJunkDir = -1;
      return Zip(options, archive, {big});
    });
    // Besides the return code, the archive must be byte-identical to before, and no temporary file
    // may remain beside it.
    EXPECT_EQ(code, killed ? 128 + SIGKILL : ZE_WRITE);
    EXPECT_EQ(ReadText(archive), before);
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(scratch.Path())) names.push_back(item.path().filename().string());
    // Directory order is unspecified, so names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.zip", "big.bin"}));
  }
}

// A script stub in front that the offsets count, as self-extracting archives have it.
std::string StubCountedByOffsets() {
  const std::string stub = "#!/bin/sh\nexit 0\n";
  std::string bytes = MakeZipBytes({Entry("a.txt", "alpha")});
  // Adds the stub's length to the 32-bit value at `at`, keeping the archive's other bytes in
  // place.
  const auto shift = [&bytes, &stub](std::size_t at) {
    std::string moved;
    Put32(moved, GetU32At(bytes, at) + static_cast<std::uint32_t>(stub.size()));
    bytes.replace(at, 4, moved);
  };
  // 42 bytes into the directory record is the local header offset, per SecondRecordReachesPast's
  // use above.
  shift(bytes.find("PK\x01\x02") + 42);
  // 16 bytes into the end record is the directory's start: 4 signature bytes, four 16-bit counts
  // and the 32-bit size come first.
  shift(bytes.rfind("PK\x05\x06") + 16);
  // Both offsets now count the stub placed in front.
  return stub + bytes;
}

// Two directories: the end record's (A, B, C), and a decoy (A, C, C) that a needless zip64
// end record points at.
std::string SecondDirectory() {
  const std::pair<std::string, std::string> files[] = {{"A.txt", "aaaa"}, {"B.txt", "bbbb"}, {"C.txt", "cccc"}};
  std::string out;
  std::uint32_t offsets[3];
  for (int i = 0; i < 3; ++i) {
    const auto& [name, data] = files[i];
    // Records each local header's position for the directory records below.
    offsets[i] = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    for (std::uint32_t v : {20u, 0u, 0u}) Put16(out, v);
    Put32(out, 0x21);
    Put32(out, Crc32(data));
    Put32(out, static_cast<std::uint32_t>(data.size()));
    // Both sizes equal the data length because the data follows the name uncompressed.
    Put32(out, static_cast<std::uint32_t>(data.size()));
    Put16(out, static_cast<std::uint32_t>(name.size()));
    Put16(out, 0);
    out += name + data;
  }
  const auto record = [&](int i) {
    const auto& [name, data] = files[i];
    std::string r;
    Put32(r, 0x02014b50);
    for (std::uint32_t v : {20u, 20u, 0u, 0u}) Put16(r, v);
    Put32(r, 0x21);
    Put32(r, Crc32(data));
    Put32(r, static_cast<std::uint32_t>(data.size()));
    Put32(r, static_cast<std::uint32_t>(data.size()));
    for (std::uint32_t v : {static_cast<std::uint32_t>(name.size()), 0u, 0u, 0u, 0u}) Put16(r, v);
    Put32(r, 0);
    Put32(r, offsets[i]);
    return r + name;
  };
  const std::uint64_t decoyAt = out.size();
  // The decoy lists A, C, C and the real directory lists A, B, C. Both use the same local headers,
  // so the decoy's C appears twice.
  const std::string decoy = record(0) + record(2) + record(2);
  out += decoy;
  const std::uint32_t realAt = static_cast<std::uint32_t>(out.size());
  const std::string real = record(0) + record(1) + record(2);
  out += real;
  const std::uint64_t end64At = out.size();
  Put32(out, 0x06064b50);
  Put64(out, 44);
  for (std::uint32_t v : {45u, 45u}) Put16(out, v);
  for (std::uint32_t v : {0u, 0u}) Put32(out, v);
  // The zip64 end record claims 3 entries and points at the decoy, with the decoy's size and
  // offset.
  for (std::uint64_t v : {std::uint64_t{3}, std::uint64_t{3}, std::uint64_t{decoy.size()}, decoyAt}) Put64(out, v);
  Put32(out, 0x07064b50);
  Put32(out, 0);
  // The locator gives the zip64 end record's offset, so a reader that follows zip64 reaches the
  // decoy.
  Put64(out, end64At);
  Put32(out, 1);
  Put32(out, 0x06054b50);
  for (std::uint32_t v : {0u, 0u, 3u, 3u}) Put16(out, v);
  Put32(out, static_cast<std::uint32_t>(real.size()));
  // The classic end record points at the real directory. Its values all fit in 32 bits, so it
  // needs no zip64 record.
  Put32(out, realAt);
  Put16(out, 0);
  return out;
}

// A rewrite that would lose data is refused, and the archive stays as it was.
TEST(HostileArchive, TheZipEngineRefusesToRewriteWhatItWouldDamage) {
  const struct {
    const char* What;
    std::string Bytes;
  } cases[] = {
      {"overlapping entries", Overlapping()},
      {"an archive glued behind another",
       MakeZipBytes({Entry("first.txt", "1")}) + MakeZipBytes({Entry("second.txt", "2")})},
      {"a stub the offsets do not count", MakeZipBytes({Entry("a.txt", "alpha")}, "#!/bin/sh\nexit 0\n")},
      {"a stub the offsets count", StubCountedByOffsets()},
      {"a second directory that libzip would take", SecondDirectory()},
      {"a name with a NUL byte, which libzip would change",
       MakeZipBytes({Entry(std::string("a\0b.txt", 7), "x"), Entry("c.txt", "c")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // A fresh scratch folder per case, so each archive starts from its own bytes.
    TScratch scratch;
    const std::string archive = scratch / "a.zip";
    WriteText(archive, c.Bytes);
    WriteText(scratch / "n.txt", "new");
    ResetRecorder();
    TZipOptions options = AddOptions();
    options.fJunkDir = -1;
    // The add and the delete below must both refuse with ZE_FORM.
    EXPECT_EQ(ZE_FORM, Zip(options, archive, {scratch / "n.txt"})) << Recorder().Printed;
    EXPECT_EQ(ZE_FORM, Zip(DeleteOptions(), archive, {"c.txt"})) << Recorder().Printed;
    // Neither refusal may have changed a byte.
    EXPECT_EQ(ReadText(archive), c.Bytes);
  }
}

// A rewrite while the directory editor (or another rewrite) holds the archive would undo the
// other's work when the new archive is renamed over it.
TEST(HostileArchive, AnArchiveHeldByAnotherWriterIsNotRewritten) {
  TScratch scratch;
  const std::string archive = scratch / "a.zip";
  const std::string bytes = MakeZipBytes({Entry("a.txt", "alpha")});
  WriteText(archive, bytes);
  WriteText(scratch / "n.txt", "new");
  TZipOptions options = AddOptions();
  options.fJunkDir = -1;
  {
    // flock takes an exclusive lock even through a read-only descriptor. O_CLOEXEC keeps the
    // descriptor out of any process the engine may start.
    const int held = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    ResetRecorder();
    EXPECT_EQ(ZE_OPEN, Zip(options, archive, {scratch / "n.txt"}));
    // Besides the code, the printed message must name the cause.
    EXPECT_NE(std::string::npos, Recorder().Printed.find("is being changed by another program")) << Recorder().Printed;
    EXPECT_EQ(ZE_OPEN, Zip(DeleteOptions(), archive, {"a.txt"}));
    // Neither refused call may have changed the archive.
    EXPECT_EQ(ReadText(archive), bytes);
    close(held);
  }
  // After close releases the lock, the same add succeeds, so the earlier refusals came from the
  // lock.
  EXPECT_EQ(ZE_OK, Zip(options, archive, {scratch / "n.txt"})) << Recorder().Printed;
}

TEST(HostileArchive, AnArchiveThatIsANamedPipeIsRefusedAtOnce) {
  TScratch scratch;
  const std::string pipe = scratch / "p.zip";
  // Opening a FIFO for reading blocks until a writer appears, so each call below must fail instead
  // of waiting.
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  WriteText(scratch / "n.txt", "new");
  TZipOptions options = AddOptions();
  options.fJunkDir = -1;
  EXPECT_NE(ZE_OK, Zip(options, pipe, {scratch / "n.txt"}));
  EXPECT_NE(ZE_OK, Zip(DeleteOptions(), pipe, {"n.txt"}));
  EXPECT_NE(PK_OK, Unzip(ListOptions(pipe)));
}

} // namespace
} // namespace dv::test
