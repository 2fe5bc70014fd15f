// The seven kernels of the GPU cloud bake (cloud_bake.h): the noise volumes, the cloud-lit sky map
// with its ground, the backdrop in bands, and the cloud shadow map.

#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

#include "kernels/cloud_bake.h"
#include "kernels/cloud_density.h"
#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "platform/half_float.h"

namespace kernels {

namespace {

using clouds::CloudBakeConstants;
using clouds::CloudField;
using V = std::array<float, 3>;

constexpr float kPi = std::numbers::pi_v<float>;
// The most erosion octaves (channels of the detail volume) the sky's march reads.
constexpr int kErosionOctaves = 3;

// --- Noise ---------------------------------------------------------------------------------------

std::uint32_t mix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  return h ^ (h >> 16);
}

float fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

// Gradient noise over the 12 edge gradients whose lattice repeats every `period` cells on each axis;
// coordinates in cells.
float tiledNoise(float x, float y, float z, std::int32_t period, std::uint32_t seed) {
  static constexpr float g[12][3] = {{1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1},
                                     {1, 0, -1}, {-1, 0, -1}, {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1}};
  const float fx0 = std::floor(x), fy0 = std::floor(y), fz0 = std::floor(z);
  const auto ix = static_cast<std::int32_t>(fx0), iy = static_cast<std::int32_t>(fy0), iz = static_cast<std::int32_t>(fz0);
  const float fx = x - fx0, fy = y - fy0, fz = z - fz0;
  // Every period the volumes use is a power of two: a mask wraps it (two's complement takes the
  // negative cells round as the remainder would), without the divisions of a remainder.
  const bool power = period > 0 && (period & (period - 1)) == 0;
  const auto wrap = [period, power](std::int32_t i) {
    return static_cast<std::uint32_t>(power ? (i & (period - 1)) : ((i % period) + period) % period);
  };
  float corner[8];
  for (int c = 0; c < 8; ++c) {
    const int i = c & 1, j = (c >> 1) & 1, k = c >> 2;
    const std::uint32_t h =
        mix(wrap(ix + i) * 0x8da6b343u ^ wrap(iy + j) * 0xd8163841u ^ wrap(iz + k) * 0xcb1ab31fu ^ seed);
    const float* grad = g[h % 12];
    corner[c] = grad[0] * (fx - i) + grad[1] * (fy - j) + grad[2] * (fz - k);
  }
  const float u = fade(fx), v = fade(fy), w = fade(fz);
  const auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
  const float x00 = lerp(corner[0], corner[1], u), x10 = lerp(corner[2], corner[3], u);
  const float x01 = lerp(corner[4], corner[5], u), x11 = lerp(corner[6], corner[7], u);
  return lerp(lerp(x00, x10, v), lerp(x01, x11, v), w);
}

// A noise value stored in 0..1.
float stored(float value) { return std::clamp(0.5f + 0.6f * value, 0.0f, 1.0f); }
std::uint8_t unorm8(float v) { return static_cast<std::uint8_t>(std::lround(v * 255.0f)); }

// The four octaves of a volume texel: channel k has 4 x 2^k cells over the tile.
std::uint32_t octaveTexel(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t size, std::uint32_t seed) {
  std::uint32_t word = 0;
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::int32_t cells = 4 << k;
    const float scale = static_cast<float>(cells) / static_cast<float>(size);
    const float v = tiledNoise((x + 0.5f) * scale, (y + 0.5f) * scale, (z + 0.5f) * scale, cells, seed + 977u * k);
    word |= std::uint32_t{unorm8(stored(v))} << (8 * k);
  }
  return word;
}

template <typename Write>
void forGroupTexels(GroupId g, Write write) {
  for (std::uint32_t k = 0; k < 4; ++k) {
    for (std::uint32_t j = 0; j < 4; ++j) {
      for (std::uint32_t i = 0; i < 4; ++i) write(g.x * 4 + i, g.y * 4 + j, g.z * 4 + k);
    }
  }
}

