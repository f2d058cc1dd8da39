// The path edit box: its sizing rules, cut and paste gating, key and focus rules, and both
// dialogs it opens, on a shown box in a real window.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QFileSystemModel>
#include <QPushButton>

#include "WidgetsTestSupport.h"
#include "widgets/EditPath.h"
#include "widgets/LWFolderDialog.h"

using dv::TEditPath;
using dvtest::Local;

namespace {

// Each test gets a fresh 400x100 window with a 337x21 box at (8,8). The window is exposed before
// the test runs, so painting, focus and geometry are real.
class EditPathTest : public ::testing::Test {
protected:
  void SetUp() override {
    window.resize(400, 100);
    box = new TEditPath(&window);
    box->setGeometry(8, 8, 337, 21);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  QWidget window;
  TEditPath* box = nullptr; // owned by the window
};

// The width, height and 3D flag to set, then the height the box keeps and where its button lands.
struct TGeometryCase {
  int width;
  int height;
  bool ctl3D;
  int expectedHeight;
  QRect expectedButton; // in the client area
};

TEST_F(EditPathTest, ButtonFollowsTheBoxSize) {
  // The box keeps at least 5 pixels of height, and the button is as wide as the box is tall. With
  // 3D on, 337x21 puts the button at x = 337-21-5 = 311, 16 high; with 3D off, 200x30 puts it at x
  // = 200-30 = 170, y 1, 29 high.
  const TGeometryCase cases[] = {
      {337, 21, true, 21, QRect(311, 0, 21, 16)},
      {337, 3, true, 5, QRect(337 - 5 - 5, 0, 5, 0)},
      {200, 30, true, 30, QRect(165, 0, 30, 25)},
      {200, 30, false, 30, QRect(170, 1, 30, 29)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " 3D " << c.ctl3D);
    box->setCtl3D(c.ctl3D);
    box->resize(c.width, c.height);
    EXPECT_EQ(box->height(), c.expectedHeight);
    EXPECT_EQ(box->ButtonBounds(), c.expectedButton);
  }
}

TEST_F(EditPathTest, TextNeverRunsUnderTheButton) {
  // 200 W's are far wider than the 337-pixel box, so the text must scroll.
  box->setText(QString(200, 'W'));
  box->end(false);
  box->grab(); // the line edit scrolls its text when it paints
  // The caret's centre must lie left of the button, at the end of the text and again at its start.
  EXPECT_LT(box->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x(), box->Button()->x());
  box->home(false);
  box->grab();
  EXPECT_LT(box->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x(), box->Button()->x());
}

struct TCutPasteCase {
  bool editorEnabled;
  bool readOnly;
  bool cutAndPasteWork;
};

TEST_F(EditPathTest, CutAndPasteOnlyWhenEditorEnabledAndWritable) {
  const TCutPasteCase cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "EditorEnabled " << c.editorEnabled << " ReadOnly " << c.readOnly);
    box->setEditorEnabled(c.editorEnabled);
    box->setReadOnly(c.readOnly);
    box->setFocus();
    box->setText("abc");
    box->selectAll();
    // Ctrl+X with everything selected empties the box when cutting works.
    QTest::keyClick(box, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(box->text(), c.cutAndPasteWork ? "" : "abc");

    QGuiApplication::clipboard()->setText("pasted");
    box->setText("abc");
    box->end(false);
    QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
    // Both the Ctrl+V shortcut and Paste() insert at the end, so a working paste gives the text
    // twice: abcpastedpasted.
    box->Paste();
    EXPECT_EQ(box->text(), c.cutAndPasteWork ? "abcpastedpasted" : "abc");

    if (!c.readOnly) {
      // Typing is not gated.
      box->setText("abc");
      box->end(false);
      QTest::keyClicks(box, "de");
      // This is also reached with the editor disabled, where typing still goes in.
      EXPECT_EQ(box->text(), "abcde");
    }
  }
}

// A descendant that takes digits only.
class TDigitsPath : public TEditPath {
public:
  using TEditPath::TEditPath;
  // Each typed character goes through CharAllowed; only digits pass here.
  bool CharAllowed(QChar c) const override { return c.isDigit(); }
};

TEST_F(EditPathTest, RefusedCharacterIsDroppedWithABeep) {
  auto* digits = new TDigitsPath(&window);
  int beeps = 0;
  digits->setBeep([&] { ++beeps; });
  digits->show();
  digits->setFocus();
  // Only 'a' is refused, giving one beep and the text "12".
  QTest::keyClicks(digits, "1a2");
  EXPECT_EQ(digits->text(), "12");
  EXPECT_EQ(beeps, 1);
}

struct TAutoSelectCase {
  bool autoSelect;
  const char* how; // "Tab", "Backtab" or "click"
  const char* selected;
};

// Entering the box by the keyboard selects its text only with AutoSelect on (QLineEdit's
// own focus-in would select it either way); a click places the caret.
TEST_F(EditPathTest, AutoSelectDecidesWhatEnteringTheBoxSelects) {
  // A second focusable widget to leave the box for, so Tab and Backtab can enter it again.
  auto* other = new QPushButton("other", &window);
  other->move(8, 50);
  other->show();
  // Key clicks reach the focus widget only in the active window.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  const TAutoSelectCase cases[] = {
      {true, "Tab", "some/path"},   {true, "Backtab", "some/path"},   {true, "click", ""},
      {false, "Tab", ""},           {false, "Backtab", ""},           {false, "click", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "AutoSelect " << c.autoSelect << " by " << c.how);
    box->setAutoSelect(c.autoSelect);
    box->setText("some/path");
    // Cleared so a selection can only come from entering the box.
    box->deselect();
    other->setFocus();
    ASSERT_TRUE(other->hasFocus());
    const std::string how = c.how;
    if (how == "Tab")
      QTest::keyClick(other, Qt::Key_Tab);
    else if (how == "Backtab")
      QTest::keyClick(other, Qt::Key_Backtab, Qt::ShiftModifier);
    else
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(20, box->height() / 2));
    ASSERT_TRUE(box->hasFocus());
    EXPECT_EQ(Local(box->selectedText()), c.selected);
  }
}

