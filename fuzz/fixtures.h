#pragma once

// Fixtures shared by the targets and the seed writer: the scene files that the scene-files target
// replaces (by the number in the first byte of its input), the prepared scene folders they are
// dropped into, and the small package of the package targets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/manifest_builder.h"

namespace fuzzscene {

inline constexpr std::array<const char*, 22> kSceneFiles = {
    "scene.olr",          "materials.bin",          "materials.preview",     "surface-maps.bin",
    "material-records.bin", "materials.k3bc",       "reflection-bitmaps.bin", "reflection-maps.bin",
    "face-uv2.bin",       "normals-oct16.bin",      "normals.bin",           "lights.bin",
    "environment.bin",    "environment-alias.bin",  "material-caustics.txt", "material-bsdf.bin",
    "material-composite.bin", "material-texgraph.bin", "material-optics.bin", "material-emission.bin",
    "material-shadows.bin", "material-reflection.bin"};

// The selector byte: the file's number, plus 0x80 for the folder whose materials carry the OLM5 tag
// (which reads normals-oct16.bin) instead of OLM2 (which reads normals.bin).
inline constexpr std::uint8_t kNewTagFolder = 0x80;

// Triangles of the prepared scene.
inline constexpr std::uint32_t kTriangles = 3;

// The files of a prepared scene folder, by name.
std::vector<std::pair<std::string, std::string>> preparedScene(bool newTag);

// A package of a few small files (a project document, a scene file, a cover), every file listed.
testsupport::ManifestBuilder smallPackage();

}  // namespace fuzzscene
