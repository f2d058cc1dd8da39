// The tester window against real test plug-ins copied into a temporary working folder:
// listing, selection, every "Get Signature" path, unloading, and faults in plug-ins.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QLineEdit>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <QAction>
#include <QInputDialog>
#include <QKeyEvent>
#include <QProgressDialog>
#include <QTextDocument>
#include <QTimer>
#include <sys/stat.h>

#include "app/QtUiHooks.h"
#include "app/TesterApplication.h"
#include "app/main.h"
#include "tests/plugin/PlugInFolder.h"
#include "tests/widgets/WidgetsTestSupport.h"
#include "widgets/EditPath.h"

using dvtest::Local;

namespace {

// SetUp copies each of these from DV_TEST_PLUGIN_DIR under its own name plus .so; the expected
// tables below give the outcome of each one.
const char* const kPlugIns[] = {"correct", "no_type", "no_email", "echo", "preset", "size_negative",
                                "size_large", "error_blank", "error_word", "crash_signature",
                                "abort_signature", "overflow_signature", "crash_text"};

class TesterWindowTest : public ::testing::Test {
protected:
  // Builds the working folder: the plug-ins, an uppercase copy, a directory named like a library,
  // a library-named non-library and a text file; then opens the window there.
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    const QDir dir(folder.path());
    for (const char* name : kPlugIns)
      ASSERT_TRUE(QFile::copy(QString(DV_TEST_PLUGIN_DIR "/%1.so").arg(name), dir.filePath(QString(name) + ".so")));
    // An uppercase copy checks that the extension matches in either case; it sorts first in the
    // listing because uppercase letters come before lowercase ones.
    ASSERT_TRUE(QFile::copy(DV_TEST_PLUGIN_DIR "/correct.so", dir.filePath("UPPER.SO")));
    // A directory with a library's name is still listed, and reported as not found with its reason
    // in the tooltip.
    ASSERT_TRUE(dir.mkdir("x.dll"));
    // junk.so has the extension but no library inside, so loading it fails; notes.txt lacks the
    // extension and must not be listed at all.
    WriteFile(dir.filePath("junk.so"), "not a library");
    WriteFile(dir.filePath("notes.txt"), "not listed");
    // The listing reads the current folder, so it is switched here and restored in TearDown from
    // previous.
    previous = QDir::currentPath();
    QDir::setCurrent(folder.path());

    form = std::make_unique<dv::TForm1>();
    form->show();
    // Mouse clicks need the window mapped; without this wait they could land nowhere.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // Controls are found by their object names; renaming one in the form leaves these pointers
    // null.
    list = form->findChild<QTreeWidget*>("ListView1");
    path = form->findChild<dv::TEditPath*>("EditPath1");
  }
  void TearDown() override {
    // The form and its loaded plug-in are released before the folder switches back; folder,
    // declared first, is destroyed last.
    form.reset();
    QDir::setCurrent(previous);
  }

  static void WriteFile(const QString& name, const QByteArray& content) {
    QFile file(name);
    // An ASSERT failing in a helper returns only from the helper; the test goes on with the
    // failure recorded.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }

  void Click(const char* button) { QTest::mouseClick(form->findChild<QPushButton*>(button), Qt::LeftButton); }
  QString Text(const char* label) const { return form->findChild<QLabel*>(label)->text(); }
  QString Memo() const { return form->findChild<QPlainTextEdit*>("Memo1")->toPlainText(); }

  QTreeWidgetItem* Row(const QString& name) const {
    // Exact match on column 0, the file name; with several matches the first is taken.
    const auto found = list->findItems(name, Qt::MatchExactly, 0);
    return found.isEmpty() ? nullptr : found.first();
  }
  // Selects a row as a user does, by clicking it.
  void SelectRow(const QString& name) {
    QTreeWidgetItem* row = Row(name);
    ASSERT_NE(row, nullptr) << Local(name);
    // Scrolls first so the row's rectangle lies inside the viewport; a click outside it would miss
    // the row.
    list->scrollToItem(row);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
    // Confirms the click landed on the row and selected it.
    ASSERT_TRUE(row->isSelected());
  }
  void GetSignature(const QString& file) {
    // Sets the path and clicks, going through the same handler a user's click does.
    path->setText(file);
    Click("BtnGetCrc");
  }

  QTemporaryDir folder;
  QString previous;
  // Collects every box the window raises while the fixture lives.
  dvtest::TBoxCapture boxes;
  std::unique_ptr<dv::TForm1> form;
  // Not owned: these widgets belong to form.
  QTreeWidget* list = nullptr;
  dv::TEditPath* path = nullptr;
};

TEST_F(TesterWindowTest, ListingShowsEveryLibraryWithItsOutcomeInNameOrder) {
  Click("BtnLoadDll");
  const struct {
    const char* name;
    const char* status; // a prefix for the faulting plug-in
    bool reasonAsTip;
  } expected[] = {
      {"UPPER.SO", "Loaded", false},
      {"abort_signature.so", "Loaded", false},
      {"correct.so", "Loaded", false},
      {"crash_signature.so", "Loaded", false},
      {"crash_text.so", "Plug in crash_text.so crashed in dv_GetAuthor", false},
      {"echo.so", "Loaded", false},
      {"error_blank.so", "Loaded", false},
      {"error_word.so", "Loaded", false},
      {"junk.so", "Plug in junk.so not found.", true},
      {"no_email.so", "Function dv_GetEmail not found in no_email.so", false},
      {"no_type.so", "Not a dravonel crc dll", false},
      {"overflow_signature.so", "Loaded", false},
      {"preset.so", "Loaded", false},
      {"size_large.so", "Loaded", false},
      {"size_negative.so", "Loaded", false},
      {"x.dll", "Plug in x.dll not found.", true},
  };
  // Sixteen rows: the thirteen plug-ins, UPPER.SO, junk.so and x.dll; notes.txt is left out.
  ASSERT_EQ(list->topLevelItemCount(), static_cast<int>(std::size(expected)));
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const QTreeWidgetItem* row = list->topLevelItem(i);
    EXPECT_EQ(Local(row->text(0)), expected[i].name);
    // A prefix, since the crash status goes on with details of the fault.
    EXPECT_TRUE(Local(row->text(1)).starts_with(expected[i].status)) << Local(row->text(1));
    // Not-found rows carry their reason as a tooltip; loaded rows carry none.
    if (expected[i].reasonAsTip) {
      EXPECT_FALSE(row->toolTip(1).isEmpty());
    } else if (row->text(1) == "Loaded") {
      EXPECT_TRUE(row->toolTip(1).isEmpty());
    }
  }
  // The listing loads each library to read its status, yet leaves none as the active plug-in.
  EXPECT_FALSE(form->PlugInLoaded());
  EXPECT_TRUE(boxes.boxes.empty());

