/*
 * Checks the lighting record itself and its JSON form, from field layout and key tables to full
 * round trips. Reading starts from defaults, rounds mode fields and derives some settings from
 * others; writing checks each section with its own message and leaves out groups that are switched
 * off or at their defaults. Records are mostly compared bit for bit, so a change in a field that
 * no check names still fails. Tests that touch path ids use a fixture that empties the path lists,
 * and the half-float conversions behind the packed dome centre are tested at the end.
 */
#include "documents/lighting_settings.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "document_test_support.h"
#include "documents/json_access.h"
#include "documents/lighting_json.h"
#include "documents/post_path_lists.h"
#include "platform/half_float.h"

namespace lighting_settings_test {

namespace {

using doctest::failureOf;
using doctest::parse;
using doctest::runtime;
using doctest::sameBits;
using platform::Json;

// Ids are handed out in order of registration, so each test needs empty lists to get the same
// ones.
class LightingJson : public ::testing::Test {
 protected:
  void SetUp() override { clearPathRegistriesForTesting(); }
  void TearDown() override { clearPathRegistriesForTesting(); }

  // The paths have to be registered before the record is built, since the writer turns ids back
  // into paths and writes nothing for an id it cannot find. The four images get ids 1 to 4 and the
  // LUT gets 1 in its own list.
  LightingSettings everyField() {
    float plate = registerPostImagePath("/studio/plates/plate.png");
    float dirt = registerPostImagePath("/studio/post/dirt.png");
    float mark = registerPostImagePath("/studio/post/watermark.png");
    float obstacle = registerPostImagePath("/studio/post/obstacle.png");
    float lut = registerLutPath("/studio/luts/warm.cube");
    return doctest::everyFieldAway(plate, dirt, mark, obstacle, lut);
  }
};

TEST(LightingRecord, LayoutDefaultsAndTables) {
  LightingSettings s;
  EXPECT_EQ(s.exposure, 0.0f);
  EXPECT_EQ(s.sunAzimuth, 216.1f);
  EXPECT_EQ(s.cloudShadows, 1.0f);
  EXPECT_EQ(s.skyModel, 5.0f);
  EXPECT_EQ(s.lightSampler, 2.0f);
  EXPECT_EQ(s.glareMode, 2.0f);
  EXPECT_EQ(s.watermarkPosition, 8.0f);
  EXPECT_EQ(s.sunColorMode, 0.0f);
  // Each field takes four bytes, so the numbers are zero-based field positions: position 95 is
  // byte 380. Inserting or removing a field before one of these moves it and fails here.
  EXPECT_EQ(offsetof(LightingSettings, domeFiniteCentre), 95u * 4);
  EXPECT_EQ(offsetof(LightingSettings, sunDiscInvisible), 262u * 4);
  EXPECT_EQ(offsetof(LightingSettings, curveMasterCount), 190u * 4);
  EXPECT_EQ(offsetof(LightingSettings, curveBlueY7), 257u * 4);

  // The post table's defaults are the record's defaults; its image rows are kind 1.
  std::set<std::string_view> kindOne;
  for (const auto& row : postKeyTable) {
    // The post table carries its own copy of each default, so a default changed in only one of the
    // two places is caught here.
    EXPECT_EQ(row.defaultValue, s.*row.field) << row.key;
    if (row.kind == 1) kindOne.insert(row.key);
  }
  EXPECT_EQ(kindOne, (std::set<std::string_view>{"lensDirtId", "watermarkId", "glareObstacleId"}));
  // Fixed positions in the main table reveal a row that was inserted, removed or moved before
  // them.
  EXPECT_EQ(mainKeyTable[34].key, "physicalSunSky");
  EXPECT_EQ(mainKeyTable[50].key, "dofRotation");
  EXPECT_EQ(atmosphereKeyTable.front().key, "fogEnabled");
  EXPECT_EQ(atmosphereKeyTable.back().key, "giEnvironmentSaturation");

  // Every key appears in one table only.
  std::set<std::string_view> keys;
  std::size_t rows = 0;
  auto add = [&](const auto& table) {
    // The set drops repeated keys while the counter does not, so equal totals at the end prove
    // that no key occurs twice.
    for (const auto& row : table) keys.insert(row.key), ++rows;
  };
  add(mainKeyTable), add(lensKeyTable), add(panoramaKeyTable), add(bouncesKeyTable), add(lightSamplingKeyTable);
  add(backplateKeyTable), add(cloudKeyTable), add(atmosphereKeyTable), add(postKeyTable);
  EXPECT_EQ(keys.size(), rows);
  EXPECT_EQ(rows, 250u);
}

TEST(LightingRecord, FieldGroupsCopyBitsOfTheirFieldsOnly) {
  LightingSettings from;
  from.saturation = 0.5f;
  from.sunIntensity = 3.0f;
  from.lutId = 4.0f;
  from.watermarkId = 2.0f;
  // The centre is an integer whose bits matter. This value needs 26 significant bits, more than a
  // float can hold, so a copy that converted it to float would change it.
  from.domeFiniteCentre = 0x12345678u;
  from.cloudTime = 9.0f;
  LightingSettings post;
  copyFieldGroup(post, from, postFieldGroup);
  EXPECT_EQ(post.saturation, 0.5f);
  EXPECT_EQ(post.lutId, 4.0f);
  EXPECT_EQ(post.sunIntensity, 1.0f);
  // The watermark id stays behind although the LUT id is copied: the post group does not take in
  // every post setting.
  EXPECT_EQ(post.watermarkId, 0.0f);
  LightingSettings environment;
  copyFieldGroup(environment, from, environmentFieldGroup);
  EXPECT_EQ(environment.sunIntensity, 3.0f);
  EXPECT_EQ(environment.domeFiniteCentre, 0x12345678u);
  EXPECT_EQ(environment.cloudTime, 0.0f);
  EXPECT_EQ(environment.saturation, 1.0f);
  // The groups are lists of positions in the record. A repeated entry would shrink the set and
  // make the sizes differ.
  std::set<std::size_t> distinct(postFieldGroup.begin(), postFieldGroup.end());
  EXPECT_EQ(distinct.size(), postFieldGroup.size());
  distinct = std::set<std::size_t>(environmentFieldGroup.begin(), environmentFieldGroup.end());
  EXPECT_EQ(distinct.size(), environmentFieldGroup.size());
}

TEST_F(LightingJson, EmptyObjectReadsTheDefaultsButSunColorMode) {
  LightingSettings read = readLightingSettings(platform::jsonObject());
  LightingSettings expected;
  // Without the key the mode is derived from physicalSunSky, which is off by default, and comes
  // out as 2 while the record's own default is 0.
  expected.sunColorMode = 2.0f;
  EXPECT_TRUE(sameBits(read, expected));
}

TEST_F(LightingJson, DefaultRecordGoldenAndRoundTrip) {
  LightingSettings defaults;
  Json written = writeLightingSettings(defaults);
  doctest::expectGolden("lighting_default.json", platform::serializeJsonPretty(written) + "\n");
  EXPECT_FALSE(platform::hasKey(written, "lightTreeCandidates"));
  // This also shows that sunColorMode is written at its default of 0, since a missing key would
  // read back as 2.
  EXPECT_TRUE(sameBits(readLightingSettings(platform::parseJsonObject(platform::serializeJson(written))), defaults));
}

TEST_F(LightingJson, EveryFieldGoldenAndBitExactRoundTrip) {
  LightingSettings all = everyField();
  std::string text = platform::serializeJsonPretty(writeLightingSettings(all)) + "\n";
  doctest::expectGolden("lighting_every_field.json", text);
  // The lists are not cleared between writing and reading, so each path in the text leads back to
  // the id it came from.
  LightingSettings back = readLightingSettings(platform::parseJsonObject(text));
  EXPECT_TRUE(sameBits(back, all));
  // Going through the record in four-byte steps names the field that differs, counted from 1,
  // where the comparison above only says that something does.
  for (std::size_t offset = 0; offset < sizeof all; offset += 4) {
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&back) + offset,
                          reinterpret_cast<const char*>(&all) + offset, 4),
              0)
        << "field " << offset / 4 + 1;
    // A field still at its default would survive the round trip even if the writer dropped it, so
    // this check keeps the test record honest when fields are added.
    EXPECT_NE(std::memcmp(reinterpret_cast<const char*>(&all) + offset,
                          reinterpret_cast<const char*>(&defaultLightingSettings()) + offset, 4),
              0)
        << "field " << offset / 4 + 1 << " is still at its default";
  }
}

