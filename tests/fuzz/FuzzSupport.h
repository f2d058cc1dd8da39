#pragma once
// What every fuzz target needs around the code it drives: a folder of its own for the
// files it writes, and a way to write them that stops the run when it cannot.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace dv::fuzz {

// A folder made once per process below $TMPDIR (or /tmp), named after `prefix`.
inline const std::string& WorkFolder(const char* prefix) {
  static const std::string folder = [prefix] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) std::abort();
}

} // namespace dv::fuzz
