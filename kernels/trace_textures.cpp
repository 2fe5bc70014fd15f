#include "kernels/trace_textures.h"

#include <cmath>
#include <cstring>

namespace kernels::trace {

namespace {

std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::array<std::uint8_t, 3> expand565(std::uint16_t c) {
  const std::uint32_t r = (c >> 11) & 31u, g = (c >> 5) & 63u, b = c & 31u;
  return {static_cast<std::uint8_t>((r << 3) | (r >> 2)), static_cast<std::uint8_t>((g << 2) | (g >> 4)),
          static_cast<std::uint8_t>((b << 3) | (b >> 2))};
}

// The colour half of a BC1/BC2/BC3 block; fourColour forces the four-colour mode (BC2, BC3).
std::array<std::uint8_t, 4> colourTexel(const unsigned char* block, std::uint32_t x, std::uint32_t y, bool fourColour) {
  const std::uint16_t c0 = read16(block), c1 = read16(block + 2);
  const std::uint32_t index = (block[4 + y] >> (2 * x)) & 3u;
  const std::array<std::uint8_t, 3> a = expand565(c0), b = expand565(c1);
  std::array<std::uint8_t, 4> out{0, 0, 0, 255};
  if (fourColour || c0 > c1) {
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t v0 = a[k], v1 = b[k];
      out[k] = static_cast<std::uint8_t>(index == 0   ? v0
                                         : index == 1 ? v1
                                         : index == 2 ? (2 * v0 + v1 + 1) / 3
                                                      : (v0 + 2 * v1 + 1) / 3);
    }
  } else {
    if (index == 3) return {0, 0, 0, 0};  // punch-through: transparent black
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t v0 = a[k], v1 = b[k];
      out[k] = static_cast<std::uint8_t>(index == 0 ? v0 : index == 1 ? v1 : (v0 + v1) / 2);
    }
  }
  return out;
}

// One value of an 8-byte single-channel block (BC4, the alpha of BC3, each half of BC5).
std::uint8_t channelTexel(const unsigned char* block, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t r0 = block[0], r1 = block[1];
  std::uint64_t bits = 0;
  std::memcpy(&bits, block, 8);  // the index bits are bytes 2..7, little-endian
  bits >>= 16;
  const std::uint32_t index = static_cast<std::uint32_t>(bits >> (3 * (4 * y + x))) & 7u;
  if (index == 0) return static_cast<std::uint8_t>(r0);
  if (index == 1) return static_cast<std::uint8_t>(r1);
  if (r0 > r1) return static_cast<std::uint8_t>(((8 - index) * r0 + (index - 1) * r1 + 3) / 7);
  if (index == 6) return 0;
  if (index == 7) return 255;
  return static_cast<std::uint8_t>(((6 - index) * r0 + (index - 1) * r1 + 2) / 5);
}

struct FormatKind {
  enum { rgba8, bgra8, bc1, bc3, bc4, bc5, rgba16f, rgba32f, r8, r16, unknown } kind = unknown;
  bool srgb = false;
};

[[gnu::always_inline]] inline FormatKind kindOf(DXGI_FORMAT f) {
  switch (f) {
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
      return {FormatKind::rgba8, false};
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
      return {FormatKind::rgba8, true};
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      return {FormatKind::bgra8, false};
    case DXGI_FORMAT_BC1_UNORM:
    case DXGI_FORMAT_BC1_TYPELESS:
      return {FormatKind::bc1, false};
    case DXGI_FORMAT_BC1_UNORM_SRGB:
      return {FormatKind::bc1, true};
    case DXGI_FORMAT_BC3_UNORM:
    case DXGI_FORMAT_BC3_TYPELESS:
      return {FormatKind::bc3, false};
    case DXGI_FORMAT_BC3_UNORM_SRGB:
      return {FormatKind::bc3, true};
    case DXGI_FORMAT_BC4_UNORM:
      return {FormatKind::bc4, false};
    case DXGI_FORMAT_BC5_UNORM:
      return {FormatKind::bc5, false};
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return {FormatKind::rgba16f, false};
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      return {FormatKind::rgba32f, false};
    case DXGI_FORMAT_R8_UNORM:
      return {FormatKind::r8, false};
    case DXGI_FORMAT_R16_UNORM:
      return {FormatKind::r16, false};
    default:
      return {};
  }
}