void noiseBaseKernel(const DispatchContext& ctx, GroupId g) {
  const Texture3D base = ctx.texture3D(clouds::kNoiseBaseOutReg);
  const Texture3D broad = ctx.texture3D(clouds::kNoiseBroadOutReg);
  forGroupTexels(g, [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    if (x < base.width() && y < base.height() && z < base.depth()) {
      base.store(x, y, z, octaveTexel(x, y, z, base.width(), 0x51ed270bu));
    }
    if (x < broad.width() && y < broad.height() && z < broad.depth()) {
      const float scale = 4.0f / static_cast<float>(broad.width());
      const float fx = (x + 0.5f) * scale, fy = (y + 0.5f) * scale, fz = (z + 0.5f) * scale;
      const float v = (tiledNoise(fx, fy, fz, 4, 0x2545f491u) + 0.5f * tiledNoise(2 * fx, 2 * fy, 2 * fz, 8, 0x9e3779b9u)) /
                      1.5f;
      broad.store(x, y, z, static_cast<std::uint16_t>(std::lround(stored(v) * 65535.0f)));
    }
  });
}

void noiseDetailKernel(const DispatchContext& ctx, GroupId g) {
  const Texture3D detail = ctx.texture3D(clouds::kNoiseDetailOutReg);
  forGroupTexels(g, [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    if (x < detail.width() && y < detail.height() && z < detail.depth()) {
      detail.store(x, y, z, octaveTexel(x, y, z, detail.width(), 0x68e31da4u));
    }
  });
}

// --- The sky and the layer -----------------------------------------------------------------------

// The three volumes as the density reads them. The density reads the broad volume at one depth only,
// so the reader keeps that layer as a plane (the two slices around it, mixed as the trilinear read mixes
// them) and reads it bilinearly: the same values with a quarter of the taps.
struct VolumeReader {
  Texture3D baseVolume, detailVolume, broadVolume;
  Sampler3D sampler;
  std::vector<float> broadPlane;
  std::uint32_t planeWidth = 0, planeHeight = 0;

  void makeBroadPlane() {
    const std::uint32_t w = broadVolume.width(), h = broadVolume.height(), d = broadVolume.depth();
    const auto power = [](std::uint32_t n) { return n > 0 && (n & (n - 1)) == 0; };
    if (!broadVolume.usable() || !sampler.linear || !power(w) || !power(h) || !power(d) ||
        sampler.address != Sampler3D{}.address) {
      return;
    }
    const float z = clouds::kBroadDepth * static_cast<float>(d) - 0.5f;
    const float z0 = std::floor(z), mix = z - z0;
    const auto s0 = static_cast<std::uint32_t>(static_cast<std::int64_t>(z0) & (d - 1));
    const auto s1 = static_cast<std::uint32_t>((static_cast<std::int64_t>(z0) + 1) & (d - 1));
    broadPlane.resize(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        broadPlane[std::size_t{y} * w + x] =
            (1.0f - mix) * broadVolume.fetch(x, y, s0)[0] + mix * broadVolume.fetch(x, y, s1)[0];
      }
    }
    planeWidth = w;
    planeHeight = h;
  }

  std::array<float, 4> base(float u, float v, float w) const { return baseVolume.sample(sampler, u, v, w); }
  std::array<float, 4> detail(float u, float v, float w) const { return detailVolume.sample(sampler, u, v, w); }
  float broad(float u, float v, float w) const {
    if (w != clouds::kBroadDepth || broadPlane.empty() || !(std::abs(u) < 1.0e6f) || !(std::abs(v) < 1.0e6f)) {
      return broadVolume.sample(sampler, u, v, w)[0];
    }
    const float x = u * static_cast<float>(planeWidth) - 0.5f, y = v * static_cast<float>(planeHeight) - 0.5f;
    const float fx = std::floor(x), fy = std::floor(y);
    const float ax = x - fx, ay = y - fy;
    const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
    const std::size_t x0 = static_cast<std::size_t>(ix & (planeWidth - 1)), x1 = static_cast<std::size_t>((ix + 1) & (planeWidth - 1));
    const float* row0 = &broadPlane[static_cast<std::size_t>(iy & (planeHeight - 1)) * planeWidth];
    const float* row1 = &broadPlane[static_cast<std::size_t>((iy + 1) & (planeHeight - 1)) * planeWidth];
    const float upper = row0[x0] + (row0[x1] - row0[x0]) * ax, lower = row1[x0] + (row1[x1] - row1[x0]) * ax;
    return upper + (lower - upper) * ay;
  }
};

