#pragma once

// The exposure meter's arithmetic: the histogram of log2 luminance read back from the GPU turned into
// an exposure correction, and the smoothing of that correction over time.

#include <array>
#include <cstdint>

// 128 bins of a quarter stop from log2 luminance -16, then the samples below the first bin, then the
// total number of samples.
inline constexpr std::size_t kExposureHistogramEntries = 130;
inline constexpr std::uint64_t kExposureHistogramBytes = kExposureHistogramEntries * 4;
using ExposureHistogram = std::array<std::uint32_t, kExposureHistogramEntries>;

// The correction in EV that brings the mean log luminance of the middle 80 % of the samples to 0.18,
// clamped to -20..20; a quiet NaN with fewer than 64 samples or no weight between the 10 % and 90 %
// points.
float exposureFromHistogram(const ExposureHistogram& histogram);

// The smoothed correction of the meter.
struct ExposureSmoothing {
  bool hasReading = false;
  float offset = 0.0f;  // EV
};

// Takes one reading (NaN: no reading, nothing changes) after dtMs milliseconds: the first reading is
// taken as it is, later ones are approached with a time constant of 600 ms, or 4000 ms for a change
// below 0.15 EV while the view rests.
void smoothExposure(ExposureSmoothing& state, float reading, double dtMs, bool resting);

// A frame is metered when the meter is on, it is not a high-quality still frame and it shows the
// beauty image.
bool exposureMeasurementDue(bool meterEnabled, bool highQualityFrame, std::int32_t elementShown);

// The meter's own copy of the 624-byte frame constants while the frame traces in bands: bit 0 of the
// word at byte 596 cleared and bytes 600..607 zeroed.
std::array<std::uint8_t, 624> meterFrameConstants(const std::array<std::uint8_t, 624>& frameConstants);

// The time step of a band-traced frame: the milliseconds since the last reading, clamped to 1..1000.
double meterBandTimeStep(double millisecondsSinceLastReading);

// The bits of the kernel feature word.
struct KernelFeatureState {
  bool auxiliaryOutput = false;     // the idle denoiser's albedo and normal output is wanted
  std::int32_t elementShown = 0;    // index of the render element shown
  bool postActive = false;          // the composite has grading, LUT, gamma, curve or watermark work
  std::uint32_t samplerOption = 1;  // the sampler option word
  std::int32_t deepNeeLevel = 0;    // deep next-event estimation level
  bool depthRangeReadback = false;  // the automatic Z-depth range needs a new readback
  bool textureStreamer = false;     // a texture streamer exists (bit 24)
};
std::uint32_t kernelFeatureWord(const KernelFeatureState& state);

// The element code of bits 8..13: e for e = 1..13, 21, 22, 25 and 63, else 0.
std::uint32_t renderElementCode(std::int32_t element);

// The options read once at start: HALVANE_DEEP_NEE (default 0), HALVANE_DEEP_NEE_MOVING (default 1),
// and the sampler option word (1 for the whole run).
std::int32_t deepNeeLevel();
std::int32_t deepNeeMovingLevel();
std::uint32_t kernelOptionWord();