// The linear value of each 8-bit sRGB code, and of each 8-bit unorm code.
struct ByteTables {
  std::array<float, 256> srgb{}, unorm{};
  ByteTables() {
    for (std::size_t i = 0; i < 256; ++i) {
      unorm[i] = static_cast<float>(i) / 255.0f;
      srgb[i] = srgbToLinear(unorm[i]);
    }
  }
};
const ByteTables byteTablesOnce;
const ByteTables& byteTables() { return byteTablesOnce; }

Rgba fromBytes(const std::array<std::uint8_t, 4>& c, bool srgb) {
  const ByteTables& t = byteTables();
  const std::array<float, 256>& colour = srgb ? t.srgb : t.unorm;
  return {colour[c[0]], colour[c[1]], colour[c[2]], t.unorm[c[3]]};
}

float halfBits(std::uint16_t h) {
  const std::uint32_t sign = (h >> 15) & 1u, exponent = (h >> 10) & 31u, mantissa = h & 1023u;
  float v;
  if (exponent == 0) {
    v = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    v = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else {
    v = std::ldexp(static_cast<float>(mantissa | 1024u), static_cast<int>(exponent) - 25);
  }
  return sign ? -v : v;
}

std::uint32_t address(std::int64_t i, std::uint32_t size, bool wrap) {
  if (wrap) {
    // Indices a step or two outside the texture (the usual case) need no division.
    const std::int64_t n = static_cast<std::int64_t>(size);
    if (i >= 0 && i < n) return static_cast<std::uint32_t>(i);
    if (i < 0 && i >= -n) return static_cast<std::uint32_t>(i + n);
    if (i >= n && i < 2 * n) return static_cast<std::uint32_t>(i - n);
    const std::int64_t m = i % n;
    return static_cast<std::uint32_t>(m < 0 ? m + size : m);
  }
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(size) - 1));
}

}  // namespace

std::array<std::uint8_t, 4> decodeBc1Texel(const unsigned char* block, std::uint32_t x, std::uint32_t y) {
  return colourTexel(block, x, y, false);
}

std::array<std::uint8_t, 4> decodeBc3Texel(const unsigned char* block, std::uint32_t x, std::uint32_t y) {
  std::array<std::uint8_t, 4> c = colourTexel(block + 8, x, y, true);
  c[3] = channelTexel(block, x, y);
  return c;
}

std::array<std::uint8_t, 4> decodeBc4Texel(const unsigned char* block, std::uint32_t x, std::uint32_t y) {
  return {channelTexel(block, x, y), 0, 0, 255};
}

std::array<std::uint8_t, 4> decodeBc5Texel(const unsigned char* block, std::uint32_t x, std::uint32_t y) {
  return {channelTexel(block, x, y), channelTexel(block + 8, x, y), 0, 255};
}

namespace {

// The palettes of a BC1 or BC3 block, each entry as the texel decoders give it (the same integer
// rounding), through the same byte tables.
// (Inlined into every texel reader, as the format switch is: one reader per way of addressing a
// level, and the committed one must stay as quick as a reader of its own.)
[[gnu::always_inline]] inline void decodeBlock(const unsigned char* block, bool bc3, bool srgb, DecodedBlock& out) {
  out.block = block;
  out.alpha = bc3;
  const unsigned char* colour = bc3 ? block + 8 : block;
  const ByteTables& t = byteTables();
  const std::array<float, 256>& table = srgb ? t.srgb : t.unorm;
  const std::uint16_t c0 = read16(colour), c1 = read16(colour + 2);
  const std::array<std::uint8_t, 3> a = expand565(c0), b = expand565(c1);
  const bool four = bc3 || c0 > c1;
  for (int k = 0; k < 3; ++k) {
    const std::uint32_t v0 = a[k], v1 = b[k];
    out.colours[0][k] = table[v0];
    out.colours[1][k] = table[v1];
    out.colours[2][k] = table[four ? (2 * v0 + v1 + 1) / 3 : (v0 + v1) / 2];
    out.colours[3][k] = four ? table[(v0 + 2 * v1 + 1) / 3] : 0.0f;
  }
  out.colours[0][3] = out.colours[1][3] = out.colours[2][3] = 1.0f;
  out.colours[3][3] = four ? 1.0f : 0.0f;  // the three-colour mode's punch-through: transparent black
  std::memcpy(&out.colourBits, colour + 4, 4);
  if (bc3) {
    const std::uint32_t r0 = block[0], r1 = block[1];
    std::array<std::uint32_t, 8> v{r0, r1};
    for (std::uint32_t i = 2; i < 8; ++i) {
      v[i] = r0 > r1 ? ((8 - i) * r0 + (i - 1) * r1 + 3) / 7
             : i == 6 ? 0
             : i == 7 ? 255
                      : ((6 - i) * r0 + (i - 1) * r1 + 2) / 5;
    }
    for (std::uint32_t i = 0; i < 8; ++i) out.alphas[i] = t.unorm[v[i]];
    out.alphaBits = 0;
    for (int k = 0; k < 6; ++k) out.alphaBits |= std::uint64_t{block[2 + k]} << (8 * k);
  }
}

Rgba blockTexel(const DecodedBlock& d, std::uint32_t x, std::uint32_t y) {
  const std::uint32_t texel = 4 * y + x;
  Rgba c = d.colours[(d.colourBits >> (2 * texel)) & 3u];
  if (d.alpha) c[3] = d.alphas[(d.alphaBits >> (3 * texel)) & 7u];
  return c;
}

}  // namespace

