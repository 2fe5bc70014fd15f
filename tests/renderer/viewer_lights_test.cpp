// Viewer lights: the checks and conversions of a list, what is installed and marked, and the image: a
// viewer light lights the floor as the same light among the scene's lights does.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "documents/lighting_settings.h"
#include "light_fixtures.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/ies_profile.h"
#include "renderer/renderer.h"
#include "renderer/viewer_light_records.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"
#include "support/tuning_switches.h"

namespace viewer_lights_test {

namespace fs = std::filesystem;
using light_fixtures::failureOf;
using light_fixtures::downlightIes;

namespace {

constexpr double kPi = std::numbers::pi;

// Starts from an empty folder each time, so files left by an earlier run cannot be read by
// mistake; two tests must not pass the same name at once. TMPDIR has to be set, since its value
// goes straight into a path.
fs::path testFolder(const std::string& name) {
  const fs::path folder = fs::path(std::getenv("TMPDIR")) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// The common starting point of the tests: 100 units of power, 2 units above the origin. Fields not
// set here keep their defaults, so a test changes only what it checks.
ViewerLight light(ViewerLightType type) {
  ViewerLight l;
  l.type = type;
  l.position = {0.0f, 0.0f, 2.0f};
  l.elevation = -90.0f;  // pointing down
  l.power = 100.0f;
  return l;
}

// At namespace scope so that the log sink needs no capture and a test body can read the lines.
// SetUp empties it, as it outlives each fixture.
std::vector<std::string> capturedLines;

class ViewerLights : public ::testing::Test {
 protected:
  void SetUp() override {
    capturedLines.clear();
    platform::setLogSinkForTesting([](const std::string& line) { capturedLines.push_back(line); });
  }
  // An empty sink takes the capture out again, so that what later tests log no longer lands in
  // capturedLines.
  void TearDown() override { platform::setLogSinkForTesting({}); }
};

}  // namespace

TEST_F(ViewerLights, ConversionFollowsTheTypeAndTheLimits) {
  // Point: power over 4 pi, the direction and a tangent, no cone.
  const LightRecord point = makeViewerLightRecord(light(ViewerLightType::point));
  EXPECT_EQ(point.type, light_type::point);
  EXPECT_NEAR(point.intensity, 100.0 / (4 * kPi), 1e-4);
  EXPECT_NEAR(point.direction[2], -1.0f, 1e-6f);
  EXPECT_EQ(point.axisU[0], 1.0f);
  // A spot keeps its outer cosine in axisV[0]. Here -2 lies below every possible cosine, so it
  // cannot be mistaken for a real cone.
  EXPECT_EQ(point.area, 2.0f);
  EXPECT_EQ(point.axisV[0], -2.0f);
  EXPECT_EQ(point.flags, light_flag::castsShadows);  // invisible by default, enabled, not in reflections

  // Spot with blend 0: the inner cosine is the outer one.
  ViewerLight spot = light(ViewerLightType::spot);
  spot.cone = 60.0f;
  spot.blend = 0.0f;
  const LightRecord s = makeViewerLightRecord(spot);
  // The cone is a full angle: 60 degrees gives a half angle of 30, whose cosine is about 0.866.
  EXPECT_NEAR(s.axisV[0], std::cos(kPi / 6), 1e-6);
  EXPECT_EQ(s.axisV[1], s.axisV[0]);
  EXPECT_EQ(s.axisV[2], 1.0f);

  // Rectangle of size 0 by 0: half-extents of 5e-5, area 1e-8.
  ViewerLight rect = light(ViewerLightType::rect);
  rect.size = rect.sizeV = 0.0f;
  const LightRecord r = makeViewerLightRecord(rect);
  EXPECT_NEAR(r.area, 1e-8f, 1e-12f);
  // The expected value is about 3.2e9, where neighbouring floats lie 256 apart, so the tolerance
  // is a share of the value instead of a fixed amount. The lower limit on the size is what keeps
  // this division finite.
  EXPECT_NEAR(r.intensity, 100.0 / (1e-8 * kPi), 100.0 / (1e-8 * kPi) * 1e-4);

  // Directional of 120 degrees: its angular radius stops at 0.5; it points at the light.
  ViewerLight sun = light(ViewerLightType::directional);
  sun.size = 120.0f;
  const LightRecord d = makeViewerLightRecord(sun);
  // 120 degrees is about 2.09 radians, or 1.05 as a half angle, so the limit applies either way.
  EXPECT_EQ(d.radius, 0.5f);
  // The same elevation of -90 gave the point light a z of -1: a directional record holds the
  // reverse direction. Its intensity is the power itself, divided by nothing.
  EXPECT_NEAR(d.direction[2], 1.0f, 1e-6f);
  EXPECT_EQ(d.intensity, 100.0f);

  // A temperature tints the colour at luminance 1; 0 leaves it.
  ViewerLight warm = light(ViewerLightType::sphere);
  warm.temperature = 3000.0f;
  const LightRecord w = makeViewerLightRecord(warm);
  EXPECT_GT(w.colour[0], w.colour[2]);
  // These are the Rec. 709 luminance weights. Keeping their sum at 1 means that a temperature
  // changes the hue of a light and not its brightness.
  EXPECT_NEAR(0.2126 * w.colour[0] + 0.7152 * w.colour[1] + 0.0722 * w.colour[2], 1.0, 1e-4);
  EXPECT_EQ(makeViewerLightRecord(light(ViewerLightType::sphere)).colour[0], 1.0f);
}

TEST_F(ViewerLights, AListIsCheckedWholeAndInstalledOnlyWhenItChanges) {
  Renderer r;
  // One more than the 256 lights that the same call accepts further down.
  EXPECT_EQ(failureOf([&] { r.setViewerLights(std::vector<ViewerLight>(257, light(ViewerLightType::point)), false); }),
            "Too many viewer lights");
  ViewerLight tooHigh = light(ViewerLightType::point);
  tooHigh.elevation = 90.5f;
  ViewerLight coneTooSmall = light(ViewerLightType::spot);
  coneTooSmall.cone = 0.5f;
  ViewerLight tooCold = light(ViewerLightType::point);
  tooCold.temperature = 500.0f;
  // Each bad light comes second, after a valid one, so a list installed entry by entry would leave
  // a record behind and fail the emptiness check below.
  for (const ViewerLight& bad : {tooHigh, coneTooSmall, tooCold}) {
    EXPECT_EQ(failureOf([&] { r.setViewerLights({light(ViewerLightType::point), bad}, false); }), "Invalid viewer light");
  }
  // A point seen in reflections is refused by the record check; a sphere may be.
  ViewerLight mirrored = light(ViewerLightType::point);
  mirrored.affectReflections = true;
  EXPECT_EQ(failureOf([&] { r.setViewerLights({mirrored}, false); }), "Invalid analytic light parameters");
  // Holds after every refusal so far: neither the records nor the changed mark were touched.
  EXPECT_TRUE(r.lights.viewerLightRecords().empty());
  EXPECT_FALSE(r.lights.lightsChanged());

  ViewerLight ball = light(ViewerLightType::sphere);
  ball.affectReflections = true;
  // 256 equal lights at the limit: duplicates are kept as separate records, not merged.
  const std::vector<ViewerLight> list(256, ball);
  r.setViewerLights(list, false);
  EXPECT_EQ(r.lights.viewerLightRecords().size(), 256u);
  EXPECT_TRUE(r.lights.lightsChanged());
  // Clears the mark left by the first installation; without this the next check could not tell
  // whether the second call set it.
  r.lights.consumeLightsChanged();
  r.setViewerLights(list, false);
  EXPECT_FALSE(r.lights.lightsChanged()) << "the same lights again mark nothing";
}

TEST_F(ViewerLights, IesLightsShareTheirProfileAndAnUnreadableOneEmitsNothing) {
  const fs::path folder = testFolder("viewer-ies");
  platform::writeFileAtomically(folder / "down.ies", downlightIes());
  ViewerLight ies = light(ViewerLightType::ies);
  ies.iesFile = (folder / "down.ies").string();
  ViewerLight missing = light(ViewerLightType::ies);
  missing.iesFile = (folder / "missing.ies").string();
  Renderer r;
  // The two files alternate, so the profile must be found again for a light that does not directly
  // follow its first user.
  r.setViewerLights({ies, missing, ies, missing}, false);
  ASSERT_EQ(r.lights.viewerLightRecords().size(), 4u);
  const std::vector<LightRecord>& records = r.lights.viewerLightRecords();
  EXPECT_TRUE(records[0].flags & light_flag::iesProfile);
  EXPECT_EQ(records[0].dataReference, 0.0f);
  EXPECT_EQ(records[2].dataReference, 0.0f) << "one block for one file";
  // The expected intensity comes from the same file read separately: the power is divided by the
  // flux of the profile, where a point light divides by 4 pi.
  const ResampledIesProfile profile = resampleIesProfile(readIesFile(folder / "down.ies"));
  EXPECT_NEAR(records[0].intensity, 100.0 / iesProfileFlux(profile), 1e-3);
  // A light whose file cannot be read keeps its place in the list with intensity 0 and no profile
  // flag, so the records still match the given lights one to one.
  EXPECT_EQ(records[1].intensity, 0.0f);
  EXPECT_EQ(records[3].intensity, 0.0f);
  EXPECT_FALSE(records[1].flags & light_flag::iesProfile);
  // A record holds 24 floats, so 8 of them make the 192. A second copy of the shared profile would
  // double the count.
  EXPECT_EQ(r.lights.viewerIesRecords().size(), 8u);  // 185 floats, padded to 192
  EXPECT_EQ(r.lights.viewerIesRecords()[0].values[0], 181.0f);
  int skipped = 0;
  for (const std::string& line : capturedLines) skipped += line.rfind("VIEWER LIGHT IES skipped reason=", 0) == 0;
  // Two lights name the missing file, yet the reason is logged once.
  EXPECT_EQ(skipped, 1);
}

// The floor a camera above sees, lit by one light 2 units above its middle: the light given as a
// scene light, or as a viewer light of the same kind, gives the same floor.
TEST_F(ViewerLights, AViewerLightLightsTheFloorAsTheSameSceneLightDoes) {
  const fs::path folder = testFolder("viewer-light-floor");
  platform::writeFileAtomically(folder / "down.ies", downlightIes());
  const ResampledIesProfile profile = resampleIesProfile(readIesFile(folder / "down.ies"));
  const std::vector<float> block = packIesProfile(profile);

  // The floor: a white square 8 units wide at z = 0.
  testsupport::OlrMesh floor;
  floor.positions = {{-4, -4, 0}, {4, -4, 0}, {4, 4, 0}, {-4, 4, 0}};
  floor.triangles = {{0, 1, 2}, {0, 2, 3}};
  floor.colours = {0xffffffffu, 0xffffffffu};
  testsupport::OlrSpec olr;
  olr.meshes = {floor};
  olr.instances = {testsupport::OlrInstance{}};
  testsupport::MaterialsSpec materials;
  // Matches the two triangles of the floor.
  materials.faces = 2;

  // Writes a complete scene into a folder of its own, draws it and returns the mean green value of
  // the accumulation. Only the lights differ between calls, so two results can be compared
  // directly.
  auto render = [&](const std::string& name, const testsupport::LightsSpec& lights,
                    const std::vector<ViewerLight>& viewer) {
    const fs::path scene = folder / name;
    fs::create_directories(scene);
    platform::writeFileAtomically(scene / "scene.olr", testsupport::buildOlr(olr));
    platform::writeFileAtomically(scene / "materials.bin", testsupport::buildMaterials(materials));
    for (const auto& [file, bytes] : testsupport::requiredSceneCompanions(materials))
      platform::writeFileAtomically(scene / file, bytes);
    platform::writeFileAtomically(scene / "lights.bin", testsupport::buildLights(lights));
    Asset asset(scene / "scene.olr");
    Renderer r(nullptr, asset, test_support::builtKernelPath(), 32, 32);
    test_support::setSwitch(r, &TuningSwitches::restFinalDepth, false);
    if (!viewer.empty()) r.setViewerLights(viewer, false);
    LightingSettings lighting;
    // With the sun and the environment dark, the light under test is all that can brighten the
    // floor.
    lighting.sunIntensity = 0.0f;
    lighting.environmentIntensity = 0.0f;
    CameraState camera;
    camera.explicitVectors = true;
    // The view ray falls at 45 degrees from (0, -3, 3) and meets z = 0 at the origin, right below
    // the light.
    camera.eye = {0.0f, -3.0f, 3.0f};
    camera.forward = {0.0f, 0.70710678f, -0.70710678f};
    camera.up = {0.0f, 0.70710678f, 0.70710678f};
    for (int frame = 0; frame < 8; ++frame) r.draw(camera, {0, 0, 0}, lighting);
    // The readback records into the command list, so the list is opened before it and closed after
    // it.
    r.resetCommandList();
    const std::vector<unsigned char> bytes =
        test_support::readBack(r, r.traceBindings().accumulationBuffer(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    r.commandList->Close();
    double sum = 0.0;
    const std::size_t pixels = 32 * 32;
    for (std::size_t i = 0; i < pixels; ++i) {
      float green;
      // A pixel is four floats, 16 bytes, and green starts at byte 4. One channel is enough
      // because the floor is white and the lights are untinted.
      std::memcpy(&green, bytes.data() + 16 * i + 4, 4);
      sum += green;
    }
    return sum / pixels;
  };

  using testsupport::LightWords;
  // Light words are 32-bit integers, so a float goes in as its bit pattern; a plain conversion
  // would turn 0.866 into 0.
  auto word = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  // Scene lights take an intensity, not a power, so each case below does the viewer light's
  // conversion by hand.
  auto sceneLight = [&](float intensity) {
    LightWords l = testsupport::pointLight();
    l[2] = word(2.0f);  // z
    l[7] = word(intensity);
    l[19] = 1;  // casts shadows only, as the viewer light
    return l;
  };
  struct Case {
    const char* name;
    ViewerLight viewer;
    LightWords scene;
    std::vector<std::array<float, 24>> profiles;
  };
  std::vector<Case> cases;
  {
    const ViewerLight v = light(ViewerLightType::point);
    cases.push_back({"point", v, sceneLight(100.0f / (4 * static_cast<float>(kPi))), {}});
  }
  {
    ViewerLight v = light(ViewerLightType::spot);
    v.cone = 60.0f;
    v.blend = 0.5f;
    LightWords s = sceneLight(100.0f / (4 * static_cast<float>(kPi)));
    const float outer = static_cast<float>(std::cos(kPi / 6));
    s[12] = word(outer);
    // Blend 0.5 puts the inner cosine halfway between the outer one and 1: 0.866 + 0.134 * 0.5 =
    // 0.933. Blend 0 would give the outer cosine, as the conversion test expects.
    s[13] = word((1.0f - outer) * 0.5f + outer);
    s[14] = word(1.0f);
    cases.push_back({"spot", v, s, {}});
  }
  {
    ViewerLight v = light(ViewerLightType::ies);
    v.iesFile = (folder / "down.ies").string();
    LightWords s = sceneLight(static_cast<float>(100.0 / iesProfileFlux(profile)));
    // Bit 0 casts shadows as in the other cases; bit 5 is added only for this light, which has a
    // profile. Word 23 refers to the start of the profile table.
    s[19] = 1u | (1u << 5);
    s[23] = word(0.0f);
    // Rounds up to whole groups of 24: 185 floats give (185 + 23) / 24 = 8 groups. The vector
    // starts zeroed, so the 7 floats after the copied block stay 0.
    std::vector<std::array<float, 24>> profiles((block.size() + 23) / 24);
    std::memcpy(profiles.data(), block.data(), block.size() * sizeof(float));
    cases.push_back({"ies", v, s, profiles});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LightsSpec asScene;
    asScene.lights = {c.scene};
    asScene.profiles = c.profiles;
    const double fromScene = render(std::string(c.name) + "-scene", asScene, {});
    const double fromViewer = render(std::string(c.name) + "-viewer", testsupport::LightsSpec{}, {c.viewer});
    // Two black images would agree with each other, so the reference must be visibly lit before
    // the comparison means anything.
    ASSERT_GT(fromScene, 0.01);
    EXPECT_NEAR(fromViewer, fromScene, 0.02 * fromScene);
  }
}

}  // namespace viewer_lights_test
