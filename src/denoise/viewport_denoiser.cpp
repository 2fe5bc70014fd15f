/*
 * Keeps the state that Ray Reconstruction carries from frame to frame around a replaceable carrier
 * form. A build or a requested re-creation asks for a fresh history, and a successful evaluation
 * clears that request and the failure count. Repeated failures go through stepBackoff,
 * backoffElapsed and endBackoff, in that order, until the path is given up.
 */
#include "denoise/viewport_denoiser.h"

#include <chrono>

#include "denoise/denoiser_frame_rules.h"

RayReconstructionDenoiser::RayReconstructionDenoiser(std::unique_ptr<ViewportDenoiser> carrier)
    : carrier_(carrier ? std::move(carrier) : std::make_unique<PassThroughDenoiser>()) {
  takeOverFrom(*carrier_);
}

void RayReconstructionDenoiser::setCarrier(std::unique_ptr<ViewportDenoiser> carrier) {
  // A null carrier becomes a pass-through that copies the old carrier's options, read before the
  // assignment destroys it. The switch and frame kind need no copy, as this form holds them.
  carrier_ = carrier ? std::move(carrier) : std::make_unique<PassThroughDenoiser>(carrier_->options());
}

void RayReconstructionDenoiser::noteBuilt(std::unique_ptr<DlssFeature> feature, std::uint32_t quality,
                                          std::uint32_t renderWidth, std::uint32_t renderHeight, std::uint32_t minWidth,
                                          std::uint32_t minHeight) {
  feature_ = std::move(feature);
  quality_ = quality;
  renderWidth_ = renderWidth;
  renderHeight_ = renderHeight;
  minWidth_ = minWidth;
  minHeight_ = minHeight;
  resetHistory_ = true;
}

void RayReconstructionDenoiser::noteEvaluated() {
  consecutiveFailures_ = 0;
  resetHistory_ = false;
  ++evaluations_;
}

void RayReconstructionDenoiser::noteEvaluateError(const std::string& message, bool recreate) {
  lastError_ = message;
  if (recreate) {
    recreateRequested_ = true;
    resetHistory_ = true;
  }
}

std::uint32_t RayReconstructionDenoiser::stepBackoff(std::chrono::steady_clock::time_point now) {
  failed_ = true;
  lastFailure_ = now;
  // The count is never set back, not even by a success: calls return 0, 1, 2, then 3, which gives
  // up for good.
  const std::uint32_t n = backoffCount_++;
  if (n > 2) givenUp_ = true;
  return n;
}

bool RayReconstructionDenoiser::backoffElapsed(std::chrono::steady_clock::time_point now) const {
  if (givenUp_) return false;
  // The count was already raised by stepBackoff, so the first wait uses dlssRrBackoffSeconds(1).
  return std::chrono::duration<double, std::milli>(now - lastFailure_).count() >=
         1000.0 * dlssRrBackoffSeconds(backoffCount_);
}

void RayReconstructionDenoiser::endBackoff() {
  failed_ = false;
  consecutiveFailures_ = 2;
  resetHistory_ = true;
}

bool RayReconstructionDenoiser::takeRecreateRequest() {
  const bool requested = recreateRequested_;
  recreateRequested_ = false;
  return requested;
}

void RayReconstructionDenoiser::remakeGuides(const std::function<ComPtr<ID3D12Resource>(std::size_t)>& make) {
  for (std::size_t i = 0; i < guides_.size(); ++i) {
    // Resetting first means the old and new texture of a guide are never both held here.
    guides_[i].Reset();
    guides_[i] = make(i);
  }
}

void RayReconstructionDenoiser::keepInputsPass(ComPtr<ID3D12RootSignature> root, ComPtr<ID3D12PipelineState> pipeline,
                                               ComPtr<ID3D12DescriptorHeap> heap) {
  inputsRootSignature_ = std::move(root);
  inputsPipeline_ = std::move(pipeline);
  inputsHeap_ = std::move(heap);
}

void RayReconstructionDenoiser::releaseForMemory() {
  releaseDlssFeature(feature_.release());
  for (ComPtr<ID3D12Resource>& guide : guides_) guide.Reset();
  inUse_ = false;
}
