// The plug-in host: plug-ins that misbehave the way real ones do (heap corruption, a crash
// in a thread, a thread left running, a crash or a hang in start-up code, exit(), an
// endless call, output) each become a message, and this process goes on; the wire
// protocol's framing; a host that ends between calls, a cancelled call, a host that
// cannot be started.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>

#include "platform/UiHooks.h"
#include "plugin/CrcPlugIn.h"
#include "plugin/HostProtocol.h"
#include "tests/plugin/PlugInFolder.h"

namespace dv {
namespace {

using test::TTempFolder;

class HostedPlugIns : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Folder = std::make_unique<TTempFolder>();
    test::CopyTestPlugIns(*Folder);
    test::CopyRoguePlugIns(*Folder);
    ASSERT_EQ(::mkfifo((*Folder / "pipe.so").c_str(), 0600), 0);
  }
  static void TearDownTestSuite() { Folder.reset(); }
  static std::unique_ptr<TTempFolder> Folder;

  void SetUp() override { PlugIn.SetPath(Folder->Path().string()); }
  void TearDown() override { ui::ResetHooks(); }

  // The loader works on: a good plug-in answers, and nothing is left running once it is
  // released.
  void ExpectLoaderWorks() {
    PlugIn.SetFileName("correct.so");
    EXPECT_EQ(PlugIn.CallSignature("a.txt").Signature, "SIG-correct");
    PlugIn.Unload();
    EXPECT_EQ(test::ChildProcesses(), std::vector<int>{});
  }

  TCrcPlugIn PlugIn;
};

std::unique_ptr<TTempFolder> HostedPlugIns::Folder;

struct TRogueCase {
  const char* Name;
  bool FailsToLoad;    // the message comes from the load, else from the signature call
  const char* Message; // empty: no exception
  const char* Output;  // a part of what the plug-in printed; empty: nothing expected
  bool ShortLimits = false; // so that a hang ends soon (a sanitizer's report takes longer)
};

const TRogueCase RogueCases[] = {
    {"double_free.so", false, "Plug in double_free.so crashed in dv_GetSignature: abort (SIGABRT)", "free"},
    {"crash_in_thread.so", false, "Plug in crash_in_thread.so crashed in dv_GetSignature: segmentation fault (SIGSEGV)",
     ""},
    {"leftover_thread.so", false, "", ""},
    {"crash_while_loading.so", true,
     "Plug in crash_while_loading.so crashed while loading: segmentation fault (SIGSEGV)", ""},
    {"hang_while_loading.so", true, "Plug in hang_while_loading.so did not answer within 0.3 s while loading", "",
     true},
    {"exit_signature.so", false, "Plug in exit_signature.so exited with status 3 in dv_GetSignature", ""},
    {"endless_signature.so", false, "Plug in endless_signature.so did not answer within 0.3 s in dv_GetSignature", "",
     true},
    {"prints.so", false, "", "name asked\nreading a.txt\n<b>not markup</b>\nwarning: nothing to read\n"},
    {"pipe.so", true, "Plug in pipe.so not found.", ""},
};

TEST_F(HostedPlugIns, EachMisbehaviourIsAMessageAndTheProcessGoesOn) {
  for (const auto& c : RogueCases) {
    SCOPED_TRACE(c.Name);
    PlugIn.SetLimits(c.ShortLimits ? TCallLimits{.LoadMs = 300, .SignatureMs = 300} : TCallLimits{});
    std::string message;
    try {
      PlugIn.SetFileName(c.Name);
      if (!c.FailsToLoad) PlugIn.CallSignature("a.txt");
    } catch (const Exception& error) {
      message = error.Message();
    }
    EXPECT_EQ(message, c.Message);
    std::string output = PlugIn.TakeOutput();
    if (*c.Output) {
      EXPECT_NE(output.find(c.Output), std::string::npos) << output;
    } else {
      EXPECT_EQ(output, "");
    }
    // A thread left running in the library goes with its host.
    PlugIn.Unload();
    EXPECT_EQ(test::ChildProcesses(), std::vector<int>{});
    ExpectLoaderWorks();
  }
}

TEST_F(HostedPlugIns, AHostThatDiedIsReportedThenReplaced) {
  PlugIn.SetFileName("correct.so");
  auto hosts = test::ChildProcesses();
  ASSERT_EQ(hosts.size(), 1u);
  ::kill(hosts[0], SIGKILL);
  // Until it has ended, without collecting it: that is the loader's to do.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(hosts[0]), &info, WEXITED | WNOWAIT), 0);
  try {
    PlugIn.CallSignature("a.txt");
    ADD_FAILURE() << "no exception";
  } catch (const EPlugInFault& error) {
    EXPECT_EQ(error.Message(), "Plug in correct.so crashed between calls: killed (SIGKILL)");
  }
  EXPECT_EQ(PlugIn.Handle(), nullptr);
  // The next call gets a new host, which opens the library again.
  EXPECT_EQ(PlugIn.CallSignature("a.txt").Signature, "SIG-correct");
  EXPECT_NE(PlugIn.Handle(), nullptr);
  // So does a call after a release.
  PlugIn.Unload();
  EXPECT_EQ(PlugIn.CallSignature("a.txt").Signature, "SIG-correct");
}

