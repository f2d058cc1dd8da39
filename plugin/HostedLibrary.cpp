// The plug-in in a host process of its own (dvhost), reached through plugin/HostProtocol.h.
// One host holds one library; releasing the library ends its host, so whatever the plug-in
// left running ends with it. Every wait for a reply has a deadline, and while it waits the
// user interface keeps handling its messages (ui::WaitReadable).

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <map>
#include <cstdlib>
#include <poll.h>

#include "platform/FaultTrap.h"
#include "platform/FileSystem.h"
#include "platform/UiHooks.h"
#include "plugin/PlugInLibrary.h"
#include "plugin/WindowsHost.h"

namespace dv {

host::THostFigures TPlugInLibrary::Measure() { throw EPlugInHostError("Measurements need the plug-in host"); }
std::vector<std::optional<std::string>> TPlugInLibrary::CallTextsKeepNull(const std::vector<const char*>&) {
  throw EPlugInHostError("Null texts are told apart in the plug-in host only");
}
std::vector<TSignatureResult> TPlugInLibrary::CallSignatureTwice(const std::string&) {
  throw EPlugInHostError("Calls from two threads need the plug-in host");
}
void TPlugInLibrary::Close() { throw EPlugInHostError("Closing needs the plug-in host"); }

std::string HostProgram() {
  if (const char* chosen = std::getenv("DV_HOST"); chosen && *chosen) return chosen;
  for (const std::string& candidate : {os::ProgramFolder() + "/dvhost", os::ProgramFolder() + "/" DV_HOST_FROM_PROGRAM})
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  return DV_HOST_INSTALLED;
}

namespace {

using host::TCode;
using host::TFrame;
using host::TFrameWriter;
using Clock = std::chrono::steady_clock;

// Output kept per library: the end matters most (a fault's last words), so the start goes.
constexpr std::size_t OutputKept = 64 * 1024;
// Before handing the wait to the user interface: most replies come within this.
constexpr int QuickWaitMs = 20;
// How long a host may take to start and say Hello.
constexpr int HostStartMs = 30'000;
// A Windows host that has not said Hello by then is given up for a new one.
constexpr int WindowsStartMs = 10'000;
// How long a host that closed the channel may take to end before it is killed.
constexpr int EndGraceMs = 2'000;

std::string Seconds(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%g", ms / 1000.0);
  return text;
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string folder = os::CurrentFolder();
  if (folder.empty()) return path;
  return folder + (folder.back() == '/' ? "" : "/") + path;
}

enum class THostKind { Native, Windows };

class THostedLibrary : public TPlugInLibrary {
public:
  explicit THostedLibrary(std::string program) : FProgram(std::move(program)) {}
  ~THostedLibrary() override { Release(); }

  std::uint64_t Open(const std::string& path, std::string& reason) override {
    return Guarded([&] { return DoOpen(path, reason); });
  }
  std::vector<std::uint64_t> FindExports(const std::vector<const char*>& names) override {
    return Guarded([&] { return DoFindExports(names); });
  }
  void CallTexts(const std::vector<const char*>& names, const TTextSink& take) override {
    Guarded([&] { DoCallTexts(names, take); });
  }
  TSignatureResult CallSignature(const std::string& fileName) override {
    return Guarded([&] { return DoCallSignature(fileName); });
  }

  host::THostFigures Measure() override {
    return Guarded([&] {
      const char* where = "while being measured";
      TFrameWriter request(TCode::Measure);
      Send(request, where, true);
      return host::ReadFigures(Expect(Receive(where, FLimits.LoadMs), TCode::Figures).Reader());
    });
  }

  std::vector<std::optional<std::string>> CallTextsKeepNull(const std::vector<const char*>& names) override {
    return Guarded([&] {
      TFrameWriter request(TCode::CallTextsKeepNull);
      request.U32(static_cast<std::uint32_t>(names.size()));
      for (const char* name : names) request.Text(name);
      Send(request, names.empty() ? "" : InFunction(names[0]), true);
      std::vector<std::optional<std::string>> texts;
      for (const char* name : names) {
        TFrame reply = Expect(Receive(InFunction(name), FLimits.LoadMs), TCode::MaybeText);
        auto reader = reply.Reader();
        bool null = reader.U32() != 0;
        std::string text = reader.Text();
        texts.push_back(null ? std::nullopt : std::optional<std::string>(std::move(text)));
      }
      return texts;
    });
  }

