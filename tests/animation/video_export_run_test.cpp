// Hidden scripted runs of the bundled sample that export the camera path of its two cameras as a
// video, one to its end and one stopped midway, with the files read back.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "app/log_files_util.h"
#include "support/log_waits.h"
#include "support/program_run.h"
#include "support/video_probe.h"

namespace video_export_run_test {

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A run of the sample with the script, to its end or until stopWhen says so.
testsupport::ProgramResult runScript(const fs::path& folder, const std::string& script,
                                     std::function<bool(const std::string&)> stopWhen = {}) {
  log_files_test::writeBytes(folder / "script.txt", script);
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}};
  options.stopWhen = std::move(stopWhen);
  return testsupport::runPlayer(
      {"--hidden", "--resolution", "320x180", "--log-dir", (folder / "logs").string(), "--session-dir",
       (folder / "session").string(), "--settings", (folder / "settings" / "player.ini").string(), "--exit-after",
       "60", "--input-script", (folder / "script.txt").string(),
       std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane"},
      options);
}

bool hasVideo(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".mp4") return true;
  }
  return false;
}

// The run ends once the export is done (the script's clock bounds it at 60 s).
TEST(VideoExportRun, TheSamplePathBecomesASixteenFrameVideo) {
  const fs::path folder = log_files_test::freshFolder();
  const testsupport::ProgramResult r =
      runScript(folder, "0.1 videoadd Entrance\n0.2 videoadd Window\n0.25 videoduration 0 0.5\n"
                        "0.3 videoexport clip.mp4 320 1\n",
                [](const std::string& out) { return testsupport::hasCompleteLine(out, "PLAYER VIDEO EXPORT DONE "); });
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  const fs::path clip = folder / "session" / "clip.mp4";
  EXPECT_TRUE(contains(r.out, "PLAYER VIDEO EXPORT START file=" + clip.string() +
                                  " frames=16 width=320 height=180 samples=1 render=320x180\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "PLAYER VIDEO EXPORT DONE file=" + clip.string() + " frames=16 bytes=")) << r.out;
  auto keys = testsupport::probeVideo(clip);
  EXPECT_EQ(keys["codec_name"], "h264");
  EXPECT_EQ(keys["nb_read_frames"], "16");
  EXPECT_EQ(keys["width"], "320");
  EXPECT_EQ(keys["height"], "180");
  EXPECT_NEAR(std::atof(keys["duration"].c_str()), 16.0 / 30.0, 0.002);
  // The lit room reaches the pixels: the video is neither black nor one flat colour.
  const std::vector<std::uint8_t> decoded = testsupport::decodeVideoBgra(clip);
  ASSERT_EQ(decoded.size(), std::size_t{16} * 320 * 180 * 4);
  double sum = 0.0;
  int lowest = 255, highest = 0;
  for (std::size_t i = 0; i < std::size_t{320} * 180 * 4; i += 4) {
    const int green = decoded[i + 1];
    sum += green;
    lowest = std::min(lowest, green);
    highest = std::max(highest, green);
  }
  EXPECT_GT(sum / (320.0 * 180.0), 10.0);
  EXPECT_GT(highest - lowest, 40);
  EXPECT_FALSE(fs::exists(folder / "session" / "clip.partial.mp4"));
}

TEST(VideoExportRun, StoppedExportsLeaveNoFile) {
  const fs::path folder = log_files_test::freshFolder();
  const testsupport::ProgramResult r = runScript(
      folder,
      "0.1 videoadd Entrance\n0.2 videoadd Window\n0.3 videoexport clip.mov\n"
      "0.4 videoexport clip.mp4 320 256\n1.5 videocancel\n1.6 videoexport \"quit me.mp4\" 320 256\n2.5 quit\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "PLAYER VIDEO EXPORT FAILED start: Video output must be an .mp4 file\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " reason=Video export canceled. Nothing was saved.\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " reason=Halvane Player closed during the export.\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "PLAYER VIDEO EXPORT CANCELLED at_frame=")) << r.out;
  EXPECT_FALSE(contains(r.out, "PLAYER VIDEO EXPORT DONE")) << r.out;
  EXPECT_FALSE(hasVideo(folder)) << r.out;
}

}  // namespace

}  // namespace video_export_run_test
