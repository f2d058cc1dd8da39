#pragma once
// The two ways the loader reaches an open plug-in library: through a host process of its
// own (the default: whatever the plug-in does, the caller's process goes on), or inside
// the caller's process under the fault trap (for plug-in authors who run a debugger).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "plugin/HostProtocol.h"

namespace dv {

// A plug-in's code ended its call abnormally: a fault, an exit, a call that did not
// answer in time. The message names the library and the function (or "while loading").
class EPlugInFault : public Exception {
public:
  using Exception::Exception;
};

// A call did not answer within its time limit.
class EPlugInTimeout : public EPlugInFault {
public:
  using EPlugInFault::EPlugInFault;
};

// A Windows plug-in's function left the stack other than the stdcall convention says: the
// library was built with another convention. The host put its stack right.
class EWrongConvention : public EPlugInFault {
public:
  using EPlugInFault::EPlugInFault;
};

// The user stopped a call that was running.
class EPlugInCancelled : public EPlugInFault {
public:
  using EPlugInFault::EPlugInFault;
};

// The host program could not be started or did not speak the protocol.
class EPlugInHostError : public Exception {
public:
  using Exception::Exception;
};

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

// Time limits of the calls into a hosted plug-in, in milliseconds.
struct TCallLimits {
  // Opening the library (its start-up code runs), looking up exports and each text call.
  int LoadMs = 5'000;
  // One signature call: a plug-in may read a large file.
  int SignatureMs = 60'000;
};

// The nine exports of the signature plug-in contract.
inline constexpr const char* ContractExports[] = {
    "dv_GetDllType",    "dv_GetDllInterfaceVersion", "dv_GetPlugInName", "dv_GetAuthor",   "dv_GetVersion",
    "dv_GetDescription", "dv_GetWebPage",            "dv_GetEmail",      "dv_GetSignature"};

using TTextSink = std::function<void(std::size_t index, std::string text)>;

class TPlugInLibrary {
public:
  virtual ~TPlugInLibrary() = default;

  // The library's name in messages.
  void SetDisplayName(std::string name) { FDisplayName = std::move(name); }
  void SetLimits(const TCallLimits& limits) { FLimits = limits; }
  const TCallLimits& Limits() const { return FLimits; }

  // Opens the library (again, when it is the one held); the library held before is
  // released. Returns its handle, or 0 with the reason when it cannot be opened (nothing is
  // held then). Raises EPlugInFault when its start-up code fails.
  virtual std::uint64_t Open(const std::string& path, std::string& reason) = 0;
  // The addresses of the exports, 0 for a missing one.
  virtual std::vector<std::uint64_t> FindExports(const std::vector<const char*>& names) = 0;
  // Calls the text functions in order, handing each text to `take` before the next call.
  virtual void CallTexts(const std::vector<const char*>& names, const TTextSink& take) = 0;
  // Calls dv_GetSignature with the outputs preset (empty texts, size 0) and reserved 0.
  virtual TSignatureResult CallSignature(const std::string& fileName) = 0;
  virtual void Release() = 0;
  virtual bool Holds() const = 0;
  // What the plug-in wrote to its standard output and error since the last call.
  virtual std::string TakeOutput() { return {}; }
  // The Windows code page of the open library's texts; 0 for the system's own (a native
  // library).
  virtual unsigned TextCodePage() const { return 0; }
  // The file name that the last signature call passed to the plug-in: as given, or as a
  // Windows program would see it for a Windows plug-in.
  virtual const std::string& PassedName() const { return FPassedAsGiven; }
  // Stops a call in progress (from a handler that runs while the call waits).
  virtual void Cancel() {}

  // For the validator, hosted only (in process they raise EPlugInHostError).
  // The figures of the process that holds the library.
  virtual host::THostFigures Measure();
  // Like CallTexts, with a null pointer told apart from an empty text (nullopt).
  virtual std::vector<std::optional<std::string>> CallTextsKeepNull(const std::vector<const char*>& names);
  // dv_GetSignature called from two threads at the same moment.
  virtual std::vector<TSignatureResult> CallSignatureTwice(const std::string& fileName);
  // Closes the library in its holder, running its clean-up code; Open opens it again.
  virtual void Close();

protected:
  std::string FDisplayName;
  TCallLimits FLimits;
  std::string FPassedAsGiven;
};

// dlopen in this process; faults are caught by the trap, hangs and exits are not.
std::unique_ptr<TPlugInLibrary> MakeInProcessLibrary();
// One host process per open library; `hostProgram` empty: the default host (see
// HostProgram()).
std::unique_ptr<TPlugInLibrary> MakeHostedLibrary(std::string hostProgram = {});

// The host program: $DV_HOST, else dvhost beside the running program, else the installed one.
std::string HostProgram();

} // namespace dv
