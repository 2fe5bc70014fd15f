// A hidden run of the program with a script that orbits, looks and pans: the camera saved after the
// motions is the camera before them moved by exactly the orbit and the look, and then panned in the
// view plane (at the depth of what lies under the viewport's centre).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "documents/saved_views.h"
#include "navigation/navigation_camera.h"
#include "support/program_run.h"
#include "support/sample_package.h"

namespace scripted_navigation_test {

namespace {

namespace fs = std::filesystem;

TEST(ScriptedNavigation, OrbitLookAndPanMoveTheDrawnCamera) {
  const fs::path folder = log_files_test::freshFolder();
  const fs::path package = folder / "sample.halvane";
  testsupport::samplePackageManifest().writeArchive(package);
  const fs::path views = folder / "views.hviews";
  log_files_test::writeBytes(folder / "script.txt", "0.05 saveview\n"
                                                    "0.1 orbit 100 50\n"
                                                    "0.15 look 20 10\n"
                                                    "0.2 pan 30 40\n"
                                                    "0.25 saveview\n"
                                                    "0.3 exportviews " + views.string() + "\n"
                                                    "0.35 quit\n");
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--settings", (folder / "player.ini").string(), "--log-dir", (folder / "logs").string(),
       "--instance-id", "nav1", "--resolution", "320x180",
       "--exit-after", "5", "--input-script", (folder / "script.txt").string(), package.string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  const SavedViewsFile saved = readSavedViewsFile(views);
  ASSERT_EQ(saved.views.size(), 2u) << r.out;
  NavigationCamera expected;
  expected.camera = saved.views[0].view;
  expected.fieldOfView = saved.views[0].fieldOfView;
  expected.renderWidth = 320;
  expected.orbit(100.0f, 50.0f);
  expected.look(20.0f, 10.0f);

  const CameraState& moved = saved.views[1].view;
  EXPECT_NE(moved.azimuth, saved.views[0].view.azimuth);
  EXPECT_FLOAT_EQ(moved.azimuth, expected.camera.azimuth);
  EXPECT_FLOAT_EQ(moved.elevation, expected.camera.elevation);
  EXPECT_FLOAT_EQ(moved.distance, expected.camera.distance);
  EXPECT_FALSE(moved.explicitVectors);
  // The pan of (30, 40) pixels: the focus moves left and up in the view plane, s units per pixel.
  const CameraBasis basis = cameraBasisFromAngles(moved.azimuth, moved.elevation, moved.roll);
  float along[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const float d = moved.focus[i] - expected.camera.focus[i];
    along[0] += d * basis.right[i];
    along[1] += d * basis.up[i];
    along[2] += d * basis.forward[i];
  }
  const float s = along[0] / -30.0f;
  EXPECT_GT(s, 1e-4f);
  EXPECT_NEAR(along[1], 40.0f * s, 1e-4f);
  EXPECT_NEAR(along[2], 0.0f, 1e-4f);
}

}  // namespace

}  // namespace scripted_navigation_test
