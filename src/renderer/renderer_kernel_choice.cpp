// Kernel choice and trace dispatch: which path-tracing kernel runs this frame (fog, section plane,
// sampler, feature-reduced variant, fog pass, material-record twin) and the trace itself.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/failure.h"
#include "gpu/kernel_sets.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/clip_constants.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "platform/ui_application.h"
#include "renderer/renderer.h"
#include "renderer/scene_features.h"

namespace {

std::uint32_t groupsOf(std::uint32_t pixels) { return (pixels + 7) / 8; }

bool anyClipperActive(const std::vector<Clipper>& list, const Clipper& extra) {
  const auto active = [](const Clipper& c) { return c.present && c.enabled; };
  return active(extra) || std::any_of(list.begin(), list.end(), active);
}

}  // namespace

std::string Renderer::kernelChoiceLine(std::int32_t variant, std::uint32_t blockers, bool sampler, bool fog,
                                       bool transparent) {
  std::string line = "KERNEL ";
  line += variant == 0 ? "core" : variant == 1 ? "lean" : "regular";
  line += " blockers=" + sceneFeatureNames(blockers);
  if (sampler) line += " sampler=sobol";
  if (fog) line += " fog";
  if (transparent) line += " shadows=transparent";
  return line;
}

void Renderer::chooseKernels(FrameDecisions& frame, const LightingSettings& settings) {
  primaryKernel = rayPipeline.Get();
  deltaKernel = deltaPipeline.Get();
  const bool hq = frame.highQuality;
  if (!frame.recording) {
    // Without a device there are no kernels to choose: the history still follows the frame.
    previousCameraBlock = frame.cameraBlock;
    havePreviousCameraBlock = true;
    historyValid = true;
    return;
  }

  // 1. Fog family.
  bool fogNow = false;
  if (fogWanted(settings) && ensureAtmosphereKernels(hq)) {
    fogNow = true;
    primaryKernel = atmosphereSlot.main.Get();
    if (atmosphereSlot.delta) deltaKernel = atmosphereSlot.delta.Get();
  }
  if (fogNow != fogKernelsOn) {
    fogKernelsOn = fogNow;
    restartAccumulation(frame, fogNow ? "fog-kernels-ready" : "fog-off");
  }

  // 2. Section plane.
  bool clipNow = false;
  if (anyClipperActive(clippers_, extraClipper_) && ensureClipperKernels(hq)) {
    clipNow = true;
    primaryKernel = clipperSlot.main.Get();
    if (clipperSlot.delta) deltaKernel = clipperSlot.delta.Get();
    // The clip block of the effective list goes into the frame constants.
    const ClipConstantBlock block = clipConstants(effectiveClippers());
    static_assert(sizeof(block) == sizeof(frameConstants.clip));
    std::memcpy(frameConstants.clip.data(), block.data(), sizeof(block));
    if (fogNow) {
      static bool logged = false;
      if (!logged) {
        logged = true;
        platform::writeLogLine("CLIPPER fog / aerial perspective off while the section plane is on");
      }
    }
  }
  if (clipNow != clipKernelsOn) {
    clipKernelsOn = clipNow;
    restartAccumulation(frame, clipNow ? "clip-kernels-ready" : "clip-off");
  }
  frame.clipOn = clipNow;
  if (clipNow) fogNow = false;  // the section plane's kernels render without fog
  frame.fogOn = fogNow;

  // 3. Caustics (their kernels replace the section plane's; fog is left out).
  chooseCaustics(frame, hq);

  // The camera block becomes the previous one; the history is valid again.
  frame.historyInvalid = !historyValid;
  previousCameraBlock = frame.cameraBlock;
  havePreviousCameraBlock = true;
  historyValid = true;
}

