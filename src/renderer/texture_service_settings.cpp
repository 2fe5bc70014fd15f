/*
 * Derives the upload, resolution and memory limits from plain inputs, keeping no state between
 * calls; high quality or adaptive settings that ignore video memory lift the upload limit.
 */
#include "renderer/texture_service_settings.h"

#include <algorithm>

#include "textures/streaming_budget.h"

TextureServiceSettings textureServiceSettings(const TextureServiceInputs& in) {
  constexpr std::uint64_t kBudgetFloor = 256ull * 1024 * 1024;
  TextureServiceSettings s;
  s.highQuality = in.highQualityFrame;
  const bool adaptiveActive = in.adaptiveEnabled && in.adaptive.enabled;
  s.unlimitedUploads = (adaptiveActive && !in.adaptive.reactToVram) || s.highQuality;
  s.resolutionCap = adaptiveActive ? in.adaptive.textureLimit : 0;
  std::uint64_t budget = texture_streaming::streamingBudget(in.dedicatedVideoMemory, in.budgetOverride);
  // Unsigned subtraction would wrap to a huge budget, so it stops at 0 before the floor applies.
  if (in.streamer) budget = budget > in.streamer->heapBytes ? budget - in.streamer->heapBytes : 0;
  s.budget = std::max(budget, kBudgetFloor);
  if (in.streamer && in.streamer->memoryCap != kNoMemoryCap) {
    s.memoryCap = in.streamer->memoryCap > in.streamer->heapBytes ? in.streamer->memoryCap - in.streamer->heapBytes : 0;
  }
  return s;
}
