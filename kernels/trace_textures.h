#pragma once

// Textures as the path-tracing kernels read them: the texture arrays of the scene (albedo, surface
// and roughness groups, each up to 32 arrays of 2048 layers), sampled in place with the root
// signature's static samplers: s0 trilinear, s1 anisotropic (up to its maximum anisotropy). Texels
// are read as the view's format gives them: RGBA8 (sRGB views decoded to linear before filtering) and
// the block formats BC1, BC3, BC4 and BC5, whose 4 x 4 blocks are decoded texel by texel in the
// sampler, and the one-channel formats R8 and R16 (red; green and blue 0, alpha 1). Nothing is allocated; a group resolves its views once per thread group.

#include <array>
#include <cstdint>

#include "kernels/dispatch_context.h"
#include "kernels/trace_math.h"

namespace kernels::trace {

using Rgba = std::array<float, 4>;

// One texel of a 4 x 4 block (x, y in 0..3), as 0..255 values (RGBA; BC4 gives red only, green and
// blue 0 and alpha 255; BC5 red and green).
std::array<std::uint8_t, 4> decodeBc1Texel(const unsigned char* block, std::uint32_t x, std::uint32_t y);
std::array<std::uint8_t, 4> decodeBc3Texel(const unsigned char* block, std::uint32_t x, std::uint32_t y);
std::array<std::uint8_t, 4> decodeBc4Texel(const unsigned char* block, std::uint32_t x, std::uint32_t y);
std::array<std::uint8_t, 4> decodeBc5Texel(const unsigned char* block, std::uint32_t x, std::uint32_t y);

// The filter of a static sampler as the kernels apply it.
struct SamplerState {
  bool linear = true;          // bilinear within a level and linear between levels
  std::uint32_t maxAnisotropy = 1;
  bool wrapU = true, wrapV = true;  // else clamp to the edge
  float lodBias = 0.0f, minLod = 0.0f, maxLod = 1e30f;
  static SamplerState of(const D3D12_STATIC_SAMPLER_DESC* desc);
};

// The footprint of a shading point in texture space: two axes of the pixel's (or the path's) spread
// on the surface, in UV units (one unit is one layer across).
struct UvFootprint {
  float dudx = 0, dvdx = 0, dudy = 0, dvdy = 0;
};

// The last BC1 or BC3 block a sample decoded, with its palettes: the texels of one filtered sample
// (bilinear corners, both levels, the anisotropic taps) mostly fall in a few blocks.
struct DecodedBlock {
  const unsigned char* block = nullptr;
  std::array<Rgba, 4> colours{};
  std::array<float, 8> alphas{};
  std::uint32_t colourBits = 0;
  std::uint64_t alphaBits = 0;
  bool alpha = false;  // BC3: the alpha comes from the alpha palette
};

// The arrays of one texture group (0 albedo, 1 surface, 2 roughness) seen through table B.
class TextureGroup {
 public:
  static constexpr std::uint32_t kArrays = 32;
  static constexpr std::uint32_t kLayersPerArray = 2048;

  TextureGroup() = default;
  TextureGroup(const DispatchContext& ctx, std::uint32_t group);

  bool any() const { return count_ > 0; }
  // True when layer index i (0-based: material layer i + 1) is held by one of the arrays.
  bool holds(std::uint32_t layer) const;
  // The filtered value of a layer at (u, v), reading no level finer than `finest` (the finest resident
  // level of a streamed layer). wantedLod, when given, receives the level of detail the footprint asks
  // for before any clamp (infinite when the footprint is unknown).
  Rgba sample(std::uint32_t layer, float u, float v, const UvFootprint& footprint, const SamplerState& sampler,
              std::uint32_t finest = 0, float* wantedLod = nullptr) const;
  // The alpha at the sharpest readable level (level 0, or `finest`), bilinear (cut-out tests), without
  // decoding colours.
  float sampleSharpAlpha(std::uint32_t layer, float u, float v, const SamplerState& sampler,
                         std::uint32_t finest = 0) const;

 private:
  std::array<TextureArrayView, kArrays> arrays_;  // the first count_ are set
  std::uint32_t count_ = 0;
};

// The filtered value of one slice of a view at (u, v) for a footprint (trilinear, or anisotropic taps
// up to the sampler's maximum), reading no level finer than `finest`; wantedLod as in
// TextureGroup::sample.
Rgba sampleFootprint(const TextureArrayView& view, std::uint32_t slice, float u, float v, const UvFootprint& footprint,
                     const SamplerState& sampler, std::uint32_t finest = 0, float* wantedLod = nullptr);

// The alpha of sampleLevel without the colour.
float sampleLevelAlpha(const TextureArrayView& view, std::uint32_t mip, std::uint32_t slice, float u, float v,
                       const SamplerState& s);
// Bilinear (or nearest) value of one level at (u, v) with the sampler's addressing, in linear RGBA.
// Committed arrays are read in place, reserved ones through their tile tables. With a decoded block,
// block-compressed texels reuse it when they lie in the same block.
Rgba sampleLevel(const TextureArrayView& view, std::uint32_t mip, std::uint32_t slice, float u, float v,
                 const SamplerState& s, DecodedBlock* decoded = nullptr);

}  // namespace kernels::trace
