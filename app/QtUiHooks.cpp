#include "QtUiHooks.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThread>

namespace dv {

void ShowMessageBox(const std::string& title, const std::string& text, bool isError) {
  QMessageBox box(isError ? QMessageBox::Critical : QMessageBox::Warning, QString::fromLocal8Bit(title),
                  QString::fromLocal8Bit(text), QMessageBox::Ok, QApplication::activeWindow());
  box.exec();
}

ui::Hooks QtUiHooks(TBoxPresenter presenter) {
  QCoreApplication* application = QCoreApplication::instance();
  QThread* uiThread = application->thread();
  // The user-interface thread's dispatcher lives as long as the application.
  QPointer<QAbstractEventDispatcher> dispatcher = QAbstractEventDispatcher::instance(uiThread);

  ui::Hooks hooks;
  hooks.processMessages = [] { QCoreApplication::processEvents(); };
  hooks.waitUntil = [](const std::function<bool()>& done) {
    // Sleeps in the dispatcher until an event or a wake-up arrives; a wake-up sent before
    // the sleep is kept by the dispatcher, so none is lost.
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  };
  hooks.wake = [dispatcher] {
    if (dispatcher) dispatcher->wakeUp();
  };
  hooks.showBox = [presenter = std::move(presenter), application, uiThread](
                      const std::string& title, const std::string& text, bool isError) {
    if (QThread::currentThread() == uiThread) {
      presenter(title, text, isError);
      return;
    }
    // A box for a worker is shown by the user-interface thread; the worker waits for it.
    QMetaObject::invokeMethod(
        application, [&] { presenter(title, text, isError); }, Qt::BlockingQueuedConnection);
  };
  return hooks;
}

void InstallQtUiHooks(TBoxPresenter presenter) { ui::InstallHooks(QtUiHooks(std::move(presenter))); }

} // namespace dv
