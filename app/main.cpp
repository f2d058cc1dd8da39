#include "main.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QTimer>

#include "TesterApplication.h"
#include "platform/UiHooks.h"
#include "ui_main.h"

namespace dv {
namespace {

// The row's file name as the folder gave it, byte for byte.
constexpr int kFileNameRole = Qt::UserRole;
// The system's reason why the row's library did not open, and what the plug-in printed.
constexpr int kReasonRole = Qt::UserRole + 1;
constexpr int kOutputRole = Qt::UserRole + 2;
// A tooltip shows the end of a long output.
constexpr qsizetype kOutputShown = 4000;
// A listing that takes longer than this shows its progress.
constexpr int kListingProgressAfterMs = 500;
// Where the window first shows on the screen.
constexpr int kFormLeft = 438;
constexpr int kFormTop = 218;
constexpr int kNameColumnWidth = 80;

// Below this the captions would be hard to read; a face that needs less is no use.
constexpr qreal kSmallestFontSize = 6;

// Whether every fixed caption of the form shows whole in the place the form gives it: a
// label that sizes itself must not grow past its designed width into its neighbour, and a
// button's text must fit between its margins.
bool CaptionsFit(const QWidget& form) {
  for (const QLabel* label : form.findChildren<QLabel*>())
    if (label->property("AutoSize").toBool() && !label->text().isEmpty() &&
        label->sizeHint().width() > label->width())
      return false;
  for (const QPushButton* button : form.findChildren<QPushButton*>()) {
    QStyleOptionButton option;
    option.initFrom(button);
    const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    if (button->fontMetrics().horizontalAdvance(button->text()) > contents.width()) return false;
  }
  return true;
}

std::string TrimControls(const std::string& text) {
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  std::size_t first = 0, last = text.size();
  while (first < last && isBlank(text[first])) ++first;
  while (last > first && isBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

void UpdateRowTip(QTreeWidgetItem* row) {
  // A refusal's whole text first: the column may cut it.
  QString tip = row->text(1) == SLoaded ? QString() : row->text(1);
  const QString reason = row->data(0, kReasonRole).toString();
  if (!reason.isEmpty()) tip += "\n" + reason;
  const QString output = row->data(0, kOutputRole).toString();
  if (!output.isEmpty()) tip += (tip.isEmpty() ? "" : "\n\n") + QString("Output of the plug-in:\n") + output;
  // A tooltip that looks like markup would be read as such: a plug-in's output is plain text.
  if (Qt::mightBeRichText(tip)) tip = Qt::convertFromPlainText(tip, Qt::WhiteSpacePre);
  for (int column = 0; column < 2; ++column) row->setToolTip(column, tip);
}

} // namespace

// Marks the window busy for one operation: input to the window is held back (see
// eventFilter), the cursor says the window works, and "Get Signature" becomes "Cancel"
// during a signature call. A close asked for meanwhile happens once it is over.
class TForm1::TBusyScope {
public:
  TBusyScope(TForm1& form, TBusy busy) : FForm(form), FButtonText(form.FForm->BtnGetCrc->text()) {
    FForm.FBusy = busy;
    qApp->installEventFilter(&FForm);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    if (busy == TBusy::Signing) FForm.FForm->BtnGetCrc->setText(SCancel);
  }
  ~TBusyScope() {
    FForm.FForm->BtnGetCrc->setText(FButtonText);
    QApplication::restoreOverrideCursor();
    qApp->removeEventFilter(&FForm);
    FForm.FBusy = TBusy::No;
    if (FForm.FCloseWhenIdle) QTimer::singleShot(0, &FForm, [form = &FForm] { form->close(); });
  }
  TBusyScope(const TBusyScope&) = delete;
  TBusyScope& operator=(const TBusyScope&) = delete;

private:
  TForm1& FForm;
  QString FButtonText;
};

QStringList FormFontFamilies() { return {"Liberation Sans", "Arimo", "Nimbus Sans", "Helvetica", "Arial"}; }

TForm1::TForm1(QWidget* parent, const QStringList& fontFamilies) : QWidget(parent), FForm(std::make_unique<Ui::TForm1>()) {
  FForm->setupUi(this);
  UseFormFont(fontFamilies);
  // The first control of the tab order holds the focus when the window opens; Qt would
  // give it to the first control made.
  FForm->BtnGetCrc->setFocus();
  // Fixed single border with only the system menu and the close box.
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(minimumSize());
  move(kFormLeft, kFormTop); // a request: a window manager may place the window elsewhere

  FForm->ListView1->setColumnWidth(0, kNameColumnWidth);
  // The selection stays visible while the list has no focus.
  QPalette listPalette = FForm->ListView1->palette();
  for (auto role : {QPalette::Highlight, QPalette::HighlightedText})
    listPalette.setColor(QPalette::Inactive, role, listPalette.color(QPalette::Active, role));
  FForm->ListView1->setPalette(listPalette);
  for (QLabel* label : findChildren<QLabel*>()) {
    // A plug-in's texts are shown as they are, never read as markup.
    label->setTextFormat(Qt::PlainText);
    if (label->property("AutoSize").toBool()) label->adjustSize();
  }

  connect(FForm->BtnLoadDll, &QPushButton::clicked, this, [this] { RunHandler([this] { BtnLoadDllClick(); }); });
  connect(FForm->BtnUnloaddll, &QPushButton::clicked, this,
          [this] { RunHandler([this] { BtnUnloaddllClick(); }); });
  connect(FForm->BtnGetCrc, &QPushButton::clicked, this, [this] { RunHandler([this] { BtnGetCrcClick(); }); });
  // The old row's deselection comes before the new row's selection.
  connect(FForm->ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected, const QItemSelection& deselected) {
            for (const QModelIndex& index : deselected.indexes())
              if (index.column() == 0)
                RunHandler([&] { ListView1SelectItem(FForm->ListView1->itemFromIndex(index), false); });
            for (const QModelIndex& index : selected.indexes())
              if (index.column() == 0)
                RunHandler([&] { ListView1SelectItem(FForm->ListView1->itemFromIndex(index), true); });
          });
  RunHandler([this] { FormCreate(); });

  auto* timeLimit = new QAction("Time limit of Get Signature...", this);
  connect(timeLimit, &QAction::triggered, this, [this] { RunHandler([this] { EditSignatureTimeLimit(); }); });
  addAction(timeLimit);
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

TForm1::~TForm1() = default;

void TForm1::UseFormFont(const QStringList& families) {
  QFont formFont = font();
  for (const QString& family : families)
    if (QFontDatabase::hasFamily(family)) {
      formFont.setFamily(family);
      break;
    }
  // Whatever face fontconfig gives instead may be wider: the form's places are fixed, so the
  // text gets smaller until every caption shows whole.
  for (qreal size = formFont.pointSizeF(); size >= kSmallestFontSize; size -= 0.5) {
    formFont.setPointSizeF(size);
    setFont(formFont);
    if (CaptionsFit(*this)) break;
  }
}

void TForm1::FormCreate() { FPi = std::make_unique<TCrcPlugIn>(); }

void TForm1::SetLabel(QLabel* label, const std::string& text) {
  label->setText(QString::fromLocal8Bit(text));
  if (label->property("AutoSize").toBool())
    label->adjustSize();
  else
    label->setToolTip(label->text()); // a fixed-size label may cut its text

}

void TForm1::RemoveAllRows() {
  // Emptying the list is no deselection: the panel keeps what it shows.
  const QSignalBlocker blocker(FForm->ListView1->selectionModel());
  FForm->ListView1->clear();
}

void TForm1::ShowPlugInOutput(QTreeWidgetItem* row) {
  const std::string output = FPi->TakeOutput();
  if (output.empty() || !row) return;
  QString kept = row->data(0, kOutputRole).toString() + QString::fromLocal8Bit(output);
  if (kept.size() > kOutputShown) kept = "[...]" + kept.right(kOutputShown);
  row->setData(0, kOutputRole, kept);
  UpdateRowTip(row);
}

void TForm1::CancelCall() {
  if (FBusy == TBusy::Listing) FListingCancelled = true;
  FPi->Cancel();
}

void TForm1::EditSignatureTimeLimit() {
  TCallLimits limits = FPi->Limits();
  bool ok = false;
  const int seconds = QInputDialog::getInt(this, windowTitle(), "Time limit of Get Signature, in seconds:",
                                           (limits.SignatureMs + 999) / 1000, 1, 24 * 3600, 1, &ok);
  if (!ok) return;
  limits.SignatureMs = seconds * 1000;
  FPi->SetLimits(limits);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (FBusy == TBusy::No) {
    FCloseWhenIdle = false;
    QWidget::closeEvent(event);
    return;
  }
  // The call in progress ends first; the window closes when its handler is done.
  FCloseWhenIdle = true;
  CancelCall();
  event->ignore();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (FBusy == TBusy::No || !watched->isWidgetType() || static_cast<QWidget*>(watched)->window() != this)
    return false;
  switch (event->type()) {
  case QEvent::KeyPress:
    if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) CancelCall();
    return true;
  case QEvent::MouseButtonPress:
  case QEvent::MouseButtonRelease:
  case QEvent::MouseButtonDblClick:
    // "Cancel" is the one control that works during a signature call.
    return !(FBusy == TBusy::Signing && watched == FForm->BtnGetCrc);
  case QEvent::KeyRelease:
  case QEvent::ShortcutOverride:
  case QEvent::Shortcut:
  case QEvent::Wheel:
  case QEvent::ContextMenu:
    return true;
  default:
    return false;
  }
}

void TForm1::BtnLoadDllClick() {
  if (FBusy != TBusy::No) return;
  FPi->Unload();
  FPlugInLoaded = false;
  RemoveAllRows();

  const std::vector<std::string> names = PlugInFileNames(".");
  if (names.empty()) return;
  TBusyScope busy(*this, TBusy::Listing);
  FListingCancelled = false;
  QProgressDialog progress("Loading the plug-ins...", "Cancel", 0, static_cast<int>(names.size()), this);
  progress.setWindowTitle(windowTitle());
  progress.setWindowModality(Qt::WindowModal);
  progress.setMinimumDuration(kListingProgressAfterMs);
  connect(&progress, &QProgressDialog::canceled, this, [this] { CancelCall(); });
  // Esc closes the box as a rejection, which does not emit canceled.
  connect(&progress, &QProgressDialog::rejected, this, [this] { CancelCall(); });
  for (std::size_t i = 0; i < names.size() && !FListingCancelled && !progress.wasCanceled(); ++i) {
    progress.setValue(static_cast<int>(i));
    // A shown box handles input inside setValue: a Cancel given there stops the listing here,
    // before the next library, or it would be lost.
    if (FListingCancelled || progress.wasCanceled()) break;
    const std::string& name = names[i];
    std::string status;
    std::string reason;
    try {
      FPi->SetFileName(name);
      FPi->Load();
      status = SLoaded;
    } catch (const EDllNotFound& error) {
      status = error.Message();
      reason = FPi->LastOpenError();
    } catch (const Exception& error) {
      status = error.Message();
    }
    auto* row = new QTreeWidgetItem(FForm->ListView1, {QString::fromLocal8Bit(name), QString::fromLocal8Bit(status)});
    row->setData(0, kFileNameRole, QByteArray::fromStdString(name));
    row->setData(0, kReasonRole, QString::fromLocal8Bit(reason));
    UpdateRowTip(row);
    ShowPlugInOutput(row);
  }
  progress.setValue(static_cast<int>(names.size()));
}

void TForm1::ListView1SelectItem(QTreeWidgetItem* item, bool selected) {
  if (!item) return;
  if (!selected) {
    ClearInfo();
    FPi->Unload();
    FPlugInLoaded = false;
    return;
  }
  TBusyScope busy(*this, TBusy::Selecting);
  try {
    FPi->SetFileName(item->data(0, kFileNameRole).toByteArray().toStdString());
  } catch (...) {
    ShowPlugInOutput(item);
    throw;
  }
  try {
    FPi->Load();
  } catch (const Exception&) {
    ShowPlugInOutput(item);
    ClearInfo();
    return;
  }
  ShowPlugInOutput(item);
  FPlugInLoaded = true;
  SetLabel(FForm->lblname, FPi->ForDisplay(FPi->PlugInName()));
  SetLabel(FForm->lblauthor, FPi->ForDisplay(FPi->Author()));
  SetLabel(FForm->lblversion, FPi->ForDisplay(FPi->Version()));
  SetLabel(FForm->lblwebpage, FPi->ForDisplay(FPi->WebPage()));
  SetLabel(FForm->lblemail, FPi->ForDisplay(FPi->Email()));
  FForm->Memo1->appendPlainText(QString::fromLocal8Bit(FPi->ForDisplay(FPi->Description())));
}

void TForm1::BtnGetCrcClick() {
  if (FBusy == TBusy::Signing) {
    CancelCall();
    return;
  }
  if (FBusy != TBusy::No) return;
  if (!FPlugInLoaded) {
    ui::ShowWarningBox(SWarningTitle, SSelectAPlugin);
    return;
  }
  const std::string fileName = FForm->EditPath1->text().toLocal8Bit().toStdString();
  if (TrimControls(fileName).empty()) {
    ui::ShowWarningBox(SWarningTitle, SSelectAFile);
    return;
  }
  const QList<QTreeWidgetItem*> selected = FForm->ListView1->selectedItems();
  QTreeWidgetItem* row = selected.isEmpty() ? nullptr : selected.first();
  TSignatureResult result;
  {
    TBusyScope busy(*this, TBusy::Signing);
    try {
      result = FPi->CallSignature(fileName);
    } catch (const EPlugInCancelled&) {
      // The user stopped it: nothing to report.
      ShowPlugInOutput(row);
      return;
    } catch (...) {
      ShowPlugInOutput(row);
      throw;
    }
  }
  ShowPlugInOutput(row);
  SetLabel(FForm->lblcrc, FPi->ForDisplay(result.Signature));
  SetLabel(FForm->LblFormat, FPi->ForDisplay(result.Format));
  SetLabel(FForm->LblSize, std::to_string(result.Size));
  SetLabel(FForm->Lblcomment, FPi->ForDisplay(result.Comment));
  if (result.HasErrorText()) ui::ShowErrorBox(SErrorTitle, FPi->ForDisplay(result.ErrorText));
}

void TForm1::BtnUnloaddllClick() {
  FPi->Unload();
  FPlugInLoaded = false;
  RemoveAllRows();
}

void TForm1::ClearInfo() {
  for (QLabel* label : {FForm->lblname, FForm->lblauthor, FForm->lblversion, FForm->lblwebpage, FForm->lblemail,
                        FForm->lbldat, FForm->lblext})
    SetLabel(label, {});
  FForm->Memo1->clear();
  for (QLabel* label : {FForm->lblcrc, FForm->LblFormat, FForm->LblSize}) SetLabel(label, {});
}

} // namespace dv
