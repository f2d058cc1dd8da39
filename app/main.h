#pragma once
// The tester's one window: "Load dll" lists the plug-ins of the working folder with the
// outcome of loading each, selecting a row loads that plug-in and shows its description,
// and "Get Signature" runs it on the file named in the path box.

#include <QStringList>
#include <QWidget>
#include <memory>
#include <string>

#include "plugin/CrcPlugIn.h"

class QLabel;
class QTreeWidgetItem;
class QCloseEvent;

namespace Ui {
class TForm1;
}

namespace dv {

// Titles and texts of the window's own boxes.
inline constexpr const char* SWarningTitle = "Avertissement";
inline constexpr const char* SErrorTitle = "Erreur";
inline constexpr const char* SSelectAPlugin = "Select a plugin.";
inline constexpr const char* SSelectAFile = "Select a file.";
inline constexpr const char* SLoaded = "Loaded";
// "Get Signature" while a signature call runs.
inline constexpr const char* SCancel = "Cancel";

// The faces the window asks for by name, best first: they share the proportions of the font
// the form was laid out in. The first one installed is used.
QStringList FormFontFamilies();

class TForm1 : public QWidget {
  Q_OBJECT
public:
  explicit TForm1(QWidget* parent = nullptr, const QStringList& fontFamilies = FormFontFamilies());
  ~TForm1() override;

  // Window handlers.
  void FormCreate();
  void BtnLoadDllClick();
  void ListView1SelectItem(QTreeWidgetItem* item, bool selected);
  void BtnGetCrcClick();
  void BtnUnloaddllClick();
  // Empties the information panel and the result labels; the comment stays.
  void ClearInfo();

  bool PlugInLoaded() const { return FPlugInLoaded; }
  TCrcPlugIn& Pi() { return *FPi; }

  // What the window is doing while a plug-in's host works; the window keeps painting, and
  // only the way out (Cancel, Esc, closing) reaches it meanwhile.
  enum class TBusy { No, Listing, Selecting, Signing };
  TBusy Busy() const { return FBusy; }
  // Stops what runs: the signature call, or the listing after the library being loaded.
  void CancelCall();
  // Asks for the time limit of "Get Signature" in seconds (the window's context menu).
  void EditSignatureTimeLimit();

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void UseFormFont(const QStringList& families);
  class TBusyScope;
  friend class TBusyScope;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void RemoveAllRows();
  void SetLabel(QLabel* label, const std::string& text);
  // Adds what the plug-in printed to the row's tooltip.
  void ShowPlugInOutput(QTreeWidgetItem* row);

  std::unique_ptr<Ui::TForm1> FForm;
  std::unique_ptr<TCrcPlugIn> FPi;
  bool FPlugInLoaded = false;
  TBusy FBusy = TBusy::No;
  bool FListingCancelled = false;
  bool FCloseWhenIdle = false;
};

} // namespace dv
