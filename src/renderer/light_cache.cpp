// The light cache: its tuning record, its pass resources (root signature, the begin and resolve
// pipelines, the cache buffer and its trace view, the statistics readback), the two passes that
// bracket a frame's trace, the frames' state and the statistics log.

#include "renderer/light_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "gpu/failure.h"
#include "platform/environment.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cache_passes.h"

namespace {
namespace light_cache_local {

// True unless the variable is exactly "0"; unset keeps the default.
bool notZero(std::string_view name, bool defaultValue) {
  const std::optional<std::string> text = platform::environmentValue(name);
  // Words such as "off" or "false" count as true here, because the text is compared with "0" and
  // nothing else.
  return text ? *text != "0" : defaultValue;
}

constexpr std::uint32_t kThreadsPerGroup = 256;

// Rounds up, so a cell count that is no multiple of 256 still gets a last, partly used group. The
// default 2^20 cells give (1048576 + 255) / 256 = 4096 groups.
std::uint32_t tableGroups(std::int32_t cellCountLog2) {
  return static_cast<std::uint32_t>(((std::uint64_t{1} << cellCountLog2) + kThreadsPerGroup - 1) / kThreadsPerGroup);
}

}  // namespace light_cache_local
}  // namespace

LightCacheSettings readLightCacheSettings() {
  LightCacheSettings s;
  s.viewportEnabled = light_cache_local::notZero("HALVANE_LIGHT_CACHE", false);
  s.finalsEnabled = platform::environmentValue("HALVANE_FINAL_LIGHT_CACHE").value_or("") == "1";
  const std::string viewport = platform::environmentValue("HALVANE_LIGHT_CACHE").value_or("");
  // The viewport variable can turn on finals too: a text holding "finals" is not "0", so it
  // enables both. This line can switch finals on but does not undo the line that read their own
  // variable.
  if (viewport.size() >= 6 && viewport.find("finals") != std::string::npos) s.finalsEnabled = true;
  s.logEnabled = light_cache_local::notZero("HALVANE_LIGHT_CACHE_LOG", false);
  s.cellSize = cache_passes::decimalSetting("HALVANE_LIGHT_CACHE_CELL", s.cellSize, 2.0f, 256.0f);
  s.updateRate = cache_passes::decimalSetting("HALVANE_LIGHT_CACHE_UPDATE", s.updateRate, 0.0f, 1.0f);
  s.footprintScale = cache_passes::decimalSetting("HALVANE_LIGHT_CACHE_FOOTPRINT", s.footprintScale, 0.0f, 64.0f);
  s.radianceClamp = cache_passes::decimalSetting("HALVANE_LIGHT_CACHE_CLAMP", s.radianceClamp, 1.0f, 8192.0f);
  s.minSamples = cache_passes::integerSetting("HALVANE_LIGHT_CACHE_MIN_SAMPLES", s.minSamples, 1, 65535);
  s.maxCount = cache_passes::integerSetting("HALVANE_LIGHT_CACHE_MAX_COUNT", s.maxCount, 1, 65535);
  s.maxSamples = cache_passes::integerSetting("HALVANE_LIGHT_CACHE_MAX_SAMPLES", s.maxSamples, 0, INT32_MAX);
  s.hardCap = cache_passes::integerSetting("HALVANE_LIGHT_CACHE_HARD_CAP", s.hardCap, 0, 15);
  return s;
}

std::uint64_t lightCacheBufferBytes(const LightCacheSettings& settings) {
  return (std::uint64_t{1} << settings.cellCountLog2) * kernels::kLightCacheCellBytes + kernels::kLightCacheHeaderBytes;
}

float lightCacheRadianceScale(float exposure) {
  // Tested before the clamp because std::clamp hands a NaN straight through.
  if (!std::isfinite(exposure)) return 512.0f;
  // Exposure 2 gives 2048. The limits keep the result between 2^-21 and 2^39, well inside a
  // float's range.
  return 512.0f * std::exp2(std::clamp(exposure, -30.0f, 30.0f));
}

