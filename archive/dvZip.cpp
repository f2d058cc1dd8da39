#include "archive/dvZip.h"

#include "archive/ZipEditor.h"

#include "archive/ZipErrors.h"
#include "fileutil/CodePages.h"
#include "fileutil/FileUtils.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/UiHooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <utility>

namespace dv {

DADIza* GlobalZip = nullptr;
std::string CurrentArchive;
std::string CurrentEntry;
TUnzipOptions UnzipOptions{};
TUnzipCallbacks UnzipCallbacks{};
TZipCallbacks ZipCallbacks{};
std::int32_t ZipFileCount = 0;
const char* ZipFileName = nullptr;
const char* const* ZipFileNames = nullptr;
const char* UnzipOneName = nullptr;

namespace {

constexpr const char* ErrorBoxTitle = "Erreur";

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Blanks and control characters off both ends.
std::string Trim(const std::string& text) {
  std::size_t first = 0, last = text.size();
  while (first < last && IsBlankOrControl(text[first])) ++first;
  while (last > first && IsBlankOrControl(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::string WithTrailingDelimiter(const std::string& path) {
  if (!path.empty() && path.back() == os::PathDelimiter) return path;
  return path + os::PathDelimiter;
}

// Without one trailing delimiter, except that the root folder stays the root folder.
std::string WithoutTrailingDelimiter(const std::string& path) {
  if (path == "/") return path;
  return RemoveTrailingDelimiter(path);
}

// A name given to an operation stands for itself: every byte the engines' matcher treats
// specially ('*', '?', '[', and '-' for the zip engine) goes into brackets of its own,
// where it matches only itself.
std::string Bracketed(const std::string& name, std::string_view special) {
  std::string pattern;
  pattern.reserve(name.size() + 8);
  for (char c : name) {
    if (special.find(c) != std::string_view::npos) {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// An entry name as the unzip engine matches it: the zip format's '/', literal wildcards.
std::string EntryPattern(const std::string& entryName) {
  std::string name = entryName;
  for (char& c : name)
    if (c == '\\') c = '/';
  return Bracketed(name, "[*?");
}

std::string EscapeForZipEngine(const std::string& name) { return Bracketed(name, "[*?-"); }

// The unzip engine's line for an entry that passes its test, which it says only when not
// quiet: "    testing: NAME   OK".
constexpr std::string_view PassLineHead = "    testing: ";
constexpr std::string_view PassLineTail = "   OK\n";

bool IsPassLine(std::string_view text, std::string_view entry) {
  return text.size() == PassLineHead.size() + entry.size() + PassLineTail.size() && text.starts_with(PassLineHead) &&
         text.ends_with(PassLineTail) && text.substr(PassLineHead.size(), entry.size()) == entry;
}

// That line as RelayOutput passes it on: trimmed, without line feeds.
std::string RelayedPassLine(const std::string& entry) {
  std::string line(PassLineHead.substr(4));
  line += entry;
  std::erase(line, '\n');
  line += PassLineTail.substr(0, PassLineTail.size() - 1);
  return line;
}

// Entry names for a message: one after the other, separated by commas.
std::string NameList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

std::string AbsolutePath(const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  std::string current = os::CurrentFolder();
  if (current.empty()) return name;
  return WithTrailingDelimiter(current) + name;
}

// The columns of the unzip option record that differ between the uses.
enum class TUnzipUse { List, ExtractFile, TestArchive, ExtractAll };

struct TUnzipColumn {
  std::int32_t fQuiet, ntflag, nvflag, nfflag, ndflag, noflag, C_flag;
};

// Names match exactly: the file system is case-sensitive, so a.txt and A.TXT are two files
// (the case-insensitive flag stays 0).
constexpr TUnzipColumn UnzipColumn(TUnzipUse use) {
  switch (use) {
  case TUnzipUse::List: return {2, 0, 1, 1, 0, 0, 0};
  case TUnzipUse::ExtractFile: return {1, 0, 0, 0, 0, 1, 0};
  case TUnzipUse::TestArchive: return {1, 1, 0, 0, 0, 0, 0};
  case TUnzipUse::ExtractAll: return {1, 0, 0, 0, 1, 1, 0};
  }
  return {};
}

// Fills UnzipOptions for one use; the texts must outlive the engine call.
void FillUnzipOptions(TUnzipUse use, const std::string& archiveName, const std::string& folder, bool withPath = false) {
  const TUnzipColumn column = UnzipColumn(use);
  UnzipOptions = TUnzipOptions{};
  UnzipOptions.fQuiet = column.fQuiet;
  UnzipOptions.ntflag = column.ntflag;
  UnzipOptions.nvflag = column.nvflag;
  UnzipOptions.nfflag = column.nfflag;
  UnzipOptions.ndflag = use == TUnzipUse::ExtractFile ? (withPath ? 1 : 0) : column.ndflag;
  UnzipOptions.noflag = column.noflag;
  UnzipOptions.C_flag = column.C_flag;
  UnzipOptions.fPrivilege = 1;
  UnzipOptions.lpszZipFN = archiveName.c_str();
  UnzipOptions.lpszExtractDir = folder.c_str();
}

// Withdraws the texts of an engine call from the process-wide records when the call's
// buffers go, so that nothing points at released text between calls.
struct TCallTextsScope {
  TCallTextsScope() = default;
  TCallTextsScope(const TCallTextsScope&) = delete;
  TCallTextsScope& operator=(const TCallTextsScope&) = delete;
  ~TCallTextsScope() {
    UnzipOptions.lpszZipFN = nullptr;
    UnzipOptions.lpszExtractDir = nullptr;
    ZipFileName = nullptr;
    ZipFileNames = nullptr;
    UnzipOneName = nullptr;
  }
};

// Makes a folder current and makes the previous one current again.
class TCurrentFolderScope {
public:
  explicit TCurrentFolderScope(const std::string& folder) : FPrevious(os::CurrentFolder()) {
    if (FPrevious.empty()) throw ESystemError("Cannot read the current folder");
    if (chdir(folder.c_str()) != 0)
      throw ESystemError("Cannot enter folder " + folder + ": " + os::ErrorText(errno));
  }
  ~TCurrentFolderScope() {
    if (!FRestored && chdir(FPrevious.c_str()) != 0) {
      // Nothing more can be done while another failure is on its way.
    }
  }
  TCurrentFolderScope(const TCurrentFolderScope&) = delete;
  TCurrentFolderScope& operator=(const TCurrentFolderScope&) = delete;

  void Restore() {
    FRestored = true;
    if (chdir(FPrevious.c_str()) != 0)
      throw ESystemError("Cannot return to folder " + FPrevious + ": " + os::ErrorText(errno));
  }

private:
  std::string FPrevious;
  bool FRestored = false;
};

// The folders an extraction makes for its destination: made before the engine runs, and
// removed again, as far as they are still empty, when the engine wrote nothing into them
// (an archive it refused), so that a failed extraction leaves nothing behind.
class TDestinationFolders {
public:
  explicit TDestinationFolders(const std::string& folder) {
    for (std::string path = folder; !path.empty() && path != "/" && !os::PathExists(path);) {
      FMade.push_back(path);
      const std::size_t slash = path.find_last_of(os::PathDelimiter);
      path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
    CreateDirectoryTree(folder);
  }
  ~TDestinationFolders() {
    if (FKeep) return;
    for (const std::string& path : FMade)
      if (::rmdir(path.c_str()) != 0) break;
  }
  TDestinationFolders(const TDestinationFolders&) = delete;
  TDestinationFolders& operator=(const TDestinationFolders&) = delete;
  void Keep() noexcept { FKeep = true; }

private:
  std::vector<std::string> FMade; // deepest first
  bool FKeep = false;
};

// An empty file in a folder of its own, made with a unique name in `parent` so that it
// never meets a file of the user's; both are removed when the scope ends.
class TPlaceholderFile {
public:
  TPlaceholderFile(const std::string& parent, const std::string& leaf) {
    std::string pattern = WithTrailingDelimiter(parent) + "dvXXXXXX";
    if (!mkdtemp(pattern.data())) {
      EZE_TEMP error("Temporary file failure");
      error.ArchiveName = CurrentArchive;
      throw error;
    }
    FFolder = pattern;
    FName = WithTrailingDelimiter(FFolder) + leaf;
    const int fd = open(FName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
  ~TPlaceholderFile() {
    os::RemoveFile(FName);
    rmdir(FFolder.c_str());
  }
  TPlaceholderFile(const TPlaceholderFile&) = delete;
  TPlaceholderFile& operator=(const TPlaceholderFile&) = delete;

  const std::string& Name() const noexcept { return FName; }

private:
  std::string FFolder;
  std::string FName;
};

// The zip option record of one operation. Booleans are -1 for true.
enum class TZipUse { AddFile, RemoveFile, AddFolder };

TZipOptions MakeZipOptions(TZipUse use, const char* tempDir, std::int32_t compressionLevel) {
  constexpr std::int32_t True = -1;
  TZipOptions options{};
  options.szTempDir = use == TZipUse::AddFolder ? nullptr : tempDir;
  options.fExtra = use == TZipUse::RemoveFile ? 0 : True;
  options.fVerbose = use == TZipUse::AddFile ? True : 0;
  options.fJunkDir = use == TZipUse::AddFile ? True : 0;
  options.fGrow = use == TZipUse::AddFile ? True : 0;
  options.fDeleteEntries = use == TZipUse::RemoveFile ? True : 0;
  options.fRecurse = use == TZipUse::AddFolder ? 1 : 0;
  // The first character of the level's decimal text: 10 gives '1', a negative level '-'.
  options.fLevel = std::to_string(compressionLevel).front();
  return options;
}

// What a call that ran out of memory reports: the out-of-memory result of its engine, which
// the result mapping raises, never the success a worker that raised would otherwise leave.
std::int32_t OutOfMemoryResult(TArchiveJob job) {
  return job == ajZip ? std::int32_t{ZE_MEM} : std::int32_t{PK_MEM};
}

bool IsOutOfMemory(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::int32_t CallEngine(TArchiveJob job, const TEngineProgress* progress) {
  switch (job) {
  case ajExtractAll:
  case ajTest:
  case ajList:
    return Wiz_SingleEntryUnzipWithProgress(0, nullptr, 0, nullptr, &UnzipOptions, &UnzipCallbacks, progress);
  case ajZip:
    return ZpArchiveWithProgress(ZipFileCount, ZipFileName, ZipFileNames, progress);
  case ajUnzipOne:
    return Wiz_SingleEntryUnzipWithProgress(1, &UnzipOneName, 0, nullptr, &UnzipOptions, &UnzipCallbacks, progress);
  }
  return 0;
}

} // namespace

// The engines' callbacks. They run on the thread of the engine call and reach the archive
// object only through GlobalZip. No exception may cross the engine: an event handler's
// exception is kept for the operation, and the engine is told to stop at its next entry.
struct TEngineCallbacks {
  template <class F>
  static void Forward(F&& f) noexcept {
    DADIza* zip = GlobalZip;
    if (!zip || zip->FEventFailure) return;
    try {
      f(*zip);
    } catch (...) {
      zip->FEventFailure = std::current_exception();
    }
  }

  static int EnginePrint(const char* text, std::uint32_t size) {
    if (text) Forward([text](DADIza& zip) { zip.RelayOutput(text); });
    return static_cast<int>(size);
  }
  // The password comes from OnPassword; without one the entry is skipped.
  static int EnginePassword(char* answer, std::int32_t size, const char*, const char* entryName) {
    bool given = false;
    if (answer && size > 1)
      Forward([&](DADIza& zip) {
        std::string password;
        if (!zip.OnPassword || !zip.OnPassword(entryName ? entryName : "", password) || password.empty()) return;
        const std::size_t length = std::min(password.size(), static_cast<std::size_t>(size - 1));
        std::memcpy(answer, password.data(), length);
        answer[length] = '\0';
        given = true;
      });
    return given ? 1 : 0;
  }
  static int EngineReplace(char*) { return 1; }
  static int EngineService(const char* entryName, std::uint32_t) {
    DADIza* zip = GlobalZip;
    if (!zip) return 0;
    // The engine's messages about this entry follow until the next call.
    if (zip->FCollectEntryMessages) zip->FServicedEntry = entryName;
    return zip->FEventFailure || zip->FStopRequested.load(std::memory_order_relaxed) ? 1 : 0;
  }
  static int EngineComment(char*, std::int32_t) { return 0; }
  static void EngineProgress(void*, std::uint64_t entriesDone, std::uint64_t entriesTotal, std::uint64_t bytesDone,
                             std::uint64_t bytesTotal) {
    Forward([&](DADIza& zip) {
      if (zip.OnProgress) zip.OnProgress(TProgress{entriesDone, entriesTotal, bytesDone, bytesTotal});
    });
  }
  // The progress record of a call: only when someone listens.
  static std::int32_t Call(TArchiveJob job) {
    static const TEngineProgress progress{&EngineProgress, nullptr};
    const bool observed = GlobalZip && GlobalZip->OnProgress;
    return CallEngine(job, observed ? &progress : nullptr);
  }
  static void EngineListEntry(std::uint32_t ucsize, std::uint32_t, std::int32_t, std::uint32_t, std::uint32_t,
                              std::uint32_t, std::uint32_t, std::uint32_t, char, const char* name, const char*,
                              std::uint32_t crc, char) {
    // From 4 GiB on the 32-bit size is clamped; the engine gives the whole size on request.
    const std::uint64_t size = ucsize == 0xFFFFFFFFu ? Wiz_ListedEntrySize() : ucsize;
    if (name) Forward([&](DADIza& zip) { zip.AddListingItem(size, name, crc); });
  }
};

// ---- TArchiveThread ------------------------------------------------------------------

TArchiveThread::TArchiveThread(TArchiveJob job) : Job(job), FThread([this] { Execute(); }) {}

TArchiveThread::~TArchiveThread() { WaitFor(); }

void TArchiveThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

void TArchiveThread::Execute() noexcept {
  try {
    const std::int32_t code = TEngineCallbacks::Call(Job);
    // An event handler's exception counts as raised by the engine call.
    if (GlobalZip && GlobalZip->FEventFailure) std::rethrow_exception(std::exchange(GlobalZip->FEventFailure, nullptr));
    FReturnValue = code;
  } catch (const std::bad_alloc&) {
    FReturnValue = OutOfMemoryResult(Job);
  } catch (const std::exception& error) {
    FFailed = true;
    FFailureMessage = error.what();
  } catch (...) {
    FFailed = true;
    FFailureMessage = "Unknown exception";
  }
  Terminate();
}

void TArchiveThread::Terminate() noexcept {
  FTerminated.store(true, std::memory_order_release);
  ui::Wake();
}

// ---- DADIza: bridge --------------------------------------------------------------------

DADIza::DADIza() {
  SetupUnzipCallbacks();
  InitZipEngine();
  FUseThread = true;
}

DADIza::~DADIza() = default;

void DADIza::SetupUnzipCallbacks() {
  UnzipCallbacks = TUnzipCallbacks{};
  UnzipCallbacks.print = TEngineCallbacks::EnginePrint;
  UnzipCallbacks.sound = nullptr;
  UnzipCallbacks.replace = TEngineCallbacks::EngineReplace;
  UnzipCallbacks.password = TEngineCallbacks::EnginePassword;
  UnzipCallbacks.SendApplicationMessage = TEngineCallbacks::EngineListEntry;
  UnzipCallbacks.ServCallBk = TEngineCallbacks::EngineService;
}

void DADIza::InitZipEngine() {
  ZipCallbacks.print = TEngineCallbacks::EnginePrint;
  ZipCallbacks.comment = TEngineCallbacks::EngineComment;
  ZipCallbacks.password = TEngineCallbacks::EnginePassword;
  ZipCallbacks.service = TEngineCallbacks::EngineService;
  ZpInit(&ZipCallbacks);
}

void DADIza::RelayOutput(std::string_view engineText) {
  if (FCollectEntryMessages) {
    // A line that begins with a blank is about the entry in progress; the summary, which
    // begins without one, ends the entries.
    if (!engineText.empty() && engineText.front() == ' ' && FServicedEntry && *FServicedEntry) {
      // A passing entry's line is kept as a mark only, and is there for the report alone:
      // OnMessage hears what the quiet test says.
      if (IsPassLine(engineText, FServicedEntry)) {
        FEntryLines.AddPassed(FServicedEntry);
        return;
      }
      std::string line = Trim(std::string(engineText));
      std::erase(line, '\n');
      FEntryLines.Add(FServicedEntry, line);
    } else {
      FServicedEntry = nullptr;
    }
  }
  std::string text = Trim(std::string(engineText));
  std::erase(text, '\n');
  // The engines separate folders with '/', which is already the platform's delimiter.
  if (FPerFileTest) {
    if (OnTestMessage) OnTestMessage(CurrentArchive, CurrentEntry, text);
  } else if (FHeldMessages) {
    FHeldMessages->push_back(std::move(text));
  } else if (OnMessage) {
    OnMessage(text);
  }
}

void DADIza::AddListingItem(std::uint64_t size, const std::string& entryName, std::uint32_t crc) {
  if (!Listing) return;
  TArchiveItem item;
  const std::size_t at = entryName.rfind(os::PathDelimiter);
  item.Name = at == std::string::npos ? entryName : entryName.substr(at + 1);
  item.Path = at == std::string::npos ? std::string(1, os::PathDelimiter) : entryName.substr(0, at + 1);
  item.Size = size;
  char crcText[9];
  std::snprintf(crcText, sizeof crcText, "%08x", static_cast<unsigned>(crc));
  item.CRC = crcText;
  Listing->Add(std::move(item));
}

void DADIza::CheckZipResult(std::int32_t code) { dv::CheckZipResult(code, CurrentArchive, CurrentEntry); }

void DADIza::CheckUnzipResult(std::int32_t code, bool strict) {
  dv::CheckUnzipResult(code, strict, CurrentArchive, CurrentEntry);
}

std::int32_t DADIza::RunEngineCall(TArchiveJob job, bool guarded) {
  FEventFailure = nullptr;
  FStopRequested.store(false, std::memory_order_relaxed);
  if (!FUseThread) {
    const std::int32_t code = TEngineCallbacks::Call(job);
    if (FEventFailure) {
      const std::exception_ptr failure = std::exchange(FEventFailure, nullptr);
      if (IsOutOfMemory(failure)) return OutOfMemoryResult(job);
      std::rethrow_exception(failure);
    }
    return code;
  }

  FThread.reset();
  try {
    FThread = std::make_unique<TArchiveThread>(job);
  } catch (const std::bad_alloc&) {
    return OutOfMemoryResult(job);
  } catch (const std::system_error& error) {
    throw ESystemError(std::string("Cannot start the worker thread: ") + error.what());
  }
  TArchiveThread& worker = *FThread;
  const auto done = [&worker] { return worker.Terminated(); };
  try {
    ui::ProcessMessages();
    if (!done()) ui::WaitUntil(done);
  } catch (...) {
    // The records and buffers the call reads belong to this operation: stop the call and
    // let it end before they go. Its result no longer matters.
    FStopRequested.store(true, std::memory_order_relaxed);
    worker.WaitFor();
    FEventFailure = nullptr;
    if (!guarded) throw;
    return ResultWaitInterrupted;
  }
  worker.WaitFor();
  // A box for a worker is shown by the user-interface thread.
  if (worker.Failed()) ui::ShowErrorBox(ErrorBoxTitle, worker.FailureMessage());
  return worker.ReturnValue();
}

// ---- DADIza: operations ----------------------------------------------------------------

std::string DADIza::MakeDeletePattern(const std::string& name) { return MakeDeletePattern(name, 0, 1); }

std::string DADIza::MakeDeletePattern(const std::string& name, unsigned ansiCodePage, unsigned oemCodePage) {
  const std::string escaped = EscapeForZipEngine(name);
  const bool singleCharset = os::CharsetOfCodePage(ansiCodePage) == os::CharsetOfCodePage(oemCodePage);
  std::string pattern;
  pattern.reserve(escaped.size() * 3);
  for (char c : escaped) {
    auto byte = static_cast<unsigned char>(c);
    if (!singleCharset) {
      switch (byte) {
      case 0x92: byte = 0xC6; break;
      case 0x80: byte = 0xC7; break;
      case 0x91: byte = 0xE6; break;
      case 0xA1: byte = 0xED; break;
      default: break;
      }
    }
    if (byte > 0x7F) {
      pattern += '[';
      pattern += static_cast<char>(byte);
      pattern += ']';
    } else {
      pattern += static_cast<char>(byte);
    }
  }
  if (singleCharset) return pattern;
  return ConvertCodePage(pattern, ansiCodePage, oemCodePage);
}

void DADIza::ZipCall(const TZipOptions& options, const std::string& archiveName, const std::string& name,
                     const std::string* sourceFolder) {
  ZipFileCount = 1;
  if (ZpSetOptions(&options) == 0) throw EZE_CantSetZipOption("Error setting Zip Options");
  std::int32_t code = 0;
  {
    TCallTextsScope texts;
    const std::string archiveCopy = archiveName;
    const std::string nameCopy = name;
    const std::array<const char*, 1> names{nameCopy.c_str()};
    ZipFileName = archiveCopy.c_str();
    ZipFileNames = names.data();
    if (sourceFolder) {
      TCurrentFolderScope current(*sourceFolder);
      code = RunEngineCall(ajZip);
      current.Restore();
    } else {
      code = RunEngineCall(ajZip);
    }
  }
  CheckZipResult(code);
}

void DADIza::List(std::string archiveName, TArchiveItems& items) {
  RollBackInterruptedRename(archiveName, OnMessage);
  CurrentArchive = archiveName;
  CurrentEntry.clear();
  std::int32_t code = ResultArchiveMissing;
  if (FilePresent(archiveName)) {
    Listing = &items;
    TCallTextsScope texts;
    const std::string temp = TempDir;
    FillUnzipOptions(TUnzipUse::List, archiveName, temp);
    code = RunEngineCall(ajList);
  }
  CheckUnzipResult(code, true);
}

void DADIza::ExtractFile(std::string archiveName, std::string entryName, std::string destFolder, bool withPath) {
  RollBackInterruptedRename(archiveName, OnMessage);
  const std::string pattern = EntryPattern(entryName);
  CurrentArchive = archiveName;
  CurrentEntry = pattern;
  std::int32_t code = ResultArchiveMissing;
  if (FilePresent(archiveName)) {
    // With its path, the entry lands in its own folder below the destination. The engine
    // makes that folder from the entry name, below the destination only (a name with ".."
    // never makes a folder outside it), so only the destination is made here.
    const std::string extractDir = WithoutTrailingDelimiter(destFolder);
    TDestinationFolders made(extractDir);
    // The name matches exactly, case included: a.txt and A.TXT are two files here. Only
    // when no entry has the name is it looked for without regard to case; meanwhile what
    // the engine says about the name waits.
    std::vector<std::string> held;
    {
      struct THoldScope {
        DADIza& Zip;
        ~THoldScope() { Zip.FHeldMessages = nullptr; }
      } hold{*this};
      FHeldMessages = &held;
      code = ExtractMatching(archiveName, pattern, extractDir, withPath);
    }
    std::vector<std::string> folded;
    if (code == PK_FIND) folded = CaseFoldedMatches(archiveName, pattern);
    if (folded.empty() && OnMessage)
      for (const std::string& message : held) OnMessage(message);
    if (folded.size() == 1) {
      // The one entry of that name but for case.
      CurrentEntry = EntryPattern(folded.front());
      code = ExtractMatching(archiveName, CurrentEntry, extractDir, withPath);
    } else if (folded.size() > 1) {
      EPK_FIND error("No entry is named " + entryName + "; these differ from it only in case: " + NameList(folded));
      error.ArchiveName = CurrentArchive;
      error.FileName = CurrentEntry;
      throw error;
    }
    if (code == 0 || code == 1) made.Keep();
  }
  CheckUnzipResult(code, true);
}

std::int32_t DADIza::ExtractMatching(const std::string& archiveName, const std::string& pattern,
                                     const std::string& extractDir, bool withPath) {
  TCallTextsScope texts;
  FillUnzipOptions(TUnzipUse::ExtractFile, archiveName, extractDir, withPath);
  const std::string oneName = pattern;
  UnzipOneName = oneName.c_str();
  return RunEngineCall(ajUnzipOne);
}

std::vector<std::string> DADIza::CaseFoldedMatches(const std::string& archiveName, const std::string& pattern) {
  TArchiveItems items;
  struct TListingScope {
    DADIza& Zip;
    TArchiveItems* Previous;
    ~TListingScope() { Zip.Listing = Previous; }
  } listing{*this, Listing};
  Listing = &items;
  {
    TCallTextsScope texts;
    const std::string temp = TempDir;
    // A listing of the entries that match, without a word: none matching is no failure.
    FillUnzipOptions(TUnzipUse::List, archiveName, temp);
    UnzipOptions.C_flag = 1;
    const std::string oneName = pattern;
    UnzipOneName = oneName.c_str();
    RunEngineCall(ajUnzipOne);
  }
  std::vector<std::string> names;
  for (const auto& item : items) {
    std::string name = item->FullName();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

void DADIza::AddFile(std::string archiveName, std::string fileName) {
  RollBackInterruptedRename(archiveName, OnMessage);
  CurrentArchive = archiveName;
  CurrentEntry = fileName;
  if (Trim(archiveName).empty()) throw ENoFileSpecified("[1] No filename specified");
  if (Trim(fileName).empty()) throw ENoFileSpecified("[2] No filename specified");
  const std::string temp = TempDir;
  ZipCall(MakeZipOptions(TZipUse::AddFile, temp.c_str(), CompressionLevel), archiveName, EscapeForZipEngine(fileName));
}

void DADIza::Test(std::string archiveName) {
  RollBackInterruptedRename(archiveName, OnMessage);
  FPerFileTest = false;
  CurrentArchive = archiveName;
  CurrentEntry.clear();
  if (OnMessage) OnMessage("File " + archiveName);
  std::int32_t code = ResultArchiveMissing;
  struct TLinesEnd {
    TEntryLines& Lines;
    ~TLinesEnd() { Lines.Clear(); }
  } linesEnd{FEntryLines};
  if (!FilePresent(archiveName)) {
    if (OnMessage) OnMessage("File not found");
  } else {
    // One pass over the archive: the engine's lines about each entry are kept with its name
    // (from the service callback) for the report of a failing test below, when there is
    // someone to report to.
    const bool report = static_cast<bool>(OnTestMessage);
    struct TCollectScope {
      DADIza& Zip;
      TCollectScope(DADIza& zip, bool collect) : Zip(zip) {
        Zip.FServicedEntry = nullptr;
        Zip.FCollectEntryMessages = collect;
      }
      ~TCollectScope() { Zip.FCollectEntryMessages = false; }
    } collect(*this, report);
    FEntryLines.SetFolder(TempDir);
    TCallTextsScope texts;
    const std::string temp = TempDir;
    FillUnzipOptions(TUnzipUse::TestArchive, archiveName, temp);
    // Not quiet, the engine also says the line of each entry that passes, which the report
    // has too unless the caller wants only what failed. OnMessage does not hear those lines
    // (see RelayOutput): it hears what the quiet test says.
    if (report && FTestGoodEntryLines) UnzipOptions.fQuiet = 0;
    code = RunEngineCall(ajTest);
  }
  FTestResult = code;
  CheckUnzipResult(code, false);
  if (OnTestMessage) {
    switch (code) {
    case 2: ReportEntryMessages(); break;
    case 3: OnTestMessage(CurrentArchive, "", LoadZipString(SSevereErrorsInZip)); break;
    case 9: OnTestMessage(CurrentArchive, "", LoadZipString(SProbablyNotAZip)); break;
    case 51: OnTestMessage(CurrentArchive, "", LoadZipString(SUnexpectedEof)); break;
    default: break;
    }
  }
  if (OnMessage) OnMessage("\r\n");
}

// The engine's lines about the entries of a failing test reach OnTestMessage, each with its
// entry's exact name, in the archive's order.
void DADIza::ReportEntryMessages() {
  struct TPassEnd {
    DADIza& Zip;
    ~TPassEnd() {
      Zip.FPerFileTest = false;
      CurrentEntry.clear();
    }
  } passEnd{*this};
  FPerFileTest = true;
  FEntryLines.ForEach([this](const std::string& entry, const std::string* line) {
    CurrentEntry = entry;
    OnTestMessage(CurrentArchive, CurrentEntry, line ? *line : RelayedPassLine(entry));
  });
}

void DADIza::RemoveFile(std::string archiveName, std::string entryName) {
  RollBackInterruptedRename(archiveName, OnMessage);
  if (Trim(archiveName).empty()) throw ENoFileSpecified("[DE1] No filename specified");
  CurrentArchive = archiveName;
  CurrentEntry = entryName;
  const std::string pattern = MakeDeletePattern(entryName);
  const std::string temp = TempDir;
  ZipCall(MakeZipOptions(TZipUse::RemoveFile, temp.c_str(), CompressionLevel), archiveName, pattern);
}

void DADIza::CreateEmpty(std::string archiveName) {
  const std::string archive = AbsolutePath(archiveName);
  // Without a temporary folder of the caller's, the system's: the root folder takes no
  // file from an ordinary user.
  const std::string folder = TempDir.empty() ? os::TempFolder() : TempDir;
  // The placeholder's entry name must be none of the archive's: it is removed again.
  std::string leaf = "void.tmp";
  if (FilePresent(archive)) {
    TArchiveItems items;
    struct TListingEnd {
      DADIza& Zip;
      ~TListingEnd() { Zip.Listing = nullptr; }
    } listingEnd{*this};
    try {
      List(archive, items);
    } catch (const EArchiveException&) {
      // Adding the placeholder reports what is wrong with the archive, as it always has.
    }
    const auto taken = [&items](const std::string& name) {
      return std::any_of(items.begin(), items.end(), [&name](const auto& item) { return item->FullName() == name; });
    };
    for (unsigned n = 1; taken(leaf); ++n) leaf = "void-" + std::to_string(n) + ".tmp";
  }
  const TPlaceholderFile placeholder(folder, leaf);
  AddFile(archive, placeholder.Name());
  RemoveFile(archive, leaf);
}

void DADIza::ExtractAll(std::string archiveName, std::string destFolder) {
  RollBackInterruptedRename(archiveName, OnMessage);
  CurrentArchive = archiveName;
  CurrentEntry.clear();
  std::int32_t code = 0;
  if (DirectoryPresent(destFolder)) code = ResultDestinationExists;
  if (!FilePresent(archiveName)) code = ResultArchiveMissing;
  if (code == 0) {
    const std::string dest = WithoutTrailingDelimiter(destFolder);
    TDestinationFolders made(dest);
    TCallTextsScope texts;
    FillUnzipOptions(TUnzipUse::ExtractAll, archiveName, dest);
    code = RunEngineCall(ajExtractAll);
    if (code == 0 || code == 1) made.Keep();
  }
  CheckUnzipResult(code, true);
}

void DADIza::AddFolder(std::string folder, std::string archiveName) {
  folder = WithoutTrailingDelimiter(folder);
  CurrentArchive = archiveName;
  CurrentEntry.clear();
  if (Trim(archiveName).empty()) throw ENoFileSpecified("[1] No filename specified");
  if (Trim(folder).empty()) throw ENoFileSpecified("[2] No filename specified");
  if (!DirectoryPresent(folder)) throw EPathExist("[3] Path " + folder + " doesn't exist");
  if (FilePresent(archiveName)) throw EFileExist("[4] File " + archiveName + " already exist");
  InitZipEngine();
  // The engine runs inside the folder: a relative archive name still means the current one.
  const std::string archive = AbsolutePath(archiveName);
  ZipCall(MakeZipOptions(TZipUse::AddFolder, nullptr, CompressionLevel), archive, ".", &folder);
}

// ---- GlobalZip -------------------------------------------------------------------------

TGlobalZipScope::TGlobalZipScope() {
  if (GlobalZip) throw Exception("The zip back end exists already");
  // Without TZ the C library looks at /etc/localtime again for every time conversion: one
  // system call per entry of an archive. Naming the same file once spares them. This runs
  // in main() before any other thread, where changing the environment is safe.
  if (!std::getenv("TZ")) setenv("TZ", ":/etc/localtime", 0);
  FZip = std::make_unique<DADIza>();
  GlobalZip = FZip.get();
}

TGlobalZipScope::~TGlobalZipScope() {
  GlobalZip = nullptr;
  FZip.reset();
  CurrentArchive.clear();
  CurrentEntry.clear();
}

} // namespace dv
