/*
 * Turns an environment text or a pair of numbers into a viewport denoiser choice and holds the
 * process-wide safe mode flag. The flag goes on once and nothing here clears it; it overrides the
 * mode when a choice is stored and again when one is tested, so choices made earlier are covered
 * too.
 */
#include "denoise/denoiser_choice.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "denoise/ngx_pin.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace {
namespace denoiser_choice_local {

std::atomic<bool> g_safeMode{false};

}  // namespace denoiser_choice_local
}  // namespace

ViewportDenoiserChoice readViewportDenoiserChoice() {
  ViewportDenoiserChoice choice;
  const std::string value = platform::environmentString("K3_VIEWPORT_DENOISER", 64);
  // The prefix alone selects mode 1. "dlss:balanced" gives (1, 2), while "dlss" and "dlss:other"
  // keep the default quality 3.
  if (value.size() >= 4 && value.compare(0, 4, "dlss") == 0) {
    choice.mode = 1;
    const std::size_t colon = value.find(':');
    if (colon != std::string::npos) {
      static constexpr std::string_view kQualities[] = {"dlaa", "quality", "balanced", "performance", "ultra"};
      const std::string_view after = std::string_view(value).substr(colon + 1);
      for (std::uint32_t i = 0; i < std::size(kQualities); ++i)
        if (after == kQualities[i]) choice.dlssQuality = i;
    }
  } else if (value == "auto") {
    choice.mode = 0;
  }
  return choice;
}

std::int32_t setDenoiserModes(ViewportDenoiserChoice& choice, std::int32_t mode, std::int32_t dlssQuality) {
  // The clamp comes before the cast, so -1 becomes 0 and not a huge unsigned mode.
  choice.mode = denoiser_choice_local::g_safeMode.load() ? 2u : static_cast<std::uint32_t>(std::clamp(mode, 0, 2));
  choice.dlssQuality = static_cast<std::uint32_t>(std::clamp(dlssQuality, 0, 4));
  return static_cast<std::int32_t>(choice.dlssQuality);
}

bool ownDenoiserChosen(const ViewportDenoiserChoice& choice) {
  return choice.mode == 2 || denoiser_choice_local::g_safeMode.load();
}

void enterGpuSafeMode(const char* reason) {
  // The exchange returns the old value, so when several threads call at once only one of them
  // writes the log line.
  if (denoiser_choice_local::g_safeMode.exchange(true)) return;
  platform::writeLogLine(std::string("GPU SAFE MODE on (DLSS / NGX and frame generation off for this session) reason=") +
                         (reason ? reason : "-"));
}

bool gpuSafeMode() { return denoiser_choice_local::g_safeMode.load(); }

bool isNvidiaRtx(std::uint32_t vendorId, std::string_view adapterName) {
  return vendorId == 0x10DE && platform::ordinalFoldUtf16(adapterName).find("RTX") != std::string::npos;
}

void releaseNgxIfUnused() { shutdownNgxIfUnpinned(); }
