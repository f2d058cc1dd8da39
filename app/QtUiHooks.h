#pragma once
// The user-interface services the core asks for, on Qt: pending messages, a wait that a
// worker thread ends without the waiting thread spinning, and message boxes shown by the
// user-interface thread whichever thread asks.

#include <functional>
#include <string>

#include "platform/UiHooks.h"

namespace dv {

// Shows one box on the user-interface thread and returns when it is closed.
using TBoxPresenter = std::function<void(const std::string& title, const std::string& text, bool isError)>;

// A QMessageBox with one OK button and the warning or error icon.
void ShowMessageBox(const std::string& title, const std::string& text, bool isError);

// The hooks for the running QApplication; boxes go through the presenter.
ui::Hooks QtUiHooks(TBoxPresenter presenter = ShowMessageBox);

// Installs them; call on the user-interface thread once the QApplication exists.
void InstallQtUiHooks(TBoxPresenter presenter = ShowMessageBox);

} // namespace dv
