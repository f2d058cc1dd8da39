/*
 * Moves a file by renaming it, or by copying and then deleting it when the rename crosses file
 * systems, and tries numbered names while the destination is taken; a failed move raises
 * EFileError.
 */
#include "fileutil/FilesTools.h"

#include <cerrno>

#include "fileutil/FileUtils.h"
#include "platform/FileSystem.h"

namespace dv {
namespace {

// "dir/stem.ext" becomes "dir/stem (N).ext"; a leading dot does not start an extension.
std::string NumberedName(const std::string& name, unsigned number) {
  auto slash = name.find_last_of(os::PathDelimiter);
  std::size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
  auto dot = name.find_last_of('.');
  // A dot at or before the file name's start is no extension: "a.b/c" gives "a.b/c (2)", "d/.rc"
  // gives "d/.rc (2)", "d/x.txt" gives "d/x (2).txt".
  if (dot == std::string::npos || dot <= fileStart) dot = name.size();
  return name.substr(0, dot) + " (" + std::to_string(number) + ")" + name.substr(dot);
}

// Moves to exactly this name; EEXIST when noReplace and the name is taken.
int MoveTo(const std::string& source, const std::string& destination, bool noReplace) {
  int error = os::RenameEntry(source, destination, noReplace);
  if (error != EXDEV) return error;
  // EXDEV means different file systems; the source is removed only once the copy succeeded.
  error = os::CopyFileDurably(source, destination, noReplace);
  if (error != 0) return error;
  return os::RemoveFile(source);
}

} // namespace

void ShellMoveFile(void* /*ownerWindow*/, const std::string& source, const std::string& destination,
                   bool renameOnCollision) {
  if (source.empty() || destination.empty() || !os::PathExists(source)) throw EFileError(SFileErrorDuringTransfer);
  int error = MoveTo(source, destination, renameOnCollision);
  // Numbered tries never replace; the loop stops at the first answer other than EEXIST, or after
  // number 99999.
  for (unsigned number = 2; renameOnCollision && error == EEXIST && number < 100000; ++number)
    error = MoveTo(source, NumberedName(destination, number), true);
  if (error != 0) throw EFileError(SFileErrorDuringTransfer);
}

bool ClearReadOnlyAttribute(const std::string& fileName) {
  if (!FilePresent(fileName)) return false;
  return os::AddOwnerWritePermission(fileName);
}

} // namespace dv