  // The listing loaded libraries, yet none is usable before a row is selected.
  GetSignature("file");
  // The listing raised no box; the single one comes from Get Signature with no row selected.
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, "Avertissement");
  EXPECT_EQ(boxes.boxes[0].text, "Select a plugin.");
  EXPECT_FALSE(boxes.boxes[0].isError);
}

// The form's tab order starts at "Get Signature", which therefore holds the focus when the
// window opens; Tab and Shift+Tab go round the order both ways.
TEST_F(TesterWindowTest, GetSignatureHoldsTheFocusAtStartAndTabFollowsTheFormsOrder) {
  // Keyboard focus needs the active window; being exposed alone does not give it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  const char* const order[] = {"BtnGetCrc", "BtnUnloaddll", "BtnLoadDll", "Memo1", "ListView1", "EditPath1"};
  const std::size_t count = std::size(order);
  const auto focused = [] {
    QWidget* widget = QApplication::focusWidget();
    // Reports focus by object name, or "(none)", so a mismatch shows readably.
    return widget ? Local(widget->objectName()) : std::string("(none)");
  };
  EXPECT_EQ(focused(), order[0]);
  const struct {
    const char* how;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    std::size_t step; // through the order
  } ways[] = {{"Tab", Qt::Key_Tab, Qt::NoModifier, 1}, {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, count - 1}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Sent to whichever widget holds the focus, as a key press from a user would be.
      QTest::keyClick(QApplication::focusWidget(), way.key, way.modifiers);
      // Six presses of either key go all the way round, back to BtnGetCrc.
      at = (at + way.step) % count;
      EXPECT_EQ(focused(), order[at]);
    }
  }
}

TEST_F(TesterWindowTest, SpaceRightAfterStartRunsGetSignature) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  // Space on the focused push button clicks it; with no row selected the handler only warns.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].title, "Avertissement");
  EXPECT_EQ(boxes.boxes[0].text, "Select a plugin.");
}

TEST_F(TesterWindowTest, ListingAnEmptyFolderReleasesTheLoadedPlugIn) {
  Click("BtnLoadDll");
  SelectRow("correct.so");
  ASSERT_TRUE(form->PlugInLoaded());
  QTemporaryDir empty;
  // The earlier folder is restored by TearDown from previous, saved in SetUp.
  QDir::setCurrent(empty.path());
  Click("BtnLoadDll");
  EXPECT_EQ(list->topLevelItemCount(), 0);
  // Listing again with no libraries leaves no row and unloads the plug-in, so Pi's handle is null.
  EXPECT_EQ(form->Pi().Handle(), nullptr);
  EXPECT_FALSE(form->PlugInLoaded());
}

TEST_F(TesterWindowTest, SelectionFillsThePanelAndDeselectionEmptiesIt) {
  Click("BtnLoadDll");
  SelectRow("correct.so");
  EXPECT_TRUE(form->PlugInLoaded());
  EXPECT_EQ(Text("lblname"), "correct");
  EXPECT_EQ(Text("lblauthor"), "Test author");
  EXPECT_EQ(Text("lblversion"), "2.5");
  EXPECT_EQ(Text("lblwebpage"), "https://example.org/correct");
  EXPECT_EQ(Text("lblemail"), "correct@example.org");
  // toPlainText joins the description's lines with a newline.
  EXPECT_EQ(Memo(), "Line one\nLine two");

  // Moving to another row deselects the old one first: one description at a time.
  SelectRow("echo.so");
  EXPECT_TRUE(form->PlugInLoaded());
  EXPECT_EQ(Text("lblname"), "echo");
  EXPECT_EQ(Memo(), "Line one\nLine two");

  // clearSelection raises the same selection change a user's action does, so the plug-in is
  // unloaded.
  list->clearSelection();
  EXPECT_FALSE(form->PlugInLoaded());
  EXPECT_EQ(form->Pi().Handle(), nullptr);
  // All seven information labels are emptied, not only those the selection filled.
  for (const char* label : {"lblname", "lblauthor", "lblversion", "lblwebpage", "lblemail", "lbldat", "lblext"})
    EXPECT_EQ(Text(label), "") << label;
  EXPECT_EQ(Memo(), "");
}

