#pragma once

// Our NGX runtime: the entry points, parameter block, published callbacks and result codes through
// which the program brings up DLSS super resolution, DLSS Ray Reconstruction and the availability of
// frame generation on a Direct3D 12 device.
//
// The runtime serves only an adapter with vendor id 0x10DE. Its features come from feature modules
// ("nvngx_dlssd.dll" for Ray Reconstruction, "nvngx_dlssg.dll" for frame generation: short texts, see
// ngx_module.h) found in the folders of the path list given at the bring-up (or, without a list, in
// the program's folder); super resolution is part of the runtime itself. A module asks for a minimum
// driver: an older driver leaves its feature unavailable with NeedsUpdatedDriver set.
//
// Effects, recorded into the caller's command list as passes of the kernel library:
// - super resolution: our temporal upscaler (platform/vendor/fsr3) from the render size to the output;
// - Ray Reconstruction: the colour demodulated by the diffuse and specular albedo, accumulated over the
//   frames before (reprojected with the motion vectors, dropped where depth or normal disagree),
//   filtered by an edge-aware a-trous filter guided by normals, roughness, depth and the variance of
//   the luminance, remodulated by the albedo, then the temporal upscaler to the output.
//
// Conventions of the evaluation inputs: colour linear RGB; depth the device depth (hardware depth,
// inverted when the feature was created so); motion vectors times their scale give render pixels,
// the previous position of the surface seen minus its position now; normals world space in RGB with
// the linear roughness in A when roughness is packed; albedos linear RGB in [0, 1].

#include <cstdint>

struct ID3D12Device;
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;

// A result code; a code fails when its upper twelve bits are 0xBAD.
using NVSDK_NGX_Result = std::uint32_t;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_Success = 0x1;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_Fail = 0xBAD00000u;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_FeatureNotSupported = 0xBAD00001u;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_PlatformError = 0xBAD00002u;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_FeatureAlreadyExists = 0xBAD00003u;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_FeatureNotFound = 0xBAD00004u;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_InvalidParameter = 0xBAD00005u;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_NotInitialized = 0xBAD00007u;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_UnsupportedInputFormat = 0xBAD00008u;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_MissingInput = 0xBAD0000Au;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_UnableToInitializeFeature = 0xBAD0000Bu;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_OutOfDate = 0xBAD0000Cu;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_OutOfGPUMemory = 0xBAD0000Du;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_UnableToWriteToAppDataPath = 0xBAD0000Fu;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_UnsupportedParameter = 0xBAD00010u;
inline constexpr NVSDK_NGX_Result NVSDK_NGX_Result_FAIL_Denied = 0xBAD00011u;

constexpr bool NVSDK_NGX_FAILED(NVSDK_NGX_Result r) { return (r & 0xFFF00000u) == 0xBAD00000u; }
constexpr bool NVSDK_NGX_SUCCEED(NVSDK_NGX_Result r) { return !NVSDK_NGX_FAILED(r); }

// The name of a result code (UTF-16, static), or null for a code the runtime does not know.
const char16_t* GetNGXResultAsString(NVSDK_NGX_Result result);

enum NVSDK_NGX_Feature : std::uint32_t {
  NVSDK_NGX_Feature_SuperSampling = 1,
  NVSDK_NGX_Feature_FrameGeneration = 11,
  NVSDK_NGX_Feature_RayReconstruction = 13,
};

enum NVSDK_NGX_EngineType : std::uint32_t {
  NVSDK_NGX_ENGINE_TYPE_CUSTOM = 0,
  NVSDK_NGX_ENGINE_TYPE_UNREAL,
  NVSDK_NGX_ENGINE_TYPE_UNITY,
};

// The interface version a caller was written against.
enum NVSDK_NGX_Version : std::uint32_t { NVSDK_NGX_Version_API = 0x15 };

enum NVSDK_NGX_Logging_Level : std::uint32_t {
  NVSDK_NGX_LOGGING_LEVEL_OFF = 0,
  NVSDK_NGX_LOGGING_LEVEL_ON = 1,
  NVSDK_NGX_LOGGING_LEVEL_VERBOSE = 2,
};

// Called by the runtime, on any thread, with one message (no line end needed).
using NVSDK_NGX_AppLogCallback = void (*)(const char* message, NVSDK_NGX_Logging_Level level,
                                          NVSDK_NGX_Feature sourceComponent);

struct NVSDK_NGX_PathListInfo {
  const char16_t* const* Path = nullptr;  // folders, UTF-16
  std::uint32_t Length = 0;
};

