/*
 * Prepares pixels for the platform's image encoder along two paths. One shrinks a four-byte image
 * to the fixed thumbnail size by averaging and returns the PNG bytes after checking them; the
 * other quantises float images to 8 or 16 bits and writes them to a file. Arguments are checked
 * before any pixel is read, and bad ones throw std::invalid_argument.
 */
#include "renderer/image_encoding.h"

#include <stdexcept>

#include "documents/thumbnail_png.h"

namespace fs = std::filesystem;

std::string encodeCameraThumbnail(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height) {
  // A source at least as large as the thumbnail gives each target pixel a box of one source pixel
  // or more, so the division by n below is never by zero.
  if (width < kThumbnailWidth || height < kThumbnailHeight || pixels.size() != std::size_t{width} * height * 4)
    throw std::invalid_argument("Invalid thumbnail source image");
  std::vector<std::uint8_t> small(std::size_t{kThumbnailWidth} * kThumbnailHeight * 4);
  for (std::uint32_t r = 0; r < kThumbnailHeight; ++r) {
    // Each box ends where the next begins, so every source row is used exactly once. At a ratio of
    // 2.5, row 0 takes source rows 0 and 1, and row 1 takes 2 to 4.
    const std::uint64_t y0 = std::uint64_t{r} * height / kThumbnailHeight;
    const std::uint64_t y1 = std::uint64_t{r + 1} * height / kThumbnailHeight;
    for (std::uint32_t k = 0; k < kThumbnailWidth; ++k) {
      const std::uint64_t x0 = std::uint64_t{k} * width / kThumbnailWidth;
      const std::uint64_t x1 = std::uint64_t{k + 1} * width / kThumbnailWidth;
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint64_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = pixels.data() + (y * width + x0) * 4;
        for (std::uint64_t x = x0; x < x1; ++x, row += 4) {
          sum[0] += row[0];
          sum[1] += row[1];
          sum[2] += row[2];
        }
      }
      const std::uint64_t n = (y1 - y0) * (x1 - x0);
      std::uint8_t* out = small.data() + (std::size_t{r} * kThumbnailWidth + k) * 4;
      // Adding half of n rounds to nearest: a sum of 7 over 2 pixels gives 4. The result cannot
      // pass 255.
      for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
      // The source's alpha is ignored; the thumbnail is opaque.
      out[3] = 255;
    }
  }
  platform::EncodeOptions options;
  options.format = platform::ImageFormat::png;
  options.dotsPerInch = 0;
  const std::string png = platform::encodeImage(
      {kThumbnailWidth, kThumbnailHeight, platform::PixelLayout::bgra8, small.data(), 0}, options);
  // Size and validity can only be judged on the encoded bytes, and a failure throws instead of
  // returning an unusable thumbnail.
  if (png.size() > kMaxThumbnailBytes) throw std::runtime_error("Thumbnail exceeds project budget");
  if (!isValidThumbnailPng(png)) throw std::runtime_error("Invalid encoded thumbnail");
  return png;
}

namespace {
namespace image_encoding_local {

// Maps 0..1 to 0..top, rounding to nearest: 0.5 with top 255 gives 127.5 + 0.5 = 128. The negated
// test sends NaN to 0 along with negatives, and values from 1 up, infinity included, stop at top,
// so the cast stays in range.
template <typename Sample>
Sample quantize(float v, float top) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return static_cast<Sample>(top);
  return static_cast<Sample>(v * top + 0.5f);
}

}  // namespace image_encoding_local
}  // namespace

void writeImageFile(const fs::path& path, const FloatImage& image, std::uint32_t bitsPerChannel) {
  if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535)
    throw std::invalid_argument("Image size out of range");
  const std::uint32_t channels = image.channels;
  if (channels != 1 && channels != 3 && channels != 4)
    throw std::invalid_argument("Unsupported channel count for this format");
  const std::size_t count = std::size_t{image.width} * image.height * channels;
  if (image.pixels.size() != count) throw std::invalid_argument("Image buffer has the wrong size");
  if (bitsPerChannel != 8 && bitsPerChannel != 16) throw std::invalid_argument("PNG supports 8 or 16 bits per channel");

  // Bytes per row without padding: 10 pixels of 3 channels at 16 bits take 60.
  const std::size_t stride = std::size_t{bitsPerChannel / 8} * image.width * channels;
  if (bitsPerChannel == 16) {
    // The 16-bit layouts keep red first, so samples are converted in place order, unlike the 8-bit
    // path below.
    std::vector<std::uint16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = image_encoding_local::quantize<std::uint16_t>(image.pixels[i], 65535.0f);
    const platform::PixelLayout layout = channels == 1   ? platform::PixelLayout::gray16
                                         : channels == 3 ? platform::PixelLayout::rgb16
                                                         : platform::PixelLayout::rgba16;
    encodeImageWithWic(path, platform::ImageFormat::png, layout, image.width, image.height, stride, samples.data(), 0);
    return;
  }
  std::vector<std::uint8_t> samples(count);
  // Steps a whole pixel at a time, so that i is the pixel's first sample and the swap stays within
  // it: channel 0 lands in slot 2, channel 2 in slot 0. A single grey channel stays put.
  for (std::size_t i = 0; i < count; i += channels) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      // Colour goes blue, green, red; alpha stays last.
      const std::uint32_t to = channels >= 3 && c < 3 ? 2 - c : c;
      samples[i + to] = image_encoding_local::quantize<std::uint8_t>(image.pixels[i + c], 255.0f);
    }
  }
  const platform::PixelLayout layout = channels == 1   ? platform::PixelLayout::gray8
                                       : channels == 3 ? platform::PixelLayout::bgr8
                                                       : platform::PixelLayout::bgra8;
  encodeImageWithWic(path, platform::ImageFormat::png, layout, image.width, image.height, stride, samples.data(), 0);
}

void encodeImageWithWic(const fs::path& path, platform::ImageFormat container, platform::PixelLayout layout,
                        std::uint32_t width, std::uint32_t height, std::size_t stride, const void* pixels,
                        float jpegQuality) {
  platform::EncodeOptions options;
  options.format = container;
  options.dotsPerInch = 96;
  // A quality of 0 or less leaves the encoder's default in place; the PNG callers above pass 0.
  if (jpegQuality > 0.0f) options.jpegQuality = jpegQuality;
  platform::writeImageFile(path, {width, height, layout, pixels, stride}, options, true);
}
