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

private:
  void UseFormFont(const QStringList& families);
  void RemoveAllRows();
  void SetLabel(QLabel* label, const std::string& text);

  std::unique_ptr<Ui::TForm1> FForm;
  std::unique_ptr<TCrcPlugIn> FPi;
  bool FPlugInLoaded = false;
};

} // namespace dv
