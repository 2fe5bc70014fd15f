// The action dispatcher: every input action, from the local user, the window or an input script,
// passes the common gates (package features, a running video export, the camera-path preview, the
// first free navigation) and is then carried out by its kind's handler.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <string_view>

#include "app/camera_path_actions.h"
#include "app/player_app.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace player {
namespace {
namespace action_dispatcher_local {

// 180 / pi: the field of view is kept in degrees, while std::atan and std::tan work in radians.
constexpr double kDegreesPerRadian = 57.29577951308232;

// The package feature a kind needs, or nothing for kinds every package allows.
const bool* requiredFeature(const PlayerFeatures& features, std::int32_t kind) {
  // The range tests here and for the video kinds rely on the numeric order of the kinds: a kind
  // inserted between the two ends falls under the same feature.
  if (kind >= kActionSaveView && kind <= kActionExportViews) return &features.saveCamera;
  if (kind == kActionFocalLength) return &features.focalLength;
  if (kind == kActionVerticalCorrection) return &features.verticalCorrection;
  if (kind >= kActionVideo && kind <= kActionVideoCancel) return &features.video;
  if (kind == kActionSun) return &features.moveSun;
  return nullptr;
}

// The kinds that go on while a video export runs.
bool passesDuringExport(std::int32_t kind) {
  // Cancel has to be in this list, or no action could end a running export. Quit passes too, but
  // dispatchCommand asks for confirmation before it acts on it.
  return kind == kActionFullscreen || kind == kActionHelp || kind == kActionStrip || kind == kActionVideoCancel ||
         kind == kActionQuit;
}

// The kinds that end a playing camera-path preview: navigation of every sort.
bool endsPreview(std::int32_t kind) {
  // A kind left out of this list, such as kActionMood or kActionSun, falls to the default and lets
  // the preview go on.
  switch (kind) {
    case kActionOrbit:
    case kActionPan:
    case kActionDolly:
    case kActionLook:
    case kActionFly:
    case kActionHome:
    case kActionCamera:
    case kActionStepCamera:
    case kActionWalk:
    case kActionFocalLength:
      return true;
    default:
      return false;
  }
}

std::string g6(double value) { return platform::formatGeneral(value, 6); }

// The line break is joined on before the output, so the line goes out as one piece, and the flush
// makes it visible to a reader of the output at once.
void writeLine(const std::string& line) { std::cout << line + "\n" << std::flush; }

}  // namespace action_dispatcher_local
}  // namespace

// Decides whether an action may go on at all. dispatchCommand calls it before beforeNavigation, so
// a refused action neither stops a preview nor clears the lens shift; at most it leaves a log line
// or a message.
bool PlayerApp::passesActionGates(const InputAction& action) {
  const std::int32_t kind = action.kind;
  // Feature gate.
  if (const bool* feature = action_dispatcher_local::requiredFeature(playerFeatures, kind); feature && !*feature) {
    action_dispatcher_local::writeLine(std::string("PLAYER FEATURE OFF ") + inputActionName(kind));
    return false;
  }
  // Export gate.
  if (videoExport && !action_dispatcher_local::passesDuringExport(kind)) {
    // Orbit, pan, dolly, look and fly are dropped without a word, since they can arrive in a rapid
    // stream. Later kinds are single requests and get an explanation.
    if (kind > kActionFly) {
      uiState.videoMessage = "Exporting video\xE2\x80\xA6 Cancel the export to change the view.";
      if (window) window->invalidate(false);
    }
    return false;
  }
  return true;
}

