// The drawing turn of the main loop: the renderer's per-frame switches, the frame's lighting and
// camera, the draw, and what is published after it.

#include <cmath>
#include <iostream>

#include "app/frame_figures.h"
#include "app/player_app.h"
#include "app/quality_presets.h"
#include "denoise/denoiser_startup.h"
#include "denoise/dlss_probe.h"
#include "gpu/device_recovery.h"
#include "gpu/failure.h"
#include "gpu/pipeline_registry.h"
#include "gpu/relaunch_handoff.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12.h"
#include "platform/environment.h"
#include "platform/text.h"

namespace player {
namespace {
namespace player_app_frame_local {

constexpr double kSunSettleSeconds = 0.25;

double secondsBetween(SteadyTime from, SteadyTime to) { return std::chrono::duration<double>(to - from).count(); }

// A switch of the environment that is on unless its value (at most seven characters) begins with "0".
bool onUnlessItBeginsWithZero(std::string_view name) {
  const std::string value = platform::environmentString(name, 8, platform::EnvUnits::bytes);
  return value.empty() || value[0] != '0';
}

// Sun smoothing is on unless HALVANE_PLAYER_SUN_SMOOTH begins with "0".
bool sunSmoothingOn() {
  static const bool on = onUnlessItBeginsWithZero("HALVANE_PLAYER_SUN_SMOOTH");
  return on;
}

// The viewport denoiser comes on by itself unless HALVANE_VIEWPORT_DENOISER begins with "0": a run that
// must show the plain accumulation (a reference for measuring a denoised image's error) turns it off.
bool viewportDenoiserAllowed() {
  static const bool on = onUnlessItBeginsWithZero("HALVANE_VIEWPORT_DENOISER");
  return on;
}

std::string g6(double value) { return platform::formatGeneral(value, 6); }

}  // namespace player_app_frame_local
}  // namespace

float physicalExposure(float iso, float shutter, float fNumber) {
  const float isoValue = iso > 0.0f ? iso : 100.0f;
  const float s = shutter > 0.0f ? shutter : 125.0f;
  const float n = fNumber > 0.0f ? fNumber : 8.0f;
  const float exposure = 9.152707f - (std::log2(n * n * s) - std::log2(isoValue / 100.0f));
  return exposure < -16.0f ? -16.0f : (exposure > 16.0f ? 16.0f : exposure);
}

float focalLabelFor(float fieldOfViewDegrees) {
  return 18.0f / std::tan(fieldOfViewDegrees * 0.5f * 3.14159265358979f / 180.0f);
}

UiSunWidget sunWidgetFor(bool shown, float azimuth, float elevation, bool moved) {
  UiSunWidget widget;
  if (!shown) return widget;
  widget.shown = true;
  widget.azimuth = static_cast<float>(std::lround(azimuth) % 360);
  widget.elevation = static_cast<float>(std::lround(elevation));
  widget.moved = moved;
  return widget;
}

void PlayerApp::handFrameRequest() {
  frameRequest.pick = gestures.pickRequest;
  if (renderer) renderer->setFrameRequest(frameRequest);
}

void PlayerApp::drawFrame(double timeStep) {
  const bool sceneShown = renderer && uiState.mode == kUiModeScene && !firstFramePending;

  // 1-4. The viewport denoiser, the DLSS notice, quality tier, interactive performance, vsync and
  // upscaling.
  prepareRendererSwitches();

  // 5. The frame's lighting.
  LightingSettings frame = finishMoodTransition();

  // 6. The sun settles 250 ms after it was last moved.
  if (sunSettling) settleSun();

  // 7-8. Physical camera exposure and the look-around view of a panoramic camera.
  adjustFrameLighting(frame);

  // 9-12. Camera-path preview, walk world, walk step, wheel zoom.
  if (sceneShown) {
    stepPathPlayback(timeStep);
    if (!panoramaViewing) frame.fieldOfView = lighting.fieldOfView;
  }
  navigation.fieldOfView = lighting.fieldOfView;
  pollWalkWorld();
  if (sceneShown && navigation.walkMode) stepWalk(timeStep);
  if (sceneShown) settleWheelZoom(timeStep);

  // 13-18. The frame itself.
  const SteadyTime frameStart = platform::steadyNow();
  if (!renderFrame(frame)) return;

  // 19-20. Frame time; the first frame of a scene shows it.
  const double frameMs = std::chrono::duration<double, std::milli>(platform::steadyNow() - frameStart).count();
  if (firstFramePending) {
    onFirstFrame(frameMs);
    return;
  }

  // 21-22. Counters, video export and view thumbnails.
  ++sceneFrameIndex;
  ++framesDrawn;
  countShownImages();
  stepVideoExport();
  captureViewThumbnail();

  // 23-24. Focal-length label, vertical-correction mark and the sun widget.
  updateFocalLabel();
  updateSunWidget();

  // 25-26. Scene time and the frame sinks.
  activeRenderSeconds += timeStep;
  sceneSeconds += timeStep;
  const FrameInfo info{sceneFrameIndex, sceneSeconds, static_cast<std::uint32_t>(renderWidth),
                       static_cast<std::uint32_t>(renderHeight), renderer->accumulatedSamples()};
  deliverFrame(frameSinks, *renderer, info);

  // 27-29. Status once a second, heartbeat every 30 s, and the run-time limit.
  reportRunStatus();
}

void PlayerApp::prepareRendererSwitches() {
  // The viewport denoiser comes on once its pipelines are ready.
  const gpu::PipelineStats warmup = gpu::PipelineRegistry::stats();
  if (!denoiserUnavailable && player_app_frame_local::viewportDenoiserAllowed() && !renderer->denoiserEnabled() &&
      (warmup.done >= warmup.queued || denoiserKernelsPresent(*renderer)) && !renderer->denoiserStartupRunning()) {
    try {
      renderer->setDenoiserEnabled(true);
    } catch (const std::exception& e) {
      std::cout << std::string("PLAYER denoiser unavailable: ") + platform::logSafe(e.what()) + "\n" << std::flush;
      denoiserUnavailable = true;
    }
  }

  // The DLSS probe's notice (an RTX adapter on which DLSS is off), once per new text, on the status line.
  if (std::string notice = dlssNotice(); notice != shownDlssNotice) {
    shownDlssNotice = std::move(notice);
    if (!shownDlssNotice.empty()) showNotice(shownDlssNotice);
  }

  // Quality tier, interactive performance, vsync and upscaling.
  frameRequest.qualityTier = videoExport ? 0 : qualityPreset(quality).rendererTier;
  const bool interactive = !videoExport;
  if (interactive != interactivePerformance) {
    interactivePerformance = interactive;
    renderer->setAdaptiveEnabled(interactive);
    frameRequest.interactivePerformance = interactive;
    std::cout << std::string("PLAYER INTERACTIVE PERFORMANCE ") + (interactive ? "on" : "off (video export)") + "\n"
              << std::flush;
  }
  frameRequest.vsync = options.vsync;
  frameRequest.interactiveUpscaling = true;
  // Frames shown in the window are kept short so that its input is answered soon; a video export in a
  // window traces its full-size samples in bands too, every pass, its first after each move included.
  frameRequest.frameGuard = !options.hidden;
  frameRequest.videoExporting = videoExport != nullptr;
}

void PlayerApp::settleSun() {
  const bool settled = player_app_frame_local::secondsBetween(sunMovedTime, platform::steadyNow()) >= player_app_frame_local::kSunSettleSeconds;
  const std::string settledLine = "PLAYER SUN SETTLED azimuth=" + player_app_frame_local::g6(lighting.sunAzimuth) +
                                  " elevation=" + player_app_frame_local::g6(lighting.sunElevation) + " moved=" + (sunMoved() ? "1" : "0");
  if (!player_app_frame_local::sunSmoothingOn()) {
    if (settled) {
      sunSettling = false;
      std::cout << settledLine + " smooth=0\n" << std::flush;
    }
  } else {
    frameRequest.sunSmoothing = true;
    if (!settled) {
      frameRequest.sunMoving = true;
    } else {
      frameRequest.sunMoving = false;
      sunSettling = false;
      std::cout << settledLine + "\n" << std::flush;
      writeEvent(eventLog, "sun",
                 {EventField::fromNumber("azimuth", lighting.sunAzimuth),
                  EventField::fromNumber("elevation", lighting.sunElevation)});
    }
  }
}

void PlayerApp::adjustFrameLighting(LightingSettings& frame) const {
  // Physical camera exposure.
  if (frame.exposureMode >= 0.5f && !project.autoExposure) {
    frame.exposure = physicalExposure(frame.physicalIso, frame.physicalShutter, frame.physicalFNumber);
  }

  // The look-around view of a panoramic camera.
  if (panoramaViewing) {
    frame.panoramaMode = 0.0f;
    frame.stereoLayout = 0.0f;
    frame.fieldOfView = panoramaFieldOfView;
  }
}

void PlayerApp::stepWalk(double timeStep) {
  navigation.stepWalk(static_cast<float>(timeStep));
  const double stepMs = navigation.walkStats.elapsedMs;
  walkStepSumMs += stepMs;
  if (stepMs > walkStepMaxMs) walkStepMaxMs = stepMs;
  ++walkStepCount;
  if (walkLog.is_open()) {
    walkLogClock += timeStep;
    const walk::Character& c = navigation.character;
    walkLog << platform::formatFixed(walkLogClock, 4) + "," + platform::formatFixed(c.position[0], 4) + "," +
                   platform::formatFixed(c.position[1], 4) + "," + platform::formatFixed(c.position[2], 4) + "," +
                   (c.grounded ? "1" : "0") + "," + (c.crouched ? "1" : "0") + "," +
                   platform::formatFixed(stepMs, 4) + "\n";
  }
}

bool PlayerApp::renderFrame(const LightingSettings& frame) {
  try {
    // The CPU device presents at once, so there is nothing to wait for beyond marking the wait.
    (void)renderer->presenter().takeLatencyWait();
    if (idleDenoiser) {
      const double panorama = std::round(frame.panoramaMode);
      const bool allowed = renderer->denoiserEnabled() && !panoramaViewing && !firstFramePending &&
                           (panorama < 0.0 ? 0.0 : (panorama > 5.0 ? 5.0 : panorama)) == 0.0 && !videoExport &&
                           !previewPlaying;
      idleDenoiser->updateMemory(*renderer, allowed);
    }
    handFrameRequest();
    renderer->draw(camera(), std::array<float, 3>{0.0f, 0.0f, 0.0f}, frame);
    takeGpuPick(renderer->selection().gpuPick());
    applyPickResults();
    if (idleDenoiser) idleDenoiser->update(*renderer, frame);
  } catch (const std::exception& e) {
    // A request the failed frame took stays taken.
    if (renderer) takeGpuPick(renderer->selection().gpuPick());
    const std::string text = e.what();
    // The pending record is taken in every case, so that a loss handled here is not found again by
    // a later failure.
    const bool pendingLoss = gpu::takePendingDeviceLoss().pending;
    const bool deviceLoss = dynamic_cast<const gpu::DeviceLost*>(&e) != nullptr ||
                            (renderer->device && FAILED(renderer->device->GetDeviceRemovedReason())) || pendingLoss;
    if (deviceLoss && recoverFromDeviceLoss(*this, text)) return false;
    std::string code;
    const std::string title = classifyGpuError(text, code);
    if (idleDenoiser) {
      idleDenoiser->shutdown();
      idleDenoiser.reset();
    }
    renderer.reset();
    reportError(code, title, text, 4);
    return false;
  }
  return true;
}

void PlayerApp::countShownImages() {
  // The status line counts the pictures put on screen and the time from one to the next: a frame that
  // traced a band of a resting pass, or an idle frame, shows nothing new.
  if (renderer->imagesShown() < lastImagesShown_) lastImagesShown_ = renderer->imagesShown();  // a new renderer
  if (renderer->imagesShown() != lastImagesShown_) {
    const SteadyTime shown = platform::steadyNow();
    statusFrames_ += renderer->imagesShown() - lastImagesShown_;
    statusFrameMsSum_ += std::chrono::duration<double, std::milli>(shown - lastImageTime_).count();
    ++statusIntervals_;
    lastImagesShown_ = renderer->imagesShown();
    lastImageTime_ = shown;
  }
}

void PlayerApp::updateFocalLabel() {
  const bool focalShown = (playerFeatures.focalLength || playerFeatures.verticalCorrection) && !panoramaViewing &&
                          lighting.cameraProjection < 0.5f;
  const float label = focalShown ? focalLabelFor(lighting.fieldOfView) : 0.0f;
  const bool vertical = lighting.autoVertical > 0.0f;
  const float oldLabel = uiState.focalLabel;
  if (!(std::fabs(label - oldLabel) < 0.5f && (label > 0.0f) == (oldLabel > 0.0f) && vertical == uiState.autoVertical)) {
    uiState.focalLabel = label;
    uiState.autoVertical = vertical;
    if (window) {
      if (std::lround(label) != std::lround(oldLabel) || (label > 0.0f) != (oldLabel > 0.0f)) {
        window->layout();
      } else {
        window->invalidate(false);
      }
    }
  }
}

void PlayerApp::updateSunWidget() {
  const float sky = lighting.skyMode < 0.0f ? 0.0f : (lighting.skyMode > 2.0f ? 2.0f : lighting.skyMode);
  const bool sunShown = renderer && playerFeatures.moveSun && uiState.mode == kUiModeScene &&
                        (lighting.sunIntensity > 0.0f || std::lround(sky) == 1);
  localInput.sunDragEnabled = sunShown;  // Shift + right drag moves the sun while the widget shows
  const UiSunWidget widget = sunWidgetFor(sunShown, lighting.sunAzimuth, lighting.sunElevation, sunShown && sunMoved());
  if (!(widget == uiState.sunWidget)) {
    const bool shapeChanged = widget.shown != uiState.sunWidget.shown;
    uiState.sunWidget = widget;
    if (window) {
      if (shapeChanged) {
        window->layout();
      } else {
        window->invalidate(false);
      }
    }
  }
}

void PlayerApp::reportRunStatus() {
  const SteadyTime now = platform::steadyNow();
  const double sinceStatus = player_app_frame_local::secondsBetween(lastStatusTime_, now);
  if (sinceStatus >= 1.0) {
    const double fps = static_cast<double>(statusFrames_) / sinceStatus;
    // Without a new picture in the window, the time the one on screen has stood.
    const double meanMs = statusIntervals_ > 0 ? statusFrameMsSum_ / static_cast<double>(statusIntervals_)
                                               : std::chrono::duration<double, std::milli>(now - lastImageTime_).count();
    updateStatus(fps, meanMs);
    statusFrames_ = 0;
    statusFrameMsSum_ = 0.0;
    statusIntervals_ = 0;
    lastStatusTime_ = now;
  }
  if (player_app_frame_local::secondsBetween(lastHeartbeatTime, now) >= 30.0) writeHeartbeat(false);
  if (options.exitAfter > 0.0 && activeRenderSeconds >= options.exitAfter) running = false;
}

void PlayerApp::onFirstFrame(double frameMs) {
  firstFramePending = false;
  uiState.mode = kUiModeScene;
  if (window) {
    window->showAndFocus(true);
    window->layout();
  }
  std::cout << "PLAYER FIRST FRAME ms=" + platform::formatFixed(frameMs, 0) + "\n" << std::flush;
  if (recoveryNoticePending) {
    recoveryNoticePending = false;
    uiState.statusLine = "The graphics driver reset; Halvane recovered";
    std::cout << "PLAYER GPU RECOVERY READY attempt=" + platform::formatUInt(recoveryAttempts) + "\n" << std::flush;
    if (window) window->invalidate(false);
  } else if (pendingRelaunchHandoff()) {
    pendingRelaunchHandoff().reset();
    uiState.statusLine = "The graphics driver reset; Halvane Player restarted and reopened the scene";
    std::cout << "GPU RELAUNCH READY player\n" << std::flush;
    if (window) window->invalidate(false);
  }
  const SteadyTime now = platform::steadyNow();
  writeEvent(eventLog, "first_frame",
             {EventField::fromNumber("ms", frameMs),
              EventField::fromNumber("since_load_start_seconds", player_app_frame_local::secondsBetween(loadStartTime, now))});
  lastFrameTime_ = now;
  lastStatusTime_ = now;
  resetStatusFigures(now);
}

void PlayerApp::resetStatusFigures(SteadyTime now) {
  statusFrames_ = 0;
  statusFrameMsSum_ = 0.0;
  statusIntervals_ = 0;
  lastImagesShown_ = renderer ? renderer->imagesShown() : 0;
  lastImageTime_ = now;
}

}  // namespace player
