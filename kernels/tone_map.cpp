/*
 * Turns scene radiance into display colours. toneMapParameters unpacks the lighting constants and
 * post data into checked parameters; exposeRadiance then applies exposure, vignette and white
 * balance, and toneCurve the curve, contrast, saturation and optional grading steps. The result is
 * linear in [0, 1] and is encoded to sRGB bytes through a table, after which a watermark may be
 * blended in. Images without grading or contrast take a four-lane vector path that must match the
 * scalar functions operation for operation. DisplayTile gathers pixels by add and addRow, and its
 * store call encodes and writes them.
 */
#include "kernels/tone_map.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <emmintrin.h>
#include <span>

#include "kernels/half_rows.h"
#include "platform/half_float.h"
#include "platform/lighting_settings_record.h"

namespace kernels {

namespace {

// The lighting constants start with the first 528 bytes of the settings record, word for word.
float setting(const LightingConstants& c, SettingOffset offset) { return c.setting(offset); }
// setting() reads by byte offset, so these offsets are part of the data layout; moving a field of
// the record stops the build here.
static_assert(offsetof(LightingSettings, saturation) == 32);
static_assert(offsetof(LightingSettings, contrast) == 84);
static_assert(offsetof(LightingSettings, highlightBurn) == 88);
static_assert(offsetof(LightingSettings, filmicEnabled) == 92);
static_assert(offsetof(LightingSettings, vignetteAmount) == 384);
static_assert(offsetof(LightingSettings, tonemapCurve) == 400);

// The pivot that contrast leaves unchanged, and the zero point of the logarithmic LUT space.
constexpr float kMiddleGrey = 0.18f;

// Rec. 709 weights for linear colour. They sum to 1, so a grey has its own value as luminance, and
// the saturation step leaves greys alone.
float luminance(const Rgb& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }
// Written as selects rather than branches: pixel values are too varied to be predicted. (v - v is 0
// for finite v only.)
float finiteOr(float v, float fallback) { return v - v == 0.0f ? v : fallback; }
// Anything not finite becomes 0, so positive infinity gives black here and not 1.
float clamp01(float v) {
  v = v - v == 0.0f ? v : 0.0f;
  v = v > 0.0f ? v : 0.0f;
  return v < 1.0f ? v : 1.0f;
}

// The tone curves of the filmic switch, each monotone with curve(0) = 0 and curve(x) < 1.
float filmicCurve(float x, int curve) {
  // Written as a negated test so that NaN also leaves with 0.
  if (!(x > 0.0f)) return 0.0f;
  switch (curve) {
    case 1:  // Reinhard
      return x / (1.0f + x);
    // The input is doubled before it is compared with the white point, so the result reaches 1 at
    // x = 5.6. Larger inputs go above 1 until toneCurve clamps them.
    case 2: {  // Hable's filmic curve, white point 11.2
      auto f = [](float v) {
        constexpr float a = 0.15f, b = 0.50f, c = 0.10f, d = 0.20f, e = 0.02f, g = 0.30f;
        return ((v * (a * v + c * b) + d * e) / (v * (a * v + b) + d * g)) - e / g;
      };
      return f(2.0f * x) / f(11.2f);
    }
    // Taken for 0 and for numbers without a case. The ratio tends to 2.51 / 2.43, about 1.03,
    // hence the clamp; x = 1 gives 2.54 / 3.16, about 0.80.
    default: {  // Narkowicz's fit of the ACES curve
      constexpr float a = 2.51f, b = 0.03f, c = 2.43f, d = 0.59f, e = 0.14f;
      return std::clamp((x * (a * x + b)) / (x * (c * x + d) + e), 0.0f, 1.0f);
    }
  }
}

// Highlight compression: burn 1 keeps the value (clipped later), burn 0 is x / (1 + x).
float compressHighlights(float x, float burn) { return x / (1.0f + (1.0f - burn) * (x > 0.0f ? x : 0.0f)); }

// Hue in degrees [0, 360), saturation and value of a colour, and back.
struct Hsv {
  float h = 0, s = 0, v = 0;
};
Hsv toHsv(const Rgb& c) {
  const float maximum = std::max({c[0], c[1], c[2]}), minimum = std::min({c[0], c[1], c[2]});
  Hsv out;
  out.v = maximum;
  const float delta = maximum - minimum;
  // Black and greys leave with hue 0 and saturation 0, which also keeps the divisions below away
  // from zero.
  if (maximum <= 0.0f || delta <= 0.0f) return out;
  out.s = delta / maximum;
  float h = 0.0f;
  // Exact comparison works because maximum is a copy of one of the channels. The largest channel
  // sets the base of the hue in sixths of the circle (0, 2 or 4), and the other two move it by at
  // most 1 either way.
  if (maximum == c[0]) {
    h = (c[1] - c[2]) / delta;
  } else if (maximum == c[1]) {
    h = 2.0f + (c[2] - c[0]) / delta;
  } else {
    h = 4.0f + (c[0] - c[1]) / delta;
  }
  // Adding a full turn lifts the negative hues of reds that lean to blue: (1, 0, 0.5) gives -0.5,
  // then -30 and finally 330 degrees.
  out.h = std::fmod(h * 60.0f + 360.0f, 360.0f);
  return out;
}
Rgb fromHsv(Hsv c) {
  // fmod keeps the sign of its input, so a turn is added and the remainder taken again: -30
  // becomes 330, which is 5.5 sixths. Hue shifts can therefore be added without wrapping them
  // first.
  const float h = std::fmod(std::fmod(c.h, 360.0f) + 360.0f, 360.0f) / 60.0f;
  const float s = std::clamp(c.s, 0.0f, 1.0f), v = std::max(0.0f, c.v);
  // Keeps the sector within the six cases should the division round up to 6.
  const int sector = std::min(5, static_cast<int>(h));
  const float f = h - static_cast<float>(sector);
  // p is the lowest channel, q the one falling across the sector and t the one rising across it.
  const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  switch (sector) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
  }
}

// The centres of the eight colour ranges (red, orange, yellow, green, aqua, blue, purple, magenta).
constexpr std::array<float, 8> kRangeCentres{0, 30, 60, 120, 180, 240, 270, 300};

// Weights of the ranges at a hue: linear between neighbouring centres, summing to 1.
std::array<float, 8> rangeWeights(float hue) {
  // Hue 45 lies midway between the centres 30 and 60, so ranges 1 and 2 get 0.5 each. At most two
  // weights are nonzero.
  std::array<float, 8> w{};
  for (std::size_t k = 0; k < 8; ++k) {
    const float a = kRangeCentres[k], b = k + 1 < 8 ? kRangeCentres[k + 1] : 360.0f;
    if (hue >= a && hue < b) {
      const float t = (hue - a) / (b - a);
      w[k] = 1.0f - t;
      // The modulo closes the circle: hue 330 is shared equally by magenta (7) and red (0).
      w[(k + 1) % 8] = t;
      break;
    }
  }
  return w;
}

// Blends the per-range settings by the weights of the pixel's hue. A full setting of 1 turns the
// hue by 30 degrees, doubles the saturation, or raises the value by half of the saturation: at
// saturation 0.5 the value is scaled by 1.25. The value may end above 1, and toneCurve clamps it
// afterwards.
Rgb hueAndRanges(const PostParameters& post, const Rgb& c) {
  Hsv hsv = toHsv(c);
  const std::array<float, 8> w = rangeWeights(hsv.h);
  float hueShift = finiteOr(post.hue, 0.0f), saturationScale = 1.0f, valueScale = 1.0f;
  for (std::size_t k = 0; k < 8; ++k) {
    hueShift += w[k] * 30.0f * std::clamp(finiteOr(post.mixHue[k], 0.0f), -1.0f, 1.0f);
    saturationScale += w[k] * std::clamp(finiteOr(post.mixSaturation[k], 0.0f), -1.0f, 1.0f);
    // Luminance of a range moves only coloured pixels: greys have no hue to select them.
    valueScale += w[k] * hsv.s * 0.5f * std::clamp(finiteOr(post.mixLuminance[k], 0.0f), -1.0f, 1.0f);
  }
  hsv.h += hueShift;
  hsv.s *= std::max(0.0f, saturationScale);
  hsv.v *= std::max(0.0f, valueScale);
  return fromHsv(hsv);
}

// The LUT's input space: 0 sRGB-encoded, 1 linear, 2 logarithmic around middle grey (-8..+8 EV).
float toLutSpace(float v, int space) {
  if (space == 1) return v;
  // One EV is 1/16 of the range and middle grey lands on 0.5. The floor of 1e-6 keeps the
  // logarithm finite at black. Display values stop at 1, which maps to about 0.65.
  if (space == 2) return clamp01((std::log2(std::max(v, 1e-6f) / kMiddleGrey) + 8.0f) / 16.0f);
  return encodeSrgb(v);
}
float fromLutSpace(float v, int space) {
  if (space == 1) return v;
  // Inverse of the logarithm above: 0.5 gives 0.18. The lowest code, 0, gives 0.18 / 256 and not
  // zero.
  if (space == 2) return kMiddleGrey * std::exp2(v * 16.0f - 8.0f);
  return decodeSrgb(v);
}

// Drops the fourth component. applyLut checks the extent of the block before it calls this.
Rgb entry(const Buffer<Float4>& data, std::uint64_t first, std::uint64_t index) {
  const Float4 e = data.load(first + index);
  return {e[0], e[1], e[2]};
}

Rgb lerp(const Rgb& a, const Rgb& b, float t) {
  return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}

// The LUT block at the offset applied to a colour in its input space; the colour itself when the
// block does not fit the post data.
Rgb applyLut(const Buffer<Float4>& data, std::uint32_t offset, const Rgb& in) {
  if (offset + 3 > data.size()) return in;
  // Three header elements come before the entries: the size with the 1-D flag, then the lower and
  // the upper end of the input range for each channel.
  const Float4 head = data.load(offset), low = data.load(offset + 1), high = data.load(offset + 2);
  const auto n = static_cast<std::uint64_t>(head[0]);
  const bool oneD = head[1] == 1.0f;
  const std::uint64_t count = oneD ? n : n * n * n;
  // Interpolation reads an entry and its successor, so a table needs two entries per axis; with
  // fewer, n - 2 below would wrap around. The size test covers the whole table, for example 35,937
  // entries for a cube of 33.
  if (n < 2 || offset + 3 + count > data.size()) return in;
  const std::uint64_t first = offset + 3;
  std::array<float, 3> position{};
  std::array<std::uint64_t, 3> index{};
  for (int c = 0; c < 3; ++c) {
    // If the two ends of the range coincide, the quotient is not finite and clamp01 makes it 0,
    // which selects the first entry.
    const float t = clamp01((in[c] - low[c]) / (high[c] - low[c])) * static_cast<float>(n - 1);
    // The index stops one short of the last entry so that index + 1 exists. With n = 33 an input
    // at the upper end gives t = 32, index 31 and position 1, which is exactly the last entry.
    index[c] = std::min<std::uint64_t>(static_cast<std::uint64_t>(t), n - 2);
    position[c] = t - static_cast<float>(index[c]);
  }
  if (oneD) {
    Rgb out{};
    for (int c = 0; c < 3; ++c) {
      // Each channel is looked up at its own position and takes only its own component from the
      // result.
      out[c] = lerp(entry(data, first, index[c]), entry(data, first, index[c] + 1), position[c])[c];
    }
    return out;
  }
  // Red varies fastest, then green, then blue: with n = 33 the entry (1, 2, 0) is number 67.
  const auto at = [&](std::uint64_t r, std::uint64_t g, std::uint64_t b) { return entry(data, first, r + n * (g + n * b)); };
  const std::uint64_t r = index[0], g = index[1], b = index[2];
  // Trilinear: four blends along red, two along green, one along blue, over the eight corners of
  // the cell.
  const Rgb c00 = lerp(at(r, g, b), at(r + 1, g, b), position[0]);
  const Rgb c10 = lerp(at(r, g + 1, b), at(r + 1, g + 1, b), position[0]);
  const Rgb c01 = lerp(at(r, g, b + 1), at(r + 1, g, b + 1), position[0]);
  const Rgb c11 = lerp(at(r, g + 1, b + 1), at(r + 1, g + 1, b + 1), position[0]);
  return lerp(lerp(c00, c10, position[1]), lerp(c01, c11, position[1]), position[2]);
}

// Entry column (0 master, 1..3 red, green, blue) of the tone-curve table at an encoded value.
float curveAt(const PostParameters& post, int column, float v) {
  // The table has 256 rows of four interleaved columns. An input of 1 gives t = 255, which is held
  // to row 254 with fraction 1, so row i + 1 stays inside the table.
  const float t = clamp01(v) * 255.0f;
  const auto i = std::min(254, static_cast<int>(t));
  const float f = t - static_cast<float>(i);
  const float a = post.toneCurveTable[static_cast<std::size_t>(i) * 4 + column];
  const float b = post.toneCurveTable[static_cast<std::size_t>(i + 1) * 4 + column];
  return a + (b - a) * f;
}

}  // namespace

