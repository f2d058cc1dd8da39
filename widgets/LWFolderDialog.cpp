/*
 * Runs a modal folder picker over a Qt file system tree. TLWFolderDialog holds the state, and
 * TFolderBrowser is the window it builds and answers. BrowseForItem works out the root, then loops
 * over RunBrowser, and each pass builds a fresh window. That window calls back into the component
 * through Initialized once shown, SelectionChanged on each current-item change, and NewFolderClick
 * and ValidateFailed. A New folder click creates the folder, records it as the pending selection
 * and closes the window as cancelled, so the loop reopens it with that folder selected. Captions
 * are picked from Name=Value lists by the system language id.
 */
#include "LWFolderDialog.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "SpecialFolders.h"
#include "fileutil/CodePages.h"
#include "fileutil/FileUtils.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/UiHooks.h"

namespace dv {

const std::vector<std::string> BuiltInNewFolderCaptions = {
    "Default=New folder",     "0009=New folder",      "0406=Ny mappe",        "0407=Neuer Ordner",
    "0409=New folder",        "040C=Nouveau Dossier", "0410=Nuova Cartella",  "0413=Nieuwe map",
    "0415=Nowy folder",       "0416=Nova Pasta",      "0807=Neuer Ordner",    "0809=New folder",
    "080C=Nouveau Dossier",   "0810=Nuova Cartella",  "0C07=Neuer Ordner",    "0C09=New folder",
    "0C0C=Nouveau Dossier",   "1007=Neuer Ordner",    "1009=New folder",      "100C=Nouveau Dossier",
    "1407=Neuer Ordner",      "1409=New folder",      "140C=Nouveau Dossier", "1809=New folder",
    "180C=Nouveau Dossier",   "1C09=New folder",      "2009=New folder",      "2809=New folder",
    "2C09=New folder",
};

const std::vector<std::string> BuiltInLabelCaptions = {
    "Default=Current folder:",
    "0009=Current folder:",
    "0406=Valgt mappe:",
    "0407=Ausgew\xE4hlter Ordner:",
    "0409=Current folder:",
    "040C=Dossier Courant:",
    "0410=Cartella selezionata:",
    "0413=Huidige map:",
    "0415=Bie\xBF\xB1" "cy folder",
    "0416=Pasta Atual:",
    "0807=Ausgew\xE4hlter Ordner:",
    "0809=Current folder:",
    "080C=Dossier Courant:",
    "0810=Cartella selezionata:",
    "0C07=Ausgew\xE4hlter Ordner:",
    "0C09=Current folder:",
    "0C0C=Dossier Courant:",
    "1007=Ausgew\xE4hlter Ordner:",
    "1009=Current folder:",
    "100C=Dossier Courant:",
    "1407=Ausgew\xE4hlter Ordner:",
    "1409=Current folder:",
    "140C=Dossier Courant:",
    "1809=Current folder:",
    "180C=Dossier Courant:",
    "1C09=Current folder:",
    "2009=Current folder:",
    "2809=Current folder:",
    "2C09=Current folder:",
};

namespace {

// Longest status line; SelectionChanged passes it to ShortenPath.
constexpr int kStatusLength = 50;
// The built-in bytes: 0xE4 is the a umlaut, and the Polish 0xBF 0xB1 are z dot above and
// a ogonek. Read as code page 1250 the 0xB1 would show as a plus-minus sign; Latin-2 gives
// all of them their intended letters.
constexpr unsigned kBuiltInCodePage = 28592;

// The built-in lines re-encoded into the ANSI code page, which all our 8-bit text uses.
std::vector<std::string> InAnsi(const std::vector<std::string>& lines) {
  std::vector<std::string> result;
  result.reserve(lines.size());
  for (const auto& line : lines) result.push_back(ConvertCodePage(line, kBuiltInCodePage, 0));
  return result;
}

// Compares byte by byte under std::toupper. The unsigned char cast keeps bytes above 0x7F from
// reaching toupper as negative values.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

QString FromLocal(const std::string& text) { return QString::fromLocal8Bit(text); }
std::string ToLocal(const QString& text) { return text.toLocal8Bit().toStdString(); }

} // namespace

// Picks in three steps: the entry whose name equals languageId ignoring case, else the entry named
// Default, else the first entry. An empty list gives an empty string.
std::string PickCaption(const TStringList& list, const std::string& languageId) {
  if (list.Empty()) return {};
  for (std::size_t i = 0; i < list.Count(); ++i)
    if (SameIgnoringCase(list.Name(i), languageId)) return list.Value(i);
  for (std::size_t i = 0; i < list.Count(); ++i)
    if (SameIgnoringCase(list.Name(i), "Default")) return list.Value(i);
  return list.Value(0);
}

// Keeps the text up to the first delimiter plus "...", then drops leading parts of the rest until
// they fit. Example with '/', maxLength 20 and /home/user/projects/app/src/main.cpp (36 chars):
// the prefix is "/...", and the loop strips the empty first part, home, user, projects and app. It
// stops at src/main.cpp because 4 + 12 + 1 = 17 fits, giving /.../src/main.cpp.
std::string ShortenPath(const std::string& path, int maxLength, char delimiter) {
  const auto max = static_cast<std::size_t>(std::max(maxLength, 0));
  // Short paths, limits under 6 and paths without a delimiter are only cut to the limit; a
  // negative limit counts as 0 and gives an empty string.
  if (path.size() <= max || maxLength < 6 || path.find(delimiter) == std::string::npos)
    return path.substr(0, max);
  std::size_t delimiters = 0;
  // Counting starts at index 2 so that the two leading delimiters of a network name are not
  // counted. Fewer than two later delimiters leave nothing to elide.
  for (std::size_t i = 2; i < path.size(); ++i)
    if (path[i] == delimiter) ++delimiters;
  if (delimiters < 2) return path.substr(0, max);

  std::string prefix;
  std::string rest = path;
  // Only Windows has network names (\\server\share); on Linux a leading '/' is the root.
  if (delimiter == '\\' && path.find(delimiter) <= 1) {
    prefix = "\\\\";
    rest.erase(0, 2);
  }
  prefix += rest.substr(0, rest.find(delimiter) + 1) + "...";
  // Each pass drops one part; the loop stops once prefix, delimiter and rest fit, or when only the
  // final part remains.
  do {
    rest.erase(0, rest.find(delimiter) + 1);
  } while (prefix.size() + rest.size() + 1 > max && rest.find(delimiter) != std::string::npos);

  std::string result = prefix + delimiter + rest;
  // When even the prefix and the final part are too long, the end is replaced by "...". Here max
  // is at least 6, so max - 3 cannot underflow.
  if (result.size() <= max) return result;
  return result.substr(0, max - 3) + "...";
}

std::string SystemLanguageIdText() {
  char text[8];
  // Four uppercase, zero-padded hex digits, so 0x407 becomes 0407, the form the caption list names
  // take.
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(os::SystemLanguageId()));
  return text;
}

