// Camera thumbnails, covers and logos decode at the size the window shows them: a large JPEG
// decodes straight to a scaled size, and a small file declaring a huge image is refused before it
// takes any pixel memory.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "navigation/thumbnail_bitmap.h"
#include "platform/imaging.h"
#include "support/hostile_images.h"

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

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
                             [](const std::vector<std::uint8_t>& b) {
                               decodeThumbnailBitmap(b, 0, 0);
                               return 0;
                             },
                             bytesOf(hostile)),
              2);
  }
#endif
}

}  // namespace
