// The cloud backdrop: its bake, the shared-exponent packing, and the renderer's backdrop job driven by
// hand-made jobs and keys.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <future>
#include <limits>
#include <numbers>
#include <thread>

#include "documents/lighting_settings.h"
#include "renderer/cloud_backdrop.h"
#include "renderer/sky_key.h"
#include "renderer/cloud_layer.h"
#include "renderer/daylight_sky.h"
#include "renderer/frame_decisions.h"
#include "renderer/renderer.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_parameters.h"
#include "support/cpu_renderer.h"
#include "support/frame_request_edit.h"
#include "gpu/gpu_test_support.h"

namespace cloud_backdrop_test {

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

// Where the layer's noise is smooth over several texels (towards the zenith), the bake works the layer
// out on a lattice and fills the texels between. For layers whose lattice spacing is 2 and 4 at the
// zenith and 1 at the horizon, the bake agrees with texels that all march (softened by the same blur)
// in the means of blocks of 8 x 4 texels, and the blocks hold clouds.
TEST(CloudBackdrop, LatticeFilledTexelsAgreeWithMarchedOnes) {
  struct Layer {
    float altitude, thickness, scale, coverage;
    int zenithSpacing;
  };
  for (const Layer& layer : {Layer{1500, 200, 10, 0.6f, 2}, Layer{300, 100, 20, 0.7f, 4}}) {
    SkyParameters p;
    p.mode = 1;
    p.cloudsOn = true;
    p.cloudCoverage = layer.coverage;
    p.cloudDensity = 2.0f;
    p.cloudAltitude = layer.altitude;
    p.cloudThickness = layer.thickness;
    p.cloudScale = layer.scale;
    constexpr std::uint32_t kWidth = 512, kSkyRows = kWidth / 4;
    const double pi = std::numbers::pi, footprint = 2.0 * pi / kWidth;
    const DaylightSky sky(p);
    const CloudLighting lighting = cloudLighting(p, sky);
    const auto up = [&](std::uint32_t row) { return std::cos((row + 0.5) * pi / (kWidth / 2)); };
    EXPECT_EQ(cloudLatticeSpacing(lighting, up(0), up(8), footprint, 1.5, 8), layer.zenithSpacing);
    EXPECT_EQ(cloudLatticeSpacing(lighting, up(0), up(8), footprint, 1.5, 1), 1);
    EXPECT_EQ(cloudLatticeSpacing(lighting, up(kSkyRows - 8), up(kSkyRows - 1), footprint, 1.5, 8), 1);

    const std::vector<float> image = bakeCloudBackdrop(p, kWidth, {0.1f, 0.2f, 0.3f});
    std::vector<double> marched(kWidth * kSkyRows), clear(kWidth * kSkyRows);
    for (std::uint32_t a = 0; a < kSkyRows; ++a) {
      const double theta = (a + 0.5) * pi / (kWidth / 2);
      for (std::uint32_t i = 0; i < kWidth; ++i) {
        const double phi = ((i + 0.5) / kWidth - 0.5) * 2.0 * pi;
        const std::array<double, 3> d{std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta)};
        const std::array<float, 3> l = sky.radiance(d[0], d[1], d[2]);
        float texel[3] = {l[0], l[1], l[2]};
        cloudComposite(lighting, d, footprint, skyTexelJitter(a, i), texel, 1.5);
        clear[a * kWidth + i] = 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
        marched[a * kWidth + i] = 0.2126 * texel[0] + 0.7152 * texel[1] + 0.0722 * texel[2];
      }
    }
    // The bake's (1 4 6 4 1) / 16 blur on the marched luminance, across with wrap-around, then down with
    // the rows clamped.
    const auto blur = [&](std::vector<double>& image) {
      static constexpr double kTaps[5] = {1.0 / 16, 4.0 / 16, 6.0 / 16, 4.0 / 16, 1.0 / 16};
      std::vector<double> across(image.size(), 0.0);
      for (std::uint32_t a = 0; a < kSkyRows; ++a) {
        for (std::uint32_t i = 0; i < kWidth; ++i) {
          for (int k = -2; k <= 2; ++k) across[a * kWidth + i] += kTaps[k + 2] * image[a * kWidth + (i + kWidth + k) % kWidth];
        }
      }
      for (std::uint32_t a = 0; a < kSkyRows; ++a) {
        for (std::uint32_t i = 0; i < kWidth; ++i) {
          double sum = 0.0;
          for (int k = -2; k <= 2; ++k) {
            sum += kTaps[k + 2] * across[std::clamp<std::int64_t>(std::int64_t{a} + k, 0, kSkyRows - 1) * kWidth + i];
          }
          image[a * kWidth + i] = sum;
        }
      }
    };
    blur(marched);
    blur(clear);
    const auto baked = [&](std::uint32_t a, std::uint32_t i) {
      const float* t = &image[(std::size_t{a} * kWidth + i) * 4];
      return 0.2126 * t[0] + 0.7152 * t[1] + 0.0722 * t[2];
    };
    double total[2] = {0, 0}, worst = 0.0;
    std::size_t blocks = 0, clouded = 0;
    for (std::uint32_t by = 0; by < kSkyRows; by += 4) {
      for (std::uint32_t bx = 0; bx < kWidth; bx += 8) {
        double block[2] = {0, 0}, sky = 0.0;
        for (std::uint32_t a = by; a < by + 4; ++a) {
          for (std::uint32_t i = bx; i < bx + 8; ++i) {
            block[0] += baked(a, i);
            block[1] += marched[a * kWidth + i];
            sky += clear[a * kWidth + i];
          }
        }
        total[0] += block[0];
        total[1] += block[1];
        worst = std::max(worst, std::abs(block[0] - block[1]) / block[1]);
        ++blocks;
        if (std::abs(block[1] - sky) > 0.1 * sky) ++clouded;
      }
    }
    EXPECT_GT(clouded, blocks / 10) << layer.altitude;
    EXPECT_NEAR(total[0] / total[1], 1.0, 0.003) << layer.altitude;
    EXPECT_LT(worst, 0.03) << layer.altitude;  // measured 1.1 % and 1.6 %
  }
}

class CloudBackdropJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    r = test_support::makeCpuRenderer();
    r->accumulation().keepHistory();
  }

  // A job whose result the test hands in through the promise, for the bound sky key or (stale) for
  // another one.
  std::promise<std::vector<std::uint32_t>>& install(bool stale = false) {
    SkyKey key = r->skyEnvironment.key();
    if (stale) key[0] += 1.0f;
    r->clouds.takeBackdropJob(key, promise.get_future());
    return promise;
  }

  void poll() {
    r->resetCommandList();
    r->clouds.pollBackdrop(r->cloudHost(), r->skyEnvironment, settings);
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
  install();
  poll();
  EXPECT_TRUE(r->clouds.backdropJob());
  EXPECT_EQ(r->clouds.stateCode(), 0);
  // Ready: uploaded, complete, history dropped, logged.
  promise.set_value(backdrop());
  poll();
  EXPECT_FALSE(r->clouds.backdropJob());
  ASSERT_TRUE(r->clouds.backdropTexture());
  EXPECT_EQ(r->clouds.backdropTexture()->GetDesc().Width, 4096u);
  EXPECT_EQ(r->clouds.backdropTexture()->GetDesc().Height, 1026u);
  EXPECT_EQ(r->clouds.stateCode(), 1);
  EXPECT_FALSE(r->accumulation().historyValid());
  ASSERT_EQ(log.starting("CLOUD BACKDROP").size(), 1u);
  EXPECT_EQ(log.starting("CLOUD BACKDROP")[0].rfind("CLOUD BACKDROP 4096x1026 wait_ms=", 0), 0u);
  // The frame's lighting constants pass the state code on to the kernels.
  Renderer::FrameDecisions frame;
  r->buildLightingConstants(frame);
  float state = 0.0f;
  std::memcpy(&state, r->traceBindings().lightingConstants().data() + kernels::lighting::kCloudState, 4);
  EXPECT_EQ(state, 1.0f);

  // A job for another key that has not ended stays while the new key's backdrop waits.
  r->clouds.skyChanged();
  promise = {};
  install(true);
  const auto job = r->clouds.backdropJob();
  poll();
  EXPECT_EQ(r->clouds.backdropJob(), job);
  EXPECT_EQ(r->clouds.stateCode(), 0);
  promise.set_value({});
}

TEST_F(CloudBackdropJobs, TheHighQualityFlagWaitsForTheJob) {
  install();
  test_support::editFrameRequest(*r, [&](FrameRequest& q) { q.highQualityFrame = true; });
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    promise.set_value(backdrop());
  });
  poll();
  later.join();
  EXPECT_FALSE(r->clouds.backdropJob());
  EXPECT_EQ(r->clouds.stateCode(), 1);
}

TEST_F(CloudBackdropJobs, AnEnvironmentChangeClearsTheStateAndCloudsOffReleaseTheTexture) {
  install();
  promise.set_value(backdrop());
  poll();
  ASSERT_EQ(r->clouds.stateCode(), 1);
  LightingSettings uniform;
  uniform.skyMode = 2;
  r->resetCommandList();
  r->updateEnvironmentForSky(uniform);
  r->submitAndWait();
  EXPECT_EQ(r->clouds.stateCode(), 0);
  EXPECT_FALSE(r->clouds.backdropTexture());
  EXPECT_FALSE(r->clouds.backdropJob());
}

}  // namespace

}  // namespace cloud_backdrop_test
