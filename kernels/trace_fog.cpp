/*
 * Models fog and aerial perspective as two layers, each with full density up to a top height and
 * an exponential fall above it. The constructor turns the lighting constants into layers;
 * intervals() then cuts a ray segment to the pieces where a layer exists. On those pieces
 * layerDepth() integrates density in closed form and invertDepth() solves the same integral for a
 * distance, so the two must change together. Transmittance uses the summed depth of both layers,
 * while sampleFlight() draws a collision in each and keeps the nearer. The distance formulas
 * expect unit ray directions.
 */
#include "kernels/trace_fog.h"

#include <cmath>
#include <limits>

namespace kernels::trace {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Byte offsets of the fog and aerial-perspective fields in the lighting constants.
constexpr std::size_t kFogEnabled = 432, kFogDistance = 436, kFogColor = 440, kFogAnisotropy = 452, kFogHeight = 456,
                      kFogFalloff = 460, kFogStart = 464, kFogLights = 468, kFogBoxMin = 476, kFogBoxMax = 488,
                      kAerialEnabled = 500, kAerialVisibility = 504, kAerialHeight = 508, kAerialInscatter = 512;
// Below this vertical step per unit of length a ray counts as level.
constexpr float kLevel = 1e-6f;

bool usable(float v) { return std::isfinite(v); }

// Density of a layer at height z, relative to its full density.
float profile(float top, float scale, float z) {
  // A scale of 0 makes a hard top with nothing above it; otherwise density falls by a factor e per
  // scale of height.
  if (z <= top) return 1.0f;
  return scale > 0.0f ? std::exp(-(z - top) / scale) : 0.0f;
}

}  // namespace

float henyeyGreenstein(float g, float cosTheta) {
  const float g2 = g * g, denom = 1.0f + g2 - 2.0f * g * cosTheta;
  return (1.0f - g2) / (4.0f * kPi * denom * std::sqrt(std::max(denom, 1e-12f)));
}

// Inverts the cumulative distribution of the phase function, so pdf is the phase value itself.
// With g = 0.5, u1 = 0 gives s = 1.5 and cosine -1, and u1 = 1 gives s = 0.5 and cosine 1. Near g
// = 0 the formula would divide by almost nothing, so the cosine is drawn uniformly.
V3 sampleHenyeyGreenstein(float g, V3 d, float u1, float u2, float& pdf) {
  float cosTheta;
  if (std::abs(g) < 1e-3f) {
    cosTheta = 1.0f - 2.0f * u1;
  } else {
    const float s = (1.0f - g * g) / (1.0f - g + 2.0f * g * u1);
    cosTheta = std::clamp((1.0f + g * g - s * s) / (2.0f * g), -1.0f, 1.0f);
  }
  const float sinTheta = std::sqrt(std::max(0.0f, 1.0f - cosTheta * cosTheta));
  const CosSin phi = cosSinTurn(u2);
  const Frame frame(d);
  pdf = henyeyGreenstein(g, cosTheta);
  return normalize(frame.toWorld(V3{sinTheta * phi.c, sinTheta * phi.s, cosTheta}));
}

