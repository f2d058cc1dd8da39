#include "plugin/WindowsHost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/FileSystem.h"
#include "platform/LittleEndian.h"
#include "platform/UiHooks.h"
#include "plugin/HostProtocol.h"
#include "plugin/PlugInLibrary.h"

namespace dv {
namespace {

// The first start of a prefix installs Wine's system into it.
constexpr int MakePrefixMs = 180'000;
// The keeper, a host that talks to nobody, starts first: Wine's own background processes
// start with it, with none of the pipes of the hosts that talk to us.
constexpr int KeeperStartMs = 30'000;
constexpr int KeeperAttempts = 3;
// Marks a prefix whose making ended well: one without it was cut off and is made again.
constexpr const char* ReadyMark = "/.dravonel-ready";
// Keeps Wine from adding menu entries and file types to the user's desktop and from asking
// to install its .NET and HTML engines.
constexpr const char* DllOverrides = "WINEDLLOVERRIDES=winemenubuilder.exe=d;mscoree=d;mshtml=d";

std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

std::string FindInPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && !os::IsDirectory(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Waits for a child's end while the user interface goes on; false when it did not end in time
// (it is killed then).
bool WaitForEnd(os::TChildProcess& child, int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!child.TryReap()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child.Reap(0);
      return false;
    }
    int step = static_cast<int>(left.count() < 100 ? left.count() : 100);
    if (child.EndFd() >= 0)
      ui::WaitReadable({child.EndFd()}, step);
    else
      ui::WaitReadable({}, step);
  }
  return true;
}

os::TFileDescriptor OpenNull(int flags) { return os::TFileDescriptor(::open("/dev/null", flags | O_CLOEXEC)); }

// Where a Wine run writes, for the message when it fails: an unnamed file in `folder`, since
// Wine's background processes would keep a pipe open.
os::TFileDescriptor OpenLog(const std::string& folder) {
  os::TFileDescriptor log(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  return log ? std::move(log) : OpenNull(O_WRONLY);
}

// The environment of every Wine process of ours in `prefix`, with `more` changes on top.
std::vector<std::string> WineEnvironment(const std::string& prefix, std::vector<std::string> more = {}) {
  std::vector<std::string> changes{"WINEPREFIX=" + prefix, "WINEDEBUG=-all", DllOverrides, "WINEARCH=win32"};
  changes.insert(changes.end(), more.begin(), more.end());
  return os::ChangedEnvironment(changes);
}

// The last lines a failed Wine run wrote, for the message.
std::string Tail(int fd) {
  std::string text;
  char chunk[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > 300) text = "..." + text.substr(text.size() - 300);
  return text.empty() ? "" : ": " + text;
}

} // namespace

TLibraryFileFormat LibraryFileFormat(const std::string& path) {
  TLibraryFileFormat result;
  os::TFileDescriptor file = os::OpenRegularFile(path);
  if (!file) return result;
  std::uint8_t head[64] = {};
  if (::pread(file.Get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return result;
  if (head[0] != 'M' || head[1] != 'Z') return result;
  result.Format = TLibraryFormat::Foreign;
  std::uint8_t header[24] = {};
  std::uint32_t at = GetU32(head + 0x3C);
  ssize_t got = ::pread(file.Get(), header, sizeof header, at);
  if (got >= 2 && header[0] == 'N' && header[1] == 'E') {
    result.Reason = "a 16-bit Windows file";
    return result;
  }
  if (got < 4 || std::memcmp(header, "PE\0\0", 4) != 0) {
    result.Reason = "an MS-DOS program, not a library";
    return result;
  }
  if (got != static_cast<ssize_t>(sizeof header)) {
    result.Reason = "a Windows file cut short in its header";
    return result;
  }
  const std::uint16_t machine = GetU16(header + 4);
  const bool library = (GetU16(header + 22) & 0x2000) != 0;
  const std::string what = library ? "DLL" : "program";
  switch (machine) {
  case 0x014C: result.Format = TLibraryFormat::Windows32; break;
  case 0x8664: result.Reason = "a 64-bit Windows " + what; break;
  case 0xAA64: result.Reason = "an ARM64 Windows " + what; break;
  case 0x01C0:
  case 0x01C4: result.Reason = "an ARM Windows " + what; break;
  case 0x0200: result.Reason = "an Itanium Windows " + what; break;
  default: result.Reason = "a Windows " + what + " for machine 0x" + Hex4(machine);
  }
  return result;
}

std::string WindowsHostProgram() {
  if (const char* chosen = std::getenv("DV_HOST32"); chosen && *chosen) return chosen;
  std::string beside = FolderOf(HostProgram()) + "/dvhost32.exe";
  return os::IsRegularFile(beside) ? beside : "";
}

std::shared_ptr<TWineSession> TWineSession::Get() {
  static std::mutex lock;
  static std::weak_ptr<TWineSession> current;
  std::lock_guard<std::mutex> guard(lock);
  auto session = current.lock();
  if (!session) {
    session = std::make_shared<TWineSession>();
    current = session;
  }
  return session;
}

TWineSession::~TWineSession() {
  // The keeper reads the end of its input and goes; the server follows a few seconds after
  // its last client, unless another program of ours still uses it.
  FKeeperInput.Reset();
  if (FKeeper) FKeeper->Reap(2'000);
}

std::string TWineSession::Prepare() {
  if (!FPrepared) {
    FProblem = DoPrepare();
    // A missing Wine may be installed while the tester runs: look again next time.
    FPrepared = FProblem.empty();
  }
  return FProblem;
}

std::vector<std::string> TWineSession::WineRuns(const std::vector<std::string>& command) const {
  std::vector<std::string> arguments{"--exec", std::to_string(SIGKILL), FWine};
  arguments.insert(arguments.end(), command.begin(), command.end());
  return arguments;
}

std::string TWineSession::DoPrepare() {
  const char* chosen = std::getenv("DV_WINE");
  FWine = FindInPath(chosen && *chosen ? chosen : "wine");
  if (FWine.empty()) return SWineMissing;
  FWineServer = FindInPath(FolderOf(FWine) + "/wineserver");
  if (FWineServer.empty()) FWineServer = FindInPath("wineserver");
  if (FWineServer.empty()) return SWineMissing;
  // Debian's layout: the 32-bit loader is a package of its own.
  if (!chosen && os::PathExists("/usr/lib/wine/wine64") && !os::PathExists("/usr/lib/wine/wine"))
    return "Wine cannot run 32-bit programs here (wine32 is missing): run scripts/setup --windows-plugins";
  FHost = WindowsHostProgram();
  if (FHost.empty()) return "The Windows plug-in host dvhost32.exe is not installed: run scripts/setup --windows-plugins";
  FLauncher = HostProgram();

  std::string cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
    cache = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    cache = std::string(home) + "/.cache";
  else
    return "No cache folder for the Wine prefix: HOME is not set";
  const std::string folder = cache + "/dravonel-tester";
  for (const std::string& step : {cache, folder})
    if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST)
      return "Cannot make the folder " + step + ": " + os::ErrorText(errno);
  FPrefix = folder + "/wine";
  FEnvironment = WineEnvironment(FPrefix);

  // Two programs of ours may start at once: one makes the prefix, the other waits for it.
  os::TFileDescriptor lock(::open((folder + "/wine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return "Cannot lock the Wine prefix: " + os::ErrorText(errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MakePrefixMs);
  while (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return "Cannot lock the Wine prefix: " + os::ErrorText(errno);
    if (std::chrono::steady_clock::now() > deadline) return "Another program is still making the Wine prefix " + FPrefix;
    ui::WaitReadable({}, 100);
  }
  if (!os::PathExists(FPrefix + ReadyMark)) {
    std::string problem = MakePrefix();
    if (!problem.empty()) return problem;
  }
  return StartKeeper();
}

std::string TWineSession::MakePrefix() {
  // Wine shows a window while it installs itself: not on the user's display.
  const std::vector<std::string> environment = WineEnvironment(FPrefix, {"DISPLAY", "WAYLAND_DISPLAY"});
  os::TFileDescriptor input = OpenNull(O_RDONLY);
  os::TFileDescriptor log = OpenLog(FolderOf(FPrefix));
  // The server of a making that was cut off (its program killed a moment ago) outlives it
  // for a few seconds: left running, it would serve the new prefix from the files removed
  // below, and Wine could not load its own system.
  if (os::PathExists(FPrefix)) {
    os::TChildProcess end(FWineServer, {"-k"}, input.Get(), log.Get(), log.Get(), &environment);
    WaitForEnd(end, 10'000);
    os::TChildProcess ended(FWineServer, {"-w"}, input.Get(), log.Get(), log.Get(), &environment);
    WaitForEnd(ended, 10'000);
  }
  // A prefix whose making was cut off is made again from nothing.
  std::error_code ignored;
  std::filesystem::remove_all(FPrefix, ignored);
  {
    os::TChildProcess boot(FLauncher, WineRuns({"wineboot.exe", "--init"}), input.Get(), log.Get(), log.Get(),
                           &environment);
    if (!WaitForEnd(boot, MakePrefixMs)) return "Wine did not make its prefix " + FPrefix + " within 180 s";
    if (!boot.End().Exited || boot.End().Status != 0)
      return "Wine could not make its prefix " + FPrefix + Tail(log.Get());
  }
  // Its server writes the registry to disk when it ends, shortly after the last process.
  os::TChildProcess wait(FWineServer, {"-w"}, input.Get(), log.Get(), log.Get(), &environment);
  WaitForEnd(wait, 60'000);
  if (!os::IsRegularFile(FPrefix + "/system.reg")) return "Wine could not make its prefix " + FPrefix + Tail(log.Get());
  os::TFileDescriptor mark(::open((FPrefix + ReadyMark).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!mark) return "Cannot mark the Wine prefix as made: " + os::ErrorText(errno);
  return "";
}

std::string TWineSession::StartKeeper() {
  // A server that is just ending (its last client gone a moment ago, in another program of
  // ours) turns a new client away: the next try starts a new server.
  std::string problem;
  for (int attempt = 0; attempt < KeeperAttempts; ++attempt) {
    if (attempt > 0) ui::WaitReadable({}, 300);
    problem = TryKeeper();
    if (problem.empty()) return "";
  }
  return problem;
}

std::string TWineSession::TryKeeper() {
  os::TFileDescriptor input, keepOpen, hello, helloWrite;
  os::MakePipe(input, keepOpen);
  os::MakePipe(hello, helloWrite);
  os::TFileDescriptor log = OpenLog(FolderOf(FPrefix));
  auto keeper = std::make_unique<os::TChildProcess>(FLauncher, Arguments(), input.Get(), helloWrite.Get(), log.Get(),
                                                    &FEnvironment);
  helloWrite.Reset();
  // Its Hello says that Wine runs our host here; anything else, that the `wine` found runs
  // something else.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KeeperStartMs);
  const std::string notOurs = "The Windows plug-in host does not start under Wine: " + FWine + " answered for it with "
                              "something else than the host";
  host::TFrameBuffer received;
  host::TFrame frame;
  for (;;) {
    try {
      if (received.Take(frame)) {
        if (frame.Code != host::TCode::Hello) return notOurs;
        break;
      }
    } catch (const host::EProtocolError&) {
      return notOurs;
    }
    pollfd ready{hello.Get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0) {
      std::uint8_t chunk[64];
      ssize_t n = ::read(hello.Get(), chunk, sizeof chunk);
      if (n > 0) {
        received.Append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
    }
    if (keeper->TryReap())
      return "The Windows plug-in host does not start under Wine (" +
             (keeper->End().Exited ? "status " + std::to_string(keeper->End().Status)
                                   : "signal " + std::to_string(keeper->End().Status)) +
             ")" + Tail(log.Get());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "The Windows plug-in host did not start under Wine within 30 s";
    std::vector<int> watched{hello.Get()};
    if (keeper->EndFd() >= 0) watched.push_back(keeper->EndFd());
    ui::WaitReadable(watched, static_cast<int>(left.count() < 100 ? left.count() : 100));
  }
  FKeeper = std::move(keeper);
  FKeeperInput = std::move(keepOpen);
  return "";
}

} // namespace dv
