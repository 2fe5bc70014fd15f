#include "navigation/thumbnail_bitmap.h"

#include <string_view>

#include "platform/imaging.h"

std::unique_ptr<player::UiImage> decodeThumbnailBitmap(const std::vector<std::uint8_t>& bytes, std::uint32_t width,
                                                       std::uint32_t height) {
  const platform::DecodedImage decoded =
      platform::decodeImage(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const std::uint32_t w = (width == 0 && height == 0) ? decoded.width : width;
  const std::uint32_t h = (width == 0 && height == 0) ? decoded.height : height;
  auto image = std::make_unique<player::UiImage>();
  image->width = w;
  image->height = h;
  image->bgra.resize(std::size_t{w} * h * 4);
  // Nearest source pixel for each target pixel; the window draws the image with its own filtering.
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t sy = static_cast<std::uint32_t>(std::uint64_t{y} * decoded.height / h);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t sx = static_cast<std::uint32_t>(std::uint64_t{x} * decoded.width / w);
      const std::uint8_t* s = decoded.pixels.data() + (std::size_t{sy} * decoded.width + sx) * 4;
      std::uint8_t* d = image->bgra.data() + (std::size_t{y} * w + x) * 4;
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = s[3];
    }
  }
  return image;
}
