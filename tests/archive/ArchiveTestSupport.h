#pragma once
// Shared pieces of the archive layer's tests: a scratch folder, archives made and read back
// by Python's zipfile (archivetool.py), and GlobalZip with its events recorded.

#include "archive/dvZip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace dv::test {

namespace fs = std::filesystem;

// A scratch folder, removed with everything in it.
class TScratch {
public:
  TScratch();
  ~TScratch();
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;
  const fs::path& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return (FPath / name).string(); }

private:
  fs::path FPath;
};

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const fs::path& path);

// Runs a shell command; its standard output, and its exit status in `status`.
std::string Run(const std::string& command, int* status = nullptr);
std::string Quote(const std::string& text);

// archivetool.py: make ARCHIVE from "name=text" entries (a name ending in '/' is a folder),
// damage one entry's data, the independent listing "crc<TAB>size<TAB>name" lines, and
// zipfile's own test ("OK" or "BAD name").
void MakeZip(const std::string& archive, const std::vector<std::string>& entries);
void DamageEntry(const std::string& archive, const std::string& entry);
std::vector<std::string> PythonListing(const std::string& archive);
std::string PythonRead(const std::string& archive, const std::string& entry);
std::string PythonCheck(const std::string& archive);

// The listing of our own back end in the same form as PythonListing.
std::vector<std::string> Lines(const TArchiveItems& items);

// Events of GlobalZip as they arrived (from the worker thread).
struct TEventLog {
  std::mutex Lock;
  std::vector<std::string> Messages;
  std::vector<std::vector<std::string>> TestMessages; // archive, entry, message
};

// GlobalZip for one test, a scratch folder, and the events recorded.
class TZipTest : public ::testing::Test {
protected:
  TZipTest();
  ~TZipTest() override;

  DADIza& Zip() { return *GlobalZip; }
  void RecordMessages();
  void RecordTestMessages();
  std::vector<std::string> Messages();
  std::vector<std::vector<std::string>> TestMessages();

  TGlobalZipScope FGlobalZip;
  TScratch FScratch;
  TEventLog FLog;
};

} // namespace dv::test
