// Camera thumbnails, covers and logos decode at the size the window shows them: a large JPEG
// decodes straight to a scaled size, and a small file declaring a huge image is refused before it
// takes any pixel memory. Scaling is bicubic; a large shrink averages first, so fine detail turns
// grey instead of aliasing; bytes that are no image give nothing.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "navigation/thumbnail_bitmap.h"
#include "platform/imaging.h"
#include "support/hostile_images.h"

namespace thumbnail_bitmap_test {

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A PNG of width x height whose pixel (x, y) is given as blue, green, red, alpha.
template <typename PixelOf>
std::vector<std::uint8_t> pngOf(std::uint32_t width, std::uint32_t height, PixelOf pixelOf) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 4> p = pixelOf(x, y);
      pixels.insert(pixels.end(), p.begin(), p.end());
    }
  }
  const platform::ImageView view{width, height, platform::PixelLayout::bgra8, pixels.data(), 0};
  return bytesOf(platform::encodeImage(view, platform::EncodeOptions{}));
}

// The blue channel of each pixel of the row.
std::vector<int> blueRow(const player::UiImage& image, std::uint32_t y) {
  std::vector<int> row;
  for (std::uint32_t x = 0; x < image.width; ++x) row.push_back(image.bgra[(std::size_t{y} * image.width + x) * 4]);
  return row;
}

TEST(ThumbnailBitmap, ScalesBicubicallyAndGivesNothingForBadBytes) {
  // Four columns: black, black, white, white.
  const auto edge = pngOf(4, 2, [](std::uint32_t x, std::uint32_t) {
    const std::uint8_t v = x < 2 ? 0 : 255;
    return std::array<std::uint8_t, 4>{v, v, v, 255};
  });
  // Halved: the two halves; to one pixel (averaged to two first): the mean.
  EXPECT_EQ(blueRow(*decodeThumbnailBitmap(edge, 2, 1), 0), (std::vector<int>{0, 255}));
  EXPECT_EQ(blueRow(*decodeThumbnailBitmap(edge, 1, 1), 0), (std::vector<int>{128}));
  // Doubled: a smooth edge, symmetric about the middle, black and white at the ends.
  const std::vector<int> grown = blueRow(*decodeThumbnailBitmap(edge, 8, 2), 0);
  ASSERT_EQ(grown.size(), 8u);
  EXPECT_EQ(grown.front(), 0);
  EXPECT_EQ(grown.back(), 255);
  EXPECT_TRUE(std::is_sorted(grown.begin(), grown.end()));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(grown[i] + grown[7 - i], 255, 1) << i;
  // A 0 keeps that side's own size.
  const auto own = decodeThumbnailBitmap(edge, 0, 5);
  EXPECT_EQ(own->width, 4u);
  EXPECT_EQ(own->height, 5u);

  // Thin white lines every third pixel shrunk sixfold are an even grey of their mean (85), not the
  // lines the cubic's four taps alone would catch (143).
  const auto stripes = pngOf(48, 4, [](std::uint32_t x, std::uint32_t) {
    const std::uint8_t v = x % 3 == 0 ? 255 : 0;
    return std::array<std::uint8_t, 4>{v, v, v, 255};
  });
  for (const int v : blueRow(*decodeThumbnailBitmap(stripes, 8, 1), 0)) EXPECT_NEAR(v, 85, 1);

  // Transparent pixels lend no colour to their opaque neighbours.
  const auto half = pngOf(8, 1, [](std::uint32_t x, std::uint32_t) {
    return x < 4 ? std::array<std::uint8_t, 4>{0, 0, 255, 255} : std::array<std::uint8_t, 4>{0, 255, 0, 0};
  });
  const auto faded = decodeThumbnailBitmap(half, 3, 1);
  for (std::uint32_t x = 0; x < 3; ++x) {
    const std::uint8_t* p = faded->bgra.data() + x * 4;
    if (p[3] == 0) continue;
    EXPECT_EQ(p[1], 0) << x;
    EXPECT_EQ(p[2], 255) << x;
  }
  EXPECT_EQ(faded->bgra[3], 255);
  EXPECT_EQ(faded->bgra[11], 0);

  for (const std::vector<std::uint8_t>& bad :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3},
        std::vector<std::uint8_t>(edge.begin(), edge.begin() + static_cast<long>(edge.size() / 2))}) {
    EXPECT_EQ(decodeThumbnailBitmap(bad, 164, 92), nullptr) << bad.size();
  }
}

// Runs work in a child whose address space has only spare bytes left; the child's exit code.
int inLimitedChild(std::uint64_t spare, int (*work)(const std::vector<std::uint8_t>&),
                   const std::vector<std::uint8_t>& bytes) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit limit{testsupport::virtualMemoryBytes() + spare, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);
    int code = 1;
    try {
      code = work(bytes);
    } catch (const platform::ImageError&) {
      code = 2;
    } catch (const std::bad_alloc&) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ThumbnailBitmap, LargeJpegsDecodeScaledAndHugeDeclarationsAreRefusedWithinLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#else
  // A real 4096 x 3072 JPEG: 48 MiB of RGBA at its own size.
  const std::uint32_t w = 4096, h = 3072;
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i / 3 % w) * 255 / w);
  platform::EncodeOptions jpeg;
  jpeg.format = platform::ImageFormat::jpeg;
  const std::vector<std::uint8_t> large = bytesOf(platform::encodeImage({w, h, platform::PixelLayout::rgb8, rgb.data(), 0}, jpeg));
  rgb = {};

  // A strip thumbnail decodes at 1/8 (512 x 384) and fits in 24 MiB to spare.
  EXPECT_EQ(inLimitedChild(std::uint64_t{24} << 20,
                           [](const std::vector<std::uint8_t>& b) {
                             const auto image = decodeThumbnailBitmap(b, 164, 92);
                             return image->width == 164 && image->height == 92 ? 0 : 4;
                           },
                           large),
            0);
  // A cover at its own size decodes at the scale that still covers a large screen (4096 x 3072 is
  // already the smallest that does) ...
  const auto cover = decodeThumbnailBitmap(large, 0, 0);
  EXPECT_EQ(cover->width, 4096u);
  // ... and a cover declaring 16384 x 16384 pixels in a few hundred bytes is refused at once.
  for (const std::string& hostile : {testsupport::tinyHugeJpeg(), testsupport::tinyHugeTiff()}) {
    EXPECT_EQ(inLimitedChild(std::uint64_t{24} << 20,
                             [](const std::vector<std::uint8_t>& b) { return decodeThumbnailBitmap(b, 0, 0) ? 0 : 2; },
                             bytesOf(hostile)),
              2);
  }
#endif
}

}  // namespace

}  // namespace thumbnail_bitmap_test
