#pragma once

// Small vector arithmetic, the sample stream and the sampling routines of the path-tracing kernels.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kernels::trace {

inline constexpr float kPi = 3.14159265358979323846f;
inline constexpr float kInvPi = 1.0f / kPi;

struct V3 {
  float x = 0, y = 0, z = 0;
  float operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator-(V3 a) { return {-a.x, -a.y, -a.z}; }
inline V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline V3 operator*(float s, V3 a) { return a * s; }
inline V3 operator/(V3 a, float s) { return a * (1.0f / s); }
inline V3& operator+=(V3& a, V3 b) { return a = a + b; }
inline V3& operator*=(V3& a, V3 b) { return a = a * b; }
inline V3& operator*=(V3& a, float s) { return a = a * s; }
inline float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline float length(V3 a) { return std::sqrt(dot(a, a)); }
inline V3 normalize(V3 a) {
  const float l = length(a);
  return l > 0.0f ? a / l : V3{0, 0, 1};
}
// A vector that is unit up to rounding (a direction through an orthonormal frame) made unit again:
// one Newton step of 1 / sqrt near 1, without a square root or a division; others are normalized.
inline V3 renormalize(V3 a) {
  const float l2 = dot(a, a);
  return std::abs(l2 - 1.0f) < 1e-3f ? a * (1.5f - 0.5f * l2) : normalize(a);
}
inline float maxComponent(V3 a) { return std::max(a.x, std::max(a.y, a.z)); }
inline float luminance(V3 a) { return 0.2126f * a.x + 0.7152f * a.y + 0.0722f * a.z; }
inline bool finite(V3 a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }
// Where a ray leaving the surface point p along direction starts: pushed off the surface, along its
// geometric normal, to the side the direction goes to, by a distance that grows with p's magnitude.
inline V3 leavingOrigin(V3 p, V3 normal, V3 direction) {
  const float scale = std::max(std::max(1.0f, std::abs(p.x)), std::max(std::abs(p.y), std::abs(p.z)));
  return p + normal * (dot(direction, normal) >= 0.0f ? 1e-4f * scale : -1e-4f * scale);
}

// An orthonormal frame around a unit normal (Duff et al.'s branchless construction).
struct Frame {
  V3 t, b, n;
  Frame() = default;
  explicit Frame(V3 normal) : n(normal) {
    const float sign = std::copysign(1.0f, n.z);
    const float a = -1.0f / (sign + n.z);
    const float c = n.x * n.y * a;
    t = {1.0f + sign * n.x * n.x * a, sign * c, -sign * n.x};
    b = {c, sign + n.y * n.y * a, -n.y};
  }
  V3 toLocal(V3 v) const { return {dot(v, t), dot(v, b), dot(v, n)}; }
  V3 toWorld(V3 v) const { return t * v.x + b * v.y + n * v.z; }
};

// The xorshift sample stream: one 32-bit state per path, seeded from the pixel and the sample.
struct SampleStream {
  std::uint32_t state;
  static std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
  }
  SampleStream() : state(1) {}
  SampleStream(std::uint32_t pixel, std::uint32_t sample, std::uint32_t seed)
      : state(hash(pixel * 0x9E3779B9U ^ hash(sample + 0x632BE5ABU * seed)) | 1U) {}
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Uniform in [0, 1).
  float uniform() { return static_cast<float>(next() >> 8) * (1.0f / 16777216.0f); }
};

// Cosine and sine of the angle 2 pi u, u in [0, 1), within 4e-7: the nearest quarter turn, then
// Taylor polynomials over at most an eighth of a turn. No branches: the quadrant is random.
struct CosSin {
  float c, s;
};
inline CosSin cosSinTurn(float u) {
  const float quarters = 4.0f * u;
  const int q = static_cast<int>(quarters + 0.5f);
  const float t = (quarters - static_cast<float>(q)) * (0.5f * kPi), t2 = t * t;
  const float st = t * (1.0f + t2 * (-1.0f / 6.0f + t2 * (1.0f / 120.0f + t2 * (-1.0f / 5040.0f))));
  const float ct = 1.0f + t2 * (-0.5f + t2 * (1.0f / 24.0f + t2 * (-1.0f / 720.0f + t2 * (1.0f / 40320.0f))));
  // Quarter turns: (c, s) -> (-s, c).
  const bool odd = (q & 1) != 0;
  const float c = odd ? st : ct, s = odd ? ct : st;
  const float signC = ((q + 1) & 2) ? -1.0f : 1.0f, signS = (q & 2) ? -1.0f : 1.0f;
  return {c * signC, s * signS};
}

inline V3 sampleCosineHemisphere(float u1, float u2) {
  const float r = std::sqrt(u1);
  const CosSin phi = cosSinTurn(u2);
  return {r * phi.c, r * phi.s, std::sqrt(std::max(0.0f, 1.0f - u1))};
}

inline V3 sampleUniformSphere(float u1, float u2) {
  const float z = 1.0f - 2.0f * u1, r = std::sqrt(std::max(0.0f, 1.0f - z * z));
  const CosSin phi = cosSinTurn(u2);
  return {r * phi.c, r * phi.s, z};
}

// A direction within the cone of half-angle cosine cosMax around +Z, uniform in solid angle.
inline V3 sampleCone(float u1, float u2, float cosMax) {
  const float cosT = 1.0f - u1 * (1.0f - cosMax), sinT = std::sqrt(std::max(0.0f, 1.0f - cosT * cosT));
  const CosSin phi = cosSinTurn(u2);
  return {sinT * phi.c, sinT * phi.s, cosT};
}

// 1 - cos(angle) as 2 sin^2(angle / 2), which keeps its digits for the small angles whose cosine
// rounds to 1.
inline float oneMinusCos(float angle) {
  const float halfSine = std::sin(0.5f * angle);
  return 2.0f * halfSine * halfSine;
}

// As sampleCone, for the cone given by 1 - cosMax: a narrow cone keeps its width.
inline V3 sampleNarrowCone(float u1, float u2, float oneMinusCosMax) {
  const float oneMinusCosT = u1 * oneMinusCosMax;
  const float cosT = 1.0f - oneMinusCosT, sinT = std::sqrt(std::max(0.0f, oneMinusCosT * (2.0f - oneMinusCosT)));
  const CosSin phi = cosSinTurn(u2);
  return {sinT * phi.c, sinT * phi.s, cosT};
}

// Russian roulette beyond the path depth (the path goes on with the chance min(its largest throughput
// component, 0.95), its throughput weighted up by the inverse), then the check that the throughput is
// still finite and positive. False: the path ends. uniform() is drawn only beyond the depth.
template <typename Uniform>
inline bool pathGoesOn(V3& throughput, bool beyondDepth, Uniform uniform) {
  if (beyondDepth) {
    const float q = std::min(maxComponent(throughput), 0.95f);
    if (!(q > 0.0f) || uniform() >= q) return false;
    throughput *= 1.0f / q;
  }
  return finite(throughput) && maxComponent(throughput) > 0.0f;
}

// Multiple importance sampling weight of the strategy with pdf a against one with pdf b (power 2).
inline float powerHeuristic(float a, float b) {
  const float a2 = a * a, b2 = b * b;
  return a2 + b2 > 0.0f ? a2 / (a2 + b2) : 0.0f;
}

// sRGB transfer functions of one channel.
inline float srgbToLinear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
inline float linearToSrgb(float c) {
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

}  // namespace kernels::trace
