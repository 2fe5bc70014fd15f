/*
 * Converts between 32-bit floats and 16-bit halves by moving the sign, exponent and mantissa bits,
 * with separate branches for infinity, NaN and values too small for a normal half.
 */
#include "platform/half_float.h"

#include <cmath>
#include <cstring>

namespace platform {

std::uint16_t floatToHalf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  std::uint32_t sign = (bits >> 16) & 0x8000u;
  std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) {  // infinity, or NaN (kept a NaN with its top payload bits)
    if (magnitude == 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
  }
  // The bound is 65520, midway between 65504 and 65536; the tie already goes to infinity.
  if (magnitude >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds beyond 65504
  if (magnitude < 0x38800000u) {
    // Below the smallest normal half: a multiple of 2^-24, rounded to nearest even.
    float absolute;
    std::memcpy(&absolute, &magnitude, 4);
    // Rounding can give 1024 units, which is 0x0400, the encoding of the smallest normal half, so
    // no carry step is needed.
    auto units = static_cast<std::uint32_t>(std::nearbyint(absolute * 16777216.0f));
    return static_cast<std::uint16_t>(sign | units);
  }
  // For 1.0f the exponent 127 becomes 15, giving 0x3c00.
  std::uint32_t exponent = (magnitude >> 23) - 127 + 15;
  std::uint32_t mantissa = magnitude & 0x7fffffu;
  std::uint32_t half = (exponent << 10) | (mantissa >> 13);
  std::uint32_t rest = mantissa & 0x1fffu;
  // For example, 0x3fff with rest 0x1fff becomes 0x4000, which is 2.0.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;  // a carry moves into the exponent
  return static_cast<std::uint16_t>(sign | half);
}

float halfToFloat(std::uint16_t half) {
  std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1fu;
  std::uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0) {
    float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    // Negating keeps the sign of zero: 0x8000 gives -0.0.
    return sign != 0 ? -magnitude : magnitude;
  }
  std::uint32_t bits = exponent == 31 ? (sign | 0x7f800000u | (mantissa << 13))
                                      : (sign | ((exponent - 15 + 127) << 23) | (mantissa << 13));
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

}  // namespace platform
