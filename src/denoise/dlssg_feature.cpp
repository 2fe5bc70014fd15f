/*
 * Runs one NGX Frame Generation feature, which makes an interpolated image from a rendered frame,
 * its depth and its motion vectors, and derives the camera matrices NGX wants with it. Each object
 * allocates a parameter block of its own in create and keeps it beside the handle until release
 * frees both. evaluate needs a successful create before it and takes the display size and the
 * default render size from the description kept there. Failed checks and failed NGX calls in
 * create and evaluate are thrown as std::runtime_error.
 */
#include "denoise/dlssg_feature.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "platform/vendor/ngx/ngx_dlssg.h"

namespace {
namespace dlssg_feature_local {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The optional inputs the program never gives, in NGX's bit assignment.
constexpr unsigned int kResourcesNeverProvided = 184;
constexpr float kMinRelativeDepthSeparation = 40.0f;

// Row-major product a x b.
void multiply(const float* a, const float* b, float* out) {
  // out must not overlap a or b, because entries are written while both inputs are still being
  // read.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[r * 4 + k] * b[k * 4 + c];
      out[r * 4 + c] = sum;
    }
  }
}

// Copies 16 floats in the order they stand, so the layout stays as the caller gave it; the source
// must hold that many.
void copy(const float* from, float (&to)[4][4]) { std::memcpy(&to[0][0], from, 16 * sizeof(float)); }

}  // namespace dlssg_feature_local
}  // namespace

// Inverts by cofactors: inv receives the adjugate, which is then divided by the determinant. For a
// diagonal of 2, 4, 5, 1, inv[0] is 4 * 5 * 1 = 20, the determinant is 2 * 20 = 40, and out[0]
// becomes 0.5. The result fits row-major and column-major input alike, since transposing a matrix
// transposes its inverse.
void invert4x4(const float* m, float* out) {
  float inv[16];
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] + m[13] * m[6] * m[11] -
           m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] - m[12] * m[6] * m[11] +
           m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] + m[12] * m[5] * m[11] -
           m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] - m[12] * m[5] * m[10] +
            m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] - m[13] * m[2] * m[11] +
           m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] + m[12] * m[2] * m[11] -
           m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] - m[12] * m[1] * m[11] +
           m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] + m[12] * m[1] * m[10] -
            m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] + m[13] * m[2] * m[7] -
           m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] - m[12] * m[2] * m[7] +
           m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] + m[12] * m[1] * m[7] -
            m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] - m[12] * m[1] * m[6] +
            m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] - m[9] * m[2] * m[7] +
           m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] + m[8] * m[2] * m[7] -
           m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] - m[8] * m[1] * m[7] +
            m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] + m[8] * m[1] * m[6] -
            m[8] * m[2] * m[5];
  // Expands along the first row, reusing the cofactors already in the first column of inv. The
  // matrix must be invertible, as a determinant of 0 leaves no usable result.
  const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  // m is no longer read at this point, so out may be the same array as m.
  for (int i = 0; i < 16; ++i) out[i] = inv[i] / det;
}

DlssgMatrices dlssgMatrices(const float* viewToClip, const float* worldToClip, const float* previousWorldToClip) {
  DlssgMatrices m{};
  std::memcpy(m.cameraViewToClip, viewToClip, sizeof m.cameraViewToClip);
  invert4x4(viewToClip, m.clipToCameraView);
  // The indices 0, 5, 10 and 15 are the diagonal, so this is the identity: lens clip space equals
  // clip space, with no lens distortion.
  for (int i = 0; i < 16; ++i) m.clipToLensClip[i] = i % 5 == 0 ? 1.0f : 0.0f;
  float clipToWorld[16];
  invert4x4(worldToClip, clipToWorld);
  // The order suits row vectors: a clip position goes back to the world with the current camera,
  // then forward with the previous one. If the camera has not moved, the product is the identity
  // apart from rounding.
  dlssg_feature_local::multiply(clipToWorld, previousWorldToClip, m.clipToPreviousClip);
  // Inverting the product gives the way back, so previousWorldToClip has to be invertible as well
  // as worldToClip.
  invert4x4(m.clipToPreviousClip, m.previousClipToClip);
  return m;
}

