// Section cuts: the planes and flag word of a clipper, the effective list, the 784-byte clip block and
// when a change restarts the image.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/cpu_renderer.h"
#include "platform/log_line.h"
#include "renderer/clip_constants.h"
#include "renderer/renderer.h"

namespace clip_constants_test {

namespace {

// Checks how section planes and mesh clippers turn into unit-length planes, flag words and the
// packed constant block, then how a renderer reacts when its clippers change. Two helpers build
// the inputs, and the first tests call the free functions on them directly. The later tests go
// through a CPU renderer whose log lines a fixture collects, so one change can be judged by both
// its log output and whether the accumulated history survives. History has to be marked as kept
// before each change under test, otherwise an earlier restart would hide the result.
Clipper sectionPlane(std::array<double, 3> origin, std::array<double, 3> normal) {
  Clipper c;
  c.present = true;
  c.origin = origin;
  c.normal = normal;
  return c;
}

Clipper meshClipper(std::size_t planes) {
  Clipper c;
  c.present = true;
  c.mesh = true;
  // The normal (0, 3, 4) has length 5, so plane k normalises to (0, 0.6, 0.8, k): the distance 5k
  // divided by 5.
  for (std::size_t k = 0; k < planes; ++k) c.planes.push_back({0.0, 3.0, 4.0, 5.0 * static_cast<double>(k)});
  return c;
}

// The block of two section planes, one 24-plane mesh clipper and a second one that no longer fits.
TEST(ClipConstants, TheBlockOfTwoPlanesAndAMeshClipperByteForByte) {
  Clipper first = sectionPlane({0, 0, 5}, {0, 0, 2});
  first.capLayer = 3;
  first.capScale = 2.5;
  Clipper second = sectionPlane({2, 0, 0}, {1, 0, 0});
  second.cameraOnly = true;
  second.caps = false;
  second.color = {1.5, -1.0, std::nan("")};
  second.capScale = 0.0;
  Clipper mesh = meshClipper(24);
  mesh.listMode = ClipperListMode::exclude;
  mesh.instances = {{0, 1}};
  // The block has 784 / 16 = 49 rows. One header row, two section planes of 3 rows each and a mesh
  // clipper of 2 + 24 rows fill 33; the last clipper would need 26 more, so it is left out whole.
  const std::vector<Clipper> list = {first, second, mesh, meshClipper(24)};

  // Starting from zeros also makes the comparison demand that the rows after the last written one,
  // 33 to 48, are zero.
  std::vector<std::uint8_t> expected(784, 0);
  const auto u32 = [&](int row, int column, std::uint32_t v) { std::memcpy(&expected[row * 16 + column * 4], &v, 4); };
  const auto f32 = [&](int row, int column, float v) { u32(row, column, std::bit_cast<std::uint32_t>(v)); };
  const auto rowOf = [&](int row, std::array<float, 4> v) {
    for (int k = 0; k < 4; ++k) f32(row, k, v[static_cast<std::size_t>(k)]);
  };
  u32(0, 0, 3), u32(0, 1, 1 | 35 | 73), u32(0, 2, 32), u32(0, 3, 1);
  u32(1, 0, 1), u32(1, 1, 1), u32(1, 2, 3), f32(1, 3, 2.5f);
  // The colour row is written first and its fourth word afterwards, since rowOf fills all four
  // columns. That word runs 0, 1, 2 over the three clippers.
  rowOf(2, {0.6f, 0.03f, 0.03f, 0.0f}), u32(2, 3, 0);
  rowOf(3, {0.0f, 0.0f, 1.0f, -5.0f});
  // The word 35 is 1 | 2 | 32, from the camera-only setting and the caps turned off. With caps off
  // the cap layer is written as 0, and the cap scale of 0 becomes 1.
  u32(4, 0, 35), u32(4, 1, 1), u32(4, 2, 0), f32(4, 3, 1.0f);
  // The colour {1.5, -1, NaN} comes out as {1, 0, 0}: components are clamped to 0..1 and NaN gives
  // 0.
  rowOf(5, {1.0f, 0.0f, 0.0f, 0.0f}), u32(5, 3, 1);
  rowOf(6, {1.0f, 0.0f, 0.0f, -2.0f});
  // The word 73 is 1 | 8 | 64: bit 8 needs the exclude list to hold a span, and bit 64 marks a
  // mesh clipper that removes its inside.
  u32(7, 0, 73), u32(7, 1, 24), u32(7, 2, 0), f32(7, 3, 1.0f);
  rowOf(8, {0.6f, 0.03f, 0.03f, 0.0f}), u32(8, 3, 2);
  for (int k = 0; k < 24; ++k) rowOf(9 + k, {0.0f, 0.6f, 0.8f, static_cast<float>(k)});

  const ClipConstantBlock block = clipConstants(list);
  ASSERT_EQ(sizeof(block), 784u);
  std::vector<std::uint8_t> bytes(784);
  std::memcpy(bytes.data(), block.data(), 784);
  EXPECT_EQ(bytes, expected);
}

TEST(ClipConstants, PlanesAreNormalisedAndInvalidOnesSkipped) {
  const auto plane = clipPlanes(sectionPlane({0, 0, 5}, {0, 0, 2}));
  ASSERT_EQ(plane.size(), 1u);
  EXPECT_EQ(plane[0], (std::array<double, 4>{0, 0, 1, -5}));
  EXPECT_TRUE(clipPlanes(sectionPlane({0, 0, 0}, {0, 0, 0})).empty());
  EXPECT_TRUE(clipPlanes(sectionPlane({0, INFINITY, 0}, {0, 0, 1})).empty());

  Clipper mesh = meshClipper(30);
  // Planes beyond the 24th are dropped; the clipper itself stays usable.
  EXPECT_EQ(clipPlanes(mesh).size(), 24u);
  mesh = meshClipper(3);
  // A zero normal and a NaN distance each discard just their own plane, so the third one survives.
  mesh.planes[0] = {0, 0, 0, 1};
  mesh.planes[1].d = NAN;
  const auto kept = clipPlanes(mesh);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_DOUBLE_EQ(kept[0][3], 2.0);  // the third plane: d 10 over length 5
}

TEST(ClipConstants, FlagWordsAndActivity) {
  Clipper c = sectionPlane({0, 0, 0}, {0, 0, 1});
  EXPECT_EQ(clipperFlags(c), 1u);
  c.objectMaterial = c.clipLights = true;
  EXPECT_EQ(clipperFlags(c), 1u | 4u | 16u);
  c.listMode = ClipperListMode::exclude;  // no spans: the list does not apply
  EXPECT_EQ(clipperFlags(c) & 8u, 0u);
  c.listMode = ClipperListMode::include;  // only listed instances, none listed: inactive
  EXPECT_EQ(clipperFlags(c), 0u);
  EXPECT_FALSE(clippersActive({c}));
  c.instances = {{2, 3}};
  EXPECT_EQ(clipperFlags(c) & 8u, 8u);
  Clipper mesh = meshClipper(1);
  // Without removeInside a mesh clipper loses bit 64 and keeps only bit 1.
  mesh.removeInside = false;
  EXPECT_EQ(clipperFlags(mesh), 1u);
  Clipper disabled = sectionPlane({0, 0, 0}, {0, 0, 1});
  disabled.enabled = false;
  EXPECT_EQ(clipperFlags(disabled), 0u);
  // Only the first eight count for activity.
  std::vector<Clipper> nine(8, disabled);
  // The ninth clipper would be active by itself, but it lies past the eight that are looked at, so
  // the block's first word, the clipper count, stays 0.
  nine.push_back(sectionPlane({0, 0, 0}, {0, 0, 1}));
  EXPECT_FALSE(clippersActive(nine));
  EXPECT_EQ(clipConstants(nine)[0], 0u);
}

class RendererClippers : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSinkForTesting([this](const std::string& line) {
      if (line.rfind("CLIPPER slot=", 0) == 0) lines.push_back(line);
    });
  }
  // The sink captures this fixture, so it must be replaced before the fixture is destroyed.
  void TearDown() override { platform::setLogSinkForTesting({}); }
  std::vector<std::string> lines;
};

