/*
 * Turns the text of a saved animation into a Timeline, or throws without handing back a partly
 * filled one. readTimeline parses the text, checks format and version, then passes each section it
 * finds to a reader that fills the matching part of the Timeline, while an absent section keeps
 * the defaults of its struct. Key lists go through one shared sort that also refuses times lying
 * too close together. The shot steps depend on order: the timing mode is settled before the shots
 * are read, and the conversion of earlier timing runs last because it needs both the shots and
 * their settings.
 */
#include "timeline/timeline_reader.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "timeline/anim_number.h"
#include "timeline/derive_orbit.h"
#include "timeline/host_animation_reader.h"
#include "timeline/vector3d.h"
#include "platform/text.h"

using platform::Json;

namespace {
namespace timeline_reader_local {

// Being noreturn lets choose and parseAnimationJson end in a call to it without a return value.
[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// NaN gives false, but an infinity gives true, so a caller must limit the range as well.
bool isWhole(double value) { return std::floor(value) == value; }

// Applies to the camera keys and, separately, to each key track.
constexpr std::size_t kMaxKeys = 100000;
constexpr std::size_t kMaxLightTracks = 4096;
constexpr std::size_t kMaxShots = 1000;
constexpr std::size_t kMaxNameUnits = 128;

// Sorts keys by time, equal times in document order, and refuses a key within 1e-6 of the one before.
template <typename Key>
void sortByTime(std::vector<Key>& keys, const std::string& duplicate) {
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.time < b.time; });
  // After the sort the closest times are neighbours, so one pass finds every clash: 1.0 and
  // 1.0000005 are refused, 1.0 and 1.00001 pass. Lists of no or one key skip the loop.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].time - keys[i - 1].time <= 1e-6) refuse(duplicate);
  }
}

// The text's entry in a list of names, by its index.
template <typename Value, std::size_t N>
Value choose(const std::string& text, const std::array<const char*, N>& names, const char* unknown) {
  // The index becomes the enum value, so the order of the names must follow the numbers of the
  // enumerators: "slowEnd" at index 3 gives ShotEase::slowEnd. The match is exact, letter case
  // included.
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<Value>(i);
  }
  refuse(unknown);
}

// The limits go with the double and the narrowing comes after, so a stored float can differ from a
// limit by rounding: 1.45 becomes about 1.45000005.
float readFloat(const Json& object, std::string_view key, double fallback, double min, double max) {
  return static_cast<float>(readAnimNumber(object, key, fallback, min, max));
}

std::string readName(const Json& object, const char* tooLong) {
  std::string name = platform::getString(object, "name", "");
  if (platform::utf16Length(name) > kMaxNameUnits) refuse(tooLong);
  return name;
}

void readFrames(const Json& root, Timeline& timeline) {
  timeline.fps = readAnimNumber(root, "fps", 30.0, 1.0, 240.0);
  const double start = readAnimNumber(root, "startFrame", 0.0, -1000000.0, 1000000.0);
  const double end = readAnimNumber(root, "endFrame", 150.0, -1000000.0, 1000000.0);
  // Both ends are read as doubles so that a fraction such as 10.5 can be refused instead of being
  // cut off by the casts below. Equal ends pass and give a range of one frame.
  if (!isWhole(start) || !isWhole(end) || end < start) refuse("Invalid animation frame range");
  timeline.startFrame = static_cast<std::int64_t>(start);
  timeline.endFrame = static_cast<std::int64_t>(end);
  timeline.loop = platform::getBool(root, "loop", true);
  timeline.cameraMode = choose<CameraPathMode>(platform::getString(root, "cameraMode", "orbit"),
                                               std::array{"orbit", "eyeTarget"}, "Unknown camera path mode");
}

