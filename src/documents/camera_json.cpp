/*
 * Converts camera states, lenses, groups and bookmarks to and from JSON, checking limits in both
 * directions so that a refused value stops the whole read or write. readCameraBookmark and
 * writeCameraBookmark are the centre: they hand the parts of an element to the smaller readers and
 * writers, and the list functions loop over them. Reading has a fixed order, because
 * readCameraExtras looks at the source already stored in the bookmark. Orbit angles and explicit
 * vectors are reconciled by the camera state functions, while lens values pass through a temporary
 * LightingSettings to share its JSON code.
 */
#include "documents/camera_json.h"

#include <cmath>

#include "documents/json_access.h"
#include "documents/lighting_json.h"
#include "documents/thumbnail_png.h"
#include "platform/base64.h"

using platform::Json;

namespace {
namespace camera_json_local {

// One million is exact in float, so a double accepted here cannot round to a float beyond the
// equal limit in the camera state checks.
constexpr double kMaxCoordinate = 1000000.0;

bool coordinateOk(double value) { return std::isfinite(value) && std::fabs(value) <= kMaxCoordinate; }

// Shared by the focus and the explicit vectors, which differ only in their messages. The length
// must be exactly 3, so a longer array is refused rather than cut.
Vector3f readThree(const Json& array, std::string_view countMessage, std::string_view valueMessage) {
  if (platform::arraySize(array) != 3) refuse(countMessage);
  Vector3f out{};
  for (std::size_t i = 0; i < 3; ++i) {
    double value = platform::numberAt(array, i);
    // Tested as a double, before the narrowing: 1000000.01 is refused here, although as a float it
    // would round to 1000000 and pass.
    if (!coordinateOk(value)) refuse(valueMessage);
    out[i] = static_cast<float>(value);
  }
  return out;
}

}  // namespace camera_json_local
}  // namespace

// --- Camera state -----------------------------------------------------------------------------------

Vector3f readVector3(const Json& object, std::string_view key) {
  return camera_json_local::readThree(platform::getArray(object, key), "Explicit camera vectors need three coordinates",
                   "Invalid explicit camera");
}

// The array is completed before it goes into the object, so a refused coordinate, NaN and infinity
// included, leaves no half-filled array under the key.
void writeVector3(Json& object, std::string_view key, const Vector3f& value) {
  Json array = platform::jsonArray();
  for (float coordinate : value) {
    if (!camera_json_local::coordinateOk(coordinate)) refuse("Cannot save invalid camera");
    platform::appendJson(array, platform::jsonNumber(coordinate));
  }
  platform::setJson(object, key, std::move(array));
}

// Reads the orbit first. If explicit vectors follow, azimuth, elevation, roll and focus are then
// replaced by values worked out from them, and only the distance is carried over. The limits used
// here match those of cameraStateValid, so the two must change together.
CameraState readCameraState(const Json& object) {
  CameraState state;
  state.azimuth = readRangedNumber(object, "azimuth", 0.2914568f, -100000.0, 100000.0);
  state.elevation = readRangedNumber(object, "elevation", state.elevation, -1.45, 1.45);
  state.distance = readRangedNumber(object, "distance", state.distance, 1.0, 200.0);
  state.roll = readRangedNumber(object, "roll", 0.0, -3.141593, 3.141593);
  if (platform::hasKey(object, "focus")) {
    state.focus = camera_json_local::readThree(platform::getArray(object, "focus"), "Camera focus must have three coordinates",
                            "Invalid camera focus");
  }
  // The presence of eye alone decides whether the camera has explicit vectors; a forward or up
  // without it is ignored.
  if (!platform::hasKey(object, "eye")) return state;
  state.eye = readVector3(object, "eye");
  state.forward = readVector3(object, "forward");
  state.up = readVector3(object, "up");
  CameraState vectors = state;
  vectors.explicitVectors = true;
  // Has to come before orbitFromExplicitVectors, which divides by the length of forward and by the
  // length of its cross product with up.
  if (!explicitVectorsValid(vectors)) refuse("Explicit camera forward/up must be non-zero and not parallel");
  state.explicitVectors = true;
  // Without a stored distance the focus goes 10 units ahead of the eye: eye (0, 0, 0), forward (0,
  // 1, 0) and up (0, 0, 1) give focus (0, 10, 0). It is set before the next call because that call
  // places the focus with it.
  if (!platform::hasKey(object, "distance")) state.distance = 10.0f;
  orbitFromExplicitVectors(state);
  return state;
}

