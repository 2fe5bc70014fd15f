#pragma once

// The scene's lights as one part of the renderer.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "documents/viewer_lights.h"
#include "platform/d3d12/d3d12.h"
#include "renderer/light_buffer.h"
#include "scene/light_record.h"

struct Asset;

// Owns the lights the light buffer is made of and the buffer in place:
// - the scene's lights as loaded, the active scene lights (those with the light overrides applied),
//   the scene's light data records and light-link words, and the last accepted override list;
// - the viewer lights as given, their converted records and their IES records;
// - the mark that the light buffer must be rebuilt;
// - the light buffer itself with the light list it holds and its counts;
// - the emission-scale table of the light overrides' groups.
// The renderer uploads the buffer and hands the part what it uploaded.
//
// Threads: the thread that owns the renderer (the load thread while the scene is built, then the
// thread that draws); no locks.
//
// Guarantees: the lights as loaded change only with a new scene; the rebuild mark is set whenever the
// active scene lights or the viewer records change and only then; the host light list and the counts
// always describe the buffer in place (a failed upload changes neither).
class SceneLights {
 public:
  using EmissionTable = std::map<std::uint32_t, std::array<float, 4>>;

  // A new scene: its lights (also the active list), their data records and link words.
  void loadScene(std::vector<LightRecord> lights, std::vector<LightDataRecord> data,
                 std::vector<std::uint32_t> links);
  // The same from the asset's lights, light profiles and light links.
  void loadScene(const Asset& asset);
  const std::vector<LightRecord>& baseSceneLights() const { return baseSceneLights_; }
  const std::vector<LightRecord>& sceneLights() const { return sceneLights_; }
  const std::vector<LightDataRecord>& sceneLightData() const { return sceneLightData_; }
  const std::vector<std::uint32_t>& lightLinks() const { return lightLinks_; }

  // Makes the active scene lights again from the lights as loaded with the list's light entries, so
  // lists replace each other; remembers the list and marks the buffer for rebuild when the lights
  // differ from the installed ones (count or bytes). Throws InvalidLightOverride for a bad entry and
  // then changes nothing.
  void applyOverrides(const std::vector<LightOverride>& overrides);
  const std::vector<LightOverride>& lightOverrides() const { return lightOverrides_; }

  // Checks and converts the viewer lights (viewer_light_records.h), remembers them and installs their
  // records and IES records; marks the buffer for rebuild when either differs from the installed
  // ones. A list that fails the checks throws and changes nothing.
  void setViewerLights(const std::vector<ViewerLight>& lights);
  const std::vector<ViewerLight>& viewerLights() const { return viewerLights_; }
  const std::vector<LightRecord>& viewerLightRecords() const { return viewerLightRecords_; }
  const std::vector<LightDataRecord>& viewerIesRecords() const { return viewerIesRecords_; }

  // The light buffer must be rebuilt.
  bool lightsChanged() const { return lightsChanged_; }
  // The frame has rebuilt the buffer for the mark: clears it.
  void consumeLightsChanged() { lightsChanged_ = false; }

  // The buffer laid out from the current lists.
  LightBufferContents assemble() const;
  // The buffer made from contents is in place.
  void installBuffer(ComPtr<ID3D12Resource> buffer, LightBufferContents contents);
  ID3D12Resource* buffer() const { return lightBuffer_.Get(); }
  const std::vector<LightRecord>& hostLightList() const { return hostLightList_; }
  std::uint32_t lightCount() const { return lightCount_; }
  std::uint32_t outsideTreeLightCount() const { return outsideTreeLightCount_; }
  std::uint32_t visibleLightCount() const { return visibleLightCount_; }
  std::uint32_t cameraVisibleLightCount() const { return cameraVisibleLightCount_; }

  // Group number to red, green and blue scale (already multiplied) and the multiplier.
  const EmissionTable& emissionScaleTable() const { return emissionScaleTable_; }
  // Replaces the table when it differs (a NaN counts as different); true when it did.
  bool replaceEmissionScaleTable(EmissionTable table);

 private:
  std::vector<LightRecord> baseSceneLights_;
  std::vector<LightRecord> sceneLights_;
  std::vector<LightDataRecord> sceneLightData_;
  std::vector<std::uint32_t> lightLinks_;
  std::vector<LightOverride> lightOverrides_;
  std::vector<ViewerLight> viewerLights_;
  std::vector<LightRecord> viewerLightRecords_;
  std::vector<LightDataRecord> viewerIesRecords_;
  bool lightsChanged_ = false;
  ComPtr<ID3D12Resource> lightBuffer_;
  std::vector<LightRecord> hostLightList_;
  std::uint32_t lightCount_ = 0;
  std::uint32_t outsideTreeLightCount_ = 0;
  std::uint32_t visibleLightCount_ = 0;
  std::uint32_t cameraVisibleLightCount_ = 0;
  EmissionTable emissionScaleTable_;
};
