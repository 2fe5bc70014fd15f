#pragma once

// What the caller of the renderer decides about the frames it asks for: the quality tier, the loop's
// switches (interactive performance, vsync, interactive upscaling, the frame guard of a window, a video
// export), the viewport denoiser it chose, a high-quality still, the sun and lighting in motion, and the
// player-mode switches of a scene hand-over; and the GPU pick the navigation code asks of the frames.
//
// Owner and threads: the caller fills a record of its own and hands a copy to the renderer
// (Renderer::setFrameRequest) on the thread that draws, before the draw and before any other call
// that should see it; the renderer keeps that copy until the next one is handed and never writes it.
// A plain value: no locks, no references, copied whole.
//
// Guarantees: a default record is what a new renderer works with until a record is handed to it, and
// every field keeps the value handed last (nothing is reset by a frame).

#include <cstdint>

#include "denoise/denoiser_choice.h"
#include "renderer/gpu_pick.h"

struct FrameRequest {
  // The preset's renderer tier (0 while a video export runs).
  std::int32_t qualityTier = 1;
  // Adaptive-quality work of interactive frames (the ray-reconstruction energy match) is allowed.
  bool interactivePerformance = false;
  // A present waits for the display's refresh (not while idle).
  bool vsync = false;
  // Interactive frames may trace below the output size and be upscaled.
  bool interactiveUpscaling = false;
  // A window shows the frames: resting frames trace their passes in bands that fit the frame budget,
  // and governed-moving frames trace at a scale expected to fit the settled budget, so that a window
  // waiting for a frame answers its input soon.
  bool frameGuard = false;
  // A video export runs. In a window its every pass is banded, also the first after the view moved:
  // its frames move the view and then wait for their samples at full size.
  bool videoExporting = false;
  // The viewport denoiser and the DLSS quality (setDenoiserModes); the renderer starts on the
  // program's own denoiser.
  ViewportDenoiserChoice denoiserChoice;
  // The frame is a high-quality still's (it does not wait for kernels to be ready).
  bool highQualityFrame = false;
  // The sun is being smoothed, and it is still moving.
  bool sunSmoothing = false;
  bool sunMoving = false;
  // The lighting changes interactively (a restart waits for the frame instead of dropping the
  // history); recomputed before every frame.
  bool lightingInteraction = false;
  // The lighting is in motion (a mood transition): a cloudless daylight sky is baked on a task while
  // the previous environment stays in use, and the skies it bakes stay out of the environment cache.
  bool transientLighting = false;
  // Set when a loaded scene is installed: navigation frames may use the light cache, and may keep
  // the final path depth.
  bool navigationLightCacheGate = false;
  bool navigationFinalDepthGate = false;
  // The two player-mode switches of the hand-over.
  bool playerMode = false;
  bool playerPresentation = false;
  // The GPU pick of the navigation code: a frame takes a pending request once (by its number; the
  // answer tells which it took) unless a pick of its own is in flight or it is a high-quality still.
  GpuPickRequest pick;

  friend bool operator==(const FrameRequest&, const FrameRequest&) = default;
};
