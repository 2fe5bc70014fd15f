// A run of the real program that loads a generated package named relative to the start folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "support/program_run.h"
#include "support/scene_package_writer.h"

namespace load_run_test {

namespace {

namespace fs = std::filesystem;

TEST(LoadRun, AHiddenRunLoadsARelativePackageAndWritesTheMemoryWarning) {
  const fs::path folder = log_files_test::freshFolder();
  testsupport::ManifestBuilder manifest = testsupport::scenePackageManifest(testsupport::ScenePackageSpec{});
  manifest.setRaw("requirements", R"({"minVramMb":8192})");
  manifest.writeFolder(folder / "package");

  // Relative paths of the command line resolve in the start folder, also after the load has made
  // the project's folder the current one.
  const fs::path start = fs::current_path();
  fs::current_path(folder);
  testsupport::ProgramRunOptions env;
  env.environment = {{"HALVANE_CPU_DEVICE_VRAM_MB", "6144"}};
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--resolution", "320x180", "--log-dir", "logs", "--instance-id", "run1", "--no-settings",
       "--cache-dir", "cache", "--exit-after", "0.3", "package"},
      env);
  fs::current_path(start);

  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string log = log_files_test::readBytes(folder / "logs" / "run1.log");
  EXPECT_NE(log.find("PLAYER GPU adapter=\"Halvane CPU Device\" vram_mb=6144 driver=1.0.0.0 feature_level=0xc200 "
                     "dxr=11 sm=0x65\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("PREPARE VERSION stale stamped=0 stages=geometry v0 -> 1, materials v0 -> 3, environment v0 -> 1\n"), std::string::npos)
      << log;
  const std::string events = log_files_test::readBytes(folder / "logs" / "run1.events.jsonl");
  EXPECT_NE(events.find("\"event\":\"vram_warning\",\"required_mb\":8192,\"adapter_mb\":6144}"), std::string::npos)
      << events;
  EXPECT_EQ(log.find("PLAYER ERROR"), std::string::npos) << log;
}

}  // namespace

}  // namespace load_run_test
