/*
 * Turns the project's material JSON into checked records: overrides of a layer, assignments
 * between materials, and stand-alone viewer materials. The list readers hand a per-element lambda
 * to readArrayElements, and where entries must be unique, a set outside the lambda remembers what
 * earlier elements used. Override extras are table driven and stay unset when their key is absent.
 * Viewer materials are stricter: unknown keys are refused, ranges have no tolerance, and
 * JSON-layer errors are rewrapped under the material heading when reading goes through
 * parseHalvaneMaterial or readViewerMaterials.
 */
#include "documents/material_json.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "documents/json_access.h"
#include "platform/text.h"

namespace {
namespace material_json_local {

// The finite test is needed because infinity equals its own floor and would otherwise count as
// whole.
bool isWhole(double value) { return std::isfinite(value) && std::floor(value) == value; }

bool inUnitRange(float value) { return value >= 0.0f && value <= 1.0f; }  // NaN fails

// A ranged number clamped into its exact range afterwards.
float readClamped(const platform::Json& object, std::string_view key, float fallback, float minimum, float maximum) {
  return std::clamp(readRangedNumber(object, key, fallback, minimum, maximum), minimum, maximum);
}

// Each missing key yields its neutral value, so an empty baseCC object gives a correction equal to
// a default one. Tint has its own presence test because readOverrideColour takes no fallback;
// without the key it stays white.
MaterialCorrection readCorrection(const platform::Json& cc) {
  MaterialCorrection c;
  c.invert = platform::getBool(cc, "invert", false);
  c.hue = readClamped(cc, "hue", 0.0f, -180.0f, 180.0f);
  c.saturation = readClamped(cc, "saturation", 0.0f, -100.0f, 100.0f);
  if (platform::hasKey(cc, "tint")) c.tint = readOverrideColour(cc, "tint");
  c.tintStrength = readClamped(cc, "tintStrength", 0.0f, 0.0f, 100.0f);
  c.brightness = readClamped(cc, "brightness", 0.0f, -100.0f, 100.0f);
  c.contrast = readClamped(cc, "contrast", 0.0f, -100.0f, 100.0f);
  c.gamma = readClamped(cc, "gamma", 1.0f, 0.1f, 10.0f);
  return c;
}

// The member pointer lets one loop in readMaterialOverrideExtras fill every optional number, so a
// new plain number needs just a field and a row here.
struct OptionalNumberKey {
  const char* key;
  std::optional<float> MaterialOverride::*member;
  float minimum;
  float maximum;
};

constexpr OptionalNumberKey kOptionalNumbers[] = {
    {"metalness", &MaterialOverride::metalness, 0.0f, 1.0f},
    {"ior", &MaterialOverride::ior, 1.0f, 100.0f},
    {"emissionIntensity", &MaterialOverride::emissionIntensity, 0.0f, 1000000.0f},
    {"opacity", &MaterialOverride::opacity, 0.0f, 1.0f},
    {"coatAmount", &MaterialOverride::coatAmount, 0.0f, 1.0f},
    {"coatGlossiness", &MaterialOverride::coatGlossiness, 0.0f, 1.0f},
    {"refractionGlossiness", &MaterialOverride::refractionGlossiness, 0.0f, 1.0f},
    {"waveStrength", &MaterialOverride::waveStrength, 0.0f, 100.0f},
    {"waveSpeed", &MaterialOverride::waveSpeed, 0.0f, 1000.0f},
    {"waveSize", &MaterialOverride::waveSize, 0.001f, 1000.0f},
    {"windDirection", &MaterialOverride::windDirection, -360.0f, 360.0f},
    {"waterClarity", &MaterialOverride::waterClarity, 0.001f, 1000.0f},
    {"caustics", &MaterialOverride::caustics, 0.0f, 100.0f},
    {"uvTilingU", &MaterialOverride::uvTilingU, 0.001f, 1000.0f},
    {"uvTilingV", &MaterialOverride::uvTilingV, 0.001f, 1000.0f},
    {"uvOffsetU", &MaterialOverride::uvOffsetU, -1000.0f, 1000.0f},
    {"uvOffsetV", &MaterialOverride::uvOffsetV, -1000.0f, 1000.0f},
    {"uvRotation", &MaterialOverride::uvRotation, -360.0f, 360.0f},
};

struct OptionalColourKey {
  const char* key;
  std::optional<MaterialColour> MaterialOverride::*member;
};

constexpr OptionalColourKey kOptionalColours[] = {
    {"baseColor", &MaterialOverride::baseColor},   {"reflection", &MaterialOverride::reflection},
    {"refraction", &MaterialOverride::refraction}, {"emission", &MaterialOverride::emission},
    {"waterColor", &MaterialOverride::waterColor},
};

// The complete set of keys a material object may hold. readHalvaneMaterial refuses any other key,
// so a newly read field must be listed here too.
constexpr const char* kMaterialObjectKeys[] = {"format", "version", "name",   "kind",  "color",
                                               "roughness", "ior", "origin", "parent"};

}  // namespace material_json_local
}  // namespace

