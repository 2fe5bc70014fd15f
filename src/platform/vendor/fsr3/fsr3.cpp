/*
 * Upscales a rendered image to display size over time by recording two compute passes, prepare and
 * accumulate, on the caller's D3D12 command list. The caller fills a backend interface, creates a
 * context from it, dispatches once per frame and destroys the context at the end. The context
 * lives inside a memory block that the caller owns and keeps two copies of the colour and depth
 * history, whose roles swap with each dispatch. Small helpers supply resource descriptions and the
 * jitter sequence that the camera is expected to follow. The description of the last dispatch is
 * shared by all contexts and guarded by a mutex.
 */
#include "platform/vendor/fsr3/fsr3.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "platform/d3d12/com.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/vendor/fsr3/fsr3_passes.h"

namespace {
namespace fsr3_local {

using fsr3_passes::Constants;

// Marks a block that holds a live context. Creation and destruction both zero the block, so the
// mark is there only between the two.
constexpr std::uint32_t kContextMagic = 0x33525346u;  // "FSR3"
constexpr std::size_t kScratchPerContext = 4096;
constexpr std::uint32_t kPassCount = 2;
// The accumulate pass fills all eight slots (two reads, six writes); the prepare pass fills seven.
constexpr std::uint32_t kSlotsPerPass = 8;
// 2 * 2 * 8 = 32 slots: an even frame uses 0 to 15, an odd one 16 to 31. Successive dispatches
// without a reset therefore do not overwrite each other's descriptors.
constexpr std::uint32_t kHeapSlots = 2 * kPassCount * kSlotsPerPass;  // both history parities
// The weight of samples the history keeps at most: about two jitter cycles of the samples near a pixel.
constexpr float kMaxHistoryWeight = 12.0f;

std::mutex gLastDispatchMutex;
FfxFsr3UpscalerDispatchDescription gLastDispatch;

}  // namespace fsr3_local
}  // namespace

// Covers the same six formats as ffxOf, its inverse. A format added to one switch must be added to
// the other, or it turns into unknown on the way back.
DXGI_FORMAT ffxGetDX12FormatFromSurfaceFormat(FfxSurfaceFormat f) {
  switch (f) {
    case FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT: return DXGI_FORMAT_R32G32B32A32_FLOAT;
    case FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT: return DXGI_FORMAT_R16G16B16A16_FLOAT;
    case FFX_SURFACE_FORMAT_R16G16_FLOAT: return DXGI_FORMAT_R16G16_FLOAT;
    case FFX_SURFACE_FORMAT_R32_FLOAT: return DXGI_FORMAT_R32_FLOAT;
    case FFX_SURFACE_FORMAT_R32_UINT: return DXGI_FORMAT_R32_UINT;
    case FFX_SURFACE_FORMAT_R8_UNORM: return DXGI_FORMAT_R8_UNORM;
    default: return DXGI_FORMAT_UNKNOWN;
  }
}

namespace {
namespace fsr3_local {

FfxSurfaceFormat ffxOf(DXGI_FORMAT f) {
  switch (f) {
    case DXGI_FORMAT_R32G32B32A32_FLOAT: return FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT;
    case DXGI_FORMAT_R16G16B16A16_FLOAT: return FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT;
    case DXGI_FORMAT_R16G16_FLOAT: return FFX_SURFACE_FORMAT_R16G16_FLOAT;
    case DXGI_FORMAT_R32_FLOAT: return FFX_SURFACE_FORMAT_R32_FLOAT;
    case DXGI_FORMAT_R32_UINT: return FFX_SURFACE_FORMAT_R32_UINT;
    case DXGI_FORMAT_R8_UNORM: return FFX_SURFACE_FORMAT_R8_UNORM;
    default: return FFX_SURFACE_FORMAT_UNKNOWN;
  }
}

// Built with placement new in the caller's block, so its destructor has to be run by hand to
// release the D3D12 objects it holds.
class Context {
 public:
  std::uint32_t magic = kContextMagic;
  // Set as the last step of build. Dispatch and the shared resource descriptions refuse a context
  // without it; destruction and the memory query accept one.
  bool complete = false;
  FfxFsr3UpscalerContextDescription desc;
  ComPtr<ID3D12Device> device;
  std::array<ComPtr<ID3D12Resource>, 2> colourHistory, depthHistory;
  std::array<ComPtr<ID3D12RootSignature>, kPassCount> roots;
  std::array<ComPtr<ID3D12PipelineState>, kPassCount> pipelines;
  // The pipeline description points into these strings, so they must not change or go away while a
  // pipeline is being created.
  std::array<std::string, kPassCount> kernelTexts;
  ComPtr<ID3D12DescriptorHeap> heap;
  UINT increment = 0;
  std::uint64_t frame = 0;  // dispatches since the last reset
  // The render size of the last dispatch. It keeps its old value after a reset, but is read only
  // when frame is above 0.
  FfxDimensions2D previousRender;
  std::uint64_t memoryBytes = 0;

