#pragma once

// The tables that read, write, copy and compare LightingSettings by JSON key and field group.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/lighting_settings_record.h"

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
