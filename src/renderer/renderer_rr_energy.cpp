// The energy passes after the reconstruction denoiser: the settings, the pass objects and buffers, one
// pass set per frame in which the reconstruction evaluated (with the frame's rules for when it runs and
// its blend-frame count), the readback of the measured energy and the depth match of a still image.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "denoise/dlss_feature.h"
#include "gpu/failure.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cache_passes.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

namespace {

namespace fs = std::filesystem;

// The size limit handed to the file read for each compiled kernel, 1,048,576 bytes.
constexpr std::uint64_t kMaxKernelBytes = 1 << 20;
// Both the count a blend starts from and the divisor of its fraction, so the first pass of a blend
// gets 12 / 12 = 1 and the last gets 1 / 12. The two uses have to stay the same number.
constexpr std::uint32_t kBlendFrames = 12;

// False only when the variable holds exactly "0".
bool unlessZero(std::string_view name) { return platform::environmentValue(name).value_or("") != "0"; }

// Rounds up so that a partial group at the edge is still dispatched: 1080 pixels give 135 groups,
// 1081 give 136. The 8 has to match the group size of the apply kernel.
std::uint32_t groupsOf(std::uint32_t pixels) { return (pixels + 7) / 8; }

// With a null resource the barrier covers every UAV access on the list, not those of one resource.
D3D12_RESOURCE_BARRIER uavBarrierOf(ID3D12Resource* resource) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  b.UAV.pResource = resource;
  return b;
}

}  // namespace

// Each variable that is absent or unusable leaves the default of the struct in place, so the
// result can be used without further checks.
RrEnergySettings readRrEnergySettings() {
  RrEnergySettings s;
  s.enabled = unlessZero("HALVANE_RR_ENERGY");
  if (const std::optional<std::string> grid = platform::environmentValue("HALVANE_RR_ENERGY_GRID")) {
    unsigned columns = 0, rows = 0;
    // Both numbers must parse and be at least 1, otherwise the whole grid stays at its default:
    // "0x3" keeps 4 x 3. Numbers that are too large are cut to the maximum instead of being
    // refused.
    if (std::sscanf(grid->c_str(), "%ux%u", &columns, &rows) == 2 && columns >= 1 && rows >= 1) {
      s.gridColumns = std::min<std::uint32_t>(columns, kernels::kRrEnergyMaxColumns);
      s.gridRows = std::min<std::uint32_t>(rows, kernels::kRrEnergyMaxRows);
    }
  }
  s.alpha = cache_passes::decimalSetting("HALVANE_RR_ENERGY_ALPHA", s.alpha, 0.01f, 1.0f);
  s.maxGain = cache_passes::decimalSetting("HALVANE_RR_ENERGY_MAX", s.maxGain, 1.0f, 8.0f);
  s.depthMatch = unlessZero("HALVANE_RR_DEPTH_MATCH");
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
  // Clamped again here because the settings may come from somewhere other than the environment; a
  // zero grid, as in kNoRrEnergySettings, becomes 1 x 1.
  c.gridColumns = std::clamp<std::uint32_t>(settings.gridColumns, 1, kernels::kRrEnergyMaxColumns);
  c.gridRows = std::clamp<std::uint32_t>(settings.gridRows, 1, kernels::kRrEnergyMaxRows);
  c.reset = reset ? 1u : 0u;
  // Falls with the remaining blend frames: 12 or more give 1, 6 give 0.5, 0 gives 0.
  c.blendFraction = static_cast<float>(std::min(blendFrames, kBlendFrames)) / static_cast<float>(kBlendFrames);
  c.alpha = settings.alpha;
  c.history = 0.9f;
  c.maxGain = settings.maxGain;
  // An unordered gain (NaN) reads as the neutral 1.
  c.depthGain = settings.depthMatch ? (std::isnan(gain) ? 1.0f : std::clamp(gain, 0.5f, 4.0f)) : 1.0f;
  return c;
}

