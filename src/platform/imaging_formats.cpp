// The read-only containers: TIFF (libtiff), WebP (libwebp) and BMP (read here). Each gives 8-bit RGBA.

#include <tiffio.h>
#include <webp/decode.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/checked.h"
#include "platform/half_float.h"
#include "platform/imaging_internal.h"
#include "platform/text.h"

namespace platform::imaging_detail {

// ---- TIFF ----------------------------------------------------------------------------------------

namespace {
namespace imaging_formats_local {

// The input as libtiff sees it: a read-only file in memory with a current position. The callbacks
// get it as their handle and the error handler as its user data, so its address must stay the same
// while the TIFF is open. message holds the first error reported.
struct TiffSource {
  const char* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  char message[256] = {};
};

// Gives what is left when more is asked for, and 0 at or past the end, which the library sees as a
// short read.
tmsize_t tiffRead(thandle_t handle, void* out, tmsize_t count) {
  auto* s = static_cast<TiffSource*>(handle);
  if (count <= 0 || s->position >= s->size) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), s->size - s->position);
  std::memcpy(out, s->data + s->position, n);
  s->position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }

// A position past the end is accepted, as with ordinary files; the next tiffRead then returns 0.
// Only an unknown whence or a sum that overflows is refused.
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<TiffSource*>(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR)
    base = s->position;
  else if (whence == SEEK_END)
    base = s->size;
  else if (whence != SEEK_SET)
    return static_cast<toff_t>(-1);
  std::uint64_t target = 0;
  if (!checkedAdd<std::uint64_t>(base, offset, target)) return static_cast<toff_t>(-1);
  s->position = target;
  return target;
}

int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffSource*>(handle)->size; }
// Hands the library the caller's bytes as if they were a mapped file, so it can read them in
// place. Nothing is copied, so tiffUnmap has nothing to release and the bytes must outlive the
// TiffFile.
int tiffMap(thandle_t handle, void** base, toff_t* size) {
  auto* s = static_cast<TiffSource*>(handle);
  *base = const_cast<char*>(s->data);
  *size = s->size;
  return 1;
}
void tiffUnmap(thandle_t, void*, toff_t) {}

int tiffError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* s = static_cast<TiffSource*>(user);
  // Keeps the first message only: later ones tend to be consequences of the first failure and
  // would hide its cause. failHere searches this text to choose between "truncated" and "damaged".
  if (s->message[0] == '\0') {
    char text[200];
    std::vsnprintf(text, sizeof text, format, args);  // the library's own message text
    std::string full = module && module[0] ? std::string(module) + ": " + text : std::string(text);
    copyMessage(s->message, sizeof s->message, full.c_str());
  }
  return 1;  // handled: nothing reaches the process-wide handler
}

int tiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Owns the open TIFF together with the source it reads from. Copying is forbidden because the
// library holds the address of source_, and a copy would also close the same TIFF twice.
class TiffFile {
 public:
  explicit TiffFile(std::string_view bytes) {
    source_.data = bytes.data();
    source_.size = bytes.size();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &source_);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, &source_);
    // Limits a single allocation inside the library to 256 MiB, so a damaged count or size in a
    // tag cannot make it ask for more at once.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t{256} << 20);
    tiff_ = TIFFClientOpenExt("image", "r", &source_, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                              tiffUnmap, options);
    // The options are needed only during the open call; freeing them before the test covers
    // failure and success alike.
    TIFFOpenOptionsFree(options);
    // A constructor that throws gets no destructor call, which is fine here because there is no
    // open TIFF to close.
    if (!tiff_) failHere();
  }
  ~TiffFile() {
    if (tiff_) TIFFClose(tiff_);
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  TIFF* get() const { return tiff_; }
  // Turns the library's first message into an ImageError. It also serves checks made here for
  // which the library reported nothing; the text in brackets is then left out.
  [[noreturn]] void failHere() const {
    const std::string_view m = source_.message;
    if (m.find("end of file") != std::string_view::npos || m.find("Read error") != std::string_view::npos ||
        m.find("past end") != std::string_view::npos)
      fail("The TIFF image is truncated" + detail(source_.message) + ".");
    fail("The TIFF image is damaged" + detail(source_.message) + ".");
  }

 private:
  TiffSource source_;
  TIFF* tiff_ = nullptr;
};

