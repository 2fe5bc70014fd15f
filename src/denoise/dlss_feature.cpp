/*
 * Takes one NGX feature, Ray Reconstruction or super resolution, through creation, per-frame
 * evaluation and release, and asks NGX which render sizes suit a display size. Values travel as
 * named entries in the capability block of the shared NGX state, so creation, size queries and
 * statistics all use the same block. The state's mutex is held only while its fields are copied or
 * the live count changes, not during the NGX calls. A successful create must come before evaluate,
 * which takes the kind, the roughness packing and the size limits from the description that create
 * kept.
 */
#include "denoise/dlss_feature.h"

#include <stdexcept>
#include <string>

#include "denoise/ngx_state.h"

namespace {
namespace dlss_feature_local {

// What creation, evaluation and the queries read of the NGX state.
struct Snapshot {
  bool ready = false;  // an NGX device and a capability block
  NVSDK_NGX_Parameter* capabilities = nullptr;
  NgxStatus status;
};

// Copies the fields under the lock so that callers can go on without holding it. The status is a
// copy, but the pointer still names the one shared block.
Snapshot snapshot() {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  return {s.device && s.capabilities, s.capabilities, s.status};
}

void countFeature(int change) {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  s.liveFeatures += change;
}

// NGX's names differ from the program's: 1 (quality) is MaxQuality and 3 (performance) is MaxPerf.
// 0 and any number above 4 end up as DLAA.
unsigned int perfQualityValue(std::uint32_t quality) {
  switch (quality) {
    case 1: return NVSDK_NGX_PerfQuality_Value_MaxQuality;
    case 2: return NVSDK_NGX_PerfQuality_Value_Balanced;
    case 3: return NVSDK_NGX_PerfQuality_Value_MaxPerf;
    case 4: return NVSDK_NGX_PerfQuality_Value_UltraPerformance;
    default: return NVSDK_NGX_PerfQuality_Value_DLAA;
  }
}

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A callback NGX publishes in the capability block, or null.
PFN_NVSDK_NGX_ParameterCallback publishedCallback(NVSDK_NGX_Parameter* caps, const char* name) {
  void* p = nullptr;
  // A null block and a name NGX does not publish look the same to the caller: no callback.
  if (!caps || NVSDK_NGX_FAILED(caps->GetVoidPointer(name, &p))) return nullptr;
  return reinterpret_cast<PFN_NVSDK_NGX_ParameterCallback>(p);
}

// The settings query of the kind for a quality and display size; the two names of the answer.
bool renderSizeQuery(bool superResolution, std::uint32_t quality, std::uint32_t w, std::uint32_t h, const char* widthName,
                     const char* heightName, std::uint32_t& outW, std::uint32_t& outH) {
  NVSDK_NGX_Parameter* caps = snapshot().capabilities;
  const PFN_NVSDK_NGX_ParameterCallback query =
      publishedCallback(caps, superResolution ? "DLSSOptimalSettingsCallback" : "DLSSDOptimalSettingsCallback");
  if (!query) return false;  // NGX is out of date
  // The callback receives nothing but the block, so its inputs are stored there first and its
  // answer is read back from the same block, under the names the caller chose.
  caps->SetUI("Width", w);
  caps->SetUI("Height", h);
  caps->SetUI("PerfQualityValue", perfQualityValue(quality));
  caps->SetI("RTXValue", 0);
  if (NVSDK_NGX_FAILED(query(caps))) return false;
  // Starting from zero makes an entry that NGX leaves unset count as no answer: both dimensions
  // must be non-zero for success.
  unsigned int rw = 0, rh = 0;
  caps->GetUI(widthName, &rw);
  caps->GetUI(heightName, &rh);
  outW = rw;
  outH = rh;
  return rw != 0 && rh != 0;
}

// The per-frame values both evaluation routines carry.
template <typename EvalParams>
void setFrameValues(EvalParams& e, const DlssFrame& frame, std::uint32_t w, std::uint32_t h) {
  e.InJitterOffsetX = frame.jitterX;
  e.InJitterOffsetY = frame.jitterY;
  // w and h are the sizes evaluate has already resolved; the frame's own fields may be 0 and must
  // not be used here.
  e.InRenderSubrectDimensions = {w, h};
  e.InReset = frame.reset ? 1 : 0;
  e.InMVScaleX = frame.motionScaleX;
  e.InMVScaleY = frame.motionScaleY;
  e.InFrameTimeDeltaInMsec = frame.frameTimeDeltaMs;
  e.InPreExposure = frame.preExposure;
  e.InExposureScale = 1.0f;
}

}  // namespace dlss_feature_local
}  // namespace