// The memory must hold kRrEnergyRecords whole records, since all of them are read whatever grid is
// in use. The sums are kept in double so that many small float cells add up without much loss.
RrEnergySums sumRrEnergyCells(const void* cells) {
  RrEnergySums s;
  const auto* bytes = static_cast<const unsigned char*>(cells);
  for (std::uint32_t i = 0; i < kernels::kRrEnergyRecords; ++i) {
    // Copied out byte by byte because the mapped memory is untyped; the third and fourth values
    // are read but not summed.
    float record[4];
    std::memcpy(record, bytes + std::size_t{i} * kernels::kRrEnergyRecordBytes, sizeof(record));
    s.luminance += record[0];
    s.pixels += record[1];
  }
  return s;
}

void addRrEnergyReadback(RrDepthStatistics& statistics, const RrEnergySums& sums, std::uint32_t depth,
                         bool clearStatistics) {
  // Written as a negated comparison so that a NaN pixel sum is refused along with zero and
  // negative ones. This test comes before the clearing, so an unusable readback doesn't clear the
  // statistics either.
  if (!(sums.pixels > 0.0) || !std::isfinite(sums.luminance)) return;
  // The readback that clears isn't counted itself. The learned gains stay; only sums and counts
  // start again.
  if (clearStatistics) {
    statistics.clearSums();
    return;
  }
  const double ratio = sums.luminance / sums.pixels;
  if (depth < RrDepthStatistics::kDepths && ratio > 0.0 && std::isfinite(ratio)) {
    statistics.sum[depth] += ratio;
    ++statistics.count[depth];
  }
}

namespace {

// The mean over n records, record k's first colour at first(k).
template <class First>
std::optional<double> stoppedMean(std::size_t n, First first) {
  // Shared by both record layouts below, which differ only in how record k is found. A record with
  // a non-finite channel is left out of both the sum and the count, so it doesn't pull the mean
  // down. Negative channels count as 0: a colour of (-1, 0.5, 0) contributes 0.7152 * 0.5 =
  // 0.3576.
  double sum = 0.0;
  std::uint64_t counted = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const float* r = first(k);
    if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2])) continue;
    sum += 0.2126 * std::max(0.0f, r[0]) + 0.7152 * std::max(0.0f, r[1]) + 0.0722 * std::max(0.0f, r[2]);
    ++counted;
  }
  // Keeps an empty or wholly non-finite image from dividing by zero, and lets the caller tell
  // "nothing measured" from a black image, whose mean is 0.
  if (counted == 0) return std::nullopt;
  return sum / static_cast<double>(counted);
}

}  // namespace

std::optional<double> rrStoppedMean(const std::vector<std::array<float, 21>>& records) {
  return stoppedMean(records.size(), [&](std::size_t k) { return records[k].data(); });
}

std::optional<double> rrStoppedMeanOfPixels(const std::vector<float>& pixels) {
  // Record k starts at float 21 k; those with a whole first pixel are the (size + 18) / 21 first ones.
  return stoppedMean((pixels.size() + 18) / 21, [&](std::size_t k) { return pixels.data() + k * 21; });
}

// Compares the still image's mean with the mean measured at each depth. With a sum of 1.2 over 3
// readbacks the measured mean is 0.4; a stopped mean of 0.6 gives the ratio 1.5, and a gain of 1
// moves to 0.5 * 1 + 0.5 * 1.5 = 1.25. The sums stay as they are, so another call with the same
// numbers moves the gain further towards the ratio.
int updateRrDepthGains(RrDepthStatistics& statistics, double stoppedMean, std::uint32_t pathDepth) {
  int changed = 0;
  for (std::uint32_t k = 0; k < RrDepthStatistics::kDepths && k < pathDepth; ++k) {
    if (statistics.count[k] < 3) continue;
    const double m = statistics.sum[k] / statistics.count[k];
    if (!(m > 0.0)) continue;
    const double ratio = stoppedMean / m;
    // A ratio outside this range leaves the gain untouched rather than being clamped into it; the
    // negated form also refuses NaN.
    if (!(ratio > 0.5 && ratio <= 4.0)) continue;
    const double gain = 0.5 * statistics.gain[k] + 0.5 * ratio;
    // The limits apply to the halved step, not to the ratio: from a gain of 1, a ratio of 4 gives
    // 2.5 and is cut to 1.8, while 0.6 gives 0.8 and is raised to 0.95. The depth counts as
    // changed even when the clamp returns the old value.
    statistics.gain[k] = static_cast<float>(std::clamp(gain, 0.95, 1.8));
    ++changed;
  }
  return changed;
}

