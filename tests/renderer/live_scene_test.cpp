// The live scene of a shown scene: the baseline's tables, objects hidden and shown by the viewer, meshes
// rebuilt without the faces of hidden layers, instance bounds and the unused-texture report.

#include "live_scene_fixture.h"
#include "platform/d3d12/ray_tracing.h"
#include "renderer/live_scene.h"
#include "support/tuning_switches.h"
#include "textures/texture_streamer.h"

namespace live_scene_test {

namespace {

using namespace live_fixture;

TEST(LayerFaceTable, RunsFacesAndMixedLayers) {
  // Face words by face: layer in the low 16 bits, bit 29 the metal bit.
  const std::vector<std::uint32_t> words = {
      0,              // 0: no layer
      1,              // 1: layer 1
      1,              // 2: layer 1, the same run
      2,              // 3: layer 2 splits layer 1
      1,              // 4: layer 1, a second run
      2 | 1u << 29,   // 5: layer 2, differs only in the metal bit: mixed
      3 | 1u << 30,   // 6: layer 3
      7,              // 7: not below the layer count: skipped
  };
  std::vector<std::uint32_t> records;
  for (std::uint32_t w : words) records.insert(records.end(), {0xAAAAu, 0xBBBBu, 0xCCCCu, w});
  const LayerFaceTable t = buildLayerFaceTable(records.data(), records.size(), 4);
  EXPECT_EQ(t.hasFaces, (std::vector<std::uint8_t>{0, 1, 1, 1}));
  EXPECT_EQ(t.faceWord, (std::vector<std::uint32_t>{0, 1, 2, 3 | 1u << 30}));
  EXPECT_EQ(t.mixed, (std::vector<std::uint8_t>{0, 0, 1, 0}));
  ASSERT_EQ(t.faceRuns.size(), 4u);
  EXPECT_TRUE(t.faceRuns[0].empty());
  EXPECT_EQ(t.faceRuns[1], (std::vector<FaceRun>{{1, 2}, {4, 1}}));
  EXPECT_EQ(t.faceRuns[2], (std::vector<FaceRun>{{3, 1}, {5, 1}}));
  EXPECT_EQ(t.faceRuns[3], (std::vector<FaceRun>{{6, 1}}));
}

TEST(LiveReserve, GrowsRecordsExtensionAndTextureTableWithinTheLimits) {
  struct Case {
    std::size_t records;
    bool on;
    std::size_t wordsAfter;
    std::size_t tableAfter;
  };
  const Case cases[] = {
      {3, false, 3 * 28, 8},
      {3, true, 259 * 28 + 4096, 259 * 4},
      {59743, true, 59999 * 28 + 4096, 59999 * 4},
      {59744, true, 59744 * 28, 8},  // no room: nothing grows
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> words(c.records * 28, 1);
    std::vector<std::uint32_t> table(8, 2);
    applyLiveReserve(words, table, c.on);
    EXPECT_EQ(words.size(), c.wordsAfter) << c.records;
    EXPECT_EQ(table.size(), c.tableAfter) << c.records;
    EXPECT_EQ(table[0], 2u);
  }
}

TEST_F(LiveScene, TheReserveIsOffOnlyForAPlainZero) {
  testsupport::OlrSpec olr;
  olr.meshes = {box(0.5f, kGreen)};
  olr.instances = {at(0, 0, 0, 0), at(0, 3, 0, 0)};
  const fs::path scene = writeScene("live-reserve", olr, {});
  for (const char* value : {"0", "00", "false"}) {
    setenv("HALVANE_LIVE_RESERVE", value, 1);
    auto r = open(scene);
    const std::size_t built = r->sceneBuffers().baselineMaterialRecords().size();
    r->captureLiveBaseline(*asset);
    ASSERT_TRUE(r->sceneInstances.live());
    if (std::string(value) == "0") {
      EXPECT_EQ(r->sceneInstances.live()->materialBaseline.size(), built) << value;
    } else {
      EXPECT_GT(r->sceneInstances.live()->materialBaseline.size(), built + 256 * 28) << value;
    }
  }
}

TEST_F(LiveScene, TheBaselineTablesAndItsTimingLines) {
  setenv("HALVANE_ASSET_TIMING", "1", 1);
  testsupport::OlrSpec olr;
  olr.meshes = {box(0.5f, kGreen), box(0.5f, kRed)};
  olr.instances = {at(1, 0, 0, 0), at(0, 3, 0, 0), at(1, 6, 0, 0), at(0, 9, 0, 0)};
  std::vector<std::uint32_t> flags(24, 1);
  flags[13] = 1 | 1u << 30;  // a cut-out face of mesh 1
  auto r = open(writeScene("live-tables", olr, flags));
  asset->meshes.push_back({16, 24, 0, 0});  // a mesh without triangles or instances
  r->captureLiveBaseline(*asset);
  const LiveSceneState& live = *r->sceneInstances.live();
  EXPECT_EQ(live.meshInstanceStart, (std::vector<std::uint32_t>{0, 2, 4, 4}));
  EXPECT_EQ(live.meshInstances, (std::vector<std::uint32_t>{1, 3, 0, 2}));
  EXPECT_EQ(live.meshHasAnyHit, (std::vector<std::uint8_t>{0, 1, 0}));
  // The empty mesh has no face start.
  EXPECT_EQ(live.meshFaceStarts, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {12, 1}}));
  EXPECT_TRUE(r->liveSceneReady());
  std::vector<std::string> timing;
  for (const std::string& l : log)
    if (l.rfind("LIVE BASELINE TIMING ", 0) == 0) timing.push_back(l.substr(21, l.find(" ms=") - 21));
  EXPECT_EQ(timing, (std::vector<std::string>{"layers", "instances", "alpha+reserve", "static-tlas"}));
  unsetenv("HALVANE_ASSET_TIMING");
}

