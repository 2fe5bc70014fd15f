#pragma once

// The analytic daylight sky: the model of Preetham, Shirley and Smits (A Practical Analytic Model for
// Daylight, 1999) for luminance Y and chromaticity x, y, converted to linear RGB and multiplied per
// channel by a scale and a tabulated colour correction. Everything per sky is computed once by the
// constructor; radiance is a pure function of the direction and safe to call from many threads.
//
// Directions are in the world frame: Z up, azimuth measured in the XY plane from +X towards +Y.

#include <array>

#include "renderer/sky_correction.h"

struct SkyParameters;

class DaylightSky {
 public:
  explicit DaylightSky(const SkyParameters& parameters);

  // Red, green, blue radiance (each at least 0) of a unit direction; a direction below the horizon is
  // evaluated as if on it.
  std::array<float, 3> radiance(double x, double y, double z) const;

  const std::array<double, 3>& sunDirection() const { return sunDirection_; }
  double sunZenithAngle() const { return thetaS_; }
  // The zenith luminance and chromaticities.
  double zenithLuminance() const { return zenith_[0]; }
  double zenithX() const { return zenith_[1]; }
  double zenithY() const { return zenith_[2]; }
  const std::array<double, 3>& channelScale() const { return scale_; }
  const SkyCorrectionTable& correction() const { return correction_; }
  // The Perez coefficients A to E of Y, x and y, and the Perez function at the zenith of each.
  const std::array<std::array<double, 5>, 3>& perezCoefficients() const { return perez_; }
  const std::array<double, 3>& perezAtZenith() const { return perezAtZenith_; }

 private:
  // Perez coefficients A to E for Y, x and y.
  std::array<std::array<double, 5>, 3> perez_{};
  std::array<double, 3> zenith_{};  // Yz, xz, yz
  double thetaS_ = 0.0;
  std::array<double, 3> perezAtZenith_{};  // F(0, thetaS) for Y, x, y
  std::array<double, 3> sunDirection_{};
  std::array<double, 3> scale_{};
  SkyCorrectionTable correction_{};
};

// The linear RGB (sRGB primaries, D65) of a luminance and chromaticity, as the daylight sky converts
// it (y below 0.0001 is raised to it; negative components stay).
std::array<double, 3> skyRgbFromYxy(double luminance, double x, double y);
