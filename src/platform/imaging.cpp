/*
 * Reads and writes image files through one codec per format, and holds the size checks, allocation
 * and error texts used around those codecs. Reading looks at the first bytes, picks the format
 * from them and hands the whole input to that format's info or decode function. Writing goes the
 * other way: the requested format picks the encoder, the complete file is built in memory, and
 * only then does a temporary file appear beside the target and get renamed to it. The only state
 * shared between calls is an atomic counter that keeps temporary names apart.
 */
#include "platform/imaging.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include "platform/checked.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/imaging_internal.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

namespace imaging_detail {

void fail(std::string message) { throw ImageError(std::move(message)); }

// Copies into a fixed buffer and cuts what does not fit, always ending with a zero byte when
// capacity is not 0: with capacity 5, "damaged" becomes "dama". A null text gives an empty string.
void copyMessage(char* buffer, std::size_t capacity, const char* text) {
  if (capacity == 0) return;
  std::size_t n = 0;
  if (text) {
    for (; n + 1 < capacity && text[n] != '\0'; ++n) buffer[n] = text[n];
  }
  buffer[n] = '\0';
}

// Gives a suffix with its own leading blank, or nothing at all, so callers can put it straight
// before the closing full stop of a sentence.
std::string detail(const char* libraryText) {
  if (!libraryText || libraryText[0] == '\0') return {};
  return " (" + logSafe(libraryText) + ")";
}

// Decoders call this with the header's size before makeDecoded, so a few forged header bytes
// cannot cause a huge allocation. Both sides can be within their limits and the product still too
// large: 20000 x 20000 is 400,000,000 pixels, above the default 2^28 (268,435,456).
void checkDecodeSize(ImageFormat format, std::uint64_t width, std::uint64_t height, const DecodeOptions& options) {
  const std::string name = imageFormatName(format);
  if (width == 0 || height == 0) fail("The " + name + " image has no pixels (its width or height is 0).");
  std::uint64_t pixels = 0;
  if (width > options.maxWidth || height > options.maxHeight || !checkedMul(width, height, pixels) ||
      pixels > options.maxPixels) {
    fail("The " + name + " image of " + formatUInt(width) + " x " + formatUInt(height) +
         " pixels is larger than the allowed " + formatUInt(options.maxWidth) + " x " + formatUInt(options.maxHeight) +
         " pixels.");
  }
}

// Sizes the buffer for packed RGBA, 4 bytes a pixel or 8 with sixteenBit: 4000 x 3000 takes
// 48,000,000 or 96,000,000 bytes. Both products are checked, since a wrapped size would give a
// buffer shorter than the rows written into it.
DecodedImage makeDecoded(ImageFormat format, std::uint32_t width, std::uint32_t height, bool sixteenBit) {
  DecodedImage image;
  image.format = format;
  image.width = width;
  image.height = height;
  image.bitsPerChannel = sixteenBit ? 16 : 8;
  std::size_t bytes = 0;
  if (!checkedMul<std::size_t>(width, height, bytes) || !checkedMul<std::size_t>(bytes, sixteenBit ? 8 : 4, bytes))
    fail("The image is too large for this computer's memory.");
  try {
    image.pixels.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    fail("There is not enough memory for the " + std::string(imageFormatName(format)) + " image of " +
         formatUInt(width) + " x " + formatUInt(height) + " pixels.");
  }
  return image;
}

// Multiplying by 257 repeats the byte in both halves, so the ends of the range map exactly: 0
// stays 0, 128 becomes 32896 and 255 becomes 65535. Anything not marked 16 is taken as 8-bit
// samples, which is why the float TIFF path returns without coming here.
void widenIfAsked(DecodedImage& image, const DecodeOptions& options) {
  if (!options.sixteenBit || image.bitsPerChannel == 16) return;
  std::vector<std::uint8_t> wide(image.pixels.size() * 2);
  auto* out = reinterpret_cast<std::uint16_t*>(wide.data());
  for (std::size_t i = 0; i < image.pixels.size(); ++i) out[i] = static_cast<std::uint16_t>(image.pixels[i] * 257u);
  image.pixels = std::move(wide);
  image.bitsPerChannel = 16;
}

// Returns the bytes of pixels in a row, not the stride. For rgb8 at width 10 that is 30: a stride
// of 32 leaves 2 bytes of padding, 0 means rows follow each other directly, and 28 is refused
// because rows would overlap.
std::size_t checkedRowBytes(const ImageView& image) {
  if (image.width == 0 || image.height == 0) fail("Cannot encode an image without pixels (its width or height is 0).");
  if (!image.pixels) fail("Cannot encode an image whose pixel buffer is missing.");
  std::size_t rowBytes = 0;
  std::size_t total = 0;
  if (!checkedMul<std::size_t>(image.width, bytesPerPixel(image.layout), rowBytes) ||
      !checkedMul<std::size_t>(image.stride ? image.stride : rowBytes, image.height, total))
    fail("Cannot encode an image of " + formatUInt(image.width) + " x " + formatUInt(image.height) +
         " pixels: its size does not fit in memory.");
  if (image.stride != 0 && image.stride < rowBytes)
    fail("Cannot encode an image whose row stride of " + formatUInt(image.stride) + " bytes is shorter than a row of " +
         formatUInt(rowBytes) + " bytes.");
  return rowBytes;
}

}  // namespace imaging_detail


