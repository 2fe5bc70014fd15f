// The renderer's pipelines and optional kernel families (renderer/kernel_sets.h), on its device.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "gpu/failure.h"
#include "gpu/kernel_sets.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "platform/ui_application.h"
#include "renderer/clip_constants.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "renderer/post_constants.h"
#include "renderer/renderer.h"
#include "renderer/scene_features.h"

// Picks the path-tracing kernels of a frame, binds what they read and records their dispatches.
// chooseKernels settles fog, section plane and caustics and leaves the outcome in FrameDecisions;
// chooseTraceKernels reads it for the remaining choices, so it has to run second. kernelChoice_
// carries the chosen pipelines from step to step and on to the recording. recordBindings sets the
// primary kernel and the constants, which recordTrace relies on when it dispatches; long
// high-quality frames bind again for each band. The short methods in front pass requests on to
// kernelSets_.
ComPtr<ID3D12PipelineState> Renderer::loadPipeline(const std::filesystem::path& kernelPath) {
  return kernelSets_.loadPipeline(device.Get(), kernelPath);
}

bool Renderer::isPipelineReady(const std::filesystem::path& kernelPath) {
  return kernelSets_.isPipelineReady(device.Get(), kernelPath);
}

bool Renderer::ensureAtmosphereKernels(bool wait) { return kernelSets_.ensureAtmosphere(device.Get(), wait); }

bool Renderer::ensureSamplerKernels(bool wait) { return kernelSets_.ensureSampler(device.Get(), wait); }

bool Renderer::ensureClipperKernels(bool wait) { return kernelSets_.ensureClipper(device.Get(), wait); }

bool Renderer::ensureFogPassKernels(bool wait) { return kernelSets_.ensureFogPass(device.Get(), wait); }

bool Renderer::selectLightCacheKernels(int variant, bool finalRender) {
  // The range check comes first because the variant later selects a slot in lightCache; other
  // values return false without a request.
  if (variant < 0 || variant > 1) return false;
  const std::string part = variant == 0 ? "-lc" : "-lc-ld";
  const KernelSets::FamilyRequest request = kernelSets_.traceFamily(
      part, "LIGHT CACHE",
      variant == 0 ? "): the viewport traces without the light cache" : "): samples 2+ keep the -lc kernels");
  // A registry that does not serve this renderer would never finish a background compile: load here.
  const bool wait = finalRender || !kernelSets_.registryServes(device.Get());
  // The pipeline's slot belongs to lightCache, while kernelSets_ handles the request under its
  // current family key. With wait set by a final render, the call is not left to a background
  // compile.
  return kernelSets_.requestFamily(device.Get(), lightCache.kernelSlot(variant), kernelSets_.familyKey(), request,
                                   wait);
}

bool Renderer::featureKernel(int variantIndex, int type, bool wait) {
  return kernelSets_.featureKernel(device.Get(), variantIndex, type, wait);
}

void Renderer::queueHmrTwins() { kernelSets_.queueHmrTwins(); }

ID3D12PipelineState* Renderer::hmrTwin(ID3D12PipelineState* pipeline, bool wait) {
  return kernelSets_.hmrTwin(device.Get(), pipeline, wait);
}

// -------------------------------------------------------------------------------------------------
// Kernel choice and trace dispatch: which path-tracing kernel runs this frame (fog, section plane,
// sampler, feature-reduced variant, fog pass, material-record twin) and the trace itself.

namespace {
namespace renderer_kernels_local {

// Rounds up to groups of 8 pixels, so a partial group at the edge is still dispatched: 1920 pixels
// give 240 groups, 1921 give 241, and 0 gives 0.
std::uint32_t groupsOf(std::uint32_t pixels) { return (pixels + 7) / 8; }

// A clipper counts only when it is both present and enabled. The extra clipper is tested beside
// the list, so an empty list can still turn the section plane on.
bool anyClipperActive(const std::vector<Clipper>& list, const Clipper& extra) {
  const auto active = [](const Clipper& c) { return c.present && c.enabled; };
  return active(extra) || std::any_of(list.begin(), list.end(), active);
}

}  // namespace renderer_kernels_local
}  // namespace

// Variant 0 reads as core, 1 as lean, and other values, such as -1 for no reduced variant, as
// regular. The optional words are appended only when they apply, so variant 1 with the sampler
// starts "KERNEL lean blockers=" and ends " sampler=sobol".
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

