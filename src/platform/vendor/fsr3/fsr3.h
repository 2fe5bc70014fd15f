#pragma once

// Our temporal upscaler library: one upscaler context brings a jittered frame traced below the display
// size up to the display size, accumulating the jittered samples of the frames before it. The context
// lives in a block of memory the caller owns; its Direct3D 12 backend creates the context's own
// textures, root signatures and pipelines (CPU kernel texts naming "fsr3-..." kernels of the kernel
// library) and records the passes of a dispatch into the caller's command list.
//
// Conventions of the inputs:
// - colour: linear RGB (A not read); render pixel (i, j) shows the scene at render-space position
//   (i + 0.5 - jitterX, j + 0.5 - jitterY), y downwards.
// - depth: the device depth of the render pixel (inverted and infinite as the context's flags say);
//   near and far as the dispatch gives them (with inverted depth, near is the larger value).
// - motion vectors: two components; times the motion vector scale they give, in render pixels, the
//   previous position of the surface seen minus its position now.
// - reactive mask (optional, R of a unorm or float texture): 1 drops the history of the pixel, 0 keeps it.
// - output: a float RGBA texture of the display size (A = 1).
//
// The passes: prepare (render size: nearest depth of the 3 x 3 neighbourhood and the motion of that
// pixel into the dilated depth and motion; the previous frame's nearest depth at the position the
// motion gives into the reconstructed previous nearest depth) and accumulate (display size: history
// reprojected with the dilated motion, dropped where the previous depth shows disocclusion, clipped to
// the current neighbourhood in YCoCg, blended with the current samples weighted by their distance to
// the output pixel's centre; the reactive mask lowers the history's weight).

#include <cstddef>
#include <cstdint>

#include "platform/d3d12/d3d12.h"

using FfxErrorCode = std::int32_t;

