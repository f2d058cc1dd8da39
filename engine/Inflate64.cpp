#include "engine/Inflate64.h"

#include "platform/LittleEndian.h"

#include <algorithm>
#include <cstring>

namespace dv::engine {
namespace {

// The ring holds the 64 KiB window, output not yet taken and room for the longest match.
constexpr std::size_t kRingSize = 1 << 18;
constexpr std::size_t kRingMask = kRingSize - 1;
constexpr unsigned kMaxMatch = 65538;
constexpr unsigned kCopySlack = 16; // matches are copied 8 or 16 bytes at a time and may overshoot
constexpr unsigned kLiteralBurst = 8; // literals decoded in a row without a room check
constexpr unsigned kMaxDistance = 65536;

constexpr unsigned kLiteralRoot = 10, kDistanceRoot = 8, kCodeLengthRoot = 7;

// Table entries: the symbol (or, for a link, where its second-level table starts) in the
// high 16 bits, the bits the code takes in the low 8; a link also gives its table's index
// bits. An invalid entry's low 8 bits are the bits looked at, so that a lookup short of
// input asks for more rather than failing.
constexpr std::uint32_t kLink = 1u << 15, kInvalid = 1u << 14;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::uint32_t kDistanceBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                             49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                             2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                             7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Which incomplete codes a table accepts: a single code of one bit (a block using one
// distance, or only its end), and no code at all (a block without matches).
enum : unsigned { kComplete = 0, kMayBeSingle = 1, kMayBeEmpty = 2 };

const char* Build(const std::uint8_t* lengths, unsigned count, unsigned root, unsigned leniency,
                  TInflate64::TTable& table) {
  unsigned counts[16] = {};
  for (unsigned s = 0; s < count; ++s) ++counts[lengths[s]];
  counts[0] = 0;
  int left = 1;
  unsigned maxLength = 0, used = 0;
  for (unsigned length = 1; length < 16; ++length) {
    left = left * 2 - static_cast<int>(counts[length]);
    if (left < 0) return "damaged data (over-subscribed code)";
    if (counts[length]) maxLength = length;
    used += counts[length];
  }
  if (left > 0) {
    const bool single = used == 1 && counts[1] == 1 && (leniency & kMayBeSingle);
    const bool empty = used == 0 && (leniency & kMayBeEmpty);
    if (!single && !empty) return "damaged data (incomplete code)";
  }
  unsigned next[16] = {};
  for (unsigned length = 1, code = 0; length < 16; ++length) {
    code = (code + counts[length - 1]) << 1;
    next[length] = code;
  }
  const unsigned sub = maxLength > root ? maxLength - root : 0;
  auto& entries = table.Entries;
  table.Root = root;
  entries.assign(std::size_t{1} << root, kInvalid | root);
  for (unsigned s = 0; s < count; ++s) {
    const unsigned length = lengths[s];
    if (length == 0) continue;
    // Codes are sent from their top bit on; the table is indexed by bits as they come.
    const unsigned code = next[length]++;
    unsigned reversed = 0;
    for (unsigned i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
    const std::uint32_t leaf = (s << 16) | length;
    if (length <= root) {
      for (unsigned i = reversed; i < (1u << root); i += 1u << length) entries[i] = leaf;
      continue;
    }
    const unsigned prefix = reversed & ((1u << root) - 1);
    if (!(entries[prefix] & kLink)) {
      const std::size_t base = entries.size();
      entries.resize(base + (std::size_t{1} << sub), kInvalid | (root + sub));
      entries[prefix] = static_cast<std::uint32_t>(base << 16) | kLink | (sub << 8) | root;
    }
    const std::size_t base = entries[prefix] >> 16;
    for (unsigned i = reversed >> root; i < (1u << sub); i += 1u << (length - root)) entries[base + i] = leaf;
  }
  return nullptr;
}

inline std::uint32_t Lookup(const TInflate64::TTable& table, std::uint64_t bits) {
  const std::uint32_t* entries = table.Entries.data();
  std::uint32_t entry = entries[bits & ((1u << table.Root) - 1)];
  if (entry & kLink)
    entry = entries[(entry >> 16) + ((bits >> table.Root) & ((1u << ((entry >> 8) & 15)) - 1))];
  return entry;
}

inline std::uint32_t LowBits(std::uint64_t bits, unsigned count) {
  return static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << count) - 1));
}

} // namespace