// Runs the family steps in an order that matters: a later step may replace the kernel an earlier
// one put into kernelChoice_, and the section plane cancels fog. chooseTraceKernels depends on the
// fogOn, clipOn and causticsOn results.
void Renderer::chooseKernels(FrameDecisions& frame, const LightingSettings& settings) {
  using namespace renderer_kernels_local;
  // Each frame starts again from the plain pipeline and its delta kernel, so a family that is no
  // longer wanted leaves no kernel behind from the frame before.
  kernelChoice_.begin(rayPipeline.Get(), kernelSets_.deltaPipeline());
  const bool hq = frame.highQuality;
  if (!frame.recording) {
    // Without a device there are no kernels to choose: the history still follows the frame.
    accumulation_.historyTaken(frame.cameraBlock);
    return;
  }

  // 1. Fog family.
  bool fogNow = false;
  // The kernels are requested only once fog is wanted. A high-quality frame passes true for wait;
  // other frames go on without fog until the family is ready.
  if (fogWanted(settings) && ensureAtmosphereKernels(hq)) {
    fogNow = true;
    kernelChoice_.use(kernelSets_.atmosphere());
  }
  // turnFamily reports a change of state, and only then is the accumulation restarted. Samples
  // traced with fog and without it must not be averaged into one image.
  if (kernelChoice_.turnFamily(KernelChoice::Family::fog, fogNow)) {
    restartAccumulation(frame, fogNow ? "fog-kernels-ready" : "fog-off");
  }

  // 2. Section plane.
  bool clipNow = false;
  // As with fog, the check for an active clipper comes first, so scenes without a section plane
  // never ask for its kernels.
  if (anyClipperActive(clippers_, extraClipper_) && ensureClipperKernels(hq)) {
    clipNow = true;
    kernelChoice_.use(kernelSets_.clipper());
    // The clip block of the effective list goes into the frame constants.
    const ClipConstantBlock block = clipConstants(effectiveClippers());
    traceBindings_.useClipBlock(block);
    if (fogNow) {
      // A static local keeps this to one line per process rather than one per frame or per
      // renderer.
      static bool logged = false;
      if (!logged) {
        logged = true;
        platform::writeLogLine("CLIPPER fog / aerial perspective off while the section plane is on");
      }
    }
  }
  // Geometry that is cut away differs between the two kernels, so samples from before the switch
  // cannot stay in the average.
  if (kernelChoice_.turnFamily(KernelChoice::Family::clip, clipNow)) {
    restartAccumulation(frame, clipNow ? "clip-kernels-ready" : "clip-off");
  }
  frame.clipOn = clipNow;
  if (clipNow) fogNow = false;  // the section plane's kernels render without fog
  // The fog family was already turned in step 1, from the value before the section plane cleared
  // it. Switching the plane on therefore restarts once for the clip family and does not also count
  // as fog going off.
  frame.fogOn = fogNow;

  // 3. Caustics (their kernels replace the section plane's; fog is left out).
  chooseCaustics(frame, hq);

  // The camera block becomes the previous one; the history is valid again.
  frame.historyInvalid = !accumulation_.historyValid();
  // Has to come after the read of historyValid just above, which must still see the state the
  // frame began with.
  accumulation_.historyTaken(frame.cameraBlock);
}

