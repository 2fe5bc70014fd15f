#pragma once

// System libraries loaded at run time and their entry points, as the program asks for them by file
// name ("dcomp.dll") and entry name. The platform answers for the libraries it stands in for; any
// other name is not found. Names compare without regard to ASCII case, as the system compares them.

#include <string_view>

namespace platform {

struct LibraryObject;
using LibraryHandle = LibraryObject*;

// Null when the library is not there.
LibraryHandle loadLibrary(std::string_view fileName);
// Null when the library has no such entry point.
void* libraryEntryPoint(LibraryHandle library, std::string_view entryName);
void freeLibrary(LibraryHandle library);

// For tests: a library that is (or is again) missing, as on a system without it.
void setLibraryMissingForTesting(std::string_view fileName, bool missing);

}  // namespace platform
