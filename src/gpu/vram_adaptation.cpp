/*
 * Decides how a renderer gives up memory when it nears its video-memory budget, and when it takes
 * it back. textureBudget works out what the textures may use, TextureCap delays changes of such a
 * limit, and adaptToVram first releases DLSS and then reports a scene that still does not fit.
 * Both delayed parts keep start times in which a negative value means "not running", and they act
 * only after a condition has held for a while. The caller supplies the current time and keeps the
 * state between calls.
 */
#include "gpu/vram_adaptation.h"

#include <algorithm>

#include "platform/d3d12/d3d12.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace vram_adaptation {
namespace {
namespace vram_adaptation_local {

constexpr std::uint64_t kMinimumReserve = 512 * kMiB;

// Rounds down, so 1.9 MiB prints as 1.
std::string mib(std::uint64_t bytes) { return platform::formatUInt(bytes >> 20); }

}  // namespace vram_adaptation_local
}  // namespace

TextureBudget textureBudget(std::uint64_t localBudget, std::uint64_t localUsage, std::uint64_t heapBytes,
                            std::uint64_t fixedBytes) {
  TextureBudget out;
  if (localBudget == 0) return out;
  // Six percent of the budget, but at least 512 MiB: a budget of 8000 MiB reserves 512, one of
  // 10000 MiB reserves 600.
  out.reserve = std::max<std::uint64_t>(localBudget * 6 / 100, vram_adaptation_local::kMinimumReserve);
  // The texture heaps are part of the usage, so they are taken out first. With a budget of 8000
  // MiB, usage 6000 and heaps 2000, other use is 4000, and 8000 - 4000 - 512 leaves 3488 MiB.
  const std::uint64_t otherUse = localUsage > heapBytes ? localUsage - heapBytes : 0;
  const std::uint64_t taken = otherUse + out.reserve;
  const std::uint64_t left = localBudget > taken ? localBudget - taken : 0;
  // The budget never drops below fixedBytes, even when nothing is left.
  out.budget = static_cast<std::int64_t>(std::max(left, fixedBytes));
  out.overBudget = localUsage > localBudget;
  return out;
}

std::int64_t TextureCap::follow(std::int64_t target, double nowMs) {
  // A change to or from -1 applies at once, without a delay.
  if (target == -1 || applied == -1) {
    shrinkSince = growSince = -1.0;
    applied = target;
  } else if (target < applied) {
    growSince = -1.0;
    // The timer starts at the first smaller target and keeps running while targets stay below the
    // applied value; the target adopted at the end is the latest one. An equal or larger target
    // stops it.
    if (shrinkSince < 0.0) shrinkSince = nowMs;
    if (nowMs - shrinkSince >= shrinkDelayMs) {
      shrinkSince = -1.0;
      applied = target;
    }
  } else if (target > applied) {
    shrinkSince = -1.0;
    if (growSince < 0.0) growSince = nowMs;
    if (nowMs - growSince >= growDelayMs) {
      growSince = -1.0;
      applied = target;
    }
  } else {
    shrinkSince = growSince = -1.0;
  }
  return applied;
}

void TextureCap::clear() {
  applied = -1;
  shrinkSince = growSince = -1.0;
}

