#pragma once

// The reader of a project's animation document ("K3OrlentoTimeline", version 1) into a Timeline.
// Strict: every number has a range, every list a cap, every name a length limit, and the first
// problem ends the read with std::runtime_error (its fixed message) or the JSON layer's error
// (platform::JsonError: a required key missing, a value of the wrong JSON type). No partial result.

#include <string_view>

#include "timeline/timeline.h"
#include "platform/json.h"

inline constexpr std::size_t kMaxAnimationJsonBytes = 268435456;

// The timeline of UTF-8 text.
Timeline readTimeline(std::string_view text);

// The text's JSON object: a leading byte order mark is skipped; more than 256 MiB after it is refused
// ("Animation JSON is too large"); text that is not one JSON object, "Animation JSON is malformed".
platform::Json parseAnimationJson(std::string_view text);
// interp ("step", "linear" or "smooth", by default "smooth"), easeIn and easeOut of a key object.
void parseKeyInterpolation(const platform::Json& object, KeyInterpolation& interpolation, bool& easeIn,
                           bool& easeOut);
// A key track against a channel row: at most 100000 keys, values in the row's range, sorted.
KeyTrack readKeyTrack(const platform::Json& array, const AnimChannel& row);
// Sorts a track by time (stable) and refuses two keys within 1e-6 of each other.
void sortKeyTrack(KeyTrack& track, std::string_view name);
// The view object of a shot or a camera key.
ShotView readCameraView(const platform::Json& object, float fieldOfView);
// Three finite coordinates of magnitude at most 1000000.
std::array<float, 3> readCameraVector(const platform::Json& object, std::string_view key);
// The shot's recorded camera path: its frame rate and frames.
void readRecordedPath(const platform::Json& object, TimelineShot& shot);
// The identity of a light track: 0..4095 or 65536..196607.
std::uint32_t readLightIdentity(const platform::Json& object);
std::string readLightSource(const platform::Json& object);