TEST_F(TesterWindowTest, ClickOnTheEmptyPartOfTheListDeselects) {
  QTemporaryDir small;
  ASSERT_TRUE(QFile::copy(DV_TEST_PLUGIN_DIR "/correct.so", small.filePath("correct.so")));
  QDir::setCurrent(small.path());
  Click("BtnLoadDll");
  SelectRow("correct.so");
  ASSERT_TRUE(form->PlugInLoaded());
  // A point 10 pixels in and 5 above the viewport's bottom, below the single row, hits empty
  // space.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(10, list->viewport()->height() - 5));
  EXPECT_TRUE(list->selectedItems().isEmpty());
  EXPECT_FALSE(form->PlugInLoaded());
  EXPECT_EQ(Text("lblname"), "");
}

TEST_F(TesterWindowTest, RefusedSelectionGoesToTheGeneralErrorBox) {
  Click("BtnLoadDll");
  const struct {
    const char* row;
    const char* shown; // a prefix
  } cases[] = {
      {"no_type.so", "Not a dravonel crc dll."},
      {"x.dll", "Plug in x.dll not found."},
      {"no_email.so", "Function dv_GetEmail not found in no_email.so."},
      {"crash_text.so", "Plug in crash_text.so crashed in dv_GetAuthor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // Each case starts with a plug-in loaded, showing that a refused selection also releases the
    // previous one.
    SelectRow("correct.so");
    ASSERT_TRUE(form->PlugInLoaded());
    // Clears the boxes so only the one from the refused selection counts.
    boxes.boxes.clear();
    SelectRow(c.row);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, dv::ApplicationTitle);
    EXPECT_TRUE(boxes.boxes[0].isError);
    EXPECT_TRUE(boxes.boxes[0].text.starts_with(c.shown)) << boxes.boxes[0].text;
    EXPECT_FALSE(form->PlugInLoaded());
  }
  // Still usable.
  boxes.boxes.clear();
  SelectRow("correct.so");
  GetSignature("file");
  // After four refusals, a good plug-in still signs without a box.
  EXPECT_EQ(Text("lblcrc"), "SIG-correct");
  EXPECT_TRUE(boxes.boxes.empty());
}

struct TSignatureCase {
  // A null row means the selection stays cleared, so Get Signature has no plug-in.
  const char* row;   // nullptr: no row selected
  // Sent unchanged: the echo plug-in returns its file name in brackets, so " sample.txt" shows the
  // leading blank reaching it.
  const char* file;  // as typed
  const char* signature;
  const char* format;
  const char* size;
  const char* comment;
  const char* boxTitle;  // nullptr: no box
  const char* boxText;   // a prefix
};

TEST_F(TesterWindowTest, GetSignatureShowsResultsAndBoxes) {
  // Blanks alone count as no file; preset shows empty texts and size 0; 5000000000, beyond 32
  // bits, shows whole; a blank error text raises no box, while a worded one raises "Erreur" with
  // its text and blanks kept, beside the results.
  const TSignatureCase cases[] = {
      {nullptr, "file", "", "", "", "", "Avertissement", "Select a plugin."},
      {"correct.so", "   \t", "", "", "", "", "Avertissement", "Select a file."},
      {"correct.so", "sample.txt", "SIG-correct", "Test format", "1234", "Test comment", nullptr, nullptr},
      {"echo.so", " sample.txt", "[ sample.txt]", "Test format", "1234", "Test comment", nullptr, nullptr},
      {"preset.so", "sample.txt", "", "", "0", "", nullptr, nullptr},
      {"size_negative.so", "f", "SIG-size_negative", "Test format", "-1", "Test comment", nullptr, nullptr},
      {"size_large.so", "f", "SIG-size_large", "Test format", "5000000000", "Test comment", nullptr, nullptr},
      {"error_blank.so", "f", "SIG-error_blank", "Test format", "1234", "Test comment", nullptr, nullptr},
      {"error_word.so", "f", "SIG-error_word", "Test format", "1234", "Test comment", "Erreur", "  disk on fire  "},
      {"crash_signature.so", "f", "", "", "", "", dv::ApplicationTitle,
       "Plug in crash_signature.so crashed in dv_GetSignature"},
      {"abort_signature.so", "f", "", "", "", "", dv::ApplicationTitle,
       "Plug in abort_signature.so crashed in dv_GetSignature"},
      {"overflow_signature.so", "f", "", "", "", "", dv::ApplicationTitle,
       "Plug in overflow_signature.so crashed in dv_GetSignature"},
  };
  Click("BtnLoadDll");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row ? c.row : "(no row)");
    // Unloads the previous case's plug-in, so each case starts with nothing selected.
    list->clearSelection();
    if (c.row) SelectRow(c.row);
    // A comment from an earlier call must not pass for this one's.
    form->findChild<QLabel*>("Lblcomment")->clear();
    boxes.boxes.clear();
    GetSignature(c.file);
    EXPECT_EQ(Local(Text("lblcrc")), c.signature);
    EXPECT_EQ(Local(Text("LblFormat")), c.format);
    EXPECT_EQ(Local(Text("LblSize")), c.size);
    EXPECT_EQ(Local(Text("Lblcomment")), c.comment);
    if (!c.boxTitle) {
      EXPECT_TRUE(boxes.boxes.empty());
      continue;
    }
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, c.boxTitle);
    // Only warnings are titled "Avertissement"; every other box title in the table belongs to an
    // error.
    EXPECT_EQ(boxes.boxes[0].isError, std::string(c.boxTitle) != "Avertissement");
    EXPECT_TRUE(boxes.boxes[0].text.starts_with(c.boxText)) << boxes.boxes[0].text;
  }
  // A crash leaves the window working.
  list->clearSelection();
  // The window is checked again after the three crashing plug-ins.
  SelectRow("correct.so");
  boxes.boxes.clear();
  GetSignature("again");
  EXPECT_EQ(Text("lblcrc"), "SIG-correct");
  EXPECT_TRUE(boxes.boxes.empty());
}

