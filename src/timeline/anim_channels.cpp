/*
 * Holds the constant rows that give an animated scene value its name, group, range, kind and
 * default, and looks them up. findAnimChannel turns a name into a row index and animChannelAt
 * turns the index back into the row, so a track can store one byte instead of a name. A row's
 * position is therefore its identity, and other code relies on it: the host animation reader skips
 * rows 68 and above.
 */
#include "timeline/anim_channels.h"

// The columns follow AnimChannel: name, group, min, max, kind, default. A row inserted before the
// last two would move sunDayOfYear and sunHour away from 68 and 69, the indices the host animation
// reader excludes. The row count must equal kAnimChannelCount: extra rows do not compile, and
// missing ones would be filled with null names that findAnimChannel cannot compare.
const std::array<AnimChannel, kAnimChannelCount> animChannels = {{
    {"sunIntensity", 1, 0.0f, 10000.0f, 0, 1.0f},
    {"sunAzimuth", 1, 0.0f, 360.0f, 1, 216.1f},
    {"sunElevation", 1, 1.0f, 89.0f, 0, 53.7f},
    {"sunRadius", 1, 0.01f, 20.0f, 0, 0.266f},
    {"environmentIntensity", 2, 0.0f, 10000.0f, 0, 1.0f},
    {"environmentRotation", 2, 0.0f, 360.0f, 1, 0.0f},
    {"temperature", 2, 3000.0f, 9000.0f, 0, 5500.0f},
    {"indirectStrength", 2, 0.0f, 100.0f, 0, 1.0f},
    {"backgroundOverride", 2, 0.0f, 1.0f, 2, 0.0f},
    {"backgroundIntensity", 2, 0.0f, 100000.0f, 0, 1.0f},
    {"backgroundRed", 2, 0.0f, 1.0f, 0, 0.18f},
    {"backgroundGreen", 2, 0.0f, 1.0f, 0, 0.18f},
    {"backgroundBlue", 2, 0.0f, 1.0f, 0, 0.18f},
    {"skyMode", 2, 0.0f, 2.0f, 2, 0.0f},
    {"skyTurbidity", 2, 1.7f, 10.0f, 0, 2.5f},
    {"skyGroundAlbedo", 2, 0.0f, 1.0f, 0, 0.2f},
    {"skyColorRed", 2, 0.0f, 1000.0f, 0, 0.5f},
    {"skyColorGreen", 2, 0.0f, 1000.0f, 0, 0.6f},
    {"skyColorBlue", 2, 0.0f, 1000.0f, 0, 0.8f},
    {"localLightGain", 3, 0.0f, 10000.0f, 0, 1.0f},
    {"exposure", 4, -16.0f, 16.0f, 0, 0.0f},
    {"saturation", 4, 0.0f, 1.5f, 0, 1.0f},
    {"contrast", 4, -1.0f, 1.0f, 0, 0.0f},
    {"highlightBurn", 4, 0.0f, 1.0f, 0, 1.0f},
    {"filmicEnabled", 4, 0.0f, 1.0f, 2, 1.0f},
    {"whiteBalanceEnabled", 4, 0.0f, 1.0f, 2, 0.0f},
    {"whiteBalanceTemperature", 4, 2000.0f, 12000.0f, 0, 6500.0f},
    {"whiteBalanceTint", 4, -1.0f, 1.0f, 0, 0.0f},
    {"bloomEnabled", 4, 0.0f, 1.0f, 2, 0.0f},
    {"bloomIntensity", 4, 0.0f, 100.0f, 0, 0.07f},
    {"bloomThreshold", 4, 0.0f, 1000.0f, 0, 1.0f},
    {"bloomSize", 4, 1.0f, 8.0f, 2, 3.0f},
    {"glareEnabled", 4, 0.0f, 1.0f, 2, 0.0f},
    {"glareIntensity", 4, 0.0f, 100.0f, 0, 0.5f},
    {"glareThreshold", 4, 0.0f, 1000.0f, 0, 2.0f},
    {"glareStreaks", 4, 1.0f, 16.0f, 2, 4.0f},
    {"glareAngle", 4, 0.0f, 360.0f, 1, 45.0f},
    {"glareFade", 4, 0.5f, 0.999f, 0, 0.95f},
    {"glareLength", 4, 1.0f, 5.0f, 2, 4.0f},
    {"fieldOfView", 0, 1.0f, 170.0f, 0, 45.0f},
    {"dofFocusDistance", 0, 0.05f, 10000.0f, 0, 10.0f},
    {"dofFStop", 0, 0.5f, 64.0f, 0, 5.6f},
    {"lensShiftX", 0, -2.0f, 2.0f, 0, 0.0f},
    {"lensShiftY", 0, -2.0f, 2.0f, 0, 0.0f},
    {"cloudCoverage", 2, 0.0f, 1.0f, 0, 0.35f},
    {"cloudDensity", 2, 0.0f, 4.0f, 0, 0.5f},
    {"cloudSoftness", 2, 0.0f, 1.0f, 0, 0.5f},
    {"cloudCirrus", 2, 0.0f, 1.0f, 0, 0.0f},
    {"cloudOffsetX", 2, -1e7f, 1e7f, 0, 0.0f},
    {"cloudOffsetY", 2, -1e7f, 1e7f, 0, 0.0f},
    {"fogDistance", 2, 0.01f, 1e6f, 0, 50.0f},
    {"fogAnisotropy", 2, -0.95f, 0.95f, 0, 0.0f},
    {"fogHeight", 2, -100000.0f, 1e6f, 0, 100.0f},
    {"fogFalloff", 2, 0.0f, 100000.0f, 0, 0.0f},
    {"fogStart", 2, 0.0f, 100000.0f, 0, 0.0f},
    {"fogLights", 2, 0.0f, 100.0f, 0, 1.0f},
    {"fogColorRed", 2, 0.0f, 1.0f, 0, 1.0f},
    {"fogColorGreen", 2, 0.0f, 1.0f, 0, 1.0f},
    {"fogColorBlue", 2, 0.0f, 1.0f, 0, 1.0f},
    {"aerialVisibility", 2, 1.0f, 1e7f, 0, 60000.0f},
    {"aerialInscatter", 2, 0.0f, 100.0f, 0, 1.0f},
    {"vignetteAmount", 4, 0.0f, 1.0f, 0, 0.0f},
    {"lutIntensity", 4, 0.0f, 1.0f, 0, 1.0f},
    {"gradeHue", 4, -180.0f, 180.0f, 0, 0.0f},
    {"gradeLightness", 4, -1.0f, 1.0f, 0, 0.0f},
    {"displayGamma", 4, 0.4f, 2.5f, 0, 1.0f},
    {"glareSize", 4, 0.25f, 4.0f, 0, 1.0f},
    {"glareDispersion", 4, 0.0f, 1.0f, 0, 0.35f},
    {"sunDayOfYear", 1, 1.0f, 366.0f, 0, 172.0f},
    {"sunHour", 1, 0.0f, 24.0f, 0, 10.5f},
}};

// These three rows have no index, so code must refer to them by variable. The lower limit of the
// shutter stays above zero.
const AnimChannel shutterChannel{"shutter", 0, 0.00001f, 1.0f, 0, 1.0f / 60.0f};
const AnimChannel lightMultiplierChannel{"multiplier", 3, 0.0f, 100.0f, 0, 1.0f};
// Range 0..1 with kind 2 makes this a switch that steps between off and on, and a key without a
// value means on.
const AnimChannel lightEnabledChannel{"enabled", 3, 0.0f, 1.0f, 2, 1.0f};

// Scans from the first row and stops at a match, so "sunHour" gives 69 and "SunHour" gives
// nothing. The cast to a byte loses nothing while the table has at most 256 rows.
std::optional<std::uint8_t> findAnimChannel(std::string_view name) {
  for (std::size_t i = 0; i < animChannels.size(); ++i) {
    if (name == animChannels[i].name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// The index is not checked: it must be below kAnimChannelCount. The reference points into the
// constant table, so it may be kept.
const AnimChannel& animChannelAt(std::uint8_t index) { return animChannels[index]; }
