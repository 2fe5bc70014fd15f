/*
 * Turns a spec into a manifest builder that lists the project document, the scene, its materials
 * and further files. The spec's own scene files are listed before the generated companions, which
 * only fill gaps. Scene files go under scene/, while packageFiles keep the paths they carry.
 */
#include "support/scene_package_writer.h"

#include <algorithm>

#include "support/scene_extras_writer.h"

namespace testsupport {

std::string scenePackageProject(const ScenePackageSpec& spec) {
  if (!spec.projectOverride.empty()) return spec.projectOverride;
  // The closing brace is added last, so the members come without braces or a leading comma.
  std::string text = R"({"format":"MerrowStudio","version":2,"scene":"scene.olr")";
  if (!spec.projectMembers.empty()) text += "," + spec.projectMembers;
  return text + "}";
}

ManifestBuilder scenePackageManifest(const ScenePackageSpec& spec) {
  // The face count is taken from the meshes, not the instances, and replaces whatever the spec
  // holds; the companions made below depend on it.
  MaterialsSpec materials = spec.materials;
  std::uint32_t triangles = 0;
  for (const OlrMesh& mesh : spec.olr.meshes) triangles += static_cast<std::uint32_t>(mesh.triangles.size());
  materials.faces = triangles;
  ManifestBuilder builder;
  builder.title(spec.title).project("scene/project.ostudio");
  builder.file("scene/project.ostudio", scenePackageProject(spec));
  builder.file("scene/scene.olr", buildOlr(spec.olr));
  if (spec.materialsWriteTime != 0) {
    builder.file("scene/materials.bin", buildMaterials(materials), spec.materialsWriteTime);
  } else {
    builder.file("scene/materials.bin", buildMaterials(materials));
  }
  for (const auto& [name, data] : spec.sceneFiles) builder.file("scene/" + name, data);
  // Every scene needs its shading normals and its environment map: added unless the spec names them.
  for (const auto& companion : requiredSceneCompanions(materials)) {
    const std::string& name = companion.first;
    // Either normals file in the spec keeps out the generated one: normals.bin there suppresses
    // normals-oct16.bin too.
    const bool named = std::any_of(spec.sceneFiles.begin(), spec.sceneFiles.end(),
                                   [&](const auto& f) {
                                     return f.first == name || (f.first.rfind("normals", 0) == 0 && name.rfind("normals", 0) == 0);
                                   });
    if (!named) builder.file("scene/" + name, companion.second);
  }
  for (const auto& [path, data] : spec.packageFiles) builder.file(path, data);
  return builder;
}

}  // namespace testsupport
