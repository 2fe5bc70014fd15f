/*
 * Decides how large a DLSS frame is traced and whether extra frames are generated for it, and
 * reads the switches behind both. The rules work on plain values passed in; the frame-generation
 * decision also carries a running state from one frame to the next, so it must be called once per
 * frame with the same state. The availability is a process-wide atomic, and the two environment
 * switches are fixed at their first use.
 */
#include "denoise/denoiser_frame_rules.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/environment.h"
#include "platform/text.h"

namespace {
namespace denoiser_frame_rules_local {

std::atomic<std::int32_t> g_availability{-1};

// 641 becomes 648, and 640 stays 640.
std::uint32_t roundUpTo8(std::uint32_t v) { return (v + 7u) & ~7u; }

}  // namespace denoiser_frame_rules_local
}  // namespace

std::int32_t dlssRrAvailability() { return denoiser_frame_rules_local::g_availability.load(); }

void setDlssRrAvailability(std::int32_t value) { denoiser_frame_rules_local::g_availability.store(value); }

std::uint32_t dlssRrBackoffSeconds(std::uint32_t step) {
  switch (step) {
    case 1: return 30;
    case 2: return 120;
    case 3: return 600;
    default: return 0;
  }
}

bool adaptiveDlssFromText(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->size() >= 4) return true;
  return (*value)[0] != '0';
}

bool adaptiveDlssEnabled() {
  static const bool on = [] {
    const std::string value = platform::environmentString("HALVANE_ADAPTIVE_DLSS", 4, platform::EnvUnits::bytes);
    return adaptiveDlssFromText(value);
  }();
  return on;
}

std::uint32_t scaledRenderDimension(std::uint32_t value, float scale) {
  if (scale >= 0.9999f) return value;
  const double scaled = std::round(static_cast<double>(value) * std::max(scale, 0.0f));
  // Capped before the cast, because converting a double beyond the 32-bit range is undefined. A
  // value of 1080 at scale 0.7 gives 756, then 752 with the low bits cleared.
  const auto cleared = static_cast<std::uint32_t>(std::min(scaled, 4294967295.0)) & ~7u;
  return std::max(cleared, std::min(value, 64u));
}

DlssTraceSize dlssTraceSize(std::uint32_t renderWidth, std::uint32_t renderHeight, std::uint32_t outputWidth,
                            std::uint32_t outputHeight, std::uint32_t minimumWidth, std::uint32_t minimumHeight,
                            float governorScale, bool governorActive, bool adaptive) {
  // An output of 3840x2160 with small minimums gives floors of 1280 and 720. The cap at the render
  // side keeps the floor from asking for more than the full size.
  const std::uint32_t floorW =
      std::min(denoiser_frame_rules_local::roundUpTo8(std::max(outputWidth / 3, minimumWidth)), renderWidth);
  const std::uint32_t floorH =
      std::min(denoiser_frame_rules_local::roundUpTo8(std::max(outputHeight / 3, minimumHeight)), renderHeight);
  DlssTraceSize size{renderWidth, renderHeight, 1.0f};
  // The floor wins over the governor: 1920 at scale 0.5 would be 960, but a floor of 1280 keeps it
  // at 1280.
  if (adaptive && governorScale < 1.0f) {
    size.width = std::max(scaledRenderDimension(renderWidth, governorScale), floorW);
    size.height = std::max(scaledRenderDimension(renderHeight, governorScale), floorH);
  }
  if (adaptive && governorActive && renderWidth > 0 && renderHeight > 0) {
    // The larger ratio is taken so that neither side falls below its floor; the zero test above
    // keeps the division defined.
    size.minimumScale = std::max(static_cast<float>(floorH) / static_cast<float>(renderHeight),
                                 static_cast<float>(floorW) / static_cast<float>(renderWidth));
  }
  return size;
}

FrameGenerationDecision frameGenerationDecision(const FrameGenerationSettings& settings,
                                                const FrameGenerationFrameInfo& info,
                                                FrameGenerationRunningState& running) {
  const std::int32_t r = std::clamp(settings.requestedMultiplier, 1, 4);
  const std::int32_t s = std::max(info.supportedMultiplier, 1);
  FrameGenerationDecision d;
  // The first test that applies gives the status, so the order decides which reason is reported
  // when several hold. Null means that nothing stands in the way.
  const auto word = [&]() -> const char* {
    if (r <= 1) return "off";
    if (!info.viewportSession) return "not a viewport session";
    if (info.supportedMultiplier <= 1) return "unsupported";
    if (info.finalRender) return "final render";
    if (!info.dlssRrCarried) return "needs DLSS Ray Reconstruction";
    if (info.idleImageShown) return "idle";
    if (info.specialFrame) return "special frame";
    if ((settings.stillMode == 0 && !info.cameraMoving) ||
        (settings.stillMode == 1 && !info.cameraMoving && info.stillMs >= 1000.0)) {
      return "still";
    }
    if (info.frameTimeMs >= 0.0 && info.minimumFrameRate > 0.0) {
      // A running generation gets 15 percent more room, so that it does not flip on and off around
      // the limit. At 25 frames per second the limit is 40 ms to start and 46 ms to continue. A
      // negative frame time skips the test, while exactly 0 counts as too slow.
      const double limit = 1000.0 / info.minimumFrameRate * (running.activeLastFrame ? 1.15 : 1.0);
      if (info.frameTimeMs == 0.0 || info.frameTimeMs > limit) return "low frame rate";
    }
    return nullptr;
  }();
  if (word) {
    d.status = word;
  } else {
    d.active = true;
    // The first active frame, a cut or a reset only restarts the history and generates nothing;
    // extra frames can follow from the next active frame on.
    if (!running.activeLastFrame || info.historyReset || info.cameraCut) {
      d.resetHistory = true;
      d.status = !running.activeLastFrame ? "starting" : info.cameraCut ? "camera cut" : "history reset";
    } else {
      // The multiplier counts the real frame as well, so a request of 4 with support for 3
      // generates 2.
      d.generatedFrames = std::min(s, r) - 1;
      d.status = "active";
    }
  }
  if (d.active) {
    ++running.activeFrames;
    if (d.resetHistory) ++running.resets;
    running.generatedFrames += static_cast<std::uint64_t>(std::max(d.generatedFrames, 0));
  }
  // Stored only now, since the limit and the reset above need the previous frame's value.
  running.activeLastFrame = d.active;
  return d;
}

double frameGenerationMinimumFpsFromText(std::optional<std::string_view> value) {
  double fps = 25.0;
  if (value && !value->empty() && !platform::parseDouble(*value, fps)) fps = 25.0;
  // Only the upper end is bounded; as a minimum rate, 0 or less turns off the frame time test in
  // frameGenerationDecision.
  return std::min(fps, 240.0);
}

double frameGenerationMinimumFps() {
  static const double fps = [] {
    const std::optional<std::string> value = platform::environmentValue("HALVANE_FG_MIN_FPS");
    return frameGenerationMinimumFpsFromText(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }();
  return fps;
}
