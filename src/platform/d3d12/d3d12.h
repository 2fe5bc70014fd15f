/*
 * Declares the types and abstract interfaces through which a caller drives the device; apart from
 * a few constexpr flag operators it holds no function bodies. Control starts at D3D12CreateDevice,
 * whose device makes the queues, allocators, lists, heaps, resources and pipelines, each returned
 * through an interface id and a void** pair. A root signature description is serialised to a blob,
 * turned into an object, and joined with bytecode into a compute pipeline. Views are written into
 * descriptor heaps, lists record commands that refer to them, and a closed list goes to a queue,
 * where fences mark progress. Descriptions are plain structs, often with a tag that says which
 * union member is valid.
 */
#pragma once

// The Direct3D 12 interfaces of the CPU device: devices, committed resources in host memory,
// descriptor heaps and views, command allocators, lists and queues, fences, timestamp and
// pipeline-statistics queries, root signatures, compute pipelines and pipeline libraries, and the
// diagnostics interfaces (which the CPU device does not offer). Real enumeration values, our own
// interface ids.

#include "platform/d3d12/dxgi.h"

using D3D12_GPU_VIRTUAL_ADDRESS = UINT64;

// A half-open byte interval, Begin included and End excluded, so its length is End - Begin and
// Begin == End means no bytes. Passed to Map it tells what the CPU will read, passed to Unmap what
// it wrote.
struct D3D12_RANGE {
  SIZE_T Begin;
  SIZE_T End;
};

// The three lower bounds come first and the three upper ones after, so a positional initialiser
// for a 64 x 32 2-D region is {0, 0, 0, 64, 32, 1}. Upper bounds are exclusive: back must be 1,
// not 0, for a 2-D copy, or the box is empty.
struct D3D12_BOX {
  UINT left, top, front, right, bottom, back;
};

// --- Feature levels and feature queries -----------------------------------------------------------

enum D3D_FEATURE_LEVEL : std::uint32_t {
  // Values grow with capability, so levels can be compared as numbers: 0xc100 (12_1) is greater
  // than 0xc000 (12_0). D3D12CreateDevice takes one as a minimum.
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_12_0 = 0xc000,
  D3D_FEATURE_LEVEL_12_1 = 0xc100,
  D3D_FEATURE_LEVEL_12_2 = 0xc200,
};

// The major number sits in the high hex digit and the minor in the low one, 0x65 being 6.5, so a
// plain >= tests for a sufficient model.
enum D3D_SHADER_MODEL : std::uint32_t {
  D3D_SHADER_MODEL_6_0 = 0x60,
  D3D_SHADER_MODEL_6_5 = 0x65,
  D3D_SHADER_MODEL_6_6 = 0x66,
};

// The value passed to CheckFeatureSupport decides which D3D12_FEATURE_DATA_ struct its untyped
// data pointer must address, and dataSize must be the size of that struct. Pairing the value with
// another struct makes the callee read and write the wrong layout; the compiler cannot catch it.
enum D3D12_FEATURE : std::uint32_t {
  D3D12_FEATURE_D3D12_OPTIONS = 0,
  D3D12_FEATURE_FEATURE_LEVELS = 2,
  D3D12_FEATURE_SHADER_MODEL = 7,
  D3D12_FEATURE_D3D12_OPTIONS5 = 27,
};

enum D3D12_TILED_RESOURCES_TIER : std::uint32_t {
  D3D12_TILED_RESOURCES_TIER_NOT_SUPPORTED = 0,
  D3D12_TILED_RESOURCES_TIER_1 = 1,
  D3D12_TILED_RESOURCES_TIER_2 = 2,
  D3D12_TILED_RESOURCES_TIER_3 = 3,
};

enum D3D12_RESOURCE_BINDING_TIER : std::uint32_t {
  D3D12_RESOURCE_BINDING_TIER_1 = 1,
  D3D12_RESOURCE_BINDING_TIER_2 = 2,
  D3D12_RESOURCE_BINDING_TIER_3 = 3,
};

enum D3D12_RESOURCE_HEAP_TIER : std::uint32_t {
  D3D12_RESOURCE_HEAP_TIER_1 = 1,
  D3D12_RESOURCE_HEAP_TIER_2 = 2,
};

// Filled in by CheckFeatureSupport for D3D12_FEATURE_D3D12_OPTIONS. The order of members is part
// of the contract between caller and device, because the struct travels as a void pointer and a
// byte count.
struct D3D12_FEATURE_DATA_D3D12_OPTIONS {
  BOOL DoublePrecisionFloatShaderOps;
  BOOL OutputMergerLogicOp;
  UINT MinPrecisionSupport;
  D3D12_TILED_RESOURCES_TIER TiledResourcesTier;
  D3D12_RESOURCE_BINDING_TIER ResourceBindingTier;
  BOOL PSSpecifiedStencilRefSupported;
  BOOL TypedUAVLoadAdditionalFormats;
  BOOL ROVsSupported;
  UINT ConservativeRasterizationTier;
  UINT MaxGPUVirtualAddressBitsPerResource;
  BOOL StandardSwizzle64KBSupported;
  UINT CrossNodeSharingTier;
  BOOL CrossAdapterRowMajorTextureSupported;
  BOOL VPAndRTArrayIndexFromAnyShaderFeedingRasterizerSupportedWithoutGSEmulation;
  D3D12_RESOURCE_HEAP_TIER ResourceHeapTier;
};

// Input and output in one struct: the caller lists the levels it can use through the count and
// pointer, and the answer, the highest supported level of that list, comes back in the last
// member. The array must stay valid for the duration of the call.
struct D3D12_FEATURE_DATA_FEATURE_LEVELS {
  UINT NumFeatureLevels;
  const D3D_FEATURE_LEVEL* pFeatureLevelsRequested;
  D3D_FEATURE_LEVEL MaxSupportedFeatureLevel;
};

struct D3D12_FEATURE_DATA_SHADER_MODEL {
  D3D_SHADER_MODEL HighestShaderModel;  // in: the highest the caller knows; out: the supported one
};

// Tier 1.0 is 10 and tier 1.1 is 11, so support is tested with >=. A test for non-zero accepts
// tier 1.0 as well, which is not enough for code that needs 1.1.
enum D3D12_RAYTRACING_TIER : std::uint32_t {
  D3D12_RAYTRACING_TIER_NOT_SUPPORTED = 0,
  D3D12_RAYTRACING_TIER_1_0 = 10,
  D3D12_RAYTRACING_TIER_1_1 = 11,
};

struct D3D12_FEATURE_DATA_D3D12_OPTIONS5 {
  BOOL SRVOnlyTiledResourceTier3;
  UINT RenderPassesTier;
  D3D12_RAYTRACING_TIER RaytracingTier;
};

// --- Heaps and resources -------------------------------------------------------------------------

enum D3D12_HEAP_TYPE : std::uint32_t {
  D3D12_HEAP_TYPE_DEFAULT = 1,
  D3D12_HEAP_TYPE_UPLOAD = 2,
  D3D12_HEAP_TYPE_READBACK = 3,
  D3D12_HEAP_TYPE_CUSTOM = 4,
};

enum D3D12_CPU_PAGE_PROPERTY : std::uint32_t {
  D3D12_CPU_PAGE_PROPERTY_UNKNOWN = 0,
  D3D12_CPU_PAGE_PROPERTY_NOT_AVAILABLE = 1,
  D3D12_CPU_PAGE_PROPERTY_WRITE_COMBINE = 2,
  D3D12_CPU_PAGE_PROPERTY_WRITE_BACK = 3,
};

enum D3D12_MEMORY_POOL : std::uint32_t {
  D3D12_MEMORY_POOL_UNKNOWN = 0,
  D3D12_MEMORY_POOL_L0 = 1,
  D3D12_MEMORY_POOL_L1 = 2,
};

struct D3D12_HEAP_PROPERTIES {
  D3D12_HEAP_TYPE Type;
  D3D12_CPU_PAGE_PROPERTY CPUPageProperty;
  D3D12_MEMORY_POOL MemoryPoolPreference;
  UINT CreationNodeMask;
  UINT VisibleNodeMask;
};

