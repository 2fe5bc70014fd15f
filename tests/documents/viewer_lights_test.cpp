/*
 * Checks the two light readers, one for overrides of existing lights and one for lights added in
 * the viewer, and the validity test of a viewer light record. Tables pair a JSON text with the
 * message it must raise, where kJsonFault stands for an error of the JSON layer and an empty
 * string for acceptance. Further tests look at the values read, at defaults and at the limits on
 * the number of lights. The last test fills records directly, to reach values that the tables do
 * not cover.
 */
#include <gtest/gtest.h>

#include "section_test_support.h"
#include "documents/viewer_lights_json.h"
#include "documents/viewer_light_validation.h"

namespace viewer_lights_test {

namespace {

using namespace sectiontest;

TEST(LightOverrides, TableOfElements) {
  // Valid ids lie in two ranges, 0 to 4095 and 65536 to 196607, and the rows test both sides of
  // the gap. A tint is a whole number from 0 to 16777215. Multiplier and sun size allow a small
  // rounding error: 57.0001 passes and 57.001 does not.
  const Case cases[] = {
      {R"([{"id":4095}])", ""},
      {R"([{"id":65536}])", ""},
      {R"([{"id":196607,"tint":0}])", ""},
      {R"([{"id":0},{"id":1}])", ""},
      {R"([{"id":4096}])", "Invalid light identity or tint"},
      {R"([{"id":65535}])", "Invalid light identity or tint"},
      {R"([{"id":196608}])", "Invalid light identity or tint"},
      {R"([{"id":-1}])", "Invalid light identity or tint"},
      {R"([{"id":2.5}])", "Invalid light identity or tint"},
      {R"([{"id":3},{"id":3}])", "Invalid light identity or tint"},
      {R"([{"id":3,"tint":16777216}])", "Invalid light identity or tint"},
      {R"([{"id":3,"tint":0.5}])", "Invalid light identity or tint"},
      {R"([{"id":3,"tint":-1}])", "Invalid light identity or tint"},
      {R"([{}])", kJsonFault},
      {R"([{"id":"3"}])", kJsonFault},
      {R"([3])", kJsonFault},
      {R"({"id":3})", kJsonFault},
      {R"([{"id":3,"source":")" + std::string(1024, 's') + R"("}])", ""},
      {R"([{"id":3,"source":")" + std::string(1025, 's') + R"("}])", "Light identity is too long"},
      {R"([{"id":3,"multiplier":100.00005}])", ""},
      {R"([{"id":3,"multiplier":100.001}])", "Project contains an invalid numeric value"},
      {R"([{"id":3,"multiplier":-0.01}])", "Project contains an invalid numeric value"},
      {R"([{"id":3,"enabled":1}])", kJsonFault},
      {R"([{"id":3,"invisible":"yes"}])", kJsonFault},
      {R"([{"id":3,"sunSize":57.0001}])", ""},
      {R"([{"id":3,"sunSize":-0.0001}])", ""},
      {R"([{"id":3,"sunSize":57.001}])", "Project contains an invalid numeric value"},
      {R"([{"id":3,"sunSize":-0.001}])", "Project contains an invalid numeric value"},
      {R"([{"id":3,"sunSize":"1"}])", kJsonFault},
  };
  for (const Case& c : cases) {
    // Long rows hold over a thousand characters, so the start of the text is enough to identify
    // the failing one.
    EXPECT_EQ(failureOf([&] { readLightOverrides(json(c.text)); }), c.failure) << c.text.substr(0, 80);
  }
}

TEST(LightOverrides, ValuesDefaultsAndOptionalFlags) {
  const auto list = readLightOverrides(json(R"([
      {"id":7},
      {"id":8,"tint":255,"source":"lamp/1","multiplier":2.5,"enabled":false,"invisible":false,
       "affectDiffuse":true,"affectSpecular":false,"affectReflections":true,"sunSize":57.0001}])"));
  ASSERT_EQ(list.size(), 2u);
  // Compares the whole record, so every member not named in the JSON must have its default.
  EXPECT_EQ(list[0], LightOverride{.id = 7});
  EXPECT_EQ(list[0].tint, 16777215u);
  EXPECT_FALSE(list[0].invisible.has_value());
  EXPECT_FALSE(list[0].sunSize.has_value());
  const LightOverride& b = list[1];
  EXPECT_EQ(b.tint, 255u);
  EXPECT_EQ(b.source, "lamp/1");
  EXPECT_FLOAT_EQ(b.multiplier, 2.5f);
  EXPECT_FALSE(b.enabled);
  // Compares with a filled optional, because a flag given as false must stay distinct from one
  // that is absent.
  EXPECT_EQ(b.invisible, std::optional<bool>(false));
  EXPECT_EQ(b.affectDiffuse, std::optional<bool>(true));
  EXPECT_EQ(b.affectSpecular, std::optional<bool>(false));
  EXPECT_EQ(b.affectReflections, std::optional<bool>(true));
  // The value just above 57 is kept as read and not pulled back to the limit. The cast gives the
  // same rounding to float as the stored value.
  EXPECT_EQ(b.sunSize, std::optional<float>(static_cast<float>(57.0001)));
}

TEST(LightOverrides, CountLimit) {
  // Ids 0..4095, then 65536: every element valid, only their number is too large.
  std::string elements = "[";
  for (int i = 0; i < 4097; ++i) {
    // The lower id range ends at 4095, so the 4097th light needs an id from the upper range to be
    // valid and unique.
    const int id = i < 4096 ? i : 65536;
    elements += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(id) + "}";
  }
  elements += "]";
  EXPECT_EQ(failureOf([&] { readLightOverrides(json(elements)); }), "Too many light overrides");
  // Cuts the text before the last element and closes the array again, which leaves 4096 lights,
  // the largest number accepted.
  const std::string first4096 = elements.substr(0, elements.rfind(",{")) + "]";
  EXPECT_EQ(readLightOverrides(json(first4096)).size(), 4096u);
}

TEST(ViewerLights, TableOfElements) {
  // Refusals come in stages with different messages. A position of 10000001 fails as a vector,
  // while 10000000 passes that stage and fails as a light. A temperature must be 0 or from 1000 to
  // 40000: 500 is refused as a light, 40001 already as a number. An elevation of -90.00005 is
  // within the rounding allowed for numbers but not within the limits of the record.
  const Case cases[] = {
      {R"([{}])", ""},
      {R"([{"type":"spot"},{"type":"rect"},{"type":"sphere"},{"type":"disc"},{"type":"directional"}])", ""},
      {R"([{"type":"Spot"}])", "Unknown viewer light type"},
      {R"([{"type":"ies"}])", "IES viewer light without a file"},
      {R"([{"type":"ies","ies":""}])", "IES viewer light without a file"},
      {R"([{"type":"ies","ies":"lamps/a.ies"}])", ""},
      {R"([{"ies":3}])", kJsonFault},
      {R"([{"type":2}])", kJsonFault},
      {R"([{"position":[1,2]}])", "Invalid viewer light vector"},
      {R"([{"position":[1,2,3,4]}])", "Invalid viewer light vector"},
      {R"([{"position":[1,"2",3]}])", "Invalid viewer light vector"},
      {R"([{"position":5}])", "Invalid viewer light vector"},
      {R"([{"position":[10000001,0,0]}])", "Invalid viewer light vector"},
      {R"([{"position":[10000000,0,0]}])", "Invalid viewer light"},
      {R"([{"position":[-9999999,0,9999999]}])", ""},
      {R"([{"color":[0,101,0]}])", "Invalid viewer light vector"},
      {R"([{"color":[0,100,-0.00001]}])", "Invalid viewer light vector"},
      {R"([{"color":[0,100,0]}])", ""},
      {R"([{"temperature":500}])", "Invalid viewer light"},
      {R"([{"temperature":0},{"temperature":6500},{"temperature":1000},{"temperature":40000}])", ""},
      {R"([{"temperature":40001}])", "Project contains an invalid numeric value"},
      {R"([{"elevation":-90.00005}])", "Invalid viewer light"},
      {R"([{"elevation":91}])", "Project contains an invalid numeric value"},
      {R"([{"azimuth":-360,"power":10000000,"size":1000,"sizeV":0,"cone":179,"blend":1}])", ""},
      {R"([{"cone":0.5}])", "Project contains an invalid numeric value"},
      {R"([{"blend":1.00005}])", "Invalid viewer light"},
      {R"([{"name":")" + std::string(256, 'n') + R"("}])", ""},
      {R"([{"name":")" + std::string(257, 'n') + R"("}])", "Invalid viewer light"},
      {R"([{"type":"ies","ies":")" + std::string(4097, 'p') + R"("}])", "Invalid viewer light"},
      {R"([{"shadows":"no"}])", kJsonFault},
      {R"([7])", kJsonFault},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { readViewerLights(json(c.text)); }), c.failure) << c.text.substr(0, 80);
  }
}

