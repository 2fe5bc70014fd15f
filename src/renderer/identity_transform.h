#pragma once

// Whether a 3 x 4 transform (rows of four, translation in the fourth column) leaves the scene
// where it is.

#include <array>

// True when the linear part differs from the identity by at most 0.0000001 per entry and each
// translation entry from 0 by at most 0.00001, compared in double precision.
bool isIdentityTransform(const std::array<float, 12>& matrix);
