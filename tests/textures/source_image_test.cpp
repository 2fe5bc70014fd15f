/*
 * Checks how source files become a SourceImage: the built-in TGA reader, the choice of decoder by
 * extension and hdr flag, and the decoder for PNG, TIFF and similar containers. The TGA tests
 * describe a file in a TgaSpec, let tgaFile write it and hand the bytes to decodeTga. The other
 * tests make their PNG and TIFF files while running, so each expected pixel can be traced to a
 * value in the test. Refusals are compared by their exact text.
 */
#include "textures/source_image.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/half_float.h"
#include "platform/imaging.h"
#include "support/tga_writer.h"
#include "textures/encode_driver.h"

namespace source_image_test {

namespace {

using namespace texsvc;
using testsupport::TgaSpec;

// Whatever the stored depth, the reader gives 4 bytes per pixel in the order red, green, blue,
// alpha, without row padding.
std::vector<std::uint8_t> decodedTga(const std::string& bytes) {
  SourceImage image;
  std::string reason;
  EXPECT_TRUE(decodeTga(bytes, image, reason)) << reason;
  EXPECT_EQ(image.pixels8.size(), std::size_t{image.width} * image.height * 4);
  return image.pixels8;
}

TEST(TgaReader, OrientationBitsPlaceTheStoredRows) {
  // Stored pixels 1, 2 / 3, 4 (red values) in file order.
  struct Case {
    std::uint8_t descriptor;
    std::array<std::uint8_t, 4> topLeftFirst;  // red of output pixels in reading order
  };
  // Bit 0x20 means the top row is stored first and bit 0x10 that rows run from right to left. With
  // both clear, the first stored row, 1 and 2, is the bottom one and comes out last.
  const Case cases[] = {
      {0x20, {1, 2, 3, 4}},  // top row first, left to right
      {0x00, {3, 4, 1, 2}},  // bottom row first
      {0x30, {2, 1, 4, 3}},  // top first, right to left
      {0x10, {4, 3, 2, 1}},  // bottom-up and right to left: mirrored both ways
  };
  for (const Case& c : cases) {
    TgaSpec spec;
    spec.width = spec.height = 2;
    spec.depth = 32;
    // The low four bits of the descriptor give the number of alpha bits, 8 for a 32-bit pixel, and
    // share the byte with the orientation bits.
    spec.descriptor = static_cast<std::uint8_t>(c.descriptor | 8);
    spec.pixels = {3, 0, 1, 200, 3, 0, 2, 200, 3, 0, 3, 200, 3, 0, 4, 200};  // blue, green, red, alpha
    const auto pixels = decodedTga(testsupport::tgaFile(spec));
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(pixels[i * 4], c.topLeftFirst[i]) << int(c.descriptor) << " pixel " << i;
      EXPECT_EQ(pixels[i * 4 + 2], 3);
      EXPECT_EQ(pixels[i * 4 + 3], 200);
    }
  }
}

TEST(TgaReader, GreyTrueColourAndRunLengthPackets) {
  TgaSpec grey;
  grey.type = 3;
  grey.depth = 8;
  grey.width = 2;
  grey.height = 1;
  grey.descriptor = 0x20;
  // The id text lies between the header and the pixels; a reader that didn't skip its 5 bytes
  // would return them as grey values.
  grey.imageId = "an id";
  grey.pixels = {9, 250};
  EXPECT_EQ(decodedTga(testsupport::tgaFile(grey)), (std::vector<std::uint8_t>{9, 9, 9, 255, 250, 250, 250, 255}));

  // Run-length colour, 24 bits: a repeat packet whose count passes the image's end fills it and ends.
  TgaSpec rle;
  rle.type = 10;
  rle.depth = 24;
  rle.width = 3;
  rle.height = 1;
  rle.descriptor = 0x20;
  // The high bit of a packet header marks a run, and the low seven bits are the count minus one:
  // 0x00 is one literal pixel, 0xFF a run of 127 + 1 = 128.
  rle.pixels = {0x00, 30, 20, 10,   // one literal pixel (b, g, r)
                0xFF, 60, 50, 40};  // a run of 128, clipped to the 2 pixels left
  EXPECT_EQ(decodedTga(testsupport::tgaFile(rle)),
            (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 40, 50, 60, 255}));
}

