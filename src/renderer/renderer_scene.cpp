#include <algorithm>
#include <cmath>
#include <cstring>

#include "renderer/renderer.h"
#include "scene/asset.h"

// The scene build as this version has it: the scene's bounds and lights on the CPU; the geometry,
// tables and acceleration structures come with the full build. The open command list is submitted, so
// the renderer leaves construction with its list closed and the GPU idle.
void Renderer::buildScene(const Asset& asset) {
  // The object-space box of every mesh, then the world box of every instance from the eight
  // corners of its mesh's box.
  std::vector<Box> meshBoxes(asset.meshes.size());
  for (std::size_t m = 0; m < asset.meshes.size(); ++m) {
    const MeshRange& mesh = asset.meshes[m];
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{mesh.firstVertex} + mesh.vertexCount,
                                                      asset.positions.size());
    for (std::uint64_t v = mesh.firstVertex; v < end; ++v) {
      const Float3& p = asset.positions[v];
      const float xyz[3] = {p.x, p.y, p.z};
      for (int a = 0; a < 3; ++a) {
        meshBoxes[m].minimum[a] = std::min(meshBoxes[m].minimum[a], xyz[a]);
        meshBoxes[m].maximum[a] = std::max(meshBoxes[m].maximum[a], xyz[a]);
      }
    }
  }
  instanceBoxes_.resize(asset.instances.size());
  Box scene;
  for (std::size_t i = 0; i < asset.instances.size(); ++i) {
    const InstanceRecord& instance = asset.instances[i];
    const std::uint32_t meshIndex = instance.instanceIdAndMask & 0xFFFFFFu;
    if (meshIndex >= meshBoxes.size() || meshBoxes[meshIndex].empty()) continue;
    triangles_ += asset.meshes[meshIndex].triangleCount;
    const Box& local = meshBoxes[meshIndex];
    Box& world = instanceBoxes_[i];
    for (int corner = 0; corner < 8; ++corner) {
      const float c[3] = {(corner & 1) ? local.maximum[0] : local.minimum[0],
                          (corner & 2) ? local.maximum[1] : local.minimum[1],
                          (corner & 4) ? local.maximum[2] : local.minimum[2]};
      for (int row = 0; row < 3; ++row) {
        const float* t = instance.transform + row * 4;
        const float value = t[0] * c[0] + t[1] * c[1] + t[2] * c[2] + t[3];
        world.minimum[row] = std::min(world.minimum[row], value);
        world.maximum[row] = std::max(world.maximum[row], value);
      }
    }
    for (int a = 0; a < 3; ++a) {
      scene.minimum[a] = std::min(scene.minimum[a], world.minimum[a]);
      scene.maximum[a] = std::max(scene.maximum[a], world.maximum[a]);
    }
  }
  if (!scene.empty()) {
    const double dx = double{scene.maximum[0]} - scene.minimum[0];
    const double dy = double{scene.maximum[1]} - scene.minimum[1];
    const double dz = double{scene.maximum[2]} - scene.minimum[2];
    sceneBoundsDiagonal = static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
  }
  // The scene's lights as loaded: the light overrides start from them and the light buffer reads them.
  baseSceneLights = asset.lights;
  sceneLights = asset.lights;
  sceneLightData.resize(asset.lightProfiles.size());
  static_assert(sizeof(LightProfileRecord) == sizeof(LightDataRecord));
  if (!sceneLightData.empty())
    std::memcpy(sceneLightData.data(), asset.lightProfiles.data(), sceneLightData.size() * sizeof(LightDataRecord));
  lightLinks = asset.lightLinks;
  if (commandList) submitAndWait();
}

bool Renderer::instanceBounds(const std::vector<InstanceRange>& ranges, bool /*worldSpace*/,
                              std::array<float, 3>& minimum, std::array<float, 3>& maximum) const {
  Box box;
  for (const InstanceRange& range : ranges) {
    const std::uint64_t end =
        std::min<std::uint64_t>(std::uint64_t{range.first} + range.second, instanceBoxes_.size());
    for (std::uint64_t i = range.first; i < end; ++i) {
      const Box& b = instanceBoxes_[i];
      if (b.empty()) continue;
      for (int a = 0; a < 3; ++a) {
        box.minimum[a] = std::min(box.minimum[a], b.minimum[a]);
        box.maximum[a] = std::max(box.maximum[a], b.maximum[a]);
      }
    }
  }
  if (box.empty()) return false;
  minimum = box.minimum;
  maximum = box.maximum;
  return true;
}

void Renderer::enableEmitterSampling(const Asset& /*asset*/, bool, bool, bool, bool) { emitterSampling_ = true; }
