#pragma once
// The two services the core needs from a user interface, installed by the program at
// start-up: processing pending window messages (with a wait that a worker can end) and
// showing an error box. Without a program (command-line tools, tests) the defaults do
// nothing for messages, block on a condition variable for waits, and write boxes to stderr.

#include <functional>
#include <string>
#include <vector>

namespace dv::ui {

struct Hooks {
  // Handles the window messages that are pending; must not block.
  std::function<void()> processMessages;
  // Processes window messages, sleeping while there are none, until done() holds.
  // Wake() must end a sleep so that done() is looked at again.
  std::function<void(const std::function<bool()>& done)> waitUntil;
  // Thread-safe: wakes a waitUntil that sleeps.
  std::function<void()> wake;
  // Shows a modal box with one OK button; isError picks the error icon, else a warning.
  std::function<void(const std::string& title, const std::string& text, bool isError)> showBox;
  // Processes window messages, sleeping while there are none, until one of the descriptors
  // is readable (or has hung up) or timeoutMs have passed. Must not spin.
  std::function<void(const std::vector<int>& fds, int timeoutMs)> waitReadable;
};

// Installs the program's hooks; empty members keep the defaults. Call on the
// user-interface thread before any archive operation starts.
void InstallHooks(Hooks hooks);
void ResetHooks();

void ProcessMessages();
void WaitUntil(const std::function<bool()>& done);
void Wake();
// Returns when a descriptor is readable or after timeoutMs; without a program, poll(2).
void WaitReadable(const std::vector<int>& fds, int timeoutMs);
void ShowErrorBox(const std::string& title, const std::string& text);
void ShowWarningBox(const std::string& title, const std::string& text);

} // namespace dv::ui
