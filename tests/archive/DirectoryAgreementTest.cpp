// Every command reads an archive the same way: on a directory that disagrees with its end
// record, or one that hides, glues or stubs archives around it, list, test, extract-all and
// rename (in place and by rewrite) act on the same entries, or all refuse it and leave the
// file as it was.

#include "ArchiveTestSupport.h"

#include "../engine/ZipBytes.h"

#include <algorithm>
#include <functional>
#include <map>
#include <typeinfo>

namespace dv::test {
namespace {

using TContents = std::map<std::string, std::string>; // entry name -> its data

TEntryRecipe Entry(std::string name, std::string data) {
  TEntryRecipe entry;
  entry.Name = std::move(name);
  entry.Data = std::move(data);
  return entry;
}

const std::vector<TEntryRecipe> ThreeEntries{
    Entry("a.txt", "alpha"), Entry("b.txt", "bravo bravo"), Entry("sub/c.txt", "charlie in a folder")};
const TContents ThreeContents{{"a.txt", "alpha"}, {"b.txt", "bravo bravo"}, {"sub/c.txt", "charlie in a folder"}};

// The three-entry archive as MakeZipBytes lays it out: local headers of 40, 46 and 58
// bytes, the directory (51 + 51 + 55 bytes) at 144, the end record at 301.
const std::string Sound = MakeZipBytes(ThreeEntries);
constexpr std::size_t EndAt = 301;
constexpr std::size_t DirectoryAt = 144;

void Put16At(std::string& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void Put32At(std::string& bytes, std::size_t at, std::uint32_t value) {
  Put16At(bytes, at, value & 0xFFFF);
  Put16At(bytes, at + 2, value >> 16);
}

// The sound archive with its end record's fields changed: (offset in the record, value,
// width in bytes).
std::string EndEdited(std::initializer_list<std::tuple<std::size_t, std::uint32_t, int>> edits,
                      std::string bytes = Sound) {
  for (const auto& [offset, value, width] : edits) {
    if (width == 2) Put16At(bytes, EndAt + offset, value);
    else Put32At(bytes, EndAt + offset, value);
  }
  return bytes;
}

// The archive behind `prefix`, its offsets counting it (as a writer that made both does).
std::string Counted(const std::string& prefix, const std::vector<TEntryRecipe>& entries) {
  std::string bytes = MakeZipBytes(entries);
  const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  std::size_t at = GetU32At(bytes, end + 16);
  Put32At(bytes, end + 16, static_cast<std::uint32_t>(at + prefix.size()));
  while (at < end) {
    Put32At(bytes, at + 42, static_cast<std::uint32_t>(GetU32At(bytes, at + 42) + prefix.size()));
    const auto length = [&](std::size_t field) {
      return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + field]) |
                                      static_cast<unsigned char>(bytes[at + field + 1]) << 8);
    };
    at += 46 + length(28) + length(30) + length(32);
  }
  return prefix + bytes;
}

// The sound archive with `comment` as its comment.
std::string Commented(const std::string& comment) {
  std::string bytes = EndEdited({{20, static_cast<std::uint32_t>(comment.size()), 2}});
  return bytes + comment;
}

// The sound archive with zip64 records in front of its end record: `record` (the zip64 end
// record, empty for none) and a locator pointing at where it should stand.
std::string WithZip64(bool record, std::uint16_t plainCount) {
  std::string zip64;
  if (record) {
    Put32(zip64, 0x06064b50);
    Put64(zip64, 44);
    Put16(zip64, 45);
    Put16(zip64, 45);
    Put32(zip64, 0);
    Put32(zip64, 0);
    Put64(zip64, 3);
    Put64(zip64, 3);
    Put64(zip64, 157);
    Put64(zip64, DirectoryAt);
  }
  Put32(zip64, 0x07064b50);
  Put32(zip64, 0);
  Put64(zip64, EndAt);
  Put32(zip64, 1);
  std::string end = Sound.substr(EndAt);
  Put16At(end, 8, plainCount);
  Put16At(end, 10, plainCount);
  return Sound.substr(0, EndAt) + zip64 + end;
}

const std::string Hidden = MakeZipBytes({Entry("hidden.txt", "secret")});
const std::string Front = MakeZipBytes({Entry("front.txt", "front")});
const std::string Stub = "#!/bin/sh\nexit 0\n";

// n.txt's local header and data, as a.txt's data.
const std::string NestedLocal = MakeZipBytes({Entry("n.txt", "nested")}).substr(0, 30 + 5 + 6);

