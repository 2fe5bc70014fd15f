// Emitter sampling and shadow scenes: the area distribution with its float32 rescue pass and its
// refusals, sampling in proportion to area, the transparent-shadow kernels of a scene with glass, the
// shadow glass scene and the compacted opaque rest of its meshes, and the water switch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>

#include "gpu/compute_pipeline.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/ray_tracing.h"
#include "platform/log_line.h"
#include "renderer/emitter_cdf.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "strip_scene.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"

namespace emitter_sampling_test {

namespace fs = std::filesystem;
namespace cd = platform::cpu_device;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// A right triangle of the given area in the plane z = 0, its corner at (x, 0, 0).
EmitterTriangle triangleOfArea(double area, float x = 0.0f, std::uint32_t face = 0) {
  const auto leg = static_cast<float>(std::sqrt(2.0 * area));
  EmitterTriangle t{};
  t.corners[0][0] = x;
  t.corners[1][0] = x + leg;
  t.corners[2][0] = x;
  t.corners[2][1] = leg;
  t.face = face;
  return t;
}

D3D12_RAYTRACING_INSTANCE_DESC placedDesc(float sx, float sy, float sz, std::uint32_t mask = 0xFF) {
  D3D12_RAYTRACING_INSTANCE_DESC d{};
  d.Transform[0][0] = sx;
  d.Transform[1][1] = sy;
  d.Transform[2][2] = sz;
  d.InstanceMask = mask;
  return d;
}

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(EmitterCdf, AreasFrom1e8DownTo1e8StayMonotoneAndEndAtTheTotalAfterTheRescuePass) {
  // Large triangles first, so that the plain pass loses the small ones below float32 precision.
  std::vector<EmitterTriangle> slot;
  double expected = 0.0;
  for (int exponent = 8; exponent >= -8; --exponent) {
    for (int copy = 0; copy < 3; ++copy) {
      const double area = std::pow(10.0, exponent) * (1.0 + 0.25 * copy);
      slot.push_back(triangleOfArea(area, 0.0f, static_cast<std::uint32_t>(slot.size())));
      expected += area;
    }
  }
  const EmitterCdf cdf = buildEmitterCdf({slot}, {{0, 0}}, [](std::uint32_t) { return placedDesc(1, 1, 1); }, false);
  EXPECT_EQ(cdf.skipped, 0.0);
  ASSERT_EQ(cdf.records.size(), slot.size() + 1);
  for (std::size_t i = 2; i < cdf.records.size(); ++i)
    EXPECT_GT(cdf.records[i].cumulativeArea, cdf.records[i - 1].cumulativeArea) << i;
  // The rescue pass added them from the smallest up.
  EXPECT_LT(cdf.records[1].cumulativeArea, 1e-7f);
  EXPECT_NEAR(cdf.total / expected, 1.0, 1e-6);
  EXPECT_FLOAT_EQ(cdf.records.back().cumulativeArea / static_cast<float>(cdf.total), 1.0f);
}

TEST(EmitterCdf, SamplingPicksTrianglesInProportionToTheirArea) {
  const std::vector<double> areas = {0.5, 1.0, 2.0, 4.0, 0.25, 3.0, 1.5, 6.0};
  std::vector<EmitterTriangle> slot;
  for (std::size_t i = 0; i < areas.size(); ++i)
    slot.push_back(triangleOfArea(areas[i], 10.0f * static_cast<float>(i), static_cast<std::uint32_t>(i)));
  // Two instances of the slot, the second scaled by 2 in x (twice the area).
  const EmitterCdf cdf = buildEmitterCdf({slot}, {{0, 0}, {1, 0}},
                                         [](std::uint32_t i) { return i == 0 ? placedDesc(1, 1, 1) : placedDesc(2, 1, 1); },
                                         false);
  ASSERT_EQ(cdf.records.size(), 2 * areas.size() + 1);
  const double total = 3.0 * std::accumulate(areas.begin(), areas.end(), 0.0);
  std::mt19937 random(20261214);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const int samples = 200000;
  std::vector<int> counts(cdf.records.size(), 0);
  for (int s = 0; s < samples; ++s) ++counts[sampleEmitterRecord(cdf.records, uniform(random))];
  EXPECT_EQ(counts[0], 0);
  double chiSquare = 0.0;
  for (std::size_t r = 1; r < cdf.records.size(); ++r) {
    const double area = areas[cdf.records[r].face] * (cdf.records[r].instance == 1 ? 2.0 : 1.0);
    const double expected = samples * area / total;
    chiSquare += (counts[r] - expected) * (counts[r] - expected) / expected;
  }
  // 15 degrees of freedom: 37.7 is the 0.1 % point.
  EXPECT_LT(chiSquare, 37.7);
}

TEST(EmitterCdf, RefusalsAndLeftOutTriangles) {
  const std::vector<EmitterTriangle> slot = {triangleOfArea(1.0)};
  const auto run = [&](D3D12_RAYTRACING_INSTANCE_DESC desc, bool live, const std::vector<EmitterTriangle>& s) {
    return buildEmitterCdf({s}, {{0, 0}}, [&](std::uint32_t) { return desc; }, live);
  };
  EXPECT_EQ(failureOf([&] { run(placedDesc(-1, 1, 1), false, slot); }),
            "Emitter sampling requires positive-orientation transforms");
  try {
    run(placedDesc(1, -1, 1), true, slot);
    FAIL() << "a mirrored live instance was accepted";
  } catch (const InstanceTransformError& e) {
    EXPECT_STREQ(e.what(), "Mirrored (negative scale) emissive objects need Update Scene");
  }
  // A determinant of exactly 0 is accepted, and then every area is 0: left out, not skipped.
  const EmitterCdf flat = run(placedDesc(1, 0, 1), false, slot);
  EXPECT_EQ(flat.records.size(), 1u);
  EXPECT_EQ(flat.skipped, 0.0);
  const EmitterCdf degenerate = run(placedDesc(1, 1, 1), false, {EmitterTriangle{}, triangleOfArea(2.0)});
  EXPECT_EQ(degenerate.records.size(), 2u);
  EXPECT_EQ(degenerate.skipped, 0.0);
  EXPECT_EQ(failureOf([&] { run(placedDesc(1e30f, 1e30f, 1), false, slot); }), "Invalid emissive triangle area");
  // Hidden instances drop out: the header alone.
  const EmitterCdf hidden = run(placedDesc(1, 1, 1, 0), false, slot);
  EXPECT_EQ(hidden.records.size(), 1u);
  EXPECT_EQ(hidden.total, 0.0);
}

TEST(EmitterCdf, TheOpaqueOccluderFollowsItsSwitch) {
  const struct {
    std::uint32_t mode;
    const char* value;
    bool firstFlag, on;
  } cases[] = {{1, "1", false, true}, {1, "1", true, false}, {1, "2", true, true}, {1, "3", false, false},
               {1, "22", false, false}, {1, nullptr, false, false}, {0, "2", false, false}, {2, "2", false, false}};
  for (const auto& c : cases)
    EXPECT_EQ(opaqueOccluderWanted(c.mode, c.value, c.firstFlag), c.on) << c.mode << " " << (c.value ? c.value : "-");
}

// --- On the CPU device -------------------------------------------------------------------------------

// The strip scene (strip_scene.h) with face 2 emitting (material 1) and face 3 glass (material 2 lets
// shadows through and the face asks for it).
Asset glassAndEmitterScene(const std::string& name) {
  const fs::path folder = test_support::writeStripScene(name);
  Asset asset(folder / "scene.olr");
  if (asset.layerRecords.size() < 3) asset.layerRecords.resize(3, LayerRecord{});
  asset.layerRecords[1].words[7] |= 1u;
  asset.layerRecords[2].words[19] |= 1u;
  asset.faceRecords[4 * 2 + 3] = 1;
  asset.faceRecords[4 * 3 + 3] = 2 | (1u << 28);
  return asset;
}

class EmitterScene : public ::testing::Test {
 protected:
  void SetUp() override {
    cd::resetCounters();
    platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    r = test_support::makeCpuRenderer(16, 16);
    D3D12_DESCRIPTOR_HEAP_DESC heap{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 16528,
                                    D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_EQ(r->device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(r->uavHeap.ReleaseAndGetAddressOf())), S_OK);
    r->kernelSets().setRootSignature(gpu::sharedRootSignature(r->device.Get(), 16));
    r->kernelSets().setSource(fs::path(HALVANE_BINARY_DIR) / "bin", false, false);
    r->resetCommandList();
  }
  void TearDown() override {
    cd::setAccelerationSizeOverride({});
    platform::setLogSinkForTesting({});
  }

