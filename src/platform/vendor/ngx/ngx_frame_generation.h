#pragma once

// The effect behind a frame-generation feature of our NGX runtime (see ngx_dlssg.h): the previous real
// image with its depth, the interpolation and keep passes, recorded into the caller's command list.

#include <cstdint>
#include <memory>

#include "platform/vendor/ngx/ngx.h"

namespace platform::ngx {

struct FrameGenerationDescription {
  std::uint32_t width = 0, height = 0;                  // the presented image
  std::uint32_t backbufferFormat = 0;                   // DXGI format
  std::uint32_t internalWidth = 0, internalHeight = 0;  // depth and motion vectors at most this size
  bool dynamicResolution = true;
};

// What one evaluation reads from the parameter block.
struct FrameGenerationInputs {
  ID3D12Resource* backbuffer = nullptr;
  ID3D12Resource* depth = nullptr;
  ID3D12Resource* motion = nullptr;
  ID3D12Resource* output = nullptr;
  std::uint32_t count = 1, index = 1;
  bool reset = false;
  std::uint32_t renderWidth = 0, renderHeight = 0;  // the depth and motion subrect
  std::uint32_t outputWidth = 0, outputHeight = 0;  // the backbuffer and output subrect
  float motionScaleX = 1.0f, motionScaleY = 1.0f;
  float nearPlane = 0.0f, farPlane = 0.0f;
  bool depthInverted = false;
  float separation = 0.0f;  // "DLSSG.MinRelativeLinearDepthObjectSeparation"
};

class FrameGenerationEffect {
 public:
  virtual ~FrameGenerationEffect() = default;
  // Records one in-between image; a failed code when an input does not fit.
  virtual NVSDK_NGX_Result record(ID3D12GraphicsCommandList* list, const FrameGenerationInputs& inputs) = 0;
  virtual std::uint64_t memoryBytes() const = 0;
};

// The effect on the device; null with a failed result.
std::unique_ptr<FrameGenerationEffect> createFrameGenerationEffect(ID3D12Device* device, const FrameGenerationDescription& d,
                                                                   NVSDK_NGX_Result& result);

}  // namespace platform::ngx
