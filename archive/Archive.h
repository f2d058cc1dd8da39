#pragma once
// The format-neutral archive: the abstract TArchive, its listing items and the archive
// exception tree. The zip back end (DADIza) is the one implementation.

#include "platform/Exception.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dv {

class TArchiveItem {
public:
  std::string Name;  // file part only
  std::string Path;  // folder part ending in '/', or "/" at the top of the archive
  std::uint64_t Size = 0;   // uncompressed, in bytes
  std::string CRC;   // 8 lower-case hex digits

  // Path + Name, or Name alone when the entry sits at the top of the archive.
  std::string FullName() const;
};

// A list of item references. Items are shared, so dropping the list never frees an item
// that someone else still holds.
class TArchiveItems {
public:
  using ItemRef = std::shared_ptr<TArchiveItem>;
  using TSink = std::function<void(const TArchiveItem&)>;

  TArchiveItems() = default;
  // A list that keeps nothing: each item is handed to `sink` as it is added, so that a
  // listing of any length is written out in constant memory.
  explicit TArchiveItems(TSink sink) : FSink(std::move(sink)) {}

  std::size_t Count() const noexcept { return FList.size(); }
  bool Empty() const noexcept { return FList.empty(); }
  bool Streams() const noexcept { return static_cast<bool>(FSink); }
  void Add(ItemRef item) {
    if (FSink) FSink(*item);
    else FList.push_back(std::move(item));
  }
  void Add(TArchiveItem&& item) {
    if (FSink) FSink(item);
    else FList.push_back(std::make_shared<TArchiveItem>(std::move(item)));
  }
  void Clear() noexcept { FList.clear(); }
  // Raises std::out_of_range for an index outside 0..Count()-1.
  TArchiveItem& Items(std::size_t index) const { return *FList.at(index); }
  ItemRef Ref(std::size_t index) const { return FList.at(index); }

  auto begin() const { return FList.begin(); }
  auto end() const { return FList.end(); }

private:
  std::vector<ItemRef> FList;
  TSink FSink;
};

// One rename of RenameEntries: a file, or a folder path when OldName has no file part.
struct TRenameRequest {
  std::string OldName;
  std::string NewName;
  std::int32_t DateTime = 0; // MS-DOS date (high 16 bits) and time (low 16 bits); 0 keeps
};
using TRenameRequests = std::vector<TRenameRequest*>; // the caller owns the requests

// How far a long operation has come: entries and bytes done of the totals (a total of 0:
// not known yet).
struct TProgress {
  std::uint64_t EntriesDone = 0, EntriesTotal = 0;
  std::uint64_t BytesDone = 0, BytesTotal = 0;
};
using TProgressObserver = std::function<void(const TProgress&)>;

class TArchive {
public:
  std::int32_t CompressionLevel = 0;
  TArchiveItems* Listing = nullptr;
  std::function<void(const std::string& line)> OnMessage;
  std::function<void(const std::string& archive, const std::string& entry, const std::string& message)>
      OnTestMessage;
  std::string TempDir;
  // Asked for the password of an encrypted entry (possibly again after a wrong one); true
  // with a non-empty password supplies it, anything else skips the entry.
  std::function<bool(const std::string& entry, std::string& password)> OnPassword;
  // Hears how far testing, extracting, adding and renaming have come, often (every entry or
  // block); on the worker thread of the engine call, or on the caller's for a rename.
  TProgressObserver OnProgress;

  TArchive() = default;
  virtual ~TArchive() = default;
  TArchive(const TArchive&) = delete;
  TArchive& operator=(const TArchive&) = delete;

  virtual void List(std::string archiveName, TArchiveItems& items);
  virtual void ExtractFile(std::string archiveName, std::string entryName, std::string destFolder, bool withPath);
  virtual void AddFile(std::string archiveName, std::string fileName);
  virtual void Test(std::string archiveName);
  virtual void RenameEntries(std::string archiveName, TRenameRequests& renames, std::uintptr_t reserved);
  virtual void RemoveFile(std::string archiveName, std::string entryName);
  virtual void CreateEmpty(std::string archiveName);
  virtual void ExtractAll(std::string archiveName, std::string destFolder);
  virtual void AddFolder(std::string folder, std::string archiveName); // folder first
};

