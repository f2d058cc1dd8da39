#pragma once
// Engine result codes to archive exceptions. The zip engine's codes (adding, deleting,
// creating) and the unzip engine's codes (listing, extracting, testing) each map to nothing
// or to one class of the archive tree with a fixed message; the raised exception carries the
// archive and entry names that the operation was working on.

#include <cstdint>
#include <string>

namespace dv {

// The translatable zip messages, by string table id.
enum TZipStringId : int {
  SZipStructureInvalid = 65232,   // "Zip file structure invalid"
  SNothingToDo = 65233,           // "Nothing to do"
  SMissingOrEmptyZip = 65234,     // "Missing or empty zip file"
  SInvalidArguments = 65235,      // "Invalid command arguments"
  SOutOfMemory = 65236,           // "Out of memory"
  SFileNotFound = 65237,          // "File Not Found."
  SDiskFull = 65238,              // "Disk full"
  SErrorsInZip = 65239,           // "Errors in zipfile"
  SSevereErrorsInZip = 65240,     // "Severes errors in zipfile"
  SProbablyNotAZip = 65241,       // "Probably not a zip"
  SUnexpectedEof = 65242,         // "Unexpected EOF"
};

// The text of a string table entry, in the system's code page; empty for an unknown id.
std::string LoadZipString(int id);

// "Unknown error n° " followed by the code in signed decimal; the degree sign is encoded
// in the system's code page.
std::string UnknownErrorMessage(std::int32_t code);

// Codes the zip back end produces itself besides the engines' own.
inline constexpr std::int32_t ResultWaitInterrupted = 3; // an exception left the message pump
inline constexpr std::int32_t ResultArchiveMissing = 100;
inline constexpr std::int32_t ResultDestinationExists = 101;

// Returns for 0; otherwise raises the exception of the zip engine table.
void CheckZipResult(std::int32_t code, const std::string& archiveName, const std::string& entryName);

// Returns for 0 and 1, and for 2, 3, 9 and 51 unless strict; otherwise raises the exception
// of the unzip engine table.
void CheckUnzipResult(std::int32_t code, bool strict, const std::string& archiveName, const std::string& entryName);

} // namespace dv
