#pragma once

// A small scene folder for scene-build tests: two strip meshes in the plane z = 0 (mesh 0: faces 0, 1
// over x 0..1; mesh 1: faces 2..5 over x 0..2, face 2 the triangle x + y < 1 of x 0..1, face 3 the
// other half, faces 4 and 5 likewise over x 1..2; y 0..1) and four instances: 0 (the reference
// instance) mesh 0 in place, 1 mesh 1 at x + 10, 2 mesh 0 at x + 20, 3 mesh 1 at x + 30 and z + 5.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"

namespace test_support {

inline std::filesystem::path writeStripScene(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(std::getenv("TMPDIR")) / name;
  std::filesystem::create_directories(folder);
  const auto placed = [](std::uint32_t mesh, float x, float z) {
    testsupport::OlrInstance instance;
    instance.mesh = mesh;
    instance.transform[3] = x;
    instance.transform[11] = z;
    return instance;
  };
  testsupport::OlrSpec olr;
  olr.meshes = {testsupport::stripMesh(2), testsupport::stripMesh(4)};
  olr.instances = {placed(0, 0, 0), placed(1, 10, 0), placed(0, 20, 0), placed(1, 30, 5)};
  testsupport::MaterialsSpec materials;
  materials.faces = 6;
  platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(olr));
  platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(materials));
  for (const auto& [file, bytes] : testsupport::requiredSceneCompanions(materials))
    platform::writeFileAtomically(folder / file, bytes);
  return folder;
}

}  // namespace test_support
