// The conformance suite. Every call into the plug-in goes through its host process; the host
// measures itself before and after each call (descriptors, threads, heap, working folder,
// umask, locale, environment, signal handlers), and what the plug-in printed comes back
// through the host's capture pipe.

#include "plugin/Validator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "examples/dv_plugin.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "plugin/PlugInLibrary.h"

namespace dv {

// Returns the fixed word for each verdict; a value outside the three enumerators comes out as "?".
const char* VerdictName(TVerdict verdict) {
  switch (verdict) {
  case TVerdict::Pass: return "PASS";
  case TVerdict::Warn: return "WARN";
  case TVerdict::Fail: return "FAIL";
  }
  return "?";
}

// The table is built once, on the first call. Its third field is FailFrom, the lowest strictness
// at which a finding of that kind fails the check; below that strictness the finding only warns.
const std::vector<TFindingRule>& FindingRules() {
  static const std::vector<TFindingRule> rules = {
      {TFinding::Contract, "contract", 1, "the tester refuses the library, or an answer breaks the contract"},
      {TFinding::Fault, "fault", 1, "a crash, an exit, or no answer within the time limit"},
      {TFinding::Unstable, "unstable", 1, "a different answer to the same call, after a reload or in another order"},
      {TFinding::ErrorCase, "error-case", 2, "a missing file, a folder or an unreadable file without an error text"},
      {TFinding::Encoding, "encoding", 3, "a text that is not UTF-8 or holds control characters"},
      {TFinding::LeftBehind, "left-behind", 4, "a file descriptor or a thread left behind by a call"},
      {TFinding::ProcessState, "process-state", 5,
       "working folder, locale, umask, environment or signal handlers changed by a call"},
      {TFinding::Output, "output", 6, "something written to standard output or error"},
      {TFinding::Leak, "leak", 6, "memory growing over repeated calls (more than 64 bytes per call)"},
      {TFinding::Length, "length", 7, "a text longer than 256 bytes (the description: 8 KiB)"},
      {TFinding::Slow, "slow", 8, "a call that took more than half its time limit"},
      {TFinding::NullText, "null-text", 9, "a null text, which the tester shows as empty"},
      {TFinding::Shape, "shape", 9, "an e-mail that does not look like an address, a web page that is not a URL"},
      {TFinding::Threads, "threads", 10, "calls from two threads at once disagree or fail"},
  };
  return rules;
}

// Looks the kind up by a linear search of the table; a kind not in the table falls back to the
// first rule, so its FailFrom is 1.
const TFindingRule& RuleOf(TFinding kind) {
  for (const auto& rule : FindingRules())
    if (rule.Kind == kind) return rule;
  return FindingRules().front();
}

// Example: at strictness 5 an "output" finding (FailFrom 6) gives Warn, while a "process-state"
// finding (FailFrom 5) gives Fail.
TVerdict Judge(TFinding kind, int strictness) {
  return strictness >= RuleOf(kind).FailFrom ? TVerdict::Fail : TVerdict::Warn;
}

// Counts the checks with the given verdict, so the pass, warning and failure counts of one library
// each come from one pass over Checks.
int TLibraryReport::Count(TVerdict verdict) const {
  return static_cast<int>(std::count_if(Checks.begin(), Checks.end(), [&](const TCheck& check) { return check.Verdict == verdict; }));
}

// Walks the text one encoded character at a time: the lead byte gives the length (0xxxxxxx is 1,
// 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4), and any other lead byte, or a character running
// past the end, makes the text invalid. The empty text is valid.
bool IsValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Keeps only the payload bits of the lead byte: the mask is 0x7F shifted right by the length,
    // so 0x1F for two bytes, 0x0F for three and 0x07 for four.
    std::uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Example: "\xC3\xA9" decodes to 0xE9, which is at least 0x80, so it is accepted; "\xC0\x80"
    // decodes to 0, below the two-byte minimum, so it is refused as an overlong form.
    if (code < smallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

// Gives the byte length of a whole, valid multi-byte character starting at `at`, or 0. An ASCII
// byte, a continuation byte (e.g. 0x80, read as length 1) or a truncated or invalid sequence all
// give 0. `at` must be inside the text.
std::size_t Utf8CharacterAt(const std::string& text, std::size_t at) {
  auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 1;
  return length > 1 && at + length <= text.size() && IsValidUtf8(text.substr(at, length)) ? length : 0;
}

// Makes a text safe to show on one line. The backslash is doubled so that the escapes it adds (\n,
// \t, \r, \xHH) cannot be confused with text the plug-in returned.
std::string Printable(const std::string& text) {
  std::string result;
  std::size_t i = 0;
  auto hex = [&](unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    result += escaped;
  };
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      result += "\\\\";
    } else if (byte == '\n') {
      result += "\\n";
    } else if (byte == '\t') {
      result += "\\t";
    } else if (byte == '\r') {
      result += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Other control characters and DEL become \xHH; for example byte 0x01 becomes "\x01".
      hex(byte);
    } else if (byte >= 0x80) {
      // A whole UTF-8 character stays as it is; a stray byte is escaped.
      if (std::size_t length = Utf8CharacterAt(text, i)) {
        result += text.substr(i, length);
        i += length;
        continue;
      }
      hex(byte);
    } else {
      result += static_cast<char>(byte);
    }
    ++i;
  }
  return result;
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds elapsed on the steady clock, so changes to the wall clock cannot make a time negative.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A text in a detail: quoted, printable, not longer than a line.
std::string Quote(const std::string& text) {
  // The limit of 80 applies to the escaped text, so a text full of control characters reaches it
  // sooner than its raw length suggests.
  std::string printable = Printable(text);
  constexpr std::size_t Longest = 80;
  if (printable.size() > Longest) {
    // If the byte at the cut is a UTF-8 continuation byte, the cut moves back to the start of that
    // character, so the kept prefix never ends in half a character.
    std::size_t cut = Longest;
    while (cut > 0 && (static_cast<unsigned char>(printable[cut]) & 0xC0) == 0x80) --cut;
    printable = printable.substr(0, cut) + "...";
  }
  return "\"" + printable + "\"";
}

// The eight texts, in the order the tester reads them (the type text first).
const std::vector<const char*> TextExports = {"dv_GetDllType",  "dv_GetDllInterfaceVersion", "dv_GetPlugInName",
                                              "dv_GetAuthor",   "dv_GetVersion",             "dv_GetDescription",
                                              "dv_GetWebPage",  "dv_GetEmail"};
// The exports in the tester's lookup order.
const std::vector<const char*> LookupOrder = {"dv_GetDllType",    "dv_GetSignature", "dv_GetPlugInName",
                                              "dv_GetAuthor",     "dv_GetVersion",   "dv_GetDescription",
                                              "dv_GetWebPage",    "dv_GetEmail",     "dv_GetDllInterfaceVersion"};

// Length limits for the texts, in bytes: 256 for each text except dv_GetDescription, which may
// have 8 KiB.
constexpr std::size_t LongestText = 256;
constexpr std::size_t LongestDescription = 8 * 1024;
// The memory check fails above 64 bytes of heap growth per call, averaged over LeakCalls calls.
constexpr double LeakBytesAllowed = 64;
constexpr int LeakCalls = 32;
// Reload signs again on even rounds only, so with 4 rounds the signatures are asked after reloads
// 2 and 4.
constexpr int Reloads = 4; // listing loads twice, selecting twice more
constexpr int CloseCycles = 2;
// Only the first three findings of a check are worded in its detail; the others are counted as
// "and N more".
constexpr int FindingsShown = 3;

// One check being decided: its findings, the first few of them worded.
class TCheckBuilder {
public:
  // The start time is taken here, so a check's Seconds covers everything from its creation to
  // Finish.
  explicit TCheckBuilder(std::string name) : FName(std::move(name)), FStart(Clock::now()) {}
  // Every finding is counted, but only the first three keep their text. The worst kind is tracked
  // over all of them, so a fourth finding can still decide the verdict.
  void Add(TFinding kind, const std::string& text) {
    ++FCount;
    if (FFindings.size() < FindingsShown) FFindings.emplace_back(kind, text);
    if (!FWorst || Rank(kind) > Rank(*FWorst)) FWorst = kind;
  }
  // The pass detail is used only when the check ends with no findings, so callers may set it
  // before or after adding findings.
  void SetPassDetail(std::string detail) { FPassDetail = std::move(detail); }
  bool Clean() const { return FCount == 0; }

