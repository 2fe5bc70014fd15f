// CPU mip chains of texture layers and the level drop of large 8-bit sets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "platform/half_float.h"
#include "renderer/texture_mips.h"

namespace texture_mips_test {

namespace {

std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}
std::uint32_t channel(std::uint32_t texel, int c) { return (texel >> (8 * c)) & 0xFF; }

template <typename F>
std::string messageOf(F f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(SrgbBytes, EncodeInvertsTheDecodeTableAndClamps) {
  const float* decode = srgbDecodeTable();
  for (int v = 0; v < 256; ++v) EXPECT_EQ(linearToSrgbByte(decode[v]), v) << v;
  EXPECT_EQ(linearToSrgbByte(std::nanf("")), 0);
  EXPECT_EQ(linearToSrgbByte(-3.0f), 0);
  EXPECT_EQ(linearToSrgbByte(7.0f), 255);
  EXPECT_FLOAT_EQ(decode[255], 1.0f);
}

TEST(ByteMips, RefusesSourcesThatAreNotPowerOfTwoSquares) {
  const std::vector<std::uint32_t> texels(5 * 3, rgba(1, 2, 3, 4));
  const std::string expected = "Mip source must be a nonempty power-of-two square";
  // A 5 x 3 layer cannot be described as a square of a power-of-two edge: neither 5 nor 3 passes.
  for (std::uint32_t edge : {5u, 3u, 0u, 6u}) {
    EXPECT_EQ(messageOf([&] { buildByteMips(texels.data(), edge, true); }), expected) << edge;
  }
  EXPECT_EQ(messageOf([&] { buildByteMips(nullptr, 4, false); }), expected);
}

TEST(ByteMips, ChainHalvesDownToOneAndKeepsTheSource) {
  std::vector<std::uint32_t> texels(8 * 8);
  for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint32_t>(i * 2654435761u);
  const ByteMipChain chain = buildByteMips(texels.data(), 8, true);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0].texels, texels);
  for (std::size_t l = 0; l < chain.size(); ++l) {
    EXPECT_EQ(chain[l].edge, 8u >> l);
    EXPECT_EQ(chain[l].texels.size(), std::size_t{chain[l].edge} * chain[l].edge);
  }
  EXPECT_EQ(buildByteMips(texels.data(), 1, false).size(), 1u);
  EXPECT_EQ(mipLevelCount(1), 1u);
  EXPECT_EQ(mipLevelCount(4096), 13u);
}

TEST(ByteMips, AlbedoAveragesPremultipliedInLinearLight) {
  struct Case {
    const char* what;
    std::array<std::uint32_t, 4> block;
    std::uint32_t expected;
  } cases[] = {
      // Transparent texels give black colour and alpha 0, whatever colour they carry.
      {"all transparent", {rgba(255, 10, 0, 0), rgba(0, 255, 0, 0), rgba(9, 9, 9, 0), rgba(255, 255, 255, 0)},
       rgba(0, 0, 0, 0)},
      // The green of transparent texels does not bleed into the one opaque red texel.
      {"premultiplied", {rgba(255, 0, 0, 255), rgba(0, 255, 0, 0), rgba(0, 255, 0, 0), rgba(0, 255, 0, 0)},
       rgba(255, 0, 0, 64)},
      // Black and white average to half the light, not to the byte halfway between.
      {"linear light", {rgba(0, 0, 0, 255), rgba(255, 255, 255, 255), rgba(255, 255, 255, 255), rgba(0, 0, 0, 255)},
       rgba(linearToSrgbByte(0.5f), linearToSrgbByte(0.5f), linearToSrgbByte(0.5f), 255)},
  };
  for (const Case& c : cases) {
    const ByteMipChain chain = buildByteMips(c.block.data(), 2, true);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].texels[0], c.expected) << c.what;
  }
  EXPECT_GT(linearToSrgbByte(0.5f), 180);
}

TEST(ByteMips, AlbedoLevelsBelowOneKeepThePremultipliedAverage) {
  // Level 2 averages level 1's premultiplied values, not its rounded bytes: one opaque texel among 15
  // transparent ones still reaches the last level with its full colour.
  std::vector<std::uint32_t> texels(16, rgba(0, 0, 255, 0));
  texels[5] = rgba(200, 100, 50, 255);
  const ByteMipChain chain = buildByteMips(texels.data(), 4, true);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[2].texels[0], rgba(200, 100, 50, 16));
}

TEST(ByteMips, SurfaceNormalsAreRenormalised) {
  // Normals along x and y average to the diagonal, brought back to unit length.
  const std::array<std::uint32_t, 4> diagonal = {rgba(255, 128, 128, 10), rgba(128, 255, 128, 20),
                                                 rgba(255, 128, 128, 30), rgba(128, 255, 128, 40)};
  const std::uint32_t t = buildByteMips(diagonal.data(), 2, false)[1].texels[0];
  const auto decode = [&](int c) { return static_cast<double>(channel(t, c)) * 2.0 / 255.0 - 1.0; };
  const double length = std::sqrt(decode(0) * decode(0) + decode(1) * decode(1) + decode(2) * decode(2));
  EXPECT_NEAR(length, 1.0, 0.01);
  EXPECT_EQ(channel(t, 0), channel(t, 1));
  EXPECT_EQ(channel(t, 3), 25u);
  // Two pairs of opposite normals cancel out: the texel points straight up, with the averaged alpha.
  const std::array<std::uint32_t, 4> opposite = {rgba(255, 0, 0, 255), rgba(0, 255, 255, 255),
                                                 rgba(255, 255, 0, 0), rgba(0, 0, 255, 0)};
  EXPECT_EQ(buildByteMips(opposite.data(), 2, false)[1].texels[0], rgba(128, 128, 255, 128));
}

