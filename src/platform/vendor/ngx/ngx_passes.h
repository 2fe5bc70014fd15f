#pragma once

// The Ray Reconstruction passes of our NGX runtime as the kernel library runs them (kernels/ngx_rr.cpp):
// kernel names, registers and the constant block every pass receives at b0. Every pass works over the
// render size in groups of 8 x 8 pixels; the upscaling after them is the temporal upscaler's.
//
// - demodulate: t0 colour, t1 diffuse albedo, t2 specular albedo, t3 normals (roughness in A when
//   packed), t4 roughness (R; a null view when packed), t5 device depth; u0 radiance (RGBA32F: colour
//   over the albedo, roughness), u1 geometry (RGBA32F: unit normal, linear depth; depth 0 where the
//   pixel shows nothing).
// - temporal: t0 radiance, t1 geometry, t2 the previous frame's geometry, t3 motion vectors, t4 the
//   previous history (RGBA32F: radiance, frames accumulated), t5 the previous moments (RGBA32F:
//   luminance, its square); u0 history, u1 moments, u2 the filter's input (RGBA32F: radiance, variance of
//   the luminance).
// - a-trous (one pass a step, 1, 2, 4, ...): t0 the filter's input, t1 geometry, t2 radiance (for the
//   roughness), t3 diffuse albedo, t4 specular albedo; u0 the filter's output (as its input), u1 the
//   remodulated colour (RGBA16F; written by the last pass only).

#include <cstdint>

namespace ngx_passes {

inline constexpr std::uint32_t kGroupSize = 8;
inline constexpr const char* kDemodulateKernel = "ngx-rr-demodulate";
inline constexpr const char* kTemporalKernel = "ngx-rr-temporal";
inline constexpr const char* kAtrousKernel = "ngx-rr-atrous";
inline constexpr std::uint32_t kDemodulateReads = 6, kDemodulateWrites = 2;
inline constexpr std::uint32_t kTemporalReads = 6, kTemporalWrites = 3;
inline constexpr std::uint32_t kAtrousReads = 5, kAtrousWrites = 2;
inline constexpr std::uint32_t kAtrousPasses = 3;

// The smallest albedo a pixel is demodulated by (and remodulated with), per channel.
inline constexpr float kAlbedoFloor = 0.02f;

struct Constants {
  std::uint32_t renderWidth, renderHeight;
  float motionScaleX, motionScaleY;  // motion vector x scale = render pixels
  std::uint32_t depthInverted;
  std::uint32_t packedRoughness;
  std::uint32_t historyValid;  // 0: the history is dropped (reset, first frame, new render size)
  std::uint32_t maxFrames;     // the most frames the history averages
  std::uint32_t step;          // a-trous: the distance between taps in pixels
  std::uint32_t lastPass;      // a-trous: 1 in the pass that remodulates
  float preExposure;           // > 0: the colour is divided by it on the way in, multiplied on the way out
  float depthSigma;            // a-trous: relative depth difference per pixel of distance that halves a weight
  float normalPower;           // a-trous: exponent of the normals' cosine
  float luminanceSigma;        // a-trous: luminance difference, in standard deviations, that weighs 1/e
  float roughnessSigma;        // a-trous: roughness difference that weighs 1/e
  float padding;
};
static_assert(sizeof(Constants) == 64);
inline constexpr std::uint32_t kConstantWords = sizeof(Constants) / 4;

}  // namespace ngx_passes