// Width and height have no default, so a file without them is refused. Bits and samples fall back
// to the standard's default of 1. The variable types must match the tags exactly, because
// TIFFGetField writes through untyped variable arguments.
ImageInfo tiffInfoOf(const TiffFile& file) {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 1, samples = 1;
  if (!TIFFGetField(file.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(file.get(), TIFFTAG_IMAGELENGTH, &height))
    file.failHere();
  TIFFGetFieldDefaulted(file.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(file.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  ImageInfo info;
  info.format = ImageFormat::tiff;
  info.width = width;
  info.height = height;
  info.bitsPerChannel = bits;
  info.channels = samples;
  return info;
}

// The most an image's coded bytes can grow to when they are decoded, by compression: packed runs
// give at most 128 bytes for 2; LZW, Deflate and JPEG stay below 1,500 for 1 (Deflate's bound is
// 1,032, LZW's about 1,400, baseline JPEG's 512 for one bit a block); no other supported coder gets
// beyond 32,768 for 1 (a Zstandard block of one repeated byte).
std::uint64_t greatestExpansion(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_JPEG: return 1500;
    default: return 32768;
  }
}

// Every strip or tile the image names must lie inside the file, and together they must be able to
// hold the image's pixels: a small file that declares a huge image is refused as truncated before any
// pixel memory is taken.
void checkTiffData(const TiffFile& file, std::uint64_t fileSize) {
  TIFF* tiff = file.get();
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const std::uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  if (count == 0) fail("The TIFF image is damaged (it has no strips or tiles).");
  std::uint64_t coded = 0;
  // Each range is checked before it counts towards the sum, so lengths that point outside the file
  // cannot make the coded data look large enough.
  for (std::uint32_t i = 0; i < count; ++i) {
    int error = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, i, &error);
    const std::uint64_t length = TIFFGetStrileByteCountWithErr(tiff, i, &error);
    if (error || !rangeFits(offset, length, fileSize)) fail("The TIFF image is truncated.");
    coded += length;
  }
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  // A coder that this build of the library lacks is reported by its number here, rather than as a
  // damaged image later.
  if (!TIFFIsCODECConfigured(compression))
    fail("The TIFF image uses a compression that is not supported (" + formatUInt(compression) + ").");
  const std::uint64_t expansion = greatestExpansion(compression);
  std::uint64_t raw = 0;
  if (tiled) {
    // Tiles at the right and bottom edges are stored in full size, so the padding counts as well:
    // a 100 x 100 image in 64 x 64 tiles has 4 tiles and 16,384 pixels of data, not 10,000.
    raw = static_cast<std::uint64_t>(TIFFTileSize64(tiff)) * count;  // tiles are stored whole
  } else {
    std::uint32_t height = 0;
    std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    // With separate planes a scanline holds one sample per pixel, so the height is multiplied by
    // the number of planes. With interleaved samples the scanline already contains them all.
    raw = static_cast<std::uint64_t>(TIFFScanlineSize64(tiff)) * height * (planar == PLANARCONFIG_SEPARATE ? samples : 1);
  }
  // A 1000 x 1000 RGB image with 8 bits a sample needs 3,000,000 bytes. Uncompressed, that many
  // must be present; with Deflate, 2,000 bytes are enough to pass, since 2,000 * 1,500 reaches the
  // same number. The test rules out the impossible, and later reads still find data that is cut.
  if (coded * expansion < raw) fail("The TIFF image is truncated.");
}

// A TIFF with floating-point samples, read as they are into float RGBA: grey (with alpha) or RGB
// (with alpha), 32-bit or 16-bit floats, pixels interleaved, in strips or tiles.
DecodedImage decodeTiffFloats(const TiffFile& file, const ImageInfo& info) {
  TIFF* tiff = file.get();
  std::uint16_t planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  const std::uint32_t samples = info.channels, bits = info.bitsPerChannel;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && (samples == 1 || samples == 2);
  const bool rgb = photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4);
  // The code below handles just these layouts. Bits and samples set how far `in` moves for each
  // pixel, so any other combination has to be stopped here.
  if ((bits != 32 && bits != 16) || planar != PLANARCONFIG_CONTIG || (!grey && !rgb))
    fail("The TIFF image uses a floating-point layout that cannot be read (" + formatUInt(samples) + " samples of " +
         formatUInt(bits) + " bits).");
  DecodedImage image = makeDecoded(ImageFormat::tiff, info.width, info.height, true);
  // makeDecoded gave 8 bytes a pixel for 16-bit RGBA; twice that is the 16 bytes of four floats. A
  // 10 x 10 image goes from 800 to 1,600 bytes.
  image.pixels.resize(image.pixels.size() * 2);  // four floats a pixel
  image.bitsPerChannel = 32;
  auto* out = reinterpret_cast<float*>(image.pixels.data());
  // Reads one sample as a float. The library has already put the bytes into the machine's order,
  // so copying them is enough; memcpy avoids reading the byte buffer through a pointer of another
  // type.
  auto sample = [&](const std::uint8_t* p) {
    if (bits == 32) {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    return halfToFloat(h);
  };
  const std::size_t step = bits / 8;
  // Pixels [x0, x0 + count) of row y, from interleaved samples at `in`.
  auto place = [&](const std::uint8_t* in, std::uint32_t x0, std::uint32_t y, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i, in += step * samples) {
      // The index is computed in size_t, because y * width can exceed 32 bits. Each pixel takes 4
      // floats, whatever number of samples was stored.
      float* px = out + (static_cast<std::size_t>(y) * info.width + x0 + i) * 4;
      if (grey) {
        // Grey is repeated in all three colours. A missing alpha sample becomes 1.0, which is
        // opaque in float samples.
        px[0] = px[1] = px[2] = sample(in);
        px[3] = samples == 2 ? sample(in + step) : 1.0f;
      } else {
        for (std::uint32_t c = 0; c < 3; ++c) px[c] = sample(in + c * step);
        px[3] = samples == 4 ? sample(in + 3 * step) : 1.0f;
      }
    }
  };
  if (TIFFIsTiled(tiff)) {
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tileHeight);
    // A tile side of 0 would keep the loops below from ever advancing.
    if (tileWidth == 0 || tileHeight == 0) file.failHere();
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize64(tiff)));
    const std::size_t tileRow = static_cast<std::size_t>(tileWidth) * samples * step;
    // place trusts its input pointer, so the buffer must hold tileHeight full rows of the layout
    // computed here before any tile is read into it.
    if (tile.size() < tileRow * tileHeight) file.failHere();
    for (std::uint32_t ty = 0; ty < info.height; ty += tileHeight) {
      for (std::uint32_t tx = 0; tx < info.width; tx += tileWidth) {
        if (TIFFReadTile(tiff, tile.data(), tx, ty, 0, 0) < 0) file.failHere();
        // Tiles reach beyond the image at its right and bottom edges, and only the part inside is
        // copied. At width 100 with 64-pixel tiles, the second tile starts at x = 64 and gives
        // min(64, 36) = 36 pixels, while its rows in the buffer are still 64 pixels apart.
        for (std::uint32_t y = ty; y < std::min(info.height, ty + tileHeight); ++y)
          place(tile.data() + (y - ty) * tileRow, tx, y, std::min(tileWidth, info.width - tx));
      }
    }
  } else {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize64(tiff)));
    if (row.size() < static_cast<std::size_t>(info.width) * samples * step) file.failHere();
    // Rows are read strictly in ascending order, since the library cannot jump freely between rows
    // of a compressed strip.
    for (std::uint32_t y = 0; y < info.height; ++y) {
      if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) file.failHere();
      place(row.data(), 0, y, info.width);
    }
  }
  return image;
}

}  // namespace imaging_formats_local
}  // namespace

