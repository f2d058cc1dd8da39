// RenameEntries of the zip back end: the directory editor does the work, without the
// engines, on the caller's thread.

#include "archive/ZipEditor.h"
#include "archive/dvZip.h"

namespace dv {

void DADIza::RenameEntries(std::string archiveName, TRenameRequests& renames, std::uintptr_t /*reserved*/) {
  RollBackInterruptedRename(archiveName, OnMessage);
  TZipEditor editor;
  editor.ApplyRenames(archiveName, renames, 0, OnProgress);
}

} // namespace dv