void throwIfDlssgFailed(std::uint32_t result, const std::string& step) {
  // Returns quietly on success, so a call can be wrapped directly; step names the failed call in
  // the message.
  if (NVSDK_NGX_FAILED(result))
    dlssg_feature_local::fail("DLSS Frame Generation: " + step + " failed: " + ngxResultText(result));
}

DlssgFeature::~DlssgFeature() { release(); }

void DlssgFeature::release() {
  // The feature goes before the block it was created with. Both pointers are cleared, so repeated
  // calls from create, its failure path and the destructor do nothing further.
  if (handle_) NVSDK_NGX_D3D12_ReleaseFeature(handle_);
  handle_ = nullptr;
  if (parameters_) NVSDK_NGX_D3D12_DestroyParameters(parameters_);
  parameters_ = nullptr;
}

void DlssgFeature::create(ID3D12GraphicsCommandList* list, const DlssgCreateDesc& d) {
  // 1. The previous feature.
  release();
  // 2 to 4. The checks.
  if (!isNgxReady()) dlssg_feature_local::fail("DLSS Frame Generation: NGX runtime not initialized");
  const NgxStatus status = ngxStatus();
  if (!status.fgAvailable) dlssg_feature_local::fail("DLSS Frame Generation unavailable: " + status.fgText);
  // The display size has a minimum of 64 x 32; the internal size only has to be non-zero.
  if (!list || d.width < 64 || d.height < 32 || d.internalWidth == 0 || d.internalHeight == 0)
    dlssg_feature_local::fail("DLSS Frame Generation: invalid size");
  // 5, 6. The block and the creation values.
  throwIfDlssgFailed(NVSDK_NGX_D3D12_AllocateParameters(&parameters_), "NVSDK_NGX_D3D12_AllocateParameters");
  NVSDK_NGX_Parameter* p = parameters_;
  p->SetUI("DLSSG.ResourceNeverProvidedFlags", dlssg_feature_local::kResourcesNeverProvided);
  p->SetUI("CreationNodeMask", 1);
  p->SetUI("VisibilityNodeMask", 1);
  p->SetUI("Width", d.width);
  p->SetUI("Height", d.height);
  p->SetUI("DLSSG.BackbufferFormat", d.backbufferFormat);
  p->SetUI("DLSSG.InternalWidth", d.internalWidth);
  p->SetUI("DLSSG.InternalHeight", d.internalHeight);
  p->SetUI("DLSSG.DynamicResolution", d.dynamicResolution ? 1 : 0);
  // 7. The feature.
  NVSDK_NGX_Handle* handle = nullptr;
  const NVSDK_NGX_Result r = NVSDK_NGX_D3D12_CreateFeature(list, NVSDK_NGX_Feature_FrameGeneration, p, &handle);
  if (NVSDK_NGX_FAILED(r) || !handle) {
    // Frees the block allocated above, so a failed creation leaves neither handle nor block
    // behind.
    release();
    // When NGX reports success but gives no handle, the general failure code stands in; with the
    // success code this call would return and a null handle would be kept.
    throwIfDlssgFailed(NVSDK_NGX_FAILED(r) ? r : NVSDK_NGX_Result_Fail, "NGX_D3D12_CREATE_DLSSG");
  }
  // 8. Kept.
  handle_ = handle;
  desc_ = d;
}