ImageInfo tiffInfo(std::string_view bytes) {
  imaging_formats_local::TiffFile file(bytes);
  return imaging_formats_local::tiffInfoOf(file);
}

// The order matters: the declared size is checked against the limits, then the stored data against
// the declared size, and only then is pixel memory taken. Float samples leave for their own path
// when the caller asked for them; every other layout goes through the library's RGBA conversion.
DecodedImage decodeTiff(std::string_view bytes, const DecodeOptions& options) {
  imaging_formats_local::TiffFile file(bytes);
  const ImageInfo info = imaging_formats_local::tiffInfoOf(file);
  checkDecodeSize(ImageFormat::tiff, info.width, info.height, options);
  imaging_formats_local::checkTiffData(file, bytes.size());
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(file.get(), TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  if (sampleFormat == SAMPLEFORMAT_IEEEFP && options.floatSamples) return imaging_formats_local::decodeTiffFloats(file, info);
  // The library writes its reason into this buffer and expects room for 1024 characters.
  char why[1024] = {};
  if (!TIFFRGBAImageOK(file.get(), why)) fail("The TIFF image uses a layout that cannot be read" + detail(why) + ".");
  DecodedImage image = makeDecoded(ImageFormat::tiff, info.width, info.height, false);
  // The library packs each pixel into 32 bits with red in the low byte: in little-endian memory that is
  // red, green, blue, alpha already, so it fills the result directly.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "TIFF pixels are read in little-endian order");
  auto* raster = reinterpret_cast<std::uint32_t*>(image.pixels.data());
  // The orientation argument asks for the top row first, where the library's simpler call starts
  // at the bottom. The final 1 makes it stop at the first error, so a damaged image fails instead
  // of coming back partly filled.
  if (!TIFFReadRGBAImageOriented(file.get(), info.width, info.height, raster, ORIENTATION_TOPLEFT, 1)) file.failHere();
  // The library gives colour multiplied by alpha; the result holds straight colour.
  std::uint16_t extraCount = 0;
  // The library sets this to its own array, which is valid while the file is open and must not be
  // freed here.
  std::uint16_t* extraTypes = nullptr;
  const bool hasAlpha = TIFFGetField(file.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) && extraCount > 0 &&
                        (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA);
  if (hasAlpha) {
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      const std::uint32_t a = image.pixels[i + 3];
      // Alpha 255 needs no change, and alpha 0 has no colour to recover and would divide by zero.
      if (a == 0 || a == 255) continue;
      // Divides by alpha with rounding: a stored 64 at alpha 128 gives (64 * 255 + 64) / 128 =
      // 128. A damaged file can hold a colour above its alpha, such as 200 at alpha 100, which
      // gives 510 and is held at 255.
      for (std::size_t k = 0; k < 3; ++k)
        image.pixels[i + k] =
            static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (image.pixels[i + k] * 255u + a / 2) / a));
    }
  }
  widenIfAsked(image, options);
  return image;
}

