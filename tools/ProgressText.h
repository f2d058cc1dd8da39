#pragma once
// The text of dvzip's progress line, apart from the terminal it is drawn on.

#include "archive/Archive.h"

#include <cstddef>
#include <string>

namespace dv::tools {

// The line of `verb` after `seconds`: entries and bytes done of the totals, the rate, and the
// time left once 1% of the work is done (an estimate from less swings wildly). At most
// `width` - 1 characters: a line that reaches the last column wraps on some terminals, and a
// wrapped line cannot be taken back with a carriage return.
std::string ProgressText(const std::string& verb, const TProgress& progress, double seconds, std::size_t width);

// The width of the terminal on `fd`, or 80 when it is not known.
std::size_t TerminalWidth(int fd);

} // namespace dv::tools
