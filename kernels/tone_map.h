#pragma once

// The displayed pixel: one function turns the scene-referred radiance of a pixel into the 8-bit
// sRGB-encoded value of the ray output, shared by every kernel that writes it.
//
// Frame kind                        kernel            reads                         writes
// plain frame, full-size trace      ray               scene                         accumulation (u1, u2), u0, u18*
// early samples (spatialFilter on)  ray-filter        accumulation (u1), b0, b1     u0, u18*
// reduced trace, no denoiser        ray-tonemap       accumulation (u1), b0, b1     u0 (scaled up), u18*
// bloom, glare, aberration, sharpen post-bloom-*,      u18, post data (t27), b1      bloom (u19), glare (u20)
//                                   post-glare
//                                   post-composite    u18, u19, u20, t27, b1        u0
// metered frame                     exposure-meter    accumulation (u1), b0         histogram (u23)
// (*) the linear radiance goes to the post input u18 whenever a post input texture of the output size
// is bound, so the post passes that follow read this frame's image.
//
// The order of the steps, all in linear light until the final encode: exposure (2^EV, the meter's
// offset already in it), white balance, vignette, highlight compression (or the filmic curve),
// contrast around middle grey, saturation, the post block's grading (lift, gamma, gain, hue and the
// eight colour ranges, lightness), display gamma, the LUT, the tone curves, then the sRGB encode.

#include <array>
#include <cstdint>

#include "kernels/dispatch_context.h"
#include "renderer/post_constants.h"
#include "renderer/post_parameters.h"

namespace kernels {

using Rgb = std::array<float, 3>;
using Float4 = std::array<float, 4>;

struct ToneMapParameters {
  float exposureScale = 1.0f;
  std::array<float, 9> whiteBalance{1, 0, 0, 0, 1, 0, 0, 0, 1};  // rows
  float saturation = 1.0f;
  float contrast = 0.0f;
  float highlightBurn = 1.0f;
  bool filmic = false;
  float vignette = 0.0f;
  PostParameters post;              // the post data's parameter block; the defaults grade nothing
  Buffer<Float4> postData;          // for the LUT block
  std::uint32_t postFlags = 0;
};

// The lighting constants at b1 (the post constants layout); without them, the default settings.
PostConstants lightingConstants(const DispatchContext& ctx);

// From the lighting constants and, when present, the post data.
ToneMapParameters toneMapParameters(const PostConstants& constants, const Buffer<Float4>& postData);
// The same from the registers of a dispatch: b1 and t27.
ToneMapParameters toneMapParameters(const DispatchContext& ctx);

// Exposure, white balance and vignette: scene-referred radiance to exposed linear light. The
// vignette factor is 1 at the centre (see vignetteFactor).
Rgb exposeRadiance(const ToneMapParameters& p, const Rgb& radiance, float vignette);
// Exposed linear light to display-linear values in 0..1 (curve, contrast, saturation, grading, LUT,
// tone curves).
Rgb toneCurve(const ToneMapParameters& p, const Rgb& exposed);
// The light falloff of the vignette at the pixel centre of (x, y) in a width x height image.
float vignetteFactor(float amount, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

float srgbEncode(float linear);
float srgbDecode(float encoded);

// The 8-bit red, green, blue, alpha of the displayed pixel.
std::array<std::uint8_t, 4> toneMapPixel(const ToneMapParameters& p, const Rgb& radiance, std::uint32_t x,
                                         std::uint32_t y, std::uint32_t width, std::uint32_t height);

}  // namespace kernels
