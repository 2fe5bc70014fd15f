#pragma once

// The table work of material overrides, apart from the GPU: the checks of an override list, the
// colour-correction block, the water, coat and emission edits of the material records, the coat
// response table, face-run merging and the texture placement of one face's coordinates.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "documents/material_overrides.h"
#include "renderer/live_scene.h"

// True when every entry lies in its ranges (finite where it is a number), its layer is 1 .. entries - 1
// and no layer comes twice.
bool materialOverridesValid(const std::vector<MaterialOverride>& overrides, std::uint32_t textureEntries);

// The 48-byte colour-correction block (12 words) of a correction, a base colour or none, and the word 1
// the block replaces in the layer's texture entry.
std::array<std::uint32_t, 12> makeColourCorrectionBlock(const MaterialCorrection& correction,
                                                        const std::optional<MaterialColour>& baseColour,
                                                        std::uint32_t previousWord1);

// The water seed of a material name (UTF-8): the CRC-32 of its UTF-16 units, each below 128 taken as
// its byte and every other as "?", in its low 16 bits; an empty name gives the layer's low 16 bits.
std::uint32_t waterSeed(const std::string& name, std::uint32_t layer);

inline constexpr std::uint32_t kWaterAppended = 1;
inline constexpr std::uint32_t kWaterNew = 2;
// Makes record u of R water of type t (0 "none" takes water away) in an extension block of its own
// appended to R; returns kWaterAppended and kWaterNew bits.
std::uint32_t applyWaterType(std::vector<std::uint32_t>& records, std::uint32_t layer, std::uint32_t layerCount,
                             std::uint32_t type, std::uint32_t seed, std::uint32_t blockLength);

// The coat amount and glossiness and the refraction glossiness of an entry, in the record's extension
// block (made when needed).
void applyCoatEdits(std::vector<std::uint32_t>& records, std::uint32_t layer, bool transparent,
                    const MaterialOverride& entry, std::uint32_t blockLength);

// The four coat response values of a coat roughness and index of refraction (bilinear in the table).
std::array<float, 4> coatResponse(float roughness, float ior);
// Entry (node n, step s) of the coat response table: nodes are the indices 1.1, 1.3, 1.45, 1.6, 1.8, 2.0,
// 2.5, 3.0, steps the roughness 0, 0.05, .. 1.
std::array<float, 4> coatResponseEntry(std::uint32_t node, std::uint32_t step);

// The colour recoloured by the emission-scale groups 0x10000 and 0x10000 + layer (each when present).
MaterialColour recolourByOverride(MaterialColour colour, const std::map<std::uint32_t, std::array<float, 4>>& table,
                                  std::uint32_t layer);

// Runs sorted by first face, then count, with overlapping or touching runs merged.
std::vector<FaceRun> mergeFaceRanges(std::vector<FaceRun> runs);

// The three coordinate words of a face under a placement (offset, then tiling, then rotation about the
// texture centre), shifted by whole units when a value passes 2048.
std::array<std::uint32_t, 3> transformFaceUvs(const UvPlacement& placement, const std::array<std::uint32_t, 3>& words);
