// Renames entries of mutated archives, in place and by rewrite. Besides crashes and
// sanitizer reports it catches a rename that fails but leaves the file changed.

#include "archive/ZipEditor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string WorkFolder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dvfuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out.flush()) std::abort();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The first name the input's directory holds, so that mutated archives still get renames
// that match something.
std::string FirstCentralName(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t signature[4] = {'P', 'K', 1, 2};
  for (std::size_t i = 0; i + 46 <= size; ++i) {
    if (std::memcmp(data + i, signature, 4) != 0) continue;
    std::size_t length = data[i + 28] | (data[i + 29] << 8);
    if (i + 46 + length > size) return {};
    return std::string(reinterpret_cast<const char*>(data + i + 46), length);
  }
  return {};
}

void RenameOnce(const std::string& archive, const std::uint8_t* data, std::size_t size,
                std::vector<dv::TRenameRequest> requests) {
  WriteFile(archive, data, size);
  dv::TRenameRequests list;
  for (auto& r : requests) list.push_back(&r);
  dv::TZipEditor editor;
  try {
    editor.ApplyRenames(archive, list, 0);
  } catch (const dv::Exception&) {
    std::string after = ReadFile(archive);
    if (after.size() != size || std::memcmp(after.data(), data, size) != 0) {
      std::fprintf(stderr, "a failed rename changed the archive\n");
      std::abort();
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(WorkFolder())) {
    if (e.path().filename().string().rfind("dv", 0) == 0) {
      std::fprintf(stderr, "temporary file left behind: %s\n", e.path().c_str());
      std::abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive = WorkFolder() + "/fuzz.zip";
  std::string name = FirstCentralName(data, size);
  std::string same = name, longer = name + "x";
  if (!same.empty()) same.back() = same.back() == 'Q' ? 'R' : 'Q';
  // In place: every request keeps its length.
  RenameOnce(archive, data, size, {{name, same, 0}, {"docs/", "dokz/", 0x50CF645C}, {"a.txt", "b.txt", 0}});
  // Rewrite: a longer name, a folder and a stamp.
  RenameOnce(archive, data, size, {{name, longer, 0x50CF645C}, {"docs/", "documents/", 0}, {"a.txt", "abc.txt", 0}});
  return 0;
}
