/*
 * A line edit for a path, with a folder button laid inside its right edge that opens a file dialog
 * or a folder dialog and writes the chosen path into the text. PlaceButton works out the button's
 * place from the frame width and Ctl3D, and UpdateEditRect then sets a right text margin so the
 * text never runs under the button; both are redone on every resize. Every way of cutting or
 * pasting (keys, middle click, context menu, drag and drop) is checked against CutPasteAllowed,
 * and each typed character against CharAllowed. Enabling and disabling swap the base colour, and
 * the enabled one is kept to be put back.
 */
#include "EditPath.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QFileInfo>
#include <QRegularExpression>
#include <memory>
#include <QToolButton>

#include "FolderBitmap.h"
#include "LWFolderDialog.h"
#include "fileutil/FileUtils.h"

namespace dv {
namespace {

// resizeEvent grows any box lower than this back to this height.
constexpr int kMinimumHeight = 5;

// Converts to the local 8-bit encoding that DirectoryPresent takes.
std::string ToLocal(const QString& text) { return text.toLocal8Bit().toStdString(); }

} // namespace

TEditPath::TEditPath(QWidget* parent) : QLineEdit(parent) {
  FEnabledColor = Color();
  FDisabledColor = palette().color(QPalette::Inactive, QPalette::Window);

  FButton = new QToolButton(this);
  FButton->setIcon(FolderIcon());
  FButton->setIconSize(QSize(16, 10));
  FButton->setFocusPolicy(Qt::NoFocus); // focus stays in the text
  FButton->setCursor(Qt::ArrowCursor);
  FButton->resize(15, 17);
  ApplyButtonLook();
  connect(FButton, &QToolButton::clicked, this, [this] { ButtonClick(); });

  // Pairs of description and patterns joined by '|', which QtNameFilters turns into Qt's form:
  // this one becomes "exe file (*.EXE)".
  FFilter = "exe file (*.exe)|*.EXE";
  FTitle.clear();
  FRootDir = "c:\\";
  PlaceButton();
}

TEditPath::~TEditPath() = default;

TLWFolderDialog* TEditPath::FolderDialog() const { return FFolderDialog; }
void TEditPath::setFolderDialog(TLWFolderDialog* value) { FFolderDialog = value; }

void TEditPath::setFlatButton(bool value) {
  FFlatButton = value;
  ApplyButtonLook();
}

void TEditPath::setTransparentButton(bool value) {
  FTransparentButton = value;
  ApplyButtonLook();
}

void TEditPath::ApplyButtonLook() {
  FButton->setAutoRaise(FFlatButton);
  FButton->setAttribute(Qt::WA_NoSystemBackground, FTransparentButton);
  FButton->setStyleSheet(FTransparentButton ? "QToolButton { background: transparent; }" : QString());
}

QColor TEditPath::Color() const { return palette().color(QPalette::Active, QPalette::Base); }

void TEditPath::setColor(const QColor& value) {
  QPalette p = palette();
  p.setColor(QPalette::All, QPalette::Base, value);
  setPalette(p);
}

void TEditPath::setCtl3D(bool value) {
  FCtl3D = value;
  PlaceButton();
}

bool TEditPath::CharAllowed(QChar) const { return true; }

void TEditPath::Beep() {
  if (FBeep)
    FBeep();
  else
    QApplication::beep();
}

// The style's frame width, or 0 without a frame; the button's geometry is shifted by it to and
// from client coordinates.
int TEditPath::ClientOrigin() const {
  if (!hasFrame()) return 0;
  QStyleOptionFrame option;
  initStyleOption(&option);
  return style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
}

QRect TEditPath::ButtonBounds() const {
  const int origin = ClientOrigin();
  return FButton->geometry().translated(-origin, -origin);
}

void TEditPath::PlaceButton() {
  if (!FButton) return;
  // The button is as wide as the box is high; its place is given in the client area.
  const int buttonWidth = height();
  QRect bounds;
  // With width 100 and height 20 the 3D button is (75, 0, 20, 15) and the flat one (80, 1, 20,
  // 19), each then moved by the frame width.
  if (FCtl3D)
    bounds = QRect(width() - buttonWidth - 5, 0, buttonWidth, height() - 5);
  else
    bounds = QRect(width() - buttonWidth, 1, buttonWidth, height() - 1);
  const int origin = ClientOrigin();
  FButton->setGeometry(bounds.translated(origin, origin));
  UpdateEditRect();
}

void TEditPath::UpdateEditRect() {
  // The text area ends two pixels before the button.
  const int origin = ClientOrigin();
  // The margin always comes out as the button's width plus 2: with width 100 and a frame of 2,
  // clientWidth is 96, a 20-pixel button gives textRight 74 and a margin of 22.
  const int clientWidth = width() - 2 * origin;
  const int textRight = clientWidth - FButton->width() - 2;
  setTextMargins(0, 0, std::max(0, clientWidth - textRight), 0);
}

void TEditPath::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  if (height() < kMinimumHeight) {
    // Calling PlaceButton here is skipped because the resize brings a second event that places it.
    resize(width(), kMinimumHeight); // comes back here with the new size
    return;
  }
  PlaceButton();
}

void TEditPath::changeEvent(QEvent* event) {
  if (event->type() == QEvent::EnabledChange) {
    // Acts on real changes only, so disabling twice cannot lose the enabled colour.
    if (isEnabled()) {
      setColor(FEnabledColor);
    } else {
      FEnabledColor = Color();
      setColor(FDisabledColor);
    }
  }
  QLineEdit::changeEvent(event);
}

