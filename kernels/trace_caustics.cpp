#include "kernels/trace_caustics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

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

std::uint64_t cellWord(std::uint32_t cell, std::uint32_t word) {
  return kCausticHeaderWords + std::uint64_t{cell} * kCausticCellWords + word;
}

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
  mask_ = r7[0];
  levelMask_ = r7[3] & 0xFFFFu;
  baseEdge_ = asFloat(r0[0]);
  shift_ = {asFloat(r4[0]), asFloat(r4[1]), asFloat(r4[2])};
  const bool fits = (std::uint64_t{mask_} + 1) * kCausticCellWords + kCausticHeaderWords <= words_.size();
  on_ = fits && asFloat(r0[3]) > 0.0f && std::isfinite(baseEdge_) && baseEdge_ > 0.0f && finite(shift_);
}

std::array<std::uint32_t, 4> CausticGrid::row(std::uint32_t i) const { return rows_.load(i); }

float CausticGrid::rowFloat(std::uint32_t i, std::uint32_t word) const { return asFloat(rows_.load(i)[word & 3u]); }

std::uint32_t CausticGrid::role(std::uint32_t instance) const {
  if (!rolesOn_ || instance >= roleCount_) return 0;
  return (rows_.load(rolesRow_ + instance / 64)[(instance / 16) % 4] >> (2 * (instance % 16))) & 3u;
}

float CausticGrid::edge(std::uint32_t level) const { return std::ldexp(baseEdge_, static_cast<int>(level & 15u)); }

std::uint32_t CausticGrid::find(V3 p, V3 normal, std::uint32_t level, bool claim) const {
  const float h = edge(level);
  const CellPlace place = cellPlace(p + shift_ * h, normal, h, baseEdge_, mask_);
  return probeCell(words_, place, mask_, claim, [](std::uint32_t cell) { return cellWord(cell, 0); });
}

V3 CausticGrid::irradiance(V3 p, V3 normal) const {
  V3 sum{};
  if (!on_) return sum;
  for (std::uint32_t levels = levelMask_; levels != 0; levels &= levels - 1) {
    const auto level = static_cast<std::uint32_t>(std::countr_zero(levels));
    const std::uint32_t cell = find(p, normal, level, false);
    if (cell == ~0u) continue;
    float channels[3];
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint64_t fixed =
          words_.load(cellWord(cell, 1 + 2 * k)) | (std::uint64_t{words_.load(cellWord(cell, 2 + 2 * k))} << 32);
      channels[k] = static_cast<float>(static_cast<double>(fixed) / kCausticScale);
    }
    sum += V3{channels[0], channels[1], channels[2]};
  }
  return sum;
}

bool CausticGrid::store(V3 p, V3 normal, std::uint32_t level, V3 irradiance) const {
  if (!on_ || !finite(irradiance)) return false;
  const std::uint32_t cell = find(p, normal, level, true);
  if (cell == ~0u) return false;
  const float channels[3] = {irradiance.x, irradiance.y, irradiance.z};
  for (std::uint32_t k = 0; k < 3; ++k) {
    const double units = std::clamp(static_cast<double>(channels[k]) * kCausticScale, 0.0, 1.0e12);
    const auto fixed = static_cast<std::uint64_t>(units + 0.5);
    const auto low = static_cast<std::uint32_t>(fixed), high = static_cast<std::uint32_t>(fixed >> 32);
    // The carry of the low word goes into the high word: the sum does not depend on the order.
    const std::uint32_t before = words_.add(cellWord(cell, 1 + 2 * k), low);
    const std::uint32_t carry = before + low < before ? 1u : 0u;
    if (high + carry) words_.add(cellWord(cell, 2 + 2 * k), high + carry);
  }
  words_.add(cellWord(cell, 7), 1);
  return true;
}

V3 photonCarried(const CausticGrid& grid, const CausticPath& path, const LightSampler& lights, V3 direction) {
  return grid.on() && path.dropsSun() ? lights.sunSeen(direction) : V3{};
}

}  // namespace trace

