/*
 * Models a cloudy sky on the CPU as a cumulus slab between two spheres about the Earth's centre
 * and a thin cirrus sheet on a third, both shaped by seeded gradient noise. The raw sky settings
 * are first clamped and turned into metres and extinction, then joined with the light of sun, sky
 * and ground. For a view ray the cirrus is sampled once and the slab is marched front to back,
 * which gives an attenuation and an added light that are applied to a sky texel in a separate
 * step. The lattice spacing repeats the march's choice of steps and octaves, so the two must
 * change together.
 */
#include "renderer/cloud_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "renderer/daylight_sky.h"
#include "renderer/sky_bake.h"
#include "renderer/sky_parameters.h"
#include "renderer/sky_sun.h"

CloudLayer cloudLayerParameters(const SkyParameters& p) {
  CloudLayer l;
  l.cloudsOn = p.cloudsOn;
  l.cloudCoverage = p.cloudCoverage;
  l.cloudDensity = p.cloudDensity;
  l.cloudAltitude = p.cloudAltitude;
  l.cloudThickness = p.cloudThickness;
  l.cloudScale = p.cloudScale;
  l.cloudSeed = p.cloudSeed;
  l.cloudSoftness = p.cloudSoftness;
  l.cloudCirrus = p.cloudCirrus;
  l.cloudWindDirection = p.cloudWindDirection;
  l.cloudWindSpeed = p.cloudWindSpeed;
  l.cloudOffsetX = p.cloudOffsetX;
  l.cloudOffsetY = p.cloudOffsetY;
  l.cloudTime = p.cloudTime;
  l.cloudShadowsOn = p.cloudShadowsOn;
  l.cloudShadowStrength = p.cloudShadowStrength;
  l.cloudSceneWindow = p.cloudSceneWindow;
  // NaN passes through clamp unchanged and its conversion to an integer is undefined, so it is
  // turned into seed 0 first. The limit of 1e6 keeps the conversion in range.
  const double seed = std::isnan(p.cloudSeed) ? 0.0 : std::round(std::clamp(static_cast<double>(p.cloudSeed), 0.0, 1e6));
  l.seedHash = 12345u + static_cast<std::uint32_t>(seed) * 0x9e3779b1u;
  // Heights are metres above the ground. The thickness of at least 20 m keeps top above base,
  // which slabHeight needs because it divides by their difference.
  l.base = std::clamp(static_cast<double>(p.cloudAltitude), 50.0, 20000.0);
  l.top = l.base + std::clamp(static_cast<double>(p.cloudThickness), 20.0, 8000.0);
  // The noise cell in metres: a scale of 2 gives 2000. It is at least 50, so the divisions by
  // extent hold.
  l.extent = std::clamp(static_cast<double>(p.cloudScale), 0.05, 50.0) * 1000.0;
  // Extinction per metre at density 1: a setting of 1 gives 0.04, so 100 m of full cloud has an
  // optical depth of 4.
  l.sigma = std::clamp(static_cast<double>(p.cloudDensity), 0.0, 4.0) * 0.04;
  // Runs from 0.04 to 0.40 and so can serve as a divisor in cumulusDensity.
  l.topSoftness = std::clamp(static_cast<double>(p.cloudSoftness), 0.0, 1.0) * 0.36 + 0.04;
  // Direction 0 moves the clouds along +y and 90 along +x. The noise subtracts the offset from its
  // coordinates, which carries the pattern with the wind.
  const double w = static_cast<double>(p.cloudWindDirection) * std::numbers::pi / 180.0;
  const double travel = static_cast<double>(p.cloudWindSpeed) * p.cloudTime;
  l.windOffset = {p.cloudOffsetX + std::sin(w) * travel, p.cloudOffsetY + std::cos(w) * travel};
  return l;
}

