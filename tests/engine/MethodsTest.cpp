// The unzip engine's own data path: every method it reads, on entries compressed here with
// the libraries' encoders and written byte by byte, sound and damaged; archives other tools
// write with those methods; and the order of callbacks while entries are checked on
// several threads.

#include "EngineTestSupport.h"
#include "ZipBytes.h"
#include "engine/Inflate64.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>

namespace dv::test {
namespace {

std::string SampleText(std::size_t size, unsigned seed) {
  std::string text;
  for (unsigned i = 0; text.size() < size; ++i) text += "line " + std::to_string((i * 7919u + seed) % 100003u) + " of a text\n";
  text.resize(size);
  return text;
}

std::string Deflated(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The zip form of LZMA: encoder version, size of the properties, the properties, then the
// raw stream, which liblzma's raw encoder ends with an end marker.
std::string Lzma(const std::string& data) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::uint32_t propertiesSize = 0;
  lzma_properties_size(&propertiesSize, filters);
  std::string out = {9, 20, 5, 0};
  std::string properties(propertiesSize, '\0');
  lzma_properties_encode(filters, reinterpret_cast<std::uint8_t*>(properties.data()));
  out += properties;
  std::string packed(data.size() + data.size() / 2 + 4096, '\0');
  std::size_t at = 0;
  lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                         reinterpret_cast<std::uint8_t*>(packed.data()), &at, packed.size());
  return out + packed.substr(0, at);
}

std::string Xz(const std::string& data) {
  std::string out(data.size() + data.size() / 2 + 4096, '\0');
  std::size_t at = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), &at, out.size());
  out.resize(at);
  return out;
}

std::string Zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// Deflate64 streams written bit by bit: codes go out from their top bit, everything else
// from its lowest bit, as the format has it.
class TBitWriter {
public:
  void Bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  void Code(std::uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) Bit((code >> i) & 1);
  }
  void Align() {
    while (FCount != 0) Bit(0);
  }
  void Byte(unsigned char c) { FOut += static_cast<char>(c); }
  std::string Finish() {
    Align();
    return FOut;
  }

private:
  void Bit(unsigned bit) {
    FByte |= bit << FCount;
    if (++FCount == 8) {
      FOut += static_cast<char>(FByte);
      FByte = FCount = 0;
    }
  }
  std::string FOut;
  unsigned FByte = 0, FCount = 0;
};

// The canonical codes for a list of code lengths.
std::vector<std::uint32_t> CanonicalCodes(const std::vector<unsigned>& lengths) {
  std::vector<std::uint32_t> codes(lengths.size());
  std::uint32_t code = 0;
  for (unsigned length = 1; length < 16; ++length) {
    for (std::size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] == length) codes[s] = code++;
    code <<= 1;
  }
  return codes;
}

// The fixed codes' literal/length and distance symbols.
void FixedSymbol(TBitWriter& out, unsigned symbol) {
  if (symbol < 144) out.Code(0x30 + symbol, 8);
  else if (symbol < 256) out.Code(0x190 + symbol - 144, 9);
  else if (symbol < 280) out.Code(symbol - 256, 7);
  else out.Code(0xC0 + symbol - 280, 8);
}

constexpr unsigned kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};

// A match in a fixed block; lengths up to 65,538, distances up to 65,536.
void FixedMatch(TBitWriter& out, unsigned length, unsigned distance) {
  // Code 285 covers 3 to 65,538; shorter lengths take the usual codes.
  unsigned l = 27;
  while (kLengthBase[l] > length) --l;
  if (length >= 258) l = 28;
  FixedSymbol(out, 257 + l);
  out.Bits(length - kLengthBase[l], kLengthExtra[l]);
  unsigned d = 0, base = 1;
  for (unsigned code = 0; code < 32; ++code) {
    const unsigned extra = code < 4 ? 0 : code / 2 - 1;
    const unsigned first = code < 4 ? code + 1 : ((2 + code % 2) << extra) + 1;
    if (first <= distance) d = code, base = first;
  }
  out.Code(d, 5);
  out.Bits(distance - base, d < 4 ? 0 : d / 2 - 1);
}

