#pragma once

// The renderer's frame generation: the settings and the frame's decision, the DLSS Frame Generation
// feature with its generated images and the ring of presented-image textures, the job a frame hands to
// the presenter, the presenter itself (frame_generation_presenter.h), the pacing of the jobs, the
// failed flag and the status text. The Renderer holds one and none of these fields; its named
// operations (ensureFrameGeneration, updateFrameGeneration, submitFrameGenerationJob, ...) bring the
// renderer's side (device, command list, images, present path) and call these members.
//
// Threads: the UI (render) thread calls every member. The presenter has a thread of its own; what it
// shares with the UI thread is the job handed over and the presented-image textures of that job's ring
// slot. Its mutex guards the hand-over and the busy slots: the UI thread writes a ring slot only after
// waitSlotFree, and remakes or frees the textures only after waitIdle (ensure, release). Failures on
// the presenter's thread reach the UI thread as its error text at the next frame.
//
// Guarantees: once failed, frame generation stays off for the renderer (the decision sees no
// supported multiplier); after release() no presenter runs and no texture, feature or capacity is
// left; log and status texts are the renderer's ("FRAME GENERATION ready ...", "DLSS Frame
// Generation ... failed ...").

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "denoise/denoiser_frame_rules.h"
#include "denoise/dlssg_feature.h"
#include "denoise/frame_generation_presenter.h"
#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/dxgi.h"

// What making the feature and its textures takes from the renderer.
struct FrameGenerationTargets {
  ID3D12Device* device = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  D3D12_RESOURCE_DESC output{};  // the renderer's output image
  std::uint32_t outputWidth = 0, outputHeight = 0;
  std::uint32_t renderWidth = 0, renderHeight = 0;  // the Ray Reconstruction render size
  std::int32_t supportedMultiplier = 0;
};

// What the presenter is made with.
struct FrameGenerationPresentTargets {
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* presentQueue = nullptr;
  IDXGISwapChain3* swapChain = nullptr;
  ID3D12Resource* backBuffer0 = nullptr;
  ID3D12Resource* backBuffer1 = nullptr;
  HANDLE frameLatencyWaitable = nullptr;
};

class FrameGeneration {
 public:
  FrameGeneration() = default;
  ~FrameGeneration();  // stops the presenter
  FrameGeneration(const FrameGeneration&) = delete;
  FrameGeneration& operator=(const FrameGeneration&) = delete;

  // --- Settings and the frame's decision ---
  // Requested multiplier 1, still mode 0, no viewport session: nothing in the program changes them.
  const FrameGenerationSettings& settings() const { return settings_; }
  void setSettings(const FrameGenerationSettings& settings) { settings_ = settings; }
  // The decision of a frame from what it is, with the settings and the running counters.
  void decide(const FrameGenerationFrameInfo& info);
  const FrameGenerationDecision& decision() const { return last_; }
  const FrameGenerationRunningState& running() const { return running_; }
  bool failed() const { return failed_; }
  const std::string& statusText() const { return statusText_; }

