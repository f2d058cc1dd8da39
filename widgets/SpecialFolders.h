#pragma once
// The shell's special folder numbers mapped to this platform's places (desktop, home,
// documents and so on). Numbers with no place here answer empty, as do places that do not
// exist on this machine.

#include <string>

namespace dv {

// Top of the folder tree when no special root is asked for, or the asked one has no place.
inline constexpr const char* DefaultRootFolder = "/";

// The existing folder of a special folder number, or empty.
std::string SpecialFolderPath(int number);

// The number of the first special folder (0 to 255) whose place is the given folder,
// or -1.
int SpecialFolderOf(const std::string& folder);

} // namespace dv
