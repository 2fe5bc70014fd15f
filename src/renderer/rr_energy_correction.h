#pragma once

// The energy correction of the reconstruction denoiser's output: its settings, the root constants of
// its three passes, the pass objects and their recording, the arithmetic of the readback of the cells
// and the per-depth gains that the still image's depth match learns, and the part of the renderer that
// owns the passes and their state. The kernels: kernels/rr_energy.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/bindings.h"
#include "platform/d3d12/d3d12.h"

namespace cache_passes {
struct PassHost;
}

struct RrEnergySettings {
  bool enabled = true;
  std::uint32_t gridColumns = 4;  // 1..32
  std::uint32_t gridRows = 3;     // 1..18
  float alpha = 0.15f;            // 0.01..1
  float history = 0.9f;           // fixed
  float maxGain = 2.0f;           // 1..8
  bool depthMatch = true;
  bool operator==(const RrEnergySettings&) const = default;
};

// The settings the renderer keeps for its life, from HALVANE_RR_ENERGY, HALVANE_RR_ENERGY_GRID,
// HALVANE_RR_ENERGY_ALPHA, HALVANE_RR_ENERGY_MAX and HALVANE_RR_DEPTH_MATCH.
RrEnergySettings readRrEnergySettings();

// A record with every field zero: what the renderer holds as "the settings the last pass used" before
// its first pass.
inline constexpr RrEnergySettings kNoRrEnergySettings{false, 0, 0, 0.0f, 0.0f, 0.0f, false};

// The root constants of one pass set: blendFrames is the renderer's blend-frame count, gain its
// current depth gain.
kernels::RrEnergyConstants makeRrEnergyConstants(const RrEnergySettings& settings, std::uint32_t traceWidth,
                                                 std::uint32_t traceHeight, std::uint32_t outputWidth,
                                                 std::uint32_t outputHeight, bool reset, std::uint32_t blendFrames,
                                                 float gain);

// Per path depth 0..8: the gain the passes give the input's energy, and the readback ratios of the
// frames measured at that depth since the camera last moved.
struct RrDepthStatistics {
  static constexpr std::uint32_t kDepths = 9;
  std::array<float, kDepths> gain{1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::array<double, kDepths> sum{};
  std::array<std::uint32_t, kDepths> count{};

  void clearSums() {
    sum.fill(0.0);
    count.fill(0);
  }
};

// The two sums of a readback of the cells buffer: S over the records' first values (input luminance),
// T over their second (input pixels).
struct RrEnergySums {
  double luminance = 0.0;
  double pixels = 0.0;
};
RrEnergySums sumRrEnergyCells(const void* cells);  // kRrEnergyRecords records of four f32

// One readback into the statistics: ignored unless T > 0 and S is finite; then either clears the sums
// and counts, or adds S / T to the depth's (depth below 9, S / T above 0 and finite).
void addRrEnergyReadback(RrDepthStatistics& statistics, const RrEnergySums& sums, std::uint32_t depth,
                         bool clearStatistics);

// The mean luminance (negatives as 0) of the first colour of each record whose first three values are
// finite; nothing when no record counts.
std::optional<double> rrStoppedMean(const std::vector<std::array<float, 21>>& records);

// The same mean of pixels of three floats read as records of seven pixels (a last, shorter record counts when
// its first pixel is whole), without copying them into records.
std::optional<double> rrStoppedMeanOfPixels(const std::vector<float>& pixels);

// Moves each depth's gain halfway towards stoppedMean / its measured mean (depths below pathDepth with
// at least 3 readbacks, a ratio in (0.5, 4]), clamped to 0.95..1.8; the number of gains changed.
int updateRrDepthGains(RrDepthStatistics& statistics, double stoppedMean, std::uint32_t pathDepth);

// "RR DEPTH MATCH stopped_mean=..." with the measured depths below pathDepth.
std::string rrDepthMatchLine(const RrDepthStatistics& statistics, double stoppedMean, std::uint32_t pathDepth);

// The pass objects: root signature and the three pipelines.
struct RrEnergyPassObjects {
  ComPtr<ID3D12RootSignature> root;
  ComPtr<ID3D12PipelineState> cells, tiles, apply;
};

// The passes' root signature: twelve constants at b0, a table of eight UAVs from u0, root UAVs u8 (the
// tiles) and u9 (the cells). Failures raise under "RR energy root signature" and "RR energy root".
ComPtr<ID3D12RootSignature> makeRrEnergyRootSignature(ID3D12Device* device);

// The bindings and the three dispatches of one pass set on the list, with the barriers between them:
// cells over 32 x 18 groups, tiles over one, apply over the output in 8 x 8 groups. The heap's first
// descriptors are the table (u0 the input colour, u7 the output).
void recordRrEnergyDispatches(ID3D12GraphicsCommandList* list, const RrEnergyPassObjects& passes,
                              ID3D12DescriptorHeap* heap, const kernels::RrEnergyConstants& constants,
                              ID3D12Resource* tiles, ID3D12Resource* cells, ID3D12Resource* output);

// A view of the output (RGBA16F, mip 0) at the descriptor.
void writeRrEnergyOutputView(ID3D12Device* device, ID3D12Resource* output, D3D12_CPU_DESCRIPTOR_HANDLE at);

// What one pass set reads and writes besides the part's own buffers.
struct RrEnergyTarget {
  ID3D12DescriptorHeap* heap = nullptr;  // the reconstruction's inputs heap: u0 the input colour, u7 the output
  ID3D12Resource* output = nullptr;      // the upscaler's output
  std::uint32_t outputWidth = 0, outputHeight = 0;
};

// Owns the settings and the settings the last pass set used, the pass objects, the cells, tiles and
// readback buffers, the output whose view the inputs heap holds, the blend-frame count and the gain
// of the blend, the pending readback (its depth and whether it clears), the per-depth statistics and
// gains, and the resting and carried-reset state of the frames.
//
// Threads: the thread that draws; no locks.
//
// Guarantees: a missing kernel is said once and keeps the passes off for the renderer's life; a pass
// set resets when its resources are new, its output or its settings changed, or a reset is carried;
// the gain of a blend is taken at its start; a readback is added to the statistics at most once, and
// only readbacks of passes outside a blend at a depth above 0 are made; without the depth match every
// gain is 1 and no statistics are kept.
class RrEnergyCorrection {
 public:
  static constexpr std::uint32_t kBlendFrames = 12;

