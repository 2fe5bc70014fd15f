// Environment sections of LightingSettings: background plate, clouds, atmosphere and sky model,
// finite dome, environment flags; the sun location and a camera's environment override.

#include <cmath>
#include <cstring>

#include "documents/json_access.h"
#include "documents/lighting_json.h"
#include "documents/post_path_lists.h"
#include "platform/half_float.h"

using platform::Json;

// --- binary16 ----------------------------------------------------------------------------------------

// --- Background plate -----------------------------------------------------------------------------

void readBackplate(const Json& object, LightingSettings& settings) {
  // Keys that are absent leave their fields alone, so a partial object is laid over the settings
  // already held.
  readKeyTable(object, settings, backplateKeyTable, TableMode::presentOnly);
  // These fields are floats that hold whole choices, and the range check lets fractions through.
  // Rounding runs whether or not the key was present, so a held 0.6 becomes 1.
  settings.backplateMode = roundHalfAway(settings.backplateMode);
  settings.backplateFit = roundHalfAway(settings.backplateFit);
  settings.backplateFlip = roundHalfAway(settings.backplateFlip);
  // The setting keeps a numeric id, not the text: the path is registered in the image list and the
  // id stored. An empty path stores 0, while a missing key keeps the current id.
  readPathSetting(object, "backplatePath", settings.backplateId, PathList::images,
                  "Background plate path is too long");
}

void writeBackplate(Json& object, const LightingSettings& settings) {
  std::string path = postImagePathById(settings.backplateId);
  // Nothing is written only when the mode is 0 and the id gives no path. With a path and mode 0
  // the whole table is still written, so the other plate settings are kept.
  if (settings.backplateMode == 0.0f && path.empty()) return;
  writeKeyTable(object, settings, backplateKeyTable, "Cannot save invalid background plate");
  if (!path.empty()) platform::setString(object, "backplatePath", path);
}

// --- Clouds ---------------------------------------------------------------------------------------

namespace {
namespace environment_json_local {
// Applies on both sides of zero, so negative cloud times are valid.
constexpr double kCloudTimeLimit = 10000000.0;
}  // namespace environment_json_local
}

void readClouds(const Json& object, LightingSettings& settings) {
  readKeyTable(object, settings, cloudKeyTable, TableMode::presentOnly);
  settings.cloudsEnabled = roundHalfAway(settings.cloudsEnabled);
  settings.cloudShadows = roundHalfAway(settings.cloudShadows);
  // The presence test keeps the current time when the key is missing; without it the fallback of 0
  // would reset the time.
  if (platform::hasKey(object, "cloudTime")) {
    settings.cloudTime = readRangedNumber(object, "cloudTime", 0.0, -environment_json_local::kCloudTimeLimit, environment_json_local::kCloudTimeLimit);
  }
}

void writeClouds(Json& object, const LightingSettings& settings) {
  // The table is written whole or not at all: one field that differs from its default brings every
  // row with it.
  if (!tableDiffersFromDefault(settings, cloudKeyTable)) return;
  writeKeyTable(object, settings, cloudKeyTable, "Cannot save invalid clouds");
  float time = settings.cloudTime;
  // The time is stored only when there is wind and the time is not 0. With a wind speed of 0, a
  // time of 500 is left out. A time that is not finite or is too large is also left out silently,
  // whereas a bad table row is refused.
  if (settings.cloudWindSpeed != 0.0f && time != 0.0f && std::isfinite(time) && std::fabs(time) < environment_json_local::kCloudTimeLimit) {
    platform::setNumber(object, "cloudTime", time);
  }
}

// --- Atmosphere and sky model -----------------------------------------------------------------------

void readAtmosphere(const Json& object, LightingSettings& settings) {
  readKeyTable(object, settings, atmosphereKeyTable, TableMode::presentOnly);
  if (platform::hasKey(object, "skyModel")) {
    // The range check accepts up to 5.0001, and rounding then brings 5.00005 back to 5. That
    // matters because writeAtmosphere tests the same field without a tolerance.
    settings.skyModel = roundHalfAway(readRangedNumber(object, "skyModel", settings.skyModel, 0.0, 5.0));
  }
  settings.fogEnabled = roundHalfAway(settings.fogEnabled);
  settings.aerialEnabled = roundHalfAway(settings.aerialEnabled);
  settings.fogMultiple = roundHalfAway(settings.fogMultiple);
}

