/*
 * Computes the colour of a clear daylight sky in a given direction. The constructor works out all
 * that depends only on the sun and the turbidity, and radiance scales the zenith values by a ratio
 * of Perez functions, converts them with skyRgbFromYxy and applies the channel scale and the
 * correction. The constructor's steps build on each other: the sun's zenith angle feeds the zenith
 * values, and with the Perez coefficients it gives the divisors radiance uses.
 */
#include "renderer/daylight_sky.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "renderer/sky_parameters.h"

namespace {
namespace daylight_sky_local {

constexpr double kDegree = std::numbers::pi / 180.0;

// The Perez function with the paper's A to E.
double perez(const std::array<double, 5>& p, double cosTheta, double gamma, double cosGamma) {
  // cosTheta must be above 0, as it divides; radiance passes at least 0.01.
  return (1.0 + p[0] * std::exp(p[1] / cosTheta)) * (1.0 + p[2] * std::exp(p[3] * gamma) + p[4] * cosGamma * cosGamma);
}

// The paper's zenith chromaticity: [T^2 T 1] M [thetaS^3 thetaS^2 thetaS 1].
double zenithChromaticity(const double (&m)[3][4], double t, double thetaS) {
  const double tv[3] = {t * t, t, 1.0};
  const double sv[4] = {thetaS * thetaS * thetaS, thetaS * thetaS, thetaS, 1.0};
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) sum += tv[i] * m[i][j] * sv[j];
  }
  return sum;
}

}  // namespace daylight_sky_local
}  // namespace

std::array<double, 3> skyRgbFromYxy(double luminance, double x, double y) {
  y = std::max(0.0001, y);
  const double X = x / y * luminance;
  const double Z = (1.0 - x - y) / y * luminance;
  return {3.2406 * X - 1.5372 * luminance - 0.4986 * Z, -0.9689 * X + 1.8758 * luminance + 0.0415 * Z,
          0.0557 * X - 0.2040 * luminance + 1.0570 * Z};
}

DaylightSky::DaylightSky(const SkyParameters& p) {
  // A sky that is not physical asks for model 5 whatever skyModel holds.
  correction_ = skyCorrectionTable(p.sunElevation, p.turbidity, p.physical ? p.skyModel : 5);
  if (p.physical) {
    scale_.fill(2.0943951023931953);
  } else {
    const std::array<float, 3> n = sunColorFromElevation(skyNormalisationTable, p.sunElevation, p.turbidity);
    // The floor of 0.001 keeps a dark channel's scale from passing about 34.5.
    for (int c = 0; c < 3; ++c) scale_[c] = 0.034482758620689655 / std::max(0.001, static_cast<double>(n[c]));
  }

  const double t = std::clamp(static_cast<double>(p.turbidity), 1.7, 10.0);
  // A sun at -5 degrees is treated as one at 0.5 here, while the tables above were given the
  // unclamped elevation.
  const double el = std::clamp(static_cast<double>(p.sunElevation), 0.5, 90.0) * daylight_sky_local::kDegree;
  const double az = static_cast<double>(p.sunAzimuth) * daylight_sky_local::kDegree;
  sunDirection_ = {std::cos(el) * std::cos(az), std::cos(el) * std::sin(az), std::sin(el)};
  thetaS_ = std::numbers::pi / 2.0 - el;

  perez_[0] = {0.1787 * t - 1.4630, -0.3554 * t + 0.4275, -0.0227 * t + 5.3251, 0.1206 * t - 2.5771,
               -0.0670 * t + 0.3703};
  perez_[1] = {-0.0193 * t - 0.2592, -0.0665 * t + 0.0008, -0.0004 * t + 0.2125, -0.0641 * t - 0.8989,
               -0.0033 * t + 0.0452};
  perez_[2] = {-0.0167 * t - 0.2608, -0.0950 * t + 0.0092, -0.0079 * t + 0.2102, -0.0441 * t - 1.6537,
               -0.0109 * t + 0.0529};

  // With turbidity at least 1.7 and the sun's zenith angle not negative, chi stays below about
  // 0.431 pi, short of the pole of the tangent at pi / 2.
  const double chi = (4.0 / 9.0 - t / 120.0) * (std::numbers::pi - 2.0 * thetaS_);
  static constexpr double kX[3][4] = {{0.00166, -0.00375, 0.00209, 0.0},
                                      {-0.02903, 0.06377, -0.03202, 0.00394},
                                      {0.11693, -0.21196, 0.06052, 0.25886}};
  static constexpr double kY[3][4] = {{0.00275, -0.00610, 0.00317, 0.0},
                                      {-0.04214, 0.08970, -0.04153, 0.00516},
                                      {0.15346, -0.26756, 0.06670, 0.26688}};
  zenith_ = {(4.0453 * t - 4.9710) * std::tan(chi) - 0.2155 * t + 2.4192, daylight_sky_local::zenithChromaticity(kX, t, thetaS_),
             daylight_sky_local::zenithChromaticity(kY, t, thetaS_)};

  const double cosS = std::cos(thetaS_);
  for (int q = 0; q < 3; ++q) {
    const std::array<double, 5>& c = perez_[q];
    // The Perez function with cosTheta 1 and the sun's zenith angle as gamma. Looking straight up,
    // radiance forms the same value, so the ratio is 1 and the zenith values come out.
    perezAtZenith_[q] = (1.0 + c[0] * std::exp(c[1])) * (1.0 + c[2] * std::exp(c[3] * thetaS_) + c[4] * cosS * cosS);
  }
}

std::array<float, 3> DaylightSky::radiance(double x, double y, double z) const {
  // Rounding can push the dot product just past 1, where acos would return NaN.
  const double cosGamma = std::clamp(x * sunDirection_[0] + y * sunDirection_[1] + z * sunDirection_[2], -1.0, 1.0);
  const double gamma = std::acos(cosGamma);
  const double up = std::max(0.0, z);
  // Bounds the division in the Perez exponent; directions within about 0.57 degrees of the horizon
  // share this value.
  const double cosTheta = std::max(0.01, up);
  std::array<double, 3> v{};
  for (int q = 0; q < 3; ++q) v[q] = zenith_[q] * daylight_sky_local::perez(perez_[q], cosTheta, gamma, cosGamma) / perezAtZenith_[q];
  const std::array<double, 3> rgb = skyRgbFromYxy(std::max(0.0, v[0]), v[1], v[2]);
  const std::array<double, 3> k =
      skyCorrectionAt(correction_, std::acos(std::min(1.0, up)) / daylight_sky_local::kDegree, gamma / daylight_sky_local::kDegree);
  std::array<float, 3> out{};
  // Chromaticities outside the RGB gamut give negative components, which are cut to 0 before
  // scaling.
  for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(std::max(0.0, rgb[c]) * scale_[c] * std::max(0.0, k[c]));
  return out;
}
