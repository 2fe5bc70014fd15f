#pragma once

// The GPU cloud bake: the constant block its seven kernels read, their registers, and what each kernel
// writes. The renderer's baker (renderer/cloud_gpu_baker.h) fills the block and records the passes; the
// kernels (cloud_kernels.cpp) share the density model of cloud_density.h.
//
// Registers (the baker's own root signature): b0 the constant block (one of three copies); t0 the base
// noise, t1 the detail noise, t2 the broad noise (Texture3D); u0 the environment map (1024 x 512 texels
// of 16 bytes, the map of the sky bake); u1 the backdrop (W x (W / 4 + 2), R32_UINT shared-exponent
// texels); u2 the cloud shadow map (1024 x 1024, R16_FLOAT); u3 the ground sums (16 records of 16
// bytes); u4, u5, u6 the three noise volumes for writing; s0 a linear sampler that wraps on every axis.
//
// The kernels, each with its thread-group size:
//   sky-clouds-noise-base    4 x 4 x 4, 128^3: the base volume and the broad volume (cloud_density.h);
//   sky-clouds-noise-detail  4 x 4 x 4, 64^3: the detail volume (RGBA: 4 octaves of erosion noise);
//   sky-clouds-map           8 x 16, 1024 x 512: rows 0..255 get the daylight sky of their direction
//                            with the cloud layer composited over it (cloudComposite's lighting: three
//                            scattering orders of a two-lobe phase function, the sun seen through a short
//                            march towards it, the sky ambient above, the ground below, the cirrus, the
//                            fade with distance); rows 256..511 are left to the ground fill;
//   sky-clouds-ground-sum    1 x 1 x 1, one group: record 0 the sky's irradiance on a horizontal plane from
//                            the map's upper rows (sum of texel x cos theta x solid angle, RGB), record 1
//                            the ground radiance (sun colour for direct light x sun height x the layer's
//                            transmittance at the sun + that irradiance) x ground albedo / pi, record 2 x
//                            the transmittance at the sun (1 without cloud shadows), y the sun height;
//   sky-clouds-ground-fill   8 x 16, 1024 x 512: rows 256..511 of the map := record 1 (alpha 1);
//   sky-clouds-backdrop      16 x 16: rows first .. first + count - 1 of the W-wide backdrop: rows above the
//                            horizon the sky and the layer as the map, at the backdrop's texel angle and
//                            quality values; rows below it record 1; packed to shared exponents;
//   sky-clouds-shadow        8 x 8, 1024 x 1024: the cloud shadow map (below).
//
// Per-pass quality values (offsets 276, 280, 284): the step factor of the cloud march, the most steps
// it takes, and the taps of the march towards the sun (0: four).
//
// The cloud shadow map: texel (i, j) stands for the point of the plane z = cloud base at
// origin + ((i + 0.5) / 1024 - 0.5, (j + 0.5) / 1024 - 0.5) x extent (offsets 288..296); its value is
// 1 - strength x (1 - T), T the transmittance of the cumulus and the cirrus along the sun direction from
// that point through the slab (the sun's height taken as at least 0.03), strength the shadow strength.
// A point P of the scene reads the map where its sun ray meets the plane:
// P.xy + sun.xy x (base - P.z) / max(0.03, sun.z).

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels/registers.h"