TEST(ViewerLights, DefaultsAndValues) {
  const auto lights = readViewerLights(json(R"([{},
      {"name":"Key","type":"ies","ies":"a.ies","enabled":false,"shadows":false,"position":[1,2,3],
       "color":[0.5,1,2],"azimuth":30,"elevation":10,"power":500,"temperature":6500,"size":2,"sizeV":3,
       "cone":60,"blend":0.5,"invisible":false,"affectDiffuse":false,"affectSpecular":false,
       "affectReflections":true}])"));
  ASSERT_EQ(lights.size(), 2u);
  // An empty object is a valid light and gives exactly the default record.
  EXPECT_EQ(lights[0], ViewerLight{});
  EXPECT_EQ(lights[0].elevation, -90.0f);
  // Viewer lights hold plain flags with defaults, unlike the overrides, where a flag can be
  // absent.
  EXPECT_TRUE(lights[0].invisible);
  const ViewerLight& k = lights[1];
  EXPECT_EQ(k.name, "Key");
  EXPECT_EQ(k.type, ViewerLightType::ies);
  EXPECT_EQ(k.iesFile, "a.ies");
  EXPECT_FALSE(k.enabled);
  EXPECT_FALSE(k.shadows);
  EXPECT_EQ(k.position, (std::array<float, 3>{1, 2, 3}));
  // Exact comparison works here because these values have an exact float representation.
  EXPECT_EQ(k.color, (std::array<float, 3>{0.5f, 1, 2}));
  EXPECT_EQ(k.azimuth, 30.0f);
  EXPECT_EQ(k.elevation, 10.0f);
  EXPECT_EQ(k.power, 500.0f);
  EXPECT_EQ(k.temperature, 6500.0f);
  EXPECT_EQ(k.size, 2.0f);
  EXPECT_EQ(k.sizeV, 3.0f);
  EXPECT_EQ(k.cone, 60.0f);
  EXPECT_EQ(k.blend, 0.5f);
  EXPECT_FALSE(k.invisible);
  EXPECT_FALSE(k.affectDiffuse);
  EXPECT_FALSE(k.affectSpecular);
  EXPECT_TRUE(k.affectReflections);
}

