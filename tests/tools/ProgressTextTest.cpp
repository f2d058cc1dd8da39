// dvzip's progress line as text: what it says, when it dares a time left, and that it never
// reaches the terminal's last column.

#include "tools/ProgressText.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dv::tools {
namespace {

// One mebibyte, 1,048,576 bytes, so byte figures print as whole MiB.
constexpr std::uint64_t MiB = 1 << 20;

// Time left appears once bytes, or entries when there are no byte totals, reach 1%. For example,
// 999 of 100000 bytes shows none, while 1000 shows 500 B/s and 99000 B / 500 = 198 s, printed
// 3:18. Likewise, 100 MiB left at 25.6 KiB/s is 4000 s, printed 1:06:40. A finished run shows no
// time left.
TEST(ProgressText, SaysTheFiguresAndATimeLeftOnceOnePercentIsDone) {
  struct Row {
    const char* What;
    TProgress Progress;
    double Seconds;
    const char* Line;
  } rows[] = {
      {"half of the bytes", {10, 100, 50 * MiB, 100 * MiB}, 10,
       "test: 10/100 entries, 50.0 MiB/100.0 MiB, 5.0 MiB/s, 0:10 left"},
      {"under 1% of the bytes", {1, 1000, 999, 100000}, 2, "test: 1/1,000 entries, 999 B/97.7 KiB, 499 B/s"},
      {"1% of the bytes", {1, 1000, 1000, 100000}, 2, "test: 1/1,000 entries, 1000 B/97.7 KiB, 500 B/s, 3:18 left"},
      {"entries without bytes", {3, 400, 0, 0}, 2, "test: 3/400 entries, 1 entries/s"},
      {"entries, 1% of them", {4, 400, 0, 0}, 2, "test: 4/400 entries, 2 entries/s, 3:18 left"},
      {"no totals yet", {5, 0, 0, 0}, 2, "test: 5 entries, 2 entries/s"},
      {"hours left", {1, 2, 2 * MiB, 102 * MiB}, 80, "test: 1/2 entries, 2.0 MiB/102.0 MiB, 25.6 KiB/s, 1:06:40 left"},
      {"done", {2, 2, 4096, 4096}, 1.5, "test: 2/2 entries, 4.0 KiB/4.0 KiB, 2.7 KiB/s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    // Width 200 is wider than every expected line, so none is cut.
    EXPECT_EQ(ProgressText("test", row.Progress, row.Seconds, 200), row.Line);
  }
}

TEST(ProgressText, StaysShortOfTheLastColumn) {
  const TProgress progress{12345, 99999, 123 * MiB, 4096 * MiB};
  const std::string whole = ProgressText("extract-all", progress, 7, 1000);
  ASSERT_GT(whole.size(), 40u);
  // Each width yields the line's first width-1 characters, so width 2 keeps one character and
  // width 1 gives an empty line.
  const std::size_t widths[] = {80, 40, whole.size(), whole.size() + 1, 2, 1};
  for (std::size_t width : widths) {
    SCOPED_TRACE(width);
    const std::string line = ProgressText("extract-all", progress, 7, width);
    EXPECT_EQ(line, whole.substr(0, width - 1));
  }
  EXPECT_EQ(ProgressText("extract-all", progress, 7, whole.size() + 1), whole);
}

// /dev/null is not a terminal and -1 is not a descriptor; both fall back to 80 columns.
TEST(ProgressText, AnUnknownWidthIs80) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(TerminalWidth(fd), 80u);
  ::close(fd);
  EXPECT_EQ(TerminalWidth(-1), 80u);
}

} // namespace
} // namespace dv::tools
