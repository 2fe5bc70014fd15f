#pragma once

// The in-memory scene of one load: the geometry of scene.olr and every companion file of the
// prepared scene folder, read in a fixed order on the calling thread and checked before use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scene/adapter_memory.h"
#include "scene/scene_array.h"

#include "scene/face_cutouts.h"
#include "scene/light_record.h"
#include "scene/layer_record.h"
#include "scene/material_records.h"
#include "scene/reflection_bitmap.h"
#include "scene/scene_geometry.h"
#include "scene/texture_bc.h"

struct LightProfileRecord {
  float values[24];
};
static_assert(sizeof(LightProfileRecord) == 96);

// Opaque state that the scene build and the live edits may attach; the loader leaves it empty.
struct AssetAttachment;

struct Asset {
  SceneArray<Float3> positions;
  SceneArray<std::uint32_t> indices;
  SceneArray<std::uint32_t> faceColours;
  std::vector<std::uint32_t> faceRecords;
  // Which textured faces are alpha cut-outs, decided per layer from the texture storage at load.
  FaceCutouts faceCutouts;
  std::vector<std::uint32_t> albedoTexels;
  std::vector<std::uint32_t> shadingNormals;
  std::vector<std::uint32_t> surfaceTexels;
  std::vector<std::uint32_t> surfaceSettings;
  std::vector<std::uint32_t> environmentAlias;
  std::vector<float> environmentTexels;
  std::vector<LayerRecord> layerRecords;
  std::vector<std::uint32_t> extensionRecords;
  std::uint64_t bsdfRecordWords = 0;
  std::vector<std::uint16_t> reflectionMapTexels;
  std::uint32_t reflectionMapSize = 1;
  std::uint32_t reflectionMapCount = 1;
  std::vector<ReflectionBitmap> reflectionBitmaps;
  std::vector<std::uint32_t> uv2MeshOffsets;
  std::vector<std::uint32_t> uv2Data;
  std::shared_ptr<AssetAttachment> buildAttachment;
  std::shared_ptr<AssetAttachment> liveAttachment;
  std::vector<std::string> notices;
  std::vector<LightRecord> lights;
  std::vector<LightProfileRecord> lightProfiles;
  std::vector<std::uint8_t> causticsModes;
  std::vector<std::uint32_t> lightLinks;
  std::int32_t hasEnvironmentImportance = 0;
  std::uint32_t materialVersion = 1;
  std::vector<MeshRange> meshes;
  std::vector<InstanceRecord> instances;
  std::uint32_t movingInstance = 0;
  std::shared_ptr<texture_bc::CacheFile> textureCache;
  std::uint32_t layerSize = 0;
  std::uint32_t layerCount = 0;
  bool surfacePayloadDeferred = false;
  bool bcOnly = false;
  std::shared_ptr<const material_records::Container> records;
  bool recordsOnly = false;
  bool preview = false;
  std::uint32_t previewEmissionSlots = 0;
  std::filesystem::path folder;

  // An alternative source of the material head and face table; never passed by this program.
  struct StreamTables;

  // adapter: the memory figures of the adapter the scene will be drawn on (all 0: none), which the
  // capacity verdict and the reflection budgets weigh.
  explicit Asset(const std::filesystem::path& scenePath, const AdapterMemory& adapter = {});

 private:
  void load(const std::filesystem::path& scenePath, const AdapterMemory& adapter, const StreamTables* tables);
};

// Logs "SCENE PAYLOAD DEGRADED <file>: <consequence> (<reason>)" and records the notice.
void degradePayload(Asset& asset, const std::filesystem::path& file, const std::string& consequence,
                    const std::string& reason);
