#pragma once

// Reflection bitmaps and reflection maps, fitted to memory budgets derived from the adapter's
// dedicated memory: bitmaps lose top mip levels, maps are shrunk by an integer box filter.

#include <cstdint>
#include <vector>

#include "scene/asset.h"
#include "scene/scene_load_state.h"

// The reflection-map budget in bytes: HALVANE_REFLECTION_MAP_BUDGET_MB, else the adapter's
// dedicated memory / 16 clamped to 512 MiB .. 2 GiB.
std::uint64_t reflectionMapBudget(std::uint64_t adapterDedicated);

void loadReflectionBitmaps(Asset& asset, SceneLoadState& state);
void loadReflectionMaps(Asset& asset, SceneLoadState& state);
// After the BSDF and composite records: the bitmap records, the record diagnostics and the
// reference lines.
void placeReflectionBitmapRecords(Asset& asset, SceneLoadState& state);

// Shrinks one RGBA half-float map of side s to side t (s a multiple of t) with a box filter: the
// average of each f x f block, clamped to 1 and rounded to the nearest half float, ties to even.
void downsampleReflectionMap(const std::uint16_t* source, std::uint32_t s, std::uint32_t t, std::uint16_t* destination);
