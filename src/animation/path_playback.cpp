/*
 * Plays a path of cameras on the viewer's own camera, either live or frame by frame for a video
 * export. The strip's chosen cameras become a Timeline, stepPathPlayback turns the current time or
 * frame into a pose on it, and applyTimelineCamera writes that pose into the live camera state. An
 * export takes precedence over a preview: while one exists, the preview clock stands still.
 * Editing the path ends a running preview before the new path is logged.
 */
#include <algorithm>
#include <iostream>
#include <string>

#include "animation/video_export_state.h"
#include "app/player_app.h"
#include "platform/text.h"

namespace player {
namespace {
namespace path_playback_local {

// The end of a path's timeline: 0 below two shots (a path of one camera does not move).
double pathEndSeconds(const Timeline& timeline) {
  return timeline.shots.size() >= 2 ? timelineDurationSeconds(timeline) : 0.0;
}

}  // namespace path_playback_local
}  // namespace

void PlayerApp::stopPathPlayback(const std::string& reason) {
  // A repeated stop returns here, so each run of the preview logs one END line.
  if (!previewPlaying) return;
  previewPlaying = false;
  uiState.previewShown = false;
  std::cout << "PLAYER VIDEO PLAY END at=" + platform::formatGeneral(previewSeconds, 6) + " reason=" +
                   platform::logSafe(reason) + "\n"
            << std::flush;
  if (window) window->layout();
}

// Copies the orbit values and the explicit vectors together with the flag that selects between
// them, so no part of the previous pose survives. The field of view goes to the lighting state,
// and the lens in the placed camera is not used.
void PlayerApp::applyTimelineCamera(const TimelineCamera& placed) {
  const ShotView& view = placed.view;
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
}

void PlayerApp::stepPathPlayback(double timeStep) {
  if (videoExport) {
    // The export places the camera of the frame it makes, and leaves it while samples accumulate.
    const VideoExportState& exportState = *videoExport;
    if (exportState.waits != 0) return;
    const Timeline& timeline = exportState.timeline;
    const std::int64_t frames = pathFrameCount(timeline);
    double t = 0.0;
    if (frames > 1) {
      // The last frame takes the path's exact end, because the frame count is rounded: 3.01 s at
      // 30 fps gives 91 frames, and frame 90 shows 3.01 s instead of 3.0 s.
      t = exportState.frame < frames - 1 ? static_cast<double>(exportState.frame) / timeline.fps : path_playback_local::pathEndSeconds(timeline);
    }
    applyTimelineCamera(evaluateTimelineCamera(timeline, t));
    return;
  }
  if (!previewPlaying) return;
  previewSeconds += timeStep;
  const double end = path_playback_local::pathEndSeconds(previewTimeline);
  // The time is capped and the pose applied before the stop below, so a long step still leaves the
  // camera on the final shot.
  applyTimelineCamera(evaluateTimelineCamera(previewTimeline, std::min(end, previewSeconds)));
  if (end <= previewSeconds) stopPathPlayback("end");
}

std::int64_t PlayerApp::pathFrameCount(const Timeline& timeline) const {
  const double seconds = path_playback_local::pathEndSeconds(timeline);
  if (seconds <= 0.0) return 0;
  // One more than the intervals, as both ends are frames: 3 s at 30 fps gives 91.
  return static_cast<std::int64_t>(framesAtRate(seconds, timeline.fps)) + 1;
}

Timeline PlayerApp::buildCameraPathTimeline() const {
  std::vector<NamedShotView> views;
  std::vector<double> seconds;
  for (std::size_t i = 0; i < uiState.pathCameras.size(); ++i) {
    const std::int32_t position = uiState.pathCameras[i];
    // A path entry indexes stripCameras, which in turn indexes project.cameras. An entry out of
    // range at either step is dropped together with its seconds, which keeps views and seconds
    // aligned.
    if (position < 0 || static_cast<std::size_t>(position) >= stripCameras.size()) continue;
    const std::int32_t cameraIndex = stripCameras[static_cast<std::size_t>(position)];
    if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= project.cameras.size()) continue;
    const CameraBookmark& bookmark = project.cameras[static_cast<std::size_t>(cameraIndex)];
    const CameraState& pose = bookmark.view;
    NamedShotView view;
    view.name = bookmark.name;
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
  std::string text;
  const std::size_t entries = uiState.pathCameras.size();
  for (std::size_t i = 0; i < entries; ++i) {
    const std::int32_t position = uiState.pathCameras[i];
    if (i > 0) text += ",";
    if (position >= 0 && static_cast<std::size_t>(position) < uiState.stripItems.size()) {
      text += uiState.stripItems[static_cast<std::size_t>(position)].name;
    } else {
      text += "?";
    }
    if (i + 1 < entries) {
      // Prints the seconds as entered, while the total below comes from the clamped timeline: an
      // entry of 0.2 prints 0.2 but counts as 0.5. The last camera has no transition and so prints
      // none.
      const double seconds = i < uiState.pathSeconds.size() ? uiState.pathSeconds[i] : 3.0;
      text += "(" + platform::formatGeneral(seconds, 6) + "s)";
    }
  }
  std::cout << "PLAYER VIDEO PATH " + platform::logSafe(reason) + " cameras=" + platform::formatUInt(entries) +
                   " seconds=" + platform::formatGeneral(path_playback_local::pathEndSeconds(buildCameraPathTimeline()), 6) +
                   " path=" + platform::logSafe(text) + "\n"
            << std::flush;
  if (window) window->layout();
}

}  // namespace player
