/*
 * Computes the lens glare pattern from a drawn aperture. A blade polygon is rasterised and dimmed
 * by an optional obstacle mask, a Fourier transform turns it into a centred power spectrum of sum
 * 1, and that spectrum is averaged down into a pyramid and packed behind a header of spectral
 * weights. Each stage takes the previous stage's result by reference and returns new data, so no
 * state outlives a call. The obstacle draws use fixed seeds, so equal parameters draw the same
 * specks, scratches and fibres.
 */
#include "renderer/glare_psf.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {
namespace glare_psf_local {

constexpr std::uint32_t kSide = kApertureSide;
// The aperture's circle of radius 256 around 512 covers pixels 256..767; two more on each side
// leave room for the soft edge. Aperture pixels outside this range stay 0.
constexpr std::uint32_t kFirstWritten = 254;  // rows and columns 254..769 are evaluated
constexpr std::uint32_t kLastWritten = 769;
constexpr float kHalfSide = 512.0f;
constexpr float kApertureRadius = 256.0f;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The obstacle draws: a 32-bit linear congruential generator with a fixed seed per obstacle kind.
class ObstacleRandom {
 public:
  // The state wraps modulo 2^32. Each shape depends on all draws before it, so adding, removing or
  // reordering a draw changes the shapes that follow.
  explicit ObstacleRandom(std::int32_t kind) : state_(1592590336u + static_cast<std::uint32_t>(kind)) {}
  float next() {
    state_ = state_ * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly, so the result is at least 0 and at most 16777215 /
    // 16777216, below 1.
    return static_cast<float>(state_ >> 8) / 16777216.0f;
  }

 private:
  std::uint32_t state_;
};

struct Point {
  float x = 0.0f, y = 0.0f;
};

// Projects p onto the line through a and b and clamps the foot to the segment, which gives strokes
// round ends. When a and b coincide, t stays 0 and the result is the distance to a.
float segmentDistance(Point p, Point a, Point b) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float length2 = dx * dx + dy * dy;
  float t = 0.0f;
  if (length2 > 0.0f) t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length2, 0.0f, 1.0f);
  const float ex = p.x - a.x - t * dx, ey = p.y - a.y - t * dy;
  return std::sqrt(ex * ex + ey * ey);
}

// The obstacle mask, zeroed on first use; shapes keep the larger value per pixel.
class ObstacleMask {
 public:
  // The first call allocates the mask, and exists() then reports it. The aperture code relies on
  // this to skip the multiplication when nothing was drawn.
  std::vector<float>& values() {
    if (values_.empty()) values_.assign(std::size_t{kSide} * kSide, 0.0f);
    return values_;
  }
  bool exists() const { return !values_.empty(); }

  // Visits the pixels of the square of the given radius around the centre (mask units) with their
  // centre; value(p) is stamped where it is larger than what the mask holds.
  template <typename Value>
  void stamp(Point centre, float radius, Value value) {
    std::vector<float>& mask = values();
    // Clamping before the cast keeps indices within 0..1023. A square wholly outside the mask
    // still visits border pixels, where the shape's own value decides that nothing is drawn.
    const auto first = [](float v) { return static_cast<int>(std::clamp(std::floor(v), 0.0f, kSide - 1.0f)); };
    const auto last = [](float v) { return static_cast<int>(std::clamp(std::ceil(v), 0.0f, kSide - 1.0f)); };
    const int x0 = first(centre.x - radius + kHalfSide), x1 = last(centre.x + radius + kHalfSide);
    const int y0 = first(centre.y - radius + kHalfSide), y1 = last(centre.y + radius + kHalfSide);
    for (int row = y0; row <= y1; ++row) {
      for (int column = x0; column <= x1; ++column) {
        const Point p{static_cast<float>(column) + 0.5f - kHalfSide, static_cast<float>(row) + 0.5f - kHalfSide};
        const float v = value(p);
        float& cell = mask[static_cast<std::size_t>(row) * kSide + static_cast<std::size_t>(column)];
        // Taking the larger value keeps overlapping shapes from adding up beyond 1 and makes the
        // result independent of drawing order.
        if (v > cell) cell = v;
      }
    }
  }

 private:
  std::vector<float> values_;
};

