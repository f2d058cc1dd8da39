// Archives that other tools read, on which a rename once lost entries or damaged the file:
// each row must now either refuse (the file byte-identical) or keep every entry that
// libzip, an independent reader, sees in the original.

#include "EditorSupport.h"

#include "archive/ZipEditor.h"
#include "archive/dvZip.h"
#include "platform/UiHooks.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace dv::test {
namespace {

namespace fs = std::filesystem;

using TCorruption = std::function<void(std::string& bytes)>;

const std::string LocalSig("PK\x03\x04", 4), EndSig("PK\x05\x06", 4);
const std::string FalseEmptyEnd = "504b0506" + std::string(36, '0'); // an end record for no entries

void PutU16At(std::string& bytes, std::size_t at, std::uint16_t v) {
  bytes[at] = static_cast<char>(v);
  bytes[at + 1] = static_cast<char>(v >> 8);
}

struct TRow {
  std::string OldName, NewName;
};

struct TFaultCase {
  const char* Label;
  std::string Options; // of the "plain" fixture
  TCorruption Corrupt;
  std::vector<TRow> Requests;
  std::map<std::string, std::string> Renamed; // when it succeeds
  std::string Refusal = {};                   // the message when it must refuse
};

void PrintTo(const TFaultCase& c, std::ostream* os) { *os << c.Label; }

class Fault : public ::testing::TestWithParam<TFaultCase> {
protected:
  TTempFolder Folder;
};

TEST_P(Fault, RefusesOrKeepsEveryEntry) {
  const auto& c = GetParam();
  const std::string archive = Fixture(Folder / "a.zip", "plain", c.Options);
  std::string bytes = ReadBytes(archive);
  if (c.Corrupt) c.Corrupt(bytes);
  WriteBytes(archive, bytes);
  const TLibzipListing before = LibzipList(archive);

  std::vector<TRenameRequest> items;
  for (const auto& r : c.Requests) items.push_back(TRenameRequest{r.OldName, r.NewName, 0});
  TRenameRequests list;
  for (auto& item : items) list.push_back(&item);
  TZipEditor editor;
  if (!c.Refusal.empty()) {
    try {
      editor.ApplyRenames(archive, list, 0);
      ADD_FAILURE() << "no refusal";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Refusal);
    }
    EXPECT_EQ(ReadBytes(archive), bytes);
    EXPECT_TRUE(Folder.Leftovers().empty());
    return;
  }
  editor.ApplyRenames(archive, list, 0);
  ASSERT_TRUE(before.Opened);
  ASSERT_EQ(before.Entries.size(), 8u) << "libzip sees the plain fixture's entries";
  const TLibzipListing after = LibzipList(archive);
  ASSERT_TRUE(after.Opened);
  ASSERT_EQ(after.Entries.size(), before.Entries.size());
  for (std::size_t i = 0; i < before.Entries.size(); ++i) {
    const auto& old = before.Entries[i];
    auto renamed = c.Renamed.find(old.Name);
    SCOPED_TRACE(old.Name);
    EXPECT_EQ(after.Entries[i].Name, renamed == c.Renamed.end() ? old.Name : renamed->second);
    EXPECT_EQ(after.Entries[i].Data, old.Data);
    EXPECT_EQ(after.Entries[i].Crc, old.Crc);
  }
  // Whatever stood in front of the first entry stays there.
  const std::string now = ReadBytes(archive);
  EXPECT_EQ(now.substr(0, now.find(LocalSig)), bytes.substr(0, bytes.find(LocalSig)));
}

const std::map<std::string, std::string> AToAbc = {{"a.txt", "abc.txt"}}, AToB = {{"a.txt", "b.txt"}};

const TFaultCase FaultCases[] = {
    // 1: the candidate nearest the end is no end record of this archive.
    {"a false end record ends the comment, by rewrite", "--comment-hex " + FalseEmptyEnd, {},
     {{"a.txt", "abc.txt"}}, AToAbc},
    {"a false end record ends the comment, in place", "--comment-hex " + FalseEmptyEnd, {},
     {{"a.txt", "b.txt"}}, AToB},
    {"an empty archive glued behind, by rewrite", "--glue-empty", {}, {{"a.txt", "abc.txt"}}, AToAbc},
    {"an empty archive glued behind, in place", "--glue-empty", {}, {{"a.txt", "b.txt"}}, AToB},
    // 3: requests for names the archive lacks.
    {"a request that matches nothing, in place", "", {}, {{"nope.txt", "nope.txu"}}, {}, "no entry matches nope.txt"},
    {"requests that match nothing, by rewrite", "", {},
     {{"a.txt", "abc.txt"}, {"nope.txt", "longer.txt"}, {"gone\\", "x/"}}, {},
     "no entry matches nope.txt; no entry matches gone\\"},
    // 4: a self-extractor, offsets shifted to match (a stub its writer did not count, which
    // libzip cannot read, is among the rename cases).
    {"a stub, by rewrite", "--stub", {}, {{"a.txt", "abc.txt"}}, AToAbc},
    // 6: a volume of a multi-volume archive.
    {"the last volume of a multi-volume archive, by rewrite", "",
     [](std::string& b) {
       PutU16At(b, b.rfind(EndSig) + 4, 1);
       PutU16At(b, b.rfind(EndSig) + 6, 1);
     },
     {{"a.txt", "abc.txt"}}, {}, "Spanned archive. (Skipped)"},
    {"a volume whose directory is elsewhere, in place", "", [](std::string& b) { PutU16At(b, b.rfind(EndSig) + 4, 2); },
     {{"a.txt", "b.txt"}}, {}, "Spanned archive. (Skipped)"},
    // 7: two entries with one name.
    {"onto a name another entry keeps", "", {}, {{"a.txt", "A.TXT"}}, {},
     "Can't rename a.txt to A.TXT: the entry A.TXT has that name."},
    {"a folder onto an entry that stays", "", {}, {{"docs/", "x"}}, {},
     "Can't rename docs/a.txt to a.txt: the entry a.txt has that name."},
    {"two entries onto one name", "", {}, {{"a.txt", "q.txt"}, {"A.TXT", "q.txt"}}, {},
     "Can't rename both a.txt and A.TXT to q.txt."},
};

