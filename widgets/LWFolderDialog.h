#pragma once
// A non-visual component that lets the user pick a folder in a folder tree dialog of our
// own. Around the dialog it adds: browse options, a root folder and a first selection
// (a path or a special folder), texts picked by the system's language from editable
// language-id=text lists, centring, OK rules, a shortened path as status text, a
// "New folder" button that creates a folder and reopens the dialog on it, and, after the
// dialog closes, the chosen folder's path, attributes and special folder number.

#include <QDialog>
#include <QModelIndex>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "StringList.h"


namespace dv {

// Attribute bits of a selected item, as the shell reports them.
inline constexpr std::uint32_t SFGAO_READONLY = 0x00000004;
inline constexpr std::uint32_t SFGAO_LINK = 0x00010000;
inline constexpr std::uint32_t SFGAO_HIDDEN = 0x00080000;
inline constexpr std::uint32_t SFGAO_STREAM = 0x00400000;
inline constexpr std::uint32_t SFGAO_FILESYSANCESTOR = 0x10000000;
inline constexpr std::uint32_t SFGAO_FOLDER = 0x20000000;
inline constexpr std::uint32_t SFGAO_FILESYSTEM = 0x40000000;

// The built-in caption lists, line by line, as their original 8-bit bytes (Latin-2 letters).
extern const std::vector<std::string> BuiltInNewFolderCaptions;
extern const std::vector<std::string> BuiltInLabelCaptions;

// The value of the list's line for the language id (case-insensitive), else of its
// "Default" line, else of its first line; empty for an empty list.
std::string PickCaption(const TStringList& list, const std::string& languageId);

// The path cut to at most maxLength characters: leading folders give way to "..." first.
// A '\' delimiter also keeps a leading "\\" network prefix.
std::string ShortenPath(const std::string& path, int maxLength, char delimiter = '/');

// The language id of the environment as 4 upper-case hexadecimal digits (0409).
std::string SystemLanguageIdText();

class TLWFolderDialog : public QObject {
  Q_OBJECT
public:
  enum TBrowseInfoFlag : std::uint32_t {
    OnlyComputers = 1u << 0,
    OnlyPrinters = 1u << 1,
    OnlyDomains = 1u << 2,
    OnlyAncestors = 1u << 3,
    OnlyFileSystem = 1u << 4,
    ShowPath = 1u << 5,
    EditBox = 1u << 6,
    Includefiles = 1u << 7,
    IncludeURLs = 1u << 8,
    NewDialogStyle = 1u << 9,
    UsageHint = 1u << 10,
    HideNewFolderButton = 1u << 11,
    ShowShared = 1u << 12,
    Validate = 1u << 13,
  };
  Q_DECLARE_FLAGS(TBrowseInfoFlagSet, TBrowseInfoFlag)
  Q_FLAG(TBrowseInfoFlagSet)

  enum TSHFolders {
    foDesktop, foDesktopExpanded, foPrograms, foControlPanel, foPrinters, foPersonal,
    foFavorites, foStartup, foRecent, foSendto, foRecycleBin, foStartMenu, foDesktopFolder,
    foMyComputer, foNetwork, foNetworkNeighborhood, foFonts, foTemplates
  };
  Q_ENUM(TSHFolders)

  Q_PROPERTY(bool ReturnSpecialFolder READ ReturnSpecialFolder WRITE setReturnSpecialFolder)
  Q_PROPERTY(int SpecialFolder READ SpecialFolder WRITE setSpecialFolder)
  Q_PROPERTY(TBrowseInfoFlagSet Flags READ Flags WRITE setFlags)
  Q_PROPERTY(TSHFolders RootFolder READ RootFolder WRITE setRootFolder)
  Q_PROPERTY(QString Version READ Version CONSTANT)

  using TBrowserInitializedEvent = std::function<void(TLWFolderDialog* sender, QDialog* dialogHandle)>;
  // itemIDList identifies the new selection: its index in the dialog's folder model (a
  // QFileSystemModel that the dialog owns). It is read-only and valid during the call only;
  // folder is its file system path and attr its attribute bits.
  using TSelectionChangedEvent =
      std::function<void(TLWFolderDialog* sender, QDialog* dialogHandle, const QModelIndex& itemIDList,
                         const std::string& folder, std::uint32_t attr)>;
  using TValidateFailedEvent = std::function<void(TLWFolderDialog* sender, QDialog* dialogHandle)>;
  // Asks for the name of a new folder; no value when cancelled.
  using TInputQuery = std::function<std::optional<std::string>(QWidget* parent, const std::string& caption)>;

  explicit TLWFolderDialog(QObject* owner = nullptr);
  ~TLWFolderDialog() override;

  // Runs the dialog; true when the user chose a folder.
  bool Execute();
  // Runs the dialog with a first selection (empty for none); the chosen path, or nothing.
  std::optional<std::string> BrowseForItem(const std::string& initialItem = {});
  // Re-picks the two captions, as after reading stored settings.
  void Loaded();

