#pragma once
// A streaming decoder for Deflate64 (zip method 9): deflate with a 64 KiB window, length
// code 285 carrying 16 extra bits (lengths 3 to 65,538) and distance codes 30 and 31.
// Fed the compressed bytes block by block, it decodes into a ring buffer that also holds
// the window, and hands the output on in pieces. Its memory is fixed (the ring and the
// tables); hostile input ends in an error, never a crash or a hang.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dv::engine {

class TInflate64 {
public:
  enum class TResult {
    NeedInput,  // the input given is used up (at the end of the data: it was cut short)
    HaveOutput, // the ring is full: take the output, then call again with the rest
    Done,       // the final block has ended
    Error       // Why() tells what is wrong
  };

  TInflate64();
  // Ready for a new stream.
  void Reset();
  // Decodes from `input`, advancing it past what was read.
  TResult Decode(std::span<const unsigned char>& input);
  // Output not yet taken, in order; empty when all is taken. One contiguous piece at a
  // time: call again after Taken() for the rest.
  std::span<const unsigned char> Output() const;
  void Taken(std::size_t count);
  const char* Why() const { return FWhy; }

  // A code's lookup table: a first level indexed by the next bits, with second-level
  // tables for the longer codes.
  struct TTable {
    std::vector<std::uint32_t> Entries;
    unsigned Root = 0;
  };

private:
  enum class TState { Header, StoredLength, Stored, TableSizes, CodeLengthLengths, CodeLengths, Symbols, Distance, End, Failed };

  void Refill(std::span<const unsigned char>& input);
  void Drop(unsigned bits) {
    FBits >>= bits;
    FCount -= bits;
  }
  TResult Fail(const char* why);
  bool RoomForMatch() const;
  TResult Match(std::span<const unsigned char>& input);

  std::vector<unsigned char> FRing;
  std::uint64_t FProduced = 0; // bytes decoded, also the ring's write position
  std::uint64_t FTakenTotal = 0;
  std::uint64_t FBits = 0;  // bits read ahead, the next one lowest
  unsigned FCount = 0;      // how many of FBits are real input
  TState FState = TState::Header;
  bool FFinal = false;
  std::uint32_t FStoredLeft = 0;
  unsigned FLengthCount = 0, FDistanceCount = 0, FCodeLengthCount = 0, FLengthsRead = 0;
  unsigned FMatchLength = 0;
  std::uint8_t FLengths[288 + 32] = {};
  TTable FFixedLengths, FFixedDistances, FDynamicLengths, FDynamicDistances, FCodeLengthCode;
  const TTable* FLiterals = nullptr;
  const TTable* FDistances = nullptr;
  const char* FWhy = "";
};

} // namespace dv::engine