float perez(const std::array<float, 5>& p, float cosTheta, float gamma, float cosGamma) {
  return (1.0f + p[0] * std::exp(p[1] / cosTheta)) * (1.0f + p[2] * std::exp(p[3] * gamma) + p[4] * cosGamma * cosGamma);
}

constexpr float kThetaNodes[8] = {0, 2, 5, 10, 20, 35, 55, 90};
constexpr float kGammaNodes[11] = {0, 3, 8, 15, 25, 40, 60, 90, 120, 150, 180};

template <std::size_t N>
std::size_t upperNode(const float (&nodes)[N], float value) {
  std::size_t i = 1;
  while (i + 1 < N && value > nodes[i]) ++i;
  return i;
}

// What every group of a pass reads alike.
struct CloudSetup {
  explicit CloudSetup(const DispatchContext& ctx)
      : c(ctx.constants<CloudBakeConstants>(clouds::kConstantsReg)), field(c, reader) {
    reader.sampler = Sampler3D::of(ctx.staticSampler(0));
    if (ctx.bound(clouds::kNoiseBaseReg)) reader.baseVolume = ctx.texture3D(clouds::kNoiseBaseReg);
    if (ctx.bound(clouds::kNoiseDetailReg)) reader.detailVolume = ctx.texture3D(clouds::kNoiseDetailReg);
    if (ctx.bound(clouds::kNoiseBroadReg)) {
      reader.broadVolume = ctx.texture3D(clouds::kNoiseBroadReg);
      reader.makeBroadPlane();
    }
    for (int q = 0; q < 3; ++q) {
      const std::array<float, 4>& p = q == 0 ? c.perezLuminance : q == 1 ? c.perezX : c.perezY;
      perezCoefficients[q] = {p[0], p[1], p[2], p[3], c.perezE[q]};
    }
    sun = c.sunDirection;
    for (int o = 0; o < 3; ++o) orderScale[o] = std::ldexp(1.0f, -o);
    turbidity = std::clamp(std::isfinite(c.turbidity) ? c.turbidity : 2.5f, 1.7f, 10.0f);
    // The fade of the layer with distance: the CPU model's 300 km / turbidity, from the haze length.
    fadeLength = c.hazeLength * static_cast<float>(300000.0 / 35148.26175869121);
    if (!(fadeLength > 0.0f)) fadeLength = 300000.0f / turbidity;
    const float taps = c.quality[2];
    if (taps >= 1.0f && taps < 4.0f) {
      lightTaps = {0.12f, 0.5f};
      tapCount = 2;
    }
  }

  V skyRadiance(V d) const {
    const float cosGamma = std::clamp(d[0] * sun[0] + d[1] * sun[1] + d[2] * sun[2], -1.0f, 1.0f);
    const float gamma = std::acos(cosGamma);
    const float up = std::max(0.0f, d[2]);
    const float cosTheta = std::max(0.01f, up);
    float v[3];
    for (int q = 0; q < 3; ++q) {
      v[q] = c.zenith[q] * perez(perezCoefficients[q], cosTheta, gamma, cosGamma) / c.perezAtZenith[q];
    }
    const float y = std::max(0.0001f, v[2]);
    const float lum = std::max(0.0f, v[0]);
    const float X = v[1] / y * lum, Z = (1.0f - v[1] - v[2]) / y * lum;
    const float rgb[3] = {3.2406f * X - 1.5372f * lum - 0.4986f * Z, -0.9689f * X + 1.8758f * lum + 0.0415f * Z,
                          0.0557f * X - 0.2040f * lum + 1.0570f * Z};
    const float theta = std::clamp(std::acos(std::min(1.0f, up)) * (180.0f / kPi), 0.0f, 90.0f);
    const float gammaDeg = std::clamp(gamma * (180.0f / kPi), 0.0f, 180.0f);
    const std::size_t r1 = upperNode(kThetaNodes, theta), c1 = upperNode(kGammaNodes, gammaDeg);
    const std::size_t r0 = r1 - 1, c0 = c1 - 1;
    const float fv = (theta - kThetaNodes[r0]) / (kThetaNodes[r1] - kThetaNodes[r0]);
    const float fu = (gammaDeg - kGammaNodes[c0]) / (kGammaNodes[c1] - kGammaNodes[c0]);
    V out{};
    for (int k = 0; k < 3; ++k) {
      const float lo = c.correction[r0 * 11 + c0][k] + (c.correction[r0 * 11 + c1][k] - c.correction[r0 * 11 + c0][k]) * fu;
      const float hi = c.correction[r1 * 11 + c0][k] + (c.correction[r1 * 11 + c1][k] - c.correction[r1 * 11 + c0][k]) * fu;
      const float corr = lo + (hi - lo) * fv;
      out[k] = std::max(0.0f, rgb[k]) * c.channelScale[k] * std::max(0.0f, corr);
    }
    return out;
  }

