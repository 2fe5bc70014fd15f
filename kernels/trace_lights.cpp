/*
 * Chooses a light for a shaded point, draws a direction towards it with its probability density,
 * and gives matching densities for rays that reach a light by other means. The constructor reads
 * the settings and buffers once and counts up to four strategies: environment, sun, emissive
 * triangles and the light buffer. A sampling call splits its first random number between the
 * strategies present, lets one of them draw, and scales the density by that strategy's share.
 * sunPdf, emitterPdf and escapedAny must use the same shares and formulas, or the two kinds of
 * estimate no longer weigh up against each other. The emitting functions serve the opposite
 * direction, starting from a point on a light.
 */
#include "kernels/trace_lights.h"

#include <bit>
#include <emmintrin.h>
#include <limits>

namespace kernels::trace {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kDegrees = kPi / 180.0f;
// The top bit of a tree reference: set, the other bits are a light index; clear, they are the
// number of an interior node.
constexpr std::uint32_t kLeaf = 0x80000000u;
constexpr std::uint32_t kTreeMagic = 0x3252544Cu;
constexpr std::uint32_t kMaxEmitters = 1u << 20;

// The values are compared with word 3 of a light record, so they are part of the buffer's layout
// and cannot be renumbered here alone.
enum LightType : std::uint32_t { sphere = 0, rectangle = 1, disc = 2, point = 3, directional = 4, cylinder = 5 };
// Bits of word 19 of a light record.
constexpr std::uint32_t kCastsShadows = 1u << 0, kTwoSided = 1u << 1, kIes = 1u << 5;

float asFloat(std::uint32_t w) { return std::bit_cast<float>(w); }
V3 vec(const std::uint32_t* w) { return {asFloat(w[0]), asFloat(w[1]), asFloat(w[2])}; }

// Picks one of n equally likely choices with u and gives u back, stretched, for further use.
std::uint32_t pick(float& u, std::uint32_t n) {
  // With u = 0.7 and n = 4, scaled is 2.8: choice 2 is returned and u becomes 0.8. The minimum
  // with n - 1 catches a product that rounds up to n.
  const float scaled = u * n;
  const std::uint32_t i = std::min(static_cast<std::uint32_t>(scaled), n - 1);
  // 0.99999994 is the largest float below 1, so the stretched number stays in [0, 1) for the next
  // pick.
  u = std::clamp(scaled - i, 0.0f, 0.99999994f);
  return i;
}

// How much a child of the light tree is likely to give the point: its energy over the squared
// distance to its box (at least a quarter of the box's squared size, so that near boxes do not
// dominate without bound).
float importance(const std::uint32_t* slot, V3 p) {
  const V3 lo = vec(slot), hi = vec(slot + 4);
  const float energy = asFloat(slot[3]);
  // The negated comparisons turn away NaN as well. A box whose upper x lies below its lower x
  // counts as empty.
  if (!(energy > 0.0f) || !(hi.x >= lo.x)) return 0.0f;
  const V3 c = (lo + hi) * 0.5f, extent = hi - lo;
  const V3 d = p - c;
  // For a box with a diagonal of 2 the floor is 0.25 x 4 = 1, so a point at its centre divides the
  // energy by 1 and not by 0.
  const float d2 = std::max(dot(d, d), 0.25f * dot(extent, extent));
  return energy / std::max(d2, 1e-12f);
}

// sampleUniformSphere(u1[j], u2[j]) for four lanes at once, bit for bit: the same operations in the
// same order, with cosSinTurn's quadrant chosen by masks. Lane j goes to directions[paths[j]], j < m,
// straight from the registers (a lane put together in memory from vector stores would wait for them).
void uniformSphereDirections(__m128 u1, __m128 u2, const std::uint32_t* paths, std::uint32_t m, V3* directions) {
  const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  const __m128 z = _mm_sub_ps(one, _mm_mul_ps(_mm_set1_ps(2.0f), u1));
  const __m128 r = _mm_sqrt_ps(_mm_max_ps(_mm_sub_ps(one, _mm_mul_ps(z, z)), zero));
  const __m128 quarters = _mm_mul_ps(_mm_set1_ps(4.0f), u2);
  // The nearest quarter turn, by truncation after adding a half, which holds because u2 is not
  // negative. For u2 = 0.3, quarters is 1.2, q is 1 and the rest t is 0.2 quarter turns, 0.314
  // radians.
  const __m128i q = _mm_cvttps_epi32(_mm_add_ps(quarters, _mm_set1_ps(0.5f)));
  const __m128 t = _mm_mul_ps(_mm_sub_ps(quarters, _mm_cvtepi32_ps(q)), _mm_set1_ps(0.5f * kPi));
  const __m128 t2 = _mm_mul_ps(t, t);
  auto madd = [&](__m128 a, float b) { return _mm_add_ps(_mm_set1_ps(b), _mm_mul_ps(t2, a)); };
  // Sine and cosine as Taylor polynomials in t2. They can be this short because t stays within an
  // eighth of a turn of zero.
  const __m128 st = _mm_mul_ps(t, madd(madd(madd(_mm_set1_ps(-1.0f / 5040.0f), 1.0f / 120.0f), -1.0f / 6.0f), 1.0f));
  const __m128 ct = madd(madd(madd(madd(_mm_set1_ps(1.0f / 40320.0f), -1.0f / 720.0f), 1.0f / 24.0f), -0.5f), 1.0f);
  const __m128i bit0 = _mm_set1_epi32(1), bit1 = _mm_set1_epi32(2);
  // An odd quarter swaps sine and cosine. In the example of u2 = 0.3, q = 1, so the cosine takes
  // the polynomial sine 0.309 and the sine takes 0.951.
  const __m128 odd = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(q, bit0), bit0));
  const __m128 c = _mm_or_ps(_mm_and_ps(odd, st), _mm_andnot_ps(odd, ct));
  const __m128 s = _mm_or_ps(_mm_and_ps(odd, ct), _mm_andnot_ps(odd, st));
  // Bit 1 shifted by 30 lands on the sign bit of the float. The cosine is negative for quarters 1
  // and 2, the sine for 2 and 3; q = 1 thus turns 0.309 into -0.309, the cosine of 108 degrees.
  const __m128 signC = _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(_mm_add_epi32(q, bit0), bit1), 30));
  const __m128 signS = _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(q, bit1), 30));
  const __m128 x = _mm_mul_ps(r, _mm_xor_ps(c, signC)), y = _mm_mul_ps(r, _mm_xor_ps(s, signS));
  // Each lane's x and y as one 8-byte store, its z as a 4-byte one.
  const __m128 xy01 = _mm_unpacklo_ps(x, y), xy23 = _mm_unpackhi_ps(x, y);
  // The 8-byte store writes x and y together, so V3 must keep y directly after x.
  auto put = [&](std::uint32_t j, __m128 xy, __m128 zj) {
    V3& d = directions[paths[j]];
    _mm_storel_pi(reinterpret_cast<__m64*>(&d.x), xy);
    _mm_store_ss(&d.z, zj);
  };
  // Lane 0 is written without a test, so m must be at least 1.
  put(0, xy01, z);
  if (m > 1) put(1, _mm_movehl_ps(xy01, xy01), _mm_shuffle_ps(z, z, 1));
  if (m > 2) put(2, xy23, _mm_shuffle_ps(z, z, 2));
  if (m > 3) put(3, _mm_movehl_ps(xy23, xy23), _mm_shuffle_ps(z, z, 3));
}

}  // namespace

