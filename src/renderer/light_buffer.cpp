/*
 * Packs the lights and the data they refer to into one array of equal-sized records, in the order
 * lights, light tree, scene data, viewer IES data, link words. Lights that emit nothing are
 * dropped first, and those outside the tree move to the end of the list. A dataReference is an
 * offset in floats, 24 to a record, raised in steps as the sizes of the blocks before its data
 * become known.
 */
#include "renderer/light_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "renderer/light_tree.h"

namespace {
namespace light_buffer_local {

bool emits(const LightRecord& l) {
  return !(l.flags & light_flag::disabled) && l.intensity > 0.0f &&
         (l.colour[0] > 0.0f || l.colour[1] > 0.0f || l.colour[2] > 0.0f);
}

bool pointsIntoData(const LightRecord& l) {
  const bool areaLight = l.type == light_type::rectangle || l.type == light_type::disc;
  return (areaLight && (l.flags & light_flag::lightTexture)) ||
         (l.type == light_type::point && (l.flags & (light_flag::iesProfile | light_flag::hostExtras)));
}

template <typename Record>
LightDataRecord asDataRecord(const Record& record) {
  static_assert(sizeof(Record) == sizeof(LightDataRecord));
  return std::bit_cast<LightDataRecord>(record);
}

}  // namespace light_buffer_local
}  // namespace

LightDataRecord placeholderLightRecord() {
  using light_buffer_local::asDataRecord;
  LightRecord record{};
  record.diffuseWeight = 1.0f;
  record.specularWeight = 1.0f;
  return asDataRecord(record);
}

LightBufferContents assembleLightBuffer(const std::vector<LightRecord>& sceneLights,
                                        const std::vector<LightRecord>& viewerLights,
                                        const std::vector<LightDataRecord>& sceneData,
                                        const std::vector<LightDataRecord>& viewerIes,
                                        const std::vector<std::uint32_t>& linkWords) {
  using namespace light_buffer_local;
  LightBufferContents out;
  std::vector<LightRecord> list;
  for (const LightRecord& l : sceneLights) {
    if (emits(l)) list.push_back(l);
  }
  const auto sceneDataFloats = static_cast<float>(24 * sceneData.size());
  // Copied by value, since the IES reference is changed; three scene records shift it by 72.
  for (LightRecord l : viewerLights) {
    if (!emits(l)) continue;
    // A viewer light's IES block sits behind the scene's data records.
    if (l.type == light_type::point && (l.flags & light_flag::iesProfile)) l.dataReference += sceneDataFloats;
    list.push_back(l);
  }
  // Stable, so each group keeps its order; the tree below is built from the front part alone.
  std::stable_partition(list.begin(), list.end(),
                        [](const LightRecord& l) { return !(l.flags & light_flag::outsideTree); });
  // Copied before the tree offset is added, so these references count from the first scene data
  // record.
  out.hostLightList = list;
  out.lightCount = static_cast<std::uint32_t>(list.size());
  bool linked = false, firstSetLinked = false;
  for (const LightRecord& l : list) {
    linked = linked || (l.flags & (light_flag::firstLinkSet | light_flag::secondLinkSet));
    firstSetLinked = firstSetLinked || (l.flags & light_flag::firstLinkSet);
    // Lights outside the tree count towards the link flags above but not towards the visible
    // counts below.
    if (l.flags & light_flag::outsideTree) {
      ++out.outsideTreeLightCount;
      continue;
    }
    if (l.flags & (light_flag::cameraVisible | light_flag::reflectionVisible)) ++out.visibleLightCount;
    if (l.flags & light_flag::cameraVisible) ++out.cameraVisibleLightCount;
  }

  std::vector<LightTreeNode> tree;
  if (!list.empty()) {
    const std::vector<LightRecord> treeLights(list.begin(), list.end() - out.outsideTreeLightCount);
    tree = buildLightTree(treeLights);
  }
  out.treeRecordCount = static_cast<std::uint32_t>(tree.size());
  const auto treeFloats = static_cast<float>(24 * tree.size());
  for (LightRecord& l : list) {
    // Five tree nodes raise a reference of 48 to 168, past the tree.
    if (pointsIntoData(l)) l.dataReference += treeFloats;
  }

  const std::size_t dataRecords = tree.size() + sceneData.size() + viewerIes.size();
  const bool withLinks = linked && dataRecords > 0;
  if (withLinks) {
    // The first node carries the header, which must be changed before the nodes are copied into
    // records.
    LightTreeHeader header = std::bit_cast<LightTreeHeader>(tree[0]);
    // Counts from the start of the tree, without the light list before it.
    header.recordsBeforeLinks = static_cast<std::uint32_t>(dataRecords);
    header.linkWordCount = static_cast<std::uint32_t>(linkWords.size());
    header.firstLinkSetUsed = firstSetLinked ? 1 : 0;
    tree[0] = std::bit_cast<LightTreeNode>(header);
  }

  std::vector<LightDataRecord>& records = out.records;
  // Rounded up: 30 link words need two records.
  records.reserve(list.size() + dataRecords + (withLinks ? (linkWords.size() + 23) / 24 : 0));
  for (const LightRecord& l : list) records.push_back(asDataRecord(l));
  for (const LightTreeNode& node : tree) records.push_back(asDataRecord(node));
  records.insert(records.end(), sceneData.begin(), sceneData.end());
  records.insert(records.end(), viewerIes.begin(), viewerIes.end());
  if (withLinks) {
    for (std::size_t first = 0; first < linkWords.size(); first += 24) {
      // Zeroed first, so a short last record ends in zeros: with 30 words it holds 6 of them and
      // 18 zeros.
      LightDataRecord record{};
      const std::size_t count = std::min<std::size_t>(24, linkWords.size() - first);
      std::memcpy(record.values, linkWords.data() + first, count * sizeof(std::uint32_t));
      records.push_back(record);
    }
  }
  // With neither lights nor data the array still gets one record, while lightCount stays 0.
  if (records.empty()) records.push_back(placeholderLightRecord());
  return out;
}
