// The system libraries the platform stands in for, with their entry points.

#include "platform/system_libraries.h"

#include <mutex>
#include <set>
#include <string>

#include "platform/d3d12/dcomp.h"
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

std::mutex gMutex;
std::set<std::string> gMissing;

}  // namespace

LibraryHandle loadLibrary(std::string_view fileName) {
  const std::string name = asciiFold(fileName);
  std::lock_guard lock(gMutex);
  if (gMissing.count(name)) return nullptr;
  if (name == gComposition.name) return &gComposition;
  return nullptr;
}

void* libraryEntryPoint(LibraryHandle library, std::string_view entryName) {
  if (library != &gComposition) return nullptr;
  for (const Entry& e : kCompositionEntries) {
    if (entryName == e.name) return e.address;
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
