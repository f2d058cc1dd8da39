#pragma once
// Child processes with an owner: a child is killed and reaped by the object that holds it,
// on every path, as a descriptor is closed by its TFileDescriptor.

#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/FileDescriptor.h"

namespace dv::os {

// A child process could not be started.
class EProcessError : public Exception {
public:
  using Exception::Exception;
};

// How a child ended, from its wait status.
struct TProcessEnd {
  bool Exited = false; // exited by itself, with Status
  int Status = 0;      // exit status, or the signal that ended it
  bool Known = true;   // false when the status could not be collected
};

// A child in a process group of its own, so that killing it also ends whatever it started.
// Its descriptors 0, 1 and 2 are the given ones; the descriptors made here are close-on-exec,
// so it inherits none of them. It starts with no signal blocked or ignored. The destructor
// kills and reaps it.
class TChildProcess {
public:
  // Raises EProcessError when the program cannot be started. `environment` ("NAME=value"
  // entries) replaces this process's environment when given.
  TChildProcess(const std::string& program, const std::vector<std::string>& arguments, int stdinFd, int stdoutFd,
                int stderrFd, const std::vector<std::string>* environment = nullptr);
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  ~TChildProcess();

  int Pid() const { return FPid; }
  // Sends SIGKILL to the child's group; does nothing once it is reaped. Safe to call again.
  void Kill();
  // Collects the end without blocking; true once the child has ended (see End()).
  bool TryReap();
  // Waits for the end for up to timeoutMs, then kills the child and waits for that.
  TProcessEnd Reap(int timeoutMs);
  bool Reaped() const { return FReaped; }
  const TProcessEnd& End() const { return FEnd; }
  // A descriptor that turns readable when the child ends, for waits that must not rely on
  // its pipes closing (what it started may hold them); -1 where the system has none.
  int EndFd() const { return FEndFd.Get(); }

private:
  void Record(int waitStatus);
  TFileDescriptor FEndFd;
  int FPid = -1;
  bool FReaped = false;
  TProcessEnd FEnd;
};

// A pipe, both ends close-on-exec.
void MakePipe(TFileDescriptor& readEnd, TFileDescriptor& writeEnd);
// A connected pair of stream sockets, both close-on-exec.
void MakeSocketPair(TFileDescriptor& first, TFileDescriptor& second);
// Sets O_NONBLOCK.
void SetNonBlocking(int fd);

// This process's environment with `changes` applied: "NAME=value" sets NAME, a bare "NAME"
// removes it.
std::vector<std::string> ChangedEnvironment(const std::vector<std::string>& changes);

// The folder of the running program (from /proc/self/exe), empty when unknown.
std::string ProgramFolder();

} // namespace dv::os