void readCameraKeys(const Json& keys, Timeline& timeline) {
  // The count is checked before the reserve, so an oversized list is refused before memory is set
  // aside for it.
  if (platform::arraySize(keys) > kMaxKeys) refuse("Too many camera keys");
  timeline.cameraKeys.reserve(keys.size());
  for (const Json& element : keys) {
    const Json& object = platform::asObject(element);
    TimelineCameraKey key;
    key.time = readAnimNumber(object, "time", 0.0, -1000000.0, 1000000.0);
    parseKeyInterpolation(object, key.interpolation, key.easeIn, key.easeOut);
    key.name = readName(object, "Camera key name is too long");
    // The field of view stands beside "view" in the key's object, not inside it, and is therefore
    // read here and handed on.
    const float fieldOfView = readFloat(object, "fieldOfView", 45.0, 1.0, 170.0);
    key.view = readCameraView(platform::getObject(object, "view"), fieldOfView);
    timeline.cameraKeys.push_back(std::move(key));
  }
  sortByTime(timeline.cameraKeys, "Duplicate camera key time");
}

void readChannels(const Json& channels, Timeline& timeline) {
  for (const auto& [name, value] : platform::asObject(channels).items()) {
    // A name without a row is skipped and its value is not looked at, so an unknown channel does
    // not fail the document.
    const std::optional<std::uint8_t> row = findAnimChannel(name);
    // The same row selects both the slot and the value limits, so a track is checked against the
    // channel it is stored in.
    if (row) timeline.channels[*row] = readKeyTrack(value, animChannelAt(*row));
  }
}

void readLights(const Json& lights, Timeline& timeline) {
  if (platform::arraySize(lights) > kMaxLightTracks) refuse("Too many light tracks");
  std::unordered_set<std::uint32_t> seen;
  for (const Json& element : lights) {
    const Json& object = platform::asObject(element);
    TimelineLightTrack track;
    track.identity = readLightIdentity(object);
    // insert reports false for an identity already present, which catches duplicates in any
    // position before the list is sorted.
    if (!seen.insert(track.identity).second) refuse("Duplicate light track");
    track.source = readLightSource(object);
    // An absent key leaves the track empty; the array is asked for only when the key exists.
    if (platform::hasKey(object, "multiplier")) {
      track.multiplier = readKeyTrack(platform::getArray(object, "multiplier"), lightMultiplierChannel);
    }
    if (platform::hasKey(object, "enabled")) {
      track.enabled = readKeyTrack(platform::getArray(object, "enabled"), lightEnabledChannel);
    }
    timeline.lights.push_back(std::move(track));
  }
  // The identities are unique by now, so an unstable sort still gives one definite order, the
  // ascending one that Timeline promises.
  std::sort(timeline.lights.begin(), timeline.lights.end(),
            [](const TimelineLightTrack& a, const TimelineLightTrack& b) { return a.identity < b.identity; });
}

void readSun(const Json& object, TimelineSun& sun) {
  // The fallbacks are the values already in the struct, so the defaults are kept in TimelineSun
  // alone.
  sun.enabled = platform::getBool(object, "enabled", sun.enabled);
  sun.latitude = readAnimNumber(object, "latitude", sun.latitude, -90.0, 90.0);
  sun.longitude = readAnimNumber(object, "longitude", sun.longitude, -180.0, 180.0);
  sun.timeZone = readAnimNumber(object, "timeZone", sun.timeZone, -12.0, 14.0);
  sun.northOffset = readAnimNumber(object, "northOffset", sun.northOffset, 0.0, 360.0);
  // A fractional year goes to the nearest whole one, 2025.6 to 2026; as both limits are whole,
  // rounding cannot leave the range.
  sun.year = static_cast<std::int32_t>(std::round(readAnimNumber(object, "year", sun.year, 1950.0, 2100.0)));
  sun.intensity = readFloat(object, "intensity", sun.intensity, 0.0, 3.0);
}

