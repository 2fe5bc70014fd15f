/*
 * Measures how a denoised picture differs from the live one, fades between them on the CPU, and
 * holds the buffers and state for both. measureIdleImages gathers brightness sums, detail and
 * block change, and takeMeasures turns them into the steps and ratios that holdsBack tests. A fade
 * goes from startFade through stageFade, which mixes into the upload buffer, to bakeFade, which
 * writes the mix into live_. laplacianEnergy and idleImageChange are the plain forms of the
 * measures; the SSE2 versions keep their order of float additions, so a change to one side needs
 * the same change on the other.
 */
#include "renderer/idle_image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include <emmintrin.h>

#include <tbb/partitioner.h>

#include "gpu/failure.h"
#include "kernels/tone_map.h"
#include "platform/checked_parallel.h"

namespace {
namespace idle_image_local {

// The weights sum to 1, so the result stays on the byte scale of 0 to 255. It is taken from the
// encoded bytes, and the fourth byte of the pixel is left out.
float luminanceAt(const std::uint8_t* p) { return 0.0722f * p[0] + 0.7152f * p[1] + 0.2126f * p[2]; }

// The last row needs no padding: 100 x 3 pixels at a pitch of 512 need 2 x 512 + 400 = 1424 bytes.
// A height of 0 wraps the subtraction, so callers also test for a minimum size.
bool holds(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height, std::size_t rowPitch) {
  return rowPitch >= static_cast<std::size_t>(width) * 4 &&
         bytes.size() >= (static_cast<std::size_t>(height) - 1) * rowPitch + static_cast<std::size_t>(width) * 4;
}

}  // namespace idle_image_local
}  // namespace

// Mean squared Laplacian of a half-size luminance grid. Flat areas and even ramps add nothing; a
// lone cell 10 above its surroundings adds 40 squared for itself and 10 squared for each of its
// four neighbours. An odd last row or column is ignored.
double laplacianEnergy(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                       std::size_t rowPitch) {
  // Six pixels make three cells, the smallest grid with an interior cell, so the divisor at the
  // end is at least 1.
  if (width < 6 || height < 6 || !idle_image_local::holds(bytes, width, height, rowPitch)) return 0.0;
  const std::int32_t gw = width / 2, gh = height / 2;
  std::vector<float> grid(static_cast<std::size_t>(gw) * gh);
  for (std::int32_t y = 0; y < gh; ++y) {
    const std::uint8_t* row0 = bytes.data() + static_cast<std::size_t>(2 * y) * rowPitch;
    const std::uint8_t* row1 = row0 + rowPitch;
    for (std::int32_t x = 0; x < gw; ++x) {
      // A cell spans two pixels of four bytes, hence 8 bytes a step.
      const std::size_t at = static_cast<std::size_t>(x) * 8;
      grid[static_cast<std::size_t>(y) * gw + x] =
          (idle_image_local::luminanceAt(row0 + at) + idle_image_local::luminanceAt(row0 + at + 4) + idle_image_local::luminanceAt(row1 + at) + idle_image_local::luminanceAt(row1 + at + 4)) *
          0.25f;
    }
  }
  double sum = 0.0;
  for (std::int32_t y = 1; y + 1 < gh; ++y) {
    for (std::int32_t x = 1; x + 1 < gw; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * gw + x;
      // The Laplacian is worked in float and widened only for the square; addLaplacians rounds at
      // the same points.
      const float l = 4.0f * grid[i] - grid[i - 1] - grid[i + 1] - grid[i - gw] - grid[i + gw];
      sum += static_cast<double>(l) * l;
    }
  }
  return sum / (static_cast<double>(gw - 2) * (gh - 2));
}

// The 99th percentile, over whole 16 x 16 blocks, of the absolute mean luminance difference.
// Pixels right of or below the last whole block do not count, and a picture under 16 pixels either
// way gives 0.
float idleImageChange(const std::vector<std::uint8_t>& live, const std::vector<std::uint8_t>& denoised,
                      std::int32_t width, std::int32_t height, std::size_t rowPitch) {
  if (width < 16 || height < 16 || !idle_image_local::holds(live, width, height, rowPitch) || !idle_image_local::holds(denoised, width, height, rowPitch)) {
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
          // Differences keep their sign here, so noise that averages out within a block cancels
          // and a shift of the whole block remains.
          sum += static_cast<double>(idle_image_local::luminanceAt(denoised.data() + at)) - idle_image_local::luminanceAt(live.data() + at);
        }
      }
      change.push_back(std::fabs(sum) / 256.0);
    }
  }
  const std::size_t n = change.size();
  // For 1920 x 1080 there are 120 x 67 = 8040 blocks and the rank is 7959, which leaves 80 blocks
  // ranked above it. Up to 100 blocks the rank is n - 1, the largest change. n is at least 1 here,
  // so n - 1 cannot wrap.
  const std::size_t rank = std::min(n * 99 / 100, n - 1);
  // Only the element at rank is in its sorted place afterwards, which is all that is read.
  std::nth_element(change.begin(), change.begin() + static_cast<std::ptrdiff_t>(rank), change.end());
  return static_cast<float>(change[rank]);
}

