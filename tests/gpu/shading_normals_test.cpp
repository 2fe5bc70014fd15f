// The shading normals of many hits at once (SceneView::shadingNormals, four hits in vector lanes) are
// those surface() works out hit by hit: smooth corner normals, flat faces, zero words and faces
// without normals, in the ten-bit and the octahedral forms, for instances in place and turned and
// scaled.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/bindings.h"
#include "kernels/kernel_registry.h"
#include "kernels/trace_scene.h"
#include "trace_rig.h"

namespace shading_normals_test {

using namespace trace_test;
using kernels::trace::ShadingNormal;
using kernels::trace::Surface;

namespace {

constexpr std::uint32_t kSize = 32;  // rays on a kSize x kSize grid, one 8 x 8 group per tile

bool sameBits(kernels::trace::V3 a, kernels::trace::V3 b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Per ray (accumulation pixel): whether it hit, whether the two ways gave the same surface (triangle,
// layer, base colour and normals), and whether its shading normal differs from the geometric one.
void compareKernel(const kernels::DispatchContext& ctx, kernels::GroupId g) {
  const kernels::trace::SceneView scene(ctx);
  std::array<kernels::TraceRay, 64> rays;
  std::array<kernels::TraceHit, 64> hits;
  std::array<std::uint32_t, 64> pixel, which;
  for (std::uint32_t k = 0; k < 64; ++k) {
    const std::uint32_t x = g.x * 8 + k % 8, y = g.y * 8 + k / 8;
    pixel[k] = y * kSize + x;
    const float tx = -1.8f + 3.6f * (x + 0.5f) / kSize, tz = 1.8f - 3.6f * (y + 0.5f) / kSize;
    const float d[3] = {tx, 4.0f, tz - 0.2f}, l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    rays[k] = {{0.0f, -4.0f, 0.2f}, 0.0f, {d[0] / l, d[1] / l, d[2] / l}, 100.0f};
  }
  scene.query().closest(rays, hits);
  std::uint32_t n = 0;
  for (std::uint32_t k = 0; k < 64; ++k) {
    if (hits[k].hit()) which[n++] = k;
  }
  // In two calls whose lengths vary by tile, so that full and shorter runs of lanes both occur.
  std::array<ShadingNormal, 64> given;
  const std::uint32_t split = std::min(n, 4 + (g.x + 3 * g.y) % 9);
  scene.shadingNormals(hits.data(), which.data(), split, given.data());
  scene.shadingNormals(hits.data(), which.data() + split, n - split, given.data() + split);
  const kernels::Buffer<Float4> out = ctx.buffer<Float4>(kernels::kAccumulationReg);
  for (std::uint32_t k = 0; k < 64; ++k) out.store(pixel[k], Float4{0, 0, 0, 0});
  for (std::uint32_t j = 0; j < n; ++j) {
    const std::uint32_t k = which[j];
    Surface alone, batched;
    const bool a = scene.surface(rays[k], hits[k], alone, 0.0f);
    const bool b = scene.surface(rays[k], hits[k], batched, 0.0f, &given[j]);
    const bool same = a == b && alone.triangle == batched.triangle && alone.layer == batched.layer &&
                      sameBits(alone.material.base, batched.material.base) && sameBits(alone.normal, batched.normal) &&
                      sameBits(alone.shadingNormal, batched.shadingNormal);
    out.store(pixel[k], Float4{1.0f, same ? 1.0f : 0.0f, sameBits(alone.normal, alone.shadingNormal) ? 0.0f : 1.0f, 0});
  }
}

// Ten signed bits a component (x from bit 0).
std::uint32_t tenBitWord(const std::array<float, 3>& n) {
  std::uint32_t w = 0;
  for (int c = 0; c < 3; ++c) w |= (static_cast<std::uint32_t>(std::lround(n[c] * 511.0f)) & 0x3ffu) << (10 * c);
  return w;
}

// Two signed 16-bit octahedral components (x in the low half).
std::uint32_t octWord(const std::array<float, 3>& n) {
  const float sum = std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2]);
  float x = n[0] / sum, y = n[1] / sum;
  if (n[2] < 0.0f) {
    const float fx = (1.0f - std::fabs(y)) * (x >= 0.0f ? 1.0f : -1.0f), fy = (1.0f - std::fabs(x)) * (y >= 0.0f ? 1.0f : -1.0f);
    x = fx;
    y = fy;
  }
  const auto half = [](float v) { return static_cast<std::uint32_t>(std::lround(v * 32767.0f)) & 0xffffu; };
  return half(x) | (half(y) << 16);
}

}  // namespace

TEST(ShadingNormalsTest, ManyHitsAtOnceGetTheNormalsOfOneHitAtATime) {
  kernels::registerKernel({"test-shading-normals", compareKernel, {8, 8, 1}, kernels::kOctForms});
  struct Case {
    const char* name;
    bool oct;
    std::array<float, 12> sphereTransform;
  };
  const float c = std::cos(0.5f), s = std::sin(0.5f);
  const std::vector<Case> cases = {
      {"ten bits, in place", false, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
      {"ten bits, turned and scaled", false, {1.3f * c, -1.3f * s, 0, 0.1f, 1.3f * s, 1.3f * c, 0, 0, 0, 0, 0.8f, 0.2f}},
      {"octahedral, in place", true, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
      {"octahedral, turned and scaled", true, {1.3f * c, -1.3f * s, 0, 0.1f, 1.3f * s, 1.3f * c, 0, 0, 0, 0, 0.8f, 0.2f}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto word = [&](std::array<float, 3> n) { return k.oct ? octWord(n) : tenBitWord(n); };
    Rig rig(kSize, kSize);
    // A smooth sphere (each corner its vertex's normal; the bottom rows with zero words), a wall
    // behind it whose faces are each flat but tilted, and a floor without normals of its own words.
    Mesh ball = sphere(0, 0, 0, 1, colourWord(0.5f, 0.5f, 0.5f), 0, 12, 24);
    for (std::size_t t = 0; t < ball.indices.size(); ++t) {
      const float* p = &ball.positions[3 * ball.indices[t]];
      ball.normals.push_back(p[2] < -0.8f ? 0u : word({p[0], p[1], p[2]}));
    }
    Mesh wall = quad({-3, 2, -3}, {6, 0, 0}, {0, 0, 6}, colourWord(0.5f, 0.5f, 0.5f));
    const float tilt = 1.0f / std::sqrt(1.09f);
    wall.normals.assign(3 * wall.indices.size() / 3, word({0.3f * tilt, -tilt, 0}));
    Mesh floor = quad({-3, -3, -1.5f}, {0, 6, 0}, {6, 0, 0}, colourWord(0.5f, 0.5f, 0.5f));
    floor.normals.assign(floor.indices.size(), 0u);
    rig.meshes = {ball, wall, floor};
    rig.instances = {{k.sphereTransform, 0}, {Instance{}.transform, 1}, {Instance{}.transform, 2}};
    rig.variants = k.oct ? std::vector<std::string>{"oct"} : std::vector<std::string>{};
    auto pipeline = rig.gpu.pipeline("test-shading-normals", rig.variants);
    rig.dispatchKernel(pipeline.Get(), 0, 0);
    const std::vector<Float4> got = rig.render(0);
    int hits = 0, same = 0, bent = 0;
    for (const Float4& p : got) {
      hits += p[0] > 0.0f;
      same += p[1] > 0.0f;
      bent += p[2] > 0.0f;
    }
    EXPECT_GT(hits, static_cast<int>(kSize * kSize / 2));
    EXPECT_EQ(same, hits);
    // The corner normals are read: most hits shade otherwise than their faces' planes.
    EXPECT_GT(bent, hits / 2);
  }
}

}  // namespace shading_normals_test
