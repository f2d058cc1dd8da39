#pragma once
// Small zip files written byte by byte, for tests whose outcome depends on exact bytes:
// hostile layouts (overlapping entries, disagreeing headers, bytes around the archive),
// special entry types and traditional encryption. Entries are stored (method 0) unless a
// recipe brings its own compressed data.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dv::test {

inline std::uint32_t CrcStep(std::uint32_t crc, unsigned char byte) {
  crc ^= byte;
  for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  return crc;
}

inline std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : data) crc = CrcStep(crc, static_cast<unsigned char>(c));
  return ~crc;
}

struct TEntryRecipe {
  std::string Name;
  std::string Data;
  std::string LocalName;       // the local header's name when it differs from Name
  std::uint32_t UnixMode = 0;  // file type and permissions, stored as made on Unix
  std::string Password;        // traditional encryption when set
  std::uint64_t ClaimedSize = 0; // when set, the directory's uncompressed size (zip64 from 4 GiB)
  int SharesDataOf = -1;       // no local header of its own: points at that entry's
  bool BadCrc = false;         // both headers record a CRC the data does not have
  std::uint16_t Method = 0;    // with Packed (when set): the bytes stored for Data
  std::string Packed;
  std::uint16_t Flags = 0;     // further general purpose bits (e.g. 2: LZMA end marker)
};

// Little-endian integers appended to a byte string.
inline void Put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
inline void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}
inline void Put64(std::string& out, std::uint64_t value) {
  Put32(out, static_cast<std::uint32_t>(value));
  Put32(out, static_cast<std::uint32_t>(value >> 32));
}

inline std::uint32_t GetU32At(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  return value;
}

// Traditional PKWARE encryption of `data` under `password`, with the 12-byte header whose
// last byte is the CRC's high byte.
inline std::string TraditionalEncrypt(const std::string& password, std::uint32_t crc, const std::string& data) {
  std::uint32_t keys[3] = {0x12345678u, 0x23456789u, 0x34567890u};
  const auto update = [&keys](unsigned char c) {
    keys[0] = CrcStep(keys[0], c);
    keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
    keys[2] = CrcStep(keys[2], static_cast<unsigned char>(keys[1] >> 24));
  };
  for (char c : password) update(static_cast<unsigned char>(c));
  std::string plain = "0123456789a";
  plain += static_cast<char>(crc >> 24);
  plain += data;
  std::string out;
  for (char c : plain) {
    const std::uint32_t t = (keys[2] | 2) & 0xFFFF;
    out += static_cast<char>(static_cast<unsigned char>(c) ^ static_cast<unsigned char>((t * (t ^ 1)) >> 8));
    update(static_cast<unsigned char>(c));
  }
  return out;
}

// A whole zip file: `prefix` in front (not counted by the offsets), the entries, the
// directory, the end record, then `suffix`.
inline std::string MakeZipBytes(const std::vector<TEntryRecipe>& entries, const std::string& prefix = {},
                                const std::string& suffix = {}) {
  std::string body;
  struct TPlaced {
    std::uint32_t Offset, Crc, Compressed, Flags, Method;
  };
  std::vector<TPlaced> placed;
  for (const auto& entry : entries) {
    const std::uint32_t crc = Crc32(entry.Data) ^ (entry.BadCrc ? 1u : 0u);
    if (entry.SharesDataOf >= 0) {
      placed.push_back(placed.at(static_cast<std::size_t>(entry.SharesDataOf)));
      continue;
    }
    const std::string data = entry.Method != 0 || !entry.Packed.empty() ? entry.Packed
                             : entry.Password.empty() ? entry.Data
                                                      : TraditionalEncrypt(entry.Password, crc, entry.Data);
    const std::uint32_t flags = (entry.Password.empty() ? 0u : 1u) | entry.Flags;
    const std::string& localName = entry.LocalName.empty() ? entry.Name : entry.LocalName;
    placed.push_back({static_cast<std::uint32_t>(body.size()), crc, static_cast<std::uint32_t>(data.size()), flags,
                      entry.Method});
    Put32(body, 0x04034b50);
    Put16(body, 20);
    Put16(body, flags);
    Put16(body, entry.Method);
    Put32(body, 0x21);   // 1980-01-01 00:00
    Put32(body, crc);
    Put32(body, static_cast<std::uint32_t>(data.size()));
    Put32(body, static_cast<std::uint32_t>(entry.Data.size()));
    Put16(body, static_cast<std::uint32_t>(localName.size()));
    Put16(body, 0);
    body += localName;
    body += data;
  }
  const std::uint32_t dirOffset = static_cast<std::uint32_t>(body.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const bool big = entry.ClaimedSize >= 0xFFFFFFFFull;
    const std::uint64_t size = entry.ClaimedSize ? entry.ClaimedSize : entry.Data.size();
    Put32(body, 0x02014b50);
    Put16(body, entry.UnixMode ? (3u << 8) | 45 : 45); // made by Unix when it has a mode
    Put16(body, big ? 45 : 20);
    Put16(body, placed[i].Flags);
    Put16(body, placed[i].Method);
    Put32(body, 0x21);
    Put32(body, placed[i].Crc);
    Put32(body, placed[i].Compressed);
    Put32(body, big ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
    Put16(body, static_cast<std::uint32_t>(entry.Name.size()));
    Put16(body, big ? 12 : 0);
    Put16(body, 0);
    Put16(body, 0);
    Put16(body, 0);
    Put32(body, entry.UnixMode << 16);
    Put32(body, placed[i].Offset);
    body += entry.Name;
    if (big) {
      Put16(body, 1);
      Put16(body, 8);
      Put64(body, size);
    }
  }
  const std::uint32_t dirSize = static_cast<std::uint32_t>(body.size()) - dirOffset;
  Put32(body, 0x06054b50);
  Put16(body, 0);
  Put16(body, 0);
  Put16(body, static_cast<std::uint32_t>(entries.size()));
  Put16(body, static_cast<std::uint32_t>(entries.size()));
  Put32(body, dirSize);
  Put32(body, dirOffset);
  Put16(body, 0);
  return prefix + body + suffix;
}

} // namespace dv::test
