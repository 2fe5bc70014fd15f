/*
 * Makes in-between images from two real frames with three compute passes recorded into the
 * caller's command list. createFrameGenerationEffect constructs an Interpolation and runs its
 * build, which allocates the kept textures, the pipelines and one shader-visible descriptor heap;
 * record relies on a build that succeeded. A record call prepares this frame's surface and
 * interpolates one image, and the call with the last index also keeps the frame for the next one
 * and flips set_. That index selects both the current surface and the half of the heap in use, so
 * the call with the last index has to come at the end of a frame.
 */
#include "platform/vendor/ngx/ngx_frame_generation.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/vendor/ngx/ngx_fg_passes.h"

namespace platform::ngx {
namespace {
namespace ngx_frame_generation_local {

using ngx_fg_passes::Constants;

// The relative depth difference that separates two surfaces when the caller gives none.
constexpr float kDefaultSeparation = 0.1f;
// The most in-between images one real frame may have.
constexpr std::uint32_t kMostImages = 4;
// Descriptor slots of one evaluation: the reads and writes of the preparation, the interpolation and the
// keep pass.
constexpr std::uint32_t kSlotsPerEvaluation = ngx_fg_passes::kPrepareReads + ngx_fg_passes::kPrepareWrites +
                                              ngx_fg_passes::kInterpolateReads + ngx_fg_passes::kInterpolateWrites +
                                              ngx_fg_passes::kKeepReads + ngx_fg_passes::kKeepWrites;
// Two sets of slots, one per real frame in turn, so a frame's recording leaves the last one's alone.
constexpr std::uint32_t kSlots = 2 * kMostImages * kSlotsPerEvaluation;

// A texture larger than the used area passes too. r is dereferenced at once, so record tests its
// inputs for null before it gets here.
bool isTexture(ID3D12Resource* r, std::uint32_t w, std::uint32_t h) {
  const D3D12_RESOURCE_DESC d = r->GetDesc();
  return d.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && d.Width >= w && d.Height >= h;
}

class Interpolation final : public FrameGenerationEffect {
 public:
  Interpolation(ID3D12Device* device, const FrameGenerationDescription& d) : device_(device), desc_(d) {}

  // Separate from the constructor so that a failure can be returned as a code. What was made
  // before a failure goes when the caller drops the object.
  NVSDK_NGX_Result build() {
    if (!texture(previous_, DXGI_FORMAT_R8G8B8A8_UNORM, desc_.width, desc_.height, u"NGX_PreviousFrame") ||
        !texture(surfaces_[0], DXGI_FORMAT_R32G32B32A32_FLOAT, desc_.internalWidth, desc_.internalHeight, u"NGX_Surface") ||
        !texture(surfaces_[1], DXGI_FORMAT_R32G32B32A32_FLOAT, desc_.internalWidth, desc_.internalHeight, u"NGX_Surface"))
      return NVSDK_NGX_Result_FAIL_OutOfGPUMemory;
    if (!pipeline(prepare_, ngx_fg_passes::kPrepareKernel, ngx_fg_passes::kPrepareReads, ngx_fg_passes::kPrepareWrites) ||
        !pipeline(interpolate_, ngx_fg_passes::kInterpolateKernel, ngx_fg_passes::kInterpolateReads,
                  ngx_fg_passes::kInterpolateWrites) ||
        !pipeline(keep_, ngx_fg_passes::kKeepKernel, ngx_fg_passes::kKeepReads, ngx_fg_passes::kKeepWrites))
      return NVSDK_NGX_Result_FAIL_UnableToInitializeFeature;
    // 2 sets x 4 images x 10 slots (3 to prepare, 5 to interpolate, 2 to keep) make 80
    // descriptors.
    const D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kSlots, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (FAILED(device_->CreateDescriptorHeap(&hd, IID_PPV_ARGS(heap_.GetAddressOf())))) return NVSDK_NGX_Result_FAIL_OutOfGPUMemory;
    increment_ = device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    return NVSDK_NGX_Result_Success;
  }

  // Covers the three textures made in build, not the descriptor heap or the pipelines.
  std::uint64_t memoryBytes() const override { return memory_; }

