/*
 * Builds an Asset in its constructor by running the loading steps in one fixed sequence. Geometry
 * comes first, then the material cache, whose head fills a SceneLoadState that most of the later
 * steps receive along with the asset. Those steps patch the layer records and append to shared
 * arrays, so their order matters. degradePayload is the common way to report a companion file that
 * was given up while the load goes on.
 */
#include "scene/asset.h"

#include "platform/clock.h"
#include "platform/text.h"
#include "scene/asset_load_options.h"
#include "scene/asset_timing.h"
#include "scene/extension_records.h"
#include "scene/layer_records.h"
#include "scene/reflection_payloads.h"
#include "scene/load_stage.h"
#include "scene/material_faces.h"
#include "scene/scene_capacity.h"
#include "scene/scene_companions.h"
#include "scene/scene_load_state.h"
#include "scene/scene_log.h"

struct Asset::StreamTables {};

Asset::Asset(const std::filesystem::path& scenePath, const AdapterMemory& adapter) { load(scenePath, adapter, nullptr); }

void degradePayload(Asset& asset, const std::filesystem::path& file, const std::string& consequence,
                    const std::string& reason) {
  std::string text = file.filename().string() + ": " + consequence;
  if (!reason.empty()) text += " (" + reason + ")";
  scene_log::line("SCENE PAYLOAD DEGRADED " + text);
  // The notice is the logged text without its prefix, with the reason in brackets only when there
  // is one.
  asset.notices.push_back(text);
}

void Asset::load(const std::filesystem::path& scenePath, const AdapterMemory& adapter, const StreamTables* /*tables*/) {
  auto mark = platform::steadyNow();
  assetTimingEnabled();
  const AssetLoadOptions options = assetLoadOptionsFromEnvironment();

  // Geometry, with the capacity verdict between the header pass and the payload.
  SceneGeometry geometry;
  // The first callback gets the counts while the arrays are still unread, so a refusal comes
  // before the payload is loaded.
  readSceneFile(
      scenePath, geometry,
      [this, &adapter](const SceneCounts& counts) {
        const MemoryNeed need = estimateSceneMemory(counts);
        const MachineCapacity machine = machineCapacity(adapter);
        const CapacityVerdict verdict = capacityVerdict(counts, need, machine);
        scene_log::line(capacityLine(counts, need, machine, verdict));
        // These two verdicts end the load by exception; a spilling scene goes on and only leaves a
        // notice.
        if (verdict.code == CapacityVerdict::tooLarge || verdict.code == CapacityVerdict::overLimit)
          throw std::runtime_error(capacityMessage(counts, need, machine, verdict));
        if (verdict.code == CapacityVerdict::spills) notices.push_back(capacityMessage(counts, need, machine, verdict));
      },
      [&mark] { markAssetTiming(mark, "geometry-header"); });
  positions = std::move(geometry.positions);
  indices = std::move(geometry.indices);
  faceColours = std::move(geometry.faceColours);
  meshes = std::move(geometry.meshes);
  instances = std::move(geometry.instances);
  movingInstance = geometry.movingInstance;
  markAssetTiming(mark, "geometry");

  // Material cache, texture storage, material records and the face validation.
  folder = scenePath.parent_path();
  const MaterialCacheHead head = loadMaterialCache(*this, options.model != 1, mark);
  // The material file's stage stays for the rest of the load.
  LoadStage materialStage(folder / (preview ? "materials.preview" : "materials.bin"), stage_text::kMaterials);
  SceneLoadState state;
  // The companion readers compare their headers with this layer count and face checksum, so the
  // state must be filled before the first of them runs.
  state.layers = head.layers;
  state.layerSize = head.size;
  state.faceChecksum = head.faceChecksum;
  state.tag = materialVersion;
  state.textureService = options.textureService;
  state.adapterDedicated = adapter.dedicated;
  markAssetTiming(mark, "records");

  loadLayerRecords(*this, state);
  markAssetTiming(mark, "payloads-a");
  loadSecondUv(*this, state);
  loadReflectionBitmaps(*this, state);
  markAssetTiming(mark, "reflection-bitmaps");
  loadReflectionMaps(*this, state);
  // loadBsdfRecords derives record positions from the size of this array and empties it on
  // failure, so it has to start with nothing in it.
  extensionRecords.clear();
  markAssetTiming(mark, "reflection-maps");
  loadBsdfRecords(*this, state);
  markAssetTiming(mark, "bsdf");
  // Composite entries are appended behind the BSDF records, whose size sets their base position;
  // swapping the two steps would let a BSDF failure wipe composite entries.
  loadCompositeRecords(*this, state);
  placeReflectionBitmapRecords(*this, state);
  loadSurfaceMaps(*this, head.faceChecksum, head.layers, head.size);
  markAssetTiming(mark, "composites");
  // Sets bits in the surface settings, which must already hold four words per layer.
  loadTextureGraph(*this, state);
  loadSceneLights(*this, state);
  loadShadingNormals(*this, state);
  loadEnvironment(*this);
  markAssetTiming(mark, "texgraph+");
  loadCausticsModes(*this, state);

  scene_log::line("Meshes=" + platform::formatUInt(meshes.size()) + " instances=" + platform::formatUInt(instances.size()) +
                  " unique triangles=" + platform::formatUInt(faceColours.size()));
  markAssetTiming(mark, "rest");
}
