// The post-processing constant block, the post-only comparison, render-size scaling and the render
// element queries of the frame.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "documents/lighting_settings.h"
#include "documents/render_outputs.h"
#include "renderer/cloud_layer.h"
#include "renderer/post_constants.h"
#include "renderer/render_elements.h"
#include "renderer/render_size.h"
#include "renderer/renderer.h"
#include "renderer/sky_parameters.h"

namespace post_constants_test {

namespace {

// Reads four bytes at a byte offset into the block, so the tests pin the layout itself and not
// just the field names. The offset counts bytes, not floats, and nothing checks it: offset + 4
// must stay within PostConstants.
float floatAt(const PostConstants& c, std::size_t offset) {
  float v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&c) + offset, 4);
  return v;
}
// The same read for integer words. Comparing bits suits flags and counters, whose patterns mean
// nothing as floats, and a check against 0u is stricter than one against 0.0f because it also
// rejects a negative zero.
std::uint32_t wordAt(const PostConstants& c, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&c) + offset, 4);
  return v;
}

// Settings whose sun values do not come from the sky routine (colour mode 1, no physical sun).
LightingSettings plain() {
  LightingSettings s;
  s.sunColorMode = 1.0f;
  s.sunIntensity = 3.0f;
  s.temperature = 4200.0f;
  return s;
}

TEST(PostConstants, CopiesTheSettingsAndWritesTheFrameWords) {
  LightingSettings s = plain();
  s.exposure = 1.5f;
  s.fogBoxMaxZ = 7.0f;
  s.domeFiniteCentre = 0xabcd1234u;
  s.horizontalTilt = 12.0f;
  s.physicalSunSky = 0.0f;
  s.cloudsEnabled = 1.0f;
  s.skyModel = 3.0f;
  const PostConstants c = fillPostConstants(s, 17, 0x55u, false);
  EXPECT_EQ(floatAt(c, 0), 1.5f);
  EXPECT_EQ(floatAt(c, 12), 3.0f);
  EXPECT_EQ(floatAt(c, 36), 4200.0f);
  EXPECT_EQ(floatAt(c, 496), 7.0f);
  // Read as a word because all 32 bits of the value have to arrive unchanged.
  EXPECT_EQ(wordAt(c, 380), 0xabcd1234u);
  EXPECT_EQ(floatAt(c, 124), 12.0f);  // the tilt replaces physicalSunSky
  EXPECT_EQ(floatAt(c, 140), 0.0f);
  EXPECT_EQ(floatAt(c, 524), 0.0f);
  // The second and third arguments of fillPostConstants land here as integers, without a
  // conversion to float.
  EXPECT_EQ(wordAt(c, 528), 17u);
  EXPECT_EQ(wordAt(c, 532), 0x55u);
  // Three of these, 556, 572 and 588, are the fourth words of the white balance rows, which start
  // at 544, 560 and 576 and use three floats of their 16 bytes.
  for (std::size_t o : {536u, 540u, 556u, 572u, 588u, 600u, 608u, 616u, 620u}) EXPECT_EQ(wordAt(c, o), 0u) << o;
  EXPECT_EQ(wordAt(c, 612), 0u);
  // White balance off: identity rows.
  EXPECT_EQ(floatAt(c, 544), 1.0f);
  EXPECT_EQ(floatAt(c, 548), 0.0f);
  // The diagonal moves on by one float per row: 544 + 0, 560 + 4 = 564, 576 + 8 = 584.
  EXPECT_EQ(floatAt(c, 564), 1.0f);
  EXPECT_EQ(floatAt(c, 584), 1.0f);
}

TEST(PostConstants, SunFromTheSkyRoutineAndDaylightBalance) {
  LightingSettings s = plain();
  s.sunColorMode = 0.0f;  // the routine writes intensity and temperature
  // The reference for the sun: in colour mode 0 the 3.0 and 4200 of plain() are replaced, so the
  // balanced block can only be compared with another block from the routine.
  const PostConstants routine = fillPostConstants(s, 0, 0, false);
  s.daylightBalance = 20.0f;  // acts as 8: a factor of 256
  s.environmentIntensity = 0.5f;
  const PostConstants balanced = fillPostConstants(s, 0, 0, false);
  // The balance is a power of two held at 8: 2^8 = 256, and 0.5 x 256 = 128. The sun intensity at
  // offset 12 gets the same factor, while the temperature at 36 is left alone.
  EXPECT_FLOAT_EQ(floatAt(balanced, 4), 128.0f);
  EXPECT_FLOAT_EQ(floatAt(balanced, 12), floatAt(routine, 12) * 256.0f);
  EXPECT_EQ(floatAt(balanced, 36), floatAt(routine, 36));
  s.skyMode = 2.0f;  // a uniform sky ignores the daylight balance
  EXPECT_FLOAT_EQ(floatAt(fillPostConstants(s, 0, 0, false), 4), 0.5f);
}

