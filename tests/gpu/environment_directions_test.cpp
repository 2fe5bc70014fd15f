// The directions of uniform environment samples worked out for many paths at once
// (LightSampler::prepareEnvironmentSamples, four in vector lanes) are those sampleUniformSphere gives
// path by path, bit for bit, for every count of paths and in whatever order the paths come.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "kernels/bindings.h"
#include "kernels/kernel_registry.h"
#include "kernels/trace_lights.h"
#include "trace_rig.h"

namespace environment_directions_test {

using namespace trace_test;
using kernels::trace::V3;

namespace {

constexpr std::uint32_t kPaths = 64;

// Numbers {u0, u1, u2, u3}: the ends of [0, 1), the quarter turns and the points between them where
// the azimuth changes quadrant, then a scatter of others.
std::array<std::array<float, 4>, kPaths> numbers() {
  const float edges[] = {0.0f, 0.99999994f, 0.5f, 0.25f, 0.75f, 0.125f, 0.375f, 0.625f, 0.875f, 1e-7f, 0.12499999f, 0.87500006f};
  std::array<std::array<float, 4>, kPaths> out{};
  std::uint32_t state = 12345;
  for (std::uint32_t k = 0; k < kPaths; ++k) {
    state = state * 1664525u + 1013904223u;
    const float random = static_cast<float>(state >> 8) / 16777216.0f;
    const std::uint32_t e = k % std::size(edges);
    out[k] = {0.0f, k < 24 ? edges[e] : random, k < 24 ? edges[(e * 5 + k / 12) % std::size(edges)] : 1.0f - random, 0.0f};
  }
  return out;
}

// Pixel k: whether path k's direction, prepared with the first n paths for every n, was
// sampleUniformSphere's each time (1) or not (0).
void compareKernel(const kernels::DispatchContext& ctx, kernels::GroupId g) {
  if (g.x != 0 || g.y != 0) return;
  const kernels::trace::SceneView scene(ctx);
  const kernels::trace::LightSampler lights(ctx, scene);
  const std::array<std::array<float, 4>, kPaths> u = numbers();
  std::array<std::uint32_t, kPaths> paths;
  // The paths in another order than their numbers: path p's numbers are u[k] for paths[k] = p.
  for (std::uint32_t k = 0; k < kPaths; ++k) paths[k] = (k * 37 + 5) % kPaths;
  std::array<bool, kPaths> same;
  same.fill(true);
  for (std::uint32_t n = 1; n <= kPaths; ++n) {
    std::array<V3, kPaths> directions{};
    lights.prepareEnvironmentSamples(u.data(), paths.data(), n, directions.data());
    for (std::uint32_t k = 0; k < n; ++k) {
      const V3 expected = kernels::trace::sampleUniformSphere(u[k][1], u[k][2]);
      same[k] = same[k] && std::memcmp(&directions[paths[k]], &expected, sizeof expected) == 0;
    }
  }
  const kernels::Buffer<Float4> out = ctx.buffer<Float4>(kernels::kAccumulationReg);
  for (std::uint32_t k = 0; k < kPaths; ++k) out.store(k, Float4{same[k] ? 1.0f : 0.0f, 0, 0, 0});
}

}  // namespace

TEST(EnvironmentDirectionsTest, PathsPreparedTogetherGetTheDirectionsOfOnePathAtATime) {
  kernels::registerKernel({"test-environment-directions", compareKernel, {8, 8, 1}, kernels::kBaseOnly});
  Rig rig(8, 8);
  rig.meshes = {quad({-1, -1, 0}, {2, 0, 0}, {0, 2, 0}, colourWord(0.5f, 0.5f, 0.5f))};
  rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
  auto pipeline = rig.gpu.pipeline("test-environment-directions");
  rig.dispatchKernel(pipeline.Get(), 0, 1);
  const std::vector<Float4> got = rig.render(0);
  for (std::uint32_t k = 0; k < kPaths; ++k) EXPECT_EQ(got[k][0], 1.0f) << "path order " << k;
}

}  // namespace environment_directions_test
