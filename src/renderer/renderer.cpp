// The renderer core: construction in its fixed order of steps, and teardown that parks the two command
// queues for the next renderer on the same device.

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>

#include "denoise/ngx_pin.h"
#include "gpu/adapter_selection.h"
#include "gpu/compute_pipeline.h"
#include "gpu/device_object_registry.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "gpu/fence_wait.h"
#include "gpu/vram_accounting.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "scene/asset.h"

namespace {
namespace renderer_local {

constexpr std::uint32_t kMinOutputSide = 16;
constexpr std::uint32_t kMaxOutputSide = 8192;
constexpr std::int32_t kHeapBase = 16;
// 16 slots below the base and 16512 from it on.
constexpr std::uint32_t kHeapDescriptors = 16528;

}  // namespace renderer_local
}  // namespace

// Runs when the renderer's members are destroyed. With park set and both queues present on a
// healthy device, the pair moves into the registry, where takeOrCreateQueues of a later renderer
// finds it; otherwise the references are just dropped.
Renderer::RendererQueuePair::~RendererQueuePair() {
  if (park && rendererQueue && presentQueue) {
    ComPtr<ID3D12Device> owner;
    // The pair has no device pointer of its own, so it asks the queue. owner is declared outside
    // the lock's scope, so its reference is released after the mutex is free.
    if (SUCCEEDED(rendererQueue->GetDevice(IID_PPV_ARGS(owner.GetAddressOf()))) && owner &&
        owner->GetDeviceRemovedReason() == S_OK) {
      DeviceObjectRegistry& registry = DeviceObjectRegistry::instance();
      std::lock_guard lock(registry.mutex);
      if (registry.parkedQueues.size() < DeviceObjectRegistry::kMaxParkedQueues) {
        registry.parkedQueues.push_back({std::move(rendererQueue), std::move(presentQueue)});
      }
    }
  }
  rendererQueue.Reset();
  presentQueue.Reset();
}

Renderer::NgxPin::NgxPin() { pinNgx(); }

// No DLSS feature is ever held here, so there is none to release before the runtime is unpinned.
Renderer::NgxPin::~NgxPin() { unpinNgx(); }

// Leaves the renderer without a device. As long as no queue is set either, the destructor takes
// its healthy branch, waitForGpuIdle returns at once and the empty queue pair parks nothing.
Renderer::Renderer() = default;

Renderer::Renderer(void* viewportWindow, const Asset& asset, const std::filesystem::path& kernelPath,
                   std::uint32_t width, std::uint32_t height)
    : viewportWindow_(viewportWindow), kernelPath_(kernelPath) {
  // 1. Member initialisation: the tuning switches and the settings of the passes.
  readTuningSwitches();
  // C++ does not run ~Renderer for an object whose constructor throws, only the destructors of its
  // members, so the event handle and the presenter are closed here by hand. This path does not set
  // queuePair.park.
  try {
    construct(asset, kernelPath, width, height);
  } catch (...) {
    // The members are released in reverse order as the exception leaves; the handles first.
    if (fenceEvent) platform::closeEvent(fenceEvent);
    fenceEvent = nullptr;
    presenter_.close();
    throw;
  }
}