  std::vector<TSignatureResult> CallSignatureTwice(const std::string& fileName) override {
    return Guarded([&] {
      const std::string where = "in dv_GetSignature (called from two threads)";
      Send(TFrameWriter(TCode::CallSignatureTwice).Text(fileName).U32(0), where, true);
      std::vector<TSignatureResult> results;
      for (int i = 0; i < 2; ++i) results.push_back(ReadSignature(Receive(where, FLimits.SignatureMs)));
      return results;
    });
  }

  void Close() override {
    Guarded([&] {
      const char* where = "while closing";
      TFrameWriter request(TCode::Close);
      Send(request, where, true);
      FExports.clear();
      Expect(Receive(where, FLimits.LoadMs), TCode::Done);
    });
  }

  void Release() override {
    Stop();
    FSpare = TSpare();
    FDying.clear();
  }

  bool Holds() const override { return FProcess && !FOpenPath.empty(); }
  unsigned TextCodePage() const override { return FCodePage; }
  const std::string& PassedName() const override { return FPassedName; }

  std::string TakeOutput() override {
    DrainCapture();
    std::string output;
    output.swap(FOutput);
    if (FOutputDropped) output = "[...]\n" + output;
    FOutputDropped = false;
    return output;
  }

  void Cancel() override {
    if (!FWaiting || !FProcess) return;
    FCancelled = true;
    FProcess->Kill();
  }

private:
  // A host that says something out of turn is out of step with us: it is ended, and the
  // next request gets a new one.
  template <class F>
  auto Guarded(F&& operation) -> decltype(operation()) {
    try {
      return operation();
    } catch (const host::EProtocolError& error) {
      Stop();
      // Most often a text too large to carry: say whose.
      throw EPlugInHostError("Plug in " + FDisplayName + ": " + error.Message());
    } catch (const EPlugInHostError&) {
      Stop();
      throw;
    }
  }

  std::uint64_t DoOpen(const std::string& path, std::string& reason) {
    std::string absolute = AbsolutePath(path);
    const bool otherLibrary = absolute != FLastPath;
    FLastPath = absolute;
    // The library held already: ask its host to open it again, as a second dlopen would.
    bool again = FProcess && FOpenPath == absolute;
    if (!again) {
      // The file says which host can hold it.
      std::optional<THostKind> kind = KindFor(absolute, reason);
      if (!kind) {
        Stop(true);
        return 0;
      }
      // One library after another (a listing): the next host starts while this one works.
      const bool oneAfterAnother = FProcess != nullptr;
      Stop(true);
      Start(*kind);
      if (oneAfterAnother && !FSpare.Process) FSpare = Spawn(*kind);
      if (*kind == THostKind::Windows && !AwaitHello(WindowsStartMs)) {
        // Now and then a process that Wine starts on a busy machine never gets going: one
        // more, from scratch, before the user hears of it.
        Stop();
        FSpare = TSpare();
        Start(*kind);
        if (!AwaitHello(HostStartMs)) {
          Stop();
          throw EPlugInHostError("The Windows plug-in host did not start under Wine");
        }
      }
    }
    // What an earlier library printed and nobody took is not this one's.
    if (otherLibrary) {
      FOutput.clear();
      FOutputDropped = false;
    }
    FExports.clear();
    const char* loading = "while loading";
    Send(TFrameWriter(TCode::Open).Text(absolute), loading, again);
    // Looking up runs no code of the plug-in, so the contract's exports are asked for at
    // once, whether the open succeeds or not: the loader's lookups need no more requests.
    TFrameWriter lookup(TCode::FindExports);
    lookup.U32(static_cast<std::uint32_t>(std::size(ContractExports)));
    for (const char* name : ContractExports) lookup.Text(name);
    Send(lookup, loading);
    TFrame reply = Receive(loading, FLimits.LoadMs);
    if (reply.Code != TCode::Opened) {
      reason = FailureText(reply);
      Stop();
      return 0;
    }
    std::uint64_t handle = reply.Reader().U64();
    FOpenPath = absolute;
    auto addresses = ReadExports(Receive(loading, FLimits.LoadMs), std::size(ContractExports));
    for (std::size_t i = 0; i < addresses.size(); ++i) FExports[ContractExports[i]] = addresses[i];
    if (FKind == THostKind::Windows && !again) {
      TFrameWriter codePage(TCode::CodePage);
      Send(codePage, loading);
      FCodePage = Expect(Receive(loading, FLimits.LoadMs), TCode::Number).Reader().U32();
    }
    return handle ? handle : 1;
  }