namespace {
namespace idle_image_local {

// Per channel (blue, green, red) and byte value: the byte's luminance term and its light's, each the byte
// (or its linear light, the display's sRGB encode undone) times the channel's luminance weight.
struct ByteTerms {
  // The two tables differ in scale: luminance terms use the byte from 0 to 255, light terms decode
  // the byte divided by 255. Their sums are therefore compared only with sums of the same kind.
  std::array<std::array<double, 256>, 3> luminance{}, light{};
  ByteTerms() {
    const double weight[3] = {0.0722, 0.7152, 0.2126};
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t v = 0; v < 256; ++v) {
        luminance[c][v] = weight[c] * static_cast<double>(v);
        light[c][v] = weight[c] * kernels::decodeSrgb(static_cast<float>(v) / 255.0f);
      }
    }
  }
};

struct DisplaySums {
  double luminance = 0.0, light = 0.0;
};

// The bytes of each channel are counted first (in four sets, so that runs of one value do not wait on each
// other), then each count weighs its byte's two terms: the sums do not depend on the order of the pixels.
DisplaySums displaySumsOf(const std::uint8_t* p, std::size_t groups) {
  // Built on the first call. Initialisation of a local static is thread-safe, which matters
  // because measureIdleImages runs two of these counts at once.
  static const ByteTerms terms;
  std::array<std::array<std::array<std::uint32_t, 256>, 3>, 4> counts{};
  std::size_t i = 0;
  for (; i + 4 <= groups; i += 4, p += 16) {
    for (std::size_t k = 0; k < 4; ++k) {
      ++counts[k][0][p[4 * k]];
      ++counts[k][1][p[4 * k + 1]];
      ++counts[k][2][p[4 * k + 2]];
    }
  }
  // The last one to three pixels go into the first set, which is as good as any since the four are
  // added together.
  for (; i < groups; ++i, p += 4) {
    for (std::size_t c = 0; c < 3; ++c) ++counts[0][c][p[c]];
  }
  DisplaySums sums;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t v = 0; v < 256; ++v) {
      // The first count is widened to 64 bits before the addition, so the sum of four 32-bit
      // counts cannot wrap.
      const auto n = static_cast<double>(std::uint64_t{counts[0][c][v]} + counts[1][c][v] + counts[2][c][v] +
                                         counts[3][c][v]);
      sums.luminance += n * terms.luminance[c][v];
      sums.light += n * terms.light[c][v];
    }
  }
  return sums;
}

}  // namespace idle_image_local
}  // namespace

// A total over the whole buffer, row padding included, not a mean; it grows with the size of the
// picture. Bytes left over after the last group of four are dropped.
double displayLuminanceSum(const std::vector<std::uint8_t>& bytes) {
  return idle_image_local::displaySumsOf(bytes.data(), bytes.size() / 4).luminance;
}

// Makes the same full count as displayLuminanceSum, so a caller that needs both sums does better
// with measureIdleImages, which takes them from one count.
double displayLightSum(const std::vector<std::uint8_t>& bytes) { return idle_image_local::displaySumsOf(bytes.data(), bytes.size() / 4).light; }

// The relative change of total light: 90 against a live 100 gives -0.1. A live picture with no
// light gives 0 instead of a division by zero.
float linearLightStep(const IdleImageMeasures& m) {
  return m.liveLight > 0.0 ? static_cast<float>(m.denoisedLight / m.liveLight - 1.0) : 0.0f;
}

namespace {
namespace idle_image_local {

// The luminance of four pixels (16 bytes), lane by lane the products and sums of luminanceAt.
__m128 luminance4(const std::uint8_t* p) {
  // Each 32-bit lane holds one pixel with blue in its lowest byte, so shifts of 0, 8 and 16 bring
  // blue, green and red under the mask.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128 b = _mm_cvtepi32_ps(_mm_and_si128(v, byte));
  const __m128 g = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 8), byte));
  const __m128 r = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, 16), byte));
  // Blue and green are added first and red last, as luminanceAt evaluates its sum, to keep the
  // rounding alike.
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.0722f), b), _mm_mul_ps(_mm_set1_ps(0.7152f), g)),
                    _mm_mul_ps(_mm_set1_ps(0.2126f), r));
}

// Reads 4 * n bytes and writes n floats. Loads and stores are unaligned, so rows may start
// anywhere; the second loop takes the last n % 4 pixels.
void luminanceRow(const std::uint8_t* p, std::int32_t n, float* out) {
  std::int32_t x = 0;
  for (; x + 4 <= n; x += 4) _mm_storeu_ps(out + x, luminance4(p + static_cast<std::size_t>(x) * 4));
  for (; x < n; ++x) out[x] = luminanceAt(p + static_cast<std::size_t>(x) * 4);
}

