/*
 * Derives one bit mask by scanning the material and texture words together, record i of one beside
 * record i of the other. Some bits come from a material's own record, others from the flag row its
 * link word points to. The update compares the result with the stored mask, so that only a change
 * is logged.
 */
#include "renderer/scene_features.h"

#include <algorithm>

#include "platform/log_line.h"

namespace {
namespace scene_features_local {

constexpr std::size_t kMaterialRecordWords = 28;
constexpr std::size_t kTextureRecordWords = 4;
// The features a flag row outside the material table turns on, as if every flag were set.
constexpr std::uint32_t kFlagRowFeatures = scene_feature::kWater | scene_feature::kDetail | scene_feature::kLobeMaps |
                                           scene_feature::kAnisotropy | scene_feature::kTranslucency;

std::uint32_t flagRowFeatures(std::uint32_t flags) {
  std::uint32_t mask = 0;
  if (flags & (1u << 21)) mask |= scene_feature::kWater;
  if (flags & (1u << 20)) mask |= scene_feature::kDetail;
  if (flags & 0x2000u) mask |= scene_feature::kLobeMaps;
  if (flags & 0x4000u) mask |= scene_feature::kAnisotropy;
  // Either of bits 16 and 17 is enough.
  if (flags & 0x30000u) mask |= scene_feature::kTranslucency;
  return mask;
}

}  // namespace scene_features_local
}  // namespace

std::uint32_t computeSceneFeatures(const std::vector<std::uint32_t>& materialWords,
                                   const std::vector<std::uint32_t>& textureWords) {
  using namespace scene_features_local;
  const std::size_t materialCount = materialWords.size() / kMaterialRecordWords;
  const std::size_t textureRecords = textureWords.size() / kTextureRecordWords;
  // Materials with no texture record at the same index are not scanned.
  const std::size_t n = std::min(materialCount, textureRecords);
  // One whole record of 28 words guarantees that index 27 exists.
  std::uint32_t mask = materialCount >= 1 && materialWords[27] != 0 ? scene_feature::kComposite : 0u;
  if ((textureRecords >= 1 && textureWords[3] != 0) || textureRecords > 2049) mask |= scene_feature::kTextureChunks;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t* record = materialWords.data() + i * kMaterialRecordWords;
    if (record[7] & 0x40u) mask |= scene_feature::kInterior;
    // Record 0 is left out here; its word 3 was tested above for the chunks.
    if (i >= 1 && (textureWords[i * kTextureRecordWords] & 0x39F0u)) mask |= scene_feature::kTextureGraph;
    const std::uint32_t link = record[24];
    // The bits above the low ten count 4-word rows from the start of the material words: link 7168
    // gives row 7, so word 28, the first after a single record. Below 1024 the row would be 0,
    // which counts as no link.
    if (link < 1024) continue;
    const std::uint64_t firstWord = std::uint64_t{link >> 10} * 4;
    // The range check covers the one word of the row that is read.
    mask |= firstWord >= materialWords.size() ? kFlagRowFeatures : flagRowFeatures(materialWords[firstWord]);
  }
  return mask;
}

std::string sceneFeatureNames(std::uint32_t mask) {
  std::string names;
  for (std::size_t bit = 0; bit < kSceneFeatureNames.size(); ++bit) {
    if (!(mask & (1u << bit))) continue;
    if (!names.empty()) names += ",";
    names += kSceneFeatureNames[bit];
  }
  return names.empty() ? "none" : names;
}

void updateSceneFeatureMask(std::uint32_t& stored, const std::vector<std::uint32_t>& materialWords,
                            const std::vector<std::uint32_t>& textureWords) {
  const std::uint32_t mask = computeSceneFeatures(materialWords, textureWords);
  if (mask != stored) platform::writeLogLine("KERNEL scene features=" + sceneFeatureNames(mask));
  stored = mask;
}
