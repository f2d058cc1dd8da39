#pragma once
// The zip back end. DADIza compresses nothing itself: it fills the engines' records, runs
// one engine call at a time on a worker thread while the caller's thread keeps the user
// interface alive, and turns the engine's result code into nothing or an archive exception.
//
// The engines' callbacks carry no context, so they reach the archive object through the
// process-wide GlobalZip. A program creates GlobalZip once, before its first archive
// operation, and frees it at exit, by holding a TGlobalZipScope in main():
//
//     int main() {
//       dv::TGlobalZipScope zip;          // GlobalZip exists from here ...
//       dv::GlobalZip->OnMessage = ...;
//       dv::GlobalZip->List(name, items);
//     }                                   // ... to here
//
// Only one archive operation may be in progress at a time, also not one started from a
// window message handled during another's wait. Event handlers (OnMessage, OnTestMessage)
// run on the worker thread and must not wait for the user-interface thread; lines that wait
// for a call's outcome (Test's report of its entries, what ExtractFile holds back while a
// name may yet be found in another case) reach them from the calling thread afterwards.

#include "archive/Archive.h"
#include "archive/EntryLines.h"
#include "engine/ZipEngine.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dv {

// The engine call a worker makes.
enum TArchiveJob : std::uint8_t {
  ajExtractAll = 0, // unzip, every entry, options as the caller filled them
  ajTest = 1,       // the same call
  ajList = 2,       // the same call
  ajZip = 3,        // ZpArchive with ZipFileCount, ZipFileName, ZipFileNames
  ajUnzipOne = 4,   // unzip the entries matching UnzipOneName
};

// Makes one engine call on a thread of its own, which starts at once. Terminated() is the
// completion signal: it is set after ReturnValue() and the failure are stored and publishes
// them (release here, acquire in Terminated()). Every end of the call wakes a
// dv::ui::WaitUntil that sleeps.
class TArchiveThread final {
public:
  explicit TArchiveThread(TArchiveJob job);
  // Waits for the call to end: the records and texts it reads belong to the caller.
  ~TArchiveThread();
  TArchiveThread(const TArchiveThread&) = delete;
  TArchiveThread& operator=(const TArchiveThread&) = delete;

  const TArchiveJob Job;

  bool Terminated() const noexcept { return FTerminated.load(std::memory_order_acquire); }
  // The engine's result code; 0 when the call raised, except that running out of memory
  // gives the engine's out-of-memory result. Read only once Terminated() holds.
  std::int32_t ReturnValue() const noexcept { return FReturnValue; }
  // Whether the engine call raised (other than out of memory), and the message of what it
  // raised.
  bool Failed() const noexcept { return FFailed; }
  const std::string& FailureMessage() const noexcept { return FFailureMessage; }
  // Blocks until the thread has ended.
  void WaitFor();

private:
  void Execute() noexcept;
  void Terminate() noexcept;

  std::int32_t FReturnValue = 0;
  bool FFailed = false;
  std::string FFailureMessage;
  std::atomic<bool> FTerminated{false};
  std::thread FThread; // last: starts once everything above exists
};

class DADIza : public TArchive {
public:
  // Registers the unzip callbacks and initialises the zip engine.
  DADIza();
  ~DADIza() override;

  void List(std::string archiveName, TArchiveItems& items) override;
  void ExtractFile(std::string archiveName, std::string entryName, std::string destFolder, bool withPath) override;
  void AddFile(std::string archiveName, std::string fileName) override;
  void Test(std::string archiveName) override;
  void RenameEntries(std::string archiveName, TRenameRequests& renames, std::uintptr_t reserved) override;
  void RemoveFile(std::string archiveName, std::string entryName) override;
  void CreateEmpty(std::string archiveName) override;
  void ExtractAll(std::string archiveName, std::string destFolder) override;
  void AddFolder(std::string folder, std::string archiveName) override;

  // The zip engine's delete pattern for an entry name: '[' and '-' escaped, every byte
  // above 0x7F bracketed so that it matches only itself.
  static std::string MakeDeletePattern(const std::string& name);
  // The same between two given code pages (0 ANSI, 1 OEM, or Windows numbers). Where both
  // have one character set (a UTF-8 system) the bytes are only bracketed: the single-byte
  // substitutions and the conversion would break multi-byte names.
  static std::string MakeDeletePattern(const std::string& name, unsigned ansiCodePage, unsigned oemCodePage);

  // Nothing, or the exception of the result tables with CurrentArchive and CurrentEntry.
  void CheckZipResult(std::int32_t code);
  void CheckUnzipResult(std::int32_t code, bool strict);