  std::vector<EmitterRecord> emitterRecords() {
    r->commandList->Close();  // the set-up leaves the list closed; the reader wants it open
    r->resetCommandList();
    const std::vector<unsigned char> bytes =
        test_support::readBack(*r, r->emitters.buffer(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    std::vector<EmitterRecord> records(bytes.size() / sizeof(EmitterRecord));
    std::memcpy(records.data(), bytes.data(), records.size() * sizeof(EmitterRecord));
    return records;
  }

  // Closest hits of rays straight down at (x, 0.5 or y) through a top level, with an instance mask.
  std::vector<cd::TraceHit> traceDown(ID3D12Resource* top, const std::vector<std::array<float, 2>>& points,
                                      std::uint32_t mask) {
    const auto structure = cd::accelerationStructureAt(r->device.Get(), top->GetGPUVirtualAddress());
    EXPECT_TRUE(structure);
    std::vector<cd::TraceRay> rays;
    for (const auto& p : points) rays.push_back({{p[0], p[1], 10.0f}, 0.0f, {0.0f, 0.0f, -1.0f}, 100.0f});
    std::vector<cd::TraceHit> hits(rays.size());
    cd::TraceOptions options;
    options.instanceMask = mask;
    if (structure) cd::traceClosest(*structure, options, rays.data(), hits.data(), rays.size());
    return hits;
  }

  std::vector<std::string> lines;
  std::unique_ptr<Renderer> r;
};

TEST_F(EmitterScene, GlassAndAnEmitterLoadTheShadowKernelAndBuildTheShadowGlassScene) {
  const Asset asset = glassAndEmitterScene("glass-emitter");
  r->buildScene(asset);
  r->enableEmitterSampling(asset, false, true, true, false);
  ASSERT_TRUE(r->rayPipeline);
  EXPECT_EQ(r->kernelSets().pipelinePath(r->rayPipeline.Get()).filename(), "ray-shadow.dxil");
  EXPECT_TRUE(r->kernelSets().transparentShadows());
  EXPECT_TRUE(r->emitterSamplingEnabled());
  // Face 2 under instances 1 and 3: two triangles of area 0.5.
  const std::vector<EmitterRecord> records = emitterRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].material, 2u);
  EXPECT_FLOAT_EQ(records[0].cumulativeArea, 1.0f);
  EXPECT_EQ(records[0].instance, 1u);  // shadow-cull mode 1, no occluder
  EXPECT_EQ(records[0].face, 1u);      // transparent-shadow kernels
  EXPECT_EQ(records[0].firstFlag, 0u);
  EXPECT_EQ(records[1].instance, 1u);
  EXPECT_EQ(records[2].instance, 3u);
  EXPECT_EQ(records[2].face, 2u);
  EXPECT_FLOAT_EQ(records[2].corner0[0], 30.0f);
  EXPECT_EQ(r->sceneInstances.flags(), (std::vector<std::uint8_t>{0, 3, 0, 3}));
  EXPECT_THAT(lines, Contains("SHADOW CULL mode=1 instances=2 triangles=4 original_triangles=4"));
  EXPECT_THAT(lines, Contains("EMITTER NEE triangles=2 total_world_area=1 skipped_area=0"));
  // Shadow rays meet the glass instances only.
  const auto hits = traceDown(r->shadowScenes.shadowGlassTlas(), {{10.75f, 0.75f}, {20.5f, 0.25f}, {31.25f, 0.25f}}, 0xFF);
  EXPECT_EQ(hits[0].instanceId, 1u);
  EXPECT_FALSE(hits[1].hit());
  EXPECT_EQ(hits[2].instanceId, 3u);
}

TEST_F(EmitterScene, ALiveRefreshDropsHiddenInstancesAndKeepsTheBufferOnAMirroredOne) {
  const Asset asset = glassAndEmitterScene("live-refresh");
  r->buildScene(asset);
  r->enableEmitterSampling(asset, false, true, true, false);
  r->sceneInstances.setMask(3, 0);
  r->refreshLiveDependents(2, false);
  EXPECT_THAT(lines, Contains(HasSubstr("LIVE DEPENDENTS emitters=1 triangles=1 glass=0")));
  const std::vector<EmitterRecord> records = emitterRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].instance, 1u);
  EXPECT_EQ(records[0].instance, 1u);  // the kept shadow word
  ID3D12Resource* before = r->emitters.buffer();
  D3D12_RAYTRACING_INSTANCE_DESC mirrored = r->sceneInstances.desc(1);
  mirrored.Transform[0][0] = -1.0f;
  r->sceneInstances.setTransform(1, mirrored);
  EXPECT_THROW(r->refreshLiveDependents(2, false), InstanceTransformError);
  EXPECT_EQ(r->emitters.buffer(), before);
}

