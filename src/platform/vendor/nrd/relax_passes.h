#pragma once

// What the RELAX library and its kernels (kernels/nrd_relax.cpp) agree on: the passes, the registers
// each pass reads and writes, and the constant block every pass receives at b0.
//
// Passes of a frame, in order: prepare, temporal accumulation, history clamping, then the a-trous
// filter (RelaxSettings::atrousIterationNum times, steps 1, 2, 4, ...; the last writes the outputs).
//
// Registers (t: the pass's read-only range from t0; u: its storage range from u0):
// - prepare:  t0 IN_NORMAL_ROUGHNESS, t1 IN_VIEWZ, t2 IN_DIFF_RADIANCE_HITDIST, t3 IN_SPEC_RADIANCE_HITDIST;
//             u0 diffuse, u1 specular (RGBA32F: radiance, rebuilt hit distance), u2 surface (RGBA32F: world
//             position, roughness),
//             u3 geometry of this frame (RGBA32F: world normal, view z; view z 0 where passed through).
// - temporal accumulation: t0 IN_MV, t1 diffuse, t2 specular, t3 geometry, t4 previous geometry,
//             t5..t9 previous history; u0..u4 the history of this frame. History (RGBA32F each): slow
//             diffuse (radiance, frames accumulated), fast diffuse (radiance, hit distance), slow
//             specular, fast specular, moments (diffuse luminance and its square, the same for specular).
// - history clamping: t0 geometry, t1 fast diffuse, t2 fast specular, t3 moments, t4 diffuse and t5
//             specular of this frame (as prepared); u0 slow diffuse and
//             u1 slow specular (clamped in place), u2 diffuse and u3 specular (RGBA32F: radiance,
//             variance of its luminance), u4 hit distances (RG32F).
// - a-trous:  t0 geometry, t1 surface, t2 diffuse, t3 specular, t4 hit distances, t5 slow diffuse and
//             t6 slow specular history of this frame (for the frames accumulated); u0 diffuse, u1
//             specular: RGBA32F (radiance, variance), or in the last pass the RGBA16F outputs (radiance,
//             hit distance).

#include <cstdint>

namespace nrd::relax {

enum Pass : std::uint16_t { kPrepare, kTemporalAccumulation, kHistoryClamping, kAtrous, kPassCount };

inline constexpr const char* kPassKernels[kPassCount] = {"nrd-relax-prepare", "nrd-relax-temporal-accumulation",
                                                         "nrd-relax-history-clamping", "nrd-relax-atrous"};
inline constexpr std::uint32_t kGroupSize = 8;

struct Constants {
  // World position of the sample of pixel (x, y) at view z: z (a0 + ax u + ay v) + (b0 + bx u + by v),
  // with (u, v) = (x + 0.5, y + 0.5) + jitter.
  float a0[4], ax[4], ay[4], b0[4], bx[4], by[4];
  float worldToPrevClip[16];  // this frame's world position to the previous frame's clip space
  float worldToPrevViewZ[4];  // the row that gives the previous frame's view z
  float jitter[2], jitterPrev[2];
  std::uint32_t rectSize[2], rectSizePrev[2];
  float denoisingRange, disocclusionThreshold, viewZScale, padding0;
  float motionVectorScale[4];
  std::uint32_t maxFrames[2];      // diffuse, specular
  std::uint32_t maxFastFrames[2];  // diffuse, specular
  std::uint32_t restart;           // 1: the history is dropped
  std::uint32_t reconstructionRadius;  // 0, 1 (3 x 3) or 2 (5 x 5)
  std::uint32_t varianceHistoryThreshold;
  std::uint32_t step;       // a-trous: the distance between taps in pixels
  std::uint32_t lastPass;   // a-trous: 1 in the pass that writes the outputs
  std::uint32_t padding[3];
  float phiLuminance[2];  // diffuse, specular
  float lobeAngleFraction[2];
  float minLuminanceWeight[2];
  float prepassBlurRadius[2];
  float roughnessFraction, planeDistanceSensitivity, clampSigmaScale, unused;
};
static_assert(sizeof(Constants) % 16 == 0);

}  // namespace nrd::relax
