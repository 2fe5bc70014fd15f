/*
 * Applies a layer's tint and colour correction to a linear base colour. overrideBaseColour() looks
 * up the layer's entry and, where its flags ask for it, the three entries of the correction block,
 * which correct() then applies on sRGB-encoded values. The tint is multiplied in linear light
 * between the replacement colour and the other corrections, so correct() runs twice when there is
 * a replacement. Nothing is kept between calls.
 */
#include "kernels/trace_overrides.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kernels::trace {

namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

bool entryAt(const Buffer<std::array<float, 4>>& table, std::uint64_t index, std::array<float, 4>& out) {
  if (!table.usable() || index >= table.size()) return false;
  out = table.load(index);
  return true;
}

V3 srgbBytes(std::uint32_t rgb) {
  return {srgbToLinear(static_cast<float>((rgb >> 16) & 0xffu) / 255.0f),
          srgbToLinear(static_cast<float>((rgb >> 8) & 0xffu) / 255.0f),
          srgbToLinear(static_cast<float>(rgb & 0xffu) / 255.0f)};
}

// Infinity gives 0 here, as a NaN does, not 1.
float unit(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

// Hue in degrees, saturation and value of an sRGB colour, and back.
void toHsv(const std::array<float, 3>& c, float& h, float& s, float& v) {
  const float mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]}), d = mx - mn;
  v = mx;
  s = mx > 0.0f ? d / mx : 0.0f;
  h = 0.0f;
  if (d > 1e-12f) {
    if (mx == c[0]) {
      h = std::fmod((c[1] - c[2]) / d, 6.0f);
    } else if (mx == c[1]) {
      h = (c[2] - c[0]) / d + 2.0f;
    } else {
      h = (c[0] - c[1]) / d + 4.0f;
    }
    h *= 60.0f;
    if (h < 0.0f) h += 360.0f;
  }
}

// Undoes toHsv(): (0.2, 0.4, 0.8) has hue 220, saturation 0.75 and value 0.8; here c = 0.6, x =
// 0.2, m = 0.2, and sector 3 gives (0, 0.2, 0.6) + 0.2, the same colour.
std::array<float, 3> fromHsv(float h, float s, float v) {
  h = std::fmod(h, 360.0f);
  if (h < 0.0f) h += 360.0f;
  const float c = v * s, x = c * (1.0f - std::fabs(std::fmod(h / 60.0f, 2.0f) - 1.0f)), m = v - c;
  std::array<float, 3> out{};
  // A tiny negative hue plus 360 can round to 360 itself, which would be sector 6. Sector 5 gives
  // the right red there, since x is 0.
  const int sector = std::min(5, static_cast<int>(h / 60.0f));
  switch (sector) {
    case 0: out = {c, x, 0}; break;
    case 1: out = {x, c, 0}; break;
    case 2: out = {0, c, x}; break;
    case 3: out = {0, x, c}; break;
    case 4: out = {x, 0, c}; break;
    default: out = {c, 0, x}; break;
  }
  return {out[0] + m, out[1] + m, out[2] + m};
}

V3 correct(const std::array<std::array<float, 4>, 3>& block, V3 base) {
  const std::uint32_t flags = bits(block[0][0]);
  const auto word = [&](int w) { return block[static_cast<std::size_t>(w / 4)][static_cast<std::size_t>(w % 4)]; };
  if (flags & 1u) base = {srgbToLinear(unit(word(8))), srgbToLinear(unit(word(9))), srgbToLinear(unit(word(10)))};
  std::array<float, 3> c{linearToSrgb(unit(base.x)), linearToSrgb(unit(base.y)), linearToSrgb(unit(base.z))};
  if (flags & 2u) c = {1.0f - c[0], 1.0f - c[1], 1.0f - c[2]};
  if (flags & 4u) {
    float h, s, v;
    toHsv(c, h, s, v);
    h += word(1);
    s = unit(s * word(2));
    const float strength = unit(word(3));
    if (strength > 0.0f) {
      // The remainder lies within one turn, so one step of 360 finds the shorter arc: from hue 350
      // to 10 it is -340, then 20, and strength 0.5 gives 360, which fromHsv() wraps to 0.
      float delta = std::fmod(word(4) - h, 360.0f);
      if (delta > 180.0f) delta -= 360.0f;
      if (delta < -180.0f) delta += 360.0f;
      h += delta * strength;
    }
    c = fromHsv(h, s, v);
  }
  if (flags & 8u) {
    for (float& x : c) x = (x - 0.5f) * word(6) + 0.5f + word(5);
  }
  if (flags & 16u) {
    // Brightness and contrast can leave values below 0, for which pow with a fractional exponent
    // gives NaN.
    for (float& x : c) x = std::pow(std::max(x, 0.0f), word(7));
  }
  return {srgbToLinear(unit(c[0])), srgbToLinear(unit(c[1])), srgbToLinear(unit(c[2]))};
}

}  // namespace

V3 overrideBaseColour(const Buffer<std::array<float, 4>>& table, std::uint32_t layer, V3 base) {
  std::array<float, 4> entry{};
  if (layer == 0 || !entryAt(table, layer, entry)) return base;
  const std::uint32_t flags = bits(entry[0]);
  if (!(flags & ((1u << 3) | (1u << 9)))) return base;
  std::uint32_t tint = bits(entry[1]);
  std::array<std::array<float, 4>, 3> block{};
  const bool corrected = (flags & (1u << 9)) && entryAt(table, bits(entry[1]), block[0]) &&
                         entryAt(table, std::uint64_t{bits(entry[1])} + 1, block[1]) &&
                         entryAt(table, std::uint64_t{bits(entry[1])} + 2, block[2]);
  if (corrected) tint = bits(block[2][3]);
  if (corrected && (bits(block[0][0]) & 1u)) {
    // The replacement colour comes first; the tint multiplies it.
    std::array<std::array<float, 4>, 3> replaced = block;
    // With bit 0 as its only flag this call just puts in the replacement colour. The bit is then
    // cleared for the second call, which would otherwise replace the colour again and lose the
    // tint.
    base = correct({{{std::bit_cast<float>(1u), 0, 0, 0}, block[1], block[2]}}, base);
    replaced[0][0] = std::bit_cast<float>(bits(block[0][0]) & ~1u);
    if (flags & (1u << 3)) base *= srgbBytes(tint);
    return correct(replaced, base);
  }
  if (flags & (1u << 3)) base *= srgbBytes(tint);
  return corrected ? correct(block, base) : base;
}

}  // namespace kernels::trace