TEST_F(EmitterScene, WithoutTransparentShadowsAllowedTheKernelsAndTheShadowSceneStayOff) {
  const Asset asset = glassAndEmitterScene("no-transparent");
  r->buildScene(asset);
  r->enableEmitterSampling(asset, false, false, true, false);
  EXPECT_FALSE(r->rayPipeline);
  EXPECT_FALSE(r->kernelSets().transparentShadows());
  EXPECT_FALSE(r->shadowScenes.shadowGlassTlas());
  EXPECT_THAT(lines, Contains("SHADOW CULL mode=0 requested=0"));
  EXPECT_EQ(emitterRecords()[0].face, 0u);
}

// An emissive face is refused when it is an alpha cut-out; a textured emitter whose layer is opaque is
// sampled like any other.
TEST_F(EmitterScene, SceneRefusals) {
  const struct {
    const char* name;
    std::uint32_t face, word;
    LayerAlpha alpha;  // of layer 1, the emitting layer
    const char* message;
  } cases[] = {
      {"cut-out emitter", 2, 1 | kFaceTexturedBit, LayerAlpha::cuts,
       "Emitter sampling does not yet support alpha-cutout emitters"},
      {"opaque textured emitter", 2, 1 | kFaceTexturedBit, LayerAlpha::opaque, ""},
      {"moving emitter", 0, 1, LayerAlpha::opaque, "Emitter sampling does not yet support the Live Link moving emitter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Asset asset = glassAndEmitterScene(std::string("refusal-") + (c.face ? "cutout" : "moving"));
    asset.faceRecords[4 * c.face + 3] = c.word;
    asset.faceCutouts = FaceCutouts({LayerAlpha::opaque, c.alpha});
    r = test_support::makeCpuRenderer(16, 16);
    D3D12_DESCRIPTOR_HEAP_DESC heap{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 16528,
                                    D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_EQ(r->device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(r->uavHeap.ReleaseAndGetAddressOf())), S_OK);
    r->kernelSets().setRootSignature(gpu::sharedRootSignature(r->device.Get(), 16));
    r->kernelSets().setSource(fs::path(HALVANE_BINARY_DIR) / "bin", false, false);
    r->resetCommandList();
    r->buildScene(asset);
    EXPECT_EQ(failureOf([&] { r->enableEmitterSampling(asset, false, true, true, false); }), c.message);
    EXPECT_EQ(r->emitterSamplingEnabled(), std::string(c.message).empty());
  }
}

TEST_F(EmitterScene, TheOpaqueRestIsCompactedAndStillHitsWhereTheGlassDoesNot) {
  setenv("HALVANE_OPAQUE_OCCLUDER", "2", 1);
  setenv("HALVANE_BLAS_COMPACTION", "0", 1);  // the scene's own bottom levels stay as built, for comparison
  // Compaction halves every bottom level that allows it.
  cd::setAccelerationSizeOverride([](const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS& inputs,
                                     cd::AccelerationStructureSizes& sizes) {
    if (inputs.Flags & D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_COMPACTION)
      sizes.compacted = sizes.result / 2;
  });
  const Asset asset = glassAndEmitterScene("occluder-rest");
  r->buildScene(asset);
  r->enableEmitterSampling(asset, false, true, true, false);
  EXPECT_TRUE(r->emitters.opaqueOccluderOn());
  EXPECT_THAT(lines, Contains("OPAQUE OCCLUDER on=1"));
  EXPECT_EQ(emitterRecords()[0].instance, 17u);
  ASSERT_EQ(r->shadowScenes.occluderRestBlasList().size(), 1u);
  ASSERT_EQ(r->shadowScenes.occluderRestInstances().size(), 2u);
  EXPECT_EQ(r->shadowScenes.occluderRestInstances()[1].instance, 3u);
  // The kept structure is the compacted copy.
  EXPECT_LT(r->shadowScenes.occluderRestBlasList()[0]->GetDesc().Width, r->accelerationScenes.bottomLevel(1)->GetDesc().Width);
  EXPECT_EQ(r->shadowScenes.occluderRestBytes(), r->shadowScenes.occluderRestBlasList()[0]->GetDesc().Width);
  // Mask 0x02 (the rest): the opaque faces hit, the glass face does not; mask 0x01: the glass instance.
  const std::vector<std::array<float, 2>> points = {{11.25f, 0.25f}, {10.75f, 0.75f}};
  const auto rest = traceDown(r->shadowScenes.shadowGlassTlas(), points, 0x02);
  EXPECT_EQ(rest[0].instanceId, 1u);
  EXPECT_FALSE(rest[1].hit());
  const auto glass = traceDown(r->shadowScenes.shadowGlassTlas(), points, 0x01);
  EXPECT_EQ(glass[1].instanceId, 1u);
  EXPECT_THAT(lines, Contains(HasSubstr("OPAQUE OCCLUDER rest meshes=1 instances=2 uncompacted_mb=0 mb=0 ms=")));
}

TEST_F(EmitterScene, ReducedMeshesGiveGlassOnlyBottomLevels) {
  const Asset asset = glassAndEmitterScene("reduced");
  r->buildScene(asset);
  r->enableEmitterSampling(asset, false, true, true, true);
  ASSERT_EQ(r->shadowScenes.shadowCullBlasList().size(), 1u);
  EXPECT_THAT(lines, Contains("SHADOW CULL mode=1 instances=2 triangles=1 original_triangles=4"));
  // The opaque faces of the glass mesh no longer cast through the shadow glass scene.
  const auto hits = traceDown(r->shadowScenes.shadowGlassTlas(), {{10.75f, 0.75f}, {11.25f, 0.25f}}, 0xFF);
  EXPECT_EQ(hits[0].instanceId, 1u);
  EXPECT_FALSE(hits[1].hit());
}

TEST_F(EmitterScene, UnderWaterTheShadowGlassSceneGoesAndComesBackOnLeaving) {
  const Asset asset = glassAndEmitterScene("water");
  r->buildScene(asset);
  r->enableEmitterSampling(asset, false, true, true, false);
  ASSERT_TRUE(r->shadowScenes.shadowGlassTlas());
  r->setViewerWaterShadows(true);
  EXPECT_FALSE(r->shadowScenes.shadowGlassTlas());
  EXPECT_THAT(lines, Contains("WATER SHADOWS viewer=1 transparent_mode=1 allowed=1"));
  EXPECT_THAT(lines, Contains("SHADOW CULL off reason=viewer-water"));
  EXPECT_FALSE(r->shadowScenes.waterShadowSwitchPending());  // the transparent kernels are in use already
  r->rebuildShadowGlassScene();
  EXPECT_FALSE(r->shadowScenes.shadowGlassTlas());
  r->setViewerWaterShadows(false);
  EXPECT_TRUE(r->shadowScenes.shadowGlassTlas());
}

}  // namespace

