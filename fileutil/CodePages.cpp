/*
 * Converts 8-bit text between code pages by looking up each page's character set with
 * os::CharsetOfCodePage, then decoding to UTF-16 and encoding back. An unknown page or a failed
 * conversion returns empty text.
 */
#include "fileutil/CodePages.h"

#include "platform/CodePage.h"

namespace dv {

std::u16string AnsiToWide(const std::string& text, unsigned codePage) {
  std::u16string result;
  std::string charset = os::CharsetOfCodePage(codePage);
  if (charset.empty() || !os::DecodeText(text, charset, result)) return {};
  return result;
}

std::string WideToAnsi(const std::u16string& text, unsigned codePage) {
  std::string result;
  std::string charset = os::CharsetOfCodePage(codePage);
  if (charset.empty() || !os::EncodeText(text, charset, result)) return {};
  return result;
}

std::string ConvertCodePage(const std::string& text, unsigned fromCodePage, unsigned toCodePage) {
  std::string from = os::CharsetOfCodePage(fromCodePage);
  std::string to = os::CharsetOfCodePage(toCodePage);
  if (from.empty() || to.empty()) return {};
  // Equal character sets skip the UTF-16 round trip, which would turn invalid bytes into U+FFFD.
  if (from == to) return text;
  return WideToAnsi(AnsiToWide(text, fromCodePage), toCodePage);
}

} // namespace dv
