/*
 * Routes message processing, waits, wakes and boxes to the hooks the program installed, else to a
 * condition variable, poll(2) and stderr. Wake always advances the shared generation and notifies,
 * even when a wake hook exists. WaitUntil tests done() before each sleep and sleeps until the
 * generation changes.
 */
#include "UiHooks.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <poll.h>

namespace dv::ui {
namespace {

// Default wait: a condition variable that Wake() notifies.
struct DefaultWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  // Counts Wake calls. Both the increment and the waiter's done() test happen under the mutex, so
  // a wake between them is not lost.
  unsigned long generation = 0;
};

DefaultWaiter& Waiter() {
  static DefaultWaiter waiter;
  return waiter;
}

Hooks& Installed() {
  static Hooks hooks;
  return hooks;
}

} // namespace

// Replaces every member at once, so an empty member brings back that default.
void InstallHooks(Hooks hooks) { Installed() = std::move(hooks); }
void ResetHooks() { Installed() = Hooks{}; }

void ProcessMessages() {
  if (auto& f = Installed().processMessages) f();
}

void WaitUntil(const std::function<bool()>& done) {
  if (auto& f = Installed().waitUntil) {
    f(done);
    return;
  }
  auto& w = Waiter();
  std::unique_lock lock(w.mutex);
  while (!done()) {
    auto seen = w.generation;
    // With seen at 4, a Wake makes it 5, the predicate holds and done() is tested again. A
    // spurious wakeup leaves it at 4 and the wait goes on.
    w.cv.wait(lock, [&] { return w.generation != seen; });
  }
}

void Wake() {
  if (auto& f = Installed().wake) f();
  auto& w = Waiter();
  {
    std::lock_guard lock(w.mutex);
    ++w.generation;
  }
  w.cv.notify_all();
}

void WaitReadable(const std::vector<int>& fds, int timeoutMs) {
  if (auto& f = Installed().waitReadable) {
    f(fds, timeoutMs);
    return;
  }
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  ::poll(polled.data(), polled.size(), timeoutMs);
}

static void Box(const std::string& title, const std::string& text, bool isError) {
  if (auto& f = Installed().showBox) {
    f(title, text, isError);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

void ShowErrorBox(const std::string& title, const std::string& text) { Box(title, text, true); }
void ShowWarningBox(const std::string& title, const std::string& text) { Box(title, text, false); }

} // namespace dv::ui