// Makes the choices that depend on the family results, each step excluding those that cannot be
// combined with it. Without recording it returns at once and leaves the frame's fields untouched.
void Renderer::chooseTraceKernels(FrameDecisions& frame, const LightingSettings& settings) {
  if (!frame.recording) return;
  const bool hq = frame.highQuality;
  const bool fogNow = frame.fogOn, clipNow = frame.clipOn;

  // 4. Light cache. Caustics, fog and the section plane keep it off; when it is asked for, the first
  // frame that each of them keeps it off says so.
  const bool lightCacheAllowed = !fogNow && !clipNow && !frame.causticsOn;
  if (!lightCacheAllowed &&
      (lightCache.settings().viewportEnabled || lightCache.settings().finalsEnabled || switches_.navLightCache)) {
    // The code names one reason even when several hold: 1 for caustics, then 2 for the section
    // plane, then 4 for fog. With caustics and the section plane both on, 1 is noted.
    lightCache.noteRefusal(frame.causticsOn ? 1 : clipNow ? 2 : 4);
  }
  // Called even when the cache is not allowed, with that fact as its last argument. It has to run
  // before the sampler and the reduced variants, which both test frame.lightCacheOn.
  chooseLightCache(frame, settings, lightCacheAllowed);

  // 5. Sampler.
  frame.kernelMode = 0;
  frame.samplerOn = false;
  // The first sample keeps the kernel chosen so far. Since ensureSamplerKernels is tested last,
  // its kernels are not requested until a second sample is due and nothing else rules them out.
  if (accumulation_.sampleCount() > 1 && !fogNow && !clipNow && !frame.causticsOn && !frame.lightCacheOn && ensureSamplerKernels(hq)) {
    frame.samplerOn = true;
    frame.kernelMode = 1;
    kernelChoice_.use(kernelSets_.sampler());
  }

  // 6. Feature-reduced variant.
  kernelChoice_.clearCoreVariant();
  // With the light cache, the section plane or caustics on, the core variant stays cleared and the
  // kernel already chosen is kept.
  if (!frame.lightCacheOn && !clipNow && !frame.causticsOn) {
    // kernelMode is the type given to featureKernel: 0 plain, 1 sampler, 2 fog. The sampler step
    // refuses fog frames, so this never overwrites a 1. Type 3 is asked for separately by the fog
    // pass below.
    if (fogNow) frame.kernelMode = 2;
    const std::uint32_t features = kernelFeatureFlags();
    std::uint32_t blockers = figures_.sceneFeatureMask();
    // Kernel feature flags are folded into the scene's blocker mask: bit 17 sets blocker 6, any of
    // bits 8 to 16 or 23 sets 7, and bit 2 sets 9. Flags of 0x20004, bits 17 and 2, thus add
    // 0x240. A nonzero cloud state adds blocker 8.
    if (features & (1u << 17)) blockers |= 1u << 6;
    if (features & ((0x1FFu << 8) | (1u << 23))) blockers |= 1u << 7;
    if (features & (1u << 2)) blockers |= 1u << 9;
    if (clouds.stateCode() != 0) blockers |= 1u << 8;
    const gpu::CoreKernelFlags flags = gpu::coreKernelVariant();
    if (flags.off) blockers |= gpu::kCoreKernelsOffBit;
    frame.alternateRegular = false;
    // With alternate set, kernelChoice_ decides which frames keep the regular kernel; those frames
    // skip the search for a variant below.
    if (flags.alternate) frame.alternateRegular = kernelChoice_.alternateRegularFrame();
    if (!frame.alternateRegular) {
      // Tries core (0) and then lean (1), or lean alone when the flag asks for it. A variant is
      // passed over if its mask shares a bit with the blockers or its pipeline is not ready, so a
      // frame can run lean while core is still compiling. If neither fits, the kernel chosen
      // earlier stays.
      for (int v = flags.lean ? 1 : 0; v < 2; ++v) {
        if (blockers & gpu::coreKernelVariants[static_cast<std::size_t>(v)].blockerMask) continue;
        if (!featureKernel(v, frame.kernelMode, hq)) continue;
        kernelChoice_.useCoreVariant(v, kernelSets_.feature(v, frame.kernelMode));
        break;
      }
    }
    const std::int32_t coreVariant = kernelChoice_.coreVariant();
    // Packs variant + 1 above bit 28 and the blockers below it, so that one comparison notices a
    // change in either. Lean with blockers 0x240 gives 0x20000240; no variant gives the blockers
    // alone.
    std::uint32_t word = (static_cast<std::uint32_t>(coreVariant + 1) << 28) | blockers;
    if (frame.alternateRegular) word |= 1u << 31;
    // Alternating frames are left out, since switching back and forth would otherwise log a line
    // again and again.
    if (!frame.alternateRegular && kernelChoice_.choiceWordChanged(word)) {
      platform::writeLogLine(
          kernelChoiceLine(coreVariant, blockers, frame.kernelMode == 1, fogNow, kernelSets_.transparentShadows()));
    }
  }

  // 7. Fog pass.
  const bool fogPassNow = switches_.fogPass && fogNow && settings.fogEnabled >= 0.5f && settings.fogDistance > 0.0f &&
                          !frame.idle && !hq && frame.panoramaMode == 0 && stills_.elements().selected == 0 &&
                          !frame.lightCacheOn && !clipNow && !frame.causticsOn && ensureFogPassKernels(false);
  // Also called with false, because recordBindings and recordTrace both ask fogPass_.running() and
  // must not go on using the pass after it was ruled out.
  fogPass_.setRunning(fogPassNow);
  if (fogPassNow) {
    const std::int32_t coreVariant = kernelChoice_.coreVariant();
    // The full fog-pass kernel is set first as the fallback. The reduced variant of type 3
    // replaces it only if it is ready, since this path does not wait for a compile.
    kernelChoice_.use(kernelSets_.fogPass());
    if (coreVariant >= 0 && featureKernel(coreVariant, 3, false)) {
      kernelChoice_.use(kernelSets_.feature(coreVariant, 3));
    }
    // The pass's record comes from the tuning switches.
    const std::uint32_t depth = finalPathDepth(settings.pathDepth);
    // prepare has to run before inscatterCells is read for the buffer size. A true result asks for
    // a new in-scatter buffer, which fogPass_ then takes over.
    if (fogPass_.prepare(switches_.fogPassSettings, depth, traceSizeGovernor_.traceSize()) && frame.recording) {
      ComPtr<ID3D12Resource> inscatter;
      createBuffer(inscatter, fogPass_.inscatterCells() * kernels::kFogCellBytes, D3D12_HEAP_TYPE_DEFAULT,
                   D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "fog in-scatter pass");
      fogPass_.adoptInscatterBuffer(std::move(inscatter));
    }
    // In-scatter from an earlier frame describes the old settings and object positions, so a
    // change in either rules out reuse.
    fogPass_.decideReuse(!frame.settingsChanged && !frame.objectMoved);
  }
  fogPass_.finishStep();

  // 8. Material-record twins.
  if (kernelChoice_.hmrWanted()) {
    // The twins are queued a single time, as recordTables_ keeps track of whether that has
    // happened; the lookups below run on each frame that wants them.
    if (recordTables_.queueTwinsOnce()) queueHmrTwins();
    ID3D12PipelineState* deltaKernel = kernelChoice_.deltaKernel();
    ID3D12PipelineState* twin = hmrTwin(kernelChoice_.primaryKernel(), hq);
    ID3D12PipelineState* deltaTwin = deltaKernel ? hmrTwin(deltaKernel, hq) : nullptr;
    // Twins are used in pairs: if there is a delta kernel, its twin must be ready too, so that the
    // primary and delta traces do not run from different kinds of kernel.
    bool on = twin != nullptr && (deltaKernel == nullptr || deltaTwin != nullptr);
    // When the sampler or reduced kernel has no twin yet, the twin of the plain pipeline can stand
    // in. Fog frames are excluded, because the plain pipeline would lose the fog.
    if (!on && (frame.samplerOn || kernelChoice_.coreVariant() >= 0) && !fogNow) {
      twin = hmrTwin(rayPipeline.Get(), hq);
      ID3D12PipelineState* delta = kernelSets_.deltaPipeline();
      deltaTwin = delta ? hmrTwin(delta, hq) : nullptr;
      on = twin != nullptr && (!delta || deltaTwin != nullptr);
    }
    if (on) kernelChoice_.use(twin, deltaTwin);
    // turnHmr reports only a change, which keeps the log to one line per switch. Turning the twins
    // on blends the history through blendForKernels, where fog and the section plane restart it.
    if (kernelChoice_.turnHmr(on)) {
      platform::writeLogLine(std::string("KERNEL hmr ") + (on ? "on" : "off"));
      if (on) accumulation_.blendForKernels();
    }
  }
}

