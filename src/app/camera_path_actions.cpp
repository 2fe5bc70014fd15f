/*
 * Edits and previews a camera path that lives in UiState as two parallel lists: pathCameras holds
 * camera-strip positions, pathSeconds the duration at the same place. dispatchCameraPathAction
 * routes an action by its kind to one handler, which checks the action's index, if it uses one,
 * before touching the lists. A handler that changes the path ends by calling onCameraPathChanged
 * with a word naming the edit. The preview state sits on the app itself; it is set up here and
 * ended through stopPathPlayback.
 */
#include "app/camera_path_actions.h"

#include <algorithm>
#include <iostream>
#include <string>

#include "app/player_app.h"
#include "platform/text.h"

namespace player {
namespace {
namespace camera_path_actions_local {

void writeLine(const std::string& line) { std::cout << line + "\n" << std::flush; }

void showPanelMessage(PlayerApp& app, const char* message) {
  app.uiState.videoMessage = message;
  if (app.window) app.window->invalidate(true);
}

void layOut(PlayerApp& app) {
  if (app.window) app.window->layout();
}

bool validStop(const std::vector<std::int32_t>& path, std::int64_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < path.size();
}

void togglePanel(PlayerApp& app, const InputAction& action) {
  const bool open = switchState(action.amount, app.uiState.videoPanelOpen);
  // Runs before the flag changes, and also when the panel was already closed, so each close
  // request asks playback to stop.
  if (!open) app.stopPathPlayback("closed");
  app.uiState.videoPanelOpen = open;
  writeLine(std::string("PLAYER VIDEO PANEL ") + (open ? "open" : "closed"));
  layOut(app);
}

// The camera comes from amount as a strip position, or from text as a strip item's name, which
// then overrides amount. When several items share the name the last one wins; an unknown name
// leaves -1 and the action is dropped without a message.
void addStop(PlayerApp& app, const InputAction& action) {
  UiState& ui = app.uiState;
  std::int64_t position = action.amount;
  if (!action.text.empty()) {
    position = -1;
    for (std::size_t i = 0; i < ui.stripItems.size(); ++i) {
      if (ui.stripItems[i].name == action.text) position = static_cast<std::int64_t>(i);
    }
  }
  if (position < 0 || static_cast<std::size_t>(position) >= ui.stripItems.size()) return;
  if (ui.pathCameras.size() >= kMaxPathStops) {
    showPanelMessage(app, "A camera path holds up to 32 cameras.");
    return;
  }
  const std::size_t stops = ui.pathCameras.size();
  std::size_t place = stops;
  // y is the place to insert at, cut to a whole number: with 3 stops, 1.7 inserts at 1 and 3
  // appends. A value outside 0..3, such as -1 or 7, also appends.
  if (action.y >= 0.0f && action.y <= static_cast<float>(stops)) place = static_cast<std::size_t>(action.y);
  ui.pathCameras.insert(ui.pathCameras.begin() + static_cast<std::ptrdiff_t>(place),
                        static_cast<std::int32_t>(position));
  // The min keeps the iterator inside pathSeconds should that list be shorter than pathCameras.
  ui.pathSeconds.insert(ui.pathSeconds.begin() + static_cast<std::ptrdiff_t>(std::min(place, ui.pathSeconds.size())),
                        kNewStopSeconds);
  ui.videoPanelOpen = true;
  app.onCameraPathChanged("add");
}

void removeStop(PlayerApp& app, const InputAction& action) {
  UiState& ui = app.uiState;
  if (!validStop(ui.pathCameras, action.amount)) return;
  const auto index = static_cast<std::size_t>(action.amount);
  ui.pathCameras.erase(ui.pathCameras.begin() + static_cast<std::ptrdiff_t>(index));
  if (index < ui.pathSeconds.size()) ui.pathSeconds.erase(ui.pathSeconds.begin() + static_cast<std::ptrdiff_t>(index));
  app.onCameraPathChanged("remove");
}

// A negative x swaps the stop with the one before it; zero or a positive x swaps it with the one
// after. The sum is 64-bit, so the largest 32-bit amount cannot overflow before validStop sees it.
void moveStop(PlayerApp& app, const InputAction& action) {
  UiState& ui = app.uiState;
  const std::int64_t direction = action.x < 0.0f ? -1 : 1;
  const std::int64_t index = action.amount;
  if (!validStop(ui.pathCameras, index) || !validStop(ui.pathCameras, index + direction)) return;
  // The durations stay with their places: the stop that moves takes the duration of its new place.
  std::swap(ui.pathCameras[static_cast<std::size_t>(index)], ui.pathCameras[static_cast<std::size_t>(index + direction)]);
  app.onCameraPathChanged("move");
}

void setDuration(PlayerApp& app, const InputAction& action) {
  UiState& ui = app.uiState;
  if (action.amount < 0 || static_cast<std::size_t>(action.amount) >= ui.pathSeconds.size()) return;
  ui.pathSeconds[static_cast<std::size_t>(action.amount)] =
      static_cast<float>(std::clamp(static_cast<double>(action.x), kMinStopSeconds, kMaxStopSeconds));
  app.onCameraPathChanged("time");
}

void clearPath(PlayerApp& app) {
  app.uiState.pathCameras.clear();
  app.uiState.pathSeconds.clear();
  app.onCameraPathChanged("clear");
}

void startPreview(PlayerApp& app) {
  UiState& ui = app.uiState;
  if (ui.pathCameras.size() < 2) {
    showPanelMessage(app, "Add at least two cameras to the path.");
    return;
  }
  app.previewTimeline = app.buildCameraPathTimeline();
  app.previewSeconds = 0.0;
  app.previewPlaying = true;
  ui.previewShown = true;
  ui.videoMessage.clear();
  app.toggleWalkMode(false, "video preview");
  const std::int32_t first = ui.pathCameras.front();
  // addStop checked the position against stripItems, not stripCameras, so it is checked here
  // again; out of range, the preview still runs but no camera is selected first.
  if (first >= 0 && static_cast<std::size_t>(first) < app.stripCameras.size()) {
    app.selectCamera(app.stripCameras[static_cast<std::size_t>(first)], "video");
  }
  const double seconds = app.previewTimeline.shots.size() >= 2 ? timelineDurationSeconds(app.previewTimeline) : 0.0;
  writeLine("PLAYER VIDEO PLAY seconds=" + platform::formatGeneral(seconds, 6));
  layOut(app);
}

// Amount 1 starts the preview, and starts it over from 0 when it is already playing; a negative
// amount toggles; any other value stops a running preview and does nothing otherwise.
void playPreview(PlayerApp& app, const InputAction& action) {
  const bool playing = app.previewPlaying;
  if (action.amount == 1 || (action.amount < 0 && !playing)) {
    startPreview(app);
  } else if (playing) {
    app.stopPathPlayback("stop");
  }
}

}  // namespace camera_path_actions_local
}  // namespace

// The panel switch, adding, playing and exporting need a shown scene; removing, moving, timing,
// clearing and canceling do not. Other kinds are ignored.
void dispatchCameraPathAction(PlayerApp& app, const InputAction& action, bool sceneShown) {
  switch (action.kind) {
    case kActionVideo:
      if (sceneShown) camera_path_actions_local::togglePanel(app, action);
      break;
    case kActionVideoAdd:
      if (sceneShown) camera_path_actions_local::addStop(app, action);
      break;
    case kActionVideoRemove:
      camera_path_actions_local::removeStop(app, action);
      break;
    case kActionVideoMove:
      camera_path_actions_local::moveStop(app, action);
      break;
    case kActionVideoDuration:
      camera_path_actions_local::setDuration(app, action);
      break;
    case kActionVideoClear:
      camera_path_actions_local::clearPath(app);
      break;
    case kActionVideoPlay:
      if (sceneShown) camera_path_actions_local::playPreview(app, action);
      break;
    case kActionVideoExport:
      if (sceneShown) app.startVideoExport(action);
      break;
    case kActionVideoCancel:
      app.cancelVideoExport("Video export canceled. Nothing was saved.");
      break;
    default:
      break;
  }
}

}  // namespace player
