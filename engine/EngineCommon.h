#pragma once
// What both engines share: owners for libzip and system handles, entry-name encoding,
// safe relative names and small file helpers.

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace dv::engine {

struct ZipDiscard {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipSourceFree {
  void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceFree>;

// Closes without a result on paths that already failed; Close() reports the outcome when
// it matters (libzip checks a CRC only there).
struct ZipFileClose {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// An owned error record of libzip.
class TZipError {
public:
  TZipError() noexcept { zip_error_init(&FError); }
  ~TZipError() { zip_error_fini(&FError); }
  TZipError(const TZipError&) = delete;
  TZipError& operator=(const TZipError&) = delete;
  zip_error_t* Get() noexcept { return &FError; }
  int Code() const noexcept { return FError.zip_err; }
  int System() const noexcept { return FError.sys_err; }
  std::string Text();

private:
  zip_error_t FError;
};

// Names in the system's code page (the C library locale's character set). A UTF-8 or C
// locale passes names through byte for byte, because Linux names are bytes.
bool SystemIsByteTransparent();
// An entry name as stored (UTF-8 when the entry says so, else the OEM code page) in the
// system's code page; a character the target lacks becomes '?'.
std::string ArchiveNameToSystem(std::string_view raw, bool utf8);
// A system name in the OEM code page, for storing without the UTF-8 flag.
std::string SystemNameToOem(std::string_view name);

// The stored name of entry `index` as raw bytes, and whether it is flagged UTF-8.
bool EntryRawName(zip_t* archive, zip_uint64_t index, std::string& raw, bool& utf8);

// Reduces an entry name to a relative path without empty, "." or ".." components and
// without a leading '/': ".." removes the name before it, and is dropped at the top; '\'
// counts as a separator too. `changed` tells whether the name was unsafe. The result may
// be empty. A name holding a NUL byte ends there, as the system would read it, and counts
// as unsafe.
std::string SafeRelativeName(std::string_view name, bool& changed);

// A name, or a message holding one, as shown: a NUL byte as \0, which would end it.
std::string ShownName(std::string_view name);

// A suffix for a file made beside another until it takes that one's place: `tag` and
// random hexadecimal digits, so that no entry of an archive can name it in advance.
std::string SideSuffix(const char* tag);

// A file size limit (ulimit -f) makes the kernel send SIGXFSZ, which ends the process by
// default. The engines report it as the ordinary write error (EFBIG) instead: once per
// process, when nobody has set the signal's disposition, it is ignored.
void IgnoreFileSizeSignal();

// Disk full in the broad sense: no space, quota or file size limit.
bool ErrnoIsDiskFull(int error);

} // namespace dv::engine
