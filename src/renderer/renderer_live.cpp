// The live scene: the baseline captured after the scene build, objects hidden and shown by the viewer,
// the masks adaptive culling and the opaque occluder give instances, meshes rebuilt without the faces
// of hidden layers, the world box of instance ranges and the report of layers no visible mesh uses;
// the material overrides (every list starts again from the scene as built: the working texture table
// and material records are recomputed and installed only when they differ, for the frame to upload; the
// face records of the live scene change on the GPU at once, and layers made invisible leave their
// meshes' structures); the section cuts (the clipper list and the extra clipper, the restart when the
// effective list changes, the clip kernels and the clip log lines); and the frame's world offset, moving
// the reference instance, then the top-level updates of the live edits.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "gpu/adaptive_settings.h"
#include "gpu/failure.h"
#include "platform/checked_parallel.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/clip_constants.h"
#include "renderer/frame_decisions.h"
#include "renderer/live_scene.h"
#include "renderer/material_override_edits.h"
#include "renderer/renderer.h"
#include "renderer/scene_features.h"
#include "scene/asset.h"
#include "scene/asset_timing.h"
#include "textures/texture_streamer.h"

namespace {
namespace renderer_live_local {

// A face record is four words. The low 16 bits of its last word give the layer, and the bits above
// them carry flags such as metal and transparent.
constexpr std::uint32_t kLayerMask = 0xFFFFu;
// Words in one layer record, 112 bytes. Record u starts at word 28 * u of the material array, and
// the extension blocks follow in the same array.
constexpr std::uint32_t kMaterialWords = 28;
constexpr std::uint64_t kReserveRecords = 256;
constexpr std::uint64_t kReserveRecordLimit = 60000;
constexpr std::uint64_t kReserveExtensionWords = 4096;
constexpr std::uint64_t kExtensionUnitLimit = 4194303;  // 16-byte units an extension reference reaches
constexpr std::size_t kSpareDescriptors = 65536;
// Up to and including 65536 changed instances are marked dirty one by one. From 65537 on, the
// whole static descriptor array is patched instead.
constexpr std::size_t kPatchAllAbove = 65536;
// Mask given to visible glass instances of the opaque occluder. It leaves a single bit set, so
// just the rays whose instance mask includes bit 7 can meet them.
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
  // The clock is read again after the log line is written, so the time spent logging is not
  // charged to the next step.
  mark = platform::steadyNow();
}

}  // namespace renderer_live_local
}  // namespace

// --- Tables of the baseline ----------------------------------------------------------------------------

LayerFaceTable buildLayerFaceTable(const std::uint32_t* faceRecords, std::size_t words, std::uint32_t layerCount) {
  // One pass over the face records gathers, for each layer, its first face word, whether its faces
  // disagree on that word, and its faces as runs of consecutive indices. Faces with layers 5, 5,
  // 7, 5 give layer 5 the runs {0,2} and {3,1} and layer 7 the run {2,1}.
  LayerFaceTable table;
  table.faceWord.assign(layerCount, 0);
  table.mixed.assign(layerCount, 0);
  table.hasFaces.assign(layerCount, 0);
  table.faceRuns.resize(layerCount);
  const std::size_t faces = words / 4;
  for (std::size_t f = 0; f < faces; ++f) {
    const std::uint32_t word = faceRecords[4 * f + 3];
    const std::uint32_t layer = word & renderer_live_local::kLayerMask;
    // Layer 0 is never recorded, and a layer number past the table is dropped, so the arrays below
    // can be indexed without further checks.
    if (layer == 0 || layer >= layerCount) continue;
    if (!table.hasFaces[layer]) {
      table.hasFaces[layer] = 1;
      table.faceWord[layer] = word;
    } else if (word != table.faceWord[layer]) {
      // A mixed layer has no single face word that stands for all its faces. layerGeometryEditable
      // therefore refuses metal edits on it.
      table.mixed[layer] = 1;
    }
    std::vector<FaceRun>& runs = table.faceRuns[layer];
    const auto face = static_cast<std::uint32_t>(f);
    // Faces come in ascending order, so extending the last run is enough to keep the runs sorted,
    // disjoint and as long as possible.
    if (!runs.empty() && runs.back().first + runs.back().count == face) {
      ++runs.back().count;
    } else {
      runs.push_back({face, 1});
    }
  }
  return table;
}

// Finds the meshes that own at least one face of the runs, by binary search in the sorted face
// starts. With meshes starting at 0, 100 and 250, the run {120,200} ends at 320: the search lands
// on 250, steps back to 100, and both meshes are tested. The result is sorted and free of
// duplicates, even when several runs touch one mesh.
std::vector<std::uint32_t> meshesOfFaceRanges(const LiveSceneState& live, const std::vector<FaceRun>& runs) {
  std::vector<std::uint32_t> meshes;
  const auto& starts = live.meshFaceStarts;
  for (const FaceRun& run : runs) {
    if (run.count == 0) continue;
    // The sum is taken in 64 bits because first plus count could wrap in 32 bits, and the run
    // would then seem to end before it starts.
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
      // The mesh reached by stepping back may end before the run begins, so both intervals are
      // compared. Without this test a mesh with no face in the run would be returned.
      if (range.firstTriangle < end && run.first < meshEnd) meshes.push_back(mesh);
    }
  }
  std::sort(meshes.begin(), meshes.end());
  meshes.erase(std::unique(meshes.begin(), meshes.end()), meshes.end());
  return meshes;
}

// Inverts the layer runs into a list of layers for each mesh. It starts at layer 1, since layer 0
// has no recorded faces, and returns an empty table when there is no live scene.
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

// Appends zeroed room behind the material words and the texture table, so that live edits can add
// records and extension blocks. The present words keep their positions, which matters because
// extension references are offsets into this same array.
void applyLiveReserve(std::vector<std::uint32_t>& materialWords, std::vector<std::uint32_t>& textureTable,
                      bool reserveOn) {
  if (!reserveOn) return;
  // The count covers layer records and extension words together, rounded up to whole records. 480
  // words give 18 records, so the array grows to (18 + 256) * 28 = 7672 words and the texture
  // table to at least 274 * 4 = 1096.
  const std::uint64_t records =
      (materialWords.size() + renderer_live_local::kMaterialWords - 1) / renderer_live_local::kMaterialWords;
  // Near the record limit no reserve is added at all: 59743 records still get one, 59744 do not.
  if (records + renderer_live_local::kReserveRecords >= renderer_live_local::kReserveRecordLimit) return;
  materialWords.resize((records + renderer_live_local::kReserveRecords) * renderer_live_local::kMaterialWords, 0);
  // An extension reference counts units of four words, and its unit number has to fit in the 22
  // bits above bit 10 of record word 24. The extension room is added only if its end is still
  // within that reach.
  if ((materialWords.size() + renderer_live_local::kReserveExtensionWords) / 4 <= renderer_live_local::kExtensionUnitLimit) {
    materialWords.resize(materialWords.size() + renderer_live_local::kReserveExtensionWords, 0);
  }
  const std::uint64_t tableWords = (records + renderer_live_local::kReserveRecords) * 4;
  if (textureTable.size() < tableWords) textureTable.resize(tableWords, 0);
}

// --- The capture -----------------------------------------------------------------------------------------

