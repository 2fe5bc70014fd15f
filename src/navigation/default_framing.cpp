/*
 * Derives a starting camera from the asset's contents when the project asks for one. Instance
 * boxes in world space are reduced to bounds that resist oversized and outlying objects, a camera
 * is placed to fit those bounds from eye height, and the result is written into the project. The
 * request flag is cleared afterwards, so a second call changes nothing and returns an empty
 * string.
 */
#include "navigation/default_framing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "documents/project_settings.h"
#include "platform/text.h"
#include "scene/asset.h"

namespace {
namespace default_framing_local {

constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kPi = 3.14159265358979f;
constexpr float kEyeHeight = 1.6f;
constexpr float kLowestElevation = -0.1745329f;  // -10 degrees
constexpr float kHighestElevation = 0.6108652f;  // 35 degrees
constexpr std::size_t kTrimmingFrom = 20;        // retained boxes from which outliers are trimmed
constexpr std::size_t kFewestRetained = 4;       // fewer retained boxes frame the whole union

// Half the box's diagonal is the radius of the sphere around it, used both to compare sizes and to
// fit the view.
float halfDiagonal(const SceneBox& box) {
  if (!box.valid()) return 0.0f;
  const float dx = box.maximum[0] - box.minimum[0];
  const float dy = box.maximum[1] - box.minimum[1];
  const float dz = box.maximum[2] - box.minimum[2];
  return std::sqrt(dy * dy + dx * dx + dz * dz) * 0.5f;
}

float centreOn(const SceneBox& box, int axis) { return (box.minimum[axis] + box.maximum[axis]) * 0.5f; }

// The value at this index of the sorted values (the values are reordered).
float selectAt(std::vector<float>& values, std::size_t index) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

bool overlapsInPlan(const SceneBox& r, const SceneBox& box) {
  return r.maximum[0] >= box.minimum[0] && r.minimum[0] <= box.maximum[0] && r.maximum[1] >= box.minimum[1] &&
         r.minimum[1] <= box.maximum[1];
}

std::string triple(const std::array<float, 3>& v) {
  return "[" + platform::formatFixed(v[0], 2) + " " + platform::formatFixed(v[1], 2) + " " +
         platform::formatFixed(v[2], 2) + "]";
}

}  // namespace default_framing_local
}  // namespace

std::vector<SceneBox> instanceWorldBounds(const Asset& asset) {
  const std::vector<SceneBox> meshBoxes =
      computeMeshBoxes(asset.meshes, asset.positions.data(), asset.positions.size());
  std::vector<SceneBox> boxes;
  boxes.reserve(asset.instances.size());
  for (const InstanceRecord& instance : asset.instances) {
    const std::uint32_t mesh = instance.instanceIdAndMask & 0xFFFFFFu;
    // Instances with an unknown mesh are skipped, so positions in the result need not match
    // instance numbers.
    if (mesh < meshBoxes.size()) boxes.push_back(transformBounds(instance.transform, meshBoxes[mesh]));
  }
  return boxes;
}

SceneBox robustSceneBounds(const std::vector<SceneBox>& boxes, bool& giantsSkipped) {
  giantsSkipped = false;
  SceneBox all;
  for (const SceneBox& box : boxes) {
    if (box.valid()) all.unite(box);
  }
  if (!all.valid()) return all;

  // A box counts as a giant when its diagonal exceeds a quarter of the union's: in a scene 100 m
  // across, anything over 25 m.
  const float threshold = 0.25f * default_framing_local::halfDiagonal(all);
  std::vector<const SceneBox*> retained;
  bool giants = false;
  for (const SceneBox& box : boxes) {
    if (!box.valid()) continue;
    if (default_framing_local::halfDiagonal(box) > threshold) {
      giants = true;
    } else {
      retained.push_back(&box);
    }
  }
  // This returns before the flag is set, because the whole union still includes the giants.
  if (retained.size() < default_framing_local::kFewestRetained) return all;
  giantsSkipped = giants;

  SceneBox framed;
  if (retained.size() >= default_framing_local::kTrimmingFrom) {
    const std::size_t n = retained.size();
    float low[2], high[2];
    std::vector<float> centres(n);
    for (int axis = 0; axis < 2; ++axis) {
      for (std::size_t i = 0; i < n; ++i) centres[i] = default_framing_local::centreOn(*retained[i], axis);
      // Leaves out about a tenth of the centres at each end. With 20 boxes the limits are the
      // sorted values 2 and 17, so two fall outside on either side. The second selection works on
      // the reordered values, which does not change its result.
      low[axis] = default_framing_local::selectAt(centres, n / 10);
      high[axis] = default_framing_local::selectAt(centres, n - n / 10 - 1);
    }
    for (const SceneBox* box : retained) {
      const float x = default_framing_local::centreOn(*box, 0), y = default_framing_local::centreOn(*box, 1);
      if (x >= low[0] && x <= high[0] && y >= low[1] && y <= high[1]) framed.unite(*box);
    }
  }
  // Also the normal path for 4 to 19 boxes, where no trimming took place and framed is still
  // empty.
  if (!framed.valid() || default_framing_local::halfDiagonal(framed) <= 0.01f) {
    for (const SceneBox* box : retained) framed.unite(*box);
  }
  if (framed.valid() && default_framing_local::halfDiagonal(framed) > 0.01f) {
    // Objects standing in the framed area reach down to their lowest point.
    float floor = framed.minimum[2];
    for (const SceneBox* box : retained) {
      // The floor is gathered separately so that framed stays fixed during the loop. It matters
      // because the eye height is measured from the bottom of this box.
      if (default_framing_local::overlapsInPlan(framed, *box)) floor = std::min(floor, box->minimum[2]);
    }
    framed.minimum[2] = floor;
    return framed;
  }
  return all;
}