DlssFeature::~DlssFeature() { releaseHandle(); }

void DlssFeature::releaseHandle() {
  if (!handle_) return;
  // A handle NGX no longer knows (it was shut down meanwhile) was counted out by the shutdown.
  const bool live = NVSDK_NGX_SUCCEED(NVSDK_NGX_D3D12_ReleaseFeature(handle_));
  // Cleared whatever NGX answered, so a second call from create or the destructor finds nothing
  // left to release.
  handle_ = nullptr;
  if (live) dlss_feature_local::countFeature(-1);
}

void DlssFeature::create(ID3D12GraphicsCommandList* list, const DlssCreateDesc& d) {
  // 1. The previous handle.
  releaseHandle();
  // 2 to 4. The checks.
  const dlss_feature_local::Snapshot snap = dlss_feature_local::snapshot();
  // The old handle is already gone here, so any check that throws leaves the feature without one,
  // and evaluate throws until a later create succeeds.
  if (!snap.ready) dlss_feature_local::fail("DLSS: runtime not initialized");
  const bool rayReconstruction = d.kind == 0;
  if (!rayReconstruction && !snap.status.srAvailable) dlss_feature_local::fail("DLSS: Super Resolution unavailable");
  if (rayReconstruction && !snap.status.rrAvailable)
    dlss_feature_local::fail("DLSS: Ray Reconstruction unavailable: " + snap.status.rrText);
  // The output must be at least 64 x 32 and the render size may equal but not exceed it: 1920 x
  // 1080 into 3840 x 2160 passes, the reverse throws.
  if (!list || d.renderWidth == 0 || d.renderHeight == 0 || d.outputWidth < 64 || d.outputHeight < 32 ||
      d.renderWidth > d.outputWidth || d.renderHeight > d.outputHeight)
    dlss_feature_local::fail("DLSS: invalid render/display size");

  // 5. The creation values.
  NVSDK_NGX_Parameter* p = snap.capabilities;
  const std::string hint = rayReconstruction ? "RayReconstruction.Hint.Render.Preset." : "DLSS.Hint.Render.Preset.";
  // The preset is written for each listed mode, so it applies whichever quality is chosen below.
  // The names are joined from hint and mode, as in "DLSS.Hint.Render.Preset.Balanced".
  for (const char* mode : {"DLAA", "Quality", "Balanced", "Performance", "UltraPerformance", "UltraQuality"})
    p->SetUI((hint + mode).c_str(), d.renderPreset);
  p->SetUI("CreationNodeMask", 1);
  p->SetUI("VisibilityNodeMask", 1);
  p->SetUI("Width", d.renderWidth);
  p->SetUI("Height", d.renderHeight);
  p->SetUI("OutWidth", d.outputWidth);
  p->SetUI("OutHeight", d.outputHeight);
  p->SetUI("PerfQualityValue", dlss_feature_local::perfQualityValue(d.quality));
  // 6. The flags.
  unsigned int flags = NVSDK_NGX_DLSS_Feature_Flags_MVLowRes;
  // MVLowRes is set in every case: it tells NGX that the motion vectors have render resolution,
  // not output resolution, so evaluate must be given such an image.
  if (d.hdr) flags |= NVSDK_NGX_DLSS_Feature_Flags_IsHDR;
  if (d.depthInverted) flags |= NVSDK_NGX_DLSS_Feature_Flags_DepthInverted;
  if (d.jitteredMotionVectors) flags |= NVSDK_NGX_DLSS_Feature_Flags_MVJittered;
  // The description asks for auto exposure by default, so the kind is tested too; Ray
  // Reconstruction is created without the flag.
  if (d.autoExposure && !rayReconstruction) flags |= NVSDK_NGX_DLSS_Feature_Flags_AutoExposure;
  p->SetUI("DLSS.Feature.Create.Flags", flags);
  p->SetUI("DLSS.Enable.Output.Subrects", 0);
  if (rayReconstruction) {
    p->SetUI("DLSS.Denoise.Mode", 1);
    // This fixes where NGX looks for roughness for the life of the feature; evaluate follows the
    // same field when it decides whether to pass a separate image.
    p->SetUI("DLSS.Roughness.Mode", d.packedRoughness ? 1 : 0);
    p->SetUI("DLSS.Use.HW.Depth", d.depthType == 1 ? 1 : 0);
  }
  // 7. The feature.
  NVSDK_NGX_Handle* handle = nullptr;
  // NGX records set-up work of the feature into the list, which therefore has to be open for
  // recording.
  const NVSDK_NGX_Result r = NVSDK_NGX_D3D12_CreateFeature(
      list, rayReconstruction ? NVSDK_NGX_Feature_RayReconstruction : NVSDK_NGX_Feature_SuperSampling, p, &handle);
  // Success with a null handle also counts as failure, because isCreated and evaluate go by the
  // handle alone.
  if (NVSDK_NGX_FAILED(r) || !handle)
    dlss_feature_local::fail(std::string("DLSS: ") +
                             (rayReconstruction ? "NGX_D3D12_CREATE_DLSSD_EXT" : "NGX_D3D12_CREATE_DLSS_EXT") +
                             " failed: " + ngxResultText(r));
  // 8. Kept.
  handle_ = handle;
  // Stored only after success, so a live handle and desc_ belong together.
  desc_ = d;
  dlss_feature_local::countFeature(+1);
}