#ifdef DV_WIN32_PLUGIN_DIR
// Windows DLLs in the window: loaded in the Windows host, their texts shown in our character
// set, the name passed as typed, a wrong convention reported like a crash.
TEST_F(TesterWindowTest, WindowsDllsWorkTheSame) {
  QTemporaryDir dlls;
  for (const char* name : {"ansi_texts", "cdecl", "echo"})
    ASSERT_TRUE(QFile::copy(QString(DV_WIN32_PLUGIN_DIR "/%1.dll").arg(name), QDir(dlls.path()).filePath(QString(name) + ".dll")));
  QDir::setCurrent(dlls.path());
  Click("BtnLoadDll");
  for (const char* name : {"ansi_texts.dll", "cdecl.dll", "echo.dll"}) {
    ASSERT_NE(Row(name), nullptr) << name;
    // Each Windows DLL loads like a native library.
    EXPECT_EQ(Row(name)->text(1), "Loaded") << name;
  }
  SelectRow("ansi_texts.dll");
  // The expected texts are written as UTF-8; the DLL supplies them in its own character set.
  EXPECT_EQ(Text("lblname"), QString::fromUtf8("Caf\xC3\xA9 cr\xC3\xA8me"));
  EXPECT_EQ(Text("lblauthor"), QString::fromUtf8("Ren\xC3\xA9\x65 M\xC3\xBCller"));
  GetSignature("f");
  EXPECT_EQ(Text("lblcrc"), QString::fromUtf8("SIG-\xC3\x89t\xC3\xA9"));
  EXPECT_EQ(Text("Lblcomment"), QString::fromUtf8("Sign\xC3\xA9 \xC3\xA0 la ma\xC3\xAEtre"));

  list->clearSelection();
  SelectRow("echo.dll");
  // The leading blank reaches the DLL as well, as it does the native echo plug-in.
  GetSignature(" f.txt");
  EXPECT_EQ(Text("lblcrc"), "[ f.txt]");

  list->clearSelection();
  SelectRow("cdecl.dll");
  boxes.boxes.clear();
  GetSignature("f");
  ASSERT_EQ(boxes.boxes.size(), 1u);
  // A prefix, since the message can go on with details.
  EXPECT_TRUE(boxes.boxes[0].text.starts_with("Plug in cdecl.dll does not use the stdcall convention in dv_GetSignature"))
      << boxes.boxes[0].text;
}
#endif

TEST_F(TesterWindowTest, PathBoxPicksTheFileToSignFromTheWorkingFolder) {
  WriteFile("sample.txt", "to sign");
  Click("BtnLoadDll");
  SelectRow("echo.so");
  QString directory, title;
  QStringList filters;
  dvtest::OnNextModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    // Recorded before the accept below closes the dialog.
    directory = dialog->directory().absolutePath();
    title = dialog->windowTitle();
    filters = dialog->nameFilters();
    // fileNameEdit is the file dialog's own name field; filling it then accepting acts as a user
    // typing the name.
    dialog->findChild<QLineEdit*>("fileNameEdit")->setText("sample.txt");
    static_cast<QDialog*>(dialog)->accept();
  });
  QTest::mouseClick(path->Button(), Qt::LeftButton);
  // The form's RootDir names no folder, so the dialog opens in the working folder.
  EXPECT_EQ(directory, QDir::current().absolutePath());
  EXPECT_EQ(title, "Title");
  EXPECT_EQ(filters, QStringList{"All files (*)"});
  const QString chosen = QDir::current().absoluteFilePath("sample.txt");
  // The chosen file comes back as an absolute path, not as typed.
  EXPECT_EQ(path->text(), chosen);
  Click("BtnGetCrc");
  // The echo plug-in brackets what it received, showing the absolute path is passed to it.
  EXPECT_EQ(Text("lblcrc"), "[" + chosen + "]");
  EXPECT_TRUE(boxes.boxes.empty());
}

