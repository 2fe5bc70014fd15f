// Light overrides: the scene lights rebuilt from the lights as loaded, and the emission-scale groups.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>

#include "light_fixtures.h"
#include "platform/files.h"
#include "renderer/light_overrides.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"

namespace light_overrides_test {

using namespace light_fixtures;

namespace {

// Weighs the linear colour alone and leaves intensity out, so a tint can be checked apart from a
// multiplier.
double luminance(const LightRecord& l) { return 0.2126 * l.colour[0] + 0.7152 * l.colour[1] + 0.0722 * l.colour[2]; }

// Sets only the id. Every other field keeps its default, and such an entry leaves its light as
// loaded.
LightOverride entry(std::int32_t id) {
  LightOverride o;
  o.id = id;
  return o;
}

// A renderer whose scene has a point light, a directional light and a rectangle.
std::unique_ptr<Renderer> sceneRenderer() {
  auto r = std::make_unique<Renderer>();
  LightRecord warm = pointLight({0, 0, 0});
  warm.colour[0] = 1.0f;
  warm.colour[1] = 0.8f;
  warm.colour[2] = 0.5f;
  warm.intensity = 10.0f;
  std::vector<LightRecord> lights = {warm, directionalLight({0, 1, 1}, 0.01f), rectangleLight({0, 0, 3}, {0, 0, -1})};
  // One weight at zero and one above it give the two cases of switching a weight on: zero becomes
  // 1, while 0.5 is kept.
  lights[2].diffuseWeight = 0.0f;
  lights[2].specularWeight = 0.5f;
  // The position in this list is the id an override uses: 0 the point light, 1 the directional
  // light, 2 the rectangle.
  r->lights.loadScene(lights, {}, {});
  return r;
}

// Compares the records byte for byte, so even a field no test names must match. The sizes are
// compared first, which keeps memcmp from reading past the end of a shorter b.
bool sameLights(const std::vector<LightRecord>& a, const std::vector<LightRecord>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(LightRecord)) == 0;
}

}  // namespace

TEST(ApplyLightOverrides, TintKeepsTheLuminance) {
  // A tint holds red in its low byte, then green, then blue: 0xFF8040 is red 0x40, green 0x80,
  // blue 0xFF.
  for (const std::uint32_t tint : {0x0000FFu, 0xFF8040u, 0x102030u, 0x00FF00u}) {
    auto r = sceneRenderer();
    LightOverride o = entry(0);
    o.tint = tint;
    applyLightOverrides(*r, {o}, false);
    const LightRecord& before = r->lights.baseSceneLights()[0];
    const LightRecord& after = r->lights.sceneLights()[0];
    EXPECT_NEAR(luminance(after), luminance(before), 1e-6) << std::hex << tint;
    // The hue follows the tint: each channel in proportion to the tint's linear value.
    const double linear[3] = {srgbByteToLinear(tint & 0xFF), srgbByteToLinear((tint >> 8) & 0xFF),
                              srgbByteToLinear(tint >> 16)};
    // Multiplying by the tint alone would darken the light, so k is the old luminance divided by
    // the luminance of the tinted colour. For pure red the base has 0.2126 + 0.7152 * 0.8 + 0.0722
    // * 0.5 = 0.82086 and the tinted colour 0.2126, which makes k about 3.86.
    const double k = luminance(before) / (0.2126 * before.colour[0] * linear[0] + 0.7152 * before.colour[1] * linear[1] +
                                          0.0722 * before.colour[2] * linear[2]);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(after.colour[c], before.colour[c] * linear[c] * k, 1e-5) << std::hex << tint;
    }
    EXPECT_TRUE(r->lights.lightsChanged());
  }
  // Pure red: green and blue vanish, red carries the whole luminance.
  auto r = sceneRenderer();
  LightOverride red = entry(0);
  red.tint = 0x0000FF;
  applyLightOverrides(*r, {red}, false);
  EXPECT_EQ(r->lights.sceneLights()[0].colour[1], 0.0f);
  EXPECT_EQ(r->lights.sceneLights()[0].colour[2], 0.0f);
  // The expected red is about 3.86, so a channel may go above 1; clamping it would lose luminance.
  EXPECT_NEAR(r->lights.sceneLights()[0].colour[0], luminance(r->lights.baseSceneLights()[0]) / 0.2126, 1e-5);
  EXPECT_EQ(srgbByteToLinear(255), 1.0);
  // 10 / 255 is about 0.039, which lies in the straight part of the sRGB curve near black, where
  // the conversion is a plain division by 12.92.
  EXPECT_NEAR(srgbByteToLinear(10), 10 / 255.0 / 12.92, 1e-12);
}

