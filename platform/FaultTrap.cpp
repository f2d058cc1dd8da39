#include "platform/FaultTrap.h"

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

namespace dv::os {
namespace {

constexpr int FaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int FaultSignalCount = sizeof FaultSignals / sizeof FaultSignals[0];

// The dispositions that were in place before the trap, restored when the last trap ends.
struct TInstalled {
  std::mutex Mutex;
  int Users = 0;
  struct sigaction Previous[FaultSignalCount];
};

TInstalled& Installed() {
  static TInstalled installed;
  return installed;
}

// The trap of this thread, while a trapped call runs.
thread_local sigjmp_buf* ActiveTrap = nullptr;
thread_local volatile sig_atomic_t CaughtSignal = 0;

int IndexOf(int signal) {
  for (int i = 0; i < FaultSignalCount; ++i)
    if (FaultSignals[i] == signal) return i;
  return -1;
}

void OnFault(int signal, siginfo_t* info, void*) {
  if (sigjmp_buf* trap = ActiveTrap) {
    ActiveTrap = nullptr;
    CaughtSignal = signal;
    siglongjmp(*trap, 1);
  }
  // A fault outside any trap (another thread, or our own code): hand it to the previous
  // disposition. A fault raised by the processor happens again on return; a sent signal
  // is sent again.
  int index = IndexOf(signal);
  if (index >= 0) sigaction(signal, &Installed().Previous[index], nullptr);
  if (info == nullptr || info->si_code <= 0 || signal == SIGABRT) raise(signal);
}

void Install() {
  auto& installed = Installed();
  std::lock_guard lock(installed.Mutex);
  if (installed.Users++ > 0) return;
  struct sigaction action{};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < FaultSignalCount; ++i) sigaction(FaultSignals[i], &action, &installed.Previous[i]);
}

void Uninstall() {
  auto& installed = Installed();
  std::lock_guard lock(installed.Mutex);
  if (--installed.Users > 0) return;
  for (int i = 0; i < FaultSignalCount; ++i) sigaction(FaultSignals[i], &installed.Previous[i], nullptr);
}

// An alternate signal stack for the length of a trapped call when the thread has none, so
// that a stack overflow inside the library can be caught too.
class TAlternateStack {
public:
  TAlternateStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    FMemory = std::make_unique<char[]>(Size);
    stack_t ours{};
    ours.ss_sp = FMemory.get();
    ours.ss_size = Size;
    if (sigaltstack(&ours, nullptr) != 0) FMemory.reset();
  }
  ~TAlternateStack() {
    if (!FMemory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  TAlternateStack(const TAlternateStack&) = delete;
  TAlternateStack& operator=(const TAlternateStack&) = delete;

private:
  static constexpr std::size_t Size = 64 * 1024;
  std::unique_ptr<char[]> FMemory;
};

// Installs the handlers for one trapped call and removes them on every path.
struct THandlers {
  THandlers() { Install(); }
  ~THandlers() { Uninstall(); }
  THandlers(const THandlers&) = delete;
  THandlers& operator=(const THandlers&) = delete;
};

// Kept apart from RunTrapped so that nothing with a destructor lives in the frame that
// sigsetjmp saves.
int CallWithJump(void (*call)(void*), void* context) {
  sigjmp_buf trap;
  sigjmp_buf* volatile outer = ActiveTrap;
  CaughtSignal = 0;
  if (sigsetjmp(trap, 1) == 0) {
    ActiveTrap = &trap;
    call(context);
    ActiveTrap = outer;
    return 0;
  }
  ActiveTrap = outer;
  return CaughtSignal;
}

} // namespace

int RunTrapped(void (*call)(void*), void* context) {
  TAlternateStack stack;
  THandlers handlers;
  return CallWithJump(call, context);
}

std::string FaultName(int signal) {
  switch (signal) {
  case SIGSEGV: return "segmentation fault (SIGSEGV)";
  case SIGBUS: return "bus error (SIGBUS)";
  case SIGFPE: return "arithmetic fault (SIGFPE)";
  case SIGILL: return "illegal instruction (SIGILL)";
  case SIGABRT: return "abort (SIGABRT)";
  case SIGKILL: return "killed (SIGKILL)";
  case SIGTERM: return "terminated (SIGTERM)";
  case SIGPIPE: return "broken pipe (SIGPIPE)";
  case SIGSYS: return "bad system call (SIGSYS)";
  default: return "signal " + std::to_string(signal);
  }
}

} // namespace dv::os

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps its own SIGSEGV handler unless told to let the program install one;
// the trap needs that. ASAN_OPTIONS from the environment still apply on top.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allow_user_segv_handler=1";
}
#endif
