#pragma once

// Inside the CPU device: the object classes behind the Direct3D 12 and DXGI interfaces. Only files of
// platform/d3d12 include this header; the rest of the program sees the interfaces.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/dispatch_state.h"
#include "platform/d3d12/thread_pool.h"
#include "platform/pipeline_library_blob.h"

namespace platform::cpu_device {

class LibraryKernel;

// --- Reference counting and private data ---------------------------------------------------------

// Reference count and QueryInterface for an object whose interfaces form one inheritance chain:
// Iface is the most derived one, Answers lists every interface id it answers for.
template <typename Iface, typename... Answers>
class ComObject : public Iface {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (((riid == iidOf<Answers>()) || ...) || riid == IID_IUnknown) {
      AddRef();
      *object = static_cast<Iface*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t Release() override {
    const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  // AddRef unless the count already reached zero (an object on its way out).
  bool tryAddRef() {
    std::uint32_t n = refs_.load(std::memory_order_relaxed);
    while (n != 0) {
      if (refs_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  virtual ~ComObject() = default;

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// Private data by GUID: byte blobs or one interface reference each.
class PrivateData {
 public:
  ~PrivateData();
  HRESULT get(REFGUID name, UINT* dataSize, void* data);
  HRESULT set(REFGUID name, UINT dataSize, const void* data);
  HRESULT setInterface(REFGUID name, IUnknown* object);
  // The debug name (SetName), converted to UTF-8; empty when there is none.
  std::string name();

 private:
  struct Entry {
    std::vector<unsigned char> bytes;
    IUnknown* object = nullptr;
  };
  std::mutex mutex_;
  std::map<GUID, Entry> entries_;
};

class CpuDevice;

// Common base of the Direct3D objects: private data, names, and (for device children) the device.
template <typename Iface, typename... Answers>
class D3DObject : public ComObject<Iface, Answers...> {
 public:
  HRESULT GetPrivateData(REFGUID name, UINT* dataSize, void* data) override { return private_.get(name, dataSize, data); }
  HRESULT SetPrivateData(REFGUID name, UINT dataSize, const void* data) override {
    return private_.set(name, dataSize, data);
  }
  HRESULT SetPrivateDataInterface(REFGUID name, IUnknown* object) override { return private_.setInterface(name, object); }
  HRESULT SetName(const char16_t* name) override;
  std::string debugName() { return private_.name(); }

 protected:
  PrivateData private_;
};

template <typename Iface, typename... Answers>
HRESULT D3DObject<Iface, Answers...>::SetName(const char16_t* name) {
  if (!name) return private_.set(WKPDID_D3DDebugObjectNameW, 0, nullptr);
  std::size_t n = 0;
  while (name[n]) ++n;
  return private_.set(WKPDID_D3DDebugObjectNameW, static_cast<UINT>(n * sizeof(char16_t)), name);
}

// A device child keeps its device alive.
template <typename Iface, typename... Answers>
class DeviceChild : public D3DObject<Iface, Answers...> {
 public:
  explicit DeviceChild(CpuDevice* device);
  ~DeviceChild() override;
  HRESULT GetDevice(REFIID riid, void** device) override;
  CpuDevice* device() const { return device_; }

 private:
  CpuDevice* device_;
};

// --- Adapters ------------------------------------------------------------------------------------

class CpuAdapter final : public ComObject<IDXGIAdapter3, IDXGIObject, IDXGIAdapter1, IDXGIAdapter3> {
 public:
  explicit CpuAdapter(AdapterSpec spec) : spec_(std::move(spec)) {}
  HRESULT SetPrivateData(REFGUID name, UINT dataSize, const void* data) override { return private_.set(name, dataSize, data); }
  HRESULT GetPrivateData(REFGUID name, UINT* dataSize, void* data) override { return private_.get(name, dataSize, data); }
  HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) override;
  HRESULT CheckInterfaceSupport(REFGUID interfaceName, std::int64_t* umdVersion) override;
  HRESULT QueryVideoMemoryInfo(UINT nodeIndex, DXGI_MEMORY_SEGMENT_GROUP group,
                               DXGI_QUERY_VIDEO_MEMORY_INFO* info) override;
  const AdapterSpec& spec() const { return spec_; }

 private:
  AdapterSpec spec_;
  PrivateData private_;
};

// The adapter list in use (the default one, or the list a test set).
std::vector<AdapterSpec> adapterList();
// Memory figures of all live resources of the adapter with this LUID.
struct MemoryUse {
  std::uint64_t local = 0;
  std::uint64_t nonLocal = 0;
};
MemoryUse memoryUse(std::uint64_t luid);
void addMemoryUse(std::uint64_t luid, std::uint64_t bytes, bool local, bool add);
// The device registry forgets a device that is being destroyed.
void forgetDevice(CpuDevice* device, std::uint64_t luid);

// Faults, consumed by the device as it works.
// S_OK, or the code the next device creation fails with.
HRESULT takeCreateFailure();
bool takeOutOfMemory();
// True when this heap creation fails (heap-fail).
bool takeHeapFailure();
Faults activeFaults();

// Lines written by the device (validation findings).
void writeDeviceLine(const std::string& line);
void countValidationMessage();
void countRemovalFault();

// --- Resources -----------------------------------------------------------------------------------

// Allocations from this size on ask for huge pages.
inline constexpr std::uint64_t kHugePageBytes = std::uint64_t{2} << 20;

struct FormatInfo {
  std::uint32_t bytesPerBlock = 0;  // 0: not a format a texture can have
  std::uint32_t blockSize = 1;      // 4 for block-compressed formats
};
FormatInfo formatInfo(DXGI_FORMAT format);

// The layout of every subresource of a resource, placed from offset 0 as GetCopyableFootprints does.
struct ResourceLayout {
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints;
  std::vector<UINT> numRows;
  std::vector<UINT64> rowSizes;
  UINT64 totalBytes = 0;
};
// False for a description the device refuses.
bool validateDesc(const D3D12_RESOURCE_DESC& desc);
// Mip count with 0 meaning the full chain.
std::uint32_t mipCount(const D3D12_RESOURCE_DESC& desc);
std::uint32_t subresourceCount(const D3D12_RESOURCE_DESC& desc);
ResourceLayout layoutOf(const D3D12_RESOURCE_DESC& desc);
D3D12_RESOURCE_ALLOCATION_INFO allocationInfo(const D3D12_RESOURCE_DESC& desc);

// The tiling of a 2-D texture (array) of layout 64KB_UNDEFINED_SWIZZLE: 64 KiB tiles of the standard
// shape of its element size (a block of a block-compressed format is one element); the levels smaller
// than a tile in either dimension are packed, one packed tail per slice laid out as the levels'
// copyable footprints and rounded up to whole tiles. Tiles are numbered slice by slice: the standard
// levels' tiles row by row, then the slice's packed tiles.
struct TileLayout {
  bool valid = false;  // false: not a tiled description
  std::uint32_t elementBytes = 0, blockSize = 1;
  std::uint32_t tileWidth = 0, tileHeight = 0;  // in elements
  std::uint32_t mips = 0, slices = 0;
  std::uint32_t standardMips = 0, packedMips = 0, packedTiles = 0;
  std::uint32_t tilesPerSlice = 0;  // the standard levels' tiles and the packed tiles of one slice
  std::uint64_t totalTiles = 0;
  std::vector<std::uint32_t> widthInTiles, heightInTiles, firstTileInSlice;  // per standard level
  std::vector<TiledLevel> levels;  // per subresource
};
TileLayout tileLayoutOf(const D3D12_RESOURCE_DESC& desc);

class CpuHeap final : public DeviceChild<ID3D12Heap, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12Heap> {
 public:
  CpuHeap(CpuDevice* device, const D3D12_HEAP_DESC& desc, unsigned char* memory, std::uint64_t bytes);
  ~CpuHeap() override;
  D3D12_HEAP_DESC GetDesc() override { return desc_; }
  unsigned char* memory() const { return memory_; }
  std::uint64_t tiles() const { return bytes_ / kTileBytes; }

 private:
  D3D12_HEAP_DESC desc_;
  unsigned char* memory_;
  std::uint64_t bytes_;
};

// One tile of a reserved resource and what it becomes: mapped to a tile of the call's heap, or to nothing.
struct TileAssignment {
  std::uint32_t tile = 0;
  bool mapped = false;
  std::uint32_t heapTile = 0;
};

class CpuResource final : public DeviceChild<ID3D12Resource, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12Resource> {
 public:
  CpuResource(CpuDevice* device, const D3D12_HEAP_PROPERTIES& heap, const D3D12_RESOURCE_DESC& desc,
              D3D12_RESOURCE_STATES initialState, std::uint64_t allocationBytes, unsigned char* memory,
              D3D12_GPU_VIRTUAL_ADDRESS address);
  ~CpuResource() override;

  HRESULT Map(UINT subresource, const D3D12_RANGE* readRange, void** data) override;
  void Unmap(UINT subresource, const D3D12_RANGE* writtenRange) override;
  D3D12_RESOURCE_DESC GetDesc() override { return desc_; }
  D3D12_GPU_VIRTUAL_ADDRESS GetGPUVirtualAddress() override;
  HRESULT GetHeapProperties(D3D12_HEAP_PROPERTIES* properties, D3D12_HEAP_FLAGS* flags) override;

  unsigned char* memory() const { return memory_; }
  std::uint64_t allocationBytes() const { return allocationBytes_; }
  bool isBuffer() const { return desc_.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER; }
  const ResourceLayout& layout() const { return layout_; }
  const D3D12_HEAP_PROPERTIES& heap() const { return heap_; }
  bool isLocal() const;

  // A reserved resource: no memory of its own, its subresources reach memory through its tile table.
  void makeReserved(TileLayout layout);
  bool isReserved() const { return reserved_ != nullptr; }
  const TileLayout* tileLayout() const { return reserved_ ? &reserved_->layout : nullptr; }
  const TileTable* tileTable() const { return reserved_ ? &reserved_->table : nullptr; }
  // Points tiles at tiles of the heap (or at nothing), keeping one reference to each heap any tile maps into.
  void applyTileMappings(CpuHeap* heap, const std::vector<TileAssignment>& assignments);

  // Applies a transition on the GPU timeline; a "before" state that does not match is counted and
  // logged once per resource, and the transition happens anyway.
  void transition(UINT subresource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after);
  D3D12_RESOURCE_STATES state(UINT subresource);

 private:
  D3D12_HEAP_PROPERTIES heap_;
  D3D12_RESOURCE_DESC desc_;
  ResourceLayout layout_;
  std::uint64_t allocationBytes_;
  unsigned char* memory_;
  D3D12_GPU_VIRTUAL_ADDRESS address_;
  std::mutex stateMutex_;
  std::vector<D3D12_RESOURCE_STATES> states_;
  bool validationLogged_ = false;
  std::atomic<int> mapCount_{0};
  struct Reserved {
    TileLayout layout;
    std::unique_ptr<std::atomic<unsigned char*>[]> pointers;
    std::vector<CpuHeap*> owners;                 // the heap of each mapped tile, else null
    std::map<CpuHeap*, std::uint64_t> heapTiles;  // tiles mapped into each heap (one reference per heap)
    TileTable table;
    std::mutex mutex;  // held while mappings change
  };
  std::unique_ptr<Reserved> reserved_;
};

// --- Descriptors ---------------------------------------------------------------------------------

// Descriptor, DescriptorKind and kDescriptorIncrement: see dispatch_state.h.

class CpuDescriptorHeap final
    : public DeviceChild<ID3D12DescriptorHeap, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12DescriptorHeap> {
 public:
  CpuDescriptorHeap(CpuDevice* device, const D3D12_DESCRIPTOR_HEAP_DESC& desc, D3D12_GPU_VIRTUAL_ADDRESS gpuStart);
  ~CpuDescriptorHeap() override;
  D3D12_DESCRIPTOR_HEAP_DESC GetDesc() override { return desc_; }
  D3D12_CPU_DESCRIPTOR_HANDLE GetCPUDescriptorHandleForHeapStart() override;
  D3D12_GPU_DESCRIPTOR_HANDLE GetGPUDescriptorHandleForHeapStart() override;
  Descriptor* slots() { return slots_.get(); }

 private:
  D3D12_DESCRIPTOR_HEAP_DESC desc_;
  std::unique_ptr<Descriptor[]> slots_;
  D3D12_GPU_VIRTUAL_ADDRESS gpuStart_;
};

// --- Fences and queries --------------------------------------------------------------------------

class CpuFence final : public DeviceChild<ID3D12Fence, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12Fence> {
 public:
  CpuFence(CpuDevice* device, UINT64 initialValue);
  ~CpuFence() override;
  UINT64 GetCompletedValue() override;
  HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) override;
  HRESULT Signal(UINT64 value) override;

  void signal(UINT64 value);
  // The device was removed: every waiter is released.
  void releaseAll();
  // Blocks until the value is reached, the device is removed or stop turns true.
  void waitFor(UINT64 value, const std::atomic<bool>& stop);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  UINT64 value_;
  std::vector<std::pair<UINT64, HANDLE>> events_;
};

class CpuQueryHeap final
    : public DeviceChild<ID3D12QueryHeap, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12QueryHeap> {
 public:
  CpuQueryHeap(CpuDevice* device, const D3D12_QUERY_HEAP_DESC& desc)
      : DeviceChild(device), desc_(desc), values_(desc.Count, 0),
        statistics_(desc.Type == D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS ? desc.Count : 0) {}
  const D3D12_QUERY_HEAP_DESC& desc() const { return desc_; }
  std::vector<UINT64>& values() { return values_; }
  std::vector<D3D12_QUERY_DATA_PIPELINE_STATISTICS>& statistics() { return statistics_; }

 private:
  D3D12_QUERY_HEAP_DESC desc_;
  std::vector<UINT64> values_;
  std::vector<D3D12_QUERY_DATA_PIPELINE_STATISTICS> statistics_;
};

// --- Blobs, root signatures, pipelines -------------------------------------------------------------

class CpuBlob final : public ComObject<ID3DBlob, ID3DBlob> {
 public:
  explicit CpuBlob(std::vector<unsigned char> bytes);
  void* GetBufferPointer() override { return bytes_.data(); }
  SIZE_T GetBufferSize() override { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};
ID3DBlob* makeBlob(std::vector<unsigned char> bytes);
// A blob of the text and a terminating zero.
ID3DBlob* makeBlob(const std::string& text);

// Parses serialised root-signature bytes; false for bytes that are not a valid root signature.
bool parseRootSignature(const void* blob, std::size_t size, RootLayout& layout);

class CpuRootSignature final
    : public DeviceChild<ID3D12RootSignature, ID3D12Object, ID3D12DeviceChild, ID3D12RootSignature> {
 public:
  CpuRootSignature(CpuDevice* device, RootLayout layout, std::vector<unsigned char> bytes);
  const RootLayout& layout() const { return layout_; }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  RootLayout layout_;
  std::vector<unsigned char> bytes_;
};

class CpuPipelineState final : public DeviceChild<ID3D12PipelineState, ID3D12Object, ID3D12DeviceChild,
                                                  ID3D12Pageable, ID3D12PipelineState> {
 public:
  CpuPipelineState(CpuDevice* device, const LibraryKernel* kernel, std::vector<std::string> variants,
                   CpuRootSignature* rootSignature, std::vector<unsigned char> bytecode);
  HRESULT GetCachedBlob(ID3DBlob** blob) override;
  const LibraryKernel& kernel() const { return *kernel_; }
  const std::vector<std::string>& variants() const { return variants_; }
  CpuRootSignature* rootSignature() const { return rootSignature_.Get(); }
  const std::vector<unsigned char>& bytecode() const { return bytecode_; }

 private:
  const LibraryKernel* kernel_;
  std::vector<std::string> variants_;
  ComPtr<CpuRootSignature> rootSignature_;
  std::vector<unsigned char> bytecode_;
};

class CpuPipelineLibrary final
    : public DeviceChild<ID3D12PipelineLibrary, ID3D12Object, ID3D12DeviceChild, ID3D12PipelineLibrary> {
 public:
  explicit CpuPipelineLibrary(CpuDevice* device) : DeviceChild(device) {}
  HRESULT StorePipeline(const char16_t* name, ID3D12PipelineState* pipeline) override;
  HRESULT LoadComputePipeline(const char16_t* name, const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
                              void** pipeline) override;
  SIZE_T GetSerializedSize() override;
  HRESULT Serialize(void* data, SIZE_T dataSize) override;
  // Fills the library from a serialised blob; the HRESULT CreatePipelineLibrary answers.
  HRESULT load(const unsigned char* blob, std::size_t size);

 private:
  std::vector<unsigned char> serialised();
  std::mutex mutex_;
  pipeline_blob::Entries entries_;
};

// --- Commands ------------------------------------------------------------------------------------

// What a command sees while it runs on its queue's worker.
struct ExecutionContext {
  CpuDevice* device = nullptr;
  bool faulted = false;
  // Pipeline-statistics queries between their BeginQuery and EndQuery in the running list.
  std::vector<std::pair<CpuQueryHeap*, UINT>> statistics;
  // A fault of the recorded work (an out-of-range copy): the device is removed and the rest skipped.
  void fault(const std::string& what);
  // What the running command is, for the command times a benchmark takes (a kernel's entry name, "copy").
  std::string label;
};

// Whether command times are being summed (cpu_device_test.h), and adding one command's time.
bool commandTimingOn();
void addCommandTime(const std::string& label, std::chrono::steady_clock::duration time);

using Command = std::function<void(ExecutionContext&)>;

class CpuCommandAllocator final : public DeviceChild<ID3D12CommandAllocator, ID3D12Object, ID3D12DeviceChild,
                                                     ID3D12Pageable, ID3D12CommandAllocator> {
 public:
  CpuCommandAllocator(CpuDevice* device, D3D12_COMMAND_LIST_TYPE type) : DeviceChild(device), type_(type) {}
  HRESULT Reset() override { return S_OK; }
  D3D12_COMMAND_LIST_TYPE type() const { return type_; }

 private:
  D3D12_COMMAND_LIST_TYPE type_;
};

// Recorded work handed to a queue: the commands and one reference to every object they use.
struct CommandBatch {
  std::shared_ptr<const std::vector<Command>> commands;
  std::vector<IUnknown*> references;
  CommandBatch() = default;
  CommandBatch(CommandBatch&& o) noexcept = default;
  CommandBatch& operator=(CommandBatch&&) = delete;
  ~CommandBatch();
};

class CpuCommandList final : public DeviceChild<ID3D12GraphicsCommandList4, ID3D12Object, ID3D12DeviceChild,
                                                ID3D12CommandList, ID3D12GraphicsCommandList,
                                                ID3D12GraphicsCommandList4> {
 public:
  CpuCommandList(CpuDevice* device, D3D12_COMMAND_LIST_TYPE type);
  ~CpuCommandList() override;

  D3D12_COMMAND_LIST_TYPE GetType() override { return type_; }
  HRESULT Close() override;
  HRESULT Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initialState) override;
  void CopyBufferRegion(ID3D12Resource* dst, UINT64 dstOffset, ID3D12Resource* src, UINT64 srcOffset,
                        UINT64 numBytes) override;
  void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT dstX, UINT dstY, UINT dstZ,
                         const D3D12_TEXTURE_COPY_LOCATION* src, const D3D12_BOX* srcBox) override;
  void CopyResource(ID3D12Resource* dst, ID3D12Resource* src) override;
  void ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) override;
  void SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) override;
  void EndQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) override;
  void ResolveQueryData(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT startIndex, UINT count,
                        ID3D12Resource* dst, UINT64 dstOffset) override;
  void BeginQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) override;
  void SetPipelineState(ID3D12PipelineState* pipeline) override;
  void SetComputeRootSignature(ID3D12RootSignature* rootSignature) override;
  void SetComputeRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE baseDescriptor) override;
  void SetComputeRoot32BitConstant(UINT parameter, UINT value, UINT destOffsetIn32BitValues) override;
  void SetComputeRoot32BitConstants(UINT parameter, UINT count, const void* values, UINT destOffsetIn32BitValues) override;
  void SetComputeRootConstantBufferView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS location) override;
  void SetComputeRootShaderResourceView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS location) override;
  void SetComputeRootUnorderedAccessView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS location) override;
  void Dispatch(UINT groupsX, UINT groupsY, UINT groupsZ) override;

  // Ray tracing (acceleration_structure.cpp).
  void BuildRaytracingAccelerationStructure(
      const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC* desc, UINT numPostbuildInfoDescs,
      const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* postbuildInfoDescs) override;
  void EmitRaytracingAccelerationStructurePostbuildInfo(
      const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* desc, UINT numSourceAccelerationStructures,
      const D3D12_GPU_VIRTUAL_ADDRESS* sourceAccelerationStructureData) override;
  void CopyRaytracingAccelerationStructure(D3D12_GPU_VIRTUAL_ADDRESS destAccelerationStructureData,
                                           D3D12_GPU_VIRTUAL_ADDRESS sourceAccelerationStructureData,
                                           D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE mode) override;

  // For the queue: the closed recording as a batch; false when the list is still open.
  bool takeBatch(CommandBatch& batch);

  // For later commands (dispatches, builds): records a command and holds the objects it uses.
  void record(Command command, std::initializer_list<IUnknown*> uses);
  void record(Command command, const std::vector<IUnknown*>& uses);
  void record(Command command, std::span<IUnknown* const> uses);

 private:
  void dropReferences();

  D3D12_COMMAND_LIST_TYPE type_;
  bool closed_ = false;
  std::vector<Command> recording_;
  std::shared_ptr<const std::vector<Command>> closedCommands_;
  std::vector<IUnknown*> references_;
  bool holdsReferences_ = true;
  ID3D12DescriptorHeap* descriptorHeap_ = nullptr;
  // Compute state as recorded so far.
  void setRootArgument(UINT parameter, D3D12_ROOT_PARAMETER_TYPE type, std::uint64_t value);
  CpuRootSignature* computeRootSignature_ = nullptr;
  CpuPipelineState* pipeline_ = nullptr;
  std::vector<RootArgument> rootArguments_;
};