  // Waits for a new host's Hello; false when it ends, says something else or stays silent.
  bool AwaitHello(int limitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    TFrame frame;
    while (!FHelloSeen) {
      if (FBuffer.Take(frame)) {
        if (frame.Code != TCode::Hello) return false;
        AcceptHello(frame);
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !FProcess || FProcess->TryReap()) return false;
      std::vector<int> watched{FChannel.Get()};
      if (FProcess->EndFd() >= 0) watched.push_back(FProcess->EndFd());
      ui::WaitReadable(watched, static_cast<int>(std::min<long long>(left, 100)));
      std::uint8_t chunk[4096];
      ssize_t n = ::recv(FChannel.Get(), chunk, sizeof chunk, 0);
      if (n > 0) FBuffer.Append(chunk, static_cast<std::size_t>(n));
      else if (n == 0) return false;
    }
    return true;
  }

  // A host of another protocol version is not ours to talk to.
  void AcceptHello(const TFrame& hello) {
    auto version = hello.Reader().U32();
    if (version != host::ProtocolVersion)
      throw EPlugInHostError("The plug-in host speaks protocol " + std::to_string(version) + ", not " +
                             std::to_string(host::ProtocolVersion));
    FHelloSeen = true;
  }

  // The host for the library at `path`; none, with the reason, when no host of ours can
  // open it.
  std::optional<THostKind> KindFor(const std::string& path, std::string& reason) {
    TLibraryFileFormat format = LibraryFileFormat(path);
    if (format.Format == TLibraryFormat::Native) return THostKind::Native;
    if (format.Format == TLibraryFormat::Foreign) {
      reason = format.Reason;
      return std::nullopt;
    }
    if (!FWine) FWine = TWineSession::Get();
    reason = FWine->Prepare();
    if (!reason.empty()) return std::nullopt;
    return THostKind::Windows;
  }

  std::vector<std::uint64_t> DoFindExports(const std::vector<const char*>& names) {
    std::vector<std::uint64_t> addresses;
    for (const char* name : names) {
      auto known = FExports.find(name);
      if (known == FExports.end() || !FProcess) break;
      addresses.push_back(known->second);
    }
    if (addresses.size() == names.size()) return addresses;
    TFrameWriter request(TCode::FindExports);
    request.U32(static_cast<std::uint32_t>(names.size()));
    for (const char* name : names) request.Text(name);
    const char* where = "while looking up its functions";
    Send(request, where);
    return ReadExports(Receive(where, FLimits.LoadMs), names.size());
  }

  void DoCallTexts(const std::vector<const char*>& names, const TTextSink& take) {
    TFrameWriter request(TCode::CallTexts);
    request.U32(static_cast<std::uint32_t>(names.size()));
    for (const char* name : names) request.Text(name);
    Send(request, names.empty() ? "" : InFunction(names[0]));
    for (std::size_t i = 0; i < names.size(); ++i) {
      TFrame reply = Expect(Receive(InFunction(names[i]), FLimits.LoadMs), TCode::Text);
      take(i, reply.Reader().Text());
    }
  }

