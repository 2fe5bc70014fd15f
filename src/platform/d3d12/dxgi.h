/*
 * Declares a COM-style subset of DXGI: plain data types with fixed values, and abstract interfaces
 * whose methods are implemented elsewhere. A caller gets a factory from one of the two free
 * functions at the end, lists adapters through it, reads their descriptions and memory figures,
 * and creates swap chains from the same factory. Every interface carries its own iid, which ties a
 * REFIID argument to the pointer type written through void**. The swap-chain header and this one
 * include each other, so the forward declarations here must stand before the factories that use
 * them.
 */
#pragma once

// The display-adapter interfaces of the CPU device: pixel formats, adapters with their descriptions
// and video-memory figures, and the factory that lists them. Only what the program calls.

#include "platform/d3d12/com.h"

// A window of the program (platform::ui::WindowHandle).
using HWND = void*;

// --- Formats (the real enumeration values) -------------------------------------------------------

enum DXGI_FORMAT : std::uint32_t {
  // The numbers have gaps, so each value is written out; a format inserted without one would
  // silently take its predecessor's value plus one.
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
  DXGI_FORMAT_R32G32B32A32_UINT = 3,
  DXGI_FORMAT_R32G32B32A32_SINT = 4,
  DXGI_FORMAT_R32G32B32_FLOAT = 6,
  DXGI_FORMAT_R32G32B32_UINT = 7,
  DXGI_FORMAT_R32G32B32_SINT = 8,
  DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
  DXGI_FORMAT_R16G16B16A16_UNORM = 11,
  DXGI_FORMAT_R16G16B16A16_UINT = 12,
  DXGI_FORMAT_R16G16B16A16_SNORM = 13,
  DXGI_FORMAT_R16G16B16A16_SINT = 14,
  DXGI_FORMAT_R32G32_FLOAT = 16,
  DXGI_FORMAT_R32G32_UINT = 17,
  DXGI_FORMAT_R32G32_SINT = 18,
  DXGI_FORMAT_R10G10B10A2_UNORM = 24,
  DXGI_FORMAT_R10G10B10A2_UINT = 25,
  DXGI_FORMAT_R11G11B10_FLOAT = 26,
  // Typeless formats fix only the bit layout; a view chooses how the bits are read, for example as
  // UNORM or UNORM_SRGB.
  DXGI_FORMAT_R8G8B8A8_TYPELESS = 27,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_R8G8B8A8_UNORM_SRGB = 29,
  DXGI_FORMAT_R8G8B8A8_UINT = 30,
  DXGI_FORMAT_R8G8B8A8_SNORM = 31,
  DXGI_FORMAT_R8G8B8A8_SINT = 32,
  DXGI_FORMAT_R16G16_FLOAT = 34,
  DXGI_FORMAT_R16G16_UNORM = 35,
  DXGI_FORMAT_R16G16_UINT = 36,
  DXGI_FORMAT_R16G16_SNORM = 37,
  DXGI_FORMAT_R16G16_SINT = 38,
  DXGI_FORMAT_R32_TYPELESS = 39,
  DXGI_FORMAT_R32_FLOAT = 41,
  DXGI_FORMAT_R32_UINT = 42,
  DXGI_FORMAT_R32_SINT = 43,
  DXGI_FORMAT_R8G8_UNORM = 49,
  DXGI_FORMAT_R8G8_UINT = 50,
  DXGI_FORMAT_R8G8_SNORM = 51,
  DXGI_FORMAT_R8G8_SINT = 52,
  DXGI_FORMAT_R16_FLOAT = 54,
  DXGI_FORMAT_R16_UNORM = 56,
  // The triangle build compares an index buffer's format with this value alone: a match is read as
  // 2-byte indices, any other format as 4-byte ones.
  DXGI_FORMAT_R16_UINT = 57,
  DXGI_FORMAT_R16_SNORM = 58,
  DXGI_FORMAT_R16_SINT = 59,
  DXGI_FORMAT_R8_UNORM = 61,
  DXGI_FORMAT_R8_UINT = 62,
  DXGI_FORMAT_R8_SNORM = 63,
  DXGI_FORMAT_R8_SINT = 64,
  // Three 9-bit mantissas share one 5-bit exponent, so a texel takes 32 bits and has no sign or
  // alpha.
  DXGI_FORMAT_R9G9B9E5_SHAREDEXP = 67,
  // BC formats store blocks of 4 x 4 texels, 8 bytes each for BC1 and BC4 and 16 for BC3 and BC5.
  // Sizes round up to whole blocks: a 10 x 10 BC1 image has 3 x 3 blocks, 72 bytes.
  DXGI_FORMAT_BC1_TYPELESS = 70,
  DXGI_FORMAT_BC1_UNORM = 71,
  DXGI_FORMAT_BC1_UNORM_SRGB = 72,
  DXGI_FORMAT_BC3_TYPELESS = 76,
  DXGI_FORMAT_BC3_UNORM = 77,
  DXGI_FORMAT_BC3_UNORM_SRGB = 78,
  DXGI_FORMAT_BC4_UNORM = 80,
  DXGI_FORMAT_BC5_UNORM = 83,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
};

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