namespace {

using namespace trace;

constexpr std::uint32_t kMaxPhotonBounces = 12;

void causticClear(const DispatchContext& ctx, GroupId g) {
  const Buffer<std::uint32_t> words = ctx.buffer<std::uint32_t>(kCausticGridReg);
  const std::uint64_t first = std::uint64_t{g.x} * kCausticClearWordsPerGroup;
  if (first >= words.size()) return;
  const std::span<std::uint32_t> span = words.span(first, std::min<std::uint64_t>(kCausticClearWordsPerGroup, words.size() - first));
  std::fill(span.begin(), span.end(), 0u);
}

struct PhotonSetup {
  explicit PhotonSetup(const DispatchContext& ctx) : scene(ctx), lights(ctx, scene), grid(ctx, true) {}
  SceneView scene;
  LightSampler lights;
  CausticGrid grid;
};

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
TraceRay leave(V3 p, V3 normal, V3 direction) {
  const float scale = std::max(std::max(1.0f, std::abs(p.x)), std::max(std::abs(p.y), std::abs(p.z)));
  return rayFrom(p + normal * (dot(direction, normal) >= 0.0f ? 1e-4f * scale : -1e-4f * scale), direction);
}

float radicalInverse(std::uint32_t k) {
  k = (k << 16) | (k >> 16);
  k = ((k & 0x00FF00FFu) << 8) | ((k & 0xFF00FF00u) >> 8);
  k = ((k & 0x0F0F0F0Fu) << 4) | ((k & 0xF0F0F0F0u) >> 4);
  k = ((k & 0x33333333u) << 2) | ((k & 0xCCCCCCCCu) >> 2);
  k = ((k & 0x55555555u) << 1) | ((k & 0xAAAAAAAAu) >> 1);
  return static_cast<float>(k >> 8) * (1.0f / 16777216.0f);
}

float fraction(float v) { return v - std::floor(v); }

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

void causticPhotons(const DispatchContext& ctx, GroupId g) {
  const PhotonSetup& setup = ctx.shared<PhotonSetup>();
  const CausticGrid& grid = setup.grid;
  const LightSampler& lights = setup.lights;
  const SceneView& scene = setup.scene;
  if (!grid.on() || !lights.sunOn()) return;
  const std::array<std::uint32_t, 4> r0 = grid.row(0), r1 = grid.row(1), r2 = grid.row(2), r4 = grid.row(4);
  const std::uint32_t photons = r0[2], sources = std::min(r1[3], 16u), spheres = std::min(r2[3], 32u);
  if (photons == 0 || sources == 0 || spheres == 0) return;
  const V3 axis{grid.rowFloat(1, 0), grid.rowFloat(2, 0), grid.rowFloat(3, 0)};  // the rotation's first column
  const V3 shift{std::bit_cast<float>(r4[0]), std::bit_cast<float>(r4[1]), 0.0f};
  const V3 sceneCentre{grid.rowFloat(5, 0), grid.rowFloat(5, 1), grid.rowFloat(5, 2)};
  const float sceneRadius = grid.rowFloat(5, 3);
  const V3 toSun = lights.sunDirection();
  const Frame sunFrame(toSun);
  const V3 sunIrradiance = lights.sunIrradiance();
  RayQuery query = scene.query().borrowed();

  std::uint32_t stored = 0, lost = 0;
  for (std::uint32_t t = 0; t < kCausticPhotonsPerGroup; ++t) {
    const std::uint32_t k = g.x * kCausticPhotonsPerGroup + t;
    if (k >= photons) break;
    SampleStream rng(k, r4[3], 0x5CA1u);
    float p = 0.0f, q = 0.0f;
    const std::uint32_t i = pickCumulative(rng.uniform(), sources, [&](std::uint32_t s) { return grid.rowFloat(8 + s, 2); }, p);
    if (grid.row(8 + i)[0] != 0) continue;  // photons of the sun only
    const std::uint32_t j = pickCumulative(rng.uniform(), spheres,
                                           [&](std::uint32_t s) { return grid.rowFloat(56 + 8 * i + s / 4, s % 4); }, q);
    if (!(p > 0.0f) || !(q > 0.0f)) continue;
    const std::uint32_t level = (grid.row(184 + i)[j / 8] >> (4 * (j % 8))) & 15u;
    const V3 centre{grid.rowFloat(24 + j, 0), grid.rowFloat(24 + j, 1), grid.rowFloat(24 + j, 2)};
    const float radius = grid.rowFloat(24 + j, 3);

    // The direction of travel, over the sun's disc.
    const float cosTheta = 1.0f - rng.uniform() * (1.0f - lights.sunCosMax());
    const float sinTheta = std::sqrt(std::max(0.0f, 1.0f - cosTheta * cosTheta));
    const CosSin phi = cosSinTurn(rng.uniform());
    const V3 direction = -renormalize(sunFrame.toWorld(V3{sinTheta * phi.c, sinTheta * phi.s, cosTheta}));
    // A point of the sphere's disc at right angles to it: stratified by the photon's index, turned
    // by the frame's rotation.
    V3 u = axis - direction * dot(axis, direction);
    if (!(dot(u, u) > 1e-8f)) u = Frame(direction).t;
    u = renormalize(u);
    const V3 v = cross(direction, u);
    const float a = fraction((static_cast<float>(k) + 0.5f) / static_cast<float>(photons) + shift.x);
    const CosSin turn = cosSinTurn(fraction(radicalInverse(k) + shift.y));
    const V3 onDisc = centre + (u * turn.c + v * turn.s) * (radius * std::sqrt(a));
    // Start where the line leaves the scene's bounding sphere, behind the disc.
    const V3 s = onDisc - sceneCentre;
    const float along = dot(s, direction), disc = along * along - dot(s, s) + sceneRadius * sceneRadius;
    const float back = disc > 0.0f ? std::max(0.0f, along + std::sqrt(disc)) : 0.0f;
    TraceRay ray = rayFrom(onDisc - direction * back, direction);
    V3 power = sunIrradiance * (kPi * radius * radius / (static_cast<float>(photons) * p * q));
    if (!finite(power)) continue;

    Medium medium;
    bool specular = false;
    for (std::uint32_t bounce = 0; bounce < kMaxPhotonBounces; ++bounce) {
      const TraceHit hit = query.closest(ray);
      if (!hit.hit()) break;
      Surface surface;
      if (!scene.surface(ray, hit, surface)) break;
      const V3 dir{ray.direction[0], ray.direction[1], ray.direction[2]};
      const bool front = dot(surface.normal, dir) < 0.0f;
      power *= segmentTransmittance(medium, surface, front, hit.t);
      const Material& m = surface.material;
      if (grid.pane(hit.instanceId)) {
        // Panes keep transparent shadows: the light passes them straight, as the shadow rays see it.
        V3 tint;
        if (!scene.shadowTransmission(hit.instanceId, hit.primitiveIndex, tint)) tint = m.transmission;
        power *= tint;
        if (maxComponent(power) <= 0.0f) break;
        ray = leave(surface.position, surface.normal, dir);
        continue;
      }
      if (m.lobes == Lobes::diffuse && !m.blocks) {
        if (specular) {
          const V3 n = front ? surface.normal : -surface.normal;
          const float h = grid.edge(level);
          const float share = (std::abs(n.x) + std::abs(n.y) + std::abs(n.z)) / (h * h);
          if (grid.store(surface.position, n, level, power * share)) {
            ++stored;
          } else {
            ++lost;
          }
        }
        specular = false;
        break;
      }
      if (!onlyDelta(m) && !(m.water && m.blocks)) break;
      // Smooth glass, mirrors and water: Fresnel picks reflection or refraction.
      V3 n = surface.normal, ns = surface.shadingNormal;
      if (m.lobes != Lobes::glass && !front) {
        n = -n;
        ns = -ns;
      }
      const Frame shading(ns);
      const V3 wo = shading.toLocal(-dir);
      BsdfSample b;
      if (!sampleBsdf(m, scene.ggx(), wo, rng.uniform(), rng.uniform(), rng.uniform(), b) || !b.delta) break;
      const V3 wi = renormalize(shading.toWorld(b.wi));
      power *= b.weight;
      if (!finite(power) || maxComponent(power) <= 0.0f) break;
      medium = mediumAfter(surface, wi);
      specular = true;
      ray = leave(surface.position, surface.normal, wi);
    }
    if (specular) ++lost;
  }
  if (stored) grid.words().add(0, stored);
  if (lost) grid.words().add(1, lost);
}

}  // namespace

void addCausticKernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({"caustic-clear", causticClear, {64, 1, 1}, kBaseOnly});
  kernels.push_back({"caustic-photons", causticPhotons, {kCausticPhotonsPerGroup, 1, 1}, kOctForms});
}

}  // namespace kernels
