/*
 * Answers questions about a loaded scene and its project by scanning their records, changing
 * neither. The scene questions test raw 32-bit words; the glass-shadow and feature-mask scans also
 * follow a pointer word of a record into one table made of the layer records and the extension
 * records. kernelVariantOf then reduces the feature mask to a variant number. The project
 * questions look at the project's own values first and at its scene states after that. No result
 * is kept between calls.
 */
#include "app/load_decisions.h"

#include <algorithm>
#include <cstring>

#include "documents/project_settings.h"
#include "scene/asset.h"

namespace player {

namespace {
namespace load_decisions_local {

// The layer records followed by the extension records, read as one table of 32-bit words.
class JoinedTables {
 public:
  explicit JoinedTables(const Asset& asset)
      : layers_(asset.layerRecords), extensions_(asset.extensionRecords) {}

  // A layer record is 28 words, or 112 bytes. With 3 layers, words 0 to 83 come from the layers
  // and word 84 is the first extension word.
  std::uint64_t layerWords() const { return std::uint64_t{layers_.size()} * 28; }
  std::uint64_t words() const { return layerWords() + extensions_.size(); }
  std::uint64_t bytes() const { return words() * 4; }

  // Does no range check of its own, so callers must compare against words() or bytes() first.
  std::uint32_t word(std::uint64_t index) const {
    if (index < layerWords()) return layers_[index / 28].words[index % 28];
    return extensions_[index - layerWords()];
  }
  // Bytes count from the low end of each word: offset 6 reads word 1 and shifts it right by 16.
  std::uint8_t byte(std::uint64_t offset) const {
    const std::uint32_t w = word(offset / 4);
    return static_cast<std::uint8_t>(w >> (8 * (offset % 4)));
  }

