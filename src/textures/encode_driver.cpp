/*
 * Converts source pixels to a bitmap's target format and builds its mip chain in one block of
 * memory. encodeBitmap drives the work: it checks the input, converts pixel by pixel into a
 * MipImage, shrinks and pads that image, then alternates between writing a level and halving the
 * image for the next. Each level is made from the unpacked previous one, so block compression
 * losses do not build up down the chain. Colour in sRGB formats is filtered in linear light
 * through the tables of srgbTables, which the conversions share. The final image also supplies the
 * mean colour, so it has to survive the level loop.
 */
#include "textures/encode_driver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/half_float.h"
#include "textures/bc_codec.h"

namespace texsvc {
namespace {
namespace encode_driver_local {

// A straight segment near black and a power curve above it; 0 maps to 0 and 1 to 1.
double srgbCurve(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

bool isSrgbFormat(std::uint8_t format) {
  return format == bitmap_format::bc1Srgb || format == bitmap_format::bc3Srgb || format == bitmap_format::rgba8Srgb;
}

// Clamped to 0..1; NaN counts as 0.
template <typename T>
T clamp01(T x) {
  // The test x > 0 is false for NaN, which sends NaN to 0; std::clamp would let it through.
  return x > T(0) ? (x < T(1) ? x : T(1)) : T(0);
}

// Clamping comes before the cast because converting an out-of-range float to an integer type is
// undefined. NaN would pass the clamp, so callers hand in finite values only.
std::uint8_t roundByte(float x) { return static_cast<std::uint8_t>(std::clamp(std::nearbyint(x), 0.0f, 255.0f)); }
std::uint8_t roundByte(double x) { return static_cast<std::uint8_t>(std::clamp(std::nearbyint(x), 0.0, 255.0)); }
std::uint16_t roundValue16(double x) {
  // Takes unclamped input: NaN and negatives fail the first test and give 0, and large values stop
  // at 65535. convertR16 relies on this for float sources.
  return static_cast<std::uint16_t>(x > 0.0 ? (x < 65535.0 ? std::nearbyint(x) : 65535.0) : 0.0);
}

std::uint8_t byteOf(std::uint32_t pixel, std::uint32_t channel) {
  return static_cast<std::uint8_t>(pixel >> (8 * channel));
}
std::uint32_t packPixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(a) << 24;
}

// The decoding of an 8-bit source value by the bitmap's transfer.
double transferred(std::uint8_t v, const BitmapIdentity& identity) {
  // Transfer 1 raises the value to the bitmap's gamma, 2 uses the sRGB table, and anything else is
  // plain scaling to 0..1.
  switch (identity.transfer) {
    case 1: return std::pow(v / 255.0, static_cast<double>(identity.gamma));
    case 2: return srgbTables().toLinear[v];
    default: return v / 255.0;
  }
}

// One source pixel after the channel selection, in its own kind (bytes or floats).
struct SourcePixel {
  std::array<std::uint8_t, 4> bytes{};
  std::array<float, 4> floats{};
};

// Channel 0 keeps the pixel, 1 to 4 spread one component over red, green and blue, and the
// remaining value that encodeBitmap admits, 5, takes the mean of the three colours. Each selection
// other than 0 makes the pixel opaque.
void selectChannel(SourcePixel& p, std::uint8_t channel, bool isFloat) {
  if (channel == 0) return;
  if (channel <= 4) {
    const std::size_t c = channel - 1u;
    // The right-hand array is built completely before it is assigned, so overwriting the chosen
    // component does no harm.
    p.bytes = {p.bytes[c], p.bytes[c], p.bytes[c], 255};
    p.floats = {p.floats[c], p.floats[c], p.floats[c], 1.0f};
    return;
  }
  if (isFloat) {
    const float mean = (p.floats[0] + p.floats[1] + p.floats[2]) / 3.0f;
    p.floats = {mean, mean, mean, 1.0f};
  } else {
    // The mean is taken on the stored codes, before any transfer: 10, 20 and 31 add up to 61 and
    // give 20.
    const float sum = static_cast<float>(p.bytes[0] + p.bytes[1] + p.bytes[2]);
    const std::uint8_t mean = roundByte(sum / 3.0f);
    p.bytes = {mean, mean, mean, 255};
  }
}

// Step 5d for the RGBA8 class.
std::uint32_t convertRgba8(const SourcePixel& p, bool isFloat, const BitmapIdentity& identity) {
  const bool srgb = isSrgbFormat(identity.format);
  std::array<std::uint8_t, 4> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Source and target use the same coding here, so the byte is copied exactly instead of going
    // through linear values and back.
    if (!isFloat && ((srgb && identity.transfer == 2) || (!srgb && identity.transfer == 0))) {
      out[c] = p.bytes[c];
      continue;
    }
    const double x = clamp01(isFloat ? static_cast<double>(p.floats[c]) : transferred(p.bytes[c], identity));
    // An sRGB target needs the linear value encoded again; other targets store it scaled, so 0.5
    // becomes 128.
    out[c] = srgb ? linearToSrgb8(static_cast<float>(x)) : roundByte(x * 255.0);
  }
  // Alpha is never put through the transfer or the sRGB curve.
  out[3] = isFloat ? roundByte(clamp01(p.floats[3]) * 255.0f) : p.bytes[3];
  return packPixel(out[0], out[1], out[2], out[3]);
}

std::uint16_t convertR16(const SourcePixel& p, bool isFloat, const BitmapIdentity& identity) {
  // Multiplying by 257 spreads a byte over the full 16-bit range exactly: 0 stays 0, 128 gives
  // 32896 and 255 gives 65535. Only red is read, so another component reaches this format through
  // selectChannel.
  if (!isFloat && identity.transfer == 0) return static_cast<std::uint16_t>(p.bytes[0] * 257u);
  if (!isFloat && identity.transfer == 2) return roundValue16(srgbTables().toLinear[p.bytes[0]] * 65535.0);
  const double x = isFloat ? static_cast<double>(p.floats[0]) : transferred(p.bytes[0], identity);
  return roundValue16(x * 65535.0);
}

void convertRgba16f(const SourcePixel& p, bool isFloat, const BitmapIdentity& identity, std::uint16_t* out) {
  // Values are not clamped to 0..1 here, so float sources keep highlights above 1.
  for (std::size_t c = 0; c < 3; ++c)
    out[c] = floatToHalf(isFloat ? p.floats[c] : static_cast<float>(transferred(p.bytes[c], identity)));
  out[3] = floatToHalf(isFloat ? p.floats[3] : p.bytes[3] / 255.0f);
}

// The 2x2 box mean of one value around new pixel (x, y): a pair when the source is one pixel wide
// or high, the pixel itself when it is 1 x 1.
template <typename Get>
float boxMean(const MipImage& image, std::uint32_t x, std::uint32_t y, Get get) {
  // The one-pixel cases must come first, because reading at 2 * x + 1 would leave the image there.
  // Elsewhere the halved size rounds down, which keeps the reads inside: a width of 5 gives two
  // new columns from source columns 0 to 3, and column 4 is not used.
  if (image.width == 1 && image.height == 1) return get(0, 0);
  if (image.width == 1) return (get(0, 2 * y) + get(0, 2 * y + 1)) * 0.5f;
  if (image.height == 1) return (get(2 * x, 0) + get(2 * x + 1, 0)) * 0.5f;
  const float left = (get(2 * x, 2 * y) + get(2 * x, 2 * y + 1)) * 0.5f;
  const float right = (get(2 * x + 1, 2 * y) + get(2 * x + 1, 2 * y + 1)) * 0.5f;
  return (left + right) * 0.5f;
}

}  // namespace encode_driver_local
}  // namespace