// Saves the canonical form and not the state as given, so angles or a distance outside the limits
// are brought within them where that is possible.
Json writeCameraState(const CameraState& state) {
  std::optional<CameraState> canonical = canonicalCameraState(state);
  if (!canonical || !cameraStateValid(*canonical)) refuse("Cannot save invalid camera");
  Json object = platform::jsonObject();
  platform::setNumber(object, "azimuth", canonical->azimuth);
  platform::setNumber(object, "elevation", canonical->elevation);
  platform::setNumber(object, "distance", canonical->distance);
  platform::setNumber(object, "roll", canonical->roll);
  writeVector3(object, "focus", canonical->focus);
  // The three keys go out together, since readCameraState takes eye as the sign that forward and
  // up are there too.
  if (canonical->explicitVectors) {
    writeVector3(object, "eye", canonical->eye);
    writeVector3(object, "forward", canonical->forward);
    writeVector3(object, "up", canonical->up);
  }
  return object;
}

// --- Lens -------------------------------------------------------------------------------------------

namespace {
namespace camera_json_local {

// Pairs a lens member with the settings member that carries the same value.
struct LensField {
  float CameraLens::*lens;
  float LightingSettings::*settings;
};

// One table serves both directions of the copy. A new lens field needs a row here, or it is lost
// both when a lens is read and when it is written.
constexpr LensField kLensFields[] = {
    {&CameraLens::lensShiftX, &LightingSettings::lensShiftX},
    {&CameraLens::lensShiftY, &LightingSettings::lensShiftY},
    {&CameraLens::clipNear, &LightingSettings::clipNear},
    {&CameraLens::clipFar, &LightingSettings::clipFar},
    {&CameraLens::cameraProjection, &LightingSettings::cameraProjection},
    {&CameraLens::orthoWidth, &LightingSettings::orthoWidth},
    {&CameraLens::autoVertical, &LightingSettings::autoVertical},
    {&CameraLens::exposureMode, &LightingSettings::exposureMode},
    {&CameraLens::physicalIso, &LightingSettings::physicalIso},
    {&CameraLens::physicalShutter, &LightingSettings::physicalShutter},
    {&CameraLens::physicalFNumber, &LightingSettings::physicalFNumber},
    {&CameraLens::panoramaMode, &LightingSettings::panoramaMode},
    {&CameraLens::stereoLayout, &LightingSettings::stereoLayout},
    {&CameraLens::stereoEyeDistance, &LightingSettings::stereoEyeDistance},
    {&CameraLens::stereoTopMerge, &LightingSettings::stereoTopMerge},
    {&CameraLens::stereoBottomMerge, &LightingSettings::stereoBottomMerge},
    {&CameraLens::stereoPoleMethod, &LightingSettings::stereoPoleMethod},
    {&CameraLens::horizontalTilt, &LightingSettings::horizontalTilt},
};

}  // namespace camera_json_local
}  // namespace

// Overwrites only the settings that have a row in the table; the others keep their values.
void lensToSettings(const CameraLens& lens, LightingSettings& settings) {
  for (const camera_json_local::LensField& field : camera_json_local::kLensFields) settings.*field.settings = lens.*field.lens;
}

CameraLens lensFromSettings(const LightingSettings& settings) {
  CameraLens lens;
  for (const camera_json_local::LensField& field : camera_json_local::kLensFields) lens.*field.lens = settings.*field.settings;
  return lens;
}

// The shared reader fills a default LightingSettings and the lens fields are picked out of it;
// whatever else it sets there is discarded.
CameraLens readCameraLens(const Json& object) {
  LightingSettings settings;
  readLensAndPanorama(object, settings);
  return lensFromSettings(settings);
}