void readShotLens(const Json& object, ShotLens& lens) {
  // The presence of the "lens" object is what turns the lens on; no flag inside it is read.
  lens.enabled = true;
  lens.dofFocusDistance = readFloat(object, "dofFocusDistance", 10.0, 0.05, 10000.0);
  lens.dofFStop = readFloat(object, "dofFStop", 8.0, 0.5, 64.0);
  lens.lensShiftX = readFloat(object, "lensShiftX", 0.0, -2.0, 2.0);
  lens.lensShiftY = readFloat(object, "lensShiftY", 0.0, -2.0, 2.0);
}

void readShots(const Json& shots, bool timingMode, Timeline& timeline) {
  if (platform::arraySize(shots) > kMaxShots) refuse("Too many camera shots");
  timeline.shots.reserve(shots.size());
  for (const Json& element : shots) {
    const Json& object = platform::asObject(element);
    TimelineShot shot;
    shot.name = readName(object, "Camera shot name is too long");
    // A transition of zero seconds is accepted only when shots carry their own timing; otherwise
    // the lower limit is 0.01.
    shot.duration = readAnimNumber(object, "duration", 3.0, timingMode ? 0.0 : 0.01, 3600.0);
    const float fieldOfView = readFloat(object, "fieldOfView", 45.0, 1.0, 170.0);
    shot.view = readCameraView(platform::getObject(object, "view"), fieldOfView);
    if (platform::hasKey(object, "path")) readRecordedPath(platform::getObject(object, "path"), shot);
    // Without the timing mode these keys are ignored even if present: ease and lens keep their
    // defaults, and normalizeEarlierTiming works out hold and cut.
    if (timingMode) {
      shot.hold = readAnimNumber(object, "hold", 0.0, 0.0, 3600.0);
      shot.cut = platform::getBool(object, "cut", false);
      shot.ease = choose<ShotEase>(platform::getString(object, "ease", "auto"),
                                   std::array{"auto", "linear", "slowStart", "slowEnd", "slowBoth"},
                                   "Unknown camera path easing");
      if (platform::hasKey(object, "lens")) readShotLens(platform::getObject(object, "lens"), shot.lens);
    }
    timeline.shots.push_back(std::move(shot));
  }
}

void readShotSettings(const Json& object, TimelineShotSettings& settings) {
  settings.autoTransition = platform::getBool(object, "autoTransition", true);
  settings.evenSpeed = platform::getBool(object, "evenSpeed", true);
  settings.speed = choose<ShotSpeed>(platform::getString(object, "speed", "eased"),
                                     std::array{"eased", "constant", "easeAtShots"}, "Unknown camera shot speed");
  settings.equalize = readFloat(object, "equalize", 0.0, 0.0, 1.0);
}

// Documents written before shots had their own timing: a shot with a recorded path plays it and
// cuts; the last shot's duration was its hold; without automatic transitions every shot cuts.
void normalizeEarlierTiming(Timeline& timeline) {
  // Agrees with readRecordedPath, which refuses fewer than two frames, so a path here is either
  // empty or in use.
  auto pathInUse = [](const TimelineShot& shot) { return shot.path.size() >= 2; };
  std::vector<TimelineShot>& shots = timeline.shots;
  // With automatic transitions, take A (no path, 4 s), B (path) and C (no path, 5 s). A keeps its
  // 4 s but cuts because B has a path; B gets hold 0, duration 0 and a cut; C gets hold 5 and
  // duration 3.
  for (std::size_t i = 0; i < shots.size(); ++i) {
    TimelineShot& shot = shots[i];
    // Tested first, so a last shot with a path is not given its duration as a hold.
    if (pathInUse(shot)) {
      shot.hold = 0.0;
      shot.duration = 0.0;
      shot.cut = true;
    } else if (i + 1 == shots.size()) {
      // The hold must be taken before the next line overwrites the duration with the default.
      shot.hold = std::max(0.0, shot.duration);
      shot.duration = 3.0;
    } else if (timeline.shotSettings.autoTransition) {
      // The branch for the last shot comes earlier, so i + 1 is a valid index here.
      if (pathInUse(shots[i + 1])) shot.cut = true;
    } else {
      shot.cut = true;
    }
  }
}