std::string rrDepthMatchLine(const RrDepthStatistics& statistics, double stoppedMean, std::uint32_t pathDepth) {
  std::string line = "RR DEPTH MATCH stopped_mean=" + platform::formatGeneral(stoppedMean);
  for (std::uint32_t k = 0; k < RrDepthStatistics::kDepths && k < pathDepth; ++k) {
    // The same threshold of three readbacks as in updateRrDepthGains. A depth whose ratio was
    // refused there is still listed, with its unchanged gain.
    if (statistics.count[k] <= 2) continue;
    const std::string depth = platform::formatUInt(k);
    line += " depth" + depth + "_mean=" + platform::formatGeneral(statistics.sum[k] / statistics.count[k]) +
            " frames=" + platform::formatUInt(statistics.count[k]) + " gain" + depth + "=" +
            platform::formatGeneral(statistics.gain[k]);
  }
  return line;
}

ComPtr<ID3D12RootSignature> makeRrEnergyRootSignature(ID3D12Device* device) {
  D3D12_DESCRIPTOR_RANGE range{D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 8, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[4]{};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // The size is given in 32-bit values, so the root signature follows the struct when a field is
  // added; the kernels' own layout has to be changed with it.
  parameters[0].Constants = {0, 0, sizeof(kernels::RrEnergyConstants) / 4};
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[1].DescriptorTable = {1, &range};
  parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  parameters[2].Descriptor = {8, 0};
  parameters[3].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  parameters[3].Descriptor = {9, 0};
  const D3D12_ROOT_SIGNATURE_DESC desc{4, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ComPtr<ID3DBlob> blob, error;
  throwIfFailed(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, blob.GetAddressOf(), error.GetAddressOf()),
                "RR energy root signature");
  ComPtr<ID3D12RootSignature> root;
  throwIfFailed(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                            IID_PPV_ARGS(root.GetAddressOf())),
                "RR energy root");
  return root;
}

// The caller's descriptor heap, compute root signature, root arguments and pipeline are replaced
// and not restored, so whoever records compute work after this has to bind its own again. Tiles
// and cells must already be in the unordered access state.
void recordRrEnergyDispatches(ID3D12GraphicsCommandList* list, const RrEnergyPassObjects& passes,
                              ID3D12DescriptorHeap* heap, const kernels::RrEnergyConstants& constants,
                              ID3D12Resource* tiles, ID3D12Resource* cells, ID3D12Resource* output) {
  ID3D12DescriptorHeap* heaps[] = {heap};
  list->SetDescriptorHeaps(1, heaps);
  // Set before the root arguments, because a change of root signature invalidates those bound
  // earlier.
  list->SetComputeRootSignature(passes.root.Get());
  list->SetComputeRoot32BitConstants(0, sizeof(constants) / 4, &constants, 0);
  list->SetComputeRootDescriptorTable(1, heap->GetGPUDescriptorHandleForHeapStart());
  list->SetComputeRootUnorderedAccessView(2, tiles->GetGPUVirtualAddress());
  list->SetComputeRootUnorderedAccessView(3, cells->GetGPUVirtualAddress());
  // Waits for all earlier unordered access writes, since the cells pass reads images that previous
  // work on the list may have written.
  D3D12_RESOURCE_BARRIER barrier = uavBarrierOf(nullptr);
  list->ResourceBarrier(1, &barrier);
  list->SetPipelineState(passes.cells.Get());
  // The group count is the maximum grid, independent of the grid in the constants, which the
  // kernel gets separately.
  list->Dispatch(kernels::kRrEnergyMaxColumns, kernels::kRrEnergyMaxRows, 1);
  // Each pass uses what the one before it wrote, so the cells have to be finished before the tiles
  // pass and the tiles before the apply pass. Without these barriers the GPU may overlap the
  // dispatches.
  barrier = uavBarrierOf(cells);
  list->ResourceBarrier(1, &barrier);
  list->SetPipelineState(passes.tiles.Get());
  list->Dispatch(1, 1, 1);
  barrier = uavBarrierOf(tiles);
  list->ResourceBarrier(1, &barrier);
  list->SetPipelineState(passes.apply.Get());
  list->Dispatch(groupsOf(constants.outputWidth), groupsOf(constants.outputHeight), 1);
  barrier = uavBarrierOf(output);
  list->ResourceBarrier(1, &barrier);
}

