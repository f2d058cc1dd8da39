// dvcheck: the tester's workflow without a window, for scripts and continuous integration
// of plug-in authors. It works in the current folder, as the tester does.

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Version.h"
#include "plugin/CrcPlugIn.h"
#include "plugin/ValidationReport.h"

namespace {

// Printed after every usage error, and before Help by --help and -h.
constexpr const char* Usage =
    "Usage: dvcheck [--timeout SECONDS] [--in-process] list\n"
    "  or:  dvcheck [--timeout SECONDS] [--in-process] info NAME\n"
    "  or:  dvcheck [--timeout SECONDS] [--in-process] sign NAME FILE\n"
    "  or:  dvcheck [--timeout SECONDS] validate [NAME...] [--strictness 1..10] [--repeat N]\n"
    "               [--seed S] [--files DIR] [--json FILE] [--junit FILE]\n"
    "  or:  dvcheck --help | --version\n";

constexpr const char* Help =
    "Checks Dravonel signature plug-ins the way the tester does, in the current folder.\n"
    "\n"
    "  list            every entry whose name ends in .dll or .so (any case), folders\n"
    "                  included, in name order, each loaded twice; one line per entry:\n"
    "                  NAME<TAB>Loaded, or NAME<TAB>the reason it was refused\n"
    "  info NAME       loads NAME and prints its Name, Author, Version, Webpage, Email,\n"
    "                  Interface and Description\n"
    "  sign NAME FILE  loads NAME and asks it for the signature of FILE, passed exactly as\n"
    "                  given; prints signature, format, size, comment, and the plug-in's\n"
    "                  error text when it is not blank\n"
    "  validate [NAME...]\n"
    "                  runs each library (default: every one of the current folder)\n"
    "                  through the conformance suite: loading, texts, signatures,\n"
    "                  hygiene; one line per check (PASS, WARN or FAIL, name, detail),\n"
    "                  a summary per library and SUCCESS or FAILURE at the end\n"
    "    --strictness N   1 to 10 (default 5): from which level each kind of finding\n"
    "                     fails instead of warning (see the README)\n"
    "    --repeat N       calls in a row and shuffled rounds per file (default 3)\n"
    "    --seed S         order of the shuffled rounds (default: random, printed)\n"
    "    --files DIR      sign the files of DIR as well\n"
    "    --json FILE      every check with its result, detail and time, and the\n"
    "                     host's figures; - for standard output\n"
    "    --junit FILE     one JUnit test case per check; - for standard output\n"
    "\n"
    "NAME is a library of the current folder; with a folder part it is loaded from there.\n"
    "Each library runs in a host process of its own (dvhost): a plug-in that crashes,\n"
    "exits or does not answer in time is reported, not fatal, and what it prints goes to\n"
    "standard error, each line after the library's name.\n"
    "\n"
    "A 32-bit Windows DLL runs in the Windows host (dvhost32.exe) under Wine, in a prefix\n"
    "of its own under ~/.cache/dravonel-tester (made on first use, which takes some\n"
    "seconds). Its exports must use the stdcall convention. Its texts are printed as its\n"
    "bytes, in its ANSI code page, which info prints as \"Code page\"; sign prints the\n"
    "Windows name it passed (\"Passed as\"), such as Z:\\home\\me\\file.txt.\n"
    "\n"
    "Exit status: 0 on success; 1 when a library is refused, a plug-in crashes or reports\n"
    "an error (the message goes to standard error), or a validation check fails; 2 for a\n"
    "usage error.\n"
    "\n"
    "Options:\n"
    "  --timeout SECONDS  time limit of a signature call (default 60); loading and the\n"
    "                     description texts have 5 seconds each\n"
    "  --in-process    load the library into dvcheck itself, for running it under a\n"
    "                  debugger: crashes are still caught, exits and hangs are not\n"
    "  --help          print this text\n"
    "  --version       print the version\n";

// Set by the options.
dv::TPlugInIsolation ChosenIsolation = dv::TPlugInIsolation::HostProcess;
// Read by TCheckedPlugIn's constructor, so main must parse --timeout before any loader is built.
// It starts from the default signature limit of TCallLimits.
int SignatureTimeoutMs = dv::TCallLimits{}.SignatureMs;

// A loader with the options applied.
class TCheckedPlugIn : public dv::TCrcPlugIn {
public:
  // Every loader takes the isolation and signature timeout chosen on the command line, and keeps
  // the default for every other limit.
  TCheckedPlugIn() : dv::TCrcPlugIn(ChosenIsolation) {
    dv::TCallLimits limits = Limits();
    limits.SignatureMs = SignatureTimeoutMs;
    SetLimits(limits);
  }
};

// What the plug-in printed, on standard error, each line after the library's name.
void ShowOutput(dv::TCrcPlugIn& plugIn, const std::string& name) {
  // Splits the output at newlines. A last line without a newline is still printed, and output that
  // ends in a newline adds no empty line, because start then equals the size.
  std::string output = plugIn.TakeOutput();
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    // A plug-in's bytes must not steer the terminal: control characters show as '?'.
    for (char& c : line)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
    std::fprintf(stderr, "%s: %s\n", name.c_str(), line.c_str());
    start = end + 1;
  }
}