// Does the side effects that come ahead of a navigation, for actions that have passed the gates.
// The preview is ended first because the free-view step at the end also tests previewPlaying.
void PlayerApp::beforeNavigation(const InputAction& action, bool sceneShown) {
  const std::int32_t kind = action.kind;
  // Preview gate.
  if (previewPlaying && action_dispatcher_local::endsPreview(kind)) stopPathPlayback("navigation");

  // Navigation log of orbit drags.
  if (kind == kActionOrbit && sceneShown && navigation.navigationLog) {
    // The renderer can be used without a check below, because dispatchCommand sets sceneShown only
    // when there is one.
    const CameraState& c = camera();
    action_dispatcher_local::writeLine("PLAYER NAV ORBIT fov=" + action_dispatcher_local::g6(lighting.fieldOfView) +
              " aspect=" + action_dispatcher_local::g6(static_cast<double>(renderWidth) / static_cast<double>(renderHeight)) +
              " render=" + platform::formatUInt(renderer->width()) + "x" + platform::formatUInt(renderer->height()) +
              " shift=" + action_dispatcher_local::g6(lighting.lensShiftX) + "," + action_dispatcher_local::g6(lighting.lensShiftY) +
              " auto_vertical=" + action_dispatcher_local::g6(lighting.autoVertical) + " roll=" + action_dispatcher_local::g6(c.roll) + " elevation=" + action_dispatcher_local::g6(c.elevation) +
              " explicit=" + (c.explicitVectors ? "1" : "0"));
  }

  // First free navigation: a selected camera keeps its lens shift until the user moves freely.
  const bool freeNavigation = kind == kActionOrbit || kind == kActionLook || kind == kActionFly ||
                              (kind == kActionWalk && action.amount != 0);
  if (sceneShown && freeNavigation && !freeViewStarted && !previewPlaying && !videoExport) {
    // Set even when there is no shift to clear, so later moves skip this block. Pan and dolly do
    // not count as free navigation and keep the shift, and neither does a walk action with amount
    // 0, which switches walking off.
    freeViewStarted = true;
    if (lighting.lensShiftX != 0.0f || lighting.lensShiftY != 0.0f) {
      action_dispatcher_local::writeLine("PLAYER FREE VIEW lens_shift=" + action_dispatcher_local::g6(lighting.lensShiftX) + "," + action_dispatcher_local::g6(lighting.lensShiftY) +
                " -> 0 reason=" + inputActionName(kind));
      lighting.lensShiftX = 0.0f;
      lighting.lensShiftY = 0.0f;
    }
  }
}

// Carries out the five continuous movements. A panorama is handled first, as only its direction
// and field of view can change; then come the app's own drag and wheel handlers where canNavigate
// allows them, and plain navigation is the fallback.
void PlayerApp::navigateByAction(const InputAction& action, bool sceneShown) {
  switch (action.kind) {
    case kActionOrbit:
      if (!sceneShown) break;
      if (panoramaViewing) {
        navigation.look(action.x, action.y);
      } else if (canNavigate() && action.amount >= 0) {
        // A negative amount bypasses this handler and takes the plain orbit below, even where
        // canNavigate holds.
        onOrbitDrag(action);
      } else {
        navigation.orbit(action.x, action.y);
      }
      break;

    case kActionPan:
      if (!sceneShown || panoramaViewing) break;
      if (canNavigate()) {
        onPanDrag(action);
      } else {
        navigation.pan(action.x, action.y);
      }
      break;

    case kActionDolly:
      if (!sceneShown) break;
      if (panoramaViewing) {
        // One wheel step changes the field of view by 5 degrees: from 90 a step of 1 zooms in to
        // 85. The limits stop it at 30 and 110.
        panoramaFieldOfView = std::clamp(panoramaFieldOfView - 5.0f * action.x, 30.0f, 110.0f);
      } else if (navigation.walkMode) {
        // In walk mode the wheel sets the walking speed.
        InputAction speed;
        // Sent as an action of its own so that the speed limits and the saving of the setting stay
        // in one place. kActionSpeed is handled outside the navigation branch, so the nested call
        // does not come back here.
        speed.kind = kActionSpeed;
        // The power makes steps cancel out: 1 gives a factor of 1.25, -1 gives 0.8, and both
        // together leave the speed unchanged.
        speed.x = std::pow(1.25f, action.x);
        speed.amount = -1;
        speed.source = "local";
        dispatchCommand(speed);
      } else if (canNavigate()) {
        onWheel(action);
      } else {
        navigation.zoomWheel(action.x);
      }
      break;

    case kActionLook:
      if (sceneShown) navigation.look(action.x, action.y);
      break;

    case kActionFly:
      if (sceneShown && !panoramaViewing) navigation.move(action.x, action.y, action.z, action.w);
      break;

    default:
      break;
  }
}

