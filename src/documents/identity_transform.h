#pragma once

// Whether a 3 x 4 transform (rows of four, translation in the fourth column) leaves the scene
// where it is. Defined in full beside the documents that read transforms, below the renderer that
// also uses it.

#include <array>
#include <cmath>
#include <cstddef>

// True when the linear part differs from the identity by at most 0.0000001 per entry and each
// translation entry from 0 by at most 0.00001, compared in double precision.
inline bool isIdentityTransform(const std::array<float, 12>& matrix) {
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t column = 0; column < 4; ++column) {
      const double value = matrix[row * 4 + column];
      const bool translation = column == 3;
      const double expected = (!translation && row == column) ? 1.0 : 0.0;
      const double tolerance = translation ? 0.00001 : 0.0000001;
      if (!(std::fabs(value - expected) <= tolerance)) return false;  // NaN is never the identity
    }
  }
  return true;
}
