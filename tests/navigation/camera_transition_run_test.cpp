// A hidden scripted run of a package whose second camera names a scene state: the sample, with the
// second camera standing where the first stands and its look made much darker, so that the frames
// show the lighting alone. The switch logs the camera and a transition that ends, and the frames after
// it darken step by step instead of at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "support/frame_levels.h"
#include "support/program_run.h"
#include "support/sample_package.h"

namespace camera_transition_run_test {

namespace {

namespace fs = std::filesystem;

// The sample with the Window camera at the Entrance camera's view and field of view, its look 3.6 EV
// darker than the Entrance's, and transitions of four seconds (several frames even on a busy machine).
fs::path writeTwinCameraPackage(const fs::path& folder) {
  testsupport::ScenePackageSpec spec = testsupport::samplePackageSpec();
  std::string& project = spec.projectMembers;
  std::smatch entrance;
  EXPECT_TRUE(std::regex_search(project, entrance, std::regex(R"("name":"Entrance","view":\{[^}]*\},"fieldOfView":[0-9.]*)")));
  std::string twin = entrance.str();
  twin.replace(0, std::string(R"("name":"Entrance")").size(), R"("name":"Window")");
  project = std::regex_replace(project, std::regex(R"("name":"Window","view":\{[^}]*\},"fieldOfView":[0-9.]*)"), twin);
  project = std::regex_replace(project, std::regex(R"("exposure":-0.2)"), R"("exposure":-3)");
  project = std::regex_replace(project, std::regex(R"("stateTransition":\{"seconds":1)"), R"("stateTransition":{"seconds":4)");
  const fs::path package = folder / "twin.halvane";
  testsupport::ManifestBuilder builder = testsupport::scenePackageManifest(spec);
  builder.camera(0, "Entrance").camera(1, "Window");
  builder.setRaw("homeCamera", "0");
  builder.writeArchive(package);
  return package;
}

using testsupport::meanLevel;

TEST(CameraTransitionRun, ASceneStateOfTheNextCameraBlendsIn) {
  const fs::path folder = log_files_test::freshFolder();
  const fs::path frames = folder / "frames";
  const fs::path package = writeTwinCameraPackage(folder);
  log_files_test::writeBytes(folder / "script.txt", "3.0 camera Window\n8.0 quit\n");
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}, {"HALVANE_REST_FINAL_DEPTH", "0"}};
  // The idle image is off: the view rests before the switch, and a resting view keeps its picture on
  // screen (a post-only change reaches it only between fades), so the frames would show the held
  // picture and the denoised still instead of the blend this run judges.
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--no-settings", "--idle-denoise", "off", "--log-dir", (folder / "logs").string(), "--resolution", "320x180",
       "--exit-after", "30", "--capture-frames", frames.string(), "--capture-every", "1", "--input-script",
       (folder / "script.txt").string(), package.string()},
      options);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  // The start camera's look equals the published one: no transition at the start.
  const std::size_t start = r.out.find("PLAYER CAMERA index=0 name=Entrance source=start\n");
  const std::size_t started = r.out.find("PLAYER TRANSITION seconds=4\n");
  const std::size_t camera = r.out.find("PLAYER CAMERA index=1 name=Window source=script\n");
  const std::size_t done = r.out.find("PLAYER TRANSITION DONE\n");
  ASSERT_NE(start, std::string::npos) << r.out;
  ASSERT_NE(camera, std::string::npos) << r.out;
  ASSERT_NE(started, std::string::npos) << r.out;
  ASSERT_NE(done, std::string::npos) << r.out;
  EXPECT_LT(start, started);
  EXPECT_LT(started, camera);
  EXPECT_LT(camera, done);

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(frames)) kept.push_back(entry.path());
  std::sort(kept.begin(), kept.end());
  std::vector<double> levels;
  std::string figures;
  for (const fs::path& frame : kept) {
    levels.push_back(meanLevel(frame));
    figures += std::to_string(levels.back()) + " ";
  }
  ASSERT_GE(levels.size(), 8u) << figures;

  // The brightest frame is the last one before the switch; the last frame shows the darker look.
  const std::size_t peak = static_cast<std::size_t>(std::max_element(levels.begin(), levels.end()) - levels.begin());
  const double before = levels[peak];
  const double after = levels.back();
  EXPECT_LT(after, 0.5 * before) << figures;
  // From there on the frames darken (up to the noise of accumulation), and several lie between the
  // two looks: the change blends instead of cutting.
  std::size_t between = 0;
  for (std::size_t i = peak + 1; i < levels.size(); ++i) {
    EXPECT_LE(levels[i], levels[i - 1] + 1.0) << i << ": " << figures;
    const double share = (before - levels[i]) / (before - after);
    if (share > 0.05 && share < 0.95) ++between;
  }
  EXPECT_GE(between, 2u) << figures;
}

}  // namespace

}  // namespace camera_transition_run_test
