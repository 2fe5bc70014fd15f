/*
 * Bakes the sky and its cloud layer into rows of float texels and packs such an image into
 * shared-exponent words. The bake first picks a lattice spacing for each block of rows, then runs
 * parallel passes that depend on each other in order: exact cloud effects on lattice points and
 * dense rows, interpolation of the texels between, and a blur across and then down. Each pass
 * reads what the one before finished, so they cannot be merged or swapped.
 */
#include "renderer/cloud_backdrop.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "platform/checked_parallel.h"
#include "renderer/cloud_layer.h"
#include "renderer/daylight_sky.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_parameters.h"

namespace {
namespace cloud_backdrop_local {

// The layer's effect at a lattice point, kept for the texels between.
struct StoredEffect {
  float cirrusTransmittance, rest;
  std::array<float, 3> cirrus, light;
};

StoredEffect stored(const CloudLayerEffect& e) {
  StoredEffect out{static_cast<float>(e.cirrusTransmittance), static_cast<float>(e.rest), {}, {}};
  for (int c = 0; c < 3; ++c) {
    out.cirrus[c] = static_cast<float>(e.cirrus[c]);
    out.light[c] = static_cast<float>(e.light[c]);
  }
  return out;
}

// Rows of the sky go in blocks of this many; a block's lattice spacing divides it.
constexpr std::uint32_t kBlockRows = 8;

}  // namespace cloud_backdrop_local
}  // namespace

