#pragma once

// The lighting constants as the trace and image kernels read them: the 624-byte block of the frame
// (bindings.h), whose first 528 bytes are the frame's lighting settings record, read by byte offset.

#include <array>
#include <cstdint>
#include <cstring>

#include "kernels/bindings.h"

namespace kernels {

struct LightingConstants {
  std::array<std::uint32_t, kLightingConstantsBytes / 4> words{};

  float f(std::size_t offset) const {
    float v;
    std::memcpy(&v, &words[offset / 4], 4);
    return v;
  }
  std::uint32_t u(std::size_t offset) const { return words[offset / 4]; }
};
static_assert(sizeof(LightingConstants) == kLightingConstantsBytes);

// Byte offsets of the settings fields and of the block's own words that the kernels read.
namespace lighting {
inline constexpr std::size_t exposure = 0;
inline constexpr std::size_t environmentIntensity = 4;
inline constexpr std::size_t environmentRotation = 8;  // already mirrored when the environment is
inline constexpr std::size_t sunIntensity = 12;
inline constexpr std::size_t sunAzimuth = 16;
inline constexpr std::size_t sunElevation = 20;
inline constexpr std::size_t sunRadius = 24;  // degrees
inline constexpr std::size_t sunTemperature = 36;
inline constexpr std::size_t normalMapStrength = 48;
inline constexpr std::size_t roughnessMapWeight = 52;
inline constexpr std::size_t localLightGain = 56;
inline constexpr std::size_t pathDepth = 60;
inline constexpr std::size_t backgroundOverride = 64;
inline constexpr std::size_t backgroundIntensity = 68;
inline constexpr std::size_t backgroundRed = 72;  // then green and blue
inline constexpr std::size_t filmicEnabled = 92;
inline constexpr std::size_t skyMode = 112;
inline constexpr std::size_t horizontalTilt = 124;
inline constexpr std::size_t cameraProjection = 224;
inline constexpr std::size_t orthoWidth = 228;
inline constexpr std::size_t maxSecondaryIntensity = 268;
inline constexpr std::size_t tonemapCurve = 400;
inline constexpr std::size_t panoramaMode = 412;
inline constexpr std::size_t settingsBytes = 528;
inline constexpr std::size_t lightCount = 528;
inline constexpr std::size_t environmentWord = 532;  // 1: the alias table belongs to the map
inline constexpr std::size_t whiteBalanceRow0 = 544;
inline constexpr std::size_t whiteBalanceRow1 = 560;
inline constexpr std::size_t whiteBalanceRow2 = 576;
inline constexpr std::size_t flags = 612;  // bit 0 mirrored environment, bit 1 invisible sun disc
}  // namespace lighting

}  // namespace kernels
