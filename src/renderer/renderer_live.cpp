// The live scene: the baseline captured after the scene build, objects hidden and shown by the viewer,
// the masks adaptive culling and the opaque occluder give instances, meshes rebuilt without the faces
// of hidden layers, the world box of instance ranges and the report of layers no visible mesh uses.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>

#include "gpu/adaptive_settings.h"
#include "gpu/failure.h"
#include "platform/checked_parallel.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/live_scene.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "scene/asset_timing.h"
#include "textures/texture_streamer.h"

namespace renderer_live {

constexpr std::uint32_t kLayerMask = 0xFFFFu;
constexpr std::uint32_t kMaterialWords = 28;
constexpr std::uint64_t kReserveRecords = 256;
constexpr std::uint64_t kReserveRecordLimit = 60000;
constexpr std::uint64_t kReserveExtensionWords = 4096;
constexpr std::uint64_t kExtensionUnitLimit = 4194303;  // 16-byte units an extension reference reaches
constexpr std::size_t kSpareDescriptors = 65536;
constexpr std::size_t kPatchAllAbove = 65536;
constexpr std::uint8_t kOccluderGlassMask = 0x80;
constexpr std::uint64_t kReleaseCapBytes = 0x4000000;  // 64 MiB per pass

double msSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(platform::steadyNow() - since).count();
}

// "LIVE BASELINE TIMING <step> ms=<whole ms since the mark>" with the timing switch on; the mark moves.
void baselineMark(std::chrono::steady_clock::time_point& mark, const char* step) {
  if (!assetTimingEnabled()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow() - mark).count();
  platform::writeLogLine(std::string("LIVE BASELINE TIMING ") + step +
                         " ms=" + platform::formatUInt(ns > 0 ? static_cast<std::uint64_t>(ns) / 1000000 : 0));
  mark = platform::steadyNow();
}

}  // namespace renderer_live

// --- Tables of the baseline ----------------------------------------------------------------------------

LayerFaceTable buildLayerFaceTable(const std::uint32_t* faceRecords, std::size_t words, std::uint32_t layerCount) {
  LayerFaceTable table;
  table.faceWord.assign(layerCount, 0);
  table.mixed.assign(layerCount, 0);
  table.hasFaces.assign(layerCount, 0);
  table.faceRuns.resize(layerCount);
  const std::size_t faces = words / 4;
  for (std::size_t f = 0; f < faces; ++f) {
    const std::uint32_t word = faceRecords[4 * f + 3];
    const std::uint32_t layer = word & renderer_live::kLayerMask;
    if (layer == 0 || layer >= layerCount) continue;
    if (!table.hasFaces[layer]) {
      table.hasFaces[layer] = 1;
      table.faceWord[layer] = word;
    } else if (word != table.faceWord[layer]) {
      table.mixed[layer] = 1;
    }
    std::vector<FaceRun>& runs = table.faceRuns[layer];
    const auto face = static_cast<std::uint32_t>(f);
    if (!runs.empty() && runs.back().first + runs.back().count == face) {
      ++runs.back().count;
    } else {
      runs.push_back({face, 1});
    }
  }
  return table;
}

std::vector<std::uint32_t> meshesOfFaceRanges(const LiveSceneState& live, const std::vector<FaceRun>& runs) {
  std::vector<std::uint32_t> meshes;
  const auto& starts = live.meshFaceStarts;
  for (const FaceRun& run : runs) {
    if (run.count == 0) continue;
    const std::uint64_t end = std::uint64_t{run.first} + run.count;
    // The last mesh starting at or before the run's first face, then the meshes starting inside the run.
    auto it = std::upper_bound(starts.begin(), starts.end(), run.first,
                               [](std::uint32_t face, const auto& entry) { return face < entry.first; });
    if (it != starts.begin()) --it;
    for (; it != starts.end() && it->first < end; ++it) {
      const std::uint32_t mesh = it->second;
      if (mesh >= live.liveMeshTable.size()) continue;
      const MeshRange& range = live.liveMeshTable[mesh];
      const std::uint64_t meshEnd = std::uint64_t{range.firstTriangle} + range.triangleCount;
      if (range.firstTriangle < end && run.first < meshEnd) meshes.push_back(mesh);
    }
  }
  std::sort(meshes.begin(), meshes.end());
  meshes.erase(std::unique(meshes.begin(), meshes.end()), meshes.end());
  return meshes;
}

