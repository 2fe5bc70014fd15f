// Shader warm-up: the open warm-up job, the worker count and the watchdog of the warm-up mode, and the
// mode itself run as the program from a folder of its own kernels.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "gpu/adapter_selection.h"
#include "gpu/compute_pipeline.h"
#include "gpu/kernel_sets.h"
#include "gpu/open_warmup.h"
#include "gpu/pipeline_registry.h"
#include "gpu/shader_warmup_mode.h"
#include "gpu_test_support.h"
#include "kernels/kernel_registry.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "support/program_run.h"

namespace shader_warmup_test {

using gpu::PipelineRegistry;
using gpu_test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Exercises pipeline warm-up at two levels: by calling the warm-up functions in this process, and
// by running a copy of the player with --warm-shaders and reading its exit code and printed lines.
// The registry is shared by the whole process, so the fixture resets it after each test and gives
// each one an emptied folder. In-process tests enqueue before they ask the registry for futures or
// run work that needs its device. The program tests add the executable and kernel files to that
// folder, and one runs twice over the same cache file.
class ShaderWarmupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::restoreAdapters();
    gpu::resetAdapterChoiceForTesting();
    platform::setEnvironment("HALVANE_PIPELINE_CACHE", "0");
    folder = fs::temp_directory_path() / "warmup";
    // The folder name is fixed, so an earlier test's files would still be here: copy_file refuses
    // an existing target, and a leftover cache would break the expected cached=0.
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  // Kernels still held would make the next test's twin count as queued already, and a device left
  // behind would spoil the -1.0 case.
  void TearDown() override { PipelineRegistry::reset(); }
  fs::path folder;
};

TEST_F(ShaderWarmupTest, WorkerCountOfTheWarmupMode) {
  // Two threads are left free, within 2 to 16 workers: 8 gives 6, 18 gives 16, 1 is raised to 2,
  // and 24 (22 after the subtraction) is cut to 16.
  const std::pair<unsigned, unsigned> cases[] = {{1, 2}, {2, 2}, {8, 6}, {18, 16}, {24, 16}};
  for (const auto& [hardware, workers] : cases) EXPECT_EQ(warmShadersThreadCount(hardware), workers) << hardware;
}

TEST_F(ShaderWarmupTest, TheOpenJobWaitsForTheSceneKernelsAndQueuesTwinsNotHeldYet) {
  platform::writeFileAtomically(folder / "ray.dxil", kernels::kernelFileText("ray", {}));
  // Same kernel text under a second name: the twin still counts as not held once ray.dxil is
  // queued, since the registry goes by path.
  platform::writeFileAtomically(folder / "ray-hmr.dxil", kernels::kernelFileText("ray", {}));
  PipelineRegistry::enqueue({folder / "ray.dxil"}, 0, 0);
  PipelineRegistry& registry = PipelineRegistry::instance();
  gpu::OpenWarmupJob job;
  job.twins = {folder / "ray-hmr.dxil"};
  // A path that was never enqueued yields no future, so two paths give one.
  job.sceneKernels = registry.heldFutures({folder / "ray.dxil", folder / "not-queued.dxil"});
  ASSERT_EQ(job.sceneKernels.size(), 1u);
  LogCapture log;
  gpu::openWarmupJob(job);
  // A zero wait only polls, so ready here means the scene kernel had finished by the time the job
  // returned.
  EXPECT_TRUE(job.sceneKernels[0].wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  gpu::openWarmupJob(job);  // a second load: the twin is held already
  const auto lines = log.starting("SHADER WARMUP open kernels queued=");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("SHADER WARMUP open kernels queued=1 of 1 after_ms=[0-9]+"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("SHADER WARMUP open kernels queued=0 of 1 after_ms=[0-9]+"))) << lines[1];
  EXPECT_EQ(registry.countNotHeld(job.twins), 0u);
}

