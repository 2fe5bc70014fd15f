#pragma once

// Conventions shared by every settings document reader and writer: ranged numbers with their
// tolerance, strings with UTF-16 length limits, key tables over LightingSettings, path-valued
// settings and case-insensitive names. Readers and writers keep no state; they run on any thread.
//
// Failures are std::runtime_error with the documents' fixed messages; faults of the JSON layer
// itself (missing required key, wrong type, bad index) propagate as platform::JsonError.

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "documents/lighting_settings.h"
#include "platform/json.h"
#include "platform/text.h"

// The tolerance on every range: a value at most this far outside is accepted and kept as read.
inline constexpr double kRangeTolerance = 0.0001;

inline constexpr char kInvalidNumericValue[] = "Project contains an invalid numeric value";

// Length limits in UTF-16 code units.
inline constexpr std::size_t kMaxNameLength = 128;
inline constexpr std::size_t kMaxSourceLength = 1024;
inline constexpr std::size_t kMaxHostIdLength = 128;
inline constexpr std::size_t kMaxPathLength = 4096;
inline constexpr std::size_t kMaxThumbnailTextLength = 87384;

// Throws std::runtime_error(message).
[[noreturn]] void refuse(std::string_view message);

// Finite and within [minimum - tolerance, maximum + tolerance].
bool inRangeWithTolerance(double value, double minimum, double maximum);
// Finite and within [minimum, maximum] exactly.
bool inRangeExact(double value, double minimum, double maximum);

// The number under the key (fallback when missing) as a float; raises "Project contains an invalid
// numeric value" when it is not finite or outside the range with tolerance. Never clamps.
float readRangedNumber(const platform::Json& object, std::string_view key, double fallback, double minimum,
                       double maximum);

// Round half away from zero to a whole float.
float roundHalfAway(float value);

// --- Arrays ---------------------------------------------------------------------------------------

// Every element of a JSON array read by `readOne` in order, after an array of more than `most`
// elements is refused with the message `tooMany`. The elements are taken with `at`: by default each
// must be an object (the JSON layer's error otherwise).
template <typename ReadOne>
auto readArrayElements(const platform::Json& array, std::size_t most, std::string_view tooMany, ReadOne readOne,
                       const platform::Json& (*at)(const platform::Json&, std::size_t) = platform::objectAt) {
  const std::size_t count = platform::arraySize(array);
  if (count > most) refuse(tooMany);
  std::vector<std::invoke_result_t<ReadOne&, const platform::Json&>> elements;
  elements.reserve(count);
  for (std::size_t i = 0; i < count; ++i) elements.push_back(readOne(at(array, i)));
  return elements;
}

// --- Key tables -----------------------------------------------------------------------------------

enum class TableMode {
  filled,       // every row read, a missing key keeps (and checks) the field's current value
  presentOnly,  // only present keys are read; a missing key leaves the field untouched
};

void readKeyTable(const platform::Json& object, LightingSettings& settings, std::span<const SettingKey> table,
                  TableMode mode);
// Writes one row after checking it against its range with tolerance (refusal: `message`).
void writeKeyRow(platform::Json& object, const LightingSettings& settings, const SettingKey& row,
                 std::string_view message);
// Writes every row of the table, each checked.
void writeKeyTable(platform::Json& object, const LightingSettings& settings, std::span<const SettingKey> table,
                   std::string_view message);
// True when any field of the table differs from the default record (a NaN differs).
bool tableDiffersFromDefault(const LightingSettings& settings, std::span<const SettingKey> table);

// --- Strings --------------------------------------------------------------------------------------

// The string under the key, or the empty text when the key is missing (wrong type: JsonError).
std::string readOptionalString(const platform::Json& object, std::string_view key);
// Length in UTF-16 code units.
inline std::size_t textLength(std::string_view text) { return platform::utf16Length(text); }
// Input quoted in a message: every UTF-16 unit above 127 becomes '?'.
std::string narrowForMessage(std::string_view text);

// --- Path-valued settings -------------------------------------------------------------------------

enum class PathList { images, luts };

// Reads the key, when present, into `id` through the path list: an empty string stores 0; more than
// 4096 UTF-16 units raises `tooLongMessage`.
void readPathSetting(const platform::Json& object, std::string_view key, float& id, PathList list,
                     std::string_view tooLongMessage);
// Writes the path of `id` under the key when it resolves to a non-empty path; nothing otherwise.
void writePathSetting(platform::Json& object, std::string_view key, float id, PathList list);

// --- Names ----------------------------------------------------------------------------------------

// True when any record of the range has a name equal to `name` under the ordinal case-insensitive
// comparison.
template <typename Range>
bool containsIgnoreCase(const Range& records, std::string_view name) {
  for (const auto& record : records) {
    if (platform::equalsIgnoreCase(record.name, name)) return true;
  }
  return false;
}
