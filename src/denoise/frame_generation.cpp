// The renderer's frame generation: the decision, the feature and its textures, the evaluation of the
// generated images, the ring of presented images and the job, the pacing and the presenter.

#include "denoise/frame_generation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace {
namespace frame_generation_local {

// Handed to every evaluation unchanged; none of the three is taken from the frame's camera.
constexpr float kNearPlane = 0.01f, kFarPlane = 5000.0f, kLinearisedDepthScale = 0.1f;
// Render intervals at or above this (ms) switch the pacing off until the next difference.
constexpr double kLongestIntervalMs = 150.0;
constexpr double kIntervalSmoothing = 0.25;

std::string failedText(const std::exception& e) {
  return std::string("DLSS Frame Generation failed, frames are presented directly: ") + e.what();
}

}  // namespace frame_generation_local
}  // namespace

// The presenter's thread must end before the textures go. presented_ is declared after presenter_,
// so plain member destruction would free the images first, while a job may still be copying from
// them.
FrameGeneration::~FrameGeneration() { presenter_.reset(); }

// Common end of the failing paths. The text serves as both status and log line, and the flag makes
// ensure return false from then on, since no member here clears it.
void FrameGeneration::fail(std::string text) {
  failed_ = true;
  statusText_ = std::move(text);
  platform::writeErrorLine(statusText_);
}

// Comes first in a frame: startFrame and finishFrame may overwrite this result afterwards.
void FrameGeneration::decide(const FrameGenerationFrameInfo& info) {
  last_ = frameGenerationDecision(settings_, info, running_);
}

// Works on last_ in place, so a frame held back here also reads as inactive through decision(). An
// active decision that resets history while the feature is not ready is held back once: the first
// frame sets deferred_ and returns false, the second finds it set, takes neither branch and
// returns true.
bool FrameGeneration::startFrame(bool idle, bool featureReady) {
  jobReady_ = false;
  FrameGenerationDecision& d = last_;
  // While the idle image is shown there is no frame generation and no decision.
  if (idle) d = {false, false, 0, "idle"};
  // A frame that must first create the feature is presented normally; the creation comes next frame.
  if (!d.active || !d.resetHistory) {
    // Arms the one-frame delay again, so a later history reset without a ready feature is put off
    // too.
    deferred_ = false;
  } else if (!deferred_ && !featureReady) {
    d = {false, false, 0, "deferred (feature)"};
    deferred_ = true;
  }
  return d.active;
}

void FrameGeneration::finishFrame(bool jobReady) {
  jobReady_ = jobReady;
  // Without a job the decision must not go on claiming generated images, so an inactive one with a
  // count of zero replaces it.
  if (!jobReady_) last_ = {false, false, 0, "failed"};
}

bool FrameGeneration::ready(std::uint32_t renderWidth, std::uint32_t renderHeight) const {
  return feature_ && feature_->isCreated() && createdFor_[0] == renderWidth && createdFor_[1] == renderHeight;
}