  explicit Context(const FfxFsr3UpscalerContextDescription& d) : desc(d), device(d.backendInterface.device) {}

  // Text reaches the callback only when the context was created with debug checking; the error
  // codes are returned either way.
  void message(FfxMsgType type, const wchar_t* text) const {
    if (desc.fpMessage && (desc.flags & FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING)) desc.fpMessage(type, text);
  }

  // Makes a texture that starts in the unordered access state and stays there: dispatch binds even
  // the history it reads from as a UAV, so no transitions are needed.
  bool texture(ComPtr<ID3D12Resource>& out, DXGI_FORMAT format, std::uint32_t w, std::uint32_t h, const char16_t* name) {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC rd = d3d12::texture2DDesc(format, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                               IID_PPV_ARGS(out.ReleaseAndGetAddressOf()))))
      return false;
    out->SetName(name);
    // Counts what the device really allocates, alignment included, rather than width times height
    // times texel size. The descriptor heap and the pipelines are not counted.
    memoryBytes += device->GetResourceAllocationInfo(0, 1, &rd).SizeInBytes;
    return true;
  }

  // Builds the root signature and pipeline of one pass: parameter 0 holds the constants at b0,
  // parameter 1 one table of textures. The read and write counts must agree with the slots that
  // dispatch fills.
  bool pipeline(std::uint32_t pass, const char* kernel, std::uint32_t reads, std::uint32_t writes) {
    // Reads come first in the table and writes follow directly. With two reads, the first UAV (u0)
    // is table slot 2, which is why dispatch starts its writes at base + 2 and a + 2.
    D3D12_DESCRIPTOR_RANGE ranges[2] = {{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, reads, 0, 0, 0},
                                        {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, writes, 0, 0, reads}};
    D3D12_ROOT_PARAMETER params[2]{};
    params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    // Root constants count against the 64 words a root signature may hold, and the table takes one
    // more, so Constants cannot grow past 63 words.
    params[0].Constants = {0, 0, fsr3_passes::kConstantWords};
    params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    params[1].DescriptorTable = {2, ranges};
    params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    D3D12_ROOT_SIGNATURE_DESC rootDesc{};
    rootDesc.NumParameters = 2;
    rootDesc.pParameters = params;
    ComPtr<ID3DBlob> blob, error;
    // The second call runs only when serialising succeeded, because blob has no content to read
    // otherwise.
    if (FAILED(D3D12SerializeRootSignature(&rootDesc, D3D_ROOT_SIGNATURE_VERSION_1_0, blob.GetAddressOf(), error.GetAddressOf())) ||
        FAILED(device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_PPV_ARGS(roots[pass].GetAddressOf()))))
      return false;
    // The shader code is a short text that names the kernel's entry, so creating the pipeline
    // needs a device that accepts this form.
    kernelTexts[pass] = std::string("halvane-cpu-kernel 1\nentry ") + kernel + "\n";
    D3D12_COMPUTE_PIPELINE_STATE_DESC pso{};
    pso.pRootSignature = roots[pass].Get();
    pso.CS = {kernelTexts[pass].data(), kernelTexts[pass].size()};
    return SUCCEEDED(device->CreateComputePipelineState(&pso, IID_PPV_ARGS(pipelines[pass].GetAddressOf())));
  }

  // Makes everything a dispatch needs and stops at the first failure, leaving complete false.
  // Colour history has the largest display size and depth history the largest render size, so
  // smaller dispatches need no new textures.
  FfxErrorCode build() {
    const FfxDimensions2D r = desc.maxRenderSize, u = desc.maxUpscaleSize;
    for (int i = 0; i < 2; ++i) {
      if (!texture(colourHistory[i], DXGI_FORMAT_R32G32B32A32_FLOAT, u.width, u.height, u"FSR3_History") ||
          !texture(depthHistory[i], DXGI_FORMAT_R32_FLOAT, r.width, r.height, u"FSR3_DepthHistory")) {
        message(FFX_MESSAGE_TYPE_ERROR, L"history allocation failed");
        return FFX_ERROR_BACKEND_API_ERROR;
      }
    }
    if (!pipeline(0, fsr3_passes::kPrepareKernel, fsr3_passes::kPrepareReads, fsr3_passes::kPrepareWrites) ||
        !pipeline(1, fsr3_passes::kAccumulateKernel, fsr3_passes::kAccumulateReads, fsr3_passes::kAccumulateWrites)) {
      message(FFX_MESSAGE_TYPE_ERROR, L"pipeline creation failed");
      return FFX_ERROR_BACKEND_API_ERROR;
    }
    const D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kHeapSlots, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (FAILED(device->CreateDescriptorHeap(&hd, IID_PPV_ARGS(heap.GetAddressOf())))) return FFX_ERROR_BACKEND_API_ERROR;
    increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    complete = true;
    return FFX_OK;
  }

  // Turns a slot number into an address with the device's own descriptor size. Descriptors are
  // written through the CPU address and bound through the GPU address of the same slot.
  D3D12_CPU_DESCRIPTOR_HANDLE cpu(std::uint32_t slot) const { return {heap->GetCPUDescriptorHandleForHeapStart().ptr + SIZE_T{slot} * increment}; }
  D3D12_GPU_DESCRIPTOR_HANDLE gpu(std::uint32_t slot) const { return {heap->GetGPUDescriptorHandleForHeapStart().ptr + UINT64{slot} * increment}; }

  void read(std::uint32_t slot, ID3D12Resource* r) const {
    D3D12_SHADER_RESOURCE_VIEW_DESC v{};
    // A null resource still gets a descriptor, and D3D12 then needs a format and dimension spelled
    // out. Shaders read zero from it, which lets the reactive mask be left out.
    v.Format = r ? r->GetDesc().Format : DXGI_FORMAT_R8_UNORM;
    v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    v.Texture2D = {0, 1, 0, 0.0f};
    device->CreateShaderResourceView(r, &v, cpu(slot));
  }
  void write(std::uint32_t slot, ID3D12Resource* r) const {
    D3D12_UNORDERED_ACCESS_VIEW_DESC v{};
    // Unlike read, this needs a resource, since the format is taken from it; dispatch rejects
    // missing ones beforehand.
    v.Format = r->GetDesc().Format;
    v.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    v.Texture2D = {0, 0};
    device->CreateUnorderedAccessView(r, nullptr, &v, cpu(slot));
  }
};

