// The user's saved views: camera bookmarks appended to the project's camera list with the group
// "My views" and shown in the camera strip after the project's cameras. They are kept per package in
// a file in the "Saved views" folder beside the settings file, named by a key over the manifest, so
// that copies of one package in different folders share them; each view gets its strip picture once
// the image has settled, and the views can be exported for the studio.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/player_app.h"
#include "documents/saved_views.h"
#include "navigation/thumbnail_bitmap.h"
#include "navigation/view_frame.h"
#include "package/sha256.h"
#include "platform/files.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/text.h"
#include "renderer/image_encoding.h"

namespace player {
namespace {
namespace saved_views_local {

constexpr const char* kSavedViewGroup = "My views";
constexpr std::uint32_t kStripPictureWidth = 164;
constexpr std::uint32_t kStripPictureHeight = 92;
constexpr std::uint32_t kSettledSamples = 16;
constexpr std::chrono::nanoseconds kSettleTime{2'500'000'000};

// The camera index of a strip position that shows a saved view, or -1.
std::int32_t savedViewCamera(const PlayerApp& app, std::int32_t position) {
  if (position < 0 || static_cast<std::size_t>(position) >= app.stripCameras.size() ||
      static_cast<std::size_t>(position) >= app.uiState.stripItems.size() ||
      !app.uiState.stripItems[static_cast<std::size_t>(position)].userView) {
    return -1;
  }
  const std::int32_t camera = app.stripCameras[static_cast<std::size_t>(position)];
  if (camera < 0 || static_cast<std::size_t>(camera) < app.projectCameraCount ||
      static_cast<std::size_t>(camera) >= app.project.cameras.size()) {
    return -1;
  }
  return camera;
}

// The saved views: the cameras behind the project's own.
std::vector<CameraBookmark> savedViews(const PlayerApp& app) {
  const std::vector<CameraBookmark>& cameras = app.project.cameras;
  const std::size_t first = std::min(app.projectCameraCount, cameras.size());
  return std::vector<CameraBookmark>(cameras.begin() + static_cast<std::ptrdiff_t>(first), cameras.end());
}

// The document of the saved views, as stored and exported.
SavedViewsFile savedViewsDocument(const PlayerApp& app) {
  SavedViewsFile file;
  file.title = app.uiState.title;
  file.packageKey = app.savedViewsFileKey();
  file.views = savedViews(app);
  return file;
}

// Text cut to 100 characters with trailing spaces removed.
std::string viewNameText(const std::string& text) {
  std::string name = platform::utf16Truncate(text, 100);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// "My view N" with the smallest N from 1 that no camera is named exactly.
std::string nextViewName(const std::vector<CameraBookmark>& cameras) {
  for (std::int64_t n = 1;; ++n) {
    std::string name = "My view " + platform::formatInt(n);
    if (std::none_of(cameras.begin(), cameras.end(), [&](const CameraBookmark& c) { return c.name == name; })) {
      return name;
    }
  }
}

// The message of a failure from the writers and readers (the JSON layer's errors included).
template <typename Work>
std::optional<std::string> failureOf(Work work) {
  try {
    work();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const platform::JsonError& e) {
    return e.message();
  }
  return std::nullopt;
}

std::unique_ptr<UiImage> stripPicture(const std::string& png) {
  return decodeThumbnailBitmap(std::vector<std::uint8_t>(png.begin(), png.end()), kStripPictureWidth,
                               kStripPictureHeight);
}

void writeLine(const std::string& line) { std::cout << line + "\n" << std::flush; }

// Renames a views file that could not be read to "<key>.unreadable.hviews" beside it (or
// "<key>.unreadable-2.hviews", ... when that name is taken), so that no write of new views replaces
// the views it may hold. Returns the new name, or nothing when the file is gone already; throws
// when it cannot be moved.
std::optional<std::filesystem::path> setAsideUnreadable(const std::filesystem::path& path) {
  const std::string key = path.stem().string();
  for (int n = 1; n <= 999; ++n) {
    const std::string mark = n == 1 ? ".unreadable" : ".unreadable-" + platform::formatInt(n);
    const std::filesystem::path aside = path.parent_path() / (key + mark + ".hviews");
    const int error = platform::renameNoReplace(path, aside);
    if (error == 0) return aside;
    if (error == ENOENT) return std::nullopt;
    if (error != EEXIST) {
      throw std::runtime_error("Cannot keep the unreadable views file " + path.string() + " (error " +
                               platform::formatInt(error) + ")");
    }
  }
  throw std::runtime_error("Cannot keep the unreadable views file " + path.string() + " (too many kept)");
}

}  // namespace saved_views_local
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
  view.group = saved_views_local::kSavedViewGroup;
  UiStripItem item;
  item.name = view.name;
  item.group = saved_views_local::kSavedViewGroup;
  item.userView = true;
  item.thumbnail = saved_views_local::stripPicture(view.thumbnail);
  project.cameras.push_back(std::move(view));
  item.cameraIndex = static_cast<std::int32_t>(project.cameras.size() - 1);
  const auto position = static_cast<std::int32_t>(uiState.stripItems.size());
  stripCameras.push_back(item.cameraIndex);
  uiState.stripItems.push_back(std::move(item));
  const auto group = std::find_if(uiState.cameraGroups.begin(), uiState.cameraGroups.end(),
                                  [](const UiCameraGroup& g) { return g.name == saved_views_local::kSavedViewGroup; });
  if (group == uiState.cameraGroups.end()) {
    uiState.cameraGroups.push_back(UiCameraGroup{saved_views_local::kSavedViewGroup, position, 1});
  } else {
    ++group->count;
  }
}

void PlayerApp::loadSavedViews() {
  savedViewsPath.clear();
  savedViewsUnreadable = false;
  // Without a settings folder (none could be found or made) there is no settings file either: the
  // views are not kept, rather than written below whatever folder is current.
  if (!settings.enabled || settings.path.empty()) {
    saved_views_local::writeLine("PLAYER VIEWS not persisted (--no-settings)");
    return;
  }
  savedViewsPath = settings.path.parent_path() / "Saved views" / (savedViewsFileKey() + ".hviews");
  if (!playerFeatures.saveCamera) return;
  std::size_t added = 0;
  std::error_code error;
  if (std::filesystem::is_regular_file(savedViewsPath, error)) {
    const std::optional<std::string> failure = saved_views_local::failureOf([&] {
      SavedViewsFile file = readSavedViewsFile(savedViewsPath);
      for (CameraBookmark& view : file.views) {
        if (project.cameras.size() >= kMaxCameraBookmarks) break;
        view.name = uniqueViewName(project.cameras, view.name);
        savedViewsStrip(std::move(view));
        ++added;
      }
    });
    if (failure) {
      saved_views_local::writeLine("PLAYER VIEWS unreadable: " + platform::logSafe(*failure));
      savedViewsUnreadable = true;
    }
  }
  saved_views_local::writeLine("PLAYER VIEWS file=" + platform::logSafe(savedViewsPath.string()) +
            " loaded=" + platform::formatInt(static_cast<std::int64_t>(added)));
}

bool PlayerApp::persistSavedViews() {
  if (savedViewsPath.empty()) return true;
  const SavedViewsFile file = saved_views_local::savedViewsDocument(*this);
  const std::optional<std::string> failure = saved_views_local::failureOf([&] {
    // A file that could not be read may hold views of a newer player, or views a repair could
    // bring back: it is kept under another name rather than replaced.
    if (savedViewsUnreadable) {
      if (const std::optional<std::filesystem::path> aside = saved_views_local::setAsideUnreadable(savedViewsPath)) {
        saved_views_local::writeLine("PLAYER VIEWS KEPT unreadable file=" + platform::logSafe(aside->string()));
      }
      savedViewsUnreadable = false;
    }
    if (file.views.empty()) {
      std::error_code error;
      std::filesystem::remove(savedViewsPath, error);
      if (error) throw std::runtime_error("Cannot delete " + savedViewsPath.string() + " (" + error.message() + ")");
    } else {
      writeSavedViewsFile(savedViewsPath, file);
    }
  });
  if (failure) {
    saved_views_local::writeLine("PLAYER VIEWS store failed: " + platform::logSafe(*failure));
    showNotice("Your views could not be saved on this PC: " + *failure);
    return false;
  }
  return true;
}

void PlayerApp::saveView(const std::string& name) {
  if (!renderer) return;
  if (panoramaViewing) {
    showNotice("Views cannot be saved in a 360 view");
    return;
  }
  if (saved_views_local::savedViews(*this).size() >= kMaxSavedViews || project.cameras.size() >= kMaxCameraBookmarks) {
    showNotice("You have saved the most views this project can keep. Delete one first.");
    return;
  }
  const std::optional<CameraState> state = canonicalCameraState(camera());
  if (!state) {
    showNotice("This view cannot be saved");
    return;
  }

  CameraBookmark view;
  const std::string base = name.empty() ? saved_views_local::nextViewName(project.cameras) : name;
  view.name = uniqueViewName(project.cameras, platform::utf16Truncate(base, 100));
  view.view = *state;
  view.fieldOfView = std::clamp(lighting.fieldOfView, 1.0f, 170.0f);
  view.hasLens = true;
  CameraLens& lens = view.lens;
  lens.lensShiftX = lighting.lensShiftX;
  lens.lensShiftY = lighting.lensShiftY;
  lens.clipNear = lighting.clipNear;
  lens.clipFar = lighting.clipFar;
  lens.cameraProjection = lighting.cameraProjection;
  lens.orthoWidth = lighting.orthoWidth;
  lens.autoVertical = lighting.autoVertical;
  lens.exposureMode = lighting.exposureMode;
  lens.physicalIso = lighting.physicalIso;
  lens.physicalShutter = lighting.physicalShutter;
  lens.physicalFNumber = lighting.physicalFNumber;
  lens.panoramaMode = lighting.panoramaMode;
  lens.stereoLayout = lighting.stereoLayout;
  lens.stereoEyeDistance = lighting.stereoEyeDistance;
  lens.stereoTopMerge = lighting.stereoTopMerge;
  lens.stereoBottomMerge = lighting.stereoBottomMerge;
  lens.stereoPoleMethod = lighting.stereoPoleMethod;
  lens.horizontalTilt = lighting.horizontalTilt;
  // A view saved after the user moved the sun keeps that sun.
  const bool withSun = sunIsMovable() && sunMoved();
  if (withSun) {
    CameraEnvironment environment;
    copyFieldGroup(environment.lighting, lighting, environmentFieldGroup);
    environment.sunLocation = project.sunLocation;
    view.viewOverrides.environment = environment;
  }

  const std::string savedName = view.name;
  savedViewsStrip(std::move(view));
  uiState.currentStrip = static_cast<std::int32_t>(uiState.stripItems.size() - 1);
  pendingThumbnail.camera = static_cast<std::int32_t>(project.cameras.size() - 1);
  pendingThumbnail.signature = viewSignature(camera(), lighting.fieldOfView, 1, 1);
  pendingThumbnail.savedAt = platform::steadyNow();

  const bool stored = persistSavedViews();
  if (window) window->layout();

  // A failed store keeps its notice on show: the view lives only until the scene closes.
  const auto saved = static_cast<std::int64_t>(saved_views_local::savedViews(*this).size());
  if (stored) showNotice("Saved \xE2\x80\x9C" + savedName + "\xE2\x80\x9D. Right-click it in the strip to rename it.");
  saved_views_local::writeLine("PLAYER VIEW SAVE name=" + platform::logSafe(savedName) + " index=" +
            platform::formatInt(uiState.currentStrip) + " saved=" + platform::formatInt(saved) +
            " sun=" + (withSun ? "1" : "0"));
  writeEvent(eventLog, "view_saved", {EventField::fromText("name", savedName)});
}

void PlayerApp::captureViewThumbnail() {
  if (pendingThumbnail.camera < 0) return;
  if (!renderer || static_cast<std::size_t>(pendingThumbnail.camera) >= project.cameras.size()) {
    pendingThumbnail = {};
    return;
  }
  if (viewSignature(camera(), lighting.fieldOfView, 1, 1) != pendingThumbnail.signature) {
    saved_views_local::writeLine("PLAYER VIEW THUMBNAIL skipped (the view changed first)");
    pendingThumbnail = {};
    return;
  }
  if (renderer->accumulatedSamples() < saved_views_local::kSettledSamples &&
      platform::steadyNow() - pendingThumbnail.savedAt < saved_views_local::kSettleTime) {
    return;
  }

  const std::int32_t index = pendingThumbnail.camera;
  pendingThumbnail = {};
  const std::optional<std::string> failure = saved_views_local::failureOf([&] {
    const std::vector<std::uint8_t> pixels = renderer->snapshot();
    std::string png = encodeCameraThumbnail(pixels, renderer->outputWidth(), renderer->outputHeight());
    const std::size_t bytes = png.size();
    for (std::size_t i = 0; i < stripCameras.size() && i < uiState.stripItems.size(); ++i) {
      if (stripCameras[i] == index) uiState.stripItems[i].thumbnail = saved_views_local::stripPicture(png);
    }
    project.cameras[static_cast<std::size_t>(index)].thumbnail = std::move(png);
    persistSavedViews();
    if (window) window->invalidate(true);
    saved_views_local::writeLine("PLAYER VIEW THUMBNAIL index=" + platform::formatInt(index) +
              " bytes=" + platform::formatUInt(bytes) + " samples=" + platform::formatUInt(renderer->accumulatedSamples()));
  });
  if (failure) saved_views_local::writeLine("PLAYER VIEW THUMBNAIL failed: " + platform::logSafe(*failure));
}

void PlayerApp::renameView(std::int32_t stripPosition, const std::string& text) {
  const std::int32_t cameraIndex = saved_views_local::savedViewCamera(*this, stripPosition);
  if (cameraIndex < 0) return;
  const std::string base = saved_views_local::viewNameText(text);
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
  saved_views_local::writeLine("PLAYER VIEW RENAME index=" + platform::formatInt(stripPosition) + " name=" + platform::logSafe(name));
}

void PlayerApp::deleteView(std::int32_t stripPosition) {
  const std::int32_t cameraIndex = saved_views_local::savedViewCamera(*this, stripPosition);
  if (cameraIndex < 0) return;
  const std::string name = project.cameras[static_cast<std::size_t>(cameraIndex)].name;

  // 1. The camera, its strip item and its strip entry; later cameras move down.
  project.cameras.erase(project.cameras.begin() + cameraIndex);
  uiState.stripItems.erase(uiState.stripItems.begin() + stripPosition);
  stripCameras.erase(stripCameras.begin() + stripPosition);
  for (std::int32_t& camera : stripCameras) {
    if (camera > cameraIndex) --camera;
  }
  for (UiStripItem& item : uiState.stripItems) {
    if (item.cameraIndex > cameraIndex) --item.cameraIndex;
  }

  // 2. The pending thumbnail and the strip's selection.
  if (pendingThumbnail.camera == cameraIndex) {
    pendingThumbnail = {};
  } else if (pendingThumbnail.camera > cameraIndex) {
    --pendingThumbnail.camera;
  }
  if (uiState.currentStrip == stripPosition) {
    uiState.currentStrip = -1;
  } else if (uiState.currentStrip > stripPosition) {
    --uiState.currentStrip;
  }

  // 3. The camera path holds strip positions: the deleted one leaves it, later ones move up.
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

  // 4. The group of the views goes with the last of them.
  const auto group = std::find_if(uiState.cameraGroups.begin(), uiState.cameraGroups.end(),
                                  [](const UiCameraGroup& g) { return g.name == saved_views_local::kSavedViewGroup; });
  if (group != uiState.cameraGroups.end()) {
    const bool anyLeft = std::any_of(uiState.stripItems.begin(), uiState.stripItems.end(),
                                     [](const UiStripItem& item) { return item.userView; });
    if (anyLeft) {
      group->count = std::max(group->count - 1, 0);
    } else {
      const auto removed = static_cast<std::int32_t>(group - uiState.cameraGroups.begin());
      uiState.cameraGroups.erase(group);
      if (uiState.selectedGroup == removed) {
        uiState.selectedGroup = -1;
      } else if (uiState.selectedGroup > removed) {
        --uiState.selectedGroup;
      }
    }
  }

  // 5-6.
  const bool stored = persistSavedViews();
  stopPathPlayback("view deleted");
  if (window) window->layout();
  if (stored) showNotice("Deleted \xE2\x80\x9C" + name + "\xE2\x80\x9D");
  saved_views_local::writeLine("PLAYER VIEW DELETE index=" + platform::formatInt(stripPosition) + " name=" + platform::logSafe(name));
}

void PlayerApp::exportViews(const std::string& path) {
  const SavedViewsFile file = saved_views_local::savedViewsDocument(*this);
  if (file.views.empty()) {
    showNotice("Save a view first (C), then export your views");
    return;
  }
  std::filesystem::path target = path;
  if (!target.empty() && target.is_relative()) target = sessionFolder / target;
  if (target.empty()) {
    const std::optional<std::filesystem::path> chosen = askViewsExportFile();
    if (!chosen) return;
    target = *chosen;
  }

  const std::optional<std::string> failure = saved_views_local::failureOf([&] { writeSavedViewsFile(target, file); });
  if (failure) {
    saved_views_local::writeLine("PLAYER VIEWS EXPORT failed: " + platform::logSafe(*failure));
    showNotice("The views could not be exported: " + *failure);
    return;
  }
  const auto count = static_cast<std::int64_t>(file.views.size());
  showNotice("Exported " + platform::formatInt(count) + " views to " + target.filename().string() +
             ". Send this file to the studio.");
  saved_views_local::writeLine("PLAYER VIEWS EXPORT file=" + platform::logSafe(target.string()) + " count=" + platform::formatInt(count));
  writeEvent(eventLog, "views_exported",
             {EventField::fromText("path", target.string()), EventField::fromInt("count", count)});
}

}  // namespace player
