// 32-bit Windows plug-ins, opened by the Windows host under Wine: the loader's messages over
// the test plug-ins built as DLLs, faults, hangs and exits, the stdcall check, texts in the
// DLL's code page, the file name a Windows program sees, and the files no host of ours opens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "plugin/CrcPlugIn.h"
#include "plugin/WindowsHost.h"
#include "tests/plugin/PlugInFolder.h"

namespace dv {
namespace {

using test::TTempFolder;

// The header of a PE file for `machine`, byte by byte: no tool decides what we test.
std::string PeFile(std::uint16_t machine, bool library) {
  std::string bytes(0x40 + 24 + 40, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[0x3C] = 0x40;
  bytes.replace(0x40, 4, std::string("PE\0\0", 4));
  bytes[0x44] = static_cast<char>(machine & 0xFF);
  bytes[0x45] = static_cast<char>(machine >> 8);
  const std::uint16_t characteristics = library ? 0x2102 : 0x0102;
  bytes[0x40 + 22] = static_cast<char>(characteristics & 0xFF);
  bytes[0x40 + 23] = static_cast<char>(characteristics >> 8);
  return bytes;
}

class WindowsPlugIns : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Folder = std::make_unique<TTempFolder>();
    for (const auto& entry : std::filesystem::directory_iterator(DV_WIN32_PLUGIN_DIR))
      std::filesystem::copy_file(entry.path(), Folder->Path() / entry.path().filename());
    Folder->WriteFile("x64.dll", PeFile(0x8664, true));
    Folder->WriteFile("arm64.dll", PeFile(0xAA64, true));
    Folder->WriteFile("dos.dll", std::string("MZ") + std::string(100, '\0'));
    Folder->WriteFile("cut.dll", PeFile(0x014C, true).substr(0, 0x40 + 10));
    Folder->WriteFile("data.txt", "abc");
  }
  static void TearDownTestSuite() { Folder.reset(); }
  static std::unique_ptr<TTempFolder> Folder;

  void SetUp() override { PlugIn.SetPath(Folder->Path().string()); }

  std::string LoadMessage(const std::string& name) {
    try {
      PlugIn.SetFileName(name);
    } catch (const Exception& error) {
      return error.Message();
    }
    return "";
  }

  std::string SignMessage(const std::string& name, const std::string& file = "data.txt") {
    try {
      PlugIn.SetFileName(name);
      PlugIn.CallSignature(file);
    } catch (const Exception& error) {
      return error.Message();
    }
    return "";
  }

  // The loader goes on: a good DLL answers, and no host is left once it is released.
  void ExpectLoaderWorks() {
    PlugIn.SetFileName("correct.dll");
    EXPECT_EQ(PlugIn.CallSignature("data.txt").Signature, "SIG-correct");
    PlugIn.Unload();
  }

  TCrcPlugIn PlugIn;
};

std::unique_ptr<TTempFolder> WindowsPlugIns::Folder;

TEST_F(WindowsPlugIns, TheLoaderGivesEachDllItsMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"correct.dll", ""},
      {"type_case.dll", "Not a dravonel crc dll"},
      {"type_space.dll", "Not a dravonel crc dll"},
      {"no_type.dll", "Not a dravonel crc dll"},
      {"no_email.dll", "Function dv_GetEmail not found in no_email.dll"},
      {"no_signature_email.dll", "Function dv_GetSignature not found in no_signature_email.dll"},
      {"no_email_version.dll", "Function dv_GetEmail not found in no_email_version.dll"},
      {"crash_text.dll", "Plug in crash_text.dll crashed in dv_GetAuthor: access violation (0xC0000005)"},
      // Wine catches a fault in start-up code itself: the open fails, with its reason.
      {"crash_while_loading.dll", "Plug in crash_while_loading.dll not found."},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadMessage(name), message);
    PlugIn.Unload();
  }
  // A DLL it imports is missing: named in the reason.
  EXPECT_EQ(LoadMessage("missing_dependency.dll"), "Plug in missing_dependency.dll not found.");
  EXPECT_NE(PlugIn.LastOpenError().find(": it needs dv_absent_dependency.dll, not found"), std::string::npos)
      << PlugIn.LastOpenError();
  EXPECT_EQ(LoadMessage("crash_while_loading.dll"), "Plug in crash_while_loading.dll not found.");
  EXPECT_NE(PlugIn.LastOpenError().find("(error 998)"), std::string::npos) << PlugIn.LastOpenError();
  // A hang in start-up code meets the load's time limit.
  PlugIn.SetLimits({.LoadMs = 1'000, .SignatureMs = 1'000});
  EXPECT_EQ(LoadMessage("hang_while_loading.dll"), "Plug in hang_while_loading.dll did not answer within 1 s while loading");
  PlugIn.SetLimits(TCallLimits{});
  ExpectLoaderWorks();
}

