#pragma once
// The wire protocol between the plug-in loader and a plug-in host (dvhost, or any other
// program that speaks it): the loader sends requests, the host answers each in order.
//
// Transport. The loader starts the host with the protocol on the host's standard input
// (requests) and standard output (replies), and a capture pipe as its standard error. The
// host's first act is to move the protocol to descriptors of its own, then to point its
// standard output at the capture pipe too, so that whatever a plug-in prints lands in the
// capture pipe and never in the protocol. The loader reads the capture pipe itself: a host
// that dies still leaves there what the plug-in wrote last.
//
// Framing. Every frame is: length (u32), code (u32), payload (length bytes). All integers
// are fixed-width little-endian; a text is its byte count (u32) followed by its bytes, with
// no terminator (a plug-in's null text travels as an empty one). Nothing on the wire depends
// on the word size, byte order or compiler of either side, so a 32-bit host built for
// another system can answer the same requests.
//
// Conversation. The host sends Hello once it is ready, then answers requests one at a time,
// in the order they came. CallTexts is answered by one Text frame per function, each sent
// as soon as its call returns, so that the loader knows which function was running when a
// host goes quiet or dies. An unknown request code gets Failed: new requests can be added
// without breaking older hosts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace dv::host {

inline constexpr std::uint32_t ProtocolVersion = 1;
// A frame above this size is a broken peer, not a large text.
inline constexpr std::uint32_t MaxPayload = 64u << 20;
inline constexpr std::size_t HeaderSize = 8;

enum class TCode : std::uint32_t {
  // Requests, loader to host.
  Open = 1,          // text path -> Opened | Failed
  FindExports = 2,   // u32 count, count texts -> Exports
  CallTexts = 3,     // u32 count, count texts -> count Text frames | Failed for a missing one
  CallSignature = 4, // text file name, u32 reserved -> Signature
  SetFolder = 5,     // text folder -> Done | Failed
  // For the validator: the state of the host process around a call, texts with their null
  // pointers told apart, a signature asked from two threads at once, and closing the library
  // with its clean-up code run.
  Measure = 6,              // nothing -> Figures
  CallTextsKeepNull = 7,    // u32 count, count texts -> count MaybeText frames | Failed for a missing one
  CallSignatureTwice = 8,   // text file name, u32 reserved -> two Signature frames
  Close = 9,                // nothing -> Done | Failed
  // For a host of libraries built for another system (the Windows host under Wine). A host
  // that answers Failed works in the loader's own character set and file names.
  CodePage = 10,    // nothing -> Number: the Windows code page of the library's texts
  PassedName = 11,  // text file name as the user gave it -> Text: the name the library gets
  // Replies, host to loader.
  Hello = 100,     // u32 protocol version
  Opened = 101,    // u64 handle (never 0)
  Failed = 102,    // text reason
  Exports = 103,   // u32 count, count u64 addresses (0: not exported)
  Text = 104,      // text
  Signature = 105, // text signature, text format, i64 size, text comment, text error text
  Done = 106,      // nothing
  Figures = 107,   // THostFigures
  MaybeText = 108, // u32 1 for a null pointer (then an empty text) or 0, text
  Number = 109,    // u32
  // Sent in place of a reply by a host whose own exit status cannot tell a fault: what the
  // fault was. The host ends right after it.
  Crashed = 110,   // text, such as "access violation (0xC0000005)"
  // Sent in place of a call's reply (and of the replies to the rest of its request) when the
  // function left the stack pointer elsewhere than its calling convention says. The host
  // put the stack right and goes on.
  WrongConvention = 111, // u32 bytes the function removed from the stack, u32 bytes it should have
};

// What the host measures of its own process: what a plug-in may leave behind or change.
struct THostFigures {
  std::uint32_t Descriptors = 0; // open file descriptors
  std::uint32_t Threads = 0;
  std::uint64_t HeapBytes = 0;   // allocated and not freed
  bool HeapKnown = false;        // false where the allocator cannot tell
  std::string Folder;            // working folder
  std::uint32_t Umask = 0;
  std::string Locale;            // setlocale(LC_ALL, NULL)
  std::string Environment;       // NAME=value lines, in the process's order
  std::string SignalHandlers;    // one "signal handler flags" line per signal not at its default

  bool operator==(const THostFigures&) const = default;
};

// A broken frame or payload: the peer does not speak the protocol.
class EProtocolError : public Exception {
public:
  using Exception::Exception;
};

// Builds one frame; Bytes() is ready to send.
class TFrameWriter {
public:
  explicit TFrameWriter(TCode code);
  TFrameWriter& U32(std::uint32_t value);
  TFrameWriter& U64(std::uint64_t value);
  TFrameWriter& I64(std::int64_t value) { return U64(static_cast<std::uint64_t>(value)); }
  TFrameWriter& Text(std::string_view text);
  // The frame with its length filled in.
  const std::vector<std::uint8_t>& Bytes();

private:
  std::vector<std::uint8_t> FBytes;
};

// Reads the fields of one payload in order; raises EProtocolError past its end.
class TPayloadReader {
public:
  TPayloadReader(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
  std::uint32_t U32();
  std::uint64_t U64();
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
  std::string Text();
  // A count (u32) and that many texts.
  std::vector<std::string> Texts();
  bool AtEnd() const { return FOffset == FSize; }

private:
  const std::uint8_t* Take(std::size_t count);
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FOffset = 0;
};

struct TFrame {
  TCode Code{};
  std::vector<std::uint8_t> Payload;
  TPayloadReader Reader() const { return {Payload.data(), Payload.size()}; }
};

void WriteFigures(TFrameWriter& frame, const THostFigures& figures);
// The Exports reply: the count and the addresses (0 for a missing export).
TFrameWriter ExportsReply(const std::vector<std::uint64_t>& addresses);
THostFigures ReadFigures(TPayloadReader reader);

// Collects received bytes and hands out whole frames.
class TFrameBuffer {
public:
  void Append(const std::uint8_t* data, std::size_t size);
  // Moves the first complete frame into `frame`; false while none is complete. Raises
  // EProtocolError for a length above MaxPayload.
  bool Take(TFrame& frame);

private:
  std::vector<std::uint8_t> FBytes;
  std::size_t FStart = 0;
};

} // namespace dv::host
