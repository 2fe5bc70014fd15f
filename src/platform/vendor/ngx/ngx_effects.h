#pragma once

// The effects behind the features of our NGX runtime (see ngx.h): one Effect per created feature,
// holding its textures, pipelines and history, recording its passes into the caller's command list.

#include <cstdint>
#include <memory>

#include "platform/vendor/ngx/ngx.h"

namespace platform::ngx {

struct FeatureDescription {
  NVSDK_NGX_Feature feature = NVSDK_NGX_Feature_SuperSampling;
  std::uint32_t renderWidth = 0, renderHeight = 0;
  std::uint32_t outputWidth = 0, outputHeight = 0;
  std::uint32_t flags = 0;  // NVSDK_NGX_DLSS_Feature_Flags
  bool packedRoughness = true;
};

// What one evaluation reads from the parameter block.
struct EvaluationInputs {
  ID3D12Resource* color = nullptr;
  ID3D12Resource* output = nullptr;
  ID3D12Resource* depth = nullptr;
  ID3D12Resource* motion = nullptr;
  ID3D12Resource* diffuseAlbedo = nullptr;
  ID3D12Resource* specularAlbedo = nullptr;
  ID3D12Resource* normals = nullptr;
  ID3D12Resource* roughness = nullptr;
  float jitterX = 0.0f, jitterY = 0.0f;
  std::uint32_t renderWidth = 0, renderHeight = 0;
  bool reset = false;
  float motionScaleX = 1.0f, motionScaleY = 1.0f;
  float preExposure = 1.0f;
  float frameTimeMs = 0.0f;
};

class Effect {
 public:
  virtual ~Effect() = default;
  // Records the passes; a failed code when an input does not fit.
  virtual NVSDK_NGX_Result record(ID3D12GraphicsCommandList* list, const EvaluationInputs& inputs) = 0;
  // The GPU memory the effect holds.
  virtual std::uint64_t memoryBytes() const = 0;
};

// The effect of a feature on the device; null with a failed result.
std::unique_ptr<Effect> createEffect(ID3D12Device* device, const FeatureDescription& description, NVSDK_NGX_Result& result);

}  // namespace platform::ngx