// The sRGB transfer function: a straight line near black, a power above it. Input is clamped
// first, so values over 1 encode as 1; middle grey 0.18 gives about 0.46.
float encodeSrgb(float linear) {
  const float v = clamp01(linear);
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// Inverse of encodeSrgb on [0, 1], with the same clamping of its input.
float decodeSrgb(float encoded) {
  const float v = clamp01(encoded);
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

namespace {

// The display byte of a linear value: encodeSrgb(v) * 255 rounded. It is monotone in v, so the
// smallest value of each byte is found once (bisection over the float bit patterns of [0, 1]), and a
// value's byte is read from a table of the bytes at 4,096 even steps, moved up past the at most two
// thresholds within a step (the test of the table checks every byte's threshold).
class SrgbBytes {
 public:
  SrgbBytes() {
    auto reference = [](float v) { return static_cast<std::uint32_t>(encodeSrgb(v) * 255.0f + 0.5f); };
    // For floats that are not negative, the order of the bit patterns read as integers is the
    // order of the values. That is what lets the bisection step over integers and end at two
    // neighbouring floats.
    auto bits = [](float v) { std::uint32_t b; std::memcpy(&b, &v, 4); return b; };
    auto value = [](std::uint32_t b) { float v; std::memcpy(&v, &b, 4); return v; };
    threshold_[0] = 0.0f;
    for (std::uint32_t c = 1; c < 256; ++c) {
      // The start satisfies this for each c: 1.0 encodes to 255 and 0 encodes to 0. The loop keeps
      // it true, so hi ends as the smallest value that reaches byte c.
      std::uint32_t lo = 0, hi = bits(1.0f);  // reference(value(hi)) >= c, reference(value(lo)) < c
      while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        (reference(value(mid)) >= c ? hi : lo) = mid;
      }
      threshold_[c] = value(hi);
    }
    // Lies above any clamped input, so the comparison made at byte 255 reads a valid element and
    // does not raise the byte further.
    threshold_[256] = threshold_[257] = 2.0f;
    for (std::uint32_t b = 0; b < kSteps; ++b) {
      const float v = static_cast<float>(b) / kSteps;
      std::uint32_t c = 0;
      while (c < 255 && v >= threshold_[c + 1]) ++c;
      // Holds the byte at the lower edge of the step, so the lookup only ever has to move upwards.
      start_[b] = static_cast<std::uint8_t>(c);
    }
  }
  // Without branches: the values of one image vary too much from pixel to pixel to be predicted.
  std::uint8_t operator()(float v) const {
    // NaN and infinities give 0, as encodeSrgb does; the rest is clamped to [0, 1).
    float x = v - v == 0.0f ? v : 0.0f;
    x = x > 0.0f ? x : 0.0f;
    return clamped(x < kBelowOne ? x : kBelowOne);
  }
  // For x already in [0, kBelowOne].
  std::uint8_t clamped(float x) const {
    // Each comparison adds 0 or 1. For x = 0.0002 the step is 0 and the start byte 0; the
    // threshold of byte 1, about 0.00015, is passed and that of byte 2, about 0.00046, is not, so
    // the result is 1.
    std::uint32_t c = start_[static_cast<std::uint32_t>(x * kSteps)];
    c += x >= threshold_[c + 1];
    c += x >= threshold_[c + 1];
    return static_cast<std::uint8_t>(c);
  }

  // The largest float below 1. Multiplied by kSteps it stays below 4096, so the index cannot run
  // past start_, and it still encodes to 255.
  static constexpr float kBelowOne = 0.99999994f;

 private:
  static constexpr std::uint32_t kSteps = 4096;
  std::array<float, 258> threshold_{};
  std::array<std::uint8_t, kSteps> start_{};
};

// Built during start-up and only read afterwards. Static initialisers of other source files must
// not rely on it, since the order between files is not fixed.
const SrgbBytes srgbBytes;

}  // namespace

std::uint8_t encodeSrgbByte(float linear) { return srgbBytes(linear); }

// Gives every setting a fallback for non-finite input, and a range where it needs one, so that the
// per-pixel functions can use them without checking again.
ToneMapParameters toneMapParameters(const LightingConstants& c, const Buffer<Float4>& postData) {
  ToneMapParameters p;
  // The setting is in stops: 0 gives a scale of 1, 1 gives 2 and -1 gives 0.5. The limits keep the
  // scale finite and above zero.
  p.exposureScale = std::exp2(std::clamp(finiteOr(setting(c, offsetof(LightingSettings, exposure)), 0.0f), -30.0f, 30.0f));
  bool anyWeight = false;
  for (const std::array<float, 4>& row : c.whiteBalance) {
    for (std::size_t k = 0; k < 3; ++k) anyWeight = anyWeight || row[k] != 0.0f;
  }
  // A matrix of zeros would turn the image black, so it counts as not set and p keeps its default.
  // Otherwise a non-finite weight is replaced by the identity's entry at that place.
  if (anyWeight) {
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t k = 0; k < 3; ++k) p.whiteBalance[r * 3 + k] = finiteOr(c.whiteBalance[r][k], r == k ? 1.0f : 0.0f);
    }
  }
  p.filmic = setting(c, offsetof(LightingSettings, filmicEnabled)) >= 0.5f;
  const float curve = setting(c, offsetof(LightingSettings, tonemapCurve));
  // Rounded to the nearest curve number, so 1.6 selects curve 2. A value that is not finite
  // selects curve 0.
  p.filmicCurve = std::isfinite(curve) ? static_cast<int>(std::lround(std::clamp(curve, 0.0f, 2.0f))) : 0;
  p.highlightBurn = std::clamp(finiteOr(setting(c, offsetof(LightingSettings, highlightBurn)), 1.0f), 0.0f, 1.0f);
  // The lower limit keeps the exponent 1 + contrast in toneCurve at 0.1 or more, so the curve
  // still rises.
  p.contrast = std::clamp(finiteOr(setting(c, offsetof(LightingSettings, contrast)), 0.0f), -0.9f, 1.0f);
  p.saturation = std::max(0.0f, finiteOr(setting(c, offsetof(LightingSettings, saturation)), 1.0f));
  p.vignette = std::clamp(finiteOr(setting(c, offsetof(LightingSettings, vignetteAmount)), 0.0f), 0.0f, 1.0f);
  p.postData = postData;
  constexpr std::uint64_t kBlockElements = sizeof(PostParameters) / 16;
  // The parameter block sits at the front of the post data. If the buffer is too short for it,
  // p.post and the flags keep their defaults.
  if (postData.size() >= kBlockElements) {
    const std::span<Float4> block = postData.span(0, kBlockElements);
    std::memcpy(static_cast<void*>(&p.post), block.data(), sizeof(PostParameters));
    const float flags = finiteOr(p.post.flags, 0.0f);
    // The flags travel as a float. The range is tested before the conversion because converting a
    // float outside the target's range is undefined.
    p.postFlags = flags > 0.0f && flags < 65536.0f ? static_cast<std::uint32_t>(flags) : 0u;
  }
  return p;
}