void TEditPath::focusInEvent(QFocusEvent* event) {
  // A left click places the cursor itself, so selecting everything would undo that.
  const bool byLeftClick = event->reason() == Qt::MouseFocusReason &&
                           (QGuiApplication::mouseButtons() & Qt::LeftButton);
  if (FAutoSelect && !byLeftClick) selectAll();
  const Qt::FocusReason reason = event->reason();
  if (!FAutoSelect &&
      (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason)) {
    // QLineEdit selects all of its text when the focus comes by these, whatever AutoSelect
    // says; its own handling sees any other reason.
    QFocusEvent other(event->type(), Qt::OtherFocusReason);
    QLineEdit::focusInEvent(&other);
    return;
  }
  QLineEdit::focusInEvent(event);
}

void TEditPath::Cut() {
  if (CutPasteAllowed()) cut();
}

void TEditPath::Paste() {
  if (CutPasteAllowed()) paste();
}

void TEditPath::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Cut) || event->matches(QKeySequence::Paste)) {
    if (!CutPasteAllowed()) {
      event->accept(); // dropped without a sound
      return;
    }
    QLineEdit::keyPressEvent(event);
    return;
  }
  const QString typed = event->text();
  // Characters that come with Ctrl or Meta are shortcuts, so CharAllowed does not see them.
  const bool shortcut = event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
  if (!shortcut)
    for (QChar c : typed)
      if (!CharAllowed(c)) {
        Beep();
        event->accept();
        return;
      }
  QLineEdit::keyPressEvent(event);
}

void TEditPath::mouseReleaseEvent(QMouseEvent* event) {
  // The middle button pastes the X selection: a paste like any other.
  if (event->button() == Qt::MiddleButton && !CutPasteAllowed()) {
    event->accept();
    return;
  }
  QLineEdit::mouseReleaseEvent(event);
}

void TEditPath::contextMenuEvent(QContextMenuEvent* event) {
  // The menu is deleted when exec returns.
  std::unique_ptr<QMenu> menu(createStandardContextMenu());
  if (!CutPasteAllowed())
    for (QAction* action : menu->actions())
      if (action->objectName() == "edit-cut" || action->objectName() == "edit-paste") action->setEnabled(false);
  menu->exec(event->globalPos());
}

void TEditPath::dragEnterEvent(QDragEnterEvent* event) {
  if (!CutPasteAllowed()) {
    event->ignore();
    return;
  }
  QLineEdit::dragEnterEvent(event);
}

void TEditPath::dropEvent(QDropEvent* event) {
  if (!CutPasteAllowed()) {
    event->ignore();
    return;
  }
  QLineEdit::dropEvent(event);
}

QStringList TEditPath::QtNameFilters(const QString& filter) {
  QStringList result;
  const QStringList parts = filter.split('|');
  // Parts are taken two at a time, so a last part without a partner is dropped. "Text
  // (*.txt)|*.txt;*.*" gives "Text (*.txt *)".
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString description = parts[i].trimmed();
    // Qt reads the patterns from the last parentheses, so those of the description go.
    static const QRegularExpression trailingPatterns(R"(\s*\([^()]*\)\s*$)");
    description.remove(trailingPatterns);
    QStringList patterns;
    for (QString pattern : parts[i + 1].split(';', Qt::SkipEmptyParts)) {
      pattern = pattern.trimmed();
      // On Windows "*.*" also matches names without a dot.
      if (pattern == "*.*") pattern = "*";
      if (!pattern.isEmpty()) patterns << pattern;
    }
    // A pair without patterns matches every file rather than none.
    if (patterns.isEmpty()) patterns << "*";
    // A description that was only patterns in parentheses is empty by now, so the patterns stand
    // in for it.
    if (description.isEmpty()) description = patterns.join(' ');
    result << QString("%1 (%2)").arg(description, patterns.join(' '));
  }
  return result;
}

QString TEditPath::BrowseFolder() {
  QString result;
  // Only a directory-browser type with a folder dialog set can give a path; otherwise the result
  // is empty and ButtonClick changes nothing.
  if (FDirDialogType == ddDirectoryBrowser && FFolderDialog && FFolderDialog->Execute())
    result = QString::fromLocal8Bit(FFolderDialog->SelectionPath());
  return result;
}

void TEditPath::ButtonClick() {
  if (FOnBtnClick) FOnBtnClick(this);
  if (isReadOnly()) Beep();

  // A root folder that does not exist falls back to the working directory.
  const QString start = DirectoryPresent(ToLocal(FRootDir)) ? FRootDir : QString(".");
  if (FDirDialogType == ddFileBrowser) {
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile); // like an open dialog that does not insist on existence
    dialog.setDirectory(QDir(start).absolutePath());
    dialog.setWindowTitle(FTitle);
    const QStringList filters = QtNameFilters(FFilter);
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    if (!FFileName.isEmpty()) dialog.selectFile(FFileName);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      setText(QDir::cleanPath(QFileInfo(dialog.selectedFiles().first()).absoluteFilePath()));
  } else {
    QString path = BrowseFolder();
    if (!path.isEmpty()) {
      // A chosen folder always ends in '/', which marks it as a folder and not a file.
      if (!path.endsWith('/')) path += '/';
      setText(path);
    }
  }
}

} // namespace dv
