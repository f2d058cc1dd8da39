/*
 * Queries over the extra field, each running one WalkExtraField pass. Each visitor returns false
 * at the first block of its id, so only that first block is ever looked at.
 */
#include "zipformat/ExtraFields.h"

namespace dv::zip {

std::optional<TExtraBlock> FindExtraBlock(TBytes extra, std::uint16_t id) {
  std::optional<TExtraBlock> found;
  WalkExtraField(extra, [&](std::uint16_t blockId, TBytes data, std::size_t at) {
    if (blockId == id) found = TExtraBlock{at, data.size()};
    return !found;
  });
  return found;
}

bool ResolveZip64Fields(TBytes extra, bool uncompressed, bool compressed, bool offset, bool disk,
                        TZip64Fields& fields) {
  // With nothing marked, no zip64 block is needed, so an entry without one still succeeds.
  if (!uncompressed && !compressed && !offset && !disk) return true;
  const auto block = FindExtraBlock(extra, Zip64ExtraId);
  if (!block) return false;
  // At points at the 4-byte head, so the data starts 4 bytes after it.
  TBytes data = extra.subspan(block->At + 4, block->Length);
  // Only marked values are present, each 8 bytes, in fixed order: with only the offset marked, it
  // is the block's first 8 bytes.
  const auto take64 = [&data](bool wanted, std::uint64_t& value) {
    if (!wanted) return true;
    if (data.size() < 8) return false;
    value = GetU64(data.data());
    data = data.subspan(8);
    return true;
  };
  if (!take64(uncompressed, fields.UncompressedSize) || !take64(compressed, fields.CompressedSize) ||
      !take64(offset, fields.LocalHeaderOffset))
    return false;
  // The disk number comes after any 64-bit values and is 4 bytes wide.
  if (disk) {
    if (data.size() < 4) return false;
    fields.DiskNumberStart = GetU32(data.data());
  }
  return true;
}

bool ExtendedModificationTime(TBytes extra, std::int64_t& time) {
  bool found = false;
  WalkExtraField(extra, [&](std::uint16_t id, TBytes data, std::size_t) {
    // A flags byte, then the modification time when bit 0 is set.
    if (id != ExtendedTimeExtraId) return true;
    if (data.size() >= 5 && (data[0] & 1)) {
      // Read as signed 32 bits, so stamps before 1970 come out negative.
      time = static_cast<std::int32_t>(GetU32(data.data() + 1));
      found = true;
    }
    // A first time block without a modification time still ends the search, leaving found false.
    return false;
  });
  return found;
}

bool AesActualMethod(TBytes extra, std::uint16_t& method) {
  bool found = false;
  WalkExtraField(extra, [&](std::uint16_t id, TBytes data, std::size_t) {
    // Vendor version, vendor id "AE", key strength, then the method.
    if (id != AesExtraId) return true;
    if (data.size() >= 7) {
      // The method sits at offset 5, after 2 bytes of version, 2 of vendor id and 1 of strength. A
      // shorter block leaves method unchanged.
      method = GetU16(data.data() + 5);
      found = true;
    }
    return false;
  });
  return found;
}

} // namespace dv::zip
