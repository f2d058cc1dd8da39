// The plug-in loader against the real test plug-ins, through its host process and in
// process: refusal messages and lookup order, state rules, the texts it copies and the
// signature call.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

#include "platform/UiHooks.h"
#include "plugin/CrcPlugIn.h"
#include "tests/plugin/PlugInFolder.h"

namespace dv {
namespace {

using test::TTempFolder;

// Names each instance of the parameterised suite by its isolation mode, so test names end in
// "Hosted" or "InProcess" instead of an index.
const char* IsolationName(const ::testing::TestParamInfo<TPlugInIsolation>& info) {
  return info.param == TPlugInIsolation::HostProcess ? "Hosted" : "InProcess";
}

// The ways OutcomeOfLoad sorts one SetFileName call; Fault is a plug-in that crashed while the
// loader was reading it.
enum class TOutcome { Loaded, DllNotFound, NotACrcDll, FunctionNotFound, Fault };

// One row of the load table. Message is compared whole, and it stays empty for Loaded because
// OutcomeOfLoad then leaves it untouched.
struct TLoadCase {
  const char* FileName;
  TOutcome Outcome;
  const char* Message;
  bool StaysOpen; // Handle holds the library after the failure
};

// The rows run in this order on one loader, with Unload after each. Libraries keep their handle
// even when refused, but entries that cannot be opened leave none. The crash_text row keeps its
// handle only in process; the test itself drops StaysOpen for Hosted faults.
const TLoadCase LoadCases[] = {
    {"correct.so", TOutcome::Loaded, "", true},
    {"type_case.so", TOutcome::NotACrcDll, "Not a dravonel crc dll", true},
    {"type_space.so", TOutcome::NotACrcDll, "Not a dravonel crc dll", true},
    {"no_type.so", TOutcome::NotACrcDll, "Not a dravonel crc dll", true},
    {"no_email.so", TOutcome::FunctionNotFound, "Function dv_GetEmail not found in no_email.so", true},
    {"no_signature_email.so", TOutcome::FunctionNotFound,
     "Function dv_GetSignature not found in no_signature_email.so", true},
    {"no_email_version.so", TOutcome::FunctionNotFound, "Function dv_GetEmail not found in no_email_version.so",
     true},
    // Held in process; its host is gone.
    {"crash_text.so", TOutcome::Fault, "Plug in crash_text.so crashed in dv_GetAuthor: segmentation fault (SIGSEGV)",
     true},
    {"missing.so", TOutcome::DllNotFound, "Plug in missing.so not found.", false},
    {"text.dll", TOutcome::DllNotFound, "Plug in text.dll not found.", false},
    {"folder.dll", TOutcome::DllNotFound, "Plug in folder.dll not found.", false},
    // Opening a pipe or a device would block or read forever; a link to a library is fine.
    {"pipe.so", TOutcome::DllNotFound, "Plug in pipe.so not found.", false},
    {"zero.so", TOutcome::DllNotFound, "Plug in zero.so not found.", false},
    {"link.so", TOutcome::Loaded, "", true},
};

// The fixture runs every test once per isolation mode. One folder is built per suite and shared by
// all tests of both modes, so a test must not change what is in it.
class LoaderFolder : public ::testing::TestWithParam<TPlugInIsolation> {
protected:
  // Adds entries named like libraries that the loader must refuse: a text file, a folder, a named
  // pipe and a link to /dev/zero. It also adds a relative link to correct.so, which resolves
  // inside the folder and must load. A failing mkfifo stops the suite's set-up.
  static void SetUpTestSuite() {
    Folder = std::make_unique<TTempFolder>();
    test::CopyTestPlugIns(*Folder);
    Folder->WriteFile("text.dll", "not a library\n");
    std::filesystem::create_directory(Folder->Path() / "folder.dll");
    ASSERT_EQ(::mkfifo((*Folder / "pipe.so").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", Folder->Path() / "zero.so");
    std::filesystem::create_symlink("correct.so", Folder->Path() / "link.so");
  }
  // The TTempFolder destructor removes the folder and everything in it.
  static void TearDownTestSuite() { Folder.reset(); }
  static std::unique_ptr<TTempFolder> Folder;

  bool Hosted() const { return GetParam() == TPlugInIsolation::HostProcess; }

  // The loader pointed at the folder.
  void SetUp() override { PlugIn.SetPath(Folder->Path().string()); }
  // Each test gets a fresh loader in the parameter's mode, and SetUp points it at the shared
  // folder before the test body runs.
  TCrcPlugIn PlugIn{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Isolation, LoaderFolder,
                         ::testing::Values(TPlugInIsolation::HostProcess, TPlugInIsolation::InProcess), IsolationName);

std::unique_ptr<TTempFolder> LoaderFolder::Folder;

// Turns one SetFileName into an outcome and copies the caught exception's message into message. On
// success message is left as the caller passed it, so callers pass an empty string to match "".
// Any other exception type goes on up and fails the test.
TOutcome OutcomeOfLoad(TCrcPlugIn& plugIn, const std::string& name, std::string& message) {
  try {
    plugIn.SetFileName(name);
    return TOutcome::Loaded;
  } catch (const EDllNotFound& e) {
    message = e.Message();
    return TOutcome::DllNotFound;
  } catch (const ENotACrcDll& e) {
    message = e.Message();
    return TOutcome::NotACrcDll;
  } catch (const EFunctionNotFound& e) {
    message = e.Message();
    return TOutcome::FunctionNotFound;
  } catch (const EPlugInFault& e) {
    message = e.Message();
    return TOutcome::Fault;
  }
}

// FileName must hold the given name even when the load is refused. Example: crash_text.so has
// StaysOpen true, but in Hosted mode its Fault makes the expected handle null, because the crash
// ended the host holding it.
TEST_P(LoaderFolder, EachLibraryGetsItsOutcomeAndMessage) {
  for (const auto& c : LoadCases) {
    SCOPED_TRACE(c.FileName);
    std::string message;
    EXPECT_EQ(OutcomeOfLoad(PlugIn, c.FileName, message), c.Outcome);
    EXPECT_EQ(message, c.Message);
    EXPECT_EQ(PlugIn.Handle() != nullptr, c.StaysOpen && !(Hosted() && c.Outcome == TOutcome::Fault));
    EXPECT_EQ(PlugIn.FileName(), c.FileName);
    PlugIn.Unload();
  }
}

// A failed open must leave a platform reason in LastOpenError that contains the given fragment.
// For text.dll the only fragment checked is the file's own name.
TEST_P(LoaderFolder, FailedOpenKeepsThePlatformReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"text.dll", "text.dll"},
      {"missing.so", "No such file or directory"},
      {"folder.dll", "a folder"},
      {"pipe.so", "a named pipe"},
      {"zero.so", "a device"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    std::string message;
    ASSERT_EQ(OutcomeOfLoad(PlugIn, name, message), TOutcome::DllNotFound);
    EXPECT_NE(PlugIn.LastOpenError().find(reason), std::string::npos) << PlugIn.LastOpenError();
    // Loading a good library between cases shows that a successful load clears LastOpenError,
    // rather than the next failure only overwriting it.
    PlugIn.SetFileName("correct.so");
    EXPECT_EQ(PlugIn.LastOpenError(), "");
  }
}

// Description keeps its embedded newline. GetSignature must return a non-zero function address
// once a library has loaded.
TEST_P(LoaderFolder, ReadsTheSevenTexts) {
  PlugIn.SetFileName("correct.so");
  EXPECT_EQ(PlugIn.InterfaceVersion(), "1.0");
  EXPECT_EQ(PlugIn.PlugInName(), "correct");
  EXPECT_EQ(PlugIn.Author(), "Test author");
  EXPECT_EQ(PlugIn.Version(), "2.5");
  EXPECT_EQ(PlugIn.Description(), "Line one\nLine two");
  EXPECT_EQ(PlugIn.WebPage(), "https://example.org/correct");
  EXPECT_EQ(PlugIn.Email(), "correct@example.org");
  EXPECT_NE(PlugIn.GetSignature(), 0u);
}

TEST_P(LoaderFolder, RefusedLoadKeepsTheTextsOfTheLastGoodOne) {
  PlugIn.SetFileName("correct.so");
  // Kept so the refused load's effect on the bound signature function can be compared against it.
  auto correctSignature = PlugIn.GetSignature();
  EXPECT_THROW(PlugIn.SetFileName("no_email.so"), EFunctionNotFound);
  // dv_GetSignature was bound from the refused library before dv_GetEmail was found missing;
  // ReadInfo did not run, so the texts are still the earlier ones.
  EXPECT_NE(PlugIn.GetSignature(), correctSignature);
  EXPECT_EQ(PlugIn.PlugInName(), "correct");
  EXPECT_EQ(PlugIn.Email(), "correct@example.org");
}

// Only the last path component is kept, and the library is opened from the folder set in SetUp, so
// the given folder need not exist. "c:correct.so" is then a whole name that is not in the folder,
// so FileName keeps it unchanged.
TEST_P(LoaderFolder, FileNameKeepsOnlyTheLastComponent) {
  PlugIn.SetFileName("/no/such/folder/correct.so");
  EXPECT_EQ(PlugIn.FileName(), "correct.so");
  EXPECT_EQ(PlugIn.PlugInName(), "correct");
  // ':' is an ordinary character on Linux.
  std::string message;
  EXPECT_EQ(OutcomeOfLoad(PlugIn, "c:correct.so", message), TOutcome::DllNotFound);
  EXPECT_EQ(PlugIn.FileName(), "c:correct.so");
}

// A new loader is built because the fixture's loader already has a folder. With Path empty, a bare
// name is looked up in the current folder, which TCurrentFolder switches to and restores at the
// end of the scope.
TEST_P(LoaderFolder, BareNameOpensFromTheCurrentFolder) {
  test::TCurrentFolder inside(Folder->Path());
  TCrcPlugIn loader(GetParam());
  EXPECT_EQ(loader.Path(), "");
  loader.SetFileName("correct.so");
  EXPECT_EQ(loader.PlugInName(), "correct");
}

// Unload on a closed loader does nothing. After two loads, two Unloads still leave the file name
// and the texts in place.
TEST_P(LoaderFolder, UnloadReleasesAndKeepsTheRest) {
  PlugIn.Unload(); // nothing open yet
  EXPECT_EQ(PlugIn.Handle(), nullptr);
  PlugIn.SetFileName("correct.so");
  PlugIn.Load(); // loaded twice, as the tester does
  // Taken before Unload. Path ends in '/', as SetterRules shows, so this gives the library's full
  // name for dlopen below.
  std::string path = PlugIn.Path() + "correct.so";
  PlugIn.Unload();
  PlugIn.Unload();
  EXPECT_EQ(PlugIn.Handle(), nullptr);
  EXPECT_EQ(PlugIn.FileName(), "correct.so");
  EXPECT_EQ(PlugIn.PlugInName(), "correct");
  // The loader holds one reference whatever the number of loads, so one Unload frees it;
  // a host holds it in a process that Unload ends.
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(test::ChildProcesses(), std::vector<int>{});
}

// A library refused for its type is still held, and only Unload releases it.
TEST_P(LoaderFolder, RefusedLibraryStaysOpenUntilUnload) {
  EXPECT_THROW(PlugIn.SetFileName("type_case.so"), ENotACrcDll);
  EXPECT_NE(PlugIn.Handle(), nullptr);
  PlugIn.Unload();
  EXPECT_EQ(PlugIn.Handle(), nullptr);
}

// With nothing open, BindFunctions first opens the library named by FileName.
TEST_P(LoaderFolder, BindFunctionsLoadsWhenNothingIsOpen) {
  PlugIn.SetFileName("correct.so");
  PlugIn.Unload();
  PlugIn.BindFunctions();
  EXPECT_NE(PlugIn.Handle(), nullptr);
}

// The folder setter reports through the error box hook, never by an exception.
class LoaderPath : public ::testing::Test {
protected:
  // Each box is recorded as "title|text|error" or "title|text|warning" so whole boxes can be
  // compared as strings. TearDown resets the hooks so other tests see the default boxes.
  void SetUp() override {
    ui::Hooks hooks;
    hooks.showBox = [this](const std::string& title, const std::string& text, bool isError) {
      Boxes.push_back(title + "|" + text + (isError ? "|error" : "|warning"));
    };
    ui::InstallHooks(hooks);
  }
  void TearDown() override { ui::ResetHooks(); }
  std::vector<std::string> Boxes;
  TTempFolder Folder;
};

// The rows share one loader, so a refused folder's expected Path is whatever the row before left.
// Example: row four sets folder + "/"; then folder + "/missing" shows one error box and Path stays
// folder + "/". A missing '/' is added, an existing one is not doubled, and "" clears the path
// with no box.
TEST_F(LoaderPath, SetterRules) {
  std::string folder = Folder.Path().string();
  struct TCase {
    std::string Given;
    std::string Expected;
    bool Box;
  };
  const TCase cases[] = {
      {folder, folder + "/", false},
      {folder + "/", folder + "/", false},
      {"", "", false},
      {folder, folder + "/", false},
      {folder + "/missing", folder + "/", true}, // keeps the previous folder
      {Folder / "file", folder + "/", true},      // a file is not a folder
  };
  // The last row needs this entry to exist as a file, so that it is refused as a non-folder rather
  // than as a missing path.
  Folder.WriteFile("file", "x");
  TCrcPlugIn plugIn;
  EXPECT_EQ(plugIn.Path(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Given);
    Boxes.clear();
    EXPECT_NO_THROW(plugIn.SetPath(c.Given));
    EXPECT_EQ(plugIn.Path(), c.Expected);
    if (c.Box)
      EXPECT_EQ(Boxes, std::vector<std::string>{"Erreur|Plug in path [" + c.Given + "] not found.|error"});
    else
      EXPECT_TRUE(Boxes.empty());
  }
}

// One signature call per test plug-in, through the trap.
struct TSignatureCase {
  const char* PlugIn;
  const char* FileName;
  const char* Signature;
  const char* Format;
  // The size is 64-bit: size_large expects 5000000000, more than 32 bits hold, and size_negative
  // expects -1 unchanged.
  std::int64_t Size;
  const char* Comment;
  const char* ErrorText;
  // ErrorText is compared byte for byte, but HasErrorText is true only when it holds something
  // besides whitespace. " \t\r\n " gives false; "  disk on fire  " gives true.
  bool ShowsError;
};

const TSignatureCase SignatureCases[] = {
    {"correct.so", "a.txt", "SIG-correct", "Test format", 1234, "Test comment", "", false},
    {"preset.so", "a.txt", "", "", 0, "", "", false},
    {"size_negative.so", "a.txt", "SIG-size_negative", "Test format", -1, "Test comment", "", false},
    {"size_large.so", "a.txt", "SIG-size_large", "Test format", 5000000000LL, "Test comment", "", false},
    {"error_blank.so", "a.txt", "SIG-error_blank", "Test format", 1234, "Test comment", " \t\r\n ", false},
    {"error_word.so", "a.txt", "SIG-error_word", "Test format", 1234, "Test comment", "  disk on fire  ", true},
    {"echo.so", "  leading spaces.txt ", "[  leading spaces.txt ]", "Test format", 1234, "Test comment", "",
     false},
};

// There is no Unload between rows, so each SetFileName has to replace the library loaded before
// it.
TEST_P(LoaderFolder, SignatureResults) {
  for (const auto& c : SignatureCases) {
    SCOPED_TRACE(c.PlugIn);
    PlugIn.SetFileName(c.PlugIn);
    TSignatureResult result = PlugIn.CallSignature(c.FileName);
    EXPECT_EQ(result.Signature, c.Signature);
    EXPECT_EQ(result.Format, c.Format);
    EXPECT_EQ(result.Size, c.Size);
    EXPECT_EQ(result.Comment, c.Comment);
    EXPECT_EQ(result.ErrorText, c.ErrorText);
    EXPECT_EQ(result.HasErrorText(), c.ShowsError);
  }
}

// Each crash must come out as EPlugInFault naming the plug-in, the function and the signal, in
// both modes. ADD_FAILURE records a call that did not throw without stopping the loop.
TEST_P(LoaderFolder, CrashInsideTheSignatureBecomesAnException) {
  const std::pair<const char*, const char*> crashes[] = {
      {"crash_signature.so", "Plug in crash_signature.so crashed in dv_GetSignature: segmentation fault (SIGSEGV)"},
      {"abort_signature.so", "Plug in abort_signature.so crashed in dv_GetSignature: abort (SIGABRT)"},
      {"overflow_signature.so",
       "Plug in overflow_signature.so crashed in dv_GetSignature: segmentation fault (SIGSEGV)"},
  };
  for (const auto& [name, message] : crashes) {
    SCOPED_TRACE(name);
    PlugIn.SetFileName(name);
    try {
      PlugIn.CallSignature("a.txt");
      ADD_FAILURE() << "no exception";
    } catch (const EPlugInFault& e) {
      EXPECT_EQ(e.Message(), message);
    }
    // The process goes on, and so does the loader.
    PlugIn.SetFileName("correct.so");
    EXPECT_EQ(PlugIn.CallSignature("a.txt").Signature, "SIG-correct");
  }
}

// With no library bound, CallSignature throws EFunctionNotFound.
TEST(Loader, StartsClosedAndEmpty) {
  TCrcPlugIn plugIn;
  EXPECT_EQ(plugIn.Handle(), nullptr);
  EXPECT_EQ(plugIn.FileName(), "");
  EXPECT_EQ(plugIn.Path(), "");
  EXPECT_EQ(plugIn.GetSignature(), 0u);
  EXPECT_THROW(plugIn.CallSignature("a"), EFunctionNotFound);
}

// Names ending in .so or .dll in any letter case are kept, folders included. The order is by
// bytes, so '.' (0x2E) < 'C' (0x43) < 'a' (0x61) puts ".so" before "C.dll" before "a.DLL". "so",
// "dll", "notes.txt" and "archive.dll.bak" are left out.
TEST(PlugInListing, TakesLibraryNamesOfAnyCaseInByteOrder) {
  TTempFolder folder;
  for (const char* name : {"b.so", "a.DLL", "C.dll", "x.So", "notes.txt", "so", "archive.dll.bak", ".so", "dll"})
    folder.WriteFile(name, "");
  std::filesystem::create_directory(folder.Path() / "dir.dll");
  std::vector<std::string> expected{".so", "C.dll", "a.DLL", "b.so", "dir.dll", "x.So"};
  EXPECT_EQ(PlugInFileNames(folder.Path().string()), expected);
}

} // namespace
} // namespace dv
