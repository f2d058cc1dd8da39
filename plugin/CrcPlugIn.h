#pragma once
// The plug-in loader: holds at most one open signature plug-in, checks its type text, binds
// its exports in a fixed order and keeps copies of its seven description texts. By default
// the library lives in a host process of its own (plugin/PlugInLibrary.h), so that a plug-in
// that crashes, exits, hangs or prints becomes a message; in-process loading stays for
// debugging a plug-in.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "examples/dv_plugin.h"
#include "platform/Exception.h"
#include "platform/Library.h"
#include "plugin/PlugInLibrary.h"

namespace dv {

class EDllNotFound : public Exception {
public:
  using Exception::Exception;
};

class ENotACrcDll : public Exception {
public:
  using Exception::Exception;
};

class EFunctionNotFound : public Exception {
public:
  using Exception::Exception;
};

// Translatable message texts.
inline constexpr const char* SPlugInNotFound = "Plug in %1 not found.";
inline constexpr const char* SNotACrcDll = "Not a dravonel crc dll";
inline constexpr const char* SPlugInPathNotFound = "Plug in path [%1] not found.";
// Title of the box the folder setter shows.
inline constexpr const char* SErrorBoxTitle = "Erreur";

// Where the plug-in's code runs.
enum class TPlugInIsolation { HostProcess, InProcess };

// An export's address in the process that holds the library; 0 when not bound.
using TExportAddress = std::uint64_t;

class TCrcPlugIn {
public:
  explicit TCrcPlugIn(TPlugInIsolation isolation = TPlugInIsolation::HostProcess);
  // Releases the library that is open, if any.
  ~TCrcPlugIn();
  TCrcPlugIn(const TCrcPlugIn&) = delete;
  TCrcPlugIn& operator=(const TCrcPlugIn&) = delete;

  // The open library; null when nothing is open (also once its host has ended).
  os::TLibraryHandle Handle() const { return FLibrary->Holds() ? FHandle : nullptr; }

  // The library's file name without any folder part.
  const std::string& FileName() const { return FFileName; }
  // Stores the part after the last '/' and loads it at once; whatever Load raises passes
  // through, and the new name stays stored.
  void SetFileName(const std::string& fileName);

  // The folder to load from: empty, or a folder that existed when it was set, ending in '/'.
  const std::string& Path() const { return FPath; }
  // Empty clears it; an existing folder is stored with a trailing '/'; anything else keeps
  // the old folder and shows the error box "Plug in path [%1] not found.". Never raises.
  void SetPath(const std::string& path);

  // Copies of the plug-in's texts from the last ReadInfo.
  const std::string& InterfaceVersion() const { return FInterfaceVersion; }
  const std::string& PlugInName() const { return FPlugInName; }
  const std::string& Author() const { return FAuthor; }
  const std::string& Version() const { return FVersion; }
  const std::string& Description() const { return FDescription; }
  const std::string& WebPage() const { return FWebPage; }
  const std::string& Email() const { return FEmail; }

  // The bound entry point of dv_GetSignature; 0 until first bound.
  TExportAddress GetSignature() const { return FGetSignature; }

  // Opens Path + FileName, checks, binds and reads the texts. Raises EDllNotFound (also for
  // a folder, pipe, socket or device of that name), ENotACrcDll, EFunctionNotFound, or
  // EPlugInFault when the plug-in crashes, exits or does not answer in time. A library that
  // opened stays open (Handle) even when a later step refuses it, unless its host ended.
  void Load();
  // Releases the open library; the texts, entry points, FileName and Path stay.
  void Unload();

  // The steps of Load after the open.
  bool IsSignatureLibrary();
  void BindFunctions();
  void ReadInfo();

  // The system's reason for the last open that failed; empty after an open that succeeded.
  const std::string& LastOpenError() const { return FLastOpenError; }

  // Calls the bound dv_GetSignature with the outputs preset (empty texts, size 0) and the
  // reserved argument 0, and copies what came back. A library released since, or whose
  // host ended, is opened again first. Raises EPlugInFault when the plug-in crashes, exits
  // or does not answer in time, EPlugInCancelled after Cancel(), EFunctionNotFound when
  // nothing is bound.
  TSignatureResult CallSignature(const std::string& fileName);

  // Stops the call in progress, from a handler that runs while it waits (hosted only).
  void Cancel() { FLibrary->Cancel(); }
  // Time limits of the calls (hosted only).
  void SetLimits(const TCallLimits& limits) { FLibrary->SetLimits(limits); }
  const TCallLimits& Limits() const { return FLibrary->Limits(); }
  // What the plug-in wrote to its standard output and error since the last take (hosted
  // only; in process it goes to ours).
  std::string TakeOutput() { return FLibrary->TakeOutput(); }
  TPlugInIsolation Isolation() const { return FIsolation; }

  // The Windows code page of the open library's texts, 0 for the system's own. The texts
  // above keep the plug-in's bytes; ForDisplay gives them in the system's character set.
  unsigned TextCodePage() const { return FLibrary->TextCodePage(); }
  std::string ForDisplay(const std::string& text) const;
  // The file name the last signature call passed to the plug-in (see TPlugInLibrary).
  const std::string& PassedName() const { return FLibrary->PassedName(); }

private:
  TPlugInIsolation FIsolation;
  std::unique_ptr<TPlugInLibrary> FLibrary;
  os::TLibraryHandle FHandle = nullptr;
  TExportAddress FGetPlugInName = 0;
  TExportAddress FGetAuthor = 0;
  TExportAddress FGetVersion = 0;
  TExportAddress FGetDescription = 0;
  TExportAddress FGetDllInterfaceVersion = 0;
  TExportAddress FGetWebPage = 0;
  TExportAddress FGetEmail = 0;
  std::string FFileName;
  std::string FPath;
  std::string FInterfaceVersion;
  std::string FPlugInName;
  std::string FAuthor;
  std::string FVersion;
  std::string FDescription;
  std::string FWebPage;
  std::string FEmail;
  TExportAddress FGetSignature = 0;
  std::string FLastOpenError;
};

// The entries of a folder that the tester lists: every name ending in ".dll" or ".so", the
// extension compared without regard to case, folders included, in byte order.
std::vector<std::string> PlugInFileNames(const std::string& folder = ".");

} // namespace dv
