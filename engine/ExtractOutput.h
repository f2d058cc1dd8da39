#pragma once
// Where extracted entries go: the file each entry is written to until it takes its name,
// the folders of recent entries kept open, and the rules for links and permissions.

#include "platform/FileDescriptor.h"
#include "platform/SaveFile.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace dv::engine {

using TFolder = std::shared_ptr<const os::TFileDescriptor>;

// An extracted file between its creation and its name. It is written unnamed (or under a
// side name where the file system has no unnamed files) and gets its name only once
// complete, so a kill, a full disk or a damaged entry leaves no partial file and never
// destroys the file it would have replaced. Created and written on a worker or on the
// calling thread; named on the calling thread, in archive order.
class TPendingFile {
public:
  // `folder` keeps the folder open until the commit, which may come after the engine has
  // moved on to other folders (null: `folderFd` outlives the file anyway).
  TPendingFile(TFolder folder, int folderFd, const std::string& leaf, bool exists, mode_t mode)
      : FFolder(std::move(folder)), FFolderFd(folderFd), FLeaf(leaf), FExists(exists),
        FFile(folderFd, leaf, mode, os::TSaveDurability::Atomic) {}

  // Creates the file; false when it cannot, with the reason in Error().
  bool Open() {
    FError = FFile.Open();
    return FError == 0;
  }
  int Fd() const noexcept { return FFile.Fd(); }
  bool Valid() const noexcept { return FFile.IsOpen(); }
  int Error() const noexcept { return FError; }
  int FolderFd() const noexcept { return FFolderFd; }
  const std::string& Leaf() const noexcept { return FLeaf; }
  // Names the file, replacing an existing one only when one was there when the entry was
  // prepared; 0 or an errno value. EEXIST: a file of its name appeared since (an earlier
  // entry of the same name); ReplaceFromNowOn() and a second Commit() replace it.
  int Commit() { return FFile.Commit(FExists); }
  void ReplaceFromNowOn() noexcept { FExists = true; }
  // Sets the permissions (never more than those it was created with) and the time before
  // the file is named.
  void SetModeAndTime();

  std::string Relative;  // the name below the extraction folder
  bool KeepMode = false; // a stored mode that is more restrictive than the created one holds
  int Stored = -1;
  int Created = -1;      // the permissions it was created with, when known
  std::int64_t Mtime = 0;

private:
  TFolder FFolder;
  int FFolderFd;
  std::string FLeaf;
  bool FExists;
  os::TSaveFile FFile;
  int FError = 0;
};

// Writes all of `data` into `fd`: the sink of an extracted entry. 0 (PK_OK), or PK_DISK
// with the errno value in writeErrno.
int WriteAll(int fd, const unsigned char* data, std::size_t size, int& writeErrno);

// Whether a link made at `depth` folders below the extraction folder and pointing to
// `target` resolves inside the extraction folder.
bool LinkStaysInside(const std::string& target, std::size_t depth);

// A name beside `leaf` for a link that is made before it replaces a file.
std::string SideName(const std::string& leaf);

// The process's umask as the kernel reports it; -1 when it does not say.
int ProcessUmask();

// How many more descriptors the process may open: its limit less those open now.
std::size_t FreeDescriptors();
inline bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// Open folders by their path below the extraction folder, the least recently used closed
// first.
class TFolderCache {
public:
  void SetCapacity(std::size_t capacity);
  // Closes what no pending file holds: for when descriptors run out.
  void Clear();
  TFolder Find(const std::string& path);
  void Add(const std::string& path, TFolder folder);

private:
  void DropOldest();
  std::size_t FCapacity = 128;
  std::list<std::pair<std::string, TFolder>> FOrder; // most recent first
  std::unordered_map<std::string, decltype(FOrder)::iterator> FByPath;
};

} // namespace dv::engine