namespace {
namespace cloud_layer_local {

// Rays start on this sphere at the origin with z up, so the centre lies at z = -kEarthRadius. The
// cirrus sphere is 8000 m above it.
constexpr double kEarthRadius = 6360000.0;
constexpr double kCirrusRadius = 6368000.0;

// Integer cell coordinates wrap modulo 2^32, as the hashes expect.
std::uint32_t cellOf(double v) { return static_cast<std::uint32_t>(static_cast<std::int64_t>(v)); }

// Each step can be undone, so different inputs stay different. The last fold of the high bits into
// the low ones is left to the callers, which pick a gradient from the low bits.
std::uint32_t mixHash(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  return h;
}

// Its first and second derivatives are zero at 0 and 1, which keeps the noise smooth across cell
// borders.
double fade(double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }
double lerp(double a, double b, double t) { return a + (b - a) * t; }
// Does not clamp: t must already lie in 0..1.
double smoothstep01(double t) { return t * t * (3.0 - 2.0 * t); }

// Distance from the origin along the upward unit direction to the sphere of the given radius about
// the Earth's centre.
double distanceToSphere(double dz, double radius) {
  // The positive root of t^2 + 2bt = radius^2 - kEarthRadius^2, with the difference of squares
  // factored to keep precision. For a sphere 1000 m up, dz = 1 gives 1000 m and dz = 0 about 112.8
  // km.
  const double b = kEarthRadius * dz;
  return std::sqrt(std::max(0.0, b * b + (radius - kEarthRadius) * (radius + kEarthRadius))) - b;
}

// Height of a world point as a fraction of the cumulus slab.
double slabHeight(const CloudLayer& l, double x, double y, double z) {
  // Measured from the Earth's centre, so the slab curves down towards the horizon. The result is 0
  // at the base and 1 at the top, and it is not clamped: cumulusDensity rejects what lies outside.
  const double zc = z + kEarthRadius;
  return (std::sqrt(x * x + y * y + zc * zc) - kEarthRadius - l.base) / (l.top - l.base);
}

// The share of the cloud still seen through the air, taken at the middle of the ray's path in the
// slab. Turbidity 3 gives a falloff length of 100 km, so a middle distance of 50 km leaves
// exp(-0.5), about 0.61.
double hazeFactor(double t0, double t1, double turbidity) {
  const double b = std::clamp(turbidity, 1.7, 10.0);
  return std::exp(-(t1 + t0) * 0.5 / (300000.0 / b));
}

// Normalised over the sphere. mu is the cosine between view and sun direction, so a positive g
// brightens the cloud around the sun. e * sqrt(e) is e^1.5.
double henyeyGreenstein(double g, double mu) {
  const double e = 1.0 + g * g - 2.0 * g * mu;
  return (1.0 - g * g) / (4.0 * std::numbers::pi * e * std::sqrt(std::max(e, 1e-9)));
}

// Octaves of halving amplitude, a fractional count weighting the last octave by its fraction; octave(i)
// returns the noise of octave i and moves the coordinates on to the next. The weighted mean mapped
// to 0..1.
template <typename Octave>
double fractalSum(double octaves, Octave octave) {
  // A count of 2.5 runs three octaves with the weights 1, 0.5 and 0.125. Since octave(i) moves the
  // coordinates, the calls must stay in ascending order, one per octave.
  const int n = static_cast<int>(std::ceil(std::max(octaves, 1.0)));
  double sum = 0.0;
  double total = 0.0;
  double a = 1.0;
  for (int i = 0; i < n; ++i) {
    const double weight = a * std::clamp(octaves - i, 0.0, 1.0);
    sum += weight * octave(i);
    total += weight;
    a *= 0.5;
  }
  return std::clamp(sum * 0.5 / std::max(total, 1e-9) + 0.5, 0.0, 1.0);
}

// The layer keeps the coverage as it was set, so code that needs it in 0..1 goes through here.
double coverageOf(const CloudLayer& l) { return std::clamp(static_cast<double>(l.cloudCoverage), 0.0, 1.0); }

// The 16 gradients of the plane noise, (cos a, sin a) with a = (k + 0.5) pi / 8, worked out once.
struct PlaneGradients {
  std::array<double, 16> c, s;
};
// Filled during dynamic initialisation, so the noise must not be relied on by static initialisers
// of other source files. The half step keeps the gradients off the axes.
const PlaneGradients kPlaneGradients = [] {
  PlaneGradients g{};
  for (std::uint32_t k = 0; k < 16; ++k) {
    const double a = (static_cast<double>(k) + 0.5) * std::numbers::pi / 8.0;
    g.c[k] = std::cos(a);
    g.s[k] = std::sin(a);
  }
  return g;
}();

// The rotation between the octaves of fbm2.
const double kOctaveCos = std::cos(0.6435);
// The angle is about 36.87 degrees, so cosine and sine are close to 0.8 and 0.6, the factors
// cumulusDensity writes out for its own octaves.
const double kOctaveSin = std::sin(0.6435);

}  // namespace cloud_layer_local
}  // namespace

