/*
 * Turns result codes from the zip and unzip engines into thrown exceptions that carry the archive
 * and entry names. Each engine has its own table of rules, searched by code. A rule names the
 * exception class, through a Raise instantiation, and its message: the built-in string list when
 * StringId is set, else the rule's fixed text. A code with no rule raises ESystemError with an
 * unknown-error message. Success codes return before any lookup, and the unzip check skips
 * StrictOnly rules unless the caller asks for strictness.
 */
#include "archive/ZipErrors.h"

#include "archive/Archive.h"
#include "fileutil/CodePages.h"

#include <algorithm>
#include <iterator>

namespace dv {
namespace {

// One message of the built-in list; LoadZipString scans ZipStrings for the matching Id.
struct TStringEntry {
  int Id;
  const char* Text;
};

// A lookup returns the first row with the id, so a duplicated id would hide the later row.
constexpr TStringEntry ZipStrings[] = {
    {SZipStructureInvalid, "Zip file structure invalid"},
    {SNothingToDo, "Nothing to do"},
    {SMissingOrEmptyZip, "Missing or empty zip file"},
    {SInvalidArguments, "Invalid command arguments"},
    {SOutOfMemory, "Out of memory"},
    {SFileNotFound, "File Not Found."},
    {SDiskFull, "Disk full"},
    {SErrorsInZip, "Errors in zipfile"},
    {SSevereErrorsInZip, "Severes errors in zipfile"},
    {SProbablyNotAZip, "Probably not a zip"},
    {SUnexpectedEof, "Unexpected EOF"},
};

using TRaiser = void (*)(std::string message, const std::string& archiveName, const std::string& entryName);

// One function per exception class with a shared signature, so every table row can hold it as a
// TRaiser pointer.
template <class E>
[[noreturn]] void Raise(std::string message, const std::string& archiveName, const std::string& entryName) {
  E error(std::move(message));
  error.ArchiveName = archiveName;
  error.FileName = entryName;
  // Thrown by value as E, so catch sites see the concrete class.
  throw error;
}

// One row of a result table: the class to raise and its message, a string table id when
// StringId is nonzero, else the fixed Text.
struct TResultRule {
  // Compared exactly; a code absent from the table falls through to the unknown-error message.
  std::int32_t Code;
  TRaiser RaiseAs;
  int StringId;
  const char* Text;
  bool StrictOnly = false; // unzip codes that count as success unless the caller is strict
};

// Zip engine codes 2 to 16 and 18; 1 and 17 have no row and so raise the unknown-error message.
const TResultRule ZipRules[] = {
    {2, Raise<EZE_EOF>, SUnexpectedEof, nullptr},
    {3, Raise<EZE_FORM>, SZipStructureInvalid, nullptr},
    {4, Raise<EZE_MEM>, SOutOfMemory, nullptr},
    {5, Raise<EZE_LOGIC>, 0, "Internal logic error"},
    {6, Raise<EZE_BIG>, 0, "Entry too large to split"},
    {7, Raise<EZE_NOTE>, 0, "Invalid comment format"},
    {8, Raise<EZE_TEST>, 0, "Zip file invalid or could not spawn unzip"},
    {9, Raise<EZE_ABORT>, 0, "Interrupted"},
    {10, Raise<EZE_TEMP>, 0, "Temporary file failure"},
    {11, Raise<EZE_READ>, 0, "Input file read failure"},
    {12, Raise<EZE_NONE>, SNothingToDo, nullptr},
    {13, Raise<EZE_NAME>, SMissingOrEmptyZip, nullptr},
    {14, Raise<EZE_WRITE>, 0, "Output file write failure"},
    {15, Raise<EZE_CREAT>, 0, "Could not create output file"},
    {16, Raise<EZE_PARMS>, SInvalidArguments, nullptr},
    {18, Raise<EZE_OPEN>, 0, "File not found or no read permission"},
};

// Rows with true as the last value are StrictOnly; 1 needs no row because CheckUnzipResult returns
// before the lookup.
const TResultRule UnzipRules[] = {
    {2, Raise<EPK_ERR>, SErrorsInZip, nullptr, true},
    {3, Raise<EPK_BADERR>, SSevereErrorsInZip, nullptr, true},
    {4, Raise<EPK_MEM>, SOutOfMemory, nullptr},
    {5, Raise<EPK_MEM2>, SOutOfMemory, nullptr},
    {6, Raise<EPK_MEM3>, SOutOfMemory, nullptr},
    {7, Raise<EPK_MEM4>, SOutOfMemory, nullptr},
    {9, Raise<EPK_NOZIP>, SProbablyNotAZip, nullptr, true},
    {10, Raise<EPK_PARAM>, SInvalidArguments, nullptr},
    {11, Raise<EPK_FIND>, SFileNotFound, nullptr},
    {50, Raise<EPK_DISK>, SDiskFull, nullptr},
    {51, Raise<EPK_EOF>, SUnexpectedEof, nullptr, true},
    {82, Raise<EPK_BADPWD>, 0, "Encrypted entry skipped: password missing or wrong"},
    {ResultArchiveMissing, Raise<EFileNotFound>, SFileNotFound, nullptr},
};

// Linear search for the first row with the code; nullptr when none matches.
const TResultRule* FindRule(const TResultRule* first, const TResultRule* last, std::int32_t code) {
  const TResultRule* rule = std::find_if(first, last, [code](const TResultRule& r) { return r.Code == code; });
  return rule == last ? nullptr : rule;
}

// Every path ends in a throw.
[[noreturn]] void RaiseRule(const TResultRule* rule, std::int32_t code, const std::string& archiveName,
                            const std::string& entryName) {
  // No rule: for example, zip code 17 raises ESystemError with "Unknown error n° 17".
  if (!rule) Raise<ESystemError>(UnknownErrorMessage(code), archiveName, entryName);
  // Text is read only when StringId is zero, so rows with a string id may leave it nullptr.
  rule->RaiseAs(rule->StringId ? LoadZipString(rule->StringId) : std::string(rule->Text), archiveName, entryName);
  // RaiseAs never returns.
  throw ESystemError(UnknownErrorMessage(code));
}

} // namespace

// Linear scan; an unknown id gives an empty string rather than an error.
std::string LoadZipString(int id) {
  for (const auto& entry : ZipStrings)
    if (entry.Id == id) return entry.Text;
  return {};
}

std::string UnknownErrorMessage(std::int32_t code) {
  // The degree sign is byte 0xB0 in the western Windows code page; re-encode it for ours.
  static const std::string degree = [] {
    // Runs once, on first use, under the language's thread-safe static initialisation.
    std::string sign = ConvertCodePage("\xB0", 1252, 0);
    // When the conversion yields nothing, the raw byte is kept.
    return sign.empty() ? std::string("\xB0") : sign;
  }();
  // std::to_string prints the code signed, so -5 gives "Unknown error n° -5".
  return "Unknown error n" + degree + " " + std::to_string(code);
}

void CheckZipResult(std::int32_t code, const std::string& archiveName, const std::string& entryName) {
  // 0 is the only success code of the zip engine.
  if (code == 0) return;
  RaiseRule(FindRule(std::begin(ZipRules), std::end(ZipRules), code), code, archiveName, entryName);
}

void CheckUnzipResult(std::int32_t code, bool strict, const std::string& archiveName, const std::string& entryName) {
  // 0 and 1 both count as success and are never looked up.
  if (code == 0 || code == 1) return;
  const TResultRule* rule = FindRule(std::begin(UnzipRules), std::end(UnzipRules), code);
  // Only a StrictOnly row is ignored when not strict; for example, 9 returns quietly, while a code
  // with no row still throws.
  if (rule && rule->StrictOnly && !strict) return;
  // Also reached with a null rule, which raises ESystemError.
  RaiseRule(rule, code, archiveName, entryName);
}

} // namespace dv
