// The video export of the camera path inside the application: the video size, the box filter,
// starting against the session folder, waiting for samples, the progress line, finishing and
// cancelling, with the files checked by decoding them back.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "animation/video_export.h"
#include "animation/video_export_state.h"
#include "app/dispatcher_fixture.h"
#include "platform/clock.h"
#include "support/stdout_capture.h"
#include "support/video_probe.h"

namespace video_export_test {

namespace {

using dispatcher_test::action;
using dispatcher_test::ShownScene;
using namespace player;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A shown scene of 128 x 72 pixels, all one colour, with a path of two cameras.
struct ExportScene : ShownScene {
  // Two cameras share one leg, so a single duration counts toward the length: 0.5 s gives the 16
  // frames and 3 s the 91 that the tests expect, which is 30 a second plus the closing frame.
  explicit ExportScene(float seconds = 0.5f) {
    app->playerFeatures.video = true;
    app->renderWidth = 128;
    app->renderHeight = 72;
    // The renderer is replaced by one of the same 128 x 72 as the two fields above, so the size
    // the export reads and the image it copies agree.
    app->renderer = std::make_unique<Renderer>(128, 72);
    std::vector<std::uint8_t>& rgba = app->renderer->outputImage();
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      // Red, green and blue all differ, so a swap of red and blue on the way to the BGRA video
      // would show in the decoded pixels.
      rgba[i] = 200, rgba[i + 1] = 40, rgba[i + 2] = 30, rgba[i + 3] = 255;
    }
    app->uiState.pathCameras = {0, 1};
    app->uiState.pathSeconds = {seconds, seconds};
  }

  // The width travels as the action's first number and the sample count in z, which has to be set
  // separately. The result is the text the dispatch printed.
  std::string start(const std::string& path, float width, float samples) {
    InputAction a = action(kActionVideoExport, width, 0.0f, -1, path);
    a.z = samples;
    return dispatch(a);
  }

  // Drives the export by hand, one call standing for one application frame, and returns what those
  // calls printed.
  std::string step(int times) {
    testsupport::StdoutCapture capture;
    for (int i = 0; i < times; ++i) app->stepVideoExport();
    return capture.text();
  }

  // Searches subfolders too, so a partial file left anywhere below the scene's folder is found.
  bool folderHasVideo() const {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().extension() == ".mp4") return true;
    }
    return false;
  }
};

TEST(VideoExport, SizeKeepsTheRenderAspectAndNeverExceedsIt) {
  // The cases cover each limit: 1600 x 900 asked for 1280 scales to 1280 x 720, asked for 1920 it
  // stays at 1600, 333 x 187 drops to the even 332 x 186, and a side below 16 becomes 16 even
  // where that breaks the aspect, as 100 x 10 does.
  struct Case {
    std::int32_t renderWidth, renderHeight, requested;
    std::uint32_t width, height;
  } cases[] = {
      {1600, 900, 1920, 1600, 900}, {1600, 900, 1280, 1280, 720}, {1000, 1000, 1920, 1000, 1000},
      {1000, 1000, 15, 16, 16},     {320, 180, 1280, 320, 180},   {333, 187, 1280, 332, 186},
      {100, 10, 100, 100, 16},      {0, 0, 1280, 16, 16},
  };
  for (const Case& c : cases) {
    const VideoSize size = videoExportSize(c.renderWidth, c.renderHeight, c.requested);
    EXPECT_EQ(size.width, c.width) << c.renderWidth << "x" << c.renderHeight << " " << c.requested;
    EXPECT_EQ(size.height, c.height) << c.renderWidth << "x" << c.renderHeight << " " << c.requested;
  }
}

TEST(VideoExport, BoxResizeAveragesEachBoxWithRounding) {
  // 4 x 2 to 2 x 1: each output pixel is the rounded mean of a 2 x 2 box, alpha included.
  std::vector<std::uint8_t> source(4 * 2 * 4);
  // The largest value is 31 * 7 = 217, so nothing wraps and all 32 bytes differ; a read at a wrong
  // offset changes the mean.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::uint8_t> half = boxResizeBgra(source, 4, 2, 2, 1);
  ASSERT_EQ(half.size(), 8u);
  for (int c = 0; c < 4; ++c) {
    // A source row is 16 bytes, so the left box is the pixels at bytes 0, 4, 16 and 20. For
    // channel 0 that is 0 + 28 + 112 + 140 = 280, giving 70; adding 2, half the divisor, rounds to
    // the nearest.
    const unsigned sum = source[c] + source[4 + c] + source[16 + c] + source[20 + c];
    EXPECT_EQ(half[c], (sum + 2) / 4) << c;
  }
  // Growing repeats pixels; the same size copies.
  const std::vector<std::uint8_t> grown = boxResizeBgra(source, 4, 2, 8, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(grown.begin(), grown.begin() + 4), std::vector<std::uint8_t>(source.begin(), source.begin() + 4));
  EXPECT_EQ(boxResizeBgra(source, 4, 2, 4, 2), source);
  // A short or empty source gives black, transparent pixels of the asked size.
  EXPECT_EQ(boxResizeBgra(std::vector<std::uint8_t>(31), 4, 2, 2, 2), std::vector<std::uint8_t>(16, 0));
  // Above, 31 bytes are one short of the 32 that 4 x 2 needs; here the bytes suffice but the
  // stated width is zero. Both give 2 * 2 * 4 = 16 zero bytes.
  EXPECT_EQ(boxResizeBgra(source, 0, 2, 2, 2), std::vector<std::uint8_t>(16, 0));
}

