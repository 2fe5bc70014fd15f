// PNG through libpng. libpng reports errors by longjmp: every function below that calls into libpng
// after setjmp holds only trivially destructible locals, and everything that owns memory lives in the
// callers, so a jump never skips a destructor. Errors are turned into ImageError after the jump.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "platform/imaging_internal.h"
#include "platform/text.h"

namespace platform::imaging_detail {

namespace {
namespace imaging_png_local {

// Error state shared by the callbacks of one libpng structure.
struct PngErrors {
  char message[256] = {};
  bool truncated = false;
  bool outOfMemory = false;
};

void onPngError(png_structp png, png_const_charp text) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  if (errors->message[0] == '\0') copyMessage(errors->message, sizeof errors->message, text);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

struct PngSource {
  PngErrors errors;
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t position = 0;
};

void readFromMemory(png_structp png, png_bytep out, std::size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->size - source->position) {
    source->errors.truncated = true;
    png_error(png, "the data ends early");
  }
  std::memcpy(out, source->data + source->position, count);
  source->position += count;
}

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colorType = 0;
  bool hasTransparency = false;
};

// Owns a read or write structure and its info structure.
template <bool Write>
struct PngHandle {
  png_structp png = nullptr;
  png_infop info = nullptr;
  explicit PngHandle(PngErrors* errors) {
    png = Write ? png_create_write_struct(PNG_LIBPNG_VER_STRING, errors, onPngError, onPngWarning)
                : png_create_read_struct(PNG_LIBPNG_VER_STRING, errors, onPngError, onPngWarning);
    if (png) info = png_create_info_struct(png);
    if (!png || !info) {
      destroy();
      throw std::bad_alloc();
    }
  }
  ~PngHandle() { destroy(); }
  PngHandle(const PngHandle&) = delete;
  PngHandle& operator=(const PngHandle&) = delete;
  void destroy() {
    if (!png) return;
    if constexpr (Write)
      png_destroy_write_struct(&png, &info);
    else
      png_destroy_read_struct(&png, &info, nullptr);
  }
};
using PngReadHandle = PngHandle<false>;
using PngWriteHandle = PngHandle<true>;

bool readPngHeader(PngReadHandle& h, PngSource& source, PngHeader& header) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  png_set_read_fn(h.png, &source, readFromMemory);
  png_set_user_limits(h.png, 0x7fffffffu, 0x7fffffffu);
  png_read_info(h.png, h.info);
  header.width = png_get_image_width(h.png, h.info);
  header.height = png_get_image_height(h.png, h.info);
  header.bitDepth = png_get_bit_depth(h.png, h.info);
  header.colorType = png_get_color_type(h.png, h.info);
  header.hasTransparency = png_get_valid(h.png, h.info, PNG_INFO_tRNS) != 0;
  return true;
}

// Sets the transformations to RGBA with 8 or 16 bits and reads every row.
bool readPngPixels(PngReadHandle& h, const PngHeader& header, bool sixteenBit, png_bytep* rows,
                   std::size_t expectedRowBytes) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  if (header.colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(h.png);
  if (header.colorType == PNG_COLOR_TYPE_GRAY && header.bitDepth < 8) png_set_expand_gray_1_2_4_to_8(h.png);
  if (header.hasTransparency) png_set_tRNS_to_alpha(h.png);
  if (sixteenBit && header.bitDepth < 16) png_set_expand_16(h.png);
  if (!sixteenBit && header.bitDepth == 16) png_set_scale_16(h.png);
  if (header.colorType == PNG_COLOR_TYPE_GRAY || header.colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(h.png);
  if ((header.colorType & PNG_COLOR_MASK_ALPHA) == 0 && !header.hasTransparency)
    png_set_add_alpha(h.png, 0xffff, PNG_FILLER_AFTER);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (sixteenBit) png_set_swap(h.png);
#endif
  png_set_interlace_handling(h.png);
  png_read_update_info(h.png, h.info);
  if (png_get_rowbytes(h.png, h.info) != expectedRowBytes) png_error(h.png, "unexpected row layout");
  png_read_image(h.png, rows);
  png_read_end(h.png, nullptr);
  return true;
}

[[noreturn]] void failRead(const PngErrors& errors) {
  if (errors.truncated) fail("The PNG image is truncated.");
  fail("The PNG image is damaged" + detail(errors.message) + ".");
}

std::uint32_t channelsOf(const PngHeader& header) {
  switch (header.colorType) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    case PNG_COLOR_TYPE_PALETTE: return 3;
    default: return 0;
  }
}

