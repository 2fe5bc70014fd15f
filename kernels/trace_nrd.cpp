// The viewport denoiser's inputs of the path-tracing kernel, and "ray-nrd-compose": the denoised
// channels times their albedo plus the direct light, written as the trace writes its displayed pixel
// (u0 tone-mapped, u18 linear when bound). Compose mode 1 (root constant b2) covers the trace pixels;
// mode 2 covers the ray output, each pixel reading the trace pixel it scales from.

#include "kernels/trace_nrd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "kernels/half_rows.h"
#include "kernels/kernel_registry.h"
#include "kernels/tone_map.h"
#include "platform/half_float.h"

namespace kernels {

namespace trace {
namespace {

using Half4 = std::array<std::uint16_t, 4>;

bool finiteV3(V3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Octahedral world normal in R and G and linear roughness in B, ten bits each.
std::uint32_t encodeNormalRoughness(V3 n, float roughness) {
  // Dividing by the sum of the absolute components projects the direction onto the octahedron. A
  // zero vector lands at (0, 0), the same code as +z, where each axis gives 0.5 x 1023 = 511.5,
  // rounded up to 512.
  const float sum = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
  float ox = sum > 0.0f ? n.x / sum : 0.0f, oy = sum > 0.0f ? n.y / sum : 0.0f;
  if (n.z < 0.0f) {
    // Both folded coordinates come from the unfolded pair before either is assigned, as each needs
    // the other's old value. Zero counts as positive, so -z goes to the corner (1, 1), stored as
    // 1023 on both axes.
    const float fx = (1.0f - std::fabs(oy)) * (ox >= 0.0f ? 1.0f : -1.0f);
    const float fy = (1.0f - std::fabs(ox)) * (oy >= 0.0f ? 1.0f : -1.0f);
    ox = fx;
    oy = fy;
  }
  // Rounded half away from zero, as lround does (a NaN gives 0); v - whole is exact below 2^24.
  auto unorm = [](float v) {
    const float scaled = std::clamp(v, 0.0f, 1.0f) * 1023.0f;
    // std::clamp passes a NaN through, and converting one to an integer is undefined, so it is
    // caught before the cast.
    if (!(scaled >= 0.0f)) return 0u;
    const auto whole = static_cast<std::uint32_t>(scaled);
    return whole + static_cast<std::uint32_t>(scaled - static_cast<float>(whole) >= 0.5f);
  };
  return unorm(ox * 0.5f + 0.5f) | (unorm(oy * 0.5f + 0.5f) << 10) | (unorm(roughness) << 20);
}

V3 v3(const std::array<float, 3>& a) { return {a[0], a[1], a[2]}; }

}  // namespace

NrdTargets::NrdTargets(const DispatchContext& ctx, const FrameBlock& frame, const LightingConstants& lighting)
    : frame_(frame) {
  if (frame.denoiserKind == 3) {
    if (!ctx.bound(kNrdPixelReg) || !ctx.bound(kNrdSurfaceReg)) return;
    pixels_ = ctx.buffer<NrdPixelRecord>(kNrdPixelReg);
    surfaces_ = ctx.buffer<NrdSurfaceRecord>(kNrdSurfaceReg);
    active_ = true;
    return;
  }
  if (frame.denoiserKind != 1 && frame.denoiserKind != 2) return;
  // Of the seven textures only these two are tested; the other five are expected to be bound along
  // with them.
  if (!ctx.bound(kNrdMotionReg) || !ctx.bound(kNrdRemodulationReg)) return;
  textures_ = true;
  motion_ = ctx.texture(kNrdMotionReg);
  normalRoughness_ = ctx.texture(kNrdNormalRoughnessReg);
  viewZ_ = ctx.texture(kNrdViewZReg);
  diffuse_ = ctx.texture(kNrdDiffuseReg);
  specular_ = ctx.texture(kNrdSpecularReg);
  direct_ = ctx.texture(kNrdDirectReg);
  remodulation_ = ctx.texture(kNrdRemodulationReg);
  active_ = true;
  // Unlike for kind 3, the record buffers are optional here: one left at its default has no
  // elements, and the index tests in write() pass over it.
  if (lighting.optionWord & kOptionNoDenoiserRecords) return;
  if (ctx.bound(kNrdPixelReg)) pixels_ = ctx.buffer<NrdPixelRecord>(kNrdPixelReg);
  if (ctx.bound(kNrdSurfaceReg)) surfaces_ = ctx.buffer<NrdSurfaceRecord>(kNrdSurfaceReg);
}

// Splits the sample so that the compose pass can put it together again: what remains after the
// direct light is divided by the albedo. With total 0.5, direct 0.1 and albedo 0.8 it stores 0.4 /
// 0.8 = 0.5, and composing gives 0.5 x 0.8 + 0.1 = 0.5. Light that is not finite counts as black.
void NrdTargets::write(std::uint32_t x, std::uint32_t y, V3 radiance, const NrdFirstHit& first, V3 unsurfaced) const {
  const V3 total = finiteV3(radiance) ? radiance : V3{};
  const bool surface = first.channel != kNrdChannelNone;
  const V3 direct = !surface ? (finiteV3(unsurfaced) ? unsurfaced : V3{}) : finiteV3(first.direct) ? first.direct : V3{};
  const V3 rest = surface ? total - direct : V3{};
  // atFirstHit() keeps every albedo component at 0.02 or more, so a surface does not divide by
  // zero. Without a surface the quotient means nothing, but both channel flags are then false and
  // it is not stored.
  const V3 demodulated{rest.x / first.albedo.x, rest.y / first.albedo.y, rest.z / first.albedo.z};
  const bool diffuse = first.channel == kNrdChannelDiffuse, specular = first.channel == kNrdChannelSpecular;
  const float hitDistance = std::isfinite(first.secondDistance) ? first.secondDistance : 0.0f;
  const V3 eye = v3(frame_.eye), forward = v3(frame_.forward);
  // Depth along the camera's forward axis, not the distance along the ray.
  const float viewZ = surface ? dot(first.position - eye, forward) : kNrdMissViewZ;

  if (textures_) {
    // Where the surface was in the previous frame: the scene moves with the world offset.
    const V3 offsetChange = surface ? v3(frame_.offsetChange) : V3{};
    // The five half texels converted together.
    std::array<float, 20> values;
    const auto put = [&](std::size_t texel, V3 v, float w) {
      values[4 * texel] = v.x;
      values[4 * texel + 1] = v.y;
      values[4 * texel + 2] = v.z;
      values[4 * texel + 3] = w;
    };
    // The slots follow the order of the stores below: motion, diffuse, specular, direct,
    // remodulation. Changing one side means changing the other.
    put(0, finiteV3(offsetChange) ? offsetChange : V3{}, 0.0f);
    put(1, diffuse ? demodulated : V3{}, diffuse ? hitDistance : 0.0f);
    put(2, specular ? demodulated : V3{}, specular ? hitDistance : 0.0f);
    put(3, direct, 1.0f);
    // The fourth component carries the channel number, by which the compose pass picks the
    // denoised texture and recognises a pixel without a surface.
    put(4, surface ? first.albedo : V3{}, static_cast<float>(first.channel));
    std::array<std::uint16_t, 20> packed;
    clampedHalves(values.data(), packed.data(), values.size());
    std::array<Half4, 5> halves;
    std::memcpy(halves.data(), packed.data(), sizeof(packed));
    motion_.store(x, y, halves[0]);
    // Without a surface the normal faces back along the view axis, so the texel still holds a
    // direction.
    normalRoughness_.store(x, y, encodeNormalRoughness(surface ? first.normal : -forward, first.roughness));
    viewZ_.store(x, y, viewZ);
    diffuse_.store(x, y, halves[1]);
    specular_.store(x, y, halves[2]);
    direct_.store(x, y, halves[3]);
    remodulation_.store(x, y, halves[4]);
  }

  // Widened before the multiplication so that the row offset cannot wrap at 32 bits.
  const std::uint64_t index = std::uint64_t{y} * frame_.traceWidth + x;
  if (index < pixels_.size()) {
    NrdPixelRecord p;
    p.direct = {direct.x, direct.y, direct.z};
    p.viewZ = viewZ;
    if (surface) {
      // The first hit's pixel in the previous frame (row vectors: p x M).
      const std::array<float, 16>& m = frame_.previousViewProjection;
      const V3 q = first.position;
      float clip[4];
      for (int c = 0; c < 4; ++c) clip[c] = q.x * m[c] + q.y * m[4 + c] + q.z * m[8 + c] + m[12 + c];
      // A point on or behind the previous camera's plane has no pixel there; the motion then keeps
      // the record's default.
      if (clip[3] > 0.0f) {
        // From clip space to pixels, with y pointing down. The motion is the previous position
        // minus this pixel's centre: with a width of 1920, clip x / w = 0.5 gives 0.75 x 1920 =
        // 1440, so at x = 1430 it is 1440 - 1430.5 = 9.5.
        const float px = (clip[0] / clip[3] * 0.5f + 0.5f) * static_cast<float>(frame_.traceWidth);
        const float py = (0.5f - clip[1] / clip[3] * 0.5f) * static_cast<float>(frame_.traceHeight);
        p.motion = {px - (static_cast<float>(x) + 0.5f), py - (static_cast<float>(y) + 0.5f)};
      }
    }
    p.roughness = first.roughness;
    p.channel = first.channel;
    pixels_.store(index, p);
  }
  if (index < surfaces_.size()) {
    NrdSurfaceRecord s;
    if (diffuse) s.diffuseAlbedo = {first.albedo.x, first.albedo.y, first.albedo.z, 0.0f};
    if (specular) s.specularAlbedo = {first.albedo.x, first.albedo.y, first.albedo.z, 0.0f};
    if (surface) {
      s.normal = {first.normal.x, first.normal.y, first.normal.z, first.roughness};
      s.position = {first.position.x, first.position.y, first.position.z, 1.0f};
    }
    // The sample as traced; the compose pass, when it covers the trace and the records are read,
    // overwrites this field with the denoised colour.
    s.composed = {total.x, total.y, total.z, 1.0f};
    surfaces_.store(index, s);
  }
}

}  // namespace trace

namespace {

// The group's edge in pixels. The registered group size and the fixed arrays of the row path are
// built on it.
constexpr std::uint32_t kComposeTile = 8;

float channelOf(const std::array<std::uint16_t, 4>& h, int c) { return platform::halfToFloat(h[static_cast<std::size_t>(c)]); }

// Composes one group's pixels by one of two paths with the same arithmetic: whole rows converted
// together where the texels can be read in place, otherwise pixel by pixel through load(). A
// change to the formula belongs in both. The colours gather in a DisplayTile, which is stored once
// at the end.
void nrdComposeKernel(const DispatchContext& ctx, GroupId g) {
  const FrameBlock frame = ctx.constants<FrameBlock>(kFrameConstantsReg);
  const std::uint32_t mode = ctx.rootConstant(kPassConstantReg);
  if (ctx.faulted()) return;
  const std::uint32_t traceWidth = frame.traceWidth, traceHeight = frame.traceHeight;
  if (traceWidth == 0 || traceHeight == 0) return;
  const Texture2D diffuse = ctx.texture(kNrdDiffuseOutReg), specular = ctx.texture(kNrdSpecularOutReg);
  const Texture2D direct = ctx.texture(kNrdDirectInReg), remodulation = ctx.texture(kNrdRemodulationInReg);
  const Texture2D display = ctx.bound(kRayOutputReg) ? ctx.texture(kRayOutputReg) : Texture2D{};
  const Texture2D postInput = ctx.bound(kPostInputReg) ? ctx.texture(kPostInputReg) : Texture2D{};
  // The composed colour goes into the surface records too, for the upscaler, unless no pass reads them.
  const bool recordsRead = !(lightingConstants(ctx).optionWord & kOptionNoDenoiserRecords);
  const Buffer<NrdSurfaceRecord> surfaces = recordsRead && ctx.bound(kNrdSurfaceReg)
                                                ? ctx.buffer<NrdSurfaceRecord>(kNrdSurfaceReg)
                                                : Buffer<NrdSurfaceRecord>{};
  // Mode 2 covers the ray output and scales from the trace; mode 1 covers the trace.
  const bool scale = mode == kComposeAndScale && display.usable();
  const std::uint32_t width = scale ? display.width() : traceWidth;
  const std::uint32_t height = scale ? display.height() : traceHeight;

  DisplayTile tile(ctx, ctx.shared<DisplayToneMap>().tone, display, postInput);
  using H4 = std::array<std::uint16_t, 4>;
  // Over the trace, a tile row at once: its texels read in place and converted together.
  const std::uint32_t x0 = g.x * kComposeTile, x1 = std::min((g.x + 1) * kComposeTile, width);
  const auto inPlace = [](const Texture2D& t) { return t.texels() != nullptr && t.texelBytes() == sizeof(H4); };
  if (!scale && x0 < x1 && inPlace(remodulation) && inPlace(direct) && inPlace(diffuse) && inPlace(specular)) {
    const std::uint32_t n = x1 - x0;
    const std::span<NrdSurfaceRecord> records = surfaces.whole();
    for (std::uint32_t y = g.y * kComposeTile; y < (g.y + 1) * kComposeTile && y < height; ++y) {
      const auto r = remodulation.row<H4>(y), d = direct.row<H4>(y), cd = diffuse.row<H4>(y), cs = specular.row<H4>(y);
      // A row that ends before the tile's right edge is left out instead of being read past its
      // end.
      if (r.size() < x1 || d.size() < x1 || cd.size() < x1 || cs.size() < x1) continue;
      // Remodulation, direct light and the denoised channel of each pixel, as floats.
      std::array<H4, 3 * kComposeTile> halves;
      for (std::uint32_t i = 0; i < n; ++i) {
        halves[i] = r[x0 + i];
        halves[kComposeTile + i] = d[x0 + i];
        // Channel 0 takes the diffuse result, any other the specular one. Choosing before the
        // conversion means only one of the two is converted with the row.
        halves[2 * kComposeTile + i] = platform::halfToFloat(r[x0 + i][3]) == 0.0f ? cd[x0 + i] : cs[x0 + i];
      }
      std::array<float, 12 * kComposeTile> f;
      halvesToFloats(halves[0].data(), f.data(), 12 * kComposeTile);
      std::array<Rgb, kComposeTile> colours;
      for (std::uint32_t i = 0; i < n; ++i) {
        // Three blocks of 8 texels, four floats a texel: for i = 3 the remodulation starts at
        // f[12], the direct light at f[44] and the denoised light at f[76].
        const float* rf = &f[4 * i];
        const float* df = &f[4 * (kComposeTile + i)];
        const float* cf = &f[4 * (2 * kComposeTile + i)];
        const float channel = rf[3];
        for (std::size_t k = 0; k < 3; ++k) {
          // A channel number of 1.5 or more means there is no denoised light, and the pixel shows
          // its direct light alone. The clamp to zero below keeps a negative denoised value from
          // darkening the direct light.
          const float denoised = channel < 1.5f ? cf[k] * rf[k] : 0.0f;
          colours[i][k] = std::max(denoised, 0.0f) + df[k];
        }
        const std::uint64_t index = std::uint64_t{y} * traceWidth + x0 + i;
        if (index < records.size()) records[index].composed = {colours[i][0], colours[i][1], colours[i][2], 1.0f};
      }
      tile.addRow(x0, y, colours.data(), n);
    }
    tile.store();
    return;
  }
  for (std::uint32_t y = g.y * kComposeTile; y < (g.y + 1) * kComposeTile && y < height; ++y) {
    for (std::uint32_t x = g.x * kComposeTile; x < (g.x + 1) * kComposeTile && x < width; ++x) {
      // The product is taken in 64 bits, and since x is below width the result stays below
      // traceWidth: from 960 to 1920 pixels, x = 1919 reads trace column 959.
      const std::uint32_t tx = scale ? static_cast<std::uint32_t>(std::uint64_t{x} * traceWidth / width) : x;
      const std::uint32_t ty = scale ? static_cast<std::uint32_t>(std::uint64_t{y} * traceHeight / height) : y;
      const H4 r = remodulation.load<H4>(tx, ty), d = direct.load<H4>(tx, ty);
      const float channel = channelOf(r, 3);
      const H4 c = channel == 0.0f ? diffuse.load<H4>(tx, ty) : specular.load<H4>(tx, ty);
      Rgb colour{};
      for (int k = 0; k < 3; ++k) {
        const float denoised = channel < 1.5f ? channelOf(c, k) * channelOf(r, k) : 0.0f;
        colour[static_cast<std::size_t>(k)] = std::max(denoised, 0.0f) + channelOf(d, k);
      }
      // When scaling up, several output pixels read the same trace pixel, so the records, indexed
      // by trace pixel, are left alone.
      if (!scale) {
        const std::uint64_t index = std::uint64_t{ty} * traceWidth + tx;
        if (index < surfaces.size()) {
          // The record is read first so that storing it whole keeps its other fields.
          NrdSurfaceRecord s = surfaces.load(index);
          s.composed = {colour[0], colour[1], colour[2], 1.0f};
          surfaces.store(index, s);
        }
      }
      tile.add(x, y, colour);
    }
  }
  tile.store();
}

}  // namespace

void addNrdComposeKernels(std::vector<KernelInfo>& kernels) {
  // The group size must equal the tile edge, since the kernel finds its pixels by multiplying the
  // group id by it.
  kernels.push_back({"ray-nrd-compose", nrdComposeKernel, {kComposeTile, kComposeTile, 1}, kOctForms});
}

}  // namespace kernels