  TSignatureResult DoCallSignature(const std::string& fileName) {
    const std::string where = InFunction("dv_GetSignature");
    // A file name relative to our folder means the same to the plug-in.
    std::string folder = os::CurrentFolder();
    if (FProcess && !folder.empty() && folder != FHostFolder) {
      Send(TFrameWriter(TCode::SetFolder).Text(folder), where, true);
      Expect(Receive(where, FLimits.LoadMs), TCode::Done);
      FHostFolder = folder;
    }
    // A Windows plug-in gets the name as a Windows program would see it.
    FPassedName = fileName;
    if (FKind == THostKind::Windows) {
      Send(TFrameWriter(TCode::PassedName).Text(fileName), where, true);
      FPassedName = Expect(Receive(where, FLimits.LoadMs), TCode::Text).Reader().Text();
    }
    Send(TFrameWriter(TCode::CallSignature).Text(FPassedName).U32(0), where, true);
    return ReadSignature(Receive(where, FLimits.SignatureMs));
  }

  static TSignatureResult ReadSignature(const TFrame& frame) {
    TFrame reply = Expect(frame, TCode::Signature);
    auto reader = reply.Reader();
    TSignatureResult result;
    result.Signature = reader.Text();
    result.Format = reader.Text();
    result.Size = reader.I64();
    result.Comment = reader.Text();
    result.ErrorText = reader.Text();
    return result;
  }

  static std::string InFunction(const char* name) { return std::string("in ") + name; }

  // A host started and not yet asked anything.
  struct TSpare {
    std::unique_ptr<os::TChildProcess> Process;
    os::TFileDescriptor Channel, Capture;
    std::string Folder;
    THostKind Kind = THostKind::Native;
  };

  TSpare Spawn(THostKind kind) {
    TSpare spare;
    spare.Kind = kind;
    os::TFileDescriptor theirChannel, captureWrite;
    os::MakeSocketPair(spare.Channel, theirChannel);
    os::MakePipe(spare.Capture, captureWrite);
    try {
      if (kind == THostKind::Windows)
        spare.Process = std::make_unique<os::TChildProcess>(FWine->Program(), FWine->Arguments(),
                                                            theirChannel.Get(), theirChannel.Get(), captureWrite.Get(),
                                                            &FWine->Environment());
      else
        spare.Process = std::make_unique<os::TChildProcess>(FProgram, std::vector<std::string>{}, theirChannel.Get(),
                                                            theirChannel.Get(), captureWrite.Get());
    } catch (const os::EProcessError& error) {
      throw EPlugInHostError("The plug-in host cannot be started: " + error.Message());
    }
    os::SetNonBlocking(spare.Channel.Get());
    os::SetNonBlocking(spare.Capture.Get());
    spare.Folder = os::CurrentFolder();
    return spare;
  }

  void Start(THostKind kind) {
    std::erase_if(FDying, [](const auto& process) { return process->TryReap(); });
    TSpare host;
    if (FSpare.Process && FSpare.Kind == kind && !FSpare.Process->TryReap())
      host = std::move(FSpare);
    else
      host = Spawn(kind);
    FSpare = TSpare();
    FKind = kind;
    FCodePage = 0;
    FCrash.clear();
    FProcess = std::move(host.Process);
    FChannel = std::move(host.Channel);
    FCapture = std::move(host.Capture);
    FHostFolder = std::move(host.Folder);
    FHelloSeen = false;
    FBuffer = host::TFrameBuffer();
  }

  // Ends the host. With deferReap the killed host is collected later, so that a listing
  // does not wait for each end.
  void Stop(bool deferReap = false) {
    if (FProcess) {
      FProcess->Kill();
      if (deferReap) FDying.push_back(std::move(FProcess));
      FProcess.reset();
    }
    DrainCapture();
    FChannel.Reset();
    FCapture.Reset();
    FOpenPath.clear();
  }