// The dialog itself: instruction text, folder tree, status line, optional edit box,
// New folder, OK and Cancel.
class TFolderBrowser : public QDialog {
public:
  // Builds the window from the component's flags and captions. Nothing is selected here;
  // Initialized does that once the window is shown.
  TFolderBrowser(TLWFolderDialog& component, const std::string& root, QWidget* parent)
      : QDialog(parent), FComponent(component) {
    setObjectName("FolderBrowser");
    setWindowTitle(tr("Browse for folder"));
    setSizeGripEnabled(component.UseNewStyle());
    const auto flags = component.Flags();

    auto* layout = new QVBoxLayout(this);
    FInstruction = new QLabel(FromLocal(component.LabelCaption()), this);
    FInstruction->setObjectName("InstructionText");
    layout->addWidget(FInstruction);

    FModel = new QFileSystemModel(this);
    QDir::Filters filter = QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives;
    if (flags & TLWFolderDialog::Includefiles) filter |= QDir::Files;
    FModel->setFilter(filter);
    FModel->setReadOnly(true);
    FModel->setRootPath(FromLocal(root));

    FTree = new QTreeView(this);
    FTree->setObjectName("FolderTree");
    FTree->setModel(FModel);
    for (int column = 1; column < FModel->columnCount(); ++column) FTree->hideColumn(column);
    FTree->header()->hide();
    FTree->setSelectionMode(QAbstractItemView::SingleSelection);
    // The file system root is shown as an item of its own; any other root by its content.
    if (root != "/") FTree->setRootIndex(FModel->index(FromLocal(root)));
    layout->addWidget(FTree, 1);

    FStatus = new QLabel(this);
    FStatus->setObjectName("StatusText");
    FStatus->setVisible(flags & TLWFolderDialog::ShowPath);
    layout->addWidget(FStatus);

    if (flags & TLWFolderDialog::EditBox) {
      FEdit = new QLineEdit(this);
      FEdit->setObjectName("FolderEdit");
      layout->addWidget(FEdit);
    }

    auto* buttons = new QHBoxLayout;
    FNewFolder = new QPushButton(FromLocal(component.NewFolderCaption()), this);
    FNewFolder->setObjectName("NewFolderButton");
    FNewFolder->setAutoDefault(false);
    // Hidden until Initialized shows it, and it stays hidden when HideNewFolderButton is set.
    FNewFolder->setVisible(false);
    buttons->addWidget(FNewFolder);
    buttons->addStretch(1);
    FOk = new QPushButton(tr("OK"), this);
    FOk->setObjectName("OkButton");
    FOk->setDefault(true);
    FCancel = new QPushButton(tr("Cancel"), this);
    FCancel->setObjectName("CancelButton");
    buttons->addWidget(FOk);
    buttons->addWidget(FCancel);
    layout->addLayout(buttons);
    resize(360, 420);

    connect(FOk, &QPushButton::clicked, this, [this] { OkClicked(); });
    connect(FCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(FNewFolder, &QPushButton::clicked, this, [this] { FComponent.NewFolderClick(this); });
    // Folders are read in the background: keep the selection in view as they arrive.
    const auto keepInView = [this] {
      QTimer::singleShot(0, this, [this] {
        if (FTree->currentIndex().isValid()) FTree->scrollTo(FTree->currentIndex(), QAbstractItemView::PositionAtCenter);
      });
    };
    connect(FModel, &QFileSystemModel::directoryLoaded, this, keepInView);
    connect(FModel, &QAbstractItemModel::layoutChanged, this, keepInView);
    // Invalid indexes, as when the current item is cleared, are not forwarded.
    connect(FTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
              if (current.isValid()) FComponent.SelectionChanged(this, current);
            });
  }