// Returns the pass that writes the displayed pixels after the trace, or null if there is none.
// buildLightingConstants asks the same question to tell the trace to leave those pixels alone, so
// the fields tested here must not change between the two calls. The order is the priority: the
// denoiser's compose pass, then the tone map of a reduced trace, then the spatial filter, which
// stops after sample 31.
ID3D12PipelineState* Renderer::displayPassAfterTrace(const FrameDecisions& frame) const {
  if (frame.idle || frame.denoiserHeld) return nullptr;
  if (frame.denoiserKind == 1 || frame.denoiserKind == 2) return viewportDenoiser_->resources().compose.Get();
  if (frame.reduced) return tonemapPipeline.Get();
  if (frame.settings.spatialFilter >= 0.5f && accumulation_.sampleCount() <= 31) return filterPipeline.Get();
  return nullptr;
}

// Expects recordBindings to have run on the command list, since the main dispatch neither sets the
// primary pipeline nor binds its roots. The order is fog pass, trace, pick, delta trace, then
// denoiser or display pass.
void Renderer::recordTrace(FrameDecisions& frame) {
  using namespace renderer_kernels_local;
  ID3D12PipelineState* const primaryKernel = kernelChoice_.primaryKernel();
  // Without a primary kernel nothing is recorded, and the timestamps and the camera handover at
  // the end are skipped as well.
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
      // Both passes share one root constant. It is switched to the coarse grid for this dispatch
      // and set back afterwards, so that the trace finds the fine-grid word again.
      commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, fogPassWord(parts), 0);
      commandList->Dispatch(groupsOf(grids[2]), groupsOf(grids[3]), 1);
      parts.coarsePass = false;
      commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, fogPassWord(parts), 0);
    }
    // The trace reads the in-scatter cells, so their writes have to finish first. The primary
    // pipeline is then restored, because the trace dispatches with whichever pipeline is set.
    uavBarrier(fogPass_.inscatterBuffer());
    commandList->SetPipelineState(primaryKernel);
  }

  // The trace: banded in long high-quality frames, else one dispatch.
  recordTraceGrid(frame, nullptr);
  // A banded frame whose band misses the pick pixel traces that pixel alone for the pick record.
  const std::uint32_t pickRow = selection_.pickPixel() >> 16;
  // The band includes bandFirstRow but not bandEndRow: for a band from 128 to 256, a pick in row
  // 128 is already covered and one in row 256 needs the extra dispatch.
  if (frame.banded() && frame.pickPending && (pickRow < frame.bandFirstRow || pickRow >= frame.bandEndRow)) {
    commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, kernels::kPickOnlyPass, 0);
    commandList->Dispatch(1, 1, 1);
    // Cleared again so that later dispatches reading this constant are not taken for a pick-only
    // pass.
    commandList->SetComputeRoot32BitConstant(kernels::kRootPassConstant, 0, 0);
  }

  // Delta trace.
  ID3D12PipelineState* const deltaKernel = kernelChoice_.deltaKernel();
  // Runs only for frames that feed the viewport denoiser. The barrier without a resource orders
  // all earlier unordered-access writes before it. The delta pipeline stays set afterwards, so
  // later passes set their own.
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
    // A frame outside the banded resting case marks the pass as denoised, so no pending pass is
    // carried into a later rest.
    resting_.passDenoised();
  }
  if (frame.denoiserKind == 3) {
    recordDlssRrPasses(frame);
  } else if (frame.denoiserWaits) {
    // Nothing to denoise yet.
  } else if (denoised) {
    recordNrdPasses(frame);
  } else if (ID3D12PipelineState* pass = displayPassAfterTrace(frame)) {
    // The display pass works on what the trace has just written, so those writes must be complete
    // before it starts.
    uavBarrier(nullptr);
    commandList->SetPipelineState(pass);
    // Covers the output size and not the trace size, because after a reduced trace the whole
    // output still has to be filled.
    commandList->Dispatch(groupsOf(outW), groupsOf(outH), 1);
  }
  if (timestampQueries) {
    // The denoiser paths write timestamp 3 themselves. It is written here when no denoiser is in
    // use or the denoiser waits, so the query is filled in those frames too.
    if (!denoised || frame.denoiserWaits) commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 3);
    commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 4);
  }
  // After every path the current view-projection becomes the previous one.
  frameCameraState_.endFrame(traceBindings_.frameConstants().frame.frameFlags);
}