LightSampler::LightSampler(const DispatchContext& ctx, const SceneView& scene) : scene_(scene) {
  const LightingConstants& l = scene.lighting();
  environmentOn_ = scene.hasEnvironment();
  // Without importance data every direction of the environment is equally likely, which opens the
  // shortcuts with precomputed densities below.
  uniformEnvironment_ = environmentOn_ && !scene.environmentImportance();

  // The sun lights the scene in every sky mode: the frame has already scaled its intensity for the
  // sky mode and the clouds.
  const float intensity = l.setting(lighting::sunIntensity);
  if (intensity > 0.0f && std::isfinite(intensity)) {
    const float az = l.setting(lighting::sunAzimuth) * kDegrees, el = l.setting(lighting::sunElevation) * kDegrees;
    // Azimuth turns in the xy plane from +x, and elevation lifts towards +z.
    sunDirection_ = normalize(V3{std::cos(az) * std::cos(el), std::sin(az) * std::cos(el), std::sin(el)});
    sunFrame_ = Frame(sunDirection_);
    // The lower bound keeps the solid angle, by which the radiance is divided, above zero.
    const float radius = std::clamp(l.setting(lighting::sunRadius), 0.01f, 20.0f) * kDegrees;
    // For the smallest suns the cosine rounds to 1: the disc's solid angle taken from it would be 0.
    sunOneMinusCos_ = oneMinusCos(radius);
    sunCosMax_ = std::cos(radius);
    const float solidAngle = 2.0f * kPi * sunOneMinusCos_;
    float temperature = l.setting(lighting::sunTemperature);
    if (!std::isfinite(temperature)) temperature = 5500.0f;
    // A tint that is linear in the temperature: 5500 gives w = 0 and the colour (3.8, 3.45, 2.95),
    // 9000 and above give w = 1 and the bluer (3.2, 3.45, 3.65).
    const float w = std::clamp((temperature - 5500.0f) / 3500.0f, -4.2f, 1.0f);
    // Dividing by the solid angle makes the disc's total light independent of its radius: a larger
    // sun is dimmer per direction but softens the shadows.
    sunRadiance_ = V3{3.8f - 0.6f * w, 3.45f, 2.95f + 0.7f * w} * (intensity / solidAngle);
    // The sun becomes a strategy only once its values have proved finite, as the sampling
    // functions do not test them again.
    sunOn_ = finite(sunRadiance_) && finite(sunDirection_) && solidAngle > 0.0f;
    sunVisibleToCamera_ = (l.flags & 2u) == 0;
    if (sunOn_) cloudShadow_ = CloudShadow(ctx, l, sunDirection_);
  }
  backgroundOverride_ = l.setting(lighting::backgroundOverride) >= 0.5f;
  if (backgroundOverride_) {
    background_ = V3{l.setting(lighting::backgroundRed), l.setting(lighting::backgroundRed + 4), l.setting(lighting::backgroundRed + 8)} *
                  l.setting(lighting::backgroundIntensity);
    if (!finite(background_)) background_ = {};
  }

  if (ctx.bound(kEmittersReg)) {
    emitters_ = ctx.buffer<std::array<std::uint32_t, 20>>(kEmittersReg);
    if (emitters_.size() > 0) {
      // Record 0 is a header with the total area in word 3 and the number of triangles in word 7.
      // The triangles follow from record 1.
      const std::array<std::uint32_t, 20> header = emitters_.load(0);
      emitterArea_ = asFloat(header[3]);
      // The header's count is held to the records that are really there, so the search in
      // sampleEmitter stays inside the buffer.
      emitterCount_ = std::min<std::uint64_t>({header[7], emitters_.size() - 1, kMaxEmitters});
      // Both the choice of a triangle and its density depend on the total area, so without a
      // usable one the strategy is switched off.
      if (!(emitterArea_ > 0.0f) || !std::isfinite(emitterArea_)) emitterCount_ = 0;
    }
  }

  if (ctx.bound(kLightBufferReg)) {
    lights_ = ctx.buffer<std::array<std::uint32_t, 24>>(kLightBufferReg);
    // The buffer holds lightCount_ light records, then the tree's header, its interior nodes and
    // the references of the directional lights, each in a record of 24 words.
    lightCount_ = std::min<std::uint64_t>(l.lightCount, lights_.size());
    const float outside = l.outsideTreeLights;
    // The lights outside the tree are the last ones of the count. A value that is not finite means
    // none.
    outsideTree_ = std::isfinite(outside) ? std::min(lightCount_, static_cast<std::uint32_t>(std::max(outside, 0.0f))) : 0;
    // The strict comparison with the size ensures that the header's record exists before it is
    // loaded.
    if (lightCount_ > outsideTree_ && lightCount_ < lights_.size()) {
      const std::array<std::uint32_t, 24> header = lights_.load(lightCount_);
      if (header[19] == kTreeMagic) {
        interior_ = header[12];
        directional_ = header[13];
        treeLights_ = header[14];
        // The header, nodes and directional references must all fit. Otherwise both groups are
        // dropped, and the walk in sampleLightBuffer is not entered.
        if (std::uint64_t{lightCount_} + 1 + interior_ + directional_ > lights_.size()) treeLights_ = directional_ = 0;
      }
    }
    // The groups with lights in them. sampleLightBuffer divides by this number and relies on the
    // same three tests.
    lightGroups_ = (treeLights_ > 0) + (directional_ > 0) + (outsideTree_ > 0);
    localGain_ = l.setting(lighting::localLightGain);
    if (!(localGain_ >= 0.0f) || !std::isfinite(localGain_)) localGain_ = 1.0f;
  }
  strategies_ = environmentOn_ + sunOn_ + (emitterCount_ > 0) + (lightGroups_ > 0);
  // The strategies present and the uniform choice between them stay the same for the whole dispatch.
  const bool present[kLightStrategies] = {environmentOn_, sunOn_, emitterCount_ > 0, lightGroups_ > 0};
  for (std::uint32_t k = 0; k < kLightStrategies; ++k) {
    presentMask_ |= present[k] ? 1u << k : 0u;
    uniformChoice_[k] = present[k] ? 1.0f / static_cast<float>(strategies_) : 0.0f;
  }
  if (uniformEnvironment_) {
    // The density is the same for every direction here, so one query with a placeholder texel and
    // direction serves the whole dispatch.
    uniformEnvironmentPdf_ = scene.environmentPdfOfTexel(kNoTexel, V3{0.0f, 0.0f, 1.0f});
    uniformEscapePdf_ = 1.0f / static_cast<float>(strategies_) * uniformEnvironmentPdf_;
    // With no sun to add, the density of an escaping ray is the constant just computed.
    uniformEscape_ = !sunOn_;
  }
}

