/*
 * Compares the twelve entries with the identity's and stops at the first one out of tolerance.
 */
#include "renderer/identity_transform.h"

#include <cmath>

bool isIdentityTransform(const std::array<float, 12>& matrix) {
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 4; ++column) {
      const double value = matrix[static_cast<std::size_t>(row * 4 + column)];
      const bool translation = column == 3;
      // Entries 0, 5 and 10 expect 1; the rest expect 0.
      const double expected = (!translation && row == column) ? 1.0 : 0.0;
      const double tolerance = translation ? 0.00001 : 0.0000001;
      if (!(std::fabs(value - expected) <= tolerance)) return false;  // NaN is never the identity
    }
  }
  return true;
}