// Carries out the kinds that pick a view or mood from a list. Nothing changes unless a scene is
// shown.
void PlayerApp::chooseViewByAction(const InputAction& action, bool sceneShown) {
  switch (action.kind) {
    case kActionHome: {
      if (!sceneShown) break;
      const std::int32_t home = findHomeCamera();
      if (home >= 0) {
        selectCamera(home, action.source);
      } else {
        // Without a home camera the project's own camera serves. The flag is cleared after the
        // copy, which would otherwise bring in the project's value, and walkFromCamera runs once
        // the camera is complete.
        camera() = project.camera;
        camera().explicitVectors = false;
        walkFromCamera();
      }
      break;
    }

    case kActionCamera:
      if (!sceneShown) break;
      if (!action.text.empty()) {
        // Every match is selected in list order, so the last one stays.
        for (std::size_t i = 0; i < project.cameras.size(); ++i) {
          if (platform::asciiEqualsIgnoreCase(project.cameras[i].name, action.text)) {
            selectCamera(static_cast<std::int32_t>(i), action.source);
          }
        }
      } else if (action.amount >= 0 && static_cast<std::size_t>(action.amount) < stripCameras.size()) {
        // The amount is a position in the strip, translated here to a camera index. The search by
        // name above goes through project.cameras, so it also finds cameras that are not in the
        // strip.
        selectCamera(stripCameras[static_cast<std::size_t>(action.amount)], action.source);
      }
      break;

    case kActionStepCamera: {
      if (!sceneShown || stripCameras.empty()) break;
      // Signed on purpose: with the unsigned size a step backwards from the first camera would
      // wrap to a huge number.
      const auto count = static_cast<std::int64_t>(stripCameras.size());
      std::int64_t current = uiState.currentStrip;
      // With no current camera, the start lies just outside the list: a step of 1 goes from -1 to
      // 0, the first camera, and a step of -1 goes from 0 to -1, which wraps to the last.
      if (current < 0) current = action.amount > 0 ? -1 : 0;
      // The remainder keeps the sign of its left side, so count is added and the remainder taken
      // again: with 5 cameras, -1 becomes 4. Steps larger than the list wrap as well.
      const std::int64_t next = ((current + action.amount) % count + count) % count;
      selectCamera(stripCameras[static_cast<std::size_t>(next)], action.source);
      break;
    }

    case kActionMood: {
      if (!sceneShown) break;
      std::int32_t index = action.amount;
      if (!action.text.empty()) {
        // A given name replaces the amount altogether. If several moods match, the last one wins;
        // if none does, selectMood receives -1.
        index = -1;
        for (std::size_t i = 0; i < uiState.moodNames.size(); ++i) {
          if (platform::asciiEqualsIgnoreCase(uiState.moodNames[i], action.text)) index = static_cast<std::int32_t>(i);
        }
      }
      selectMood(index);
      break;
    }

    default:
      break;
  }
}

// Sets the field of view from either a drag or a focal length in millimetres. It applies only to
// projection values below 0.5; the negated comparison also turns away NaN.
void PlayerApp::changeFocalLength(const InputAction& action, bool sceneShown) {
  if (!sceneShown || panoramaViewing || !(lighting.cameraProjection < 0.5f)) return;
  const bool drag = action.amount == 1;
  // A drag of 100 adds 15 degrees. Otherwise x is the focal length and 18 is half the frame width:
  // 50 mm gives 2 x atan(0.36), about 39.6 degrees. The max avoids a division by zero or a
  // negative length.
  double fov = drag ? static_cast<double>(lighting.fieldOfView) + 0.15 * static_cast<double>(action.x)
                    : 2.0 * std::atan(18.0 / std::max(1.0, static_cast<double>(action.x))) * action_dispatcher_local::kDegreesPerRadian;
  fov = std::clamp(fov, 15.0, 100.0);
  lighting.fieldOfView = static_cast<float>(fov);
  if (!drag || navigation.navigationLog) {
    // Read back after the clamp, so the log tells what took effect and not what was asked: 10 mm
    // would need about 122 degrees, is held at 100 and is logged as about 15.1 mm.
    const double stored = lighting.fieldOfView;
    action_dispatcher_local::writeLine("PLAYER FOCAL mm=" + action_dispatcher_local::g6(18.0 / std::tan(stored / action_dispatcher_local::kDegreesPerRadian / 2.0)) + " fov=" + action_dispatcher_local::g6(stored));
  }
}

