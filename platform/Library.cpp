/*
 * Opens shared libraries, looks up their exports and drops references through dlopen, dlsym and
 * dlclose. It also tells why an existing name cannot be a library, by calling stat on it apart
 * from any dlopen.
 */
#include "platform/Library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace dv::os {

TLibraryHandle OpenLibrary(const std::string& name, std::string& error) {
  error.clear();
  // "plugin.so" becomes "./plugin.so"; a name with any slash, such as "lib/x.so", goes through
  // unchanged.
  std::string path = name.find('/') == std::string::npos ? "./" + name : name;
  // Clears any earlier error text, so that the text read after a failed dlopen belongs to this
  // call.
  dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    error = text ? text : "the library cannot be opened";
  }
  return handle;
}

std::string LibraryFileProblem(const std::string& name) {
  struct stat st{};
  if (::stat(name.c_str(), &st) != 0) return name + ": " + std::strerror(errno);
  const char* kind = nullptr;
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode))
    kind = "a folder";
  else if (S_ISFIFO(st.st_mode))
    kind = "a named pipe";
  else if (S_ISSOCK(st.st_mode))
    kind = "a socket";
  else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    kind = "a device";
  else
    kind = "not a regular file";
  return name + ": " + kind + ", not a library file";
}

void* FindExport(TLibraryHandle library, const char* name) {
  // On glibc a null handle asks dlsym for a search of the global scope, so null is answered here
  // instead.
  if (!library) return nullptr;
  return ::dlsym(library, name);
}

bool ReleaseLibrary(TLibraryHandle library) { return library && ::dlclose(library) == 0; }

} // namespace dv::os