// Root of the archive exceptions. ArchiveName and FileName are filled by the result mapping.
class EArchiveException : public Exception {
public:
  using Exception::Exception;
  std::string ArchiveName;
  std::string FileName;
};

#define DV_ARCHIVE_EXCEPTION(Name, Parent) \
  class Name : public Parent {             \
  public:                                  \
    using Parent::Parent;                  \
  }

DV_ARCHIVE_EXCEPTION(ECorrupted, EArchiveException);
DV_ARCHIVE_EXCEPTION(EError, EArchiveException);
DV_ARCHIVE_EXCEPTION(EMemoryError, EArchiveException);
DV_ARCHIVE_EXCEPTION(EADiskFull, EArchiveException);
DV_ARCHIVE_EXCEPTION(ESystemError, EArchiveException);

DV_ARCHIVE_EXCEPTION(EFileNotFound, EError);
DV_ARCHIVE_EXCEPTION(EFileExist, EError);
DV_ARCHIVE_EXCEPTION(ENoFileSpecified, EError);
DV_ARCHIVE_EXCEPTION(EPathExist, EError);

DV_ARCHIVE_EXCEPTION(EPK_ERR, ECorrupted);
DV_ARCHIVE_EXCEPTION(EPK_BADERR, ECorrupted);
DV_ARCHIVE_EXCEPTION(EPK_EOF, ECorrupted);
DV_ARCHIVE_EXCEPTION(EPK_MEM, EMemoryError);
DV_ARCHIVE_EXCEPTION(EPK_MEM2, EMemoryError);
DV_ARCHIVE_EXCEPTION(EPK_MEM3, EMemoryError);
DV_ARCHIVE_EXCEPTION(EPK_MEM4, EMemoryError);
DV_ARCHIVE_EXCEPTION(EPK_NOZIP, EError);
DV_ARCHIVE_EXCEPTION(EPK_FIND, EError);
DV_ARCHIVE_EXCEPTION(EPK_BADPWD, EError);
DV_ARCHIVE_EXCEPTION(EPK_PARAM, ESystemError);
DV_ARCHIVE_EXCEPTION(EPK_DISK, EADiskFull);

DV_ARCHIVE_EXCEPTION(EZE_EOF, ECorrupted);
DV_ARCHIVE_EXCEPTION(EZE_FORM, ECorrupted);
DV_ARCHIVE_EXCEPTION(EZE_TEST, ECorrupted);
DV_ARCHIVE_EXCEPTION(EZE_MEM, EMemoryError);
DV_ARCHIVE_EXCEPTION(EZE_BIG, EMemoryError);
DV_ARCHIVE_EXCEPTION(EZE_ABORT, EError);
DV_ARCHIVE_EXCEPTION(EZE_NONE, EError);
DV_ARCHIVE_EXCEPTION(EZE_NAME, EError);
DV_ARCHIVE_EXCEPTION(EZE_OPEN, EError);
DV_ARCHIVE_EXCEPTION(EZE_LOGIC, ESystemError);
DV_ARCHIVE_EXCEPTION(EZE_NOTE, ESystemError);
DV_ARCHIVE_EXCEPTION(EZE_TEMP, ESystemError);
DV_ARCHIVE_EXCEPTION(EZE_READ, ESystemError);
DV_ARCHIVE_EXCEPTION(EZE_WRITE, ESystemError);
DV_ARCHIVE_EXCEPTION(EZE_CREAT, ESystemError);
DV_ARCHIVE_EXCEPTION(EZE_PARMS, ESystemError);
DV_ARCHIVE_EXCEPTION(EZE_CantSetZipOption, ESystemError);

#undef DV_ARCHIVE_EXCEPTION

} // namespace dv
