// The bridge to the engines: engine text to the events, listing items, the worker and the
// wait for it, and what becomes of exceptions on either side of the wait.

#include "ArchiveTestSupport.h"

#include "platform/UiHooks.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <new>
#include <thread>

namespace dv::test {
namespace {

class Bridge : public TZipTest {};

TEST_F(Bridge, EngineTextReachesOnMessageTrimmedWithoutLineFeeds) {
  struct Case {
    const char* Text;
    const char* Delivered;
  } cases[] = {
      {"  adding: x/y.txt\n", "adding: x/y.txt"},
      {"\t\r\nfirst\nsecond\n", "firstsecond"},
      {"inner \r kept", "inner \r kept"},
      {"\xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"}, // bytes above 0x7F are not blanks
      {" \n ", ""},                                   // an empty result is delivered too
  };
  RecordMessages();
  for (const auto& c : cases) Zip().RelayOutput(c.Text);
  const auto messages = Messages();
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(messages[i], cases[i].Delivered) << i;
}

TEST_F(Bridge, DuringThePerEntryPassEngineTextGoesToOnTestMessageWithTheNames) {
  RecordMessages();
  RecordTestMessages();
  CurrentArchive = "a.zip";
  CurrentEntry = "dir/b.txt";
  Zip().FPerFileTest = true;
  Zip().RelayOutput(" bad CRC\n");
  Zip().FPerFileTest = false;
  EXPECT_TRUE(Messages().empty());
  const std::vector<std::vector<std::string>> expected{{"a.zip", "dir/b.txt", "bad CRC"}};
  EXPECT_EQ(TestMessages(), expected);
}

TEST_F(Bridge, WithoutEventsEngineTextIsDropped) {
  Zip().FPerFileTest = true;
  EXPECT_NO_THROW(Zip().RelayOutput("lost"));
  Zip().FPerFileTest = false;
  EXPECT_NO_THROW(Zip().RelayOutput("lost"));
}

// The caller's observer hears how far each engine call has come, on the worker thread.
TEST_F(Bridge, ProgressReachesOnProgressUpToTheTotals) {
  const std::string archive = FScratch / "p.zip";
  MakeZip(archive, {"a.txt=alpha", "dir/", "dir/b.txt=beta", "c.txt=gamma"});
  std::vector<TProgress> heard;
  Zip().OnProgress = [&heard](const TProgress& done) { heard.push_back(done); };
  Zip().Test(archive);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back().EntriesDone, 4u);
  EXPECT_EQ(heard.back().EntriesTotal, 4u);
  EXPECT_EQ(heard.back().BytesDone, heard.back().BytesTotal);

  heard.clear();
  Zip().ExtractAll(archive, FScratch / "out");
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back().EntriesDone, 4u);
}

TEST_F(Bridge, ListingItemsSplitTheNameAndSpellTheCrc) {
  struct Case {
    const char* Entry;
    std::uint32_t Crc;
    const char* Path;
    const char* Name;
    const char* CrcText;
  } cases[] = {
      {"a.txt", 0xABCD, "/", "a.txt", "0000abcd"},
      {"dir/sub/b.txt", 0xFFFFFFFF, "dir/sub/", "b.txt", "ffffffff"},
      {"dir/", 0, "dir/", "", "00000000"},
      {"c:d.txt", 0x12345678, "/", "c:d.txt", "12345678"}, // ':' is an ordinary character
  };
  TArchiveItems items;
  Zip().Listing = &items;
  for (const auto& c : cases) Zip().AddListingItem(7, c.Entry, c.Crc);
  ASSERT_EQ(items.Count(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Entry);
    EXPECT_EQ(items.Items(i).Path, cases[i].Path);
    EXPECT_EQ(items.Items(i).Name, cases[i].Name);
    EXPECT_EQ(items.Items(i).CRC, cases[i].CrcText);
    EXPECT_EQ(items.Items(i).Size, 7u);
  }
}