void Renderer::chooseTraceKernels(FrameDecisions& frame, const LightingSettings& settings) {
  if (!frame.recording) return;
  const bool hq = frame.highQuality;
  const bool fogNow = frame.fogOn, clipNow = frame.clipOn;

  // 4. Light cache. Caustics, fog and the section plane keep it off; when it is asked for, the first
  // frame that each of them keeps it off says so.
  const bool lightCacheAllowed = !fogNow && !clipNow && !frame.causticsOn;
  if (!lightCacheAllowed &&
      (lightCache.settings().viewportEnabled || lightCache.settings().finalsEnabled || navLightCache)) {
    lightCache.noteRefusal(frame.causticsOn ? 1 : clipNow ? 2 : 4);
  }
  chooseLightCache(frame, settings, lightCacheAllowed);

  // 5. Sampler.
  frame.kernelMode = 0;
  frame.samplerOn = false;
  if (sampleCount > 1 && !fogNow && !clipNow && !frame.causticsOn && !frame.lightCacheOn && ensureSamplerKernels(hq)) {
    frame.samplerOn = true;
    frame.kernelMode = 1;
    primaryKernel = samplerSlot.main.Get();
    if (samplerSlot.delta) deltaKernel = samplerSlot.delta.Get();
  }

  // 6. Feature-reduced variant.
  coreVariant = -1;
  if (!frame.lightCacheOn && !clipNow && !frame.causticsOn) {
    if (fogNow) frame.kernelMode = 2;
    const std::uint32_t features = kernelFeatureFlags();
    std::uint32_t blockers = sceneFeatureMask;
    if (features & (1u << 17)) blockers |= 1u << 6;
    if (features & ((0x1FFu << 8) | (1u << 23))) blockers |= 1u << 7;
    if (features & (1u << 2)) blockers |= 1u << 9;
    if (clouds.stateCode() != 0) blockers |= 1u << 8;
    const gpu::CoreKernelFlags flags = gpu::coreKernelVariant();
    if (flags.off) blockers |= gpu::kCoreKernelsOffBit;
    frame.alternateRegular = false;
    if (flags.alternate) {
      ++alternateCounter;
      frame.alternateRegular = (alternateCounter & 1u) != 0;
    }
    if (!frame.alternateRegular) {
      for (int v = flags.lean ? 1 : 0; v < 2; ++v) {
        if (blockers & gpu::coreKernelVariants[static_cast<std::size_t>(v)].blockerMask) continue;
        if (!featureKernel(v, frame.kernelMode, hq)) continue;
        const KernelFamilySlot& slot = featureSlots[static_cast<std::size_t>(v * 4 + frame.kernelMode)];
        primaryKernel = slot.main.Get();
        if (slot.delta) deltaKernel = slot.delta.Get();
        coreVariant = v;
        break;
      }
    }
    std::uint32_t word = (static_cast<std::uint32_t>(coreVariant + 1) << 28) | blockers;
    if (frame.alternateRegular) word |= 1u << 31;
    if (((word ^ kernelLogWord) & 0x7FFFFFFFu) != 0 && !frame.alternateRegular) {
      kernelLogWord = word;
      platform::writeLogLine(kernelChoiceLine(coreVariant, blockers, frame.kernelMode == 1, fogNow, transparentShadows));
    }
  }

  // 7. Fog pass.
  const bool fogPassNow = fogPass && fogNow && settings.fogEnabled >= 0.5f && settings.fogDistance > 0.0f &&
                          !frame.idle && !hq && frame.panoramaMode == 0 && elements.selected == 0 &&
                          !frame.lightCacheOn && !clipNow && !frame.causticsOn && ensureFogPassKernels(false);
  fogPassOn = fogPassNow;
  if (fogPassNow) {
    primaryKernel = fogPassSlot.main.Get();
    if (fogPassSlot.delta) deltaKernel = fogPassSlot.delta.Get();
    if (coreVariant >= 0 && featureKernel(coreVariant, 3, false)) {
      const KernelFamilySlot& slot = featureSlots[static_cast<std::size_t>(coreVariant * 4 + 3)];
      primaryKernel = slot.main.Get();
      if (slot.delta) deltaKernel = slot.delta.Get();
    }
    fogPassWorking = fogPassRecord;
    if (fogPassWorking.depth == 0) fogPassWorking.depth = finalPathDepth(settings.pathDepth);
    const std::uint32_t tw = std::max(traceSizeGovernor_.traceSize()[0], 1u),
                        th = std::max(traceSizeGovernor_.traceSize()[1], 1u);
    const std::uint32_t block = 1u << fogPassWorking.blockExponent, coarse = 1u << fogPassWorking.coarseExponent;
    const std::array<std::uint32_t, 4> grids{(tw + block - 1) / block, (th + block - 1) / block,
                                             (tw + coarse - 1) / coarse, (th + coarse - 1) / coarse};
    if (grids != fogPassGrids || !fogInscatterBuffer) {
      fogPassGrids = grids;
      if (frame.recording) {
        const std::uint64_t cells = std::uint64_t{grids[0]} * grids[1] + std::uint64_t{grids[2]} * grids[3];
        createBuffer(fogInscatterBuffer, cells * kernels::kFogCellBytes, D3D12_HEAP_TYPE_DEFAULT,
                     D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "fog in-scatter pass");
      }
      fogPassPrevious = false;
    }
    fogPassReuse = fogPassPrevious && !frame.settingsChanged && !frame.objectMoved;
    fogParity = !fogParity;
  }
  fogPassPrevious = fogPassNow;

  // 8. Material-record twins.
  if (hmrKernelsWanted) {
    if (recordTables_.queueTwinsOnce()) queueHmrTwins();
    ID3D12PipelineState* twin = hmrTwin(primaryKernel, hq);
    ID3D12PipelineState* deltaTwin = deltaKernel ? hmrTwin(deltaKernel, hq) : nullptr;
    bool on = twin != nullptr && (deltaKernel == nullptr || deltaTwin != nullptr);
    if (!on && (frame.samplerOn || coreVariant >= 0) && !fogNow) {
      twin = hmrTwin(rayPipeline.Get(), hq);
      deltaTwin = deltaPipeline ? hmrTwin(deltaPipeline.Get(), hq) : nullptr;
      on = twin != nullptr && (!deltaPipeline || deltaTwin != nullptr);
    }
    if (on) {
      primaryKernel = twin;
      if (deltaTwin) deltaKernel = deltaTwin;
    }
    if (on != hmrKernelsOn) {
      hmrKernelsOn = on;
      platform::writeLogLine(std::string("KERNEL hmr ") + (on ? "on" : "off"));
      if (on && sampleCount > 8) {
        sampleCount = std::clamp<std::uint32_t>(3 * sampleCount / 4, 8, 384);
        ++blendCount;
      }
    }
  }
}