void addSpecks(ObstacleMask& mask) {
  ObstacleRandom random(1);
  for (int i = 0; i < 700; ++i) {
    // Braces evaluate their elements from left to right, so x always takes the earlier draw.
    // Function arguments would not guarantee that order.
    const Point c{kApertureRadius * (2.0f * random.next() - 1.0f), kApertureRadius * (2.0f * random.next() - 1.0f)};
    const float u3 = random.next();
    // The cube favours small specks: a draw of 0.5 gives a radius of 0.6 + 4.5 x 0.125 = 1.1625,
    // while the largest stay below 5.1.
    const float r = 0.6f + 4.5f * u3 * u3 * u3;
    const float a = 0.55f + 0.45f * random.next();
    // The edge is a ramp one pixel wide, from full opacity at r - 0.5 to nothing at r + 0.5, so
    // the stamp radius of r + 1 encloses it.
    mask.stamp(c, 1.0f + r, [&](Point p) { return a * clamp01(r - std::hypot(p.x - c.x, p.y - c.y) + 0.5f); });
  }
}

void addScratches(ObstacleMask& mask) {
  ObstacleRandom random(2);
  for (int i = 0; i < 60; ++i) {
    const Point c{kApertureRadius * (2.0f * random.next() - 1.0f), kApertureRadius * (2.0f * random.next() - 1.0f)};
    // Half a turn covers all directions, since a scratch looks the same with its ends exchanged.
    const float angle = std::numbers::pi_v<float> * random.next();
    const float length = 30.0f + 260.0f * random.next();
    const float width = 0.5f + 0.7f * random.next();
    const Point half{0.5f * length * std::cos(angle), 0.5f * length * std::sin(angle)};
    const Point a{c.x - half.x, c.y - half.y}, b{c.x + half.x, c.y + half.y};
    // Narrow scratches never reach full strength: a width of 0.5 gives at most 0.95 x (0.25 + 0.5)
    // = 0.7125 on the centre line. The square reaches past both ends by the width plus one pixel.
    mask.stamp(c, 1.0f + width + 0.5f * length,
               [&](Point p) { return 0.95f * clamp01(0.5f * width - segmentDistance(p, a, b) + 0.5f); });
  }
}

void addFibres(ObstacleMask& mask) {
  ObstacleRandom random(3);
  for (int i = 0; i < 11; ++i) {
    const float u1 = random.next(), u2 = random.next(), u3 = random.next(), u4 = random.next(), u5 = random.next();
    // The root lies 1.2 radii from the centre, outside the aperture, so the fibre enters across
    // the edge instead of starting in view.
    const Point p0{kApertureRadius * (1.7f * u1 - 0.85f), -307.2f};
    const Point p2{p0.x + kApertureRadius * 0.9f * (u2 - 0.5f), -kApertureRadius * (0.6f * u3 + 0.05f)};
    // The control point of the quadratic curve sits midway between the ends in y and up to 76.8
    // pixels off the midpoint in x, which bends the fibre.
    const Point p1{kApertureRadius * 0.6f * (u4 - 0.5f) + 0.5f * (p0.x + p2.x), 0.5f * (p2.y - 307.2f)};
    const float thickness = 4.0f + 5.0f * u5;
    Point previous = p0;
    // The curve is drawn as 32 straight pieces, each starting where the last ended. The round ends
    // of the pieces overlap, which closes the joints.
    for (int j = 1; j <= 32; ++j) {
      const float t = static_cast<float>(j) / 32.0f, s = 1.0f - t;
      const Point point{s * s * p0.x + 2.0f * t * s * p1.x + t * t * p2.x,
                        s * s * p0.y + 2.0f * t * s * p1.y + t * t * p2.y};
      // The width tapers towards the tip: at t = 1 a quarter of the thickness is left. Here r is a
      // full width, so the distance test below uses half of it.
      const float r = (1.0f - 0.75f * t) * thickness;
      const Point mid{0.5f * (previous.x + point.x), 0.5f * (previous.y + point.y)};
      const float halfLength = 0.5f * std::hypot(point.x - previous.x, point.y - previous.y);
      const Point a = previous;
      mask.stamp(mid, 1.0f + r + halfLength,
                 [&](Point p) { return clamp01(0.5f * r - segmentDistance(p, a, point) + 0.5f); });
      previous = point;
    }
  }
}

