#include "scene/asset.h"

#include "platform/clock.h"
#include "platform/text.h"
#include "scene/asset_load_options.h"
#include "scene/asset_timing.h"
#include "scene/load_stage.h"
#include "scene/material_faces.h"
#include "scene/scene_capacity.h"
#include "scene/scene_log.h"

struct Asset::StreamTables {};

Asset::Asset(const std::filesystem::path& scenePath) { load(scenePath, nullptr); }

void degradePayload(Asset& asset, const std::filesystem::path& file, const std::string& consequence,
                    const std::string& reason) {
  std::string text = file.filename().string() + ": " + consequence;
  if (!reason.empty()) text += " (" + reason + ")";
  scene_log::line("SCENE PAYLOAD DEGRADED " + text);
  asset.notices.push_back(text);
}

void Asset::load(const std::filesystem::path& scenePath, const StreamTables* /*tables*/) {
  auto mark = platform::steadyNow();
  assetTimingEnabled();
  const AssetLoadOptions options = assetLoadOptionsFromEnvironment();

  // Geometry, with the capacity verdict between the header pass and the payload.
  SceneGeometry geometry;
  readSceneFile(
      scenePath, geometry,
      [this](const SceneCounts& counts) {
        const MemoryNeed need = estimateSceneMemory(counts);
        const MachineCapacity machine = machineCapacity();
        const CapacityVerdict verdict = capacityVerdict(counts, need, machine);
        scene_log::line(capacityLine(counts, need, machine, verdict));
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
  markAssetTiming(mark, "records");

  // Optics, emission, shadows and reflection records are not read yet.
  markAssetTiming(mark, "payloads-a");
  // Second UV channel and reflection bitmaps are not read yet.
  markAssetTiming(mark, "reflection-bitmaps");
  // Reflection maps are not read yet.
  markAssetTiming(mark, "reflection-maps");
  // BSDF records are not read yet.
  markAssetTiming(mark, "bsdf");
  // Composite records and the reflection bitmap records are not read yet.
  loadSurfaceMaps(*this, head.faceChecksum, head.layers, head.size);
  markAssetTiming(mark, "composites");
  // Texture graph, lights, shading normals and the environment are not read yet.
  markAssetTiming(mark, "texgraph+");
  // Caustics modes are not read yet.

  scene_log::line("Meshes=" + platform::formatUInt(meshes.size()) + " instances=" + platform::formatUInt(instances.size()) +
                  " unique triangles=" + platform::formatUInt(faceColours.size()));
  markAssetTiming(mark, "rest");
}
