/*
 * Builds box-filtered mip chains on the CPU and works out how many top levels of a texture array
 * to leave out for the available video memory. Both chain builders check and decode the source
 * once, then average 2 x 2 blocks until the edge is 1. The running level stays in floating point
 * and only the stored copy is rounded, so rounding errors do not add up from level to level.
 * Half-float sets are cut into layers whose chains are built independently on parallel tasks.
 * Memory sizing reads no texels and shares no state with the builders.
 */
#include "renderer/texture_mips.h"

#include <array>
#include <cmath>
#include <stdexcept>

#include "platform/half_float.h"

namespace {
namespace texture_mips_local {

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, but 6 & 5 is 4. Zero
// would pass that test too, so it is ruled out first.
bool powerOfTwo(std::uint32_t edge) { return edge != 0 && (edge & (edge - 1)) == 0; }

// round(255 v) with halves away from zero, clamped to a byte.
std::uint32_t unitToByte(float v) {
  const float r = std::round(255.0f * v);
  // The negated comparison also catches NaN, which must not reach the integer cast. In range, 0.5
  // gives 127.5 and rounds to 128.
  if (!(r > 0.0f)) return 0;
  return r >= 255.0f ? 255u : static_cast<std::uint32_t>(r);
}

struct Float4 {
  float r, g, b, a;
};

// A unit vector, or the straight-up normal for a vector too short to have a direction.
void normalise(float& x, float& y, float& z) {
  const float length = std::sqrt(x * x + y * y + z * z);
  // Averaged normals that point opposite ways can cancel to nothing; dividing by that length would
  // give infinities or NaN.
  if (length < 1e-8f) {
    x = 0.0f;
    y = 0.0f;
    z = 1.0f;
    return;
  }
  x /= length;
  y /= length;
  z /= length;
}

}  // namespace texture_mips_local
}  // namespace

std::uint8_t linearToSrgbByte(float x) {
  if (std::isnan(x)) return 0;
  x = std::clamp(x, 0.0f, 1.0f);
  // The sRGB curve is a straight line near black and a power of 1/2.4 above it. For example, 0.5
  // encodes to about 0.7354, which is byte 188.
  const float s = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 0.41666666f) - 0.055f;
  return static_cast<std::uint8_t>(texture_mips_local::unitToByte(s));
}

const float* srgbDecodeTable() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // returned pointer stays valid while the program runs. Indices must stay within 0 to 255.
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) {
      const float c = static_cast<float>(v) / 255.0f;
      t[static_cast<std::size_t>(v)] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    }
    return t;
  }();
  return table.data();
}

std::uint32_t mipLevelCount(std::uint32_t edge) {
  std::uint32_t levels = 1;
  // Edge 256 gives 9 levels; edges 0 and 1 both give 1.
  while (edge > 1) {
    edge >>= 1;
    ++levels;
  }
  return levels;
}

std::uint32_t textureLevelDropFor(std::uint32_t edge, std::uint32_t totalLayers, std::uint32_t levels,
                                  std::uint64_t dedicatedVideoMemory) {
  if (dedicatedVideoMemory == 0 || levels < 2) return 0;
  // Dividing before multiplying keeps huge sizes from overflowing, and the second term restores
  // what the division drops: 250 bytes give 36 + 9 = 45.
  const std::uint64_t budget = dedicatedVideoMemory / 100 * 18 + dedicatedVideoMemory % 100 * 18 / 100;
  std::uint32_t d = 0;
  // Each pass prices the chain from level d down at 4 bytes a texel. With edge 1024, 11 levels, 10
  // layers and 256 MiB, the budget is 48,318,382 bytes: the full set needs 55,924,040, the set
  // without its top level 13,981,000, so d ends at 1.
  while ((edge >> d) > 256) {
    std::uint64_t texels = 0;
    for (std::uint32_t l = d; l < levels; ++l) {
      const std::uint64_t e = edge >> l;
      texels += e * e;
    }
    if (4 * std::uint64_t{totalLayers} * texels <= budget) break;
    const std::uint32_t old = d++;
    // Keeps at least one level: with levels = 2 the first drop makes d 1 and the loop ends, even
    // if the budget is still exceeded.
    if (old + 2 >= levels) break;
  }
  return d;
}

