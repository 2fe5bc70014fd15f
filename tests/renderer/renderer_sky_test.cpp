// The renderer's environment: the scene's own, baked skies, the cache of recent environments, the
// transient bake while the lighting moves, and the uploads read back from the device.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "documents/lighting_settings.h"
#include "gpu/gpu_test_support.h"
#include "kernels/bindings.h"
#include "renderer/environment_map.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_key.h"
#include "renderer/sky_parameters.h"
#include "renderer/transient_sky_job.h"
#include "support/cpu_renderer.h"
#include "support/frame_request_edit.h"

namespace renderer_sky_test {

namespace {

class RendererSky : public ::testing::Test {
 protected:
  void SetUp() override {
    r = test_support::makeCpuRenderer();
    r->resetCommandList();
    r->installSceneEnvironment(sceneTexels, sceneAlias, 0);
    submit();
    sceneBuffer = r->skyEnvironment.map().Get();
    r->accumulation().keepHistory();
  }

  void frame(const LightingSettings& s) {
    r->resetCommandList();
    r->updateEnvironmentForSky(s);
    submit();
  }

  // The frame's blocking submit; the staging buffers go once it has completed.
  void submit() {
    r->submitAndWait();
    releaseComVector(r->uploadStaging);
  }

  std::vector<std::uint8_t> readBack(ID3D12Resource* buffer) {
    const std::uint64_t size = buffer->GetDesc().Width;
    ComPtr<ID3D12Resource> readback;
    r->resetCommandList();
    r->createBuffer(readback, size, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "readback");
    r->transitionResource(buffer, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
    r->commandList->CopyBufferRegion(readback.Get(), 0, buffer, 0, size);
    r->transitionResource(buffer, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    r->submitAndWait();
    void* mapped = nullptr;
    EXPECT_EQ(readback->Map(0, nullptr, &mapped), S_OK);
    std::vector<std::uint8_t> bytes(size);
    std::memcpy(bytes.data(), mapped, size);
    readback->Unmap(0, nullptr);
    return bytes;
  }

  template <typename T>
  static std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
  }

  static LightingSettings uniform(float red) {
    LightingSettings s;
    s.skyMode = 2;
    s.skyColorRed = red;
    return s;
  }

  std::size_t bakes() { return log.starting("SKY BAKE").size(); }

  gpu_test::LogCapture log;
  std::vector<float> sceneTexels = std::vector<float>(64, 0.5f);
  std::vector<std::uint32_t> sceneAlias = std::vector<std::uint32_t>(16, 7u);
  std::unique_ptr<Renderer> r;
  ID3D12Resource* sceneBuffer = nullptr;
};

TEST_F(RendererSky, SceneEnvironmentUniformColourAndBack) {
  EXPECT_EQ(readBack(r->skyEnvironment.map().Get()), bytesOf(sceneTexels));
  EXPECT_EQ(readBack(r->skyEnvironment.alias().Get()), bytesOf(sceneAlias));
  ASSERT_EQ(r->skyEnvironment.cache().size(), 1u);

  // The scene's environment with an unchanged key: nothing happens.
  frame(LightingSettings{});
  EXPECT_EQ(r->skyEnvironment.map().Get(), sceneBuffer);
  EXPECT_TRUE(r->accumulation().historyValid());
  EXPECT_EQ(bakes(), 0u);

  const LightingSettings colour = uniform(3.0f);
  frame(colour);
  ASSERT_EQ(bakes(), 1u);
  EXPECT_EQ(log.starting("SKY BAKE")[0].rfind("SKY BAKE mode=2 cpu_ms=", 0), 0u);
  EXPECT_FALSE(r->accumulation().historyValid());
  EXPECT_EQ(r->skyEnvironment.importance(), 1);
  EXPECT_EQ(r->skyEnvironment.key(), skyKeyFor(colour, 2));
  const std::vector<float> map = bakeSky(makeSkyParameters(colour, 2));
  EXPECT_EQ(readBack(r->skyEnvironment.map().Get()), bytesOf(map));
  EXPECT_EQ(readBack(r->skyEnvironment.alias().Get()), bytesOf(buildCloudAliasTable(map)));
  ASSERT_EQ(r->skyEnvironment.cache().size(), 2u);

  // Back to the scene's environment: the cached entry, no bake.
  r->accumulation().keepHistory();
  frame(LightingSettings{});
  EXPECT_EQ(r->skyEnvironment.map().Get(), sceneBuffer);
  EXPECT_EQ(r->skyEnvironment.importance(), 0);
  EXPECT_EQ(r->skyEnvironment.key(), SkyKey{});
  EXPECT_FALSE(r->accumulation().historyValid());
  EXPECT_EQ(bakes(), 1u);
  EXPECT_EQ(r->skyEnvironment.cache().front().key, SkyKey{});

  // A value the key does not hold changes nothing.
  LightingSettings other;
  other.skyColorRed = 9;
  r->accumulation().keepHistory();
  frame(other);
  EXPECT_TRUE(r->accumulation().historyValid());
}

// The frame tells the trace when the bound map is of one colour, so that it lights with that colour
// without reading the map: the scene's own map, a baked one and a remembered one alike.
TEST_F(RendererSky, TheTraceIsToldWhenTheBoundMapIsOfOneColour) {
  const auto told = [&] {
    Renderer::FrameDecisions decisions;
    r->buildLightingConstants(decisions);
    std::uint32_t word = 0;
    std::memcpy(&word, r->traceBindings().lightingConstants().data() + kernels::lighting::kOptionWord, 4);
    return (word & kernels::kOptionOneColourEnvironment) != 0;
  };
  EXPECT_FALSE(told());  // the fixture's map is not a whole one

  std::vector<float> whole(environment_map::kFloats, 0.5f);
  r->resetCommandList();
  r->installSceneEnvironment(whole, sceneAlias, 0);
  submit();
  EXPECT_TRUE(told());
  LightingSettings day;
  day.skyMode = 1;
  frame(day);
  EXPECT_FALSE(told());
  frame(uniform(2.0f));
  EXPECT_TRUE(told());
  frame(day);  // remembered
  EXPECT_FALSE(told());
  frame(LightingSettings{});  // the scene's own again, remembered
  EXPECT_TRUE(told());

  whole[whole.size() - 4] = 0.75f;
  r->resetCommandList();
  r->installSceneEnvironment(whole, sceneAlias, 0);
  submit();
  EXPECT_FALSE(told());
}

TEST_F(RendererSky, CacheKeepsTheSixMostRecent) {
  for (int c = 1; c <= 6; ++c) frame(uniform(static_cast<float>(c)));
  ASSERT_EQ(r->skyEnvironment.cache().size(), 6u);
  EXPECT_EQ(r->skyEnvironment.cache().back().key, skyKeyFor(uniform(1), 2));  // the scene's entry went first

  // A hit moves its entry to the front and leaves the others in order.
  frame(uniform(2));
  EXPECT_EQ(bakes(), 6u);
  const float order[] = {2, 6, 5, 4, 3, 1};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r->skyEnvironment.cache()[i].key[1], order[i]) << i;
  EXPECT_EQ(r->skyEnvironment.map().Get(), r->skyEnvironment.cache().front().environment.Get());

