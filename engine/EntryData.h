#pragma once
// An entry's data read without libzip: the compressed bytes straight from the archive,
// decompressed with the fastest library at hand for the method, the CRC-32 and the size
// checked against the directory. Safe to run on several threads at once, one entry each.

#include "engine/ArchiveStore.h"
#include "zipformat/ZipDirectory.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace dv::engine {

// Stored, deflate, Deflate64, LZMA, xz and Zstandard, when the entry is not encrypted. Anything else
// (encryption, bzip2, ...) goes through libzip.
bool DataPathReads(const zip::TEntryRecord& record);

// Receives the entry's bytes in order; returns 0 or an unzip result code that stops the read.
using TDataSink = std::function<int(const unsigned char*, std::size_t)>;

// Where the compressed bytes come from: `inMemory` when the caller has read them already
// (`size` bytes), else from the store at `offset`.
struct TRawData {
  const TArchiveStore* Store = nullptr;
  std::uint64_t Offset = 0;
  const unsigned char* InMemory = nullptr;
};

// Reads and checks one entry. Returns an unzip result code (0 when the data is sound) and,
// for a failure, what went wrong in `why` ("bad CRC", "unexpected end of data", ...).
int ReadEntryData(const zip::TEntryRecord& record, const TRawData& raw, const TDataSink& sink, std::string& why);

} // namespace dv::engine