const SrgbTables& srgbTables() {
  // The language runs this initialiser once even when several threads arrive together; the others
  // wait for the finished tables.
  static const SrgbTables tables = [] {
    SrgbTables built;
    for (std::size_t c = 0; c < 256; ++c) {
      built.toLinear[c] = encode_driver_local::srgbCurve(static_cast<double>(c) / 255.0);
      built.toLinearFloat[c] = static_cast<float>(built.toLinear[c]);
    }
    // Entry j is the linear value at which rounding changes from code j to j + 1, which lets
    // linearToSrgb8 find a code by search without calling pow.
    for (std::size_t j = 0; j < 255; ++j)
      built.thresholds[j] = static_cast<float>(encode_driver_local::srgbCurve((static_cast<double>(j) + 0.5) / 255.0));
    return built;
  }();
  return tables;
}

float srgbToLinear(std::uint8_t code) { return srgbTables().toLinearFloat[code]; }

std::uint8_t linearToSrgb8(float x) {
  const auto& thresholds = srgbTables().thresholds;
  // Written as a negated comparison so that NaN also returns 0 and never reaches the search.
  if (!(x >= thresholds[0])) return 0;
  // upper_bound counts a threshold equal to x as passed, so a value exactly on threshold j gives
  // code j + 1.
  return static_cast<std::uint8_t>(std::upper_bound(thresholds.begin(), thresholds.end(), x) - thresholds.begin());
}

