/*
 * Fills an Asset with the data stored in separate files next to the geometry. The loaders check
 * each file against what is already in the asset and the load state (meshes, faces, instances,
 * layers, face checksum), so those must be complete first. Data that the scene can do without
 * falls back to a default and leaves a notice or log entry, while a broken normal, light or
 * environment file stops the load with the error of its stage. Larger tables are mostly read into
 * locals and moved into the asset after their checks.
 */
#include "scene/scene_companions.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "package/crc32.h"
#include "platform/checked.h"
#include "platform/files.h"
#include "platform/text.h"
#include "scene/light_validation.h"
#include "scene/companion_file.h"
#include "scene/layer_records.h"
#include "scene/load_stage.h"
#include "scene/scene_log.h"

namespace {
namespace scene_companions_local {

constexpr std::size_t kEnvironmentValues = 2097152;  // 1024 x 512 texels of four floats
constexpr std::uint32_t kAliasEntries = 0x80000;

// Throws the file error when count records of the given size cannot lie between the position and
// the end of the file. When the size cannot be taken the check passes, and the read that follows
// reports a short file.
void requireFollowing(const SceneFileStream& stream, std::uint64_t count, std::uint64_t bytes) {
  const std::optional<std::uint64_t> size = stream.size();
  if (size && !platform::arrayFits(stream.position(), count, bytes, *size)) throwSceneFileError(stream);
}

}  // namespace scene_companions_local
}  // namespace

// Reads an optional second UV set, stored as one run of faces per mesh. An absent file is silently
// accepted. A file that does not match is dropped whole with a notice, because the scene renders
// without it.
void loadSecondUv(Asset& asset, SceneLoadState& state) {
  if (asset.preview) return;
  const std::filesystem::path path = asset.folder / "face-uv2.bin";
  SceneFileStream stream(path);
  if (!stream.isOpen()) return;
  try {
    const std::optional<std::uint64_t> fileSize = stream.size();
    // Five words: the magic, version 1, the number of tables, the number of faces and the checksum
    // of the face table. The last two tie the file to this geometry, so a file left from an
    // earlier export is refused.
    std::uint32_t header[5];
    readFourByteArray(stream, header, 5);
    const std::uint32_t tables = header[2];
    if (std::memcmp(header, "FUV2", 4) != 0 || header[1] != 1 || tables < 1 || tables > asset.meshes.size() ||
        header[3] != asset.faceRecords.size() / 4 || header[4] != state.faceChecksum)
      throw std::runtime_error("face-uv2.bin does not match the face table");
    scene_companions_local::requireFollowing(stream, tables, 12);
    // Three words per table: the mesh's first triangle, its triangle count, and where its data
    // starts, counted in 32-bit words.
    std::vector<std::uint32_t> table(std::size_t{tables} * 3);
    readFourByteArray(stream, table.data(), table.size());
    std::uint64_t d = 0;
    for (std::uint32_t i = 0; i < tables; ++i) {
      // Each table must start where the one before it ended, which rules out gaps and overlaps.
      // Tables of 100 and 50 triangles start at words 0 and 300 and leave d at 450.
      if (table[3 * i + 2] != d) throw std::runtime_error("face-uv2.bin table out of order");
      d += 3 * std::uint64_t{table[3 * i + 1]};
    }
    // The length must match exactly before d is used to size the array. Two tables with d = 450
    // make 20 + 24 + 1800 = 1844 bytes. An unknown file size is refused as well.
    if (!fileSize || *fileSize != 20 + 12 * std::uint64_t{tables} + 4 * d || d > 4294967294ull)
      throw std::runtime_error("face-uv2.bin size");
    asset.uv2Data.resize(static_cast<std::size_t>(d));
    readFourByteArray(stream, asset.uv2Data.data(), asset.uv2Data.size());
    // Tables name their mesh by first triangle, not by position, so they may come in any mesh
    // order and may leave meshes out.
    std::map<std::uint32_t, std::uint32_t> meshByFirstTriangle;
    for (std::size_t m = 0; m < asset.meshes.size(); ++m)
      meshByFirstTriangle.emplace(asset.meshes[m].firstTriangle, static_cast<std::uint32_t>(m));
    // 0xFFFFFFFF marks a mesh without a second UV set.
    asset.uv2MeshOffsets.assign(asset.meshes.size(), 0xFFFFFFFFu);
    for (std::uint32_t i = 0; i < tables; ++i) {
      const auto found = meshByFirstTriangle.find(table[3 * i]);
      if (found == meshByFirstTriangle.end() || asset.meshes[found->second].triangleCount != table[3 * i + 1])
        throw std::runtime_error("face-uv2.bin mesh mismatch");
      // Three words belong to one face, so the division turns a word offset into a face offset:
      // 300 becomes 100.
      asset.uv2MeshOffsets[found->second] = table[3 * i + 2] / 3;
    }
    scene_log::line("UV2 tables=" + platform::formatUInt(tables) + " faces=" + platform::formatUInt(d / 3));
  } catch (const std::exception& e) {
    // The failure may come after either array was filled, so both are emptied and no half-loaded
    // set remains.
    asset.uv2Data.clear();
    asset.uv2MeshOffsets.clear();
    asset.notices.push_back(std::string("Second UV channel ignored: ") + e.what());
  }
}

