#pragma once

// The GPU renderer of an open scene. The load thread constructs it from the loaded Asset (the
// constructor builds the whole scene) and hands it to the UI thread, which from then on alone uses
// it: the per-frame switches the loop sets, the figures it reads, the scene's bounds and the
// clippers, emitter sampling, atmosphere kernels and live baseline of the load, and the output image
// that leaves it as still files.

#include <array>
#include <cfloat>
#include <climits>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "documents/camera_state.h"
#include "documents/clippers.h"
#include "documents/lighting_settings.h"
#include "documents/material_overrides.h"
#include "documents/viewer_lights.h"
#include "denoise/denoiser_frame_rules.h"
#include "denoise/denoiser_session.h"
#include "denoise/dlss_feature.h"
#include "denoise/dlssg_feature.h"
#include "denoise/frame_generation.h"
#include "denoise/frame_generation_presenter.h"
#include "denoise/fsr_upscaler.h"
#include "denoise/nrd_denoiser.h"
#include "denoise/upscaler.h"
#include "denoise/viewport_denoiser.h"
#include "gpu/adaptive_settings.h"
#include "gpu/vram_accounting.h"
#include "gpu/vram_adaptation.h"
#include "kernels/bindings.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/dxgi_swap_chain.h"
#include "platform/d3d12/dcomp.h"
#include "platform/clock.h"
#include "renderer/acceleration_scenes.h"
#include "renderer/accumulation.h"
#include "renderer/clouds.h"
#include "renderer/emitter_cdf.h"
#include "renderer/emitter_sampling.h"
#include "renderer/exposure_meter.h"
#include "renderer/frame_rules.h"
#include "renderer/frame_camera_state.h"
#include "renderer/frame_clock.h"
#include "renderer/frame_figures.h"
#include "renderer/frame_guard.h"
#include "renderer/frame_request.h"
#include "renderer/idle_image.h"
#include "renderer/kernel_choice.h"
#include "renderer/kernel_sets.h"
#include "renderer/material_record_binding.h"
#include "renderer/post_chain.h"
#include "scene/light_record.h"
#include "renderer/render_elements.h"
#include "renderer/render_size.h"
#include "renderer/trace_size_governor.h"
#include "renderer/trace_bindings.h"
#include "renderer/presenter.h"
#include "renderer/scene_bounds.h"
#include "renderer/scene_lights.h"
#include "renderer/shadow_scenes.h"
#include "renderer/scene_buffers.h"
#include "renderer/scene_instances.h"
#include "renderer/scene_textures.h"
#include "renderer/scene_upload.h"
#include "renderer/selection_outline.h"
#include "renderer/watermark.h"
#include "renderer/sky_environment.h"
#include "renderer/still_output.h"
#include "scene/face_cutouts.h"
#include "scene/scene_geometry.h"
#include "renderer/resolution_governor.h"
#include "renderer/cache_passes.h"
#include "renderer/caustics.h"
#include "renderer/light_cache.h"
#include "renderer/nee_visibility.h"
#include "renderer/rr_energy_correction.h"
#include "renderer/renderer_switches.h"
#include "renderer/resting_frames.h"
#include "renderer/stream_scene_slots.h"
#include "renderer/vram_monitor.h"

struct Asset;
struct LiveSceneState;
struct MeshRange;
struct CameraState;
struct DenoiserPassContext;
namespace material_records {
struct Container;
}
namespace texture_bc {
struct GpuArray;
}
struct LightingSettings;
struct PostConstants;

// What the status line and the adapter line read of the renderer's adaptation.
struct AdaptiveStatus {
  bool perf = false;             // adaptation active: switched on and enabled by the settings
  bool overBudget = false;
  std::uint32_t step = 0;        // the current level while the governor is engaged, else 0
  float scale = 1.0f;            // resolution scale
  std::uint32_t depthCap = 0;
  double movingMs = 0.0;         // the governor's last moving frame time
  std::uint64_t localBudget = 0, localUsage = 0, nonLocalUsage = 0;
  std::int64_t textureCap = -1;  // the streamer's cap; -1 none or without streamer
  std::uint64_t textureHeapBytes = 0;
  std::uint32_t inactiveInstances = 0;
  std::uint32_t evictedBlas = 0;
  std::uint64_t evictedBlasBytes = 0;
  bool dlssReleased = false;
  bool sceneTooLarge = false;
  std::uint64_t dlssFreedBytes = 0;
  std::uint64_t textureResidentBytes = 0;  // with a texture streamer
  float textureBias = 0.0f;
  // The largest and the mean edge of the recently requested streamed albedo layers, at their resident level.
  std::uint32_t textureLargestEdge = 0, textureMeanEdge = 0;
};

// A range of instances: the first index and the number of instances.
using InstanceRange = std::pair<std::uint32_t, std::uint32_t>;

class Renderer {
 public:
  // --- Core: construction and teardown ---------------------------------------------------------
  // Second references to the two command queues. Declared first, so destroyed last: when the
  // destructor has waited for a healthy GPU it parks the pair for the next renderer on the device.
  struct RendererQueuePair {
    ComPtr<ID3D12CommandQueue> rendererQueue;
    ComPtr<ID3D12CommandQueue> presentQueue;
    bool park = false;
    RendererQueuePair() = default;
    RendererQueuePair(const RendererQueuePair&) = delete;
    RendererQueuePair& operator=(const RendererQueuePair&) = delete;
    ~RendererQueuePair();
  };
  // Holds the denoiser runtime pinned for the renderer's life (see denoise/ngx_pin.h).
  struct NgxPin {
    NgxPin();
    NgxPin(const NgxPin&) = delete;
    NgxPin& operator=(const NgxPin&) = delete;
    ~NgxPin();
  };
  RendererQueuePair queuePair;
  NgxPin ngxPin;

  // An empty Renderer: no GPU object yet.
  Renderer();
  // Brings up the device, queues, heap, ray output and fixed pipelines and then builds the whole scene
  // of the asset, on the calling thread; viewportWindow may be null (then there is no swap chain). The
  // kernel path names the main path-tracing kernel; its folder is the kernel folder. Throws with the
  // failing step's text and leaves nothing behind (the queues are released, not parked).
  Renderer(void* viewportWindow, const Asset& asset, const std::filesystem::path& kernelPath, std::uint32_t width,
           std::uint32_t height);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  // Joins the denoiser start-up, waits for the GPU (or tears a removed device down), closes the
  // handles and releases everything; never throws.
  ~Renderer();

  // The fixed pipelines of the constructor, in load order.
  ComPtr<ID3D12PipelineState> rayPipeline;  // the constructor's kernel path
  ComPtr<ID3D12PipelineState> filterPipeline;
  ComPtr<ID3D12PipelineState> tonemapPipeline;  // the five post pipelines: see loadPostPipelines
  ComPtr<ID3D12Resource> rayOutput;  // "ray output image", unordered access, descriptor slot 0
  // The render size: the output image's and the one a frame is asked to render at (see RenderSize).
  const RenderSize& renderSize() const { return renderSize_; }
  // Asks the coming frames to render at width x height (0 on a side: at the output size).
  void requestRenderSize(std::uint32_t width, std::uint32_t height) { renderSize_.request(width, height); }

  // --- Tuning switches (read once by the constructor) --------------------------------------------
  // The switches (renderer_switches.h) and the settings of the light cache, the NEE visibility cache and
  // the energy passes, from the environment.
  void readTuningSwitches();
  const TuningSwitches& tuningSwitches() const { return switches_; }
  // For tools and tests: the switches another environment would have set.
  void setTuningSwitches(const TuningSwitches& switches) { switches_ = switches; }

 private:
  TuningSwitches switches_;

 public:

  bool denoiserEnabled() const { return viewportDenoiser_->enabled(); }
  // Milliseconds since the renderer was created.
  double elapsedMs() const;