inline constexpr FfxErrorCode FFX_OK = 0;
inline constexpr FfxErrorCode FFX_ERROR_INVALID_POINTER = static_cast<FfxErrorCode>(0x80000000u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_SIZE = static_cast<FfxErrorCode>(0x80000002u);
inline constexpr FfxErrorCode FFX_ERROR_OUT_OF_MEMORY = static_cast<FfxErrorCode>(0x80000007u);
inline constexpr FfxErrorCode FFX_ERROR_INCOMPLETE_INTERFACE = static_cast<FfxErrorCode>(0x80000008u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_ARGUMENT = static_cast<FfxErrorCode>(0x8000000Au);
inline constexpr FfxErrorCode FFX_ERROR_OUT_OF_RANGE = static_cast<FfxErrorCode>(0x8000000Bu);
inline constexpr FfxErrorCode FFX_ERROR_NULL_DEVICE = static_cast<FfxErrorCode>(0x8000000Cu);
inline constexpr FfxErrorCode FFX_ERROR_BACKEND_API_ERROR = static_cast<FfxErrorCode>(0x8000000Du);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_VERSION = static_cast<FfxErrorCode>(0x8000000Fu);

// Context creation flags.
enum FfxFsr3UpscalerInitializationFlagBits : std::uint32_t {
  FFX_FSR3UPSCALER_ENABLE_HIGH_DYNAMIC_RANGE = 1u << 0,
  FFX_FSR3UPSCALER_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS = 1u << 1,  // not supported: creation fails
  FFX_FSR3UPSCALER_ENABLE_MOTION_VECTORS_JITTER_CANCELLATION = 1u << 2,
  FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED = 1u << 3,
  FFX_FSR3UPSCALER_ENABLE_DEPTH_INFINITE = 1u << 4,
  FFX_FSR3UPSCALER_ENABLE_AUTO_EXPOSURE = 1u << 5,
  FFX_FSR3UPSCALER_ENABLE_DYNAMIC_RESOLUTION = 1u << 6,
  FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING = 1u << 7,
};

enum FfxMsgType : std::uint32_t { FFX_MESSAGE_TYPE_ERROR = 0, FFX_MESSAGE_TYPE_WARNING = 1 };
using FfxFsr3UpscalerMessage = void (*)(FfxMsgType type, const wchar_t* message);

struct FfxDimensions2D {
  std::uint32_t width = 0, height = 0;
};
struct FfxFloatCoords2D {
  float x = 0, y = 0;
};

enum FfxSurfaceFormat : std::uint32_t {
  FFX_SURFACE_FORMAT_UNKNOWN,
  FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT,
  FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT,
  FFX_SURFACE_FORMAT_R16G16_FLOAT,
  FFX_SURFACE_FORMAT_R32_FLOAT,
  FFX_SURFACE_FORMAT_R32_UINT,
  FFX_SURFACE_FORMAT_R8_UNORM,
};

enum FfxResourceStates : std::uint32_t {
  FFX_RESOURCE_STATE_UNORDERED_ACCESS = 1u << 0,
  FFX_RESOURCE_STATE_COMPUTE_READ = 1u << 1,
  FFX_RESOURCE_STATE_PIXEL_COMPUTE_READ = 1u << 3,
};

enum FfxResourceUsage : std::uint32_t { FFX_RESOURCE_USAGE_READ_ONLY = 0, FFX_RESOURCE_USAGE_UAV = 1u << 1 };

struct FfxResourceDescription {
  FfxSurfaceFormat format = FFX_SURFACE_FORMAT_UNKNOWN;
  std::uint32_t width = 0, height = 0;
  std::uint32_t usage = FFX_RESOURCE_USAGE_READ_ONLY;
};

// A resource handed to a dispatch: the D3D12 resource (null: none), its name and the state it is in.
struct FfxResource {
  void* resource = nullptr;
  FfxResourceDescription description;
  FfxResourceStates state = FFX_RESOURCE_STATE_COMPUTE_READ;
  wchar_t name[64] = {};
};

// A resource the context needs but the caller creates (and may share with other effects).
struct FfxCreateResourceDescription {
  FfxResourceDescription resourceDescription;
  FfxResourceStates initialState = FFX_RESOURCE_STATE_UNORDERED_ACCESS;
  const wchar_t* name = nullptr;
};

struct FfxFsr3UpscalerSharedResourceDescriptions {
  FfxCreateResourceDescription dilatedDepth;
  FfxCreateResourceDescription dilatedMotionVectors;
  FfxCreateResourceDescription reconstructedPrevNearestDepth;
};

// The backend of a context: the D3D12 device and the scratch memory of the backend.
struct FfxInterface {
  ID3D12Device* device = nullptr;
  void* scratchBuffer = nullptr;
  std::size_t scratchBufferSize = 0;
  std::size_t maxContexts = 0;
};

using FfxCommandList = void*;

struct FfxFsr3UpscalerContextDescription {
  std::uint32_t flags = 0;
  FfxDimensions2D maxRenderSize;
  FfxDimensions2D maxUpscaleSize;
  FfxInterface backendInterface;
  FfxFsr3UpscalerMessage fpMessage = nullptr;
};

struct FfxFsr3UpscalerDispatchDescription {
  FfxCommandList commandList = nullptr;
  FfxResource color, depth, motionVectors, exposure, reactive, transparencyAndComposition;
  FfxResource dilatedDepth, dilatedMotionVectors, reconstructedPrevNearestDepth;
  FfxResource output;
  FfxFloatCoords2D jitterOffset;
  FfxFloatCoords2D motionVectorScale;
  FfxDimensions2D renderSize;
  FfxDimensions2D upscaleSize;
  bool enableSharpening = false;
  float sharpness = 0.0f;
  float frameTimeDelta = 0.0f;  // milliseconds
  float preExposure = 1.0f;
  bool reset = false;
  float cameraNear = 0.0f;
  float cameraFar = 0.0f;
  float cameraFovAngleVertical = 0.0f;
  float viewSpaceToMetersFactor = 1.0f;
  std::uint32_t flags = 0;
};

struct FfxEffectMemoryUsage {
  std::uint64_t totalUsageInBytes = 0;
  std::uint64_t aliasableUsageInBytes = 0;
};

// The caller's block for one context: 512 KiB, cleared to zero while no context lives in it.
inline constexpr std::size_t FFX_FSR3UPSCALER_CONTEXT_SIZE = 0x80000 / sizeof(std::uint32_t);
struct FfxFsr3UpscalerContext {
  alignas(16) std::uint32_t data[FFX_FSR3UPSCALER_CONTEXT_SIZE];
};

// Scratch memory the D3D12 backend needs for maxContexts contexts.
std::size_t ffxGetScratchMemorySizeDX12(std::size_t maxContexts);
FfxErrorCode ffxGetInterfaceDX12(FfxInterface* backendInterface, ID3D12Device* device, void* scratchBuffer,
                                 std::size_t scratchBufferSize, std::size_t maxContexts);
FfxCommandList ffxGetCommandListDX12(ID3D12GraphicsCommandList* list);
FfxResource ffxGetResourceDX12(ID3D12Resource* resource, FfxResourceDescription description, const wchar_t* name,
                               FfxResourceStates state);
// The DXGI format of one of ours (DXGI_FORMAT_UNKNOWN for none).
DXGI_FORMAT ffxGetDX12FormatFromSurfaceFormat(FfxSurfaceFormat format);
// The description of a D3D12 resource (the format of ours closest to its own).
FfxResourceDescription ffxGetResourceDescriptionDX12(ID3D12Resource* resource, FfxResourceUsage usage);

FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* context, const FfxFsr3UpscalerContextDescription* description);
FfxErrorCode ffxFsr3UpscalerGetSharedResourceDescriptions(FfxFsr3UpscalerContext* context,
                                                          FfxFsr3UpscalerSharedResourceDescriptions* descriptions);
FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext* context, const FfxFsr3UpscalerDispatchDescription* description);
FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext* context, FfxEffectMemoryUsage* usage);
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* context);

// The number of jitter phases for a render width and a display width: 8 x (display / render)^2, rounded
// up (at least 1).
std::int32_t ffxFsr3UpscalerGetJitterPhaseCount(std::int32_t renderWidth, std::int32_t displayWidth);
// The jitter of phase index (modulo phaseCount), in render pixels within (-0.5, 0.5): the Halton sequence
// of bases 2 and 3 (index + 1), minus one half.
FfxErrorCode ffxFsr3UpscalerGetJitterOffset(float* outX, float* outY, std::int32_t index, std::int32_t phaseCount);

// Test hook: the last dispatch description a context accepted (in any context of the process).
FfxFsr3UpscalerDispatchDescription ffxFsr3UpscalerLastDispatchForTesting();
