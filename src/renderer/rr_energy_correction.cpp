// The energy passes after the reconstruction denoiser: the settings, the pass objects and buffers, one
// pass set per frame in which the reconstruction evaluated (with its blend-frame count), the readback
// of the measured energy and the depth match of a still image.

#include "renderer/rr_energy_correction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "denoise/denoiser_resources.h"
#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cache_passes.h"

namespace {
namespace rr_energy_correction_local {

constexpr std::uint64_t kMaxKernelBytes = 1 << 20;

// False only when the variable holds exactly "0".
bool unlessZero(std::string_view name) { return platform::environmentValue(name).value_or("") != "0"; }

// Rounds up, so a partial block of 8 pixels at the edge still gets a group: 1920 gives 240 and
// 1081 gives 136.
std::uint32_t groupsOf(std::uint32_t pixels) { return (pixels + 7) / 8; }

}  // namespace rr_energy_correction_local
}  // namespace

RrEnergySettings readRrEnergySettings() {
  RrEnergySettings s;
  s.enabled = rr_energy_correction_local::unlessZero("HALVANE_RR_ENERGY");
  if (const std::optional<std::string> grid = platform::environmentValue("HALVANE_RR_ENERGY_GRID")) {
    unsigned columns = 0, rows = 0;
    // The grid counts only when both numbers parse and are at least 1; with "0x9" the default
    // columns and rows both stay. Larger values are cut to the kernel's maximum.
    if (std::sscanf(grid->c_str(), "%ux%u", &columns, &rows) == 2 && columns >= 1 && rows >= 1) {
      s.gridColumns = std::min<std::uint32_t>(columns, kernels::kRrEnergyMaxColumns);
      s.gridRows = std::min<std::uint32_t>(rows, kernels::kRrEnergyMaxRows);
    }
  }
  s.alpha = cache_passes::decimalSetting("HALVANE_RR_ENERGY_ALPHA", s.alpha, 0.01f, 1.0f);
  s.maxGain = cache_passes::decimalSetting("HALVANE_RR_ENERGY_MAX", s.maxGain, 1.0f, 8.0f);
  s.depthMatch = rr_energy_correction_local::unlessZero("HALVANE_RR_DEPTH_MATCH");
  return s;
}

kernels::RrEnergyConstants makeRrEnergyConstants(const RrEnergySettings& settings, std::uint32_t traceWidth,
                                                 std::uint32_t traceHeight, std::uint32_t outputWidth,
                                                 std::uint32_t outputHeight, bool reset, std::uint32_t blendFrames,
                                                 float gain) {
  kernels::RrEnergyConstants c;
  c.traceWidth = traceWidth;
  c.traceHeight = traceHeight;
  c.outputWidth = outputWidth;
  c.outputHeight = outputHeight;
  // Clamped again here because the settings are a plain argument and need not come from
  // readRrEnergySettings.
  c.gridColumns = std::clamp<std::uint32_t>(settings.gridColumns, 1, kernels::kRrEnergyMaxColumns);
  c.gridRows = std::clamp<std::uint32_t>(settings.gridRows, 1, kernels::kRrEnergyMaxRows);
  c.reset = reset ? 1u : 0u;
  // Runs from 0 on the first frame of a blend to 1 once kBlendFrames is reached, and stays at 1
  // for larger counts.
  c.blendFraction = static_cast<float>(std::min(blendFrames, RrEnergyCorrection::kBlendFrames)) /
                    static_cast<float>(RrEnergyCorrection::kBlendFrames);
  c.alpha = settings.alpha;
  c.history = 0.9f;
  c.maxGain = settings.maxGain;
  // An unordered gain (NaN) reads as the neutral 1.
  c.depthGain = settings.depthMatch ? (std::isnan(gain) ? 1.0f : std::clamp(gain, 0.5f, 4.0f)) : 1.0f;
  return c;
}

