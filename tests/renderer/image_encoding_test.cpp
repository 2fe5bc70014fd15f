// Camera thumbnails and floating-point images written as PNG with 8 or 16 bits per channel.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "documents/thumbnail_png.h"
#include "platform/files.h"
#include "platform/imaging.h"
#include "renderer/image_encoding.h"

namespace image_encoding_test {

namespace fs = std::filesystem;

namespace {

// Gives a test an empty folder of its own under TMPDIR, which must be set. Leftovers are removed
// first, because the refusal test below counts on finding the folder empty at the end.
fs::path freshFolder(const std::string& name) {
  const fs::path folder = fs::path(std::getenv("TMPDIR")) / "image_encoding_test" / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Turns a refusal into text, so that cases can be compared in a table. A call that does not throw
// yields a text that matches none of the expected messages and therefore fails the comparison.
template <typename F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// BGRA pixels of width x height painted by colour(x, y) -> {b, g, r}.
template <typename F>
std::vector<std::uint8_t> bgra(std::uint32_t width, std::uint32_t height, F colour) {
  // Widening before the multiplication keeps the byte count from being computed in 32 bits.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 3> c = colour(x, y);
      std::uint8_t* p = pixels.data() + (std::size_t{y} * width + x) * 4;
      // The alpha of 7 is a marker: the thumbnail has to come out opaque, so a source alpha that
      // leaked through would show.
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 7;
    }
  }
  return pixels;
}

// Decoded RGBA sample of a pixel.
int sample(const platform::DecodedImage& image, std::uint32_t x, std::uint32_t y, int channel) {
  return image.pixels[(std::size_t{y} * image.width + x) * 4 + channel];
}

}  // namespace

TEST(CameraThumbnail, AFullHdFrameBecomesAValid150By84PngOfItsRegions) {
  // Left of column 960 blue, right of it red; the bottom 270 rows white.
  const std::vector<std::uint8_t> frame = bgra(1920, 1080, [](std::uint32_t x, std::uint32_t y) {
    // Colours are in blue, green, red order here, while the decoded samples below are red, green,
    // blue.
    if (y >= 810) return std::array<std::uint8_t, 3>{255, 255, 255};
    return x < 960 ? std::array<std::uint8_t, 3>{255, 0, 0} : std::array<std::uint8_t, 3>{0, 0, 255};
  });
  const std::string png = encodeCameraThumbnail(frame, 1920, 1080);
  EXPECT_TRUE(isValidThumbnailPng(png));
  const platform::DecodedImage image = platform::decodeImage(png);
  ASSERT_EQ(image.width, 150u);
  ASSERT_EQ(image.height, 84u);
  // Cells are 12 or 13 source pixels wide and high: column 960 and row 810 fall on cell edges (75, 63).
  for (const auto& [x, y, r, g, b] : std::vector<std::array<int, 5>>{
           {0, 0, 0, 0, 255}, {74, 62, 0, 0, 255}, {75, 0, 255, 0, 0}, {149, 62, 255, 0, 0}, {10, 63, 255, 255, 255}}) {
    // Columns 74 and 75 and rows 62 and 63 touch the colour edges from both sides. Pure colours
    // there show that no checked cell mixes in pixels from across an edge.
    SCOPED_TRACE(testing::Message() << x << "," << y);
    EXPECT_EQ(sample(image, x, y, 0), r);
    EXPECT_EQ(sample(image, x, y, 1), g);
    EXPECT_EQ(sample(image, x, y, 2), b);
    EXPECT_EQ(sample(image, x, y, 3), 255);
  }
}

TEST(CameraThumbnail, EachCellIsTheMeanOfItsPixelsWithHalvesRoundedUp) {
  // 300 x 168: every cell covers 2 x 2 pixels. A checkerboard of 0 and 255 averages 127.5 -> 128; a
  // pattern of 0, 0, 0, 1 averages 0.25 -> 0; one of 0, 1, 1, 1 averages 0.75 -> 1.
  const std::vector<std::uint8_t> source = bgra(300, 168, [](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t check = (x + y) % 2 ? 255 : 0;
    const std::uint8_t one = (x % 2 && y % 2) ? 1 : 0;
    const std::uint8_t three = (x % 2 || y % 2) ? 1 : 0;
    // Each pattern has a channel of its own, so one image checks three roundings, and the
    // different results 128, 0 and 1 would also reveal swapped channels.
    return std::array<std::uint8_t, 3>{check, one, three};
  });
  const platform::DecodedImage image = platform::decodeImage(encodeCameraThumbnail(source, 300, 168));
  // First, inner and last cells, so that an error that grows across the image or sits at its
  // border is seen.
  for (std::uint32_t y : {0u, 41u, 83u}) {
    for (std::uint32_t x : {0u, 77u, 149u}) {
      EXPECT_EQ(sample(image, x, y, 2), 128);
      EXPECT_EQ(sample(image, x, y, 1), 0);
      EXPECT_EQ(sample(image, x, y, 0), 1);
    }
  }
}