// --- Adapters ------------------------------------------------------------------------------------

struct LUID {
  // The low half is unsigned and the high half signed. To join them, widen HighPart before
  // shifting: HighPart 1 and LowPart 2 give 4294967298.
  std::uint32_t LowPart;
  std::int32_t HighPart;
};

enum DXGI_ADAPTER_FLAG : UINT {
  DXGI_ADAPTER_FLAG_NONE = 0,
  DXGI_ADAPTER_FLAG_REMOTE = 1,
  DXGI_ADAPTER_FLAG_SOFTWARE = 2,
};

struct DXGI_ADAPTER_DESC1 {
  char16_t Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
  // A bit set of DXGI_ADAPTER_FLAG values, to be tested with & rather than ==.
  UINT Flags;
};

enum DXGI_MEMORY_SEGMENT_GROUP : std::uint32_t {
  DXGI_MEMORY_SEGMENT_GROUP_LOCAL = 0,
  DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL = 1,
};

// Byte counts. Usage can exceed the budget, and the fields are unsigned, so compare before
// subtracting: 6 - 8 would wrap to a huge number.
struct DXGI_QUERY_VIDEO_MEMORY_INFO {
  UINT64 Budget;
  UINT64 CurrentUsage;
  UINT64 AvailableForReservation;
  UINT64 CurrentReservation;
};

enum DXGI_GPU_PREFERENCE : std::uint32_t {
  DXGI_GPU_PREFERENCE_UNSPECIFIED = 0,
  DXGI_GPU_PREFERENCE_MINIMUM_POWER = 1,
  DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE = 2,
};

struct IDXGIObject : IUnknown {
  // The iids in this header differ only in their last byte. A derived interface without its own
  // would inherit its base's by name lookup, and a query for it would ask for the base instead.
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x01}};
  virtual HRESULT SetPrivateData(REFGUID name, UINT dataSize, const void* data) = 0;
  virtual HRESULT GetPrivateData(REFGUID name, UINT* dataSize, void* data) = 0;
};

// Answers CheckInterfaceSupport with the user-mode driver version.
struct IDXGIDevice : IDXGIObject {
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x02}};
};

struct IDXGIAdapter1 : IDXGIObject {
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x03}};
  virtual HRESULT GetDesc1(DXGI_ADAPTER_DESC1* desc) = 0;
  // For IDXGIDevice: the user-mode driver version, four 16-bit parts from the highest to the lowest.
  virtual HRESULT CheckInterfaceSupport(REFGUID interfaceName, std::int64_t* umdVersion) = 0;
};

struct IDXGIAdapter3 : IDXGIAdapter1 {
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x04}};
  virtual HRESULT QueryVideoMemoryInfo(UINT nodeIndex, DXGI_MEMORY_SEGMENT_GROUP group,
                                       DXGI_QUERY_VIDEO_MEMORY_INFO* info) = 0;
};

struct DXGI_SWAP_CHAIN_DESC1;
struct DXGI_SWAP_CHAIN_FULLSCREEN_DESC;
struct IDXGIOutput;
struct IDXGISwapChain1;
// The fixed underlying type makes this enum complete here, so CheckFeatureSupport can take it by
// value. It must match the definition in dxgi_swap_chain.h.
enum DXGI_FEATURE : std::uint32_t;

// Swap chains (dxgi_swap_chain.h). The device argument is the command queue that presents.
struct IDXGIFactory2 : IDXGIObject {
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x08}};
  virtual HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                         const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreenDesc,
                                         IDXGIOutput* restrictToOutput, IDXGISwapChain1** swapChain) = 0;
  virtual HRESULT CreateSwapChainForComposition(IUnknown* device, const DXGI_SWAP_CHAIN_DESC1* desc,
                                                IDXGIOutput* restrictToOutput, IDXGISwapChain1** swapChain) = 0;
  virtual HRESULT MakeWindowAssociation(HWND window, UINT flags) = 0;
};

struct IDXGIFactory4 : IDXGIFactory2 {
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x05}};
  virtual HRESULT EnumAdapters1(UINT index, IDXGIAdapter1** adapter) = 0;
  virtual HRESULT EnumAdapterByLuid(LUID luid, REFIID riid, void** adapter) = 0;
};

struct IDXGIFactory5 : IDXGIFactory4 {
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x06}};
  virtual HRESULT CheckFeatureSupport(DXGI_FEATURE feature, void* data, UINT dataSize) = 0;
};

struct IDXGIFactory6 : IDXGIFactory5 {
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x07}};
  // The index counts in the order of the preference, so it need not name the same adapter as that
  // index in EnumAdapters1.
  virtual HRESULT EnumAdapterByGpuPreference(UINT index, DXGI_GPU_PREFERENCE preference, REFIID riid,
                                             void** adapter) = 0;
};

// The pointer behind factory must have the type whose iid is passed; a mismatch would call through
// the wrong method table.
HRESULT CreateDXGIFactory1(REFIID riid, void** factory);
HRESULT CreateDXGIFactory2(UINT flags, REFIID riid, void** factory);

#include "platform/d3d12/dxgi_swap_chain.h"  // IWYU pragma: export
