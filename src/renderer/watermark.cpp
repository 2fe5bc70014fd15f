/*
 * Shrinks a decoded watermark to suit the width it is drawn at and blends it into finished pixels.
 * WatermarkOverlay caches both the decoded image and its reduction: image() selects the id, and
 * reducedFor() then works on whatever image was selected last. The block filter removes the detail
 * that the four-texel sampling of compositeWatermark would skip over. Colours are premultiplied by
 * alpha throughout, which is why averaging and blending need no division by alpha.
 */
#include "renderer/watermark.h"

#include <algorithm>
#include <cmath>
#include <exception>

MipLevel reduceWatermark(const MipLevel& source, float rectWidth) {
  // The reduction keeps at least twice the drawn width: 1000 texels drawn 100 wide give n = 5 and
  // a 200-texel image.
  const double n = std::floor(static_cast<double>(source.width) / (2.0 * rectWidth));
  if (!(n > 1.0)) return source;
  // A rectangle width near zero makes n huge or infinite; the cap keeps the conversion to an
  // integer in range.
  const auto block = static_cast<std::uint32_t>(std::min(n, 65536.0));
  MipLevel out;
  // Division drops the remainder: 1003 columns in blocks of 5 give 200, and the last 3 are not
  // read. A side shorter than a block still gives one texel, averaged over the rows or columns
  // that exist.
  out.width = std::max(1u, source.width / block);
  out.height = std::max(1u, source.height / block);
  out.pixels.assign(std::size_t{out.width} * out.height * 4, 0.0f);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::array<double, 4> sum{};
      std::uint32_t count = 0;
      for (std::uint32_t by = y * block; by < std::min(source.height, (y + 1) * block); ++by) {
        for (std::uint32_t bx = x * block; bx < std::min(source.width, (x + 1) * block); ++bx) {
          const float* p = &source.pixels[(std::size_t{by} * source.width + bx) * 4];
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
          ++count;
        }
      }
      float* o = &out.pixels[(std::size_t{y} * out.width + x) * 4];
      // The count is 0 only when the source has an empty side, since the output side is still at
      // least 1; such a texel becomes transparent.
      for (int c = 0; c < 4; ++c) o[c] = count ? static_cast<float>(sum[c] / count) : 0.0f;
    }
  }
  return out;
}

void compositeWatermark(const MipLevel& image, const std::array<float, 4>& rect, float opacity, std::uint32_t width,
                        std::uint32_t height, std::uint8_t* pixels8, float* pixelsFloat) {
  const float rectW = rect[2] - rect[0], rectH = rect[3] - rect[1];
  // The negated tests also reject a NaN size, and the divisions below need sizes above zero.
  if (image.width == 0 || image.height == 0 || !(rectW > 0.0f) || !(rectH > 0.0f)) return;
  // Pixels touched only in part are included and the range is clipped to the picture: a rectangle
  // from 10.4 to 20.2 covers pixels 10 to 20.
  const auto x0 = static_cast<std::int64_t>(std::max(0.0f, std::floor(rect[0])));
  const auto y0 = static_cast<std::int64_t>(std::max(0.0f, std::floor(rect[1])));
  const auto x1 = std::min<std::int64_t>(width, static_cast<std::int64_t>(std::ceil(rect[2])));
  const auto y1 = std::min<std::int64_t>(height, static_cast<std::int64_t>(std::ceil(rect[3])));
  const float sx = static_cast<float>(image.width) / rectW, sy = static_cast<float>(image.height) / rectH;
  const auto texel = [&](std::int64_t x, std::int64_t y) {
    // At the border the neighbouring texel may lie outside the image; clamping repeats the edge
    // texel instead.
    x = std::clamp<std::int64_t>(x, 0, image.width - 1);
    y = std::clamp<std::int64_t>(y, 0, image.height - 1);
    return &image.pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
  };
  for (std::int64_t py = y0; py < y1; ++py) {
    for (std::int64_t px = x0; px < x1; ++px) {
      // Maps pixel centres to texel centres, hence both halves. With a 200-texel image drawn 100
      // wide from x = 10, pixel 10 gives 0.5 * 2 - 0.5 = 0.5, midway between texels 0 and 1.
      const float u = (static_cast<float>(px) + 0.5f - rect[0]) * sx - 0.5f;
      const float v = (static_cast<float>(py) + 0.5f - rect[1]) * sy - 0.5f;
      const float fu = std::floor(u), fv = std::floor(v);
      const float tu = u - fu, tv = v - fv;
      const auto iu = static_cast<std::int64_t>(fu), iv = static_cast<std::int64_t>(fv);
      const float* a = texel(iu, iv);
      const float* b = texel(iu + 1, iv);
      const float* c = texel(iu, iv + 1);
      const float* d = texel(iu + 1, iv + 1);
      std::array<float, 4> s{};
      for (int k = 0; k < 4; ++k) {
        s[k] = (a[k] * (1 - tu) + b[k] * tu) * (1 - tv) + (c[k] * (1 - tu) + d[k] * tu) * tv;
      }
      // The colour already contains its alpha, so below it is scaled by the opacity alone.
      // Half-transparent red (0.5 in red and alpha) at opacity 0.5 has alpha 0.25 and adds 0.25
      // red.
      const float alpha = s[3] * opacity;
      if (!(alpha > 0.0f)) continue;
      const std::size_t index = (static_cast<std::size_t>(py) * width + static_cast<std::size_t>(px)) * 4;
      for (int k = 0; k < 3; ++k) {
        if (pixels8) {
          std::uint8_t& byte = pixels8[index + 2 - k];  // red is byte 2, blue byte 0
          const float r = std::clamp(byte / 255.0f * (1.0f - alpha) + s[k] * opacity, 0.0f, 1.0f);
          byte = static_cast<std::uint8_t>(std::lround(r * 255.0f));
        }
        if (pixelsFloat) {
          float& value = pixelsFloat[index + k];
          value = std::clamp(value * (1.0f - alpha) + s[k] * opacity, 0.0f, 1.0f);
        }
      }
    }
  }
}

const MipLevel& WatermarkOverlay::image(float id, const std::function<MipLevel(float)>& decode,
                                        const std::function<void(float, const char*)>& report) {
  // The flag is needed because a fresh cache has id 0, which would otherwise pass for a decoded
  // image of id 0.
  if (!loaded_ || cache_.id != id) {
    // Resetting the whole cache also sets reducedForWidth to -1, so a reduction of the previous
    // image cannot be returned for the new id.
    cache_ = WatermarkCache{};
    cache_.id = id;
    // Set before decoding, so that a decode that throws is not repeated on the next call with this
    // id.
    loaded_ = true;
    try {
      cache_.source = decode(id);
    } catch (const std::exception& e) {
      report(id, e.what());
    }
  }
  return cache_.source;
}

// Call image() first. The returned reference points into the cache, and its content changes with
// the next width or id.
const MipLevel& WatermarkOverlay::reducedFor(float rectWidth) {
  if (cache_.reducedForWidth != rectWidth) {
    cache_.reduced = reduceWatermark(cache_.source, rectWidth);
    cache_.reducedForWidth = rectWidth;
  }
  return cache_.reduced;
}