// The feature is made again when ready() says no, the textures when the needed capacity k exceeds
// the present one. k is the largest of 1, this frame's generated images, and the requested
// multiplier (limited by the supported one, itself taken as at least 2) less 1. With 4 supported,
// 3 requested and 2 generated, k = max(1, 2, 3 - 1) = 2. The capacity does not shrink here;
// release sets it back to 0.
bool FrameGeneration::ensure(const FrameGenerationTargets& t, std::int32_t generated, bool& newFeature) {
  // 1.
  if (failed_) return false;
  try {
    // 2. The feature for the output and render sizes.
    if (!ready(t.renderWidth, t.renderHeight)) {
      feature_.reset();
      feature_ = std::make_unique<DlssgFeature>();
      DlssgCreateDesc d;
      d.width = t.outputWidth;
      d.height = t.outputHeight;
      d.backbufferFormat = static_cast<std::uint32_t>(t.output.Format);
      d.internalWidth = t.renderWidth;
      d.internalHeight = t.renderHeight;
      d.dynamicResolution = true;
      const auto start = std::chrono::steady_clock::now();
      feature_->create(t.list, d);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      newFeature = true;
      featureMade_ = true;
      createdFor_ = {t.renderWidth, t.renderHeight};
      // The stored matrix belongs to frames the new feature has not seen, so the next evaluation
      // has to reset.
      previousValid_ = false;
      platform::writeLogLine("FRAME GENERATION ready " + platform::formatUInt(d.width) + "x" + platform::formatUInt(d.height) +
                             " render=" + platform::formatUInt(d.internalWidth) + "x" + platform::formatUInt(d.internalHeight) +
                             " max_multiplier=" + platform::formatInt(t.supportedMultiplier) +
                             " create_ms=" + platform::formatInt(static_cast<std::int64_t>(ms)));
    }
    // 3. The capacity.
    const std::int32_t k = std::max({1, generated, std::min(std::max(t.supportedMultiplier, 2), settings_.requestedMultiplier) - 1});
    // 4. The textures, when the capacity grows.
    if (k > capacity_) {
      // The presenter may still be copying from the textures that are about to be replaced.
      if (presenter_) presenter_->waitIdle();
      // Both kinds copy the output image's description, so size and format match it. Generated
      // images gain unordered access and start in that state; presented ones lose the flag and
      // start in the common state.
      const auto make = [&](ComPtr<ID3D12Resource>& out, bool generatedImage) {
        D3D12_RESOURCE_DESC desc = t.output;
        if (generatedImage) {
          desc.Flags = static_cast<D3D12_RESOURCE_FLAGS>(desc.Flags | D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
        } else {
          desc.Flags = static_cast<D3D12_RESOURCE_FLAGS>(desc.Flags & ~D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
        }
        const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
        throwIfFailed(t.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                        generatedImage ? D3D12_RESOURCE_STATE_UNORDERED_ACCESS : D3D12_RESOURCE_STATE_COMMON,
                                                        nullptr, IID_PPV_ARGS(out.ReleaseAndGetAddressOf())),
                      "Frame generation texture");
        gpu::setObjectName(out.Get(), generatedImage ? "fgInterpolated" : "fgPresented");
      };
      for (std::int32_t i = 0; i < 3; ++i) {
        if (i < k) {
          make(generated_[static_cast<std::size_t>(i)], true);
        } else {
          generated_[static_cast<std::size_t>(i)].Reset();
        }
      }
      // Each ring slot needs one texture more than there are generated images, for the rendered
      // one: with k = 2, indices 0 to 2 are made and 3 is emptied.
      for (auto& slot : presented_) {
        for (std::int32_t i = 0; i < 4; ++i) {
          if (i <= k) {
            make(slot[static_cast<std::size_t>(i)], false);
          } else {
            slot[static_cast<std::size_t>(i)].Reset();
          }
        }
      }
      capacity_ = k;
      imagesPerJob_ = k + 1;
    }
    return true;
  } catch (const std::exception& e) {
    fail(frame_generation_local::failedText(e));
    feature_.reset();
    return false;
  }
}

// Polls the error text, because an exception on the presenter's thread cannot reach this one by
// itself. Destroying the presenter joins that thread.
bool FrameGeneration::presenterFailed() {
  if (!presenter_) return false;
  const std::string error = presenter_->errorText();
  if (error.empty()) return false;
  fail("DLSS Frame Generation presenter failed: " + error);
  presenter_.reset();
  presenting_ = false;
  return true;
}

// Does not move the ring on; makeJob does, so a second call before it gives the same slot. The
// wait also ends when the presenter is no longer healthy.
std::int32_t FrameGeneration::claimRingSlot() {
  if (presenter_) presenter_->waitSlotFree(ringSlot_);
  return ringSlot_;
}

// Needs the feature and textures that ensure made for at least the decision's image count. The
// values are filled in once; between evaluations just the image index changes.
bool FrameGeneration::evaluate(ID3D12GraphicsCommandList* list, ID3D12Resource* output, ID3D12Resource* depth,
                               ID3D12Resource* motion, const FrameGenerationFrame& frame) {
  const std::int32_t n = std::max(last_.generatedFrames, 0);
  try {
    // The evaluation values.
    DlssgFrame v;
    v.multiFrameCount = static_cast<std::uint32_t>(std::max(1, n));
    v.reset = last_.resetHistory || !previousValid_;
    v.renderWidth = frame.renderWidth;
    v.renderHeight = frame.renderHeight;
    v.motionScaleX = static_cast<float>(frame.renderWidth);
    v.motionScaleY = static_cast<float>(frame.renderHeight);
    v.jitterX = frame.jitterX;
    v.jitterY = frame.jitterY;
    v.viewToClip = frame.viewToClip;
    v.worldToClip = frame.worldToClip;
    // On a reset the current matrix stands in for the previous one, so the camera counts as
    // unmoved instead of jumping from an unrelated view.
    v.previousWorldToClip = previousValid_ && !v.reset ? previousWorldToClip_.data() : frame.worldToClip;
    for (int c = 0; c < 3; ++c) {
      v.cameraPosition[c] = frame.cameraPosition[c];
      v.cameraUp[c] = frame.cameraUp[c];
      v.cameraRight[c] = frame.cameraRight[c];
      v.cameraForward[c] = frame.cameraForward[c];
    }
    v.nearPlane = frame_generation_local::kNearPlane;
    v.farPlane = frame_generation_local::kFarPlane;
    // The tangent is divided by the aspect ratio before the angle is taken: a tangent of 1.0 at
    // aspect 2.0 gives 2 x atan(0.5), about 0.927 radians.
    v.fieldOfView = 2.0f * std::atan(frame.tanHalfFov / frame.aspectRatio);
    v.aspectRatio = frame.aspectRatio;
    v.depthInverted = false;
    v.linearisedDepthScale = frame_generation_local::kLinearisedDepthScale;
    // One evaluation per generated image (one with reset when none is wanted).
    for (std::uint32_t i = 1; i <= v.multiFrameCount; ++i) {
      v.multiFrameIndex = i;
      feature_->evaluate(list, {output, depth, motion, generated_[i - 1].Get()}, v);
    }
    // Stored after the loop, since every image of this frame needs the same previous matrix.
    if (frame.worldToClip) std::memcpy(previousWorldToClip_.data(), frame.worldToClip, 16 * sizeof(float));
    previousValid_ = true;
    return true;
  } catch (const std::exception& e) {
    fail(frame_generation_local::failedText(e));
    return false;
  }
}

// With slot 2 and 2 generated images the job takes presented textures 0 to 2 of that slot, its
// count is 3 and the ring wraps to slot 0. The rendered image is the last one, which the presenter
// relies on when it skips ahead.
void FrameGeneration::makeJob(std::int32_t slot, std::int32_t generated) {
  job_ = {};
  for (std::int32_t i = 0; i <= generated; ++i) job_.images[static_cast<std::size_t>(i)] = presented(slot, i);
  job_.count = generated + 1;
  job_.slot = slot;
  ringSlot_ = (slot + 1) % 3;
}

// Expects makeJob to have run, as it reads the job's count and fills in the rest of the same job.
void FrameGeneration::pace(double now, bool highQualityFrame, bool vsync, bool tearingSupported) {
  // 1, 2. The times and the smoothed render interval.
  job_.submittedAt = now;
  // Negative until the first call, when there is no earlier submit to measure from.
  if (lastSubmitMs_ >= 0.0) {
    const double dt = now - lastSubmitMs_;
    if (dt <= 0.0 || dt >= frame_generation_local::kLongestIntervalMs) {
      // Zero means no usable interval: the job is then presented without waits, and the next good
      // difference starts the average afresh.
      intervalMs_ = 0.0;
    } else if (intervalMs_ <= 0.0) {
      intervalMs_ = dt;
    } else {
      // Moves a quarter of the way to the new value: from 16 ms, a frame of 20 ms gives 17 ms.
      intervalMs_ += (dt - intervalMs_) * frame_generation_local::kIntervalSmoothing;
    }
  }
  lastSubmitMs_ = now;
  // 3, 4. The interval of this job and the present settings of the UI thread's present.
  job_.interval = job_.count > 1 ? intervalMs_ : 0.0;
  // A high quality frame keeps these zeros. Otherwise vsync takes precedence, because DXGI accepts
  // the tearing flag only with a sync interval of 0.
  job_.syncInterval = 0;
  job_.presentFlags = 0;
  if (!highQualityFrame) {
    if (vsync) {
      job_.syncInterval = 1;
    } else if (tearingSupported) {
      job_.presentFlags = DXGI_PRESENT_ALLOW_TEARING;
    }
  }
}

bool FrameGeneration::ensurePresenter(const FrameGenerationPresentTargets& t) {
  if (presenter_) return true;
  try {
    presenter_ = std::make_unique<FrameGenerationPresenter>(t.device, t.presentQueue, t.swapChain, t.backBuffer0,
                                                            t.backBuffer1, t.frameLatencyWaitable);
    return true;
  } catch (const std::exception& e) {
    fail(std::string("DLSS Frame Generation presenter unavailable: ") + e.what());
    return false;
  }
}

// Needs an earlier ensurePresenter that returned true, and a filled job_.
void FrameGeneration::submit() {
  presenting_ = true;
  presenter_->submit(job_);
}

// The sequence number grows with each presented image and only the latest sample is kept, so a
// slow caller misses the ones in between.
std::optional<FrameGenerationPresentSample> FrameGeneration::newPresentSample() {
  const FrameGenerationPresentSample sample = presentSample();
  if (sample.sequence == sampleWatched_) return std::nullopt;
  sampleWatched_ = sample.sequence;
  return sample;
}

void FrameGeneration::waitIdle() {
  if (presenter_) presenter_->waitIdle();
}

// Waiting first keeps two threads from presenting on one swap chain. The presenter itself stays
// alive for later jobs.
bool FrameGeneration::takePresentingBack() {
  if (!presenter_ || !presenting_) return false;
  presenter_->waitIdle();
  presenting_ = false;
  return true;
}

// The presenter goes first because its thread reads the presented textures. failed_ and the status
// text are kept.
void FrameGeneration::release() {
  // 1, 2. The presenter, once idle.
  if (presenter_) {
    presenter_->waitIdle();
    presenter_.reset();
  }
  presenting_ = false;
  // 3. The feature and the textures.
  feature_.reset();
  for (ComPtr<ID3D12Resource>& t : generated_) t.Reset();
  for (auto& slot : presented_) {
    for (ComPtr<ID3D12Resource>& t : slot) t.Reset();
  }
  // 4.
  capacity_ = 0;
  imagesPerJob_ = 0;
  createdFor_ = {0, 0};
  previousValid_ = false;
  running_.activeLastFrame = false;
}

void FrameGeneration::releaseForStandby() {
  release();
  featureMade_ = false;
}
