#pragma once

// The light buffer: one GPU buffer of 96-byte records holding the light list (enabled scene lights,
// then enabled viewer lights, lights outside the tree last), the light tree, the scene's light data
// records, the viewer lights' IES records and, when a light uses light linking, the link words.

#include <cstdint>
#include <vector>

#include "scene/light_record.h"

// Everything the buffer is made of; records is what goes up (the placeholder record when the
// buffer would otherwise be empty).
struct LightBufferContents {
  std::vector<LightDataRecord> records;
  std::vector<LightRecord> hostLightList;  // the light list as partitioned, before the tree offsets
  std::uint32_t lightCount = 0;
  std::uint32_t outsideTreeLightCount = 0;
  std::uint32_t visibleLightCount = 0;        // outside the tree excluded: camera- or reflection-visible
  std::uint32_t cameraVisibleLightCount = 0;  // outside the tree excluded: camera-visible
  std::uint32_t treeRecordCount = 0;          // header, interior and directional nodes
};

// The record uploaded when there is nothing else: zero but for diffuse and specular weight 1.
LightDataRecord placeholderLightRecord();

// Lays the buffer out from the active scene lights, the viewer-light records, the scene's light data
// records, the viewer lights' IES records and the light-link words.
LightBufferContents assembleLightBuffer(const std::vector<LightRecord>& sceneLights,
                                        const std::vector<LightRecord>& viewerLights,
                                        const std::vector<LightDataRecord>& sceneData,
                                        const std::vector<LightDataRecord>& viewerIes,
                                        const std::vector<std::uint32_t>& linkWords);
