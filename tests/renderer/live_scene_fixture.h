#pragma once

// Small scenes for the live-edit tests: boxes, spheres and quads placed as instances, written as a scene
// folder and opened as a Renderer, and the mean colour of an image rectangle after a few frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"
#include "support/tuning_switches.h"

namespace live_fixture {

namespace fs = std::filesystem;
using testsupport::OlrInstance;
using testsupport::OlrMesh;

constexpr std::uint32_t kRed = 0xFF0000FFu;
constexpr std::uint32_t kGreen = 0xFF00FF00u;
constexpr std::uint32_t kSize = 32;

inline OlrMesh box(float half, std::uint32_t colour) {
  OlrMesh m;
  for (int i = 0; i < 8; ++i) m.positions.push_back({(i & 1) ? half : -half, (i & 2) ? half : -half, (i & 4) ? half : -half});
  m.triangles = {{0, 1, 3}, {0, 3, 2}, {4, 6, 7}, {4, 7, 5}, {0, 4, 5}, {0, 5, 1},
                 {2, 3, 7}, {2, 7, 6}, {0, 2, 6}, {0, 6, 4}, {1, 5, 7}, {1, 7, 3}};
  m.colours.assign(m.triangles.size(), colour);
  return m;
}

inline OlrMesh sphere(float radius, std::uint32_t colour) {
  OlrMesh m;
  constexpr int kRings = 8, kSegments = 12;
  for (int r = 0; r <= kRings; ++r) {
    const double theta = M_PI * r / kRings;
    for (int s = 0; s < kSegments; ++s) {
      const double phi = 2 * M_PI * s / kSegments;
      m.positions.push_back({static_cast<float>(radius * std::sin(theta) * std::cos(phi)),
                             static_cast<float>(radius * std::sin(theta) * std::sin(phi)),
                             static_cast<float>(radius * std::cos(theta))});
    }
  }
  for (int r = 0; r < kRings; ++r) {
    for (int s = 0; s < kSegments; ++s) {
      const auto a = static_cast<std::uint32_t>(r * kSegments + s);
      const auto b = static_cast<std::uint32_t>(r * kSegments + (s + 1) % kSegments);
      m.triangles.push_back({a, a + kSegments, b + kSegments});
      m.triangles.push_back({a, b + kSegments, b});
    }
  }
  m.colours.assign(m.triangles.size(), colour);
  return m;
}

inline OlrInstance at(std::uint32_t mesh, float x, float y, float z) {
  OlrInstance i;
  i.mesh = mesh;
  i.transform[3] = x;
  i.transform[7] = y;
  i.transform[11] = z;
  return i;
}

// A scene folder with the meshes and instances; faceFlags gives word 3 (the layer) of every face;
// adjust, when given, changes the materials before they are written (texture coordinates, texels).
inline fs::path writeScene(const std::string& name, const testsupport::OlrSpec& olr, std::vector<std::uint32_t> faceFlags,
                    std::uint32_t layers = 1,
                    const std::function<void(testsupport::MaterialsSpec&)>& adjust = {}) {
  const fs::path folder = fs::path(std::getenv("TMPDIR")) / name;
  fs::create_directories(folder);
  std::uint32_t faces = 0;
  for (const OlrMesh& m : olr.meshes) faces += static_cast<std::uint32_t>(m.triangles.size());
  testsupport::MaterialsSpec materials;
  materials.faces = faces;
  materials.layers = layers;
  materials.faceFlags = std::move(faceFlags);
  if (adjust) adjust(materials);
  platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(olr));
  platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(materials));
  for (const auto& [file, bytes] : testsupport::requiredSceneCompanions(materials))
    platform::writeFileAtomically(folder / file, bytes);
  return folder / "scene.olr";
}

inline std::uint64_t range(std::uint32_t first, std::uint32_t count) { return (std::uint64_t{count} << 32) | first; }

class LiveScene : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("HALVANE_LIVE_RESERVE");
    platform::setLogSinkForTesting([this](const std::string& line) { log.push_back(line); });
  }
  void TearDown() override { platform::setLogSinkForTesting(nullptr); }

  std::unique_ptr<Renderer> open(const fs::path& scene) {
    asset = std::make_unique<Asset>(scene);
    auto r = std::make_unique<Renderer>(nullptr, *asset, test_support::builtKernelPath(), kSize, kSize);
    test_support::setSwitch(*r, &TuningSwitches::restFinalDepth, false);
    return r;
  }

  // The mean red and green of the accumulated image over the pixel rectangle [x0, x1) x [y0, y1) after
  // eight frames of a camera at (0, -6, 0) looking along +y with +z up.
  // With dark set, the sky gives no light either.
  static std::array<double, 2> look(Renderer& r, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                                    bool dark = false, int frames = 8) {
    LightingSettings lighting;
    lighting.sunIntensity = 0.0f;
    if (dark) lighting.environmentIntensity = 0.0f;
    CameraState camera;
    camera.explicitVectors = true;
    camera.eye = {0.0f, -6.0f, 0.0f};
    camera.forward = {0.0f, 1.0f, 0.0f};
    camera.up = {0.0f, 0.0f, 1.0f};
    return lookWith(r, camera, lighting, x0, y0, x1, y1, frames);
  }

  // The same for a camera and lighting of the test's own.
  static std::array<double, 2> lookWith(Renderer& r, const CameraState& camera, const LightingSettings& lighting,
                                        std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                                        int frames = 8) {
    for (int frame = 0; frame < frames; ++frame) r.draw(camera, {0, 0, 0}, lighting);
    r.resetCommandList();
    const std::vector<unsigned char> bytes =
        test_support::readBack(r, r.traceBindings().accumulationBuffer(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    r.commandList->Close();
    std::array<double, 2> sum{};
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        float rgba[4];
        std::memcpy(rgba, bytes.data() + 16 * (std::size_t{y} * kSize + x), 16);
        sum[0] += rgba[0];
        sum[1] += rgba[1];
      }
    }
    const double n = static_cast<double>((x1 - x0) * (y1 - y0));
    return {sum[0] / n, sum[1] / n};
  }

  // The quad scene: a small box far away (mesh 0, layer 3) as the reference instance and a red quad
  // filling the view in the plane y = 0 (mesh 1): face 0 (layer 1) the lower right half of the image,
  // face 1 (layer 2) the upper left half.
  std::unique_ptr<Renderer> openQuad(const std::string& name) {
    OlrMesh quad;
    quad.positions = {{-20, 0, -20}, {20, 0, -20}, {20, 0, 20}, {-20, 0, 20}};
    quad.triangles = {{0, 1, 2}, {0, 2, 3}};
    quad.colours = {kRed, kRed};
    testsupport::OlrSpec olr;
    olr.meshes = {box(0.1f, kRed), quad};
    olr.instances = {at(0, 30, 30, 30), at(1, 0, 0, 0)};
    std::vector<std::uint32_t> flags(12, 3);
    flags.push_back(1);
    flags.push_back(2);
    return open(writeScene(name, olr, flags, 3));
  }

  std::size_t linesStarting(const std::string& prefix) const {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

  std::unique_ptr<Asset> asset;
  std::vector<std::string> log;
};

}  // namespace live_fixture
