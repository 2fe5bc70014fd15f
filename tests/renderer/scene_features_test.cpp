// The scene feature mask, its names, and the per-frame texture-service settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log_line.h"
#include "renderer/scene_features.h"
#include "renderer/texture_service_settings.h"
#include "textures/streaming_budget.h"

namespace scene_features_test {

namespace {

namespace f = scene_feature;

// Materials of 28 words (extra words appended by the case) and a texture table of 4-word records.
struct Scene {
  std::vector<std::uint32_t> materials;
  std::vector<std::uint32_t> textures;
};

// Counts are in records, not words, and each word is zero. A zero-filled scene gives mask 0, so a
// case sets just the words it is about.
Scene sceneOf(std::size_t materialCount, std::size_t textureRecords) {
  return {std::vector<std::uint32_t>(materialCount * 28, 0), std::vector<std::uint32_t>(textureRecords * 4, 0)};
}

TEST(SceneFeatures, MaskFollowsTheMaterialAndTextureWords) {
  // Two materials (56 words) and 8 extra words: rows 0..15 lie inside the 64-word array.
  const auto base = [] {
    // The 8 words past the two materials hold flag rows 14 and 15, since row r starts at word r *
    // 4 (56 and 60). Row 16 would start at word 64, the first past the end, and that case expects
    // all five flag-row features.
    Scene s = sceneOf(2, 2);
    s.materials.resize(64, 0);
    return s;
  };
  struct Case {
    const char* what;
    std::function<void(Scene&)> change;
    std::uint32_t mask;
  } cases[] = {
      {"nothing", [](Scene&) {}, 0},
      {"interior of the second material", [](Scene& s) { s.materials[28 + 7] = 0x40; }, f::kInterior},
      {"composite from the first record", [](Scene& s) { s.materials[27] = 5; }, f::kComposite},
      {"composite only from the first record", [](Scene& s) { s.materials[28 + 27] = 5; }, 0},
      {"texture graph from record 1", [](Scene& s) { s.textures[4] = 0x0010; }, f::kTextureGraph},
      {"texture graph never from record 0", [](Scene& s) { s.textures[0] = 0x39F0; }, 0},
      {"texture chunk word", [](Scene& s) { s.textures[3] = 1; }, f::kTextureChunks},
      {"flag row 14 (word 56)",
       [](Scene& s) {
         // The flag row's number sits in the link word from bit 10 up: 14 << 10 leads to word 14 *
         // 4 = 56, where the next line sets the bits.
         s.materials[24] = 14u << 10;
         s.materials[56] = (1u << 21) | (1u << 20) | 0x2000u | 0x4000u | 0x10000u;
       },
       f::kWater | f::kDetail | f::kLobeMaps | f::kAnisotropy | f::kTranslucency},
      {"flag row bit 17 alone", [](Scene& s) {
         // The low ten bits are not part of the row number: with 0x3FF added, the word shifted
         // right by 10 is still 15, hence word 60.
         s.materials[24] = (15u << 10) | 0x3FF;
         s.materials[60] = 0x20000u;
       },
       f::kTranslucency},
      {"flag row beyond the table",
       [](Scene& s) { s.materials[28 + 24] = 16u << 10; },
       f::kWater | f::kDetail | f::kLobeMaps | f::kAnisotropy | f::kTranslucency},
      {"link word below 1024 has no flag row",
       [](Scene& s) {
         // 1023 >> 10 is 0, which means no flag row rather than row 0. Word 0 is filled with ones
         // so that reading it as a row would show up as extra features; word 7 proves the material
         // itself is still looked at.
         s.materials[24] = 1023;
         s.materials[0] = 0xFFFFFFFFu;
         s.materials[7] = 0x40;
       },
       f::kInterior},
      {"materials past the texture records are not looked at",
       [](Scene& s) {
         // Four words are one texture record, so the scan ends after the first material and the
         // interior bit of the second goes unseen.
         s.textures.resize(4);
         s.materials[28 + 7] = 0x40;
       },
       0},
  };
  for (const Case& c : cases) {
    // A fresh scene for each case, so that no change carries over to the next.
    Scene s = base();
    c.change(s);
    EXPECT_EQ(computeSceneFeatures(s.materials, s.textures), c.mask) << c.what;
  }
  // More than 2049 texture records set texture-chunks; exactly 2049 do not.
  EXPECT_EQ(computeSceneFeatures({}, std::vector<std::uint32_t>(2049 * 4, 0)), 0u);
  // All words are zero here, so the record count alone sets the bit.
  EXPECT_EQ(computeSceneFeatures({}, std::vector<std::uint32_t>(2050 * 4, 0)), f::kTextureChunks);
  // 27 words are one short of a material, so the nonzero words count for nothing.
  EXPECT_EQ(computeSceneFeatures(std::vector<std::uint32_t>(27, 1), {}), 0u);
}

TEST(SceneFeatures, NamesInBitOrder) {
  EXPECT_EQ(sceneFeatureNames(0), "none");
  EXPECT_EQ(sceneFeatureNames(0x2001), "water,texture-chunks");
  // These are bits 14 to 31, above the fourteen named ones; unnamed bits are skipped, and a mask
  // with no named bit reads as "none".
  EXPECT_EQ(sceneFeatureNames(0xFFFFC000u), "none");
  EXPECT_EQ(sceneFeatureNames(0x3FFF),
            "water,interior,texture-graph,composite,detail,lobe-maps,clay,elements,clouds,post-grade,anisotropy,"
            "disabled,translucency,texture-chunks");
}

TEST(SceneFeatures, UpdateLogsOnlyAChange) {
  std::vector<std::string> lines;
  platform::setLogSinkForTesting([&](const std::string& line) { lines.push_back(line); });
  Scene s = sceneOf(1, 1);
  s.materials[7] = 0x40;
  std::uint32_t stored = 0;
  // The stored mask is both the value compared with and the one updated: 0 becomes interior and
  // logs, the repeated call finds it equal and stays silent, and clearing the word logs once more.
  updateSceneFeatureMask(stored, s.materials, s.textures);
  updateSceneFeatureMask(stored, s.materials, s.textures);
  s.materials[7] = 0;
  updateSceneFeatureMask(stored, s.materials, s.textures);
  // The sink refers to the local vector, so it has to be replaced before the test returns; a later
  // log line would otherwise write to a destroyed object.
  platform::setLogSinkForTesting({});
  EXPECT_EQ(stored, 0u);
  EXPECT_THAT(lines, ::testing::ElementsAre("KERNEL scene features=interior", "KERNEL scene features=none"));
}

TEST(TextureServiceSettings, FrameAdaptiveAndStreamerArithmetic) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  EXPECT_EQ(texture_streaming::streamingBudget(512 * MiB), 512 * MiB);
  // The budget is half the memory but at least 512 MiB, which is why one byte less than 1024 MiB
  // still gives 512. The optional second argument is a cap and wins even below that floor, as with
  // 100 MiB.
  EXPECT_EQ(texture_streaming::streamingBudget(1024 * MiB), 512 * MiB);
  EXPECT_EQ(texture_streaming::streamingBudget(1024 * MiB - 1), 512 * MiB);
  EXPECT_EQ(texture_streaming::streamingBudget(8192 * MiB), 4096 * MiB);
  EXPECT_EQ(texture_streaming::streamingBudget(8192 * MiB, 100 * MiB), 100 * MiB);