// Loads one packed normal per triangle corner. From tag 5 on, the checked format is required, even
// for a preview. Older scenes read a raw array without a header, and an older preview keeps the
// zeros.
void loadShadingNormals(Asset& asset, SceneLoadState& state) {
  // A face record is four words, and each face has three corners with one word each.
  const std::size_t words = 3 * (asset.faceRecords.size() / 4);
  asset.shadingNormals.assign(words, 0);
  if (state.tag >= 5) {
    const std::filesystem::path path = asset.folder / "normals-oct16.bin";
    SceneFileStream stream(path);
    LoadStage stage(path, stage_text::kNormals);
    if (!stream.isOpen()) throw stagedRuntimeError("OLM5 requires NOC1 normals");
    std::uint32_t header[4];
    readFourByteArray(stream, header, 4);
    // The word count and the face checksum bind the normals to this exact face order. Normals from
    // another export would be assigned to the wrong corners.
    if (std::memcmp(header, "NOC1", 4) != 0 || header[1] != words || header[2] != state.faceChecksum)
      throw stagedRuntimeError("Invalid NOC1 normal assignment");
    readFourByteArray(stream, asset.shadingNormals.data(), words);
    // The file must end right after the payload, and the payload must match the checksum in the
    // header.
    if (!stream.atEnd() || k3pkg::crc32Parallel(asset.shadingNormals.data(), words * 4) != header[3])
      throw stagedRuntimeError("Invalid NOC1 normal payload");
    // Each word packs two 16-bit components, tested separately. As a signed value 0x8000 is
    // -32768, which has no positive counterpart, so a word such as 0x80001234 is rejected for its
    // high half.
    for (std::uint32_t n : asset.shadingNormals)
      if ((n & 0xFFFFu) == 0x8000u || (n >> 16) == 0x8000u) throw stagedRuntimeError("Reserved NOC1 normal component");
    // Set once the whole payload has passed, and just for this format.
    asset.surfaceSettings[1] = 1;
  } else if (!asset.preview) {
    const std::filesystem::path path = asset.folder / "normals.bin";
    SceneFileStream stream(path);
    LoadStage stage(path, stage_text::kNormals);
    readFourByteArray(stream, asset.shadingNormals.data(), words);
  }
}