// What a run of literals and matches decodes to, applied one by one.
void ApplyMatch(std::string& data, unsigned length, unsigned distance) {
  for (unsigned i = 0; i < length; ++i) data += data[data.size() - distance];
}

// A plain Deflate64 encoder for the method tests: one fixed block, greedy matches found
// through a hash of three bytes, as far back as 64 KiB and as long as 65,538 bytes.
std::string Deflate64(const std::string& data) {
  TBitWriter out;
  out.Bits(1, 1);
  out.Bits(1, 2);
  std::vector<std::int64_t> last(1 << 16, -1);
  const auto hash = [&data](std::size_t at) {
    return ((static_cast<unsigned char>(data[at]) << 10) ^ (static_cast<unsigned char>(data[at + 1]) << 5) ^
            static_cast<unsigned char>(data[at + 2])) & 0xFFFF;
  };
  for (std::size_t at = 0; at < data.size();) {
    std::size_t length = 0, distance = 0;
    if (at + 3 <= data.size()) {
      const std::int64_t from = last[hash(at)];
      last[hash(at)] = static_cast<std::int64_t>(at);
      if (from >= 0 && at - static_cast<std::size_t>(from) <= 65536) {
        while (at + length < data.size() && length < 65538 && data[static_cast<std::size_t>(from) + length] == data[at + length])
          ++length;
        distance = at - static_cast<std::size_t>(from);
      }
    }
    if (length >= 3) {
      FixedMatch(out, static_cast<unsigned>(length), static_cast<unsigned>(distance));
      for (std::size_t i = 1; i < length && at + i + 3 <= data.size(); ++i) last[hash(at + i)] = static_cast<std::int64_t>(at + i);
      at += length;
    } else {
      FixedSymbol(out, static_cast<unsigned char>(data[at]));
      ++at;
    }
  }
  FixedSymbol(out, 256);
  return out.Finish();
}

struct TMethodCase {
  const char* Label;
  std::uint16_t Method;
  std::function<std::string(const std::string&)> Pack;
  std::uint16_t Flags;
  const char* Shown; // the listing's method text
};

void PrintTo(const TMethodCase& c, std::ostream* os) { *os << c.Label; }

TEntryRecipe Packed(const TMethodCase& c, std::string name, std::string data) {
  TEntryRecipe entry;
  entry.Name = std::move(name);
  entry.Data = std::move(data);
  entry.Method = c.Method;
  entry.Packed = c.Pack ? c.Pack(entry.Data) : entry.Data;
  entry.Flags = c.Flags;
  return entry;
}

class EntryMethod : public ::testing::TestWithParam<TMethodCase> {};

TEST_P(EntryMethod, IsListedTestedAndExtracted) {
  const auto& c = GetParam();
  TScratch scratch;
  const std::string big = SampleText(700000, 1), small = "a few bytes\n";
  WriteText(scratch / "a.zip", MakeZipBytes({Packed(c, "big.txt", big), Packed(c, "dir/small.txt", small),
                                             Packed(c, "empty.txt", "")}));
  ResetRecorder();
  ASSERT_EQ(PK_OK, Unzip(ListOptions(scratch / "a.zip")));
  ASSERT_EQ(3u, Recorder().Listed.size());
  EXPECT_EQ(c.Shown, Recorder().Listed[0].Method);
  EXPECT_EQ(Crc32(big), Recorder().Listed[0].Crc);
  ResetRecorder();
  EXPECT_EQ(PK_OK, Unzip(TestOptions(scratch / "a.zip"))) << Recorder().Printed;
  ASSERT_EQ(PK_OK, Unzip(ExtractOptions(scratch / "a.zip", scratch / "out"))) << Recorder().Printed;
  EXPECT_EQ(big, ReadText(scratch / "out/big.txt"));
  EXPECT_EQ(small, ReadText(scratch / "out/dir/small.txt"));
  EXPECT_EQ("", ReadText(scratch / "out/empty.txt"));
}

