#include "archive/ZipRecords.h"

namespace dv::zip {

std::uint16_t GetU16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t GetU32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void PutU16(std::uint8_t* p, std::uint16_t value) noexcept {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutU32(std::uint8_t* p, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TLocalFileHeader TLocalFileHeader::Parse(std::span<const std::uint8_t, Size> b) noexcept {
  const std::uint8_t* p = b.data();
  TLocalFileHeader h;
  h.Signature = GetU32(p + 0);
  h.VersionNeeded = GetU16(p + 4);
  h.Flags = GetU16(p + 6);
  h.Method = GetU16(p + 8);
  h.ModTime = GetU16(p + 10);
  h.ModDate = GetU16(p + 12);
  h.Crc32 = GetU32(p + 14);
  h.CompressedSize = GetU32(p + 18);
  h.UncompressedSize = GetU32(p + 22);
  h.NameLength = GetU16(p + 26);
  h.ExtraLength = GetU16(p + 28);
  return h;
}

TLocalFileHeader::Bytes TLocalFileHeader::Serialize() const noexcept {
  Bytes b{};
  std::uint8_t* p = b.data();
  PutU32(p + 0, Signature);
  PutU16(p + 4, VersionNeeded);
  PutU16(p + 6, Flags);
  PutU16(p + 8, Method);
  PutU16(p + 10, ModTime);
  PutU16(p + 12, ModDate);
  PutU32(p + 14, Crc32);
  PutU32(p + 18, CompressedSize);
  PutU32(p + 22, UncompressedSize);
  PutU16(p + 26, NameLength);
  PutU16(p + 28, ExtraLength);
  return b;
}

TCentralFileHeader TCentralFileHeader::Parse(std::span<const std::uint8_t, Size> b) noexcept {
  const std::uint8_t* p = b.data();
  TCentralFileHeader h;
  h.Signature = GetU32(p + 0);
  h.VersionMadeBy = GetU16(p + 4);
  h.VersionNeeded = GetU16(p + 6);
  h.Flags = GetU16(p + 8);
  h.Method = GetU16(p + 10);
  h.ModTime = GetU16(p + 12);
  h.ModDate = GetU16(p + 14);
  h.Crc32 = GetU32(p + 16);
  h.CompressedSize = GetU32(p + 20);
  h.UncompressedSize = GetU32(p + 24);
  h.NameLength = GetU16(p + 28);
  h.ExtraLength = GetU16(p + 30);
  h.CommentLength = GetU16(p + 32);
  h.DiskNumberStart = GetU16(p + 34);
  h.InternalAttributes = GetU16(p + 36);
  h.ExternalAttributes = GetU32(p + 38);
  h.LocalHeaderOffset = GetU32(p + 42);
  return h;
}

TCentralFileHeader::Bytes TCentralFileHeader::Serialize() const noexcept {
  Bytes b{};
  std::uint8_t* p = b.data();
  PutU32(p + 0, Signature);
  PutU16(p + 4, VersionMadeBy);
  PutU16(p + 6, VersionNeeded);
  PutU16(p + 8, Flags);
  PutU16(p + 10, Method);
  PutU16(p + 12, ModTime);
  PutU16(p + 14, ModDate);
  PutU32(p + 16, Crc32);
  PutU32(p + 20, CompressedSize);
  PutU32(p + 24, UncompressedSize);
  PutU16(p + 28, NameLength);
  PutU16(p + 30, ExtraLength);
  PutU16(p + 32, CommentLength);
  PutU16(p + 34, DiskNumberStart);
  PutU16(p + 36, InternalAttributes);
  PutU32(p + 38, ExternalAttributes);
  PutU32(p + 42, LocalHeaderOffset);
  return b;
}

TEndOfCentralDir TEndOfCentralDir::Parse(std::span<const std::uint8_t, Size> b) noexcept {
  const std::uint8_t* p = b.data();
  TEndOfCentralDir r;
  r.Signature = GetU32(p + 0);
  r.ThisDisk = GetU16(p + 4);
  r.CentralDirDisk = GetU16(p + 6);
  r.EntriesOnThisDisk = GetU16(p + 8);
  r.TotalEntries = GetU16(p + 10);
  r.CentralDirSize = GetU32(p + 12);
  r.CentralDirOffset = GetU32(p + 16);
  r.CommentLength = GetU16(p + 20);
  return r;
}

TEndOfCentralDir::Bytes TEndOfCentralDir::Serialize() const noexcept {
  Bytes b{};
  std::uint8_t* p = b.data();
  PutU32(p + 0, Signature);
  PutU16(p + 4, ThisDisk);
  PutU16(p + 6, CentralDirDisk);
  PutU16(p + 8, EntriesOnThisDisk);
  PutU16(p + 10, TotalEntries);
  PutU32(p + 12, CentralDirSize);
  PutU32(p + 16, CentralDirOffset);
  PutU16(p + 20, CommentLength);
  return b;
}

} // namespace dv::zip
