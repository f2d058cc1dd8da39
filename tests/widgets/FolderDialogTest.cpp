// The folder browse dialog: caption choice, path shortening, the OK rule, the New folder
// reopen loop and the special folder lookup, on real folders in a temporary tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>
#include <cerrno>
#include <cstring>

#include "WidgetsTestSupport.h"
#include "fileutil/CodePages.h"
#include "widgets/LWFolderDialog.h"

using dv::TLWFolderDialog;
using dv::TStringList;
using dvtest::Local;

namespace {

struct TPickCase {
  TStringList list;
  const char* languageId;
  std::string expected;
};

// The rows fix the lookup order: the line for the language, else the Default line, else the first
// line, and the first of duplicate matches wins. Tracing {0409=A, 0407=B} with 0C0A: no id matches
// and there is no Default line, so A, the first text, comes back. A line without '=' and an empty
// list both give an empty caption.
TEST(PickCaption, LanguageThenDefaultThenFirstLine) {
  const TStringList builtIn(dv::BuiltInNewFolderCaptions);
  const TPickCase cases[] = {
      {builtIn, "0407", "Neuer Ordner"},
      {builtIn, "0c0c", "Nouveau Dossier"},  // the id is compared without regard to case
      {builtIn, "0C0A", "New folder"},       // no entry and no primary-language fallback
      {{"0409=A", "0407=B"}, "0C0A", "A"},   // no Default line: the first line
      {{"0407=B", "Default=D", "default=E"}, "0409", "D"},
      {{"0409=first", "0409=second"}, "0409", "first"},
      {{"0409"}, "0409", ""},
      {{}, "0409", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.languageId << " in " << c.list.Text());
    EXPECT_EQ(dv::PickCaption(c.list, c.languageId), c.expected);
  }
}

// These are exact byte comparisons, and the non-ASCII characters are single-byte escapes, so
// re-encoding the built-in tables to a multi-byte form, or reordering them, fails here.
TEST(PickCaption, BuiltInTextsKeepTheirWindowsBytes) {
  EXPECT_EQ(dv::BuiltInLabelCaptions[3], "0407=Ausgew\xE4hlter Ordner:");
  EXPECT_EQ(dv::BuiltInLabelCaptions[8], std::string("0415=") + "\x42\x69\x65\xBF\xB1\x63\x79\x20\x66\x6F\x6C\x64\x65\x72");
}

struct TShortenCase {
  std::string path;
  int maximum;
  char delimiter;
  std::string expected;
};

// Folders after the root turn into one "..." one at a time, from the front, until the path fits.
// The first path has 57 characters, and dropping aaaaaaaaaa gives 2 + 4 + 44 = 50. In the UNC row
// the share counts as such a folder, and dropping it alone still leaves 56. When the root, "..."
// and the last name are too long together, the name is cut and ends in "...": 7 + 40 + 3 = 50.
TEST(ShortenPath, LeadingFoldersGiveWayFirst) {
  const std::string name54(54, 'n');
  const TShortenCase cases[] = {
      {R"(C:\aaaaaaaaaa\bbbbbbbbbb\cccccccccc\dddddddddd\eeeeeeeeee)", 50, '\\',
       R"(C:\...\bbbbbbbbbb\cccccccccc\dddddddddd\eeeeeeeeee)"},
      {R"(\\server\share\aaaaaaaaaa\bbbbbbbbbb\cccccccccc\dddddddddd)", 50, '\\',
       R"(\\server\...\bbbbbbbbbb\cccccccccc\dddddddddd)"},
      // The last name alone is too long: cut to the maximum with "...".
      {"C:\\x\\" + name54, 50, '\\', "C:\\...\\" + name54.substr(0, 40) + "..."},
      {"/aaaaaaaaaa/bbbbbbbbbb/cccccccccc/dddddddddd/eeeeeeeeeeee", 50, '/',
       "/.../bbbbbbbbbb/cccccccccc/dddddddddd/eeeeeeeeeeee"},
      {"/aaaaaaaaaa/bbbbbbbbbb/cccccccccc/dddddddddd/eeeeeeeeeeeee", 50, '/',
       "/.../cccccccccc/dddddddddd/eeeeeeeeeeeee"},
      {"/home/x/" + name54, 50, '/', "/.../" + name54.substr(0, 42) + "..."},
      {"/home/" + name54, 50, '/', ("/home/" + name54).substr(0, 50)},  // one delimiter after the root
      {"/short/enough", 50, '/', "/short/enough"},
      {std::string(60, 'x'), 50, '/', std::string(50, 'x')},        // no delimiter
      {"/a" + std::string(60, 'x'), 50, '/', "/a" + std::string(48, 'x')},  // one delimiter
      {"/aaaa/bbbb/cccc", 5, '/', "/aaaa"},                          // maximum below 6
  };
  // Every result must fit the maximum. With no delimiter, a single delimiter after the root, or a
  // maximum below 6, the rows expect a plain cut to the first maximum characters, with no "...".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string result = dv::ShortenPath(c.path, c.maximum, c.delimiter);
    EXPECT_EQ(result, c.expected);
    EXPECT_LE(result.size(), static_cast<std::size_t>(c.maximum));
  }
}