TEST_F(LiveScene, HidingTheBoxShowsTheSphereAndShowingRestoresTheBaselineMask) {
  testsupport::OlrSpec olr;
  olr.meshes = {sphere(1.5f, kRed), box(0.6f, kGreen), box(0.2f, kGreen)};
  // Instance 0 (the reference instance) is a small box far away; 1 the sphere; 2 the box in front.
  olr.instances = {at(2, 30, 30, 30), at(0, 0, 0, 0), at(1, 0, -3, 0)};
  auto r = open(writeScene("live-hide-box", olr, {}));
  EXPECT_THROW(r->setViewerVisibility({range(2, 1)}, true), std::runtime_error);  // no baseline yet
  r->sceneInstances.setMask(1, 0x80);  // as the opaque occluder leaves a shadow glass instance
  r->captureLiveBaseline(*asset);

  const auto boxShown = look(*r, 13, 13, 19, 19);
  EXPECT_GT(boxShown[1], 2 * boxShown[0]);

  r->setViewerVisibility({range(2, 1)}, true);
  EXPECT_EQ(r->sceneInstances.descs()[2].InstanceMask, 0u);
  EXPECT_EQ(linesStarting("VIEWER VISIBILITY hidden=1 instances=1 refused=0 glass_shadow=0 emitters=0 ms="), 1u);
  const auto boxHidden = look(*r, 13, 13, 19, 19);
  EXPECT_GT(boxHidden[0], 2 * boxHidden[1]);

  r->setViewerVisibility({range(1, 2)}, true);
  EXPECT_EQ(r->sceneInstances.descs()[1].InstanceMask, 0u);  // hidden although its baseline mask is 0x80
  r->setViewerVisibility({range(1, 2)}, false);
  EXPECT_EQ(r->sceneInstances.descs()[1].InstanceMask, 0x80u);
  EXPECT_EQ(r->sceneInstances.descs()[2].InstanceMask, 0xFFu);
  const auto shownAgain = look(*r, 13, 13, 19, 19);
  EXPECT_GT(shownAgain[1], 2 * shownAgain[0]);

  // Showing what is shown changes nothing and writes no line.
  const std::size_t lines = linesStarting("VIEWER VISIBILITY");
  r->setViewerVisibility({range(1, 2)}, false);
  EXPECT_EQ(linesStarting("VIEWER VISIBILITY"), lines);
}

