#pragma once
// The data work of testing and extracting, done by the unzip engine's workers: a batch of
// consecutive entries read with one read where they lie together, each entry's local header
// compared with its record (when testing) and its data read, checked and, when extracting,
// written into its file.

#include "engine/ArchiveStore.h"
#include "engine/ExtractOutput.h"
#include "engine/ZipEngine.h"
#include "zipformat/ZipDirectory.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace dv::engine {

// The data work of one entry, done by a worker. The record belongs to the entry's step,
// which is kept until the work is done.
struct TDataJob {
  const zip::TEntryRecord* Record = nullptr;
  std::uint64_t DataOffset = 0;
  std::uint64_t Bound = UINT64_MAX; // where the entry's room ends
  TPendingFile* File = nullptr; // where extracted bytes go (the step's); null when testing
  int Code = PK_OK;
  std::string Why;
  bool BadHeader = false; // Why tells how the local header disagrees with the record
  int WriteErrno = 0;
};

// Consecutive entries that one worker reads with one read when they lie together.
struct TBatch {
  std::vector<TDataJob> Jobs;
  std::uint64_t Bytes = 0;
  // When set, the worker also compares each entry's local header with its record (the
  // headers lie between the data it reads anyway) and finds where the data starts.
  bool CheckHeaders = false;
  std::uint64_t DirectoryOffset = 0;
  bool Submitted = false;
  std::mutex Lock;
  std::condition_variable Done;
  // Set once the worker is done; read first without the lock, as most steps find it set.
  std::atomic<bool> Finished{false};
};

// Runs on a worker; whatever happens, it ends by marking the batch finished.
void RunBatch(TBatch& batch, const TArchiveStore& store) noexcept;

} // namespace dv::engine
