/*
 * Adds, subtracts, scales, dots and measures three-float arrays by value. No function normalizes
 * or divides, so a caller that wants a unit vector must handle zero length itself.
 */
#pragma once

// Small single-precision vector operations of the camera helpers.

#include <array>
#include <cmath>

namespace vec3f {

using V = std::array<float, 3>;

inline V add(const V& a, const V& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline V sub(const V& a, const V& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline V scale(const V& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline float dot(const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline float length(const V& a) { return std::sqrt(dot(a, a)); }

}  // namespace vec3f