// Dispatches the whole trace, or splits a long high-quality frame into bands that are submitted
// and waited for one by one. If prepassConstants is given, it takes the place of the frame
// constants in each band and after the last. A frame that already carries a band is not split
// again.
void Renderer::recordTraceGrid(FrameDecisions& frame, const kernels::FrameConstants* prepassConstants) {
  using namespace renderer_kernels_local;
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;
  const bool rowsSwitch2 = switches_.hqBandsForced;
  if (frame.highQuality && !frame.banded() &&
      hqTraceBanded(th, kernelChoice_.hqRowMs(), switches_.hqBands, rowsSwitch2)) {
    frame.hqBanded = true;
    // Work recorded so far is submitted first, so the first band's time does not include it.
    submitAndWait();
    resetCommandList();
    // Read before the loop, because the first band already stores a measured row cost.
    const bool rowCostKnown = kernelChoice_.hqRowMs() > 0.0;
    const std::uint32_t savedOption = frame.optionWord;
    std::uint32_t row = 0, bandCount = 0;
    double worst = 0.0, sum = 0.0;
    while (row < th) {
      // The count must be at least 1 and no more than the rows left: the loop advances by it, and
      // the measured time is divided by it.
      const std::uint32_t rows = hqBandRowCount(th, th - row, kernelChoice_.hqRowMs(), rowsSwitch2);
      frame.optionWord = savedOption | kernels::kOptionBanded;
      frame.bandFirstRow = row;
      frame.bandEndRow = row + rows;
      // The reset list has lost its root signature, pipeline and bindings. This call also uploads
      // the band limits, so the rows and the option word must be set before it. Passing false
      // keeps the denoiser inputs from being transitioned again.
      recordBindings(frame, false);
      // Must follow recordBindings, which has just uploaded the frame's own constants.
      if (prepassConstants) traceBindings_.uploadFrameConstants(*prepassConstants);
      // The group counts still span the full image; the limits in the lighting constants tell the
      // kernel which part is this band.
      commandList->Dispatch(groupsOf(tw), groupsOf(th), 1);
      const auto bandStart = platform::steadyNow();
      submitAndWait();
      const double t = std::chrono::duration<double, std::milli>(platform::steadyNow() - bandStart).count();
      resetCommandList();
      // The cost is measured from submission until the wait ends, and it sizes the next band. A
      // band of 100 rows that took 50 ms stores 0.5 ms per row.
      kernelChoice_.noteHqBandRowCost(t / rows);
      worst = std::max(worst, t);
      sum += t;
      row += rows;
      ++bandCount;
    }
    // The option word and band rows are restored before binding again, so that the passes recorded
    // next on this fresh list see an unbanded frame.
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

// -------------------------------------------------------------------------------------------------
// The trace bindings: the root parameters every path-tracing kernel reads and the two constant
// buffers of the frame (layouts in kernels/bindings.h).

namespace {
namespace renderer_kernels_local {

// Copies the four bytes unchanged, so the type of the argument decides what the kernel reads:
// flags go in as integers, while counts meant as floats are cast by the caller. offset + 4 must
// stay within the block.
template <typename T>
void putAt(std::array<std::uint8_t, kernels::kLightingConstantsBytes>& block, std::uint32_t offset, T value) {
  static_assert(sizeof(T) == 4);
  std::memcpy(block.data() + offset, &value, 4);
}

// A resource that does not exist yet gives address 0, which spares the callers a null test.
D3D12_GPU_VIRTUAL_ADDRESS addressOf(ID3D12Resource* resource) {
  return resource ? resource->GetGPUVirtualAddress() : 0;
}

D3D12_GPU_VIRTUAL_ADDRESS addressOf(const ComPtr<ID3D12Resource>& resource) { return addressOf(resource.Get()); }

}  // namespace renderer_kernels_local
}  // namespace

// Gives the address for one root parameter. A view already bound in traceBindings_ wins over the
// scene's own buffer, and parameters without a case here give 0.
D3D12_GPU_VIRTUAL_ADDRESS Renderer::traceRootView(std::uint32_t parameter) const {
  using namespace kernels;
  if (const D3D12_GPU_VIRTUAL_ADDRESS bound = traceBindings_.boundRootView(parameter)) return bound;
  switch (parameter) {
    // Unless another view is bound, camera and shadow rays use the same static top-level
    // structure.
    case kRootScene:
    case kRootShadowScene:
      return renderer_kernels_local::addressOf(accelerationScenes.staticTopLevel());
    case kRootMovingScene:
      return renderer_kernels_local::addressOf(accelerationScenes.dynamicTopLevel());
    case kRootPositions:
      return renderer_kernels_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::positions));
    case kRootIndices:
      return renderer_kernels_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::indices));
    case kRootFaceColours:
      return renderer_kernels_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::faceColours));
    case kRootEnvironment:
      return renderer_kernels_local::addressOf(skyEnvironment.map());
    case kRootEnvironmentAlias:
      return renderer_kernels_local::addressOf(skyEnvironment.alias());
    case kRootShadingNormals:
      return renderer_kernels_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::shadingNormals));
    case kRootInstanceMeshes:
      return renderer_kernels_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::instanceMeshes));
    case kRootMaterialFaces:
      return renderer_kernels_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::faceRecords));
    case kRootMeshOffsets:
      return renderer_kernels_local::addressOf(sceneBuffers_.geometry(SceneBuffers::Geometry::meshOffsets));
    case kRootLightBuffer:
      return renderer_kernels_local::addressOf(lights.buffer());
    case kRootInstances:
      return renderer_kernels_local::addressOf(accelerationScenes.staticDescBuffer());
    case kRootMaterialRecords:
      return renderer_kernels_local::addressOf(sceneBuffers_.materialRecordBuffer());
    case kRootTextureTable:
      return renderer_kernels_local::addressOf(sceneBuffers_.textureTableBuffer());
    case kRootEmitters:
      return renderer_kernels_local::addressOf(emitters.buffer());
    default:
      return 0;
  }
}

