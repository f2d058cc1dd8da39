// dvzip: every archive operation of the zip back end on the command line.
//
//   dvzip COMMAND ARCHIVE ... [--level N] [--temp-dir DIR] [--quiet]
//
// Exit status: 0 success, 1 failure (or, for `test`, an archive or entry that fails its
// test), 2 usage error.

#include "archive/ZipEditor.h"
#include "archive/dvZip.h"
#include "platform/Version.h"
#include "tools/ProgressText.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using dv::DADIza;

constexpr int ExitOk = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

// A command line that does not fit; Run functions may raise it too.
struct TUsageError {
  std::string Message;
};

class TProgressLine;

// One command as the user typed it: its positional arguments and its own options.
struct TInvocation {
  std::vector<std::string> Args;
  std::map<std::string, std::string> Options; // a switch has an empty value
  bool Quiet = false;
  TProgressLine* Progress = nullptr; // the command's progress line, when it has one

  bool Has(const std::string& option) const { return Options.count(option) != 0; }
  std::string Value(const std::string& option) const {
    auto at = Options.find(option);
    return at == Options.end() ? std::string() : at->second;
  }
};

struct TOption {
  const char* Name;
  bool TakesValue;
};

struct TCommand {
  const char* Name;
  const char* Synopsis;          // arguments and own options, for the usage text
  const char* Description;
  std::size_t MinArgs;
  std::size_t MaxArgs;           // SIZE_MAX: any number
  std::vector<TOption> Options;  // the command's own options
  int (*Run)(DADIza& zip, const TInvocation& call);
};

// Engine output and per-entry test lines arrive on the worker thread; one lock keeps
// their lines whole.
std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

// A name or engine line as printed: a control character (a line feed or tab that could
// forge lines of a listing, an escape code for the terminal) becomes \xHH.
std::string Printable(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

// A line on standard error that shows how far a long command has come, for someone watching
// a terminal: entries and bytes done, the rate and the time left. It appears once the work
// has taken a second, changes at most ten times a second, is never wider than the terminal,
// and is gone when the command ends or other output comes.
class TProgressLine {
public:
  TProgressLine(std::string verb, bool shown)
      : FVerb(std::move(verb)), FShown(shown), FStart(std::chrono::steady_clock::now()) {}
  ~TProgressLine() {
    std::lock_guard guard(OutputLock());
    Erase();
  }
  TProgressLine(const TProgressLine&) = delete;
  TProgressLine& operator=(const TProgressLine&) = delete;

  // From any thread.
  void Update(const dv::TProgress& progress) {
    if (!FShown) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(OutputLock());
    if (now - FStart < std::chrono::seconds(1) || (FWidth > 0 && now - FLast < std::chrono::milliseconds(100))) return;
    FLast = now;
    const double seconds = std::chrono::duration<double>(now - FStart).count();
    // Asked each time: the terminal may have been resized.
    const std::size_t columns = dv::tools::TerminalWidth(STDERR_FILENO);
    Show(dv::tools::ProgressText(FVerb, progress, seconds, columns), columns - 1);
  }
  // Before other output: called with the output lock held.
  void Erase() {
    if (FWidth == 0) return;
    // No wider than the terminal is now, so that the blanks do not wrap themselves.
    const std::size_t room = std::min(FWidth, dv::tools::TerminalWidth(STDERR_FILENO) - 1);
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(room), "");
    std::fflush(stderr);
    FWidth = 0;
  }

private:
  // Blanks after the line cover what is left of a longer one, within `room`.
  void Show(const std::string& line, std::size_t room) {
    const std::size_t width = std::min(std::max(FWidth, line.size()), room);
    std::fprintf(stderr, "\r%-*s", static_cast<int>(width), line.c_str());
    std::fflush(stderr);
    FWidth = line.size();
  }

  std::string FVerb;
  bool FShown;
  std::chrono::steady_clock::time_point FStart, FLast;
  std::size_t FWidth = 0; // of the line on the screen; 0 while none is
};

void PrintLine(std::string text, TProgressLine* progress = nullptr, std::FILE* out = stdout) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  text = Printable(text);
  std::lock_guard guard(OutputLock());
  if (progress) progress->Erase();
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