SamplerState SamplerState::of(const D3D12_STATIC_SAMPLER_DESC* d) {
  SamplerState s;
  if (!d) return s;
  s.linear = d->Filter != D3D12_FILTER_MIN_MAG_MIP_POINT;
  s.maxAnisotropy = d->Filter == D3D12_FILTER_ANISOTROPIC ? std::clamp<std::uint32_t>(d->MaxAnisotropy, 1, 16) : 1;
  s.wrapU = d->AddressU == D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  s.wrapV = d->AddressV == D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  s.lodBias = std::isfinite(d->MipLODBias) ? d->MipLODBias : 0.0f;
  s.minLod = std::isfinite(d->MinLOD) ? std::max(0.0f, d->MinLOD) : 0.0f;
  s.maxLod = d->MaxLOD >= s.minLod ? d->MaxLOD : s.minLod;
  return s;
}

namespace {

// Where the elements (texels, or 4 x 4 blocks) of one level lie: rows in place (a committed
// resource) ...
struct RowsInPlace {
  const unsigned char* level;
  std::uint32_t pitch;
  const unsigned char* operator()(std::uint32_t ex, std::uint32_t ey, std::uint32_t bytes) const {
    return level + std::uint64_t{ey} * pitch + std::uint64_t{ex} * bytes;
  }
};

// ... or through the tile table of a reserved resource, one lookup per element (Tiles is the
// addressing of a standard or of a packed level).
template <typename Tiles>
struct ThroughTiles {
  Tiles tiles;
  const unsigned char* operator()(std::uint32_t ex, std::uint32_t ey, std::uint32_t bytes) const {
    return tiles(ex, ey, bytes);
  }
};

template <typename At>
Rgba texelAt(const TextureArrayView& view, const At& at, std::uint32_t x, std::uint32_t y, DecodedBlock* decoded) {
  const FormatKind k = kindOf(view.format());
  if (decoded && (k.kind == FormatKind::bc1 || k.kind == FormatKind::bc3)) {
    const bool bc3 = k.kind == FormatKind::bc3;
    const unsigned char* block = at(x / 4, y / 4, bc3 ? 16 : 8);
    if (decoded->block != block) decodeBlock(block, bc3, k.srgb, *decoded);
    return blockTexel(*decoded, x & 3u, y & 3u);
  }
  switch (k.kind) {
    case FormatKind::rgba8:
    case FormatKind::bgra8: {
      std::array<std::uint8_t, 4> c;
      std::memcpy(c.data(), at(x, y, 4), 4);
      if (k.kind == FormatKind::bgra8) std::swap(c[0], c[2]);
      return fromBytes(c, k.srgb);
    }
    case FormatKind::bc1:
    case FormatKind::bc4: {
      const unsigned char* block = at(x / 4, y / 4, 8);
      return fromBytes(k.kind == FormatKind::bc1 ? decodeBc1Texel(block, x & 3u, y & 3u)
                                                 : decodeBc4Texel(block, x & 3u, y & 3u),
                       k.srgb);
    }
    case FormatKind::bc3:
    case FormatKind::bc5: {
      const unsigned char* block = at(x / 4, y / 4, 16);
      return fromBytes(k.kind == FormatKind::bc3 ? decodeBc3Texel(block, x & 3u, y & 3u)
                                                 : decodeBc5Texel(block, x & 3u, y & 3u),
                       k.srgb);
    }
    case FormatKind::rgba16f: {
      std::array<std::uint16_t, 4> h;
      std::memcpy(h.data(), at(x, y, 8), 8);
      return {halfBits(h[0]), halfBits(h[1]), halfBits(h[2]), halfBits(h[3])};
    }
    case FormatKind::rgba32f: {
      Rgba f;
      std::memcpy(f.data(), at(x, y, 16), 16);
      return f;
    }
    case FormatKind::r8:
      return {byteTables().unorm[*at(x, y, 1)], 0, 0, 1};
    case FormatKind::r16: {
      std::uint16_t v;
      std::memcpy(&v, at(x, y, 2), 2);
      return {static_cast<float>(v) / 65535.0f, 0, 0, 1};
    }
    default:
      return {0, 0, 0, 0};
  }
}

float lerp(float a, float b, float t) { return a + (b - a) * t; }
Rgba lerp(const Rgba& a, const Rgba& b, float t) {
  Rgba out;
  for (int c = 0; c < 4; ++c) out[c] = a[c] + (b[c] - a[c]) * t;
  return out;
}

// The bilinear (or nearest) filter of a level w x h texels large with the sampler's addressing, over
// the values that load(x, y) gives for texels.
template <typename T, typename Load>
T filterAt(std::uint32_t w, std::uint32_t h, float u, float v, const SamplerState& s, Load&& load) {
  // Keep the coordinates small before they become texel indices (wrap repeats anyway).
  if (s.wrapU) u -= std::floor(u);
  if (s.wrapV) v -= std::floor(v);
  const float x = std::clamp(u, -1.0f, 2.0f) * w, y = std::clamp(v, -1.0f, 2.0f) * h;
  if (!s.linear) {
    return load(address(static_cast<std::int64_t>(std::floor(x)), w, s.wrapU),
                address(static_cast<std::int64_t>(std::floor(y)), h, s.wrapV));
  }
  const float fx = x - 0.5f, fy = y - 0.5f;
  const float x0f = std::floor(fx), y0f = std::floor(fy);
  const float ax = fx - x0f, ay = fy - y0f;
  const auto x0 = static_cast<std::int64_t>(x0f), y0 = static_cast<std::int64_t>(y0f);
  const std::uint32_t xa = address(x0, w, s.wrapU), xb = address(x0 + 1, w, s.wrapU);
  const std::uint32_t ya = address(y0, h, s.wrapV), yb = address(y0 + 1, h, s.wrapV);
  const T t00 = load(xa, ya), t10 = load(xb, ya);
  const T t01 = load(xa, yb), t11 = load(xb, yb);
  const T top = lerp(t00, t10, ax), bottom = lerp(t01, t11, ax);
  return lerp(top, bottom, ay);
}

// filterAt over one level of a reserved view, with load(at, x, y) given the level's element
// addressing. Kept out of line so that the committed path of the callers stays as lean as it was.
template <typename T, typename Load>
[[gnu::noinline]] T filterTiledLevel(const TextureArrayView& view, std::uint32_t mip, std::uint32_t slice, float u, float v,
                                     const SamplerState& s, const Load& load) {
  using platform::cpu_device::PackedLevelTiles;
  using platform::cpu_device::StandardLevelTiles;
  const platform::cpu_device::TiledLevel* tiled = view.tiledLevel(mip, slice);
  if (!tiled || !std::isfinite(u) || !std::isfinite(v)) return T{};
  if (tiled->packed) {
    const ThroughTiles<PackedLevelTiles> at{PackedLevelTiles(*view.tiles(), *tiled)};
    return filterAt<T>(view.width(mip), view.height(mip), u, v, s,
                       [&](std::uint32_t x, std::uint32_t y) { return load(at, x, y); });
  }
  const ThroughTiles<StandardLevelTiles> at{StandardLevelTiles(*view.tiles(), *tiled)};
  return filterAt<T>(view.width(mip), view.height(mip), u, v, s,
                     [&](std::uint32_t x, std::uint32_t y) { return load(at, x, y); });
}

// filterAt over one level of a view, with load(at, x, y) given the level's element addressing.
template <typename T, typename Load>
T filterLevel(const TextureArrayView& view, std::uint32_t mip, std::uint32_t slice, float u, float v,
              const SamplerState& s, const Load& load) {
  if (view.tiles()) return filterTiledLevel<T>(view, mip, slice, u, v, s, load);
  std::uint32_t pitch = 0;
  const unsigned char* level = view.level(mip, slice, pitch);
  if (!level || !std::isfinite(u) || !std::isfinite(v)) return T{};
  const RowsInPlace at{level, pitch};
  return filterAt<T>(view.width(mip), view.height(mip), u, v, s,
                     [&](std::uint32_t x, std::uint32_t y) { return load(at, x, y); });
}

// The alpha of one texel, as texelAt gives it, without decoding the colour.
template <typename At>
float alphaAt(const TextureArrayView& view, const At& at, std::uint32_t x, std::uint32_t y) {
  const FormatKind k = kindOf(view.format());
  switch (k.kind) {
    case FormatKind::rgba8:
    case FormatKind::bgra8:
      return byteTables().unorm[at(x, y, 4)[3]];
    case FormatKind::bc1: {
      const unsigned char* block = at(x / 4, y / 4, 8);
      const std::uint32_t index = (block[4 + (y & 3u)] >> (2 * (x & 3u))) & 3u;
      return read16(block) <= read16(block + 2) && index == 3 ? 0.0f : 1.0f;  // punch-through
    }
    case FormatKind::bc3: {
      const unsigned char* block = at(x / 4, y / 4, 16);
      return byteTables().unorm[channelTexel(block, x & 3u, y & 3u)];
    }
    default:
      return texelAt(view, at, x, y, nullptr)[3];
  }
}

}  // namespace