// The ALLOW_ONLY values are combinations of DENY bits: ALLOW_ONLY_BUFFERS is 0x40 | 0x80 = 0xc0,
// and ALLOW_ONLY_NON_RT_DS_TEXTURES is 0x4 | 0x40 = 0x44. Test them by comparing the whole masked
// value, since 0x44 & 0xc0 is 0x40, non-zero, although that heap refuses buffers. ALLOW_ALL equals
// NONE, so there is no bit to test for it.
enum D3D12_HEAP_FLAGS : std::uint32_t {
  D3D12_HEAP_FLAG_NONE = 0,
  D3D12_HEAP_FLAG_DENY_BUFFERS = 0x4,
  D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES = 0x40,
  D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES = 0x80,
  D3D12_HEAP_FLAG_ALLOW_ALL_BUFFERS_AND_TEXTURES = 0,
  D3D12_HEAP_FLAG_ALLOW_ONLY_BUFFERS = 0xc0,
  D3D12_HEAP_FLAG_ALLOW_ONLY_NON_RT_DS_TEXTURES = 0x44,
  D3D12_HEAP_FLAG_ALLOW_ONLY_RT_DS_TEXTURES = 0x84,
};
// Without this overload, a | b on two flags yields a plain integer that does not convert back to
// the enum. There is no matching |= in this header, so flags are accumulated as f = f | g, while f
// & g uses the built-in operator and gives an integer.
constexpr D3D12_HEAP_FLAGS operator|(D3D12_HEAP_FLAGS a, D3D12_HEAP_FLAGS b) {
  return static_cast<D3D12_HEAP_FLAGS>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

// SizeInBytes is best thought of in 64 KiB tiles, since tile mappings address a heap by tile
// offset: a heap of 1 MiB has the tiles 0 to 15.
struct D3D12_HEAP_DESC {
  UINT64 SizeInBytes;
  D3D12_HEAP_PROPERTIES Properties;
  UINT64 Alignment;  // 0 or 65536
  D3D12_HEAP_FLAGS Flags;
};

enum D3D12_RESOURCE_DIMENSION : std::uint32_t {
  D3D12_RESOURCE_DIMENSION_UNKNOWN = 0,
  D3D12_RESOURCE_DIMENSION_BUFFER = 1,
  D3D12_RESOURCE_DIMENSION_TEXTURE1D = 2,
  D3D12_RESOURCE_DIMENSION_TEXTURE2D = 3,
  D3D12_RESOURCE_DIMENSION_TEXTURE3D = 4,
};

enum D3D12_TEXTURE_LAYOUT : std::uint32_t {
  D3D12_TEXTURE_LAYOUT_UNKNOWN = 0,
  D3D12_TEXTURE_LAYOUT_ROW_MAJOR = 1,
  D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE = 2,
};

// Bits that must be declared at creation, because a view or a state that needs one of them is
// invalid on a resource made without it; a texture written by a compute shader needs
// ALLOW_UNORDERED_ACCESS. DENY_SHADER_RESOURCE works the other way and takes a use away.
enum D3D12_RESOURCE_FLAGS : std::uint32_t {
  D3D12_RESOURCE_FLAG_NONE = 0,
  D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET = 0x1,
  D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL = 0x2,
  D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS = 0x4,
  D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE = 0x8,
  D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS = 0x20,
};
constexpr D3D12_RESOURCE_FLAGS operator|(D3D12_RESOURCE_FLAGS a, D3D12_RESOURCE_FLAGS b) {
  return static_cast<D3D12_RESOURCE_FLAGS>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

// One description serves buffers and textures. For a buffer, Width is the size in bytes, which is
// why it has 64 bits, and Height, DepthOrArraySize and MipLevels are 1. DepthOrArraySize is the
// depth of a 3-D texture and the slice count of the others. Subresources are numbered mip first,
// then slice: mip 1 of slice 2 with 3 mip levels is 1 + 2 * 3 = 7.
struct D3D12_RESOURCE_DESC {
  D3D12_RESOURCE_DIMENSION Dimension;
  UINT64 Alignment;
  UINT64 Width;
  UINT Height;
  std::uint16_t DepthOrArraySize;
  std::uint16_t MipLevels;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D12_TEXTURE_LAYOUT Layout;
  D3D12_RESOURCE_FLAGS Flags;
};

// The states are bits, so read states may be combined, while write states such as RENDER_TARGET,
// UNORDERED_ACCESS and COPY_DEST stand alone. COMMON is zero and has to be tested by equality, not
// with a mask.
enum D3D12_RESOURCE_STATES : std::uint32_t {
  D3D12_RESOURCE_STATE_COMMON = 0,
  D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER = 0x1,
  D3D12_RESOURCE_STATE_INDEX_BUFFER = 0x2,
  D3D12_RESOURCE_STATE_RENDER_TARGET = 0x4,
  D3D12_RESOURCE_STATE_UNORDERED_ACCESS = 0x8,
  D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE = 0x40,
  D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE = 0x80,
  D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT = 0x200,
  D3D12_RESOURCE_STATE_COPY_DEST = 0x400,
  D3D12_RESOURCE_STATE_COPY_SOURCE = 0x800,
  D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE = 0x400000,
  // The union of the read bits 0x1, 0x2, 0x40, 0x80, 0x200 and 0x800, which adds up to 0xAC3.
  // COPY_DEST (0x400) is absent because it is a write state.
  D3D12_RESOURCE_STATE_GENERIC_READ = 0xAC3,
  D3D12_RESOURCE_STATE_ALL_SHADER_RESOURCE = 0xC0,
  // Shares the value of COMMON, so the two cannot be told apart in a barrier and cannot both be
  // case labels of one switch.
  D3D12_RESOURCE_STATE_PRESENT = 0,
};
constexpr D3D12_RESOURCE_STATES operator|(D3D12_RESOURCE_STATES a, D3D12_RESOURCE_STATES b) {
  return static_cast<D3D12_RESOURCE_STATES>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

struct D3D12_CLEAR_VALUE {
  DXGI_FORMAT Format;
  float Color[4];
};

struct D3D12_RESOURCE_ALLOCATION_INFO {
  UINT64 SizeInBytes;
  UINT64 Alignment;
};

// Describes texels laid out in a buffer. RowPitch is the distance in bytes between rows and must
// be a multiple of 256, so it usually exceeds the bytes in a row: 100 texels of 4 bytes are 400
// bytes, and the pitch is 512. Copying row by row must step by RowPitch but move just the 400
// bytes.
struct D3D12_SUBRESOURCE_FOOTPRINT {
  DXGI_FORMAT Format;
  UINT Width;
  UINT Height;
  UINT Depth;
  UINT RowPitch;
};

// Offset is in bytes from the start of the buffer and must be a multiple of 512, so several
// subresources packed into one upload buffer have gaps between them.
struct D3D12_PLACED_SUBRESOURCE_FOOTPRINT {
  UINT64 Offset;
  D3D12_SUBRESOURCE_FOOTPRINT Footprint;
};

// --- Tiled (reserved) resources -----------------------------------------------------------------------

inline constexpr UINT D3D12_TILED_RESOURCE_TILE_SIZE_IN_BYTES = 65536;
// The start tile of a subresource that lies in the packed levels.
inline constexpr UINT D3D12_PACKED_TILE = 0xffffffffu;

// X, Y and Z count tiles, not texels. With tiles of 128 x 128 texels, the texel (300, 40) lies in
// tile X = 2, Y = 0.
struct D3D12_TILED_RESOURCE_COORDINATE {
  UINT X, Y, Z;
  UINT Subresource;
};

// With UseBox zero, NumTiles tiles are taken in tile order from the start coordinate, running on
// into following rows and subresources. With UseBox set, the region is a box of Width x Height x
// Depth tiles and NumTiles has to equal that product, so a 4 x 2 x 1 box goes with NumTiles = 8.
struct D3D12_TILE_REGION_SIZE {
  UINT NumTiles;
  BOOL UseBox;
  UINT Width;
  std::uint16_t Height;
  std::uint16_t Depth;
};

// Says how one range of a tile mapping call uses the heap. NONE maps to consecutive heap tiles:
// offset 10 with a count of 3 gives 10, 11 and 12. REUSE_SINGLE_TILE maps all three to tile 10.
// NULL removes the mappings, and SKIP leaves the existing ones as they are while still using up
// that many tiles of the regions.
enum D3D12_TILE_RANGE_FLAGS : std::uint32_t {
  D3D12_TILE_RANGE_FLAG_NONE = 0,
  D3D12_TILE_RANGE_FLAG_NULL = 1,
  D3D12_TILE_RANGE_FLAG_SKIP = 2,
  D3D12_TILE_RANGE_FLAG_REUSE_SINGLE_TILE = 4,
};

enum D3D12_TILE_MAPPING_FLAGS : std::uint32_t {
  D3D12_TILE_MAPPING_FLAG_NONE = 0,
  D3D12_TILE_MAPPING_FLAG_NO_HAZARD = 1,
};

// Levels too small to fill whole tiles share the packed tiles and are mapped as a group. The two
// mip counts add up to the mip levels of the resource; the first NumStandardMips levels are those
// with a tiling of their own.
struct D3D12_PACKED_MIP_INFO {
  std::uint8_t NumStandardMips;
  std::uint8_t NumPackedMips;
  UINT NumTilesForPackedMips;  // of one array slice
  UINT StartTileIndexInOverallResource;  // of the first slice's packed tiles
};

// Depends on the texel size, because a tile is fixed at 65536 bytes: with 4-byte texels a 2-D tile
// is 128 x 128 x 1, and 128 * 128 * 4 = 65536.
struct D3D12_TILE_SHAPE {
  UINT WidthInTexels, HeightInTexels, DepthInTexels;
};

// Sizes are rounded up to whole tiles, so a level 300 texels wide with 128-texel tiles is 3 tiles
// wide and its last tile is partly unused. Check the start index against D3D12_PACKED_TILE before
// doing arithmetic on it, since that marker would wrap around.
struct D3D12_SUBRESOURCE_TILING {
  UINT WidthInTiles;
  std::uint16_t HeightInTiles;
  std::uint16_t DepthInTiles;
  UINT StartTileIndexInOverallResource;  // D3D12_PACKED_TILE for a packed level
};

inline constexpr UINT D3D12_TEXTURE_DATA_PITCH_ALIGNMENT = 256;
// Applies to the Offset of a placed footprint, whereas the pitch alignment of 256 applies to its
// rows; meeting one does not imply the other.
inline constexpr UINT D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT = 512;
inline constexpr UINT64 D3D12_DEFAULT_RESOURCE_PLACEMENT_ALIGNMENT = 65536;
inline constexpr UINT64 D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT = 4096;
// The largest side, 16384 = 2^14, gives a full mip chain of 15 levels, from 16384 down to 1.
inline constexpr UINT D3D12_REQ_TEXTURE2D_U_OR_V_DIMENSION = 16384;
inline constexpr UINT D3D12_REQ_TEXTURE2D_ARRAY_AXIS_DIMENSION = 2048;
inline constexpr UINT D3D12_REQ_TEXTURE3D_U_V_OR_W_DIMENSION = 2048;
// Counted in elements of four 32-bit values, not in bytes: 4096 * 16 = 65536 bytes is the most a
// shader sees through one constant buffer view.
inline constexpr UINT D3D12_REQ_CONSTANT_BUFFER_ELEMENT_COUNT = 4096;
// Both the address and the size of a constant buffer view are multiples of this. Round up with
// (size + 255) & ~255: 100 becomes 256 and 260 becomes 512.
inline constexpr UINT D3D12_CONSTANT_BUFFER_DATA_PLACEMENT_ALIGNMENT = 256;
inline constexpr float D3D12_FLOAT32_MAX = 3.402823466e+38f;

// --- Barriers ------------------------------------------------------------------------------------

enum D3D12_RESOURCE_BARRIER_TYPE : std::uint32_t {
  D3D12_RESOURCE_BARRIER_TYPE_TRANSITION = 0,
  D3D12_RESOURCE_BARRIER_TYPE_ALIASING = 1,
  D3D12_RESOURCE_BARRIER_TYPE_UAV = 2,
};

// A split transition is recorded twice, once with BEGIN_ONLY and later with END_ONLY, and both
// must name the same resource, subresource and states. The resource may not be used between the
// two.
enum D3D12_RESOURCE_BARRIER_FLAGS : std::uint32_t {
  D3D12_RESOURCE_BARRIER_FLAG_NONE = 0,
  D3D12_RESOURCE_BARRIER_FLAG_BEGIN_ONLY = 1,
  D3D12_RESOURCE_BARRIER_FLAG_END_ONLY = 2,
};

// Same bit pattern as D3D12_PACKED_TILE but a different meaning: as a barrier's Subresource it
// selects the whole resource, so code that loops over or indexes by Subresource must handle it
// first.
inline constexpr UINT D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES = 0xffffffffu;

// Declared ahead of its definition because the barrier and copy structs below hold pointers to it,
// and a pointer needs no complete type.
struct ID3D12Resource;

// StateBefore has to agree with the state the resource is really in when the barrier executes, and
// must differ from StateAfter. Since these are raw pointers in a plain struct, the struct itself
// keeps no reference to the resource.
struct D3D12_RESOURCE_TRANSITION_BARRIER {
  ID3D12Resource* pResource;
  UINT Subresource;
  D3D12_RESOURCE_STATES StateBefore;
  D3D12_RESOURCE_STATES StateAfter;
};

// Either pointer may be null, which stands for any resource that shares the memory.
struct D3D12_RESOURCE_ALIASING_BARRIER {
  ID3D12Resource* pResourceBefore;
  ID3D12Resource* pResourceAfter;
};

// Orders unordered-access work before the barrier against such work after it, without a state
// change. A null pResource covers all unordered accesses.
struct D3D12_RESOURCE_UAV_BARRIER {
  ID3D12Resource* pResource;
};

// Type decides which union member may be read. A value-initialised barrier is a TRANSITION with a
// null resource, since that type is 0 and Transition is the first member; for the other types set
// both Type and the matching member.
struct D3D12_RESOURCE_BARRIER {
  D3D12_RESOURCE_BARRIER_TYPE Type;
  D3D12_RESOURCE_BARRIER_FLAGS Flags;
  union {
    D3D12_RESOURCE_TRANSITION_BARRIER Transition;
    D3D12_RESOURCE_ALIASING_BARRIER Aliasing;
    D3D12_RESOURCE_UAV_BARRIER UAV;
  };
};

// --- Copies --------------------------------------------------------------------------------------

enum D3D12_TEXTURE_COPY_TYPE : std::uint32_t {
  D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX = 0,
  D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT = 1,
};

// Buffers are addressed by a placed footprint and textures by a subresource index. PlacedFootprint
// is the first union member although its Type is 1, so a positional initialiser fills the
// footprint: for a texture, assign SubresourceIndex by name.
struct D3D12_TEXTURE_COPY_LOCATION {
  ID3D12Resource* pResource;
  D3D12_TEXTURE_COPY_TYPE Type;
  union {
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT PlacedFootprint;
    UINT SubresourceIndex;
  };
};

// --- Descriptors and views -----------------------------------------------------------------------

enum D3D12_DESCRIPTOR_HEAP_TYPE : std::uint32_t {
  D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV = 0,
  D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER = 1,
  D3D12_DESCRIPTOR_HEAP_TYPE_RTV = 2,
  D3D12_DESCRIPTOR_HEAP_TYPE_DSV = 3,
};

enum D3D12_DESCRIPTOR_HEAP_FLAGS : std::uint32_t {
  D3D12_DESCRIPTOR_HEAP_FLAG_NONE = 0,
  D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE = 1,
};

struct D3D12_DESCRIPTOR_HEAP_DESC {
  D3D12_DESCRIPTOR_HEAP_TYPE Type;
  UINT NumDescriptors;
  D3D12_DESCRIPTOR_HEAP_FLAGS Flags;
  UINT NodeMask;
};

// Moved through a heap by adding index * increment to ptr, with the increment asked from the
// device for that heap type. With an increment of 32, descriptor 5 lies at start.ptr + 160. The
// increment must not be assumed to be a fixed number.
struct D3D12_CPU_DESCRIPTOR_HANDLE {
  SIZE_T ptr;
};

// A type apart from the CPU handle so that the compiler refuses to mix them: views are created and
// copied through CPU handles, while root descriptor tables are set with GPU handles. The same
// index gives the same descriptor in both.
struct D3D12_GPU_DESCRIPTOR_HANDLE {
  UINT64 ptr;
};

// The identity swizzle. Each component takes three bits, lowest first, holding 0, 1, 2 and 3: 0 +
// (1 << 3) + (2 << 6) + (3 << 9) = 0x688. Bit 12 (0x1000) is set as well, which marks the mapping
// as filled in, so that a zeroed field is not taken for a valid one.
inline constexpr UINT D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING = 0x1688;

// The values have gaps, so they do not serve as dense table indexes, and 11 here is a view kind,
// not a texture shape.
enum D3D12_SRV_DIMENSION : std::uint32_t {
  D3D12_SRV_DIMENSION_UNKNOWN = 0,
  D3D12_SRV_DIMENSION_BUFFER = 1,
  D3D12_SRV_DIMENSION_TEXTURE2D = 4,
  D3D12_SRV_DIMENSION_TEXTURE2DARRAY = 5,
  D3D12_SRV_DIMENSION_TEXTURE3D = 8,
  D3D12_SRV_DIMENSION_RAYTRACING_ACCELERATION_STRUCTURE = 11,
};

enum D3D12_BUFFER_SRV_FLAGS : std::uint32_t {
  D3D12_BUFFER_SRV_FLAG_NONE = 0,
  D3D12_BUFFER_SRV_FLAG_RAW = 1,
};

// FirstElement and NumElements count elements, not bytes. With a StructureByteStride of 16,
// FirstElement = 10 starts at byte 160. A typed view has stride 0 and takes its element size from
// the format; a RAW view has stride 0 and counts 4-byte words.
struct D3D12_BUFFER_SRV {
  UINT64 FirstElement;
  UINT NumElements;
  UINT StructureByteStride;
  D3D12_BUFFER_SRV_FLAGS Flags;
};

// MipLevels counts from MostDetailedMip, and 0xffffffff means all the levels from there on. Within
// the shader the view's first level is mip 0, so a view starting at mip 2 shifts the numbering by
// two.
struct D3D12_TEX2D_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
  UINT PlaneSlice;
  float ResourceMinLODClamp;
};

struct D3D12_TEX2D_ARRAY_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
  UINT FirstArraySlice;
  UINT ArraySize;
  UINT PlaneSlice;
  float ResourceMinLODClamp;
};

struct D3D12_TEX3D_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
  float ResourceMinLODClamp;
};