  // A path the model does not know yields an invalid index and changes nothing. Otherwise every
  // ancestor is expanded before the item becomes current.
  void Select(const std::string& path) {
    const QModelIndex index = FModel->index(FromLocal(path));
    if (!index.isValid()) return;
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent()) FTree->expand(parent);
    FTree->setCurrentIndex(index);
    FTree->scrollTo(index, QAbstractItemView::PositionAtCenter);
  }
  std::string ItemPath(const QModelIndex& item) const { return ToLocal(FModel->filePath(item)); }
  void SetStatusText(const std::string& text) { FStatus->setText(FromLocal(text)); }
  void EnableOk(bool enabled) { FOk->setEnabled(enabled); }
  QPushButton* NewFolderButton() const { return FNewFolder; }
  void SetEditText(const std::string& text) {
    if (FEdit) FEdit->setText(FromLocal(text));
  }
  std::optional<std::string> Chosen() const { return FChosen; }

protected:
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    // Guarded so that showing the window again does not re-run Initialized; each TFolderBrowser
    // runs it once.
    if (FInitialized) return;
    FInitialized = true;
    // Once the window is up, so that centring sees its real size.
    QTimer::singleShot(0, this, [this] { FComponent.Initialized(this); });
  }

private:
  // Typed text wins when it names an existing folder, and a relative entry is joined to the
  // current selection: /home/u plus docs gives /home/u/docs. A missing folder with Validate set
  // reports the failure and keeps the window open; without Validate the tree selection is used. An
  // empty result also keeps the window open.
  void OkClicked() {
    std::string chosen = FComponent.SelectionPath();
    if (FEdit && !FEdit->text().isEmpty()) {
      std::string typed = ToLocal(FEdit->text());
      if (typed.front() != '/') typed = chosen + (chosen.ends_with('/') ? "" : "/") + typed;
      if (DirectoryPresent(typed)) {
        chosen = typed;
      } else if (FComponent.Flags() & TLWFolderDialog::Validate) {
        FComponent.ValidateFailed(this);
        return;
      }
    }
    if (chosen.empty()) return;
    FChosen = chosen;
    accept();
  }

  TLWFolderDialog& FComponent;
  QLabel* FInstruction = nullptr;
  QFileSystemModel* FModel = nullptr;
  QTreeView* FTree = nullptr;
  QLabel* FStatus = nullptr;
  QLineEdit* FEdit = nullptr;
  QPushButton* FNewFolder = nullptr;
  QPushButton* FOk = nullptr;
  QPushButton* FCancel = nullptr;
  bool FInitialized = false;
  std::optional<std::string> FChosen;
};

