#pragma once

// The viewport denoiser: what turns the noisy trace of a moving view into the displayed image. One
// interface, three forms:
//   PassThroughDenoiser      no NRD instance: frames show the trace as it is (kind 0); it keeps the
//                            NRD options an instance is made with later;
//   NrdViewportDenoiser      an NRD (RELAX) instance with the compose kernel and the per-pixel buffers
//                            the trace writes for it (kind 1, or 2 in bypass);
//   RayReconstructionDenoiser DLSS Ray Reconstruction's feature, its guide textures and the pass that
//                            fills them, its sizes, history and failure back-off, around the form that
//                            carries the frames it does not (NRD or pass-through).
// The Renderer owns exactly one of them; it starts pass-through, becomes NRD when the viewport
// denoiser is switched on, and is wrapped once in the Ray Reconstruction form the first time that path
// keeps state. The Renderer records the passes; the forms hold the state those passes and the per-frame
// choice read. The form the Renderer holds also keeps the viewport denoiser's switch, the time NRD last
// ran and the denoiser kind of the frame last bound; a form that replaces it takes them over.
//
// Threads: the frame's thread (the UI thread) only. The background start-up builds its NRD instance
// into its own record (denoiser_startup.h); an instance reaches a form only through the Renderer on
// the frame's thread.
//
// Guarantees: a form never changes its NRD options once made; replacing the carrying form keeps the
// Ray Reconstruction state; the switch, the last NRD use and the frame's kind outlive every replacement;
// the Ray Reconstruction sizes are those of the last feature built; a release for memory leaves no
// feature, no guide and the path not in use; nothing here writes a log line or a status text (the
// Renderer does).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "denoise/dlss_feature.h"
#include "denoise/nrd_denoiser.h"
#include "platform/d3d12/d3d12.h"

// How an NRD instance is made and composed: bypass (the compose kernel reads the noisy inputs), the
// fixed frame duration in seconds (0: none) and the third compose flag (clear: the plain composite).
struct NrdOptions {
  bool bypass = false;
  float fixedFrameDuration = 0.0f;
  bool thirdFlag = false;
};

// What the NRD path binds besides the instance, all at the output size.
struct NrdResources {
  ComPtr<ID3D12PipelineState> compose;  // "ray-nrd-compose"
  ComPtr<ID3D12Resource> deltaImage;    // 16 bytes per output pixel, when the renderer traces with the delta kernels
  ComPtr<ID3D12Resource> pixelRecords;  // 32 bytes per output pixel (kernels::NrdPixelRecord)
  ComPtr<ID3D12Resource> surfaceRecords;  // 128 bytes per output pixel (kernels::NrdSurfaceRecord)
};

class RayReconstructionDenoiser;

class ViewportDenoiser {
 public:
  virtual ~ViewportDenoiser() = default;
  ViewportDenoiser() = default;
  ViewportDenoiser(const ViewportDenoiser&) = delete;
  ViewportDenoiser& operator=(const ViewportDenoiser&) = delete;

  // The kind of a frame this form carries when Ray Reconstruction does not: 0 none, 1 NRD, 2 NRD in
  // bypass (1 and 2 only with an instance and a compose kernel).
  virtual std::uint32_t kind() const = 0;
  virtual const NrdOptions& options() const = 0;
  // The NRD instance, or null.
  virtual NrdDenoiser* nrd() const = 0;
  // The compose kernel and per-pixel buffers (all null without NRD).
  virtual const NrdResources& resources() const = 0;
  // Drops the NRD instance and keeps the rest (the output changed size; a new instance follows).
  virtual void dropNrd() = 0;
  // The next NRD dispatch starts a new history (nothing without an instance).
  void requestHistoryReset() const {
    if (NrdDenoiser* instance = nrd()) instance->requestHistoryReset();
  }
  // The Ray Reconstruction form, or null when this is not one.
  virtual RayReconstructionDenoiser* rayReconstruction() { return nullptr; }
  virtual const RayReconstructionDenoiser* rayReconstruction() const { return nullptr; }

