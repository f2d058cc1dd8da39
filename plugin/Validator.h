#pragma once
// The conformance suite for plug-in authors: runs one library through a fixed battery of
// checks in its host process (plugin/PlugInLibrary.h) and judges each finding by the chosen
// strictness. A plug-in that crashes, exits or hangs fails the check that was running and
// the suite goes on with a new host.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "plugin/HostProtocol.h"

namespace dv {

enum class TVerdict { Pass, Warn, Fail };
const char* VerdictName(TVerdict verdict);

// The kinds of finding; the strictness decides which of them fail (FindingRules).
enum class TFinding {
  Contract,     // refused by the tester, or an answer the contract forbids
  Fault,        // crash, exit, no answer in time
  Unstable,     // a different answer to the same question
  ErrorCase,    // a file that cannot be signed without a readable error text
  Encoding,     // a text that is not UTF-8 or holds control characters
  LeftBehind,   // a descriptor or thread left after a call
  ProcessState, // working folder, locale, umask, environment or signal handlers changed
  Output,       // something written to standard output or error
  Leak,         // memory growing over repeated calls
  Length,       // a text longer than a panel shows
  Slow,         // a call that took more than half its time limit
  NullText,     // a null text (the tester shows it as empty)
  Shape,        // an e-mail or web page that does not look like one
  Threads,      // calls from two threads at once disagree
};

struct TFindingRule {
  TFinding Kind;
  const char* Name;
  int FailFrom; // strictness from which the finding fails; below it, it warns
  const char* Meaning;
};
const std::vector<TFindingRule>& FindingRules();
const TFindingRule& RuleOf(TFinding kind);
TVerdict Judge(TFinding kind, int strictness);

inline constexpr int DefaultStrictness = 5;

struct TCheck {
  std::string Name; // group.check, e.g. "texts.dv_GetEmail"
  TVerdict Verdict = TVerdict::Pass;
  std::string Detail;
  std::optional<TFinding> Finding; // the one that decided the verdict
  double Seconds = 0;
  std::string Group() const { return Name.substr(0, Name.find('.')); }
};

struct TLibraryReport {
  std::string Library; // as named
  std::string Path;    // as opened
  std::vector<TCheck> Checks;
  double Seconds = 0;
  // The host's figures once the library was open, and at the end.
  std::optional<host::THostFigures> Baseline, Final;
  std::optional<double> LeakBytesPerCall;
  int Calls = 0; // signature calls made
  double SlowestCallMs = 0;

  int Count(TVerdict verdict) const;
  bool Failed() const { return Count(TVerdict::Fail) > 0; }
};

struct TValidationOptions {
  int Strictness = DefaultStrictness;
  int Repeat = 3;
  std::uint64_t Seed = 1;
  int TimeoutMs = 60'000;
  std::string FilesFolder; // the author's own files, absolute; empty for none
  std::string HostProgram; // empty: the default host
};

// A file the suite asks signatures of.
struct TSuiteFile {
  std::string Check;      // the check's name after "signature."
  std::string Name;       // what the plug-in receives, relative to the suite's folder or absolute
  std::int64_t Size = -1; // -1: not a regular file
  bool MustFail = false;  // missing, a folder, unreadable: an error text is due
  bool Repeated = true;   // part of the rounds of repeated and shuffled calls
  std::string Skipped{};  // why the file could not be made
};

// The files the suite makes for itself, in a temporary folder that goes with the object.
class TSuiteFiles {
public:
  // `authorsFolder` (may be empty): every regular file in it is added.
  explicit TSuiteFiles(const std::string& authorsFolder);
  ~TSuiteFiles();
  TSuiteFiles(const TSuiteFiles&) = delete;
  TSuiteFiles& operator=(const TSuiteFiles&) = delete;

  const std::string& Folder() const { return FFolder; }
  const std::vector<TSuiteFile>& Files() const { return FFiles; }

private:
  std::string FFolder;
  std::vector<TSuiteFile> FFiles;
};

// The suite's files could not be made.
class EValidationError : public Exception {
public:
  using Exception::Exception;
};

// Validates one library after another; `onCheck` sees each check as it is decided.
class TValidator {
public:
  TValidator(TValidationOptions options, const TSuiteFiles& files);
  // `library` is a path (absolute, or relative to the current folder).
  TLibraryReport Validate(const std::string& library, const std::function<void(const TCheck&)>& onCheck = {});

private:
  TValidationOptions FOptions;
  const TSuiteFiles& FFiles;
};

// Text as one printable line: control characters and bytes that are not UTF-8 escaped.
std::string Printable(const std::string& text);
bool IsValidUtf8(const std::string& text);
// The length of the whole multi-byte UTF-8 character that starts at `at`, or 0 (a single
// byte, a stray byte or a cut or invalid sequence).
std::size_t Utf8CharacterAt(const std::string& text, std::size_t at);

} // namespace dv
