#pragma once

// The frame-generation passes of our NGX runtime as the kernel library runs them (kernels/ngx_fg.cpp):
// kernel names, registers and the constant block all passes receive at b0.
//
// - prepare: t0 device depth now, t1 motion vectors now (render size); u0 the surface now (RGBA32F,
//   render size): per render texel its motion in output pixels (x, y) and its linear depth (z). Groups
//   are bands of kGroupSize rows over the render size.
// - interpolate: t0 the image now (output size), t1 the surface now, t2 the previous image (RGBA8,
//   output size), t3 the previous surface (its z is the previous linear depth); u0 the in-between image
//   (output size). Groups are kGroupSize x kGroupSize pixels over the output size.
// - keep: t0 the image now; u0 the previous image. Groups are bands of kGroupSize rows over the output
//   size. The surface now becomes the previous one by trading places, without a copy.

#include <cstdint>

namespace ngx_fg_passes {

inline constexpr std::uint32_t kGroupSize = 16;
inline constexpr const char* kPrepareKernel = "ngx-fg-prepare";
inline constexpr const char* kInterpolateKernel = "ngx-fg-interpolate";
inline constexpr const char* kKeepKernel = "ngx-fg-keep";
inline constexpr std::uint32_t kPrepareReads = 2, kPrepareWrites = 1;
inline constexpr std::uint32_t kInterpolateReads = 4, kInterpolateWrites = 1;
inline constexpr std::uint32_t kKeepReads = 1, kKeepWrites = 1;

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
