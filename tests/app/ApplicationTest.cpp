// The general error box and the Qt user-interface hooks.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QThread>
#include <atomic>
#include <thread>

#include "app/QtUiHooks.h"
#include "app/TesterApplication.h"
#include "plugin/CrcPlugIn.h"
#include "tests/widgets/WidgetsTestSupport.h"

namespace {

// The cases expect a period only after a last character that sorts above '.', taking its byte as
// unsigned; an empty message stays empty rather than becoming a lone period.
TEST(GeneralErrorBox, AddsAFinalPeriodAboveDot) {
  const struct {
    std::string message;
    std::string shown;
  } cases[] = {
      {"Not a dravonel crc dll", "Not a dravonel crc dll."},
      {"Plug in x.dll not found.", "Plug in x.dll not found."},
      {"ends in a slash/", "ends in a slash/."},  // '/' comes after '.'
      {"ends in a bang!", "ends in a bang!"},     // '!' comes before '.'
      {"ends in a comma,", "ends in a comma,"},
      {"caf\xC3\xA9", "caf\xC3\xA9."},  // a byte above 127 counts as above '.'
      {"", ""},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE names the message in any failure, since every case runs through the same
    // assertion.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(dv::GeneralErrorText(c.message), c.shown);
  }
}

// An object whose event handling raises, as a window handler might.
class TRaisingObject : public QObject {
public:
  // Throws on every event, so any event sent to it makes an exception leave the handler and reach
  // the application object.
  bool event(QEvent*) override { throw dv::ENotACrcDll(dv::SNotACrcDll); }
};

TEST(GeneralErrorBox, ExceptionLeavingAnEventHandlerIsShown) {
  dvtest::TBoxCapture boxes;
  TRaisingObject object;
  QEvent event(QEvent::User);
  // sendEvent delivers at once, so the box is already recorded when it returns, and the exception
  // never reaches the test itself.
  QCoreApplication::sendEvent(&object, &event);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, dv::ApplicationTitle);
  EXPECT_EQ(boxes.boxes[0].text, "Not a dravonel crc dll.");
  EXPECT_TRUE(boxes.boxes[0].isError);
}

TEST(QtUiHooks, BoxesAreMessageBoxesWithOneOkButton) {
  const struct {
    bool isError;
    QMessageBox::Icon icon;
  } cases[] = {{true, QMessageBox::Critical}, {false, QMessageBox::Warning}};
  // Installs the real Qt hooks, so the calls below open actual message boxes; ResetHooks at the
  // end keeps them from leaking into later tests.
  dv::InstallQtUiHooks();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.isError);
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QAbstractButton*> buttons;
    // Runs once the box is modal: it copies what the box shows, then clicks Ok, because the Show
    // call blocks until the box closes.
    dvtest::OnNextModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      buttons = box->buttons();
      box->button(QMessageBox::Ok)->click();
    });
    if (c.isError)
      dv::ui::ShowErrorBox("Erreur", "caf\xC3\xA9 froid");
    else
      dv::ui::ShowWarningBox("Avertissement", "Select a file.");
    EXPECT_EQ(title, c.isError ? "Erreur" : "Avertissement");
    // The std::string is read as UTF-8, so its two-byte sequence must reach the box as one
    // character.
    EXPECT_EQ(text, c.isError ? QString::fromUtf8("caf\xC3\xA9 froid") : QString("Select a file."));
    EXPECT_EQ(icon, c.icon);
    // One button only, the Ok clicked above.
    EXPECT_EQ(buttons.size(), 1);
  }
  dv::ui::ResetHooks();
}

TEST(QtUiHooks, BoxFromAWorkerIsShownByTheUserInterfaceThread) {
  std::vector<std::pair<std::string, QThread*>> shown;
  // A callback in place of real boxes records each one with the thread it ran on.
  dv::InstallQtUiHooks([&](const std::string& title, const std::string& text, bool isError) {
    EXPECT_TRUE(isError);
    shown.emplace_back(title + ": " + text, QThread::currentThread());
  });
  std::atomic<bool> done = false;
  std::thread worker([&] {
    // Called from a thread other than the user interface's, so the hooks must pass the box across
    // to that thread.
    dv::ui::ShowErrorBox("Erreur", "from the worker");
    done = true;
    // Wake makes WaitUntil check its predicate again; done is set first so that check sees it
    // true.
    dv::ui::Wake();
  });
  // Runs this thread's event loop until done holds, which is where the box from the worker gets
  // shown.
  dv::ui::WaitUntil([&] { return done.load(); });
  // Joined before ResetHooks, so no worker call can reach the hooks after they are reset.
  worker.join();
  dv::ui::ResetHooks();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Erreur: from the worker");
  // The box ran on the application's thread, not on the worker.
  EXPECT_EQ(shown[0].second, qApp->thread());
}

TEST(QtUiHooks, WaitEndsWhenAWorkerWakesIt) {
  dv::InstallQtUiHooks();
  std::atomic<int> stage = 0;
  std::thread worker([&] {
    stage = 1;
    // stage is set before Wake, so the waiting side finds its predicate true when woken.
    dv::ui::Wake();
  });
  dv::ui::WaitUntil([&] { return stage.load() == 1; });
  worker.join();
  dv::ui::ResetHooks();
  EXPECT_EQ(stage.load(), 1);
}

} // namespace
