#pragma once

// Bilinear enlargement of premultiplied ARGB words, for drawing a small frame into a large window:
// the toolkit's own smooth scaling of a 640 x 360 frame to 7680 x 4320 takes over 100 ms of the
// painting thread; this one is separable, in fixed point, four pixels at a time.

#include <cstdint>

namespace platform::ui {

struct ScaleSource {
  const std::uint32_t* pixels = nullptr;
  int width = 0, height = 0;
  long long stride = 0;  // words a row
};

// Fills the target pixels [x0, x0 + width) x [y0, y0 + height) (device pixels) with the source
// stretched over the box (left, top, boxWidth, boxHeight), sampled at pixel centres and clamped at
// the source's edges. Each channel is within two steps of the exact bilinear value.
void scaleBilinear(const ScaleSource& source, double left, double top, double boxWidth, double boxHeight, int x0,
                   int y0, int width, int height, std::uint32_t* target, long long targetStride);

}  // namespace platform::ui
