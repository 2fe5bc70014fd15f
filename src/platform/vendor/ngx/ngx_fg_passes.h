#pragma once

// The frame-generation passes of our NGX runtime as the kernel library runs them (kernels/ngx_fg.cpp):
// kernel names, registers and the constant block both passes receive at b0. Both work in groups of
// 8 x 8 pixels over the larger of the output and the render size.
//
// - interpolate: t0 the image now (output size), t1 device depth now, t2 motion vectors now (render
//   size), t3 the previous image (RGBA8, output size), t4 the previous linear depth (R32F, render size);
//   u0 the in-between image (output size).
// - keep: t0 the image now, t1 device depth now; u0 the previous image, u1 the previous linear depth.

#include <cstdint>

namespace ngx_fg_passes {

inline constexpr std::uint32_t kGroupSize = 16;
inline constexpr const char* kInterpolateKernel = "ngx-fg-interpolate";
inline constexpr const char* kKeepKernel = "ngx-fg-keep";
inline constexpr std::uint32_t kInterpolateReads = 5, kInterpolateWrites = 1;
inline constexpr std::uint32_t kKeepReads = 2, kKeepWrites = 2;

struct Constants {
  std::uint32_t outputWidth, outputHeight;
  std::uint32_t renderWidth, renderHeight;
  float motionScaleX, motionScaleY;  // motion vector x scale = render pixels
  float phase;                       // t: 0 the previous image, 1 the image now
  std::uint32_t usePrevious;         // 0: the in-between image is the image now (reset, no previous image)
  std::uint32_t depthInverted;
  float nearPlane, farPlane;
  float separation;  // relative linear depth difference beyond which two surfaces are different ones
};
static_assert(sizeof(Constants) == 48);
inline constexpr std::uint32_t kConstantWords = sizeof(Constants) / 4;

}  // namespace ngx_fg_passes
