#pragma once

// The NRD inputs the denoiser benchmarks feed: the G-buffer of a wall at view z 10 with a nearer wall
// at 6 on the right, facing the camera, with noisy radiance and hit distances.

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "denoise/nrd_denoiser.h"
#include "gpu_rig.h"
#include "platform/half_float.h"

namespace bench {

inline void fillNrdInputs(ID3D12Device* device, ID3D12GraphicsCommandList* list, NrdDenoiser& nrd, std::uint32_t width,
                          std::uint32_t height, std::vector<ComPtr<ID3D12Resource>>& keep) {
  const auto half = [](float v) { return platform::floatToHalf(v); };
  const std::size_t n = std::size_t{width} * height;
  std::mt19937 random(1);
  std::uniform_real_distribution<float> unit(0.2f, 1.8f);
  std::vector<std::array<std::uint16_t, 4>> motion(n, {0, 0, 0, 0}), diffuse(n), specular(n);
  std::vector<std::uint32_t> normals(n, 1023u | (1023u << 10) | (512u << 20));  // facing the camera, roughness 0.5
  std::vector<float> viewZ(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool near = i % width > width * 3 / 5;
    viewZ[i] = near ? 6.0f : 10.0f;
    const float l = (near ? 2.0f : 0.6f) * unit(random);
    diffuse[i] = {half(l), half(l), half(l), half(i % 5 == 0 ? 0.0f : 1.5f)};
    specular[i] = {half(0.3f * unit(random)), half(0.3f), half(0.3f), half(2.0f)};
  }
  nrd.transitionInputs(list);
  upload(device, list, nrd.texture(0), motion, keep);
  upload(device, list, nrd.texture(1), normals, keep);
  upload(device, list, nrd.texture(2), viewZ, keep);
  upload(device, list, nrd.texture(3), diffuse, keep);
  upload(device, list, nrd.texture(4), specular, keep);
}

}  // namespace bench
