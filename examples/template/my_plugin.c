/* A complete signature plug-in: signs a file with its size and an FNV-1a hash of its first
 * and last 64 KiB, a quick fingerprint that does not read a large file whole. Rename the
 * texts, replace Fingerprint() with your own signature. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dv_plugin.h" /* declares the nine exports visible */


const char* dv_GetDllType(void) { return DV_PLUGIN_TYPE; }
const char* dv_GetDllInterfaceVersion(void) { return "1.0"; }
const char* dv_GetPlugInName(void) { return "My signature plug-in"; }
const char* dv_GetAuthor(void) { return "A. Author"; }
const char* dv_GetVersion(void) { return "1.0"; }
const char* dv_GetDescription(void) { return "Signs a file with its size and a hash of its ends."; }
const char* dv_GetWebPage(void) { return "https://example.org/my-plugin"; }
const char* dv_GetEmail(void) { return "author@example.org"; }

enum { Window = 64 * 1024 };

static unsigned long long Hash(unsigned long long hash, const unsigned char* bytes, ssize_t count) {
  for (ssize_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

/* 0 on success; the file stays open only inside this function. */
static int Fingerprint(int fd, long long size, unsigned long long* hash) {
  static _Thread_local unsigned char buffer[Window];
  *hash = 14695981039346656037ull;
  ssize_t count = pread(fd, buffer, Window, 0);
  if (count < 0) return -1;
  *hash = Hash(*hash, buffer, count);
  if (size > Window) {
    count = pread(fd, buffer, Window, size - Window);
    if (count < 0) return -1;
    *hash = Hash(*hash, buffer, count);
  }
  return 0;
}

/* Answers are kept per thread, valid until the same thread calls again. */
const char* dv_GetSignature(const char* fileName, uint32_t reserved, const char** format, int64_t* size,
                            const char** comment, const char** errorText) {
  static _Thread_local char signature[64];
  struct stat st;
  unsigned long long hash;
  (void)reserved, (void)comment;
  int fd = open(fileName, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *errorText = "The file cannot be opened";
    return "";
  }
  int failed = fstat(fd, &st) != 0;
  if (!failed && S_ISDIR(st.st_mode)) {
    close(fd);
    *errorText = "A folder has no signature";
    return "";
  }
  failed = failed || Fingerprint(fd, (long long)st.st_size, &hash) != 0;
  close(fd);
  if (failed) {
    *errorText = "The file cannot be read";
    return "";
  }
  snprintf(signature, sizeof signature, "%016llx", hash);
  *format = "size and FNV-1a of the ends";
  *size = (int64_t)st.st_size;
  return signature;
}
