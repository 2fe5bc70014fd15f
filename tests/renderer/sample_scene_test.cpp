// The bundled sample scene as the renderer traces it, read straight from its ray output image: the
// asset loads with its BC texture cache, and the image shows the sun's patch under the window far
// brighter than the floor that the sofa hides from the lamp, glass and gold that differ from the
// walls, and noise that falls as the frames accumulate.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "documents/project_document.h"
#include "navigation/solar_position.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"
#include "support/sample_package.h"
#include "support/sample_probe.h"
#include "support/tuning_switches.h"

namespace sample_scene_test {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kWidth = 192, kHeight = 108;

class SampleScene : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    const char* tmp = std::getenv("TMPDIR");
    folder = fs::path(tmp != nullptr ? tmp : "/tmp") / "sample-scene";
    fs::remove_all(folder);
    testsupport::samplePackageManifest().writeFolder(folder);
    std::ifstream in(folder / "scene" / "project.ostudio", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    project = parseStudioProject(text.str(), folder / "scene" / "project.ostudio");
  }
  void TearDown() override {
    platform::setLogSinkForTesting({});
    if (HasFailure()) {
      for (const std::string& line : lines) std::cerr << line << "\n";
    }
  }

  // The lighting of a frame with camera bookmark `camera`, the sun where the project's place and
  // time put it, as the player sets it up.
  LightingSettings lightingFor(std::size_t camera) const {
    LightingSettings lighting = project.lighting;
    const SunLocation& s = project.sunLocation;
    const SolarPosition sun = solarPosition(s.latitude, s.longitude, s.timeZone, s.hour, s.northOffset,
                                            static_cast<int>(s.year), static_cast<int>(s.month), static_cast<int>(s.day));
    lighting.sunAzimuth = static_cast<float>(sun.sceneAzimuth);
    lighting.sunElevation = static_cast<float>(std::clamp(sun.elevation, 1.0, 89.0));
    lighting.fieldOfView = project.cameras[camera].fieldOfView;
    return lighting;
  }

  // Draws frames and returns the ray output image after each of the frames asked for.
  std::vector<std::vector<std::uint8_t>> draw(Renderer& r, std::size_t camera, const std::vector<int>& keep) {
    const LightingSettings lighting = lightingFor(camera);
    std::vector<std::vector<std::uint8_t>> images;
    for (int frame = 1; frame <= keep.back(); ++frame) {
      r.draw(project.cameras[camera].view, {0, 0, 0}, lighting);
      if (std::find(keep.begin(), keep.end(), frame) == keep.end()) continue;
      r.resetCommandList();
      const std::vector<unsigned char> bytes =
          test_support::readBack(r, r.rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
      r.commandList->Close();
      images.emplace_back(bytes.begin(), bytes.end());
    }
    return images;
  }

  std::unique_ptr<Renderer> load(Asset& asset) {
    auto r = std::make_unique<Renderer>(nullptr, asset, test_support::builtKernelPath(), kWidth, kHeight);
    r->enableEmitterSampling(asset, false, true, true, false);
    // A view that rests for a while on the wall clock restarts at a greater path depth; kept off, so
    // that the frames compared accumulate one image whatever the machine's speed.
    test_support::setSwitch(*r, &TuningSwitches::restFinalDepth, false);
    return r;
  }

  fs::path folder;
  ProjectSettings project;
  std::vector<std::string> lines;
};

TEST_F(SampleScene, LoadsWithItsBcTexturesAndShowsSunLampGlassAndGold) {
  Asset asset(folder / "scene" / "scene.olr");
  ASSERT_NE(asset.textureCache, nullptr) << "the BC texture cache was not taken";
  for (const std::string& line : lines) EXPECT_EQ(line.find("TEXTURE CACHE ignored"), std::string::npos) << line;
  std::unique_ptr<Renderer> r = load(asset);

  const auto images = draw(*r, 0, {2, 3, 15, 16});
  testsupport::expectEntranceFrame(images.back(), kWidth, kHeight, "the ray output after 16 frames");
  EXPECT_LT(testsupport::meanSquaredDifference(images[2], images[3]), testsupport::meanSquaredDifference(images[0], images[1]));
}

}  // namespace

}  // namespace sample_scene_test
