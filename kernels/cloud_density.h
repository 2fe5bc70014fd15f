#pragma once

// The cloud density of the GPU cloud bake, read from three tileable noise volumes and steered by the
// constant block (cloud_bake.h). It follows the CPU layer model (renderer/cloud_layer.h) in shape: a
// fractal plane noise stretched by 2.4 and cut by the coverage, a vertical profile with a soft bottom
// and a top that rises with the local cover, and erosion by detail noise near the edges; but its
// octaves are channels of the volumes instead of noise evaluated on the spot.
//
// The volumes (all wrap on every axis):
//   base, 128^3 RGBA8: channel k is gradient noise with 4 x 2^k lattice cells over the tile, stored as
//     0.5 + 0.5 x value; the tile spans 4 extents horizontally and vertically, so channel 0 has one
//     cycle per extent, as the CPU model's first octave;
//   detail, 64^3 RGBA8: the same with the tile spanning 1.25 extents (3.2 cycles per extent in channel
//     0, as the CPU model's erosion noise);
//   broad, 128^3 R16: gradient noise with 4 cells over the tile, read with the tile spanning 32 extents;
//     it moves the cover up and down over large distances so that the base tile does not repeat visibly.
// Horizontal noise coordinates are (world - wind offset) / extent + seed offset.
//
// Header-only and templated on the reader of the volumes, so that a test can evaluate the same field
// from volumes read back to the host.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/cloud_bake.h"