TEST(FloatMips, AcceptsOnlyFiniteHalvesWithinTheUnitRange) {
  const std::string bad = "Invalid reflection texture value";
  struct Case {
    std::uint16_t half;
    bool accepted;
  } cases[] = {{0x3C00, true}, {0x8000, true}, {0x0001, true}, {0x0000, true},  {0x3C01, false},
               {0x8001, false}, {0xBC00, false}, {0x7C00, false}, {0x7E00, false}, {0xFC00, false}};
  for (const Case& c : cases) {
    std::vector<std::uint16_t> halfs(2 * 2 * 4, 0x3800);
    halfs[6] = c.half;
    EXPECT_EQ(messageOf([&] { float_texture_mips::buildChain(halfs.data(), 2); }),
              c.accepted ? "(no exception)" : bad)
        << std::hex << c.half;
  }
  const std::vector<std::uint16_t> halfs(3 * 3 * 4, 0);
  EXPECT_EQ(messageOf([&] { float_texture_mips::buildChain(halfs.data(), 3); }),
            "Float mip source must be a power-of-two square");
  EXPECT_EQ(messageOf([&] { float_texture_mips::buildChain(nullptr, 2); }),
            "Float mip source must be a power-of-two square");
}

TEST(FloatMips, AveragesRoundToNearestEvenAndCarryFloatsDown) {
  // Per channel, a 2 x 2 block whose average lies exactly between two halves.
  const std::uint16_t a = 0x3BFE, b = 0x3BFF, one = 0x3C00;
  auto block = [](std::uint16_t p, std::uint16_t q) {
    std::vector<std::uint16_t> h(16);
    for (int t = 0; t < 4; ++t) {
      for (int c = 0; c < 4; ++c) h[t * 4 + c] = t < 2 ? p : q;
    }
    return h;
  };
  const auto even = float_texture_mips::buildChain(block(b, one).data(), 2);
  ASSERT_EQ(even.size(), 2u);
  EXPECT_EQ(even[1].halfs[0], one);  // 1 - 2^-12: ties to the even 0x3C00
  EXPECT_EQ(float_texture_mips::buildChain(block(a, b).data(), 2)[1].halfs[0], a);  // ties down to 0x3BFE
  // Level 2 averages level 1's floats, not its rounded halves.
  std::vector<std::uint16_t> layer(4 * 4 * 4, 0);
  for (std::size_t t : {0u, 5u}) layer[t * 4] = platform::floatToHalf(1.0f / 3.0f);
  const auto chain = float_texture_mips::buildChain(layer.data(), 4);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].halfs, layer);
  EXPECT_EQ(chain[2].halfs[0], platform::floatToHalf(platform::halfToFloat(layer[0]) * 0.5f * 0.25f));
}

TEST(FloatMips, ParallelChainsMatchSerialOnesAndReportFailures) {
  const std::uint32_t layers = 11, edge = 4;
  std::vector<std::uint16_t> halfs(std::size_t{edge} * edge * 4 * layers);
  for (std::size_t i = 0; i < halfs.size(); ++i) halfs[i] = static_cast<std::uint16_t>((i * 37) % 0x3C00);
  const auto chains = buildFloatMipChains(halfs.data(), edge, layers);
  ASSERT_EQ(chains.size(), layers);
  for (std::uint32_t l = 0; l < layers; ++l) {
    const auto serial = float_texture_mips::buildChain(halfs.data() + l * edge * edge * 4, edge);
    ASSERT_EQ(chains[l].size(), serial.size());
    for (std::size_t k = 0; k < serial.size(); ++k) EXPECT_EQ(chains[l][k].halfs, serial[k].halfs);
  }
  halfs[edge * edge * 4 * 9 + 3] = 0x7C00;
  EXPECT_EQ(messageOf([&] { buildFloatMipChains(halfs.data(), edge, layers); }), "Invalid reflection texture value");
}

TEST(LevelDrop, FitsEighteenPercentOfVideoMemoryAndStopsAt256) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::uint32_t edge, layers;
    std::uint64_t memory;
    std::uint32_t drop;
  } cases[] = {
      {1024, 100, 0, 0},            // memory not known
      {256, 5000, 64 * MiB, 0},     // 256 is never reduced
      {1024, 100, 8192 * MiB, 0},   // 559 MB fits 1474 MB
      {1024, 100, 1024 * MiB, 1},   // 140 MB at 512 fits 184 MB
      {1024, 100, 256 * MiB, 2},    // never below 256, even when it does not fit
      {4096, 1, 1, 4},
      {512, 1, 4 * MiB, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(textureLevelDropFor(c.edge, c.layers, mipLevelCount(c.edge), c.memory), c.drop)
        << c.edge << " " << c.layers << " " << c.memory;
  }
}

}  // namespace

}  // namespace texture_mips_test
