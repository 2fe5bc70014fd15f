/*
 * Records temporal upscaling, and for ray reconstruction a denoiser ahead of it, into a command
 * list the caller supplies. createEffect picks one of two effects and builds it at once, because
 * the constructors allocate nothing and recording needs the textures, pipelines and upscaler
 * context to exist. Both effects check their inputs first and end in the same upscaler, which
 * works from render size to output size. The denoiser splits surface colour from light, averages
 * over frames, filters in several widening passes and hands its image to that upscaler. Its
 * history lives in pairs of textures whose roles swap after each successful evaluation.
 */
#include "platform/vendor/ngx/ngx_effects.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/vendor/fsr3/fsr3.h"
#include "platform/vendor/ngx/ngx_passes.h"

namespace platform::ngx {
namespace {
namespace ngx_effects_local {

using ngx_passes::Constants;

// The most frames the denoiser's history averages: about a third of a second at 60 frames a second.
constexpr std::uint32_t kMaxFrames = 24;
// The depth of the upscaler's view: device depth d is seen at view depth 1 / (1 - d), or 1 / d when
// inverted (an infinite projection with the near plane at 1; only ratios of depths matter).
constexpr float kUpscalerNear = 1.0f;
// Close to the largest finite float, so it stands in for an infinite far plane while staying a
// finite number.
constexpr float kUpscalerFar = 3.4e38f;

// Rounds up so that the last partial group still covers the edge pixels. If the group size were 8,
// 1080 pixels would give 135 groups and 1081 would give 136.
std::uint32_t groups(std::uint32_t n) { return (n + ngx_passes::kGroupSize - 1) / ngx_passes::kGroupSize; }

// A texture may be larger than the region used, but not smaller. The pointer is dereferenced, so
// callers test required inputs for null first.
bool covers(ID3D12Resource* r, std::uint32_t w, std::uint32_t h) {
  const D3D12_RESOURCE_DESC d = r->GetDesc();
  return d.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && d.Width >= w && d.Height >= h;
}

// What both effects share: the device, the description, the temporal upscaler to the output and the
// memory count.
class UpscalingEffect : public Effect {
 public:
  // Only stores its arguments. createUpscaler, or build in the derived denoiser, has to succeed
  // before record is called.
  UpscalingEffect(ID3D12Device* device, const FeatureDescription& d) : device_(device), desc_(d) {}
  ~UpscalingEffect() override {
    // The body runs before the members are released, so the scratch memory the backend works in
    // still exists while the context is destroyed.
    if (upscalerLive_) ffxFsr3UpscalerContextDestroy(upscaler_.get());
  }

  // Adds the upscaler's own allocations, asked for on each call, to the running sum of the
  // textures made by texture().
  std::uint64_t memoryBytes() const override {
    FfxEffectMemoryUsage usage;
    if (upscalerLive_) ffxFsr3UpscalerContextGetGpuMemoryUsage(upscaler_.get(), &usage);
    return memory_ + usage.totalUsageInBytes;
  }

  NVSDK_NGX_Result createUpscaler() {
    // The backend interface keeps its state in this block, so it must not be resized or freed
    // while the context lives. The 1 is the number of contexts and matches the last argument of
    // ffxGetInterfaceDX12.
    scratch_.assign(ffxGetScratchMemorySizeDX12(1), 0);
    FfxFsr3UpscalerContextDescription d;
    // The infinite-depth flag goes with the near and far values that upscale passes. The HDR and
    // inverted-depth flags are fixed here for the life of the context, so a change in either needs
    // a new effect.
    d.flags = FFX_FSR3UPSCALER_ENABLE_DEPTH_INFINITE;
    if (desc_.flags & NVSDK_NGX_DLSS_Feature_Flags_IsHDR) d.flags |= FFX_FSR3UPSCALER_ENABLE_HIGH_DYNAMIC_RANGE;
    if (desc_.flags & NVSDK_NGX_DLSS_Feature_Flags_DepthInverted) d.flags |= FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED;
    // These are upper limits: an evaluation may render smaller than this, and checkCommon refuses
    // anything larger.
    d.maxRenderSize = {desc_.renderWidth, desc_.renderHeight};
    d.maxUpscaleSize = {desc_.outputWidth, desc_.outputHeight};
    if (ffxGetInterfaceDX12(&d.backendInterface, device_.Get(), scratch_.data(), scratch_.size(), 1) != FFX_OK)
      return NVSDK_NGX_Result_FAIL_PlatformError;
    upscaler_ = std::make_unique<FfxFsr3UpscalerContext>();
    const FfxErrorCode created = ffxFsr3UpscalerContextCreate(upscaler_.get(), &d);
    // Set before the error return, so that the destructor also cleans up a context that was only
    // partly built.
    upscalerLive_ = created == FFX_OK || contextHeld(created);
    if (created != FFX_OK) return NVSDK_NGX_Result_FAIL_OutOfGPUMemory;
    const auto r = d.maxRenderSize;
    // The upscaler takes these three images from its caller instead of allocating them. They have
    // the largest render size, so smaller renders fit without a new allocation.
    if (!texture(dilatedDepth_, DXGI_FORMAT_R32_FLOAT, r.width, r.height, u"NGX_DilatedDepth") ||
        !texture(dilatedMotion_, DXGI_FORMAT_R16G16_FLOAT, r.width, r.height, u"NGX_DilatedMotion") ||
        !texture(previousDepth_, DXGI_FORMAT_R32_FLOAT, r.width, r.height, u"NGX_PreviousNearestDepth"))
      return NVSDK_NGX_Result_FAIL_OutOfGPUMemory;
    return NVSDK_NGX_Result_Success;
  }

