#pragma once

// Light records for the light tests: valid lights of each kind with colour 1, intensity 1 and both
// weights 1, casting shadows and seen by the camera.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text.h"
#include "scene/light_record.h"

namespace light_fixtures {

using Vec = std::array<float, 3>;

inline LightRecord baseLight(std::uint32_t type, Vec position) {
  LightRecord l{};
  for (int k = 0; k < 3; ++k) {
    l.position[k] = position[k];
    l.colour[k] = 1.0f;
  }
  l.type = type;
  l.intensity = 1.0f;
  l.diffuseWeight = 1.0f;
  l.specularWeight = 1.0f;
  l.flags = light_flag::castsShadows | light_flag::cameraVisible;
  l.direction[2] = 1.0f;
  return l;
}

inline void setVec(float out[3], Vec v) {
  const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int k = 0; k < 3; ++k) out[k] = v[k] / length;
}

inline LightRecord pointLight(Vec position) {
  LightRecord l = baseLight(light_type::point, position);
  l.axisU[0] = 1.0f;
  l.axisV[0] = -2.0f;  // no cone
  l.axisV[1] = -2.0f;
  l.area = 2.0f;  // decay exponent
  return l;
}

inline LightRecord spotLight(Vec position, Vec direction, float outerCosine) {
  LightRecord l = pointLight(position);
  setVec(l.direction, direction);
  const Vec tangent = std::fabs(l.direction[0]) < 0.9f ? Vec{0, -l.direction[2], l.direction[1]}
                                                        : Vec{-l.direction[2], 0, l.direction[0]};
  setVec(l.axisU, tangent);
  l.axisV[0] = outerCosine;
  l.axisV[1] = outerCosine;
  l.axisV[2] = 1.0f;
  return l;
}

inline LightRecord sphereLight(Vec position, float radius) {
  LightRecord l = baseLight(light_type::sphere, position);
  l.radius = radius;
  l.area = 12.566371f * radius * radius;
  l.direction[2] = -1.0f;
  return l;
}

// A 1 x 1 rectangle facing along the normal (an axis direction).
inline LightRecord rectangleLight(Vec position, Vec normal) {
  LightRecord l = baseLight(light_type::rectangle, position);
  setVec(l.direction, normal);
  const int along = std::fabs(normal[0]) > 0.5f ? 0 : std::fabs(normal[1]) > 0.5f ? 1 : 2;
  l.axisU[(along + 1) % 3] = 0.5f;
  l.axisV[(along + 2) % 3] = 0.5f;
  l.area = 1.0f;
  return l;
}

inline LightRecord directionalLight(Vec towardsLight, float angularRadius) {
  LightRecord l = baseLight(light_type::directional, {0, 0, 0});
  setVec(l.direction, towardsLight);
  l.radius = angularRadius;
  l.area = 1.0f;
  return l;
}

inline LightRecord withIntensity(LightRecord l, float intensity) {
  l.intensity = intensity;
  return l;
}

inline LightRecord withFlags(LightRecord l, std::uint32_t flags) {
  l.flags |= flags;
  return l;
}

inline LightRecord twoSided(LightRecord l) { return withFlags(l, light_flag::twoSided); }

// count lights of every kind the tree holds (and some directional ones), spread over a 100-unit
// cube in a few clusters, with random directions, spot cones and intensities.
inline std::vector<LightRecord> randomLights(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const auto around = [&](float centre) { return centre + (unit(random) - 0.5f) * 10.0f; };
  std::vector<LightRecord> lights;
  for (std::size_t i = 0; i < count; ++i) {
    const float cluster = static_cast<float>(i % 5) * 22.0f;
    const Vec position{around(cluster), around(100.0f - cluster), around(cluster / 2)};
    const Vec direction{unit(random) - 0.5f, unit(random) - 0.5f, unit(random) - 0.5f + 1e-3f};
    LightRecord l;
    switch (random() % 6) {
      case 0: l = sphereLight(position, 0.1f + unit(random)); break;
      case 1: l = rectangleLight(position, {0, 0, unit(random) < 0.5f ? -1.0f : 1.0f}); break;
      case 2: l = twoSided(rectangleLight(position, {0, 1, 0})); break;
      case 3: l = spotLight(position, direction, unit(random) * 1.8f - 0.9f); break;
      case 4: l = pointLight(position); break;
      default: l = random() % 4 == 0 ? directionalLight(direction, 0.01f) : pointLight(position); break;
    }
    l.intensity = 0.1f + unit(random) * 100.0f;
    lights.push_back(l);
  }
  return lights;
}

// The message of the runtime error the step throws, or "(nothing thrown)".
// An IES profile of a downward lamp: 100 cd straight down, falling to 0 at the horizon, none above.
inline std::string downlightIes() {
  std::string text = "IESNA:LM-63-2002\n[TEST] downlight\nTILT=NONE\n1 -1 1 9 1 1 2 0.1 0.1 0\n1 1 100\n";
  std::string vertical, candela;
  for (int i = 0; i < 9; ++i) {
    const double v = 22.5 * i;
    vertical += platform::formatShortest(v) + " ";
    candela += platform::formatShortest(v <= 90.0 ? 100.0 * std::cos(v * 3.14159265358979323846 / 180.0) : 0.0) + " ";
  }
  return text + vertical + "\n0\n" + candela + "\n";
}

inline std::string failureOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

}  // namespace light_fixtures
