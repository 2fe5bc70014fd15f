/*
 * Builds the material cache fixtures as byte strings: a short head, then records per face or per
 * layer, then texel words if the spec asks for them. Small helpers give tests the same texel,
 * half-float and checksum values to compare with.
 */
#include "support/materials_writer.h"

#include <cstring>

#include "platform/half_float.h"
#include "support/byte_writer.h"
#include "support/zip_writer.h"

namespace testsupport {

// The product is cut to its low 32 bits. The multiplier is odd, so two different indices below
// 2^32 never give the same word.
std::uint32_t materialsTexel(std::uint64_t index) { return static_cast<std::uint32_t>(index * 2654435761u); }

std::uint32_t floatBits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

std::uint32_t uvWord(float u, float v) {
  return std::uint32_t{platform::floatToHalf(u)} | std::uint32_t{platform::floatToHalf(v)} << 16;
}

std::string buildMaterials(const MaterialsSpec& spec) {
  ByteWriter w;
  w.bytes(spec.tag.substr(0, 4)).u32(spec.faces).u32(spec.size).u32(spec.layers);
  for (std::uint32_t f = 0; f < spec.faces; ++f) {
    if (spec.faceUvs.empty()) {
      w.u32(f).u32(f * 3).u32(0xABC0000u + f);
    } else {
      // Once faceUvs has an entry, faces beyond its end get zeros, not the pattern above.
      const std::array<std::uint32_t, 3> uv = f < spec.faceUvs.size() ? spec.faceUvs[f] : std::array<std::uint32_t, 3>{};
      w.u32(uv[0]).u32(uv[1]).u32(uv[2]);
    }
    w.u32(f < spec.faceFlags.size() ? spec.faceFlags[f] : 0u);
  }
  if (spec.withLayers) {
    // The 64-bit first factor keeps large sizes from wrapping; 512 x 512 x 1 x 4 gives 1048576
    // bytes. An override of 10 writes two words and then two zero bytes.
    const std::uint64_t bytes =
        spec.layerBytesOverride.value_or(std::uint64_t{spec.size} * spec.size * spec.layers * 4);
    for (std::uint64_t i = 0; i < bytes / 4; ++i)
      w.u32(spec.texels.empty() ? materialsTexel(i) : spec.texels[static_cast<std::size_t>(i % spec.texels.size())]);
    w.zeros(static_cast<std::size_t>(bytes % 4));
  }
  return w.str();
}

// Takes the face count from bytes 4 to 7 and hashes 16 bytes per face from byte 16 on, so two
// faces cover bytes 16 to 47. The text must hold at least the 16-byte head.
std::uint32_t faceChecksumOf(const std::string& materials) {
  std::uint32_t faces;
  std::memcpy(&faces, materials.data() + 4, 4);
  return crc32Of(materials.substr(16, std::size_t{faces} * 16));
}

std::string buildPreviewStub(std::uint32_t version, std::uint32_t slots) {
  ByteWriter w;
  w.bytes("OLPV").u32(version);
  // Version 2 makes 12 bytes; other versions end after 8 and ignore slots.
  if (version == 2) w.u32(slots);
  return w.str();
}

std::string buildSurfaceMaps(const SurfaceMapsSpec& spec) {
  ByteWriter w;
  w.bytes(spec.magic.substr(0, 4)).u32(spec.size).u32(spec.layers).u32(spec.checksum);
  for (std::uint32_t l = 0; l < spec.layers; ++l) {
    if (l < spec.settings.size()) {
      for (auto word : spec.settings[l]) w.u32(word);
    } else {
      w.u32(0).u32(0).f32(1.0f).f32(0.5f);
    }
  }
  if (spec.withLayers) {
    const std::uint64_t words = std::uint64_t{spec.size} * spec.size * spec.layers;
    for (std::uint64_t i = 0; i < words; ++i) w.u32(static_cast<std::uint32_t>(0x55000000u + i));
  }
  w.zeros(static_cast<std::size_t>(spec.extraBytes));
  return w.str();
}

}  // namespace testsupport
