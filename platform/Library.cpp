#include "platform/Library.h"

#include <dlfcn.h>

namespace dv::os {

TLibraryHandle OpenLibrary(const std::string& name, std::string& error) {
  error.clear();
  std::string path = name.find('/') == std::string::npos ? "./" + name : name;
  dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = dlerror();
    error = text ? text : "the library cannot be opened";
  }
  return handle;
}

void* FindExport(TLibraryHandle library, const char* name) {
  if (!library) return nullptr;
  return ::dlsym(library, name);
}

bool ReleaseLibrary(TLibraryHandle library) { return library && ::dlclose(library) == 0; }

} // namespace dv::os
