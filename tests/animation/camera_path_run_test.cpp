// A hidden scripted run of the bundled sample: both cameras go on the camera path, the preview plays it,
// and when it has ended the camera stands where the second camera stands.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/log_files_util.h"
#include "documents/saved_views.h"
#include "support/program_run.h"

namespace camera_path_run_test {

namespace {

namespace fs = std::filesystem;

// The preview's three seconds run on the script's clock: they end before 3.55 s of it (the frame of the
// play command counts its own step, at most a quarter second), before the view is saved.
TEST(CameraPathRun, ThePreviewEndsOnTheLastCamera) {
  const fs::path folder = log_files_test::freshFolder();
  log_files_test::writeBytes(folder / "script.txt",
                             "0.1 videoadd Entrance\n0.2 videoadd Window\n0.3 videoplay 1\n"
                             "4.2 saveview After the path\n4.4 exportviews end.hviews\n4.6 quit\n");
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}};
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--resolution", "320x180", "--log-dir", (folder / "logs").string(), "--session-dir",
       (folder / "session").string(), "--settings", (folder / "settings" / "player.ini").string(), "--exit-after",
       "30", "--input-script", (folder / "script.txt").string(),
       std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane"},
      options);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PLAYER VIDEO PATH add cameras=2 seconds=3 path=Entrance(3s),Window\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("PLAYER VIDEO PLAY seconds=3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" reason=end\n"), std::string::npos) << r.out;

  const SavedViewsFile views = readSavedViewsFile(folder / "session" / "end.hviews");
  ASSERT_EQ(views.views.size(), 1u);
  const CameraState& end = views.views[0].view;
  // The sample's Window camera.
  EXPECT_NEAR(end.azimuth, 0.8930880299266845, 1e-4);
  EXPECT_NEAR(end.elevation, 0.16936439910493947, 1e-4);
  EXPECT_NEAR(end.distance, 5.339475522966577, 1e-4);
  EXPECT_NEAR(end.focus[0], 1.5, 1e-4);
  EXPECT_NEAR(end.focus[1], 3.8, 1e-4);
  EXPECT_NEAR(end.focus[2], 0.6, 1e-4);
  EXPECT_NEAR(views.views[0].fieldOfView, 75.0, 1e-4);
}

}  // namespace

}  // namespace camera_path_run_test
