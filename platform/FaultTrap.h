#pragma once
// Turns a crash inside a call into a foreign library (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) into an answer the caller can report, so that the process goes on.
//
// The trapped code is left with siglongjmp when it faults: it must not own anything with a
// destructor or hold a lock. Call the foreign function and measure its texts inside the
// trap; copy them into strings outside it.

#include <string>
#include <utility>

namespace dv::os {

// Runs call(context) with the fault signals caught on this thread. 0 when the call returned,
// otherwise the number of the signal that ended it.
int RunTrapped(void (*call)(void*), void* context);

// Runs a callable under the trap; see RunTrapped.
template <class F>
int Trapped(F&& body) {
  return RunTrapped([](void* context) { (*static_cast<std::remove_reference_t<F>*>(context))(); },
                    const_cast<void*>(static_cast<const void*>(&body)));
}

// "segmentation fault (SIGSEGV)", "abort (SIGABRT)", ...
std::string FaultName(int signal);

} // namespace dv::os