// a.txt holding NestedLocal, b.txt, and n.txt's record pointing into a.txt's data (its own
// local header, further on, is left unused).
std::string Nested() {
  std::string bytes = MakeZipBytes({Entry("a.txt", NestedLocal), Entry("b.txt", "bravo"), Entry("n.txt", "nested")});
  const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  const std::size_t last = bytes.rfind(std::string("PK\x01\x02", 4), end);
  Put32At(bytes, last + 42, 30 + 5);
  return bytes;
}

struct TRow {
  const char* What;
  std::string Bytes;
  TContents Read;         // what every command reads; empty: every command refuses
  std::string Verdict;    // of the archive: its warning, or why it is refused ("" sound)
  std::int32_t TestResult;
  std::string Sentence = {}; // of rename's refusal
  std::vector<std::string> BadEntries = {}; // whose local header disagrees with its record, or whose data another's shares
  std::string BadVerdict = {};
  // Python's zipfile takes the last 22 bytes for the end record when they look like one:
  // it reads another archive than ours, before and after a rename.
  bool PythonReadsAnother = false;
};

const TRow Rows[] = {
    {"sound", Sound, ThreeContents, "", 0},
    {"end record undercounting", EndEdited({{8, 2, 2}, {10, 2, 2}}), ThreeContents,
     "the end record counts 2 entries, the directory holds 3", 3},
    {"end record overcounting", EndEdited({{8, 4, 2}, {10, 4, 2}}), ThreeContents,
     "the end record counts 4 entries, the directory holds 3", 3},
    {"directory size one byte short", EndEdited({{12, 156, 4}}), ThreeContents,
     "the end record gives the central directory 156 bytes, its records take 157", 3},
    {"directory size one byte long", EndEdited({{12, 158, 4}}), ThreeContents,
     "the end record gives the central directory 158 bytes, its records take 157", 3},
    {"directory offset wrong", EndEdited({{16, DirectoryAt + 1, 4}}), ThreeContents,
     "the end record places the central directory at 145, it lies at 144", 3},
    {"false empty end record ending the comment", Commented("note:" + std::string("PK\x05\x06", 4) + std::string(18, '\0')),
     ThreeContents, "", 0, {}, {}, {}, true},
    // The nearest end record is the hidden archive's, and it checks out: that is the archive.
    {"second archive hidden in the comment", Commented(Hidden), {{"hidden.txt", "secret"}},
     "323 extra bytes at beginning or within zipfile", 1},
    {"archive glued behind another", Front + Sound, ThreeContents, "121 extra bytes at beginning or within zipfile", 1},
    {"stub its offsets do not count", MakeZipBytes(ThreeEntries, Stub), ThreeContents,
     "17 extra bytes at beginning or within zipfile", 1},
    {"stub its offsets count", Counted(Stub, ThreeEntries), ThreeContents, "", 0},
    {"spanning marker its offsets count", Counted(std::string("PK\x07\x08", 4), ThreeEntries), ThreeContents, "", 0},
    {"central record broken in the middle",
     [] {
       std::string bytes = Sound;
       bytes[DirectoryAt + 51 + 3] = 'X';
       return bytes;
     }(),
     {}, "the central directory breaks off after 1 of the 3 records its end record counts", 9,
     "Wrong Central Header signature."},
    {"volume of a spanned archive", EndEdited({{4, 1, 2}, {6, 1, 2}}), {}, "a volume of a spanned archive", 9,
     "Spanned archive. (Skipped)"},
    {"zip64 locator without its end record", WithZip64(false, 3), {}, "the zip64 end record is missing or damaged", 9,
     "The zip64 end record is missing or damaged."},
    {"zip64 end record disagreeing with the end record", WithZip64(true, 2), ThreeContents,
     "the end record and the zip64 end record disagree; the zip64 end record is read", 3},
    {"comment length past the end of the file", EndEdited({{20, 10, 2}}) + "abc", ThreeContents,
     "the comment length runs past the end of the file", 3},
    {"no end record", Sound.substr(0, EndAt), {}, "no end record found", 9, "Not a zip file."},
    {"local header disagreeing on the compressed size",
     [] {
       std::string bytes = Sound;
       Put32At(bytes, 40 + 18, 12);
       return bytes;
     }(),
     ThreeContents, "", 3, "Compressed size differs.", {"b.txt"}, "compressed size differs"},
    // n.txt's record points at a local header inside a.txt's data, one that matches it: read
    // on their own, both check out.
    {"entry nested in another's data", Nested(), {{"a.txt", NestedLocal}, {"b.txt", "bravo"}, {"n.txt", "nested"}}, "", 3,
     "Its data overlaps another entry's (possible zip bomb).", {"a.txt", "n.txt"},
     "its data overlaps another entry's (possible zip bomb)"},
    // a.txt's local header claims an extra field its record knows nothing of: its data would
    // then run on into b.txt's local header.
    {"local extra field pushing the data into the next entry",
     [] {
       std::string bytes = Sound;
       Put16At(bytes, 28, 6);
       return bytes;
     }(),
     ThreeContents, "", 3, "Its data overlaps another entry's (possible zip bomb).", {"a.txt"},
     "its data overlaps another entry's (possible zip bomb)"},
};

