// A hidden run of the sample package left to rest: the view enters the idle image, a denoised result is
// shown and fades in until the image is clean, and the status line names the samples shown.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/log_files_util.h"
#include "support/log_fields.h"
#include "support/program_run.h"

namespace idle_run_test {

namespace {

namespace fs = std::filesystem;

TEST(IdleRun, ARestingViewLogsEnterShownAndClean) {
  const fs::path folder = log_files_test::freshFolder();
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}};
  // The run rests until the image is clean, however long that takes the machine, and then a status line.
  options.stopWhen = [](const std::string& out) {
    const std::size_t clean = out.find("IDLE DENOISE clean samples=");
    return clean != std::string::npos && out.find(" idle_denoise=idle:", clean) != std::string::npos;
  };
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--no-settings", "--log-dir", (folder / "logs").string(), "--resolution", "320x180",
       "--exit-after", "300", std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane"},
      options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  const std::size_t enter = r.out.find("IDLE DENOISE enter epoch=");
  const std::size_t shown = r.out.find("IDLE DENOISE shown samples=");
  const std::size_t clean = r.out.find("IDLE DENOISE clean samples=");
  ASSERT_NE(enter, std::string::npos) << r.out;
  ASSERT_NE(shown, std::string::npos) << r.out;
  ASSERT_NE(clean, std::string::npos) << r.out;
  EXPECT_LT(enter, shown);
  EXPECT_LT(shown, clean);
  EXPECT_NE(r.out.find("IDLE DENOISE device=CPU (OIDN "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("IDLE DENOISE cancel"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" idle_denoise=idle:"), std::string::npos) << r.out;
}

}  // namespace

}  // namespace idle_run_test