TEST_F(LiveScene, ALongRangeIsCutAtTheCountAndManyInstancesPatchTheWholeStaticList) {
  testsupport::OlrSpec olr;
  olr.meshes = {box(0.1f, kGreen)};
  for (std::uint32_t i = 0; i < 65538; ++i) olr.instances.push_back(at(0, static_cast<float>(i % 256), static_cast<float>(i / 256), 0));
  auto r = open(writeScene("live-many", olr, {}));
  r->captureLiveBaseline(*asset);
  r->setViewerVisibility({range(1, 0xFFFFFFFFu)}, true);
  EXPECT_EQ(linesStarting("VIEWER VISIBILITY hidden=1 instances=65537 "), 1u);
  EXPECT_TRUE(r->accelerationScenes.fullStaticPatchPending());
  EXPECT_TRUE(r->accelerationScenes.dirtyStaticInstances().empty());
  EXPECT_TRUE(r->sceneInstances.visibilityChangePending());

  // A few instances go to the dirty list; adaptive culling marks the hidden ones for a rebuild.
  r->setAdaptiveSettings(AdaptiveSettings{});
  r->setAdaptiveEnabled(true);
  EXPECT_TRUE(r->accelerationScenes.hiddenRebuildPending());
  r->resetCommandList();
  r->recordLiveAccelerationUpdates();
  r->submitAndWait();
  r->setViewerVisibility({range(5, 2)}, false);
  EXPECT_EQ(r->accelerationScenes.dirtyStaticInstances(), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_FALSE(r->accelerationScenes.instanceHidden(5));
  EXPECT_TRUE(r->accelerationScenes.instanceHidden(7));
}

TEST_F(LiveScene, AMeshWithAHiddenLayerLosesItsFacesAndGetsItsBuiltStructureBack) {
  auto r = openQuad("live-layer");
  r->captureLiveBaseline(*asset);
  ID3D12Resource* built = r->accelerationScenes.bottomLevel(1);
  const auto upperLeftBefore = look(*r, 2, 2, 10, 10);
  const auto lowerRightBefore = look(*r, 22, 22, 30, 30);

  // As an opacity override does: the layer hidden, its meshes rebuilt, the image started again.
  r->sceneInstances.live()->hiddenLayers.insert(2);
  r->rebuildLiveMeshes({1});
  r->accumulation().dropHistory();
  EXPECT_NE(r->accelerationScenes.bottomLevel(1), built);
  EXPECT_EQ(r->sceneInstances.live()->savedBlas.at(1).Get(), built);
  EXPECT_EQ(r->sceneInstances.descs()[1].AccelerationStructure, r->accelerationScenes.bottomLevel(1)->GetGPUVirtualAddress());
  const auto upperLeftHidden = look(*r, 2, 2, 10, 10);
  const auto lowerRightHidden = look(*r, 22, 22, 30, 30);
  // The red face reflects no green; the sky behind it does.
  EXPECT_GT(upperLeftHidden[1], 0.1);
  EXPECT_LT(upperLeftBefore[1], 0.2 * upperLeftHidden[1]);
  EXPECT_LT(lowerRightHidden[1], 0.2 * upperLeftHidden[1]);
  EXPECT_NEAR(lowerRightHidden[0], lowerRightBefore[0], 0.2 * lowerRightBefore[0]);

  // Shown again: the built structure comes back; the live one waits for the next blocking submit.
  ID3D12Resource* liveBlas = r->accelerationScenes.bottomLevel(1);
  liveBlas->AddRef();
  r->sceneInstances.live()->hiddenLayers.clear();
  r->rebuildLiveMeshes({1});
  r->accumulation().dropHistory();
  EXPECT_EQ(r->accelerationScenes.bottomLevel(1), built);
  EXPECT_TRUE(r->sceneInstances.live()->savedBlas.empty());
  ASSERT_EQ(r->pendingReleases.size(), 1u);
  EXPECT_EQ(liveBlas->AddRef(), 3u);  // ours twice and the pending release
  liveBlas->Release();
  const auto upperLeftShown = look(*r, 2, 2, 10, 10);
  EXPECT_TRUE(r->pendingReleases.empty());
  EXPECT_TRUE(r->deferredReleases.empty());
  EXPECT_EQ(liveBlas->Release(), 0u);
  EXPECT_NEAR(upperLeftShown[0], upperLeftBefore[0], 0.2 * upperLeftBefore[0]);
  EXPECT_LT(upperLeftShown[1], 0.2 * upperLeftHidden[1]);
}

// A mesh rebuilt without a hidden layer's faces keeps the any-hit state it was built with: opaque for
// an opaque texture, not opaque for a texture whose alpha cuts or, without a texture, for a face colour
// whose alpha cuts (which the rebuild reads back from the device).
TEST_F(LiveScene, ARebuiltMeshKeepsTheCutOutStateOfItsTexturedFaces) {
  struct Case {
    const char* what;
    LayerAlpha alpha;     // of layer 1, the lower right face's
    std::uint32_t colour;  // of that face
    bool opaque;
  };
  const Case cases[] = {
      {"an opaque texture", LayerAlpha::opaque, kRed & 0x00FFFFFFu, true},
      {"a texture that cuts", LayerAlpha::cuts, kRed, false},
      {"no texture, colour alpha below one half", LayerAlpha::faceColour, kRed & 0x40FFFFFFu, false},
      {"no texture, opaque colour", LayerAlpha::faceColour, kRed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OlrMesh quad;
    quad.positions = {{-20, 0, -20}, {20, 0, -20}, {20, 0, 20}, {-20, 0, 20}};
    quad.triangles = {{0, 1, 2}, {0, 2, 3}};
    quad.colours = {c.colour, kRed};
    testsupport::OlrSpec olr;
    olr.meshes = {box(0.1f, kRed), quad};
    olr.instances = {at(0, 30, 30, 30), at(1, 0, 0, 0)};
    std::vector<std::uint32_t> flags(12, 3);
    flags.insert(flags.end(), {kFaceTexturedBit | 1, 2});
    asset = std::make_unique<Asset>(writeScene("live-cut-out", olr, flags, 3));
    asset->faceCutouts = FaceCutouts({LayerAlpha::opaque, c.alpha, LayerAlpha::opaque, LayerAlpha::opaque});
    auto r = std::make_unique<Renderer>(nullptr, *asset, test_support::builtKernelPath(), kSize, kSize);
    test_support::setSwitch(*r, &TuningSwitches::restFinalDepth, false);
    r->captureLiveBaseline(*asset);
    EXPECT_EQ(r->sceneInstances.live()->meshHasAnyHit.at(1) == 0, c.opaque);

    r->sceneInstances.live()->hiddenLayers.insert(2);
    r->rebuildLiveMeshes({1});
    ASSERT_TRUE(r->sceneInstances.live()->savedBlas.count(1));  // a structure of its own, without the hidden face
    look(*r, 0, 0, 1, 1, false, 1);  // the frame brings the new structure into the top level
    // A filter that refuses every candidate sees only an opaque structure's hits.
    const auto top = platform::cpu_device::accelerationStructureAt(
        r->device.Get(), r->accelerationScenes.staticTopLevel()->GetGPUVirtualAddress());
    ASSERT_TRUE(top);
    platform::cpu_device::TraceOptions options;
    options.filter = [](void*, const platform::cpu_device::CandidateHit&) { return false; };
    const platform::cpu_device::TraceRay ray{{5.0f, -6.0f, -5.0f}, 0.0f, {0, 1, 0}, 1e30f};  // the lower right face
    platform::cpu_device::TraceHit hit;
    platform::cpu_device::traceClosest(*top, options, &ray, &hit, 1);
    EXPECT_EQ(hit.hit(), c.opaque);
  }
}

TEST_F(LiveScene, BoundsOfRotatedScaledInstancesSkipHiddenOnes) {
  testsupport::OlrSpec olr;
  olr.meshes = {box(1.0f, kGreen), box(1.0f, kGreen)};
  OlrInstance turned = at(0, 10, 0, 0);
  // Turned 90 degrees about z with the mesh's x scaled by 2: world x = 10 - mesh y, world y = 2 mesh x.
  turned.transform = {0, -1, 0, 10, 2, 0, 0, 0, 0, 0, 1, 0};
  olr.instances = {at(0, 0, 0, 0), turned, at(1, 50, 50, 50), at(0, -5, 0, 0)};
  auto r = open(writeScene("live-bounds", olr, {}));
  r->captureLiveBaseline(*asset);
  r->sceneInstances.replaceMeshBox(1, SceneBox{});  // as for a mesh without vertices
  std::array<float, 3> lo{}, hi{};
  ASSERT_TRUE(r->instanceBounds({{1, 1}}, true, lo, hi));
  EXPECT_EQ(lo, (std::array<float, 3>{9, -2, -1}));
  EXPECT_EQ(hi, (std::array<float, 3>{11, 2, 1}));
  EXPECT_FALSE(r->instanceBounds({{2, 1}}, true, lo, hi));  // a mesh without vertices
  EXPECT_EQ(lo, (std::array<float, 3>{9, -2, -1}));         // left alone

  r->setViewerVisibility({range(3, 1)}, true);
  ASSERT_TRUE(r->instanceBounds({{1, 100}}, true, lo, hi));  // the range is cut at the count
  EXPECT_EQ(lo[0], 9.0f);
  ASSERT_TRUE(r->instanceBounds({{1, 100}}, false, lo, hi));
  EXPECT_EQ(lo[0], -6.0f);
}

TEST_F(LiveScene, TheUnusedTextureReportWritesOneLinePerDistinctResult) {
  testsupport::OlrSpec olr;
  olr.meshes = {box(0.1f, kGreen), box(0.3f, kGreen)};
  olr.instances = {at(0, 0, 0, 0), at(1, 3, 0, 0), at(1, 6, 0, 0)};
  std::vector<std::uint32_t> flags(12, 1);
  flags.insert(flags.end(), 12, 2);
  auto r = open(writeScene("live-unused", olr, flags, 3));
  r->sceneTextures().setStreamer(std::make_shared<texture_streaming::Streamer>(4));
  r->captureLiveBaseline(*asset);
  r->setAdaptiveSettings(AdaptiveSettings{});
  r->setAdaptiveEnabled(true);
  for (int round = 0; round < 2; ++round) {
    r->setViewerVisibility({range(1, 2)}, true);
    r->reportUnusedTextures();
    EXPECT_FALSE(r->sceneInstances.visibilityChangePending());
    EXPECT_GE(r->sceneTextures().streamer()->unusedSince.at(2), 0.0);
    EXPECT_EQ(r->sceneTextures().streamer()->unusedSince.at(1), -1.0);
    r->setViewerVisibility({range(1, 2)}, false);
    r->reportUnusedTextures();
    EXPECT_EQ(r->sceneTextures().streamer()->unusedSince.at(2), -1.0);
  }
  EXPECT_EQ(linesStarting("TEXTURE UNUSED layers=1 of=4 visible_meshes=1 of_meshes=2 streamed=1 hidden_geometry_mb=0"),
            2u);
  EXPECT_EQ(linesStarting("TEXTURE UNUSED layers=0 "), 2u);
  EXPECT_EQ(linesStarting("TEXTURE UNUSED"), 4u);

  // Without adaptive culling the streamer's list is cleared and nothing is reported.
  r->setViewerVisibility({range(1, 2)}, true);
  AdaptiveSettings noCulling;
  noCulling.hideInactive = false;
  r->setAdaptiveSettings(noCulling);
  r->reportUnusedTextures();
  EXPECT_TRUE(r->sceneTextures().streamer()->unusedSince.empty());
  EXPECT_EQ(linesStarting("TEXTURE UNUSED"), 4u);
}

}  // namespace

namespace {

TEST_F(LiveScene, TheWorldOffsetMovesOnlyTheReferenceInstance) {
  testsupport::OlrSpec olr;
  olr.meshes = {box(0.5f, kGreen)};
  olr.instances = {at(0, 2, 0, 0), at(0, 5, 0, 0)};
  auto r = open(writeScene("live-offset", olr, {}));
  LightingSettings lighting;
  CameraState camera;
  r->draw(camera, {0, 0, 0}, lighting);
  EXPECT_FALSE(r->accelerationScenes.dynamicDirty());
  r->draw(camera, {1, 0, 0}, lighting);
  EXPECT_EQ(r->accelerationScenes.dynamicDescs().at(0).Transform[0][3], 3.0f);
  EXPECT_EQ(r->sceneInstances.descs()[0].Transform[0][3], 3.0f);
  EXPECT_EQ(r->sceneInstances.descs()[1].Transform[0][3], 5.0f);
  std::array<float, 3> lo{}, hi{};
  ASSERT_TRUE(r->instanceBounds({{0, 1}}, true, lo, hi));
  EXPECT_EQ(lo[0], 2.5f);
}

}  // namespace

}  // namespace live_scene_test