Rgba sampleLevel(const TextureArrayView& view, std::uint32_t mip, std::uint32_t slice, float u, float v,
                 const SamplerState& s, DecodedBlock* decoded) {
  return filterLevel<Rgba>(view, mip, slice, u, v, s, [&](const auto& at, std::uint32_t x, std::uint32_t y) {
    return texelAt(view, at, x, y, decoded);
  });
}

float sampleLevelAlpha(const TextureArrayView& view, std::uint32_t mip, std::uint32_t slice, float u, float v,
                       const SamplerState& s) {
  return filterLevel<float>(view, mip, slice, u, v, s, [&](const auto& at, std::uint32_t x, std::uint32_t y) {
    return alphaAt(view, at, x, y);
  });
}

TextureGroup::TextureGroup(const DispatchContext& ctx, std::uint32_t group) {
  if (group > 2) return;
  // The arrays of a group are filled from the first on: the first empty one ends the group.
  for (std::uint32_t i = 0; i < kArrays; ++i) {
    arrays_[i] = ctx.textureArray(t(kArrays * group + i, 1));
    if (!arrays_[i].usable()) break;
    count_ = i + 1;
  }
}

bool TextureGroup::holds(std::uint32_t layer) const {
  const std::uint32_t a = layer / kLayersPerArray;
  return a < count_ && arrays_[a].usable() && layer % kLayersPerArray < arrays_[a].slices();
}