class CpuCommandQueue final
    : public DeviceChild<ID3D12CommandQueue, ID3D12Object, ID3D12DeviceChild, ID3D12Pageable, ID3D12CommandQueue> {
 public:
  CpuCommandQueue(CpuDevice* device, const D3D12_COMMAND_QUEUE_DESC& desc);
  ~CpuCommandQueue() override;

  void ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) override;
  HRESULT Signal(ID3D12Fence* fence, UINT64 value) override;
  HRESULT Wait(ID3D12Fence* fence, UINT64 value) override;
  HRESULT GetTimestampFrequency(UINT64* frequency) override;
  D3D12_COMMAND_QUEUE_DESC GetDesc() override { return desc_; }
  void UpdateTileMappings(ID3D12Resource* resource, UINT numRegions,
                          const D3D12_TILED_RESOURCE_COORDINATE* regionStartCoordinates,
                          const D3D12_TILE_REGION_SIZE* regionSizes, ID3D12Heap* heap, UINT numRanges,
                          const D3D12_TILE_RANGE_FLAGS* rangeFlags, const UINT* heapRangeStartOffsets,
                          const UINT* rangeTileCounts, D3D12_TILE_MAPPING_FLAGS flags) override;

 private:
  struct Work {
    enum class Kind { execute, signal, wait, mapTiles } kind = Kind::execute;
    std::vector<CommandBatch> batches;
    CpuFence* fence = nullptr;  // one reference held while queued
    UINT64 value = 0;
    CpuResource* tiled = nullptr;  // mapTiles: one reference each held while queued
    CpuHeap* heap = nullptr;
    std::vector<TileAssignment> tiles;
    void releaseReferences();
  };
  void push(Work work);
  // Queues a signal or a wait of the fence at the value.
  HRESULT pushFenceWork(Work::Kind kind, ID3D12Fence* fence, UINT64 value);
  void run();
  void perform(Work& work);

  D3D12_COMMAND_QUEUE_DESC desc_;
  std::mutex mutex_;
  std::condition_variable pending_;
  std::deque<Work> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

