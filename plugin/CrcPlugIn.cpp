/*
 * Loads one signature plug-in through the TPlugInLibrary chosen at construction, either hosted or
 * in process, and drives it in a fixed order. SetFileName triggers Load, which opens Path plus
 * FileName and checks the dv_GetDllType text against DV_PLUGIN_TYPE. Load then binds the eight
 * exports with one lookup and reads the seven texts with one call. The export addresses held in
 * the F fields are shared by BindFunctions, ReadInfo and CallSignature. ForDisplay converts a
 * stored text out of the library's code page, and PlugInFileNames lists the candidate library
 * files of a folder.
 */
#include "plugin/CrcPlugIn.h"

#include <cstring>

#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/UiHooks.h"

namespace dv {
namespace {

constexpr const char* SFunctionNotFound = "Function %1 not found in ";

// The lookup order of the eight exports after the type check.
constexpr const char* BoundExports[] = {"dv_GetSignature", "dv_GetPlugInName",  "dv_GetAuthor",
                                        "dv_GetVersion",   "dv_GetDescription", "dv_GetWebPage",
                                        "dv_GetEmail",     "dv_GetDllInterfaceVersion"};

// The order in which ReadInfo calls the seven texts.
constexpr const char* InfoTexts[] = {"dv_GetDllInterfaceVersion", "dv_GetPlugInName", "dv_GetAuthor",
                                     "dv_GetVersion",             "dv_GetDescription", "dv_GetWebPage",
                                     "dv_GetEmail"};

} // namespace

// Reading the bytes as unsigned lets UTF-8 and other high bytes count as text, so only spaces and
// control characters are ignored. An error text made only of blanks or newlines therefore means no
// error.
bool TSignatureResult::HasErrorText() const {
  for (unsigned char c : ErrorText)
    if (c > 32) return true;
  return false;
}

TCrcPlugIn::TCrcPlugIn(TPlugInIsolation isolation)
    : FIsolation(isolation),
      FLibrary(isolation == TPlugInIsolation::InProcess ? MakeInProcessLibrary() : MakeHostedLibrary()) {
  // Starts with no folder, so Load opens FFileName as given.
  SetPath("");
}

TCrcPlugIn::~TCrcPlugIn() { Unload(); }

void TCrcPlugIn::SetFileName(const std::string& fileName) {
  // Only the part after the last delimiter is kept, so "a/b/x.so" stores "x.so" and any folder
  // must come from SetPath.
  auto slash = fileName.find_last_of(os::PathDelimiter);
  FFileName = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  // If Load raises, the new name stays stored.
  Load();
}

void TCrcPlugIn::SetPath(const std::string& path) {
  if (path.empty()) {
    FPath.clear();
  } else if (os::IsDirectory(path)) {
    FPath = path.back() == os::PathDelimiter ? path : path + os::PathDelimiter;
  } else {
    // The old folder stays in place, so the next Load uses it.
    ui::ShowErrorBox(SErrorBoxTitle, FormatMessage1(SPlugInPathNotFound, path));
  }
}

void TCrcPlugIn::Load() {
  const std::string name = FPath + FFileName;
  FLibrary->SetDisplayName(FFileName);
  FLastOpenError.clear();
  // Only a regular file (or a link to one) is opened: opening a pipe or a device would
  // block or read a stream.
  std::string reason = os::LibraryFileProblem(name);
  // Stays 0 when the file check fails, which leads to EDllNotFound below.
  std::uint64_t opened = 0;
  if (reason.empty()) {
    opened = FLibrary->Open(name, reason);
  } else {
    // Drops whatever library was open before, so a refused name leaves nothing open.
    FLibrary->Release();
  }
  FHandle = reinterpret_cast<os::TLibraryHandle>(static_cast<std::uintptr_t>(opened));
  // Holds either the file check's reason or the open's own reason; it is empty after a successful
  // open.
  FLastOpenError = reason;
  if (!FHandle) throw EDllNotFound(FormatMessage1(SPlugInNotFound, FFileName));
  // The type check comes before binding, so a foreign library fails with ENotACrcDll rather than
  // with a missing function.
  if (!IsSignatureLibrary()) throw ENotACrcDll(SNotACrcDll);
  BindFunctions();
  ReadInfo();
}

void TCrcPlugIn::Unload() {
  FLibrary->Release();
  FHandle = nullptr;
}

bool TCrcPlugIn::IsSignatureLibrary() {
  // A zero address means the type export is missing; the lookup runs no plug-in code.
  if (FLibrary->FindExports({"dv_GetDllType"}).at(0) == 0) return false;
  std::string type;
  FLibrary->CallTexts({"dv_GetDllType"}, [&](std::size_t, std::string text) { type = std::move(text); });
  return type == DV_PLUGIN_TYPE;
}

void TCrcPlugIn::BindFunctions() {
  // Handle() is also null once a host has ended, so calling this alone loads again first.
  if (!Handle()) Load();
  std::vector<const char*> names(std::begin(BoundExports), std::end(BoundExports));
  // Looking up runs no code of the plug-in: one request finds all eight.
  std::vector<TExportAddress> addresses = FLibrary->FindExports(names);
  TExportAddress* fields[] = {&FGetSignature, &FGetPlugInName, &FGetAuthor, &FGetVersion,
                              &FGetDescription, &FGetWebPage, &FGetEmail, &FGetDllInterfaceVersion};
  // Fields are set in order, so an export missing at position i leaves the earlier fields updated
  // and the later ones unchanged.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!addresses.at(i)) throw EFunctionNotFound(FormatMessage1(SFunctionNotFound, names[i]) + FFileName);
    *fields[i] = addresses[i];
  }
}

