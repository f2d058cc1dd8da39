#pragma once
// Helpers for driving modal dialogs and working in a temporary folder.

#include <QApplication>
#include <QDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "platform/UiHooks.h"

namespace dvtest {

// Runs an action on the next modal dialog that opens, from inside its event loop.
inline void OnNextModal(std::function<void(QWidget*)> action, int attemptsLeft = 200) {
  QTimer::singleShot(10, [action = std::move(action), attemptsLeft]() mutable {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      action(modal);
    } else if (attemptsLeft > 0) {
      OnNextModal(std::move(action), attemptsLeft - 1);
    }
  });
}

struct TBox {
  std::string title;
  std::string text;
  bool isError;
};

// Captures message boxes instead of showing them, for as long as it lives.
class TBoxCapture {
public:
  TBoxCapture() {
    dv::ui::Hooks hooks;
    hooks.showBox = [this](const std::string& title, const std::string& text, bool isError) {
      boxes.push_back({title, text, isError});
    };
    dv::ui::InstallHooks(std::move(hooks));
  }
  ~TBoxCapture() { dv::ui::ResetHooks(); }
  std::vector<TBox> boxes;
};

// Sets an environment variable for as long as it lives.
class TScopedEnv {
public:
  TScopedEnv(const char* name, const std::string& value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~TScopedEnv() {
    if (FOld)
      ::setenv(FName, FOld->c_str(), 1);
    else
      ::unsetenv(FName);
  }

private:
  const char* FName;
  std::optional<std::string> FOld;
};

inline std::string Local(const QString& text) { return text.toLocal8Bit().toStdString(); }

} // namespace dvtest
