// JPEG through libjpeg-turbo. Its error exit jumps back with longjmp: the functions that set the jump
// point hold only trivially destructible locals; buffers are owned by their callers.

#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/imaging_internal.h"
#include "platform/text.h"

namespace platform::imaging_detail {

namespace {
namespace imaging_jpeg_local {

// libjpeg calls the error functions with only its own struct, so the jump point and message travel
// in the same object as the manager.
struct JpegErrors {
  // Must stay the first member: the callbacks get a pointer to the manager and cast it to
  // JpegErrors.
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  bool truncated = false;
};

void onJpegErrorExit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  // The first message wins, so later errors on the same object do not replace it.
  if (errors->message[0] == '\0') info->err->format_message(info, errors->message);
  // Lands in the setjmp of the function now running, which then returns false. Each function that
  // calls into libjpeg and can fail therefore has to set the jump point itself, as one left by a
  // returned function is invalid.
  std::longjmp(errors->jump, 1);
}

// Warnings are silent, except the ones for data that ends early (the file, or the coded data of a
// scan before its next marker): a truncated file is an error here, not a picture with a grey part.
void onJpegMessage(j_common_ptr info, int level) {
  if (level == -1 && (info->err->msg_code == JWRN_JPEG_EOF || info->err->msg_code == JWRN_HIT_MARKER)) {
    // Set before the call below, which does not return; failRead uses the flag to choose its
    // message.
    reinterpret_cast<JpegErrors*>(info->err)->truncated = true;
    onJpegErrorExit(info);
  }
}

// Replaces the library default, which prints to stderr.
void onJpegOutput(j_common_ptr) {}

void installErrors(JpegErrors& errors) {
  // Fills the whole manager with defaults, so the three overrides have to come after it.
  jpeg_std_error(&errors.manager);
  errors.manager.error_exit = onJpegErrorExit;
  errors.manager.emit_message = onJpegMessage;
  errors.manager.output_message = onJpegOutput;
}

struct JpegReader {
  JpegErrors errors;
  jpeg_decompress_struct info{};
  JpegReader() {
    installErrors(errors);
    // Has to be set before jpeg_create_decompress, which keeps this pointer and reports its own
    // failures through it. It points into this object, hence no copying.
    info.err = &errors.manager;
  }
  ~JpegReader() { jpeg_destroy_decompress(&info); }  // safe before creation: no memory manager yet
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
};

struct JpegHeader {
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  int components = 0;
  bool cmyk = false;
  bool adobeInverted = false;
  // Arithmetic coding can spend less than one bit on a block, so decodeJpeg skips its length test
  // for such files.
  bool arithmetic = false;
  std::uint64_t blocks = 0;  // 8 x 8 blocks of all components together
};

// Leaves the reader ready for scaleJpeg and then readJpegPixels, in that order. The source keeps a
// pointer into bytes without copying, so bytes must stay alive until the last of these calls.
bool readJpegHeader(JpegReader& r, std::string_view bytes, JpegHeader& header) {
  if (setjmp(r.errors.jump)) return false;
  jpeg_create_decompress(&r.info);
  jpeg_mem_src(&r.info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  // TRUE makes a file that holds only tables an error.
  if (jpeg_read_header(&r.info, TRUE) != JPEG_HEADER_OK) ERREXIT(&r.info, JERR_NO_IMAGE);
  header.width = r.info.image_width;
  header.height = r.info.image_height;
  header.components = r.info.num_components;
  header.cmyk = r.info.jpeg_color_space == JCS_CMYK || r.info.jpeg_color_space == JCS_YCCK;
  header.adobeInverted = r.info.saw_Adobe_marker != 0;
  header.arithmetic = r.info.arith_code != 0;
  // Subsampled components count fewer blocks: a 16 x 16 image with halved chroma has 4 + 1 + 1 =
  // 6. The product is taken in 64 bits so that it cannot wrap.
  for (int c = 0; c < r.info.num_components; ++c)
    header.blocks += std::uint64_t{r.info.comp_info[c].width_in_blocks} * r.info.comp_info[c].height_in_blocks;
  return true;
}

// Chooses the decoded size: 1/8, 1/4 or 1/2 of the image when that still covers the shown size.
bool scaleJpeg(JpegReader& r, const JpegHeader& header, std::uint32_t shownWidth, std::uint32_t shownHeight,
               JDIMENSION& width, JDIMENSION& height) {
  if (setjmp(r.errors.jump)) return false;
  // libjpeg does not convert CMYK to RGB, so such images come out as raw CMYK and decodeJpeg
  // converts them in place. Both choices give 4 bytes per pixel, so one buffer layout serves both.
  r.info.out_color_space = header.cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  r.info.scale_num = 1;
  r.info.scale_denom = 1;
  // A shown size with a zero side means full size.
  if (shownWidth != 0 && shownHeight != 0) {
    // The strongest reduction is tried first. For 4000 x 3000 shown at 900 x 700, 1/8 gives 500 x
    // 375 and is too small, while 1/4 gives 1000 x 750 and is taken.
    for (unsigned denominator : {8u, 4u, 2u}) {
      if (header.width / denominator >= shownWidth && header.height / denominator >= shownHeight) {
        r.info.scale_denom = denominator;
        break;
      }
    }
  }
  // Computes the output size without starting to decode, so the caller can check limits and
  // allocate first. The library rounds up: a width of 1001 at 1/8 becomes 126.
  jpeg_calc_output_dimensions(&r.info);
  width = r.info.output_width;
  height = r.info.output_height;
  return true;
}

// rows must hold height pointers, each to width * 4 writable bytes.
bool readJpegPixels(JpegReader& r, JDIMENSION width, JDIMENSION height, JSAMPROW* rows) {
  if (setjmp(r.errors.jump)) return false;
  jpeg_start_decompress(&r.info);
  // The rows were allocated for the size scaleJpeg reported; any difference would write outside
  // them, so it ends in the error exit before the first row.
  if (r.info.output_width != width || r.info.output_height != height || r.info.output_components != 4)
    ERREXIT(&r.info, JERR_BAD_DCTSIZE);
  while (r.info.output_scanline < r.info.output_height) {
    const JDIMENSION done = r.info.output_scanline;
    // One call may deliver fewer rows than asked for, hence the loop. Zero rows would make it spin
    // forever, so that is an error.
    if (jpeg_read_scanlines(&r.info, rows + done, r.info.output_height - done) == 0) ERREXIT(&r.info, JERR_INPUT_EMPTY);
  }
  // Reads on to the end marker, so a file cut after its last row can still fail here as truncated.
  jpeg_finish_decompress(&r.info);
  return true;
}

[[noreturn]] void failRead(const JpegErrors& errors) {
  // Tested first because a truncated file has a library message as well.
  if (errors.truncated) fail("The JPEG image is truncated.");
  fail("The JPEG image is damaged" + detail(errors.message) + ".");
}

// ---- Writing -------------------------------------------------------------------------------------

struct JpegWriter {
  JpegErrors errors;
  jpeg_compress_struct info{};
  // Starting from null makes jpeg_mem_dest allocate the buffer itself, with malloc, which is why
  // std::free releases it.
  unsigned char* buffer = nullptr;  // from jpeg_mem_dest, freed here
  unsigned long size = 0;
  JpegWriter() {
    installErrors(errors);
    info.err = &errors.manager;
  }
  ~JpegWriter() {
    jpeg_destroy_compress(&info);
    std::free(buffer);
  }
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;
};

struct JpegWriteJob {
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  int components = 3;
  J_COLOR_SPACE colorSpace = JCS_EXT_RGB;
  int quality = 95;
  std::uint32_t dotsPerInch = 96;
  // Must not be null, since writeJpeg dereferences it unconditionally. Like rows, it is borrowed
  // and has to outlive the call.
  const std::string* xmpSegment = nullptr;  // data of the APP1 segment, or empty
  JSAMPROW* rows = nullptr;
};

bool writeJpeg(JpegWriter& w, const JpegWriteJob& job) {
  if (setjmp(w.errors.jump)) return false;
  jpeg_create_compress(&w.info);
  jpeg_mem_dest(&w.info, &w.buffer, &w.size);
  w.info.image_width = job.width;
  w.info.image_height = job.height;
  w.info.input_components = job.components;
  w.info.in_color_space = job.colorSpace;
  // Picks its settings from in_color_space, so the input fields come first; it also resets quality
  // and density, so those follow.
  jpeg_set_defaults(&w.info);
  jpeg_set_quality(&w.info, job.quality, TRUE);
  // Zero keeps the library's default density, which states no unit. The casts lose nothing because
  // encodeJpeg refuses values above 65535.
  if (job.dotsPerInch) {
    w.info.density_unit = 1;
    w.info.X_density = static_cast<UINT16>(job.dotsPerInch);
    w.info.Y_density = static_cast<UINT16>(job.dotsPerInch);
  }
  jpeg_start_compress(&w.info, TRUE);  // writes SOI and the JFIF APP0 segment
  // Markers can be written only between jpeg_start_compress and the first scanline.
  if (!job.xmpSegment->empty()) {
    jpeg_write_marker(&w.info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(job.xmpSegment->data()),
                      static_cast<unsigned int>(job.xmpSegment->size()));
  }
  while (w.info.next_scanline < w.info.image_height) {
    const JDIMENSION done = w.info.next_scanline;
    if (jpeg_write_scanlines(&w.info, job.rows + done, w.info.image_height - done) == 0)
      ERREXIT(&w.info, JERR_CANT_SUSPEND);
  }
  // Flushes the remaining data; buffer and size describe the complete file only after this.
  jpeg_finish_compress(&w.info);
  return true;
}

}  // namespace imaging_jpeg_local
}  // namespace

// Reads the header only. channels is the count stored in the file, such as 1 for gray or 4 for
// CMYK, although decodeJpeg returns RGBA for both.
ImageInfo jpegInfo(std::string_view bytes) {
  imaging_jpeg_local::JpegReader reader;
  imaging_jpeg_local::JpegHeader header;
  if (!imaging_jpeg_local::readJpegHeader(reader, bytes, header)) imaging_jpeg_local::failRead(reader.errors);
  ImageInfo info;
  info.format = ImageFormat::jpeg;
  info.width = header.width;
  info.height = header.height;
  info.bitsPerChannel = 8;
  info.channels = static_cast<std::uint32_t>(header.components);
  return info;
}

DecodedImage decodeJpeg(std::string_view bytes, const DecodeOptions& options) {
  imaging_jpeg_local::JpegReader reader;
  imaging_jpeg_local::JpegHeader header;
  if (!imaging_jpeg_local::readJpegHeader(reader, bytes, header)) imaging_jpeg_local::failRead(reader.errors);
  // Huffman-coded data takes at least one bit for every block of every component (its DC code, in
  // sequential and progressive files alike): a file too short for that is cut, whatever size its
  // header declares, and is refused before any pixel memory is taken.
  if (!header.arithmetic && header.blocks > std::uint64_t{bytes.size()} * 8) fail("The JPEG image is truncated.");
  JDIMENSION width = 0, height = 0;
  // Scaling comes before the size check, so the limits apply to the reduced size and a huge image
  // can pass when shown small.
  if (!imaging_jpeg_local::scaleJpeg(reader, header, options.shownWidth, options.shownHeight, width, height)) imaging_jpeg_local::failRead(reader.errors);
  checkDecodeSize(ImageFormat::jpeg, width, height, options);
  DecodedImage image = makeDecoded(ImageFormat::jpeg, width, height, false);
  const std::size_t rowBytes = std::size_t{width} * 4;
  std::vector<JSAMPROW> rows(height);
  // These pointers lead into image.pixels, which must not be resized until decoding is done.
  for (JDIMENSION y = 0; y < height; ++y) rows[y] = image.pixels.data() + rowBytes * y;
  if (!imaging_jpeg_local::readJpegPixels(reader, width, height, rows.data())) imaging_jpeg_local::failRead(reader.errors);
  if (header.cmyk) {
    // Adobe writes CMYK inverted (0 is full ink); others write it plainly.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      std::uint8_t* p = &image.pixels[i];
      unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      // Brings both conventions to 255 meaning no ink, so each color is its value times k over
      // 255, rounded. Stored inverted, c = 200 and k = 128 give (25600 + 127) / 255 = 100 for red.
      if (!header.adobeInverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      p[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
      p[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
      p[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
      p[3] = 255;
    }
  }
  // Comes last because the CMYK loop works on 8-bit pixels.
  widenIfAsked(image, options);
  return image;
}

std::string encodeJpeg(const ImageView& image, const EncodeOptions& options) {
  const std::size_t rowBytes = checkedRowBytes(image);
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    fail("Cannot encode a JPEG image wider or taller than 65,500 pixels.");
  // Written as a negated range so that NaN is refused too.
  if (!(options.jpegQuality > 0.0f && options.jpegQuality <= 1.0f))
    fail("The JPEG quality must lie above 0 and at most 1.");
  if (options.dotsPerInch > 65535) fail("The JPEG resolution must be at most 65,535 dots per inch.");

  imaging_jpeg_local::JpegWriteJob job;
  job.width = image.width;
  job.height = image.height;
  switch (image.layout) {
    case PixelLayout::gray8: job.colorSpace = JCS_GRAYSCALE; break;
    case PixelLayout::rgb8: job.colorSpace = JCS_EXT_RGB; break;
    case PixelLayout::bgr8: job.colorSpace = JCS_EXT_BGR; break;
    case PixelLayout::rgba8: job.colorSpace = JCS_EXT_RGBX; break;  // alpha is dropped
    case PixelLayout::bgra8: job.colorSpace = JCS_EXT_BGRX; break;
    case PixelLayout::gray16:
    case PixelLayout::rgb16:
    case PixelLayout::rgba16: fail("JPEG images hold 8 bits per channel; a 16-bit image cannot be written as JPEG.");
  }
  // Four-byte layouts count 4 components, matching the RGBX and BGRX color spaces, whose fourth
  // byte the library ignores.
  job.components = static_cast<int>(bytesPerPixel(image.layout));
  job.quality = static_cast<int>(options.jpegQuality * 100.0f + 0.5f);
  // A quality of 0.004 rounds to 0 above, below the library's range of 1 to 100.
  if (job.quality < 1) job.quality = 1;
  job.dotsPerInch = options.dotsPerInch;

  // APP1: the XMP namespace with its terminating NUL, then the packet.
  std::string xmpSegment;
  if (!options.xmpPacket.empty()) {
    static constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";
    // sizeof counts the NUL, so the prefix is 29 bytes. A segment's 16-bit length includes its own
    // 2 bytes, leaving 65533, and 65533 - 29 = 65504 for the packet.
    xmpSegment.assign(kXmpId, sizeof kXmpId);
    xmpSegment += options.xmpPacket;
    if (xmpSegment.size() > 65533) fail("The XMP packet is too large for a JPEG segment (at most 65,504 bytes).");
  }
  job.xmpSegment = &xmpSegment;

  std::vector<JSAMPROW> rows = rowPointers<JSAMPROW>(image, rowBytes);  // the compressor only reads them
  job.rows = rows.data();

  imaging_jpeg_local::JpegWriter writer;
  if (!imaging_jpeg_local::writeJpeg(writer, job)) fail("The JPEG encoder failed" + detail(writer.errors.message) + ".");
  // Copies the bytes out before the writer's destructor frees the buffer.
  return std::string(reinterpret_cast<const char*>(writer.buffer), writer.size);
}

}  // namespace platform::imaging_detail
