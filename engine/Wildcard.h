#pragma once
// The engines' own byte-wise wildcard matcher: '*', '?', '[...]' with ranges and '[!...]'.
// A bracket holding one byte matches that byte, so "a[[]1][-]b" matches "a[1]-b" literally.
// '*' also matches '/', so a pattern reaches into folders. Case folding touches ASCII only.

#include <string>
#include <string_view>

namespace dv::engine {

bool WildMatch(std::string_view pattern, std::string_view name, bool ignoreCase);

// True when the text holds '*', '?' or '['.
bool HasWildcards(std::string_view text);

} // namespace dv::engine