// The structure is named by its GPU address here, and the resource argument of
// CreateShaderResourceView is null for such a view.
struct D3D12_RAYTRACING_ACCELERATION_STRUCTURE_SRV {
  D3D12_GPU_VIRTUAL_ADDRESS Location;
};

// ViewDimension selects the union member, and it has to suit the resource as well: an array view
// of a plain 2-D texture is possible with ArraySize 1. Structured buffers leave Format at
// DXGI_FORMAT_UNKNOWN. Shader4ComponentMapping needs a value even where no swizzle is wanted.
struct D3D12_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D12_SRV_DIMENSION ViewDimension;
  UINT Shader4ComponentMapping;
  union {
    D3D12_BUFFER_SRV Buffer;
    D3D12_TEX2D_SRV Texture2D;
    D3D12_TEX2D_ARRAY_SRV Texture2DArray;
    D3D12_TEX3D_SRV Texture3D;
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_SRV RaytracingAccelerationStructure;
  };
};

enum D3D12_UAV_DIMENSION : std::uint32_t {
  D3D12_UAV_DIMENSION_UNKNOWN = 0,
  D3D12_UAV_DIMENSION_BUFFER = 1,
  D3D12_UAV_DIMENSION_TEXTURE2D = 4,
  D3D12_UAV_DIMENSION_TEXTURE2DARRAY = 5,
  D3D12_UAV_DIMENSION_TEXTURE3D = 8,
};

enum D3D12_BUFFER_UAV_FLAGS : std::uint32_t {
  D3D12_BUFFER_UAV_FLAG_NONE = 0,
  D3D12_BUFFER_UAV_FLAG_RAW = 1,
};

