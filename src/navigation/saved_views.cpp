// The user's saved views: camera bookmarks appended to the project's camera list with the group
// "My views" and shown in the camera strip after the project's cameras. Keeping them in a file per
// package, and their strip pictures, come with the saved-views store; here they live for the scene.

#include <algorithm>
#include <exception>
#include <iostream>

#include "app/player_app.h"
#include "documents/saved_views.h"
#include "platform/text.h"

namespace player {
namespace {

constexpr const char* kSavedViewGroup = "My views";

// The camera index of a strip position that shows a saved view, or -1.
std::int32_t savedViewCamera(const PlayerApp& app, std::int32_t position) {
  if (position < 0 || static_cast<std::size_t>(position) >= app.stripCameras.size() ||
      static_cast<std::size_t>(position) >= app.uiState.stripItems.size()) {
    return -1;
  }
  const std::int32_t camera = app.stripCameras[static_cast<std::size_t>(position)];
  if (camera < 0 || static_cast<std::size_t>(camera) >= app.project.cameras.size()) return -1;
  return app.project.cameras[static_cast<std::size_t>(camera)].group == kSavedViewGroup ? camera : -1;
}

std::vector<CameraBookmark> savedViews(const PlayerApp& app) {
  std::vector<CameraBookmark> views;
  for (const CameraBookmark& camera : app.project.cameras) {
    if (camera.group == kSavedViewGroup) views.push_back(camera);
  }
  return views;
}

// Text cut to 100 characters with trailing spaces removed.
std::string viewNameText(const std::string& text) {
  std::string name = platform::utf16Truncate(text, 100);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

}  // namespace

void PlayerApp::saveView(const std::string& name) {
  if (!renderer) return;
  if (panoramaViewing) {
    uiState.noticeText = "Views cannot be saved in a 360 view";
    if (window) window->invalidate(true);
    return;
  }
  if (project.cameras.size() >= kMaxCameraBookmarks || savedViews(*this).size() >= kMaxSavedViews) return;

  CameraBookmark view;
  view.name = uniqueViewName(project.cameras, name);
  view.view = canonicalCameraState(camera()).value_or(camera());
  view.fieldOfView = std::clamp(lighting.fieldOfView, 1.0f, 170.0f);
  view.hasLens = true;
  view.lens.lensShiftX = lighting.lensShiftX;
  view.lens.lensShiftY = lighting.lensShiftY;
  view.lens.cameraProjection = lighting.cameraProjection;
  view.lens.autoVertical = lighting.autoVertical;
  view.lens.exposureMode = lighting.exposureMode;
  view.lens.physicalIso = lighting.physicalIso;
  view.lens.physicalShutter = lighting.physicalShutter;
  view.lens.physicalFNumber = lighting.physicalFNumber;
  view.lens.panoramaMode = lighting.panoramaMode;
  view.lens.stereoLayout = lighting.stereoLayout;
  view.group = kSavedViewGroup;

  const std::string savedName = view.name;
  project.cameras.push_back(std::move(view));
  const auto cameraIndex = static_cast<std::int32_t>(project.cameras.size() - 1);
  UiStripItem item;
  item.name = savedName;
  item.group = kSavedViewGroup;
  item.cameraIndex = cameraIndex;
  item.userView = true;
  uiState.stripItems.push_back(std::move(item));
  stripCameras.push_back(cameraIndex);
  writeEvent(eventLog, "view_saved", {EventField::fromText("name", savedName)});
  if (window) window->layout();
}

void PlayerApp::renameView(std::int32_t stripPosition, const std::string& text) {
  const std::int32_t cameraIndex = savedViewCamera(*this, stripPosition);
  if (cameraIndex < 0) return;
  const std::string base = viewNameText(text);
  if (base.empty()) return;
  std::vector<CameraBookmark> others = project.cameras;
  others.erase(others.begin() + cameraIndex);
  const std::string name = uniqueViewName(others, base);
  project.cameras[static_cast<std::size_t>(cameraIndex)].name = name;
  for (std::size_t i = 0; i < stripCameras.size() && i < uiState.stripItems.size(); ++i) {
    if (stripCameras[i] == cameraIndex) uiState.stripItems[i].name = name;
  }
  if (window) window->invalidate(true);
  std::cout << "PLAYER VIEW RENAME index=" + platform::formatInt(stripPosition) + " name=" + platform::logSafe(name) +
                   "\n"
            << std::flush;
}

void PlayerApp::deleteView(std::int32_t stripPosition) {
  const std::int32_t cameraIndex = savedViewCamera(*this, stripPosition);
  if (cameraIndex < 0) return;
  stopPathPlayback("view deleted");

  project.cameras.erase(project.cameras.begin() + cameraIndex);
  uiState.stripItems.erase(uiState.stripItems.begin() + stripPosition);
  stripCameras.erase(stripCameras.begin() + stripPosition);
  for (std::int32_t& camera : stripCameras) {
    if (camera > cameraIndex) --camera;
  }
  for (UiStripItem& item : uiState.stripItems) {
    if (item.cameraIndex > cameraIndex) --item.cameraIndex;
  }
  if (uiState.currentStrip == stripPosition) {
    uiState.currentStrip = -1;
  } else if (uiState.currentStrip > stripPosition) {
    --uiState.currentStrip;
  }

  // The camera path holds strip positions: the deleted one leaves it, later ones move up.
  std::vector<std::int32_t> path;
  std::vector<float> seconds;
  for (std::size_t i = 0; i < uiState.pathCameras.size(); ++i) {
    const std::int32_t stop = uiState.pathCameras[i];
    if (stop == stripPosition) continue;
    path.push_back(stop > stripPosition ? stop - 1 : stop);
    if (i < uiState.pathSeconds.size()) seconds.push_back(uiState.pathSeconds[i]);
  }
  uiState.pathCameras = std::move(path);
  uiState.pathSeconds = std::move(seconds);
  if (window) window->layout();
}

void PlayerApp::exportViews(const std::string& path) {
  SavedViewsFile file;
  file.title = uiState.title;
  file.views = savedViews(*this);
  if (file.views.empty()) {
    uiState.noticeText = "Save a view first (C), then export your views";
    if (window) window->invalidate(true);
    return;
  }
  // Asking for the file needs the save dialog of the window; a script names the file.
  if (path.empty()) return;
  try {
    writeSavedViewsFile(path, file);
  } catch (const std::exception& e) {
    std::cout << "PLAYER VIEWS EXPORT failed: " + platform::logSafe(e.what()) + "\n" << std::flush;
    uiState.noticeText = std::string("The views could not be exported: ") + e.what();
    if (window) window->invalidate(true);
    return;
  }
  writeEvent(eventLog, "views_exported",
             {EventField::fromText("path", path),
              EventField::fromInt("count", static_cast<std::int64_t>(file.views.size()))});
}

}  // namespace player
