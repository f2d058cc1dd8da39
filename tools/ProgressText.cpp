/*
 * Builds one progress line: ProgressText joins entry counts grouped by thousands (Count), byte
 * amounts in binary units (Bytes), a rate and a remaining time (Duration), then cuts the line to a
 * width that TerminalWidth reads from the terminal.
 */
#include "tools/ProgressText.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace dv::tools {
namespace {

// Puts a comma before each digit that has a multiple of three digits after it. 1234567 has 7
// digits, so commas go before the second and fifth, giving 1,234,567.
std::string Count(std::uint64_t value) {
  std::string digits = std::to_string(value), grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

// Divides by 1024 until the amount is below 1024 or the unit is TiB. Plain bytes print without
// decimals, and the others with one: 1536 gives 1.5 KiB.
std::string Bytes(std::uint64_t value) {
  static const char* const Units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double amount = double(value);
  unsigned unit = 0;
  while (amount >= 1024 && unit + 1 < std::size(Units)) {
    amount /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", amount, Units[unit]);
  return text;
}

std::string Duration(double seconds) {
  // Rounds to the nearest second, and hours appear only from 3600 on: 3725 gives 1:02:05, and 125
  // gives 2:05.
  const auto whole = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  else std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
  return text;
}

} // namespace

std::string ProgressText(const std::string& verb, const TProgress& progress, double seconds, std::size_t width) {
  std::string line = verb + ": " + Count(progress.EntriesDone);
  if (progress.EntriesTotal > 0) line += "/" + Count(progress.EntriesTotal);
  line += " entries";
  if (progress.BytesTotal > 0) line += ", " + Bytes(progress.BytesDone) + "/" + Bytes(progress.BytesTotal);
  const bool byBytes = progress.BytesTotal > 0 && progress.BytesDone > 0;
  const double done = byBytes ? double(progress.BytesDone) : double(progress.EntriesDone);
  const double total = byBytes ? double(progress.BytesTotal) : double(progress.EntriesTotal);
  if (seconds > 0) {
    if (byBytes) line += ", " + Bytes(static_cast<std::uint64_t>(done / seconds)) + "/s";
    else line += ", " + Count(static_cast<std::uint64_t>(done / seconds)) + " entries/s";
  }
  if (done > 0 && total > done && done >= total / 100) line += ", " + Duration(seconds * (total - done) / done) + " left";
  // A width of 0 gives an empty line instead of underflowing width - 1.
  line.resize(std::min(line.size(), width > 0 ? width - 1 : 0));
  return line;
}

std::size_t TerminalWidth(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

} // namespace dv::tools