void DlssFeature::evaluate(ID3D12GraphicsCommandList* list, const DlssResources& in, const DlssFrame& frame) {
  if (!handle_) dlss_feature_local::fail("DLSS: evaluate before create");
  if (!list || !in.color || !in.depth || !in.motionVectors || !in.output)
    dlss_feature_local::fail("DLSS: missing color/depth/motion/output");
  // Each dimension falls back by itself: for a feature created at 1280 x 720, a frame of 960 x 0
  // is evaluated at 960 x 720.
  const std::uint32_t w = frame.renderWidth ? frame.renderWidth : desc_.renderWidth;
  const std::uint32_t h = frame.renderHeight ? frame.renderHeight : desc_.renderHeight;
  // The render size may shrink from frame to frame but not grow past the created one; for a larger
  // size, create must run again.
  if (w > desc_.renderWidth || h > desc_.renderHeight)
    dlss_feature_local::fail("DLSS: render size larger than the feature");
  const bool rayReconstruction = desc_.kind == 0;
  if (rayReconstruction) {
    // A separate roughness image is required only when the feature was created without roughness
    // packed into the normals.
    if (!in.diffuseAlbedo || !in.specularAlbedo || !in.normals || (!in.roughness && !desc_.packedRoughness))
      dlss_feature_local::fail("DLSS-RR: missing albedo/normal/roughness guide");
    // The matrices are optional until a specular hit distance is given; then both are needed.
    if (in.specularHitDistance && (!frame.worldToView || !frame.viewToClip))
      dlss_feature_local::fail("DLSS-RR: specular hit distance needs worldToView and viewToClip");
  }
  // Fetched anew for each frame instead of being kept from create, so the check below sees the
  // present state of the runtime.
  NVSDK_NGX_Parameter* p = dlss_feature_local::snapshot().capabilities;
  if (!p) dlss_feature_local::fail("DLSS: runtime not initialized");
  NVSDK_NGX_Result r = NVSDK_NGX_Result_Fail;
  if (rayReconstruction) {
    NVSDK_NGX_D3D12_DLSSD_Eval_Params e;
    e.pInColor = in.color;
    e.pInOutput = in.output;
    e.pInDepth = in.depth;
    e.pInMotionVectors = in.motionVectors;
    e.pInDiffuseAlbedo = in.diffuseAlbedo;
    e.pInSpecularAlbedo = in.specularAlbedo;
    e.pInNormals = in.normals;
    // With packed roughness a separate image is held back even if the caller gave one, to match
    // the mode set at creation.
    e.pInRoughness = desc_.packedRoughness ? nullptr : in.roughness;
    e.pInSpecularHitDistance = in.specularHitDistance;
    e.pInReflectedSpecularMotionVectors = in.reflectionMotionVectors;
    e.pInTransparencyLayer = in.transparencyLayer;
    e.pInResponsivityMask = in.responsivityMask;
    e.pInWorldToViewMatrix = frame.worldToView;
    e.pInViewToClipMatrix = frame.viewToClip;
    dlss_feature_local::setFrameValues(e, frame, w, h);
    r = NGX_D3D12_EVALUATE_DLSSD_EXT(list, handle_, p, &e);
  } else {
    NVSDK_NGX_D3D12_DLSS_Eval_Params e;
    // Super resolution keeps colour and output in a nested member and takes no albedo, normal or
    // roughness guides; the exposure texture is passed only on this path.
    e.Feature.pInColor = in.color;
    e.Feature.pInOutput = in.output;
    e.pInDepth = in.depth;
    e.pInMotionVectors = in.motionVectors;
    e.pInExposureTexture = in.exposureTexture;
    dlss_feature_local::setFrameValues(e, frame, w, h);
    r = NGX_D3D12_EVALUATE_DLSS_EXT(list, handle_, p, &e);
  }
  if (NVSDK_NGX_FAILED(r))
    dlss_feature_local::fail(std::string("DLSS: ") +
                             (rayReconstruction ? "NGX_D3D12_EVALUATE_DLSSD_EXT" : "NGX_D3D12_EVALUATE_DLSS_EXT") +
                             " failed: " + ngxResultText(r));
}