 private:
  // References, so the asset must outlive this view.
  const std::vector<LayerRecord>& layers_;
  const std::vector<std::uint32_t>& extensions_;
};

constexpr std::uint32_t kUnitBytes = 16;
constexpr std::uint32_t kRecordBytes = 112;

// An effect counts only when its switch is at least 0.5 and its distance is above zero.
bool hasFog(const LightingSettings& lighting) {
  return (lighting.fogEnabled >= 0.5f && lighting.fogDistance > 0.0f) ||
         (lighting.aerialEnabled >= 0.5f && lighting.aerialVisibility > 0.0f);
}

bool needsLiveEdits(const MaterialOverride& o) {
  return o.uvTilingU || o.uvTilingV || o.uvOffsetU || o.uvOffsetV || o.uvRotation;
}

bool anyLiveEdits(const std::vector<MaterialOverride>& list) {
  return std::any_of(list.begin(), list.end(), needsLiveEdits);
}

}  // namespace load_decisions_local
}  // namespace

bool sceneHasGlassShadows(const Asset& asset) {
  const std::vector<LayerRecord>& layers = asset.layerRecords;
  const std::vector<std::uint32_t>& faces = asset.faceRecords;
  // A face takes four words; an incomplete group at the end is ignored.
  for (std::size_t t = 0; t + 4 <= faces.size(); t += 4) {
    const std::uint32_t faceWord = faces[t + 3];
    if (!(faceWord & (1u << 28))) continue;
    const std::uint32_t layer = faceWord & 0xFFFFu;
    // A layer number beyond the table is skipped, not read.
    if (layer < layers.size() && (layers[layer].words[76 / 4] & 1u)) return true;
  }
  const load_decisions_local::JoinedTables joined(asset);
  const std::uint64_t extensionStart = joined.layerWords() * 4;
  for (std::size_t i = 1; i < layers.size(); ++i) {
    const std::uint32_t pointer = layers[i].words[96 / 4];
    // The low 10 bits are not part of the unit number, so a value below 1024 names no unit. With 4
    // layers, pointer 30720 gives unit 30 at byte 480, past the 448 bytes of layers.
    if (pointer < 1024) continue;
    const std::uint64_t unitStart = std::uint64_t{pointer / 1024} * load_decisions_local::kUnitBytes;
    // The unit and the byte 560 bytes after its start must both lie in the extension records.
    if (unitStart < extensionStart || unitStart + load_decisions_local::kUnitBytes > joined.bytes()) continue;
    if (unitStart + 560 >= joined.bytes()) continue;
    if ((joined.word(unitStart / 4) & 0x20000u) && (joined.byte(unitStart + 560) & 0x08u)) return true;
  }
  return false;
}

std::uint32_t sceneFeatureMask(const Asset& asset) {
  const load_decisions_local::JoinedTables joined(asset);
  const std::vector<std::uint32_t>& surface = asset.surfaceSettings;
  std::uint32_t mask = 0;
  if (!asset.layerRecords.empty() && asset.layerRecords[0].words[108 / 4] != 0) mask |= 0x0008;
  const std::uint64_t surfaceBytes = std::uint64_t{surface.size()} * 4;
  // The byte count is a multiple of 4, so the second test passes from 8200 words (32800 bytes) on.
  if ((surface.size() >= 4 && surface[3] != 0) || surfaceBytes > 32799) mask |= 0x2000;
  // Both tables must cover a record. With 3 layers, 56 extension words and 12 surface words, the
  // joined table holds 5 records but the surface settings only 3, so 3 are scanned.
  const std::uint64_t records = std::min<std::uint64_t>(surface.size() / 4, joined.bytes() / load_decisions_local::kRecordBytes);
  const std::uint64_t units = joined.bytes() / load_decisions_local::kUnitBytes;
  for (std::uint64_t i = 0; i < records; ++i) {
    const std::uint64_t base = i * (load_decisions_local::kRecordBytes / 4);
    if (joined.word(base + 28 / 4) & 0x40u) mask |= 0x0002;
    if (i >= 1 && (surface[i * 4] & 0x39F0u)) mask |= 0x0004;
    const std::uint32_t pointer = joined.word(base + 96 / 4);
    if (pointer < 1024) continue;
    const std::uint64_t unit = pointer / 1024;
    if (unit >= units) {
      // The unit can't be read, so every bit that the five tests below could set is taken as set.
      mask |= 0x1431;
      continue;
    }
    const std::uint32_t first = joined.word(unit * (load_decisions_local::kUnitBytes / 4));
    if (first & (1u << 21)) mask |= 0x0001;
    if (first & (1u << 20)) mask |= 0x0010;
    if (first & 0x2000u) mask |= 0x0020;
    if (first & 0x4000u) mask |= 0x0400;
    if (first & 0x30000u) mask |= 0x1000;
  }
  return mask;
}

std::int32_t kernelVariantOf(std::uint32_t featureMask) {
  if (!(featureMask & 0x3FFFu)) return 1;
  // 0x3BF2 leaves out 0x0001, 0x0004, 0x0008 and 0x0400, so a mask of 0x0005 gives 2 while 0x0010
  // gives 0.
  if (!(featureMask & 0x3BF2u)) return 2;
  return 0;
}

bool sceneHasShadowLayers(const Asset& asset) {
  for (std::size_t i = 1; i < asset.layerRecords.size(); ++i) {
    if (asset.layerRecords[i].words[28 / 4] & 1u) return true;
  }
  return false;
}

bool projectNeedsAtmosphere(const ProjectSettings& project) {
  if (load_decisions_local::hasFog(project.lighting)) return true;
  return std::any_of(project.sceneStates.begin(), project.sceneStates.end(),
                     [](const SceneState& state) { return state.environment && load_decisions_local::hasFog(state.lighting); });
}

bool projectHasLiveOverrides(const ProjectSettings& project) {
  if (load_decisions_local::anyLiveEdits(project.materials)) return true;
  return std::any_of(project.sceneStates.begin(), project.sceneStates.end(),
                     [](const SceneState& state) { return load_decisions_local::anyLiveEdits(state.materials); });
}

bool projectHidesObjects(const ProjectSettings& project) {
  if (!project.hiddenObjects.empty()) return true;
  // A state counts by its objectsPart flag alone; its contents are not looked at.
  return std::any_of(project.sceneStates.begin(), project.sceneStates.end(),
                     [](const SceneState& state) { return state.objectsPart; });
}

std::vector<std::uint32_t> instanceKeys(const Asset& asset) {
  std::vector<std::uint32_t> keys;
  keys.reserve(asset.instances.size());
  for (const InstanceRecord& instance : asset.instances) keys.push_back(instance.instanceIdAndMask & 0xFFFFFFu);
  return keys;
}

}  // namespace player
