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
namespace renderer_kernel_choice_local {

std::uint32_t groupsOf(std::uint32_t pixels) { return (pixels + 7) / 8; }

bool anyClipperActive(const std::vector<Clipper>& list, const Clipper& extra) {
  const auto active = [](const Clipper& c) { return c.present && c.enabled; };
  return active(extra) || std::any_of(list.begin(), list.end(), active);
}

}  // namespace renderer_kernel_choice_local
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
  using namespace renderer_kernel_choice_local;
  kernelChoice_.begin(rayPipeline.Get(), kernelSets_.deltaPipeline());
  const bool hq = frame.highQuality;
  if (!frame.recording) {
    // Without a device there are no kernels to choose: the history still follows the frame.
    accumulation_.historyTaken(frame.cameraBlock);
    return;
  }

  // 1. Fog family.
  bool fogNow = false;
  if (fogWanted(settings) && ensureAtmosphereKernels(hq)) {
    fogNow = true;
    kernelChoice_.use(kernelSets_.atmosphere());
  }
  if (kernelChoice_.turnFamily(KernelChoice::Family::fog, fogNow)) {
    restartAccumulation(frame, fogNow ? "fog-kernels-ready" : "fog-off");
  }

  // 2. Section plane.
  bool clipNow = false;
  if (anyClipperActive(clippers_, extraClipper_) && ensureClipperKernels(hq)) {
    clipNow = true;
    kernelChoice_.use(kernelSets_.clipper());
    // The clip block of the effective list goes into the frame constants.
    const ClipConstantBlock block = clipConstants(effectiveClippers());
    traceBindings_.useClipBlock(block);
    if (fogNow) {
      static bool logged = false;
      if (!logged) {
        logged = true;
        platform::writeLogLine("CLIPPER fog / aerial perspective off while the section plane is on");
      }
    }
  }
  if (kernelChoice_.turnFamily(KernelChoice::Family::clip, clipNow)) {
    restartAccumulation(frame, clipNow ? "clip-kernels-ready" : "clip-off");
  }
  frame.clipOn = clipNow;
  if (clipNow) fogNow = false;  // the section plane's kernels render without fog
  frame.fogOn = fogNow;

  // 3. Caustics (their kernels replace the section plane's; fog is left out).
  chooseCaustics(frame, hq);

  // The camera block becomes the previous one; the history is valid again.
  frame.historyInvalid = !accumulation_.historyValid();
  accumulation_.historyTaken(frame.cameraBlock);
}