// Cleanup after a throw is left to the catch block of the constructor. The order matters: the
// device needs the adapter, the list needs its allocator, the fixed views need the heap and the
// ray output, and the scene is built last, when all of these exist.
void Renderer::construct(const Asset& asset, const std::filesystem::path& kernelPath, std::uint32_t width,
                         std::uint32_t height) {
  // 2. The start of the device and pipeline timing.
  const auto start = platform::steadyNow();

  // 3. Size.
  if (width < renderer_local::kMinOutputSide || width > renderer_local::kMaxOutputSide || height < renderer_local::kMinOutputSide || height > renderer_local::kMaxOutputSide) {
    throw std::runtime_error("Render resolution must be 16 to 8192 pixels per side");
  }
  makePlainOutputImage(width, height);
  renderSize_.request(width, height);

  // 4, 5. Kernel folder and the scene's kernel variants.
  kernelSets_.setSource(kernelPath.parent_path(), asset.materialVersion >= 5, asset.materialVersion >= 8);

  // 6 to 10. Adapter, device, memory, ray-tracing tier.
  const ComPtr<IDXGIAdapter1> adapter = gpu::adapterChoice();
  if (!adapter) throwIfFailed(DXGI_ERROR_NOT_FOUND, "Hardware GPU");
  // The debug layer has to be switched on before the device is created; enabling it afterwards
  // makes Direct3D 12 remove the device.
  gpu::enableDebugLayer();
  throwIfFailed(D3D12CreateDevice(adapter.Get(), D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf())), "D3D12");
  gpu::installInfoQueueCallback(device.Get());
  gpu::throwIfDeviceRemoved(device.Get(), "New GPU device");
  DXGI_ADAPTER_DESC1 adapterDesc{};
  if (SUCCEEDED(adapter->GetDesc1(&adapterDesc))) vramMonitor_.setDedicatedVideoMemory(adapterDesc.DedicatedVideoMemory);
  D3D12_FEATURE_DATA_D3D12_OPTIONS5 options5{};
  throwIfFailed(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS5, &options5, sizeof(options5)), "DXR");
  // The query can succeed on a device without ray tracing, so the tier is compared as well; tier
  // 1.0 is rejected too, since inline ray queries start with 1.1.
  if (options5.RaytracingTier < D3D12_RAYTRACING_TIER_1_1) throw std::runtime_error("DXR 1.1 required");

  // 11, 12. Queues, parked ones first.
  const bool reused = takeOrCreateQueues();
  platform::writeLogLine(std::string("RENDERER QUEUES reused=") + (reused ? "1" : "0"));
  gpu::setObjectName(presentQueue.Get(), "Halvane present queue");

  // 13. Present fence.
  throwIfFailed(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(presentFence.GetAddressOf())),
                "Present fence");

  // 14. Swap chain, when there is a window.
  if (viewportWindow_) createSwapChain(viewportWindow_);

  // 15. Allocator, command list, frame fence.
  throwIfFailed(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                               IID_PPV_ARGS(commandAllocator.GetAddressOf())),
                "Allocator");
  // A new list is already open for recording, so it takes commands without resetCommandList; a
  // reset is valid only after it has been closed.
  throwIfFailed(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, commandAllocator.Get(), nullptr,
                                          IID_PPV_ARGS(commandList.GetAddressOf())),
                "Command list");
  throwIfFailed(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.GetAddressOf())), "Fence");
  gpu::setObjectName(commandAllocator.Get(), "renderer command allocator");
  gpu::setObjectName(commandList.Get(), "renderer command list");
  gpu::setObjectName(fence.Get(), "renderer fence");

  // 16. Fence event.
  fenceEvent = platform::createEvent(false);
  if (!fenceEvent) throw std::runtime_error("Win32 event");

  // 17. Ray output: the back buffer's description when there is one, else RGBA8 at the output size.
  D3D12_RESOURCE_DESC outputDesc = presenter_.backBuffer(0) ? presenter_.backBuffer(0)->GetDesc()
                                                           : d3d12::texture2DDesc(DXGI_FORMAT_R8G8B8A8_UNORM, width, height);
  // Replaces the copied flags instead of adding to them: a back buffer's render-target flag is
  // dropped, and the image can be bound as a UAV, which slot 0 of the heap does.
  outputDesc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  const D3D12_HEAP_PROPERTIES defaultHeap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
  throwIfFailed(device->CreateCommittedResource(&defaultHeap, D3D12_HEAP_FLAG_NONE, &outputDesc,
                                                D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                                IID_PPV_ARGS(rayOutput.GetAddressOf())),
                "Ray output");
  gpu::setObjectName(rayOutput.Get(), "ray output image");

  // 18. Descriptor heap with every fixed slot holding a valid view.
  uavHeapBase = renderer_local::kHeapBase;
  // Shader-visible, because kernels can reach descriptors only through a bound heap of that kind.
  // The count must cover the last slot writeFixedDescriptors fills, 16 + 16511 = 16527, so 16528
  // is an exact fit.
  const D3D12_DESCRIPTOR_HEAP_DESC heapDesc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, renderer_local::kHeapDescriptors,
                                            D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  throwIfFailed(device->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(uavHeap.GetAddressOf())), "UAV heap");
  writeFixedDescriptors();

  // 19. The shared root signature.
  kernelSets_.setRootSignature(gpu::sharedRootSignature(device.Get(), uavHeapBase));

  // 20. The fixed pipelines.
  rayPipeline = loadPipeline(kernelPath);
  filterPipeline = loadPipeline(kernelSets_.folder() / "ray-filter.dxil");
  tonemapPipeline = loadPipeline(kernelSets_.folder() / "ray-tonemap.dxil");
  loadPostPipelines();

  // 21. The timing line.
  if (rendererTimingEnabled()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::steadyNow() - start).count();
    platform::writeLogLine("SCENE BUILD TIMING device+pipelines ms=" + platform::formatInt(ms));
  }

  // 22. The scene.
  buildScene(asset);
  // 23. The adapter reference is released as it leaves scope.
}