namespace kernels::clouds {

inline constexpr double kEarthRadius = 6360000.0;
inline constexpr double kCirrusRadius = 6368000.0;
inline constexpr float kBaseTile = 4.0f, kDetailTile = 1.25f, kBroadTile = 32.0f;
// The depth at which the density reads the broad volume (normalised).
inline constexpr float kBroadDepth = 0.5f;

inline float smoothstep01(float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Distance from the world origin along the unit direction (z above 0) to the sphere of radius r
// around the Earth's centre.
inline double distanceToSphere(double dz, double r) {
  const double b = kEarthRadius * dz;
  return std::sqrt(std::max(0.0, b * b + r * r - kEarthRadius * kEarthRadius)) - b;
}

// q^0.65 for a cover q in 0..1, within 1e-6 of the power: log2 q from the exponent and a series in
// (m - 1) / (m + 1) of the mantissa m in 0.71..1.42, and 2^x from the integer nearest x and a
// polynomial of the rest.
inline float coverPower(float q) {
  if (!(q > 0x1p-100f)) return 0.0f;
  auto bits = std::bit_cast<std::uint32_t>(q);
  auto e = static_cast<std::int32_t>(bits >> 23) - 127;
  float m = std::bit_cast<float>((bits & 0x7fffffu) | 0x3f800000u);
  if (m > 1.41421356f) {
    m *= 0.5f;
    ++e;
  }
  const float t = (m - 1.0f) / (m + 1.0f), t2 = t * t;
  const float log2q =
      static_cast<float>(e) + t * (2.8853900818f + t2 * (0.9617966939f + t2 * (0.5770780164f + t2 * 0.4121985831f)));
  const float x = std::min(0.0f, 0.65f * log2q);
  const float i = static_cast<float>(static_cast<std::int32_t>(x - 0.5f)), f = x - i;  // f in -0.5..0.5
  const float p =
      1.0f + f * (0.6931472029f + f * (0.2402264791f + f * (0.0555033247f + f * (0.0096184374f + f * (0.0013398874f +
                                                                                                       f * 0.0001535336f)))));
  return p * std::bit_cast<float>(static_cast<std::uint32_t>(static_cast<std::int32_t>(i) + 127) << 23);
}

// Sum of the channels of a texel read as signed noise with octave weights 1, 0.5, 0.25, 0.125 (the
// last weighted by the fraction of the octave count), mapped back to 0..1 but not yet clamped there: a
// linear function of the channels, so that the sum of a mix of texels is the mix of their sums.
// The weights are made once for a caller that sums many texels with one octave count: a channel past
// the count has weight 0 and adds nothing to the sum.
struct OctaveWeights {
  explicit OctaveWeights(float octaves) {
    float a = 1.0f;
    const int n = std::clamp(static_cast<int>(std::ceil(std::max(octaves, 1.0f))), 1, 4);
    for (int k = 0; k < n; ++k) {
      weight[k] = a * std::clamp(octaves - static_cast<float>(k), 0.0f, 1.0f);
      total += weight[k];
      a *= 0.5f;
    }
    total = std::max(total, 1e-9f);
  }
  float sum(const std::array<float, 4>& t) const {
    float s = 0.0f;
    for (int k = 0; k < 4; ++k) s += weight[k] * (2.0f * t[k] - 1.0f);
    return s * 0.5f / total + 0.5f;
  }
  std::array<float, 4> weight{};
  float total = 0.0f;
};

inline float fractalSum(const std::array<float, 4>& t, float octaves) { return OctaveWeights(octaves).sum(t); }

inline float fractalOfChannels(const std::array<float, 4>& t, float octaves) {
  return std::clamp(fractalSum(t, octaves), 0.0f, 1.0f);
}

// Volumes: base(u, v, w) and detail(u, v, w) give four channels, broad(u, v, w) one value, at
// normalised, wrapping coordinates.
template <typename Volumes>
class CloudField {
 public:
  CloudField(const CloudBakeConstants& c, const Volumes& volumes) : c_(c), v_(volumes) {
    thickness_ = std::max(1.0f, c.top - c.base);
    topSoftness_ = 0.04f + 0.36f * std::clamp(c.softness, 0.0f, 1.0f);
    coverage_ = std::max(0.0f, c.coverage);
  }

  bool cumulus() const { return coverage_ > 0.0f && c_.sigma > 0.0f; }
  float thickness() const { return thickness_; }
  float coverage() const { return coverage_; }
  float topSoftness() const { return topSoftness_; }

  // Density 0..1 at world x, y and the height h as a fraction of the slab; octaves of the base noise
  // (1..4) and of the erosion (0: none).
  float density(float x, float y, float h, float octaves, float detail) const {
    if (!(h >= 0.0f && h <= 1.0f) || !cumulus()) return 0.0f;
    const NoisePoint p = noisePoint(x, y, h);
    const float q = cover(x, y, fractalOfChannels(v_.base(p.a / kBaseTile, p.b / kBaseTile, baseDepth(p.z)), octaves),
                          v_.broad(p.a / kBroadTile, p.b / kBroadTile, kBroadDepth));
    if (q <= 0.0f) return 0.0f;
    const float d = profile(q, h);
    if (d <= 0.0f || detail <= 0.0f) return std::max(d, 0.0f);
    return eroded(d, h, fractalOfChannels(v_.detail(detailU(p.a), detailV(p.b), detailDepth(p.z)), detail));
  }

  // The pieces of the density, for a caller that reads the volumes itself: the noise coordinates of a
  // point (horizontal in extents, z the height above the base in extents), and where the volumes are
  // read at them (the broad volume at a / kBroadTile, b / kBroadTile, kBroadDepth).
  struct NoisePoint {
    float a, b, z;
  };
  NoisePoint noisePoint(float x, float y, float h) const {
    return {(x - c_.windOffset[0]) / c_.extent + c_.seedOffset[0], (y - c_.windOffset[1]) / c_.extent + c_.seedOffset[1],
            h * thickness_ / c_.extent};
  }
  static float baseDepth(float z) { return z / kBaseTile + 0.31f; }
  static float detailU(float a) { return a / kDetailTile + 0.37f; }
  static float detailV(float b) { return b / kDetailTile - 0.21f; }
  static float detailDepth(float z) { return z / kDetailTile; }

  // The cover 0..1 at world x, y from the shape (fractalOfChannels of the base volume's texel) and the
  // broad volume's value there.
  float cover(float x, float y, float shape, float broad) const {
    const float q = openCover(shape, broad);
    return c_.sceneWindow[2] > 0.0f ? q * windowFactor(x, y) : q;
  }
  // The cover outside the scene window; it never falls as the shape or the broad value rises, and the
  // window only lowers it.
  float openCover(float shape, float broad) const {
    const float n = (shape - 0.5f) * 2.4f + 0.5f + (broad - 0.5f) * 0.5f;
    return std::clamp((std::clamp(n, 0.0f, 1.0f) - (1.0f - coverage_)) / std::max(0.08f, std::min(coverage_, 1.0f)), 0.0f,
                      1.0f);
  }

  // The density before erosion at the height h of a point with the cover q above 0: the soft bottom
  // and the top that rises with the cover.
  float profile(float q, float h) const { return profile(q, Height(*this, h, false)); }

  // What the profile takes of a height: its soft bottom, and (for a caller that reads many points at
  // one height) the covers below which the tops stay under it and above which they clear it by the
  // top's softness, so that the cover's power is left out there: they keep a margin of 1e-3 of the
  // cover, far over the power's error of 1e-6, and the clamps of the profile make its value there
  // exactly 0 and exactly the full edge.
  struct Height {
    Height(const CloudField& field, float h, bool bounds) : h(h) {
      const float softness = std::clamp(field.c_.softness, 0.0f, 1.0f);
      bottom = smoothstep01(std::clamp(h / (0.15f * softness + 0.05f), 0.0f, 1.0f));
      if (bounds && h > 0.01f) {
        low = static_cast<float>(std::pow(static_cast<double>(h), 1.0 / 0.65) * (1.0 - 1.0e-3));
        high = static_cast<float>(std::pow(static_cast<double>(h) + field.topSoftness_, 1.0 / 0.65) * (1.0 + 1.0e-3));
      }
    }
    float h, bottom = 0.0f;
    // No density at covers up to `low`; the full top edge from `high`.
    float low = 0.0f, high = 2.0f;
  };
  float profile(float q, const Height& at) const {
    if (q <= at.low) return 0.0f;
    const float topEdge = q >= at.high ? 1.0f : std::clamp((coverPower(q) - at.h) / topSoftness_, 0.0f, 1.0f);
    return at.bottom * smoothstep01(topEdge) * std::min(1.0f, 3.0f * q);
  }

  // The density d above 0 at the height h eroded by the erosion noise (fractalOfChannels of the detail
  // volume's texel).
  float eroded(float d, float h, float erosion) const {
    const float softness = std::clamp(c_.softness, 0.0f, 1.0f);
    const float m = (0.8f - 0.4f * softness) * (1.0f - 0.5f * d) * (0.4f * h + 0.6f);
    return std::clamp((d - (1.0f - erosion) * m) / std::max(0.001f, 1.0f - 0.6f * m), 0.0f, 1.0f);
  }

  // The scene window: a gap in the cover around its centre (clear inside half its size, fading out
  // to its size), less deep for thick layers with strong shadows.
  float windowFactor(float x, float y) const {
    const float size = c_.sceneWindow[2];
    const float dx = x - c_.sceneWindow[0], dy = y - c_.sceneWindow[1];
    const float open = smoothstep01((std::sqrt(dx * dx + dy * dy) - 0.5f * size) / (0.5f * size));
    return 1.0f - (1.0f - open) * (1.0f - 0.5f * std::clamp(c_.thickShadow, 0.0f, 1.0f));
  }

  // Optical depth of the cirrus shell along a unit direction.
  float cirrusDepth(const std::array<float, 3>& d, float octaves) const {
    if (!(c_.cirrus > 0.0f) || !(d[2] > 0.0f)) return 0.0f;
    const double t = distanceToSphere(d[2], kCirrusRadius);
    const float px = static_cast<float>(t * d[0]) - c_.cirrusWindOffset[0];
    const float py = static_cast<float>(t * d[1]) - c_.cirrusWindOffset[1];
    const float u = (c_.windCos * py + c_.windSin * px) / (6.0f * c_.extent) + c_.seedOffset[0];
    const float v = (c_.windSin * py - c_.windCos * px) / (1.5f * c_.extent) + c_.seedOffset[1];
    const float n = fractalOfChannels(v_.base(u / kBaseTile, v / kBaseTile, 0.73f), octaves);
    const float s = std::clamp((n - 0.45f) * 3.0f, 0.0f, 1.0f);
    return c_.cirrus * 0.35f * s * smoothstep01(d[2] / 0.08f);
  }

  // Transmittance along the sun direction from the point (x, y) of the cloud base plane through the
  // flat slab, in `steps` midpoint steps (the sun's height taken as at least 0.03), cirrus included.
  float columnTransmittance(float x, float y, const std::array<float, 3>& sun, int steps) const {
    float tau = cirrusDepth(sun, 4.0f);
    if (cumulus()) {
      const float sz = std::max(0.03f, sun[2]);
      const float length = thickness_ / sz;
      const float ds = length / static_cast<float>(steps);
      float depth = 0.0f;
      for (int i = 0; i < steps; ++i) {
        const float t = (static_cast<float>(i) + 0.5f) * ds;
        depth += density(x + sun[0] * t, y + sun[1] * t, t * sz / thickness_, 4.0f, 2.0f);
      }
      tau += depth * c_.sigma * ds;
    }
    return std::exp(-tau);
  }

 private:
  const CloudBakeConstants& c_;
  const Volumes& v_;
  float thickness_ = 1.0f, topSoftness_ = 0.04f, coverage_ = 0.0f;
};

}  // namespace kernels::clouds