  // --- The frame's step ---
  // Drops the job of the last frame. Then: false when there is nothing to generate this frame (the idle
  // image is shown, or a frame that must first create the feature, once, is presented normally).
  // featureReady: the renderer's word that the feature is ready for its current render size.
  bool startFrame(bool idle, bool featureReady);
  // The step's outcome: a job for the hand-over, or none (the decision then reads "failed").
  void finishFrame(bool jobReady);
  // No job this frame.
  void forgetJob() { jobReady_ = false; }
  bool jobReady() const { return jobReady_; }
  // The feature exists, is created and was created for this render size.
  bool ready(std::uint32_t renderWidth, std::uint32_t renderHeight) const;
  // The feature and the textures for this many generated images; false (logged, status text, failed)
  // when they cannot be made. newFeature is set when the feature was created now.
  bool ensure(const FrameGenerationTargets& targets, std::int32_t generated, bool& newFeature);
  // A presenter that failed since the last frame ends frame generation: true then (logged).
  bool presenterFailed();
  // The ring slot of this frame's job, once the presenter is done with it.
  std::int32_t claimRingSlot();
  // One evaluation per generated image (one with reset when none is wanted) from the output image and
  // the depth and motion guides; false (logged, status text, failed) when it fails.
  bool evaluate(ID3D12GraphicsCommandList* list, ID3D12Resource* output, ID3D12Resource* depth,
                ID3D12Resource* motion, const FrameGenerationFrame& frame);
  // The frame's job over its n generated images and the rendered one in ring slot `slot`; the ring
  // moves on.
  void makeJob(std::int32_t slot, std::int32_t generated);
  // The generated image i (0..2) and the presented-image texture i (0..3) of a ring slot (0..2).
  ID3D12Resource* generated(std::int32_t i) const { return generated_[static_cast<std::size_t>(i)].Get(); }
  ID3D12Resource* presented(std::int32_t slot, std::int32_t i) const {
    return presented_[static_cast<std::size_t>(slot)][static_cast<std::size_t>(i)].Get();
  }
  std::int32_t capacity() const { return capacity_; }
  // The job of the frame (also set directly, as the capture's caller does).
  const FrameGenerationJob& job() const { return job_; }
  void setJob(const FrameGenerationJob& job) { job_ = job; }

  // --- The hand-over ---
  // The job's submit time, the smoothed render interval and the job's present settings.
  void pace(double nowMs, bool highQualityFrame, bool vsync, bool tearingSupported);
  // Makes the presenter on the first job; false when that fails (logged, status text, failed).
  bool ensurePresenter(const FrameGenerationPresentTargets& targets);
  // Hands the job to the presenter, which presents from here on.
  void submit();
  // The presenter's last present statistics (a presenter must exist).
  FrameGenerationPresentSample presentSample() const { return presenter_->presentSample(); }
  // The presenter's newest sample when it is one the present watch has not seen.
  std::optional<FrameGenerationPresentSample> newPresentSample();
  // The presenter presents this renderer's frames.
  bool presenting() const { return presenting_; }
  bool hasPresenter() const { return presenter_ != nullptr; }
  // Waits until the presenter (when any) has shown every job.
  void waitIdle();
  // The UI thread presents again: true when it took presenting back from the presenter (once idle).
  bool takePresentingBack();

  // --- Release ---
  // Stops the presenter's thread and frees the presenter (the renderer's end).
  void stopPresenter() { presenter_.reset(); }
  // Stops and frees the presenter, the feature and its textures, and resets the capacity, the
  // created-for render size and the previous matrix.
  void release();
  // A feature was made (the standby rule releases it after a time without camera movement).
  bool featureMade() const { return featureMade_; }
  void markFeatureMade() { featureMade_ = true; }
  // The standby release: release() and the feature counts as never made.
  void releaseForStandby();

 private:
  void fail(std::string text);

  FrameGenerationSettings settings_;
  FrameGenerationRunningState running_;
  FrameGenerationDecision last_;
  bool featureMade_ = false;
  bool deferred_ = false;  // the creation was put off to the next frame once
  std::unique_ptr<FrameGenerationPresenter> presenter_;
  bool presenting_ = false;
  bool jobReady_ = false;
  FrameGenerationJob job_;
  double lastSubmitMs_ = -1.0;
  double intervalMs_ = 0.0;
  std::uint64_t sampleWatched_ = 0;  // the presenter sample the present watch last saw
  std::unique_ptr<DlssgFeature> feature_;
  std::array<ComPtr<ID3D12Resource>, 3> generated_;
  std::array<std::array<ComPtr<ID3D12Resource>, 4>, 3> presented_;
  std::int32_t capacity_ = 0;
  std::int32_t imagesPerJob_ = 0;
  std::int32_t ringSlot_ = 0;
  std::array<std::uint32_t, 2> createdFor_{};
  bool failed_ = false;
  std::array<float, 16> previousWorldToClip_{};
  bool previousValid_ = false;
  std::string statusText_;
};
