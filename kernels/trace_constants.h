#pragma once

// The lighting constants as the trace and image kernels read them: the 624-byte block of the frame
// (bindings.h), whose first 528 bytes are the frame's lighting settings record, read by byte offset.

#include <array>
#include <cstdint>
#include <cstring>

#include "kernels/bindings.h"

namespace kernels {

// Byte offsets of the settings fields that the kernels read (LightingConstants::setting).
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
}  // namespace lighting

}  // namespace kernels
