/* The engine header compiles as C, and a C caller can fill the records. */
#include "engine/ZipEngine.h"

#include <stddef.h>

int dv_header_check_c(void) {
  TUnzipOptions unzip = {0};
  TZipOptions zip = {0};
  const char* names[] = {"a.txt"};
  unzip.lpszZipFN = "x.zip";
  zip.fLevel = '6';
  (void)names;
  /* Field order as the tables give it: the texts last in the unzip record, the level
   * character last in the zip record. */
  return offsetof(TUnzipOptions, lpszZipFN) == 15 * sizeof(int32_t) + (sizeof(void*) == 8 ? 4 : 0) &&
         offsetof(TZipOptions, fTemp) == 3 * sizeof(void*) &&
         offsetof(TZipOptions, fLevel) == 3 * sizeof(void*) + 28 * sizeof(int32_t) &&
         offsetof(TUnzipCallbacks, TotalSizeComp) == 6 * sizeof(void*) && unzip.lpszZipFN && zip.fLevel == '6';
}