double gradientNoise2(double x, double y, std::uint32_t seed) {
  const double fx0 = std::floor(x);
  const double fy0 = std::floor(y);
  const std::uint32_t ix = cloud_layer_local::cellOf(fx0);
  const std::uint32_t iy = cloud_layer_local::cellOf(fy0);
  const double fx = x - fx0;
  const double fy = y - fy0;
  const std::uint32_t s = seed * 0xcb1ab31fu + 0x9e3779b9u;
  double v[2][2];
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (std::uint32_t j = 0; j < 2; ++j) {
      // The corner index is added in wrapping unsigned arithmetic, so neighbouring cells hash a
      // shared corner alike. Without that the noise would jump at cell borders.
      const std::uint32_t h = cloud_layer_local::mixHash(((ix + i) * 0x8da6b343u) ^ ((iy + j) * 0xd8163841u) ^ s);
      const std::uint32_t k = (h ^ (h >> 16)) & 15u;
      v[i][j] = cloud_layer_local::kPlaneGradients.c[k] * (fx - i) + cloud_layer_local::kPlaneGradients.s[k] * (fy - j);
    }
  }
  const double u = cloud_layer_local::fade(fx);
  const double w = cloud_layer_local::fade(fy);
  // Unit gradients in the plane reach at most sqrt(1/2), so this factor stretches the result to
  // -1..1.
  return cloud_layer_local::lerp(cloud_layer_local::lerp(v[0][0], v[1][0], u), cloud_layer_local::lerp(v[0][1], v[1][1], u), w) * 1.41421356;
}

// Each octave has its own seed and is turned, scaled by 2.03 and shifted, so that the lattices do
// not line up. The new x is held in nx because y still needs the old one.
double fbm2(double x, double y, double octaves, std::uint32_t seed) {
  const double co = cloud_layer_local::kOctaveCos;
  const double si = cloud_layer_local::kOctaveSin;
  return cloud_layer_local::fractalSum(octaves, [&](int i) {
    const double n = gradientNoise2(x, y, seed + 101u * static_cast<std::uint32_t>(i));
    const double nx = (co * x - si * y) * 2.03 + 17.1;
    y = (si * x + co * y) * 2.03 - 9.7;
    x = nx;
    return n;
  });
}

double gradientNoise3(double x, double y, double z, std::uint32_t seed) {
  // The directions to the edge midpoints of a cube. They have length sqrt(2), and the result is
  // not scaled afterwards as it is in the plane noise.
  static constexpr double kGradients[12][3] = {{1, 1, 0},  {-1, 1, 0},  {1, -1, 0}, {-1, -1, 0},
                                               {1, 0, 1},  {-1, 0, 1},  {1, 0, -1}, {-1, 0, -1},
                                               {0, 1, 1},  {0, -1, 1},  {0, 1, -1}, {0, -1, -1}};
  const double fx0 = std::floor(x);
  const double fy0 = std::floor(y);
  const double fz0 = std::floor(z);
  const std::uint32_t ix = cloud_layer_local::cellOf(fx0);
  const std::uint32_t iy = cloud_layer_local::cellOf(fy0);
  const std::uint32_t iz = cloud_layer_local::cellOf(fz0);
  const double fx = x - fx0;
  const double fy = y - fy0;
  const double fz = z - fz0;
  double v[2][2][2];
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (std::uint32_t j = 0; j < 2; ++j) {
      for (std::uint32_t k = 0; k < 2; ++k) {
        const std::uint32_t d = iz + k;
        std::uint32_t h = ((d * 0x85ebca6bu) ^ seed) * 0xcb1ab31fu + 0x9e3779b9u;
        h ^= ((iy + j) ^ (d * 0x9e3779b1u)) * 0xd8163841u;
        h ^= (ix + i) * 0x8da6b343u;
        h = cloud_layer_local::mixHash(h);
        const double* g = kGradients[(h ^ (h >> 16)) % 12u];
        v[i][j][k] = g[0] * (fx - i) + g[1] * (fy - j) + g[2] * (fz - k);
      }
    }
  }
  const double u = cloud_layer_local::fade(fx);
  const double w = cloud_layer_local::fade(fy);
  const double t = cloud_layer_local::fade(fz);
  const double z0 = cloud_layer_local::lerp(cloud_layer_local::lerp(v[0][0][0], v[1][0][0], u), cloud_layer_local::lerp(v[0][1][0], v[1][1][0], u), w);
  const double z1 = cloud_layer_local::lerp(cloud_layer_local::lerp(v[0][0][1], v[1][0][1], u), cloud_layer_local::lerp(v[0][1][1], v[1][1][1], u), w);
  return cloud_layer_local::lerp(z0, z1, t);
}

