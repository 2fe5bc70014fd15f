#pragma once

// The scene feature mask: which shading features the loaded materials and textures use, so that the
// frame can pick kernels that leave the others out. Bits 0..13 have names; the scene sets bits 0..5,
// 10, 12 and 13, the frame the rest.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace scene_feature {
inline constexpr std::uint32_t kWater = 1u << 0;
inline constexpr std::uint32_t kInterior = 1u << 1;
inline constexpr std::uint32_t kTextureGraph = 1u << 2;
inline constexpr std::uint32_t kComposite = 1u << 3;
inline constexpr std::uint32_t kDetail = 1u << 4;
inline constexpr std::uint32_t kLobeMaps = 1u << 5;
inline constexpr std::uint32_t kClay = 1u << 6;
inline constexpr std::uint32_t kElements = 1u << 7;
inline constexpr std::uint32_t kClouds = 1u << 8;
inline constexpr std::uint32_t kPostGrade = 1u << 9;
inline constexpr std::uint32_t kAnisotropy = 1u << 10;
inline constexpr std::uint32_t kDisabled = 1u << 11;
inline constexpr std::uint32_t kTranslucency = 1u << 12;
inline constexpr std::uint32_t kTextureChunks = 1u << 13;
}  // namespace scene_feature

// The names of bits 0..13, in bit order.
inline constexpr std::array<const char*, 14> kSceneFeatureNames = {
    "water",     "interior", "texture-graph", "composite",  "detail",       "lobe-maps",     "clay",
    "elements",  "clouds",   "post-grade",    "anisotropy", "disabled",     "translucency",  "texture-chunks"};

// The mask of the material-record words (28-word records followed by their extra words) and the
// texture-table words (4-word records).
std::uint32_t computeSceneFeatures(const std::vector<std::uint32_t>& materialWords,
                                   const std::vector<std::uint32_t>& textureWords);

// The names of the set bits 0..13 joined by ",", or "none".
std::string sceneFeatureNames(std::uint32_t mask);

// Recomputes the mask into stored; when it changed, logs "KERNEL scene features=" and its names.
void updateSceneFeatureMask(std::uint32_t& stored, const std::vector<std::uint32_t>& materialWords,
                            const std::vector<std::uint32_t>& textureWords);
