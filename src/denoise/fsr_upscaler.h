#pragma once

// One temporal upscaler context (platform/vendor/fsr3) with its Direct3D 12 backend: creation with
// the shared resources the context needs, the per-frame dispatch, the camera jitter sequence, memory
// use and destruction. Failures throw std::runtime_error with the step's text.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12.h"

struct FfxFsr3UpscalerContext;

struct FsrUpscalerDesc {
  std::uint32_t maxRenderWidth = 0, maxRenderHeight = 0;
  std::uint32_t displayWidth = 0, displayHeight = 0;
  bool highDynamicRange = false;
  bool depthInverted = false;
  bool depthInfinite = false;
  bool autoExposure = false;
  bool dynamicResolution = false;
  bool debugChecking = false;
};

struct FsrUpscaleParams {
  ID3D12Resource* color = nullptr;
  ID3D12Resource* depth = nullptr;
  ID3D12Resource* motionVectors = nullptr;
  ID3D12Resource* reactiveMask = nullptr;               // may be none
  ID3D12Resource* transparencyAndComposition = nullptr;  // may be none
  ID3D12Resource* exposure = nullptr;                    // may be none
  ID3D12Resource* output = nullptr;
  std::uint32_t renderWidth = 0, renderHeight = 0;
  float jitterX = 0, jitterY = 0;  // pixels
  float motionVectorScaleX = 1, motionVectorScaleY = 1;
  float frameTimeDelta = 0;  // milliseconds
  float cameraNear = 0, cameraFar = 0;
  float verticalFov = 0;  // radians
  float preExposure = 1;  // 0 or less means 1
  float viewSpaceToMetersFactor = 1;
  bool reset = false;
  bool sharpening = false;
  float sharpness = 0;
};

// The largest render size the upscaler takes for an output dimension: (n x 181 / 256 + 7) with the
// low three bits cleared.
std::uint32_t fsrMaxRenderDimension(std::uint32_t outputDimension);
// The description the renderer uses for an output: the maximum render size of the output, every
// switch but debug checking.
FsrUpscalerDesc fsrOutputDesc(std::uint32_t outputWidth, std::uint32_t outputHeight);
// The number of jitter phases for a render width and a display width.
std::int32_t fsrJitterPhaseCount(std::uint32_t renderWidth, std::uint32_t displayWidth);

class FsrUpscaler {
 public:
  FsrUpscaler();
  ~FsrUpscaler();
  FsrUpscaler(const FsrUpscaler&) = delete;
  FsrUpscaler& operator=(const FsrUpscaler&) = delete;

  // Destroys any context first, then creates one for the description, or throws.
  void create(ID3D12Device* device, const FsrUpscalerDesc& desc);
  // Records one upscale, or throws.
  void dispatch(ID3D12GraphicsCommandList* list, const FsrUpscaleParams& params);
  // The jitter of a phase (pixels), or throws.
  static void jitterOffset(std::int32_t index, std::int32_t phaseCount, float& x, float& y);
  // The context's GPU memory use; 0 when not created or when the query fails.
  std::uint64_t memoryBytes() const;
  bool isCreated() const { return created_; }
  // Destroys a created context, clears its block, frees the scratch memory and releases the shared
  // resources.
  void destroy();

  const FsrUpscalerDesc& desc() const { return desc_; }

 private:
  ComPtr<ID3D12Device> device_;
  FsrUpscalerDesc desc_;
  std::vector<unsigned char> scratch_;
  std::unique_ptr<FfxFsr3UpscalerContext> context_;  // the 512 KiB block, zero while no context lives in it
  bool created_ = false;
  bool contextLives_ = false;  // a context, complete or partly made, is in the block
  ComPtr<ID3D12Resource> dilatedDepth_, dilatedMotion_, previousDepth_;
};

// The owning deleter: destroy, then free.
void deleteFsrUpscaler(FsrUpscaler* upscaler);
using FsrUpscalerPtr = std::unique_ptr<FsrUpscaler, decltype(&deleteFsrUpscaler)>;