  // --- Kept by the form the Renderer holds, for the renderer's life.
  // The viewport denoiser's switch (off at first).
  bool enabled() const { return enabled_; }
  void switchOn(bool on) { enabled_ = on; }
  // The denoiser clock (ms) when NRD last ran, 0 before (the standby rule starts counting then).
  double lastNrdUseMs() const { return lastNrdUseMs_; }
  void noteNrdUse(double ms) { lastNrdUseMs_ = ms; }
  // The denoiser kind of the frame whose bindings were written last (0 before the first).
  std::uint32_t frameKind() const { return frameKind_; }
  void noteFrameKind(std::uint32_t kind) { frameKind_ = kind; }
  // Takes the switch, the last NRD use and the frame's kind over from the form this one replaces.
  void takeOverFrom(const ViewportDenoiser& before) {
    enabled_ = before.enabled_;
    lastNrdUseMs_ = before.lastNrdUseMs_;
    frameKind_ = before.frameKind_;
  }

 private:
  bool enabled_ = false;
  double lastNrdUseMs_ = 0.0;
  std::uint32_t frameKind_ = 0;
};

class PassThroughDenoiser final : public ViewportDenoiser {
 public:
  explicit PassThroughDenoiser(const NrdOptions& options = {}) : options_(options) {}
  std::uint32_t kind() const override { return 0; }
  const NrdOptions& options() const override { return options_; }
  NrdDenoiser* nrd() const override { return nullptr; }
  const NrdResources& resources() const override { return resources_; }
  void dropNrd() override {}

 private:
  NrdOptions options_;
  NrdResources resources_;
};

class NrdViewportDenoiser final : public ViewportDenoiser {
 public:
  // instance may be null only in tests that give the form no device.
  NrdViewportDenoiser(NrdDenoiserPtr instance, NrdResources resources, const NrdOptions& options)
      : instance_(std::move(instance)), resources_(std::move(resources)), options_(options) {}
  std::uint32_t kind() const override {
    if (!instance_ || !resources_.compose) return 0;
    return options_.bypass ? 2 : 1;
  }
  const NrdOptions& options() const override { return options_; }
  NrdDenoiser* nrd() const override { return instance_.get(); }
  const NrdResources& resources() const override { return resources_; }
  void dropNrd() override { instance_.reset(); }

 private:
  NrdDenoiserPtr instance_;
  NrdResources resources_;
  NrdOptions options_;
};

class RayReconstructionDenoiser final : public ViewportDenoiser {
 public:
  explicit RayReconstructionDenoiser(std::unique_ptr<ViewportDenoiser> carrier);

  // The form that carries frames Ray Reconstruction does not; replacing it keeps this form's state.
  ViewportDenoiser& carrier() const { return *carrier_; }
  void setCarrier(std::unique_ptr<ViewportDenoiser> carrier);

  std::uint32_t kind() const override { return carrier_->kind(); }
  const NrdOptions& options() const override { return carrier_->options(); }
  NrdDenoiser* nrd() const override { return carrier_->nrd(); }
  const NrdResources& resources() const override { return carrier_->resources(); }
  void dropNrd() override { carrier_->dropNrd(); }
  RayReconstructionDenoiser* rayReconstruction() override { return this; }
  const RayReconstructionDenoiser* rayReconstruction() const override { return this; }

  // --- The NGX status, taken over once per renderer.
  bool probed() const { return probed_; }
  void markProbed() { probed_ = true; }

  // --- The feature as built.
  // The feature (null before one is built, after a failure and after a release).
  DlssFeature* feature() const { return feature_.get(); }
  // Kept: a feature built at a quality and render size with its smallest render size for dynamic
  // resolution (feature may be null only where a test has no NGX); its first evaluation starts a new
  // history.
  void noteBuilt(std::unique_ptr<DlssFeature> feature, std::uint32_t quality, std::uint32_t renderWidth,
                 std::uint32_t renderHeight, std::uint32_t minWidth, std::uint32_t minHeight);
  // Drops the feature (a failure, a retry or a re-creation); the sizes stay until the next build.
  void releaseFeature() { feature_.reset(); }
  // The feature's bytes, 0 without one.
  std::uint64_t featureBytes() const { return dlssFeatureMemoryBytes(feature_.get()); }
  std::uint32_t quality() const { return quality_; }
  std::uint32_t renderWidth() const { return renderWidth_; }
  std::uint32_t renderHeight() const { return renderHeight_; }
  std::uint32_t minWidth() const { return minWidth_; }
  std::uint32_t minHeight() const { return minHeight_; }