TLWFolderDialog::TLWFolderDialog(QObject* owner) : QObject(owner) {
  FFlags = ShowPath | NewDialogStyle | ShowShared;
  FLanguageId = SystemLanguageIdText();
  // Each handler is installed before its list is filled, so that the assignment that follows can
  // reach it.
  FNewFolderCaptions.SetOnChange([this] { SetNewFolderCaption(PickCaption(FNewFolderCaptions, FLanguageId)); });
  FNewFolderCaptions.Assign(InAnsi(BuiltInNewFolderCaptions));
  FLabelCaptions.SetOnChange([this] { FLabelCaption = PickCaption(FLabelCaptions, FLanguageId); });
  FLabelCaptions.Assign(InAnsi(BuiltInLabelCaptions));
}

TLWFolderDialog::~TLWFolderDialog() = default;

// Assigns only when the text differs, so an equal list does not go through Assign and its change
// handler.
void TLWFolderDialog::SetLabelCaptions(const TStringList& value) {
  if (value.Text() != FLabelCaptions.Text()) FLabelCaptions.Assign(value.Lines());
}

void TLWFolderDialog::SetNewFolderCaptions(const TStringList& value) {
  if (value.Text() != FNewFolderCaptions.Text()) FNewFolderCaptions.Assign(value.Lines());
}

void TLWFolderDialog::SetTitles(const TStringList& value) {
  if (value.Text() != FTitles.Text()) FTitles.Assign(value.Lines());
}

// True only when the lines differ from the built-in list after the same ANSI re-encoding the
// constructor applies. A list matching the defaults counts as not stored.
bool TLWFolderDialog::IsLabelCaptionsStored() const {
  return FLabelCaptions.Lines() != InAnsi(BuiltInLabelCaptions);
}

bool TLWFolderDialog::IsNewFolderCaptionsStored() const {
  return FNewFolderCaptions.Lines() != InAnsi(BuiltInNewFolderCaptions);
}

void TLWFolderDialog::Loaded() {
  SetNewFolderCaption(PickCaption(FNewFolderCaptions, FLanguageId));
  FLabelCaption = PickCaption(FLabelCaptions, FLanguageId);
}

void TLWFolderDialog::SetNewFolderCaption(const std::string& caption) {
  FNewFolderCaption = caption;
  // Updates the live button only while a window is open; RunBrowser clears FNewFolderButton once
  // the window is gone.
  if (FNewFolderButton) static_cast<QPushButton*>(FNewFolderButton.data())->setText(FromLocal(caption));
}

// Maps bit n of the set to table entry n and ORs the results together; set bits past the end of
// the table add nothing. A set holding only ordinals 0 and 2 gives shellFlag[0] | shellFlag[2].
std::uint32_t TLWFolderDialog::ShellFlags(TBrowseInfoFlagSet flags) {
  static constexpr std::uint32_t shellFlag[] = {0x1000, 0x2000, 0x0002, 0x0008, 0x0001, 0x0004, 0x0010,
                                                0x4000, 0x0080, 0x0040, 0x0100, 0x0200, 0x8000, 0x0020};
  std::uint32_t result = 0;
  for (unsigned ordinal = 0; ordinal < std::size(shellFlag); ++ordinal)
    if (flags.toInt() & (1u << ordinal)) result |= shellFlag[ordinal];
  return result;
}

// With OnlyFileSystem, the selection must have a path. With OnlyAncestors, it must carry
// SFGAO_FILESYSANCESTOR, which GetItemInfo sets only for directories, so selecting a file disables
// OK.
bool TLWFolderDialog::OkAllowed(TBrowseInfoFlagSet flags, bool selectionHasPath, std::uint32_t attributes) {
  bool enabled = (flags & OnlyFileSystem) ? selectionHasPath : true;
  if ((flags & OnlyAncestors) && !(attributes & SFGAO_FILESYSANCESTOR)) enabled = false;
  return enabled;
}

void TLWFolderDialog::CenterDialog(QWidget* dialog) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || !dialog) return;
  const QSize whole = screen->geometry().size(); // the full screen, not its work area
  const QSize window = dialog->frameGeometry().size();
  // Centres by the frame size: a 1920 x 1080 screen and a 360 x 420 frame give a top left corner
  // of (780, 330).
  dialog->move(whole.width() / 2 - window.width() / 2, whole.height() / 2 - window.height() / 2);
}

