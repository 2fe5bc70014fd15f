#include "renderer/idle_image.h"

#include <algorithm>
#include <cmath>

#include <emmintrin.h>

namespace {

float luminanceAt(const std::uint8_t* p) { return 0.0722f * p[0] + 0.7152f * p[1] + 0.2126f * p[2]; }

bool holds(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height, std::size_t rowPitch) {
  return rowPitch >= static_cast<std::size_t>(width) * 4 &&
         bytes.size() >= (static_cast<std::size_t>(height) - 1) * rowPitch + static_cast<std::size_t>(width) * 4;
}

}  // namespace

double laplacianEnergy(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                       std::size_t rowPitch) {
  if (width < 6 || height < 6 || !holds(bytes, width, height, rowPitch)) return 0.0;
  const std::int32_t gw = width / 2, gh = height / 2;
  std::vector<float> grid(static_cast<std::size_t>(gw) * gh);
  for (std::int32_t y = 0; y < gh; ++y) {
    const std::uint8_t* row0 = bytes.data() + static_cast<std::size_t>(2 * y) * rowPitch;
    const std::uint8_t* row1 = row0 + rowPitch;
    for (std::int32_t x = 0; x < gw; ++x) {
      const std::size_t at = static_cast<std::size_t>(x) * 8;
      grid[static_cast<std::size_t>(y) * gw + x] =
          (luminanceAt(row0 + at) + luminanceAt(row0 + at + 4) + luminanceAt(row1 + at) + luminanceAt(row1 + at + 4)) *
          0.25f;
    }
  }
  double sum = 0.0;
  for (std::int32_t y = 1; y + 1 < gh; ++y) {
    for (std::int32_t x = 1; x + 1 < gw; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * gw + x;
      const float l = 4.0f * grid[i] - grid[i - 1] - grid[i + 1] - grid[i - gw] - grid[i + gw];
      sum += static_cast<double>(l) * l;
    }
  }
  return sum / (static_cast<double>(gw - 2) * (gh - 2));
}

float idleImageChange(const std::vector<std::uint8_t>& live, const std::vector<std::uint8_t>& denoised,
                      std::int32_t width, std::int32_t height, std::size_t rowPitch) {
  if (width < 16 || height < 16 || !holds(live, width, height, rowPitch) || !holds(denoised, width, height, rowPitch)) {
    return 0.0f;
  }
  const std::int32_t bw = width / 16, bh = height / 16;
  std::vector<double> change;
  change.reserve(static_cast<std::size_t>(bw) * bh);
  for (std::int32_t by = 0; by < bh; ++by) {
    for (std::int32_t bx = 0; bx < bw; ++bx) {
      double sum = 0.0;
      for (std::int32_t y = by * 16; y < by * 16 + 16; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * rowPitch;
        for (std::int32_t x = bx * 16; x < bx * 16 + 16; ++x) {
          const std::size_t at = row + static_cast<std::size_t>(x) * 4;
          sum += static_cast<double>(luminanceAt(denoised.data() + at)) - luminanceAt(live.data() + at);
        }
      }
      change.push_back(std::fabs(sum) / 256.0);
    }
  }
  const std::size_t n = change.size();
  const std::size_t rank = std::min(n * 99 / 100, n - 1);
  std::nth_element(change.begin(), change.begin() + static_cast<std::ptrdiff_t>(rank), change.end());
  return static_cast<float>(change[rank]);
}

double displayLuminanceSum(const std::vector<std::uint8_t>& bytes) {
  double sum = 0.0;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    sum += 0.0722 * bytes[i] + 0.7152 * bytes[i + 1] + 0.2126 * bytes[i + 2];
  }
  return sum;
}

void blendDisplayBytes(const std::uint8_t* live, const std::uint8_t* denoised, std::uint8_t* out, std::size_t count,
                       float t) {
  const float clamped = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
  const auto k = static_cast<std::uint16_t>(std::lround(clamped * 256.0f));
  const auto rest = static_cast<std::uint16_t>(256 - k);
  // The largest sum, 255 x 256 + 128, fits in 16 bits, so the mix runs in 16-bit lanes, 16 bytes a step. out may
  // be live, which rules out the compiler's own vectorising at -O2 (it would need an overlap check).
  std::size_t i = 0;
  const __m128i zero = _mm_setzero_si128(), restLanes = _mm_set1_epi16(static_cast<short>(rest)),
                kLanes = _mm_set1_epi16(static_cast<short>(k)), half = _mm_set1_epi16(128);
  const auto mix = [&](__m128i a, __m128i b) {
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, restLanes), _mm_mullo_epi16(b, kLanes)), half);
    return _mm_srli_epi16(sum, 8);
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(live + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(denoised + i));
    const __m128i low = mix(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i high = mix(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
  for (; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>(
        static_cast<std::uint16_t>(static_cast<std::uint16_t>(live[i] * rest) +
                                   static_cast<std::uint16_t>(denoised[i] * k) + 128u) >> 8);
  }
}
