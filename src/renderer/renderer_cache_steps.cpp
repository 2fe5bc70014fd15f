// The frame's steps for the light cache, the NEE visibility cache, caustics and the energy correction
// of the reconstruction: whether each runs, their kernels, the light cache's cap level, restarts and
// reset; the begin passes before the trace (with the bindings recorded again after the NEE visibility
// begin pass), the caustic photons, the resolve passes after the trace; the energy passes after the
// reconstruction with their blend-frame rules, and the depth match of a still image.

#include <optional>
#include <string>
#include <vector>

#include "denoise/dlss_feature.h"
#include "gpu/kernel_sets.h"
#include "gpu/pipeline_registry.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/cache_passes.h"
#include "renderer/frame_decisions.h"
#include "renderer/frame_rules.h"
#include "renderer/process_switches.h"
#include "renderer/renderer.h"

namespace {
namespace renderer_cache_steps_local {

// The render elements whose final renders keep the NEE visibility cache: Beauty, Lighting, GI,
// Reflection, Refraction, Self-illumination and Specular.
bool lightElement(std::int32_t element) {
  return element == 0 || (element >= 2 && element <= 6) || element == 12;
}

}  // namespace renderer_cache_steps_local
}  // namespace

cache_passes::PassHost Renderer::passHost() {
  cache_passes::PassHost host;
  host.device = device.Get();
  host.list = commandList.Get();
  host.kernelFolder = kernelSets_.folder();
  host.createBuffer = [this](ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                             D3D12_RESOURCE_STATES state, bool uav, const char* label) {
    createBuffer(out, size, heapType, state, uav, label);
  };
  host.traceSlot = [this](std::uint32_t index) {
    return uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + index);
  };
  host.upload = updateConstantBuffer;
  return host;
}

void Renderer::chooseLightCache(FrameDecisions& frame, const LightingSettings& settings, bool allowed) {
  lightCache.setCapLevel(0);
  frame.lightCacheOn = false;
  const std::uint32_t finalDepth = finalPathDepth(settings.pathDepth);
  const bool navFrame = allowed && switches_.liveHistory && switches_.navLightCache && switches_.idleFinalDepth && request_.navigationLightCacheGate &&
                        !frame.finalDepthFrame && !frame.highQuality && !frame.idle && frame.panoramaMode == 0 &&
                        stills_.elements().selected == 0 && finalDepth > frame.pathDepth;
  const bool pastLimit = lightCache.pastSampleLimit(accumulation_.sampleCount());
  const bool wanted =
      allowed && (navFrame || (lightCache.active(frame.idle, request_.highQualityFrame, stills_.elements().selected) && !pastLimit));
  bool on = false;
  if (wanted && frame.recording) on = selectLightCacheKernels(0, frame.highQuality) && lightCache.ensureResources(passHost());
  const bool navOn = on && navFrame;

  // Restarts: the navigation state outside idle frames, the on/off state unless the limit ended it.
  const LightCache::Turn turn = lightCache.turn(on, navOn, pastLimit, frame.idle);
  if (turn.navigationRestart) restartAccumulation(frame, "nav-light-cache");
  if (turn.restart) restartAccumulation(frame, "light-cache");
  if (!on) return;

  frame.lightCacheOn = true;
  if (navOn) {
    lightCache.setCapLevel(frame.pathDepth);
    traceBindings_.usePathDepth(0);
  } else if (frame.highQuality && lightCache.settings().finalsEnabled) {
    lightCache.setCapLevel(static_cast<std::uint32_t>(lightCache.settings().hardCap));
  }
  frame.lightCacheNavigation = navOn;
  const KernelFamilySlot* slot = &lightCache.kernelSlot(0);
  if (accumulation_.sampleCount() > 1 && selectLightCacheKernels(1, frame.highQuality)) slot = &lightCache.kernelSlot(1);
  kernelChoice_.use(*slot);
  if (frame.settingsChanged || frame.objectMoved || frame.historyInvalid || frameCameraState_.materialsUploaded() || frameCameraState_.lightsRebuilt()) {
    lightCache.requestReset();
  }
}

bool Renderer::neeVisibilityActive(const FrameDecisions& frame) {
  if (!neeVisibility.settings().enabled || !frame.recording) return false;
  if (frame.highQuality && !frame.idle) {
    return renderer_cache_steps_local::lightElement(stills_.elements().selected) && !denoiserEnabled() &&
           neeVisibility.ensureResources(passHost());
  }
  return frame.idle && switches_.idleNeeVisibility && stills_.elements().selected == 0 &&
         neeVisibility.ensureResources(passHost());
}

void Renderer::recordCacheBeginPasses(FrameDecisions& frame) {
  if (!frame.recording) return;
  frame.neeVisibilityOn = neeVisibilityActive(frame);
  if (frame.neeVisibilityOn) frame.optionWord |= kernels::kOptionNeeVisibility;
  if (frame.lightCacheOn) lightCache.recordBegin(passHost(), frame.settings.exposure);
}