TEST_P(EntryMethod, DamageIsReportedAndNothingIsLeftBehind) {
  const auto& c = GetParam();
  const std::string text = SampleText(300000, 2);
  struct TDamage {
    const char* Label;
    std::function<void(TEntryRecipe&)> Apply;
    int Expected;
    const char* Said;
  } damages[] = {
      {"recorded CRC wrong", [](TEntryRecipe& e) { e.BadCrc = true; }, PK_ERR, "bad CRC"},
      {"data cut in half", [](TEntryRecipe& e) { e.Packed.resize(e.Packed.size() / 2); }, PK_EOF, "unexpected end"},
      {"data followed by more than recorded",
       [&text](TEntryRecipe& e) {
         // The recorded size is the first half's: the data goes on beyond it.
         e.Data = text.substr(0, text.size() / 2);
       },
       PK_ERR, "longer than recorded"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.Label);
    TScratch scratch;
    TEntryRecipe entry = Packed(c, "x.txt", text);
    damage.Apply(entry);
    WriteText(scratch / "a.zip", MakeZipBytes({entry, Packed(c, "fine.txt", "fine\n")}));
    ResetRecorder();
    EXPECT_EQ(damage.Expected, Unzip(TestOptions(scratch / "a.zip")));
    EXPECT_NE(std::string::npos, Recorder().Printed.find(damage.Said)) << Recorder().Printed;
    ResetRecorder();
    EXPECT_EQ(damage.Expected, Unzip(ExtractOptions(scratch / "a.zip", scratch / "out")));
    EXPECT_FALSE(fs::exists(scratch / "out/x.txt"));
    EXPECT_EQ("fine\n", ReadText(scratch / "out/fine.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, EntryMethod,
    ::testing::Values(TMethodCase{"stored", 0, nullptr, 0, "Stored"},
                      TMethodCase{"deflate", 8, Deflated, 0, "Defl:N"},
                      TMethodCase{"deflate64", 9, Deflate64, 0, "Def64#"},
                      TMethodCase{"lzma_with_end_marker_flag", 14, Lzma, 2, "LZMA"},
                      // The size tells where the data ends; the marker after it is not read.
                      TMethodCase{"lzma_ended_by_size", 14, Lzma, 0, "LZMA"},
                      TMethodCase{"xz", 95, Xz, 0, "XZ"},
                      TMethodCase{"zstd", 93, Zstd, 0, "Zstd"}),
    [](const auto& info) { return std::string(info.param.Label); });

// Deflate64 streams written here bit by bit, each with what it decodes to.
struct TStream {
  std::string Packed, Data;
};

// Stored blocks, one not final, one empty and final.
TStream StoredBlocks() {
  TBitWriter out;
  const std::string text = "stored bytes, as they are\n";
  out.Bits(0, 1);
  out.Bits(0, 2);
  out.Align();
  out.Bits(static_cast<std::uint32_t>(text.size()), 16);
  out.Bits(~static_cast<std::uint32_t>(text.size()) & 0xFFFF, 16);
  for (char c : text) out.Byte(static_cast<unsigned char>(c));
  out.Bits(1, 1);
  out.Bits(0, 2);
  out.Align();
  out.Bits(0, 16);
  out.Bits(0xFFFF, 16);
  return {out.Finish(), text};
}

// A fixed block with what only Deflate64 has: a run longer than 258 (code 285 and its 16
// extra bits), distances 40,000 and 50,000 back (codes 30 and 31), the longest match.
TStream FixedBlockWithLongMatches() {
  TBitWriter out;
  std::string data;
  out.Bits(1, 1);
  out.Bits(1, 2);
  for (unsigned i = 0; i < 50000; ++i) {
    const auto c = static_cast<unsigned char>('a' + (i * 7919u + i / 26) % 26);
    FixedSymbol(out, c);
    data += static_cast<char>(c);
  }
  const struct {
    unsigned Length, Distance;
  } matches[] = {{1003, 1}, {300, 40000}, {259, 50000}, {65538, 49153}, {3, 65536}, {258, 2}};
  for (const auto& m : matches) {
    FixedMatch(out, m.Length, m.Distance);
    ApplyMatch(data, m.Length, m.Distance);
  }
  FixedSymbol(out, 256);
  return {out.Finish(), data};
}

// A dynamic block whose code lengths use every repeat code (16, 17, 18), with a distance
// code of one extra bit.
TStream DynamicBlock() {
  TBitWriter out;
  out.Bits(1, 1);
  out.Bits(2, 2);
  out.Bits(260 - 257, 5); // literal/length codes 0-259
  out.Bits(5 - 1, 5);     // distance codes 0-4
  out.Bits(18 - 4, 4);    // code-length code lengths, down to symbol 1 in the sending order
  // The code-length code: symbols 3, 16 and 18 in two bits, 1 and 17 in three.
  std::vector<unsigned> clLengths(19, 0);
  clLengths[3] = clLengths[16] = clLengths[18] = 2;
  clLengths[1] = clLengths[17] = 3;
  const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (unsigned i = 0; i < 18; ++i) out.Bits(clLengths[order[i]], 3);
  const auto clCodes = CanonicalCodes(clLengths);
  const auto cl = [&](unsigned symbol) { out.Code(clCodes[symbol], clLengths[symbol]); };
  // 'a'-'d' and 256-259 in three bits each; distances 1 and 5-6 in one bit each.
  cl(18), out.Bits(97 - 11, 7);           // 0-96 unused
  cl(3), cl(16), out.Bits(0, 2);          // 'a', then 'b'-'d' repeat it
  cl(18), out.Bits(138 - 11, 7);          // 101-238
  cl(18), out.Bits(17 - 11, 7);           // 239-255
  cl(3), cl(16), out.Bits(0, 2);          // 256-259
  cl(1), cl(17), out.Bits(0, 3), cl(1);   // distance codes 0 and 4
  std::vector<unsigned> litLengths(260, 0);
  for (unsigned s : {97u, 98u, 99u, 100u, 256u, 257u, 258u, 259u}) litLengths[s] = 3;
  const auto litCodes = CanonicalCodes(litLengths);
  const auto lit = [&](unsigned symbol) { out.Code(litCodes[symbol], 3); };
  std::string data = "abcdab";
  for (char c : data) lit(static_cast<unsigned char>(c));
  lit(257), out.Code(1, 1), out.Bits(0, 1), ApplyMatch(data, 3, 5); // length 3, distance 5
  lit(259), out.Code(0, 1), ApplyMatch(data, 5, 1);                 // length 5, distance 1
  lit(258), out.Code(1, 1), out.Bits(1, 1), ApplyMatch(data, 4, 6); // length 4, distance 6
  lit(97);
  data += 'a';
  lit(256);
  return {out.Finish(), data};
}

TEntryRecipe Deflate64Entry(std::string name, const TStream& stream) {
  TEntryRecipe entry;
  entry.Name = std::move(name);
  entry.Data = stream.Data;
  entry.Packed = stream.Packed;
  entry.Method = 9;
  return entry;
}

TEST(Deflate64Method, HandWrittenStreamsAreReadExactly) {
  const TStream streams[] = {StoredBlocks(), FixedBlockWithLongMatches(), DynamicBlock()};
  TScratch scratch;
  std::vector<TEntryRecipe> entries;
  for (std::size_t i = 0; i < std::size(streams); ++i) entries.push_back(Deflate64Entry("s" + std::to_string(i), streams[i]));
  WriteText(scratch / "a.zip", MakeZipBytes(entries));
  ResetRecorder();
  ASSERT_EQ(PK_OK, Unzip(ListOptions(scratch / "a.zip")));
  ASSERT_EQ(std::size(streams), Recorder().Listed.size());
  for (const auto& listed : Recorder().Listed) EXPECT_EQ("Def64#", listed.Method);
  ResetRecorder();
  EXPECT_EQ(PK_OK, Unzip(TestOptions(scratch / "a.zip"))) << Recorder().Printed;
  ASSERT_EQ(PK_OK, Unzip(ExtractOptions(scratch / "a.zip", scratch / "out"))) << Recorder().Printed;
  for (std::size_t i = 0; i < std::size(streams); ++i)
    EXPECT_TRUE(streams[i].Data == ReadText(scratch / ("out/s" + std::to_string(i)))) << i;
}

// The decoder stops wherever its input runs out and goes on from there: the same streams
// given in pieces of every size from one byte, with the output taken late.
TEST(Deflate64Method, DecodeTheSameInPiecesOfAnySize) {
  const TStream streams[] = {StoredBlocks(), FixedBlockWithLongMatches(), DynamicBlock(),
                             {Deflate64(SampleText(400000, 5)), SampleText(400000, 5)}};
  engine::TInflate64 decoder;
  for (const auto& stream : streams) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4093}}) {
      SCOPED_TRACE(piece);
      decoder.Reset();
      std::string out;
      engine::TInflate64::TResult result = engine::TInflate64::TResult::NeedInput;
      for (std::size_t at = 0; at < stream.Packed.size() && result != engine::TInflate64::TResult::Done; at += piece) {
        std::span<const unsigned char> input(reinterpret_cast<const unsigned char*>(stream.Packed.data()) + at,
                                             std::min(piece, stream.Packed.size() - at));
        do {
          result = decoder.Decode(input);
          ASSERT_NE(engine::TInflate64::TResult::Error, result) << decoder.Why();
          for (auto taken = decoder.Output(); !taken.empty(); taken = decoder.Output()) {
            out.append(reinterpret_cast<const char*>(taken.data()), taken.size());
            decoder.Taken(taken.size());
          }
        } while (result == engine::TInflate64::TResult::HaveOutput);
      }
      EXPECT_EQ(engine::TInflate64::TResult::Done, result);
      EXPECT_TRUE(stream.Data == out) << out.size() << " bytes of " << stream.Data.size();
    }
  }
}

