/*
 * Checks the messages with which scene lights and their extra data are accepted or refused.
 * Builder functions make one valid record per kind of light, a case changes that record, and the
 * resulting text is compared whole, so rewording a message in the validator breaks these tests.
 * The first test gives validateSceneLights only a record and an amount of available data. The
 * second gives validateSceneLightExtras the data itself, because dimensions and stored values can
 * only be judged there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "scene/light_validation.h"

namespace light_validation_test {

namespace {

// The other builders copy this record and overwrite fields, so a change here reaches them too. The
// direction has length 1, which the "point direction length" case breaks with -0.99. The spot
// cases keep type 3 and replace only axisV, so the -2 in its first two places is what passes
// without a cone.
LightRecord pointLight() {
  LightRecord l{};
  l.type = 3;
  l.colour[0] = l.colour[1] = l.colour[2] = 1;
  l.intensity = 10;
  l.axisU[0] = 1;
  l.axisV[0] = -2;
  l.axisV[1] = -2;
  l.area = 2;
  l.direction[2] = -1;
  l.flags = 1;
  l.diffuseWeight = l.specularWeight = 1;
  return l;
}
// Replaces the -2 values inherited from the point light, leaving the axes (1, 0, 0) and (0, 0.5,
// 0) at right angles. The sphere cases start from this record as well.
LightRecord rectangleLight() {
  LightRecord l = pointLight();
  l.type = 1;
  l.area = 1;
  l.axisV[0] = 0;
  l.axisV[1] = 0.5f;
  l.dataReference = 0;
  return l;
}
LightRecord directionalLight() {
  LightRecord l = pointLight();
  l.type = 4;
  l.axisV[0] = 0;
  l.axisV[1] = 0;
  l.radius = 0.25f;
  l.area = 1;
  return l;
}
// Direction (0, 0, 1) and axisV (1, 0, 0) are perpendicular. The failing axes case uses (0.6, 0,
// 0.8), whose length is still 1 but whose dot product with the direction is 0.8.
LightRecord cylinderLight() {
  LightRecord l = pointLight();
  l.type = 5;
  l.radius = 0.1f;
  l.axisU[0] = 2;
  l.axisV[0] = 1;
  l.axisV[1] = 0;
  l.direction[2] = 1;
  return l;
}

// Catches std::exception, so an exception of an unexpected type derived from it shows up as a text
// mismatch in its own case and the remaining cases still run.
std::string check(const LightRecord& l, std::uint64_t available) {
  try {
    validateSceneLights(l, available);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "valid";
}

}  // namespace

TEST(LightValidation, SceneLights) {
  struct Case {
    const char* name;
    LightRecord (*base)();
    std::function<void(LightRecord&)> change;
    // Limits what dataReference may point at: with 24 available, an IES reference of 20 passes and
    // 24 is refused. Room alone is not enough for a texture, since with 48 available 24 passes but
    // 12 does not.
    std::uint64_t available;
    std::string result;
  };
  // Many rows come in pairs around one rule. Bit 8 is accepted together with bit 9 but refused
  // with bit 17, and a spot with axisV 0.5 and 0.6 passes while 0.9 and 0.8 is refused because the
  // first exceeds the second.
  const std::vector<Case> cases = {
      {"point", pointLight, [](auto&) {}, 0, "valid"},
      {"rectangle", rectangleLight, [](auto&) {}, 0, "valid"},
      {"directional", directionalLight, [](auto&) {}, 0, "valid"},
      {"cylinder", cylinderLight, [](auto&) {}, 0, "valid"},
      {"NaN colour", pointLight, [](auto& l) { l.colour[1] = NAN; }, 0, "Non-finite scene light value"},
      {"linking without set", pointLight, [](auto& l) { l.flags |= 1u << 12; }, 0, "Invalid light linking flags"},
      {"linking second set", pointLight, [](auto& l) { l.flags |= 1u << 17 | 1u << 8; }, 0, "Invalid light linking flags"},
      {"linking with set", pointLight, [](auto& l) { l.flags |= 1u << 9 | 1u << 8; }, 0, "valid"},
      {"point visible in reflections", pointLight, [](auto& l) { l.flags |= 1u << 4; }, 0, "Invalid analytic light parameters"},
      {"point direction length", pointLight, [](auto& l) { l.direction[2] = -0.99f; }, 0, "Invalid analytic light parameters"},
      {"type 6", pointLight, [](auto& l) { l.type = 6; }, 0, "Invalid analytic light parameters"},
      {"point decay 5", pointLight, [](auto& l) { l.area = 5; }, 0, "Invalid point light parameters"},
      {"point tangent", pointLight, [](auto& l) { l.axisU[0] = 0.5f; }, 0, "Invalid point light parameters"},
      {"spot cone", pointLight, [](auto& l) { l.axisV[0] = 0.9f; l.axisV[1] = 0.8f; }, 0, "Invalid spot cone"},
      {"spot shape 4 without extras", pointLight, [](auto& l) { l.axisV[0] = 0.5f; l.axisV[1] = 0.6f; l.axisV[2] = 4; }, 0, "Invalid spot cone"},
      {"spot", pointLight, [](auto& l) { l.axisV[0] = 0.5f; l.axisV[1] = 0.6f; l.axisV[2] = 1; }, 0, "valid"},
      {"drop-off 129", pointLight, [](auto& l) { l.dataReference = 129; }, 0, "Invalid spot drop-off"},
      {"IES reference", pointLight, [](auto& l) { l.flags |= 1u << 5; l.dataReference = 24; }, 24, "Invalid IES profile reference"},
      {"IES reference fits", pointLight, [](auto& l) { l.flags |= 1u << 5; l.dataReference = 20; }, 24, "valid"},
      {"extras with IES flag", pointLight, [](auto& l) { l.flags |= 3u << 5; }, 24, "Invalid 3ds Max light extras reference"},
      {"extras reference", pointLight, [](auto& l) { l.flags |= 1u << 6; l.dataReference = 17; }, 24, "Invalid 3ds Max light extras reference"},
      {"rectangular spot", pointLight, [](auto& l) { l.flags |= 1u << 6; l.axisV[0] = 2; l.axisV[1] = 1; l.axisV[2] = 4; }, 24, "Invalid rectangular spot"},
      {"rectangular spot ok", pointLight, [](auto& l) { l.flags |= 1u << 6; l.axisV[0] = 1; l.axisV[1] = 2; l.axisV[2] = 4; }, 24, "valid"},
      {"directional radius", directionalLight, [](auto& l) { l.radius = 0.6f; }, 0, "Invalid directional light parameters"},
      {"directional order", directionalLight, [](auto& l) { l.axisV[0] = 0.5f; }, 0, "Invalid directional light parameters"},
      {"directional IES flag", directionalLight, [](auto& l) { l.flags |= 1u << 5; }, 0, "Invalid analytic light parameters"},
      {"rectangle auxiliary 1", rectangleLight, [](auto& l) { l.auxiliary = 1; }, 0, "Invalid scene light parameters"},
      {"rectangle outside tree", rectangleLight, [](auto& l) { l.flags |= 1u << 23; }, 0, "valid"},
      {"sphere outside tree", rectangleLight, [](auto& l) { l.type = 0; l.radius = 1; l.flags |= 1u << 23; }, 0, "Invalid scene light parameters"},
      {"sphere radius 0", rectangleLight, [](auto& l) { l.type = 0; }, 0, "Invalid scene light parameters"},
      {"texture reference", rectangleLight, [](auto& l) { l.flags |= 1u << 22; l.dataReference = 12; }, 48, "Invalid light texture reference"},
      {"texture reference fits", rectangleLight, [](auto& l) { l.flags |= 1u << 22; l.dataReference = 24; }, 48, "valid"},
      {"texture without data", rectangleLight, [](auto& l) { l.flags |= 1u << 22; }, 0, "Invalid light texture reference"},
      {"cylinder area 0", cylinderLight, [](auto& l) { l.area = 0; }, 0, "Invalid cylinder light parameters"},
      {"cylinder axes not perpendicular", cylinderLight, [](auto& l) { l.axisV[0] = 0.6f; l.axisV[2] = 0.8f; }, 0, "Invalid cylinder light parameters"},
      {"cylinder flag 5", cylinderLight, [](auto& l) { l.flags |= 1u << 5; }, 0, "Invalid cylinder light parameters"},
      {"intensity above 1e12", pointLight, [](auto& l) { l.intensity = 2e12f; }, 0, "Invalid analytic light parameters"},
  };
  for (const Case& c : cases) {
    // A fresh record per case keeps one change from leaking into the next.
    LightRecord l = c.base();
    c.change(l);
    EXPECT_EQ(check(l, c.available), c.result) << c.name;
  }
}

// dataReference stays 0 in these lights, so each one reads from the start of the single data
// record passed with it.
TEST(LightValidation, Extras) {
  auto run = [](const std::vector<LightRecord>& lights, std::vector<LightDataRecord> data) -> std::string {
    try {
      validateSceneLightExtras(lights, data);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "valid";
  };
  LightRecord ies = pointLight();
  ies.flags |= 1u << 5;
  LightDataRecord block{};
  block.values[0] = 4;
  block.values[1] = 5;  // 4 + 20 values: one record
  EXPECT_EQ(run({ies}, {block}), "valid");
  // By the count above, 4 x 6 needs 4 + 24 = 28 values, more than the one record supplied.
  block.values[1] = 6;
  EXPECT_EQ(run({ies}, {block}), "Invalid IES profile dimensions");
  block.values[1] = 5;
  // Index 23 is the last of the 4 + 20 values, so this also proves that the check reaches the end
  // of the table.
  block.values[23] = -0.5f;
  EXPECT_EQ(run({ies}, {block}), "Negative IES profile value");
  // Positive infinity is not below zero, so it must be caught by the finiteness check and get the
  // other message.
  block.values[23] = INFINITY;
  EXPECT_EQ(run({ies}, {block}), "Non-finite IES profile value");

  LightRecord textured = rectangleLight();
  textured.flags |= 1u << 22;
  LightDataRecord texture{};
  texture.values[0] = 2;
  texture.values[1] = 2;  // 4 + 16 floats
  EXPECT_EQ(run({textured}, {texture}), "valid");
  texture.values[0] = 1.5f;
  EXPECT_EQ(run({textured}, {texture}), "Invalid light texture dimensions");
  // The whole width is restored first, otherwise the dimension message would hide the negative
  // value.
  texture.values[0] = 2;
  texture.values[10] = -1;
  EXPECT_EQ(run({textured}, {texture}), "Negative light texture value");

  LightRecord extras = pointLight();
  extras.flags |= 1u << 6;
  LightDataRecord e{};
  e.values[0] = 1;
  e.values[1] = 2;
  e.values[2] = -1;  // the second range is off
  // The pair -1, -5 runs backwards and still passes, because a range that is off is not checked
  // for order.
  e.values[3] = -5;
  EXPECT_EQ(run({extras}, {e}), "valid");
  e.values[4] = 1;  // an aspect above 0 needs the rectangular spot
  EXPECT_EQ(run({extras}, {e}), "Invalid 3ds Max light extras");
  extras.axisV[2] = 4;
  EXPECT_EQ(run({extras}, {e}), "valid");
  // The first range now runs from 1 to 0.5. The aspect and the spot shape stay as they just
  // passed, so only the order can be refused.
  e.values[1] = 0.5f;
  EXPECT_EQ(run({extras}, {e}), "Invalid 3ds Max light extras");
}

}  // namespace light_validation_test
