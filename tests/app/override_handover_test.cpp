// Overrides handed to the renderer: a list it refuses is logged and the run goes on with the scene as
// it was shown.

#include <gtest/gtest.h>

#include "app/dispatcher_fixture.h"
#include "renderer/renderer.h"
#include "support/stdout_capture.h"

namespace override_handover_test {

namespace {

using dispatcher_test::ShownScene;

TEST(OverrideHandover, AListNamingALayerTheSceneLacksIsRefusedAndLogged) {
  ShownScene scene;
  player::PlayerApp& app = *scene.app;
  MaterialOverride known;
  known.layer = 2;
  known.tint = 0x00FF00;
  app.handMaterialOverrides({known});
  const std::vector<std::uint32_t> table = app.renderer->textureTable;

  MaterialOverride missing;
  missing.layer = 99;  // the scene has 15 layers
  testsupport::StdoutCapture out;
  EXPECT_NO_THROW(app.handMaterialOverrides({known, missing}));
  EXPECT_EQ(app.renderer->textureTable, table);
  // The emission-scale change applies the refused list again: refused once more, not fatal.
  LightOverride scale;
  scale.id = 0x10001;
  scale.multiplier = 2.0f;
  EXPECT_NO_THROW(app.handLightOverrides({scale}));
  EXPECT_NE(out.text().find("PLAYER material overrides refused: Invalid material override\n"), std::string::npos);
}

}  // namespace

}  // namespace override_handover_test
