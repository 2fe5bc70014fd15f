#pragma once

// The displayed pixel: scene-referred linear radiance to the display's encoded value. One function
// for every kernel that writes the ray output, driven by the lighting constants of the frame and the
// post data's parameter block.
//
// Frame kind                        kernel            reads                          writes
// plain frame, full-size trace      ray               scene                          accumulation (u1, u2), u0, u18*
// early samples (spatialFilter on)  ray-filter        accumulation (u1), b0, b1, t27 u0, u18*
// reduced trace, no denoiser        ray-tonemap       accumulation (u1), b0, b1, t27 u0 (scaled up), u18*
// bloom, glare, aberration, sharpen post-bloom-down,  u18, b1, t27                   bloom (u19), glare (u20)
//                                   post-bloom-up,
//                                   post-glare
//                                   post-composite    u18, u19, u20, b1, t27         u0
// metered frame                     exposure-meter    accumulation (u1), b0          histogram (u23)
// (*) the linear radiance also goes to the post input u18 whenever a post input texture is bound, so
// that the post passes that follow (recorded only while bloom, glare, aberration or sharpening is on)
// read this frame's image. The ray output always gets the fully graded pixel: grading, the LUT and
// the tone curves need no post pass of their own.
//
// The steps, in linear light until the final encode: exposure (2^EV, the meter's offset already in
// it), white balance, vignette, the tone curve (with the filmic switch: the curve of tonemapCurve, 0
// ACES fit, 1 Reinhard, 2 Hable; without it: highlight compression by highlightBurn, 1 = none),
// contrast around middle grey, saturation, then the post block's grading (lift, gamma, gain, hue and
// the eight colour ranges, lightness), display gamma, the LUT and the tone curves, and the sRGB encode.

#include <array>
#include <cstdint>

#include "kernels/dispatch_context.h"
#include "kernels/trace_constants.h"
#include "kernels/post_parameters.h"

namespace kernels {

using Rgb = std::array<float, 3>;
using Float4 = std::array<float, 4>;

struct ToneMapParameters {
  float exposureScale = 1.0f;
  std::array<float, 9> whiteBalance{1, 0, 0, 0, 1, 0, 0, 0, 1};  // rows
  bool filmic = false;
  int filmicCurve = 0;  // 0 ACES fit, 1 Reinhard, 2 Hable
  float highlightBurn = 1.0f;
  float contrast = 0.0f;
  float saturation = 1.0f;
  float vignette = 0.0f;
  PostParameters post;      // the post data's parameter block; the defaults grade nothing
  Buffer<Float4> postData;  // for the LUT block
  std::uint32_t postFlags = 0;
};

// The lighting constants at b1; without them, those of the default settings.
LightingConstants lightingConstants(const DispatchContext& ctx);
// The settings record the block carries; the fields under the kernels' slots keep their defaults.
LightingSettings settingsRecord(const LightingConstants& lighting);
// From the lighting constants and, when it holds a parameter block, the post data.
ToneMapParameters toneMapParameters(const LightingConstants& lighting, const Buffer<Float4>& postData = {});
// The same from the registers of a dispatch: b1 and t27.
ToneMapParameters toneMapParameters(const DispatchContext& ctx);

// Exposure, white balance and vignette: scene-referred radiance to exposed linear light. The
// vignette factor is 1 at the centre (see vignetteFactor).
Rgb exposeRadiance(const ToneMapParameters& p, const Rgb& radiance, float vignette);
// Exposed linear light to display-linear values in 0..1.
Rgb toneCurve(const ToneMapParameters& p, const Rgb& exposed);
// The light falloff of the vignette at the centre of pixel (x, y) of a width x height image.
float vignetteFactor(float amount, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// The tone map of one pixel without post data or vignette, up to (not including) the encode:
// display-referred linear, 0..1.
Rgb toneMap(const LightingConstants& lighting, const Rgb& radiance);

// The sRGB encode of a display-referred linear value, 0..1, and its inverse.
float encodeSrgb(float linear);
// encodeSrgb(linear) * 255 rounded to a byte, from tables.
std::uint8_t encodeSrgbByte(float linear);
float decodeSrgb(float encoded);

// An image block of the post data (element 0: width, height; then rows of red, green, blue, alpha
// from the top) read bilinearly at (u, v), 0..1 across the image; zeros without a usable block.
Float4 postImageSample(const Buffer<Float4>& data, std::uint32_t offset, float u, float v);

// The watermark preview (premultiplied, sRGB-encoded) over the encoded pixel (x, y) when the pixel's
// centre lies in the preview's rectangle: preview x opacity + pixel x (1 - alpha x opacity).
void overlayWatermark(const ToneMapParameters& p, std::array<std::uint8_t, 4>& pixel, std::uint32_t x, std::uint32_t y);

// The tone-mapped, encoded pixel as 8-bit red, green, blue and alpha 255: without post data, and
// with everything (the pixel at (x, y) of a width x height output, the watermark preview over it).
std::array<std::uint8_t, 4> displayPixel(const LightingConstants& lighting, const Rgb& radiance);
std::array<std::uint8_t, 4> displayPixel(const ToneMapParameters& p, const Rgb& radiance, std::uint32_t x,
                                         std::uint32_t y, std::uint32_t width, std::uint32_t height);
// The same for n pixels at once (pixel k at (x[k], y[k])), four at a time in vector lanes where
// no grading step needs the pixel on its own.
void displayPixels(const ToneMapParameters& p, const Rgb* radiance, const std::uint32_t* x, const std::uint32_t* y,
                   std::uint32_t n, std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4>* out);

// Stores a displayed pixel into the output's format: the encoded pixel into 8-bit and 10-bit outputs,
// the linear value into float outputs (alpha 1); other formats are left alone.
void storeDisplay(const Texture2D& out, std::uint32_t x, std::uint32_t y, const std::array<std::uint8_t, 4>& rgba,
                  const std::array<float, 3>& linear);
// The tone map of a dispatch that writes displayed pixels, made by its first group for all of them:
// for a kernel with no other value shared by its groups (ctx.shared<DisplayToneMap>()).
struct DisplayToneMap {
  explicit DisplayToneMap(const DispatchContext& ctx) : tone(toneMapParameters(ctx)) {}
  ToneMapParameters tone;
};

// The displayed pixels of one tile (at most 64 pixels) of a pass that runs after the trace: each added
// pixel's linear value goes to the post input (when bound) at once; store() then writes the tile's
// displayed pixels as the trace writes them: encoded into 8- and 10-bit outputs, the tone map's linear
// value into float outputs. Pixels outside an image are left alone.
// The tone map is the dispatch's, worked out once (DisplayToneMap, the dispatch's shared value).
class DisplayTile {
 public:
  static constexpr std::uint32_t kMaxPixels = 64;
  DisplayTile(const DispatchContext& ctx, const ToneMapParameters& tone, const Texture2D& display,
              const Texture2D& postInput)
      : ctx_(ctx), tone_(tone), display_(display), postInput_(postInput) {}
  void add(std::uint32_t x, std::uint32_t y, const Rgb& radiance);
  // n pixels of row y from x on (the post input's row written at once where its texels are in place).
  void addRow(std::uint32_t x, std::uint32_t y, const Rgb* radiance, std::uint32_t n);
  void store() const;

 private:
  const DispatchContext& ctx_;
  const ToneMapParameters& tone_;
  Texture2D display_, postInput_;
  std::array<Rgb, kMaxPixels> colours_{};
  std::array<std::uint32_t, kMaxPixels> xs_{}, ys_{};
  std::uint32_t count_ = 0;
};

}  // namespace kernels