std::vector<float> bakeCloudBackdrop(const SkyParameters& p, std::uint32_t width, const std::array<float, 3>& ground) {
  using namespace cloud_backdrop_local;
  // For a width of 4096 this gives 1024 sky rows, the last just above the horizon, and 1026 rows
  // in all.
  const std::uint32_t skyRows = width / 4;
  const std::uint32_t rows = skyRows + 2;
  // The fill supplies the fourth channel: later writes touch only three, and the blur weights sum
  // to 1, so it stays 1.
  std::vector<float> image(std::size_t{width} * rows * 4, 1.0f);
  const DaylightSky sky(p);
  const CloudLighting lighting = cloudLighting(p, sky);
  const double footprint = 2.0 * std::numbers::pi / width;
  constexpr double kStepFactor = 1.5;
  const auto theta = [&](std::uint32_t a) { return (a + 0.5) * std::numbers::pi / (width / 2); };
  const auto direction = [&](std::uint32_t a, std::uint32_t i) {
    const double phi = ((i + 0.5) / width - 0.5 - p.environmentRotation / 360.0) * 2.0 * std::numbers::pi;
    const double t = theta(a);
    return std::array<double, 3>{std::cos(phi) * std::sin(t), std::sin(phi) * std::sin(t), std::cos(t)};
  };
  // Writes the bare sky and returns the texel, so that the layer's effect can be applied on top.
  // Applying an effect twice without this reset would put the clouds on twice.
  const auto skyTexel = [&](std::uint32_t a, std::uint32_t i, const std::array<double, 3>& d) {
    float* texel = &image[(std::size_t{a} * width + i) * 4];
    const std::array<float, 3> l = sky.radiance(d[0], d[1], d[2]);
    std::copy(l.begin(), l.end(), texel);
    return texel;
  };

  // Where the layer's noise is smooth over several texels (towards the zenith, where the rays are short),
  // the layer's effect is worked out on a lattice of every 2nd, 4th or 8th texel of a block of rows and
  // filled in between bilinearly; the sky under it is the texel's own. The spacing never grows towards
  // the horizon, so the first row of the next block holds every lattice column a block needs below it.
  const std::uint32_t blocks = skyRows / kBlockRows;
  std::vector<std::uint32_t> spacing(blocks, 1);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const std::uint32_t last = (b + 1) * kBlockRows;  // the lowest lattice row, the next block's first
    // A lattice needs a sky row below the block and a width divisible by 8, so that its columns
    // wrap evenly. The blocks from here on keep spacing 1.
    if (last >= skyRows || width % kBlockRows != 0) break;
    const int s = cloudLatticeSpacing(lighting, std::cos(theta(b * kBlockRows)), std::cos(theta(last)), footprint,
                                      kStepFactor, static_cast<int>(kBlockRows));
    spacing[b] = std::min<std::uint32_t>(static_cast<std::uint32_t>(s), b > 0 ? spacing[b - 1] : kBlockRows);
  }
  const auto spacingOfRow = [&](std::uint32_t a) { return a / kBlockRows < blocks ? spacing[a / kBlockRows] : 1u; };
  // The stored effects of a lattice row, at its own block's spacing; kept for rows that a block with a
  // lattice reads.
  std::vector<std::vector<StoredEffect>> lattice(skyRows);
  // The second case is the first row of a dense block under a block with a lattice: it is worked
  // out at every texel, yet its effects are stored for the block above.
  const auto keepsEffects = [&](std::uint32_t a) {
    const std::uint32_t s = spacingOfRow(a);
    return (s > 1 && a % s == 0) || (a % kBlockRows == 0 && a >= kBlockRows && spacingOfRow(a - kBlockRows) > 1);
  };

  platform::parallelFor(std::uint32_t{0}, rows, [&](std::uint32_t a) {
    if (a >= skyRows) {
      for (std::uint32_t i = 0; i < width; ++i) std::copy(ground.begin(), ground.end(), &image[(std::size_t{a} * width + i) * 4]);
      return;
    }
    const std::uint32_t s = spacingOfRow(a);
    // Rows between lattice rows are left to the next pass.
    if (a % s != 0) return;
    if (!keepsEffects(a)) {
      for (std::uint32_t i = 0; i < width; ++i) {
        const std::array<double, 3> d = direction(a, i);
        cloudComposite(lighting, d, footprint, skyTexelJitter(a, i), skyTexel(a, i, d), kStepFactor);
      }
      return;
    }
    std::vector<StoredEffect>& effects = lattice[a];
    effects.reserve(width / s);
    for (std::uint32_t i = 0; i < width; i += s) {
      const std::array<double, 3> d = direction(a, i);
      const CloudLayerEffect e = cloudLayerEffect(lighting, d, footprint, skyTexelJitter(a, i), kStepFactor);
      applyCloudLayerEffect(e, skyTexel(a, i, d));
      effects.push_back(stored(e));
    }
  });
  // A separate pass, because a row needs the stored effects above and below it, which other
  // threads produce. With spacing 4, row 10 lies between rows 8 and 12 with fy = 0.5; row 14 lies
  // between 12 and 16, the first row of the next block.
  platform::parallelFor(std::uint32_t{0}, skyRows, [&](std::uint32_t a) {
    const std::uint32_t s = spacingOfRow(a);
    if (s == 1) return;
    const std::uint32_t upper = a - a % s, lower = upper + s;
    const std::vector<StoredEffect>& top = lattice[upper];
    const std::vector<StoredEffect>& bottom = a % s == 0 ? top : lattice[lower];
    // The next block may be finer, and its stored row is then indexed by its own spacing: column
    // 12 is entry 3 at spacing 4 but entry 6 at spacing 2.
    const std::uint32_t bottomSpacing = a % s == 0 ? s : spacingOfRow(lower);
    const float fy = static_cast<float>(a % s) / static_cast<float>(s);
    for (std::uint32_t i = 0; i < width; ++i) {
      if (i % s == 0 && a % s == 0) continue;  // a lattice point, done
      // The last cell of a row wraps to column 0, since the azimuths close a full circle.
      const std::uint32_t left = i - i % s, right = (left + s) % width;
      const float fx = static_cast<float>(i % s) / static_cast<float>(s);
      const StoredEffect* corner[4] = {&top[left / s], &top[right / s], &bottom[left / bottomSpacing],
                                       &bottom[right / bottomSpacing]};
      const float w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
      CloudLayerEffect e{0.0, {}, 0.0, {}};
      for (int q = 0; q < 4; ++q) {
        e.cirrusTransmittance += w[q] * corner[q]->cirrusTransmittance;
        e.rest += w[q] * corner[q]->rest;
        for (int c = 0; c < 3; ++c) {
          e.cirrus[c] += w[q] * corner[q]->cirrus[c];
          e.light[c] += w[q] * corner[q]->light[c];
        }
      }
      applyCloudLayerEffect(e, skyTexel(a, i, direction(a, i)));
    }
  });

  static constexpr float kTaps[5] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
  // The blur goes through a second buffer, as blurring in place would read neighbours already
  // blurred. Columns wrap round; rows are clamped to the sky, so the ground colour does not bleed
  // in.
  std::vector<float> across(std::size_t{width} * skyRows * 4);
  platform::parallelFor(std::uint32_t{0}, skyRows, [&](std::uint32_t a) {
    for (std::uint32_t i = 0; i < width; ++i) {
      float sum[4] = {};
      for (int k = -2; k <= 2; ++k) {
        // Adding the width first keeps the value non-negative: column 0 with k = -2 reads column
        // width - 2.
        const std::uint32_t column = static_cast<std::uint32_t>((std::int64_t{i} + width + k) % width);
        const float* s = &image[(std::size_t{a} * width + column) * 4];
        for (int c = 0; c < 4; ++c) sum[c] += kTaps[k + 2] * s[c];
      }
      std::copy(sum, sum + 4, &across[(std::size_t{a} * width + i) * 4]);
    }
  });
  platform::parallelFor(std::uint32_t{0}, skyRows, [&](std::uint32_t a) {
    for (std::uint32_t i = 0; i < width; ++i) {
      float sum[4] = {};
      for (int k = -2; k <= 2; ++k) {
        const auto row = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{a} + k, 0, skyRows - 1));
        const float* s = &across[(std::size_t{row} * width + i) * 4];
        for (int c = 0; c < 4; ++c) sum[c] += kTaps[k + 2] * s[c];
      }
      std::copy(sum, sum + 4, &image[(std::size_t{a} * width + i) * 4]);
    }
  });
  return image;
}

std::vector<std::uint32_t> packSharedExponent(const std::vector<float>& image) {
  std::vector<std::uint32_t> words(image.size() / 4);
  for (std::size_t t = 0; t < words.size(); ++t) {
    float c[3];
    for (int k = 0; k < 3; ++k) {
      const float v = image[t * 4 + k];
      c[k] = std::isfinite(v) && v >= 0.0f ? std::min(v, 65408.0f) : 0.0f;
    }
    // The floor of 2^-16 keeps the biased exponent at 111 or more, so the subtraction below cannot
    // wrap.
    const float m = std::max({c[0], c[1], c[2], 0x1p-16f});
    // Adding half a mantissa step carries into the exponent when rounding would reach 512. 1.0
    // gives e = 127, scale 256 and mantissa 256; 1.999 would round to 512 at that scale, so it
    // moves to e = 128 and is stored as 256.
    const std::uint32_t e = ((std::bit_cast<std::uint32_t>(m) + 0x4000u) >> 23) & 0xffu;
    const float scale = std::ldexp(1.0f, 135 - static_cast<int>(e));
    std::uint32_t word = (e - 111u) << 27;
    for (int k = 0; k < 3; ++k) {
      word |= static_cast<std::uint32_t>(std::nearbyint(c[k] * scale)) << (9 * k);
    }
    words[t] = word;
  }
  return words;
}
