// Code page conversion by number, the locale's code pages and language ids.

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

#include "fileutil/CodePages.h"
#include "platform/CodePage.h"

namespace dv {
namespace {

// One case: Text in code page From, converted to code page To, must give Expected byte for byte.
struct TConversion {
  const char* Why;
  std::string Text;
  unsigned From;
  unsigned To;
  std::string Expected;
};

// Characters the target lacks become '?', and so do invalid or cut-off UTF-8 sequences. Equal code
// pages copy even invalid bytes untouched, and an unknown code page gives an empty result.
const TConversion Conversions[] = {
    {"empty text", "", 1252, 437, ""},
    {"plain ASCII", "Hello, World! 0123 ~", 1252, 437, "Hello, World! 0123 ~"},
    {"western letters to DOS", "Caf\xE9 \xC4rger \xFC", 1252, 437, "Caf\x82 \x8Erger \x81"},
    {"and back", "Caf\x82 \x8Erger \x81", 437, 1252, "Caf\xE9 \xC4rger \xFC"},
    {"euro sign lacking in 437", "5 \x80", 1252, 437, "5 ?"},
    {"box drawing lacking in 1252", "\xB0\xC9", 437, 1252, "??"},
    {"to UTF-8", "\xE9t\xE9", 1252, 65001, "\xC3\xA9t\xC3\xA9"},
    {"invalid UTF-8 never throws", "a\xFF" "b", 65001, 1252, "a?b"},
    {"cut-off UTF-8 sequence", "ab\xC3", 65001, 1252, "ab?"},
    {"equal code pages keep every byte", "a\xFF\xC3", 65001, 65001, "a\xFF\xC3"},
    {"Shift-JIS to UTF-8", "\x93\xFA\x96\x7B", 932, 65001, "\xE6\x97\xA5\xE6\x9C\xAC"},
    {"DOS Cyrillic to Windows Cyrillic", "\x8F\xE0\xA8\xA2\xA5\xE2", 866, 1251, "\xCF\xF0\xE8\xE2\xE5\xF2"},
    {"central European", "\xB9\xE6", 1250, 852, "\xA5\x86"},
    {"unknown code page", "abc", 12345, 1252, ""},
};

TEST(ConvertCodePage, ByNumber) {
  for (const auto& c : Conversions) {
    SCOPED_TRACE(c.Why);
    EXPECT_EQ(ConvertCodePage(c.Text, c.From, c.To), c.Expected);
  }
}

TEST(ConvertCodePage, WesternRoundTripKeepsEveryCharacterBothPagesHold) {
  // Every byte of 437 whose character 1252 also has comes back unchanged.
  std::string all;
  // All 224 bytes from 0x20 to 0xFF, each one once.
  for (int b = 0x20; b < 0x100; ++b) all += static_cast<char>(b);
  std::string there = ConvertCodePage(all, 437, 1252);
  // An equal length shows every byte became exactly one byte in 1252, so positions line up for the
  // comparison below.
  ASSERT_EQ(there.size(), all.size());
  std::string back = ConvertCodePage(there, 1252, 437);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A byte that became '?' in 1252 cannot come back; only a real '?' is still checked.
    if (there[i] == '?' && all[i] != '?') continue; // lacking in 1252
    EXPECT_EQ(back[i], all[i]) << "byte " << std::hex << (static_cast<int>(all[i]) & 0xFF);
  }
}

TEST(WideText, AnsiToWideAndBack) {
  EXPECT_EQ(AnsiToWide("\xE9\x80", 1252), u"\u00E9\u20AC");
  EXPECT_EQ(WideToAnsi(u"\u00E9\u20AC", 1252), "\xE9\x80");
  // A character that 1252 lacks becomes '?'.
  EXPECT_EQ(WideToAnsi(u"\u65E5x", 1252), "?x");
  // A character outside the basic plane is one '?', a lone surrogate too.
  EXPECT_EQ(WideToAnsi(u"a\U0001F600b", 1252), "a?b");
  EXPECT_EQ(WideToAnsi(std::u16string(u"a") + char16_t(0xD800) + u"b", 65001), "a?b");
  EXPECT_EQ(AnsiToWide("", 437), u"");
  // An unknown code page gives an empty result rather than an error.
  EXPECT_EQ(AnsiToWide("x", 99999), u"");
}

// Sets the locale variables for one scope.
class TLocaleEnvironment {
public:
  TLocaleEnvironment(const char* all, const char* messages, const char* lang) {
    for (int i = 0; i < 3; ++i) {
      const char* old = std::getenv(Names[i]);
      // std::optional tells an unset variable from one set to an empty string, so the destructor
      // restores the exact previous state.
      FOld[i] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    Set(0, all);
    Set(1, messages);
    Set(2, lang);
  }
  ~TLocaleEnvironment() {
    // Unsets any variable that was unset before the scope.
    for (int i = 0; i < 3; ++i) Set(i, FOld[i] ? FOld[i]->c_str() : nullptr);
  }
  TLocaleEnvironment(const TLocaleEnvironment&) = delete;
  TLocaleEnvironment& operator=(const TLocaleEnvironment&) = delete;

private:
  // A null value unsets the variable instead of setting it empty.
  static void Set(int i, const char* value) {
    if (value)
      ::setenv(Names[i], value, 1);
    else
      ::unsetenv(Names[i]);
  }
  static constexpr const char* Names[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> FOld[3];
};

TEST(CodePage, AsciiLocaleCountsAsUtf8ForAnsiAndOem) {
  TLocaleEnvironment env("C", nullptr, nullptr);
  // Under the C locale, code pages 0 and 1 both report UTF-8.
  EXPECT_EQ(os::CharsetOfCodePage(0), "UTF-8");
  EXPECT_EQ(os::CharsetOfCodePage(1), "UTF-8");
  // A UTF-8 name goes to the OEM code page unchanged, byte for byte.
  EXPECT_EQ(ConvertCodePage("r\xC3\xA9sum\xC3\xA9.txt", 0, 1), "r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_EQ(ConvertCodePage("", 0, 1), "");
}

TEST(CodePage, DosCodePageFollowsTheLanguage) {
  // An unknown language and C both fall back to 437.
  const std::pair<const char*, unsigned> cases[] = {
      {"en_US.UTF-8", 437}, {"de_DE.UTF-8", 850}, {"pl_PL", 852}, {"ru_RU.KOI8-R", 866},
      {"ja_JP.eucJP", 932}, {"C", 437},           {"xx_YY", 437},
  };
  for (const auto& [locale, page] : cases) {
    SCOPED_TRACE(locale);
    // Only LANG is set, with LC_ALL and LC_MESSAGES unset.
    TLocaleEnvironment env(nullptr, nullptr, locale);
    EXPECT_EQ(os::DosCodePageOfLanguage(), page);
  }
}

TEST(LanguageId, FromLocaleName) {
  // An encoding or '@' suffix does not stop the match, a bare language name is accepted, and C,
  // POSIX and unknown names fall back to 0x0409.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"de_DE", 0x0407}, {"en_US.UTF-8", 0x0409}, {"en_GB", 0x0809}, {"fr_FR", 0x040C},
      {"fr_CA", 0x0C0C}, {"pl_PL", 0x0415},       {"es_ES", 0x0C0A}, {"de_AT@euro", 0x0C07},
      {"fr", 0x040C},    {"pt_BR.UTF-8", 0x0416}, {"C", 0x0409},     {"POSIX", 0x0409},
      {"C.UTF-8", 0x0409}, {"xx_YY", 0x0409},
  };
  for (const auto& [locale, id] : cases) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(os::LanguageIdOfLocale(locale), id);
  }
}

TEST(LanguageId, LcAllThenLcMessagesThenLang) {
  struct TCase {
    const char* All;
    const char* Messages;
    const char* Lang;
    std::uint16_t Id;
  };
  // LC_ALL wins over LC_MESSAGES, which wins over LANG. Empty values count as unset, and with
  // nothing set the result is 0x0409.
  const TCase cases[] = {
      {"fr_FR", "de_DE", "pl_PL", 0x040C},
      {nullptr, "de_DE", "pl_PL", 0x0407},
      {nullptr, nullptr, "pl_PL", 0x0415},
      {"", "", "en_GB", 0x0809},
      {nullptr, nullptr, nullptr, 0x0409},
  };
  for (const auto& c : cases) {
    // Each case is traced by its expected id.
    SCOPED_TRACE(c.Id);
    TLocaleEnvironment env(c.All, c.Messages, c.Lang);
    EXPECT_EQ(os::SystemLanguageId(), c.Id);
  }
}

} // namespace
} // namespace dv