// ---- WebP ----------------------------------------------------------------------------------------

namespace {
namespace imaging_formats_local {

// Running out of memory says nothing about the file, so it is thrown as bad_alloc, while the other
// statuses become an ImageError.
[[noreturn]] void failWebp(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA: fail("The WebP image is truncated.");
    case VP8_STATUS_UNSUPPORTED_FEATURE: fail("The WebP image uses a feature that is not supported (animation).");
    case VP8_STATUS_OUT_OF_MEMORY: throw std::bad_alloc();
    default: fail("The WebP image is damaged (status " + formatInt(status) + ").");
  }
}

}  // namespace imaging_formats_local
}  // namespace

// Reads the features from the start of the data without decoding pixels. decodeWebp takes its size
// from here, so both functions refuse the same headers with the same messages.
ImageInfo webpInfo(std::string_view bytes) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status =
      WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features);
  if (status != VP8_STATUS_OK) imaging_formats_local::failWebp(status);
  ImageInfo info;
  info.format = ImageFormat::webp;
  info.width = static_cast<std::uint32_t>(features.width);
  info.height = static_cast<std::uint32_t>(features.height);
  info.bitsPerChannel = 8;
  info.channels = features.has_alpha ? 4 : 3;
  return info;
}

DecodedImage decodeWebp(std::string_view bytes, const DecodeOptions& options) {
  const ImageInfo info = webpInfo(bytes);
  checkDecodeSize(ImageFormat::webp, info.width, info.height, options);
  // The canvas size is told by the first header alone, and a lossless image may take next to no
  // bytes, so the file's size bounds nothing. The library reads the image's own headers before it
  // looks at the output buffer: a first call with an empty buffer refuses a file whose image data is
  // missing or cut before any pixel memory is taken; only a file that gets as far as the buffer
  // check is given one.
  {
    WebPDecoderConfig probe;
    if (!WebPInitDecoderConfig(&probe)) fail("The WebP decoder does not match its library.");
    // Only there so that the pointer is not null; with a size of 0 the library finds no room for a
    // single row and writes nothing.
    std::uint8_t none[4] = {};
    probe.output.colorspace = MODE_RGBA;
    probe.output.is_external_memory = 1;
    probe.output.u.RGBA.rgba = none;
    probe.output.u.RGBA.stride = 0;
    probe.output.u.RGBA.size = 0;
    const VP8StatusCode status = WebPDecode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &probe);
    WebPFreeDecBuffer(&probe.output);
    // VP8_STATUS_INVALID_PARAM is the expected result here: the headers were accepted and only the
    // empty buffer was refused. Any other failure concerns the file itself.
    if (status != VP8_STATUS_INVALID_PARAM && status != VP8_STATUS_OK) imaging_formats_local::failWebp(status);
  }
  DecodedImage image = makeDecoded(ImageFormat::webp, info.width, info.height, false);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) fail("The WebP decoder does not match its library.");
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  // The library writes straight into the result, so no second copy of the pixels exists. MODE_RGBA
  // gives colour that is not multiplied by alpha, as the result needs.
  config.output.u.RGBA.rgba = image.pixels.data();
  // WebP sides end at 16,383 pixels, so the stride is at most 65,532 bytes and fits an int.
  config.output.u.RGBA.stride = static_cast<int>(info.width * 4);
  config.output.u.RGBA.size = image.pixels.size();
  const VP8StatusCode status = WebPDecode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) imaging_formats_local::failWebp(status);
  widenIfAsked(image, options);
  return image;
}

