#pragma once
// Shared pieces of the engine tests: a scratch folder, archives made by zipmaker.py, an
// independent reader (Python's zipfile), and the engines' callbacks recorded per call.

#include "engine/ZipEngine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dv::test {

namespace fs = std::filesystem;

// One listing callback, as the engine passed it.
struct TListed {
  std::uint32_t Size = 0, Compressed = 0;
  std::int32_t Factor = 0;
  std::uint32_t Month = 0, Day = 0, Year = 0, Hour = 0, Minute = 0;
  char Separator = 0;
  std::string Name, Method;
  std::uint32_t Crc = 0;
  char Encrypted = 0;
  std::uint64_t WholeSize = 0; // Wiz_ListedEntrySize during the callback
};

// What the engines said during one call. The callbacks carry no context, so the test in
// progress owns the one recorder.
struct TRecorder {
  std::vector<TListed> Listed;
  std::string Printed;
  std::string Events;   // each service call as "@NAME\n" and the printed text, in order
  std::string Password; // answer for the password callback; empty: none
  int PasswordAsked = 0;
  int ReplaceAnswer = 0;
  int StopAfter = -1;   // the service callback stops after this many entries
  int Served = 0;
};
TRecorder& Recorder();
void ResetRecorder();

TUnzipCallbacks UnzipCallbacks();
TZipCallbacks ZipCallbacks();

// A scratch folder, removed with everything in it.
class TScratch {
public:
  TScratch();
  ~TScratch();
  const fs::path& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return (FPath / name).string(); }

private:
  fs::path FPath;
};

void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);
// Makes an archive from a zipmaker.py recipe.
void MakeArchive(const std::string& recipe, const std::string& out);
// Python's view of an archive: one "name|size|crc|method|has-UT|mode" line per entry and
// "testzip:OK" last.
std::vector<std::string> PythonCheck(const std::string& archive);
// Runs a shell command, returns its exit status.
int Shell(const std::string& command);

TUnzipOptions ListOptions(const std::string& archive);
TUnzipOptions TestOptions(const std::string& archive);
TUnzipOptions ExtractOptions(const std::string& archive, const std::string& folder);
int Unzip(const TUnzipOptions& options, const std::vector<std::string>& includes = {},
          const std::vector<std::string>& excludes = {}, const TEngineProgress* progress = nullptr);

// The option record of an add (fLevel '6', fExtra) or a delete.
TZipOptions AddOptions(char level = '6');
TZipOptions DeleteOptions();
int Zip(const TZipOptions& options, const std::string& archive, const std::vector<std::string>& names,
        const TEngineProgress* progress = nullptr);

// Runs `body` in a child process and returns its exit code (or 128 + signal). With
// `unprivileged`, a root child first becomes nobody, so that permissions apply.
int InChild(const std::function<int()>& body, bool unprivileged = false);

// The names our listing reports, in order.
std::vector<std::string> ListedNames(const std::string& archive);

} // namespace dv::test
