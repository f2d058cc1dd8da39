#pragma once
// Compares each entry's local header with its central directory record. libzip 1.7's own
// consistency check refuses sound archives written in one stream (with data descriptors),
// so the engines read the directory themselves for this one purpose.

#include "engine/ArchiveStore.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dv::engine {

struct TDirectoryRecord {
  std::uint64_t LocalOffset = 0; // from the start of the file
  std::string Name;              // stored bytes
  std::uint16_t Flags = 0, Method = 0;
  std::uint16_t DosTime = 0, DosDate = 0; // the MS-DOS stamp as stored
  std::uint32_t Crc = 0;
  std::uint64_t CompressedSize = 0, Size = 0;
};

// The central directory in its order (libzip's entry order). Empty when it cannot be read
// this way; the caller then has nothing to compare.
std::vector<TDirectoryRecord> ReadCentralDirectory(TArchiveStore& store);

// Empty when the local header agrees with the record, else what disagrees.
std::string CompareLocalHeader(TArchiveStore& store, const TDirectoryRecord& record);

} // namespace dv::engine
