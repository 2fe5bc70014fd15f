#pragma once

// Writes the scene's further companion files: normals-oct16.bin (NOC1) and normals.bin,
// lights.bin (LGT1 / LGT2 with an optional LNK1 section), environment.bin and
// environment-alias.bin (EVA1), and face-uv2.bin (FUV2).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

std::string buildNoc1Normals(const std::vector<std::uint32_t>& words, std::uint32_t faceChecksum,
                             std::optional<std::uint32_t> payloadCrcOverride = {});
std::string buildOldNormals(const std::vector<std::uint32_t>& words);

using LightWords = std::array<std::uint32_t, 24>;
// A valid point light at the origin.
LightWords pointLight();
struct LightsSpec {
  std::string magic = "LGT1";
  std::vector<LightWords> lights;
  std::vector<std::array<float, 24>> profiles;
  std::optional<std::uint32_t> countOverride, sizeOverride, profileCountOverride;
  bool withLinks = false;
  std::array<std::uint32_t, 4> linkHeader{};  // magic word filled when 0
  std::vector<std::uint32_t> links;
  std::size_t extraBytes = 0;
};
std::string buildLights(const LightsSpec& spec);

// 2,097,152 float32 values: value i = (i % 97) / 97.
std::string buildEnvironment();
struct AliasSpec {
  std::string magic = "EVA1";
  std::uint32_t width = 1024, height = 512, entries = 0x80000, version = 1;
  std::optional<std::uint32_t> checksumOverride;
  std::optional<std::size_t> badEntry;  // an entry whose alias index is out of range
};
std::string buildEnvironmentAlias(const std::string& environment, const AliasSpec& spec);

struct Uv2Entry {
  std::uint32_t firstTriangle, triangles, offset;
};
std::string buildFaceUv2(std::uint32_t faceCount, std::uint32_t checksum, const std::vector<Uv2Entry>& table,
                         std::uint64_t dataWords);

// The companion files every scene needs beside scene.olr and materials.bin, as (name, bytes): the
// shading normals that the materials' tag asks for (normals.bin or normals-oct16.bin) and
// environment.bin.
struct MaterialsSpec;
std::vector<std::pair<std::string, std::string>> requiredSceneCompanions(const MaterialsSpec& materials);

}  // namespace testsupport