// Prints the reason and the usage text to standard error, and gives the exit status for a usage
// error, 2.
int UsageError(const char* why) {
  std::fprintf(stderr, "dvcheck: %s\n%s", why, Usage);
  return 2;
}

// A folder named with the library that does not exist.
class EFolderNotFound : public dv::Exception {
public:
  using dv::Exception::Exception;
};

// Loads a library as selecting its row in the tester does: the file-name setter loads,
// then Load runs once more.
void LoadAsSelected(dv::TCrcPlugIn& plugIn, const std::string& name) {
  // For dir/lib.so the folder is dir, and for /lib.so it is /. The full name still goes to
  // SetFileName.
  auto slash = name.find_last_of('/');
  if (slash != std::string::npos) {
    std::string folder = slash == 0 ? "/" : name.substr(0, slash);
    // The setter reports a missing folder and keeps the current one: a library of the same
    // name there is not the one asked for.
    if (!dv::os::IsDirectory(folder)) throw EFolderNotFound(dv::FormatMessage1(dv::SPlugInPathNotFound, folder));
    plugIn.SetPath(folder);
  }
  plugIn.SetFileName(name);
  plugIn.Load();
}

// The extra line with the open error is printed only for EDllNotFound, and only when that text is
// not empty.
void ReportFailure(const dv::TCrcPlugIn& plugIn, const dv::Exception& error) {
  std::fprintf(stderr, "%s\n", error.Message().c_str());
  if (!plugIn.LastOpenError().empty() && dynamic_cast<const dv::EDllNotFound*>(&error))
    std::fprintf(stderr, "  (%s)\n", plugIn.LastOpenError().c_str());
}

// One loader is reused for every entry and is unloaded first. A refusal sets the status to 1, but
// the listing goes on with the next entry.
int List() {
  TCheckedPlugIn plugIn;
  plugIn.Unload();
  int status = 0;
  // Each entry is loaded twice, once by SetFileName and once more by Load.
  for (const auto& name : dv::PlugInFileNames(".")) {
    std::string result = "Loaded";
    try {
      plugIn.SetFileName(name);
      plugIn.Load();
    } catch (const dv::Exception& error) {
      result = error.Message();
      status = 1;
    }
    std::printf("%s\t%s\n", name.c_str(), result.c_str());
    // The line first, so that a script reading both streams sees which library spoke.
    std::fflush(stdout);
    ShowOutput(plugIn, name);
  }
  return status;
}

// The description texts are printed only after a successful load. The plug-in's output is shown on
// both paths, after the error when the load fails.
int Info(const std::string& name) {
  TCheckedPlugIn plugIn;
  try {
    LoadAsSelected(plugIn, name);
  } catch (const dv::Exception& error) {
    ReportFailure(plugIn, error);
    ShowOutput(plugIn, plugIn.FileName());
    return 1;
  }
  ShowOutput(plugIn, plugIn.FileName());
  std::printf("Name: %s\n", plugIn.PlugInName().c_str());
  std::printf("Author: %s\n", plugIn.Author().c_str());
  std::printf("Version: %s\n", plugIn.Version().c_str());
  std::printf("Webpage: %s\n", plugIn.WebPage().c_str());
  std::printf("Email: %s\n", plugIn.Email().c_str());
  std::printf("Interface: %s\n", plugIn.InterfaceVersion().c_str());
  std::printf("Description: %s\n", plugIn.Description().c_str());
  // A Windows plug-in's texts are its bytes as they are, in its code page.
  if (plugIn.TextCodePage() != 0) std::printf("Code page: %u\n", plugIn.TextCodePage());
  return 0;
}

