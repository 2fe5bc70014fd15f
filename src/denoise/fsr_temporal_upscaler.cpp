// The temporal form of the renderer's upscaler: the FSR 3 context with its four input textures, the
// output texture and their views, the input and display kernels, the background rebuild after a standby
// release and the jitter sequence.

#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "denoise/denoiser_resources.h"
#include "denoise/upscaler.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/text.h"

namespace {
namespace fsr_temporal_upscaler_local {

// 1 << 20 is 1048576 bytes, the limit build() passes to readFile for fsr-inputs.dxil.
constexpr std::uint64_t kMaxKernelBytes = 1 << 20;
// The order is color, depth, motion, reactive mask. record() hands inputs_[0] to inputs_[3] to the
// upscaler by position, so the formats, names and view slots have to change together.
constexpr std::size_t kInputCount = 4;
// The inputs' formats, in their order and view slots from kFsrFirstInputSlot.
constexpr DXGI_FORMAT kInputFormats[kInputCount] = {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R32_FLOAT,
                                                    DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R8_UNORM};
constexpr const char* kInputNames[kInputCount] = {"fsrColor", "fsrDepth", "fsrMotion", "fsrReactive"};

// Rounds up so that a partly covered 8-pixel block at the edge still gets a group: 1920 pixels
// give 240 groups, 1921 give 241.
std::uint32_t groupsOf(std::uint32_t pixels) { return (pixels + 7) / 8; }

// The smart pointer owns the object before create() runs, so when create() throws,
// deleteFsrUpscaler frees whatever was made so far. It works from its arguments alone, which lets
// build() run it either directly or on the rebuild task.
FsrUpscalerPtr createContext(ID3D12Device* device, const FsrUpscalerDesc& desc) {
  FsrUpscalerPtr upscaler(new FsrUpscaler, &deleteFsrUpscaler);
  upscaler->create(device, desc);
  return upscaler;
}

// The root signature of "fsr-inputs": 40 constants at b0, a root view at t0, a table of four UAVs
// from u0.
ComPtr<ID3D12RootSignature> makeInputsRoot(ID3D12Device* device) {
  D3D12_DESCRIPTOR_RANGE range{D3D12_DESCRIPTOR_RANGE_TYPE_UAV, kernels::kFsrInputCount, 0, 0, 0};
  D3D12_ROOT_PARAMETER parameters[3]{};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[0].Constants = {0, 0, kernels::kFsrInputConstantWords};
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
  parameters[1].Descriptor = {0, 0};
  parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  // The table holds a pointer to the local range, so the root signature has to be made before this
  // function returns.
  parameters[2].DescriptorTable = {1, &range};
  return denoiser_resources::makeRootSignature(device, parameters, 3, "FSR inputs root signature", "FSR inputs root");
}

using denoiser_resources::transition;

class FsrTemporalUpscaler final : public Upscaler {
 public:
  // Besides answering, this drops a context made for another output size, so the next build()
  // makes a new one. The context is destroyed at once, so the GPU must have finished the work that
  // uses it.
  bool readyFor(std::uint32_t width, std::uint32_t height) override {
    if (!context_ || !context_->isCreated()) return false;
    if (context_->desc().displayWidth == width && context_->desc().displayHeight == height) return true;
    context_.reset();
    return false;
  }
  bool failed() const override { return failed_; }
  bool inStandby() const override { return standby_; }
  bool exists() const override { return exists_; }
  const FsrUpscaler* context() const override { return context_.get(); }
  std::uint64_t memoryBytes() const override { return context_ ? context_->memoryBytes() : 0; }
  ID3D12Resource* input(std::size_t index) const override { return index < kInputCount ? inputs_[index].Get() : nullptr; }

  ID3D12Resource* output() const override { return output_.Get(); }
  void keepOutput(ComPtr<ID3D12Resource> texture) override { output_ = std::move(texture); }
  ID3D12PipelineState* displayPipeline() const override { return displayPipeline_.Get(); }
  void keepDisplayPipeline(ComPtr<ID3D12PipelineState> pipeline) override { displayPipeline_ = std::move(pipeline); }

  bool build(const UpscalerSetup& setup, std::uint32_t outW, std::uint32_t outH, FsrUpscalerPtr taken) override;
  void joinFinishedRebuild() override;
  void releaseForStandby(ID3D12Device* device, FsrUpscalerPtr held,
                         const std::function<void(std::uint32_t, DXGI_FORMAT)>& clearView) override;