  // The scene's environment, evicted, is uploaded again from its copies (no bake) and evicts 1.
  frame(LightingSettings{});
  EXPECT_EQ(bakes(), 6u);
  EXPECT_EQ(r->skyEnvironment.cache().front().key, SkyKey{});
  EXPECT_EQ(r->skyEnvironment.cache().back().key[1], 3.0f);
  EXPECT_EQ(readBack(r->skyEnvironment.map().Get()), bytesOf(sceneTexels));

  // A NaN in the key never matches: every frame bakes.
  const LightingSettings broken = uniform(std::numeric_limits<float>::quiet_NaN());
  frame(broken);
  frame(broken);
  EXPECT_EQ(bakes(), 8u);
}

TEST_F(RendererSky, RestartsAreSoftWhileTheLightingMoves) {
  test_support::editFrameRequest(*r, [&](FrameRequest& q) { q.lightingInteraction = true; });
  frame(uniform(4));
  EXPECT_TRUE(r->accumulation().restartRequested());
  EXPECT_TRUE(r->accumulation().historyValid());
}

TEST_F(RendererSky, TransientBakeKeepsThePreviousEnvironmentUntilReady) {
  LightingSettings day;
  day.skyMode = 1;
  day.sunElevation = 20;
  test_support::editFrameRequest(*r, [&](FrameRequest& q) { q.transientLighting = true; });
  frame(day);
  ASSERT_TRUE(r->skyEnvironment.transientBake());
  EXPECT_EQ(r->skyEnvironment.map().Get(), sceneBuffer);
  EXPECT_EQ(r->skyEnvironment.key(), SkyKey{});
  EXPECT_TRUE(r->accumulation().historyValid());

  // The sun moves on; the finished bake is shown all the same and a job for the newest key starts.
  r->skyEnvironment.transientBake()->result.wait();
  LightingSettings later = day;
  later.sunElevation = 25;
  frame(later);
  EXPECT_EQ(r->skyEnvironment.key(), skyKeyFor(day, 1));
  EXPECT_NE(r->skyEnvironment.map().Get(), sceneBuffer);
  EXPECT_FALSE(r->accumulation().historyValid());
  ASSERT_TRUE(r->skyEnvironment.transientBake());
  EXPECT_EQ(r->skyEnvironment.transientBake()->key, skyKeyFor(later, 1));
  EXPECT_EQ(r->skyEnvironment.cache().size(), 1u);  // transient results are never cached
  EXPECT_EQ(bakes(), 0u);
  EXPECT_EQ(readBack(r->skyEnvironment.map().Get()), bytesOf(bakeSky(makeSkyParameters(day, 1))));

  // Once the motion ends, the newest sky is baked at once and cached.
  test_support::editFrameRequest(*r, [&](FrameRequest& q) { q.transientLighting = false; });
  frame(later);
  EXPECT_EQ(bakes(), 1u);
  EXPECT_EQ(r->skyEnvironment.key(), skyKeyFor(later, 1));
  ASSERT_EQ(r->skyEnvironment.cache().size(), 2u);
  EXPECT_EQ(r->skyEnvironment.cache().front().key, skyKeyFor(later, 1));
  const std::vector<float> map = bakeSky(makeSkyParameters(later, 1));
  EXPECT_EQ(readBack(r->skyEnvironment.map().Get()), bytesOf(map));
  EXPECT_EQ(readBack(r->skyEnvironment.alias().Get()), bytesOf(buildCloudAliasTable(map)));
}

TEST_F(RendererSky, CloudsAreNeverBakedOnTheTransientTask) {
  LightingSettings cloudy;
  cloudy.skyMode = 1;
  cloudy.cloudsEnabled = 1;
  cloudy.skyGroundAlbedo = 0.4f;
  test_support::editFrameRequest(*r, [&](FrameRequest& q) { q.transientLighting = true; });
  frame(cloudy);
  EXPECT_FALSE(r->skyEnvironment.transientBake());
  ASSERT_EQ(bakes(), 1u);
  EXPECT_EQ(log.starting("SKY BAKE")[0].rfind("SKY BAKE mode=1 clouds=1 cpu_ms=", 0), 0u);
  EXPECT_EQ(r->skyEnvironment.key(), skyKeyFor(cloudy, 1));
  EXPECT_EQ(r->skyEnvironment.cache().size(), 1u);
  // The ground colour of the cloud-lit bake is kept for the backdrop and is what the map's lower half holds.
  EXPECT_GT(r->skyEnvironment.groundColour()[1], 0.0f);
  const std::vector<std::uint8_t> bytes = readBack(r->skyEnvironment.map().Get());
  float lowest[3];
  std::memcpy(lowest, bytes.data() + bytes.size() - 16, sizeof(lowest));
  for (int c = 0; c < 3; ++c) EXPECT_EQ(lowest[c], r->skyEnvironment.groundColour()[c]);
}

}  // namespace

}  // namespace renderer_sky_test