// path and displayPath both get the item as given. An empty item, or one lstat cannot read, leaves
// attributes at 0.
void TLWFolderDialog::GetItemInfo(const std::string& item, std::string& path, std::string& displayPath,
                                  std::uint32_t& attributes) {
  path = item;
  displayPath = path;
  attributes = 0;
  struct stat info {};
  // lstat comes first so that a symbolic link is seen as one; stat then follows it. A dangling
  // link gets mode 0, so it is flagged as a stream plus SFGAO_LINK.
  if (item.empty() || ::lstat(item.c_str(), &info) != 0) return;
  const bool link = S_ISLNK(info.st_mode);
  if (link && ::stat(item.c_str(), &info) != 0) info.st_mode = 0;
  attributes |= SFGAO_FILESYSTEM;
  if (S_ISDIR(info.st_mode))
    attributes |= SFGAO_FOLDER | SFGAO_FILESYSANCESTOR;
  else
    attributes |= SFGAO_STREAM;
  if (link) attributes |= SFGAO_LINK;
  if (!os::IsOwnerWritable(item)) attributes |= SFGAO_READONLY;
  const auto slash = item.find_last_of('/');
  const std::string name = slash == std::string::npos ? item : item.substr(slash + 1);
  // Dot names longer than one character are hidden. A lone dot is not, and neither is a path
  // ending in '/', which yields an empty name.
  if (name.size() > 1 && name.front() == '.') attributes |= SFGAO_HIDDEN;
}

// Tries the explicit owner window first, then the parent when it is a widget, else the active
// window, which may be null.
QWidget* TLWFolderDialog::DialogOwner() const {
  if (FOwnerWindow) return FOwnerWindow;
  if (auto* window = qobject_cast<QWidget*>(parent())) return window;
  return QApplication::activeWindow();
}

std::optional<std::string> TLWFolderDialog::BrowseForItem(const std::string& initialItem) {
  FUseNewStyle = bool(FFlags & NewDialogStyle);
  std::string root = DefaultRootFolder;
  static constexpr int rootNumber[] = {0, -1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21};
  const auto rootIndex = static_cast<std::size_t>(FRootFolder);
  // A FRootFolder past the table, an entry of -1 or an empty special folder path keeps
  // DefaultRootFolder as the root.
  if (const int number = rootIndex < std::size(rootNumber) ? rootNumber[rootIndex] : -1; number >= 0)
    if (std::string place = SpecialFolderPath(number); !place.empty()) root = place;

  const std::string folderBefore = FFolder;
  // FSelectionPath seeds each pass: at first it is the caller's folder, and after a New folder
  // click it is the selection at that moment.
  FSelectionPath = FFolder;
  FPendingSelection.clear();
  FInitialItem = initialItem;
  std::optional<std::string> chosen;
  // A New folder click closes the window as cancelled with FReopenRequested set, and the loop
  // builds a new window. Any other close ends the loop.
  do {
    FReopenRequested = false;
    FFolder = FSelectionPath;
    chosen = RunBrowser(root);
  } while (FReopenRequested);

  if (chosen) {
    GetItemInfo(*chosen, FFolder, FDisplayPath, FSelectionAttributes);
    FSelectionPath = FFolder;
    FImageIndex = 0; // there is no system image list here
    FSpecialFolder = FReturnSpecialFolder ? SpecialFolderOf(*chosen) : -1;
  } else {
    // A run without a choice leaves the caller's folder as it was, New folder or not.
    FFolder = folderBefore;
  }
  // Cleared so that a later call without an item does not reuse it.
  FInitialItem.clear();
  return chosen;
}

bool TLWFolderDialog::Execute() { return BrowseForItem().has_value(); }

std::optional<std::string> TLWFolderDialog::RunBrowser(const std::string& root) {
  // A new window per pass, destroyed on return, so FNewFolderButton is cleared before anything can
  // reach the dead button.
  TFolderBrowser dialog(*this, root, DialogOwner());
  dialog.exec();
  FNewFolderButton = nullptr;
  return dialog.result() == QDialog::Accepted ? dialog.Chosen() : std::nullopt;
}