// Settings outside the lens table stay at their defaults here, so the output depends on the lens
// alone.
Json writeCameraLens(const CameraLens& lens) {
  LightingSettings settings;
  lensToSettings(lens, settings);
  Json object = platform::jsonObject();
  writeLensAndPanorama(object, settings);
  return object;
}

// --- Depth of field and extras ----------------------------------------------------------------------

void applyCameraLens(const CameraDepthOfField& dof, LightingSettings& settings) {
  // The copy does not look at hasDof: a record without its own block would put its defaults, such
  // as f-stop 8 and focus distance 10, over the settings. A caller that wants those kept must test
  // hasDof first. The film width is not passed on.
  settings.dofEnabled = dof.dofEnabled;
  settings.dofFStop = dof.dofFStop;
  settings.dofFocusDistance = dof.dofFocusDistance;
  settings.dofBlades = dof.dofBlades;
  settings.dofRotation = dof.dofRotation;
}

// Expects bookmark.source to be filled in already. Keys that are absent leave the depth of field
// and film width as they were in the bookmark.
void readCameraExtras(const Json& object, CameraBookmark& bookmark) {
  CameraDepthOfField& dof = bookmark.depthOfField;
  if (platform::hasKey(object, "dof")) {
    const Json& block = platform::getObject(object, "dof");
    // The switch is stored as a float. Its range is checked before the rounding, so 1.2 is refused
    // and not rounded down to 1.
    dof.dofEnabled = roundHalfAway(readRangedNumber(block, "dofEnabled", 0.0, 0.0, 1.0));
    dof.dofFStop = readRangedNumber(block, "dofFStop", 8.0, 0.5, 64.0);
    dof.dofFocusDistance = readRangedNumber(block, "dofFocusDistance", 10.0, 0.05, 10000.0);
    dof.dofBlades = roundHalfAway(readRangedNumber(block, "dofBlades", 0.0, 0.0, 16.0));
    dof.dofRotation = readRangedNumber(block, "dofRotation", 0.0, -180.0, 180.0);
    // Set once the block is present, even if it is empty; an empty block gives a camera its own
    // depth of field with the default values.
    dof.hasDof = true;
  }
  if (platform::hasKey(object, "filmWidth")) dof.filmWidth = readRangedNumber(object, "filmWidth", 0.0, 0.0, 1000.0);
  // Without a source the key is not even looked at, so hidden stays false.
  if (!bookmark.source.empty()) bookmark.hidden = platform::getBool(object, "hidden", false);
  std::string hostId = readOptionalString(object, "hostId");
  // An over-long host id is dropped and the camera kept, unlike an over-long name or source, which
  // refuses the camera.
  bookmark.hostId = textLength(hostId) > kMaxHostIdLength ? std::string() : std::move(hostId);
}

void writeCameraDepthOfField(Json& object, const CameraBookmark& bookmark) {
  const CameraDepthOfField& dof = bookmark.depthOfField;
  if (dof.hasDof) {
    // All five values are checked before the block is built, so a bad one never leaves a partial
    // block in the object.
    if (!inRangeExact(dof.dofEnabled, 0.0, 1.0) || !inRangeExact(dof.dofFStop, 0.5, 64.0) ||
        !inRangeExact(dof.dofFocusDistance, 0.05, 10000.0) || !inRangeExact(dof.dofBlades, 0.0, 16.0) ||
        !inRangeExact(dof.dofRotation, -180.0, 180.0)) {
      refuse("Cannot save invalid camera depth of field");
    }
    Json block = platform::jsonObject();
    platform::setNumber(block, "dofEnabled", dof.dofEnabled);
    platform::setNumber(block, "dofFStop", dof.dofFStop);
    platform::setNumber(block, "dofFocusDistance", dof.dofFocusDistance);
    platform::setNumber(block, "dofBlades", dof.dofBlades);
    platform::setNumber(block, "dofRotation", dof.dofRotation);
    platform::setJson(object, "dof", std::move(block));
  }
  // Independent of hasDof. Zero means not set, and a negative or NaN width also fails this test,
  // so nothing is written for them; an infinite width passes it and is refused by the next check.
  if (dof.filmWidth > 0.0f) {
    if (!(dof.filmWidth <= 1000.0f)) refuse("Cannot save invalid camera film width");
    platform::setNumber(object, "filmWidth", dof.filmWidth);
  }
}