  // --- Frame --------------------------------------------------------------------------------------
  // Renders and presents one frame of the camera with the frame's lighting. Until the frame pipeline
  // draws, the output image stays plain and every frame adds one sample.
  void draw(const CameraState& camera, const std::array<float, 3>& offset, const LightingSettings& lighting);

  // --- Denoisers and adaptive quality -------------------------------------------------------------
  // Creates the viewport denoiser when missing; throws when that fails.
  void setDenoiserEnabled(bool on);
  // Starts building the denoiser objects on a thread of its own, unless a start-up record or an NRD
  // instance already exists. Throws the system error when the thread cannot be created.
  void startDenoiserStartup();
  // True while the start-up's NRD step is not over.
  bool denoiserStartupRunning() const;
  // The start-up, the denoiser clock and standby time, and Ray Reconstruction's status text and
  // failure steps (denoise/denoiser_session.h).
  DenoiserSession& denoiserSession() { return denoiserSession_; }
  const DenoiserSession& denoiserSession() const { return denoiserSession_; }
  // The viewport denoiser (denoise/viewport_denoiser.h): pass-through until an NRD instance is wired in.
  ViewportDenoiser& viewportDenoiser() { return *viewportDenoiser_; }
  const ViewportDenoiser& viewportDenoiser() const { return *viewportDenoiser_; }
  // Puts the form that carries frames without Ray Reconstruction in place (inside the Ray
  // Reconstruction form when there is one, so that its state stays).
  void setViewportDenoiser(std::unique_ptr<ViewportDenoiser> carrier);
  // The Ray Reconstruction form, made around the current one on first use.
  RayReconstructionDenoiser& rayReconstruction();
  // Wires an NRD instance into the renderer and turns the viewport denoiser on: the compose kernel,
  // the delta kernel and image (when the renderer traces with the delta kernels), the start-up's
  // instance when it fits (else a new one), the two per-pixel buffers and the heap views. bypass: the
  // compose kernel reads the noisy inputs. Throws when a part cannot be made.
  void enableNrd(bool bypass, float fixedFrameDuration, bool thirdFlag);

 private:
  // Declared where the members they replace stood, so that they go in the same order at destruction.
  DenoiserSession denoiserSession_;
  std::unique_ptr<ViewportDenoiser> viewportDenoiser_ = std::make_unique<PassThroughDenoiser>();

 public:
  void setAdaptiveSettings(const AdaptiveSettings& settings);
  // Switches adaptive quality on or off (off resets its state).
  void setAdaptiveEnabled(bool on);
  bool adaptiveEnabled() const { return traceSizeGovernor_.enabled(); }
  const AdaptiveSettings& adaptiveSettings() const { return traceSizeGovernor_.settings(); }

  // --- Live edits and post-processing -------------------------------------------------------------
  // Applies the list to the scene as built: throws "Invalid material override" for a bad list and then
  // changes nothing but the remembered list.
  void applyMaterialOverrides(const std::vector<MaterialOverride>& overrides, bool immediate);
  // The metal bit of every face of the layer, on the GPU and in the baseline's face word.
  void writeLayerMetal(std::uint32_t layer, bool metal);
  // The layer takes metal (metal true) or opacity edits of its faces.
  bool layerGeometryEditable(std::uint32_t layer, bool metal) const;
  // The metalness, opacity and texture placement edits of the list (with a live baseline).
  void applyLayerGeometryEdits(const std::vector<MaterialOverride>& overrides);
  // True when it rewrote any face record.
  bool applyLayerUvTransforms(const std::vector<MaterialOverride>& overrides);
  // Replaces the viewer lights; throws for more than 256 lights.
  void setViewerLights(const std::vector<ViewerLight>& lights, bool immediate);
  const std::vector<MaterialOverride>& materialOverrides() const { return materialOverrides_; }

  // --- Lights --------------------------------------------------------------------------------------
  // Rebuilds the light buffer from the light lists and records its upload on the open command list
  // (not submitted); then puts the new buffer, its light list and its counts in place.
  void rebuildLightBuffer();
  // Replaces the emission-scale table when it differs (a NaN counts as different) and then applies
  // the current material overrides again.
  void setEmissionOverrideTable(std::map<std::uint32_t, std::array<float, 4>> table);
  // The light lists, the override list, the light buffer and its counts (renderer/scene_lights.h).
  SceneLights lights;

  // --- The scene built by the constructor --------------------------------------------------------
  std::uint32_t width() const { return renderSize_.outputWidth(); }
  std::uint32_t height() const { return renderSize_.outputHeight(); }
  std::uint32_t instanceCount() const { return sceneInstances.boxedInstanceCount(); }
  std::uint64_t triangleCount() const { return sceneInstances.instancedTriangles(); }
  // The world box of the instances of the ranges; false when none of them has geometry.
  // Instances whose mask is 0 do not count when visibleOnly is set.
  bool instanceBounds(const std::vector<InstanceRange>& ranges, bool visibleOnly, std::array<float, 3>& minimum,
                      std::array<float, 3>& maximum) const;

  // --- Set up by the load thread after construction ----------------------------------------------
  void setClippers(const std::vector<Clipper>& clippers, bool loadNow);
  void setExtraClipper(const Clipper& clipper);
  void loadClipKernelsIfActive();
  const std::vector<Clipper>& clippers() const { return clippers_; }
  const Clipper& extraClipper() const { return extraClipper_; }
  bool clipKernelsLoaded() const { return clipKernelsLoaded_; }
  void enableEmitterSampling(const Asset& asset, bool a, bool b, bool c, bool d);
  bool emitterSamplingEnabled() const { return emitters.enabled(); }
  bool hasAtmosphereKernels() const { return kernelSets_.atmosphere().main.Get() != nullptr; }
  // Captures the live scene state (live_scene.h) and makes the static structure updatable.
  void captureLiveBaseline(const Asset& asset);
  // The live scene state exists and is ready, so objects can be hidden.
  bool liveSceneReady() const;

  // --- Per-frame request and figures of the loop -------------------------------------------------
  // Takes a copy of what the caller decides about the coming frames (frame_request.h); the frames
  // read that copy until the next one is handed.
  void setFrameRequest(const FrameRequest& request) { request_ = request; }
  const FrameRequest& frameRequest() const { return request_; }
  // The accumulation's figures after the last frame (accumulation.h): its samples, whether the newest
  // of them is still being traced in bands, the frames such a pass takes at most, and the frames whose
  // accumulation restarted (the idle denoiser's still period starts again with each).
  std::uint32_t accumulatedSamples() const { return accumulation_.figures().samples; }
  bool newestSamplePartial() const { return accumulation_.figures().newestPartial; }
  std::uint32_t passFrames() const { return accumulation_.figures().passFrames; }
  std::uint64_t accumulationRestarts() const { return accumulation_.figures().restarts; }
  // The figures of the last frames (frame_figures.h): trace width, automatic exposure, frames
  // presented and images shown.
  std::uint32_t traceWidth() const { return figures_.traceWidth(); }
  // DLSS Ray Reconstruction carried the last frame and was not released for memory since.
  bool dlssInUse() const;
  bool autoExposureActive() const { return figures_.autoExposureActive(); }
  float autoExposureValue() const { return figures_.autoExposureValue(); }
  std::uint64_t framesPresented() const { return figures_.framesPresented(); }
  std::uint64_t imagesShown() const { return figures_.imagesShown(); }

  // --- Pipelines -------------------------------------------------------------------------------

  // The pipeline of a kernel (a base name; the scene's "-oct" / "-diffuse" variant is resolved here):
  // from the pipeline registry when it serves this renderer's device and root signature, otherwise
  // compiled now. May block; throws the compile's error.
  ComPtr<ID3D12PipelineState> loadPipeline(const std::filesystem::path& kernelPath);
  // True when the registry serves this renderer and the kernel's background compile has ended.
  bool isPipelineReady(const std::filesystem::path& kernelPath);
  // The root signature, kernel folder and variant, shadow mode, delta kernel, families and twins of the
  // trace (renderer/kernel_sets.h).
  KernelSets& kernelSets() { return kernelSets_; }
  const KernelSets& kernelSets() const { return kernelSets_; }