  // The checks come before the first command and the first descriptor write, so a refused call
  // leaves the list, the history and set_ as they were.
  NVSDK_NGX_Result record(ID3D12GraphicsCommandList* list, const FrameGenerationInputs& in) override {
    if (!in.backbuffer || !in.depth || !in.motion || !in.output) return NVSDK_NGX_Result_FAIL_MissingInput;
    const std::uint32_t rw = in.renderWidth, rh = in.renderHeight, ow = in.outputWidth, oh = in.outputHeight;
    // The index counts from 1 to count. The upper bound also keeps the slot computation below
    // inside the heap, which has room for kMostImages evaluations a set.
    if (in.count == 0 || in.count > kMostImages || in.index == 0 || in.index > in.count) return NVSDK_NGX_Result_FAIL_InvalidParameter;
    // The render size may be smaller than at creation because the surfaces have the full internal
    // size. The output size must match exactly, as the previous image was made with it.
    if (rw == 0 || rh == 0 || rw > desc_.internalWidth || rh > desc_.internalHeight || ow != desc_.width || oh != desc_.height)
      return NVSDK_NGX_Result_FAIL_InvalidParameter;
    if (!desc_.dynamicResolution && (rw != desc_.internalWidth || rh != desc_.internalHeight))
      return NVSDK_NGX_Result_FAIL_InvalidParameter;
    if (!isTexture(in.backbuffer, ow, oh) || !isTexture(in.output, ow, oh) || !isTexture(in.depth, rw, rh) ||
        !isTexture(in.motion, rw, rh))
      return NVSDK_NGX_Result_FAIL_InvalidParameter;
    if (!std::isfinite(in.motionScaleX) || !std::isfinite(in.motionScaleY)) return NVSDK_NGX_Result_FAIL_InvalidParameter;

    Constants k{};
    k.outputWidth = ow;
    k.outputHeight = oh;
    k.renderWidth = rw;
    k.renderHeight = rh;
    k.motionScaleX = in.motionScaleX;
    k.motionScaleY = in.motionScaleY;
    // Spreads the images evenly between the two real frames: count 3 gives 0.25, 0.5 and 0.75,
    // count 1 gives 0.5. Neither 0 nor 1 is reached.
    k.phase = static_cast<float>(in.index) / static_cast<float>(in.count + 1);
    // The previous image belongs to the same render size; a new size starts again, as a reset does.
    k.usePrevious = kept_ && !in.reset && rw == keptWidth_ && rh == keptHeight_ ? 1u : 0u;
    k.depthInverted = in.depthInverted ? 1u : 0u;
    k.nearPlane = in.nearPlane;
    k.farPlane = in.farPlane;
    // The caller gives a percentage: 40 becomes 0.4 and 250 is capped at 1. Zero, a negative
    // number, NaN or infinity gives the default.
    k.separation = in.separation > 0.0f && std::isfinite(in.separation) ? std::min(in.separation / 100.0f, 1.0f) : kDefaultSeparation;

    // Set 1 with index 2 starts at (1 x 4 + 1) x 10 = slot 50 and has 50 to 59 to itself.
    std::uint32_t slot = (set_ * kMostImages + (in.index - 1)) * kSlotsPerEvaluation;
    ID3D12DescriptorHeap* heaps[] = {heap_.Get()};
    list->SetDescriptorHeaps(1, heaps);
    // The surfaces trade places with each real frame: the one of this frame, and the last frame's.
    ID3D12Resource* surface = surfaces_[set_].Get();
    ID3D12Resource* surfaceBefore = surfaces_[set_ ^ 1u].Get();
    const std::uint32_t g = ngx_fg_passes::kGroupSize;
    // Repeated for each in-between image of a frame, writing the same surface again, so an
    // evaluation needs no result of an earlier one with the same frame.
    const std::uint32_t prepareFirst = slot;
    read(slot++, in.depth);
    read(slot++, in.motion);
    write(slot++, surface);
    // One group covers a band of 16 rows, rounded up so the last partial band is not lost: 1080
    // rows give 1095 / 16 = 68 groups.
    dispatch(list, prepare_, k, prepareFirst, 1, (rh + g - 1) / g);
    const std::uint32_t first = slot;
    read(slot++, in.backbuffer);
    read(slot++, surface);
    read(slot++, previous_.Get());
    read(slot++, surfaceBefore);
    write(slot++, in.output);
    // An output of 1920 x 1080 takes 120 x 68 groups. The barrier at the end of the preparation's
    // dispatch makes the surface ready to be read here.
    dispatch(list, interpolate_, k, first, (ow + g - 1) / g, (oh + g - 1) / g);

    // The last image of the frame: the frame becomes the previous one.
    if (in.index == in.count) {
      // The last two of the ten slots. This pass has to follow the interpolation, which still
      // reads the old previous image that is overwritten here.
      const std::uint32_t keepFirst = slot;
      read(slot++, in.backbuffer);
      write(slot++, previous_.Get());
      dispatch(list, keep_, k, keepFirst, 1, (oh + g - 1) / g);
      kept_ = true;
      keptWidth_ = rw;
      keptHeight_ = rh;
      // Next frame this surface is read as surfaceBefore and the other one is written, with the
      // other half of the heap. The state changes when the commands are recorded, not when they
      // run, so the lists must execute in the order of recording.
      set_ ^= 1u;
    }
    return NVSDK_NGX_Result_Success;
  }

