#pragma once

// What the path-tracing kernels and the frame agree on: the registers of the shared compute root
// signature as the trace uses them, and the two constant blocks of a frame (the frame constants of
// 976 bytes and the lighting constants of 624 bytes), byte for byte.
//
// Root parameter -> register -> content:
//    0  t0    the scene's top-level acceleration structure
//    1  t1    vertex positions, three floats per vertex
//    2  t2    triangle indices, three per triangle, relative to the first vertex of the triangle's mesh
//    3  t3    face colours, one RGBA8 word per triangle (sRGB red, green, blue; alpha linear)
//    4  t4    mesh offsets, two words per mesh: first vertex, first triangle
//    5        table A at the heap start: u0 the ray output (slot 0), u18 the post-effect HDR input
//             (heap base + 0), ...
//    6  b0    frame constants (FrameConstants)
//    7  t5    instance mesh indices, one word per top-level instance
//    8  t6    emitter buffer (the emitter sampling table)
//   10  t8    shading normals, one word per triangle corner
//   11  t9    light buffer, 96-byte records
//   12  u1    accumulation: one float4 per trace pixel, the mean radiance (red, green, blue, 1)
//   13  u2    second per-pixel buffer: one float4 per trace pixel (mean luminance squared, distance of
//             the first hit, the first hit's instance index as bits, 0); then 32 bytes of pick result
//   14  b1    lighting constants (LightingConstants)
//   16  t11   material records: 28-word layer records, then their extra words
//   17  t12   material face records, four words per triangle
//   18  t13   environment map, 1024 x 512 float4 texels
//   19  t14   environment alias table, 16-byte records
//   20  t15   texture table, four words per layer (word 3: roughness)
//   27        table B at heap start + 1: t16..t21 slots 1..6, t24 slot 14 (reflection maps), t25 slot 15
//             (the GGX energy table)
//   28        table C at heap start + 7
//   30  u15   kernel scratch
//   31  t23   the shadow top-level structure (the scene's own when there is none)

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/dispatch_context.h"

namespace kernels::bindings {

// Root parameters the frame sets.
inline constexpr std::uint32_t kRootSceneTlas = 0;
inline constexpr std::uint32_t kRootPositions = 1;
inline constexpr std::uint32_t kRootIndices = 2;
inline constexpr std::uint32_t kRootFaceColours = 3;
inline constexpr std::uint32_t kRootMeshOffsets = 4;
inline constexpr std::uint32_t kRootTableA = 5;
inline constexpr std::uint32_t kRootFrameConstants = 6;
inline constexpr std::uint32_t kRootInstanceMeshIndices = 7;
inline constexpr std::uint32_t kRootEmitters = 8;
inline constexpr std::uint32_t kRootShadingNormals = 10;
inline constexpr std::uint32_t kRootLightBuffer = 11;
inline constexpr std::uint32_t kRootAccumulation = 12;
inline constexpr std::uint32_t kRootAccumulationSecond = 13;
inline constexpr std::uint32_t kRootLightingConstants = 14;
inline constexpr std::uint32_t kRootMaterialRecords = 16;
inline constexpr std::uint32_t kRootFaceRecords = 17;
inline constexpr std::uint32_t kRootEnvironmentMap = 18;
inline constexpr std::uint32_t kRootEnvironmentAlias = 19;
inline constexpr std::uint32_t kRootTextureTable = 20;
inline constexpr std::uint32_t kRootTableB = 27;
inline constexpr std::uint32_t kRootTableC = 28;
inline constexpr std::uint32_t kRootScratch = 30;
inline constexpr std::uint32_t kRootShadowTlas = 31;
// Where tables B and C start, in slots from the heap start.
inline constexpr std::uint32_t kTableBSlot = 1;
inline constexpr std::uint32_t kTableCSlot = 7;

// The registers behind them.
inline constexpr Reg kSceneTlas = t(0);
inline constexpr Reg kPositions = t(1);
inline constexpr Reg kIndices = t(2);
inline constexpr Reg kFaceColours = t(3);
inline constexpr Reg kMeshOffsets = t(4);
inline constexpr Reg kInstanceMeshIndices = t(5);
inline constexpr Reg kEmitters = t(6);
inline constexpr Reg kShadingNormals = t(8);
inline constexpr Reg kLightBuffer = t(9);
inline constexpr Reg kMaterialRecords = t(11);
inline constexpr Reg kFaceRecords = t(12);
inline constexpr Reg kEnvironmentMap = t(13);
inline constexpr Reg kEnvironmentAlias = t(14);
inline constexpr Reg kTextureTable = t(15);
inline constexpr Reg kGgxEnergyTable = t(25);
inline constexpr Reg kShadowTlas = t(23);
inline constexpr Reg kRayOutput = u(0);
inline constexpr Reg kAccumulation = u(1);
inline constexpr Reg kAccumulationSecond = u(2);
inline constexpr Reg kScratch = u(15);
inline constexpr Reg kPostInput = u(18);
inline constexpr Reg kFrameConstants = b(0);
inline constexpr Reg kLightingConstants = b(1);

// The frame constants: the 192-byte frame block and the 784-byte clip block.
struct FrameConstants {
  float eye[3];
  float tanHalfFov;  // in panorama frames the panorama value of the frame
  float forward[3];
  float aspect;  // output width / output height
  float right[3];
  std::uint32_t traceWidth;
  float up[3];
  std::uint32_t traceHeight;
  std::uint32_t sampleCount;
  std::uint32_t pickPixel;        // x + 65536 y in trace pixels, 0xFFFFFFFF for none
  std::uint32_t highlightObject;  // 0xFFFFFFFF for none
  std::uint32_t jitterIndex;
  std::uint32_t denoiserKind;
  std::uint32_t referenceInstance;
  float jitter[2];
  float worldOffsetChange[3];
  float reserved0;
  float previousViewProjection[16];
  std::uint32_t frameFlags;
  float rrTextureDetail;
  std::uint32_t rrGuideBits;
  std::uint32_t reserved1;
  std::array<std::uint8_t, 784> clip;
};
static_assert(sizeof(FrameConstants) == 976);
static_assert(offsetof(FrameConstants, traceWidth) == 44);
static_assert(offsetof(FrameConstants, traceHeight) == 60);
static_assert(offsetof(FrameConstants, sampleCount) == 64);
static_assert(offsetof(FrameConstants, jitterIndex) == 76);
static_assert(offsetof(FrameConstants, jitter) == 88);
static_assert(offsetof(FrameConstants, previousViewProjection) == 112);
static_assert(offsetof(FrameConstants, frameFlags) == 176);
static_assert(offsetof(FrameConstants, clip) == 192);

// The lighting constants: the post constant block of the frame with the frame's patches, read by byte
// offset (the first 528 bytes are the lighting settings record as the frame passes them).
struct LightingConstants {
  std::array<std::uint32_t, 156> words{};

