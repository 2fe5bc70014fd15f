// The NEE visibility cache: its tuning record, its pass resources (root signature, the begin and
// resolve pipelines, the cache buffer and its trace view) and the passes.

#include "renderer/nee_visibility.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cache_passes.h"

// Starts from the record's defaults; the cell count, the smallest cell size and the try limit are
// not read from the environment and keep theirs.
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

// With the default of 2^20 cells this is (1048576 + 4) * 64 = 67109120 bytes.
std::uint64_t neeVisibilityBufferBytes(const NeeVisibilitySettings& settings) {
  return ((std::uint64_t{1} << settings.cellCountLog2) + kernels::kNeeVisibilityHeaderRecords) *
         kernels::kNeeVisibilityRecordBytes;
}

kernels::NeeVisibilityConstants makeNeeVisibilityConstants(const NeeVisibilitySettings& settings, bool begin) {
  kernels::NeeVisibilityConstants c;
  // The two low bits are set in both cases; the lane setting adds bit 2, giving 7 instead of 3.
  c.flags = settings.lane ? 7u : 3u;
  // The cell count is a power of two, so count - 1 is a mask of its index bits: 2^20 cells give
  // 0xFFFFF. The shift is done in 64 bits so that a log of 32 would still give a full mask.
  c.cellMask = static_cast<std::uint32_t>((std::uint64_t{1} << settings.cellCountLog2) - 1);
  c.cellSize = settings.cellSize;
  c.minCellMetres = settings.minCellMetres;
  c.minTries = static_cast<std::uint32_t>(settings.minTries);
  c.pmin = settings.pmin;
  c.tryLimit = static_cast<std::uint32_t>(std::min(settings.tryLimit, 65535));
  c.begin = begin ? 1u : 0u;
  c.mask = static_cast<std::uint32_t>(settings.mask) & 31u;
  return c;
}

// Cheap to call again: a failed pipeline build is remembered and not retried, and a buffer of the
// right size returns early.
bool NeeVisibility::ensureResources(const cache_passes::PassHost& host) {
  if (missing_) return false;
  if (!pipelines_.root &&
      !cache_passes::makePassPipelines(pipelines_, host.device, host.kernelFolder, "nee-visibility", "NEE visibility")) {
    platform::writeErrorLine("NEE VISIBILITY passes missing: final renders trace every estimator");
    missing_ = true;
    return false;
  }
  const std::uint64_t size = neeVisibilityBufferBytes(settings_);
  // The width of a D3D12 buffer is its size in bytes, so a changed cell count makes a new buffer,
  // and the view must then be rewritten for it.
  if (buffer_ && buffer_->GetDesc().Width == size) return true;
  host.createBuffer(buffer_, size, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true,
                    "NEE visibility cache (lane RF)");
  cache_passes::writeRawView(host.device, buffer_.Get(), host.traceSlot(kernels::kNeeVisibilityDescriptor));
  const std::uint64_t cells = std::uint64_t{1} << settings_.cellCountLog2;
  // A megabyte holds 2^14 records of 64 bytes, so the shift by 14 turns records into megabytes:
  // 1048580 records print as 64.
  platform::writeLogLine("NEE VISIBILITY allocated cells=" + platform::formatUInt(cells) +
                         " mb=" + platform::formatUInt((cells + kernels::kNeeVisibilityHeaderRecords) >> 14) +
                         " cell_pixels=" + platform::formatGeneral(settings_.cellSize) +
                         " min_tries=" + platform::formatInt(settings_.minTries) +
                         " pmin=" + platform::formatGeneral(settings_.pmin));
  return true;
}

// Needs the pipelines and buffer from ensureResources. The first barrier waits for earlier writes
// to the cache, the last one lets later work on the list see what this pass wrote.
void NeeVisibility::recordPass(ID3D12GraphicsCommandList* list, bool begin) {
  const kernels::NeeVisibilityConstants constants = makeNeeVisibilityConstants(settings_, begin);
  d3d12::uavBarrier(list, buffer_.Get());
  list->SetComputeRootSignature(pipelines_.root.Get());
  // Copies 12 words, 48 bytes, from the constants, so the structure must be at least that long and
  // agree with the root signature.
  list->SetComputeRoot32BitConstants(0, 12, &constants, 0);
  list->SetComputeRootUnorderedAccessView(1, buffer_->GetGPUVirtualAddress());
  list->SetPipelineState(begin ? pipelines_.begin.Get() : pipelines_.resolve.Get());
  const std::uint64_t cells = std::uint64_t{1} << settings_.cellCountLog2;
  // One group for every 256 cells, rounded up: 2^20 cells take 4096 groups. D3D12 allows 65535
  // groups per dimension, so 2^23 cells is the largest power of two that fits.
  list->Dispatch(static_cast<UINT>((cells + 255) / 256), 1, 1);
  d3d12::uavBarrier(list, buffer_.Get());
}
