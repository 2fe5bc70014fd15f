/*
 * Builds the fuzzing fixtures in memory: a scene folder as pairs of file name and content, and a
 * package builder whose scene and cover are only filler bytes.
 */
#include "fixtures.h"

#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"

namespace fuzzscene {

std::vector<std::pair<std::string, std::string>> preparedScene(bool newTag) {
  testsupport::OlrSpec olr;
  olr.meshes = {testsupport::stripMesh(kTriangles)};
  olr.instances = {testsupport::OlrInstance{}};
  testsupport::MaterialsSpec materials;
  materials.tag = newTag ? "OLM5" : "OLM2";
  // The same count as the strip mesh above, so materials and geometry agree; the companion files
  // are derived from this spec too, so complete it before they are requested.
  materials.faces = kTriangles;
  std::vector<std::pair<std::string, std::string>> files = {{"scene.olr", testsupport::buildOlr(olr)},
                                                            {"materials.bin", testsupport::buildMaterials(materials)}};
  for (auto& file : testsupport::requiredSceneCompanions(materials)) files.push_back(std::move(file));
  return files;
}

testsupport::ManifestBuilder smallPackage() {
  testsupport::ManifestBuilder builder;
  builder.title("Fuzz package").project("scene/project.ostudio").defaultResolution(640, 360);
  builder.camera(0, "Entrance", "Outside").camera(1, "Kitchen").mood("Evening");
  builder.file("scene/project.ostudio", R"({"format":"MerrowStudio","version":2,"scene":"scene.olr"})");
  // Plain text, not a scene from buildOlr; likewise the cover is forty letters c, not a PNG.
  builder.file("scene/scene.olr", "OLR1 and a little more");
  builder.file("cover.png", std::string(40, 'c'));
  return builder;
}

}  // namespace fuzzscene