// --- Output size, group and state names -------------------------------------------------------------

void readOutputSize(const Json& object, std::int32_t& width, std::int32_t& height) {
  // With neither key the caller's values stand. With just one of them both are still asked for, so
  // a size is taken as a pair.
  if (!platform::hasKey(object, "width") && !platform::hasKey(object, "height")) return;
  double w = platform::getNumber(object, "width");
  double h = platform::getNumber(object, "height");
  // Both sides are checked before either is stored: 1920 by 1080.5 is refused without touching
  // width. The limits also make the casts to 32-bit integers exact.
  for (double side : {w, h}) {
    if (!std::isfinite(side) || side != std::floor(side) || side < 16.0 || side > 8192.0) {
      refuse("Output size must be 16 to 8192 pixels per side");
    }
  }
  width = static_cast<std::int32_t>(w);
  height = static_cast<std::int32_t>(h);
}

void writeOutputSize(Json& object, std::int32_t width, std::int32_t height) {
  // One zero side is enough to count as not set, so 1920 by 0 writes nothing. A negative side is
  // not zero and is refused below.
  if (width == 0 || height == 0) return;
  if (width < 16 || width > 8192 || height < 16 || height > 8192) refuse("Cannot save invalid output size");
  platform::setNumber(object, "width", width);
  platform::setNumber(object, "height", height);
}

namespace {
namespace camera_json_local {

// Every character listed fits in one UTF-16 unit, so testing a single unit is enough, and half of
// a surrogate pair never matches. The zero-width space U+200B is outside the range and does not
// count.
bool isWhiteSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// A state name read only when present: 1..128 UTF-16 units.
void readStateName(const Json& object, std::string_view key, std::string& out, std::string_view message) {
  // An absent key leaves out as it was; a key holding an empty string is refused, not treated as
  // absent.
  if (!platform::hasKey(object, key)) return;
  std::string name = platform::getString(object, key);
  if (name.empty() || textLength(name) > kMaxNameLength) refuse(message);
  out = std::move(name);
}

}  // namespace camera_json_local
}  // namespace

// An empty result means the key was absent, because a name that is present but empty is refused.
std::string readGroupName(const Json& object, std::string_view key) {
  if (!platform::hasKey(object, key)) return {};
  std::string name = platform::getString(object, key);
  std::u16string units = platform::utf8ToUtf16(name);
  // The empty test must come first, since front and back need at least one unit. Only the ends are
  // looked at: "Front yard" passes, " Front yard" does not.
  if (units.empty() || units.size() > kMaxNameLength || camera_json_local::isWhiteSpace(units.front()) || camera_json_local::isWhiteSpace(units.back())) {
    refuse("Invalid camera group name");
  }
  return name;
}

void readViewStates(const Json& object, CameraBookmark& bookmark) {
  camera_json_local::readStateName(object, "lightingState", bookmark.lightingState, "Invalid camera view state");
  camera_json_local::readStateName(object, "layoutState", bookmark.layoutState, "Invalid camera view state");
  camera_json_local::readStateName(object, "materialsState", bookmark.materialsState, "Invalid camera view state");
}

void writeViewStates(Json& object, const CameraBookmark& bookmark) {
  // Pointers avoid copying the strings; they are valid for the loop because the bookmark outlives
  // it.
  const std::pair<std::string_view, const std::string*> names[] = {{"lightingState", &bookmark.lightingState},
                                                                   {"layoutState", &bookmark.layoutState},
                                                                   {"materialsState", &bookmark.materialsState}};
  for (const auto& [key, name] : names) {
    if (textLength(*name) > kMaxNameLength) refuse("Invalid camera view state");
    // An empty name must be left out, since readStateName refuses an empty string.
    if (!name->empty()) platform::setString(object, key, *name);
  }
}