struct NVSDK_NGX_LoggingInfo {
  NVSDK_NGX_AppLogCallback LoggingCallback = nullptr;
  NVSDK_NGX_Logging_Level MinimumLoggingLevel = NVSDK_NGX_LOGGING_LEVEL_OFF;
  bool DisableOtherLoggingSinks = false;
};

struct NVSDK_NGX_FeatureCommonInfo {
  NVSDK_NGX_PathListInfo PathListInfo;
  NVSDK_NGX_LoggingInfo LoggingInfo;
};

enum NVSDK_NGX_PerfQuality_Value : std::uint32_t {
  NVSDK_NGX_PerfQuality_Value_MaxPerf = 0,
  NVSDK_NGX_PerfQuality_Value_Balanced = 1,
  NVSDK_NGX_PerfQuality_Value_MaxQuality = 2,
  NVSDK_NGX_PerfQuality_Value_UltraPerformance = 3,
  NVSDK_NGX_PerfQuality_Value_UltraQuality = 4,
  NVSDK_NGX_PerfQuality_Value_DLAA = 5,
};

// "DLSS.Feature.Create.Flags"
enum NVSDK_NGX_DLSS_Feature_Flags : std::uint32_t {
  NVSDK_NGX_DLSS_Feature_Flags_IsHDR = 1u << 0,
  NVSDK_NGX_DLSS_Feature_Flags_MVLowRes = 1u << 1,
  NVSDK_NGX_DLSS_Feature_Flags_MVJittered = 1u << 2,
  NVSDK_NGX_DLSS_Feature_Flags_DepthInverted = 1u << 3,
  NVSDK_NGX_DLSS_Feature_Flags_AutoExposure = 1u << 6,
};

// A feature made by NVSDK_NGX_D3D12_CreateFeature.
struct NVSDK_NGX_Handle {
  std::uint32_t Id = 0;
};

// A parameter block: named values of one of the types below. A read of a name that was never set
// fails; numbers convert between the numeric types, pointers are read only as pointers.
class NVSDK_NGX_Parameter {
 public:
  virtual void SetULL(const char* name, unsigned long long value) = 0;
  virtual void SetF(const char* name, float value) = 0;
  virtual void SetD(const char* name, double value) = 0;
  virtual void SetUI(const char* name, unsigned int value) = 0;
  virtual void SetI(const char* name, int value) = 0;
  virtual void SetD3d12Resource(const char* name, ID3D12Resource* value) = 0;
  virtual void SetVoidPointer(const char* name, void* value) = 0;
  virtual NVSDK_NGX_Result GetULL(const char* name, unsigned long long* value) const = 0;
  virtual NVSDK_NGX_Result GetF(const char* name, float* value) const = 0;
  virtual NVSDK_NGX_Result GetD(const char* name, double* value) const = 0;
  virtual NVSDK_NGX_Result GetUI(const char* name, unsigned int* value) const = 0;
  virtual NVSDK_NGX_Result GetI(const char* name, int* value) const = 0;
  virtual NVSDK_NGX_Result GetD3d12Resource(const char* name, ID3D12Resource** value) const = 0;
  virtual NVSDK_NGX_Result GetVoidPointer(const char* name, void** value) const = 0;
  virtual void Reset() = 0;

 protected:
  ~NVSDK_NGX_Parameter() = default;
};

inline void NVSDK_NGX_Parameter_SetULL(NVSDK_NGX_Parameter* p, const char* n, unsigned long long v) { p->SetULL(n, v); }
inline void NVSDK_NGX_Parameter_SetF(NVSDK_NGX_Parameter* p, const char* n, float v) { p->SetF(n, v); }
inline void NVSDK_NGX_Parameter_SetD(NVSDK_NGX_Parameter* p, const char* n, double v) { p->SetD(n, v); }
inline void NVSDK_NGX_Parameter_SetUI(NVSDK_NGX_Parameter* p, const char* n, unsigned int v) { p->SetUI(n, v); }
inline void NVSDK_NGX_Parameter_SetI(NVSDK_NGX_Parameter* p, const char* n, int v) { p->SetI(n, v); }
inline void NVSDK_NGX_Parameter_SetD3d12Resource(NVSDK_NGX_Parameter* p, const char* n, ID3D12Resource* v) {
  p->SetD3d12Resource(n, v);
}
inline void NVSDK_NGX_Parameter_SetVoidPointer(NVSDK_NGX_Parameter* p, const char* n, void* v) { p->SetVoidPointer(n, v); }
inline NVSDK_NGX_Result NVSDK_NGX_Parameter_GetULL(const NVSDK_NGX_Parameter* p, const char* n, unsigned long long* v) {
  return p->GetULL(n, v);
}
inline NVSDK_NGX_Result NVSDK_NGX_Parameter_GetF(const NVSDK_NGX_Parameter* p, const char* n, float* v) { return p->GetF(n, v); }
inline NVSDK_NGX_Result NVSDK_NGX_Parameter_GetUI(const NVSDK_NGX_Parameter* p, const char* n, unsigned int* v) {
  return p->GetUI(n, v);
}
inline NVSDK_NGX_Result NVSDK_NGX_Parameter_GetI(const NVSDK_NGX_Parameter* p, const char* n, int* v) { return p->GetI(n, v); }
inline NVSDK_NGX_Result NVSDK_NGX_Parameter_GetVoidPointer(const NVSDK_NGX_Parameter* p, const char* n, void** v) {
  return p->GetVoidPointer(n, v);
}

