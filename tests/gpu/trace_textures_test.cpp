// Textures in the path-tracing kernel, checked by what the image must show: a textured quad in a
// uniform environment shows its texture's mean colour (RGBA8 and block-compressed layers), and a
// cut-out leaf lets through as much sunlight as its texture's holes.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "kernels/trace_constants.h"
#include "kernels/trace_math.h"
#include "kernels/trace_textures.h"
#include "platform/half_float.h"
#include "trace_rig.h"

namespace trace_textures_test {

using namespace trace_test;
namespace lighting = kernels::lighting;

namespace {

constexpr std::uint32_t kTextured = 1u << 30;
constexpr std::uint32_t kNoHit = 0xffffffffu;

std::uint32_t hitInstance(const Float4& second) {
  std::uint32_t id;
  std::memcpy(&id, &second[2], 4);
  return id;
}

using Rgba8 = std::array<std::uint8_t, 4>;

std::uint16_t to565(const Rgba8& c) {
  return static_cast<std::uint16_t>(((c[0] >> 3) << 11) | ((c[1] >> 2) << 5) | (c[2] >> 3));
}
Rgba8 from565(std::uint16_t v) {
  const std::uint32_t r = (v >> 11) & 31u, g = (v >> 5) & 63u, b = v & 31u;
  return {static_cast<std::uint8_t>((r << 3) | (r >> 2)), static_cast<std::uint8_t>((g << 2) | (g >> 4)),
          static_cast<std::uint8_t>((b << 3) | (b >> 2)), 255};
}

// An edge x edge layer of 4 x 4 cells, each cell one colour of the picker (x, y in cells).
template <typename Pick>
TextureArray cells(DXGI_FORMAT format, std::uint32_t edge, Pick pick) {
  TextureArray t;
  t.format = format;
  t.edge = edge;
  t.layers = 1;
  const std::uint32_t blocks = edge / 4;
  for (std::uint32_t by = 0; by < blocks; ++by) {
    if (format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB) break;
    for (std::uint32_t bx = 0; bx < blocks; ++bx) {
      const Rgba8 c = pick(bx, by);
      std::array<std::uint8_t, 16> block{};
      std::size_t at = 0;
      if (format == DXGI_FORMAT_BC3_UNORM_SRGB) {
        block[0] = block[1] = c[3];  // alpha endpoints equal, every index 0
        at = 8;
      }
      const std::uint16_t v = to565(c);
      const bool punched = format == DXGI_FORMAT_BC1_UNORM_SRGB && c[3] < 128;
      // Colour endpoints: c0 > c1 gives four colours (index 0 is c0); c0 <= c1 with index 3 is
      // punch-through transparency.
      const std::uint16_t c0 = punched ? 0 : static_cast<std::uint16_t>(v | 1u), c1 = punched ? 0xffffu : 0;
      block[at] = static_cast<std::uint8_t>(c0);
      block[at + 1] = static_cast<std::uint8_t>(c0 >> 8);
      block[at + 2] = static_cast<std::uint8_t>(c1);
      block[at + 3] = static_cast<std::uint8_t>(c1 >> 8);
      for (int k = 0; k < 4; ++k) block[at + 4 + k] = punched ? 0xff : 0x00;
      t.bytes.insert(t.bytes.end(), block.begin(), block.begin() + (format == DXGI_FORMAT_BC1_UNORM_SRGB ? 8 : 16));
    }
  }
  if (format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB) {
    for (std::uint32_t y = 0; y < edge; ++y) {
      for (std::uint32_t x = 0; x < edge; ++x) {
        const Rgba8 c = pick(x / 4, y / 4);
        t.bytes.insert(t.bytes.end(), c.begin(), c.end());
      }
    }
  }
  return t;
}

// The colour the sampler must see for a cell colour in a format (block formats keep 5:6:5).
Rgba8 stored(DXGI_FORMAT format, const Rgba8& c) {
  if (format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB) return c;
  Rgba8 s = from565(static_cast<std::uint16_t>(to565(c) | 1u));
  s[3] = c[3];
  return s;
}

float linear(std::uint8_t v) { return kernels::trace::srgbToLinear(v / 255.0f); }

struct FormatCase {
  const char* name;
  DXGI_FORMAT format;
};
const FormatCase kFormats[] = {{"rgba8", DXGI_FORMAT_R8G8B8A8_UNORM_SRGB},
                               {"bc1", DXGI_FORMAT_BC1_UNORM_SRGB},
                               {"bc3", DXGI_FORMAT_BC3_UNORM_SRGB}};

}  // namespace

TEST(TracedTexturesTest, ATexturedQuadShowsItsTexturesMeanColourInEveryFormat) {
  const Rgba8 red{220, 40, 30, 255}, blue{30, 60, 210, 255};
  for (const FormatCase& f : kFormats) {
    SCOPED_TRACE(f.name);
    Rig rig(48, 48);
    // A 2 x 2 quad facing the camera, layer 1 textured with a 4 x 4 checker of 4-texel cells.
    rig.meshes = {quad({-1, 0, -1}, {2, 0, 0}, {0, 0, 2}, colourWord(0.5f, 0.5f, 0.5f), kTextured | 1u)};
    rig.albedoArrays = {cells(f.format, 16, [&](std::uint32_t x, std::uint32_t y) { return (x + y) % 2 ? red : blue; })};
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    lookAt(rig.frame, {0, -4, 0}, {0, 0, 0}, 40.0f, rig.width, rig.height);
    const std::vector<Float4> image = rig.render(8);
    const std::vector<Float4> second = rig.second();
    auto onQuad = [&](std::size_t i) { return hitInstance(second[i]) != kNoHit; };
    const Rgba8 r = stored(f.format, red), b = stored(f.format, blue);
    std::size_t reddish = 0, bluish = 0;
    for (std::size_t i = 0; i < image.size(); ++i) {
      if (!onQuad(i)) continue;
      if (image[i][0] > 2 * image[i][2]) ++reddish;
      if (image[i][2] > 2 * image[i][0]) ++bluish;
    }
    for (int c = 0; c < 3; ++c) {
      // A diffuse surface under a uniform unit environment shows its albedo.
      const double expected = 0.5 * (linear(r[static_cast<std::size_t>(c)]) + linear(b[static_cast<std::size_t>(c)]));
      const Stats s = channelStats(image, c, onQuad);
      ASSERT_GT(s.n, 300u);
      EXPECT_NEAR(s.mean, expected, 0.06 * expected + 0.01) << "channel " << c;
    }
    // Both colours reach the pixels they cover, in comparable shares.
    EXPECT_GT(reddish, 100u);
    EXPECT_GT(bluish, 100u);
  }
}

TEST(TracedTexturesTest, ACutOutLeafCastsAShadowWithHolesAsLargeAsItsTexturesHoles) {
  // The ground seen from below the leaf's height, the sun straight above, no environment: the light the
  // leaf takes from the ground is its opaque area's share. A leaf of half holes takes half.
  auto groundLight = [](DXGI_FORMAT format, int alphaPattern) {
    Rig rig(48, 32);
    const std::uint32_t grey = colourWord(0.6f, 0.6f, 0.6f);
    rig.meshes = {quad({-2, -2, 0}, {4, 0, 0}, {0, 4, 0}, grey),
                  quad({-1, -1, 2}, {2, 0, 0}, {0, 2, 0}, grey, kTextured | 1u)};
    rig.albedoArrays = {cells(format, 16, [&](std::uint32_t x, std::uint32_t y) {
      const bool hole = alphaPattern == 1 ? (x + y) % 2 == 1 : false;
      return Rgba8{90, 160, 60, static_cast<std::uint8_t>(hole ? 0 : 255)};
    })};
    if (alphaPattern == 2) rig.meshes.pop_back();  // no leaf at all
    setLighting(rig.lighting, lighting::skyMode, 1.0f);
    setLighting(rig.lighting, lighting::sunIntensity, 1.0f);
    setLighting(rig.lighting, lighting::sunElevation, 90.0f);
    setLighting(rig.lighting, lighting::sunRadius, 0.5f);
    lookAt(rig.frame, {0, -5, 1}, {0, 0, 0}, 40.0f, rig.width, rig.height);
    const std::vector<Float4> image = rig.render(8);
    const std::vector<Float4> second = rig.second();
    return channelStats(image, 1, [&](std::size_t i) { return hitInstance(second[i]) == 0; });
  };
  for (const FormatCase& f : kFormats) {
    SCOPED_TRACE(f.name);
    const Stats solid = groundLight(f.format, 0), holes = groundLight(f.format, 1), open = groundLight(f.format, 2);
    ASSERT_GT(open.n, 150u);
    EXPECT_EQ(solid.n, open.n);  // the leaf hides no ground from the camera
    const double shadow = open.mean - solid.mean;
    ASSERT_GT(shadow, 0.05 * open.mean) << "a solid leaf casts a shadow";
    EXPECT_NEAR((open.mean - holes.mean) / shadow, 0.5, 0.12) << "the holes let half the shadowed light through";
  }
}

TEST(TracedTexturesTest, SingleChannelBlocksDecodeTheirEndpointsAndInterpolation) {
  using namespace kernels::trace;
  // BC4: endpoints 200 > 100 (eight values), indices in 3-bit fields, texel 0 first.
  struct Case {
    std::uint8_t r0, r1;
    std::uint32_t index;
    std::uint8_t expected;
  };
  const Case cases[] = {{200, 100, 0, 200}, {200, 100, 1, 100}, {200, 100, 2, 186}, {200, 100, 7, 114},
                        {100, 200, 2, 120}, {100, 200, 6, 0},   {100, 200, 7, 255}};
  for (const Case& c : cases) {
    std::array<unsigned char, 16> block{};
    block[0] = c.r0;
    block[1] = c.r1;
    // Texel (1, 2) is number 9: bits 27..29.
    const std::uint64_t bits = std::uint64_t{c.index} << 27;
    for (int k = 0; k < 6; ++k) block[2 + k] = static_cast<unsigned char>(bits >> (8 * k));
    EXPECT_EQ(decodeBc4Texel(block.data(), 1, 2)[0], c.expected) << int(c.r0) << " " << int(c.r1) << " " << c.index;
    EXPECT_EQ(decodeBc4Texel(block.data(), 0, 0)[0], c.r0);
    // BC5: the same block as red, and green from its second half.
    std::copy_n(block.begin(), 8, block.begin() + 8);
    block[8] = c.r1;
    block[9] = c.r0;
    const auto rg = decodeBc5Texel(block.data(), 1, 2);
    EXPECT_EQ(rg[0], c.expected);
    EXPECT_EQ(decodeBc5Texel(block.data(), 0, 0)[1], c.r1);
    (void)rg;
  }
}

namespace {

// A one-layer 4 x 4 surface map of one value: RGBA8 texels, or one BC5 (red, green) or BC4 (red)
// block whose endpoints are both the value.
TextureArray uniformMap(DXGI_FORMAT format, const Rgba8& value) {
  TextureArray t;
  t.format = format;
  t.edge = 4;
  t.layers = 1;
  auto singleChannel = [&](std::uint8_t v) {
    const std::array<std::uint8_t, 8> block{v, v, 0, 0, 0, 0, 0, 0};
    t.bytes.insert(t.bytes.end(), block.begin(), block.end());
  };
  if (format == DXGI_FORMAT_BC5_UNORM) {
    singleChannel(value[0]);
    singleChannel(value[1]);
  } else if (format == DXGI_FORMAT_BC4_UNORM) {
    singleChannel(value[0]);
  } else {
    for (int k = 0; k < 16; ++k) t.bytes.insert(t.bytes.end(), value.begin(), value.end());
  }
  return t;
}

float asFloat(std::uint32_t w) { return std::bit_cast<float>(w); }

// Layer 1's texture-table record and the header record: flags (bit 0 normal map, bit 1 roughness
// map, bit 2 fixed roughness), the normal strength and the roughness; split surfaces put the layer at
// compacted index 0.
std::vector<std::array<float, 4>> surfaceTable(std::uint32_t flags, float strength, float roughness, bool split) {
  return {{asFloat(4), 0.0f, asFloat(split ? 1u : 0u), 0.0f}, {asFloat(flags), 0.0f, strength, roughness}};
}

// The sun alone, 45 degrees up, from the azimuth given (0: from +x, 90: from +y).
void sunAt45(Rig& rig, float azimuth) {
  setLighting(rig.lighting, lighting::skyMode, 1.0f);
  setLighting(rig.lighting, lighting::sunIntensity, 1.0f);
  setLighting(rig.lighting, lighting::sunElevation, 45.0f);
  setLighting(rig.lighting, lighting::sunAzimuth, azimuth);
  setLighting(rig.lighting, lighting::sunRadius, 0.5f);
}

}  // namespace

TEST(TracedTexturesTest, NormalMapsTurnADiffuseFloorTowardsOrAwayFromTheSun) {
  // A Lambert floor (u along +x, v along +y) lit by the sun alone, 45 degrees up: its brightness
  // follows the cosine between the sun and the shading normal. A map bent 45 degrees towards the sun
  // brings it from cos 45 to 1, bent away to 0; strength 0 leaves the floor flat.
  auto floorLight = [](bool split, float azimuth, Rgba8 normal, float strength, float setting) {
    Rig rig(32, 32);
    rig.meshes = {quad({-2, -2, 0}, {4, 0, 0}, {0, 4, 0}, colourWord(0.5f, 0.5f, 0.5f), 1u)};
    rig.surfaceArrays = {uniformMap(split ? DXGI_FORMAT_BC5_UNORM : DXGI_FORMAT_R8G8B8A8_UNORM, normal)};
    rig.textureTable = surfaceTable(1u, strength, 0.5f, split);
    setLighting(rig.lighting, lighting::normalMapStrength, setting);
    sunAt45(rig, azimuth);
    lookAt(rig.frame, {0, -1, 4}, {0, 0, 0}, 30.0f, rig.width, rig.height);
    const std::vector<Float4> image = rig.render(4);
    const std::vector<Float4> second = rig.second();
    return channelStats(image, 1, [&](std::size_t i) { return hitInstance(second[i]) == 0; }).mean;
  };
  const Rgba8 flat{128, 128, 255, 255}, towardsU{218, 128, 218, 255}, awayU{37, 128, 218, 255},
      towardsV{128, 218, 218, 255};
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "BC5 + BC4" : "RGBA8");
    const double plain = floorLight(split, 0.0f, flat, 1.0f, 1.0f);
    ASSERT_GT(plain, 0.01);
    EXPECT_NEAR(floorLight(split, 0.0f, towardsU, 1.0f, 1.0f) / plain, std::sqrt(2.0), 0.08);
    EXPECT_LT(floorLight(split, 0.0f, awayU, 1.0f, 1.0f) / plain, 0.05);
    EXPECT_NEAR(floorLight(split, 90.0f, towardsV, 1.0f, 1.0f) / plain, std::sqrt(2.0), 0.08) << "y follows +v";
    EXPECT_NEAR(floorLight(split, 0.0f, towardsU, 0.0f, 1.0f) / plain, 1.0, 0.02) << "the record's strength";
    EXPECT_NEAR(floorLight(split, 0.0f, towardsU, 1.0f, 0.0f) / plain, 1.0, 0.02) << "the normalMapStrength setting";
  }
}