// Finds the context in a block, or null when the mark is absent, as after destruction. The mark is
// read from raw memory, so a block that was never created should be zeroed before it is passed in.
Context* contextOf(FfxFsr3UpscalerContext* block) {
  if (!block) return nullptr;
  auto* c = reinterpret_cast<Context*>(block->data);
  return c->magic == kContextMagic ? c : nullptr;
}

// Adding members to Context can break this; the block type then has to grow with it.
static_assert(sizeof(Context) <= sizeof(FfxFsr3UpscalerContext), "the context must fit the caller's block");
static_assert(alignof(Context) <= alignof(FfxFsr3UpscalerContext));

ID3D12Resource* d3d(const FfxResource& r) { return static_cast<ID3D12Resource*>(r.resource); }

// Larger textures pass, so a caller can render into part of a texture. The format is not looked
// at.
bool covers(ID3D12Resource* r, std::uint32_t w, std::uint32_t h) {
  const D3D12_RESOURCE_DESC d = r->GetDesc();
  return d.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D && d.Width >= w && d.Height >= h;
}

// Mirrors the digits of index behind the point, giving a value from 0 up to but not including 1.
// Index 6 in base 2 is 110: the digits 0, 1, 1 add 0, 0.25 and 0.125, so the result is 0.375.
// Index 0 gives 0, and base must be at least 2 for the loop to end.
double halton(std::int32_t index, std::int32_t base) {
  double f = 1.0, result = 0.0;
  for (std::int32_t i = index; i > 0; i /= base) {
    f /= base;
    result += f * (i % base);
  }
  return result;
}

}  // namespace fsr3_local
}  // namespace