void LightSampler::deferEnvironmentReads(bool defer) {
  deferEnvironment_ = defer;
  // A deferred uniform sample depends on its direction only through the direction itself.
  uniformOnly_ = defer && uniformEnvironment_ && strategies_ == 1;
  // With the environment as the only strategy and its reads deferred, one sample is made ahead.
  // Its share is 1, and the direction in it is a placeholder for the path's own.
  if (uniformOnly_) {
    const V3 anyDirection{0.0f, 0.0f, 1.0f};
    uniformSample_ = sampleEnvironmentLight(0.0f, 0.0f, 0.0f, 1.0f / static_cast<float>(strategies_), &anyDirection);
  }
}

float LightSampler::sunPdf(V3 direction) const {
  // The cosine test bounds the disc. Inside it the density is one over the solid angle, as in
  // sampleSunLight but without the strategy's share.
  if (!sunOn_ || dot(direction, sunDirection_) < sunCosMax_) return 0.0f;
  return 1.0f / (2.0f * kPi * sunOneMinusCos_);
}

LightSample LightSampler::sampleAny(V3 p, float u0, float u1, float u2, float u3, const V3* environmentDirection) const {
  LightSample s;
  if (strategies_ == 0) return s;
  // The pick also stretches u0, which only the light buffer goes on to use.
  std::uint32_t choice = pick(u0, static_cast<std::uint32_t>(strategies_));
  const float select = 1.0f / static_cast<float>(strategies_);
  // Each strategy present uses up one step of choice. With no environment, choice = 1 fails the
  // sun's test, drops to 0 and then matches the emitters. Environment and sun return at once
  // because they have already multiplied their density by the share.
  if (environmentOn_ && choice-- == 0) return sampleEnvironmentLight(u1, u2, u3, select, environmentDirection);
  if (sunOn_ && choice-- == 0) return sampleSunLight(p, u1, u2, select);
  if (emitterCount_ > 0 && choice-- == 0) {
    s = sampleEmitter(p, u1, u2, u3);
    s.strategy = kEmitterLight;
  } else {
    s = sampleLightBuffer(p, u0, u1, u2, u3);
    s.strategy = kBufferLight;
  }
  s.pdf *= select;
  return s;
}