struct TLocaleCase {
  const char* locale;
  std::string newFolder;
  std::string label;
};

// The captions are picked when the dialog is built, from the language of the locale in force.
// es_ES has no entries of its own and gets the same texts as C.
TEST(FolderDialogCaptions, PickedByTheSystemLanguageAtConstruction) {
  const TLocaleCase cases[] = {
      {"de_DE.UTF-8", "Neuer Ordner", "Ausgew\xC3\xA4hlter Ordner:"},
      {"es_ES.UTF-8", "New folder", "Current folder:"},
      {"fr_CA.UTF-8", "Nouveau Dossier", "Dossier Courant:"},
      {"pl_PL.UTF-8", "Nowy folder", "Bie\xC5\xBC\xC4\x85" "cy folder"},
      {"C", "New folder", "Current folder:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    dvtest::TScopedEnv locale("LC_ALL", c.locale);
    TLWFolderDialog dialog;
    EXPECT_EQ(dialog.NewFolderCaption(), c.newFolder);
    // The expected labels are written as UTF-8 bytes and go through ConvertCodePage before they
    // are compared.
    EXPECT_EQ(dialog.LabelCaption(), dv::ConvertCodePage(c.label, 65001, 0));
  }
}

// A Stored flag is set only when its list differs from the built-in one. Assigning a copy of the
// current lines leaves it false. An edit through the reference that NewFolderCaptions returns sets
// it and makes the dialog pick the caption again, with no setter call.
TEST(FolderDialogCaptions, ListsCopyOnlyRealChangesAndEditsRepick) {
  dvtest::TScopedEnv locale("LC_ALL", "de_DE.UTF-8");
  TLWFolderDialog dialog;
  EXPECT_FALSE(dialog.IsNewFolderCaptionsStored());
  dialog.SetNewFolderCaptions(TStringList(dialog.NewFolderCaptions().Lines()));
  EXPECT_FALSE(dialog.IsNewFolderCaptionsStored());
  EXPECT_EQ(dialog.NewFolderCaption(), "Neuer Ordner");

  dialog.NewFolderCaptions().Put(3, "0407=Ordner anlegen");
  EXPECT_EQ(dialog.NewFolderCaption(), "Ordner anlegen");
  EXPECT_TRUE(dialog.IsNewFolderCaptionsStored());

  dialog.SetLabelCaptions(TStringList{"Default=Pick:"});
  EXPECT_EQ(dialog.LabelCaption(), "Pick:");
  EXPECT_TRUE(dialog.IsLabelCaptionsStored());
}

// Each row holds the flags, whether the item has a path, its shell attributes, and whether OK may
// be enabled. OnlyFileSystem refuses an item without a path even when SFGAO_FILESYSTEM is set, and
// OnlyAncestors refuses the fourth row's attributes.
TEST(FolderDialogFlags, OkRuleAndShellFlags) {
  using F = TLWFolderDialog;
  const struct {
    F::TBrowseInfoFlagSet flags;
    bool hasPath;
    std::uint32_t attributes;
    bool ok;
  } cases[] = {
      {{}, false, 0, true},
      {F::OnlyFileSystem, false, dv::SFGAO_FILESYSTEM, false},
      {F::OnlyFileSystem, true, dv::SFGAO_FILESYSTEM, true},
      {F::OnlyAncestors, true, dv::SFGAO_FILESYSTEM | dv::SFGAO_STREAM, false},
      {F::OnlyAncestors | F::OnlyFileSystem, true, dv::SFGAO_FILESYSANCESTOR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flags.toInt() << " " << c.hasPath << " " << c.attributes);
    EXPECT_EQ(F::OkAllowed(c.flags, c.hasPath, c.attributes), c.ok);
  }
  // Each of the three flags must map to exactly one bit of its own, ORed together.
  EXPECT_EQ(F::ShellFlags(F::ShowPath | F::NewDialogStyle | F::ShowShared), 0x0004u | 0x0040u | 0x8000u);
}

// A temporary tree: Data/, Data/Sub-to-be, Data/blocker (a regular file), file.txt.
class FolderDialogRunTest : public ::testing::Test {
protected:
  // root is the cleaned path in the local 8-bit encoding, the form in which the dialog's paths are
  // compared. An ASSERT here ends the test when the tree cannot be made.
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    root = Local(QDir::cleanPath(folder.path()));
    QDir(folder.path()).mkpath("Data");
    QFile blocker(folder.path() + "/Data/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    QFile file(folder.path() + "/file.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }

  // Sets the current item of the dialog's tree, found by its object name, through the tree's own
  // QFileSystemModel. The OK checks after each call depend on the dialog reacting to that change.
  static void Select(QDialog* dialog, const std::string& path) {
    auto* tree = dialog->findChild<QTreeView*>("FolderTree");
    auto* model = qobject_cast<QFileSystemModel*>(tree->model());
    tree->setCurrentIndex(model->index(QString::fromLocal8Bit(path)));
  }
  static QPushButton* Button(QDialog* dialog, const char* name) { return dialog->findChild<QPushButton*>(name); }

  QTemporaryDir folder;
  std::string root;
  dvtest::TBoxCapture boxes;
};

// Execute runs the dialog modally and calls OnInitialized from inside it, so that handler drives
// the session and must end it with a click. Cancel must leave Folder at Data even though the
// selection moved to root.
TEST_F(FolderDialogRunTest, OkFollowsTheSelectionAndCancelKeepsFolder) {
  TLWFolderDialog dialog;
  dialog.setFlags(TLWFolderDialog::OnlyAncestors | TLWFolderDialog::Includefiles | TLWFolderDialog::ShowPath);
  dialog.SetFolder(root + "/Data");
  std::vector<std::pair<std::string, std::uint32_t>> changes;
  dialog.SetOnSelectionChanged([&](TLWFolderDialog* sender, QDialog* shown, const QModelIndex& item,
                                   const std::string& path, std::uint32_t attr) {
    EXPECT_EQ(sender, &dialog);
    // The item is the selection itself in the dialog's own model.
    auto* tree = shown->findChild<QTreeView*>("FolderTree");
    EXPECT_EQ(item, tree->currentIndex());
    auto* model = qobject_cast<const QFileSystemModel*>(item.model());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model, tree->model());
    EXPECT_EQ(Local(model->filePath(item)), path);
    changes.emplace_back(path, attr);
  });
  dialog.SetOnInitialized([&](TLWFolderDialog*, QDialog* shown) {
    EXPECT_EQ(dialog.SelectionPath(), root + "/Data");
    EXPECT_TRUE(Button(shown, "OkButton")->isEnabled());
    EXPECT_EQ(Local(shown->findChild<QLabel*>("StatusText")->text()), dv::ShortenPath(root + "/Data", 50));

    // Includefiles is what puts file.txt in the tree; OnlyAncestors then refuses it.
    Select(shown, root + "/file.txt"); // a file is no folder ancestor
    EXPECT_FALSE(Button(shown, "OkButton")->isEnabled());
    Select(shown, root);
    EXPECT_TRUE(Button(shown, "OkButton")->isEnabled());

    // Centred on the whole primary screen.
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    const QSize window = shown->frameGeometry().size();
    EXPECT_EQ(shown->frameGeometry().topLeft(),
              QPoint(screen.width() / 2 - window.width() / 2, screen.height() / 2 - window.height() / 2));
    Button(shown, "CancelButton")->click();
  });
  EXPECT_FALSE(dialog.Execute());
  EXPECT_EQ(dialog.Folder(), root + "/Data");
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes.back().first, root);
  EXPECT_TRUE(changes.back().second & dv::SFGAO_FOLDER);
}