  // With no findings the check keeps TCheck's default verdict and carries the pass detail.
  // Otherwise it warns, unless a kept finding or, when some were dropped, the worst finding fails
  // at this strictness. Example: at strictness 3, findings "length" and "encoding" give Fail
  // through "encoding" (FailFrom 3).
  TCheck Finish(int strictness) const {
    TCheck check;
    check.Name = FName;
    check.Seconds = SecondsSince(FStart);
    if (FCount == 0) {
      check.Detail = FPassDetail;
      return check;
    }
    check.Finding = FWorst;
    check.Verdict = TVerdict::Warn;
    for (const auto& [kind, text] : FFindings)
      if (Judge(kind, strictness) == TVerdict::Fail) check.Verdict = TVerdict::Fail;
    if (FCount > static_cast<int>(FFindings.size()) && Judge(*FWorst, strictness) == TVerdict::Fail)
      check.Verdict = TVerdict::Fail;
    // Example detail for five findings: "a; b; c; and 2 more".
    for (const auto& [kind, text] : FFindings) check.Detail += (check.Detail.empty() ? "" : "; ") + text;
    if (FCount > static_cast<int>(FFindings.size()))
      check.Detail += "; and " + std::to_string(FCount - static_cast<int>(FFindings.size())) + " more";
    return check;
  }

private:
  // The finding that fails at the lowest strictness decides.
  static int Rank(TFinding kind) { return 100 - RuleOf(kind).FailFrom; }
  // The check's name as it appears in the reports, e.g. "hygiene.umask".
  std::string FName;
  Clock::time_point FStart;
  std::vector<std::pair<TFinding, std::string>> FFindings;
  // Empty until the first finding, so Finish can read it only when FCount is above zero.
  std::optional<TFinding> FWorst;
  int FCount = 0;
  std::string FPassDetail;
};

// sigabbrev_np gives the name without its prefix, e.g. "INT" for 2 on Linux, so the result reads
// "SIGINT". A number it does not know becomes "signal N".
std::string SignalName(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// Splits the text into lines and each line at its first separator into key and value. A later
// duplicate key overwrites an earlier one, and a line without the separator maps to an empty
// value. A final newline adds no empty line, because the loop ends when start reaches the size.
std::map<std::string, std::string> Lines(const std::string& text, char separator) {
  std::map<std::string, std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::size_t split = line.find(separator);
    lines[line.substr(0, split)] = split == std::string::npos ? "" : line.substr(split + 1);
    start = end + 1;
  }
  return lines;
}

// What changed between two sets of NAME=value (or "signal rest") lines, in a few words.
std::string Changes(const std::string& before, const std::string& after, char separator,
                    const std::function<std::string(const std::string&)>& name) {
  // Both sides become sorted maps, so the changes are listed in key order: first the keys set or
  // changed, then the keys removed.
  auto old = Lines(before, separator);
  auto now = Lines(after, separator);
  std::vector<std::string> changes;
  for (const auto& [key, value] : now) {
    auto was = old.find(key);
    if (was == old.end())
      changes.push_back("set " + name(key));
    else if (was->second != value)
      changes.push_back("changed " + name(key));
  }
  for (const auto& [key, value] : old)
    if (!now.count(key)) changes.push_back("removed " + name(key));
  // Example: before "A=1\nB=2", after "A=3\nC=4" gives "changed variable A, set variable C,
  // removed variable B".
  std::string text;
  for (const auto& change : changes) text += (text.empty() ? "" : ", ") + change;
  return text;
}

bool LooksLikeEmail(const std::string& text) {
  auto at = text.find('@');
  if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos) return false;
  if (text.find_first_of(" \t<>\"") != std::string::npos) return false;
  auto dot = text.find('.', at);
  return dot != std::string::npos && dot > at + 1 && dot + 1 < text.size();
}

// Only http and https count. The host is the part between the scheme and the first of '/', ':',
// '?' or '#'; when none follows, npos minus start is large enough that substr takes the rest.
bool LooksLikeUrl(const std::string& text) {
  std::size_t start;
  if (text.rfind("https://", 0) == 0)
    start = 8;
  else if (text.rfind("http://", 0) == 0)
    start = 7;
  else
    return false;
  if (text.find_first_of(" \t<>\"") != std::string::npos) return false;
  std::string host = text.substr(start, text.find_first_of("/:?#", start) - start);
  return !host.empty() && (host.find('.') != std::string::npos || host == "localhost");
}

