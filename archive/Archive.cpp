/*
 * Joins an archive item's folder and file parts into one name, and gives TArchive's virtual
 * operations bodies that return without acting.
 */
#include "archive/Archive.h"

namespace dv {

std::string TArchiveItem::FullName() const {
  // The top of the archive gives the bare name: "a.txt", not "/a.txt".
  if (Path == "/") return Name;
  std::string full = Path;
  // A folder without its final '/' gets one: "docs" and "x.txt" give "docs/x.txt"; an empty Path
  // gives "/x.txt".
  if (full.empty() || full.back() != '/') full += '/';
  return full + Name;
}

// The base class does nothing: each back end overrides what it supports.
void TArchive::List(std::string, TArchiveItems&) {}
void TArchive::ExtractFile(std::string, std::string, std::string, bool) {}
void TArchive::AddFile(std::string, std::string) {}
void TArchive::Test(std::string) {}
void TArchive::RenameEntries(std::string, TRenameRequests&, std::uintptr_t) {}
void TArchive::RemoveFile(std::string, std::string) {}
void TArchive::CreateEmpty(std::string) {}
void TArchive::ExtractAll(std::string, std::string) {}
void TArchive::AddFolder(std::string, std::string) {}

} // namespace dv