// Fills the lighting block from the effective settings and then writes per-frame values over
// single words of it. Must run after useFrameBlock, because it reads the highlighted object back
// from the frame constants.
void Renderer::buildLightingConstants(FrameDecisions& frame) {
  LightingSettings effective;
  effectiveLightingSettings(effective, frame.settings);
  effective.pathDepth = static_cast<float>(frame.pathDepth);
  // A navigation light-cache frame traces to the final depth; the cache ends its paths at the traced depth.
  if (frame.lightCacheNavigation) effective.pathDepth = static_cast<float>(finalPathDepth(frame.settings.pathDepth));
  // With the GPU bake's cloud shadow the kernels dim the sun themselves.
  const std::int32_t cloudState = clouds.stateCode();
  const bool cloudShadow = (static_cast<std::uint32_t>(cloudState) & kernels::kCloudStateShadow) != 0;
  const PostConstants post = fillPostConstants(effective, lights.lightCount(), static_cast<std::uint32_t>(skyEnvironment.importance()),
                                               cloudShadow);
  // The block is copied byte for byte, so the C++ struct and the kernels' layout must have the
  // same size; a mismatch stops the build.
  static_assert(sizeof(PostConstants) == kernels::kLightingConstantsBytes);
  TraceBindings::LightingBlock lightingConstants{};
  std::memcpy(lightingConstants.data(), &post, sizeof(post));
  using namespace kernels::lighting;
  const bool interactive = !frame.idle && !frame.highQuality && frame.panoramaMode == 0 && stills_.elements().selected == 0;
  renderer_kernels_local::putAt(lightingConstants, kCloudState, static_cast<float>(cloudState));
  if (cloudShadow) {
    // The placement is four consecutive floats, at byte offsets 0, 4, 8 and 12 from kCloudShadow.
    for (std::uint32_t i = 0; i < 4; ++i) renderer_kernels_local::putAt(lightingConstants, kCloudShadow + 4 * i, clouds.shadowPlacement()[i]);
  }
  const std::array<float, 2> candidates = lightCandidates(configuredLightCandidates(), frame.moving);
  renderer_kernels_local::putAt(lightingConstants, kLightCandidates, candidates[0]);
  renderer_kernels_local::putAt(lightingConstants, kSecondaryCandidates, candidates[1]);
  renderer_kernels_local::putAt(lightingConstants, kFogMode,
        fogModeValue(frame.settings, static_cast<std::int32_t>(switches_.fogInteractiveLevel), interactive));
  renderer_kernels_local::putAt(lightingConstants, kOutsideTreeLights, static_cast<float>(lights.outsideTreeLightCount()));
  viewportDenoiser_->noteFrameKind(frame.denoiserKind);
  std::uint32_t features = kernelFeatureFlags();
  if (frame.idle) features |= kernels::kFeatureIdle;
  renderer_kernels_local::putAt(lightingConstants, kFeatureFlags, features);
  renderer_kernels_local::putAt(lightingConstants, kElementWord, elementRange(stills_.elements()));
  // Written only when an object is highlighted; otherwise the word keeps what fillPostConstants
  // left there.
  if (traceBindings_.frameConstants().frame.highlightObject != kernels::kNoPixel) renderer_kernels_local::putAt(lightingConstants, kSelectionValid, selection_.resultValid());
  // A high-quality band is marked by its option bit, other banded frames by their rows; either one
  // makes the limits below count.
  const bool banded = (frame.optionWord & kernels::kOptionBanded) != 0 || frame.banded();
  // The displayed pixels are written again after the trace by the frame's display pass, or in an idle
  // frame by the copy of the idle display, so the trace leaves them alone.
  const std::uint32_t displayLater = frame.idle || displayPassAfterTrace(frame) ? kernels::kOptionDisplayLater : 0u;
  // A frame that keeps the denoised image leaves the displayed pixels and the post input as they are.
  const std::uint32_t displayKept = frame.denoiserHeld ? kernels::kOptionDisplayKept : 0u;
  // The NRD path reads the denoiser's per-pixel records only through the upscaler's inputs pass.
  const bool recordsUnread = (frame.denoiserKind == 1 || frame.denoiserKind == 2) && !frame.fsrUsed;
  const std::uint32_t noRecords = recordsUnread ? kernels::kOptionNoDenoiserRecords : 0u;
  const std::uint32_t oneColour = skyEnvironment.oneColour() ? kernels::kOptionOneColourEnvironment : 0u;
  renderer_kernels_local::putAt(lightingConstants, kOptionWord,
        frame.optionWord | (banded ? kernels::kOptionBanded : 0u) | displayLater | displayKept | noRecords | oneColour);
  // Limits are packed with the row in the upper 16 bits and the column in the lower. Rows 128 to
  // 255 at width 1920 give a start of 8388608 and an end of 256 * 65536 + 1920 = 16779136.
  renderer_kernels_local::putAt(lightingConstants, kBandStart, banded ? frame.bandFirstRow * 65536u : 0u);
  renderer_kernels_local::putAt(lightingConstants, kBandEnd, banded ? frame.bandEndRow * 65536u + frame.traceWidth : 0u);
  renderer_kernels_local::putAt(lightingConstants, kVisibleLights, lights.visibleLightCount());
  renderer_kernels_local::putAt(lightingConstants, kCameraVisibleLights, lights.cameraVisibleLightCount());
  traceBindings_.useLightingConstants(lightingConstants);
}