TEST_F(Bridge, TheWorkersResultIsPublishedToTheWaitingThread) {
  // The unzip engine answers 9 for a file that is no zip; the waiting thread must see it.
  const std::string notAZip = FScratch / "not.zip";
  WriteText(notAZip, std::string(100, 'x'));
  for (int round = 0; round < 50; ++round) {
    const std::string folder;
    UnzipOptions = TUnzipOptions{};
    UnzipOptions.ntflag = 1;
    UnzipOptions.fQuiet = 2;
    UnzipOptions.lpszZipFN = notAZip.c_str();
    UnzipOptions.lpszExtractDir = folder.c_str();
    TArchiveThread worker(ajTest);
    ui::WaitUntil([&] { return worker.Terminated(); });
    ASSERT_EQ(worker.ReturnValue(), 9) << round;
    EXPECT_FALSE(worker.Failed());
    UnzipOptions = TUnzipOptions{};
  }
}

TEST_F(Bridge, AJobOutsideTheTableMakesNoCallAndStillEnds) {
  TArchiveThread worker(static_cast<TArchiveJob>(7));
  ui::WaitUntil([&] { return worker.Terminated(); });
  EXPECT_EQ(worker.ReturnValue(), 0);
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A slow engine call: the event handler on the worker sleeps. The waiting thread must sleep
// too, with the default wait and with a program's wait hook.
TEST_F(Bridge, TheWaitDoesNotSpinWhileASlowEngineCallRuns) {
  const std::string archive = FScratch / "a.zip";
  MakeZip(archive, {"a.txt=hello"});
  const auto mainThread = std::this_thread::get_id();
  bool slept = false;
  Zip().OnMessage = [&](const std::string&) {
    if (std::this_thread::get_id() == mainThread || slept) return;
    slept = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  };

  for (bool hooked : {false, true}) {
    SCOPED_TRACE(hooked ? "program's wait" : "default wait");
    std::mutex lock;
    std::condition_variable wake;
    int pumped = 0;
    if (hooked) {
      // A user interface loop in miniature: handle messages, sleep until woken.
      ui::Hooks hooks;
      hooks.processMessages = [&] { ++pumped; };
      hooks.waitUntil = [&](const std::function<bool()>& done) {
        std::unique_lock guard(lock);
        while (!done()) {
          ++pumped;
          wake.wait(guard);
        }
      };
      hooks.wake = [&] {
        std::lock_guard guard(lock);
        wake.notify_all();
      };
      ui::InstallHooks(hooks);
    }
    slept = false;
    const double before = ThreadCpuSeconds();
    Zip().Test(archive);
    const double used = ThreadCpuSeconds() - before;
    ui::ResetHooks();
    EXPECT_TRUE(slept);
    // A spinning wait would burn most of the 0.6 s the handler sleeps.
    EXPECT_LT(used, 0.15) << "CPU seconds of the waiting thread";
    if (hooked) {
      EXPECT_GE(pumped, 2);
    }
  }
}

TEST_F(Bridge, AnExceptionLeavingTheMessagePumpEndsTheWaitWithResult3) {
  const std::string archive = FScratch / "a.zip";
  MakeZip(archive, {"a.txt=hello", "b.txt=world"});
  ui::Hooks hooks;
  hooks.processMessages = [] { throw Exception("window message failed"); };
  ui::InstallHooks(hooks);

  TArchiveItems items;
  EXPECT_THROW(Zip().List(archive, items), EPK_BADERR); // strict
  const std::string file = FScratch / "c.txt";
  WriteText(file, "more");
  try {
    Zip().AddFile(archive, file);
    FAIL() << "no exception";
  } catch (const EZE_FORM& e) {
    EXPECT_EQ(e.Message(), "Zip file structure invalid");
    EXPECT_EQ(e.ArchiveName, archive);
  }
  RecordTestMessages();
  EXPECT_NO_THROW(Zip().Test(archive)); // not strict: the summary line says it
  const std::vector<std::vector<std::string>> expected{{archive, "", "Severes errors in zipfile"}};
  EXPECT_EQ(TestMessages(), expected);
  ui::ResetHooks();
  // The abandoned calls have ended and left the archive sound.
  EXPECT_EQ(PythonCheck(archive), "OK");
}

TEST_F(Bridge, AnExceptionInsideTheEngineCallIsShownByTheWaitingThreadAndLeavesResult0) {
  const std::string archive = FScratch / "a.zip";
  const std::string file = FScratch / "f.txt";
  WriteText(file, "data");
  std::vector<std::string> boxes;
  std::thread::id boxThread;
  ui::Hooks hooks;
  hooks.showBox = [&](const std::string& title, const std::string& text, bool isError) {
    boxThread = std::this_thread::get_id();
    EXPECT_TRUE(isError);
    boxes.push_back(title + ": " + text);
  };
  ui::InstallHooks(hooks);
  Zip().OnMessage = [](const std::string&) { throw Exception("handler failed"); };

  EXPECT_NO_THROW(Zip().AddFile(archive, file));
  const std::vector<std::string> expected{"Erreur: handler failed"};
  EXPECT_EQ(boxes, expected);
  EXPECT_EQ(boxThread, std::this_thread::get_id());
  ASSERT_NE(Zip().FThread, nullptr);
  EXPECT_TRUE(Zip().FThread->Failed());
  EXPECT_EQ(Zip().FThread->ReturnValue(), 0);

  // On the caller's own thread the handler's exception is the operation's.
  boxes.clear();
  Zip().FUseThread = false;
  try {
    Zip().AddFile(archive, file);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "handler failed");
  }
  EXPECT_TRUE(boxes.empty());
}