 protected:
  // A texture of the effect's own, in the unordered-access state.
  bool texture(ComPtr<ID3D12Resource>& out, DXGI_FORMAT format, std::uint32_t w, std::uint32_t h, const char16_t* name) {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC rd = d3d12::texture2DDesc(format, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                                IID_PPV_ARGS(out.ReleaseAndGetAddressOf()))))
      return false;
    out->SetName(name);
    // Counts the size the device would allocate, including alignment and padding, rather than
    // width times height times pixel size.
    memory_ += device_->GetResourceAllocationInfo(0, 1, &rd).SizeInBytes;
    return true;
  }

  // The inputs every evaluation needs, checked against the feature's sizes.
  NVSDK_NGX_Result checkCommon(const EvaluationInputs& in) const {
    if (!in.color || !in.output || !in.depth || !in.motion) return NVSDK_NGX_Result_FAIL_MissingInput;
    // The render size may change between evaluations but must stay within the creation size,
    // because the effect's own textures were allocated for that.
    if (in.renderWidth == 0 || in.renderHeight == 0 || in.renderWidth > desc_.renderWidth || in.renderHeight > desc_.renderHeight)
      return NVSDK_NGX_Result_FAIL_InvalidParameter;
    // The three inputs need only cover this evaluation's render size, while the output must cover
    // the full output size set at creation.
    if (!covers(in.color, in.renderWidth, in.renderHeight) || !covers(in.depth, in.renderWidth, in.renderHeight) ||
        !covers(in.motion, in.renderWidth, in.renderHeight) || !covers(in.output, desc_.outputWidth, desc_.outputHeight))
      return NVSDK_NGX_Result_FAIL_InvalidParameter;
    // A NaN or infinity here would spread through the motion and jitter arithmetic into images
    // that later evaluations read back.
    const float values[] = {in.jitterX, in.jitterY, in.motionScaleX, in.motionScaleY};
    for (float v : values) {
      if (!std::isfinite(v)) return NVSDK_NGX_Result_FAIL_InvalidParameter;
    }
    return NVSDK_NGX_Result_Success;
  }