INSTANTIATE_TEST_SUITE_P(Editor, Fault, ::testing::ValuesIn(FaultCases));

// --- 5: killed in the middle of an in-place patch --------------------------------------

// The fixture's 8 entries: in place reads the directory (window message calls 1-8),
// checks the local headers (9-16) and patches one entry per call (17-24). The child
// process dies at the given call, with the journal written and part of the patch done.
class KilledInPlace : public ::testing::TestWithParam<int> {
protected:
  TTempFolder Folder;
  std::string Archive = Fixture(Folder / "a.zip", "plain");
  std::string Original = ReadBytes(Archive);

  void RenameAndDieAt(int call) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int calls = 0;
      ui::InstallHooks(ui::Hooks{[&] {
                                   if (++calls == call) ::kill(::getpid(), SIGKILL);
                                 },
                                 {}, {}, {}, {}});
      TRenameRequest docs{"docs/", "DOCS/", 0x50CF645C}, data{"data.txt", "DATA.TXT", 0};
      TRenameRequests list{&docs, &data};
      TZipEditor editor;
      try {
        editor.ApplyRenames(Archive, list, 0);
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to die at call " << call;
  }
};

TEST_P(KilledInPlace, TheNextOperationPutsTheOldBytesBack) {
  RenameAndDieAt(GetParam());
  const std::string journal = RenameJournalName(Archive);
  ASSERT_TRUE(fs::exists(journal));
  std::vector<std::string> said;
  EXPECT_TRUE(RollBackInterruptedRename(Archive, [&](const std::string& line) { said.push_back(line); }));
  EXPECT_EQ(ReadBytes(Archive), Original);
  EXPECT_FALSE(fs::exists(journal));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("rolled back"), std::string::npos) << said[0];
  EXPECT_FALSE(RollBackInterruptedRename(Archive)) << "nothing left to do";
}

INSTANTIATE_TEST_SUITE_P(Editor, KilledInPlace, ::testing::Values(17, 19, 21, 24));

// A journal that neither the archive's owner nor we could have written (planted in a folder
// others may write to) is no journal of ours: no command follows it into the archive.
TEST_F(KilledInPlace, AJournalOthersCouldHaveWrittenIsNotFollowed) {
  RenameAndDieAt(21);
  const std::string journal = RenameJournalName(Archive);
  ASSERT_TRUE(fs::exists(journal));
  const std::string halfPatched = ReadBytes(Archive);
  struct TPlanting {
    const char* What;
    std::function<bool()> Plant; // false: cannot be done here
  } plantings[] = {
      {"writable by its group", [&] { return ::chmod(journal.c_str(), 0620) == 0; }},
      {"writable by anyone", [&] { return ::chmod(journal.c_str(), 0606) == 0; }},
      {"owned by another user", [&] { return ::chown(journal.c_str(), 4321, 4321) == 0; }},
  };
  for (const auto& planting : plantings) {
    SCOPED_TRACE(planting.What);
    ::chmod(journal.c_str(), 0600);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(journal.c_str(), 0, 0), 0);
    }
    if (!planting.Plant()) continue;
    EXPECT_FALSE(RollBackInterruptedRename(Archive));
    EXPECT_EQ(ReadBytes(Archive), halfPatched);
    EXPECT_TRUE(fs::exists(journal)) << "someone else's file is left alone";
  }
  ::chmod(journal.c_str(), 0600);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(journal.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(RollBackInterruptedRename(Archive)) << "ours again";
  EXPECT_EQ(ReadBytes(Archive), Original);
}

