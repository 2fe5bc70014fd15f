#include "denoise/denoiser_choice.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <string>

namespace {

std::mutex& choiceMutex() {
  static std::mutex m;
  return m;
}

DenoiserModes& choice() {
  static DenoiserModes c;
  return c;
}

std::atomic<bool> g_safeMode{false};

}  // namespace

void setDenoiserModes(std::int32_t mode, std::int32_t dlssQuality) {
  std::lock_guard lock(choiceMutex());
  choice().mode = g_safeMode.load() ? 2 : std::clamp(mode, 0, 2);
  choice().dlssQuality = std::clamp(dlssQuality, 0, 4);
}

DenoiserModes denoiserModes() {
  std::lock_guard lock(choiceMutex());
  return choice();
}

void enterGpuSafeMode(const char* reason) {
  if (g_safeMode.exchange(true)) return;
  {
    std::lock_guard lock(choiceMutex());
    choice().mode = 2;
  }
  std::cout << std::string("GPU SAFE MODE on (DLSS / NGX and frame generation off for this session) reason=") +
                   (reason ? reason : "-") + "\n"
            << std::flush;
}

bool gpuSafeMode() { return g_safeMode.load(); }

// The NGX runtime is never loaded here (no adapter offers it), so there is nothing to release.
void releaseNgxIfUnused() {}
