#include "QtUiHooks.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <memory>
#include <poll.h>
#include <vector>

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
  hooks.waitReadable = [](const std::vector<int>& fds, int timeoutMs) {
    // The window keeps painting and handling input while a plug-in's host works.
    QEventLoop loop;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers;
    for (int fd : fds) {
      notifiers.push_back(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read));
      QObject::connect(notifiers.back().get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    }
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    // A loop refuses to run once the application is quitting: wait without it then.
    if (loop.exec() != 0) {
      std::vector<pollfd> polled;
      for (int fd : fds) polled.push_back({fd, POLLIN, 0});
      ::poll(polled.data(), polled.size(), timeoutMs);
    }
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
