#pragma once

// Runs of halves as floats and of floats as halves: eight at a time where the processor converts halves
// itself (F16C), else one by one. The values are the same either way; only a signalling NaN comes out
// quiet from F16C.

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/cpu_features.h"
#include "platform/half_float.h"

namespace kernels {

__attribute__((target("avx,f16c"))) inline void halvesToFloatsF16c(const std::uint16_t* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  for (; i < n; ++i) out[i] = platform::halfToFloat(in[i]);
}

inline void halvesToFloats(const std::uint16_t* in, float* out, std::size_t n) {
  static const bool f16c = platform::processorHasF16c();
  if (f16c) {
    halvesToFloatsF16c(in, out, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = platform::halfToFloat(in[i]);
}

__attribute__((target("avx,f16c"))) inline void floatsToHalvesF16c(const float* in, std::uint16_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) out[i] = platform::floatToHalf(in[i]);
}

// Floats as halves (platform::floatToHalf: beyond the half range they become infinities).
inline void floatsToHalves(const float* in, std::uint16_t* out, std::size_t n) {
  static const bool f16c = platform::processorHasF16c();
  if (f16c) {
    floatsToHalvesF16c(in, out, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = platform::floatToHalf(in[i]);
}

constexpr float kHalfMax = 65504.0f;

// A float as a half after clamping it into the half range (no infinities); a NaN stays a NaN.
inline std::uint16_t clampedHalf(float f) { return platform::floatToHalf(std::clamp(f, -kHalfMax, kHalfMax)); }

__attribute__((target("avx,f16c"))) inline void clampedHalvesF16c(const float* in, std::uint16_t* out, std::size_t n) {
  // max(low, v) and min(high, v) give v itself for a NaN lane.
  const __m128 low = _mm_set1_ps(-kHalfMax), high = _mm_set1_ps(kHalfMax);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(in + i);
    const __m256 c = _mm256_min_ps(_mm256_set1_ps(kHalfMax), _mm256_max_ps(_mm256_set1_ps(-kHalfMax), v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(c, _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i + 4 <= n; i += 4) {
    const __m128 c = _mm_min_ps(high, _mm_max_ps(low, _mm_loadu_ps(in + i)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_cvtps_ph(c, _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) out[i] = clampedHalf(in[i]);
}

// Floats as halves, each clamped into the half range first (clampedHalf).
inline void clampedHalves(const float* in, std::uint16_t* out, std::size_t n) {
  static const bool f16c = platform::processorHasF16c();
  if (f16c) {
    clampedHalvesF16c(in, out, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = clampedHalf(in[i]);
}

}  // namespace kernels
