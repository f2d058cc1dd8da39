/*
 * Provides the archive tests' helpers: a temporary folder made by mkdtemp and deleted with its
 * contents, whole-file text I/O, shell quoting, and a popen runner that reports the exit status.
 * Wrappers drive a Python tool through that runner, building each command as "python3 <tool>
 * <verb>" plus single-quoted arguments. All except PythonCheck throw on a nonzero status. The
 * fixture's event handlers append to the log under its mutex, and readers take copies under the
 * same lock.
 */
#include "ArchiveTestSupport.h"

#include "platform/UiHooks.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/wait.h>

namespace dv::test {

TScratch::TScratch() {
  std::string pattern = (fs::temp_directory_path() / "dvarchXXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so the string's own writable buffer is passed.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = fs::canonical(pattern);
}

TScratch::~TScratch() {
  // Every error is swallowed so the destructor never throws, even if the folder is already gone.
  std::error_code ignored;
  // Folders a test made read-only must not keep their content.
  for (auto it = fs::recursive_directory_iterator(FPath, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(FPath, ignored);
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check makes a failed final flush show up in the stream state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // A quote ends the quoted run, adds an escaped quote and reopens, so it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

std::string Run(const std::string& command, int* status) {
  struct PipeClose {
    int* Status;
    void operator()(FILE* f) const {
      const int raw = pclose(f);
      // A command that did not exit normally, such as one killed by a signal, reports -1.
      if (Status) *Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
  };
  std::string output;
  {
    std::unique_ptr<FILE, PipeClose> pipe(popen(command.c_str(), "r"), PipeClose{status});
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, got);
  }
  return output;
}

namespace {

std::string Tool() { return "python3 " + Quote(DV_ARCHIVETOOL) + " "; }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Checked(const std::string& command) {
  int status = 0;
  std::string output = Run(command, &status);
  if (status != 0) throw std::runtime_error("failed: " + command);
  return output;
}

} // namespace

void MakeZip(const std::string& archive, const std::vector<std::string>& entries) {
  std::string command = Tool() + "make " + Quote(archive);
  for (const auto& entry : entries) command += " " + Quote(entry);
  Checked(command);
}

void DamageEntry(const std::string& archive, const std::string& entry) {
  Checked(Tool() + "damage " + Quote(archive) + " " + Quote(entry));
}

std::vector<std::string> PythonListing(const std::string& archive) {
  return SplitLines(Checked(Tool() + "list " + Quote(archive)));
}

std::string PythonRead(const std::string& archive, const std::string& entry) {
  return Checked(Tool() + "read " + Quote(archive) + " " + Quote(entry));
}

std::string PythonCheck(const std::string& archive) {
  int status = 0;
  // Standard error is merged into the output, so the tool's complaint is part of the returned
  // text.
  std::string output = Run(Tool() + "check " + Quote(archive) + " 2>&1", &status);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // A nonzero exit is prefixed with "unreadable: " instead of throwing, so tests can compare the
  // text.
  return status == 0 ? output : "unreadable: " + output;
}

std::vector<std::string> Lines(const TArchiveItems& items) {
  std::vector<std::string> lines;
  // Builds crc, size and full name joined by tabs, matching the lines PythonListing returns.
  for (const auto& item : items) lines.push_back(item->CRC + "\t" + std::to_string(item->Size) + "\t" + item->FullName());
  return lines;
}

// Hooks are reset at both ends so hooks one test installs never reach the next.
TZipTest::TZipTest() { ui::ResetHooks(); }

TZipTest::~TZipTest() { ui::ResetHooks(); }

void TZipTest::RecordMessages() {
  Zip().OnMessage = [this](const std::string& line) {
    std::lock_guard lock(FLog.Lock);
    FLog.Messages.push_back(line);
  };
}

void TZipTest::RecordTestMessages() {
  Zip().OnTestMessage = [this](const std::string& archive, const std::string& entry, const std::string& message) {
    std::lock_guard lock(FLog.Lock);
    FLog.TestMessages.push_back({archive, entry, message});
  };
}

std::vector<std::string> TZipTest::Messages() {
  std::lock_guard lock(FLog.Lock);
  return FLog.Messages;
}

std::vector<std::vector<std::string>> TZipTest::TestMessages() {
  std::lock_guard lock(FLog.Lock);
  return FLog.TestMessages;
}

} // namespace dv::test
