// The light cache: its tuning record, its pass resources (root signature, the begin and resolve
// pipelines, the cache buffer and its trace view, the statistics readback), the two passes that
// bracket a frame's trace and the statistics log. The frame's choice of the cache is at the end.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "gpu/failure.h"
#include "gpu/kernel_sets.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cache_passes.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "renderer/renderer.h"

namespace {

namespace fs = std::filesystem;

// True unless the variable is exactly "0"; unset keeps the default.
bool notZero(std::string_view name, bool defaultValue) {
  // Only the exact text 0 turns a switch off, so "00", "false" and "off" all leave it on.
  const std::optional<std::string> text = platform::environmentValue(name);
  return text ? *text != "0" : defaultValue;
}

constexpr std::uint32_t kThreadsPerGroup = 256;

// Rounds up so that a table smaller than one group still gets a dispatch: 20 gives 1048576 cells
// and 4096 groups, 4 gives 16 cells and (16 + 255) / 256 = 1 group.
std::uint32_t tableGroups(std::int32_t cellCountLog2) {
  return static_cast<std::uint32_t>(((std::uint64_t{1} << cellCountLog2) + kThreadsPerGroup - 1) / kThreadsPerGroup);
}

}  // namespace

LightCacheSettings readLightCacheSettings() {
  LightCacheSettings s;
  // A value that contains "finals" is not 0 either, so it turns on the viewport's cache as well as
  // that of the final renders.
  s.viewportEnabled = notZero("HALVANE_LIGHT_CACHE", false);
  // Unlike the notZero switches this one needs exactly 1; the check below can turn it on but not
  // off again.
  s.finalsEnabled = platform::environmentValue("HALVANE_FINAL_LIGHT_CACHE").value_or("") == "1";
  const std::string viewport = platform::environmentValue("HALVANE_LIGHT_CACHE").value_or("");
  if (viewport.size() >= 6 && viewport.find("finals") != std::string::npos) s.finalsEnabled = true;
  s.logEnabled = notZero("HALVANE_LIGHT_CACHE_LOG", false);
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

// The 64-bit shift keeps large tables from wrapping. ensureLightCacheResources compares the result
// with the width of the existing buffer, so both must come from this one formula.
std::uint64_t lightCacheBufferBytes(const LightCacheSettings& settings) {
  return (std::uint64_t{1} << settings.cellCountLog2) * kernels::kLightCacheCellBytes + kernels::kLightCacheHeaderBytes;
}

float lightCacheRadianceScale(float exposure) {
  // A NaN or infinity would otherwise spread into the constants. It is treated like exposure 0,
  // which also gives 512; exposure 1 gives 1024 and -1 gives 256.
  if (!std::isfinite(exposure)) return 512.0f;
  return 512.0f * std::exp2(std::clamp(exposure, -30.0f, 30.0f));
}

kernels::LightCacheConstants makeLightCacheConstants(const LightCacheSettings& settings, float exposure,
                                                     std::uint32_t mode, std::uint32_t capLevel) {
  kernels::LightCacheConstants c;
  // The cap level sits in bits 8 to 11 above the flag bits: cap 3 with the log on gives 1 + 2 + 4
  // + 0x300 = 0x307. Without the limit of 15 a larger cap would spill into bit 12.
  c.flags = 1u | 2u | (settings.logEnabled ? 4u : 0u) | (std::min(capLevel, 15u) << 8);
  // A power-of-two table lets a mask stand in for a modulo: 20 gives 0xFFFFF.
  c.cellMask = static_cast<std::uint32_t>((std::uint64_t{1} << settings.cellCountLog2) - 1);
  c.radianceScale = lightCacheRadianceScale(exposure);
  c.cellSize = settings.cellSize;
  c.minCellMetres = settings.minCellMetres;
  c.minSamples = static_cast<std::uint32_t>(settings.minSamples);
  c.updateRate = settings.updateRate;
  c.footprintScale = settings.footprintScale;
  // Uses the fixed factor 512, not the exposure's scale, so the default 256 becomes 131072 at any
  // exposure.
  c.radianceClamp = settings.radianceClamp * 512.0f;
  c.maxCount = static_cast<std::uint32_t>(settings.maxCount);
  c.staleFrames = static_cast<std::uint32_t>(settings.staleFrames);
  c.mode = mode;
  return c;
}

ComPtr<ID3D12PipelineState> Renderer::createLightCachePipeline(const fs::path& file) {
  return cache_passes::makePipeline(device.Get(), lightCacheRootSignature.Get(), file, "Light cache pipeline");
}

bool Renderer::ensureLightCacheResources() {
  // Slot 0's missing flag keeps the error to one line, although the files are looked for again
  // whenever this point is reached without a root signature.
  KernelFamilySlot& slot = lightCacheSlots[0];
  // 1. The pass kernels.
  if (!lightCacheRootSignature) {
    const fs::path begin = kernelFolder / "light-cache-begin.dxil", resolve = kernelFolder / "light-cache-resolve.dxil";
    if (!gpu::isKernelFilePresent(begin) || !gpu::isKernelFilePresent(resolve)) {
      if (!slot.missing) platform::writeErrorLine("LIGHT CACHE passes missing: the viewport traces without the light cache");
      slot.missing = true;
      return false;
    }
    // 2. Root signature and pipelines.
    lightCacheRootSignature =
        cache_passes::makeRootSignature(device.Get(), "Light cache root signature", "Light cache root");
    lightCacheBeginPipeline = createLightCachePipeline(begin);
    lightCacheResolvePipeline = createLightCachePipeline(resolve);
  }
  // 3, 4. The buffers.
  const std::uint64_t size = lightCacheBufferBytes(lightCacheSettings);
  // A buffer of the right size keeps its cells from frame to frame; the steps below run for the
  // first use or a changed size.
  if (lightCacheBuffer && lightCacheBuffer->GetDesc().Width == size) return true;
  createBuffer(lightCacheBuffer, size, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
               "Light cache (lane LC)");
  if (!lightCacheStatistics) {
    createBuffer(lightCacheStatistics, kernels::kLightCacheHeaderBytes, D3D12_HEAP_TYPE_READBACK,
                 D3D12_RESOURCE_STATE_COPY_DEST, false, "Light cache statistics");
  }
  // The view names one particular buffer, so it has to be written again whenever the buffer is
  // replaced.
  cache_passes::writeRawView(device.Get(), lightCacheBuffer.Get(),
                             uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + kernels::kLightCacheDescriptor));
  // Makes the next begin pass run in mode 2 over the whole table instead of building on cells that
  // were never set up.
  lightCacheInitialised = false;
  platform::writeLogLine("LIGHT CACHE allocated cells=" +
                         platform::formatUInt(std::uint64_t{1} << lightCacheSettings.cellCountLog2) +
                         " mb=" + platform::formatUInt(size >> 20));
  return true;
}