// expectedRuns counts the calls of OnInitialized: 2 when the dialog closed and reopened, 1 when it
// stayed open.
struct TNewFolderCase {
  const char* name;             // what the input box answers; null for a cancelled box
  std::string expectedSelection; // relative to the root, after the reopen
  int expectedError;             // the reason the box gives; 0: no box
  int expectedRuns;
};

// The typed name is taken relative to Data, with any missing folders between them made as well.
// The dialog then reopens on the new folder, or on Data after one error box. blocker is a regular
// file, so making anything below it gives ENOTDIR and making it again gives EEXIST.
TEST_F(FolderDialogRunTest, NewFolderCreatesAndReopensOnIt) {
  const TNewFolderCase cases[] = {
      {"Sub", "/Data/Sub", 0, 2},
      {"deeper/still", "/Data/deeper/still", 0, 2},
      {"blocker/Sub", "/Data", ENOTDIR, 2},       // below a regular file: cannot be made
      {"blocker/Sub/deeper", "/Data", ENOTDIR, 2},
      {"blocker", "/Data", EEXIST, 2},            // a file of that name is there
      {nullptr, "/Data", 0, 1},                   // cancelled input: the dialog stays as it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(cancelled)");
    boxes.boxes.clear();
    TLWFolderDialog dialog;
    dialog.SetFolder(root + "/Data");
    // Replaces the input box, with nullopt meaning a cancelled box. The prompt must be the picked
    // New folder caption.
    dialog.SetInputQuery([&](QWidget*, const std::string& caption) -> std::optional<std::string> {
      EXPECT_EQ(caption, dialog.NewFolderCaption());
      if (!c.name) return std::nullopt;
      return std::string(c.name);
    });
    int runs = 0;
    dialog.SetOnInitialized([&](TLWFolderDialog*, QDialog* shown) {
      ++runs;
      if (runs == 1) {
        auto* newFolder = Button(shown, "NewFolderButton");
        ASSERT_TRUE(newFolder->isVisible());
        ASSERT_TRUE(newFolder->isEnabled());
        newFolder->click();
        // A cancelled box keeps the dialog open, so the first run falls through to the checks and
        // the OK click, and runs stays 1.
        if (c.name) return; // the dialog closes itself and comes back
      }
      EXPECT_EQ(dialog.SelectionPath(), root + c.expectedSelection);
      EXPECT_TRUE(dialog.PendingSelection().empty());
      Button(shown, "OkButton")->click();
    });
    ASSERT_TRUE(dialog.Execute());
    EXPECT_EQ(runs, c.expectedRuns);
    EXPECT_EQ(dialog.Folder(), root + c.expectedSelection);
    EXPECT_TRUE(QDir(QString::fromLocal8Bit(root + c.expectedSelection)).exists());
    ASSERT_EQ(boxes.boxes.size(), c.expectedError != 0 ? 1u : 0u);
    if (c.expectedError != 0) {
      EXPECT_TRUE(boxes.boxes[0].isError);
      // The path joins Data with the whole typed name, not only with the part that could not be
      // made.
      EXPECT_EQ(boxes.boxes[0].text, root + "/Data/" + c.name + ": " + std::strerror(c.expectedError));
    }
  }
}