std::string SizeText(std::int64_t size) { return std::to_string(size); }

// The comment and the error text are mentioned only when they are not empty, so a plain answer
// reads "signature ..., format ..., size N".
std::string Describe(const TSignatureResult& result) {
  std::string text = "signature " + Quote(result.Signature) + ", format " + Quote(result.Format) + ", size " +
                     SizeText(result.Size);
  if (!result.Comment.empty()) text += ", comment " + Quote(result.Comment);
  if (!result.ErrorText.empty()) text += ", error text " + Quote(result.ErrorText);
  return text;
}

// The first of the five results that differs, worded.
std::string Difference(const TSignatureResult& first, const TSignatureResult& later) {
  // The fields are compared in a fixed order and only the first difference is worded; an empty
  // result means the two answers agree in all five fields.
  if (first.Signature != later.Signature) return "signature " + Quote(first.Signature) + " then " + Quote(later.Signature);
  if (first.Format != later.Format) return "format " + Quote(first.Format) + " then " + Quote(later.Format);
  if (first.Size != later.Size) return "size " + SizeText(first.Size) + " then " + SizeText(later.Size);
  if (first.Comment != later.Comment) return "comment " + Quote(first.Comment) + " then " + Quote(later.Comment);
  if (first.ErrorText != later.ErrorText) return "error text " + Quote(first.ErrorText) + " then " + Quote(later.ErrorText);
  return {};
}

// The current folder for one library's run: the suite's folder, so that the names with
// leading spaces reach the plug-in as relative names.
class TFolderScope {
public:
  // The current folder is saved before entering the suite's folder. A failure to enter throws, and
  // then no destructor runs, because the object was never constructed.
  explicit TFolderScope(const std::string& folder) : FOld(os::CurrentFolder()) {
    if (::chdir(folder.c_str()) != 0) throw EValidationError("Cannot enter " + folder + ": " + os::ErrorText(errno));
  }
  // Returns to the saved folder when the run ends, including when a check throws.
  ~TFolderScope() {
    if (::chdir(FOld.c_str()) != 0) {
      // The folder we came from is gone; nothing relative to it can be found any more.
    }
  }
  TFolderScope(const TFolderScope&) = delete;
  TFolderScope& operator=(const TFolderScope&) = delete;

private:
  std::string FOld;
};

using TTexts = std::vector<std::optional<std::string>>;

// One library's run through the suite.
class TRun {
public:
  // The random generator is seeded from the options, so the same seed gives the same shuffled
  // orders in the signature and reload checks. The nine hygiene and text builders live for the
  // whole run, collecting findings from every measured call.
  TRun(const TValidationOptions& options, const TSuiteFiles& files, std::string library,
       const std::function<void(const TCheck&)>& onCheck)
      : FOptions(options), FFiles(files), FOnCheck(onCheck), FRandom(options.Seed), FDescriptors("hygiene.descriptors"),
        FThreads("hygiene.threads"), FFolder("hygiene.folder"), FLocale("hygiene.locale"), FUmask("hygiene.umask"),
        FEnvironment("hygiene.environment"), FSignals("hygiene.signals"), FOutput("hygiene.output"),
        FTexts("texts.stable") {
    FReport.Library = std::move(library);
  }

  TLibraryReport Go() {
    auto start = Clock::now();
    // A relative library path is made absolute before the suite's folder becomes the current
    // folder; without this the host would look for it under the suite's folder.
    std::string path = FReport.Library;
    if (path.empty() || path[0] != '/') path = os::CurrentFolder() + "/" + path;
    FReport.Path = path;
    TFolderScope inSuite(FFiles.Folder());
    // Each run has a host process of its own, so a plug-in that crashed or hung in one run has no
    // effect on the next library.
    FLibrary = MakeHostedLibrary(FOptions.HostProgram);
    FLibrary->SetDisplayName(fs::path(FReport.Library).filename().string());
    TCallLimits limits;
    limits.SignatureMs = FOptions.TimeoutMs;
    FLibrary->SetLimits(limits);
    // A library refused by the tester, or whose texts cannot be read (the tester refuses
    // that too), gets no further checks.
    if (Loading() && Texts()) {
      Convention();
      Signatures();
      Repeats();
      Memory();
      Reload();
      Closing();
      TwoThreads();
      Hygiene();
    }
    // Released on every path that reaches here; an exception from the checks skips it and leaves
    // the clean-up to the library object's destructor.
    FLibrary->Release();
    FReport.Seconds = SecondsSince(start);
    // Moved out, so the run object holds no report afterwards; Go is meant to be called once.
    return std::move(FReport);
  }

private:
  // The check is finished with the run's strictness and stored before the callback sees it, so the
  // callback gets the same object the report keeps.
  void Emit(const TCheckBuilder& builder) {
    FReport.Checks.push_back(builder.Finish(FOptions.Strictness));
    if (FOnCheck) FOnCheck(FReport.Checks.back());
  }

  // Runs one request into the plug-in; a crash, an exit, a silence or a host that does not
  // speak the protocol comes back as its message. After a silence nothing more is asked:
  // each further call would wait as long.
  template <class F>
  std::optional<std::string> Try(F&& request) {
    // After a timeout every later request is skipped and reported as "not asked", since each would
    // wait for the full time limit again.
    if (!FSilence.empty()) return "not asked: " + FSilence;
    try {
      // Other exception types are not caught here; they leave the run and reach the caller of
      // Validate.
      request();
      return std::nullopt;
    } catch (const EPlugInTimeout& error) {
      FSilence = error.Message();
      return error.Message();
    } catch (const EPlugInFault& error) {
      return error.Message();
    } catch (const EPlugInHostError& error) {
      return error.Message();
    }
  }

  // Only the first line of the output is quoted; the total size is added when more follows.
  // Example: "hi\nthere" gives "wrote "hi" (8 bytes)", while "hi\n" gives no size because it is
  // just the first line and its newline.
  void TakeOutput(const std::string& what) {
    std::string output = FLibrary->TakeOutput();
    if (output.empty()) return;
    std::string first = output.substr(0, output.find('\n'));
    FOutput.Add(TFinding::Output, what + " wrote " + Quote(first) +
                                      (first.size() + 1 < output.size() ? " (" + std::to_string(output.size()) + " bytes)" : ""));
  }