// The smallest accepted source is the thumbnail's own size, 150 x 84. The cases miss the width by
// one, the height by one, and the buffer length by one byte.
TEST(CameraThumbnail, TooSmallOrMisSizedSourcesAreRefused) {
  const std::vector<std::uint8_t> narrow(149 * 84 * 4, 0);
  EXPECT_EQ(messageOf([&] { encodeCameraThumbnail(narrow, 149, 84); }), "Invalid thumbnail source image");
  const std::vector<std::uint8_t> low(150 * 83 * 4, 0);
  EXPECT_EQ(messageOf([&] { encodeCameraThumbnail(low, 150, 83); }), "Invalid thumbnail source image");
  const std::vector<std::uint8_t> shortBuffer(150 * 84 * 4 - 1, 0);
  EXPECT_EQ(messageOf([&] { encodeCameraThumbnail(shortBuffer, 150, 84); }), "Invalid thumbnail source image");
}

// Writes each combination of channel count and depth, then reads it back, checking both the header
// of the file and its decoded values.
TEST(FloatImageFiles, EightAndSixteenBitPngsKeepChannelsAndValues) {
  const fs::path folder = freshFolder("depths");
  // Red (or grey) per pixel: 0.5, NaN, 2.0 (above 1), -1 (below 0); green 0, blue 0.25, alpha 1.
  const float values[] = {0.5f, std::nanf(""), 2.0f, -1.0f};
  for (const std::uint32_t channels : {1u, 3u, 4u}) {
    for (const std::uint32_t bits : {8u, 16u}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, " << bits << " bits");
      FloatImage image{4, 1, channels, {}};
      for (const float v : values) {
        // Only the first channel varies from pixel to pixel. The fixed 0, 0.25 and 1 in the others
        // differ from one another, so exchanged channels would show.
        for (std::uint32_t c = 0; c < channels; ++c) image.pixels.push_back(c == 0 ? v : c == 1 ? 0.0f : c == 2 ? 0.25f : 1.0f);
      }
      const fs::path path = folder / ("image-" + std::to_string(channels) + "-" + std::to_string(bits) + ".png");
      writeImageFile(path, image, bits);
      const std::string bytes = platform::readFile(path);
      const platform::ImageInfo info = platform::readImageInfo(bytes);
      EXPECT_EQ(info.bitsPerChannel, bits);
      EXPECT_EQ(info.channels, channels);
      platform::DecodeOptions options;
      // Both depths are decoded to 16 bits, which lets one set of comparisons serve them.
      options.sixteenBit = true;
      const platform::DecodedImage decoded = platform::decodeImage(bytes, options);
      const std::uint16_t* s = decoded.samples16();
      const int top = bits == 16 ? 65535 : 255;
      // Halves round up: 0.5 x 65535 = 32767.5 becomes 32768, and 0.5 x 255 = 127.5 becomes 128.
      const int half = bits == 16 ? 32768 : 128;
      // NaN is written as 0, 2.0 is held at the top value and -1 at 0.
      const int expected[] = {half, 0, top, 0};
      // An 8-bit value widens by 257, which maps 255 exactly to 65535; 128 becomes 32896.
      const auto wide = [bits](int v) { return bits == 16 ? v : v * 257; };
      for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(s[p * 4 + 0], wide(expected[p])) << p;  // red stays red
        EXPECT_EQ(s[p * 4 + 1], channels == 1 ? wide(expected[p]) : 0) << p;
        // A grey file decodes with its value repeated in green and blue. Otherwise blue is 0.25:
        // 16383.75 rounds to 16384, and at 8 bits 63.75 rounds to 64.
        EXPECT_EQ(s[p * 4 + 2], channels == 1 ? wide(expected[p]) : wide(bits == 16 ? 16384 : 64)) << p;
        // Opaque in each case: the four-channel image stores an alpha of 1, and the decoder
        // supplies it for the others.
        EXPECT_EQ(s[p * 4 + 3], 65535) << p;
      }
    }
  }
}

TEST(FloatImageFiles, BadImagesAreRefusedAndWriteNothing) {
  const fs::path folder = freshFolder("refused");
  const fs::path path = folder / "x.png";
  const auto image = [](std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
    // The buffer always fits the stated size, so the cases built directly from this break only the
    // rule they name. A width of 0 gives an empty buffer.
    return FloatImage{w, h, channels, std::vector<float>(std::size_t{w} * h * channels, 0.5f)};
  };
  FloatImage shortBuffer = image(3, 2, 3);
  // Leaves 17 floats where 3 x 2 x 3 = 18 are needed.
  shortBuffer.pixels.pop_back();
  const std::pair<std::string, std::string> cases[] = {
      {messageOf([&] { writeImageFile(path, image(2, 2, 2), 8); }), "Unsupported channel count for this format"},
      {messageOf([&] { writeImageFile(path, image(2, 2, 3), 12); }), "PNG supports 8 or 16 bits per channel"},
      {messageOf([&] { writeImageFile(path, image(0, 2, 3), 8); }), "Image size out of range"},
      {messageOf([&] { writeImageFile(path, image(65536, 1, 1), 8); }), "Image size out of range"},
      {messageOf([&] { writeImageFile(path, shortBuffer, 16); }), "Image buffer has the wrong size"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
  // A refused write may not leave an empty or partial file behind, so the folder is still as it
  // was created.
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace image_encoding_test