  // --- Kernel sets (optional kernel families, material-record twins) -----------------------------
  // True when the family's pipelines are loaded and may be used now. Without wait, a family whose
  // kernels are still compiling is queued and answers false until they are ready.
  bool ensureAtmosphereKernels(bool wait);
  bool ensureSamplerKernels(bool wait);
  bool ensureClipperKernels(bool wait);
  bool ensureFogPassKernels(bool wait);
  // The feature-reduced kernels of variant 0 ("-core") or 1 ("-lean"), type 0 plain, 1 "-ld", 2 "-fog", 3 "-fogi".
  bool featureKernel(int variantIndex, int type, bool wait);
  // Queues the material-record twins of the trace kernels and raises the background workers.
  void queueHmrTwins();
  // The material-record twin of a loaded pipeline (not owning), or null while it is missing, failed or
  // (without wait) still compiling.
  ID3D12PipelineState* hmrTwin(ID3D12PipelineState* pipeline, bool wait);

 private:
  KernelSets kernelSets_;

 public:

  // --- Exposure meter, kernel feature word and effective settings ---------------------------------
  // On: creates the meter's buffers when missing and, when it was off, forgets the last reading.
  // Off: the offset is kept but no longer applied.
  void setExposureMeterEnabled(bool on);
  bool exposureMeterEnabled() const { return postChain.meterEnabled(); }
  // The histogram buffer (descriptor slot 5 of the post descriptors) and its readback.
  void ensureExposureMeter();
  // The correction of the histogram read back after the frame's wait; NaN without a valid reading.
  float readExposureHistogram();
  // Smooths a reading into the exposure offset over dtMs milliseconds (see smoothExposure).
  void applyExposureReading(float reading, double dtMs, bool resting) { postChain.applyReading(reading, dtMs, resting); }
  // The frame's settings with the clip distances dropped while camera clipping is off and the
  // measured offset added to the exposure (clamped to -24..24) while the meter is on.
  LightingSettings& effectiveLightingSettings(LightingSettings& out, const LightingSettings& frame) const;
  std::uint32_t kernelFeatureFlags() const;
  // The post-processing constant block of a frame (see post_constants.h).
  static PostConstants fillPostConstants(const LightingSettings& settings, std::uint32_t lightCount,
                                         std::uint32_t environmentWord, bool cloudsInSky);

  // The idle denoiser asks for albedo and normal output, and its auxiliary buffer exists (both set
  // when the buffer is made).
  bool auxiliaryOutput() const { return auxiliaryOutput_; }
  bool auxiliaryBufferReady() const { return auxiliaryBufferReady_; }

 private:
  bool auxiliaryOutput_ = false;
  bool auxiliaryBufferReady_ = false;

 public:

  // --- Post effects: kernels, resources, post data, bloom and glare, the meter's recording ---------
  // Loads the four post kernels and the exposure meter (the constructor's step) and sets the post
  // descriptor base to the heap base; throws the loader's message for a missing or empty file.
  void loadPostPipelines();
  // A compute pipeline from the kernel file of that name in the kernel folder, on the shared root
  // signature, without the pipeline registry or its cache. Throws "Cannot open post-effect shader
  // <name>", "Post-effect shader is empty" or the device's refusal for "Post-effect pipeline".
  ComPtr<ID3D12PipelineState> loadComputePipeline(const std::string& fileName);
  // Creates or grows the post resources the frame's effects need (after refreshing the post data).
  void ensurePostResources(const LightingSettings& settings);
  // Keeps the post data (parameter block, LUT, lens dirt, watermark preview, glare point-spread
  // function) current for the frame's settings.
  void ensurePostLut(const LightingSettings& settings);
  // Records the exposure meter over width x height pixels into the open command list.
  void recordExposureMeter(std::uint32_t width, std::uint32_t height);
  // Records bloom, glare and the composite of the frame into the open command list.
  void recordBloomAndGlare(const LightingSettings& settings);
  void recordFftGlare(const LightingSettings& settings);
  // The FFT glare runs at high resolution (mode 1, or automatic while a still is produced).
  bool fftGlareHighResolution() const;

  // The renderer's side of one call of the post chain.
  PostChainHost postChainHost();

  PostChain postChain;

  // --- Sky and environment -------------------------------------------------------------------------
  // Keeps the environment and alias buffers in step with the frame's lighting; the uploads are
  // recorded into the command list and run with the frame.
  void updateEnvironmentForSky(const LightingSettings& settings);
  // The scene's own environment (map floats, alias words, importance flag): uploaded and made current,
  // and the cache then holds just it, under the all-zero key.
  void installSceneEnvironment(const std::vector<float>& texels, const std::vector<std::uint32_t>& alias,
                               std::int32_t importance);
  // The same with the map and importance table already uploaded.
  void adoptSceneEnvironment(ComPtr<ID3D12Resource> map, ComPtr<ID3D12Resource> table,
                             const std::vector<float>& texels, const std::vector<std::uint32_t>& alias,
                             std::int32_t importance);
  // The renderer's side of one call of the environment or the clouds.
  SkyUpload skyUpload();
  CloudHost cloudHost();

  // The bound environment, its cache, the transient bake and the scene's own environment
  // (renderer/sky_environment.h).
  SkyEnvironment skyEnvironment;

  // --- Background plate ----------------------------------------------------------------------------
  // Keeps the plate texture and its descriptor (post descriptor 12) in step with the frame's plate
  // id; a new plate's upload is recorded into the command list and runs with the frame.
  void ensureBackplate(const LightingSettings& settings);

  // --- Frame: phases, kernel choice, bindings, accumulation, trace size, governor, end of frame ----
  // The camera of the frame (frame_camera_state.h).
  using FrameCamera = ::FrameCamera;
  // What one call of draw decides, for the later phases of the same call.
  struct FrameDecisions;
  // The steps of draw, in the frame's order (renderer_frame.cpp): 1; 2 and 3; 5 and 6; 7 to 12; 13 to 18; 19.
  void startFrame(FrameDecisions& frame, const LightingSettings& lighting);
  void refreshSceneData(FrameDecisions& frame);
  void noteFrameCamera(FrameDecisions& frame, const CameraState& camera);
  void decideFrame(FrameDecisions& frame);
  void recordFramePasses(FrameDecisions& frame);
  void endFrame(FrameDecisions& frame);

  // The frame's camera, its changes, time step, world offset and matrices (frame_camera_state.h).
  FrameCameraState& frameCameraState() { return frameCameraState_; }
  const FrameCameraState& frameCameraState() const { return frameCameraState_; }
  // The size the frame renders at: the requested render size, else the output size (at least 1 x 1).
  std::array<std::uint32_t, 2> frameOutputSize() const;

 private:
  FrameCameraState frameCameraState_;

 public:

