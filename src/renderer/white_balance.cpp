/*
 * Computes the white of a light source from temperature and tint, and the matrix that adapts
 * linear sRGB from that white to the sRGB white. The source white starts on the black-body locus,
 * is shifted so that 6500 K is neutral, and is moved off the locus by the tint. whiteBalanceMatrix
 * then scales the Bradford cone responses by target over source and folds the conversions there
 * and back into one matrix. The locus function also serves the colour of lights given by
 * temperature.
 */
#include "renderer/white_balance.h"

#include <algorithm>
#include <cmath>

namespace {
namespace white_balance_local {

constexpr Matrix3 kSrgbToXyz{{{0.4123907992659595, 0.35758433938387796, 0.1804807884018343},
                              {0.21263900587151036, 0.7151686787677559, 0.07219231536073371},
                              {0.01933081871559185, 0.11919477979462599, 0.9505321522496607}}};
constexpr Matrix3 kBradford{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
// Bradford cone response of the sRGB white M (1, 1, 1).
constexpr std::array<double, 3> kTargetCone{0.9413791793313069, 1.0404363829787235, 1.089766595744681};

struct Uv {
  double u;
  double v;
};

// CIE 1960 coordinates of the locus point at s, shifted so that 6500 K lands on the sRGB white.
Uv shiftedLocusUv(double s, const std::array<double, 2>& reference) {
  const std::array<double, 2> xy = planckianChromaticity(s);
  const double x = xy[0] - reference[0] + 0.3127;
  const double y = xy[1] - reference[1] + 0.329;
  const double d = 12.0 * y - 2.0 * x + 3.0;
  return {4.0 * x / d, 6.0 * y / d};
}

}  // namespace white_balance_local
}  // namespace

// Evaluates the usual cubic approximation of the locus, in pieces: x splits at 4000 K, y at 2222 K
// and 4000 K. The fit holds for 1667 to 25000 K and t is not clamped here, so callers must keep to
// that range.
std::array<double, 2> planckianChromaticity(double t) {
  const double t2 = t * t;
  const double t3 = t2 * t;
  const double x = t <= 4000.0 ? -266123900.0 / t3 - 234358.9 / t2 + 877.6956 / t + 0.17991
                               : -3025846900.0 / t3 + 2107037.9 / t2 + 222.6347 / t + 0.24039;
  const double x2 = x * x;
  const double x3 = x2 * x;
  double y;
  if (t <= 2222.0) {
    y = -1.1063814 * x3 - 1.3481102 * x2 + 2.18555832 * x - 0.20219683;
  } else if (t <= 4000.0) {
    y = -0.9549476 * x3 - 1.37418593 * x2 + 2.09137015 * x - 0.16748867;
  } else {
    y = 3.081758 * x3 - 5.8733867 * x2 + 3.75112997 * x - 0.37001483;
  }
  return {x, y};
}

// Returns XYZ with Y = 1. The clamp to 2000..12000 leaves room for the 1 K steps on either side
// within the range of the locus fit.
std::array<double, 3> whiteBalanceSourceWhite(double temperature, double tint) {
  using namespace white_balance_local;
  // NaN would pass through the clamp, so it is replaced by the neutral value first.
  const double t = std::isnan(temperature) ? 6500.0 : std::clamp(temperature, 2000.0, 12000.0);
  const double k = std::isnan(tint) ? 0.0 : std::clamp(tint, -1.0, 1.0);
  const std::array<double, 2> reference = planckianChromaticity(6500.0);
  const Uv at = shiftedLocusUv(t, reference);
  const Uv above = shiftedLocusUv(t + 1.0, reference);
  const Uv below = shiftedLocusUv(t - 1.0, reference);
  // The difference across 2 K gives the direction of the locus at t.
  const double du = above.u - below.u;
  const double dv = above.v - below.v;
  // Turns that direction by 90 degrees and picks the sign that makes ov non-negative, so a
  // positive tint moves towards larger v, the green side, at any temperature.
  double ou = du < 0.0 ? dv : -dv;
  double ov = du < 0.0 ? -du : du;
  const double length = std::hypot(ou, ov);
  if (length > 0.0) {
    ou /= length;
    ov /= length;
  }
  // A full tint of 1 moves the white by 0.005 in CIE 1960 units, as the normal has length 1.
  const double u = at.u + 0.005 * k * ou;
  const double v = at.v + 0.005 * k * ov;
  // Inverts the mapping from xy to uv made in shiftedLocusUv.
  const double d = 2.0 * u - 8.0 * v + 4.0;
  const double x = 3.0 * u / d;
  const double y = 2.0 * v / d;
  return {x / y, 1.0, (1.0 - x - y) / y};
}

// Divides the transposed cofactors by the determinant. There is no check for a zero determinant,
// so m must be invertible.
Matrix3 invert3x3(const Matrix3& m) {
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  const double r = 1.0 / det;
  Matrix3 out{};
  out[0][0] = c00 * r;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * r;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * r;
  out[1][0] = c01 * r;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * r;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * r;
  out[2][0] = c02 * r;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * r;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * r;
  return out;
}

// With column vectors the product applies b first and then a.
Matrix3 multiply3x3(const Matrix3& a, const Matrix3& b) {
  Matrix3 out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    }
  }
  return out;
}

Matrix3 whiteBalanceMatrix(bool enabled, double temperature, double tint) {
  const Matrix3 identity{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
  // The neutral setting returns an exact identity; the computation below would reach it only up to
  // rounding.
  if (!enabled || (temperature == 6500.0 && tint == 0.0)) return identity;
  const std::array<double, 3> w = whiteBalanceSourceWhite(temperature, tint);
  Matrix3 d{};
  for (int i = 0; i < 3; ++i) {
    const double cone = white_balance_local::kBradford[i][0] * w[0] + white_balance_local::kBradford[i][1] * w[1] + white_balance_local::kBradford[i][2] * w[2];
    // The gain takes the source white's response to the target's. A warm source such as 3000 K has
    // a weak third, bluish response, so its gain is above 1 and the picture turns cooler.
    d[i][i] = white_balance_local::kTargetCone[i] / cone;
  }
  const Matrix3 forward = multiply3x3(white_balance_local::kBradford, white_balance_local::kSrgbToXyz);
  // Read from right to left: linear sRGB to cone responses, the gains, then back to linear sRGB.
  return multiply3x3(invert3x3(forward), multiply3x3(d, forward));
}
