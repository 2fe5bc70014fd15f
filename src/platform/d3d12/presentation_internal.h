#pragma once

// Inside the CPU device: what swap chains learn from the committed composition tree and the sinks.

#include "platform/d3d12/present_sink.h"

namespace platform::cpu_device {

// Where the committed tree shows a content: the window of the target whose root visual holds it, with
// the visual's transform, clip, opacity and interpolation.
struct CompositionPlacement {
  HWND window = nullptr;
  D2D_MATRIX_3X2_F transform{1, 0, 0, 1, 0, 0};
  bool clipped = false;
  D2D_RECT_F clip{0, 0, 0, 0};
  float opacity = 1.0f;
  DCOMPOSITION_BITMAP_INTERPOLATION_MODE interpolation = DCOMPOSITION_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR;
};
bool committedPlacement(const IUnknown* content, CompositionPlacement& out);

// The sink of a window; empty when it has none.
PresentSink sinkOf(HWND window);

// Swap chains for the factory (swap_chain.cpp).
HRESULT createSwapChain(IUnknown* queue, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc, IDXGISwapChain1** chain);

}  // namespace platform::cpu_device