  AdaptiveSettings adaptive;
  adaptive.textureLimit = 1024;
  adaptive.reactToVram = false;
  struct Case {
    const char* what;
    TextureServiceInputs in;
    // The streamer's heaps come off both budget and cap. With 600 MiB of heaps, a 512 MiB budget
    // stops at the 256 MiB floor and a 900 MiB cap leaves 300; a 64 MiB cap under 128 MiB of heaps
    // becomes 0 instead of wrapping around. kNoMemoryCap passes through unreduced.
    TextureServiceSettings out;
  } cases[] = {
      {"plain frame, no streamer", {false, false, adaptive, 8192 * MiB, 0, std::nullopt},
       {false, false, 0, 4096 * MiB, kNoMemoryCap}},
      {"high quality", {true, false, adaptive, 8192 * MiB, 0, std::nullopt}, {true, true, 0, 4096 * MiB, kNoMemoryCap}},
      {"adaptive without VRAM reaction", {false, true, adaptive, 8192 * MiB, 0, std::nullopt},
       {false, true, 1024, 4096 * MiB, kNoMemoryCap}},
      {"streamer heaps eat the budget to the floor",
       {false, false, adaptive, 512 * MiB, 0, TextureStreamerMemory{448 * MiB, kNoMemoryCap}},
       {false, false, 0, 256 * MiB, kNoMemoryCap}},
      {"heaps above the budget", {false, false, adaptive, 512 * MiB, 0, TextureStreamerMemory{600 * MiB, 900 * MiB}},
       {false, false, 0, 256 * MiB, 300 * MiB}},
      {"heaps reach the cap", {false, false, adaptive, 8192 * MiB, 0, TextureStreamerMemory{128 * MiB, 64 * MiB}},
       {false, false, 0, 3968 * MiB, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(textureServiceSettings(c.in), c.out) << c.what;
  // Adaptive quality reacting to VRAM keeps the uploads limited but still caps the resolution; the
  // settings' own switch off leaves both.
  TextureServiceInputs in{false, true, adaptive, 8192 * MiB, 0, std::nullopt};
  in.adaptive.reactToVram = true;
  EXPECT_FALSE(textureServiceSettings(in).unlimitedUploads);
  EXPECT_EQ(textureServiceSettings(in).resolutionCap, 1024u);
  // VRAM reaction is switched off as well, so uploads staying limited here comes from the disabled
  // settings alone.
  in.adaptive.enabled = false;
  in.adaptive.reactToVram = false;
  EXPECT_FALSE(textureServiceSettings(in).unlimitedUploads);
  EXPECT_EQ(textureServiceSettings(in).resolutionCap, 0u);
}

}  // namespace

}  // namespace scene_features_test