TEST_F(TesterWindowTest, UnloadEmptiesTheListButKeepsThePanel) {
  Click("BtnLoadDll");
  SelectRow("correct.so");
  GetSignature("sample.txt");
  Click("BtnUnloaddll");
  EXPECT_EQ(list->topLevelItemCount(), 0);
  EXPECT_FALSE(form->PlugInLoaded());
  // Unloading also releases the selected plug-in.
  EXPECT_EQ(form->Pi().Handle(), nullptr);
  // Unloading leaves the panel and the last results as they were.
  EXPECT_EQ(Text("lblname"), "correct");
  EXPECT_EQ(Memo(), "Line one\nLine two");
  EXPECT_EQ(Text("lblcrc"), "SIG-correct");

  GetSignature("sample.txt");
  ASSERT_EQ(boxes.boxes.size(), 1u);
  // With the list empty, Get Signature warns as if no row were selected.
  EXPECT_EQ(boxes.boxes[0].text, "Select a plugin.");
}

TEST_F(TesterWindowTest, DeselectionKeepsTheComment) {
  Click("BtnLoadDll");
  SelectRow("correct.so");
  GetSignature("sample.txt");
  list->clearSelection();
  // Deselection empties the signature, format and size, but not the comment.
  EXPECT_EQ(Text("lblcrc"), "");
  EXPECT_EQ(Text("LblFormat"), "");
  EXPECT_EQ(Text("LblSize"), "");
  EXPECT_EQ(Text("Lblcomment"), "Test comment");
}

// A machine may lack the form's face: with the face the setup installs, with Debian's usual
// default and with whatever fontconfig falls back to, every text shows whole.
TEST_F(TesterWindowTest, ControlsNeitherOverlapNorLeaveTheirParents) {
  // Stops early with a clear reason if the faces are missing, rather than failing on odd geometry.
  ASSERT_TRUE(QFontDatabase::hasFamily("Liberation Sans")) << "the setup installs the form's face";
  ASSERT_TRUE(QFontDatabase::hasFamily("DejaVu Sans")) << "the setup installs Debian's default face";
  const struct {
    const char* label;
    QStringList families;
    const char* face; // null: fontconfig's choice
  } cases[] = {{"the form's face", dv::FormFontFamilies(), "Liberation Sans"},
               {"a wider face", {"DejaVu Sans"}, "DejaVu Sans"},
               {"fontconfig's fallback", {"No Such Face"}, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case replaces the fixture's form with one built on the given font families; list and
    // path are found again because the old widgets are gone.
    form = std::make_unique<dv::TForm1>(nullptr, c.families);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    list = form->findChild<QTreeWidget*>("ListView1");
    path = form->findChild<dv::TEditPath*>("EditPath1");
    if (c.face) {
      // QFontInfo gives the face actually resolved, which can differ from the one asked for.
      EXPECT_EQ(QFontInfo(form->font()).family(), c.face);
    }
    // Every control is drawn in the form's face; the comment is its bold red.
    for (QWidget* control : form->findChildren<QWidget*>()) {
      // Unnamed widgets and Qt's internal "qt_" children belong to Qt's controls, not the form.
      if (control->objectName().isEmpty() || control->objectName().startsWith("qt_")) continue;
      SCOPED_TRACE(Local(control->objectName()));
      EXPECT_EQ(QFontInfo(control->font()).family(), QFontInfo(form->font()).family());
      EXPECT_EQ(control->font().pointSizeF(), form->font().pointSizeF());
    }
    auto* comment = form->findChild<QLabel*>("Lblcomment");
    EXPECT_TRUE(QFontInfo(comment->font()).bold());
    // A plain label shows that bold is kept to the comment.
    EXPECT_FALSE(QFontInfo(form->findChild<QLabel*>("Label1")->font()).bold());

    Click("BtnLoadDll");
    SelectRow("correct.so");
    GetSignature("sample.txt");
    ASSERT_EQ(Text("Lblcomment"), "Test comment");
    // Renders the label to an image and counts strongly red pixels: red above 200, green and blue
    // below 80.
    const QImage drawn = comment->grab().toImage();
    int red = 0;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x) {
        const QColor pixel = drawn.pixelColor(x, y);
        if (pixel.red() > 200 && pixel.green() < 80 && pixel.blue() < 80) ++red;
      }
    // More than 20 such pixels means the text is drawn in red.
    EXPECT_GT(red, 20) << "the comment is drawn in red";
    const auto shows = [](QWidget* w) {
      auto* label = qobject_cast<QLabel*>(w);
      // Hidden widgets and empty labels are left out: an empty label's size says nothing about
      // clipping.
      return w->isVisible() && (!label || !label->text().isEmpty());
    };
    for (QWidget* parent : {static_cast<QWidget*>(form.get()), form->findChild<QWidget*>("Dll"),
                            form->findChild<QWidget*>("GroupBox1")}) {
      std::vector<QWidget*> children;
      for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (!child->objectName().isEmpty() && !child->objectName().startsWith("qt_") && shows(child))
          children.push_back(child);
      for (QWidget* child : children) {
        SCOPED_TRACE(Local(child->objectName()));
        // A child's geometry is in its parent's coordinates, so it must fit inside the parent's
        // rect.
        EXPECT_TRUE(parent->rect().contains(child->geometry())) << "leaves " << Local(parent->objectName());
        if (auto* label = qobject_cast<QLabel*>(child)) {
          // A label narrower than its size hint would cut its text.
          EXPECT_GE(label->width(), label->sizeHint().width()) << "text clipped";
        }
        if (auto* button = qobject_cast<QPushButton*>(child)) {
          QStyleOptionButton option;
          option.initFrom(button);
          // The contents rect excludes the frame and margins the style draws, so the text's
          // advance must fit it.
          const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
          EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), contents.width()) << "text clipped";
        }
        for (QWidget* other : children) {
          // The form's two frames share one pixel row.
          const bool frames = qobject_cast<QGroupBox*>(child) && qobject_cast<QGroupBox*>(other);
          if (other != child && !frames) {
            EXPECT_FALSE(child->geometry().intersects(other->geometry())) << "overlaps " << Local(other->objectName());
          }
        }
      }
    }
  }
}

