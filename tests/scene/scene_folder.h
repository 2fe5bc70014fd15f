/*
 * Keeps the specs of a test scene in memory and turns them into files when asked. A test adjusts
 * olr and materials, calls write(), then adds companion files and loads the folder. The companions
 * carry a checksum computed from the materials spec, so the spec has to be final before they are
 * written; a later change leaves them belonging to other faces.
 */
#pragma once

// A prepared scene folder for the loader tests: scene.olr and materials.bin from specs, and the
// optional companion files on request.

#include <filesystem>
#include <memory>
#include <string>

#include "scene/asset.h"
#include "scene_test_util.h"
#include "support/bc_cache_writer.h"
#include "support/companion_writer.h"
#include "support/scene_extras_writer.h"
#include "support/material_records_writer.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"

namespace scenetest {

struct SceneFolder {
  std::filesystem::path folder;
  testsupport::OlrSpec olr;
  testsupport::MaterialsSpec materials;

  // The mesh and the face table get the same triangle count. A test that replaces the meshes must
  // keep their total equal to materials.faces.
  explicit SceneFolder(const std::string& name, std::uint32_t triangles = 3) : folder(freshFolder(name)) {
    olr.meshes = {testsupport::stripMesh(triangles)};
    olr.instances = {testsupport::OlrInstance{}};
    materials.faces = triangles;
  }
  std::filesystem::path scenePath() const { return folder / "scene.olr"; }
  std::string materialsBytes() const { return testsupport::buildMaterials(materials); }
  // Builds the materials anew on each call, so it follows the current spec and not the file on
  // disk.
  std::uint32_t checksum() const { return testsupport::faceChecksumOf(materialsBytes()); }

  // scene.olr, materials.bin, the shading normals of the tag and environment.bin.
  void write() const {
    writeBytes(folder / "scene.olr", testsupport::buildOlr(olr));
    writeBytes(folder / "materials.bin", materialsBytes());
    // One word for each corner, three per triangle.
    const std::vector<std::uint32_t> normals(3 * std::size_t{materials.faces}, 0x40004000u);
    // Both formats are removed first, so that a second write() with another tag leaves no file of
    // the earlier format behind.
    std::filesystem::remove(folder / "normals.bin");
    std::filesystem::remove(folder / "normals-oct16.bin");
    // The fourth character of the tag is its version digit, as in "OLM5".
    if (materials.tag[3] >= '5')
      writeBytes(folder / "normals-oct16.bin", testsupport::buildNoc1Normals(normals, checksum()));
    else
      writeBytes(folder / "normals.bin", testsupport::buildOldNormals(normals));
    // An environment already in the folder is kept, so a test's own map survives another write().
    if (!std::filesystem::exists(folder / "environment.bin")) writeBytes(folder / "environment.bin", environment());
  }
  // Built once per process and shared by the tests; a caller that wants to damage it works on a
  // copy.
  static const std::string& environment() {
    static const std::string bytes = testsupport::buildEnvironment();
    return bytes;
  }
  std::uint32_t layerCountWithDefault() const { return materials.layers + 1; }
  // A companion file with the common header of this scene (count N + 1, the face checksum).
  void writeCompanion(const std::string& name, const std::string& magic, std::uint32_t size,
                      const std::vector<std::uint32_t>& payload, std::size_t extraBytes = 0) const {
    writeBytes(folder / name,
               testsupport::buildCompanion(magic, materials.layers + 1, size, checksum(), payload, extraBytes));
  }
  // A BC cache whose albedo array matches materials.bin as written now.
  void writeBcCache(bool surfaceArrays = false) const {
    // Needs materials.bin on disk, and surface-maps.bin too when surfaceArrays is set, because the
    // source of each array is recorded from those files.
    testsupport::BcCacheSpec spec;
    testsupport::BcArraySpec albedo;
    albedo.size = materials.size;
    albedo.layers.assign(materials.layers, testsupport::BcLayerSpec{});
    albedo.faceChecksum = checksum();
    testsupport::recordBcSource(albedo, folder / "materials.bin");
    spec.arrays = {albedo};
    if (surfaceArrays) {
      for (std::uint32_t id : {3u, 4u}) {
        // Starts as a copy of the albedo array to keep its size and face checksum; the layers are
        // then rebuilt for the other format.
        testsupport::BcArraySpec s = albedo;
        s.id = id;
        s.format = id == 3 ? 83 : 80;
        s.layers.assign(materials.layers, testsupport::BcLayerSpec{s.format});
        testsupport::recordBcSource(s, folder / "surface-maps.bin");
        spec.arrays.push_back(s);
      }
    }
    writeBytes(folder / "materials.k3bc", testsupport::buildBcCache(spec));
  }
  // A valid starting point with one record more than the layers; tests alter it and pass it to
  // writeRecords.
  testsupport::MaterialRecordsSpec recordsSpec() const {
    testsupport::MaterialRecordsSpec spec;
    spec.layers.assign(materials.layers + 1, testsupport::RecordsLayer{});
    spec.faceChecksum = checksum();
    return spec;
  }
  void writeRecords(const testsupport::MaterialRecordsSpec& spec) const {
    writeBytes(folder / "material-records.bin", testsupport::buildMaterialRecords(spec));
  }
  testsupport::SurfaceMapsSpec surfaceSpec() const {
    testsupport::SurfaceMapsSpec spec;
    // Tags from version 4 on use SFP2 with the face checksum; earlier ones use SFP1, where the
    // checksum stays 0. The layer count has no extra default here.
    spec.magic = materials.tag[3] >= '4' ? "SFP2" : "SFP1";
    spec.size = materials.size;
    spec.layers = materials.layers;
    spec.checksum = spec.magic == "SFP2" ? checksum() : 0;
    return spec;
  }
  void writeSurface(const testsupport::SurfaceMapsSpec& spec) const {
    writeBytes(folder / "surface-maps.bin", testsupport::buildSurfaceMaps(spec));
  }

  std::unique_ptr<Asset> load() const { return std::make_unique<Asset>(scenePath()); }
  // The load's error text, or "loaded".
  std::string loadError() const {
    try {
      // The asset is dropped at once; only the exception text matters.
      load();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "loaded";
  }
};

}  // namespace scenetest