FramingPlacement placeDefaultCamera(const SceneBox& box, float fieldOfView, float aspect) {
  FramingPlacement p;
  p.box = box;
  if (!box.valid()) return p;

  Vector3f centre;
  for (int a = 0; a < 3; ++a) centre[a] = (box.maximum[a] + box.minimum[a]) * 0.5f;
  const float radius = default_framing_local::halfDiagonal(box);
  // The narrower of the horizontal and the vertical view counts.
  const float t = std::tan(std::clamp(fieldOfView, 1.0f, 170.0f) * 0.5f * default_framing_local::kPi / 180.0f);
  // The field of view is horizontal, and dividing by the aspect gives the vertical one. At 90
  // degrees and aspect 2, t is 1 and the half angle atan(0.5), about 26.6 degrees; a radius of 10
  // then needs a distance of about 24.6.
  const float halfAngle = std::atan(std::min(t / std::max(aspect, 0.001f), t));
  float distance = std::clamp(std::max(0.01f, radius) * 1.1f / std::sin(halfAngle), 1.0f, 200.0f);

  p.focus = centre;
  const float eyeHeight = box.minimum[2] + default_framing_local::kEyeHeight;
  const float dz = eyeHeight - p.focus[2];
  // Keeps the height difference within 95% of the distance, so the arcsine below stays off the
  // vertical. A flat, tiny box has dz = 1.6 and distance 1, which becomes about 1.68.
  if (std::fabs(dz) > 0.95f * distance) distance = std::min(std::fabs(dz) / 0.95f, 200.0f);
  distance = std::clamp(distance, 1.0f, 200.0f);
  p.distance = distance;
  p.elevation =
      std::clamp(std::asin(std::clamp(dz / distance, -1.0f, 1.0f)), default_framing_local::kLowestElevation, default_framing_local::kHighestElevation);
  // The eye stays at eye height.
  p.focus[2] = eyeHeight - distance * std::sin(p.elevation);
  // At azimuth 0 the eye lies on the negative Y side of the focus.
  p.eye = {std::sin(p.azimuth) * std::cos(p.elevation) * distance + p.focus[0],
           std::cos(p.azimuth) * (-std::cos(p.elevation)) * distance + p.focus[1],
           std::sin(p.elevation) * distance + p.focus[2]};
  p.framed = true;
  return p;
}

std::string defaultCameraFraming(ProjectSettings& project, const Asset& asset, double aspect) {
  if (!project.frameSceneOnLoad) return std::string();
  bool giantsSkipped = false;
  const SceneBox bounds = robustSceneBounds(instanceWorldBounds(asset), giantsSkipped);
  const FramingPlacement p = placeDefaultCamera(bounds, project.lighting.fieldOfView, static_cast<float>(aspect));

  CameraState& camera = project.camera;
  // Written even when no valid bounds were found; the camera then gets the placement's defaults
  // and the text says framed=0.
  camera.azimuth = p.azimuth;
  camera.elevation = p.elevation;
  camera.distance = p.distance;
  camera.focus = p.focus;
  camera.roll = 0.0f;
  camera.explicitVectors = false;
  project.frameSceneOnLoad = false;

  std::string text = std::string("DEFAULT CAMERA framed=") + (p.framed ? "1" : "0") +
                     " giants_skipped=" + (giantsSkipped ? "1" : "0") + " bounds=" + default_framing_local::triple(p.box.minimum) + ".." +
                     default_framing_local::triple(p.box.maximum) + " eye=" + default_framing_local::triple(p.eye) + " focus=" + default_framing_local::triple(p.focus) +
                     " distance=" + platform::formatFixed(p.distance, 2) +
                     " elevation_deg=" + platform::formatFixed(p.elevation * default_framing_local::kDegreesPerRadian, 1) +
                     " azimuth_deg=" + platform::formatFixed(p.azimuth * default_framing_local::kDegreesPerRadian, 1);
  // The cut comes before the closing remark is added, so that remark is kept whole.
  if (text.size() > 319) text.resize(319);
  return text + " (the project names no camera)";
}
