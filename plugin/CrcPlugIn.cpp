#include "plugin/CrcPlugIn.h"

#include <cstring>

#include "platform/FaultTrap.h"
#include "platform/FileSystem.h"
#include "platform/UiHooks.h"

namespace dv {
namespace {

constexpr const char* SFunctionNotFound = "Function %1 not found in ";

// A text the plug-in returned, measured inside the trap so that an unreadable pointer
// faults there; copied afterwards.
struct TForeignText {
  const char* Text = nullptr;
  std::size_t Length = 0;

  void Measure() { Length = Text ? std::strlen(Text) : 0; }
  std::string Copy() const { return Text ? std::string(Text, Length) : std::string(); }
};

template <class T>
T ExportOf(os::TLibraryHandle library, const char* name) {
  return reinterpret_cast<T>(os::FindExport(library, name));
}

} // namespace

bool TSignatureResult::HasErrorText() const {
  for (unsigned char c : ErrorText)
    if (c > 32) return true;
  return false;
}

TCrcPlugIn::TCrcPlugIn() { SetPath(""); }

TCrcPlugIn::~TCrcPlugIn() { Unload(); }

void TCrcPlugIn::SetFileName(const std::string& fileName) {
  auto slash = fileName.find_last_of(os::PathDelimiter);
  FFileName = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  Load();
}

void TCrcPlugIn::SetPath(const std::string& path) {
  if (path.empty()) {
    FPath.clear();
  } else if (os::IsDirectory(path)) {
    FPath = path.back() == os::PathDelimiter ? path : path + os::PathDelimiter;
  } else {
    ui::ShowErrorBox(SErrorBoxTitle, FormatMessage1(SPlugInPathNotFound, path));
  }
}

void TCrcPlugIn::Load() {
  std::string error;
  os::TLibraryHandle opened = os::OpenLibrary(FPath + FFileName, error);
  // One reference at a time: the library held before is released once the new one is open,
  // so loading the same library again keeps it mapped.
  if (FHandle) os::ReleaseLibrary(FHandle);
  FHandle = opened;
  FLastOpenError = error;
  if (!FHandle) throw EDllNotFound(FormatMessage1(SPlugInNotFound, FFileName));
  if (!IsSignatureLibrary()) throw ENotACrcDll(SNotACrcDll);
  BindFunctions();
  ReadInfo();
}

void TCrcPlugIn::Unload() {
  if (FHandle) os::ReleaseLibrary(FHandle);
  FHandle = nullptr;
}

bool TCrcPlugIn::IsSignatureLibrary() {
  auto getDllType = ExportOf<dv_TextFunction>(FHandle, "dv_GetDllType");
  if (!getDllType) return false;
  return CallText(getDllType, "dv_GetDllType") == DV_PLUGIN_TYPE;
}

void TCrcPlugIn::BindFunctions() {
  if (!FHandle) Load();
  auto bind = [this](auto& field, const char* name) {
    auto address = ExportOf<std::remove_reference_t<decltype(field)>>(FHandle, name);
    if (!address) throw EFunctionNotFound(FormatMessage1(SFunctionNotFound, name) + FFileName);
    field = address;
  };
  bind(FGetSignature, "dv_GetSignature");
  bind(FGetPlugInName, "dv_GetPlugInName");
  bind(FGetAuthor, "dv_GetAuthor");
  bind(FGetVersion, "dv_GetVersion");
  bind(FGetDescription, "dv_GetDescription");
  bind(FGetWebPage, "dv_GetWebPage");
  bind(FGetEmail, "dv_GetEmail");
  bind(FGetDllInterfaceVersion, "dv_GetDllInterfaceVersion");
}

void TCrcPlugIn::ReadInfo() {
  FInterfaceVersion = CallText(FGetDllInterfaceVersion, "dv_GetDllInterfaceVersion");
  FPlugInName = CallText(FGetPlugInName, "dv_GetPlugInName");
  FAuthor = CallText(FGetAuthor, "dv_GetAuthor");
  FVersion = CallText(FGetVersion, "dv_GetVersion");
  FDescription = CallText(FGetDescription, "dv_GetDescription");
  FWebPage = CallText(FGetWebPage, "dv_GetWebPage");
  FEmail = CallText(FGetEmail, "dv_GetEmail");
}

std::string TCrcPlugIn::CallText(dv_TextFunction function, const char* name) const {
  if (!function) throw EFunctionNotFound(FormatMessage1(SFunctionNotFound, name) + FFileName);
  TForeignText text;
  int fault = os::Trapped([&] {
    text.Text = function();
    text.Measure();
  });
  if (fault) RaiseFault(name, fault);
  return text.Copy();
}

TSignatureResult TCrcPlugIn::CallSignature(const std::string& fileName) const {
  if (!FGetSignature)
    throw EFunctionNotFound(FormatMessage1(SFunctionNotFound, "dv_GetSignature") + FFileName);
  static const char empty[] = "";
  TForeignText signature, format{empty}, comment{empty}, errorText{empty};
  std::int64_t size = 0;
  const char* name = fileName.c_str();
  dv_SignatureFunction function = FGetSignature;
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

std::vector<std::string> PlugInFileNames(const std::string& folder) {
  auto endsWith = [](const std::string& name, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    if (name.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      char c = name[name.size() - n + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != suffix[i]) return false;
    }
    return true;
  };
  std::vector<std::string> names;
  for (auto& name : os::FolderEntries(folder))
    if (endsWith(name, ".dll") || endsWith(name, ".so")) names.push_back(std::move(name));
  return names;
}

void TCrcPlugIn::RaiseFault(const char* function, int signal) const {
  throw EPlugInFault("Plug in " + FFileName + " crashed in " + function + ": " + os::FaultName(signal));
}

} // namespace dv