ID3D12PipelineState* Renderer::displayPassAfterTrace(const FrameDecisions& frame) const {
  if (frame.idle || frame.denoiserHeld) return nullptr;
  if (frame.denoiserKind == 1 || frame.denoiserKind == 2) return viewportDenoiser_->resources().compose.Get();
  if (frame.reduced) return tonemapPipeline.Get();
  if (frame.settings.spatialFilter >= 0.5f && sampleCount <= 31) return filterPipeline.Get();
  return nullptr;
}

void Renderer::recordTrace(FrameDecisions& frame) {
  if (!primaryKernel) return;
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;

  // Fog pass over the fine grid (and the coarse grid for secondary paths).
  if (fogPassOn && fogPassSlot.secondMain && fogInscatterBuffer) {
    FogPassWordParts parts = fogWordParts(*this);
    commandList->SetPipelineState(fogPassSlot.secondMain.Get());
    commandList->Dispatch(groupsOf(fogPassGrids[0]), groupsOf(fogPassGrids[1]), 1);
    if (fogPassWorking.secondaryPaths) {
      parts.coarsePass = true;
      commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, fogPassWord(parts), 0);
      commandList->Dispatch(groupsOf(fogPassGrids[2]), groupsOf(fogPassGrids[3]), 1);
      parts.coarsePass = false;
      commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, fogPassWord(parts), 0);
    }
    uavBarrier(fogInscatterBuffer.Get());
    commandList->SetPipelineState(primaryKernel);
  }

  // The trace: banded in long high-quality frames, else one dispatch.
  recordTraceGrid(frame, nullptr);
  // A banded frame whose band misses the pick pixel traces that pixel alone for the pick record.
  const std::uint32_t pickRow = pickPixel >> 16;
  if (frame.banded() && frame.pickPending && (pickRow < frame.bandFirstRow || pickRow >= frame.bandEndRow)) {
    commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, kernels::kPickOnlyPass, 0);
    commandList->Dispatch(1, 1, 1);
    commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, 0, 0);
  }

  // Delta trace.
  if (deltaKernel && frame.viewportDenoiser && !frame.idle) {
    uavBarrier(nullptr);
    commandList->SetPipelineState(deltaKernel);
    commandList->Dispatch(groupsOf(tw), groupsOf(th), 1);
  }

  // After the trace.
  if (accumulationBuffer) uavBarrier(accumulationBuffer.Get());
  if (accumulationBufferB) uavBarrier(accumulationBufferB.Get());
  if (timestampQueries) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 2);
  endIdleTrace(frame);

  // The DLSS Ray Reconstruction path and the NRD path (each writes timestamp 3 after its denoiser);
  // without a denoiser the trace-size tone map for a reduced trace, else the spatial filter.
  const bool denoised = frame.denoiserKind >= 1 && frame.denoiserKind <= 3;
  const auto [outW, outH] = frameOutputSize();
  // A resting pass traced in bands gives each pixel its new sample only once the last band is traced;
  // the denoiser runs then, over the whole pass, and the frames before keep its last image on screen.
  // While input waits, the denoiser (a pass over the whole image) waits too, so that the input is
  // answered first; it then denoises the newest sample of every pixel.
  if (frame.restingBanded && (frame.denoiserKind == 1 || frame.denoiserKind == 2)) {
    if (idleBands.bandIndex + idleBands.bandsThisFrame >= idleBands.bandCount) restingPassUndenoised = true;
    frame.denoiserWaits = !restingPassUndenoised || platform::ui::inputPending();
    frame.denoisedPassEnd = !frame.denoiserWaits;
    if (frame.denoisedPassEnd) restingPassUndenoised = false;
  } else {
    restingPassUndenoised = false;
  }
  if (frame.denoiserKind == 3) {
    recordDlssRrPasses(frame);
  } else if (frame.denoiserWaits) {
    // Nothing to denoise yet.
  } else if (denoised) {
    recordNrdPasses(frame);
  } else if (ID3D12PipelineState* pass = displayPassAfterTrace(frame)) {
    uavBarrier(nullptr);
    commandList->SetPipelineState(pass);
    commandList->Dispatch(groupsOf(outW), groupsOf(outH), 1);
  }
  if (timestampQueries) {
    if (!denoised || frame.denoiserWaits) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 3);
    commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 4);
  }
  // After every path the current view-projection becomes the previous one.
  previousViewProjection = currentViewProjection;
  previousMatrixValid = true;
  previousFrameFlags = frameConstants.frame.frameFlags;
}