void Renderer::chooseTraceKernels(FrameDecisions& frame, const LightingSettings& settings) {
  if (!frame.recording) return;
  const bool hq = frame.highQuality;
  const bool fogNow = frame.fogOn, clipNow = frame.clipOn;

  // 4. Light cache. Caustics, fog and the section plane keep it off; when it is asked for, the first
  // frame that each of them keeps it off says so.
  const bool lightCacheAllowed = !fogNow && !clipNow && !frame.causticsOn;
  if (!lightCacheAllowed &&
      (lightCache.settings().viewportEnabled || lightCache.settings().finalsEnabled || switches_.navLightCache)) {
    lightCache.noteRefusal(frame.causticsOn ? 1 : clipNow ? 2 : 4);
  }
  chooseLightCache(frame, settings, lightCacheAllowed);

  // 5. Sampler.
  frame.kernelMode = 0;
  frame.samplerOn = false;
  if (accumulation_.sampleCount() > 1 && !fogNow && !clipNow && !frame.causticsOn && !frame.lightCacheOn && ensureSamplerKernels(hq)) {
    frame.samplerOn = true;
    frame.kernelMode = 1;
    kernelChoice_.use(kernelSets_.sampler());
  }

  // 6. Feature-reduced variant.
  kernelChoice_.clearCoreVariant();
  if (!frame.lightCacheOn && !clipNow && !frame.causticsOn) {
    if (fogNow) frame.kernelMode = 2;
    const std::uint32_t features = kernelFeatureFlags();
    std::uint32_t blockers = figures_.sceneFeatureMask();
    if (features & (1u << 17)) blockers |= 1u << 6;
    if (features & ((0x1FFu << 8) | (1u << 23))) blockers |= 1u << 7;
    if (features & (1u << 2)) blockers |= 1u << 9;
    if (clouds.stateCode() != 0) blockers |= 1u << 8;
    const gpu::CoreKernelFlags flags = gpu::coreKernelVariant();
    if (flags.off) blockers |= gpu::kCoreKernelsOffBit;
    frame.alternateRegular = false;
    if (flags.alternate) frame.alternateRegular = kernelChoice_.alternateRegularFrame();
    if (!frame.alternateRegular) {
      for (int v = flags.lean ? 1 : 0; v < 2; ++v) {
        if (blockers & gpu::coreKernelVariants[static_cast<std::size_t>(v)].blockerMask) continue;
        if (!featureKernel(v, frame.kernelMode, hq)) continue;
        kernelChoice_.useCoreVariant(v, kernelSets_.feature(v, frame.kernelMode));
        break;
      }
    }
    const std::int32_t coreVariant = kernelChoice_.coreVariant();
    std::uint32_t word = (static_cast<std::uint32_t>(coreVariant + 1) << 28) | blockers;
    if (frame.alternateRegular) word |= 1u << 31;
    if (!frame.alternateRegular && kernelChoice_.choiceWordChanged(word)) {
      platform::writeLogLine(
          kernelChoiceLine(coreVariant, blockers, frame.kernelMode == 1, fogNow, kernelSets_.transparentShadows()));
    }
  }

  // 7. Fog pass.
  const bool fogPassNow = switches_.fogPass && fogNow && settings.fogEnabled >= 0.5f && settings.fogDistance > 0.0f &&
                          !frame.idle && !hq && frame.panoramaMode == 0 && stills_.elements().selected == 0 &&
                          !frame.lightCacheOn && !clipNow && !frame.causticsOn && ensureFogPassKernels(false);
  fogPass_.setRunning(fogPassNow);
  if (fogPassNow) {
    const std::int32_t coreVariant = kernelChoice_.coreVariant();
    kernelChoice_.use(kernelSets_.fogPass());
    if (coreVariant >= 0 && featureKernel(coreVariant, 3, false)) {
      kernelChoice_.use(kernelSets_.feature(coreVariant, 3));
    }
    // The pass's record comes from the tuning switches.
    const std::uint32_t depth = finalPathDepth(settings.pathDepth);
    if (fogPass_.prepare(switches_.fogPassSettings, depth, traceSizeGovernor_.traceSize()) && frame.recording) {
      ComPtr<ID3D12Resource> inscatter;
      createBuffer(inscatter, fogPass_.inscatterCells() * kernels::kFogCellBytes, D3D12_HEAP_TYPE_DEFAULT,
                   D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "fog in-scatter pass");
      fogPass_.adoptInscatterBuffer(std::move(inscatter));
    }
    fogPass_.decideReuse(!frame.settingsChanged && !frame.objectMoved);
  }
  fogPass_.finishStep();

  // 8. Material-record twins.
  if (kernelChoice_.hmrWanted()) {
    if (recordTables_.queueTwinsOnce()) queueHmrTwins();
    ID3D12PipelineState* deltaKernel = kernelChoice_.deltaKernel();
    ID3D12PipelineState* twin = hmrTwin(kernelChoice_.primaryKernel(), hq);
    ID3D12PipelineState* deltaTwin = deltaKernel ? hmrTwin(deltaKernel, hq) : nullptr;
    bool on = twin != nullptr && (deltaKernel == nullptr || deltaTwin != nullptr);
    if (!on && (frame.samplerOn || kernelChoice_.coreVariant() >= 0) && !fogNow) {
      twin = hmrTwin(rayPipeline.Get(), hq);
      ID3D12PipelineState* delta = kernelSets_.deltaPipeline();
      deltaTwin = delta ? hmrTwin(delta, hq) : nullptr;
      on = twin != nullptr && (!delta || deltaTwin != nullptr);
    }
    if (on) kernelChoice_.use(twin, deltaTwin);
    if (kernelChoice_.turnHmr(on)) {
      platform::writeLogLine(std::string("KERNEL hmr ") + (on ? "on" : "off"));
      if (on) accumulation_.blendForKernels();
    }
  }
}

ID3D12PipelineState* Renderer::displayPassAfterTrace(const FrameDecisions& frame) const {
  if (frame.idle || frame.denoiserHeld) return nullptr;
  if (frame.denoiserKind == 1 || frame.denoiserKind == 2) return viewportDenoiser_->resources().compose.Get();
  if (frame.reduced) return tonemapPipeline.Get();
  if (frame.settings.spatialFilter >= 0.5f && accumulation_.sampleCount() <= 31) return filterPipeline.Get();
  return nullptr;
}

