// Which textured faces are alpha cut-outs: the answer per layer from the scene's texture storage
// (RGBA8 layers, a BC cache's BC1 and BC3 layers), and per face from its layer and face colour.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "scene/face_cutouts.h"
#include "scene/texture_bc.h"
#include "scene_folder.h"

namespace face_cutouts_test {

namespace {

using scenetest::SceneFolder;
using testsupport::BcArraySpec;
using testsupport::BcCacheSpec;
using testsupport::BcLayerSpec;

constexpr std::uint32_t kBc1 = 71, kBc3 = 77, kPunchThrough = 4;

std::string bc3Block(std::uint8_t a0, std::uint8_t a1, const std::array<std::uint8_t, 16>& indices) {
  std::uint64_t bits = 0;
  for (int t = 15; t >= 0; --t) bits = (bits << 3) | (indices[static_cast<std::size_t>(t)] & 7u);
  std::string block(16, '\0');
  block[0] = static_cast<char>(a0);
  block[1] = static_cast<char>(a1);
  for (int k = 0; k < 6; ++k) block[static_cast<std::size_t>(2 + k)] = static_cast<char>((bits >> (8 * k)) & 0xFFu);
  return block;  // the colour half stays black
}

std::array<std::uint8_t, 16> allIndices(std::uint8_t index) {
  std::array<std::uint8_t, 16> out;
  out.fill(index);
  return out;
}

// A BC3 mip chain of side `size` whose blocks are opaque, except that the blocks of mip `holes` (when
// it is a level of the chain) have one texel of alpha 0.
std::string bc3Chain(std::uint32_t size, int holes) {
  std::string data;
  for (std::uint32_t mip = 0, side = size;; ++mip, side = std::max(1u, side / 2)) {
    const std::uint32_t blocks = (side + 3) / 4;
    std::array<std::uint8_t, 16> indices = allIndices(0);
    if (static_cast<int>(mip) == holes) indices[5] = 6;  // a0 <= a1: index 6 is alpha 0
    for (std::uint32_t b = 0; b < blocks * blocks; ++b) data += bc3Block(255, 255, indices);
    if (side == 1) break;
  }
  return data;
}

// A BC cache for the folder's materials.bin whose albedo layers have these formats, flags and data
// (empty data: zeros).
void writeCache(const SceneFolder& s, const std::vector<BcLayerSpec>& layers, const std::vector<std::string>& data) {
  BcCacheSpec spec;
  BcArraySpec albedo;
  albedo.size = s.materials.size;
  albedo.layers = layers;
  albedo.faceChecksum = s.checksum();
  testsupport::recordBcSource(albedo, s.folder / "materials.bin");
  spec.arrays = {albedo};
  spec.layerData = {data};
  scenetest::writeBytes(s.folder / "materials.k3bc", testsupport::buildBcCache(spec));
}

TEST(FaceCutouts, TheTextureStorageOfEachLayerDecidesWhetherItsAlphaCuts) {
  constexpr std::uint32_t kTextured = kFaceTexturedBit;
  constexpr std::uint32_t kSide = 512;
  using A = LayerAlpha;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> faceFlags;  // four faces
    // RGBA8 storage: the alpha of every texel of each layer and of its last texel; BC storage: the layers.
    std::vector<std::array<std::uint32_t, 2>> rgba8Alpha;
    std::vector<BcLayerSpec> bcLayers;
    std::vector<std::string> bcData;
    std::vector<A> expected;  // layers 0 .. 4
  };
  const std::string clear = bc3Chain(kSide, -1);
  const Case cases[] = {
      {"RGBA8: one texel below one half cuts, 128 does not; a layer without textured faces is not read",
       {kTextured | 1, kTextured | 2, kTextured | 3, 4},
       {{255, 255}, {255, 127}, {128, 128}, {0, 0}},
       {},
       {},
       {A::opaque, A::opaque, A::cuts, A::opaque, A::opaque}},
      {"BC1: the punch-through flag of an all-BC1 array cuts",
       {kTextured | 1, kTextured | 2, kTextured | 3, kTextured | 4},
       {},
       {{kBc1, kPunchThrough}, {kBc1, 0}, {kBc1, kPunchThrough | 1}, {kBc1, 0}},
       {},
       {A::opaque, A::cuts, A::opaque, A::cuts, A::opaque}},
      {"BC3: the alpha of the mip no wider than 256 decides; a BC1 layer beside BC3 ones is opaque",
       {kTextured | 1, kTextured | 2, kTextured | 3, kTextured | 4},
       {},
       {{kBc3, 0}, {kBc3, 0}, {kBc3, 0}, {kBc1, 0}},
       {bc3Chain(kSide, 1), bc3Chain(kSide, 0), clear, std::string()},
       {A::opaque, A::cuts, A::opaque, A::opaque, A::opaque}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SceneFolder s("storage", 4);
    s.materials.size = kSide;
    s.materials.layers = 4;
    s.materials.faceFlags = c.faceFlags;
    if (!c.rgba8Alpha.empty()) {
      s.materials.texels.assign(std::size_t{kSide} * kSide * 4, 0);
      for (std::size_t layer = 0; layer < 4; ++layer) {
        const std::size_t first = layer * kSide * kSide, last = first + kSide * kSide - 1;
        for (std::size_t t = first; t <= last; ++t) s.materials.texels[t] = (c.rgba8Alpha[layer][0] << 24) | 0x404040u;
        s.materials.texels[last] = (c.rgba8Alpha[layer][1] << 24) | 0x404040u;
      }
    }
    s.write();
    if (!c.bcLayers.empty()) writeCache(s, c.bcLayers, c.bcData);
    const auto asset = s.load();
    EXPECT_EQ(asset->textureCache != nullptr, !c.bcLayers.empty());
    EXPECT_EQ(asset->faceCutouts.layers(), c.expected);
  }
}

TEST(FaceCutouts, AFaceCutsByItsLayerOrWithoutATextureByItsColour) {
  const FaceCutouts cutouts({LayerAlpha::opaque, LayerAlpha::cuts, LayerAlpha::opaque, LayerAlpha::faceColour});
  struct Case {
    std::uint32_t faceWord, colour;
    bool cuts, needsColour;
  };
  const Case cases[] = {
      {1, 0x00FFFFFFu, false, false},                       // untextured: never
      {kFaceTexturedBit | 1, 0xFFFFFFFFu, true, false},     // a layer that cuts
      {kFaceTexturedBit | 2, 0x00FFFFFFu, false, false},    // an opaque layer, whatever the colour
      {kFaceTexturedBit | 3, 0x7FFFFFFFu, true, true},      // no texture: alpha 127 cuts
      {kFaceTexturedBit | 3, 0x80FFFFFFu, false, true},     // 128 does not
      {kFaceTexturedBit | 9, 0x10FFFFFFu, true, true},      // beyond the table: as without a texture
      {kFaceTexturedBit | 1 | (1u << 28), 0xFFu, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cutouts.cuts(c.faceWord, c.colour), c.cuts) << std::hex << c.faceWord << " " << c.colour;
    EXPECT_EQ(cutouts.needsColour(c.faceWord), c.needsColour) << std::hex << c.faceWord;
  }
  // A range cuts when one of its faces does; a face beyond the colours counts as opaque.
  const std::vector<std::uint32_t> records = {0, 0, 0, 2 | kFaceTexturedBit, 0, 0, 0, 3 | kFaceTexturedBit};
  EXPECT_FALSE(cutouts.anyCuts(records, std::vector<std::uint32_t>{0u, 0u}, 0, 1));
  EXPECT_TRUE(cutouts.anyCuts(records, std::vector<std::uint32_t>{0u, 0u}, 0, 2));
  EXPECT_FALSE(cutouts.anyCuts(records, std::vector<std::uint32_t>{0u}, 0, 2));
  EXPECT_FALSE(cutouts.anyCuts(records, std::vector<std::uint32_t>{0u, 0u}, 0, 0));
}

TEST(FaceCutouts, Bc3AlphaIsDecodedAsTheSamplerDecodesIt) {
  struct Case {
    std::uint8_t a0, a1, index;
    bool cuts;
  };
  const Case cases[] = {
      {255, 128, 1, false},  // eight-value mode, both end points at 128 or more
      {255, 0, 0, false},    {255, 0, 1, true},
      {130, 120, 2, false},  // (6 x 130 + 120 + 3) / 7 = 129
      {130, 120, 7, true},   // (1 x 130 + 6 x 120 + 3) / 7 = 121
      {0, 255, 6, true},     // six-value mode: index 6 is 0
      {0, 255, 7, false},    // and 7 is 255
      {200, 200, 5, false},
  };
  for (const Case& c : cases) {
    const std::string block = bc3Block(c.a0, c.a1, allIndices(c.index));
    EXPECT_EQ(bc3BlocksCut({reinterpret_cast<const unsigned char*>(block.data()), block.size()}), c.cuts)
        << int(c.a0) << " " << int(c.a1) << " " << int(c.index);
  }
  // The mip that stands for a layer is the first no wider than 256 texels.
  EXPECT_EQ(cutoutDecisionMip(4), 0u);
  EXPECT_EQ(cutoutDecisionMip(256), 0u);
  EXPECT_EQ(cutoutDecisionMip(512), 1u);
  EXPECT_EQ(cutoutDecisionMip(2048), 3u);
  // RGBA8: one texel's alpha among many.
  std::vector<std::uint32_t> texels(1000, 0x80000000u);
  EXPECT_FALSE(rgba8TexelsCut(texels));
  texels[999] = 0x7FFFFFFFu;
  EXPECT_TRUE(rgba8TexelsCut(texels));
}

}  // namespace

}  // namespace face_cutouts_test