// ---- BMP -----------------------------------------------------------------------------------------

namespace {
namespace imaging_formats_local {

// Reads two bytes, the low one first: 34 12 gives 0x1234. The casts to unsigned char keep bytes
// from 0x80 up from being sign-extended into the upper bits. The caller must know that both bytes
// lie inside b.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// What decodeBmp needs to find and read pixels, whichever header variant the file uses. The
// palette always has room for every index its bit depth can express, and height is positive, with
// the row order kept in topDown.
struct BmpHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool topDown = false;
  std::uint32_t bits = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha (16 and 32 bits)
  std::vector<std::uint8_t> palette;      // B, G, R per entry
  std::uint64_t pixelOffset = 0;
  std::uint64_t rowBytes = 0;
};

[[noreturn]] void failBmp(const std::string& why) { fail("The BMP image is damaged (" + why + ")."); }

// Checks every header field before it is used, but not the pixel data, so bmpInfo also works on a
// file whose pixels are cut. Positions count from the start of the file, where the second header
// begins at byte 14.
BmpHeader readBmpHeader(std::string_view b) {
  // 26 bytes are the 14-byte file header and the smallest header after it, 12 bytes, so the fields
  // read first are inside the data.
  if (b.size() < 26) fail("The BMP image is truncated.");
  BmpHeader h;
  h.pixelOffset = le32(b, 10);
  const std::uint32_t headerSize = le32(b, 14);
  std::uint32_t compression = 0;
  std::uint32_t colorsUsed = 0;
  std::size_t paletteEntry = 4;
  std::uint64_t paletteAt = 0;
  if (!rangeFits(14, headerSize, b.size())) fail("The BMP image is truncated.");
  // The oldest variant has 16-bit sizes, 3-byte palette entries and neither compression nor masks.
  // Its rows run from bottom to top.
  if (headerSize == 12) {
    h.width = le16(b, 18);
    h.height = le16(b, 20);
    h.bits = le16(b, 24);
    paletteEntry = 3;
    paletteAt = 26;
  } else if (headerSize >= 40) {
    const auto width = static_cast<std::int32_t>(le32(b, 18));
    const auto height = static_cast<std::int32_t>(le32(b, 22));
    // A negative height means rows stored from the top: -200 is 200 rows with topDown set.
    // INT32_MIN is refused because its negation does not fit in 32 bits.
    if (width <= 0 || height == 0 || height == INT32_MIN) failBmp("invalid size");
    h.width = static_cast<std::uint32_t>(width);
    h.topDown = height < 0;
    h.height = static_cast<std::uint32_t>(height < 0 ? -height : height);
    h.bits = le16(b, 28);
    compression = le32(b, 30);
    colorsUsed = le32(b, 46);
    paletteAt = 14 + std::uint64_t{headerSize};
    if (compression == 3 || compression == 6) {
      // Longer headers contain the masks themselves, red at byte 54 and alpha, if the header
      // reaches that far, at byte 66. With a shorter header the masks follow it, so they need
      // their own range check and push the palette back by 12 or 16 bytes.
      if (headerSize >= 52) {
        for (int i = 0; i < 3; ++i) h.masks[i] = le32(b, 54 + 4 * static_cast<std::size_t>(i));
        if (headerSize >= 56) h.masks[3] = le32(b, 66);
      } else {
        const std::size_t masks = compression == 6 ? 4 : 3;
        if (!rangeFits(paletteAt, masks * 4, b.size())) fail("The BMP image is truncated.");
        for (std::size_t i = 0; i < masks; ++i) h.masks[i] = le32(b, static_cast<std::size_t>(paletteAt) + 4 * i);
        paletteAt += masks * 4;
      }
    }
  } else {
    failBmp("unknown header size " + formatUInt(headerSize));
  }
  const bool rgb = compression == 0;
  const bool fields = compression == 3 || compression == 6;
  const bool supported =
      (rgb && (h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 16 || h.bits == 24 || h.bits == 32)) ||
      (fields && (h.bits == 16 || h.bits == 32));
  if (!supported)
    fail("The BMP image uses a pixel format or compression that is not supported (" + formatUInt(h.bits) +
         " bits, compression " + formatUInt(compression) + ").");
  // Without stored masks, 16-bit pixels have 5 bits each of red, green and blue, with the top bit
  // unused.
  if (rgb && h.bits == 16) h.masks[0] = 0x7c00, h.masks[1] = 0x03e0, h.masks[2] = 0x001f;
  if (h.bits <= 8) {
    const std::uint32_t maxColors = 1u << h.bits;
    // A count of 0 means a full palette, and one above the maximum is cut to it. A 4-bit image
    // that names 10 colours reads 10 entries but gets room for 16, so no pixel can index past the
    // palette.
    const std::uint32_t count = colorsUsed == 0 || colorsUsed > maxColors ? maxColors : colorsUsed;
    if (!arrayFits(paletteAt, count, paletteEntry, b.size())) fail("The BMP image is truncated.");
    h.palette.assign(std::size_t{maxColors} * 3, 0);  // entries past the stored ones are black
    for (std::uint32_t i = 0; i < count; ++i)
      std::memcpy(&h.palette[std::size_t{i} * 3], b.data() + paletteAt + std::size_t{i} * paletteEntry, 3);
  }
  std::uint64_t bitsPerRow = 0;
  if (!checkedMul<std::uint64_t>(h.width, h.bits, bitsPerRow)) failBmp("invalid size");
  // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, and (72 + 31) / 32
  // * 4 gives 12 bytes instead of 9.
  h.rowBytes = (bitsPerRow + 31) / 32 * 4;
  return h;
}

// A mask's value scaled to 0..255; a missing mask gives fallback.
std::uint8_t fromMask(std::uint32_t pixel, std::uint32_t mask, std::uint8_t fallback) {
  // This test also protects the next step, since counting the trailing zeros of 0 is undefined.
  if (mask == 0) return fallback;
  const int shift = __builtin_ctz(mask);
  const std::uint64_t max = mask >> shift;
  // Scales by the mask's own maximum, so a full field gives 255 at any width. With mask 0x7c00 and
  // pixel 0x4000 the value is 16 of 31, giving 16 * 255 / 31 = 131. The product is computed in 64
  // bits because a wide mask would overflow 32.
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>((pixel & mask) >> shift) * 255u / max);
}

}  // namespace imaging_formats_local
}  // namespace