// Fills queue and presentQueue, from the registry when a pair of this device is parked, else by
// creating them, and stores second references in queuePair, which parks or drops them at
// destruction. Needs device. The result tells whether the renderer queue was reused.
bool Renderer::takeOrCreateQueues() {
  {
    DeviceObjectRegistry& registry = DeviceObjectRegistry::instance();
    std::vector<ParkedQueuePair> foreign;
    // foreign is declared before the lock and so destroyed after it: the queues of other devices
    // are released with the registry mutex already free.
    std::lock_guard lock(registry.mutex);
    auto& parked = registry.parkedQueues;
    for (auto it = parked.begin(); it != parked.end();) {
      if (queueBelongsToDevice(it->rendererQueue.Get(), device.Get())) {
        ++it;
      } else {
        // Pairs of another device cannot serve here and leave the registry even when a matching
        // pair exists. erase returns the next iterator, so this branch does not advance it.
        foreign.push_back(std::move(*it));
        it = parked.erase(it);
      }
    }
    if (!parked.empty()) {
      queue = std::move(parked.back().rendererQueue);
      presentQueue = std::move(parked.back().presentQueue);
      parked.pop_back();
    }
  }
  const bool reused = queue.Get() != nullptr;
  if (!reused) {
    D3D12_COMMAND_QUEUE_DESC desc{};
    desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    desc.Priority = D3D12_COMMAND_QUEUE_PRIORITY_NORMAL;
    desc.Flags = D3D12_COMMAND_QUEUE_FLAG_NONE;
    desc.NodeMask = 0;
    throwIfFailed(device->CreateCommandQueue(&desc, IID_PPV_ARGS(queue.GetAddressOf())), "Queue");
  }
  queuePair.rendererQueue = queue;
  gpu::setObjectName(queue.Get(), "Halvane renderer queue");
  if (!presentQueue) {
    D3D12_COMMAND_QUEUE_DESC desc{};
    desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    desc.Priority = D3D12_COMMAND_QUEUE_PRIORITY_HIGH;
    // A high-priority queue can be refused, so a failure is not fatal: the same description is
    // tried again at normal priority, and only a second failure throws.
    if (FAILED(device->CreateCommandQueue(&desc, IID_PPV_ARGS(presentQueue.ReleaseAndGetAddressOf())))) {
      desc.Priority = D3D12_COMMAND_QUEUE_PRIORITY_NORMAL;
      throwIfFailed(device->CreateCommandQueue(&desc, IID_PPV_ARGS(presentQueue.ReleaseAndGetAddressOf())),
                    "Present queue");
    }
  }
  queuePair.presentQueue = presentQueue;
  return reused;
}

