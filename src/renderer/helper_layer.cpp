// The Direct3D helper layer of the Renderer: blocking submits, committed buffers with their names and
// accounting, staged uploads, barriers, null descriptors, deferred releases and the teardown wait.

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "denoise/ngx_pin.h"
#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "gpu/fence_wait.h"
#include "gpu/vram_accounting.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/text.h"
#include "renderer/renderer.h"

namespace gpu {

std::string bufferName(const char* label, const char* phase, const char* file, std::uint32_t line,
                       D3D12_HEAP_TYPE heapType, bool uav, std::uint64_t size) {
  if (label) return label;
  std::string name;
  if (phase) name = std::string(phase) + " ";
  std::string_view path = file ? file : "";
  // Both separators are searched because paths may use either. Without one, the whole path is
  // kept.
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

// Direct3D requires the GPU to have finished all lists recorded from the allocator before it is
// reset, which submitAndWait ensures by blocking. The list must be closed by then and is open for
// recording afterwards.
void Renderer::resetCommandList() {
  throwIfFailed(commandAllocator->Reset(), "Reset allocator");
  throwIfFailed(commandList->Reset(commandAllocator.Get(), nullptr), "Reset list");
  idleImage_.listReset();
}

void Renderer::submitAndWait() {
  throwIfFailed(commandList->Close(), "Close list");
  ID3D12CommandList* lists[] = {commandList.Get()};
  queue->ExecuteCommandLists(1, lists);
  // Each submission gets its own fence value, raised before the signal, so that reaching it proves
  // this list has finished.
  ++fenceValue;
  idleImage_.listSubmitted(fenceValue);
  throwIfFailed(queue->Signal(fence.Get(), fenceValue), "Signal fence");
  throwIfFailed(fence->SetEventOnCompletion(fenceValue, fenceEvent), "Fence event");
  const auto start = platform::steadyNow();
  // The widths of the staging buffers are added up only to tell the fence wait how many bytes of
  // uploads are held.
  std::uint64_t staged = 0;
  for (const ComPtr<ID3D12Resource>& buffer : uploadStaging) {
    if (buffer) staged += buffer->GetDesc().Width;
  }
  gpu::waitForFence(device.Get(), fence.Get(), fenceValue, fenceEvent, "GPU work", staged);
  if (timestampQueries) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow() - start).count();
    // The clock started after the submission, so this is the time the CPU was blocked: 2,500,000
    // ns are stored as 2.5. Without timestamp queries the previous value stays.
    lastGpuWaitMs = static_cast<double>(ns) / 1e6;
  }
  // Removing a device also completes its fences, so a finished wait alone does not prove that the
  // work ran.
  throwIfFailed(device->GetDeviceRemovedReason(), "GPU removed");
  // Objects are released only here, once the fence has passed and the submitted list no longer
  // uses them.
  releaseComVector(deferredReleases);
}

void Renderer::createBuffer(ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                            D3D12_RESOURCE_STATES initialState, bool uav, const char* label,
                            std::source_location location) {
  const vram_accounting::ScopeGuard scope(size, label ? label : gpu::phaseLabel());
  // The old buffer is let go before the new one is created, so the two need not fit in memory
  // together. The caller must make sure that no GPU work still uses it through this reference.
  out.Reset();
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(heapType);
  const D3D12_RESOURCE_DESC desc =
      d3d12::bufferDesc(size, uav ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE);
  throwIfFailed(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, initialState, nullptr,
                                                IID_PPV_ARGS(out.ReleaseAndGetAddressOf())),
                "Create buffer");
  vram_accounting::tagResource(device.Get(), out.Get(), reinterpret_cast<std::uintptr_t>(this));
  // The location is that of the caller, so an unlabelled buffer is named after the line that asked
  // for it.
  gpu::setObjectName(out.Get(), gpu::bufferName(label, gpu::phaseLabel(), location.file_name(),
                                                location.line(), heapType, uav, size));
}

