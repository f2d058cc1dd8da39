#include "fileutil/FileUtils.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "platform/FileSystem.h"

namespace dv {

std::string RemoveTrailingDelimiter(const std::string& path) {
  // '/' is never the trail byte of a multi-byte character in the locales' character sets
  // (UTF-8, Shift-JIS, GBK, Big5, ...), so the last byte decides.
  if (!path.empty() && path.back() == os::PathDelimiter) return path.substr(0, path.size() - 1);
  return path;
}

bool DirectoryPresent(const std::string& path) { return !path.empty() && os::IsDirectory(path); }

bool FilePresent(const std::string& name) {
  if (name.empty()) return false;
  auto slash = name.find_last_of(os::PathDelimiter);
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last.find_first_of("*?") == std::string::npos) return os::PathExists(name);
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  return os::AnyEntryMatches(folder, last);
}

namespace {

// 0 once the directory exists, else the system's error code of the step that failed.
int MakeDirectoryTree(const std::string& directory) {
  std::string name = directory;
  while (name.size() > 1 && name.back() == os::PathDelimiter) name.pop_back();
  if (name == "/") return 0;
  if (DirectoryPresent(name)) return 0;
  // The walk up stops at the root or, for a relative name, at the current folder.
  auto slash = name.find_last_of(os::PathDelimiter);
  if (slash != std::string::npos) {
    std::string parent = slash == 0 ? "/" : name.substr(0, slash);
    // A parent that exists as a file is what stops this one: it is not a directory.
    if (const int error = MakeDirectoryTree(parent); error != 0) return error == EEXIST ? ENOTDIR : error;
  }
  const int error = os::MakeDirectory(name);
  return error == EEXIST && DirectoryPresent(name) ? 0 : error;
}

} // namespace

bool CreateDirectoryTree(const std::string& directory, int* error) {
  if (directory.empty()) throw EFileUtilsError(SUnableToCreateDirectory);
  const int failure = MakeDirectoryTree(directory);
  if (error) *error = failure;
  return failure == 0;
}

std::string MakeTempFileName(const std::string& prefix) {
  std::string folder = os::TempFolder();
  if (!os::IsDirectory(folder)) return {};
  if (folder != "/") folder += os::PathDelimiter;
  std::string stem = folder + prefix.substr(0, 3);
  // Start at a number that differs between processes and calls, then count up on a
  // collision, as many numbers as four hexadecimal digits hold.
  auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
              static_cast<unsigned>(::getpid()) * 2654435761u;
  for (unsigned attempt = 0; attempt < 0x10000; ++attempt) {
    unsigned number = (seed + attempt) & 0xFFFF;
    if (number == 0) continue;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%X", number);
    std::string candidate = stem + digits + ".TMP";
    int error = os::CreateNewFile(candidate);
    if (error == 0) return candidate;
    if (error != EEXIST) return {};
  }
  return {};
}

bool SetFileTimeFromDateTime(const std::string& fileName, TFileTimeSlot slot, const TDateTime& value) {
  if (slot == ftsCreation || fileName.empty() || !os::PathExists(fileName)) return false;
  if (!value.IsValid()) return false;
  std::tm fields{};
  fields.tm_year = value.Year - 1900;
  fields.tm_mon = value.Month - 1;
  fields.tm_mday = value.Day;
  fields.tm_hour = value.Hour;
  fields.tm_min = value.Minute;
  fields.tm_sec = value.Second;
  // The fields are stored as they stand, read as UTC: no time zone is applied.
  std::time_t seconds = ::timegm(&fields);
  return os::SetFileTime(fileName, slot == ftsLastWrite, seconds, value.Millisecond * 1000000L);
}

bool SetFileModifiedTime(const std::string& fileName, const TDateTime& value) {
  return SetFileTimeFromDateTime(fileName, ftsLastWrite, value);
}

} // namespace dv