void addImage(ObstacleMask& mask, const GlarePsfParams& params) {
  const std::uint32_t w = params.imageWidth, h = params.imageHeight;
  // The product is taken in 64 bits so that large sides cannot wrap. An empty or too short image
  // returns before values() is called, leaving the aperture unobstructed.
  if (w == 0 || h == 0 || params.imagePixels.size() / 4 < std::uint64_t{w} * h) return;
  std::vector<float>& values = mask.values();
  const auto luminance = [&](std::uint32_t x, std::uint32_t y) {
    const float* p = &params.imagePixels[(std::size_t{y} * w + x) * 4];
    return clamp01(0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]);
  };
  for (std::uint32_t row = kFirstWritten; row <= kLastWritten; ++row) {
    // Rows 256..767 span the image's height and the margin rows clamp to its edges. For an image
    // two pixels high, row 511 gives v = 0.499 and sy = 0.498, an almost even blend of both image
    // rows.
    const float v = clamp01((static_cast<float>(row) + 0.5f - 256.0f) / 512.0f);
    const float sy = v * static_cast<float>(h) - 0.5f;
    const float fy0 = std::floor(sy);
    const float ty = clamp01(sy - fy0);
    // Above the first sample centre fy0 is -1, so both neighbours clamp to row 0 and the edge
    // pixel is repeated. The last row behaves likewise.
    const auto y0 = static_cast<std::uint32_t>(std::clamp(fy0, 0.0f, static_cast<float>(h - 1)));
    const auto y1 = static_cast<std::uint32_t>(std::clamp(fy0 + 1.0f, 0.0f, static_cast<float>(h - 1)));
    for (std::uint32_t column = kFirstWritten; column <= kLastWritten; ++column) {
      const float u = clamp01((static_cast<float>(column) + 0.5f - 256.0f) / 512.0f);
      const float sx = u * static_cast<float>(w) - 0.5f;
      const float fx0 = std::floor(sx);
      const float tx = clamp01(sx - fx0);
      const auto x0 = static_cast<std::uint32_t>(std::clamp(fx0, 0.0f, static_cast<float>(w - 1)));
      const auto x1 = static_cast<std::uint32_t>(std::clamp(fx0 + 1.0f, 0.0f, static_cast<float>(w - 1)));
      const float top = luminance(x0, y0) * (1.0f - tx) + luminance(x1, y0) * tx;
      const float bottom = luminance(x0, y1) * (1.0f - tx) + luminance(x1, y1) * tx;
      // The mask holds blockage, so the luminance is inverted: white image areas let light through
      // and black ones stop it.
      values[std::size_t{row} * kSide + column] = 1.0f - (top * (1.0f - ty) + bottom * ty);
    }
  }
}

// The CIE 1931 2-degree colour-matching functions at 400, 420, ..., 700 nm.
constexpr std::array<std::array<double, 3>, kPsfWavelengths> kMatching{{
    {0.01431, 0.000396, 0.06785}, {0.13438, 0.004, 0.6456}, {0.34828, 0.023, 1.7471}, {0.2908, 0.06, 1.6692},
    {0.09564, 0.13902, 0.81295},  {0.0049, 0.323, 0.272},   {0.06327, 0.71, 0.07825}, {0.2904, 0.954, 0.0203},
    {0.5945, 0.995, 0.0039},      {0.9163, 0.87, 0.00165},  {1.0622, 0.631, 0.0008},  {0.8544, 0.381, 0.00019},
    {0.4479, 0.175, 0.00002},     {0.1649, 0.061, 0.0},     {0.0468, 0.017, 0.0},     {0.0114, 0.0041, 0.0},
}};

float wavelength(std::uint32_t i) { return 400.0f + 20.0f * static_cast<float>(i); }

}  // namespace glare_psf_local
}  // namespace

