#pragma once

// The light cache as a part of the renderer: its tuning record, read once from the environment when the
// renderer is built, the root constants its two passes read, and the part that owns the passes, their
// resources and the cache's state from frame to frame.

#include <cstdint>

#include "kernels/bindings.h"
#include "platform/d3d12/d3d12.h"
#include "renderer/cache_passes.h"
#include "renderer/kernel_family_slot.h"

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

// Owns the tuning record, the "-lc" and "-lc-ld" trace kernel families, the passes' root signature and
// pipelines, the cache buffer with its view in the trace's table, the statistics readback, and the
// state the frames carry: the cap level, the reset request, whether the buffer was initialised, the
// previous frame's on/off and navigation states, the refusals already said and the resolve count.
//
// Threads: the thread that draws; no locks.
//
// Guarantees: the first begin pass after the buffer is made initialises every cell, and a requested
// reset is done by the next begin pass and then forgotten; the cap level stays within 0..15 in the
// constants; the buffer always matches the settings' cell count; the missing pass kernels are said once;
// each refusal reason is said once; statistics are read back only from a resolve that copied them.
class LightCache {
 public:
  // What the frame's on/off and navigation states call for.
  struct Turn {
    bool navigationRestart = false;
    bool restart = false;
  };

  // The renderer's settings (read when it is built); resources made before are kept.
  void configure(const LightCacheSettings& settings) { settings_ = settings; }
  const LightCacheSettings& settings() const { return settings_; }

  // Whether the frame asks for the cache: only the Beauty element; final renders by their switch,
  // viewport frames by theirs and not while idle.
  bool active(bool idle, bool highQuality, std::int32_t element) const;
  // True when a sample limit is set and the accumulation has passed it.
  bool pastSampleLimit(std::uint32_t sampleCount) const;
  // Says, once per reason (1 caustics, 2 section plane, 4 fog), why the cache stays off.
  void noteRefusal(std::uint8_t reason);
  // Takes the frame's states: a change of the navigation state restarts outside idle frames, a change of
  // the on/off state unless the sample limit ended it.
  Turn turn(bool on, bool navigationOn, bool pastLimit, bool idle);
  void setCapLevel(std::uint32_t level) { capLevel_ = level; }
  // The next begin pass starts every cell over.
  void requestReset() { resetRequested_ = true; }
  // The trace kernel family of variant 0 ("-lc") or 1 ("-lc-ld").
  KernelFamilySlot& kernelSlot(int variant) { return slots_[variant == 0 ? 0 : 1]; }

  // The root signature, pipelines and buffers, made when missing; false when a pass kernel is missing.
  bool ensureResources(const cache_passes::PassHost& host);
  // The pass before the trace: initialise, reset or update (one group), as the state asks.
  void recordBegin(const cache_passes::PassHost& host, float exposure);
  // The pass after the trace, with the statistics copied every thirtieth resolve when they are logged.
  void recordResolve(const cache_passes::PassHost& host, float exposure);
  // The statistics line of the last copied statistics, once the frame's work is done.
  void logStatistics();

 private:
  void recordPass(ID3D12GraphicsCommandList* list, ID3D12PipelineState* pipeline,
                  const kernels::LightCacheConstants& constants, std::uint32_t groups);

  LightCacheSettings settings_;
  std::uint32_t capLevel_ = 0;
  bool resetRequested_ = false;
  bool initialised_ = false;
  bool wasOn_ = false;             // the previous frame's on/off state
  std::uint8_t refusalsLogged_ = 0;
  bool navigationWasOn_ = false;   // the previous frame ran it as a navigation light-cache frame
  bool statisticsPending_ = false;
  std::uint64_t resolveCount_ = 0;
  cache_passes::PassPipelines pipelines_;
  ComPtr<ID3D12Resource> buffer_, statistics_;
  KernelFamilySlot slots_[2];
};
