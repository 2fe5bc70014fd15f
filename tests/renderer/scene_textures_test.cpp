// The renderer's texture and record-table parts on their own: the level drop keeps the largest drop,
// dropping the arrays leaves nothing behind, the service clock restarts with each scene, and the
// record-table twins are queued once per writing of the views.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "renderer/material_record_binding.h"
#include "renderer/scene_textures.h"
#include "textures/texture_streamer.h"

namespace scene_textures_test {

// The drop starts at 0 and is a running maximum, so order does not matter: {3, 0} keeps 3, and {1,
// 3, 2} does too.
TEST(SceneTextures, TheLevelDropKeepsTheLargestDrop) {
  struct Case {
    std::vector<std::uint32_t> drops;
    std::uint32_t kept;
  };
  const Case cases[] = {{{}, 0}, {{0}, 0}, {{2}, 2}, {{1, 3, 2}, 3}, {{3, 0}, 3}};
  for (const Case& c : cases) {
    SceneTextures textures;
    for (const std::uint32_t drop : c.drops) textures.noteLevelDrop(drop);
    EXPECT_EQ(textures.levelDrop(), c.kept) << c.drops.size();
  }
}

TEST(SceneTextures, DroppingTheArraysLeavesNoChunkLayerCountOrStreamer) {
  SceneTextures textures;
  // Null chunks are stored like real ones, so each group can be filled without a GPU device.
  for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g) textures.setGroup(g, nullptr, {nullptr, nullptr});
  textures.setAlbedoLayers(5);
  textures.setStreamer(std::make_shared<texture_streaming::Streamer>());
  textures.noteLevelDrop(2);
  // The two null entries must count as chunks first, or finding the lists empty after the drop
  // would prove nothing.
  ASSERT_EQ(textures.chunks(1).size(), 2u);
  textures.dropArrays();
  for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g) {
    EXPECT_EQ(textures.firstChunk(g), nullptr) << g;
    EXPECT_TRUE(textures.chunks(g).empty()) << g;
  }
  EXPECT_EQ(textures.albedoLayers(), 0u);
  EXPECT_EQ(textures.streamer(), nullptr);
  EXPECT_EQ(textures.levelDrop(), 2u);  // a drop outlives the arrays
}

TEST(SceneTextures, TheServiceClockRestartsWithEachScene) {
  SceneTextures textures;
  // Time points are passed in rather than read from a clock, which makes the elapsed milliseconds
  // exact.
  const std::chrono::steady_clock::time_point t0{};
  textures.serviceStarted(t0 + std::chrono::milliseconds(1000));
  EXPECT_FALSE(textures.serviceSettledLogged());
  // Settling returns the time since the start, 1250 - 1000 = 250 ms, and also sets the logged flag
  // checked next.
  EXPECT_DOUBLE_EQ(textures.serviceSettled(t0 + std::chrono::milliseconds(1250)), 250.0);
  EXPECT_TRUE(textures.serviceSettledLogged());
  // A new start clears that flag and moves the origin; measured from the first start, the result
  // below would be 1100 instead of 100.
  textures.serviceStarted(t0 + std::chrono::milliseconds(2000));
  EXPECT_FALSE(textures.serviceSettledLogged());
  EXPECT_DOUBLE_EQ(textures.serviceSettled(t0 + std::chrono::milliseconds(2100)), 100.0);
}

TEST(MaterialRecordBinding, TheTwinsAreQueuedOnceAndTablesKeepTheirCounts) {
  MaterialRecordBinding tables;
  EXPECT_FALSE(tables.bound());
  EXPECT_FALSE(tables.twinsQueued());
  // The call itself marks the twins as queued and returns true just for the caller that did so, so
  // the caller can use the result to decide whether to queue.
  EXPECT_TRUE(tables.queueTwinsOnce());
  EXPECT_FALSE(tables.queueTwinsOnce());
  EXPECT_TRUE(tables.twinsQueued());
  // The element count is kept under the table's index even for a null buffer, and index 0 stays at
  // zero.
  tables.takeTable(2, nullptr, 10);
  EXPECT_EQ(tables.elements()[2], 10u);
  EXPECT_EQ(tables.elements()[0], 0u);
}

}  // namespace scene_textures_test
