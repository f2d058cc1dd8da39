/*
 * Encodes and decodes the little-endian frames of the host protocol. TFrameWriter appends fields
 * after an 8-byte header whose length it fills only in Bytes(). TPayloadReader reads a payload's
 * fields in order, checking bounds on each. TFrameBuffer gathers received bytes and cuts them into
 * whole frames. WriteFigures and ReadFigures must keep the same field order, since nothing on the
 * wire names the fields.
 */
#include "plugin/HostProtocol.h"

#include <cstring>

#include "platform/LittleEndian.h"

namespace dv::host {

// The header starts as zeros, with the code at offset 4; the length at offset 0 is filled in by
// Bytes().
TFrameWriter::TFrameWriter(TCode code) : FBytes(HeaderSize) {
  PutU32(FBytes.data() + 4, static_cast<std::uint32_t>(code));
}

TFrameWriter& TFrameWriter::U32(std::uint32_t value) {
  std::uint8_t bytes[4];
  PutU32(bytes, value);
  FBytes.insert(FBytes.end(), bytes, bytes + 4);
  return *this;
}

// Writes the low word first, so 0x0000000100000002 goes out as 2 and then 1.
TFrameWriter& TFrameWriter::U64(std::uint64_t value) {
  U32(static_cast<std::uint32_t>(value));
  return U32(static_cast<std::uint32_t>(value >> 32));
}

TFrameWriter& TFrameWriter::Text(std::string_view text) {
  U32(static_cast<std::uint32_t>(text.size()));
  FBytes.insert(FBytes.end(), text.begin(), text.end());
  return *this;
}

// Recomputes the length on every call, so fields added afterwards are counted. For example, a
// frame with one U32 has length 4 and 12 bytes in all.
const std::vector<std::uint8_t>& TFrameWriter::Bytes() {
  PutU32(FBytes.data(), static_cast<std::uint32_t>(FBytes.size() - HeaderSize));
  return FBytes;
}

const std::uint8_t* TPayloadReader::Take(std::size_t count) {
  // Comparing against the remaining size cannot overflow, unlike FOffset plus count.
  if (count > FSize - FOffset) throw EProtocolError("plug-in host: reply shorter than its fields");
  const std::uint8_t* at = FData + FOffset;
  FOffset += count;
  return at;
}

std::uint32_t TPayloadReader::U32() { return GetU32(Take(4)); }

std::uint64_t TPayloadReader::U64() { return GetU64(Take(8)); }

std::string TPayloadReader::Text() {
  std::uint32_t size = U32();
  const std::uint8_t* bytes = Take(size);
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

std::vector<std::string> TPayloadReader::Texts() {
  std::uint32_t count = U32();
  std::vector<std::string> texts;
  // Each text takes at least its length field: a count beyond that is a broken frame.
  if (count > (FSize - FOffset) / 4) throw EProtocolError("plug-in host: more texts than the frame holds");
  for (std::uint32_t i = 0; i < count; ++i) texts.push_back(Text());
  return texts;
}

TFrameWriter ExportsReply(const std::vector<std::uint64_t>& addresses) {
  TFrameWriter frame(TCode::Exports);
  frame.U32(static_cast<std::uint32_t>(addresses.size()));
  for (auto address : addresses) frame.U64(address);
  return frame;
}

void WriteFigures(TFrameWriter& frame, const THostFigures& figures) {
  // This order is exactly the one ReadFigures reads back.
  frame.U32(figures.Descriptors).U32(figures.Threads).U64(figures.HeapBytes).U32(figures.HeapKnown ? 1 : 0);
  frame.Text(figures.Folder).U32(figures.Umask).Text(figures.Locale).Text(figures.Environment);
  frame.Text(figures.SignalHandlers);
}

THostFigures ReadFigures(TPayloadReader reader) {
  THostFigures figures;
  figures.Descriptors = reader.U32();
  figures.Threads = reader.U32();
  figures.HeapBytes = reader.U64();
  // Any nonzero value counts as true.
  figures.HeapKnown = reader.U32() != 0;
  figures.Folder = reader.Text();
  figures.Umask = reader.U32();
  figures.Locale = reader.Text();
  figures.Environment = reader.Text();
  figures.SignalHandlers = reader.Text();
  return figures;
}

void TFrameBuffer::Append(const std::uint8_t* data, std::size_t size) {
  // Drop what was handed out before growing, so the buffer stays the size of one frame.
  if (FStart > 0 && FStart == FBytes.size()) {
    FBytes.clear();
    FStart = 0;
  } else if (FStart > 4096) {
    FBytes.erase(FBytes.begin(), FBytes.begin() + static_cast<std::ptrdiff_t>(FStart));
    FStart = 0;
  }
  FBytes.insert(FBytes.end(), data, data + size);
}

bool TFrameBuffer::Take(TFrame& frame) {
  std::size_t available = FBytes.size() - FStart;
  // Fewer than 8 bytes means even the header is incomplete.
  if (available < HeaderSize) return false;
  const std::uint8_t* header = FBytes.data() + FStart;
  std::uint32_t length = GetU32(header);
  // The length is checked before waiting for the payload, so a bad length fails at once instead of
  // buffering.
  if (length > MaxPayload) throw EProtocolError("plug-in host: a reply of more than 64 MiB (a text that large?)");
  // For example, a length of 12 needs 20 bytes available.
  if (available < HeaderSize + length) return false;
  // The code is not checked here; callers handle unknown codes.
  frame.Code = static_cast<TCode>(GetU32(header + 4));
  frame.Payload.assign(header + HeaderSize, header + HeaderSize + length);
  FStart += HeaderSize + length;
  return true;
}

} // namespace dv::host
