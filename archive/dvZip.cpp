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

#include <array>
#include <cerrno>
#include <cstdio>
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

std::string ReplaceAll(const std::string& text, char what, const std::string& by) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c == what) result += by;
    else result += c;
  }
  return result;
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

// An entry name as the unzip engine matches it: the zip format's '/' and a literal '['.
std::string EntryPattern(const std::string& entryName) {
  std::string pattern = entryName;
  for (char& c : pattern)
    if (c == '\\') c = '/';
  return ReplaceAll(pattern, '[', "[[]");
}

// '[' and '-' stand for themselves in the zip engine's patterns only inside brackets.
std::string EscapeForZipEngine(const std::string& name) {
  return ReplaceAll(ReplaceAll(name, '[', "[[]"), '-', "[-]");
}

// The folder part of an entry name as a caller gives it, '\' or '/' separating folders.
std::string EntryFolderPart(const std::string& entryName) {
  const std::size_t at = entryName.find_last_of("/\\");
  if (at == std::string::npos) return {};
  std::string folder = entryName.substr(0, at + 1);
  for (char& c : folder)
    if (c == '\\') c = '/';
  return folder;
}

std::string AbsolutePath(const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  std::string current = os::CurrentFolder();
  if (current.empty()) return name;
  return WithTrailingDelimiter(current) + name;
}

// The columns of the unzip option record that differ between the uses.
enum class TUnzipUse { List, ExtractFile, TestArchive, TestEntry, ExtractAll };

struct TUnzipColumn {
  std::int32_t fQuiet, ntflag, nvflag, nfflag, ndflag, noflag, C_flag;
};