// Loads the lights, their profiles and an optional section of links. No file means no change to
// the asset. A file that is present must be valid, since a wrong light would change the picture
// unnoticed.
void loadSceneLights(Asset& asset, SceneLoadState& state) {
  const std::filesystem::path path = asset.folder / "lights.bin";
  SceneFileStream stream(path);
  if (!stream.isOpen()) return;
  LoadStage stage(path, stage_text::kLights);
  // Four words: the magic, the light count, the record size in bytes (96) and the profile count.
  std::uint32_t header[4];
  readFourByteArray(stream, header, 4);
  const bool lgt1 = std::memcmp(header, "LGT1", 4) == 0;
  const bool lgt2 = std::memcmp(header, "LGT2", 4) == 0;
  // LGT2 is accepted from tag 5 on, LGT1 with any tag.
  if (!(lgt1 || (lgt2 && state.tag >= 5)) || header[1] > 4096 || header[2] != 96)
    throw stagedRuntimeError("Invalid scene light cache");
  if (lgt1)
    for (const LayerRecord& r : asset.layerRecords)
      if (r.words[24] & kReflectionDeltaMirror) throw stagedRuntimeError("Delta mirrors require LGT2 source light visibility");
  // Caps the allocation below at 131072 * 96 bytes, which is 12 MiB.
  if (header[3] > 131072) throw stagedRuntimeError("Invalid light profile count");
  std::vector<LightRecord> lights(header[1]);
  std::vector<LightDataRecord> profiles(header[3]);
  // A 96-byte record is read as 24 four-byte words.
  readFourByteArray(stream, lights.data(), lights.size() * 24);
  scene_companions_local::requireFollowing(stream, profiles.size(), 96);
  readFourByteArray(stream, profiles.data(), profiles.size() * 24);
  // The limit is passed in words, not in profiles: two profiles give 48.
  for (const LightRecord& l : lights) validateSceneLights(l, 24 * std::uint64_t{profiles.size()});
  validateSceneLightExtras(lights, profiles);
  std::vector<std::uint32_t> links;
  // Older files may end here. Anything that follows must be one link section: four header words,
  // then as many words as the second one says, at most one per instance.
  if (!stream.atEnd()) {
    std::uint32_t link[4];
    readFourByteArray(stream, link, 4);
    if (std::memcmp(link, "LNK1", 4) != 0 || link[1] > asset.instances.size() || link[2] != 0 || link[3] != 0)
      throw stagedRuntimeError("Invalid light link section");
    links.resize(link[1]);
    readFourByteArray(stream, links.data(), links.size());
    if (!stream.atEnd()) throw stagedRuntimeError("Unexpected light cache payload");
  }
  // The asset is touched only now, so an error above leaves its lights as they were.
  asset.lights = std::move(lights);
  asset.lightProfiles.resize(profiles.size());
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!profiles.empty()) std::memcpy(asset.lightProfiles.data(), profiles.data(), profiles.size() * 96);
  asset.lightLinks = std::move(links);
}

namespace {
namespace scene_companions_local {

// The importance table of the map as stored (its checksum is the one of the stored texels).
void loadEnvironmentImportance(Asset& asset) {
  // The fallback is a single zeroed entry with the flag off. It is in place before the file is
  // opened, so an absent file needs no further step.
  asset.environmentAlias.assign(4, 0);
  asset.hasEnvironmentImportance = 0;
  const std::filesystem::path path = asset.folder / "environment-alias.bin";
  SceneFileStream stream(path);
  if (!stream.isOpen()) return;
  runDegradable(
      asset, path, "ignored, the environment is sampled without its importance table",
      [&] {
        LoadStage stage(path, stage_text::kEnvironmentAlias);
        std::uint32_t header[8];
        readFourByteArray(stream, header, 8);
        // Taken over the texels as they were read, so sanitiseEnvironment must not have run yet:
        // one replaced texel would change the checksum and the table would be refused.
        const std::uint32_t crc = k3pkg::crc32Parallel(asset.environmentTexels.data(), kEnvironmentValues * 4);
        if (std::memcmp(header, "EVA1", 4) != 0 || header[1] != 1024 || header[2] != 512 || header[3] != kAliasEntries ||
            header[4] != crc || header[5] != 1)
          throw stagedRuntimeError("Invalid environment importance cache");
        std::vector<std::uint32_t> entries(std::size_t{kAliasEntries} * 4);
        readFourByteArray(stream, entries.data(), entries.size());
        // Word 0 must be an index within the table and word 1 a fraction from 0 to 1. Word 2 must
        // be finite and not negative; the negated comparison also catches NaN, for which every
        // ordered comparison is false.
        for (std::size_t i = 0; i < kAliasEntries; ++i) {
          const std::uint32_t* e = entries.data() + 4 * i;
          if (e[0] >= kAliasEntries || !inRange(wordAsFloat(e[1]), 0.0f, 1.0f) || !(wordAsFloat(e[2]) >= 0.0f) ||
              !std::isfinite(wordAsFloat(e[2])))
            throw stagedRuntimeError("Invalid environment sampling entry");
        }
        // Moved in after each entry has passed, so the flag never goes with a partly checked
        // table.
        asset.environmentAlias = std::move(entries);
        asset.hasEnvironmentImportance = 1;
      },
      [&] {
        asset.environmentAlias.assign(4, 0);
        asset.hasEnvironmentImportance = 0;
      });
}

// Texels that are not numbers, infinite or negative light nothing: they become black, so that the
// importance table and every pixel that sees them stay finite. One line tells how many there were.
void sanitiseEnvironment(std::vector<float>& texels) {
  std::uint64_t replaced = 0;
  for (std::size_t i = 0; i + 4 <= texels.size(); i += 4) {
    float* t = texels.data() + i;
    // One bad channel blackens the whole texel: (0.5, NaN, 1, 1) becomes four zeros. NaN fails the
    // first comparison, infinity the second test.
    if (std::all_of(t, t + 4, [](float v) { return v >= 0.0f && std::isfinite(v); })) continue;
    t[0] = t[1] = t[2] = t[3] = 0.0f;
    ++replaced;
  }
  if (replaced) scene_log::line("SCENE ENVIRONMENT sanitised_texels=" + platform::formatUInt(replaced));
}

}  // namespace scene_companions_local
}  // namespace