  bool ReturnSpecialFolder() const { return FReturnSpecialFolder; }
  void setReturnSpecialFolder(bool value) { FReturnSpecialFolder = value; }
  int SpecialFolder() const { return FSpecialFolder; }
  void setSpecialFolder(int value) { FSpecialFolder = value; }
  TBrowseInfoFlagSet Flags() const { return FFlags; }
  void setFlags(TBrowseInfoFlagSet value) { FFlags = value; }
  TSHFolders RootFolder() const { return FRootFolder; }
  void setRootFolder(TSHFolders value) { FRootFolder = value; }
  QString Version() const { return "8.00.00.00"; }

  const std::string& Folder() const { return FFolder; }
  void SetFolder(std::string value) { FFolder = std::move(value); }

  // The lists are copied in, and only when their text differs; edits in place re-pick.
  TStringList& LabelCaptions() { return FLabelCaptions; }
  TStringList& NewFolderCaptions() { return FNewFolderCaptions; }
  TStringList& Titles() { return FTitles; }
  void SetLabelCaptions(const TStringList& value);
  void SetNewFolderCaptions(const TStringList& value);
  void SetTitles(const TStringList& value);
  // A list is worth storing only when it differs from the built-in one.
  bool IsLabelCaptionsStored() const;
  bool IsNewFolderCaptionsStored() const;

  void SetOnInitialized(TBrowserInitializedEvent handler) { FOnInitialized = std::move(handler); }
  void SetOnSelectionChanged(TSelectionChangedEvent handler) { FOnSelectionChanged = std::move(handler); }
  void SetOnValidateFailed(TValidateFailedEvent handler) { FOnValidateFailed = std::move(handler); }
  void SetInputQuery(TInputQuery query) { FInputQuery = std::move(query); }

  QWidget* OwnerWindow() const { return FOwnerWindow; }
  void SetOwnerWindow(QWidget* window) { FOwnerWindow = window; }

  QDialog* DialogHandle() const { return FDialogHandle; }
  const std::string& SelectionPath() const { return FSelectionPath; }
  const std::string& PendingSelection() const { return FPendingSelection; }
  const std::string& DisplayPath() const { return FDisplayPath; }
  std::uint32_t SelectionAttributes() const { return FSelectionAttributes; }
  int ImageIndex() const { return FImageIndex; }
  const std::string& NewFolderCaption() const { return FNewFolderCaption; }
  const std::string& LabelCaption() const { return FLabelCaption; }
  const std::string& LanguageId() const { return FLanguageId; }
  bool SelectionHasPath() const { return FSelectionHasPath; }
  bool UseNewStyle() const { return FUseNewStyle; }

  // Whether OK may be pressed for a selection.
  static bool OkAllowed(TBrowseInfoFlagSet flags, bool selectionHasPath, std::uint32_t attributes);
  // The shell browse flags that the option set stands for.
  static std::uint32_t ShellFlags(TBrowseInfoFlagSet flags);
  // Moves a window, unresized, to the middle of the primary screen.
  static void CenterDialog(QWidget* dialog);
  // Path, display path and attributes of an item.
  static void GetItemInfo(const std::string& item, std::string& path, std::string& displayPath,
                          std::uint32_t& attributes);

  void SetNewFolderCaption(const std::string& caption);

private:
  friend class TFolderBrowser;
  std::optional<std::string> RunBrowser(const std::string& root);
  void Initialized(class TFolderBrowser* dialog);
  void SelectionChanged(class TFolderBrowser* dialog, const QModelIndex& item);
  void ValidateFailed(class TFolderBrowser* dialog);
  void NewFolderClick(class TFolderBrowser* dialog);
  QWidget* DialogOwner() const;

  bool FReturnSpecialFolder = false;
  int FSpecialFolder = -1;
  std::string FFolder;
  TBrowseInfoFlagSet FFlags;
  TSHFolders FRootFolder = foDesktopExpanded;
  TStringList FLabelCaptions;
  TStringList FNewFolderCaptions;
  TStringList FTitles;
  TBrowserInitializedEvent FOnInitialized;
  TSelectionChangedEvent FOnSelectionChanged;
  TValidateFailedEvent FOnValidateFailed;
  TInputQuery FInputQuery;

  QPointer<QWidget> FOwnerWindow;
  QPointer<QDialog> FDialogHandle;
  QPointer<QWidget> FNewFolderButton;
  std::string FSelectionPath;
  std::string FPendingSelection;
  std::string FDisplayPath;
  std::uint32_t FSelectionAttributes = 0;
  int FImageIndex = 0;
  std::string FNewFolderCaption;
  std::string FLabelCaption;
  std::string FLanguageId;
  bool FReopenRequested = false;
  bool FSelectionHasPath = true;
  bool FUseNewStyle = false;
  std::string FInitialItem;
};

} // namespace dv

Q_DECLARE_OPERATORS_FOR_FLAGS(dv::TLWFolderDialog::TBrowseInfoFlagSet)