// The water kernels put shadow word 0 and kernel word 1 into the header and leaving gives back the words
// of the set-up; the first flag and the triangle count stay.
TEST(EmitterSamplingPart, WaterKernelsSwapTheHeaderWordsAndGiveThemBack) {
  EmitterSampling part;
  part.keepHeaderWords(17, 0, 1);
  EmitterCdf cdf;
  cdf.records.resize(3);
  cdf.total = 2.5;
  struct Step {
    const char* what;
    std::function<void()> act;
    std::uint32_t shadowWord, kernelWord;
  };
  const Step steps[] = {{"set-up", [] {}, 17, 0},
                        {"under water", [&] { part.enterWaterKernels(); }, 0, 1},
                        {"out again", [&] { part.leaveWaterKernels(); }, 17, 0}};
  for (const Step& step : steps) {
    step.act();
    const EmitterRecord header = part.records(cdf)[0];
    EXPECT_EQ(header.instance, step.shadowWord) << step.what;
    EXPECT_EQ(header.face, step.kernelWord) << step.what;
    EXPECT_EQ(header.firstFlag, 1u) << step.what;
    EXPECT_EQ(header.material, 2u) << step.what;
    EXPECT_EQ(header.cumulativeArea, 2.5f) << step.what;
  }
}

// Only a change of the viewer's water state counts; coming out drops a pending switch; a set-up starts
// on land with its own kernels.
TEST(ShadowScenesPart, WaterStateAndPendingSwitch) {
  ShadowScenes part;
  EXPECT_FALSE(part.setViewerInWater(false));
  EXPECT_TRUE(part.setViewerInWater(true));
  EXPECT_FALSE(part.setViewerInWater(true));
  part.requestWaterKernels();
  EXPECT_TRUE(part.waterShadowSwitchPending());
  EXPECT_TRUE(part.setViewerInWater(false));
  EXPECT_FALSE(part.waterShadowSwitchPending());
  part.setViewerInWater(true);
  part.takeWaterSwitch();
  part.waterKernelsSwitchedOn();
  part.resetWater();
  EXPECT_FALSE(part.viewerInWater());
  EXPECT_FALSE(part.waterShadowKernelsOn());
}

}  // namespace emitter_sampling_test
