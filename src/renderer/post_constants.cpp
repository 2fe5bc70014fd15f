/*
 * Builds the frame's constant block by copying the settings record and then overwriting selected
 * floats with values worked out for the frame, and copies or compares the post-processing group of
 * two records. The steps of fillPostConstants depend on their order: the sun intensity may first
 * be replaced from the sky, and the daylight and cloud factors then multiply whatever the block
 * holds. The group functions treat the same three parts as the group, a field table, lutId and one
 * contiguous byte range, so a change to one part must reach both the copy and the comparison.
 */
#include "renderer/post_constants.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "documents/lighting_settings.h"
#include "renderer/cloud_layer.h"
#include "kernels/setting_round.h"
#include "renderer/sky_parameters.h"
#include "renderer/sky_sun.h"
#include "renderer/white_balance.h"

namespace {
namespace post_constants_local {

// A float of the settings part of the block by its byte offset in the settings record.
float settingAt(const PostConstants& c, std::size_t byteOffset) {
  // Copying the bytes reads a float without aliasing the block through another type. The offset is
  // not checked, so the caller must keep it within the block.
  float v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&c) + byteOffset, 4);
  return v;
}
void putSetting(PostConstants& c, std::size_t byteOffset, float v) {
  std::memcpy(reinterpret_cast<unsigned char*>(&c) + byteOffset, &v, 4);
}

// The single fields of the post-processing group.
constexpr std::array<float LightingSettings::*, 28> kPostFields{
    &LightingSettings::exposure,           &LightingSettings::saturation,
    &LightingSettings::contrast,           &LightingSettings::highlightBurn,
    &LightingSettings::filmicEnabled,      &LightingSettings::whiteBalanceEnabled,
    &LightingSettings::whiteBalanceTemperature, &LightingSettings::whiteBalanceTint,
    &LightingSettings::bloomEnabled,       &LightingSettings::bloomIntensity,
    &LightingSettings::bloomThreshold,     &LightingSettings::bloomSize,
    &LightingSettings::glareEnabled,       &LightingSettings::glareIntensity,
    &LightingSettings::glareThreshold,     &LightingSettings::glareStreaks,
    &LightingSettings::glareAngle,         &LightingSettings::glareFade,
    &LightingSettings::glareLength,        &LightingSettings::exposureMode,
    &LightingSettings::physicalIso,        &LightingSettings::physicalShutter,
    &LightingSettings::physicalFNumber,    &LightingSettings::vignetteAmount,
    &LightingSettings::chromaticAberration, &LightingSettings::sharpenAmount,
    &LightingSettings::lutIntensity,       &LightingSettings::tonemapCurve,
};

// The block from the colour balance to the last tone-curve point, and the field after tonemapCurve.
constexpr std::size_t kBlockBegin = offsetof(LightingSettings, balanceShadowsRed);
// The 4 bytes added make the end exclusive while still covering the last float. Whatever is
// declared between the two fields is part of the group.
constexpr std::size_t kBlockEnd = offsetof(LightingSettings, curveBlueY7) + 4;

unsigned char* bytes(LightingSettings& s) { return reinterpret_cast<unsigned char*>(&s); }
const unsigned char* bytes(const LightingSettings& s) { return reinterpret_cast<const unsigned char*>(&s); }

}  // namespace post_constants_local
}  // namespace

