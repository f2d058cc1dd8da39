// A rename changes nothing it was not asked to. Shift-JIS names hold 0x5C ('\') as the
// second byte of a character: the new name is stored byte for byte as given, and every other
// entry's name, data and the archive's other bytes stay as they were stored.

#include "EditorSupport.h"

#include "../engine/ZipBytes.h"

#include "archive/ZipEditor.h"

#include <gtest/gtest.h>

#include <utility>

namespace dv::test {
namespace {

// 表だよ/ and 表だよ/一覧表.txt in CP932; 表 is 0x95 0x5C.
const std::string Folder = "\x95\x5C\x82\xBE\x82\xE6/";
const std::string Listing = Folder + "\x88\xEA\x97\x97\x95\x5C.txt";
const std::string Backslashed = "back\\slash.txt"; // as a maker on Windows may store it
const std::string Plain = "plain.txt";

std::vector<std::pair<std::string, std::string>> Stored() {
  return {{Folder, ""}, {Listing, "ichiran hyou"}, {Backslashed, "a name with a backslash"}, {Plain, "plain data"}};
}

std::string ArchiveOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<TEntryRecipe> recipes;
  for (const auto& [name, data] : entries) {
    TEntryRecipe recipe;
    recipe.Name = name;
    recipe.Data = data;
    recipes.push_back(recipe);
  }
  return MakeZipBytes(recipes);
}

std::uint16_t U16At(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                    static_cast<unsigned char>(bytes.at(at + 1)) << 8);
}

// Each entry's name as its central record and as its local header store it, read from the
// file's bytes.
std::vector<std::pair<std::string, std::string>> RawNames(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> names;
  const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return names;
  for (std::size_t at = GetU32At(bytes, end + 16); at + 46 <= end;) {
    const std::size_t length = U16At(bytes, at + 28);
    const std::size_t local = GetU32At(bytes, at + 42);
    names.emplace_back(bytes.substr(at + 46, length), bytes.substr(local + 30, U16At(bytes, local + 26)));
    at += 46 + length + U16At(bytes, at + 30) + U16At(bytes, at + 32);
  }
  return names;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Python's zipfile: each entry's raw name (orig_filename back in CP437) and its data, hex.
std::string PythonNamesAndData(const std::string& archive) {
  const std::string script = "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1]) as z:\n"
                             "    for i in z.infolist():\n"
                             "        print(i.orig_filename.encode('cp437').hex() + ' ' + z.read(i).hex())\n";
  std::string output;
  if (RunCommand("python3 -c " + Quote(script) + " " + Quote(archive) + " 2>&1", output) != 0)
    return "refused: " + output;
  return output;
}

struct TNameCase {
  const char* What;
  std::string OldName, NewName;
  bool InPlace;
  std::vector<std::string> NamesAfter; // every entry's, in order
};

void PrintTo(const TNameCase& c, std::ostream* os) { *os << c.What; }

class NameBytes : public ::testing::TestWithParam<TNameCase> {
protected:
  TTempFolder Temp;
};

TEST_P(NameBytes, OnlyTheRequestedNameChanges) {
  const TNameCase& c = GetParam();
  const std::string archive = Temp / "a.zip";
  WriteBytes(archive, ArchiveOf(Stored()));

  TRenameRequest request{c.OldName, c.NewName, 0};
  TRenameRequests requests{&request};
  TZipEditor editor;
  editor.ApplyRenames(archive, requests, 0);
  EXPECT_EQ(editor.LastRunInPlace(), c.InPlace);

  auto expected = Stored();
  ASSERT_EQ(c.NamesAfter.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i].first = c.NamesAfter[i];
  const std::string bytes = ReadBytes(archive);
  const auto raw = RawNames(bytes);
  ASSERT_EQ(raw.size(), expected.size());
  std::string python;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    SCOPED_TRACE(Hex(c.NamesAfter[i]));
    EXPECT_EQ(Hex(raw[i].first), Hex(c.NamesAfter[i])) << "central name";
    EXPECT_EQ(Hex(raw[i].second), Hex(c.NamesAfter[i])) << "local name";
    python += Hex(expected[i].first) + " " + Hex(expected[i].second) + "\n";
  }
  // Everything else as stored: the file is the archive those names make, byte for byte.
  EXPECT_TRUE(bytes == ArchiveOf(expected)) << "the archive's other bytes changed";
  EXPECT_EQ(PythonNamesAndData(archive), python);
}

const TNameCase NameCases[] = {
    {"Shift-JIS name in place", Listing, Folder + "\x88\xEA\x97\x97\x95\x5C.txQ", true,
     {Folder, Folder + "\x88\xEA\x97\x97\x95\x5C.txQ", Backslashed, Plain}},
    {"Shift-JIS name by rewrite", Listing, Folder + "\x88\xEA\x97\x97\x95\x5C-2.txt", false,
     {Folder, Folder + "\x88\xEA\x97\x97\x95\x5C-2.txt", Backslashed, Plain}},
    {"backslash name in place", Backslashed, "back\\slash.txQ", true,
     {Folder, Listing, "back\\slash.txQ", Plain}},
    {"backslash name by rewrite", Backslashed, "back\\slash\\more.txt", false,
     {Folder, Listing, "back\\slash\\more.txt", Plain}},
    {"another entry to a Shift-JIS name in place", Plain, "\x83\x5C\x83\x74\x83\x67.tx", true,
     {Folder, Listing, Backslashed, "\x83\x5C\x83\x74\x83\x67.tx"}},
    // What follows the folder keeps its stored bytes, 0x5C and all.
    {"Shift-JIS folder in place", Folder, "\x95\x5C\x82\xBE\x82\xE7/", true,
     {"\x95\x5C\x82\xBE\x82\xE7/", "\x95\x5C\x82\xBE\x82\xE7/\x88\xEA\x97\x97\x95\x5C.txt", Backslashed, Plain}},
    {"Shift-JIS folder by rewrite", Folder, "\x90\x56\x82\xB5\x82\xA2\x95\x5C/", false,
     {"\x90\x56\x82\xB5\x82\xA2\x95\x5C/", "\x90\x56\x82\xB5\x82\xA2\x95\x5C/\x88\xEA\x97\x97\x95\x5C.txt", Backslashed,
      Plain}},
};

INSTANTIATE_TEST_SUITE_P(Editor, NameBytes, ::testing::ValuesIn(NameCases));

} // namespace
} // namespace dv::test
