// The system libraries the platform stands in for, with their entry points.

#include "platform/system_libraries.h"

#include <mutex>
#include <set>
#include <string>

#include "platform/d3d12/dcomp.h"
#include "platform/d3d12/dxgi.h"
#include "platform/text.h"

namespace platform {

struct LibraryObject {
  const char* name;
};

namespace {

struct Entry {
  const char* name;
  void* address;
};

LibraryObject gComposition{"dcomp.dll"};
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
const Library kLibraries[] = {
    {&gComposition, kCompositionEntries, std::size(kCompositionEntries)},
    {&gDxgi, kDxgiEntries, std::size(kDxgiEntries)},
};

std::mutex gMutex;
std::set<std::string> gMissing;

}  // namespace

LibraryHandle loadLibrary(std::string_view fileName) {
  const std::string name = asciiFold(fileName);
  std::lock_guard lock(gMutex);
  if (gMissing.count(name)) return nullptr;
  for (const Library& l : kLibraries) {
    if (name == l.object->name) return l.object;
  }
  return nullptr;
}

void* libraryEntryPoint(LibraryHandle library, std::string_view entryName) {
  for (const Library& l : kLibraries) {
    if (library != l.object) continue;
    for (std::size_t i = 0; i < l.count; ++i) {
      if (entryName == l.entries[i].name) return l.entries[i].address;
    }
  }
  return nullptr;
}

void freeLibrary(LibraryHandle) {}

void setLibraryMissingForTesting(std::string_view fileName, bool missing) {
  std::lock_guard lock(gMutex);
  if (missing) {
    gMissing.insert(asciiFold(fileName));
  } else {
    gMissing.erase(asciiFold(fileName));
  }
}

}  // namespace platform
