/*
 * Converts entry names between the archive's encodings and the system's character set, reduces
 * names to relative paths, and provides small process helpers: random file suffixes, ignoring the
 * file size signal, a worker count and a disk-full test. ArchiveNameToSystem and SystemNameToOem
 * first ask SystemIsByteTransparent and pass bytes through when it holds. Otherwise they call
 * Convert with the UTF-8 or OEM character set; the OEM set is picked from the locale's language.
 * EntryRawName works out the UTF-8 flag by comparing libzip's raw and strict readings of the same
 * name.
 */
#include "engine/EngineCommon.h"
#include "engine/WorkerPool.h"

#include "platform/LittleEndian.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <csignal>
#include <mutex>
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace dv::engine {

std::string TZipError::Text() {
  const char* text = zip_error_strerror(&FError);
  // A null text from libzip falls back to a fixed message, so the result is always a usable
  // string.
  return text ? text : "unknown error";
}

namespace {

std::string SystemCharset() {
  const char* codeset = nl_langinfo(CODESET);
  // Empty when nl_langinfo gives null; SystemIsByteTransparent treats empty as transparent, so no
  // conversion is tried.
  return codeset ? codeset : "";
}

bool SameCharset(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// The DOS code page Windows pairs with the locale's language.
const char* OemCharset() {
  const char* locale = setlocale(LC_CTYPE, nullptr); // a query, changes nothing
  std::string name = locale ? locale : "C";
  // The language is what comes before the first '_', '.' or '@': "de_DE.UTF-8" gives "de", while
  // "C" gives "C", which matches no entry and falls through to CP437.
  std::string language = name.substr(0, name.find_first_of("_.@"));
  static const struct {
    const char* Language;
    const char* Charset;
  } kMap[] = {
      {"en", "CP437"}, {"de", "CP850"}, {"fr", "CP850"}, {"es", "CP850"}, {"it", "CP850"}, {"pt", "CP850"},
      {"nl", "CP850"}, {"da", "CP850"}, {"sv", "CP850"}, {"nb", "CP850"}, {"no", "CP850"}, {"fi", "CP850"},
      {"is", "CP850"}, {"ca", "CP850"}, {"pl", "CP852"}, {"cs", "CP852"}, {"sk", "CP852"}, {"hu", "CP852"},
      {"hr", "CP852"}, {"sl", "CP852"}, {"ro", "CP852"}, {"ru", "CP866"}, {"uk", "CP866"}, {"be", "CP866"},
      {"bg", "CP866"}, {"el", "CP737"}, {"tr", "CP857"}, {"he", "CP862"}, {"ja", "CP932"}, {"ko", "CP949"},
  };
  // Chinese is split by region: a locale name containing "TW", such as "zh_TW.Big5", gives CP950,
  // and any other zh locale gives CP936.
  if (language == "zh") return name.find("TW") != std::string::npos ? "CP950" : "CP936";
  for (const auto& entry : kMap)
    if (language == entry.Language) return entry.Charset;
  return "CP437";
}

struct IconvClose {
  void operator()(void* cd) const noexcept { iconv_close(static_cast<iconv_t>(cd)); }
};

// Converts with '?' for what the target lacks; invalid input never fails.
std::string Convert(std::string_view text, const char* from, const std::string& to, bool fromUtf8) {
  iconv_t raw = iconv_open(to.c_str(), from);
  // When iconv cannot pair the two character sets, the text comes back unconverted rather than
  // failing.
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::unique_ptr<void, IconvClose> cd(raw);
  std::string out;
  // Four output bytes per input byte plus 16 usually finishes in one pass; on E2BIG the loop
  // appends what was produced and calls again, because iconv has already advanced in and inLeft.
  std::vector<char> buffer(text.size() * 4 + 16);
  std::string input(text);
  char* in = input.data();
  std::size_t inLeft = input.size();
  while (inLeft > 0) {
    char* outPtr = buffer.data();
    std::size_t outLeft = buffer.size();
    std::size_t rc = iconv(static_cast<iconv_t>(cd.get()), &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer.data(), static_cast<std::size_t>(outPtr - buffer.data()));
    // A result other than -1 means all remaining input was converted, so the loop ends.
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // An unconvertible or invalid character: one '?' for the whole character.
    std::size_t skip = 1;
    if (fromUtf8) {
      auto lead = static_cast<unsigned char>(*in);
      // For UTF-8 input the lead byte gives the character's length: 0xE2 gives 3 and 0xC3 gives 2,
      // while a stray continuation byte or other byte gives 1. Clamping to inLeft keeps a sequence
      // cut off at the end from stepping past the input.
      skip = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (skip > inLeft) skip = inLeft;
    }
    out.push_back('?');
    in += skip;
    inLeft -= skip;
  }
  return out;
}

} // namespace

bool SystemIsByteTransparent() {
  std::string charset = SystemCharset();
  return charset.empty() || SameCharset(charset, "UTF-8") || SameCharset(charset, "UTF8") ||
         SameCharset(charset, "ANSI_X3.4-1968") || SameCharset(charset, "ASCII") ||
         SameCharset(charset, "US-ASCII");
}

std::string ArchiveNameToSystem(std::string_view raw, bool utf8) {
  if (SystemIsByteTransparent()) return std::string(raw);
  bool ascii = true;
  for (char c : raw)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  // A name with no byte at or above 0x80 is returned as it is, without opening a converter.
  if (ascii) return std::string(raw);
  return Convert(raw, utf8 ? "UTF-8" : OemCharset(), SystemCharset(), utf8);
}

std::string SystemNameToOem(std::string_view name) {
  if (SystemIsByteTransparent()) return std::string(name);
  return Convert(name, SystemCharset().c_str(), OemCharset(), false);
}

bool EntryRawName(zip_t* archive, zip_uint64_t index, std::string& raw, bool& utf8) {
  const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
  if (!rawName) return false;
  raw = rawName;
  utf8 = false;
  bool ascii = true;
  for (char c : raw)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (!ascii) {
    // libzip 1.7 does not expose the UTF-8 flag; the strict reading converts only names
    // without it, so an unchanged strict name is a flagged one.
    const char* strict = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
    utf8 = strict && raw == strict;
  }
  return true;
}

std::string SafeRelativeName(std::string_view name, bool& changed) {
  changed = false;
  // The system stops at a NUL: "..\0/x" would climb while looking like a plain name here.
  if (const std::size_t nul = name.find('\0'); nul != std::string_view::npos) {
    name = name.substr(0, nul);
    changed = true;
  }
  std::vector<std::string_view> parts;
  // A leading separator only marks the name unsafe; the empty part before it is dropped by the
  // loop.
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) changed = true;
  std::size_t at = 0;
  // The `<=` also visits the part after the last separator. Trace "a/../b": "a" is pushed, ".."
  // pops it, then "b" is pushed, giving "b" with changed set; "../x" gives "x".
  while (at <= name.size()) {
    std::size_t end = name.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(at, end - at);
    if (part == "..") {
      // Resolved against the names before it; what would climb above the top is dropped.
      changed = true;
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string result;
  for (std::string_view part : parts) {
    if (!result.empty()) result.push_back('/');
    result.append(part);
  }
  return result;
}

std::string ShownName(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  // Each NUL becomes the two characters backslash and '0'; all other bytes are copied unchanged.
  for (char c : name) shown += c == '\0' ? std::string_view("\\0") : std::string_view(&c, 1);
  return shown;
}

std::string SideSuffix(const char* tag) {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    // No random source: still distinct within the process and from other processes.
    static std::atomic<std::uint64_t> counter{0};
    // The pid in the high bits separates processes, while the counter and the clock make
    // successive calls in one process differ.
    value = (static_cast<std::uint64_t>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull) ^
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char suffix[40];
  // Sixteen zero-padded hex digits follow the tag; with 40 bytes, a tag longer than 23 characters
  // gets its digits cut by snprintf.
  std::snprintf(suffix, sizeof suffix, "%s%016llx", tag, static_cast<unsigned long long>(value));
  return suffix;
}

void IgnoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // A disposition that is already set, whether a handler or ignore, is left alone; only the
    // default is replaced.
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGXFSZ, &ignore, nullptr);
    }
  });
}

unsigned WorkerCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may report 0 when the count is unknown, so at least one worker is
  // returned.
  return cores == 0 ? 1 : cores;
}

bool ErrnoIsDiskFull(int error) {
  // EFBIG is included because, with SIGXFSZ ignored, exceeding a file size limit shows up as this
  // error.
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

} // namespace dv::engine