void writeRrEnergyOutputView(ID3D12Device* device, ID3D12Resource* output, D3D12_CPU_DESCRIPTOR_HANDLE at) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  view.Texture2D = {0, 0};
  device->CreateUnorderedAccessView(output, nullptr, &view, at);
}

// Builds everything on first use. The root signature in rrEnergyPasses marks the work as done,
// which is why the finished set is moved in last: if a step throws, the mark stays empty and the
// next call starts over.
bool Renderer::ensureRrEnergyResources() {
  if (rrEnergyPasses.root) return true;
  static constexpr const char* kFiles[] = {"rr-energy-cells.dxil", "rr-energy-tiles.dxil", "rr-energy-apply.dxil"};
  for (const char* name : kFiles) {
    const fs::path file = kernelFolder / name;
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    // A missing file or one that isn't a regular file turns the passes off through
    // rrEnergyMissing, which recordRrEnergy tests first, so the line is logged once and not per
    // frame. Not found is tested before the error code because status may set both. Other errors,
    // such as denied access, raise instead.
    if (status.type() == fs::file_type::not_found || (!error && status.type() != fs::file_type::regular)) {
      rrEnergyMissing = true;
      platform::writeErrorLine(std::string("RR ENERGY passes missing (") + name + "): DLSS-RR output shown as it is");
      return false;
    }
    if (error) throw fs::filesystem_error("status", file, error);
  }
  RrEnergyPassObjects passes;
  passes.root = makeRrEnergyRootSignature(device.Get());
  const auto pipeline = [&](const char* name) {
    // The bytecode is only pointed to by the description, so this string has to live until the
    // pipeline has been created.
    const std::string bytes = platform::readFile(kernelFolder / name, kMaxKernelBytes);
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = passes.root.Get();
    desc.CS = {bytes.data(), bytes.size()};
    ComPtr<ID3D12PipelineState> p;
    throwIfFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(p.GetAddressOf())), "RR energy pipeline");
    return p;
  };
  passes.cells = pipeline(kFiles[0]);
  passes.tiles = pipeline(kFiles[1]);
  passes.apply = pipeline(kFiles[2]);
  createBuffer(rrEnergyCells, kernels::kRrEnergyBufferBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "RR energy cells (lane NB)");
  createBuffer(rrEnergyTiles, kernels::kRrEnergyBufferBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "RR energy tiles (lane NB)");
  createBuffer(rrEnergyReadback, kernels::kRrEnergyBufferBytes, D3D12_HEAP_TYPE_READBACK,
               D3D12_RESOURCE_STATE_COPY_DEST, false, "RR energy readback (lane NB)");
  rrEnergyPasses = std::move(passes);
  return true;
}