  static float henyeyGreenstein(float g, float mu) {
    const float e = 1.0f + g * g - 2.0f * g * mu;
    return (1.0f - g * g) / (4.0f * kPi * e * std::sqrt(std::max(e, 1e-9f)));
  }

  double slabHeight(double x, double y, double z) const {
    const double r = std::sqrt(x * x + y * y + (z + clouds::kEarthRadius) * (z + clouds::kEarthRadius));
    return (r - clouds::kEarthRadius - c.base) / std::max(1.0, static_cast<double>(c.top) - c.base);
  }

  // The layer composited over the texel for the unit direction d (z above 0): footprint in radians,
  // jitter 0..1, the pass's quality values.
  void composite(V d, float footprint, float jitter, V& texel) const {
    if (!(d[2] > 0.0f)) return;
    const float stepFactor = c.quality[0] > 0.0f ? c.quality[0] : 1.0f;
    const float mostSteps = c.quality[1] > 0.0f ? c.quality[1] : 64.0f;
    const float mu = d[0] * sun[0] + d[1] * sun[1] + d[2] * sun[2];
    float phase[3];
    for (int o = 0; o < 3; ++o) {
      phase[o] = 0.8f * henyeyGreenstein(0.75f * orderScale[o], mu) + 0.2f * henyeyGreenstein(-0.25f * orderScale[o], mu);
    }
    // Cirrus.
    float tc = 1.0f;
    V cirrus{};
    const double tCirrus = clouds::distanceToSphere(d[2], clouds::kCirrusRadius);
    const float cirrusOctaves = std::clamp(
        std::log(1.5f * c.extent / std::max(1.0f, static_cast<float>(tCirrus) * footprint / std::max(0.03f, d[2]))) - 0.5f,
        1.0f, 4.0f);
    const float cirrusTau = field.cirrusDepth(d, cirrusOctaves);
    if (cirrusTau > 0.0f) {
      tc = std::exp(-cirrusTau);
      const float p = 0.7f * henyeyGreenstein(0.75f, mu) + 0.3f * henyeyGreenstein(0.1f, mu);
      for (int k = 0; k < 3; ++k) cirrus[k] = (p * c.cloudSunColour[k] + 0.9f * c.skyAmbient[k]) * (1.0f - tc);
    }
    // Cumulus.
    float haze = 0.0f, transmittance = 1.0f;
    V acc{};
    if (field.cumulus()) {
      const double t0 = clouds::distanceToSphere(d[2], clouds::kEarthRadius + c.base);
      const double t1 = clouds::distanceToSphere(d[2], clouds::kEarthRadius + c.top);
      haze = std::exp(-static_cast<float>((t1 + t0) * 0.5) / fadeLength);
      if (haze > 0.002f) {
        const float thickness = field.thickness();
        const float low = std::max(4.0f, std::floor(16.0f * stepFactor));
        const float high = std::max(low, std::min(std::floor(64.0f * stepFactor), mostSteps));
        const int steps = static_cast<int>(std::clamp(
            std::ceil(static_cast<float>(t1 - t0) * stepFactor / std::max(30.0f, 0.08f * c.extent)), low, high));
        const double ds = (t1 - t0) / steps;
        const float sunZ = std::max(0.0f, sun[2]), sz = std::max(0.05f, sun[2]);
        for (int j = 0; j < steps && transmittance > 0.003f; ++j) {
          const double t = (j + jitter) * ds + t0;
          const double px = t * d[0], py = t * d[1], pz = t * d[2];
          const auto h = static_cast<float>(slabHeight(px, py, pz));
          const float ce = d[2] * static_cast<float>(clouds::kEarthRadius / (clouds::kEarthRadius + c.base)) +
                           static_cast<float>(t / 12720000.0);
          const float size = std::max(0.6f * static_cast<float>(ds), static_cast<float>(t) * footprint / std::max(0.02f, ce));
          const float oct = std::clamp(std::log(c.extent / std::max(1.0f, size)) - 0.5f, 1.0f, 8.0f);
          const float detail = std::clamp(oct - 3.0f, 0.0f, static_cast<float>(kErosionOctaves));
          const float dens = field.density(static_cast<float>(px), static_cast<float>(py), h, std::min(oct, 4.0f), detail);
          if (!(dens > 0.0f)) continue;
          const float sigma = dens * c.sigma;
          const float len = std::min(3000.0f, std::max(0.0f, 1.0f - h) * thickness / sz + 150.0f);
          float tauS = 0.0f, previous = 0.0f;
          for (int k = 0; k < tapCount; ++k) {
            const float f = lightTaps[k];
            const double qx = px + f * len * sun[0], qy = py + f * len * sun[1], qz = pz + f * len * sun[2];
            const auto hq = static_cast<float>(slabHeight(qx, qy, qz));
            tauS += field.density(static_cast<float>(qx), static_cast<float>(qy), hq, std::min(oct, 4.0f), 0.0f) *
                    c.sigma * (f - previous) * len;
            previous = f;
          }
          float ms = 0.0f;
          for (int o = 0; o < 3; ++o) ms += std::exp(-tauS * kOrderDepth[o]) * kOrderWeight[o] * phase[o];
          const float hc = std::clamp(h, 0.0f, 1.0f);
          const float wGround = 0.6f * (1.0f - hc), wSky = 0.7f * hc + 0.3f;
          const float a = std::exp(-sigma * static_cast<float>(ds));
          const float wSun = (1.0f - 0.4f * std::exp(-150.0f * sigma)) * ms + 0.45f * (sunZ / kPi) / (1.0f + 0.1125f * tauS * sz);
          for (int k = 0; k < 3; ++k) {
            acc[k] += (wSky * c.skyAmbient[k] + wSun * c.cloudSunColour[k] + wGround * c.groundRadiance[k]) *
                      transmittance * (1.0f - a);
          }
          transmittance *= a;
        }
      }
    }
    const float rest = 1.0f - (1.0f - transmittance) * haze;
    for (int k = 0; k < 3; ++k) texel[k] = std::max(0.0f, (texel[k] * tc + cirrus[k]) * rest + acc[k] * haze);
  }

