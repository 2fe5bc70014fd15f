#pragma once

// How the studio project changes the scene's materials: overrides of one material layer,
// assignments that move an object to another material, and stand-alone viewer materials.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

using MaterialColour = std::array<float, 3>;  // r, g, b, each 0..1

struct MaterialCorrection {
  bool invert = false;
  float hue = 0.0f;         // -180..180
  float saturation = 0.0f;  // -100..100
  MaterialColour tint{1.0f, 1.0f, 1.0f};
  float tintStrength = 0.0f;  // 0..100
  float brightness = 0.0f;    // -100..100
  float contrast = 0.0f;      // -100..100
  float gamma = 1.0f;         // 0.1..10

  bool operator==(const MaterialCorrection&) const = default;
};

enum class WaterType : std::int32_t { none = 0, pool = 1, pond = 2, fountain = 3, sea = 4 };

struct MaterialOverride {
  std::int32_t layer = 0;  // 1..65,535, unique within one list
  std::string name;        // at most 1024 UTF-16 units
  std::uint32_t tint = 0xFFFFFF;
  float roughness = 0.65f;     // 0.04..1
  float normalStrength = 1.0f;  // 0..10
  bool overrideRoughness = false;
  // Everything below is absent unless the document names it.
  std::optional<MaterialCorrection> correction;
  std::optional<MaterialColour> baseColor;
  std::optional<float> metalness;
  std::optional<float> ior;
  std::optional<MaterialColour> reflection;
  std::optional<MaterialColour> refraction;
  std::optional<MaterialColour> emission;
  std::optional<float> emissionIntensity;
  std::optional<float> opacity;
  std::optional<float> coatAmount;
  std::optional<float> coatGlossiness;
  std::optional<float> refractionGlossiness;
  std::optional<float> waveStrength;
  std::optional<float> waveSpeed;
  std::optional<float> waveSize;
  std::optional<float> windDirection;
  std::optional<float> waterClarity;
  std::optional<float> caustics;
  std::optional<MaterialColour> waterColor;
  std::optional<WaterType> waterType;
  std::optional<float> uvTilingU;
  std::optional<float> uvTilingV;
  std::optional<float> uvOffsetU;
  std::optional<float> uvOffsetV;
  std::optional<float> uvRotation;

  bool operator==(const MaterialOverride&) const = default;
};

// The object (an object key) gets the material named `to` in place of the one named `from`.
struct MaterialAssignment {
  std::string object;  // 1..4096 UTF-16 units
  std::string from;    // 1..1024
  std::string to;      // 1..1024

  bool operator==(const MaterialAssignment&) const = default;
};

enum class MaterialKind : std::uint8_t { dielectric = 0, metal = 1, glass = 2 };

struct ViewerMaterial {
  std::string name;    // 1..128 UTF-16 units
  std::string origin;  // at most 1024
  std::string parent;  // at most 1024
  MaterialKind kind = MaterialKind::dielectric;
  MaterialColour color{0.5f, 0.5f, 0.5f};
  float roughness = 0.5f;  // 0.04..1
  float ior = 1.5f;        // 1..10

  bool isValid() const;
  bool operator==(const ViewerMaterial&) const = default;
};