// A row of the detail grid from two rows of pixel luminance: each cell the mean of its 2 x 2 pixels, added
// top left, top right, bottom left, bottom right as laplacianEnergy does.
void gridRow(const float* top, const float* bottom, std::int32_t gw, float* out) {
  std::int32_t x = 0;
  // From luminances 0 to 7 of a row, even gives 0 2 4 6, the left pixels of four cells, and odd
  // gives 1 3 5 7, the right ones.
  const auto even = [](__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); };
  const auto odd = [](__m128 a, __m128 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); };
  for (; x + 4 <= gw; x += 4) {
    const __m128 t0 = _mm_loadu_ps(top + 2 * x), t1 = _mm_loadu_ps(top + 2 * x + 4);
    const __m128 b0 = _mm_loadu_ps(bottom + 2 * x), b1 = _mm_loadu_ps(bottom + 2 * x + 4);
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(even(t0, t1), odd(t0, t1)), even(b0, b1)), odd(b0, b1));
    _mm_storeu_ps(out + x, _mm_mul_ps(sum, _mm_set1_ps(0.25f)));
  }
  for (; x < gw; ++x) out[x] = (top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1]) * 0.25f;
}

// The squared Laplacians of the interior of two grids, each added to its own sum in laplacianEnergy's order; the
// two chains of additions interleave, so neither waits on the other.
void addLaplacians(const float* a, const float* b, std::int32_t gw, std::int32_t gh, double& sumA, double& sumB) {
  const __m128 four = _mm_set1_ps(4.0f);
  // Reads the four cells from g on and their neighbours on all sides, so g must point at interior
  // cells. The subtractions run left, right, above, below as in the scalar line.
  const auto laplacian = [&](const float* g) {
    return _mm_sub_ps(_mm_sub_ps(_mm_sub_ps(_mm_sub_ps(_mm_mul_ps(four, _mm_loadu_ps(g)), _mm_loadu_ps(g - 1)),
                                            _mm_loadu_ps(g + 1)),
                                 _mm_loadu_ps(g - gw)),
                      _mm_loadu_ps(g + gw));
  };
  // low receives the squares of lanes 0 and 1 and high those of lanes 2 and 3, widened to double
  // before the multiplication.
  const auto squares = [](__m128 l, __m128d& low, __m128d& high) {
    low = _mm_cvtps_pd(l);
    high = _mm_cvtps_pd(_mm_movehl_ps(l, l));
    low = _mm_mul_pd(low, low);
    high = _mm_mul_pd(high, high);
  };
  const auto first = [](__m128d v) { return _mm_cvtsd_f64(v); };
  const auto second = [](__m128d v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); };
  double sa = sumA, sb = sumB;
  for (std::int32_t y = 1; y + 1 < gh; ++y) {
    std::int32_t x = 1;
    // Lanes x to x + 3 also read x + 4 as a right neighbour, so that index must be below gw. With
    // gw = 10 the steps start at 1 and 5 and cover the interior cells 1 to 8.
    for (; x + 4 < gw; x += 4) {
      const std::size_t i = static_cast<std::size_t>(y) * gw + x;
      __m128d la, ha, lb, hb;
      squares(laplacian(a + i), la, ha);
      squares(laplacian(b + i), lb, hb);
      // Lanes are added one by one, left to right. Adding them as a vector would round differently
      // and part from laplacianEnergy in the last bits.
      sa += first(la);
      sb += first(lb);
      sa += second(la);
      sb += second(lb);
      sa += first(ha);
      sb += first(hb);
      sa += second(ha);
      sb += second(hb);
    }
    for (; x + 1 < gw; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * gw + x;
      const float la = 4.0f * a[i] - a[i - 1] - a[i + 1] - a[i - gw] - a[i + gw];
      const float lb = 4.0f * b[i] - b[i - 1] - b[i + 1] - b[i - gw] - b[i + gw];
      sa += static_cast<double>(la) * la;
      sb += static_cast<double>(lb) * lb;
    }
  }
  sumA = sa;
  sumB = sb;
}