  void SetupUnzipCallbacks();
  void InitZipEngine();

  // Engine text to the events: trimmed, line feeds removed; to OnTestMessage with the
  // current names during Test's per-entry pass, else to OnMessage.
  void RelayOutput(std::string_view text);
  // Appends one item for an entry the unzip engine lists to Listing.
  void AddListingItem(std::uint64_t size, const std::string& entryName, std::uint32_t crc);

  // The worker of the last engine call; it has always ended when an operation returns.
  std::unique_ptr<TArchiveThread> FThread;
  bool FPerFileTest = false;
  // The result code of the last Test's check of the whole archive (100: the archive is
  // missing). Test raises only for some failing codes and reports the others through its
  // events; a caller that needs a verdict reads it here.
  std::int32_t FTestResult = 0;
  // Whether the report of a failing Test (result 2) through OnTestMessage has the lines of
  // the entries that passed too, as it has by default. A caller that shows only what failed
  // clears it; the engine is then not asked for those lines at all.
  bool FTestGoodEntryLines = true;
  // False: operations call the engines on the caller's thread.
  bool FUseThread = true;

private:
  friend struct TEngineCallbacks;
  friend class TArchiveThread;

  // Runs the engine call of `job` as the operation filled the records, and gives its
  // result code. Guarded: an exception that leaves the message processing ends the wait
  // with ResultWaitInterrupted; unguarded, it propagates. Either way the abandoned call is
  // asked to stop and has ended before this returns.
  std::int32_t RunEngineCall(TArchiveJob job, bool guarded = true);
  // The zip engine steps shared by AddFile, RemoveFile and AddFolder. With a source folder,
  // the engine runs while that folder is current.
  void ZipCall(const TZipOptions& options, const std::string& archiveName, const std::string& name,
               const std::string* sourceFolder = nullptr);
  void ReportEntryMessages();
  // One engine call that extracts the entries matching `pattern` exactly.
  std::int32_t ExtractMatching(const std::string& archiveName, const std::string& pattern,
                               const std::string& extractDir, bool withPath);
  // The names of the entries that match `pattern` with ASCII letters folded, by the unzip
  // engine's own matching, each once, in the archive's order.
  std::vector<std::string> CaseFoldedMatches(const std::string& archiveName, const std::string& pattern);

  // An exception raised by an event handler inside an engine callback. It cannot cross the
  // engine, so the callback keeps it, tells the engine to stop, and the call raises it
  // once the engine has returned.
  std::exception_ptr FEventFailure;
  // Set while an abandoned call is asked to stop; read by the engines' service callback.
  std::atomic<bool> FStopRequested{false};
  // Test's pass: while collecting, the entry the engine works on (from its service
  // callback) and the engine's lines about the entries, in the engine's order.
  bool FCollectEntryMessages = false;
  // The name the engine serviced last: it stays valid until the next service callback, and
  // is copied only for a line about that entry.
  const char* FServicedEntry = nullptr;
  TEntryLines FEntryLines;
  // Where OnMessage's lines wait while set: ExtractFile holds back what the engine says
  // about a name that may yet be found without regard to case.
  std::vector<std::string>* FHeldMessages = nullptr;
};

// The process-wide zip back end; null outside a TGlobalZipScope.
extern DADIza* GlobalZip;

// Process-wide engine state, shared without locks by the operation in progress and its
// worker (hence one operation at a time).
extern std::string CurrentArchive; // copied into raised exceptions, passed to OnTestMessage
extern std::string CurrentEntry;   // empty for whole-archive operations
extern TUnzipOptions UnzipOptions; // filled before each unzip call
extern TUnzipCallbacks UnzipCallbacks;
extern TZipCallbacks ZipCallbacks;
extern std::int32_t ZipFileCount;
// Texts of the call in progress. They point into buffers that the operation owns for the
// length of the call; null between calls.
extern const char* ZipFileName;
extern const char* const* ZipFileNames;
extern const char* UnzipOneName;

// Owns GlobalZip for its lifetime. Creating a second one while one exists raises
// dv::Exception; on exit it frees GlobalZip and clears CurrentArchive and CurrentEntry.
class TGlobalZipScope {
public:
  TGlobalZipScope();
  ~TGlobalZipScope();
  TGlobalZipScope(const TGlobalZipScope&) = delete;
  TGlobalZipScope& operator=(const TGlobalZipScope&) = delete;

private:
  std::unique_ptr<DADIza> FZip;
};

} // namespace dv
