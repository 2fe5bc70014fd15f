#pragma once

// The DLSS feature holder of a renderer. No adapter here offers the runtime, so no holder is made by
// the frame; the holder, its memory figure and its release are what the rest of the renderer uses.

#include <cstdint>

struct DlssFeature {
  std::uint64_t memoryBytes = 0;  // the feature's GPU memory as the runtime reports it
};

// The GPU memory of the active feature; 0 without a feature.
std::uint64_t dlssFeatureMemoryBytes(const DlssFeature* feature);
// Releases the feature and frees the holder (null does nothing).
void releaseDlssFeature(DlssFeature* holder);