  // Kernel choice and trace dispatch: the frame's kernels and the state of the choice
  // (renderer/kernel_choice.h), and the separate fog pass.
  const KernelChoice& kernelChoice() const { return kernelChoice_; }
  const FogPass& fogPass() const { return fogPass_; }
  // Chooses the frame's kernels (fog, section plane, sampler, core variant, fog pass, twins).
  void chooseKernels(FrameDecisions& frame, const LightingSettings& settings);
  // Steps 4 to 8 of the kernel choice, after the trace size: light cache, sampler, core variant, fog pass, twins.
  void chooseTraceKernels(FrameDecisions& frame, const LightingSettings& settings);
  // Records the trace of the frame: fog pass, plain or banded trace, delta trace.
  void recordTrace(FrameDecisions& frame);
  // The trace dispatch over the trace grid, in bands in a long high-quality frame; a pre-pass gives
  // its copy of the frame constants, uploaded again after every recording of the bindings.
  void recordTraceGrid(FrameDecisions& frame, const kernels::FrameConstants* prepassConstants);
  // The frame's denoiser kind (0 none, 1 NRD, 2 NRD in bypass); an NRD instance smaller than the
  // frame's output is made again at its size first.
  void chooseDenoiser(FrameDecisions& frame);
  // The NRD path after the trace: the pools, the denoiser's passes over the trace, the compose kernel
  // (and its scaled run for a reduced trace).
  void recordNrdPasses(FrameDecisions& frame);
  // The pass after the trace that writes the displayed pixels (the compose kernel of a denoised frame,
  // else from the accumulation the tone map of a reduced trace or the spatial filter of the early
  // samples), or none.
  ID3D12PipelineState* displayPassAfterTrace(const FrameDecisions& frame) const;
  // The post phase of a frame: bloom, glare and the composite outside idle frames, then the exposure
  // meter when the frame is metered (with constants of its own while the frame traces in bands).
  void recordPostPasses(FrameDecisions& frame);
  // After the frame's wait: the metered frame's reading smoothed into the exposure offset, and the
  // automatic exposure the status line shows.
  void takeExposureReading(const FrameDecisions& frame);
  // The kernel feature names of a blocker mask, for the "KERNEL" line.
  static std::string kernelChoiceLine(std::int32_t variant, std::uint32_t blockers, bool sampler, bool fog,
                                      bool transparentShadows);

 private:
  KernelChoice kernelChoice_;
  FogPass fogPass_;

 public:

  // Bindings and constant buffers: the constant blocks and their buffers, the bound root views, the
  // accumulation buffers, the pick readback and the frame's path depth (trace_bindings.h).
  TraceBindings& traceBindings() { return traceBindings_; }
  const TraceBindings& traceBindings() const { return traceBindings_; }
  // The address bound at a root view parameter of the trace (a bound view, else the scene's own).
  D3D12_GPU_VIRTUAL_ADDRESS traceRootView(std::uint32_t parameter) const;
  // createBuffer for the parts that make their own buffers.
  TraceBindings::BufferMaker bufferMaker();
  // Records the root parameters and uploads both constant buffers (again for every re-recorded trace).
  void recordBindings(FrameDecisions& frame, bool firstCall);
  // Fills the lighting constants of the frame (the post block with the frame's patches).
  void buildLightingConstants(FrameDecisions& frame);

 private:
  TraceBindings traceBindings_;

 public:

  // Accumulation, restarts and idle refinement: the samples, the history, the jitter, the band passes
  // (accumulation.h), and the resting frames' denoiser, rest and held picture (resting_frames.h).
  Accumulation& accumulation() { return accumulation_; }
  const Accumulation& accumulation() const { return accumulation_; }
  RestingFrames& restingFrames() { return resting_; }
  const RestingFrames& restingFrames() const { return resting_; }
  // A soft restart while the lighting interaction runs, else the history is dropped.
  void requestAccumulationRestart();
  // Restart detection, sample count and idle bands of the frame.
  void decideAccumulation(FrameDecisions& frame, const LightingSettings& settings);
  // Sets the sample count back to 1 with the reason (the first reason of a frame wins).
  void restartAccumulation(FrameDecisions& frame, const char* reason);
  // The restart bookkeeping and the "ACCUM RESTART" line, after every restart of the frame.
  void finishRestartDecision(FrameDecisions& frame);
  // The frame's sub-pixel jitter.
  void advanceJitter(FrameDecisions& frame);
  // The idle sample cost and band advance after the submit of an idle frame.
  void finishIdleFrame(FrameDecisions& frame, double gpuMs);
  // At the start of a pass its bands (the planned count, or probeBands while the sample cost is unknown);
  // then the band window of the frame, merging bands that fit the budget while no input waits. kind
  // names the pass in the log lines.
  void planBandPass(FrameDecisions& frame, float budget, std::uint32_t height, std::uint32_t plannedBands,
                    std::uint32_t probeBands, const std::string& kind);

  // After the frame's sample count is known: whether the frame keeps the last denoised image (the
  // viewport denoiser of a view at rest, resting_frames.h).
  void holdRestingDenoiser(FrameDecisions& frame);
  // What governed-moving frames took, and the scale that fits the next one in the budget (frame_guard.h).
  FrameGuard frameGuard;
  // A frame that may continue a resting pass: a still view, neither idle, high quality, panorama nor pick.
  bool restingFrame(const FrameDecisions& frame) const;
  // The band window of a resting frame, once every restart of the frame is known.
  void decideRestingBands(FrameDecisions& frame);
  // The largest trace scale of a governed-moving frame (1 when the guard leaves it alone).
  float frameGuardScale(const FrameDecisions& frame);
  // After the submit: the band pass of a resting frame and the cost of a governed-moving frame.
  void finishGuardedFrame(FrameDecisions& frame, double frameMs);

  // --- Idle image: the resting view's accumulation, denoised off the UI thread and shown -----------
  // The idle image's state, capture, hold, fade and targets (idle_image.h).
  IdleImage& idleImage() { return idleImage_; }
  const IdleImage& idleImage() const { return idleImage_; }
  // Records the output texture's copy into `picture` (keep: made like the output when missing or of
  // another size, with the step text and debug name given) or, when it has the output's size, back
  // into the output.
  void copyOutputPicture(ComPtr<ID3D12Resource>& picture, bool keep, const char* step, const char* name);
  // Before the trace: a depth restart of an undenoised frame keeps the picture on screen.
  void holdPictureOverRestart(FrameDecisions& frame);
  // After the post passes: the held picture back into the output until the new accumulation catches up.
  void restoreHeldPicture(FrameDecisions& frame);

  // True when the idle image stays valid for the frame; otherwise its leave reason says why.
  bool idleImageInvalidation(const CameraState& camera, const LightingSettings& settings, bool specialFrame,
                             bool objectChanged, bool texturesChanged);
  // The auxiliary buffer (albedo and normal of the idle frames' trace) and its view, once.
  void ensureOidnAuxBuffer();
  // The idle trace's timestamp heap and readback, once the queue reports a frequency.
  void ensureIdleTraceQueries();
  // The GPU time of the last idle trace in milliseconds, -1 when unavailable.
  double idleTraceGpuMs();
  // Creates and maps the idle readback once; records the snapshot copies into the open list.
  void ensureIdleReadback();
  // true: output texture into the idle display copy; false: the copy back into the output texture.
  void copyIdleDisplay(bool toCopy);
  void ensureIdleImageResources();
  // Uploads a denoised result (W x H x 3 floats), post-processes and compares it with the picture on
  // screen, then shows it (true) or holds it back and restores the picture (false).
  bool uploadIdleDenoised(const std::vector<float>& pixels, std::uint64_t epoch, const LightingSettings& settings,
                          float minimumStep, float minimumDetail, bool bakingAllowed);
  // Records the post chain on the idle image into the output texture and refreshes the display copy.
  void recordIdlePost(const LightingSettings& settings);
  // One fade step at weight t, presented; false when no blend is pending or the view is not idle.
  bool blendIdleImage(float t);
  // The shown idle image post-processed again with new post settings, and presented.
  void presentIdleImage(const LightingSettings& settings);
  // The frame's idle decision and its enter, leave and depth-switch steps.
  void decideIdle(FrameDecisions& frame, const CameraState& camera);
  // The first timestamp of an idle trace.
  // Whether the frame's trace is timed alone: idle and resting frames, and the moving frames the frame
  // guard sizes.
  bool traceTimed(const FrameDecisions& frame) const;
  void beginIdleTrace(FrameDecisions& frame);
  // The idle trace's end timestamp and its resolve, right after the trace (the sample cost is the trace's).
  void endIdleTrace(const FrameDecisions& frame);
  // After an idle frame's post passes: the display copy and a due capture.
  void recordIdleSteps(FrameDecisions& frame);
  // After an idle frame's submit: the snapshot of a recorded capture.
  void takeIdleSnapshot(FrameDecisions& frame);