TEST_F(LightingJson, ReadingEdgeCases) {
  struct Case {
    const char* json;
    float LightingSettings::*field;
    float expected;
  } cases[] = {
      {R"({})", &LightingSettings::lightSampler, 2.0f},
      {R"({"lightSampler":0.5})", &LightingSettings::lightSampler, 1.0f},
      {R"({"lightTreeCandidates":2.5})", &LightingSettings::lightTreeCandidates, 3.0f},
      {R"({"fieldOfView":170.00009})", &LightingSettings::fieldOfView, 170.00009f},
      {R"({"physicalSunSky":1})", &LightingSettings::sunColorMode, 0.0f},
      {R"({"physicalSunSky":0.5})", &LightingSettings::sunColorMode, 0.0f},
      {R"({"physicalSunSky":0.49})", &LightingSettings::sunColorMode, 2.0f},
      {R"({"physicalSunSky":1,"sunColorMode":1.5})", &LightingSettings::sunColorMode, 2.0f},
      {R"({"backplateMode":0.4})", &LightingSettings::backplateMode, 0.0f},
      {R"({"backplateMode":1.00009})", &LightingSettings::backplateMode, 1.0f},
      {R"({"cloudShadows":82.6})", &LightingSettings::cloudShadows, 83.0f},
      {R"({"skyModel":2.5})", &LightingSettings::skyModel, 3.0f},
      {R"({"stereoEyeDistance":0.3})", &LightingSettings::stereoEyeDistance, 0.3f},
      {R"({"stereoLayout":1.5})", &LightingSettings::stereoLayout, 2.0f},
      {R"({"glareEnabled":1})", &LightingSettings::glareMode, 0.0f},
      {R"({"glareEnabled":1,"glareMode":2})", &LightingSettings::glareMode, 2.0f},
      {R"({"daylightBalance":-16})", &LightingSettings::daylightBalance, -16.0f},
      {R"({"environmentFlip":0.5})", &LightingSettings::environmentFlip, 1.0f},
      {R"({"cloudTime":10000000})", &LightingSettings::cloudTime, 10000000.0f},
      {R"({"domeFiniteBlend":1})", &LightingSettings::domeFiniteBlend, 0.0f},  // no radius: ignored
  };
  // Halves round up for these fields: lightSampler 0.5 gives 1 and stereoLayout 1.5 gives 2. A
  // physicalSunSky of 0.5 counts as on and 0.49 as off, but an explicit sunColorMode wins over the
  // derived one. With glare on and no glareMode, the mode is read as 0 and not as the record's
  // default of 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    LightingSettings s = readLightingSettings(parse(c.json));
    EXPECT_EQ(s.*c.field, c.expected);
  }
  // physicalSunSky alone changes only itself and the derived sun colour mode.
  LightingSettings s = readLightingSettings(parse(R"({"physicalSunSky":1})"));
  LightingSettings expected;
  expected.physicalSunSky = 1.0f;
  EXPECT_TRUE(sameBits(s, expected));
}