void Renderer::recordTraceGrid(FrameDecisions& frame, const kernels::FrameConstants* prepassConstants) {
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;
  const bool rowsSwitch2 = hqBandsForced;
  if (frame.highQuality && !frame.banded() && hqTraceBanded(th, hqRowMs, hqBands, rowsSwitch2)) {
    frame.hqBanded = true;
    submitAndWait();
    resetCommandList();
    const bool rowCostKnown = hqRowMs > 0.0;
    const std::uint32_t savedOption = frame.optionWord;
    std::uint32_t row = 0, bandCount = 0;
    double worst = 0.0, sum = 0.0;
    while (row < th) {
      const std::uint32_t rows = hqBandRowCount(th, th - row, hqRowMs, rowsSwitch2);
      frame.optionWord = savedOption | kernels::kOptionBanded;
      frame.bandFirstRow = row;
      frame.bandEndRow = row + rows;
      recordBindings(frame, false);
      if (prepassConstants) updateConstantBuffer(frameConstantBuffer.Get(), prepassConstants, sizeof(*prepassConstants));
      commandList->Dispatch(groupsOf(tw), groupsOf(th), 1);
      const auto bandStart = platform::steadyNow();
      submitAndWait();
      const double t = std::chrono::duration<double, std::milli>(platform::steadyNow() - bandStart).count();
      resetCommandList();
      const double perRow = t / rows;
      hqRowMs = !(hqRowMs > 0.0) || perRow > hqRowMs ? perRow : 0.3 * perRow + 0.7 * hqRowMs;
      worst = std::max(worst, t);
      sum += t;
      row += rows;
      ++bandCount;
    }
    frame.optionWord = savedOption;
    frame.bandFirstRow = frame.bandEndRow = 0;
    recordBindings(frame, false);
    if (prepassConstants) updateConstantBuffer(frameConstantBuffer.Get(), prepassConstants, sizeof(*prepassConstants));
    if (bandCount >= 2 && (worst > 1000.0 || !rowCostKnown || hqBandLogCount < 8)) {
      if (rowCostKnown) ++hqBandLogCount;
      platform::writeLogLine("FRAME GUARD hq bands=" + platform::formatUInt(bandCount) +
                             " sample_ms=" + platform::formatGeneral(sum) +
                             " worst_band_ms=" + platform::formatGeneral(worst) + " rows=" + platform::formatUInt(th) +
                             (prepassConstants ? " pass=texture-prepass" : ""));
    }
  } else {
    commandList->Dispatch(groupsOf(tw), groupsOf(th), 1);
  }
}