  // Sends a request. With checkEnded, a host that ended since its last reply is reported
  // (the first request of an operation; the others follow a reply at once), and the next
  // request gets a new host.
  void Send(TFrameWriter& frame, const std::string& where, bool checkEnded = false) {
    if (!FProcess) {
      // Released or ended: a new host opens the library again first.
      if (FLastPath.empty()) throw EPlugInHostError("No plug-in is open");
      std::string path = FLastPath, reason;
      if (!DoOpen(path, reason)) throw EPlugInHostError("Plug in " + FDisplayName + " cannot be opened again: " + reason);
    }
    if (checkEnded && FProcess->TryReap()) Ended("between calls");
    const auto& bytes = frame.Bytes();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(FChannel.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
      } else if (n < 0 && errno == EAGAIN) {
        // A host that reads no requests any more is dealt with by the reply's deadline.
        pollfd out{FChannel.Get(), POLLOUT, 0};
        if (::poll(&out, 1, FLimits.LoadMs) <= 0) Silent(where, FLimits.LoadMs);
      } else {
        return; // the host is gone; the reply's wait says how it ended
      }
    }
  }

  TFrame Receive(const std::string& where, int limitMs) {
    FCancelled = false;
    FWaiting = true;
    struct TWaiting {
      bool& Flag;
      ~TWaiting() { Flag = false; }
    } waiting{FWaiting};
    // The call's time counts from the host's Hello: starting the host (Wine on a busy
    // machine can take seconds) is not the plug-in's time.
    auto deadline = Clock::now() + std::chrono::milliseconds(FHelloSeen ? limitMs : HostStartMs);
    TFrame frame;
    for (;;) {
      if (FBuffer.Take(frame)) {
        if (frame.Code == TCode::Crashed) {
          FCrash = frame.Reader().Text();
          Ended(where);
        }
        if (frame.Code == TCode::WrongConvention) {
          auto reader = frame.Reader();
          std::uint32_t removed = reader.U32(), expected = reader.U32();
          throw EWrongConvention("Plug in " + FDisplayName + " does not use the stdcall convention " + where +
                                 " (it removed " + std::to_string(removed) + " bytes of arguments, not " +
                                 std::to_string(expected) + ")");
        }
        if (frame.Code != TCode::Hello) {
          if (!FHelloSeen) throw EPlugInHostError("The plug-in host did not introduce itself");
          return frame;
        }
        AcceptHello(frame);
        deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        continue;
      }
      if (FCancelled) Ended(where);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 && !FHelloSeen) {
        Stop();
        throw EPlugInHostError("The plug-in host did not start within " + Seconds(HostStartMs) + " s");
      }
      if (left <= 0) Silent(where, limitMs);
      int leftMs = static_cast<int>(left);
      // The host's end is watched as well as its channel: what Wine starts beside a host
      // may keep the channel open after the host has gone.
      const int endFd = FProcess ? FProcess->EndFd() : -1;
      pollfd fds[3] = {{FChannel.Get(), POLLIN, 0}, {FCapture.Get(), POLLIN, 0}, {endFd, POLLIN, 0}};
      int ready = ::poll(fds, 3, leftMs < QuickWaitMs ? leftMs : QuickWaitMs);
      bool waited = false;
      if (ready == 0 && leftMs > QuickWaitMs) {
        std::vector<int> watched{FChannel.Get()};
        if (FCapture) watched.push_back(FCapture.Get());
        if (endFd >= 0) watched.push_back(endFd);
        ui::WaitReadable(watched, leftMs - QuickWaitMs);
        waited = true;
      }
      if (waited || fds[1].revents) DrainCapture();
      if (!FChannel) Ended(where); // cancelled from a handler that ran during the wait
      bool hostEnded = fds[2].revents != 0;
      if (waited && endFd >= 0) {
        pollfd end{endFd, POLLIN, 0};
        hostEnded = ::poll(&end, 1, 0) > 0;
      }
      if (!waited && !fds[0].revents && !hostEnded) continue;
      std::uint8_t chunk[16384];
      ssize_t n = ::recv(FChannel.Get(), chunk, sizeof chunk, 0);
      if (n > 0)
        FBuffer.Append(chunk, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR) || hostEnded)
        Ended(where);
    }
  }

  static std::vector<std::uint64_t> ReadExports(const TFrame& frame, std::size_t count) {
    const TFrame exports = Expect(frame, TCode::Exports);
    auto reader = exports.Reader();
    if (reader.U32() != count) throw EPlugInHostError("plug-in host: wrong number of exports");
    std::vector<std::uint64_t> addresses;
    for (std::size_t i = 0; i < count; ++i) addresses.push_back(reader.U64());
    return addresses;
  }

  static TFrame Expect(TFrame frame, TCode code) {
    if (frame.Code == code) return frame;
    if (frame.Code == TCode::Failed) throw EPlugInHostError("Plug-in host: " + frame.Reader().Text());
    throw EPlugInHostError("Plug-in host: unexpected reply " + std::to_string(static_cast<std::uint32_t>(frame.Code)));
  }

  static std::string FailureText(const TFrame& frame) {
    if (frame.Code == TCode::Failed) return frame.Reader().Text();
    throw EPlugInHostError("Plug-in host: unexpected reply " + std::to_string(static_cast<std::uint32_t>(frame.Code)));
  }

  // The host ended (or was stopped by Cancel): says how, and forgets it.
  [[noreturn]] void Ended(const std::string& where) {
    bool cancelled = FCancelled;
    FCancelled = false;
    os::TProcessEnd end;
    // Released by a handler that ran during the wait: as good as stopped.
    if (!FProcess) cancelled = true;
    if (FProcess) {
      if (cancelled) FProcess->Kill();
      end = FProcess->Reap(EndGraceMs);
    }
    Stop();
    const std::string name = "Plug in " + FDisplayName;
    if (cancelled) throw EPlugInCancelled(name + " was stopped " + where);
    std::string crash;
    crash.swap(FCrash);
    if (!crash.empty()) throw EPlugInFault(name + " crashed " + where + ": " + crash);
    if (!end.Known) throw EPlugInFault(name + " ended " + where);
    if (end.Exited) throw EPlugInFault(name + " exited with status " + std::to_string(end.Status) + " " + where);
    throw EPlugInFault(name + " crashed " + where + ": " + os::FaultName(end.Status));
  }

  [[noreturn]] void Silent(const std::string& where, int limitMs) {
    Stop();
    throw EPlugInTimeout("Plug in " + FDisplayName + " did not answer within " + Seconds(limitMs) + " s " + where);
  }

  void DrainCapture() {
    if (!FCapture) return;
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(FCapture.Get(), chunk, sizeof chunk);
      if (n > 0) {
        FOutput.append(chunk, static_cast<std::size_t>(n));
        if (FOutput.size() > OutputKept) {
          FOutput.erase(0, FOutput.size() - OutputKept);
          FOutputDropped = true;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // At the end of the pipe nobody writes any more: stop watching it.
      if (n == 0) FCapture.Reset();
      return;
    }
  }

  std::string FProgram;
  THostKind FKind = THostKind::Native;
  std::shared_ptr<TWineSession> FWine; // once a Windows library was asked for
  unsigned FCodePage = 0;
  std::string FPassedName;
  std::string FCrash; // what a host said of its fault before it ended
  std::unique_ptr<os::TChildProcess> FProcess;
  std::vector<std::unique_ptr<os::TChildProcess>> FDying; // killed, not yet collected
  TSpare FSpare;
  std::map<std::string, std::uint64_t> FExports; // looked up along with the open
  os::TFileDescriptor FChannel;
  os::TFileDescriptor FCapture;
  host::TFrameBuffer FBuffer;
  bool FHelloSeen = false;
  std::string FOpenPath;  // the library the host holds, absolute; empty when none
  std::string FLastPath;  // the library last held, for a new host after an end
  std::string FHostFolder;
  std::string FOutput;
  bool FOutputDropped = false;
  bool FWaiting = false;
  bool FCancelled = false;
};

} // namespace

std::unique_ptr<TPlugInLibrary> MakeHostedLibrary(std::string hostProgram) {
  return std::make_unique<THostedLibrary>(hostProgram.empty() ? HostProgram() : std::move(hostProgram));
}

} // namespace dv
