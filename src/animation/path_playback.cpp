#include <algorithm>
#include <iostream>
#include <string>

#include "app/player_app.h"
#include "platform/text.h"

namespace player {

void PlayerApp::stopPathPlayback(const std::string& reason) {
  if (!previewPlaying) return;
  previewPlaying = false;
  uiState.previewShown = false;
  std::cout << "PLAYER VIDEO PLAY END at=" + platform::formatGeneral(previewSeconds, 6) + " reason=" +
                   platform::logSafe(reason) + "\n"
            << std::flush;
  if (window) window->layout();
}

// The export's own frame step comes with the video export; the preview plays the path to its end.
void PlayerApp::stepPathPlayback(double timeStep) {
  if (videoExport || !previewPlaying) return;
  previewSeconds += timeStep;
  const double end = previewTimeline.shots.size() >= 2 ? timelineDurationSeconds(previewTimeline) : 0.0;
  if (previewTimeline.shots.empty()) {
    stopPathPlayback("end");
    return;
  }
  const ShotView view = evaluateTimelineCamera(previewTimeline, std::min(end, previewSeconds));
  CameraState& current = camera();
  current.azimuth = view.azimuth;
  current.elevation = view.elevation;
  current.distance = view.distance;
  current.focus = view.focus;
  current.roll = view.roll;
  current.explicitVectors = view.explicitVectors;
  current.eye = view.eye;
  current.forward = view.forward;
  current.up = view.up;
  lighting.fieldOfView = view.fieldOfView;
  if (end <= previewSeconds) stopPathPlayback("end");
}

Timeline PlayerApp::buildCameraPathTimeline() const {
  std::vector<TimelineShot> views;
  std::vector<double> seconds;
  for (std::size_t i = 0; i < uiState.pathCameras.size(); ++i) {
    const std::int32_t position = uiState.pathCameras[i];
    if (position < 0 || static_cast<std::size_t>(position) >= stripCameras.size()) continue;
    const std::int32_t cameraIndex = stripCameras[static_cast<std::size_t>(position)];
    if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= project.cameras.size()) continue;
    const CameraBookmark& bookmark = project.cameras[static_cast<std::size_t>(cameraIndex)];
    TimelineShot view;
    view.name = bookmark.name;
    const CameraState& pose = bookmark.view;
    view.view.azimuth = pose.azimuth;
    view.view.elevation = pose.elevation;
    view.view.distance = pose.distance;
    view.view.focus = pose.focus;
    view.view.roll = pose.roll;
    view.view.fieldOfView = bookmark.fieldOfView;
    view.view.explicitVectors = false;  // the orbit values govern
    view.view.eye = pose.eye;
    view.view.forward = pose.forward;
    view.view.up = pose.up;
    views.push_back(std::move(view));
    seconds.push_back(i < uiState.pathSeconds.size() ? static_cast<double>(uiState.pathSeconds[i]) : 3.0);
  }
  return timelineFromCameraViews(views, seconds, 30.0);
}

void PlayerApp::onCameraPathChanged(const std::string& reason) {
  stopPathPlayback("path changed");
  uiState.videoMessage.clear();
  const Timeline timeline = buildCameraPathTimeline();
  const double seconds = timeline.shots.size() >= 2 ? timelineDurationSeconds(timeline) : 0.0;
  std::string names;
  for (std::size_t i = 0; i < uiState.pathCameras.size(); ++i) {
    const std::int32_t position = uiState.pathCameras[i];
    if (i > 0) names += ",";
    if (position >= 0 && static_cast<std::size_t>(position) < uiState.stripItems.size()) {
      names += uiState.stripItems[static_cast<std::size_t>(position)].name;
    } else {
      names += "?";
    }
  }
  std::cout << "PLAYER VIDEO PATH " + platform::logSafe(reason) +
                   " cameras=" + platform::formatUInt(uiState.pathCameras.size()) +
                   " seconds=" + platform::formatGeneral(seconds, 6) + " path=" + platform::logSafe(names) + "\n"
            << std::flush;
  if (window) window->layout();
}

}  // namespace player
