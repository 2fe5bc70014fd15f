#include "kernels/trace_caustics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "kernels/cache_cells.h"
#include "kernels/kernel_registry.h"
#include "kernels/ray_query.h"
#include "kernels/trace_lights.h"
#include "kernels/trace_material_blocks.h"
#include "kernels/trace_scene.h"

namespace kernels {

namespace trace {

namespace {

float asFloat(std::uint32_t w) { return std::bit_cast<float>(w); }

}  // namespace

CausticGrid::CausticGrid(const DispatchContext& ctx, bool photons) {
  if (!photons && !ctx.variant("caus")) return;
  if (!ctx.bound(kCausticGridReg) || !ctx.bound(kCausticRowsReg)) return;
  rows_ = ctx.buffer<std::array<std::uint32_t, 4>>(kCausticRowsReg);
  if (!rows_.usable() || rows_.size() < kCausticRows) return;
  words_ = ctx.atomics(kCausticGridReg);
  if (!words_.usable()) return;
  const std::array<std::uint32_t, 4> r0 = rows_.load(0), r4 = rows_.load(4), r6 = rows_.load(6), r7 = rows_.load(7);
  rolesRow_ = r6[2];
  roleCount_ = r6[3];
  rolesOn_ = std::uint64_t{rolesRow_} + (std::uint64_t{roleCount_} + 63) / 64 <= rows_.size();
  layout_.mask = r7[0];
  levelMask_ = r7[3] & 0xFFFFu;
  baseEdge_ = asFloat(r0[0]);
  shift_ = {asFloat(r4[0]), asFloat(r4[1]), asFloat(r4[2])};
  on_ = layout_.fits(words_.size()) && asFloat(r0[3]) > 0.0f && std::isfinite(baseEdge_) && baseEdge_ > 0.0f && finite(shift_);
  if (on_ && !photons && levelMask_ != 0) {
    // The photon pass has finished: its box, once for the dispatch.
    const float reach = edge(31u - static_cast<std::uint32_t>(std::countl_zero(levelMask_)));
    float lower[3], upper[3];
    for (std::uint32_t a = 0; a < 3; ++a) {
      lower[a] = fromOrderedKey(~words_.load(kCausticBoxWord + a)) - reach;
      upper[a] = fromOrderedKey(words_.load(kCausticBoxWord + 3 + a)) + reach;
    }
    reachLower_ = {lower[0], lower[1], lower[2]};
    reachUpper_ = {upper[0], upper[1], upper[2]};
  }
}

void CausticGrid::widenBox(V3 lower, V3 upper) const {
  const float low[3] = {lower.x, lower.y, lower.z}, high[3] = {upper.x, upper.y, upper.z};
  for (std::uint32_t a = 0; a < 3; ++a) {
    words_.max(kCausticBoxWord + a, ~orderedKey(low[a]));
    words_.max(kCausticBoxWord + 3 + a, orderedKey(high[a]));
  }
}

std::array<std::uint32_t, 4> CausticGrid::row(std::uint32_t i) const { return rows_.load(i); }

float CausticGrid::rowFloat(std::uint32_t i, std::uint32_t word) const { return asFloat(rows_.load(i)[word & 3u]); }

std::uint32_t CausticGrid::role(std::uint32_t instance) const {
  if (!rolesOn_ || instance >= roleCount_) return 0;
  return (rows_.load(rolesRow_ + instance / 64)[(instance / 16) % 4] >> (2 * (instance % 16))) & 3u;
}

// The base edge times a power of two: exact, as ldexp is, without its call.
float CausticGrid::edge(std::uint32_t level) const { return baseEdge_ * static_cast<float>(1u << (level & 15u)); }

std::uint32_t CausticGrid::find(V3 p, V3 normal, std::uint32_t level) const {
  const float h = edge(level);
  const CellPlace place = cellPlaceAt(p + shift_ * h, normal, h, level & 15u, layout_.mask);
  for (std::uint32_t i = 0; i < kCacheProbes; ++i) {
    const std::uint32_t cell = (place.first + i) & layout_.mask;
    if (!(words_.load(layout_.occupancyWord(cell)) >> (cell % 32) & 1u)) return ~0u;
    if (words_.load(layout_.keyWord(cell)) == place.key) return cell;
  }
  return ~0u;
}

std::uint32_t CausticGrid::claim(V3 p, V3 normal, std::uint32_t level) const {
  const float h = edge(level);
  const CellPlace place = cellPlaceAt(p + shift_ * h, normal, h, level & 15u, layout_.mask);
  for (std::uint32_t i = 0; i < kCacheProbes; ++i) {
    const std::uint32_t cell = (place.first + i) & layout_.mask;
    const std::uint64_t keyWord = layout_.keyWord(cell);
    std::uint32_t key = words_.load(keyWord);
    if (key == 0) {
      key = words_.compareExchange(keyWord, 0, place.key);
      if (key == 0) {
        words_.bitOr(layout_.occupancyWord(cell), 1u << (cell % 32));
        return cell;
      }
    }
    if (key == place.key) return cell;
  }
  return ~0u;
}

V3 CausticGrid::irradiance(V3 p, V3 normal) const {
  V3 sum{};
  if (!on_) return sum;
  // Outside the box no cell holds a photon (a NaN point is outside too).
  if (!(p.x >= reachLower_.x && p.x <= reachUpper_.x && p.y >= reachLower_.y && p.y <= reachUpper_.y &&
        p.z >= reachLower_.z && p.z <= reachUpper_.z)) {
    return sum;
  }
  for (std::uint32_t levels = levelMask_; levels != 0; levels &= levels - 1) {
    const auto level = static_cast<std::uint32_t>(std::countr_zero(levels));
    const std::uint32_t cell = find(p, normal, level);
    if (cell == ~0u) continue;
    float channels[3];
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint64_t fixed = words_.load(layout_.sumWord(cell, 2 * k)) |
                                  (std::uint64_t{words_.load(layout_.sumWord(cell, 2 * k + 1))} << 32);
      channels[k] = static_cast<float>(static_cast<double>(fixed) / kCausticScale);
    }
    const float h = edge(level);
    sum += V3{channels[0], channels[1], channels[2]} / (h * h);
  }
  return sum;
}

bool CausticGrid::store(V3 p, V3 normal, std::uint32_t level, V3 power) const {
  if (!on_ || !finite(power)) return false;
  const std::uint32_t cell = claim(p, normal, level);
  if (cell == ~0u) return false;
  const float channels[3] = {power.x, power.y, power.z};
  for (std::uint32_t k = 0; k < 3; ++k) {
    const double units = std::clamp(static_cast<double>(channels[k]) * kCausticScale, 0.0, kCausticMaxUnits);
    const auto fixed = static_cast<std::uint64_t>(units + 0.5);
    const auto low = static_cast<std::uint32_t>(fixed), high = static_cast<std::uint32_t>(fixed >> 32);
    // The carry of the low word goes into the high word: the sum does not depend on the order.
    const std::uint32_t before = words_.add(layout_.sumWord(cell, 2 * k), low);
    const std::uint32_t carry = before + low < before ? 1u : 0u;
    if (high + carry) words_.add(layout_.sumWord(cell, 2 * k + 1), high + carry);
  }
  return true;
}

void CausticGrid::markWritten() const {
  putWord(words_, 3, layout_.mask);
  putWord(words_, 2, kCausticLayoutTag);
}

V3 photonCarried(const CausticGrid& grid, const CausticPath& path, const LightSampler& lights, V3 origin, V3 direction) {
  return grid.on() && path.dropsSun() ? lights.sunSeen(origin, direction) : V3{};
}

}  // namespace trace