// One row of 16-pixel blocks' sums of the luminance difference, denoised against live: each pixel's difference
// in double, added to its block's sum in idleImageChange's order (rows down, pixels across). Blocks go in pairs,
// one a lane, so the pairs' chains of additions overlap.
void addBlockDifferences(const float* live, const float* denoised, std::int32_t blocks, double* difference,
                         double* sums) {
  const std::int32_t n = blocks * 16;
  // n is a multiple of 16, so no tail is needed, and columns beyond the last whole block are not
  // read. difference must have room for n doubles.
  for (std::int32_t x = 0; x < n; x += 4) {
    const __m128 d = _mm_loadu_ps(denoised + x), l = _mm_loadu_ps(live + x);
    _mm_storeu_pd(difference + x, _mm_sub_pd(_mm_cvtps_pd(d), _mm_cvtps_pd(l)));
    _mm_storeu_pd(difference + x + 2, _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(d, d)), _mm_cvtps_pd(_mm_movehl_ps(l, l))));
  }
  std::int32_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const double* left = difference + static_cast<std::size_t>(b) * 16;
    __m128d sum = _mm_loadu_pd(sums + b);
    // The low lane takes pixel k of block b and the high lane pixel k of block b + 1, which lies
    // 16 doubles further on.
    for (std::int32_t k = 0; k < 16; ++k) sum = _mm_add_pd(sum, _mm_loadh_pd(_mm_load_sd(left + k), left + 16 + k));
    _mm_storeu_pd(sums + b, sum);
  }
  // An odd number of blocks leaves one without a partner, summed here in the same order.
  for (; b < blocks; ++b) {
    for (std::int32_t k = 0; k < 16; ++k) sums[b] += difference[static_cast<std::size_t>(b) * 16 + k];
  }
}

// Runs body(begin, end) over [0, count) in up to eight pieces of whole steps on the task pool, or at once below
// minimum. The pieces are disjoint and each is worked as a whole would be, so the results do not depend on the
// sharing.
template <class Body>
void inPieces(std::size_t count, std::size_t step, std::size_t minimum, const Body& body) {
  constexpr std::size_t kPieces = 8;
  // The whole steps are shared out rounded up, and the last piece takes the remainder. For 100003
  // items in steps of 4, 25000 steps give pieces of 12500, and the last runs from 87500 to 100003.
  // Fewer items than one step give 0 and run at once.
  const std::size_t piece = (count / step + kPieces - 1) / kPieces * step;
  if (count < minimum || piece == 0) {
    body(std::size_t{0}, count);
    return;
  }
  platform::parallelFor(
      std::size_t{0}, kPieces,
      [&](std::size_t k) {
        const std::size_t begin = k * piece, end = k + 1 == kPieces ? count : std::min(count, begin + piece);
        // Rounding up can use up the items before the eighth piece, and the pieces after that are
        // empty.
        if (begin < end) body(begin, end);
      },
      tbb::static_partitioner());
}

// Buffers of the measures, kept from call to call (the display image keeps its size while the view rests).
struct MeasureScratch {
  // Index 0 holds the luminance of the latest even row and index 1 that of the latest odd row, the
  // pair that gridRow needs.
  std::vector<float> liveRows[2], denoisedRows[2], liveGrid, denoisedGrid;
  std::vector<double> difference, blockSums, change;
};

void measureRows(const std::vector<std::uint8_t>& live, const std::vector<std::uint8_t>& denoised, std::int32_t width,
                 std::int32_t height, std::size_t rowPitch, IdleImageMeasures& m);

}  // namespace idle_image_local
}  // namespace

IdleImageMeasures measureIdleImages(const std::vector<std::uint8_t>& live, const std::vector<std::uint8_t>& denoised,
                                    std::int32_t width, std::int32_t height, std::size_t rowPitch) {
  IdleImageMeasures m;
  idle_image_local::DisplaySums liveSums, denoisedSums;
  // measureRows checks only the live buffer against the layout, which is enough when both have the
  // same size. Buffers of different sizes go through the plain functions, which check each buffer
  // before reading it.
  if (live.size() != denoised.size()) {
    liveSums = idle_image_local::displaySumsOf(live.data(), live.size() / 4);
    denoisedSums = idle_image_local::displaySumsOf(denoised.data(), denoised.size() / 4);
    m.liveDetail = laplacianEnergy(live, width, height, rowPitch);
    m.denoisedDetail = laplacianEnergy(denoised, width, height, rowPitch);
    m.change = idleImageChange(live, denoised, width, height, rowPitch);
  } else {
    // The sums of each image come from one count of its bytes; the two counts run beside the walk over the rows.
    platform::parallelInvoke([&] { liveSums = idle_image_local::displaySumsOf(live.data(), live.size() / 4); },
                         [&] { denoisedSums = idle_image_local::displaySumsOf(denoised.data(), denoised.size() / 4); },
                         [&] { idle_image_local::measureRows(live, denoised, width, height, rowPitch, m); });
  }
  // The sums are kept in locals until the parallel work is over, so measureRows is the only task
  // that writes to m.
  m.liveLuminance = liveSums.luminance;
  m.denoisedLuminance = denoisedSums.luminance;
  m.liveLight = liveSums.light;
  m.denoisedLight = denoisedSums.light;
  return m;
}