TEST(VideoExport, AScriptedExportWritesEveryFrameIntoTheSessionFolder) {
  ExportScene scene;
  // Half of the 128 pixel render width is asked for, so the height follows as 36.
  const std::string started = scene.start("clip.mp4", 64.0f, 2.0f);
  const std::string path = (scene.folder / "clip.mp4").string();
  EXPECT_TRUE(contains(started, "PLAYER VIDEO EXPORT START file=" + path +
                                    " frames=16 width=64 height=36 samples=2 render=128x72\n"))
      << started;
  ASSERT_TRUE(scene.app->videoExport);
  EXPECT_TRUE(scene.app->uiState.videoExporting);
  EXPECT_EQ(scene.app->uiState.videoMessage, "Exporting video\xE2\x80\xA6");

  // Without samples a frame waits for 4 x 2 steps; with them, one step.
  scene.app->renderer->accumulation().setFigures({.samples = 0});
  // Seven steps stay one short of the limit of eight, so the frame is still 0 and the waits are
  // counted; the eighth writes the frame with the samples it has and resets the count.
  scene.step(7);
  EXPECT_EQ(scene.app->videoExport->frame, 0);
  EXPECT_EQ(scene.app->videoExport->waits, 7);
  scene.step(1);
  EXPECT_EQ(scene.app->videoExport->frame, 1);
  EXPECT_EQ(scene.app->videoExport->waits, 0);
  scene.app->renderer->accumulation().setFigures({.samples = 2});
  // One frame is already written, so 15 steps bring it to 16. The last of them also finishes the
  // file and releases the export, with no further step needed.
  const std::string done = scene.step(15);
  EXPECT_FALSE(scene.app->videoExport);
  EXPECT_FALSE(scene.app->uiState.videoExporting);
  EXPECT_EQ(scene.app->uiState.videoProgress, 1.0);
  EXPECT_EQ(scene.app->uiState.videoMessage, "Video saved: clip.mp4");
  EXPECT_TRUE(contains(done, "PLAYER VIDEO EXPORT DONE file=" + path + " frames=16 bytes=" +
                                 std::to_string(fs::file_size(path)) + " seconds="))
      << done;

  auto keys = testsupport::probeVideo(path);
  EXPECT_EQ(keys["nb_read_frames"], "16");
  EXPECT_EQ(keys["width"], "64");
  EXPECT_EQ(keys["height"], "36");
  // The rendered colour reaches the video's pixels (BGRA after decoding).
  const std::vector<std::uint8_t> decoded = testsupport::decodeVideoBgra(path);
  ASSERT_EQ(decoded.size(), std::size_t{16} * 64 * 36 * 4);
  // Row 18, column 32 of the first frame, at byte (18 * 64 + 32) * 4 = 4736, well away from the
  // picture's edges.
  const std::size_t middle = (std::size_t{18} * 64 + 32) * 4;
  // H.264 and its colour conversion are lossy, hence the tolerance of 6 around the colour that was
  // rendered.
  EXPECT_NEAR(decoded[middle + 0], 30, 6);
  EXPECT_NEAR(decoded[middle + 1], 40, 6);
  EXPECT_NEAR(decoded[middle + 2], 200, 6);
}