// HideNewFolderButton keeps the button in the dialog but hidden, since it is still found and
// queried. Without setReturnSpecialFolder, SpecialFolder stays -1 after OK.
TEST_F(FolderDialogRunTest, TitleFromTitlesAndNoNewFolderButtonWhenHidden) {
  dvtest::TScopedEnv locale("LC_ALL", "en_US.UTF-8");
  TLWFolderDialog dialog;
  dialog.SetTitles(TStringList{"0409=Pick a folder"});
  dialog.setFlags(dialog.Flags() | TLWFolderDialog::HideNewFolderButton);
  dialog.SetFolder(root);
  QString title;
  bool newFolderShown = true;
  dialog.SetOnInitialized([&](TLWFolderDialog*, QDialog* shown) {
    title = shown->windowTitle();
    newFolderShown = Button(shown, "NewFolderButton")->isVisible();
    Button(shown, "OkButton")->click();
  });
  ASSERT_TRUE(dialog.Execute());
  EXPECT_EQ(title, "Pick a folder");
  EXPECT_FALSE(newFolderShown);
  EXPECT_EQ(dialog.Folder(), root);
  EXPECT_EQ(dialog.SpecialFolder(), -1);
}

// Validation happens within the OK click: the failure is counted before the click returns and the
// dialog stays shown. The typed name is resolved against the selection, so Data becomes root/Data.
TEST_F(FolderDialogRunTest, TypedNameMustNameAFolderWhenValidating) {
  TLWFolderDialog dialog;
  dialog.setFlags(dialog.Flags() | TLWFolderDialog::EditBox | TLWFolderDialog::Validate);
  dialog.SetFolder(root);
  int failures = 0;
  dialog.SetOnValidateFailed([&](TLWFolderDialog*, QDialog*) { ++failures; });
  dialog.SetOnInitialized([&](TLWFolderDialog*, QDialog* shown) {
    auto* edit = shown->findChild<QLineEdit*>("FolderEdit");
    edit->setText("missing");
    Button(shown, "OkButton")->click();
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(shown->isVisible());
    edit->setText("Data"); // relative to the selection
    Button(shown, "OkButton")->click();
  });
  ASSERT_TRUE(dialog.Execute());
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(dialog.Folder(), root + "/Data");
}

