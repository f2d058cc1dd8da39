#pragma once
// Path, presence, directory, temporary file and file time helpers. Paths are 8-bit strings
// with '/' as the delimiter. Only CreateDirectoryTree raises; every other failure is an
// answer (false or an empty string).

#include <string>

#include "platform/DateTime.h"
#include "platform/Exception.h"

namespace dv {

class EUtilsError : public Exception {
public:
  using Exception::Exception;
};

class EFileUtilsError : public EUtilsError {
public:
  using EUtilsError::EUtilsError;
};

// Translatable message text.
inline constexpr const char* SUnableToCreateDirectory = "Unable to create directory";

// Which time stamp of a file to set. Linux keeps no creation time that can be set.
enum TFileTimeSlot { ftsLastAccess, ftsLastWrite, ftsCreation };

// The path without one trailing delimiter; the empty path stays empty.
std::string RemoveTrailingDelimiter(const std::string& path);

// True when the path names an existing directory.
bool DirectoryPresent(const std::string& path);

// True when a file or directory matches the name; '*' and '?' in its last component act
// as wildcards (dot files included).
bool FilePresent(const std::string& name);

// Creates the directory and its missing parents. True when it exists afterwards; false when
// a part cannot be created, and then *error, when given, holds the system's error code of
// the step that failed (ENOTDIR where a parent is a file, EEXIST where the name itself is
// one). A relative name is created below the current folder.
// Raises EFileUtilsError "Unable to create directory" for an empty name.
bool CreateDirectoryTree(const std::string& directory, int* error = nullptr);

// Creates a new empty file in the temporary folder (TMPDIR, else /tmp) named by the first
// three characters of the prefix, hexadecimal digits and ".TMP", and returns its full name;
// the caller owns the file. An empty string when no file could be made.
std::string MakeTempFileName(const std::string& prefix);

// Stores the value's fields as UTC into the chosen time stamp. False when the file is
// missing, the value is not a calendar date and time, or the slot cannot be set
// (ftsCreation always).
bool SetFileTimeFromDateTime(const std::string& fileName, TFileTimeSlot slot, const TDateTime& value);
bool SetFileModifiedTime(const std::string& fileName, const TDateTime& value);

} // namespace dv
