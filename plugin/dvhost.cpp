// dvhost: holds one signature plug-in for the loader of another process and answers its
// requests (plugin/HostProtocol.h). Whatever the plug-in does, crash, exit, hang or print,
// happens in here; the loader sees a reply, an end of this process, or a silence.
//
// Started by the loader with the protocol on standard input and output and the capture
// pipe on standard error; not meant to be run by hand.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, which replaces malloc's; its header does not come with every
// compiler.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "examples/dv_plugin.h"
#include "platform/FileDescriptor.h"
#include "plugin/HostProtocol.h"
#include "plugin/HostServe.h"

namespace {

using dv::host::TCode;
using dv::host::TFrame;
using dv::host::TFrameWriter;

int RequestFd = -1;
int ReplyFd = -1;

// The protocol gets descriptors of its own; the plug-in's standard output joins its
// standard error in the capture pipe, and its standard input reads nothing.
void TakeOverStandardStreams() {
  RequestFd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ReplyFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (RequestFd < 0 || ReplyFd < 0) ::_exit(120);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) ::_exit(120);
  ::close(null);
  // Line by line, as on a terminal, so that output and errors keep their order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Nothing else the loader's process had open concerns the plug-in.
  int first = (RequestFd > ReplyFd ? RequestFd : ReplyFd) + 1;
  ::close_range(static_cast<unsigned>(first), ~0u, 0);
}

void WriteAll(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(ReplyFd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0); // the loader is gone
    done += static_cast<std::size_t>(n);
  }
}

void Reply(TFrameWriter& frame) {
  // What the plug-in printed reaches the capture pipe before the reply that follows it.
  std::fflush(nullptr);
  WriteAll(frame.Bytes());
}

void ReplyFailed(const std::string& reason) {
  TFrameWriter frame(TCode::Failed);
  frame.Text(reason);
  Reply(frame);
}

