#pragma once

// The Renderer: one scene's GPU resources and the operations on them. Its operations live in the
// files of several folders (gpu/, renderer/, denoise/, textures/); this declaration gathers them.
// No window-toolkit, ray-tracing-library or JSON header here.

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "platform/d3d12/d3d12.h"

struct AdaptiveStatus {
  bool perf = false;
  std::uint32_t step = 0;
  float scale = 1.0f;
  std::uint32_t depthCap = 0;
  double movingMs = 0.0;
};

class Renderer {
 public:
  // An empty Renderer: no GPU object yet.
  Renderer();
  // Waits for the GPU unless the device was lost, then releases everything.
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  bool denoiserEnabled() const { return false; }
  AdaptiveStatus adaptiveStatus() const { return AdaptiveStatus{}; }

  // --- Direct3D helper layer -------------------------------------------------------------------

  // Resets the allocator and the list ("Reset allocator", "Reset list").
  void resetCommandList();
  // Closes, executes, signals and waits until the GPU has finished the list.
  void submitAndWait();
  // One committed buffer of size bytes, tagged for VRAM accounting and named; see bufferName.
  void createBuffer(ComPtr<ID3D12Resource>& out, std::uint64_t size, D3D12_HEAP_TYPE heapType,
                    D3D12_RESOURCE_STATES initialState, bool uav, const char* label = nullptr,
                    std::source_location location = std::source_location::current());
  // A default-heap buffer holding a copy of the bytes, through a staging buffer kept in uploadStaging
  // until the caller's submit.
  void uploadViaStaging(ComPtr<ID3D12Resource>& out, const void* bytes, std::uint64_t size, const char* label = nullptr,
                        std::source_location location = std::source_location::current());
  void uavBarrier(ID3D12Resource* resource);
  void transitionResource(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after);
  // The heap's CPU start plus index descriptor increments (no base added).
  D3D12_CPU_DESCRIPTOR_HANDLE uavCpuDescriptor(std::uint32_t index);
  // Null descriptors at slot uavHeapBase + index.
  void writeTextureUav(std::uint32_t index, DXGI_FORMAT format);
  void writeNullBufferUav(std::uint32_t index, std::uint32_t structureStride);
  // Moves pendingReleases, in order, to the end of deferredReleases.
  void deferPendingReleases();
  // The teardown wait; never throws.
  void waitForGpuIdle();

  // --- Members ---------------------------------------------------------------------------------

  ComPtr<ID3D12Device> device;
  ComPtr<ID3D12CommandQueue> queue;
  ComPtr<ID3D12CommandQueue> presentQueue;
  ComPtr<ID3D12Fence> presentFence;
  ComPtr<ID3D12CommandAllocator> commandAllocator;
  ComPtr<ID3D12GraphicsCommandList> commandList;
  ComPtr<ID3D12Fence> fence;
  std::uint64_t fenceValue = 0;
  HANDLE fenceEvent = nullptr;  // auto-reset; closed by the destructor
  ComPtr<ID3D12DescriptorHeap> uavHeap;
  std::int32_t uavHeapBase = 0;
  std::vector<ComPtr<ID3D12Resource>> uploadStaging;
  std::vector<ComPtr<IUnknown>> pendingReleases;
  std::vector<ComPtr<IUnknown>> deferredReleases;
  ComPtr<ID3D12QueryHeap> timestampQueries;
  double lastGpuWaitMs = 0;

  // --- Frame switches the application sets and figures it reads ---------------------------------

  std::int32_t qualityTier = 1;
  bool interactivePerformance = false;
  bool vsync = false;
  bool interactiveUpscaling = false;
  std::uint32_t accumulatedSamples = 0;
  std::uint32_t traceWidth = 0;
  bool dlssInUse = false;
  bool fsrInUse = false;
  bool autoExposureActive = false;
  float autoExposureValue = 0.0f;
};

// Copies into an upload-heap buffer; throws "Constant data exceeds its allocation" when the resource is
// narrower than size.
void updateConstantBuffer(ID3D12Resource* resource, const void* bytes, std::uint64_t size);

// Releases every entry (nulling it first) and empties the vector.
template <typename T>
void releaseComVector(std::vector<ComPtr<T>>& objects) {
  for (ComPtr<T>& object : objects) object.Reset();
  objects.clear();
}

namespace gpu {

// The debug name of a helper-made buffer: the label itself; else "<phase> " (when there is a phase
// label), the base name of the file, ":", the line, " upload " / " readback " / " uav " / " default ",
// the size and " B".
std::string bufferName(const char* label, const char* phase, const char* file, std::uint32_t line,
                       D3D12_HEAP_TYPE heapType, bool uav, std::uint64_t size);

}  // namespace gpu
