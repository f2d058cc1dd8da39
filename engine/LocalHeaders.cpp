#include "engine/LocalHeaders.h"

#include "platform/LittleEndian.h"

#include <algorithm>
#include <cstring>

namespace dv::engine {
namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;

} // namespace

std::vector<TDirectoryRecord> ReadCentralDirectory(TArchiveStore& store) {
  const std::uint64_t size = store.Size();
  if (size < 22) return {};
  // The end record sits in the last 22 bytes plus at most 65535 bytes of comment.
  const std::uint64_t tailSize = std::min<std::uint64_t>(size, 22 + 65535);
  std::vector<unsigned char> tail(tailSize);
  if (!store.ReadExact(size - tailSize, tail.data(), tailSize)) return {};
  std::uint64_t endAt = 0;
  bool found = false;
  for (std::uint64_t i = tailSize - 22 + 1; i-- > 0;) {
    const unsigned char* p = tail.data() + i;
    if (p[0] == 'P' && p[1] == 'K' && p[2] == 5 && p[3] == 6 && i + 22 + GetU16(p + 20) == tailSize) {
      endAt = size - tailSize + i;
      found = true;
      break;
    }
  }
  if (!found) return {};
  const unsigned char* end = tail.data() + (endAt - (size - tailSize));
  std::uint64_t count = GetU16(end + 10), dirSize = GetU32(end + 12), dirOffset = GetU32(end + 16);
  std::uint64_t dirEnd = endAt;
  if (count == 0xFFFF || dirSize == kMax32 || dirOffset == kMax32) {
    // Zip64: the locator just before the end record names the zip64 end record.
    unsigned char locator[20];
    if (endAt < 20 || !store.ReadExact(endAt - 20, locator, sizeof locator) || GetU32(locator) != 0x07064b50) return {};
    unsigned char end64[56];
    const std::uint64_t end64At = GetU64(locator + 8);
    if (!store.ReadExact(end64At, end64, sizeof end64) || GetU32(end64) != 0x06064b50) return {};
    count = GetU64(end64 + 32);
    dirSize = GetU64(end64 + 40);
    dirOffset = GetU64(end64 + 48);
    dirEnd = end64At;
  }
  if (dirSize > dirEnd) return {};
  // Bytes in front of the archive (a stub) shift every offset alike.
  const std::uint64_t dirAt = dirEnd - dirSize;
  if (dirAt < dirOffset) return {};
  const std::uint64_t shift = dirAt - dirOffset;
  std::vector<unsigned char> dir(dirSize);
  if (dirSize > 0 && !store.ReadExact(dirAt, dir.data(), dirSize)) return {};
  std::vector<TDirectoryRecord> records;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > dirSize || GetU32(dir.data() + at) != 0x02014b50) return {};
    const unsigned char* p = dir.data() + at;
    const std::uint16_t nameLength = GetU16(p + 28), extraLength = GetU16(p + 30), commentLength = GetU16(p + 32);
    if (at + 46 + nameLength + extraLength + commentLength > dirSize) return {};
    TDirectoryRecord record;
    record.Flags = GetU16(p + 8);
    record.Method = GetU16(p + 10);
    record.DosTime = GetU16(p + 12);
    record.DosDate = GetU16(p + 14);
    record.Crc = GetU32(p + 16);
    record.CompressedSize = GetU32(p + 20);
    record.Size = GetU32(p + 24);
    record.LocalOffset = GetU32(p + 42);
    record.Name.assign(reinterpret_cast<const char*>(p + 46), nameLength);
    // Zip64 extra field: the 64-bit values of the fields set to all ones, in this order.
    const unsigned char* extra = p + 46 + nameLength;
    for (std::uint32_t e = 0; e + 4 <= extraLength;) {
      const std::uint16_t id = GetU16(extra + e), length = GetU16(extra + e + 2);
      if (e + 4 + length > extraLength) break;
      if (id == 0x0001) {
        const unsigned char* value = extra + e + 4;
        std::uint32_t used = 0;
        for (std::uint64_t* field : {&record.Size, &record.CompressedSize, &record.LocalOffset})
          if (*field == kMax32 && used + 8 <= length) {
            *field = GetU64(value + used);
            used += 8;
          }
      }
      e += 4 + length;
    }
    record.LocalOffset += shift;
    records.push_back(std::move(record));
    at += 46 + nameLength + extraLength + commentLength;
  }
  return records;
}

std::string CompareLocalHeader(TArchiveStore& store, const TDirectoryRecord& record) {
  unsigned char header[30];
  if (!store.ReadExact(record.LocalOffset, header, sizeof header) || GetU32(header) != 0x04034b50)
    return "no local header where the directory says";
  const std::uint16_t nameLength = GetU16(header + 26);
  std::string name(nameLength, '\0');
  if (!store.ReadExact(record.LocalOffset + 30, name.data(), nameLength)) return "local header cut short";
  if (name != record.Name) return "local name " + name + " differs from the directory's";
  if (GetU16(header + 8) != record.Method) return "compression method differs";
  // With a data descriptor (bit 3) the local header may leave CRC and sizes empty.
  if (!(GetU16(header + 6) & 8)) {
    if (GetU32(header + 14) != record.Crc) return "CRC differs";
    const std::uint32_t compressed = GetU32(header + 18), size = GetU32(header + 22);
    if (compressed != kMax32 && compressed != record.CompressedSize) return "compressed size differs";
    if (size != kMax32 && size != record.Size) return "size differs";
  }
  return {};
}

} // namespace dv::engine