// Elements are counted as in the read-only buffer view. CounterOffsetInBytes, by contrast, is in
// bytes and refers to the separate counter resource given to CreateUnorderedAccessView; leave it 0
// when there is no counter.
struct D3D12_BUFFER_UAV {
  UINT64 FirstElement;
  UINT NumElements;
  UINT StructureByteStride;
  UINT64 CounterOffsetInBytes;
  D3D12_BUFFER_UAV_FLAGS Flags;
};

// An unordered-access view covers a single mip level, unlike a shader-resource view, so generating
// a mip chain takes one view for each level written.
struct D3D12_TEX2D_UAV {
  UINT MipSlice;
  UINT PlaneSlice;
};

struct D3D12_TEX2D_ARRAY_UAV {
  UINT MipSlice;
  UINT FirstArraySlice;
  UINT ArraySize;
  UINT PlaneSlice;
};

// FirstWSlice and WSize select depth slices of the chosen mip, whose depth halves with each level:
// a 64-deep texture has 16 slices at mip 2.
struct D3D12_TEX3D_UAV {
  UINT MipSlice;
  UINT FirstWSlice;
  UINT WSize;
};

// ViewDimension selects the union member. The resource must have been created with
// D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS.
struct D3D12_UNORDERED_ACCESS_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D12_UAV_DIMENSION ViewDimension;
  union {
    D3D12_BUFFER_UAV Buffer;
    D3D12_TEX2D_UAV Texture2D;
    D3D12_TEX2D_ARRAY_UAV Texture2DArray;
    D3D12_TEX3D_UAV Texture3D;
  };
};

// Holds an address instead of a resource, so nothing ties the view's lifetime to the buffer. For a
// block at byte 512 of a buffer, BufferLocation is the buffer's GPU address plus 512.
struct D3D12_CONSTANT_BUFFER_VIEW_DESC {
  D3D12_GPU_VIRTUAL_ADDRESS BufferLocation;
  UINT SizeInBytes;
};

// --- Commands, queues, fences, queries -------------------------------------------------------------

enum D3D12_COMMAND_LIST_TYPE : std::uint32_t {
  D3D12_COMMAND_LIST_TYPE_DIRECT = 0,
  D3D12_COMMAND_LIST_TYPE_BUNDLE = 1,
  D3D12_COMMAND_LIST_TYPE_COMPUTE = 2,
  D3D12_COMMAND_LIST_TYPE_COPY = 3,
};

enum D3D12_COMMAND_QUEUE_PRIORITY : std::int32_t {
  D3D12_COMMAND_QUEUE_PRIORITY_NORMAL = 0,
  D3D12_COMMAND_QUEUE_PRIORITY_HIGH = 100,
  D3D12_COMMAND_QUEUE_PRIORITY_GLOBAL_REALTIME = 10000,
};

enum D3D12_COMMAND_QUEUE_FLAGS : std::uint32_t {
  D3D12_COMMAND_QUEUE_FLAG_NONE = 0,
  D3D12_COMMAND_QUEUE_FLAG_DISABLE_GPU_TIMEOUT = 1,
};

struct D3D12_COMMAND_QUEUE_DESC {
  D3D12_COMMAND_LIST_TYPE Type;
  // A plain integer, not the enum, so the values between the named priorities can be expressed;
  // the enumerators convert to it without a cast.
  std::int32_t Priority;
  D3D12_COMMAND_QUEUE_FLAGS Flags;
  UINT NodeMask;
};

enum D3D12_FENCE_FLAGS : std::uint32_t {
  D3D12_FENCE_FLAG_NONE = 0,
};

// Not numbered like D3D12_QUERY_TYPE: a timestamp heap is 1 but a timestamp query is 2, and
// pipeline statistics are 2 here and 3 there. Casting one enum to the other picks the wrong kind.
enum D3D12_QUERY_HEAP_TYPE : std::uint32_t {
  D3D12_QUERY_HEAP_TYPE_OCCLUSION = 0,
  D3D12_QUERY_HEAP_TYPE_TIMESTAMP = 1,
  D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS = 2,
};

struct D3D12_QUERY_HEAP_DESC {
  D3D12_QUERY_HEAP_TYPE Type;
  UINT Count;
  UINT NodeMask;
};

enum D3D12_QUERY_TYPE : std::uint32_t {
  D3D12_QUERY_TYPE_OCCLUSION = 0,
  D3D12_QUERY_TYPE_TIMESTAMP = 2,
  D3D12_QUERY_TYPE_PIPELINE_STATISTICS = 3,
};

// --- Ray-tracing acceleration structures ------------------------------------------------------------

inline constexpr UINT64 D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BYTE_ALIGNMENT = 256;
// Applies to the InstanceDescs address of a top-level build. It is smaller than the 64-byte
// record, so an array may start between two multiples of 64.
inline constexpr UINT64 D3D12_RAYTRACING_INSTANCE_DESCS_BYTE_ALIGNMENT = 16;

enum D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE : std::uint32_t {
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL = 0,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL = 1,
};

// ALLOW_UPDATE and ALLOW_COMPACTION are promises made at the first build: a later PERFORM_UPDATE
// or COMPACT copy needs a source built with the corresponding flag. PREFER_FAST_TRACE and
// PREFER_FAST_BUILD exclude each other.
enum D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS : std::uint32_t {
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_NONE = 0,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_UPDATE = 0x1,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_COMPACTION = 0x2,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE = 0x4,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_BUILD = 0x8,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_MINIMIZE_MEMORY = 0x10,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PERFORM_UPDATE = 0x20,
};
constexpr D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS operator|(
    D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS a, D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS b) {
  return static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(static_cast<std::uint32_t>(a) |
                                                                          static_cast<std::uint32_t>(b));
}

enum D3D12_ELEMENTS_LAYOUT : std::uint32_t {
  D3D12_ELEMENTS_LAYOUT_ARRAY = 0,
  D3D12_ELEMENTS_LAYOUT_ARRAY_OF_POINTERS = 1,
};

enum D3D12_RAYTRACING_GEOMETRY_TYPE : std::uint32_t {
  D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES = 0,
  D3D12_RAYTRACING_GEOMETRY_TYPE_PROCEDURAL_PRIMITIVE_AABBS = 1,
};

enum D3D12_RAYTRACING_GEOMETRY_FLAGS : std::uint32_t {
  D3D12_RAYTRACING_GEOMETRY_FLAG_NONE = 0,
  D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE = 0x1,
  D3D12_RAYTRACING_GEOMETRY_FLAG_NO_DUPLICATE_ANYHIT_INVOCATION = 0x2,
};

// These values go into the 8-bit Flags field of the instance record, where the largest
// combination, 0xf, fits.
enum D3D12_RAYTRACING_INSTANCE_FLAGS : std::uint32_t {
  D3D12_RAYTRACING_INSTANCE_FLAG_NONE = 0,
  D3D12_RAYTRACING_INSTANCE_FLAG_TRIANGLE_CULL_DISABLE = 0x1,
  D3D12_RAYTRACING_INSTANCE_FLAG_TRIANGLE_FRONT_COUNTERCLOCKWISE = 0x2,
  D3D12_RAYTRACING_INSTANCE_FLAG_FORCE_OPAQUE = 0x4,
  D3D12_RAYTRACING_INSTANCE_FLAG_FORCE_NON_OPAQUE = 0x8,
};

// Same layout as the address range that follows, but the second number is the distance between
// elements. Keeping two types stops a stride from being passed where a total size is meant. Vertex
// i is read at StartAddress + i * StrideInBytes.
struct D3D12_GPU_VIRTUAL_ADDRESS_AND_STRIDE {
  D3D12_GPU_VIRTUAL_ADDRESS StartAddress;
  UINT64 StrideInBytes;
};

struct D3D12_GPU_VIRTUAL_ADDRESS_RANGE {
  D3D12_GPU_VIRTUAL_ADDRESS StartAddress;
  UINT64 SizeInBytes;
};

// IndexFormat DXGI_FORMAT_UNKNOWN: no index buffer, the vertices taken three by three.
struct D3D12_RAYTRACING_GEOMETRY_TRIANGLES_DESC {
  // Address of a 3 x 4 matrix applied to the vertices during the build; 0 means no transform.
  D3D12_GPU_VIRTUAL_ADDRESS Transform3x4;
  DXGI_FORMAT IndexFormat;
  DXGI_FORMAT VertexFormat;
  UINT IndexCount;
  UINT VertexCount;
  D3D12_GPU_VIRTUAL_ADDRESS IndexBuffer;
  D3D12_GPU_VIRTUAL_ADDRESS_AND_STRIDE VertexBuffer;
};

// Six tightly packed floats, 24 bytes, read from GPU memory at the stride given in the geometry
// description. The order is all minimums, then all maximums.
struct D3D12_RAYTRACING_AABB {
  float MinX, MinY, MinZ, MaxX, MaxY, MaxZ;
};

struct D3D12_RAYTRACING_GEOMETRY_AABBS_DESC {
  UINT64 AABBCount;
  D3D12_GPU_VIRTUAL_ADDRESS_AND_STRIDE AABBs;
};

// Type selects the union member. One bottom-level build may take several of these, but they are
// all triangles or all boxes.
struct D3D12_RAYTRACING_GEOMETRY_DESC {
  D3D12_RAYTRACING_GEOMETRY_TYPE Type;
  D3D12_RAYTRACING_GEOMETRY_FLAGS Flags;
  union {
    D3D12_RAYTRACING_GEOMETRY_TRIANGLES_DESC Triangles;
    D3D12_RAYTRACING_GEOMETRY_AABBS_DESC AABBs;
  };
};

