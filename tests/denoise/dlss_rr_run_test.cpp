// The player on the CPU device made an RTX adapter (HALVANE_CPU_DEVICE_RTX=1) takes the NGX status
// over from its start-up, and the moving frames of a scripted run are carried by DLSS Ray
// Reconstruction at the player's quality; on the plain CPU adapter the probe says why not and NRD
// carries every frame. The energy passes after each evaluation keep the image's mean, and the still
// image of idle refinement matches their measured energy at the moving frames' depth.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/log_files_util.h"
#include "support/frame_levels.h"
#include "support/log_waits.h"
#include "support/program_run.h"
#include "support/run_shots.h"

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

// A run of the sample on the CPU device made an RTX adapter, resting idleDelayMs before the idle image
// (none without it), stopped once stopWhen says so (the script's clock bounds it at 120 s).
testsupport::ProgramResult runSample(const std::filesystem::path& folder, const std::string& script,
                                     std::optional<int> idleDelayMs,
                                     std::vector<std::pair<std::string, std::string>> environment,
                                     std::function<bool(const std::string&)> stopWhen, int captureEvery = 5) {
  log_files_test::writeBytes(folder / "script.txt", script);
  log_files_test::writeBytes(folder / "player.ini",
                             "[player]\nidleDenoiseDelayMs=" + std::to_string(idleDelayMs.value_or(250)) + "\n");
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}, {"HALVANE_CPU_DEVICE_RTX", "1"}};
  for (auto& e : environment) options.environment.push_back(std::move(e));
  options.stopWhen = std::move(stopWhen);
  std::vector<std::string> args = {"--hidden", "--settings", (folder / "player.ini").string(), "--log-dir",
                                   (folder / "logs").string(), "--resolution", "320x180", "--exit-after", "120",
                                   "--input-script", (folder / "script.txt").string(), "--capture-frames",
                                   (folder / "frames").string(), "--capture-every", std::to_string(captureEvery)};
  if (!idleDelayMs) args.insert(args.end(), {"--idle-denoise", "off"});
  args.push_back(samplePath());
  return testsupport::runPlayer(args, options);
}

const char* const kTurnThenRest = "1.0 look 3 0\n1.2 look 3 0\n1.4 look 3 0\n1.6 look 3 0\n";

// The view turns, then rests until idle refinement shows its still image: the still image is weighed
// against the energy the passes measured at the moving frames' depth (the sample's lighting traces 3
// bounces while moving, 8 at rest), which is the same light. The view rests at its moving depth until
// the idle image, which comes after 5 s of rest by the wall clock: the depth match needs three frames
// measured in that rest (a frame a second is enough). The match is logged as a result is shown, so the
// run ends once the first idle image is shown; results held back as too large a step from the live
// picture (on a loaded machine, up to 32 samples) are waited past.
TEST(DlssRrRun, TheStillImageMatchesTheEnergyMeasuredAtTheMovingDepth) {
  const auto folder = log_files_test::freshFolder();
  const testsupport::ProgramResult r =
      runSample(folder, kTurnThenRest, 5000, {{"HALVANE_REST_FINAL_DEPTH", "0"}},
                [](const std::string& out) { return testsupport::hasCompleteLine(out, "IDLE DENOISE shown samples="); });
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_EQ(r.out.find("RR ENERGY passes missing"), std::string::npos) << r.out;
  const std::size_t match = testsupport::completeLineAt(r.out, "RR DEPTH MATCH stopped_mean=");
  ASSERT_NE(match, std::string::npos) << r.out;
  const std::string line = r.out.substr(match, r.out.find('\n', match) - match);
  double stopped = 0, measured = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "RR DEPTH MATCH stopped_mean=%lf depth3_mean=%lf", &stopped, &measured), 2) << line;
  EXPECT_NEAR(measured, stopped, 0.1 * stopped) << line;
  EXPECT_NE(line.find(" gain3="), std::string::npos) << line;
}

// The view turns, then rests (at its moving depth, the idle image off): the still frames are carried by
// Ray Reconstruction, at the same view with the energy passes and without them. The denoiser loses some
// energy while its history is short after the move, which the passes give back; once its history has
// grown, the passes keep the frame's mean. Each run goes on until the frames of its rest have gathered
// 32 samples (a screenshot after the turn marks where the rest's status lines start), and the last
// frame each kept is compared (the gains take each pass's target at once here).
TEST(DlssRrRun, EnergyPassesKeepTheMeanOfTheFramesTheyCorrect) {
  constexpr double kRestSamples = 32;
  const auto restSamples = [](const std::string& out) {
    const std::size_t rest = out.find("PLAYER SCREENSHOT ");
    const std::size_t status = out.rfind("PLAYER STATUS ");
    return rest != std::string::npos && status != std::string::npos && status > rest ? testsupport::samplesBefore(out) : 0.0;
  };
  std::filesystem::path last[2];
  const auto root = log_files_test::freshFolder();
  for (const bool energy : {true, false}) {
    SCOPED_TRACE(energy ? "energy passes" : "without them");
    const auto folder = root / (energy ? "with" : "without");
    std::filesystem::create_directories(folder);
    const testsupport::ProgramResult r =
        runSample(folder, std::string(kTurnThenRest) + "2.0 screenshot " + (folder / "rest.png").string() + "\n", std::nullopt,
                  {{"HALVANE_RR_ENERGY", energy ? "1" : "0"}, {"HALVANE_RR_ENERGY_ALPHA", "1"},
                   {"HALVANE_REST_FINAL_DEPTH", "0"}},
                  [&](const std::string& out) { return restSamples(out) >= kRestSamples; }, 1);
    ASSERT_TRUE(r.stopped) << r.out << r.err;
    EXPECT_NE(r.out.find(" dlss=1 "), std::string::npos) << r.out;
    ASSERT_GE(restSamples(r.out), kRestSamples) << r.out;
    const std::vector<std::filesystem::path> captured = testsupport::keptFrames(folder / "frames");
    ASSERT_FALSE(captured.empty());
    last[energy ? 0 : 1] = captured.back();
  }
  const double with = meanLevel(last[0]), without = meanLevel(last[1]);
  EXPECT_GT(without, 10.0);
  EXPECT_NEAR(with, without, 0.05 * without) << last[0].filename() << ": with " << with << ", " << last[1].filename()
                                             << ": without " << without;
}

}  // namespace

}  // namespace dlss_rr_run_test
