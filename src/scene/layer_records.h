#pragma once

// Layer records from the optics, emission, shadow and reflection companion files, and the
// delta-mirror check that ties reflection flags to face flags.

#include <atomic>
#include <cstddef>
#include <vector>

#include "scene/asset.h"
#include "scene/scene_load_state.h"

inline constexpr std::uint32_t kReflectionOn = 1u << 0;
inline constexpr std::uint32_t kReflectionMapped = 1u << 3;
inline constexpr std::uint32_t kReflectionDeltaMirror = 1u << 6;
inline constexpr std::uint32_t kReflectionFloatDiffuse = 1u << 7;
inline constexpr std::uint32_t kReflectionMappedDiffuse = 1u << 8;
inline constexpr std::uint32_t kEmissionEmissive = 1u << 0;

// Reads the four files into asset.layerRecords (N + 1 records), then runs the delta-mirror check.
void loadLayerRecords(Asset& asset, SceneLoadState& state);

// A parallelFor body: flags a face whose layer is a delta mirror while the face has any of flag
// bits 27 to 31, or the layer has reflection flag bit 3 or 5.
void deltaMirrorConflicts(const std::vector<std::uint32_t>& faceRecords, const std::vector<LayerRecord>& layers,
                          std::size_t begin, std::size_t end, std::atomic<bool>& found);