  // Trace size, path depth and the resolution governor, with the adaptive-quality switch and settings
  // (trace_size_governor.h).
  TraceSizeGovernor& traceSizeGovernor() { return traceSizeGovernor_; }
  const TraceSizeGovernor& traceSizeGovernor() const { return traceSizeGovernor_; }
  // Trace size, path depth and the frame's restarts of them.
  void decideTraceSize(FrameDecisions& frame, const LightingSettings& settings);
  // The governor's end-of-frame step.
  void finishGovernor(FrameDecisions& frame, double frameMs);

  // End of frame.
  // The frame's wall time, the present statistics and the "FRAME LONG" count (frame_clock.h).
  FrameClock frameClock;
  // Submits the frame, reads back what it produced, logs and hands it over.
  void finishFrame(FrameDecisions& frame);
  // The pick result of the frame (after the wait).
  void readSelection(FrameDecisions& frame);

  const FrameFigures& frameFigures() const { return figures_; }

 private:
  FrameFigures figures_;

 public:

  // --- Direct3D helper layer -------------------------------------------------------------------

  // Resets the allocator and the list ("Reset allocator", "Reset list").
  void resetCommandList();
  // Closes, executes, signals and waits until the GPU has finished the list.
  void submitAndWait();
  // One committed buffer of size bytes, tagged for VRAM accounting and named; see bufferName.
  void createBuffer(ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                    D3D12_RESOURCE_STATES initialState, bool uav, const char* label = nullptr,
                    std::source_location location = std::source_location::current());
  // A default-heap buffer holding a copy of the bytes, through a staging buffer kept in uploadStaging
  // until the caller's submit.
  void uploadViaStaging(ComPtr<ID3D12Resource>& out, const void* bytes, std::uint64_t size, const char* label = nullptr,
                        std::source_location location = std::source_location::current());
  void uavBarrier(ID3D12Resource* resource);
  void transitionResource(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after);
  // The heap's CPU start plus index descriptor increments (no base added).
  D3D12_CPU_DESCRIPTOR_HANDLE uavCpuDescriptor(std::uint32_t index);
  // Null descriptors at slot uavHeapBase + index.
  void writeTextureUav(std::uint32_t index, DXGI_FORMAT format);
  void writeNullBufferUav(std::uint32_t index, std::uint32_t structureStride);
  // Moves pendingReleases, in order, to the end of deferredReleases.
  void deferPendingReleases();
  // The teardown wait; never throws.
  void waitForGpuIdle();

  // --- Members ---------------------------------------------------------------------------------

  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12CommandQueue> queue;
  ComPtr<ID3D12CommandQueue> presentQueue;
  ComPtr<ID3D12Fence> presentFence;
  ComPtr<ID3D12CommandAllocator> commandAllocator;
  ComPtr<ID3D12GraphicsCommandList> commandList;
  ComPtr<ID3D12Fence> fence;
  std::uint64_t fenceValue = 0;
  HANDLE fenceEvent = nullptr;  // auto-reset; closed by the destructor
  ComPtr<ID3D12DescriptorHeap> uavHeap;
  std::int32_t uavHeapBase = 0;
  std::vector<ComPtr<ID3D12Resource>> uploadStaging;
  std::vector<ComPtr<IUnknown>> pendingReleases;
  std::vector<ComPtr<IUnknown>> deferredReleases;
  ComPtr<ID3D12QueryHeap> timestampQueries;
  double lastGpuWaitMs = 0;
  // --- Texture arrays ------------------------------------------------------------------------------

  // The device, command list, heap and staging list of the scene's texture uploads.
  TextureUploadContext textureUploadContext();
  // The GGX energy table texture (slot 15): read from the kernel folder when a material record asks
  // for it, else the 1 x 1 default texel.
  void loadGgxEnergyTable(const std::filesystem::path& kernelFolder, const std::vector<std::uint32_t>& materialWords);

  SceneTextures& sceneTextures() { return sceneTextures_; }
  const SceneTextures& sceneTextures() const { return sceneTextures_; }
 private:
  SceneTextures sceneTextures_;
 public:

  // --- Scene build ------------------------------------------------------------------------------
  // Puts the asset's scene on the device: texture arrays, tables, light buffer, environment, geometry
  // buffers, bottom- and top-level structures. The constructor's last step; every resource is complete
  // and idle when it returns. Throws on any failure. The asset is only read.
  void buildScene(const Asset& asset);
  friend class SceneBuildSteps;  // buildScene's steps (renderer_scene.cpp)
  // A default-heap buffer holding bytes bytes of source, in NON_PIXEL_SHADER_RESOURCE, named label:
  // staged in one piece below 256 MiB, else filled piece by piece (submitting as it goes) through one
  // reused upload buffer, or from one zeroed buffer when the array is all zero.
  ComPtr<ID3D12Resource> uploadScenePiece(const void* source, std::uint64_t bytes, const char* label);
  // The same with the given piece sizes and reuse switch.
  ComPtr<ID3D12Resource> uploadScenePiece(const void* source, std::uint64_t bytes, const char* label,
                                          const ScenePieceLimits& limits, bool reuse);
  // With the timing switch on: "SCENE BUILD TIMING <step> ms=<whole ms since mark>"; the mark restarts.
  void sceneBuildTimingMark(std::chrono::steady_clock::time_point& mark, const char* step) const;

  // The scene's GPU buffers, the material records and the texture table (scene_buffers.h).
  SceneBuffers& sceneBuffers() { return sceneBuffers_; }
  const SceneBuffers& sceneBuffers() const { return sceneBuffers_; }
  SceneBuffers sceneBuffers_;


  // --- Emitter sampling ----------------------------------------------------------------------------
  // Rebuilds the emitter distribution under the current instance transforms with the kept header words,
  // uploads it as the new emitter buffer and waits.
  void uploadEmitterHeader();

  // The emissive triangles, their instances, the header words and the emitter buffer
  // (renderer/emitter_sampling.h); transparentShadows says which trace kernels are loaded.
  EmitterSampling emitters;

  // --- Shadow scenes ---------------------------------------------------------------------------------
  // The shadow-cull scene: 0 off, 1 the shadow glass scene is built, 2 requested but no glass instance.
  std::uint32_t buildShadowCullScene(const Asset& asset, bool requested, bool reducedMeshes);
  // The shadow glass top level from the shadow glass and occluder-rest instances (none under water).
  void rebuildShadowGlassScene();
  // Bottom levels of the opaque rest of the glass meshes, added to the shadow glass scene.
  void buildOpaqueOccluderRest(const Asset& asset);
  void setViewerWaterShadows(bool inWater);
  // Once a frame: switches to the transparent-shadow kernels when the pending ones are compiled.
  void updateWaterShadowKernels();
  void selectShadowKernels(bool transparent);

  // The shadow glass and occluder-rest structures and the water switch (renderer/shadow_scenes.h).
  ShadowScenes shadowScenes;

  // --- Presentation (swap chain set-up and present) -----------------------------------------------

  // The swap chain for the viewport window and, in composition mode, its composition tree; called
  // once by the constructor when there is a window. Throws the failing step's error.
  void createSwapChain(void* window);
  // Applies the window's client size to the composition transform (composition mode only).
  void resizeSwapChain();
  // Whether resizeSwapChain would change the transform: the window's client size or the render size
  // differs from the one last applied (composition mode only).
  bool presentSizeChanged() const;
  // Puts the swap chain back as the visual's content (level above 1: after taking it off and with a
  // frame change of the top-level window) and repaints the window; for a presentation that seems stuck.
  void refreshCompositionContent(std::int32_t level);
  // Presents the staged image (see presentThroughStaging and recordPresentCopy): copies it into the
  // current back buffer on the present queue and presents; without a staged image the back buffer is
  // presented unchanged. Runs the pose check, the alpha check, the statistics and the present watch.
  void presentFrame(const char* what);
  // The presenter (presenter.h): the swap chain, the staged present, its diagnostics and the frame
  // pacing.
  Presenter& presenter() { return presenter_; }
  const Presenter& presenter() const { return presenter_; }

