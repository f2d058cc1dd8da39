#pragma once
// The plug-in loader: holds at most one open signature plug-in, checks its type text, binds
// its exports in a fixed order and keeps copies of its seven description texts. Every call
// into the plug-in runs under the fault trap, so a crashing plug-in becomes an exception.

#include <cstdint>
#include <string>
#include <vector>

#include "examples/dv_plugin.h"
#include "platform/Exception.h"
#include "platform/Library.h"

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

// A plug-in crashed inside one of its functions; the message names the library, the
// function and the fault.
class EPlugInFault : public Exception {
public:
  using Exception::Exception;
};

// Translatable message texts.
inline constexpr const char* SPlugInNotFound = "Plug in %1 not found.";
inline constexpr const char* SNotACrcDll = "Not a dravonel crc dll";
inline constexpr const char* SPlugInPathNotFound = "Plug in path [%1] not found.";
// Title of the box the folder setter shows.
inline constexpr const char* SErrorBoxTitle = "Erreur";

// What one signature call returned, copied out of the plug-in.
struct TSignatureResult {
  std::string Signature;
  std::string Format;
  std::int64_t Size = 0;
  std::string Comment;
  std::string ErrorText;

  // True when the error text holds a character above the space: it is to be shown.
  bool HasErrorText() const;
};

class TCrcPlugIn {
public:
  TCrcPlugIn();
  // Releases the library that is open, if any.
  ~TCrcPlugIn();
  TCrcPlugIn(const TCrcPlugIn&) = delete;
  TCrcPlugIn& operator=(const TCrcPlugIn&) = delete;

  // The open library; null when nothing is open.
  os::TLibraryHandle Handle() const { return FHandle; }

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

  // The bound entry point of dv_GetSignature; null until first bound.
  dv_SignatureFunction GetSignature() const { return FGetSignature; }

  // Opens Path + FileName, checks, binds and reads the texts. Raises EDllNotFound,
  // ENotACrcDll, EFunctionNotFound, or EPlugInFault when the plug-in crashes. A library
  // that opened stays open (Handle) even when a later step refuses it.
  void Load();
  // Releases the open library; the texts, entry points, FileName and Path stay.
  void Unload();

  // The steps of Load after the open.
  bool IsSignatureLibrary();
  void BindFunctions();
  void ReadInfo();

  // dlerror's text for the last open that failed; empty after an open that succeeded.
  const std::string& LastOpenError() const { return FLastOpenError; }

  // Calls the bound dv_GetSignature under the fault trap with the outputs preset (empty
  // texts, size 0) and the reserved argument 0, and copies what came back.
  // Raises EPlugInFault when the plug-in crashes, EFunctionNotFound when nothing is bound.
  TSignatureResult CallSignature(const std::string& fileName) const;

private:
  std::string CallText(dv_TextFunction function, const char* name) const;
  [[noreturn]] void RaiseFault(const char* function, int signal) const;

  os::TLibraryHandle FHandle = nullptr;
  dv_TextFunction FGetPlugInName = nullptr;
  dv_TextFunction FGetAuthor = nullptr;
  dv_TextFunction FGetVersion = nullptr;
  dv_TextFunction FGetDescription = nullptr;
  dv_TextFunction FGetDllInterfaceVersion = nullptr;
  dv_TextFunction FGetWebPage = nullptr;
  dv_TextFunction FGetEmail = nullptr;
  std::string FFileName;
  std::string FPath;
  std::string FInterfaceVersion;
  std::string FPlugInName;
  std::string FAuthor;
  std::string FVersion;
  std::string FDescription;
  std::string FWebPage;
  std::string FEmail;
  dv_SignatureFunction FGetSignature = nullptr;
  std::string FLastOpenError;
};

// The entries of a folder that the tester lists: every name ending in ".dll" or ".so", the
// extension compared without regard to case, folders included, in byte order.
std::vector<std::string> PlugInFileNames(const std::string& folder = ".");

} // namespace dv
