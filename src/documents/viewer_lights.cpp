/*
 * Turns JSON arrays of light overrides and of user-added lights into records, refusing the whole
 * array at the first invalid element. Both readers give readArrayElements a count limit and a
 * function that builds one record. Overrides are also checked against each other for repeated ids,
 * while a viewer light passes through isValidViewerLight once its fields are filled.
 */
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "documents/json_access.h"
#include "documents/viewer_lights_json.h"
#include "platform/text.h"
#include "documents/viewer_light_validation.h"

namespace {
namespace viewer_lights_local {

// The finite test is needed because infinity equals its own floor and would otherwise count as
// whole.
bool isWhole(double value) { return std::isfinite(value) && std::floor(value) == value; }

// Two ranges are valid, 0 to 4095 and 65536 to 196607, so 5000 is refused. Any id that passes fits
// std::int32_t exactly.
bool isValidLightId(double id) {
  return isWhole(id) && id >= 0.0 && (id < 4096.0 || (id >= 65536.0 && id <= 196607.0));
}

// An array of exactly three finite numbers within [minimum, maximum]; anything else is refused.
std::array<float, 3> readLightVector(const platform::Json& value, double minimum, double maximum) {
  if (platform::jsonKind(value) != platform::JsonKind::array || value.size() != 3) {
    refuse("Invalid viewer light vector");
  }
  std::array<float, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const platform::Json& entry = platform::elementAt(value, i);
    if (platform::jsonKind(entry) != platform::JsonKind::number) refuse("Invalid viewer light vector");
    const double v = platform::asNumber(entry);
    // The limits are tested on the double, before narrowing to float can round the value.
    if (!std::isfinite(v) || v < minimum || v > maximum) refuse("Invalid viewer light vector");
    out[i] = static_cast<float>(v);
  }
  return out;
}

ViewerLightType readViewerLightType(const std::string& name) {
  // The position in this table becomes the enum value, so "rect" gives 2; the order must follow
  // ViewerLightType. The comparison is case-sensitive.
  static constexpr const char* kNames[] = {"point", "spot", "rect", "sphere", "disc", "directional", "ies"};
  for (int i = 0; i < 7; ++i) {
    if (name == kNames[i]) return static_cast<ViewerLightType>(i);
  }
  refuse("Unknown viewer light type");
}

}  // namespace viewer_lights_local
}  // namespace

std::vector<LightOverride> readLightOverrides(const platform::Json& array) {
  // Lives outside the element function so that it remembers the ids of all earlier elements.
  std::unordered_set<std::int32_t> ids;
  return readArrayElements(array, 4096, "Too many light overrides", [&](const platform::Json& element) {
    LightOverride o;
    const double id = platform::getNumber(element, "id");
    const double tint = platform::getNumber(element, "tint", 16777215.0);
    // The order matters: || stops at the first failure, so the cast inside insert runs only on an
    // id already known to fit. Converting NaN or an out-of-range double to an integer is
    // undefined. insert reports false for an id seen before, which refuses the duplicate.
    if (!viewer_lights_local::isValidLightId(id) || !viewer_lights_local::isWhole(tint) || tint < 0.0 || tint > 16777215.0 ||
        !ids.insert(static_cast<std::int32_t>(id)).second) {
      refuse("Invalid light identity or tint");
    }
    o.id = static_cast<std::int32_t>(id);
    o.tint = static_cast<std::uint32_t>(tint);
    o.source = platform::getString(element, "source", "");
    if (platform::utf16Length(o.source) > 1024) refuse("Light identity is too long");
    o.multiplier = readRangedNumber(element, "multiplier", 1.0f, 0.0f, 100.0f);
    o.enabled = platform::getBool(element, "enabled", true);
    // These four flags are read without a fallback, so a missing one stays distinct from false,
    // unlike enabled above.
    o.invisible = platform::findBool(element, "invisible");
    o.affectDiffuse = platform::findBool(element, "affectDiffuse");
    o.affectSpecular = platform::findBool(element, "affectSpecular");
    o.affectReflections = platform::findBool(element, "affectReflections");
    if (const std::optional<double> sunSize = platform::findNumber(element, "sunSize")) {
      // Up to 0.0001 outside 0 to 57 is accepted and stored without clamping, so 57.00005 is kept
      // as it is.
      if (!std::isfinite(*sunSize) || *sunSize < -0.0001 || *sunSize > 57.0001) {
        refuse("Project contains an invalid numeric value");
      }
      o.sunSize = static_cast<float>(*sunSize);
    }
    return o;
  });
}

std::vector<ViewerLight> readViewerLights(const platform::Json& array) {
  return readArrayElements(array, 256, "Too many viewer lights", [&](const platform::Json& element) {
    ViewerLight light;
    light.name = platform::getString(element, "name", "");
    light.type = viewer_lights_local::readViewerLightType(platform::getString(element, "type", "point"));
    light.enabled = platform::getBool(element, "enabled", true);
    light.shadows = platform::getBool(element, "shadows", true);
    light.invisible = platform::getBool(element, "invisible", true);
    light.affectDiffuse = platform::getBool(element, "affectDiffuse", true);
    light.affectSpecular = platform::getBool(element, "affectSpecular", true);
    light.affectReflections = platform::getBool(element, "affectReflections", false);
    if (const platform::Json* position = platform::findValue(element, "position")) {
      // These bounds include the ends, but isValidViewerLight wants less than 10000000. A
      // coordinate of 9999999.9 passes here, rounds to 10000000 as a float and is refused at the
      // end.
      light.position = viewer_lights_local::readLightVector(*position, -10000000.0, 10000000.0);
    }
    if (const platform::Json* color = platform::findValue(element, "color")) {
      light.color = viewer_lights_local::readLightVector(*color, 0.0, 100.0);
    }
    light.azimuth = readRangedNumber(element, "azimuth", 0.0f, -360.0f, 360.0f);
    light.elevation = readRangedNumber(element, "elevation", -90.0f, -90.0f, 90.0f);
    light.power = readRangedNumber(element, "power", 100.0f, 0.0f, 10000000.0f);
    // This range alone would admit 500; the final check then refuses it, as it allows only 0 or
    // 1000 to 40000.
    light.temperature = readRangedNumber(element, "temperature", 0.0f, 0.0f, 40000.0f);
    light.size = readRangedNumber(element, "size", 0.1f, 0.0f, 1000.0f);
    light.sizeV = readRangedNumber(element, "sizeV", 0.5f, 0.0f, 1000.0f);
    light.cone = readRangedNumber(element, "cone", 45.0f, 1.0f, 179.0f);
    light.blend = readRangedNumber(element, "blend", 0.15f, 0.0f, 1.0f);
    if (const std::optional<std::string> ies = platform::findString(element, "ies")) light.iesFile = *ies;
    // Only the ies type requires a file; a light of another type keeps a given path.
    if (light.type == ViewerLightType::ies && light.iesFile.empty()) refuse("IES viewer light without a file");
    // Catches what the reads above leave open, such as a name over 256 units or a file path over
    // 4096.
    if (!isValidViewerLight(light)) refuse("Invalid viewer light");
    return light;
  });
}