ImageInfo bmpInfo(std::string_view bytes) {
  const imaging_formats_local::BmpHeader h = imaging_formats_local::readBmpHeader(bytes);
  ImageInfo info;
  info.format = ImageFormat::bmp;
  info.width = h.width;
  info.height = h.height;
  // For palette images this is the width of the stored index; 16-bit pixels are reported as 8
  // although their fields may be narrower.
  info.bitsPerChannel = h.bits <= 8 ? h.bits : 8;
  info.channels = h.masks[3] ? 4 : 3;
  return info;
}

DecodedImage decodeBmp(std::string_view b, const DecodeOptions& options) {
  const imaging_formats_local::BmpHeader h = imaging_formats_local::readBmpHeader(b);
  checkDecodeSize(ImageFormat::bmp, h.width, h.height, options);
  // One check covers all rows, so the loops below read without testing again. It comes before
  // makeDecoded, so a short file that declares a large image takes no pixel memory.
  if (!arrayFits(h.pixelOffset, h.height, h.rowBytes, b.size())) fail("The BMP image is truncated.");
  DecodedImage image = makeDecoded(ImageFormat::bmp, h.width, h.height, false);
  for (std::uint32_t y = 0; y < h.height; ++y) {
    // Files normally store the bottom row first: for a height of 100, output row 0 comes from file
    // row 99.
    const std::uint32_t fileRow = h.topDown ? y : h.height - 1 - y;
    const auto* in = reinterpret_cast<const std::uint8_t*>(b.data() + h.pixelOffset + h.rowBytes * fileRow);
    std::uint8_t* out = image.pixels.data() + std::size_t{y} * h.width * 4;
    for (std::uint32_t x = 0; x < h.width; ++x, out += 4) {
      // Opaque unless an alpha mask below replaces it.
      out[3] = 255;
      switch (h.bits) {
        case 1:
        case 4:
        case 8: {
          const std::uint32_t perByte = 8 / h.bits;
          // The leftmost pixel sits in the highest bits. With 4 bits a pixel, x = 4 gives shift 4
          // and x = 5 gives shift 0, the upper and lower half of byte 2; with 1 bit, x = 0 gives
          // shift 7.
          const std::uint32_t shift = (perByte - 1 - x % perByte) * h.bits;
          const std::uint32_t index = (in[x / perByte] >> shift) & ((1u << h.bits) - 1);
          // Palette entries are stored blue, green, red, so the order is turned round; the 24-bit
          // case below does the same with the pixel's own bytes.
          out[0] = h.palette[index * 3 + 2];
          out[1] = h.palette[index * 3 + 1];
          out[2] = h.palette[index * 3];
          break;
        }
        case 24:
          out[0] = in[x * 3 + 2];
          out[1] = in[x * 3 + 1];
          out[2] = in[x * 3];
          break;
        case 16:
        case 32: {
          const std::uint32_t v = h.bits == 16
                                      ? imaging_formats_local::le16(std::string_view(reinterpret_cast<const char*>(in), h.rowBytes), x * 2)
                                      : imaging_formats_local::le32(std::string_view(reinterpret_cast<const char*>(in), h.rowBytes), x * 4);
          // Plain 32-bit pixels come with no masks and hold blue, green, red and a fourth byte,
          // which is ignored. Sent through fromMask, their colours would all be 0.
          if (h.bits == 32 && h.masks[0] == 0 && h.masks[1] == 0 && h.masks[2] == 0) {
            out[0] = static_cast<std::uint8_t>(v >> 16);
            out[1] = static_cast<std::uint8_t>(v >> 8);
            out[2] = static_cast<std::uint8_t>(v);
          } else {
            out[0] = imaging_formats_local::fromMask(v, h.masks[0], 0);
            out[1] = imaging_formats_local::fromMask(v, h.masks[1], 0);
            out[2] = imaging_formats_local::fromMask(v, h.masks[2], 0);
            // Without an alpha mask the fallback of 255 keeps the pixel opaque, while a missing
            // colour mask gives 0.
            out[3] = imaging_formats_local::fromMask(v, h.masks[3], 255);
          }
          break;
        }
        default: break;
      }
    }
  }
  // Done last, because the loops above write one byte per sample and step 4 bytes a pixel.
  widenIfAsked(image, options);
  return image;
}

}  // namespace platform::imaging_detail