TEST(TgaReader, RefusalsNameWhatIsWrong) {
  TgaSpec ok;
  ok.width = ok.height = 2;
  ok.depth = 24;
  // 2 x 2 pixels of 3 bytes, so cutting a single byte already makes the file too short.
  ok.pixels.assign(12, 7);
  auto with = [&](auto change) {
    TgaSpec spec = ok;
    change(spec);
    return testsupport::tgaFile(spec);
  };
  const std::string valid = testsupport::tgaFile(ok);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // A TGA header has 18 bytes, so 17 are too few. 0x81 is a run of 2 that fills half of the 4
  // pixels, after which the next packet header is absent. 0x83 has only 2 of its 3 value bytes,
  // and 0x03 announces 4 literal pixels, 12 bytes, but 6 follow. A zero width shares the reason
  // given for a wrong depth.
  const Case cases[] = {
      {"17 bytes", valid.substr(0, 17), "tga: short"},
      {"colour map", with([](TgaSpec& s) { s.colourMapType = 1; }), "tga: unsupported type"},
      {"indexed", with([](TgaSpec& s) { s.type = 1; }), "tga: unsupported type"},
      {"zero width", with([](TgaSpec& s) { s.width = 0; }), "tga: unsupported depth"},
      {"16-bit colour", with([](TgaSpec& s) { s.depth = 16; }), "tga: unsupported depth"},
      {"24-bit grey", with([](TgaSpec& s) { s.type = 3; }), "tga: unsupported depth"},
      {"pixels cut", valid.substr(0, valid.size() - 1), "tga: truncated"},
      {"image id past the end", with([](TgaSpec& s) { s.imageIdLength = 200; }), "tga: truncated"},
      {"no packet header", with([](TgaSpec& s) { s.type = 10, s.pixels = {0x81, 1, 2, 3}; }), "tga: truncated"},
      {"repeat value cut", with([](TgaSpec& s) { s.type = 10, s.pixels = {0x83, 1, 2}; }), "tga: truncated"},
      {"literal packet cut", with([](TgaSpec& s) { s.type = 10, s.pixels = {0x03, 1, 2, 3, 4, 5, 6}; }),
       "tga: truncated"},
  };
  for (const Case& c : cases) {
    SourceImage image;
    std::string reason;
    EXPECT_FALSE(decodeTga(c.bytes, image, reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST(SourceDecoding, TheExtensionAndTheHdrFlagChooseTheDecoder) {
  TgaSpec spec;
  spec.width = spec.height = 1;
  spec.depth = 24;
  spec.pixels = {1, 2, 3};
  // The same bytes go in with each path, so only the extension and the flag can cause the
  // different results.
  const std::string tga = testsupport::tgaFile(spec);
  struct Case {
    const char* path;
    bool hdr;
    bool decoded;
    const char* reason;
  };
  // Extensions are compared without regard to case, but the message repeats them as written, hence
  // ".HDR". The png row fails although the bytes are a valid TGA, because the TGA reader is chosen
  // by the name and not by the content.
  const Case cases[] = {
      {"textures/Wood.TGA", false, true, ""},
      {"textures/wood.tga", true, false, "unsupported image format"},  // an hdr bitmap's TGA goes to the image decoders
      {"textures/wood.png", false, false, "unsupported image format"},
      {"sky/Studio.HDR", true, false, "no built-in decoder for .HDR"},
      {"sky/studio.exr", false, false, "no built-in decoder for .exr"},
  };
  for (const Case& c : cases) {
    SourceImage image;
    std::string reason;
    EXPECT_EQ(decodeSourceImage(c.path, tga, image, reason, c.hdr), c.decoded) << c.path;
    EXPECT_EQ(reason, c.reason) << c.path;
  }
}

std::string pngOf(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  return platform::encodeImage({width, height, platform::PixelLayout::rgba8, rgba.data(), 0});
}

TEST(SourceDecoding, ImageDecodersGiveBytesOrLinearFloats) {
  const std::string png = pngOf(2, 1, {128, 0, 255, 64, 10, 20, 30, 255});
  SourceImage image;
  std::string reason;
  ASSERT_TRUE(decodeWithWic(png, image, false, reason)) << reason;
  EXPECT_FALSE(image.isFloat);
  EXPECT_EQ(image.pixels8, (std::vector<std::uint8_t>{128, 0, 255, 64, 10, 20, 30, 255}));

  // Decodes into the image that still holds the byte result, so the call has to switch isFloat on
  // as well as fill pixelsFloat.
  ASSERT_TRUE(decodeWithWic(png, image, true, reason)) << reason;
  EXPECT_TRUE(image.isFloat);
  ASSERT_EQ(image.pixelsFloat.size(), 8u);
  EXPECT_FLOAT_EQ(image.pixelsFloat[0], srgbToLinear(128));  // colour: sRGB-encoded, comes back linear
  EXPECT_FLOAT_EQ(image.pixelsFloat[2], 1.0f);
  EXPECT_FLOAT_EQ(image.pixelsFloat[3], 64 / 255.0f);  // alpha stays linear
  EXPECT_FLOAT_EQ(image.pixelsFloat[5], srgbToLinear(20));
}

TEST(SourceDecoding, ImageDecoderRefusals) {
  // Half of the file still includes the header with the size, so decoding starts and fails only
  // when the pixels are read.
  std::string truncated = pngOf(64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 99));
  truncated.resize(truncated.size() / 2);
  // One row of 16385 pixels is just past the limit of 16384 and keeps the file small.
  const std::vector<std::uint8_t> wideRow(16385 * 4, 0);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"unknown container", "plain text, not an image", "unsupported image format"},
      {"wider than 16384", pngOf(16385, 1, wideRow), "bad image size"},
      {"data cut after the header", truncated, "wic: copy"},
  };
  for (const Case& c : cases) {
    SourceImage image;
    std::string reason;
    EXPECT_FALSE(decodeWithWic(c.bytes, image, false, reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// A 2 x 1 RGB TIFF of floating-point samples (32 or 16 bits).
std::string floatTiff(std::uint16_t bits, const std::vector<float>& rgb) {
  // The bit count is part of the name, so the 32-bit and 16-bit files don't overwrite each other.
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("float" + std::to_string(bits) + ".tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  // Without this tag a TIFF reader takes the samples for unsigned integers.
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // Six samples take 24 bytes at 32 bits and 12 bytes at 16.
  std::vector<std::uint8_t> row(rgb.size() * bits / 8);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    if (bits == 32) {
      std::memcpy(row.data() + 4 * i, &rgb[i], 4);
    } else {
      const std::uint16_t h = platform::floatToHalf(rgb[i]);
      std::memcpy(row.data() + 2 * i, &h, 2);
    }
  }
  // With contiguous planes one scanline holds red, green and blue of both pixels, so a single call
  // writes the whole image.
  EXPECT_EQ(TIFFWriteScanline(t, row.data(), 0, 0), 1);
  // The file is complete only after closing, which writes out the directory; it has to come before
  // the file is read back.
  TIFFClose(t);
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SourceDecoding, FloatTiffSamplesPassUnchanged) {
  // All six values can be held exactly by a half float, so the 16-bit file must give the same
  // numbers as the 32-bit one.
  const std::vector<float> rgb = {0.5f, 3.25f, 0.0f, 1024.0f, 0.125f, 0.75f};
  for (const std::uint16_t bits : {32, 16}) {
    const std::string tiff = floatTiff(bits, rgb);
    SourceImage image;
    std::string reason;
    ASSERT_TRUE(decodeWithWic(tiff, image, true, reason)) << bits << ": " << reason;
    // The file has three samples per pixel; the decoder adds an alpha of 1. Values above 1, such
    // as 1024, are not clamped.
    EXPECT_EQ(image.pixelsFloat, (std::vector<float>{0.5f, 3.25f, 0.0f, 1.0f, 1024.0f, 0.125f, 0.75f, 1.0f})) << bits;
    ASSERT_TRUE(decodeWithWic(tiff, image, false, reason)) << bits << ": " << reason;
    // Asked for bytes, the decoder clamps the linear floats and encodes them as sRGB: 0.5 gives
    // 188, while 3.25 and 1024 give 255.
    EXPECT_EQ(image.pixels8, (std::vector<std::uint8_t>{188, 255, 0, 255, 255, linearToSrgb8(0.125f), linearToSrgb8(0.75f), 255}));
  }
}

}  // namespace

}  // namespace source_image_test
