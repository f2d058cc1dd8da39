/*
 * Converts the three fixed-size zip records between plain fields and packed little-endian bytes.
 * Each record's field order is written once as a template that calls a visitor on every field. A
 * reader visitor fills fields from a byte pointer, a writer stores them into the record's byte
 * array, and a counter adds up their widths. The counter runs at compile time, so static_asserts
 * tie each list to the record's Size. Parse and Serialize instantiate the same list with the
 * reader or the writer.
 */
#include "archive/ZipRecords.h"

namespace dv::zip {

namespace {

// The fixed part of each record is its fields back to back, little-endian. Each record lists
// its fields once, and the same list drives reading, writing and the size check.
class TFieldReader {
public:
  // Starts at the record's first byte; each field read advances by its width, so the buffer must
  // hold the full Size.
  explicit TFieldReader(const std::uint8_t* at) noexcept : FAt(at) {}
  void operator()(std::uint16_t& v) noexcept { v = GetU16(FAt); FAt += 2; }
  void operator()(std::uint32_t& v) noexcept { v = GetU32(FAt); FAt += 4; }

private:
  const std::uint8_t* FAt;
};

// Mirror of the reader: stores each field at the cursor and steps past it.
class TFieldWriter {
public:
  explicit TFieldWriter(std::uint8_t* at) noexcept : FAt(at) {}
  void operator()(std::uint16_t v) noexcept { PutU16(FAt, v); FAt += 2; }
  void operator()(std::uint32_t v) noexcept { PutU32(FAt, v); FAt += 4; }

private:
  std::uint8_t* FAt;
};

// Adds widths without touching data, so it can run in a constant expression.
struct TFieldCounter {
  std::size_t Bytes = 0;
  constexpr void operator()(std::uint16_t) noexcept { Bytes += 2; }
  constexpr void operator()(std::uint32_t) noexcept { Bytes += 4; }
};

// Order is the on-disk order: 4-byte signature, five 2-byte words, three 4-byte words, two 2-byte
// words, 4+10+12+4 = 30 bytes; moving a line shifts every later offset.
template <class Header, class Visit>
constexpr void LocalFields(Header& h, Visit& f) {
  f(h.Signature);
  f(h.VersionNeeded);
  f(h.Flags);
  f(h.Method);
  f(h.ModTime);
  f(h.ModDate);
  f(h.Crc32);
  f(h.CompressedSize);
  f(h.UncompressedSize);
  f(h.NameLength);
  f(h.ExtraLength);
}

// 4 + 6×2 + 3×4 + 5×2 + 2×4 = 46 bytes.
template <class Header, class Visit>
constexpr void CentralFields(Header& h, Visit& f) {
  f(h.Signature);
  f(h.VersionMadeBy);
  f(h.VersionNeeded);
  f(h.Flags);
  f(h.Method);
  f(h.ModTime);
  f(h.ModDate);
  f(h.Crc32);
  f(h.CompressedSize);
  f(h.UncompressedSize);
  f(h.NameLength);
  f(h.ExtraLength);
  f(h.CommentLength);
  f(h.DiskNumberStart);
  f(h.InternalAttributes);
  f(h.ExternalAttributes);
  f(h.LocalHeaderOffset);
}

// 4 + 4×2 + 2×4 + 2 = 22 bytes.
template <class Header, class Visit>
constexpr void EndFields(Header& h, Visit& f) {
  f(h.Signature);
  f(h.ThisDisk);
  f(h.CentralDirDisk);
  f(h.EntriesOnThisDisk);
  f(h.TotalEntries);
  f(h.CentralDirSize);
  f(h.CentralDirOffset);
  f(h.CommentLength);
}

// Runs the list over a value-initialised record, so the sum is known at compile time.
template <class Record, void (*Fields)(const Record&, TFieldCounter&)>
constexpr std::size_t FieldBytes() {
  TFieldCounter count;
  Fields(Record{}, count);
  return count.Bytes;
}

// The build fails if a list and its record's Size disagree, which keeps Parse inside the span and
// Serialize exactly filling Bytes.
static_assert(FieldBytes<TLocalFileHeader, LocalFields<const TLocalFileHeader, TFieldCounter>>() ==
              TLocalFileHeader::Size);
static_assert(FieldBytes<TCentralFileHeader, CentralFields<const TCentralFileHeader, TFieldCounter>>() ==
              TCentralFileHeader::Size);
static_assert(FieldBytes<TEndOfCentralDir, EndFields<const TEndOfCentralDir, TFieldCounter>>() ==
              TEndOfCentralDir::Size);

// The caller must supply at least the record's Size bytes, which the fixed-extent span of Parse
// enforces.
template <class Record, void (*Fields)(Record&, TFieldReader&)>
Record ParseFields(const std::uint8_t* at) noexcept {
  Record r;
  TFieldReader read(at);
  Fields(r, read);
  return r;
}

// Starts from a zeroed array and writes every field in list order; the static_asserts make the
// writer stop exactly at its end.
template <class Record, void (*Fields)(const Record&, TFieldWriter&)>
typename Record::Bytes SerializeFields(const Record& r) noexcept {
  typename Record::Bytes b{};
  TFieldWriter write(b.data());
  Fields(r, write);
  return b;
}

} // namespace

// Reads the fixed part only; the name and extra field that follow are the caller's to read by
// NameLength and ExtraLength.
TLocalFileHeader TLocalFileHeader::Parse(std::span<const std::uint8_t, Size> b) noexcept {
  return ParseFields<TLocalFileHeader, LocalFields<TLocalFileHeader, TFieldReader>>(b.data());
}

TLocalFileHeader::Bytes TLocalFileHeader::Serialize() const noexcept {
  return SerializeFields<TLocalFileHeader, LocalFields<const TLocalFileHeader, TFieldWriter>>(*this);
}

TCentralFileHeader TCentralFileHeader::Parse(std::span<const std::uint8_t, Size> b) noexcept {
  return ParseFields<TCentralFileHeader, CentralFields<TCentralFileHeader, TFieldReader>>(b.data());
}

TCentralFileHeader::Bytes TCentralFileHeader::Serialize() const noexcept {
  return SerializeFields<TCentralFileHeader, CentralFields<const TCentralFileHeader, TFieldWriter>>(*this);
}

TEndOfCentralDir TEndOfCentralDir::Parse(std::span<const std::uint8_t, Size> b) noexcept {
  return ParseFields<TEndOfCentralDir, EndFields<TEndOfCentralDir, TFieldReader>>(b.data());
}

// The const instantiation lets the writer only read fields.
TEndOfCentralDir::Bytes TEndOfCentralDir::Serialize() const noexcept {
  return SerializeFields<TEndOfCentralDir, EndFields<const TEndOfCentralDir, TFieldWriter>>(*this);
}

} // namespace dv::zip