// A high-quality frame follows the finals switch even when idle; other frames follow the viewport
// switch and drop the cache once idle. A selected render element rules out both.
bool Renderer::lightCacheActive(bool idle) const {
  if (elements.selected != 0) return false;
  if (request_.highQualityFrame) return lightCacheSettings.finalsEnabled;
  return lightCacheSettings.viewportEnabled && !idle;
}

// Leaves the light cache's root signature and pipeline on the command list, so whatever is
// recorded next has to set its own.
void Renderer::recordLightCachePass(ID3D12PipelineState* pipeline, const kernels::LightCacheConstants& constants,
                                    std::uint32_t groups) {
  commandList->SetComputeRootSignature(lightCacheRootSignature.Get());
  commandList->SetComputeRoot32BitConstants(0, 12, &constants, 0);
  commandList->SetComputeRootUnorderedAccessView(1, lightCacheBuffer->GetGPUVirtualAddress());
  commandList->SetPipelineState(pipeline);
  commandList->Dispatch(groups, 1, 1);
}

void Renderer::recordLightCacheBegin(float exposure) {
  // A fresh buffer outranks a requested reset: 2 for a table not yet set up, 1 for a reset, 0 for
  // an ordinary frame. Modes 1 and 2 visit every cell, mode 0 needs a single group.
  const std::uint32_t mode = !lightCacheInitialised ? 2u : lightCacheResetRequested ? 1u : 0u;
  const kernels::LightCacheConstants constants =
      makeLightCacheConstants(lightCacheSettings, exposure, mode, lightCacheCapLevel);
  recordLightCachePass(lightCacheBeginPipeline.Get(), constants,
                       mode != 0 ? tableGroups(lightCacheSettings.cellCountLog2) : 1u);
  // The trace that follows must see the finished begin pass.
  uavBarrier(lightCacheBuffer.Get());
  lightCacheInitialised = true;
  lightCacheResetRequested = false;
}