// Zero contexts count as one, so 0 and 1 both give 4096 bytes, and 3 gives 12288.
std::size_t ffxGetScratchMemorySizeDX12(std::size_t maxContexts) { return fsr3_local::kScratchPerContext * std::max<std::size_t>(maxContexts, 1); }

FfxErrorCode ffxGetInterfaceDX12(FfxInterface* backendInterface, ID3D12Device* device, void* scratchBuffer,
                                 std::size_t scratchBufferSize, std::size_t maxContexts) {
  if (!backendInterface || !device || !scratchBuffer) return FFX_ERROR_INVALID_POINTER;
  // Zero contexts are an error here, although the size function accepts them.
  if (maxContexts == 0 || scratchBufferSize < ffxGetScratchMemorySizeDX12(maxContexts)) return FFX_ERROR_INVALID_SIZE;
  // Clears the whole buffer at its given size, not just the part that is required.
  std::memset(scratchBuffer, 0, scratchBufferSize);
  *backendInterface = {device, scratchBuffer, scratchBufferSize, maxContexts};
  return FFX_OK;
}

FfxCommandList ffxGetCommandListDX12(ID3D12GraphicsCommandList* list) { return list; }

FfxResource ffxGetResourceDX12(ID3D12Resource* resource, FfxResourceDescription description, const wchar_t* name,
                               FfxResourceStates state) {
  FfxResource r;
  r.resource = resource;
  r.description = description;
  r.state = state;
  // Cuts long names and never writes the last element, which keeps the value the default gave it.
  if (name) std::wcsncpy(r.name, name, std::size(r.name) - 1);
  return r;
}

FfxResourceDescription ffxGetResourceDescriptionDX12(ID3D12Resource* resource, FfxResourceUsage usage) {
  FfxResourceDescription d;
  if (!resource) return d;
  const D3D12_RESOURCE_DESC rd = resource->GetDesc();
  d.format = fsr3_local::ffxOf(rd.Format);
  d.width = static_cast<std::uint32_t>(rd.Width);
  d.height = rd.Height;
  d.usage = usage;
  return d;
}

// Arguments are checked before the block is touched, so a refused call leaves it as it was. An
// error from build is different: the block then holds a context that still has to be destroyed.
FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* context, const FfxFsr3UpscalerContextDescription* description) {
  if (!context || !description) return FFX_ERROR_INVALID_POINTER;
  const FfxInterface& backend = description->backendInterface;
  if (!backend.device || !backend.scratchBuffer || backend.scratchBufferSize < ffxGetScratchMemorySizeDX12(1))
    return FFX_ERROR_INCOMPLETE_INTERFACE;
  const FfxDimensions2D r = description->maxRenderSize, u = description->maxUpscaleSize;
  // 16384 is the largest side of a D3D12 2D texture.
  if (r.width == 0 || r.height == 0 || u.width == 0 || u.height == 0 || r.width > 16384 || r.height > 16384 || u.width > 16384 ||
      u.height > 16384)
    return FFX_ERROR_INVALID_ARGUMENT;
  if (description->flags & FFX_FSR3UPSCALER_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS) return FFX_ERROR_INVALID_ARGUMENT;
  if (FAILED(backend.device->GetDeviceRemovedReason())) return FFX_ERROR_NULL_DEVICE;
  // This wipes the block without releasing anything, so a context already living there must be
  // destroyed first.
  std::memset(context, 0, sizeof(*context));
  // The context stays in the block even when building it fails part way: destroying it releases what
  // was made.
  fsr3_local::Context* c = new (context->data) fsr3_local::Context(*description);
  return c->build();
}