int RunList(DADIza& zip, const TInvocation& call) {
  // The listing is the output; what the engine says about the archive goes beside it.
  if (!call.Quiet) zip.OnMessage = [](const std::string& line) { PrintLine(line, nullptr, stderr); };
  // Each entry is written out as the engine lists it: a listing of any length takes no
  // more memory than a short one.
  dv::TArchiveItems items([](const dv::TArchiveItem& item) {
    const std::string line = item.CRC + "\t" + std::to_string(item.Size) + "\t" + Printable(item.FullName()) + "\n";
    std::lock_guard guard(OutputLock());
    std::fwrite(line.data(), 1, line.size(), stdout);
  });
  zip.List(call.Args[0], items);
  return ExitOk;
}

int RunExtract(DADIza& zip, const TInvocation& call) {
  zip.ExtractFile(call.Args[0], call.Args[1], call.Args[2], call.Has("--with-path"));
  return ExitOk;
}

int RunExtractAll(DADIza& zip, const TInvocation& call) {
  zip.ExtractAll(call.Args[0], call.Args[1]);
  return ExitOk;
}

int RunAdd(DADIza& zip, const TInvocation& call) {
  zip.AddFile(call.Args[0], call.Args[1]);
  return ExitOk;
}

int RunAddFolder(DADIza& zip, const TInvocation& call) {
  zip.AddFolder(call.Args[1], call.Args[0]);
  return ExitOk;
}

int RunRemove(DADIza& zip, const TInvocation& call) {
  zip.RemoveFile(call.Args[0], call.Args[1]);
  return ExitOk;
}

int RunCreate(DADIza& zip, const TInvocation& call) {
  zip.CreateEmpty(call.Args[0]);
  return ExitOk;
}

int RunTest(DADIza& zip, const TInvocation& call) {
  // A failing test prints its lines about the entries: every entry's, and with --quiet only
  // the failing entries'.
  zip.FTestGoodEntryLines = !call.Quiet;
  zip.OnTestMessage = [&call](const std::string& archive, const std::string& entry, const std::string& message) {
    PrintLine(entry.empty() ? archive + ": " + message : archive + ": " + entry + ": " + message, call.Progress);
  };
  zip.Test(call.Args[0]);
  // Test raises only for some failures and reports the others through its events.
  return zip.FTestResult == 0 || zip.FTestResult == 1 ? ExitOk : ExitFailure;
}

// "YYYY-MM-DD HH:MM:SS" as an MS-DOS stamp (date in the high word); the format keeps
// even seconds from 1980 to 2107.
std::int32_t DosStampOf(const std::string& text) {
  int year, month, day, hour, minute, second;
  char end;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &end) != 6)
    throw TUsageError{"--stamp takes \"YYYY-MM-DD HH:MM:SS\", not " + text};
  static const int daysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1980 || year > 2107 || month < 1 || month > 12 || day < 1 ||
      day > daysIn[month - 1] - (month == 2 && !leap) || hour > 23 || minute > 59 || second > 59)
    throw TUsageError{"--stamp " + text + " is no date and time between 1980 and 2107"};
  const auto date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  const auto time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return static_cast<std::int32_t>((date << 16) | time);
}

int RunRename(DADIza& zip, const TInvocation& call) {
  if (call.Args.size() % 2 == 0) throw TUsageError{"rename takes pairs of OLD and NEW names"};
  const std::int32_t stamp = call.Has("--stamp") ? DosStampOf(call.Value("--stamp")) : 0;
  std::vector<dv::TRenameRequest> requests;
  for (std::size_t i = 1; i + 1 < call.Args.size(); i += 2) requests.push_back({call.Args[i], call.Args[i + 1], stamp});
  dv::TRenameRequests list;
  for (auto& request : requests) list.push_back(&request);

  zip.RenameEntries(call.Args[0], list, 0);
  return ExitOk;
}

// The commands, in the order of the usage text. A new command is one row and its Run function.
const TCommand Commands[] = {
    {"list", "ARCHIVE", "print CRC, size and name of every entry", 1, 1, {}, RunList},
    {"extract", "ARCHIVE ENTRY DEST [--with-path]", "extract one entry into DEST (with its folders)", 3, 3,
     {{"--with-path", false}}, RunExtract},
    {"extract-all", "ARCHIVE DEST", "extract every entry into DEST, a folder that must not exist", 2, 2, {},
     RunExtractAll},
    {"add", "ARCHIVE FILE", "add FILE under its bare name, creating ARCHIVE if needed", 2, 2, {}, RunAdd},
    {"add-folder", "ARCHIVE FOLDER", "create ARCHIVE from everything in FOLDER", 2, 2, {}, RunAddFolder},
    {"remove", "ARCHIVE ENTRY", "delete the entry ENTRY", 2, 2, {}, RunRemove},
    {"create", "ARCHIVE", "create an archive without entries", 1, 1, {}, RunCreate},
    {"test", "ARCHIVE", "test every entry; exit status 1 when one fails", 1, 1, {}, RunTest},
    {"rename", "ARCHIVE OLD NEW ... [--stamp WHEN]",
     "rename entries (a name ending in / is a folder); WHEN is \"YYYY-MM-DD HH:MM:SS\"", 3, SIZE_MAX,
     {{"--stamp", true}}, RunRename},
};