// Density 0..1 at height fraction h. A detail of 0 leaves out both the warp and the erosion, which
// is the cheap form the march uses towards the sun. The negated test also turns a NaN height into
// 0.
double cumulusDensity(const CloudLayer& l, double x, double y, double h, double octaves, double detail) {
  if (!(h >= 0.0 && h <= 1.0)) return 0.0;
  const double thickness = l.top - l.base;
  if (detail > 0.0) {
    const double s = 1.3 / l.extent;
    const double u = (x - l.windOffset[0]) * s;
    const double v = (y - l.windOffset[1]) * s;
    const double w = thickness * h * s;
    // The sideways warp grows with height, so bases stay in place while tops billow. With an
    // extent of 2000 m and h = 0.5 the amplitude is 220 m.
    const double a = l.extent * 0.22 * h;
    x += a * gradientNoise3(u + 7.1, v - 3.3, w, l.seedHash ^ 0x68e31da4u);
    y += a * gradientNoise3(u - 11.7, v + 5.9, w + 17.3, l.seedHash ^ 0xb5297a4du);
  }
  // Stretches the contrast about the middle, as fractal sums gather near 0.5: 0.6 becomes 0.74.
  const double n =
      (fbm2((x - l.windOffset[0]) / l.extent, (y - l.windOffset[1]) / l.extent, octaves, l.seedHash) - 0.5) * 2.4 +
      0.5;
  const double cv = cloud_layer_local::coverageOf(l);
  // Coverage sets the threshold the noise must pass. With coverage 0.4 and n = 0.8, q is (0.8 -
  // 0.6) / 0.4 = 0.5. The floor of 0.08 keeps small coverages from giving hard edges.
  const double q = cv == 0.0 ? 0.0 : std::clamp((std::clamp(n, 0.0, 1.0) - (1.0 - cv)) / std::max(0.08, cv), 0.0, 1.0);
  if (q == 0.0) return 0.0;
  const double softness = l.cloudSoftness;
  // The density rises from the base over the lowest 5 percent of the slab at softness 0 and over
  // 20 percent at softness 1.
  const double bottom = std::clamp(h / (0.15 * softness + 0.05), 0.0, 1.0);
  // q^0.65 lies between q and sqrt(q) (q is at most 1), and every rounding here keeps that order:
  // where q alone fills the top edge, or sqrt(q) leaves none, the power is not needed.
  double topEdge = 1.0;
  // A weaker q gives a lower cloud: q = 0.5 ends at h = 0.5^0.65, about 0.64, and with topSoftness
  // 0.22 the edge is full up to about 0.42.
  if (q - h < l.topSoftness) {
    topEdge = std::sqrt(q) * (1.0 + 1e-9) < h ? 0.0 : std::clamp((std::pow(q, 0.65) - h) / l.topSoftness, 0.0, 1.0);
  }
  const double dens = cloud_layer_local::smoothstep01(bottom) * cloud_layer_local::smoothstep01(topEdge) * std::min(1.0, 3.0 * q);
  if (!(dens > 0.0)) return 0.0;
  if (!(detail > 0.0)) return dens;

  const double s = 3.2 / l.extent;
  double u = (x - l.windOffset[0]) * s + 31.4;
  double v = (y - l.windOffset[1]) * s - 12.9;
  double w = thickness * s * h;
  // Erosion noise with a first cell of extent / 3.2. The octaves turn in the horizontal plane,
  // while w is scaled and shifted alone.
  const double noise = cloud_layer_local::fractalSum(detail, [&](int i) {
    const double n = gradientNoise3(u, v, w, (l.seedHash ^ 0x5bd1e995u) + 131u * static_cast<std::uint32_t>(i));
    w = 2.01 * w + 7.7;
    const double nu = (0.8 * u - 0.6 * v) * 2.01 + 5.3;
    v = (0.6 * u + 0.8 * v) * 2.01 - 3.1;
    u = nu;
    return n;
  });
  // Erosion bites hardest where the cloud is thin and high. With softness, dens and h all 0.5, m
  // is 0.36, and a noise of 0.5 lowers the density from 0.5 to about 0.41.
  const double m = (0.8 - 0.4 * softness) * (1.0 - 0.5 * dens) * (0.4 * h + 0.6);
  return std::clamp((dens - (1.0 - noise) * m) / std::max(0.001, 1.0 - 0.6 * m), 0.0, 1.0);
}

