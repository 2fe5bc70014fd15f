#pragma once

// The light cache's tuning record, read once from the environment when the renderer is built, and the
// root constants its two passes read.

#include <cstdint>

#include "kernels/bindings.h"

struct LightCacheSettings {
  bool viewportEnabled = false;  // HALVANE_LIGHT_CACHE
  bool finalsEnabled = false;    // HALVANE_FINAL_LIGHT_CACHE, or "finals" in HALVANE_LIGHT_CACHE
  bool logEnabled = false;       // HALVANE_LIGHT_CACHE_LOG
  float cellSize = 64.0f;        // 2..256, in pixels' footprint
  float minCellMetres = 0.005f;  // fixed
  float updateRate = 0.125f;     // 0..1
  float footprintScale = 1.0f;   // 0..64
  float radianceClamp = 256.0f;  // 1..8192
  std::int32_t minSamples = 4;   // 1..65535
  std::int32_t maxCount = 65535; // 1..65535
  std::int32_t staleFrames = 120;  // fixed
  std::int32_t cellCountLog2 = 20;
  std::int32_t maxSamples = 0;   // 0: no limit
  std::int32_t hardCap = 0;      // 0..15
};

// The settings the renderer keeps for its life.
LightCacheSettings readLightCacheSettings();

// The cache buffer's size: a 256-byte header, then the cells.
std::uint64_t lightCacheBufferBytes(const LightCacheSettings& settings);

// 512 x 2^exposure with the exposure clamped to -30..30; 512 for a non-finite exposure.
float lightCacheRadianceScale(float exposure);

// The 12 root constants of a pass: the settings, the frame's exposure, the begin mode (0, 1 or 2) and
// the cap level (at most 15).
kernels::LightCacheConstants makeLightCacheConstants(const LightCacheSettings& settings, float exposure,
                                                     std::uint32_t mode, std::uint32_t capLevel);
