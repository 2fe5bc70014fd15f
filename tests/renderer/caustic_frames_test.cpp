// Caustics as the scene build and the frame drive them: the generator line, the spheres of the
// sample's glass, the passes with their group counts, the state line once, the water layers of a
// material change, and the missing-kernel line once with the frame going on without caustics.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "documents/project_document.h"
#include "platform/folders.h"
#include "platform/log_line.h"
#include "renderer/process_switches.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/frame_renderer.h"
#include "support/sample_package.h"
#include "support/frame_request_edit.h"
#include "support/tuning_switches.h"

namespace caustic_frames_test {

namespace fs = std::filesystem;

namespace {

class CausticFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    const char* tmp = std::getenv("TMPDIR");
    folder = fs::path(tmp != nullptr ? tmp : "/tmp") / "caustic-frames";
    fs::remove_all(folder);
    testsupport::samplePackageManifest().writeFolder(folder / "package");
    std::ifstream in(folder / "package" / "scene" / "project.ostudio", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    project = parseStudioProject(text.str(), folder / "package" / "scene" / "project.ostudio");
  }
  void TearDown() override {
    setCausticsEnabled(CausticsSettings{});
    platform::setLogSinkForTesting({});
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

  // The sample scene with the kernels of kernelFolder; the caustic dispatches of `frames` frames.
  std::vector<test_support::SeenDispatch> drawSample(const fs::path& kernelFolder, int frames) {
    asset = std::make_unique<Asset>(folder / "package" / "scene" / "scene.olr");
    renderer = std::make_unique<Renderer>(nullptr, *asset, kernelFolder / "ray.dxil", 32, 18);
    test_support::setSwitch(*renderer, &TuningSwitches::restFinalDepth, false);
    std::vector<test_support::SeenDispatch> caustic;
    for (int f = 0; f < frames; ++f) {
      for (const test_support::SeenDispatch& d : test_support::dispatchesOf(renderer->commandList.Get(), [&] {
             renderer->draw(project.cameras[0].view, {0, 0, 0}, project.lighting);
           })) {
        if (d.kernel.rfind("caustic-", 0) == 0) caustic.push_back(d);
      }
    }
    return caustic;
  }

  fs::path folder;
  ProjectSettings project;
  std::unique_ptr<Asset> asset;
  std::unique_ptr<Renderer> renderer;
  std::vector<std::string> lines;
};

}  // namespace

TEST_F(CausticFrames, TheSampleGlassMakesPhotonsEveryFrameAndTheStateIsLoggedOnce) {
  setCausticsEnabled(CausticsSettings{true, 0});
  const std::vector<test_support::SeenDispatch> passes = drawSample(platform::executableFolder(), 3);
  const std::vector<std::string> scene = linesStarting("CAUSTICS scene generator meshes=");
  ASSERT_EQ(scene.size(), 1u);
  EXPECT_EQ(scene[0].find("meshes=0 "), std::string::npos) << "the glass ball is a generator";
  ASSERT_FALSE(renderer->caustics.generatorSpheres().empty());
  EXPECT_LE(renderer->caustics.generatorSpheres().size(), 32u);
  // Clear and photons each frame: 8,193 groups, then 131,072 photons in groups of 64.
  ASSERT_EQ(passes.size(), 6u);
  for (std::size_t i = 0; i < passes.size(); i += 2) {
    EXPECT_EQ(passes[i].kernel, "caustic-clear");
    EXPECT_EQ(passes[i].groupsX, 8193u);
    EXPECT_EQ(passes[i + 1].kernel.rfind("caustic-photons", 0), 0u);
    EXPECT_EQ(passes[i + 1].groupsX, 2048u);
  }
  const std::vector<std::string> state = linesStarting("CAUSTICS frame active=");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].rfind("CAUSTICS frame active=1 photons=131072 sources=", 0), 0u) << state[0];
  EXPECT_EQ(linesStarting("CAUSTICS kernels ray").size(), 1u);
}

// A window's resting view traces a pass in bands over several frames. The frames after the first keep
// its sample and jitter, so their photons would be the first frame's again: they keep its grid.
TEST_F(CausticFrames, ABandedPassMakesItsPhotonsInItsFirstFrameOnly) {
  setCausticsEnabled(CausticsSettings{true, 0});
  drawSample(platform::executableFolder(), 0);
  test_support::editFrameRequest(*renderer, [&](FrameRequest& q) { q.frameGuard = true; });
  test_support::setSwitch(*renderer, &TuningSwitches::idleFrameMs, 24.0f);
  int continuing = 0, starting = 0;
  for (int f = 0; f < 12; ++f) {
    const bool midPass = renderer->accumulation().bands().bandIndex != 0;
    const std::uint32_t sample = renderer->accumulation().sampleCount();
    int passes = 0;
    for (const test_support::SeenDispatch& d : test_support::dispatchesOf(renderer->commandList.Get(), [&] {
           renderer->draw(project.cameras[0].view, {0, 0, 0}, project.lighting);
         })) {
      passes += d.kernel.rfind("caustic-", 0) == 0 ? 1 : 0;
    }
    if (midPass && renderer->accumulation().sampleCount() == sample) {
      ++continuing;
      EXPECT_EQ(passes, 0) << "frame " << f;
    } else {
      ++starting;
      EXPECT_EQ(passes, 2) << "frame " << f;
    }
  }
  EXPECT_GT(continuing, 0) << "the first resting pass probes in bands";
  EXPECT_GT(starting, 1);
  EXPECT_EQ(renderer->caustics.gridsKept(), static_cast<std::uint64_t>(continuing));
}

