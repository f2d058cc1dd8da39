/*
 * Maps special folder numbers to places through Qt's standard locations and the home folder, and
 * back again. SpecialFolderPath answers only for places that exist as folders on this machine.
 * SpecialFolderOf matches canonical paths, so links and "." parts are resolved before comparing.
 */
#include "SpecialFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace dv {
namespace {

QString Standard(QStandardPaths::StandardLocation location) {
  return QStandardPaths::writableLocation(location);
}

// Numbers 0 and 16 share the desktop. An unlisted number, or a location Qt cannot determine, gives
// an empty string, which the caller treats as no place.
QString PlaceOf(int number) {
  const QString home = QDir::homePath();
  switch (number) {
    case 0:  // desktop
    case 16: // desktop folder
      return Standard(QStandardPaths::DesktopLocation);
    case 2: return Standard(QStandardPaths::ApplicationsLocation); // programs
    case 5: return Standard(QStandardPaths::DocumentsLocation);    // personal documents
    case 7: return Standard(QStandardPaths::GenericConfigLocation) + "/autostart"; // startup
    case 10: return Standard(QStandardPaths::GenericDataLocation) + "/Trash";      // recycle bin
    case 13: return Standard(QStandardPaths::MusicLocation);
    case 14: return Standard(QStandardPaths::MoviesLocation);
    case 17: return "/"; // my computer: the whole file system
    case 20: return Standard(QStandardPaths::FontsLocation);
    case 21: return home + "/Templates";
    case 26: return Standard(QStandardPaths::GenericConfigLocation); // application data
    case 28: return Standard(QStandardPaths::GenericDataLocation);   // local application data
    case 32: return Standard(QStandardPaths::GenericCacheLocation);  // internet cache
    case 39: return Standard(QStandardPaths::PicturesLocation);
    case 40: return home; // profile
    default: return {};
  }
}

} // namespace

std::string SpecialFolderPath(int number) {
  const QString place = PlaceOf(number);
  // A listed place that is missing on this machine answers empty, just like an unlisted number.
  if (place.isEmpty() || !QFileInfo(place).isDir()) return {};
  return QDir::cleanPath(place).toLocal8Bit().toStdString();
}

int SpecialFolderOf(const std::string& folder) {
  const QString wanted = QFileInfo(QString::fromLocal8Bit(folder)).canonicalFilePath();
  // A folder that does not exist has no canonical path, so it matches nothing.
  if (wanted.isEmpty()) return -1;
  // Numbers are tried in order, so where two share a place the lower one wins: the desktop gives
  // 0, never 16.
  for (int number = 0; number <= 255; ++number) {
    const std::string place = SpecialFolderPath(number);
    if (!place.empty() && QFileInfo(QString::fromLocal8Bit(place)).canonicalFilePath() == wanted) return number;
  }
  return -1;
}

} // namespace dv