LightSample LightSampler::sampleEnvironmentLight(float u1, float u2, float u3, float share, const V3* direction) const {
  LightSample s;
  // A direction given by the caller, such as one from prepareEnvironmentSamples, replaces the
  // random numbers only when the environment is uniform. Otherwise it is ignored and the map is
  // sampled.
  const EnvironmentSample e = direction && uniformEnvironment_ ? scene_.uniformEnvironmentSample(*direction, deferEnvironment_)
                                                               : scene_.sampleEnvironment(u1, u2, u3, deferEnvironment_);
  s.environmentTexel = e.texel;
  s.direction = e.direction;
  s.distance = kInfinity;
  s.radiance = e.radiance;
  // The share is included here, so a caller must not multiply by it again.
  s.pdf = e.pdf * share;
  s.strategy = kEnvironmentLight;
  return s;
}

LightSample LightSampler::sampleSunLight(V3 p, float u1, float u2, float share) const {
  LightSample s;
  // Every direction drawn lies on the disc by construction: rounding at its rim must not cost the
  // sample its density.
  s.direction = normalize(sunFrame_.toWorld(sampleNarrowCone(u1, u2, sunOneMinusCos_)));
  s.distance = kInfinity;
  // The cloud shadow is taken at the shaded point, so it varies over the scene while the density
  // does not.
  s.radiance = sunRadiance_ * cloudShadow_.at(p);
  s.pdf = share / (2.0f * kPi * sunOneMinusCos_);
  s.strategy = kSunLight;
  return s;
}

LightSample LightSampler::sample(V3 p, float u0, float u1, float u2, float u3, const StrategyChoice& choice,
                                 const V3* environmentDirection) const {
  LightSample s;
  if (strategies_ == 0) return s;
  // The strategy whose share of [0, 1) holds u0; u0 is stretched over that share for further use.
  std::uint32_t chosen = kLightStrategies;
  float before = 0.0f;
  for (std::uint32_t k = 0; k < kLightStrategies; ++k) {
    // A strategy that is absent is passed over even when it has been given a share, and so is a
    // share of zero or NaN.
    if (!(choice[k] > 0.0f) || !present(k)) continue;
    // Set before the test, so that the last usable strategy is taken when the shares add up to
    // slightly less than u0 through rounding.
    chosen = k;
    // With shares 0.5, 0.25, 0 and 0.25, u0 = 0.6 passes the first, stops at the second since 0.6
    // < 0.75, and is stretched to (0.6 - 0.5) / 0.25 = 0.4.
    if (u0 < before + choice[k]) break;
    before += choice[k];
  }
  if (chosen == kLightStrategies) return s;
  const float q = choice[chosen];
  u0 = std::clamp((u0 - before) / q, 0.0f, 0.99999994f);
  if (chosen == kEnvironmentLight) {
    s = sampleEnvironmentLight(u1, u2, u3, q, environmentDirection);
  } else if (chosen == kSunLight) {
    s = sampleSunLight(p, u1, u2, q);
  } else {
    s = chosen == kEmitterLight ? sampleEmitter(p, u1, u2, u3) : sampleLightBuffer(p, u0, u1, u2, u3);
    s.pdf *= q;
  }
  s.strategy = static_cast<std::uint8_t>(chosen);
  return s;
}

void LightSampler::prepareEnvironmentSamples(const std::array<float, 4>* numbers, const std::uint32_t* paths,
                                             std::uint32_t n, V3* directions) const {
  // Does the environment's share of the work for a batch of paths ahead of their sampling calls. A
  // uniform environment gets a direction for every path, whichever strategy that path will choose;
  // otherwise only the paths that pick the environment are passed on to the scene.
  if (!environmentOn_ || strategies_ == 0) return;
  if (uniformEnvironment_) {
    std::uint32_t k = 0;
    for (; k + 4 <= n; k += 4) {
      // Four paths' numbers as the rows of a matrix, turned so that a register holds a column.
      const __m128 a = _mm_loadu_ps(numbers[k].data()), b = _mm_loadu_ps(numbers[k + 1].data());
      const __m128 c = _mm_loadu_ps(numbers[k + 2].data()), d = _mm_loadu_ps(numbers[k + 3].data());
      const __m128 low = _mm_unpacklo_ps(a, b), lowNext = _mm_unpacklo_ps(c, d);
      const __m128 high = _mm_unpackhi_ps(a, b), highNext = _mm_unpackhi_ps(c, d);
      // The two registers are columns 1 and 2 of the four rows, the numbers that sampling takes as
      // u1 and u2. Column 0 belongs to the choice of strategy.
      uniformSphereDirections(_mm_movehl_ps(lowNext, low), _mm_movelh_ps(high, highNext), paths + k, 4, directions);
    }
    if (k < n) {
      // The last lanes repeat the first of them.
      const std::uint32_t m = n - k;
      const std::array<float, 4>& a = numbers[k];
      const std::array<float, 4>& b = numbers[m > 1 ? k + 1 : k];
      const std::array<float, 4>& c = numbers[m > 2 ? k + 2 : k];
      uniformSphereDirections(_mm_setr_ps(a[1], b[1], c[1], a[1]), _mm_setr_ps(a[2], b[2], c[2], a[2]), paths + k, m,
                              directions);
    }
    return;
  }
  if (!scene_.environmentImportance()) return;
  std::array<std::array<float, 2>, 64> chosen;
  std::uint32_t count = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    float u0 = numbers[k][0];
    // Repeats the pick of sampleAny on a copy of the number. The environment is present here and
    // comes first, so it is choice 0.
    if (pick(u0, static_cast<std::uint32_t>(strategies_)) != 0) continue;
    chosen[count++] = {numbers[k][1], numbers[k][2]};
    // Hands over a full batch of 64 so that the array on the stack cannot overflow. The rest goes
    // out after the loop.
    if (count == chosen.size()) {
      scene_.touchEnvironmentSamples(chosen.data(), count);
      count = 0;
    }
  }
  scene_.touchEnvironmentSamples(chosen.data(), count);
}