void PrintUsage(std::FILE* out) {
  std::fprintf(out, "Usage: dvzip COMMAND ARCHIVE ... [--level N] [--temp-dir DIR] [--quiet]\n\nCommands:\n");
  // Two spaces at least between a command's synopsis and its description: the manual page
  // and the shell completion are made from this text and split it there.
  for (const auto& command : Commands)
    std::fprintf(out, "  %-44s  %s\n", (std::string(command.Name) + " " + command.Synopsis).c_str(),
                 command.Description);
  std::fprintf(out,
               "\nOptions:\n"
               "  --level N       compression level 0 (store) to 9 for add and add-folder\n"
               "  --temp-dir DIR  temporary folder of add, remove and create\n"
               "  --password-file FILE  the password of encrypted entries: FILE's first line\n"
               "                  (without it, asked for on the terminal when there is one)\n"
               "  --quiet         do not print the engines' output\n"
               "  --help          print this text\n"
               "  --version       print the version\n"
               "  --              end of options\n");
}

const TCommand* FindCommand(std::string_view name) {
  for (const auto& command : Commands)
    if (name == command.Name) return &command;
  return nullptr;
}

struct TSettings {
  const TCommand* Command = nullptr;
  TInvocation Call;
  bool Help = false;
  bool Version = false;
  bool HasLevel = false;
  std::int32_t Level = 0;
  bool HasTempDir = false;
  std::string TempDir;
  bool HasPasswordFile = false;
  std::string PasswordFile;
};

// Options may stand anywhere; "--" ends them. The command's own options are known once
// the command is, so a first pass finds the command.
const TOption GlobalOptions[] = {{"--help", false},  {"-h", false},      {"--version", false},
                                 {"--quiet", false}, {"-q", false},      {"--level", true},
                                 {"--temp-dir", true}, {"--password-file", true}};

const TOption* FindOption(std::string_view name, const TCommand* command) {
  for (const auto& option : GlobalOptions)
    if (name == option.Name) return &option;
  if (command)
    for (const auto& option : command->Options)
      if (name == option.Name) return &option;
  return nullptr;
}

bool IsOption(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

const TCommand* FindCommandOfLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return i + 1 < argc ? FindCommand(argv[i + 1]) : nullptr;
    if (!IsOption(arg)) return FindCommand(arg);
    const TOption* option = FindOption(arg, nullptr);
    if (option && option->TakesValue) ++i;
  }
  return nullptr;
}

TSettings ParseArguments(int argc, char** argv) {
  TSettings settings;
  const TCommand* command = FindCommandOfLine(argc, argv);
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || !IsOption(arg)) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const TOption* option = FindOption(arg, command);
    if (!option) throw TUsageError{"unknown option " + arg + (command ? std::string(" for ") + command->Name : "")};
    std::string value;
    if (option->TakesValue) {
      if (i + 1 >= argc) throw TUsageError{arg + " needs a value"};
      value = argv[++i];
    }
    if (arg == "--help" || arg == "-h") {
      settings.Help = true;
    } else if (arg == "--version") {
      settings.Version = true;
    } else if (arg == "--quiet" || arg == "-q") {
      settings.Call.Quiet = true;
    } else if (arg == "--level") {
      const char* end = value.data() + value.size();
      auto [at, error] = std::from_chars(value.data(), end, settings.Level);
      if (error != std::errc{} || at != end) throw TUsageError{"--level takes a whole number, not " + value};
      settings.HasLevel = true;
    } else if (arg == "--password-file") {
      settings.PasswordFile = value;
      settings.HasPasswordFile = true;
    } else if (arg == "--temp-dir") {
      settings.TempDir = value;
      settings.HasTempDir = true;
    } else {
      settings.Call.Options[arg] = value;
    }
  }
  if (settings.Help || settings.Version) return settings;
  if (positional.empty()) throw TUsageError{"no command given"};
  if (!command) throw TUsageError{"unknown command " + positional[0]};
  settings.Command = command;
  settings.Call.Args.assign(positional.begin() + 1, positional.end());
  const std::size_t count = settings.Call.Args.size();
  if (count < command->MinArgs || count > command->MaxArgs)
    throw TUsageError{std::string(command->Name) + " takes " + command->Synopsis};
  return settings;
}