namespace {

// The level of detail a footprint of lod is read at: the sampler's bias and limits, and no finer than
// the layer's finest resident level (streamed layers).
float readLod(const TextureArrayView& array, float lod, const SamplerState& s, std::uint32_t finest) {
  const float last = static_cast<float>(array.mips() - 1);
  lod = std::clamp(lod + s.lodBias, s.minLod, std::min(s.maxLod, last));
  return std::max(lod, std::min(static_cast<float>(finest), last));
}

// Whether a footprint of lod reads nothing but the single texel of a 1 x 1 last level: then every
// tap, and every texel of each tap's bilinear filter, is that texel (both addressing modes keep any
// index at 0), so one read of it is the footprint's value. The wide ray cones of far and secondary
// hits ask for such levels about half the time, each otherwise worth several taps of four texels.
bool readsOnlyLastTexel(const TextureArrayView& array, float lod, const SamplerState& s, std::uint32_t finest) {
  const std::uint32_t last = array.mips() - 1;
  return array.width(last) == 1 && array.height(last) == 1 && readLod(array, lod, s, finest) >= static_cast<float>(last);
}

Rgba trilinear(const TextureArrayView& array, std::uint32_t slice, float u, float v, float lod, const SamplerState& s,
               DecodedBlock* decoded, std::uint32_t finest) {
  lod = readLod(array, lod, s, finest);
  if (!(lod > 0.0f)) return sampleLevel(array, 0, slice, u, v, s, decoded);
  const auto m0 = static_cast<std::uint32_t>(lod);
  const float f = lod - static_cast<float>(m0);
  const Rgba a = sampleLevel(array, m0, slice, u, v, s, decoded);
  if (!s.linear || f <= 0.0f || m0 + 1 >= array.mips()) return a;
  const Rgba b = sampleLevel(array, m0 + 1, slice, u, v, s, decoded);
  Rgba out;
  for (int c = 0; c < 4; ++c) out[c] = a[c] + (b[c] - a[c]) * f;
  return out;
}

}  // namespace