TEST_F(LightingJson, ReadingRefusals) {
  const std::string invalid = runtime("Project contains an invalid numeric value");
  const std::string wrongType = doctest::jsonError(platform::kJsonIllegalMethodCall);
  struct Case {
    const char* json;
    std::string failure;
  } cases[] = {
      {R"({"fieldOfView":171})", invalid},
      {R"({"fieldOfView":"45"})", wrongType},
      {R"({"cloudShadows":84})", invalid},
      {R"({"skyModel":6})", invalid},
      {R"({"lightSampler":3})", invalid},
      {R"({"domeFiniteRadius":1,"domeFiniteCentreX":60001})", invalid},
      {R"({"backplatePath":7})", wrongType},
      {R"({"sunColorMode":true})", wrongType},
      {R"({"curveRedX3":1.1})", invalid},
      {R"({"curveRedCount":9})", invalid},
      {R"({"watermarkId":3})", ""},  // image ids are never read as numbers
  };
  // cloudShadows stops at 83, so 84 fails although 82.6 was rounded up and accepted. A dome centre
  // of 60001 is refused even though a half float can hold up to 65504.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(failureOf([&] { readLightingSettings(parse(c.json)); }), c.failure);
  }
  // The number is ignored, not stored: an id has no meaning outside the lists of the running
  // process, so files carry paths.
  EXPECT_EQ(readLightingSettings(parse(R"({"watermarkId":3})")).watermarkId, 0.0f);
  // One character more than the 4096 a path may have. The three messages tell the plate, the LUT
  // and the other images apart.
  std::string longPath(4097, 'p');
  for (const char* key : {"backplatePath", "lensDirtPath", "watermarkPath", "glareObstaclePath", "lutPath"}) {
    Json doc = platform::jsonObject();
    platform::setString(doc, key, longPath);
    std::string expected = std::string(key) == "backplatePath" ? "Background plate path is too long"
                           : std::string(key) == "lutPath"     ? "LUT path is too long"
                                                               : "Post image path is too long";
    EXPECT_EQ(failureOf([&] { readLightingSettings(doc); }), runtime(expected)) << key;
  }
}

