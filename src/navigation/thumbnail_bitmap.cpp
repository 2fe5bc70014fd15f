#include "navigation/thumbnail_bitmap.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/imaging.h"

namespace {

// What the window shows of an image at its own size (a cover behind the loading page, a logo) is
// never larger than a large screen: a JPEG decodes straight to the smallest of its scaled sizes that
// still covers one, and no image decodes to more pixels than kMaxShownPixels.
constexpr std::uint32_t kScreenWidth = 3840;
constexpr std::uint32_t kScreenHeight = 2160;
constexpr std::uint64_t kMaxShownPixels = std::uint64_t{1} << 25;

}  // namespace

std::unique_ptr<player::UiImage> decodeThumbnailBitmap(const std::vector<std::uint8_t>& bytes, std::uint32_t width,
                                                       std::uint32_t height) {
  platform::DecodeOptions options;
  options.maxPixels = kMaxShownPixels;
  options.shownWidth = width == 0 && height == 0 ? kScreenWidth : std::max<std::uint32_t>(width, 1);
  options.shownHeight = width == 0 && height == 0 ? kScreenHeight : std::max<std::uint32_t>(height, 1);
  const platform::DecodedImage decoded =
      platform::decodeImage(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
  const std::uint32_t w = (width == 0 && height == 0) ? decoded.width : width;
  const std::uint32_t h = (width == 0 && height == 0) ? decoded.height : height;
  auto image = std::make_unique<player::UiImage>();
  image->width = w;
  image->height = h;
  image->bgra.resize(std::size_t{w} * h * 4);
  // Each target pixel is the mean of the source pixels it covers (at least one), so that a large
  // picture shrinks without aliasing and a small one grows by repetition.
  const auto span = [](std::uint32_t i, std::uint32_t target, std::uint32_t source) {
    const std::uint32_t first = static_cast<std::uint32_t>(std::uint64_t{i} * source / target);
    const std::uint32_t end = static_cast<std::uint32_t>(std::uint64_t{i + 1} * source / target);
    return std::pair<std::uint32_t, std::uint32_t>{first, end > first ? end : first + 1};
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto [y0, y1] = span(y, h, decoded.height);
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto [x0, x1] = span(x, w, decoded.width);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* s = decoded.pixels.data() + (std::size_t{sy} * decoded.width + x0) * 4;
        for (std::uint32_t sx = x0; sx < x1; ++sx, s += 4) {
          for (int c = 0; c < 4; ++c) sum[c] += s[c];
        }
      }
      const std::uint64_t count = std::uint64_t{y1 - y0} * (x1 - x0);
      std::uint8_t* d = image->bgra.data() + (std::size_t{y} * w + x) * 4;
      d[0] = static_cast<std::uint8_t>((sum[2] + count / 2) / count);
      d[1] = static_cast<std::uint8_t>((sum[1] + count / 2) / count);
      d[2] = static_cast<std::uint8_t>((sum[0] + count / 2) / count);
      d[3] = static_cast<std::uint8_t>((sum[3] + count / 2) / count);
    }
  }
  return image;
}