TEST_F(EditPathTest, DisablingShowsTheDisabledColourAndEnablingRestores) {
  // Taken before any change, to compare with after enabling again.
  const QColor normal = box->Color();
  box->setDisabledColor(Qt::yellow);
  box->setEnabled(false);
  EXPECT_EQ(box->Color(), QColor(Qt::yellow));
  EXPECT_FALSE(box->Button()->isEnabled());
  box->setEnabled(false); // a second disable must not lose the enabled colour
  box->setEnabled(true);
  EXPECT_EQ(box->Color(), normal);
  EXPECT_TRUE(box->Button()->isEnabled());
}

struct TFilterCase {
  const char* filter;
  QStringList expected;
};

TEST(EditPathFilter, DescriptionPatternPairsBecomeQtFilters) {
  // '|' separates description and pattern in turn, and ';' between patterns becomes a space. *.*
  // becomes *, the pattern's case is kept, and a description without a pattern gives no filter.
  const TFilterCase cases[] = {
      {"All files (*.*)|*.*", {"All files (*)"}},
      {"exe file (*.exe)|*.EXE", {"exe file (*.EXE)"}},
      {"Texts|*.txt;*.log|All|*.*", {"Texts (*.txt *.log)", "All (*)"}},
      {"Lonely description", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(TEditPath::QtNameFilters(c.filter), c.expected);
  }
}

class EditPathDialogTest : public EditPathTest {
protected:
  // Adds a temporary folder holding start/chosen.txt and an empty picked folder, and makes it the
  // working folder so relative RootDir values resolve inside it. TearDown restores the former
  // working folder.
  void SetUp() override {
    EditPathTest::SetUp();
    ASSERT_TRUE(folder.isValid());
    // Normalised so paths built from root compare equal to the dialog's.
    root = QDir::cleanPath(folder.path());
    QDir(root).mkpath("start");
    QDir(root).mkpath("picked");
    QFile file(root + "/start/chosen.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    previous = QDir::currentPath();
    QDir::setCurrent(root);
  }
  void TearDown() override { QDir::setCurrent(previous); }

  QTemporaryDir folder;
  QString root;
  QString previous;
};

struct TFileDialogCase {
  const char* rootDir; // relative to the working folder
  const char* expectedStart;
  bool readOnly;
  bool accept;
};

TEST_F(EditPathDialogTest, FileDialogStartsAtRootDirAndTakesTheChosenPath) {
  const TFileDialogCase cases[] = {
      {"start", "start", false, true},
      {"c\\:", ".", false, true},  // names no folder: the working folder
      {"start", "start", true, true},  // read-only beeps and still takes the path
      {"start", "start", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rootDir << " readOnly " << c.readOnly << " accept " << c.accept);
    // Reset each round so a rejected dialog shows the old text kept.
    box->setText("before");
    box->setReadOnly(c.readOnly);
    box->setRootDir(c.rootDir);
    box->setTitle("Pick it");
    box->setFileName("preset.txt");
    box->setFilter("All files (*.*)|*.*");
    int beeps = 0, clicks = 0;
    box->setBeep([&] { ++beeps; });
    box->setOnBtnClick([&](TEditPath* sender) {
      EXPECT_EQ(sender, box);
      ++clicks;
    });

    QString seenDirectory, seenTitle, seenName;
    QStringList seenFilters;
    // The callback gets the dialog the next click opens, records what it shows, then accepts or
    // rejects it.
    dvtest::OnNextModal([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      seenDirectory = dialog->directory().absolutePath();
      seenTitle = dialog->windowTitle();
      seenFilters = dialog->nameFilters();
      seenName = dialog->selectedFiles().value(0);
      if (c.accept) {
        // As a user would: type the name, then confirm.
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(root + "/start/chosen.txt");
        static_cast<QDialog*>(dialog)->accept();
      } else {
        dialog->reject();
      }
    });
    // The click runs the dialog to its end before returning, so the counts below are final.
    QTest::mouseClick(box->Button(), Qt::LeftButton);

    EXPECT_EQ(clicks, 1);
    // Every case fires the click callback once; only read-only beeps.
    EXPECT_EQ(beeps, c.readOnly ? 1 : 0);
    EXPECT_EQ(seenDirectory, QDir(root + "/" + c.expectedStart).absolutePath());
    EXPECT_EQ(seenTitle, "Pick it");
    EXPECT_EQ(seenFilters, QStringList{"All files (*)"});
    // The preset name is preselected, whatever folder precedes it.
    EXPECT_TRUE(seenName.endsWith("/preset.txt")) << Local(seenName);
    EXPECT_EQ(Local(box->text()), Local(c.accept ? root + "/start/chosen.txt" : "before"));
  }
}

struct TFolderModeCase {
  const char* pick; // relative to the root, "/" for the file system root
  const char* expectedText;
};

TEST_F(EditPathDialogTest, FolderModeTakesTheSelectionWithOneTrailingDelimiter) {
  // The box only opens a folder dialog linked to it; this one lives for the whole test.
  dv::TLWFolderDialog folderDialog;
  box->setDirDialogType(TEditPath::ddDirectoryBrowser);
  box->setFolderDialog(&folderDialog);
  const TFolderModeCase cases[] = {{"picked", "picked/"}, {"/", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pick);
    const QString target = c.pick == std::string("/") ? "/" : root + "/" + c.pick;
    // Once the dialog is up, this selects the target in its FolderTree and presses OkButton, as a
    // user would.
    folderDialog.SetOnInitialized([&](dv::TLWFolderDialog*, QDialog* dialog) {
      auto* tree = dialog->findChild<QTreeView*>("FolderTree");
      auto* model = qobject_cast<QFileSystemModel*>(tree->model());
      tree->setCurrentIndex(model->index(target));
      dialog->findChild<QPushButton*>("OkButton")->click();
    });
    QTest::mouseClick(box->Button(), Qt::LeftButton);
    // A picked folder gains one '/', while the file system root stays a single '/'.
    const QString expected = c.pick == std::string("/") ? "/" : root + "/" + c.expectedText;
    EXPECT_EQ(box->text(), expected);
  }
}

TEST_F(EditPathDialogTest, FolderModeWithoutALinkedDialogChangesNothing) {
  box->setDirDialogType(TEditPath::ddDirectoryBrowser);
  box->setText("kept");
  // Folder mode without setFolderDialog opens nothing, so the text stays as typed.
  QTest::mouseClick(box->Button(), Qt::LeftButton);
  EXPECT_EQ(box->text(), "kept");
}

} // namespace
