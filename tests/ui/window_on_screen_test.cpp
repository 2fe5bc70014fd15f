#include <gtest/gtest.h>

#include <cmath>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/imaging.h"
#include "support/program_run.h"

namespace {

namespace fs = std::filesystem;

struct Mean {
  double r = 0, g = 0, b = 0;
};

Mean meanOf(const platform::DecodedImage& image, int left, int top, int right, int bottom) {
  Mean m;
  double n = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const std::uint8_t* p = image.pixels.data() + (std::size_t(y) * image.width + std::size_t(x)) * 4;
      m.r += p[0];
      m.g += p[1];
      m.b += p[2];
      n += 1;
    }
  }
  m.r /= n;
  m.g /= n;
  m.b /= n;
  return m;
}

const std::uint8_t* pixelAt(const platform::DecodedImage& image, int x, int y) {
  return image.pixels.data() + (std::size_t(y) * image.width + std::size_t(x)) * 4;
}

// The program on a virtual display of 1280 x 800: its window fills the screen, the top bar is 44
// pixels high, the sample's cameras take a strip of 126 pixels at the bottom, and the 16:9 render is
// pillarboxed in the 1280 x 630 content area: 1120 x 630 at x 80.
TEST(WindowOnScreen, TheDrawnFrameFillsTheViewportRectangle) {
  if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  const fs::path root = fs::path(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") / "on-screen";
  fs::create_directories(root / "logs");
  const fs::path shot = root / "screen.png";
  const fs::path frames = root / "frames";
  const std::string sample = std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane";
  ASSERT_TRUE(fs::exists(sample));

  testsupport::ProgramRunOptions options;
  options.environment = {{"QT_QPA_PLATFORM", std::nullopt}};
  const testsupport::ProgramResult result = testsupport::runProgram(
      "/usr/bin/xvfb-run",
      {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "bash", "-c",
       "\"$1\" --resolution 320x180 --exit-after 3 --no-settings --log-dir \"$2\" --capture-frames \"$3\" "
       "--capture-every 1 \"$4\" & p=$!; \"$5\" \"$2\" \"$6\" 640 420; g=$?; wait $p; exit $g",
       "on-screen", HALVANE_PLAYER_PATH, (root / "logs").string(), frames.string(), sample, HALVANE_GRAB_SCREEN_PATH,
       shot.string()},
      options);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const platform::DecodedImage screen = platform::decodeImageFile(shot);
  ASSERT_EQ(screen.width, 1280u);
  ASSERT_EQ(screen.height, 800u);

  // The frames that the program drew, as its frame sink kept them (every frame; the image refines as
  // it accumulates, so the grab shows one of them, not necessarily the first).
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(frames)) kept.push_back(entry.path());
  ASSERT_FALSE(kept.empty());
  // Inside the viewport rectangle the screen shows one of those frames ...
  const Mean shown = meanOf(screen, 84, 48, 1196, 670);
  Mean drawn;
  double nearest = 1e30;
  for (const fs::path& path : kept) {
    const platform::DecodedImage frame = platform::decodeImageFile(path);
    const Mean m = meanOf(frame, 0, 0, static_cast<int>(frame.width), static_cast<int>(frame.height));
    const double d = std::abs(m.r - shown.r) + std::abs(m.g - shown.g) + std::abs(m.b - shown.b);
    if (d < nearest) nearest = d, drawn = m;
  }
  EXPECT_NEAR(shown.r, drawn.r, 8.0);
  EXPECT_NEAR(shown.g, drawn.g, 8.0);
  EXPECT_NEAR(shown.b, drawn.b, 8.0);
  // ... and outside it the letterbox bars of the page and the top bar.
  for (int x : {20, 76, 1204, 1260}) {
    const std::uint8_t* p = pixelAt(screen, x, 360);
    EXPECT_EQ(p[0], 28) << x;
    EXPECT_EQ(p[1], 28) << x;
    EXPECT_EQ(p[2], 28) << x;
  }
  const std::uint8_t* bar = pixelAt(screen, 300, 4);
  EXPECT_EQ(bar[0], 0x1C);
}

}  // namespace
