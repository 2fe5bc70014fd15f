#pragma once

// Where presented frames go: the sink of the window that shows a swap chain (the viewport paints the
// image; a test looks at it). A window without a sink, as in a hidden run, shows nothing.

#include <cstdint>
#include <functional>

#include "platform/d3d12/dcomp.h"

namespace platform::cpu_device {

struct PresentedFrame {
  const unsigned char* pixels = nullptr;  // row by row, rowPitch bytes apart; valid during the call
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rowPitch = 0;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  DXGI_ALPHA_MODE alphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
  std::uint32_t presentCount = 0;
  std::uint32_t syncInterval = 0;
  std::uint32_t flags = 0;
  // Composition: the chain's matrix transform followed by the visual's (buffer pixels to window
  // pixels), the visual's clip in window pixels and the effect group's opacity, as last committed. A
  // window chain stretches to the client area and has none of these.
  bool composed = false;
  D2D_MATRIX_3X2_F transform{1, 0, 0, 1, 0, 0};
  bool clipped = false;
  D2D_RECT_F clip{0, 0, 0, 0};
  float opacity = 1.0f;
  DCOMPOSITION_BITMAP_INTERPOLATION_MODE interpolation = DCOMPOSITION_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR;
};

using PresentSink = std::function<void(const PresentedFrame& frame)>;

// Sets (or with an empty function removes) the sink of a window. Sinks run on the presenting queue's
// thread.
void setPresentSink(HWND window, PresentSink sink);

}  // namespace platform::cpu_device