void writeAtmosphere(Json& object, const LightingSettings& settings) {
  // A sky model of 5 is expressed by leaving the key out. The reader does not touch the field
  // then, so the round trip relies on settings that already hold 5. NaN differs from 5 and is
  // refused by the range test.
  if (settings.skyModel != 5.0f) {
    if (!inRangeExact(settings.skyModel, 0.0, 5.0)) refuse("Cannot save invalid sky model");
    platform::setNumber(object, "skyModel", roundHalfAway(settings.skyModel));
  }
  // Decided apart from the sky model, so either part can be written without the other.
  if (tableDiffersFromDefault(settings, atmosphereKeyTable)) {
    writeKeyTable(object, settings, atmosphereKeyTable, "Cannot save invalid atmosphere");
  }
}

// --- Finite dome ------------------------------------------------------------------------------------

void readFiniteDome(const Json& object, LightingSettings& settings) {
  // The radius key switches the whole section: without it the other dome keys are ignored and the
  // fields stay as they are. With it, a missing dome key sets its field to 0 instead of keeping
  // the current value.
  if (!platform::hasKey(object, "domeFiniteRadius")) return;
  settings.domeFiniteRadius = readRangedNumber(object, "domeFiniteRadius", 0.0, 0.0, 1000000.0);
  settings.domeFiniteCameraHeight = readRangedNumber(object, "domeFiniteCameraHeight", 0.0, 0.0, 1000000.0);
  settings.domeFiniteGroundZ = readRangedNumber(object, "domeFiniteGroundZ", 0.0, -1000000.0, 1000000.0);
  settings.domeFiniteBlend = readRangedNumber(object, "domeFiniteBlend", 0.0, 0.0, 1.0);
  // The limit of 60000 stays below 65504, the largest finite binary16 value, so the centre cannot
  // overflow when packed.
  float centreY = readRangedNumber(object, "domeFiniteCentreY", 0.0, -60000.0, 60000.0);
  float centreX = readRangedNumber(object, "domeFiniteCentreX", 0.0, -60000.0, 60000.0);
  // X goes into the low 16 bits and Y into the high 16. X = 1 is 0x3C00 and Y = 2 is 0x4000, which
  // gives 0x40003C00. Precision is limited: above 32768 neighbouring binary16 values are 32 apart.
  settings.domeFiniteCentre =
      static_cast<std::uint32_t>(platform::floatToHalf(centreX)) | (static_cast<std::uint32_t>(platform::floatToHalf(centreY)) << 16);
}

void writeFiniteDome(Json& object, const LightingSettings& settings) {
  // The negated test also catches NaN. A zero, negative or infinite radius writes no key at all,
  // which the reader takes as no finite dome section.
  if (!(settings.domeFiniteRadius > 0.0f && std::isfinite(settings.domeFiniteRadius))) return;
  platform::setNumber(object, "domeFiniteRadius", settings.domeFiniteRadius);
  platform::setNumber(object, "domeFiniteCameraHeight", settings.domeFiniteCameraHeight);
  platform::setNumber(object, "domeFiniteGroundZ", settings.domeFiniteGroundZ);
  platform::setNumber(object, "domeFiniteBlend", settings.domeFiniteBlend);
  // The cast keeps the low 16 bits, which hold X; the shift below brings down Y. The halves must
  // match the packing in readFiniteDome.
  platform::setNumber(object, "domeFiniteCentreX", platform::halfToFloat(static_cast<std::uint16_t>(settings.domeFiniteCentre)));
  platform::setNumber(object, "domeFiniteCentreY",
                      platform::halfToFloat(static_cast<std::uint16_t>(settings.domeFiniteCentre >> 16)));
}

// --- Environment flags ------------------------------------------------------------------------------

