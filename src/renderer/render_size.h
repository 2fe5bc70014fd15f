#pragma once

// The renderer's render size, the render size of a scaled frame and the level lookup of the
// resolution governor.

#include <array>
#include <cstdint>

// size unchanged for a scale of 0.9999 or more; else floor(size x scale) cut to a multiple of 8, kept
// within min(size, minimum)..size.
std::uint32_t scaledRenderSize(std::uint32_t size, float scale, std::uint32_t minimum);

struct ThresholdLevels {
  std::array<std::uint32_t, 8> levels{};
  std::uint32_t count = 0;  // at most 8
};

// The largest index below the count whose level is at most value; 0 when there is none.
std::uint32_t thresholdIndex(const ThresholdLevels& table, std::uint32_t value);

// The renderer's render size, its one owner: the output image's size (the swap chain's when there is
// a window), set when the output image is made, and the size the coming frames are asked to render
// at, which may differ from it until the output is made again (0 x 0: not asked, the output size
// holds). Every other form is worked out from these two and never stored.
//
// Threads: the thread that owns the renderer (the load thread while it is built, then the thread
// that draws); no locks.
//
// Guarantees: a request is whole or absent (a side of 0 drops it); the frame size is the request
// when there is one, else the output size, and never 0 on a side.
class RenderSize {
 public:
  RenderSize() = default;
  RenderSize(std::uint32_t outputWidth, std::uint32_t outputHeight) : output_{outputWidth, outputHeight} {}

  std::uint32_t outputWidth() const { return output_[0]; }
  std::uint32_t outputHeight() const { return output_[1]; }
  // The output image was made at this size.
  void setOutput(std::uint32_t width, std::uint32_t height) { output_ = {width, height}; }

  // Asks the coming frames for width x height; a side of 0 drops the request.
  void request(std::uint32_t width, std::uint32_t height) {
    requested_ = width > 0 && height > 0 ? std::array<std::uint32_t, 2>{width, height}
                                         : std::array<std::uint32_t, 2>{};
  }
  // The size asked for; 0 x 0 when none is.
  const std::array<std::uint32_t, 2>& requested() const { return requested_; }

  // The size a frame renders at: the request, else the output size, at least 1 x 1.
  std::array<std::uint32_t, 2> frame() const {
    if (requested_[0] > 0) return requested_;
    return {output_[0] > 0 ? output_[0] : 1u, output_[1] > 0 ? output_[1] : 1u};
  }

 private:
  std::array<std::uint32_t, 2> output_{};
  std::array<std::uint32_t, 2> requested_{};
};
