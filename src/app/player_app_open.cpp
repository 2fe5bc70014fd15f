/*
 * Turns a request to open a path into either a running load or an error page. startLoad first
 * tears down the running scene; a reload then goes straight to the load thread, while a new
 * package has its old state cleared and its manifest read by readRequestManifest. That method
 * reports its own failures and returns null, so the caller simply stops. A manifest that passes
 * goes through prepareLoad, and only its consent starts the thread. Teardown has to come first,
 * because the old renderer must be gone before the viewport is recreated.
 */
#include <system_error>

#include "app/player_app.h"
#include "package/manifest_lookup.h"
#include "package/package_error.h"

namespace player {
namespace {
namespace player_app_open_local {

constexpr std::int32_t kPackageExitCode = 5;

// A lookup that fails counts as "not a folder" and does not throw, which matters because this runs
// inside an exception handler.
bool isFolder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The error page's title for a package error of this kind.
std::string packageErrorTitle(std::int32_t kind, bool folder) {
  switch (kind) {
    case k3pkg::kNotFound:
      return "The project file was not found.";
    case k3pkg::kUnsupportedVersion:
      return "This project needs a newer Halvane Player.";
    case k3pkg::kBadManifest:
    case k3pkg::kMissingFile:
    case k3pkg::kCorruptFile:
      return "The file is incomplete or damaged; download it again.";
    default:
      return folder ? "This folder is not a Halvane project." : "This file is not a Halvane project.";
  }
}

}  // namespace player_app_open_local
}  // namespace

std::shared_ptr<const k3pkg::ParsedManifest> PlayerApp::readRequestManifest(const std::filesystem::path& path) {
  // The run's set-up read the command line's package already: that reading serves its request.
  std::shared_ptr<const k3pkg::ParsedManifest> early = std::move(startManifest_);
  // The early reading is given up whether or not it fits this request, so it serves at most one;
  // opening the same path again reads the package anew.
  startManifest_.reset();
  if (early && path == options.packagePath) return early;
  try {
    return std::make_shared<const k3pkg::ParsedManifest>(k3pkg::readParsedManifest(path));
  } catch (const k3pkg::PackageError& e) {
    const bool folder = player_app_open_local::isFolder(path);
    // Only a folder that is not a package is searched for a project inside it. Other faults, such
    // as a bad manifest, are reported for the path itself.
    if (folder && e.kind == k3pkg::kNotAPackage) {
      std::filesystem::path found;
      try {
        found = k3pkg::findProjectInFolder(path);
      } catch (const std::exception&) {
        // A failed search counts as nothing found, so the original package error is reported
        // below.
        found.clear();
      }
      if (!found.empty()) {
        reportError("package-parent-folder", "This folder is not the project itself: the project is inside it.",
                    "Open this instead:\n" + found.string(), player_app_open_local::kPackageExitCode);
        return nullptr;
      }
    }
    reportError(std::string("package-") + k3pkg::packageErrorKindName(e.kind), player_app_open_local::packageErrorTitle(e.kind, folder),
                std::string(e.what()) + "\n" + path.string(), player_app_open_local::kPackageExitCode);
    return nullptr;
  } catch (const std::exception& e) {
    reportError("package-io", "The project package could not be read.", e.what(), player_app_open_local::kPackageExitCode);
    return nullptr;
  }
}

void PlayerApp::startLoad(const std::filesystem::path& path, bool reload) {
  // The thread stays joinable until onSceneReady joins it, so a request is also ignored when the
  // load has finished but has not been taken over yet.
  if (loadThread.joinable()) return;
  lastRequestedPath = path;

  cancelVideoExport("The video export stopped: the scene is reloading.");
  stopPathPlayback("load");
  pendingThumbnail = {};

  // The denoiser is shut down before the renderer is destroyed, the same order as in onLoadFailed
  // and takeOverRenderer.
  if (idleDenoiser) {
    idleDenoiser->shutdown();
    idleDenoiser.reset();
  }
  renderer.reset();
  sceneVisibility = false;

  uiState.mode = kUiModeLoading;
  uiState.statusLine.clear();
  firstFramePending = false;
  if (window) window->recreateViewport();
  uiState.mode = kUiModeLoading;
  uiState.progress = -1.0;
  uiState.helpVisible = false;
  if (window) {
    window->setHelpVisible(false);
    window->showAndFocus(false);
  }

  // A reload keeps the opened package, the project and the GPU check.
  if (reload) {
    // progressText is left alone on this path, so the rebuilding message set by changeResolution
    // stays visible.
    launchLoad(path, true);
    return;
  }

  // With no opened package, onSceneReady treats the next result as new even if it is the same
  // file. Clearing happens before the manifest is read, so a failed request leaves no cameras or
  // moods of the former project behind.
  openedPackage.reset();
  project = ProjectSettings{};
  uiState.stripItems.clear();
  stripCameras.clear();
  uiState.cameraGroups.clear();
  uiState.moodNames.clear();
  uiState.currentStrip = -1;
  uiState.currentMood = -1;
  playerFeatures = PlayerFeatures{};
  localInput.focalDragEnabled = false;
  localInput.sunDragEnabled = false;
  uiState.canSaveViews = uiState.focalWidget = uiState.verticalCorrectionWidget = uiState.videoEnabled = false;
  uiState.selectedGroup = -1;
  uiState.videoPanelOpen = false;
  uiState.previewShown = false;
  uiState.pathCameras.clear();
  uiState.pathSeconds.clear();
  uiState.videoMessage.clear();
  uiState.coverImage.reset();
  uiState.logoImage.reset();

  uiState.title = "Halvane Player";
  uiState.progressText = "Reading package";
  if (window) {
    window->setTitle("");
    window->layout();
  }

  const std::shared_ptr<const k3pkg::ParsedManifest> parsed = readRequestManifest(path);
  if (!parsed) return;
  const k3pkg::Manifest& manifest = parsed->manifest;

  // Such a package has a readable manifest but no scene, so it is turned away before prepareLoad
  // holds the file or checks the GPU.
  if (manifest.kind == "settings") {
    reportError("package-settings-only", "This .halvane file holds settings only, without the 3D scene.",
                "Settings files are opened in Halvane, on the scene they belong to. To view the project here, ask "
                "for a file saved with \"Save scene with 3D content\" or published for Halvane Player.\n" +
                    path.string(),
                player_app_open_local::kPackageExitCode);
    return;
  }

  if (prepareLoad(path, manifest)) launchLoad(path, false, parsed);
}

}  // namespace player
