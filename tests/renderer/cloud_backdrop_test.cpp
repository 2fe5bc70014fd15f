// The cloud backdrop: its bake, the shared-exponent packing, and the renderer's backdrop job driven by
// hand-made jobs and keys.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "documents/lighting_settings.h"
#include "renderer/cloud_backdrop.h"
#include "renderer/cloud_backdrop_job.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"
#include "renderer/sky_parameters.h"
#include "support/cpu_renderer.h"
#include "gpu/gpu_test_support.h"

namespace {

// The value of a shared-exponent word's component k.
float unpack(std::uint32_t word, int k) {
  const auto mantissa = static_cast<float>((word >> (9 * k)) & 511u);
  return std::ldexp(mantissa, static_cast<int>(word >> 27) - 24);
}

TEST(CloudBackdrop, SharedExponentPacking) {
  // Round trips stay within 2^-9 of the largest component.
  std::vector<float> image;
  for (float v : {1.0f, 0.37f, 3.1e-3f, 123.456f, 6.0e4f, 2.0e-5f, 0.999f, 511.9f}) {
    image.insert(image.end(), {v, v * 0.5f, v * 0.031f, 1.0f});
  }
  const std::vector<std::uint32_t> words = packSharedExponent(image);
  ASSERT_EQ(words.size(), image.size() / 4);
  for (std::size_t t = 0; t < words.size(); ++t) {
    const float largest = image[t * 4];
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(unpack(words[t], k), image[t * 4 + k], largest * 0x1p-9f) << t << " " << k;
    }
  }
  // Negative and NaN components give 0; large ones clamp at 65408; all zero packs as 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::uint32_t> edge =
      packSharedExponent({-1.0f, nan, 1e30f, 1.0f, 0.0f, -0.0f, nan, 1.0f, std::numeric_limits<float>::infinity(), 2.0f,
                          70000.0f, 1.0f});
  EXPECT_EQ(unpack(edge[0], 0), 0.0f);
  EXPECT_EQ(unpack(edge[0], 1), 0.0f);
  EXPECT_EQ(unpack(edge[0], 2), 65408.0f);
  EXPECT_EQ(edge[1], 0u);
  EXPECT_EQ(unpack(edge[2], 0), 0.0f);
  EXPECT_EQ(unpack(edge[2], 2), 65408.0f);
  EXPECT_NEAR(unpack(edge[2], 1), 2.0f, 65408.0f * 0x1p-9f);
}

TEST(CloudBackdrop, SmallBakeHasTheSkyAboveAndTheGroundBelow) {
  SkyParameters p;
  p.mode = 1;
  p.cloudsOn = true;
  p.cloudCoverage = 0.5f;
  const std::array<float, 3> ground{0.1f, 0.2f, 0.3f};
  const std::uint32_t width = 64;
  const std::vector<float> image = bakeCloudBackdrop(p, width, ground);
  ASSERT_EQ(image.size(), std::size_t{width} * (width / 4 + 2) * 4);
  for (std::uint32_t row = width / 4; row < width / 4 + 2; ++row) {
    for (std::uint32_t i = 0; i < width; ++i) {
      const float* t = &image[(std::size_t{row} * width + i) * 4];
      EXPECT_EQ(t[0], 0.1f);
      EXPECT_EQ(t[1], 0.2f);
      EXPECT_EQ(t[2], 0.3f);
      EXPECT_EQ(t[3], 1.0f);
    }
  }
  for (std::size_t t = 0; t < std::size_t{width} * (width / 4); ++t) {
    EXPECT_GT(image[t * 4 + 2], 0.0f);
    EXPECT_FLOAT_EQ(image[t * 4 + 3], 1.0f);  // the blur keeps a constant channel
  }
}

class CloudBackdropJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    r = test_support::makeCpuRenderer();
    r->skyKey[0] = 1.0f;
    r->historyValid = true;
  }

  // A job for the key whose result the test hands in through the promise.
  std::promise<std::vector<std::uint32_t>>& install(float keyValue) {
    auto job = std::make_shared<Renderer::CloudBackdropJob>();
    job->key[0] = keyValue;
    job->result = promise.get_future();
    r->cloudBackdropJob = job;
    return promise;
  }

  void poll() {
    r->resetCommandList();
    r->pollCloudBackdrop(settings);
    r->submitAndWait();
  }

  static std::vector<std::uint32_t> backdrop() { return std::vector<std::uint32_t>(4096u * 1026u, 0x7u); }

  std::unique_ptr<Renderer> r;
  LightingSettings settings;
  std::promise<std::vector<std::uint32_t>> promise;
  gpu_test::LogCapture log;
};

TEST_F(CloudBackdropJobs, AReadyJobIsUploadedAndAStaleOneKeptUntilItEnds) {
  // Not ready: nothing happens.
  install(1.0f);
  poll();
  EXPECT_TRUE(r->cloudBackdropJob);
  EXPECT_EQ(r->cloudStateCode(), 0);
  // Ready: uploaded, complete, history dropped, logged.
  promise.set_value(backdrop());
  poll();
  EXPECT_FALSE(r->cloudBackdropJob);
  ASSERT_TRUE(r->cloudBackdropTexture);
  EXPECT_EQ(r->cloudBackdropTexture->GetDesc().Width, 4096u);
  EXPECT_EQ(r->cloudBackdropTexture->GetDesc().Height, 1026u);
  EXPECT_EQ(r->cloudStateCode(), 1);
  EXPECT_FALSE(r->historyValid);
  ASSERT_EQ(log.starting("CLOUD BACKDROP").size(), 1u);
  EXPECT_EQ(log.starting("CLOUD BACKDROP")[0].rfind("CLOUD BACKDROP 4096x1026 wait_ms=", 0), 0u);
  // The frame's lighting constants pass the state code on to the kernels.
  Renderer::FrameDecisions frame;
  r->buildLightingConstants(frame);
  float state = 0.0f;
  std::memcpy(&state, r->lightingConstants.data() + kernels::lighting::kCloudState, 4);
  EXPECT_EQ(state, 1.0f);

  // A job for another key that has not ended stays while the new key's backdrop waits.
  r->backdropComplete = false;
  r->skyKey[0] = 2.0f;
  promise = {};
  install(1.0f);
  const auto job = r->cloudBackdropJob;
  poll();
  EXPECT_EQ(r->cloudBackdropJob, job);
  EXPECT_EQ(r->cloudStateCode(), 0);
  promise.set_value({});
  r->cloudBackdropJob.reset();
}

TEST_F(CloudBackdropJobs, TheHighQualityFlagWaitsForTheJob) {
  install(1.0f);
  r->highQualityFrame = true;
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    promise.set_value(backdrop());
  });
  poll();
  later.join();
  EXPECT_FALSE(r->cloudBackdropJob);
  EXPECT_EQ(r->cloudStateCode(), 1);
}

TEST_F(CloudBackdropJobs, AnEnvironmentChangeClearsTheStateAndCloudsOffReleaseTheTexture) {
  install(1.0f);
  promise.set_value(backdrop());
  poll();
  ASSERT_EQ(r->cloudStateCode(), 1);
  LightingSettings uniform;
  uniform.skyMode = 2;
  r->resetCommandList();
  r->updateEnvironmentForSky(uniform);
  r->submitAndWait();
  EXPECT_EQ(r->cloudStateCode(), 0);
  EXPECT_FALSE(r->cloudBackdropTexture);
  EXPECT_FALSE(r->cloudBackdropJob);
}

}  // namespace