// One sample where the ray meets the cirrus sphere, taken as the optical depth of a thin sheet.
// Directions at or below the horizon give 0.
double cirrusOpticalDepth(const CloudLayer& l, const std::array<double, 3>& d, double octaves) {
  if (!(l.cloudCirrus > 0.0f) || !(d[2] > 0.0)) return 0.0;
  const double t = cloud_layer_local::distanceToSphere(d[2], cloud_layer_local::kCirrusRadius);
  const double a = static_cast<double>(l.cloudWindDirection) * std::numbers::pi / 180.0;
  const double px = t * d[0] - 1.6 * l.windOffset[0];
  const double py = t * d[1] - 1.6 * l.windOffset[1];
  // u runs along the wind and v across it. The cell is four times longer in u, which draws the
  // noise out into streaks.
  const double u = (std::cos(a) * py + std::sin(a) * px) / (6.0 * l.extent);
  const double v = (std::sin(a) * py - std::cos(a) * px) / (1.5 * l.extent);
  const double n = fbm2(u, v, octaves, l.seedHash ^ 0x27d4eb2du);
  // Noise up to 0.45 leaves clear sky, and from about 0.78 the sheet is full. At n = 0.6 and
  // cirrus 1 the depth is 0.35 * 0.45, about 0.16, before the fade towards the horizon on the next
  // line.
  const double s = std::clamp((n - 0.45) * 3.0, 0.0, 1.0);
  const double e = std::clamp(d[2] / 0.08, 0.0, 1.0);
  return static_cast<double>(l.cloudCirrus) * 0.35 * s * cloud_layer_local::smoothstep01(e);
}

// The fraction of light that passes both layers along d. The slab is summed at the midpoints of 32
// equal steps, and directions at or below the horizon count as clear.
double cloudTransmittance(const CloudLayer& l, const std::array<double, 3>& d, double turbidity) {
  if (!(d[2] > 0.0)) return 1.0;
  const double tc = std::exp(-cirrusOpticalDepth(l, d, 5.0));
  if (!(cloud_layer_local::coverageOf(l) > 0.0) || !(l.sigma > 0.0)) return tc;
  const double t0 = cloud_layer_local::distanceToSphere(d[2], cloud_layer_local::kEarthRadius + l.base);
  const double t1 = cloud_layer_local::distanceToSphere(d[2], cloud_layer_local::kEarthRadius + l.top);
  const double ds = (t1 - t0) / 32.0;
  double tau = 0.0;
  for (int i = 0; i < 32; ++i) {
    const double t = (i + 0.5) * ds + t0;
    const double px = t * d[0];
    const double py = t * d[1];
    const double h = cloud_layer_local::slabHeight(l, px, py, t * d[2]);
    tau += cumulusDensity(l, px, py, h, 6.0, 2.0) * l.sigma * ds;
  }
  const double haze = cloud_layer_local::hazeFactor(t0, t1, turbidity);
  // Haze weakens the cumulus: an opaque cloud with haze 0.9 still lets a tenth of the cirrus
  // transmittance through.
  return tc * (1.0 - haze * (1.0 - std::exp(-tau)));
}

// The elevation is held at 0.5 degrees or more, so d[2] stays positive and a sun below the horizon
// is still traced through the clouds on a long slanting path.
std::array<double, 3> cloudSunDirection(double azimuthDegrees, double elevationDegrees) {
  const double az = azimuthDegrees * std::numbers::pi / 180.0;
  const double el = std::clamp(elevationDegrees, 0.5, 90.0) * std::numbers::pi / 180.0;
  return {std::cos(az) * std::cos(el), std::sin(az) * std::cos(el), std::sin(el)};
}

CloudLighting cloudLighting(const SkyParameters& p, const DaylightSky& sky) {
  CloudLighting out;
  out.layer = cloudLayerParameters(p);
  out.sun = skySunColour(p);
  out.sunDirection = sky.sunDirection();
  out.turbidity = p.turbidity;
  // A given sun colour affects the ground light below, while the clouds themselves are lit by
  // out.sun.
  out.sunEffective =
      p.sunColourGiven ? std::array<double, 3>{p.sunColour[0], p.sunColour[1], p.sunColour[2]} : out.sun;
  out.sunTransmittance = 1.0;
  if (p.cloudsOn && p.cloudShadowsOn) {
    out.sunTransmittance = std::clamp(
        cloudTransmittance(out.layer, cloudSunDirection(p.sunAzimuth, p.sunElevation), p.turbidity), 0.0, 1.0);
  }
  out.sunHeight = out.sunDirection[2] > 0.0 ? out.sunDirection[2] : 0.0;
  const std::array<double, 3> e = skyHorizontalIrradiance(sky, p.environmentRotation);
  for (int c = 0; c < 3; ++c) {
    // The even sky radiance that would give this irradiance on a horizontal plane.
    out.ambient[c] = e[c] / std::numbers::pi;
    // Diffuse reflection: irradiance times albedo over pi, with the sun dimmed by the clouds in
    // front of it and the sky counted at 0.6.
    out.ground[c] = (out.sunHeight * out.sunEffective[c] * out.sunTransmittance + 0.6 * e[c]) * p.groundAlbedo /
                    std::numbers::pi;
  }
  return out;
}

