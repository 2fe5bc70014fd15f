/*
 * Turns the text of a project document into a filled ProjectSettings, or ends with an exception at
 * the first refused value. readProjectFile checks and loads the file, and parseStudioProject then
 * passes the parsed root through section readers that write into one shared settings object.
 * Sections that are absent mostly leave the defaults of that object in place. The order of the
 * readers matters where one builds on another: the exposure start overrides lighting and viewport
 * values read before it, and photometric file paths are resolved once the user lights exist.
 */
#include "documents/project_document.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "timeline/timeline_reader.h"
#include "documents/camera_json.h"
#include "documents/clippers_json.h"
#include "documents/json_access.h"
#include "documents/lighting_json.h"
#include "documents/material_json.h"
#include "documents/object_lists_json.h"
#include "documents/render_queue_json.h"
#include "documents/scene_states_json.h"
#include "documents/viewer_lights_json.h"
#include "platform/files.h"
#include "platform/text.h"

using platform::Json;
namespace fs = std::filesystem;

namespace {
namespace project_document_local {

constexpr std::size_t kMaxCameraGroups = 256;
constexpr std::size_t kMaxSceneStates = 256;
constexpr std::size_t kMaxRenderCameraExclusions = 1024;

// Paths inside the document may use '\' as a separator.
fs::path documentPath(std::string_view text) {
  std::string path(text);
  std::replace(path.begin(), path.end(), '\\', '/');
  return fs::path(path);
}

// A string that must be one of the names; the position of the name in the list.
template <std::size_t N>
int choice(std::string_view value, const std::string_view (&names)[N], std::string_view message) {
  // The match is exact and case-sensitive, and the position becomes the stored number: "high" in
  // {"low", "medium", "high"} gives 2. Reordering a list therefore changes the meaning of stored
  // values. No return is needed after the loop because refuse never returns.
  for (std::size_t i = 0; i < N; ++i) {
    if (value == names[i]) return static_cast<int>(i);
  }
  refuse(message);
}

// Runs a section reader and rewraps whatever it raises as "<prefix><message>".
template <typename F>
auto rewrapped(std::string_view prefix, F&& read) {
  // The prefix tells the user which section failed. JsonError has its own handler because its text
  // comes from message(), not what(); both kinds leave here as a std::runtime_error.
  try {
    return read();
  } catch (const platform::JsonError& e) {
    refuse(std::string(prefix) + e.message());
  } catch (const std::exception& e) {
    refuse(std::string(prefix) + e.what());
  }
}

void readScene(const Json& root, const fs::path& projectPath, ProjectSettings& settings) {
  fs::path scene = documentPath(platform::getString(root, "scene"));
  // A relative scene path is anchored at the project's folder, not the current one:
  // "cache/room.bin" in /jobs/a.json means /jobs/cache/room.bin.
  if (!scene.is_absolute()) scene = projectPath.parent_path() / scene;
  scene = fs::absolute(scene).lexically_normal();
  std::error_code error;
  // The overload with an error code does not throw, so a path whose status cannot be read ends in
  // the same explanatory refusal as a missing file.
  if (!fs::is_regular_file(scene, error)) {
    refuse("Project scene cache is missing: " + scene.string() + " (named by the project " + projectPath.string() +
           "; export the scene again)");
  }
  settings.scenePath = scene.string();
}

void readOpeningCamera(const Json& root, ProjectSettings& settings) {
  const Json* camera = platform::findValue(root, "camera");
  if (camera == nullptr || !camera->is_object()) {
    settings.frameSceneOnLoad = true;
  } else if (platform::hasKey(*camera, "frameScene") && !platform::hasKey(*camera, "focus") &&
             !platform::hasKey(*camera, "eye")) {
    settings.frameSceneOnLoad = true;
  } else {
    settings.camera = readCameraState(*camera);
  }
}

void readCameras(const Json& root, ProjectSettings& settings) {
  if (const Json* cameras = platform::findArray(root, "cameras")) {
    // The count is checked before the first element is read, so an oversized list is refused
    // without decoding its bookmarks.
    if (cameras->size() > kMaxCameraBookmarks) refuse("Too many camera bookmarks");
    for (const Json& element : *cameras) {
      settings.cameras.push_back(readCameraBookmark(element, ThumbnailRule::refuseInvalid));
    }
  }
  if (const Json* groups = platform::findArray(root, "cameraGroups")) {
    if (groups->size() > kMaxCameraGroups) refuse("Too many camera groups");
    for (const Json& element : *groups) settings.cameraGroups.push_back(readCameraGroup(element, settings.cameraGroups));
  }
  // Groups that bookmarks name but the list lacks are added in bookmark order.
  for (const CameraBookmark& camera : settings.cameras) {
    // The list grows inside this loop, so a group named by several bookmarks is added once. Case
    // is ignored: "Hall" followed by "hall" yields one group spelled "Hall".
    if (camera.group.empty() || containsIgnoreCase(settings.cameraGroups, camera.group)) continue;
    CameraGroup group;
    group.name = camera.group;
    settings.cameraGroups.push_back(std::move(group));
  }
}

void readRenderCameras(const Json& root, ProjectSettings& settings) {
  const Json* block = platform::findObject(root, "renderCameras");
  if (block == nullptr) return;
  RenderCameras& cameras = settings.renderCameras;
  std::string source = platform::getString(*block, "source", "current");
  if (source == "all") {
    cameras.mode = 1;
  } else if (source == "group") {
    cameras.group = readGroupName(*block, "group");
    // A group source with an empty name falls back to the current camera, so mode 2 always comes
    // with a group name.
    cameras.mode = cameras.group.empty() ? 0 : 2;
  } else if (source == "current") {
    cameras.mode = 0;
  } else {
    refuse("Invalid render camera source");
  }
  const Json* exclude = platform::findValue(*block, "exclude");
  if (exclude == nullptr) return;
  if (!exclude->is_array()) refuse("Invalid render camera exclusion");
  for (const Json& element : *exclude) {
    // The size is tested before the append: the 1024th name is accepted and the 1025th refused. A
    // wrong element type gives the same message.
    if (!element.is_string() || cameras.exclusions.size() >= kMaxRenderCameraExclusions) {
      refuse("Invalid render camera exclusion");
    }
    std::string name = element.get<std::string>();
    if (name.empty() || textLength(name) > kMaxNameLength) refuse("Invalid render camera exclusion");
    cameras.exclusions.push_back(std::move(name));
  }
}

void resolveIesPaths(const fs::path& projectPath, ProjectSettings& settings) {
  // The project folder is worked out at the first relative path and then reused, so a project
  // without relative light files needs no lookup.
  fs::path folder;
  bool folderKnown = false;
  for (ViewerLight& light : settings.userLights) {
    if (light.iesFile.empty()) continue;
    fs::path ies = documentPath(light.iesFile);
    // An absolute path is left exactly as the document spells it; relative ones are rewritten
    // against the project folder.
    if (ies.is_absolute()) continue;
    if (!folderKnown) {
      folder = fs::absolute(projectPath).parent_path();
      folderKnown = true;
    }
    light.iesFile = (folder / ies).lexically_normal().string();
  }
}

void readViewportKeys(const Json& root, ProjectSettings& settings) {
  if (auto performance = platform::findNumber(root, "viewportPerformance")) {
    // A number other than 1 or 2 selects 0, whereas a missing key keeps the default of 1.
    settings.viewportPerformance = *performance == 1.0 ? 1 : (*performance == 2.0 ? 2 : 0);
  }
  settings.viewportVsync = platform::getBool(root, "viewportVsync", settings.viewportVsync);
  // Just the exact word "bilinear" turns the upscaler off, and below just "none" turns the final
  // denoiser off. Unknown names leave these features on and are not refused.
  if (auto upscaler = platform::findString(root, "viewportUpscaler")) settings.viewportUpscaler = *upscaler != "bilinear";
  if (auto denoiser = platform::findString(root, "finalDenoiser")) settings.finalDenoiser = *denoiser != "none";
  settings.autoExposure = platform::getBool(root, "autoExposure", settings.autoExposure);
  // Both parsers report bad text as std::invalid_argument; catching it here adds the context that
  // their own message lacks.
  try {
    if (auto elements = platform::findString(root, "hqElements")) settings.hqElements = parseRenderElements(*elements);
    if (auto output = platform::findString(root, "renderOutput")) settings.renderOutput = parseOutputOptions(*output);
  } catch (const std::invalid_argument& e) {
    refuse(std::string("Invalid render output settings: ") + e.what());
  }
  if (auto mode = platform::findString(root, "viewportDenoiserMode")) {
    // Unknown modes select 0 and do not end the read.
    settings.viewportDenoiserMode = *mode == "dlss-rr" ? 1 : (*mode == "nrd" ? 2 : 0);
  }
  if (auto quality = platform::findString(root, "viewportDlssQuality")) {
    static constexpr std::string_view kQualities[] = {"dlaa", "quality", "balanced", "performance",
                                                      "ultra-performance"};
    // The reset makes an unknown name end as -1, while a known one stores its position, so
    // "balanced" gives 2.
    settings.viewportDlssQuality = -1;
    for (int i = 0; i < 5; ++i) {
      if (*quality == kQualities[i]) settings.viewportDlssQuality = i;
    }
  }
  settings.interactiveResolution = platform::getString(root, "interactiveResolution", settings.interactiveResolution);
  settings.cameraClipping = platform::getBool(root, "cameraClipping", settings.cameraClipping);
  if (const Json* caustics = platform::findObject(root, "caustics")) {
    settings.caustics.enabled = platform::getBool(*caustics, "enabled", false);
    static constexpr std::string_view kLevels[] = {"low", "medium", "high"};
    // Unlike the viewport names above, an unknown quality ends the read. A caustics object without
    // the key gets "medium", stored as 1.
    settings.caustics.quality = choice(platform::getString(*caustics, "quality", "medium"), kLevels,
                                       "Invalid caustics quality");
  }
}

void readClippersAndOutput(const Json& root, ProjectSettings& settings) {
  for (std::string_view key : {"clippers", "clipper"}) {
    const Json* value = platform::findValue(root, key);
    // The plural key is tried first. The singular one is used when the plural is absent or yielded
    // no clippers, so an empty "clippers" list does not hide a "clipper" value.
    if (value == nullptr || !settings.clippers.empty()) continue;
    settings.clippers = rewrapped("Invalid clipper: ", [&] { return readClippers(*value); });
  }
  if (const Json* plane = platform::findValue(root, "sectionPlane")) {
    settings.sectionPlane = rewrapped("Invalid sectionPlane: ", [&] { return readClipper(*plane); });
    // The fixed name replaces whatever name the document gave the plane.
    settings.sectionPlane.name = "viewer:section";
  }
  readOutputSize(root, settings.outputWidth, settings.outputHeight);
  settings.outputAspect = platform::getString(root, "outputAspect", "");
  if (textLength(settings.outputAspect) > 32) refuse("Invalid outputAspect");
  settings.outputAspectLock = platform::getBool(root, "outputAspectLock", false);
  if (platform::hasKey(root, "outputAspectRatio")) {
    double ratio = platform::getNumber(root, "outputAspectRatio");
    // The limits lie just outside 1/512 (0.001953125) and 512, so those two ratios pass even with
    // a little rounding error in the stored number.
    if (!inRangeExact(ratio, 0.001953124, 512.000000001)) refuse("Invalid outputAspectRatio");
    settings.outputAspectRatio = ratio;
  }
  if (platform::hasKey(root, "environmentSource")) {
    settings.environmentSource = platform::getString(root, "environmentSource", "");
    if (textLength(settings.environmentSource) > 16) refuse("Invalid environmentSource");
  }
}

// Must run after the lighting section and readViewportKeys, because it overwrites exposure,
// balance and autoExposure with the chosen starting point. Run earlier, its results would be
// replaced by the document's own values.
void applyExposureStart(const Json& root, ProjectSettings& settings) {
  if (const Json* host = platform::findObject(root, "hostExposure")) {
    HostExposure& exposure = settings.hostExposure;
    exposure.multiplier = readRangedNumber(*host, "multiplier", 1.0, 1e-9, 1e9);
    // A missing ev is derived from the multiplier just read: 8 gives 3. The largest nominal
    // multiplier, 1e9, gives about 29.9 and so stays inside the limit of 40.
    exposure.ev = readRangedNumber(*host, "ev", std::log2(exposure.multiplier), -40.0, 40.0);
    exposure.source = platform::getString(*host, "source", "");
    if (textLength(exposure.source) > 256) refuse("Host exposure source is too long");
    exposure.present = true;
  }
  settings.useHostExposure = platform::getBool(root, "useHostExposure", settings.useHostExposure);
  settings.interiorScene = platform::getBool(root, "interiorScene", settings.interiorScene);
  // Without this key the exposure values read from the document stand, and exposureStartApplied
  // stays false.
  if (!platform::hasKey(root, "startExposure")) return;

  std::string rule = platform::getString(root, "startExposure", "");
  if (rule != "reference" && rule != "host") refuse("Invalid startExposure");
  const HostExposure& host = settings.hostExposure;
  // A "host" rule without a host exposure block takes the reference branch below.
  bool useHost = rule == "host" && host.present && std::isfinite(host.ev);
  const Json* lightingObject = platform::findValue(root, "lighting");
  // The raw object is asked for the key because the parsed record cannot tell a balance the
  // document stated from a default. A stated balance is kept in both branches.
  bool keepBalance = lightingObject != nullptr && lightingObject->is_object() &&
                     platform::hasKey(*lightingObject, "daylightBalance");
  LightingSettings& lighting = settings.lighting;
  lighting.exposureMode = 0.0f;
  if (useHost) {
    // The host value may reach 40 in either direction, but the lighting exposure is held to 16: an
    // ev of 20 starts at 16.
    lighting.exposure = std::clamp(host.ev, -16.0f, 16.0f);
    if (!keepBalance) lighting.daylightBalance = 0.0f;
  } else {
    lighting.exposure = 0.11728858947753906f;
    if (!keepBalance) {
      // Clamping and rounding reduce the mode to exactly 0, 1 or 2, which makes the equality tests
      // below reliable; 1.6 counts as 2.
      float sky = std::round(std::clamp(lighting.skyMode, 0.0f, 2.0f));
      if (sky == 2.0f) {
        lighting.daylightBalance = 0.0f;
      } else if (lighting.physicalSunSky < 0.5f) {
        // This is the negative of the exposure set above, so the two cancel. With physicalSunSky
        // at 1 and sky mode 0, a positive sunIntensity gives -5 instead, and an intensity of 0
        // comes back to this value.
        lighting.daylightBalance = -0.11728859f;
      } else if (sky == 1.0f || lighting.sunIntensity > 0.0f) {
        lighting.daylightBalance = -5.0f;
      } else {
        lighting.daylightBalance = -0.11728859f;
      }
    }
  }
  // Replaces the useHostExposure flag read earlier: a "reference" rule clears it even when the
  // document set it to true.
  settings.useHostExposure = rule == "host" && host.present;
  settings.autoExposure = false;
  settings.exposureStartApplied = true;
  // The ev100 figure falls as exposure rises; the reference start prints about 8.5. The line is
  // assembled first and written in one insertion, then flushed so that it appears at once.
  std::string line = "EXPOSURE START rule=" + rule + " exposure=" + platform::formatGeneral(lighting.exposure) +
                     " ev100=" + platform::formatGeneral(8.617289 - lighting.exposure) +
                     " balance=" + platform::formatGeneral(lighting.daylightBalance) +
                     " host_present=" + (host.present ? "1" : "0") + " host_ev=" + platform::formatGeneral(host.ev) +
                     "\n";
  std::cout << line << std::flush;
}

void readStates(const Json& root, ProjectSettings& settings) {
  if (const Json* sun = platform::findObject(root, "sunLocation")) readSunLocation(*sun, settings.sunLocation);
  settings.cameraEnvironments = platform::getBool(root, "cameraEnvironments", settings.cameraEnvironments);
  if (const Json* states = platform::findArray(root, "sceneStates")) {
    if (states->size() > kMaxSceneStates) refuse("Too many scene states");
    for (const Json& element : *states) {
      SceneState state = readSceneState(platform::asObject(element));
      // Names must be unique and are compared exactly, so "Day" and "day" may coexist. Comparing
      // against each earlier state stays cheap at no more than 256 entries.
      for (const SceneState& earlier : settings.sceneStates) {
        if (earlier.name == state.name) refuse("Duplicate scene state name");
      }
      settings.sceneStates.push_back(std::move(state));
    }
    double active = platform::getNumber(root, "activeSceneState", -1.0);
    // An unusable index is ignored, not refused. With three states, 2 is accepted, while 3, 1.5
    // and -1 leave the default of -1. The checks come before the cast so that it receives a whole
    // number in range.
    if (std::isfinite(active) && active == std::floor(active) && active >= 0.0 &&
        active < static_cast<double>(settings.sceneStates.size())) {
      settings.activeSceneState = static_cast<std::int32_t>(active);
    }
  }
  if (const Json* sets = platform::findObject(root, "stateSets")) settings.stateSets = readSceneStateSets(*sets);
  // Needs both the states and the sets, so it follows their reads; it also runs when the document
  // has no stateSets.
  normalizeSceneStates(settings.stateSets, settings.sceneStates);
  if (const Json* transition = platform::findObject(root, "stateTransition")) {
    double seconds = platform::getNumber(*transition, "seconds", 0.5);
    if (!inRangeExact(seconds, 0.0, 10.0)) refuse("Invalid stateTransition seconds");
    static constexpr std::string_view kCurves[] = {"smooth", "linear", "easeIn", "easeOut"};
    int curve = choice(platform::getString(*transition, "curve", "smooth"), kCurves, "Invalid stateTransition curve");
    // The position in kCurves is the stored curve number, so "easeIn" gives 2. Without a
    // stateTransition object the optional stays empty, which differs from a transition with
    // default values.
    settings.stateTransition = StateTransition{static_cast<float>(seconds), static_cast<std::uint8_t>(curve)};
  }
}

void readAnimationAndMotionBlur(const Json& root, ProjectSettings& settings) {
  // The timeline reader takes the animation as text of its own; its refusals end the project read.
  if (const Json* animation = platform::findObject(root, "animation")) {
    settings.timeline = readTimeline(platform::serializeJson(*animation));
  }
  if (const Json* blur = platform::findObject(root, "motionBlur")) {
    MotionBlurSettings& motion = settings.motionBlur;
    motion.enabled = platform::getBool(*blur, "enabled", false);
    motion.exposure = readMotionBlurNumber(*blur, "exposure", 1.0 / 60.0, 0.00001, 1.0);
    motion.useCameraShutter = platform::getBool(*blur, "useCameraShutter", false);
    motion.intervalCenter = readMotionBlurNumber(*blur, "intervalCenter", 0.0, -1.0, 1.0);
    // The range check comes before the cast, which then cannot overflow; a fraction is cut off, so
    // 2.9 steps become 2.
    motion.steps = static_cast<std::int32_t>(readMotionBlurNumber(*blur, "steps", 0.0, 0.0, 64.0));
  }
}

}  // namespace project_document_local
}  // namespace

