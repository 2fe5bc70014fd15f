#pragma once

// LightingSettings: the one flat record of everything that shapes the image of a view apart from the
// camera pose (exposure, environment and sun, sky and clouds, fog, background plate, lens, depth of
// field, panorama, bounce limits, post-processing, watermark and tone curves).
//
// 263 consecutive 32-bit fields, all floats except domeFiniteCentre. Flags, choices and counts are
// floats holding whole numbers; image and LUT choices are ids in the process-wide path lists
// (post_path_lists.h). The record holds no pointers: a bitwise copy is a valid copy. The renderer
// reads the first 528 bytes (exposure to skyModel) as one block, so the field order is fixed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct LightingSettings {
  float exposure = 0.0f;
  float environmentIntensity = 1.0f;
  float environmentRotation = 0.0f;
  float sunIntensity = 1.0f;
  float sunAzimuth = 216.1f;
  float sunElevation = 53.7f;
  float sunRadius = 0.266f;
  float indirectStrength = 1.0f;
  float saturation = 1.0f;
  float temperature = 5500.0f;
  float fieldOfView = 45.0f;
  float spatialFilter = 1.0f;
  float normalMapStrength = 1.0f;
  float roughnessMapWeight = 1.0f;
  float localLightGain = 1.0f;
  float pathDepth = 3.0f;
  float backgroundOverride = 0.0f;
  float backgroundIntensity = 1.0f;
  float backgroundRed = 0.18f;
  float backgroundGreen = 0.18f;
  float backgroundBlue = 0.18f;
  float contrast = 0.0f;
  float highlightBurn = 1.0f;
  float filmicEnabled = 0.0f;
  float whiteBalanceEnabled = 0.0f;
  float whiteBalanceTemperature = 6500.0f;
  float whiteBalanceTint = 0.0f;
  float textureFiltering = 0.0f;
  float skyMode = 0.0f;
  float skyTurbidity = 2.5f;
  float skyGroundAlbedo = 0.2f;
  float physicalSunSky = 0.0f;
  float skyColorRed = 0.5f;
  float skyColorGreen = 0.6f;
  float skyColorBlue = 0.8f;
  float cloudsEnabled = 0.0f;
  float bloomEnabled = 0.0f;
  float bloomIntensity = 0.07f;
  float bloomThreshold = 1.0f;
  float bloomSize = 3.0f;
  float glareEnabled = 0.0f;
  float glareIntensity = 0.5f;
  float glareThreshold = 2.0f;
  float glareStreaks = 4.0f;
  float glareAngle = 45.0f;
  float glareFade = 0.95f;
  float glareLength = 4.0f;
  float dofEnabled = 0.0f;
  float dofFStop = 5.6f;
  float dofFocusDistance = 10.0f;
  float dofBlades = 0.0f;
  float dofRotation = 0.0f;
  float lensShiftX = 0.0f;
  float lensShiftY = 0.0f;
  float clipNear = 0.0f;
  float clipFar = 0.0f;
  float cameraProjection = 0.0f;
  float orthoWidth = 0.0f;
  float autoVertical = 0.0f;
  float exposureMode = 0.0f;
  float physicalIso = 0.0f;
  float physicalShutter = 0.0f;
  float physicalFNumber = 0.0f;
  float domeFiniteBlend = 0.0f;
  float diffuseBounces = 0.0f;
  float reflectionBounces = 0.0f;
  float refractionBounces = 0.0f;
  float maxSecondaryIntensity = 0.0f;
  float qualityPreset = 0.0f;
  float domeFiniteRadius = 0.0f;
  float domeFiniteCameraHeight = 0.0f;
  float domeFiniteGroundZ = 0.0f;
  float backplateMode = 0.0f;
  float backplateId = 0.0f;
  float backplateFit = 0.0f;
  float backplateFlip = 0.0f;
  float backplateOffsetX = 0.0f;
  float backplateOffsetY = 0.0f;
  float backplateScale = 1.0f;
  float cloudCoverage = 0.35f;
  float lightSampler = 2.0f;
  float lightTreeCandidates = 0.0f;
  float cloudDensity = 0.5f;
  float cloudAltitude = 1500.0f;
  float cloudThickness = 1100.0f;
  float cloudScale = 2.0f;
  float cloudSeed = 1.0f;
  float cloudSoftness = 0.5f;
  float cloudCirrus = 0.0f;
  float cloudWindDirection = 90.0f;
  float cloudWindSpeed = 0.0f;
  float cloudOffsetX = 0.0f;
  float cloudOffsetY = 0.0f;
  float cloudTime = 0.0f;
  float cloudShadows = 1.0f;
  std::uint32_t domeFiniteCentre = 0;  // X and Y of the dome centre as binary16 (X low, Y high)
  float vignetteAmount = 0.0f;
  float chromaticAberration = 0.0f;
  float sharpenAmount = 0.0f;
  float lutIntensity = 1.0f;
  float tonemapCurve = 0.0f;
  float lutId = 0.0f;
  float stereoPoleMethod = 0.0f;
  float panoramaMode = 0.0f;
  float stereoLayout = 0.0f;
  float stereoEyeDistance = 0.0f;
  float stereoTopMerge = 0.0f;
  float stereoBottomMerge = 0.0f;
  float fogEnabled = 0.0f;
  float fogDistance = 50.0f;
  float fogColorRed = 1.0f;
  float fogColorGreen = 1.0f;
  float fogColorBlue = 1.0f;
  float fogAnisotropy = 0.0f;
  float fogHeight = 100.0f;
  float fogFalloff = 0.0f;
  float fogStart = 0.0f;
  float fogLights = 1.0f;
  float fogMultiple = 1.0f;
  float fogBoxMinX = 0.0f;
  float fogBoxMinY = 0.0f;
  float fogBoxMinZ = 0.0f;
  float fogBoxMaxX = 0.0f;
  float fogBoxMaxY = 0.0f;
  float fogBoxMaxZ = 0.0f;
  float aerialEnabled = 0.0f;
  float aerialVisibility = 60000.0f;
  float aerialHeight = 6000.0f;
  float aerialInscatter = 1.0f;
  float giEnvironmentScale = 0.0f;
  float giEnvironmentSaturation = 0.0f;
  float skyModel = 5.0f;
  float balanceShadowsRed = 0.0f;
  float balanceShadowsGreen = 0.0f;
  float balanceShadowsBlue = 0.0f;
  float balanceMidtonesRed = 0.0f;
  float balanceMidtonesGreen = 0.0f;
  float balanceMidtonesBlue = 0.0f;
  float balanceHighlightsRed = 0.0f;
  float balanceHighlightsGreen = 0.0f;
  float balanceHighlightsBlue = 0.0f;
  float gradeHue = 0.0f;
  float gradeLightness = 0.0f;
  float mixRedHue = 0.0f;
  float mixRedSaturation = 0.0f;
  float mixRedLuminance = 0.0f;
  float mixOrangeHue = 0.0f;
  float mixOrangeSaturation = 0.0f;
  float mixOrangeLuminance = 0.0f;
  float mixYellowHue = 0.0f;
  float mixYellowSaturation = 0.0f;
  float mixYellowLuminance = 0.0f;
  float mixGreenHue = 0.0f;
  float mixGreenSaturation = 0.0f;
  float mixGreenLuminance = 0.0f;
  float mixAquaHue = 0.0f;
  float mixAquaSaturation = 0.0f;
  float mixAquaLuminance = 0.0f;
  float mixBlueHue = 0.0f;
  float mixBlueSaturation = 0.0f;
  float mixBlueLuminance = 0.0f;
  float mixPurpleHue = 0.0f;
  float mixPurpleSaturation = 0.0f;
  float mixPurpleLuminance = 0.0f;
  float mixMagentaHue = 0.0f;
  float mixMagentaSaturation = 0.0f;
  float mixMagentaLuminance = 0.0f;
  float lutInputSpace = 0.0f;
  float bloomMode = 0.0f;
  float glareMode = 2.0f;
  float glareBlades = 6.0f;
  float glareDispersion = 0.35f;
  float lensDirtIntensity = 1.0f;
  float lensDirtId = 0.0f;
  float watermarkEnabled = 0.0f;
  float watermarkId = 0.0f;
  float watermarkPosition = 8.0f;
  float watermarkSize = 0.15f;
  float watermarkOpacity = 0.8f;
  float watermarkMargin = 0.02f;
  float watermarkPreview = 0.0f;
  float displayGamma = 1.0f;
  float glareSize = 1.0f;
  float glareObstacle = 0.0f;
  float glareObstacleId = 0.0f;
  float glareRayWidth = 1.0f;
  float glareHalo = 1.0f;
  float glareSourceGlow = 0.0f;
  float glareSourceRadius = 1.0f;
  float glareRayLength = 1.0f;
  float curveMasterCount = 0.0f;
  float curveMasterX0 = 0.0f;
  float curveMasterY0 = 0.0f;
  float curveMasterX1 = 0.0f;
  float curveMasterY1 = 0.0f;
  float curveMasterX2 = 0.0f;
  float curveMasterY2 = 0.0f;
  float curveMasterX3 = 0.0f;
  float curveMasterY3 = 0.0f;
  float curveMasterX4 = 0.0f;
  float curveMasterY4 = 0.0f;
  float curveMasterX5 = 0.0f;
  float curveMasterY5 = 0.0f;
  float curveMasterX6 = 0.0f;
  float curveMasterY6 = 0.0f;
  float curveMasterX7 = 0.0f;
  float curveMasterY7 = 0.0f;
  float curveRedCount = 0.0f;
  float curveRedX0 = 0.0f;
  float curveRedY0 = 0.0f;
  float curveRedX1 = 0.0f;
  float curveRedY1 = 0.0f;
  float curveRedX2 = 0.0f;
  float curveRedY2 = 0.0f;
  float curveRedX3 = 0.0f;
  float curveRedY3 = 0.0f;
  float curveRedX4 = 0.0f;
  float curveRedY4 = 0.0f;
  float curveRedX5 = 0.0f;
  float curveRedY5 = 0.0f;
  float curveRedX6 = 0.0f;
  float curveRedY6 = 0.0f;
  float curveRedX7 = 0.0f;
  float curveRedY7 = 0.0f;
  float curveGreenCount = 0.0f;
  float curveGreenX0 = 0.0f;
  float curveGreenY0 = 0.0f;
  float curveGreenX1 = 0.0f;
  float curveGreenY1 = 0.0f;
  float curveGreenX2 = 0.0f;
  float curveGreenY2 = 0.0f;
  float curveGreenX3 = 0.0f;
  float curveGreenY3 = 0.0f;
  float curveGreenX4 = 0.0f;
  float curveGreenY4 = 0.0f;
  float curveGreenX5 = 0.0f;
  float curveGreenY5 = 0.0f;
  float curveGreenX6 = 0.0f;
  float curveGreenY6 = 0.0f;
  float curveGreenX7 = 0.0f;
  float curveGreenY7 = 0.0f;
  float curveBlueCount = 0.0f;
  float curveBlueX0 = 0.0f;
  float curveBlueY0 = 0.0f;
  float curveBlueX1 = 0.0f;
  float curveBlueY1 = 0.0f;
  float curveBlueX2 = 0.0f;
  float curveBlueY2 = 0.0f;
  float curveBlueX3 = 0.0f;
  float curveBlueY3 = 0.0f;
  float curveBlueX4 = 0.0f;
  float curveBlueY4 = 0.0f;
  float curveBlueX5 = 0.0f;
  float curveBlueY5 = 0.0f;
  float curveBlueX6 = 0.0f;
  float curveBlueY6 = 0.0f;
  float curveBlueX7 = 0.0f;
  float curveBlueY7 = 0.0f;
  float daylightBalance = 0.0f;
  float horizontalTilt = 0.0f;
  float sunColorMode = 0.0f;
  float environmentFlip = 0.0f;
  float sunDiscInvisible = 0.0f;

  friend bool operator==(const LightingSettings&, const LightingSettings&) = default;
};