void Renderer::recordNeeVisibilityBegin(FrameDecisions& frame) {
  // The cache starts over with the first sample of an accumulation (a banded sample: with its first band).
  if (!frame.neeVisibilityOn || accumulation_.sampleCount() != 1 || (frame.banded() && frame.bandFirstRow != 0)) return;
  neeVisibility.recordPass(commandList.Get(), true);
  recordBindings(frame, false);
}

void Renderer::recordCacheResolvePasses(FrameDecisions& frame) {
  if (!frame.recording) return;
  if (!frame.lightCacheOn && !frame.neeVisibilityOn) return;
  if (frame.lightCacheOn) lightCache.recordResolve(passHost(), frame.settings.exposure);
  if (frame.neeVisibilityOn) neeVisibility.recordPass(commandList.Get(), false);
  // The passes after these (the idle display, the present copy) read the frame's shared bindings.
  recordBindings(frame, false);
}

bool Renderer::causticsActive() {
  CausticInstances instances;
  instances.count = sceneInstances.count();
  instances.meshes = &sceneInstances.instanceMeshes();
  instances.meshBoxes = &sceneInstances.meshBoxes();
  instances.desc = [this](std::uint32_t i) { return sceneInstances.current(i, accelerationScenes); };
  return caustics.active(causticsSettings().enabled, instances);
}

bool Renderer::selectCausticKernels(bool finalRender) {
  namespace fs = std::filesystem;
  Caustics::Kernels& kernels = caustics.kernels();
  // 1. The key: a change releases the trace, delta and photon pipelines (the clear one stays).
  const std::int32_t key = kernelSets_.familyKey();
  KernelFamilySlot& slot = kernels.slot;
  if (key != slot.key) {
    slot = KernelFamilySlot{};
    slot.key = key;
  }
  // 2.
  const bool useDelta = kernelSets_.deltaPipeline() != nullptr;
  if (slot.main && slot.secondMain && (!useDelta || slot.delta) && kernels.clear) return true;
  if (slot.missing) return false;
  // 3, 4. Every file of the list, in order: main, photons, delta when used, clear.
  const std::string shadow = kernelSets_.transparentShadows() ? "-shadow" : "";
  const std::string main = "ray" + shadow + "-ld-caus.dxil", delta = "ray-delta" + shadow + "-ld-caus.dxil";
  const fs::path& folder = kernelSets_.folder();
  std::vector<fs::path> files{kernelSets_.resolved(folder / main),
                              kernelSets_.resolved(folder / "caustic-photons.dxil")};
  if (useDelta) files.push_back(kernelSets_.resolved(folder / delta));
  files.push_back(folder / "caustic-clear.dxil");
  const fs::path twin = gpu::withKernelSuffix(files[0], "-hmr");
  kernels.twinAvailable = kernelChoice_.hmrWanted() && gpu::isKernelFilePresent(twin);
  for (const fs::path& file : files) {
    if (!gpu::isKernelFilePresent(file)) {
      slot.missing = true;
      platform::writeErrorLine("CAUSTICS kernels missing (" + platform::logSafe(file.filename().string()) +
                               "): caustics are not rendered");
      return false;
    }
  }
  // 5. Ready: a final render waits; else the registry must hold them (a registry that does not serve
  // this renderer would never finish a background compile: those are loaded here).
  const std::vector<fs::path> bases{folder / main, folder / "caustic-photons.dxil", folder / delta};
  const std::size_t used = useDelta ? 3 : 2;
  const auto ready = [&] {
    for (std::size_t i = 0; i < used; ++i) {
      if (!isPipelineReady(bases[i])) return false;
    }
    return true;
  };
  const bool wait = finalRender || !kernelSets_.registryServes(device.Get());
  if (!wait && !ready()) {
    std::vector<fs::path> queued{files[0]};
    if (kernels.twinAvailable) queued.push_back(twin);
    queued.insert(queued.end(), files.begin() + 1, files.begin() + static_cast<std::ptrdiff_t>(used));
    gpu::PipelineRegistry::enqueue(queued, 2, 0);
    if (!ready()) return false;
  }
  // 6.
  slot.main = loadPipeline(bases[0]);
  slot.secondMain = loadPipeline(bases[1]);
  if (useDelta) slot.delta = loadPipeline(bases[2]);
  if (!kernels.clear) kernels.clear = loadComputePipeline("caustic-clear.dxil");
  platform::writeLogLine("CAUSTICS kernels " + platform::logSafe(files[0].filename().string()) + (useDelta ? " + delta" : ""));
  return true;
}