namespace {
namespace cloud_layer_local {

// The optical depth and the weight of the scattering orders 0, 1 and 2: 0.4^o and 0.45^o.
const std::array<double, 3> kOrderDepth{std::pow(0.4, 0), std::pow(0.4, 1), std::pow(0.4, 2)};
const std::array<double, 3> kOrderWeight{std::pow(0.45, 0), std::pow(0.45, 1), std::pow(0.45, 2)};

}  // namespace cloud_layer_local
}  // namespace

// Leaves the texel untouched at or below the horizon. The effect does not depend on the texel, so
// it can also be worked out apart and applied later.
void cloudComposite(const CloudLighting& s, const std::array<double, 3>& d, double phi, double jitter, float* texel,
                    double k) {
  if (!(d[2] > 0.0)) return;
  applyCloudLayerEffect(cloudLayerEffect(s, d, phi, jitter, k), texel);
}

// The cirrus is placed behind the cumulus: the sky is first dimmed and lit by the cirrus, and rest
// and light of the cumulus then act on that sum.
void applyCloudLayerEffect(const CloudLayerEffect& e, float* texel) {
  for (int c = 0; c < 3; ++c) {
    texel[c] = static_cast<float>(std::max(0.0, (texel[c] * e.cirrusTransmittance + e.cirrus[c]) * e.rest + e.light[c]));
  }
}

