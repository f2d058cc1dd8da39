/*
 * Example signature plug-in: the CRC-32 of a file's bytes, read in blocks through zlib's
 * crc32(). The signature is eight upper-case hexadecimal digits; the size is the number of
 * bytes read; a file that cannot be opened or read is reported through the error text.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#ifndef DV_CRC32_BUILT_IN
#include <zlib.h>
#else
/* Where zlib is not at hand (the 32-bit Windows build): the same CRC-32, bit by bit, under
   zlib's names. */
#define Z_NULL NULL
typedef unsigned long uLong;
typedef unsigned int uInt;
static uLong crc32(uLong crc, const unsigned char* data, uInt length) {
  if (data == NULL) return 0;
  crc = ~crc & 0xFFFFFFFFUL;
  while (length-- > 0) {
    crc ^= *data++;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320UL & (0UL - (crc & 1)));
  }
  return ~crc & 0xFFFFFFFFUL;
}
static const char* zlibVersion(void) { return "not used"; }
#endif

#include "dv_plugin.h"

/* Results stay valid until the next call into the plug-in, as the contract asks. */
static char signature_text[16];
static char comment_text[128];
static char error_text[1024];

const char* DV_PLUGIN_CALL dv_GetDllType(void) { return DV_PLUGIN_TYPE; }
const char* DV_PLUGIN_CALL dv_GetDllInterfaceVersion(void) { return "1.0"; }
const char* DV_PLUGIN_CALL dv_GetPlugInName(void) { return "CRC-32 example"; }
const char* DV_PLUGIN_CALL dv_GetAuthor(void) { return "Dravonel plug-in tester authors"; }
const char* DV_PLUGIN_CALL dv_GetVersion(void) { return "1.0.0"; }
const char* DV_PLUGIN_CALL dv_GetDescription(void) {
  return "Computes the CRC-32 (ISO-HDLC polynomial, as zip and PNG use it) of a file's bytes.";
}
const char* DV_PLUGIN_CALL dv_GetWebPage(void) { return "https://example.org/dravonel/crc32"; }
const char* DV_PLUGIN_CALL dv_GetEmail(void) { return "plugins@example.org"; }

const char* DV_PLUGIN_CALL dv_GetSignature(const char* fileName, uint32_t reserved, const char** format, int64_t* size,
                            const char** comment, const char** errorText) {
  (void)reserved;
  signature_text[0] = '\0';
  FILE* file = fopen(fileName, "rb");
  if (file == NULL) {
    snprintf(error_text, sizeof error_text, "Cannot open %s: %s", fileName, strerror(errno));
    *errorText = error_text;
    return signature_text;
  }
  unsigned char buffer[65536];
  uLong crc = crc32(0L, Z_NULL, 0);
  int64_t total = 0;
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
    crc = crc32(crc, buffer, (uInt)got);
    total += (int64_t)got;
  }
  int failed = ferror(file);
  int readError = errno;
  fclose(file);
  if (failed) {
    snprintf(error_text, sizeof error_text, "Cannot read %s: %s", fileName, strerror(readError));
    *errorText = error_text;
    return signature_text;
  }
  snprintf(signature_text, sizeof signature_text, "%08lX", (unsigned long)(crc & 0xFFFFFFFFUL));
  snprintf(comment_text, sizeof comment_text, "CRC-32 over %lld bytes (zlib %s)", (long long)total, zlibVersion());
  *format = "CRC-32, 8 hexadecimal digits";
  *size = total;
  *comment = comment_text;
  return signature_text;
}