// Plug-ins that misbehave the way real ones do, with the window's own waits (the Qt hooks):
// each misbehaviour is a message, the window stays usable, and nothing is left running.
class TesterWindowRogueTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    const QDir dir(folder.path());
    ASSERT_TRUE(QFile::copy(DV_TEST_PLUGIN_DIR "/correct.so", dir.filePath("correct.so")));
    for (const QString& name : QDir(DV_ROGUE_PLUGIN_DIR).entryList({"*.so"}, QDir::Files)) {
      if (name != "hang_while_loading.so") { // its 5 s limit is the loader test's
        ASSERT_TRUE(QFile::copy(QString(DV_ROGUE_PLUGIN_DIR "/") + name, dir.filePath(name)));
      }
    }
    // A named pipe with the library extension is not a regular file; the listing must report it as
    // not found, with the reason in the tooltip.
    ASSERT_EQ(::mkfifo(dir.filePath("pipe.so").toLocal8Bit().constData(), 0600), 0);
    previous = QDir::currentPath();
    QDir::setCurrent(folder.path());

    // Boxes are recorded through the Qt hooks, so the window's waits run as in the application
    // while no box opens.
    dv::ui::InstallHooks(dv::QtUiHooks([this](const std::string& title, const std::string& text, bool isError) {
      boxes.push_back({title, text, isError});
    }));
    form = std::make_unique<dv::TForm1>();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    list = form->findChild<QTreeWidget*>("ListView1");
    path = form->findChild<dv::TEditPath*>("EditPath1");
    // Every rogue test starts from a folder already listed.
    Click("BtnLoadDll");
  }
  void TearDown() override {
    form.reset();
    // Reset only after the form is gone, so anything it does while being destroyed still goes
    // through these hooks.
    dv::ui::ResetHooks();
    QDir::setCurrent(previous);
  }

  void Click(const char* button) { QTest::mouseClick(form->findChild<QPushButton*>(button), Qt::LeftButton); }
  QString Text(const char* label) const { return form->findChild<QLabel*>(label)->text(); }
  QTreeWidgetItem* Row(const char* name) const {
    const auto found = list->findItems(name, Qt::MatchExactly, 0);
    return found.isEmpty() ? nullptr : found.first();
  }
  // No selection check here: some rows below are expected to fail when selected.
  void SelectRow(const char* name) {
    QTreeWidgetItem* row = Row(name);
    ASSERT_NE(row, nullptr) << name;
    list->scrollToItem(row);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
  }
  void GetSignature(const QString& file) {
    path->setText(file);
    Click("BtnGetCrc");
  }
  // A good plug-in answers, and once it is released nothing is left running.
  void ExpectWindowWorks() {
    list->clearSelection();
    SelectRow("correct.so");
    boxes.clear();
    GetSignature("file");
    EXPECT_EQ(Text("lblcrc"), "SIG-correct");
    EXPECT_TRUE(boxes.empty());
    list->clearSelection();
    // After release no child process may remain; the vector is empty.
    EXPECT_EQ(dv::test::ChildProcesses(), std::vector<int>{});
  }

  QTemporaryDir folder;
  QString previous;
  // A plain vector, filled by the hook installed in SetUp.
  std::vector<dvtest::TBox> boxes;
  std::unique_ptr<dv::TForm1> form;
  QTreeWidget* list = nullptr;
  dv::TEditPath* path = nullptr;
};

TEST_F(TesterWindowRogueTest, ListingKeepsARowForEachWithItsReasonAndOutput) {
  const struct {
    const char* name;
    const char* status;
    const char* tip; // a part of the row's tooltip
  } expected[] = {
      {"correct.so", "Loaded", ""},
      {"crash_in_thread.so", "Loaded", ""},
      {"crash_while_loading.so", "Plug in crash_while_loading.so crashed while loading: segmentation fault (SIGSEGV)",
       ""},
      {"double_free.so", "Loaded", ""},
      {"endless_signature.so", "Loaded", ""},
      {"exit_signature.so", "Loaded", ""},
      {"leftover_thread.so", "Loaded", ""},
      {"pipe.so", "Plug in pipe.so not found.", "a named pipe, not a library file"},
      {"prints.so", "Loaded", "name asked\nname asked\n"},
  };
  // Nine rows: correct.so, the seven rogue libraries besides the hanging one, and pipe.so.
  ASSERT_EQ(list->topLevelItemCount(), static_cast<int>(std::size(expected)));
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const QTreeWidgetItem* row = list->topLevelItem(i);
    EXPECT_EQ(Local(row->text(0)), expected[i].name);
    EXPECT_EQ(Local(row->text(1)), expected[i].status);
    // An empty tip matches any tooltip, since find("") returns 0.
    EXPECT_NE(Local(row->toolTip(1)).find(expected[i].tip), std::string::npos) << Local(row->toolTip(1));
  }
  // Faults in the listing go into rows, never into boxes.
  EXPECT_TRUE(boxes.empty());
}