void readEditor(const Json& object, TimelineEditor& editor) {
  editor.shotView = platform::getBool(object, "shotView", false);
  const std::string display = platform::getString(object, "timeDisplay", "seconds");
  // Unlike the texts that go through choose, an unknown one is not refused here: it falls back to
  // 1, seconds.
  editor.timeDisplay = display == "frames" ? 0 : display == "timecode" ? 2 : 1;
  const std::string snap = platform::getString(object, "snap", "frames");
  // Any text other than "off" and "seconds" gives 1, frames.
  editor.snap = snap == "off" ? 0 : snap == "seconds" ? 2 : 1;
}

void readPlayback(const Json& object, TimelinePlayback& playback) {
  playback.speed = readAnimNumber(object, "speed", 1.0, 0.1, 8.0);
  playback.forceResolution = platform::getBool(object, "forceResolution", false);
  // Fractions are dropped, not rounded: 1920.9 gives 1920. The lower limit is whole, so the result
  // stays at 16 or more.
  playback.width = static_cast<std::uint32_t>(std::trunc(readAnimNumber(object, "width", 1920.0, 16.0, 16384.0)));
  playback.height = static_cast<std::uint32_t>(std::trunc(readAnimNumber(object, "height", 1080.0, 16.0, 16384.0)));
}

}  // namespace timeline_reader_local
}  // namespace

Json parseAnimationJson(std::string_view text) {
  if (text.size() >= 3) {
    // The mark is removed before the size is measured, so its three bytes do not count towards the
    // limit.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (text.size() > kMaxAnimationJsonBytes) timeline_reader_local::refuse("Animation JSON is too large");
  }
  // The JSON layer skips a byte order mark of its own; a second one is not JSON.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") timeline_reader_local::refuse("Animation JSON is malformed");
  try {
    return platform::parseJsonObject(text);
  } catch (const platform::JsonError&) {
    // The parser's own error is replaced by the fixed message, so callers see one error for
    // malformed text.
    timeline_reader_local::refuse("Animation JSON is malformed");
  }
}

// Sets all three outputs, for camera keys and channel keys alike. A missing "interp" means smooth,
// and the ease flags are read whatever the interpolation is.
void parseKeyInterpolation(const Json& object, KeyInterpolation& interpolation, bool& easeIn, bool& easeOut) {
  interpolation = timeline_reader_local::choose<KeyInterpolation>(platform::getString(object, "interp", "smooth"),
                                           std::array{"step", "linear", "smooth"}, "Unknown key interpolation");
  easeIn = platform::getBool(object, "easeIn", false);
  easeOut = platform::getBool(object, "easeOut", false);
}

KeyTrack readKeyTrack(const Json& array, const AnimChannel& row) {
  if (platform::arraySize(array) > timeline_reader_local::kMaxKeys) timeline_reader_local::refuse("Too many keys in an animation track");
  KeyTrack track;
  track.reserve(array.size());
  for (const Json& element : array) {
    const Json& object = platform::asObject(element);
    ChannelKey key;
    key.time = readAnimNumber(object, "time", 0.0, -1000000.0, 1000000.0);
    // The row supplies the default as well as the limits, so a key without a value takes the
    // channel's default.
    key.value = timeline_reader_local::readFloat(object, "value", row.defaultValue, row.min, row.max);
    parseKeyInterpolation(object, key.interpolation, key.easeIn, key.easeOut);
    // The text was still checked above, so an unknown interpolation fails on a stepped row too; a
    // known one is replaced, which keeps the rule stated for KeyTrack.
    if (row.kind == kSteppedChannel) key.interpolation = KeyInterpolation::step;
    track.push_back(key);
  }
  sortKeyTrack(track, row.name);
  return track;
}