kernels::LightCacheConstants makeLightCacheConstants(const LightCacheSettings& settings, float exposure,
                                                     std::uint32_t mode, std::uint32_t capLevel) {
  kernels::LightCacheConstants c;
  // Bits 0 and 1 are set in every pass, bit 2 follows the log switch and bits 8 to 11 hold the cap
  // level. With logging on and level 3 the word is 0x307; without the limit of 15 a larger level
  // would spill into bit 12 and above.
  c.flags = 1u | 2u | (settings.logEnabled ? 4u : 0u) | (std::min(capLevel, 15u) << 8);
  // Usable as an index mask because the cell count is a power of two: 2^20 cells give 0xFFFFF.
  c.cellMask = static_cast<std::uint32_t>((std::uint64_t{1} << settings.cellCountLog2) - 1);
  c.radianceScale = lightCacheRadianceScale(exposure);
  c.cellSize = settings.cellSize;
  c.minCellMetres = settings.minCellMetres;
  c.minSamples = static_cast<std::uint32_t>(settings.minSamples);
  c.updateRate = settings.updateRate;
  c.footprintScale = settings.footprintScale;
  // Scaled by the plain 512 and not by the frame's radiance scale, so this limit does not move
  // with the exposure; the default 256 becomes 131072.
  c.radianceClamp = settings.radianceClamp * 512.0f;
  c.maxCount = static_cast<std::uint32_t>(settings.maxCount);
  c.staleFrames = static_cast<std::uint32_t>(settings.staleFrames);
  c.mode = mode;
  return c;
}

bool LightCache::ensureResources(const cache_passes::PassHost& host) {
  // Slot 0 carries the missing flag of the shared passes, whichever trace variant is in use.
  KernelFamilySlot& slot = slots_[0];
  // 1, 2. The pass kernels, the root signature and the pipelines.
  if (!pipelines_.root &&
      !cache_passes::makePassPipelines(pipelines_, host.device, host.kernelFolder, "light-cache", "Light cache")) {
    if (!slot.missing) platform::writeErrorLine("LIGHT CACHE passes missing: the viewport traces without the light cache");
    slot.missing = true;
    return false;
  }
  // 3, 4. The buffers.
  const std::uint64_t size = lightCacheBufferBytes(settings_);
  // Only the width is compared: a changed cell count leads to a new buffer, while a match keeps
  // the cells and the state flags as they are.
  if (buffer_ && buffer_->GetDesc().Width == size) return true;
  host.createBuffer(buffer_, size, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                    "Light cache (lane LC)");
  // Holds just the header, whose size does not depend on the cell count, so one made earlier
  // serves a resized cache too.
  if (!statistics_) {
    host.createBuffer(statistics_, kernels::kLightCacheHeaderBytes, D3D12_HEAP_TYPE_READBACK,
                      D3D12_RESOURCE_STATE_COPY_DEST, false, "Light cache statistics");
  }
  // After a reallocation the trace's table would still describe the previous buffer, so the view
  // is written again.
  cache_passes::writeRawView(host.device, buffer_.Get(), host.traceSlot(kernels::kLightCacheDescriptor));
  // The cells of a new buffer have not been set up; clearing this makes the next recordBegin
  // choose mode 2.
  initialised_ = false;
  platform::writeLogLine("LIGHT CACHE allocated cells=" + platform::formatUInt(std::uint64_t{1} << settings_.cellCountLog2) +
                         " mb=" + platform::formatUInt(size >> 20));
  return true;
}

bool LightCache::active(bool idle, bool highQuality, std::int32_t element) const {
  if (element != 0) return false;
  if (highQuality) return settings_.finalsEnabled;
  return settings_.viewportEnabled && !idle;
}

bool LightCache::pastSampleLimit(std::uint32_t sampleCount) const {
  // The comparison is strict: with a limit of 64, a count of 64 is still within it and 65 is past
  // it.
  return settings_.maxSamples > 0 && sampleCount > static_cast<std::uint32_t>(settings_.maxSamples);
}

void LightCache::noteRefusal(std::uint8_t reason) {
  // Reasons are single bits, so one byte remembers them: after 1 and 4 it holds 5, and reason 2
  // still gets its line.
  if ((refusalsLogged_ & reason) != 0) return;
  refusalsLogged_ |= reason;
  platform::writeLogLine(reason == 1   ? "LIGHT CACHE off while caustics are on"
                         : reason == 2 ? "LIGHT CACHE off while the section plane is on"
                                       : "LIGHT CACHE off while fog or aerial perspective is on");
}