void Renderer::captureLiveBaseline(const Asset& asset) {
  // 1.
  auto mark = platform::steadyNow();
  sceneInstances.setExtensionLength(asset.bsdfRecordWords);

  // 2.
  auto live = std::make_shared<LiveSceneState>();
  // The baseline is the layer records followed directly by the extension records. This order must
  // hold, because an extension reference in a record is counted from the start of the whole array.
  live->materialBaseline.reserve(asset.layerRecords.size() * renderer_live_local::kMaterialWords +
                                 asset.extensionRecords.size());
  for (const LayerRecord& record : asset.layerRecords)
    live->materialBaseline.insert(live->materialBaseline.end(), record.words,
                                  record.words + renderer_live_local::kMaterialWords);
  live->materialBaseline.insert(live->materialBaseline.end(), asset.extensionRecords.begin(),
                                asset.extensionRecords.end());

  // 3. Layers.
  LayerFaceTable layers = buildLayerFaceTable(asset.faceRecords.data(), asset.faceRecords.size(),
                                              static_cast<std::uint32_t>(asset.layerRecords.size()));
  live->layerFaceWord = std::move(layers.faceWord);
  live->layerMixed = std::move(layers.mixed);
  live->layerHasFaces = std::move(layers.hasFaces);
  live->layerFaceRanges = std::move(layers.faceRuns);
  renderer_live_local::baselineMark(mark, "layers");

  // 4. The live reserve.
  const std::optional<std::string> reserve = platform::environmentValue("HALVANE_LIVE_RESERVE");
  std::vector<std::uint32_t> reservedTable = sceneBuffers_.baseTextureTable();
  // Only the exact value "0" turns the reserve off; an unset variable or another value keeps it
  // on. Of reservedTable just the size is used afterwards, to reserve room in the scene's own
  // texture table.
  applyLiveReserve(live->materialBaseline, reservedTable, !(reserve && *reserve == "0"));
  sceneBuffers_.reserveTextureTable(reservedTable.size());

  // 5. Instances: masks, meshes and the instances of every mesh (a counting sort).
  const std::size_t n = sceneInstances.count();
  const std::size_t meshes = asset.meshes.size();
  live->instanceBaseMask.resize(n);
  for (std::size_t i = 0; i < n; ++i) live->instanceBaseMask[i] = sceneInstances.mask(i);
  live->liveMeshTable = asset.meshes;
  live->instanceMesh.resize(asset.instances.size());
  // The low 24 bits of the packed word hold the mesh index here; the mask in the upper eight bits
  // is cut off.
  for (std::size_t i = 0; i < asset.instances.size(); ++i)
    live->instanceMesh[i] = asset.instances[i].instanceIdAndMask & 0xFFFFFFu;
  // Counting sort into one flat array, where the instances of mesh m lie from start[m] up to
  // start[m + 1]. Instances 0 to 4 using meshes 1, 0, 1, 2, 1 give the starts 0, 1, 4, 5 and the
  // list 1, 0, 2, 4, 3.
  live->meshInstanceStart.assign(meshes + 1, 0);
  for (std::size_t i = 0; i < n && i < live->instanceMesh.size(); ++i) {
    const std::uint32_t mesh = live->instanceMesh[i];
    // Counting one place ahead makes the running sum yield the start of each mesh rather than its
    // end. Instances with a mesh index outside the table are left out here and in the filling
    // loop, so both passes agree on the sizes.
    if (mesh < meshes) ++live->meshInstanceStart[mesh + 1];
  }
  std::partial_sum(live->meshInstanceStart.begin(), live->meshInstanceStart.end(), live->meshInstanceStart.begin());
  live->meshInstances.resize(live->meshInstanceStart.back());
  {
    // A separate write cursor for each mesh; the starts themselves must stay unchanged because
    // rebuildLiveMeshes reads them later.
    std::vector<std::uint32_t> next(live->meshInstanceStart.begin(), live->meshInstanceStart.end() - 1);
    for (std::size_t i = 0; i < n && i < live->instanceMesh.size(); ++i) {
      const std::uint32_t mesh = live->instanceMesh[i];
      if (mesh < meshes) live->meshInstances[next[mesh]++] = static_cast<std::uint32_t>(i);
    }
  }
  renderer_live_local::baselineMark(mark, "instances");

  // 6. Meshes with faces that need any-hit shading; the sorted face starts; room for more descriptors.
  live->meshHasAnyHit.assign(meshes, 0);
  live->meshFaceStarts.reserve(meshes);
  for (std::size_t m = 0; m < meshes; ++m) {
    // Empty meshes are left out of the face starts. An empty mesh could share its start with the
    // next one and be picked in its place by the search in meshesOfFaceRanges.
    if (asset.meshes[m].triangleCount != 0)
      live->meshFaceStarts.emplace_back(asset.meshes[m].firstTriangle, static_cast<std::uint32_t>(m));
  }
  {
    const std::span<const std::uint32_t> faces(asset.faceRecords);
    const std::span<const std::uint32_t> colours(asset.faceColours.data(), asset.faceColours.size());
    std::uint8_t* anyHit = live->meshHasAnyHit.data();
    const MeshRange* ranges = asset.meshes.data();
    const FaceCutouts& cutouts = asset.faceCutouts;
    // Each task writes just the byte of its own mesh, so the parallel loop needs no lock. This
    // relies on whole bytes; packed bits would share memory between tasks.
    platform::parallelFor(std::uint32_t{0}, static_cast<std::uint32_t>(meshes), [&](std::uint32_t m) {
      const std::uint64_t first = ranges[m].firstTriangle;
      if (cutouts.anyCuts(faces, colours, first, first + ranges[m].triangleCount)) anyHit[m] = 1;
    });
  }
  // meshesOfFaceRanges searches this list by bisection, so it has to be sorted before the live
  // state is handed over.
  std::sort(live->meshFaceStarts.begin(), live->meshFaceStarts.end());
  sceneInstances.reserveSpare(renderer_live_local::kSpareDescriptors);
  renderer_live_local::baselineMark(mark, "alpha+reserve");

  // 7.
  sceneInstances.takeLive(std::move(live));
  // The local pointer has been moved away by now, so later steps must reach the live state through
  // sceneInstances.
  makeStaticUpdatable();
  renderer_live_local::baselineMark(mark, "static-tlas");
}

// Live edits need both the captured baseline and a static top level that can be patched in place.
// captureLiveBaseline sets up the two in that order.
bool Renderer::liveSceneReady() const { return sceneInstances.live() && accelerationScenes.staticUpdatable(); }

// --- Visibility ------------------------------------------------------------------------------------------

void Renderer::setViewerVisibility(const std::vector<std::uint64_t>& ranges, bool hidden) {
  // 1.
  if (!sceneInstances.live() || !accelerationScenes.staticUpdatable()) {
    throw std::runtime_error("Object visibility needs a live session (the viewer was started with --offline)");
  }
  const auto start = platform::steadyNow();
  // 2.
  const std::size_t count = sceneInstances.count();
  std::vector<std::uint8_t>& viewerHidden = sceneInstances.live()->viewerHidden;
  // New entries start as shown. Existing ones keep their state, so objects hidden earlier stay
  // hidden when the instance count has grown.
  if (viewerHidden.size() < count) viewerHidden.resize(count, 0);
  // 3.
  const std::uint8_t want = hidden ? 1 : 0;
  std::vector<std::uint32_t> changed;
  std::uint8_t dependents = 0;
  // A range packs the first instance in the low 32 bits and the count in the high 32 bits:
  // 0x0000000300000005 means instances 5, 6 and 7. The end is computed in 64 bits and clamped to
  // the instance count, so a range reaching too far is cut and one starting past the end does
  // nothing.
  for (const std::uint64_t range : ranges) {
    const std::uint64_t first = range & 0xFFFFFFFFu;
    const std::uint64_t end = std::min<std::uint64_t>(first + (range >> 32), count);
    for (std::uint64_t i = first; i < end; ++i) {
      // Instances already in the wanted state are skipped. Overlapping ranges thus count an
      // instance once, and a request that changes nothing returns before touching masks or
      // histories.
      if (viewerHidden[i] == want) continue;
      viewerHidden[i] = want;
      changed.push_back(static_cast<std::uint32_t>(i));
      // The flags of the changed instances are joined, so the dependents are refreshed once for
      // the whole request. Bit 0 is logged as glass shadow and bit 1 as emitters.
      dependents |= sceneInstances.flags(i);
    }
  }
  // 4.
  if (changed.empty()) return;
  // 5.
  updateVisibilityMasks(changed);
  // This comes after the mask update, so that whatever is refreshed can already read the new
  // masks.
  refreshLiveDependents(dependents, true);
  // 6.
  platform::writeLogLine(std::string("VIEWER VISIBILITY hidden=") + (hidden ? "1" : "0") +
                         " instances=" + platform::formatUInt(changed.size()) + " refused=0 glass_shadow=" +
                         ((dependents & 1) ? "1" : "0") + " emitters=" + ((dependents & 2) ? "1" : "0") +
                         " ms=" + platform::formatFixed(renderer_live_local::msSince(start), 2));
}

// True only when the trace size governor hides inactive instances and the static top level can be
// patched. updateVisibilityMasks then marks masked-out instances as hidden in the static scene as
// well.
bool Renderer::hiddenInstanceCulling() const {
  return traceSizeGovernor_.hidesInactive() && accelerationScenes.staticUpdatable();
}