 private:
  Presenter presenter_;

 public:

  // --- Present diagnostics, present watch, present copy and outline, snapshot (present) -----------
  // The pose check: is the presented image behind the camera? Logs stale presents (rate-limited) and
  // the present log once.
  void checkPresentPose(const char* what);
  // Reads the alpha channel of the resource (null: the current back buffer), which is in the given
  // state, and logs "PRESENT ALPHA ...". Blocks until the GPU is done.
  void checkPresentAlpha(const char* what, ID3D12Resource* resource, D3D12_RESOURCE_STATES state);
  // A renderer without an output texture (the small one of tools and tests): its host image uploaded
  // into the staging texture on the present queue; returns that texture.
  ID3D12Resource* stageHostImage(const char* what);
  // Waits (at most 2000 ms) until the presents made so far are done, so that nothing of this renderer
  // is left on the present queue; never throws.
  void waitForPresents();
  // Takes the stall report, once per renderer.
  void captureStallReport() { presenter_.captureStallReport(); }
  void logPresentStats();
  // Feeds the present watch with the swap chain's counts.
  void tickPresentWatch();
  // The present watch: stall and recovery lines, recovery attempts (see present_watch.h).
  void watchPresent(std::uint32_t newest, std::uint32_t shown, bool valid);

  // Records the copy of the finished image (source, or the output texture when null; in unordered
  // access) into the destination (in COMMON), with the selection outline drawn on a copy when it is
  // wanted. Both resources are back in their states afterwards.
  void recordPresentCopy(ID3D12Resource* destination, bool forceMask, ID3D12Resource* source = nullptr);
  // The selection (selection_outline.h): the pick of the frame, its read-back, the answer to the
  // navigation code's GPU pick and the outline drawn on the present copy.
  SelectionOutline& selection() { return selection_; }
  const SelectionOutline& selection() const { return selection_; }

 private:
  SelectionOutline selection_;

 public:

  // Composites the project watermark into the BGRA bytes and/or RGBA floats of the output size when
  // a still is produced (see watermark.h); either may be null.
  void applyWatermark(std::uint8_t* pixels8, float* pixelsFloat);

 private:
  WatermarkOverlay watermark_;  // the watermark of the stills (watermark.h)

 public:

  // --- Materials: BC texture cache, texture service, record tables, reflection bitmaps ------------

  // Puts the arrays of the asset's BC cache behind the texture descriptors, streamed or whole; the
  // texture table gets the compacted surface indices. False (and the RGBA8 route) after a failure.
  bool uploadBcTextureCache(const Asset& asset, std::vector<std::uint32_t>& textureTable);
  // Starts the texture service (or prepares the running one for a new scene) and binds the material
  // records; on failure the renderer has no service.
  void startTextureService(const Asset& asset);
  // Registers the record bitmaps with the texture service (bitmap i must get handle i + 1) and uploads
  // the record tables; does nothing without records or service.
  void bindMaterialRecords(const Asset& asset);
  // Packs, uploads (recorded, not submitted) and binds the four record tables.
  void uploadRecordTables(const material_records::Container& container);
  // True writes the views of the four tables; false releases them and writes null views.
  void setRecordTablesBound(bool bound);

  MaterialRecordBinding& recordTables() { return recordTables_; }
  const MaterialRecordBinding& recordTables() const { return recordTables_; }
 private:
  MaterialRecordBinding recordTables_;
 public:
  // The frame's texture steps (renderer_textures.cpp): the texture service's update and the
  // streamer's policy members and residency update before the trace, the feedback copies, and after
  // the blocking submit the feedback reads, the policy step, the high-quality waits and the settled
  // lines.
  void updateStreamedTextures(FrameDecisions& frame);
  void recordTextureFeedback(const FrameDecisions& frame);
  void finishStreamedTextures(const FrameDecisions& frame);
  std::uint64_t textureResidencyByteLimit(const FrameDecisions& frame) const;
  // What the accumulation rules read of the texture arrivals of this frame.
  TextureArrivalInputs textureArrivalInputs() const;
  // The pre-pass of a high-quality still's first sample: feedback frames traced with a copy of the
  // frame constants, each followed by the policy step and a drain of the loads it queued.
  void runTexturePrepass(FrameDecisions& frame);

  // --- Output image and still files -------------------------------------------------------------

  // A renderer whose output image is width x height pixels. Until the frame pipeline draws into it,
  // the image holds one plain colour.
  Renderer(std::uint32_t width, std::uint32_t height);

  std::uint32_t outputWidth() const { return renderSize_.outputWidth(); }
  std::uint32_t outputHeight() const { return renderSize_.outputHeight(); }
  // The output image: 8-bit red, green, blue, alpha per pixel, rows top to bottom, packed.
  std::vector<std::uint8_t>& outputImage() { return outputImage_; }
  const std::vector<std::uint8_t>& outputImage() const { return outputImage_; }

  // The output texture read back as 8-bit blue, green, red, alpha (alpha 255), rows top to bottom,
  // packed; blocks until the GPU is done. A renderer without an output texture gives its host image.
  std::vector<std::uint8_t> readImagePixels();
  // The image that leaves the renderer as a file or video frame: readImagePixels with the watermark
  // composited in while a still is produced.
  std::vector<std::uint8_t> snapshot();
  // Writes the snapshot as JPEG (names ending in ".jpg" or ".jpeg", any letter case) or as PNG (every
  // other name) through a temporary file beside the target that is renamed over it; without
  // replaceExisting an existing target is an error. A still of a panoramic camera carries the XMP
  // panorama packet of frameLighting. Throws on failure and leaves the target as it was.
  void saveImage(const std::filesystem::path& path, bool replaceExisting);
  // Still files: the render elements, whether a still is being produced and the lighting settings of
  // the last drawn frame (still_output.h).
  StillOutput& stills() { return stills_; }
  const StillOutput& stills() const { return stills_; }

 private:
  StillOutput stills_;

 public:


  // --- Device teardown ---------------------------------------------------------------------------
  // For a removed device: records the loss, releases frame generation and the DLSS feature.
  void teardown();

  // --- Denoisers and frame generation (none in this build) ------------------------------------------
  // Joins the background denoiser start-up thread; from that thread itself, throws the
  // resource-deadlock error.
  void joinDenoiserStartup();
  // For a process that ends at once without destroying the renderer (the relaunch after a device
  // loss): joins the threads that the destructor would join where that takes no time. The denoiser
  // start-up is joined when its job is over (a job still at work is left running); the sky and cloud
  // backdrop tasks that are done are waited for, which joins their threads and keeps their results
  // for the frame to take.
  void joinFinishedThreads();
  // Stops and frees the frame-generation presenter, the feature and its textures, and resets the
  // capacity, the created-for render size and the previous matrix.
  void releaseFrameGeneration();
  // The present staging texture into which the caller copies the next image to present (the UI thread
  // takes presenting back from the frame-generation presenter first, waiting until it is idle): one of two,
  // made on first use with back buffer 0's description (with the present allocators, list, fence and
  // its event); waits until the present that last used the slot is done. The texture becomes the
  // pending staged image of presentFrame. Null without a swap chain.
  ID3D12Resource* presentThroughStaging();
  // The frame's Ray Reconstruction path after the trace: the inputs pass, the evaluation into
  // "fsrOutput" and the display pass ("ray-tonemap" instead when the evaluation failed).
  void recordDlssRrPasses(FrameDecisions& frame);
  // The NRD texture bytes (the instance and one the start-up still holds) and the FSR context bytes.
  void denoiserMemoryBytes(std::uint64_t& nrdBytes, std::uint64_t& fsrBytes) const;