  // Runs a request with the host measured before and after it.
  template <class F>
  std::optional<std::string> Measured(const std::string& what, F&& request) {
    host::THostFigures before, after;
    // Output taken after the first measurement is filed under "before ...", so output left over
    // from an earlier step is not blamed on this call.
    if (auto fault = Try([&] { before = FLibrary->Measure(); })) return fault;
    TakeOutput("before " + what);
    auto start = Clock::now();
    // The time covers only the request, not the two measurements around it.
    auto fault = Try(request);
    double ms = SecondsSince(start) * 1000;
    TakeOutput(what);
    if (fault) return fault;
    // A failed call returns before the second measurement, so a crash is reported once, as a
    // fault, and not again as changed process state.
    if (auto fault = Try([&] { after = FLibrary->Measure(); })) return fault;
    // The pair compares the time first, so FSlowest keeps the longest call and its name.
    FSlowest = std::max(FSlowest, std::make_pair(ms, what));
    // Counts only calls measured on both sides; the hygiene pass details report this count.
    ++FMeasuredCalls;
    Compare(what, before, after);
    return std::nullopt;
  }

  // Descriptors and threads are reported only when they grew; a call that closed some is not a
  // finding. The other figures count when they differ in either direction.
  void Compare(const std::string& what, const host::THostFigures& before, const host::THostFigures& after) {
    if (after.Descriptors > before.Descriptors)
      FDescriptors.Add(TFinding::LeftBehind, what + " left " + std::to_string(after.Descriptors - before.Descriptors) +
                                                 " file descriptor(s) open");
    if (after.Threads > before.Threads)
      FThreads.Add(TFinding::LeftBehind,
                   what + " left " + std::to_string(after.Threads - before.Threads) + " thread(s) running");
    if (after.Folder != before.Folder)
      FFolder.Add(TFinding::ProcessState, what + " changed the working folder from " + Quote(before.Folder) + " to " +
                                              Quote(after.Folder));
    if (after.Locale != before.Locale)
      FLocale.Add(TFinding::ProcessState,
                  what + " changed the locale from " + Quote(before.Locale) + " to " + Quote(after.Locale));
    if (after.Umask != before.Umask) {
      char text[64];
      // The umask is shown in octal, e.g. "from 022 to 077".
      std::snprintf(text, sizeof text, " changed the umask from %03o to %03o", before.Umask, after.Umask);
      FUmask.Add(TFinding::ProcessState, what + text);
    }
    if (after.Environment != before.Environment)
      FEnvironment.Add(TFinding::ProcessState,
                       what + " " + Changes(before.Environment, after.Environment, '=', [](const std::string& name) {
                         return "variable " + name;
                       }));
    if (after.SignalHandlers != before.SignalHandlers)
      FSignals.Add(TFinding::ProcessState,
                   what + " " + Changes(before.SignalHandlers, after.SignalHandlers, ' ', [](const std::string& number) {
                     return "the handler of " + SignalName(std::atoi(number.c_str()));
                   }));
  }

  // Opens the library, checks its exports and its type text. False when the tester would
  // refuse it: then nothing else is asked.
  bool Loading() {
    // Open returns 0 with a reason when the library cannot be loaded as the tester would load it;
    // that becomes a contract finding, while a crash or timeout of the host becomes a fault.
    TCheckBuilder open("loading.open");
    std::string reason;
    std::uint64_t handle = 0;
    if (auto fault = Try([&] { handle = FLibrary->Open(FReport.Path, reason); })) {
      open.Add(TFinding::Fault, *fault);
    } else if (!handle) {
      open.Add(TFinding::Contract, FormatMessage1("Plug in %1 not found.", fs::path(FReport.Library).filename().string()) +
                                       " (" + reason + ")");
    }
    TakeOutput("loading");
    open.SetPassDetail("opened in the plug-in host");
    Emit(open);
    // Nothing else is checked on a library that did not open.
    if (!open.Clean()) return false;
    // The baseline is taken right after opening, before any export is called; Closing compares
    // thread counts with it. Its failure is ignored, and then that comparison is skipped.
    Try([&] { FReport.Baseline = FLibrary->Measure(); });

    TCheckBuilder exports("loading.exports");
    std::vector<std::uint64_t> addresses;
    // The addresses come back in LookupOrder's order; a zero address means the export is missing.
    if (auto fault = Try([&] {
          std::vector<const char*> names(LookupOrder.begin(), LookupOrder.end());
          addresses = FLibrary->FindExports(names);
        })) {
      exports.Add(TFinding::Fault, *fault);
    } else {
      std::string missing;
      for (std::size_t i = 0; i < LookupOrder.size(); ++i)
        if (i < addresses.size() && addresses[i] == 0) missing += (missing.empty() ? "" : ", ") + std::string(LookupOrder[i]);
      if (!missing.empty()) exports.Add(TFinding::Contract, "not exported: " + missing);
    }
    exports.SetPassDetail("all nine exported");
    // Index 0 of LookupOrder is dv_GetDllType, so this tells whether the type text can be asked at
    // all.
    const bool hasType = !addresses.empty() && addresses[0] != 0;

    TCheckBuilder type("loading.type");
    type.SetPassDetail(Quote(DV_PLUGIN_TYPE));
    // An empty address list after a failed lookup means nothing is known, so the type is reported
    // as not asked rather than as missing.
    if (!exports.Clean() && addresses.empty()) {
      type.Add(TFinding::Fault, "not asked: the exports could not be looked up");
    } else if (!hasType) {
      type.Add(TFinding::Contract, "dv_GetDllType is not exported: the tester refuses the library");
    } else {
      TTexts texts;
      // The call keeps a null pointer distinct from an empty text, so a null type can be reported
      // on its own.
      if (auto fault = Measured("dv_GetDllType", [&] { texts = FLibrary->CallTextsKeepNull({"dv_GetDllType"}); }))
        type.Add(TFinding::Fault, *fault);
      else if (!texts[0])
        type.Add(TFinding::Contract, "dv_GetDllType returned a null pointer: the tester refuses the library");
      else if (*texts[0] != DV_PLUGIN_TYPE)
        type.Add(TFinding::Contract, Quote(*texts[0]) + " is not " + Quote(DV_PLUGIN_TYPE) + ": the tester refuses the library");
    }
    // The type check is emitted before the exports check, though it was built second.
    Emit(type);
    Emit(exports);
    // The library counts as refused when either check has any finding, whatever the strictness.
    return type.Clean() && exports.Clean();
  }

