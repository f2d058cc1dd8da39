// dvcheck run as a program in real folders of test plug-ins: listing, info, sign, exit
// statuses and messages.

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include "tests/plugin/PlugInFolder.h"
#include "tests/tools/RunProgram.h"

namespace dv {
namespace {

namespace fs = std::filesystem;
using test::TTempFolder;
using test::TRun;
using test::ReadAll;
using test::Quoted;

// Runs dvcheck with the arguments in the folder.
TRun Dvcheck(const fs::path& folder, const std::vector<std::string>& args) {
  return test::RunProgram(folder, DV_DVCHECK, args);
}

// Tests of this fixture only read the folder, so one copy made per suite serves them all; Folder
// is static because gtest calls SetUpTestSuite and TearDownTestSuite without an instance.
class DvcheckFolder : public ::testing::Test {
protected:
  // Besides the test plug-ins, it adds files that look like libraries but are not: a text file and
  // a folder with a .dll name, and notes.txt, which the list test expects to be left out.
  static void SetUpTestSuite() {
    Folder = std::make_unique<TTempFolder>();
    test::CopyTestPlugIns(*Folder);
    // A working native library under an upper-case .DLL name: the list expects it Loaded, so the
    // library is judged by what it holds, not by how its name is written.
    fs::copy_file(Folder->Path() / "correct.so", Folder->Path() / "UPPER.DLL");
    Folder->WriteFile("text.dll", "not a library\n");
    Folder->WriteFile("notes.txt", "not listed\n");
    fs::create_directory(Folder->Path() / "folder.dll");
  }
  static void TearDownTestSuite() { Folder.reset(); }
  static std::unique_ptr<TTempFolder> Folder;
};

std::unique_ptr<TTempFolder> DvcheckFolder::Folder;

TEST_F(DvcheckFolder, ListGivesEveryLibraryItsStatusInByteOrder) {
  TRun run = Dvcheck(Folder->Path(), {"list"});
  // Byte order puts every upper-case name first: 'U' is 0x55, below 'a' at 0x61, so UPPER.DLL
  // leads although it would come late in a case-blind order.
  EXPECT_EQ(run.Out,
            "UPPER.DLL\tLoaded\n"
            "abort_signature.so\tLoaded\n"
            "correct.so\tLoaded\n"
            "crash_signature.so\tLoaded\n"
            "crash_text.so\tPlug in crash_text.so crashed in dv_GetAuthor: segmentation fault (SIGSEGV)\n"
            "echo.so\tLoaded\n"
            "error_blank.so\tLoaded\n"
            "error_word.so\tLoaded\n"
            "folder.dll\tPlug in folder.dll not found.\n"
            "no_email.so\tFunction dv_GetEmail not found in no_email.so\n"
            "no_email_version.so\tFunction dv_GetEmail not found in no_email_version.so\n"
            "no_signature_email.so\tFunction dv_GetSignature not found in no_signature_email.so\n"
            "no_type.so\tNot a dravonel crc dll\n"
            "overflow_signature.so\tLoaded\n"
            "preset.so\tLoaded\n"
            "size_large.so\tLoaded\n"
            "size_negative.so\tLoaded\n"
            "text.dll\tPlug in text.dll not found.\n"
            "type_case.so\tNot a dravonel crc dll\n"
            "type_space.so\tNot a dravonel crc dll\n");
  // A single refused entry is enough for status 1, even though the other entries load.
  EXPECT_EQ(run.Status, 1); // some libraries were refused
}

TEST(Dvcheck, ListOfTheDemoFolderAndOfAnEmptyFolder) {
  // DV_DEMO_DIR holds the shipped example; when DV_WIN32_PLUGIN_DIR is defined, the example's DLL
  // build is expected in it as well.
  TRun demo = Dvcheck(DV_DEMO_DIR, {"list"});
#ifdef DV_WIN32_PLUGIN_DIR
  // The example is there as a Windows DLL too.
  EXPECT_EQ(demo.Out, "crc32.dll\tLoaded\ncrc32.so\tLoaded\n");
#else
  EXPECT_EQ(demo.Out, "crc32.so\tLoaded\n");
#endif
  EXPECT_EQ(demo.Status, 0);
  // An empty folder prints nothing and still exits with 0: having no libraries is not a failure.
  TTempFolder empty;
  TRun none = Dvcheck(empty.Path(), {"list"});
  EXPECT_EQ(none.Out, "");
  EXPECT_EQ(none.Status, 0);
}

TEST_F(DvcheckFolder, Info) {
  TRun run = Dvcheck(Folder->Path(), {"info", "correct.so"});
  // The description's embedded newline is printed as it is, so it runs over two lines after
  // "Description: ".
  EXPECT_EQ(run.Out,
            "Name: correct\n"
            "Author: Test author\n"
            "Version: 2.5\n"
            "Webpage: https://example.org/correct\n"
            "Email: correct@example.org\n"
            "Interface: 1.0\n"
            "Description: Line one\nLine two\n");
  EXPECT_EQ(run.Status, 0);
}

TEST_F(DvcheckFolder, InfoFromAnotherFolder) {
  TTempFolder elsewhere;
  // An absolute path is used as given, from a working folder that holds no plug-ins; only the
  // first line of the output is compared.
  TRun run = Dvcheck(elsewhere.Path(), {"info", Folder->Path().string() + "/echo.so"});
  EXPECT_EQ(run.Out.substr(0, run.Out.find('\n')), "Name: echo");
  EXPECT_EQ(run.Status, 0);
}

// ErrStart is compared as a prefix of standard error, so text after it, such as the reason in
// parentheses for missing.so, may vary.
struct TFailureCase {
  std::vector<std::string> Args;
  std::string ErrStart;
};

TEST_F(DvcheckFolder, RefusalsAndCrashesExitWithOneAndAMessage) {
  const TFailureCase cases[] = {
      {{"info", "no_type.so"}, "Not a dravonel crc dll\n"},
      {{"info", "no_email.so"}, "Function dv_GetEmail not found in no_email.so\n"},
      {{"info", "missing.so"}, "Plug in missing.so not found.\n  ("},
      {{"info", "crash_text.so"}, "Plug in crash_text.so crashed in dv_GetAuthor: segmentation fault (SIGSEGV)\n"},
      {{"sign", "crash_signature.so", "a.txt"},
       "Plug in crash_signature.so crashed in dv_GetSignature: segmentation fault (SIGSEGV)\n"},
      {{"sign", "abort_signature.so", "a.txt"}, "Plug in abort_signature.so crashed in dv_GetSignature: abort (SIGABRT)\n"},
  };
  for (const auto& c : cases) {
    // In every case Args[1] is the plug-in's name.
    SCOPED_TRACE(c.Args[1]);
    TRun run = Dvcheck(Folder->Path(), c.Args);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err.substr(0, c.ErrStart.size()), c.ErrStart) << run.Err;
    // A failing run writes nothing to standard output: the message goes to standard error only.
    EXPECT_EQ(run.Out, "");
  }
}

struct TSignCase {
  const char* PlugIn;
  const char* File;
  const char* Out;
  int Status;
};

// Each case holds the whole standard output and the exit status. preset.so shows empty fields with
// size 0; error_blank.so gets no Error line and status 0, while error_word.so's text is printed
// with its spaces kept and turns the status into 1.
TEST_F(DvcheckFolder, SignPrintsWhatThePlugInReturned) {
  const TSignCase cases[] = {
      {"correct.so", "a.txt",
       "File signature : SIG-correct\nFormat : Test format\nSize : 1234\nComment : Test comment\n", 0},
      {"preset.so", "a.txt", "File signature : \nFormat : \nSize : 0\nComment : \n", 0},
      {"size_negative.so", "a.txt",
       "File signature : SIG-size_negative\nFormat : Test format\nSize : -1\nComment : Test comment\n", 0},
      {"size_large.so", "a.txt",
       "File signature : SIG-size_large\nFormat : Test format\nSize : 5000000000\nComment : Test comment\n", 0},
      {"error_blank.so", "a.txt",
       "File signature : SIG-error_blank\nFormat : Test format\nSize : 1234\nComment : Test comment\n", 0},
      {"error_word.so", "a.txt",
       "File signature : SIG-error_word\nFormat : Test format\nSize : 1234\nComment : Test comment\n"
       "Error :   disk on fire  \n",
       1},
      {"echo.so", "  spaced name.txt",
       "File signature : [  spaced name.txt]\nFormat : Test format\nSize : 1234\nComment : Test comment\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.PlugIn);
    TRun run = Dvcheck(Folder->Path(), {"sign", c.PlugIn, c.File});
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_EQ(run.Status, c.Status);
  }
}

// Checks the shipped example against zlib's crc32 of the same bytes, and that a missing file comes
// back as an error text and not as a crash.
TEST(Dvcheck, ExamplePlugInComputesTheCrc32OfTheBytes) {
  TTempFolder folder;
  fs::copy_file(fs::path(DV_DEMO_DIR) / "crc32.so", folder.Path() / "crc32.so");
  // Larger than the plug-in's read block, so that the CRC is carried across blocks.
  std::string bytes;
  // Each byte is (i * 7919) & 0xFF: i = 1 gives 7919 - 30 * 256 = 239 (0xEF), i = 2 gives 15838 -
  // 61 * 256 = 222 (0xDE), so the contents do not repeat with a short period.
  for (int i = 0; i < 200'000; ++i) bytes += static_cast<char>((i * 7919) & 0xFF);
  folder.WriteFile("data.bin", bytes);
  char expected[16];
  // %08lX pads to eight upper-case hex digits, so a CRC of 0x1A2B is written "00001A2B".
  std::snprintf(expected, sizeof expected, "%08lX",
                crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));

  TRun run = Dvcheck(folder.Path(), {"sign", "crc32.so", "data.bin"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Out.substr(0, run.Out.find('\n')), std::string("File signature : ") + expected);
  EXPECT_NE(run.Out.find("Size : 200000\n"), std::string::npos) << run.Out;

  // The error caused by the missing file is reported on standard output as an Error line, with the
  // system's reason, and it gives status 1.
  TRun missing = Dvcheck(folder.Path(), {"sign", "crc32.so", "missing.bin"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_NE(missing.Out.find("Error : Cannot open missing.bin: No such file or directory\n"), std::string::npos)
      << missing.Out;
}

// Plug-ins that misbehave the way real ones do: each is a message on standard error and an
// exit status of 1, never a dvcheck that dies, hangs or prints the plug-in's output as its own.
class DvcheckRogues : public ::testing::Test {
protected:
  // Only correct.so and echo.so come from the regular plug-ins; the rest are the rogue ones, plus
  // a named pipe that carries a library's name.
  static void SetUpTestSuite() {
    Folder = std::make_unique<TTempFolder>();
    for (const char* name : {"correct.so", "echo.so"})
      fs::copy_file(fs::path(DV_TEST_PLUGIN_DIR) / name, Folder->Path() / name);
    for (const auto& entry : fs::directory_iterator(DV_ROGUE_PLUGIN_DIR))
      if (entry.path().filename() != "hang_while_loading.so") // its 5 s limit is the loader test's
        fs::copy_file(entry.path(), Folder->Path() / entry.path().filename());
    // A FIFO opened for reading waits for a writer, so this case also shows that dvcheck returns
    // with a message and does not block on it.
    ASSERT_EQ(::mkfifo((*Folder / "pipe.so").c_str(), 0600), 0);
  }
  static void TearDownTestSuite() { Folder.reset(); }
  static std::unique_ptr<TTempFolder> Folder;
};

std::unique_ptr<TTempFolder> DvcheckRogues::Folder;

// Err is searched for anywhere in standard error; an empty Err is always found, so those cases
// check only the status and the output.
struct TRogueRun {
  std::vector<std::string> Args;
  int Status;
  std::string Out;
  std::string Err; // a part of standard error
};

TEST_F(DvcheckRogues, EachMisbehaviourIsAMessage) {
  const std::string correctOut = "File signature : SIG-correct\nFormat : Test format\nSize : 1234\nComment : Test comment\n";
  // leftover_thread.so still gives its result and status 0 while its thread runs on; prints.so's
  // own output reaches standard error, each line prefixed with its file name, and never standard
  // output.
  const TRogueRun cases[] = {
      {{"sign", "double_free.so", "a"}, 1, "",
       "Plug in double_free.so crashed in dv_GetSignature: abort (SIGABRT)\ndouble_free.so: "},
      {{"sign", "crash_in_thread.so", "a"}, 1, "",
       "Plug in crash_in_thread.so crashed in dv_GetSignature: segmentation fault (SIGSEGV)\n"},
      {{"sign", "leftover_thread.so", "a"}, 0,
       "File signature : SIG-leftover_thread\nFormat : Test format\nSize : 1234\nComment : Test comment\n", ""},
      {{"info", "crash_while_loading.so"}, 1, "",
       "Plug in crash_while_loading.so crashed while loading: segmentation fault (SIGSEGV)\n"},
      {{"sign", "exit_signature.so", "a"}, 1, "", "Plug in exit_signature.so exited with status 3 in dv_GetSignature\n"},
      {{"--timeout", "0.5", "sign", "endless_signature.so", "a"}, 1, "",
       "Plug in endless_signature.so did not answer within 0.5 s in dv_GetSignature\n"},
      {{"sign", "prints.so", "a"}, 0,
       "File signature : SIG-prints\nFormat : Test format\nSize : 1234\nComment : Test comment\n",
       "prints.so: name asked\nprints.so: name asked\nprints.so: reading a\nprints.so: <b>not markup</b>\n"
       "prints.so: warning: nothing to read\n"},
      {{"info", "pipe.so"}, 1, "", "Plug in pipe.so not found.\n  (pipe.so: a named pipe, not a library file)\n"},
      // A folder part that does not exist is an error, not the same name from here.
      {{"info", "nowhere/correct.so"}, 1, "", "Plug in path [nowhere] not found."},
      {{"sign", "nowhere/correct.so", "a"}, 1, "", "Plug in path [nowhere] not found."},
      // In process, for a debugger: a crash is still caught.
      {{"--in-process", "sign", "correct.so", "a"}, 0, correctOut, ""},
      {{"--in-process", "sign", "abort_signature.so", "a"}, 1, "", ""},
  };
  for (const auto& c : cases) {
    // The last two arguments name the case: the plug-in and the file for sign, or "info" and the
    // plug-in.
    SCOPED_TRACE(c.Args[c.Args.size() - 2] + " " + c.Args.back());
    TRun run = Dvcheck(Folder->Path(), c.Args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
  }
}

TEST_F(DvcheckRogues, ListGoesOnPastEveryMisbehaviour) {
  TRun run = Dvcheck(Folder->Path(), {"list"});
  // Plug-ins that misbehave only in dv_GetSignature are listed as Loaded; only the crash while
  // loading and the pipe are refused.
  EXPECT_EQ(run.Out,
            "correct.so\tLoaded\n"
            "crash_in_thread.so\tLoaded\n"
            "crash_while_loading.so\tPlug in crash_while_loading.so crashed while loading: segmentation fault "
            "(SIGSEGV)\n"
            "double_free.so\tLoaded\n"
            "echo.so\tLoaded\n"
            "endless_signature.so\tLoaded\n"
            "exit_signature.so\tLoaded\n"
            "leftover_thread.so\tLoaded\n"
            "pipe.so\tPlug in pipe.so not found.\n"
            "prints.so\tLoaded\n");
  // The two printed lines are all of standard error here: listing never reaches prints.so's
  // signature output.
  EXPECT_EQ(run.Err, "prints.so: name asked\nprints.so: name asked\n");
  EXPECT_EQ(run.Status, 1);
}

TEST(Dvcheck, UsageErrorsExitWithTwo) {
  TTempFolder folder;
  // Covers no arguments, an unknown command, commands missing an argument or given one too many,
  // and a --timeout that is missing, not a number, zero or negative.
  const std::vector<std::string> cases[] = {{},       {"bogus"},           {"info"},
                                            {"sign", "a.so"}, {"list", "extra"}, {"--timeout"},
                                            {"--timeout", "x", "list"}, {"--timeout", "0", "list"}, {"--timeout", "-1", "list"}};
  for (const auto& args : cases) {
    // An empty argument list has no args[0], so its trace reads "(none)".
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    TRun run = Dvcheck(folder.Path(), args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("Usage: dvcheck"), std::string::npos) << run.Err;
  }
  // --help is no error: it exits with 0 and prints to standard output, where the text on exit
  // statuses is expected.
  TRun help = Dvcheck(folder.Path(), {"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Out.find("Exit status"), std::string::npos);
}

#ifdef DV_WIN32_PLUGIN_DIR
// Windows DLLs through dvcheck: listed beside native libraries, their texts' code page, the
// name they were passed, the stdcall check as a validation check.
class DvcheckWindows : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Folder = std::make_unique<TTempFolder>();
    // The DLLs come from the Windows build; correct.so is copied in as native.so so that native
    // libraries and DLLs are listed side by side.
    for (const char* name : {"correct.dll", "cdecl.dll", "echo.dll", "crash_text.dll", "conforming.dll", "leak.dll",
                             "leave_thread.dll", "leave_descriptor.dll"})
      fs::copy_file(fs::path(DV_WIN32_PLUGIN_DIR) / name, Folder->Path() / name);
    fs::copy_file(fs::path(DV_TEST_PLUGIN_DIR) / "correct.so", Folder->Path() / "native.so");
    Folder->WriteFile("data.txt", "abc");
  }
  static void TearDownTestSuite() { Folder.reset(); }
  static std::unique_ptr<TTempFolder> Folder;
};

std::unique_ptr<TTempFolder> DvcheckWindows::Folder;

TEST_F(DvcheckWindows, ListInfoAndSign) {
  TRun list = Dvcheck(Folder->Path(), {"list"});
  EXPECT_EQ(list.Out,
            "cdecl.dll\tLoaded\n"
            "conforming.dll\tLoaded\n"
            "correct.dll\tLoaded\n"
            "crash_text.dll\tPlug in crash_text.dll crashed in dv_GetAuthor: access violation (0xC0000005)\n"
            "echo.dll\tLoaded\n"
            "leak.dll\tLoaded\n"
            "leave_descriptor.dll\tLoaded\n"
            "leave_thread.dll\tLoaded\n"
            "native.so\tLoaded\n");
  // crash_text.dll is the only refusal, and it alone makes the status 1.
  EXPECT_EQ(list.Status, 1);

  TRun info = Dvcheck(Folder->Path(), {"info", "correct.dll"});
  EXPECT_NE(info.Out.find("Name: correct\n"), std::string::npos) << info.Out << info.Err;
  EXPECT_NE(info.Out.find("\nCode page: 1252\n"), std::string::npos) << info.Out;
  EXPECT_EQ(info.Status, 0);

  // The expected name is the absolute path behind Wine's Z: drive with every slash turned round,
  // e.g. /tmp/f/data.txt becomes Z:\tmp\f\data.txt.
  std::string windows = "Z:" + (Folder->Path() / "data.txt").string();
  for (char& c : windows)
    if (c == '/') c = '\\';
  TRun sign = Dvcheck(Folder->Path(), {"sign", "echo.dll", (Folder->Path() / "data.txt").string()});
  // Only the part before "Format" is compared: the "Passed as" line followed by echo.dll's
  // bracketed copy of that name.
  EXPECT_EQ(sign.Out.substr(0, sign.Out.find("Format")),
            "Passed as : " + windows + "\nFile signature : [" + windows + "]\n")
      << sign.Err;
  EXPECT_EQ(sign.Status, 0);

  TRun cdecl = Dvcheck(Folder->Path(), {"sign", "cdecl.dll", "data.txt"});
  // The 24 bytes are dv_GetSignature's six 32-bit arguments, a name pointer, a 32-bit reserved
  // word and four output pointers: 6 × 4 = 24.
  EXPECT_EQ(cdecl.Err, "Plug in cdecl.dll does not use the stdcall convention in dv_GetSignature (it removed 0 bytes "
                       "of arguments, not 24)\n");
  EXPECT_EQ(cdecl.Status, 1);
}

// The suite measures a Windows host as it does a native one: a DLL that keeps the contract
// passes every check, and the ways of breaking it are found.
TEST_F(DvcheckWindows, ValidateJudgesDllsLikeNativeLibraries) {
  // A leak is only a warning and keeps status 0; each FAIL line makes the status 1.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"conforming.dll", "PASS  load.convention", 0},
      {"cdecl.dll", "FAIL  load.convention", 1},
      {"leak.dll", "WARN  hygiene.memory", 0},
      {"leave_thread.dll", "FAIL  hygiene.threads", 1},
      {"leave_descriptor.dll", "FAIL  hygiene.descriptors", 1},
  };
  for (const auto& [name, line, status] : cases) {
    SCOPED_TRACE(name);
    TRun run = Dvcheck(Folder->Path(), {"validate", name});
    EXPECT_NE(run.Out.find(line), std::string::npos) << run.Out;
    EXPECT_EQ(run.Status, status) << run.Out;
  }
  // Runs conforming.dll again to check its summary line and the closing SUCCESS line, beyond the
  // convention line checked above.
  TRun conforming = Dvcheck(Folder->Path(), {"validate", "conforming.dll"});
  EXPECT_EQ(conforming.Status, 0) << conforming.Out;
  EXPECT_NE(conforming.Out.find(" passed, 0 warnings, 0 failed\n"), std::string::npos) << conforming.Out;
  EXPECT_NE(conforming.Out.find("\nSUCCESS\n"), std::string::npos) << conforming.Out;
}


// Another program's Wine sessions starting and ending beside a validation must not disturb
// it: measuring a host once asked Wine for every process's handles, which crashed Wine's
// server when a process ended meanwhile.
TEST_F(DvcheckWindows, AnotherProgramsSessionsLeaveAValidationAlone) {
  // The validation runs on its own thread while the loop below keeps starting and ending other
  // dvcheck runs that open DLLs.
  auto validation = std::async(std::launch::async,
                               [] { return Dvcheck(Folder->Path(), {"validate", "--repeat", "10", "conforming.dll"}); });
  // Every 300 ms that the validation is still going, one info run starts and ends its own session;
  // if the validation ends first, the loop does not run at all.
  while (validation.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready)
    EXPECT_EQ(Dvcheck(Folder->Path(), {"info", "correct.dll"}).Status, 0);
  // The future is ready here, so get only collects the result.
  TRun run = validation.get();
  EXPECT_EQ(run.Status, 0) << run.Out;
  EXPECT_NE(run.Out.find("\nSUCCESS\n"), std::string::npos) << run.Out;
}
#endif

} // namespace
} // namespace dv