// The callbacks the runtime publishes in a capability block, under "DLSSOptimalSettingsCallback",
// "DLSSDOptimalSettingsCallback" (reads "Width", "Height", "PerfQualityValue", "RTXValue"; writes
// "OutWidth", "OutHeight", "Sharpness" and the dynamic "DLSS.Get.Dynamic.Max.Render.Width" / "Height"
// and "DLSS.Get.Dynamic.Min.Render.Width" / "Height"), "DLSSGetStatsCallback" and
// "DLSSDGetStatsCallback" (write "SizeInBytes": the GPU memory of the live features of the kind).
using PFN_NVSDK_NGX_ParameterCallback = NVSDK_NGX_Result (*)(NVSDK_NGX_Parameter* parameters);

// Brings the runtime up on the device (a second bring-up replaces the first). The project id is a
// GUID in text form; the data folder is created when missing.
NVSDK_NGX_Result NVSDK_NGX_D3D12_Init_ProjectID(const char* projectId, NVSDK_NGX_EngineType engineType,
                                                const char* engineVersion, const char16_t* applicationDataPath,
                                                ID3D12Device* device, const NVSDK_NGX_FeatureCommonInfo* featureInfo,
                                                NVSDK_NGX_Version sdkVersion);
// A new capability block: availability, initialisation results, driver needs and the callbacks.
NVSDK_NGX_Result NVSDK_NGX_D3D12_GetCapabilityParameters(NVSDK_NGX_Parameter** parameters);
NVSDK_NGX_Result NVSDK_NGX_D3D12_DestroyParameters(NVSDK_NGX_Parameter* parameters);
// Takes the runtime down, releasing every feature still alive.
NVSDK_NGX_Result NVSDK_NGX_D3D12_Shutdown1(ID3D12Device* device);
// Creates a feature from the creation values in the block ("Width", "Height", "OutWidth",
// "OutHeight", "PerfQualityValue", "DLSS.Feature.Create.Flags", and for Ray Reconstruction
// "DLSS.Denoise.Mode", "DLSS.Roughness.Mode", "DLSS.Use.HW.Depth").
NVSDK_NGX_Result NVSDK_NGX_D3D12_CreateFeature(ID3D12GraphicsCommandList* commandList, NVSDK_NGX_Feature feature,
                                               NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** handle);
// Records the feature's passes into the command list from the evaluation values in the block.
NVSDK_NGX_Result NVSDK_NGX_D3D12_EvaluateFeature(ID3D12GraphicsCommandList* commandList, const NVSDK_NGX_Handle* handle,
                                                 NVSDK_NGX_Parameter* parameters, void* progressCallback = nullptr);
// Frees the feature and its GPU objects: the GPU must be done with every list that evaluated it.
NVSDK_NGX_Result NVSDK_NGX_D3D12_ReleaseFeature(NVSDK_NGX_Handle* handle);

// --- Evaluation routines: the full parameter set of one evaluation, then NVSDK_NGX_D3D12_EvaluateFeature.

struct NVSDK_NGX_Coordinates {
  std::uint32_t X = 0, Y = 0;
};
struct NVSDK_NGX_Dimensions {
  std::uint32_t Width = 0, Height = 0;
};

struct NVSDK_NGX_D3D12_Feature_Eval_Params {
  ID3D12Resource* pInColor = nullptr;
  ID3D12Resource* pInOutput = nullptr;
  float InSharpness = 0.0f;
};