std::uint16_t floatToHalf(float value) {
  // Giving NaN a fixed pattern here keeps the output independent of its payload bits.
  if (std::isnan(value)) return std::signbit(value) ? 0xFE00u : 0x7E00u;
  return platform::floatToHalf(value);
}

float halfToFloat(std::uint16_t bits) { return platform::halfToFloat(bits); }

// Makes the next smaller level, each side halved and rounded down but at least 1, so 5 x 1 becomes
// 2 x 1. The format decides which vector is read and filled, and must be the one the image was
// built for.
MipImage halveImage(const MipImage& image, std::uint8_t format) {
  MipImage half;
  half.width = std::max<std::uint32_t>(1, image.width / 2);
  half.height = std::max<std::uint32_t>(1, image.height / 2);
  const std::size_t count = static_cast<std::size_t>(half.width) * half.height;
  const std::size_t w = image.width;
  if (format == bitmap_format::r16) {
    half.values16.resize(count);
    auto get = [&](std::uint32_t x, std::uint32_t y) { return static_cast<float>(image.values16[y * w + x]); };
    for (std::uint32_t y = 0; y < half.height; ++y)
      for (std::uint32_t x = 0; x < half.width; ++x)
        half.values16[y * half.width + x] =
            static_cast<std::uint16_t>(std::clamp(std::nearbyint(encode_driver_local::boxMean(image, x, y, get)), 0.0f, 65535.0f));
    return half;
  }
  if (format == bitmap_format::rgba16f) {
    half.halves.resize(count * 4);
    for (std::uint32_t c = 0; c < 4; ++c) {
      // The half floats are widened for the averaging and rounded again afterwards; their bit
      // patterns cannot be averaged directly.
      auto get = [&](std::uint32_t x, std::uint32_t y) { return halfToFloat(image.halves[(y * w + x) * 4 + c]); };
      for (std::uint32_t y = 0; y < half.height; ++y)
        for (std::uint32_t x = 0; x < half.width; ++x)
          half.halves[(y * half.width + x) * 4 + c] = floatToHalf(encode_driver_local::boxMean(image, x, y, get));
    }
    return half;
  }
  const bool srgb = encode_driver_local::isSrgbFormat(format);
  const auto& toLinear = srgbTables().toLinearFloat;
  half.rgba8.resize(count);
  for (std::uint32_t y = 0; y < half.height; ++y) {
    for (std::uint32_t x = 0; x < half.width; ++x) {
      std::array<std::uint8_t, 4> out{};
      for (std::uint32_t c = 0; c < 4; ++c) {
        // Colour is averaged as linear light and alpha as plain codes. For an equal mix of 0 and
        // 255, an sRGB colour gives 188, while alpha gives 128.
        if (srgb && c < 3) {
          auto get = [&](std::uint32_t sx, std::uint32_t sy) { return toLinear[encode_driver_local::byteOf(image.rgba8[sy * w + sx], c)]; };
          out[c] = linearToSrgb8(encode_driver_local::boxMean(image, x, y, get));
        } else {
          auto get = [&](std::uint32_t sx, std::uint32_t sy) {
            return static_cast<float>(encode_driver_local::byteOf(image.rgba8[sy * w + sx], c));
          };
          out[c] = encode_driver_local::roundByte(encode_driver_local::boxMean(image, x, y, get));
        }
      }
      half.rgba8[y * half.width + x] = encode_driver_local::packPixel(out[0], out[1], out[2], out[3]);
    }
  }
  return half;
}

