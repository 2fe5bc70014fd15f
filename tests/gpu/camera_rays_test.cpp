// The camera's rays in vector lanes: eight lanes give, bit for bit, what four give, over many pixels
// and camera set-ups (clip distances, a direction of no length, rays along no axis, numbers that
// overflow or are not numbers).

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/camera_rays.h"
#include "platform/cpu_features.h"
#include "platform/d3d12/ray_tracing.h"

namespace camera_rays_test {

using kernels::trace::AffineCamera;
using kernels::trace::V3;
using platform::cpu_device::TraceRay;

TEST(CameraRays, EightLanesGiveWhatFourGive) {
  if (!platform::processorHasAvx2()) GTEST_SKIP() << "no AVX2";
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Setup {
    AffineCamera camera;
    float width, height;
  };
  const std::vector<Setup> setups = {
      // Pinhole, no clip.
      {{{1, 2, 3}, {}, {}, {0, 0, -1}, {0.8f, 0, 0}, {0, -0.45f, 0}, {0, 0, -1}, 0, 0}, 1280, 720},
      // Thin lens: the origin moves too; both clip distances.
      {{{-4, 0.5f, 9}, {0.01f, 0.002f, 0}, {0, -0.003f, 0.001f}, {0.3f, -0.2f, -1}, {0.7f, 0.1f, 0.05f}, {0.02f, -0.6f, 0.1f},
        {0.28f, -0.19f, -0.94f}, 0.25f, 500},
       1920, 1080},
      // Orthographic: one direction, the origins spread; a near clip only.
      {{{0, 10, 0}, {5, 0, 0}, {0, 0, 3}, {0, -1, 0}, {}, {}, {0, -1, 0}, 2, 0}, 37, 21},
      // Rays across the lens axis (the distance along it floored) and a far clip only.
      {{{0, 0, 0}, {}, {}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}, 0, 10}, 8, 8},
      // A direction of no length (+Z), a tiny one and one of subnormal steps.
      {{{0, 0, 0}, {}, {}, {}, {}, {}, {0, 0, 1}, 1, 1}, 4, 4},
      {{{1, 1, 1}, {}, {}, {1e-20f, 0, 0}, {1e-42f, 0, 0}, {0, 1e-42f, 0}, {1, 0, 0}, 0.5f, 0}, 16, 9},
      // Numbers that overflow to infinity, infinities and numbers that are not numbers.
      {{{1e38f, 0, 0}, {3e38f, 0, 0}, {}, {2e38f, 3e38f, 0}, {3e38f, 0, 0}, {0, 3e38f, 0}, {1, 0, 0}, 0, 0}, 2, 2},
      {{{inf, 0, 0}, {}, {}, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}, 1, 2}, 64, 64},
      {{{0, 0, 0}, {}, {}, {nan, 0, -1}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}, 1, 0}, 64, 64},
      {{{0, 0, 0}, {}, {}, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}, {nan, 0, -1}, 0, 3}, 64, 64},
      // A trace of one pixel.
      {{{0, 1, 0}, {}, {}, {0, 0, 1}, {1, 0, 0}, {0, -1, 0}, {0, 0, 1}, 0, 0}, 1, 1},
  };
  // Eight eights and a four: the last four rays take the four-lane form in both.
  constexpr std::uint32_t n = 68;
  std::mt19937 random(11);
  for (std::size_t s = 0; s < setups.size(); ++s) {
    const Setup& setup = setups[s];
    std::uniform_real_distribution<float> across(-2.0f, setup.width + 2.0f), down(-2.0f, setup.height + 2.0f);
    for (int round = 0; round < 200; ++round) {
      std::vector<float> x(n), y(n);
      for (std::uint32_t k = 0; k < n; ++k) x[k] = across(random), y[k] = down(random);
      // The first round: pixel centres and the trace's corners and edges.
      if (round == 0) {
        for (std::uint32_t k = 0; k < n; ++k) x[k] = static_cast<float>(k % 9) * setup.width / 8, y[k] = static_cast<float>(k / 9) * setup.height / 7;
      }
      std::vector<TraceRay> four(n), eight(n);
      ASSERT_EQ(kernels::trace::affineCameraRays(setup.camera, x.data(), y.data(), n, setup.width, setup.height, four.data(), false), n);
      ASSERT_EQ(kernels::trace::affineCameraRays(setup.camera, x.data(), y.data(), n, setup.width, setup.height, eight.data(), true), n);
      for (std::uint32_t k = 0; k < n; ++k) {
        ASSERT_EQ(std::memcmp(&four[k], &eight[k], sizeof(TraceRay)), 0) << "set-up " << s << ", round " << round << ", ray " << k;
      }
    }
  }
}

}  // namespace camera_rays_test