TEST_F(WindowsPlugIns, FilesNoHostOpensAreRefusedWithWhatTheyAre) {
  const std::pair<const char*, const char*> cases[] = {
      {"x64.dll", "a 64-bit Windows DLL"},
      {"arm64.dll", "an ARM64 Windows DLL"},
      {"dos.dll", "an MS-DOS program, not a library"},
      {"cut.dll", "a Windows file cut short in its header"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadMessage(name), std::string("Plug in ") + name + " not found.");
    EXPECT_EQ(PlugIn.LastOpenError(), reason);
    EXPECT_EQ(PlugIn.Handle(), nullptr);
  }
}

TEST_F(WindowsPlugIns, TextsAndSignatureResultsCrossTheBridgeWhole) {
  PlugIn.SetFileName("correct.dll");
  EXPECT_EQ(PlugIn.PlugInName(), "correct");
  EXPECT_EQ(PlugIn.TextCodePage(), 1252u);
  const std::tuple<const char*, std::int64_t, const char*, const char*> cases[] = {
      {"correct.dll", 1234, "SIG-correct", ""},
      {"size_negative.dll", -1, "SIG-size_negative", ""},
      {"size_large.dll", 5000000000LL, "SIG-size_large", ""},
      {"error_word.dll", 1234, "SIG-error_word", "  disk on fire  "},
  };
  for (const auto& [name, size, signature, errorText] : cases) {
    SCOPED_TRACE(name);
    PlugIn.SetFileName(name);
    TSignatureResult result = PlugIn.CallSignature("data.txt");
    EXPECT_EQ(result.Signature, signature);
    EXPECT_EQ(result.Size, size);
    EXPECT_EQ(result.ErrorText, errorText);
  }
  PlugIn.SetFileName("preset.dll");
  TSignatureResult preset = PlugIn.CallSignature("data.txt");
  EXPECT_EQ(preset.Format, "");
  EXPECT_EQ(preset.Size, 0);
  EXPECT_EQ(preset.Comment, "");
}

TEST_F(WindowsPlugIns, ThePlugInGetsTheNameAWindowsProgramSees) {
  PlugIn.SetFileName("echo.dll");
  const std::string absolute = *Folder / "data.txt";
  std::string windows = "Z:" + absolute;
  for (char& c : windows)
    if (c == '/') c = '\\';
  const std::pair<std::string, std::string> cases[] = {
      {absolute, windows},
      // Typed names stay as typed: relative, with their spaces.
      {"  data.txt", "  data.txt"},
      {"sub/data.txt ", "sub\\data.txt "},
  };
  for (const auto& [given, passed] : cases) {
    SCOPED_TRACE(given);
    TSignatureResult result = PlugIn.CallSignature(given);
    EXPECT_EQ(PlugIn.PassedName(), passed);
    EXPECT_EQ(result.Signature, "[" + passed + "]"); // the echo plug-in returns the name it got
  }
}

// Windows drops a trailing space or dot, and the code page lacks most letters: such a file
// is reached through the short name Wine gives it, never through a neighbour's name.
TEST_F(WindowsPlugIns, TheNameAPlugInGetsOpensTheFileNamed) {
  std::filesystem::create_directories(Folder->Path() / "names");
  const std::pair<std::string, std::string> files[] = {
      {"plain.txt", "abc"},
      {"plain.txt ", "abcdefgh"},
      {"plain.txt.", "abcde"},
      {"\xE6\x95\xB0\xE6\x8D\xAE.txt", "abcd"},
  };
  for (const auto& [name, content] : files) Folder->WriteFile("names/" + name, content);
  PlugIn.SetFileName("echo_size.dll");
  // Relative names are the working folder's.
  const auto working = std::filesystem::current_path();
  std::filesystem::current_path(Folder->Path());
  for (const auto& [name, content] : files)
    for (const std::string& given : {"names/" + name, (Folder->Path() / "names" / name).string()}) {
      SCOPED_TRACE(given);
      EXPECT_EQ(PlugIn.CallSignature(given).Size, static_cast<std::int64_t>(content.size())) << PlugIn.PassedName();
    }
  std::filesystem::current_path(working);
}

TEST_F(WindowsPlugIns, TextsInTheDllsCodePageAreShownInOurs) {
  PlugIn.SetFileName("ansi_texts.dll");
  // The bytes stay the plug-in's; the display converts them.
  EXPECT_EQ(PlugIn.PlugInName(), "Caf\xE9 cr\xE8me");
  EXPECT_EQ(PlugIn.ForDisplay(PlugIn.PlugInName()), "Caf\xC3\xA9 cr\xC3\xA8me");
  EXPECT_EQ(PlugIn.ForDisplay(PlugIn.Author()), "Ren\xC3\xA9\x65 M\xC3\xBCller");
}

