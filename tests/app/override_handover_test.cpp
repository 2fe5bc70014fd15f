// Overrides handed to the renderer: a list it refuses is logged and the run goes on with the scene as
// it was shown.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "app/dispatcher_fixture.h"
#include "renderer/renderer.h"
#include "support/stdout_capture.h"

namespace override_handover_test {

namespace {

using dispatcher_test::ShownScene;

LightOverride lightEntry(int id, float multiplier, std::string source = {}) {
  LightOverride entry;
  entry.id = id;
  entry.multiplier = multiplier;
  entry.source = std::move(source);
  return entry;
}

TEST(OverrideHandover, AListNamingALayerTheSceneLacksIsRefusedAndLogged) {
  ShownScene scene;
  player::PlayerApp& app = *scene.app;
  MaterialOverride known;
  known.layer = 2;
  known.tint = 0x00FF00;
  app.handMaterialOverrides({known});
  const std::vector<std::uint32_t> table = app.renderer->sceneBuffers().textureTable();

  MaterialOverride missing;
  missing.layer = 99;  // the scene has 15 layers
  testsupport::StdoutCapture out;
  EXPECT_NO_THROW(app.handMaterialOverrides({known, missing}));
  EXPECT_EQ(app.renderer->sceneBuffers().textureTable(), table);
  // The emission-scale change applies the refused list again: refused once more, not fatal.
  EXPECT_NO_THROW(app.handLightOverrides({lightEntry(0x10001, 2.0f)}));
  EXPECT_NE(out.text().find("PLAYER material overrides refused: Invalid material override\n"), std::string::npos);
}

// A light-override list the renderer refuses is logged as such, naming the entry, the light it names and
// the light's identity in the project; the lights stay as they were.
TEST(OverrideHandover, ARefusedLightOverrideNamesItsEntryAndLight) {
  ShownScene scene;
  player::PlayerApp& app = *scene.app;
  const std::vector<LightRecord> lights = app.renderer->lights.sceneLights();
  const LightOverride group = lightEntry(0x10001, 2.0f);
  const LightOverride missing = lightEntry(4000, 1.0f, "Lamp\n.001");  // far beyond the scene's lights
  testsupport::StdoutCapture out;
  EXPECT_NO_THROW(app.handLightOverrides({group, missing}));
  EXPECT_EQ(app.renderer->lights.sceneLights().size(), lights.size());
  EXPECT_NE(out.text().find("PLAYER light overrides refused: Invalid light override entry=1 id=4000 source=\"Lamp .001\"\n"),
            std::string::npos)
      << out.text();
  EXPECT_EQ(out.text().find("material overrides refused"), std::string::npos) << out.text();
}

// A mood blend hands its list every frame: a refusal is logged once until a list is taken, and a blend's
// entry is named by its place in the current lighting's list.
TEST(OverrideHandover, ARefusalRepeatedFrameByFrameIsLoggedOnce) {
  ShownScene scene;
  player::PlayerApp& app = *scene.app;
  const LightOverride group = lightEntry(0x10001, 2.0f);
  const LightOverride missing = lightEntry(4000, 1.0f, "Lamp.002");
  app.lightOverrides = {missing};
  const std::vector<LightOverride> blended{group, missing};
  testsupport::StdoutCapture out;
  for (int frame = 0; frame < 5; ++frame) app.handLightOverrides(blended);
  app.handLightOverrides({group});
  app.handLightOverrides(blended);
  const std::string line = "PLAYER light overrides refused: Invalid light override entry=0 id=4000 source=\"Lamp.002\"\n";
  std::size_t count = 0;
  for (std::size_t at = out.text().find(line); at != std::string::npos; at = out.text().find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << out.text();
}

}  // namespace

}  // namespace override_handover_test