namespace {

using namespace trace;

constexpr std::uint32_t kMaxPhotonBounces = 12;

constexpr std::uint32_t kOccupancyWordsPerClearGroup = 4;
static_assert(std::uint64_t{kCausticClearGroups - 1} * kOccupancyWordsPerClearGroup * 32 >= std::uint64_t{0xFFFFF} + 1);

// The clear pass's view of the grid: the layout the last photon pass wrote it with, when the header
// tells it (read once, before any group clears).
struct ClearSetup {
  explicit ClearSetup(const DispatchContext& ctx) : words(ctx.buffer<std::uint32_t>(kCausticGridReg)) {
    const AtomicWords atomics = ctx.atomics(kCausticGridReg);
    if (!atomics.usable() || atomics.size() < kCausticHeaderWords) return;
    layout.mask = atomics.load(3);
    written = atomics.load(2) == kCausticLayoutTag && layout.fits(atomics.size()) &&
              layout.occupancyWords() <= std::uint64_t{kCausticClearGroups} * kOccupancyWordsPerClearGroup;
  }
  Buffer<std::uint32_t> words;
  CausticLayout layout;
  bool written = false;
};

void causticClear(const DispatchContext& ctx, GroupId g) {
  const ClearSetup& setup = ctx.shared<ClearSetup>();
  const Buffer<std::uint32_t>& words = setup.words;
  if (!setup.written) {
    // Every word but the layout's tag and mask.
    const std::uint64_t first = std::uint64_t{g.x} * kCausticClearWordsPerGroup;
    if (first >= words.size()) return;
    const std::span<std::uint32_t> span = words.span(first, std::min<std::uint64_t>(kCausticClearWordsPerGroup, words.size() - first));
    if (first == 0 && span.size() >= kCausticHeaderWords) {
      std::fill(span.begin(), span.begin() + 2, 0u);
      std::fill(span.begin() + 4, span.end(), 0u);
    } else {
      std::fill(span.begin(), span.end(), 0u);
    }
    return;
  }
  // The cells whose occupancy bits are set in this group's words, then the bits.
  const CausticLayout& layout = setup.layout;
  if (g.x == 0) {
    words.store(0, 0);
    words.store(1, 0);
    for (std::uint32_t w = kCausticBoxWord; w < kCausticBoxWord + 6; ++w) words.store(w, 0);
  }
  const std::uint64_t firstWord = std::uint64_t{g.x} * kOccupancyWordsPerClearGroup;
  for (std::uint64_t w = firstWord; w < firstWord + kOccupancyWordsPerClearGroup && w < layout.occupancyWords(); ++w) {
    const std::uint64_t at = kCausticHeaderWords + w;
    for (std::uint32_t bits = words.load(at); bits != 0; bits &= bits - 1) {
      const auto cell = static_cast<std::uint32_t>(w * 32 + static_cast<std::uint32_t>(std::countr_zero(bits)));
      words.store(layout.keyWord(cell), 0);
      const std::span<std::uint32_t> sums = words.span(layout.sumWord(cell, 0), kCausticSumWords);
      std::fill(sums.begin(), sums.end(), 0u);
    }
    words.store(at, 0);
  }
}

TraceRay rayFrom(V3 origin, V3 direction) {
  TraceRay r{};
  r.origin[0] = origin.x;
  r.origin[1] = origin.y;
  r.origin[2] = origin.z;
  r.direction[0] = direction.x;
  r.direction[1] = direction.y;
  r.direction[2] = direction.z;
  r.tMin = 0.0f;
  r.tMax = std::numeric_limits<float>::infinity();
  return r;
}

// Leaves the surface at p on the side the direction goes to.
TraceRay leave(V3 p, V3 normal, V3 direction) { return rayFrom(leavingOrigin(p, normal, direction), direction); }

float radicalInverse(std::uint32_t k) {
  k = (k << 16) | (k >> 16);
  k = ((k & 0x00FF00FFu) << 8) | ((k & 0xFF00FF00u) >> 8);
  k = ((k & 0x0F0F0F0Fu) << 4) | ((k & 0xF0F0F0F0u) >> 4);
  k = ((k & 0x33333333u) << 2) | ((k & 0xCCCCCCCCu) >> 2);
  k = ((k & 0x55555555u) << 1) | ((k & 0xAAAAAAAAu) >> 1);
  return static_cast<float>(k >> 8) * (1.0f / 16777216.0f);
}

float fraction(float v) { return v - std::floor(v); }

// Which of the n stratified disc points ((m + 0.5) / n for the squared radius, the radical inverse of
// m for the angle) photon k takes: the photons of a group keep the high and the low bits of m and
// vary the bits between, so that their points lie close together (a band of the radius and a sector
// of the angle) and their rays travel together. A permutation of 0 .. n - 1 when n is a power of two
// of at least one group; else m = k.
std::uint32_t discPoint(std::uint32_t k, std::uint32_t n) {
  constexpr std::uint32_t kThreadBits = std::countr_zero(kCausticPhotonsPerGroup);
  static_assert(std::has_single_bit(kCausticPhotonsPerGroup));
  if (n < kCausticPhotonsPerGroup || !std::has_single_bit(n)) return k;
  const auto groupBits = static_cast<std::uint32_t>(std::countr_zero(n)) - kThreadBits;
  const std::uint32_t low = groupBits / 2;
  const std::uint32_t group = k >> kThreadBits, thread = k & (kCausticPhotonsPerGroup - 1);
  return (group >> low) << (low + kThreadBits) | thread << low | (group & ((1u << low) - 1));
}

// Picks the entry whose cumulative value first exceeds u among n entries read by cumulative(i); its
// probability (from the cumulative values, the last one taken as 1) in probability.
template <typename Cumulative>
std::uint32_t pickCumulative(float u, std::uint32_t n, Cumulative cumulative, float& probability) {
  float below = 0.0f;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float c = i + 1 == n ? 1.0f : std::min(cumulative(i), 1.0f);
    if (u < c || i + 1 == n) {
      probability = c - below;
      return i;
    }
    below = c;
  }
  probability = 0.0f;
  return 0;
}