  // Reads the eight texts; an empty vector when the host failed.
  // In the tester's order, or in the order of `order` (indexes into TextExports); the
  // texts come back in the tester's order either way.
  TTexts ReadTexts(const std::string& when, TCheckBuilder& onFault, const std::vector<std::size_t>& order = {}) {
    // With an order given, the i-th call asks TextExports[order[i]]. Example: with order {7, 6,
    // ..., 0}, dv_GetEmail is asked first.
    std::vector<const char*> names;
    for (std::size_t i = 0; i < TextExports.size(); ++i) names.push_back(TextExports[order.empty() ? i : order[i]]);
    TTexts asked;
    // All eight texts are asked in one measured request, so hygiene findings name "the description
    // texts" and not a single export.
    if (auto fault = Measured("the description texts" + when, [&] { asked = FLibrary->CallTextsKeepNull(names); })) {
      onFault.Add(TFinding::Fault, *fault);
      return {};
    }
    if (order.empty()) return asked;
    TTexts texts(TextExports.size());
    // Puts each answer back at its export's index, so callers can compare with FFirstTexts
    // position by position.
    for (std::size_t i = 0; i < order.size(); ++i) texts[order[i]] = asked[i];
    return texts;
  }

  void CompareTexts(const TTexts& texts, const std::string& when) {
    // Nothing is compared when either read failed; that failure was already reported as a fault.
    if (texts.empty() || FFirstTexts.empty()) return;
    // The optionals are compared, so a null pointer against an empty text is also reported as
    // unstable.
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] != FFirstTexts[i])
        FTexts.Add(TFinding::Unstable, std::string(TextExports[i]) + " gave " +
                                           (FFirstTexts[i] ? Quote(*FFirstTexts[i]) : "null") + ", then " +
                                           (texts[i] ? Quote(*texts[i]) : "null") + when);
  }

  // The first read is the reference for every later read of the texts. When it fails, only
  // texts.read is emitted, and Go stops here.
  bool Texts() {
    TCheckBuilder reading("texts.read");
    FFirstTexts = ReadTexts("", reading);
    if (FFirstTexts.empty()) {
      Emit(reading);
      return false;
    }
    // Each of the eight texts becomes a check of its own, named after its export.
    for (std::size_t i = 0; i < TextExports.size(); ++i) {
      const std::string name = TextExports[i];
      TCheckBuilder check("texts." + name);
      const auto& text = FFirstTexts[i];
      if (!text) {
        check.Add(TFinding::NullText, "null pointer (the tester shows an empty text)");
      } else {
        const bool description = name == "dv_GetDescription";
        // A Windows plug-in's texts are in its ANSI code page.
        const unsigned codePage = FLibrary->TextCodePage();
        if (codePage == 0 && !IsValidUtf8(*text)) check.Add(TFinding::Encoding, "not valid UTF-8: " + Quote(*text));
        if (codePage != 0 && !ValidInCodePage(*text, codePage))
          check.Add(TFinding::Encoding, "not valid in code page " + std::to_string(codePage) + ": " + Quote(*text));
        // Only the first control character is reported. The description may hold line breaks and
        // tabs; every other text may not.
        for (std::size_t at = 0; at < text->size(); ++at) {
          auto byte = static_cast<unsigned char>((*text)[at]);
          bool lineBreak = byte == '\n' || byte == '\r' || byte == '\t';
          if ((byte < 0x20 || byte == 0x7F) && !(description && lineBreak)) {
            char what[64];
            std::snprintf(what, sizeof what, "control character 0x%02X at byte %zu", byte, at);
            check.Add(TFinding::Encoding, what);
            break;
          }
        }
        std::size_t longest = description ? LongestDescription : LongestText;
        if (text->size() > longest)
          check.Add(TFinding::Length, std::to_string(text->size()) + " bytes, more than " + std::to_string(longest));
        if (name == "dv_GetEmail" && !LooksLikeEmail(*text))
          check.Add(TFinding::Shape, Quote(*text) + " does not look like an e-mail address");
        if (name == "dv_GetWebPage" && !LooksLikeUrl(*text))
          check.Add(TFinding::Shape, Quote(*text) + " is not an http or https URL");
        check.SetPassDetail(Quote(*text));
      }
      Emit(check);
    }
    // Asked again at once: the same answers are due.
    CompareTexts(ReadTexts(" (read again)", FTexts), " on the next call");
    return true;
  }

  // A Windows plug-in's exports remove their own arguments (stdcall): one built with a
  // caller-cleans convention corrupts the stack of a Windows program that calls it.
  void Convention() {
    // Checked only for plug-ins whose texts have a code page; with code page 0 no convention check
    // is emitted.
    if (FLibrary->TextCodePage() == 0) return;
    TCheckBuilder check("load.convention");
    const TSuiteFile* file = nullptr;
    // Uses the first file of the suite that is not skipped; with none, no check is emitted.
    for (const auto& candidate : FFiles.Files())
      if (candidate.Skipped.empty() && !file) file = &candidate;
    if (!file) return;
    ++FReport.Calls;
    // This call bypasses Try and Measured: it is not measured for hygiene, and it catches
    // EWrongConvention, which only this check reports. A timeout still sets FSilence itself, so
    // later requests are skipped.
    try {
      FLibrary->CallSignature(file->Name);
      check.SetPassDetail("stdcall: dv_GetSignature removed its 24 bytes of arguments");
    } catch (const EWrongConvention& error) {
      check.Add(TFinding::Contract, error.Message());
    } catch (const EPlugInTimeout& error) {
      FSilence = error.Message();
      check.SetPassDetail("not checked: " + error.Message());
    } catch (const EPlugInFault& error) {
      // The signature checks report the fault itself.
      check.SetPassDetail("not checked: " + error.Message());
    } catch (const EPlugInHostError& error) {
      check.SetPassDetail("not checked: " + error.Message());
    }
    // Output is taken even when the call failed, so it is not blamed on the next call.
    TakeOutput("dv_GetSignature(" + file->Check + ")");
    Emit(check);
  }

  // Decodes through the code page's character set; a U+FFFD replacement character means some byte
  // has no character in that code page. A code page that cannot be decoded at all counts as valid.
  static bool ValidInCodePage(const std::string& text, unsigned codePage) {
    std::u16string wide;
    if (!os::DecodeText(text, os::CharsetOfCodePage(codePage), wide)) return true; // a code page we cannot judge
    return wide.find(u'\uFFFD') == std::u16string::npos;
  }

  // One signature call, measured; nullopt and the fault in `fault` when it failed.
  std::optional<TSignatureResult> Sign(const TSuiteFile& file, std::string& fault) {
    TSignatureResult result;
    // Counted before the call, so a call that crashed or timed out is still counted.
    ++FReport.Calls;
    if (auto failed = Measured("dv_GetSignature(" + file.Check + ")", [&] { result = FLibrary->CallSignature(file.Name); })) {
      fault = *failed;
      return std::nullopt;
    }
    return result;
  }

  // One check per suite file, in the suite's order. A skipped file passes with the reason it could
  // not be made.
  void Signatures() {
    for (const auto& file : FFiles.Files()) {
      TCheckBuilder check("signature." + file.Check);
      if (!file.Skipped.empty()) {
        check.SetPassDetail("not checked: " + file.Skipped);
        Emit(check);
        continue;
      }
      std::string fault;
      auto result = Sign(file, fault);
      if (!result) {
        check.Add(TFinding::Fault, fault);
      } else {
        check.SetPassDetail(Describe(*result));
        // Files marked MustFail (missing, a folder, unreadable) must come back with an error text;
        // the answer is then a finding of its own kind, not a fault.
        if (file.MustFail && !result->HasErrorText())
          check.Add(TFinding::ErrorCase, "no error text: " + Describe(*result));
        // Only for files of more than 32 bits of size: a non-zero wrong size that equals the low
        // 32 bits, or those bits as a signed 32-bit number, is reported. Example: 2^32 + 4097
        // bytes reported as 4097.
        if (file.Size > 0xFFFFFFFFll && result->Size != file.Size && result->Size != 0 &&
            (result->Size == (file.Size & 0xFFFFFFFF) || result->Size == static_cast<std::int32_t>(file.Size)))
          check.Add(TFinding::Contract, "size " + SizeText(result->Size) + " is the file's size " + SizeText(file.Size) +
                                            " cut to 32 bits");
        // Only answers for repeated files are kept, so the file over 4 GiB is asked once and is
        // left out of every later re-signing.
        if (file.Repeated) FFirstResults.emplace(file.Check, *result);
      }
      Emit(check);
    }
  }

  // Linear search by check name; null when the suite has no such file.
  const TSuiteFile* FileOf(const std::string& check) const {
    for (const auto& file : FFiles.Files())
      if (file.Check == check) return &file;
    return nullptr;
  }

  // Calls again and compares with the first answer.
  void SignAgain(const TSuiteFile& file, TCheckBuilder& check, const std::string& when) {
    std::string fault;
    auto result = Sign(file, fault);
    if (!result) {
      check.Add(TFinding::Fault, fault);
      return;
    }
    std::string difference = Difference(FFirstResults.at(file.Check), *result);
    if (!difference.empty()) check.Add(TFinding::Unstable, file.Check + " " + when + ": " + difference);
  }

  // Runs only when some file gave a first answer. With Repeat 3, each file is asked twice more
  // here, calls 2 and 3; a Repeat of 1 or less asks nothing more.
  void Repeats() {
    if (FFirstResults.empty()) return;
    TCheckBuilder repeat("signature.repeat");
    for (const auto& [name, first] : FFirstResults)
      for (int call = 2; call <= FOptions.Repeat; ++call)
        SignAgain(*FileOf(name), repeat, "call " + std::to_string(call) + " in a row");
    repeat.SetPassDetail(std::to_string(FFirstResults.size()) + " files, " + std::to_string(FOptions.Repeat) +
                         " calls in a row each");
    Emit(repeat);

    TCheckBuilder order("signature.order");
    std::vector<std::string> names;
    for (const auto& [name, first] : FFirstResults) names.push_back(name);
    // Each round shuffles the names with the seeded generator, so a failing order can be
    // reproduced with the same seed.
    for (int round = 1; round <= FOptions.Repeat; ++round) {
      std::shuffle(names.begin(), names.end(), FRandom);
      for (const auto& name : names) SignAgain(*FileOf(name), order, "in shuffled round " + std::to_string(round));
    }
    order.SetPassDetail(std::to_string(FOptions.Repeat) + " rounds in random order, seed " + std::to_string(FOptions.Seed));
    Emit(order);
  }

  // The heap before and after a run of calls on one file, without measurements between.
  void Memory() {
    TCheckBuilder memory("hygiene.memory");
    const TSuiteFile* file = FileOf("small");
    if (!file || !FFirstResults.count("small")) {
      memory.SetPassDetail("not measured: no answer for the small file");
      FMemory = memory;
      return;
    }
    host::THostFigures before, after;
    // The 32 calls run inside one Try with no measurement between them, so per-call noise from the
    // measuring does not enter the heap difference.
    auto fault = Try([&] {
      before = FLibrary->Measure();
      for (int i = 0; i < LeakCalls; ++i) {
        FLibrary->CallSignature(file->Name);
        ++FReport.Calls;
      }
      after = FLibrary->Measure();
    });
    TakeOutput("dv_GetSignature(small)");
    if (fault) {
      memory.Add(TFinding::Fault, *fault);
    } else if (!before.HeapKnown) {
      memory.SetPassDetail("not measured: the host cannot tell its heap size");
    } else {
      // Example: 4096 bytes of growth over 32 calls is 128 bytes per call, above 64, so a leak is
      // reported. A shrinking heap is shown as 0 bytes per call.
      double perCall = (static_cast<double>(after.HeapBytes) - static_cast<double>(before.HeapBytes)) / LeakCalls;
      FReport.LeakBytesPerCall = perCall;
      char text[128];
      std::snprintf(text, sizeof text, "about %.0f bytes per call over %d calls", perCall < 0 ? 0 : perCall, LeakCalls);
      if (perCall > LeakBytesAllowed)
        memory.Add(TFinding::Leak, std::string("the heap grows by ") + text);
      else
        memory.SetPassDetail(std::string("heap growth ") + text);
    }
    FMemory = memory;
  }

  void Reload() {
    TCheckBuilder reload("loading.reload");
    TCheckBuilder signatures("signature.reload");
    // The library is opened again while still open. The first fault or refusal ends the loop, so
    // later rounds are not tried.
    for (int round = 1; round <= Reloads; ++round) {
      const std::string when = " after reload " + std::to_string(round);
      std::string reason;
      std::uint64_t handle = 0;
      if (auto fault = Try([&] { handle = FLibrary->Open(FReport.Path, reason); })) {
        reload.Add(TFinding::Fault, *fault);
        break;
      }
      TakeOutput("loading again");
      if (!handle) {
        reload.Add(TFinding::Contract, "opening again failed" + when + ": " + reason);
        break;
      }
      // The contract allows any order: backwards first, then shuffled.
      std::vector<std::size_t> order(TextExports.size());
      // The first round reads the texts in reverse order; later rounds shuffle that order with the
      // seeded generator.
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
      if (round > 1) std::shuffle(order.begin(), order.end(), FRandom);
      CompareTexts(ReadTexts(when + " in another order", reload, order), when + " in another order");
      if (round % 2 == 0) // as the tester: signatures only once its row is selected
        for (const auto& [name, first] : FFirstResults) SignAgain(*FileOf(name), signatures, when.substr(1));
    }
    reload.SetPassDetail("opened " + std::to_string(Reloads) + " times more while open, texts read each time in another order");
    signatures.SetPassDetail(std::to_string(FFirstResults.size()) + " files after " + std::to_string(Reloads / 2) +
                             " reloads");
    Emit(reload);
    // The signature reload check is emitted only when some file had a first answer to compare
    // with.
    if (!FFirstResults.empty()) Emit(signatures);
  }

  // Closes the library with its clean-up code run, then opens it again in the same host,
  // twice over.
  void Closing() {
    TCheckBuilder close("loading.close");
    // The loop stops after the first cycle with a finding, so a library that fails to close is not
    // closed again.
    for (int cycle = 1; cycle <= CloseCycles && close.Clean(); ++cycle) {
      const std::string when = " (close " + std::to_string(cycle) + ")";
      host::THostFigures closed;
      if (auto fault = Try([&] { FLibrary->Close(); })) {
        close.Add(TFinding::Fault, *fault + when);
      } else if (auto fault = Try([&] { closed = FLibrary->Measure(); })) {
        close.Add(TFinding::Fault, "after the library was closed: " + *fault + when);
      } else if (FReport.Baseline && closed.Threads > FReport.Baseline->Threads) {
        // Their code is gone: they crash the process as soon as they run again.
        close.Add(TFinding::LeftBehind, std::to_string(closed.Threads - FReport.Baseline->Threads) +
                                            " thread(s) still running after the library was closed" + when);
      }
      // Output from the clean-up code is taken here, before the library is opened again.
      TakeOutput("closing");
      std::string reason;
      std::uint64_t handle = 0;
      if (auto fault = Try([&] { handle = FLibrary->Open(FReport.Path, reason); })) {
        close.Add(TFinding::Fault, "opening after the close: " + *fault);
      } else if (!handle) {
        close.Add(TFinding::Contract, "opening after the close failed: " + reason);
      } else {
        CompareTexts(ReadTexts(" after a close", close), " after close " + std::to_string(cycle));
      }
    }
    close.SetPassDetail("closed with its clean-up run and opened again, " + std::to_string(CloseCycles) + " times");
    Emit(close);
    // Eight reads in all: two in Texts, one per reload (four) and one per close cycle (two).
    FTexts.SetPassDetail("the eight texts alike on " + std::to_string(2 + Reloads + CloseCycles) + " reads");
    Emit(FTexts);
  }

  void TwoThreads() {
    // Needs a first answer for the small file; without one no thread check is emitted.
    if (!FFirstResults.count("small")) return;
    TCheckBuilder threads("signature.threads");
    std::vector<TSignatureResult> results;
    // Any failure of the two simultaneous calls counts as a threads finding, not a fault, so its
    // verdict follows the threads rule.
    if (auto fault = Try([&] { results = FLibrary->CallSignatureTwice(FileOf("small")->Name); })) {
      threads.Add(TFinding::Threads, *fault);
    } else {
      // Counted only when both calls came back.
      FReport.Calls += 2;
      for (std::size_t i = 0; i < results.size(); ++i) {
        std::string difference = Difference(FFirstResults.at("small"), results[i]);
        if (!difference.empty())
          threads.Add(TFinding::Threads, "thread " + std::to_string(i + 1) + ": " + difference);
      }
    }
    TakeOutput("dv_GetSignature from two threads");
    threads.SetPassDetail("two calls at once agree with the first answer");
    Emit(threads);
  }

  void Hygiene() {
    // The final figures are stored in the report only; a failure here leaves them unset.
    Try([&] { FReport.Final = FLibrary->Measure(); });
    const std::string calls = std::to_string(FMeasuredCalls) + " calls measured";
    FDescriptors.SetPassDetail(calls);
    FThreads.SetPassDetail(calls);
    FFolder.SetPassDetail(calls);
    FLocale.SetPassDetail(calls);
    FUmask.SetPassDetail(calls);
    FEnvironment.SetPassDetail(calls);
    FSignals.SetPassDetail(calls);
    FOutput.SetPassDetail("nothing written");
    // Descriptors and threads first, then the memory check, then the process-state checks and
    // output: the order the report lists them in.
    for (auto* check : {&FDescriptors, &FThreads}) Emit(*check);
    if (FMemory) Emit(*FMemory);
    for (auto* check : {&FFolder, &FLocale, &FUmask, &FEnvironment, &FSignals, &FOutput}) Emit(*check);

    TCheckBuilder time("hygiene.time");
    FReport.SlowestCallMs = FSlowest.first;
    char text[160];
    std::snprintf(text, sizeof text, "slowest call %.1f ms (%s), time limit %g s", FSlowest.first,
                  FSlowest.second.c_str(), FOptions.TimeoutMs / 1000.0);
    // Example: with a 5000 ms limit, a slowest call of 2600 ms is above half the limit and is
    // reported as slow.
    if (FSlowest.first > FOptions.TimeoutMs / 2.0) time.Add(TFinding::Slow, text);
    // A timeout that ended the asking is repeated here as a fault, so it shows in the time check
    // too.
    if (!FSilence.empty()) time.Add(TFinding::Fault, FSilence);
    time.SetPassDetail(text);
    Emit(time);
  }

  const TValidationOptions& FOptions;
  const TSuiteFiles& FFiles;
  // Held by reference: the run is a temporary inside Validate, so the caller's function outlives
  // it.
  const std::function<void(const TCheck&)>& FOnCheck;
  // Drives the shuffled orders in Repeats and Reload; the same seed gives the same sequence of
  // orders.
  std::mt19937_64 FRandom; // the orders of calls, from the seed
  TLibraryReport FReport;
  std::unique_ptr<TPlugInLibrary> FLibrary;
  // Empty until a call times out; from then on Try asks nothing more.
  std::string FSilence; // the timeout that ended the asking
  TTexts FFirstTexts;
  // First answers of the repeated files, keyed by the file's check name; every later signature
  // call is compared with them.
  std::map<std::string, TSignatureResult> FFirstResults; // by file check
  TCheckBuilder FDescriptors, FThreads, FFolder, FLocale, FUmask, FEnvironment, FSignals, FOutput, FTexts;
  std::optional<TCheckBuilder> FMemory;
  // Starts at 0 ms and "none", so a run with no measured call still has a detail to show.
  std::pair<double, std::string> FSlowest{0, "none"};
  int FMeasuredCalls = 0;
};

