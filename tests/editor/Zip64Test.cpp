// Zip64 archives: written by Python's zipfile, the zip program and 7z, renamed in place and
// by rewrite, and read back by zipfile, unzip and 7z. Archives at the limits (65,535
// entries, offsets past 4 GiB) are written byte by byte here.

#include "EditorSupport.h"

#include "archive/ZipEditor.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <functional>

namespace dv::test {
namespace {

namespace fs = std::filesystem;

const std::string Zip64EndSig("PK\x06\x06", 4);

bool Zip64EndRecordIn(const std::string& archive) {
  const std::string bytes = ReadBytes(archive);
  return bytes.rfind(Zip64EndSig) != std::string::npos && bytes.size() - bytes.rfind(Zip64EndSig) < 200;
}

// unzip -t and 7z t: each reads every entry and checks its CRC.
void ExpectOtherReadersAccept(const std::string& archive) {
  std::string output;
  EXPECT_EQ(RunCommand("unzip -tqq " + Quote(archive) + " 2>&1", output), 0) << output;
  output.clear();
  EXPECT_EQ(RunCommand("7z t " + Quote(archive) + " 2>&1", output), 0) << output;
}

void MakeFiles(const fs::path& folder, const std::map<std::string, std::string>& files) {
  for (const auto& [name, data] : files) {
    fs::create_directories((folder / name).parent_path());
    WriteBytes((folder / name).string(), data);
  }
}

const std::map<std::string, std::string> SmallFiles = {
    {"a.txt", "alpha\n"}, {"docs/a.txt", "inside docs\n"}, {"docs/sub/c.txt", std::string(3000, 'c')}};

std::string ZipFz(const TTempFolder& folder) {
  MakeFiles(folder.Path() / "src", SmallFiles);
  const std::string archive = folder / "fz.zip";
  std::string output;
  // -fz: zip64 extra fields on every entry, and a zip64 end record.
  if (RunCommand("cd " + Quote(folder / "src") + " && zip -q -r -fz " + Quote(archive) + " a.txt docs 2>&1", output) != 0)
    throw std::runtime_error("zip -fz failed: " + output);
  return archive;
}

// 7z writes zip64 records only where they are needed: more than 65,535 entries. Made once
// per build folder (its bytes matter to no test), since each test runs in its own process.
std::string SevenZipMany(const TTempFolder& folder) {
  const fs::path made = fs::path(DV_TEST_CACHE) / "7z-65537-entries.zip";
  if (!fs::exists(made)) {
    TTempFolder work;
    const fs::path src = work.Path() / "src";
    MakeFiles(src, SmallFiles);
    fs::create_directories(src / "many");
    for (int i = 0; i < 65536; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "many/f%05d", i);
      os::TFileDescriptor touched(::open((src / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    std::string output;
    if (RunCommand("cd " + Quote(src.string()) + " && 7z a -tzip -mx1 " + Quote(work / "7z.zip") +
                       " a.txt docs many 2>&1",
                   output) != 0)
      throw std::runtime_error("7z failed: " + output);
    fs::create_directories(made.parent_path());
    const std::string part = made.string() + ".part" + std::to_string(::getpid());
    fs::copy_file(work / "7z.zip", part, fs::copy_options::overwrite_existing);
    fs::rename(part, made);
  }
  const std::string archive = folder / "7z.zip";
  fs::copy_file(made, archive);
  return archive;
}

struct TWriter {
  const char* Label;
  std::function<std::string(const TTempFolder&)> Make;
};

const TWriter Writers[] = {
    {"zipfile", [](const TTempFolder& f) { return Fixture(f / "py.zip", "zip64"); }},
    {"zip -fz", ZipFz},
    {"7z with 65537 entries", SevenZipMany},
};

struct TZip64Case {
  TWriter Writer;
  bool InPlace;
};

void PrintTo(const TZip64Case& c, std::ostream* os) { *os << c.Writer.Label << (c.InPlace ? " in place" : " by rewrite"); }

class Zip64Writers : public ::testing::TestWithParam<TZip64Case> {
protected:
  TTempFolder Folder;
};

TEST_P(Zip64Writers, RenamedAndReadBackByThreeReaders) {
  const auto& c = GetParam();
  const std::string archive = c.Writer.Make(Folder);
  const auto before = DirectoryListing(archive);
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(Zip64EndRecordIn(archive));

  TRenameRequest request = c.InPlace ? TRenameRequest{"docs/", "DOCS/", 0} : TRenameRequest{"docs/", "documents/", 0};
  TRenameRequests list{&request};
  TZipEditor editor;
  editor.ApplyRenames(archive, list, 0);
  EXPECT_EQ(editor.LastRunInPlace(), c.InPlace);

  // The directory's CRC and size of every entry, and unzip and 7z checking the data
  // against them, show each entry's bytes unchanged.
  const auto after = DirectoryListing(archive);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, crcAndSize] : before) {
    const std::string expected =
        name.rfind("docs/", 0) == 0 ? std::string(c.InPlace ? "DOCS/" : "documents/") + name.substr(5) : name;
    auto found = after.find(expected);
    ASSERT_NE(found, after.end()) << expected;
    EXPECT_EQ(found->second, crcAndSize) << expected;
  }
  EXPECT_TRUE(Zip64EndRecordIn(archive)) << "the zip64 records stay";
  ExpectOtherReadersAccept(archive);
}

std::vector<TZip64Case> Zip64Cases() {
  std::vector<TZip64Case> cases;
  for (const auto& writer : Writers)
    for (bool inPlace : {true, false}) cases.push_back({writer, inPlace});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Editor, Zip64Writers, ::testing::ValuesIn(Zip64Cases()));

// --- Archives at the limits, byte by byte ---------------------------------------------

void Put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

// Stored entries "eNNNNN" of one byte each behind `hole` bytes that are never written (a
// hole in a sparse file), with zip64 records only where the values need them: an offset
// past 4 GiB, or more than 65,535 entries.
void WriteStoredArchive(const std::string& path, std::size_t count, std::uint64_t hole) {
  std::string body, directory;
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "e%05zu", i);
    const std::string data(1, static_cast<char>('a' + i % 26));
    const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), 1));
    const std::uint64_t offset = hole + body.size();
    const bool wide = offset >= 0xFFFFFFFF;
    body += "PK\x03\x04";
    Put(body, 20, 2), Put(body, 0, 2), Put(body, 0, 2), Put(body, 0x2A43, 2), Put(body, 0x5021, 2);
    Put(body, crc, 4), Put(body, 1, 4), Put(body, 1, 4), Put(body, 6, 2), Put(body, 0, 2);
    body += name + data;
    directory += "PK\x01\x02";
    Put(directory, 0x031E, 2), Put(directory, wide ? 45 : 20, 2), Put(directory, 0, 2), Put(directory, 0, 2);
    Put(directory, 0x2A43, 2), Put(directory, 0x5021, 2), Put(directory, crc, 4), Put(directory, 1, 4);
    Put(directory, 1, 4), Put(directory, 6, 2), Put(directory, wide ? 12 : 0, 2), Put(directory, 0, 2);
    Put(directory, 0, 2), Put(directory, 0, 2), Put(directory, 0x81A40000, 4);
    Put(directory, wide ? 0xFFFFFFFF : offset, 4);
    directory += name;
    if (wide) Put(directory, 1, 2), Put(directory, 8, 2), Put(directory, offset, 8);
  }
  const std::uint64_t directoryAt = hole + body.size();
  std::string tail = directory;
  const bool zip64 = directoryAt >= 0xFFFFFFFF || count > 0xFFFF;
  if (zip64) {
    const std::uint64_t zip64At = directoryAt + directory.size();
    tail += Zip64EndSig;
    Put(tail, 44, 8), Put(tail, 45, 2), Put(tail, 45, 2), Put(tail, 0, 4), Put(tail, 0, 4);
    Put(tail, count, 8), Put(tail, count, 8), Put(tail, directory.size(), 8), Put(tail, directoryAt, 8);
    tail += std::string("PK\x06\x07", 4);
    Put(tail, 0, 4), Put(tail, zip64At, 8), Put(tail, 1, 4);
  }
  tail += std::string("PK\x05\x06", 4);
  Put(tail, 0, 2), Put(tail, 0, 2);
  Put(tail, zip64 ? 0xFFFF : count, 2), Put(tail, zip64 ? 0xFFFF : count, 2);
  Put(tail, directory.size(), 4), Put(tail, zip64 ? 0xFFFFFFFF : directoryAt, 4), Put(tail, 0, 2);
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string all = body + tail;
  ASSERT_EQ(::pwrite(fd, all.data(), all.size(), static_cast<off_t>(hole)), static_cast<ssize_t>(all.size()));
  ASSERT_EQ(::close(fd), 0);
}

