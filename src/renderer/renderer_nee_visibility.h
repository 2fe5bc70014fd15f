#pragma once

// The NEE visibility cache's tuning record, read once from the environment when the renderer is built,
// and the root constants of its two passes.

#include <cstdint>

#include "kernels/bindings.h"

struct NeeVisibilitySettings {
  bool enabled = true;           // HALVANE_NEE_VISIBILITY: off only for "0"
  std::int32_t cellCountLog2 = 20;
  float cellSize = 16.0f;        // 1..256, in pixels' footprint
  float minCellMetres = 0.01f;   // fixed
  std::int32_t minTries = 64;    // 1..60000
  float pmin = 0.25f;            // 0.01..1
  std::int32_t tryLimit = 4096;  // fixed
  bool lane = false;             // HALVANE_NEE_VISIBILITY_LANE
  std::int32_t mask = 31;        // 0..31
};

// The settings the renderer keeps for its life.
NeeVisibilitySettings readNeeVisibilitySettings();

// The cache buffer's size: four header records and one 64-byte record a cell.
std::uint64_t neeVisibilityBufferBytes(const NeeVisibilitySettings& settings);

kernels::NeeVisibilityConstants makeNeeVisibilityConstants(const NeeVisibilitySettings& settings, bool begin);