  static constexpr float kOrderDepth[3] = {1.0f, 0.4f, 0.16f};
  static constexpr float kOrderWeight[3] = {1.0f, 0.45f, 0.2025f};

  CloudBakeConstants c;
  VolumeReader reader;
  CloudField<VolumeReader> field;
  std::array<std::array<float, 5>, 3> perezCoefficients{};
  V sun{};
  float orderScale[3] = {1, 0.5f, 0.25f};
  float turbidity = 2.5f, fadeLength = 120000.0f;
  std::array<float, 4> lightTaps{0.06f, 0.16f, 0.34f, 0.7f};
  int tapCount = 4;
};

// The jitter of a texel, as the CPU bake makes it.
float texelJitter(std::uint32_t row, std::uint32_t column) {
  std::uint32_t h = (row * 0xd8163841u) ^ (column * 0x8da6b343u);
  h = ((h ^ 0xdd6b7a48u) ^ ((h ^ 0xdd6b7a48u) >> 16)) * 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  return static_cast<float>((h >> 8) ^ (h >> 24)) / 16777216.0f;
}

// The direction of a texel of a latitude-longitude image whose rows span `rowsPerPi` over pi.
V texelDirection(const CloudBakeConstants& c, std::uint32_t column, std::uint32_t row, float columns, float rowsPerPi) {
  const float theta = (static_cast<float>(row) + 0.5f) * kPi / rowsPerPi;
  const float phi = ((static_cast<float>(column) + 0.5f) / columns - 0.5f - c.environmentRotation / 360.0f) * 2.0f * kPi;
  return {std::cos(phi) * std::sin(theta), std::sin(phi) * std::sin(theta), std::cos(theta)};
}

using Float4 = std::array<float, 4>;