double readMotionBlurNumber(const Json& object, std::string_view key, double fallback, double minimum, double maximum) {
  double value = platform::getNumber(object, key, fallback);
  // The fallback passes through the same check as a stored number, so a caller must supply one
  // inside its own range.
  if (!inRangeExact(value, minimum, maximum)) refuse("Invalid motion blur setting");
  return value;
}

ProjectSettings parseStudioProject(std::string_view bytes, const fs::path& projectPath) {
  // The limit is repeated here because this function can be called with bytes that did not come
  // through readProjectFile.
  if (bytes.size() > kMaxProjectFileBytes) refuse("Project file exceeds 32 megabytes: " + projectPath.string());
  // Skips a UTF-8 byte order mark, so the parser starts at the JSON text itself.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  Json root = platform::parseJsonObject(bytes);

  double version = platform::getNumber(root, "version");
  if (platform::getString(root, "format") != "MerrowStudio") refuse("Unsupported project format");
  if (version != 1.0 && version != 2.0) refuse("Unsupported project format");

  ProjectSettings settings;
  // The scene comes first, so a project whose scene file is missing fails before the other
  // sections are read.
  project_document_local::readScene(root, projectPath, settings);
  project_document_local::readOpeningCamera(root, settings);

  const Json* lighting = platform::findValue(root, "lighting");
  // An absent section is read as an empty object, which lets one call cover both cases. Binding to
  // a const reference keeps a temporary made here alive until the function ends.
  const Json& lightingObject = lighting != nullptr ? platform::asObject(*lighting) : platform::jsonObject();
  settings.lighting = readLightingSettings(lightingObject);
  // Recorded separately because the parsed lighting no longer shows whether the key was present.
  settings.lightingHasBloomKey = platform::hasKey(lightingObject, "bloomEnabled");
  settings.viewportDenoiser = platform::getBool(root, "viewportDenoiser", settings.viewportDenoiser);
  if (const Json* queue = platform::findArray(root, "renderQueue")) settings.renderQueue = readRenderQueue(*queue, projectPath);

  project_document_local::readCameras(root, settings);
  project_document_local::readRenderCameras(root, settings);

  if (const Json* list = platform::findArray(root, "materials")) settings.materials = readMaterialOverrides(*list);
  if (const Json* list = platform::findArray(root, "viewerMaterials")) settings.viewerMaterials = readViewerMaterials(*list);
  if (const Json* list = platform::findArray(root, "materialAssignments")) {
    settings.materialAssignments = readMaterialAssignments(*list);
  }
  if (const Json* clay = platform::findObject(root, "clay")) settings.clay = readClaySettings(*clay);
  if (const Json* objects = platform::findObject(root, "objects")) {
    ObjectsSection section = readObjectsSection(*objects);
    settings.hiddenObjects = std::move(section.hiddenObjects);
    settings.deletedObjects = std::move(section.deletedObjects);
    settings.objectNames = std::move(section.objectNames);
  }
  if (const Json* transforms = platform::findObject(root, "transforms")) settings.transforms = readTransformSet(*transforms);
  if (const Json* list = platform::findArray(root, "lights")) settings.lights = readLightOverrides(*list);
  if (const Json* list = platform::findArray(root, "userLights")) settings.userLights = readViewerLights(*list);
  // Has to follow the read of userLights, whose file names it rewrites in place.
  project_document_local::resolveIesPaths(projectPath, settings);

  project_document_local::readViewportKeys(root, settings);
  project_document_local::readClippersAndOutput(root, settings);
  project_document_local::applyExposureStart(root, settings);
  project_document_local::readStates(root, settings);
  project_document_local::readAnimationAndMotionBlur(root, settings);
  settings.projectFilePath = fs::absolute(projectPath).string();
  return settings;
}

ProjectSettings readProjectFile(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  // A missing file or a missing folder on the way is "not found"; any other failure is reported.
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    throw fs::filesystem_error("status", path, error);
  }
  if (!fs::is_regular_file(status)) refuse("Cannot open project: " + path.string() + " (file not found)");
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  std::uintmax_t size = fs::file_size(path);
  if (size > kMaxProjectFileBytes) refuse("Project file exceeds 32 megabytes: " + path.string());

  int openError = 0;
  std::optional<platform::File> file = platform::File::tryOpen(path, platform::File::Mode::read, openError);
  if (!file) refuse("Cannot open project: " + path.string());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // Cuts the buffer to the count readAt returned; if the file has shrunk since its size was taken,
  // no zero bytes trail the JSON text.
  bytes.resize(file->readAt(0, bytes.data(), bytes.size()));
  return parseStudioProject(bytes, path);
}