LightSample LightSampler::sampleEmitter(V3 p, float u0, float u1, float u2) const {
  LightSample s;
  // The first record whose cumulative area exceeds the target. The records are read in place (the
  // count fits the buffer): the search touches one word of each record it looks at.
  const float target = u0 * emitterArea_;
  const std::span<const std::array<std::uint32_t, 20>> records = emitters_.span(0, std::uint64_t{emitterCount_} + 1);
  if (records.empty() || emitterCount_ == 0) return s;
  // Starting with one record fewer than the count makes the last triangle the fallback, so lo
  // stays in range even when rounding puts the target at or above the last cumulative area.
  std::uint32_t lo = 1, left = emitterCount_ - 1;  // the first of [lo, lo + left) above the target, else lo + left
  while (left > 0) {
    const std::uint32_t half = left / 2;
    // Steps picked with a mask rather than a branch: which way the search goes is a coin toss.
    const std::uint32_t past = 0u - static_cast<std::uint32_t>(!(asFloat(records[lo + half][3]) > target));
    lo += (half + 1) & past;
    // When the search moves past the middle, left becomes left - half - 1. For left = 2 the
    // bracket wraps to -1 in unsigned arithmetic and the sum still comes out as 0.
    left = half + ((left - 2 * half - 1) & past);
  }
  const std::array<std::uint32_t, 20>& r = records[lo];
  const V3 c0 = vec(&r[0]), e1 = vec(&r[4]), e2 = vec(&r[8]);
  float a = u1, b = u2;
  // Folds the half of the unit square beyond the diagonal back onto the triangle: (0.8, 0.7)
  // becomes (0.2, 0.3). The points stay uniform.
  if (a + b > 1.0f) {
    a = 1.0f - a;
    b = 1.0f - b;
  }
  const V3 q = c0 + e1 * a + e2 * b;
  // The order of the edges decides which side of the triangle emits.
  const V3 n = normalize(cross(e1, e2));
  const V3 emitted = scene_.emission(r[7] & 0xffffu);
  const V3 d = q - p;
  const float dist2 = dot(d, d);
  if (!(dist2 > 0.0f) || maxComponent(emitted) <= 0.0f) return s;
  const float dist = std::sqrt(dist2);
  s.direction = d / dist;
  const float cosL = -dot(n, s.direction);
  if (cosL <= 0.0f) return s;  // the back of a one-sided emitter
  s.distance = dist;
  s.radiance = emitted;
  // Choosing by area and then uniformly within the triangle gives 1 / emitterArea_ per unit area;
  // distance squared over cosine turns that into a density per solid angle. With dist2 = 4, cosL =
  // 0.5 and a total area of 2 it is 4.
  s.pdf = dist2 / (cosL * emitterArea_);
  return s;
}

float LightSampler::emitterPdf(V3 p, V3 q, V3 normal, const StrategyChoice* choice) const {
  if (emitterCount_ == 0) return 0.0f;
  const V3 d = q - p;
  const float dist2 = dot(d, d);
  // d is not normalised, so its length is divided out here. The floor keeps two coinciding points
  // from dividing zero by zero, and they end with a density of 0.
  const float cosL = std::abs(dot(normal, d)) / std::sqrt(std::max(dist2, 1e-30f));
  if (!(cosL > 0.0f)) return 0.0f;
  const float area = dist2 / (cosL * emitterArea_);
  // Without a choice the strategies are equally likely, as in sampleAny. With one, the share must
  // be the one that sample was given.
  return choice ? area * (*choice)[kEmitterLight] : area / static_cast<float>(strategies_);
}

LightSample LightSampler::sampleLightBuffer(V3 p, float u0, float u1, float u2, float u3) const {
  LightSample s;
  float groupPdf = 1.0f / static_cast<float>(lightGroups_);
  // First one of the groups in use, then a light within it. pdf collects the probability of each
  // decision on the way.
  std::uint32_t group = pick(u0, static_cast<std::uint32_t>(lightGroups_));
  std::uint32_t index = 0;
  float pdf = groupPdf;
  if (treeLights_ > 0 && group-- == 0) {
    // Walk the tree from the root slot of the header.
    const std::array<std::uint32_t, 24> header = lights_.load(lightCount_);
    std::uint32_t ref = header[11];
    for (std::uint32_t depth = 0; !(ref & kLeaf); ++depth) {
      // Nodes are numbered from 1, directly after the header, so 0 and numbers above interior_ are
      // no nodes. The depth limit ends the walk if references form a loop.
      if (ref == 0 || ref > interior_ || depth > 64) return s;
      const std::array<std::uint32_t, 24> node = lights_.load(std::uint64_t{lightCount_} + ref);
      float w0 = importance(&node[0], p), w1 = importance(&node[12], p);
      // When neither child promises anything, both get an even chance, which avoids 0 / 0.
      if (!(w0 + w1 > 0.0f)) w0 = w1 = 1.0f;
      const float p0 = w0 / (w0 + w1);
      if (u0 < p0) {
        // The number is reused at each level: with p0 = 0.4, u0 = 0.2 goes left and becomes 0.5,
        // while 0.7 goes right and also becomes 0.5. If p0 is 1, u0 below 1 goes left, so the
        // division by 1 - p0 is not reached.
        u0 = std::min(u0 / p0, 0.99999994f);
        pdf *= p0;
        ref = node[11];
      } else {
        u0 = std::min((u0 - p0) / (1.0f - p0), 0.99999994f);
        pdf *= 1.0f - p0;
        ref = node[23];
      }
    }
    index = ref & ~kLeaf;
  } else if (directional_ > 0 && group-- == 0) {
    const std::uint32_t k = pick(u0, directional_);
    pdf /= static_cast<float>(directional_);
    // The directional lights have one record each after the interior nodes, with the reference to
    // the light in word 3.
    index = lights_.load(std::uint64_t{lightCount_} + 1 + interior_ + k)[3] & ~kLeaf;
  } else {
    const std::uint32_t k = pick(u0, outsideTree_);
    pdf /= static_cast<float>(outsideTree_);
    index = lightCount_ - outsideTree_ + k;
  }
  // Covers indices read from the tree or the directional references, which have not been checked
  // before.
  if (index >= lightCount_) return s;
  s = sampleLight(index, p, u1, u2);
  (void)u3;
  // sampleLight gives the density for the light alone. For a light with a single direction that is
  // 1, and the product is then just the chance of having chosen it.
  s.pdf *= pdf;
  s.radiance *= localGain_;
  return s;
}

