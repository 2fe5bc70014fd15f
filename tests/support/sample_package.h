#pragma once

// The bundled sample package: a closed room (6 x 5 m, 2.8 m high; Z up, the floor at z = 0) lit by
// the daylight sky and the sun through an open window in its east wall (x = 6), at a place, date and
// time that the project states, and by an emissive floor lamp in the north-west corner. The floor
// carries a plank texture kept only as BC1 blocks (materials.k3bc); a glass ball stands on a table,
// another on the floor in the morning sun (the project turns caustics on, so it focuses the sun into a
// spot beside it), a gold ball in the north-east corner, a sofa along the north wall; a walker stands
// on the floor boards. Two cameras (the second naming a scene state of its own
// look), two moods (an evening that lowers the sun, tints the floor and puts the gold ball away, and a
// cloudy sky), default size 640x360.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/scene_package_writer.h"

namespace testsupport {

// What each instance of the sample's scene.olr is, in instance order.
enum class SamplePart { floor, wall, ceiling, furniture, glass, metal, lamp };

struct SampleCamera {
  std::string name;
  std::array<float, 3> eye, focus;
  float fieldOfView;  // degrees across the image
  std::string sceneState;  // the scene state the camera names, or empty
};

// The place and time of the sun (the project's "sunLocation").
struct SampleSun {
  double latitude, longitude, timeZone, northOffset;
  int year, month, day;
  double hour;
};

struct SampleScene {
  std::vector<SamplePart> parts;  // one per instance
  std::vector<SampleCamera> cameras;
  SampleSun sun;
  std::array<float, 3> lampCentre;
  // The glass ball that stands on the floor in the sun.
  std::array<float, 3> floorBallCentre;
  float floorBallRadius;
  // The window opening in the east wall: y and z ranges at x = 6 .. 6 + wall thickness.
  std::array<float, 2> windowY, windowZ;
};

const SampleScene& sampleScene();

// The sample's scene, project and files.
ScenePackageSpec samplePackageSpec();
// The same with caustics switched off in the project (while they are on, fog is left out).
ScenePackageSpec samplePackageSpecWithoutCaustics();
// The manifest of the sample, every file listed, with its cameras, mood and default size.
ManifestBuilder samplePackageManifest();
// The same for a changed copy of the sample's spec (its statistics follow the copy).
ManifestBuilder samplePackageManifest(const ScenePackageSpec& spec);

}  // namespace testsupport
