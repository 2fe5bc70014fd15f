#pragma once

// Light overrides (changes to lights the scene already has) and viewer lights (lights the user
// added on top of the scene's own), as the studio project document holds them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LightOverride {
  std::int32_t id = 0;  // 0..4095 or 65,536..196,607; unique within one list
  std::string source;   // light identity text, at most 1024 UTF-16 units
  bool enabled = true;
  float multiplier = 1.0f;  // 0..100
  std::uint32_t tint = 0xFFFFFF;  // 0xRRGGBB
  // Absent unless the document names them: the scene light keeps its own setting then.
  std::optional<bool> invisible;
  std::optional<bool> affectDiffuse;
  std::optional<bool> affectSpecular;
  std::optional<bool> affectReflections;
  std::optional<float> sunSize;  // -0.0001..57.0001, unclamped

  bool operator==(const LightOverride&) const = default;
};

enum class ViewerLightType : std::int32_t {
  point = 0,
  spot = 1,
  rect = 2,
  sphere = 3,
  disc = 4,
  directional = 5,
  ies = 6,
};

struct ViewerLight {
  std::string name;  // at most 256 UTF-16 units
  ViewerLightType type = ViewerLightType::point;
  bool enabled = true;
  bool shadows = true;
  std::array<float, 3> position{0.0f, 0.0f, 0.0f};
  float azimuth = 0.0f;      // -360..360
  float elevation = -90.0f;  // -90..90
  float power = 100.0f;      // 0..10,000,000
  std::array<float, 3> color{1.0f, 1.0f, 1.0f};  // each 0..100
  float temperature = 0.0f;  // 0, or 1000..40,000
  float size = 0.1f;         // 0..1000
  float sizeV = 0.5f;        // 0..1000
  float cone = 45.0f;        // 1..179
  float blend = 0.15f;       // 0..1
  std::string iesFile;       // at most 4096 UTF-16 units
  bool invisible = true;
  bool affectDiffuse = true;
  bool affectSpecular = true;
  bool affectReflections = false;

  bool operator==(const ViewerLight&) const = default;
};
