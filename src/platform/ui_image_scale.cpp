/*
 * Stretches an image with bilinear filtering in two passes that share precomputed sampling tables.
 * scaleBilinear checks its input, has taps work out one table for the columns and one for the
 * rows, then splits the target rows into bands that scaleRows handles, partly on helper threads.
 * In a band, stretchRow widens source rows to 16-bit channels and blendRows mixes two of them into
 * finished pixels. The bands share the source and the tables read-only and write separate target
 * rows, so they need no lock; the caller waits for them all.
 */
#include "platform/ui_image_scale.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::ui {
namespace {
namespace ui_image_scale_local {

// Where each target column or row samples the source: the lower source index, the upper one and the
// upper one's weight in 256ths.
struct Taps {
  // Source indices, each within 0 to sourceSize - 1, so the row code reads them without a bounds
  // check.
  std::vector<int> low, high;
  // Stays within 0 to 255; a fraction that rounds up to 256 is turned into the next index with
  // weight 0.
  std::vector<std::uint16_t> weight;
};

// Maps the centre of each target pixel back into the source. With 2 source pixels over a box of 4
// at origin 0, the positions are -0.25, 0.25, 0.75 and 1.25; after clamping, the weights are 0,
// 64, 192 and 0, the last with low and high both 1.
Taps taps(int first, int count, double origin, double boxSize, int sourceSize) {
  Taps t;
  t.low.resize(static_cast<std::size_t>(count));
  t.high.resize(static_cast<std::size_t>(count));
  t.weight.resize(static_cast<std::size_t>(count));
  const double step = static_cast<double>(sourceSize) / boxSize;
  for (int k = 0; k < count; ++k) {
    // The first 0.5 takes the target pixel's centre, the last one turns a source position back
    // into an index whose centre is the whole number.
    double s = (static_cast<double>(first + k) + 0.5 - origin) * step - 0.5;
    s = std::clamp(s, 0.0, static_cast<double>(sourceSize - 1));
    int low = std::min(static_cast<int>(s), sourceSize - 1);
    int w = static_cast<int>(std::lround((s - low) * 256.0));
    int high = std::min(low + 1, sourceSize - 1);
    // A weight of 256 must not reach blendRows: there w << 8 would wrap to 0 in 16 bits and the
    // lower row would vanish.
    if (w >= 256) w = 0, high = low = std::min(low + 1, sourceSize - 1);
    t.low[static_cast<std::size_t>(k)] = low;
    t.high[static_cast<std::size_t>(k)] = high;
    t.weight[static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(w);
  }
  return t;
}

// A source row stretched across the target columns: four 16-bit channels a pixel, each the channel
// times 256 (0..65280).
void stretchRow(const std::uint32_t* row, const Taps& columns, std::uint16_t* out) {
  const std::size_t n = columns.low.size();
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t k = 0; k < n; ++k) {
    // Unpacking against zero widens the four bytes of a pixel to 16-bit lanes, leaving room for
    // the multiplication by 256.
    const __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(row[columns.low[k]])), zero);
    const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(row[columns.high[k]])), zero);
    const int w = columns.weight[k];
    // a * 256 + (b - a) * w, in 16 bits: both terms stay within 0..65280 together.
    const __m128i v = _mm_add_epi16(_mm_slli_epi16(a, 8), _mm_mullo_epi16(_mm_sub_epi16(b, a), _mm_set1_epi16(static_cast<short>(w))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * k), v);
  }
}

// A target row between two stretched rows: upper weight w in 256ths.
void blendRows(const std::uint16_t* upper, const std::uint16_t* lower, int w, std::size_t n, std::uint32_t* out) {
  const __m128i round = _mm_set1_epi16(128);
  std::size_t k = 0;
  // Weight 0 needs its own branch, since 256 << 8 does not fit a 16-bit factor; it also spares
  // reading the lower row.
  if (w == 0) {
    for (; k + 4 <= n; k += 4) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 4 * k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 4 * k + 8));
      const __m128i ra = _mm_srli_epi16(_mm_adds_epu16(a, round), 8), rb = _mm_srli_epi16(_mm_adds_epu16(b, round), 8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(ra, rb));
    }
  } else {
    // The factors are shifted up by 8 because mulhi drops the low 16 bits, so each product comes
    // out as row * weight / 256. For channels 200 and 100 with w = 64: 38400 + 6400 = 44800, plus
    // 128, shifted by 8, is 175.
    const __m128i fu = _mm_set1_epi16(static_cast<short>((256 - w) << 8)), fl = _mm_set1_epi16(static_cast<short>(w << 8));
    for (; k + 4 <= n; k += 4) {
      const __m128i ua = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 4 * k));
      const __m128i ub = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 4 * k + 8));
      const __m128i la = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 4 * k));
      const __m128i lb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 4 * k + 8));
      const __m128i a = _mm_add_epi16(_mm_mulhi_epu16(ua, fu), _mm_mulhi_epu16(la, fl));
      const __m128i b = _mm_add_epi16(_mm_mulhi_epu16(ub, fu), _mm_mulhi_epu16(lb, fl));
      const __m128i ra = _mm_srli_epi16(_mm_adds_epu16(a, round), 8), rb = _mm_srli_epi16(_mm_adds_epu16(b, round), 8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(ra, rb));
    }
  }
  // The up to three pixels left over are done a channel at a time. Here the full product is
  // rounded once, so a channel can come out one higher than in the vector loop, which truncates
  // both products first.
  for (; k < n; ++k) {
    std::uint32_t pixel = 0;
    for (int c = 0; c < 4; ++c) {
      const unsigned v = (static_cast<unsigned>(upper[4 * k + c]) * static_cast<unsigned>(256 - w) +
                          static_cast<unsigned>(lower[4 * k + c]) * static_cast<unsigned>(w) + 32768u) >> 16;
      pixel |= std::min(v, 255u) << (8 * c);
    }
    out[k] = pixel;
  }
}

