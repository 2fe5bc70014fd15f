#include "support/sample_package.h"

#include <string>

#include <array>
#include <cstdint>

namespace testsupport {
namespace {

constexpr std::uint32_t kTextured = 1u << 30;
constexpr std::uint32_t kLayerSize = 512;

// A unit box from (0, 0, 0) to (1, 1, 1), twelve triangles of one colour.
OlrMesh box(std::uint32_t colour) {
  OlrMesh m;
  for (int i = 0; i < 8; ++i) {
    m.positions.push_back({static_cast<float>(i & 1), static_cast<float>((i >> 1) & 1), static_cast<float>((i >> 2) & 1)});
  }
  m.triangles = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                 {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
  m.colours.assign(m.triangles.size(), colour);
  return m;
}

// A box instance: the unit box scaled to size and moved to its lower corner.
OlrInstance placed(std::uint32_t mesh, std::array<float, 3> corner, std::array<float, 3> size) {
  OlrInstance i;
  i.mesh = mesh;
  i.transform = {size[0], 0, 0, corner[0], 0, size[1], 0, corner[1], 0, 0, size[2], corner[2]};
  return i;
}

// Oak planks: 8 boards across the layer, each with its own shade and a dark seam.
std::vector<std::uint32_t> plankTexels() {
  std::vector<std::uint32_t> texels(std::size_t{kLayerSize} * kLayerSize);
  for (std::uint32_t y = 0; y < kLayerSize; ++y) {
    for (std::uint32_t x = 0; x < kLayerSize; ++x) {
      const std::uint32_t board = x / (kLayerSize / 8);
      const bool seam = x % (kLayerSize / 8) < 2 || (y + board * 97) % kLayerSize < 2;
      const std::uint32_t grain = ((y * 7 + board * 31) / 5) % 12;
      std::uint32_t r = 168 + board * 5 % 24 + grain;
      std::uint32_t g = 118 + board * 3 % 16 + grain / 2;
      std::uint32_t b = 72 + board % 8;
      if (seam) {
        r /= 2;
        g /= 2;
        b /= 2;
      }
      texels[std::size_t{y} * kLayerSize + x] = r | (g << 8) | (b << 16) | (0xFFu << 24);
    }
  }
  return texels;
}

}  // namespace

ScenePackageSpec samplePackageSpec() {
  ScenePackageSpec spec;
  spec.title = "Sample room";

  OlrMesh floor;
  floor.positions = {{0, 0, 0}, {6, 0, 0}, {6, 5, 0}, {0, 5, 0}};
  floor.triangles = {{0, 1, 2}, {0, 2, 3}};
  floor.colours = {0xFF6A8CB4u, 0xFF6A8CB4u};
  spec.olr.meshes = {floor, box(0xFFE8E4DCu), box(0xFF2E5A8Cu), box(0xFF3C6E9Au)};
  spec.olr.instances = {
      OlrInstance{},                                  // floor
      placed(1, {-0.1f, -0.1f, 0}, {6.2f, 0.1f, 2.8f}),  // back wall
      placed(1, {-0.1f, 0, 0}, {0.1f, 5, 2.8f}),         // left wall
      placed(1, {6, 0, 0}, {0.1f, 5, 2.8f}),             // right wall
      placed(2, {2.4f, 2.0f, 0}, {1.4f, 0.9f, 0.75f}),   // table
      placed(3, {1.0f, 0.2f, 0}, {2.2f, 0.9f, 0.8f}),    // sofa
      placed(2, {4.8f, 0.1f, 0}, {1.0f, 0.4f, 1.9f}),    // shelf
      placed(2, {2.0f, 3.1f, 0}, {0.45f, 0.45f, 0.9f}),  // chair
      placed(2, {3.4f, 3.1f, 0}, {0.45f, 0.45f, 0.9f}),  // chair
  };

  spec.materials.size = kLayerSize;
  spec.materials.layers = 1;
  spec.materials.faceFlags = {kTextured | 1u, kTextured | 1u};  // the floor's two faces
  spec.materials.texels = plankTexels();

  spec.projectMembers = R"("camera":{"azimuth":0.6,"elevation":0.35,"distance":7,"focus":[3,2.5,0.8]},)"
                        R"("cameras":[)"
                        R"({"name":"Entrance","view":{"azimuth":0.9,"elevation":0.25,"distance":5,"focus":[3,2.2,0.9]},"fieldOfView":60},)"
                        R"({"name":"Sofa corner","view":{"azimuth":-2.3,"elevation":0.3,"distance":3.5,"focus":[2.2,1.2,0.7]},"fieldOfView":55}],)"
                        R"("sceneStates":[{"name":"Evening","lighting":{"exposure":-0.5,"sunElevation":8,"sunAzimuth":250}}])";
  return spec;
}

ManifestBuilder samplePackageManifest() {
  const ScenePackageSpec spec = samplePackageSpec();
  ManifestBuilder builder = scenePackageManifest(spec);
  builder.defaultResolution(640, 360).camera(0, "Entrance").camera(1, "Sofa corner").mood("Evening", "sceneState");
  builder.setRaw("homeCamera", "0");
  // The scene's statistics, as a publishing tool states them.
  std::size_t triangles = 0, instancedTriangles = 0;
  for (const OlrMesh& mesh : spec.olr.meshes) triangles += mesh.triangles.size();
  for (const OlrInstance& instance : spec.olr.instances) instancedTriangles += spec.olr.meshes[instance.mesh].triangles.size();
  builder.setRaw("scene", "{\"meshes\":" + std::to_string(spec.olr.meshes.size()) +
                              ",\"instances\":" + std::to_string(spec.olr.instances.size()) +
                              ",\"triangles\":" + std::to_string(triangles) +
                              ",\"instancedTriangles\":" + std::to_string(instancedTriangles) +
                              ",\"textureLayers\":" + std::to_string(spec.materials.layers) +
                              ",\"textureSize\":" + std::to_string(spec.materials.size) + "}");
  return builder;
}

}  // namespace testsupport
