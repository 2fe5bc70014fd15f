/*
 * Works out what each pixel of a sample camera's image should show by casting rays through the
 * sample's triangles, then measures a rendered frame against that. Control runs from
 * expectEntranceFrame to sampleRegions, which forms the camera and the sun once and classifies up
 * to nine rays a pixel through regionOf; regionMean then averages the frame over the resulting
 * map. The triangles are built once, on first use, and shared by later calls. Map and image must
 * have the same width and height, because they are matched by pixel index alone.
 */
#include "support/sample_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "documents/camera_basis.h"
#include "navigation/solar_position.h"

namespace testsupport {
namespace {

Point3 operator+(Point3 a, Point3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Point3 operator-(Point3 a, Point3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point3 operator*(Point3 a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
float dot(Point3 a, Point3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Point3 cross(Point3 a, Point3 b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Point3 normalise(Point3 a) { return a * (1.0f / std::sqrt(dot(a, a))); }

struct Triangle {
  Point3 a, b, c;
  std::size_t instance;
};

// The world-space triangles of the sample, grouped by instance, each group with its bounding box.
class Geometry {
 public:
  // Transforms are read as three rows of four, with the translation in elements 3, 7 and 11. Each
  // triangle keeps its instance's index, which regionOf uses on SampleScene::parts, so both lists
  // must keep the same order.
  Geometry() {
    const ScenePackageSpec spec = samplePackageSpec();
    for (std::size_t i = 0; i < spec.olr.instances.size(); ++i) {
      const OlrInstance& instance = spec.olr.instances[i];
      const OlrMesh& mesh = spec.olr.meshes[instance.mesh];
      const auto& m = instance.transform;
      auto place = [&](const std::array<float, 3>& p) {
        return Point3{m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3], m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7],
                      m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11]};
      };
      Group group{triangles_.size(), 0, {1e30f, 1e30f, 1e30f}, {-1e30f, -1e30f, -1e30f}};
      for (const auto& t : mesh.triangles) {
        const Triangle triangle{place(mesh.positions[t[0]]), place(mesh.positions[t[1]]), place(mesh.positions[t[2]]), i};
        for (const Point3& p : {triangle.a, triangle.b, triangle.c}) {
          for (std::size_t k = 0; k < 3; ++k) {
            group.low[k] = std::min(group.low[k], p[k]);
            group.high[k] = std::max(group.high[k], p[k]);
          }
        }
        triangles_.push_back(triangle);
      }
      group.end = triangles_.size();
      groups_.push_back(group);
    }
  }

  // The nearest hit along the ray within (0, limit): its distance and instance, or none.
  bool trace(Point3 origin, Point3 direction, float limit, float& distance, std::size_t& instance) const {
    // The distance doubles as the search limit: each nearer hit shortens it, so later boxes and
    // triangles behind that hit drop out. Without a hit it stays at the limit and the instance is
    // left as it was.
    distance = limit;
    bool found = false;
    for (const Group& g : groups_) {
      if (!boxHit(g, origin, direction, distance)) continue;
      for (std::size_t k = g.begin; k < g.end; ++k) {
        const Triangle& t = triangles_[k];
        const Point3 e1 = t.b - t.a, e2 = t.c - t.a;
        const Point3 p = cross(direction, e2);
        const float det = dot(e1, p);
        // A determinant near zero means that the ray runs parallel to the triangle's plane. Its
        // sign is not tested, so winding does not matter.
        if (std::abs(det) < 1e-12f) continue;
        const Point3 s = origin - t.a;
        const float u = dot(s, p) / det;
        if (u < 0.0f || u > 1.0f) continue;
        const Point3 q = cross(s, e1);
        const float v = dot(direction, q) / det;
        if (v < 0.0f || u + v > 1.0f) continue;
        const float d = dot(e2, q) / det;
        // Distances count in lengths of the direction, so callers pass unit vectors to get scene
        // units. The lower bound keeps a ray from hitting the surface it starts on.
        if (d > 1e-4f && d < distance) {
          distance = d;
          instance = t.instance;
          found = true;
        }
      }
    }
    return found;
  }

 private:
  struct Group {
    std::size_t begin, end;
    Point3 low, high;
  };
  // The ray meets the group's box (slightly grown) before `limit`.
  static bool boxHit(const Group& g, Point3 origin, Point3 direction, float limit) {
    float near = 0.0f, far = limit;
    for (std::size_t k = 0; k < 3; ++k) {
      // The growth gives some thickness to the box of a flat group, which a ray could otherwise
      // miss through rounding.
      const float low = g.low[k] - 1e-3f, high = g.high[k] + 1e-3f;
      if (std::abs(direction[k]) < 1e-12f) {
        if (origin[k] < low || origin[k] > high) return false;
        continue;
      }
      float t0 = (low - origin[k]) / direction[k], t1 = (high - origin[k]) / direction[k];
      if (t0 > t1) std::swap(t0, t1);
      near = std::max(near, t0);
      far = std::min(far, t1);
      if (near > far) return false;
    }
    return true;
  }
  std::vector<Triangle> triangles_;
  std::vector<Group> groups_;
};

const Geometry& geometry() {
  static const Geometry g;
  return g;
}

// What one ray from the eye shows.
SampleRegion regionOf(Point3 eye, Point3 direction, Point3 sun) {
  const SampleScene& scene = sampleScene();
  float distance = 0;
  std::size_t instance = 0;
  if (!geometry().trace(eye, direction, std::numeric_limits<float>::infinity(), distance, instance)) {
    return SampleRegion::other;
  }
  switch (scene.parts[instance]) {
    case SamplePart::glass:
      return SampleRegion::glass;
    case SamplePart::metal:
      return SampleRegion::metal;
    case SamplePart::wall:
      return SampleRegion::wall;
    case SamplePart::lamp:
      return SampleRegion::lamp;
    case SamplePart::floor:
      break;
    default:
      return SampleRegion::other;
  }
  // The point is raised 1 mm so that the rays to the sun and the lamp do not start in the floor
  // itself.
  const Point3 point = eye + direction * distance + Point3{0, 0, 1e-3f};
  float d = 0;
  std::size_t blocker = 0;
  // Whatever part stands in the way blocks the sun, glass included, so floor lit through a glass
  // ball does not count as sunlit.
  if (!geometry().trace(point, sun, std::numeric_limits<float>::infinity(), d, blocker)) return SampleRegion::sunlitFloor;
  // In the lamp's shadow: the whole shade (its centre and its eight corners) is hidden.
  const Point3 lamp = scene.lampCentre;
  // Bits 0 to 2 of k choose the side on x, y and z: k = 5 gives the corner at +0.17, -0.17, +0.17
  // from the centre. One point that is reached unblocked, or blocked first by the lamp itself,
  // rejects the floor point, which leaves the penumbra out.
  for (int k = 0; k < 9; ++k) {
    const Point3 corner = k == 8 ? lamp
                                 : lamp + Point3{(k & 1) ? 0.17f : -0.17f, (k & 2) ? 0.17f : -0.17f,
                                                 (k & 4) ? 0.17f : -0.17f};
    const Point3 toLamp = corner - point;
    const float length = std::sqrt(dot(toLamp, toLamp));
    if (!geometry().trace(point, toLamp * (1.0f / length), length, d, blocker)) return SampleRegion::other;
    if (scene.parts[blocker] == SamplePart::lamp) return SampleRegion::other;
  }
  return SampleRegion::lampShadowFloor;
}

}  // namespace

Point3 sampleSunDirection() {
  const SampleSun& s = sampleScene().sun;
  const SolarPosition position =
      solarPosition(s.latitude, s.longitude, s.timeZone, s.hour, s.northOffset, s.year, s.month, s.day);
  // The clamp keeps the sun at least 1 degree above the horizon and 1 degree short of the zenith,
  // whatever the date and hour.
  const double elevation = std::clamp(position.elevation, 1.0, 89.0) * std::numbers::pi / 180.0;
  const double azimuth = position.sceneAzimuth * std::numbers::pi / 180.0;
  return {static_cast<float>(std::cos(azimuth) * std::cos(elevation)),
          static_cast<float>(std::sin(azimuth) * std::cos(elevation)), static_cast<float>(std::sin(elevation))};
}

// The vertical part is divided by the aspect because tanHalf belongs to the width, and subtracted
// because y grows downward. At 640x360 the top right corner (640, 0) gives px = 1 and py = -1,
// hence forward + (right + 0.5625 up) * tanHalf before normalising.
Point3 PinholeCamera::direction(float x, float y, std::uint32_t width, std::uint32_t height) const {
  const float px = x / static_cast<float>(width) * 2.0f - 1.0f, py = y / static_cast<float>(height) * 2.0f - 1.0f;
  return normalise(forward + (right * px - up * (py / aspect)) * tanHalf);
}

PinholeCamera pinholeOf(const SampleCamera& camera, std::uint32_t width, std::uint32_t height) {
  // An eye on the -y side of its focus has azimuth 0, one on the +x side 90 degrees. Eye and focus
  // must differ, or normalising divides by zero.
  const Point3 back = normalise(camera.eye - camera.focus);
  const float azimuth = std::atan2(back[0], -back[1]), elevation = std::asin(back[2]);
  const CameraBasis basis = cameraBasisFromAngles(azimuth, elevation, 0.0f);
  PinholeCamera c;
  c.eye = camera.eye;
  c.forward = basis.forward;
  c.right = basis.right;
  c.up = basis.up;
  c.tanHalf = std::tan(camera.fieldOfView * std::numbers::pi_v<float> / 360.0f);
  c.aspect = static_cast<float>(width) / static_cast<float>(height);
  return c;
}

std::vector<SampleRegion> sampleRegions(const SampleCamera& camera, std::uint32_t width, std::uint32_t height) {
  const PinholeCamera pinhole = pinholeOf(camera, width, height);
  const Point3 sun = sampleSunDirection();
  std::vector<SampleRegion> regions(std::size_t{width} * height, SampleRegion::other);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      SampleRegion first = SampleRegion::other;
      bool same = true;
      // The offsets are 0.1, 0.5 and 0.9 of a pixel each way; k = 5 gives (0.9, 0.5). The first
      // ray that disagrees ends the loop and the pixel stays other, so edges do not blur a
      // region's mean.
      for (int k = 0; k < 9 && same; ++k) {
        const float sx = static_cast<float>(x) + 0.1f + 0.4f * static_cast<float>(k % 3);
        const float sy = static_cast<float>(y) + 0.1f + 0.4f * static_cast<float>(k / 3);
        const SampleRegion r = regionOf(pinhole.eye, pinhole.direction(sx, sy, width, height), sun);
        if (k == 0) first = r;
        same = r == first;
      }
      if (same) regions[std::size_t{y} * width + x] = first;
    }
  }
  return regions;
}

RegionMean regionMean(const std::vector<std::uint8_t>& rgba, const std::vector<SampleRegion>& regions,
                      SampleRegion region) {
  RegionMean m;
  for (std::size_t i = 0; i < regions.size() && 4 * i + 3 < rgba.size(); ++i) {
    if (regions[i] != region) continue;
    for (std::size_t c = 0; c < 3; ++c) m.rgb[c] += rgba[4 * i + c];
    ++m.pixels;
  }
  // A region without pixels keeps a black mean and a count of 0, so callers must look at the count
  // before they use the colour.
  if (m.pixels > 0) {
    for (double& v : m.rgb) v /= static_cast<double>(m.pixels);
  }
  return m;
}

double colourDistance(const RegionMean& a, const RegionMean& b) {
  double sum = 0;
  for (std::size_t c = 0; c < 3; ++c) sum += (a.rgb[c] - b.rgb[c]) * (a.rgb[c] - b.rgb[c]);
  return std::sqrt(sum);
}

// Alpha is skipped and the divisor counts channels, not pixels: a one-pixel image that is off by
// 10 in red alone gives 100 / 3. Empty input gives 0, the same as equal images.
double meanSquaredDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
    ++n;
  }
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

