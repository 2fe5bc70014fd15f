// Lens, panorama, bounce, post and image sections of LightingSettings; a camera's post override and
// the clay-render settings.

#include <cmath>

#include "documents/json_access.h"
#include "documents/lighting_json.h"

using platform::Json;

// --- Lens and panorama ------------------------------------------------------------------------------

void readLensAndPanorama(const Json& object, LightingSettings& settings) {
  readKeyTable(object, settings, lensKeyTable, TableMode::presentOnly);
  for (const SettingKey& row : panoramaKeyTable) {
    // An absent key leaves the field as the caller set it, so the record must hold its starting
    // values before this runs.
    if (!platform::hasKey(object, row.key)) continue;
    float& field = settings.*row.field;
    field = readRangedNumber(object, row.key, field, row.minimum, row.maximum);
    // These three fields keep a choice in a float. Rounding after the range check brings a value
    // admitted by the tolerance back to a whole number, for example 1.00005 to 1, so that later
    // comparisons with whole numbers hold.
    if (row.field == &LightingSettings::panoramaMode || row.field == &LightingSettings::stereoLayout ||
        row.field == &LightingSettings::stereoPoleMethod) {
      field = roundHalfAway(field);
    }
  }
}

void writeLensAndPanorama(Json& object, const LightingSettings& settings) {
  writeKeyTable(object, settings, lensKeyTable, "Cannot save invalid camera lens");
  // At mode 0 the other panorama values are left out of the document. They are not kept across a
  // save, and a later read leaves those fields at what the record already held.
  if (settings.panoramaMode != 0.0f) {  // a NaN counts as not 0
    writeKeyTable(object, settings, panoramaKeyTable, "Cannot save invalid panoramic camera");
  }
}

// --- Bounces, LUT and post --------------------------------------------------------------------------

void readBouncesAndPost(const Json& object, LightingSettings& settings) {
  readKeyTable(object, settings, bouncesKeyTable, TableMode::filled);
  readPathSetting(object, "lutPath", settings.lutId, PathList::luts, "LUT path is too long");
  readPostSettings(object, settings);
}

void writeBouncesAndPost(Json& object, const LightingSettings& settings) {
  writeKeyTable(object, settings, bouncesKeyTable, "Cannot save invalid lighting");
  writePathSetting(object, "lutPath", settings.lutId, PathList::luts);
  writePostSettings(object, settings);
}

namespace {
namespace post_json_local {
constexpr char kPostImageTooLong[] = "Post image path is too long";
}  // namespace post_json_local
}

void readPostSettings(const Json& object, LightingSettings& settings) {
  for (const PostSettingKey& row : postKeyTable) {
    // Rows of another kind are passed over both here and in writePostSettings. The two tests must
    // stay alike, or a key would be written that is never read back.
    if (row.kind != 0 || !platform::hasKey(object, row.key)) continue;
    float& field = settings.*row.field;
    field = readRangedNumber(object, row.key, field, row.minimum, row.maximum);
  }
  // This must follow the loop, because glareEnabled may just have been read from the same object.
  // With glare on and no glareMode key the mode becomes 0, whatever the table's default is;
  // writePostSettings relies on this rule.
  if (!platform::hasKey(object, "glareMode") && settings.glareEnabled >= 0.5f) settings.glareMode = 0.0f;
  readPathSetting(object, "lensDirtPath", settings.lensDirtId, PathList::images, post_json_local::kPostImageTooLong);
  readPathSetting(object, "watermarkPath", settings.watermarkId, PathList::images, post_json_local::kPostImageTooLong);
  readPathSetting(object, "glareObstaclePath", settings.glareObstacleId, PathList::images, post_json_local::kPostImageTooLong);
}

void writePostSettings(Json& object, const LightingSettings& settings) {
  bool glareOn = settings.glareEnabled >= 0.5f;
  for (const PostSettingKey& row : postKeyTable) {
    if (row.kind != 0) continue;
    double value = settings.*row.field;
    // Values equal to their default are left out to keep the document small. The negated equality
    // makes a NaN count as different, so it goes on to the range check and is not dropped as if it
    // were the default.
    bool differs = !(value == static_cast<double>(row.defaultValue));
    // With glare on, glareMode is written even at its default. Without the key, readPostSettings
    // would set the mode to 0 and a nonzero default would be lost between save and load.
    if (!differs && !(row.field == &LightingSettings::glareMode && glareOn)) continue;
    if (!inRangeWithTolerance(value, row.minimum, row.maximum)) refuse("Cannot save invalid post settings");
    platform::setNumber(object, row.key, value);
  }
  writePathSetting(object, "lensDirtPath", settings.lensDirtId, PathList::images);
  writePathSetting(object, "watermarkPath", settings.watermarkId, PathList::images);
  writePathSetting(object, "glareObstaclePath", settings.glareObstacleId, PathList::images);
}

// --- Post override ----------------------------------------------------------------------------------

LightingSettings readPostOverride(const Json& object) {
  if (!platform::hasKey(object, "lighting")) refuse("Invalid camera exposure / colour");
  LightingSettings read = readLightingSettings(platform::getObject(object, "lighting"));
  LightingSettings result;
  // The nested object is read as a full lighting record, but just the post group and the physical
  // exposure fields are carried over. The other fields of the result keep their
  // default-constructed values, so a caller must not take them for the camera's own.
  copyFieldGroup(result, read, postFieldGroup);
  copyFieldGroup(result, read, physicalExposureFields);
  return result;
}

Json writePostOverride(const LightingSettings& settings) {
  Json object = platform::jsonObject();
  // The complete record is written, including fields outside the override. readPostOverride picks
  // out its two groups again when it loads the object.
  platform::setJson(object, "lighting", writeLightingSettings(settings));
  return object;
}

// --- Clay -------------------------------------------------------------------------------------------

ClaySettings readClaySettings(const Json& object) {
  ClaySettings clay;
  // A missing key takes the fallback given here: refraction, bump and opacity are kept, while
  // reflection and edges are off. Changing a fallback changes how documents without that key load.
  clay.enabled = platform::getBool(object, "enabled", false);
  clay.keepRefraction = platform::getBool(object, "keepRefraction", true);
  clay.keepReflection = platform::getBool(object, "keepReflection", false);
  clay.keepBump = platform::getBool(object, "keepBump", true);
  clay.keepOpacity = platform::getBool(object, "keepOpacity", true);
  clay.edges = platform::getBool(object, "edges", false);
  clay.albedo = readRangedNumber(object, "albedo", 0.5, 0.0, 1.0);
  return clay;
}