// Without a bound register, the settings part is filled from a default LightingSettings record, so
// callers get usable constants either way.
LightingConstants lightingConstants(const DispatchContext& ctx) {
  if (ctx.bound(kLightingConstantsReg)) return ctx.constants<LightingConstants>(kLightingConstantsReg);
  LightingConstants defaults;
  const LightingSettings settings;
  std::memcpy(static_cast<void*>(&defaults), &settings, kLightingSettingsBytes);
  return defaults;
}

// The way back from constants to record, one 4-byte word at a time. Words for which isKernelSlot
// holds are skipped, and the record keeps its own default there.
LightingSettings settingsRecord(const LightingConstants& lighting) {
  LightingSettings settings;
  for (std::size_t offset = 0; offset < kLightingSettingsBytes; offset += 4) {
    if (!isKernelSlot(offset))
      std::memcpy(reinterpret_cast<unsigned char*>(&settings) + offset, reinterpret_cast<const unsigned char*>(&lighting) + offset, 4);
  }
  return settings;
}

ToneMapParameters toneMapParameters(const DispatchContext& ctx) {
  const Reg postDataReg = t(27);
  const Buffer<Float4> postData = ctx.bound(postDataReg) ? ctx.buffer<Float4>(postDataReg) : Buffer<Float4>{};
  return toneMapParameters(lightingConstants(ctx), postData);
}

