/*
 * Turns a finished validation run into text: a console line per check, a summary line per library,
 * a JSON report and a JUnit XML report. Both machine reports walk run.Libraries and each library's
 * Checks in order, passing every plug-in or host text through JsonText or XmlText. Those two keep
 * well-formed UTF-8 sequences, as Utf8CharacterAt measures them, and escape or replace every other
 * byte. WriteReport sends a report to standard output or writes it to a temporary file beside the
 * target, renaming it over the path only after every byte is written, synced and closed.
 */
#include "plugin/ValidationReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/ChildProcess.h"
#include "platform/FileSystem.h"

namespace dv {

// A run with no libraries counts as failed, so validating nothing never reports success; otherwise
// one failed library fails the whole run.
bool TValidationRun::Failed() const {
  if (Libraries.empty()) return true;
  for (const auto& library : Libraries)
    if (library.Failed()) return true;
  return false;
}

// Verdict, name and detail are joined by two spaces each; an empty detail adds nothing, so the
// line then ends at the name.
std::string CheckLine(const TCheck& check) {
  std::string line = std::string(VerdictName(check.Verdict)) + "  " + check.Name;
  // Plug-in texts in a detail are escaped already; a line break of ours becomes a space.
  std::string detail = check.Detail;
  // Replacing breaks keeps each check on exactly one console line; a detail "a\nb" prints as "a
  // b".
  for (char& c : detail)
    if (c == '\n' || c == '\r') c = ' ';
  if (!detail.empty()) line += "  " + detail;
  return line;
}

std::string SummaryLine(const TLibraryReport& library) {
  // The first figure counts every check; the three after it count the checks by verdict.
  return library.Library + ": " + std::to_string(library.Checks.size()) + " checks, " +
         std::to_string(library.Count(TVerdict::Pass)) + " passed, " + std::to_string(library.Count(TVerdict::Warn)) +
         " warnings, " + std::to_string(library.Count(TVerdict::Fail)) + " failed";
}

namespace {

// Always six decimals, so 1.5 seconds becomes "1.500000"; JSON and XML reports use the same form.
std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// Text as a JSON string; bytes that are not UTF-8 are taken as Latin-1, so the report is
// always valid JSON.
std::string JsonText(const std::string& text) {
  std::string result = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      result += '\\';
      result += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      result += escaped;
    } else if (byte >= 0x80) {
      // A whole valid sequence is copied and skipped; continue jumps past the single-byte ++i
      // below.
      if (std::size_t length = Utf8CharacterAt(text, i)) {
        result += text.substr(i, length);
        i += length;
        continue;
      }
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      result += escaped;
    } else {
      result += static_cast<char>(byte);
    }
    ++i;
  }
  return result + "\"";
}

std::string JsonFigures(const host::THostFigures& figures) {
  // heap_bytes is null when the host could not tell its heap size; folder and locale go through
  // JsonText because they come from the plug-in's process.
  return "{\"descriptors\": " + std::to_string(figures.Descriptors) + ", \"threads\": " + std::to_string(figures.Threads) +
         ", \"heap_bytes\": " + (figures.HeapKnown ? std::to_string(figures.HeapBytes) : "null") +
         ", \"folder\": " + JsonText(figures.Folder) + ", \"umask\": " + std::to_string(figures.Umask) +
         ", \"locale\": " + JsonText(figures.Locale) + "}";
}

// Text for XML 1.0: markup escaped, characters XML cannot carry at all replaced by '?'.
std::string XmlText(const std::string& text) {
  std::string result;
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Line break, tab and carriage return become character references, so attribute values keep
    // them instead of being normalized to spaces by an XML reader.
    switch (byte) {
    case '<': result += "&lt;"; break;
    case '>': result += "&gt;"; break;
    case '&': result += "&amp;"; break;
    case '"': result += "&quot;"; break;
    case '\n': result += "&#10;"; break;
    case '\t': result += "&#9;"; break;
    case '\r': result += "&#13;"; break;
    default:
      // XML 1.0 cannot carry these bytes even as references, so they become '?'.
      if (byte < 0x20 || byte == 0x7F) {
        result += '?';
      } else if (byte >= 0x80) {
        // Bytes that are not valid UTF-8 become '?', since the report declares UTF-8 encoding.
        if (std::size_t length = Utf8CharacterAt(text, i)) {
          result += text.substr(i, length);
          i += length;
          continue;
        }
        result += '?';
      } else {
        result += static_cast<char>(byte);
      }
    }
    ++i;
  }
  return result;
}

