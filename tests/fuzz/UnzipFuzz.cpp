// Lists, tests and extracts mutated archives with the unzip engine. Besides crashes and
// sanitizer reports it catches an extraction that writes anything outside its folder or
// makes a link that leads out of it.

#include "FuzzSupport.h"

#include "engine/ZipEngine.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string& WorkFolder() { return dv::fuzz::WorkFolder("dvunzipfuzz"); }

int Print(const char*, std::uint32_t size) { return static_cast<int>(size); }
int Password(char* answer, std::int32_t size, const char*, const char*) {
  if (size > 3) std::snprintf(answer, static_cast<std::size_t>(size), "pw");
  return 1;
}
void Listed(std::uint32_t, std::uint32_t, std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
            std::uint32_t, char, const char* name, const char* method, std::uint32_t, char) {
  if (!name || !method) std::abort();
  (void)Wiz_ListedEntrySize();
}

int Run(const std::string& archive, const std::string& out, int list, int test) {
  TUnzipCallbacks callbacks{};
  callbacks.print = Print;
  callbacks.password = Password;
  callbacks.SendApplicationMessage = Listed;
  TUnzipOptions options{};
  options.nvflag = list;
  options.ntflag = test;
  options.ndflag = 1;
  options.noflag = 1;
  options.fPrivilege = 1;
  options.lpszZipFN = archive.c_str();
  options.lpszExtractDir = out.c_str();
  return Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &options, &callbacks);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string folder = WorkFolder();
  const std::string archive = folder + "/in.zip";
  const std::string out = folder + "/out";
  dv::fuzz::WriteFile(archive, std::string_view(reinterpret_cast<const char*>(data), size));
  Run(archive, out, 1, 0);
  Run(archive, out, 0, 1);
  Run(archive, out, 0, 0);

  // Nothing beside the archive and the extraction folder, and no link leading out of it.
  std::error_code error;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name != "in.zip" && name != "out") std::abort();
  }
  const fs::path root = fs::canonical(folder, error);
  if (fs::exists(out)) {
    for (auto it = fs::recursive_directory_iterator(out, error); it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_symlink(error)) continue;
      const fs::path target = fs::weakly_canonical(it->path(), error);
      const auto rel = target.lexically_relative(root / "out");
      if (!error && (rel.empty() || *rel.begin() == "..")) std::abort();
    }
  }
  fs::remove_all(out, error);
  return 0;
}
