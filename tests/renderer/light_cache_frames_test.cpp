// The light cache as the frame drives it: the begin pass's modes and group counts, the statistics
// lines of the sample scene (frames 1, 31, 61 with cells and mature cells), and the missing-kernel
// lines, each once, with the frame going on without the cache or with the "-lc" kernels.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "documents/project_document.h"
#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/log_line.h"
#include "renderer/process_switches.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/sample_package.h"
#include "support/tuning_switches.h"

namespace light_cache_frames_test {

namespace fs = std::filesystem;

namespace {

// Collects the log lines written while a test runs and gives each test an emptied folder; the
// tests judge the light cache mostly by counting those lines.
class LightCacheFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    const char* tmp = std::getenv("TMPDIR");
    folder = fs::path(tmp != nullptr ? tmp : "/tmp") / "light-cache-frames";
    fs::remove_all(folder);
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to go before the fixture does.
    platform::setLogSinkForTesting({});
    // Environment variables outlive a test, and the next one must start with the cache's switches
    // unset.
    for (const char* v : {"HALVANE_LIGHT_CACHE", "HALVANE_LIGHT_CACHE_LOG"}) platform::unsetEnvironment(v);
    if (HasFailure()) {
      for (const std::string& line : lines) std::cerr << line << "\n";
    }
  }

  std::vector<std::string> linesStarting(const std::string& start) const {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.rfind(start, 0) == 0) found.push_back(line);
    }
    return found;
  }

  // Draws the sample scene's first camera `frames` times with the kernels of kernelFolder.
  void drawSample(const fs::path& kernelFolder, int frames) {
    testsupport::samplePackageManifest().writeFolder(folder / "package");
    std::ifstream in(folder / "package" / "scene" / "project.ostudio", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const ProjectSettings project = parseStudioProject(text.str(), folder / "package" / "scene" / "project.ostudio");
    Asset asset(folder / "package" / "scene" / "scene.olr");
    // The kernels come from the folder of the path given here, so a caller can pass a copy with a
    // file removed.
    Renderer r(nullptr, asset, kernelFolder / "ray.dxil", 48, 27);
    test_support::setSwitch(r, &TuningSwitches::restFinalDepth, false);
    // The "-lc" kernels loaded now (as a final render loads them), not by a background compile that
    // may finish frames later.
    r.selectLightCacheKernels(0, true);
    for (int f = 0; f < frames; ++f) r.draw(project.cameras[0].view, {0, 0, 0}, project.lighting);
  }

  fs::path folder;
  std::vector<std::string> lines;
};

// The begin pass as the device runs it: its mode and its group count.
std::vector<std::pair<std::uint32_t, std::uint32_t>> beginCalls;

void spyBegin(const kernels::DispatchContext& ctx, kernels::GroupId g) {
  // The function runs once for each group, so only group 0 notes the call; otherwise a dispatch of
  // 4096 groups would add 4096 entries.
  if (g.x != 0) return;
  const auto c = ctx.constants<kernels::LightCacheConstants>(kernels::kCachePassConstantsReg);
  beginCalls.emplace_back(c.mode, ctx.groupCount()[0]);
}

}  // namespace

TEST_F(LightCacheFrames, TheBeginPassInitialisesOnceThenRunsOneGroupAndResetsOnRequest) {
  // A copy of the real kernel's entry, changed only in its function, takes its place under the
  // same name. The original is put back at the end because the registry outlives the test.
  const kernels::KernelInfo original = *kernels::findKernel("light-cache-begin");
  kernels::KernelInfo spy = original;
  spy.function = spyBegin;
  kernels::registerKernel(spy);
  beginCalls.clear();
  {
    std::unique_ptr<Renderer> r = test_support::makeCpuRenderer(16, 16);
    r->kernelSets().setSource(platform::executableFolder(), false, false);
    ASSERT_TRUE(r->lightCache.ensureResources(r->passHost()));
    EXPECT_EQ(linesStarting("LIGHT CACHE allocated"), std::vector<std::string>{"LIGHT CACHE allocated cells=1048576 mb=52"});
    const auto frame = [&](bool reset) {
      // Asked for before the pass is recorded, so this frame's begin pass is the one that resets.
      if (reset) r->lightCache.requestReset();
      r->resetCommandList();
      r->lightCache.recordBegin(r->passHost(), 0.0f);
      r->submitAndWait();
    };
    // The first frame initialises with mode 2 over 4096 groups though no reset was asked for; the
    // second runs mode 0 with one group. The third resets with mode 1 over 4096 groups, and the
    // fourth is back at mode 0, which shows that a request is used up by one frame.
    for (const bool reset : {false, false, true, false}) frame(reset);
    EXPECT_TRUE(r->lightCache.ensureResources(r->passHost()));
    EXPECT_EQ(linesStarting("LIGHT CACHE allocated").size(), 1u) << "the buffer is kept";
  }
  kernels::registerKernel(original);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{2, 4096}, {0, 1}, {1, 4096}, {0, 1}};
  EXPECT_EQ(beginCalls, expected);
}