TEST_F(KilledInPlace, EveryOperationOfTheBackEndRollsBackFirst) {
  using TOperation = std::function<void(DADIza&)>;
  const std::pair<const char*, TOperation> operations[] = {
      {"list", [&](DADIza& zip) { TArchiveItems items; zip.List(Archive, items); }},
      {"test", [&](DADIza& zip) { zip.Test(Archive); }},
      {"extract", [&](DADIza& zip) { zip.ExtractFile(Archive, "a.txt", Folder / "out", false); }},
      {"extract-all", [&](DADIza& zip) { zip.ExtractAll(Archive, Folder / "all"); }},
      {"add", [&](DADIza& zip) {
         WriteBytes(Folder / "new.txt", "new\n");
         zip.AddFile(Archive, Folder / "new.txt");
       }},
      {"remove", [&](DADIza& zip) { zip.RemoveFile(Archive, "A.TXT"); }},
      {"rename", [&](DADIza& zip) {
         TRenameRequest request{"big.bin", "BIG.bin", 0};
         TRenameRequests list{&request};
         zip.RenameEntries(Archive, list, 0);
       }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    WriteBytes(Archive, Original);
    fs::remove_all(Folder / "out");
    fs::remove_all(Folder / "all");
    RenameAndDieAt(21);
    ASSERT_NE(ReadBytes(Archive), Original) << "half patched";
    TGlobalZipScope scope;
    std::string said;
    GlobalZip->OnMessage = [&](const std::string& line) { said += line + "\n"; };
    GlobalZip->TempDir = Folder.Path().string();
    EXPECT_NO_THROW(operation(*GlobalZip));
    EXPECT_NE(said.find("rolled back"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(RenameJournalName(Archive)));
    // Our own test finds the archive sound: no entry half renamed.
    EXPECT_NO_THROW(GlobalZip->Test(Archive));
  }
}

TEST(Journal, IncompleteOrForeignIsRemovedWithoutTouchingTheArchive) {
  TTempFolder folder;
  const std::string archive = Fixture(folder / "a.zip", "plain");
  const std::string bytes = ReadBytes(archive);
  // A complete journal, made by a rename killed half-way, then cut or bent.
  struct TBend {
    const char* Label;
    std::function<void(std::string&)> Apply;
  };
  const TBend bends[] = {
      {"cut short", [](std::string& j) { j.resize(j.size() - 5); }},
      {"empty", [](std::string& j) { j.clear(); }},
      {"a changed byte", [](std::string& j) { j[20] ^= 1; }},
  };
  std::string journal;
  {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int calls = 0;
      ui::InstallHooks(ui::Hooks{[&] {
                                   if (++calls == 17) ::kill(::getpid(), SIGKILL);
                                 },
                                 {}, {}, {}, {}});
      TRenameRequest request{"a.txt", "b.txt", 0};
      TRenameRequests list{&request};
      TZipEditor editor;
      editor.ApplyRenames(archive, list, 0);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    journal = ReadBytes(RenameJournalName(archive));
    ASSERT_FALSE(journal.empty());
  }
  for (const auto& bend : bends) {
    SCOPED_TRACE(bend.Label);
    std::string bent = journal;
    bend.Apply(bent);
    WriteBytes(RenameJournalName(archive), bent);
    WriteBytes(archive, bytes);
    EXPECT_FALSE(RollBackInterruptedRename(archive));
    EXPECT_EQ(ReadBytes(archive), bytes);
    EXPECT_FALSE(fs::exists(RenameJournalName(archive)));
  }
  // A file of that name that is no journal of ours stays, and so does the archive.
  WriteBytes(RenameJournalName(archive), "the user's own notes");
  EXPECT_FALSE(RollBackInterruptedRename(archive));
  EXPECT_EQ(ReadBytes(archive), bytes);
  EXPECT_EQ(ReadBytes(RenameJournalName(archive)), "the user's own notes");
  // A complete journal of an archive that has changed since is no order to write.
  WriteBytes(RenameJournalName(archive), journal);
  std::string changed = bytes;
  changed[bytes.rfind(EndSig) - 40] ^= 0x20;
  WriteBytes(archive, changed + "tail");
  EXPECT_FALSE(RollBackInterruptedRename(archive));
  EXPECT_EQ(ReadBytes(archive), changed + "tail");
  EXPECT_FALSE(fs::exists(RenameJournalName(archive)));
}

// A journal's name or the archive's that leads to a pipe or a device is left alone at once:
// a pipe would block the open, a device would be read without end.
TEST(Journal, PipesAndDevicesAreNeitherWaitedForNorRead) {
  TTempFolder folder;
  const std::string archive = Fixture(folder / "a.zip", "plain");
  const std::string bytes = ReadBytes(archive);
  const std::string journal = RenameJournalName(archive);
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  EXPECT_FALSE(RollBackInterruptedRename(archive));
  fs::remove(journal);
  fs::create_symlink("/dev/zero", journal);
  EXPECT_FALSE(RollBackInterruptedRename(archive));
  EXPECT_EQ(ReadBytes(archive), bytes);
  EXPECT_TRUE(fs::is_symlink(journal)) << "not ours to remove";

  const std::string pipe = folder / "p.zip";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  WriteBytes(RenameJournalName(pipe), "DVZIPJ1\n");
  EXPECT_FALSE(RollBackInterruptedRename(pipe));
  TRenameRequest request{"a.txt", "b.txt", 0};
  TRenameRequests list{&request};
  TZipEditor editor;
  EXPECT_THROW(editor.ApplyRenames(pipe, list, 0), Exception);
}

} // namespace
} // namespace dv::test
