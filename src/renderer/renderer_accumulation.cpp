// Accumulation: restarts and their reasons, the sample count, idle bands and blends, texture
// arrival caps, the sub-pixel jitter and the picture held over a depth restart. The state is the
// accumulation's and the resting frames' (accumulation.h, resting_frames.h); these steps bring what the
// frame knows.
//
// The picture held over a depth restart: when the view comes to rest, its accumulation restarts at
// the resting path depth ("host-edit-depth"): the samples traced at the moving depth are cut short and
// cannot join the new ones. Without the viewport denoiser the first samples of the new accumulation
// would show as a flash of noise, so the picture of the old accumulation stays on screen (and in
// screenshots and captures) until the new one has as many samples; any other restart, a denoised
// frame or an idle frame ends the hold at once.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/clock.h"
#include "kernels/camera_lens.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "renderer/post_constants.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_accumulation_local {

bool sameTexture(const D3D12_RESOURCE_DESC& a, const D3D12_RESOURCE_DESC& b) {
  return a.Width == b.Width && a.Height == b.Height && a.Format == b.Format;
}

}  // namespace renderer_accumulation_local
}  // namespace

void Renderer::requestAccumulationRestart() { accumulation_.requestRestart(request_.lightingInteraction); }

void Renderer::restartAccumulation(FrameDecisions& frame, const char* reason) {
  accumulation_.restart();
  if (frame.restartReason.empty()) frame.restartReason = reason;
}