const char* imageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::png: return "PNG";
    case ImageFormat::jpeg: return "JPEG";
    case ImageFormat::tiff: return "TIFF";
    case ImageFormat::webp: return "WebP";
    case ImageFormat::bmp: return "BMP";
    case ImageFormat::unknown: break;
  }
  return "unknown";
}

std::size_t bytesPerPixel(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::gray8: return 1;
    case PixelLayout::rgb8:
    case PixelLayout::bgr8: return 3;
    case PixelLayout::rgba8:
    case PixelLayout::bgra8: return 4;
    case PixelLayout::gray16: return 2;
    case PixelLayout::rgb16: return 6;
    case PixelLayout::rgba16: return 8;
  }
  return 4;
}

std::string encodeImage(const ImageView& image, const EncodeOptions& options) {
  switch (options.format) {
    case ImageFormat::png: return imaging_detail::encodePng(image, options);
    case ImageFormat::jpeg: return imaging_detail::encodeJpeg(image, options);
    default: break;
  }
  imaging_detail::fail(std::string("Cannot encode ") + imageFormatName(options.format) + " images; only PNG and JPEG can be written.");
}

namespace {
namespace imaging_local {

// The process id keeps names of different processes apart, and this counter those of threads and
// calls within one process.
std::atomic<std::uint64_t> temporaryCounter{0};

std::string quotedPath(const fs::path& p) { return "\"" + p.string() + "\""; }

// Creates a new, empty temporary file beside the target; up to 64 names are tried.
File createTemporaryBeside(const fs::path& target, fs::path& temporary) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    temporary = target;
    // Appending to the full target path keeps the file in the same directory, and so normally on
    // the same file system, which a rename needs. For photo.png the name looks like
    // photo.png.4711-0.tmp.
    temporary += "." + formatUInt(currentProcessId()) + "-" + formatUInt(temporaryCounter.fetch_add(1)) + ".tmp";
    int error = 0;
    if (std::optional<File> f = File::tryOpen(temporary, File::Mode::createNew, error)) return std::move(*f);
    // Only a taken name is worth another try; an error such as a missing permission would come
    // back for each of the names.
    if (error != EEXIST)
      throw SystemError(error,
                        "Cannot create a temporary file beside " + quotedPath(target) + systemErrorSuffix(error));
  }
  throw SystemError(EEXIST, "Cannot find a free temporary file name beside " + quotedPath(target) + ".");
}

}  // namespace imaging_local
}  // namespace