// While only the camera moves the photons of the last frame that shot them are kept; a change of the
// sun, an object or the view coming to rest shoots new ones.
TEST_F(CausticFrames, MovingFramesKeepThePhotonsUntilSomethingButTheCameraChanges) {
  setCausticsEnabled(CausticsSettings{true, 0});
  drawSample(platform::executableFolder(), 1);
  struct Step {
    const char* what;
    bool cameraMoves;
    float sunTurn;               // degrees added to the sun's azimuth
    std::array<float, 3> offset;  // the world offset of the frame
    int passes;                  // caustic passes the frame records
  };
  const Step steps[] = {
      {"the view starts to move (the still frame's photons stay)", true, 0, {0, 0, 0}, 0},
      {"it goes on moving", true, 0, {0, 0, 0}, 0},
      {"and on", true, 0, {0, 0, 0}, 0},
      {"the sun turns as the view moves", true, 5, {0, 0, 0}, 2},
      {"the view alone moves again", true, 0, {0, 0, 0}, 0},
      {"an object moves as the view moves", true, 0, {0.1f, 0, 0}, 2},
      {"the view alone moves", true, 0, {0.1f, 0, 0}, 0},
      {"the view comes to rest", false, 0, {0.1f, 0, 0}, 2},
      {"and stays", false, 0, {0.1f, 0, 0}, 2},
  };
  CameraState camera = project.cameras[0].view;
  LightingSettings lighting = project.lighting;
  int shots = 0;
  const std::uint64_t reusedBefore = renderer->caustics.gridsReused();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.cameraMoves) {
      camera.eye[0] += 0.01f;
      camera.focus[0] += 0.01f;
    }
    lighting.sunAzimuth += step.sunTurn;
    int passes = 0;
    for (const test_support::SeenDispatch& d : test_support::dispatchesOf(renderer->commandList.Get(), [&] {
           renderer->draw(camera, step.offset, lighting);
         })) {
      passes += d.kernel.rfind("caustic-", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(passes, step.passes);
    shots += passes / 2;
  }
  EXPECT_EQ(renderer->caustics.gridsReused() - reusedBefore, std::size(steps) - static_cast<std::size_t>(shots));
}

TEST_F(CausticFrames, WithoutTheSwitchOrGeneratorsNoPassesRun) {
  // Switched off: no passes though the sample has generators.
  EXPECT_TRUE(drawSample(platform::executableFolder(), 2).empty());
  EXPECT_FALSE(renderer->causticsActive());
  // Switched on with every mesh's flags cleared (as a scene without glass or water has them): still none.
  setCausticsEnabled(CausticsSettings{true, 1});
  renderer->caustics.clearMeshFlags();
  EXPECT_TRUE(renderer->caustics.regenerating());
  EXPECT_FALSE(renderer->causticsActive());
  EXPECT_TRUE(renderer->caustics.generatorSpheres().empty());
  EXPECT_TRUE(linesStarting("CAUSTICS frame").empty());
}

TEST_F(CausticFrames, WaterLayersChangeTheMeshFlagsOnlyWhenTheyDiffer) {
  drawSample(platform::executableFolder(), 1);
  Renderer& r = *renderer;
  Caustics& c = r.caustics;
  std::vector<std::uint8_t> water = c.waterLayers();
  EXPECT_FALSE(c.setWaterLayers(water)) << "the same flags";
  // Make the first material of some mesh's list a water layer: that mesh gains bit 8.
  std::size_t mesh = 0;
  while (mesh < c.meshMaterials().size() && c.meshMaterials()[mesh].empty()) ++mesh;
  ASSERT_LT(mesh, c.meshMaterials().size());
  water[c.meshMaterials()[mesh][0]] = 1;
  // Reading the generator list (switched on) rebuilds it: nothing is flagged until the layers change.
  setCausticsEnabled(CausticsSettings{true, 1});
  r.causticsActive();
  ASSERT_FALSE(c.regenerating());
  EXPECT_TRUE(c.setWaterLayers(water));
  EXPECT_TRUE(c.regenerating());
  EXPECT_EQ(c.meshFlags()[mesh] & 8, 8);
}

TEST_F(CausticFrames, AMissingKernelIsNamedOnceAndTheFrameGoesOnWithoutCaustics) {
  setCausticsEnabled(CausticsSettings{true, 0});
  for (const char* removed : {"caustic-clear.dxil", "caustic-photons.dxil", "ray-ld-caus.dxil"}) {
    SCOPED_TRACE(removed);
    lines.clear();
    const fs::path kernels = folder / "kernels" / removed;
    test_support::copyBuiltKernels(kernels);
    fs::remove(kernels / removed);
    EXPECT_TRUE(drawSample(kernels, 3).empty());
    int count = 0;
    for (const std::string& line : lines) {
      count += line == std::string("CAUSTICS kernels missing (") + removed + "): caustics are not rendered" ? 1 : 0;
    }
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(linesStarting("CAUSTICS frame").empty());
  }
}

}  // namespace caustic_frames_test
