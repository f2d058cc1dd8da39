// The unzip engine and the directory editor read archives through one reader, so on every
// input they must agree. The engine lists and tests the input; the editor renames its first
// listed entry on a copy to a longer name (rewrite) and on another copy to a name of the
// same length (in place). Aborts, with the rule broken, when:
//  - the engine refuses the archive but a rename goes through, or changes the file;
//  - the editor refuses it as a whole (no end record, spanned, damaged directory) but the
//    engine listed it;
//  - a rename that succeeds loses or renames other entries, or an entry that tested OK
//    before no longer does;
//  - a rename that fails changes the file or leaves anything beside it.

#include "FuzzSupport.h"

#include "archive/ZipEditor.h"
#include "engine/ZipEngine.h"
#include "zipformat/ZipVerdicts.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string& WorkFolder() { return dv::fuzz::WorkFolder("dvagreefuzz"); }

using dv::fuzz::WriteFile;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// What one engine call gave: its result, the names it listed and those it tested OK.
struct TEngineRun {
  int Result = 0;
  std::vector<std::string> Listed;
  std::multiset<std::string> TestedOk;
};

// The engine's callbacks carry no context: the run in progress.
TEngineRun* Current = nullptr;

int Print(const char* text, std::uint32_t size) {
  // "    testing: NAME   OK", one message per line.
  static const std::string head = "    testing: ", tail = "   OK\n";
  const std::string line(text, size);
  if (Current && line.size() >= head.size() + tail.size() && line.compare(0, head.size(), head) == 0 &&
      line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
    Current->TestedOk.insert(line.substr(head.size(), line.size() - head.size() - tail.size()));
  return static_cast<int>(size);
}

int Password(char* answer, std::int32_t size, const char*, const char*) {
  if (size > 3) std::snprintf(answer, static_cast<std::size_t>(size), "pw");
  return 1;
}

void Listed(std::uint32_t, std::uint32_t, std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
            std::uint32_t, char, const char* name, const char*, std::uint32_t, char) {
  if (Current) Current->Listed.push_back(name ? name : "");
}

TEngineRun Engine(const std::string& archive, bool list) {
  TEngineRun run;
  Current = &run;
  TUnzipCallbacks callbacks{};
  callbacks.print = Print;
  callbacks.password = Password;
  callbacks.SendApplicationMessage = Listed;
  TUnzipOptions options{};
  options.nvflag = list ? 1 : 0;
  options.ntflag = list ? 0 : 1;
  options.fQuiet = 0; // the OK line of every entry
  options.fPrivilege = 1;
  options.lpszZipFN = archive.c_str();
  run.Result = Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &options, &callbacks);
  Current = nullptr;
  return run;
}

// The editor's sentences for an archive it cannot read as a whole.
const std::set<std::string>& ArchiveRefusals() {
  static const std::set<std::string> sentences = [] {
    std::set<std::string> all;
    for (int v = 0; v <= static_cast<int>(dv::zip::TVerdict::DataOverlaps); ++v) {
      const auto verdict = static_cast<dv::zip::TVerdict>(v);
      if (dv::zip::KindOf(verdict) == dv::zip::TVerdictKind::Refusal) all.insert(dv::zip::FindingSentence({verdict}));
    }
    return all;
  }();
  return sentences;
}

[[noreturn]] void Fail(const std::string& what, const std::string& detail = {}) {
  std::fprintf(stderr, "oracle: %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  std::abort();
}

std::string Slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The name an entry listed as `name` should have once `from` is renamed to `to`.
std::string AfterRename(const std::string& name, const std::string& from, const std::string& to) {
  const std::string slashed = Slashed(name), old = Slashed(from);
  if (old.back() == '/') return slashed.compare(0, old.size(), old) == 0 ? to + name.substr(old.size()) : name;
  return slashed == old ? to : name;
}

// The first name the input's directory seems to hold: something to ask for when the
// engine listed nothing.
std::string FirstCentralName(const std::string& bytes) {
  const std::size_t at = bytes.find(std::string("PK\x01\x02", 4));
  if (at == std::string::npos || at + 46 > bytes.size()) return "a.txt";
  const std::size_t length = static_cast<unsigned char>(bytes[at + 28]) | static_cast<unsigned char>(bytes[at + 29]) << 8;
  if (length == 0 || at + 46 + length > bytes.size()) return "a.txt";
  return bytes.substr(at + 46, length);
}

void Rename(const std::string& input, const TEngineRun& listed, const TEngineRun& tested, const std::string& from,
            const std::string& to) {
  const std::string folder = WorkFolder();
  const std::string copy = folder + "/edit.zip";
  WriteFile(copy, input);
  dv::TRenameRequest request{from, to, 0};
  dv::TRenameRequests requests{&request};
  dv::TZipEditor editor;
  std::optional<std::string> refusal;
  try {
    editor.ApplyRenames(copy, requests, 0);
  } catch (const dv::Exception& e) {
    refusal = e.Message();
  }
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name != "in.zip" && name != "edit.zip") Fail("a file was left beside the archive", name);
  }
  const std::string what = (editor.LastRunInPlace() ? "in place " : "by rewrite ") + from + " -> " + to;
  if (refusal) {
    if (ReadFile(copy) != input) Fail("a refused rename changed the archive", what + ": " + *refusal);
    if (ArchiveRefusals().count(*refusal) && listed.Result != PK_NOZIP)
      Fail("the editor refused an archive the engine lists", what + ": " + *refusal);
    return;
  }
  if (listed.Result == PK_NOZIP) Fail("a rename went through on an archive the engine refuses", what);

  const TEngineRun relisted = Engine(copy, true);
  if (relisted.Result == PK_NOZIP) Fail("the engine refuses the renamed archive", what);
  if (relisted.Listed.size() != listed.Listed.size())
    Fail("the renamed archive lists another number of entries",
         what + ": " + std::to_string(listed.Listed.size()) + " -> " + std::to_string(relisted.Listed.size()));
  for (std::size_t i = 0; i < listed.Listed.size(); ++i) {
    const std::string expected = AfterRename(listed.Listed[i], from, to);
    if (relisted.Listed[i] != expected)
      Fail("an entry has another name after the rename", what + ": entry " + std::to_string(i) + " " +
                                                             listed.Listed[i] + " -> " + relisted.Listed[i]);
  }
  const TEngineRun retested = Engine(copy, false);
  std::multiset<std::string> expectedOk;
  for (const std::string& name : tested.TestedOk) expectedOk.insert(AfterRename(name, from, to));
  for (const std::string& name : expectedOk)
    if (retested.TestedOk.count(name) < expectedOk.count(name)) Fail("an entry no longer tests OK", what + ": " + name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string archive = WorkFolder() + "/in.zip";
  WriteFile(archive, input);
  const TEngineRun listed = Engine(archive, true);
  const TEngineRun tested = Engine(archive, false);
  if (ReadFile(archive) != input) Fail("listing or testing changed the archive");

  const std::string first = listed.Listed.empty() ? FirstCentralName(input) : listed.Listed.front();
  if (first.empty() || first == "/") return 0;
  // A folder keeps its trailing '/': the rename then moves what lies beneath it too.
  const bool folder = first.back() == '/';
  const std::string stem = folder ? first.substr(0, first.size() - 1) : first;
  std::string same = stem;
  if (!same.empty()) same.back() = same.back() == 'Q' ? 'R' : 'Q';
  Rename(input, listed, tested, first, stem + "x" + (folder ? "/" : ""));
  if (!same.empty()) Rename(input, listed, tested, first, same + (folder ? "/" : ""));
  return 0;
}