std::vector<std::vector<std::uint32_t>> layersPerMesh(const LiveSceneState* live) {
  if (!live) return {};
  std::vector<std::vector<std::uint32_t>> perMesh(live->liveMeshTable.size());
  for (std::size_t layer = 1; layer < live->layerFaceRanges.size(); ++layer) {
    for (std::uint32_t mesh : meshesOfFaceRanges(*live, live->layerFaceRanges[layer])) {
      perMesh[mesh].push_back(static_cast<std::uint32_t>(layer));  // layers visited in order: ascending
    }
  }
  return perMesh;
}

void applyLiveReserve(std::vector<std::uint32_t>& materialWords, std::vector<std::uint32_t>& textureTable,
                      bool reserveOn) {
  if (!reserveOn) return;
  const std::uint64_t records =
      (materialWords.size() + renderer_live::kMaterialWords - 1) / renderer_live::kMaterialWords;
  if (records + renderer_live::kReserveRecords >= renderer_live::kReserveRecordLimit) return;
  materialWords.resize((records + renderer_live::kReserveRecords) * renderer_live::kMaterialWords, 0);
  if ((materialWords.size() + renderer_live::kReserveExtensionWords) / 4 <= renderer_live::kExtensionUnitLimit) {
    materialWords.resize(materialWords.size() + renderer_live::kReserveExtensionWords, 0);
  }
  const std::uint64_t tableWords = (records + renderer_live::kReserveRecords) * 4;
  if (textureTable.size() < tableWords) textureTable.resize(tableWords, 0);
}

// --- The capture -----------------------------------------------------------------------------------------

