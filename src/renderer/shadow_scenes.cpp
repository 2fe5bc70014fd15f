/*
 * Releases and replaces the structures that shadow rays trace, keeping the byte count and the
 * water state in step with them.
 */
#include "renderer/shadow_scenes.h"

void ShadowScenes::releaseStructures() {
  glassTlas_.Reset();
  for (ComPtr<ID3D12Resource>& blas : cullBlasList_) blas.Reset();
  cullBlasList_.clear();
  releaseOccluderRest();
}

bool ShadowScenes::dropGlassTlas() {
  if (!glassTlas_) return false;
  glassTlas_.Reset();
  return true;
}

void ShadowScenes::installGlassTlas(ComPtr<ID3D12Resource> tlas) {
  // A top level that arrives while the viewer is under water is released instead of kept.
  if (viewerInWater_) tlas.Reset();
  glassTlas_ = std::move(tlas);
}

void ShadowScenes::releaseOccluderRest() {
  restInstances_.clear();
  for (ComPtr<ID3D12Resource>& blas : restBlasList_) blas.Reset();
  restBlasList_.clear();
  restBytes_ = 0;
}

void ShadowScenes::keepOccluderRestBlas(ComPtr<ID3D12Resource> blas) {
  // The size is read before the move below empties blas, which must not be null.
  restBytes_ += blas->GetDesc().Width;
  restBlasList_.push_back(std::move(blas));
}

bool ShadowScenes::setViewerInWater(bool inWater) {
  if (inWater == viewerInWater_) return false;
  viewerInWater_ = inWater;
  if (!inWater) waterSwitchPending_ = false;
  return true;
}