void Renderer::recordLightCacheResolve(float exposure) {
  // Waits for the cells written by the trace before the resolve pass reads them.
  uavBarrier(lightCacheBuffer.Get());
  const kernels::LightCacheConstants constants = makeLightCacheConstants(lightCacheSettings, exposure, 0, 0);
  recordLightCachePass(lightCacheResolvePipeline.Get(), constants, tableGroups(lightCacheSettings.cellCountLog2));
  ++lightCacheResolveCount;
  // Copies the header on resolves 1, 31, 61 and so on, so that logging costs a readback only now
  // and then.
  if (lightCacheSettings.logEnabled && lightCacheResolveCount % 30 == 1) {
    uavBarrier(lightCacheBuffer.Get());
    transitionResource(lightCacheBuffer.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    commandList->CopyBufferRegion(lightCacheStatistics.Get(), 0, lightCacheBuffer.Get(), 0,
                                  kernels::kLightCacheHeaderBytes);
    transitionResource(lightCacheBuffer.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    lightCacheStatisticsPending = true;
  }
}

// Call this after the GPU has finished the list with the copy; the pending flag shows that a copy
// was recorded, not that it has run.
void Renderer::logLightCacheStatistics() {
  if (!lightCacheStatisticsPending) return;
  lightCacheStatisticsPending = false;
  const D3D12_RANGE readRange{0, kernels::kLightCacheHeaderBytes};
  void* mapped = nullptr;
  throwIfFailed(lightCacheStatistics->Map(0, &readRange, &mapped), "Light cache statistics");
  std::uint32_t counters[6];
  std::memcpy(counters, static_cast<const std::uint8_t*>(mapped) + kernels::kLightCacheCounterOffset, sizeof(counters));
  // An empty range tells the driver that the CPU wrote nothing.
  const D3D12_RANGE written{0, 0};
  lightCacheStatistics->Unmap(0, &written);
  platform::writeLogLine("LIGHT CACHE frame=" + platform::formatUInt(lightCacheResolveCount) +
                         " cells=" + platform::formatUInt(counters[4]) + " mature=" + platform::formatUInt(counters[5]) +
                         " ended=" + platform::formatUInt(counters[0]) + " update=" + platform::formatUInt(counters[1]) +
                         " miss=" + platform::formatUInt(counters[2]) + " writes=" + platform::formatUInt(counters[3]));
}

void Renderer::chooseLightCache(FrameDecisions& frame, const LightingSettings& settings, bool allowed) {
  // Starts from no cap so that a navigation or final frame's cap does not carry over;
  // recordLightCacheBegin reads the value chosen here.
  lightCacheCapLevel = 0;
  frame.lightCacheOn = false;
  const std::uint32_t finalDepth = finalPathDepth(settings.pathDepth);
  // Navigation frames use the cache when they trace fewer bounces than the final depth, and they
  // do so without regard to the viewport switch or the sample limit.
  const bool navFrame = allowed && liveHistory && navLightCache && idleFinalDepth && request_.navigationLightCacheGate &&
                        !frame.finalDepthFrame && !frame.highQuality && !frame.idle && frame.panoramaMode == 0 &&
                        elements.selected == 0 && finalDepth > frame.pathDepth;
  // With a limit of 64, sample 64 still uses the cache and sample 65 does not; 0 means no limit.
  const bool pastLimit = lightCacheSettings.maxSamples > 0 &&
                         sampleCount > static_cast<std::uint32_t>(lightCacheSettings.maxSamples);
  const bool wanted = allowed && (navFrame || (lightCacheActive(frame.idle) && !pastLimit));
  bool on = false;
  // Kernels come first, so no buffer is allocated for a cache that has nothing to trace with.
  if (wanted && frame.recording) on = selectLightCacheKernels(0, frame.highQuality) && ensureLightCacheResources();
  const bool navOn = on && navFrame;

  // Restarts: the navigation state outside idle frames, the on/off state unless the limit ended it.
  if (navOn != lightCacheNavWasOn && !frame.idle) {
    restartAccumulation(frame, "nav-light-cache");
  }
  lightCacheNavWasOn = navOn;
  // When the sample limit ends the cache, the samples gathered so far are kept; a restart would
  // bring the count below the limit and turn the cache on again.
  if (on != lightCacheWasOn && !(lightCacheWasOn && pastLimit)) restartAccumulation(frame, "light-cache");
  lightCacheWasOn = on;
  if (!on) return;

  frame.lightCacheOn = true;
  if (navOn) {
    lightCacheCapLevel = frame.pathDepth;
    rendererPathDepth = 0;
  } else if (frame.highQuality && lightCacheSettings.finalsEnabled) {
    lightCacheCapLevel = static_cast<std::uint32_t>(lightCacheSettings.hardCap);
  }
  frame.lightCacheNavigation = navOn;
  const KernelFamilySlot* slot = &lightCacheSlots[0];
  // Later samples prefer the kernels of slot 1, and stay with slot 0 when those cannot be
  // selected.
  if (sampleCount > 1 && selectLightCacheKernels(1, frame.highQuality)) slot = &lightCacheSlots[1];
  primaryKernel = slot->main.Get();
  if (slot->delta) deltaKernel = slot->delta.Get();
  // Cached light no longer fits a changed scene. The request is held until recordLightCacheBegin
  // turns it into mode 1.
  if (frame.settingsChanged || frame.objectMoved || frame.historyInvalid || materialsUploaded || lightsRebuilt) {
    lightCacheResetRequested = true;
  }
}