struct NVSDK_NGX_D3D12_DLSS_Eval_Params {
  NVSDK_NGX_D3D12_Feature_Eval_Params Feature;
  ID3D12Resource* pInDepth = nullptr;
  ID3D12Resource* pInMotionVectors = nullptr;
  float InJitterOffsetX = 0.0f, InJitterOffsetY = 0.0f;
  NVSDK_NGX_Dimensions InRenderSubrectDimensions;
  int InReset = 0;
  float InMVScaleX = 1.0f, InMVScaleY = 1.0f;
  ID3D12Resource* pInTransparencyMask = nullptr;
  ID3D12Resource* pInExposureTexture = nullptr;
  ID3D12Resource* pInBiasCurrentColorMask = nullptr;
  NVSDK_NGX_Coordinates InColorSubrectBase, InDepthSubrectBase, InMVSubrectBase, InOutputSubrectBase;
  float InPreExposure = 1.0f;
  float InExposureScale = 1.0f;
  float InFrameTimeDeltaInMsec = 0.0f;
};

struct NVSDK_NGX_D3D12_DLSSD_Eval_Params {
  ID3D12Resource* pInDiffuseAlbedo = nullptr;
  ID3D12Resource* pInSpecularAlbedo = nullptr;
  ID3D12Resource* pInNormals = nullptr;
  ID3D12Resource* pInRoughness = nullptr;  // null: roughness travels in the normals' A
  ID3D12Resource* pInColor = nullptr;
  ID3D12Resource* pInAlpha = nullptr;
  ID3D12Resource* pInOutput = nullptr;
  ID3D12Resource* pInOutputAlpha = nullptr;
  ID3D12Resource* pInDepth = nullptr;
  ID3D12Resource* pInMotionVectors = nullptr;
  float InJitterOffsetX = 0.0f, InJitterOffsetY = 0.0f;
  NVSDK_NGX_Dimensions InRenderSubrectDimensions;
  int InReset = 0;
  float InMVScaleX = 1.0f, InMVScaleY = 1.0f;
  ID3D12Resource* pInTransparencyLayer = nullptr;
  ID3D12Resource* pInExposureTexture = nullptr;
  NVSDK_NGX_Coordinates InColorSubrectBase, InDepthSubrectBase, InMVSubrectBase, InOutputSubrectBase;
  float InPreExposure = 1.0f;
  float InExposureScale = 1.0f;
  float InFrameTimeDeltaInMsec = 0.0f;
  ID3D12Resource* pInSpecularHitDistance = nullptr;
  ID3D12Resource* pInReflectedSpecularMotionVectors = nullptr;  // "GBuffer.SpecularMvec"
  ID3D12Resource* pInResponsivityMask = nullptr;
  const float* pInWorldToViewMatrix = nullptr;  // 16 floats
  const float* pInViewToClipMatrix = nullptr;
};

// Shared by both routines: the values every DLSS evaluation carries.
inline void NGX_D3D12_SET_COMMON_EVAL(NVSDK_NGX_Parameter* p, ID3D12Resource* color, ID3D12Resource* output,
                                      ID3D12Resource* depth, ID3D12Resource* motion, float jitterX, float jitterY,
                                      NVSDK_NGX_Dimensions render, int reset, float mvScaleX, float mvScaleY,
                                      float preExposure, float exposureScale, float frameTimeMs) {
  p->SetD3d12Resource("Color", color);
  p->SetD3d12Resource("Output", output);
  p->SetD3d12Resource("Depth", depth);
  p->SetD3d12Resource("MotionVectors", motion);
  p->SetF("Jitter.Offset.X", jitterX);
  p->SetF("Jitter.Offset.Y", jitterY);
  p->SetUI("DLSS.Render.Subrect.Dimensions.Width", render.Width);
  p->SetUI("DLSS.Render.Subrect.Dimensions.Height", render.Height);
  p->SetI("Reset", reset);
  p->SetF("MV.Scale.X", mvScaleX);
  p->SetF("MV.Scale.Y", mvScaleY);
  p->SetF("DLSS.Pre.Exposure", preExposure);
  p->SetF("DLSS.Exposure.Scale", exposureScale);
  p->SetF("FrameTimeDeltaInMsec", frameTimeMs);
}