FogMedium::FogMedium(const LightingConstants& l, V3 eye) : eye_(eye) {
  // Fog.
  Layer& fog = layers_[0];
  const float distance = l.setting(kFogDistance);
  if (l.setting(kFogEnabled) >= 0.5f && distance > 0.0f && usable(distance)) {
    fog.on = true;
    fog.sigma = 1.0f / distance;
    fog.albedo = {std::clamp(l.setting(kFogColor), 0.0f, 1.0f), std::clamp(l.setting(kFogColor + 4), 0.0f, 1.0f), std::clamp(l.setting(kFogColor + 8), 0.0f, 1.0f)};
    if (!finite(fog.albedo)) fog.albedo = {1, 1, 1};
    const float g = l.setting(kFogAnisotropy);
    fog.g = usable(g) ? std::clamp(g, -0.95f, 0.95f) : 0.0f;
    const float top = l.setting(kFogHeight), scale = l.setting(kFogFalloff), start = l.setting(kFogStart);
    // An unusable top means full density at every height.
    fog.top = usable(top) ? top : kInfinity;
    fog.scale = usable(scale) ? std::max(scale, 0.0f) : 0.0f;
    fog.start = usable(start) ? std::max(start, 0.0f) : 0.0f;
    fog.lo = {l.setting(kFogBoxMin), l.setting(kFogBoxMin + 4), l.setting(kFogBoxMin + 8)};
    fog.hi = {l.setting(kFogBoxMax), l.setting(kFogBoxMax + 4), l.setting(kFogBoxMax + 8)};
    // The box counts only when it is finite and has a positive size on each axis; otherwise the
    // fog is not bounded by it.
    fog.box = finite(fog.lo) && finite(fog.hi) && fog.hi.x > fog.lo.x && fog.hi.y > fog.lo.y && fog.hi.z > fog.lo.z;
  }
  // Aerial perspective.
  Layer& aerial = layers_[1];
  const float visibility = l.setting(kAerialVisibility), height = l.setting(kAerialHeight), inscatter = l.setting(kAerialInscatter);
  if (l.setting(kAerialEnabled) >= 0.5f && visibility > 0.0f && usable(visibility)) {
    aerial.on = true;
    // At full density, a path as long as the visibility lets through exp(-3.912), about 2%.
    aerial.sigma = 3.912f / visibility;
    aerial.top = 0.0f;
    aerial.scale = usable(height) ? std::max(height, 0.0f) : 0.0f;
    const float a = usable(inscatter) ? std::clamp(inscatter, 0.0f, 100.0f) : 1.0f;
    aerial.albedo = {a, a, a};
  }
  const float lights = l.setting(kFogLights);
  lightScale_ = usable(lights) ? std::clamp(lights, 0.0f, 100.0f) : 1.0f;
  const float modeValue = l.fogMode;
  const std::uint32_t mode =
      usable(modeValue) ? static_cast<std::uint32_t>(std::lround(std::clamp(modeValue, 0.0f, 7.0f))) : 1u;
  const std::uint32_t level = mode >> 1;
  // Bit 0 clear gives a single scatter. With it set, the higher bits are the limit, and 0 there
  // means 255: mode 5 gives 2, mode 1 gives 255.
  maxScatters_ = !(mode & 1u) ? 1u : level > 0 ? level : 255u;
}

// Writes up to two [start, end] pairs, so out needs room for 4 floats, and returns the number of
// pairs. The box narrows the segment by the slab method; an axis the ray barely moves along is
// only tested for being outside, which avoids dividing by nearly 0.
int FogMedium::intervals(const Layer& l, V3 o, V3 d, float t0, float t1, float* out) const {
  float a = t0, b = t1;
  if (l.box) {
    for (int axis = 0; axis < 3; ++axis) {
      const float oa = o[axis], da = d[axis], lo = l.lo[axis], hi = l.hi[axis];
      if (std::abs(da) < 1e-12f) {
        if (oa < lo || oa > hi) return 0;
        continue;
      }
      float n = (lo - oa) / da, f = (hi - oa) / da;
      if (n > f) std::swap(n, f);
      a = std::max(a, n);
      b = std::min(b, f);
    }
  }
  if (!(b > a)) return 0;
  if (l.start > 0.0f) {
    // The start sphere around the eye: its chord [s0, s1] is cut out.
    const V3 m = o - eye_;
    const float half = dot(m, d), c = dot(m, m) - l.start * l.start;
    const float disc = half * half - c;
    if (disc > 0.0f) {
      const float root = std::sqrt(disc);
      const float s0 = -half - root, s1 = -half + root;
      // What remains lies before the chord, after it, or both. From the eye with start 10, the
      // segment [0, 100] has chord [-10, 10] and leaves [10, 100]; a segment wholly inside the
      // sphere leaves nothing.
      int n = 0;
      if (s0 > a) {
        out[2 * n] = a;
        out[2 * n + 1] = std::min(b, s0);
        ++n;
      }
      if (s1 < b) {
        out[2 * n] = std::max(a, s1);
        out[2 * n + 1] = b;
        ++n;
      }
      return n;
    }
  }
  out[0] = a;
  out[1] = b;
  return 1;
}

float FogMedium::layerDepth(const Layer& l, V3 o, V3 d, float t0, float t1) const {
  float parts[4];
  const int n = intervals(l, o, d, t0, t1, parts);
  float depth = 0.0f;
  for (int k = 0; k < n; ++k) {
    const float a = parts[2 * k], b = parts[2 * k + 1];
    if (!(b > a)) continue;
    if (std::abs(d.z) < kLevel) {
      // A level ray takes the density at the start of the piece for all of it. Skipping zero
      // density keeps 0 times an infinite length from becoming NaN.
      const float p = profile(l.top, l.scale, o.z + d.z * a);
      if (p > 0.0f) depth += p * (b - a);
      continue;
    }
    const float za = o.z + d.z * a, zb = o.z + d.z * b;
    const float lo = std::min(za, zb), hi = std::max(za, zb);
    // Integrates over height, then divides by |d.z| to get ray length. Straight up from 0 to
    // infinity with top 10 and scale 5 gives 10 + 5 = 15 before sigma.
    float along = std::max(0.0f, std::min(hi, l.top) - lo);  // full density below the top
    if (l.scale > 0.0f && hi > l.top) {
      const float s = std::max(lo, l.top);
      along += l.scale * (std::exp(-(s - l.top) / l.scale) - (std::isinf(hi) ? 0.0f : std::exp(-(hi - l.top) / l.scale)));
    }
    depth += along / std::abs(d.z);
  }
  return depth * l.sigma;
}

