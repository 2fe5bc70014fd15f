#pragma once

// The post parameter block: the first 4,384 bytes of the post data, everything the composite and glare
// kernels read besides the frame constants (grading, tone curves, display gamma, LUT, lens dirt,
// watermark preview placement and the FFT glare geometry). Every value is a 32-bit float; flags,
// offsets and counts are floats holding whole numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kernels/glare_fft_layout.h"

struct LightingSettings;

struct PostParameters {
  float flags = 0.0f;  // see PostParameterFlag
  float lutOffset = 0.0f;        // block offsets in 16-byte elements, 0 = none
  float lensDirtOffset = 0.0f;
  float watermarkOffset = 0.0f;
  std::array<float, 3> lift{};   // shadows term
  float lightness = 0.0f;
  std::array<float, 3> gain{1.0f, 1.0f, 1.0f};   // highlights term
  float hue = 0.0f;
  std::array<float, 3> gamma{1.0f, 1.0f, 1.0f};  // midtones term
  float inverseDisplayGamma = 1.0f;
  float lutIntensity = 0.0f;
  float lutInputSpace = 0.0f;
  float bloomMode = 0.0f;
  float glareMode = 0.0f;
  std::array<float, 8> mixHue{};  // red, orange, yellow, green, aqua, blue, purple, magenta
  std::array<float, 8> mixSaturation{};
  std::array<float, 8> mixLuminance{};
  float glareBlades = 0.0f;
  float glareDispersion = 0.0f;
  float lensDirtIntensity = 0.0f;
  float reserved0 = 0.0f;
  std::array<float, 4> watermarkRect{};  // x0, y0, x1, y1 in output pixels
  float watermarkOpacity = 0.0f;
  float glarePsfOffset = 0.0f;
  float fftDownsample = 1.0f;
  float fftRadius = 0.0f;
  float glareIntensity = 0.0f;
  float glareKernelScale = 1.0f;
  float glareAngleCos = 1.0f;
  float glareAngleSin = 0.0f;
  float log2FftWidth = 0.0f;
  float log2FftHeight = 0.0f;
  float gridWidth = 0.0f;
  float gridHeight = 0.0f;
  float glareRayWidth = 0.0f;
  float glareHalo = 0.0f;
  float glareSourceGlow = 0.0f;
  float reserved1 = 0.0f;
  float glareSourceRadius = 0.0f;
  float glareRayLength = 0.0f;
  std::array<float, 2> reserved2{};
  std::array<float, 1024> toneCurveTable{};  // 256 x (master, red, green, blue) for i / 255

  friend bool operator==(const PostParameters&, const PostParameters&) = default;
};

static_assert(sizeof(PostParameters) == 4384, "the post parameter block is 274 elements of 16 bytes");
static_assert(offsetof(PostParameters, lift) == 16);
static_assert(offsetof(PostParameters, inverseDisplayGamma) == 60);
static_assert(offsetof(PostParameters, mixHue) == 80);
static_assert(offsetof(PostParameters, glareBlades) == 176);
static_assert(offsetof(PostParameters, watermarkRect) == 192);
static_assert(offsetof(PostParameters, glarePsfOffset) == 212);
static_assert(offsetof(PostParameters, gridHeight) == 252);
static_assert(offsetof(PostParameters, glareSourceRadius) == 272);
static_assert(offsetof(PostParameters, toneCurveTable) == 288);

enum PostParameterFlag : std::uint32_t {
  kPostColourBalance = 1u << 0,
  kPostHueOrMix = 1u << 1,
  kPostLightness = 1u << 2,
  kPostLut = 1u << 3,
  kPostWatermark = 1u << 4,
  kPostLensDirt = 1u << 5,
  kPostDisplayGamma = 1u << 6,
  kPostToneCurves = 1u << 7,
};

// Where the post data's blocks lie, in 16-byte elements (0 = none).
struct PostBlockOffsets {
  std::uint32_t lut = 0;
  std::uint32_t lensDirt = 0;
  std::uint32_t watermark = 0;
  std::uint32_t glarePsf = 0;
};

// fft is the layout of the output size; it is read only when there is a point-spread function block.
PostParameters buildPostParameters(const LightingSettings& settings, const PostBlockOffsets& offsets,
                                   std::uint32_t previewWidth, std::uint32_t previewHeight, std::uint32_t outputWidth,
                                   std::uint32_t outputHeight, const std::optional<GlareFftLayout>& fft);

struct ColourBalanceTerms {
  std::array<float, 3> lift{};
  std::array<float, 3> gain{1.0f, 1.0f, 1.0f};
  std::array<float, 3> gamma{1.0f, 1.0f, 1.0f};
  bool balanceActive = false;
  bool hueOrMixActive = false;
  bool lightnessActive = false;
};
ColourBalanceTerms colourBalanceTerms(const LightingSettings& settings);

struct ToneCurve {
  float count = 0.0f;
  std::array<float, 8> x{};
  std::array<float, 8> y{};
};
struct ToneCurves {
  ToneCurve master, red, green, blue;
};
// The points of a curve, ascending in x, 0 or 2..8 of them (or 1 when close points merged).
struct CurvePoints {
  std::array<std::array<float, 2>, 8> points{};
  std::uint32_t count = 0;
};

ToneCurves readToneCurves(const LightingSettings& settings);
CurvePoints normaliseCurvePoints(const ToneCurve& curve);
bool toneCurvesActive(const ToneCurves& curves);
// x through the natural cubic spline of the curve's points, in 0..1; x itself without points.
float evaluateToneCurve(const CurvePoints& curve, float x);
std::array<float, 1024> buildToneCurveTable(const ToneCurves& curves);

// Where a watermark of w x h pixels goes in a W x H image: cell 0..8 of a 3 x 3 grid (row by row),
// its width size x W, margin x W from the edges; all 0 for an empty image.
std::array<float, 4> watermarkRect(float outputWidth, float outputHeight, std::uint32_t imageWidth,
                                   std::uint32_t imageHeight, std::int32_t cell, float size, float margin);