float vignetteFactor(float amount, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  if (amount <= 0.0f || width == 0 || height == 0) return 1.0f;
  // Distance from the centre, 1 at the corners; a cos^4-like falloff scaled by the amount.
  const float dx = (static_cast<float>(x) + 0.5f) / static_cast<float>(width) * 2.0f - 1.0f;
  const float dy = (static_cast<float>(y) + 0.5f) / static_cast<float>(height) * 2.0f - 1.0f;
  const float r2 = 0.5f * (dx * dx + dy * dy);
  // At a corner r2 is 1, the falloff 0.25 and its complement 0.75. The 4/3 in the return stretches
  // that to 1, so the corner factor is 1 - amount while the centre keeps 1.
  const float falloff = 1.0f / ((1.0f + r2) * (1.0f + r2));
  return 1.0f - amount * (1.0f - falloff) * 4.0f / 3.0f;
}

Rgb exposeRadiance(const ToneMapParameters& p, const Rgb& radiance, float vignette) {
  Rgb in{};
  for (int c = 0; c < 3; ++c) {
    // Cleaned per channel before the matrix; otherwise one NaN channel would spread into all three
    // outputs.
    const float v = finiteOr(radiance[c], 0.0f);
    in[c] = (v > 0.0f ? v : 0.0f) * p.exposureScale * vignette;
  }
  Rgb out{};
  for (int r = 0; r < 3; ++r) {
    const float* row = &p.whiteBalance[static_cast<std::size_t>(r * 3)];
    const float v = row[0] * in[0] + row[1] * in[1] + row[2] * in[2];
    // White balance weights can be negative, so the sum is cut at zero again for the curves that
    // follow.
    out[r] = v > 0.0f ? v : 0.0f;
  }
  return out;
}