 private:
  struct Pass {
    ComPtr<ID3D12RootSignature> root;
    ComPtr<ID3D12PipelineState> pipeline;
    std::string text;
  };

  bool texture(ComPtr<ID3D12Resource>& out, DXGI_FORMAT format, std::uint32_t w, std::uint32_t h, const char16_t* name) {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC rd = d3d12::texture2DDesc(format, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                                IID_PPV_ARGS(out.ReleaseAndGetAddressOf()))))
      return false;
    out->SetName(name);
    // The size the device reports for the allocation, with its alignment, rather than width x
    // height x texel size.
    memory_ += device_->GetResourceAllocationInfo(0, 1, &rd).SizeInBytes;
    return true;
  }

  // Builds the root signature that dispatch fills: parameter 0 holds the constants at b0 (12
  // words), parameter 1 is one table with the reads from t0 followed by the writes from u0.
  bool pipeline(Pass& pass, const char* kernel, std::uint32_t reads, std::uint32_t writes) {
    // The last value is the offset in the table. With two reads, u0 sits at offset 2, so record
    // must fill its slots with the reads first and then the writes, without a gap.
    D3D12_DESCRIPTOR_RANGE ranges[2] = {{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, reads, 0, 0, 0},
                                        {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, writes, 0, 0, reads}};
    D3D12_ROOT_PARAMETER params[2]{};
    params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    params[0].Constants = {0, 0, ngx_fg_passes::kConstantWords};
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
    v.Format = r->GetDesc().Format;
    v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    v.Texture2D = {0, 1, 0, 0.0f};
    device_->CreateShaderResourceView(r, &v, cpu(slot));
  }
  void write(std::uint32_t slot, ID3D12Resource* r) const {
    D3D12_UNORDERED_ACCESS_VIEW_DESC v{};
    v.Format = r->GetDesc().Format;
    v.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    device_->CreateUnorderedAccessView(r, nullptr, &v, cpu(slot));
  }
  // The root signature is set first, since changing it drops the root arguments bound before.
  // firstSlot is where the pass's reads begin.
  void dispatch(ID3D12GraphicsCommandList* list, const Pass& pass, const Constants& k, std::uint32_t firstSlot,
                std::uint32_t groupsX, std::uint32_t groupsY) const {
    list->SetComputeRootSignature(pass.root.Get());
    list->SetPipelineState(pass.pipeline.Get());
    list->SetComputeRoot32BitConstants(0, ngx_fg_passes::kConstantWords, &k, 0);
    list->SetComputeRootDescriptorTable(1, gpu(firstSlot));
    list->Dispatch(groupsX, groupsY, 1);
    // Without a resource named, the barrier covers all unordered access, so the next pass sees
    // what this one wrote.
    D3D12_RESOURCE_BARRIER uav{};
    uav.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    list->ResourceBarrier(1, &uav);
  }

  ComPtr<ID3D12Device> device_;
  FrameGenerationDescription desc_;
  std::uint64_t memory_ = 0;
  ComPtr<ID3D12Resource> previous_, surfaces_[2];
  Pass prepare_, interpolate_, keep_;
  ComPtr<ID3D12DescriptorHeap> heap_;
  UINT increment_ = 0;
  std::uint32_t set_ = 0;
  // Turns true when the first frame has been kept and stays so; a reset skips the history for its
  // call without clearing this.
  bool kept_ = false;
  std::uint32_t keptWidth_ = 0, keptHeight_ = 0;
};

}  // namespace ngx_frame_generation_local
}  // namespace

// result is set whether or not an effect comes back, with the code of the step that failed in
// build.
std::unique_ptr<FrameGenerationEffect> createFrameGenerationEffect(ID3D12Device* device, const FrameGenerationDescription& d,
                                                                   NVSDK_NGX_Result& result) {
  auto effect = std::make_unique<ngx_frame_generation_local::Interpolation>(device, d);
  result = effect->build();
  if (NVSDK_NGX_FAILED(result)) return nullptr;
  return effect;
}

}  // namespace platform::ngx
