#pragma once

// What a compute kernel sees of the CPU device while a dispatch runs: the layout of the bound root
// signature, the root arguments, the descriptor slots of the bound heap and the memory of resources.
// The device fills it in; the kernel library's DispatchContext reads registers through it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/tile_table.h"

namespace platform::cpu_device {

// --- Descriptors ---------------------------------------------------------------------------------

enum class DescriptorKind : std::uint32_t { empty, cbv, srv, uav };

// One descriptor slot. Resources are not referenced (as on a GPU, the caller keeps them alive).
struct alignas(64) Descriptor {
  DescriptorKind kind = DescriptorKind::empty;
  ID3D12Resource* resource = nullptr;  // null for a null view
  ID3D12Resource* counter = nullptr;
  union {
    D3D12_CONSTANT_BUFFER_VIEW_DESC cbv;
    D3D12_SHADER_RESOURCE_VIEW_DESC srv;
    D3D12_UNORDERED_ACCESS_VIEW_DESC uav;
  };
  Descriptor() : cbv{} {}
};
inline constexpr UINT kDescriptorIncrement = 64;
static_assert(sizeof(Descriptor) == kDescriptorIncrement);

// --- Root signatures, parsed ---------------------------------------------------------------------

struct RootRange {
  D3D12_DESCRIPTOR_RANGE_TYPE type = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  std::uint32_t count = 0;  // UINT32_MAX: unbounded
  std::uint32_t baseRegister = 0;
  std::uint32_t space = 0;
  std::uint64_t offset = 0;  // from the table start, with "append" already resolved
};

struct RootParameter {
  D3D12_ROOT_PARAMETER_TYPE type = D3D12_ROOT_PARAMETER_TYPE_CBV;
  D3D12_SHADER_VISIBILITY visibility = D3D12_SHADER_VISIBILITY_ALL;
  std::uint32_t shaderRegister = 0;  // root descriptors and constants
  std::uint32_t space = 0;
  std::uint32_t constants = 0;  // number of 32-bit values
  std::vector<RootRange> ranges;  // descriptor tables
};

struct RootLayout {
  D3D12_ROOT_SIGNATURE_FLAGS flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  std::vector<RootParameter> parameters;
  std::vector<D3D12_STATIC_SAMPLER_DESC> samplers;
};

// --- Resources as kernels read them --------------------------------------------------------------

struct ResourceMemory {
  unsigned char* base = nullptr;
  std::uint64_t bytes = 0;  // a buffer's width, a texture's allocation
  D3D12_RESOURCE_DESC desc{};
  const D3D12_PLACED_SUBRESOURCE_FOOTPRINT* footprints = nullptr;  // one per subresource (textures)
  std::uint32_t subresources = 0;
  D3D12_GPU_VIRTUAL_ADDRESS address = 0;  // of the first byte (buffers)
  const TileTable* tiles = nullptr;  // a reserved resource (base is null): its memory through its tiles
};

// Bytes of one texel (or buffer element) of a format; 0 for block-compressed and unknown formats.
std::uint32_t texelBytes(DXGI_FORMAT format);
// Bytes of one element of a format: a texel, or a 4 x 4 block of a block-compressed format; 0 for
// unknown formats.
std::uint32_t elementBytes(DXGI_FORMAT format);

// One root argument as the list set it: a GPU virtual address (root CBV, SRV, UAV), the GPU handle of
// a table's first descriptor, or 32-bit constants. Root descriptors come resolved to their memory.
struct RootArgument {
  bool set = false;
  std::uint64_t value = 0;
  std::vector<std::uint32_t> constants;
  bool resolved = false;  // the address lies in a live buffer
  ResourceMemory memory;
  std::uint64_t offset = 0;  // of the address into memory
};

// The state of one dispatch, valid while its groups run. Every call is safe from many threads.
class DispatchState {
 public:
  virtual const RootLayout& layout() const = 0;
  virtual const RootArgument& argument(std::uint32_t parameter) const = 0;
  // The slot a GPU descriptor handle names in the bound descriptor heap; null outside it.
  virtual const Descriptor* descriptor(std::uint64_t gpuHandle) const = 0;
  virtual bool memoryOf(ID3D12Resource* resource, ResourceMemory& out) const = 0;
  virtual bool memoryAt(D3D12_GPU_VIRTUAL_ADDRESS address, ResourceMemory& out, std::uint64_t& offset) const = 0;
  // A fault of the kernel (an access outside a view): the first one is kept, the remaining groups are
  // skipped and the device is removed when the dispatch ends.
  virtual void fault(const std::string& what) const = 0;
  virtual bool faulted() const = 0;
  // A variant word of the pipeline's kernel file ("shadow", "oct", "diffuse").
  virtual bool variant(std::string_view word) const = 0;
  virtual std::array<std::uint32_t, 3> groupCount() const = 0;

 protected:
  ~DispatchState() = default;
};

}  // namespace platform::cpu_device