// The caller must pass at least kRrEnergyRecords records of kRrEnergyRecordBytes each. All of them
// are added up whatever grid is in use; only the first two floats of a record, luminance and pixel
// count, are used.
RrEnergySums sumRrEnergyCells(const void* cells) {
  RrEnergySums s;
  const auto* bytes = static_cast<const unsigned char*>(cells);
  for (std::uint32_t i = 0; i < kernels::kRrEnergyRecords; ++i) {
    float record[4];
    std::memcpy(record, bytes + std::size_t{i} * kernels::kRrEnergyRecordBytes, sizeof(record));
    s.luminance += record[0];
    s.pixels += record[1];
  }
  return s;
}

void addRrEnergyReadback(RrDepthStatistics& statistics, const RrEnergySums& sums, std::uint32_t depth,
                         bool clearStatistics) {
  // A measurement without pixels or with a non-finite luminance changes nothing, not even when a
  // clear was asked for.
  if (!(sums.pixels > 0.0) || !std::isfinite(sums.luminance)) return;
  // A clearing measurement empties the sums and is not added itself, so the statistics begin with
  // the next one.
  if (clearStatistics) {
    statistics.clearSums();
    return;
  }
  // The mean luminance per pixel: a sum of 50 over 200 pixels adds 0.25 to the depth's sum. Zero
  // and negative means are not counted, which keeps later divisions by the mean meaningful.
  const double ratio = sums.luminance / sums.pixels;
  if (depth < RrDepthStatistics::kDepths && ratio > 0.0 && std::isfinite(ratio)) {
    statistics.sum[depth] += ratio;
    ++statistics.count[depth];
  }
}

namespace {
namespace rr_energy_correction_local {

// The mean over n records, record k's first colour at first(k).
template <class First>
std::optional<double> stoppedMean(std::size_t n, First first) {
  double sum = 0.0;
  std::uint64_t counted = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const float* r = first(k);
    // One non-finite channel drops the whole record from both sum and count. The test has to come
    // before the clamping below, where std::max(0.0f, NaN) would give 0 and count the record as
    // dark.
    if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2])) continue;
    // Rec. 709 luminance with negative channels taken as 0: the colour (1, 0.5, -2) gives 0.2126 +
    // 0.3576 = 0.5702.
    sum += 0.2126 * std::max(0.0f, r[0]) + 0.7152 * std::max(0.0f, r[1]) + 0.0722 * std::max(0.0f, r[2]);
    ++counted;
  }
  // No usable record means no mean at all rather than 0 / 0; matchDepthGains stops on the empty
  // value.
  if (counted == 0) return std::nullopt;
  return sum / static_cast<double>(counted);
}

}  // namespace rr_energy_correction_local
}  // namespace

std::optional<double> rrStoppedMean(const std::vector<std::array<float, 21>>& records) {
  return rr_energy_correction_local::stoppedMean(records.size(), [&](std::size_t k) { return records[k].data(); });
}

// A last record may be cut short as long as its first three floats are there: 45 floats give 63 /
// 21 = 3 records, the third at floats 42 to 44, while 44 floats give only 2.
std::optional<double> rrStoppedMeanOfPixels(const std::vector<float>& pixels) {
  // Record k starts at float 21 k; those with a whole first pixel are the (size + 18) / 21 first ones.
  return rr_energy_correction_local::stoppedMean((pixels.size() + 18) / 21, [&](std::size_t k) { return pixels.data() + k * 21; });
}

// Compares the still image's mean with each depth's measured mean and moves that depth's gain
// towards their ratio. The result counts the depths that passed every test, including those whose
// gain the clamp left where it was.
int updateRrDepthGains(RrDepthStatistics& statistics, double stoppedMean, std::uint32_t pathDepth) {
  int changed = 0;
  for (std::uint32_t k = 0; k < RrDepthStatistics::kDepths && k < pathDepth; ++k) {
    // Fewer than three measurements are too few to act on, and the test also keeps the division
    // below away from a zero count.
    if (statistics.count[k] < 3) continue;
    const double m = statistics.sum[k] / statistics.count[k];
    if (!(m > 0.0)) continue;
    const double ratio = stoppedMean / m;
    // Ratios outside this range, and NaN, leave the gain alone instead of being clamped into it.
    if (!(ratio > 0.5 && ratio <= 4.0)) continue;
    // Goes half of the way, so one odd match cannot set the gain by itself. From a gain of 1, a
    // ratio of 1.4 gives 1.2; a ratio of 3 gives 2, which the clamp cuts to 1.8.
    const double gain = 0.5 * statistics.gain[k] + 0.5 * ratio;
    statistics.gain[k] = static_cast<float>(std::clamp(gain, 0.95, 1.8));
    ++changed;
  }
  return changed;
}