namespace {
namespace idle_image_local {

// Walks the rows once and feeds both measures from the same luminance, where the plain functions
// would each convert the pixels again. Fields of m whose measure does not apply are left as they
// came.
void measureRows(const std::vector<std::uint8_t>& live, const std::vector<std::uint8_t>& denoised, std::int32_t width,
                 std::int32_t height, std::size_t rowPitch, IdleImageMeasures& m) {
  const bool held = holds(live, width, height, rowPitch);
  const bool detail = held && width >= 6 && height >= 6, change = held && width >= 16 && height >= 16;
  const std::int32_t gw = width / 2, gh = height / 2, bw = width / 16, bh = height / 16;
  // The walk stops at the last row that either measure uses. A height of 1080 needs 1080 rows for
  // detail and 1072 for change, so 1080 are read; a height of 17 needs only 16.
  const std::int32_t rows = std::max(detail ? 2 * gh : 0, change ? 16 * bh : 0);
  if (rows == 0) return;

  static MeasureScratch s;  // the measures run on one thread at a time (the drawing thread's)
  for (int k = 0; k < 2; ++k) {
    s.liveRows[k].resize(static_cast<std::size_t>(width));
    s.denoisedRows[k].resize(static_cast<std::size_t>(width));
  }
  if (detail) {
    s.liveGrid.resize(static_cast<std::size_t>(gw) * gh);
    s.denoisedGrid.resize(static_cast<std::size_t>(gw) * gh);
  }
  if (change) {
    s.difference.resize(static_cast<std::size_t>(bw) * 16);
    // addBlockDifferences adds to what it finds, so the sums must start at zero for this call and
    // again after each row of blocks.
    s.blockSums.assign(static_cast<std::size_t>(bw), 0.0);
    s.change.clear();
    s.change.reserve(static_cast<std::size_t>(bw) * bh);
  }
  for (std::int32_t y = 0; y < rows; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * rowPitch;
    float* l = s.liveRows[y & 1].data();
    float* d = s.denoisedRows[y & 1].data();
    luminanceRow(live.data() + row, width, l);
    luminanceRow(denoised.data() + row, width, d);
    // An odd row completes a pair: its own luminance is in l and d, and the even row above it is
    // still in index 0.
    if (detail && (y & 1) != 0 && y < 2 * gh) {
      const std::size_t at = static_cast<std::size_t>(y / 2) * gw;
      gridRow(s.liveRows[0].data(), l, gw, s.liveGrid.data() + at);
      gridRow(s.denoisedRows[0].data(), d, gw, s.denoisedGrid.data() + at);
    }
    if (change && y < 16 * bh) {
      addBlockDifferences(l, d, bw, s.difference.data(), s.blockSums.data());
      // Rows 15, 31, 47 and so on end a row of blocks, when each sum covers all 256 pixels of its
      // block.
      if (y % 16 == 15) {
        for (const double sum : s.blockSums) s.change.push_back(std::fabs(sum) / 256.0);
        std::fill(s.blockSums.begin(), s.blockSums.end(), 0.0);
      }
    }
  }
  if (detail) {
    double a = 0.0, b = 0.0;
    addLaplacians(s.liveGrid.data(), s.denoisedGrid.data(), gw, gh, a, b);
    const double cells = static_cast<double>(gw - 2) * (gh - 2);
    m.liveDetail = a / cells;
    m.denoisedDetail = b / cells;
  }
  if (change) {
    const std::size_t n = s.change.size();
    // The same rank as in idleImageChange; the two must stay alike for the measures to agree.
    const std::size_t rank = std::min(n * 99 / 100, n - 1);
    std::nth_element(s.change.begin(), s.change.begin() + static_cast<std::ptrdiff_t>(rank), s.change.end());
    m.change = static_cast<float>(s.change[rank]);
  }
}

}  // namespace idle_image_local
}  // namespace

