/*
 * Maps Windows code page numbers and language ids onto iconv charset names and the environment's
 * locale, and converts text between those charsets and UTF-16 with iconv. Code pages 0 and 1
 * resolve through the environment's locale, read with newlocale so the program's own setlocale has
 * no effect; a language table gives a DOS code page and language id for a locale name; a number
 * table names the other pages. DecodeText and EncodeText share one pattern: convert into a
 * growable buffer, double it on E2BIG, and put a replacement character in place of each
 * unconvertible input unit before going on.
 */
#include "platform/CodePage.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <memory>

namespace dv::os {
namespace {

struct TCodePageName {
  unsigned Number;
  const char* Charset;
};

// Searched linearly by CharsetOfCodePage; a number with no row here yields an empty name.
constexpr TCodePageName CodePageNames[] = {
    {437, "CP437"},       {737, "CP737"},       {775, "CP775"},       {850, "CP850"},
    {852, "CP852"},       {855, "CP855"},       {857, "CP857"},       {858, "CP858"},
    {860, "CP860"},       {861, "CP861"},       {862, "CP862"},       {863, "CP863"},
    {864, "CP864"},       {865, "CP865"},       {866, "CP866"},       {869, "CP869"},
    {874, "CP874"},       {932, "CP932"},       {936, "CP936"},       {949, "CP949"},
    {950, "CP950"},       {1250, "CP1250"},     {1251, "CP1251"},     {1252, "CP1252"},
    {1253, "CP1253"},     {1254, "CP1254"},     {1255, "CP1255"},     {1256, "CP1256"},
    {1257, "CP1257"},     {1258, "CP1258"},     {20127, "ASCII"},     {20866, "KOI8-R"},
    {21866, "KOI8-U"},    {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {51932, "EUC-JP"},    {51949, "EUC-KR"},    {54936, "GB18030"},   {65001, "UTF-8"},
};

// A language (and optionally a territory) with its Windows language id and DOS code page.
// The first row of a language without a territory is its default.
struct TLanguage {
  const char* Language;
  const char* Territory;
  std::uint16_t Id;
  unsigned DosCodePage;
};

// Row order matters: FindLanguage takes a row that matches both language and territory, otherwise
// the first territory-less row of the language, so "en_IN" gets the "en" default row with DOS code
// page 437.
constexpr TLanguage Languages[] = {
    {"en", "US", 0x0409, 437}, {"en", "GB", 0x0809, 850}, {"en", "AU", 0x0C09, 850},
    {"en", "CA", 0x1009, 850}, {"en", "NZ", 0x1409, 850}, {"en", "IE", 0x1809, 850},
    {"en", "ZA", 0x1C09, 437}, {"en", nullptr, 0x0409, 437},
    {"de", "DE", 0x0407, 850}, {"de", "CH", 0x0807, 850}, {"de", "AT", 0x0C07, 850},
    {"de", "LU", 0x1007, 850}, {"de", "LI", 0x1407, 850}, {"de", nullptr, 0x0407, 850},
    {"fr", "FR", 0x040C, 850}, {"fr", "BE", 0x080C, 850}, {"fr", "CA", 0x0C0C, 850},
    {"fr", "CH", 0x100C, 850}, {"fr", "LU", 0x140C, 850}, {"fr", nullptr, 0x040C, 850},
    {"es", "ES", 0x0C0A, 850}, {"es", "MX", 0x080A, 850}, {"es", "AR", 0x2C0A, 850},
    {"es", "CL", 0x340A, 850}, {"es", "CO", 0x240A, 850}, {"es", "US", 0x540A, 850},
    {"es", nullptr, 0x0C0A, 850},
    {"it", "IT", 0x0410, 850}, {"it", "CH", 0x0810, 850}, {"it", nullptr, 0x0410, 850},
    {"nl", "NL", 0x0413, 850}, {"nl", "BE", 0x0813, 850}, {"nl", nullptr, 0x0413, 850},
    {"pt", "BR", 0x0416, 850}, {"pt", "PT", 0x0816, 850}, {"pt", nullptr, 0x0816, 850},
    {"sv", "SE", 0x041D, 850}, {"sv", "FI", 0x081D, 850}, {"sv", nullptr, 0x041D, 850},
    {"zh", "TW", 0x0404, 950}, {"zh", "CN", 0x0804, 936}, {"zh", "HK", 0x0C04, 950},
    {"zh", "SG", 0x1004, 936}, {"zh", nullptr, 0x0804, 936},
    {"sr", "RS", 0x241A, 852}, {"sr", nullptr, 0x241A, 852},
    {"ar", nullptr, 0x0401, 720}, {"bg", nullptr, 0x0402, 866}, {"ca", nullptr, 0x0403, 850},
    {"cs", nullptr, 0x0405, 852}, {"da", nullptr, 0x0406, 850}, {"el", nullptr, 0x0408, 737},
    {"fi", nullptr, 0x040B, 850}, {"he", nullptr, 0x040D, 862}, {"hu", nullptr, 0x040E, 852},
    {"is", nullptr, 0x040F, 850}, {"ja", nullptr, 0x0411, 932}, {"ko", nullptr, 0x0412, 949},
    {"nb", nullptr, 0x0414, 850}, {"no", nullptr, 0x0414, 850}, {"nn", nullptr, 0x0814, 850},
    {"pl", nullptr, 0x0415, 852}, {"rm", nullptr, 0x0417, 850}, {"ro", nullptr, 0x0418, 852},
    {"ru", nullptr, 0x0419, 866}, {"hr", nullptr, 0x041A, 852}, {"sk", nullptr, 0x041B, 852},
    {"sq", nullptr, 0x041C, 852}, {"th", nullptr, 0x041E, 874}, {"tr", nullptr, 0x041F, 857},
    {"ur", nullptr, 0x0420, 720}, {"id", nullptr, 0x0421, 437}, {"uk", nullptr, 0x0422, 866},
    {"be", nullptr, 0x0423, 866}, {"sl", nullptr, 0x0424, 852}, {"et", nullptr, 0x0425, 775},
    {"lv", nullptr, 0x0426, 775}, {"lt", nullptr, 0x0427, 775}, {"fa", nullptr, 0x0429, 720},
    {"vi", nullptr, 0x042A, 1258}, {"hy", nullptr, 0x042B, 437}, {"eu", nullptr, 0x042D, 850},
    {"mk", nullptr, 0x042F, 866}, {"af", nullptr, 0x0436, 850}, {"ka", nullptr, 0x0437, 437},
    {"fo", nullptr, 0x0438, 850}, {"hi", nullptr, 0x0439, 437}, {"mt", nullptr, 0x043A, 437},
    {"ga", nullptr, 0x083C, 850}, {"ms", nullptr, 0x043E, 850}, {"kk", nullptr, 0x043F, 866},
    {"sw", nullptr, 0x0441, 437}, {"gl", nullptr, 0x0456, 850}, {"cy", nullptr, 0x0452, 850},
};

// Matching is exact and case-sensitive. "de_AT.UTF-8@euro" cuts to "de_AT", language "de",
// territory "AT", giving the 0x0C07 row; "C" matches no language and returns null.
const TLanguage* FindLanguage(const std::string& localeName) {
  // "ll_TT.charset@modifier": the language is up to '_', the territory up to '.' or '@'.
  std::string name = localeName.substr(0, localeName.find_first_of(".@"));
  std::string language = name.substr(0, name.find('_'));
  // Without '_' the territory is empty, and no row's territory is empty, so only a default row can
  // match.
  std::string territory = name.find('_') == std::string::npos ? "" : name.substr(name.find('_') + 1);
  const TLanguage* fallback = nullptr;
  for (const auto& row : Languages) {
    if (language != row.Language) continue;
    if (row.Territory == nullptr) {
      if (!fallback) fallback = &row;
    } else if (territory == row.Territory) {
      return &row;
    }
  }
  return fallback;
}

struct LocaleFree {
  void operator()(locale_t loc) const { freelocale(loc); }
};

// The character set of the environment's locale, whatever the program did with setlocale.
std::string EnvironmentCharset() {
  // newlocale with "" builds the locale from LC_ALL, LC_* and LANG without changing the process's
  // current locale; the unique_ptr frees it on every return.
  std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree> loc(newlocale(LC_ALL_MASK, "", nullptr));
  if (!loc) return "UTF-8";
  std::string charset = nl_langinfo_l(CODESET, loc.get());
  // glibc's C and POSIX locales report ANSI_X3.4-1968; that, ASCII or an empty codeset count as
  // UTF-8.
  if (charset.empty() || charset == "ANSI_X3.4-1968" || charset == "ASCII") return "UTF-8";
  return charset;
}

// Only these two spellings count; "utf-8" or "UTF8" do not.
bool IsUtf8(const std::string& charset) { return charset == "UTF-8" || charset == "utf8"; }

struct IconvClose {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};
using IconvPtr = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose>;

IconvPtr OpenIconv(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  // iconv_open reports failure as (iconv_t)-1, not null, so that is turned into an empty pointer
  // here.
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return IconvPtr(cd);
}

// Naming the byte order keeps iconv from writing a byte order mark and matches how char16_t lies
// in memory.
constexpr const char* Utf16Name = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

} // namespace

std::string CharsetOfCodePage(unsigned codePage) {
  if (codePage == 0) return EnvironmentCharset();
  if (codePage == 1) {
    std::string ansi = EnvironmentCharset();
    if (IsUtf8(ansi)) return ansi;
    // The recursion ends at once, because every DOS code page in the language table, and the
    // default 437, is neither 0 nor 1; a page without a row in CodePageNames, such as 720, makes
    // the result empty.
    return CharsetOfCodePage(DosCodePageOfLanguage());
  }
  for (const auto& row : CodePageNames)
    if (row.Number == codePage) return row.Charset;
  return {};
}

bool AnsiCodePageIsUtf8() { return IsUtf8(EnvironmentCharset()); }

unsigned DosCodePageOfLanguage() {
  const TLanguage* language = FindLanguage(MessagesLocaleName());
  // 437 when the locale's language has no row, as for "C".
  return language ? language->DosCodePage : 437;
}

std::string MessagesLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // An empty variable is skipped just like an unset one.
    if (value && *value) return value;
  }
  return "C";
}

