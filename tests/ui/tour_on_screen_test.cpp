// The visitor's tour of the sample in a window on a virtual display: the screen is grabbed at each step
// of the tour (once the step's event is in the event log), and at every step the viewport shows a
// drawn frame, neither the empty page nor a black or flat area; the steps that move the view show
// another picture than the step before.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "platform/imaging.h"
#include "support/program_run.h"
#include "support/tour_script.h"

namespace tour_on_screen_test {

namespace {

namespace fs = std::filesystem;

// Mean and standard deviation of the green channel over a rectangle of a grab.
struct AreaFigures {
  double mean = 0, deviation = 0;
  std::vector<double> blocks;  // means of 8 x 4 blocks
};

AreaFigures figuresOf(const platform::DecodedImage& image, int left, int top, int right, int bottom) {
  AreaFigures f;
  double sum = 0, squares = 0, n = 0;
  f.blocks.assign(32, 0.0);
  std::vector<double> counts(32, 0.0);
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const double v = image.pixels[(std::size_t(y) * image.width + std::size_t(x)) * 4 + 1];
      sum += v;
      squares += v * v;
      n += 1;
      const std::size_t block = std::size_t((y - top) * 4 / (bottom - top)) * 8 + std::size_t((x - left) * 8 / (right - left));
      f.blocks[block] += v;
      counts[block] += 1;
    }
  }
  f.mean = sum / n;
  f.deviation = std::sqrt(std::max(0.0, squares / n - f.mean * f.mean));
  for (std::size_t b = 0; b < 32; ++b) f.blocks[b] /= counts[b];
  return f;
}

double blockDistance(const AreaFigures& a, const AreaFigures& b) {
  double d = 0;
  for (std::size_t k = 0; k < a.blocks.size(); ++k) d += std::abs(a.blocks[k] - b.blocks[k]);
  return d / static_cast<double>(a.blocks.size());
}

TEST(TourOnScreen, EveryStepOfTheTourShowsTheDrawnFrame) {
  if (!fs::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  const fs::path root = log_files_test::freshFolder();
  fs::create_directories(root / "logs");
  fs::create_directories(root / "grabs");
  // The tour without its quit: the window stays until the last step is grabbed, and is closed then
  // (its script's clock bounds it at 240 s). How much of the script's clock the video export takes
  // depends on the bands its samples are traced in, so its end may come after the still: a step whose
  // event came first is grabbed at once.
  std::string script = testsupport::kTourScript;
  const std::size_t quit = script.rfind(" quit\n");
  ASSERT_NE(quit, std::string::npos);
  script = script.substr(0, script.rfind('\n', quit - 1) + 1);
  log_files_test::writeBytes(root / "script.txt", script);
  const std::string sample = std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane";

  const std::vector<std::string> steps = {"first_frame", "walk",       "walk", "mood", "camera", "view_saved",
                                          "video_export_start", "video_export_done", "screenshot"};
  std::string stepWords;
  for (const std::string& step : steps) stepWords += " " + step;
  testsupport::ProgramRunOptions options;
  options.environment = {{"QT_QPA_PLATFORM", std::nullopt}, {"HALVANE_CPU_DEVICE_THREADS", "2"}};
  const testsupport::ProgramResult result = testsupport::runOnVirtualDisplay(
      "1280x800x24",
      "\"$1\" --resolution 320x180 --exit-after 240 --settings \"$6/settings/player.ini\" --log-dir \"$2\" "
       "--session-dir \"$6/session\" --input-script \"$6/script.txt\" \"$3\" & p=$!; \"$4\" --steps \"$2\" \"$5\"" +
           stepWords + "; g=$?; kill $p; wait $p; r=$?; [ $g = 0 ] || exit 10$g; [ $r = 143 ] || exit 20$r; exit 0",
      {HALVANE_PLAYER_PATH, (root / "logs").string(), sample, HALVANE_GRAB_SCREEN_PATH,
       (root / "grabs").string(), root.string()},
      options);
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;

  // The middle of the content area, inside the viewport whichever panels are open.
  std::vector<AreaFigures> shown;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const fs::path file = root / "grabs" / (std::to_string(k + 1) + "-" + steps[k] + ".png");
    ASSERT_TRUE(fs::exists(file)) << file;
    const platform::DecodedImage grab = platform::decodeImageFile(file);
    ASSERT_EQ(grab.width, 1280u);
    ASSERT_EQ(grab.height, 800u);
    const AreaFigures f = figuresOf(grab, 360, 160, 920, 480);
    EXPECT_GT(f.deviation, 6.0) << steps[k] << ": a flat area, not a frame of the room";
    // The evening view through the window is dark (a mean of 11.6 seen at rest on a busy machine); a
    // viewport left black stays near 0.
    EXPECT_GT(f.mean, 6.0) << steps[k] << ": black";
    EXPECT_GT(std::abs(f.mean - 28.0) + f.deviation, 12.0) << steps[k] << ": the page background";
    shown.push_back(f);
  }
  // The walk and the camera change move the view: their pictures differ from the one before.
  EXPECT_GT(blockDistance(shown[2], shown[1]), 4.0) << "the walk did not move the view";
  EXPECT_GT(blockDistance(shown[4], shown[3]), 4.0) << "the camera change did not move the view";
  EXPECT_TRUE(fs::exists(root / "session" / "tour.mp4"));
  EXPECT_TRUE(fs::exists(root / "session" / "still.png"));
}

}  // namespace

}  // namespace tour_on_screen_test
