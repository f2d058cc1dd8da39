#include "engine/DataBatch.h"

#include "engine/EntryData.h"
#include "engine/ThreadCache.h"
#include "engine/ZipEngine.h"
#include "platform/LittleEndian.h"

#include <algorithm>
#include <memory>

namespace dv::engine {
namespace {

// Compares a job's local header with its record and sets where its data starts; the
// header is taken from `block` (`have` bytes of the archive from `first`) when it lies
// there, else read. Runs on a worker.
void CheckJobHeader(TDataJob& job, const TArchiveStore& store, const unsigned char* block, std::uint64_t first,
                    std::uint64_t have, std::uint64_t directoryOffset) {
  const zip::TEntryRecord& record = *job.Record;
  const std::uint64_t at = record.LocalOffset;
  const auto inBlock = [&](std::uint64_t position, std::uint64_t length) {
    return block && position >= first && position + length <= first + have;
  };
  unsigned char fixed[30];
  const unsigned char* header = inBlock(at, 30) ? block + (at - first) : nullptr;
  if (!header && store.ReadDirect(at, fixed, 30) == 30) header = fixed;
  if (!header) {
    job.Why = zip::VerdictText(zip::TVerdict::NoLocalHeader);
  } else {
    const std::uint64_t nameLength = GetU16(header + 26), extraLength = GetU16(header + 28);
    std::vector<unsigned char> variable;
    const unsigned char* name = nullptr;
    const unsigned char* extra = nullptr;
    if (inBlock(at + 30, nameLength + extraLength)) {
      name = block + (at + 30 - first);
      extra = name + nameLength;
    } else {
      variable.resize(nameLength + extraLength);
      const zip_int64_t n = store.ReadDirect(at + 30, variable.data(), variable.size());
      if (n >= 0 && static_cast<std::uint64_t>(n) >= nameLength) name = variable.data();
      if (n >= 0 && static_cast<std::uint64_t>(n) == variable.size()) extra = variable.data() + nameLength;
    }
    const auto check = zip::CheckLocalHeader(header, name, extra, zip::TExpectedHeader::Of(record, job.Bound), directoryOffset);
    if (check.Finding.Verdict != zip::TVerdict::Sound) job.Why = zip::FindingText(check.Finding);
    job.DataOffset = check.DataOffset;
  }
  if (!job.Why.empty()) {
    job.Code = PK_BADERR;
    job.BadHeader = true;
  }
}

// The block a worker reads batches into: it stays for the worker's next batches.
struct TWorkerBlock {
  std::unique_ptr<unsigned char[]> Data;
  std::size_t Size = 0;
};
TThreadCache<TWorkerBlock> WorkerBlocks;

} // namespace

void RunBatch(TBatch& batch, const TArchiveStore& store) noexcept {
  constexpr std::uint64_t kOneRead = 8 << 20;
  // Room for each local header's extra field, which only the header itself tells.
  constexpr std::uint64_t kExtraRoom = 64;
  std::size_t next = 0;
  try {
    std::uint64_t first = UINT64_MAX, end = 0;
    for (const auto& job : batch.Jobs) {
      const zip::TEntryRecord& record = *job.Record;
      const std::uint64_t from = batch.CheckHeaders ? record.LocalOffset : job.DataOffset;
      const std::uint64_t data = batch.CheckHeaders ? record.LocalOffset + 30 + record.Name.size() + kExtraRoom : job.DataOffset;
      first = std::min(first, from);
      end = std::max(end, data + record.CompressedSize);
    }
    // Entries that lie together are read with one read, into the worker's own block (not
    // cleared first: the read fills it).
    unsigned char* block = nullptr;
    std::uint64_t have = 0;
    if (first < end && end - first <= kOneRead && end - first <= 2 * batch.Bytes + (64 << 10)) {
      TWorkerBlock& kept = WorkerBlocks.Get();
      if (kept.Size < end - first) {
        kept.Data.reset();
        kept.Size = 0;
        kept.Data = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(end - first));
        kept.Size = static_cast<std::size_t>(end - first);
      }
      block = kept.Data.get();
      const zip_int64_t n = store.ReadDirect(first, block, end - first);
      have = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    }
    for (; next < batch.Jobs.size(); ++next) {
      TDataJob& job = batch.Jobs[next];
      if (batch.CheckHeaders) {
        CheckJobHeader(job, store, have > 0 ? block : nullptr, first, have, batch.DirectoryOffset);
        if (job.BadHeader) continue;
      }
      TRawData raw{&store, job.DataOffset, nullptr};
      if (job.DataOffset >= first && job.DataOffset + job.Record->CompressedSize <= first + have)
        raw.InMemory = block + (job.DataOffset - first);
      TDataSink sink;
      if (job.File) {
        // The file is made here too: creating many files costs the file system more than
        // writing them, and the workers do it side by side. It is named in order later.
        if (!job.File->Open()) {
          job.Code = PK_ERR;
          continue;
        }
        sink = [&job, fd = job.File->Fd()](const unsigned char* data, std::size_t size) {
          return WriteAll(fd, data, size, job.WriteErrno);
        };
      }
      job.Code = ReadEntryData(*job.Record, raw, sink, job.Why);
      if (job.File && job.Code == PK_OK) job.File->SetModeAndTime();
    }
  } catch (...) {
    for (; next < batch.Jobs.size(); ++next) batch.Jobs[next].Code = PK_MEM;
  }
  std::lock_guard lock(batch.Lock);
  batch.Finished.store(true, std::memory_order_release);
  batch.Done.notify_all();
}

} // namespace dv::engine