// Lengths count UTF-16 units, so a character outside the basic plane uses two of the 128 allowed
// for a name. The range tests are written so that NaN fails them, and the last one rejects a kind
// cast from a number above 2.
bool ViewerMaterial::isValid() const {
  const std::size_t nameUnits = platform::utf16Length(name);
  return nameUnits >= 1 && nameUnits <= 128 && platform::utf16Length(origin) <= 1024 &&
         platform::utf16Length(parent) <= 1024 && std::all_of(color.begin(), color.end(), material_json_local::inUnitRange) &&
         roughness >= 0.04f && roughness <= 1.0f && ior >= 1.0f && ior <= 10.0f &&
         static_cast<std::uint8_t>(kind) <= 2;
}

// Has no fallback, so callers test for the key first. Each value is checked as a double before it
// is narrowed, with no tolerance: 1.00000001 is refused although it would round to 1.0f.
MaterialColour readOverrideColour(const platform::Json& object, std::string_view key) {
  const platform::Json& array = platform::getArray(object, key);
  if (platform::arraySize(array) != 3) refuse("Material colour needs three values");
  MaterialColour colour{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double v = platform::numberAt(array, i);
    if (!std::isfinite(v) || v < 0.0 || v > 1.0) refuse("Material colour outside 0..1");
    colour[i] = static_cast<float>(v);
  }
  return colour;
}

// Touches only the members whose keys are present; the others keep what the caller's record
// already held.
void readMaterialOverrideExtras(const platform::Json& object, MaterialOverride& out) {
  if (platform::hasKey(object, "baseCC")) out.correction = material_json_local::readCorrection(platform::getObject(object, "baseCC"));
  for (const material_json_local::OptionalColourKey& c : material_json_local::kOptionalColours) {
    if (platform::hasKey(object, c.key)) out.*c.member = readOverrideColour(object, c.key);
  }
  for (const material_json_local::OptionalNumberKey& n : material_json_local::kOptionalNumbers) {
    // The key has already been found, so the minimum merely occupies the fallback argument and is
    // not a default. Absence is expressed by the empty optional.
    if (platform::hasKey(object, n.key)) out.*n.member = material_json_local::readClamped(object, n.key, n.minimum, n.minimum, n.maximum);
  }
  if (const platform::Json* water = platform::findValue(object, "waterType")) {
    // The position in this list is the enum value, so the order must match WaterType: "fountain"
    // is at index 3, which is WaterType::fountain. An unknown word or a value that is not a string
    // leaves waterType unset and raises nothing.
    static constexpr const char* kWaterTypes[] = {"none", "pool", "pond", "fountain", "sea"};
    if (platform::jsonKind(*water) == platform::JsonKind::string) {
      const std::string text = platform::asString(*water);
      for (int i = 0; i < 5; ++i) {
        if (text == kWaterTypes[i]) out.waterType = static_cast<WaterType>(i);
      }
    }
  }
}