std::string rrDepthMatchLine(const RrDepthStatistics& statistics, double stoppedMean, std::uint32_t pathDepth) {
  std::string line = "RR DEPTH MATCH stopped_mean=" + platform::formatGeneral(stoppedMean);
  for (std::uint32_t k = 0; k < RrDepthStatistics::kDepths && k < pathDepth; ++k) {
    // The same threshold of three measurements as in updateRrDepthGains. A depth whose ratio was
    // rejected there is still listed, with its unchanged gain.
    if (statistics.count[k] <= 2) continue;
    const std::string depth = platform::formatUInt(k);
    line += " depth" + depth + "_mean=" + platform::formatGeneral(statistics.sum[k] / statistics.count[k]) +
            " frames=" + platform::formatUInt(statistics.count[k]) + " gain" + depth + "=" +
            platform::formatGeneral(statistics.gain[k]);
  }
  return line;
}

// The parameter order is a contract with recordRrEnergyDispatches, which binds by index: 0 the
// constants at b0, 1 a table of eight views at u0 to u7, 2 the tiles at u8 and 3 the cells at u9.
// Changing a register here means changing the kernels too.
ComPtr<ID3D12RootSignature> makeRrEnergyRootSignature(ID3D12Device* device) {
  D3D12_DESCRIPTOR_RANGE range{D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 8, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[4]{};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // Root constants are counted in 32-bit values, so the structure's size must stay a multiple of
  // 4.
  parameters[0].Constants = {0, 0, sizeof(kernels::RrEnergyConstants) / 4};
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[1].DescriptorTable = {1, &range};
  parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  parameters[2].Descriptor = {8, 0};
  parameters[3].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  parameters[3].Descriptor = {9, 0};
  return denoiser_resources::makeRootSignature(device, parameters, 4, "RR energy root signature", "RR energy root");
}

void recordRrEnergyDispatches(ID3D12GraphicsCommandList* list, const RrEnergyPassObjects& passes,
                              ID3D12DescriptorHeap* heap, const kernels::RrEnergyConstants& constants,
                              ID3D12Resource* tiles, ID3D12Resource* cells, ID3D12Resource* output) {
  ID3D12DescriptorHeap* heaps[] = {heap};
  // The heap has to be set before the descriptor table below, which points into it.
  list->SetDescriptorHeaps(1, heaps);
  list->SetComputeRootSignature(passes.root.Get());
  list->SetComputeRoot32BitConstants(0, sizeof(constants) / 4, &constants, 0);
  list->SetComputeRootDescriptorTable(1, heap->GetGPUDescriptorHandleForHeapStart());
  list->SetComputeRootUnorderedAccessView(2, tiles->GetGPUVirtualAddress());
  list->SetComputeRootUnorderedAccessView(3, cells->GetGPUVirtualAddress());
  // A barrier without a resource covers all unordered access, so earlier writes to whatever the
  // table's views refer to are finished before the first pass reads them.
  d3d12::uavBarrier(list, nullptr);
  list->SetPipelineState(passes.cells.Get());
  list->Dispatch(kernels::kRrEnergyMaxColumns, kernels::kRrEnergyMaxRows, 1);
  // Each pass depends on the one before: the tiles pass must see finished cells, and the apply
  // pass finished tiles. Without these barriers the GPU may overlap the dispatches.
  d3d12::uavBarrier(list, cells);
  list->SetPipelineState(passes.tiles.Get());
  list->Dispatch(1, 1, 1);
  d3d12::uavBarrier(list, tiles);
  list->SetPipelineState(passes.apply.Get());
  list->Dispatch(rr_energy_correction_local::groupsOf(constants.outputWidth),
                 rr_energy_correction_local::groupsOf(constants.outputHeight), 1);
  d3d12::uavBarrier(list, output);
}

void writeRrEnergyOutputView(ID3D12Device* device, ID3D12Resource* output, D3D12_CPU_DESCRIPTOR_HANDLE at) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  // The output must have been created for unordered access and in a format that allows this view.
  view.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  view.Texture2D = {0, 0};
  device->CreateUnorderedAccessView(output, nullptr, &view, at);
}

