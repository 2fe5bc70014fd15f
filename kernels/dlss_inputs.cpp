// "dlss-inputs": the guides of DLSS Ray Reconstruction from the path tracer's per-pixel records of the
// viewport denoiser (the NRD block of bindings.h), one trace pixel a thread, in groups of 8 x 8.
//
// b0: DlssInputConstants (the trace size from its common part; the near and far planes of the
// denoiser's camera; the largest value a half float holds). u7: the 128-byte surface records, u8: the
// 32-byte pixel records, trace pixel (x, y) at y x trace width + x. u0..u6, the guides in this order:
// - colour (RGBA16F): the composed colour of the sample (what the camera ray met and the light after
//   the first hit), clamped to the largest half float;
// - diffuse albedo (RGBA8 unorm) and specular albedo (RGBA16F) of the first hit's channel;
// - normal and roughness (RGBA16F): world normal, linear roughness in A;
// - depth (R32F): the hardware depth of the denoiser's camera, 1 where the camera ray left the scene;
// - motion (RG16F): previous pixel minus this one as a share of the trace size (the evaluation scales
//   it by the trace size);
// - specular hit distance (R16F): 0 (the records keep none).
// t6 (the scene's top-level structure) is bound but not read.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "kernels/bindings.h"
#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "platform/half_float.h"

namespace kernels {

namespace {

constexpr std::uint32_t kTile = 8;

std::uint16_t half(float v, float most) {
  return platform::floatToHalf(std::clamp(std::isfinite(v) ? v : 0.0f, -most, most));
}

std::uint8_t unorm(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(std::isfinite(v) ? v : 0.0f, 0.0f, 1.0f) * 255.0f)); }

void dlssInputs(const DispatchContext& ctx, GroupId g) {
  const auto k = ctx.constants<DlssInputConstants>(b(0));
  const Buffer<NrdSurfaceRecord> surfaces = ctx.buffer<NrdSurfaceRecord>(u(7));
  const Buffer<NrdPixelRecord> pixels = ctx.buffer<NrdPixelRecord>(u(8));
  const Texture2D colour = ctx.texture(u(0)), diffuse = ctx.texture(u(1)), specular = ctx.texture(u(2));
  const Texture2D normal = ctx.texture(u(3)), depth = ctx.texture(u(4)), motion = ctx.texture(u(5)), hit = ctx.texture(u(6));
  const std::uint32_t w = std::min(k.common.traceWidth, colour.width()), h = std::min(k.common.traceHeight, colour.height());
  const float most = k.maxValue > 0.0f ? k.maxValue : 65504.0f;
  const float n = k.nearPlane, f = k.farPlane;
  for (std::uint32_t y = g.y * kTile; y < std::min(h, (g.y + 1) * kTile); ++y) {
    for (std::uint32_t x = g.x * kTile; x < std::min(w, (g.x + 1) * kTile); ++x) {
      const std::uint64_t index = std::uint64_t{y} * k.common.traceWidth + x;
      const NrdSurfaceRecord s = surfaces.load(index);
      const NrdPixelRecord p = pixels.load(index);
      const bool surface = p.channel != kNrdChannelNone;
      colour.store<std::array<std::uint16_t, 4>>(
          x, y, {half(std::max(s.composed[0], 0.0f), most), half(std::max(s.composed[1], 0.0f), most), half(std::max(s.composed[2], 0.0f), most),
                 half(1.0f, most)});
      diffuse.store<std::array<std::uint8_t, 4>>(x, y, {unorm(s.diffuseAlbedo[0]), unorm(s.diffuseAlbedo[1]), unorm(s.diffuseAlbedo[2]), 255});
      specular.store<std::array<std::uint16_t, 4>>(
          x, y, {half(s.specularAlbedo[0], most), half(s.specularAlbedo[1], most), half(s.specularAlbedo[2], most), half(1.0f, most)});
      normal.store<std::array<std::uint16_t, 4>>(
          x, y, {half(s.normal[0], most), half(s.normal[1], most), half(s.normal[2], most), half(p.roughness, most)});
      // The hardware depth of view z: far / (far - near) x (1 - near / z).
      const float z = p.viewZ;
      const float d = surface && z > n && f > n ? f / (f - n) * (1.0f - n / z) : 1.0f;
      depth.store<float>(x, y, std::clamp(std::isfinite(d) ? d : 1.0f, 0.0f, 1.0f));
      const float mx = surface ? p.motion[0] / static_cast<float>(k.common.traceWidth) : 0.0f;
      const float my = surface ? p.motion[1] / static_cast<float>(k.common.traceHeight) : 0.0f;
      motion.store<std::array<std::uint16_t, 2>>(x, y, {half(mx, most), half(my, most)});
      hit.store<std::uint16_t>(x, y, platform::floatToHalf(0.0f));
    }
  }
}

}  // namespace

void addDlssInputKernels(std::vector<KernelInfo>& kernels) { kernels.push_back({"dlss-inputs", dlssInputs, {kTile, kTile, 1}, kBaseOnly}); }

}  // namespace kernels