std::vector<MaterialOverride> readMaterialOverrides(const platform::Json& array) {
  // Lives outside the lambda so that a layer used by one element is still known when later ones
  // are read.
  std::unordered_set<std::int32_t> layers;
  return readArrayElements(array, 65535, "Too many material overrides", [&](const platform::Json& element) {
    MaterialOverride o;
    const double layer = platform::getNumber(element, "layer");
    const double tint = platform::getNumber(element, "tint", 16777215.0);
    // The insert comes last so that it runs only once the layer is known to be whole and within
    // 1..65535; casting an out-of-range double to an integer is undefined. A second override for
    // layer 3 makes the insert return false and is refused. The tint limit 16777215 is 0xFFFFFF,
    // which is also the default.
    if (!material_json_local::isWhole(layer) || layer < 1.0 || layer > 65535.0 || !material_json_local::isWhole(tint) || tint < 0.0 || tint > 16777215.0 ||
        !layers.insert(static_cast<std::int32_t>(layer)).second) {
      refuse("Invalid material identity or color");
    }
    o.layer = static_cast<std::int32_t>(layer);
    o.tint = static_cast<std::uint32_t>(tint);
    o.name = platform::getString(element, "name", "");
    if (platform::utf16Length(o.name) > 1024) refuse("Material name is too long");
    o.roughness = readRangedNumber(element, "roughness", 0.65f, 0.04f, 1.0f);
    o.normalStrength = readRangedNumber(element, "normalStrength", 1.0f, 0.0f, 10.0f);
    o.overrideRoughness = platform::getBool(element, "overrideRoughness", false);
    readMaterialOverrideExtras(element, o);
    return o;
  });
}

// All three strings are read without a fallback and must not be empty. No set of seen entries is
// kept, so repeated assignments survive in document order.
std::vector<MaterialAssignment> readMaterialAssignments(const platform::Json& array) {
  return readArrayElements(array, 100000, "Too many material assignments", [&](const platform::Json& element) {
    MaterialAssignment a;
    a.object = platform::getString(element, "object");
    a.from = platform::getString(element, "from");
    a.to = platform::getString(element, "to");
    const std::size_t objectUnits = platform::utf16Length(a.object);
    const std::size_t fromUnits = platform::utf16Length(a.from);
    const std::size_t toUnits = platform::utf16Length(a.to);
    if (objectUnits < 1 || objectUnits > 4096 || fromUnits < 1 || fromUnits > 1024 || toUnits < 1 ||
        toUnits > 1024) {
      refuse("Invalid material assignment");
    }
    return a;
  });
}

// Differs from readOverrideColour in accepting a missing key, for which the fallback is returned
// unchecked, and in naming the material format in its messages.
MaterialColour readHalvaneMaterialColour(const platform::Json& object, std::string_view key,
                                         const MaterialColour& fallback) {
  if (!platform::hasKey(object, key)) return fallback;
  const platform::Json& array = platform::getArray(object, key);
  if (platform::arraySize(array) != 3) refuse("Halvane Material colour needs three values");
  MaterialColour colour{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double v = platform::numberAt(array, i);
    if (!std::isfinite(v) || v < 0.0 || v > 1.0) refuse("Halvane Material colour outside 0..1");
    colour[i] = static_cast<float>(v);
  }
  return colour;
}

float readHalvaneMaterialNumber(const platform::Json& object, std::string_view key, float fallback, float minimum,
                                float maximum) {
  const platform::Json* value = platform::findValue(object, key);
  if (value == nullptr) return fallback;
  // Tested here so that a wrong type gets this message and not the JSON layer's own.
  if (platform::jsonKind(*value) != platform::JsonKind::number) refuse("Halvane Material field must be a number");
  const double v = platform::asNumber(*value);
  if (!std::isfinite(v) || v < static_cast<double>(minimum) || v > static_cast<double>(maximum)) {
    refuse("Halvane Material value out of range");
  }
  return static_cast<float>(v);
}

