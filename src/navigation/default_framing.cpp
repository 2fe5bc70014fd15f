#include "navigation/default_framing.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "documents/project_settings.h"
#include "scene/asset.h"

std::string defaultCameraFraming(ProjectSettings& project, const Asset& asset, double aspect) {
  if (!project.frameSceneOnLoad) return std::string();
  double minimum[3] = {DBL_MAX, DBL_MAX, DBL_MAX};
  double maximum[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
  for (const InstanceRecord& instance : asset.instances) {
    const std::uint32_t meshIndex = instance.instanceIdAndMask & 0xFFFFFFu;
    if (meshIndex >= asset.meshes.size()) continue;
    const MeshRange& mesh = asset.meshes[meshIndex];
    const std::uint64_t end =
        std::min<std::uint64_t>(std::uint64_t{mesh.firstVertex} + mesh.vertexCount, asset.positions.size());
    for (std::uint64_t v = mesh.firstVertex; v < end; ++v) {
      const Float3& p = asset.positions[v];
      for (int row = 0; row < 3; ++row) {
        const float* t = instance.transform + row * 4;
        const double value = double{t[0]} * p.x + double{t[1]} * p.y + double{t[2]} * p.z + t[3];
        minimum[row] = std::min(minimum[row], value);
        maximum[row] = std::max(maximum[row], value);
      }
    }
  }
  if (minimum[0] > maximum[0]) return std::string();
  double radius = 0.0;
  for (int a = 0; a < 3; ++a) {
    project.camera.focus[a] = static_cast<float>((minimum[a] + maximum[a]) * 0.5);
    radius += (maximum[a] - minimum[a]) * (maximum[a] - minimum[a]);
  }
  radius = std::sqrt(radius) * 0.5;
  // The narrower of the vertical and the horizontal field of view decides.
  const double verticalHalf = std::clamp(double{project.lighting.fieldOfView}, 1.0, 170.0) * 0.5 * M_PI / 180.0;
  const double horizontalHalf = std::atan(std::tan(verticalHalf) * (aspect > 0.0 ? aspect : 16.0 / 9.0));
  const double half = std::min(verticalHalf, horizontalHalf);
  const double distance = radius / std::max(std::sin(half), 1e-3);
  project.camera.distance = static_cast<float>(std::clamp(distance, 1.0, 200.0));
  project.camera.explicitVectors = false;
  return std::string();
}