// Recomputes the masks of the given instances from the viewer's hidden list and the baseline, then
// carries them to the static and dynamic top levels. It never reads the current mask, so a
// repeated call gives the same masks.
void Renderer::updateVisibilityMasks(const std::vector<std::uint32_t>& instances) {
  const std::size_t count = sceneInstances.count();
  // 1.
  AccelerationScenes& scenes = accelerationScenes;
  const bool culling = hiddenInstanceCulling();
  const bool patchAll = instances.size() > renderer_live_local::kPatchAllAbove;
  const LiveSceneState* live = sceneInstances.live();
  bool dynamicChanged = false;
  // 2.
  for (const std::uint32_t p : instances) {
    if (p >= count) continue;
    // The viewer's choice comes first and gives 0, then the mask captured at the baseline; 0xFF
    // remains for an instance neither table covers.
    std::uint8_t mask = 0xFF;
    if (live && p < live->viewerHidden.size() && live->viewerHidden[p]) {
      mask = 0;
    } else if (live && p < live->instanceBaseMask.size()) {
      mask = live->instanceBaseMask[p];
    }
    sceneInstances.setMask(p, mask);
    // With culling off the argument is false even for mask 0, so instances hidden while culling
    // was on are brought back when they pass through here.
    if (p < scenes.staticInstanceCount()) scenes.setInstanceHidden(p, mask == 0 && culling);
    if (scenes.isDynamic(p)) {
      // The dynamic descriptors are written once after the loop, and only if one of these calls
      // reported a change, rather than once per instance.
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
  sceneInstances.visibilityChanged();
  // Accumulated samples, the previous camera matrix and the denoiser's history all describe the
  // picture with the old set of objects. Keeping one of them would leave traces of hidden objects
  // in the new frames.
  accumulation_.dropHistory();
  frameCameraState_.dropPreviousMatrix();
  viewportDenoiser_->requestHistoryReset();
}

// Gives each glass instance of the occluder the mask 0x80 if it is visible and leaves hidden ones
// at 0. A second call finds the masks in place, changes nothing and skips the top-level rebuild.
// Returns how many masks changed.
std::uint32_t Renderer::updateOccluderMasks() {
  const auto start = platform::steadyNow();
  std::vector<std::uint32_t> changed;
  for (const auto& [p, blas] : shadowScenes.shadowGlassInstances()) {
    if (p >= sceneInstances.count()) continue;
    const std::uint8_t mask = sceneInstances.mask(p) != 0 ? renderer_live_local::kOccluderGlassMask : 0;
    if (sceneInstances.mask(p) == mask) continue;
    sceneInstances.setMask(p, mask);
    changed.push_back(p);
    accelerationScenes.setDynamicMask(p, mask);
  }
  if (!changed.empty()) rebuildTopLevel(accelerationScenes.dynamicInstances(), accelerationScenes.dynamicDescs());
  platform::writeLogLine("OPAQUE OCCLUDER masks glass_instances=" + platform::formatUInt(shadowScenes.shadowGlassInstances().size()) +
                         " changed=" + platform::formatUInt(changed.size()) +
                         " ms=" + platform::formatGeneral(renderer_live_local::msSince(start)));
  return static_cast<std::uint32_t>(changed.size());
}

// --- Live meshes -------------------------------------------------------------------------------------------

void Renderer::rebuildLiveMeshes(const std::vector<std::uint32_t>& meshes) {
  // Brings the bottom-level structures of the given meshes in line with the hidden layers and the
  // present cutouts. A mesh gets back the structure it was built with when that fits again,
  // otherwise one of its own; then its instances are repointed and the top level is refreshed
  // once. It waits for the GPU several times per mesh, so it suits edits and not every frame.
  if (!sceneInstances.live()) return;
  LiveSceneState& live = *sceneInstances.live();
  AccelerationScenes& scenes = accelerationScenes;
  const FaceCutouts& faceCutouts = scenes.faceCutouts();
  // The bytes of a buffer range, read back through the readback heap.
  const auto readBack = [](Renderer& r, ID3D12Resource* buffer, std::uint64_t offset, std::uint64_t bytes) {
    ComPtr<ID3D12Resource> readback;
    r.createBuffer(readback, bytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false,
                   "live mesh readback");
    r.resetCommandList();
    // The buffer is expected in the shader-resource state and is put back into it, so the next
    // reader finds it as before. submitAndWait must finish before Map, or the CPU could read bytes
    // not yet copied.
    r.transitionResource(buffer, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
    r.commandList->CopyBufferRegion(readback.Get(), 0, buffer, offset, bytes);
    r.transitionResource(buffer, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    r.submitAndWait();
    void* mapped = nullptr;
    throwIfFailed(readback->Map(0, nullptr, &mapped), "Live mesh readback");
    std::vector<std::uint32_t> words(bytes / 4);
    if (!words.empty()) std::memcpy(words.data(), mapped, words.size() * 4);
    // The empty range tells Direct3D that the CPU wrote nothing to the mapped memory.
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
    // Reads the layer and flags from the records as they are on the device now. The indices in
    // hiddenFaces count from the mesh's first triangle, not from the start of the scene.
    for (std::uint32_t j = 0; j < r.triangleCount; ++j) {
      const std::uint32_t word = faces[4 * j + 3];
      if (live.hiddenLayers.count(word & renderer_live_local::kLayerMask)) hiddenFaces.push_back(j);
      if (faceCutouts.needsColour(word)) colourNeeded = true;
    }
    // Faces whose layer has no texture cut by their colour's alpha, which only the device keeps now.
    ID3D12Resource* faceColours = scene.geometry(Geometry::faceColours).Get();
    // Colours are read back only if a face needs them, which saves a copy and a wait for the other
    // meshes.
    const std::vector<std::uint32_t> colours =
        colourNeeded && faceColours
            ? readBack(*this, faceColours, std::uint64_t{r.firstTriangle} * 4, std::uint64_t{r.triangleCount} * 4)
            : std::vector<std::uint32_t>();
    // The range starts at 0 because both arrays hold just this mesh's faces, while the baseline
    // capture passes scene-wide indices to the same test.
    const bool anyHit = faceCutouts.anyCuts(faces, colours, 0, r.triangleCount);
    const bool builtAnyHit = m < live.meshHasAnyHit.size() && live.meshHasAnyHit[m];
    // 3. Nothing hidden and the any-hit state as built: the built structure comes back.
    if (hiddenFaces.empty() && anyHit == builtAnyHit) {
      const auto saved = live.savedBlas.find(m);
      // No saved structure means the mesh still has the one it was built with, so there is nothing
      // to swap and its instances are left alone.
      if (saved == live.savedBlas.end()) continue;
      // The replaced structure goes into pendingReleases instead of being dropped at once, since
      // Direct3D 12 does not keep a resource alive for GPU work that still uses it.
      pendingReleases.push_back(ComPtr<IUnknown>(scenes.replaceBottomLevel(m, saved->second).Get()));
      live.savedBlas.erase(saved);
    } else {
      // 4. A structure of the mesh's own.
      ComPtr<ID3D12Resource> indices;
      // The shared index buffer is used unless faces must be hidden, for example when only the
      // any-hit state differs. A triangle takes three 32-bit indices, 12 bytes, so the mesh starts
      // at firstTriangle * 12.
      D3D12_GPU_VIRTUAL_ADDRESS indexAddress =
          scene.geometry(Geometry::indices)->GetGPUVirtualAddress() + std::uint64_t{r.firstTriangle} * 12;
      if (!hiddenFaces.empty()) {
        std::vector<std::uint32_t> triangles = readBack(*this, scene.geometry(Geometry::indices).Get(),
                                                        std::uint64_t{r.firstTriangle} * 12,
                                                        std::uint64_t{r.triangleCount} * 12);
        // Hidden triangles get three equal indices and so have no area for a ray to hit. They are
        // not removed, because the primitive index of the triangles behind them would shift and no
        // longer match their face records. Hiding face 2 zeroes index words 6, 7 and 8.
        for (const std::uint32_t j : hiddenFaces) std::fill_n(triangles.begin() + 3 * j, 3, 0u);
        resetCommandList();
        uploadViaStaging(indices, triangles.data(), triangles.size() * 4, "live BLAS indices (hidden layers)");
        // The copy has to finish before the staging memory is released on the next line.
        submitAndWait();
        releaseComVector(uploadStaging);
        indexAddress = indices->GetGPUVirtualAddress();
      }
      D3D12_RAYTRACING_GEOMETRY_DESC geometry{};
      geometry.Type = D3D12_RAYTRACING_GEOMETRY_TYPE_TRIANGLES;
      // An opaque geometry lets rays skip the any-hit shader. That is correct only if no face of
      // the mesh cuts anything away, so the flag follows the fresh cutout test and not the state
      // at build time.
      geometry.Flags = anyHit ? D3D12_RAYTRACING_GEOMETRY_FLAG_NONE : D3D12_RAYTRACING_GEOMETRY_FLAG_OPAQUE;
      geometry.Triangles.Transform3x4 = 0;
      geometry.Triangles.IndexFormat = DXGI_FORMAT_R32_UINT;
      geometry.Triangles.IndexCount = 3 * r.triangleCount;
      geometry.Triangles.VertexFormat = DXGI_FORMAT_R32G32B32_FLOAT;
      geometry.Triangles.VertexCount = r.vertexCount;
      geometry.Triangles.IndexBuffer = indexAddress;
      // The vertex buffer begins at the mesh's own first vertex, so the indices are read relative
      // to it. A position is three floats, 12 bytes.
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
      // The wait lets the scratch buffer and the edited index copy go out of scope at the end of
      // this block; a finished structure needs neither of them.
      submitAndWait();
      ComPtr<ID3D12Resource> previous = scenes.replaceBottomLevel(m, std::move(result));
      // Only the first structure taken out is the one from the scene build, so just that one is
      // saved for the way back. Those from later edits are temporary and are queued for release.
      if (!live.savedBlas.count(m)) {
        live.savedBlas.emplace(m, std::move(previous));
      } else {
        pendingReleases.push_back(ComPtr<IUnknown>(previous.Get()));
      }
    }
    // 5. Every instance of the mesh points at its current structure.
    ID3D12Resource* blas = scenes.bottomLevel(m);
    // A null address makes the instance inactive in Direct3D 12, so a mesh without a structure is
    // simply not hit.
    const D3D12_GPU_VIRTUAL_ADDRESS address = blas ? blas->GetGPUVirtualAddress() : 0;
    for (std::uint32_t k = live.meshInstanceStart[m]; k < live.meshInstanceStart[m + 1]; ++k) {
      const std::uint32_t i = live.meshInstances[k];
      // The address is kept in three places: the instance table, the dynamic descriptors and the
      // static top level, where the instance is marked for patching. Leaving one out would let it
      // point at a structure that has been replaced.
      sceneInstances.setBottomLevel(i, address);
      scenes.setDynamicBottomLevel(i, address);
      markStaticInstanceDirty(i);
    }
    changed = true;
  }
  if (!changed) return;
  // If the static level cannot be patched, the top level is rebuilt; otherwise the dirty marks
  // cover the static instances and only the dynamic descriptors are written here.
  if (!scenes.staticUpdatable()) {
    rebuildTopLevel(scenes.dynamicInstances(), scenes.dynamicDescs());
  } else {
    writeDynamicDescriptors();
  }
  // The shadow scene holds instances of the same meshes, so it is rebuilt when it has any, or it
  // would keep using the old structures.
  if (!shadowScenes.occluderRestInstances().empty()) rebuildShadowGlassScene();
}

// --- Bounds ------------------------------------------------------------------------------------------------

bool Renderer::instanceBounds(const std::vector<InstanceRange>& ranges, bool visibleOnly,
                              std::array<float, 3>& minimum, std::array<float, 3>& maximum) const {
  return sceneInstances.instanceBounds(ranges, visibleOnly, accelerationScenes, minimum, maximum);
}

// --- Unused textures -----------------------------------------------------------------------------------

void Renderer::reportUnusedTextures() {
  // 1.
  sceneInstances.visibilityReported();
  // 2.
  const double releaseMs = releaseIdleSeconds();
  texture_streaming::Streamer* const textureStreamer = sceneTextures_.streamer();
  // The release is off without a live scene, when inactive instances are not hidden, or when the
  // delay is not above zero; the negated comparison also catches NaN. An empty list then clears
  // the marks left by an earlier report.
  if (!sceneInstances.live() || !traceSizeGovernor_.hidesInactive() || !(releaseMs > 0.0)) {
    if (textureStreamer) textureStreamer->setUnusedLayers({});
    return;
  }
  const LiveSceneState& live = *sceneInstances.live();
  // 3.
  if (textureStreamer) {
    textureStreamer->unusedDelayMs = releaseMs;
    textureStreamer->releaseCapBytes = renderer_live_local::kReleaseCapBytes;
  }
  // 4.
  const std::vector<std::vector<std::uint32_t>>& layersPerMeshCache = sceneInstances.layersPerMesh();
  // 5.
  std::vector<std::uint8_t> unused(live.layerFaceRanges.size(), 0);
  // Every layer that has faces starts as unused and is cleared below when a visible mesh uses it.
  // Layers without faces, and layer 0, are never reported as unused.
  for (std::size_t layer = 1; layer < unused.size(); ++layer) unused[layer] = live.layerFaceRanges[layer].empty() ? 0 : 1;
  // 6.
  std::vector<std::uint8_t> visible(layersPerMeshCache.size(), 0);
  const std::size_t instances = std::min(sceneInstances.count(), live.instanceMesh.size());
  for (std::size_t i = 0; i < instances; ++i) {
    const std::uint32_t mesh = live.instanceMesh[i];
    // One instance with a nonzero mask is enough to make its mesh count as visible.
    if (sceneInstances.mask(i) != 0 && mesh < visible.size()) visible[mesh] = 1;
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
    // Estimates the bytes of geometry belonging to hidden meshes. 1,000,000 triangles and 500,000
    // vertices give 50,000,000 bytes, which the shift by 20 in the log line turns into 47.
    hidden += std::uint64_t{live.liveMeshTable[mesh].triangleCount} * 44 +
              std::uint64_t{live.liveMeshTable[mesh].vertexCount} * 12;
  }
  // 10.
  if (!sceneInstances.newUnusedFigures(u, hidden)) return;
  platform::writeLogLine("TEXTURE UNUSED layers=" + platform::formatUInt(u) + " of=" + platform::formatUInt(unused.size()) +
                         " visible_meshes=" + platform::formatUInt(visibleMeshes) +
                         " of_meshes=" + platform::formatUInt(visible.size()) +
                         " streamed=" + (textureStreamer ? "1" : "0") +
                         " hidden_geometry_mb=" + platform::formatUInt(hidden >> 20));
}

// --- Material overrides ----------------------------------------------------------------------------

namespace {
namespace renderer_live_local {

// The bits below belong to the last word of a face record, above the 16 layer bits. The water flag
// is instead tested in the first word of a record's extension block.
constexpr std::uint32_t kRecordWords = 28;
constexpr std::uint32_t kMetalBit = 1u << 29;
constexpr std::uint32_t kTransparentBit = 1u << 28;
constexpr std::uint32_t kExcludedBit = 1u << 27;
constexpr std::uint32_t kWaterFlag = 0x200000;

float asFloat(std::uint32_t word) { return std::bit_cast<float>(word); }
std::uint32_t asWord(float value) { return std::bit_cast<std::uint32_t>(value); }

// Decides whether the recomputed material records need installing. A size difference counts as a
// change before any word is compared.
bool sameFloats(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(asFloat(a[i]) == asFloat(b[i]))) return false;  // unordered compares count as different
  }
  return true;
}

bool selfIlluminationEditsOn() {
  // Read once on first use and kept, so changing the variable later in the run has no effect. Any
  // value beginning with 0 turns the edits off.
  static const bool on = [] {
    const std::optional<std::string> value = platform::environmentValue("HALVANE_SELF_ILLUM_EDIT");
    return !(value && !value->empty() && (*value)[0] == '0');
  }();
  return on;
}

// The word position of the self-illumination colour (block word 60) of record u, when it has one.
std::optional<std::size_t> selfIlluminationColour(const std::vector<std::uint32_t>& R, std::uint32_t u) {
  // Layer 0 and records lying beyond the array have no colour to edit. The product is formed in 64
  // bits so that a large u cannot wrap past the size check.
  if (!selfIlluminationEditsOn() || u == 0 || std::uint64_t{u + 1} * kRecordWords > R.size()) return std::nullopt;
  const std::uint32_t* record = R.data() + std::size_t{u} * kRecordWords;
  if ((record[7] & 1u) || record[24] < 1024) return std::nullopt;
  // Word 24 keeps flags in its low ten bits and the block's unit number above them, so a value
  // under 1024 means no block. For example 5123 is unit 5 with flags 3: the block starts at word
  // 20 and its colour at word 80.
  const std::uint64_t position = std::uint64_t{record[24] >> 10} * 4;
  if (position + 64 > R.size() || !(R[position] & 0x1000u)) return std::nullopt;
  return static_cast<std::size_t>(position + 60);
}

// The extension block of record u with at least `words` words inside R, or none.
std::optional<std::size_t> extensionBlock(const std::vector<std::uint32_t>& R, std::uint32_t u, std::uint64_t words) {
  // The caller must have checked that record u itself lies inside R, because word 24 is read
  // without a test. The result is an index and not a pointer, so it stays usable if the vector is
  // reallocated.
  const std::uint32_t w24 = R[std::size_t{u} * kRecordWords + 24];
  if (w24 < 1024) return std::nullopt;
  const std::uint64_t position = std::uint64_t{w24 >> 10} * 4;
  if (position + words > R.size()) return std::nullopt;
  return static_cast<std::size_t>(position);
}

// A colour of largest component m and direction d, with the override's direction and largest component.
void editEmission(std::uint32_t* words, const MaterialOverride& entry, bool clampAtZero) {
  // Splits the colour into its largest component and a direction, replaces the parts the override
  // names, and multiplies them again. (2, 4, 1) is 4 times (0.5, 1, 0.25); an intensity of 10
  // alone gives (5, 10, 2.5).
  MaterialColour colour{asFloat(words[0]), asFloat(words[1]), asFloat(words[2])};
  float m = std::max({colour[0], colour[1], colour[2]});
  // A black colour has no direction, so white is used. It stays black if only a colour is given,
  // and turns grey or white once an intensity is set.
  MaterialColour direction = m > 0.0f ? MaterialColour{colour[0] / m, colour[1] / m, colour[2] / m}
                                      : MaterialColour{1.0f, 1.0f, 1.0f};
  if (entry.emission) direction = *entry.emission;
  if (entry.emissionIntensity) m = *entry.emissionIntensity;
  for (int k = 0; k < 3; ++k) {
    float v = m * direction[static_cast<std::size_t>(k)];
    if (clampAtZero) v = std::max(v, 0.0f);
    words[k] = asWord(v);
  }
}

// The emission-scale table on the records' emitters and self-illuminated records.
void applyEmissionEdits(std::vector<std::uint32_t>& R, std::uint32_t L,
                        const std::map<std::uint32_t, std::array<float, 4>>& table) {
  // Applied after the overrides, so the factors multiply a colour the override has already set: an
  // emitter edited to 10 with a factor of 0.5 ends at 5. The records start from the baseline on
  // each pass, so repeated calls do not pile the factors up.
  if (table.empty()) return;
  // Keys from 0x10000 up belong to the colour groups. The map is ordered, so one lookup tells
  // whether there are any, and records that only they affect can otherwise be skipped.
  const bool anyColourGroup = table.lower_bound(0x10000u) != table.end();
  for (std::uint32_t i = 1; i < L && std::uint64_t{i + 1} * kRecordWords <= R.size(); ++i) {
    std::uint32_t* record = R.data() + std::size_t{i} * kRecordWords;
    if (record[7] & 0x40u) {
      std::array<float, 3> factor{1.0f, 1.0f, 1.0f};
      // Key 0 applies to all these emitters and key i to record i alone, and the two multiply: 2
      // under key 0 and 0.5 under key i leave the record unchanged. Since 0 is the smallest
      // possible key, it can only be the first entry.
      if (table.begin()->first == 0) factor = {table.begin()->second[0], table.begin()->second[1], table.begin()->second[2]};
      if (const auto found = table.find(i); found != table.end()) {
        for (std::size_t k = 0; k < 3; ++k) factor[k] *= found->second[k];
      }
      for (std::size_t k = 0; k < 3; ++k) record[4 + k] = asWord(asFloat(record[4 + k]) * factor[k]);
    } else if ((record[7] & 1u) && anyColourGroup) {
      const MaterialColour c = recolourByOverride({asFloat(record[4]), asFloat(record[5]), asFloat(record[6])}, table, i);
      for (std::size_t k = 0; k < 3; ++k) record[4 + k] = asWord(c[k]);
    }
  }
}

std::uint64_t facesOf(const std::vector<FaceRun>& runs) {
  std::uint64_t faces = 0;
  for (const FaceRun& run : runs) faces += run.count;
  return faces;
}

}  // namespace renderer_live_local
}  // namespace

// --- The list ------------------------------------------------------------------------------------------

void Renderer::applyMaterialOverrides(const std::vector<MaterialOverride>& overrides, bool) {
  using namespace renderer_live_local;
  // 1.
  materialOverrides_ = overrides;
  // 2. The checks come first: a rejected list changes nothing else.
  const std::vector<std::uint32_t>& baseTextureTable = sceneBuffers_.baseTextureTable();
  const auto entries = static_cast<std::uint32_t>(baseTextureTable.size() / 4);
  if (!materialOverridesValid(overrides, entries)) throw std::runtime_error("Invalid material override");
  // Index from layer to its override, built after the validity check because the layer number is
  // used as an array position without a further test.
  std::vector<const MaterialOverride*> byLayer(entries, nullptr);
  for (const MaterialOverride& entry : overrides) byLayer[static_cast<std::size_t>(entry.layer)] = &entry;

  // Each list starts from the base table and not from the last edited one, so an override missing
  // from the new list disappears by itself.
  std::vector<std::uint32_t> W = baseTextureTable;
  for (const MaterialOverride& entry : overrides) {
    std::uint32_t* e = W.data() + 4 * static_cast<std::size_t>(entry.layer);
    // White is the neutral tint: the flag bit is left alone and word 1 keeps its base value.
    if (entry.tint != 0xFFFFFFu) {
      e[0] |= 1u << 3;
      e[1] = entry.tint;
    }
    // The strength scales the value of the base table, so a base of 0.5 with a strength of 2 gives
    // 1. Roughness below replaces the value instead, and bit 2 marks it as set.
    e[2] = asWord(entry.normalStrength * asFloat(baseTextureTable[4 * static_cast<std::size_t>(entry.layer) + 2]));
    if (entry.overrideRoughness) {
      e[0] |= 1u << 2;
      e[3] = asWord(entry.roughness);
    }
  }
  // 3. Colour correction, in ascending layer order.
  for (std::uint32_t layer = 1; layer < entries; ++layer) {
    const MaterialOverride* entry = byLayer[layer];
    if (!entry || (!entry->correction && !entry->baseColor)) continue;
    const MaterialCorrection correction = entry->correction.value_or(MaterialCorrection{});
    // A correction with all default values changes nothing, so it gets no block unless a base
    // colour is also given.
    if (correction == MaterialCorrection{} && !entry->baseColor) continue;
    const std::size_t at = 4 * std::size_t{layer};
    // The block takes the tint from word 1 before that word is overwritten with the block's
    // position. The tint loop above therefore has to run first.
    const std::array<std::uint32_t, 12> block = makeColourCorrectionBlock(correction, entry->baseColor, W[at + 1]);
    // The position counts table entries of four words. With 100 entries the first block sits at
    // 100 and, being 12 words long, the next at 103; bit 9 tells the reader that word 1 is now a
    // position.
    const auto first = static_cast<std::uint32_t>(W.size() / 4);
    W.insert(W.end(), block.begin(), block.end());
    W[at] |= 1u << 9;
    W[at + 1] = first;
  }
  // 4.
  sceneBuffers_.editTextureTable(std::move(W));

  // 5. Material records.
  if (!sceneBuffers_.baselineMaterialRecords().empty()) {
    const LiveSceneState* live = sceneInstances.live();
    // The live baseline already contains the reserve, so new extension blocks can find room in it.
    // Without a live scene the plain baseline records are used.
    std::vector<std::uint32_t> R = live ? live->materialBaseline : sceneBuffers_.baselineMaterialRecords();
    const auto L = live ? static_cast<std::uint32_t>(live->layerFaceWord.size())
                        : static_cast<std::uint32_t>(std::min<std::uint64_t>(R.size() / kRecordWords, entries));
    const std::uint32_t blockLength = sceneInstances.extensionBlockWords();
    bool viewerWater = false;
    // Both limits are needed: L bounds the layers of the scene, while entries is the size of
    // byLayer.
    for (std::uint32_t u = 1; u < L && u < entries; ++u) {
      const MaterialOverride* entry = byLayer[u];
      if (!entry || std::uint64_t{u + 1} * kRecordWords > R.size()) continue;
      const std::size_t r = std::size_t{u} * kRecordWords;
      // 5.1
      const bool transparent =
          live ? (live->layerFaceWord[u] & kTransparentBit) != 0
               : std::max({asFloat(R[r + 1]), asFloat(R[r + 2]), asFloat(R[r + 3])}) > 0.2f;
      // 5.2
      if (entry->waterType && transparent) {
        // The water type comes first, so the later steps work on the record and extension block it
        // leaves behind. R is passed as a whole, and r is an offset, so it stays right even if the
        // vector grows.
        const std::uint32_t bits = applyWaterType(R, u, L, static_cast<std::uint32_t>(*entry->waterType),
                                                  waterSeed(entry->name, u), blockLength);
        if (bits & kWaterNew) viewerWater = true;
      }
      // 5.3
      if (entry->ior) {
        R[r] = asWord(*entry->ior);
        // When both low bits of word 24 are set, word 23 carries the same index of refraction and
        // has to follow word 0.
        if ((R[r + 24] & 3u) == 3u) R[r + 23] = asWord(*entry->ior);
      }
      // 5.4, 5.5
      if (entry->refraction && transparent) {
        for (std::size_t k = 0; k < 3; ++k) R[r + 1 + k] = asWord((*entry->refraction)[k]);
      }
      if (entry->reflection && (R[r + 24] & 1u)) {
        for (std::size_t k = 0; k < 3; ++k) R[r + 20 + k] = asWord((*entry->reflection)[k]);
      }
      // 5.6
      if (entry->emission || entry->emissionIntensity) {
        // Emitters are edited in words 4 to 6 unless bit 0x10 is set. The other branch handles
        // self-illuminated records; an emitter that falls into it is left alone, because
        // selfIlluminationColour returns nothing for a record with bit 0.
        if ((R[r + 7] & 1u) && !(R[r + 7] & 0x10u)) {
          editEmission(R.data() + r + 4, *entry, false);
        } else if (!transparent) {
          if (const std::optional<std::size_t> p = selfIlluminationColour(R, u)) editEmission(R.data() + *p, *entry, true);
        }
      }
      // 5.7
      if (entry->waveStrength || entry->waveSpeed || entry->waveSize || entry->windDirection || entry->waterClarity ||
          entry->caustics || entry->waterColor) {
        // The words written below go up to 190, so a block of at least 192 words is required
        // before any is touched. The water flag keeps these edits off blocks of other materials.
        const std::optional<std::size_t> block = extensionBlock(R, u, 192);
        if (block && (R[*block] & kWaterFlag)) {
          std::uint32_t* b = R.data() + *block;
          const auto scale = [&](int word, float by) { b[word] = asWord(asFloat(b[word]) * by); };
          if (entry->waveStrength) scale(176, *entry->waveStrength);
          if (entry->waveSpeed) scale(181, *entry->waveSpeed);
          if (entry->waveSize) {
            scale(177, *entry->waveSize);
            scale(178, *entry->waveSize);
          }
          // Converts degrees to radians, so 90 becomes about 1.5708. Direction, caustics and
          // colour replace the stored value, while strength, speed and size scale it.
          if (entry->windDirection) b[180] = asWord(*entry->windDirection * 3.14159265f / 180.0f);
          if (entry->caustics) b[187] = asWord(*entry->caustics);
          if (entry->waterColor) {
            for (std::size_t k = 0; k < 3; ++k) b[184 + k] = asWord((*entry->waterColor)[k]);
          }
          if (entry->waterClarity) {
            // Greater clarity means smaller values here: a clarity of 2 halves the three words.
            for (int k = 0; k < 3; ++k) b[188 + k] = asWord(asFloat(b[188 + k]) / *entry->waterClarity);
          }
        }
      }
      // 5.8
      applyCoatEdits(R, u, transparent, *entry, std::max<std::uint32_t>(blockLength, 52));
    }
    // 6.
    applyEmissionEdits(R, L, lights.emissionScaleTable());
    // 7. Caustic water layers.
    if (caustics.hasGeneratorMeshes()) {
      // Rescans all records and not just the overridden ones, because water layers can also come
      // from the scene itself. The list keeps the size the caustics already use.
      std::vector<std::uint8_t> water(caustics.waterLayers().size(), 0);
      std::uint64_t count = 0;
      for (std::uint32_t i = 1; i < L && i < water.size(); ++i) {
        if (std::uint64_t{i + 1} * kRecordWords > R.size()) break;
        const std::optional<std::size_t> block = extensionBlock(R, i, 1);
        if (block && (R[*block] & kWaterFlag)) {
          water[i] = 1;
          ++count;
        }
      }
      if (caustics.setWaterLayers(water)) platform::writeLogLine("CAUSTICS water layers=" + platform::formatUInt(count));
    }
    // 8.
    setViewerWaterShadows(viewerWater);
    // 9.
    if (!sameFloats(R, sceneBuffers_.workingMaterialRecords())) sceneBuffers_.editMaterialRecords(std::move(R));
  }
  // 10.
  applyLayerGeometryEdits(overrides);
}

// --- Geometry edits ------------------------------------------------------------------------------------

namespace {
namespace renderer_live_local {

// The face records of the runs, back to back, read from the face record buffer.
std::vector<std::uint32_t> readFaceRuns(Renderer& r, const std::vector<FaceRun>& runs, const char* label) {
  // Copies the runs one after another into a single readback buffer, so face number f of the
  // result starts at word 4 * f whatever gaps lie between the runs. Callers must write back with
  // the same runs in the same order.
  const std::uint64_t bytes = 16 * facesOf(runs);
  ComPtr<ID3D12Resource> readback;
  r.createBuffer(readback, bytes, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false, "live face readback");
  r.resetCommandList();
  ID3D12Resource* faces = r.sceneBuffers_.geometry(SceneBuffers::Geometry::faceRecords).Get();
  r.transitionResource(faces, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  std::uint64_t at = 0;
  for (const FaceRun& run : runs) {
    r.commandList->CopyBufferRegion(readback.Get(), at, faces, std::uint64_t{run.first} * 16, std::uint64_t{run.count} * 16);
    at += std::uint64_t{run.count} * 16;
  }
  r.transitionResource(faces, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  r.submitAndWait();
  void* mapped = nullptr;
  throwIfFailed(readback->Map(0, nullptr, &mapped), label);
  std::vector<std::uint32_t> words(bytes / 4);
  if (!words.empty()) std::memcpy(words.data(), mapped, bytes);
  const D3D12_RANGE nothingWritten{0, 0};
  readback->Unmap(0, &nothingWritten);
  return words;
}

// Writes the records (back to back) to the runs of the face record buffer.
void writeFaceRuns(Renderer& r, const std::vector<FaceRun>& runs, const std::vector<std::uint32_t>& words,
                   const char* label) {
  // The counterpart of readFaceRuns: the words must hold exactly the faces of the runs, 16 bytes
  // each. It waits for the copy to finish, because the upload buffer is released on return.
  const std::uint64_t bytes = 4 * std::uint64_t{words.size()};
  ComPtr<ID3D12Resource> upload;
  r.createBuffer(upload, bytes, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false, "live face upload");
  void* mapped = nullptr;
  throwIfFailed(upload->Map(0, nullptr, &mapped), label);
  std::memcpy(mapped, words.data(), bytes);
  upload->Unmap(0, nullptr);
  r.resetCommandList();
  ID3D12Resource* faces = r.sceneBuffers_.geometry(SceneBuffers::Geometry::faceRecords).Get();
  r.transitionResource(faces, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
  std::uint64_t at = 0;
  for (const FaceRun& run : runs) {
    r.commandList->CopyBufferRegion(faces, std::uint64_t{run.first} * 16, upload.Get(), at, std::uint64_t{run.count} * 16);
    at += std::uint64_t{run.count} * 16;
  }
  r.transitionResource(faces, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  r.submitAndWait();
}

}  // namespace renderer_live_local
}  // namespace

// Sets or clears the metal bit on all faces of a layer by reading, editing and writing its runs.
// The other bits of each face word are kept. An unknown layer or one without faces is ignored.
void Renderer::writeLayerMetal(std::uint32_t layer, bool metal) {
  using namespace renderer_live_local;
  LiveSceneState* const liveState = sceneInstances.live();
  if (!liveState || layer >= liveState->layerFaceRanges.size()) return;
  const std::vector<FaceRun>& runs = liveState->layerFaceRanges[layer];
  if (facesOf(runs) == 0) return;
  std::vector<std::uint32_t> words = readFaceRuns(*this, runs, "Live face readback");
  for (std::size_t f = 3; f < words.size(); f += 4) words[f] = metal ? (words[f] | kMetalBit) : (words[f] & ~kMetalBit);
  writeFaceRuns(*this, runs, words, "Live face upload");
  std::uint32_t& word = liveState->layerFaceWord[layer];
  // The stored face word changes only once the upload has returned, so it still matches the device
  // if one of the calls before it throws.
  word = metal ? (word | kMetalBit) : (word & ~kMetalBit);
}

// Tells whether a layer's metalness may be changed: it needs faces that share one face word.
// Turning metal on is further refused for transparent or excluded layers and for records with bit
// 0x40 in word 24, while turning it off is not. There must be a live scene, as the pointer is used
// unchecked.
bool Renderer::layerGeometryEditable(std::uint32_t u, bool metal) const {
  using namespace renderer_live_local;
  const LiveSceneState& live = *sceneInstances.live();
  if (u >= live.layerFaceWord.size() || live.layerFaceRanges[u].empty() || live.layerMixed[u]) return false;
  if (!metal) return true;
  const std::size_t w24 = std::size_t{u} * kRecordWords + 24;
  if (w24 < live.materialBaseline.size() && (live.materialBaseline[w24] & 0x40u)) return false;
  return (live.layerFaceWord[u] & (kExcludedBit | kTransparentBit)) == 0;
}

void Renderer::applyLayerGeometryEdits(const std::vector<MaterialOverride>& overrides) {
  using namespace renderer_live_local;
  if (!sceneInstances.live()) return;
  LiveSceneState& live = *sceneInstances.live();
  const auto layers = static_cast<std::uint32_t>(live.layerFaceWord.size());
  // 1.
  std::map<std::uint32_t, const MaterialOverride*> edits;
  for (const MaterialOverride& entry : overrides) {
    if (entry.metalness || entry.opacity) edits[static_cast<std::uint32_t>(entry.layer)] = &entry;
  }
  bool changed = false;
  // 2. Metalness.
  std::set<std::uint32_t> metalLayers;
  for (const auto& [u, entry] : edits) if (entry->metalness) metalLayers.insert(u);
  // Layers edited by an earlier list are visited too, so one that the new list no longer names
  // gets its first state back.
  for (const auto& [u, bit] : live.metalEdits) metalLayers.insert(u);
  for (const std::uint32_t u : metalLayers) {
    if (u >= layers) continue;
    const auto found = edits.find(u);
    const bool wanted = found != edits.end() && found->second->metalness &&
                        layerGeometryEditable(u, *found->second->metalness >= 0.5f);
    bool v = false;
    if (wanted) {
      // Metal is a single bit per face, so the value is cut at 0.5: 0.5 counts as metal, 0.49 does
      // not.
      v = *found->second->metalness >= 0.5f;
    } else if (live.metalEdits.count(u)) {
      v = live.metalEdits[u] != 0;
    } else {
      continue;
    }
    const std::uint32_t o = live.layerFaceWord[u];
    if (((o & kMetalBit) != 0) != v) {
      writeLayerMetal(u, v);
      changed = true;
    }
    // The record changes only after the faces did, so a failed write leaves the layer as it was.
    if (wanted) {
      // emplace keeps an existing entry, so the remembered state stays the one from before the
      // first edit. A non-metal layer set to 0.8 and then 0.9 still remembers 0, and the bit is
      // cleared when the override goes away.
      live.metalEdits.emplace(u, (o & kMetalBit) ? 1 : 0);
    } else {
      live.metalEdits.erase(u);
    }
  }
  // 3. Opacity.
  std::set<std::uint32_t> opacityLayers;
  for (const auto& [u, entry] : edits) if (entry->opacity) opacityLayers.insert(u);
  for (const auto& [u, was] : live.opacityEdits) opacityLayers.insert(u);
  // Copies for the way back: the loop changes both sets before the meshes are rebuilt, and a
  // rebuild can throw.
  const std::set<std::uint32_t> hiddenBefore = live.hiddenLayers;
  const std::map<std::uint32_t, std::uint8_t> opacityBefore = live.opacityEdits;
  std::vector<FaceRun> affected;
  for (const std::uint32_t u : opacityLayers) {
    if (u >= layers) continue;
    const bool h = live.hiddenLayers.count(u) != 0;
    const auto found = edits.find(u);
    const std::size_t w7 = std::size_t{u} * kRecordWords + 7;
    // Opacity can hide only layers that have faces, are not transparent and do not emit. For other
    // layers the override is ignored, and an earlier edit is undone.
    const bool wanted = found != edits.end() && found->second->opacity && live.layerHasFaces[u] &&
                        !(live.layerFaceWord[u] & kTransparentBit) &&
                        !(w7 < live.materialBaseline.size() && (live.materialBaseline[w7] & 1u));
    bool want = false;
    if (wanted) {
      // Opacity here is a switch: below 0.5 the layer leaves the structures, from 0.5 up it is
      // shown. The entry stored on the next line keeps whether it was hidden before the first
      // edit.
      want = *found->second->opacity < 0.5f;
      live.opacityEdits.emplace(u, h ? 1 : 0);
    } else if (live.opacityEdits.count(u)) {
      want = live.opacityEdits[u] != 0;
      live.opacityEdits.erase(u);
    } else {
      continue;
    }
    if (h == want) continue;
    if (want) {
      live.hiddenLayers.insert(u);
    } else {
      live.hiddenLayers.erase(u);
    }
    // Collects the faces of the layers that really changed, so that a mesh holding several of them
    // is rebuilt once with all of them applied.
    affected.insert(affected.end(), live.layerFaceRanges[u].begin(), live.layerFaceRanges[u].end());
  }
  // 4.
  if (!affected.empty()) {
    try {
      rebuildLiveMeshes(meshesOfFaceRanges(live, mergeFaceRanges(std::move(affected))));
    } catch (...) {
      // The layers stay as they were, so the next list rebuilds what this one could not.
      live.hiddenLayers = hiddenBefore;
      live.opacityEdits = opacityBefore;
      throw;
    }
    changed = true;
  }
  // 5.
  if (applyLayerUvTransforms(overrides)) {
    sceneBuffers_.requestTextureTableUpload();
    changed = true;
  }
  if (changed) {
    viewportDenoiser_->requestHistoryReset();
    // The accumulated image showed the faces as they were.
    requestAccumulationRestart();
  }
}

// --- Texture placement -----------------------------------------------------------------------------------

bool Renderer::applyLayerUvTransforms(const std::vector<MaterialOverride>& overrides) {
  using namespace renderer_live_local;
  if (!sceneInstances.live()) return false;
  LiveSceneState& live = *sceneInstances.live();
  bool result = false;
  // 1.
  std::map<std::uint32_t, UvPlacement> requested;
  for (const MaterialOverride& e : overrides) {
    // Entries without any placement value are not requests. The same goes for a placement equal to
    // the defaults, such as tiling 1 and offset 0, which the test below drops so that the layer is
    // restored instead of transformed.
    if (!e.uvTilingU && !e.uvTilingV && !e.uvOffsetU && !e.uvOffsetV && !e.uvRotation) continue;
    const auto u = static_cast<std::uint32_t>(e.layer);
    if (u >= live.layerFaceRanges.size() || live.layerFaceRanges[u].empty()) continue;
    UvPlacement p;
    p.tilingU = e.uvTilingU.value_or(1.0f);
    p.tilingV = e.uvTilingV.value_or(1.0f);
    p.offsetU = e.uvOffsetU.value_or(0.0f);
    p.offsetV = e.uvOffsetV.value_or(0.0f);
    p.rotation = e.uvRotation.value_or(0.0f);
    if (p.tilingU == 1.0f && p.tilingV == 1.0f && p.offsetU == 0.0f && p.offsetV == 0.0f && p.rotation == 0.0f) continue;
    requested.emplace(u, std::move(p));
  }
  // 2.
  std::set<std::uint32_t> layers;
  for (const auto& [u, p] : requested) layers.insert(u);
  for (const auto& [u, h] : live.uvEdits) layers.insert(u);
  for (const std::uint32_t u : layers) {
    // A copy of the runs, since the loop edits the live state while it still needs them. A layer
    // number outside the table yields no runs.
    const std::vector<FaceRun> runs = u < live.layerFaceRanges.size() ? live.layerFaceRanges[u] : std::vector<FaceRun>{};
    auto held = live.uvEdits.find(u);
    const auto asked = requested.find(u);
    // 2.1, 2.2
    const bool sameRuns = held != live.uvEdits.end() && held->second.faceRuns == runs;
    // The same placement on the same faces is already on the device, so the costly readback and
    // upload are skipped.
    if (asked != requested.end() && sameRuns) {
      const UvPlacement& p = asked->second;
      const UvPlacement& h = held->second;
      if (p.tilingU == h.tilingU && p.tilingV == h.tilingV && p.offsetU == h.offsetU && p.offsetV == h.offsetV &&
          p.rotation == h.rotation)
        continue;
    }
    // 2.3 A stale record is undone on its own runs first.
    if (held != live.uvEdits.end() && !sameRuns) {
      const UvPlacement& h = held->second;
      std::vector<std::uint32_t> words = readFaceRuns(*this, h.faceRuns, "Live UV readback");
      const std::size_t faces = words.size() / 4;
      if (faces == h.sourceWords.size() / 3) {
        for (std::size_t f = 0; f < faces; ++f) {
          // Only the first three words of a face are placement data; the fourth holds layer and
          // flags and is never compared or changed here. A face whose words no longer equal what
          // was placed has been changed since, so it is left as it is.
          if (std::equal(words.begin() + 4 * f, words.begin() + 4 * f + 3, h.placedWords.begin() + 3 * f))
            std::copy_n(h.sourceWords.begin() + 3 * f, 3, words.begin() + 4 * f);
        }
        writeFaceRuns(*this, h.faceRuns, words, "Live UV upload");
        result = true;
      }
      live.uvEdits.erase(held);
      held = live.uvEdits.end();
    }
    // 2.4
    if (runs.empty()) {
      if (held != live.uvEdits.end()) live.uvEdits.erase(held);
      continue;
    }
    // 2.5
    std::vector<std::uint32_t> words = readFaceRuns(*this, runs, "Live UV readback");
    const std::size_t n = words.size() / 4;
    std::vector<std::uint32_t> source(3 * n);
    for (std::size_t f = 0; f < n; ++f) {
      std::copy_n(words.begin() + 4 * f, 3, source.begin() + 3 * f);
      // A face that still shows the held placement gets its original words as source, and other
      // faces use what they show now. Placements therefore never add up: going from tiling 2 to
      // tiling 3 gives 3 and not 6.
      if (held != live.uvEdits.end() && 3 * f + 3 <= held->second.placedWords.size() &&
          std::equal(words.begin() + 4 * f, words.begin() + 4 * f + 3, held->second.placedWords.begin() + 3 * f))
        std::copy_n(held->second.sourceWords.begin() + 3 * f, 3, source.begin() + 3 * f);
    }
    if (asked == requested.end()) {
      // 2.6
      for (std::size_t f = 0; f < n; ++f) std::copy_n(source.begin() + 3 * f, 3, words.begin() + 4 * f);
      writeFaceRuns(*this, runs, words, "Live UV upload");
      result = true;
      // This removes the entry that held points to, so the iterator must not be used afterwards;
      // the loop moves on at once.
      live.uvEdits.erase(u);
      platform::writeLogLine("UV PLACEMENT layer=" + platform::formatUInt(u) + " faces=" + platform::formatUInt(n) +
                             " restored");
      continue;
    }
    // 2.7
    UvPlacement placed = asked->second;
    placed.faceRuns = runs;
    placed.sourceWords = source;
    placed.placedWords.resize(3 * n);
    for (std::size_t f = 0; f < n; ++f) {
      const std::array<std::uint32_t, 3> out =
          transformFaceUvs(placed, {source[3 * f], source[3 * f + 1], source[3 * f + 2]});
      std::copy(out.begin(), out.end(), words.begin() + 4 * f);
      // The placed words are kept exactly as written. Comparing them bit by bit later is what
      // tells this layer's own edit from a newer change to the face.
      std::copy(out.begin(), out.end(), placed.placedWords.begin() + 3 * f);
    }
    writeFaceRuns(*this, runs, words, "Live UV upload");
    result = true;
    live.uvEdits[u] = std::move(placed);
    const UvPlacement& p = live.uvEdits[u];
    platform::writeLogLine("UV PLACEMENT layer=" + platform::formatUInt(u) + " faces=" + platform::formatUInt(n) +
                           " tiling=" + platform::formatGeneral(p.tilingU) + "," + platform::formatGeneral(p.tilingV) +
                           " offset=" + platform::formatGeneral(p.offsetU) + "," + platform::formatGeneral(p.offsetV) +
                           " rotation=" + platform::formatGeneral(p.rotation));
  }
  // 3.
  return result;
}

// --- The frame's upload ----------------------------------------------------------------------------------

void Renderer::uploadMaterialTables(FrameDecisions& frame) {
  SceneBuffers& buffers = sceneBuffers_;
  // The uploads are recorded into the frame's command list, so nothing happens outside a recording
  // frame. The dirty marks stay set in that case and a later frame picks the tables up.
  if (!frame.recording || (!buffers.materialWordsDirty() && !buffers.textureTableDirty())) return;
  ComPtr<ID3D12Resource> records = buffers.materialRecordBuffer();
  const std::vector<std::uint32_t>& words = buffers.workingMaterialRecords();
  if (buffers.materialWordsDirty() && !words.empty())
    uploadViaStaging(records, words.data(), 4 * words.size(), "material records (live)");
  // The buffer is handed back even when this table was clean or empty. In that case it is the
  // pointer fetched above, unchanged.
  buffers.materialRecordsUploaded(std::move(records));
  ComPtr<ID3D12Resource> tableBuffer = buffers.textureTableBuffer();
  const std::vector<std::uint32_t>& table = buffers.textureTable();
  if (buffers.textureTableDirty() && !table.empty())
    uploadViaStaging(tableBuffer, table.data(), 4 * table.size(), "texture table (live)");
  buffers.textureTableUploaded(std::move(tableBuffer));
  std::uint32_t features = figures_.sceneFeatureMask();
  // The mask of scene features depends on both tables, so it is recomputed after either changes,
  // starting from the current mask.
  updateSceneFeatureMask(features, buffers.workingMaterialRecords(), buffers.textureTable());
  figures_.noteSceneFeatures(features);
  requestAccumulationRestart();
  frameCameraState_.noteMaterialsUploaded();
}

// --- Section cuts ----------------------------------------------------------------------------------

namespace {
namespace renderer_live_local {

// The extra clipper takes the place after at most seven project clippers and applies to every instance.
constexpr std::size_t kClippersBeforeExtra = 7;

}  // namespace renderer_live_local
}  // namespace

std::vector<Clipper> Renderer::effectiveClippers() const {
  std::vector<Clipper> list = clippers_;
  if (extraClipper_.present) {
    // With an extra clipper present the list holds at most eight: nine project clippers are cut to
    // seven and the extra one takes index 7. Without it the project list is passed on at full
    // length.
    if (list.size() > renderer_live_local::kClippersBeforeExtra) list.resize(renderer_live_local::kClippersBeforeExtra);
    Clipper extra = extraClipper_;
    extra.listMode = ClipperListMode::every;
    extra.instances.clear();
    list.push_back(std::move(extra));
  }
  return list;
}

void Renderer::setClippers(const std::vector<Clipper>& clippers, bool loadNow) {
  if (clippers == clippers_) return;
  // The effective list has to be taken before clippers_ is assigned, because applyClipChange
  // compares it with the list after the change. setExtraClipper follows the same order.
  std::vector<Clipper> before = effectiveClippers();
  clippers_ = clippers;
  applyClipChange(before, loadNow);
}

void Renderer::setExtraClipper(const Clipper& clipper) {
  if (clipper == extraClipper_) return;
  std::vector<Clipper> before = effectiveClippers();
  extraClipper_ = clipper;
  applyClipChange(before, false);
}

void Renderer::loadClipKernelsIfActive() {
  if (clippersActive(effectiveClippers())) clipKernelsLoaded_ = ensureClipperKernels(true);
}

// Compares the old effective list with the present one, drops the histories if the picture can
// differ, makes sure the clip kernels are there and logs the list. The stored clippers must
// already be the new ones.
void Renderer::applyClipChange(const std::vector<Clipper>& before, bool loadNow) {
  const std::vector<Clipper> after = effectiveClippers();
  const bool active = clippersActive(after);
  bool changed = clippersActive(before) != active;
  for (std::size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
    // A slot in only one of the lists counts as a change even if its clipper is inactive.
    if (i >= before.size() || i >= after.size()) {
      changed = true;
      continue;
    }
    // Two clippers with flags 0 in the same slot count as equal, so editing one that is switched
    // off does not restart the image.
    const std::uint32_t flags = clipperFlags(after[i]);
    // An active clipper always counts, also when only its origin, normal or colour moved.
    if (clipperFlags(before[i]) != flags || flags != 0) changed = true;
  }
  if (changed) {
    accumulation_.dropHistory();
    viewportDenoiser_->requestHistoryReset();
  }
  if (active) clipKernelsLoaded_ = ensureClipperKernels(loadNow);
  if (after.empty()) {
    platform::writeLogLine("CLIPPER slot=-1 none");
    return;
  }
  for (std::size_t i = 0; i < after.size(); ++i) platform::writeLogLine(clipperLogLine(i, after[i]));
}

// --- World offset ----------------------------------------------------------------------------------

void Renderer::applyWorldOffset(FrameDecisions& frame, const std::array<float, 3>& offset) {
  // A value comes back only when the offset moved. The reference instance is then shifted using
  // the offset now stored in the camera state, so this call has to come first.
  if (const std::optional<std::array<float, 3>> change = frameCameraState_.moveWorldOffset(offset)) {
    frame.objectMoved = true;
    frame.offsetChange = *change;
    moveReferenceInstance();
  }
  // Recorded in every recording frame, also without a new offset, because visibility and mesh
  // edits leave top-level updates behind too. It comes last so that the moved reference instance
  // is included.
  if (frame.recording) recordLiveAccelerationUpdates();
}

void Renderer::moveReferenceInstance() {
  const std::uint32_t reference = sceneInstances.referenceInstance();
  // An index outside the instance table means there is no reference instance to move.
  if (reference >= sceneInstances.count()) return;
  const D3D12_RAYTRACING_INSTANCE_DESC d =
      accelerationScenes.moveReference(reference, sceneInstances.desc(reference), frameCameraState_.worldOffset());
  // The descriptor returned by the acceleration scenes is copied back, so the instance table and
  // the top level hold the same translation.
  sceneInstances.setTranslation(reference, d);
}