TEST_F(ShaderWarmupTest, TheNrdWarmupNeedsTheRegistrysDevice) {
  EXPECT_EQ(warmNrdPipelines(), -1.0);
  // An empty list queues no kernel but still gives the registry its device.
  PipelineRegistry::enqueue({}, 0, 0);
  EXPECT_GE(warmNrdPipelines(), 0.0);
  EXPECT_EQ(gpu::compilesInFlight.load(), 0);
}

TEST_F(ShaderWarmupTest, TheWatchdogEndsTheModeWithCodeZeroAfterTwentyMinutes) {
  // This style starts the test binary afresh for the child instead of continuing from a fork of a
  // process that may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::ManualClock clock;  // twenty minutes pass at once
        platform::setClockForTesting(&clock);
        warmShadersWatchdog();
      },
      ::testing::ExitedWithCode(0), "");
}

// The program copied beside kernel files of this test, so that the mode finds them in its own folder.
class WarmShadersModeTest : public ShaderWarmupTest {
 protected:
  void SetUp() override {
    // Must come first: it empties and creates the folder that the copies below go into.
    ShaderWarmupTest::SetUp();
    program = folder / "halvane-player";
    fs::copy_file(HALVANE_PLAYER_PATH, program);
    for (const kernels::KernelFile& file : kernels::builtInKernelFiles()) {
      platform::writeFileAtomically(folder / file.fileName, file.text);
    }
    // The mode compiles what the warm-up list of every variant names (the "-oct"-only forms are not in it).
    installed = gpu::kernelFilesForWarmup(folder, true, true, true, true, 3).size();
    // Both runs of a test get this same path, which does not exist before the first one.
    options.environment = {{"HALVANE_PIPELINE_CACHE", (folder / "cache" / "pipelines.bin").string()}};
  }
  testsupport::ProgramResult warm() { return testsupport::runProgram(program.string(), {"--warm-shaders"}, options); }
  // Gives the text from the first match up to the line's end, or an empty string when there is
  // none, which then fails the caller's check.
  std::string line(const testsupport::ProgramResult& r, const std::string& start) {
    const std::size_t at = r.out.find(start);
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
  }

  fs::path program;
  std::size_t installed = 0;
  testsupport::ProgramRunOptions options;
};

TEST_F(WarmShadersModeTest, EveryInstalledKernelIsCompiledAndTheSecondRunReadsTheCache) {
  const testsupport::ProgramResult first = warm();
  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  const std::string count = std::to_string(installed);
  // regex_match must cover the whole line; the thread count depends on the machine, so any digits
  // pass.
  EXPECT_TRUE(std::regex_match(line(first, "SHADER WARMUP start "),
                               std::regex("SHADER WARMUP start pipelines=" + count + " threads=[0-9]+")))
      << first.out;
  EXPECT_TRUE(std::regex_match(line(first, "SHADER WARMUP DONE "),
                               std::regex("SHADER WARMUP DONE pipelines=" + count + " failed=0 seconds=[0-9]+\\.[0-9] cached=0 stored=" + count)))
      << first.out;

  const testsupport::ProgramResult second = warm();
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_NE(line(second, "SHADER WARMUP DONE ").find(" cached=" + count + " stored=0"), std::string::npos) << second.out;
}

TEST_F(WarmShadersModeTest, AKernelThatFailsMakesTheExitCodeOne) {
  // The emptied file keeps its name, so the mode still lists it and the pipeline total stays at
  // installed.
  platform::writeFileAtomically(folder / "post-glare.dxil", "");
  const testsupport::ProgramResult r = warm();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const std::string count = std::to_string(installed);
  // The space after failed=1 keeps counts such as 10 from matching.
  EXPECT_NE(line(r, "SHADER WARMUP DONE ").find("pipelines=" + count + " failed=1 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SHADER WARMUP FAILED post-glare.dxil "), std::string::npos) << r.out;
}

}  // namespace

}  // namespace shader_warmup_test