ByteMipChain buildByteMips(const std::uint32_t* texels, std::uint32_t edge, bool srgb) {
  if (!texels || !texture_mips_local::powerOfTwo(edge)) throw std::runtime_error("Mip source must be a nonempty power-of-two square");
  ByteMipChain chain;
  chain.reserve(mipLevelCount(edge));
  const std::size_t count = std::size_t{edge} * edge;
  // Level 0 is the source word for word; decoding and renormalising affect only the smaller
  // levels.
  chain.push_back({edge, std::vector<std::uint32_t>(texels, texels + count)});

  const float* decode = srgbDecodeTable();
  std::vector<texture_mips_local::Float4> work(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t t = texels[i];
    const std::uint32_t r = t & 0xFF, g = (t >> 8) & 0xFF, b = (t >> 16) & 0xFF, a = t >> 24;
    texture_mips_local::Float4& w = work[i];
    w.a = static_cast<float>(a) / 255.0f;
    if (srgb) {
      // Weighting by alpha keeps the colour of transparent texels from bleeding into their
      // neighbours. Alpha itself is linear and skips the sRGB table.
      w.r = w.a * decode[r];
      w.g = w.a * decode[g];
      w.b = w.a * decode[b];
    } else {
      // This is 2/255, which maps byte 0 to -1 and byte 255 to about 1.
      constexpr float scale = 0.007843138f;
      w.r = static_cast<float>(r) * scale - 1.0f;
      w.g = static_cast<float>(g) * scale - 1.0f;
      w.b = static_cast<float>(b) * scale - 1.0f;
      texture_mips_local::normalise(w.r, w.g, w.b);
    }
  }

  std::vector<texture_mips_local::Float4> next;
  for (std::uint32_t e = edge; e >= 2; e /= 2) {
    const std::uint32_t half = e / 2;
    next.assign(std::size_t{half} * half, texture_mips_local::Float4{});
    ByteMipLevel level{half, std::vector<std::uint32_t>(std::size_t{half} * half)};
    for (std::uint32_t y = 0; y < half; ++y) {
      for (std::uint32_t x = 0; x < half; ++x) {
        const texture_mips_local::Float4& p00 = work[(2 * y) * std::size_t{e} + 2 * x];
        const texture_mips_local::Float4& p10 = work[(2 * y) * std::size_t{e} + 2 * x + 1];
        const texture_mips_local::Float4& p01 = work[(2 * y + 1) * std::size_t{e} + 2 * x];
        const texture_mips_local::Float4& p11 = work[(2 * y + 1) * std::size_t{e} + 2 * x + 1];
        texture_mips_local::Float4 v{(p00.r + p10.r + p01.r + p11.r) * 0.25f, (p00.g + p10.g + p01.g + p11.g) * 0.25f,
                 (p00.b + p10.b + p01.b + p11.b) * 0.25f, (p00.a + p10.a + p01.a + p11.a) * 0.25f};
        std::uint32_t r, g, b;
        if (srgb) {
          // Undoes the alpha weighting, with black for a fully clear block. One opaque texel of
          // linear red 0.8 among three clear ones averages to red 0.2 and alpha 0.25, so red
          // returns to 0.8 and alpha is stored as 64.
          const float inverse = v.a > 0.0f ? 1.0f / v.a : 0.0f;
          r = linearToSrgbByte(v.r * inverse);
          g = linearToSrgbByte(v.g * inverse);
          b = linearToSrgbByte(v.b * inverse);
        } else {
          // Works on v in place, so the next level averages unit normals too.
          texture_mips_local::normalise(v.r, v.g, v.b);
          r = texture_mips_local::unitToByte(v.r * 0.5f + 0.5f);
          g = texture_mips_local::unitToByte(v.g * 0.5f + 0.5f);
          b = texture_mips_local::unitToByte(v.b * 0.5f + 0.5f);
        }
        const std::uint32_t a = texture_mips_local::unitToByte(v.a);
        next[std::size_t{y} * half + x] = v;
        level.texels[std::size_t{y} * half + x] = r | g << 8 | b << 16 | a << 24;
      }
    }
    chain.push_back(std::move(level));
    // The finished level becomes the next source, and the old buffer's storage is reused by the
    // following assign.
    work.swap(next);
  }
  return chain;
}

namespace float_texture_mips {

Chain buildChain(const std::uint16_t* halfs, std::uint32_t edge) {
  if (!halfs || !texture_mips_local::powerOfTwo(edge)) throw std::runtime_error("Float mip source must be a power-of-two square");
  const std::size_t count = std::size_t{edge} * edge * 4;
  std::vector<float> work(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t h = halfs[i];
    const float v = platform::halfToFloat(h);
    // An exponent of all ones means infinity or NaN. The bit test is needed because NaN fails both
    // range comparisons and would slip through.
    if ((h & 0x7C00u) == 0x7C00u || v < 0.0f || v > 1.0f) {
      throw std::runtime_error("Invalid reflection texture value");
    }
    work[i] = v;
  }
  Chain chain;
  chain.reserve(mipLevelCount(edge));
  chain.push_back({edge, std::vector<std::uint16_t>(halfs, halfs + count)});
  std::vector<float> next;
  for (std::uint32_t e = edge; e >= 2; e /= 2) {
    const std::uint32_t half = e / 2;
    next.assign(std::size_t{half} * half * 4, 0.0f);
    Level level{half, std::vector<std::uint16_t>(next.size())};
    for (std::uint32_t y = 0; y < half; ++y) {
      for (std::uint32_t x = 0; x < half; ++x) {
        const std::size_t row0 = (2 * y) * std::size_t{e}, row1 = row0 + e;
        for (std::size_t c = 0; c < 4; ++c) {
          const float sum = work[(row0 + 2 * x) * 4 + c] + work[(row0 + 2 * x + 1) * 4 + c] +
                            work[(row1 + 2 * x) * 4 + c] + work[(row1 + 2 * x + 1) * 4 + c];
          const float v = sum * 0.25f;
          const std::size_t out = (std::size_t{y} * half + x) * 4 + c;
          next[out] = v;
          level.halfs[out] = platform::floatToHalf(v);
        }
      }
    }
    chain.push_back(std::move(level));
    work.swap(next);
  }
  return chain;
}

}  // namespace float_texture_mips

std::vector<float_texture_mips::Chain> buildFloatMipChains(const std::uint16_t* halfs, std::uint32_t edge,
                                                           std::uint32_t layers) {
  const std::size_t layerHalfs = std::size_t{edge} * edge * 4;
  return buildLayerChainsInParallel<float_texture_mips::Chain>(layers, [&](std::uint32_t layer) {
    // A null set is passed on as null, so that buildChain throws instead of an offset being added
    // to it. With no layers nothing is called and the result is empty.
    return float_texture_mips::buildChain(halfs ? halfs + layer * layerHalfs : nullptr, edge);
  });
}
