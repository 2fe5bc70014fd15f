#pragma once

// The displayed pixel: scene-referred linear radiance to the display's encoded value. One function
// for every kernel that writes the ray output (exposure, white balance, the tone curve, the sRGB
// encode), driven by the lighting constants of the frame.

#include <array>
#include <cstdint>

#include "kernels/trace_constants.h"

namespace kernels {

// The tone map of one pixel up to (not including) the encode: display-referred linear, 0..1.
std::array<float, 3> toneMap(const LightingConstants& lighting, const std::array<float, 3>& radiance);

// The sRGB encode of a display-referred linear value, 0..1.
float encodeSrgb(float linear);

// The tone-mapped, encoded pixel as 8-bit red, green, blue and alpha 255.
std::array<std::uint8_t, 4> displayPixel(const LightingConstants& lighting,
                                         const std::array<float, 3>& radiance);

}  // namespace kernels
