#pragma once

// Writes scene.olr fixtures (the OLR1 layout): a 16-byte header, mesh blocks (counts, positions,
// index triples, face colours) and 52-byte instance records. Overrides build damaged files; the
// streaming writer builds large files without holding them in memory.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct OlrMesh {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<std::uint32_t> colours;  // one per triangle; empty: 0x100 + triangle number
  std::optional<std::uint32_t> vertexCountOverride;
  std::optional<std::uint32_t> triangleCountOverride;
};

struct OlrInstance {
  std::uint32_t mesh = 0;
  std::array<float, 12> transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
};

struct OlrSpec {
  std::string magic = "OLR1";
  std::vector<OlrMesh> meshes;
  std::vector<OlrInstance> instances;
  std::optional<std::uint32_t> meshCountOverride;
  std::optional<std::uint32_t> instanceCountOverride;
  std::uint32_t movingInstance = 0;
};

// A strip mesh of the given number of triangles (triangles + 2 vertices), positions offset by seed.
OlrMesh stripMesh(std::uint32_t triangles, float seed = 0.0f);
// One mesh of one triangle and one instance: 128 bytes.
OlrSpec singleTriangleScene();

std::string buildOlr(const OlrSpec& spec);

// Writes a large file: meshCount strip meshes of trianglesPerMesh triangles and instanceCount
// instances, in pieces. Returns the file size.
std::uint64_t writeLargeOlr(const std::filesystem::path& path, std::uint32_t meshCount,
                            std::uint32_t trianglesPerMesh, std::uint32_t instanceCount);

}  // namespace testsupport