// The returned function keeps a pointer to this renderer, so it must not be called after the
// renderer is gone.
TraceBindings::BufferMaker Renderer::bufferMaker() {
  return [this](ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                D3D12_RESOURCE_STATES initialState, bool uav, const char* label) {
    createBuffer(out, size, heapType, initialState, uav, label);
  };
}

// Binds everything the primary kernel reads and can run several times in one frame, as the bands
// need. firstCall marks work that must happen once per frame. The kernel choice has to be
// complete, since the pipeline and the delta state are taken from it.
void Renderer::recordBindings(FrameDecisions& frame, bool firstCall) {
  using namespace kernels;
  TraceBindings::Context context;
  context.device = device.Get();
  context.list = commandList.Get();
  context.rootSignature = kernelSets_.rootSignature();
  context.pipeline = kernelChoice_.primaryKernel();
  context.heap = uavHeap.Get();
  context.makeBuffer = bufferMaker();
  const std::array<std::uint32_t, 2> out = frameOutputSize();
  // Widened to 64 bits before multiplying, so a large output cannot overflow the pixel count.
  context.outputPixels = std::uint64_t{out[0]} * out[1];
  for (std::uint32_t p = 0; p < TraceBindings::kRootViewCount; ++p) context.sceneViews[p] = traceRootView(p);
  // The per-pixel records of the NRD and DLSS Ray Reconstruction paths take the guide parameters.
  const NrdResources& records = viewportDenoiser_->resources();
  // Both record buffers must exist before either guide is set, so the kernel never gets one
  // without the other.
  if (frame.denoiserKind >= 1 && frame.denoiserKind <= 3 && records.pixelRecords && records.surfaceRecords) {
    context.denoiserGuide1 = records.pixelRecords->GetGPUVirtualAddress();
    context.denoiserGuide2 = records.surfaceRecords->GetGPUVirtualAddress();
  }
  context.deltaKernel = kernelChoice_.deltaKernel() != nullptr;
  context.denoisedFrame = frame.viewportDenoiser;
  if (fogPass_.running() && fogPass_.inscatterBuffer()) {
    context.fogInscatter = fogPass_.inscatterBuffer()->GetGPUVirtualAddress();
    FogPassWordParts parts = fogWordParts(*this);
    context.fogPassWord = fogPassWord(parts);
  }

  // 1 to 4. Buffers, root signature, pipeline, heap, root views and descriptor tables.
  traceBindings_.recordRoots(context);

  // 5. The NRD inputs become writable before the trace writes them.
  NrdDenoiser* nrd = viewportDenoiser_->nrd();
  // The first call has already put the inputs into the writable state, so a repeated call for a
  // band must not record the transition again.
  if (firstCall && frame.viewportDenoiser && !frame.idle && nrd) nrd->transitionInputs(commandList.Get());

  // 6. Frame constants.
  FrameBlock f;
  const FrameCamera& cam = frameCameraState_.frameCamera();
  f.eye = cam.eye;
  f.tanHalfFov = cam.tanHalfFov;
  f.forward = cam.forward;
  f.aspect = cam.aspect;
  f.right = cam.right;
  f.traceWidth = frame.traceWidth;
  f.up = cam.up;
  f.traceHeight = frame.traceHeight;
  f.sampleCount = accumulation_.sampleCount();
  f.pickPixel = kNoPixel;
  if (selection_.pickPending()) {
    const std::uint32_t pickPixel = selection_.pickPixel();
    const auto [outW, outH] = frameOutputSize();
    // Scales the pick from output to trace pixels, rounding down. With an output of 3840 by 2160
    // and a trace of 1920 by 1080, pixel (1001, 600) becomes (500, 300), packed as 500 + 65536 *
    // 300 = 19661300.
    const std::uint64_t x = std::uint64_t{pickPixel & 0xFFFFu} * frame.traceWidth / outW;
    const std::uint64_t y = std::uint64_t{pickPixel >> 16} * frame.traceHeight / outH;
    f.pickPixel = static_cast<std::uint32_t>(x + 65536u * y);
  }
  f.highlightObject = selection_.unavailable() && stills_.elements().selected == 0 ? selection_.result().words[0] : kNoPixel;
  f.jitterIndex = static_cast<std::uint32_t>(accumulation_.jitterIndex());
  f.denoiserKind = frame.denoiserKind;
  f.referenceInstance = sceneInstances.referenceInstance();
  f.jitter = accumulation_.frameJitter();
  f.offsetChange = frame.offsetChange;
  f.reserved0 = 0.0f;
  const FrameCameraState& matrices = frameCameraState_;
  // Without a valid previous matrix the current one is used, so the kernels see no camera motion;
  // the same condition sets the history reset flag below.
  f.previousViewProjection =
      matrices.previousMatrixValid() ? matrices.previousViewProjection() : matrices.currentViewProjection();
  std::uint32_t flags = 0;
  // In these cases earlier pixels no longer match the current ones, through a large move, changed
  // settings or another trace size, so the history must not be reused.
  if (frame.bigMove || frame.resetHistoryForSettings || !matrices.previousMatrixValid() || frame.traceSizeChanged) {
    flags |= kFlagResetHistory;
  }
  if (frame.cameraChanged) flags |= kFlagCameraChanged;
  if (frame.objectMoved) flags |= kFlagOffsetChanged;
  if (!viewportDenoiser_->options().thirdFlag || frame.fsrUsed) flags |= kFlagPlainComposite;
  f.frameFlags = flags;
  f.rrTextureDetail = 0.0f;
  f.rrGuideBits = 0;
  f.reserved1 = 0;
  // Goes in before buildLightingConstants, which reads this block, and before recordConstants
  // uploads both.
  traceBindings_.useFrameBlock(f, kernelChoice_.familyOn(KernelChoice::Family::clip));

  // 7, 8. Path depth and the lighting constants.
  buildLightingConstants(frame);

  // 9. Both blocks uploaded and bound; 10. delta output, 11. the fog pass.
  traceBindings_.recordConstants(context);
}

// Reads all the switches again and passes three groups on to their owners. The choosing and
// recording steps both read switches_, so call this between frames; a change halfway could make
// the two disagree.
void Renderer::readTuningSwitches() {
  switches_ = TuningSwitches::read();
  rrEnergy.configure(readRrEnergySettings());
  lightCache.configure(readLightCacheSettings());
  neeVisibility.configure(readNeeVisibilitySettings());
}