void mapKernel(const DispatchContext& ctx, GroupId g) {
  const CloudSetup& s = ctx.shared<CloudSetup>();
  const Buffer<Float4> map = ctx.buffer<Float4>(clouds::kEnvironmentReg);
  for (std::uint32_t j = 0; j < 16; ++j) {
    const std::uint32_t row = g.y * 16 + j;
    if (row >= clouds::kMapHeight / 2) continue;
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t column = g.x * 8 + i;
      if (column >= clouds::kMapWidth) continue;
      const V d = texelDirection(s.c, column, row, clouds::kMapWidth, clouds::kMapHeight);
      V texel = s.skyRadiance(d);
      s.composite(d, s.c.texelAngle > 0.0f ? s.c.texelAngle : kPi / 512.0f, texelJitter(row, column), texel);
      map.store(std::uint64_t{row} * clouds::kMapWidth + column, {texel[0], texel[1], texel[2], 1.0f});
    }
  }
}

void groundSumKernel(const DispatchContext& ctx, GroupId) {
  const CloudSetup& s = ctx.shared<CloudSetup>();
  const Buffer<Float4> map = ctx.buffer<Float4>(clouds::kEnvironmentReg);
  const Buffer<Float4> sums = ctx.buffer<Float4>(clouds::kGroundSumsReg);
  if (map.size() < std::uint64_t{clouds::kMapWidth} * clouds::kMapHeight || sums.size() < 3) return;
  double e[3] = {0, 0, 0};
  const double dPhi = 2.0 * std::numbers::pi / clouds::kMapWidth;
  for (std::uint32_t row = 0; row < clouds::kMapHeight / 2; ++row) {
    const double thetaLow = row * std::numbers::pi / clouds::kMapHeight;
    const double thetaHigh = (row + 1) * std::numbers::pi / clouds::kMapHeight;
    const double solidAngle = (std::cos(thetaLow) - std::cos(thetaHigh)) * dPhi;
    const double cosTheta = std::cos((row + 0.5) * std::numbers::pi / clouds::kMapHeight);
    const std::span<Float4> texels = map.span(std::uint64_t{row} * clouds::kMapWidth, clouds::kMapWidth);
    double rowSum[3] = {0, 0, 0};
    for (const Float4& t : texels) {
      for (int k = 0; k < 3; ++k) rowSum[k] += t[k];
    }
    for (int k = 0; k < 3; ++k) e[k] += rowSum[k] * cosTheta * solidAngle;
  }
  // The sun through the layer: a long march from the ground under the origin, faded with distance.
  const CloudBakeConstants& c = s.c;
  const V sun = c.sunDirection;
  const float height = std::max(0.0f, sun[2]);
  float transmittance = 1.0f;
  if (c.shadowsOn >= 0.5f && sun[2] > 0.0f) {
    transmittance = std::exp(-s.field.cirrusDepth(sun, 4.0f));
    if (s.field.cumulus()) {
      const double t0 = clouds::distanceToSphere(sun[2], clouds::kEarthRadius + c.base);
      const double t1 = clouds::distanceToSphere(sun[2], clouds::kEarthRadius + c.top);
      const double ds = (t1 - t0) / 64.0;
      double tau = 0.0;
      for (int i = 0; i < 64; ++i) {
        const double t = (i + 0.5) * ds + t0;
        const auto h = static_cast<float>(s.slabHeight(t * sun[0], t * sun[1], t * sun[2]));
        tau += s.field.density(static_cast<float>(t * sun[0]), static_cast<float>(t * sun[1]), h, 4.0f, 2.0f) * c.sigma * ds;
      }
      const float haze = std::exp(-static_cast<float>((t1 + t0) * 0.5) / s.fadeLength);
      transmittance *= 1.0f - haze * (1.0f - static_cast<float>(std::exp(-tau)));
    }
  }
  Float4 ground{0, 0, 0, 1};
  for (int k = 0; k < 3; ++k) {
    ground[k] = static_cast<float>((c.directSunColour[k] * height * transmittance + e[k]) * c.groundAlbedo / std::numbers::pi);
  }
  sums.store(clouds::kGroundIrradiance, {static_cast<float>(e[0]), static_cast<float>(e[1]), static_cast<float>(e[2]), 0.0f});
  sums.store(clouds::kGroundRadiance, ground);
  sums.store(clouds::kGroundSun, {transmittance, height, 0.0f, 0.0f});
}