// The 64-byte instance record of a top-level build, read from GPU memory.
struct D3D12_RAYTRACING_INSTANCE_DESC {
  // Three rows of four, with the translation in the last column: moving an instance by 5 along x
  // sets Transform[0][3] = 5. The fourth row (0, 0, 0, 1) is implied.
  float Transform[3][4];
  // The bit-fields pair up as 24 + 8 bits in two 32-bit words. A larger id is cut to its low 24
  // bits on assignment: 0x1000001 becomes 1.
  UINT InstanceID : 24;
  // A ray meets the instance when this value ANDed with the ray's own mask is non-zero, so an
  // instance left at 0 is invisible to rays.
  UINT InstanceMask : 8;
  UINT InstanceContributionToHitGroupIndex : 24;
  UINT Flags : 8;
  D3D12_GPU_VIRTUAL_ADDRESS AccelerationStructure;
};
// 48 bytes of transform, two 4-byte bit-field words and an 8-byte address make 64. Records are
// read as an array in GPU memory, so a size change would misplace every record after the first.
static_assert(sizeof(D3D12_RAYTRACING_INSTANCE_DESC) == 64);

// Two tags are needed to read the union: Type separates instances from geometries, and for the
// bottom level DescsLayout separates an array from an array of pointers. Instance records lie at a
// GPU address, whereas geometry descriptions are reached by CPU pointers. The same inputs are used
// for the size query and for the build, and the sizes hold just for matching inputs.
struct D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS {
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE Type;
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS Flags;
  UINT NumDescs;
  D3D12_ELEMENTS_LAYOUT DescsLayout;
  union {
    D3D12_GPU_VIRTUAL_ADDRESS InstanceDescs;                       // top level
    const D3D12_RAYTRACING_GEOMETRY_DESC* pGeometryDescs;          // bottom level, ARRAY
    const D3D12_RAYTRACING_GEOMETRY_DESC* const* ppGeometryDescs;  // bottom level, ARRAY_OF_POINTERS
  };
};

// The destination must be at least as large as the prebuild query's result size, and the scratch
// area as large as its scratch size. SourceAccelerationStructureData stays 0 unless PERFORM_UPDATE
// is set, in which case it may equal the destination for an update in place.
struct D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC {
  D3D12_GPU_VIRTUAL_ADDRESS DestAccelerationStructureData;
  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS Inputs;
  D3D12_GPU_VIRTUAL_ADDRESS SourceAccelerationStructureData;
  D3D12_GPU_VIRTUAL_ADDRESS ScratchAccelerationStructureData;
};

// Upper bounds obtained before a build in order to allocate memory. An update has its own,
// separate scratch figure, so a buffer kept for updates is sized by the last member.
struct D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO {
  UINT64 ResultDataMaxSizeInBytes;
  UINT64 ScratchDataSizeInBytes;
  UINT64 UpdateScratchDataSizeInBytes;
};

enum D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_TYPE : std::uint32_t {
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_COMPACTED_SIZE = 0,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_TOOLS_VISUALIZATION = 1,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_SERIALIZATION = 2,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_CURRENT_SIZE = 3,
};

// DestBuffer receives one record for each source structure, back to back: asking for the compacted
// size of 3 structures writes 3 * 8 = 24 bytes.
struct D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC {
  D3D12_GPU_VIRTUAL_ADDRESS DestBuffer;
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_TYPE InfoType;
};

struct D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_COMPACTED_SIZE_DESC {
  UINT64 CompactedSizeInBytes;
};

struct D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_CURRENT_SIZE_DESC {
  UINT64 CurrentSizeInBytes;
};

// CLONE and COMPACT give a usable structure. For COMPACT, first read the compacted size from the
// post-build information, since it fixes how large the destination must be.
enum D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE : std::uint32_t {
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_CLONE = 0,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_COMPACT = 1,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_VISUALIZATION_DECODE_FOR_TOOLS = 2,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_SERIALIZE = 3,
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE_DESERIALIZE = 4,
};

// What a pipeline-statistics query counts between BeginQuery and EndQuery (only compute counts here).
struct D3D12_QUERY_DATA_PIPELINE_STATISTICS {
  UINT64 IAVertices;
  UINT64 IAPrimitives;
  UINT64 VSInvocations;
  UINT64 GSInvocations;
  UINT64 GSPrimitives;
  UINT64 CInvocations;
  UINT64 CPrimitives;
  UINT64 PSInvocations;
  UINT64 HSInvocations;
  UINT64 DSInvocations;
  // Eleven 64-bit counters make 88 bytes, and this one is at offset 80. The counters before it
  // keep their places so that code reading a resolved record finds each at the usual offset.
  UINT64 CSInvocations;
};

// --- Root signatures -----------------------------------------------------------------------------

enum D3D_ROOT_SIGNATURE_VERSION : std::uint32_t {
  D3D_ROOT_SIGNATURE_VERSION_1 = 0x1,
  // An alias of VERSION_1 with the same value; a switch that lists both does not compile.
  D3D_ROOT_SIGNATURE_VERSION_1_0 = 0x1,
  D3D_ROOT_SIGNATURE_VERSION_1_1 = 0x2,
};

enum D3D12_ROOT_SIGNATURE_FLAGS : std::uint32_t {
  D3D12_ROOT_SIGNATURE_FLAG_NONE = 0,
};

enum D3D12_SHADER_VISIBILITY : std::uint32_t {
  D3D12_SHADER_VISIBILITY_ALL = 0,
  D3D12_SHADER_VISIBILITY_VERTEX = 1,
  D3D12_SHADER_VISIBILITY_HULL = 2,
  D3D12_SHADER_VISIBILITY_DOMAIN = 3,
  D3D12_SHADER_VISIBILITY_GEOMETRY = 4,
  D3D12_SHADER_VISIBILITY_PIXEL = 5,
};

// The type also fixes the cost in DWORDs: a table costs 1, constants cost one for each value, and
// a root CBV, SRV or UAV costs 2. One table, two root CBVs and 16 constants come to 1 + 4 + 16 =
// 21 of the 64 allowed.
enum D3D12_ROOT_PARAMETER_TYPE : std::uint32_t {
  D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE = 0,
  D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS = 1,
  D3D12_ROOT_PARAMETER_TYPE_CBV = 2,
  D3D12_ROOT_PARAMETER_TYPE_SRV = 3,
  D3D12_ROOT_PARAMETER_TYPE_UAV = 4,
};

// The order differs from D3D12_ROOT_PARAMETER_TYPE, where CBV comes before SRV and UAV, so map
// between the two by name and not by adding an offset.
enum D3D12_DESCRIPTOR_RANGE_TYPE : std::uint32_t {
  D3D12_DESCRIPTOR_RANGE_TYPE_SRV = 0,
  D3D12_DESCRIPTOR_RANGE_TYPE_UAV = 1,
  D3D12_DESCRIPTOR_RANGE_TYPE_CBV = 2,
  D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER = 3,
};

// A range offset that continues right after the previous range of the table.
inline constexpr UINT D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND = 0xffffffffu;

struct D3D12_DESCRIPTOR_RANGE {
  D3D12_DESCRIPTOR_RANGE_TYPE RangeType;
  UINT NumDescriptors;  // 0xffffffff: unbounded
  UINT BaseShaderRegister;
  UINT RegisterSpace;
  // Counted in descriptors, not bytes. If the first range has 3 descriptors at offset 0 and the
  // second uses D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND, the second starts at 3. Nothing can be
  // appended after an unbounded range, because its end is unknown.
  UINT OffsetInDescriptorsFromTableStart;
};

// Holds a pointer into the caller's memory, so the range array must stay alive until
// D3D12SerializeRootSignature has returned. Samplers cannot share a table with the other range
// types, as they live in a different heap type.
struct D3D12_ROOT_DESCRIPTOR_TABLE {
  UINT NumDescriptorRanges;
  const D3D12_DESCRIPTOR_RANGE* pDescriptorRanges;
};

struct D3D12_ROOT_CONSTANTS {
  UINT ShaderRegister;
  UINT RegisterSpace;
  UINT Num32BitValues;
};

struct D3D12_ROOT_DESCRIPTOR {
  UINT ShaderRegister;
  UINT RegisterSpace;
};

// ParameterType selects the union member, and Descriptor serves the CBV, SRV and UAV types alike.
// The position of a parameter in the array is the index that the SetComputeRoot calls take, so
// reordering parameters means changing those calls too.
struct D3D12_ROOT_PARAMETER {
  D3D12_ROOT_PARAMETER_TYPE ParameterType;
  union {
    D3D12_ROOT_DESCRIPTOR_TABLE DescriptorTable;
    D3D12_ROOT_CONSTANTS Constants;
    D3D12_ROOT_DESCRIPTOR Descriptor;
  };
  D3D12_SHADER_VISIBILITY ShaderVisibility;
};

// Built from bit fields: linear mip is 0x1, linear magnification 0x4 and linear minification 0x10,
// which add up to 0x15. Anisotropic filtering adds 0x40, giving 0x55.
enum D3D12_FILTER : std::uint32_t {
  D3D12_FILTER_MIN_MAG_MIP_POINT = 0,
  D3D12_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
  D3D12_FILTER_ANISOTROPIC = 0x55,
};

// Starts at 1, so a zeroed sampler description has no valid address mode; all three axes must be
// set, even for a 2-D texture.
enum D3D12_TEXTURE_ADDRESS_MODE : std::uint32_t {
  D3D12_TEXTURE_ADDRESS_MODE_WRAP = 1,
  D3D12_TEXTURE_ADDRESS_MODE_MIRROR = 2,
  D3D12_TEXTURE_ADDRESS_MODE_CLAMP = 3,
  D3D12_TEXTURE_ADDRESS_MODE_BORDER = 4,
};

