/*
 * Wraps one FSR 3 upscaler context on Direct3D 12, together with the scratch memory and the three
 * shared textures it works with. The sizing helpers turn an output size into the largest render
 * size and the feature switches, and create() builds the context from them. After that, dispatch()
 * checks each frame's parameters against those sizes and records the upscale into the caller's
 * command list. create() starts with destroy(), so one object can be built again for another size.
 * Failures of create() and dispatch() are thrown as runtime errors, while a failed memory query
 * reads as 0.
 */
#include "denoise/fsr_upscaler.h"

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/vendor/fsr3/fsr3.h"

namespace {
namespace fsr_upscaler_local {

std::string ffxFailure(const char* call, FfxErrorCode code) {
  char text[160];
  std::snprintf(text, sizeof(text), "%s failed (FfxErrorCode 0x%08x)", call, static_cast<unsigned>(code));
  return text;
}

void check(FfxErrorCode code, const char* call) {
  if (code != FFX_OK) throw std::runtime_error(ffxFailure(call, code));
}

// Passed to FSR only when debugChecking is on. The log line is narrow text, so each character
// outside ASCII becomes a question mark; a null message leaves just the prefix.
void onMessage(FfxMsgType type, const wchar_t* message) {
  std::string line = type == FFX_MESSAGE_TYPE_WARNING ? "[FSR warning] " : "[FSR error] ";
  for (const wchar_t* p = message; p && *p; ++p) line.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  // No debugger listens here: the standard error stream carries the line.
  platform::writeErrorLine(line);
}

// The removed reason is a success code for as long as the device works, so a failure code means it
// is lost.
bool deviceRemoved(ID3D12Device* device) { return FAILED(device->GetDeviceRemovedReason()); }

// The state has to be the one the resource is in when the list reaches the dispatch, because FSR
// starts its own barriers from it. This call does not transition anything.
FfxResource describe(ID3D12Resource* r, const wchar_t* name, FfxResourceStates state, FfxResourceUsage usage) {
  return ffxGetResourceDX12(r, ffxGetResourceDescriptionDX12(r, usage), name, state);
}

}  // namespace fsr_upscaler_local
}  // namespace

// Takes 181/256 of the output, about 0.707, and rounds up to a multiple of 8. For 1920: 1357 after
// the division, 1364 with the 7 added, 1360 after masking; 1080 gives 768. The product is formed
// in 64 bits so that a large dimension cannot overflow. An output of 1 gives 0, which create()
// rejects.
std::uint32_t fsrMaxRenderDimension(std::uint32_t outputDimension) {
  return static_cast<std::uint32_t>((std::uint64_t{outputDimension} * 181 / 256 + 7) & ~std::uint64_t{7});
}

// The depth switches set here decide how dispatch() passes the camera planes, so a caller that
// changes them also changes the meaning of near and far.
FsrUpscalerDesc fsrOutputDesc(std::uint32_t outputWidth, std::uint32_t outputHeight) {
  FsrUpscalerDesc d;
  d.maxRenderWidth = fsrMaxRenderDimension(outputWidth);
  d.maxRenderHeight = fsrMaxRenderDimension(outputHeight);
  d.displayWidth = outputWidth;
  d.displayHeight = outputHeight;
  d.highDynamicRange = d.depthInverted = d.depthInfinite = d.autoExposure = d.dynamicResolution = true;
  return d;
}

std::int32_t fsrJitterPhaseCount(std::uint32_t renderWidth, std::uint32_t displayWidth) {
  return ffxFsr3UpscalerGetJitterPhaseCount(static_cast<std::int32_t>(renderWidth), static_cast<std::int32_t>(displayWidth));
}

// Zeroed storage is the same empty state that destroy() leaves behind.
FsrUpscaler::FsrUpscaler() : context_(std::make_unique<FfxFsr3UpscalerContext>()) { std::memset(context_.get(), 0, sizeof(*context_)); }

FsrUpscaler::~FsrUpscaler() { destroy(); }