std::uint32_t LightSampler::lightWord(std::uint64_t floatIndex) const {
  // Treats the buffer as one flat array of words: index 50 is word 2 of record 2. Beyond the end
  // it reads as 0, which iesFactor turns into no light or a zero table entry.
  const std::uint64_t record = floatIndex / 24;
  return record < lights_.size() ? lights_.load(record)[floatIndex % 24] : 0u;
}

float LightSampler::iesFactor(const std::array<std::uint32_t, 24>& light, V3 toPoint) const {
  const float reference = asFloat(light[23]);
  if (!(reference >= 0.0f) || !std::isfinite(reference)) return 0.0f;
  // The light's reference counts words from the end of the light records.
  const std::uint64_t base = std::uint64_t{lightCount_} * 24 + static_cast<std::uint64_t>(reference);
  const float nvf = asFloat(lightWord(base)), nhf = asFloat(lightWord(base + 1));
  // At least two vertical values are needed, since the interpolation below uses nv - 2. The upper
  // bounds keep the table's index range limited.
  if (!(nvf >= 2.0f && nvf <= 4096.0f && nhf >= 1.0f && nhf <= 4096.0f)) return 0.0f;
  const std::uint32_t nv = static_cast<std::uint32_t>(nvf), nh = static_cast<std::uint32_t>(nhf);
  const V3 axis = normalize(vec(&light[16]));
  V3 tangent = vec(&light[8]);
  // Removes the part of the tangent along the axis, so that the horizontal angle is measured in a
  // plane square to it.
  tangent = normalize(tangent - axis * dot(tangent, axis));
  const V3 bitangent = cross(axis, tangent);
  const float theta = std::acos(std::clamp(dot(toPoint, axis), -1.0f, 1.0f)) / kPi;  // 0..1 over 0..180 degrees
  float phi = std::atan2(dot(toPoint, bitangent), dot(toPoint, tangent)) / (2.0f * kPi);
  if (phi < 0.0f) phi += 1.0f;
  const float fv = theta * (nv - 1);
  // With nv = 19, theta = 0.26 gives fv = 4.68: entries 4 and 5, weighted 0.32 and 0.68. At theta
  // = 1 the minimum keeps v0 at nv - 2 and tv becomes 1, which reads the last entry.
  const std::uint32_t v0 = std::min(static_cast<std::uint32_t>(fv), nv - 2);
  const float tv = fv - v0;
  std::uint32_t h0 = 0, h1 = 0;
  float th = 0.0f;
  // A table with a single horizontal angle is the same all round the axis, so both columns stay 0.
  if (nh > 1) {
    const float fh = phi * (nh - 1);
    h0 = std::min(static_cast<std::uint32_t>(fh), nh - 2);
    h1 = h0 + 1;
    th = fh - h0;
  }
  // The values start four words after the base, with nv vertical values for each horizontal angle.
  auto value = [&](std::uint32_t h, std::uint32_t v) { return asFloat(lightWord(base + 4 + std::uint64_t{h} * nv + v)); };
  const float a = value(h0, v0) * (1.0f - tv) + value(h0, v0 + 1) * tv;
  const float b = value(h1, v0) * (1.0f - tv) + value(h1, v0 + 1) * tv;
  const float f = a * (1.0f - th) + b * th;
  return std::isfinite(f) ? std::max(f, 0.0f) : 0.0f;
}