  // The renderer's settings (read when it is built).
  void configure(const RrEnergySettings& settings) { settings_ = settings; }
  const RrEnergySettings& settings() const { return settings_; }

  // The frame's blend-frame rules: a blend over kBlendFrames pass sets starts, or stops; whether the
  // frame rests at its final depth (the passes blend out).
  void startBlendOut() { blendFrames_ = kBlendFrames; }
  void stopBlend() { blendFrames_ = 0; }
  void setResting(bool resting) { resting_ = resting; }
  // The reset of the frame's pass set; none when a resting frame with no blend left records none, and
  // then its reset is carried to the next pass set.
  std::optional<bool> passSetReset(bool historyReset);
  // A pass set was recorded: one blend frame fewer.
  void passSetRecorded() {
    if (blendFrames_ > 0) --blendFrames_;
  }

  // The root signature, pipelines and buffers, made once; false (with the missing line) when a kernel
  // file is missing.
  bool ensureResources(const cache_passes::PassHost& host);
  // One pass set over the target (with the readback of the measured energy at the start of a blend);
  // false when the passes are missing.
  bool record(const cache_passes::PassHost& host, const RrEnergyTarget& target, std::uint32_t traceWidth,
              std::uint32_t traceHeight, bool reset, std::uint32_t depth, bool clearStatistics);
  // Adds the pending readback, once its pass set has finished, to the statistics.
  void processReadback();
  // Whether the depth match uses a still image: interactive frames with the passes and the match on.
  bool depthMatchActive(bool interactive) const { return interactive && settings_.enabled && settings_.depthMatch; }
  // The gains' update from the still image's mean (none: nothing changes), after the pending readback.
  void matchDepthGains(std::optional<double> stoppedMean, std::uint32_t pathDepth, float exposure);

  const RrEnergySettings& usedSettings() const { return usedSettings_; }
  bool missing() const { return missing_; }
  ID3D12Resource* viewedOutput() const { return outputViewFor_; }
  ID3D12Resource* readback() const { return readback_.Get(); }
  bool readbackPending() const { return readbackPending_; }
  std::uint32_t readbackDepth() const { return readbackDepth_; }
  bool readbackClears() const { return readbackClears_; }
  const RrDepthStatistics& depthStatistics() const { return statistics_; }
  float gain() const { return gain_; }

 private:
  RrEnergySettings settings_;
  RrEnergySettings usedSettings_ = kNoRrEnergySettings;  // what the last pass set used
  RrEnergyPassObjects passes_;
  ComPtr<ID3D12Resource> cells_, tiles_, readback_;
  ID3D12Resource* outputViewFor_ = nullptr;  // the output whose view the inputs heap holds
  bool missing_ = false;
  std::uint32_t blendFrames_ = 0;
  float gain_ = 1.0f;
  bool readbackPending_ = false;
  std::uint32_t readbackDepth_ = 0;
  bool readbackClears_ = false;
  RrDepthStatistics statistics_;
  bool carriedReset_ = false;  // a resting frame recorded no passes: the next pass set resets
  bool resting_ = false;       // this frame rests at its final depth (the passes blend out)
};
