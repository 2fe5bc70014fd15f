#pragma once

// The bundled sample room for the benchmarks that trace it: its folder written under TMPDIR, the
// project's lighting and the Entrance camera, a renderer of the given size with its emitters sampled;
// the floats of one of the renderer's buffers, its displayed image and the image's statistics, and a
// camera turned about its focus.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "documents/project_document.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"
#include "support/sample_package.h"

namespace bench {

struct SampleRoom {
  std::filesystem::path folder;
  ProjectSettings project;
  std::unique_ptr<Asset> asset;
  std::unique_ptr<Renderer> renderer;
  LightingSettings lighting;
  CameraState camera;

  // spec: a changed copy of the sample's scene to write instead of the sample.
  SampleRoom(const std::string& folderName, std::uint32_t width, std::uint32_t height,
             const testsupport::ScenePackageSpec* spec = nullptr) {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / folderName;
    std::filesystem::remove_all(folder);
    (spec != nullptr ? testsupport::samplePackageManifest(*spec) : testsupport::samplePackageManifest()).writeFolder(folder);
    std::ifstream in(folder / "scene" / "project.ostudio", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    project = parseStudioProject(text.str(), folder / "scene" / "project.ostudio");
    asset = std::make_unique<Asset>(folder / "scene" / "scene.olr");
    renderer = std::make_unique<Renderer>(nullptr, *asset, test_support::builtKernelPath(), width, height);
    renderer->enableEmitterSampling(*asset, false, true, true, false);
    lighting = project.lighting;
    lighting.fieldOfView = project.cameras[0].fieldOfView;
    camera = project.cameras[0].view;
  }
};

// The bytes of one of the renderer's resources (in the unordered-access state), read after its last
// frame (whose list is closed).
inline std::vector<unsigned char> bytesOf(Renderer& r, ID3D12Resource* resource) {
  r.resetCommandList();
  std::vector<unsigned char> bytes = test_support::readBack(r, resource, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  r.commandList->Close();
  return bytes;
}

// The first `count` floats of a buffer of the renderer (in the unordered-access state).
inline std::vector<float> floatsOf(Renderer& r, ID3D12Resource* buffer, std::size_t count) {
  const std::vector<unsigned char> bytes = bytesOf(r, buffer);
  std::vector<float> out(count);
  std::memcpy(out.data(), bytes.data(), count * sizeof(float));
  return out;
}

// The displayed image of the renderer's last frame.
inline std::vector<unsigned char> displayed(Renderer& r) { return bytesOf(r, r.rayOutput.Get()); }

// The root-mean-square difference of two displayed images' colour bytes (alpha left out).
inline double rmsError(const std::vector<unsigned char>& image, const std::vector<unsigned char>& reference) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < image.size() && i < reference.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(image[i]) - static_cast<double>(reference[i]);
    sum += d * d;
    ++n;
  }
  return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// The mean of a displayed image's colour bytes.
inline double meanOf(const std::vector<unsigned char>& image) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += image[i];
    ++n;
  }
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

// A camera turned about its focus (or, with explicit vectors, about a point a metre and a half ahead
// of the eye) by `turn` radians.
inline CameraState orbitCamera(const CameraState& start, float turn) {
  CameraState c = start;
  if (!c.explicitVectors) {
    c.azimuth += turn;
    return c;
  }
  const float cs = std::cos(turn), sn = std::sin(turn);
  const Vector3f pivot{c.eye[0] + 1.5f * c.forward[0], c.eye[1] + 1.5f * c.forward[1], c.eye[2] + 1.5f * c.forward[2]};
  const float dx = c.eye[0] - pivot[0], dy = c.eye[1] - pivot[1];
  c.eye = {pivot[0] + cs * dx - sn * dy, pivot[1] + sn * dx + cs * dy, c.eye[2]};
  c.forward = {cs * start.forward[0] - sn * start.forward[1], sn * start.forward[0] + cs * start.forward[1], start.forward[2]};
  return c;
}

}  // namespace bench
