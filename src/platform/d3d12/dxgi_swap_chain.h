#pragma once

// Swap chains of the CPU device: flip-model chains of two or more back buffers (host images) for a
// window or for composition, presented on a command queue. Each present hands the newest back buffer
// to the present sink of the window that shows it (present_sink.h); a hidden run has none.

#include "platform/d3d12/dxgi.h"

enum DXGI_USAGE : UINT {
  DXGI_USAGE_SHADER_INPUT = 0x10,
  DXGI_USAGE_RENDER_TARGET_OUTPUT = 0x20,
  DXGI_USAGE_BACK_BUFFER = 0x40,
};

enum DXGI_SCALING : std::uint32_t {
  DXGI_SCALING_STRETCH = 0,
  DXGI_SCALING_NONE = 1,
  DXGI_SCALING_ASPECT_RATIO_STRETCH = 2,
};

enum DXGI_SWAP_EFFECT : std::uint32_t {
  DXGI_SWAP_EFFECT_DISCARD = 0,
  DXGI_SWAP_EFFECT_SEQUENTIAL = 1,
  DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3,
  DXGI_SWAP_EFFECT_FLIP_DISCARD = 4,
};

enum DXGI_ALPHA_MODE : std::uint32_t {
  DXGI_ALPHA_MODE_UNSPECIFIED = 0,
  DXGI_ALPHA_MODE_PREMULTIPLIED = 1,
  DXGI_ALPHA_MODE_STRAIGHT = 2,
  DXGI_ALPHA_MODE_IGNORE = 3,
};

enum DXGI_SWAP_CHAIN_FLAG : std::uint32_t {
  DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH = 2,
  DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT = 64,
  DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING = 2048,
};

inline constexpr UINT DXGI_PRESENT_TEST = 0x00000001;
inline constexpr UINT DXGI_PRESENT_DO_NOT_WAIT = 0x00000008;
inline constexpr UINT DXGI_PRESENT_ALLOW_TEARING = 0x00000200;
inline constexpr UINT DXGI_MWA_NO_WINDOW_CHANGES = 1;
inline constexpr UINT DXGI_MWA_NO_ALT_ENTER = 2;
inline constexpr HRESULT DXGI_STATUS_OCCLUDED = 0x087A0001;
inline constexpr HRESULT DXGI_ERROR_FRAME_STATISTICS_DISJOINT = makeResult(0x887A000Bu);

enum DXGI_FEATURE : std::uint32_t {
  DXGI_FEATURE_PRESENT_ALLOW_TEARING = 0,
};

struct DXGI_SWAP_CHAIN_DESC1 {
  UINT Width;
  UINT Height;
  DXGI_FORMAT Format;
  BOOL Stereo;
  DXGI_SAMPLE_DESC SampleDesc;
  UINT BufferUsage;
  UINT BufferCount;
  DXGI_SCALING Scaling;
  DXGI_SWAP_EFFECT SwapEffect;
  DXGI_ALPHA_MODE AlphaMode;
  UINT Flags;
};

struct DXGI_SWAP_CHAIN_FULLSCREEN_DESC;
struct IDXGIOutput;

// PresentCount: the newest present that reached the display; SyncQPCTime: when it did (performance
// counter ticks).
struct DXGI_FRAME_STATISTICS {
  UINT PresentCount;
  UINT PresentRefreshCount;
  UINT SyncRefreshCount;
  std::int64_t SyncQPCTime;
  std::int64_t SyncGPUTime;
};

struct DXGI_MATRIX_3X2_F {
  float _11, _12;
  float _21, _22;
  float _31, _32;
};

struct IDXGISwapChain : IDXGIObject {
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x10}};
  virtual HRESULT Present(UINT syncInterval, UINT flags) = 0;
  virtual HRESULT GetBuffer(UINT index, REFIID riid, void** surface) = 0;
  virtual HRESULT ResizeBuffers(UINT bufferCount, UINT width, UINT height, DXGI_FORMAT format, UINT flags) = 0;
  virtual HRESULT GetFrameStatistics(DXGI_FRAME_STATISTICS* statistics) = 0;
  virtual HRESULT GetLastPresentCount(UINT* presentCount) = 0;
};

struct IDXGISwapChain1 : IDXGISwapChain {
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x11}};
  virtual HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) = 0;
  virtual HRESULT GetHwnd(HWND* window) = 0;
};

struct IDXGISwapChain2 : IDXGISwapChain1 {
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x12}};
  virtual HRESULT SetMaximumFrameLatency(UINT maxLatency) = 0;
  virtual HRESULT GetMaximumFrameLatency(UINT* maxLatency) = 0;
  // Signalled whenever the chain can take one more frame within the latency limit.
  virtual HANDLE GetFrameLatencyWaitableObject() = 0;
  // Composition chains only: the transform from the buffers to the visual, from the next present on.
  virtual HRESULT SetMatrixTransform(const DXGI_MATRIX_3X2_F* matrix) = 0;
  virtual HRESULT GetMatrixTransform(DXGI_MATRIX_3X2_F* matrix) = 0;
};

struct IDXGISwapChain3 : IDXGISwapChain2 {
  static constexpr GUID iid{0x5a1c0f01, 0x4e7d, 0x4b1a, {0x9d, 0x10, 0x68, 0x61, 0x6c, 0x76, 0x61, 0x13}};
  virtual UINT GetCurrentBackBufferIndex() = 0;
};