std::vector<std::string> Keys(const TContents& contents) {
  std::vector<std::string> keys;
  for (const auto& [name, data] : contents) keys.push_back(name);
  return keys;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(folder))
    if (!item.is_directory()) files.push_back(fs::relative(item.path(), folder).string());
  std::sort(files.begin(), files.end());
  return files;
}

// The names Python's zipfile lists, sorted; none when it refuses the archive.
std::vector<std::string> PythonNames(const std::string& archive) {
  std::vector<std::string> names;
  try {
    for (const auto& line : PythonListing(archive)) names.push_back(line.substr(line.rfind('\t') + 1));
  } catch (const std::runtime_error&) {
    names = {"(refused)"};
  }
  std::sort(names.begin(), names.end());
  return names;
}

class DirectoryAgreement : public TZipTest {
protected:
  // A fresh folder holding the row's archive and nothing else.
  std::string Place(const TRow& row, const std::string& folder) {
    fs::create_directories(FScratch.Path() / folder);
    const std::string archive = FScratch / (folder + "/a.zip");
    WriteText(archive, row.Bytes);
    return archive;
  }

  struct TOutcome {
    bool Refused = false;
    std::vector<std::string> Names; // sorted
    std::vector<std::string> Lines; // of OnMessage
  };

  TOutcome List(const std::string& archive) {
    TOutcome outcome;
    FLog.Messages.clear();
    RecordMessages();
    TArchiveItems items;
    try {
      Zip().List(archive, items);
    } catch (const EPK_NOZIP&) {
      outcome.Refused = true;
    }
    for (const auto& item : items) outcome.Names.push_back(item->FullName());
    std::sort(outcome.Names.begin(), outcome.Names.end());
    outcome.Lines = Messages();
    return outcome;
  }

  // The entries that tested OK are those listed that neither an error line of the test
  // (OnMessage hears them whatever the result) nor a test message other than the entry's
  // pass line (only a failing test with result 2 reports entries) names.
  TOutcome Test(const std::string& archive, const std::vector<std::string>& listed, std::int32_t& result,
                std::vector<std::vector<std::string>>& entryMessages) {
    TOutcome outcome;
    FLog.Messages.clear();
    FLog.TestMessages.clear();
    RecordMessages();
    RecordTestMessages();
    Zip().Test(archive);
    result = Zip().FTestResult;
    outcome.Refused = result == 9;
    outcome.Lines = Messages();
    for (const auto& line : TestMessages())
      if (!line[1].empty() && line[2] != "testing: " + line[1] + "   OK") entryMessages.push_back(line);
    const auto saidFailing = [&](const std::string& name) {
      return std::any_of(entryMessages.begin(), entryMessages.end(), [&](const auto& m) { return m[1] == name; }) ||
             std::any_of(outcome.Lines.begin(), outcome.Lines.end(), [&](const std::string& line) {
               return line.starts_with("error: " + name + ": ") || line.starts_with("error: " + name + "  ");
             });
    };
    for (const auto& name : listed)
      if (!saidFailing(name)) outcome.Names.push_back(name);
    if (outcome.Refused) outcome.Names.clear();
    return outcome;
  }

  TContents ExtractAll(const std::string& archive, const fs::path& out, std::string& failure) {
    try {
      Zip().ExtractAll(archive, out.string());
    } catch (const EArchiveException& e) {
      failure = typeid(e).name();
    }
    TContents files;
    if (fs::exists(out))
      for (const auto& name : FilesIn(out)) files[name] = ReadText(out / name);
    return files;
  }

  // The rename's refusal, or "" when it renamed.
  std::string Rename(const std::string& archive, const std::string& from, const std::string& to) {
    TRenameRequest request{from, to, 0};
    TRenameRequests requests{&request};
    try {
      Zip().RenameEntries(archive, requests, 0);
    } catch (const Exception& e) {
      return e.Message().empty() ? "(empty message)" : e.Message();
    }
    return "";
  }
};

