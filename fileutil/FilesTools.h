#pragma once
// Moving a file into place and clearing its read-only state.

#include <string>

#include "platform/Exception.h"

namespace dv {

class EFileError : public Exception {
public:
  using Exception::Exception;
};

// Translatable message text.
inline constexpr const char* SFileErrorDuringTransfer = "File Error during transfert";

// Moves a file to the destination name, replacing an existing destination, also across
// file systems (copy, flush, then delete the source). With renameOnCollision an existing
// destination is kept and the file is moved to "stem (2).ext", "stem (3).ext", ... instead.
// The owner window is accepted for callers that have one and is not used.
// Raises EFileError "File Error during transfert" when the move fails.
void ShellMoveFile(void* ownerWindow, const std::string& source, const std::string& destination,
                   bool renameOnCollision);

// Adds the owner's write permission. False when the file is missing or cannot be changed.
bool ClearReadOnlyAttribute(const std::string& fileName);

} // namespace dv