void readEnvironmentFlags(const Json& object, LightingSettings& settings) {
  // A missing key leaves the flag as it is, not cleared. A value of 0.5 rounds up to 1.
  if (platform::hasKey(object, "environmentFlip")) {
    settings.environmentFlip = roundHalfAway(readRangedNumber(object, "environmentFlip", 0.0, 0.0, 1.0));
  }
  if (platform::hasKey(object, "sunDiscInvisible")) {
    settings.sunDiscInvisible = roundHalfAway(readRangedNumber(object, "sunDiscInvisible", 0.0, 0.0, 1.0));
  }
}

void writeEnvironmentFlags(Json& object, const LightingSettings& settings) {
  // Only a set flag is written, as exactly 1. The threshold of 0.5 agrees with the rounding in the
  // reader, and NaN fails the comparison and writes nothing.
  if (settings.environmentFlip >= 0.5f) platform::setNumber(object, "environmentFlip", 1.0);
  if (settings.sunDiscInvisible >= 0.5f) platform::setNumber(object, "sunDiscInvisible", 1.0);
}

// --- Sun location -----------------------------------------------------------------------------------

namespace {
namespace environment_json_local {

// Ties a JSON key to a SunLocation member through a member pointer, so the reader and the writer
// share one loop. Rows marked as rounded hold whole numbers.
struct SunKey {
  std::string_view key;
  float SunLocation::*field;
  double minimum;
  double maximum;
  bool rounded;
};

constexpr SunKey kSunKeys[] = {
    {"latitude", &SunLocation::latitude, -90.0, 90.0, false},
    {"longitude", &SunLocation::longitude, -180.0, 180.0, false},
    {"timeZone", &SunLocation::timeZone, -12.0, 14.0, false},
    {"northOffset", &SunLocation::northOffset, 0.0, 360.0, false},
    {"year", &SunLocation::year, 1950.0, 2100.0, true},
    {"month", &SunLocation::month, 1.0, 12.0, true},
    {"day", &SunLocation::day, 1.0, 31.0, true},
    {"hour", &SunLocation::hour, 0.0, 24.0, false},
};

}  // namespace environment_json_local
}  // namespace

void readSunLocation(const Json& object, SunLocation& location) {
  // Unlike the numbers below, a missing key here resets the flag to false.
  location.geolocation = platform::getBool(object, "geolocation", false);
  for (const environment_json_local::SunKey& row : environment_json_local::kSunKeys) {
    float& field = location.*row.field;
    // The field is its own fallback: a missing key keeps the current value but still checks it
    // against the row's range.
    field = readRangedNumber(object, row.key, field, row.minimum, row.maximum);
    if (row.rounded) field = roundHalfAway(field);
  }
}

Json writeSunLocation(const SunLocation& location) {
  Json object = platform::jsonObject();
  platform::setBool(object, "geolocation", location.geolocation);
  for (const environment_json_local::SunKey& row : environment_json_local::kSunKeys) {
    float value = location.*row.field;
    // JSON has no form for NaN or infinity, so such a value is refused before it is written.
    if (!std::isfinite(value)) refuse("Invalid sun location");
    platform::setNumber(object, row.key, value);
  }
  return object;
}

// --- Camera environment -----------------------------------------------------------------------------

CameraEnvironment readCameraEnvironment(const Json& object) {
  // Tested first so that a missing section gives this message instead of the JSON layer's error.
  if (!platform::hasKey(object, "lighting")) refuse("Invalid camera environment");
  LightingSettings read = readLightingSettings(platform::getObject(object, "lighting"));
  SunLocation location;
  if (const Json* sun = platform::findObject(object, "sunLocation")) readSunLocation(*sun, location);
  CameraEnvironment environment;
  // The lighting object is read and checked in full, but only the environment group is taken over.
  // The other lighting fields keep the values of a new CameraEnvironment, and a missing
  // sunLocation likewise leaves the default location.
  copyFieldGroup(environment.lighting, read, environmentFieldGroup);
  environment.sunLocation = location;
  return environment;
}

Json writeCameraEnvironment(const CameraEnvironment& environment) {
  Json object = platform::jsonObject();
  platform::setJson(object, "lighting", writeLightingSettings(environment.lighting));
  platform::setJson(object, "sunLocation", writeSunLocation(environment.sunLocation));
  return object;
}