std::string Attribute(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + XmlText(value) + "\"";
}

std::string Timestamp() {
  // UTC in the form YYYY-MM-DDTHH:MM:SS with no zone suffix.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer keeps a terminating zero even when a long name is cut short;
  // failure falls back to "localhost".
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

} // namespace

std::string JsonReport(const TValidationRun& run) {
  const auto& options = run.Options;
  // timeout_seconds comes from milliseconds: TimeoutMs 2500 gives 2.500000.
  std::string json = "{\n  \"result\": " + JsonText(run.Failed() ? "FAILURE" : "SUCCESS") +
                     ",\n  \"strictness\": " + std::to_string(options.Strictness) +
                     ",\n  \"repeat\": " + std::to_string(options.Repeat) + ",\n  \"seed\": " + std::to_string(options.Seed) +
                     ",\n  \"timeout_seconds\": " + Number(options.TimeoutMs / 1000.0) +
                     ",\n  \"seconds\": " + Number(run.Seconds) + ",\n  \"libraries\": [";
  for (std::size_t l = 0; l < run.Libraries.size(); ++l) {
    const auto& library = run.Libraries[l];
    // A comma goes before every entry except the first.
    json += l ? ",\n" : "\n";
    json += "    {\n      \"library\": " + JsonText(library.Library) + ",\n      \"path\": " + JsonText(library.Path) +
            ",\n      \"result\": " + JsonText(library.Failed() ? "FAIL" : "PASS") +
            ",\n      \"passed\": " + std::to_string(library.Count(TVerdict::Pass)) +
            ",\n      \"warnings\": " + std::to_string(library.Count(TVerdict::Warn)) +
            ",\n      \"failed\": " + std::to_string(library.Count(TVerdict::Fail)) +
            ",\n      \"seconds\": " + Number(library.Seconds) + ",\n      \"host\": {\"baseline\": " +
            (library.Baseline ? JsonFigures(*library.Baseline) : "null") +
            ", \"final\": " + (library.Final ? JsonFigures(*library.Final) : "null") +
            ", \"leak_bytes_per_call\": " + (library.LeakBytesPerCall ? Number(*library.LeakBytesPerCall) : "null") +
            ", \"signature_calls\": " + std::to_string(library.Calls) +
            ", \"slowest_call_ms\": " + Number(library.SlowestCallMs) + "},\n      \"checks\": [";
    for (std::size_t c = 0; c < library.Checks.size(); ++c) {
      const auto& check = library.Checks[c];
      json += c ? ",\n" : "\n";
      json += "        {\"name\": " + JsonText(check.Name) + ", \"group\": " + JsonText(check.Group()) +
              ", \"result\": " + JsonText(VerdictName(check.Verdict)) +
              ", \"finding\": " + (check.Finding ? JsonText(RuleOf(*check.Finding).Name) : "null") +
              ", \"detail\": " + JsonText(check.Detail) + ", \"seconds\": " + Number(check.Seconds) + "}";
    }
    // An empty list closes as "[]" on the same line; a filled one closes on its own indented line.
    json += library.Checks.empty() ? "]\n    }" : "\n      ]\n    }";
  }
  json += run.Libraries.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return json;
}