TEST(TracedTexturesTest, RoughnessMapsSpreadTheSunsReflectionOnMetal) {
  // A metal floor under the sun (from +x, 45 degrees up) seen from -y, far from the mirror direction:
  // rough metal sends the sun to the camera, smooth metal almost none.
  struct Case {
    const char* name;
    bool split;
    std::uint32_t flags;
    std::uint8_t map;  // the map's roughness, 0..255
    float roughness;   // the record's
    float weight;      // the roughnessMapWeight setting
    bool rough;        // expected to look rough
  };
  const Case cases[] = {
      {"rough map", false, 2u, 255, 0.05f, 1.0f, true},
      {"smooth map", false, 2u, 13, 1.0f, 1.0f, false},
      {"split rough map", true, 2u, 255, 0.05f, 1.0f, true},
      {"fixed roughness wins", false, 6u, 255, 0.05f, 1.0f, false},
      {"setting weight 0", false, 2u, 255, 0.05f, 0.0f, false},
      {"no map flag", false, 0u, 255, 0.05f, 1.0f, false},
      {"rough record", false, 0u, 13, 1.0f, 1.0f, true},
  };
  auto metalLight = [](const Case& c) {
    Rig rig(32, 32);
    constexpr std::uint32_t kMetal = 1u << 29;
    rig.meshes = {quad({-2, -2, 0}, {4, 0, 0}, {0, 4, 0}, colourWord(0.9f, 0.9f, 0.9f), kMetal | 1u)};
    if (c.split) {
      rig.surfaceArrays = {uniformMap(DXGI_FORMAT_BC5_UNORM, {128, 128, 0, 255})};
      rig.roughnessArrays = {uniformMap(DXGI_FORMAT_BC4_UNORM, {c.map, 0, 0, 255})};
    } else {
      rig.surfaceArrays = {uniformMap(DXGI_FORMAT_R8G8B8A8_UNORM, {128, 128, 255, c.map})};
    }
    rig.textureTable = surfaceTable(c.flags, 1.0f, c.roughness, c.split);
    setLighting(rig.lighting, lighting::roughnessMapWeight, c.weight);
    sunAt45(rig, 0.0f);
    lookAt(rig.frame, {0, -3, 3}, {0, 0, 0}, 20.0f, rig.width, rig.height);
    const std::vector<Float4> image = rig.render(8);
    const std::vector<Float4> second = rig.second();
    return channelStats(image, 1, [&](std::size_t i) { return hitInstance(second[i]) == 0; }).mean;
  };
  const double rough = metalLight(cases[6]);
  ASSERT_GT(rough, 0.02);
  for (const Case& c : cases) {
    const double light = metalLight(c);
    if (c.rough) {
      EXPECT_NEAR(light / rough, 1.0, 0.15) << c.name;
    } else {
      EXPECT_LT(light / rough, 0.1) << c.name;
    }
  }
}