inline NVSDK_NGX_Result NGX_D3D12_EVALUATE_DLSS_EXT(ID3D12GraphicsCommandList* list, NVSDK_NGX_Handle* handle,
                                                    NVSDK_NGX_Parameter* p, const NVSDK_NGX_D3D12_DLSS_Eval_Params* e) {
  if (!p || !e) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  NGX_D3D12_SET_COMMON_EVAL(p, e->Feature.pInColor, e->Feature.pInOutput, e->pInDepth, e->pInMotionVectors, e->InJitterOffsetX,
                            e->InJitterOffsetY, e->InRenderSubrectDimensions, e->InReset, e->InMVScaleX, e->InMVScaleY,
                            e->InPreExposure, e->InExposureScale, e->InFrameTimeDeltaInMsec);
  p->SetF("Sharpness", e->Feature.InSharpness);
  p->SetD3d12Resource("TransparencyMask", e->pInTransparencyMask);
  p->SetD3d12Resource("ExposureTexture", e->pInExposureTexture);
  p->SetD3d12Resource("DLSS.Input.Bias.Current.Color.Mask", e->pInBiasCurrentColorMask);
  p->SetUI("DLSS.Input.Color.Subrect.Base.X", e->InColorSubrectBase.X);
  p->SetUI("DLSS.Input.Color.Subrect.Base.Y", e->InColorSubrectBase.Y);
  p->SetUI("DLSS.Input.Depth.Subrect.Base.X", e->InDepthSubrectBase.X);
  p->SetUI("DLSS.Input.Depth.Subrect.Base.Y", e->InDepthSubrectBase.Y);
  p->SetUI("DLSS.Input.MV.SubrectBase.X", e->InMVSubrectBase.X);
  p->SetUI("DLSS.Input.MV.SubrectBase.Y", e->InMVSubrectBase.Y);
  p->SetUI("DLSS.Output.Subrect.Base.X", e->InOutputSubrectBase.X);
  p->SetUI("DLSS.Output.Subrect.Base.Y", e->InOutputSubrectBase.Y);
  return NVSDK_NGX_D3D12_EvaluateFeature(list, handle, p);
}

inline NVSDK_NGX_Result NGX_D3D12_EVALUATE_DLSSD_EXT(ID3D12GraphicsCommandList* list, NVSDK_NGX_Handle* handle,
                                                     NVSDK_NGX_Parameter* p, const NVSDK_NGX_D3D12_DLSSD_Eval_Params* e) {
  if (!p || !e) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  NGX_D3D12_SET_COMMON_EVAL(p, e->pInColor, e->pInOutput, e->pInDepth, e->pInMotionVectors, e->InJitterOffsetX, e->InJitterOffsetY,
                            e->InRenderSubrectDimensions, e->InReset, e->InMVScaleX, e->InMVScaleY, e->InPreExposure,
                            e->InExposureScale, e->InFrameTimeDeltaInMsec);
  p->SetD3d12Resource("DLSS.Input.DiffuseAlbedo", e->pInDiffuseAlbedo);
  p->SetD3d12Resource("DLSS.Input.SpecularAlbedo", e->pInSpecularAlbedo);
  p->SetD3d12Resource("GBuffer.Normals", e->pInNormals);
  p->SetD3d12Resource("GBuffer.Roughness", e->pInRoughness);
  p->SetD3d12Resource("DLSS.Input.Alpha", e->pInAlpha);
  p->SetD3d12Resource("DLSS.Output.Alpha", e->pInOutputAlpha);
  p->SetD3d12Resource("DLSS.TransparencyLayer", e->pInTransparencyLayer);
  p->SetD3d12Resource("ExposureTexture", e->pInExposureTexture);
  p->SetD3d12Resource("DLSSD.SpecularHitDistance", e->pInSpecularHitDistance);
  p->SetD3d12Resource("GBuffer.SpecularMvec", e->pInReflectedSpecularMotionVectors);
  p->SetD3d12Resource("DLSSD.ResponsivityMask", e->pInResponsivityMask);
  p->SetVoidPointer("WorldToViewMatrix", const_cast<float*>(e->pInWorldToViewMatrix));
  p->SetVoidPointer("ViewToClipMatrix", const_cast<float*>(e->pInViewToClipMatrix));
  p->SetUI("DLSS.Input.Color.Subrect.Base.X", e->InColorSubrectBase.X);
  p->SetUI("DLSS.Input.Color.Subrect.Base.Y", e->InColorSubrectBase.Y);
  p->SetUI("DLSS.Input.Depth.Subrect.Base.X", e->InDepthSubrectBase.X);
  p->SetUI("DLSS.Input.Depth.Subrect.Base.Y", e->InDepthSubrectBase.Y);
  p->SetUI("DLSS.Input.MV.SubrectBase.X", e->InMVSubrectBase.X);
  p->SetUI("DLSS.Input.MV.SubrectBase.Y", e->InMVSubrectBase.Y);
  p->SetUI("DLSS.Output.Subrect.Base.X", e->InOutputSubrectBase.X);
  p->SetUI("DLSS.Output.Subrect.Base.Y", e->InOutputSubrectBase.Y);
  return NVSDK_NGX_D3D12_EvaluateFeature(list, handle, p);
}