LightSample LightSampler::sampleLight(std::uint32_t index, V3 p, float u1, float u2) const {
  LightSample s;
  const std::array<std::uint32_t, 24> light = lights_.load(index);
  const V3 position = vec(&light[0]);
  const V3 colour = vec(&light[4]) * asFloat(light[7]);
  const std::uint32_t flags = light[19];
  s.castsShadow = (flags & kCastsShadows) != 0;
  s.onlyByLight = true;
  if (!finite(colour) || maxComponent(colour) <= 0.0f) return s;
  const float radius = asFloat(light[11]);
  const V3 axis = vec(&light[16]);
  // Completes the sample for a point q on a surface of the given area. If the point coincides with
  // p, the area is not positive or the surface faces away, the sample keeps the values it had.
  auto towards = [&](V3 q, V3 normal, float area, bool twoSided) {
    const V3 d = q - p;
    const float dist2 = dot(d, d);
    if (!(dist2 > 0.0f) || !(area > 0.0f)) return;
    const float dist = std::sqrt(dist2);
    s.direction = d / dist;
    float cosL = -dot(normal, s.direction);
    if (twoSided) cosL = std::abs(cosL);
    if (cosL <= 0.0f) return;
    s.distance = dist;
    s.radiance = colour;
    s.pdf = dist2 / (cosL * area);
  };
  switch (light[3]) {
    case point: {
      const V3 d = position - p;
      const float dist2 = dot(d, d);
      if (!(dist2 > 0.0f)) return s;
      const float dist = std::sqrt(dist2);
      s.direction = d / dist;
      s.distance = dist;
      // The factor expects the direction from the light to the point, hence the minus sign.
      const float factor = pointFactor(light, -s.direction);
      const float decay = std::clamp(asFloat(light[15]), 0.0f, 4.0f);
      // Decay is the exponent of the falloff: 2 is the inverse square, so a distance of 4 leaves
      // 1/16, and 0 means no falloff.
      s.radiance = colour * (factor / std::pow(dist, decay));
      s.pdf = 1.0f;
      return s;
    }
    case directional: {
      const V3 toward = normalize(axis);
      const float angle = std::clamp(radius, 0.0f, 0.5f);
      s.distance = kInfinity;
      if (angle > 0.0f) {
        // From 1 - cos: the cosine of a tiny angle rounds to 1, which left the cone no solid angle.
        const float narrow = oneMinusCos(angle), solid = 2.0f * kPi * narrow;
        s.direction = normalize(Frame(toward).toWorld(sampleNarrowCone(u1, u2, narrow)));
        // Radiance over density gives back the colour whatever the angle, so widening the light
        // does not change how much it delivers.
        s.radiance = colour / solid;
        s.pdf = 1.0f / solid;
      } else {
        s.direction = toward;
        s.radiance = colour;
        s.pdf = 1.0f;
      }
      return s;
    }
    case sphere: {
      const V3 d = position - p;
      const float dist2 = dot(d, d);
      // A point inside or on the sphere gets no sample, because the cone would no longer be
      // defined.
      if (!(radius > 0.0f) || dist2 <= radius * radius) return s;
      // 1 - cos of the cone the sphere fills, without the cancellation that made a small or far
      // sphere's cone a single direction of no solid angle.
      const float sine2 = radius * radius / dist2, narrow = sine2 / (1.0f + std::sqrt(std::max(0.0f, 1.0f - sine2)));
      const V3 dir = normalize(Frame(normalize(d)).toWorld(sampleNarrowCone(u1, u2, narrow)));
      const float b = dot(dir, d), disc = radius * radius - (dist2 - b * b);
      s.direction = dir;
      // The nearer crossing of the ray with the sphere. At the rim disc can round below zero, so
      // it is held at 0.
      s.distance = b - std::sqrt(std::max(disc, 0.0f));
      s.radiance = colour;
      s.pdf = 1.0f / (2.0f * kPi * narrow);
      return s;
    }
    case rectangle: {
      const V3 u = vec(&light[8]), v = vec(&light[12]);
      // u and v reach from the centre to the edges, so the full area is four times their cross
      // product. An area stored in the record takes precedence.
      const float area = asFloat(light[15]) > 0.0f ? asFloat(light[15]) : 4.0f * length(cross(u, v));
      towards(position + u * (2.0f * u1 - 1.0f) + v * (2.0f * u2 - 1.0f), normalize(axis), area, flags & kTwoSided);
      return s;
    }
    case disc: {
      const V3 u = vec(&light[8]), v = vec(&light[12]);
      // The square root spreads the points evenly over the disc; u1 used directly as the radius
      // would crowd them at the centre.
      const float r = std::sqrt(u1), phi = 2.0f * kPi * u2;
      const float area = asFloat(light[15]) > 0.0f ? asFloat(light[15]) : kPi * length(cross(u, v));
      towards(position + u * (r * std::cos(phi)) + v * (r * std::sin(phi)), normalize(axis), area, flags & kTwoSided);
      return s;
    }
    case cylinder: {
      const V3 half = vec(&light[8]), v = normalize(vec(&light[12]));
      const V3 w = normalize(cross(normalize(half), v));
      const float phi = 2.0f * kPi * u2;
      const V3 normal = v * std::cos(phi) + w * std::sin(phi);
      // Only the curved side emits: circumference times the full length, which is twice half.
      const float area = asFloat(light[15]) > 0.0f ? asFloat(light[15]) : 2.0f * kPi * radius * 2.0f * length(half);
      towards(position + half * (2.0f * u1 - 1.0f) + normal * radius, normal, area, false);
      return s;
    }
    default:
      return s;
  }
}

float LightSampler::pointFactor(const std::array<std::uint32_t, 24>& light, V3 toPoint) const {
  if (light[19] & kIes) return iesFactor(light, toPoint);
  const float outer = asFloat(light[12]), inner = asFloat(light[13]);
  // Words 12 and 13 are cosines, which cannot go below -1, so an outer value of -1.5 or less, or
  // NaN, marks a light without a cone.
  if (!(outer > -1.5f)) return 1.0f;
  const float c = dot(toPoint, normalize(vec(&light[16])));
  // With outer 0.8 and inner 0.9, a cosine of 0.825 gives t = 0.25 and a smoothed factor of 0.156.
  // When inner is not above outer, the edge is a hard step.
  const float t = inner > outer ? std::clamp((c - outer) / (inner - outer), 0.0f, 1.0f) : (c >= outer ? 1.0f : 0.0f);
  return t * t * (3.0f - 2.0f * t);
}

