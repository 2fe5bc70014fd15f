#pragma once

// The project watermark of still images: the decoded image of one watermark id, its reduction to
// about two to four times the width it is drawn at, and its composite into 8-bit BGRA or float RGBA
// pixels.

#include <array>
#include <cstdint>
#include <functional>

#include "renderer/post_images.h"

// The decoded watermark of one id (premultiplied sRGB, see toPremultipliedSrgb) and its reduction.
struct WatermarkCache {
  float id = 0.0f;
  MipLevel source;
  MipLevel reduced;
  float reducedForWidth = -1.0f;
};

// The watermark the stills of a renderer composite: the decoded image of the id in use and its
// reduction. Owned by the renderer, used on the thread that makes its stills; no locks. Guarantees: an
// id is decoded once (a failed decode leaves an empty image until the id changes), and the image is
// reduced once per rectangle width.
class WatermarkOverlay {
 public:
  // The image of the id, decoded by decode when the id changes; a decode that throws is reported
  // (id, message) and leaves the image empty (width 0).
  const MipLevel& image(float id, const std::function<MipLevel(float)>& decode,
                        const std::function<void(float, const char*)>& report);
  // The image in use reduced for a rectangle of that width.
  const MipLevel& reducedFor(float rectWidth);

 private:
  bool loaded_ = false;
  WatermarkCache cache_;
};

// The source box-filtered by n x n blocks, n = floor(w / (2 x rectWidth)), when n is above 1 (each
// side w div n, at least 1); else a copy.
MipLevel reduceWatermark(const MipLevel& source, float rectWidth);

// Composites the image into the rectangle (x0, y0, x1, y1) of a width x height picture with bilinear
// sampling (clamped to the edge) and the opacity: pixels8 as blue, green, red, alpha bytes (alpha is
// kept), pixelsFloat as red, green, blue, alpha floats (alpha is kept); either may be null.
void compositeWatermark(const MipLevel& image, const std::array<float, 4>& rect, float opacity, std::uint32_t width,
                        std::uint32_t height, std::uint8_t* pixels8, float* pixelsFloat);
