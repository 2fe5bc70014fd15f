#pragma once

// The composition interfaces of the CPU device: a device, a target per window, visuals with content
// (a composition swap chain), clip, transform and an effect group's opacity. Changes take effect at
// Commit; the present sink of the target's window then shows the chain's presents placed by the
// committed tree. The library is reached as the program reaches it elsewhere: the system library
// "dcomp.dll" and its entry point "DCompositionCreateDevice" (platform/system_libraries.h).

#include "platform/d3d12/dxgi.h"

struct D2D_RECT_F {
  float left, top, right, bottom;
};

struct D2D_MATRIX_3X2_F {
  float _11, _12;
  float _21, _22;
  float _31, _32;
};

enum DCOMPOSITION_BITMAP_INTERPOLATION_MODE : std::uint32_t {
  DCOMPOSITION_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR = 0,
  DCOMPOSITION_BITMAP_INTERPOLATION_MODE_LINEAR = 1,
};

struct IDCompositionEffect : IUnknown {
  static constexpr GUID iid{0x5a1c0f03, 0x0001, 0x4c00, {0x80, 0x00, 0x44, 0x43, 0x4f, 0x4d, 0x50, 0x01}};
};

struct IDCompositionEffectGroup : IDCompositionEffect {
  static constexpr GUID iid{0x5a1c0f03, 0x0001, 0x4c00, {0x80, 0x00, 0x44, 0x43, 0x4f, 0x4d, 0x50, 0x02}};
  virtual HRESULT SetOpacity(float opacity) = 0;
};

struct IDCompositionVisual : IUnknown {
  static constexpr GUID iid{0x5a1c0f03, 0x0001, 0x4c00, {0x80, 0x00, 0x44, 0x43, 0x4f, 0x4d, 0x50, 0x03}};
  virtual HRESULT SetTransform(const D2D_MATRIX_3X2_F& matrix) = 0;
  virtual HRESULT SetClip(const D2D_RECT_F& rect) = 0;
  // Null: no content.
  virtual HRESULT SetContent(IUnknown* content) = 0;
  virtual HRESULT SetEffect(IDCompositionEffect* effect) = 0;
  virtual HRESULT SetBitmapInterpolationMode(DCOMPOSITION_BITMAP_INTERPOLATION_MODE mode) = 0;
};

struct IDCompositionTarget : IUnknown {
  static constexpr GUID iid{0x5a1c0f03, 0x0001, 0x4c00, {0x80, 0x00, 0x44, 0x43, 0x4f, 0x4d, 0x50, 0x04}};
  virtual HRESULT SetRoot(IDCompositionVisual* visual) = 0;
};

struct IDCompositionDevice : IUnknown {
  static constexpr GUID iid{0x5a1c0f03, 0x0001, 0x4c00, {0x80, 0x00, 0x44, 0x43, 0x4f, 0x4d, 0x50, 0x05}};
  virtual HRESULT Commit() = 0;
  // One target per window; a second one for the same window fails with DCOMPOSITION_ERROR_WINDOW_ALREADY_COMPOSED.
  virtual HRESULT CreateTargetForHwnd(HWND window, BOOL topmost, IDCompositionTarget** target) = 0;
  virtual HRESULT CreateVisual(IDCompositionVisual** visual) = 0;
  virtual HRESULT CreateEffectGroup(IDCompositionEffectGroup** effectGroup) = 0;
};

inline constexpr HRESULT DCOMPOSITION_ERROR_WINDOW_ALREADY_COMPOSED = makeResult(0x88980800u);

// The entry point of "dcomp.dll". dxgiDevice may be null (the device renders nothing itself).
HRESULT DCompositionCreateDevice(IDXGIDevice* dxgiDevice, REFIID iid, void** device);
using DCompositionCreateDeviceFunction = HRESULT (*)(IDXGIDevice*, REFIID, void**);