// Describes the three textures that the caller has to make and pass to every dispatch. They have
// the largest render size, so they also cover smaller frames.
FfxErrorCode ffxFsr3UpscalerGetSharedResourceDescriptions(FfxFsr3UpscalerContext* context,
                                                          FfxFsr3UpscalerSharedResourceDescriptions* descriptions) {
  fsr3_local::Context* c = fsr3_local::contextOf(context);
  if (!c || !descriptions) return FFX_ERROR_INVALID_POINTER;
  if (!c->complete) return FFX_ERROR_INVALID_ARGUMENT;
  const FfxDimensions2D r = c->desc.maxRenderSize;
  descriptions->dilatedDepth = {{FFX_SURFACE_FORMAT_R32_FLOAT, r.width, r.height, FFX_RESOURCE_USAGE_UAV},
                                FFX_RESOURCE_STATE_UNORDERED_ACCESS, L"FSR3_DilatedDepth"};
  descriptions->dilatedMotionVectors = {{FFX_SURFACE_FORMAT_R16G16_FLOAT, r.width, r.height, FFX_RESOURCE_USAGE_UAV},
                                        FFX_RESOURCE_STATE_UNORDERED_ACCESS, L"FSR3_DilatedVelocity"};
  descriptions->reconstructedPrevNearestDepth = {{FFX_SURFACE_FORMAT_R32_FLOAT, r.width, r.height, FFX_RESOURCE_USAGE_UAV},
                                                 FFX_RESOURCE_STATE_UNORDERED_ACCESS, L"FSR3_ReconstructedPrevNearestDepth"};
  return FFX_OK;
}

