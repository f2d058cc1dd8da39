#pragma once
// What a test's pass says about its entries, each with its entry's name, in the order it
// comes, kept until the verdict decides whether it is shown: a line, or only the mark that
// the entry passed (its line is known from its name). Up to a limit they stay in memory;
// beyond it they go on into an unnamed temporary file, so that a pass over any number of
// entries holds no more than the limit in memory. Should no file be had (a full or
// read-only disk), they stay in memory: they are what a failing test reports.

#include "platform/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace dv {

class TEntryLines {
public:
  static constexpr std::size_t DefaultMemoryLimit = 256 * 1024;

  explicit TEntryLines(std::size_t memoryLimit = DefaultMemoryLimit) : FMemoryLimit(memoryLimit) {}
  TEntryLines(const TEntryLines&) = delete;
  TEntryLines& operator=(const TEntryLines&) = delete;

  // The folder of the temporary file, for the lines from now on; the system's by default.
  void SetFolder(std::string folder) { FFolder = std::move(folder); }

  void Add(std::string_view entry, std::string_view line);
  // The entry passed: no line is kept.
  void AddPassed(std::string_view entry);
  // Calls `visit` with every entry name and its line, in the order they were added; the
  // line is null for an entry that passed.
  using TVisit = std::function<void(const std::string& entry, const std::string* line)>;
  void ForEach(const TVisit& visit) const;
  // Forgets every line and gives the memory and the file back.
  void Clear();

  std::size_t Count() const noexcept { return FCount; }
  // Whether lines went to the temporary file.
  bool Spilled() const noexcept { return FFile.IsOpen(); }

private:
  void Spill();
  std::size_t FMemoryLimit;
  std::string FFolder;
  void Reserve();
  void Added();

  // Records not in the file: the entry's length, the entry, then for an entry with a line
  // its length and the line (lengths as 32-bit values in the machine's order, the entry's
  // top bit set when a line follows).
  std::string FBuffer;
  os::TFileDescriptor FFile;
  bool FFileRefused = false;
  std::size_t FCount = 0;
};

} // namespace dv
