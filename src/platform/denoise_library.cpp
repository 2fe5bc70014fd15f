/*
 * Loads denoising libraries through dlopen and keeps one table of bound functions per path for the
 * life of the process. A folder lookup picks the candidate files and hands them to the loader,
 * which works under one mutex. Failed loads are remembered too, as null entries.
 */
#include "platform/denoise_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
namespace {
namespace denoise_library_local {

std::mutex gMutex;
std::map<std::string, std::unique_ptr<DenoiseLibrary>> gLoaded;

}  // namespace denoise_library_local
}  // namespace

const DenoiseLibrary* loadDenoiseLibrary(const std::filesystem::path& file) {
  std::lock_guard lock(denoise_library_local::gMutex);
  const std::string key = file.string();
  // A null entry is a hit as well, so a file that failed once is not tried again.
  if (auto found = denoise_library_local::gLoaded.find(key); found != denoise_library_local::gLoaded.end()) return found->second.get();
  void* handle = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::unique_ptr<DenoiseLibrary> library;
  if (handle) {
    library = std::make_unique<DenoiseLibrary>();
    bool complete = true;
#define HALVANE_DENOISE_BIND(name)                                                       \
  library->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));            \
  complete = complete && library->name != nullptr;
    HALVANE_DENOISE_FUNCTIONS(HALVANE_DENOISE_BIND)
#undef HALVANE_DENOISE_BIND
    if (!complete) {
      library.reset();
      dlclose(handle);
    }
  }
  return (denoise_library_local::gLoaded[key] = std::move(library)).get();
}

const DenoiseLibrary* folderDenoiseLibrary(const std::filesystem::path& folder) {
  // With an empty folder the path would be a bare file name, which dlopen looks up on the library
  // search path.
  if (folder.empty()) return nullptr;
  const std::filesystem::path vendor = folder / kVendorDenoiseLibrary;
  struct stat info {};
  if (lstat(vendor.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    // A vendor file that fails to load falls through to our own.
    if (const DenoiseLibrary* library = loadDenoiseLibrary(vendor)) return library;
  }
  const std::filesystem::path own = folder / kOwnDenoiseLibrary;
  if (lstat(own.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return loadDenoiseLibrary(own);
  return nullptr;
}

}  // namespace platform