void Renderer::captureLiveBaseline(const Asset& asset) {
  // 1.
  auto mark = platform::steadyNow();
  extensionLength = asset.bsdfRecordWords;

  // 2.
  auto live = std::make_shared<LiveSceneState>();
  live->materialBaseline.reserve(asset.layerRecords.size() * renderer_live::kMaterialWords +
                                 asset.extensionRecords.size());
  for (const LayerRecord& record : asset.layerRecords)
    live->materialBaseline.insert(live->materialBaseline.end(), record.words,
                                  record.words + renderer_live::kMaterialWords);
  live->materialBaseline.insert(live->materialBaseline.end(), asset.extensionRecords.begin(),
                                asset.extensionRecords.end());

  // 3. Layers.
  LayerFaceTable layers = buildLayerFaceTable(asset.faceRecords.data(), asset.faceRecords.size(),
                                              static_cast<std::uint32_t>(asset.layerRecords.size()));
  live->layerFaceWord = std::move(layers.faceWord);
  live->layerMixed = std::move(layers.mixed);
  live->layerHasFaces = std::move(layers.hasFaces);
  live->layerFaceRanges = std::move(layers.faceRuns);
  renderer_live::baselineMark(mark, "layers");

  // 4. The live reserve.
  const std::optional<std::string> reserve = platform::environmentValue("HALVANE_LIVE_RESERVE");
  std::vector<std::uint32_t> reservedTable = sceneBuffers_.baseTextureTable();
  applyLiveReserve(live->materialBaseline, reservedTable, !(reserve && *reserve == "0"));
  sceneBuffers_.reserveTextureTable(reservedTable.size());

  // 5. Instances: masks, meshes and the instances of every mesh (a counting sort).
  const std::size_t n = instanceDescs.size();
  const std::size_t meshes = asset.meshes.size();
  live->instanceBaseMask.resize(n);
  for (std::size_t i = 0; i < n; ++i) live->instanceBaseMask[i] = static_cast<std::uint8_t>(instanceDescs[i].InstanceMask);
  live->liveMeshTable = asset.meshes;
  live->instanceMesh.resize(asset.instances.size());
  for (std::size_t i = 0; i < asset.instances.size(); ++i)
    live->instanceMesh[i] = asset.instances[i].instanceIdAndMask & 0xFFFFFFu;
  live->meshInstanceStart.assign(meshes + 1, 0);
  for (std::size_t i = 0; i < n && i < live->instanceMesh.size(); ++i) {
    const std::uint32_t mesh = live->instanceMesh[i];
    if (mesh < meshes) ++live->meshInstanceStart[mesh + 1];
  }
  std::partial_sum(live->meshInstanceStart.begin(), live->meshInstanceStart.end(), live->meshInstanceStart.begin());
  live->meshInstances.resize(live->meshInstanceStart.back());
  {
    std::vector<std::uint32_t> next(live->meshInstanceStart.begin(), live->meshInstanceStart.end() - 1);
    for (std::size_t i = 0; i < n && i < live->instanceMesh.size(); ++i) {
      const std::uint32_t mesh = live->instanceMesh[i];
      if (mesh < meshes) live->meshInstances[next[mesh]++] = static_cast<std::uint32_t>(i);
    }
  }
  renderer_live::baselineMark(mark, "instances");

  // 6. Meshes with faces that need any-hit shading; the sorted face starts; room for more descriptors.
  live->meshHasAnyHit.assign(meshes, 0);
  live->meshFaceStarts.reserve(meshes);
  for (std::size_t m = 0; m < meshes; ++m) {
    if (asset.meshes[m].triangleCount != 0)
      live->meshFaceStarts.emplace_back(asset.meshes[m].firstTriangle, static_cast<std::uint32_t>(m));
  }
  {
    const std::span<const std::uint32_t> faces(asset.faceRecords);
    const std::span<const std::uint32_t> colours(asset.faceColours.data(), asset.faceColours.size());
    std::uint8_t* anyHit = live->meshHasAnyHit.data();
    const MeshRange* ranges = asset.meshes.data();
    const FaceCutouts& cutouts = asset.faceCutouts;
    platform::parallelFor(std::uint32_t{0}, static_cast<std::uint32_t>(meshes), [&](std::uint32_t m) {
      const std::uint64_t first = ranges[m].firstTriangle;
      if (cutouts.anyCuts(faces, colours, first, first + ranges[m].triangleCount)) anyHit[m] = 1;
    });
  }
  std::sort(live->meshFaceStarts.begin(), live->meshFaceStarts.end());
  instanceDescs.reserve(n + renderer_live::kSpareDescriptors);
  renderer_live::baselineMark(mark, "alpha+reserve");

  // 7.
  liveScene = std::move(live);
  makeStaticUpdatable();
  renderer_live::baselineMark(mark, "static-tlas");
}

bool Renderer::liveSceneReady() const { return liveScene && accelerationScenes.staticUpdatable(); }

// --- Visibility ------------------------------------------------------------------------------------------

void Renderer::setViewerVisibility(const std::vector<std::uint64_t>& ranges, bool hidden) {
  // 1.
  if (!liveScene || !accelerationScenes.staticUpdatable()) {
    throw std::runtime_error("Object visibility needs a live session (the viewer was started with --offline)");
  }
  const auto start = platform::steadyNow();
  // 2.
  const std::size_t count = instanceDescs.size();
  std::vector<std::uint8_t>& viewerHidden = liveScene->viewerHidden;
  if (viewerHidden.size() < count) viewerHidden.resize(count, 0);
  // 3.
  const std::uint8_t want = hidden ? 1 : 0;
  std::vector<std::uint32_t> changed;
  std::uint8_t dependents = 0;
  for (const std::uint64_t range : ranges) {
    const std::uint64_t first = range & 0xFFFFFFFFu;
    const std::uint64_t end = std::min<std::uint64_t>(first + (range >> 32), count);
    for (std::uint64_t i = first; i < end; ++i) {
      if (viewerHidden[i] == want) continue;
      viewerHidden[i] = want;
      changed.push_back(static_cast<std::uint32_t>(i));
      if (i < instanceFlags.size()) dependents |= instanceFlags[i];
    }
  }
  // 4.
  if (changed.empty()) return;
  // 5.
  updateVisibilityMasks(changed);
  refreshLiveDependents(dependents, true);
  // 6.
  platform::writeLogLine(std::string("VIEWER VISIBILITY hidden=") + (hidden ? "1" : "0") +
                         " instances=" + platform::formatUInt(changed.size()) + " refused=0 glass_shadow=" +
                         ((dependents & 1) ? "1" : "0") + " emitters=" + ((dependents & 2) ? "1" : "0") +
                         " ms=" + platform::formatFixed(renderer_live::msSince(start), 2));
}

