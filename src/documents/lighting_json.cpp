/*
 * Converts the whole LightingSettings record to and from one JSON object by running the section
 * readers and writers in a fixed order. One record passes through the readers in turn, so a later
 * step can use what an earlier one stored, as the sun colour fallback does. The writers add their
 * keys to one object in the matching order, and a refused value ends the save before anything is
 * returned.
 */
#include "documents/lighting_json.h"

#include "documents/json_access.h"

using platform::Json;

LightingSettings readLightingSettings(const Json& object) {
  LightingSettings settings;
  readKeyTable(object, settings, mainKeyTable, TableMode::filled);
  readLensAndPanorama(object, settings);
  readBouncesAndPost(object, settings);

  // Light sampling: filled, but a missing key gives the table's own default, not the field's.
  settings.lightSampler = roundHalfAway(readRangedNumber(object, "lightSampler", 2.0, 0.0, 2.0));
  settings.lightTreeCandidates = roundHalfAway(readRangedNumber(object, "lightTreeCandidates", 0.0, 0.0, 32.0));

  readBackplate(object, settings);
  readClouds(object, settings);
  readAtmosphere(object, settings);
  readFiniteDome(object, settings);
  if (platform::hasKey(object, "daylightBalance")) {
    settings.daylightBalance = readRangedNumber(object, "daylightBalance", 0.0, -16.0, 8.0);
  }
  if (platform::hasKey(object, "sunColorMode")) {
    settings.sunColorMode = roundHalfAway(readRangedNumber(object, "sunColorMode", 0.0, 0.0, 2.0));
  } else {
    // Without the key, the mode follows physicalSunSky as it stands in the record by now: 1.0
    // gives mode 0, 0.0 gives mode 2.
    settings.sunColorMode = settings.physicalSunSky >= 0.5f ? 0.0f : 2.0f;
  }
  readEnvironmentFlags(object, settings);
  return settings;
}

Json writeLightingSettings(const LightingSettings& settings) {
  Json object = platform::jsonObject();
  writeKeyTable(object, settings, mainKeyTable, "Cannot save invalid lighting");
  writeLensAndPanorama(object, settings);
  writeBouncesAndPost(object, settings);

  for (const SettingKey& row : lightSamplingKeyTable) {
    if (!inRangeWithTolerance(settings.*row.field, row.minimum, row.maximum)) {
      refuse("Cannot save invalid light sampling");
    }
  }
  platform::setNumber(object, "lightSampler", settings.lightSampler);
  // Zero is left out because the reader gives 0 for a missing key.
  if (settings.lightTreeCandidates != 0.0f) platform::setNumber(object, "lightTreeCandidates", settings.lightTreeCandidates);

  writeBackplate(object, settings);
  writeClouds(object, settings);
  writeAtmosphere(object, settings);
  writeFiniteDome(object, settings);
  if (settings.daylightBalance != 0.0f) {
    float balance = settings.daylightBalance;
    // NaN also differs from zero, so it gets this far and is refused here.
    if (!(std::isfinite(balance) && balance >= -16.0001f && balance <= 8.0001f)) {
      refuse("Cannot save invalid daylight balance");
    }
    platform::setNumber(object, "daylightBalance", balance);
  }
  float mode = settings.sunColorMode;
  // An out-of-range mode is pulled in, not refused: 2.7 is saved as 2. The key is written even for
  // 0, since a missing key would make the reader derive the mode from physicalSunSky.
  mode = mode < 0.0f ? 0.0f : (mode > 2.0f ? 2.0f : mode);
  platform::setNumber(object, "sunColorMode", roundHalfAway(mode));
  writeEnvironmentFlags(object, settings);
  return object;
}