TEST_F(TesterWindowRogueTest, EachMisbehaviourIsABoxAndTheWindowGoesOn) {
  const struct {
    const char* row;
    bool sign;           // else the selection itself fails
    const char* box;     // the general error box's text; nullptr: no box
    const char* tip;     // a part of the row's tooltip afterwards
    const char* signature;
  } cases[] = {
      {"double_free.so", true, "Plug in double_free.so crashed in dv_GetSignature: abort (SIGABRT)", "free", ""},
      {"crash_in_thread.so", true,
       "Plug in crash_in_thread.so crashed in dv_GetSignature: segmentation fault (SIGSEGV)", "", ""},
      {"leftover_thread.so", true, nullptr, "", "SIG-leftover_thread"},
      {"crash_while_loading.so", false,
       "Plug in crash_while_loading.so crashed while loading: segmentation fault (SIGSEGV)", "", ""},
      {"exit_signature.so", true, "Plug in exit_signature.so exited with status 3 in dv_GetSignature.", "", ""},
      {"endless_signature.so", true,
       "Plug in endless_signature.so did not answer within 0.5 s in dv_GetSignature.", "", ""},
      {"prints.so", true, nullptr, "reading file\n<b>not markup</b>\nwarning: nothing to read\n", "SIG-prints"},
      {"pipe.so", false, "Plug in pipe.so not found.", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // A short limit only where the plug-in hangs: a sanitizer's report of a fault takes long.
    const bool hangs = std::string(c.row) == "endless_signature.so";
    // The other cases get 60 s, long enough for a slow fault report.
    form->Pi().SetLimits({.LoadMs = 5'000, .SignatureMs = hangs ? 500 : 60'000});
    list->clearSelection();
    boxes.clear();
    // Each case starts unselected, so a failing selection does not keep the previous plug-in.
    SelectRow(c.row);
    if (c.sign) {
      ASSERT_TRUE(form->PlugInLoaded());
      GetSignature("file");
    }
    if (c.box) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].title, dv::ApplicationTitle);
      EXPECT_EQ(boxes[0].text, c.box);
    } else {
      EXPECT_TRUE(boxes.empty());
    }
    EXPECT_EQ(Local(Text("lblcrc")), c.signature);
    // Column 0's tooltip, after the call, holds the plug-in's output, such as its printed lines.
    EXPECT_NE(Local(Row(c.row)->toolTip(0)).find(c.tip), std::string::npos) << Local(Row(c.row)->toolTip(0));
    // The tooltip shows a plug-in's output as the text it is, never as markup.
    EXPECT_FALSE(Qt::mightBeRichText(Row(c.row)->toolTip(0)));
    // Busy returns to No after every outcome, so the window accepts the next action.
    EXPECT_EQ(form->Busy(), dv::TForm1::TBusy::No);
    ExpectWindowWorks();
  }
}