struct TSpecialCase {
  const char* pick; // relative to the home folder
  int expected;
};

// HOME and the XDG folders point into the temporary tree, so the known folders are looked up there
// and not in the real home.
TEST_F(FolderDialogRunTest, ReturnSpecialFolderNamesThePlace) {
  const std::string home = root + "/home";
  QDir().mkpath(QString::fromLocal8Bit(home + "/Desktop"));
  QDir().mkpath(QString::fromLocal8Bit(home + "/Documents"));
  QDir().mkpath(QString::fromLocal8Bit(home + "/Other"));
  dvtest::TScopedEnv homeEnv("HOME", home);
  dvtest::TScopedEnv config("XDG_CONFIG_HOME", home + "/.config");
  dvtest::TScopedEnv data("XDG_DATA_HOME", home + "/.local/share");

  // The empty pick is the home folder itself, which has a number too; Other matches no known
  // folder.
  const TSpecialCase cases[] = {{"/Desktop", 0}, {"/Documents", 5}, {"", 40}, {"/Other", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pick);
    TLWFolderDialog dialog;
    dialog.setReturnSpecialFolder(true);
    dialog.SetFolder(home + c.pick);
    dialog.SetOnInitialized([&](TLWFolderDialog*, QDialog* shown) { Button(shown, "OkButton")->click(); });
    ASSERT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.SpecialFolder(), c.expected);
  }

  // A special folder to start in wins over Folder; a cancel leaves SpecialFolder alone.
  TLWFolderDialog dialog;
  dialog.setReturnSpecialFolder(true);
  dialog.setSpecialFolder(5);
  dialog.SetFolder(home + "/Other");
  dialog.SetOnInitialized([&](TLWFolderDialog*, QDialog* shown) {
    EXPECT_EQ(dialog.SelectionPath(), home + "/Documents");
    Button(shown, "CancelButton")->click();
  });
  EXPECT_FALSE(dialog.Execute());
  EXPECT_EQ(dialog.SpecialFolder(), 5);
  EXPECT_EQ(dialog.Folder(), home + "/Other");
}

} // namespace