TEST(ViewerLights, CountIsCheckedBeforeTheFirstLight) {
  // The first element is invalid; 257 elements are refused for their number first.
  const std::string tooMany = "[{\"type\":\"bad\"}," + sectiontest::arrayOf("{}", 256).substr(1);
  EXPECT_EQ(failureOf([&] { readViewerLights(json(tooMany)); }), "Too many viewer lights");
  EXPECT_EQ(readViewerLights(json(sectiontest::arrayOf("{}", 256))).size(), 256u);
}

TEST(ViewerLightValidation, LimitsOfTheRecord) {
  EXPECT_TRUE(isValidViewerLight(ViewerLight{}));
  ViewerLight bad;
  // The reader refuses unknown type names, so a value outside the list has to be made with a cast.
  bad.type = static_cast<ViewerLightType>(7);
  EXPECT_FALSE(isValidViewerLight(bad));
  // The record is reset before each case, so that only one member at a time can be the reason for
  // refusal.
  bad = ViewerLight{};
  bad.azimuth = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(isValidViewerLight(bad));
  bad = ViewerLight{};
  // Comparisons with NaN are false, so a check that only looks for values below or above a limit
  // would let it through.
  bad.position[1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(isValidViewerLight(bad));
  bad = ViewerLight{};
  bad.color[2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(isValidViewerLight(bad));
  bad = ViewerLight{};
  bad.power = -1.0f;
  EXPECT_FALSE(isValidViewerLight(bad));
  bad = ViewerLight{};
  // One below the lowest temperature of 1000; zero is the one smaller value the reader accepts.
  bad.temperature = 999.0f;
  EXPECT_FALSE(isValidViewerLight(bad));
  ViewerLight good;
  good.azimuth = 100000.0f;  // only finiteness is asked of the azimuth
  EXPECT_TRUE(isValidViewerLight(good));
}

}  // namespace

}  // namespace viewer_lights_test
