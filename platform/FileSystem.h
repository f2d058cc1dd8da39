#pragma once
// Thin wrappers over the POSIX file services that the file utilities and the tools use.
// Paths are 8-bit strings passed to the system unchanged. Failures are answers (false,
// an errno value or an empty result), never exceptions.

#include <cstdint>
#include <string>
#include <vector>

namespace dv::os {

inline constexpr char PathDelimiter = '/';

// True when a file system entry of that name exists (a dangling symbolic link counts).
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);

// The names of a folder's entries, "." and ".." left out, in byte order.
// Empty when the folder cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);

// True when an entry of the folder (dot files included) matches the pattern, where only
// '*' and '?' are wildcards; every other byte matches itself.
bool AnyEntryMatches(const std::string& folder, const std::string& pattern);

// mkdir with mode 0777 (the umask applies); 0 or the errno value.
int MakeDirectory(const std::string& path);

// The folder named by TMPDIR, else /tmp, without a trailing delimiter.
std::string TempFolder();

// Creates an empty file that must not exist yet (O_CREAT | O_EXCL); 0 or the errno value.
int CreateNewFile(const std::string& path);

// Sets the last-access or the last-write time, leaving the other one as it is.
bool SetFileTime(const std::string& path, bool lastWrite, std::int64_t secondsSinceEpoch, long nanoseconds);

// Reads the last-write time; false when the entry cannot be read.
bool GetFileModifiedTime(const std::string& path, std::int64_t& secondsSinceEpoch, long& nanoseconds);

// Whether the owner may write the file, and adding that permission (nothing else changes).
bool IsOwnerWritable(const std::string& path);
bool AddOwnerWritePermission(const std::string& path);

// rename(2); with noReplace an existing destination is kept and EEXIST comes back.
// 0 or the errno value.
int RenameEntry(const std::string& from, const std::string& to, bool noReplace);

// Copies a regular file's bytes, permissions and times to a new file beside `to`, flushes
// it to disk and puts it in place in one step (TSaveFile); with noReplace an existing `to`
// is kept and EEXIST comes back. 0 or the errno value (EISDIR for a folder, ENXIO for a pipe,
// socket or device); a partial copy is removed. When the copy is in place but its folder
// could not be flushed, the flush's errno comes back although `to` stays: a move must then
// keep its source.
int CopyFileDurably(const std::string& from, const std::string& to, bool noReplace);

// unlink(2); 0 or the errno value.
int RemoveFile(const std::string& path);

// The process's current folder, empty when it cannot be read.
std::string CurrentFolder();

// The system's text for an errno value.
std::string ErrorText(int error);

} // namespace dv::os