bool Renderer::hiddenInstanceCulling() const {
  return traceSizeGovernor_.hidesInactive() && accelerationScenes.staticUpdatable();
}

void Renderer::updateVisibilityMasks(const std::vector<std::uint32_t>& instances) {
  const std::size_t count = instanceDescs.size();
  // 1.
  AccelerationScenes& scenes = accelerationScenes;
  const bool culling = hiddenInstanceCulling();
  const bool patchAll = instances.size() > renderer_live::kPatchAllAbove;
  const LiveSceneState* live = liveScene.get();
  bool dynamicChanged = false;
  // 2.
  for (const std::uint32_t p : instances) {
    if (p >= count) continue;
    std::uint8_t mask = 0xFF;
    if (live && p < live->viewerHidden.size() && live->viewerHidden[p]) {
      mask = 0;
    } else if (live && p < live->instanceBaseMask.size()) {
      mask = live->instanceBaseMask[p];
    }
    instanceDescs[p].InstanceMask = mask;
    if (p < scenes.staticInstanceCount()) scenes.setInstanceHidden(p, mask == 0 && culling);
    if (scenes.isDynamic(p)) {
      if (scenes.setDynamicMask(p, mask)) dynamicChanged = true;
    } else if (!patchAll) {
      scenes.markStaticDirty(p);
    }
  }
  // 3.
  if (patchAll) scenes.patchAllStatic();
  // 4.
  if (dynamicChanged) writeDynamicDescriptors();
  // 5.
  visibilityChanged = true;
  accumulation_.dropHistory();
  frameCameraState_.dropPreviousMatrix();
  viewportDenoiser_->requestHistoryReset();
}

std::uint32_t Renderer::updateOccluderMasks() {
  const auto start = platform::steadyNow();
  std::vector<std::uint32_t> changed;
  for (const auto& [p, blas] : shadowScenes.shadowGlassInstances()) {
    if (p >= instanceDescs.size()) continue;
    const std::uint8_t mask = instanceDescs[p].InstanceMask != 0 ? renderer_live::kOccluderGlassMask : 0;
    if (instanceDescs[p].InstanceMask == mask) continue;
    instanceDescs[p].InstanceMask = mask;
    changed.push_back(p);
    accelerationScenes.setDynamicMask(p, mask);
  }
  if (!changed.empty()) rebuildTopLevel(accelerationScenes.dynamicInstances(), accelerationScenes.dynamicDescs());
  platform::writeLogLine("OPAQUE OCCLUDER masks glass_instances=" + platform::formatUInt(shadowScenes.shadowGlassInstances().size()) +
                         " changed=" + platform::formatUInt(changed.size()) +
                         " ms=" + platform::formatGeneral(renderer_live::msSince(start)));
  return static_cast<std::uint32_t>(changed.size());
}

// --- Live meshes -------------------------------------------------------------------------------------------