// Reorders the values by bit-reversed index, then merges transforms of length e into transforms of
// length 2e until the whole count is covered. Nothing is scaled, so a forward and an inverse pass
// together multiply the data by count.
void fft1d(std::complex<float>* values, std::uint32_t count, std::uint32_t stride, bool inverse) {
  if (count < 2) return;
  const auto at = [&](std::uint32_t i) -> std::complex<float>& { return values[std::size_t{i} * stride]; };
  // j counts in bit-reversed order by carrying from the top bit down: for a count of 8 it runs 4,
  // 2, 6, 1 and so on. Swapping only when i < j exchanges each pair once; a second swap would undo
  // it.
  for (std::uint32_t i = 1, j = 0; i < count; ++i) {
    std::uint32_t bit = count >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(at(i), at(j));
  }
  const double sign = inverse ? 1.0 : -1.0;
  for (std::uint32_t e = 1; e < count; e <<= 1) {
    for (std::uint32_t j = 0; j < e; ++j) {
      // The factor is computed afresh in double for each j, so rounding errors do not build up as
      // they would with repeated multiplication.
      const double angle = sign * std::numbers::pi * static_cast<double>(j) / static_cast<double>(e);
      const std::complex<float> w(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
      for (std::uint32_t k = j; k < count; k += 2 * e) {
        // Written out: the library's complex product checks for infinities on every call.
        const std::complex<float> x = at(k + e);
        const std::complex<float> t(w.real() * x.real() - w.imag() * x.imag(), w.real() * x.imag() + w.imag() * x.real());
        // The difference is written first because the next line overwrites at(k), which both
        // results need.
        at(k + e) = at(k) - t;
        at(k) = at(k) + t;
      }
    }
  }
}

void fft2d(std::vector<std::complex<float>>& values, std::uint32_t width, std::uint32_t height, bool inverse) {
  if (std::uint64_t{width} * height != values.size()) throw std::runtime_error("fft2 size");
  for (std::uint32_t row = 0; row < height; ++row) fft1d(values.data() + std::size_t{row} * width, width, 1, inverse);
  // Each column is copied to contiguous memory and back, which avoids transforming with a stride
  // of a whole row.
  std::vector<std::complex<float>> line(height);
  for (std::uint32_t column = 0; column < width; ++column) {
    for (std::uint32_t row = 0; row < height; ++row) line[row] = values[std::size_t{row} * width + column];
    fft1d(line.data(), height, 1, inverse);
    for (std::uint32_t row = 0; row < height; ++row) values[std::size_t{row} * width + column] = line[row];
  }
}

std::vector<float> buildApertureMask(const GlarePsfParams& params) {
  const std::int32_t blades = std::clamp(params.blades, 3, 16);
  std::vector<float> aperture(std::size_t{glare_psf_local::kSide} * glare_psf_local::kSide, 0.0f);
  std::vector<std::array<float, 2>> normals(static_cast<std::size_t>(blades));
  for (std::int32_t m = 0; m < blades; ++m) {
    const double angle = 2.0 * std::numbers::pi * m / blades;
    normals[static_cast<std::size_t>(m)] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
  }
  // The polygon's corners lie on the circle of radius 256, and its edges are nearer the centre by
  // this factor: with six blades, 0.866 x 256 = 221.7 pixels.
  const float apothem = static_cast<float>(std::cos(std::numbers::pi / blades));
  for (std::uint32_t row = glare_psf_local::kFirstWritten; row <= glare_psf_local::kLastWritten; ++row) {
    const float y = static_cast<float>(row) + 0.5f - glare_psf_local::kHalfSide;
    for (std::uint32_t column = glare_psf_local::kFirstWritten; column <= glare_psf_local::kLastWritten; ++column) {
      const float x = static_cast<float>(column) + 0.5f - glare_psf_local::kHalfSide;
      float p = 0.0f;
      // The largest projection onto the edge normals belongs to the edge the pixel is nearest to
      // crossing. Divided by the apothem, it is 1 exactly on the polygon's outline.
      for (const auto& n : normals) p = std::max(p, (x * n[0] + y * n[1]) / glare_psf_local::kApertureRadius);
      const float d = p / apothem;
      // The outline itself gets 0.5, and coverage runs to 1 inside and 0 outside within about a
      // pixel.
      aperture[std::size_t{row} * glare_psf_local::kSide + column] = glare_psf_local::clamp01(0.5f + (1.0f - d) * glare_psf_local::kApertureRadius);
    }
  }

  glare_psf_local::ObstacleMask obstacles;
  switch (params.obstacleKind) {
    case 1: glare_psf_local::addSpecks(obstacles); break;
    case 2: glare_psf_local::addScratches(obstacles); break;
    case 3: glare_psf_local::addFibres(obstacles); break;
    case 4: glare_psf_local::addImage(obstacles, params); break;
    default: break;
  }
  if (obstacles.exists()) {
    const std::vector<float>& o = obstacles.values();
    // Obstacles scale the light that passes: a scratch value of 0.95 leaves a twentieth of the
    // pixel's coverage.
    for (std::size_t i = 0; i < aperture.size(); ++i) aperture[i] *= 1.0f - o[i];
  }
  return aperture;
}

std::vector<float> apertureDiffraction(const std::vector<float>& mask) {
  if (mask.size() != std::size_t{glare_psf_local::kSide} * glare_psf_local::kSide) throw std::runtime_error("Aperture mask size");
  std::vector<std::complex<float>> spectrum(mask.begin(), mask.end());
  fft2d(spectrum, glare_psf_local::kSide, glare_psf_local::kSide, false);
  std::vector<float> pattern(mask.size());
  double sum = 0.0;
  for (std::uint32_t y = 0; y < glare_psf_local::kSide; ++y) {
    for (std::uint32_t x = 0; x < glare_psf_local::kSide; ++x) {
      const float power = std::norm(spectrum[std::size_t{y} * glare_psf_local::kSide + x]);
      // The transform puts zero frequency at index 0. Moving both coordinates by half a side, with
      // wrap-around, brings it to (512, 512), where the pattern's centre belongs.
      pattern[std::size_t{(y + glare_psf_local::kSide / 2) % glare_psf_local::kSide} * glare_psf_local::kSide + (x + glare_psf_local::kSide / 2) % glare_psf_local::kSide] = power;
      sum += power;
    }
  }
  // Written as a negation so that a NaN sum is refused as well as a zero one, before the division.
  if (!(sum > 0.0)) throw std::runtime_error("The glare aperture is fully blocked");
  for (float& v : pattern) v = static_cast<float>(v / sum);
  return pattern;
}

std::vector<std::vector<float>> buildPsfPyramid(const std::vector<float>& pattern) {
  std::vector<std::vector<float>> levels{pattern};
  std::uint32_t side = glare_psf_local::kSide;
  for (std::uint32_t level = 1; level < kPsfLevels; ++level) {
    // This reference points into levels and is invalid after the push_back below, so it is taken
    // anew for each level.
    const std::vector<float>& previous = levels.back();
    const std::uint32_t half = side / 2;
    std::vector<float> next(std::size_t{half} * half);
    for (std::uint32_t y = 0; y < half; ++y) {
      for (std::uint32_t x = 0; x < half; ++x) {
        const std::size_t i = std::size_t{2 * y} * side + 2 * x;
        // Averaging keeps the brightness but quarters the number of values, so each level sums to
        // a quarter of the one before: 1, 1/4, 1/16 and so on.
        next[std::size_t{y} * half + x] = 0.25f * (previous[i] + previous[i + 1] + previous[i + side] + previous[i + side + 1]);
      }
    }
    levels.push_back(std::move(next));
    side = half;
  }
  return levels;
}

GlareSpectralWeights glareSpectralWeights() {
  std::array<std::array<double, 4>, kPsfWavelengths> raw{};
  std::array<double, 4> sums{};
  for (std::uint32_t i = 0; i < kPsfWavelengths; ++i) {
    const auto [x, y, z] = glare_psf_local::kMatching[i];
    // The rows convert XYZ to linear sRGB. Spectral colours outside that gamut give negative
    // parts, which are cut to 0: at 520 nm red would be about -0.925.
    raw[i] = {std::max(0.0, 3.2406 * x - 1.5372 * y - 0.4986 * z), std::max(0.0, -0.9689 * x + 1.8758 * y + 0.0415 * z),
              std::max(0.0, 0.0557 * x - 0.2040 * y + 1.0570 * z), y};
    for (int c = 0; c < 4; ++c) sums[c] += raw[i][c];
  }
  GlareSpectralWeights w;
  for (std::uint32_t i = 0; i < kPsfWavelengths; ++i) {
    // Dividing by the sums taken after the cut makes each channel total 1, so a spectrally flat
    // input keeps equal red, green and blue.
    w.red[i] = static_cast<float>(raw[i][0] / sums[0]);
    w.green[i] = static_cast<float>(raw[i][1] / sums[1]);
    w.blue[i] = static_cast<float>(raw[i][2] / sums[2]);
    w.luminance[i] = static_cast<float>(raw[i][3] / sums[3]);
  }
  return w;
}

std::vector<float> packSpectralPsf(const std::vector<std::vector<float>>& pyramid) {
  // The 84 floats are 4 for the sizes, 16 x 4 for the wavelength entries and 16 for the luminance
  // weights from index 68. Index 3 stays 0.
  std::vector<float> record(kPsfHeaderFloats, 0.0f);
  record[0] = static_cast<float>(glare_psf_local::kSide);
  record[1] = static_cast<float>(kPsfLevels);
  record[2] = static_cast<float>(kPsfWavelengths);
  const GlareSpectralWeights w = glareSpectralWeights();
  for (std::uint32_t i = 0; i < kPsfWavelengths; ++i) {
    // The ratio is relative to 550 nm: 1.375 at 400 nm and about 0.786 at 700 nm.
    record[4 + 4 * i] = 550.0f / glare_psf_local::wavelength(i);
    record[5 + 4 * i] = w.red[i];
    record[6 + 4 * i] = w.green[i];
    record[7 + 4 * i] = w.blue[i];
    record[68 + i] = w.luminance[i];
  }
  for (const std::vector<float>& level : pyramid) record.insert(record.end(), level.begin(), level.end());
  // The header and all six full-size levels are already multiples of 4, so padding is added only
  // for a pyramid of other sizes.
  record.resize((record.size() + 3) / 4 * 4, 0.0f);
  return record;
}

std::vector<float> buildGlarePsf(const GlarePsfParams& params) {
  return packSpectralPsf(buildPsfPyramid(apertureDiffraction(buildApertureMask(params))));
}