void readCameraGroupStates(const Json& object, CameraGroup& group) {
  camera_json_local::readStateName(object, "sceneState", group.sceneState, "Invalid camera group state");
  camera_json_local::readStateName(object, "lightingState", group.lightingState, "Invalid camera group state");
  camera_json_local::readStateName(object, "layoutState", group.layoutState, "Invalid camera group state");
  camera_json_local::readStateName(object, "materialsState", group.materialsState, "Invalid camera group state");
}

// Each part is optional by itself, and an absent part keeps what overrides already held.
void readViewOverrides(const Json& object, ViewOverrides& overrides) {
  if (!platform::hasKey(object, "viewOverrides")) return;
  const Json& block = platform::getObject(object, "viewOverrides");
  if (platform::hasKey(block, "environment")) {
    overrides.environment = readCameraEnvironment(platform::getObject(block, "environment"));
  }
  if (platform::hasKey(block, "post")) overrides.post = readPostOverride(platform::getObject(block, "post"));
}

void writeViewOverrides(Json& object, const ViewOverrides& overrides) {
  // Keeps an empty block out of the output, so one that was read with neither part disappears on
  // the next save.
  if (!overrides.any()) return;
  Json block = platform::jsonObject();
  if (overrides.environment) platform::setJson(block, "environment", writeCameraEnvironment(*overrides.environment));
  if (overrides.post) platform::setJson(block, "post", writePostOverride(*overrides.post));
  platform::setJson(object, "viewOverrides", std::move(block));
}

// The caller passes the groups read so far and adds the result itself; the new group is compared
// with those only.
CameraGroup readCameraGroup(const Json& element, const std::vector<CameraGroup>& earlier) {
  const Json& object = platform::asObject(element);
  CameraGroup group;
  group.name = readGroupName(object, "name");
  group.collapsed = platform::getBool(object, "collapsed", false);
  // readGroupName lets an absent name through as empty, which suits a bookmark without a group but
  // not a group itself.
  if (group.name.empty()) refuse("Invalid camera group name");
  readCameraGroupStates(object, group);
  readViewOverrides(object, group.viewOverrides);
  if (containsIgnoreCase(earlier, group.name)) refuse("Duplicate camera group name");
  return group;
}

// --- Bookmarks --------------------------------------------------------------------------------------

CameraBookmark readCameraBookmark(const Json& element, ThumbnailRule rule) {
  const Json& object = platform::asObject(element);
  CameraBookmark bookmark;
  bookmark.name = platform::getString(object, "name");
  if (bookmark.name.empty() || textLength(bookmark.name) > kMaxNameLength) refuse("Invalid camera name");
  bookmark.view = readCameraState(platform::getObject(object, "view"));
  bookmark.fieldOfView = readRangedNumber(object, "fieldOfView", 45.0, 1.0, 170.0);
  if (platform::hasKey(object, "lens")) {
    bookmark.lens = readCameraLens(platform::getObject(object, "lens"));
    bookmark.hasLens = true;
  }
  readOutputSize(object, bookmark.outputWidth, bookmark.outputHeight);
  bookmark.sceneState = readOptionalString(object, "sceneState");
  bookmark.source = readOptionalString(object, "source");
  // Only the upper lengths are tested, because both texts may be empty here, meaning not set.
  if (textLength(bookmark.sceneState) > kMaxNameLength || textLength(bookmark.source) > kMaxSourceLength) {
    refuse("Invalid camera scene state or source");
  }
  bookmark.group = readGroupName(object, "group");
  readViewStates(object, bookmark);
  readCameraExtras(object, bookmark);
  readViewOverrides(object, bookmark.viewOverrides);

  std::string text = readOptionalString(object, "thumbnailPng");
  // An empty text counts as no thumbnail under either rule.
  if (!text.empty()) {
    // The length is tested before decoding, so an over-long text is never decoded. Under
    // dropInvalid the thumbnail stays empty and the rest of the bookmark is kept.
    if (textLength(text) > kMaxThumbnailTextLength) {
      if (rule == ThumbnailRule::refuseInvalid) refuse("Camera thumbnail text is too large");
    } else {
      std::string bytes = platform::decodeBase64(text);
      if (isValidThumbnailPng(bytes)) {
        bookmark.thumbnail = std::move(bytes);
      } else if (rule == ThumbnailRule::refuseInvalid) {
        refuse("Invalid camera thumbnail");
      }
    }
  }
  return bookmark;
}

