// The NEE visibility cache: its tuning record, its pass resources (root signature, the begin and
// resolve pipelines, the cache buffer and its trace view) and the passes, and when a frame uses it.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "gpu/kernel_sets.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cache_passes.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"

namespace {

namespace fs = std::filesystem;

// The render elements whose final renders keep the cache: Beauty, Lighting, GI, Reflection,
// Refraction, Self-illumination and Specular.
bool lightElement(std::int32_t element) {
  // An id outside 0, 2 to 6 and 12 keeps a high-quality frame off the cache.
  return element == 0 || (element >= 2 && element <= 6) || element == 12;
}

}  // namespace

// An unset variable leaves the record's default in place. The two switches compare with "0" alone,
// so "false" or "off" still turns them on.
NeeVisibilitySettings readNeeVisibilitySettings() {
  NeeVisibilitySettings s;
  if (const std::optional<std::string> v = platform::environmentValue("HALVANE_NEE_VISIBILITY")) s.enabled = *v != "0";
  s.cellSize = cache_passes::decimalSetting("HALVANE_NEE_VISIBILITY_CELL", s.cellSize, 1.0f, 256.0f);
  s.minTries = cache_passes::integerSetting("HALVANE_NEE_VISIBILITY_MIN_TRIES", s.minTries, 1, 60000);
  s.pmin = cache_passes::decimalSetting("HALVANE_NEE_VISIBILITY_PMIN", s.pmin, 0.01f, 1.0f);
  if (const std::optional<std::string> v = platform::environmentValue("HALVANE_NEE_VISIBILITY_LANE")) s.lane = *v != "0";
  s.mask = cache_passes::integerSetting("HALVANE_NEE_VISIBILITY_MASK", s.mask, 0, 31);
  return s;
}

// The one is widened to 64 bits before the shift, so the count and the product stay 64-bit. The
// default 20 gives (1048576 + 4) * 64 = 67109120 bytes.
std::uint64_t neeVisibilityBufferBytes(const NeeVisibilitySettings& settings) {
  return ((std::uint64_t{1} << settings.cellCountLog2) + kernels::kNeeVisibilityHeaderRecords) *
         kernels::kNeeVisibilityRecordBytes;
}

kernels::NeeVisibilityConstants makeNeeVisibilityConstants(const NeeVisibilitySettings& settings, bool begin) {
  kernels::NeeVisibilityConstants c;
  // The lane setting adds the bit of value 4; the two low bits are set either way.
  c.flags = settings.lane ? 7u : 3u;
  // The cell count is a power of two, so count minus one works as an index mask: 20 gives 1048575.
  c.cellMask = static_cast<std::uint32_t>((std::uint64_t{1} << settings.cellCountLog2) - 1);
  c.cellSize = settings.cellSize;
  c.minCellMetres = settings.minCellMetres;
  c.minTries = static_cast<std::uint32_t>(settings.minTries);
  c.pmin = settings.pmin;
  // Capped at the largest 16-bit value; the default 4096 passes unchanged.
  c.tryLimit = static_cast<std::uint32_t>(std::min(settings.tryLimit, 65535));
  c.begin = begin ? 1u : 0u;
  c.mask = static_cast<std::uint32_t>(settings.mask) & 31u;
  return c;
}

// The root signature must exist before this call, since the pipeline is built against it.
ComPtr<ID3D12PipelineState> Renderer::createNeeVisibilityPipeline(const fs::path& file) {
  return cache_passes::makePipeline(device.Get(), neeVisibilityRootSignature.Get(), file, "NEE visibility pipeline");
}