  float f(std::size_t offset) const;
  std::uint32_t u(std::size_t offset) const { return words[offset / 4]; }
};
static_assert(sizeof(LightingConstants) == 624);

// Byte offsets the kernels read.
namespace lighting {
inline constexpr std::size_t exposure = 0;
inline constexpr std::size_t environmentIntensity = 4;
inline constexpr std::size_t environmentRotation = 8;
inline constexpr std::size_t sunIntensity = 12;
inline constexpr std::size_t sunAzimuth = 16;
inline constexpr std::size_t sunElevation = 20;
inline constexpr std::size_t sunRadius = 24;
inline constexpr std::size_t indirectStrength = 28;
inline constexpr std::size_t sunTemperature = 36;
inline constexpr std::size_t localLightGain = 56;
inline constexpr std::size_t pathDepth = 60;
inline constexpr std::size_t backgroundOverride = 64;
inline constexpr std::size_t backgroundIntensity = 68;
inline constexpr std::size_t backgroundRed = 72;
inline constexpr std::size_t filmicEnabled = 92;
inline constexpr std::size_t skyMode = 112;
inline constexpr std::size_t horizontalTilt = 124;
inline constexpr std::size_t maxSecondaryIntensity = 268;
inline constexpr std::size_t tonemapCurve = 400;
inline constexpr std::size_t panoramaMode = 412;
inline constexpr std::size_t lightCount = 528;
inline constexpr std::size_t environmentWord = 532;  // 1: the alias table belongs to the map
inline constexpr std::size_t kernelFeatures = 536;
inline constexpr std::size_t whiteBalanceRow0 = 544;
inline constexpr std::size_t whiteBalanceRow1 = 560;
inline constexpr std::size_t whiteBalanceRow2 = 576;
inline constexpr std::size_t optionWord = 596;  // bit 0: banded
inline constexpr std::size_t bandStart = 600;   // first row x 65536
inline constexpr std::size_t bandEnd = 604;     // end row x 65536 + trace width
inline constexpr std::size_t flags = 612;       // bit 0 mirrored environment, bit 1 invisible sun disc
}  // namespace lighting

// Bits of the kernel feature word.
inline constexpr std::uint32_t kFeaturePostActive = 1u << 2;

inline float LightingConstants::f(std::size_t offset) const {
  float v;
  std::memcpy(&v, &words[offset / 4], 4);
  return v;
}

}  // namespace kernels::bindings
