#pragma once
// The zip engine's archive file as a libzip source: reads the existing archive and writes
// the new one to a temporary file beside it, which is flushed to disk before it replaces
// the old archive by rename. A failure leaves the old archive as it was and removes the
// temporary file. When libzip would delete an archive left without entries (it does so in
// 1.7), a valid empty archive is written the same way instead.

#include "engine/EngineCommon.h"
#include "platform/FileDescriptor.h"
#include "platform/SaveFile.h"
#include "zipformat/ZipDirectory.h"

#include <zip.h>

#include <memory>
#include <string>
#include <vector>

namespace dv::engine {

class TArchiveStore {
public:
  explicit TArchiveStore(std::string path);
  ~TArchiveStore();
  TArchiveStore(const TArchiveStore&) = delete;
  TArchiveStore& operator=(const TArchiveStore&) = delete;

  // Opens the existing archive for reading, if there is one. False with errno when it
  // exists but cannot be opened.
  bool OpenExisting();
  bool Exists() const { return FExists; }
  // Whether no other writer of ours (the directory editor, another rewrite) holds the
  // archive; from then on they find it held until the store is gone.
  bool LockForRewrite();

  // Reads the existing archive: up to `length` bytes at `position` (-1 with errno on
  // failure). Positions count from the start of the window.
  zip_int64_t ReadAt(zip_uint64_t position, void* data, zip_uint64_t length);
  zip_uint64_t Size() const { return FWindowEnd - FWindowStart; }
  // Like ReadAt, without the shared block: safe from several threads at once.
  zip_int64_t ReadDirect(zip_uint64_t position, void* data, zip_uint64_t length) const;
  // From now on reading (and libzip) sees only the file's bytes [start, end): the archive
  // that the directory reader found, without what lies in front of it or after it.
  void SetWindow(zip_uint64_t start, zip_uint64_t end);
  // The whole file, whatever the window, as the zip format unit reads it; safe from several
  // threads at once.
  zip::TZipSource& File() noexcept { return FFile; }

  // A libzip source over this store; the store must outlive it.
  zip_source_t* CreateSource(zip_error_t* error);

  // The engine code of the first failure of the store itself (ZE_TEMP, ZE_WRITE,
  // ZE_CREAT), 0 when none; with the system's reason.
  int FailCode() const { return FFailCode; }
  const std::string& FailText() const { return FFailText; }

private:
  static zip_int64_t Callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command);
  zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t command);
  int Fail(int code, int zipError, int sysError, const std::string& what);
  bool BeginWrite();
  bool FlushBuffer();
  bool WriteAt(const void* data, zip_uint64_t length);
  bool CommitWrite();
  void RollbackWrite();

  class TFileSource final : public zip::TZipSource {
  public:
    explicit TFileSource(const TArchiveStore& store) noexcept : FStore(store) {}
    std::uint64_t Size() const override { return FStore.FInSize; }
    bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override;

  private:
    const TArchiveStore& FStore;
  };

  std::string FPath;
  os::TFileDescriptor FIn;
  TFileSource FFile{*this};
  bool FExists = false;
  zip_uint64_t FInSize = 0;
  zip_uint64_t FWindowStart = 0, FWindowEnd = 0;
  time_t FInTime = 0;
  unsigned FInMode = 0;
  zip_uint64_t FReadPos = 0;
  // Two blocks of the archive: the directory and the entries it points to are read side
  // by side, each in order.
  struct TBlock {
    std::vector<char> Bytes; // of the archive from Start
    zip_uint64_t Start = 0;
  };
  TBlock FBlocks[2];
  unsigned FLastBlock = 0; // the one used last; the other is replaced on a miss

  std::unique_ptr<os::TSaveFile> FOut; // the new archive, while it is written
  std::vector<char> FBuffer;      // pending bytes that start at FBufferStart
  zip_uint64_t FBufferStart = 0;
  zip_uint64_t FWritePos = 0;
  zip_uint64_t FWriteEnd = 0;     // size of the file written so far

  zip_error_t FError;
  int FFailCode = 0;
  std::string FFailText;
};

} // namespace dv::engine