// The order of the steps is part of the look, and each grading step runs only if its flag is set.
// Colours are linear between steps; those that need encoded values convert and come back.
Rgb toneCurve(const ToneMapParameters& p, const Rgb& exposed) {
  Rgb c{};
  for (int k = 0; k < 3; ++k) {
    float v = p.filmic ? filmicCurve(exposed[k], p.filmicCurve) : compressHighlights(exposed[k], p.highlightBurn);
    // A power curve around middle grey: with contrast 1, 0.36 becomes 0.72 and 0.09 becomes 0.045,
    // while 0.18 stays.
    if (p.contrast != 0.0f && v > 0.0f) v = kMiddleGrey * std::pow(v / kMiddleGrey, 1.0f + p.contrast);
    c[k] = v;
  }
  const float l = luminance(c);
  // Moves each channel away from or towards the luminance: saturation 0 gives grey, 1 changes
  // nothing. The clamp brings the colour into [0, 1], which the grading steps start from.
  for (float& v : c) v = clamp01(l + (v - l) * p.saturation);

  const PostParameters& post = p.post;
  const std::uint32_t flags = p.postFlags;
  if (flags & kPostColourBalance) {
    for (int k = 0; k < 3; ++k) {
      // Lift fades out towards white: a lift of 0.1 with gain 1 takes 0 to 0.1 and leaves 1 at 1.
      // The cut at zero keeps pow from getting a negative base.
      const float lifted = std::max(0.0f, c[k] * finiteOr(post.gain[k], 1.0f) + finiteOr(post.lift[k], 0.0f) * (1.0f - c[k]));
      c[k] = clamp01(std::pow(lifted, std::max(0.01f, finiteOr(post.gamma[k], 1.0f))));
    }
  }
  if (flags & kPostHueOrMix) c = hueAndRanges(post, c);
  if (flags & kPostLightness) {
    const float l2 = std::clamp(finiteOr(post.lightness, 0.0f), -1.0f, 1.0f);
    // Positive amounts go towards white and negative ones towards black: from 0.4, an amount of
    // 0.5 gives 0.7 and -0.5 gives 0.2.
    for (float& v : c) v = l2 > 0.0f ? v + (1.0f - v) * l2 : v * (1.0f + l2);
  }
  // The hue and range step can push channels over 1, so they are brought back before the power and
  // table steps.
  for (float& v : c) v = clamp01(v);
  if (flags & kPostDisplayGamma) {
    for (float& v : c) v = std::pow(v, std::clamp(finiteOr(post.inverseDisplayGamma, 1.0f), 0.4f, 2.5f));
  }
  if (flags & kPostLut) {
    // Truncated, not rounded, unlike the curve number: 1.9 means space 1.
    const int space = static_cast<int>(std::clamp(finiteOr(post.lutInputSpace, 0.0f), 0.0f, 2.0f));
    const float strength = clamp01(post.lutIntensity);
    Rgb in{};
    for (int k = 0; k < 3; ++k) in[k] = toLutSpace(c[k], space);
    const auto offset = static_cast<std::uint32_t>(std::max(0.0f, finiteOr(post.lutOffset, 0.0f)));
    const Rgb mapped = applyLut(p.postData, offset, in);
    // The LUT's output is decoded first and then mixed with the linear input by the strength, so
    // the strength blends linear colours.
    for (int k = 0; k < 3; ++k) c[k] = clamp01(c[k] + (fromLutSpace(mapped[k], space) - c[k]) * strength);
  }
  if (flags & kPostToneCurves) {
    // The master curve (column 0) runs first and its result feeds the channel's own curve. Both
    // work on encoded values.
    for (int k = 0; k < 3; ++k) c[k] = decodeSrgb(curveAt(post, k + 1, curveAt(post, 0, encodeSrgb(c[k]))));
  }
  return c;
}

// There is no pixel position here, so the vignette factor is 1. The parameters are worked out anew
// on every call; loops over many pixels are cheaper with prepared parameters.
Rgb toneMap(const LightingConstants& lighting, const Rgb& radiance) {
  const ToneMapParameters p = toneMapParameters(lighting);
  return toneCurve(p, exposeRadiance(p, radiance, 1.0f));
}

namespace {

std::array<std::uint8_t, 4> encodePixel(const Rgb& display) {
  return {srgbBytes(display[0]), srgbBytes(display[1]), srgbBytes(display[2]), 255};
}

}  // namespace

std::array<std::uint8_t, 4> displayPixel(const LightingConstants& lighting, const Rgb& radiance) {
  return encodePixel(toneMap(lighting, radiance));
}

