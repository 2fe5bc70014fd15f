/*
 * Checks functions that derive yes/no answers, a feature mask and a kernel variant from the tables
 * of an Asset and from ProjectSettings. The scene tests load a small generated scene and overwrite
 * its tables with the few words that matter, step by step, so an expectation depends on the state
 * left by the lines above it. Offsets are written as bytes divided by 4 because the tables hold
 * 32-bit words.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/load_decisions.h"
#include "documents/project_settings.h"
#include "log_files_util.h"
#include "scene/asset.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"

namespace load_decisions_test {

namespace {

using namespace player;

// A loaded scene whose tables the tests then set by hand.
std::unique_ptr<Asset> loadedAsset() {
  // The Asset is constructed last, when the scene file and its companions are all in the folder.
  const std::filesystem::path folder = log_files_test::freshFolder();
  log_files_test::writeBytes(folder / "scene.olr", testsupport::buildOlr(testsupport::singleTriangleScene()));
  log_files_test::writeBytes(folder / "materials.bin", testsupport::buildMaterials(testsupport::MaterialsSpec{}));
  for (const auto& [name, bytes] : testsupport::requiredSceneCompanions(testsupport::MaterialsSpec{}))
    log_files_test::writeBytes(folder / name, bytes);
  return std::make_unique<Asset>(folder / "scene.olr");
}

TEST(LoadDecisions, GlassShadowsFromFacesAndExtensionUnits) {
  std::unique_ptr<Asset> asset = loadedAsset();
  asset->layerRecords.assign(2, LayerRecord{});
  asset->extensionRecords.clear();
  // One face of four words. The low bits of the last word name its layer, here layer 1 of 0 and 1.
  asset->faceRecords = {0, 0, 0, (1u << 28) | 1u};
  EXPECT_FALSE(sceneHasGlassShadows(*asset));
  asset->layerRecords[1].words[76 / 4] = 1;
  EXPECT_TRUE(sceneHasGlassShadows(*asset));
  asset->faceRecords = {0, 0, 0, (1u << 28) | 9u};  // a layer that does not exist
  EXPECT_FALSE(sceneHasGlassShadows(*asset));

  // Layer 1 points at the first unit of the extension records: unit 14 (two records of 112 bytes).
  asset->layerRecords[1].words[76 / 4] = 0;
  // A unit is 16 bytes, so two records of 112 bytes fill units 0 to 13. The word holds the unit
  // number above its low 10 bits, hence the factor 1024.
  asset->layerRecords[1].words[96 / 4] = 14 * 1024;
  // 560 / 4 is word 140, so 141 words are needed for it to exist. The answer takes both the flag
  // in the unit's first word and the 0x08 at byte 560.
  asset->extensionRecords.assign(560 / 4 + 1, 0);
  asset->extensionRecords[0] = 0x20000;
  asset->extensionRecords[560 / 4] = 0x08;
  EXPECT_TRUE(sceneHasGlassShadows(*asset));
  asset->extensionRecords[0] = 0;
  EXPECT_FALSE(sceneHasGlassShadows(*asset));
  // The byte 560 bytes after the unit lies past the extension records: never read.
  asset->extensionRecords.assign(4, 0);
  asset->extensionRecords[0] = 0x20000;
  EXPECT_FALSE(sceneHasGlassShadows(*asset));
  // A unit inside the layer records does not count.
  asset->layerRecords[1].words[96 / 4] = 1 * 1024;
  // Unit 1 starts at byte 16 of the joined tables, which is word 4 of layer record 0, so the flag
  // is placed exactly where the pointer leads.
  asset->layerRecords[0].words[4] = 0x20000;
  EXPECT_FALSE(sceneHasGlassShadows(*asset));
}

TEST(LoadDecisions, FeatureMaskAndKernelVariant) {
  std::unique_ptr<Asset> asset = loadedAsset();
  asset->layerRecords.assign(2, LayerRecord{});
  asset->extensionRecords.assign(8, 0);
  asset->surfaceSettings.assign(8, 0);
  EXPECT_EQ(sceneFeatureMask(*asset), 0u);
  EXPECT_EQ(kernelVariantOf(0), 1);

  asset->layerRecords[0].words[108 / 4] = 1;
  EXPECT_EQ(sceneFeatureMask(*asset), 0x0008u);
  asset->layerRecords[0].words[108 / 4] = 0;
  asset->surfaceSettings[3] = 1;
  EXPECT_EQ(sceneFeatureMask(*asset), 0x2000u);
  asset->surfaceSettings[3] = 0;
  asset->layerRecords[1].words[28 / 4] = 0x40;
  asset->surfaceSettings[4] = 0x10;
  EXPECT_EQ(sceneFeatureMask(*asset), 0x0006u);
  asset->layerRecords[1].words[28 / 4] = 0;
  asset->surfaceSettings[4] = 0;
  // Record 1 points at unit 14, the extension records' first unit.
  asset->layerRecords[1].words[96 / 4] = 14 * 1024;
  // Five flags in one unit give five mask bits, which add up to 0x1431.
  asset->extensionRecords[0] = (1u << 21) | (1u << 20) | 0x2000u | 0x4000u | 0x10000u;
  EXPECT_EQ(sceneFeatureMask(*asset), 0x0001u | 0x0010u | 0x0020u | 0x0400u | 0x1000u);
  asset->layerRecords[1].words[96 / 4] = 100 * 1024;  // outside the joined tables
  // The mask stays the same although unit 100 lies far beyond the 16 units that two layer records
  // and eight extension words make up.
  EXPECT_EQ(sceneFeatureMask(*asset), 0x1431u);

  // The variant number does not grow with the mask: 0x4000 gives the same 1 as an empty mask,
  // while 0x0002 gives 0.
  EXPECT_EQ(kernelVariantOf(0x4000), 1);
  EXPECT_EQ(kernelVariantOf(0x0401), 2);
  EXPECT_EQ(kernelVariantOf(0x0002), 0);
}

TEST(LoadDecisions, ShadowLayersSkipTheFirstLayer) {
  std::unique_ptr<Asset> asset = loadedAsset();
  asset->layerRecords.assign(2, LayerRecord{});
  asset->layerRecords[0].words[28 / 4] = 1;
  EXPECT_FALSE(sceneHasShadowLayers(*asset));
  asset->layerRecords[1].words[28 / 4] = 1;
  EXPECT_TRUE(sceneHasShadowLayers(*asset));
}

TEST(LoadDecisions, ProjectQuestions) {
  ProjectSettings project;
  EXPECT_FALSE(projectNeedsAtmosphere(project));
  EXPECT_FALSE(projectHasLiveOverrides(project));
  EXPECT_FALSE(projectHidesObjects(project));

  SceneState state;
  state.lighting.aerialEnabled = 1.0f;
  state.environment = false;
  project.sceneStates = {state};
  EXPECT_FALSE(projectNeedsAtmosphere(project));  // the state does not carry its lighting
  project.sceneStates[0].environment = true;
  EXPECT_TRUE(projectNeedsAtmosphere(project));
  project.sceneStates.clear();
  project.lighting.fogEnabled = 1.0f;
  // Fog needs both the switch and a distance above zero: switched on at distance 0 it does not
  // count, at 10 it does.
  project.lighting.fogDistance = 0.0f;
  EXPECT_FALSE(projectNeedsAtmosphere(project));
  project.lighting.fogDistance = 10.0f;
  EXPECT_TRUE(projectNeedsAtmosphere(project));

  MaterialOverride plain;
  plain.opacity = 0.5f;
  MaterialOverride placed;
  placed.uvRotation = 30.0f;
  // A changed opacity alone is no live override. A rotated placement is one, even when it sits in
  // a scene state and not in the project's own list.
  project.materials = {plain};
  EXPECT_FALSE(projectHasLiveOverrides(project));
  SceneState withPlacement;
  withPlacement.materials = {placed};
  project.sceneStates = {withPlacement};
  EXPECT_TRUE(projectHasLiveOverrides(project));

  EXPECT_FALSE(projectHidesObjects(project));
  // The flag of the state is enough, with no object listed. Once the states are cleared, the
  // project's own hidden list gives the answer by itself.
  project.sceneStates[0].objectsPart = true;
  EXPECT_TRUE(projectHidesObjects(project));
  project.sceneStates.clear();
  project.hiddenObjects = {"h1"};
  EXPECT_TRUE(projectHidesObjects(project));
}

}  // namespace

}  // namespace load_decisions_test