TEST(PostConstants, CloudsOverTheSunDimIt) {
  LightingSettings s = plain();
  s.skyMode = 1.0f;
  s.sunElevation = 50.0f;
  // Taken before the clouds are switched on; every later value in this test is compared with it.
  const float clear = floatAt(fillPostConstants(s, 0, 0, false), 12);
  s.cloudsEnabled = 1.0f;
  s.cloudCoverage = 1.0f;
  s.cloudDensity = 1.0f;
  const double t = cloudTransmittance(cloudLayerParameters(makeSkyParameters(s, 1)),
                                      cloudSunDirection(s.sunAzimuth, s.sunElevation), s.skyTurbidity);
  // Makes sure the clouds really absorb light. With a transmittance near 1 the product below would
  // match even if the dimming were left out.
  EXPECT_LT(t, 0.9);
  EXPECT_FLOAT_EQ(floatAt(fillPostConstants(s, 0, 0, false), 12), static_cast<float>(clear * t));
  // Clouds the sky already carries, or cloud shadows off, leave the sun as it is.
  EXPECT_EQ(floatAt(fillPostConstants(s, 0, 0, true), 12), clear);
  // The last argument is false again below, so cloudShadows alone accounts for the undimmed sun.
  s.cloudShadows = 0.0f;
  EXPECT_EQ(floatAt(fillPostConstants(s, 0, 0, false), 12), clear);
}

TEST(PostConstants, MirroredEnvironmentAndFlags) {
  struct Case {
    float rotation, flip, skyMode, discInvisible;
    float expectedRotation;
    // Bit 0 says the environment is mirrored, bit 1 that the sun disc is invisible; both set give
    // 3.
    std::uint32_t flags;
  };
  // Mirroring turns the rotation into 360 minus itself, wrapped into one turn: 400 gives -40, then
  // 320, and -30 gives 390, then 30, while 0 stays 0 and does not become 360. With sky mode 1 the
  // flip changes neither the rotation nor the flag. A flip of 0.4 counts as off, a disc setting of
  // 0.5 as on.
  const Case cases[] = {
      {90.0f, 1.0f, 0.0f, 0.0f, 270.0f, 1u},  {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 3u},
      {400.0f, 1.0f, 0.0f, 0.0f, 320.0f, 1u}, {-30.0f, 1.0f, 0.0f, 0.0f, 30.0f, 1u},
      {90.0f, 1.0f, 1.0f, 0.0f, 90.0f, 0u},   {90.0f, 0.4f, 0.0f, 0.5f, 90.0f, 2u},
  };
  for (const Case& c : cases) {
    LightingSettings s = plain();
    s.environmentRotation = c.rotation;
    s.environmentFlip = c.flip;
    s.skyMode = c.skyMode;
    s.sunDiscInvisible = c.discInvisible;
    const PostConstants k = fillPostConstants(s, 0, 0, false);
    EXPECT_FLOAT_EQ(floatAt(k, 8), c.expectedRotation) << c.rotation;
    EXPECT_EQ(wordAt(k, 612), c.flags) << c.rotation;
  }
}

TEST(PostConstants, WhiteBalanceRowsInSinglePrecision) {
  LightingSettings s = plain();
  s.whiteBalanceEnabled = 1.0f;
  s.whiteBalanceTemperature = 3000.0f;
  const PostConstants c = fillPostConstants(s, 0, 0, false);
  // The sum of a row is what white (1, 1, 1) becomes in that channel. A temperature of 3000 lowers
  // the first channel and raises the third, which corrects a warm light towards blue.
  EXPECT_LT(floatAt(c, 544) + floatAt(c, 548) + floatAt(c, 552), 1.0f);
  EXPECT_GT(floatAt(c, 576) + floatAt(c, 580) + floatAt(c, 584), 1.0f);
  EXPECT_EQ(wordAt(c, 556), 0u);
}

TEST(PostSettings, PostOnlyChangesAreToldApart) {
  const LightingSettings base;
  LightingSettings exposure = base;
  exposure.exposure = 2.0f;
  LightingSettings curve = base;
  curve.curveBlueY7 = 0.5f;
  LightingSettings iso = base;
  iso.physicalIso = 400.0f;
  LightingSettings sun = base;
  sun.sunAzimuth = 10.0f;
  LightingSettings balance = base;
  balance.daylightBalance = 1.0f;  // after the curves, not a post field
  EXPECT_TRUE(sameExceptPost(base, exposure));
  EXPECT_TRUE(sameExceptPost(base, curve));
  EXPECT_TRUE(sameExceptPost(base, iso));
  EXPECT_FALSE(sameExceptPost(base, sun));
  EXPECT_FALSE(sameExceptPost(base, balance));
  // The opposite question: samePostSettings looks at the post fields alone, so the exposure counts
  // here and the sun azimuth does not.
  EXPECT_FALSE(samePostSettings(base, exposure));
  EXPECT_FALSE(samePostSettings(base, curve));
  EXPECT_TRUE(samePostSettings(base, sun));

  LightingSettings nan = base;
  // The fields are compared as floats, so a NaN differs even from itself and such settings never
  // count as unchanged. A comparison of the bytes would call the two equal.
  nan.bloomIntensity = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(samePostSettings(nan, nan));

  LightingSettings copy = sun;
  // Only the post fields move from the second argument to the first, so the copy takes the
  // exposure and keeps its own sun azimuth.
  copyPostSettings(copy, exposure);
  EXPECT_EQ(copy.exposure, 2.0f);
  EXPECT_EQ(copy.sunAzimuth, 10.0f);
  EXPECT_TRUE(samePostSettings(copy, exposure));
}