TEST_F(TesterWindowRogueTest, CancelOrEscStopsTheCallWhileTheWindowStaysResponsive) {
  // Ten minutes, so only Cancel or Esc can end the call in time.
  form->Pi().SetLimits({.LoadMs = 5'000, .SignatureMs = 600'000});
  const struct {
    const char* how;
    std::function<void(dv::TForm1&)> stop;
  } cases[] = {
      {"Cancel", [](dv::TForm1& f) { QTest::mouseClick(f.findChild<QPushButton*>("BtnGetCrc"), Qt::LeftButton); }},
      {"Esc", [](dv::TForm1& f) { QTest::keyClick(f.findChild<QTreeWidget*>("ListView1"), Qt::Key_Escape); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    list->clearSelection();
    SelectRow("endless_signature.so");
    boxes.clear();
    bool ranDuringTheCall = false;
    // Runs from the window's wait for the plug-in: the window handles events meanwhile.
    QTimer::singleShot(0, form.get(), [&] {
      ranDuringTheCall = true;
      EXPECT_EQ(form->Busy(), dv::TForm1::TBusy::Signing);
      EXPECT_EQ(form->findChild<QPushButton*>("BtnGetCrc")->text(), dv::SCancel);
      // Other controls hold still: the list is not reloaded, the selection not moved.
      Click("BtnLoadDll");
      Click("BtnUnloaddll");
      // Still the nine rows of the listing.
      EXPECT_EQ(list->topLevelItemCount(), 9);
      EXPECT_TRUE(Row("endless_signature.so")->isSelected());
      c.stop(*form);
    });
    // Returns only after stop has ended the call.
    GetSignature("file");
    EXPECT_TRUE(ranDuringTheCall);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(form->Busy(), dv::TForm1::TBusy::No);
    // The button's caption goes back from Cancel once the call ends.
    EXPECT_EQ(form->findChild<QPushButton*>("BtnGetCrc")->text(), "Get Signature");
    ExpectWindowWorks();
  }
}

TEST_F(TesterWindowRogueTest, ClosingDuringACallStopsItThenCloses) {
  form->Pi().SetLimits({.LoadMs = 5'000, .SignatureMs = 600'000});
  SelectRow("endless_signature.so");
  // The close arrives from inside the call's wait, while Signing.
  QTimer::singleShot(0, form.get(), [&] { form->close(); });
  GetSignature("file");
  // Lets the deferred close finish after GetSignature returns.
  QTest::qWait(0);
  QCoreApplication::processEvents();
  EXPECT_FALSE(form->isVisible());
  EXPECT_TRUE(boxes.empty());
  // Unloaded explicitly, so the check below finds no child process.
  form->Pi().Unload();
  EXPECT_EQ(dv::test::ChildProcesses(), std::vector<int>{});
}

TEST(TesterWindowListing, ALongListingShowsItsProgressAndCanBeCancelled) {
  QTemporaryDir folder;
  const QDir dir(folder.path());
  // The a_, b_ and c_ prefixes set the listing order: one good library, then the hanging one, then
  // one more.
  ASSERT_TRUE(QFile::copy(DV_TEST_PLUGIN_DIR "/correct.so", dir.filePath("a_correct.so")));
  ASSERT_TRUE(QFile::copy(DV_ROGUE_PLUGIN_DIR "/hang_while_loading.so", dir.filePath("b_hang.so")));
  ASSERT_TRUE(QFile::copy(DV_TEST_PLUGIN_DIR "/correct.so", dir.filePath("c_correct.so")));
  const QString previous = QDir::currentPath();
  QDir::setCurrent(folder.path());
  std::vector<dvtest::TBox> boxes;
  dv::ui::InstallHooks(dv::QtUiHooks([&](const std::string& title, const std::string& text, bool isError) {
    boxes.push_back({title, text, isError});
  }));
  const struct {
    const char* how;
    std::function<void(QProgressDialog&)> cancel;
  } cases[] = {
      {"Cancel", [](QProgressDialog& p) { QTest::mouseClick(p.findChild<QPushButton*>(), Qt::LeftButton); }},
      {"Esc", [](QProgressDialog& p) { QTest::keyClick(&p, Qt::Key_Escape); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    dv::TForm1 form;
    // The hang lasts until the user gives up, however slow the machine.
    form.Pi().SetLimits({.LoadMs = 600'000, .SignatureMs = 600'000});
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QString label;
    // Looks for the progress box from inside the listing's wait until it shows.
    std::function<void()> cancelOnceShown = [&] {
      auto* progress = form.findChild<QProgressDialog*>();
      // Once the hanging library is being loaded, however slow the machine is before it.
      if (!progress || !progress->isVisible() || form.Pi().FileName() != "b_hang.so") {
        QTimer::singleShot(10, &form, cancelOnceShown);
        return;
      }
      label = progress->labelText();
      c.cancel(*progress);
    };
    QTimer::singleShot(0, &form, cancelOnceShown);
    // The click blocks until the listing ends, with cancelOnceShown running inside it.
    QTest::mouseClick(form.findChild<QPushButton*>("BtnLoadDll"), Qt::LeftButton);
    EXPECT_EQ(label, "Loading the plug-ins...");
    auto* list = form.findChild<QTreeWidget*>("ListView1");
    // The library being loaded is stopped, and the listing ends there.
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(Local(list->topLevelItem(0)->text(1)), "Loaded");
    EXPECT_EQ(Local(list->topLevelItem(1)->text(1)), "Plug in b_hang.so was stopped while loading");
    EXPECT_EQ(form.Busy(), dv::TForm1::TBusy::No);
    EXPECT_TRUE(boxes.empty());
    // Unloading releases a_correct.so, so no child process may remain.
    QTest::mouseClick(form.findChild<QPushButton*>("BtnUnloaddll"), Qt::LeftButton);
    EXPECT_EQ(dv::test::ChildProcesses(), std::vector<int>{});
  }
  dv::ui::ResetHooks();
  QDir::setCurrent(previous);
}

TEST_F(TesterWindowTest, TheSignatureTimeLimitIsSetFromTheContextMenu) {
  const auto actions = form->actions();
  // The form carries one action, the context menu's only entry.
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0]->text(), "Time limit of Get Signature...");
  EXPECT_EQ(form->Pi().Limits().SignatureMs, 60'000);
  dvtest::OnNextModal([](QWidget* modal) {
    auto* dialog = qobject_cast<QInputDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    // The default 60'000 ms shows as 60: the dialog works in seconds.
    EXPECT_EQ(dialog->intValue(), 60);
    dialog->setIntValue(7);
    dialog->accept();
  });
  actions[0]->trigger();
  // 7 seconds becomes 7'000 ms.
  EXPECT_EQ(form->Pi().Limits().SignatureMs, 7'000);
  // The load limit stays at its 5'000 ms.
  EXPECT_EQ(form->Pi().Limits().LoadMs, 5'000);
}

} // namespace