// Writes the starting views before the scene is built. Except for slot 0 they are null views, made
// without a resource, for which Direct3D 12 needs an explicit description; reads through them give
// 0 and writes are dropped. Needs rayOutput, uavHeap and uavHeapBase.
void Renderer::writeFixedDescriptors() {
  const auto slot = [this](std::uint32_t absolute) { return uavCpuDescriptor(absolute); };
  const auto textureSrv = [&](std::uint32_t absolute, DXGI_FORMAT format) {
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = format;
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Texture2D = {0, 1, 0, 0.0f};
    device->CreateShaderResourceView(nullptr, &view, slot(absolute));
  };
  const auto textureArraySrv = [&](std::uint32_t absolute) {
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Texture2DArray = {0, 1, 0, 1, 0, 0.0f};
    device->CreateShaderResourceView(nullptr, &view, slot(absolute));
  };
  const auto structuredSrv = [&](std::uint32_t absolute, std::uint32_t stride) {
    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Buffer = {0, 1, stride, D3D12_BUFFER_SRV_FLAG_NONE};
    device->CreateShaderResourceView(nullptr, &view, slot(absolute));
  };
  const auto textureUav = [&](std::uint32_t absolute, DXGI_FORMAT format) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
    view.Format = format;
    view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    view.Texture2D = {0, 0};
    device->CreateUnorderedAccessView(nullptr, nullptr, &view, slot(absolute));
  };
  const auto bufferUav = [&](std::uint32_t absolute, std::uint32_t stride, bool raw) {
    D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
    // A raw view needs the typeless 32-bit format, stride 0 and the RAW flag together, so the
    // stride argument is ignored for raw slots; a structured view needs an unknown format and a
    // real stride.
    view.Format = raw ? DXGI_FORMAT_R32_TYPELESS : DXGI_FORMAT_UNKNOWN;
    view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
    view.Buffer = {0, 1, raw ? 0u : stride, 0, raw ? D3D12_BUFFER_UAV_FLAG_RAW : D3D12_BUFFER_UAV_FLAG_NONE};
    device->CreateUnorderedAccessView(nullptr, nullptr, &view, slot(absolute));
  };
  constexpr DXGI_FORMAT rgba16 = DXGI_FORMAT_R16G16B16A16_FLOAT;

  // Below the base.
  device->CreateUnorderedAccessView(rayOutput.Get(), nullptr, nullptr, slot(0));
  for (std::uint32_t s = 3; s <= 6; ++s) textureSrv(s, rgba16);
  textureUav(7, rgba16);
  textureUav(8, DXGI_FORMAT_R10G10B10A2_UNORM);
  textureUav(9, DXGI_FORMAT_R32_FLOAT);
  for (std::uint32_t s = 10; s <= 13; ++s) textureUav(s, rgba16);

  // From the base on.
  const std::uint32_t b = static_cast<std::uint32_t>(uavHeapBase);
  // Slots are written as b plus a fixed offset, so b + 6 is absolute slot 22 with a base of 16.
  // The view kind at an offset has to match what the kernels declare there, since even a null view
  // carries its dimension.
  textureUav(b + 0, rgba16);
  bufferUav(b + 1, 16, false);
  bufferUav(b + 2, 16, false);
  textureUav(b + 3, rgba16);
  bufferUav(b + 4, 16, false);
  bufferUav(b + 5, 4, false);
  textureUav(b + 6, rgba16);
  textureUav(b + 7, DXGI_FORMAT_R32_FLOAT);
  textureUav(b + 8, DXGI_FORMAT_R16G16_FLOAT);
  textureUav(b + 9, DXGI_FORMAT_R8_UNORM);
  structuredSrv(b + 11, 16);
  textureSrv(b + 12, rgba16);
  textureSrv(b + 13, DXGI_FORMAT_R32_UINT);
  structuredSrv(b + 14, 4);
  bufferUav(b + 15, 4, false);
  textureSrv(b + 16, DXGI_FORMAT_R16_FLOAT);
  bufferUav(b + 17, 4, false);
  bufferUav(b + 18, 0, true);
  bufferUav(b + 19, 0, true);
  structuredSrv(b + 20, 16);
  for (std::uint32_t s = 21; s <= 116; ++s) textureArraySrv(b + s);
  bufferUav(b + 117, 0, true);
  // Offsets 118 to 16501 are 16384 single-texture slots, which follow the 96 texture-array slots
  // at 21 to 116 and the raw buffer at 117.
  for (std::uint32_t s = 118; s <= 16501; ++s) textureSrv(b + s, DXGI_FORMAT_R8G8B8A8_UNORM);
  structuredSrv(b + 16502, 4);
  structuredSrv(b + 16503, 16);
  for (std::uint32_t s = 16504; s <= 16507; ++s) structuredSrv(b + s, 4);
  bufferUav(b + 16508, 4, false);
  bufferUav(b + 16509, 4, false);
  structuredSrv(b + 16510, 4);
  structuredSrv(b + 16511, 4);
}

