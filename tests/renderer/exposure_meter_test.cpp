// The exposure meter: histogram to EV, smoothing over time, the effective settings and the kernel
// feature word.

#include <gtest/gtest.h>

#include <cmath>

#include "documents/lighting_settings.h"
#include "kernels/post_parameters.h"
#include "renderer/exposure_meter.h"
#include "renderer/process_switches.h"
#include "renderer/renderer.h"

namespace exposure_meter_test {

namespace {

ExposureHistogram histogram(std::initializer_list<std::pair<std::size_t, std::uint32_t>> bins,
                            std::uint32_t below = 0) {
  ExposureHistogram h{};
  std::uint32_t total = below;
  for (const auto& [bin, count] : bins) {
    h[bin] += count;
    total += count;
  }
  h[128] = below;
  h[129] = total;
  return h;
}

TEST(ExposureMeter, HistogramToEv) {
  const double log2Grey = std::log2(0.18);
  // Every sample in bin 64 (log2 luminance 0..0.25): mean 0.125.
  EXPECT_NEAR(exposureFromHistogram(histogram({{64, 1000}})), log2Grey - 0.125, 1e-6);
  EXPECT_NEAR(exposureFromHistogram(histogram({{64, 1000}})), -2.599, 1e-3);
  // The lowest and highest 10 % are left out: outliers in bins 0 and 127 do not move the reading.
  EXPECT_NEAR(exposureFromHistogram(histogram({{0, 50}, {64, 900}, {127, 50}})), log2Grey - 0.125, 1e-6);
  // Samples below the range count towards the lower 10 %.
  EXPECT_NEAR(exposureFromHistogram(histogram({{60, 900}}, 100)), log2Grey - (60.5 * 0.25 - 16.0), 1e-6);
  // Two equal halves: the mean of the two bin centres.
  EXPECT_NEAR(exposureFromHistogram(histogram({{40, 500}, {80, 500}})), log2Grey - (60.5 * 0.25 - 16.0), 1e-6);
  // The darkest and brightest bins.
  EXPECT_NEAR(exposureFromHistogram(histogram({{0, 1000}})), log2Grey + 15.875, 1e-5);
  EXPECT_NEAR(exposureFromHistogram(histogram({{127, 1000}})), log2Grey - 15.875, 1e-5);
}

TEST(ExposureMeter, NoReadingWithoutEnoughSamples) {
  EXPECT_TRUE(std::isnan(exposureFromHistogram(histogram({{64, 63}}))));
  EXPECT_FALSE(std::isnan(exposureFromHistogram(histogram({{64, 64}}))));
  EXPECT_TRUE(std::isnan(exposureFromHistogram(histogram({}, 1000))));  // all below the first bin
  EXPECT_TRUE(std::isnan(exposureFromHistogram(ExposureHistogram{})));
}

TEST(ExposureMeter, SmoothingFollowsAStepChange) {
  ExposureSmoothing state;
  smoothExposure(state, std::nanf(""), 16.0, false);
  EXPECT_FALSE(state.hasReading);
  smoothExposure(state, 1.0f, 16.0, false);  // the first reading is taken as it is
  EXPECT_TRUE(state.hasReading);
  EXPECT_EQ(state.offset, 1.0f);

  // A step to 3 EV, frames of 50 ms: after t ms the remaining gap is 2 exp(-t / 600).
  for (int frame = 1; frame <= 12; ++frame) {
    smoothExposure(state, 3.0f, 50.0, false);
    EXPECT_NEAR(state.offset, 3.0 - 2.0 * std::exp(-50.0 * frame / 600.0), 1e-5) << frame;
  }
  const float before = state.offset;
  smoothExposure(state, std::nanf(""), 50.0, false);  // a frame without a reading changes nothing
  EXPECT_EQ(state.offset, before);

  // Resting with a small difference uses 4000 ms; a large one still 600 ms.
  ExposureSmoothing resting{true, 1.0f};
  smoothExposure(resting, 1.1f, 100.0, true);
  EXPECT_NEAR(resting.offset, 1.0 + 0.1 * (1.0 - std::exp(-100.0 / 4000.0)), 1e-6);
  ExposureSmoothing jump{true, 1.0f};
  smoothExposure(jump, 2.0f, 100.0, true);
  EXPECT_NEAR(jump.offset, 1.0 + 1.0 * (1.0 - std::exp(-100.0 / 600.0)), 1e-6);
}

TEST(ExposureMeter, EffectiveSettingsApplyTheOffsetOnlyWhileOn) {
  Renderer renderer(4, 4);
  LightingSettings frame;
  frame.exposure = 20.0f;
  frame.clipNear = 0.5f;
  frame.clipFar = 100.0f;
  renderer.setExposureMeterEnabled(true);
  renderer.applyExposureReading(8.0f, 16.0, false);
  LightingSettings out;
  EXPECT_EQ(renderer.effectiveLightingSettings(out, frame).exposure, 24.0f);  // clamped to +24
  EXPECT_EQ(out.clipNear, 0.5f);
  renderer.setExposureMeterEnabled(false);
  EXPECT_EQ(renderer.effectiveLightingSettings(out, frame).exposure, 20.0f);
  // Switching on again forgets the reading until the next one.
  renderer.setExposureMeterEnabled(true);
  EXPECT_FALSE(renderer.postChain.exposure().hasReading);
  EXPECT_EQ(renderer.effectiveLightingSettings(out, frame).exposure, 20.0f);

  setCameraClippingEnabled(false);
  renderer.effectiveLightingSettings(out, frame);
  setCameraClippingEnabled(true);
  EXPECT_EQ(out.clipNear, 0.0f);
  EXPECT_EQ(out.clipFar, 0.0f);
}

TEST(ExposureMeter, MeteredFramesAndBandConstants) {
  EXPECT_TRUE(exposureMeasurementDue(true, false, 0));
  EXPECT_FALSE(exposureMeasurementDue(false, false, 0));
  EXPECT_FALSE(exposureMeasurementDue(true, true, 0));
  EXPECT_FALSE(exposureMeasurementDue(true, false, 8));

  std::array<std::uint8_t, 624> frame{};
  frame.fill(0xff);
  const std::array<std::uint8_t, 624> meter = meterFrameConstants(frame);
  EXPECT_EQ(meter[596], 0xfe);
  EXPECT_EQ(meter[597], 0xff);
  for (std::size_t i = 600; i < 608; ++i) EXPECT_EQ(meter[i], 0) << i;
  EXPECT_EQ(meter[599], 0xff);
  EXPECT_EQ(meter[608], 0xff);

  EXPECT_EQ(meterBandTimeStep(0.2), 1.0);
  EXPECT_EQ(meterBandTimeStep(250.0), 250.0);
  EXPECT_EQ(meterBandTimeStep(5000.0), 1000.0);
}

TEST(ExposureMeter, KernelFeatureWord) {
  struct Case {
    KernelFeatureState state;
    std::uint32_t word;
  };
  const Case cases[] = {
      {{false, 0, false, 1, 0, false}, 8u},
      {{false, 0, false, 0, 0, false}, 0u},
      {{true, 0, true, 1, 9, true}, 1u | 4u | 8u | (7u << 5) | (1u << 23)},
      {{false, 1, false, 0, 2, false}, 2u | (2u << 5) | (1u << 8)},
      {{false, 25, false, 0, 0, false}, 25u << 8},
      {{false, 14, false, 0, 0, false}, 0u},
      {{false, 63, false, 0, 0, false}, 63u << 8},
  };
  for (const Case& c : cases) EXPECT_EQ(kernelFeatureWord(c.state), c.word) << c.word;
  EXPECT_EQ(renderElementCode(13), 13u);
  EXPECT_EQ(renderElementCode(20), 0u);

  Renderer renderer(4, 4);
  EXPECT_EQ(renderer.kernelFeatureFlags() & 0x0Fu, 8u);  // sampler option 1, Beauty, no post work
  renderer.postChain.takeParameterFlags(kPostColourBalance);  // the composite balances the colours
  EXPECT_EQ(renderer.kernelFeatureFlags() & 0x0Fu, 12u);
  EXPECT_EQ(kernelOptionWord(), 1u);
}

}  // namespace

}  // namespace exposure_meter_test
