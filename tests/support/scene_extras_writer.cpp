/*
 * Assembles the bytes of the scene's companion files: a header where the format has one, then the
 * payload, appended in file order to a ByteWriter. Override fields replace only the header value,
 * so a test can make a header disagree with the payload behind it. requiredSceneCompanions calls
 * the builders for the files that a scene package has to have.
 */
#include "support/scene_extras_writer.h"

#include "support/materials_writer.h"

#include <cstring>

#include "support/byte_writer.h"
#include "support/zip_writer.h"

namespace testsupport {

namespace {
std::string wordsBytes(const std::vector<std::uint32_t>& words) {
  ByteWriter w;
  for (auto v : words) w.u32(v);
  return w.str();
}
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
}  // namespace

std::string buildNoc1Normals(const std::vector<std::uint32_t>& words, std::uint32_t faceChecksum,
                             std::optional<std::uint32_t> payloadCrcOverride) {
  // The count is in words, not bytes, and the CRC covers the payload alone, without the 16 header
  // bytes.
  const std::string payload = wordsBytes(words);
  ByteWriter w;
  w.bytes("NOC1").u32(static_cast<std::uint32_t>(words.size())).u32(faceChecksum)
      .u32(payloadCrcOverride.value_or(crc32Of(payload))).bytes(payload);
  return w.str();
}

std::string buildOldNormals(const std::vector<std::uint32_t>& words) { return wordsBytes(words); }

LightWords pointLight() {
  // Words left unset stay 0, which also reads as 0.0f. The type in word 3 and the shadow flag in
  // word 19 are plain integers; the other words set here hold float bits.
  LightWords l{};
  l[3] = 3;                                                     // point
  l[4] = l[5] = l[6] = bits(1.0f);                              // colour
  l[7] = bits(10.0f);                                           // intensity
  l[8] = bits(1.0f);                                            // axisU
  l[12] = bits(-2.0f);                                          // no cone
  l[15] = bits(2.0f);                                           // decay
  l[18] = bits(-1.0f);                                          // direction
  l[19] = 1;                                                    // casts shadows
  l[21] = l[22] = bits(1.0f);                                   // weights
  return l;
}

std::string buildLights(const LightsSpec& spec) {
  ByteWriter w;
  // A light is 24 words of 4 bytes, hence the default size of 96.
  w.bytes(spec.magic.substr(0, 4))
      .u32(spec.countOverride.value_or(static_cast<std::uint32_t>(spec.lights.size())))
      .u32(spec.sizeOverride.value_or(96))
      .u32(spec.profileCountOverride.value_or(static_cast<std::uint32_t>(spec.profiles.size())));
  for (const auto& l : spec.lights)
    for (auto v : l) w.u32(v);
  for (const auto& p : spec.profiles)
    for (auto v : p) w.f32(v);
  if (spec.withLinks) {
    // A 0 in the first two header words means that the magic or the true link count is filled in,
    // so a count of 0 cannot be forced while links are present. The last two words go out as
    // given.
    if (spec.linkHeader[0] == 0) w.bytes("LNK1");
    else w.u32(spec.linkHeader[0]);
    w.u32(spec.linkHeader[1] ? spec.linkHeader[1] : static_cast<std::uint32_t>(spec.links.size()))
        .u32(spec.linkHeader[2]).u32(spec.linkHeader[3]);
    for (auto v : spec.links) w.u32(v);
  }
  w.zeros(spec.extraBytes);
  return w.str();
}

std::string buildEnvironment() {
  ByteWriter w;
  for (std::uint32_t i = 0; i < 2097152; ++i) w.f32(static_cast<float>(i % 97) / 97.0f);
  return w.str();
}

std::string buildEnvironmentAlias(const std::string& environment, const AliasSpec& spec) {
  ByteWriter w;
  w.bytes(spec.magic.substr(0, 4)).u32(spec.width).u32(spec.height).u32(spec.entries)
      .u32(spec.checksumOverride.value_or(crc32Of(environment))).u32(spec.version).zeros(8);
  // The table has its full length whatever spec.entries says. Since 7 is odd and the length a
  // power of two, no index repeats: entry 100000 points to 700000 - 524288 = 175712. A bad entry
  // gets 0x80000, one past the last index.
  for (std::uint32_t i = 0; i < 0x80000; ++i) {
    const bool bad = spec.badEntry && *spec.badEntry == i;
    w.u32(bad ? 0x80000u : (i * 7) % 0x80000).f32(0.5f).f32(2.0f).u32(0xFFFFFFFF);
  }
  return w.str();
}

std::string buildFaceUv2(std::uint32_t faceCount, std::uint32_t checksum, const std::vector<Uv2Entry>& table,
                         std::uint64_t dataWords) {
  ByteWriter w;
  w.bytes("FUV2").u32(1).u32(static_cast<std::uint32_t>(table.size())).u32(faceCount).u32(checksum);
  for (const Uv2Entry& e : table) w.u32(e.firstTriangle).u32(e.triangles).u32(e.offset);
  // Each data word carries its own position, so a read from a wrong offset shows in the value.
  for (std::uint64_t i = 0; i < dataWords; ++i) w.u32(static_cast<std::uint32_t>(0x77000000u + i));
  return w.str();
}

std::vector<std::pair<std::string, std::string>> requiredSceneCompanions(const MaterialsSpec& materials) {
  static const std::string environment = buildEnvironment();
  const std::vector<std::uint32_t> normals(3 * std::size_t{materials.faces}, 0x40004000u);
  std::vector<std::pair<std::string, std::string>> files;
  // The checksum must come from the same materials that the package writes, so the face count has
  // to be final before this call.
  if (materials.tag.size() == 4 && materials.tag[3] >= '5')
    files.emplace_back("normals-oct16.bin", buildNoc1Normals(normals, faceChecksumOf(buildMaterials(materials))));
  else
    files.emplace_back("normals.bin", buildOldNormals(normals));
  files.emplace_back("environment.bin", environment);
  return files;
}

}  // namespace testsupport
