// The player on the CPU device made an RTX adapter (HALVANE_CPU_DEVICE_RTX=1) takes the NGX status
// over from its start-up, and the moving frames of a scripted run are carried by DLSS Ray
// Reconstruction at the player's quality; on the plain CPU adapter the probe says why not and NRD
// carries every frame.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/log_files_util.h"
#include "support/program_run.h"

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

}  // namespace