// A dynamic block's header up to its code-length code, from that code's lengths in the
// sending order.
TBitWriter DynamicHeader(unsigned literals, unsigned distances, const std::vector<unsigned>& clLengthsSent) {
  TBitWriter out;
  out.Bits(1, 1);
  out.Bits(2, 2);
  out.Bits(literals - 257, 5);
  out.Bits(distances - 1, 5);
  out.Bits(static_cast<std::uint32_t>(clLengthsSent.size() - 4), 4);
  for (unsigned length : clLengthsSent) out.Bits(length, 3);
  return out;
}

TEST(Deflate64Method, DamageFailsThatEntryAlone) {
  const TStream fixed = FixedBlockWithLongMatches();
  struct TCase {
    const char* Label;
    std::function<std::string()> Packed;
    std::string Data; // what the directory records
    int Expected;
    const char* Said;
  } cases[] = {
      {"distance beyond the data so far",
       [] {
         TBitWriter out;
         out.Bits(1, 1), out.Bits(1, 2);
         FixedSymbol(out, 'a'), FixedSymbol(out, 'b');
         FixedMatch(out, 3, 3);
         FixedSymbol(out, 256);
         return out.Finish();
       },
       "abababa", PK_ERR, "distance too far back"},
      {"code-length code over-subscribed",
       [] { return DynamicHeader(257, 1, {1, 1, 1, 0}).Finish() + std::string(8, '\0'); }, "x", PK_ERR,
       "over-subscribed code"},
      {"code-length code incomplete",
       [] { return DynamicHeader(257, 1, {0, 0, 0, 2}).Finish() + std::string(8, '\0'); }, "x", PK_ERR,
       "incomplete code"},
      {"repeat before any length",
       [] {
         // Symbols 0 and 16 take one bit each, 16 the code 1.
         TBitWriter out = DynamicHeader(257, 1, {1, 0, 0, 1});
         out.Code(1, 1);
         out.Bits(0, 2);
         return out.Finish() + std::string(8, '\0');
       },
       "x", PK_ERR, "repeat before any length"},
      {"stored length and complement disagree",
       [] {
         TBitWriter out;
         out.Bits(1, 1), out.Bits(0, 2);
         out.Align();
         out.Bits(3, 16), out.Bits(0xFFFF, 16);
         return out.Finish() + "abc";
       },
       "abc", PK_ERR, "does not match its complement"},
      {"reserved block type", [] { return std::string(1, '\x07') + std::string(8, '\0'); }, "x", PK_ERR,
       "invalid block type"},
      {"length code 286",
       [] {
         TBitWriter out;
         out.Bits(1, 1), out.Bits(1, 2);
         FixedSymbol(out, 'a'), FixedSymbol(out, 286);
         return out.Finish() + std::string(8, '\0');
       },
       "aaaa", PK_ERR, "invalid length code"},
      {"cut short", [&fixed] { return fixed.Packed.substr(0, fixed.Packed.size() / 2); }, fixed.Data, PK_EOF,
       "unexpected end"},
      {"all data there, no end of block",
       [] {
         TBitWriter out;
         out.Bits(1, 1), out.Bits(1, 2);
         for (char c : std::string("abc")) FixedSymbol(out, static_cast<unsigned char>(c));
         return out.Finish(); // five bits of padding: too few for the end code
       },
       "abc", PK_ERR, "cut short"},
      {"data after the final block", [&fixed] { return fixed.Packed + "junk"; }, fixed.Data, PK_ERR,
       "data after the end"},
      {"more data than recorded", [&fixed] { return fixed.Packed; }, fixed.Data.substr(0, 70000), PK_ERR,
       "longer than recorded"},
  };
  const TStream fine = DynamicBlock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TScratch scratch;
    TEntryRecipe bad;
    bad.Name = "x.txt";
    bad.Data = c.Data;
    bad.Packed = c.Packed();
    bad.Method = 9;
    WriteText(scratch / "a.zip", MakeZipBytes({Deflate64Entry("before.txt", fine), bad, Deflate64Entry("after.txt", fine)}));
    ResetRecorder();
    EXPECT_EQ(c.Expected, Unzip(TestOptions(scratch / "a.zip"))) << Recorder().Printed;
    EXPECT_NE(std::string::npos, Recorder().Printed.find(c.Said)) << Recorder().Printed;
    ResetRecorder();
    EXPECT_EQ(c.Expected, Unzip(ExtractOptions(scratch / "a.zip", scratch / "out")));
    EXPECT_FALSE(fs::exists(scratch / "out/x.txt"));
    EXPECT_EQ(fine.Data, ReadText(scratch / "out/before.txt"));
    EXPECT_EQ(fine.Data, ReadText(scratch / "out/after.txt"));
  }
}

