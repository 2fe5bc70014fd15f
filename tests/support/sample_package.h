#pragma once

// The bundled sample package: a small furnished room (floor with a plank texture, three walls, a
// table, a sofa, a shelf and two chairs), two cameras, one mood, default size 640x360.

#include "support/scene_package_writer.h"

namespace testsupport {

// The sample's scene, project and files.
ScenePackageSpec samplePackageSpec();
// The manifest of the sample, every file listed, with its cameras, mood and default size.
ManifestBuilder samplePackageManifest();

}  // namespace testsupport