void ReportFailure(const std::string& message, const dv::EArchiveException* archiveError, TProgressLine& progress) {
  std::string text = "dvzip: " + Printable(message);
  if (archiveError && !archiveError->ArchiveName.empty()) {
    text += " (archive: " + Printable(archiveError->ArchiveName);
    if (!archiveError->FileName.empty()) text += ", entry: " + Printable(archiveError->FileName);
    text += ")";
  }
  std::lock_guard guard(OutputLock());
  progress.Erase();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The first line of a password file, without its line end.
std::string ReadPasswordFile(const std::string& name) {
  std::FILE* file = std::fopen(name.c_str(), "rb");
  if (!file) throw dv::Exception("cannot read the password file " + name + ": " + std::strerror(errno));
  std::string line;
  for (int c; (c = std::fgetc(file)) != EOF && c != '\n';) line += static_cast<char>(c);
  std::fclose(file);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks on the terminal without echo; empty when there is no terminal or nothing typed.
std::string PromptPassword(const std::string& entry, TProgressLine& progress) {
  if (!::isatty(STDIN_FILENO)) return {};
  {
    std::lock_guard guard(OutputLock());
    progress.Erase();
    std::fflush(stdout);
    std::fprintf(stderr, "Password for %s: ", Printable(entry).c_str());
    std::fflush(stderr);
  }
  termios saved{};
  const bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
    silent.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  std::string line;
  for (char c; ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n';) line += c;
  if (quiet) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Encrypted entries take the password file's line, or what the user types when asked.
void SetPasswordSource(DADIza& zip, const TSettings& settings, TProgressLine& progress) {
  if (settings.HasPasswordFile) {
    zip.OnPassword = [password = ReadPasswordFile(settings.PasswordFile)](const std::string&, std::string& answer) {
      answer = password;
      return true;
    };
  } else {
    // The engine keeps a password it was given until it proves wrong.
    zip.OnPassword = [&progress](const std::string& entry, std::string& answer) {
      answer = PromptPassword(entry, progress);
      return !answer.empty();
    };
  }
}

int Execute(const TSettings& settings) {
  dv::TGlobalZipScope scope;
  DADIza& zip = *dv::GlobalZip;
  if (settings.HasLevel) zip.CompressionLevel = settings.Level;
  if (settings.HasTempDir) zip.TempDir = settings.TempDir;
  // Work that takes long shows how far it has come, to someone watching.
  const bool watched = !settings.Call.Quiet && ::isatty(STDERR_FILENO);
  TProgressLine progress(settings.Command->Name, watched);
  TInvocation call = settings.Call;
  call.Progress = &progress;
  if (watched) zip.OnProgress = [&progress](const dv::TProgress& done) { progress.Update(done); };
  if (!call.Quiet) zip.OnMessage = [&progress](const std::string& line) { PrintLine(line, &progress); };
  try {
    SetPasswordSource(zip, settings, progress);
    return settings.Command->Run(zip, call);
  } catch (const TUsageError&) {
    throw;
  } catch (const dv::EArchiveException& error) {
    ReportFailure(error.Message(), &error, progress);
  } catch (const std::exception& error) {
    ReportFailure(error.what(), nullptr, progress);
  }
  return ExitFailure;
}

} // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  TSettings settings;
  try {
    settings = ParseArguments(argc, argv);
  } catch (const TUsageError& error) {
    std::fprintf(stderr, "dvzip: %s\n", error.Message.c_str());
    PrintUsage(stderr);
    return ExitUsage;
  }
  if (settings.Help || settings.Version) {
    if (settings.Help)
      PrintUsage(stdout);
    else
      std::printf("%s\n", dv::VersionLine("dvzip").c_str());
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? ExitOk : ExitFailure;
  }
  int status = ExitFailure;
  try {
    status = Execute(settings);
  } catch (const TUsageError& error) {
    std::fprintf(stderr, "dvzip: %s\n", error.Message.c_str());
    PrintUsage(stderr);
    return ExitUsage;
  }
  // Output that never reached its file is a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "dvzip: cannot write the output: %s\n", std::strerror(errno));
    status = ExitFailure;
  }
  return status;
}
