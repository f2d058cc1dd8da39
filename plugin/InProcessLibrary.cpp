// The plug-in in this process: dlopen, and every call under the fault trap.

#include <cstring>

#include "platform/FaultTrap.h"
#include "platform/Library.h"
#include "plugin/PlugInLibrary.h"
#include "plugin/WindowsHost.h"
#include "examples/dv_plugin.h"

namespace dv {
namespace {

// A text the plug-in returned, measured inside the trap so that an unreadable pointer
// faults there; copied afterwards.
struct TForeignText {
  const char* Text = nullptr;
  std::size_t Length = 0;

  void Measure() { Length = Text ? std::strlen(Text) : 0; }
  std::string Copy() const { return Text ? std::string(Text, Length) : std::string(); }
};

class TInProcessLibrary : public TPlugInLibrary {
public:
  ~TInProcessLibrary() override { Release(); }

  std::uint64_t Open(const std::string& path, std::string& reason) override {
    // A Windows library runs in its host under Wine only; the system's loader would just
    // call it an invalid file.
    TLibraryFileFormat format = LibraryFileFormat(path);
    if (format.Format != TLibraryFormat::Native) {
      Release();
      reason = format.Format == TLibraryFormat::Windows32 ? "a 32-bit Windows DLL: it runs in the plug-in host only"
                                                          : format.Reason;
      return 0;
    }
    os::TLibraryHandle opened = os::OpenLibrary(path, reason);
    // One reference at a time: the library held before is released once the new one is
    // open, so loading the same library again keeps it mapped.
    Release();
    FHandle = opened;
    return reinterpret_cast<std::uintptr_t>(opened);
  }

  std::vector<std::uint64_t> FindExports(const std::vector<const char*>& names) override {
    std::vector<std::uint64_t> addresses;
    for (const char* name : names) addresses.push_back(reinterpret_cast<std::uintptr_t>(os::FindExport(FHandle, name)));
    return addresses;
  }

  void CallTexts(const std::vector<const char*>& names, const TTextSink& take) override {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto function = reinterpret_cast<dv_TextFunction>(os::FindExport(FHandle, names[i]));
      if (!function) throw EPlugInHostError(std::string("export ") + names[i] + " not found");
      TForeignText text;
      int fault = os::Trapped([&] {
        text.Text = function();
        text.Measure();
      });
      if (fault) RaiseFault(names[i], fault);
      take(i, text.Copy());
    }
  }

  TSignatureResult CallSignature(const std::string& fileName) override {
    auto function = reinterpret_cast<dv_SignatureFunction>(os::FindExport(FHandle, "dv_GetSignature"));
    if (!function) throw EPlugInHostError("export dv_GetSignature not found");
    static const char empty[] = "";
    TForeignText signature, format{empty}, comment{empty}, errorText{empty};
    std::int64_t size = 0;
    FPassedAsGiven = fileName;
    const char* name = fileName.c_str();
    int fault = os::Trapped([&] {
      signature.Text = function(name, 0, &format.Text, &size, &comment.Text, &errorText.Text);
      signature.Measure();
      format.Measure();
      comment.Measure();
      errorText.Measure();
    });
    if (fault) RaiseFault("dv_GetSignature", fault);
    TSignatureResult result;
    result.Signature = signature.Copy();
    result.Format = format.Copy();
    result.Size = size;
    result.Comment = comment.Copy();
    result.ErrorText = errorText.Copy();
    return result;
  }

  void Release() override {
    if (FHandle) os::ReleaseLibrary(FHandle);
    FHandle = nullptr;
  }

  bool Holds() const override { return FHandle != nullptr; }

private:
  [[noreturn]] void RaiseFault(const char* function, int signal) const {
    throw EPlugInFault("Plug in " + FDisplayName + " crashed in " + function + ": " + os::FaultName(signal));
  }

  os::TLibraryHandle FHandle = nullptr;
};

} // namespace

std::unique_ptr<TPlugInLibrary> MakeInProcessLibrary() { return std::make_unique<TInProcessLibrary>(); }

} // namespace dv