bool adaptToVram(FitState& s, const FitInputs& in, const std::function<std::uint64_t()>& releaseDlss) {
  const double t = in.nowMs;
  const std::string figures = " budget_mb=" + vram_adaptation_local::mib(in.budget) + " usage_mb=" + vram_adaptation_local::mib(in.usage);
  if (in.active && in.overBudget && in.texturesAtFloor) {
    // Keeps the first moment of pressure; a single call without it resets the timer.
    if (s.dlssOverSince < 0.0) s.dlssOverSince = t;
  } else {
    s.dlssOverSince = -1.0;
  }
  bool dlssAbsent = false;
  if (!s.dlssReleased) {
    bool feature = in.dlssFeature;
    if (s.dlssOverSince >= 0.0 && t - s.dlssOverSince >= 2000.0 && feature) {
      s.dlssFreedBytes = releaseDlss ? releaseDlss() : 0;
      feature = false;
      s.dlssReleased = true;
      // Restarts the pressure timer, so the scene gets a fresh 5 seconds after the release before
      // it is called too large. Under steady pressure from 0 ms, DLSS goes at 2000 ms and the
      // scene is reported at 7000 ms.
      s.dlssOverSince = t;
      s.dlssUnderSince = -1.0;
      platform::writeLogLine(
          "ADAPTIVE DLSS released (over the VRAM budget, textures at their floor) freed_mb=" + vram_adaptation_local::mib(s.dlssFreedBytes) +
          figures);
    }
    dlssAbsent = !feature;
  } else {
    // The freed bytes are added back because restoring DLSS needs them again. With 300 MiB freed
    // and a reserve of 512, usage must be more than 812 MiB below the budget, or release and
    // restore would alternate.
    if (!in.active || in.usage + in.reserve + s.dlssFreedBytes < in.budget) {
      if (s.dlssUnderSince < 0.0) s.dlssUnderSince = t;
    } else {
      s.dlssUnderSince = -1.0;
    }
    if (s.dlssUnderSince >= 0.0 && t - s.dlssUnderSince >= 5000.0) {
      s.dlssReleased = false;
      s.dlssUnderSince = -1.0;
      platform::writeLogLine("ADAPTIVE DLSS restored" + figures);
    }
    dlssAbsent = s.dlssReleased || !in.dlssFeature;
  }
  if (!s.sceneTooLarge) {
    // Applies only while DLSS is absent, whether it was released or never present.
    if (s.dlssOverSince >= 0.0 && dlssAbsent && t - s.dlssOverSince >= 5000.0) {
      s.sceneTooLarge = true;
      s.fitsSince = -1.0;
      platform::writeLogLine("ADAPTIVE SCENE TOO LARGE" + figures);
    }
  } else {
    if (!in.overBudget) {
      if (s.fitsSince < 0.0) s.fitsSince = t;
    } else {
      s.fitsSince = -1.0;
    }
    // The flag clears only after 10 seconds without going over budget; one call over budget starts
    // the wait again.
    if (s.fitsSince >= 0.0 && t - s.fitsSince >= 10000.0) {
      s.sceneTooLarge = false;
      s.fitsSince = -1.0;
      platform::writeLogLine("ADAPTIVE SCENE fits the VRAM budget again");
    }
  }
  return dlssAbsent;
}

std::string textureIdleLine(TextureIdleMark& mark, const TextureIdleFigures& now, std::uint64_t localUsage) {
  // Returns an empty string when there is nothing to log: no activity so far, or no change since
  // the mark.
  if (now.releasedTotal == 0 && now.compactedHeaps == 0) return {};
  if (now.releasedTotal == mark.releasedTotal && now.compactedHeaps == mark.compactedHeaps &&
      now.heapBytes == mark.heapBytes)
    return {};
  const std::uint64_t released = now.releasedTotal > mark.releasedTotal ? now.releasedTotal - mark.releasedTotal : 0;
  // A D3D12 tile holds 64 KiB, so 16 tiles make one MiB and 160 print as 10.
  std::string line = "TEXTURE IDLE released_mb=" + vram_adaptation_local::mib(released) + " released_total_mb=" + vram_adaptation_local::mib(now.releasedTotal) +
                     " unused_resident_mb=" + vram_adaptation_local::mib(now.unusedResidentBytes) + " heaps_mb=" + vram_adaptation_local::mib(now.heapBytes) +
                     " resident_mb=" + platform::formatUInt(now.residentTiles / 16) +
                     " compacted_heaps=" + platform::formatUInt(now.compactedHeaps) +
                     " release_max_ms=" + platform::formatGeneral(now.releaseMaxMs) +
                     " compact_max_ms=" + platform::formatGeneral(now.compactMaxMs) + " usage_mb=" + vram_adaptation_local::mib(localUsage);
  // Moved only when a line is produced, so the next released figure counts from this one.
  mark = TextureIdleMark{now.releasedTotal, now.compactedHeaps, now.heapBytes};
  return line;
}

std::uint64_t residentBufferSize(ID3D12Resource* resource) {
  if (!resource) return 0;
  D3D12_HEAP_PROPERTIES heap{};
  const bool hasHeap = SUCCEEDED(resource->GetHeapProperties(&heap, nullptr));
  // Only a heap known to be of another type is excluded; if the query fails, the size still comes
  // from the description.
  if (hasHeap && heap.Type != D3D12_HEAP_TYPE_DEFAULT) return 0;
  const D3D12_RESOURCE_DESC desc = resource->GetDesc();
  // A buffer's width is its size in bytes; other resources need the device to compute their
  // allocation.
  if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER) return desc.Width;
  ComPtr<ID3D12Device> device;
  if (FAILED(resource->GetDevice(IID_PPV_ARGS(device.GetAddressOf()))) || !device) return 0;
  const D3D12_RESOURCE_ALLOCATION_INFO info = device->GetResourceAllocationInfo(0, 1, &desc);
  return info.SizeInBytes == UINT64_MAX ? 0 : info.SizeInBytes;
}

}  // namespace vram_adaptation
