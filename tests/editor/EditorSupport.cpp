/*
 * Builds and inspects real zip archives for the editor tests. RunCommand runs a shell command
 * through popen and collects its output. Fixture, DumpArchive and DirectoryListing use it to call
 * zipfixture.py in its make, dump and names modes, with paths wrapped by Quote. LibzipList reads
 * an archive a second way, through libzip. TTempFolder gives each test a private directory that is
 * removed when it is destroyed, and the stamp helpers convert between MS-DOS date-time words and
 * the text the dump prints.
 */
#include "EditorSupport.h"

#include <sys/wait.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace dv::test {

namespace fs = std::filesystem;

TTempFolder::TTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "dvedit-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, inside the string's own buffer, and creates the
  // directory with owner-only rights.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
}

TTempFolder::~TTempFolder() {
  std::error_code ignored;
  // Restores owner rights on the folder itself, so remove_all can still delete its contents after
  // a test has taken them away. Errors are ignored because a destructor must not throw.
  fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(FPath, ignored);
}

std::vector<std::string> TTempFolder::Leftovers() const {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(FPath)) {
    std::string name = e.path().filename().string();
    // Matches names that start with "dv" and end with ".TMP", for example dvA1.TMP. The size check
    // keeps substr within range.
    if (name.rfind("dv", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".TMP") found.push_back(name);
  }
  return found;
}

std::string Quote(const std::string& text) {
  std::string q = "'";
  // Each quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int RunCommand(const std::string& command, std::string& output) {
  // pclose as the deleter closes the pipe on any early exit.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return -1;
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, pipe.get())) > 0) output.append(block, n);
  // release() hands the FILE to pclose here, so the deleter does not close it a second time. The
  // exit status comes from this call.
  int status = ::pclose(pipe.release());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TLibzipListing LibzipList(const std::string& archive) {
  TLibzipListing listing;
  int error = 0;
  // zip_discard closes the archive without writing anything back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> z(::zip_open(archive.c_str(), ZIP_RDONLY, &error), ::zip_discard);
  if (!z) return listing;
  listing.Opened = true;
  const zip_int64_t count = ::zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    TLibzipEntry entry;
    zip_stat_t stat;
    ::zip_stat_init(&stat);
    // Raw encoding yields the name's stored bytes. If the stat fails, Name stays empty and Crc and
    // Size stay 0.
    if (::zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) == 0) {
      entry.Name = stat.name ? stat.name : "";
      entry.Crc = stat.crc;
      entry.Size = stat.size;
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(::zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0),
                                                           ::zip_fclose);
    if (!file) {
      // A "!" prefix marks a failure, so a failure compares unequal to any real data.
      entry.Data = std::string("!") + ::zip_strerror(z.get());
    } else {
      char block[65536];
      zip_int64_t n;
      while ((n = ::zip_fread(file.get(), block, sizeof block)) > 0) entry.Data.append(block, static_cast<std::size_t>(n));
      // A read error replaces any partial data with "!read".
      if (n < 0) entry.Data = "!read";
    }
    listing.Entries.push_back(std::move(entry));
  }
  return listing;
}

std::string Fixture(const std::string& out, const std::string& kind, const std::string& options) {
  std::string output;
  // Kind and options are not quoted, so options such as "--comment-hex HEX" reach the script as
  // separate words. stderr is merged into the output so a failure can report it.
  std::string command = "python3 " + Quote(DV_ZIPFIXTURE) + " make " + Quote(out) + " " + kind + " " + options + " 2>&1";
  if (RunCommand(command, output) != 0) throw std::runtime_error("fixture failed: " + command + "\n" + output);
  return out;
}

TDump DumpArchive(const std::string& archive) {
  TDump dump;
  std::string output;
  int rc = RunCommand("python3 " + Quote(DV_ZIPFIXTURE) + " dump " + Quote(archive) + " 2>&1", output);
  // A nonzero exit from the dump means zipfile refused the archive; its output becomes Error.
  dump.Accepted = rc == 0;
  if (!dump.Accepted) {
    dump.Error = output;
    return dump;
  }
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '\t')) fields.push_back(field);
    if (fields.size() >= 1 && fields[0] == "#comment") {
      dump.CommentHex = fields.size() > 1 ? fields[1] : "";
      continue;
    }
    // Entry rows have six tab-separated fields: name, digest, stamp, local stamp, flags in hex,
    // and local flags in hex. Other lines are skipped.
    if (fields.size() != 6) continue;
    dump.Order.push_back(fields[0]);
    auto hex = [](const std::string& text) { return static_cast<std::uint16_t>(std::stoul(text, nullptr, 16)); };
    // A name that appears twice is pushed to Order twice, but the map keeps only its last row.
    dump.Entries[fields[0]] = TDumpedEntry{fields[1], fields[2], fields[3], hex(fields[4]), hex(fields[5])};
  }
  return dump;
}

std::map<std::string, std::string> DirectoryListing(const std::string& archive) {
  std::string output;
  std::map<std::string, std::string> listing;
  if (RunCommand("python3 " + Quote(DV_ZIPFIXTURE) + " names " + Quote(archive) + " 2>/dev/null", output) != 0)
    return listing;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    // The split is at the first tab only. Lines without a tab are dropped.
    if (tab != std::string::npos) listing[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return listing;
}

std::string ReadBytes(const std::string& path) {
  // Binary mode keeps the bytes as stored, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::int32_t DosStamp(int year, int month, int day, int hour, int minute, int second) {
  // The year counts from 1980 in bits 9 and up, the month sits in bits 5 to 8 and the day in bits
  // 0 to 4. For 2021-03-04 this gives (41<<9)|(3<<5)|4 = 21092.
  std::uint32_t date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  // Seconds are stored halved, so an odd second such as 59 comes back as 58. For 05:06:08 this
  // gives (5<<11)|(6<<5)|4 = 10436.
  std::uint32_t time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return static_cast<std::int32_t>((date << 16) | time);
}

std::string StampText(std::int32_t stamp) {
  // The bit pattern is read as unsigned so that the right shift does not sign-extend.
  auto v = static_cast<std::uint32_t>(stamp);
  unsigned date = v >> 16, time = v & 0xFFFF;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 15, date & 31,
                time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

std::string StampHex(std::int32_t stamp) {
  char text[16];
  // Prints the unsigned bit pattern as eight zero-padded hex digits.
  std::snprintf(text, sizeof text, "%08x", static_cast<std::uint32_t>(stamp));
  return text;
}

} // namespace dv::test