// Only records commands; the GPU works when the caller executes the list. All checks come before
// the first change, so a refused dispatch leaves context and list alone. No transitions are
// recorded: inputs must arrive readable by shaders and outputs in the unordered access state. The
// list's descriptor heap, compute root signature and pipeline are replaced, so the caller must set
// its own again.
FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext* context, const FfxFsr3UpscalerDispatchDescription* d) {
  fsr3_local::Context* c = fsr3_local::contextOf(context);
  if (!c || !d || !d->commandList) return FFX_ERROR_INVALID_POINTER;
  if (!c->complete) return FFX_ERROR_INVALID_ARGUMENT;
  ID3D12Resource* colour = fsr3_local::d3d(d->color);
  ID3D12Resource* depth = fsr3_local::d3d(d->depth);
  ID3D12Resource* motion = fsr3_local::d3d(d->motionVectors);
  ID3D12Resource* output = fsr3_local::d3d(d->output);
  ID3D12Resource* dilatedDepth = fsr3_local::d3d(d->dilatedDepth);
  ID3D12Resource* dilatedMotion = fsr3_local::d3d(d->dilatedMotionVectors);
  ID3D12Resource* previousDepth = fsr3_local::d3d(d->reconstructedPrevNearestDepth);
  // The reactive mask is missing from this test on purpose of being optional: a null one is bound
  // as an empty descriptor.
  if (!colour || !depth || !motion || !output || !dilatedDepth || !dilatedMotion || !previousDepth) {
    c->message(FFX_MESSAGE_TYPE_ERROR, L"a required resource is missing");
    return FFX_ERROR_INVALID_POINTER;
  }
  const FfxDimensions2D render = d->renderSize, display = d->upscaleSize;
  const FfxDimensions2D maxRender = c->desc.maxRenderSize, maxDisplay = c->desc.maxUpscaleSize;
  if (render.width == 0 || render.height == 0 || render.width > maxRender.width || render.height > maxRender.height ||
      display.width == 0 || display.height == 0 || display.width > maxDisplay.width || display.height > maxDisplay.height)
    return FFX_ERROR_OUT_OF_RANGE;
  if (!fsr3_local::covers(colour, render.width, render.height) || !fsr3_local::covers(depth, render.width, render.height) ||
      !fsr3_local::covers(motion, render.width, render.height) || !fsr3_local::covers(output, display.width, display.height) ||
      !fsr3_local::covers(dilatedDepth, render.width, render.height) || !fsr3_local::covers(dilatedMotion, render.width, render.height) ||
      !fsr3_local::covers(previousDepth, render.width, render.height)) {
    c->message(FFX_MESSAGE_TYPE_ERROR, L"a resource is smaller than the sizes of the dispatch");
    return FFX_ERROR_INVALID_SIZE;
  }
  const float floats[] = {d->jitterOffset.x, d->jitterOffset.y, d->motionVectorScale.x, d->motionVectorScale.y, d->cameraNear, d->cameraFar};
  for (float f : floats) {
    // Only NaN is refused; an infinite far plane passes.
    if (std::isnan(f)) return FFX_ERROR_INVALID_ARGUMENT;
  }
  // Frame 0 marks the history as invalid, uses the current size as the previous one and starts
  // again with the even textures and slots.
  if (d->reset) c->frame = 0;
  fsr3_passes::Constants k{};
  k.renderWidth = render.width;
  k.renderHeight = render.height;
  k.displayWidth = display.width;
  k.displayHeight = display.height;
  k.previousRenderWidth = c->frame ? c->previousRender.width : render.width;
  k.previousRenderHeight = c->frame ? c->previousRender.height : render.height;
  k.jitterX = d->jitterOffset.x;
  k.jitterY = d->jitterOffset.y;
  k.motionScaleX = d->motionVectorScale.x;
  k.motionScaleY = d->motionVectorScale.y;
  // The planes may come in either order: near 1000 and far 0.1 become 0.1 and 1000. A negative
  // near plane becomes 0. The direction of depth travels separately in depthInverted.
  k.nearPlane = std::max(0.0f, std::min(d->cameraNear, d->cameraFar));
  k.farPlane = std::max(d->cameraNear, d->cameraFar);
  k.depthInverted = (c->desc.flags & FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED) ? 1u : 0u;
  k.historyValid = c->frame > 0 ? 1u : 0u;
  // Zero, negative and NaN values all fail the comparison and become 1.
  k.preExposure = d->preExposure > 0.0f ? d->preExposure : 1.0f;
  k.maxHistoryWeight = fsr3_local::kMaxHistoryWeight;

  auto* list = static_cast<ID3D12GraphicsCommandList*>(d->commandList);
  // The lowest bit of the frame count picks the history to write. For frame 5, now is 1 and before
  // is 0, so base is 16 and the accumulate pass starts at slot 24.
  const std::uint32_t now = static_cast<std::uint32_t>(c->frame & 1), before = now ^ 1u;
  const std::uint32_t base = now * fsr3_local::kPassCount * fsr3_local::kSlotsPerPass;
  ID3D12DescriptorHeap* heaps[] = {c->heap.Get()};
  list->SetDescriptorHeaps(1, heaps);
  D3D12_RESOURCE_BARRIER uav{};
  uav.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  // A barrier without a resource makes later unordered accesses wait for all earlier ones, so one
  // barrier serves every texture of a pass.
  uav.UAV.pResource = nullptr;

  // prepare
  c->read(base + 0, depth);
  c->read(base + 1, motion);
  c->write(base + 2, dilatedDepth);
  c->write(base + 3, dilatedMotion);
  c->write(base + 4, previousDepth);
  c->write(base + 5, c->depthHistory[now].Get());
  c->write(base + 6, c->depthHistory[before].Get());
  list->SetComputeRootSignature(c->roots[0].Get());
  list->SetPipelineState(c->pipelines[0].Get());
  // The values are copied into the command list here, so k may be a local variable.
  list->SetComputeRoot32BitConstants(0, fsr3_passes::kConstantWords, &k, 0);
  list->SetComputeRootDescriptorTable(1, c->gpu(base));
  // Rounds up so that a partly filled group at the edge still runs: with groups of 8, a width of
  // 1081 takes 136 groups.
  const auto groups = [](std::uint32_t n) { return (n + fsr3_passes::kGroupSize - 1) / fsr3_passes::kGroupSize; };
  list->Dispatch(groups(render.width), groups(render.height), 1);
  // The accumulate pass binds the dilated and previous depth textures that the prepare pass was
  // given to write, so it has to wait for them.
  list->ResourceBarrier(1, &uav);

  // accumulate
  const std::uint32_t a = base + fsr3_local::kSlotsPerPass;
  c->read(a + 0, colour);
  c->read(a + 1, fsr3_local::d3d(d->reactive));
  c->write(a + 2, dilatedDepth);
  c->write(a + 3, dilatedMotion);
  c->write(a + 4, previousDepth);
  // The history order is reversed from the prepare pass: here the previous one comes first and the
  // current one second, while the depth histories above go current, then previous.
  c->write(a + 5, c->colourHistory[before].Get());
  c->write(a + 6, c->colourHistory[now].Get());
  c->write(a + 7, output);
  list->SetComputeRootSignature(c->roots[1].Get());
  list->SetPipelineState(c->pipelines[1].Get());
  list->SetComputeRoot32BitConstants(0, fsr3_passes::kConstantWords, &k, 0);
  list->SetComputeRootDescriptorTable(1, c->gpu(a));
  // This pass runs over the display size, the prepare pass over the render size.
  list->Dispatch(groups(display.width), groups(display.height), 1);
  list->ResourceBarrier(1, &uav);

  // History moves on when the commands are recorded, not when they run. Lists must therefore be
  // executed, and in recording order, or the next dispatch counts on a history that was not
  // written.
  c->previousRender = render;
  ++c->frame;
  // The lock covers only the shared copy. The context has no lock of its own, so calls on one
  // context must not overlap.
  std::lock_guard lock(fsr3_local::gLastDispatchMutex);
  fsr3_local::gLastDispatch = *d;
  return FFX_OK;
}

FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext* context, FfxEffectMemoryUsage* usage) {
  fsr3_local::Context* c = fsr3_local::contextOf(context);
  if (!c || !usage) return FFX_ERROR_INVALID_POINTER;
  usage->totalUsageInBytes = c->memoryBytes;
  // Both histories have to survive from one frame to the next, so none of this memory can be lent
  // out in between.
  usage->aliasableUsageInBytes = 0;
  return FFX_OK;
}

FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* context) {
  fsr3_local::Context* c = fsr3_local::contextOf(context);
  if (!c) return FFX_ERROR_INVALID_POINTER;
  // Drops the context's references to its textures, heap and pipelines, so the GPU must have
  // finished every list that uses them.
  c->~Context();
  // Clearing the mark makes a second destroy return an error instead of releasing everything
  // twice.
  std::memset(context, 0, sizeof(*context));
  return FFX_OK;
}

// Eight phases per display pixel area, scaled by the square of the width ratio: 1280 to 1920 gives
// 8 * 2.25 = 18, and equal widths give 8. Widths of zero or less give 1.
std::int32_t ffxFsr3UpscalerGetJitterPhaseCount(std::int32_t renderWidth, std::int32_t displayWidth) {
  if (renderWidth <= 0 || displayWidth <= 0) return 1;
  const double ratio = static_cast<double>(displayWidth) / renderWidth;
  return std::max<std::int32_t>(1, static_cast<std::int32_t>(std::ceil(8.0 * ratio * ratio)));
}

FfxErrorCode ffxFsr3UpscalerGetJitterOffset(float* outX, float* outY, std::int32_t index, std::int32_t phaseCount) {
  if (!outX || !outY) return FFX_ERROR_INVALID_POINTER;
  if (phaseCount <= 0) return FFX_ERROR_INVALID_ARGUMENT;
  // Wraps any index, negative ones too, into 1 to phaseCount: with 8 phases, index -1 becomes 8
  // and index 8 becomes 1. Starting at 1 skips Halton index 0, which would put the sample at the
  // corner (-0.5, -0.5). Index 0 gives about (0, -0.167).
  const std::int32_t i = ((index % phaseCount) + phaseCount) % phaseCount + 1;
  *outX = static_cast<float>(fsr3_local::halton(i, 2) - 0.5);
  *outY = static_cast<float>(fsr3_local::halton(i, 3) - 0.5);
  return FFX_OK;
}

// Returns a copy made under the lock, so a dispatch on another thread cannot change it midway.
// Before the first dispatch it is a default description.
FfxFsr3UpscalerDispatchDescription ffxFsr3UpscalerLastDispatchForTesting() {
  std::lock_guard lock(fsr3_local::gLastDispatchMutex);
  return fsr3_local::gLastDispatch;
}