void TCrcPlugIn::ReadInfo() {
  std::string* fields[] = {&FInterfaceVersion, &FPlugInName, &FAuthor, &FVersion, &FDescription, &FWebPage, &FEmail};
  // Must match InfoTexts position for position, because index i of the callback writes fields[i].
  TExportAddress bound[] = {FGetDllInterfaceVersion, FGetPlugInName, FGetAuthor, FGetVersion,
                            FGetDescription,         FGetWebPage,    FGetEmail};
  // Every export is checked before any is called, so a missing one raises before any plug-in code
  // runs.
  for (std::size_t i = 0; i < std::size(InfoTexts); ++i)
    if (!bound[i]) throw EFunctionNotFound(FormatMessage1(SFunctionNotFound, InfoTexts[i]) + FFileName);
  // Each text is stored as it arrives, before the next function is called.
  FLibrary->CallTexts(std::vector<const char*>(std::begin(InfoTexts), std::end(InfoTexts)),
                      [&](std::size_t index, std::string text) { *fields[index] = std::move(text); });
}

TSignatureResult TCrcPlugIn::CallSignature(const std::string& fileName) {
  // Only checks that an address was bound once; per the header, a released library is opened again
  // by the call itself.
  if (!FGetSignature)
    throw EFunctionNotFound(FormatMessage1(SFunctionNotFound, "dv_GetSignature") + FFileName);
  // Ensures that fault messages raised during the call name this file.
  FLibrary->SetDisplayName(FFileName);
  return FLibrary->CallSignature(fileName);
}

std::string TCrcPlugIn::ForDisplay(const std::string& text) const {
  const unsigned codePage = TextCodePage();
  // Code page 0 means the texts already use the system's character set.
  if (codePage == 0) return text;
  std::u16string wide;
  std::string converted;
  // If either conversion fails, the plug-in's original bytes are shown unchanged.
  if (!os::DecodeText(text, os::CharsetOfCodePage(codePage), wide) ||
      !os::EncodeText(wide, os::CharsetOfCodePage(0), converted))
    return text;
  return converted;
}

std::vector<std::string> PlugInFileNames(const std::string& folder) {
  auto endsWith = [](const std::string& name, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    // A name shorter than the suffix cannot match.
    if (name.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      char c = name[name.size() - n + i];
      // Lowercases ASCII letters only, so "X.DLL" matches ".dll" while other bytes compare as they
      // are.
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

} // namespace dv