struct TLimitCase {
  const char* Label;
  std::size_t Count;
  std::string NewName;  // for e00001
  bool Zip64Before, Zip64After;
};

void PrintTo(const TLimitCase& c, std::ostream* os) { *os << c.Label; }

class EntryCountLimit : public ::testing::TestWithParam<TLimitCase> {};

TEST_P(EntryCountLimit, Zip64RecordsExactlyWhereNeeded) {
  const auto& c = GetParam();
  TTempFolder folder;
  const std::string archive = folder / "many.zip";
  WriteStoredArchive(archive, c.Count, 0);
  ASSERT_EQ(Zip64EndRecordIn(archive), c.Zip64Before);
  TRenameRequest request{"e00001", c.NewName, 0};
  TRenameRequests list{&request};
  TZipEditor editor;
  editor.ApplyRenames(archive, list, 0);
  EXPECT_EQ(Zip64EndRecordIn(archive), c.Zip64After);
  const auto after = DirectoryListing(archive);
  EXPECT_EQ(after.size(), c.Count);
  EXPECT_EQ(after.count(c.NewName), 1u);
  ExpectOtherReadersAccept(archive);
}

const TLimitCase LimitCases[] = {
    {"65,534 entries stay without zip64", 65534, "e00001-longer", false, false},
    // 65,535 fits the 16-bit count, but that value is also the marker "see zip64".
    {"65,535 entries get a zip64 end record", 65535, "e00001-longer", false, true},
    {"65,536 entries keep theirs in place", 65536, "E00001", true, true},
    {"65,536 entries keep theirs by rewrite", 65536, "e00001-longer", true, true},
};

