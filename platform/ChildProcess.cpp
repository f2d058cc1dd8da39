/*
 * Starts programs with posix_spawn as children in a process group of their own, with chosen
 * standard descriptors, default signal handling and an optional replacement environment, and owns
 * each child until it is reaped. TryReap peeks with waitid before collecting the status, so the
 * group can still be killed while the child's zombie holds its id. Reap polls TryReap about once a
 * millisecond up to a timeout, then kills and waits. The destructor kills and waits for any child
 * not yet reaped. Free helpers make close-on-exec pipes and socket pairs, build a changed
 * environment and find the running program's folder.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/FileSystem.h"

extern char** environ;

namespace dv::os {

namespace {

// Destroys the file actions on every path, including when the constructor throws after a failed
// spawn.
struct TFileActions {
  posix_spawn_file_actions_t Actions;
  TFileActions() { posix_spawn_file_actions_init(&Actions); }
  ~TFileActions() { posix_spawn_file_actions_destroy(&Actions); }
  TFileActions(const TFileActions&) = delete;
  TFileActions& operator=(const TFileActions&) = delete;
};

// Destroys the spawn attributes on every path, as TFileActions does for the file actions.
struct TSpawnAttributes {
  posix_spawnattr_t Attributes;
  TSpawnAttributes() { posix_spawnattr_init(&Attributes); }
  ~TSpawnAttributes() { posix_spawnattr_destroy(&Attributes); }
  TSpawnAttributes(const TSpawnAttributes&) = delete;
  TSpawnAttributes& operator=(const TSpawnAttributes&) = delete;
};

} // namespace

TChildProcess::TChildProcess(const std::string& program, const std::vector<std::string>& arguments, int stdinFd,
                             int stdoutFd, int stderrFd, const std::vector<std::string>* environment) {
  TFileActions actions;
  // dup2 clears close-on-exec on the copy; the originals stay close-on-exec.
  posix_spawn_file_actions_adddup2(&actions.Actions, stdinFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions.Actions, stdoutFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.Actions, stderrFd, STDERR_FILENO);

  TSpawnAttributes attributes;
  sigset_t none, defaults;
  sigemptyset(&none);
  // The child starts with no signal blocked or ignored, whatever this process does.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes.Attributes, &none);
  posix_spawnattr_setsigdefault(&attributes.Attributes, &defaults);
  // Group 0 makes the child the leader of a new group whose id equals its pid, which is what
  // kill(-FPid) in Kill and TryReap relies on.
  posix_spawnattr_setpgroup(&attributes.Attributes, 0);
  posix_spawnattr_setflags(&attributes.Attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  // argv[0] is the program path itself; argv and envp point into the caller's strings, which
  // outlive the call, and each ends with the null pointer posix_spawn needs.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), &actions.Actions, &attributes.Attributes, argv.data(),
                            environment ? envp.data() : environ);
  // posix_spawn returns the error number instead of setting errno, so that value is reported.
  if (error != 0) throw EProcessError(program + ": " + ErrorText(error));
  FPid = pid;
  // pidfd_open goes through syscall, which returns -1 on failure, leaving FEndFd holding -1 and
  // EndFd() returning -1.
  FEndFd = TFileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

TChildProcess::~TChildProcess() {
  if (FReaped) return;
  Kill();
  int status = 0;
  // Retries only when a signal interrupted the wait; any other failure, such as ECHILD when the
  // child was reaped elsewhere, ends the loop.
  while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
}

void TChildProcess::Kill() {
  // The FPid check keeps kill away from 0 and -1, which would reach this process's own group or
  // every process it may signal.
  if (FReaped || FPid <= 0) return;
  // The group first, then the child itself in case it left the group.
  ::kill(-FPid, SIGKILL);
  ::kill(FPid, SIGKILL);
}

// Keeps each environ entry whose name no change names, then appends the changes that hold '='.
// With PATH=/a and HOME=/h in environ and changes {"PATH=/b", "HOME"}, the result is {"PATH=/b"}:
// HOME is dropped by name and, lacking '=', is not added back.
std::vector<std::string> ChangedEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** variable = environ; variable && *variable; ++variable) {
    std::string entry = *variable;
    bool changed = false;
    for (const auto& change : changes) changed = changed || nameOf(change) == nameOf(entry);
    if (!changed) result.push_back(std::move(entry));
  }
  for (const auto& change : changes)
    if (change.find('=') != std::string::npos) result.push_back(change);
  return result;
}

// Any status that is neither an exit nor a signal marks the end unknown and leaves Exited and
// Status as they were.
void TChildProcess::Record(int waitStatus) {
  FReaped = true;
  if (WIFEXITED(waitStatus)) {
    FEnd.Exited = true;
    FEnd.Status = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    FEnd.Exited = false;
    FEnd.Status = WTERMSIG(waitStatus);
  } else {
    FEnd.Known = false;
  }
}

bool TChildProcess::TryReap() {
  if (FReaped) return true;
  // Peek first: while the child is a zombie its id cannot be reused, so whatever it started
  // in its group can still be ended by that id.
  siginfo_t info{};
  int peeked = ::waitid(P_PID, static_cast<id_t>(FPid), &info, WEXITED | WNOHANG | WNOWAIT);
  // info{} zeroes si_pid and WNOHANG leaves it 0 while the child runs, so this test tells an ended
  // child from a running one.
  if (peeked == 0 && info.si_pid == FPid) {
    ::kill(-FPid, SIGKILL);
    int status = 0;
    // The child has already ended, so this blocking waitpid returns at once with its status.
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    Record(status);
  } else if (peeked < 0 && errno == ECHILD) {
    // Someone else reaped it (SIGCHLD ignored): ended, how is unknown.
    FReaped = true;
    FEnd.Known = false;
  }
  return FReaped;
}

TProcessEnd TChildProcess::Reap(int timeoutMs) {
  // A child that closed its end of the channel is normally gone within a millisecond;
  // one that closed it and goes on is ended after the grace time.
  for (int waited = 0; !TryReap(); ++waited) {
    // waited counts passes of about one millisecond each, so timeoutMs 0 kills on the first pass
    // that finds the child alive; the real wait can be longer because each sleep may overrun.
    if (waited >= timeoutMs) {
      Kill();
      int status = 0;
      pid_t done;
      while ((done = ::waitpid(FPid, &status, 0)) < 0 && errno == EINTR) {
      }
      // A result other than FPid, such as a failure with ECHILD, means the status is lost: the
      // child counts as reaped with an unknown end.
      if (done == FPid)
        Record(status);
      else
        FReaped = true, FEnd.Known = false;
      break;
    }
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return FEnd;
}

void MakePipe(TFileDescriptor& readEnd, TFileDescriptor& writeEnd) {
  int fds[2];
  // pipe2 sets close-on-exec atomically, so a child spawned by another thread at that moment
  // cannot inherit either end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw EProcessError(std::string("pipe: ") + ErrorText(errno));
  readEnd = TFileDescriptor(fds[0]);
  writeEnd = TFileDescriptor(fds[1]);
}

void MakeSocketPair(TFileDescriptor& first, TFileDescriptor& second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw EProcessError(std::string("socketpair: ") + ErrorText(errno));
  first = TFileDescriptor(fds[0]);
  second = TFileDescriptor(fds[1]);
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // When the flags cannot be read nothing is changed and no error is reported.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string ProgramFolder() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A result that fills the whole buffer may be cut short, so it yields empty rather than a wrong
  // folder.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  auto slash = buffer.find_last_of('/');
  // "/usr/bin/prog" gives "/usr/bin"; for "/prog" slash is 0, and the root stays "/".
  return slash == std::string::npos ? std::string() : buffer.substr(0, slash == 0 ? 1 : slash);
}

} // namespace dv::os
