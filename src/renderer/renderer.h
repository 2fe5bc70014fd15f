#pragma once

// The GPU renderer of an open scene, as the application's loop sees it: the per-frame switches it
// sets and the figures it reads.

#include <cstdint>

struct AdaptiveStatus {
  bool perf = false;
  std::uint32_t step = 0;
  float scale = 1.0f;
  std::uint32_t depthCap = 0;
  double movingMs = 0.0;
};

class Renderer {
 public:
  Renderer() = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer() = default;

  bool denoiserEnabled() const { return false; }
  AdaptiveStatus adaptiveStatus() const { return AdaptiveStatus{}; }

  std::int32_t qualityTier = 1;
  bool interactivePerformance = false;
  bool vsync = false;
  bool interactiveUpscaling = false;
  std::uint32_t accumulatedSamples = 0;
  std::uint32_t traceWidth = 0;
  bool dlssInUse = false;
  bool fsrInUse = false;
  bool autoExposureActive = false;
  float autoExposureValue = 0.0f;
};