INSTANTIATE_TEST_SUITE_P(Editor, EntryCountLimit, ::testing::ValuesIn(LimitCases));

TEST(OffsetsPast4GiB, RenamedInPlaceBehindASparseStub) {
  TTempFolder folder;
  const std::string archive = folder / "far.zip";
  WriteStoredArchive(archive, 3, (std::uint64_t{1} << 32) + 100);
  // 7z takes no archive behind 4 GiB of stub; it must think of the renamed one as before.
  std::string output;
  const int sevenZipBefore = RunCommand("7z t " + Quote(archive) + " 2>&1", output);
  TRenameRequest request{"e00001", "E00001", 0};
  TRenameRequests list{&request};
  TZipEditor editor;
  editor.ApplyRenames(archive, list, 0);
  const auto after = DirectoryListing(archive);
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(after.count("E00001"), 1u);
  EXPECT_EQ(RunCommand("unzip -tqq " + Quote(archive) + " 2>&1", output), 0) << output;
  EXPECT_EQ(RunCommand("7z t " + Quote(archive) + " 2>&1", output), sevenZipBefore) << output;
}

// The file's bytes, counting what is read of them.
struct TCountingSource : zip::TZipSource {
  const std::string& Bytes;
  std::uint64_t Read = 0;
  explicit TCountingSource(const std::string& bytes) : Bytes(bytes) {}
  std::uint64_t Size() const override { return Bytes.size(); }
  bool ReadAt(std::uint64_t offset, void* buffer, std::size_t count) override {
    Read += count;
    if (offset > Bytes.size() || count > Bytes.size() - offset) return false;
    std::memcpy(buffer, Bytes.data() + offset, count);
    return true;
  }
};