namespace {
namespace idle_image_local {

// Turns three floats a pixel into four with a fourth value of 1, replacing NaN, infinite and
// negative values with 0. in and out must not overlap, since the output runs ahead of the input.
void widenPixels(const float* in, float* out, std::size_t count) {
  const __m128 zero = _mm_setzero_ps(), largest = _mm_set1_ps(std::numeric_limits<float>::max()),
               one = _mm_set1_ps(1.0f);
  // NaN, infinities and negatives fail one of the two comparisons; -0 passes both, as in the scalar rule.
  const auto keep = [&](__m128 v) { return _mm_and_ps(v, _mm_and_ps(_mm_cmpge_ps(v, zero), _mm_cmple_ps(v, largest))); };
  // The widened pixels are read once, by the device's copy well after, so aligned ones are written past the
  // caches (no read of the lines they replace).
  const bool stream = (reinterpret_cast<std::uintptr_t>(out) & 15) == 0;
  // A streaming store requires a 16-byte aligned address. Each step moves o by 64 bytes, so the
  // alignment found at the start holds for the whole loop.
  const auto put = [&](float* p, __m128 v) {
    if (stream) {
      _mm_stream_ps(p, v);
    } else {
      _mm_storeu_ps(p, v);
    }
  };
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 a = keep(_mm_loadu_ps(in + i * 3)), b = keep(_mm_loadu_ps(in + i * 3 + 4)),
                 c = keep(_mm_loadu_ps(in + i * 3 + 8));  // r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3
    float* o = out + i * 4;
    // The inner shuffle gives b0 b0 1 1, and the outer one picks r0 g0 b0 1. The next three lines
    // build their pixels likewise, the second and third taking values from two loads.
    put(o, _mm_shuffle_ps(a, _mm_shuffle_ps(a, one, _MM_SHUFFLE(0, 0, 2, 2)), _MM_SHUFFLE(2, 0, 1, 0)));
    put(o + 4, _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3)),
                              _mm_shuffle_ps(b, one, _MM_SHUFFLE(0, 0, 1, 1)), _MM_SHUFFLE(2, 0, 2, 0)));
    put(o + 8, _mm_shuffle_ps(b, _mm_shuffle_ps(c, one, _MM_SHUFFLE(0, 0, 0, 0)), _MM_SHUFFLE(2, 0, 3, 2)));
    put(o + 12, _mm_shuffle_ps(c, _mm_shuffle_ps(c, one, _MM_SHUFFLE(0, 0, 3, 3)), _MM_SHUFFLE(2, 0, 2, 1)));
  }
  // Streaming stores are weakly ordered. The fence puts them ahead of whatever this thread writes
  // next, such as the mark that its piece is done.
  if (stream) _mm_sfence();
  // The rule of keep for single values, so the last pixels are treated like the rest.
  const auto keepOne = [](float v) { return std::isfinite(v) && v >= 0.0f ? v : 0.0f; };
  for (; i < count; ++i) {
    out[i * 4] = keepOne(in[i * 3]);
    out[i * 4 + 1] = keepOne(in[i * 3 + 1]);
    out[i * 4 + 2] = keepOne(in[i * 3 + 2]);
    out[i * 4 + 3] = 1.0f;
  }
}

// Each byte becomes (live * rest + denoised * k + 128) >> 8, where k + rest must be 256. For 100
// and 200 with k = 64 this is (19200 + 12800 + 128) >> 8 = 125. With k = 0 the live byte comes
// back exactly.
void blendBytes(const std::uint8_t* live, const std::uint8_t* denoised, std::uint8_t* out, std::size_t count,
                std::uint16_t k, std::uint16_t rest) {
  // The largest sum, 255 x 256 + 128, fits in 16 bits, so the mix runs in 16-bit lanes, 16 bytes a step. out may
  // be live, which rules out the compiler's own vectorising at -O2 (it would need an overlap check).
  std::size_t i = 0;
  const __m128i zero = _mm_setzero_si128(), restLanes = _mm_set1_epi16(static_cast<short>(rest)),
                kLanes = _mm_set1_epi16(static_cast<short>(k)), half = _mm_set1_epi16(128);
  const auto mix = [&](__m128i a, __m128i b) {
    // mullo keeps the low 16 bits, which hold the full product of at most 65280. The shift below
    // is logical, so a set top bit is not taken as a sign.
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, restLanes), _mm_mullo_epi16(b, kLanes)), half);
    return _mm_srli_epi16(sum, 8);
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(live + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(denoised + i));
    const __m128i low = mix(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i high = mix(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    // Both halves are at most 255 after the shift, so the saturating pack changes no value.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
  for (; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>(
        static_cast<std::uint16_t>(static_cast<std::uint16_t>(live[i] * rest) +
                                   static_cast<std::uint16_t>(denoised[i] * k) + 128u) >> 8);
  }
}

}  // namespace idle_image_local
}  // namespace

// count is in pixels. Pieces start at multiples of four pixels, so only the last one can reach the
// scalar tail, and each has the 16-byte alignment of out itself.
void widenDenoisedPixels(const float* in, float* out, std::size_t count) {
  idle_image_local::inPieces(count, 4, std::size_t{1} << 16,
           [&](std::size_t begin, std::size_t end) { idle_image_local::widenPixels(in + begin * 3, out + begin * 4, end - begin); });
}

// count is in bytes, and the fourth byte of a pixel is mixed like the others. out may be live,
// because each byte is read before the same position is written and pieces do not overlap.
void blendDisplayBytes(const std::uint8_t* live, const std::uint8_t* denoised, std::uint8_t* out, std::size_t count,
                       float t) {
  // clamp would pass NaN on and lround has no defined value for it, so NaN counts as no fade.
  const float clamped = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
  // The fade has 257 levels: 0.5 gives 128, anything below 1/512 rounds to 0 and shows live alone,
  // and 1 gives 256, which shows denoised alone.
  const auto k = static_cast<std::uint16_t>(std::lround(clamped * 256.0f));
  const auto rest = static_cast<std::uint16_t>(256 - k);
  idle_image_local::inPieces(count, 32, std::size_t{1} << 18, [&](std::size_t begin, std::size_t end) {
    idle_image_local::blendBytes(live + begin, denoised + begin, out + begin, end - begin, k, rest);
  });
}