TEST(ApplyLightOverrides, EntriesChangeTheirLightFromTheBase) {
  auto r = sceneRenderer();
  LightOverride point = entry(0);
  point.multiplier = 2.5f;
  point.enabled = false;
  point.invisible = true;
  point.affectReflections = true;
  point.sunSize = 30.0f;  // checked, no effect on a point light
  LightOverride sun = entry(1);
  sun.sunSize = 0.53f;
  sun.multiplier = 0.0f;  // stays in the list with intensity 0
  LightOverride rectangle = entry(2);
  rectangle.affectDiffuse = true;
  rectangle.affectSpecular = true;
  // The entries stand in the reverse order of the lights, so the checks below hold only if each
  // entry finds its light by id and not by its place in the list.
  applyLightOverrides(*r, {rectangle, sun, point}, false);
  const LightRecord& p = r->lights.sceneLights()[0];
  EXPECT_EQ(p.intensity, 25.0f);
  EXPECT_TRUE(p.flags & light_flag::disabled);
  EXPECT_FALSE(p.flags & light_flag::cameraVisible);
  EXPECT_TRUE(p.flags & light_flag::reflectionVisible);
  EXPECT_EQ(p.radius, r->lights.baseSceneLights()[0].radius);
  // The sun size is the full angle in degrees and the radius half of it in radians: 0.53 * pi /
  // 360 is about 0.004625.
  EXPECT_NEAR(r->lights.sceneLights()[1].radius, 0.004625f, 1e-6f);
  EXPECT_EQ(r->lights.sceneLights()[1].intensity, 0.0f);
  EXPECT_EQ(r->lights.sceneLights()[2].diffuseWeight, 1.0f);   // was 0: switched on
  EXPECT_EQ(r->lights.sceneLights()[2].specularWeight, 0.5f);  // above 0: kept
  ASSERT_EQ(r->lights.sceneLights().size(), 3u);

  // A later list starts from the base again: a weight switched off comes back.
  LightOverride off = entry(2);
  off.affectSpecular = false;
  applyLightOverrides(*r, {off}, false);
  EXPECT_EQ(r->lights.sceneLights()[2].specularWeight, 0.0f);
  // The point light has no entry in this list, so its intensity goes from 25 back to the loaded
  // 10.
  EXPECT_EQ(r->lights.sceneLights()[0].intensity, 10.0f);
  off.affectSpecular = true;
  applyLightOverrides(*r, {off}, false);
  EXPECT_EQ(r->lights.sceneLights()[2].specularWeight, 0.5f);
  // Visible again, and the largest sun: 57 degrees across.
  LightOverride visible = entry(0);
  visible.invisible = false;
  visible.affectReflections = false;
  LightOverride bigSun = entry(1);
  bigSun.sunSize = 57.0f;
  applyLightOverrides(*r, {visible, bigSun}, false);
  EXPECT_TRUE(r->lights.sceneLights()[0].flags & light_flag::cameraVisible);
  EXPECT_FALSE(r->lights.sceneLights()[0].flags & light_flag::reflectionVisible);
  EXPECT_FLOAT_EQ(r->lights.sceneLights()[1].radius, static_cast<float>(57.0 * std::numbers::pi / 360.0));

  // The empty list restores the scene's lights.
  applyLightOverrides(*r, {}, false);
  EXPECT_TRUE(sameLights(r->lights.sceneLights(), r->lights.baseSceneLights()));
}

