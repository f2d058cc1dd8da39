#pragma once
// A single-line path box with a small browse button inside its right end. The button opens
// a file open dialog or, in folder mode, the linked folder browse dialog, and writes the
// chosen path into the box. Usable from Qt Designer as a promoted QLineEdit.

#include <QColor>
#include <QLineEdit>
#include <QPointer>
#include <functional>

class QToolButton;

namespace dv {

class TLWFolderDialog;

class TEditPath : public QLineEdit {
  Q_OBJECT
  Q_MOC_INCLUDE("widgets/LWFolderDialog.h")
public:
  enum TDirDialog { ddFileBrowser, ddDirectoryBrowser };
  Q_ENUM(TDirDialog)
  enum TSelectDirOpt { sdAllowCreate = 1, sdPerformCreate = 2, sdPrompt = 4 };
  Q_DECLARE_FLAGS(TSelectDirOpts, TSelectDirOpt)
  Q_FLAG(TSelectDirOpts)

  // Capitalised setters because a .ui form sets a property through "set" + its name.
  Q_PROPERTY(QColor DisabledColor READ DisabledColor WRITE setDisabledColor)
  Q_PROPERTY(TDirDialog DirDialogType READ DirDialogType WRITE setDirDialogType)
  Q_PROPERTY(TSelectDirOpts DirDialogOptions READ DirDialogOptions WRITE setDirDialogOptions)
  Q_PROPERTY(bool EditorEnabled READ EditorEnabled WRITE setEditorEnabled)
  Q_PROPERTY(bool FlatButton READ FlatButton WRITE setFlatButton)
  Q_PROPERTY(bool TransparentButton READ TransparentButton WRITE setTransparentButton)
  Q_PROPERTY(QString RootDir READ RootDir WRITE setRootDir)
  Q_PROPERTY(QString Title READ Title WRITE setTitle)
  Q_PROPERTY(QString FileName READ FileName WRITE setFileName)
  Q_PROPERTY(QString Filter READ Filter WRITE setFilter)
  Q_PROPERTY(QColor Color READ Color WRITE setColor)
  Q_PROPERTY(bool Ctl3D READ Ctl3D WRITE setCtl3D)
  Q_PROPERTY(bool AutoSelect READ AutoSelect WRITE setAutoSelect)
  Q_PROPERTY(dv::TLWFolderDialog* FolderDialog READ FolderDialog WRITE setFolderDialog)

  using TNotifyEvent = std::function<void(TEditPath* sender)>;

  explicit TEditPath(QWidget* parent = nullptr);
  ~TEditPath() override;

  QColor DisabledColor() const { return FDisabledColor; }
  void setDisabledColor(const QColor& value) { FDisabledColor = value; }
  TDirDialog DirDialogType() const { return FDirDialogType; }
  void setDirDialogType(TDirDialog value) { FDirDialogType = value; }
  TSelectDirOpts DirDialogOptions() const { return FDirDialogOptions; }
  void setDirDialogOptions(TSelectDirOpts value) { FDirDialogOptions = value; }
  bool EditorEnabled() const { return FEditorEnabled; }
  void setEditorEnabled(bool value) { FEditorEnabled = value; }
  bool FlatButton() const { return FFlatButton; }
  void setFlatButton(bool value);
  bool TransparentButton() const { return FTransparentButton; }
  void setTransparentButton(bool value);
  QString RootDir() const { return FRootDir; }
  void setRootDir(const QString& value) { FRootDir = value; }
  QString Title() const { return FTitle; }
  void setTitle(const QString& value) { FTitle = value; }
  QString FileName() const { return FFileName; }
  void setFileName(const QString& value) { FFileName = value; }
  QString Filter() const { return FFilter; }
  void setFilter(const QString& value) { FFilter = value; }
  QColor Color() const;
  void setColor(const QColor& value);
  bool Ctl3D() const { return FCtl3D; }
  void setCtl3D(bool value);
  bool AutoSelect() const { return FAutoSelect; }
  void setAutoSelect(bool value) { FAutoSelect = value; }

  TLWFolderDialog* FolderDialog() const;
  void setFolderDialog(TLWFolderDialog* value);
  // What sounds the default beep; tests listen here.
  void setBeep(std::function<void()> beep) { FBeep = std::move(beep); }
  const TNotifyEvent& OnBtnClick() const { return FOnBtnClick; }
  void setOnBtnClick(TNotifyEvent handler) { FOnBtnClick = std::move(handler); }

  // Whether a typed character may enter the text; this box takes every one.
  virtual bool CharAllowed(QChar c) const;
  // What the browse button runs.
  virtual void ButtonClick();

  // Cut and paste requests, carried out only while EditorEnabled and not ReadOnly.
  void Cut();
  void Paste();

  // The button's place in the box's client area (inside the frame), where the sizing
  // rules are stated; and the button itself, for looking at.
  QRect ButtonBounds() const;
  QToolButton* Button() const { return FButton; }

  // Keeps the text out from under the button.
  void UpdateEditRect();

  // The description|pattern|... filter in the form the Qt file dialog takes.
  static QStringList QtNameFilters(const QString& filter);

protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

private:
  bool CutPasteAllowed() const { return FEditorEnabled && !isReadOnly(); }
  int ClientOrigin() const;
  void PlaceButton();
  QString BrowseFolder();
  void ApplyButtonLook();
  void Beep();

  QToolButton* FButton = nullptr; // owned as a child
  QColor FEnabledColor;
  QColor FDisabledColor;
  TDirDialog FDirDialogType = ddFileBrowser;
  TSelectDirOpts FDirDialogOptions;
  bool FEditorEnabled = true;
  bool FFlatButton = false;
  bool FTransparentButton = false;
  bool FCtl3D = true;
  bool FAutoSelect = true;
  QString FRootDir;
  QString FTitle;
  QString FFileName;
  QString FFilter;
  QPointer<TLWFolderDialog> FFolderDialog;
  TNotifyEvent FOnBtnClick;
  std::function<void()> FBeep;
};

} // namespace dv

Q_DECLARE_OPERATORS_FOR_FLAGS(dv::TEditPath::TSelectDirOpts)