// Two layers whose levels are one colour down to their 1 x 1 last levels, which have others (one each),
// on two quads side by side in one frame: texture coordinates that span a texel or so a pixel read the
// finest level, and footprints that reach past the last level (tiled a thousand times, facing the
// camera and, with many anisotropic taps, at a slant of its coordinates) read each layer's own last
// texel alone.
TEST(TracedTexturesTest, FootprintsPastTheLastLevelShowItsOneTexel) {
  const Rgba8 red{220, 40, 30, 255};
  const std::array<Rgba8, 2> lastTexels{Rgba8{30, 60, 210, 255}, Rgba8{40, 200, 50, 255}};
  TextureArray levels;
  levels.edge = 8;
  levels.layers = 2;
  levels.mips = 4;
  for (const Rgba8& last : lastTexels) {
    for (std::uint32_t edge = 8; edge >= 1; edge /= 2) {
      for (std::uint32_t texel = 0; texel < edge * edge; ++texel) {
        const Rgba8& c = edge == 1 ? last : red;
        levels.bytes.insert(levels.bytes.end(), c.begin(), c.end());
      }
    }
  }
  struct Case {
    const char* name;
    float uScale, vScale;
    bool last;
  };
  const Case cases[] = {{"one texel a pixel", 1, 1, false}, {"tiled", 1000, 1000, true}, {"slanted", 1000, 100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(32, 32);
    const float u = c.uScale, v = c.vScale;
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
      // Instance `layer` (left, then right) shows layer `layer` (material layer layer + 1).
      Mesh m = quad({layer == 0 ? -1.4f : 0.1f, 0, -1}, {1.3f, 0, 0}, {0, 0, 2}, colourWord(0.5f, 0.5f, 0.5f),
                    kTextured | (layer + 1));
      m.uvs = {uvWord(0, 0), uvWord(u, 0), uvWord(u, v), uvWord(0, 0), uvWord(u, v), uvWord(0, v)};
      rig.meshes.push_back(m);
    }
    rig.albedoArrays = {levels};
    rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
    lookAt(rig.frame, {0, -4, 0}, {0, 0, 0}, 40.0f, rig.width, rig.height);
    const std::vector<Float4> image = rig.render(4);
    const std::vector<Float4> second = rig.second();
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
      const Rgba8& expected = c.last ? lastTexels[layer] : red;
      for (int channel = 0; channel < 3; ++channel) {
        // A diffuse surface under a uniform unit environment shows its albedo.
        const double albedo = linear(expected[static_cast<std::size_t>(channel)]);
        const Stats s = channelStats(image, channel, [&](std::size_t i) { return hitInstance(second[i]) == layer; });
        ASSERT_GT(s.n, 100u);
        EXPECT_NEAR(s.mean, albedo, 0.06 * albedo + 0.01) << "layer " << layer << ", channel " << channel;
      }
    }
  }
}

// Texture coordinates are widened four halves at a time: every half, zeros, subnormals, infinities and
// NaNs of both signs included, must give the bits of the one-at-a-time conversion.
TEST(TracedTexturesTest, HalvesWidenedFourAtATimeMatchOneAtATime) {
  for (std::uint32_t h = 0; h < 0x10000u; h += 4) {
    alignas(16) std::array<float, 4> wide;
    _mm_store_ps(wide.data(), platform::halvesToFloats(_mm_setr_epi32(h, h + 1, h + 2, h + 3)));
    for (std::uint32_t k = 0; k < 4; ++k) {
      const float one = platform::halfToFloat(static_cast<std::uint16_t>(h + k));
      ASSERT_EQ(std::memcmp(&one, &wide[k], 4), 0) << "half 0x" << std::hex << h + k;
    }
  }
}

}  // namespace trace_textures_test
