#pragma once

// The NEE visibility cache as a part of the renderer: its tuning record, read once from the
// environment when the renderer is built, the root constants of its two passes, and the part that
// owns the passes' resources.

#include <cstdint>

#include "kernels/bindings.h"
#include "platform/d3d12/d3d12.h"
#include "renderer/cache_passes.h"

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

// Owns the tuning record, the passes' root signature, the begin and resolve pipelines and the cache
// buffer with its view in the trace's table.
//
// Threads: the thread that draws; no locks.
//
// Guarantees: the pass kernels are looked for once; when one is missing, the part says so once and
// stays off for the renderer's life. The buffer always matches the settings' cell count, and its view
// is written whenever the buffer is made. A pass is recorded only once the resources exist.
class NeeVisibility {
 public:
  // The renderer's settings (read when it is built); resources made before are kept.
  void configure(const NeeVisibilitySettings& settings) { settings_ = settings; }
  const NeeVisibilitySettings& settings() const { return settings_; }

  // The root signature, pipelines and buffer, made when missing; false when a pass kernel is missing.
  bool ensureResources(const cache_passes::PassHost& host);
  // One pass over every cell, begin or resolve, between UAV barriers on the buffer.
  void recordPass(ID3D12GraphicsCommandList* list, bool begin);

 private:
  NeeVisibilitySettings settings_;
  cache_passes::PassPipelines pipelines_;
  ComPtr<ID3D12Resource> buffer_;
  bool missing_ = false;
};