constexpr TUnzipColumn UnzipColumn(TUnzipUse use) {
  switch (use) {
  case TUnzipUse::List: return {2, 0, 1, 1, 0, 0, 0};
  case TUnzipUse::ExtractFile: return {1, 0, 0, 0, 0, 1, 1};
  case TUnzipUse::TestArchive: return {1, 1, 0, 0, 0, 0, 1};
  case TUnzipUse::TestEntry: return {2, 1, 0, 0, 0, 0, 1};
  case TUnzipUse::ExtractAll: return {1, 0, 0, 0, 1, 1, 1};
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

// A file that is removed when the scope ends, whatever the outcome.
class TPlaceholderFile {
public:
  explicit TPlaceholderFile(std::string name) : FName(std::move(name)) {
    // An existing file is emptied; when none can be made, adding it reports the failure.
    const int fd = open(FName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
  }
  ~TPlaceholderFile() { os::RemoveFile(FName); }
  TPlaceholderFile(const TPlaceholderFile&) = delete;
  TPlaceholderFile& operator=(const TPlaceholderFile&) = delete;

  const std::string& Name() const noexcept { return FName; }

private:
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

std::int32_t CallEngine(TArchiveJob job) {
  switch (job) {
  case ajExtractAll:
  case ajTest:
  case ajList:
    return Wiz_SingleEntryUnzip(0, nullptr, 0, nullptr, &UnzipOptions, &UnzipCallbacks);
  case ajZip:
    return ZpArchive(ZipFileCount, ZipFileName, ZipFileNames);
  case ajUnzipOne:
    return Wiz_SingleEntryUnzip(1, &UnzipOneName, 0, nullptr, &UnzipOptions, &UnzipCallbacks);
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
  static int EnginePassword(char*, std::int32_t, const char*, const char*) { return 1; }
  static int EngineReplace(char*) { return 1; }
  static int EngineService(const char*, std::uint32_t) {
    DADIza* zip = GlobalZip;
    if (!zip) return 0;
    return zip->FEventFailure || zip->FStopRequested.load(std::memory_order_relaxed) ? 1 : 0;
  }
  static int EngineComment(char*, std::int32_t) { return 0; }
  static void EngineListEntry(std::uint32_t ucsize, std::uint32_t, std::int32_t, std::uint32_t, std::uint32_t,
                              std::uint32_t, std::uint32_t, std::uint32_t, char, const char* name, const char*,
                              std::uint32_t crc, char) {
    if (name) Forward([&](DADIza& zip) { zip.AddListingItem(ucsize, name, crc); });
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
    const std::int32_t code = CallEngine(Job);
    // An event handler's exception counts as raised by the engine call.
    if (GlobalZip && GlobalZip->FEventFailure) std::rethrow_exception(std::exchange(GlobalZip->FEventFailure, nullptr));
    FReturnValue = code;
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

void DADIza::RelayOutput(std::string text) {
  text = Trim(text);
  std::erase(text, '\n');
  // The engines separate folders with '/', which is already the platform's delimiter.
  if (FPerFileTest) {
    if (OnTestMessage) OnTestMessage(CurrentArchive, CurrentEntry, text);
  } else if (OnMessage) {
    OnMessage(text);
  }
}

void DADIza::AddListingItem(std::uint32_t size, const std::string& entryName, std::uint32_t crc) {
  auto item = std::make_shared<TArchiveItem>();
  const std::size_t at = entryName.rfind(os::PathDelimiter);
  item->Name = at == std::string::npos ? entryName : entryName.substr(at + 1);
  item->Path = at == std::string::npos ? std::string(1, os::PathDelimiter) : entryName.substr(0, at + 1);
  item->Size = size;
  char crcText[9];
  std::snprintf(crcText, sizeof crcText, "%08x", static_cast<unsigned>(crc));
  item->CRC = crcText;
  if (Listing) Listing->Add(std::move(item));
}

void DADIza::CheckZipResult(std::int32_t code) { dv::CheckZipResult(code, CurrentArchive, CurrentEntry); }

void DADIza::CheckUnzipResult(std::int32_t code, bool strict) {
  dv::CheckUnzipResult(code, strict, CurrentArchive, CurrentEntry);
}

std::int32_t DADIza::RunEngineCall(TArchiveJob job, bool guarded) {
  FEventFailure = nullptr;
  FStopRequested.store(false, std::memory_order_relaxed);
  if (!FUseThread) {
    const std::int32_t code = CallEngine(job);
    if (FEventFailure) std::rethrow_exception(std::exchange(FEventFailure, nullptr));
    return code;
  }

  FThread.reset();
  try {
    FThread = std::make_unique<TArchiveThread>(job);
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
    // With its path, the entry lands in its own folder below the destination; the engine
    // recreates that folder from the entry name, so it extracts into the destination itself.
    const std::string base = withPath ? WithTrailingDelimiter(destFolder) : destFolder;
    const std::string target = WithoutTrailingDelimiter(base + (withPath ? EntryFolderPart(entryName) : ""));
    CreateDirectoryTree(target);
    const std::string extractDir = withPath ? WithoutTrailingDelimiter(base) : target;
    TCallTextsScope texts;
    FillUnzipOptions(TUnzipUse::ExtractFile, archiveName, extractDir, withPath);
    const std::string oneName = pattern;
    UnzipOneName = oneName.c_str();
    code = RunEngineCall(ajUnzipOne);
  }
  CheckUnzipResult(code, true);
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
  if (!FilePresent(archiveName)) {
    if (OnMessage) OnMessage("File not found");
  } else {
    TCallTextsScope texts;
    const std::string temp = TempDir;
    FillUnzipOptions(TUnzipUse::TestArchive, archiveName, temp);
    code = RunEngineCall(ajTest);
  }
  FTestResult = code;
  CheckUnzipResult(code, false);
  if (OnTestMessage) {
    switch (code) {
    case 2: TestEachEntry(archiveName); break;
    case 3: OnTestMessage(CurrentArchive, "", LoadZipString(SSevereErrorsInZip)); break;
    case 9: OnTestMessage(CurrentArchive, "", LoadZipString(SProbablyNotAZip)); break;
    case 51: OnTestMessage(CurrentArchive, "", LoadZipString(SUnexpectedEof)); break;
    default: break;
    }
  }
  if (OnMessage) OnMessage("\r\n");
}

// Tests the entries one by one so that each one's output reaches OnTestMessage with its name.
void DADIza::TestEachEntry(const std::string& archiveName) {
  TArchiveItems entries; // its items go with it
  struct TPassEnd {
    DADIza& Zip;
    TArchiveItems& Entries;
    ~TPassEnd() {
      Zip.FPerFileTest = false;
      if (Zip.Listing == &Entries) Zip.Listing = nullptr;
    }
  } passEnd{*this, entries};
  List(archiveName, entries);
  FPerFileTest = true;
  for (const auto& item : entries) {
    CurrentEntry = item->FullName();
    TCallTextsScope texts;
    const std::string temp = TempDir;
    FillUnzipOptions(TUnzipUse::TestEntry, archiveName, temp);
    // A name is matched as a pattern: a '[' in it must stand for itself.
    const std::string oneName = EntryPattern(CurrentEntry);
    UnzipOneName = oneName.c_str();
    RunEngineCall(ajUnzipOne, false);
  }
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
  const TPlaceholderFile placeholder(WithTrailingDelimiter(folder) + "void.tmp");
  AddFile(archive, placeholder.Name());
  RemoveFile(archive, "void.tmp");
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
    CreateDirectoryTree(dest);
    TCallTextsScope texts;
    FillUnzipOptions(TUnzipUse::ExtractAll, archiveName, dest);
    code = RunEngineCall(ajExtractAll);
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
  ZipCall(MakeZipOptions(TZipUse::AddFolder, nullptr, CompressionLevel), archiveName, ".", &folder);
}

// ---- GlobalZip -------------------------------------------------------------------------

TGlobalZipScope::TGlobalZipScope() {
  if (GlobalZip) throw Exception("The zip back end exists already");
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