namespace {

// The steps of toneCurve that the vector path lacks. A new grading flag has to be added here, or
// images using it would take that path and lose the step. The watermark is left out because it is
// applied to finished bytes.
constexpr std::uint32_t kGradingFlags =
    kPostColourBalance | kPostHueOrMix | kPostLightness | kPostDisplayGamma | kPostLut | kPostToneCurves;

// exposeRadiance, toneCurve and encodePixel for the parameters without grading steps, for up to four
// pixels at once, one in each vector lane. The operations and their order are those of the scalar
// functions, so the bytes are the same.
void plainDisplayPixels(const ToneMapParameters& p, const Rgb* radiance, __m128 vig, std::array<std::uint8_t, 4>* out,
                        std::uint32_t n) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  // The channels in lanes, put together in registers (not through memory, where four small stores
  // read back as one vector would wait for each other).
  __m128 in[3];
  if (n == 4) {
    for (int c = 0; c < 3; ++c) in[c] = _mm_setr_ps(radiance[0][c], radiance[1][c], radiance[2][c], radiance[3][c]);
  } else {
    for (int c = 0; c < 3; ++c) {
      // Unused lanes are filled with zeros, and radiance is not read beyond its n elements.
      in[c] = _mm_setr_ps(radiance[0][c], n > 1 ? radiance[1][c] : 0.0f, n > 2 ? radiance[2][c] : 0.0f, 0.0f);
    }
  }
  __m128 e[3];
  for (int c = 0; c < 3; ++c) {
    __m128 v = in[c];
    // The vector form of finiteOr(v, 0): v - v equals 0 only for finite lanes, and the mask clears
    // the others.
    v = _mm_and_ps(v, _mm_cmpeq_ps(_mm_sub_ps(v, v), zero));
    v = _mm_max_ps(v, zero);
    e[c] = _mm_mul_ps(_mm_mul_ps(v, _mm_set1_ps(p.exposureScale)), vig);
  }
  const std::array<float, 9>& w = p.whiteBalance;
  __m128 v[3];
  for (int c = 0; c < 3; ++c) {
    v[c] = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(w[3 * c]), e[0]), _mm_mul_ps(_mm_set1_ps(w[3 * c + 1]), e[1])),
                      _mm_mul_ps(_mm_set1_ps(w[3 * c + 2]), e[2]));
    // zero must stay the second operand: _mm_max_ps returns that one if either is NaN, which
    // matches the scalar test v > 0.
    v[c] = _mm_max_ps(v[c], zero);
  }
  for (int c = 0; c < 3; ++c) {
    if (!p.filmic) {
      v[c] = _mm_div_ps(v[c], _mm_add_ps(one, _mm_mul_ps(_mm_set1_ps(1.0f - p.highlightBurn), v[c])));
    } else if (p.filmicCurve == 1) {
      v[c] = _mm_div_ps(v[c], _mm_add_ps(one, v[c]));
    } else if (p.filmicCurve == 2) {
      auto f = [&](__m128 x) {
        const __m128 a = _mm_set1_ps(0.15f), bb = _mm_set1_ps(0.50f), cc = _mm_set1_ps(0.10f), d = _mm_set1_ps(0.20f),
                     ee = _mm_set1_ps(0.02f), gg = _mm_set1_ps(0.30f);
        const __m128 top = _mm_add_ps(_mm_mul_ps(x, _mm_add_ps(_mm_mul_ps(a, x), _mm_mul_ps(cc, bb))), _mm_mul_ps(d, ee));
        const __m128 bottom = _mm_add_ps(_mm_mul_ps(x, _mm_add_ps(_mm_mul_ps(a, x), bb)), _mm_mul_ps(d, gg));
        return _mm_sub_ps(_mm_div_ps(top, bottom), _mm_div_ps(ee, gg));
      };
      const __m128 curved = _mm_div_ps(f(_mm_mul_ps(_mm_set1_ps(2.0f), v[c])), f(_mm_set1_ps(11.2f)));
      // Clears lanes at or below zero, as the early return of filmicCurve does.
      v[c] = _mm_and_ps(curved, _mm_cmpgt_ps(v[c], zero));
    } else {
      const __m128 a = _mm_set1_ps(2.51f), bb = _mm_set1_ps(0.03f), cc = _mm_set1_ps(2.43f), d = _mm_set1_ps(0.59f),
                   ee = _mm_set1_ps(0.14f);
      const __m128 x = v[c];
      __m128 t = _mm_div_ps(_mm_mul_ps(x, _mm_add_ps(_mm_mul_ps(a, x), bb)),
                            _mm_add_ps(_mm_mul_ps(x, _mm_add_ps(_mm_mul_ps(cc, x), d)), ee));
      // With this operand order a NaN, as from infinity over infinity, passes through as it does
      // in std::clamp. The finite mask after the saturation step then makes it 0.
      t = _mm_min_ps(one, _mm_max_ps(zero, t));
      v[c] = _mm_and_ps(t, _mm_cmpgt_ps(x, zero));
    }
  }
  const __m128 lum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.2126f), v[0]), _mm_mul_ps(_mm_set1_ps(0.7152f), v[1])),
                                _mm_mul_ps(_mm_set1_ps(0.0722f), v[2]));
  alignas(16) float encoded[3][4];
  for (int c = 0; c < 3; ++c) {
    __m128 t = _mm_add_ps(lum, _mm_mul_ps(_mm_sub_ps(v[c], lum), _mm_set1_ps(p.saturation)));
    t = _mm_and_ps(t, _mm_cmpeq_ps(_mm_sub_ps(t, t), zero));
    // The upper limit is kBelowOne and not 1 because clamped() does no checking of its own; the
    // byte is 255 in both cases.
    t = _mm_min_ps(_mm_max_ps(t, zero), _mm_set1_ps(SrgbBytes::kBelowOne));
    _mm_store_ps(encoded[c], t);
  }
  for (std::uint32_t k = 0; k < n; ++k) {
    // Red goes into the lowest byte, which comes first in memory on this little-endian platform,
    // so the array reads red, green, blue, alpha.
    const std::uint32_t word = std::uint32_t{srgbBytes.clamped(encoded[0][k])} |
                               std::uint32_t{srgbBytes.clamped(encoded[1][k])} << 8 |
                               std::uint32_t{srgbBytes.clamped(encoded[2][k])} << 16 | 0xff000000u;
    out[k] = std::bit_cast<std::array<std::uint8_t, 4>>(word);
  }
}

}  // namespace

std::array<std::uint8_t, 4> displayPixel(const ToneMapParameters& p, const Rgb& radiance, std::uint32_t x,
                                         std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  const float vignette = vignetteFactor(p.vignette, x, y, width, height);
  std::array<std::uint8_t, 4> pixel{};
  // Contrast needs pow, which the vector path does not have, so it forces the scalar path just as
  // the grading flags do.
  if ((p.postFlags & kGradingFlags) == 0 && p.contrast == 0.0f) {
    plainDisplayPixels(p, &radiance, _mm_setr_ps(vignette, 1, 1, 1), &pixel, 1);
  } else {
    pixel = encodePixel(toneCurve(p, exposeRadiance(p, radiance, vignette)));
  }
  // Drawn onto the encoded bytes, so exposure, vignette and grading do not touch the mark.
  if (p.postFlags & kPostWatermark) overlayWatermark(p, pixel, x, y);
  return pixel;
}

