#pragma once
// The validator's reports: the text lines for people, JSON for scripts, JUnit XML for
// continuous integration servers.

#include <string>
#include <vector>

#include "plugin/Validator.h"

namespace dv {

struct TValidationRun {
  TValidationOptions Options;
  std::vector<TLibraryReport> Libraries;
  double Seconds = 0;
  bool Failed() const;
};

// "PASS  name  detail" (the detail on one line).
std::string CheckLine(const TCheck& check);
// "NAME: N checks, N passed, N warnings, N failed".
std::string SummaryLine(const TLibraryReport& library);

std::string JsonReport(const TValidationRun& run);
std::string JUnitReport(const TValidationRun& run);

// Writes a report to `path` through a temporary file beside it, flushed and renamed into
// place; "-" is standard output. Raises EValidationError.
void WriteReport(const std::string& path, const std::string& text);

} // namespace dv
