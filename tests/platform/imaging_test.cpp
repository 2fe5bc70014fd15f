/*
 * Checks the image encoders and decoders by passing one small picture through them and comparing
 * pixels, header bytes and error messages. PNG and JPEG come from the encoder under test; TIFF and
 * WebP fixtures come from their libraries, and BMP fixtures are assembled byte by byte, since
 * these containers are only read. Damaged fixtures are made by cutting, flipping or patching valid
 * files, or by building tiny files that declare huge sizes. Decoding must then either give four
 * channels per pixel or throw an ImageError, while file system failures arrive as a SystemError.
 * The file tests share a scratch folder below TMPDIR.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cerrno>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "package/crc32.h"
#include "platform/files.h"
#include "platform/imaging.h"
#include "platform/text.h"
#include "support/hostile_images.h"

namespace imaging_test {

using namespace platform;
namespace fs = std::filesystem;

namespace {

// TMPDIR must be set. The folder outlives each test, so files of earlier tests and runs may still
// be in it.
fs::path scratch(const std::string& name) {
  const fs::path dir = fs::path(std::getenv("TMPDIR")) / "imaging_test";
  fs::create_directories(dir);
  return dir / name;
}

// A small RGBA test picture with distinct values in every pixel and a varying alpha.
struct Picture {
  // The odd, unequal sides make swapped axes and missing row padding show up: 7 RGB pixels are 21
  // bytes, which is no multiple of four.
  std::uint32_t width = 7;
  std::uint32_t height = 5;
  std::vector<std::uint8_t> rgba;
  Picture() {
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        // Red peaks at 6 * 36 + 1 = 217 and green at 4 * 60 + 2 = 242, so neither wraps, and the
        // pair tells the column and row of a pixel.
        rgba.push_back(static_cast<std::uint8_t>(x * 36 + 1));
        rgba.push_back(static_cast<std::uint8_t>(y * 60 + 2));
        rgba.push_back(static_cast<std::uint8_t>((x * 13 + y * 29) % 256));
        // The lowest alpha is 255 - 6 * 4 * 7 = 87. It must not reach 0, because a lossless WebP
        // encoder may change the colour below fully transparent pixels.
        rgba.push_back(static_cast<std::uint8_t>(255 - x * y * 7));
      }
  }
  // Points to the four bytes R, G, B, A of a pixel. The pointer is good only while the vector is
  // not resized, and the coordinates are not checked.
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &rgba[(std::size_t{y} * width + x) * 4]; }
};

// The picture in a given 8-bit layout, with rows padded to a stride of packed + 3 bytes.
std::vector<std::uint8_t> inLayout(const Picture& p, PixelLayout layout, std::size_t& stride) {
  const std::size_t bpp = bytesPerPixel(layout);
  // The three extra bytes make the stride differ from the packed width; an encoder that ignored it
  // would shift each row after the first.
  stride = p.width * bpp + 3;
  // The padding gets a value of its own, so that padding taken for pixels changes the result
  // instead of passing for black.
  std::vector<std::uint8_t> out(stride * p.height, 0xee);
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint8_t* s = p.at(x, y);
      std::uint8_t* d = &out[y * stride + x * bpp];
      switch (layout) {
        case PixelLayout::gray8: d[0] = s[0]; break;
        case PixelLayout::rgb8: d[0] = s[0], d[1] = s[1], d[2] = s[2]; break;
        case PixelLayout::bgr8: d[0] = s[2], d[1] = s[1], d[2] = s[0]; break;
        case PixelLayout::rgba8: std::memcpy(d, s, 4); break;
        case PixelLayout::bgra8: d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3]; break;
        // The 16-bit layouts are not handled here, and asking for one marks the test as failed.
        default: ADD_FAILURE(); break;
      }
    }
  return out;
}

// What a decoder must give back for a pixel written in the layout.
void expectedRgba(const std::uint8_t* s, PixelLayout layout, std::uint8_t out[4]) {
  // The grey layout was filled with the red value alone, not with a brightness made from three
  // colours, so red is expected in all three channels.
  const bool gray = layout == PixelLayout::gray8;
  const bool alpha = layout == PixelLayout::rgba8 || layout == PixelLayout::bgra8;
  out[0] = s[0];
  out[1] = gray ? s[0] : s[1];
  out[2] = gray ? s[0] : s[2];
  // A layout without alpha must come back opaque.
  out[3] = alpha ? s[3] : 255;
}

std::string pngOf(const Picture& p, const EncodeOptions& options = {}) {
  // A stride of 0 stands for rows without padding, which is how the picture stores them.
  return encodeImage({p.width, p.height, PixelLayout::rgba8, p.rgba.data(), 0}, options);
}

std::string jpegOf(const Picture& p) {
  EncodeOptions o;
  o.format = ImageFormat::jpeg;
  return encodeImage({p.width, p.height, PixelLayout::rgba8, p.rgba.data(), 0}, o);
}

// Reads a big-endian number, the byte order of PNG. The bytes go through unsigned char first,
// because a negative char would otherwise spread its sign bit over the higher bytes.
std::uint32_t be32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
// Overwrites four bytes that must already exist; the string does not grow. A checksum over these
// bytes has to be renewed by the caller.
void putBe32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// ---- Fixture writers of the read-only containers ----------------------------------------------------

std::string tiffOf(const Picture& p, bool alpha) {
  // Each call writes over the same file, which is fine because the bytes are read back before the
  // function returns.
  const fs::path path = scratch("fixture.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(t, nullptr);
  const std::uint16_t samples = alpha ? 4 : 3;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // Two rows per strip split the 5 rows into three strips, the last one half filled, so the
  // decoder has to join strips.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  if (alpha) {
    // Marks the fourth sample as alpha that has not been multiplied into the colours, as the
    // picture stores it.
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  std::vector<std::uint8_t> row(p.width * samples);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    // Copies the first 3 or 4 bytes of each pixel, so the version without alpha simply leaves out
    // the last one.
    for (std::uint32_t x = 0; x < p.width; ++x) std::memcpy(&row[x * samples], p.at(x, y), samples);
    EXPECT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
  }
  // Closing writes the remaining data and the directory; the file could not be read as a whole
  // TIFF before that.
  TIFFClose(t);
  return readFile(path);
}

std::string webpOf(const Picture& p) {
  std::uint8_t* out = nullptr;
  // The library allocates the output, which is copied into the string and then has to be given
  // back with WebPFree.
  const std::size_t size = WebPEncodeLosslessRGBA(p.rgba.data(), static_cast<int>(p.width), static_cast<int>(p.height),
                                                  static_cast<int>(p.width * 4), &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// A bottom-up 24-bit BMP, or a top-down 8-bit paletted one (palette: the picture's red values as grey).
std::string bmpOf(const Picture& p, int bits) {
  // Appends the lowest n bytes of a number, lowest byte first, as BMP stores its fields.
  auto le = [](std::string& s, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  // BMP rows are padded to a multiple of four bytes: 7 pixels of 24 bits are 21 bytes and take 24,
  // and 7 pixels of 8 bits take 8.
  const std::uint32_t rowBytes = (p.width * static_cast<std::uint32_t>(bits) + 31) / 32 * 4;
  const std::uint32_t paletteBytes = bits == 8 ? 256 * 4 : 0;
  const std::uint32_t offset = 14 + 40 + paletteBytes;
  std::string s = "BM";
  le(s, offset + rowBytes * p.height, 4);
  le(s, 0, 4);
  le(s, offset, 4);
  le(s, 40, 4);
  le(s, p.width, 4);
  // A negative height tells the reader that the rows run from top to bottom.
  le(s, bits == 8 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(p.height)) : p.height, 4);
  le(s, 1, 2);
  le(s, static_cast<std::uint32_t>(bits), 2);
  // The six zeros are compression (none), image size, two resolutions and two colour counts. Zero
  // colours used means the full palette of 256 entries for 8 bits.
  for (int i = 0; i < 6; ++i) le(s, 0, 4);
  // Entry i has blue, green and red all equal to i, so a pixel's index is its grey value.
  if (bits == 8)
    for (std::uint32_t i = 0; i < 256; ++i) le(s, i | i << 8 | i << 16, 4);
  for (std::uint32_t r = 0; r < p.height; ++r) {
    // For 24 bits the file starts with the picture's last row: file row 0 is picture row 4.
    const std::uint32_t y = bits == 8 ? r : p.height - 1 - r;
    std::string row;
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint8_t* px = p.at(x, y);
      if (bits == 8)
        row.push_back(static_cast<char>(px[0]));
      else
        row += std::string{static_cast<char>(px[2]), static_cast<char>(px[1]), static_cast<char>(px[0])};
    }
    row.resize(rowBytes, '\0');
    s += row;
  }
  return s;
}

}  // namespace

// ---- Round trips -------------------------------------------------------------------------------------

TEST(Imaging, PngRoundTripsEveryEightBitLayoutExactly) {
  const Picture p;
  for (const PixelLayout layout :
       {PixelLayout::gray8, PixelLayout::rgb8, PixelLayout::bgr8, PixelLayout::rgba8, PixelLayout::bgra8}) {
    SCOPED_TRACE(static_cast<int>(layout));
    std::size_t stride = 0;
    const std::vector<std::uint8_t> pixels = inLayout(p, layout, stride);
    // The stride goes along with the pixels, so this also covers rows with padding in the encoder.
    const std::string png = encodeImage({p.width, p.height, layout, pixels.data(), stride});
    EXPECT_EQ(detectImageFormat(png), ImageFormat::png);
    const DecodedImage d = decodeImage(png);
    ASSERT_EQ(d.width, p.width);
    ASSERT_EQ(d.height, p.height);
    EXPECT_EQ(d.bitsPerChannel, 8u);
    for (std::uint32_t y = 0; y < p.height; ++y)
      for (std::uint32_t x = 0; x < p.width; ++x) {
        std::uint8_t want[4];
        expectedRgba(p.at(x, y), layout, want);
        // Stops at the first wrong pixel, as one mistake in the layout would otherwise report
        // nearly all of them.
        ASSERT_EQ(0, std::memcmp(&d.pixels[(y * p.width + x) * 4], want, 4)) << x << "," << y;
      }
  }
}

// Writes 16-bit samples and decodes the same file twice, once at full depth and once with the
// default of 8 bits, so that both results can be traced to the same numbers.
TEST(Imaging, SixteenBitPngKeepsEverySampleAndScalesToEightBits) {
  const std::uint32_t w = 4, h = 3;
  struct Case {
    PixelLayout layout;
    std::uint32_t channels;
  };
  for (const Case c : {Case{PixelLayout::gray16, 1}, Case{PixelLayout::rgb16, 3}, Case{PixelLayout::rgba16, 4}}) {
    SCOPED_TRACE(c.channels);
    std::vector<std::uint16_t> samples;
    // The cast wraps larger values, which is intended: it spreads the samples over the whole
    // range. The first sample, 258, has the bytes 1 and 2, so swapped bytes would give 513.
    for (std::uint32_t i = 0; i < w * h * c.channels; ++i)
      samples.push_back(static_cast<std::uint16_t>(i * 4099 + 258));
    const std::string png = encodeImage({w, h, c.layout, samples.data(), 0});
    const ImageInfo info = readImageInfo(png);
    EXPECT_EQ(info.bitsPerChannel, 16u);
    EXPECT_EQ(info.channels, c.channels);

    DecodeOptions wide;
    wide.sixteenBit = true;
    const DecodedImage d16 = decodeImage(png, wide);
    const DecodedImage d8 = decodeImage(png);
    ASSERT_EQ(d16.bitsPerChannel, 16u);
    for (std::uint32_t px = 0; px < w * h; ++px)
      for (std::uint32_t k = 0; k < 4; ++k) {
        // Starts from full opacity, which stays in place for the fourth channel of grey and RGB.
        // Grey repeats its one sample in the first three channels.
        std::uint16_t want = 65535;
        if (c.channels == 1 && k < 3) want = samples[px];
        if (c.channels >= 3 && k < c.channels) want = samples[px * c.channels + k];
        ASSERT_EQ(d16.samples16()[px * 4 + k], want) << px << "/" << k;
        // The 8-bit value is scaled and rounded to the nearest, not cut to the high byte: 65535
        // gives 255, and 258 gives (65790 + 32767) / 65535 = 1.
        ASSERT_EQ(d8.pixels[px * 4 + k], (want * 255u + 32767u) / 65535u) << px << "/" << k;
      }
  }
}

TEST(Imaging, JpegRoundTripIsCloseAndDropsAlpha) {
  // A smooth picture, so that the difference measures the codec and not the picture's edges.
  const std::uint32_t w = 32, h = 16;
  // The values change by at most 8 from one pixel to the next and stay within a byte. The alpha of
  // 17 must not appear in the result, which has to be opaque.
  std::vector<std::uint8_t> bgra;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (const std::uint32_t v : {x * 4, y * 8 + 40, 200 - x * 2, 17u}) bgra.push_back(static_cast<std::uint8_t>(v));
  EncodeOptions o;
  o.format = ImageFormat::jpeg;
  const std::string jpeg = encodeImage({w, h, PixelLayout::bgra8, bgra.data(), 0}, o);
  ASSERT_EQ(detectImageFormat(jpeg), ImageFormat::jpeg);
  const DecodedImage d = decodeImage(jpeg);
  ASSERT_EQ(d.width, w);
  ASSERT_EQ(d.height, h);
  int worst = 0;
  // The source stores blue first, so decoded channel k is compared with source byte 2 - k: red,
  // channel 0, with byte 2.
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    EXPECT_EQ(d.pixels[i * 4 + 3], 255);
    for (int k = 0; k < 3; ++k)
      worst = std::max(worst, std::abs(int(d.pixels[i * 4 + static_cast<std::size_t>(k)]) -
                                       int(bgra[i * 4 + 2 - static_cast<std::size_t>(k)])));
  }
  EXPECT_LE(worst, 12);

  const std::vector<std::uint8_t> grey(w * h, 99);
  const DecodedImage g = decodeImage(encodeImage({w, h, PixelLayout::gray8, grey.data(), 0}, o));
  // Grey input must be stored as a one-channel JPEG and not as three equal channels, while
  // decoding still gives RGBA.
  EXPECT_EQ(readImageInfo(encodeImage({w, h, PixelLayout::gray8, grey.data(), 0}, o)).channels, 1u);
  EXPECT_NEAR(g.pixels[0], 99, 1);
  EXPECT_EQ(g.pixels[1], g.pixels[0]);
}

// Runs the fixtures through detection, header reading and decoding. The flags of a case say which
// parts of the picture its container can hold, and the expected pixel is put together from them.
TEST(Imaging, ReadOnlyContainersDecodeToRgba) {
  const Picture p;
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
    bool alpha;    // the container keeps the picture's alpha
    bool greyRed;  // only the red value survives, as grey
  };
  // The two BMP cases cover both row orders, so a decoder that mixes them up fails on the first
  // row.
  const Case cases[] = {
      {"tiff rgba", tiffOf(p, true), ImageFormat::tiff, true, false},
      {"tiff rgb", tiffOf(p, false), ImageFormat::tiff, false, false},
      {"webp", webpOf(p), ImageFormat::webp, true, false},
      {"bmp 24", bmpOf(p, 24), ImageFormat::bmp, false, false},
      {"bmp 8 top-down", bmpOf(p, 8), ImageFormat::bmp, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detectImageFormat(c.bytes), c.format);
    const ImageInfo info = readImageInfo(c.bytes);
    EXPECT_EQ(info.width, p.width);
    EXPECT_EQ(info.height, p.height);
    const DecodedImage d = decodeImage(c.bytes);
    ASSERT_EQ(d.format, c.format);
    // Each container decodes to four 8-bit channels, also those that store one or three.
    ASSERT_EQ(d.pixels.size(), std::size_t{p.width} * p.height * 4);
    for (std::uint32_t y = 0; y < p.height; ++y)
      for (std::uint32_t x = 0; x < p.width; ++x) {
        const std::uint8_t* s = p.at(x, y);
        const std::uint8_t* g = &d.pixels[(y * p.width + x) * 4];
        const std::uint8_t want[4] = {s[0], c.greyRed ? s[0] : s[1], c.greyRed ? s[0] : s[2],
                                      c.alpha ? s[3] : std::uint8_t{255}};
        for (int k = 0; k < 4; ++k)  // a TIFF's alpha passes through colour multiplied by it and back
          ASSERT_NEAR(g[k], want[k], c.format == ImageFormat::tiff && c.alpha ? 1 : 0) << x << "," << y << "/" << k;
      }
  }
}

// ---- Metadata the stills need -------------------------------------------------------------------------

TEST(Imaging, PngCarriesResolutionAndXmpRightAfterIhdr) {
  const Picture p;
  EncodeOptions o;
  o.xmpPacket = "<x:xmpmeta>panorama</x:xmpmeta>";
  const std::string png = pngOf(p, o);
  // Signature (8) + IHDR (25): the iTXt chunk starts at offset 33.
  ASSERT_GT(png.size(), 80u);
  // The 22 bytes before the packet are the 17 letters of the keyword, its closing zero, two bytes
  // for the compression flag and method, and the closing zeros of the empty language and
  // translated keyword.
  EXPECT_EQ(be32(png, 33), o.xmpPacket.size() + 22);
  EXPECT_EQ(png.substr(37, 4), "iTXt");
  EXPECT_EQ(png.substr(41, 22), std::string("XML:com.adobe.xmp\0\0\0\0\0", 22));
  EXPECT_EQ(png.substr(63, o.xmpPacket.size()), o.xmpPacket);
  // The data starts at 33 + 4 + 4 = 41, after the chunk's length and type, and the checksum
  // follows the data.
  const std::size_t crcAt = 41 + o.xmpPacket.size() + 22;
  // A PNG checksum covers the chunk's type and data but not its length: 4 + 22 + the packet,
  // starting at 37.
  EXPECT_EQ(be32(png, crcAt), k3pkg::crc32Buffer(png.data() + 37, o.xmpPacket.size() + 26));
  const std::size_t phys = png.find("pHYs");
  ASSERT_NE(phys, std::string::npos);
  // The search finds the chunk's type, so its data begins four bytes later. PNG counts pixels per
  // metre: 96 / 0.0254 = 3779.5, rounded to 3780.
  EXPECT_EQ(be32(png, phys + 4), 3780u);  // 96 dots per inch
  EXPECT_EQ(be32(png, phys + 8), 3780u);
  EXPECT_EQ(png[phys + 12], 1);  // metres
  // The metadata must leave the pixels as they are.
  EXPECT_EQ(decodeImage(png).pixels, decodeImage(pngOf(p)).pixels);

  EXPECT_EQ(pngOf(p).find("iTXt"), std::string::npos);
}

TEST(Imaging, JpegCarriesDensityAndXmpRightAfterJfif) {
  const Picture p;
  EncodeOptions o;
  o.format = ImageFormat::jpeg;
  o.xmpPacket = "<x:xmpmeta>panorama</x:xmpmeta>";
  const std::string jpeg = encodeImage({p.width, p.height, PixelLayout::rgba8, p.rgba.data(), 0}, o);
  ASSERT_EQ(jpeg.substr(0, 4), "\xff\xd8\xff\xe0");
  // The segment's length includes its own two bytes but not the marker.
  const std::size_t app0 = (static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]);
  EXPECT_EQ(app0, 16u);
  EXPECT_EQ(jpeg.substr(6, 5), std::string("JFIF\0", 5));
  EXPECT_EQ(jpeg[13], 1);  // dots per inch
  EXPECT_EQ((static_cast<unsigned char>(jpeg[14]) << 8) | static_cast<unsigned char>(jpeg[15]), 96);
  // Two bytes of start marker, two of the APP0 marker and the 16 of the segment put the next
  // segment at offset 20.
  const std::size_t at = app0 + 4;  // offset 20
  EXPECT_EQ(jpeg.substr(at, 2), "\xff\xe1");
  // The 31 bytes are the two of the length itself and the 29 of the namespace with its closing
  // zero.
  EXPECT_EQ((static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]),
            static_cast<int>(o.xmpPacket.size() + 31));
  EXPECT_EQ(jpeg.substr(at + 4, 29), std::string("http://ns.adobe.com/xap/1.0/\0", 29));
  EXPECT_EQ(jpeg.substr(at + 33, o.xmpPacket.size()), o.xmpPacket);
  EXPECT_NO_THROW(decodeImage(jpeg));

  // 65505 + 31 = 65536 is one more than the 16-bit length can hold, so the encoder has to refuse
  // the packet instead of writing a wrapped length of 0.
  o.xmpPacket.assign(65505, 'x');
  EXPECT_THROW(encodeImage({p.width, p.height, PixelLayout::rgba8, p.rgba.data(), 0}, o), ImageError);
}

// ---- Damaged input -----------------------------------------------------------------------------------

TEST(Imaging, EveryTruncationIsAnImageError) {
  const Picture p;
  const std::pair<const char*, std::string> files[] = {
      {"png", pngOf(p)}, {"jpeg", jpegOf(p)}, {"tiff", tiffOf(p, true)}, {"webp", webpOf(p)}, {"bmp", bmpOf(p, 24)}};
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    // The whole file must decode first; otherwise the failures of the prefixes would prove
    // nothing.
    ASSERT_NO_THROW(decodeImage(bytes));
    // Starts with the empty input and ends one byte short of the whole. For the BMP, even a prefix
    // that lacks only the padding of the last row has to be refused.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      try {
        decodeImage(std::string_view(bytes).substr(0, n));
        ADD_FAILURE() << "a prefix of " << n << " of " << bytes.size() << " bytes decoded";
      } catch (const ImageError& e) {
        const std::string m = e.what();
        // A message has to be a full sentence, since it may be shown or put after a file name as
        // it is.
        EXPECT_TRUE(m.size() > 10 && m.back() == '.') << m;
      }
    }
  }
  try {
    // The first 33 bytes are the signature and IHDR, so the header is whole here and the data
    // after it is cut.
    decodeImage(std::string_view(pngOf(p)).substr(0, 60));
    FAIL();
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "The PNG image is truncated.");
  }
  try {
    const std::string jpeg = jpegOf(p);
    decodeImage(std::string_view(jpeg).substr(0, jpeg.size() - 40));
    FAIL();
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "The JPEG image is truncated.");
  }
}

TEST(Imaging, FlippedBytesNeverCrashTheDecoders) {
  const Picture p;
  const std::pair<const char*, std::string> files[] = {
      {"png", pngOf(p)}, {"jpeg", jpegOf(p)}, {"tiff", tiffOf(p, false)}, {"webp", webpOf(p)}, {"bmp", bmpOf(p, 8)}};
  for (const auto& [name, original] : files) {
    SCOPED_TRACE(name);
    for (std::size_t i = 0; i < original.size(); ++i) {
      std::string bytes = original;
      // Changes four bits of one byte at a time. Some changes still give a valid image, so success
      // is allowed if the buffer fits the declared size; an exception other than ImageError ends
      // the test as a failure.
      bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
      try {
        const DecodedImage d = decodeImage(bytes);
        EXPECT_EQ(d.pixels.size(), std::size_t{d.width} * d.height * 4);
      } catch (const ImageError&) {
      }
    }
  }
  // A PNG pixel chunk with a wrong checksum is refused with the library's reason.
  std::string png = pngOf(p);
  const std::size_t idat = png.find("IDAT");
  // The chunk's data begins 4 bytes after the found name, so this flips one bit in the third data
  // byte and leaves the stored checksum as it was.
  png[idat + 6] = static_cast<char>(png[idat + 6] ^ 1);
  try {
    decodeImage(png);
    FAIL();
  } catch (const ImageError& e) {
    // Searching backwards from position 0 tests whether the message starts with this text; the
    // library's reason after it may vary.
    EXPECT_EQ(std::string(e.what()).rfind("The PNG image is damaged (", 0), 0u) << e.what();
  }
}

TEST(Imaging, OversizedHeadersAreRefusedBeforeDecoding) {
  const Picture p;
  std::string png = pngOf(p);
  // The width follows 8 bytes of signature, 4 of length and 4 of type, hence offset 16.
  putBe32(png, 16, 100000);  // IHDR width
  putBe32(png, 20, 100000);  // IHDR height
  // The checksum covers the type and the 13 bytes of data, 17 bytes from offset 12. It has to be
  // renewed, or the image would be refused as damaged and not for its size.
  putBe32(png, 29, k3pkg::crc32Buffer(png.data() + 12, 17));
  // Reading the header alone does not apply the size limits, so a caller can still report the size
  // of an image that is too large.
  EXPECT_EQ(readImageInfo(png).width, 100000u);
  try {
    decodeImage(png);
    FAIL();
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "The PNG image of 100000 x 100000 pixels is larger than the allowed 65535 x 65535 pixels.");
  }
  DecodeOptions small;
  // The picture is 7 pixels wide: a limit of 6 refuses it, and a limit of 7 lets it through, as
  // the limit itself is allowed.
  small.maxWidth = 6;
  EXPECT_THROW(decodeImage(pngOf(p), small), ImageError);
  small.maxWidth = 7;
  EXPECT_NO_THROW(decodeImage(pngOf(p), small));
  small.maxWidth = 3;
  EXPECT_THROW(decodeImage(bmpOf(p, 24), small), ImageError);
}

namespace {

// Appends the lowest bytes of a number, lowest first. Three-byte fields work too, as the WebP
// canvas needs them.
void putLe(std::string& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

// A PNG of 56 bytes whose header declares 16384 x 16384 RGBA pixels: signature, IHDR and one
// IDAT chunk holding an 11-byte zlib stream.
std::string tinyHugePng() {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Appends a chunk as length, type, data and checksum. Type and data are joined first because the
  // checksum runs over both, while the length counts the data alone.
  auto chunk = [&](const char* type, const std::string& data) {
    std::string body = std::string(type, 4) + data;
    std::string length(4, '\0');
    putBe32(length, 0, static_cast<std::uint32_t>(data.size()));
    std::string crc(4, '\0');
    putBe32(crc, 0, k3pkg::crc32Buffer(body.data(), body.size()));
    png += length + body + crc;
  };
  std::string ihdr(13, '\0');
  // 16384 x 16384 x 4 bytes make 1 GiB of pixels.
  putBe32(ihdr, 0, 16384);
  putBe32(ihdr, 4, 16384);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 6;  // RGBA
  chunk("IHDR", ihdr);
  // The length is given because the data contains zero bytes, at which a plain C string would end.
  // The sizes add up to 8 + 25 + (12 + 11) = 56 bytes.
  chunk("IDAT", std::string("\x78\x9c\x63\x60\x60\x00\x00\x00\x03\x00\x01", 11));
  return png;
}

// A WebP of 31 bytes: the extended header of a 20567 x 11521 canvas and nothing of its image.
std::string tinyHugeWebp() {
  std::string webp = "RIFF";
  // The RIFF size counts what follows it: 31 - 8 = 23.
  putLe(webp, 23, 4);
  webp += "WEBPVP8X";
  putLe(webp, 10, 4);
  putLe(webp, 0, 4);          // flags
  // The format stores each side less one in three bytes. The full canvas would take 20567 * 11521
  // * 4 = 947,809,628 bytes, a little over 900 MiB.
  putLe(webp, 20567 - 1, 3);  // canvas width - 1
  putLe(webp, 11521 - 1, 3);  // canvas height - 1
  webp.push_back('\0');
  return webp;
}

// The TIFF with its compression tag (a SHORT of count 1 in a little-endian file) changed.
std::string withCompression(std::string tiff, std::uint16_t compression) {
  // The search pattern is tag 259, type 3 (SHORT) and count 1, all little-endian; the value
  // follows directly in the same entry, 8 bytes on.
  const std::string tag("\x03\x01\x03\x00\x01\x00\x00\x00", 8);
  const std::size_t at = tiff.find(tag);
  EXPECT_NE(at, std::string::npos);
  // The expectation above reports a missing tag but does not stop, so this return prevents a write
  // at a position that does not exist.
  if (at == std::string::npos) return tiff;
  tiff[at + 8] = static_cast<char>(compression & 0xFF);
  tiff[at + 9] = static_cast<char>(compression >> 8);
  return tiff;
}

}  // namespace

// Decoders compare the declared size with what the file can hold (or let the library read the
// image's headers) before they take pixel memory: in a child whose address space has only 256 MiB
// to spare, these small files are refused as truncated instead of running out of memory.
TEST(Imaging, SmallFilesDeclaringHugeImagesFailBeforeTakingMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // Limiting the address space as below would then hit the sanitizer's own needs instead of the
  // decoder's.
  GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#else
  // The last field is an upper bound for the file's size, which shows that the file really is
  // small for what it declares.
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
    std::size_t size;
  } cases[] = {{"png", tinyHugePng(), "The PNG image is truncated.", 56},
               {"webp", tinyHugeWebp(), "The WebP image is truncated.", 31},
               {"jpeg", testsupport::tinyHugeJpeg(), "The JPEG image is truncated.", 1000},
               {"tiff", testsupport::tinyHugeTiff(), "The TIFF image is truncated.", 1000},
               {"tiff of an unknown compression", withCompression(testsupport::tinyHugeTiff(), 136),
                "The TIFF image uses a compression that is not supported (136).", 1000},
               {"tiff of Zstandard", withCompression(testsupport::tinyHugeTiff(), COMPRESSION_ZSTD),
                "The TIFF image is truncated.", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.bytes.size(), c.size);
    const ImageInfo info = readImageInfo(c.bytes);
    // Makes sure that the case tests something: at least 900 MiB of pixels are declared, far more
    // than the 256 MiB the child may still take.
    EXPECT_GE(std::uint64_t{info.width} * info.height * 4, std::uint64_t{900} << 20);
    // The limit is set in a child process, as the test program itself would suffer from it for the
    // rest of its run. The child reports through its exit code because its test results would not
    // reach the parent.
    const pid_t child = ::fork();
    if (child == 0) {
      // The limit counts the address space already in use, so the current size is added to the 256
      // MiB to spare.
      const rlimit limit{testsupport::virtualMemoryBytes() + (std::uint64_t{256} << 20), RLIM_INFINITY};
      ::setrlimit(RLIMIT_AS, &limit);
      // Stays 1 if decoding succeeds, which is a failure here too. Running out of memory has its
      // own code, to tell it from a wrong message.
      int code = 1;
      try {
        decodeImage(c.bytes);
      } catch (const ImageError& e) {
        code = std::string(e.what()) == c.message ? 0 : 2;
      } catch (const std::bad_alloc&) {
        code = 3;
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so a crash is reported here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: decoded, 2: another message, 3: out of memory";
  }
  // The bound keeps the best compression a real file reaches: a blank 2048 x 2048 grey PNG.
  const std::vector<std::uint8_t> blank(2048 * 2048, 0);
  EncodeOptions best;
  best.pngCompressionLevel = 9;
  // 4,194,304 equal bytes shrink by about a thousand to one, close to the most that deflate can
  // do. A stricter bound on size against file length would refuse this valid image.
  const std::string png = encodeImage({2048, 2048, PixelLayout::gray8, blank.data(), 0}, best);
  EXPECT_EQ(decodeImage(png).width, 2048u);
#endif
}

// A JPEG whose scan ends before its coded data (here: none at all) is truncated, not a grey image;
// one decoded for a small shown size comes out at the smallest scale that still covers it.
TEST(Imaging, JpegScansThatEndEarlyAreTruncatedAndSmallShownSizesDecodeScaled) {
  Picture p;
  p.width = 64;
  p.height = 48;
  // The pixels must grow together with the sides, since the encoder reads width * height * 4 bytes
  // from them.
  p.rgba.resize(64 * 48 * 4);
  for (std::size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = static_cast<std::uint8_t>(i * 7);
  const std::string jpeg = jpegOf(p);
  const std::size_t scan = jpeg.find("\xff\xda");
  ASSERT_NE(scan, std::string::npos);
  // The scan header's length includes its own two bytes, so the coded data begins at scan + 2 +
  // header. The cuts below keep none or 20 bytes of it and add an end marker, so the file looks
  // complete by its markers.
  const std::size_t header = (static_cast<std::uint8_t>(jpeg[scan + 2]) << 8) | static_cast<std::uint8_t>(jpeg[scan + 3]);
  for (const std::string& cut : {jpeg.substr(0, scan + 2 + header) + "\xff\xd9",
                                 jpeg.substr(0, scan + 2 + header + 20) + "\xff\xd9"}) {
    try {
      decodeImage(cut);
      ADD_FAILURE() << cut.size();
    } catch (const ImageError& e) {
      EXPECT_STREQ(e.what(), "The JPEG image is truncated.");
    }
  }
  struct Case {
    std::uint32_t shownWidth, shownHeight, width, height;
  };
  // The scales halve: 64 x 48, 32 x 24, 16 x 12, 8 x 6. A shown size of 17 x 12 is one column too
  // wide for 16 x 12 and gets 32 x 24; 40 x 10 needs the full width, and 100 x 100 is not
  // enlarged. Zero asks for the full size.
  for (const Case& c : {Case{0, 0, 64, 48}, Case{8, 6, 8, 6}, Case{16, 12, 16, 12}, Case{17, 12, 32, 24},
                        Case{40, 10, 64, 48}, Case{100, 100, 64, 48}}) {
    DecodeOptions o;
    o.shownWidth = c.shownWidth;
    o.shownHeight = c.shownHeight;
    const DecodedImage image = decodeImage(jpeg, o);
    EXPECT_EQ(image.width, c.width) << c.shownWidth;
    EXPECT_EQ(image.height, c.height) << c.shownWidth;
    // The limits apply to the decoded size.
    o.maxPixels = std::uint64_t{c.width} * c.height;
    // With the limit set to exactly the scaled size, the decoder must not compare it with the 3072
    // pixels of the file.
    EXPECT_NO_THROW(decodeImage(jpeg, o));
  }
  // Other containers keep their own size.
  DecodeOptions o;
  o.shownWidth = 8;
  o.shownHeight = 6;
  EXPECT_EQ(decodeImage(pngOf(p), o).width, 64u);
}

TEST(Imaging, UnknownDataAndUnsupportedContainersAreRefused) {
  for (const std::string& bytes : {std::string(), std::string("hello"), std::string("GIF89a\1\0\1\0")}) {
    EXPECT_EQ(detectImageFormat(bytes), ImageFormat::unknown);
    try {
      decodeImage(bytes);
      FAIL();
    } catch (const ImageError& e) {
      EXPECT_STREQ(e.what(), "The data is not an image in a known format (PNG, JPEG, TIFF, WebP or BMP).");
    }
  }
  std::string rle = bmpOf(Picture(), 8);
  // Byte 30 is the compression field: 14 bytes of file header plus 16 into the next header.
  rle[30] = 1;  // BI_RLE8
  EXPECT_THROW(decodeImage(rle), ImageError);
}

// ---- Files -------------------------------------------------------------------------------------------

TEST(Imaging, FilesAreDecodedByContentWhateverTheirName) {
  const Picture p;
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
  };
  // The extensions contradict the contents on purpose, and one name has none.
  const Case cases[] = {{"photo.jpg", pngOf(p), ImageFormat::png},
                        {"picture.png", jpegOf(p), ImageFormat::jpeg},
                        {"scan.bmp", tiffOf(p, false), ImageFormat::tiff},
                        {"plate.tif", bmpOf(p, 24), ImageFormat::bmp},
                        {"noextension", webpOf(p), ImageFormat::webp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFileAtomically(scratch(c.name), c.bytes);
    const DecodedImage d = decodeImageFile(scratch(c.name));
    EXPECT_EQ(d.format, c.format);
    EXPECT_EQ(d.width, p.width);
  }
  writeFileAtomically(scratch("broken.png"), pngOf(p).substr(0, 50));
  try {
    decodeImageFile(scratch("broken.png"));
    FAIL();
  } catch (const ImageError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot read the image \"" + scratch("broken.png").string() + "\": The PNG image is truncated.");
  }
  // A file that cannot be opened is a system error; only contents that cannot be decoded are an
  // image error, with the path put before the reason.
  EXPECT_THROW(decodeImageFile(scratch("missing.png")), SystemError);
}

// Follows one target through failed, refused and successful writes. The old contents act as a
// marker: as long as they can be read, nothing has touched the file.
TEST(Imaging, WrittenFilesAppearWholeOrNotAtAll) {
  const Picture p;
  const ImageView view{p.width, p.height, PixelLayout::rgba8, p.rgba.data(), 0};
  const fs::path target = scratch("still.png");
  writeFileAtomically(target, "old");
  // Counts temporary files by extension in the whole scratch folder, so it relies on the other
  // tests leaving none there.
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(target.parent_path()))
      if (e.path().extension() == ".tmp") ++n;
    return n;
  };

  for (const FileOp op : {FileOp::open, FileOp::write, FileOp::sync, FileOp::rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    failNext(op, ENOSPC);
    EXPECT_THROW(writeImageFile(target, view), SystemError);
    // Removes a failure that was not used up, so that it cannot hit the reads below or the next
    // round.
    clearInjectedFailures();
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(leftovers(), 0);
  }
  // An image that cannot be encoded touches nothing.
  EXPECT_THROW(writeImageFile(target, ImageView{0, 1, PixelLayout::rgba8, p.rgba.data(), 0}), ImageError);
  EXPECT_EQ(readFile(target), "old");

  // Without replace, an existing file is kept.
  try {
    // The last argument forbids replacing, which has to fail with the system's own code for an
    // existing file.
    writeImageFile(target, view, {}, false);
    FAIL();
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(leftovers(), 0);

  writeImageFile(target, view);
  EXPECT_EQ(decodeImageFile(target).pixels, p.rgba);
  // A file from an earlier run would make the write without replacing fail.
  fs::remove(scratch("new.png"));
  writeImageFile(scratch("new.png"), view, {}, false);
  EXPECT_TRUE(fs::exists(scratch("new.png")));

  // A folder below a regular file cannot hold the temporary file.
  EXPECT_THROW(writeImageFile(target / "below.png", view), SystemError);
  // This path ends in a separator and has no file name, which is refused as an image error before
  // the file system is asked.
  EXPECT_THROW(writeImageFile(target.parent_path() / "", view), ImageError);
  EXPECT_EQ(leftovers(), 0);
}

// Each case breaks one rule of the encoder, and all must be refused with an ImageError whose
// message is a full sentence. Some views describe more pixels than their buffer holds: the 70000
// columns point to the picture's 140 bytes, so the check has to come before the first pixel is
// read.
TEST(Imaging, EncodersRefuseInputTheyCannotWrite) {
  const Picture p;
  const std::vector<std::uint16_t> wide(p.width * p.height * 3, 7);
  EncodeOptions jpeg;
  jpeg.format = ImageFormat::jpeg;
  EncodeOptions tiff;
  tiff.format = ImageFormat::tiff;
  EncodeOptions badQuality = jpeg;
  badQuality.jpegQuality = 0.0f;
  EncodeOptions badLevel;
  // PNG compression levels end at 9.
  badLevel.pngCompressionLevel = 10;
  struct Case {
    const char* name;
    ImageView view;
    EncodeOptions options;
  };
  const Case cases[] = {
      {"16 bits as JPEG", {p.width, p.height, PixelLayout::rgb16, wide.data(), 0}, jpeg},
      {"TIFF output", {p.width, p.height, PixelLayout::rgba8, p.rgba.data(), 0}, tiff},
      {"no pixels", {p.width, p.height, PixelLayout::rgba8, nullptr, 0}, {}},
      {"zero height", {p.width, 0, PixelLayout::rgba8, p.rgba.data(), 0}, {}},
      {"short stride", {p.width, p.height, PixelLayout::rgba8, p.rgba.data(), p.width * 4 - 1}, {}},
      {"quality 0", {p.width, p.height, PixelLayout::rgba8, p.rgba.data(), 0}, badQuality},
      {"level 10", {p.width, p.height, PixelLayout::rgba8, p.rgba.data(), 0}, badLevel},
      {"JPEG too wide", {70000, 1, PixelLayout::gray8, p.rgba.data(), 0}, jpeg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      encodeImage(c.view, c.options);
      FAIL();
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()).back(), '.') << e.what();
    }
  }
}

namespace {

// A 2 x 2 bottom-up BMP with a 40-byte header; extra (palette or masks) follows the header.
std::string bmpRaw(int bits, std::uint32_t compression, const std::string& extra, const std::string& bottomRow,
                   const std::string& topRow) {
  auto le = [](std::string& s, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  // The pixels start after the two headers and whatever stands between them and the rows.
  const auto offset = static_cast<std::uint32_t>(14 + 40 + extra.size());
  std::string s = "BM";
  // Doubling the bottom row assumes that both rows have the same length, padded to four bytes by
  // the caller.
  le(s, offset + static_cast<std::uint32_t>(bottomRow.size() * 2), 4);
  le(s, 0, 4);
  le(s, offset, 4);
  le(s, 40, 4);
  le(s, 2, 4);
  le(s, 2, 4);
  le(s, 1, 2);
  le(s, static_cast<std::uint32_t>(bits), 2);
  le(s, compression, 4);
  // Image size, two resolutions and two colour counts are left at zero; for a paletted image the
  // count then follows from the bit depth.
  for (int i = 0; i < 5; ++i) le(s, 0, 4);
  // The file runs from bottom to top, so the bottom row is written first.
  return s + extra + bottomRow + topRow;
}

// Builds a string from numbers, so that zeros within the data are kept and values above 127 need
// no casts at the call.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace

TEST(Imaging, BmpPixelFormats) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::uint8_t> rgba;  // top-left, top-right, bottom-left, bottom-right
  };
  // Palette entries are stored as blue, green, red and an unused byte, so entry 1 is red 30, green
  // 20, blue 10.
  const std::string palette2 = bytes({0, 0, 0, 0, 10, 20, 30, 0});
  // The highest bits belong to the leftmost pixel. With 1 bit, 0x80 gives the indexes 1, 0 and
  // 0x40 gives 0, 1; with 4 bits, 0x10 and 0x01 do the same. With 16 bits, 0x7c00 is pure red,
  // 0x03e0 green and 0x001f blue, while 0x4210 holds 16 in each channel: 16 * 255 / 31 = 131,
  // rounded down. The masks place red in the third byte, as the plain 32-bit layout does.
  const Case cases[] = {
      {"1 bit",
       bmpRaw(1, 0, palette2, bytes({0x40, 0, 0, 0}), bytes({0x80, 0, 0, 0})),
       {30, 20, 10, 255, 0, 0, 0, 255, 0, 0, 0, 255, 30, 20, 10, 255}},
      {"4 bits",
       bmpRaw(4, 0, palette2 + std::string(14 * 4, '\0'), bytes({0x01, 0, 0, 0}), bytes({0x10, 0, 0, 0})),
       {30, 20, 10, 255, 0, 0, 0, 255, 0, 0, 0, 255, 30, 20, 10, 255}},
      {"16 bits 5-5-5",
       bmpRaw(16, 0, "", bytes({0x1f, 0x00, 0x10, 0x42}), bytes({0x00, 0x7c, 0xe0, 0x03})),
       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 131, 131, 131, 255}},
      {"32 bits with masks",
       bmpRaw(32, 3, bytes({0, 0, 0xff, 0, 0, 0xff, 0, 0, 0xff, 0, 0, 0}), bytes({1, 2, 3, 4, 5, 6, 7, 8}),
              bytes({9, 10, 11, 12, 13, 14, 15, 16})),
       {11, 10, 9, 255, 15, 14, 13, 255, 3, 2, 1, 255, 7, 6, 5, 255}},
      {"32 bits plain",
       bmpRaw(32, 0, "", bytes({1, 2, 3, 4, 5, 6, 7, 8}), bytes({9, 10, 11, 12, 13, 14, 15, 16})),
       {11, 10, 9, 255, 15, 14, 13, 255, 3, 2, 1, 255, 7, 6, 5, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedImage d = decodeImage(c.file);
    // The fourth byte of the 32-bit pixels, such as 12 or 16, is not taken as alpha: all formats
    // here come out opaque.
    EXPECT_EQ(d.pixels, c.rgba);
  }
}

}  // namespace imaging_test