// phi times distance gives the width a ray covers, k scales the number of steps, and jitter places
// the sample within each step. d[2] must be positive, which cloudComposite checks for its own
// calls.
CloudLayerEffect cloudLayerEffect(const CloudLighting& s, const std::array<double, 3>& d, double phi, double jitter,
                                  double k) {
  const CloudLayer& l = s.layer;
  const double mu = d[0] * s.sunDirection[0] + d[1] * s.sunDirection[1] + d[2] * s.sunDirection[2];
  std::array<double, 3> phase{};
  for (int o = 0; o < 3; ++o) {
    // Each scattering order halves the asymmetry, from 0.75 and -0.25 to 0.375 and -0.125, so
    // later orders spread more evenly.
    const double so = std::ldexp(1.0, -o);
    phase[o] = 0.8 * cloud_layer_local::henyeyGreenstein(0.75 * so, mu) + 0.2 * cloud_layer_local::henyeyGreenstein(-0.25 * so, mu);
  }

  double tc = 1.0;
  std::array<double, 3> cirrus{};
  {
    const double t = cloud_layer_local::distanceToSphere(std::max(0.0, d[2]), cloud_layer_local::kCirrusRadius);
    // Drops octaves finer than the ray's footprint on the sheet. With extent 2000, t = 10000, phi
    // = 0.001 and d[2] = 0.8 the footprint is 12.5 m, and ln(3000 / 12.5) - 0.5 gives about 5
    // octaves.
    const double oct =
        std::clamp(std::log(1.5 * l.extent / std::max(1.0, t * phi / std::max(0.03, d[2]))) - 0.5, 1.0, 6.0);
    const double tau = cirrusOpticalDepth(l, d, oct);
    if (tau > 0.0) {
      tc = std::exp(-tau);
      const double p = 0.7 * cloud_layer_local::henyeyGreenstein(0.75, mu) + 0.3 * cloud_layer_local::henyeyGreenstein(0.1, mu);
      for (int c = 0; c < 3; ++c) cirrus[c] = (p * s.sun[c] + 0.9 * s.ambient[c]) * (1.0 - tc);
    }
  }

  double haze = 0.0;
  double transmittance = 1.0;
  std::array<double, 3> acc{};
  if (cloud_layer_local::coverageOf(l) > 0.0 && l.sigma > 0.0) {
    const double t0 = cloud_layer_local::distanceToSphere(d[2], cloud_layer_local::kEarthRadius + l.base);
    const double t1 = cloud_layer_local::distanceToSphere(d[2], cloud_layer_local::kEarthRadius + l.top);
    haze = cloud_layer_local::hazeFactor(t0, t1, s.turbidity);
    // Both outputs of the march are scaled by haze, so below this limit it would change next to
    // nothing and is skipped.
    if (haze > 0.002) {
      const double thickness = l.top - l.base;
      // Aims at steps of 8 percent of the extent, at least 30 m. With extent 2000 and k = 1 a path
      // of 3200 m takes 20 steps.
      const int steps = std::clamp(static_cast<int>(std::ceil((t1 - t0) * k / std::max(30.0, 0.08 * l.extent))),
                                   static_cast<int>(16.0 * k), static_cast<int>(64.0 * k));
      const double ds = (t1 - t0) / steps;
      const double sunZ = std::max(0.0, s.sunDirection[2]);
      const double sz = std::max(0.05, s.sunDirection[2]);
      for (int j = 0; j < steps && transmittance > 0.003; ++j) {
        const double t = (j + jitter) * ds + t0;
        const std::array<double, 3> p{t * d[0], t * d[1], t * d[2]};
        const double h = cloud_layer_local::slabHeight(l, p[0], p[1], p[2]);
        // Approximates the ray's cosine to the local vertical, which grows with distance as the
        // Earth curves away. A low cosine widens the footprint in the next line.
        const double ce = d[2] * cloud_layer_local::kEarthRadius / (cloud_layer_local::kEarthRadius + l.base) + t / 12720000.0;
        const double size = std::max(0.6 * ds, t * phi / std::max(0.02, ce));
        // Octaves follow the larger of step and footprint. A 160 m step gives a size of 96 m and
        // about 2.5 octaves at extent 2000. Detail starts above 3 octaves, so coarse samples skip
        // warp and erosion.
        const double oct = std::clamp(std::log(l.extent / std::max(1.0, size)) - 0.5, 1.0, 8.0);
        const double detail = std::clamp(oct - 3.0, 0.0, 3.0);
        const double dens = cumulusDensity(l, p[0], p[1], h, oct, detail);
        if (!(dens > 0.0)) continue;
        const double sigma = dens * l.sigma;

        // The way to the top of the slab along the sun direction plus 150 m, capped at 3000 m. The
        // floor in sz bounds it for a low sun.
        const double len = std::min(3000.0, std::max(0.0, 1.0 - h) * thickness / sz + 150.0);
        double tauS = 0.0;
        double previous = 0.0;
        for (const double f : {0.06, 0.16, 0.34, 0.7}) {
          const double qx = p[0] + f * len * s.sunDirection[0];
          const double qy = p[1] + f * len * s.sunDirection[1];
          const double qz = p[2] + f * len * s.sunDirection[2];
          const double hq = cloud_layer_local::slabHeight(l, qx, qy, qz);
          // Each sample stands for the stretch since the previous one, so the stretches lengthen
          // away from the point: 0.06, 0.10, 0.18 and 0.36 of len.
          tauS += cumulusDensity(l, qx, qy, hq, std::min(4.0, oct), 0.0) * l.sigma * (f - previous) * len;
          previous = f;
        }
        double ms = 0.0;
        // Higher orders see less depth and so light the deep cloud. At tauS = 5 order 0 passes
        // about 0.007, while order 2 still gives 0.45 * 0.2025, about 0.09, before the phase.
        for (int o = 0; o < 3; ++o) ms += std::exp(-tauS * cloud_layer_local::kOrderDepth[o]) * cloud_layer_local::kOrderWeight[o] * phase[o];

        const double hc = std::clamp(h, 0.0, 1.0);
        // Ground light counts most at the base and fades to nothing at the top, while the sky
        // weight rises from 0.3 to 1.
        const double wGround = 0.6 * (1.0 - hc);
        const double wSky = 0.7 * hc + 0.3;
        const double a = std::exp(-sigma * ds);
        // The first factor darkens thin cloud, from 0.6 near zero density to almost 1 at sigma
        // 0.04. The second term is direction-free sunlight that falls off slowly with depth.
        const double wSun = (1.0 - 0.4 * std::exp(-150.0 * sigma)) * ms +
                            0.45 * (sunZ / std::numbers::pi) / (1.0 + 0.1125 * tauS * sz);
        for (int c = 0; c < 3; ++c) {
          // Uses the transmittance in front of this step, so it must be lowered after the sum and
          // not before.
          acc[c] += (wSky * s.ambient[c] + wSun * s.sun[c] + wGround * s.ground[c]) * transmittance * (1.0 - a);
        }
        transmittance *= a;
      }
    }
  }

  CloudLayerEffect effect;
  effect.cirrusTransmittance = tc;
  effect.cirrus = cirrus;
  // Fades the cumulus into the sky behind it: an opaque cloud with haze 0.6 keeps 0.4 of the
  // background and 0.6 of its own light.
  effect.rest = 1.0 - (1.0 - transmittance) * haze;
  for (int c = 0; c < 3; ++c) effect.light[c] = acc[c] * haze;
  return effect;
}

