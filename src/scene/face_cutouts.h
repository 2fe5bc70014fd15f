#pragma once

// Which faces are alpha cut-outs. A face with the textured flag (bit 30 of the fourth word of its
// record) takes its base colour from its layer's texture, and the path tracer lets rays through it
// where that texture's alpha is below one half. Such a face is a cut-out (traced with any-hit
// tests, never built opaque, left out of walk collisions) only when its layer's alpha can cut: a
// BC1 layer with the punch-through flag, an RGBA8 or BC3 layer with some texel alpha below one half,
// or a layer without a texture whose face colour has an alpha below 128. Every other face is opaque
// and collides, so textured floors and walls carry a walker.
//
// The answer per layer is worked out once, when the scene loads; the scene build, the any-hit
// meshes, the rebuilds after visibility edits, emitter sampling and the walk world all ask it here.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

struct Asset;

namespace texture_bc {
struct CacheFile;
}

inline constexpr std::uint32_t kFaceTexturedBit = 1u << 30;

// How the alpha of one texture layer acts on its textured faces.
enum class LayerAlpha : std::uint8_t {
  opaque = 0,      // no texel cuts
  cuts = 1,        // some texel lets rays through
  faceColour = 2,  // the layer has no texture: each face's colour alpha decides
};

class FaceCutouts {
 public:
  // No layer known: every textured face is judged by its face colour.
  FaceCutouts() = default;
  // One entry per material layer, entry 0 (no layer) first.
  explicit FaceCutouts(std::vector<LayerAlpha> layers) : layers_(std::move(layers)) {}

  // The layer's answer; faceColour for a layer beyond the table.
  LayerAlpha layer(std::uint32_t layer) const {
    return layer < layers_.size() ? layers_[layer] : LayerAlpha::faceColour;
  }
  // True when the face (the fourth word of its record and its RGBA8 face colour, alpha in the top
  // byte) is a cut-out.
  bool cuts(std::uint32_t faceWord, std::uint32_t faceColour) const {
    if ((faceWord & kFaceTexturedBit) == 0) return false;
    const LayerAlpha alpha = layer(faceWord & 0xFFFFu);
    return alpha == LayerAlpha::cuts || (alpha == LayerAlpha::faceColour && (faceColour >> 24) < 128);
  }
  // True when the answer for the face depends on its face colour (callers that keep no colours read
  // them only then).
  bool needsColour(std::uint32_t faceWord) const {
    return (faceWord & kFaceTexturedBit) != 0 && layer(faceWord & 0xFFFFu) == LayerAlpha::faceColour;
  }
  // True when one of the faces first .. last - 1 is a cut-out: records hold four words a face and
  // colours one word a face (a face beyond either counts as opaque).
  bool anyCuts(std::span<const std::uint32_t> records, std::span<const std::uint32_t> colours, std::uint64_t first,
               std::uint64_t last) const {
    const std::uint64_t end = std::min<std::uint64_t>(last, records.size() / 4);
    for (std::uint64_t f = first; f < end; ++f) {
      const std::uint32_t word = records[4 * f + 3];
      if ((word & kFaceTexturedBit) != 0 && cuts(word, f < colours.size() ? colours[f] : 0xFFFFFFFFu)) return true;
    }
    return false;
  }
  const std::vector<LayerAlpha>& layers() const { return layers_; }

 private:
  std::vector<LayerAlpha> layers_;
};

// True when some RGBA8 texel (alpha in the top byte) has an alpha below 128.
bool rgba8TexelsCut(std::span<const std::uint32_t> texels);
// True when some texel of the 16-byte BC3 blocks has an alpha below 128, as the sampler decodes it.
bool bc3BlocksCut(std::span<const unsigned char> blocks);
// The mip level that stands for a layer of side `size`: the first no wider than 256 texels.
std::uint32_t cutoutDecisionMip(std::uint32_t size);

// The answer for layers 1 .. layerCount of the albedo array of a BC texture cache, as the scene's
// upload samples it (a BC1 layer transcoded into a BC3 array is opaque). Only the listed layers are
// decided (the others stay opaque); BC3 layers are judged by one small mip read from the file. A layer
// whose blocks cannot be read counts as cutting.
std::vector<LayerAlpha> bcCacheLayerAlpha(const texture_bc::CacheFile& cache, std::uint32_t layerCount,
                                          const std::vector<std::uint8_t>& wanted);

// The answers for the asset's texture storage (the BC cache, else its RGBA8 layers), for every layer
// that a textured face names.
FaceCutouts decideFaceCutouts(const Asset& asset);