// Uses the default rule, so a bad thumbnail is dropped, but any other refusal in one element ends
// the read of the whole list.
std::vector<CameraBookmark> readCameraBookmarks(std::string_view arrayText) {
  Json array = platform::parseJsonArray(arrayText);
  if (platform::arraySize(array) > kMaxCameraBookmarks) refuse("Too many camera bookmarks");
  std::vector<CameraBookmark> bookmarks;
  bookmarks.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) bookmarks.push_back(readCameraBookmark(array[i]));
  return bookmarks;
}

// Has two ways to fail: a view that cannot be made canonical returns nothing, so that the caller
// can skip the bookmark, while other bad values are refused.
std::optional<Json> writeCameraBookmark(const CameraBookmark& bookmark) {
  if (bookmark.name.empty() || textLength(bookmark.name) > kMaxNameLength) refuse("Invalid camera name");
  // Tested before writeCameraState, which would refuse the same view instead of letting it be
  // skipped.
  if (!canonicalCameraState(bookmark.view)) return std::nullopt;
  Json object = platform::jsonObject();
  platform::setString(object, "name", bookmark.name);
  if (!inRangeExact(bookmark.fieldOfView, 1.0, 170.0)) refuse("Invalid bookmarked field of view");
  platform::setJson(object, "view", writeCameraState(bookmark.view));
  platform::setNumber(object, "fieldOfView", bookmark.fieldOfView);
  if (bookmark.hasLens) platform::setJson(object, "lens", writeCameraLens(bookmark.lens));
  writeOutputSize(object, bookmark.outputWidth, bookmark.outputHeight);
  if (textLength(bookmark.sceneState) > kMaxNameLength || textLength(bookmark.source) > kMaxSourceLength) {
    refuse("Invalid camera scene state or source");
  }
  if (!bookmark.sceneState.empty()) platform::setString(object, "sceneState", bookmark.sceneState);
  if (!bookmark.source.empty()) platform::setString(object, "source", bookmark.source);
  if (textLength(bookmark.group) > kMaxNameLength) refuse("Invalid camera group name");
  if (!bookmark.group.empty()) platform::setString(object, "group", bookmark.group);
  writeViewStates(object, bookmark);
  writeCameraDepthOfField(object, bookmark);
  writeViewOverrides(object, bookmark.viewOverrides);
  // Only true is written, as an absent key reads back as false.
  if (bookmark.hidden && !bookmark.source.empty()) platform::setBool(object, "hidden", true);
  std::size_t hostLength = textLength(bookmark.hostId);
  // A host id that is too long, or that has no source beside it, is left out without a refusal.
  if (hostLength >= 1 && hostLength <= kMaxHostIdLength && !bookmark.source.empty()) {
    platform::setString(object, "hostId", bookmark.hostId);
  }
  if (!bookmark.thumbnail.empty()) {
    // Saving is stricter than the default reading rule: an unusable thumbnail here stops the save.
    if (!isValidThumbnailPng(bookmark.thumbnail)) refuse("Cannot save invalid camera thumbnail");
    platform::setString(object, "thumbnailPng", platform::encodeBase64(bookmark.thumbnail));
  }
  return object;
}

Json writeCameraBookmarkArray(const std::vector<CameraBookmark>& bookmarks) {
  // Counts the bookmarks given, including those skipped below.
  if (bookmarks.size() > kMaxCameraBookmarks) refuse("Too many camera bookmarks");
  Json array = platform::jsonArray();
  for (const CameraBookmark& bookmark : bookmarks) {
    // Skipped bookmarks leave no gap, so the array can be shorter than the list and its positions
    // need not match.
    if (std::optional<Json> object = writeCameraBookmark(bookmark)) platform::appendJson(array, std::move(*object));
  }
  return array;
}

std::string writeCameraBookmarks(const std::vector<CameraBookmark>& bookmarks) {
  return platform::serializeJson(writeCameraBookmarkArray(bookmarks));
}