// The format and version are settled before the keys are looked at, so an object of another
// version is reported as unsupported and not as having an unknown field.
ViewerMaterial readHalvaneMaterial(const platform::Json& object) {
  const std::string format = platform::getString(object, "format", "");
  const double version = platform::getNumber(object, "version", 0.0);
  // A missing format reads as empty and a missing version as 0, so both keys are in effect
  // required.
  if (format != "HalvaneMaterial" || version != 1.0) refuse("Unsupported Halvane Material format or version");
  for (const auto& member : object.items()) {
    const std::string& key = member.key();
    if (std::find(std::begin(material_json_local::kMaterialObjectKeys), std::end(material_json_local::kMaterialObjectKeys), key) ==
        std::end(material_json_local::kMaterialObjectKeys)) {
      refuse("Halvane Material does not support field: " + key);
    }
  }
  ViewerMaterial m;
  // The name has no fallback and is therefore required. An empty one gets through here and is
  // refused by isValid at the end.
  m.name = platform::getString(object, "name");
  const std::string kind = platform::getString(object, "kind", "dielectric");
  if (kind == "dielectric") {
    m.kind = MaterialKind::dielectric;
  } else if (kind == "metal") {
    m.kind = MaterialKind::metal;
  } else if (kind == "glass") {
    m.kind = MaterialKind::glass;
  } else {
    refuse("Unknown Halvane Material kind");
  }
  // The record's own defaults serve as fallbacks, so a missing colour stays mid grey, roughness
  // 0.5 and ior 1.5.
  m.color = readHalvaneMaterialColour(object, "color", m.color);
  m.roughness = readHalvaneMaterialNumber(object, "roughness", m.roughness, 0.04f, 1.0f);
  m.ior = readHalvaneMaterialNumber(object, "ior", m.ior, 1.0f, 10.0f);
  m.origin = platform::getString(object, "origin", "");
  m.parent = platform::getString(object, "parent", "");
  // Catches what the steps above leave unchecked, namely the lengths of name, origin and parent.
  if (!m.isValid()) refuse("Invalid Halvane Material");
  return m;
}

namespace {
namespace material_json_local {

// JSON-layer failures of a material object are reported under the material's own heading.
template <typename F>
ViewerMaterial wrapMaterialJsonErrors(F&& read) {
  // Only JsonError is translated. Other exceptions pass through with their text unchanged, so they
  // do not gain a second heading.
  try {
    return read();
  } catch (const platform::JsonError& e) {
    throw std::runtime_error("Invalid Halvane Material: " + e.message());
  }
}

}  // namespace material_json_local
}  // namespace

ViewerMaterial parseHalvaneMaterial(std::string_view text) {
  // Parsing happens inside the lambda so that malformed text gets the same heading as a missing
  // key.
  return material_json_local::wrapMaterialJsonErrors([&] { return readHalvaneMaterial(platform::parseJsonObject(text)); });
}

std::vector<ViewerMaterial> readViewerMaterials(const platform::Json& array) {
  std::unordered_set<std::string> names;
  return readArrayElements(array, 4096, "Too many Halvane materials", [&](const platform::Json& element) {
    // Read as the stand-alone text form would be: JSON faults carry the material heading.
    ViewerMaterial m = material_json_local::wrapMaterialJsonErrors([&] { return readHalvaneMaterial(element); });
    // The comparison is exact, so "Oak" and "oak" can both be in the list. The set takes a copy,
    // which leaves m intact for the return.
    if (!names.insert(m.name).second) refuse("Duplicate Halvane material name");
    return m;
  });
}