void Renderer::chooseCaustics(FrameDecisions& frame, bool highQuality) {
  // 1. A moved object moves the generators' spheres.
  if (frame.objectMoved) caustics.objectMoved();
  // 2. On when generators, kernels and (when wanted) the material-record twin are there.
  bool on = causticsActive() && selectCausticKernels(highQuality);
  const Caustics::Kernels& kernels = caustics.kernels();
  if (on && kernels.twinAvailable && !hmrTwin(kernels.slot.main.Get(), highQuality)) on = false;
  const CausticsSettings sw = causticsSettings();
  // 4. Restarts.
  if (caustics.turn(on, kernelChoice_.familyOn(KernelChoice::Family::caustics), {sw.enabled, sw.quality})) {
    restartAccumulation(frame, "caustics");
  }
  kernelChoice_.turnFamily(KernelChoice::Family::caustics, on);
  frame.causticsOn = on;
  if (!on) return;
  // 3. The caustic kernels (the section plane's clip block, filled before, cuts their rays); fog and aerial perspective are left out.
  kernelChoice_.use(kernels.slot);
  if (frame.fogOn) {
    static bool logged = false;
    if (!logged) {
      logged = true;
      platform::writeLogLine("CAUSTICS fog / aerial perspective off while caustics are on");
    }
    frame.fogOn = false;
  }
}

void Renderer::recordFrameCaustics(FrameDecisions& frame) {
  if (!frame.recording || !frame.causticsOn) return;
  LightingSettings effective;
  effectiveLightingSettings(effective, frame.settings);
  CausticPhotonFrame photons;
  photons.settings = &effective;
  photons.lights = &lights.hostLightList();
  photons.sceneBounds = sceneInstances.sceneBounds();
  photons.quality = causticsSettings().quality;
  photons.sampleIndex = accumulation_.sampleCount();
  photons.frameNumber = static_cast<std::uint32_t>(accumulation_.jitterIndex());
  photons.keepGrid = frame.midPass;
  // A moving frame in which nothing but the camera changed since the frame before (no light, sun, sky,
  // material, texture or object change, no restart for another reason) may keep the last photons;
  // resting, idle, high-quality and video frames shoot their own.
  photons.cameraOnly = frame.moving && frame.cameraMoved && frame.restartReason == "camera" && !frame.settingsChanged &&
                       !frame.objectMoved && !frame.texturesImproved && !frame.skyBaked && !frameCameraState_.lightsRebuilt() &&
                       !frameCameraState_.materialsUploaded() && !frame.idle && !frame.resting && !frame.highQuality && !request_.videoExporting;
  caustics.recordPhotons(passHost(), photons);
  // The passes ran on their own pipelines: the trace's goes back.
  if (ID3D12PipelineState* primary = kernelChoice_.primaryKernel()) commandList->SetPipelineState(primary);
}

bool Renderer::rrDepthMatchActive() const { return rrEnergy.depthMatchActive(request_.interactivePerformance); }

void Renderer::rrDepthMatch(const std::vector<std::array<float, 21>>& samples, std::uint32_t pathDepth, float exposure) {
  // 1.
  if (!rrDepthMatchActive()) return;
  matchRrDepthGains(rrStoppedMean(samples), pathDepth, exposure);
}

void Renderer::matchRrDepthGains(std::optional<double> mean, std::uint32_t pathDepth, float exposure) {
  rrEnergy.matchDepthGains(mean, pathDepth, exposure);
}

void Renderer::noteRrEnergyFrame(const FrameDecisions& frame, bool finalDepthChanged, bool restOnly) {
  const bool resting = restOnly && !switches_.rrEnergyRest;
  // The move to rest final depth with the history kept blends the correction out over 12 passes.
  static const bool keepStillHistory =
      platform::environmentValue("HALVANE_RR_KEEP_STILL_HISTORY").value_or("") != "0";
  if (finalDepthChanged && restOnly && keepStillHistory && frame.dlssRr && !frame.cameraChanged &&
      !frame.settingsChanged && !frame.objectMoved) {
    if (!switches_.rrEnergyRest && dlssRrUsedPrevious()) rrEnergy.startBlendOut();
  }
  if (!(resting && frame.dlssRr) || frame.cameraChanged || frame.objectMoved || frame.settingsChanged) {
    rrEnergy.stopBlend();
  }
  rrEnergy.setResting(resting);
}

void Renderer::recordFrameRrEnergy(const FrameDecisions& frame, bool evaluated, bool historyReset) {
  if (!evaluated || historyReset) rrEnergy.stopBlend();
  if (!evaluated || !request_.interactivePerformance || !rrEnergy.settings().enabled || frame.highQuality) return;
  const std::optional<bool> reset = rrEnergy.passSetReset(historyReset);
  if (!reset) return;
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  if (rrEnergy.missing() || !upscaler_->output() || !rr || !rr->inputsHeap() || !rr->feature()) return;
  const auto [outW, outH] = frameOutputSize();
  const RrEnergyTarget target{rr->inputsHeap(), upscaler_->output(), outW, outH};
  if (rrEnergy.record(passHost(), target, frame.traceWidth, frame.traceHeight, *reset, traceBindings_.rendererPathDepth(),
                      frame.cameraMoved)) {
    rrEnergy.passSetRecorded();
  }
}