void displayPixels(const ToneMapParameters& p, const Rgb* radiance, const std::uint32_t* x, const std::uint32_t* y,
                   std::uint32_t n, std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4>* out) {
  if ((p.postFlags & kGradingFlags) != 0 || p.contrast != 0.0f) {
    // displayPixel draws the watermark itself, so this branch returns before the overlay loop
    // below, which would blend it a second time.
    for (std::uint32_t k = 0; k < n; ++k) out[k] = displayPixel(p, radiance[k], x[k], y[k], width, height);
    return;
  }
  const bool vignetted = !(p.vignette <= 0.0f);
  for (std::uint32_t first = 0; first < n; first += 4) {
    // The last group may be short: 10 pixels run as 4, 4 and 2. Lanes past m get a factor of 1
    // without reading x or y.
    const std::uint32_t m = std::min<std::uint32_t>(4, n - first);
    __m128 vignette = _mm_set1_ps(1.0f);
    if (vignetted) {
      auto at = [&](std::uint32_t k) {
        return k < m ? vignetteFactor(p.vignette, x[first + k], y[first + k], width, height) : 1.0f;
      };
      vignette = _mm_setr_ps(at(0), at(1), at(2), at(3));
    }
    plainDisplayPixels(p, radiance + first, vignette, out + first, m);
  }
  if (p.postFlags & kPostWatermark) {
    for (std::uint32_t k = 0; k < n; ++k) overlayWatermark(p, out[k], x[k], y[k]);
  }
}

Float4 postImageSample(const Buffer<Float4>& data, std::uint32_t offset, float u, float v) {
  if (offset == 0 || offset >= data.size()) return {};
  const Float4 head = data.load(offset);
  // Phrased as what must hold, so a NaN size fails too. The upper limit keeps the conversions to
  // integers valid.
  if (!(head[0] >= 1.0f && head[1] >= 1.0f && head[0] <= 65536.0f && head[1] <= 65536.0f)) return {};
  const auto w = static_cast<std::uint32_t>(head[0]), h = static_cast<std::uint32_t>(head[1]);
  // The product is taken in 64 bits, since 65,536 squared does not fit in 32.
  if (offset + 1 + std::uint64_t{w} * h > data.size()) return {};
  // Texel centres lie at half positions, hence the shift: with w = 4, u = 0.5 gives 1.5, midway
  // between texels 1 and 2. At u = 0 it gives -0.5, and the clamp in texel makes both neighbours
  // the edge texel.
  const float sx = clamp01(u) * static_cast<float>(w) - 0.5f, sy = clamp01(v) * static_cast<float>(h) - 0.5f;
  const float x0 = std::floor(sx), y0 = std::floor(sy);
  const float tx = sx - x0, ty = sy - y0;
  const auto texel = [&](float fx, float fy) {
    const auto x = static_cast<std::uint64_t>(std::clamp(fx, 0.0f, static_cast<float>(w - 1)));
    const auto y = static_cast<std::uint64_t>(std::clamp(fy, 0.0f, static_cast<float>(h - 1)));
    return data.load(offset + 1 + y * w + x);
  };
  const Float4 a = texel(x0, y0), b = texel(x0 + 1, y0), c = texel(x0, y0 + 1), d = texel(x0 + 1, y0 + 1);
  Float4 out{};
  for (int k = 0; k < 4; ++k) {
    out[k] = finiteOr((a[k] * (1 - tx) + b[k] * tx) * (1 - ty) + (c[k] * (1 - tx) + d[k] * tx) * ty, 0.0f);
  }
  return out;
}

void overlayWatermark(const ToneMapParameters& p, std::array<std::uint8_t, 4>& pixel, std::uint32_t x, std::uint32_t y) {
  const std::array<float, 4>& rect = p.post.watermarkRect;
  const float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
  // The rectangle is left, top, right, bottom in pixels, with right and bottom exclusive. Passing
  // this test implies a positive width and height, so the divisions below are not by zero.
  if (!(fx >= rect[0] && fx < rect[2] && fy >= rect[1] && fy < rect[3])) return;
  const float offset = finiteOr(p.post.watermarkOffset, 0.0f);
  if (!(offset >= 1.0f)) return;
  const Float4 mark = postImageSample(p.postData, static_cast<std::uint32_t>(offset), (fx - rect[0]) / (rect[2] - rect[0]),
                                      (fy - rect[1]) / (rect[3] - rect[1]));
  const float opacity = clamp01(p.post.watermarkOpacity);
  // The mark's colour is not multiplied by its alpha, so it must come premultiplied. Colour 0.5
  // with alpha 0.5 at full opacity over byte 51 (0.2) gives 0.5 + 0.1 = 0.6, byte 153.
  const float keep = 1.0f - clamp01(mark[3]) * opacity;
  for (int k = 0; k < 3; ++k) {
    const float under = static_cast<float>(pixel[k]) / 255.0f;
    pixel[k] = static_cast<std::uint8_t>(std::lround(clamp01(clamp01(mark[k]) * opacity + under * keep) * 255.0f));
  }
}

// The radiance goes to the post input at once, even when the tile is full, whereas the display
// pixel is only queued until store().
void DisplayTile::add(std::uint32_t x, std::uint32_t y, const Rgb& radiance) {
  if (postInput_.usable() && x < postInput_.width() && y < postInput_.height()) storeDisplay(postInput_, x, y, {}, radiance);
  if (count_ == kMaxPixels) return;
  colours_[count_] = radiance;
  xs_[count_] = x;
  ys_[count_++] = y;
}

