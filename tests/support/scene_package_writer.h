#pragma once

// Writes whole scene packages for load tests: a manifest, a studio project document and a prepared
// scene folder (scene.olr, materials.bin and any further scene files), as a folder or an archive.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/manifest_builder.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"

namespace testsupport {

struct ScenePackageSpec {
  std::string title = "Load test";
  OlrSpec olr = singleTriangleScene();
  MaterialsSpec materials;
  // The project document's members after "format", "version" and "scene" (JSON text without the
  // braces, e.g. R"("camera":{"frameScene":true})"); empty gives no further members.
  std::string projectMembers;
  // Replaces the whole project document when not empty.
  std::string projectOverride;
  // Further files of the scene folder ("prepare-version.json", ...), by name.
  std::vector<std::pair<std::string, std::string>> sceneFiles;
  // When not 0: the last-write time (a Windows file time) that materials.bin gets when unpacked, as a
  // BC texture cache of the scene records it.
  std::uint64_t materialsWriteTime = 0;
  // Further package members (cover, logo), by package path.
  std::vector<std::pair<std::string, std::string>> packageFiles;
};

// The manifest builder with every file of the package listed; callers may add keys before writing.
ManifestBuilder scenePackageManifest(const ScenePackageSpec& spec);

// The studio project document of the spec.
std::string scenePackageProject(const ScenePackageSpec& spec);

}  // namespace testsupport
