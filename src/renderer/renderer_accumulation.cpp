// Accumulation: restarts and their reasons, the sample count, idle bands and blends, texture
// arrival caps and the sub-pixel jitter.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "platform/ui_application.h"
#include "kernels/camera_lens.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "renderer/post_constants.h"
#include "renderer/renderer.h"

namespace {

constexpr std::uint32_t kMaxSamples = 1000000;

double msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

void Renderer::requestAccumulationRestart() {
  if (request_.lightingInteraction) {
    restartRequested = true;
  } else {
    historyValid = false;
  }
}

void Renderer::restartAccumulation(FrameDecisions& frame, const char* reason) {
  sampleCount = 1;
  if (frame.restartReason.empty()) frame.restartReason = reason;
}

void Renderer::decideAccumulation(FrameDecisions& frame, const LightingSettings& settings) {
  const bool H = historyValid;
  const bool same = sameExceptPost(previousSettings, settings);
  const bool R = restartRequested;
  bool gainOnly = false;
  if (!same && !frame.highQuality && !(settings.localLightGain == previousSettings.localLightGain)) {
    LightingSettings copy = settings;
    copy.localLightGain = previousSettings.localLightGain;
    gainOnly = sameExceptPost(previousSettings, copy);
  }
  const bool changed = gainOnly || !same || R;
  if (same && !gainOnly) restartRequested = false;
  const bool gainSoft = gainOnly && !R && !materialsUploaded;
  frame.settingsChanged = changed;
  frame.settingsBeyondPost = !same;
  frame.resetHistoryForSettings = changed && !gainSoft;
  previousSettings = settings;

  // The camera block of this frame against the previous one.
  std::array<float, 16> block{};
  std::memcpy(block.data(), &frameCamera.eye, 12);
  block[3] = frameCamera.tanHalfFov;
  std::memcpy(block.data() + 4, &frameCamera.forward, 12);
  block[7] = frameCamera.aspect;
  std::memcpy(block.data() + 8, &frameCamera.right, 12);
  std::memcpy(block.data() + 12, &frameCamera.up, 12);
  // The trace size joins the block once it is known (decideTraceSize); here the previous size stands in.
  std::uint32_t w = traceSizeGovernor_.traceSize()[0], h = traceSizeGovernor_.traceSize()[1];
  std::memcpy(&block[11], &w, 4);
  std::memcpy(&block[15], &h, 4);
  frame.cameraBlock = block;
  frame.cameraMoved = !havePreviousCameraBlock || std::memcmp(block.data(), previousCameraBlock.data(), 64) != 0;
  frame.cameraChanged = frame.cameraMoved || !H;
  frame.bigMove = !H;
  if (H && havePreviousCameraBlock) {
    const float dot = frameCamera.forward[0] * previousCameraBlock[4] + frameCamera.forward[1] * previousCameraBlock[5] +
                      frameCamera.forward[2] * previousCameraBlock[6];
    float d2 = 0.0f;
    for (int i = 0; i < 3; ++i) d2 += (frameCamera.eye[i] - previousCameraBlock[i]) * (frameCamera.eye[i] - previousCameraBlock[i]);
    const float distance = lastCamera.distance;
    if (dot < 0.5f || d2 > std::max(0.25f * distance * distance, 1.0f)) frame.bigMove = true;
    if (frame.cameraChanged && cameraNeedsLensModel(settings)) frame.bigMove = true;
  }

  // Restart and its reason.
  const bool restart = frame.idleTransition || !H || (frame.cameraChanged || frame.objectMoved || changed);
  if (restart && !frame.idleTransition) {
    const char* reason = nullptr;
    if (!H) {
      reason = frame.highQuality ? "high-quality" : materialsUploaded ? "materials" : lightsRebuilt ? "lights" : "history";
    } else if (frame.cameraMoved) {
      reason = "camera";
    } else if (frame.objectMoved) {
      reason = "object";
    } else if (!same && !gainOnly) {
      reason = "lighting";
    } else {
      reason = changed ? "soft-restart" : "camera";
    }
    if (frame.restartReason.empty()) frame.restartReason = reason;
  }
  // Moving means the view itself moved: a change of the trace size alone (words 11 and 15), which the
  // governor makes while the view moves and undoes after it, restarts the accumulation but is no
  // movement; counted as one, it would make the governor shrink the trace again, for ever.
  bool viewMoved = !havePreviousCameraBlock;
  for (std::size_t i = 0; i < block.size() && !viewMoved; ++i) {
    if (i != 11 && i != 15) viewMoved = std::memcmp(&block[i], &previousCameraBlock[i], sizeof(float)) != 0;
  }
  frame.moving = viewMoved || !H || changed || frame.objectMoved;

  // Fog hash and the idle band pass.
  IdleBandState& bands = idleBands;
  const std::uint64_t hash = fogSettingsHash(settings, atmosphereSlot.main.Get() != nullptr);
  if (hash != bands.fogHash) {
    bands.fogHash = hash;
    bands.costUnknown = true;
    bands.idleSampleMs = 0.0;
    if (frame.idle) bands.bandIndex = 0;
    if (frame.highQuality) hqRowMs = 0.0;
  }
  if (frame.highQuality && !previousFrameHighQuality) hqRowMs = 0.0;
  previousFrameHighQuality = frame.highQuality;
  frame.resting = restingFrame(frame);
  bool midPass = false;
  if ((frame.idle || frame.resting) && !restart) {
    midPass = bands.bandIndex != 0;
    frame.midPass = midPass;
  } else {
    bands.bandIndex = 0;
    blendStep = 0;
  }
  if (frame.idle && !midPass && blendStep != 0) {
    const std::uint32_t n = std::max(blendStep, sampleCount / 4);
    if (n < sampleCount) {
      platform::writeLogLine("ACCUM BLEND reason=" + blendReason + " step=" + platform::formatUInt(blendLevel) +
                             " samples=" + platform::formatUInt(sampleCount) + "->" + platform::formatUInt(n) +
                             " idle=1 epoch=" + platform::formatUInt(accumulationEpoch));
      sampleCount = n;
      ++blendCount;
    }
    blendStep = 0;
  }
  if (restart) {
    sampleCount = 1;
  } else if (!midPass) {
    sampleCount = std::min(sampleCount + 1, kMaxSamples);
  }
  if (frame.idle) {
    if (idleFrames == 0 && frame.idleTransition) idleStartTime = frame.start;
    float budget = idleFrameMs;
    if (idleFrameMs > 0.0f && idleFrameSettledMs > idleFrameMs && msBetween(idleStartTime, frame.start) >= 1000.0) {
      budget = idleFrameSettledMs;
    }
    // An idle frame traces the whole output, while the kept trace size may still be a moving frame's
    // reduced one: bands of that height would leave the rows below it out of every banded pass.
    const std::uint32_t height = std::max(frameOutputSize()[1], 1u);
    if (request_.frameGuard) {
      // In a window the idle bands fit the budget as the resting bands do: down to one 8-row group
      // each, beside the frame's own work, however slow the device or busy the machine.
      if (budget > 0.0f && bands.restFixedMs > 0.0) {
        budget = static_cast<float>(std::max(0.5 * budget, budget - bands.restFixedMs));
      }
      const std::uint32_t planned =
          bands.bandIndex == 0 ? restingBandCount(height, bands.idleSampleMs, budget, bands.bandCount > 1 ? bands.bandRows : 0) : 0;
      planBandPass(frame, budget, height, planned, (height + 7) / 8, "idle");
    } else {
      const std::uint32_t planned =
          bands.bandIndex == 0 ? idleBandCount(bands.idleSampleMs, budget, bands.bandCount, budget != bands.lastIdleBudget) : 0;
      planBandPass(frame, budget, height, planned, 64, "idle");
    }
  }

  // Texture arrival caps: a pending texture restart fires with a growing spacing.
  TextureArrivalState& arrival = textureArrival;
  if (frame.cameraChanged || frame.objectMoved || changed) arrival.stage = 0;
  if (!frame.highQuality && !frame.idle && frame.texturesImproved && (sceneTextures_.streamer() || sceneTextures_.service())) {
    const TextureArrival action = textureArrivalAction(textureArrivalInputs());
    if (action == TextureArrival::restart) {
      arrival.pendingRestart = true;
    } else {
      const std::uint32_t cap = action == TextureArrival::capAt4 ? 4 : 32;
      if (sampleCount > cap) {
        sampleCount = cap;
        ++arrival.caps;
      }
    }
  }
  if (!frame.highQuality && !frame.idle && arrival.pendingRestart && sampleCount > 1) {
    const std::uint32_t stage = std::min<std::uint32_t>(arrival.stage, 4);
    if (msBetween(arrival.lastRestart, frame.start) >= 2000.0 * (1u << stage)) {
      restartAccumulation(frame, "textures");
      arrival.lastRestart = frame.start;
      ++arrival.restarts;
      ++arrival.stage;
    }
  }
  if (sampleCount == 1) arrival.pendingRestart = false;

  // Light-cache reset and history.
  historyValid = true;
}

void Renderer::planBandPass(FrameDecisions& frame, float budget, std::uint32_t height, std::uint32_t plannedBands,
                            std::uint32_t probeBands, const std::string& kind) {
  IdleBandState& bands = idleBands;
  if (bands.bandIndex == 0) {
    std::uint32_t count = plannedBands;
    bands.lastIdleBudget = budget;
    if (bands.costUnknown && budget > 0.0f) {
      bands.costUnknown = false;
      count = probeBands;
      platform::writeLogLine("FRAME GUARD " + kind + " probe bands=" + platform::formatUInt(count) +
                             " reason=cost-unknown");
    }
    std::uint32_t rows = 0, newCount = 0;
    idleBandRows(height, count, rows, newCount);
    bands.bandRows = rows;
    if (newCount != bands.bandCount) {
      bands.bandCount = newCount;
      platform::writeLogLine(platform::asciiUpper(kind) + " BANDS bands=" + platform::formatUInt(bands.bandCount) +
                             " rows=" + platform::formatUInt(bands.bandRows) +
                             " sample_ms=" + platform::formatGeneral(bands.idleSampleMs) +
                             " budget_ms=" + platform::formatGeneral(budget) +
                             " merged_frames=" + platform::formatUInt(bands.mergedFrames));
    }
  }
  bands.passBands = bands.bandCount;
  bands.bandsThisFrame = 1;
  // A pick keeps the frame whole, unless the frame guard answers it beside the band (recordTrace).
  if (bands.bandCount <= 1 || (frame.pickPending && !request_.frameGuard)) return;
  const double bandMs = bands.idleSampleMs / bands.bandCount;
  if (!frame.pickPending && bands.bandIndex + 1 < bands.bandCount && bandMs > 0.0 && !platform::ui::inputPending()) {
    double fit = std::max(1.0, std::floor(budget / bandMs));
    fit = std::min(fit, static_cast<double>(bands.bandCount - bands.bandIndex));
    fit = std::min(fit, std::max(1.0, std::floor(1000.0 / bandMs)));
    bands.bandsThisFrame = static_cast<std::uint32_t>(fit);
  }
  if (bandMs > 1000.0 && bands.guardLines < 8) {
    ++bands.guardLines;
    platform::writeLogLine("FRAME GUARD " + kind + " band_ms=" + platform::formatGeneral(bandMs) +
                           " bands=" + platform::formatUInt(bands.bandCount) + " (at the band maximum)");
  }
  if (bands.bandsThisFrame > 1) ++bands.mergedFrames;
  (frame.idle ? frame.idleBanded : frame.restingBanded) = true;
  frame.bandFirstRow = bands.bandIndex * bands.bandRows;
  frame.bandEndRow = std::min((bands.bandIndex + bands.bandsThisFrame) * bands.bandRows, height);
}

void Renderer::finishRestartDecision(FrameDecisions& frame) {
  if (sampleCount != 1 || !(frame.sampleCountAtStart > 1 || frame.idleTransition)) return;
  const std::string reason = frame.restartReason.empty() ? std::string("unknown") : frame.restartReason;
  lastRestartReason = reason;
  lastRestartWasTextures = !frame.idle && reason == "textures";
  if (frame.idle && accumulationEpoch == frame.epochAtStart && !frame.idleTransition) {
    ++accumulationEpoch;
    idleBands.bandIndex = idleBands.bandCount > 0 ? idleBands.bandCount - 1 : 0;
    idleBands.passBands = idleBands.bandsThisFrame = 1;
    frame.idleBanded = false;
  }
  if (reason == "idle-enter") return;
  if (frame.idle || (frame.sampleCountAtStart >= 8 && reason != "camera" && reason != "idle-leave:camera")) {
    platform::writeLogLine("ACCUM RESTART reason=" + reason + " samples_before=" +
                           platform::formatUInt(frame.sampleCountAtStart) + " idle=" + (frame.idle ? "1" : "0") +
                           " epoch=" + platform::formatUInt(accumulationEpoch));
  }
}

void Renderer::advanceJitter(FrameDecisions& frame) {
  if (!frame.banded() || idleBands.bandIndex == 0) {
    ++jitterIndex;
    if (frame.idle) ++idleFrames;
  }
  frameJitter = haltonJitter(jitterIndex);
  // A frame the upscaler brings to the output takes its jitter sequence: the camera moves by the
  // negated offset, the upscaler gets the offset.
  if (frame.fsrUsed) {
    const auto [outW, outH] = frameOutputSize();
    const std::int32_t phases = fsrJitterPhaseCount(frame.traceWidth, outW);
    const bool reset = frame.bigMove || frame.resetHistoryForSettings || !previousMatrixValid || frame.traceSizeChanged;
    const std::array<float, 2> jitter = upscaler->nextJitter(phases, dlssRrUsedPrevious() || reset);
    frameJitter = {-jitter[0], -jitter[1]};
  }
}

void Renderer::finishIdleFrame(FrameDecisions& frame, double gpuMs) {
  IdleBandState& bands = idleBands;
  if (frame.idle || frame.resting) {
    const double traceMs = idleTraceGpuMs();
    if (traceMs >= 0.0) {
      // What a resting (or, in a window, idle) frame spends beside its trace, from the frames that do
      // only their usual work: not a sky bake, nor the denoiser or the idle readback at a pass's end.
      const bool passEnd = frame.banded() ? bands.bandIndex + bands.bandsThisFrame >= bands.bandCount : true;
      const bool usual = frame.resting ? !frame.denoisedPassEnd : request_.frameGuard && !passEnd;
      if ((frame.resting || frame.idle) && usual && !frame.skyBaked && gpuMs > 0.0) {
        const double fixedMs = std::max(0.0, gpuMs - traceMs);
        bands.restFixedMs = bands.restFixedMs > 0.0 ? 0.3 * fixedMs + 0.7 * bands.restFixedMs : fixedMs;
      }
      gpuMs = traceMs;
    } else if (frame.resting && frame.skyBaked) {
      gpuMs = 0.0;  // the frame's time is mostly the bake's: no measure of a band
    }
  }
  if (frame.idle) takeIdleSnapshot(frame);
  const double divisor = std::max<double>(frame.banded() ? bands.bandsThisFrame : bands.passBands, 1.0);
  const double cost = bands.passBands * gpuMs / divisor;
  // The frame that ends a banded resting pass also denoises the whole image: its time is no band's cost.
  if (cost > 0.0 && !frame.denoisedPassEnd) bands.idleSampleMs = smoothIdleCost(bands.idleSampleMs, cost);
  bands.bandIndex += frame.banded() ? bands.bandsThisFrame : 1;
  if (bands.bandIndex >= bands.bandCount) bands.bandIndex = 0;
  // The idle picture follows post-only changes without restarting the accumulation: a shown result is
  // post-processed again, and before the first one the accumulation is, so that the picture on screen
  // and the next result's comparison both have the new look. The accumulation only once it holds a
  // whole sample: in the middle of its first pass traced in bands, the rows still to come hold nothing.
  const std::uint32_t wholeSamples = bands.bandIndex != 0 ? sampleCount - 1 : sampleCount;
  if (frame.idle && !idleImage_.fadePending() && !samePostSettings(frame.settings, idleImage_.baseline()) &&
      (idleImage_.showing() || wholeSamples >= 1)) {
    presentIdleImage(frame.settings);
  }
}