// Copies the bytes into an upload buffer at once, so the caller may free them on return, but only
// records the GPU copy. The command list must be open, and the new buffer holds the data only
// after that list has run.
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
  // The copy needs the buffer as a destination, while compute shaders need it readable; the
  // barrier also orders their reads after the copy.
  transitionResource(out.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // The recorded copy still reads the staging buffer, so it must outlive this function.
  uploadStaging.push_back(std::move(staging));
}

// Makes unordered writes to the resource finish before later commands access it. The state does
// not change, so a transition is no substitute between two dispatches that both write.
void Renderer::uavBarrier(ID3D12Resource* resource) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.UAV.pResource = resource;
  commandList->ResourceBarrier(1, &barrier);
}

// Applies to all subresources at once, so each of them must be in the before state when the list
// reaches this point.
void Renderer::transitionResource(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
  commandList->ResourceBarrier(1, &barrier);
}

D3D12_CPU_DESCRIPTOR_HANDLE Renderer::uavCpuDescriptor(std::uint32_t index) {
  D3D12_CPU_DESCRIPTOR_HANDLE handle = uavHeap->GetCPUDescriptorHandleForHeapStart();
  // The step between descriptors differs between devices and has to be queried. The index counts
  // from the heap's start; the two writers below add uavHeapBase themselves.
  handle.ptr += static_cast<SIZE_T>(index) *
                device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  return handle;
}

void Renderer::writeTextureUav(std::uint32_t index, DXGI_FORMAT format) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  view.Format = format;
  view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  view.Texture2D = {0, 0};
  // With a null resource the view still tells the device format and dimension; reads through it
  // return zero and writes are dropped.
  device->CreateUnorderedAccessView(nullptr, nullptr, &view,
                                    uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + index));
}

void Renderer::writeNullBufferUav(std::uint32_t index, std::uint32_t structureStride) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_UNKNOWN;
  view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  // One element of the given stride in bytes. A structured view needs the unknown format set
  // above.
  view.Buffer = {0, 1, structureStride, 0, D3D12_BUFFER_UAV_FLAG_NONE};
  device->CreateUnorderedAccessView(nullptr, nullptr, &view,
                                    uavCpuDescriptor(static_cast<std::uint32_t>(uavHeapBase) + index));
}

// Hands the objects to the list that submitAndWait empties after its fence wait, so work already
// recorded can still use them.
void Renderer::deferPendingReleases() {
  for (ComPtr<IUnknown>& object : pendingReleases) deferredReleases.push_back(std::move(object));
  pendingReleases.clear();
}

void Renderer::waitForGpuIdle() {
  // Teardown can meet a renderer that was only partly set up, and then there is nothing to wait
  // on.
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
    // The event is shared with the present fence and may be set by it, so the fence value decides
    // and the event only ends a pause. A removed device or a wait of about ten seconds ends the
    // loop.
    while (fence->GetCompletedValue() < fenceValue) {
      if (device && device->GetDeviceRemovedReason() < 0) return;
      if (platform::steadyNow() - start > std::chrono::nanoseconds(9999999999)) return;
      platform::waitForEvent(fenceEvent, 100);
    }
  } catch (...) {
    // The teardown wait reports nothing; any failure only ends it.
  }
}

// Writes through the mapping at once, not through the command list, so GPU work that has not yet
// read the buffer sees the new contents. Earlier readers must have finished if they need the old
// ones.
void updateConstantBuffer(ID3D12Resource* resource, const void* bytes, std::uint64_t size) {
  if (resource->GetDesc().Width < size) throw std::runtime_error("Constant data exceeds its allocation");
  // An empty read range declares that the CPU will not read the old contents; the range given to
  // Unmap names the bytes that changed.
  const D3D12_RANGE nothingRead{0, 0};
  void* mapped = nullptr;
  throwIfFailed(resource->Map(0, &nothingRead, &mapped), "Constant buffer update");
  std::memcpy(mapped, bytes, size);
  const D3D12_RANGE written{0, static_cast<SIZE_T>(size)};
  resource->Unmap(0, &written);
}