// Times must not be NaN here, since NaN breaks the ordering the sort relies on. The name only
// serves the error message.
void sortKeyTrack(KeyTrack& track, std::string_view name) {
  timeline_reader_local::sortByTime(track, "Duplicate key time in " + std::string(name));
}

std::array<float, 3> readCameraVector(const Json& object, std::string_view key) {
  const Json& array = platform::getArray(object, key);
  if (platform::arraySize(array) != 3) timeline_reader_local::refuse("Camera vectors need three coordinates");
  std::array<float, 3> vector{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double value = platform::numberAt(array, i);
    // NaN compares false with everything, so the magnitude test alone would let it through.
    if (!std::isfinite(value) || std::fabs(value) > 1000000.0) timeline_reader_local::refuse("Invalid camera coordinate");
    vector[i] = static_cast<float>(value);
  }
  return vector;
}

ShotView readCameraView(const Json& object, float fieldOfView) {
  ShotView view;
  view.fieldOfView = fieldOfView;
  view.azimuth = timeline_reader_local::readFloat(object, "azimuth", view.azimuth, -100000.0, 100000.0);
  // The limit of 1.45 radians stays short of a right angle (about 1.5708), so an orbit camera
  // never looks straight up or down.
  view.elevation = timeline_reader_local::readFloat(object, "elevation", view.elevation, -1.45, 1.45);
  view.distance = timeline_reader_local::readFloat(object, "distance", view.distance, 1.0, 200.0);
  view.roll = timeline_reader_local::readFloat(object, "roll", view.roll, -3.141593, 3.141593);
  if (platform::hasKey(object, "focus")) view.focus = readCameraVector(object, "focus");
  // "eye" alone decides whether explicit vectors define the camera. With it, forward and up must
  // be given too; without it, they are ignored.
  if (platform::hasKey(object, "eye")) {
    view.eye = readCameraVector(object, "eye");
    view.forward = readCameraVector(object, "forward");
    view.up = readCameraVector(object, "up");
    // A zero or parallel pair leaves the camera's sideways axis undefined, as with forward (0, 0,
    // 1) and up (0, 0, 2).
    if (!forwardUpUsable(toVec3d(view.forward), toVec3d(view.up))) {
      timeline_reader_local::refuse("Explicit camera forward/up must be non-zero and not parallel");
    }
    view.explicitVectors = true;
    // An explicit camera without a distance gets 10 instead of the struct's default. This comes
    // before the derivation below, which is handed the view with its distance settled.
    if (!platform::hasKey(object, "distance")) view.distance = 10.0f;
    // Only a given azimuth prevents the derivation; an elevation or a focus on its own does not.
    if (!platform::hasKey(object, "azimuth")) deriveOrbitFromVectors(view);
  }
  return view;
}

void readRecordedPath(const Json& object, TimelineShot& shot) {
  shot.pathFps = readAnimNumber(object, "fps", 30.0, 1.0, 240.0);
  const Json& numbers = platform::getArray(object, "frames");
  const std::size_t count = platform::arraySize(numbers);
  // Each frame takes ten numbers, so 30 make three frames, 25 fail on the remainder and 10 fail as
  // a single frame.
  if (count % 10 != 0 || count / 10 < 2 || count / 10 > 864000) timeline_reader_local::refuse("Invalid recorded camera path");
  shot.path.assign(count / 10, ShotPathFrame{});
  for (std::size_t i = 0; i < count; ++i) {
    const double value = platform::numberAt(numbers, i);
    // The order within a frame is eye, forward, up, then field of view. Number 27 is field 7 of
    // frame 2, which is stored in up[1].
    const std::size_t field = i % 10;
    // Direction components may reach 2 in size, so the vectors need not have unit length.
    const double bound = field < 3 ? 1000000.0 : field < 9 ? 2.0 : 170.0;
    if (!std::isfinite(value) || std::fabs(value) > bound) timeline_reader_local::refuse("Invalid recorded camera path value");
    ShotPathFrame& frame = shot.path[i / 10];
    const auto stored = static_cast<float>(value);
    if (field < 3) {
      frame.eye[field] = stored;
    } else if (field < 6) {
      frame.forward[field - 3] = stored;
    } else if (field < 9) {
      frame.up[field - 6] = stored;
    } else {
      // The check above limits only the magnitude, so 0.5 or -5 arrives here and is raised to 1,
      // while 171 has already been refused.
      frame.fieldOfView = static_cast<float>(std::clamp(value, 1.0, 170.0));
    }
  }
}

