#pragma once

// Runs of halves as floats: eight at a time where the processor converts halves itself (F16C), else
// one by one. The values are the same either way; only a signalling NaN comes out quiet from F16C.

#include <immintrin.h>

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

}  // namespace kernels
