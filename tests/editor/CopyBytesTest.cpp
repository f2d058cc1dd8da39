// CopyBytes: its count semantics and results, through the kernel's copy and through
// memory (a target opened for appending cannot take a kernel copy).

#include "EditorSupport.h"

#include "archive/ZipEditor.h"
#include "platform/UiHooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dv::test {
namespace {

struct TCopyCase {
  const char* Label;
  std::size_t SourceSize;
  std::size_t SkipFirst; // source position when the copy starts
  // A negative count copies up to the end of the source, and a count past the end stops there;
  // Expected holds what should really arrive in each case.
  std::int64_t Count;
  std::size_t Expected;  // bytes that arrive
};

// Lets gtest name each parameter by its label instead of dumping the struct's bytes.
void PrintTo(const TCopyCase& c, std::ostream* os) { *os << c.Label; }

// Each row runs twice: the bool opens the target with O_APPEND, which rules out the kernel copy
// and forces the copy through memory.
class CopyBytes : public ::testing::TestWithParam<std::tuple<TCopyCase, bool>> {};

TEST_P(CopyBytes, CopiesTheCountFromTheCurrentPositions) {
  const auto& [c, append] = GetParam();
  TTempFolder folder;
  std::string data(c.SourceSize, '\0');
  // The bytes change with position, so a copy that starts or ends at the wrong offset fails the
  // comparison below.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  WriteBytes(folder / "source", data);
  WriteBytes(folder / "target", "head");

  os::TFileDescriptor source(::open((folder / "source").c_str(), O_RDONLY));
  os::TFileDescriptor target(::open((folder / "target").c_str(), O_WRONLY | (append ? O_APPEND : 0)));
  ASSERT_TRUE(source.IsOpen() && target.IsOpen());
  ::lseek(source.Get(), static_cast<off_t>(c.SkipFirst), SEEK_SET);
  ::lseek(target.Get(), 4, SEEK_SET);

  std::size_t messages = 0;
  // Counts the calls to the first hook, which CopyBytes makes while it copies.
  ui::InstallHooks(ui::Hooks{[&] { ++messages; }, {}, {}, {}, {}});
  // The copy starts from the current positions: SkipFirst in the source and 4 in the target, just
  // past "head". With O_APPEND every write lands at the end anyway, which is the same place.
  EXPECT_EQ(TZipEditor::CopyBytes(source.Get(), target.Get(), c.Count), 0);
  ui::ResetHooks();
  // The target is closed before it is read back, and the close must succeed.
  ASSERT_EQ(target.Close(), 0);

  EXPECT_EQ(ReadBytes(folder / "target"), "head" + data.substr(c.SkipFirst, c.Expected));
  // The source offset must advance by exactly the bytes copied, so a caller can go on from there.
  EXPECT_EQ(::lseek(source.Get(), 0, SEEK_CUR), static_cast<off_t>(c.SkipFirst + c.Expected));
  if (c.Expected > 0) {
    // For example, 3 * (1 << 20) + 16 bytes give 3 full blocks, so the hook must fire at least 3
    // times.
    EXPECT_GE(messages, c.Expected / (1 << 20)) << "window messages once per block";
  }
}

// The last two rows hold three full 1 MiB blocks plus a partial one.
const TCopyCase CopyCases[] = {
    {"nothing", 1000, 0, 0, 0},
    {"part", 1000, 10, 100, 100},
    {"exactly the rest", 1000, 10, 990, 990},
    {"source ends early", 1000, 10, 5000, 990},
    {"negative count copies to the end", 1000, 10, -1, 990},
    {"several blocks", 3 * (1 << 20) + 17, 1, 3 * (1 << 20) + 16, 3 * (1 << 20) + 16},
    {"several blocks to the end", 3 * (1 << 20) + 17, 0, -1, 3 * (1 << 20) + 17},
};

// Seven rows times two target modes make fourteen tests.
INSTANTIATE_TEST_SUITE_P(Editor, CopyBytes,
                         ::testing::Combine(::testing::ValuesIn(CopyCases), ::testing::Bool()));

// A target opened read-only rejects every write, so CopyBytes returns -2 and the target stays
// empty.
TEST(CopyBytesFailure, TargetThatTakesNoBytesGivesMinusTwo) {
  TTempFolder folder;
  WriteBytes(folder / "source", std::string(5000, 'x'));
  WriteBytes(folder / "target", "");
  os::TFileDescriptor source(::open((folder / "source").c_str(), O_RDONLY));
  os::TFileDescriptor target(::open((folder / "target").c_str(), O_RDONLY));
  EXPECT_EQ(TZipEditor::CopyBytes(source.Get(), target.Get(), 5000), -2);
  EXPECT_EQ(ReadBytes(folder / "target"), "");
}

} // namespace
} // namespace dv::test
