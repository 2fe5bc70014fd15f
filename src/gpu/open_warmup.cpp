#include "gpu/open_warmup.h"

#include <algorithm>
#include <atomic>

#include "platform/environment.h"

namespace {

std::atomic<std::int32_t> gDefaultPresentMode{0};

}  // namespace

void setDefaultPresentMode(std::int32_t mode) { gDefaultPresentMode.store(mode); }
std::int32_t defaultPresentMode() { return gDefaultPresentMode.load(); }

std::vector<std::filesystem::path> kernelFilesForWarmup(const std::filesystem::path& kernelFolder, bool /*materialV5*/,
                                                        bool /*materialV8*/, bool /*shadowKernels*/,
                                                        bool /*allVariants*/, std::int32_t /*kernelVariant*/) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (!std::filesystem::exists(kernelFolder, error)) return files;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(kernelFolder)) {
    if (entry.path().extension() == ".dxil" && entry.is_regular_file(error)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool startOpenWarmup(const std::filesystem::path& /*kernelFolder*/, const Asset& /*asset*/, bool /*shadowKernels*/,
                     const std::vector<std::filesystem::path>& /*kernelFiles*/) {
  return platform::environmentString("HALVANE_OPEN_WARMUP", 16, platform::EnvUnits::utf16) != "0";
}
