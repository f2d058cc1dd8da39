#pragma once
// Real archives for the editor tests: made by Python's zipfile and by the zip program
// through zipfixture.py, and read back by zipfile, an independent reader.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dv::test {

// A fresh folder per test, removed afterwards.
class TTempFolder {
public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return (FPath / name).string(); }
  // Names of files the editor may have left behind (dv*.TMP).
  std::vector<std::string> Leftovers() const;

private:
  std::filesystem::path FPath;
};

struct TDumpedEntry {
  std::string Digest;     // sha256 of the data
  std::string Stamp;      // date and time from the directory
  std::string LocalStamp; // the local header's date and time words, hex
  std::uint16_t Flags = 0;      // general-purpose flags in the directory
  std::uint16_t LocalFlags = 0; // and in the local header
};

struct TDump {
  bool Accepted = false; // zipfile opened the archive and testzip() found no bad entry
  std::string Error;
  std::map<std::string, TDumpedEntry> Entries;
  std::vector<std::string> Order;
  std::string CommentHex;
};

// An entry as libzip, an independent reader, sees it (libzip weighs the end records it
// finds by their directories). Data holds the entry's bytes, or "!" and libzip's error.
struct TLibzipEntry {
  std::string Name;
  std::uint32_t Crc = 0;
  std::uint64_t Size = 0;
  std::string Data;
};
// Empty with Opened false when libzip refuses the archive.
struct TLibzipListing {
  bool Opened = false;
  std::vector<TLibzipEntry> Entries;
};
TLibzipListing LibzipList(const std::string& archive);

// Runs a shell command; its exit status (-1 when it did not exit) and its output.
int RunCommand(const std::string& command, std::string& output);
std::string Quote(const std::string& text);

std::string Fixture(const std::string& out, const std::string& kind, const std::string& options = "");
TDump DumpArchive(const std::string& archive);
// Name -> "CRC size" as zipfile reads them from the directory, without reading the data:
// for archives too big to dump. Empty when zipfile refuses the archive.
std::map<std::string, std::string> DirectoryListing(const std::string& archive);

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

// MS-DOS stamp of a date and time, and how zipfile and the dump print it.
std::int32_t DosStamp(int year, int month, int day, int hour, int minute, int second);
std::string StampText(std::int32_t stamp);
std::string StampHex(std::int32_t stamp);

} // namespace dv::test
