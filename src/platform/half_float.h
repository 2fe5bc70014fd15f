#pragma once

// IEEE binary16 ("half") conversions, as the graphics platform's packed-vector helpers do them:
// round to nearest even, beyond the largest half gives infinity, NaN stays NaN. Inline, since the
// image kernels convert every texel they read or write.

#include <cmath>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace platform {

inline std::uint16_t floatToHalf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t magnitude = bits & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) {  // infinity, or NaN (kept a NaN with its top payload bits)
    if (magnitude == 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
    return static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
  }
  if (magnitude >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds beyond 65504
  if (magnitude < 0x38800000u) {
    // Below the smallest normal half: a multiple of 2^-24, rounded to nearest even.
    float absolute;
    std::memcpy(&absolute, &magnitude, 4);
    const auto units = static_cast<std::uint32_t>(std::nearbyint(absolute * 16777216.0f));
    return static_cast<std::uint16_t>(sign | units);
  }
  const std::uint32_t exponent = (magnitude >> 23) - 127 + 15;
  const std::uint32_t mantissa = magnitude & 0x7fffffu;
  std::uint32_t half = (exponent << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;  // a carry moves into the exponent
  return static_cast<std::uint16_t>(sign | half);
}

inline float halfToFloat(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1fu;
  const std::uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0) {
    // Zero or subnormal: m x 2^-24, exact in a float.
    const float magnitude = static_cast<float>(mantissa) * (1.0f / 16777216.0f);
    return sign != 0 ? -magnitude : magnitude;
  }
  const std::uint32_t bits = exponent == 31 ? (sign | 0x7f800000u | (mantissa << 13))
                                            : (sign | ((exponent - 15 + 127) << 23) | (mantissa << 13));
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// Four halves at once, one in the low 16 bits of each 32-bit lane (the high bits zero), widened without
// branches to the same floats as halfToFloat.
inline __m128 halvesToFloats(__m128i halves) {
  const __m128i exponent = _mm_and_si128(halves, _mm_set1_epi32(0x7c00));
  const __m128i magnitude = _mm_and_si128(halves, _mm_set1_epi32(0x7fff));
  const __m128i sign = _mm_slli_epi32(_mm_xor_si128(halves, magnitude), 16);
  // Normal: the exponent rebased from 15 to 127; infinity and NaN: every exponent bit set.
  __m128i bits = _mm_add_epi32(_mm_slli_epi32(magnitude, 13), _mm_set1_epi32(112 << 23));
  bits = _mm_or_si128(bits, _mm_and_si128(_mm_cmpeq_epi32(exponent, _mm_set1_epi32(0x7c00)), _mm_set1_epi32(0x7f800000)));
  // Zero or subnormal: m x 2^-24, exact in a float.
  const __m128 small = _mm_mul_ps(_mm_cvtepi32_ps(magnitude), _mm_set1_ps(1.0f / 16777216.0f));
  const __m128 isSmall = _mm_castsi128_ps(_mm_cmpeq_epi32(exponent, _mm_setzero_si128()));
  const __m128 value = _mm_or_ps(_mm_and_ps(isSmall, small), _mm_andnot_ps(isSmall, _mm_castsi128_ps(bits)));
  return _mm_or_ps(value, _mm_castsi128_ps(sign));
}

}  // namespace platform