  // --- Evaluations.
  // A successful evaluation: the failure count back to 0, the reset request cleared, one more counted.
  void noteEvaluated();
  bool resetHistory() const { return resetHistory_; }
  std::uint64_t evaluations() const { return evaluations_; }
  // The end of a frame: whether Ray Reconstruction carried it.
  void noteFrame(bool carried) {
    usedPrevious_ = carried;
    inUse_ = carried;
  }
  // Whether the frame before carried Ray Reconstruction.
  bool usedPrevious() const { return usedPrevious_; }
  // Carried the last frame and not released for memory since.
  bool inUse() const { return inUse_; }

  // --- The guides (colour, diffuse albedo, specular albedo, normal and roughness, depth, motion,
  // specular hit distance) at the feature's render size, and the "dlss-inputs" pass that fills them.
  static constexpr std::size_t kGuides = 7;
  ID3D12Resource* guide(std::size_t index) const { return guides_[index].Get(); }
  const std::array<ComPtr<ID3D12Resource>, kGuides>& guides() const { return guides_; }
  // Makes every guide again, in order: each is released before make(index) gives its successor (which
  // may be null).
  void remakeGuides(const std::function<ComPtr<ID3D12Resource>(std::size_t)>& make);
  // The pass: its root signature, pipeline and shader-visible heap (the guides' views first), made once.
  bool hasInputsPass() const { return inputsPipeline_.Get() != nullptr; }
  void keepInputsPass(ComPtr<ID3D12RootSignature> root, ComPtr<ID3D12PipelineState> pipeline,
                      ComPtr<ID3D12DescriptorHeap> heap);
  ID3D12RootSignature* inputsRootSignature() const { return inputsRootSignature_.Get(); }
  ID3D12PipelineState* inputsPipeline() const { return inputsPipeline_.Get(); }
  ID3D12DescriptorHeap* inputsHeap() const { return inputsHeap_.Get(); }

  // --- The release for video memory: the feature and the guides go, the path is no longer in use; the
  // inputs pass stays.
  void releaseForMemory();

  // --- Failures and back-off.
  // One more consecutive failure (creation or evaluation): the new count.
  std::int32_t countFailure() { return ++consecutiveFailures_; }
  // An evaluation failure below three in a row: the message kept, a re-creation with a fresh history asked.
  void noteEvaluateError(const std::string& message, bool recreate);
  // One back-off step at now: the step number before it (0 for the first); the fourth gives up.
  std::uint32_t stepBackoff(std::chrono::steady_clock::time_point now);
  // False once given up; else whether the current step's delay has passed since the last failure.
  bool backoffElapsed(std::chrono::steady_clock::time_point now) const;
  // A back-off whose delay has passed ends: failures set to 2 so that one more takes the next step at
  // once, and a fresh history.
  void endBackoff();
  // Takes (and clears) a pending re-creation request.
  bool takeRecreateRequest();

  bool failed() const { return failed_; }
  bool givenUp() const { return givenUp_; }
  std::int32_t consecutiveFailures() const { return consecutiveFailures_; }
  std::uint32_t backoffCount() const { return backoffCount_; }
  const std::string& lastError() const { return lastError_; }
  bool recreateRequested() const { return recreateRequested_; }

 private:
  std::unique_ptr<ViewportDenoiser> carrier_;
  bool probed_ = false;
  bool failed_ = false;
  std::int32_t consecutiveFailures_ = 0;
  std::chrono::steady_clock::time_point lastFailure_{};
  std::uint32_t backoffCount_ = 0;
  bool givenUp_ = false;
  bool recreateRequested_ = false;
  bool resetHistory_ = false;
  std::string lastError_;
  std::uint32_t renderWidth_ = 0, renderHeight_ = 0, quality_ = 0;
  std::uint32_t minWidth_ = 0, minHeight_ = 0;
  std::uint64_t evaluations_ = 0;
  bool usedPrevious_ = false;
  bool inUse_ = false;
  std::unique_ptr<DlssFeature> feature_;
  std::array<ComPtr<ID3D12Resource>, kGuides> guides_;
  ComPtr<ID3D12RootSignature> inputsRootSignature_;
  ComPtr<ID3D12PipelineState> inputsPipeline_;
  ComPtr<ID3D12DescriptorHeap> inputsHeap_;
};
