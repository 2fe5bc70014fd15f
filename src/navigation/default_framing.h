#pragma once

// The opening camera of a project that names none: the orbit camera framed on the scene's geometry.

#include <string>

struct Asset;
struct ProjectSettings;

// When the project asks for framing (frameSceneOnLoad), aims the project's orbit camera at the
// centre of the instanced geometry from a distance at which the scene's bounding sphere fits the
// view at the aspect ratio (width / height). Returns the text to log, empty when nothing is logged.
std::string defaultCameraFraming(ProjectSettings& project, const Asset& asset, double aspect);
