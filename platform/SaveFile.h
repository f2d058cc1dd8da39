#pragma once
// The one way to save a file: it is made beside its target, written, flushed when asked, put
// in place by a single rename (or link) and its folder flushed, so that the target is never
// seen half-written; a file that is not committed is removed.
//
// The commit rule: once the rename has happened the commit has succeeded, since the new
// content is in place and reporting a failure would say the opposite. A folder flush that
// fails afterwards only means a crash could still bring back the old name. A caller that
// destroys something on the strength of the commit (a move that deletes its source) must
// therefore check FolderFlushed() and keep what it would have destroyed.
//
// Objects share nothing: distinct ones may be used on distinct threads.

#include <sys/types.h>

#include <string>

#include "platform/FileDescriptor.h"

namespace dv::os {

// Flushed: the file is flushed to disk before it is named and its folder after.
// Atomic: neither; the target still never shows a partial file (extraction of many files).
enum class TSaveDurability { Flushed, Atomic };

// Where a call failed; None while nothing has.
enum class TSaveStep { None, Create, Flush, Name, Close, Rename };

class TSaveFile {
public:
  // The target as a path (its folder is opened by path when needed).
  TSaveFile(std::string target, mode_t mode, TSaveDurability durability = TSaveDurability::Flushed);
  // The target as a name (no '/') inside an open folder; the caller keeps folderFd open
  // until the commit or the destructor.
  TSaveFile(int folderFd, std::string leaf, mode_t mode, TSaveDurability durability);
  // Abandons: removes a named side file; an unnamed one just closes.
  ~TSaveFile();
  TSaveFile(const TSaveFile&) = delete;
  TSaveFile& operator=(const TSaveFile&) = delete;

  // Creates the file, open for reading and writing; 0 or the errno value (EBUSY while a file
  // is already in progress). Where the file system allows it the file has no name until the
  // commit (O_TMPFILE in the target's folder); elsewhere it is a side file named "." + the
  // first 200 bytes of the leaf + ".dv" + 16 random hex digits, created exclusively and never
  // through a symbolic link. It gets `mode`, less the umask.
  int Open() noexcept;
  // The file to write; -1 before Open, after Commit and once abandoned.
  int Fd() const noexcept { return FFile.Get(); }
  bool IsOpen() const noexcept { return FFile.IsOpen(); }

  // Puts the complete file in the target's place; 0 or the errno value, with FailedStep()
  // telling which step failed. With replace an existing target is replaced in one step;
  // without, an existing target makes it fail with EEXIST and the file stays ours, so the
  // caller may ask again with replace. Flushed: fsync before naming, the folder after. The
  // descriptor is closed, and the close's error reported, before the target can change
  // for good; on any failure the target is as it was. A file whose flush or close failed is
  // discarded (EBADF on a further commit).
  int Commit(bool replace) noexcept;
  TSaveStep FailedStep() const noexcept { return FFailedStep; }
  // After a successful Flushed commit: whether the folder flush succeeded (see the rule
  // above), and otherwise its errno value. False, with 0, after an Atomic commit.
  bool FolderFlushed() const noexcept { return FFolderFlushed; }
  int FolderFlushError() const noexcept { return FFolderFlushError; }

  // As the destructor, early; the object may Open again.
  void Abandon() noexcept;

private:
  int Folder() const noexcept { return FAtForm ? FFolderFd : FOwnFolder.Get(); }
  int Fail(TSaveStep step, int error) noexcept;
  int MakeSideName(std::string& name) const noexcept;
  int LinkFile(const std::string& name) const noexcept;
  int LinkToSideName() noexcept;
  int RenameNoReplace() const noexcept;
  void FlushFolder() noexcept;

  std::string FFolderPath; // the path form's folder, opened into FOwnFolder by Open
  std::string FLeaf;
  bool FAtForm = false;
  int FFolderFd = -1; // the caller's folder (AT_FDCWD too) in the at-form
  TFileDescriptor FOwnFolder;
  mode_t FMode;
  TSaveDurability FDurability;
  TFileDescriptor FFile;
  std::string FSideName; // empty while the file has no name
  TSaveStep FFailedStep = TSaveStep::None;
  bool FFolderFlushed = false;
  int FFolderFlushError = 0;
};

} // namespace dv::os
