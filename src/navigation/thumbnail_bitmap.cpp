#include "navigation/thumbnail_bitmap.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>

#include "platform/imaging.h"

namespace {
namespace thumbnail_bitmap_local {

// What the window shows of an image at its own size (a cover behind the loading page, a logo) is
// never larger than a large screen: a JPEG decodes straight to the smallest of its scaled sizes that
// still covers one, and no image decodes to more pixels than kMaxShownPixels.
constexpr std::uint32_t kScreenWidth = 3840;
constexpr std::uint32_t kScreenHeight = 2160;
constexpr std::uint64_t kMaxShownPixels = std::uint64_t{1} << 25;

// Premultiplied RGBA in floats, rows top to bottom.
struct Plane {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> rgba;
};

// The taps of one target sample along an axis: the first source index and its weights (summing to 1).
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Target sample i of count as the mean of the source interval it covers (fractional overlaps
// weighted by their length).
Taps boxTaps(std::uint32_t i, std::uint32_t count, std::uint32_t source) {
  const double scale = static_cast<double>(source) / count;
  const double begin = i * scale;
  const double end = (i + 1) * scale;
  Taps taps;
  taps.first = static_cast<std::uint32_t>(begin);
  const auto last = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(end)), source);
  for (std::uint32_t s = taps.first; s < last; ++s) {
    const double overlap = std::min<double>(s + 1, end) - std::max<double>(s, begin);
    taps.weights.push_back(static_cast<float>(overlap / scale));
  }
  return taps;
}

// The cubic convolution kernel of Keys with a = -0.5.
double cubic(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

// Target sample i of count from the four source samples around its centre; indices beyond the
// edges repeat the edge sample.
Taps bicubicTaps(std::uint32_t i, std::uint32_t count, std::uint32_t source) {
  const double centre = (i + 0.5) * static_cast<double>(source) / count - 0.5;
  const auto base = static_cast<std::int64_t>(std::floor(centre)) - 1;
  const std::int64_t lowest = std::clamp<std::int64_t>(base, 0, source - 1);
  const std::int64_t highest = std::clamp<std::int64_t>(base + 3, 0, source - 1);
  Taps taps;
  taps.first = static_cast<std::uint32_t>(lowest);
  taps.weights.assign(static_cast<std::size_t>(highest - lowest + 1), 0.0f);
  double sum = 0.0;
  for (std::int64_t k = base; k < base + 4; ++k) {
    const double w = cubic(centre - static_cast<double>(k));
    taps.weights[static_cast<std::size_t>(std::clamp<std::int64_t>(k, lowest, highest) - lowest)] +=
        static_cast<float>(w);
    sum += w;
  }
  for (float& w : taps.weights) w = static_cast<float>(w / sum);
  return taps;
}

// The plane resampled to count samples along one axis with the taps function.
template <typename TapsOf>
Plane resampleAxis(const Plane& in, std::uint32_t count, bool horizontal, TapsOf tapsOf) {
  Plane out;
  out.width = horizontal ? count : in.width;
  out.height = horizontal ? in.height : count;
  out.rgba.assign(std::size_t{out.width} * out.height * 4, 0.0f);
  const std::uint32_t source = horizontal ? in.width : in.height;
  const std::uint32_t lines = horizontal ? in.height : in.width;
  const std::size_t inStep = horizontal ? 4 : std::size_t{in.width} * 4;
  const std::size_t outStep = horizontal ? 4 : std::size_t{out.width} * 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Taps taps = tapsOf(i, count, source);
    for (std::uint32_t line = 0; line < lines; ++line) {
      const std::size_t inLine = horizontal ? std::size_t{line} * in.width * 4 : std::size_t{line} * 4;
      const std::size_t outLine = horizontal ? std::size_t{line} * out.width * 4 : std::size_t{line} * 4;
      float* d = out.rgba.data() + outLine + i * outStep;
      const float* s = in.rgba.data() + inLine + taps.first * inStep;
      for (const float w : taps.weights) {
        for (int c = 0; c < 4; ++c) d[c] += w * s[c];
        s += inStep;
      }
    }
  }
  return out;
}

// Bicubic scaling to count samples along one axis; a shrink to less than half first averages the
// source down to twice the target, so that the cubic's four taps do not skip pixels.
Plane scaleAxis(Plane plane, std::uint32_t count, bool horizontal) {
  const std::uint32_t source = horizontal ? plane.width : plane.height;
  if (source == count) return plane;
  if (source > std::uint64_t{count} * 2) plane = resampleAxis(plane, count * 2, horizontal, boxTaps);
  return resampleAxis(plane, count, horizontal, bicubicTaps);
}

std::uint8_t toByte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

}  // namespace thumbnail_bitmap_local
}  // namespace

std::unique_ptr<player::UiImage> decodeThumbnailBitmap(const std::vector<std::uint8_t>& bytes, std::uint32_t width,
                                                       std::uint32_t height) {
  if (bytes.empty()) return nullptr;
  platform::DecodeOptions options;
  options.maxPixels = thumbnail_bitmap_local::kMaxShownPixels;
  options.shownWidth = width == 0 ? thumbnail_bitmap_local::kScreenWidth : width;
  options.shownHeight = height == 0 ? thumbnail_bitmap_local::kScreenHeight : height;
  platform::DecodedImage decoded;
  try {
    decoded = platform::decodeImage(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                    options);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (decoded.width == 0 || decoded.height == 0) return nullptr;
  const std::uint32_t w = width == 0 ? decoded.width : width;
  const std::uint32_t h = height == 0 ? decoded.height : height;

  auto image = std::make_unique<player::UiImage>();
  image->width = w;
  image->height = h;
  image->bgra.resize(std::size_t{w} * h * 4);
  if (w == decoded.width && h == decoded.height) {
    for (std::size_t p = 0; p < image->bgra.size(); p += 4) {
      image->bgra[p] = decoded.pixels[p + 2];
      image->bgra[p + 1] = decoded.pixels[p + 1];
      image->bgra[p + 2] = decoded.pixels[p];
      image->bgra[p + 3] = decoded.pixels[p + 3];
    }
    return image;
  }

  // Colours are filtered premultiplied by their alpha, so that transparent pixels lend no colour.
  thumbnail_bitmap_local::Plane plane;
  plane.width = decoded.width;
  plane.height = decoded.height;
  plane.rgba.resize(decoded.pixels.size());
  for (std::size_t p = 0; p < decoded.pixels.size(); p += 4) {
    const float a = decoded.pixels[p + 3];
    for (int c = 0; c < 3; ++c) plane.rgba[p + c] = decoded.pixels[p + c] * a / 255.0f;
    plane.rgba[p + 3] = a;
  }
  plane = thumbnail_bitmap_local::scaleAxis(std::move(plane), w, true);
  plane = thumbnail_bitmap_local::scaleAxis(std::move(plane), h, false);

  // The window takes straight alpha.
  for (std::size_t p = 0; p < image->bgra.size(); p += 4) {
    const float a = std::clamp(plane.rgba[p + 3], 0.0f, 255.0f);
    const float unpremultiply = a > 0.0f ? 255.0f / a : 0.0f;
    image->bgra[p] = thumbnail_bitmap_local::toByte(plane.rgba[p + 2] * unpremultiply);
    image->bgra[p + 1] = thumbnail_bitmap_local::toByte(plane.rgba[p + 1] * unpremultiply);
    image->bgra[p + 2] = thumbnail_bitmap_local::toByte(plane.rgba[p] * unpremultiply);
    image->bgra[p + 3] = thumbnail_bitmap_local::toByte(a);
  }
  return image;
}