std::uint32_t readLightIdentity(const Json& object) {
  const double id = platform::getNumber(object, "id");
  // The finite test is needed because isWhole accepts infinity. 4095 and 65536 pass, 4096 and
  // 196608 do not, and what passes fits the unsigned result exactly.
  const bool valid = std::isfinite(id) && id >= 0.0 && timeline_reader_local::isWhole(id) && (id < 4096.0 || (id >= 65536.0 && id < 196608.0));
  if (!valid) timeline_reader_local::refuse("Invalid light identity");
  return static_cast<std::uint32_t>(id);
}

std::string readLightSource(const Json& object) {
  std::string source = platform::getString(object, "source", "");
  if (platform::utf16Length(source) > 1024) timeline_reader_local::refuse("Light identity is too long");
  return source;
}

Timeline readTimeline(std::string_view text) {
  const Json root = parseAnimationJson(text);
  const std::string format = platform::getString(root, "format", "");
  // A missing version reads as 0 and is refused below, just as a missing format is.
  const double version = platform::getNumber(root, "version", 0.0);
  if (format != "K3OrlentoTimeline" || version != 1.0) timeline_reader_local::refuse("Unsupported animation format");

  Timeline timeline;
  // Runs unconditionally, since its keys lie directly in the root and each has its own default.
  timeline_reader_local::readFrames(root, timeline);
  if (const Json* keys = platform::findArray(root, "camera")) timeline_reader_local::readCameraKeys(*keys, timeline);
  if (const Json* channels = platform::findObject(root, "channels")) timeline_reader_local::readChannels(*channels, timeline);
  if (const Json* lights = platform::findArray(root, "lights")) timeline_reader_local::readLights(*lights, timeline);
  if (const Json* shutter = platform::findArray(root, "shutter")) timeline.shutter = readKeyTrack(*shutter, shutterChannel);
  if (const Json* sun = platform::findObject(root, "sun")) timeline_reader_local::readSun(*sun, timeline.sun);
  if (const Json* host = platform::findObject(root, "host")) {
    HostAnimationRead read = readHostAnimation(*host);
    // The transfer fields serve only this check; the animation alone is moved into the timeline,
    // and the id and sample count are dropped.
    if (read.parts != 1) timeline_reader_local::refuse("A saved host animation must be complete");
    timeline.host = std::move(read.animation);
  }
  // A missing key, 1 or 1.5 means the earlier timing; only 2 selects the timing mode.
  const bool timingMode = platform::hasKey(root, "shotTiming") && readAnimNumber(root, "shotTiming", 1.0, 1.0, 2.0) >= 2.0;
  if (const Json* shots = platform::findArray(root, "shots")) timeline_reader_local::readShots(*shots, timingMode, timeline);
  if (const Json* settings = platform::findObject(root, "shotSettings")) timeline_reader_local::readShotSettings(*settings, timeline.shotSettings);
  // Must follow the shot settings, as it reads autoTransition from them. Running it in timing mode
  // would overwrite the holds and cuts just read. With no shots it does nothing.
  if (!timingMode) timeline_reader_local::normalizeEarlierTiming(timeline);
  if (const Json* editor = platform::findObject(root, "editor")) timeline_reader_local::readEditor(*editor, timeline.editor);
  if (const Json* playback = platform::findObject(root, "playback")) timeline_reader_local::readPlayback(*playback, timeline.playback);
  return timeline;
}
