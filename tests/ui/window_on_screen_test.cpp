#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/imaging.h"
#include "support/program_run.h"
#include "support/run_shots.h"

namespace window_on_screen_test {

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
  // The frame sink keeps the output texture, while a fading idle image reaches the screen through its
  // presents alone: the idle image stays off, so that every picture on screen is one the sink kept.
  // The screen is grabbed three times, a quarter second apart: on a busy machine a grab can fall
  // while the window is being repainted, and the grab nearest to a kept frame is the one judged. The
  // window is closed once the grabs are taken (its script's clock bounds it at 60 s).
  constexpr int kGrabs = 3;
  const testsupport::ProgramResult result = testsupport::runOnVirtualDisplay(
      "1280x800x24",
      "\"$1\" --resolution 320x180 --exit-after 60 --no-settings --idle-denoise off --log-dir \"$2\" "
       "--capture-frames \"$3\" "
       "--capture-every 1 \"$4\" & p=$!; \"$5\" \"$2\" \"$6\" 640 420 " + std::to_string(kGrabs) +
           "; g=$?; kill $p; wait $p; exit $g",
      {HALVANE_PLAYER_PATH, (root / "logs").string(), frames.string(), sample, HALVANE_GRAB_SCREEN_PATH,
       shot.string()},
      options);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

  // The frames that the program drew, as its frame sink kept them. The picture converges, its
  // exposure settles and the accumulation may start afresh while the run goes on, so a grab is
  // compared with the kept frame nearest to it in the layout of its colours (the means of 4 x 3
  // blocks): the one drawn about when the screen was grabbed.
  std::vector<platform::DecodedImage> kept;
  for (const fs::path& file : testsupport::keptFrames(frames)) kept.push_back(platform::decodeImageFile(file));
  ASSERT_FALSE(kept.empty());
  // Block (column, row) of a frame and its place in the viewport (the frame is drawn 3.5 times larger).
  auto frameBlock = [](const platform::DecodedImage& f, int column, int row) {
    const int fw = static_cast<int>(f.width) / 4, fh = static_cast<int>(f.height) / 3;
    return meanOf(f, column * fw, row * fh, (column + 1) * fw, (row + 1) * fh);
  };
  auto screenBlock = [](const platform::DecodedImage& grab, int column, int row) {
    return meanOf(grab, 80 + 280 * column + 6, 44 + 210 * row + 6, 80 + 280 * (column + 1) - 6,
                  44 + 210 * (row + 1) - 6);
  };
  platform::DecodedImage screen;
  const platform::DecodedImage* frame = nullptr;
  double nearest = 1e30;
  for (int k = 0; k < kGrabs; ++k) {
    const fs::path file = k == 0 ? shot : root / ("screen-" + std::to_string(k) + ".png");
    ASSERT_TRUE(fs::exists(file)) << file;
    platform::DecodedImage grab = platform::decodeImageFile(file);
    ASSERT_EQ(grab.width, 1280u);
    ASSERT_EQ(grab.height, 800u);
    bool better = false;
    for (const platform::DecodedImage& candidate : kept) {
      double d = 0;
      for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 4; ++column) {
          const Mean a = frameBlock(candidate, column, row), b = screenBlock(grab, column, row);
          d += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
        }
      }
      if (d < nearest) {
        nearest = d;
        frame = &candidate;
        better = true;
      }
    }
    if (better) screen = std::move(grab);
  }
  ASSERT_NE(frame, nullptr);
  const Mean shown = meanOf(screen, 84, 48, 1196, 670);
  const Mean drawn = meanOf(*frame, 0, 0, static_cast<int>(frame->width), static_cast<int>(frame->height));

  // Inside the viewport rectangle the screen shows that frame ...
  EXPECT_NEAR(shown.r, drawn.r, 8.0);
  EXPECT_NEAR(shown.g, drawn.g, 8.0);
  EXPECT_NEAR(shown.b, drawn.b, 8.0);
  // The same picture, not only the same mean: each of 4 x 3 blocks of the frame has the mean of its
  // place in the viewport.
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 4; ++column) {
      const Mean inFrame = frameBlock(*frame, column, row);
      const Mean onScreen = screenBlock(screen, column, row);
      EXPECT_NEAR(onScreen.r, inFrame.r, 24.0) << column << "," << row;
      EXPECT_NEAR(onScreen.g, inFrame.g, 24.0) << column << "," << row;
      EXPECT_NEAR(onScreen.b, inFrame.b, 24.0) << column << "," << row;
    }
  }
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