std::optional<bool> RrEnergyCorrection::passSetReset(bool historyReset) {
  // At rest with no blend under way no pass set is wanted. The skipped frame leaves a gap in the
  // temporal history, so the next set that does run is told to reset, whatever its own
  // historyReset says.
  if (resting_ && blendFrames_ == 0) {
    carriedReset_ = true;
    return std::nullopt;
  }
  const bool reset = historyReset || carriedReset_;
  carriedReset_ = false;
  return reset;
}

bool RrEnergyCorrection::ensureResources(const cache_passes::PassHost& host) {
  namespace fs = std::filesystem;
  // The root signature doubles as the mark of a finished setup, since passes_ is assigned only
  // after everything else has succeeded.
  if (passes_.root) return true;
  static constexpr const char* kFiles[] = {"rr-energy-cells.dxil", "rr-energy-tiles.dxil", "rr-energy-apply.dxil"};
  for (const char* name : kFiles) {
    const fs::path file = host.kernelFolder / name;
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    // A missing file can also set the error code, so its type is looked at before the error.
    // Missing files turn the passes off for good through missing_, with a single log line; other
    // errors are thrown.
    if (status.type() == fs::file_type::not_found || (!error && status.type() != fs::file_type::regular)) {
      missing_ = true;
      platform::writeErrorLine(std::string("RR ENERGY passes missing (") + name + "): DLSS-RR output shown as it is");
      return false;
    }
    if (error) throw fs::filesystem_error("status", file, error);
  }
  RrEnergyPassObjects passes;
  passes.root = makeRrEnergyRootSignature(host.device);
  const auto pipeline = [&](const char* name) {
    const std::string bytes = platform::readFile(host.kernelFolder / name, rr_energy_correction_local::kMaxKernelBytes);
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = passes.root.Get();
    // The description only points at the bytes, so they have to live until the pipeline has been
    // created.
    desc.CS = {bytes.data(), bytes.size()};
    ComPtr<ID3D12PipelineState> p;
    throwIfFailed(host.device->CreateComputePipelineState(&desc, IID_PPV_ARGS(p.GetAddressOf())), "RR energy pipeline");
    return p;
  };
  passes.cells = pipeline(kFiles[0]);
  passes.tiles = pipeline(kFiles[1]);
  passes.apply = pipeline(kFiles[2]);
  // The states matter later: record expects the cells in the unordered access state between
  // frames, and D3D12 requires a readback heap's buffer to stay a copy destination.
  host.createBuffer(cells_, kernels::kRrEnergyBufferBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                    true, "RR energy cells (lane NB)");
  host.createBuffer(tiles_, kernels::kRrEnergyBufferBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                    true, "RR energy tiles (lane NB)");
  host.createBuffer(readback_, kernels::kRrEnergyBufferBytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST,
                    false, "RR energy readback (lane NB)");
  // Published last, so that an exception above leaves passes_ empty and the next call starts the
  // setup over.
  passes_ = std::move(passes);
  return true;
}