  // --- Per-frame denoiser management and the upscaler ------------------------------------------------
  // False at the first condition that keeps DLSS Ray Reconstruction from this frame: the own-denoiser
  // mode, the viewport denoiser off, NRD in bypass, a high-quality still, availability 0, DLSS released
  // for the video memory, a back-off whose delay has not passed.
  bool dlssRrUsableThisFrame() const;
  // Makes sure the DLSS Ray Reconstruction feature and its inputs exist for the current sizes: true
  // with its render size, or false (NRD carries the frame). Takes the NGX status over once (from the
  // background start-up, or bringing NGX up itself) and writes the probe lines; failures go into the
  // back-off.
  bool ensureDlssRr(std::uint32_t& renderWidth, std::uint32_t& renderHeight);
  // One back-off step: the delay of the step (or giving up after the fourth) and its status text.
  void noteDlssRrFailure(std::string& status, const std::string& reason);
  // The current back-off delay has passed (never once given up).
  bool dlssRrBackoffElapsed() const;
  // The feature's render size and its smallest render size (0 before one is built), and whether the
  // frame before carried Ray Reconstruction.
  std::array<std::uint32_t, 2> dlssRrRenderSize() const;
  std::array<std::uint32_t, 2> dlssRrMinimumSize() const;
  bool dlssRrUsedPrevious() const;

  // The standby step of a frame: after the standby time without use, the NRD pools and the upscaler
  // (when allowRelease) and frame generation (after that time without camera movement) are released.
  void releaseDenoisersForStandby(bool allowRelease, bool highQualityStill);
  // The frame's frame-generation decision from what the frame decided.
  void decideFrameGeneration(const FrameDecisions& frame);

  // --- Frame generation: the presenter and its jobs ------------------------------------------------
  // The most presented frames per rendered frame the system can give (2 to 4), 0 when frame generation
  // is unavailable, -1 when that cannot be told yet; HALVANE_FRAME_GENERATION_SUPPORT can lower it.
  std::int32_t frameGenerationSupported() const;
  // Hands the current job to the presenter (made on the first job; when that fails, the job's rendered
  // image is presented directly and frame generation ends for the renderer). After the frame's submit.
  void submitFrameGenerationJob();
  // Saves the images of the 120th and 121st jobs of two images or more when HALVANE_FG_CAPTURE names a
  // folder.
  void captureFrameGenerationJob();
  // The feature exists, is created and was created for the current render size.
  bool frameGenerationReady() const;
  // Makes sure the feature and the textures for this many generated images exist; false (with the
  // failure logged and frame generation off for the renderer) when they cannot be made.
  bool ensureFrameGeneration(std::int32_t generated);
  // The frame's generated images, their present copies into the next ring slot and the job: true when
  // a job is ready for the hand-over.
  bool updateFrameGeneration(const FrameGenerationFrame& frame);
  // After the post passes: the frame-generation step when the decision is on, else (or when it fails)
  // the present copy into the present staging texture; readies the job for the hand-over.
  void recordFrameGenerationOrPresentCopy(const FrameDecisions& frame);
  // Frame generation (denoise/frame_generation.h): its settings and decision, the feature, the
  // generated images, the presented-image ring, the job, the presenter and its status.
  FrameGeneration& frameGeneration() { return *frameGeneration_; }
  const FrameGeneration& frameGeneration() const { return *frameGeneration_; }

 private:
  std::unique_ptr<FrameGeneration> frameGeneration_ = std::make_unique<FrameGeneration>();

 public:

  // True when the upscaler is ready for this frame: taken from the start-up, rebuilt in the background
  // after a standby release, or built here with its textures, views and kernels; a failure sets the
  // failed flag, logs and gives false (the frame then upscales bilinearly).
  bool ensureFsr();
  // The upscaler (denoise/upscaler.h): its context, textures, kernels, jitter sequence and use. Its
  // output texture and display pass also carry Ray Reconstruction's result.
  Upscaler& upscaler() { return *upscaler_; }
  const Upscaler& upscaler() const { return *upscaler_; }

 private:
  // What recording the denoisers' passes takes of the renderer in this frame (denoise/denoiser_passes.h).
  DenoiserPassContext denoiserPassContext(FrameDecisions& frame);

  std::unique_ptr<Upscaler> upscaler_ = makeFsrUpscaler();

 public:

  // --- Section cuts --------------------------------------------------------------------------------
  // The clipper list followed by the extra clipper (when present), see renderer/clip_constants.h.
  std::vector<Clipper> effectiveClippers() const;

  // --- Clouds --------------------------------------------------------------------------------------
  // The CPU backdrop, the GPU bake, its alias table and cloud shadow (renderer/clouds.h).
  Clouds clouds;

  // --- Light cache, NEE visibility, caustics, DLSS-RR energy ------------------------------------------
  // The light cache and the NEE visibility cache (renderer/light_cache.h, renderer/nee_visibility.h).
  LightCache lightCache;
  NeeVisibility neeVisibility;
  // What the cache and caustic passes take from the renderer for a call: device, list, kernel folder,
  // buffers and the trace's descriptors.
  cache_passes::PassHost passHost();
  bool selectLightCacheKernels(int variant, bool finalRender);
  // The frame's light-cache step: whether the cache runs, its kernels, cap level, restarts and reset.
  void chooseLightCache(FrameDecisions& frame, const LightingSettings& settings, bool allowed);
  // Whether the NEE visibility passes run this frame (the option bit of the lighting constants).
  bool neeVisibilityActive(const FrameDecisions& frame);
  // The frame's set-up passes before the trace (light-cache begin, NEE visibility begin with the
  // bindings again) and its resolves after it.
  void recordCacheBeginPasses(FrameDecisions& frame);
  void recordNeeVisibilityBegin(FrameDecisions& frame);
  void recordCacheResolvePasses(FrameDecisions& frame);

  // Caustic generators and photons (renderer/caustics.h).
  Caustics caustics;
  // Whether caustics are switched on and some instance generates photons (the generators rebuilt when
  // flagged).
  bool causticsActive();
  bool selectCausticKernels(bool finalRender);
  // The frame's caustics step (after the section plane): whether caustics are on, their kernels and
  // restarts; and its photon passes before the trace.
  void chooseCaustics(FrameDecisions& frame, bool highQuality);
  void recordFrameCaustics(FrameDecisions& frame);

  // The energy correction of the reconstruction's output (renderer/rr_energy_correction.h).
  RrEnergyCorrection rrEnergy;
  void rrDepthMatch(const std::vector<std::array<float, 21>>& samples, std::uint32_t pathDepth, float exposure);
  // The gains' update from the still image's mean (rrStoppedMean; none: nothing changes), after the pending
  // readback.
  void matchRrDepthGains(std::optional<double> stoppedMean, std::uint32_t pathDepth, float exposure);
  // Whether rrDepthMatch would use a still image (the energy passes' depth match is on).
  bool rrDepthMatchActive() const;
  // The frame's blend-frame rules, once a frame after the final-depth decision: finalDepthChanged when
  // the final-depth state changed this frame, restOnly when the frame uses rest final depth alone.
  void noteRrEnergyFrame(const FrameDecisions& frame, bool finalDepthChanged, bool restOnly);
  // After the reconstruction's evaluation (evaluated false when it failed): the passes when they apply.
  void recordFrameRrEnergy(const FrameDecisions& frame, bool evaluated, bool historyReset);