TEST_F(LightingJson, WritingOmissionsAndRefusals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(LightingSettings&);
    std::string failure;
  } cases[] = {
      {"nan main", [](LightingSettings& s) { s.exposure = std::numeric_limits<float>::quiet_NaN(); },
       runtime("Cannot save invalid lighting")},
      {"fov 171", [](LightingSettings& s) { s.fieldOfView = 171.0f; }, runtime("Cannot save invalid lighting")},
      {"lens", [](LightingSettings& s) { s.clipNear = -1.0f; }, runtime("Cannot save invalid camera lens")},
      {"panorama", [](LightingSettings& s) { s.panoramaMode = 1.0f, s.stereoTopMerge = 91.0f; },
       runtime("Cannot save invalid panoramic camera")},
      {"panorama off", [](LightingSettings& s) { s.stereoTopMerge = 91.0f; }, ""},
      {"panorama nan", [](LightingSettings& s) { s.panoramaMode = std::numeric_limits<float>::quiet_NaN(); },
       runtime("Cannot save invalid panoramic camera")},
      {"bounces", [](LightingSettings& s) { s.diffuseBounces = 17.0f; }, runtime("Cannot save invalid lighting")},
      {"post", [](LightingSettings& s) { s.gradeHue = 181.0f; }, runtime("Cannot save invalid post settings")},
      {"post nan", [](LightingSettings& s) { s.curveBlueY7 = std::numeric_limits<float>::quiet_NaN(); },
       runtime("Cannot save invalid post settings")},
      {"light sampling", [](LightingSettings& s) { s.lightTreeCandidates = 33.0f; },
       runtime("Cannot save invalid light sampling")},
      {"plate", [](LightingSettings& s) { s.backplateMode = 1.0f, s.backplateScale = 0.0f; },
       runtime("Cannot save invalid background plate")},
      {"plate off", [](LightingSettings& s) { s.backplateScale = std::numeric_limits<float>::quiet_NaN(); }, ""},
      {"clouds", [](LightingSettings& s) { s.cloudSeed = std::numeric_limits<float>::quiet_NaN(); },
       runtime("Cannot save invalid clouds")},
      {"sky model", [](LightingSettings& s) { s.skyModel = 5.5f; }, runtime("Cannot save invalid sky model")},
      {"atmosphere", [](LightingSettings& s) { s.fogDistance = 0.0f; }, runtime("Cannot save invalid atmosphere")},
      {"daylight", [](LightingSettings& s) { s.daylightBalance = 8.001f; },
       runtime("Cannot save invalid daylight balance")},
      {"daylight edge", [](LightingSettings& s) { s.daylightBalance = 8.00009f; }, ""},
  };
  (void)nan;
  // Each case starts from a default record and breaks one section, so the message shows which
  // section's check fired. Sections that are off are not checked: a stereoTopMerge of 91 passes
  // with panoramaMode 0, and a NaN plate scale passes without a plate. A NaN panoramaMode is
  // refused and not taken for off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LightingSettings s;
    c.change(s);
    EXPECT_EQ(failureOf([&] { writeLightingSettings(s); }), c.failure);
  }
}

