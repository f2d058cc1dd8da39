#include "engine/Wildcard.h"

namespace dv::engine {
namespace {

unsigned char Fold(unsigned char c, bool ignoreCase) {
  return (ignoreCase && c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Matches one byte against the set that starts just after '[' at pattern[at]. Sets `end`
// to the index after the closing ']'. Returns false in `valid` when there is no closing
// ']': the '[' is then an ordinary byte.
bool MatchSet(std::string_view pattern, std::size_t at, unsigned char c, bool ignoreCase, std::size_t& end,
              bool& valid) {
  std::size_t i = at;
  bool negate = false;
  if (i < pattern.size() && pattern[i] == '!') {
    negate = true;
    ++i;
  }
  const std::size_t first = i;
  bool matched = false;
  const unsigned char fc = Fold(c, ignoreCase);
  // A ']' right after the opening (or after '!') belongs to the set.
  while (i < pattern.size() && (pattern[i] != ']' || i == first)) {
    auto lo = static_cast<unsigned char>(pattern[i]);
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      auto hi = static_cast<unsigned char>(pattern[i + 2]);
      if (lo <= c && c <= hi) matched = true;
      if (ignoreCase) {
        // Compare both case forms of an ASCII letter with the range.
        unsigned char lower = fc;
        unsigned char upper = (lower >= 'a' && lower <= 'z') ? static_cast<unsigned char>(lower - 'a' + 'A') : lower;
        if ((lo <= lower && lower <= hi) || (lo <= upper && upper <= hi)) matched = true;
      }
      i += 3;
    } else {
      if (Fold(lo, ignoreCase) == fc) matched = true;
      ++i;
    }
  }
  if (i >= pattern.size()) {
    valid = false;
    return false;
  }
  valid = true;
  end = i + 1;
  return matched != negate;
}

} // namespace

bool HasWildcards(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

bool WildMatch(std::string_view pattern, std::string_view name, bool ignoreCase) {
  std::size_t p = 0, n = 0;
  // Where to resume after the last '*': pattern index after it, and the name index it took.
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    const auto c = static_cast<unsigned char>(name[n]);
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        starP = ++p;
        starN = n;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++n;
        continue;
      }
      if (pc == '[') {
        std::size_t end = 0;
        bool valid = false;
        bool ok = MatchSet(pattern, p + 1, c, ignoreCase, end, valid);
        if (valid) {
          if (ok) {
            p = end;
            ++n;
            continue;
          }
        } else if (c == '[') {
          ++p;
          ++n;
          continue;
        }
      } else if (Fold(static_cast<unsigned char>(pc), ignoreCase) == Fold(c, ignoreCase)) {
        ++p;
        ++n;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    p = starP;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

} // namespace dv::engine
