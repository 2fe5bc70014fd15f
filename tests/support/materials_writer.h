#pragma once

// Writes the material cache fixtures: materials.bin (16-byte head, 16-byte face records, RGBA8
// layers), the progressive preview stub materials.preview and surface-maps.bin (SFP1 / SFP2).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct MaterialsSpec {
  std::string tag = "OLM2";
  std::uint32_t faces = 1;
  std::uint32_t size = 512;
  std::uint32_t layers = 1;
  std::vector<std::uint32_t> faceFlags;  // word 3 per face; missing faces get 0
  // Words 0 to 2 per face (the corners' texture coordinates as half-float pairs); when empty, words
  // 0 to 2 hold a pattern of the face number.
  std::vector<std::array<std::uint32_t, 3>> faceUvs;
  bool withLayers = true;                // the RGBA8 layers (texel = layer number << 24 | index)
  std::vector<std::uint32_t> texels;     // when not empty: the RGBA8 layers' words, in place of the pattern
  std::optional<std::uint64_t> layerBytesOverride;
};

std::string buildMaterials(const MaterialsSpec& spec);
// The face checksum of a materials.bin: CRC-32 of its face table.
std::uint32_t faceChecksumOf(const std::string& materials);
// The texel word that buildMaterials writes at a position of the RGBA8 layers.
std::uint32_t materialsTexel(std::uint64_t index);

std::string buildPreviewStub(std::uint32_t version, std::uint32_t slots);

struct SurfaceMapsSpec {
  std::string magic = "SFP2";
  std::uint32_t size = 512;
  std::uint32_t layers = 1;
  std::uint32_t checksum = 0;
  std::vector<std::array<std::uint32_t, 4>> settings;  // missing layers: flags 0, 0, 1.0f, 0.5f
  bool withLayers = true;
  std::uint64_t extraBytes = 0;
};

std::string buildSurfaceMaps(const SurfaceMapsSpec& spec);
std::uint32_t floatBits(float f);
// One corner's texture coordinates as a face record holds them: u in bits 0..15, v in bits 16..31,
// each a half float.
std::uint32_t uvWord(float u, float v);

}  // namespace testsupport