// The photon's way out of its light: where it starts, where it goes and the power it carries.
struct PhotonStart {
  TraceRay ray{};
  V3 power;
  V3 origin;           // a point light's position, for its decay
  float decayPower = 0;  // the landing point's distance from origin to this power scales the power
  bool ok = false;
};

// The cone from x around sphere (centre c, radius r): the cosine of its half-angle and its solid angle
// (the whole sphere from inside).
struct Cone {
  float cosMax = -1;
  float solid = 4.0f * kPi;
};
Cone coneTowards(V3 x, V3 c, float r) {
  const V3 v = c - x;
  const float d2 = dot(v, v), r2 = r * r;
  if (!(r2 < d2)) return {};
  const float s = r2 / d2, root = std::sqrt(std::max(0.0f, 1.0f - s));
  return {root, 2.0f * kPi * s / (1.0f + root)};  // 1 - cos without cancellation
}

// Leaves a point of a light towards the direction.
TraceRay fromLight(V3 p, V3 direction) {
  TraceRay r = rayFrom(p, direction);
  r.tMin = 1e-4f * std::max(std::max(1.0f, std::abs(p.x)), std::max(std::abs(p.y), std::abs(p.z)));
  return r;
}

// What every photon of a frame shares: the rows' header, sources and spheres, read once a dispatch.
struct PhotonTables {
  PhotonTables(const CausticGrid& grid, const LightSampler& lights) {
    if (!grid.on()) return;
    const std::array<std::uint32_t, 4> r0 = grid.row(0), r1 = grid.row(1), r2 = grid.row(2), r4 = grid.row(4);
    photons = r0[2];
    sources = std::min(r1[3], 16u);
    spheres = std::min(r2[3], 32u);
    seed = r4[3];
    axis = {grid.rowFloat(1, 0), grid.rowFloat(2, 0), grid.rowFloat(3, 0)};
    shift = {std::bit_cast<float>(r4[0]), std::bit_cast<float>(r4[1]), 0.0f};
    sceneCentre = {grid.rowFloat(5, 0), grid.rowFloat(5, 1), grid.rowFloat(5, 2)};
    sceneRadius = grid.rowFloat(5, 3);
    count = static_cast<float>(photons);
    for (std::uint32_t j = 0; j < spheres; ++j) {
      centre[j] = {grid.rowFloat(24 + j, 0), grid.rowFloat(24 + j, 1), grid.rowFloat(24 + j, 2)};
      radius[j] = grid.rowFloat(24 + j, 3);
      if (lights.sunOn()) sunIrradiance[j] = lights.sunIrradiance() * lights.sunThroughClouds(centre[j]);
    }
    for (std::uint32_t i = 0; i < sources; ++i) {
      source[i] = grid.row(8 + i);
      sourceCumulative[i] = grid.rowFloat(8 + i, 2);
      const std::array<std::uint32_t, 4> levels = grid.row(184 + i);
      float below = 0.0f;
      for (std::uint32_t j = 0; j < spheres; ++j) {
        sphereCumulative[i][j] = grid.rowFloat(56 + 8 * i + j / 4, j % 4);
        level[i][j] = static_cast<std::uint8_t>((levels[j / 8] >> (4 * (j % 8))) & 15u);
        const float upTo = j + 1 == spheres ? 1.0f : std::min(1.0f, sphereCumulative[i][j]);
        share[i][j] = std::max(0.0f, upTo - below);
        below = std::min(1.0f, sphereCumulative[i][j]);
        lineWeight[i][j] = share[i][j] / (kPi * radius[j] * radius[j]);
      }
    }
  }
  bool any() const { return photons > 0 && sources > 0 && spheres > 0; }