// Runs once per window after it is shown. Selection order: the initial item (consumed, so a reopen
// skips it), then a special folder with a non-empty path, then a folder just made by New folder,
// and otherwise FFolder.
void TLWFolderDialog::Initialized(TFolderBrowser* dialog) {
  FDialogHandle = dialog;
  CenterDialog(dialog);
  if (const std::string title = PickCaption(FTitles, FLanguageId); !title.empty())
    dialog->setWindowTitle(FromLocal(title));
  if (!(FFlags & HideNewFolderButton)) {
    FNewFolderButton = dialog->NewFolderButton();
    // Starts from the previous selection's FSelectionHasPath until SelectionChanged updates it.
    dialog->NewFolderButton()->setEnabled(FSelectionHasPath);
    dialog->NewFolderButton()->show();
  }
  std::string special;
  if (!FInitialItem.empty()) {
    dialog->Select(FInitialItem);
    FInitialItem.clear();
  } else if (FSpecialFolder != -1 && !(special = SpecialFolderPath(FSpecialFolder)).empty()) {
    dialog->Select(special);
  } else if (!FPendingSelection.empty()) {
    dialog->Select(FPendingSelection);
    FPendingSelection.clear();
  } else {
    dialog->Select(FFolder);
  }
  if (FOnInitialized) FOnInitialized(this, dialog);
}

// Recomputes path, display path and attributes for the new current item, then updates the status,
// OK, New folder and the edit box before the user handler runs.
void TLWFolderDialog::SelectionChanged(TFolderBrowser* dialog, const QModelIndex& itemIndex) {
  const std::string item = dialog->ItemPath(itemIndex);
  std::uint32_t attributes = 0;
  GetItemInfo(item, FSelectionPath, FDisplayPath, attributes);
  if (FFlags & ShowPath) dialog->SetStatusText(ShortenPath(FDisplayPath, kStatusLength));
  FSelectionHasPath = !FSelectionPath.empty();
  dialog->EnableOk(OkAllowed(FFlags, FSelectionHasPath, attributes));
  if (FNewFolderButton) FNewFolderButton->setEnabled(FSelectionHasPath);
  const auto slash = item.find_last_of('/');
  // The edit box gets the last path part, so /home/u/docs shows docs; the root "/" is shown whole.
  dialog->SetEditText(slash == std::string::npos || item == "/" ? item : item.substr(slash + 1));
  if (FOnSelectionChanged) FOnSelectionChanged(this, dialog, itemIndex, FSelectionPath, attributes);
}

void TLWFolderDialog::ValidateFailed(TFolderBrowser* dialog) {
  if (FOnValidateFailed)
    FOnValidateFailed(this, dialog);
  else
    QApplication::beep();
}

void TLWFolderDialog::NewFolderClick(TFolderBrowser* dialog) {
  std::optional<std::string> name;
  if (FInputQuery) {
    name = FInputQuery(dialog, FNewFolderCaption);
  } else {
    bool ok = false;
    const QString text = QInputDialog::getText(dialog, FromLocal(FNewFolderCaption), QString(),
                                               QLineEdit::Normal, QString(), &ok);
    if (ok) name = ToLocal(text);
  }
  // Cancelled input or an empty name leaves the window open with nothing made.
  if (!name || name->empty()) return;

  // Set before creating, so the window is reopened even when creation fails.
  FReopenRequested = true;
  // Joins with one slash: selection /home/u and name new give /home/u/new, and selection / gives
  // /new.
  if (name->front() != '/' && !FSelectionPath.ends_with('/')) name->insert(0, "/");
  FPendingSelection = FSelectionPath + *name;
  bool made = false;
  int error = 0;
  try {
    made = CreateDirectoryTree(FPendingSelection, &error);
    // Gone again at once: nothing is there.
    if (made && !DirectoryPresent(FPendingSelection)) {
      made = false;
      error = ENOENT;
    }
  } catch (const Exception&) {
    made = false;
    error = EINVAL;
  }
  // On failure the pending selection is dropped, so the reopened window falls back to the
  // selection at click time.
  if (!made) {
    const std::string folder = FPendingSelection;
    FPendingSelection.clear();
    // The reason of the step that failed, in the system's words.
    ui::ShowErrorBox(ToLocal(QGuiApplication::applicationDisplayName()), folder + ": " + os::ErrorText(error));
  }
  // Closes as cancelled; BrowseForItem sees the request and opens the dialog again.
  QTimer::singleShot(0, dialog, &QDialog::reject);
}

} // namespace dv