void PlayerApp::changeVerticalCorrection(const InputAction& action, bool sceneShown) {
  if (!sceneShown || panoramaViewing) return;
  // A negative amount flips the current state, 1 switches on, and 0 or a larger number switches
  // off.
  const bool on = action.amount < 0 ? lighting.autoVertical < 0.5f : action.amount == 1;
  lighting.autoVertical = on ? 1.0f : 0.0f;
  uiState.statusLine = on ? "Vertical correction on: verticals stay vertical" : "Vertical correction off";
  statusHoldUntil = platform::steadyNow() + std::chrono::seconds(4);
  if (window) window->invalidate(false);
  action_dispatcher_local::writeLine(std::string("PLAYER VERTICAL ") + (on ? "on" : "off"));
}

// Works out new angles in double precision from the mode in action.amount, brings them into range
// and stores them only if they differ from the present ones.
void PlayerApp::moveSunByAction(const InputAction& action, bool sceneShown) {
  if (!sceneShown || !sunIsMovable()) return;
  const double azimuth = lighting.sunAzimuth;
  const double elevation = lighting.sunElevation;
  const bool fromUi = std::string_view(action.source) == "ui";
  double newAzimuth = 0.0;
  double newElevation = 0.0;
  bool logged = true;
  switch (action.amount) {
    // Mode 0 takes x and y as the angles themselves, in degrees.
    case 0:
      newAzimuth = action.x;
      newElevation = action.y;
      break;
    case 1:
      // Mode 1 is a drag, scaled and reversed: 100 to the right turns the azimuth by -30 degrees,
      // 100 in y changes the elevation by -15. It is logged only with the navigation log on, as a
      // drag sends many of these.
      newAzimuth = azimuth - 0.3 * static_cast<double>(action.x);
      newElevation = elevation - 0.15 * static_cast<double>(action.y);
      logged = navigation.navigationLog;
      break;
    case 2:
      newAzimuth = azimuth + static_cast<double>(action.x);
      newElevation = elevation + static_cast<double>(action.y);
      // Mode 2 adds x and y as they are. Steps from the user interface stay out of the log unless
      // the navigation log is on; steps from other sources are logged.
      logged = !fromUi || navigation.navigationLog;
      break;
    case 3:
      // Mode 3 returns to the stored baseline and ignores x and y.
      newAzimuth = sunBaselineAzimuth;
      newElevation = sunBaselineElevation;
      break;
    default:
      return;
  }
  float storedAzimuth = lighting.sunAzimuth;
  // fmod keeps the sign, so -30 stays -30 and needs 360 added to become 330, while 725 becomes 5.
  // A value that is not finite leaves the old azimuth in place, and the elevation is guarded the
  // same way.
  if (std::isfinite(newAzimuth)) {
    double wrapped = std::fmod(newAzimuth, 360.0);
    if (wrapped < 0.0) wrapped += 360.0;
    storedAzimuth = static_cast<float>(wrapped);
  }
  float storedElevation = lighting.sunElevation;
  if (std::isfinite(newElevation)) storedElevation = static_cast<float>(std::clamp(newElevation, 1.0, 89.0));
  // Compared as floats after wrapping and clamping, so a drag against the elevation limit or a
  // full turn counts as no change and does not restart the settling below.
  if (storedAzimuth == lighting.sunAzimuth && storedElevation == lighting.sunElevation) return;
  lighting.sunAzimuth = storedAzimuth;
  lighting.sunElevation = storedElevation;
  sunMovedTime = platform::steadyNow();
  sunSettling = true;
  if (logged) {
    action_dispatcher_local::writeLine("PLAYER SUN azimuth=" + action_dispatcher_local::g6(storedAzimuth) + " elevation=" + action_dispatcher_local::g6(storedElevation) +
              " source=" + platform::logSafe(action.source));
  }
}