void DisplayTile::addRow(std::uint32_t x, std::uint32_t y, const Rgb* radiance, std::uint32_t n) {
  const DXGI_FORMAT post = postInput_.format();
  // One copy of the row is possible only if it lies wholly inside the texture and the format holds
  // four floats or halves. The sum is 64-bit so that x + n cannot wrap.
  const bool rowInPlace = postInput_.texels() != nullptr && y < postInput_.height() && x + std::uint64_t{n} <= postInput_.width() &&
                          (post == DXGI_FORMAT_R16G16B16A16_FLOAT || post == DXGI_FORMAT_R32G32B32A32_FLOAT);
  if (rowInPlace) {
    std::array<float, 4 * kMaxPixels> linear;
    for (std::uint32_t i = 0; i < n && i < kMaxPixels; ++i) {
      for (std::uint32_t c = 0; c < 3; ++c) linear[4 * i + c] = radiance[i][c];
      // Alpha 1 is what storeDisplay writes for the same formats, so both ways give the same
      // texel.
      linear[4 * i + 3] = 1.0f;
    }
    const std::uint32_t m = std::min(n, kMaxPixels);
    if (post == DXGI_FORMAT_R16G16B16A16_FLOAT) {
      std::array<std::uint16_t, 4 * kMaxPixels> halves;
      floatsToHalves(linear.data(), halves.data(), 4 * m);
      postInput_.storeRow(x, y, reinterpret_cast<const std::array<std::uint16_t, 4>*>(halves.data()), m);
    } else {
      postInput_.storeRow(x, y, reinterpret_cast<const Float4*>(linear.data()), m);
    }
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!rowInPlace && postInput_.usable() && x + i < postInput_.width() && y < postInput_.height()) {
      storeDisplay(postInput_, x + i, y, {}, radiance[i]);
    }
    // Goes on rather than stopping, because the remaining pixels may still have to be written to
    // the post input.
    if (count_ == kMaxPixels) continue;
    colours_[count_] = radiance[i];
    xs_[count_] = x + i;
    ys_[count_++] = y;
  }
}

void DisplayTile::store() const {
  if (!display_.usable() || count_ == 0) return;
  // Float targets get the linear colour from toneMap, so no bytes are encoded for them.
  const bool floatOutput =
      display_.format() == DXGI_FORMAT_R16G16B16A16_FLOAT || display_.format() == DXGI_FORMAT_R32G32B32A32_FLOAT;
  std::array<std::array<std::uint8_t, 4>, kMaxPixels> encoded{};
  if (!floatOutput) {
    displayPixels(tone_, colours_.data(), xs_.data(), ys_.data(), count_, display_.width(),
                  display_.height(), encoded.data());
  }
  if (display_.format() == DXGI_FORMAT_R8G8B8A8_UNORM && display_.texels() != nullptr) {
    // Runs of a row at once.
    for (std::uint32_t i = 0; i < count_;) {
      // A run is a stretch of queued pixels with equal y and x rising by 1: (4,7), (5,7), (6,7),
      // (0,8) gives a run of three and then one of one.
      std::uint32_t n = 1;
      while (i + n < count_ && ys_[i + n] == ys_[i] && xs_[i + n] == xs_[i] + n) ++n;
      if (ys_[i] < display_.height() && xs_[i] + std::uint64_t{n} <= display_.width()) {
        display_.storeRow(xs_[i], ys_[i], encoded.data() + i, n);
      } else {
        // A run that leaves the texture is written pixel by pixel, keeping the part that is
        // inside.
        for (std::uint32_t k = i; k < i + n; ++k) {
          if (xs_[k] < display_.width() && ys_[k] < display_.height()) storeDisplay(display_, xs_[k], ys_[k], encoded[k], Rgb{});
        }
      }
      i += n;
    }
    return;
  }
  const LightingConstants lighting = ctx_.constants<LightingConstants>(kLightingConstantsReg);
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (xs_[i] >= display_.width() || ys_[i] >= display_.height()) continue;
    storeDisplay(display_, xs_[i], ys_[i], encoded[i], floatOutput ? toneMap(lighting, colours_[i]) : Rgb{});
  }
}

// Takes the colour in two forms and uses the one that fits the format: bytes for the 8-bit and
// 10-bit targets, linear floats for the float targets. It does not check x and y; the callers here
// do so first.
void storeDisplay(const Texture2D& out, std::uint32_t x, std::uint32_t y, const std::array<std::uint8_t, 4>& rgba,
                  const std::array<float, 3>& linear) {
  switch (out.format()) {
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
    case DXGI_FORMAT_R8G8B8A8_TYPELESS:
      out.store(x, y, rgba);
      break;
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      out.store(x, y, std::array<std::uint8_t, 4>{rgba[2], rgba[1], rgba[0], rgba[3]});
      break;
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      out.store(x, y, std::array<std::uint16_t, 4>{platform::floatToHalf(linear[0]), platform::floatToHalf(linear[1]),
                                                   platform::floatToHalf(linear[2]), platform::floatToHalf(1.0f)});
      break;
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      out.store(x, y, Float4{linear[0], linear[1], linear[2], 1.0f});
      break;
    case DXGI_FORMAT_R10G10B10A2_UNORM: {
      // Widens a byte to 10 bits, rounding down: 255 gives 1023 and 128 gives 513. The bits at the
      // top set alpha to its maximum of 3.
      auto q = [](std::uint8_t v) { return static_cast<std::uint32_t>(v) * 1023u / 255u; };
      out.store(x, y, q(rgba[0]) | (q(rgba[1]) << 10) | (q(rgba[2]) << 20) | (3u << 30));
      break;
    }
    default:
      break;
  }
}

}  // namespace kernels