// Clears a fade left from before, so bakeFade returns nothing until startFade runs again. The
// pictures and their measures are kept.
void IdleImage::enter(const LightingSettings& settings, std::uint64_t cameraGeneration) {
  baseline_ = settings;
  imageGeneration_ = cameraGeneration;
  showing_ = false;
  fadePending_ = false;
  active_ = true;
}

void IdleImage::leave() {
  showing_ = false;
  fadePending_ = false;
  active_ = false;
}

// Points the snapshot at the mapped readback buffer without copying pixels, so it is valid only
// while that mapping lasts. The GPU copy must have finished before the pixels are read. Clearing
// captureRecorded_ lets each capture be taken once.
bool IdleImage::takeSnapshot(std::int32_t width, std::int32_t height, std::uint32_t samples, std::uint64_t epoch) {
  if (!captureRecorded_ || !readbackMap_) return false;
  captureRecorded_ = false;
  // Three planes of four floats a pixel follow one another. For 1000 pixels albedo starts at byte
  // 16000 and normal at 32000. The offsets use the buffer's pixel count, not width * height.
  const std::uint64_t colorBytes = readbackPixels_ * 16;
  snapshot_.color = reinterpret_cast<const float*>(readbackMap_);
  snapshot_.albedo = reinterpret_cast<const float*>(readbackMap_ + colorBytes);
  snapshot_.normal = reinterpret_cast<const float*>(readbackMap_ + 2 * colorBytes);
  snapshot_.width = width;
  snapshot_.height = height;
  snapshot_.samples = samples;
  snapshot_.epoch = epoch;
  return true;
}

// Empties the member, so a second call returns a default snapshot. The pointers handed out still
// refer to the readback mapping.
IdleImage::Snapshot IdleImage::handOverSnapshot() {
  const Snapshot handed = snapshot_;
  snapshot_ = {};
  return handed;
}

// Changes no member; the result takes effect only through takeMeasures. The size and pitch come
// from the footprint, as the bytes keep the row padding of the GPU copy.
IdleImageMeasures IdleImage::measureDisplays() const {
  const auto width = static_cast<std::int32_t>(footprint_.Footprint.Width);
  const auto height = static_cast<std::int32_t>(footprint_.Footprint.Height);
  return measureIdleImages(live_, denoised_, width, height, footprint_.Footprint.RowPitch);
}

// A value whose condition fails keeps what it had from an earlier call.
void IdleImage::takeMeasures(const IdleImageMeasures& m) {
  if (m.liveLuminance != 0.0 && live_.size() == denoised_.size()) {
    measures_.step = static_cast<float>(m.denoisedLuminance / m.liveLuminance - 1.0);
  }
  // The hold test weighs the light of the two pictures as well as their bytes: the live picture of few
  // samples is smeared, and its bytes sum higher than a sharp picture's of the same light.
  if (live_.size() == denoised_.size()) measures_.stepLinear = linearLightStep(m);
  // The larger step counts: -0.05 in bytes and 0.02 in light give 0.02, so both must fall short
  // before holdsBack sees a step below its minimum.
  measures_.holdStep = std::max(measures_.step, measures_.stepLinear);
  if (live_.size() == displayBytes_ && denoised_.size() == displayBytes_) {
    measures_.liveDetail = m.liveDetail;
    // The 50 on both sides damps the ratio for nearly flat pictures: details of 10 against 0 give
    // 60 / 50 = 1.2, while 500 against 1000 give 550 / 1050, about 0.52. A negative detail gives
    // the neutral 1.
    measures_.detail = measures_.liveDetail < 0.0 || m.denoisedDetail < 0.0
                           ? 1.0f
                           : static_cast<float>((m.denoisedDetail + 50.0) / (measures_.liveDetail + 50.0));
    measures_.change = m.change;
  }
}

// Either shortfall is enough to hold the denoised picture back, but only while live_ is a full
// picture of the current display size.
bool IdleImage::holdsBack(float minimumStep, float minimumDetail) const {
  return (minimumStep > measures_.holdStep || minimumDetail > measures_.detail) && live_.size() == displayBytes_;
}

// Makes the mix last staged the new live picture, in place, and returns the generation it stands
// for. Without a pending fade or two full pictures nothing changes.
std::optional<std::uint64_t> IdleImage::bakeFade() {
  if (!fadePending_ || live_.size() != displayBytes_ || denoised_.size() != displayBytes_) return std::nullopt;
  blendDisplayBytes(live_.data(), denoised_.data(), live_.data(), live_.size(), blendFactor_);
  // A partial mix still contains both pictures and takes the lower generation: 7 and 5 give 5. At
  // a factor of 1 nothing of live is left, so the denoised generation stands alone.
  return blendFactor_ >= 1.0f ? denoisedGeneration_ : std::min(liveGeneration_, denoisedGeneration_);
}

