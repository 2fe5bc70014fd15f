// The camera, mood, walk and view services that the scene hand-over and the frame loop call. The
// walk, pick, wheel-settling, saved-view and hidden-object work arrives with navigation; here each
// service does what it can without it.

#include <cmath>
#include <iostream>

#include "app/player_app.h"
#include "platform/text.h"

namespace player {

void PlayerApp::selectCamera(std::int32_t index, const std::string& source) {
  if (index < 0 || static_cast<std::size_t>(index) >= project.cameras.size() || !renderer) return;
  const CameraBookmark& bookmark = project.cameras[static_cast<std::size_t>(index)];
  navigation.camera = bookmark.view;
  lighting.fieldOfView = bookmark.fieldOfView;
  navigation.fieldOfView = bookmark.fieldOfView;
  panoramaViewing = bookmark.hasLens && bookmark.lens.panoramaMode >= 0.5f;
  if (panoramaViewing) {
    panoramaFieldOfView = 80.0f;
    uiState.statusLine = "360 view: drag to look around, mouse wheel to zoom";
  }
  uiState.currentStrip = -1;
  for (std::size_t i = 0; i < stripCameras.size(); ++i) {
    if (stripCameras[i] == index) {
      uiState.currentStrip = static_cast<std::int32_t>(i);
      break;
    }
  }
  freeViewStarted = false;
  sunBaselineAzimuth = lighting.sunAzimuth;
  sunBaselineElevation = lighting.sunElevation;
  std::cout << "PLAYER CAMERA index=" + platform::formatInt(index) + " name=" + platform::logSafe(bookmark.name) +
                   " source=" + platform::logSafe(source) + "\n"
            << std::flush;
  writeEvent(eventLog, "camera",
             {EventField::fromInt("index", index), EventField::fromText("name", bookmark.name),
              EventField::fromText("source", source)});
}

std::int32_t PlayerApp::findHomeCamera() const {
  // The manifest's home camera is a position in its camera list; the entry names the project camera.
  if (openedPackage) {
    const k3pkg::Manifest& manifest = openedPackage->manifest;
    if (manifest.homeCamera >= 0 && static_cast<std::size_t>(manifest.homeCamera) < manifest.cameras.size()) {
      return manifest.cameras[static_cast<std::size_t>(manifest.homeCamera)].index;
    }
  }
  for (std::size_t i = 0; i < project.cameras.size(); ++i) {
    if (project.cameras[i].name.rfind("[Home]", 0) == 0) return static_cast<std::int32_t>(i);
  }
  return -1;
}

bool PlayerApp::sunIsMovable() const {
  if (!renderer || !openedPackage || !playerFeatures.moveSun) return false;
  const float sky = lighting.skyMode < 0.0f ? 0.0f : (lighting.skyMode > 2.0f ? 2.0f : lighting.skyMode);
  return lighting.sunIntensity > 0.0f || std::lround(sky) == 1;
}

// No lighting transition is started before moods and camera blends exist, so the frame's lighting
// is the lighting itself.
void PlayerApp::finishMoodTransition(LightingSettings& frame) { frame = lighting; }

void PlayerApp::loadSavedViews() {}
void PlayerApp::applyPickResults() {}
void PlayerApp::settleWheelZoom(double) {}
void PlayerApp::stepVideoExport() {}
void PlayerApp::captureViewThumbnail() {}

}  // namespace player
