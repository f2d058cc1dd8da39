// The validator's reading of plug-in texts: which byte sequences are UTF-8, and how a text is
// shown on one line of a report.

#include <gtest/gtest.h>

#include "plugin/Validator.h"

namespace dv {
namespace {

TEST(ValidatorText, Utf8TellsWellFormedFromBroken) {
  const struct {
    const char* Bytes;
    bool Valid;
  } cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80", true}, // 2, 3 and 4 bytes
      {"\xF4\x8F\xBF\xBF", true},                         // the last code point
      {"\xC0\x80", false},                                // overlong NUL
      {"\xE0\x80\xAF", false},                            // overlong '/'
      {"\xED\xA0\x80", false},                            // a surrogate
      {"\xF4\x90\x80\x80", false},                        // past U+10FFFF
      {"\xE2\x82", false},                                // cut short
      {"\x80", false},                                    // a stray continuation byte
      {"\xC3\x28", false},                                // lead byte without its continuation
      {"\xFF", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(Printable(row.Bytes));
    EXPECT_EQ(IsValidUtf8(row.Bytes), row.Valid);
  }
}

TEST(ValidatorText, PrintableEscapesControlsAndBrokenBytesOnly) {
  const struct {
    std::string Text;
    const char* Shown;
  } cases[] = {
      {"Line one\nLine two\t\r", "Line one\\nLine two\\t\\r"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"bad \xC3( and \xFF", "bad \\xC3( and \\xFF"},
      {"cut \xE2\x82", "cut \\xE2\\x82"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Shown);
    EXPECT_EQ(Printable(row.Text), row.Shown);
  }
}

} // namespace
} // namespace dv