// Returns the ray distance at which the depth counted from a reaches tau, or infinity when the
// piece ends first.
float FogMedium::invertDepth(const Layer& l, float z0, float dz, float a, float b, float tau) const {
  const float m0 = tau / l.sigma;  // in lengths at full density
  if (std::abs(dz) < kLevel) {
    const float p = profile(l.top, l.scale, z0 + dz * a);
    if (!(p > 0.0f)) return kInfinity;
    const float t = a + m0 / p;
    return t < b ? t : kInfinity;
  }
  float m = m0 * std::abs(dz);  // in height
  const float za = z0 + dz * a, zb = z0 + dz * b;
  float z;
  if (dz > 0.0f) {
    // Up: the full-density part, then the falling part.
    const float full = std::max(0.0f, std::min(zb, l.top) - za);
    if (m < full) {
      z = za + m;
    } else {
      m -= full;
      if (!(l.scale > 0.0f)) return kInfinity;
      const float s = std::max(za, l.top);
      // Solves the exponential tail for the remaining amount. With top 10, scale 5 and m = 12 from
      // height 0, 2 remain above the top, so e = 0.6 and z is about 12.55. If e is not positive,
      // the whole tail holds less than m.
      const float e = std::exp(-(s - l.top) / l.scale) - m / l.scale;
      if (!(e > 0.0f)) return kInfinity;
      z = l.top - l.scale * std::log(e);
      if (!(z < zb)) return kInfinity;
    }
  } else {
    // Down: the falling part above the top, then the full-density part.
    if (za > l.top && l.scale > 0.0f) {
      const float end = std::max(zb, l.top);
      const float ea = std::exp(-(za - l.top) / l.scale);
      const float available = l.scale * (std::exp(-(end - l.top) / l.scale) - ea);
      if (m < available) {
        // Density grows on the way down, so the amount is added to the exponential here, where the
        // upward case subtracts it.
        z = l.top - l.scale * std::log(ea + m / l.scale);
        return std::clamp((z - z0) / dz, a, b);
      }
      m -= available;
    }
    const float from = std::min(za, l.top);
    if (!(from - zb > m)) return kInfinity;
    z = from - m;
  }
  return std::clamp((z - z0) / dz, a, b);
}

float FogMedium::opticalDepth(V3 o, V3 d, float t0, float t1) const {
  float depth = 0.0f;
  for (const Layer& l : layers_) {
    if (l.on) depth += layerDepth(l, o, d, t0, t1);
  }
  return depth;
}

float FogMedium::transmittance(V3 o, V3 d, float t0, float t1) const {
  if (!on() || !(t1 > t0)) return 1.0f;
  return std::exp(-opticalDepth(o, d, t0, t1));
}

float FogMedium::transmittance(const TraceRay& r) const {
  return transmittance({r.origin[0], r.origin[1], r.origin[2]}, {r.direction[0], r.direction[1], r.direction[2]},
                       r.tMin, r.tMax);
}

FogMedium::Flight FogMedium::sampleFlight(V3 o, V3 d, float t0, float t1, float uFog, float uAerial) const {
  Flight best;
  best.t = kInfinity;
  for (int k = 0; k < 2; ++k) {
    const Layer& l = layers_[static_cast<std::size_t>(k)];
    if (!l.on) continue;
    // An exponentially distributed depth: u = 0.5 gives about 0.69. The floor keeps the logarithm
    // finite.
    float tau = -std::log(std::max(1.0f - (k == 0 ? uFog : uAerial), 1e-30f));
    float parts[4];
    // The second layer is searched only up to the first one's collision, since a later one could
    // not win. Separate random numbers keep the layers independent, so the nearer collision
    // follows their summed density.
    const int n = intervals(l, o, d, t0, std::min(t1, best.t), parts);
    for (int j = 0; j < n; ++j) {
      const float a = parts[2 * j], b = parts[2 * j + 1];
      if (!(b > a)) continue;
      const float depth = layerDepth(l, o, d, a, b);
      if (tau < depth) {
        const float t = invertDepth(l, o.z, d.z, a, b, tau);
        if (t < best.t) {
          best.t = t;
          best.layer = k;
        }
        break;
      }
      // The unused depth carries over to the next piece, across the gap left by the start sphere.
      tau -= depth;
    }
  }
  // With no collision, the flight reaches the end of the segment.
  if (best.layer == kNone) best.t = t1;
  return best;
}

}  // namespace kernels::trace