// Resamples to the given size by blending the four nearest pixels. It reads and fills only rgba8,
// so it serves the formats held in that vector, not r16 or rgba16f.
MipImage resizeBilinear(const MipImage& image, std::uint8_t format, std::uint32_t width, std::uint32_t height) {
  MipImage out;
  out.width = width;
  out.height = height;
  out.rgba8.resize(static_cast<std::size_t>(width) * height);
  const bool srgb = encode_driver_local::isSrgbFormat(format);
  const auto& toLinear = srgbTables().toLinearFloat;
  const auto w = static_cast<float>(image.width), h = static_cast<float>(image.height);
  const std::size_t stride = image.width;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Pixel centres are lined up, then clamped to the image. Going from 5 rows to 8, row 3 lands
    // on 3.5 * 5 / 8 - 0.5 = 1.6875, which blends rows 1 and 2 with fy 0.6875; row 7 would land on
    // 4.1875 and is held at 4.
    const float sy = std::clamp((static_cast<float>(y) + 0.5f) * h / static_cast<float>(height) - 0.5f, 0.0f, h - 1.0f);
    const auto y0 = static_cast<std::uint32_t>(std::floor(sy));
    // On the last row there is no row below, so y1 repeats y0.
    const std::uint32_t y1 = std::min(y0 + 1, image.height - 1);
    const float fy = sy - static_cast<float>(y0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const float sx =
          std::clamp((static_cast<float>(x) + 0.5f) * w / static_cast<float>(width) - 0.5f, 0.0f, w - 1.0f);
      const auto x0 = static_cast<std::uint32_t>(std::floor(sx));
      const std::uint32_t x1 = std::min(x0 + 1, image.width - 1);
      const float fx = sx - static_cast<float>(x0);
      const std::uint32_t p00 = image.rgba8[y0 * stride + x0], p10 = image.rgba8[y0 * stride + x1];
      const std::uint32_t p01 = image.rgba8[y1 * stride + x0], p11 = image.rgba8[y1 * stride + x1];
      std::array<std::uint8_t, 4> result{};
      for (std::uint32_t c = 0; c < 4; ++c) {
        const bool linear = srgb && c < 3;
        auto value = [&](std::uint32_t p) {
          return linear ? toLinear[encode_driver_local::byteOf(p, c)] : static_cast<float>(encode_driver_local::byteOf(p, c));
        };
        // Blends along both rows first, then between them; the four weights add up to 1.
        const float v = ((1.0f - fx) * value(p00) + fx * value(p10)) * (1.0f - fy) +
                        ((1.0f - fx) * value(p01) + fx * value(p11)) * fy;
        result[c] = linear ? linearToSrgb8(v) : encode_driver_local::roundByte(v);
      }
      out.rgba8[static_cast<std::size_t>(y) * width + x] = encode_driver_local::packPixel(result[0], result[1], result[2], result[3]);
    }
  }
  return out;
}

// Writes one level without row padding. The destination must have room for the whole level, which
// encodeBitmap arranges from mipLevelBytes.
void writeLevel(const MipImage& image, std::uint8_t format, std::uint8_t* destination) {
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  switch (format) {
    case bitmap_format::r8:
      for (std::size_t i = 0; i < count; ++i) destination[i] = encode_driver_local::byteOf(image.rgba8[i], 0);
      break;
    case bitmap_format::r16: std::memcpy(destination, image.values16.data(), count * 2); break;
    case bitmap_format::rgba8:
    case bitmap_format::rgba8Srgb: std::memcpy(destination, image.rgba8.data(), count * 4); break;
    case bitmap_format::rgba16f: std::memcpy(destination, image.halves.data(), count * 8); break;
    // The remaining formats are block-compressed. Small levels arrive here with sides below 4,
    // since only the top level is brought to whole blocks.
    default: encodeBcBlocks(format, image.rgba8.data(), image.width, image.height, destination); break;
  }
}