TEST_F(LightingJson, WrittenGroupsAndReadBack) {
  // A plate that is off with no path writes nothing, so its scale reads back as 1.
  LightingSettings s;
  s.backplateScale = 2.0f;
  Json written = writeLightingSettings(s);
  EXPECT_FALSE(platform::hasKey(written, "backplateScale"));
  // The scale of 2 is lost on purpose, as the plate group is written or left out as a whole.
  EXPECT_EQ(readLightingSettings(written).backplateScale, 1.0f);

  // cloudTime alone is read, but not written back without a cloud table field away from default.
  LightingSettings timeOnly = readLightingSettings(parse(R"({"cloudTime":50})"));
  EXPECT_EQ(timeOnly.cloudTime, 50.0f);
  EXPECT_FALSE(platform::hasKey(writeLightingSettings(timeOnly), "cloudTime"));
  // With wind, it is written, but not at the limit.
  timeOnly.cloudWindSpeed = 1.0f;
  EXPECT_EQ(platform::getNumber(writeLightingSettings(timeOnly), "cloudTime"), 50.0);
  timeOnly.cloudTime = 10000000.0f;
  // The reader accepts 10000000, as the edge cases show, but the writer leaves the key out at that
  // value instead of failing.
  EXPECT_FALSE(platform::hasKey(writeLightingSettings(timeOnly), "cloudTime"));

  // skyModel 5 is not written; panorama 0 writes no stereo keys.
  LightingSettings stereo;
  stereo.stereoEyeDistance = 0.064f;
  Json stereoJson = writeLightingSettings(stereo);
  EXPECT_FALSE(platform::hasKey(stereoJson, "skyModel"));
  EXPECT_FALSE(platform::hasKey(stereoJson, "stereoEyeDistance"));
  // The eye distance of 0.064 does not survive, because the reader finds no key and keeps the
  // default of 0.
  EXPECT_EQ(readLightingSettings(stereoJson).stereoEyeDistance, 0.0f);

  // glareMode is written whenever glare is on, even at its default.
  LightingSettings glare;
  glare.glareEnabled = 1.0f;
  Json glareJson = writeLightingSettings(glare);
  // Leaving out the default of 2 would change it, since the reader takes a missing mode as 0 when
  // glare is on.
  EXPECT_EQ(platform::getNumber(glareJson, "glareMode"), 2.0);
  EXPECT_EQ(readLightingSettings(glareJson).glareMode, 2.0f);

  // sunColorMode is clamped and rounded when written.
  LightingSettings colour;
  colour.sunColorMode = 7.0f;
  // Unlike most settings, an out-of-range value is not refused here: 7 is brought down to 2.
  EXPECT_EQ(platform::getNumber(writeLightingSettings(colour), "sunColorMode"), 2.0);

  // A float setting is written as the double nearest to the float.
  LightingSettings tenth;
  tenth.exposure = 0.1f;
  // The double is the exact value of the float, about 0.1000000015, so reading it back gives the
  // same bits.
  EXPECT_EQ(platform::getNumber(writeLightingSettings(tenth), "exposure"), static_cast<double>(0.1f));
}