// Blocks for the next request; ends the process when the loader closes the channel.
bool ReadRequest(dv::host::TFrameBuffer& buffer, TFrame& frame) {
  while (!buffer.Take(frame)) {
    std::uint8_t chunk[4096];
    ssize_t n = ::read(RequestFd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.Append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::string Measured(const char* text) { return text ? std::string(text) : std::string(); }

extern "C" char** environ;

// Entries of a /proc folder, without the descriptor that reads it.
std::uint32_t CountEntries(const char* folder, bool countsItself) {
  DIR* dir = ::opendir(folder);
  if (!dir) return 0;
  std::uint32_t count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return countsItself && count > 0 ? count - 1 : count;
}

dv::host::THostFigures MeasureProcess() {
  dv::host::THostFigures figures;
  figures.Descriptors = CountEntries("/proc/self/fd", true);
  figures.Threads = CountEntries("/proc/self/task", false);
#if defined(__SANITIZE_ADDRESS__)
  figures.HeapBytes = __sanitizer_get_current_allocated_bytes();
  figures.HeapKnown = true;
#else
  struct mallinfo2 heap = ::mallinfo2();
  figures.HeapBytes = heap.uordblks + heap.hblkhd;
  figures.HeapKnown = true;
#endif
  std::vector<char> folder(4096);
  while (!::getcwd(folder.data(), folder.size()) && errno == ERANGE) folder.resize(folder.size() * 2);
  figures.Folder = folder.data();
  mode_t mask = ::umask(0);
  ::umask(mask);
  figures.Umask = mask;
  const char* locale = std::setlocale(LC_ALL, nullptr);
  figures.Locale = locale ? locale : "";
  for (char** variable = environ; variable && *variable; ++variable) figures.Environment.append(*variable).append("\n");
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action{};
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    auto handler = reinterpret_cast<std::uintptr_t>(action.sa_handler);
    if (handler == reinterpret_cast<std::uintptr_t>(SIG_DFL)) continue;
    char line[96];
    std::snprintf(line, sizeof line, "%d %#jx %#x\n", signal, static_cast<std::uintmax_t>(handler),
                  static_cast<unsigned>(action.sa_flags));
    figures.SignalHandlers += line;
  }
  return figures;
}

class THost {
public:
  void Open(const std::string& name) {
    // dlopen would block on a named pipe or read a device forever: only regular files.
    int error = 0;
    if (!dv::os::OpenRegularFile(name, O_RDONLY, nullptr, &error)) {
      bool other = error == EISDIR || error == ENXIO;
      return ReplyFailed(name + ": " + (other ? "not a regular file" : std::strerror(error)));
    }
    std::string path = name.find('/') == std::string::npos ? "./" + name : name;
    dlerror();
    void* opened = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!opened) {
      const char* error = dlerror();
      return ReplyFailed(error ? error : "the library cannot be opened");
    }
    // The same library again keeps its mapping: the old reference goes once the new is held.
    if (FLibrary) ::dlclose(FLibrary);
    FLibrary = opened;
    TFrameWriter frame(TCode::Opened);
    frame.U64(reinterpret_cast<std::uintptr_t>(opened));
    Reply(frame);
  }

  void FindExports(const std::vector<std::string>& names) {
    std::vector<std::uint64_t> addresses;
    for (const auto& name : names) addresses.push_back(reinterpret_cast<std::uintptr_t>(Export(name)));
    auto frame = dv::host::ExportsReply(addresses);
    Reply(frame);
  }

  void CallTexts(const std::vector<std::string>& names, bool keepNull) {
    for (const auto& name : names) {
      auto function = reinterpret_cast<dv_TextFunction>(Export(name));
      if (!function) return ReplyFailed("export " + name + " not found");
      const char* text = function();
      TFrameWriter frame(keepNull ? TCode::MaybeText : TCode::Text);
      if (keepNull) frame.U32(text ? 0 : 1);
      frame.Text(Measured(text));
      Reply(frame);
    }
  }

  void SetFolder(const std::string& folder) {
    if (::chdir(folder.c_str()) != 0) return ReplyFailed(folder + ": " + std::strerror(errno));
    TFrameWriter done(TCode::Done);
    Reply(done);
  }

  void Measure() {
    TFrameWriter figures(TCode::Figures);
    dv::host::WriteFigures(figures, MeasureProcess());
    Reply(figures);
  }

  void Failed(const std::string& reason) { ReplyFailed(reason); }

  // Both calls start together; each copies its results as soon as it returns, as a host
  // with two threads would.
  void CallSignatureTwice(const std::string& fileName, std::uint32_t reserved) {
    auto function = reinterpret_cast<dv_SignatureFunction>(Export("dv_GetSignature"));
    if (!function) return ReplyFailed("export dv_GetSignature not found");
    TSignatureCopy copies[2];
    std::atomic<int> started{0};
    auto call = [&](TSignatureCopy& copy) {
      started.fetch_add(1);
      while (started.load() < 2) std::this_thread::yield();
      copy = CallOnce(function, fileName, reserved);
    };
    std::thread first(call, std::ref(copies[0]));
    std::thread second(call, std::ref(copies[1]));
    first.join();
    second.join();
    for (const auto& copy : copies) ReplySignature(copy);
  }

  void Close() {
    if (!FLibrary) return ReplyFailed("no library is open");
    dlerror();
    int closed = ::dlclose(FLibrary);
    FLibrary = nullptr;
    if (closed != 0) {
      const char* error = dlerror();
      return ReplyFailed(error ? error : "the library cannot be closed");
    }
    TFrameWriter done(TCode::Done);
    Reply(done);
  }

  void CallSignature(const std::string& fileName, std::uint32_t reserved) {
    auto function = reinterpret_cast<dv_SignatureFunction>(Export("dv_GetSignature"));
    if (!function) return ReplyFailed("export dv_GetSignature not found");
    ReplySignature(CallOnce(function, fileName, reserved));
  }

private:
  // The five results of one call, copied as soon as it returns.
  struct TSignatureCopy {
    std::string Signature, Format, Comment, ErrorText;
    std::int64_t Size = 0;
  };

  static TSignatureCopy CallOnce(dv_SignatureFunction function, const std::string& fileName, std::uint32_t reserved) {
    static const char empty[] = "";
    const char* format = empty;
    const char* comment = empty;
    const char* errorText = empty;
    std::int64_t size = 0;
    const char* signature = function(fileName.c_str(), reserved, &format, &size, &comment, &errorText);
    return {Measured(signature), Measured(format), Measured(comment), Measured(errorText), size};
  }

  static void ReplySignature(const TSignatureCopy& copy) {
    TFrameWriter frame(TCode::Signature);
    frame.Text(copy.Signature).Text(copy.Format).I64(copy.Size).Text(copy.Comment).Text(copy.ErrorText);
    Reply(frame);
  }

  void* Export(const std::string& name) const { return FLibrary ? ::dlsym(FLibrary, name.c_str()) : nullptr; }
  void* FLibrary = nullptr;
};

} // namespace

// `dvhost --exec SIGNAL PROGRAM [ARGUMENTS...]`: becomes PROGRAM, which gets SIGNAL when the
// loader ends, as a host does. The Windows host under Wine and its Wine server start this
// way, since neither can ask for it itself.
int ExecWithParent(char** argv) {
  ::prctl(PR_SET_PDEATHSIG, std::atoi(argv[2]));
  ::execvp(argv[3], argv + 3);
  std::fprintf(stderr, "%s: %s\n", argv[3], std::strerror(errno));
  return 127;
}

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--exec") == 0) return ExecWithParent(argv);
  TakeOverStandardStreams();
  // A tester that dies takes its hosts along.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::signal(SIGPIPE, SIG_DFL);

  TFrameWriter hello(TCode::Hello);
  hello.U32(dv::host::ProtocolVersion);
  Reply(hello);

  THost host;
  try {
    dv::host::ServeRequests(host, ReadRequest);
  } catch (const dv::host::EProtocolError&) {
    ::_exit(121);
  }
  // Without running the plug-in's clean-up: a release must not wait on it.
  ::_exit(0);
}

#if defined(__SANITIZE_ADDRESS__)
// A plug-in's fault must end the host with its own signal, which the loader reports; the
// sanitizer would otherwise turn it into an exit status. A heap error it finds aborts.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:abort_on_error=1:"
         "detect_leaks=0";
}
#endif