Renderer::~Renderer() {
  // 1, 2. The denoiser start-up, then the frame-generation presenter (its thread stopped).
  joinDenoiserStartup();
  frameGeneration_->stopPresenter();
  // 3. A removed device is torn down; a healthy one (or none) is waited for and the queues may park.
  waitForPresents();
  // Failure codes are negative. For a lost device no idle wait is made and park is not set here,
  // so its queues are released and not kept for reuse.
  if (device && device->GetDeviceRemovedReason() < 0) {
    teardown();
  } else {
    waitForGpuIdle();
    // Set after the wait, since a parked pair may be handed to the next renderer.
    // ~RendererQueuePair reads it once this body has ended, and still checks the device itself.
    queuePair.park = true;
  }
  // 4. The handles.
  if (fenceEvent) platform::closeEvent(fenceEvent);
  fenceEvent = nullptr;
  presenter_.close();
  // 5. The members go in reverse order; the staging lists first, as the helper layer keeps them.
  releaseComVector(uploadStaging);
  releaseComVector(pendingReleases);
  releaseComVector(deferredReleases);
}

void Renderer::joinFinishedThreads() {
  denoiserSession_.joinStartupIfOver();
  skyEnvironment.joinFinishedBake();
  clouds.joinFinishedJob();
  if (upscaler_) upscaler_->joinFinishedRebuild();
}

// -------------------------------------------------------------------------------------------------
// The Direct3D helper layer of the Renderer: blocking submits, committed buffers with their names and
// accounting, staged uploads, barriers, null descriptors, deferred releases and the teardown wait.

namespace gpu {

std::string bufferName(const char* label, const char* phase, const char* file, std::uint32_t line,
                       D3D12_HEAP_TYPE heapType, bool uav, std::uint64_t size) {
  if (label) return label;
  std::string name;
  if (phase) name = std::string(phase) + " ";
  std::string_view path = file ? file : "";
  const std::size_t cut = path.find_last_of("/\\");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  name += std::string(path) + ":" + platform::formatUInt(line);
  name += heapType == D3D12_HEAP_TYPE_UPLOAD     ? " upload "
          : heapType == D3D12_HEAP_TYPE_READBACK ? " readback "
          : uav                                  ? " uav "
                                                 : " default ";
  return name + platform::formatUInt(size) + " B";
}

}  // namespace gpu

void Renderer::teardown() {
  // The loss is logged when it is new; the renderer goes away with its device, so its record is not
  // left pending for a later, unrelated failure to be taken for a device loss.
  const bool pendingBefore = gpu::deviceLossPending();
  gpu::recordDeviceLoss(device.Get(), "renderer teardown", device ? device->GetDeviceRemovedReason() : S_OK);
  if (!pendingBefore) gpu::takePendingDeviceLoss();
  releaseFrameGeneration();
  if (isNgxDevice(device.Get())) shutdownNgx();
}

// Reopens the list for recording. The allocator may be reset only when the GPU has finished the
// lists recorded from it, and the list must be closed; submitAndWait leaves both conditions met on
// a normal return.
void Renderer::resetCommandList() {
  throwIfFailed(commandAllocator->Reset(), "Reset allocator");
  throwIfFailed(commandList->Reset(commandAllocator.Get(), nullptr), "Reset list");
  idleImage_.listReset();
}