TEST_F(LightingJson, PathIdsBeyondTheirListsWriteNothing) {
  // Both lists are empty, so none of these ids has a path. The plate is also off, which is why
  // even its mode is missing from the output, and no failure is raised.
  LightingSettings s;
  s.lutId = 3.0f;
  s.watermarkId = 9.0f;
  s.backplateId = 2.0f;
  Json written = writeLightingSettings(s);
  for (const char* key : {"lutPath", "watermarkPath", "backplatePath", "backplateMode"}) {
    EXPECT_FALSE(platform::hasKey(written, key)) << key;
  }
}

TEST_F(LightingJson, FiniteDome) {
  LightingSettings s = readLightingSettings(
      parse(R"({"domeFiniteRadius":500,"domeFiniteCentreX":1234.567,"domeFiniteCentreY":100.3,"domeFiniteBlend":0.5})"));
  // Half floats between 1024 and 2048 are 1 apart, so 1234.567 becomes 1235. Between 64 and 128
  // they are 0.0625 apart, so 100.3 becomes 100.3125. X is taken from the low 16 bits and Y from
  // the high ones.
  EXPECT_EQ(platform::halfToFloat(static_cast<std::uint16_t>(s.domeFiniteCentre)), 1235.0f);
  EXPECT_EQ(platform::halfToFloat(static_cast<std::uint16_t>(s.domeFiniteCentre >> 16)), 100.3125f);
  Json written = writeLightingSettings(s);
  // The writer gives the rounded centre, not the numbers first read, so later round trips no
  // longer change it.
  EXPECT_EQ(platform::getNumber(written, "domeFiniteCentreX"), 1235.0);
  EXPECT_EQ(platform::getNumber(written, "domeFiniteCentreY"), 100.3125);
  s.domeFiniteRadius = 0.0f;
  // A radius of 0 switches the dome off, and its other settings are then left out too.
  EXPECT_FALSE(platform::hasKey(writeLightingSettings(s), "domeFiniteBlend"));
}

TEST(HalfFloat, Conversions) {
  struct Case {
    float in;
    std::uint16_t bits;
  } cases[] = {{0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3c00}, {-2.0f, 0xc000}, {65504.0f, 0x7bff},
               {65520.0f, 0x7c00}, {1e9f, 0x7c00}, {-std::numeric_limits<float>::infinity(), 0xfc00},
               {std::ldexp(1.0f, -24), 0x0001}, {std::ldexp(1.0f, -26), 0x0000}, {std::ldexp(3.0f, -25), 0x0002},
               {2049.0f, 0x6800}, {2051.0f, 0x6802}, {60000.0f, 0x7b53}};
  // Ties go to the even bit pattern: 2049 lies midway between 2048 and 2050 and gives 2048, while
  // 2051 gives 2052. 65504 is the largest finite half; 65520 is midway to the next step and
  // becomes infinity. At the small end, 1.5 times the smallest subnormal rounds to 2 times, and a
  // quarter of it rounds to zero.
  for (const auto& c : cases) EXPECT_EQ(platform::floatToHalf(c.in), c.bits) << c.in;
  // NaN is checked by kind only, as many bit patterns stand for it.
  EXPECT_TRUE(std::isnan(platform::halfToFloat(platform::floatToHalf(std::numeric_limits<float>::quiet_NaN()))));
  // The loop covers zero, the subnormals and all positive finite halves, stopping before infinity
  // at 0x7c00. Each fits a float exactly, so converting there and back must return the same bits.
  for (std::uint32_t h = 0; h < 0x7c00; ++h) {
    EXPECT_EQ(platform::floatToHalf(platform::halfToFloat(static_cast<std::uint16_t>(h))), h);
  }
}

}  // namespace

}  // namespace lighting_settings_test
