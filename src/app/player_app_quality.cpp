// The quality presets and the render size: what the quality and resolution actions change, and
// what the scene hand-over re-applies to a new renderer.

#include <cmath>
#include <iostream>

#include "app/player_app.h"
#include "app/quality_presets.h"
#include "app/resolution_text.h"
#include "denoise/denoiser_choice.h"
#include "platform/text.h"

namespace player {
namespace {
namespace player_app_quality_local {

// Truncation toward zero of an action's number; false when it is no whole number of the int range.
bool truncateToInt(double value, std::int32_t& out) {
  if (!std::isfinite(value) || value <= -2147483649.0 || value >= 2147483648.0) return false;
  out = static_cast<std::int32_t>(std::trunc(value));
  return true;
}

}  // namespace player_app_quality_local
}  // namespace

void PlayerApp::setQuality(std::int32_t index, bool persist) {
  quality = index < 0 ? 0 : (index > 2 ? 2 : index);
  uiState.displayQuality = quality;
  const QualityPreset& preset = qualityPreset(quality);

  setDenoiserModes(frameRequest.denoiserChoice, 0, preset.dlssQuality);

  frameRequest.qualityTier = preset.rendererTier;
  frameRequest.interactiveUpscaling = true;
  handFrameRequest();

  if (!persist) return;
  // The settings writer creates the file's folder with its parents.
  writePlayerSetting(settings, setting::kQuality, preset.name);
  std::cout << std::string("PLAYER QUALITY ") + preset.name + "\n" << std::flush;
  writeEvent(eventLog, "quality",
             {EventField::fromText("quality", preset.name), EventField::fromInt("width", renderWidth),
              EventField::fromInt("height", renderHeight)});
  if (window) window->layout();
}

void PlayerApp::changeResolution(double width, double height) {
  std::int32_t w = 0;
  std::int32_t h = 0;
  if (!player_app_quality_local::truncateToInt(width, w) || !player_app_quality_local::truncateToInt(height, h)) return;
  if (w == renderWidth && h == renderHeight) return;
  // The producers of the action deliver sizes the renderer can be built at; anything else would
  // tear the open scene down for a renderer that cannot exist.
  if (w < 0 || h < 0 || !renderSizeInRange(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h))) return;

  renderWidth = w;
  renderHeight = h;
  uiState.displayWidth = w;
  uiState.displayHeight = h;

  const std::string size = platform::formatInt(w) + "x" + platform::formatInt(h);
  writePlayerSetting(settings, setting::kResolution, size);
  std::cout << "PLAYER RESOLUTION " + size + "\n" << std::flush;
  writeEvent(eventLog, "resolution",
             {EventField::fromInt("width", w), EventField::fromInt("height", h),
              EventField::fromText("quality", qualityPreset(quality).name)});

  if (openedPackage && renderer) {
    restoreCamera = camera();
    restoreFieldOfView = lighting.fieldOfView;
    uiState.progressText =
        "Rebuilding the GPU scene for " + platform::formatInt(w) + " \xC3\x97 " + platform::formatInt(h);
    startLoad(openedPackage->packagePath, true);
  } else if (window) {
    window->layout();
  }
}

}  // namespace player
