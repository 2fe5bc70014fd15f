#pragma once

// Shared pieces of the image codecs in imaging_*.cpp. Not for use outside the platform layer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imaging.h"

namespace platform::imaging_detail {

[[noreturn]] void fail(std::string message);

// Copies a library message into a fixed buffer (error callbacks must not allocate).
void copyMessage(char* buffer, std::size_t capacity, const char* text);

// " (<library text>)" or "" when the text is empty.
std::string detail(const char* libraryText);

// Refuses an image whose size is 0 or beyond the options' limits, before any pixel memory is taken.
void checkDecodeSize(ImageFormat format, std::uint64_t width, std::uint64_t height, const DecodeOptions& options);

// An RGBA result of the given size with 8 or 16 bits per channel, pixels zero-filled.
DecodedImage makeDecoded(ImageFormat format, std::uint32_t width, std::uint32_t height, bool sixteenBit);

// Widens an 8-bit RGBA result to 16 bits (v * 257) when the options ask for it.
void widenIfAsked(DecodedImage& image, const DecodeOptions& options);

// Bytes of one packed row of the view; checks the view (size, pointer, stride).
std::size_t checkedRowBytes(const ImageView& image);
inline const std::uint8_t* rowOf(const ImageView& image, std::size_t rowBytes, std::uint32_t y) {
  const std::size_t stride = image.stride ? image.stride : rowBytes;
  return static_cast<const std::uint8_t*>(image.pixels) + stride * y;
}
// Row pointers for a library that takes non-const rows but only reads them.
template <typename Row>
std::vector<Row> rowPointers(const ImageView& image, std::size_t rowBytes) {
  std::vector<Row> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = const_cast<Row>(rowOf(image, rowBytes, y));
  return rows;
}

std::string encodePng(const ImageView& image, const EncodeOptions& options);
std::string encodeJpeg(const ImageView& image, const EncodeOptions& options);

ImageInfo pngInfo(std::string_view bytes);
DecodedImage decodePng(std::string_view bytes, const DecodeOptions& options);
ImageInfo jpegInfo(std::string_view bytes);
DecodedImage decodeJpeg(std::string_view bytes, const DecodeOptions& options);
ImageInfo tiffInfo(std::string_view bytes);
DecodedImage decodeTiff(std::string_view bytes, const DecodeOptions& options);
ImageInfo webpInfo(std::string_view bytes);
DecodedImage decodeWebp(std::string_view bytes, const DecodeOptions& options);
ImageInfo bmpInfo(std::string_view bytes);
DecodedImage decodeBmp(std::string_view bytes, const DecodeOptions& options);

}  // namespace platform::imaging_detail