// Closes and runs the recorded list, then blocks until the GPU has passed it. Recording can go on
// only after resetCommandList. A failed call or a lost device throws, and deferredReleases is then
// not emptied here.
void Renderer::submitAndWait() {
  throwIfFailed(commandList->Close(), "Close list");
  ID3D12CommandList* lists[] = {commandList.Get()};
  queue->ExecuteCommandLists(1, lists);
  ++fenceValue;
  idleImage_.listSubmitted(fenceValue);
  throwIfFailed(queue->Signal(fence.Get(), fenceValue), "Signal fence");
  throwIfFailed(fence->SetEventOnCompletion(fenceValue, fenceEvent), "Fence event");
  const auto start = platform::steadyNow();
  std::uint64_t staged = 0;
  // Width is the byte size of a buffer, so this adds up the staged bytes for the wait call. The
  // staging buffers themselves stay in the list.
  for (const ComPtr<ID3D12Resource>& buffer : uploadStaging) {
    if (buffer) staged += buffer->GetDesc().Width;
  }
  gpu::waitForFence(device.Get(), fence.Get(), fenceValue, fenceEvent, "GPU work", staged);
  if (timestampQueries) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow() - start).count();
    lastGpuWaitMs = static_cast<double>(ns) / 1e6;
  }
  // A removed device completes its fences with the highest value, so the wait can end without the
  // work having run; this test turns that case into an error.
  throwIfFailed(device->GetDeviceRemovedReason(), "GPU removed");
  // The GPU has finished the list by now, so objects moved here by deferPendingReleases can go.
  releaseComVector(deferredReleases);
}

// Makes a committed buffer and puts it into out, which stays empty when the creation fails.
// location only serves the name of a buffer without a label.
void Renderer::createBuffer(ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                            D3D12_RESOURCE_STATES initialState, bool uav, const char* label,
                            std::source_location location) {
  const vram_accounting::ScopeGuard scope(size, label ? label : gpu::phaseLabel());
  // Drops the old buffer before the new one is allocated, so the two do not take memory together.
  // The GPU must be done with the old one if this is its last reference, because Direct3D 12 does
  // not keep resources alive for running work.
  out.Reset();
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(heapType);
  const D3D12_RESOURCE_DESC desc =
      d3d12::bufferDesc(size, uav ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE);
  throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, initialState, nullptr,
                                                IID_PPV_ARGS(out.ReleaseAndGetAddressOf())),
                "Create buffer");
  vram_accounting::tagResource(device.Get(), out.Get(), reinterpret_cast<std::uintptr_t>(this));
  gpu::setObjectName(out.Get(), gpu::bufferName(label, gpu::phaseLabel(), location.file_name(),
                                                location.line(), heapType, uav, size));
}

// Records an upload instead of performing it: out has the bytes only once the list has run, so the
// list must be open on entry and submitted later. bytes is copied at once and may be freed after
// the call.
void Renderer::uploadViaStaging(ComPtr<ID3D12Resource>& out, const void* bytes, std::uint64_t size, const char* label,
                                std::source_location location) {
  const std::string stagingLabel = label ? std::string(label) + " (upload staging)" : std::string();
  ComPtr<ID3D12Resource> staging;
  createBuffer(staging, size, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
               label ? stagingLabel.c_str() : nullptr, location);
  void* mapped = nullptr;
  throwIfFailed(staging->Map(0, nullptr, &mapped), "Map upload");
  std::memcpy(mapped, bytes, size);
  staging->Unmap(0, nullptr);
  createBuffer(out, size, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST, false, label, location);
  commandList->CopyBufferRegion(out.Get(), 0, staging.Get(), 0, size);
  transitionResource(out.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // The GPU reads the staging buffer when the list runs, after this function has returned, so the
  // reference moves into uploadStaging instead of ending here.
  uploadStaging.push_back(std::move(staging));
}

void Renderer::uavBarrier(ID3D12Resource* resource) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.UAV.pResource = resource;
  commandList->ResourceBarrier(1, &barrier);
}

