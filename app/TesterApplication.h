#pragma once
// The application object: catches an exception that leaves a window handler and shows it in
// the general error box, so the window stays usable.

#include <QApplication>
#include <exception>
#include <string>

namespace dv {

inline constexpr const char* ApplicationTitle = "Dravonel plug in tester";

// The message as the general error box shows it: a final "." added unless the last
// character is "." or below.
std::string GeneralErrorText(const std::string& message);

// Shows an exception in the general error box: the application title, an error icon.
void ShowException(const std::exception& error);
void ShowUnknownException();

// Runs a window handler; whatever it raises goes to the general error box instead of
// through Qt's own frames.
template <class Handler>
void RunHandler(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowUnknownException();
  }
}

class TTesterApplication : public QApplication {
  Q_OBJECT
public:
  TTesterApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace dv
