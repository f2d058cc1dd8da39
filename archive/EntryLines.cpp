#include "archive/EntryLines.h"

#include "platform/Exception.h"
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dv {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

constexpr std::uint32_t kHasLine = 0x80000000u;

void PutText(std::string& buffer, std::string_view text, std::uint32_t flags = 0) {
  const auto length = static_cast<std::uint32_t>(text.size()) | flags;
  buffer.append(reinterpret_cast<const char*>(&length), sizeof length);
  buffer.append(text);
}

// Calls `visit` for each whole record at the front of `data`; the bytes it used.
std::size_t VisitRecords(std::string_view data, const TEntryLines::TVisit& visit) {
  std::size_t at = 0;
  std::string entry, line;
  const auto take = [&](std::size_t& from, std::string& text, bool* hasLine) {
    std::uint32_t length = 0;
    if (data.size() - from < sizeof length) return false;
    std::memcpy(&length, data.data() + from, sizeof length);
    if (hasLine) *hasLine = (length & kHasLine) != 0;
    length &= ~kHasLine;
    if (data.size() - from - sizeof length < length) return false;
    text.assign(data.data() + from + sizeof length, length);
    from += sizeof length + length;
    return true;
  };
  for (;;) {
    std::size_t next = at;
    bool hasLine = false;
    if (!take(next, entry, &hasLine) || (hasLine && !take(next, line, nullptr))) return at;
    at = next;
    visit(entry, hasLine ? &line : nullptr);
  }
}

// An unnamed file in the folder: gone from the disk as soon as it is closed.
int OpenUnnamedFile(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string pattern = folder + (folder.ends_with('/') ? "" : "/") + "dvlinesXXXXXX";
  const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(pattern.c_str());
  return named;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

} // namespace

void TEntryLines::Add(std::string_view entry, std::string_view line) {
  Reserve();
  PutText(FBuffer, entry, kHasLine);
  PutText(FBuffer, line);
  Added();
}

void TEntryLines::AddPassed(std::string_view entry) {
  Reserve();
  PutText(FBuffer, entry);
  Added();
}

void TEntryLines::Reserve() {
  // Room for the limit and the record that crosses it, made once: grown by doubling, the
  // buffer would end up with twice the limit.
  if (FBuffer.capacity() < FMemoryLimit) FBuffer.reserve(FMemoryLimit + kReadBlock);
}

void TEntryLines::Added() {
  ++FCount;
  if (FBuffer.size() >= FMemoryLimit) Spill();
}

void TEntryLines::Spill() {
  if (FFileRefused) return;
  if (!FFile.IsOpen()) {
    FFile.Reset(OpenUnnamedFile(FFolder.empty() ? os::TempFolder() : FFolder));
    if (!FFile.IsOpen()) {
      FFileRefused = true;
      return;
    }
  }
  const off_t end = ::lseek(FFile.Get(), 0, SEEK_END);
  if (end < 0 || !WriteAll(FFile.Get(), FBuffer)) {
    // What did reach the file is cut off again; from here on the lines stay in memory.
    if (end >= 0 && ::ftruncate(FFile.Get(), end) == 0) {
      FFileRefused = true;
      return;
    }
    // The file cannot be trusted: its lines cannot be read back in order.
    throw Exception("Cannot keep the test's lines: " + os::ErrorText(errno));
  }
  FBuffer.clear();
}

void TEntryLines::ForEach(const TVisit& visit) const {
  if (FFile.IsOpen()) {
    // The records in the file come first; one may run across two blocks.
    std::string pending;
    std::vector<char> block(kReadBlock);
    for (off_t offset = 0;;) {
      const ssize_t got = ::pread(FFile.Get(), block.data(), block.size(), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw Exception("Cannot read the test's lines back: " + os::ErrorText(errno));
      if (got == 0) break;
      offset += got;
      pending.append(block.data(), static_cast<std::size_t>(got));
      pending.erase(0, VisitRecords(pending, visit));
    }
  }
  VisitRecords(FBuffer, visit);
}

void TEntryLines::Clear() {
  std::string().swap(FBuffer);
  FFile.Reset();
  FFileRefused = false;
  FCount = 0;
}

} // namespace dv