// Compares with the states of the previous call and then replaces them, so it must run once per
// frame; a second call with the same states would report no change.
LightCache::Turn LightCache::turn(bool on, bool navigationOn, bool pastLimit, bool idle) {
  Turn t;
  t.navigationRestart = navigationOn != navigationWasOn_ && !idle;
  navigationWasOn_ = navigationOn;
  // Going off past the sample limit keeps what has accumulated. Going on restarts whatever
  // pastLimit says, because wasOn_ is then false.
  t.restart = on != wasOn_ && !(wasOn_ && pastLimit);
  wasOn_ = on;
  return t;
}

void LightCache::recordPass(ID3D12GraphicsCommandList* list, ID3D12PipelineState* pipeline,
                            const kernels::LightCacheConstants& constants, std::uint32_t groups) {
  // The root signature is set first because the constants and the buffer below are bound against
  // it. The count of 12 must match the 32-bit fields of LightCacheConstants.
  list->SetComputeRootSignature(pipelines_.root.Get());
  list->SetComputeRoot32BitConstants(0, 12, &constants, 0);
  list->SetComputeRootUnorderedAccessView(1, buffer_->GetGPUVirtualAddress());
  list->SetPipelineState(pipeline);
  list->Dispatch(groups, 1, 1);
}

void LightCache::recordBegin(const cache_passes::PassHost& host, float exposure) {
  // Initialisation outranks a reset request. Modes 1 and 2 cover the whole table and also satisfy
  // a pending reset, which is why both flags are settled below.
  const std::uint32_t mode = !initialised_ ? 2u : resetRequested_ ? 1u : 0u;
  const kernels::LightCacheConstants constants = makeLightCacheConstants(settings_, exposure, mode, capLevel_);
  recordPass(host.list, pipelines_.begin.Get(), constants, mode != 0 ? light_cache_local::tableGroups(settings_.cellCountLog2) : 1u);
  // Makes the trace wait for this pass's writes to the buffer.
  d3d12::uavBarrier(host.list, buffer_.Get());
  initialised_ = true;
  resetRequested_ = false;
}

void LightCache::recordResolve(const cache_passes::PassHost& host, float exposure) {
  ID3D12GraphicsCommandList* list = host.list;
  // Cache writes made by the trace must land before the resolve works on the cells.
  d3d12::uavBarrier(list, buffer_.Get());
  const kernels::LightCacheConstants constants = makeLightCacheConstants(settings_, exposure, 0, 0);
  recordPass(list, pipelines_.resolve.Get(), constants, light_cache_local::tableGroups(settings_.cellCountLog2));
  ++resolveCount_;
  // Copies on resolves 1, 31, 61 and so on, so the first resolve already yields a line.
  if (settings_.logEnabled && resolveCount_ % 30 == 1) {
    d3d12::uavBarrier(list, buffer_.Get());
    d3d12::transition(list, buffer_.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->CopyBufferRegion(statistics_.Get(), 0, buffer_.Get(), 0, kernels::kLightCacheHeaderBytes);
    // Returned to the state in which recordPass binds the buffer for the next pass.
    d3d12::transition(list, buffer_.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    statisticsPending_ = true;
  }
}

void LightCache::logStatistics() {
  if (!statisticsPending_) return;
  // Cleared before the map, so a map that fails is not tried again until another resolve has
  // copied statistics.
  statisticsPending_ = false;
  const D3D12_RANGE readRange{0, kernels::kLightCacheHeaderBytes};
  void* mapped = nullptr;
  throwIfFailed(statistics_->Map(0, &readRange, &mapped), "Light cache statistics");
  std::uint32_t counters[6];
  std::memcpy(counters, static_cast<const std::uint8_t*>(mapped) + kernels::kLightCacheCounterOffset, sizeof(counters));
  const D3D12_RANGE written{0, 0};
  statistics_->Unmap(0, &written);
  // The frame value is the number of resolves so far, and the counters are printed in a different
  // order from the one they are stored in.
  platform::writeLogLine("LIGHT CACHE frame=" + platform::formatUInt(resolveCount_) +
                         " cells=" + platform::formatUInt(counters[4]) + " mature=" + platform::formatUInt(counters[5]) +
                         " ended=" + platform::formatUInt(counters[0]) + " update=" + platform::formatUInt(counters[1]) +
                         " miss=" + platform::formatUInt(counters[2]) + " writes=" + platform::formatUInt(counters[3]));
}