// --- The device ----------------------------------------------------------------------------------

class CpuDevice final
    : public D3DObject<ID3D12Device5, ID3D12Object, ID3D12Device, ID3D12Device1, ID3D12Device5> {
 public:
  explicit CpuDevice(AdapterSpec adapter);
  ~CpuDevice() override;

  UINT GetNodeCount() override { return 1; }
  HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid, void** queue) override;
  HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** allocator) override;
  HRESULT CreateCommandList(UINT nodeMask, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator,
                            ID3D12PipelineState* initialState, REFIID riid, void** list) override;
  HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT dataSize) override;
  HRESULT CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid, void** heap) override;
  UINT GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) override;
  void CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC* desc,
                                D3D12_CPU_DESCRIPTOR_HANDLE destination) override;
  void CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                D3D12_CPU_DESCRIPTOR_HANDLE destination) override;
  void CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                 const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                 D3D12_CPU_DESCRIPTOR_HANDLE destination) override;
  void CopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE destinationStart,
                             D3D12_CPU_DESCRIPTOR_HANDLE sourceStart, D3D12_DESCRIPTOR_HEAP_TYPE type) override;
  D3D12_RESOURCE_ALLOCATION_INFO GetResourceAllocationInfo(UINT visibleMask, UINT count,
                                                           const D3D12_RESOURCE_DESC* descs) override;
  HRESULT CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS heapFlags,
                                  const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initialState,
                                  const D3D12_CLEAR_VALUE* clearValue, REFIID riid, void** resource) override;
  HRESULT CreateFence(UINT64 initialValue, D3D12_FENCE_FLAGS flags, REFIID riid, void** fence) override;
  HRESULT GetDeviceRemovedReason() override { return removedReason_.load(std::memory_order_acquire); }
  void GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, UINT firstSubresource, UINT count, UINT64 baseOffset,
                             D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts, UINT* numRows, UINT64* rowSizes,
                             UINT64* totalBytes) override;
  HRESULT CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, REFIID riid, void** heap) override;
  HRESULT MakeResident(UINT count, ID3D12Pageable* const* objects) override;
  HRESULT Evict(UINT count, ID3D12Pageable* const* objects) override;
  LUID GetAdapterLuid() override;
  void GetRaytracingAccelerationStructurePrebuildInfo(const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS* desc,
                                                      D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO* info) override;
  HRESULT CreateRootSignature(UINT nodeMask, const void* blob, SIZE_T blobLength, REFIID riid,
                              void** rootSignature) override;
  HRESULT CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
                                     void** pipeline) override;
  HRESULT CreatePipelineLibrary(const void* blob, SIZE_T blobLength, REFIID riid, void** library) override;
  HRESULT CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid, void** heap) override;
  HRESULT CreateReservedResource(const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initialState,
                                 const D3D12_CLEAR_VALUE* clearValue, REFIID riid, void** resource) override;
  void GetResourceTiling(ID3D12Resource* resource, UINT* numTilesForEntireResource, D3D12_PACKED_MIP_INFO* packedMipDesc,
                         D3D12_TILE_SHAPE* standardTileShape, UINT* numSubresourceTilings,
                         UINT firstSubresourceTilingToGet, D3D12_SUBRESOURCE_TILING* subresourceTilings) override;

  bool removed() const { return removedReason_.load(std::memory_order_acquire) < 0; }
  // Removes the device with the reason (the first removal's reason stays).
  void remove(HRESULT reason);
  const AdapterSpec& adapter() const { return adapter_; }

  void addFence(CpuFence* fence);
  void dropFence(CpuFence* fence);
  // Counts an executed list; true when a removal fault strikes now.
  bool countExecutedList();
  // The descriptor slot a CPU handle points at, or null when it names no slot of this device.
  Descriptor* descriptorAt(D3D12_CPU_DESCRIPTOR_HANDLE handle);
  void addDescriptorHeap(CpuDescriptorHeap* heap, std::uintptr_t begin, std::uintptr_t end);
  void dropDescriptorHeap(std::uintptr_t begin);
  D3D12_GPU_VIRTUAL_ADDRESS reserveAddressRange(std::uint64_t bytes);
  // The resource whose GPU range holds the address (no reference), or null.
  CpuResource* resourceAt(D3D12_GPU_VIRTUAL_ADDRESS address, std::uint64_t* offset);
  void addResource(CpuResource* resource);
  void dropResource(CpuResource* resource);
  // A live heap of this device with one reference added for the caller, or null (a heap already
  // released, or not one of this device's).
  CpuHeap* holdHeap(ID3D12Heap* heap);
  void addHeap(CpuHeap* heap);
  void dropHeap(CpuHeap* heap);
  // The pool that runs thread groups and large copies.
  ThreadPool& threadPool() { return pool_; }

 private:
  AdapterSpec adapter_;
  ThreadPool pool_;
  std::atomic<HRESULT> removedReason_{S_OK};
  std::atomic<std::uint64_t> executedLists_{0};
  std::mutex mutex_;
  std::set<CpuFence*> fences_;
  std::map<std::uintptr_t, std::pair<std::uintptr_t, CpuDescriptorHeap*>> descriptorHeaps_;
  std::map<D3D12_GPU_VIRTUAL_ADDRESS, CpuResource*> resources_;
  std::set<ID3D12Heap*> heaps_;
  std::atomic<D3D12_GPU_VIRTUAL_ADDRESS> nextAddress_{0x0000000100000000ull};
};

template <typename Iface, typename... Answers>
DeviceChild<Iface, Answers...>::DeviceChild(CpuDevice* device) : device_(device) {
  device_->AddRef();
}

template <typename Iface, typename... Answers>
DeviceChild<Iface, Answers...>::~DeviceChild() {
  device_->Release();
}

template <typename Iface, typename... Answers>
HRESULT DeviceChild<Iface, Answers...>::GetDevice(REFIID riid, void** device) {
  return device_->QueryInterface(riid, device);
}

// The CPU object behind an interface pointer of this device family, or null for a foreign object.
template <typename T, typename I>
T* cpuObject(I* object) {
  return object ? dynamic_cast<T*>(object) : nullptr;
}

// Creates an object and answers the requested interface, as every Create call does.
template <typename T>
HRESULT answer(T* created, REFIID riid, void** out) {
  if (!out) {
    created->Release();
    return S_FALSE;
  }
  const HRESULT hr = created->QueryInterface(riid, out);
  created->Release();
  return hr;
}

}  // namespace platform::cpu_device
