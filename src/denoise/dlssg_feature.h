#pragma once

// One DLSS Frame Generation feature on the NGX runtime: its creation for the presented size and the
// render size of its depth and motion inputs, the evaluation of one generated in-between image, and
// its release. Unlike the DLSS features it keeps a parameter block of its own and is not counted among
// the live features. Creation and evaluation throw std::runtime_error; they run on the thread that
// records the frames.

#include <cstdint>
#include <memory>
#include <string>

struct ID3D12GraphicsCommandList;
struct ID3D12Resource;
struct NVSDK_NGX_Handle;
class NVSDK_NGX_Parameter;

// The images of one evaluation.
struct DlssgResources {
  ID3D12Resource* backbuffer = nullptr;  // the finished frame image
  ID3D12Resource* depth = nullptr;
  ID3D12Resource* motionVectors = nullptr;
  ID3D12Resource* output = nullptr;  // receives the generated image
};

// The values of one evaluation. Matrices are row-major 4 x 4 with row vectors (p' = p x M).
struct DlssgFrame {
  std::uint32_t multiFrameCount = 1;  // generated images between two rendered frames
  std::uint32_t multiFrameIndex = 1;  // which of them, from 1
  bool reset = false;
  std::uint32_t renderWidth = 0, renderHeight = 0;  // 0: the feature's internal size
  float motionScaleX = 1.0f, motionScaleY = 1.0f;
  float jitterX = 0.0f, jitterY = 0.0f;
  const float* viewToClip = nullptr;
  const float* worldToClip = nullptr;
  const float* previousWorldToClip = nullptr;
  float cameraPosition[3]{}, cameraUp[3]{}, cameraRight[3]{}, cameraForward[3]{};
  float nearPlane = 0.0f, farPlane = 0.0f;
  float fieldOfView = 0.0f;  // radians
  float aspectRatio = 0.0f;
  bool depthInverted = false;
  float linearisedDepthScale = 0.0f;
};

// The matrices an evaluation hands to NGX.
struct DlssgMatrices {
  float cameraViewToClip[16];
  float clipToCameraView[16];
  float clipToLensClip[16];
  float clipToPreviousClip[16];
  float previousClipToClip[16];
};
// From the frame's view-to-clip, world-to-clip and previous world-to-clip.
DlssgMatrices dlssgMatrices(const float* viewToClip, const float* worldToClip, const float* previousWorldToClip);
// The general 4 x 4 inverse: the adjugate over the determinant in single precision, unchecked.
void invert4x4(const float* m, float* out);

// What a feature is created for.
struct DlssgCreateDesc {
  std::uint32_t width = 0, height = 0;  // the presented image (the renderer's output size)
  std::uint32_t backbufferFormat = 28;  // R8G8B8A8_UNORM
  std::uint32_t internalWidth = 0, internalHeight = 0;  // render size of depth and motion vectors
  bool dynamicResolution = true;        // the render size may change without re-creation
};

class DlssgFeature {
 public:
  DlssgFeature() = default;
  DlssgFeature(const DlssgFeature&) = delete;
  DlssgFeature& operator=(const DlssgFeature&) = delete;
  ~DlssgFeature();

  // Creates the feature, or creates it again (the previous handle and block released first).
  void create(ID3D12GraphicsCommandList* list, const DlssgCreateDesc& description);
  // Records one generated image into the command list.
  void evaluate(ID3D12GraphicsCommandList* list, const DlssgResources& resources, const DlssgFrame& frame);
  bool isCreated() const { return handle_ != nullptr; }
  // The description of the last successful creation (defaults before it).
  const DlssgCreateDesc& description() const { return desc_; }

 private:
  void release();

  DlssgCreateDesc desc_;
  NVSDK_NGX_Handle* handle_ = nullptr;
  NVSDK_NGX_Parameter* parameters_ = nullptr;
};

// Releases the feature's handle and parameter block and frees it (an empty pointer does nothing).
void releaseDlssgFeature(DlssgFeature* feature);
// Throws "DLSS Frame Generation: <step> failed: <result text>" when the result failed.
void throwIfDlssgFailed(std::uint32_t result, const std::string& step);
