// The fault trap: each fault signal becomes an answer and the process goes on; a call
// that returns normally is untouched; the previous signal dispositions come back.

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>

#include "platform/FaultTrap.h"

namespace dv {
namespace {

volatile std::uintptr_t UnmappedAddress = 16;

void WriteUnmapped() { *reinterpret_cast<volatile int*>(UnmappedAddress) = 1; }
void RaiseBus() { std::raise(SIGBUS); }
void RaiseFpe() { std::raise(SIGFPE); }
void RaiseIll() { std::raise(SIGILL); }
void Abort() { std::abort(); }
void Return() {}

struct TFaultCase {
  const char* Name;
  void (*Body)();
  int Signal;
  const char* Text;
};

const TFaultCase FaultCases[] = {
    {"write to unmapped memory", WriteUnmapped, SIGSEGV, "segmentation fault (SIGSEGV)"},
    {"bus error", RaiseBus, SIGBUS, "bus error (SIGBUS)"},
    {"arithmetic fault", RaiseFpe, SIGFPE, "arithmetic fault (SIGFPE)"},
    {"illegal instruction", RaiseIll, SIGILL, "illegal instruction (SIGILL)"},
    {"abort", Abort, SIGABRT, "abort (SIGABRT)"},
    {"normal return", Return, 0, nullptr},
};

TEST(FaultTrap, EachFaultIsCaughtAndNamed) {
  for (int round = 0; round < 2; ++round) // the trap is set up afresh for every call
    for (const auto& c : FaultCases) {
      SCOPED_TRACE(c.Name);
      EXPECT_EQ(os::Trapped([&] { c.Body(); }), c.Signal);
      if (c.Text) {
        EXPECT_EQ(os::FaultName(c.Signal), c.Text);
      }
    }
}

TEST(FaultTrap, ResultsOfTheCallSurvive) {
  int value = 0;
  EXPECT_EQ(os::Trapped([&] { value = 42; }), 0);
  EXPECT_EQ(value, 42);
  // A fault after a write: what was written before the fault stays written.
  EXPECT_EQ(os::Trapped([&] {
              value = 7;
              WriteUnmapped();
            }),
            SIGSEGV);
  EXPECT_EQ(value, 7);
}

TEST(FaultTrap, RestoresThePreviousDispositions) {
  struct sigaction before[5], after[5];
  const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  for (int i = 0; i < 5; ++i) sigaction(signals[i], nullptr, &before[i]);
  os::Trapped([] { WriteUnmapped(); });
  for (int i = 0; i < 5; ++i) {
    sigaction(signals[i], nullptr, &after[i]);
    EXPECT_EQ(reinterpret_cast<void*>(after[i].sa_sigaction), reinterpret_cast<void*>(before[i].sa_sigaction))
        << signals[i];
  }
}

} // namespace
} // namespace dv