// What other tools write with these methods; each is skipped when its tool cannot write it.
TEST(OtherToolsMethods, AreListedTestedAndExtracted) {
  TScratch scratch;
  const std::string text = SampleText(2000000, 3);
  WriteText(scratch / "text.txt", text);
  struct TRow {
    const char* Label;
    std::string Command;
  } rows[] = {
      {"python_zipfile_lzma", "cd '" + scratch.Path().string() +
                                  "' && python3 -c \"import zipfile; z = zipfile.ZipFile('out.zip', 'w', "
                                  "zipfile.ZIP_LZMA); z.write('text.txt'); z.close()\""},
      {"7z_lzma", "cd '" + scratch.Path().string() + "' && 7z a -tzip -mm=LZMA out.zip text.txt"},
      {"7z_xz", "cd '" + scratch.Path().string() + "' && 7z a -tzip -mm=xz out.zip text.txt"},
      {"7z_bzip2", "cd '" + scratch.Path().string() + "' && 7z a -tzip -mm=BZip2 out.zip text.txt"},
      {"7z_deflate64", "cd '" + scratch.Path().string() + "' && 7z a -tzip -mm=Deflate64 out.zip text.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Label);
    fs::remove(scratch / "out.zip");
    fs::remove_all(scratch / "out");
    if (Shell(row.Command + " >/dev/null 2>&1") != 0) {
      std::printf("skipped %s: the tool is missing or cannot write that method\n", row.Label);
      continue;
    }
    ResetRecorder();
    ASSERT_EQ(PK_OK, Unzip(ListOptions(scratch / "out.zip")));
    ASSERT_EQ(1u, Recorder().Listed.size());
    EXPECT_EQ(Crc32(text), Recorder().Listed[0].Crc);
    ResetRecorder();
    EXPECT_EQ(PK_OK, Unzip(TestOptions(scratch / "out.zip"))) << Recorder().Printed;
    ASSERT_EQ(PK_OK, Unzip(ExtractOptions(scratch / "out.zip", scratch / "out"))) << Recorder().Printed;
    EXPECT_EQ(text, ReadText(scratch / "out/text.txt"));
  }
}

// Deflate64 archives 7z writes, read back byte for byte: several files, one of long runs
// (matches up to the longest), one over 1 MiB, one that does not compress.
TEST(OtherToolsMethods, SevenZipDeflate64IsReadBackExactly) {
  TScratch scratch;
  std::string runs;
  for (unsigned i = 0; runs.size() < 3000000; ++i) runs += std::string(1000 + (i * 7919u) % 90000, static_cast<char>('a' + i % 3));
  std::string noise;
  for (std::uint32_t x = 12345; noise.size() < 300000;) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  const std::pair<std::string, std::string> files[] = {
      {"text.txt", SampleText(1500000, 7)}, {"runs.txt", runs}, {"noise.bin", noise}, {"small.txt", "small\n"}};
  fs::create_directories(scratch / "in");
  std::string names;
  for (const auto& [name, data] : files) {
    WriteText(scratch / ("in/" + name), data);
    names += " " + name;
  }
  if (Shell("cd '" + scratch / "in" + "' && 7z a -tzip -mm=Deflate64 -mx=9 ../out.zip" + names + " >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "7z is missing or cannot write Deflate64";
  }
  ResetRecorder();
  ASSERT_EQ(PK_OK, Unzip(ListOptions(scratch / "out.zip")));
  ASSERT_EQ(std::size(files), Recorder().Listed.size());
  // 7z stores what does not shrink; the rest must have gone through the decoder.
  for (const auto& listed : Recorder().Listed)
    if (listed.Name == "text.txt" || listed.Name == "runs.txt") {
      EXPECT_EQ("Def64#", listed.Method) << listed.Name;
    }
  ResetRecorder();
  EXPECT_EQ(PK_OK, Unzip(TestOptions(scratch / "out.zip"))) << Recorder().Printed;
  ASSERT_EQ(PK_OK, Unzip(ExtractOptions(scratch / "out.zip", scratch / "out"))) << Recorder().Printed;
  for (const auto& [name, data] : files) EXPECT_TRUE(data == ReadText(scratch / ("out/" + name))) << name;
}

// Thousands of entries are checked on several threads; the caller still sees, for each
// entry in archive order, the service call and then that entry's messages, and a stop
// request ends the report where it was made.
TEST(ParallelEntries, CallbacksComeInArchiveOrderOneEntryAtATime) {
  TScratch scratch;
  std::vector<TEntryRecipe> entries;
  TMethodCase deflate{"deflate", 8, Deflated, 0, ""};
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
    entries.push_back(i % 3 == 0 ? Packed(deflate, name, SampleText(2000 + i, i)) : Packed({}, name, SampleText(50, i)));
    entries.back().BadCrc = i % 997 == 5;
  }
  WriteText(scratch / "a.zip", MakeZipBytes(entries));
  const auto expectedEvents = [&entries](std::size_t count) {
    std::string events;
    for (std::size_t i = 0; i < count; ++i) {
      events += "@" + entries[i].Name + "\n";
      events += entries[i].BadCrc ? "   error: " + entries[i].Name + "  bad CRC\n" : "    testing: " + entries[i].Name + "   OK\n";
    }
    return events;
  };
  ResetRecorder();
  TUnzipOptions options = TestOptions(scratch / "a.zip");
  options.fQuiet = 0;
  EXPECT_EQ(PK_ERR, Unzip(options));
  EXPECT_EQ(expectedEvents(entries.size()) + "4 error(s) detected in " + (scratch / "a.zip") + ".\n", Recorder().Events);

  ResetRecorder();
  Recorder().StopAfter = 1234;
  EXPECT_EQ(PK_ABORT, Unzip(options));
  EXPECT_EQ(0u, Recorder().Events.rfind(expectedEvents(1234) + "@" + entries[1234].Name + "\nstopped on request\n", 0))
      << Recorder().Events.substr(0, 300);

  ResetRecorder();
  ASSERT_EQ(PK_ERR, Unzip(ExtractOptions(scratch / "a.zip", scratch / "out")));
  for (std::size_t i = 0; i < entries.size(); i += 211)
    EXPECT_EQ(entries[i].BadCrc ? "" : entries[i].Data, fs::exists(scratch / ("out/" + entries[i].Name)) ? ReadText(scratch / ("out/" + entries[i].Name)) : "")
        << entries[i].Name;
}

} // namespace
} // namespace dv::test