void expectEntranceFrame(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height,
                         const std::string& what) {
  const std::vector<SampleRegion> regions = sampleRegions(sampleScene().cameras[0], width, height);
  const RegionMean sunlit = regionMean(rgba, regions, SampleRegion::sunlitFloor);
  const RegionMean shadow = regionMean(rgba, regions, SampleRegion::lampShadowFloor);
  const RegionMean glass = regionMean(rgba, regions, SampleRegion::glass);
  const RegionMean metal = regionMean(rgba, regions, SampleRegion::metal);
  const RegionMean wall = regionMean(rgba, regions, SampleRegion::wall);
  const RegionMean lamp = regionMean(rgba, regions, SampleRegion::lamp);
  // The counts are checked first because an empty region would compare as black. A failed ASSERT
  // returns from this function only; the caller runs on unless it asks for fatal failures itself.
  for (const RegionMean* region : {&sunlit, &shadow, &glass, &metal, &lamp}) ASSERT_GT(region->pixels, 20u) << what;
  ASSERT_GT(wall.pixels, 200u) << what;
  // With a shadow at 40, the sunlit floor must exceed 70.
  EXPECT_GT(sunlit.luminance(), 1.5 * shadow.luminance() + 10.0) << what;
  EXPECT_GT(colourDistance(glass, wall), 20.0) << what;
  EXPECT_GT(colourDistance(metal, wall), 20.0) << what;
  EXPECT_GT(metal.rgb[0], metal.rgb[2] + 20.0) << what;
  EXPECT_GT(lamp.luminance(), 240.0) << what;
}

}  // namespace testsupport