// before must be the state the resource is really in at this point of the list, as no state is
// tracked here; all subresources change together.
void Renderer::transitionResource(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
  commandList->ResourceBarrier(1, &barrier);
}

// index counts from the start of the heap, while writeTextureUav and writeNullBufferUav take
// offsets from uavHeapBase: with a base of 16, their 3 is slot 19 here.
D3D12_CPU_DESCRIPTOR_HANDLE Renderer::uavCpuDescriptor(std::uint32_t index) {
  D3D12_CPU_DESCRIPTOR_HANDLE handle = uavHeap->GetCPUDescriptorHandleForHeapStart();
  handle.ptr += static_cast<SIZE_T>(index) *
                device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  return handle;
}

void Renderer::writeTextureUav(std::uint32_t index, DXGI_FORMAT format) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  view.Format = format;
  view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  view.Texture2D = {0, 0};
  device->CreateUnorderedAccessView(nullptr, nullptr, &view,
                                    uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + index));
}

void Renderer::writeNullBufferUav(std::uint32_t index, std::uint32_t structureStride) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_UNKNOWN;
  view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  view.Buffer = {0, 1, structureStride, 0, D3D12_BUFFER_UAV_FLAG_NONE};
  device->CreateUnorderedAccessView(nullptr, nullptr, &view,
                                    uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + index));
}

// Second stage of a release: objects collected in pendingReleases move on to deferredReleases,
// which submitAndWait empties after its fence wait. They thus outlive a submitted list that still
// uses them.
void Renderer::deferPendingReleases() {
  for (ComPtr<IUnknown>& object : pendingReleases) deferredReleases.push_back(std::move(object));
  pendingReleases.clear();
}

// Waits for the present queue, then for the renderer queue. The caller gets no result: a missing
// queue, a failed call, a lost device or a timeout ends the wait just as completion does.
void Renderer::waitForGpuIdle() {
  if (!queue || !fence || !fenceEvent) return;
  try {
    if (presentQueue && presentFence) {
      const UINT64 value = presentFence->GetCompletedValue() + 1;
      if (SUCCEEDED(presentQueue->Signal(presentFence.Get(), value)) &&
          SUCCEEDED(presentFence->SetEventOnCompletion(value, fenceEvent))) {
        platform::waitForEvent(fenceEvent, 2000);
      }
    }
    ++fenceValue;
    if (FAILED(queue->Signal(fence.Get(), fenceValue))) return;
    if (FAILED(fence->SetEventOnCompletion(fenceValue, fenceEvent))) return;
    const auto start = platform::steadyNow();
    // The loop asks the fence itself and uses the event only to wake up: the same event was armed
    // for the present fence, so a late signal from there merely causes another check.
    while (fence->GetCompletedValue() < fenceValue) {
      if (device && device->GetDeviceRemovedReason() < 0) return;
      // Just under ten seconds in all. The short waits let the device state and this limit be
      // checked again even when the event does not fire.
      if (platform::steadyNow() - start > std::chrono::nanoseconds(9999999999)) return;
      platform::waitForEvent(fenceEvent, 100);
    }
  } catch (...) {
    // The teardown wait reports nothing; any failure only ends it.
  }
}

// Overwrites the buffer from offset 0. It must be mappable by the CPU, as in an upload heap, and
// the GPU must not be reading it during the copy, since nothing here waits.
void updateConstantBuffer(ID3D12Resource* resource, const void* bytes, std::uint64_t size) {
  if (resource->GetDesc().Width < size) throw std::runtime_error("Constant data exceeds its allocation");
  // The empty range tells the driver that the CPU reads nothing; the range given to Unmap names
  // just the bytes written.
  const D3D12_RANGE nothingRead{0, 0};
  void* mapped = nullptr;
  throwIfFailed(resource->Map(0, &nothingRead, &mapped), "Constant buffer update");
  std::memcpy(mapped, bytes, size);
  const D3D12_RANGE written{0, static_cast<SIZE_T>(size)};
  resource->Unmap(0, &written);
}