TEST(ApplyLightOverrides, ChangesAreMarkedOnlyWhenTheLightsDiffer) {
  auto r = sceneRenderer();
  LightOverride o = entry(1);
  o.multiplier = 3.0f;
  applyLightOverrides(*r, {o}, false);
  EXPECT_TRUE(r->lights.lightsChanged());
  // Clears the mark, so that the next check sees only what the repeated list does.
  r->lights.consumeLightsChanged();
  applyLightOverrides(*r, {o}, false);
  EXPECT_FALSE(r->lights.lightsChanged());
  // An entry that changes nothing marks nothing either.
  applyLightOverrides(*r, {}, false);
  // Going back to the empty list did change the lights, so that mark has to be cleared before the
  // neutral entry is tried.
  r->lights.consumeLightsChanged();
  applyLightOverrides(*r, {entry(0)}, false);
  EXPECT_FALSE(r->lights.lightsChanged());
}

TEST(ApplyLightOverrides, BadEntriesChangeNoLight) {
  // NaN compares false with both ends of a range, so a check written as "below or above the
  // limits" would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<LightOverride> list;
    std::size_t bad;  // the entry the failure names
  };
  LightOverride twice = entry(1);
  LightOverride tint = entry(0);
  // One above 0xFFFFFF, the largest value three colour bytes can hold.
  tint.tint = 0x1000000;
  LightOverride tooStrong = entry(0);
  tooStrong.multiplier = 100.5f;
  LightOverride notANumber = entry(0);
  notANumber.multiplier = nan;
  // Aimed at the point light on purpose: the size is checked even where it would have no effect.
  LightOverride sunTooBig = entry(0);
  sunTooBig.sunSize = 57.5f;
  LightOverride sunNegative = entry(1);
  sunNegative.sunSize = -0.0001f;
  LightOverride negativeId = entry(-1);
  // One past 0x2FFFF, the last group id, which the emission test below uses.
  LightOverride beyondGroups = entry(0x30000);
  LightOverride badGroup = entry(0x10005);
  badGroup.multiplier = -1.0f;
  const Case cases[] = {
      {"light twice", {twice, entry(0), twice}, 2},
      {"id equal to the light count", {entry(3)}, 0},
      {"tint", {tint}, 0},
      {"multiplier", {tooStrong}, 0},
      {"NaN multiplier", {notANumber}, 0},
      {"sun size", {sunTooBig}, 0},
      {"sun size after a good light", {entry(1), sunTooBig}, 1},
      {"negative sun size", {sunNegative}, 0},
      {"negative id", {negativeId}, 0},
      {"beyond the groups", {beyondGroups}, 0},
      {"group", {entry(0), badGroup}, 1},
      {"group after a bad light", {entry(0), entry(7), badGroup}, 2},
  };
  // In the last case both entry 1 and entry 2 are bad, yet entry 2 is named, because group entries
  // are checked before light entries.
  for (const Case& c : cases) {
    auto r = sceneRenderer();
    LightOverride applied = entry(0);
    // Starts from a list that differs from the base, so a failed call that fell back to the loaded
    // lights would be noticed too.
    applied.multiplier = 4.0f;
    applyLightOverrides(*r, {applied}, false);
    const std::vector<LightRecord> installed = r->lights.sceneLights();
    r->lights.consumeLightsChanged();
    EXPECT_EQ(failureOf([&] { applyLightOverrides(*r, c.list, false); }), "Invalid light override") << c.what;
    try {
      // The list is applied a second time because failureOf yields only the message, while the
      // index of the bad entry is in the exception.
      applyLightOverrides(*r, c.list, false);
      ADD_FAILURE() << c.what;
    } catch (const InvalidLightOverride& e) {
      EXPECT_EQ(e.entry, c.bad) << c.what;
    }
    EXPECT_TRUE(sameLights(r->lights.sceneLights(), installed)) << c.what;
    EXPECT_FALSE(r->lights.lightsChanged()) << c.what;
  }
}

