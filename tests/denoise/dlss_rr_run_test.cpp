// The player on the CPU device made an RTX adapter (HALVANE_CPU_DEVICE_RTX=1) takes the NGX status
// over from its start-up, and the moving frames of a scripted run are carried by DLSS Ray
// Reconstruction at the player's quality; on the plain CPU adapter the probe says why not and NRD
// carries every frame. The energy passes after each evaluation keep the image's mean, and the still
// image of idle refinement matches their measured energy at the moving frames' depth.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/log_files_util.h"
#include "support/frame_levels.h"
#include "support/program_run.h"

namespace dlss_rr_run_test {

namespace {

std::string samplePath() { return std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane"; }

TEST(DlssRrRun, AnRtxAdapterDenoisesTheMovingViewsWithRayReconstruction) {
  for (const bool rtx : {true, false}) {
    SCOPED_TRACE(rtx ? "RTX" : "plain");
    const auto folder = log_files_test::freshFolder();
    log_files_test::writeBytes(folder / "script.txt", "1.0 look 3 0\n1.2 look 3 0\n1.4 look 3 0\n1.6 look 3 0\n2.4 quit\n");
    testsupport::ProgramRunOptions options;
    options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}, {"HALVANE_CPU_DEVICE_RTX", rtx ? "1" : "0"}};
    const testsupport::ProgramResult r = testsupport::runPlayer(
        {"--hidden", "--no-settings", "--idle-denoise", "off", "--log-dir", (folder / "logs").string(), "--resolution",
         "320x180", "--exit-after", "20", "--input-script", (folder / "script.txt").string(), samplePath()},
        options);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    if (rtx) {
      EXPECT_NE(r.out.find("DLSS PROBE rr=1 fg=1 ngx_init=1 reason=\"ok\""), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("DLSS-RR available\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("DLSS-RR ready quality=Quality render=213x120 display=320x180 preset=F "), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find(" dlss=1 "), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("DLSS PROBE rr=0 fg=0 ngx_init=0 reason=\"not an NVIDIA adapter\""), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("DLSS-RR unavailable: not an NVIDIA adapter\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("DLSS-RR ready"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(" dlss=1 "), std::string::npos) << r.out;
    }
  }
}

using testsupport::meanLevel;

// A run of the sample on the CPU device made an RTX adapter, resting idleDelayMs before the idle image.
testsupport::ProgramResult runSample(const std::filesystem::path& folder, const std::string& script,
                                     int idleDelayMs, std::vector<std::pair<std::string, std::string>> environment,
                                     int captureEvery = 5) {
  log_files_test::writeBytes(folder / "script.txt", script);
  log_files_test::writeBytes(folder / "player.ini", "[player]\nidleDenoiseDelayMs=" + std::to_string(idleDelayMs) + "\n");
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}, {"HALVANE_CPU_DEVICE_RTX", "1"}};
  for (auto& e : environment) options.environment.push_back(std::move(e));
  return testsupport::runPlayer({"--hidden", "--settings", (folder / "player.ini").string(), "--log-dir",
                                 (folder / "logs").string(), "--resolution", "320x180", "--exit-after", "400",
                                 "--input-script", (folder / "script.txt").string(), "--capture-frames",
                                 (folder / "frames").string(), "--capture-every", std::to_string(captureEvery), samplePath()},
                                options);
}

const char* const kTurnThenRest = "1.0 look 3 0\n1.2 look 3 0\n1.4 look 3 0\n1.6 look 3 0\n";

// The view turns, then rests until idle refinement shows its still image: the still image is weighed
// against the energy the passes measured at the moving frames' depth (the sample's lighting traces 3
// bounces while moving, 8 at rest), which is the same light. The view rests at its moving depth until
// the idle image, so that the passes measure that depth over 3 s of frames, enough on a busy machine.
// The depth match needs three measured frames before the idle image and the image itself before the
// run ends. On a machine so loaded that a frame takes most of a second, a second run rests longer
// before the idle image and waits for it longer: there the first idle images can be held back, as
// too large a step from the live picture, until 32 samples.
TEST(DlssRrRun, TheStillImageMatchesTheEnergyMeasuredAtTheMovingDepth) {
  testsupport::ProgramResult r;
  std::size_t match = std::string::npos;
  for (const auto& [quitAt, idleDelayMs] : {std::pair<const char*, int>{"14.0", 3000}, {"80.0", 5000}}) {
    SCOPED_TRACE(std::string("quit at ") + quitAt);
    const auto folder = log_files_test::freshFolder();
    r = runSample(folder, std::string(kTurnThenRest) + quitAt + " quit\n", idleDelayMs, {{"HALVANE_REST_FINAL_DEPTH", "0"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("RR ENERGY passes missing"), std::string::npos) << r.out;
    match = r.out.find("RR DEPTH MATCH stopped_mean=");
    if (match != std::string::npos) break;
  }
  ASSERT_NE(match, std::string::npos) << r.out;
  const std::string line = r.out.substr(match, r.out.find('\n', match) - match);
  double stopped = 0, measured = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "RR DEPTH MATCH stopped_mean=%lf depth3_mean=%lf", &stopped, &measured), 2) << line;
  EXPECT_NEAR(measured, stopped, 0.1 * stopped) << line;
  EXPECT_NE(line.find(" gain3="), std::string::npos) << line;
}

// The view turns, then rests (at its moving depth, no idle image): the still frames are carried by Ray
// Reconstruction, at the same view with the energy passes and without them. The denoiser loses some
// energy while its history is short after the move, which the passes give back; once its history has
// grown, the passes keep the frame's mean. The runs are timed, so the two are compared at the same
// frame, the last one both reached (the gains take each pass's target at once here).
TEST(DlssRrRun, EnergyPassesKeepTheMeanOfTheFramesTheyCorrect) {
  std::vector<std::filesystem::path> frames[2];
  const auto root = log_files_test::freshFolder();
  for (const bool energy : {true, false}) {
    SCOPED_TRACE(energy ? "energy passes" : "without them");
    const auto folder = root / (energy ? "with" : "without");
    std::filesystem::create_directories(folder);
    const testsupport::ProgramResult r =
        runSample(folder, std::string(kTurnThenRest) + "9.0 quit\n", 60000,
                  {{"HALVANE_RR_ENERGY", energy ? "1" : "0"}, {"HALVANE_RR_ENERGY_ALPHA", "1"},
                   {"HALVANE_REST_FINAL_DEPTH", "0"}},
                  1);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" dlss=1 "), std::string::npos) << r.out;
    auto& captured = frames[energy ? 0 : 1];
    for (const auto& entry : std::filesystem::directory_iterator(folder / "frames")) captured.push_back(entry.path());
    std::sort(captured.begin(), captured.end());
  }
  const std::size_t last = std::min(frames[0].size(), frames[1].size());
  // At least a second of still frames after the turn, at the rate of a loaded two-core machine.
  ASSERT_GE(last, 30u) << "too few frames to compare: " << frames[0].size() << ", " << frames[1].size();
  ASSERT_EQ(frames[0][last - 1].filename(), frames[1][last - 1].filename());
  const double with = meanLevel(frames[0][last - 1]), without = meanLevel(frames[1][last - 1]);
  EXPECT_GT(without, 10.0);
  EXPECT_NEAR(with, without, 0.05 * without) << frames[0][last - 1].filename() << ": with " << with << ", without " << without;
}

}  // namespace

}  // namespace dlss_rr_run_test