// Exit status 1 covers a refused load, a failed call, and a result with non-blank error text. In
// that last case every field is still printed, and the error text goes to both streams.
int Sign(const std::string& name, const std::string& file) {
  TCheckedPlugIn plugIn;
  dv::TSignatureResult result;
  try {
    LoadAsSelected(plugIn, name);
    result = plugIn.CallSignature(file);
  } catch (const dv::Exception& error) {
    ReportFailure(plugIn, error);
    ShowOutput(plugIn, plugIn.FileName());
    return 1;
  }
  ShowOutput(plugIn, plugIn.FileName());
  // A Windows plug-in got the name as a Windows program sees it.
  if (plugIn.TextCodePage() != 0) std::printf("Passed as : %s\n", plugIn.PassedName().c_str());
  std::printf("File signature : %s\n", result.Signature.c_str());
  std::printf("Format : %s\n", result.Format.c_str());
  std::printf("Size : %lld\n", static_cast<long long>(result.Size));
  std::printf("Comment : %s\n", result.Comment.c_str());
  if (!result.HasErrorText()) return 0;
  std::printf("Error : %s\n", result.ErrorText.c_str());
  std::fprintf(stderr, "%s\n", result.ErrorText.c_str());
  return 1;
}

// Declared ahead because Validate uses it and its definition comes after Validate.
bool ParseSeconds(const char* text, int& ms);

// A whole number within [low, high]; false for anything else.
bool ParseNumber(const char* text, unsigned long long low, unsigned long long high, unsigned long long& value) {
  char* end = nullptr;
  errno = 0;
  // strtoull would accept leading spaces, a sign, or a negative number that wraps around, so the
  // first character must be a digit: -1 and +5 are refused.
  if (*text < '0' || *text > '9') return false;
  value = std::strtoull(text, &end, 10);
  // ERANGE on overflow and any trailing character also fail, so 5x and 99999999999999999999 are
  // refused.
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Options and names may be mixed. Anything empty or not starting with '-' is a library name, and
// after -- every argument is one.
int Validate(const std::vector<std::string>& arguments) {
  dv::TValidationRun run;
  run.Options.TimeoutMs = SignatureTimeoutMs;
  // The seed is random by default. It is printed on the first line, so a run can be repeated with
  // --seed.
  run.Options.Seed = std::random_device{}();
  std::vector<std::string> names;
  std::string json, junit;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument.empty() || argument[0] != '-') {
      names.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    // Every option takes the next argument as its value, so an option given last is a usage error.
    if (i + 1 >= arguments.size()) return UsageError((argument + " needs a value").c_str());
    const char* value = arguments[++i].c_str();
    unsigned long long number = 0;
    if (argument == "--strictness") {
      if (!ParseNumber(value, 1, 10, number)) return UsageError("--strictness takes a level from 1 to 10");
      run.Options.Strictness = static_cast<int>(number);
    } else if (argument == "--repeat") {
      if (!ParseNumber(value, 1, 1000, number)) return UsageError("--repeat takes a number from 1 to 1000");
      run.Options.Repeat = static_cast<int>(number);
    } else if (argument == "--seed") {
      if (!ParseNumber(value, 0, ~0ull, number)) return UsageError("--seed takes a whole number");
      run.Options.Seed = number;
    } else if (argument == "--timeout") {
      // A --timeout given after validate applies to this run only and overrides one given before
      // the command.
      if (!ParseSeconds(value, run.Options.TimeoutMs))
        return UsageError((std::string("not a number of seconds: ") + value).c_str());
    } else if (argument == "--files") {
      // The folder must exist when it is parsed; a relative folder is stored as an absolute path.
      if (!dv::os::IsDirectory(value)) return UsageError((std::string("not a folder: ") + value).c_str());
      run.Options.FilesFolder = value;
      if (value[0] != '/') run.Options.FilesFolder = dv::os::CurrentFolder() + "/" + value;
    } else if (argument == "--json") {
      json = value;
    } else if (argument == "--junit") {
      junit = value;
    } else {
      return UsageError(("unknown option " + argument).c_str());
    }
  }
  // Both reports would mix together on standard output, so at most one of them may use -.
  if (json == "-" && junit == "-") return UsageError("only one report can go to standard output");
  // main sets --in-process before the command runs, so it is already known here.
  if (ChosenIsolation == dv::TPlugInIsolation::InProcess)
    return UsageError("validate runs every check in the plug-in host, not with --in-process");
  // With no names given, every library of the current folder is checked, found the same way List
  // finds them.
  if (names.empty()) names = dv::PlugInFileNames(".");

  // A report on standard output keeps it to itself: the lines go to standard error.
  FILE* lines = json == "-" || junit == "-" ? stderr : stdout;
  auto start = std::chrono::steady_clock::now();
  std::fprintf(lines, "Strictness %d, repeat %d, seed %llu\n", run.Options.Strictness, run.Options.Repeat,
               static_cast<unsigned long long>(run.Options.Seed));
  try {
    dv::TSuiteFiles files(run.Options.FilesFolder);
    dv::TValidator validator(run.Options, files);
    for (const auto& name : names) {
      std::fprintf(lines, "\n%s\n", name.c_str());
      std::fflush(lines);
      // Each check is printed and flushed as soon as it finishes, so progress shows while a slow
      // plug-in runs. The library's result is kept for the summary and the reports.
      run.Libraries.push_back(validator.Validate(name, [&](const dv::TCheck& check) {
        std::fprintf(lines, "%s\n", dv::CheckLine(check).c_str());
        std::fflush(lines);
      }));
      std::fprintf(lines, "%s\n", dv::SummaryLine(run.Libraries.back()).c_str());
    }
    // names can still be empty here when the current folder holds no library.
    if (names.empty()) std::fprintf(lines, "\nNo library to validate in this folder\n");
    // The time covers every library but not the writing of the reports.
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!json.empty()) dv::WriteReport(json, dv::JsonReport(run));
    if (!junit.empty()) dv::WriteReport(junit, dv::JUnitReport(run));
  } catch (const dv::Exception& error) {
    std::fprintf(stderr, "dvcheck: %s\n", error.Message().c_str());
    std::fprintf(lines, "FAILURE\n");
    return 1;
  }
  std::fprintf(lines, "\n%s\n", run.Failed() ? "FAILURE" : "SUCCESS");
  // A write error on the lines stream makes the status 1 even when every check passed.
  if (std::fflush(lines) != 0) return 1;
  return run.Failed() ? 1 : 0;
}