enum D3D12_COMPARISON_FUNC : std::uint32_t {
  D3D12_COMPARISON_FUNC_NEVER = 1,
  D3D12_COMPARISON_FUNC_LESS = 2,
  D3D12_COMPARISON_FUNC_EQUAL = 3,
  D3D12_COMPARISON_FUNC_LESS_EQUAL = 4,
  D3D12_COMPARISON_FUNC_GREATER = 5,
  D3D12_COMPARISON_FUNC_NOT_EQUAL = 6,
  D3D12_COMPARISON_FUNC_GREATER_EQUAL = 7,
  D3D12_COMPARISON_FUNC_ALWAYS = 8,
};

enum D3D12_STATIC_BORDER_COLOR : std::uint32_t {
  D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK = 0,
  D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK = 1,
  D3D12_STATIC_BORDER_COLOR_OPAQUE_WHITE = 2,
};

// Baked into the root signature, so it needs no sampler heap and adds nothing to the root argument
// cost. MaxLOD has to be set, commonly to D3D12_FLOAT32_MAX, because a zeroed description clamps
// sampling to mip 0. MaxAnisotropy matters for the anisotropic filter and ComparisonFunc for
// comparison filters.
struct D3D12_STATIC_SAMPLER_DESC {
  D3D12_FILTER Filter;
  D3D12_TEXTURE_ADDRESS_MODE AddressU;
  D3D12_TEXTURE_ADDRESS_MODE AddressV;
  D3D12_TEXTURE_ADDRESS_MODE AddressW;
  float MipLODBias;
  UINT MaxAnisotropy;
  D3D12_COMPARISON_FUNC ComparisonFunc;
  D3D12_STATIC_BORDER_COLOR BorderColor;
  float MinLOD;
  float MaxLOD;
  UINT ShaderRegister;
  UINT RegisterSpace;
  D3D12_SHADER_VISIBILITY ShaderVisibility;
};

// Points at the caller's parameter and sampler arrays, which in turn may point at range arrays;
// the whole tree must be alive while it is serialised. A count of 0 goes with a null pointer.
struct D3D12_ROOT_SIGNATURE_DESC {
  UINT NumParameters;
  const D3D12_ROOT_PARAMETER* pParameters;
  UINT NumStaticSamplers;
  const D3D12_STATIC_SAMPLER_DESC* pStaticSamplers;
  D3D12_ROOT_SIGNATURE_FLAGS Flags;
};

// A root signature holds at most 64 DWORDs of root arguments.
inline constexpr UINT D3D12_MAX_ROOT_COST = 64;

// --- Pipelines -----------------------------------------------------------------------------------

struct D3D12_SHADER_BYTECODE {
  const void* pShaderBytecode;
  SIZE_T BytecodeLength;
};

// Bytes obtained earlier from ID3D12PipelineState::GetCachedBlob. A null pointer with size 0 means
// there is no cached pipeline to start from.
struct D3D12_CACHED_PIPELINE_STATE {
  const void* pCachedBlob;
  SIZE_T CachedBlobSizeInBytes;
};

enum D3D12_PIPELINE_STATE_FLAGS : std::uint32_t {
  D3D12_PIPELINE_STATE_FLAG_NONE = 0,
};

// Declared early so that the pipeline description can point at it before the interfaces are
// defined.
struct ID3D12RootSignature;

// The root signature must cover the registers that the bytecode in CS uses. A zeroed description
// is a good start, since NodeMask, CachedPSO and Flags are all optional at zero.
struct D3D12_COMPUTE_PIPELINE_STATE_DESC {
  ID3D12RootSignature* pRootSignature;
  D3D12_SHADER_BYTECODE CS;
  UINT NodeMask;
  D3D12_CACHED_PIPELINE_STATE CachedPSO;
  D3D12_PIPELINE_STATE_FLAGS Flags;
};


// --- Interfaces ----------------------------------------------------------------------------------

// Debug name of an object (UTF-16 code units, no terminator), as SetName stores it.
inline constexpr GUID WKPDID_D3DDebugObjectNameW{0x5a1c0f02, 0x1d33, 0x4c71, {0x8e, 0x0a, 0x48, 0x56, 0x4e, 0x61, 0x6d, 0x65}};

struct ID3D12Object : IUnknown {
  // Each interface declares its own iid, which hides the inherited one. If a derived interface
  // left it out, Derived::iid would silently name its base, and a query would ask for the wrong
  // interface. The ids here differ in their last byte, so a new interface needs a byte not already
  // taken.
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x01}};
  // dataSize works in both directions: the capacity of data going in, the size of the stored value
  // coming out. With WKPDID_D3DDebugObjectNameW the value is a name without terminator, so the
  // text "ab" is 4 bytes and the reader must add its own end.
  virtual HRESULT GetPrivateData(REFGUID name, UINT* dataSize, void* data) = 0;
  virtual HRESULT SetPrivateData(REFGUID name, UINT dataSize, const void* data) = 0;
  virtual HRESULT SetPrivateDataInterface(REFGUID name, IUnknown* object) = 0;
  // Takes char16_t rather than wchar_t, whose width differs between platforms, so literals are
  // written u"...".
  virtual HRESULT SetName(const char16_t* name) = 0;
};

struct ID3D12DeviceChild : ID3D12Object {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x02}};
  virtual HRESULT GetDevice(REFIID riid, void** device) = 0;
};

struct ID3D12Pageable : ID3D12DeviceChild {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x03}};
};

// Memory together with its description. GetDesc returns by value, so altering the result leaves
// the resource as it is.
struct ID3D12Resource : ID3D12Pageable {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x04}};
  // Map and Unmap come in pairs. A null readRange says that the CPU may read all of it, while an
  // empty range (Begin == End) says that it will read nothing, the right choice for upload memory.
  virtual HRESULT Map(UINT subresource, const D3D12_RANGE* readRange, void** data) = 0;
  virtual void Unmap(UINT subresource, const D3D12_RANGE* writtenRange) = 0;
  virtual D3D12_RESOURCE_DESC GetDesc() = 0;
  // Meant for buffers. Byte offsets are added to it directly to form view locations, root
  // descriptors and acceleration-structure addresses.
  virtual D3D12_GPU_VIRTUAL_ADDRESS GetGPUVirtualAddress() = 0;
  virtual HRESULT GetHeapProperties(D3D12_HEAP_PROPERTIES* properties, D3D12_HEAP_FLAGS* flags) = 0;
};

struct ID3D12CommandAllocator : ID3D12Pageable {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x05}};
  // Reclaims the memory of all commands recorded through the allocator, so wait with a fence until
  // the queue has finished the lists recorded from it. Resetting the list alone does not have that
  // condition.
  virtual HRESULT Reset() = 0;
};

// A 64-bit counter shared by CPU and queues. A caller usually signals rising values, 1, 2, 3 and
// so on, and treats work n as finished once GetCompletedValue() >= n; a value that goes backwards
// would break that test.
struct ID3D12Fence : ID3D12Pageable {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x06}};
  virtual UINT64 GetCompletedValue() = 0;
  // A null event blocks until the value is reached.
  virtual HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) = 0;
  // Sets the value at once from the CPU. ID3D12CommandQueue::Signal sets it when the queue gets
  // there, after the lists submitted earlier.
  virtual HRESULT Signal(UINT64 value) = 0;
};

struct ID3D12DescriptorHeap : ID3D12Pageable {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x07}};
  virtual D3D12_DESCRIPTOR_HEAP_DESC GetDesc() = 0;
  virtual D3D12_CPU_DESCRIPTOR_HANDLE GetCPUDescriptorHandleForHeapStart() = 0;
  // Meaningful for a heap created with D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, the kind that
  // SetDescriptorHeaps takes.
  virtual D3D12_GPU_DESCRIPTOR_HANDLE GetGPUDescriptorHandleForHeapStart() = 0;
};

struct ID3D12QueryHeap : ID3D12Pageable {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x08}};
};

// Memory that tiles of reserved resources are mapped into.
struct ID3D12Heap : ID3D12Pageable {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x12}};
  virtual D3D12_HEAP_DESC GetDesc() = 0;
};

// A block of bytes (serialised root signatures, error texts, cached pipelines).
struct ID3DBlob : IUnknown {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x20}};
  virtual void* GetBufferPointer() = 0;
  virtual SIZE_T GetBufferSize() = 0;
};
using ID3D10Blob = ID3DBlob;

struct ID3D12PipelineState : ID3D12Pageable {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x09}};
  // The blob is returned through an out pointer and belongs to the caller, who must Release it.
  virtual HRESULT GetCachedBlob(ID3DBlob** blob) = 0;
};

// Named pipelines kept together and written out as one blob (the pipeline cache).
struct ID3D12PipelineLibrary : ID3D12DeviceChild {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x21}};
  // E_INVALIDARG for a name already stored.
  virtual HRESULT StorePipeline(const char16_t* name, ID3D12PipelineState* pipeline) = 0;
  // E_INVALIDARG when no pipeline of that name is stored, or when the description does not match it.
  virtual HRESULT LoadComputePipeline(const char16_t* name, const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
                                      void** pipeline) = 0;
  // Call it right before Serialize to size the buffer. Storing another pipeline between the two
  // calls can make the buffer too small.
  virtual SIZE_T GetSerializedSize() = 0;
  virtual HRESULT Serialize(void* data, SIZE_T dataSize) = 0;
};

struct ID3D12RootSignature : ID3D12DeviceChild {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x0a}};
};

struct ID3D12CommandList : ID3D12DeviceChild {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x0b}};
  virtual D3D12_COMMAND_LIST_TYPE GetType() = 0;
};