namespace {
namespace cloud_layer_local {

// The cell of the finest octave of a fractal sum of `octaves` octaves whose first has the cell `first`
// and whose frequency grows by `growth` per octave.
double finestCell(double first, double octaves, double growth) {
  // The first octave has the cell itself, so three octaves from 2000 m at growth 2.03 end at 2000
  // / 2.03^2, about 485 m.
  return first / std::pow(growth, std::ceil(std::max(octaves, 1.0)) - 1.0);
}

}  // namespace cloud_layer_local
}  // namespace

// How many rays apart the effect may be sampled, as a power of two, for directions whose d[2] lies
// between lower and upper. A band that touches the horizon or is reversed gives 1. With neither
// cloud layer present the ratio stays infinite, and doubling goes on until most is reached.
int cloudLatticeSpacing(const CloudLighting& s, double upper, double lower, double phi, double k, int most) {
  const CloudLayer& l = s.layer;
  if (!(lower > 0.0) || !(upper >= lower)) return 1;
  // The smallest cell the march and the cirrus read, against the largest spacing of neighbouring rays.
  double ratio = std::numeric_limits<double>::infinity();
  if (cloud_layer_local::coverageOf(l) > 0.0 && l.sigma > 0.0) {
    // The most octaves come where the march's samples are nearest (upper, entering the slab); the
    // widest spacing where the rays leave it lowest.
    const double t0 = cloud_layer_local::distanceToSphere(upper, cloud_layer_local::kEarthRadius + l.base);
    const double t1 = cloud_layer_local::distanceToSphere(upper, cloud_layer_local::kEarthRadius + l.top);
    // The same step, size and octave formulas as in cloudLayerEffect. If they differed, the cell
    // found here would not be the finest one the march reads.
    const int steps = std::clamp(static_cast<int>(std::ceil((t1 - t0) * k / std::max(30.0, 0.08 * l.extent))),
                                 static_cast<int>(16.0 * k), static_cast<int>(64.0 * k));
    const double ce = upper * cloud_layer_local::kEarthRadius / (cloud_layer_local::kEarthRadius + l.base) + t0 / 12720000.0;
    const double size = std::max(0.6 * (t1 - t0) / steps, t0 * phi / std::max(0.02, ce));
    const double oct = std::clamp(std::log(l.extent / std::max(1.0, size)) - 0.5, 1.0, 8.0);
    const double detail = std::clamp(oct - 3.0, 0.0, 3.0);
    double cell = cloud_layer_local::finestCell(l.extent, oct, 2.03);
    // The erosion noise starts at extent / 3.2 and can end in a finer cell than the base shape.
    if (detail > 0.0) cell = std::min(cell, cloud_layer_local::finestCell(l.extent / 3.2, detail, 2.01));
    ratio = cell / (cloud_layer_local::distanceToSphere(lower, cloud_layer_local::kEarthRadius + l.top) * phi);
  }
  if (l.cloudCirrus > 0.0f) {
    const double t = cloud_layer_local::distanceToSphere(upper, cloud_layer_local::kCirrusRadius);
    const double oct =
        std::clamp(std::log(1.5 * l.extent / std::max(1.0, t * phi / std::max(0.03, upper))) - 0.5, 1.0, 6.0);
    // Takes the cell across the wind, the shorter of the two, and keeps the stricter of both
    // layers.
    ratio = std::min(ratio, cloud_layer_local::finestCell(1.5 * l.extent, oct, 2.03) / (cloud_layer_local::distanceToSphere(lower, cloud_layer_local::kCirrusRadius) * phi));
  }
  // Neighbouring samples may lie at most 0.15 of the finest cell apart: a ratio of 60 allows 9 and
  // so gives 8.
  int spacing = 1;
  while (spacing < most && 2.0 * spacing <= 0.15 * ratio) spacing *= 2;
  return spacing;
}
