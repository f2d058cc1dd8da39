#pragma once
// Opening shared libraries by an 8-bit name, looking up their exports and releasing them.

#include <string>

namespace dv::os {

using TLibraryHandle = void*;

// dlopen(name, RTLD_NOW | RTLD_LOCAL). A name without '/' is opened from the current folder,
// which dlopen does not search by itself. Opening an open library gives the same handle with
// one more reference. Null on failure, with dlerror's text in `error`.
TLibraryHandle OpenLibrary(const std::string& name, std::string& error);

// Why a file of that name cannot be a library although it exists: "NAME: a folder, not a
// library file" for a folder, pipe, socket or device (links are followed); "NAME: REASON"
// when it cannot be looked at; empty for a regular file.
std::string LibraryFileProblem(const std::string& name);

// The address of an export by its exact name, or null.
void* FindExport(TLibraryHandle library, const char* name);

// Drops one reference; false (with nothing else to do about it) when dlclose refuses.
bool ReleaseLibrary(TLibraryHandle library);

} // namespace dv::os
