/*
 * Turns the lighting settings into the block of floats that the post kernels read, clamping or
 * rounding most values on the way. buildPostParameters drives the rest: it takes the colour
 * balance terms, reads the four tone curves, sets the flags and fills the fields group by group. A
 * curve passes from its raw fields through normaliseCurvePoints, which sorts and merges its
 * points, to evaluateToneCurve, which relies on that order and spacing, and ends as a table of 256
 * steps. The functions share no state, so equal inputs give equal blocks.
 */
#include "kernels/post_parameters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/lighting_settings_record.h"
#include "kernels/setting_round.h"

namespace {

// The Rec. 709 weights add up to 1, so three equal channels have their own value as luminance.
float luminance(const std::array<float, 3>& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

std::array<float, 3> clampedTriple(float r, float g, float b) {
  return {std::clamp(r, -1.0f, 1.0f), std::clamp(g, -1.0f, 1.0f), std::clamp(b, -1.0f, 1.0f)};
}

// n consecutive float fields of the record from the one at byte offset.
template <std::size_t n>
std::array<float, n> fieldRun(const LightingSettings& s, std::size_t offset) {
  std::array<float, n> out;
  // Copying by offset works only while the n fields stay adjacent floats in the record; a field
  // inserted or moved among them would silently shift the values after it.
  std::memcpy(out.data(), reinterpret_cast<const unsigned char*>(&s) + offset, sizeof(out));
  return out;
}

ToneCurve readCurve(const LightingSettings& s, std::size_t countOffset) {
  // count, then x0, y0, ... x7, y7 as consecutive fields of the record.
  const std::array<float, 17> fields = fieldRun<17>(s, countOffset);
  ToneCurve curve;
  curve.count = fields[0];
  for (std::size_t i = 0; i < 8; ++i) {
    curve.x[i] = fields[1 + 2 * i];
    curve.y[i] = fields[2 + 2 * i];
  }
  return curve;
}

bool curveActive(const CurvePoints& c) {
  if (c.count == 0) return false;
  // Outside its end points a curve is flat, so one that does not span 0..1 changes the image even
  // with all its points on the diagonal: from (0.2, 0.2) to (0.8, 0.8), an input of 0.1 gives 0.2.
  // A single merged point also ends here, as its x cannot be both 0 and 1.
  if (c.points[0][0] != 0.0f || c.points[c.count - 1][0] != 1.0f) return true;
  for (std::uint32_t i = 0; i < c.count; ++i) {
    if (c.points[i][1] != c.points[i][0]) return true;
  }
  return false;
}

// Non-finite values must go before the points are sorted, since a NaN would break the ordering the
// sort needs.
float sanitise(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

}  // namespace

ColourBalanceTerms colourBalanceTerms(const LightingSettings& s) {
  ColourBalanceTerms t;
  const float nine[9] = {s.balanceShadowsRed,    s.balanceShadowsGreen,    s.balanceShadowsBlue,
                         s.balanceMidtonesRed,   s.balanceMidtonesGreen,   s.balanceMidtonesBlue,
                         s.balanceHighlightsRed, s.balanceHighlightsGreen, s.balanceHighlightsBlue};
  t.balanceActive = std::any_of(std::begin(nine), std::end(nine), [](float v) { return v != 0.0f; });
  t.hueOrMixActive = s.gradeHue != 0.0f;
  // The run is eight colour ranges of three values each, starting at mixRedHue; one non-zero value
  // is enough.
  for (float v : fieldRun<24>(s, offsetof(LightingSettings, mixRedHue))) t.hueOrMixActive = t.hueOrMixActive || v != 0.0f;
  t.lightnessActive = s.gradeLightness != 0.0f;
  if (t.balanceActive) {
    const auto shadows = clampedTriple(s.balanceShadowsRed, s.balanceShadowsGreen, s.balanceShadowsBlue);
    const auto midtones = clampedTriple(s.balanceMidtonesRed, s.balanceMidtonesGreen, s.balanceMidtonesBlue);
    const auto highlights = clampedTriple(s.balanceHighlightsRed, s.balanceHighlightsGreen, s.balanceHighlightsBlue);
    for (std::size_t c = 0; c < 3; ++c) {
      // Subtracting the luminance leaves only the tint, so equal settings on all three channels
      // change nothing. Shadows of (1, 0, 0) have luminance 0.2126, which gives a lift of about
      // 0.118 in red and -0.032 in green and blue.
      t.lift[c] = (shadows[c] - luminance(shadows)) * 0.15f;
      t.gain[c] = (highlights[c] - luminance(highlights)) * 0.3f + 1.0f;
      // The power of two keeps the exponent positive and makes it 1 at neutral; midtones of (1, 0,
      // 0) give about 0.72 in red.
      t.gamma[c] = std::exp2(-0.6f * (midtones[c] - luminance(midtones)));
    }
  }
  return t;
}

ToneCurves readToneCurves(const LightingSettings& s) {
  return {readCurve(s, offsetof(LightingSettings, curveMasterCount)), readCurve(s, offsetof(LightingSettings, curveRedCount)),
          readCurve(s, offsetof(LightingSettings, curveGreenCount)), readCurve(s, offsetof(LightingSettings, curveBlueCount))};
}

CurvePoints normaliseCurvePoints(const ToneCurve& curve) {
  CurvePoints out;
  const std::int32_t n = roundedSetting(curve.count, 0.0f, 8.0f);
  // Fewer than two points make no curve; the empty result stands for the identity in the functions
  // that take it.
  if (n < 2) return out;
  std::array<std::array<float, 2>, 8> points{};
  for (std::int32_t i = 0; i < n; ++i) {
    points[static_cast<std::size_t>(i)] = {sanitise(curve.x[static_cast<std::size_t>(i)]),
                                           sanitise(curve.y[static_cast<std::size_t>(i)])};
  }
  // Stability keeps points of equal x in their order in the settings, so the merge below lets the
  // last one listed win.
  std::stable_sort(points.begin(), points.begin() + n,
                   [](const std::array<float, 2>& a, const std::array<float, 2>& b) { return a[0] < b[0]; });
  for (std::int32_t i = 0; i < n; ++i) {
    const auto& p = points[static_cast<std::size_t>(i)];
    // A point closer than 0.0001 to the last kept one replaces its y but not its x: (0.5, 0.2)
    // followed by (0.50005, 0.9) becomes (0.5, 0.9). The gap this leaves keeps the spline's
    // divisions by interval width away from zero.
    if (out.count > 0 && p[0] < out.points[out.count - 1][0] + 0.0001f) {
      out.points[out.count - 1][1] = p[1];
    } else {
      out.points[out.count++] = p;
    }
  }
  return out;
}

bool toneCurvesActive(const ToneCurves& curves) {
  for (const ToneCurve* c : {&curves.master, &curves.red, &curves.green, &curves.blue}) {
    if (curveActive(normaliseCurvePoints(*c))) return true;
  }
  return false;
}

float evaluateToneCurve(const CurvePoints& c, float xIn) {
  if (c.count == 0) return xIn;
  const double x = std::clamp(static_cast<double>(xIn), 0.0, 1.0);
  const std::uint32_t n = c.count;
  // These two returns hold the curve flat beyond its ends. They also settle a curve of one point,
  // so the code below has at least two and n - 2 cannot wrap around.
  if (x <= c.points[0][0]) return c.points[0][1];
  if (x >= c.points[n - 1][0]) return c.points[n - 1][1];

  // Second derivatives of the natural spline (0 at both ends), by the tridiagonal recurrence.
  std::array<double, 8> h{}, m{}, diagonal{}, rhs{};
  for (std::uint32_t i = 0; i + 1 < n; ++i) h[i] = static_cast<double>(c.points[i + 1][0]) - c.points[i][0];
  for (std::uint32_t i = 1; i + 1 < n; ++i) {
    diagonal[i] = 2.0 * (h[i - 1] + h[i]);
    rhs[i] = 6.0 * ((static_cast<double>(c.points[i + 1][1]) - c.points[i][1]) / h[i] -
                    (static_cast<double>(c.points[i][1]) - c.points[i - 1][1]) / h[i - 1]);
  }
  // Forward elimination: each row loses its term in the previous unknown, so the rows must be
  // taken in ascending order.
  for (std::uint32_t i = 2; i + 1 < n; ++i) {
    const double w = h[i - 1] / diagonal[i - 1];
    diagonal[i] -= w * h[i - 1];
    rhs[i] -= w * rhs[i - 1];
  }
  // Back substitution from the last inner point. The end values of m stay at their initial 0, and
  // with two points the loop does not run, which leaves a straight line.
  for (std::uint32_t i = n - 2; i >= 1; --i) {
    m[i] = (rhs[i] - h[i] * m[i + 1]) / diagonal[i];
  }

  std::uint32_t k = 0;
  while (k + 2 < n && x > c.points[k + 1][0]) ++k;
  const double x0 = c.points[k][0];
  const double x1 = c.points[k + 1][0];
  const double y0 = c.points[k][1];
  const double y1 = c.points[k + 1][1];
  const double hk = h[k];
  const double a = x1 - x;
  const double b = x - x0;
  // At x0 this reduces to y0 and at x1 to y1. For the points (0, 0), (0.5, 0.7), (1, 1) the inner
  // m is -2.4, and x = 0.25 gives 0.3875, where a straight line would give 0.35.
  const double value = m[k] * a * a * a / (6.0 * hk) + m[k + 1] * b * b * b / (6.0 * hk) +
                       (y0 / hk - m[k] * hk / 6.0) * a + (y1 / hk - m[k + 1] * hk / 6.0) * b;
  // A spline can overshoot between its points even when they all lie in 0..1.
  return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

std::array<float, 1024> buildToneCurveTable(const ToneCurves& curves) {
  std::array<CurvePoints, 4> points{normaliseCurvePoints(curves.master), normaliseCurvePoints(curves.red),
                                    normaliseCurvePoints(curves.green), normaliseCurvePoints(curves.blue)};
  std::array<bool, 4> active{};
  for (std::size_t c = 0; c < 4; ++c) active[c] = curveActive(points[c]);
  std::array<float, 1024> table{};
  for (std::size_t i = 0; i < 256; ++i) {
    const float x = static_cast<float>(i) / 255.0f;
    // Curves without effect store x itself, so a reader can apply all four columns alike. Entry i
    // of channel c is at 4i + c: step 128 of green is at 514.
    for (std::size_t c = 0; c < 4; ++c) table[4 * i + c] = active[c] ? evaluateToneCurve(points[c], x) : x;
  }
  return table;
}

std::array<float, 4> watermarkRect(float width, float height, std::uint32_t imageWidth, std::uint32_t imageHeight,
                                   std::int32_t cell, float size, float margin) {
  // Written as negated comparisons so that a NaN size also gives the empty rectangle.
  if (!(width > 0.0f) || !(height > 0.0f) || imageWidth == 0 || imageHeight == 0) return {};
  cell = std::clamp(cell, 0, 8);
  const double w = width;
  const double h = height;
  // The margin is a share of the width for both directions, so the gap is the same number of
  // pixels at the sides and at the top or bottom.
  const double m = w * std::clamp(static_cast<double>(margin), 0.0, 0.25);
  const double rw = w * std::clamp(static_cast<double>(size), 0.02, 1.0);
  const double rh = rw * imageHeight / imageWidth;
  const double column[3] = {m, (w - rw) / 2.0, w - m - rw};
  const double row[3] = {m, (h - rh) / 2.0, h - m - rh};
  // For a 1000 x 500 output, a 200 x 100 image, size 0.2, margin 0.05 and cell 8, m is 50 and the
  // mark 200 x 100; column 2 and row 2 give the rectangle 750, 350, 950, 450.
  const double x = column[cell % 3];
  const double y = row[cell / 3];
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + rw), static_cast<float>(y + rh)};
}

PostParameters buildPostParameters(const LightingSettings& s, const PostBlockOffsets& offsets,
                                   std::uint32_t previewWidth, std::uint32_t previewHeight, std::uint32_t outputWidth,
                                   std::uint32_t outputHeight, const std::optional<GlareFftLayout>& fft) {
  PostParameters p;
  const ColourBalanceTerms terms = colourBalanceTerms(s);
  const ToneCurves curves = readToneCurves(s);
  const bool curvesActive = toneCurvesActive(curves);
  const bool gammaActive = s.displayGamma != 1.0f && std::isfinite(s.displayGamma);

  std::uint32_t flags = 0;
  if (terms.balanceActive) flags |= kPostColourBalance;
  if (terms.hueOrMixActive) flags |= kPostHueOrMix;
  if (terms.lightnessActive) flags |= kPostLightness;
  if (offsets.lut != 0) flags |= kPostLut;
  if (offsets.watermark != 0) flags |= kPostWatermark;
  if (offsets.lensDirt != 0) flags |= kPostLensDirt;
  if (gammaActive) flags |= kPostDisplayGamma;
  if (curvesActive) flags |= kPostToneCurves;
  // The eight flag bits reach 255 at most, which a float holds exactly.
  p.flags = static_cast<float>(flags);
  p.lutOffset = static_cast<float>(offsets.lut);
  p.lensDirtOffset = static_cast<float>(offsets.lensDirt);
  p.watermarkOffset = static_cast<float>(offsets.watermark);

  p.lift = terms.lift;
  p.gain = terms.gain;
  p.gamma = terms.gamma;
  p.lightness = std::clamp(s.gradeLightness, -1.0f, 1.0f);
  p.hue = s.gradeHue;
  p.inverseDisplayGamma = gammaActive ? 1.0f / std::clamp(s.displayGamma, 0.4f, 2.5f) : 1.0f;
  p.lutIntensity = std::clamp(s.lutIntensity, 0.0f, 1.0f);
  p.lutInputSpace = static_cast<float>(roundedSetting(s.lutInputSpace, 0.0f, 2.0f));
  p.bloomMode = s.bloomMode >= 0.5f ? 1.0f : 0.0f;
  std::int32_t glareMode = roundedSetting(s.glareMode, 0.0f, 2.0f);
  // Mode 2 needs the point-spread function block; without one the glare is switched off.
  if (glareMode == 2 && offsets.glarePsf == 0) glareMode = 0;
  p.glareMode = static_cast<float>(glareMode);
  const std::array<float, 24> mix = fieldRun<24>(s, offsetof(LightingSettings, mixRedHue));  // hue, saturation, luminance per range
  for (std::size_t r = 0; r < 8; ++r) {
    // Regroups the triples of the record into one array per quantity: range 3 comes from entries
    // 9, 10 and 11.
    p.mixHue[r] = mix[3 * r];
    p.mixSaturation[r] = mix[3 * r + 1];
    p.mixLuminance[r] = mix[3 * r + 2];
  }
  p.glareBlades = static_cast<float>(roundedSetting(s.glareBlades, 3.0f, 16.0f));
  p.glareDispersion = std::clamp(s.glareDispersion, 0.0f, 1.0f);
  p.lensDirtIntensity = std::clamp(s.lensDirtIntensity, 0.0f, 5.0f);

  if (offsets.watermark != 0) {
    // The clamp comes before the rounding so that the result fits the integer, and a non-finite
    // position falls back to cell 0. Results of -1 and 9 are brought into 0..8 by watermarkRect.
    const std::int32_t cell = std::isfinite(s.watermarkPosition)
                                  ? static_cast<std::int32_t>(std::lround(std::clamp(s.watermarkPosition, -1.0f, 9.0f)))
                                  : 0;
    p.watermarkRect = watermarkRect(static_cast<float>(outputWidth), static_cast<float>(outputHeight), previewWidth,
                                    previewHeight, cell, s.watermarkSize, s.watermarkMargin);
    p.watermarkOpacity = std::clamp(s.watermarkOpacity, 0.0f, 1.0f);
  }

  p.glarePsfOffset = static_cast<float>(offsets.glarePsf);
  // Without both the block and a layout, these fields keep the defaults of PostParameters.
  if (offsets.glarePsf != 0 && fft) {
    p.fftDownsample = static_cast<float>(fft->downsample);
    p.fftRadius = fft->radius;
    p.glareIntensity = std::clamp(s.glareIntensity, 0.0f, 5.0f);
    // The scale falls as the grid's longer side or the glare size grows: a 960 x 540 grid gives
    // 0.5 at size 1 and 0.25 at size 2.
    p.glareKernelScale = 480.0f / (static_cast<float>(std::max(fft->gridWidth, fft->gridHeight)) *
                                   std::clamp(s.glareSize, 0.25f, 4.0f));
    const double angle = static_cast<double>(s.glareAngle) * std::numbers::pi / 180.0;
    p.glareAngleCos = static_cast<float>(std::cos(angle));
    p.glareAngleSin = static_cast<float>(std::sin(angle));
    p.log2FftWidth = static_cast<float>(fft->log2FftWidth);
    p.log2FftHeight = static_cast<float>(fft->log2FftHeight);
    p.gridWidth = static_cast<float>(fft->gridWidth);
    p.gridHeight = static_cast<float>(fft->gridHeight);
  }
  p.glareRayWidth = std::clamp(s.glareRayWidth, 0.25f, 1.5f);
  p.glareHalo = std::clamp(s.glareHalo, 0.0f, 1.0f);
  p.glareSourceGlow = std::clamp(s.glareSourceGlow, 0.0f, 1.0f);
  p.glareSourceRadius = std::clamp(s.glareSourceRadius, 0.5f, 3.0f);
  p.glareRayLength = std::clamp(s.glareRayLength, 0.1f, 1.0f);
  // Without an active curve the table stays all zero, not the identity, so it is meaningful only
  // when kPostToneCurves is set.
  if (curvesActive) p.toneCurveTable = buildToneCurveTable(curves);
  return p;
}