namespace kernels::clouds {

inline constexpr Reg kConstantsReg = b(0);
inline constexpr Reg kNoiseBaseReg = t(0);
inline constexpr Reg kNoiseDetailReg = t(1);
inline constexpr Reg kNoiseBroadReg = t(2);
inline constexpr Reg kEnvironmentReg = u(0);
inline constexpr Reg kBackdropReg = u(1);
inline constexpr Reg kShadowReg = u(2);
inline constexpr Reg kGroundSumsReg = u(3);
inline constexpr Reg kNoiseBaseOutReg = u(4);
inline constexpr Reg kNoiseDetailOutReg = u(5);
inline constexpr Reg kNoiseBroadOutReg = u(6);

inline constexpr std::uint32_t kMapWidth = 1024, kMapHeight = 512;
inline constexpr std::uint32_t kShadowResolution = 1024;
inline constexpr std::uint32_t kBaseNoiseSize = 128, kDetailNoiseSize = 64, kBroadNoiseSize = 128;
inline constexpr std::uint32_t kGroundSumRecords = 16;
// Midpoint steps of the shadow map's march through the slab.
inline constexpr int kShadowSteps = 40;
// Ground-sum records.
inline constexpr std::uint32_t kGroundIrradiance = 0, kGroundRadiance = 1, kGroundSun = 2;

// The constant block, 1728 bytes (f32 unless stated).
struct CloudBakeConstants {
  std::array<float, 4> perezLuminance{};    // 0: Perez p1..p4 of Y
  std::array<float, 4> perezX{};            // 16: of x
  std::array<float, 4> perezY{};            // 32: of y
  std::array<float, 3> perezE{};            // 48: p5 of Y, x, y
  float environmentRotation = 0.0f;         // 60: degrees
  std::array<float, 3> zenith{};            // 64: Yz, xz, yz
  float groundAlbedo = 0.0f;                // 76
  std::array<float, 3> perezAtZenith{};     // 80: F0 of Y, x, y
  float turbidity = 0.0f;                   // 92: unclamped
  std::array<float, 3> channelScale{};      // 96
  float hazeLength = 0.0f;                  // 108
  std::array<float, 3> sunDirection{};      // 112
  float shadowsOn = 0.0f;                   // 124
  std::array<float, 3> cloudSunColour{};    // 128
  float one = 1.0f;                         // 140
  std::array<float, 3> skyAmbient{};        // 144: horizontal irradiance / pi
  float zero0 = 0.0f;                       // 156
  std::array<float, 3> groundRadiance{};    // 160
  float reserved = 0.0f;                    // 172
  float base = 0.0f;                        // 176
  float top = 0.0f;                         // 180
  float extent = 0.0f;                      // 184
  float sigma = 0.0f;                       // 188
  float coverage = 0.0f;                    // 192: through the coverage table
  float softness = 0.0f;                    // 196
  float shadowStrength = 0.0f;              // 200
  float cirrus = 0.0f;                      // 204
  std::array<float, 2> windOffset{};        // 208
  std::array<float, 2> seedOffset{};        // 216
  float windSin = 0.0f;                     // 224
  float windCos = 0.0f;                     // 228
  std::array<float, 3> sceneWindow{};       // 232: centre x, centre y, size
  float thickShadow = 0.0f;                 // 244
  std::array<float, 2> cirrusWindOffset{};  // 248
  std::uint32_t imageWidth = 0;             // 256
  std::uint32_t imageHeight = 0;            // 260
  std::uint32_t firstRow = 0;               // 264
  std::uint32_t rowCount = 0;               // 268
  float texelAngle = 0.0f;                  // 272
  std::array<float, 3> quality{};           // 276
  std::array<float, 2> shadowOrigin{};      // 288
  float shadowExtent = 0.0f;                // 296
  float shadowResolution = 0.0f;            // 300
  std::array<std::array<float, 4>, 88> correction{};  // 304: 8 rows x 11 entries (RGB, 0)
  std::array<float, 3> directSunColour{};   // 1712
  float zero1 = 0.0f;                       // 1724
};

static_assert(sizeof(CloudBakeConstants) == 1728);
static_assert(offsetof(CloudBakeConstants, perezX) == 16);
static_assert(offsetof(CloudBakeConstants, perezY) == 32);
static_assert(offsetof(CloudBakeConstants, perezE) == 48);
static_assert(offsetof(CloudBakeConstants, environmentRotation) == 60);
static_assert(offsetof(CloudBakeConstants, zenith) == 64);
static_assert(offsetof(CloudBakeConstants, groundAlbedo) == 76);
static_assert(offsetof(CloudBakeConstants, perezAtZenith) == 80);
static_assert(offsetof(CloudBakeConstants, turbidity) == 92);
static_assert(offsetof(CloudBakeConstants, channelScale) == 96);
static_assert(offsetof(CloudBakeConstants, hazeLength) == 108);
static_assert(offsetof(CloudBakeConstants, sunDirection) == 112);
static_assert(offsetof(CloudBakeConstants, shadowsOn) == 124);
static_assert(offsetof(CloudBakeConstants, cloudSunColour) == 128);
static_assert(offsetof(CloudBakeConstants, one) == 140);
static_assert(offsetof(CloudBakeConstants, skyAmbient) == 144);
static_assert(offsetof(CloudBakeConstants, groundRadiance) == 160);
static_assert(offsetof(CloudBakeConstants, reserved) == 172);
static_assert(offsetof(CloudBakeConstants, base) == 176);
static_assert(offsetof(CloudBakeConstants, top) == 180);
static_assert(offsetof(CloudBakeConstants, extent) == 184);
static_assert(offsetof(CloudBakeConstants, sigma) == 188);
static_assert(offsetof(CloudBakeConstants, coverage) == 192);
static_assert(offsetof(CloudBakeConstants, softness) == 196);
static_assert(offsetof(CloudBakeConstants, shadowStrength) == 200);
static_assert(offsetof(CloudBakeConstants, cirrus) == 204);
static_assert(offsetof(CloudBakeConstants, windOffset) == 208);
static_assert(offsetof(CloudBakeConstants, seedOffset) == 216);
static_assert(offsetof(CloudBakeConstants, windSin) == 224);
static_assert(offsetof(CloudBakeConstants, windCos) == 228);
static_assert(offsetof(CloudBakeConstants, sceneWindow) == 232);
static_assert(offsetof(CloudBakeConstants, thickShadow) == 244);
static_assert(offsetof(CloudBakeConstants, cirrusWindOffset) == 248);
static_assert(offsetof(CloudBakeConstants, imageWidth) == 256);
static_assert(offsetof(CloudBakeConstants, imageHeight) == 260);
static_assert(offsetof(CloudBakeConstants, firstRow) == 264);
static_assert(offsetof(CloudBakeConstants, rowCount) == 268);
static_assert(offsetof(CloudBakeConstants, texelAngle) == 272);
static_assert(offsetof(CloudBakeConstants, quality) == 276);
static_assert(offsetof(CloudBakeConstants, shadowOrigin) == 288);
static_assert(offsetof(CloudBakeConstants, shadowExtent) == 296);
static_assert(offsetof(CloudBakeConstants, shadowResolution) == 300);
static_assert(offsetof(CloudBakeConstants, correction) == 304);
static_assert(offsetof(CloudBakeConstants, directSunColour) == 1712);
static_assert(offsetof(CloudBakeConstants, zero1) == 1724);

// The three copies of the block in the baker's constant buffer: noise, map and ground passes; the
// backdrop pass; the shadow pass.
inline constexpr std::uint32_t kCopyStride = 1792;
inline constexpr std::uint32_t kConstantBufferBytes = 3 * kCopyStride;

// Whether the shadow pass may march the texels of a row in vector lanes on a processor that has them
// (the default); without, it marches them point by point, as on a processor without them. Read when a
// pass starts.
void allowShadowLanes(bool allowed);
// The same for the march of the sky map's and the backdrop's texels through the layer.
void allowSkyLanes(bool allowed);
// The same for the noise volumes' texels, read by each group.
void allowNoiseLanes(bool allowed);

}  // namespace kernels::clouds