void Renderer::rebuildLiveMeshes(const std::vector<std::uint32_t>& meshes) {
  if (!liveScene) return;
  LiveSceneState& live = *liveScene;
  AccelerationScenes& scenes = accelerationScenes;
  const FaceCutouts& faceCutouts = scenes.faceCutouts();
  // The bytes of a buffer range, read back through the readback heap.
  const auto readBack = [](Renderer& r, ID3D12Resource* buffer, std::uint64_t offset, std::uint64_t bytes) {
    ComPtr<ID3D12Resource> readback;
    r.createBuffer(readback, bytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false,
                   "live mesh readback");
    r.resetCommandList();
    r.transitionResource(buffer, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
    r.commandList->CopyBufferRegion(readback.Get(), 0, buffer, offset, bytes);
    r.transitionResource(buffer, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    r.submitAndWait();
    void* mapped = nullptr;
    throwIfFailed(readback->Map(0, nullptr, &mapped), "Live mesh readback");
    std::vector<std::uint32_t> words(bytes / 4);
    if (!words.empty()) std::memcpy(words.data(), mapped, words.size() * 4);
    const D3D12_RANGE nothingWritten{0, 0};
    readback->Unmap(0, &nothingWritten);
    return words;
  };

  using Geometry = SceneBuffers::Geometry;
  const SceneBuffers& scene = sceneBuffers_;
  bool changed = false;
  for (const std::uint32_t m : meshes) {
    // 1.
    if (m >= live.liveMeshTable.size()) continue;
    const MeshRange r = live.liveMeshTable[m];
    if (r.triangleCount == 0) continue;
    // 2.
    const std::vector<std::uint32_t> faces = readBack(*this, scene.geometry(Geometry::faceRecords).Get(),
                                                      std::uint64_t{r.firstTriangle} * 16, std::uint64_t{r.triangleCount} * 16);
    std::vector<std::uint32_t> hiddenFaces;
    bool colourNeeded = false;
    for (std::uint32_t j = 0; j < r.triangleCount; ++j) {
      const std::uint32_t word = faces[4 * j + 3];
      if (live.hiddenLayers.count(word & renderer_live::kLayerMask)) hiddenFaces.push_back(j);
      if (faceCutouts.needsColour(word)) colourNeeded = true;
    }
    // Faces whose layer has no texture cut by their colour's alpha, which only the device keeps now.
    ID3D12Resource* faceColours = scene.geometry(Geometry::faceColours).Get();
    const std::vector<std::uint32_t> colours =
        colourNeeded && faceColours
            ? readBack(*this, faceColours, std::uint64_t{r.firstTriangle} * 4, std::uint64_t{r.triangleCount} * 4)
            : std::vector<std::uint32_t>();
    const bool anyHit = faceCutouts.anyCuts(faces, colours, 0, r.triangleCount);
    const bool builtAnyHit = m < live.meshHasAnyHit.size() && live.meshHasAnyHit[m];
    // 3. Nothing hidden and the any-hit state as built: the built structure comes back.
    if (hiddenFaces.empty() && anyHit == builtAnyHit) {
      const auto saved = live.savedBlas.find(m);
      if (saved == live.savedBlas.end()) continue;
      pendingReleases.push_back(ComPtr<IUnknown>(scenes.replaceBottomLevel(m, saved->second).Get()));
      live.savedBlas.erase(saved);
    } else {
      // 4. A structure of the mesh's own.
      ComPtr<ID3D12Resource> indices;
      D3D12_GPU_VIRTUAL_ADDRESS indexAddress =
          scene.geometry(Geometry::indices)->GetGPUVirtualAddress() + std::uint64_t{r.firstTriangle} * 12;
      if (!hiddenFaces.empty()) {
        std::vector<std::uint32_t> triangles = readBack(*this, scene.geometry(Geometry::indices).Get(),
                                                        std::uint64_t{r.firstTriangle} * 12,
                                                        std::uint64_t{r.triangleCount} * 12);
        for (const std::uint32_t j : hiddenFaces) std::fill_n(triangles.begin() + 3 * j, 3, 0u);
        resetCommandList();
        uploadViaStaging(indices, triangles.data(), triangles.size() * 4, "live BLAS indices (hidden layers)");
        submitAndWait();
        releaseComVector(uploadStaging);
        indexAddress = indices->GetGPUVirtualAddress();
      }
      D3D12_RAYTRACING_GEOMETRY_DESC geometry{};
      geometry.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
      geometry.Flags = anyHit ? D3D12_RAYTRACING_GEOMETRY_FLAG_NONE : D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE;
      geometry.Triangles.Transform3x4 = 0;
      geometry.Triangles.IndexFormat = DXGI_FORMAT_R32_UINT;
      geometry.Triangles.IndexCount = 3 * r.triangleCount;
      geometry.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
      geometry.Triangles.VertexCount = r.vertexCount;
      geometry.Triangles.IndexBuffer = indexAddress;
      geometry.Triangles.VertexBuffer.StartAddress =
          scene.geometry(Geometry::positions)->GetGPUVirtualAddress() + std::uint64_t{r.firstVertex} * 12;
      geometry.Triangles.VertexBuffer.StrideInBytes = 12;
      D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS inputs{};
      inputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL;
      inputs.Flags = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE;
      inputs.NumDescs = 1;
      inputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
      inputs.pGeometryDescs = &geometry;
      ComPtr<ID3D12Device5> device5;
      throwIfFailed(device->QueryInterface(IID_PPV_ARGS(device5.GetAddressOf())), "Ray-tracing device");
      D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO info{};
      device5->GetRaytracingAccelerationStructurePrebuildInfo(&inputs, &info);
      const std::string name = "live BLAS mesh " + platform::formatUInt(m);
      ComPtr<ID3D12Resource> result, scratch;
      createBuffer(result, info.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
                   D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, name.c_str());
      createBuffer(scratch, info.ScratchDataSizeInBytes, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                   true, (name + " scratch").c_str());
      resetCommandList();
      ComPtr<ID3D12GraphicsCommandList4> list4;
      throwIfFailed(commandList->QueryInterface(IID_PPV_ARGS(list4.GetAddressOf())), "Ray-tracing command list");
      D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_DESC desc{};
      desc.DestAccelerationStructureData = result->GetGPUVirtualAddress();
      desc.Inputs = inputs;
      desc.ScratchAccelerationStructureData = scratch->GetGPUVirtualAddress();
      list4->BuildRaytracingAccelerationStructure(&desc, 0, nullptr);
      uavBarrier(result.Get());
      submitAndWait();
      ComPtr<ID3D12Resource> previous = scenes.replaceBottomLevel(m, std::move(result));
      if (!live.savedBlas.count(m)) {
        live.savedBlas.emplace(m, std::move(previous));
      } else {
        pendingReleases.push_back(ComPtr<IUnknown>(previous.Get()));
      }
    }
    // 5. Every instance of the mesh points at its current structure.
    ID3D12Resource* blas = scenes.bottomLevel(m);
    const D3D12_GPU_VIRTUAL_ADDRESS address = blas ? blas->GetGPUVirtualAddress() : 0;
    for (std::uint32_t k = live.meshInstanceStart[m]; k < live.meshInstanceStart[m + 1]; ++k) {
      const std::uint32_t i = live.meshInstances[k];
      instanceDescs[i].AccelerationStructure = address;
      scenes.setDynamicBottomLevel(i, address);
      markStaticInstanceDirty(i);
    }
    changed = true;
  }
  if (!changed) return;
  if (!scenes.staticUpdatable()) {
    rebuildTopLevel(scenes.dynamicInstances(), scenes.dynamicDescs());
  } else {
    writeDynamicDescriptors();
  }
  if (!shadowScenes.occluderRestInstances().empty()) rebuildShadowGlassScene();
}

// --- Bounds ------------------------------------------------------------------------------------------------

bool Renderer::instanceBounds(const std::vector<InstanceRange>& ranges, bool visibleOnly,
                              std::array<float, 3>& minimum, std::array<float, 3>& maximum) const {
  // 1.
  std::array<float, 3> lo{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
  std::array<float, 3> hi{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
  const auto ordered = [](const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return b[0] >= a[0] && b[1] >= a[1] && b[2] >= a[2];
  };
  // 2.
  const std::uint64_t limit = std::min<std::uint64_t>(instanceMeshIndices.size(), instanceDescs.size());
  for (const InstanceRange& range : ranges) {
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{range.first} + range.second, limit);
    for (std::uint64_t i = range.first; i < end; ++i) {
      const D3D12_RAYTRACING_INSTANCE_DESC d = instanceDesc(static_cast<std::uint32_t>(i));
      if (visibleOnly && instanceDescs[i].InstanceMask == 0) continue;
      const std::uint32_t mesh = instanceMeshIndices[i];
      if (mesh >= meshBoxes.size()) continue;
      const SceneBox& box = meshBoxes[mesh];
      if (!ordered(box.minimum, box.maximum)) continue;
      const float* t = &d.Transform[0][0];
      std::array<float, 3> boxLo, boxHi;
      for (int a = 0; a < 3; ++a) {
        float centre = t[4 * a + 3];
        float extent = 0.0f;
        for (int k = 0; k < 3; ++k) {
          const float c = 0.5f * (box.minimum[k] + box.maximum[k]);
          const float e = 0.5f * (box.maximum[k] - box.minimum[k]);
          centre += t[4 * a + k] * c;
          extent += std::fabs(t[4 * a + k]) * e;
        }
        boxLo[a] = centre - extent;
        boxHi[a] = centre + extent;
      }
      if (!ordered(boxLo, boxHi)) continue;
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], boxLo[a]);
        hi[a] = std::max(hi[a], boxHi[a]);
      }
    }
  }
  // 3.
  if (!ordered(lo, hi)) return false;
  minimum = lo;
  maximum = hi;
  return true;
}

