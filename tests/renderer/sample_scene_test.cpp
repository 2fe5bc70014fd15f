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
#include "platform/imaging.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"
#include "support/sample_package.h"
#include "support/sample_probe.h"

namespace fs = std::filesystem;
using testsupport::SampleRegion;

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
      if (const char* preview = std::getenv("HALVANE_SAMPLE_PREVIEW")) {
        // Four times larger, for a look by eye.
        std::vector<std::uint8_t> big(std::size_t{kWidth} * kHeight * 64);
        for (std::uint32_t y = 0; y < 4 * kHeight; ++y) {
          for (std::uint32_t x = 0; x < 4 * kWidth; ++x) {
            for (std::size_t c = 0; c < 4; ++c) {
              big[(std::size_t{y} * 4 * kWidth + x) * 4 + c] = images.back()[(std::size_t{y / 4} * kWidth + x / 4) * 4 + c];
            }
          }
        }
        platform::ImageView view{4 * kWidth, 4 * kHeight, platform::PixelLayout::rgba8, big.data(), kWidth * 16};
        platform::writeImageFile(fs::path(preview) / ("camera" + std::to_string(camera) + "-frame" +
                                                      std::to_string(frame) + ".png"),
                                 view);
      }
    }
    return images;
  }

  std::unique_ptr<Renderer> load(Asset& asset) {
    auto r = std::make_unique<Renderer>(nullptr, asset, test_support::builtKernelPath(), kWidth, kHeight);
    r->enableEmitterSampling(asset, false, true, true, false);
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
  const std::vector<SampleRegion> regions =
      testsupport::sampleRegions(testsupport::sampleScene().cameras[0], kWidth, kHeight);
  const std::vector<std::uint8_t>& last = images.back();
  if (const char* preview = std::getenv("HALVANE_SAMPLE_PREVIEW")) {
    std::vector<std::uint8_t> map(last);
    for (std::size_t i = 0; i < regions.size(); ++i) {
      static const std::uint8_t colours[7][3] = {{0, 0, 0}, {255, 255, 0}, {0, 0, 255}, {0, 255, 255}, {255, 0, 0}, {0, 255, 0}, {255, 0, 255}};
      if (regions[i] == SampleRegion::other) continue;
      for (std::size_t c = 0; c < 3; ++c) map[4 * i + c] = colours[static_cast<int>(regions[i])][c];
    }
    platform::ImageView view{kWidth, kHeight, platform::PixelLayout::rgba8, map.data(), kWidth * 4};
    platform::writeImageFile(fs::path(preview) / "regions.png", view);
  }
  const auto sunlit = testsupport::regionMean(last, regions, SampleRegion::sunlitFloor);
  const auto shadow = testsupport::regionMean(last, regions, SampleRegion::lampShadowFloor);
  const auto glass = testsupport::regionMean(last, regions, SampleRegion::glass);
  const auto metal = testsupport::regionMean(last, regions, SampleRegion::metal);
  const auto wall = testsupport::regionMean(last, regions, SampleRegion::wall);
  const auto lamp = testsupport::regionMean(last, regions, SampleRegion::lamp);
  ASSERT_GT(sunlit.pixels, 50u);
  ASSERT_GT(shadow.pixels, 20u);
  ASSERT_GT(glass.pixels, 20u);
  ASSERT_GT(metal.pixels, 20u);
  ASSERT_GT(wall.pixels, 200u);
  ASSERT_GT(lamp.pixels, 20u);
  // The shade glows brighter than anything lit.
  EXPECT_GT(lamp.luminance(), 240.0);
  EXPECT_GT(sunlit.luminance(), 1.5 * shadow.luminance() + 10.0);
  EXPECT_GT(testsupport::colourDistance(glass, wall), 20.0);
  EXPECT_GT(testsupport::colourDistance(metal, wall), 20.0);
  // Gold: red well above blue.
  EXPECT_GT(metal.rgb[0], metal.rgb[2] + 20.0);

  EXPECT_LT(testsupport::meanSquaredDifference(images[2], images[3]), testsupport::meanSquaredDifference(images[0], images[1]));
}

}  // namespace