TEST_F(HostedPlugIns, CancelFromTheWaitStopsTheCall) {
  PlugIn.SetLimits({.LoadMs = 5'000, .SignatureMs = 60'000});
  PlugIn.SetFileName("endless_signature.so");
  // The user interface's wait is where a Cancel button is handled.
  ui::Hooks hooks;
  hooks.waitReadable = [this](const std::vector<int>&, int) { PlugIn.Cancel(); };
  ui::InstallHooks(hooks);
  EXPECT_THROW(
      {
        try {
          PlugIn.CallSignature("a.txt");
        } catch (const EPlugInCancelled& error) {
          EXPECT_EQ(error.Message(), "Plug in endless_signature.so was stopped in dv_GetSignature");
          throw;
        }
      },
      EPlugInCancelled);
  ui::ResetHooks();
  ExpectLoaderWorks();
}

TEST_F(HostedPlugIns, RelativeFileNamesFollowOurCurrentFolder) {
  PlugIn.SetPath(DV_DEMO_DIR);
  PlugIn.SetFileName("crc32.so");
  TTempFolder elsewhere;
  elsewhere.WriteFile("data.txt", "abc");
  test::TCurrentFolder inside(elsewhere.Path());
  TSignatureResult result = PlugIn.CallSignature("data.txt");
  EXPECT_EQ(result.ErrorText, "");
  EXPECT_EQ(result.Signature, "352441C2"); // CRC-32 of "abc"
}

TEST(HostProgram, AHostThatCannotStartOrSpeakIsAMessage) {
  TTempFolder folder;
  test::CopyTestPlugIns(folder);
  struct TCase {
    const char* Host;
    const char* Message;
  } cases[] = {
      {"/nonexistent/dvhost", "The plug-in host cannot be started: /nonexistent/dvhost: No such file or directory"},
      {"/bin/false", "Plug in correct.so exited with status 1 while loading"},
      // Takes the request and answers in no known way.
      {"/bin/cat", "The plug-in host did not introduce itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host);
    ::setenv("DV_HOST", c.Host, 1);
    TCrcPlugIn plugIn;
    ::unsetenv("DV_HOST");
    plugIn.SetPath(folder.Path().string());
    try {
      plugIn.SetFileName("correct.so");
      ADD_FAILURE() << "no exception";
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), c.Message);
    }
    plugIn.Unload();
    EXPECT_EQ(test::ChildProcesses(), std::vector<int>{});
  }
}

TEST(HostProtocol, FramesRoundTripAndBrokenOnesAreRefused) {
  host::TFrameWriter writer(host::TCode::Signature);
  writer.Text("sig").Text("").I64(-5'000'000'000LL).U32(7);
  auto bytes = writer.Bytes();
  // Fixed little-endian framing: length, code, then the fields.
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(bytes[0], bytes.size() - 8);
  EXPECT_EQ(bytes[4], 105);
  EXPECT_EQ(bytes[8], 3);

  host::TFrameBuffer buffer;
  host::TFrame frame;
  // Byte by byte: a frame is whole only with its last byte.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_FALSE(buffer.Take(frame));
    buffer.Append(&bytes[i], 1);
  }
  ASSERT_TRUE(buffer.Take(frame));
  EXPECT_EQ(frame.Code, host::TCode::Signature);
  auto reader = frame.Reader();
  EXPECT_EQ(reader.Text(), "sig");
  EXPECT_EQ(reader.Text(), "");
  EXPECT_EQ(reader.I64(), -5'000'000'000LL);
  EXPECT_EQ(reader.U32(), 7u);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_THROW(reader.U32(), host::EProtocolError);

  // A text longer than its payload.
  host::TFrameWriter lying(host::TCode::Text);
  lying.U32(1000);
  auto lie = lying.Bytes();
  buffer.Append(lie.data(), lie.size());
  ASSERT_TRUE(buffer.Take(frame));
  EXPECT_THROW(frame.Reader().Text(), host::EProtocolError);

  // A length no host would send.
  const std::uint8_t huge[8] = {0xFF, 0xFF, 0xFF, 0xFF, 104, 0, 0, 0};
  buffer.Append(huge, sizeof huge);
  EXPECT_THROW(buffer.Take(frame), host::EProtocolError);
}

} // namespace
} // namespace dv