PostConstants fillPostConstants(const LightingSettings& s, std::uint32_t lightCount, std::uint32_t environmentWord,
                                bool cloudsInSky) {
  using namespace post_constants_local;
  PostConstants c;
  static_assert(sizeof(LightingSettings) >= kernels::kLightingSettingsBytes);
  // The copy must come first, because each later step edits the block in place. The caller's
  // settings stay unchanged.
  std::memcpy(static_cast<void*>(&c), &s, kernels::kLightingSettingsBytes);
  c.lightCount = lightCount;
  c.environmentWord = environmentWord;

  const std::int32_t colourMode = roundedSetting(s.sunColorMode, 0.0f, 2.0f);
  const bool physical = s.physicalSunSky >= 0.5f;
  // The physical sun and sky takes over whatever the colour mode is. In the other cases the copied
  // intensity and temperature stay as the user set them.
  if (physical || colourMode == 0) {
    const SunLight sun = sunLightFromSky(colourMode, physical, s.sunElevation, s.skyTurbidity, s.sunIntensity,
                                         s.temperature, skyModelIndex(s));
    putSetting(c, 12, sun.intensity);
    putSetting(c, 36, sun.temperature);
  }

  float daylight = 1.0f;
  // The balance is an exponent of two: 1 doubles the light, -1 halves it, and the clamp caps the
  // factor at 256. A value that is not finite, or sky mode 2, leaves the factor at 1.
  if (s.daylightBalance != 0.0f && std::isfinite(s.daylightBalance) && skyModeOf(s) != 2) {
    daylight = std::exp2(std::clamp(s.daylightBalance, -16.0f, 8.0f));
  }
  if (daylight != 1.0f) {
    // Both values are read from the block rather than from the settings, so a sun intensity taken
    // from the sky is the one that gets scaled.
    putSetting(c, 4, settingAt(c, 4) * daylight);
    putSetting(c, 12, settingAt(c, 12) * daylight);
  }
  c.outsideTreeLights = 0.0f;
  c.cloudState = 0.0f;

  // Skipped when the kernels shade the sun through the clouds themselves, since the clouds would
  // otherwise dim it twice.
  if (skyCloudsActive(s) && !cloudsInSky) {
    double factor = 1.0;
    // Only the lowest bit of the rounded setting counts here: 1 and 3 dim the sun, 2 leaves the
    // factor at 1.
    if (roundedSetting(s.cloudShadows, 0.0f, 83.0f) & 1) {
      const CloudLayer layer = cloudLayerParameters(makeSkyParameters(s, skyModeOf(s)));
      const std::array<double, 3> sun = cloudSunDirection(s.sunAzimuth, s.sunElevation);
      // The clamp keeps clouds from brightening the sun or turning its intensity negative.
      factor = std::clamp(cloudTransmittance(layer, sun, s.skyTurbidity), 0.0, 1.0);
    }
    putSetting(c, 12, static_cast<float>(settingAt(c, 12) * factor));
  }

  const Matrix3 wb = whiteBalanceMatrix(s.whiteBalanceEnabled >= 0.5f, s.whiteBalanceTemperature, s.whiteBalanceTint);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t k = 0; k < 3; ++k) c.whiteBalance[r][k] = static_cast<float>(wb[r][k]);
  }

  putSetting(c, 124, s.horizontalTilt);
  // A mirrored environment turns the other way, so the rotation is negated and brought back to a
  // positive angle: 90 becomes 270, and 450 gives -90 from fmod and then 270. The flag and the new
  // angle belong together, so both are set only in sky mode 0.
  if (s.environmentFlip >= 0.5f && skyModeOf(s) == 0) {
    c.flags |= 1u;
    float rotation = std::fmod(360.0f - s.environmentRotation, 360.0f);
    if (rotation < 0.0f) rotation += 360.0f;
    putSetting(c, 8, rotation);
  }
  if (s.sunDiscInvisible >= 0.5f) c.flags |= 2u;
  return c;
}

void copyPostSettings(LightingSettings& destination, const LightingSettings& source) {
  using namespace post_constants_local;
  // samePostSettings walks the same parts; a part handled in only one of the two would let a
  // change go unnoticed or uncopied.
  for (float LightingSettings::*field : kPostFields) destination.*field = source.*field;
  destination.lutId = source.lutId;
  std::memcpy(bytes(destination) + kBlockBegin, bytes(source) + kBlockBegin, kBlockEnd - kBlockBegin);
}

bool samePostSettings(const LightingSettings& a, const LightingSettings& b) {
  using namespace post_constants_local;
  for (float LightingSettings::*field : kPostFields) {
    // The negated equality makes a NaN count as a difference.
    if (!(a.*field == b.*field)) return false;
  }
  if (!(a.lutId == b.lutId)) return false;
  return std::memcmp(bytes(a) + kBlockBegin, bytes(b) + kBlockBegin, kBlockEnd - kBlockBegin) == 0;
}

bool sameExceptPost(const LightingSettings& a, const LightingSettings& b) {
  // Both copies receive the same default group, so that part can't differ and the byte comparison
  // sees only the rest. It covers the full record, including what lies beyond the part copied into
  // the constant block.
  LightingSettings left = a;
  LightingSettings right = b;
  copyPostSettings(left, defaultLightingSettings());
  copyPostSettings(right, defaultLightingSettings());
  return std::memcmp(&left, &right, sizeof(LightingSettings)) == 0;
}