  // The density of the line through p along d among the lines the photons of source i aim through
  // the spheres' discs (per unit area across it): every sphere whose disc the line crosses counts, so
  // that overlapping spheres do not count the light they share twice.
  float lineDensity(std::uint32_t i, V3 p, V3 d, std::uint32_t chosen) const {
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < spheres; ++k) {
      const float r = radius[k];
      const V3 w = centre[k] - p;
      const float along = dot(w, d), across = dot(w, w) - along * along;
      if (k == chosen || across < r * r) sum += lineWeight[i][k];
    }
    return sum;
  }
  // The density of the direction d from x among the directions the photons of source i aim at the
  // spheres.
  float directionDensity(std::uint32_t i, V3 x, V3 d, std::uint32_t chosen) const {
    float sum = 0.0f;
    for (std::uint32_t k = 0; k < spheres; ++k) {
      const Cone cone = coneTowards(x, centre[k], radius[k]);
      const V3 v = renormalize(centre[k] - x);
      if (k == chosen || cone.cosMax < -0.5f || dot(v, d) >= cone.cosMax) sum += share[i][k] / cone.solid;
    }
    return sum;
  }

  std::uint32_t photons = 0, sources = 0, spheres = 0, seed = 0;
  V3 axis;  // the rotation's first column
  V3 shift;
  V3 sceneCentre;
  float sceneRadius = 0, count = 0;
  std::array<V3, 32> centre{};
  std::array<float, 32> radius{};
  std::array<V3, 32> sunIrradiance{};  // the sun's, through the clouds' shadow at the sphere's centre
  std::array<std::array<std::uint32_t, 4>, 16> source{};
  std::array<float, 16> sourceCumulative{};
  std::array<std::array<float, 32>, 16> sphereCumulative{}, share{}, lineWeight{};
  std::array<std::array<std::uint8_t, 32>, 16> level{};
};