// Whatever the object held is released first, even if the new parameters are then rejected. The
// GPU must therefore be done with the old context before this is called again.
void FsrUpscaler::create(ID3D12Device* device, const FsrUpscalerDesc& desc) {
  destroy();
  if (!device) throw std::runtime_error("FSR: null device");
  if (fsr_upscaler_local::deviceRemoved(device)) throw std::runtime_error("FSR: GPU device removed");
  // The maximum render size may equal the display size but not exceed it in either direction.
  if (desc.maxRenderWidth == 0 || desc.maxRenderHeight == 0 || desc.displayWidth == 0 || desc.displayHeight == 0 ||
      desc.displayWidth < desc.maxRenderWidth || desc.displayHeight < desc.maxRenderHeight)
    throw std::runtime_error("FSR: invalid render/display size");
  device_ = device;
  desc_ = desc;
  // The FSR backend lives in this buffer for the whole life of the context, so it must not be
  // resized or freed before the context is destroyed. The 1 is the number of contexts and has to
  // match the one given to ffxGetInterfaceDX12.
  scratch_.assign(ffxGetScratchMemorySizeDX12(1), 0);
  FfxFsr3UpscalerContextDescription cd;
  fsr_upscaler_local::check(ffxGetInterfaceDX12(&cd.backendInterface, device, scratch_.data(), scratch_.size(), 1),
                            "ffxGetInterfaceDX12");
  const struct {
    bool on;
    std::uint32_t flag;
  } switches[] = {{desc.highDynamicRange, FFX_FSR3UPSCALER_ENABLE_HIGH_DYNAMIC_RANGE},
                  {desc.depthInverted, FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED},
                  {desc.depthInfinite, FFX_FSR3UPSCALER_ENABLE_DEPTH_INFINITE},
                  {desc.autoExposure, FFX_FSR3UPSCALER_ENABLE_AUTO_EXPOSURE},
                  {desc.dynamicResolution, FFX_FSR3UPSCALER_ENABLE_DYNAMIC_RESOLUTION},
                  {desc.debugChecking, FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING}};
  for (const auto& s : switches) {
    if (s.on) cd.flags |= s.flag;
  }
  cd.maxRenderSize = {desc.maxRenderWidth, desc.maxRenderHeight};
  cd.maxUpscaleSize = {desc.displayWidth, desc.displayHeight};
  if (desc.debugChecking) cd.fpMessage = fsr_upscaler_local::onMessage;
  const FfxErrorCode code = ffxFsr3UpscalerContextCreate(context_.get(), &cd);
  if (code != FFX_OK) {
    char line[128];
    std::snprintf(line, sizeof(line), "FSR create failed (FfxErrorCode 0x%08x, device %s)", static_cast<unsigned>(code),
                  fsr_upscaler_local::deviceRemoved(device) ? "removed" : "ok");
    platform::writeLogLine(line);
    const auto u = static_cast<std::uint32_t>(code);
    // For codes other than these four, the partly built context is destroyed, and that has to
    // happen before the memory is zeroed, since zeroing wipes the handles it needs. Both flags are
    // still false here, so destroy() will not release it a second time.
    if (u != 0x80000000u && u != 0x80000008u && u != 0x8000000Au && u != 0x8000000Fu) {
      ffxFsr3UpscalerContextDestroy(context_.get());
      platform::writeLogLine("FSR partial context released=1");
    }
    std::memset(context_.get(), 0, sizeof(*context_));
    throw std::runtime_error(fsr_upscaler_local::ffxFailure("ffxFsr3UpscalerContextCreate", code));
  }
  created_ = true;
  // Set before the shared textures are made: if one of those steps throws, destroy() still knows
  // there is a context to release.
  contextLives_ = true;
  FfxFsr3UpscalerSharedResourceDescriptions shared;
  fsr_upscaler_local::check(ffxFsr3UpscalerGetSharedResourceDescriptions(context_.get(), &shared),
                            "ffxFsr3UpscalerGetSharedResourceDescriptions");
  // Makes one texture with the format and size FSR asks for. It starts in the unordered access
  // state because dispatch() declares these textures in that state every frame.
  const auto make = [&](const FfxCreateResourceDescription& d, ComPtr<ID3D12Resource>& out) {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC rd = d3d12::texture2DDesc(ffxGetDX12FormatFromSurfaceFormat(d.resourceDescription.format),
                                                        d.resourceDescription.width, d.resourceDescription.height, 1, 1,
                                                        D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                               IID_PPV_ARGS(out.ReleaseAndGetAddressOf()))))
      throw std::runtime_error("FSR: shared resource allocation failed");
    // SetName takes 16-bit characters here, so the name is copied unit by unit; a null name gives
    // an empty one.
    std::u16string name;
    for (const wchar_t* p = d.name; p && *p; ++p) name.push_back(static_cast<char16_t>(*p));
    out->SetName(name.c_str());
  };
  make(shared.dilatedDepth, dilatedDepth_);
  make(shared.dilatedMotionVectors, dilatedMotion_);
  make(shared.reconstructedPrevNearestDepth, previousDepth_);
}