// Seconds, a positive number; false for anything else.
bool ParseSeconds(const char* text, int& ms) {
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 24 * 3600) return false;
  ms = static_cast<int>(std::ceil(seconds * 1000));
  return true;
}

} // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // Options come before the command.
  int first = 1;
  // Only --in-process and --timeout are options here. The first other argument is the command, so
  // --help and --version are handled as commands.
  for (; first < argc; ++first) {
    std::string option = argv[first];
    if (option == "--in-process") {
      ChosenIsolation = dv::TPlugInIsolation::InProcess;
    } else if (option == "--timeout") {
      if (first + 1 >= argc) return UsageError("--timeout needs a number of seconds");
      // The value goes straight into the global timeout that each TCheckedPlugIn reads.
      if (!ParseSeconds(argv[++first], SignatureTimeoutMs))
        return UsageError((std::string("not a number of seconds: ") + argv[first]).c_str());
    } else {
      break;
    }
  }
  if (first >= argc) return UsageError("no command given");
  std::string command = argv[first];
  if (command == "--help" || command == "-h") {
    std::printf("%s\n%s", Usage, Help);
    return 0;
  }
  if (command == "--version") {
    std::printf("%s\n", dv::VersionLine("dvcheck").c_str());
    return 0;
  }
  // args counts the command itself, so info NAME gives 2.
  int args = argc - first;
  int status;
  // validate parses its own arguments, so its count is not checked here.
  if (command == "validate")
    status = Validate(std::vector<std::string>(argv + first + 1, argv + argc));
  else if (command == "list" && args == 1)
    status = List();
  else if (command == "info" && args == 2)
    status = Info(argv[first + 1]);
  else if (command == "sign" && args == 3)
    status = Sign(argv[first + 1], argv[first + 2]);
  else if (command == "list" || command == "info" || command == "sign")
    return UsageError(("wrong number of arguments for " + command).c_str());
  else
    return UsageError(("unknown command " + command).c_str());
  // Buffered output that cannot be written makes the exit status 1.
  if (std::fflush(stdout) != 0) return 1;
  return status;
}