// Runs every action through a fixed order: gates, side effects of navigation, then the handler of
// its kind. sceneShown is worked out once and passed on, and handlers that touch the scene rely on
// it. The method can call itself through the walking speed in navigateByAction.
void PlayerApp::dispatchCommand(const InputAction& action) {
  const std::int32_t kind = action.kind;
  const bool sceneShown = renderer && uiState.mode == kUiModeScene;
  if (!passesActionGates(action)) return;
  beforeNavigation(action, sceneShown);
  // Orbit, pan, dolly, look and fly.
  if (kind >= kActionOrbit && kind <= kActionFly) {
    navigateByAction(action, sceneShown);
    return;
  }

  switch (kind) {
    case kActionSpeed:
      // x is a factor on the current speed, not a speed: two actions of 1.25 give 1.5625 times the
      // speed. The limited value is the one saved.
      navigation.speedFactor = std::clamp(navigation.speedFactor * action.x, 0.001f, 1000.0f);
      writePlayerSetting(settings, setting::kNavigationSpeedFactor, action_dispatcher_local::g6(navigation.speedFactor));
      break;

    case kActionHome:
    case kActionCamera:
    case kActionStepCamera:
    case kActionMood:
      chooseViewByAction(action, sceneShown);
      break;

    case kActionQuality:
      setQuality(action.amount, true);
      break;

    case kActionResolution:
      changeResolution(action.x, action.y);
      break;

    case kActionFullscreen:
      if (window) window->toggleFullscreen(switchState(action.amount, uiState.fullscreen));
      break;

    case kActionWalk:
      if (!sceneShown) break;
      // Tested before the toggle, so walk mode stays as it is and the user sees why nothing
      // happened.
      if (panoramaViewing) {
        uiState.statusLine = "Walk mode is not available in a 360 view";
        if (window) window->invalidate(true);
        break;
      }
      // A negative amount toggles, and a walk mode that is still pending counts as on, so a second
      // toggle during that time calls it off instead of asking for it again.
      toggleWalkMode(action.amount < 0 ? !(navigation.walkMode || navigation.walkPending) : action.amount == 1,
                     action.source);
      break;

    case kActionEyeHeight: {
      // Limited before it is used, so the character, the saved setting and the log all start from
      // the same value.
      const float eyeHeight = std::clamp(action.x, 0.3f, 3.0f);
      navigation.character.eyeHeight = eyeHeight;
      writePlayerSetting(settings, setting::kWalkEyeHeight, platform::formatGeneral(eyeHeight, 3));
      action_dispatcher_local::writeLine("PLAYER WALK eye_height=" + action_dispatcher_local::g6(eyeHeight));
      break;
    }

    case kActionHelp: {
      const bool visible = switchState(action.amount, uiState.helpVisible);
      // With a window the change goes through setHelpVisible; without one, as there is nothing to
      // show it in, only the flag is kept.
      if (window) {
        window->setHelpVisible(visible);
        window->invalidate(true);
      } else {
        uiState.helpVisible = visible;
      }
      break;
    }

    case kActionStrip:
      uiState.stripVisible = switchState(action.amount, uiState.stripVisible);
      if (window) window->layout();
      break;

    case kActionOpen:
      if (!action.text.empty()) {
        // The name is only noted here and not opened on the spot, so the project is not replaced
        // in the middle of an action.
        pendingOpen = action.text;
      } else {
        showOpenDialog();
      }
      break;

    case kActionScreenshot:
      saveScreenshot(action.text);
      break;

    case kActionSaveView:
      // Saving needs a scene on screen to take the view from. Renaming, deleting and exporting
      // views work without that condition here.
      if (sceneShown) saveView(action.text);
      break;

    case kActionRenameView:
      renameView(action.amount, action.text);
      break;

    case kActionDeleteView:
      deleteView(action.amount);
      break;

    case kActionExportViews:
      exportViews(action.text);
      break;

    case kActionFocalLength:
      changeFocalLength(action, sceneShown);
      break;

    case kActionVerticalCorrection:
      changeVerticalCorrection(action, sceneShown);
      break;

    case kActionVideo:
    case kActionVideoAdd:
    case kActionVideoRemove:
    case kActionVideoMove:
    case kActionVideoDuration:
    case kActionVideoClear:
    case kActionVideoPlay:
    case kActionVideoExport:
    case kActionVideoCancel:
      // The whole video family goes to one function. Starting or editing kinds never get this far
      // during an export, because passesActionGates lets only the cancel through.
      dispatchCameraPathAction(*this, action, sceneShown);
      break;

    case kActionSun:
      moveSunByAction(action, sceneShown);
      break;

    case kActionQuit:
      if (videoExport) {
        // Declining leaves both the export and the player running.
        if (!confirmCloseDuringExport(action.source)) break;
        // Tested again because the export may be gone by the time the question is answered.
        // Cancelling here abandons the unfinished file before the player is told to stop.
        if (videoExport) cancelVideoExport("Halvane Player closed during the export.");
      }
      running = false;
      break;

    default:
      break;
  }
}

}  // namespace player