  // --- Live scene state (hidden instances, live meshes, occluder masks, unused textures) -------------
  // Hides or shows the instances of the ranges (first in the low, count in the high 32 bits). Throws
  // without a live baseline or an updatable static structure, and then changes nothing.
  void setViewerVisibility(const std::vector<std::uint64_t>& ranges, bool hidden);
  // Recomputes the masks of the instances from the baseline and the viewer's flags and marks what the
  // top-level structures must pick up in the next frame.
  void updateVisibilityMasks(const std::vector<std::uint32_t>& instances);
  // Adaptive quality drops masked static instances from the static structure.
  bool hiddenInstanceCulling() const;
  // Gives the ascending meshes structures without the faces of hidden layers, or their built ones back.
  void rebuildLiveMeshes(const std::vector<std::uint32_t>& meshes);
  // The number of instances whose occluder mask changed.
  std::uint32_t updateOccluderMasks();
  // Reports the material layers no visible instance uses to the texture streamer.
  void reportUnusedTextures();
  // The frame's upload of changed material records and texture table.
  void uploadMaterialTables(FrameDecisions& frame);
  // The frame's world offset applied to the reference instance, then the live top-level updates.
  void applyWorldOffset(FrameDecisions& frame, const std::array<float, 3>& offset);
  void moveReferenceInstance();
  // The instances, the scene's counts and bounds and the live scene state (renderer/scene_instances.h).
  SceneInstances sceneInstances;

  // --- Acceleration structures (accel) -------------------------------------------------------------
  // Bottom level: one structure per mesh, built in batches of at most 64 builds and about 256 MiB of
  // scratch and results, each batch compacted before the next unless HALVANE_BLAS_COMPACTION is "0".
  // Reads the mesh list and face records of the asset and the vertex position and triangle index buffers.
  void buildBottomLevel(const Asset& asset);
  void buildBottomLevel(const MeshRange* meshes, std::size_t meshCount, std::span<const std::uint32_t> faceRecords,
                        std::span<const std::uint32_t> faceColours);
  void flushBlasBatch();
  void compactBlasBatch();
  // The buffer that builds write their compacted sizes to (bytes long, "<what> compacted sizes") and
  // its readback.
  void createCompactedSizeBuffers(std::uint64_t bytes, const std::string& what, ComPtr<ID3D12Resource>& sizes,
                                  ComPtr<ID3D12Resource>& readback);

  // Top level: the static structure holds every instance but the dynamic ones, the dynamic structure
  // the dynamic instances (at load the reference instance alone). Built from instanceDescs.
  void buildTopLevel();
  void makeStaticUpdatable();
  void rebuildTopLevel(const std::vector<std::uint32_t>& dynamicList,
                       const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& dynamicDescriptors,
                       std::uint64_t* staticCount = nullptr);
  // Every frame: patches and updates the static structure, rebuilds or refits the dynamic one. Records
  // on the open command list; does not submit.
  void recordLiveAccelerationUpdates();
  void writeDynamicDescriptors();
  // flags bit 0: shadow glass, bit 1: emitters.
  void refreshLiveDependents(std::uint8_t flags, bool restart);
  void markStaticInstanceDirty(std::uint32_t index);
  void recordDynamicTlasBuild(bool update);
  ComPtr<ID3D12Resource> uploadInstanceDescs(const std::vector<D3D12_RAYTRACING_INSTANCE_DESC>& descriptors);

  // The structures themselves, their batches, residency and live patches.
  AccelerationScenes accelerationScenes;

  // --- VRAM accounting, adaptation and residency ---------------------------------------------------
  // What this renderer's memory is spent on, with the adapter's figures (on the drawing thread).
  vram_accounting::Breakdown collectVramBreakdown();
  // Writes a "VRAM BREAKDOWN" line on the first frame, after a resize (and 10 s after either), and
  // every HALVANE_VRAM_BREAKDOWN_S seconds.
  void vramBreakdownTick();
  // Once per frame; acts at most every 500 ms: adapter figures, texture cap, DLSS and scene size, the
  // "TEXTURE IDLE" and "VRAM adapter=" lines.
  void vramMonitorTick();
  // The DLSS and scene-size rules of one monitor pass; true while DLSS is absent.
  bool adaptToVram(bool active, double nowMs);
  void logVramAdapter();
  // The allowed adaptive levels from the settings and the governor's scale floor.
  void rebuildAdaptiveLevels();
  // With a live baseline: the masks of the masked static instances (or of all instances) again, after
  // adaptive culling changed.
  void refreshAdaptiveMasks(bool allInstances);
  // With allowEviction, evicts the bottom levels no visible instance uses; without, makes those that
  // are used again resident (accelerationScenes keeps the evicted flags, count and bytes).
  void updateBlasResidency(bool allowEviction);
  AdaptiveStatus adaptiveStatus() const;
  // The video-memory monitor (vram_monitor.h): the adapter, its figures, the texture budget and cap,
  // the fit states and the marks of its lines.
  VramMonitor& vramMonitor() { return vramMonitor_; }
  const VramMonitor& vramMonitor() const { return vramMonitor_; }
  // The streamed scene of an asset without meshes (renderer/stream_scene.h, stream_scene_slots.h).
  void buildStreamStart();
  const StreamScene& streamScene() const { return streamScene_; }

 private:
  friend struct StreamSceneOps;
  VramMonitor vramMonitor_;
  StreamScene streamScene_;

  // The output image (see outputImage), one plain colour.
  void makePlainOutputImage(std::uint32_t width, std::uint32_t height);
  // The construction steps after the member initialisation (see the constructor).
  void construct(const Asset& asset, const std::filesystem::path& kernelPath, std::uint32_t width,
                 std::uint32_t height);
  // Takes the most recently parked queue pair of this device (dropping pairs of other devices) or makes
  // new queues; true when a pair was reused.
  bool takeOrCreateQueues();
  // Writes the ray output's view into slot 0 and null views into the other fixed slots.
  void writeFixedDescriptors();
  // The restart, clip kernels and log lines after the effective list changed from before.
  void applyClipChange(const std::vector<Clipper>& before, bool loadNow);

  TraceSizeGovernor traceSizeGovernor_;
  std::chrono::steady_clock::time_point creationTime_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastPresent_{};
  std::vector<MaterialOverride> materialOverrides_;
  RenderSize renderSize_;
  FrameRequest request_;
  IdleImage idleImage_;
  Accumulation accumulation_;
  RestingFrames resting_;
  std::vector<std::uint8_t> outputImage_;

  void* viewportWindow_ = nullptr;
  std::filesystem::path kernelPath_;
  std::vector<Clipper> clippers_;
  Clipper extraClipper_;
  bool clipKernelsLoaded_ = false;
};

// The process-wide GPU safe-mode flag.
bool isGpuSafeMode();

// Copies into an upload-heap buffer; throws "Constant data exceeds its allocation" when the resource is
// narrower than size.
void updateConstantBuffer(ID3D12Resource* resource, const void* bytes, std::uint64_t size);

// Releases every entry (nulling it first) and empties the vector.
template <typename T>
void releaseComVector(std::vector<ComPtr<T>>& objects) {
  for (ComPtr<T>& object : objects) object.Reset();
  objects.clear();
}

// The log lines of one uploaded BC array: "TEXTURE BUDGET array ..." first when it was reduced to fit
// the video memory, then "Texture array <slot> <format> size=...", with " streamed" when streamed.
void logTextureArrayUpload(std::uint32_t slot, const texture_bc::GpuArray& record, bool reduced,
                           const std::string& format, std::uint32_t requestedEdge,
                           std::uint64_t dedicatedVideoMemory, bool streamed);

// Applies the light overrides to the renderer's scene lights.
void applyLightOverrides(Renderer& renderer, const std::vector<LightOverride>& overrides, bool immediate);

namespace gpu {

// The debug name of a helper-made buffer: the label itself; else "<phase> " (when there is a phase
// label), the base name of the file, ":", the line, " upload " / " readback " / " uav " / " default ",
// the size and " B".
std::string bufferName(const char* label, const char* phase, const char* file, std::uint32_t line,
                       D3D12_HEAP_TYPE heapType, bool uav, std::uint64_t size);

}  // namespace gpu