static_assert(sizeof(LightingSettings) == 263 * 4, "LightingSettings is 263 packed 32-bit fields");
static_assert(offsetof(LightingSettings, skyModel) + 4 == 528, "the renderer's block ends with skyModel");

// The default record, kept constant for the writers' "differs from the default" tests.
const LightingSettings& defaultLightingSettings();

// One row of a key table: JSON key, the field it fills, and the range (checked with a tolerance).
struct SettingKey {
  std::string_view key;
  float LightingSettings::*field;
  float minimum;
  float maximum;
};

// One row of the post table: kind 0 is a plain number, kind 1 an image id that is read and written
// only through its path key.
struct PostSettingKey {
  std::string_view key;
  float LightingSettings::*field;
  float defaultValue;
  float minimum;
  float maximum;
  int kind;
};

// Rows in the order a reader takes the keys and a writer inserts them.
extern const std::array<SettingKey, 51> mainKeyTable;
extern const std::array<SettingKey, 12> lensKeyTable;
extern const std::array<SettingKey, 6> panoramaKeyTable;
extern const std::array<SettingKey, 10> bouncesKeyTable;
extern const std::array<SettingKey, 2> lightSamplingKeyTable;
extern const std::array<SettingKey, 6> backplateKeyTable;
extern const std::array<SettingKey, 14> cloudKeyTable;
extern const std::array<SettingKey, 23> atmosphereKeyTable;
extern const std::array<PostSettingKey, 126> postKeyTable;

// Field groups that other code copies, blends or compares as a unit: byte offsets of 32-bit fields.
extern const std::array<std::size_t, 142> postFieldGroup;
extern const std::array<std::size_t, 71> environmentFieldGroup;
// The physical-exposure fields that travel with postFieldGroup in a camera's post override.
extern const std::array<std::size_t, 4> physicalExposureFields;

// Copies the fields of a group from one record to another, bit for bit.
void copyFieldGroup(LightingSettings& to, const LightingSettings& from, std::span<const std::size_t> group);
