// A hidden run of the program with a script that orbits, looks and pans: the camera saved after the
// motions is the camera before them moved by exactly those motions.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "documents/saved_views.h"
#include "navigation/navigation_camera.h"
#include "support/program_run.h"
#include "support/sample_package.h"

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
      {"--hidden", "--log-dir", (folder / "logs").string(), "--instance-id", "nav1", "--resolution", "320x180",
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
  expected.pan(30.0f, 40.0f);

  const CameraState& moved = saved.views[1].view;
  EXPECT_NE(moved.azimuth, saved.views[0].view.azimuth);
  EXPECT_FLOAT_EQ(moved.azimuth, expected.camera.azimuth);
  EXPECT_FLOAT_EQ(moved.elevation, expected.camera.elevation);
  EXPECT_FLOAT_EQ(moved.distance, expected.camera.distance);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(moved.focus[i], expected.camera.focus[i], 1e-5f) << i;
  EXPECT_FALSE(moved.explicitVectors);
}

}  // namespace
