#pragma once

// JSON forms of camera states, lenses, depth of field and camera bookmarks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/camera_bookmark.h"
#include "platform/json.h"

// --- Camera state and lens --------------------------------------------------------------------------

CameraState readCameraState(const platform::Json& object);
// Raises "Cannot save invalid camera" when the state cannot be made canonical.
platform::Json writeCameraState(const CameraState& state);
// An array of exactly three finite numbers of magnitude at most 1000000 under the key.
Vector3f readVector3(const platform::Json& object, std::string_view key);
void writeVector3(platform::Json& object, std::string_view key, const Vector3f& value);

CameraLens readCameraLens(const platform::Json& object);
platform::Json writeCameraLens(const CameraLens& lens);
void lensToSettings(const CameraLens& lens, LightingSettings& settings);
CameraLens lensFromSettings(const LightingSettings& settings);

// Depth of field, film width, hidden and hostId of a camera object.
void readCameraExtras(const platform::Json& object, CameraBookmark& bookmark);
void writeCameraDepthOfField(platform::Json& object, const CameraBookmark& bookmark);

// --- Camera bookmarks -------------------------------------------------------------------------------

// How a bookmark element's thumbnail text is taken: a saved-views list drops an over-long or
// unusable thumbnail; the studio's camera list refuses it.
enum class ThumbnailRule { dropInvalid, refuseInvalid };

// One bookmark element (the studio's cameras and saved views share it).
CameraBookmark readCameraBookmark(const platform::Json& element, ThumbnailRule rule = ThumbnailRule::dropInvalid);
std::vector<CameraBookmark> readCameraBookmarks(std::string_view arrayText);
// Nothing when the bookmark's view cannot be made canonical.
std::optional<platform::Json> writeCameraBookmark(const CameraBookmark& bookmark);
std::string writeCameraBookmarks(const std::vector<CameraBookmark>& bookmarks);
// The same list as a JSON array value.
platform::Json writeCameraBookmarkArray(const std::vector<CameraBookmark>& bookmarks);

void readOutputSize(const platform::Json& object, std::int32_t& width, std::int32_t& height);
void writeOutputSize(platform::Json& object, std::int32_t width, std::int32_t height);
std::string readGroupName(const platform::Json& object, std::string_view key);

void readViewStates(const platform::Json& object, CameraBookmark& bookmark);
void writeViewStates(platform::Json& object, const CameraBookmark& bookmark);
void readCameraGroupStates(const platform::Json& object, CameraGroup& group);
void readViewOverrides(const platform::Json& object, ViewOverrides& overrides);
void writeViewOverrides(platform::Json& object, const ViewOverrides& overrides);
// A group element of the project's camera groups, refused when its name equals an earlier group's
// name without regard to case.
CameraGroup readCameraGroup(const platform::Json& element, const std::vector<CameraGroup>& earlier);