std::uint16_t LanguageIdOfLocale(const std::string& localeName) {
  const TLanguage* language = FindLanguage(localeName);
  // 0x0409 for any locale name without a matching row.
  return language ? language->Id : 0x0409;
}

std::uint16_t SystemLanguageId() { return LanguageIdOfLocale(MessagesLocaleName()); }

bool DecodeText(const std::string& text, const std::string& charset, std::u16string& result) {
  result.clear();
  IconvPtr cd = OpenIconv(Utf16Name, charset.c_str());
  if (!cd) return false;
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  // One UTF-16 unit per input byte plus slack covers single-byte charsets; multi-byte ones need
  // fewer units, and E2BIG grows the buffer otherwise.
  std::u16string buffer(text.size() + 16, u'\0');
  size_t used = 0;
  // Empty text skips the loop, so the result is empty and the call still returns true.
  while (inLeft > 0) {
    char* out = reinterpret_cast<char*>(buffer.data() + used);
    size_t outLeft = (buffer.size() - used) * sizeof(char16_t);
    size_t rc = iconv(cd.get(), &in, &inLeft, &out, &outLeft);
    // used is recomputed from what iconv left in outLeft, so units converted before an error are
    // kept.
    used = buffer.size() - outLeft / sizeof(char16_t);
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      // Resizing keeps the units already converted, and the next pass recomputes out from used.
      buffer.resize(buffer.size() * 2);
    } else if (errno == EILSEQ || errno == EINVAL) {
      // An invalid or cut-off sequence: one replacement character per offending byte.
      if (used == buffer.size()) buffer.resize(buffer.size() * 2);
      buffer[used++] = u'\uFFFD';
      ++in;
      --inLeft;
      // Resetting the conversion state lets a stateful charset restart cleanly after the skipped
      // byte.
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    } else {
      // Any other error stops conversion; the units made so far are still returned, with true.
      break;
    }
  }
  buffer.resize(used);
  result = std::move(buffer);
  return true;
}