// Commands are recorded here and run later on a queue, so resources, heaps and pipelines they
// refer to must outlive execution. A list is open for recording from creation or Reset until
// Close, and has to be closed before ExecuteCommandLists. Callers and implementers share the order
// of these virtual methods, so code built against an older order must be rebuilt when one is
// inserted.
struct ID3D12GraphicsCommandList : ID3D12CommandList {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x0c}};
  // The place where recording errors surface, because the recording methods return void. A failed
  // Close means the list must not be executed.
  virtual HRESULT Close() = 0;
  virtual HRESULT Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initialState) = 0;
  virtual void CopyBufferRegion(ID3D12Resource* dst, UINT64 dstOffset, ID3D12Resource* src, UINT64 srcOffset,
                                UINT64 numBytes) = 0;
  virtual void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT dstX, UINT dstY, UINT dstZ,
                                 const D3D12_TEXTURE_COPY_LOCATION* src, const D3D12_BOX* srcBox) = 0;
  virtual void CopyResource(ID3D12Resource* dst, ID3D12Resource* src) = 0;
  virtual void ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) = 0;
  virtual void SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) = 0;
  // Also the way to take a timestamp: that query type has no BeginQuery, and its value is written
  // when the queue reaches this command. For pipeline statistics, BeginQuery with the same heap,
  // type and index has to come first.
  virtual void EndQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) = 0;
  // Query results are opaque until copied to a buffer by this command. Timestamps take 8 bytes
  // each, so startIndex 2 and count 4 write 32 bytes from dstOffset, the first being query 2.
  // dstOffset must be a multiple of 8.
  virtual void ResolveQueryData(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT startIndex, UINT count,
                                ID3D12Resource* dst, UINT64 dstOffset) = 0;
  virtual void BeginQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) = 0;
  virtual void SetPipelineState(ID3D12PipelineState* pipeline) = 0;
  // Set this before the root arguments: changing to another root signature drops the arguments set
  // so far, and they must be set again before Dispatch. The pipeline's root signature has to match
  // it.
  virtual void SetComputeRootSignature(ID3D12RootSignature* rootSignature) = 0;
  // The descriptor must lie in a heap currently bound with SetDescriptorHeaps, so bind heaps
  // first.
  virtual void SetComputeRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE baseDescriptor) = 0;
  virtual void SetComputeRoot32BitConstant(UINT parameter, UINT value, UINT destOffsetIn32BitValues) = 0;
  // count and the offset are both in 32-bit values. On a parameter of 8 values, count 4 at offset
  // 4 replaces values 4 to 7 and keeps 0 to 3.
  virtual void SetComputeRoot32BitConstants(UINT parameter, UINT count, const void* values,
                                            UINT destOffsetIn32BitValues) = 0;
  // The three root view setters take an address with no size and no descriptor heap, so nothing in
  // the call tells where the buffer ends.
  virtual void SetComputeRootConstantBufferView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS location) = 0;
  virtual void SetComputeRootShaderResourceView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS location) = 0;
  virtual void SetComputeRootUnorderedAccessView(UINT parameter, D3D12_GPU_VIRTUAL_ADDRESS location) = 0;
  // Counts thread groups, not threads. For 1920 x 1080 pixels and groups of 8 x 8, pass 240, 135
  // and 1; sizes that do not divide evenly are rounded up. A zero in any dimension runs nothing.
  virtual void Dispatch(UINT groupsX, UINT groupsY, UINT groupsZ) = 0;
};

// The ray-tracing commands of a command list (the CPU device's lists answer this interface).
struct ID3D12GraphicsCommandList4 : ID3D12GraphicsCommandList {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x11}};
  // The scratch and result buffers must be in place before the command runs, and a UAV barrier on
  // the result is needed before a later build or a trace in the same sequence reads it, for
  // example between the bottom-level and top-level builds.
  virtual void BuildRaytracingAccelerationStructure(
      const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC* desc, UINT numPostbuildInfoDescs,
      const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* postbuildInfoDescs) = 0;
  // Gives the same information as the post-build descriptions of a build, but for structures that
  // are already built; a UAV barrier must separate the two.
  virtual void EmitRaytracingAccelerationStructurePostbuildInfo(
      const D3D12_RAYTRACING_ACCELERATION_STRUCTURE_POSTBUILD_INFO_DESC* desc, UINT numSourceAccelerationStructures,
      const D3D12_GPU_VIRTUAL_ADDRESS* sourceAccelerationStructureData) = 0;
  virtual void CopyRaytracingAccelerationStructure(D3D12_GPU_VIRTUAL_ADDRESS destAccelerationStructureData,
                                                   D3D12_GPU_VIRTUAL_ADDRESS sourceAccelerationStructureData,
                                                   D3D12_RAYTRACING_ACCELERATION_STRUCTURE_COPY_MODE mode) = 0;
};

struct ID3D12CommandQueue : ID3D12Pageable {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x0d}};
  // Lists run in array order, and later calls follow earlier ones on the same queue. The call
  // returns without waiting, so completion is learned from a Signal queued afterwards.
  virtual void ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) = 0;
  virtual HRESULT Signal(ID3D12Fence* fence, UINT64 value) = 0;
  // Holds back work submitted to this queue after the call until the fence reaches the value; the
  // calling thread is not blocked, unlike SetEventOnCompletion with a null event.
  virtual HRESULT Wait(ID3D12Fence* fence, UINT64 value) = 0;
  // Ticks per second for timestamp queries: a difference of 5000 ticks at 10,000,000 ticks per
  // second is 0.5 ms.
  virtual HRESULT GetTimestampFrequency(UINT64* frequency) = 0;
  virtual D3D12_COMMAND_QUEUE_DESC GetDesc() = 0;
  // Maps tiles of a reserved resource to tiles of a heap (or to nothing), in queue order with the lists
  // and signals around it. A call with regions or ranges outside the resource or the heap removes the
  // device.
  virtual void UpdateTileMappings(ID3D12Resource* resource, UINT numRegions,
                                  const D3D12_TILED_RESOURCE_COORDINATE* regionStartCoordinates,
                                  const D3D12_TILE_REGION_SIZE* regionSizes, ID3D12Heap* heap, UINT numRanges,
                                  const D3D12_TILE_RANGE_FLAGS* rangeFlags, const UINT* heapRangeStartOffsets,
                                  const UINT* rangeTileCounts, D3D12_TILE_MAPPING_FLAGS flags) = 0;
};

struct ID3D12Device : ID3D12Object {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x0e}};
  virtual UINT GetNodeCount() = 0;
  virtual HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid, void** queue) = 0;
  virtual HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** allocator) = 0;
  // The new list starts open and is already recording into the allocator, so calling Reset on it
  // before Close is an error. One allocator can serve one open list at a time.
  virtual HRESULT CreateCommandList(UINT nodeMask, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator,
                                    ID3D12PipelineState* initialState, REFIID riid, void** list) = 0;
  virtual HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT dataSize) = 0;
  virtual HRESULT CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid, void** heap) = 0;
  virtual UINT GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) = 0;
  // View creation writes the descriptor immediately through the CPU handle and returns nothing. Do
  // not overwrite a descriptor that submitted work may still read.
  virtual void CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC* desc,
                                        D3D12_CPU_DESCRIPTOR_HANDLE destination) = 0;
  virtual void CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                        D3D12_CPU_DESCRIPTOR_HANDLE destination) = 0;
  virtual void CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                         const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                         D3D12_CPU_DESCRIPTOR_HANDLE destination) = 0;
  virtual void CopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE destinationStart,
                                     D3D12_CPU_DESCRIPTOR_HANDLE sourceStart, D3D12_DESCRIPTOR_HEAP_TYPE type) = 0;
  // Gives the size and alignment needed to hold count resources together. The result may exceed
  // the sum of the texel data, because of alignment.
  virtual D3D12_RESOURCE_ALLOCATION_INFO GetResourceAllocationInfo(UINT visibleMask, UINT count,
                                                                   const D3D12_RESOURCE_DESC* descs) = 0;
  // Creates a resource together with memory of its own. initialState has to suit the heap type:
  // GENERIC_READ for an upload heap, COPY_DEST for a readback heap. clearValue is null for
  // buffers.
  virtual HRESULT CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS heapFlags,
                                          const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initialState,
                                          const D3D12_CLEAR_VALUE* clearValue, REFIID riid, void** resource) = 0;
  virtual HRESULT CreateFence(UINT64 initialValue, D3D12_FENCE_FLAGS flags, REFIID riid, void** fence) = 0;
  virtual HRESULT GetDeviceRemovedReason() = 0;
  // Works from the description alone, so it can size an upload buffer before the texture exists.
  // rowSizes holds the bytes of actual data in a row and the layout's RowPitch the padded step.
  // baseOffset shifts the layouts, allowing several textures to share one buffer.
  virtual void GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, UINT firstSubresource, UINT count,
                                     UINT64 baseOffset, D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts, UINT* numRows,
                                     UINT64* rowSizes, UINT64* totalBytes) = 0;
  virtual HRESULT CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, REFIID riid, void** heap) = 0;
  // Residency calls take any ID3D12Pageable; an evicted object must be made resident again before
  // a queue uses it.
  virtual HRESULT MakeResident(UINT count, ID3D12Pageable* const* objects) = 0;
  virtual HRESULT Evict(UINT count, ID3D12Pageable* const* objects) = 0;
  virtual LUID GetAdapterLuid() = 0;
  // E_INVALIDARG for bytes that are not a serialised root signature.
  virtual HRESULT CreateRootSignature(UINT nodeMask, const void* blob, SIZE_T blobLength, REFIID riid,
                                      void** rootSignature) = 0;
  // E_INVALIDARG for bytecode the device cannot run (empty, malformed, or naming no kernel it has).
  virtual HRESULT CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
                                             void** pipeline) = 0;
  // A heap for tile mappings: default heap type, 0 or 64 KiB alignment. E_OUTOFMEMORY when the adapter's
  // memory is spent.
  virtual HRESULT CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid, void** heap) = 0;
  // A 2-D texture (array) of layout 64KB_UNDEFINED_SWIZZLE with no memory of its own: its tiles read as
  // zeros until UpdateTileMappings maps them.
  virtual HRESULT CreateReservedResource(const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initialState,
                                         const D3D12_CLEAR_VALUE* clearValue, REFIID riid, void** resource) = 0;
  // The tiling of a reserved resource: its tile count, packed levels, tile shape and, from the first
  // asked for, the tiling of each subresource (*numSubresourceTilings in: how many; out: how many given).
  virtual void GetResourceTiling(ID3D12Resource* resource, UINT* numTilesForEntireResource,
                                 D3D12_PACKED_MIP_INFO* packedMipDesc, D3D12_TILE_SHAPE* standardTileShape,
                                 UINT* numSubresourceTilings, UINT firstSubresourceTilingToGet,
                                 D3D12_SUBRESOURCE_TILING* subresourceTilings) = 0;
};