TEST(RenderSize, ScaledSizeAndThresholds) {
  struct Case {
    std::uint32_t size;
    float scale;
    std::uint32_t minimum, expected;
  };
  // The scaled size is rounded down to a multiple of 8: 1001 x 0.5 = 500.5 gives 496. It is then
  // raised to the minimum (576 becomes 640) but does not exceed the full size, even when the
  // minimum is 2000. A scale just below 1 gives the full 1920, not 1912, and the full size need
  // not be a multiple of 8.
  const Case cases[] = {
      {1920, 0.5f, 640, 960}, {1920, 0.3f, 640, 640}, {1000, 0.5f, 2000, 1000},
      {1920, 0.99995f, 640, 1920}, {1001, 0.5f, 8, 496}, {100, 2.0f, 8, 100}, {1920, 0.0f, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(scaledRenderSize(c.size, c.scale, c.minimum), c.expected) << c.scale;

  ThresholdLevels t;
  t.levels = {10, 20, 40, 80, 0, 0, 0, 0};
  t.count = 4;
  // The result is the last level that is not above the value: 20 reaches level 1 exactly and 79 is
  // still short of 80. A value below the first level also gives 0.
  EXPECT_EQ(thresholdIndex(t, 5), 0u);
  EXPECT_EQ(thresholdIndex(t, 20), 1u);
  EXPECT_EQ(thresholdIndex(t, 79), 2u);
  EXPECT_EQ(thresholdIndex(t, 1000), 3u);  // the zero levels past the count do not count
}

// The renderer keeps the output image's size and the size asked for; every size it reports is worked
// out from those two, so no two of them can disagree.
TEST(RenderSize, EverySizeOfTheRendererComesFromTheOutputAndTheRequest) {
  using Size = std::array<std::uint32_t, 2>;
  struct Case {
    const char* name;
    Size output, request, frame;
  };
  const Case cases[] = {
      {"no request: the output size", {32, 16}, {0, 0}, {32, 16}},
      {"a request is what the frame renders at", {32, 16}, {48, 24}, {48, 24}},
      {"half a request is none", {32, 16}, {48, 0}, {32, 16}},
      {"never 0 on a side", {0, 0}, {0, 0}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renderer r(c.output[0], c.output[1]);
    r.requestRenderSize(c.request[0], c.request[1]);
    EXPECT_EQ(r.frameOutputSize(), c.frame);
    EXPECT_EQ(r.renderSize().frame(), c.frame);
    // A request with one side 0 is dropped whole, so {48, 0} reads back as {0, 0}, not as its
    // usable half.
    EXPECT_EQ(r.renderSize().requested(), c.frame == c.request ? c.request : Size{});
    EXPECT_EQ((Size{r.width(), r.height()}), c.output);
    EXPECT_EQ((Size{r.outputWidth(), r.outputHeight()}), c.output);
    // Four entries per output pixel, whatever size the frame renders at. An output of 0 x 0 keeps
    // an empty image although its frame counts as 1 x 1.
    EXPECT_EQ(r.outputImage().size(), std::size_t{c.output[0]} * c.output[1] * 4);
  }
}

TEST(RenderElements, BeautyPassesTheFrameThrough) {
  EXPECT_EQ(renderElementIndex("zdepth"), 8);
  EXPECT_EQ(renderElementIndex("multimatte"), 28);
  // Names have to match exactly; an unknown one gives an empty optional and not index 0, which is
  // a valid element.
  EXPECT_FALSE(renderElementIndex("Z-depth").has_value());

  LightingSettings s;
  s.bloomEnabled = 1.0f;
  s.sharpenAmount = 0.5f;
  RenderElementState beauty;
  EXPECT_EQ(elementLightingSettings(beauty, s), s);
  EXPECT_EQ(elementRange(beauty), 0u);
  EXPECT_FALSE(depthRangeReadbackDue(beauty, false));

  RenderElementState normals{7, 0};
  // An element other than beauty is shown without bloom and sharpening, which would mix the values
  // of neighbouring pixels.
  const LightingSettings data = elementLightingSettings(normals, s);
  EXPECT_EQ(data.bloomEnabled, 0.0f);
  EXPECT_EQ(data.sharpenAmount, 0.0f);
  // The second member is a bit mask by element index. Bit 8 is zdepth, so the depth range is
  // wanted even though beauty is the element shown.
  RenderElementState extra{0, 1u << 8};
  EXPECT_TRUE(depthRangeReadbackDue(extra, false));
  EXPECT_FALSE(depthRangeReadbackDue(extra, true));
}

}  // namespace

}  // namespace post_constants_test
