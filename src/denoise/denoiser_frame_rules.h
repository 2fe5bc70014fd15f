#pragma once

// The per-frame rules around the real-time denoisers that need no renderer: the DLSS Ray
// Reconstruction availability (process-wide), its back-off delays, the adaptive DLSS
// switch, the DLSS render size of a frame, and the frame-generation decision.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// -1 not probed yet, 0 unavailable, 1 available; set by the first take-over of the NGX status.
std::int32_t dlssRrAvailability();
void setDlssRrAvailability(std::int32_t value);

// The delay of a back-off step: 30, 120 or 600 seconds for step 1, 2 or 3, else 0.
std::uint32_t dlssRrBackoffSeconds(std::uint32_t step);

// HALVANE_ADAPTIVE_DLSS read through a four-character buffer: off only when the value read starts with
// "0" (a value of four or more characters reads as nothing, so it stays on).
bool adaptiveDlssFromText(std::optional<std::string_view> value);
// The same for this process, read once.
bool adaptiveDlssEnabled();

// A DLSS render dimension scaled by the governor: unchanged for a scale of 0.9999 or more; else the
// scaled value rounded to the nearest integer with the low three bits cleared, never below 64 (or
// below the unscaled value when that is smaller).
std::uint32_t scaledRenderDimension(std::uint32_t value, float scale);

// The trace size of a frame DLSS Ray Reconstruction carries.
struct DlssTraceSize {
  std::uint32_t width = 0, height = 0;
  float minimumScale = 1.0f;  // the smallest governor scale DLSS allows (1 when not adaptive)
};
// From the DLSS render size, the output size, the runtime's minimum render size and the governor's
// scale: the floor per side is the larger of a third of the output side and the minimum, each rounded
// up to a multiple of 8, at most the render side.
DlssTraceSize dlssTraceSize(std::uint32_t renderWidth, std::uint32_t renderHeight, std::uint32_t outputWidth,
                            std::uint32_t outputHeight, std::uint32_t minimumWidth, std::uint32_t minimumHeight,
                            float governorScale, bool governorActive, bool adaptive);

// --- Frame generation -----------------------------------------------------------------------------
struct FrameGenerationSettings {
  std::int32_t requestedMultiplier = 1;  // 1 off, 2..4 frames per real frame
  std::int32_t stillMode = 0;            // 0 stop at once, 1 after 1000 ms of stillness, else never
  bool viewportSession = false;
};

struct FrameGenerationFrameInfo {
  bool viewportSession = false;
  std::int32_t supportedMultiplier = 0;
  bool dlssRrCarried = false;
  bool finalRender = false;
  bool idleImageShown = false;
  bool specialFrame = false;
  bool cameraMoving = false;
  double stillMs = 0.0;
  bool historyReset = false;
  bool cameraCut = false;
  double frameTimeMs = 0.0;
  double minimumFrameRate = 25.0;
};

struct FrameGenerationRunningState {
  bool activeLastFrame = false;
  std::uint64_t resets = 0;
  std::uint64_t generatedFrames = 0;
  std::uint64_t activeFrames = 0;
};

struct FrameGenerationDecision {
  bool active = false;
  bool resetHistory = false;
  std::int32_t generatedFrames = 0;
  std::string status;
};

FrameGenerationDecision frameGenerationDecision(const FrameGenerationSettings& settings,
                                                const FrameGenerationFrameInfo& info,
                                                FrameGenerationRunningState& running);

// HALVANE_FG_MIN_FPS: 25 when unset or not a number, at most 240.
double frameGenerationMinimumFpsFromText(std::optional<std::string_view> value);
// The same for this process, read once.
double frameGenerationMinimumFps();
