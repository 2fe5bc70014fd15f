#pragma once

// The energy correction of the reconstruction denoiser's output: its settings, the root constants of
// its three passes, the pass objects and their recording, the arithmetic of the readback of the cells
// and the per-depth gains that the still image's depth match learns. The kernels: kernels/rr_energy.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/bindings.h"
#include "platform/d3d12/d3d12.h"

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
