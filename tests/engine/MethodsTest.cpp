// The unzip engine's own data path: every method it reads, on entries compressed here with
// the libraries' encoders and written byte by byte, sound and damaged; archives other tools
// write with those methods; and the order of callbacks while entries are checked on
// several threads.

#include "EngineTestSupport.h"
#include "ZipBytes.h"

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
                      TMethodCase{"lzma_with_end_marker_flag", 14, Lzma, 2, "LZMA"},
                      // The size tells where the data ends; the marker after it is not read.
                      TMethodCase{"lzma_ended_by_size", 14, Lzma, 0, "LZMA"},
                      TMethodCase{"xz", 95, Xz, 0, "XZ"},
                      TMethodCase{"zstd", 93, Zstd, 0, "Zstd"}),
    [](const auto& info) { return std::string(info.param.Label); });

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
