// Hidden runs of the program with scripts: orbits, looks and pans move the saved camera by exactly those
// motions; a walk puts the eye at eye height above the walker's feet and keeps it in the room.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "documents/camera_basis.h"
#include "documents/saved_views.h"
#include "navigation/navigation_camera.h"
#include "support/program_run.h"
#include "support/sample_package.h"

namespace {

namespace fs = std::filesystem;

// Runs the sample hidden with a script whose last lines export the saved views to views.hviews in the
// run's folder and quit. Saved views are kept per package beside the settings file: each run gets a settings
// folder of its own, so views saved by other runs of the same sample do not show up here.
struct ScriptRun {
  testsupport::ProgramResult result;
  SavedViewsFile saved;
};

ScriptRun runSampleScript(const std::string& id, std::string script, double quitAt) {
  const fs::path folder = log_files_test::freshFolder();
  const fs::path package = folder / "sample.halvane";
  testsupport::samplePackageManifest().writeArchive(package);
  const fs::path views = folder / "views.hviews";
  script += std::to_string(quitAt - 0.05) + " exportviews " + views.string() + "\n" + std::to_string(quitAt) +
            " quit\n";
  log_files_test::writeBytes(folder / "script.txt", script);
  testsupport::ProgramRunOptions options;
  options.environment.emplace_back("XDG_CONFIG_HOME", (folder / "config").string());
  ScriptRun run;
  run.result = testsupport::runPlayer(
      {"--hidden", "--log-dir", (folder / "logs").string(), "--instance-id", id, "--resolution", "320x180",
       "--exit-after", std::to_string(quitAt + 5.0), "--input-script", (folder / "script.txt").string(),
       package.string()},
      options);
  if (run.result.exitCode == 0 && fs::exists(views)) run.saved = readSavedViewsFile(views);
  return run;
}

TEST(ScriptedNavigation, OrbitLookAndPanMoveTheDrawnCamera) {
  const ScriptRun run = runSampleScript("nav1",
                                        "0.05 saveview\n"
                                        "0.1 orbit 100 50\n"
                                        "0.15 look 20 10\n"
                                        "0.2 pan 30 40\n"
                                        "0.25 saveview\n",
                                        0.35);
  const testsupport::ProgramResult& r = run.result;
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  const SavedViewsFile& saved = run.saved;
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

TEST(ScriptedNavigation, AWalkForwardKeepsTheEyeAtEyeHeightInsideTheRoom) {
  // The script's fly action moves the walker while walking: two seconds forward.
  const ScriptRun run = runSampleScript("walk1",
                                        "0.3 walk 1\n"
                                        "0.5 saveview\n"
                                        "0.6 fly 0 1 0 2\n"
                                        "2.8 saveview\n",
                                        3.0);
  const testsupport::ProgramResult& r = run.result;
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  const std::size_t on = r.out.find("PLAYER WALK on feet=");
  ASSERT_NE(on, std::string::npos) << r.out;
  const std::string line = r.out.substr(on, r.out.find('\n', on) - on);
  EXPECT_NE(line.find(" eye_height=1.65 "), std::string::npos) << line;
  EXPECT_NE(line.find(" source=script"), std::string::npos) << line;
  float feet[3] = {};
  ASSERT_EQ(std::sscanf(line.c_str(), "PLAYER WALK on feet=%f,%f,%f", &feet[0], &feet[1], &feet[2]), 3) << line;

  const SavedViewsFile& saved = run.saved;
  ASSERT_EQ(saved.views.size(), 2u) << r.out;
  const Vector3f start = cameraEye(saved.views[0].view);
  const Vector3f walked = cameraEye(saved.views[1].view);
  // Walking on level ground: the eye stays 1.65 above the feet (the floor, or the level the walk began
  // on), and the walk moved it inside the room (6 x 5 m, 2.8 m high).
  for (const Vector3f& eye : {start, walked}) {
    EXPECT_NEAR(eye[2] - feet[2], 1.65f, 0.01f);
    EXPECT_NEAR(eye[2], 1.65f, 0.1f);
    EXPECT_GT(eye[0], 0.0f);
    EXPECT_LT(eye[0], 6.0f);
    EXPECT_GT(eye[1], 0.0f);
    EXPECT_LT(eye[1], 5.0f);
  }
  EXPECT_GT(std::hypot(walked[0] - start[0], walked[1] - start[1]), 0.3f) << r.out;
}

}  // namespace
