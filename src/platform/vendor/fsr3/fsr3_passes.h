#pragma once

// The passes of the temporal upscaler (fsr3.h) as the kernel library runs them: their kernel names,
// registers and root constants. Every pass works in groups of 8 x 8 pixels.
//
// prepare (over the render size): t0 depth, t1 motion vectors; u0 dilated depth (R32F, view depth of
// the nearest pixel of the 3 x 3 neighbourhood), u1 dilated motion (RG16F, render pixels),
// u2 reconstructed previous nearest depth (R32F, the previous frame's nearest view depth at the
// position the motion gives, 0 where unknown), u3 this frame's depth history (R32F, written),
// u4 the previous frame's depth history (R32F, read).
// accumulate (over the display size): t0 colour, t1 reactive mask (a null view: none); u0 dilated
// depth, u1 dilated motion, u2 reconstructed previous nearest depth, u3 the previous colour history,
// u4 this frame's colour history (RGBA32F: colour and the weight of the samples it holds), u5 output.

#include <cstdint>

namespace fsr3_passes {

inline constexpr std::uint32_t kGroupSize = 8;
inline constexpr const char* kPrepareKernel = "fsr3-prepare";
inline constexpr const char* kAccumulateKernel = "fsr3-accumulate";
inline constexpr std::uint32_t kPrepareReads = 2, kPrepareWrites = 5;
inline constexpr std::uint32_t kAccumulateReads = 2, kAccumulateWrites = 6;

struct Constants {
  std::uint32_t renderWidth, renderHeight;
  std::uint32_t displayWidth, displayHeight;
  std::uint32_t previousRenderWidth, previousRenderHeight;  // of the depth history read
  float jitterX, jitterY;                                    // render pixels
  float motionScaleX, motionScaleY;
  float nearPlane, farPlane;  // view distances of the near and far planes (far may be the largest float)
  std::uint32_t depthInverted;
  std::uint32_t historyValid;  // 0: the history is dropped (reset or first frame)
  float preExposure;           // > 0
  float maxHistoryWeight;      // the most weight the history keeps
};
static_assert(sizeof(Constants) == 64);
inline constexpr std::uint32_t kConstantWords = sizeof(Constants) / 4;

}  // namespace fsr3_passes
