#pragma once
// Code page conversion of 8-bit text. Code page 0 is the ANSI code page (the locale's
// character set), 1 the OEM code page, other numbers are Windows code pages (437, 850,
// 1250 to 1258, 932, 65001 for UTF-8, ...). Nothing raises: invalid input becomes U+FFFD,
// a character the target lacks becomes '?', and an unknown code page gives empty text.

#include <string>

namespace dv {

std::u16string AnsiToWide(const std::string& text, unsigned codePage);
std::string WideToAnsi(const std::u16string& text, unsigned codePage);

// Re-encodes text from one code page to another; two code pages with the same character
// set return the text unchanged, byte for byte.
std::string ConvertCodePage(const std::string& text, unsigned fromCodePage, unsigned toCodePage);

} // namespace dv
