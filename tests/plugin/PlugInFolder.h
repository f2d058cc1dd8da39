#pragma once
// A temporary folder holding copies of the test plug-ins and, on request, entries that the
// listing must refuse: a text file and a folder named like libraries.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace dv::test {

namespace fs = std::filesystem;

class TTempFolder {
public:
  TTempFolder() {
    std::string pattern = (fs::temp_directory_path() / "dvtestXXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(FPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const fs::path& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return (FPath / name).string(); }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(FPath / name, std::ios::binary);
    out << bytes;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + name);
  }

private:
  fs::path FPath;
};

// A file's bytes, empty when it cannot be read.
inline std::string ReadAll(const fs::path& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a folder, sorted.
inline std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

#ifdef DV_TEST_PLUGIN_DIR
// Copies every test plug-in into the folder.
inline void CopyTestPlugIns(const TTempFolder& folder) {
  for (const auto& entry : fs::directory_iterator(DV_TEST_PLUGIN_DIR))
    fs::copy_file(entry.path(), folder.Path() / entry.path().filename());
}
#endif

#ifdef DV_ROGUE_PLUGIN_DIR
// Copies the misbehaving test plug-ins into the folder.
inline void CopyRoguePlugIns(const TTempFolder& folder) {
  for (const auto& entry : fs::directory_iterator(DV_ROGUE_PLUGIN_DIR))
    fs::copy_file(entry.path(), folder.Path() / entry.path().filename());
}
#endif

// The processes this one has started and not yet reaped, from /proc.
inline std::vector<int> ChildProcesses() {
  std::vector<int> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (int pid; list >> pid;) children.push_back(pid);
  }
  std::sort(children.begin(), children.end());
  return children;
}

// Changes the current folder for one scope.
class TCurrentFolder {
public:
  explicit TCurrentFolder(const fs::path& folder) : FOld(fs::current_path()) { fs::current_path(folder); }
  ~TCurrentFolder() {
    std::error_code ignored;
    fs::current_path(FOld, ignored);
  }
  TCurrentFolder(const TCurrentFolder&) = delete;
  TCurrentFolder& operator=(const TCurrentFolder&) = delete;

private:
  fs::path FOld;
};

} // namespace dv::test