struct ID3D12Device1 : ID3D12Device {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x0f}};
  // An empty library for a null blob; D3D12_ERROR_DRIVER_VERSION_MISMATCH or D3D12_ERROR_ADAPTER_NOT_FOUND
  // for a blob written by another driver or device; E_INVALIDARG for a damaged one.
  virtual HRESULT CreatePipelineLibrary(const void* blob, SIZE_T blobLength, REFIID riid, void** library) = 0;
};

// Extends Device1 directly. Code that holds a plain ID3D12Device reaches it by querying for this
// iid, and must handle a failed query as no ray-tracing interface.
struct ID3D12Device5 : ID3D12Device1 {
  static constexpr GUID iid{0x5a1c0f02, 0x0001, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x31, 0x32, 0x10}};
  virtual void GetRaytracingAccelerationStructurePrebuildInfo(
      const D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS* desc,
      D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO* info) = 0;
};

// Serialises a root signature description into a blob (version 1.0 only). On failure the error blob,
// when asked for, holds a sentence that says why.
HRESULT D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc, D3D_ROOT_SIGNATURE_VERSION version,
                                    ID3DBlob** blob, ID3DBlob** errorBlob);

// Creates the device of an adapter (the first listed one when adapter is null). While a device of that
// adapter is alive (removed or not), the call returns that same device. A null out pointer only tests.
HRESULT D3D12CreateDevice(IUnknown* adapter, D3D_FEATURE_LEVEL minimumFeatureLevel, REFIID riid, void** device);

// --- Diagnostics (never offered by the CPU device: the getters answer E_NOINTERFACE) ---------------

struct ID3D12Debug1 : IUnknown {
  static constexpr GUID iid{0x5a1c0f02, 0x0002, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x42, 0x47, 0x01}};
  virtual void EnableDebugLayer() = 0;
  virtual void SetEnableGPUBasedValidation(BOOL enable) = 0;
};

// Obtained through D3D12GetInterface with CLSID_D3D12SDKConfiguration, not from a device.
struct ID3D12SDKConfiguration : IUnknown {
  static constexpr GUID iid{0x5a1c0f02, 0x0002, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x42, 0x47, 0x02}};
  virtual HRESULT SetSDKVersion(UINT version, const char* folder) = 0;
};

enum D3D12_DRED_ENABLEMENT : std::uint32_t {
  D3D12_DRED_ENABLEMENT_SYSTEM_CONTROLLED = 0,
  D3D12_DRED_ENABLEMENT_FORCED_OFF = 1,
  D3D12_DRED_ENABLEMENT_FORCED_ON = 2,
};

// The settings have to be made before the device is created to have an effect on it.
struct ID3D12DeviceRemovedExtendedDataSettings : IUnknown {
  static constexpr GUID iid{0x5a1c0f02, 0x0002, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x42, 0x47, 0x03}};
  virtual void SetAutoBreadcrumbsEnablement(D3D12_DRED_ENABLEMENT enablement) = 0;
  virtual void SetPageFaultEnablement(D3D12_DRED_ENABLEMENT enablement) = 0;
};

enum D3D12_AUTO_BREADCRUMB_OP : std::uint32_t {
  D3D12_AUTO_BREADCRUMB_OP_DISPATCH = 6,
  D3D12_AUTO_BREADCRUMB_OP_COPYBUFFERREGION = 7,
  D3D12_AUTO_BREADCRUMB_OP_COPYTEXTUREREGION = 8,
  D3D12_AUTO_BREADCRUMB_OP_COPYRESOURCE = 9,
  D3D12_AUTO_BREADCRUMB_OP_RESOURCEBARRIER = 15,
};

struct ID3D12GraphicsCommandList;
// One node describes one command list in a singly linked list that ends with a null pNext.
// pCommandHistory holds BreadcrumbCount operations and *pLastBreadcrumbValue says how many
// completed: with a count of 10 and a value of 6, entries 0 to 5 are done and entry 6 is the first
// suspect. Equal numbers mean that the list finished.
struct D3D12_AUTO_BREADCRUMB_NODE {
  const char* pCommandListDebugNameA;
  const char16_t* pCommandListDebugNameW;
  const char* pCommandQueueDebugNameA;
  const char16_t* pCommandQueueDebugNameW;
  ID3D12GraphicsCommandList* pCommandList;
  ID3D12CommandQueue* pCommandQueue;
  UINT BreadcrumbCount;
  const UINT* pLastBreadcrumbValue;
  const D3D12_AUTO_BREADCRUMB_OP* pCommandHistory;
  const D3D12_AUTO_BREADCRUMB_NODE* pNext;
};

struct D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT {
  const D3D12_AUTO_BREADCRUMB_NODE* pHeadAutoBreadcrumbNode;
};

struct D3D12_DRED_ALLOCATION_NODE {
  const char* ObjectNameA;
  const char16_t* ObjectNameW;
  UINT AllocationType;
  const D3D12_DRED_ALLOCATION_NODE* pNext;
};

// Two lists answer two questions about the faulting address: which live objects are near it, and
// which recently freed ones were. A match in the freed list points to use after release.
struct D3D12_DRED_PAGE_FAULT_OUTPUT {
  D3D12_GPU_VIRTUAL_ADDRESS PageFaultVA;
  const D3D12_DRED_ALLOCATION_NODE* pHeadExistingAllocationNode;
  const D3D12_DRED_ALLOCATION_NODE* pHeadRecentFreedAllocationNode;
};

struct ID3D12DeviceRemovedExtendedData : IUnknown {
  static constexpr GUID iid{0x5a1c0f02, 0x0002, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x42, 0x47, 0x04}};
  virtual HRESULT GetAutoBreadcrumbsOutput(D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT* output) = 0;
  virtual HRESULT GetPageFaultAllocationOutput(D3D12_DRED_PAGE_FAULT_OUTPUT* output) = 0;
};

// Has no named values, but the fixed underlying type lets it carry any 32-bit number, so a
// callback can print the category even though nothing here names it.
enum D3D12_MESSAGE_CATEGORY : std::uint32_t {};
// Lower numbers are more serious, so a filter for warnings and worse is severity <=
// D3D12_MESSAGE_SEVERITY_WARNING.
enum D3D12_MESSAGE_SEVERITY : std::uint32_t {
  D3D12_MESSAGE_SEVERITY_CORRUPTION = 0,
  D3D12_MESSAGE_SEVERITY_ERROR = 1,
  D3D12_MESSAGE_SEVERITY_WARNING = 2,
  D3D12_MESSAGE_SEVERITY_INFO = 3,
  D3D12_MESSAGE_SEVERITY_MESSAGE = 4,
};
enum D3D12_MESSAGE_ID : std::int32_t {};
enum D3D12_MESSAGE_CALLBACK_FLAGS : std::uint32_t { D3D12_MESSAGE_CALLBACK_FLAG_NONE = 0 };
using D3D12MessageFunc = void (*)(D3D12_MESSAGE_CATEGORY, D3D12_MESSAGE_SEVERITY, D3D12_MESSAGE_ID, const char*,
                                  void*);

struct ID3D12InfoQueue1 : IUnknown {
  static constexpr GUID iid{0x5a1c0f02, 0x0002, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x44, 0x42, 0x47, 0x05}};
  // context is handed back as the last argument of the callback, so it must live as long as the
  // registration. cookie receives the number that identifies the registration.
  virtual HRESULT RegisterMessageCallback(D3D12MessageFunc callback, D3D12_MESSAGE_CALLBACK_FLAGS flags,
                                          void* context, std::uint32_t* cookie) = 0;
};

// Class ids name what D3D12GetInterface should produce, while the iid argument names the interface
// wanted on it; they are separate GUIDs and not interchangeable.
inline constexpr GUID CLSID_D3D12Debug{0x5a1c0f02, 0x0003, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x43, 0x4c, 0x53, 0x01}};
inline constexpr GUID CLSID_D3D12SDKConfiguration{0x5a1c0f02, 0x0003, 0x4a00, {0x80, 0x00, 0x48, 0x56, 0x43, 0x4c, 0x53, 0x02}};

// Callers should treat the failure as running without diagnostics and carry on, not as a failed
// start-up, and must not use the out pointer after it.
HRESULT D3D12GetDebugInterface(REFIID riid, void** debug);
HRESULT D3D12GetInterface(REFGUID classId, REFIID riid, void** object);
