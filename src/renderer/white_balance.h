#pragma once

// White balance of the frame: the chromatic adaptation matrix that maps a source white, taken from a
// colour temperature and a tint along the Planckian locus, to the white of linear sRGB.

#include <array>

using Matrix3 = std::array<std::array<double, 3>, 3>;  // row-major

// CIE 1931 (x, y) of a black body at the temperature in kelvin (cubic fit of the locus).
std::array<double, 2> planckianChromaticity(double temperature);

// XYZ (Y = 1) of the white at temperature (clamped to 2000..12000, not a number: 6500) shifted by tint
// (clamped to -1..1, not a number: 0) across the locus; 6500 K and tint 0 give (0.3127, 0.329).
std::array<double, 3> whiteBalanceSourceWhite(double temperature, double tint);

// The matrix to apply to linear sRGB colours (column vectors); the identity unless enabled and the
// white differs from 6500 K with tint 0.
Matrix3 whiteBalanceMatrix(bool enabled, double temperature, double tint);

// Inverse by cofactors over the determinant.
Matrix3 invert3x3(const Matrix3& m);
Matrix3 multiply3x3(const Matrix3& a, const Matrix3& b);
