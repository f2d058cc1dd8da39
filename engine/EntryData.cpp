#include "engine/EntryData.h"

#include "engine/Inflate64.h"
#include "engine/ThreadCache.h"
#include "engine/ZipEngine.h"
#include "zipformat/Crc32.h"
#include "platform/LittleEndian.h"

#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace dv::engine {
namespace {

constexpr std::uint16_t kStored = 0, kDeflate = 8, kDeflate64 = 9, kLzma = 14, kZstd = 93, kXz = 95;
constexpr std::size_t kInBlock = 1 << 20;   // compressed bytes read at a time
constexpr std::size_t kOutBlock = 256 << 10; // decompressed bytes handed on at a time: stays in cache
// What a decoder may allocate for its window; real LZMA and xz entries need far less,
// a hostile header could ask for gigabytes.
constexpr std::uint64_t kMemoryLimit = 1ull << 30;

// The compressed bytes of one entry, block by block.
class TRawReader {
public:
  TRawReader(const TRawData& raw, std::uint64_t size) : FRaw(raw), FLeft(size) {}
  // The next block; empty at the end. False on a read error (errno set).
  bool Next(std::span<const unsigned char>& block) {
    if (FLeft == 0) {
      block = {};
      return true;
    }
    if (FRaw.InMemory) {
      block = {FRaw.InMemory + FDone, static_cast<std::size_t>(FLeft)};
      FDone += FLeft;
      FLeft = 0;
      return true;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(FLeft, kInBlock));
    if (FBuffer.size() < want) FBuffer.resize(want);
    const zip_int64_t n = FRaw.Store->ReadDirect(FRaw.Offset + FDone, FBuffer.data(), want);
    if (n < 0) return false;
    if (n == 0) FLeft = 0; // the archive ends early: the decoder sees the data cut short
    FDone += static_cast<std::uint64_t>(n);
    FLeft -= static_cast<std::uint64_t>(n);
    block = {FBuffer.data(), static_cast<std::size_t>(n)};
    return true;
  }

private:
  TRawData FRaw;
  std::uint64_t FLeft;
  std::uint64_t FDone = 0;
  std::vector<unsigned char> FBuffer;
};

// Hands decompressed bytes to the sink, keeping the CRC and the count, and never more than
// the recorded size: a bomb stops at its first block beyond it.
class TOutput {
public:
  TOutput(const zip::TEntryRecord& record, const TDataSink& sink) : FRecord(record), FSink(sink) {}
  // 0, or the code that ends the read (why set).
  int Put(const unsigned char* data, std::size_t size, std::string& why) {
    if (size == 0) return PK_OK;
    if (FTotal + size > FRecord.Size) {
      why = "data longer than recorded";
      return PK_ERR;
    }
    FTotal += size;
    FCrc = zip::Crc32(FCrc, data, size);
    return FSink ? FSink(data, size) : PK_OK;
  }
  std::uint64_t Total() const { return FTotal; }
  // The outcome once the compressed data has ended, `finished` telling whether the
  // decoder saw its proper end.
  int Finish(bool finished, std::string& why) const {
    if (FTotal < FRecord.Size) {
      why = "unexpected end of data";
      return PK_EOF;
    }
    if (!finished) {
      why = "damaged data (compressed data cut short)";
      return PK_ERR;
    }
    if (FCrc != FRecord.Crc) {
      why = "bad CRC";
      return PK_ERR;
    }
    return PK_OK;
  }

private:
  const zip::TEntryRecord& FRecord;
  const TDataSink& FSink;
  std::uint64_t FTotal = 0;
  std::uint32_t FCrc = 0;
};

int ReadFailed(std::string& why) {
  why = std::string("cannot read the archive: ") + std::strerror(errno);
  return PK_ERR;
}

TThreadCache<std::vector<unsigned char>> OutBuffers;

unsigned char* OutBuffer() {
  std::vector<unsigned char>& buffer = OutBuffers.Get();
  if (buffer.size() < kOutBlock) buffer.resize(kOutBlock);
  return buffer.data();
}

int ReadStored(TRawReader& in, TOutput& out, std::string& why) {
  for (;;) {
    std::span<const unsigned char> block;
    if (!in.Next(block)) return ReadFailed(why);
    if (block.empty()) return out.Finish(true, why);
    // In pieces, so that the CRC runs over data still in the cache.
    for (std::size_t at = 0; at < block.size(); at += kOutBlock)
      if (const int code = out.Put(block.data() + at, std::min(kOutBlock, block.size() - at), why); code != PK_OK)
        return code;
  }
}

// One inflate state per thread: it is large, and reset costs little.
TThreadCache<inflate_state> InflateStates;

int ReadDeflated(TRawReader& in, TOutput& out, std::string& why) {
  inflate_state& state = InflateStates.Get();
  isal_inflate_init(&state);
  state.crc_flag = ISAL_DEFLATE;
  unsigned char* const buffer = OutBuffer();
  for (;;) {
    std::span<const unsigned char> block;
    if (!in.Next(block)) return ReadFailed(why);
    if (block.empty()) return out.Finish(false, why);
    // avail_in counts 32 bits; blocks from memory may be larger.
    for (std::size_t at = 0; at < block.size();) {
      const std::size_t piece = std::min<std::size_t>(block.size() - at, 1u << 30);
      state.next_in = const_cast<std::uint8_t*>(block.data() + at);
      state.avail_in = static_cast<std::uint32_t>(piece);
      for (;;) {
        const std::uint32_t before = state.avail_in;
        state.next_out = buffer;
        state.avail_out = kOutBlock;
        const int rc = isal_inflate(&state);
        if (rc < 0) {
          why = "damaged data (invalid compressed data)";
          return PK_ERR;
        }
        const std::size_t produced = static_cast<std::size_t>(state.next_out - buffer);
        if (const int code = out.Put(buffer, produced, why); code != PK_OK) return code;
        if (state.block_state == ISAL_BLOCK_FINISH) return out.Finish(true, why);
        if (produced == 0 && state.avail_in == 0) break; // needs more input
        if (produced == 0 && state.avail_in == before) {
          why = "damaged data (invalid compressed data)";
          return PK_ERR;
        }
      }
      at += piece;
    }
  }
}

// One decoder per thread: its ring and tables are reused from entry to entry.
TThreadCache<TInflate64> Inflate64Decoders;

int ReadDeflate64(TRawReader& in, TOutput& out, std::string& why) {
  TInflate64& decoder = Inflate64Decoders.Get();
  decoder.Reset();
  bool ended = false;
  for (;;) {
    std::span<const unsigned char> block;
    if (!in.Next(block)) return ReadFailed(why);
    if (ended) {
      if (!block.empty()) {
        why = "damaged data (data after the end of the compressed data)";
        return PK_ERR;
      }
      return out.Finish(true, why);
    }
    if (block.empty()) return out.Finish(false, why);
    for (;;) {
      const TInflate64::TResult result = decoder.Decode(block);
      for (auto piece = decoder.Output(); !piece.empty(); piece = decoder.Output()) {
        if (const int code = out.Put(piece.data(), piece.size(), why); code != PK_OK) return code;
        decoder.Taken(piece.size());
      }
      if (result == TInflate64::TResult::Error) {
        why = decoder.Why();
        return PK_ERR;
      }
      if (result == TInflate64::TResult::Done) {
        ended = true;
        break;
      }
      if (result == TInflate64::TResult::NeedInput) break;
    }
  }
}

struct TLzmaEnd {
  void operator()(lzma_stream* stream) const noexcept { lzma_end(stream); }
};

int LzmaFailure(lzma_ret rc, std::string& why) {
  switch (rc) {
  case LZMA_MEM_ERROR: return PK_MEM;
  case LZMA_MEMLIMIT_ERROR: why = "damaged data (its decoder would need too much memory)"; return PK_ERR;
  case LZMA_OPTIONS_ERROR: why = "unsupported method options"; return PK_ERR;
  default: why = "damaged data (invalid compressed data)"; return PK_ERR;
  }
}

// LZMA (14) and xz (95) through liblzma. An LZMA entry starts with the encoder's version
// and the size of its properties (5); given the properties and the size, the decoder of
// the .lzma format reads the rest, with or without an end marker.
int ReadLzma(const zip::TEntryRecord& record, TRawReader& in, TOutput& out, std::string& why) {
  lzma_stream stream = LZMA_STREAM_INIT;
  std::unique_ptr<lzma_stream, TLzmaEnd> owner(&stream);
  const bool xz = record.Method == kXz;
  lzma_ret rc = xz ? lzma_stream_decoder(&stream, kMemoryLimit, LZMA_CONCATENATED)
                   : lzma_alone_decoder(&stream, kMemoryLimit);
  if (rc != LZMA_OK) return LzmaFailure(rc, why);
  std::size_t headerLeft = xz ? 0 : 9; // version, properties' size, properties
  unsigned char header[13];
  std::size_t headerHave = 0;
  unsigned char* const buffer = OutBuffer();
  for (;;) {
    std::span<const unsigned char> block;
    if (!in.Next(block)) return ReadFailed(why);
    const bool atEnd = block.empty();
    if (headerLeft > 0) {
      const std::size_t take = std::min(headerLeft, block.size());
      std::memcpy(header + headerHave, block.data(), take);
      headerHave += take;
      headerLeft -= take;
      block = block.subspan(take);
      if (headerLeft > 0) {
        if (atEnd) return out.Finish(false, why);
        continue;
      }
      if (GetU16(header + 2) != 5) {
        why = "unsupported method options";
        return PK_ERR;
      }
      // The .lzma header: properties, then the size (all ones: ended by a marker).
      unsigned char alone[13];
      std::memcpy(alone, header + 4, 5);
      const std::uint64_t size = (record.Flags & 2) ? UINT64_MAX : record.Size;
      for (int i = 0; i < 8; ++i) alone[5 + i] = static_cast<unsigned char>(size >> (8 * i));
      stream.next_in = alone;
      stream.avail_in = sizeof alone;
      stream.next_out = buffer;
      stream.avail_out = kOutBlock;
      if (rc = lzma_code(&stream, LZMA_RUN); rc != LZMA_OK) return LzmaFailure(rc, why);
    }
    stream.next_in = block.data();
    stream.avail_in = block.size();
    const lzma_action action = atEnd ? LZMA_FINISH : LZMA_RUN;
    for (;;) {
      stream.next_out = buffer;
      stream.avail_out = kOutBlock;
      rc = lzma_code(&stream, action);
      const std::size_t produced = kOutBlock - stream.avail_out;
      if (const int code = out.Put(buffer, produced, why); code != PK_OK) return code;
      if (rc == LZMA_STREAM_END) return out.Finish(true, why);
      if (rc == LZMA_BUF_ERROR && atEnd) return out.Finish(false, why);
      if (rc == LZMA_DATA_ERROR && !xz && !(record.Flags & 2) && out.Total() == record.Size) {
        // Ended by its size, yet the data goes on.
        why = "data longer than recorded";
        return PK_ERR;
      }
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) return LzmaFailure(rc, why);
      if (stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    if (atEnd) return out.Finish(false, why);
  }
}

struct TZstdFree {
  void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};
TThreadCache<std::unique_ptr<ZSTD_DCtx, TZstdFree>> ZstdContexts;

int ReadZstd(TRawReader& in, TOutput& out, std::string& why) {
  std::unique_ptr<ZSTD_DCtx, TZstdFree>& owned = ZstdContexts.Get();
  if (!owned) owned.reset(ZSTD_createDCtx());
  if (!owned) return PK_MEM;
  ZSTD_DCtx* context = owned.get();
  ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
  unsigned char* const buffer = OutBuffer();
  std::size_t pending = 1; // 0 once a frame has ended with all its output handed on
  for (;;) {
    std::span<const unsigned char> block;
    if (!in.Next(block)) return ReadFailed(why);
    // Every frame's output has been handed on once its input is used up.
    if (block.empty()) return out.Finish(pending == 0, why);
    ZSTD_inBuffer input{block.data(), block.size(), 0};
    for (;;) {
      ZSTD_outBuffer output{buffer, kOutBlock, 0};
      pending = ZSTD_decompressStream(context, &output, &input);
      if (ZSTD_isError(pending)) {
        why = std::string("damaged data (") + ZSTD_getErrorName(pending) + ")";
        return PK_ERR;
      }
      if (const int code = out.Put(buffer, output.pos, why); code != PK_OK) return code;
      if (input.pos == input.size && output.pos < kOutBlock) break;
    }
  }
}

} // namespace

bool DataPathReads(const zip::TEntryRecord& record) {
  if (record.Flags & zip::FlagEncrypted) return false; // libzip decrypts
  switch (record.Method) {
  case kStored:
  case kDeflate:
  case kDeflate64:
  case kLzma:
  case kXz:
  case kZstd: return true;
  default: return false;
  }
}

int ReadEntryData(const zip::TEntryRecord& record, const TRawData& raw, const TDataSink& sink, std::string& why) {
  try {
    TRawReader in(raw, record.CompressedSize);
    TOutput out(record, sink);
    switch (record.Method) {
    case kStored: return ReadStored(in, out, why);
    case kDeflate: return ReadDeflated(in, out, why);
    case kDeflate64: return ReadDeflate64(in, out, why);
    case kLzma:
    case kXz: return ReadLzma(record, in, out, why);
    case kZstd: return ReadZstd(in, out, why);
    default: why = "unsupported method"; return PK_ERR;
    }
  } catch (const std::bad_alloc&) {
    return PK_MEM;
  }
}

} // namespace dv::engine
