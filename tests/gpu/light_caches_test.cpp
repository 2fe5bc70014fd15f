// The light cache and the NEE visibility cache as the path tracer uses them, in a closed room lit by
// a ceiling lamp: the cache keeps the room's brightness (against a deep reference) and lowers its
// noise; the visibility cache leaves the mean alone, lowers the noise where the sun and the sky cannot
// reach, and changes nothing where every light is seen.

#include <gtest/gtest.h>

#include <cmath>

#include "cache_rig.h"

namespace light_caches_test {

using namespace trace_test;
using namespace cache_rig;

namespace {

constexpr std::uint32_t kSize = 24;

std::vector<Float4> reference(float albedo, float pathDepth, std::uint32_t samples) {
  Rig rig(kSize, kSize);
  buildRoom(rig, albedo, 4.0f);
  rig.lighting = defaultLighting(pathDepth);
  return rig.render(samples);
}

std::vector<Float4> renderWithLightCache(Rig& rig, const LightCacheSettings& settings, std::uint32_t cap,
                                         std::uint32_t samples, std::vector<std::uint32_t>& header) {
  LightCacheRun run(rig, settings, cap);
  std::vector<Float4> image;
  for (std::uint32_t s = 1; s <= samples; ++s) image = run.sample(s);
  header = run.header();
  return image;
}

std::vector<Float4> renderWithNeeVisibility(Rig& rig, std::uint32_t samples) {
  NeeVisibilitySettings settings;
  // A 24 x 24 image gives a cell few shadow rays a frame: the shares are trusted after 8.
  settings.minTries = 8;
  NeeVisibilityRun run(rig, settings);
  std::vector<Float4> image;
  for (std::uint32_t s = 1; s <= samples; ++s) image = run.sample(s);
  return image;
}

}  // namespace

TEST(LightCacheTest, PathsEndIntoTheCacheAtTheCapLevelAndKeepTheRoomsBrightness) {
  const std::vector<Float4> deep = reference(0.7f, 8.0f, 256);
  Rig rig(kSize, kSize);
  buildRoom(rig, 0.7f, 4.0f);
  rig.lighting = defaultLighting(8.0f);
  LightCacheSettings settings;
  settings.footprintScale = 0.0f;  // the cap level alone ends paths
  settings.cellSize = 4.0f;
  std::vector<std::uint32_t> header;
  const std::vector<Float4> cached = renderWithLightCache(rig, settings, 2, 64, header);
  const std::uint32_t ended = header[16], cells = header[20], mature = header[21];
  EXPECT_GT(ended, kSize * kSize / 2) << "paths end into mature cells at the cap level";
  EXPECT_GT(cells, 20u);
  EXPECT_GT(mature, 0u);
  EXPECT_LE(mature, cells);
  EXPECT_NEAR(mean(cached), mean(deep), 0.05 * mean(deep));
}

TEST(LightCacheTest, TheViewportCacheKeepsTheMeanAndLowersTheErrorAtEqualSamples) {
  const std::vector<Float4> truth = reference(0.7f, 3.0f, 512);
  Rig plain(kSize, kSize);
  buildRoom(plain, 0.7f, 4.0f);
  plain.lighting = defaultLighting(3.0f);
  constexpr std::uint32_t kSamples = 16;
  const std::vector<Float4> uncached = plain.render(kSamples);

  Rig rig(kSize, kSize);
  buildRoom(rig, 0.7f, 4.0f);
  rig.lighting = defaultLighting(3.0f);
  LightCacheSettings settings;
  settings.cellSize = 4.0f;
  std::vector<std::uint32_t> header;
  const std::vector<Float4> cached = renderWithLightCache(rig, settings, 0, kSamples, header);
  EXPECT_GT(header[16], 0u) << "paths end where their cone outgrows the cell";
  EXPECT_NEAR(mean(cached), mean(truth), 0.03 * mean(truth));
  EXPECT_LT(rmsError(cached, truth), 0.8 * rmsError(uncached, truth));
}

TEST(NeeVisibilityTest, ALampLitRoomWithTheSunOutsideKeepsItsMeanWithLessNoise) {
  const auto room = [](Rig& rig) {
    buildRoom(rig, 0.3f, 4.0f);
    rig.lighting = defaultLighting(2.0f);
    sunAndSky(rig);
  };
  Rig deep(kSize, kSize);
  room(deep);
  const std::vector<Float4> truth = deep.render(512);

  constexpr std::uint32_t kSamples = 16;
  Rig plain(kSize, kSize);
  room(plain);
  const std::vector<Float4> uncached = plain.render(kSamples);
  Rig rig(kSize, kSize);
  room(rig);
  const std::vector<Float4> cached = renderWithNeeVisibility(rig, kSamples);

  const Stats a = channelStats(cached, 1, [](std::size_t) { return true; });
  const Stats b = channelStats(truth, 1, [](std::size_t) { return true; });
  EXPECT_NEAR(a.mean, b.mean, 4.0 * std::hypot(rmsError(cached, truth) / kSize, b.error) + 0.005 * b.mean);
  EXPECT_LT(rmsError(cached, truth), 0.8 * rmsError(uncached, truth));
}

TEST(NeeVisibilityTest, AnOpenSceneWhereEveryLightIsSeenIsUnchanged) {
  const auto open = [](Rig& rig) {
    rig.meshes = {quad({-10, -10, 0}, {20, 0, 0}, {0, 20, 0}, colourWord(0.5f, 0.5f, 0.5f))};
    rig.lighting = defaultLighting(2.0f);
    sunAndSky(rig);
    lookAt(rig.frame, {0, -3, 2}, {0, 0, 0}, 60.0f, rig.width, rig.height);
  };
  Rig plain(kSize, kSize);
  open(plain);
  const std::vector<Float4> uncached = plain.render(8);
  Rig rig(kSize, kSize);
  open(rig);
  const std::vector<Float4> cached = renderWithNeeVisibility(rig, 8);
  EXPECT_LT(rmsError(cached, uncached), 1e-3 * mean(uncached));
}

}  // namespace light_caches_test