void groundFillKernel(const DispatchContext& ctx, GroupId g) {
  const Buffer<Float4> map = ctx.buffer<Float4>(clouds::kEnvironmentReg);
  const Buffer<Float4> sums = ctx.buffer<Float4>(clouds::kGroundSumsReg);
  Float4 ground = sums.load(clouds::kGroundRadiance);
  ground[3] = 1.0f;
  for (std::uint32_t j = 0; j < 16; ++j) {
    const std::uint32_t row = g.y * 16 + j;
    if (row < clouds::kMapHeight / 2 || row >= clouds::kMapHeight) continue;
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t column = g.x * 8 + i;
      if (column < clouds::kMapWidth) map.store(std::uint64_t{row} * clouds::kMapWidth + column, ground);
    }
  }
}

// A shared-exponent word (9-bit mantissas, 5-bit exponent of bias 15) of an RGB value.
std::uint32_t packSharedExponentTexel(V rgb) {
  for (float& v : rgb) v = std::isfinite(v) && v > 0.0f ? std::min(v, 65408.0f) : 0.0f;
  const float m = std::max({rgb[0], rgb[1], rgb[2], 0x1p-16f});
  const auto e = static_cast<std::int32_t>(((std::bit_cast<std::uint32_t>(m) + 0x4000u) >> 23) & 0xffu);
  const float scale = std::ldexp(1.0f, 135 - e);
  std::uint32_t word = static_cast<std::uint32_t>(e - 111) << 27;
  for (int k = 0; k < 3; ++k) {
    const auto mantissa = static_cast<std::uint32_t>(std::nearbyint(rgb[k] * scale));
    word |= std::min(mantissa, 511u) << (9 * k);
  }
  return word;
}

// The spacing, in texels, of the lattice of an interactive backdrop group whose lowest row is `row`: the
// layer's finest noise (the finest erosion octave the march reads, the third channel of the detail
// volume, extent / 12.8) is smooth over far more than a texel near the zenith, so a group marches every
// 2nd, 4th or 8th texel of each axis and fills the rest bilinearly, keeping the spacing of neighbouring
// rays where they leave the slab under 0.15 of that noise's cell. The high-quality backdrop (step
// factor above 1) marches every texel.
std::uint32_t latticeStep(const CloudBakeConstants& c, std::uint32_t row, std::uint32_t width) {
  if (c.quality[0] > 1.0f) return 1;
  const float angle = 2.0f * kPi / static_cast<float>(width);
  const float up = std::cos((static_cast<float>(row) + 0.5f) * angle);
  if (!(up > 0.05f)) return 1;
  const double far = clouds::distanceToSphere(up, clouds::kEarthRadius + std::max(c.top, c.base + 1.0f));
  const double finestCells = 4 << (kErosionOctaves - 1);
  const double limit = 0.15 * c.extent * clouds::kDetailTile / finestCells;
  for (std::uint32_t step = 8; step > 1; step /= 2) {
    if (far * angle * step <= limit) return step;
  }
  return 1;
}

