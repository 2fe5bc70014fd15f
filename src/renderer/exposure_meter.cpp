/*
 * Converts a luminance histogram into an exposure offset, eases that offset over time, and
 * prepares the constants and feature bits that go with it. A reading flows from
 * exposureFromHistogram into smoothExposure, with NaN as the signal for no usable reading. The
 * only state is the caller's ExposureSmoothing.
 */
#include "renderer/exposure_meter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "renderer/startup_switches.h"

float exposureFromHistogram(const ExposureHistogram& h) {
  const double total = h[129];
  if (total < 64.0) return std::numeric_limits<float>::quiet_NaN();
  const double lower = 0.1 * total;
  const double upper = 0.9 * total;
  // Starting from the samples below the first bin lets them use up the darkest 10 % without
  // entering the mean.
  double cumulative = h[128];
  double weightSum = 0.0;
  double weighted = 0.0;
  for (std::size_t i = 0; i < 128; ++i) {
    const double start = cumulative;
    cumulative += h[i];
    // The part of this bin inside the middle range. With 1000 samples the range is 100 to 900, so
    // a bin covering 80 to 150 weighs 50.
    const double weight = std::min(cumulative, upper) - std::max(start, lower);
    if (weight > 0.0) {
      weightSum += weight;
      // Uses the bin's centre: bin 64 gives 64.5 * 0.25 - 16 = 0.125.
      weighted += weight * ((static_cast<double>(i) + 0.5) * 0.25 - 16.0);
    }
  }
  // Reached, for example, when over 90 % of the samples lie below the first bin.
  if (!(weightSum > 0.0)) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(std::clamp(std::log2(0.18) - weighted / weightSum, -20.0, 20.0));
}

void smoothExposure(ExposureSmoothing& state, float reading, double dtMs, bool resting) {
  if (!std::isfinite(reading)) return;
  if (!state.hasReading) {
    state.offset = reading;
  } else {
    const double tau = resting && std::fabs(reading - state.offset) < 0.15f ? 4000.0 : 600.0;
    // The exponential makes the result independent of frame rate: for a steady reading and tau,
    // two 300 ms steps equal one of 600 ms.
    state.offset += static_cast<float>((reading - state.offset) * (1.0 - std::exp(-dtMs / tau)));
  }
  state.hasReading = true;
}

bool exposureMeasurementDue(bool meterEnabled, bool highQualityFrame, std::int32_t elementShown) {
  return meterEnabled && !highQualityFrame && elementShown == 0;
}

std::array<std::uint8_t, 624> meterFrameConstants(const std::array<std::uint8_t, 624>& frameConstants) {
  std::array<std::uint8_t, 624> out = frameConstants;
  out[596] &= 0xfe;  // little-endian: bit 0 of the word is bit 0 of its first byte
  std::fill(out.begin() + 600, out.begin() + 608, std::uint8_t{0});
  return out;
}

// NaN is tested first because std::clamp would pass it through.
double meterBandTimeStep(double ms) { return std::isnan(ms) ? 1.0 : std::clamp(ms, 1.0, 1000.0); }

std::uint32_t renderElementCode(std::int32_t e) {
  if ((e >= 1 && e <= 13) || e == 21 || e == 22 || e == 25 || e == 63) return static_cast<std::uint32_t>(e);
  return 0;
}

std::uint32_t kernelFeatureWord(const KernelFeatureState& s) {
  std::uint32_t word = 0;
  if (s.auxiliaryOutput) word |= 1u << 0;
  if (s.elementShown == 1) word |= 1u << 1;
  if (s.postActive) word |= 1u << 2;
  if (s.samplerOption == 1) word |= 1u << 3;
  // The clamp keeps the level within bits 5 to 7, clear of the element code at bit 8. With
  // defaults except level 2 and element 1, the word is 2 + 8 + 64 + 256 = 330.
  word |= static_cast<std::uint32_t>(std::clamp(s.deepNeeLevel, 0, 7)) << 5;
  word |= renderElementCode(s.elementShown) << 8;
  if (s.depthRangeReadback) word |= 1u << 23;
  if (s.textureStreamer) word |= 1u << 24;
  return word;
}

std::int32_t deepNeeLevel() { return player::startupSwitches().deepNeeLevel; }
std::int32_t deepNeeMovingLevel() { return player::startupSwitches().deepNeeMovingLevel; }
std::uint32_t kernelOptionWord() { return 1; }