TInflate64::TInflate64() : FRing(kRingSize) {
  std::uint8_t lengths[288];
  std::fill(lengths, lengths + 144, 8);
  std::fill(lengths + 144, lengths + 256, 9);
  std::fill(lengths + 256, lengths + 280, 7);
  std::fill(lengths + 280, lengths + 288, 8);
  Build(lengths, 288, kLiteralRoot, kComplete, FFixedLengths);
  std::fill(lengths, lengths + 32, 5);
  Build(lengths, 32, kDistanceRoot, kComplete, FFixedDistances);
  // The largest tables any code can need: every long code in a second-level table of its own.
  FDynamicLengths.Entries.reserve((1u << kLiteralRoot) + 288 * (1u << (15 - kLiteralRoot)));
  FDynamicDistances.Entries.reserve((1u << kDistanceRoot) + 32 * (1u << (15 - kDistanceRoot)));
  FCodeLengthCode.Entries.reserve(1u << kCodeLengthRoot);
}

void TInflate64::Reset() {
  FProduced = FTakenTotal = 0;
  FBits = 0;
  FCount = 0;
  FState = TState::Header;
  FFinal = false;
  FWhy = "";
}

std::span<const unsigned char> TInflate64::Output() const {
  const std::size_t at = FTakenTotal & kRingMask;
  const std::size_t pending = static_cast<std::size_t>(FProduced - FTakenTotal);
  return {FRing.data() + at, std::min(pending, kRingSize - at)};
}

void TInflate64::Taken(std::size_t count) { FTakenTotal += count; }

bool TInflate64::RoomForMatch() const {
  return FProduced - FTakenTotal + kLiteralBurst + kMaxMatch + kCopySlack <= kRingSize;
}

TInflate64::TResult TInflate64::Fail(const char* why) {
  FWhy = why;
  FState = TState::Failed;
  return TResult::Error;
}

// Bits beyond FCount are either zero or the next bytes of `input`, loaded early: OR-ing
// them in again changes nothing.
[[gnu::always_inline]] inline void TInflate64::Refill(std::span<const unsigned char>& input) {
  if (FCount > 56) return;
  if (input.size() >= 8) {
    FBits |= GetU64(input.data()) << FCount;
    const unsigned bytes = (63 - FCount) >> 3;
    input = input.subspan(bytes);
    FCount += bytes * 8;
    return;
  }
  while (FCount <= 56 && !input.empty()) {
    FBits |= std::uint64_t{input[0]} << FCount;
    input = input.subspan(1);
    FCount += 8;
  }
}

// The distance of a match whose length is read, and the copy. Done once copied.
TInflate64::TResult TInflate64::Match(std::span<const unsigned char>& input) {
  Refill(input);
  const std::uint32_t entry = Lookup(*FDistances, FBits);
  const unsigned length = entry & 0xFF;
  if (length > FCount) return TResult::NeedInput;
  if (entry & kInvalid) return Fail("damaged data (invalid code)");
  const unsigned symbol = entry >> 16;
  const unsigned extra = kDistanceExtra[symbol];
  if (length + extra > FCount) return TResult::NeedInput;
  const std::uint32_t distance = kDistanceBase[symbol] + LowBits(FBits >> length, extra);
  if (distance > FProduced || distance > kMaxDistance) return Fail("damaged data (distance too far back)");
  Drop(length + extra);
  unsigned char* const ring = FRing.data();
  const std::size_t to = FProduced & kRingMask, from = (FProduced - distance) & kRingMask;
  const unsigned count = FMatchLength;
  if (to + count + kCopySlack <= kRingSize && from + count + kCopySlack <= kRingSize) {
    // Each piece reads only bytes written before it.
    if (distance >= 16) {
      for (unsigned i = 0; i < count; i += 16) std::memcpy(ring + to + i, ring + from + i, 16);
    } else if (distance >= 8) {
      for (unsigned i = 0; i < count; i += 8) std::memcpy(ring + to + i, ring + from + i, 8);
    } else if (distance == 1) {
      std::memset(ring + to, ring[from], count);
    } else {
      for (unsigned i = 0; i < count; ++i) ring[to + i] = ring[from + i];
    }
  } else {
    for (unsigned i = 0; i < count; ++i) ring[(to + i) & kRingMask] = ring[(from + i) & kRingMask];
  }
  FProduced += count;
  return TResult::Done;
}