void WriteWhole(const std::string& path, const std::string& bytes) {
  // Creates or truncates the file with mode 0644, subject to the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw EValidationError("Cannot create " + path + ": " + os::ErrorText(errno));
  std::size_t done = 0;
  // write may write fewer bytes than asked, so the loop continues from where it stopped; an
  // interrupted write is retried.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      throw EValidationError("Cannot write " + path + ": " + os::ErrorText(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failure of close is reported as a write failure, since buffered data may not have reached
  // the file.
  if (::close(fd) != 0) throw EValidationError("Cannot write " + path + ": " + os::ErrorText(errno));
}

} // namespace

TSuiteFiles::TSuiteFiles(const std::string& authorsFolder) {
  // mkdtemp replaces the six X's in place, giving a new folder only this process made.
  std::string pattern = os::TempFolder() + "/dvvalidateXXXXXX";
  if (!::mkdtemp(pattern.data())) throw EValidationError("Cannot make a folder in " + os::TempFolder() + ": " + os::ErrorText(errno));
  FFolder = pattern;
  try {
    auto add = [&](std::string check, std::string name, const std::string& bytes) {
      WriteWhole(FFolder + "/" + name, bytes);
      FFiles.push_back({std::move(check), std::move(name), static_cast<std::int64_t>(bytes.size())});
    };
    add("empty", "empty.txt", "");
    add("small", "small.txt", "The quick brown fox jumps over the lazy dog.\n");
    // One MiB of bytes from a fixed shift-and-xor sequence, so the file's contents are the same on
    // every run.
    std::string mebibyte(1 << 20, '\0');
    std::uint32_t state = 2463534242u;
    for (auto& byte : mebibyte) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      byte = static_cast<char>(state);
    }
    add("1mib", "one-mebibyte.bin", mebibyte);

    // Sparse: no disk space, but its size needs more than 32 bits. Asked once: a plug-in
    // that reads it all takes its time.
    TSuiteFile big{"over_4gib", "sparse-over-4gib.bin", (std::int64_t{1} << 32) + 4097};
    big.Repeated = false;
    {
      int fd = ::open((FFolder + "/" + big.Name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, big.Size) != 0) big.Skipped = "a sparse file cannot be made: " + os::ErrorText(errno);
      if (fd >= 0) ::close(fd);
    }
    FFiles.push_back(big);

    add("spaces", "name with spaces.txt", "spaces\n");
    add("leading_spaces", "   leading spaces.txt", "leading spaces\n");
    add("utf8_name", "na\xC3\xAFve \xE2\x80\x93 \xC3\xBCn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE2\x82\xAC.txt", "UTF-8\n");

    // 4,000 bytes, absolute, through folders of 200-byte names.
    std::string longPath = FFolder;
    // Adds 200-byte folders while a separator and a final name of at least 20 bytes still fit
    // under 4000. Example: with a 21-byte suite folder, 19 folders give 3840 bytes, and the final
    // name then has 159 bytes.
    while (longPath.size() + 1 + 200 + 1 + 20 < 4000) {
      longPath += "/" + std::string(200, 'd');
      if (::mkdir(longPath.c_str(), 0755) != 0) throw EValidationError("Cannot make " + longPath + ": " + os::ErrorText(errno));
    }
    // The final file name fills the path to exactly 4000 bytes.
    longPath += "/" + std::string(4000 - longPath.size() - 1, 'f');
    WriteWhole(longPath, "long path\n");
    // The long path is absolute, so the suite folder being the current folder makes no difference
    // to it.
    FFiles.push_back({"long_path", longPath, 10});

    // The fourth field marks the file as one whose signature must come back with an error text.
    FFiles.push_back({"missing", "missing file.txt", -1, true});
    if (::mkdir((FFolder + "/a folder").c_str(), 0755) != 0) throw EValidationError("Cannot make a folder: " + os::ErrorText(errno));
    FFiles.push_back({"folder", "a folder", -1, true});
    TSuiteFile unreadable{"unreadable", "unreadable.txt", -1, true};
    WriteWhole(FFolder + "/" + unreadable.Name, "secret\n");
    ::chmod((FFolder + "/" + unreadable.Name).c_str(), 0);
    // Some users, e.g. root, can read a file even with no permissions; the check is then skipped,
    // since no error text can be expected.
    if (::access((FFolder + "/" + unreadable.Name).c_str(), R_OK) == 0)
      unreadable.Skipped = "this user reads files without read permission";
    FFiles.push_back(unreadable);

    // Each regular file of the given folder is added in name order, with an absolute path and its
    // real size, checked as "files/NAME".
    if (!authorsFolder.empty()) {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(authorsFolder))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      for (const auto& name : names) {
        std::string path = fs::absolute(fs::path(authorsFolder) / name).string();
        FFiles.push_back({"files/" + name, path, static_cast<std::int64_t>(fs::file_size(path))});
      }
    }
  } catch (const fs::filesystem_error& error) {
    std::error_code ignored;
    fs::remove_all(FFolder, ignored);
    throw EValidationError(error.what());
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(FFolder, ignored);
    throw;
  }
}

// Gives the owner back read and write on the unreadable file before removing the folder; errors
// are ignored, because a destructor must not throw.
TSuiteFiles::~TSuiteFiles() {
  std::error_code ignored;
  fs::permissions(FFolder + "/unreadable.txt", fs::perms::owner_read | fs::perms::owner_write, ignored);
  fs::remove_all(FFolder, ignored);
}

TValidator::TValidator(TValidationOptions options, const TSuiteFiles& files) : FOptions(std::move(options)), FFiles(files) {}

// Each library gets a fresh run, and so a fresh host and a generator seeded afresh: results do not
// depend on which libraries were validated before.
TLibraryReport TValidator::Validate(const std::string& library, const std::function<void(const TCheck&)>& onCheck) {
  return TRun(FOptions, FFiles, library, onCheck).Go();
}

} // namespace dv