// Deflate turns one byte into at most 1032 (a 258-byte match in two bits), so a file of n bytes
// holds at most n * 1032 bytes of rows. A header declaring more is refused before any pixel memory
// is taken, as the read would end in the same refusal once the data runs out.
void checkPngHolds(const PngHeader& header, std::size_t fileBytes) {
  constexpr std::uint64_t kMaxInflation = 1032;
  const std::uint64_t samples = header.colorType == PNG_COLOR_TYPE_PALETTE ? 1 : channelsOf(header);
  const std::uint64_t pixels = std::uint64_t{header.width} * header.height;  // both below 2^31
  const std::uint64_t rowBits = samples * static_cast<std::uint64_t>(header.bitDepth);
  const std::uint64_t leastRowBytes = pixels / 8 * rowBits;  // ignores filter bytes and row padding
  if (leastRowBytes / kMaxInflation > fileBytes) fail("The PNG image is truncated.");
}

ImageInfo infoOf(const PngHeader& header) {
  ImageInfo info;
  info.format = ImageFormat::png;
  info.width = header.width;
  info.height = header.height;
  info.bitsPerChannel = static_cast<std::uint32_t>(header.bitDepth);
  info.channels = channelsOf(header) + (header.hasTransparency ? 1 : 0);
  return info;
}

// ---- Writing -------------------------------------------------------------------------------------

struct PngSink {
  PngErrors errors;
  std::string bytes;
};

void writeToMemory(png_structp png, png_bytep data, std::size_t count) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    sink->bytes.append(reinterpret_cast<const char*>(data), count);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    sink->errors.outOfMemory = true;
    png_error(png, "out of memory");
  }
}

void flushMemory(png_structp) {}

struct PngWriteJob {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 8;
  int colorType = PNG_COLOR_TYPE_RGB;
  bool bgr = false;
  int compressionLevel = -1;
  png_uint_32 pixelsPerMeter = 0;
  const std::string* xmpChunk = nullptr;  // data of the iTXt chunk, or empty
  png_bytep* rows = nullptr;
};

bool writePng(PngWriteHandle& h, PngSink& sink, const PngWriteJob& job) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  png_set_write_fn(h.png, &sink, writeToMemory, flushMemory);
  png_set_IHDR(h.png, h.info, job.width, job.height, job.bitDepth, job.colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (job.compressionLevel >= 0) png_set_compression_level(h.png, job.compressionLevel);
  // Signature and IHDR first, so that the XMP chunk comes right after IHDR.
  png_write_info_before_PLTE(h.png, h.info);
  if (!job.xmpChunk->empty()) {
    png_write_chunk(h.png, reinterpret_cast<png_const_bytep>("iTXt"),
                    reinterpret_cast<png_const_bytep>(job.xmpChunk->data()), job.xmpChunk->size());
  }
  if (job.pixelsPerMeter) png_set_pHYs(h.png, h.info, job.pixelsPerMeter, job.pixelsPerMeter, PNG_RESOLUTION_METER);
  png_write_info(h.png, h.info);
  if (job.bgr) png_set_bgr(h.png);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (job.bitDepth == 16) png_set_swap(h.png);
#endif
  png_write_image(h.png, job.rows);
  png_write_end(h.png, nullptr);
  return true;
}

}  // namespace imaging_png_local
}  // namespace

namespace {
namespace imaging_png_local {

// The source, the read structure and the header of one PNG.
struct PngDecoder {
  PngSource source;
  PngReadHandle handle{&source.errors};
  PngHeader header;
  explicit PngDecoder(std::string_view bytes) {
    source.data = bytes.data();
    source.size = bytes.size();
    if (!readPngHeader(handle, source, header)) failRead(source.errors);
  }
};

}  // namespace imaging_png_local
}  // namespace

ImageInfo pngInfo(std::string_view bytes) { return imaging_png_local::infoOf(imaging_png_local::PngDecoder(bytes).header); }