// Target rows [first, last) of a scale whose taps are worked out.
void scaleRows(const ScaleSource& source, const Taps& columns, const Taps& rows, int first, int last,
               std::uint32_t* target, long long targetStride) {
  const std::size_t n = columns.low.size();
  // The two stretched source rows that the current target row lies between, kept while rows share them.
  std::vector<std::uint16_t> stretched[2] = {std::vector<std::uint16_t>(4 * n + 8), std::vector<std::uint16_t>(4 * n + 8)};
  // The source index held in each slot; -1 matches no row, so the first target row fills what it
  // needs.
  int held[2] = {-1, -1};
  const auto slotOf = [&](int index) { return held[0] == index ? 0 : held[1] == index ? 1 : -1; };
  const auto stretchInto = [&](int slot, int index) {
    stretchRow(source.pixels + static_cast<long long>(index) * source.stride, columns, stretched[slot].data());
    held[slot] = index;
  };
  for (int y = first; y < last; ++y) {
    const std::size_t r = static_cast<std::size_t>(y);
    const int low = rows.low[r], high = rows.high[r], w = rows.weight[r];
    int lowSlot = slotOf(low);
    if (lowSlot < 0) {
      const int highSlot = slotOf(high);
      // If the upper row is already held, the lower one goes into the other slot so as not to
      // overwrite it.
      lowSlot = highSlot >= 0 && low != high ? 1 - highSlot : 0;
      stretchInto(lowSlot, low);
    }
    int highSlot = slotOf(high);
    if (highSlot < 0) {
      // The slot not used by low is free to replace. Going from source rows 0 and 1 to 1 and 2,
      // row 1 stays where it is and row 2 replaces row 0, so one row is stretched instead of two.
      highSlot = 1 - lowSlot;
      stretchInto(highSlot, high);
    }
    blendRows(stretched[lowSlot].data(), stretched[highSlot].data(), w, n,
              target + static_cast<long long>(y) * targetStride);
  }
}
}  // namespace ui_image_scale_local
}  // namespace

void scaleBilinear(const ScaleSource& source, double left, double top, double boxWidth, double boxHeight, int x0,
                   int y0, int width, int height, std::uint32_t* target, long long targetStride) {
  // Written as !(x > 0) so that a NaN box size is refused too. On refusal the target is left
  // untouched.
  if (source.pixels == nullptr || source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0 ||
      !(boxWidth > 0.0) || !(boxHeight > 0.0) || !std::isfinite(left) || !std::isfinite(top)) {
    return;
  }
  const ui_image_scale_local::Taps columns = ui_image_scale_local::taps(x0, width, left, boxWidth, source.width);
  const ui_image_scale_local::Taps rows = ui_image_scale_local::taps(y0, height, top, boxHeight, source.height);
  // A window's worth of pixels is shared out in bands: the caller's thread takes the first, a few
  // threads of their own the others (the machine's cores are mostly tracing).
  constexpr long long kPixelsPerBand = 1 << 20;
  constexpr int kMaxBands = 4;
  const long long pixels = static_cast<long long>(width) * height;
  // At least one band and no more than there are rows, so no band is empty. 2560 x 1440 is 3686400
  // pixels and gives 3 bands of 480 rows; 1920 x 1080 gives one band and no helper thread.
  const int bands = static_cast<int>(std::clamp<long long>(pixels / kPixelsPerBand, 1,
                                                           std::min<long long>(kMaxBands, height)));
  std::vector<std::thread> helpers;
  // Each band ends where the next begins and the last ends at height, so the rows are covered
  // without gap or overlap.
  const auto bandRow = [&](int b) { return static_cast<int>(static_cast<long long>(height) * b / bands); };
  for (int b = 1; b < bands; ++b) {
    try {
      helpers.emplace_back(ui_image_scale_local::scaleRows, std::cref(source), std::cref(columns), std::cref(rows), bandRow(b), bandRow(b + 1),
                           target, targetStride);
    } catch (const std::system_error&) {
      // If a thread can't be started, its band is scaled here instead, so the picture is still
      // complete.
      ui_image_scale_local::scaleRows(source, columns, rows, bandRow(b), bandRow(b + 1), target, targetStride);
    }
  }
  ui_image_scale_local::scaleRows(source, columns, rows, 0, bandRow(1), target, targetStride);
  // The helpers hold references to the source and to the local tables, so they must finish before
  // this function returns.
  for (std::thread& t : helpers) t.join();
}

}  // namespace platform::ui
