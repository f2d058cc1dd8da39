// Renames entries of mutated archives, in place and by rewrite. Besides crashes and
// sanitizer reports it catches a rename that fails but leaves the file changed, and one
// that succeeds but loses what libzip, an independent reader, sees in the original: every
// entry stays, in its place, with its data, under its name unless a request renamed it.

#include "FuzzSupport.h"

#include "archive/ZipEditor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <zip.h>

namespace {

struct TSeenEntry {
  std::string Name;
  bool Readable = false;
  std::string Data;
};

// What libzip lists and reads; nothing when it does not take the archive.
std::optional<std::vector<TSeenEntry>> LibzipSees(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return std::nullopt;
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return std::nullopt;
  }
  std::vector<TSeenEntry> seen;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    TSeenEntry entry;
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    entry.Name = name ? name : "";
    if (zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
      char block[4096];
      zip_int64_t n;
      while ((n = zip_fread(file, block, sizeof block)) > 0 && entry.Data.size() < (1u << 24))
        entry.Data.append(block, static_cast<std::size_t>(n));
      entry.Readable = n == 0;
      zip_fclose(file);
    }
    seen.push_back(std::move(entry));
  }
  zip_discard(archive);
  return seen;
}

std::string Slashed(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// Whether a request (old names as given) may have renamed an entry of this name.
bool MayBeRenamed(const std::string& name, const std::vector<dv::TRenameRequest>& requests) {
  const std::string slashed = Slashed(name);
  for (const auto& r : requests) {
    std::string old = Slashed(r.OldName);
    if (old.empty()) continue;
    if (old == slashed || slashed.rfind(old.back() == '/' ? old : old + "/", 0) == 0) return true;
  }
  return false;
}

[[noreturn]] void Fail(const char* what, std::size_t index) {
  std::fprintf(stderr, "oracle: %s (entry %zu)\n", what, index);
  std::abort();
}

const std::string& WorkFolder() { return dv::fuzz::WorkFolder("dvfuzz"); }

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  dv::fuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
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
  const std::vector<dv::TRenameRequest> asGiven = requests;
  dv::TZipEditor editor;
  bool renamed = false;
  try {
    editor.ApplyRenames(archive, list, 0);
    renamed = true;
  } catch (const dv::Exception&) {
    std::string after = ReadFile(archive);
    if (after.size() != size || std::memcmp(after.data(), data, size) != 0) {
      std::fprintf(stderr, "a failed rename changed the archive\n");
      std::abort();
    }
  }
  if (renamed) {
    const auto before = LibzipSees(std::string(reinterpret_cast<const char*>(data), size));
    // An original in which libzip sees no entry is one it reads otherwise than we do.
    if (before && !before->empty()) {
      const auto after = LibzipSees(ReadFile(archive));
      if (!after) Fail("libzip no longer opens the renamed archive", 0);
      if (after->size() < before->size()) Fail("entries were lost", after->size());
      // More: libzip took a false end record of the original for the real one (a glued
      // empty archive), and saw less than there was.
      for (std::size_t i = 0; after->size() == before->size() && i < before->size(); ++i) {
        const TSeenEntry& was = (*before)[i];
        const TSeenEntry& now = (*after)[i];
        if (now.Name != was.Name && !MayBeRenamed(was.Name, asGiven)) Fail("an entry changed its name", i);
        if (was.Readable && (!now.Readable || now.Data != was.Data)) Fail("an entry's data changed", i);
      }
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(WorkFolder())) {
    if (e.path().filename() != "fuzz.zip") {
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