struct PhotonSetup {
  explicit PhotonSetup(const DispatchContext& ctx) : scene(ctx), lights(ctx, scene), grid(ctx, true), tables(grid, lights) {}
  SceneView scene;
  LightSampler lights;
  CausticGrid grid;
  PhotonTables tables;
};

// One photon on its way: its ray, its power and what its landing needs.
struct Photon {
  Photon(std::uint32_t k, std::uint32_t seed) : rng(k, seed, 0x5CA1u) {}
  SampleStream rng;
  PhotonStart start;
  TraceRay ray{};
  V3 power;
  Medium medium;
  std::uint32_t level = 0;
  bool specular = false;  // a specular event at a generator (role 1) on the way
  V3 stored;              // where it was stored
};

// Photon k's source, sphere, level and way out of its light; start.ok false when it has none.
void startPhoton(const PhotonSetup& setup, std::uint32_t k, Photon& photon) {
  const PhotonTables& f = setup.tables;
  const LightSampler& lights = setup.lights;
  SampleStream& rng = photon.rng;
  PhotonStart& start = photon.start;
  float p = 0.0f, q = 0.0f;
  const std::uint32_t i = pickCumulative(rng.uniform(), f.sources, [&](std::uint32_t s) { return f.sourceCumulative[s]; }, p);
  const std::uint32_t j = pickCumulative(rng.uniform(), f.spheres, [&](std::uint32_t s) { return f.sphereCumulative[i][s]; }, q);
  if (!(p > 0.0f) || !(q > 0.0f)) return;
  const std::array<std::uint32_t, 4>& sourceRow = f.source[i];
  photon.level = f.level[i][j];
  const V3 centre = f.centre[j];
  const float radius = f.radius[j];
  const float u1 = rng.uniform(), u2 = rng.uniform(), u3 = rng.uniform(), u4 = rng.uniform();

  if (sourceRow[0] == 0 || sourceRow[0] == 2) {
    // The sun or a directional light: a direction over its disc, then a point of the sphere's disc
    // at right angles to it (stratified by the photon's index, turned by the frame's rotation).
    V3 toward;
    float cosMax = 1.0f;
    V3 irradiance;
    if (sourceRow[0] == 0) {
      if (!lights.sunOn()) return;
      toward = lights.sunDirection();
      cosMax = lights.sunCosMax();
      irradiance = f.sunIrradiance[j];
    } else {
      const LightSampler::Emitting light = lights.emitting(sourceRow[1], u3, u4);
      if (light.kind != LightSampler::Emitting::directional) return;
      toward = light.normal;
      cosMax = light.cosMax;
      irradiance = light.emitted;
    }
    const V3 direction = -renormalize(Frame(toward).toWorld(sampleCone(u1, u2, cosMax)));
    V3 u = f.axis - direction * dot(f.axis, direction);
    if (!(dot(u, u) > 1e-8f)) u = Frame(direction).t;
    u = renormalize(u);
    const V3 v = cross(direction, u);
    const std::uint32_t m = discPoint(k, f.photons);
    const float a = fraction((static_cast<float>(m) + 0.5f) / f.count + f.shift.x);
    const CosSin turn = cosSinTurn(fraction(radicalInverse(m) + f.shift.y));
    const V3 onDisc = centre + (u * turn.c + v * turn.s) * (radius * std::sqrt(a));
    // Start where the line leaves the scene's bounding sphere, behind the disc.
    const V3 s = onDisc - f.sceneCentre;
    const float along = dot(s, direction), disc = along * along - dot(s, s) + f.sceneRadius * f.sceneRadius;
    const float back = disc > 0.0f ? std::max(0.0f, along + std::sqrt(disc)) : 0.0f;
    start.ray = rayFrom(onDisc - direction * back, direction);
    start.power = irradiance / (f.count * p * f.lineDensity(i, onDisc, direction, j));
    start.ok = true;
  } else {
    // A local light: a point of it, then a direction in the cone of the sphere seen from there.
    const LightSampler::Emitting light = lights.emitting(sourceRow[1], u3, u4);
    if (light.kind != LightSampler::Emitting::surface && light.kind != LightSampler::Emitting::point) return;
    const Cone cone = coneTowards(light.position, centre, radius);
    V3 direction;
    if (cone.cosMax < -0.5f) {
      direction = sampleUniformSphere(u1, u2);
    } else {
      const float oneMinus = cone.solid / (2.0f * kPi);
      const float cosT = 1.0f - u1 * oneMinus, sinT = std::sqrt(std::max(0.0f, u1 * oneMinus * (1.0f + cosT)));
      const CosSin phi = cosSinTurn(u2);
      direction = renormalize(Frame(renormalize(centre - light.position)).toWorld(V3{sinT * phi.c, sinT * phi.s, cosT}));
    }
    V3 emitted = lights.emittedAlong(light, direction);
    if (light.kind == LightSampler::Emitting::surface) emitted *= std::abs(dot(light.normal, direction)) * light.area;
    start.ray = fromLight(light.position, direction);
    start.power = emitted / (f.count * p * f.directionDensity(i, light.position, direction, j));
    start.origin = light.position;
    if (light.kind == LightSampler::Emitting::point) start.decayPower = 2.0f - light.decay;
    start.ok = true;
  }
}