// --- Unused textures -----------------------------------------------------------------------------------

void Renderer::reportUnusedTextures() {
  // 1.
  visibilityChanged = false;
  // 2.
  const double releaseMs = releaseIdleSeconds();
  texture_streaming::Streamer* const textureStreamer = sceneTextures_.streamer();
  if (!liveScene || !traceSizeGovernor_.hidesInactive() || !(releaseMs > 0.0)) {
    if (textureStreamer) textureStreamer->setUnusedLayers({});
    return;
  }
  const LiveSceneState& live = *liveScene;
  // 3.
  if (textureStreamer) {
    textureStreamer->unusedDelayMs = releaseMs;
    textureStreamer->releaseCapBytes = renderer_live::kReleaseCapBytes;
  }
  // 4.
  if (layersPerMeshCache.size() != live.liveMeshTable.size()) layersPerMeshCache = layersPerMesh(&live);
  // 5.
  std::vector<std::uint8_t> unused(live.layerFaceRanges.size(), 0);
  for (std::size_t layer = 1; layer < unused.size(); ++layer) unused[layer] = live.layerFaceRanges[layer].empty() ? 0 : 1;
  // 6.
  std::vector<std::uint8_t> visible(layersPerMeshCache.size(), 0);
  const std::size_t instances = std::min(instanceDescs.size(), live.instanceMesh.size());
  for (std::size_t i = 0; i < instances; ++i) {
    const std::uint32_t mesh = live.instanceMesh[i];
    if (instanceDescs[i].InstanceMask != 0 && mesh < visible.size()) visible[mesh] = 1;
  }
  // 7.
  std::uint64_t visibleMeshes = 0;
  for (std::size_t mesh = 0; mesh < visible.size(); ++mesh) {
    if (!visible[mesh]) continue;
    ++visibleMeshes;
    for (const std::uint32_t layer : layersPerMeshCache[mesh]) {
      if (layer < unused.size()) unused[layer] = 0;
    }
  }
  // 8.
  if (textureStreamer) textureStreamer->setUnusedLayers(unused);
  // 9.
  const auto u = static_cast<std::uint32_t>(std::count(unused.begin(), unused.end(), std::uint8_t{1}));
  std::uint64_t hidden = 0;
  const std::size_t meshes = std::min(live.liveMeshTable.size(), visible.size());
  for (std::size_t mesh = 0; mesh < meshes; ++mesh) {
    if (visible[mesh]) continue;
    hidden += std::uint64_t{live.liveMeshTable[mesh].triangleCount} * 44 +
              std::uint64_t{live.liveMeshTable[mesh].vertexCount} * 12;
  }
  // 10.
  if (u == lastUnusedLayerCount && hidden == lastHiddenGeometryBytes) return;
  lastUnusedLayerCount = u;
  lastHiddenGeometryBytes = hidden;
  platform::writeLogLine("TEXTURE UNUSED layers=" + platform::formatUInt(u) + " of=" + platform::formatUInt(unused.size()) +
                         " visible_meshes=" + platform::formatUInt(visibleMeshes) +
                         " of_meshes=" + platform::formatUInt(visible.size()) +
                         " streamed=" + (textureStreamer ? "1" : "0") +
                         " hidden_geometry_mb=" + platform::formatUInt(hidden >> 20));
}