// Records one pass set into the host's command list and returns false, with nothing recorded, when
// the kernels are missing. New buffers, another output or changed settings each force a reset,
// because the history then no longer belongs to what is being corrected. blendFrames_ is only read
// or set to 0 here, not advanced.
bool RrEnergyCorrection::record(const cache_passes::PassHost& host, const RrEnergyTarget& target,
                                std::uint32_t traceWidth, std::uint32_t traceHeight, bool reset, std::uint32_t depth,
                                bool clearStatistics) {
  // Resources.
  if (missing_) return false;
  if (!passes_.root) {
    if (!ensureResources(host)) return false;
    reset = true;
  }
  // One pass set: 1. the output's view, 2. the settings, 3. a pending readback.
  if (outputViewFor_ != target.output) {
    const D3D12_CPU_DESCRIPTOR_HANDLE first = target.heap->GetCPUDescriptorHandleForHeapStart();
    const std::uint32_t increment = host.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    writeRrEnergyOutputView(host.device, target.output, {first.ptr + std::size_t{kernels::kRrEnergyOutputSlot} * increment});
    outputViewFor_ = target.output;
    reset = true;
  }
  if (!(settings_ == usedSettings_)) {
    usedSettings_ = settings_;
    reset = true;
  }
  // Taken in before the gain is chosen, so a blend that starts now already uses statistics that
  // include the last measurement or have been cleared by it.
  processReadback();
  // 4. Without the depth match every depth has the gain 1 and no statistics.
  if (!settings_.depthMatch) statistics_ = RrDepthStatistics{};
  // 5. The depth gain of the blend.
  const float depthGain = depth >= 1 && depth <= 8 ? statistics_.gain[depth] : 1.0f;
  if (reset) blendFrames_ = 0;
  // The gain is fixed for the whole blend. If matchDepthGains changes the statistics halfway, the
  // new value waits for the next blend and the picture does not jump in brightness.
  if (blendFrames_ == 0) gain_ = depthGain;
  // 6, 7. The constants and the three dispatches.
  const kernels::RrEnergyConstants constants = makeRrEnergyConstants(
      settings_, traceWidth, traceHeight, target.outputWidth, target.outputHeight, reset, blendFrames_, gain_);
  ID3D12GraphicsCommandList* list = host.list;
  recordRrEnergyDispatches(list, passes_, target.heap, constants, tiles_.Get(), cells_.Get(), target.output);
  // 8. The measured energy goes back to the host at the start of a blend.
  if (blendFrames_ == 0 && settings_.depthMatch && depth != 0) {
    // The copy needs the cells as a copy source; the second transition restores the state that the
    // next frame's dispatches rely on.
    d3d12::transition(list, cells_.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->CopyBufferRegion(readback_.Get(), 0, cells_.Get(), 0, kernels::kRrEnergyBufferBytes);
    d3d12::transition(list, cells_.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    readbackPending_ = true;
    // The result is read in a later call whose own depth and clear flag may differ, so those of
    // the measured frame are kept with it.
    readbackDepth_ = depth;
    readbackClears_ = clearStatistics;
  }
  return true;
}

void RrEnergyCorrection::processReadback() {
  // Map does not wait for the GPU, so the frame that recorded the copy must have finished before
  // this runs.
  if (!readbackPending_ || !readback_) return;
  // Cleared before mapping, so each copy is added at most once, and a failed Map throws without
  // being tried again on the next call.
  readbackPending_ = false;
  const D3D12_RANGE readRange{0, kernels::kRrEnergyBufferBytes};
  void* mapped = nullptr;
  throwIfFailed(readback_->Map(0, &readRange, &mapped), "RR energy readback");
  const RrEnergySums sums = sumRrEnergyCells(mapped);
  // An empty range tells D3D12 that the CPU wrote nothing to the buffer.
  const D3D12_RANGE written{0, 0};
  readback_->Unmap(0, &written);
  addRrEnergyReadback(statistics_, sums, readbackDepth_, readbackClears_);
}

void RrEnergyCorrection::matchDepthGains(std::optional<double> mean, std::uint32_t pathDepth, float exposure) {
  // Brings in a measurement still waiting, so the match below uses every one taken so far. This
  // happens even when there is no mean or the image proves too dark: at exposure 0 a mean of 0.01
  // passes the 0.005 test, at exposure -2 it counts as 0.0025 and fails.
  processReadback();
  // 2, 3. The still image's mean, bright enough.
  if (!mean) return;
  // An unordered exposure (NaN) fails the test.
  if (std::isnan(exposure) || !(std::exp2(std::clamp(static_cast<double>(exposure), -30.0, 30.0)) * *mean > 0.005)) return;
  // 4, 5.
  if (updateRrDepthGains(statistics_, *mean, pathDepth) == 0) return;
  platform::writeLogLine(rrDepthMatchLine(statistics_, *mean, pathDepth));
}
