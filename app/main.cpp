#include "main.h"

#include <QFontDatabase>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyleOptionButton>

#include "TesterApplication.h"
#include "platform/UiHooks.h"
#include "ui_main.h"

namespace dv {
namespace {

// The row's file name as the folder gave it, byte for byte.
constexpr int kFileNameRole = Qt::UserRole;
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

} // namespace

QStringList FormFontFamilies() { return {"Liberation Sans", "Arimo", "Nimbus Sans", "Helvetica", "Arial"}; }

TForm1::TForm1(QWidget* parent, const QStringList& fontFamilies) : QWidget(parent), FForm(std::make_unique<Ui::TForm1>()) {
  FForm->setupUi(this);
  UseFormFont(fontFamilies);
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
  for (QLabel* label : findChildren<QLabel*>())
    if (label->property("AutoSize").toBool()) label->adjustSize();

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

void TForm1::BtnLoadDllClick() {
  FPi->Unload();
  FPlugInLoaded = false;
  RemoveAllRows();

  for (const std::string& name : PlugInFileNames(".")) {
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
    if (!reason.empty())
      for (int column = 0; column < 2; ++column) row->setToolTip(column, QString::fromLocal8Bit(reason));
  }
}

void TForm1::ListView1SelectItem(QTreeWidgetItem* item, bool selected) {
  if (!item) return;
  if (!selected) {
    ClearInfo();
    FPi->Unload();
    FPlugInLoaded = false;
    return;
  }
  FPi->SetFileName(item->data(0, kFileNameRole).toByteArray().toStdString());
  try {
    FPi->Load();
  } catch (const Exception&) {
    ClearInfo();
    return;
  }
  FPlugInLoaded = true;
  SetLabel(FForm->lblname, FPi->PlugInName());
  SetLabel(FForm->lblauthor, FPi->Author());
  SetLabel(FForm->lblversion, FPi->Version());
  SetLabel(FForm->lblwebpage, FPi->WebPage());
  SetLabel(FForm->lblemail, FPi->Email());
  FForm->Memo1->appendPlainText(QString::fromLocal8Bit(FPi->Description()));
}

void TForm1::BtnGetCrcClick() {
  if (!FPlugInLoaded) {
    ui::ShowWarningBox(SWarningTitle, SSelectAPlugin);
    return;
  }
  const std::string fileName = FForm->EditPath1->text().toLocal8Bit().toStdString();
  if (TrimControls(fileName).empty()) {
    ui::ShowWarningBox(SWarningTitle, SSelectAFile);
    return;
  }
  const TSignatureResult result = FPi->CallSignature(fileName);
  SetLabel(FForm->lblcrc, result.Signature);
  SetLabel(FForm->LblFormat, result.Format);
  SetLabel(FForm->LblSize, std::to_string(result.Size));
  SetLabel(FForm->Lblcomment, result.Comment);
  if (result.HasErrorText()) ui::ShowErrorBox(SErrorTitle, result.ErrorText);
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