void DlssgFeature::evaluate(ID3D12GraphicsCommandList* list, const DlssgResources& in, const DlssgFrame& frame) {
  if (!handle_) dlssg_feature_local::fail("DLSS Frame Generation: evaluate before create");
  if (!list || !in.backbuffer || !in.depth || !in.motionVectors || !in.output)
    dlssg_feature_local::fail("DLSS Frame Generation: missing backbuffer / depth / motion / output");
  // All three matrices are required on each frame, because the reprojection between the current
  // and the previous frame is computed from them.
  if (!frame.viewToClip || !frame.worldToClip || !frame.previousWorldToClip)
    dlssg_feature_local::fail("DLSS Frame Generation: missing matrices");
  // 4. The matrices.
  const DlssgMatrices m = dlssgMatrices(frame.viewToClip, frame.worldToClip, frame.previousWorldToClip);
  NVSDK_NGX_DLSSG_Opt_Eval_Params o;
  dlssg_feature_local::copy(m.cameraViewToClip, o.cameraViewToClip);
  dlssg_feature_local::copy(m.clipToCameraView, o.clipToCameraView);
  dlssg_feature_local::copy(m.clipToLensClip, o.clipToLensClip);
  dlssg_feature_local::copy(m.clipToPreviousClip, o.clipToPrevClip);
  dlssg_feature_local::copy(m.previousClipToClip, o.prevClipToClip);
  // 5. The subrects.
  const std::uint32_t rw = frame.renderWidth ? frame.renderWidth : desc_.internalWidth;
  // Width and height fall back separately to the internal size given at creation.
  const std::uint32_t rh = frame.renderHeight ? frame.renderHeight : desc_.internalHeight;
  // Depth and motion vectors cover the render size, the back buffer and the output the full
  // display size: with 1280 x 720 internal and 2560 x 1440 display, the first pair uses 1280 x
  // 720.
  o.mvecsSubrectSize = o.depthSubrectSize = {rw, rh};
  o.backbufferSubrectSize = o.outputInterpolatedSubrectSize = {desc_.width, desc_.height};
  // 6.
  parameters_->SetF("DLSSG.LinearizedDepth_Scale", frame.linearisedDepthScale);
  // 7. The evaluation values.
  NVSDK_NGX_D3D12_DLSSG_Eval_Params e;
  e.pBackbuffer = in.backbuffer;
  e.pDepth = in.depth;
  e.pMVecs = in.motionVectors;
  e.pOutputInterpFrame = in.output;
  o.multiFrameCount = frame.multiFrameCount;
  o.multiFrameIndex = frame.multiFrameIndex;
  o.jitterOffset[0] = frame.jitterX;
  o.jitterOffset[1] = frame.jitterY;
  o.mvecScale[0] = frame.motionScaleX;
  o.mvecScale[1] = frame.motionScaleY;
  for (int c = 0; c < 3; ++c) {
    o.cameraPos[c] = frame.cameraPosition[c];
    o.cameraUp[c] = frame.cameraUp[c];
    o.cameraRight[c] = frame.cameraRight[c];
    o.cameraFwd[c] = frame.cameraForward[c];
  }
  o.cameraNear = frame.nearPlane;
  o.cameraFar = frame.farPlane;
  o.cameraFOV = frame.fieldOfView;
  o.cameraAspectRatio = frame.aspectRatio;
  o.depthInverted = frame.depthInverted;
  // Tells NGX that the motion vectors already contain the camera's movement, so the image handed
  // in must include it.
  o.cameraMotionIncluded = true;
  o.reset = frame.reset;
  // The largest float marks a pixel without a valid motion vector; zero could not serve, since it
  // is the proper vector of a still pixel.
  o.motionVectorsInvalidValue = std::numeric_limits<float>::max();
  o.minRelativeLinearDepthObjectSeparation = dlssg_feature_local::kMinRelativeDepthSeparation;
  // 8.
  throwIfDlssgFailed(NGX_D3D12_EVALUATE_DLSSG(list, handle_, parameters_, &e, &o), "NGX_D3D12_EVALUATE_DLSSG");
}

void releaseDlssgFeature(DlssgFeature* feature) { delete feature; }
