// Renames on real archives: after each one zipfile accepts the archive, every entry has
// the expected name and unchanged bytes; after each failure the file is byte-identical.

#include "EditorSupport.h"

#include "archive/ZipEditor.h"
#include "archive/dvZip.h"
#include "platform/CodePage.h"
#include "platform/UiHooks.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <typeinfo>

namespace dv::test {
namespace {

namespace fs = std::filesystem;

// A fixed packed DOS date-time that requests can ask for. An entry listed in a case's Stamped must
// then show it in its central record and, as raw hex, in its local header.
const std::int32_t NewStamp = DosStamp(2020, 6, 15, 12, 34, 56);
// 65531 'L's plus ".txt" make 65535 bytes, the most a zip entry name's 16-bit length field can
// hold. The failure table's 65536-byte name is one past it.
const std::string LongestName = std::string(65531, 'L') + ".txt";

// One rename request as a case writes it. A DateTime of 0 asks for no new stamp: the check below
// expects such entries to keep the stamp they had.
struct TRequestRow {
  std::string OldName, NewName;
  std::int32_t DateTime = 0;
};

// One rename scenario. Kind and Options are passed to Fixture to build the archive. Requests go to
// the editor in order. InPlace is what LastRunInPlace must report afterwards. Renamed must name
// every entry whose name changes, including the contents of a renamed folder.
struct TRenameCase {
  const char* Label;
  const char* Kind;
  const char* Options;
  std::vector<TRequestRow> Requests;
  bool InPlace;
  std::map<std::string, std::string> Renamed; // old entry name -> new one; the rest keep theirs
  // The encrypted cases pass NewStamp in their request but leave this list empty, so the test
  // expects those entries to keep their old stamp.
  std::vector<std::string> Stamped = {};        // old names that get NewStamp
};

// Lets gtest show a case by its label instead of dumping the struct's bytes.
void PrintTo(const TRenameCase& c, std::ostream* os) { *os << c.Label; }

// Owns the requests and hands out the pointer list the editor takes.
struct TRequests {
  // Storage the pointers in List refer to. List is built only after every push_back, so no pointer
  // is taken while the vector can still reallocate.
  std::vector<TRenameRequest> Items;
  // The editor receives these pointers, not copies. RequestsStayNormalisedAfterAFailure reads
  // Items afterwards and sees the normalised names the editor wrote through them.
  TRenameRequests List;
  // Copies each row's old name, new name and stamp into a TRenameRequest, keeping the rows' order.
  explicit TRequests(const std::vector<TRequestRow>& rows) {
    Items.reserve(rows.size());
    for (const auto& r : rows) Items.push_back(TRenameRequest{r.OldName, r.NewName, r.DateTime});
    // A second pass, separate from the pushes, so every address is final before it is stored.
    for (auto& item : Items) List.push_back(&item);
  }
};

// Our own Test over the unzip engine: it raises or reports through OnTestMessage when an
// archive has errors, and says nothing per entry when the archive is sound.
std::string OurTestComplaints(const std::string& archive) {
  TGlobalZipScope scope;
  std::string complaints;
  // Each per-entry report is appended as "entry: message". The lambda captures complaints by
  // reference, so the reports land in the string this function returns.
  GlobalZip->OnTestMessage = [&](const std::string&, const std::string& entry, const std::string& message) {
    complaints += entry + ": " + message + "\n";
  };
  // Test may either raise or report through the handler. Both kinds end up in one string, so
  // callers compare a single text before and after a rename.
  try {
    GlobalZip->Test(archive);
  } catch (const Exception& e) {
    complaints += std::string("raised: ") + e.what() + "\n";
  }
  // Empty means the engine found nothing to say about the archive.
  return complaints;
}

// Each parameter runs with a fresh temporary folder. Its Leftovers are checked so that no temp or
// backup file outlives a run.
class RenameCase : public ::testing::TestWithParam<TRenameCase> {
protected:
  TTempFolder Folder;
};

// The core check: every entry named in Renamed appears under its new name, every other entry keeps
// its name, and all data digests match the archive before the rename.
TEST_P(RenameCase, RenamesExactlyTheMatchingEntries) {
  const TRenameCase& c = GetParam();
  const std::string archive = Fixture(Folder / "a.zip", c.Kind, c.Options);
  // The external reader's view before the rename. Its entry names and digests are the reference
  // for everything compared below.
  const TDump before = DumpArchive(archive);
  ASSERT_TRUE(before.Accepted) << before.Error;
  // Taken before the rename, because an in-place run must leave the size exactly as it was.
  const auto sizeBefore = fs::file_size(archive);
  // Our Test knows no password: for encrypted entries it complains before and after alike.
  const std::string complaintsBefore = OurTestComplaints(archive);

  TRequests requests(c.Requests);
  TZipEditor editor;
  std::size_t messages = 0;
  // The first hook counts how often the editor processes window messages. The count is compared
  // with the number of entries after the run.
  ui::InstallHooks(ui::Hooks{[&] { ++messages; }, {}, {}, {}, {}});
  editor.ApplyRenames(archive, requests.List, 0);
  // Removed straight after the run so the later checks, and later tests, run without the counting
  // hook.
  ui::ResetHooks();

  // Whether the editor patched the file or wrote a new one. Each case states which it expects, for
  // example a 5-byte name replacing a 5-byte name in "same length in place".
  EXPECT_EQ(editor.LastRunInPlace(), c.InPlace);
  EXPECT_GE(messages, before.Entries.size()) << "window messages once per entry at least";
  if (c.InPlace) {
    // Patching names of equal length must not move any byte, so the file keeps its size.
    EXPECT_EQ(fs::file_size(archive), sizeBefore);
  }
  EXPECT_TRUE(Folder.Leftovers().empty());

  // Never more complaints than before (an archive behind a stub its writer did not count
  // comes out readable by our engines).
  const std::string complaintsAfter = OurTestComplaints(archive);
  // Two outcomes pass. Either no complaint at all, or exactly the complaints seen before, as for
  // encrypted entries that this engine cannot test without a password.
  EXPECT_TRUE(complaintsAfter.empty() || complaintsAfter == complaintsBefore) << complaintsAfter;
  const TDump after = DumpArchive(archive);
  ASSERT_TRUE(after.Accepted) << after.Error;
  EXPECT_EQ(after.Entries.size(), before.Entries.size());
  EXPECT_EQ(after.CommentHex, before.CommentHex);
  // Walks the entries as they were. An entry absent from Renamed must still be found under its old
  // name, and in every case its data digest must be unchanged.
  for (const auto& [name, entry] : before.Entries) {
    auto renamed = c.Renamed.find(name);
    const std::string expected = renamed == c.Renamed.end() ? name : renamed->second;
    SCOPED_TRACE(name + " -> " + expected);
    auto found = after.Entries.find(expected);
    ASSERT_NE(found, after.Entries.end());
    EXPECT_EQ(found->second.Digest, entry.Digest);
    // Example: in "stamp by rewrite" all three of docs/, docs/a.txt and docs/sub/c.txt are listed,
    // so the folder's contents take the request's stamp along with the folder.
    const bool stamped = std::find(c.Stamped.begin(), c.Stamped.end(), name) != c.Stamped.end();
    const std::int32_t stamp = stamped ? NewStamp : 0;
    // A stamped entry is compared with NewStamp as text. An unstamped one must show the same stamp
    // text it had before.
    EXPECT_EQ(found->second.Stamp, stamp ? StampText(stamp) : entry.Stamp);
    if (stamp) {
      // The local header's raw stamp is checked only when a new one was asked for. The central
      // record alone would not show a local header left behind.
      EXPECT_EQ(found->second.LocalStamp, StampHex(stamp));
    }
  }
}

// A rewrite copies each data descriptor whole, in the form its sizes and CRC show: one with
// 8-byte sizes behind a local header without zip64 fields is not taken for a 16-byte one.
TEST(Descriptors, RewriteKeepsEachDescriptorWhole) {
  TTempFolder folder;
  // Two fixtures whose entries end in data descriptors, one of each width. SCOPED_TRACE tells
  // which one failed.
  for (const char* kind : {"bare-descriptor", "wide-descriptor"}) {
    SCOPED_TRACE(kind);
    const std::string archive = Fixture(folder / (std::string(kind) + ".zip"), kind);
    const auto sizeBefore = fs::file_size(archive);
    // "data.txt" (8 bytes) becomes "more-data.txt" (13 bytes). The name cannot be patched in
    // place, so the file must be rewritten.
    TRequests requests({TRequestRow{"data.txt", "more-data.txt"}});
    TZipEditor editor;
    editor.ApplyRenames(archive, requests.List, 0);
    EXPECT_FALSE(editor.LastRunInPlace());
    // The name grows by 5 bytes in the local header and in the directory; nothing else changes.
    EXPECT_EQ(fs::file_size(archive), sizeBefore + 10);
    // A descriptor read with the wrong width would shift every later record, and the engine would
    // then complain.
    EXPECT_EQ(OurTestComplaints(archive), "");
  }
}

const TRenameCase RenameCases[] = {
    {"same length in place", "plain", "", {{"a.txt", "b.txt"}}, true, {{"a.txt", "b.txt"}}},
    {"case-sensitive whole name", "plain", "", {{"A.TXT", "B.TXT"}}, true, {{"A.TXT", "B.TXT"}}},
    // The old name finds the entry whichever separator it uses; the new one is stored as given.
    {"backslashes in a request", "plain", "", {{"docs\\a.txt", "docs\\b.txt"}}, true, {{"docs/a.txt", "docs\\b.txt"}}},
    {"folder in place takes its contents", "plain", "", {{"docs/", "dokz/"}}, true,
     {{"docs/", "dokz/"}, {"docs/a.txt", "dokz/a.txt"}, {"docs/sub/c.txt", "dokz/sub/c.txt"}}},
    {"longer name renames only the whole name", "plain", "", {{"a.txt", "abc.txt"}}, false, {{"a.txt", "abc.txt"}}},
    {"folder by rewrite", "plain", "", {{"docs\\", "documents/"}}, false,
     {{"docs/", "documents/"}, {"docs/a.txt", "documents/a.txt"}, {"docs/sub/c.txt", "documents/sub/c.txt"}}},
    {"folder to a name with a file part", "plain", "", {{"docs/", "new/file.txt"}}, false,
     {{"docs/", "new/"}, {"docs/a.txt", "new/a.txt"}, {"docs/sub/c.txt", "new/sub/c.txt"}}},
    {"folder to the top level", "folder", "", {{"docs/", "x"}}, false,
     {{"docs/c.txt", "c.txt"}, {"docs/d.txt", "d.txt"}}},
    {"swap: each entry renamed once", "plain", "", {{"a.txt", "A.TXT"}, {"A.TXT", "a.txt"}}, true,
     {{"a.txt", "A.TXT"}, {"A.TXT", "a.txt"}}},
    {"first matching request wins", "plain", "", {{"a.txt", "x.txt"}, {"a.txt", "yy.txt"}}, false,
     {{"a.txt", "x.txt"}}},
    {"a request matched by an entry another request renamed", "plain", "", {{"a.txt", "x.txt"}, {"a.txt", "yy.txt"}},
     false, {{"a.txt", "x.txt"}}},
    {"stamp in place", "plain", "", {{"a.txt", "b.txt", NewStamp}}, true, {{"a.txt", "b.txt"}}, {"a.txt"}},
    {"stamp by rewrite", "plain", "", {{"docs/", "documents/", NewStamp}}, false,
     {{"docs/", "documents/"}, {"docs/a.txt", "documents/a.txt"}, {"docs/sub/c.txt", "documents/sub/c.txt"}},
     {"docs/", "docs/a.txt", "docs/sub/c.txt"}},
    {"data descriptors in place", "stream", "", {{"big.bin", "BIG.bin"}}, true, {{"big.bin", "BIG.bin"}}},
    {"data descriptors by rewrite", "stream", "", {{"a.txt", "abc.txt"}, {"data.txt", "d.txt", NewStamp}}, false,
     {{"a.txt", "abc.txt"}, {"data.txt", "d.txt"}}, {"data.txt"}},
    {"descriptors without signature by rewrite", "bare-descriptor", "", {{"data.txt", "more-data.txt"}}, false,
     {{"data.txt", "more-data.txt"}}},
    {"zip program with comment in place", "infozip", "--comment 'a comment'", {{"old/docs/b.txt", "new/docs/b.txt"}},
     true, {{"old/docs/b.txt", "new/docs/b.txt"}}},
    {"zip program with comment by rewrite", "infozip", "--comment 'a comment'", {{"old/", "older/"}}, false,
     {{"old/docs/b.txt", "older/docs/b.txt"}}},
    {"zip program to a pipe by rewrite", "infozip-piped", "", {{"docs/", "d/"}, {"a.txt", "a-txt"}}, false,
     {{"docs/a.txt", "d/a.txt"}, {"docs/sub/c.txt", "d/sub/c.txt"}, {"a.txt", "a-txt"}}},
    // Their password check hangs on the stamp: they keep it.
    {"encrypted entries in place", "infozip-encrypted", "", {{"big.bin", "BIG.bin", NewStamp}}, true,
     {{"big.bin", "BIG.bin"}}},
    {"encrypted entries by rewrite", "infozip-encrypted", "", {{"big.bin", "bigger.bin", NewStamp}}, false,
     {{"big.bin", "bigger.bin"}}},
    {"stub in place", "plain", "--stub", {{"a.txt", "b.txt"}}, true, {{"a.txt", "b.txt"}}},
    {"stub by rewrite", "plain", "--stub --comment stubbed", {{"a.txt", "abc.txt"}}, false, {{"a.txt", "abc.txt"}}},
    {"gap before the directory", "plain", "--gap 100", {{"big.bin", "bigger.bin"}}, false,
     {{"big.bin", "bigger.bin"}}},
    {"longest name in place", "long", "", {{LongestName, std::string(65531, 'M') + ".txt"}}, true,
     {{LongestName, std::string(65531, 'M') + ".txt"}}},
    {"to the longest name by rewrite", "long", "", {{"short.txt", std::string(65531, 'S') + ".txt"}}, false,
     {{"short.txt", std::string(65531, 'S') + ".txt"}}},
    {"stub the writer did not count, in place", "plain", "--raw-stub", {{"a.txt", "b.txt"}}, true, {{"a.txt", "b.txt"}}},
    {"stub the writer did not count, by rewrite", "plain", "--raw-stub", {{"docs/", "documents/"}}, false,
     {{"docs/", "documents/"}, {"docs/a.txt", "documents/a.txt"}, {"docs/sub/c.txt", "documents/sub/c.txt"}}},
    {"onto a name whose entry is renamed away", "plain", "", {{"docs/", "x"}, {"a.txt", "z.txt"}}, false,
     {{"docs/a.txt", "a.txt"}, {"a.txt", "z.txt"}, {"docs/sub/c.txt", "sub/c.txt"}}},
    {"zip64 records in place", "zip64", "", {{"a.txt", "b.txt", NewStamp}}, true, {{"a.txt", "b.txt"}}, {"a.txt"}},
    {"zip64 records by rewrite", "zip64", "", {{"docs/", "documents/"}}, false,
     {{"docs/", "documents/"}, {"docs/a.txt", "documents/a.txt"}, {"docs/sub/c.txt", "documents/sub/c.txt"}}},
    {"zip64 sizes in local headers in place", "local-zip64", "", {{"a.txt", "b.txt"}}, true, {{"a.txt", "b.txt"}}},
    {"zip64 sizes in local headers by rewrite", "local-zip64", "", {{"data.txt", "more-data.txt"}}, false,
     {{"data.txt", "more-data.txt"}}},
    // Dots and colons that lead nowhere: no ".." part, no drive in front.
    {"dots and a colon that climb nowhere", "plain", "", {{"a.txt", "ab:c/..d/e..txt"}, {"A.TXT", "...TXT"}}, false,
     {{"a.txt", "ab:c/..d/e..txt"}, {"A.TXT", "...TXT"}}},
};

INSTANTIATE_TEST_SUITE_P(Editor, RenameCase, ::testing::ValuesIn(RenameCases));

// --- The UTF-8 flag of renamed entries -------------------------------------------------

// LC_ALL for the lifetime of the object, then as it was.
class TLocaleScope {
public:
  // Saves LC_ALL only if it is set. An empty FOld tells the destructor to unset the variable
  // instead of restoring it.
  explicit TLocaleScope(const char* locale) {
    if (const char* old = std::getenv("LC_ALL")) FOld = old;
    ::setenv("LC_ALL", locale, 1);
  }
  // Restores the saved value, or removes LC_ALL when it was absent. The next test then starts from
  // the environment it would have had.
  ~TLocaleScope() {
    if (FOld) ::setenv("LC_ALL", FOld->c_str(), 1);
    else ::unsetenv("LC_ALL");
  }
  // Copies are deleted: two owners would each restore, and the later restore would undo the
  // earlier one.
  TLocaleScope(const TLocaleScope&) = delete;
  TLocaleScope& operator=(const TLocaleScope&) = delete;

private:
  // Disengaged when LC_ALL was unset at construction.
  std::optional<std::string> FOld;
};

// General purpose bit 11, the zip language-encoding flag. It says the name (and comment) are
// UTF-8.
constexpr std::uint16_t FlagUtf8 = 0x0800;

// One rename that may or may not need the UTF-8 flag. The expectation is FlagsBefore, with bit 11
// added when SetsFlag is true.
struct TUtf8FlagCase {
  const char* Label;
  const char* Kind;
  std::string OldName, NewName;
  bool InPlace;
  std::string ReadName;      // the new name as zipfile decodes it
  std::uint16_t FlagsBefore; // the entry's, in both headers
  // Example: a "stream" entry starts at 0x0008. A non-ASCII UTF-8 name sets this, so both headers
  // must then read 0x0808.
  bool SetsFlag;
  const char* Locale = "C";  // a plain C locale counts as UTF-8
};

void PrintTo(const TUtf8FlagCase& c, std::ostream* os) { *os << c.Label; }

class Utf8Flag : public ::testing::TestWithParam<TUtf8FlagCase> {
protected:
  TTempFolder Folder;
};

// Checks the renamed entry's flags in both headers, and that no other entry's flags, local flags
// or data change.
TEST_P(Utf8Flag, IsSetOnlyWhereTheNewNameNeedsIt) {
  const auto& c = GetParam();
  const std::string archive = Fixture(Folder / "a.zip", c.Kind);
  const TDump before = DumpArchive(archive);
  ASSERT_TRUE(before.Accepted) << before.Error;
  // Precondition for the arithmetic below: the fixture must already hold FlagsBefore in both the
  // central and the local header.
  ASSERT_EQ(before.Entries.at(c.OldName).Flags, c.FlagsBefore);
  ASSERT_EQ(before.Entries.at(c.OldName).LocalFlags, c.FlagsBefore);

  TZipEditor editor;
  {
    // Scoped so that LC_ALL is back to its old value before the archive is dumped and checked.
    TLocaleScope locale(c.Locale);
    // With "C" the code page must report UTF-8, and with any other locale it must not. A mismatch
    // means the named locale is not installed, so the case is skipped, not failed.
    if (os::AnsiCodePageIsUtf8() != (std::string(c.Locale) == "C"))
      GTEST_SKIP() << "locale " << c.Locale << " is not installed";
    TRequests requests({TRequestRow{c.OldName, c.NewName}});
    editor.ApplyRenames(archive, requests.List, 0);
  }
  EXPECT_EQ(editor.LastRunInPlace(), c.InPlace);

  const TDump after = DumpArchive(archive);
  ASSERT_TRUE(after.Accepted) << after.Error;
  // zipfile must list exactly one entry under the decoded name, which catches a name that decodes
  // differently.
  ASSERT_EQ(after.Entries.count(c.ReadName), 1u);
  const TDumpedEntry& renamed = after.Entries.at(c.ReadName);
  EXPECT_EQ(renamed.Digest, before.Entries.at(c.OldName).Digest);
  // Example: "flagged entry to an ASCII name keeps the flag" has FlagsBefore = 0x0800 and SetsFlag
  // false. The expected value stays 0x0800, so the flag is never cleared.
  const std::uint16_t expected = c.FlagsBefore | (c.SetsFlag ? FlagUtf8 : 0);
  EXPECT_EQ(renamed.Flags, expected);
  EXPECT_EQ(renamed.LocalFlags, expected);
  // Every other entry's flags are compared for both headers, so the flag can only appear where the
  // renamed name needs it.
  for (const auto& [name, entry] : before.Entries) {
    if (name == c.OldName) continue;
    SCOPED_TRACE(name);
    ASSERT_EQ(after.Entries.count(name), 1u);
    EXPECT_EQ(after.Entries.at(name).Digest, entry.Digest);
    EXPECT_EQ(after.Entries.at(name).Flags, entry.Flags);
    EXPECT_EQ(after.Entries.at(name).LocalFlags, entry.LocalFlags);
  }
}

// The flag is added only for valid, non-ASCII UTF-8 under a UTF-8 system code page. A lone high
// byte, an encoded surrogate or an overlong form is stored unflagged, and ReadName holds zipfile's
// CP437 reading of those bytes. The same valid name under an ISO-8859-1 locale is also stored
// unflagged.
const TUtf8FlagCase Utf8FlagCases[] = {
    {"non-ASCII name in place", "plain", "a.txt", "\xC3\xA9.md", true, "\xC3\xA9.md", 0, true},
    {"non-ASCII name by rewrite", "plain", "a.txt", "\xC3\xA9.txt", false, "\xC3\xA9.txt", 0, true},
    {"data descriptors in place", "stream", "a.txt", "\xC3\xA9.md", true, "\xC3\xA9.md", 0x0008, true},
    {"data descriptors by rewrite", "stream", "a.txt", "\xC3\xA9.txt", false, "\xC3\xA9.txt", 0x0008, true},
    {"encrypted with descriptors in place", "infozip-encrypted", "A.TXT", "\xC3\x84.TX", true, "\xC3\x84.TX",
     0x0009, true},
    {"encrypted with descriptors by rewrite", "infozip-encrypted", "A.TXT", "\xC3\x84.TXT", false,
     "\xC3\x84.TXT", 0x0009, true},
    {"ASCII name in place", "plain", "a.txt", "b.txt", true, "b.txt", 0, false},
    {"ASCII name by rewrite", "plain", "a.txt", "abc.txt", false, "abc.txt", 0, false},
    {"flagged entry in place", "utf8", "\xC3\xA9t\xC3\xA9.txt", "\xC3\xA8t\xC3\xA8.txt", true,
     "\xC3\xA8t\xC3\xA8.txt", FlagUtf8, false},
    {"flagged entry by rewrite", "utf8", "\xC3\xA9t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9-2.txt", false,
     "\xC3\xA9t\xC3\xA9-2.txt", FlagUtf8, false},
    {"flagged entry to an ASCII name keeps the flag", "utf8", "\xC3\xA9t\xC3\xA9.txt", "ete-2.txt", true,
     "ete-2.txt", FlagUtf8, false},
    // Not UTF-8: zipfile goes on reading the bytes as CP437.
    {"Latin-1 name", "plain", "a.txt", "\xE9.txt", true, "\xCE\x98.txt", 0, false},
    {"encoded surrogate", "plain", "a.txt", "\xED\xA0\x80.md", false, "\xCF\x86\xC3\xA1\xC3\x87.md", 0, false},
    {"overlong form", "plain", "a.txt", "\xC0\xAE.txt", false, "\xE2\x94\x94\xC2\xAB.txt", 0, false},
    // The flag would declare the comment's CP437 bytes UTF-8: the name stays CP437 too.
    {"entry with a CP437 comment", "utf8", "note.txt", "not\xC3\xA9.tx", true, "not\xE2\x94\x9C\xE2\x8C\x90.tx", 0,
     false},
    {"non-UTF-8 system", "plain", "a.txt", "\xC3\xA9.txt", false, "\xE2\x94\x9C\xE2\x8C\x90.txt", 0, false,
     "en_US.ISO-8859-1"},
};

INSTANTIATE_TEST_SUITE_P(Editor, Utf8Flag, ::testing::ValuesIn(Utf8FlagCases));

// --- Exactness: renaming there and back gives the original bytes ----------------------

struct TRoundTrip {
  // Fixture kind the archive is built from.
  const char* Kind;
  const char* Options;
  // Entry renamed away and then back. Other is its temporary name.
  const char* Name;
  const char* Other;
};

// Names a case by kind and rename direction, for example "plain a.txt -> b.txt".
void PrintTo(const TRoundTrip& c, std::ostream* os) { *os << c.Kind << " " << c.Name << " -> " << c.Other; }

class RoundTrip : public ::testing::TestWithParam<TRoundTrip> {
protected:
  TTempFolder Folder;
};

// Two runs must cancel out exactly. Any field re-encoded instead of copied, such as a descriptor,
// extra field or stamp, would show up as a differing byte.
TEST_P(RoundTrip, ThereAndBackIsByteIdentical) {
  const auto& c = GetParam();
  const std::string archive = Fixture(Folder / "a.zip", c.Kind, c.Options);
  const std::string original = ReadBytes(archive);
  TZipEditor editor;
  TRequests there({TRequestRow{c.Name, c.Other}});
  editor.ApplyRenames(archive, there.List, 0);
  // The first run must actually change the file, or the final comparison would pass without
  // testing anything.
  EXPECT_NE(ReadBytes(archive), original);
  TRequests back({TRequestRow{c.Other, c.Name}});
  editor.ApplyRenames(archive, back.List, 0);
  // When the names differ in length, both runs are rewrites, so the rewrite path is held to exact
  // bytes too.
  EXPECT_EQ(ReadBytes(archive), original) << "every field but the name must be copied as it was";
}

// Same-length pairs exercise patching there and back. Longer names force two rewrites, across
// descriptors, comments, piped zip output, encrypted entries and long names.
const TRoundTrip RoundTrips[] = {
    {"plain", "", "a.txt", "b.txt"},
    {"plain", "", "a.txt", "longer-name.txt"},
    {"stream", "", "data.txt", "a-longer-data.txt"},
    {"bare-descriptor", "", "docs/", "d/"},
    {"infozip", "--comment 'round trip'", "big.bin", "b.bin"},
    {"infozip-piped", "", "data.txt", "data-longer.txt"},
    {"infozip-encrypted", "", "A.TXT", "upper.txt"},
    {"long", "", "short.txt", "a-bit-longer.txt"},
};

INSTANTIATE_TEST_SUITE_P(Editor, RoundTrip, ::testing::ValuesIn(RoundTrips));

// --- Failures leave the file as it was ------------------------------------------------

using TCorruption = std::function<void(std::string& bytes)>;

// Offset of the n-th occurrence counted from 0: n = 0 gives the first. Each search resumes one
// byte past the previous hit.
std::size_t Nth(const std::string& bytes, const std::string& what, int n) {
  std::size_t at = std::string::npos;
  for (int i = 0; i <= n; ++i) at = bytes.find(what, at == std::string::npos ? 0 : at + 1);
  return at;
}

// Stores v little-endian. Example: 400000 = 0x00061A80 goes in as 80 1A 06 00.
void PutU32At(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// Reads four bytes little-endian, starting from the most significant byte at at + 3 and shifting
// lower bytes in.
std::uint32_t GetU32At(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The signatures of the local header, central header and end record, which Nth and BreakNth search
// for.
const std::string LocalSig("PK\x03\x04", 4), CentralSig("PK\x01\x02", 4), EndSig("PK\x05\x06", 4);

// A refusal case. Corrupt may be empty for an archive used unaltered. Type is compared with the
// thrown object's exact dynamic type, so a subclass does not match. Message must match exactly.
struct TFailureCase {
  const char* Label;
  const char* Kind;
  const char* Options;
  TCorruption Corrupt;
  std::vector<TRequestRow> Requests;
  // Bound to a typeid result, which lives for the whole program, so the reference in the static
  // table stays valid.
  const std::type_info& Type;
  std::string Message;
};

void PrintTo(const TFailureCase& c, std::ostream* os) { *os << c.Label; }

class FailureCase : public ::testing::TestWithParam<TFailureCase> {
protected:
  TTempFolder Folder;
};

// Proves OurTestComplaints does speak up on damaged data. The empty results it gives elsewhere
// then mean a sound archive.
TEST(OurTest, ComplainsAboutADamagedArchive) {
  TTempFolder folder;
  const std::string archive = Fixture(folder / "a.zip", "plain");
  std::string bytes = ReadBytes(archive);
  bytes[Nth(bytes, LocalSig, 1) + 40] ^= 0x55; // inside the deflated data of data.txt
  WriteBytes(archive, bytes);
  // Any non-empty text counts: only the existence of a complaint matters here.
  EXPECT_NE(OurTestComplaints(archive), "");
}

// The archive is made read-only before the attempt. A refusal must leave its bytes, its mode and
// the folder exactly as they were.
TEST_P(FailureCase, RefusesAndLeavesTheFileUnchanged) {
  const auto& c = GetParam();
  const std::string archive = Folder / "a.zip";
  // The "text" kind is not built by Fixture: the file is plain prose, with no zip signature.
  if (std::string(c.Kind) == "text") WriteBytes(archive, "this is not a zip file, only some text to fill it up");
  else Fixture(archive, c.Kind, c.Options);
  std::string bytes = ReadBytes(archive);
  // The corruption is applied to the in-memory copy. That copy is also the expected content after
  // the refusal.
  if (c.Corrupt) c.Corrupt(bytes);
  WriteBytes(archive, bytes);
  ::chmod(archive.c_str(), 0444);

  TRequests requests(c.Requests);
  TZipEditor editor;
  try {
    editor.ApplyRenames(archive, requests.List, 0);
    // Reached only if ApplyRenames returned normally, which every case here counts as a failure.
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    // typeid on the reference gives the dynamic type of the thrown object, not Exception.
    EXPECT_EQ(typeid(e), c.Type) << typeid(e).name();
    EXPECT_EQ(e.Message(), c.Message);
  }
  // The refusal must come before any byte is written, whether the run would have been in place or
  // a rewrite.
  EXPECT_EQ(ReadBytes(archive), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(archive.c_str(), &info), 0);
  // Unlike a successful rewrite, which RewriteFile.ReadOnlyArchiveBecomesWritable expects to end
  // at 0644.
  EXPECT_EQ(info.st_mode & 0777, 0444u) << "a refused archive keeps its permissions";
  EXPECT_TRUE(Folder.Leftovers().empty());
}

// A 5-byte name for a 5-byte name, patchable in place.
const TRequestRow SameLength{"a.txt", "b.txt"};
// Seven bytes for five, so the file must be rewritten.
const TRequestRow Longer{"a.txt", "abc.txt"};
// Empty-old-name cases expect exactly this prefix, since the empty name is appended. "empty
// archive" expects the prefix followed by a.txt.
const std::string NoMatch = "no entry matches ";

// Turns the fourth byte of the (n+1)-th signature into 'X'. Example: BreakNth(CentralSig, 5)
// spoils the sixth central header.
TCorruption BreakNth(const std::string& signature, int n) {
  return [=](std::string& b) { b[Nth(b, signature, n) + 3] = 'X'; };
}

// Offsets follow the zip layout: compressed size sits at +20 in a central header and +18 in a
// local one, and the name starts at +30 in a local header. "a refused name beside a good one"
// shows that one bad new name refuses the whole list, so A.TXT is not renamed either. Names that
// climb out with "..", start at a root ('/' or '\') or start at a drive are refused with the
// offending pair in the message.
const TFailureCase FailureCases[] = {
    {"file renamed to a folder", "plain", "", {}, {{"a.txt", "dir/"}}, typeid(ESystemError),
     "Can't rename file to path or path to file."},
    {"name without folder renamed to a folder", "plain", "", {}, {{"docs", "dir/"}}, typeid(ESystemError),
     "Can't rename file to path or path to file."},
    // A spanning marker in front of a whole archive is no refusal; over its first local
    // header it leaves that entry without one.
    {"spanning marker over the first local header", "plain", "", [](std::string& b) { b[2] = 7; b[3] = 8; },
     {SameLength}, typeid(ECorrupted), "Wrong Local Header signature."},
    {"not a zip file", "text", "", {}, {SameLength}, typeid(ECorrupted), "Not a zip file."},
    {"shorter than a signature", "text", "", [](std::string& b) { b.resize(3); }, {SameLength},
     typeid(ESystemError), "Can't read file."},
    {"zip64 marker in a size without its extra field", "plain", "",
     [](std::string& b) { PutU32At(b, Nth(b, CentralSig, 2) + 20, 0xFFFFFFFF); }, {SameLength}, typeid(ECorrupted),
     "A zip64 size or offset is missing from its extra field."},
    {"broken central header in place", "plain", "", BreakNth(CentralSig, 5), {SameLength}, typeid(ECorrupted),
     "Wrong Central Header signature."},
    {"broken central header by rewrite", "plain", "", BreakNth(CentralSig, 5), {Longer}, typeid(ECorrupted),
     "Wrong Central Header signature."},
    {"broken last local header in place", "plain", "", BreakNth(LocalSig, 7), {SameLength}, typeid(ECorrupted),
     "Wrong Local Header signature."},
    {"broken last local header by rewrite", "plain", "", BreakNth(LocalSig, 7), {Longer}, typeid(ECorrupted),
     "Wrong Local Header signature."},
    {"empty old name in place", "plain", "", {}, {{"", ""}}, typeid(EError), NoMatch},
    {"empty old name by rewrite", "plain", "", {}, {{"", "q/"}}, typeid(EError), NoMatch},
    {"empty archive", "empty", "--comment c", {}, {Longer}, typeid(EError), NoMatch + "a.txt"},
    {"local name differs from the directory's", "plain", "",
     [](std::string& b) { b[Nth(b, LocalSig, 0) + 30] = 'z'; }, {SameLength}, typeid(ECorrupted),
     "Local name z.txt differs from the directory's."},
    {"entry data running into the directory", "plain", "",
     [](std::string& b) {
       // The eighth central header's compressed size becomes 400000, past the directory's start.
       PutU32At(b, Nth(b, CentralSig, 7) + 20, 400000);
       // The matching local header gets the same value, so the two agree. The refusal must
       // therefore come from the size running into the directory, not from a mismatch.
       PutU32At(b, Nth(b, LocalSig, 7) + 18, 400000);
     },
     {Longer}, typeid(ECorrupted), "Its data runs into the directory."},
    {"local header that disagrees on the compressed size", "plain", "",
     [](std::string& b) { PutU32At(b, Nth(b, CentralSig, 2) + 20, GetU32At(b, Nth(b, CentralSig, 2) + 20) - 2); },
     {Longer}, typeid(ECorrupted), "Compressed size differs."},
    {"new name longer than a zip name may be", "long", "", {}, {{"short.txt", std::string(65536, 'x')}},
     typeid(ESystemError), "The new name is longer than a zip entry name may be."},
    // A new name that would be extracted outside the destination folder.
    {"new name that climbs, in place", "plain", "", {}, {{"a.txt", "../ab"}}, typeid(EError),
     "Can't rename a.txt to ../ab: a new name may not hold a \"..\" part."},
    {"new name that climbs inside, by rewrite", "plain", "", {}, {{"a.txt", "x/../../a.txt"}}, typeid(EError),
     "Can't rename a.txt to x/../../a.txt: a new name may not hold a \"..\" part."},
    {"new name that climbs past a backslash", "plain", "", {}, {{"a.txt", "x\\..\\a.txt"}}, typeid(EError),
     "Can't rename a.txt to x\\..\\a.txt: a new name may not hold a \"..\" part."},
    {"folder that climbs", "plain", "", {}, {{"docs/", "../docs/"}}, typeid(EError),
     "Can't rename docs/ to ../docs/: a new name may not hold a \"..\" part."},
    {"new name at the root", "plain", "", {}, {{"a.txt", "/etc/a.txt"}}, typeid(EError),
     "Can't rename a.txt to /etc/a.txt: a new name may not start at the root."},
    {"new name at the root as stored, in place", "plain", "", {}, {{"a.txt", "\\abcd"}}, typeid(EError),
     "Can't rename a.txt to \\abcd: a new name may not start at the root."},
    {"new name at a drive, in place", "plain", "", {}, {{"a.txt", "C:a.t"}}, typeid(EError),
     "Can't rename a.txt to C:a.t: a new name may not start at a drive."},
    {"a refused name beside a good one", "plain", "", {}, {{"A.TXT", "B.TXT"}, {"a.txt", "z:/a.txt"}}, typeid(EError),
     "Can't rename a.txt to z:/a.txt: a new name may not start at a drive."},
    // The folder's entries moved to the top level: "docs//.txt" would become "/.txt".
    {"folder moved up onto the root", "plain", "",
     [](std::string& b) {
       // Every copy of the name, local and central, is replaced with another 10-byte name. Offsets
       // stay valid and the two copies still agree. Moving docs/ to the top level strips "docs/"
       // and would leave "/.txt".
       for (std::size_t at = 0; (at = b.find("docs/a.txt", at)) != std::string::npos;) b.replace(at, 10, "docs//.txt");
     },
     {{"docs/", "x"}}, typeid(EError), "Can't rename docs//.txt to /.txt: a new name may not start at the root."},
    // "docs/../ab" stays inside its folder; moved to the top level it would climb out.
    {"folder moved up out of the destination", "plain", "",
     [](std::string& b) {
       // Same-length replacement again. Stripping "docs/" would turn "docs/../ab" into "../ab".
       for (std::size_t at = 0; (at = b.find("docs/a.txt", at)) != std::string::npos;) b.replace(at, 10, "docs/../ab");
     },
     {{"docs/", "x"}}, typeid(EError), "Can't rename docs/../ab to ../ab: a new name may not hold a \"..\" part."},
};

INSTANTIATE_TEST_SUITE_P(Editor, FailureCase, ::testing::ValuesIn(FailureCases));

// The window messages processed between entries may raise (a handler of the program's
// window); the archive must come out of that as it went in.
struct TInterruption {
  // The single request of the run.
  TRequestRow Request;
  std::size_t FailingCall; // of ProcessMessages, counted from 1
};

// Describes a case by its request and the call that throws.
void PrintTo(const TInterruption& c, std::ostream* os) {
  *os << c.Request.OldName << " -> " << c.Request.NewName << " at call " << c.FailingCall;
}

// No fixture member: each test makes its own folder.
class Interrupted : public ::testing::TestWithParam<TInterruption> {};

// The hook throws on a chosen call. The rename must propagate that exception and undo any patch
// already written.
TEST_P(Interrupted, ExceptionFromTheWindowMessagesLeavesTheArchiveAsItWas) {
  const auto& c = GetParam();
  TTempFolder folder;
  const std::string archive = Fixture(folder / "a.zip", "plain");
  const std::string bytes = ReadBytes(archive);
  std::size_t calls = 0;
  ui::InstallHooks(ui::Hooks{[&] {
                               // calls counts from 1, so the FailingCall-th processing of window
                               // messages throws.
                               if (++calls == c.FailingCall) throw std::runtime_error("window closed");
                             },
                             {}, {}, {}, {}});
  TRequests requests({c.Request});
  TZipEditor editor;
  // The hook's own std::runtime_error must come out of ApplyRenames, not be replaced by another
  // exception.
  EXPECT_THROW(editor.ApplyRenames(archive, requests.List, 0), std::runtime_error);
  ui::ResetHooks();
  // Bytes identical even when the throw comes after some entries, or the UTF-8 flag, were already
  // patched.
  EXPECT_EQ(ReadBytes(archive), bytes);
  EXPECT_TRUE(folder.Leftovers().empty());
}

// 8 entries: in place reads the directory (calls 1-8), checks the local headers (9-16)
// and patches (17-24); a rewrite reads the directory, then copies and writes.
const TInterruption Interruptions[] = {
    {{"docs/", "dokz/", NewStamp}, 1},  {{"docs/", "dokz/", NewStamp}, 12}, {{"docs/", "dokz/", NewStamp}, 19},
    {{"docs/", "dokz/", NewStamp}, 21}, {{"docs/", "dokz/", NewStamp}, 24}, {{"docs/", "documents/"}, 5},
    {{"docs/", "documents/"}, 14},      {{"docs/", "documents/"}, 22},
    // The first entry gets a new name and the UTF-8 flag, which must go as well.
    {{"a.txt", "\xC3\xA9.md"}, 18},     {{"a.txt", "\xC3\xA9.md"}, 24},
};

// In-place cases throw at calls 19, 21 and 24, after some patches are on disk. The others throw
// while reading or copying.
INSTANTIATE_TEST_SUITE_P(Editor, Interrupted, ::testing::ValuesIn(Interruptions));

// A rollback must write back the local name exactly as it was spelt, not rebuilt from the
// directory's slash form.
TEST(InterruptedInPlace, RollBackRestoresALocalNameSpeltWithBackslashes) {
  TTempFolder folder;
  const std::string archive = Fixture(folder / "a.zip", "plain");
  std::string bytes = ReadBytes(archive);
  bytes[Nth(bytes, LocalSig, 4) + 30 + 4] = '\\'; // the local header spells docs/a.txt with a backslash
  WriteBytes(archive, bytes);
  std::size_t calls = 0;
  ui::InstallHooks(ui::Hooks{[&] {
                               // Call 24 is the last one, so every patch, docs/a.txt's included,
                               // must already be undone.
                               if (++calls == 24) throw std::runtime_error("window closed");
                             },
                             {}, {}, {}, {}});
  TRequests requests({TRequestRow{"docs/", "dokz/"}});
  TZipEditor editor;
  EXPECT_THROW(editor.ApplyRenames(archive, requests.List, 0), std::runtime_error);
  ui::ResetHooks();
  EXPECT_EQ(ReadBytes(archive), bytes);
}

// A path that does not exist must raise EFileNotFound with exactly this message.
TEST(EditorFailure, MissingArchiveIsFileNotFound) {
  TTempFolder folder;
  TRequests requests({SameLength});
  TZipEditor editor;
  try {
    editor.ApplyRenames(folder / "missing.zip", requests.List, 0);
    ADD_FAILURE() << "no exception";
  } catch (const EFileNotFound& e) {
    EXPECT_EQ(e.Message(), "File not found");
  }
}

// A directory where the archive should be must raise ESystemError.
TEST(EditorFailure, FolderInsteadOfArchiveCannotBeOpened) {
  TTempFolder folder;
  fs::create_directory(folder / "dir.zip");
  TRequests requests({SameLength});
  TZipEditor editor;
  EXPECT_THROW(editor.ApplyRenames(folder / "dir.zip", requests.List, 0), ESystemError);
}

// The editor rewrites requests in place before checking them. "docs\\" becomes "docs/" and the
// folder's new name "new/x.txt" keeps only "new/". The second request (a.txt to "dir/") then
// fails, and the first keeps its normalised form.
TEST(EditorFailure, RequestsStayNormalisedAfterAFailure) {
  TTempFolder folder;
  const std::string archive = Fixture(folder / "a.zip", "plain");
  TRequests requests({{"docs\\", "new/x.txt"}, {"a.txt", "dir/"}});
  TZipEditor editor;
  EXPECT_THROW(editor.ApplyRenames(archive, requests.List, 0), ESystemError);
  EXPECT_EQ(requests.Items[0].OldName, "docs/");
  EXPECT_EQ(requests.Items[0].NewName, "new/");
}

// --- What the rewrite does to the file around the archive -----------------------------

class RewriteFile : public ::testing::Test {
protected:
  // Declared before Archive, so the folder exists when Archive's initializer builds the fixture in
  // it.
  TTempFolder Folder;
  // Built with a stub in front, so each test here works on an archive that does not start at
  // offset 0.
  std::string Archive = Fixture(Folder / "a.zip", "plain", "--stub");

  // Renames one entry through a fresh editor. The default observer is empty, so only
  // ReportsProgressToTheCallersObserver passes one.
  void Rename(const std::string& from, const std::string& to, const TProgressObserver& progress = {}) {
    TRequests requests({TRequestRow{from, to}});
    TZipEditor editor;
    editor.ApplyRenames(Archive, requests.List, 0, progress);
  }
};

// A rewrite builds a new file, yet the stub's bytes and the archive's mode must carry over.
TEST_F(RewriteFile, KeepsTheStubAndTheMode) {
  ::chmod(Archive.c_str(), 0640);
  const std::string before = ReadBytes(Archive);
  const std::size_t stub = before.find(LocalSig);
  Rename("a.txt", "abc.txt");
  // Everything up to and including the first local header signature is the stub plus that
  // signature. It must come through unchanged.
  EXPECT_EQ(ReadBytes(Archive).substr(0, stub + 4), before.substr(0, stub + 4));
  struct stat info {};
  ASSERT_EQ(::stat(Archive.c_str(), &info), 0);
  // Masked with 07777 so the setuid, setgid and sticky bits are compared as well.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(RewriteFile, ReadOnlyArchiveBecomesWritable) {
  ::chmod(Archive.c_str(), 0444);
  Rename("a.txt", "abc.txt");
  struct stat info {};
  ASSERT_EQ(::stat(Archive.c_str(), &info), 0);
  // A read-only archive that was successfully rewritten ends up at 0644, owner-writable.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// A file already named like the backup must neither be overwritten nor removed by the rewrite.
TEST_F(RewriteFile, LeavesAFileNamedLikeTheOldBackupAlone) {
  WriteBytes(Archive + "_old", "the user's own file");
  Rename("a.txt", "abc.txt");
  EXPECT_EQ(ReadBytes(Archive + "_old"), "the user's own file");
  EXPECT_TRUE(Folder.Leftovers().empty());
}

// The editor is given the link's path. The link must stay a link, and the file it points to must
// hold the renamed entry.
TEST_F(RewriteFile, ReplacesTheTargetOfALinkAndKeepsTheLink) {
  const std::string link = Folder / "link.zip";
  fs::create_symlink(Archive, link);
  TRequests requests({TRequestRow{"a.txt", "abc.txt"}});
  TZipEditor editor;
  editor.ApplyRenames(link, requests.List, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(DumpArchive(Archive).Entries.count("abc.txt"), 1u);
}

TEST_F(RewriteFile, FolderThatTakesNoNewFileIsRefused) {
  const std::string bytes = ReadBytes(Archive);
  // A folder its user may read but not write; root writes anywhere, so the rename runs in
  // a child that has become nobody.
  ASSERT_EQ(::chmod(Archive.c_str(), 0644), 0);
  // Read and execute but no write: no new file can be created beside the archive.
  ASSERT_EQ(::chmod(Folder.Path().c_str(), 0555), 0);
  // Flushes stdio buffers before forking, so buffered output is not written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // setgid comes before setuid, because after giving up root the process could no longer change
    // its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    try {
      Rename("a.txt", "abc.txt");
      // _exit leaves the child without running destructors, so only the parent cleans up the
      // temporary folder.
      _exit(1);
    } catch (const ESystemError& e) {
      _exit(e.Message() == "Can't create temp file." ? 0 : 2);
    } catch (...) {
      _exit(4);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(Folder.Path().c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no refusal, 2: another message, 3: cannot become nobody, 4: another error";
  // The refusal must not have touched the archive.
  EXPECT_EQ(ReadBytes(Archive), bytes);
}

TEST_F(RewriteFile, FullDiskLeavesTheArchiveAsItWas) {
  const std::string bytes = ReadBytes(Archive);
  // A file size limit makes writes fail the way a full disk does.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // A soft limit of 1000 bytes, too small for the new archive, so the rewrite's writes fail
  // partway.
  small.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string message;
  try {
    Rename("a.txt", "abc.txt");
  } catch (const ESystemError& e) {
    message = e.Message();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The message names the archive's path.
  EXPECT_EQ(message, "Can't write file " + Archive);
  EXPECT_EQ(ReadBytes(Archive), bytes);
  EXPECT_TRUE(Folder.Leftovers().empty());
}

TEST_F(RewriteFile, ReportsProgressToTheCallersObserver) {
  std::vector<TProgress> heard;
  Rename("a.txt", "abc.txt", [&](const TProgress& done) { heard.push_back(done); });
  // The "plain" fixture has 8 entries, and progress must be reported at least once per entry.
  ASSERT_GE(heard.size(), 8u) << "once per entry at least";
  for (std::size_t i = 1; i < heard.size(); ++i) {
    // Both counters may only stay the same or grow from one report to the next.
    EXPECT_LE(heard[i - 1].BytesDone, heard[i].BytesDone);
    EXPECT_LE(heard[i - 1].EntriesDone, heard[i].EntriesDone);
  }
  // The final report must show every entry done.
  EXPECT_EQ(heard.back().EntriesDone, heard.back().EntriesTotal);
  // The last BytesDone stays below the size of the rewritten file.
  EXPECT_LT(heard.back().BytesDone, fs::file_size(Archive));
}

TEST(InPlace, EmptyListChangesNoByteButTouchesTheFile) {
  TTempFolder folder;
  const std::string archive = Fixture(folder / "a.zip", "plain");
  const std::string bytes = ReadBytes(archive);
  ::chmod(archive.c_str(), 0444);
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, archive.c_str(), old, 0);
  TRenameRequests none;
  TZipEditor editor;
  editor.ApplyRenames(archive, none, 0);
  EXPECT_TRUE(editor.LastRunInPlace());
  EXPECT_EQ(ReadBytes(archive), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(archive.c_str(), &info), 0);
  // The owner write bit is set again even though the file was made 0444 above.
  EXPECT_TRUE(info.st_mode & S_IWUSR);
  EXPECT_GT(info.st_mtim.tv_sec, 1000000000);
}

// --- The end record -------------------------------------------------------------------

struct TEndCase {
  const char* Label;
  const char* Kind;
  std::string Options;
  // The record is 22 bytes plus its comment, so "hello there" (11 bytes) puts it 33 bytes from the
  // end.
  std::int64_t OffsetFromEnd; // of the end record
  std::string Comment;
};

void PrintTo(const TEndCase& c, std::ostream* os) { *os << c.Label; }

class EndRecord : public ::testing::TestWithParam<TEndCase> {};

// An empty request list is enough for the editor to locate the end record and read its comment.
TEST_P(EndRecord, IsFoundWithItsComment) {
  const auto& c = GetParam();
  TTempFolder folder;
  const std::string archive = Fixture(folder / "a.zip", c.Kind, c.Options);
  TRenameRequests none;
  TZipEditor editor;
  editor.ApplyRenames(archive, none, 0);
  // EndRecordOffset must equal the file size minus the case's distance from the end.
  EXPECT_EQ(editor.EndRecordOffset(), static_cast<std::int64_t>(fs::file_size(archive)) - c.OffsetFromEnd);
  EXPECT_EQ(editor.ArchiveComment(), c.Comment);
}

// "6162006364" is 5 bytes: the record lies 27 bytes from the end, yet the comment ends at the zero
// byte, giving "ab". In the last case a record-like run inside the comment claims a comment of
// 0x01ff = 511 bytes, more than the file holds after it. The search must pass over it and find the
// real record, 48 bytes from the end.
const TEndCase EndCases[] = {
    {"no comment", "plain", "", 22, ""},
    {"empty archive", "empty", "", 22, ""},
    {"comment", "plain", "--comment 'hello there'", 22 + 11, "hello there"},
    {"comment cut at a zero byte", "plain", "--comment-hex 6162006364", 22 + 5, "ab"},
    // A record-like run in the comment whose own comment would end past the file.
    {"comment holding a false record", "plain", "--comment-hex 504b0506" + std::string(32, '6') + "ff01" + "7461696c",
     22 + 26, "PK\x05\x06" + std::string(16, 'f') + "\xff\x01tail"},
};

INSTANTIATE_TEST_SUITE_P(Editor, EndRecord, ::testing::ValuesIn(EndCases));

} // namespace
} // namespace dv::test

// --- Through the zip back end, on archives our own engines wrote -----------------------

namespace dv::test {
namespace {

// Builds an archive with the engine's own AddFile, then renames through RenameEntries: first at
// the same length, then to a longer name with a folder.
TEST(ZipBackEnd, RenameEntriesOnAnArchiveOurEnginesWrote) {
  TTempFolder folder;
  fs::create_directory(folder / "src");
  WriteBytes(folder / "src/a.txt", "alpha\n");
  WriteBytes(folder / "src/data.txt", std::string(5000, 'd'));
  const std::string archive = folder / "ours.zip";
  TGlobalZipScope scope;
  GlobalZip->TempDir = folder.Path().string();
  GlobalZip->AddFile(archive, folder / "src/a.txt");
  GlobalZip->AddFile(archive, folder / "src/data.txt");
  const TDump before = DumpArchive(archive);
  ASSERT_TRUE(before.Accepted) << before.Error;

  TRequests sameLength({TRequestRow{"a.txt", "b.txt"}});
  // "a.txt" to "b.txt" keeps the length.
  GlobalZip->RenameEntries(archive, sameLength.List, 0);
  TRequests longer({TRequestRow{"data.txt", "more/data.txt"}});
  // Adds "more/", so the archive must be rewritten.
  GlobalZip->RenameEntries(archive, longer.List, 0);

  // The engine that wrote the archive must still pass its own Test after both renames.
  EXPECT_NO_THROW(GlobalZip->Test(archive));
  TArchiveItems items;
  GlobalZip->List(archive, items);
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item->FullName());
  // Sorted, so the comparison does not depend on the order List returns the entries in.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "more/data.txt"}));
  const TDump after = DumpArchive(archive);
  ASSERT_TRUE(after.Accepted) << after.Error;
  // Each renamed entry's data digest must match what it had under its old name.
  EXPECT_EQ(after.Entries.at("b.txt").Digest, before.Entries.at("a.txt").Digest);
  EXPECT_EQ(after.Entries.at("more/data.txt").Digest, before.Entries.at("data.txt").Digest);
}

} // namespace
} // namespace dv::test