Rgba TextureGroup::sample(std::uint32_t layer, float u, float v, const UvFootprint& fp, const SamplerState& s,
                          std::uint32_t finest, float* wantedLod) const {
  if (wantedLod) *wantedLod = INFINITY;
  if (!holds(layer)) return {0, 0, 0, 0};
  return sampleFootprint(arrays_[layer / kLayersPerArray], layer % kLayersPerArray, u, v, fp, s, finest, wantedLod);
}

Rgba sampleFootprint(const TextureArrayView& array, std::uint32_t slice, float u, float v, const UvFootprint& fp,
                     const SamplerState& s, std::uint32_t finest, float* wantedLod) {
  if (wantedLod) *wantedLod = INFINITY;
  if (!array.usable() || array.mips() == 0) return {0, 0, 0, 0};
  const float w = static_cast<float>(array.width(0)), h = static_cast<float>(array.height(0));
  // The two axes of the footprint in texels of level 0.
  const float ax = fp.dudx * w, ay = fp.dvdx * h, bx = fp.dudy * w, by = fp.dvdy * h;
  const float la = std::sqrt(ax * ax + ay * ay), lb = std::sqrt(bx * bx + by * by);
  DecodedBlock decoded;
  if (!std::isfinite(la) || !std::isfinite(lb)) return trilinear(array, slice, u, v, s.maxLod, s, &decoded, finest);
  const float major = std::max(la, lb), minor = std::min(la, lb);
  if (s.maxAnisotropy <= 1 || major <= 1e-12f) {
    const float lod = major > 0.0f ? std::log2(std::max(major, 1e-12f)) : 0.0f;
    if (wantedLod) *wantedLod = lod + s.lodBias;
    return trilinear(array, slice, u, v, lod, s, &decoded, finest);
  }
  // Anisotropic: taps along the major axis, each trilinear at the level of the axis length over the
  // tap count, as hardware samplers do.
  const float ratio = std::min(major / std::max(minor, 1e-12f), static_cast<float>(s.maxAnisotropy));
  const std::uint32_t taps = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(ratio - 0.01f)));
  const float lod = std::log2(std::max(major / ratio, 1e-12f));
  if (wantedLod) *wantedLod = lod + s.lodBias;
  if (readsOnlyLastTexel(array, lod, s, finest)) return sampleLevel(array, array.mips() - 1, slice, u, v, s, nullptr);
  const bool aMajor = la >= lb;
  const float du = aMajor ? fp.dudx : fp.dudy, dv = aMajor ? fp.dvdx : fp.dvdy;
  Rgba sum{0, 0, 0, 0};
  for (std::uint32_t k = 0; k < taps; ++k) {
    const float offset = (static_cast<float>(k) + 0.5f) / static_cast<float>(taps) - 0.5f;
    const Rgba t = trilinear(array, slice, u + du * offset, v + dv * offset, lod, s, &decoded, finest);
    for (int c = 0; c < 4; ++c) sum[c] += t[c];
  }
  for (float& c : sum) c /= static_cast<float>(taps);
  return sum;
}

float TextureGroup::sampleSharpAlpha(std::uint32_t layer, float u, float v, const SamplerState& s,
                                     std::uint32_t finest) const {
  if (!holds(layer)) return 0.0f;
  const TextureArrayView& array = arrays_[layer / kLayersPerArray];
  const std::uint32_t level = std::min(finest, array.mips() - 1);
  return sampleLevelAlpha(array, level, layer % kLayersPerArray, u, v, s);
}

}  // namespace kernels::trace