bool encodeBitmap(const SourceImage& source, const BitmapIdentity& identity, MipSet& mips, std::string& reason) {
  const std::uint8_t format = identity.format;
  // These checks all come before the first write to mips, which is what leaves the caller's set
  // untouched on failure.
  if (!formatFitsUse(format, identity.use)) {
    reason = "format " + formatName(format) + " does not fit use " + useName(identity.use);
    return false;
  }
  if (source.width < 1 || source.width > 16384 || source.height < 1 || source.height > 16384) {
    reason = "bad source size";
    return false;
  }
  if (identity.channel > 5) {
    reason = "bad channel";
    return false;
  }
  const std::size_t count = static_cast<std::size_t>(source.width) * source.height;
  // Four components a pixel are required whatever the target format; extra data at the end is
  // ignored.
  if ((source.isFloat ? source.pixelsFloat.size() : source.pixels8.size()) < count * 4) {
    reason = "short source";
    return false;
  }

  MipImage image;
  image.width = source.width;
  image.height = source.height;
  if (format == bitmap_format::r16)
    image.values16.resize(count);
  else if (format == bitmap_format::rgba16f)
    image.halves.resize(count * 4);
  else
    image.rgba8.resize(count);
  // Both flags describe the source: they are gathered before selectChannel, so picking one channel
  // of a coloured picture does not make it grey.
  bool grey = true, translucent = false;
  for (std::size_t i = 0; i < count; ++i) {
    encode_driver_local::SourcePixel p;
    if (source.isFloat) {
      std::copy_n(source.pixelsFloat.data() + i * 4, 4, p.floats.begin());
      grey = grey && p.floats[0] == p.floats[1] && p.floats[1] == p.floats[2];
      // The negated test counts a NaN alpha as translucent; alpha above 1 counts as well.
      translucent = translucent || !(p.floats[3] == 1.0f);
    } else {
      std::copy_n(source.pixels8.data() + i * 4, 4, p.bytes.begin());
      for (std::size_t c = 0; c < 4; ++c) p.floats[c] = p.bytes[c] / 255.0f;
      grey = grey && p.bytes[0] == p.bytes[1] && p.bytes[1] == p.bytes[2];
      translucent = translucent || p.bytes[3] != 255;
    }
    encode_driver_local::selectChannel(p, identity.channel, source.isFloat);
    if (format == bitmap_format::r16)
      image.values16[i] = encode_driver_local::convertR16(p, source.isFloat, identity);
    else if (format == bitmap_format::rgba16f)
      encode_driver_local::convertRgba16f(p, source.isFloat, identity, image.halves.data() + i * 4);
    else
      image.rgba8[i] = encode_driver_local::convertRgba8(p, source.isFloat, identity);
  }

  // Only whole halvings are used, so the result can end well below the limit: 5000 x 3000 with a
  // limit of 2048 goes through 2500 x 1500 to 1250 x 750. A limit of 0 means none.
  while (identity.maxEdge != 0 && std::max(image.width, image.height) > identity.maxEdge)
    image = halveImage(image, format);
  // This has to follow the reduction, since halving can break a multiple of 4. Sides are rounded
  // up, so 1250 x 750 becomes 1252 x 752.
  if (isBlockCompressed(format) && (image.width % 4 != 0 || image.height % 4 != 0))
    image = resizeBilinear(image, format, (image.width + 3) / 4 * 4, (image.height + 3) / 4 * 4);

  mips = MipSet{};
  mips.identity = identity;
  mips.width = image.width;
  mips.height = image.height;
  mips.mipCount = fullMipCount(image.width, image.height);
  mips.flags = (grey ? mip_flags::grey : 0u) | (translucent ? mip_flags::translucent : 0u);
  std::uint64_t total = 0;
  // Levels lie back to back, largest first. A 4 x 4 rgba8 image has sizes 64, 16 and 4, so its
  // offsets are 0, 64 and 80 and the total is 84.
  for (std::uint32_t level = 0; level < mips.mipCount; ++level) {
    mips.levelOffsets.push_back(total);
    mips.levelSizes.push_back(mipLevelBytes(format, mips.width, mips.height, level));
    total += mips.levelSizes.back();
  }
  mips.ownedBytes.assign(total, 0);
  for (std::uint32_t level = 0; level < mips.mipCount; ++level) {
    writeLevel(image, format, mips.ownedBytes.data() + mips.levelOffsets[level]);
    // No halving after the last level, so image still holds that level for the mean colour.
    if (level + 1 < mips.mipCount) image = halveImage(image, format);
  }

  // The mean is the first pixel of the last level, taken before block compression. It is linear:
  // sRGB colours are decoded, alpha is only scaled.
  auto& mean = mips.meanColour;
  if (format == bitmap_format::r16) {
    mean = {image.values16[0] / 65535.0f, 0.0f, 0.0f, 1.0f};
  } else if (format == bitmap_format::rgba16f) {
    for (std::size_t c = 0; c < 4; ++c) mean[c] = halfToFloat(image.halves[c]);
  } else {
    const std::uint32_t pixel = image.rgba8[0];
    for (std::uint32_t c = 0; c < 3; ++c)
      mean[c] = encode_driver_local::isSrgbFormat(format) ? srgbToLinear(encode_driver_local::byteOf(pixel, c)) : encode_driver_local::byteOf(pixel, c) / 255.0f;
    mean[3] = encode_driver_local::byteOf(pixel, 3) / 255.0f;
    // Components the format does not carry are set to fixed values: 0 for colour and 1 for alpha.
    if (format == bitmap_format::bc1Srgb) mean[3] = 1.0f;
    if (format == bitmap_format::bc4 || format == bitmap_format::r8) mean = {mean[0], 0.0f, 0.0f, 1.0f};
    if (format == bitmap_format::bc5) mean = {mean[0], mean[1], 0.0f, 1.0f};
  }
  // Points into the set's own buffer, so ownedBytes must not be reallocated after this without
  // setting data again.
  mips.data = mips.ownedBytes.data();
  return true;
}

}  // namespace texsvc
