#pragma once

// The opening camera of a project that names none: the orbit camera framed on the scene's bulk, south-
// west of its centre at eye height above its floor. Giant objects (terrains, sky domes, ground planes)
// and outlying objects are left out of the framed box. Runs on the load thread.

#include <string>
#include <vector>

#include "documents/camera_state.h"
#include "renderer/scene_bounds.h"

struct Asset;
struct ProjectSettings;

// Where the default camera stands and what it looks at.
struct FramingPlacement {
  float azimuth = -0.7853982f;  // radians
  float elevation = 0.0f;
  float distance = 10.0f;
  Vector3f focus{0.0f, 0.0f, 0.0f};
  Vector3f eye{0.0f, 0.0f, 1.6f};
  bool framed = false;
  SceneBox box;  // the box it was placed for
};

// The world box of every instance whose mesh index is valid, in instance order.
std::vector<SceneBox> instanceWorldBounds(const Asset& asset);

// The box to frame: the union of the boxes without giants (boxes more than a quarter of the whole
// union's half-diagonal), trimmed of outliers on x and y when there are 20 or more, and lowered to the
// floor of what stands in it. giantsSkipped tells whether giants were left out.
SceneBox robustSceneBounds(const std::vector<SceneBox>& boxes, bool& giantsSkipped);

// The camera for the box, a horizontal field of view in degrees and the view's aspect ratio (width /
// height); the defaults (not framed) for an invalid box.
FramingPlacement placeDefaultCamera(const SceneBox& box, float fieldOfView, float aspect);

// When the project asks for framing (frameSceneOnLoad), sets its orbit camera to the default camera
// of the scene and clears the request. Returns the text to log ("DEFAULT CAMERA framed=..."), empty
// when the project did not ask.
std::string defaultCameraFraming(ProjectSettings& project, const Asset& asset, double aspect);