TEST(VideoExport, ProgressLineAtMostEveryQuarterSecond) {
  platform::ManualClock clock;
  // The manual clock goes in before the export starts, so that its start time and its later
  // readings come from the same clock.
  platform::setClockForTesting(&clock);
  {
    ExportScene scene(3.0f);
    scene.start("long.mp4", 64.0f, 1.0f);
    ASSERT_TRUE(scene.app->videoExport);
    ASSERT_EQ(scene.app->videoExport->frames, 91);
    scene.app->renderer->accumulation().setFigures({.samples = 1});
    // At 100 ms a step, 250 ms have passed at each third step, so the text seen after step 44
    // dates from step 42 and the next one is due at step 45.
    for (int i = 0; i < 44; ++i) {
      clock.advance(std::chrono::milliseconds(100));
      scene.step(1);
    }
    const std::string before = scene.app->uiState.videoMessage;
    clock.advance(std::chrono::milliseconds(100));
    scene.step(1);
    // 45 of 91 frames is 49.4 %, shown as 49. They took 4.5 s, so the 46 left need about 4.6 s,
    // shown as 0:04.
    EXPECT_EQ(scene.app->uiState.videoMessage,
              "Exporting video  49 %  \xC2\xB7  frame 45 / 91  \xC2\xB7  about 0:04 left");
    clock.advance(std::chrono::milliseconds(100));
    scene.step(1);
    EXPECT_EQ(scene.app->uiState.videoMessage,
              "Exporting video  49 %  \xC2\xB7  frame 45 / 91  \xC2\xB7  about 0:04 left")
        << "not rebuilt within 250 ms";
    EXPECT_NE(before, scene.app->uiState.videoMessage);
  }
  // The scene is destroyed by the block's end, before the clock it used is taken away.
  platform::setClockForTesting(nullptr);
}

TEST(VideoExport, CancellingDeletesTheFileAndNamesTheFrameReached) {
  ExportScene scene;
  scene.start("gone.mp4", 64.0f, 1.0f);
  scene.app->renderer->accumulation().setFigures({.samples = 1});
  // Five of 16 frames leave the export in the middle, with its encoder still open on the file.
  scene.step(5);
  EXPECT_TRUE(scene.folderHasVideo()) << "the partial file is written";
  const std::string cancelled = scene.dispatch(action(kActionVideoCancel));
  EXPECT_TRUE(contains(cancelled,
                       "PLAYER VIDEO EXPORT CANCELLED at_frame=5 reason=Video export canceled. Nothing was saved.\n"))
      << cancelled;
  EXPECT_EQ(scene.app->uiState.videoMessage, "Video export canceled. Nothing was saved.");
  EXPECT_FALSE(scene.app->uiState.videoExporting);
  EXPECT_FALSE(scene.folderHasVideo());

  // The application's end stops an export the same way.
  scene.start("quit.mp4", 64.0f, 1.0f);
  // That a second export runs shows that cancelling left the application ready for a new start.
  scene.step(2);
  testsupport::StdoutCapture capture;
  // This call does not go through the dispatcher, so the test captures the output itself. The text
  // passed in becomes the logged reason.
  scene.app->cancelVideoExport("Halvane Player closed during the export.");
  EXPECT_TRUE(contains(capture.text(), "at_frame=2 reason=Halvane Player closed during the export.\n"));
  EXPECT_FALSE(scene.folderHasVideo());
}

TEST(VideoExport, RefusedStartsSayWhy) {
  ExportScene scene;
  struct Case {
    const char* path;
    std::string message;
  } cases[] = {
      {"clip.mov", "The video could not be started: Video output must be an .mp4 file"},
      {"plain/clip.mp4", "The video could not be started: MFCreateSinkWriterFromURL failed (HRESULT 0x80070003)"},
  };
  // A regular file takes the name of the folder in the second case, so the path below it cannot
  // exist; 0x80070003 is the Windows code for a path not found.
  log_files_test::writeBytes(scene.folder / "plain", "x");
  for (const Case& c : cases) {
    const std::string log = scene.start(c.path, 64.0f, 1.0f);
    EXPECT_EQ(scene.app->uiState.videoMessage, c.message) << c.path;
    // The first 32 characters are the words for the user up to and including the colon and space;
    // the log carries just the cause after them.
    EXPECT_TRUE(contains(log, "PLAYER VIDEO EXPORT FAILED start: " + c.message.substr(32) + "\n")) << log;
    EXPECT_FALSE(scene.app->videoExport);
    EXPECT_FALSE(scene.app->uiState.videoExporting);
  }
  EXPECT_FALSE(scene.folderHasVideo());

  // A path without frames fails when it finishes, and leaves no file.
  scene.app->uiState.pathSeconds = {0.5f, 0.5f};
  scene.start("empty.mp4", 64.0f, 1.0f);
  ASSERT_TRUE(scene.app->videoExport);
  // Setting the count to zero and finishing without a step reaches the writer's own refusal, which
  // a started path would not.
  scene.app->videoExport->frames = 0;
  scene.app->finishVideoExport();
  EXPECT_EQ(scene.app->uiState.videoMessage, "The video could not be written: Video has no frames");
  EXPECT_FALSE(scene.folderHasVideo());
}

}  // namespace

}  // namespace video_export_test
