// The frame's kernels around the temporal upscaler (layouts in the upscaler block of
// kernels/bindings.h):
// - "fsr-inputs" turns the trace's 128-byte per-pixel records into the upscaler's four inputs: the
//   composed colour; the depth of the first hit, inverted and infinite (near / view z, 0 where the ray
//   left the scene); the motion, the first hit projected with the previous frame's view-projection
//   minus its projection now (rays that left the scene move with their direction alone), in trace
//   widths and heights, so the frame's motion scale (trace width, trace height) gives pixels; and the
//   reactive mask, which lowers the history of mirrors and glass, whose reflected light does not move
//   with their surface.
// - "fsr-display" writes the upscaled image into the displayed pixel the way the trace writes it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/bindings.h"
#include "kernels/dispatch_context.h"
#include "kernels/half_rows.h"
#include "kernels/kernel_registry.h"
#include "kernels/tone_map.h"
#include "platform/half_float.h"

namespace kernels {

namespace {

constexpr std::uint32_t kTile = 8;
constexpr float kHalfMax = 65504.0f;

using F3 = std::array<float, 3>;

float dot3(const F3& a, const F3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

std::uint16_t half(float v) { return platform::floatToHalf(std::isfinite(v) ? std::clamp(v, -kHalfMax, kHalfMax) : 0.0f); }

// Where a point (w = 1) or a direction (w = 0) lies in the trace's pixels under a row-major
// view-projection (row vectors: p x M); false behind the camera.
bool projectPrevious(const std::array<float, 16>& m, const F3& p, float w, float width, float height, float& px,
                     float& py) {
  float clip[4];
  for (int c = 0; c < 4; ++c) clip[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + w * m[12 + c];
  if (!(clip[3] > 0.0f)) return false;
  px = (clip[0] / clip[3] * 0.5f + 0.5f) * width;
  py = (0.5f - clip[1] / clip[3] * 0.5f) * height;
  return std::isfinite(px) && std::isfinite(py);
}

float finite(float v) { return std::isfinite(v) ? v : 0.0f; }

struct PixelInputs {
  std::array<float, 4> colour;
  std::array<float, 2> motion;
  float depth;
  std::uint8_t reactive;
};
PixelInputs pixelInputs(const FsrInputConstants& k, const NrdSurfaceRecord& r, std::uint32_t x, std::uint32_t y, float fw,
                        float fh, float tanX, float tanY);

void fsrInputs(const DispatchContext& ctx, GroupId g) {
  const FsrInputConstants k = ctx.constants<FsrInputConstants>(b(0));
  const Buffer<NrdSurfaceRecord> records = ctx.buffer<NrdSurfaceRecord>(t(0));
  const Texture2D colour = ctx.texture(u(0)), depth = ctx.texture(u(1)), motion = ctx.texture(u(2));
  const Texture2D reactive = ctx.texture(u(3));
  if (ctx.faulted()) return;
  const DenoiserInputConstants& c = k.common;
  const std::uint32_t w = c.traceWidth, h = c.traceHeight;
  if (w == 0 || h == 0 || !(c.tanHalfFov > 0.0f) || !(c.aspect > 0.0f)) return;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float tanX = c.tanHalfFov, tanY = c.tanHalfFov / c.aspect;
  const std::uint32_t x0 = g.x * kTile, x1 = std::min(w, (g.x + 1) * kTile);
  // A tile row at once where the four images lie in place: its values gathered, converted together
  // and written as rows.
  const bool rows = colour.texels() && colour.texelBytes() == 8 && depth.texels() && depth.texelBytes() == 4 &&
                    motion.texels() && motion.texelBytes() == 4 && reactive.texels() && reactive.texelBytes() == 1;
  for (std::uint32_t y = g.y * kTile; rows && x0 < x1 && y < std::min(h, (g.y + 1) * kTile); ++y) {
    const std::uint64_t first = std::uint64_t{y} * w + x0;
    if (first + (x1 - x0) > records.size()) return;
    std::array<float, 4 * kTile> colours;
    std::array<float, 2 * kTile> motions;
    std::array<float, kTile> depths;
    std::array<std::uint8_t, kTile> reacts;
    const std::uint32_t n = x1 - x0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const PixelInputs p = pixelInputs(k, records.load(first + i), x0 + i, y, fw, fh, tanX, tanY);
      for (int ch = 0; ch < 4; ++ch) colours[4 * i + ch] = p.colour[ch];
      motions[2 * i] = p.motion[0];
      motions[2 * i + 1] = p.motion[1];
      depths[i] = p.depth;
      reacts[i] = p.reactive;
    }
    std::array<std::uint16_t, 4 * kTile> colourHalves;
    std::array<std::uint16_t, 2 * kTile> motionHalves;
    clampedHalves(colours.data(), colourHalves.data(), 4 * n);
    clampedHalves(motions.data(), motionHalves.data(), 2 * n);
    colour.storeRow(x0, y, reinterpret_cast<const std::array<std::uint16_t, 4>*>(colourHalves.data()), n);
    motion.storeRow(x0, y, reinterpret_cast<const std::array<std::uint16_t, 2>*>(motionHalves.data()), n);
    depth.storeRow(x0, y, depths.data(), n);
    reactive.storeRow(x0, y, reacts.data(), n);
  }
  if (rows) return;
  for (std::uint32_t y = g.y * kTile; y < std::min(h, (g.y + 1) * kTile); ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::uint64_t index = std::uint64_t{y} * w + x;
      if (index >= records.size()) return;
      const PixelInputs p = pixelInputs(k, records.load(index), x, y, fw, fh, tanX, tanY);
      colour.store(x, y, std::array<std::uint16_t, 4>{half(p.colour[0]), half(p.colour[1]), half(p.colour[2]), half(p.colour[3])});
      depth.store(x, y, p.depth);
      motion.store(x, y, std::array<std::uint16_t, 2>{half(p.motion[0]), half(p.motion[1])});
      reactive.store(x, y, p.reactive);
    }
  }
}

// One pixel's upscaler inputs from its record: colour and motion as floats (0 where not finite),
// depth, and the reactive byte.
PixelInputs pixelInputs(const FsrInputConstants& k, const NrdSurfaceRecord& r, std::uint32_t x, std::uint32_t y, float fw,
                        float fh, float tanX, float tanY) {
  const DenoiserInputConstants& c = k.common;
  const bool surface = r.position[3] > 0.0f;
  float d = 0.0f, nowX = x + 0.5f, nowY = y + 0.5f, thenX = nowX, thenY = nowY;
  if (surface) {
    const F3 v{r.position[0] - c.eye[0], r.position[1] - c.eye[1], r.position[2] - c.eye[2]};
    const float z = dot3(v, c.forward);
    if (z > 0.0f) {
      d = std::min(k.nearPlane / z, 1.0f);
      // The surface now, without the frame's jitter, and a frame ago.
      nowX = (dot3(v, c.right) / (z * tanX) * 0.5f + 0.5f) * fw;
      nowY = (0.5f - dot3(v, c.up) / (z * tanY) * 0.5f) * fh;
      const F3 p{r.position[0], r.position[1], r.position[2]};
      if (!projectPrevious(c.previousViewProjection, p, 1.0f, fw, fh, thenX, thenY)) thenX = nowX, thenY = nowY;
    }
  } else {
    const float sx = (nowX / fw * 2.0f - 1.0f) * tanX, sy = (1.0f - nowY / fh * 2.0f) * tanY;
    const F3 dir{c.forward[0] + sx * c.right[0] + sy * c.up[0], c.forward[1] + sx * c.right[1] + sy * c.up[1],
                 c.forward[2] + sx * c.right[2] + sy * c.up[2]};
    if (!projectPrevious(c.previousViewProjection, dir, 0.0f, fw, fh, thenX, thenY)) thenX = nowX, thenY = nowY;
  }
  const bool mirror = surface && r.specularAlbedo[0] + r.specularAlbedo[1] + r.specularAlbedo[2] > 0.0f &&
                      r.normal[3] == 0.0f;
  const float react = mirror ? std::clamp(k.reactiveMirror, 0.0f, 1.0f) : 0.0f;
  PixelInputs p;
  p.colour = {finite(r.composed[0]), finite(r.composed[1]), finite(r.composed[2]), 1.0f};
  p.depth = std::isfinite(d) ? d : 0.0f;
  p.motion = {finite((thenX - nowX) / fw), finite((thenY - nowY) / fh)};
  p.reactive = static_cast<std::uint8_t>(std::lround(react * 255.0f));
  return p;
}

void fsrDisplay(const DispatchContext& ctx, GroupId g) {
  const Texture2D upscaled = ctx.texture(kFsrOutputReg);
  const Texture2D display = ctx.bound(kRayOutputReg) ? ctx.texture(kRayOutputReg) : Texture2D{};
  const Texture2D postInput = ctx.bound(kPostInputReg) ? ctx.texture(kPostInputReg) : Texture2D{};
  if (ctx.faulted() || !upscaled.usable()) return;
  const std::uint32_t w = upscaled.width(), h = upscaled.height();
  DisplayTile tile(ctx, ctx.shared<DisplayToneMap>().tone, display, postInput);
  const std::uint32_t x0 = g.x * kTile, x1 = std::min(w, (g.x + 1) * kTile);
  if (x0 >= x1) return;
  const std::uint32_t n = x1 - x0;
  for (std::uint32_t y = g.y * kTile; y < std::min(h, (g.y + 1) * kTile); ++y) {
    // The row's texels at once where they lie in place.
    std::array<std::uint16_t, 4 * kTile> halves;
    const auto row = upscaled.row<std::array<std::uint16_t, 4>>(y);
    if (row.size() >= x1) {
      std::memcpy(halves.data(), row.data() + x0, 8 * n);
    } else {
      for (std::uint32_t i = 0; i < n; ++i) {
        const auto v = upscaled.load<std::array<std::uint16_t, 4>>(x0 + i, y);
        std::memcpy(halves.data() + 4 * i, v.data(), 8);
      }
    }
    std::array<float, 4 * kTile> floats;
    halvesToFloats(halves.data(), floats.data(), 4 * n);
    std::array<Rgb, kTile> colours;
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        const float f = floats[4 * i + c];
        colours[i][c] = std::isfinite(f) ? std::max(f, 0.0f) : 0.0f;
      }
    }
    tile.addRow(x0, y, colours.data(), n);
  }
  tile.store();
}

}  // namespace

void addFsrFrameKernels(std::vector<KernelInfo>& kernels) {
  kernels.push_back({"fsr-inputs", fsrInputs, {kTile, kTile, 1}, kBaseOnly});
  kernels.push_back({"fsr-display", fsrDisplay, {kTile, kTile, 1}, kBaseOnly});
}

}  // namespace kernels
