#pragma once

// The background plate: an image behind the scene, seen by the camera rays that leave it while the
// background override and the plate mode are on and a plate is bound (kBackplateReg). The plate lies
// in the image plane of the trace, placed by the settings:
//   fit     0 fill: the plate covers the frame, its aspect kept (cropped); 1 fit: the whole plate
//           shows, its aspect kept (the override colour beside it); 2 stretch: the plate is the frame;
//   scale   the fitted plate's size times the scale, about its centre;
//   offset  the plate's centre moved by offset x frame widths to the right and offset y frame
//           heights up;
//   flip    bit 0 mirrors the plate left to right, bit 1 top to bottom.
// A pixel the plate covers sees its linear radiance times the background intensity, read bilinearly
// from the mip whose texels are nearest the trace's pixels in size; elsewhere the override colour.

#include <cstdint>

#include "kernels/dispatch_context.h"
#include "kernels/trace_constants.h"
#include "kernels/trace_math.h"

namespace kernels::trace {

// Byte offsets of the plate's settings in the lighting constants.
namespace backplate {
inline constexpr std::size_t mode = 288;
inline constexpr std::size_t fit = 296;
inline constexpr std::size_t flip = 300;
inline constexpr std::size_t offsetX = 304;
inline constexpr std::size_t offsetY = 308;
inline constexpr std::size_t scale = 312;
}  // namespace backplate

class Backplate {
 public:
  Backplate() = default;
  // For a trace of width x height pixels.
  Backplate(const DispatchContext& ctx, const LightingConstants& lighting, std::uint32_t width, std::uint32_t height);

  bool shown() const { return shown_; }
  // What a camera ray that left the scene through the trace image's point (x, y), in pixels from its
  // top-left corner, sees: the plate where it covers the point, else `behind`.
  V3 over(V3 behind, float x, float y) const;

 private:
  bool shown_ = false;
  TextureArrayView view_;
  std::uint32_t mip_ = 0;
  float left_ = 0, top_ = 0, width_ = 1, height_ = 1;  // the plate's rectangle, trace pixels
  bool mirrorX_ = false, mirrorY_ = false;
  float intensity_ = 1;
};

}  // namespace kernels::trace