void Renderer::recordTrace(FrameDecisions& frame) {
  using namespace renderer_kernel_choice_local;
  ID3D12PipelineState* const primaryKernel = kernelChoice_.primaryKernel();
  if (!primaryKernel) return;
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;

  // Fog pass over the fine grid (and the coarse grid for secondary paths).
  if (fogPass_.running() && kernelSets_.fogPass().secondMain && fogPass_.inscatterBuffer()) {
    FogPassWordParts parts = fogWordParts(*this);
    commandList->SetPipelineState(kernelSets_.fogPass().secondMain.Get());
    const std::array<std::uint32_t, 4>& grids = fogPass_.grids();
    commandList->Dispatch(groupsOf(grids[0]), groupsOf(grids[1]), 1);
    if (fogPass_.working().secondaryPaths) {
      parts.coarsePass = true;
      commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, fogPassWord(parts), 0);
      commandList->Dispatch(groupsOf(grids[2]), groupsOf(grids[3]), 1);
      parts.coarsePass = false;
      commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, fogPassWord(parts), 0);
    }
    uavBarrier(fogPass_.inscatterBuffer());
    commandList->SetPipelineState(primaryKernel);
  }

  // The trace: banded in long high-quality frames, else one dispatch.
  recordTraceGrid(frame, nullptr);
  // A banded frame whose band misses the pick pixel traces that pixel alone for the pick record.
  const std::uint32_t pickRow = selection_.pickPixel() >> 16;
  if (frame.banded() && frame.pickPending && (pickRow < frame.bandFirstRow || pickRow >= frame.bandEndRow)) {
    commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, kernels::kPickOnlyPass, 0);
    commandList->Dispatch(1, 1, 1);
    commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, 0, 0);
  }

  // Delta trace.
  ID3D12PipelineState* const deltaKernel = kernelChoice_.deltaKernel();
  if (deltaKernel && frame.viewportDenoiser && !frame.idle) {
    uavBarrier(nullptr);
    commandList->SetPipelineState(deltaKernel);
    commandList->Dispatch(groupsOf(tw), groupsOf(th), 1);
  }

  // After the trace.
  if (traceBindings_.accumulationBuffer()) uavBarrier(traceBindings_.accumulationBuffer());
  if (traceBindings_.accumulationBufferB()) uavBarrier(traceBindings_.accumulationBufferB());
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
    frame.denoiserWaits = !resting_.passUndenoised(accumulation_.passEnds(true)) || platform::ui::inputPending();
    frame.denoisedPassEnd = !frame.denoiserWaits;
    if (frame.denoisedPassEnd) resting_.passDenoised();
  } else {
    resting_.passDenoised();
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
  frameCameraState_.endFrame(traceBindings_.frameConstants().frame.frameFlags);
}

void Renderer::recordTraceGrid(FrameDecisions& frame, const kernels::FrameConstants* prepassConstants) {
  using namespace renderer_kernel_choice_local;
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;
  const bool rowsSwitch2 = switches_.hqBandsForced;
  if (frame.highQuality && !frame.banded() &&
      hqTraceBanded(th, kernelChoice_.hqRowMs(), switches_.hqBands, rowsSwitch2)) {
    frame.hqBanded = true;
    submitAndWait();
    resetCommandList();
    const bool rowCostKnown = kernelChoice_.hqRowMs() > 0.0;
    const std::uint32_t savedOption = frame.optionWord;
    std::uint32_t row = 0, bandCount = 0;
    double worst = 0.0, sum = 0.0;
    while (row < th) {
      const std::uint32_t rows = hqBandRowCount(th, th - row, kernelChoice_.hqRowMs(), rowsSwitch2);
      frame.optionWord = savedOption | kernels::kOptionBanded;
      frame.bandFirstRow = row;
      frame.bandEndRow = row + rows;
      recordBindings(frame, false);
      if (prepassConstants) traceBindings_.uploadFrameConstants(*prepassConstants);
      commandList->Dispatch(groupsOf(tw), groupsOf(th), 1);
      const auto bandStart = platform::steadyNow();
      submitAndWait();
      const double t = std::chrono::duration<double, std::milli>(platform::steadyNow() - bandStart).count();
      resetCommandList();
      kernelChoice_.noteHqBandRowCost(t / rows);
      worst = std::max(worst, t);
      sum += t;
      row += rows;
      ++bandCount;
    }
    frame.optionWord = savedOption;
    frame.bandFirstRow = frame.bandEndRow = 0;
    recordBindings(frame, false);
    if (prepassConstants) traceBindings_.uploadFrameConstants(*prepassConstants);
    if (bandCount >= 2 && kernelChoice_.hqBandLineDue(rowCostKnown, worst)) {
      platform::writeLogLine("FRAME GUARD hq bands=" + platform::formatUInt(bandCount) +
                             " sample_ms=" + platform::formatGeneral(sum) +
                             " worst_band_ms=" + platform::formatGeneral(worst) + " rows=" + platform::formatUInt(th) +
                             (prepassConstants ? " pass=texture-prepass" : ""));
    }
  } else {
    commandList->Dispatch(groupsOf(tw), groupsOf(th), 1);
  }
}
