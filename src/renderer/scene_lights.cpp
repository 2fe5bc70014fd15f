/*
 * Keeps the light lists behind the light buffer and decides when that buffer is out of date.
 * Overrides are applied to the lights as loaded, viewer lights are converted to records, and
 * either path raises lightsChanged_ only when the resulting bytes differ. The owner then calls
 * assemble, uploads the result, and passes buffer and contents to installBuffer; clearing the mark
 * is a separate call.
 */
#include "renderer/scene_lights.h"

#include <cstring>
#include <utility>

#include "renderer/light_overrides.h"
#include "renderer/viewer_light_records.h"
#include "scene/asset.h"

namespace {
namespace scene_lights_local {

template <typename Record>
bool sameBytes(const std::vector<Record>& a, const std::vector<Record>& b) {
  // Bytes are compared, not values: 0.0 and -0.0 differ, while identical NaN bits match. Empty
  // lists never reach memcmp, whose pointers must not be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Record)) == 0);
}

}  // namespace scene_lights_local
}  // namespace

void SceneLights::loadScene(std::vector<LightRecord> lights, std::vector<LightDataRecord> data,
                            std::vector<std::uint32_t> links) {
  // The copy has to come before the move, which empties the argument.
  sceneLights_ = lights;
  baseSceneLights_ = std::move(lights);
  sceneLightData_ = std::move(data);
  lightLinks_ = std::move(links);
}

void SceneLights::loadScene(const Asset& asset) {
  std::vector<LightDataRecord> data(asset.lightProfiles.size());
  static_assert(sizeof(LightProfileRecord) == sizeof(LightDataRecord));
  if (!data.empty()) std::memcpy(data.data(), asset.lightProfiles.data(), data.size() * sizeof(LightDataRecord));
  loadScene(asset.lights, std::move(data), asset.lightLinks);
}

void SceneLights::applyOverrides(const std::vector<LightOverride>& overrides) {
  // This may throw, so it runs before any member is written. It starts from the base list, so
  // overrides never pile up on earlier ones.
  std::vector<LightRecord> lights = lightsWithOverrides(baseSceneLights_, overrides);
  lightOverrides_ = overrides;
  if (scene_lights_local::sameBytes(lights, sceneLights_)) return;
  sceneLights_ = std::move(lights);
  lightsChanged_ = true;
}

void SceneLights::setViewerLights(const std::vector<ViewerLight>& lights) {
  using scene_lights_local::sameBytes;
  auto [records, iesRecords] = viewerLightRecordsOf(lights);
  // The given list is stored even when its records come out the same and no rebuild is needed.
  viewerLights_ = lights;
  if (sameBytes(records, viewerLightRecords_) && sameBytes(iesRecords, viewerIesRecords_)) return;
  viewerLightRecords_ = std::move(records);
  viewerIesRecords_ = std::move(iesRecords);
  lightsChanged_ = true;
}

LightBufferContents SceneLights::assemble() const {
  return assembleLightBuffer(sceneLights_, viewerLightRecords_, sceneLightData_, viewerIesRecords_, lightLinks_);
}

void SceneLights::installBuffer(ComPtr<ID3D12Resource> buffer, LightBufferContents contents) {
  lightBuffer_ = std::move(buffer);
  hostLightList_ = std::move(contents.hostLightList);
  lightCount_ = contents.lightCount;
  outsideTreeLightCount_ = contents.outsideTreeLightCount;
  visibleLightCount_ = contents.visibleLightCount;
  cameraVisibleLightCount_ = contents.cameraVisibleLightCount;
}

bool SceneLights::replaceEmissionScaleTable(EmissionTable table) {
  if (table == emissionScaleTable_) return false;  // float comparison: a NaN never equals
  emissionScaleTable_ = std::move(table);
  return true;
}
