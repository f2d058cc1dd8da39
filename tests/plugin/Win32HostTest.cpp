// The Windows plug-in host under Wine, spoken to over its protocol directly: the answers of
// a good plug-in, the names and code page a Windows plug-in gets, and each way a Windows
// plug-in can go wrong (a fault, also in its own thread or while loading, exit(), output, the
// wrong calling convention) as the frame or the end the loader expects.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "plugin/HostProtocol.h"

extern char** environ;

namespace dv {
namespace {

namespace fs = std::filesystem;
using host::TCode;
using host::TFrame;
using host::TFrameWriter;

// The text exports in the order CallTexts answers them, starting with dv_GetDllType.
// AGoodPlugInAnswersEveryRequest expects its texts in this same order.
const char* const TextNames[] = {"dv_GetDllType", "dv_GetDllInterfaceVersion", "dv_GetPlugInName", "dv_GetAuthor",
                                 "dv_GetVersion", "dv_GetDescription",          "dv_GetWebPage",    "dv_GetEmail"};

// Lets SetUp skip, rather than fail, on a machine where the shell finds no wine command.
bool WineFound() { return std::system("command -v wine >/dev/null 2>&1") == 0; }

// The environment of every Wine process here: our own prefix, quiet, no windows, a fixed
// locale (its code page is 1252).
std::vector<std::string> WineEnvironment() {
  return os::ChangedEnvironment({"WINEPREFIX=" DV_WINE_TEST_PREFIX, "WINEDEBUG=-all",
                                 "WINEDLLOVERRIDES=winemenubuilder.exe=d;mscoree=d;mshtml=d", "DISPLAY",
                                 "LC_ALL=C.UTF-8"});
}

// Starts arguments[0], found on PATH, with the three given descriptors as its standard input,
// output and error, in the Wine environment. It returns -1 when the spawn fails. dup2 does not
// copy close-on-exec, so these three survive the exec even when the originals were opened
// O_CLOEXEC.
pid_t Spawn(const std::vector<std::string>& arguments, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  auto environment = WineEnvironment();
  std::vector<char*> envp;
  // envp points into environment's strings, so environment has to stay alive until posix_spawnp
  // returns.
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp reports failure as an error number, not as -1, so pid is set here and callers can
  // test for pid > 0.
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The test prefix is made once per build tree; concurrent tests wait for whoever makes it.
void PreparePrefix() {
  // The parent folder must exist before the lock file next to the prefix can be opened.
  fs::create_directories(fs::path(DV_WINE_TEST_PREFIX).parent_path());
  // The exclusive flock serialises concurrent test processes. The first one to find system.reg
  // missing runs wineboot while the others block; they then find the file present and skip the
  // start.
  int lock = ::open(DV_WINE_TEST_PREFIX ".lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ::flock(lock, LOCK_EX);
  if (!fs::exists(DV_WINE_TEST_PREFIX "/system.reg")) {
    // Wine's services outlive the start and would hold any pipe they inherit.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = Spawn({"wine", "wineboot.exe", "--init"}, null, null, null);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    ::close(null);
    // EXPECT rather than ASSERT, so a failed wineboot still reaches the unlock and close below.
    EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wineboot failed";
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
}

// Reads a single text from a frame's payload.
std::string Text(host::TPayloadReader reader) { return reader.Text(); }

// One dvhost32.exe under Wine, with the protocol on a socket and its standard error on a pipe.
class THost32 {
public:
  // The host uses one end of the socket pair as both its standard input and output, and the
  // capture pipe as its standard error. The parent closes the child's ends so that reads see end
  // of file once the host ends. If either call fails, FPid stays -1 and Started reports false.
  THost32() {
    int pair[2];
    int capture[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || ::pipe2(capture, O_CLOEXEC) != 0) return;
    FPid = Spawn({"wine", DV_WIN32_HOST}, pair[1], pair[1], capture[1]);
    ::close(pair[1]);
    ::close(capture[1]);
    FSocket = pair[0];
    FCapture = capture[0];
    ::fcntl(FCapture, F_SETFL, O_NONBLOCK);
  }
  // Waiting reaps the host so no child process outlives the object. An already-reaped or unstarted
  // host is skipped.
  ~THost32() {
    if (FSocket >= 0) ::close(FSocket);
    if (FCapture >= 0) ::close(FCapture);
    if (FPid > 0) Wait();
  }
  THost32(const THost32&) = delete;
  THost32& operator=(const THost32&) = delete;

  bool Started() const { return FPid > 0; }

  // MSG_NOSIGNAL makes a send to a host that has ended return an error instead of raising SIGPIPE
  // in the test process. The whole frame must go out in one send.
  void Send(TFrameWriter& frame) {
    const auto& bytes = frame.Bytes();
    ASSERT_EQ(::send(FSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void Send(TCode code) {
    TFrameWriter frame(code);
    Send(frame);
  }

  // The next frame, or nothing once the host has ended.
  std::optional<TFrame> Receive() {
    TFrame frame;
    // FBuffer keeps bytes between calls, because one recv can bring part of a frame or several
    // frames, and Take hands out one complete frame at a time. A recv result of 0 means the host
    // closed its end.
    while (!FBuffer.Take(frame)) {
      pollfd wait{FSocket, POLLIN, 0};
      // Only against a host that never answers: the test fails instead of hanging.
      if (::poll(&wait, 1, 120'000) != 1) return std::nullopt;
      std::uint8_t chunk[4096];
      ssize_t got = ::recv(FSocket, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      FBuffer.Append(chunk, static_cast<std::size_t>(got));
    }
    return frame;
  }

  // When the host has ended, this records a failure and returns an empty frame so the caller can
  // go on. A wrong code is reported along with the payload shown as text.
  TFrame Expect(TCode code) {
    auto frame = Receive();
    if (!frame) {
      ADD_FAILURE() << "the host ended instead of answering " << static_cast<std::uint32_t>(code);
      return {};
    }
    EXPECT_EQ(static_cast<std::uint32_t>(frame->Code), static_cast<std::uint32_t>(code))
        << std::string(frame->Payload.begin(), frame->Payload.end());
    return *frame;
  }

  void Open(const std::string& dll) {
    TFrameWriter open(TCode::Open);
    open.Text(std::string(DV_WIN32_PLUGIN_DIR "/") + dll);
    Send(open);
    Expect(TCode::Opened);
  }

  // The request is the file name followed by a 32-bit zero. CallSignatureTwice makes the host
  // answer with two Signature frames.
  void CallSignature(const std::string& fileName, TCode code = TCode::CallSignature) {
    TFrameWriter call(code);
    call.Text(fileName).U32(0);
    Send(call);
  }

  // The count comes first, then the names. The host answers with one Text frame per name, in the
  // same order.
  void CallTexts(const std::vector<std::string>& names) {
    TFrameWriter call(TCode::CallTexts);
    call.U32(static_cast<std::uint32_t>(names.size()));
    for (const auto& name : names) call.Text(name);
    Send(call);
  }

  // What the host wrote to its standard error so far.
  std::string Captured() {
    std::string text;
    char chunk[4096];
    // The loop ends when read returns 0 at end of file or -1 once the non-blocking pipe is empty.
    for (ssize_t got; (got = ::read(FCapture, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    return text;
  }

  // The host's exit status, once it has ended.
  int Wait() {
    int status = 0;
    if (FPid > 0) ::waitpid(FPid, &status, 0);
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t FPid = -1;
  int FSocket = -1;
  int FCapture = -1;
  host::TFrameBuffer FBuffer;
};

class Win32Host : public ::testing::Test {
protected:
  // The prefix must be ready before the host starts. The host's first frame must be Hello, whose
  // 4-byte payload is the protocol version.
  void SetUp() override {
    if (!WineFound()) GTEST_SKIP() << "wine is not installed";
    PreparePrefix();
    Host.emplace();
    ASSERT_TRUE(Host->Started());
    auto hello = Host->Expect(TCode::Hello);
    ASSERT_EQ(hello.Payload.size(), 4u);
    EXPECT_EQ(hello.Reader().U32(), host::ProtocolVersion);
  }

  // Optional so a test can replace the host: emplace destroys the old one, which waits for it to
  // end, before starting the next.
  std::optional<THost32> Host;
};

TEST_F(Win32Host, AGoodPlugInAnswersEveryRequest) {
  Host->Open("correct.dll");

  // Asks for ten names: the eight texts, then dv_GetSignature undecorated and decorated. Exports
  // answers with the count and one 64-bit address per name, 0 for a name the plug-in lacks.
  TFrameWriter find(TCode::FindExports);
  find.U32(10);
  for (const char* name : TextNames) find.Text(name);
  find.Text("dv_GetSignature").Text("dv_GetSignature@24");
  Host->Send(find);
  auto exportsFrame = Host->Expect(TCode::Exports);
  auto exports = exportsFrame.Reader();
  ASSERT_EQ(exports.U32(), 10u);
  for (int i = 0; i < 9; ++i) EXPECT_NE(exports.U64(), 0u) << i;
  EXPECT_EQ(exports.U64(), 0u) << "the exports are undecorated";

  const char* const texts[] = {"dravonel signature calculator", "1.0", "correct", "Test author", "2.5",
                               "Line one\nLine two", "https://example.org/correct", "correct@example.org"};
  Host->CallTexts(std::vector<std::string>(std::begin(TextNames), std::end(TextNames)));
  for (const char* text : texts) EXPECT_EQ(Text(Host->Expect(TCode::Text).Reader()), text);

  // Outputs a plug-in leaves alone stay preset: empty texts.
  Host->Open("size_large.dll");
  Host->CallSignature("a.txt");
  // The Signature payload holds, in order, the signature, the format, a 64-bit size, the comment
  // and the error text.
  auto signatureFrame = Host->Expect(TCode::Signature);
  auto signature = signatureFrame.Reader();
  EXPECT_EQ(signature.Text(), "SIG-size_large");
  EXPECT_EQ(signature.Text(), "Test format");
  EXPECT_EQ(signature.I64(), 5'000'000'000LL);
  EXPECT_EQ(signature.Text(), "Test comment");
  EXPECT_EQ(signature.Text(), "");

  Host->CallSignature("a.txt", TCode::CallSignatureTwice);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Text(Host->Expect(TCode::Signature).Reader()), "SIG-size_large");

  // The first Close answers Done; a second one, with nothing open, answers Failed. An unknown code
  // is refused with a text that names it.
  Host->Send(TCode::Close);
  Host->Expect(TCode::Done);
  Host->Send(TCode::Close);
  Host->Expect(TCode::Failed);
  Host->Send(static_cast<TCode>(77));
  EXPECT_EQ(Text(Host->Expect(TCode::Failed).Reader()), "unknown request 77");
}

// The Z: drive and the backslashes show up only in PassedName's answers. The é written in UTF-8 as
// C3 A9 is passed as the single byte E9. Relative names keep their spaces and only have their
// slashes changed, and "" stays "".
TEST_F(Win32Host, APlugInGetsNamesAndTextsInItsCodePage) {
  Host->Send(TCode::CodePage);
  EXPECT_EQ(Host->Expect(TCode::Number).Reader().U32(), 1252u);

  struct TCase {
    const char* Given;
    const char* Passed;
  } cases[] = {
      {"/tmp/x \xC3\xA9.txt", "Z:\\tmp\\x \xE9.txt"},
      {"  rel/a.txt ", "  rel\\a.txt "},
      {"r\xC3\xA9la/a.txt", "r\xE9la\\a.txt"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Given);
    TFrameWriter passed(TCode::PassedName);
    passed.Text(c.Given);
    Host->Send(passed);
    EXPECT_EQ(Text(Host->Expect(TCode::Text).Reader()), c.Passed);
  }

  // The bytes go both ways untouched: the name as given, the texts as the plug-in has them.
  Host->Open("echo.dll");
  Host->CallSignature("  Z:\\tmp\\x \xE9.txt");
  EXPECT_EQ(Text(Host->Expect(TCode::Signature).Reader()), "[  Z:\\tmp\\x \xE9.txt]");
  Host->Open("ansi_texts.dll");
  Host->CallTexts({"dv_GetPlugInName", "dv_GetAuthor"});
  EXPECT_EQ(Text(Host->Expect(TCode::Text).Reader()), "Caf\xE9 cr\xE8me");
  // The literal is split because 'e' is a hex digit: "\xE9e" would be read as a single escape.
  EXPECT_EQ(Text(Host->Expect(TCode::Text).Reader()), "Ren\xE9" "e M\xFC" "ller");
}

// cdecl.dll is reported as WrongConvention for both kinds of signature call, with two numbers: 0
// removed and 24 expected. The host keeps answering afterwards.
TEST_F(Win32Host, TheWrongCallingConventionIsReportedAndTheHostGoesOn) {
  Host->Open("cdecl.dll");
  for (TCode call : {TCode::CallSignature, TCode::CallSignatureTwice}) {
    Host->CallSignature("a.txt", call);
    auto wrongFrame = Host->Expect(TCode::WrongConvention);
    auto wrong = wrongFrame.Reader();
    EXPECT_EQ(wrong.U32(), 0u) << "removed";
    EXPECT_EQ(wrong.U32(), 24u) << "expected";
  }
  // Functions without arguments look the same in both conventions.
  Host->CallTexts({"dv_GetPlugInName"});
  EXPECT_EQ(Text(Host->Expect(TCode::Text).Reader()), "cdecl");
}

// Captured does not wait, so the plug-in's output must already be in the pipe by the time the Text
// reply has arrived.
TEST_F(Win32Host, OutputGoesToStandardErrorBeforeTheReply) {
  Host->Open("prints.dll");
  Host->CallTexts({"dv_GetPlugInName"});
  EXPECT_EQ(Text(Host->Expect(TCode::Text).Reader()), "prints");
  EXPECT_NE(Host->Captured().find("name asked"), std::string::npos);
}

// The first case uses the host from SetUp; each later one starts a fresh host. A fault must bring
// exactly one Crashed frame and then the end of the connection. exit_signature.dll must end the
// host with no frame and exit status 3. Status is unused for the crash rows.
TEST_F(Win32Host, AFaultIsReportedAndEndsTheHost) {
  struct TCase {
    const char* Dll;
    TCode Call;
    const char* Crash; // empty: the host ends without a frame
    int Status;        // checked when no frame comes
  } cases[] = {
      {"crash_signature.dll", TCode::CallSignature, "access violation (0xC0000005)", 0},
      {"crash_in_thread.dll", TCode::CallSignature, "access violation (0xC0000005)", 0},
      {"overflow_signature.dll", TCode::CallSignature, "stack overflow (0xC00000FD)", 0},
      {"crash_text.dll", TCode::CallTexts, "access violation (0xC0000005)", 0},
      {"exit_signature.dll", TCode::CallSignature, "", 3},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Dll);
    if (!first) {
      Host.emplace();
      Host->Expect(TCode::Hello);
    }
    first = false;
    Host->Open(c.Dll);
    if (c.Call == TCode::CallTexts)
      Host->CallTexts({"dv_GetAuthor"});
    else
      Host->CallSignature("a.txt");
    auto frame = Host->Receive();
    if (*c.Crash) {
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->Code, TCode::Crashed);
      EXPECT_EQ(Text(frame->Reader()), c.Crash);
      EXPECT_FALSE(Host->Receive()) << "the host goes on after a fault";
    } else {
      EXPECT_FALSE(frame);
      EXPECT_EQ(Host->Wait(), c.Status);
    }
  }
}

TEST_F(Win32Host, WhatCannotBeOpenedIsAReasonAndTheHostGoesOn) {
  // The process id keeps the folders of concurrent test runs apart.
  fs::path folder = fs::path(DV_WINE_TEST_PREFIX).parent_path() / ("open-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "pipe.dll").c_str(), 0600), 0);
  {
    std::ofstream junk(folder / "junk.dll", std::ios::binary);
    junk << "not a library";
  }
  // Each reason must start with the Windows name, that is "Z:" plus the path with '/' turned into
  // '\', for example Z:\dev\null for /dev/null. Only its ending is compared with Reason.
  struct TCase {
    std::string Path;
    std::string Reason; // after "<Windows name>: "
  } cases[] = {
      {folder.string(), "not a regular file"},
      {(folder / "pipe.dll").string(), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {(folder / "none.dll").string(), "(error 2)"},
      {(folder / "junk.dll").string(), "junk.dll. (error 193)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    TFrameWriter open(TCode::Open);
    open.Text(c.Path);
    Host->Send(open);
    std::string reason = Text(Host->Expect(TCode::Failed).Reader());
    std::string windowsName = "Z:" + c.Path;
    std::replace(windowsName.begin(), windowsName.end(), '/', '\\');
    EXPECT_TRUE(reason.starts_with(windowsName + ": ")) << reason;
    EXPECT_TRUE(reason.ends_with(c.Reason)) << reason;
  }
  // After five refused opens the host must still open a good plug-in; the temporary folder is then
  // removed.
  Host->Open("correct.dll");
  fs::remove_all(folder);
}

// A crash inside the library while it loads must come back as a Failed open with an error number,
// not as Crashed. The host then goes on and opens correct.dll.
TEST_F(Win32Host, AFaultWhileLoadingFailsTheOpenOnly) {
  TFrameWriter open(TCode::Open);
  open.Text(DV_WIN32_PLUGIN_DIR "/crash_while_loading.dll");
  Host->Send(open);
  std::string reason = Text(Host->Expect(TCode::Failed).Reader());
  EXPECT_TRUE(reason.starts_with("Z:\\")) << reason;
  EXPECT_NE(reason.find("crash_while_loading.dll: "), std::string::npos) << reason;
  EXPECT_NE(reason.find("(error "), std::string::npos) << reason;
  Host->Open("correct.dll");
}

} // namespace
} // namespace dv