// A group's key in the table is its id less 0x10000. Its value is the multiplier times the linear
// tint for red, green and blue, then the multiplier itself. Unlike a light's tint, this one does
// not keep the luminance: full green at multiplier 2 gives exactly 2.
TEST(ApplyLightOverrides, EmissionScaleGroups) {
  auto r = sceneRenderer();
  LightOverride tinted = entry(0x10002);
  tinted.multiplier = 2.0f;
  tinted.tint = 0x80FF00;  // red 0, green 255, blue 128
  LightOverride replaced = entry(0x10007);
  replaced.multiplier = 5.0f;
  // A repeated group id is allowed and the later entry wins, whereas a light id given twice is an
  // error.
  LightOverride later = entry(0x10007);
  later.multiplier = 3.0f;
  LightOverride off = entry(0x2FFFF);
  off.enabled = false;
  LightOverride unchanged = entry(0x10009);  // enabled, white, multiplier 1: left out
  LightOverride laterUnchanged = entry(0x10002);  // left out, so the earlier entry stays
  // The closing light entry shares the list but adds nothing to the table, which ends up with keys
  // 2, 7 and 0x1FFFF.
  applyLightOverrides(*r, {tinted, replaced, later, off, unchanged, laterUnchanged, entry(1)}, false);
  const auto& table = r->lights.emissionScaleTable();
  ASSERT_EQ(table.size(), 3u);
  const std::array<float, 4> two = table.at(2);
  EXPECT_EQ(two[0], 0.0f);
  EXPECT_FLOAT_EQ(two[1], 2.0f);
  EXPECT_FLOAT_EQ(two[2], static_cast<float>(2.0 * srgbByteToLinear(128)));
  EXPECT_EQ(two[3], 2.0f);
  EXPECT_EQ(table.at(7), (std::array<float, 4>{3.0f, 3.0f, 3.0f, 3.0f}));
  EXPECT_EQ(table.at(0x1FFFF), (std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f}));

  // A bad group entry fails before the table changes; a bad light entry after it was handed over.
  LightOverride badGroup = entry(0x10001);
  badGroup.tint = 0xFFFFFFFF;
  EXPECT_ANY_THROW(applyLightOverrides(*r, {entry(0x10003), badGroup}, false));
  // The neutral entry for group 3 would have produced an empty table, so a size of 3 shows that
  // the old one was left in place.
  EXPECT_EQ(r->lights.emissionScaleTable().size(), 3u);
  LightOverride group = entry(0x10001);
  group.multiplier = 0.5f;
  EXPECT_ANY_THROW(applyLightOverrides(*r, {group, entry(99)}, false));
  // A new list replaces the whole table and is not merged into it: the three earlier groups are
  // gone and only group 1 is left.
  ASSERT_EQ(r->lights.emissionScaleTable().size(), 1u);
  EXPECT_EQ(r->lights.emissionScaleTable().at(1)[3], 0.5f);
}

TEST(ApplyLightOverrides, AScenesLightsAreTheBase) {
  const std::filesystem::path folder = std::filesystem::path(std::getenv("TMPDIR")) / "scene-lights";
  std::filesystem::create_directories(folder);
  platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(testsupport::singleTriangleScene()));
  platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(testsupport::MaterialsSpec{}));
  for (const auto& [name, bytes] : testsupport::requiredSceneCompanions(testsupport::MaterialsSpec{}))
    platform::writeFileAtomically(folder / name, bytes);
  testsupport::LightsSpec lights;
  lights.lights = {testsupport::pointLight(), testsupport::pointLight()};
  platform::writeFileAtomically(folder / "lights.bin", testsupport::buildLights(lights));
  const Asset asset(folder / "scene.olr");
  ASSERT_EQ(asset.lights.size(), 2u);
  // No loadScene call here: the renderer takes the base lights from the asset itself.
  Renderer renderer(nullptr, asset, test_support::builtKernelPath(), 16, 16);
  ASSERT_EQ(renderer.lights.sceneLights().size(), 2u);
  LightOverride off = entry(1);
  off.enabled = false;
  applyLightOverrides(renderer, {off}, false);
  EXPECT_TRUE(renderer.lights.sceneLights()[1].flags & light_flag::disabled);
  // Ids count from 0, so with two lights id 2 is the first one out of range.
  EXPECT_EQ(failureOf([&] { applyLightOverrides(renderer, {entry(2)}, false); }), "Invalid light override");
}

}  // namespace light_overrides_test
