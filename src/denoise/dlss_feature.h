#pragma once

// One DLSS feature on the NGX runtime: DLSS Ray Reconstruction (the viewport denoiser and upscaler of
// the path-traced image) or DLSS super resolution; its creation, per-frame evaluation, memory and
// release; and the render sizes DLSS asks for. Creation and evaluation throw std::runtime_error with
// the texts of their checks and of NGX's results; they run on the thread that records the frames.

#include <cstdint>

struct ID3D12GraphicsCommandList;
struct ID3D12Resource;
struct NVSDK_NGX_Handle;

struct DlssCreateDesc {
  std::uint32_t kind = 0;     // 0 Ray Reconstruction, any other value super resolution
  std::uint32_t quality = 0;  // 0 DLAA, 1 quality, 2 balanced, 3 performance, 4 ultra performance
  std::uint32_t renderWidth = 0, renderHeight = 0;
  std::uint32_t outputWidth = 0, outputHeight = 0;
  std::uint32_t depthType = 1;  // 1 hardware depth
  bool packedRoughness = true;  // roughness in the A of the normals
  bool hdr = true;
  bool depthInverted = false;
  bool jitteredMotionVectors = false;
  bool autoExposure = true;  // super resolution only
  std::uint32_t renderPreset = 0;
};

// The images of one evaluation (null: not given).
struct DlssResources {
  ID3D12Resource* color = nullptr;
  ID3D12Resource* depth = nullptr;
  ID3D12Resource* motionVectors = nullptr;
  ID3D12Resource* diffuseAlbedo = nullptr;
  ID3D12Resource* specularAlbedo = nullptr;
  ID3D12Resource* normals = nullptr;
  ID3D12Resource* roughness = nullptr;
  ID3D12Resource* specularHitDistance = nullptr;
  ID3D12Resource* reflectionMotionVectors = nullptr;
  ID3D12Resource* transparencyLayer = nullptr;
  ID3D12Resource* responsivityMask = nullptr;
  ID3D12Resource* exposureTexture = nullptr;
  ID3D12Resource* output = nullptr;
};

// The per-frame values of one evaluation.
struct DlssFrame {
  std::uint32_t renderWidth = 0, renderHeight = 0;  // 0: the feature's render size
  float jitterX = 0.0f, jitterY = 0.0f;
  float motionScaleX = 1.0f, motionScaleY = 1.0f;
  bool reset = false;
  float frameTimeDeltaMs = 0.0f;
  float preExposure = 1.0f;
  const float* worldToView = nullptr;  // 16 floats, may be null
  const float* viewToClip = nullptr;
};

class DlssFeature {
 public:
  DlssFeature() = default;
  DlssFeature(const DlssFeature&) = delete;
  DlssFeature& operator=(const DlssFeature&) = delete;
  // Releases the NGX handle first.
  ~DlssFeature();

  // Creates the feature, or creates it again (the previous handle released first).
  void create(ID3D12GraphicsCommandList* commandList, const DlssCreateDesc& description);
  // Records the feature's work for one frame into the command list.
  void evaluate(ID3D12GraphicsCommandList* commandList, const DlssResources& resources, const DlssFrame& frame);
  bool isCreated() const { return handle_ != nullptr; }
  // The description of the last successful creation.
  const DlssCreateDesc& description() const { return desc_; }

  // A memory figure a test puts in place of NGX's statistics for a feature without a handle.
  std::uint64_t memoryBytesForTesting = 0;

 private:
  void releaseHandle();

  DlssCreateDesc desc_;
  NVSDK_NGX_Handle* handle_ = nullptr;
};

// The GPU memory of the feature as NGX reports it; 0 without a feature, a handle or an answer.
std::uint64_t dlssFeatureMemoryBytes(const DlssFeature* feature);
// Releases the feature's handle and frees it (null does nothing).
void releaseDlssFeature(DlssFeature* feature);

// The render size DLSS asks for at a quality and display size: false (and 0 x 0) when NGX is not ready
// or gives none. DLAA gives the display size without asking NGX.
bool dlssOptimalRenderSize(bool superResolution, std::uint32_t quality, std::uint32_t displayWidth, std::uint32_t displayHeight,
                           std::uint32_t& renderWidth, std::uint32_t& renderHeight);
// The smallest render size DLSS accepts for dynamic resolution.
bool dlssMinimumRenderSize(bool superResolution, std::uint32_t quality, std::uint32_t displayWidth, std::uint32_t displayHeight,
                           std::uint32_t& renderWidth, std::uint32_t& renderHeight);

// Features alive now (created and not released), for tests.
std::int32_t dlssLiveFeatureCount();
