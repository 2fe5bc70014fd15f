/*
 * Builds a scene package whose textures exist only as BC1 blocks in materials.k3bc: a flat square
 * cut into one upright strip per texture layer, seen straight on. The spec function makes geometry
 * and materials first, then a cache that records the size, time, header and face checksum of the
 * materials bytes. scenePackageManifest later builds those materials again from the spec, so
 * changing the materials or the triangles in between breaks the match.
 */
#include "support/streamed_texture_package.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/bc1_blocks.h"
#include "support/bc_cache_writer.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"

namespace testsupport {
namespace {

// Set in a face's flags together with its layer number, which counts from 1.
constexpr std::uint32_t kTextured = 1u << 30;
// The last-write time materials.bin gets when unpacked, recorded by the cache as its source's.
constexpr std::uint64_t kMaterialsTime = 134168832000000000ull;
constexpr float kHalf = 2.0f;  // the quad's half side

// Partial blocks round up: at size 256, level 7 has 2 texels a side and still takes (2 + 3) / 4 =
// 1 block.
std::uint32_t blocksAcross(std::uint32_t size, std::uint32_t level) { return std::max(1u, ((size >> level) + 3) / 4); }

// A whole mip chain of BC1 blocks, every block of level l the colour of that level.
std::string levelColourChain(std::uint32_t size) {
  std::string out;
  // The chain ends with the level of one texel: size 256 gives levels 0 to 8, the first with 64 x
  // 64 blocks.
  for (std::uint32_t level = 0; (size >> level) >= 1; ++level) {
    std::uint32_t texels[16];
    std::fill(std::begin(texels), std::end(texels), streamedLevelColour(level));
    const std::string block = encodeBc1Block(texels);
    const std::uint64_t blocks = std::uint64_t{blocksAcross(size, level)} * blocksAcross(size, level);
    for (std::uint64_t b = 0; b < blocks; ++b) out += block;
  }
  return out;
}

std::string checkerChain(std::uint32_t size) {
  std::vector<std::uint32_t> texels(std::size_t{size} * size);
  for (std::uint32_t y = 0; y < size; ++y) {
    // The squares are 2 texels wide: (2, 0) is white and (2, 2) black, so a 4 x 4 block of the top
    // level holds both colours.
    for (std::uint32_t x = 0; x < size; ++x) texels[std::size_t{y} * size + x] = ((x / 2 + y / 2) & 1) ? 0xFFFFFFFFu : 0xFF000000u;
  }
  return encodeBc1MipChain(texels, size);
}

std::string number(float value) { return std::to_string(value); }

}  // namespace

// Levels 0 to 5 can be told apart by colour; from level 6 on they are all white.
std::uint32_t streamedLevelColour(std::uint32_t level) {
  static constexpr std::array<std::uint32_t, 6> kColours = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u,
                                                            0xFF00FFFFu, 0xFFFF00FFu, 0xFFFFFF00u};
  return level < kColours.size() ? kColours[level] : 0xFFFFFFFFu;
}

ScenePackageSpec streamedTexturePackageSpec(const StreamedTextureSpec& s) {
  ScenePackageSpec spec;
  spec.title = "Streamed textures";
  spec.olr = OlrSpec{};
  // One strip of two triangles per layer, left to right, wound toward the camera.
  OlrMesh quad;
  // With 4 layers each strip is 1 wide, the first from x = -2 to -1.
  const float width = 2.0f * kHalf / static_cast<float>(s.layers);
  for (std::uint32_t i = 0; i < s.layers; ++i) {
    const float x0 = -kHalf + width * static_cast<float>(i), x1 = x0 + width;
    const auto v = static_cast<std::uint32_t>(quad.positions.size());
    quad.positions.insert(quad.positions.end(), {{x0, 0, -kHalf}, {x1, 0, -kHalf}, {x1, 0, kHalf}, {x0, 0, kHalf}});
    quad.triangles.push_back({v, v + 1, v + 2});
    quad.triangles.push_back({v, v + 2, v + 3});
    // A strip is as many times taller than wide as there are layers, so v must run that much
    // further than u: with 4 layers and a uvSpan of 1, u covers 1 over a width of 1 and v covers 4
    // over a height of 4.
    const float u = s.uvSpan, h = s.uvSpan * static_cast<float>(s.layers);  // square texels on the strip
    spec.materials.faceUvs.push_back({uvWord(0, 0), uvWord(u, 0), uvWord(u, h)});
    spec.materials.faceUvs.push_back({uvWord(0, 0), uvWord(u, h), uvWord(0, h)});
    spec.materials.faceFlags.insert(spec.materials.faceFlags.end(), 2, kTextured | (i + 1));
  }
  quad.colours.assign(quad.triangles.size(), 0xFFFFFFFFu);
  spec.olr.meshes.push_back(quad);
  spec.olr.instances.push_back(OlrInstance{});
  spec.materials.size = s.size;
  spec.materials.layers = s.layers;
  // This must equal the count that scenePackageManifest takes from the mesh, or the cache would
  // describe other materials bytes than the package holds.
  spec.materials.faces = static_cast<std::uint32_t>(quad.triangles.size());
  spec.materials.withLayers = false;  // the textures live only in materials.k3bc
  spec.materialsWriteTime = kMaterialsTime;
  const std::string materials = buildMaterials(spec.materials);

  BcCacheSpec cache;
  BcArraySpec& albedo = cache.arrays.front();
  albedo.id = 1;
  albedo.format = 0;  // each layer BC1 on its own
  albedo.size = s.size;
  albedo.layers.clear();
  cache.layerData.emplace_back();
  const std::string chain = s.levelColours ? levelColourChain(s.size) : checkerChain(s.size);
  for (std::uint32_t i = 0; i < s.layers; ++i) {
    albedo.layers.push_back({.format = 71, .flags = s.pinned ? 0u : 1u});
    cache.layerData.back().push_back(chain);
  }
  albedo.sourceSize = materials.size();
  albedo.sourceTime = kMaterialsTime;
  for (std::size_t i = 0; i < 16; ++i) albedo.sourceHeader[i] = static_cast<std::uint8_t>(materials[i]);
  albedo.faceChecksum = faceChecksumOf(materials);
  spec.sceneFiles.emplace_back("materials.k3bc", buildBcCache(cache));

  // Seen straight on from (0, -6, 0) under a uniform sky, without the sun.
  spec.projectMembers = R"("lighting":{"skyMode":0,"sunIntensity":0,"environmentIntensity":1,"exposure":0,)"
                        R"("fieldOfView":)" + number(s.fieldOfView) + "},";
  // The text before ends in a comma, so this member joins it in one JSON object.
  spec.projectMembers += R"("camera":{"azimuth":0,"elevation":0,"distance":6,"focus":[0,0,0]})";
  return spec;
}

ManifestBuilder streamedTexturePackageManifest(const StreamedTextureSpec& spec) {
  ManifestBuilder builder = scenePackageManifest(streamedTexturePackageSpec(spec));
  builder.defaultResolution(320, 180);
  return builder;
}

}  // namespace testsupport
