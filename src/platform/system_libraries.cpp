// The system libraries the platform stands in for, with their entry points.

#include "platform/system_libraries.h"

#include <mutex>
#include <set>
#include <string>

#include "platform/d3d12/dcomp.h"
#include "platform/d3d12/dxgi.h"
#include "platform/text.h"

namespace platform {

// A handle is the address of one of these objects, so identity decides the match. The name must be
// stored in lower case, because loadLibrary folds the requested name before comparing.
struct LibraryObject {
  const char* name;
};

namespace {
namespace system_libraries_local {

struct Entry {
  const char* name;
  void* address;
};

LibraryObject gComposition{"dcomp.dll"};
// The inner cast to the expected function type makes a changed signature fail to compile before
// the address loses its type.
const Entry kCompositionEntries[] = {
    {"DCompositionCreateDevice", reinterpret_cast<void*>(static_cast<DCompositionCreateDeviceFunction>(&DCompositionCreateDevice))},
};

using CreateDxgiFactory2Function = HRESULT (*)(UINT, REFIID, void**);
LibraryObject gDxgi{"dxgi.dll"};
const Entry kDxgiEntries[] = {
    {"CreateDXGIFactory2", reinterpret_cast<void*>(static_cast<CreateDxgiFactory2Function>(&CreateDXGIFactory2))},
};

struct Library {
  LibraryObject* object;
  const Entry* entries;
  std::size_t count;
};
// Both lookups walk this table; a further library needs its object, its entry array and a row
// here.
const Library kLibraries[] = {
    {&gComposition, kCompositionEntries, std::size(kCompositionEntries)},
    {&gDxgi, kDxgiEntries, std::size(kDxgiEntries)},
};

// Guards gMissing; the tables are not modified after initialization and are read without it.
std::mutex gMutex;
std::set<std::string> gMissing;

}  // namespace system_libraries_local
}  // namespace

LibraryHandle loadLibrary(std::string_view fileName) {
  const std::string name = asciiFold(fileName);
  std::lock_guard lock(system_libraries_local::gMutex);
  // Checked before the table, so a library marked missing is refused even though it has a row.
  if (system_libraries_local::gMissing.count(name)) return nullptr;
  for (const system_libraries_local::Library& l : system_libraries_local::kLibraries) {
    if (name == l.object->name) return l.object;
  }
  return nullptr;
}

// Entry names compare exactly, case included. A null handle matches no row and gives null.
void* libraryEntryPoint(LibraryHandle library, std::string_view entryName) {
  for (const system_libraries_local::Library& l : system_libraries_local::kLibraries) {
    if (library != l.object) continue;
    for (std::size_t i = 0; i < l.count; ++i) {
      if (entryName == l.entries[i].name) return l.entries[i].address;
    }
  }
  return nullptr;
}

// Handles point to static objects, so there is nothing to release and a handle stays usable
// afterwards.
void freeLibrary(LibraryHandle) {}

void setLibraryMissingForTesting(std::string_view fileName, bool missing) {
  std::lock_guard lock(system_libraries_local::gMutex);
  if (missing) {
    system_libraries_local::gMissing.insert(asciiFold(fileName));
  } else {
    system_libraries_local::gMissing.erase(asciiFold(fileName));
  }
}

}  // namespace platform