std::string JUnitReport(const TValidationRun& run) {
  // Totals span all libraries; warnings are counted as neither tests failed nor errors, and errors
  // is always 0.
  int tests = 0, failures = 0;
  for (const auto& library : run.Libraries) {
    tests += static_cast<int>(library.Checks.size());
    failures += library.Count(TVerdict::Fail);
  }
  // One timestamp and host name serve every suite of the report.
  const std::string timestamp = Timestamp();
  const std::string host = HostName();
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + Attribute("name", "dvcheck validate") +
                    Attribute("tests", std::to_string(tests)) + Attribute("failures", std::to_string(failures)) +
                    Attribute("errors", "0") + Attribute("time", Number(run.Seconds)) + ">\n";
  int id = 0;
  for (const auto& library : run.Libraries) {
    // CI servers split a class name at its dots: the library's own name, without folders.
    const std::string name = std::filesystem::path(library.Library).filename().string();
    xml += "  <testsuite" + Attribute("name", name) + Attribute("package", "dvcheck.validate") +
           Attribute("id", std::to_string(id++)) + Attribute("tests", std::to_string(library.Checks.size())) +
           Attribute("failures", std::to_string(library.Count(TVerdict::Fail))) + Attribute("errors", "0") +
           Attribute("skipped", "0") + Attribute("time", Number(library.Seconds)) + Attribute("timestamp", timestamp) +
           Attribute("hostname", host) + ">\n";
    xml += "    <properties>\n";
    xml += "      <property" + Attribute("name", "path") + Attribute("value", library.Path) + "/>\n";
    xml += "      <property" + Attribute("name", "strictness") + Attribute("value", std::to_string(run.Options.Strictness)) + "/>\n";
    xml += "      <property" + Attribute("name", "seed") + Attribute("value", std::to_string(run.Options.Seed)) + "/>\n";
    xml += "    </properties>\n";
    for (const auto& check : library.Checks) {
      xml += "    <testcase" + Attribute("name", check.Name) + Attribute("classname", name + "." + check.Group()) +
             Attribute("time", Number(check.Seconds));
      // A passing check becomes a self-closing testcase element.
      if (check.Verdict == TVerdict::Pass) {
        xml += "/>\n";
        continue;
      }
      xml += ">\n";
      // The failure type is the finding's rule name, or "finding" for a check without one.
      const std::string type = check.Finding ? RuleOf(*check.Finding).Name : "finding";
      if (check.Verdict == TVerdict::Fail)
        xml += "      <failure" + Attribute("message", check.Detail) + Attribute("type", type) + ">" + XmlText(check.Detail) +
               "</failure>\n";
      else
        xml += "      <system-out>WARN (" + XmlText(type) + "): " + XmlText(check.Detail) + "</system-out>\n";
      xml += "    </testcase>\n";
    }
    xml += "    <system-out/>\n    <system-err/>\n  </testsuite>\n";
  }
  xml += "</testsuites>\n";
  return xml;
}

void WriteReport(const std::string& path, const std::string& text) {
  // "-" names standard output; a short write or failed flush raises an error.
  if (path == "-") {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
      throw EValidationError("Cannot write the report to standard output");
    return;
  }
  // mkstemp replaces the X's in place; the temporary sits beside the target so the rename stays
  // within one file system.
  std::string temporary = path + ".XXXXXX";
  os::TFileDescriptor file(::mkstemp(temporary.data()));
  if (!file) throw EValidationError("Cannot create " + path + ": " + os::ErrorText(errno));
  // Removed unless it became the report.
  struct TTemporary {
    std::string Name;
    bool Kept = false;
    ~TTemporary() {
      if (!Kept) ::unlink(Name.c_str());
    }
  } guard{temporary};
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(file.Get(), text.data() + done, text.size() - done);
    // An interrupted write is retried; a write of zero bytes is treated as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EValidationError("Cannot write " + path + ": " + os::ErrorText(errno));
    done += static_cast<std::size_t>(n);
  }
  // Readable as any other file the user writes, not only by its owner as mkstemp makes it.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // fsync puts the contents on disk before the rename makes them the report.
  if (::fchmod(file.Get(), 0666 & ~mask) != 0 || ::fsync(file.Get()) != 0)
    throw EValidationError("Cannot write " + path + ": " + os::ErrorText(errno));
  // The descriptor is taken out of its holder so that it is closed once here, with the result
  // checked.
  if (::close(file.Release()) != 0) throw EValidationError("Cannot write " + path + ": " + os::ErrorText(errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    throw EValidationError("Cannot write " + path + ": " + os::ErrorText(errno));
  // Set only after the rename, so every earlier throw removes the temporary and leaves the target
  // untouched.
  guard.Kept = true;
}

} // namespace dv
