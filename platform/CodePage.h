#pragma once
// Windows code page numbers and language ids on top of iconv and the C library's locale.
// Code page 0 is the ANSI code page: the character set of the environment's locale (a plain
// ASCII "C" locale counts as UTF-8, the character set of Linux file names in practice). Code
// page 1 is the OEM code page: the ANSI one when that is UTF-8, otherwise the DOS code page
// paired with the locale's language. Other numbers are Windows code pages.

#include <cstdint>
#include <string>

namespace dv::os {

// The iconv name of a code page number, or empty when the number is not known.
std::string CharsetOfCodePage(unsigned codePage);

// Whether the ANSI code page (code page 0) is UTF-8.
bool AnsiCodePageIsUtf8();

// The DOS code page that goes with the environment's language (437 for English, 850 for
// most western European languages, ...).
unsigned DosCodePageOfLanguage();

// The environment's locale name (LC_ALL, then LC_MESSAGES, then LANG), "C" when none is set.
std::string MessagesLocaleName();

// The Windows language id of a locale name such as "de_DE.UTF-8"; 0x0409 for C and POSIX.
std::uint16_t LanguageIdOfLocale(const std::string& localeName);

// The language id of the environment's locale.
std::uint16_t SystemLanguageId();

// Decodes 8-bit text of a character set to UTF-16; bytes that are not valid in it become
// U+FFFD. False when iconv does not know the character set.
bool DecodeText(const std::string& text, const std::string& charset, std::u16string& result);

// Encodes UTF-16 text into a character set; characters that it lacks become '?'.
// False when iconv does not know the character set.
bool EncodeText(const std::u16string& text, const std::string& charset, std::string& result);

} // namespace dv::os