// The factor starts at 0, so a bakeFade before the first stageFade leaves the live bytes as they
// are.
void IdleImage::startFade(const LightingSettings& post, std::uint64_t denoisedGeneration,
                          std::uint64_t liveGeneration) {
  baseline_ = post;
  denoisedGeneration_ = denoisedGeneration;
  liveGeneration_ = liveGeneration;
  fadePending_ = true;
  blendFactor_ = 0.0f;
}

// Mixes from the unchanged live_ on each call, so t is the position in the whole fade and not a
// step from the last one. The factor is kept for bakeFade to repeat the same mix.
void IdleImage::stageFade(float t) {
  blendFactor_ = t;
  void* mapped = nullptr;
  throwIfFailed(displayUpload_->Map(0, nullptr, &mapped), "Idle denoise blend upload");
  // The count is limited by live_ and the upload buffer; denoised_ must hold at least as many
  // bytes.
  blendDisplayBytes(live_.data(), denoised_.data(), static_cast<std::uint8_t*>(mapped),
                    std::min<std::size_t>(live_.size(), displayBytes_), t);
  displayUpload_->Unmap(0, nullptr);
}

// One readback buffer serves both pictures, so the bytes are copied out before the next one
// overwrites them. The GPU copy must be complete by then.
void IdleImage::readDisplay(bool live) {
  std::vector<std::uint8_t>& out = live ? live_ : denoised_;
  const D3D12_RANGE range{0, static_cast<SIZE_T>(displayBytes_)};
  void* mapped = nullptr;
  throwIfFailed(displayReadback_->Map(0, &range, &mapped), "Idle denoise image readback");
  out.assign(static_cast<const std::uint8_t*>(mapped), static_cast<const std::uint8_t*>(mapped) + displayBytes_);
  // An empty range tells Direct3D that the CPU wrote nothing to the buffer.
  const D3D12_RANGE written{0, 0};
  displayReadback_->Unmap(0, &written);
}

// Stages the live picture without any mix, for putting it back on the display.
void IdleImage::stageLive() {
  void* mapped = nullptr;
  throwIfFailed(displayUpload_->Map(0, nullptr, &mapped), "Idle denoise restore upload");
  std::memcpy(mapped, live_.data(), live_.size());
  displayUpload_->Unmap(0, nullptr);
}

// map must be the address of this buffer's mapping and stay mapped, as takeSnapshot builds its
// pointers from it. Snapshots taken from the earlier buffer do not follow the change.
void IdleImage::adoptReadback(ComPtr<ID3D12Resource> buffer, const std::uint8_t* map, std::uint64_t pixels) {
  readback_ = std::move(buffer);
  readbackMap_ = map;
  readbackPixels_ = pixels;
}

// When bytes differs from before, the stored pictures no longer match displayBytes_, and bakeFade
// and holdsBack pass over them until readDisplay has filled them again.
void IdleImage::adoptDisplayBuffers(ComPtr<ID3D12Resource> readback, ComPtr<ID3D12Resource> upload,
                                    const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& footprint, std::uint64_t bytes) {
  displayReadback_ = std::move(readback);
  displayUpload_ = std::move(upload);
  footprint_ = footprint;
  displayBytes_ = bytes;
}

void IdleImage::adoptTimestamps(std::uint64_t frequency, ComPtr<ID3D12QueryHeap> heap,
                                ComPtr<ID3D12Resource> readback) {
  timestampFrequency_ = frequency;
  timestampHeap_ = std::move(heap);
  timestampReadback_ = std::move(readback);
}

// With the frequency at 0 and both objects released, traceGpuMs returns -1 until adoptTimestamps
// supplies new ones.
void IdleImage::dropTimestamps() {
  timestampFrequency_ = 0;
  timestampHeap_.Reset();
  timestampReadback_.Reset();
}

// Time between the two timestamps in milliseconds, or -1 when there is none to give. The pending
// mark is cleared before the read, so a result is read once and a failed map is not tried again.
double IdleImage::traceGpuMs() {
  if (!timestampsPending_ || !timestampHeap_ || !timestampReadback_ || timestampFrequency_ == 0) return -1.0;
  timestampsPending_ = false;
  const D3D12_RANGE range{0, 16};
  void* mapped = nullptr;
  if (FAILED(timestampReadback_->Map(0, &range, &mapped)) || !mapped) return -1.0;
  std::uint64_t ticks[2]{};
  std::memcpy(ticks, mapped, 16);
  const D3D12_RANGE written{0, 0};
  timestampReadback_->Unmap(0, &written);
  // Equal or reversed ticks give no duration, and the unsigned subtraction below would wrap for
  // reversed ones.
  if (!(ticks[0] < ticks[1])) return -1.0;
  // The frequency is in ticks a second: 25000 ticks at 10000000 a second make 2.5 ms.
  return static_cast<double>(ticks[1] - ticks[0]) * 1000.0 / static_cast<double>(timestampFrequency_);
}