DecodedImage decodePng(std::string_view bytes, const DecodeOptions& options) {
  imaging_png_local::PngDecoder decoder(bytes);
  imaging_png_local::PngSource& source = decoder.source;
  const imaging_png_local::PngHeader& header = decoder.header;
  imaging_png_local::PngReadHandle& handle = decoder.handle;
  checkDecodeSize(ImageFormat::png, header.width, header.height, options);
  imaging_png_local::checkPngHolds(header, bytes.size());
  DecodedImage image = makeDecoded(ImageFormat::png, header.width, header.height, options.sixteenBit);
  const std::size_t rowBytes = std::size_t{header.width} * (options.sixteenBit ? 8 : 4);
  std::vector<png_bytep> rows(header.height);
  for (std::uint32_t y = 0; y < header.height; ++y) rows[y] = image.pixels.data() + rowBytes * y;
  if (!imaging_png_local::readPngPixels(handle, header, options.sixteenBit, rows.data(), rowBytes)) imaging_png_local::failRead(source.errors);
  return image;
}

namespace {
namespace imaging_png_local {

struct PngLayout {
  int colorType;
  int bitDepth;
  bool bgr;  // stored blue first
};

PngLayout pngLayoutOf(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::gray8: return {PNG_COLOR_TYPE_GRAY, 8, false};
    case PixelLayout::rgb8: return {PNG_COLOR_TYPE_RGB, 8, false};
    case PixelLayout::bgr8: return {PNG_COLOR_TYPE_RGB, 8, true};
    case PixelLayout::rgba8: return {PNG_COLOR_TYPE_RGB_ALPHA, 8, false};
    case PixelLayout::bgra8: return {PNG_COLOR_TYPE_RGB_ALPHA, 8, true};
    case PixelLayout::gray16: return {PNG_COLOR_TYPE_GRAY, 16, false};
    case PixelLayout::rgb16: return {PNG_COLOR_TYPE_RGB, 16, false};
    case PixelLayout::rgba16: return {PNG_COLOR_TYPE_RGB_ALPHA, 16, false};
  }
  return {PNG_COLOR_TYPE_RGB_ALPHA, 8, false};
}

}  // namespace imaging_png_local
}  // namespace

std::string encodePng(const ImageView& image, const EncodeOptions& options) {
  const std::size_t rowBytes = checkedRowBytes(image);
  if (image.width > 0x7fffffffu || image.height > 0x7fffffffu)
    fail("Cannot encode a PNG image wider or taller than 2,147,483,647 pixels.");
  if (options.pngCompressionLevel > 9 || options.pngCompressionLevel < -1)
    fail("The PNG compression level must be -1 or 0 to 9.");

  imaging_png_local::PngWriteJob job;
  job.width = image.width;
  job.height = image.height;
  const imaging_png_local::PngLayout layout = imaging_png_local::pngLayoutOf(image.layout);
  job.colorType = layout.colorType;
  job.bitDepth = layout.bitDepth;
  job.bgr = layout.bgr;
  job.compressionLevel = options.pngCompressionLevel;
  // Dots per inch to pixels per metre, rounded (96 dpi is 3780).
  job.pixelsPerMeter = static_cast<png_uint_32>((std::uint64_t{options.dotsPerInch} * 10000 + 127) / 254);

  // iTXt: keyword, NUL, compression flag 0, method 0, empty language tag and translated keyword, text.
  std::string xmpChunk;
  if (!options.xmpPacket.empty()) {
    static constexpr char kHead[] = "XML:com.adobe.xmp\0\0\0\0";
    xmpChunk.assign(kHead, sizeof kHead);  // the array's own terminating NUL ends the translated keyword
    xmpChunk += options.xmpPacket;
    if (xmpChunk.size() > 0x7fffffffu) fail("The XMP packet is too large for a PNG chunk.");
  }
  job.xmpChunk = &xmpChunk;

  std::vector<png_bytep> rows = rowPointers<png_bytep>(image, rowBytes);  // libpng copies rows before transforms
  job.rows = rows.data();

  imaging_png_local::PngSink sink;
  imaging_png_local::PngWriteHandle handle(&sink.errors);
  if (!imaging_png_local::writePng(handle, sink, job)) {
    if (sink.errors.outOfMemory) throw std::bad_alloc();
    fail("The PNG encoder failed" + detail(sink.errors.message) + ".");
  }
  return std::move(sink.bytes);
}

}  // namespace platform::imaging_detail