std::uint64_t dlssFeatureMemoryBytes(const DlssFeature* feature) {
  if (!feature) return 0;
  // Without a handle there is nothing to ask NGX about, so the test figure is returned, which is 0
  // unless a test set it.
  if (!feature->isCreated()) return feature->memoryBytesForTesting;
  NVSDK_NGX_Parameter* caps = dlss_feature_local::snapshot().capabilities;
  const PFN_NVSDK_NGX_ParameterCallback stats = dlss_feature_local::publishedCallback(
      caps, feature->description().kind == 0 ? "DLSSDGetStatsCallback" : "DLSSGetStatsCallback");
  // The statistics callback puts its figures into the block, so it has to run before SizeInBytes
  // is read.
  if (!stats || NVSDK_NGX_FAILED(stats(caps))) return 0;
  unsigned long long bytes = 0;
  return NVSDK_NGX_SUCCEED(caps->GetULL("SizeInBytes", &bytes)) ? bytes : 0;
}

void releaseDlssFeature(DlssFeature* feature) { delete feature; }

bool dlssOptimalRenderSize(bool superResolution, std::uint32_t quality, std::uint32_t w, std::uint32_t h, std::uint32_t& renderWidth,
                           std::uint32_t& renderHeight) {
  // Zeroed before the first return, so a caller that ignores the result does not go on with an old
  // size.
  renderWidth = renderHeight = 0;
  if (!dlss_feature_local::snapshot().ready) return false;
  // Comes after the readiness check, so DLAA too gives false while NGX is not ready.
  if (quality == 0) {
    renderWidth = w;
    renderHeight = h;
    return true;
  }
  return dlss_feature_local::renderSizeQuery(superResolution, quality, w, h, "OutWidth", "OutHeight", renderWidth,
                                             renderHeight);
}

bool dlssMinimumRenderSize(bool superResolution, std::uint32_t quality, std::uint32_t w, std::uint32_t h, std::uint32_t& renderWidth,
                           std::uint32_t& renderHeight) {
  renderWidth = renderHeight = 0;
  if (!dlss_feature_local::snapshot().ready) return false;
  // The same callback as for the optimal size, read under other names. There is no shortcut for
  // quality 0 here, so DLAA also asks NGX.
  return dlss_feature_local::renderSizeQuery(superResolution, quality, w, h, "DLSS.Get.Dynamic.Min.Render.Width",
                                             "DLSS.Get.Dynamic.Min.Render.Height", renderWidth, renderHeight);
}

std::int32_t dlssLiveFeatureCount() {
  NgxState& s = ngxState();
  std::lock_guard lock(s.mutex);
  return s.liveFeatures;
}