  // Gives the next offset of a repeating sequence and keeps it in jitter_, where record() reads
  // it, so it has to run before record() for the same frame. With 18 phases, index 17 is followed
  // by phase 0 again. The sequence restarts on request or when the previous frame was not
  // upscaled. phases must be above zero, as it is the divisor.
  std::array<float, 2> nextJitter(std::int32_t phases, bool restart) override {
    if (!usedPrevious_ || restart) jitterIndex_ = 0;
    FsrUpscaler::jitterOffset(static_cast<std::int32_t>(jitterIndex_ % static_cast<std::uint32_t>(phases)), phases,
                              jitter_[0], jitter_[1]);
    ++jitterIndex_;
    return jitter_;
  }
  void record(ID3D12GraphicsCommandList* list, const UpscaleFrame& frame) override;
  // nextJitter() and record() both read this flag as the state of the previous frame, so it may be
  // updated only after they have run for the current one.
  void noteFrame(bool used) override { usedPrevious_ = used; }
  bool inUse() const override { return usedPrevious_; }
  void noteUse(double ms) override { lastUseMs_ = ms; }
  double lastUseMs() const override { return lastUseMs_; }

 private:
  FsrUpscalerPtr context_{nullptr, &deleteFsrUpscaler};
  std::array<ComPtr<ID3D12Resource>, kInputCount> inputs_;
  ComPtr<ID3D12Resource> output_;
  ComPtr<ID3D12RootSignature> inputsRootSignature_;
  ComPtr<ID3D12PipelineState> inputsPipeline_;
  ComPtr<ID3D12PipelineState> displayPipeline_;
  // Set when a rebuild or a build fails; nothing in this class clears it.
  bool failed_ = false;
  bool standby_ = false;
  bool exists_ = false;
  // Valid from the first build() after a standby release until get() takes the result. Because it
  // comes from std::async, destroying it while the task still runs blocks until the task ends.
  std::future<FsrUpscalerPtr> rebuild_;
  std::chrono::steady_clock::time_point rebuildStart_{};
  std::uint32_t jitterIndex_ = 0;
  std::array<float, 2> jitter_{};  // the jitter of the frame (the camera's negated)
  bool usedPrevious_ = false;      // the last frame was upscaled
  double lastUseMs_ = 0.0;
};

// The zero timeout makes this a poll that does not hold up the caller. The valid() test comes
// first because waiting on an empty future is undefined. The result stays in the future for
// build() to take.
void FsrTemporalUpscaler::joinFinishedRebuild() {
  if (rebuild_.valid() && rebuild_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) rebuild_.wait();
}

// Returns true once the textures, kernels, views and context are all in place. False means either
// that the rebuild is still running, in which case the caller asks again later, or that something
// failed, which failed() tells apart. A context passed in taken is used as it is, except after a
// standby release, where the rebuilt one replaces it.
bool FsrTemporalUpscaler::build(const UpscalerSetup& setup, std::uint32_t outW, std::uint32_t outH,
                                FsrUpscalerPtr taken) {
  ID3D12Device* device = setup.device;
  // After a standby release: rebuilt on a task of its own.
  if (standby_) {
    if (!rebuild_.valid()) {
      rebuildStart_ = platform::steadyNow();
      // The task holds its own reference, so the device outlives the context creation whatever the
      // caller does meanwhile.
      ComPtr<ID3D12Device> owner = device;
      const FsrUpscalerDesc desc = fsrOutputDesc(outW, outH);
      // The async policy is needed: a deferred task would make wait_for report deferred rather
      // than ready, and the poll below would return false forever.
      rebuild_ = std::async(std::launch::async, [owner, desc] { return createContext(owner.Get(), desc); });
    }
    if (rebuild_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    try {
      // get() rethrows what createContext threw on the task and empties the future, so a later
      // standby release can start a new rebuild.
      taken = rebuild_.get();
    } catch (const std::exception& e) {
      failed_ = true;
      platform::writeLogLine(std::string("FSR3 rebuild failed: ") + e.what());
      return false;
    }
    standby_ = false;
    // Measured from the build() call that started the task to the one that found it finished, so
    // the time between polls is included.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow() - rebuildStart_);
    platform::writeLogLine("STANDBY FSR rebuilt ms=" + platform::formatInt(ms.count()));
  }

  try {
    // The textures.
    const std::uint32_t maxW = fsrMaxRenderDimension(outW), maxH = fsrMaxRenderDimension(outH);
    // New textures go into locals first; an exception before the final moves leaves the members'
    // textures untouched.
    std::array<ComPtr<ID3D12Resource>, kInputCount> inputs;
    for (std::size_t i = 0; i < kInputCount; ++i) {
      inputs[i] = createUpscalerTexture(device, kInputFormats[i], maxW, maxH, kInputNames[i]);
    }
    ComPtr<ID3D12Resource> output = createUpscalerTexture(device, DXGI_FORMAT_R16G16B16A16_FLOAT, outW, outH, "fsrOutput");

    // The kernels.
    if (!inputsRootSignature_) {
      ComPtr<ID3D12RootSignature> root = makeInputsRoot(device);
      std::string bytes;
      try {
        bytes = platform::readFile(setup.kernelFolder / "fsr-inputs.dxil", kMaxKernelBytes);
      } catch (const std::exception&) {
        throw std::runtime_error("Cannot open fsr-inputs.dxil");
      }
      D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
      desc.pRootSignature = root.Get();
      // The description points into bytes, which must stay alive until the pipeline has been
      // created.
      desc.CS = {bytes.data(), bytes.size()};
      ComPtr<ID3D12PipelineState> pipeline;
      throwIfFailed(device->CreateComputePipelineState(&desc, IID_PPV_ARGS(pipeline.GetAddressOf())), "FSR inputs pipeline");
      displayPipeline_ = setup.loadPipeline("fsr-display.dxil");
      inputsPipeline_ = std::move(pipeline);
      inputsRootSignature_ = std::move(root);
    }

    // Built here when neither the start-up nor the rebuild gave one.
    if (!taken) taken = createContext(device, fsrOutputDesc(outW, outH));

    // The views: the output at slot 3, the inputs at 6 to 9.
    const auto view = [&](ID3D12Resource* texture, DXGI_FORMAT format, std::uint32_t slot) {
      D3D12_UNORDERED_ACCESS_VIEW_DESC v{};
      v.Format = format;
      v.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
      v.Texture2D = {0, 0};
      device->CreateUnorderedAccessView(texture, nullptr, &v, setup.viewSlot(slot));
    };
    view(output.Get(), DXGI_FORMAT_R16G16B16A16_FLOAT, kernels::kFsrOutputSlot);
    for (std::size_t i = 0; i < kInputCount; ++i) {
      view(inputs[i].Get(), kInputFormats[i], kernels::kFsrFirstInputSlot + static_cast<std::uint32_t>(i));
    }

    // Kept.
    inputs_ = std::move(inputs);
    output_ = std::move(output);
    context_ = std::move(taken);
    exists_ = true;
    platform::writeLogLine("FSR3 upscaler ready max_render=" + platform::formatUInt(maxW) + "x" + platform::formatUInt(maxH) +
                           " display=" + platform::formatUInt(outW) + "x" + platform::formatUInt(outH) +
                           " context_mb=" + platform::formatUInt(context_->memoryBytes() >> 20));
    return true;
  } catch (const std::exception& e) {
    failed_ = true;
    context_.reset();
    exists_ = false;
    taken.reset();
    platform::writeLogLine(std::string("FSR3 unavailable, using the bilinear upscale: ") + e.what());
    return false;
  }
}

// Frees the context in use, the one handed over in held, and the four inputs, adding up their
// sizes for the log. With neither context present it returns without entering standby, so build()
// will not start a rebuild task for it.
void FsrTemporalUpscaler::releaseForStandby(ID3D12Device* device, FsrUpscalerPtr held,
                                            const std::function<void(std::uint32_t, DXGI_FORMAT)>& clearView) {
  if (!held && !context_) return;
  std::uint64_t bytes = (held ? held->memoryBytes() : 0) + (context_ ? context_->memoryBytes() : 0);
  held.reset();
  context_.reset();
  exists_ = false;
  for (std::size_t i = 0; i < kInputCount; ++i) {
    ComPtr<ID3D12Resource>& texture = inputs_[i];
    if (!texture) continue;
    const D3D12_RESOURCE_DESC desc = texture->GetDesc();
    // The allocation size includes the device's alignment and padding, so it is what the release
    // gives back rather than width times height times pixel size. It has to be read before the
    // texture is reset.
    bytes += device->GetResourceAllocationInfo(0, 1, &desc).SizeInBytes;
    texture.Reset();
    clearView(kernels::kFsrFirstInputSlot + static_cast<std::uint32_t>(i), kInputFormats[i]);  // no view is left on a released texture
  }
  standby_ = true;
  platform::writeLogLine("STANDBY FSR released mb=" + platform::formatUInt(bytes >> 20));
}

// Records the input pass and then the upscale. The inputs must arrive in the unordered access
// state and are returned to it, so each frame finds them as the last one left them. The caller
// must already have set the descriptor heap that inputTable points into.
void FsrTemporalUpscaler::record(ID3D12GraphicsCommandList* list, const UpscaleFrame& frame) {
  constexpr auto kWrite = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  constexpr auto kRead = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
  const std::uint32_t tw = frame.traceWidth, th = frame.traceHeight;

  // The input pass over the trace, reading the composed records.
  kernels::FsrInputConstants k;
  k.common = frame.common;
  list->SetComputeRootSignature(inputsRootSignature_.Get());
  list->SetPipelineState(inputsPipeline_.Get());
  list->SetComputeRoot32BitConstants(0, kernels::kFsrInputConstantWords, &k, 0);
  // A root view takes a bare GPU address and needs no descriptor; the records must be in the
  // shader-readable state here, which the barrier below assumes as well.
  list->SetComputeRootShaderResourceView(1, frame.records->GetGPUVirtualAddress());
  list->SetComputeRootDescriptorTable(2, frame.inputTable);
  list->Dispatch(groupsOf(tw), groupsOf(th), 1);

  // The inputs become readable and the records writable again, in one call.
  D3D12_RESOURCE_BARRIER five[5];
  for (std::size_t i = 0; i < kInputCount; ++i) five[i] = transition(inputs_[i].Get(), kWrite, kRead);
  five[4] = transition(frame.records, kRead, kWrite);
  list->ResourceBarrier(5, five);

  // The upscale.
  FsrUpscaleParams p;
  p.color = inputs_[0].Get();
  p.depth = inputs_[1].Get();
  p.motionVectors = inputs_[2].Get();
  p.reactiveMask = inputs_[3].Get();
  p.output = output_.Get();
  p.renderWidth = tw;
  p.renderHeight = th;
  p.jitterX = jitter_[0];
  p.jitterY = jitter_[1];
  // The motion texture is taken as fractions of the trace size and scaled to pixels: 0.01 across a
  // 1280-pixel trace is 12.8 pixels.
  p.motionVectorScaleX = static_cast<float>(tw);
  p.motionVectorScaleY = static_cast<float>(th);
  p.frameTimeDelta = frame.frameTimeMs;
  p.cameraNear = 0.1f;
  // Contexts from fsrOutputDesc have infinite depth, so dispatch() replaces this far value with
  // FLT_MAX.
  p.cameraFar = 1.0e30f;
  // Dividing the half-angle tangent by width over height turns the horizontal one into the
  // vertical one. With tangent 1 and aspect 16:9 this is 2 * atan(0.5625), about 58.7 degrees. An
  // aspect of zero or less counts as 1.
  p.verticalFov = 2.0f * std::atan(frame.tanHalfFov / (frame.aspect > 0.0f ? frame.aspect : 1.0f));
  p.preExposure = 1.0f;
  p.viewSpaceToMetersFactor = 1.0f;
  // The history of the last upscaled frame belongs to another view when the frame before this one
  // was not upscaled: it is dropped as on a reset.
  p.reset = frame.resetHistory || !usedPrevious_;
  p.sharpening = false;
  // Throws when the trace is larger than the context's maximum. FSR binds its own heaps, root
  // signature and pipeline on the list, so later passes must set theirs again.
  context_->dispatch(list, p);
  for (std::size_t i = 0; i < kInputCount; ++i) five[i] = transition(inputs_[i].Get(), kRead, kWrite);
  // Four barriers, not five: the last entry still holds the records' transition, which must not be
  // repeated.
  list->ResourceBarrier(4, five);
}

}  // namespace fsr_temporal_upscaler_local
}  // namespace

std::unique_ptr<Upscaler> makeFsrUpscaler() {
  return std::make_unique<fsr_temporal_upscaler_local::FsrTemporalUpscaler>();
}

ComPtr<ID3D12Resource> createUpscalerTexture(ID3D12Device* device, DXGI_FORMAT format, std::uint32_t width,
                                             std::uint32_t height, const char* name) {
  return denoiser_resources::makeUavTexture(device, format, width, height, name, "FSR texture");
}
