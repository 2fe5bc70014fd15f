// The user's saved views: camera bookmarks appended to the project's camera list with the group
// "My views" and shown in the camera strip after the project's cameras. They are kept per package in
// a file in the "Saved views" folder beside the settings file, named by a key over the manifest, so
// that copies of one package in different folders share them.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/player_app.h"
#include "documents/saved_views.h"
#include "navigation/thumbnail_bitmap.h"
#include "package/sha256.h"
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

std::string PlayerApp::savedViewsFileKey() const {
  if (!openedPackage) return {};
  const k3pkg::Manifest& manifest = openedPackage->manifest;
  std::uint64_t bytes = 0;
  for (const k3pkg::ManifestFile& file : manifest.files) bytes += file.bytes;
  const std::string text = manifest.title + "|" + manifest.createdUtc + "|" + std::to_string(bytes) + "|" +
                           (manifest.files.empty() ? std::string() : manifest.files.front().sha256);
  return k3pkg::sha256Hex(text).substr(0, 24);
}

void PlayerApp::savedViewsStrip(CameraBookmark view) {
  view.group = kSavedViewGroup;
  UiStripItem item;
  item.name = view.name;
  item.group = kSavedViewGroup;
  item.userView = true;
  if (!view.thumbnail.empty()) {
    try {
      item.thumbnail = decodeThumbnailBitmap(
          std::vector<std::uint8_t>(view.thumbnail.begin(), view.thumbnail.end()), 164, 92);
    } catch (const std::exception&) {
      // The view stays usable without a picture.
    }
  }
  project.cameras.push_back(std::move(view));
  item.cameraIndex = static_cast<std::int32_t>(project.cameras.size() - 1);
  stripCameras.push_back(item.cameraIndex);
  uiState.stripItems.push_back(std::move(item));
}

void PlayerApp::loadSavedViews() {
  savedViewsPath.clear();
  if (!settings.enabled) {
    std::cout << "PLAYER VIEWS not persisted (--no-settings)\n" << std::flush;
    return;
  }
  savedViewsPath = settings.path.parent_path() / "Saved views" / (savedViewsFileKey() + ".hviews");
  if (!playerFeatures.saveCamera) return;
  std::size_t added = 0;
  std::error_code error;
  if (std::filesystem::is_regular_file(savedViewsPath, error)) {
    try {
      SavedViewsFile file = readSavedViewsFile(savedViewsPath);
      for (CameraBookmark& view : file.views) {
        if (project.cameras.size() >= kMaxCameraBookmarks) break;
        view.name = uniqueViewName(project.cameras, view.name);
        savedViewsStrip(std::move(view));
        ++added;
      }
    } catch (const std::exception& e) {
      std::cout << "PLAYER VIEWS unreadable: " + platform::logSafe(e.what()) + "\n" << std::flush;
    }
  }
  std::cout << "PLAYER VIEWS file=" + platform::logSafe(savedViewsPath.string()) +
                   " loaded=" + platform::formatInt(static_cast<std::int64_t>(added)) + "\n"
            << std::flush;
}

void PlayerApp::persistSavedViews() {
  if (savedViewsPath.empty()) return;
  SavedViewsFile file;
  file.title = uiState.title;
  file.packageKey = savedViewsFileKey();
  file.views = savedViews(*this);
  try {
    if (file.views.empty()) {
      std::error_code error;
      std::filesystem::remove(savedViewsPath, error);
      if (error) throw std::runtime_error("Cannot delete " + savedViewsPath.string() + " (" + error.message() + ")");
    } else {
      writeSavedViewsFile(savedViewsPath, file);
    }
  } catch (const std::exception& e) {
    std::cout << "PLAYER VIEWS store failed: " + platform::logSafe(e.what()) + "\n" << std::flush;
    uiState.noticeText = std::string("Your views could not be saved on this PC: ") + e.what();
    if (window) window->invalidate(false);
  }
}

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

  const std::string savedName = view.name;
  savedViewsStrip(std::move(view));
  persistSavedViews();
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
  persistSavedViews();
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
  persistSavedViews();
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
