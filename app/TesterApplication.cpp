#include "TesterApplication.h"

#include <QStyle>
#include <QStyleFactory>

#include "platform/UiHooks.h"

namespace dv {

std::string GeneralErrorText(const std::string& message) {
  std::string text = message;
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) text += '.';
  return text;
}

void ShowException(const std::exception& error) {
  ui::ShowErrorBox(ApplicationTitle, GeneralErrorText(error.what()));
}

void ShowUnknownException() { ui::ShowErrorBox(ApplicationTitle, GeneralErrorText("Unknown exception")); }

TTesterApplication::TTesterApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // The name, not the display name: Qt would append a display name to every window caption.
  setApplicationName(ApplicationTitle);
  // The window is laid out in pixels for the classic look: group box frames that start
  // halfway down their caption and compact button margins.
  if (QStyle* classic = QStyleFactory::create("Windows")) setStyle(classic);
}

bool TTesterApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ShowUnknownException();
  }
  return false;
}

} // namespace dv