// The pixels of the themed menu's panel colour in a rectangle of a grab.
int menuPanelPixels(const platform::DecodedImage& grab, int left, int top, int right, int bottom) {
  int n = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const std::uint8_t* p = pixelAt(grab, x, y);
      if (p[0] == 0x30 && p[1] == 0x30 && p[2] == 0x30) ++n;
    }
  }
  return n;
}

// A right click on the first camera of the strip opens its menu at the pointer; Escape closes it.
// The pointer and the key come from xdotool on the virtual display. After the click the screen is
// grabbed until the menu shows, after Escape until it is gone (each for at most a minute), and
// those grabs are judged.
TEST(WindowOnScreen, ACameraMenuOpensOnTheStripAndEscapeClosesIt) {
  if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed";
  const fs::path root = fs::path(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") / "menu-on-screen";
  fs::remove_all(root);
  fs::create_directories(root / "logs");
  const std::string sample = std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane";
  // The menu opens to the right of and below the pointer, over the strip (the first thumbnail spans
  // x 36 to 200 from y 680). Its panel fills most of that corner; the strip and the thumbnails have
  // none of its colour.
  constexpr int kLeft = 120, kTop = 737, kRight = 330, kBottom = 800;
  constexpr int kArea = (kRight - kLeft) * (kBottom - kTop);
  const std::string panel = " " + std::to_string(kLeft) + " " + std::to_string(kTop) + " " + std::to_string(kRight) + " " +
                            std::to_string(kBottom) + " 303030 ";
  testsupport::ProgramRunOptions options;
  options.environment = {{"QT_QPA_PLATFORM", std::nullopt}};
  const testsupport::ProgramResult result = testsupport::runOnVirtualDisplay(
      "1280x800x24",
      "\"$1\" --resolution 320x180 --exit-after 240 --no-settings --idle-denoise off --log-dir \"$2\" \"$3\" & p=$!; "
      "\"$4\" \"$2\" \"$5/before.png\" 640 420 1 || { kill $p; exit 11; }; "
      "xdotool mousemove 118 736 click 3; "
      "\"$4\" --until \"$5/open.png\" shown" + panel + std::to_string(kArea / 3 + 1) + " || { kill $p; exit 12; }; "
      "xdotool key Escape; "
      "\"$4\" --until \"$5/closed.png\" gone" + panel + std::to_string(kArea / 50) + " || { kill $p; exit 13; }; "
      "kill $p; wait $p; exit 0",
      {HALVANE_PLAYER_PATH, (root / "logs").string(), sample, HALVANE_GRAB_SCREEN_PATH, root.string()}, options);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

  auto grabOf = [&](const std::string& name) {
    const fs::path file = root / (name + ".png");
    EXPECT_TRUE(fs::exists(file)) << file;
    platform::DecodedImage grab = platform::decodeImageFile(file);
    EXPECT_EQ(grab.width, 1280u);
    EXPECT_EQ(grab.height, 800u);
    return grab;
  };
  const platform::DecodedImage before = grabOf("before");
  ASSERT_EQ(before.width, 1280u);
  EXPECT_LT(menuPanelPixels(before, kLeft, kTop, kRight, kBottom), kArea / 50);
  const platform::DecodedImage open = grabOf("open");
  ASSERT_EQ(open.width, 1280u);
  EXPECT_GT(menuPanelPixels(open, kLeft, kTop, kRight, kBottom), kArea / 3) << "no menu shown after the right click";
  const platform::DecodedImage closed = grabOf("closed");
  ASSERT_EQ(closed.width, 1280u);
  EXPECT_LT(menuPanelPixels(closed, kLeft, kTop, kRight, kBottom), kArea / 50) << "the menu stayed open";
}

}  // namespace

}  // namespace window_on_screen_test
