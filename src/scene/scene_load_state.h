#pragma once

// What the steps of one scene load pass on to later steps, beyond the Asset itself.

#include <cstdint>
#include <set>
#include <vector>

struct SceneLoadState {
  std::uint32_t layers = 0;        // N: material layers 1 to N, layer 0 the default material
  std::uint32_t layerSize = 0;     // S of the material head
  std::uint32_t faceChecksum = 0;  // CRC-32 of the face table
  std::uint32_t tag = 1;           // digit of the material cache tag
  bool reflectionOpened = false;   // material-reflection.bin loaded
  std::uint32_t loadedReflectionMaps = 0;
  std::set<std::uint32_t> referencedMaps;  // 1-based reflection map numbers in use
  std::uint64_t droppedReferences = 0;     // map and program references set to 0
  std::vector<std::uint32_t> bitmapLayers;   // per layer the 1-based bitmap record, 0 for none; empty without bitmaps
  std::vector<std::uint32_t> bitmapRecords;  // 12 words per reflection bitmap record
  bool textureService = false;               // the texture service serves the bitmaps' pixels
  std::uint64_t adapterDedicated = 0;        // the adapter's dedicated memory, 0 without one
};