// Color, depth, motion and output are required. Exposure, the reactive mask and the transparency
// mask are not checked and may be left out. The inputs must be readable by compute shaders and the
// output writable when the list runs.
void FsrUpscaler::dispatch(ID3D12GraphicsCommandList* list, const FsrUpscaleParams& p) {
  if (!created_) throw std::runtime_error("FSR: dispatch before create");
  if (!list || !p.color || !p.depth || !p.motionVectors || !p.output) throw std::runtime_error("FSR: missing color/depth/motion/output");
  // The render size may change from frame to frame up to the maximum given to create(). For a
  // 1920x1080 output from fsrOutputDesc that is 1360x768, so a width of 1361 throws.
  if (p.renderWidth == 0 || p.renderHeight == 0 || p.renderWidth > desc_.maxRenderWidth || p.renderHeight > desc_.maxRenderHeight)
    throw std::runtime_error("FSR: render size outside the context's maximum");
  FfxFsr3UpscalerDispatchDescription d;
  d.commandList = ffxGetCommandListDX12(list);
  constexpr auto kRead = FFX_RESOURCE_STATE_COMPUTE_READ;
  constexpr auto kWrite = FFX_RESOURCE_STATE_UNORDERED_ACCESS;
  d.color = fsr_upscaler_local::describe(p.color, L"FSR_Color", kRead, FFX_RESOURCE_USAGE_READ_ONLY);
  d.depth = fsr_upscaler_local::describe(p.depth, L"FSR_Depth", kRead, FFX_RESOURCE_USAGE_READ_ONLY);
  d.motionVectors =
      fsr_upscaler_local::describe(p.motionVectors, L"FSR_MotionVectors", kRead, FFX_RESOURCE_USAGE_READ_ONLY);
  d.exposure = fsr_upscaler_local::describe(p.exposure, L"FSR_Exposure", kRead, FFX_RESOURCE_USAGE_READ_ONLY);
  d.reactive = fsr_upscaler_local::describe(p.reactiveMask, L"FSR_Reactive", kRead, FFX_RESOURCE_USAGE_READ_ONLY);
  d.transparencyAndComposition = fsr_upscaler_local::describe(p.transparencyAndComposition, L"FSR_Transparency", kRead,
                                                              FFX_RESOURCE_USAGE_READ_ONLY);
  d.output = fsr_upscaler_local::describe(p.output, L"FSR_Output", kWrite, FFX_RESOURCE_USAGE_UAV);
  d.dilatedDepth =
      fsr_upscaler_local::describe(dilatedDepth_.Get(), L"FSR_DilatedDepth", kWrite, FFX_RESOURCE_USAGE_UAV);
  d.dilatedMotionVectors =
      fsr_upscaler_local::describe(dilatedMotion_.Get(), L"FSR_DilatedMotionVectors", kWrite, FFX_RESOURCE_USAGE_UAV);
  d.reconstructedPrevNearestDepth = fsr_upscaler_local::describe(
      previousDepth_.Get(), L"FSR_ReconstructedPrevNearestDepth", kWrite, FFX_RESOURCE_USAGE_UAV);
  d.jitterOffset = {p.jitterX, p.jitterY};
  d.motionVectorScale = {p.motionVectorScaleX, p.motionVectorScaleY};
  d.renderSize = {p.renderWidth, p.renderHeight};
  d.upscaleSize = {desc_.displayWidth, desc_.displayHeight};
  d.enableSharpening = p.sharpening;
  d.sharpness = p.sharpness;
  d.frameTimeDelta = p.frameTimeDelta;
  // Zero, negative and NaN values all fail the comparison and become 1.
  d.preExposure = p.preExposure > 0.0f ? p.preExposure : 1.0f;
  d.reset = p.reset;
  d.cameraFovAngleVertical = p.verticalFov;
  d.viewSpaceToMetersFactor = p.viewSpaceToMetersFactor;
  d.flags = 0;
  // Infinite depth replaces the far plane first, then inverted depth swaps the two. With both on,
  // near 0.1 and far 1e30 reach FSR as near FLT_MAX and far 0.1. The order matters: swapping first
  // would overwrite the 0.1 instead.
  float nearValue = p.cameraNear, farValue = p.cameraFar;
  if (desc_.depthInfinite) farValue = FLT_MAX;
  if (desc_.depthInverted) std::swap(nearValue, farValue);
  d.cameraNear = nearValue;
  d.cameraFar = farValue;
  fsr_upscaler_local::check(ffxFsr3UpscalerContextDispatch(context_.get(), &d), "ffxFsr3UpscalerContextDispatch");
}

// Needs no context, so the jitter can be chosen before the frame's dispatch. Throws when FSR
// refuses the index or the phase count.
void FsrUpscaler::jitterOffset(std::int32_t index, std::int32_t phaseCount, float& x, float& y) {
  fsr_upscaler_local::check(ffxFsr3UpscalerGetJitterOffset(&x, &y, index, phaseCount),
                            "ffxFsr3UpscalerGetJitterOffset");
}

// 0 stands for no context as well as for a failed query, so it cannot be used to tell whether a
// context exists.
std::uint64_t FsrUpscaler::memoryBytes() const {
  if (!created_) return 0;
  FfxEffectMemoryUsage usage;
  if (ffxFsr3UpscalerContextGetGpuMemoryUsage(context_.get(), &usage) != FFX_OK) return 0;
  return usage.totalUsageInBytes;
}

// The context goes first because its destruction still uses the backend in scratch_. A repeated
// call finds contextLives_ false and just clears what is already empty.
void FsrUpscaler::destroy() {
  if (contextLives_) ffxFsr3UpscalerContextDestroy(context_.get());
  contextLives_ = false;
  created_ = false;
  std::memset(context_.get(), 0, sizeof(*context_));
  scratch_.clear();
  // clear() alone keeps the capacity; this asks for the memory itself to be given back.
  scratch_.shrink_to_fit();
  dilatedDepth_ = nullptr;
  dilatedMotion_ = nullptr;
  previousDepth_ = nullptr;
}

// The deleter that FsrUpscalerPtr is given. The destructor calls destroy() again, which then finds
// no context left.
void deleteFsrUpscaler(FsrUpscaler* upscaler) {
  if (!upscaler) return;
  upscaler->destroy();
  delete upscaler;
}
