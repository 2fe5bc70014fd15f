#pragma once

// Image files: PNG and JPEG encoding and decoding, and decoding of TIFF, WebP and BMP. The container
// is always told by the bytes, never by a file name. Decoded images are 8-bit (or, on request, 16-bit)
// RGBA, rows from top to bottom. Every failure is an ImageError with a full-sentence message; a damaged
// or truncated file never ends the process.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A damaged, truncated, unsupported or oversized image, or an encoder that refused its input.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ImageFormat { unknown, png, jpeg, tiff, webp, bmp };

// "PNG", "JPEG", "TIFF", "WebP", "BMP", "unknown".
const char* imageFormatName(ImageFormat format);

// Layout of the pixels handed to an encoder. 16-bit samples are native-endian std::uint16_t.
enum class PixelLayout { gray8, rgb8, bgr8, rgba8, bgra8, gray16, rgb16, rgba16 };

std::size_t bytesPerPixel(PixelLayout layout);

// Pixels owned by the caller. stride is the distance in bytes between the starts of two rows (0: packed).
struct ImageView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::rgba8;
  const void* pixels = nullptr;
  std::size_t stride = 0;
};

struct EncodeOptions {
  ImageFormat format = ImageFormat::png;  // png or jpeg
  // JPEG quality, above 0 and at most 1 (0.95 is the stills' quality).
  float jpegQuality = 0.95f;
  // Resolution recorded in the file (PNG pHYs, JPEG JFIF density); 0 records none.
  std::uint32_t dotsPerInch = 96;
  // zlib level 0..9 for PNG, -1 for the library's default.
  int pngCompressionLevel = -1;
  // An XMP packet to embed, or empty: a PNG gets an uncompressed "XML:com.adobe.xmp" iTXt chunk right
  // after IHDR; a JPEG gets an APP1 segment right after the JFIF APP0 segment (at most 65,504 bytes).
  std::string xmpPacket;
};

// Encodes to the bytes of a PNG or JPEG file. PNG takes every layout (alpha kept, 16-bit layouts
// written with 16 bits per channel); JPEG takes the 8-bit layouts and drops alpha.
std::string encodeImage(const ImageView& image, const EncodeOptions& options = {});

// Encodes, then writes the file through a unique temporary name beside the target that is synced and
// renamed over it. With replaceExisting false an existing target is kept and SystemError (EEXIST) is
// thrown. On any failure the temporary file is removed and the target is untouched.
void writeImageFile(const std::filesystem::path& target, const ImageView& image, const EncodeOptions& options = {},
                    bool replaceExisting = true);

// The container told by the first bytes; unknown when none matches.
ImageFormat detectImageFormat(std::string_view bytes);

struct ImageInfo {
  ImageFormat format = ImageFormat::unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitsPerChannel = 8;  // of the stored samples (1, 2, 4, 8 or 16)
  std::uint32_t channels = 0;        // stored channels, before expansion to RGBA (palette images: 3 or 4)
};

// Reads only the header. Throws ImageError for an unknown or damaged header.
ImageInfo readImageInfo(std::string_view bytes);

struct DecodeOptions {
  // Larger images are refused before any pixel memory is taken.
  std::uint32_t maxWidth = 65535;
  std::uint32_t maxHeight = 65535;
  std::uint64_t maxPixels = std::uint64_t{1} << 28;
  // 16 bits per channel in the result; 8-bit sources are widened (v * 257).
  bool sixteenBit = false;
  // A TIFF whose samples are floating point (32 or 16 bits) gives 32-bit float RGBA, the values as
  // stored (16-bit ones widened exactly); without this it is refused. Other images are not affected.
  bool floatSamples = false;
  // When not 0: the size the image is shown at. A decoder that can shrink while it decodes (JPEG, by
  // 1/2, 1/4 or 1/8) gives the smallest of its sizes that is still at least this wide and this tall
  // (the limits above then apply to that size); others give the image's own size.
  std::uint32_t shownWidth = 0;
  std::uint32_t shownHeight = 0;
};

struct DecodedImage {
  ImageFormat format = ImageFormat::unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitsPerChannel = 8;  // of pixels: 8, 16, or 32 (floats)
  // RGBA, rows top to bottom, packed (width * 4 samples per row); 16-bit samples and floats native-endian.
  std::vector<std::uint8_t> pixels;

  const std::uint16_t* samples16() const { return reinterpret_cast<const std::uint16_t*>(pixels.data()); }
  const float* samples32() const { return reinterpret_cast<const float*>(pixels.data()); }
};

// Decodes any supported container. Throws ImageError ("The PNG image is truncated.", ...).
DecodedImage decodeImage(std::string_view bytes, const DecodeOptions& options = {});

// Reads and decodes a file (at most 1 GiB); the container is found from the contents. Throws
// SystemError when the file cannot be read and ImageError, naming the file, when it cannot be decoded.
DecodedImage decodeImageFile(const std::filesystem::path& path, const DecodeOptions& options = {});

}  // namespace platform