void Renderer::decideAccumulation(FrameDecisions& frame, const LightingSettings& settings) {
  Accumulation& acc = accumulation_;
  const bool H = acc.historyValid();
  const Accumulation::SettingsChange change = acc.compareSettings(settings, frame.highQuality, frameCameraState_.materialsUploaded());
  const bool same = change.same, gainOnly = change.gainOnly, changed = change.changed;
  frame.settingsChanged = changed;
  frame.settingsBeyondPost = !same;
  frame.resetHistoryForSettings = change.resetHistory;

  // The camera block of this frame against the previous one.
  const FrameCamera& cam = frameCameraState_.frameCamera();
  std::array<float, 16> block{};
  std::memcpy(block.data(), &cam.eye, 12);
  block[3] = cam.tanHalfFov;
  std::memcpy(block.data() + 4, &cam.forward, 12);
  block[7] = cam.aspect;
  std::memcpy(block.data() + 8, &cam.right, 12);
  std::memcpy(block.data() + 12, &cam.up, 12);
  // The trace size joins the block once it is known (decideTraceSize); here the previous size stands in.
  std::uint32_t w = traceSizeGovernor_.traceSize()[0], h = traceSizeGovernor_.traceSize()[1];
  std::memcpy(&block[11], &w, 4);
  std::memcpy(&block[15], &h, 4);
  frame.cameraBlock = block;
  const std::array<float, 16>* previous = acc.previousCameraBlock();
  frame.cameraMoved = !previous || std::memcmp(block.data(), previous->data(), 64) != 0;
  frame.cameraChanged = frame.cameraMoved || !H;
  frame.bigMove = !H;
  if (H && previous) {
    const std::array<float, 16>& previousCameraBlock = *previous;
    const float dot = cam.forward[0] * previousCameraBlock[4] + cam.forward[1] * previousCameraBlock[5] +
                      cam.forward[2] * previousCameraBlock[6];
    float d2 = 0.0f;
    for (int i = 0; i < 3; ++i) d2 += (cam.eye[i] - previousCameraBlock[i]) * (cam.eye[i] - previousCameraBlock[i]);
    const float distance = frameCameraState_.lastCamera().distance;
    if (dot < 0.5f || d2 > std::max(0.25f * distance * distance, 1.0f)) frame.bigMove = true;
    if (frame.cameraChanged && cameraNeedsLensModel(settings)) frame.bigMove = true;
  }

  // Restart and its reason.
  const bool restart = frame.idleTransition || !H || (frame.cameraChanged || frame.objectMoved || changed);
  if (restart && !frame.idleTransition) {
    const char* reason = nullptr;
    if (!H) {
      reason = frame.highQuality ? "high-quality" : frameCameraState_.materialsUploaded() ? "materials" : frameCameraState_.lightsRebuilt() ? "lights" : "history";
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
  bool viewMoved = !previous;
  for (std::size_t i = 0; i < block.size() && !viewMoved; ++i) {
    if (i != 11 && i != 15) viewMoved = std::memcmp(&block[i], &(*previous)[i], sizeof(float)) != 0;
  }
  frame.moving = viewMoved || !H || changed || frame.objectMoved;

  // Fog hash and the idle band pass.
  const Accumulation::Bands& bands = acc.bands();
  const std::uint64_t hash = fogSettingsHash(settings, kernelSets_.atmosphere().main.Get() != nullptr);
  if (acc.fogChanged(hash, frame.idle) && frame.highQuality) kernelChoice_.forgetHqRowCost();
  if (acc.highQualityBegins(frame.highQuality)) kernelChoice_.forgetHqRowCost();
  frame.resting = restingFrame(frame);
  bool midPass = false;
  if ((frame.idle || frame.resting) && !restart) {
    midPass = bands.bandIndex != 0;
    frame.midPass = midPass;
  } else {
    acc.startPass();
    acc.dropBlend();
  }
  if (frame.idle && !midPass) acc.applyBlend();
  if (restart) {
    acc.restart();
  } else if (!midPass) {
    acc.addSample();
  }
  if (frame.idle) {
    const double idleMs = acc.idleMs(frame.idleTransition, frame.start);
    float budget = switches_.idleFrameMs;
    if (switches_.idleFrameMs > 0.0f && switches_.idleFrameSettledMs > switches_.idleFrameMs && idleMs >= 1000.0) {
      budget = switches_.idleFrameSettledMs;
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
  if (frame.cameraChanged || frame.objectMoved || changed) acc.resetTextureSpacing();
  if (!frame.highQuality && !frame.idle && frame.texturesImproved && (sceneTextures_.streamer() || sceneTextures_.service())) {
    acc.texturesArrived(textureArrivalAction(textureArrivalInputs()));
  }
  if (!frame.highQuality && !frame.idle && acc.textureRestartDue(frame.start)) restartAccumulation(frame, "textures");
  acc.settleTextureRestart();

  // Light-cache reset and history.
  acc.keepHistory();
}

void Renderer::planBandPass(FrameDecisions& frame, float budget, std::uint32_t height, std::uint32_t plannedBands,
                            std::uint32_t probeBands, const std::string& kind) {
  const Accumulation::BandWindow window =
      accumulation_.planPass(budget, height, plannedBands, probeBands, kind, frame.pickPending, request_.frameGuard);
  if (!window.banded) return;
  (frame.idle ? frame.idleBanded : frame.restingBanded) = true;
  frame.bandFirstRow = window.firstRow;
  frame.bandEndRow = window.endRow;
}

void Renderer::finishRestartDecision(FrameDecisions& frame) {
  if (!accumulation_.finishRestart(frame.restartReason, frame.idle, frame.idleTransition, frame.sampleCountAtStart,
                                   frame.epochAtStart)) {
    frame.idleBanded = false;
  }
}

void Renderer::advanceJitter(FrameDecisions& frame) {
  accumulation_.advanceJitter(!frame.banded() || accumulation_.bands().bandIndex == 0, frame.idle);
  // A frame the upscaler brings to the output takes its jitter sequence: the camera moves by the
  // negated offset, the upscaler gets the offset.
  if (frame.fsrUsed) {
    const auto [outW, outH] = frameOutputSize();
    const std::int32_t phases = fsrJitterPhaseCount(frame.traceWidth, outW);
    const bool reset = frame.bigMove || frame.resetHistoryForSettings || !frameCameraState_.previousMatrixValid() || frame.traceSizeChanged;
    const std::array<float, 2> jitter = upscaler_->nextJitter(phases, dlssRrUsedPrevious() || reset);
    accumulation_.takeUpscalerJitter(jitter);
  }
}

void Renderer::finishIdleFrame(FrameDecisions& frame, double gpuMs) {
  Accumulation& acc = accumulation_;
  if (frame.idle || frame.resting) {
    const double traceMs = idleTraceGpuMs();
    if (traceMs >= 0.0) {
      // What a resting (or, in a window, idle) frame spends beside its trace, from the frames that do
      // only their usual work: not a sky bake, nor the denoiser or the idle readback at a pass's end.
      const bool passEnd = acc.passEnds(frame.banded());
      const bool usual = frame.resting ? !frame.denoisedPassEnd : request_.frameGuard && !passEnd;
      if ((frame.resting || frame.idle) && usual && !frame.skyBaked && gpuMs > 0.0) {
        acc.measureFixedMs(std::max(0.0, gpuMs - traceMs));
      }
      gpuMs = traceMs;
    } else if (frame.resting && frame.skyBaked) {
      gpuMs = 0.0;  // the frame's time is mostly the bake's: no measure of a band
    }
  }
  if (frame.idle) takeIdleSnapshot(frame);
  const std::uint32_t wholeSamples = acc.bandsTraced(gpuMs, frame.banded(), frame.denoisedPassEnd);
  // The idle picture follows post-only changes without restarting the accumulation: a shown result is
  // post-processed again, and before the first one the accumulation is, so that the picture on screen
  // and the next result's comparison both have the new look. The accumulation only once it holds a
  // whole sample: in the middle of its first pass traced in bands, the rows still to come hold nothing.
  if (frame.idle && !idleImage_.fadePending() && !samePostSettings(frame.settings, idleImage_.baseline()) &&
      (idleImage_.showing() || wholeSamples >= 1)) {
    presentIdleImage(frame.settings);
  }
}

void Renderer::copyOutputPicture(ComPtr<ID3D12Resource>& picture, bool keep, const char* step, const char* name) {
  const D3D12_RESOURCE_DESC desc = rayOutput->GetDesc();
  if (!picture || !renderer_accumulation_local::sameTexture(picture->GetDesc(), desc)) {
    if (!keep) return;  // nothing kept at this size
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                  nullptr, IID_PPV_ARGS(picture.ReleaseAndGetAddressOf())),
                  step);
    gpu::setObjectName(picture.Get(), name);
  }
  uavBarrier(nullptr);
  if (keep) {
    transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    commandList->CopyResource(picture.Get(), rayOutput.Get());
    transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    return;
  }
  transitionResource(picture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
  transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
  commandList->CopyResource(rayOutput.Get(), picture.Get());
  transitionResource(rayOutput.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  transitionResource(picture.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
}

void Renderer::holdPictureOverRestart(FrameDecisions& frame) {
  const bool undenoised = frame.denoiserKind == 0 && !frame.idle && !frame.highQuality && frame.recording;
  const bool depthRestart = frame.restartReason == "host-edit-depth" && accumulation_.sampleCount() == 1;
  if (depthRestart && undenoised && frame.sampleCountAtStart > 1 && rayOutput) {
    // The output still holds the picture of the old accumulation: this frame has traced nothing yet.
    copyOutputPicture(resting_.heldPicture(), true, "Held picture", "held picture");
    // A restart while an earlier picture is still held keeps the count of that one's samples.
    resting_.holdUntil(frame.sampleCountAtStart);
    return;
  }
  // Anything else that restarts, or a frame that is denoised or idle, shows its own picture.
  if (!frame.restartReason.empty() || !undenoised) resting_.releaseHeld();
}

void Renderer::restoreHeldPicture(FrameDecisions& frame) {
  const ComPtr<ID3D12Resource>& heldPicture = resting_.heldPicture();
  if (resting_.heldSamples() == 0 || !heldPicture || !rayOutput) return;
  if (!renderer_accumulation_local::sameTexture(heldPicture->GetDesc(), rayOutput->GetDesc())) {
    resting_.releaseHeld();  // the output was made again at another size
    return;
  }
  // The samples the new accumulation holds whole: a band in the middle of a resting pass has not given
  // every pixel the pass's sample yet.
  const std::uint32_t samples = accumulation_.sampleCount();
  const std::uint32_t whole = accumulation_.passEnds(frame.banded()) ? samples : samples - 1;
  if (whole >= resting_.heldSamples()) {
    resting_.releaseHeld();
    return;
  }
  copyOutputPicture(resting_.heldPicture(), false, "Held picture", "held picture");
}