TEST_F(DirectoryAgreement, EveryCommandReadsTheSameEntriesOrAllRefuse) {
  int n = 0;
  for (const TRow& row : Rows) {
    SCOPED_TRACE(row.What);
    const std::string folder = "row" + std::to_string(n++);
    const std::string archive = Place(row, folder);
    const bool refused = row.Read.empty();
    const std::vector<std::string> names = Keys(row.Read);
    TContents healthy = row.Read;
    for (const std::string& bad : row.BadEntries) healthy.erase(bad);

    // List: every record, and the verdict said beside the listing.
    const TOutcome listed = List(archive);
    EXPECT_EQ(listed.Refused, refused);
    EXPECT_EQ(listed.Names, names);
    const std::string warning = "warning [" + archive + "]: " + row.Verdict;
    if (refused) {
      EXPECT_TRUE(Has(listed.Lines, archive + " is not a zip file: " + row.Verdict)) << ::testing::PrintToString(listed.Lines);
    } else if (!row.Verdict.empty()) {
      EXPECT_TRUE(Has(listed.Lines, warning)) << ::testing::PrintToString(listed.Lines);
    }
    EXPECT_TRUE(std::none_of(listed.Lines.begin(), listed.Lines.end(),
                             [&](const std::string& line) { return line.rfind("warning [", 0) == 0 && line != warning; }))
        << ::testing::PrintToString(listed.Lines);

    // Test: the same entries, those with a sound local header passing; a disagreeing
    // directory fails the archive, bytes in front of it only warn.
    std::int32_t result = -1;
    std::vector<std::vector<std::string>> entryMessages;
    const TOutcome tested = Test(archive, listed.Names, result, entryMessages);
    EXPECT_EQ(result, row.TestResult);
    EXPECT_EQ(tested.Names, Keys(healthy));
    for (const std::string& bad : row.BadEntries) {
      // A severe error (result 3): the entry is named by the test's own lines, and
      // OnTestMessage has the summary alone.
      ASSERT_EQ(row.TestResult, 3);
      EXPECT_TRUE(Has(tested.Lines, "error: " + bad + ": " + row.BadVerdict)) << ::testing::PrintToString(tested.Lines);
    }
    EXPECT_TRUE(entryMessages.empty()) << ::testing::PrintToString(entryMessages);
    if (!refused && !row.Verdict.empty()) {
      const std::string said = (row.TestResult == 3 ? "error [" : "warning [") + archive + "]: " + row.Verdict;
      EXPECT_TRUE(Has(tested.Lines, said)) << ::testing::PrintToString(tested.Lines);
    }

    // Extract-all: the same entries with their bytes, a bad one left out; nothing at all
    // from a refused archive.
    std::string failure;
    const fs::path out = FScratch.Path() / folder / "out";
    EXPECT_EQ(ExtractAll(archive, out, failure), healthy);
    const bool extractFails = refused || !row.BadEntries.empty();
    EXPECT_EQ(!failure.empty(), extractFails) << failure;
    // Writing nothing includes the destination folder.
    EXPECT_EQ(fs::exists(out), !refused) << "a refused archive makes no destination folder";
    EXPECT_EQ(ReadText(archive), row.Bytes) << "a reading command changed the archive";

    // Rename, by rewrite and (on a fresh copy) in place: the first entry read, or a.txt.
    const bool pythonReadsOriginal = PythonNames(archive) == names && PythonCheck(archive) == "OK";
    const std::string first = refused ? "a.txt" : names.front();
    std::string same = first;
    same.back() = 'Q';
    for (const std::string& to : {"moved/" + first, same}) {
      SCOPED_TRACE("rename " + first + " to " + to);
      const std::string copy = Place(row, folder + "/" + (to == same ? "in-place" : "rewrite"));
      const std::string refusal = Rename(copy, first, to);
      if (refused || !row.BadEntries.empty()) {
        EXPECT_EQ(refusal, row.Sentence);
        EXPECT_EQ(ReadText(copy), row.Bytes);
        EXPECT_EQ(FilesIn(fs::path(copy).parent_path()), std::vector<std::string>{"a.zip"});
        continue;
      }
      ASSERT_EQ(refusal, "");
      TContents renamed = row.Read;
      renamed[to] = renamed[first];
      renamed.erase(first);
      if (to == same) {
        EXPECT_EQ(fs::file_size(copy), row.Bytes.size()) << "a rename of the same length patches in place";
      }
      EXPECT_EQ(List(copy).Names, Keys(renamed));
      if (to != same) {
        // The rewrite writes the directory and its end records anew: they agree.
        std::int32_t after = -1;
        std::vector<std::vector<std::string>> none;
        Test(copy, Keys(renamed), after, none);
        EXPECT_EQ(after, 0);
      }
      // Python's zipfile, an independent reader, finds every entry with its data in what a
      // rewrite wrote; in an archive patched in place, which keeps its end record, wherever
      // it read the original as we do.
      if (to == same ? !pythonReadsOriginal : row.PythonReadsAnother) continue;
      EXPECT_EQ(PythonNames(copy), Keys(renamed));
      EXPECT_EQ(PythonCheck(copy), "OK");
      for (const auto& [name, data] : renamed) EXPECT_EQ(PythonRead(copy, name), data) << name;
    }
  }
}

} // namespace
} // namespace dv::test
