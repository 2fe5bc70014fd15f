#pragma once

// The 96-byte light record: the scene's light format, the converted viewer light and the element of
// the GPU light buffer. All fields are 32 bits wide, little-endian.

#include <cstdint>

struct LightRecord {
  float position[3];
  std::uint32_t type;  // 0 sphere, 1 rectangle, 2 disc, 3 point, 4 directional, 5 cylinder
  float colour[3];
  float intensity;
  float axisU[3];
  float radius;
  float axisV[3];
  float area;
  float direction[3];
  std::uint32_t flags;
  float auxiliary;
  float diffuseWeight;
  float specularWeight;
  float dataReference;
};
static_assert(sizeof(LightRecord) == 96);

// A 96-byte record of light data (light textures, IES profiles, host extras): 24 floats. Data
// references of lights count floats, so a record starts at a multiple of 24.
struct LightDataRecord {
  float values[24];
};
static_assert(sizeof(LightDataRecord) == 96);

namespace light_type {
constexpr std::uint32_t sphere = 0;
constexpr std::uint32_t rectangle = 1;
constexpr std::uint32_t disc = 2;
constexpr std::uint32_t point = 3;  // also spot, IES and host-extras lights
constexpr std::uint32_t directional = 4;
constexpr std::uint32_t cylinder = 5;
}  // namespace light_type

namespace light_flag {
constexpr std::uint32_t castsShadows = 1u << 0;
constexpr std::uint32_t twoSided = 1u << 1;
constexpr std::uint32_t cameraVisible = 1u << 2;
constexpr std::uint32_t disabled = 1u << 3;
constexpr std::uint32_t reflectionVisible = 1u << 4;
constexpr std::uint32_t iesProfile = 1u << 5;
constexpr std::uint32_t hostExtras = 1u << 6;
constexpr std::uint32_t firstLinkSet = 1u << 8;
constexpr std::uint32_t secondLinkSet = 1u << 10;
constexpr std::uint32_t lightTexture = 1u << 22;
constexpr std::uint32_t outsideTree = 1u << 23;
}  // namespace light_flag