// Loads the map, which is required, then its importance table, which is not. The inner block ends
// the stage and closes the stream before the table opens its own.
void loadEnvironment(Asset& asset) {
  {
    const std::filesystem::path path = asset.folder / "environment.bin";
    SceneFileStream stream(path);
    LoadStage stage(path, stage_text::kEnvironment);
    asset.environmentTexels.resize(scene_companions_local::kEnvironmentValues);
    readFourByteArray(stream, asset.environmentTexels.data(), scene_companions_local::kEnvironmentValues);
  }
  // These two calls must keep this order, because the table's checksum covers the texels before
  // they are cleaned.
  scene_companions_local::loadEnvironmentImportance(asset);
  scene_companions_local::sanitiseEnvironment(asset.environmentTexels);
}

namespace {
namespace scene_companions_local {

// Reads whitespace-separated fields the way formatted stream input does.
class FieldReader {
 public:
  explicit FieldReader(std::string text) : text_(std::move(text)) {}
  // Takes everything up to the next whitespace and returns false just at the end of the text.
  bool word(std::string& out) {
    skipSpace();
    const std::size_t start = at_;
    while (at_ < text_.size() && !isSpace(text_[at_])) ++at_;
    out = text_.substr(start, at_ - start);
    return !out.empty();
  }
  // On failure, which includes a number out of range, out keeps its value and the position stays
  // at the start of the field. On success it moves past the characters the parser used and no
  // further.
  bool integer(std::int64_t& out) {
    skipSpace();
    const platform::IntParse p = platform::parseIntPrefix(std::string_view(text_).substr(at_));
    if (p.status != platform::ParseStatus::ok) return false;
    at_ += p.consumed;
    out = p.value;
    return true;
  }
  // Stops on the newline itself; the next field read skips it as whitespace.
  void skipLine() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }

 private:
  // The six whitespace characters of the C locale, compared directly so that the result does not
  // depend on the current locale.
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
  void skipSpace() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  }
  std::string text_;
  std::size_t at_ = 0;
};

}  // namespace scene_companions_local
}  // namespace

// Reads lines of a layer number and a mode. A file that cannot be read is no error and leaves the
// asset alone. One that can be read but is invalid ends with an empty list, also when some entries
// were already stored.
void loadCausticsModes(Asset& asset, SceneLoadState& state) {
  const std::filesystem::path path = asset.folder / "material-caustics.txt";
  std::string text;
  try {
    text = platform::readFile(path, 64u << 20);
  } catch (const std::exception&) {
    return;
  }
  runDegradable(
      asset, path, "ignored, every material uses the automatic caustics rule",
      [&] {
        scene_companions_local::FieldReader reader(std::move(text));
        std::string first;
        std::int64_t version = 0;
        if (!reader.word(first) || first != "HalvaneCaustics" || !reader.integer(version) || version != 1)
          throw std::runtime_error("unknown header");
        // Layer numbers run from 0 to state.layers inclusive, so five layers give six entries. The
        // addition is done in 64 bits so that the largest 32-bit count does not wrap to 0.
        const std::uint64_t layers = std::max<std::uint64_t>(1, std::uint64_t{state.layers} + 1);
        asset.causticsModes.assign(static_cast<std::size_t>(layers), 0);
        for (;;) {
          std::int64_t layer = 0, mode = 0;
          // The list ends at the end of the text or at the first line that does not start with two
          // integers.
          if (!reader.integer(layer) || !reader.integer(mode)) break;
          if (layer < 0 || static_cast<std::uint64_t>(layer) >= layers || mode < 0 || mode > 2)
            throw std::runtime_error("invalid layer entry");
          // Layers that are not listed keep mode 0, and a layer listed twice keeps the later mode.
          // The rest of the line is skipped, so it can hold other text.
          asset.causticsModes[static_cast<std::size_t>(layer)] = static_cast<std::uint8_t>(mode);
          reader.skipLine();
        }
      },
      [&] { asset.causticsModes.clear(); });
}