// Returns whether a pass set was recorded; the caller counts a blend frame down only then. The
// reset argument can be strengthened on the way: new buffers, a new output or changed settings
// each force it, as the accumulated history no longer fits them.
bool Renderer::recordRrEnergy(std::uint32_t traceWidth, std::uint32_t traceHeight, bool reset, std::uint32_t depth,
                              bool clearStatistics) {
  // Resources.
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  if (rrEnergyMissing || !upscaler->output() || !rr || !rr->inputsHeap() || !rr->feature()) return false;
  if (!rrEnergyPasses.root) {
    if (!ensureRrEnergyResources()) return false;
    reset = true;
  }
  // One pass set: 1. the output's view, 2. the settings, 3. a pending readback.
  if (rrEnergyOutputViewFor != upscaler->output()) {
    const D3D12_CPU_DESCRIPTOR_HANDLE first = rr->inputsHeap()->GetCPUDescriptorHandleForHeapStart();
    const std::uint32_t increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    writeRrEnergyOutputView(device.Get(), upscaler->output(), {first.ptr + std::size_t{kernels::kRrEnergyOutputSlot} * increment});
    rrEnergyOutputViewFor = upscaler->output();
    reset = true;
  }
  if (!(rrEnergySettings == rrEnergyUsedSettings)) {
    rrEnergyUsedSettings = rrEnergySettings;
    reset = true;
  }
  // Taken before a new copy is recorded below, which would overwrite the buffer and the depth and
  // clear flag that belong to the earlier measurement. It also comes before the statistics are
  // dropped, so a late reading can't survive a switched-off depth match.
  processRrEnergyReadback();
  // 4. Without the depth match every depth has the gain 1 and no statistics.
  if (!rrEnergySettings.depthMatch) rrDepthStatistics = RrDepthStatistics{};
  // 5. The depth gain of the blend.
  const float depthGain = depth >= 1 && depth <= 8 ? rrDepthStatistics.gain[depth] : 1.0f;
  // A reset ends a running blend, and with the count at 0 the next line takes up the current depth
  // gain. During a blend the gain stays as it was at the start, so learning a new one doesn't
  // cause a jump in brightness halfway through.
  if (reset) rrEnergyBlendFrames = 0;
  if (rrEnergyBlendFrames == 0) rrEnergyGain = depthGain;
  // 6, 7. The constants and the three dispatches.
  const auto [outW, outH] = frameOutputSize();
  const kernels::RrEnergyConstants constants = makeRrEnergyConstants(
      rrEnergySettings, traceWidth, traceHeight, outW, outH, reset, rrEnergyBlendFrames, rrEnergyGain);
  recordRrEnergyDispatches(commandList.Get(), rrEnergyPasses, rr->inputsHeap(), constants, rrEnergyTiles.Get(),
                           rrEnergyCells.Get(), upscaler->output());
  // 8. The measured energy goes back to the host at the start of a blend.
  if (rrEnergyBlendFrames == 0 && rrEnergySettings.depthMatch && depth != 0) {
    // The transition makes the copy wait for the kernels' writes, and the one after it restores
    // the state the next pass set expects. The readback buffer needs none, as it stays a copy
    // destination.
    transitionResource(rrEnergyCells.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    commandList->CopyBufferRegion(rrEnergyReadback.Get(), 0, rrEnergyCells.Get(), 0, kernels::kRrEnergyBufferBytes);
    transitionResource(rrEnergyCells.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    // The depth and clear flag are stored with the copy because the result is read later, when the
    // frame's own values may have changed.
    rrEnergyReadbackPending = true;
    rrEnergyReadbackDepth = depth;
    rrEnergyReadbackClears = clearStatistics;
  }
  return true;
}

// Nothing here waits for the GPU, so the copy must have finished executing before this is called.
// The pending flag is dropped first, so that one copy is counted at most once even though both
// recordRrEnergy and matchRrDepthGains call this.
void Renderer::processRrEnergyReadback() {
  if (!rrEnergyReadbackPending || !rrEnergyReadback) return;
  rrEnergyReadbackPending = false;
  const D3D12_RANGE readRange{0, kernels::kRrEnergyBufferBytes};
  void* mapped = nullptr;
  throwIfFailed(rrEnergyReadback->Map(0, &readRange, &mapped), "RR energy readback");
  const RrEnergySums sums = sumRrEnergyCells(mapped);
  // An empty range tells the driver that the CPU wrote nothing.
  const D3D12_RANGE written{0, 0};
  rrEnergyReadback->Unmap(0, &written);
  addRrEnergyReadback(rrDepthStatistics, sums, rrEnergyReadbackDepth, rrEnergyReadbackClears);
}

bool Renderer::rrDepthMatchActive() const {
  return request_.interactivePerformance && rrEnergySettings.enabled && rrEnergySettings.depthMatch;
}

void Renderer::rrDepthMatch(const std::vector<std::array<float, 21>>& samples, std::uint32_t pathDepth, float exposure) {
  // 1.
  if (!rrDepthMatchActive()) return;
  matchRrDepthGains(rrStoppedMean(samples), pathDepth, exposure);
}

// The pending readback is folded in first, so the last measured frame counts towards the gains,
// and it is consumed even when the still image has no usable mean.
void Renderer::matchRrDepthGains(std::optional<double> mean, std::uint32_t pathDepth, float exposure) {
  processRrEnergyReadback();
  // 2, 3. The still image's mean, bright enough.
  if (!mean) return;
  // An unordered exposure (NaN) fails the test.
  if (std::isnan(exposure) || !(std::exp2(std::clamp(static_cast<double>(exposure), -30.0, 30.0)) * *mean > 0.005)) return;
  // 4, 5.
  if (updateRrDepthGains(rrDepthStatistics, *mean, pathDepth) == 0) return;
  platform::writeLogLine(rrDepthMatchLine(rrDepthStatistics, *mean, pathDepth));
}

// Decides the blend count for the frame and has to run before recordFrameRrEnergy, which reads
// both the count and rrEnergyRestingFrame. With rrEnergyRest set, a rest frame is treated like any
// other.
void Renderer::noteRrEnergyFrame(const FrameDecisions& frame, bool finalDepthChanged, bool restOnly) {
  const bool resting = restOnly && !rrEnergyRest;
  // The move to rest final depth with the history kept blends the correction out over 12 passes.
  static const bool keepStillHistory = unlessZero("HALVANE_RR_KEEP_STILL_HISTORY");
  if (finalDepthChanged && restOnly && keepStillHistory && frame.dlssRr && !frame.cameraChanged &&
      !frame.settingsChanged && !frame.objectMoved) {
    // Starts the blend only if the previous frame used the reconstruction too, as otherwise there
    // is no corrected picture to fade from.
    if (!rrEnergyRest && dlssRrUsedPrevious()) rrEnergyBlendFrames = kBlendFrames;
  }
  // A blend survives only on resting reconstruction frames in which nothing changed. The count set
  // just above passes this test, because its conditions already include all of these.
  if (!(resting && frame.dlssRr) || frame.cameraChanged || frame.objectMoved || frame.settingsChanged) {
    rrEnergyBlendFrames = 0;
  }
  rrEnergyRestingFrame = resting;
}

// Called once the frame's reconstruction has been recorded or skipped. A missing evaluation or a
// lost history ends the blend even when the passes are switched off, so no stale count is left for
// a later frame.
void Renderer::recordFrameRrEnergy(const FrameDecisions& frame, bool evaluated, bool historyReset) {
  if (!evaluated || historyReset) rrEnergyBlendFrames = 0;
  if (!evaluated || !request_.interactivePerformance || !rrEnergySettings.enabled || frame.highQuality) return;
  // A resting frame whose blend has run out, or was not started, records no passes, and the
  // reconstruction's output stays uncorrected. The reset is carried to the next pass set because
  // the energy history has a gap by then.
  if (rrEnergyRestingFrame && rrEnergyBlendFrames == 0) {
    rrEnergyCarriedReset = true;
    return;
  }
  const bool reset = historyReset || rrEnergyCarriedReset;
  rrEnergyCarriedReset = false;
  if (recordRrEnergy(frame.traceWidth, frame.traceHeight, reset, rendererPathDepth, frame.cameraMoved) &&
      rrEnergyBlendFrames > 0) {
    --rrEnergyBlendFrames;
  }
}
