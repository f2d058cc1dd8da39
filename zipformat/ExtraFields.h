#pragma once
// The extra field of a local or central header: a sequence of blocks, each a 16-bit id, a
// 16-bit length and that many bytes. One walker reads them for every purpose (zip64 values,
// time stamps, the method under AES encryption), for local and central headers alike.

#include "zipformat/ZipRecords.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace dv::zip {

using TBytes = std::span<const std::uint8_t>;

// Hands each block to visit(id, data, at), `at` being the offset of the block's 4-byte head,
// in order, until visit returns false. A block that runs past the end ends the walk: what
// follows it cannot be told apart from noise.
template <class Visit>
void WalkExtraField(TBytes extra, Visit&& visit) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = GetU16(extra.data() + at);
    const std::size_t length = GetU16(extra.data() + at + 2);
    if (length > extra.size() - at - 4) return;
    if (!visit(id, extra.subspan(at + 4, length), at)) return;
    at += 4 + length;
  }
}

// Where a block of the given id lies: the offset of its 4-byte head and the length of its
// data. None when absent or when the blocks do not add up before it.
struct TExtraBlock {
  std::size_t At = 0;
  std::size_t Length = 0;
};
std::optional<TExtraBlock> FindExtraBlock(TBytes extra, std::uint16_t id);

// The values of a header that may stand in its zip64 block: each field whose 32-bit (or
// 16-bit) copy holds the marker has its 64-bit value there, in this order.
struct TZip64Fields {
  std::uint64_t UncompressedSize = 0;
  std::uint64_t CompressedSize = 0;
  std::uint64_t LocalHeaderOffset = 0;
  std::uint32_t DiskNumberStart = 0;
};

// Fills in the marked fields from the extra field; false when one of them has no value.
bool ResolveZip64Fields(TBytes extra, bool uncompressed, bool compressed, bool offset, bool disk,
                        TZip64Fields& fields);

// The modification time of an extended time stamp block (seconds since 1970, UTC), when
// the block carries one: true and `time` set. (Called for every entry: no optional to return
// through memory.)
bool ExtendedModificationTime(TBytes extra, std::int64_t& time);

// The compression method under WinZip AES encryption (which stores method 99 in the header):
// true and `method` set when the block is there.
bool AesActualMethod(TBytes extra, std::uint16_t& method);

} // namespace dv::zip