enum class PhotonStep { goesOn, ends, stored, lost };

// The photon at its hit: passes a pane, lands on a Lambert surface (stored when a specular event at a
// generator came before) or turns at smooth glass, a mirror or water.
PhotonStep photonAtHit(const PhotonSetup& setup, const TraceHit& hit, Photon& photon) {
  const CausticGrid& grid = setup.grid;
  const SceneView& scene = setup.scene;
  if (!hit.hit()) return PhotonStep::ends;
  Surface surface;
  if (!scene.surface(photon.ray, hit, surface)) return PhotonStep::ends;
  const V3 dir{photon.ray.direction[0], photon.ray.direction[1], photon.ray.direction[2]};
  const bool front = dot(surface.normal, dir) < 0.0f;
  V3& power = photon.power;
  power *= segmentTransmittance(photon.medium, surface, front, hit.t);
  const Material& m = surface.material;
  const std::uint32_t role = grid.role(hit.instanceId);
  if (role == 3) {
    // Panes keep transparent shadows: the light passes them straight, as the shadow rays see it.
    V3 tint;
    if (!scene.shadowTransmission(hit.instanceId, hit.primitiveIndex, tint)) tint = m.transmission;
    power *= tint;
    if (maxComponent(power) <= 0.0f) return PhotonStep::ends;
    photon.ray = leave(surface.position, surface.normal, dir);
    return PhotonStep::goesOn;
  }
  if (m.lobes == Lobes::diffuse && !m.blocks) {
    if (!photon.specular) return PhotonStep::ends;
    photon.specular = false;
    const V3 n = front ? surface.normal : -surface.normal;
    V3 arriving = power * (std::abs(n.x) + std::abs(n.y) + std::abs(n.z));
    if (photon.start.decayPower != 0.0f) {
      const V3 d = surface.position - photon.start.origin;
      arriving *= std::pow(std::max(std::sqrt(dot(d, d)), 1e-4f), photon.start.decayPower);
    }
    photon.stored = surface.position;
    return grid.store(surface.position, n, photon.level, arriving) ? PhotonStep::stored : PhotonStep::lost;
  }
  if (!onlyDelta(m) && !(m.water && m.blocks)) return PhotonStep::ends;
  // Smooth glass, mirrors and water: Fresnel picks reflection or refraction.
  V3 n = surface.normal, ns = surface.shadingNormal;
  if (m.lobes != Lobes::glass && !front) {
    n = -n;
    ns = -ns;
  }
  const Frame shading(ns);
  const V3 wo = shading.toLocal(-dir);
  BsdfSample b;
  SampleStream& rng = photon.rng;
  if (!sampleBsdf(m, scene.ggx(), wo, rng.uniform(), rng.uniform(), rng.uniform(), b) || !b.delta) return PhotonStep::ends;
  const V3 wi = renormalize(shading.toWorld(b.wi));
  power *= b.weight;
  if (!finite(power) || maxComponent(power) <= 0.0f) return PhotonStep::ends;
  photon.medium = mediumAfter(surface, wi);
  photon.specular = photon.specular || role == 1;
  photon.ray = leave(surface.position, surface.normal, wi);
  return PhotonStep::goesOn;
}