bool EncodeText(const std::u16string& text, const std::string& charset, std::string& result) {
  result.clear();
  IconvPtr cd = OpenIconv(charset.c_str(), Utf16Name);
  if (!cd) return false;
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
  size_t inLeft = text.size() * sizeof(char16_t);
  // Two bytes per UTF-16 unit plus slack; longer encodings are handled by doubling on E2BIG.
  std::string buffer(text.size() * 2 + 16, '\0');
  size_t used = 0;
  auto flush = [&] {
    // Ends a stateful encoding's shift sequence.
    for (;;) {
      char* out = buffer.data() + used;
      size_t outLeft = buffer.size() - used;
      size_t rc = iconv(cd.get(), nullptr, nullptr, &out, &outLeft);
      used = buffer.size() - outLeft;
      // Ends on success, or on any error other than E2BIG, which is ignored.
      if (rc != static_cast<size_t>(-1) || errno != E2BIG) return;
      buffer.resize(buffer.size() * 2);
    }
  };
  while (inLeft > 0) {
    char* out = buffer.data() + used;
    size_t outLeft = buffer.size() - used;
    size_t rc = iconv(cd.get(), &in, &inLeft, &out, &outLeft);
    used = buffer.size() - outLeft;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      buffer.resize(buffer.size() * 2);
    } else if (errno == EILSEQ || errno == EINVAL) {
      // A character the target lacks (or a lone surrogate): the default character '?'.
      flush();
      if (used + 1 > buffer.size()) buffer.resize(buffer.size() * 2);
      buffer[used++] = '?';
      char16_t unit;
      // The unit is copied out with memcpy rather than read through a cast pointer.
      std::memcpy(&unit, in, sizeof unit);
      size_t skip = sizeof(char16_t);
      // A high surrogate followed by a low one is one character the target lacks, so both units
      // give a single '?'; U+1F600 (D83D DE00) into ASCII yields one '?', while a lone surrogate
      // skips one unit.
      if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 2 * sizeof(char16_t)) {
        char16_t next;
        std::memcpy(&next, in + sizeof(char16_t), sizeof next);
        if (next >= 0xDC00 && next <= 0xDFFF) skip *= 2;
      }
      in += skip;
      inLeft -= skip;
    } else {
      break;
    }
  }
  // Appends any closing shift sequence the output still needs.
  flush();
  buffer.resize(used);
  result = std::move(buffer);
  return true;
}

} // namespace dv::os
