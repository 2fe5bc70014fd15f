#pragma once

// Material overrides as the trace reads them from the texture table (16-byte entries, one per layer;
// colour-correction blocks of three entries appended behind the layers):
//   entry word 0 bit 3   tint: the base colour of every face of the layer (textured or not) is
//                        multiplied by the tint colour, word 1 as 0x00RRGGBB (sRGB bytes);
//   entry word 0 bit 9   word 1 is the index of the layer's colour-correction block, whose word 11 then
//                        holds the word 1 it replaced (the tint).
// Colour-correction block (12 words): 0 flags (bit 0 replacement colour, 1 invert, 2 hue, saturation
// or tint, 3 brightness or contrast, 4 gamma), 1 hue shift in degrees, 2 saturation factor, 3 tint
// strength 0..1, 4 hue of the tint colour in degrees, 5 brightness offset, 6 contrast factor,
// 7 exponent (1 / gamma), 8..10 replacement colour, 11 the replaced word 1.
// Order, on the base colour: the replacement colour (sRGB values) takes the place of the texture or face
// colour; the tint multiplies it; then, on its sRGB-encoded values, as an image editor does: invert
// (1 - c); hue, saturation and tint in HSV (the hue turned by the shift, the saturation scaled, then the
// hue moved toward the tint's hue by the tint strength along the shorter arc); brightness and contrast
// ((c - 0.5) x contrast + 0.5 + brightness); gamma (c to the exponent); clamped to 0..1 and decoded to
// linear light again.

#include <array>
#include <cstdint>

#include "kernels/dispatch_context.h"
#include "kernels/trace_math.h"

namespace kernels::trace {

// The base colour of a face of the layer after the layer's tint and colour correction.
V3 overrideBaseColour(const Buffer<std::array<float, 4>>& textureTable, std::uint32_t layer, V3 base);

}  // namespace kernels::trace