void writeImageFile(const fs::path& target, const ImageView& image, const EncodeOptions& options,
                    bool replaceExisting) {
  if (!target.has_filename()) imaging_detail::fail("Cannot write an image to " + imaging_local::quotedPath(target) + ": the path has no file name.");
  // Encoding comes before any file is created, so an image the encoder refuses leaves nothing on
  // disk.
  const std::string bytes = encodeImage(image, options);
  fs::path temporary;
  File file = imaging_local::createTemporaryBeside(target, temporary);
  try {
    file.write(bytes.data(), bytes.size());
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an empty or partial file.
    file.sync();
    file.close();
    const int e = replaceExisting ? renameReplace(temporary, target) : renameNoReplace(temporary, target);
    if (e == EEXIST && !replaceExisting)
      throw SystemError(e, "Cannot write " + imaging_local::quotedPath(target) + ": the file exists" + systemErrorSuffix(e));
    if (e) throw SystemError(e, "Cannot replace " + imaging_local::quotedPath(target) + systemErrorSuffix(e));
  } catch (...) {
    file.close();
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed removal cannot replace the error
    // that is being passed on.
    fs::remove(temporary, ignored);
    throw;
  }
  // The rename is an entry in the directory, which has to be synced itself to survive a crash. A
  // bare file name has an empty parent path, which stands for the current directory.
  syncDirectory(target.has_parent_path() ? target.parent_path() : fs::path("."));
}

// substr cuts at the end of the data, so input shorter than a signature, even empty input, simply
// does not match.
ImageFormat detectImageFormat(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageFormat::png;
  if (starts("\xff\xd8\xff")) return ImageFormat::jpeg;
  // The explicit lengths keep the zero bytes in the signatures; built from the literal alone, the
  // first would end after "II*".
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ImageFormat::tiff;
  // RIFF is also the container of other kinds of files, so the type at byte 8, after the 4-byte
  // length, has to match too.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::webp;
  // Two letters are a weak signature, so this test comes last and asks for 18 bytes: the 14-byte
  // file header and the size field of the header after it.
  if (b.size() >= 18 && starts("BM")) return ImageFormat::bmp;
  return ImageFormat::unknown;
}

namespace {
namespace imaging_local {

[[noreturn]] void unknownFormat() {
  imaging_detail::fail("The data is not an image in a known format (PNG, JPEG, TIFF, WebP or BMP).");
}

}  // namespace imaging_local
}  // namespace

ImageInfo readImageInfo(std::string_view bytes) {
  switch (detectImageFormat(bytes)) {
    case ImageFormat::png: return imaging_detail::pngInfo(bytes);
    case ImageFormat::jpeg: return imaging_detail::jpegInfo(bytes);
    case ImageFormat::tiff: return imaging_detail::tiffInfo(bytes);
    case ImageFormat::webp: return imaging_detail::webpInfo(bytes);
    case ImageFormat::bmp: return imaging_detail::bmpInfo(bytes);
    case ImageFormat::unknown: break;
  }
  imaging_local::unknownFormat();
}

DecodedImage decodeImage(std::string_view bytes, const DecodeOptions& options) {
  switch (detectImageFormat(bytes)) {
    case ImageFormat::png: return imaging_detail::decodePng(bytes, options);
    case ImageFormat::jpeg: return imaging_detail::decodeJpeg(bytes, options);
    case ImageFormat::tiff: return imaging_detail::decodeTiff(bytes, options);
    case ImageFormat::webp: return imaging_detail::decodeWebp(bytes, options);
    case ImageFormat::bmp: return imaging_detail::decodeBmp(bytes, options);
    case ImageFormat::unknown: break;
  }
  imaging_local::unknownFormat();
}

DecodedImage decodeImageFile(const fs::path& path, const DecodeOptions& options) {
  const std::string bytes = readFile(path, std::uint64_t{1} << 30);
  try {
    return decodeImage(bytes, options);
  } catch (const ImageError& e) {
    // Only ImageError is rewritten to name the file; other exceptions pass through unchanged.
    throw ImageError("Cannot read the image " + imaging_local::quotedPath(path) + ": " + e.what());
  }
}

}  // namespace platform