LightSampler::Emitting LightSampler::emitting(std::uint32_t index, float u1, float u2) const {
  // Picks a point on the light without regard to a receiver. The kind keeps its initial value when
  // the light cannot be used, so callers must look at it before the other fields.
  Emitting e;
  if (index >= lightCount_) return e;
  const std::array<std::uint32_t, 24> light = lights_.load(index);
  e.index = index;
  // The gain is applied here because this route does not pass through sampleLightBuffer, which
  // applies it for the other samples.
  e.emitted = vec(&light[4]) * (asFloat(light[7]) * localGain_);
  if (!(light[19] & kCastsShadows) || !finite(e.emitted) || maxComponent(e.emitted) <= 0.0f) return e;
  e.position = vec(&light[0]);
  e.twoSided = (light[19] & kTwoSided) != 0;
  const float radius = asFloat(light[11]);
  const V3 axis = normalize(vec(&light[16]));
  const float given = asFloat(light[15]);
  auto onSurface = [&](V3 q, V3 normal, float area) {
    // The kind is set only after the geometry has proved finite, so a degenerate light does not
    // come out as a surface.
    if (!(area > 0.0f) || !std::isfinite(area) || !finite(q) || !finite(normal)) return;
    e.kind = Emitting::surface;
    e.position = q;
    e.normal = normal;
    e.area = area;
  };
  switch (light[3]) {
    case point:
      e.kind = Emitting::point;
      e.decay = std::clamp(asFloat(light[15]), 0.0f, 4.0f);
      // Clamping leaves a NaN as it is, so it is replaced afterwards, by the inverse square.
      if (!std::isfinite(e.decay)) e.decay = 2.0f;
      break;
    case directional:
      if (!finite(axis)) break;
      e.kind = Emitting::directional;
      // As in sampleLight, the axis points towards the light, so the light travels against this
      // normal.
      e.normal = axis;
      e.cosMax = std::cos(std::clamp(radius, 0.0f, 0.5f));
      break;
    case sphere: {
      if (!(radius > 0.0f)) break;
      // Covers the whole sphere, with its full area, whereas sampleLight draws only from the cone
      // seen from a given point.
      const V3 n = sampleUniformSphere(u1, u2);
      onSurface(e.position + n * radius, n, 4.0f * kPi * radius * radius);
      break;
    }
    case rectangle: {
      const V3 u = vec(&light[8]), v = vec(&light[12]);
      onSurface(e.position + u * (2.0f * u1 - 1.0f) + v * (2.0f * u2 - 1.0f), axis,
                given > 0.0f ? given : 4.0f * length(cross(u, v)));
      break;
    }
    case disc: {
      const V3 u = vec(&light[8]), v = vec(&light[12]);
      const float r = std::sqrt(u1);
      const CosSin phi = cosSinTurn(u2);
      onSurface(e.position + u * (r * phi.c) + v * (r * phi.s), axis, given > 0.0f ? given : kPi * length(cross(u, v)));
      break;
    }
    case cylinder: {
      const V3 half = vec(&light[8]), v = normalize(vec(&light[12]));
      const V3 w = normalize(cross(normalize(half), v));
      const CosSin phi = cosSinTurn(u2);
      const V3 normal = v * phi.c + w * phi.s;
      // Overrides the flag of the record, in line with sampleLight, which treats a cylinder as
      // one-sided.
      e.twoSided = false;
      onSurface(e.position + half * (2.0f * u1 - 1.0f) + normal * radius, normal,
                given > 0.0f ? given : 2.0f * kPi * radius * 2.0f * length(half));
      break;
    }
    default:
      break;
  }
  return e;
}

V3 LightSampler::emittedAlong(const Emitting& light, V3 direction) const {
  // The direction leaves the light. The cone or profile is applied here, but not the falloff with
  // distance.
  if (light.kind == Emitting::point) return light.emitted * pointFactor(lights_.load(light.index), direction);
  // Directional and unusable lights give nothing through this function.
  if (light.kind != Emitting::surface) return {};
  const float c = dot(light.normal, direction);
  return c > 0.0f || (light.twoSided && c < 0.0f) ? light.emitted : V3{};
}

V3 LightSampler::escaped(V3 origin, V3 direction, bool cameraRay, float& lightPdf) const {
  std::uint32_t texel = kNoTexel;
  const V3 rest = escapedDeferred(origin, direction, cameraRay, scene_.environmentTexel(direction), lightPdf, texel);
  // The deferred form leaves out the map's radiance and hands back the texel, which is read here
  // to complete the sum.
  return rest + scene_.environmentRadiance(texel);
}

V3 LightSampler::escapedAny(V3 origin, V3 direction, bool cameraRay, std::uint32_t mapTexel, float& lightPdf,
                            std::uint32_t& texel, const StrategyChoice* choice) const {
  lightPdf = 0.0f;
  texel = kNoTexel;
  // A camera ray that sees the replaced background returns with density 0 and no texel, so no
  // light strategy is weighed against it.
  if (cameraRay && backgroundOverride_) return background_;
  texel = mapTexel;
  V3 radiance{};
  if (strategies_ == 0) return radiance;
  const float select = 1.0f / static_cast<float>(strategies_);
  const float environmentShare = choice ? (*choice)[kEnvironmentLight] : select;
  const float sunShare = choice ? (*choice)[kSunLight] : select;
  // The map's radiance is not in the result: the caller adds it through texel.
  if (environmentOn_) lightPdf = environmentShare * scene_.environmentPdfOfTexel(texel, direction);
  // A sun hidden from the camera is left out of both the radiance and the density for camera rays,
  // while other rays still meet it.
  if (sunOn_ && (!cameraRay || sunVisibleToCamera_)) {
    const float p = sunPdf(direction);
    if (p > 0.0f) {
      radiance += sunRadiance_ * cloudShadow_.at(origin);
      // Densities add up because either strategy could have drawn this direction. With shares of
      // 0.5, an environment density of 0.08 and a sun density of 1000 give 0.04 + 500 = 500.04.
      lightPdf += sunShare * p;
    }
  }
  return radiance;
}

}  // namespace kernels::trace