bool Renderer::ensureNeeVisibilityResources() {
  // Once the kernels are found missing, later calls stop here, so the files aren't looked up and
  // the error isn't written every frame.
  if (neeVisibilityMissing) return false;
  if (!neeVisibilityRootSignature) {
    const fs::path begin = kernelFolder / "nee-visibility-begin.dxil";
    const fs::path resolve = kernelFolder / "nee-visibility-resolve.dxil";
    // Both files are checked before anything is made, so one missing kernel leaves no root
    // signature behind to pass the test above.
    if (!gpu::isKernelFilePresent(begin) || !gpu::isKernelFilePresent(resolve)) {
      platform::writeErrorLine("NEE VISIBILITY passes missing: final renders trace every estimator");
      neeVisibilityMissing = true;
      return false;
    }
    neeVisibilityRootSignature =
        cache_passes::makeRootSignature(device.Get(), "NEE visibility root signature", "NEE visibility root");
    neeVisibilityBeginPipeline = createNeeVisibilityPipeline(begin);
    neeVisibilityResolvePipeline = createNeeVisibilityPipeline(resolve);
  }
  const std::uint64_t size = neeVisibilityBufferBytes(neeVisibilitySettings);
  // A buffer of the right size is kept with its contents; only a new one needs its view written
  // and the log line.
  if (neeVisibilityBuffer && neeVisibilityBuffer->GetDesc().Width == size) return true;
  createBuffer(neeVisibilityBuffer, size, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
               "NEE visibility cache (lane RF)");
  // The view names this buffer, so it has to be rewritten whenever the buffer is made again.
  cache_passes::writeRawView(device.Get(), neeVisibilityBuffer.Get(),
                             uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + kernels::kNeeVisibilityDescriptor));
  const std::uint64_t cells = std::uint64_t{1} << neeVisibilitySettings.cellCountLog2;
  // With 64-byte records, 16384 make one mebibyte, hence the shift by 14: 1048580 records log as
  // mb=64.
  platform::writeLogLine("NEE VISIBILITY allocated cells=" + platform::formatUInt(cells) +
                         " mb=" + platform::formatUInt((cells + kernels::kNeeVisibilityHeaderRecords) >> 14) +
                         " cell_pixels=" + platform::formatGeneral(neeVisibilitySettings.cellSize) +
                         " min_tries=" + platform::formatInt(neeVisibilitySettings.minTries) +
                         " pmin=" + platform::formatGeneral(neeVisibilitySettings.pmin));
  return true;
}

// The pass number picks the pipeline, while the begin flag only reaches the kernel through its
// constants. The resources must have been ensured first.
void Renderer::updateNeeVisibilityConstants(bool begin, int pass) {
  const kernels::NeeVisibilityConstants constants = makeNeeVisibilityConstants(neeVisibilitySettings, begin);
  // Earlier writes to the cache must finish before this pass touches it; the barrier at the end
  // does the same for whatever follows.
  uavBarrier(neeVisibilityBuffer.Get());
  // Changing the root signature drops the root arguments bound before, so later work with another
  // one must bind its own again.
  commandList->SetComputeRootSignature(neeVisibilityRootSignature.Get());
  commandList->SetComputeRoot32BitConstants(0, 12, &constants, 0);
  commandList->SetComputeRootUnorderedAccessView(1, neeVisibilityBuffer->GetGPUVirtualAddress());
  commandList->SetPipelineState(pass == 0 ? neeVisibilityBeginPipeline.Get() : neeVisibilityResolvePipeline.Get());
  const std::uint64_t cells = std::uint64_t{1} << neeVisibilitySettings.cellCountLog2;
  // One group covers 256 cells, rounded up: 1048576 cells take 4096 groups. Direct3D 12 allows
  // 65535 groups a dimension, so cellCountLog2 can't exceed 23 here.
  commandList->Dispatch(static_cast<UINT>((cells + 255) / 256), 1, 1);
  uavBarrier(neeVisibilityBuffer.Get());
}

// The resource check comes last in both conditions, so a frame that fails the cheaper tests
// allocates nothing.
bool Renderer::neeVisibilityActive(const FrameDecisions& frame) {
  if (!neeVisibilitySettings.enabled || !frame.recording) return false;
  if (frame.highQuality && !frame.idle) {
    return lightElement(elements.selected) && !denoiserEnabled() && ensureNeeVisibilityResources();
  }
  // A frame that is both high-quality and idle is decided here, where only element 0 qualifies and
  // the denoiser isn't consulted.
  return frame.idle && idleNeeVisibility && elements.selected == 0 && ensureNeeVisibilityResources();
}
