// The scene hand-over: the UI thread takes a finished load over, or turns its failure into the error
// page (or a device-loss recovery).

#include <cmath>
#include <iostream>

#include "app/package_entry.h"
#include "app/player_app.h"
#include "app/quality_presets.h"
#include "denoise/denoiser_choice.h"
#include "documents/project_stage.h"
#include "gpu/adaptive_settings.h"
#include "gpu/device_recovery.h"
#include "gpu/failure.h"
#include "navigation/solar_position.h"
#include "navigation/thumbnail_bitmap.h"
#include "package/package_error.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/json.h"
#include "platform/text.h"

namespace player {
namespace {
namespace player_app_ready_local {

constexpr std::uint32_t kThumbnailWidth = 164;
constexpr std::uint32_t kThumbnailHeight = 92;

// Shared by SceneDataError, by JSON errors and by general errors whose text points to scene data.
const char* const kSceneDataTitle = "The scene data in this package is damaged or from an unsupported Halvane version.";

std::string flag(bool on) { return on ? "1" : "0"; }

// The title of the error page for a package error of this kind.
std::string packageErrorTitle(std::int32_t kind) {
  switch (kind) {
    case k3pkg::kDiskFull:
      return "Not enough disk space to open this project.";
    case k3pkg::kMissingFile:
    case k3pkg::kCorruptFile:
      return "The file is incomplete or damaged; download it again.";
    case k3pkg::kUnsupportedVersion:
      return "This project needs a newer Halvane Player.";
    default:
      return "The project package could not be opened.";
  }
}

// The number in the setting, or the default when it holds none; then clamped.
float settingNumber(const std::string& text, float defaultValue, float low, float high) {
  const platform::DoubleParse parsed = platform::parseDoublePrefix(text);
  double value = parsed.status == platform::ParseStatus::invalid ? 0.0 : parsed.value;
  // This test has to come before the clamp: NaN fails both comparisons and would pass through it
  // unchanged. With limits 0.3 and 3.0, a setting of "5" gives 3.0.
  if (!std::isfinite(value)) value = defaultValue;
  return static_cast<float>(value < low ? low : (value > high ? high : value));
}

// A thumbnail file of the package, read whole from its content folder; empty when it cannot be read.
std::vector<std::uint8_t> readThumbnailFile(const std::filesystem::path& contentFolder, const std::string& name) {
  // An exception becomes an empty result, which buildCameraStrip answers with the thumbnail stored
  // in the project.
  try {
    return readPackageEntry(contentFolder, name);
  } catch (const std::exception&) {
    return {};
  }
}

// The image bytes as a thumbnail of the strip's size; nothing when they do not decode.
std::unique_ptr<UiImage> stripThumbnail(const std::vector<std::uint8_t>& bytes) {
  return decodeThumbnailBitmap(bytes, kThumbnailWidth, kThumbnailHeight);
}

// The text of the start option as a whole decimal number, or -1.
std::int64_t wholeNumber(const std::string& text) {
  std::int64_t value = 0;
  // A negative number is returned as it is; chooseStartCamera rejects it just like -1 and looks
  // for a camera of that name instead.
  if (text.empty() || !platform::parseInt(text, value)) return -1;
  return value;
}

}  // namespace player_app_ready_local
}  // namespace

// Requires a set job.error, since rethrowing a null exception pointer is undefined; onSceneReady
// checks it first. The stored exception is rethrown up to twice: once to detect a lost device,
// then again to choose the error page.
void PlayerApp::onLoadFailed(LoadJob& job) {
  // A lost device can be on record even though the load failed with some other exception, so both
  // sources are consulted.
  const gpu::PendingDeviceLoss pending = gpu::takePendingDeviceLoss();
  bool deviceLoss = pending.pending;
  try {
    std::rethrow_exception(job.error);
  } catch (const gpu::DeviceLost&) {
    deviceLoss = true;
  } catch (...) {
  }
  // When recovery takes over, nothing is reported and the cleanup at the end of this method is
  // skipped.
  if (deviceLoss && recoverFromDeviceLoss(*this, "device lost while loading")) return;

  if (pending.pending) {
    // What the load failed with after its device was lost follows from the loss (a texture upload that
    // fell back and found nothing else to load, a buffer the removed device would not make): the
    // error reported is the lost device, not damaged scene data.
    std::string text;
    try {
      std::rethrow_exception(job.error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    std::string code;
    // classifyGpuError returns the title and writes the error code into its second argument. It is
    // given the recorded result code here, while the exception's text serves only as the detail.
    const std::string title = classifyGpuError(gpu::hresultDecimal(pending.hr), code);
    reportError(code, title, text, 4);
  } else {
    // The specific handlers must stay ahead of the std::exception one, which would otherwise catch
    // every type derived from it and sort it by its text alone.
    try {
      std::rethrow_exception(job.error);
    } catch (const k3pkg::PackageError& e) {
      reportError(std::string("package-") + k3pkg::packageErrorKindName(e.kind), player_app_ready_local::packageErrorTitle(e.kind), e.what(), 5);
    } catch (const gpu::PlayerFilesError& e) {
      reportError("player-files", gpu::playerFilesMessage(), e.what(), 5);
    } catch (const SceneDataError& e) {
      reportError("scene-data", player_app_ready_local::kSceneDataTitle, e.what(), 5);
    } catch (const platform::JsonError& e) {
      // A JSON document of the package that no stage caught is damaged scene data, not a GPU fault.
      reportError("scene-data", player_app_ready_local::kSceneDataTitle, e.message(), 5);
    } catch (const std::exception& e) {
      const std::string text = e.what();
      std::string code;
      std::string title = classifyGpuError(text, code);
      // The words are tried only when the classifier found nothing more precise than its general
      // code. The search is case-sensitive: "Invalid mesh" becomes scene-data, "invalid mesh"
      // stays gpu-error.
      if (code == "gpu-error") {
        for (const char* word : {"Invalid", "cache", "prototype", "Unexpected", "project"}) {
          if (text.find(word) != std::string::npos) {
            code = "scene-data";
            title = player_app_ready_local::kSceneDataTitle;
            break;
          }
        }
      }
      // rfind with position 0 tests for a prefix, so "gpu-error" exits with 4 and "scene-data"
      // with 5; "no-dxr11" is a GPU matter without the prefix and is named separately.
      reportError(code, title, text, code.rfind("gpu", 0) == 0 || code == "no-dxr11" ? 4 : 5);
    } catch (...) {
      // An exception of no known type is treated as a standard one without a text.
      std::string code;
      const std::string title = classifyGpuError("", code);
      reportError(code, title, "", code.rfind("gpu", 0) == 0 || code == "no-dxr11" ? 4 : 5);
    }
  }
  if (idleDenoiser) {
    idleDenoiser->shutdown();
    idleDenoiser.reset();
  }
  renderer.reset();
}

// Takes the finished job over in a fixed order: the renderer first, then the project if the
// package is new, then navigation, edits, quality and camera, which rely on both. The ready report
// comes last because it prints the resulting state.
void PlayerApp::onSceneReady() {
  // Joining ends the worker's use of the job before ownership moves, and makes the thread no
  // longer joinable, so startLoad accepts requests again.
  if (loadThread.joinable()) loadThread.join();
  // loadJob is empty after the move, so a repeated call finds no job and returns.
  const std::unique_ptr<LoadJob> job = std::move(loadJob);
  if (!job) return;
  if (job->error) {
    onLoadFailed(*job);
    return;
  }
  // A finished load without a failure always holds the opened package; a job without one has
  // nothing to hand over.
  if (!job->package) return;

  // This comparison must come before the move on the next statement, which replaces the old
  // package and empties the job's. A rebuild for another resolution with the same content folder
  // gives false.
  const bool newPackage =
      !openedPackage || !job->package || openedPackage->contentFolder != job->package->contentFolder;
  openedPackage = std::move(job->package);

  takeOverRenderer(*job);
  sceneObjects = job->sceneObjects;
  sceneVisibility = job->visibility;

  // Skipped on a reload, so changed lights, materials, hidden objects and lighting are kept and
  // handed to the new renderer below.
  if (newPackage && openedPackage) takeOverProject(*job);

  placeSceneNavigation();
  handSceneEdits();
  // takeOverRenderer started from a fresh frame request, so the preset has to be applied again.
  // False keeps this from being saved or logged as a choice of the user.
  setQuality(quality, false);
  chooseStartCamera();
  announceSceneReady(*job);
}

// Leaves a new denoise controller in place even when the job brought no renderer.
void PlayerApp::takeOverRenderer(LoadJob& job) {
  if (idleDenoiser) {
    idleDenoiser->shutdown();
    idleDenoiser.reset();
  }
  renderer = std::move(job.renderer);
  // Everything the former request held is lost here; what the new renderer needs is set below and
  // by setQuality.
  frameRequest = FrameRequest{};

  setDenoiserModes(frameRequest.denoiserChoice, 0, qualityPreset(quality).dlssQuality);

  if (renderer) {
    // The start-up reads the denoiser choice from the renderer's copy of the request.
    handFrameRequest();
    renderer->startDenoiserStartup();
    renderer->setAdaptiveSettings(readAdaptiveSettings());
    renderer->setAdaptiveEnabled(true);
    // The renderer's copy goes on here; the application's own flag is switched (and logged) by the
    // first drawing turn.
    frameRequest.interactivePerformance = true;
    // The gates of the navigation light cache and of navigation final depth: set once a scene is in,
    // never cleared.
    frameRequest.navigationLightCacheGate = true;
    frameRequest.navigationFinalDepthGate = true;
    frameRequest.playerMode = true;
    frameRequest.playerPresentation = true;
    // The first hand-over was needed for the denoiser start-up; this second one delivers the flags
    // set since then.
    handFrameRequest();
    idle_denoise::enableSlowFade(true);
  }

  idleDenoiser = std::make_unique<idle_denoise::Controller>();
  IdleDenoiseSettings idleSettings;
  idleSettings.enabled = idleDenoiseEnabled;
  idleSettings.delayMs = idleDenoiseDelayMs;
  idleSettings.quality = idleDenoiseQuality;
  idleDenoiser->attach(idleSettings);
}

// Needs openedPackage to be set already, because the manifest and the thumbnails' folder are read
// from it.
void PlayerApp::takeOverProject(LoadJob& job) {
  project = std::move(job.project);
  const k3pkg::Manifest& manifest = openedPackage->manifest;

  writeEvent(eventLog, "package_open",
             {EventField::fromText("path", openedPackage->packagePath.string()),
              EventField::fromText("title", manifest.title), EventField::fromInt("format_version", manifest.formatVersion),
              EventField::fromInt("bytes", static_cast<std::int64_t>(manifest.totalBytes())),
              EventField::fromBool("archive", openedPackage->archive),
              EventField::fromBool("cache_hit", openedPackage->cacheHit),
              EventField::fromNumber("prepare_seconds", openedPackage->prepareSeconds),
              EventField::fromInt("min_vram_mb", static_cast<std::int64_t>(manifest.minVramMb))});

  // Lighting, lights, materials and hidden objects are each kept twice: a working value and the
  // published one. Both start out equal.
  publishedLighting = project.lighting;
  lighting = publishedLighting;
  lightOverrides = project.lights;
  publishedLightOverrides = project.lights;
  materialOverrides = project.materials;
  publishedMaterialOverrides = project.materials;
  hiddenObjects = project.hiddenObjects;
  publishedHiddenObjects = project.hiddenObjects;

  // Has to follow the lighting copies above, since it may overwrite the sun angles in both of
  // them.
  placeSunFromProject();
  buildCameraStrip(manifest);
  publishPlayerFeatures(manifest);

  // Counted before the saved views are loaded, so the number covers the project's own cameras
  // only.
  projectCameraCount = project.cameras.size();
  loadSavedViews();

  // Entry 0 stands for the published state, which shifts the manifest's moods by one: its mood 0
  // is entry 1. Three moods give four names.
  uiState.moodNames.clear();
  uiState.moodNames.push_back("As published");
  for (const k3pkg::ManifestMood& mood : manifest.moods) uiState.moodNames.push_back(mood.name);
  // The scene shows as published: the mood key's first press goes on to the manifest's first mood.
  uiState.currentMood = 0;

  navigation.speedFactor =
      player_app_ready_local::settingNumber(readPlayerSetting(settings, setting::kNavigationSpeedFactor, "1"), 1.0f, 0.001f, 1000.0f);
  navigation.walkMode = false;
  navigation.walkPending = false;
  uiState.walkMode = false;
  // The walk world belongs to the former scene and is dropped; the job that came with this load
  // takes its place.
  navigation.world.reset();
  walkWorldJob = std::move(job.walkJob);
  navigation.character.eyeHeight =
      player_app_ready_local::settingNumber(readPlayerSetting(settings, setting::kWalkEyeHeight, "1.65"), 1.65f, 0.3f, 3.0f);
}

// Uses the project's place and time to compute the sun when geolocation is on; otherwise the
// angles already in the lighting stay.
void PlayerApp::placeSunFromProject() {
  const SunLocation& sun = project.sunLocation;
  sunPlace.enabled = sun.geolocation;
  sunPlace.latitude = sun.latitude;
  sunPlace.longitude = sun.longitude;
  sunPlace.timeZone = sun.timeZone;
  sunPlace.northOffset = sun.northOffset;
  // Rounding protects whole values that arrive slightly low: a month of 5.9999999 becomes 6, where
  // a plain cast would give 5.
  sunPlace.year = static_cast<std::int32_t>(std::lround(sun.year));
  sunPlace.month = static_cast<std::int32_t>(std::lround(sun.month));
  sunPlace.day = static_cast<std::int32_t>(std::lround(sun.day));
  sunPlace.hour = sun.hour;
  if (sunPlace.enabled) {
    const SolarPosition position = solarPosition(SolarPositionInput{
        sunPlace.latitude, sunPlace.longitude, sunPlace.timeZone, sunPlace.year, sunPlace.month, sunPlace.day,
        sunPlace.hour, sunPlace.northOffset});
    const float azimuth = static_cast<float>(position.sceneAzimuth);
    // The elevation is held between 1 and 89 degrees, so a sun computed at -12, below the horizon,
    // is placed at 1.
    const float elevation = static_cast<float>(position.elevation < 1.0 ? 1.0 : (position.elevation > 89.0 ? 89.0 : position.elevation));
    // Both copies get the computed angle, so the working lighting does not count as changed from
    // the published one.
    publishedLighting.sunAzimuth = lighting.sunAzimuth = azimuth;
    publishedLighting.sunElevation = lighting.sunElevation = elevation;
  }
  // Taken after the computed angles are in, so the baseline matches the sun the scene opens with.
  sunBaselineAzimuth = lighting.sunAzimuth;
  sunBaselineElevation = lighting.sunElevation;
  sunSettling = false;
}

// Fills stripItems and stripCameras in step: the same position in both refers to the same camera,
// and chooseStartCamera relies on that.
void PlayerApp::buildCameraStrip(const k3pkg::Manifest& manifest) {
  uiState.stripItems.clear();
  stripCameras.clear();
  uiState.cameraGroups.clear();
  // A copy, because a manifest without cameras is replaced here by one entry per project camera,
  // in project order and without a thumbnail file.
  std::vector<k3pkg::ManifestCamera> entries = manifest.cameras;
  if (entries.empty()) {
    for (std::size_t i = 0; i < project.cameras.size(); ++i) {
      entries.push_back(k3pkg::ManifestCamera{static_cast<std::int32_t>(i), project.cameras[i].name,
                                              project.cameras[i].group, std::string()});
    }
  }
  for (const k3pkg::ManifestCamera& entry : entries) {
    // Entries that point outside the project are skipped, so strip positions and camera indices
    // can differ. With three project cameras and entries 0, 7 and 2, positions 0 and 1 lead to
    // cameras 0 and 2.
    if (entry.index < 0 || static_cast<std::size_t>(entry.index) >= project.cameras.size()) continue;
    const CameraBookmark& bookmark = project.cameras[static_cast<std::size_t>(entry.index)];
    std::vector<std::uint8_t> bytes = player_app_ready_local::readThumbnailFile(openedPackage->contentFolder, entry.thumbnail);
    // The thumbnail inside the project is the fallback when the package file is absent or
    // unreadable.
    if (bytes.empty()) bytes.assign(bookmark.thumbnail.begin(), bookmark.thumbnail.end());
    UiStripItem item;
    item.name = entry.name;
    item.group = entry.group;
    item.cameraIndex = entry.index;
    item.thumbnail = player_app_ready_local::stripThumbnail(bytes);
    // Read before the item is added, so it is the item's own zero-based position; a new group
    // keeps it as the place of its first camera.
    const std::int32_t position = static_cast<std::int32_t>(uiState.stripItems.size());
    uiState.stripItems.push_back(std::move(item));
    stripCameras.push_back(entry.index);
    if (!entry.group.empty()) {
      bool known = false;
      // Groups are listed by first appearance and counted over the whole strip, even when their
      // cameras are not adjacent. Items in groups A, B, A give A position 0 with count 2 and B
      // position 1 with count 1.
      for (UiCameraGroup& group : uiState.cameraGroups) {
        if (group.name == entry.group) {
          ++group.count;
          known = true;
        }
      }
      if (!known) uiState.cameraGroups.push_back(UiCameraGroup{entry.group, position, 1});
    }
  }
}

// Also closes the video panel and empties the camera path, whose camera entries belong to the
// former project.
void PlayerApp::publishPlayerFeatures(const k3pkg::Manifest& manifest) {
  // The values are assigned by position, so their order must match the member order of
  // PlayerFeatures.
  playerFeatures = PlayerFeatures{manifest.saveCamera, manifest.focalLength, manifest.verticalCorrection,
                                  manifest.video, manifest.moveSun};
  uiState.canSaveViews = playerFeatures.saveCamera;
  uiState.focalWidget = playerFeatures.focalLength;
  uiState.verticalCorrectionWidget = playerFeatures.verticalCorrection;
  uiState.videoEnabled = playerFeatures.video;
  localInput.focalDragEnabled = playerFeatures.focalLength;
  uiState.videoPanelOpen = false;
  uiState.previewShown = false;
  uiState.pathCameras.clear();
  uiState.pathSeconds.clear();
  uiState.videoMessage.clear();
  std::cout << "PLAYER FEATURES saveCamera=" + player_app_ready_local::flag(playerFeatures.saveCamera) +
                   " focalLength=" + player_app_ready_local::flag(playerFeatures.focalLength) +
                   " verticalCorrection=" + player_app_ready_local::flag(playerFeatures.verticalCorrection) +
                   " video=" + player_app_ready_local::flag(playerFeatures.video) + " moveSun=" + player_app_ready_local::flag(playerFeatures.moveSun) + "\n"
            << std::flush;
  const auto g = [](double v) { return platform::formatGeneral(v, 6); };
  // Runs after placeSunFromProject, so the logged angles are the computed ones when geolocation is
  // on.
  std::cout << "PLAYER SUN published azimuth=" + g(lighting.sunAzimuth) + " elevation=" + g(lighting.sunElevation) +
                   " intensity=" + g(lighting.sunIntensity) + " sky_mode=" + g(lighting.skyMode) +
                   " available=" + player_app_ready_local::flag(sunIsMovable()) + "\n"
            << std::flush;
}

// Runs for reloads too, so movement speed and bounds are derived anew from each renderer.
void PlayerApp::placeSceneNavigation() {
  if (renderer) {
    const float diagonal = renderer->sceneInstances.boundsDiagonal();
    if (std::isfinite(diagonal) && diagonal > 0.0f) {
      // The speed crosses the scene's diagonal in 30 units of time, within limits: a diagonal of
      // 60 gives 2, a diagonal of 1 is raised to 0.1 and one of 6000 is cut to 100. An empty or
      // non-finite extent keeps the former speed.
      const float speed = diagonal / 30.0f;
      navigation.speed = speed < 0.1f ? 0.1f : (speed > 100.0f ? 100.0f : speed);
    }
  }
  navigation.renderWidth = renderWidth;

  // Reset first, so that if no bounds can be found below, the framing does not keep those of the
  // former scene.
  framing = SceneFraming{};
  const std::string legacy = platform::environmentString("K3_NAV_LEGACY", 17, platform::EnvUnits::bytes);
  navigation.legacyNavigation = !legacy.empty() && legacy[0] == '1';
  const std::string navLog = platform::environmentString("K3_NAV_LOG", 17, platform::EnvUnits::bytes);
  // The two switches read differently: legacy navigation needs a value starting with 1, while the
  // log is on for any non-empty value not starting with 0. "yes" therefore turns on only the log.
  navigation.navigationLog = !navLog.empty() && navLog[0] != '0';

  if (renderer) {
    std::array<float, 3> minimum{};
    std::array<float, 3> maximum{};
    if (renderer->instanceBounds({InstanceRange{0, renderer->instanceCount()}}, true, minimum, maximum)) {
      framing.boundsMin = minimum;
      framing.boundsMax = maximum;
      navigation.boundsMin = minimum;
      navigation.boundsMax = maximum;
    }
  }
}

// Passes the working lists, not the published ones, so a rebuilt renderer shows the edits made
// before the reload.
void PlayerApp::handSceneEdits() {
  if (renderer) {
    // The member itself must be passed, not a copy: handLightOverrides compares addresses to tell
    // whether a refused entry's number already refers to the current list.
    handLightOverrides(lightOverrides);
    handMaterialOverrides(materialOverrides);
    if (!project.userLights.empty()) {
      // Lights the renderer refuses are logged and left out; the scene still opens.
      try {
        renderer->setViewerLights(project.userLights, false);
      } catch (const std::exception& e) {
        std::cout << std::string("PLAYER user lights skipped: ") + platform::logSafe(e.what()) + "\n" << std::flush;
      }
    }
    if (!hiddenObjects.empty()) applyHiddenObjects(hiddenObjects);
    renderer->setExposureMeterEnabled(project.autoExposure);
  }
}

// The camera saved by changeResolution comes first, then the start option, then the home camera,
// and last the project's own camera.
void PlayerApp::chooseStartCamera() {
  if (restoreCamera) {
    navigation.camera = *restoreCamera;
    lighting.fieldOfView = restoreFieldOfView;
    // Cleared after use, so a later package does not open at the view saved for this one.
    restoreCamera.reset();
  } else {
    bool chosen = false;
    if (!options.camera.empty()) {
      const std::string wanted = std::move(options.camera);
      // The option serves one scene only. The explicit clear is needed because a moved-from string
      // has no guaranteed content.
      options.camera.clear();
      std::int32_t index = -1;
      const std::int64_t number = player_app_ready_local::wholeNumber(wanted);
      // A number means a position in the strip, not a project index: if the strip holds cameras 0
      // and 2, "1" selects camera 2. A number beyond the strip goes on to the name search, so a
      // camera named "2024" can still be found.
      if (number >= 0 && static_cast<std::uint64_t>(number) < stripCameras.size()) {
        index = stripCameras[static_cast<std::size_t>(number)];
      } else {
        for (std::size_t i = 0; i < project.cameras.size(); ++i) {
          // The search runs to the end, so the last of several equal names wins. It covers all
          // project cameras, including those the strip leaves out.
          if (platform::equalsIgnoreCase(project.cameras[i].name, wanted)) index = static_cast<std::int32_t>(i);
        }
      }
      if (index < 0) {
        std::cout << "PLAYER --camera " + platform::logSafe(wanted) + " not found; using the home camera\n"
                  << std::flush;
      } else {
        selectCamera(index, "start");
        chosen = true;
      }
    }
    // Also reached when the requested camera was not found.
    if (!chosen) {
      const std::int32_t home = findHomeCamera();
      if (home >= 0) {
        selectCamera(home, "start");
      } else {
        navigation.camera = project.camera;
        navigation.camera.explicitVectors = false;
      }
    }
  }
}

void PlayerApp::announceSceneReady(const LoadJob& job) {
  uiState.displayWidth = renderWidth;
  uiState.displayHeight = renderHeight;
  uiState.displayQuality = quality;
  uiState.progressText = "Preparing the first image";
  uiState.progress = -1.0;
  // The scene is loaded but no image of it has been drawn yet; the frame counters and times below
  // are reset for the same reason.
  firstFramePending = true;
  // Frame numbers and scene time count from the new scene on (files of a capture start again at 1).
  sceneFrameIndex = 0;
  sceneSeconds = 0.0;
  firstFrameShownTime = SteadyTime{};
  firstFrameDrawnTime = SteadyTime{};

  // Counted from launchLoad, so it covers the thread's work and the hand-over steps before this
  // one.
  const double loadSeconds = std::chrono::duration<double>(platform::steadyNow() - loadStartTime).count();
  const double packageSeconds = openedPackage ? openedPackage->prepareSeconds : 0.0;
  const bool cacheHit = openedPackage && openedPackage->cacheHit;
  const std::string qualityName = qualityPreset(quality).name;
  std::cout << "PLAYER READY width=" + platform::formatInt(renderWidth) + " height=" + platform::formatInt(renderHeight) +
                   " quality=" + qualityName + " load_seconds=" + platform::formatFixed(loadSeconds, 2) +
                   " package_seconds=" + platform::formatFixed(packageSeconds, 2) +
                   " asset_seconds=" + platform::formatFixed(job.assetSeconds, 2) +
                   " renderer_seconds=" + platform::formatFixed(job.rendererSeconds, 2) +
                   " cache_hit=" + player_app_ready_local::flag(cacheHit) + " visibility=" + player_app_ready_local::flag(sceneVisibility) + "\n"
            << std::flush;
  // The mood count leaves out the "As published" entry; the test for an empty list keeps the
  // unsigned subtraction from wrapping around.
  writeEvent(eventLog, "scene_ready",
             {EventField::fromNumber("load_seconds", loadSeconds),
              EventField::fromNumber("asset_seconds", job.assetSeconds),
              EventField::fromNumber("renderer_seconds", job.rendererSeconds),
              EventField::fromInt("width", renderWidth), EventField::fromInt("height", renderHeight),
              EventField::fromText("quality", qualityName),
              EventField::fromInt("cameras", static_cast<std::int64_t>(uiState.stripItems.size())),
              EventField::fromInt("moods", static_cast<std::int64_t>(uiState.moodNames.empty()
                                                                           ? 0
                                                                           : uiState.moodNames.size() - 1))});
}

}  // namespace player