TEST_F(WindowsPlugIns, EachMisbehaviourIsAMessageAndTheLoaderGoesOn) {
  struct TCase {
    const char* Name;
    const char* Message;
    bool Short = false;
  };
  const TCase cases[] = {
      {"crash_signature.dll", "Plug in crash_signature.dll crashed in dv_GetSignature: access violation (0xC0000005)"},
      {"crash_in_thread.dll", "Plug in crash_in_thread.dll crashed in dv_GetSignature: access violation (0xC0000005)"},
      // Its own filter, set while loading, does not hide the fault.
      {"own_fault_filter.dll",
       "Plug in own_fault_filter.dll crashed in dv_GetSignature: access violation (0xC0000005)"},
      {"exit_signature.dll", "Plug in exit_signature.dll exited with status 3 in dv_GetSignature"},
      {"endless_signature.dll", "Plug in endless_signature.dll did not answer within 0.5 s in dv_GetSignature", true},
      {"cdecl.dll", "Plug in cdecl.dll does not use the stdcall convention in dv_GetSignature (it removed 0 bytes "
                    "of arguments, not 24)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    PlugIn.SetLimits(c.Short ? TCallLimits{.LoadMs = 5'000, .SignatureMs = 500} : TCallLimits{});
    EXPECT_EQ(SignMessage(c.Name), c.Message);
    PlugIn.SetLimits(TCallLimits{});
    ExpectLoaderWorks();
  }
}

TEST_F(WindowsPlugIns, WhatADllPrintsIsKeptApart) {
  PlugIn.SetFileName("prints.dll");
  EXPECT_EQ(PlugIn.CallSignature("data.txt").Signature, "SIG-prints");
  EXPECT_NE(PlugIn.TakeOutput().find("reading data.txt"), std::string::npos);
}

TEST_F(WindowsPlugIns, InProcessADllIsRefusedWithTheReason) {
  TCrcPlugIn inProcess(TPlugInIsolation::InProcess);
  inProcess.SetPath(Folder->Path().string());
  EXPECT_THROW(inProcess.SetFileName("correct.dll"), EDllNotFound);
  EXPECT_EQ(inProcess.LastOpenError(), "a 32-bit Windows DLL: it runs in the plug-in host only");
}

// A prefix whose making was cut off (no mark of a finished one) is made again from nothing.
TEST(WindowsPlugInsPrefix, AHalfMadePrefixIsMadeAgain) {
  TTempFolder cache, folder;
  std::filesystem::copy_file(std::filesystem::path(DV_WIN32_PLUGIN_DIR) / "correct.dll", folder.Path() / "correct.dll");
  const auto prefix = cache.Path() / "dravonel-tester" / "wine";
  std::filesystem::create_directories(prefix / "drive_c");
  cache.WriteFile("dravonel-tester/wine/system.reg", "cut off\n");
  const char* old = std::getenv("XDG_CACHE_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
  {
    TCrcPlugIn plugIn;
    plugIn.SetPath(folder.Path().string());
    plugIn.SetFileName("correct.dll");
    EXPECT_EQ(plugIn.CallSignature("x").Signature, "SIG-correct");
  }
  if (old)
    ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
  EXPECT_TRUE(std::filesystem::exists(prefix / ".dravonel-ready"));
  std::ifstream registry(prefix / "system.reg");
  std::string first;
  std::getline(registry, first);
  EXPECT_NE(first, "cut off");
}

// A `wine` that runs something else than our host (here a script that prints) is named in
// the reason, instead of its output being read as the host's.
TEST(WindowsPlugInsWithAnotherWine, TheReasonNamesTheWineThatAnsweredOtherwise) {
  TTempFolder cache, folder;
  std::filesystem::copy_file(std::filesystem::path(DV_WIN32_PLUGIN_DIR) / "correct.dll", folder.Path() / "correct.dll");
  std::filesystem::create_directories(cache.Path() / "dravonel-tester" / "wine");
  cache.WriteFile("dravonel-tester/wine/.dravonel-ready", "");
  cache.WriteFile("wine", "#!/bin/sh\necho 'wine: this is not the program you asked for'\nsleep 1\n");
  std::filesystem::permissions(cache.Path() / "wine", std::filesystem::perms::owner_all);
  const char* old = std::getenv("XDG_CACHE_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
  ::setenv("DV_WINE", (cache.Path() / "wine").c_str(), 1);
  {
    TCrcPlugIn plugIn;
    plugIn.SetPath(folder.Path().string());
    EXPECT_THROW(plugIn.SetFileName("correct.dll"), EDllNotFound);
    EXPECT_EQ(plugIn.LastOpenError(), "The Windows plug-in host does not start under Wine: " +
                                          (cache.Path() / "wine").string() +
                                          " answered for it with something else than the host");
  }
  ::unsetenv("DV_WINE");
  if (old)
    ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
}

// Without Wine on the PATH (and no session running), a DLL says what to install.
TEST(WindowsPlugInsWithoutWine, TheReasonSaysWhatToInstall) {
  TTempFolder folder, empty;
  std::filesystem::copy_file(std::filesystem::path(DV_WIN32_PLUGIN_DIR) / "correct.dll", folder.Path() / "correct.dll");
  const char* path = std::getenv("PATH");
  std::string saved = path ? path : "";
  ::setenv("PATH", empty.Path().c_str(), 1);
  ::unsetenv("DV_WINE");
  TCrcPlugIn plugIn;
  plugIn.SetPath(folder.Path().string());
  EXPECT_THROW(plugIn.SetFileName("correct.dll"), EDllNotFound);
  EXPECT_EQ(plugIn.LastOpenError(), SWineMissing);
  ::setenv("PATH", saved.c_str(), 1);
}

} // namespace
} // namespace dv
