// The lines a test keeps about its entries: in order, whether they stay in memory, go on
// into the temporary file, or find no file to go to.

#include "ArchiveTestSupport.h"

#include "archive/EntryLines.h"

#include <sys/stat.h>

#include <optional>

namespace dv::test {
namespace {

// An entry and its line; no line for an entry that passed.
using TLines = std::vector<std::pair<std::string, std::optional<std::string>>>;

TLines Read(const TEntryLines& lines) {
  TLines read;
  lines.ForEach([&read](const std::string& entry, const std::string* line) {
    read.emplace_back(entry, line ? std::optional<std::string>(*line) : std::nullopt);
  });
  return read;
}

void Add(TEntryLines& lines, const TLines& sample) {
  for (const auto& [entry, line] : sample) {
    if (line)
      lines.Add(entry, *line);
    else
      lines.AddPassed(entry);
  }
}

// Names and lines of every length, with the bytes a record's framing must not trip on.
TLines Sample(std::size_t count) {
  TLines sample;
  for (std::size_t i = 0; i < count; ++i) {
    std::string entry = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + std::string(i % 13, 'x');
    if (i % 5 == 0) entry += std::string("\0\n\xff", 3);
    std::optional<std::string> line;
    if (i % 3 == 0) line = "error: " + entry + std::string(i % 17, '!');
    if (i % 11 == 0) line = "";
    sample.emplace_back(entry, line);
  }
  return sample;
}

TEST(EntryLines, EveryLineComesBackInOrder) {
  TScratch scratch;
  const std::string files = scratch / "files";
  fs::create_directory(files);
  const std::string readOnly = scratch / "read-only";
  fs::create_directory(readOnly);
  ::chmod(readOnly.c_str(), 0500);
  const bool root = ::geteuid() == 0; // the folder's mode does not stop root
  struct Case {
    const char* What;
    std::size_t Limit;
    std::string Folder;
    std::size_t Count;
    bool Spilled;
  } cases[] = {
      {"in memory", TEntryLines::DefaultMemoryLimit, files, 2000, false},
      {"into the file, records across its read blocks", 100, files, 20000, true},
      {"no folder to make the file in", 100, scratch / "missing", 3000, false},
      {"a folder that takes no file", 100, readOnly, 3000, root},
      {"nothing", 100, files, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TEntryLines lines(c.Limit);
    lines.SetFolder(c.Folder);
    const TLines sample = Sample(c.Count);
    Add(lines, sample);
    EXPECT_EQ(lines.Count(), c.Count);
    EXPECT_EQ(lines.Spilled(), c.Spilled);
    EXPECT_EQ(Read(lines), sample);
    // Reading leaves them there; Clear takes them away, and the lines start again.
    EXPECT_EQ(Read(lines).size(), c.Count);
    lines.Clear();
    EXPECT_EQ(lines.Count(), 0u);
    EXPECT_FALSE(lines.Spilled());
    EXPECT_TRUE(Read(lines).empty());
    Add(lines, {{"again", "line"}, {"passed", std::nullopt}});
    EXPECT_EQ(Read(lines), (TLines{{"again", "line"}, {"passed", std::nullopt}}));
    // The file is unnamed: nothing is left in the folder.
    if (fs::is_directory(c.Folder)) {
      EXPECT_TRUE(fs::is_empty(c.Folder));
    }
  }
  ::chmod(readOnly.c_str(), 0700);
}

} // namespace
} // namespace dv::test