void backdropKernel(const DispatchContext& ctx, GroupId g) {
  const CloudSetup& s = ctx.shared<CloudSetup>();
  const Texture2D backdrop = ctx.texture(clouds::kBackdropReg);
  const Buffer<Float4> sums = ctx.buffer<Float4>(clouds::kGroundSumsReg);
  const CloudBakeConstants& c = s.c;
  const std::uint32_t width = std::min(c.imageWidth, backdrop.width());
  const std::uint32_t height = std::min(c.imageHeight, backdrop.height());
  const std::uint32_t end = std::min<std::uint64_t>(std::uint64_t{c.firstRow} + c.rowCount, height);
  const Float4 groundTexel = sums.load(clouds::kGroundRadiance);
  const V ground{groundTexel[0], groundTexel[1], groundTexel[2]};
  const float footprint = c.texelAngle > 0.0f ? c.texelAngle : 2.0f * kPi / static_cast<float>(std::max(width, 4u));
  const std::uint32_t first = g.x * 16, top = c.firstRow + g.y * 16;
  if (first >= width || top >= end) return;
  const auto texelAt = [&](std::uint32_t column, std::uint32_t row) {
    const V d = texelDirection(c, column, row, static_cast<float>(width), static_cast<float>(width / 2));
    V texel = ground;
    if (d[2] >= 0.0f) {
      texel = s.skyRadiance(d);
      s.composite(d, footprint, texelJitter(row, column), texel);
    }
    return texel;
  };
  const std::uint32_t n = std::min(16u, width - first);
  std::array<std::uint32_t, 16> words{};
  // The lattice's spacing and the group's lattice points (its last row and column shared with the next
  // groups'; columns wrap around the azimuth).
  const std::uint32_t step = width % 16 == 0 ? latticeStep(c, top + 16, width) : 1;
  if (step > 1) {
    const std::uint32_t cells = 16 / step;
    std::array<V, 81> lattice{};  // (16 / step + 1)^2 points: 81 at step 2
    for (std::uint32_t b = 0; b <= cells; ++b) {
      for (std::uint32_t a = 0; a <= cells; ++a) lattice[b * (cells + 1) + a] = texelAt((first + a * step) % width, top + b * step);
    }
    const float inverse = 1.0f / static_cast<float>(step);
    for (std::uint32_t j = 0; j < 16 && top + j < end; ++j) {
      const std::uint32_t b = j / step;
      const float fy = static_cast<float>(j % step) * inverse;
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t a = i / step;
        const float fx = static_cast<float>(i % step) * inverse;
        const V& p00 = lattice[b * (cells + 1) + a];
        const V& p10 = lattice[b * (cells + 1) + a + 1];
        const V& p01 = lattice[(b + 1) * (cells + 1) + a];
        const V& p11 = lattice[(b + 1) * (cells + 1) + a + 1];
        V texel;
        for (int k = 0; k < 3; ++k) {
          const float upper = p00[k] + (p10[k] - p00[k]) * fx, lower = p01[k] + (p11[k] - p01[k]) * fx;
          texel[k] = upper + (lower - upper) * fy;
        }
        words[i] = packSharedExponentTexel(texel);
      }
      backdrop.storeRow(first, top + j, words.data(), n);
    }
    return;
  }
  for (std::uint32_t j = 0; j < 16 && top + j < end; ++j) {
    for (std::uint32_t i = 0; i < n; ++i) words[i] = packSharedExponentTexel(texelAt(first + i, top + j));
    backdrop.storeRow(first, top + j, words.data(), n);
  }
}

void shadowKernel(const DispatchContext& ctx, GroupId g) {
  const CloudSetup& s = ctx.shared<CloudSetup>();
  const Texture2D shadow = ctx.texture(clouds::kShadowReg);
  const CloudBakeConstants& c = s.c;
  const float strength = std::clamp(c.shadowStrength, 0.0f, 1.0f);
  const float resolution = static_cast<float>(clouds::kShadowResolution);
  for (std::uint32_t j = 0; j < 8; ++j) {
    const std::uint32_t y = g.y * 8 + j;
    if (y >= shadow.height()) break;
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t x = g.x * 8 + i;
      if (x >= shadow.width()) break;
      const float wx = c.shadowOrigin[0] + ((static_cast<float>(x) + 0.5f) / resolution - 0.5f) * c.shadowExtent;
      const float wy = c.shadowOrigin[1] + ((static_cast<float>(y) + 0.5f) / resolution - 0.5f) * c.shadowExtent;
      const float t = s.field.columnTransmittance(wx, wy, c.sunDirection, clouds::kShadowSteps);
      shadow.store(x, y, platform::floatToHalf(1.0f - strength * (1.0f - t)));
    }
  }
}

}  // namespace

void addCloudKernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({"sky-clouds-noise-base", noiseBaseKernel, {4, 4, 4}, kBaseOnly});
  kernels.push_back({"sky-clouds-noise-detail", noiseDetailKernel, {4, 4, 4}, kBaseOnly});
  kernels.push_back({"sky-clouds-map", mapKernel, {8, 16, 1}, kBaseOnly});
  kernels.push_back({"sky-clouds-ground-sum", groundSumKernel, {1, 1, 1}, kBaseOnly});
  kernels.push_back({"sky-clouds-ground-fill", groundFillKernel, {8, 16, 1}, kBaseOnly});
  kernels.push_back({"sky-clouds-backdrop", backdropKernel, {16, 16, 1}, kBaseOnly});
  kernels.push_back({"sky-clouds-shadow", shadowKernel, {8, 8, 1}, kBaseOnly});
}

}  // namespace kernels