  // The temporal upscaler from colour at the render size into the output.
  NVSDK_NGX_Result upscale(ID3D12GraphicsCommandList* list, ID3D12Resource* colour, const EvaluationInputs& in) {
    const bool inverted = (desc_.flags & NVSDK_NGX_DLSS_Feature_Flags_DepthInverted) != 0;
    FfxFsr3UpscalerDispatchDescription d;
    d.commandList = ffxGetCommandListDX12(list);
    d.color = ffxGetResourceDX12(colour, {}, L"NGX_Color", FFX_RESOURCE_STATE_COMPUTE_READ);
    d.depth = ffxGetResourceDX12(in.depth, {}, L"NGX_Depth", FFX_RESOURCE_STATE_COMPUTE_READ);
    d.motionVectors = ffxGetResourceDX12(in.motion, {}, L"NGX_MotionVectors", FFX_RESOURCE_STATE_COMPUTE_READ);
    d.output = ffxGetResourceDX12(in.output, {}, L"NGX_Output", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.dilatedDepth = ffxGetResourceDX12(dilatedDepth_.Get(), {}, L"NGX_DilatedDepth", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.dilatedMotionVectors = ffxGetResourceDX12(dilatedMotion_.Get(), {}, L"NGX_DilatedMotion", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.reconstructedPrevNearestDepth =
        ffxGetResourceDX12(previousDepth_.Get(), {}, L"NGX_PreviousNearestDepth", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.jitterOffset = {in.jitterX, in.jitterY};
    d.motionVectorScale = {in.motionScaleX, in.motionScaleY};
    d.renderSize = {in.renderWidth, in.renderHeight};
    d.upscaleSize = {desc_.outputWidth, desc_.outputHeight};
    d.frameTimeDelta = in.frameTimeMs;
    // Zero and negative values become 1. So does NaN, because the comparison is false for it.
    d.preExposure = in.preExposure > 0.0f ? in.preExposure : 1.0f;
    d.reset = in.reset;
    // Near and far trade places for inverted depth. With normal depth, d = 0.5 lies at 1 / (1 -
    // 0.5) = 2; with inverted depth the near plane is at d = 1, and d = 0.5 again gives 2.
    d.cameraNear = inverted ? kUpscalerFar : kUpscalerNear;
    d.cameraFar = inverted ? kUpscalerNear : kUpscalerFar;
    // EvaluationInputs carries no camera angle, so a fixed one radian is passed.
    d.cameraFovAngleVertical = 1.0f;
    return ffxFsr3UpscalerContextDispatch(upscaler_.get(), &d) == FFX_OK ? NVSDK_NGX_Result_Success
                                                                          : NVSDK_NGX_Result_FAIL_InvalidParameter;
  }

  ComPtr<ID3D12Device> device_;
  FeatureDescription desc_;
  // Bytes of the textures made by texture(); the upscaler's own memory is not in this sum.
  std::uint64_t memory_ = 0;

 private:
  // A context whose building failed part way stays in its block and must be destroyed.
  static bool contextHeld(FfxErrorCode code) { return code == FFX_ERROR_BACKEND_API_ERROR; }

  // Working memory of the upscaler's backend, which has to outlive the context.
  std::vector<std::uint8_t> scratch_;
  std::unique_ptr<FfxFsr3UpscalerContext> upscaler_;
  // True while upscaler_ holds something to destroy, which includes a context whose creation
  // failed part way.
  bool upscalerLive_ = false;
  ComPtr<ID3D12Resource> dilatedDepth_, dilatedMotion_, previousDepth_;
};

// Has no state beyond the base class: the caller's colour goes straight to the upscaler, whose
// context keeps the temporal history.
class SuperResolution final : public UpscalingEffect {
 public:
  using UpscalingEffect::UpscalingEffect;
  NVSDK_NGX_Result record(ID3D12GraphicsCommandList* list, const EvaluationInputs& in) override {
    if (const NVSDK_NGX_Result r = checkCommon(in); NVSDK_NGX_FAILED(r)) return r;
    return upscale(list, in.color, in);
  }
};

// Denoises at render size before upscaling, so the upscaler sees a cleaned image. It runs
// demodulate, temporal and a-trous passes in that order, each reading what the earlier ones wrote.
class RayReconstruction final : public UpscalingEffect {
 public:
  using UpscalingEffect::UpscalingEffect;

  // Called once, before the first record. After a failure the object is only fit to be destroyed,
  // which createEffect does.
  NVSDK_NGX_Result build() {
    const std::uint32_t w = desc_.renderWidth, h = desc_.renderHeight;
    bool ok = texture(radiance_, DXGI_FORMAT_R32G32B32A32_FLOAT, w, h, u"NGX_Radiance") &&
              texture(colour_, DXGI_FORMAT_R16G16B16A16_FLOAT, w, h, u"NGX_Denoised");
    // Geometry, history and moments are paired by evaluation, one image for now and one for
    // before. The filter pair instead alternates between passes inside a single evaluation. The
    // loop stops at the first texture that fails.
    for (int i = 0; ok && i < 2; ++i) {
      ok = texture(geometry_[i], DXGI_FORMAT_R32G32B32A32_FLOAT, w, h, u"NGX_Geometry") &&
           texture(history_[i], DXGI_FORMAT_R32G32B32A32_FLOAT, w, h, u"NGX_History") &&
           texture(moments_[i], DXGI_FORMAT_R32G32B32A32_FLOAT, w, h, u"NGX_Moments") &&
           texture(filter_[i], DXGI_FORMAT_R32G32B32A32_FLOAT, w, h, u"NGX_Filter");
    }
    if (!ok) return NVSDK_NGX_Result_FAIL_OutOfGPUMemory;
    if (!pipeline(passes_[0], ngx_passes::kDemodulateKernel, ngx_passes::kDemodulateReads, ngx_passes::kDemodulateWrites) ||
        !pipeline(passes_[1], ngx_passes::kTemporalKernel, ngx_passes::kTemporalReads, ngx_passes::kTemporalWrites) ||
        !pipeline(passes_[2], ngx_passes::kAtrousKernel, ngx_passes::kAtrousReads, ngx_passes::kAtrousWrites))
      return NVSDK_NGX_Result_FAIL_UnableToInitializeFeature;
    // Two blocks of descriptors, one for even and one for odd evaluations, so writing this
    // evaluation's views leaves those of the preceding one untouched.
    const D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2 * kSlotsPerFrame,
                                        D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (FAILED(device_->CreateDescriptorHeap(&hd, IID_PPV_ARGS(heap_.GetAddressOf())))) return NVSDK_NGX_Result_FAIL_OutOfGPUMemory;
    increment_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    return createUpscaler();
  }

  NVSDK_NGX_Result record(ID3D12GraphicsCommandList* list, const EvaluationInputs& in) override {
    if (const NVSDK_NGX_Result r = checkCommon(in); NVSDK_NGX_FAILED(r)) return r;
    // A separate roughness image is required only when the description says roughness is not
    // packed; otherwise one that is passed is ignored.
    if (!in.diffuseAlbedo || !in.specularAlbedo || !in.normals || (!desc_.packedRoughness && !in.roughness))
      return NVSDK_NGX_Result_FAIL_MissingInput;
    const std::uint32_t w = in.renderWidth, h = in.renderHeight;
    if (!covers(in.diffuseAlbedo, w, h) || !covers(in.specularAlbedo, w, h) || !covers(in.normals, w, h) ||
        (in.roughness && !desc_.packedRoughness && !covers(in.roughness, w, h)))
      return NVSDK_NGX_Result_FAIL_InvalidParameter;

    // History is used only if the last successful evaluation had the same render size. Going from
    // 960x540 to 1280x720 therefore starts afresh, as do a reset and the first evaluation.
    const bool valid = frames_ > 0 && !in.reset && w == previousWidth_ && h == previousHeight_;
    // One block serves all the passes. The step and last-pass fields stay zero until the a-trous
    // loop sets them.
    Constants k{};
    k.renderWidth = w;
    k.renderHeight = h;
    k.motionScaleX = in.motionScaleX;
    k.motionScaleY = in.motionScaleY;
    k.depthInverted = (desc_.flags & NVSDK_NGX_DLSS_Feature_Flags_DepthInverted) ? 1u : 0u;
    k.packedRoughness = desc_.packedRoughness ? 1u : 0u;
    k.historyValid = valid ? 1u : 0u;
    k.maxFrames = kMaxFrames;
    k.preExposure = in.preExposure > 0.0f ? in.preExposure : 1.0f;
    k.depthSigma = 0.02f;
    k.normalPower = 32.0f;
    k.luminanceSigma = 4.0f;
    k.roughnessSigma = 0.1f;

    // The low bit of the counter picks the roles. With frames_ = 5, now is 1 and before is 0, and
    // the views start at kSlotsPerFrame; the next evaluation swaps them. At frames_ = 0 the before
    // images were never written, which is why historyValid must be 0 then.
    const std::uint32_t now = static_cast<std::uint32_t>(frames_ & 1), before = now ^ 1u;
    std::uint32_t slot = now * kSlotsPerFrame;
    ID3D12DescriptorHeap* heaps[] = {heap_.Get()};
    // Replaces whatever heap the caller had bound and is not undone, so the caller has to bind its
    // own again afterwards. It must come before dispatch sets a descriptor table from this heap.
    list->SetDescriptorHeaps(1, heaps);

    // demodulate
    const std::uint32_t demodulate = slot;
    // The order of these calls is the register order the kernel sees: reads first, then writes,
    // with no gaps. Swapping two lines would silently feed the kernel the wrong images.
    read(slot++, in.color);
    read(slot++, in.diffuseAlbedo);
    read(slot++, in.specularAlbedo);
    read(slot++, in.normals);
    // An unused roughness still takes its slot as a null view, so depth stays the sixth read in
    // both cases.
    read(slot++, desc_.packedRoughness ? nullptr : in.roughness);
    read(slot++, in.depth);
    write(slot++, radiance_.Get());
    write(slot++, geometry_[now].Get());
    dispatch(list, passes_[0], k, demodulate, w, h);

    // temporal
    const std::uint32_t temporal = slot;
    read(slot++, radiance_.Get());
    read(slot++, geometry_[now].Get());
    read(slot++, geometry_[before].Get());
    read(slot++, in.motion);
    read(slot++, history_[before].Get());
    read(slot++, moments_[before].Get());
    write(slot++, history_[now].Get());
    write(slot++, moments_[now].Get());
    // The temporal result goes to filter image 0 because the first a-trous pass reads from there.
    write(slot++, filter_[0].Get());
    dispatch(list, passes_[1], k, temporal, w, h);

    // a-trous, ping-pong between the two filter images; the last pass remodulates
    for (std::uint32_t pass = 0; pass < ngx_passes::kAtrousPasses; ++pass) {
      const std::uint32_t first = slot;
      // Pass 0 reads image 0 and writes image 1, pass 1 goes the other way, and so on. A pass
      // therefore never reads the filter image it is writing.
      read(slot++, filter_[pass & 1].Get());
      read(slot++, geometry_[now].Get());
      read(slot++, radiance_.Get());
      read(slot++, in.diffuseAlbedo);
      read(slot++, in.specularAlbedo);
      write(slot++, filter_[(pass & 1) ^ 1].Get());
      write(slot++, colour_.Get());
      // The step doubles with each pass (1, 2, 4, ...), so the filter reaches further without
      // taking more samples per pass.
      k.step = 1u << pass;
      k.lastPass = pass + 1 == ngx_passes::kAtrousPasses ? 1u : 0u;
      dispatch(list, passes_[2], k, first, w, h);
    }

    const NVSDK_NGX_Result upscaled = upscale(list, colour_.Get(), in);
    if (NVSDK_NGX_FAILED(upscaled)) return upscaled;
    // Reached only on success. After a failed upscale the counter and sizes stay as they were, so
    // the next evaluation takes the same now and before images again.
    previousWidth_ = w;
    previousHeight_ = h;
    ++frames_;
    return NVSDK_NGX_Result_Success;
  }

 private:
  struct Pass {
    ComPtr<ID3D12RootSignature> root;
    ComPtr<ID3D12PipelineState> pipeline;
    // The pipeline description points into this string, so it has to stay alive and unmoved
    // through the creation call.
    std::string text;  // the kernel text the pipeline was made from
  };
  // Demodulate uses 6 reads and 2 writes, temporal 6 and 3, and each a-trous pass 5 and 2. Adding
  // a view to a pass in record means raising its number here, or the slots run into the other
  // evaluation's half or past the heap's end.
  static constexpr std::uint32_t kSlotsPerFrame = 8 + 9 + 7 * ngx_passes::kAtrousPasses;

  // Builds a root signature with constants at register b0 and a single table: the reads from t0,
  // then the writes from u0 directly behind them. The counts must match the read and write calls
  // that record makes for the pass.
  bool pipeline(Pass& pass, const char* kernel, std::uint32_t reads, std::uint32_t writes) {
    D3D12_DESCRIPTOR_RANGE ranges[2] = {{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, reads, 0, 0, 0},
                                        {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, writes, 0, 0, reads}};
    D3D12_ROOT_PARAMETER params[2]{};
    params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    params[0].Constants = {0, 0, ngx_passes::kConstantWords};
    params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    params[1].DescriptorTable = {2, ranges};
    params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    D3D12_ROOT_SIGNATURE_DESC rootDesc{};
    rootDesc.NumParameters = 2;
    rootDesc.pParameters = params;
    ComPtr<ID3DBlob> blob, error;
    if (FAILED(D3D12SerializeRootSignature(&rootDesc, D3D_ROOT_SIGNATURE_VERSION_1_0, blob.GetAddressOf(), error.GetAddressOf())) ||
        FAILED(device_->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(pass.root.GetAddressOf()))))
      return false;
    // The shader handed to the device is a short text naming the kernel's entry, not compiled
    // bytecode, so the device must understand this form.
    pass.text = std::string("halvane-cpu-kernel 1\nentry ") + kernel + "\n";
    D3D12_COMPUTE_PIPELINE_STATE_DESC pso{};
    pso.pRootSignature = pass.root.Get();
    pso.CS = {pass.text.data(), pass.text.size()};
    return SUCCEEDED(device_->CreateComputePipelineState(&pso, IID_PPV_ARGS(pass.pipeline.GetAddressOf())));
  }

  D3D12_CPU_DESCRIPTOR_HANDLE cpu(std::uint32_t slot) const {
    // The slot is widened before the multiplication, so the offset is computed at pointer width.
    return {heap_->GetCPUDescriptorHandleForHeapStart().ptr + SIZE_T{slot} * increment_};
  }
  D3D12_GPU_DESCRIPTOR_HANDLE gpu(std::uint32_t slot) const {
    return {heap_->GetGPUDescriptorHandleForHeapStart().ptr + UINT64{slot} * increment_};
  }
  void read(std::uint32_t slot, ID3D12Resource* r) const {
    D3D12_SHADER_RESOURCE_VIEW_DESC v{};
    // A null resource has no format to ask for, yet a null view still needs one, so a plain one is
    // given. Reads through such a view return zero.
    v.Format = r ? r->GetDesc().Format : DXGI_FORMAT_R8_UNORM;
    v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    // Only the top mip level is visible.
    v.Texture2D = {0, 1, 0, 0.0f};
    device_->CreateShaderResourceView(r, &v, cpu(slot));
  }
  void write(std::uint32_t slot, ID3D12Resource* r) const {
    D3D12_UNORDERED_ACCESS_VIEW_DESC v{};
    // Unlike read, this needs a real resource, since the format is taken from it.
    v.Format = r->GetDesc().Format;
    v.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    device_->CreateUnorderedAccessView(r, nullptr, &v, cpu(slot));
  }
  void dispatch(ID3D12GraphicsCommandList* list, const Pass& pass, const Constants& k, std::uint32_t firstSlot, std::uint32_t w,
                std::uint32_t h) const {
    // The root signature is set first because changing it discards the root arguments bound
    // before.
    list->SetComputeRootSignature(pass.root.Get());
    list->SetPipelineState(pass.pipeline.Get());
    // The values are copied into the command list at this call, so record can change the step for
    // the next pass without affecting this one.
    list->SetComputeRoot32BitConstants(0, ngx_passes::kConstantWords, &k, 0);
    list->SetComputeRootDescriptorTable(1, gpu(firstSlot));
    list->Dispatch(groups(w), groups(h), 1);
    // A barrier naming no resource covers all unordered-access writes. Without it the next pass
    // could read images this one is still writing.
    D3D12_RESOURCE_BARRIER uav{};
    uav.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    list->ResourceBarrier(1, &uav);
  }

  ComPtr<ID3D12Resource> radiance_, colour_;
  std::array<ComPtr<ID3D12Resource>, 2> geometry_, history_, moments_, filter_;
  // In running order: demodulate, temporal, a-trous. The last is dispatched several times with
  // different constants.
  std::array<Pass, 3> passes_;
  ComPtr<ID3D12DescriptorHeap> heap_;
  UINT increment_ = 0;
  std::uint64_t frames_ = 0;  // evaluations since creation
  std::uint32_t previousWidth_ = 0, previousHeight_ = 0;
};

}  // namespace ngx_effects_local
}  // namespace

// Any feature other than ray reconstruction gets plain upscaling. The result is set on both
// success and failure, and a half-built effect is destroyed before null is returned.
std::unique_ptr<Effect> createEffect(ID3D12Device* device, const FeatureDescription& description, NVSDK_NGX_Result& result) {
  if (description.feature == NVSDK_NGX_Feature_RayReconstruction) {
    auto effect = std::make_unique<ngx_effects_local::RayReconstruction>(device, description);
    result = effect->build();
    if (NVSDK_NGX_FAILED(result)) return nullptr;
    return effect;
  }
  auto effect = std::make_unique<ngx_effects_local::SuperResolution>(device, description);
  result = effect->createUpscaler();
  if (NVSDK_NGX_FAILED(result)) return nullptr;
  return effect;
}

}  // namespace platform::ngx
