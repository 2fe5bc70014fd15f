/*
 * Checks the JSON readers and writers for the sun location, the camera environment, the post
 * override, the bounces and post section, and the clay settings. The cases feed small JSON texts
 * to a reader and look at three things: what a missing key yields, which fields a partial reader
 * takes over, and which failure a bad value raises. Expected failures are compared as text through
 * failureOf, so a range error and a JSON type error cannot be confused.
 */
#include <limits>

#include <gtest/gtest.h>

#include "document_test_support.h"
#include "documents/json_access.h"
#include "documents/lighting_json.h"
#include "documents/post_path_lists.h"

namespace environment_post_test {

namespace {

using doctest::failureOf;
using doctest::parse;
using doctest::runtime;
using platform::Json;

TEST(SunLocationJson, ReadRangesRoundingAndDefaults) {
  SunLocation held;
  held.geolocation = true;
  held.latitude = 48.0f;
  // Month and day are rounded to whole numbers, 3.5 to 4 and 1.4 to 1, while the hour keeps its
  // fraction.
  readSunLocation(parse(R"({"month":3.5,"day":1.4,"hour":23.75})"), held);
  EXPECT_FALSE(held.geolocation);  // missing: off, whatever the record held
  EXPECT_EQ(held.latitude, 48.0f);  // missing: the current value
  EXPECT_EQ(held.month, 4.0f);
  EXPECT_EQ(held.day, 1.0f);
  EXPECT_EQ(held.hour, 23.75f);
  struct Case {
    const char* json;
    std::string failure;
  } cases[] = {
      {R"({"latitude":90.0001})", ""},
      {R"({"latitude":90.001})", runtime("Project contains an invalid numeric value")},
      {R"({"year":1949})", runtime("Project contains an invalid numeric value")},
      {R"({"timeZone":14.5})", runtime("Project contains an invalid numeric value")},
      {R"({"geolocation":1})", doctest::jsonError(platform::kJsonIllegalMethodCall)},
  };
  // The range check leaves a small tolerance: latitude 90.0001 passes and 90.001 does not. A
  // number given for the boolean geolocation is a type error from the JSON layer, not a range
  // error.
  for (const auto& c : cases) {
    SunLocation s;
    EXPECT_EQ(failureOf([&] { readSunLocation(parse(c.json), s); }), c.failure) << c.json;
  }
  SunLocation s;
  s.northOffset = 400.0f;  // no range check when written
  // Floats are widened to double when written, so the latitude appears with the digits of its
  // nearest float. The comparison also fixes the key order.
  EXPECT_EQ(platform::serializeJson(writeSunLocation(s)),
            R"({"geolocation":false,"latitude":10.776900291442871,"longitude":106.70089721679688,"timeZone":7,)"
            R"("northOffset":400,"year":2026,"month":6,"day":21,"hour":10.5})");
  s.latitude = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(failureOf([&] { writeSunLocation(s); }), runtime("Invalid sun location"));
}

TEST(CameraEnvironmentJson, OnlyTheEnvironmentGroupIsTaken) {
  // The JSON sets fields on both sides of the group's border. Those outside it must come back at
  // the record's defaults, even though the text holds valid values for them.
  CameraEnvironment e = readCameraEnvironment(
      parse(R"({"lighting":{"exposure":3,"sunIntensity":4,"cloudTime":5,"saturation":0.5,"fogEnabled":1},)"
            R"("sunLocation":{"geolocation":true,"hour":6}})"));
  EXPECT_EQ(e.lighting.exposure, 0.0f);
  EXPECT_EQ(e.lighting.saturation, 1.0f);
  EXPECT_EQ(e.lighting.cloudTime, 0.0f);
  EXPECT_EQ(e.lighting.sunColorMode, 0.0f);  // read as 2, but outside the group
  EXPECT_EQ(e.lighting.sunIntensity, 4.0f);
  EXPECT_EQ(e.lighting.fogEnabled, 1.0f);
  EXPECT_TRUE(e.sunLocation.geolocation);
  EXPECT_EQ(e.sunLocation.hour, 6.0f);
  // The sun location may be missing and then takes its defaults, but a missing lighting object is
  // refused.
  EXPECT_EQ(readCameraEnvironment(parse(R"({"lighting":{}})")).sunLocation, SunLocation());
  EXPECT_EQ(failureOf([] { readCameraEnvironment(parse(R"({"sunLocation":{}})")); }),
            runtime("Invalid camera environment"));
  EXPECT_EQ(failureOf([] { readCameraEnvironment(parse(R"({"lighting":[]})")); }),
            doctest::jsonError(platform::kJsonIllegalMethodCall));
  EXPECT_EQ(readCameraEnvironment(writeCameraEnvironment(e)), e);
}

TEST(PostOverrideJson, OnlyPostFieldsAndPhysicalExposureAreTaken) {
  LightingSettings post = readPostOverride(parse(
      R"({"lighting":{"sunIntensity":3,"saturation":0.5,"watermarkEnabled":1,"physicalIso":100,"lensShiftX":2,)"
      R"("maxSecondaryIntensity":9,"vignetteAmount":0.25}})"));
  LightingSettings expected;
  expected.saturation = 0.5f;
  expected.physicalIso = 100.0f;
  expected.vignetteAmount = 0.25f;
  // Comparing the whole record also catches a stray field that no single check names, such as
  // sunIntensity or lensShiftX leaking through from the JSON.
  EXPECT_TRUE(doctest::sameBits(post, expected));
  EXPECT_EQ(failureOf([] { readPostOverride(parse(R"({})")); }), runtime("Invalid camera exposure / colour"));
}

TEST(PostOverrideJson, PostSectionGolden) {
  // Ids depend on the order of registration, so the lists start empty whatever ran before in this
  // process.
  clearPathRegistriesForTesting();
  LightingSettings s;
  s.exposure = -1.25f;
  s.glareEnabled = 1.0f;
  s.balanceMidtonesBlue = -0.125f;
  s.gradeHue = 12.0f;
  s.mixAquaSaturation = 0.5f;
  s.lutInputSpace = 1.0f;
  s.watermarkEnabled = 1.0f;
  s.watermarkId = registerPostImagePath("/studio/watermark.png");
  s.lutId = registerLutPath("/studio/film.cube");
  s.displayGamma = 2.2f;
  s.curveRedCount = 3.0f;
  s.curveRedX2 = 1.0f;
  s.curveRedY2 = 0.9375f;
  Json post = platform::jsonObject();
  writeBouncesAndPost(post, s);
  doctest::expectGolden("post_section.json", platform::serializeJsonPretty(post) + "\n");
  LightingSettings back;
  // The paths in the section are registered again here and get the ids they already have, which is
  // why the ids in the record can match bit for bit.
  readBouncesAndPost(post, back);
  LightingSettings expected = s;
  expected.exposure = 0.0f;
  expected.glareEnabled = 0.0f;  // main table fields: not part of this section
  EXPECT_TRUE(doctest::sameBits(back, expected));
}

TEST(ClayJson, DefaultsAndChecks) {
  EXPECT_EQ(readClaySettings(parse("{}")), ClaySettings());
  // keepRefraction is left out of the JSON, so it must keep its default of true while its
  // neighbours change.
  ClaySettings clay = readClaySettings(parse(R"({"enabled":true,"keepBump":false,"edges":true,"albedo":0.25})"));
  EXPECT_TRUE(clay.enabled);
  EXPECT_FALSE(clay.keepBump);
  EXPECT_TRUE(clay.keepRefraction);
  EXPECT_TRUE(clay.edges);
  EXPECT_EQ(clay.albedo, 0.25f);
  EXPECT_EQ(failureOf([] { readClaySettings(parse(R"({"enabled":1})")); }),
            doctest::jsonError(platform::kJsonIllegalMethodCall));
  EXPECT_EQ(failureOf([] { readClaySettings(parse(R"({"albedo":1.01})")); }),
            runtime("Project contains an invalid numeric value"));
}

}  // namespace

}  // namespace environment_post_test