TEST_F(RendererClippers, TheEffectiveListKeepsSevenBeforeTheExtraClipper) {
  auto r = test_support::makeCpuRenderer();
  std::vector<Clipper> nine(9, sectionPlane({0, 0, 0}, {0, 0, 1}));
  for (std::size_t i = 0; i < nine.size(); ++i) nine[i].name = "p" + std::to_string(i);
  r->setClippers(nine, false);
  // Without an extra clipper the list is not shortened; the cut to seven happens only to make room
  // for the extra one as the eighth.
  EXPECT_EQ(r->effectiveClippers().size(), 9u);
  Clipper extra = sectionPlane({1, 0, 0}, {1, 0, 0});
  extra.listMode = ClipperListMode::include;
  extra.instances = {{4, 1}};
  r->setExtraClipper(extra);
  const std::vector<Clipper> effective = r->effectiveClippers();
  ASSERT_EQ(effective.size(), 8u);
  EXPECT_EQ(effective[6].name, "p6");
  EXPECT_EQ(effective[7].listMode, ClipperListMode::every);  // the extra clipper cuts every instance
  EXPECT_TRUE(effective[7].instances.empty());
  EXPECT_EQ(clipperFlags(effective[7]), 1u);
}

TEST_F(RendererClippers, ChangesRestartAndLogOnceAndAnInactiveClipperDoesNot) {
  auto r = test_support::makeCpuRenderer();
  // A renderer starts with no clippers: an empty list and an absent extra clipper change nothing.
  r->setClippers({}, false);
  r->setExtraClipper(Clipper{});
  EXPECT_TRUE(lines.empty());

  Clipper plane = sectionPlane({0, 0, 5}, {0, 0, 2});
  plane.name = "cut";
  plane.capLayer = 3;
  // Marks the history valid, so that finding it invalid after the next call proves that call
  // restarted the image.
  r->accumulation().keepHistory();
  r->setClippers({plane}, false);
  EXPECT_FALSE(r->accumulation().historyValid());
  ASSERT_EQ(lines.size(), 1u);
  // The log shows the normal as it was set, (0, 0, 2), not normalised.
  EXPECT_EQ(lines[0],
            "CLIPPER slot=0 name=cut present=1 enabled=1 flags=1 origin=0,0,5 normal=0,0,2 list=0 spans=0 mesh=0 "
            "planes=0 cap_layer=3");
  r->accumulation().keepHistory();
  r->setClippers({plane}, false);  // the same list: nothing at all
  EXPECT_TRUE(r->accumulation().historyValid());
  EXPECT_EQ(lines.size(), 1u);

  plane.origin = {0, 0, 6};  // a moved active plane restarts although its flags stay
  r->setClippers({plane}, false);
  EXPECT_FALSE(r->accumulation().historyValid());

  r->setClippers({}, false);
  EXPECT_EQ(lines.back(), "CLIPPER slot=-1 none");
  r->accumulation().keepHistory();
  Clipper inactive = plane;
  inactive.listMode = ClipperListMode::include;
  r->setExtraClipper(inactive);  // appended as "every": active, a restart
  EXPECT_FALSE(r->accumulation().historyValid());
  // The extra clipper is removed first, as it would otherwise remain active beside the inactive
  // ones compared below.
  r->setExtraClipper(Clipper{});
  Clipper disabled = plane;
  disabled.enabled = false;
  r->setClippers({disabled}, false);
  r->accumulation().keepHistory();
  r->setClippers({inactive}, false);  // one inactive clipper for another: no restart
  EXPECT_TRUE(r->accumulation().historyValid());
  // The replacement is still logged although nothing restarts; flags=0 with enabled=1 comes from
  // the include list without spans.
  EXPECT_EQ(lines.back().rfind("CLIPPER slot=0 name=cut present=1 enabled=1 flags=0 ", 0), 0u);
}

}  // namespace

}  // namespace clip_constants_test
