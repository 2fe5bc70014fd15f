#pragma once

// The settings the renderer hands the texture service before every frame, worked out afresh from the
// frame, the adaptive-quality settings, the adapter's memory and the texture streamer.

#include <cstdint>
#include <optional>

#include "gpu/adaptive_settings.h"

inline constexpr std::uint64_t kNoMemoryCap = ~std::uint64_t{0};

struct TextureStreamerMemory {
  std::uint64_t heapBytes = 0;
  std::uint64_t memoryCap = kNoMemoryCap;  // all bits set: no cap
};

struct TextureServiceInputs {
  bool highQualityFrame = false;
  bool adaptiveEnabled = false;  // the renderer's adaptive quality is on
  AdaptiveSettings adaptive;
  std::uint64_t dedicatedVideoMemory = 0;
  std::uint64_t budgetOverride = 0;  // 0: none
  std::optional<TextureStreamerMemory> streamer;
};

struct TextureServiceSettings {
  bool highQuality = false;
  bool unlimitedUploads = false;
  std::uint32_t resolutionCap = 0;  // 0: none
  std::uint64_t budget = 0;
  std::uint64_t memoryCap = kNoMemoryCap;
  friend bool operator==(const TextureServiceSettings&, const TextureServiceSettings&) = default;
};

TextureServiceSettings textureServiceSettings(const TextureServiceInputs& in);
