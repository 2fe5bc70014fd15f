/*
 * Checks numbers, strings and paths on their way between JSON and the settings. Table reads go
 * through readRangedNumber and table writes through writeKeyRow, and both apply the same tolerant
 * range test. The rows carry member pointers, so one loop serves any table. Path settings take
 * another route: the field holds an id that the path lists turn into text and back.
 */
#include "documents/json_access.h"

#include <cmath>
#include <stdexcept>

#include "documents/post_path_lists.h"

using platform::Json;

void refuse(std::string_view message) { throw std::runtime_error(std::string(message)); }

bool inRangeWithTolerance(double value, double minimum, double maximum) {
  return std::isfinite(value) && value >= minimum - kRangeTolerance && value <= maximum + kRangeTolerance;
}

bool inRangeExact(double value, double minimum, double maximum) {
  return std::isfinite(value) && value >= minimum && value <= maximum;
}

float readRangedNumber(const Json& object, std::string_view key, double fallback, double minimum, double maximum) {
  double value = platform::getNumber(object, key, fallback);
  // The check is made on the double, before it is narrowed to float.
  if (!inRangeWithTolerance(value, minimum, maximum)) refuse(kInvalidNumericValue);
  return static_cast<float>(value);
}

float roundHalfAway(float value) { return std::round(value); }

void readKeyTable(const Json& object, LightingSettings& settings, std::span<const SettingKey> table, TableMode mode) {
  for (const SettingKey& row : table) {
    float& field = settings.*row.field;
    // In this mode a field without a key is not checked either.
    if (mode == TableMode::presentOnly && !platform::hasKey(object, row.key)) continue;
    field = readRangedNumber(object, row.key, field, row.minimum, row.maximum);
  }
}

void writeKeyRow(Json& object, const LightingSettings& settings, const SettingKey& row, std::string_view message) {
  double value = settings.*row.field;
  if (!inRangeWithTolerance(value, row.minimum, row.maximum)) refuse(message);
  platform::setNumber(object, row.key, value);
}

void writeKeyTable(Json& object, const LightingSettings& settings, std::span<const SettingKey> table,
                   std::string_view message) {
  // A refusal part way leaves the earlier rows in the object, so the caller should discard it.
  for (const SettingKey& row : table) writeKeyRow(object, settings, row, message);
}

bool tableDiffersFromDefault(const LightingSettings& settings, std::span<const SettingKey> table) {
  const LightingSettings& defaults = defaultLightingSettings();
  for (const SettingKey& row : table) {
    if (!(settings.*row.field == defaults.*row.field)) return true;
  }
  return false;
}

std::string readOptionalString(const Json& object, std::string_view key) {
  return platform::getString(object, key, "");
}

std::string narrowForMessage(std::string_view text) {
  std::u16string units = platform::utf8ToUtf16(text);
  std::string out;
  out.reserve(units.size());
  // The replacement is per unit, so a character stored as a surrogate pair becomes two question
  // marks.
  for (char16_t unit : units) out.push_back(unit > 127 ? '?' : static_cast<char>(unit));
  return out;
}

void readPathSetting(const Json& object, std::string_view key, float& id, PathList list,
                     std::string_view tooLongMessage) {
  if (!platform::hasKey(object, key)) return;
  std::string path = platform::getString(object, key);
  // An empty path is a way to clear the setting, and it is never registered.
  if (path.empty()) {
    id = 0.0f;
    return;
  }
  if (textLength(path) > kMaxPathLength) refuse(tooLongMessage);
  id = list == PathList::images ? registerPostImagePath(path) : registerLutPath(path);
}

void writePathSetting(Json& object, std::string_view key, float id, PathList list) {
  std::string path = list == PathList::images ? postImagePathById(id) : postLutPathById(id);
  if (!path.empty()) platform::setString(object, key, path);
}