// Memory that runs out inside the call (here in the caller's observer or listing sink, which
// run within it) is the engine's out-of-memory result, with or without the worker thread:
// never the success of a call that raised, and no error box.
TEST_F(Bridge, RunningOutOfMemoryInsideTheCallIsOutOfMemory) {
  const std::string archive = FScratch / "a.zip";
  MakeZip(archive, {"a.txt=alpha", "dir/b.txt=beta"});
  const std::string file = FScratch / "f.txt";
  WriteText(file, "data");
  std::vector<std::string> boxes;
  ui::Hooks hooks;
  hooks.showBox = [&](const std::string& title, const std::string& text, bool) { boxes.push_back(title + ": " + text); };
  ui::InstallHooks(hooks);
  const auto exhausted = [](const auto&...) { throw std::bad_alloc(); };
  struct Case {
    const char* What;
    std::function<void()> Operation;
    bool ZipEngine;
  } cases[] = {
      {"list",
       [&] {
         TArchiveItems items(exhausted);
         Zip().List(archive, items);
       },
       false},
      {"test",
       [&] {
         Zip().OnProgress = exhausted;
         Zip().Test(archive);
       },
       false},
      {"extract all",
       [&] {
         Zip().OnProgress = exhausted;
         Zip().ExtractAll(archive, FScratch / "out");
       },
       false},
      {"add",
       [&] {
         Zip().OnProgress = exhausted;
         Zip().AddFile(archive, file);
       },
       true},
  };
  for (const bool threaded : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.What) + (threaded ? ", on the worker" : ", on the caller's thread"));
      Zip().FUseThread = threaded;
      Zip().OnProgress = nullptr;
      fs::remove_all(FScratch / "out");
      try {
        c.Operation();
        ADD_FAILURE() << "no exception";
      } catch (const EMemoryError& e) {
        const bool engineClass = c.ZipEngine ? dynamic_cast<const EZE_MEM*>(&e) != nullptr
                                             : dynamic_cast<const EPK_MEM*>(&e) != nullptr;
        EXPECT_TRUE(engineClass);
        EXPECT_EQ(e.Message(), "Out of memory");
        EXPECT_EQ(e.ArchiveName, archive);
      }
      EXPECT_TRUE(boxes.empty()) << ::testing::PrintToString(boxes);
    }
  }
  Zip().OnProgress = nullptr;
  EXPECT_EQ(PythonCheck(archive), "OK");
}

TEST_F(Bridge, WithoutTheThreadTheEngineRunsOnTheCallersThread) {
  const std::string archive = FScratch / "a.zip";
  MakeZip(archive, {"a.txt=hello", "dir/b.txt=world"});
  Zip().FUseThread = false;
  std::thread::id seen;
  Zip().OnMessage = [&](const std::string&) { seen = std::this_thread::get_id(); };
  TArchiveItems items;
  Zip().List(archive, items);
  EXPECT_EQ(Lines(items), PythonListing(archive));
  Zip().Test(archive);
  EXPECT_EQ(seen, std::this_thread::get_id());
  EXPECT_EQ(Zip().FThread, nullptr);
}

} // namespace
} // namespace dv::test