std::uint64_t GetLE(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

void PutAt(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

// A tail of thousands of records shaped like end records, each pointing into one of the
// file's long directories (glued archives, taken in turn), must not cost a walk of a
// directory each: reads stay a few times the file, with or without the entries' extents.
TEST(EndRecordSearch, HostileTailCostsOneWalkOfEachDirectory) {
  TTempFolder folder;
  const std::size_t entries = 21000, fakes = 2900;
  for (const std::size_t pieces : {1, 3}) {
    for (const bool overlaps : {false, true}) {
      SCOPED_TRACE(std::to_string(pieces) + " directories, overlaps " + (overlaps ? "asked" : "not asked"));
      std::string bytes;
      struct TPiece {
        std::uint64_t DirectoryAt, Count;
      };
      std::vector<TPiece> directories;
      for (std::size_t i = 0; i < pieces; ++i) {
        const std::string piece = folder / ("piece" + std::to_string(i) + ".zip");
        WriteStoredArchive(piece, entries / pieces, 0);
        const std::string read = ReadBytes(piece);
        directories.push_back({bytes.size() + GetLE(read, read.size() - 22 + 16, 4), entries / pieces});
        bytes += read;
      }
      const std::size_t end = bytes.size() - 22;
      std::string comment;
      for (std::size_t i = 0; i < fakes; ++i) {
        const std::uint64_t at = bytes.size() + comment.size();
        const TPiece& target = directories[i % pieces];
        comment += std::string("PK\x05\x06", 4);
        Put(comment, 0, 2), Put(comment, 0, 2), Put(comment, target.Count, 2), Put(comment, target.Count, 2);
        Put(comment, at - target.DirectoryAt, 4), Put(comment, target.DirectoryAt, 4), Put(comment, 0, 2);
      }
      PutAt(bytes, end + 20, comment.size(), 2);
      bytes += comment;

      TCountingSource source(bytes);
      const zip::TDirectory found = zip::FindDirectory(source, overlaps);
      EXPECT_LE(source.Read, 4 * bytes.size());
      ASSERT_TRUE(found.Found());
      EXPECT_EQ(found.Entries, entries / pieces);
      EXPECT_EQ(found.EndRecordOffset, end);
      if (overlaps) {
        EXPECT_EQ(std::count(found.Overlaps.begin(), found.Overlaps.end(), true), 0);
      }
    }
  }
}

// Walks that never meet: a region where every eighth byte starts a chain of central records
// 24,000 bytes long, and thousands of end records each pointing at another of those starts.
// Each walk would cover the region again; the search stops once the walks have covered
// their budget (twice the file and 64 MiB), and the file is refused.
TEST(EndRecordSearch, WalksThatNeverMeetStayWithinTheirBudget) {
  std::string pattern("PK\x01\x02", 4);
  Put(pattern, 4674, 2), Put(pattern, 0, 2); // name 4,674 bytes, comment "PK": 24,000 in all
  std::string bytes;
  for (std::size_t i = 0; i < (8u << 20) / 8; ++i) bytes += pattern;
  for (std::size_t j = 0; j < 2970; ++j) {
    const std::uint64_t at = bytes.size(), start = 8 * j;
    bytes += std::string("PK\x05\x06", 4);
    Put(bytes, 0, 2), Put(bytes, 0, 2), Put(bytes, 0xFFFF, 2), Put(bytes, 0xFFFF, 2);
    Put(bytes, at - start, 4), Put(bytes, start, 4), Put(bytes, 0, 2);
  }
  for (const bool overlaps : {false, true}) {
    SCOPED_TRACE(overlaps);
    TCountingSource source(bytes);
    const zip::TDirectory found = zip::FindDirectory(source, overlaps);
    EXPECT_FALSE(found.Found());
    EXPECT_LE(source.Read, 3 * bytes.size() + (80u << 20));
  }
}

// The archive of WriteStoredArchive with `count` entries as a writer that wraps the end
// record's 16-bit counts writes it: no zip64 records.
std::string WrappedCountArchive(const std::string& path, std::size_t count) {
  WriteStoredArchive(path, count, 0);
  std::string bytes = ReadBytes(path);
  const std::size_t zip64At = bytes.rfind(Zip64EndSig);
  const std::uint64_t directorySize = GetLE(bytes, zip64At + 40, 8), directoryAt = GetLE(bytes, zip64At + 48, 8);
  std::string end = bytes.substr(bytes.size() - 22);
  PutAt(end, 8, count & 0xFFFF, 2), PutAt(end, 10, count & 0xFFFF, 2);
  PutAt(end, 12, directorySize, 4), PutAt(end, 16, directoryAt, 4);
  bytes = bytes.substr(0, zip64At) + end;
  WriteBytes(path, bytes);
  return bytes;
}

// A count cut to 16 bits is the records' own: the archive reads whole and without a word,
// and a rename in place keeps every entry.
TEST(EndRecordCount, WrappedTo16BitsIsTheRecordsOwn) {
  TTempFolder folder;
  const std::string archive = folder / "wrapped.zip";
  const std::string bytes = WrappedCountArchive(archive, 65537);
  TCountingSource source(bytes);
  const zip::TDirectory found = zip::FindDirectory(source, true);
  ASSERT_TRUE(found.Found());
  EXPECT_EQ(found.Entries, 65537u);
  EXPECT_TRUE(found.Warnings.empty()) << zip::FindingText(found.Warnings.front());
  TRenameRequest request{"e65536", "E65536", 0};
  TRenameRequests list{&request};
  TZipEditor editor;
  editor.ApplyRenames(archive, list, 0);
  const auto after = DirectoryListing(archive);
  EXPECT_EQ(after.size(), 65537u);
  EXPECT_EQ(after.count("E65536"), 1u);
  EXPECT_EQ(ReadBytes(archive).size(), bytes.size());
}

// A zip64 end locator that points at the wrong place, its record standing right in front of
// it and the directory where that record says: the archive is read, the locator warned of.
TEST(Zip64EndLocator, PointingAtTheWrongPlaceIsOnlyWarnedOf) {
  TTempFolder folder;
  const std::string archive = folder / "locator.zip";
  WriteStoredArchive(archive, 65536, 0);
  const std::string sound = ReadBytes(archive);
  const std::size_t locatorAt = sound.size() - 22 - 20;
  const std::uint64_t recordAt = GetLE(sound, locatorAt + 8, 8);
  for (const std::int64_t error : {-1000, 1000, 12}) {
    SCOPED_TRACE(error);
    std::string bytes = sound;
    PutAt(bytes, locatorAt + 8, recordAt + static_cast<std::uint64_t>(error), 8);
    TCountingSource source(bytes);
    const zip::TDirectory found = zip::FindDirectory(source, true);
    ASSERT_TRUE(found.Found()) << zip::VerdictText(found.Verdict);
    EXPECT_EQ(found.Entries, 65536u);
    EXPECT_EQ(found.Shift, 0u);
    ASSERT_EQ(found.Warnings.size(), 1u);
    EXPECT_EQ(zip::FindingText(found.Warnings.front()),
              "the zip64 end locator places the zip64 end record at " + std::to_string(recordAt + error) +
                  ", it lies at " + std::to_string(recordAt));
  }
}

// A stub in front of a zip64 archive that its locator counts and its directory's offsets do
// not: read behind the stub, as the offsets lead, with the stub's bytes warned of.
TEST(Zip64EndLocator, CountingAStubTheOffsetsDoNotCount) {
  TTempFolder folder;
  const std::string archive = folder / "stub.zip";
  WriteStoredArchive(archive, 65536, 0);
  std::string bytes = std::string(100, 'S') + ReadBytes(archive);
  const std::size_t locatorAt = bytes.size() - 22 - 20;
  PutAt(bytes, locatorAt + 8, GetLE(bytes, locatorAt + 8, 8) + 100, 8);
  TCountingSource source(bytes);
  const zip::TDirectory found = zip::FindDirectory(source, true);
  ASSERT_TRUE(found.Found()) << zip::VerdictText(found.Verdict);
  EXPECT_EQ(found.Entries, 65536u);
  EXPECT_EQ(found.Shift, 100u);
  ASSERT_EQ(found.Warnings.size(), 1u);
  EXPECT_EQ(zip::FindingText(found.Warnings.front()), "100 extra bytes at beginning or within zipfile");
}

} // namespace
} // namespace dv::test