// The group's photons go together, a bounce at a time: their rays are traced as one batch, in packets.
void causticPhotons(const DispatchContext& ctx, GroupId g) {
  const PhotonSetup& setup = ctx.shared<PhotonSetup>();
  const CausticGrid& grid = setup.grid;
  if (!grid.on()) return;
  if (g.x == 0) grid.markWritten();
  const PhotonTables& f = setup.tables;
  if (!f.any()) return;
  RayQuery query = setup.scene.query().borrowed();
  query.setCoherent(true);  // the photons of a group leave from points close together (discPoint)

  std::array<std::optional<Photon>, kCausticPhotonsPerGroup> photons;
  std::array<std::uint32_t, kCausticPhotonsPerGroup> live;
  std::array<TraceRay, kCausticPhotonsPerGroup> rays;
  std::array<TraceHit, kCausticPhotonsPerGroup> hits;
  std::uint32_t liveCount = 0;
  for (std::uint32_t t = 0; t < kCausticPhotonsPerGroup; ++t) {
    const std::uint32_t k = g.x * kCausticPhotonsPerGroup + t;
    if (k >= f.photons) break;
    Photon& photon = photons[t].emplace(k, f.seed);
    startPhoton(setup, k, photon);
    photon.power = photon.start.power;
    if (!photon.start.ok || !finite(photon.power) || maxComponent(photon.power) <= 0.0f) continue;
    photon.ray = photon.start.ray;
    live[liveCount++] = t;
  }

  std::uint32_t stored = 0, lost = 0;
  // The box around the group's stored photons, merged into the header's once.
  V3 lower{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
  V3 upper = -lower;
  for (std::uint32_t bounce = 0; bounce < kMaxPhotonBounces && liveCount > 0; ++bounce) {
    for (std::uint32_t k = 0; k < liveCount; ++k) rays[k] = photons[live[k]]->ray;
    query.closest(std::span<const TraceRay>(rays.data(), liveCount), std::span<TraceHit>(hits.data(), liveCount));
    for (std::uint32_t k = 0; k < liveCount; ++k) {
      if (hits[k].hit()) setup.scene.prefetchSurface(hits[k]);
    }
    std::uint32_t next = 0;
    for (std::uint32_t k = 0; k < liveCount; ++k) {
      Photon& photon = *photons[live[k]];
      switch (photonAtHit(setup, hits[k], photon)) {
        case PhotonStep::goesOn:
          live[next++] = live[k];
          break;
        case PhotonStep::stored:
          ++stored;
          lower = {std::min(lower.x, photon.stored.x), std::min(lower.y, photon.stored.y), std::min(lower.z, photon.stored.z)};
          upper = {std::max(upper.x, photon.stored.x), std::max(upper.y, photon.stored.y), std::max(upper.z, photon.stored.z)};
          break;
        case PhotonStep::lost:
          ++lost;
          break;
        case PhotonStep::ends:
          if (photon.specular) ++lost;
          break;
      }
    }
    liveCount = next;
  }
  // Photons still on their way after the last bounce.
  for (std::uint32_t k = 0; k < liveCount; ++k) {
    if (photons[live[k]]->specular) ++lost;
  }
  if (stored) {
    grid.words().add(0, stored);
    grid.widenBox(lower, upper);
  }
  if (lost) grid.words().add(1, lost);
}

}  // namespace

void addCausticKernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({"caustic-clear", causticClear, {64, 1, 1}, kBaseOnly});
  kernels.push_back({"caustic-photons", causticPhotons, {kCausticPhotonsPerGroup, 1, 1}, kOctForms});
}

}  // namespace kernels
