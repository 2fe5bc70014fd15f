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