// Asked for while the sample's caustics are on, the cache stays off and the log says why, once.
TEST_F(LightCacheFrames, CausticsKeepTheCacheOffAndTheLogSaysSoOnce) {
  // The run without the switch comes first, because the variable stays set until TearDown().
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    lines.clear();
    if (asked) platform::setEnvironment("HALVANE_LIGHT_CACHE", "1");
    setCausticsEnabled(CausticsSettings{true, 0});
    drawSample(platform::executableFolder(), 4);
    setCausticsEnabled(CausticsSettings{});
    // Four frames are drawn, so a line written in each frame would be counted four times.
    EXPECT_EQ(linesStarting("LIGHT CACHE off while caustics are on").size(), asked ? 1u : 0u);
    EXPECT_TRUE(linesStarting("LIGHT CACHE allocated").empty());
    EXPECT_EQ(linesStarting("CAUSTICS frame active=1").size(), 1u);
  }
}

TEST_F(LightCacheFrames, TheSampleSceneLogsItsStatisticsEveryThirtyResolves) {
  platform::setEnvironment("HALVANE_LIGHT_CACHE", "1");
  platform::setEnvironment("HALVANE_LIGHT_CACHE_LOG", "1");
  // Lines fall on frames 1, 31 and 61, so 62 frames give three; the next would come at 91.
  drawSample(platform::executableFolder(), 62);
  const std::vector<std::string> stats = linesStarting("LIGHT CACHE frame=");
  ASSERT_EQ(stats.size(), 3u);
  const char* const frames[] = {"LIGHT CACHE frame=1 ", "LIGHT CACHE frame=31 ", "LIGHT CACHE frame=61 "};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(stats[i]);
    EXPECT_EQ(stats[i].rfind(frames[i], 0), 0u);
    // The spaces on both sides make this match only a count of exactly 0; likewise the space
    // behind each frame number keeps frame=1 from matching frame=10.
    EXPECT_EQ(stats[i].find(" cells=0 "), std::string::npos);
    EXPECT_EQ(stats[i].find(" mature=0 "), std::string::npos);
    EXPECT_NE(stats[i].find(" writes="), std::string::npos);
  }
  EXPECT_EQ(linesStarting("LIGHT CACHE allocated").size(), 1u);
}

TEST_F(LightCacheFrames, MissingKernelsAreNamedOnceAndTheFrameGoesOn) {
  platform::setEnvironment("HALVANE_LIGHT_CACHE", "1");
  platform::setEnvironment("HALVANE_LIGHT_CACHE_LOG", "1");
  struct Case {
    const char* removed;
    const char* line;
    bool cacheRuns;
  };
  // Only the second case keeps the cache: without ray-lc-ld.dxil the later samples stay with the
  // -lc kernels, while the resolve pass and ray-lc.dxil have no substitute.
  const std::vector<Case> cases = {
      {"light-cache-resolve.dxil", "LIGHT CACHE passes missing: the viewport traces without the light cache", false},
      {"ray-lc-ld.dxil", "LIGHT CACHE kernels missing (ray-lc-ld.dxil): samples 2+ keep the -lc kernels", true},
      {"ray-lc.dxil", "LIGHT CACHE kernels missing (ray-lc.dxil): the viewport traces without the light cache", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    lines.clear();
    // A folder for each case, so that the file removed for one is present for the next.
    const fs::path kernels = folder / "kernels" / c.removed;
    test_support::copyBuiltKernels(kernels);
    fs::remove(kernels / c.removed);
    // Three frames show whether the message repeats, and frame 1 already writes a statistics line
    // if the cache runs; the next is not due before frame 31.
    drawSample(kernels, 3);
    int count = 0;
    for (const std::string& line : lines) count += line == c.line ? 1 : 0;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(linesStarting("LIGHT CACHE frame=").size(), c.cacheRuns ? 1u : 0u);
  }
}

}  // namespace light_cache_frames_test