TInflate64::TResult TInflate64::Decode(std::span<const unsigned char>& input) {
  unsigned char* const ring = FRing.data();
  for (;;) {
    switch (FState) {
    case TState::Header: {
      Refill(input);
      if (FCount < 3) return TResult::NeedInput;
      FFinal = FBits & 1;
      const unsigned type = (FBits >> 1) & 3;
      Drop(3);
      if (type == 0) {
        Drop(FCount & 7); // to the byte boundary
        FState = TState::StoredLength;
      } else if (type == 1) {
        FLiterals = &FFixedLengths;
        FDistances = &FFixedDistances;
        FState = TState::Symbols;
      } else if (type == 2) {
        FState = TState::TableSizes;
      } else {
        return Fail("damaged data (invalid block type)");
      }
      break;
    }

    case TState::StoredLength: {
      Refill(input);
      if (FCount < 32) return TResult::NeedInput;
      const std::uint32_t length = LowBits(FBits, 16), complement = LowBits(FBits >> 16, 16);
      if (length != (~complement & 0xFFFF)) return Fail("damaged data (stored block length does not match its complement)");
      Drop(32);
      FStoredLeft = length;
      FState = TState::Stored;
      break;
    }

    case TState::Stored: {
      while (FStoredLeft > 0) {
        const std::size_t at = FProduced & kRingMask;
        const std::size_t room = std::min(kRingSize - static_cast<std::size_t>(FProduced - FTakenTotal), kRingSize - at);
        if (room == 0) return TResult::HaveOutput;
        if (FCount >= 8) { // bytes already read ahead come first
          ring[at] = static_cast<unsigned char>(FBits);
          Drop(8);
          ++FProduced;
          --FStoredLeft;
          continue;
        }
        FBits = 0; // whatever was loaded early is copied straight from the input now
        if (input.empty()) return TResult::NeedInput;
        const std::size_t count = std::min({static_cast<std::size_t>(FStoredLeft), room, input.size()});
        std::memcpy(ring + at, input.data(), count);
        input = input.subspan(count);
        FProduced += count;
        FStoredLeft -= static_cast<std::uint32_t>(count);
      }
      FState = FFinal ? TState::End : TState::Header;
      break;
    }

    case TState::TableSizes: {
      Refill(input);
      if (FCount < 14) return TResult::NeedInput;
      FLengthCount = 257 + LowBits(FBits, 5);
      FDistanceCount = 1 + LowBits(FBits >> 5, 5); // up to 32: all distance codes are in use
      FCodeLengthCount = 4 + LowBits(FBits >> 10, 4);
      Drop(14);
      if (FLengthCount > 286) return Fail("damaged data (too many length codes)");
      std::fill(std::begin(FLengths), std::end(FLengths), 0);
      FLengthsRead = 0;
      FState = TState::CodeLengthLengths;
      break;
    }

    case TState::CodeLengthLengths: {
      while (FLengthsRead < FCodeLengthCount) {
        Refill(input);
        if (FCount < 3) return TResult::NeedInput;
        FLengths[kCodeLengthOrder[FLengthsRead++]] = static_cast<std::uint8_t>(FBits & 7);
        Drop(3);
      }
      if (const char* why = Build(FLengths, 19, kCodeLengthRoot, kComplete, FCodeLengthCode)) return Fail(why);
      std::fill(std::begin(FLengths), std::end(FLengths), 0);
      FLengthsRead = 0;
      FState = TState::CodeLengths;
      break;
    }

    case TState::CodeLengths: {
      const unsigned total = FLengthCount + FDistanceCount;
      while (FLengthsRead < total) {
        Refill(input);
        const std::uint32_t entry = Lookup(FCodeLengthCode, FBits);
        const unsigned length = entry & 0xFF;
        if (length > FCount) return TResult::NeedInput;
        if (entry & kInvalid) return Fail("damaged data (invalid code)");
        const unsigned symbol = entry >> 16;
        if (symbol < 16) {
          Drop(length);
          FLengths[FLengthsRead++] = static_cast<std::uint8_t>(symbol);
          continue;
        }
        const unsigned extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        if (length + extra > FCount) return TResult::NeedInput;
        const unsigned repeat = (symbol == 18 ? 11 : 3) + LowBits(FBits >> length, extra);
        std::uint8_t value = 0;
        if (symbol == 16) {
          if (FLengthsRead == 0) return Fail("damaged data (code-length repeat before any length)");
          value = FLengths[FLengthsRead - 1];
        }
        if (FLengthsRead + repeat > total) return Fail("damaged data (code lengths run past their count)");
        Drop(length + extra);
        std::fill(FLengths + FLengthsRead, FLengths + FLengthsRead + repeat, value);
        FLengthsRead += repeat;
      }
      if (FLengths[256] == 0) return Fail("damaged data (no end-of-block code)");
      if (const char* why = Build(FLengths, FLengthCount, kLiteralRoot, kMayBeSingle, FDynamicLengths))
        return Fail(why);
      if (const char* why =
              Build(FLengths + FLengthCount, FDistanceCount, kDistanceRoot, kMayBeSingle | kMayBeEmpty, FDynamicDistances))
        return Fail(why);
      FLiterals = &FDynamicLengths;
      FDistances = &FDynamicDistances;
      FState = TState::Symbols;
      break;
    }

    case TState::Symbols: {
      for (;;) {
        if (!RoomForMatch()) return TResult::HaveOutput;
        Refill(input);
        {
          // Literals in a row with the bit buffer in locals: stores into the ring could
          // otherwise alias the members, and each would be reloaded.
          std::uint64_t bits = FBits, produced = FProduced;
          unsigned count = FCount;
          const TTable& table = *FLiterals;
          const std::uint32_t* const entries = table.Entries.data();
          const unsigned root = table.Root;
          for (unsigned n = 0; n < kLiteralBurst; ++n) {
            std::uint32_t entry = entries[bits & ((1u << root) - 1)];
            if (entry & kLink) entry = entries[(entry >> 16) + ((bits >> root) & ((1u << ((entry >> 8) & 15)) - 1))];
            const unsigned length = entry & 0xFF;
            if ((entry & kInvalid) || length > count || (entry >> 16) >= 256) break;
            bits >>= length;
            count -= length;
            ring[produced++ & kRingMask] = static_cast<unsigned char>(entry >> 16);
          }
          FBits = bits;
          FCount = count;
          FProduced = produced;
        }
        // Asking for more input is right only once this input is used up.
        Refill(input);
        const std::uint32_t entry = Lookup(*FLiterals, FBits);
        const unsigned length = entry & 0xFF;
        if (length > FCount) return TResult::NeedInput;
        if (entry & kInvalid) return Fail("damaged data (invalid code)");
        const unsigned symbol = entry >> 16;
        if (symbol < 256) {
          Drop(length);
          ring[FProduced++ & kRingMask] = static_cast<unsigned char>(symbol);
          continue;
        }
        if (symbol == 256) {
          Drop(length);
          FState = FFinal ? TState::End : TState::Header;
          break;
        }
        const unsigned index = symbol - 257;
        if (index >= 29) return Fail("damaged data (invalid length code)");
        const unsigned extra = kLengthExtra[index];
        if (length + extra > FCount) return TResult::NeedInput;
        FMatchLength = kLengthBase[index] + LowBits(FBits >> length, extra);
        Drop(length + extra);
        // Straight on to the distance; only when the input runs out does the state say so.
        if (const TResult result = Match(input); result != TResult::Done) {
          FState = TState::Distance;
          return result;
        }
      }
      break;
    }

    case TState::Distance: {
      if (const TResult result = Match(input); result != TResult::Done) return result;
      FState = TState::Symbols;
      break;
    }

    case TState::End:
      // Only the bits that fill the last byte may follow the final block.
      if (FCount >= 8 || !input.empty()) return Fail("damaged data (data after the end of the compressed data)");
      return TResult::Done;

    case TState::Failed: return TResult::Error;
    }
  }
}

} // namespace dv::engine
