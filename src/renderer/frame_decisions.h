#pragma once

// What one call of Renderer::draw decides, handed from phase to phase of the same call.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "documents/lighting_settings.h"
#include "renderer/frame_rules.h"
#include "renderer/renderer.h"

struct Renderer::FrameDecisions {
  std::chrono::steady_clock::time_point start{};
  LightingSettings settings;  // after the render-element view
  std::int32_t panoramaMode = 0;
  bool highQuality = false;
  bool idle = false;
  bool idleTransition = false;
  bool objectMoved = false;
  std::array<float, 3> offsetChange{};
  bool texturesImproved = false;
  bool cameraDiffers = false;  // the CameraState differs from the previous frame's
  std::uint32_t denoiserKind = 0;
  bool dlssRr = false;   // DLSS Ray Reconstruction carries the frame
  bool fsrUsed = false;  // the upscaler brings the trace to the output
  std::array<std::uint32_t, 2> dlssRenderSize{};
  bool viewportDenoiser = false;
  std::string restartReason;
  std::uint32_t sampleCountAtStart = 1;
  std::uint64_t epochAtStart = 0;
  bool settingsChanged = false;
  bool resetHistoryForSettings = false;
  bool settingsBeyondPost = false;
  std::array<float, 16> cameraBlock{};
  bool cameraMoved = false;
  bool cameraChanged = false;
  bool bigMove = false;
  bool moving = false;
  bool governedMoving = false;
  bool pickPending = false;
  bool navigationPick = false;
  bool fogOn = false;
  bool clipOn = false;
  bool lightCacheOn = false;
  bool causticsOn = false;     // the caustic kernels trace this frame after the photon passes
  bool lightCacheNavigation = false;  // a navigation light-cache frame that runs the cache
  bool neeVisibilityOn = false;
  bool historyInvalid = false;  // the accumulation history was not valid when the frame began
  bool samplerOn = false;
  std::int32_t kernelMode = 0;
  bool alternateRegular = false;
  bool idleBanded = false;
  // An idle frame that presents the picture it keeps again, because the window's size changed: idle
  // frames present nothing else, and the last present's transform no longer fits the window.
  bool idleRepresent = false;
  bool midPass = false;   // an idle or resting frame that continues a band pass begun earlier
  bool metered = false;   // the exposure meter was recorded
  bool resting = false;        // a still view at full size outside idle refinement: its passes may be banded
  bool restingBanded = false;  // a resting frame that traces a band of its pass
  // A banded resting frame whose pass goes on after it: the viewport denoiser waits for the pass to
  // end, and the frame shows the last denoised image.
  bool denoiserWaits = false;
  // A banded resting frame that ends its pass and runs the viewport denoiser over it.
  bool denoisedPassEnd = false;
  // A frame of a view at rest whose viewport denoiser has seen as many resting frames as its history
  // holds: the frame accumulates its sample and keeps the last denoised image (its denoiser kind is 0).
  bool denoiserHeld = false;
  // A frame of a view at rest whose accumulation restarts (a new path depth): the viewport denoiser's
  // history starts again with it, so that the image a later frame keeps holds only its samples.
  bool denoiserRestartsAtRest = false;
  // The frame also baked the sky (a cloud bake or one of its backdrop bands, or a daylight bake): its
  // time is far above its trace's and no measure of the frames that follow.
  bool skyBaked = false;
  bool banded() const { return idleBanded || restingBanded; }
  std::uint32_t bandFirstRow = 0;
  std::uint32_t bandEndRow = 0;
  bool hqBanded = false;
  bool reduced = false;
  bool traceSizeChanged = false;
  bool finalDepthFrame = false;
  std::uint32_t pathDepth = 3;
  std::uint32_t optionWord = 0;
  std::uint32_t traceWidth = 0;
  std::uint32_t traceHeight = 0;
  bool recording = false;  // a device and command list exist: GPU work is recorded
  double beforeSubmitMs = 0.0;
  double gpuWaitMs = 0.0;
  std::uint32_t bandsTraced = 0;
};

// The fog word of the frame's fog pass (the pass bit clear).
inline FogPassWordParts fogWordParts(const Renderer& r) {
  FogPassWordParts parts;
  const FogPass& pass = r.fogPass();
  parts.parity = pass.parity();
  parts.reuse = pass.reuse();
  parts.blockExponent = pass.working().blockExponent;
  parts.coarseExponent = pass.working().coarseExponent;
  parts.depth = pass.working().depth;
  parts.samples = pass.working().samples;
  parts.secondaryOff = !pass.working().secondaryPaths;
  parts.throughGlass = pass.working().throughGlass;
  return parts;
}
