// The renderer's video memory: the adaptive settings and allowed levels, the VRAM monitor's pass (texture
// cap, DLSS release and restore, scene too large, the "TEXTURE IDLE" and "VRAM adapter=" lines), the
// residency of bottom-level structures, what the renderer's memory is spent on by category with the
// breakdown line written now and then, and the start of a streamed scene (an asset without meshes).

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "renderer/stream_scene.h"
#include "textures/texture_service.h"
#include "textures/texture_streamer.h"

namespace {
namespace renderer_memory_local {

namespace vad = vram_adaptation;

// Milliseconds since the steady clock's own epoch. The value has no calendar meaning, so it is
// good for differences between two such times and not for dates.
double clockMs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

std::string roundedMb(std::uint64_t bytes) { return platform::formatInt(vram_accounting::toMegabytes(bytes)); }

// The adaptation's texture cap (-1 none) as the streamer keeps it (all ones none), and back.
void setTextureCap(texture_streaming::Streamer& streamer, std::int64_t cap) {
  // Any negative cap counts as none, not just -1. The test comes before the cast, which would
  // otherwise turn a negative number into a huge byte count.
  streamer.memoryCapBytes = cap < 0 ? texture_streaming::kNoCap : static_cast<std::uint64_t>(cap);
}
std::int64_t textureCapOf(const texture_streaming::Streamer& streamer) {
  return streamer.memoryCapBytes == texture_streaming::kNoCap ? -1 : static_cast<std::int64_t>(streamer.memoryCapBytes);
}
std::uint64_t residentBytesOf(const texture_streaming::Streamer& streamer) {
  return streamer.residentTiles * texture_streaming::kTileBytes;
}

// HALVANE_PERF_LOG: only a first character "1" counts.
bool perfLog() {
  // Read once, at the first call, and kept for the life of the process; a later change of the
  // variable has no effect.
  static const bool on = [] {
    const std::string value = platform::environmentString("HALVANE_PERF_LOG", 16);
    return !value.empty() && value[0] == '1';
  }();
  return on;
}

// Adds up the list without looking for duplicates, so a resource that stands in two lists counts
// twice. The Collector below is the one that counts by identity.
template <typename List>
std::uint64_t residentSum(const List& list) {
  std::uint64_t sum = 0;
  for (const auto& r : list) sum += vad::residentBufferSize(r.Get());
  return sum;
}

using vram_accounting::Breakdown;
namespace va = vram_accounting;

// HALVANE_VRAM_ITEMS: a size in MiB from which every counted resource gets its own line; 0 none.
std::uint64_t itemThreshold() {
  // Text that is no number, or a negative one, gives 0 and so no item lines. A value of 64 becomes
  // 64 << 20 = 67108864 bytes. Like the log switch, it is read once.
  static const std::uint64_t bytes = [] {
    std::int64_t mb = 0;
    if (!platform::parseInt(platform::environmentString("HALVANE_VRAM_ITEMS", 16), mb) || mb < 0) return std::uint64_t{0};
    return static_cast<std::uint64_t>(mb) << 20;
  }();
  return bytes;
}

// The resource's debug name, read through a 318-byte buffer (a longer name reads as empty).
std::string debugName(ID3D12Resource* resource) {
  char16_t buffer[159] = {};
  // GetPrivateData takes the buffer's size in bytes here and writes back the bytes it stored.
  // Dividing by the size of char16_t gives the length, which may include a terminator; the loop
  // below strips it.
  UINT size = sizeof(buffer);
  if (FAILED(resource->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, buffer))) return {};
  std::u16string_view name(buffer, size / sizeof(char16_t));
  while (!name.empty() && name.back() == u'\0') name.remove_suffix(1);
  return platform::utf16ToUtf8(name);
}

// Counts resources into the categories of one breakdown, each resource once.
class Collector {
 public:
  // Keeps a reference to the breakdown, which must therefore outlive the collector.
  Collector(ID3D12Device* device, Breakdown& out) : device_(device), out_(out), threshold_(itemThreshold()) {}

  // The first call for a resource decides its category and later calls for it do nothing, so the
  // order of calls matters. The resource is marked before its size is known, so one that adds no
  // bytes is not measured again either.
  void count(std::uint8_t category, ID3D12Resource* resource) {
    if (!resource || !seen_.insert(resource).second) return;
    bool local = true;
    const std::uint64_t bytes = va::allocationSize(device_, resource, local);
    // Memory outside the local segment is left out of the categories; countRegistry reports this
    // owner's share of it as systemBytes.
    if (bytes == 0 || !local) return;
    out_.add(category, bytes, 1);
    // Tagged resources also appear in the registry's total for their owner. Their bytes are summed
    // here so that countRegistry can take them off and not count them twice.
    if (va::isTagged(resource)) tagged_ += bytes;
    if (threshold_ != 0 && bytes >= threshold_) {
      platform::writeLogLine(std::string("VRAM ITEM category=") + va::categoryKey(category) +
                             " mb=" + platform::formatInt(va::toMegabytes(bytes)) + " name=" + debugName(resource));
    }
  }
  // Null entries are allowed, since count ignores them.
  template <typename List>
  void countAll(std::uint8_t category, const List& list) {
    for (const auto& resource : list) count(category, resource.Get());
  }
  // Marks a resource as counted without counting it.
  void skip(ID3D12Resource* resource) {
    if (resource) seen_.insert(resource);
  }
  // A null pointer is not inserted by count or skip, so it reads as not seen.
  bool seen(ID3D12Resource* resource) const { return seen_.count(resource) != 0; }
  std::uint64_t taggedBytes() const { return tagged_; }

 private:
  ID3D12Device* device_;
  Breakdown& out_;
  std::uint64_t threshold_;
  // Plain addresses without a reference. The collector is meant for a single pass in which the
  // resources stay alive; after a release a new resource could get an old address and be taken for
  // one already counted.
  std::unordered_set<ID3D12Resource*> seen_;
  std::uint64_t tagged_ = 0;
};

// Bottom levels that are not evicted, and those of the shadow-cull scene; then the top levels (with the
// streamed scene's descriptors and scratch).
void countAccelerationStructures(Collector& c, const AccelerationScenes& scenes, const ShadowScenes& shadowScenes,
                                 const StreamSceneState* stream) {
  for (std::size_t i = 0; i < scenes.bottomLevels().size(); ++i) {
    // An evicted structure is marked and not just passed over, so that it stays uncounted even if
    // a later list holds the same resource.
    if (scenes.evicted(i)) {
      c.skip(scenes.bottomLevel(i));
      continue;
    }
    c.count(va::kBlas, scenes.bottomLevel(i));
  }
  c.countAll(va::kBlas, shadowScenes.shadowCullBlasList());
  c.countAll(va::kBlas, shadowScenes.occluderRestBlasList());
  for (ID3D12Resource* r :
       {scenes.staticTopLevel(), scenes.staticDescBuffer(), scenes.staticUpdateScratch(), scenes.dynamicTopLevel(),
        scenes.dynamicScratch(), scenes.dynamicDescBuffer(), shadowScenes.shadowGlassTlas()})
    c.count(va::kTlas, r);
  // Top levels, instance descriptors and scratch buffers go under one category. Those that do not
  // exist yet are null and add nothing.
  if (stream) {
    c.count(va::kTlas, stream->descriptorBuffer.Get());
    c.count(va::kTlas, stream->staticScratch.Get());
  }
}

// The scene's textures: the streamer's or the whole arrays, the reflection maps, the texture service.
void countTextures(Collector& c, Breakdown& b, const SceneTextures& textures, ID3D12Resource* reflectionMaps) {
  // With a streamer the sizes come from its own totals, and the texture arrays are then marked as
  // counted. Without one the arrays themselves are measured. In both cases the reflection maps and
  // the texture service follow.
  if (texture_streaming::Streamer* textureStreamer = textures.streamer()) {
    std::uint64_t colour = 0, surface = 0;
    std::uint32_t units = 0;
    textureStreamer->memoryTotals(colour, surface, &units);
    b.add(va::kTexAlbedo, colour, 1);
    b.add(va::kTexSurface, surface, 1);
    const std::uint64_t heap = textureStreamer->heapBytes();
    // What the heaps hold beyond the resident colour and surface bytes. With 512 MB of heap, 200
    // MB of colour and 100 MB of surface it is 212 MB; if the parts exceed the heap it is 0 and
    // not a wrapped number. The last argument adds bytes without raising the resource count.
    b.add(va::kTexHeapFree, heap > colour + surface ? heap - colour - surface : 0, 0);
    b.add(va::kTexStreaming, textureStreamer->bufferBytes(true), 0);
    b.textureRamBytes = textureStreamer->bufferBytes(false);
    b.textureFullBytes = textureStreamer->stats().fullBytes;
    b.textures = units;
    // The streamer's totals already cover these arrays, so marking them keeps their bytes from
    // being added a second time by a later count.
    for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g)
      for (const auto& r : textures.chunks(g)) c.skip(r.Get());
    for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g) c.skip(textures.firstChunk(g));
  } else {
    // The first chunk is counted on its own and then the list. If the list holds it too, the
    // second count is ignored.
    c.count(va::kTexAlbedo, textures.firstChunk(0));
    c.countAll(va::kTexAlbedo, textures.chunks(0));
    c.count(va::kTexSurface, textures.firstChunk(1));
    c.count(va::kTexSurface, textures.firstChunk(2));
    c.countAll(va::kTexSurface, textures.chunks(1));
    c.countAll(va::kTexSurface, textures.chunks(2));
    b.textures = textures.albedoLayers();
  }
  c.count(va::kTexReflection, reflectionMaps);
  c.countAll(va::kTexReflection, textures.reflectionBitmaps());
  if (const texsvc::Service* textureService = textures.service()) {
    // The service fills nine figures. Entries 0, 1 and 5 go to albedo, 2 and 3 to surface and 4 to
    // reflection; the others are not used here. The unused heap is what remains after these, again
    // with 0 as the lower limit.
    std::array<std::uint64_t, 9> items{};
    textureService->memoryItems(items);
    const std::uint64_t albedo = items[0] + items[1] + items[5];
    const std::uint64_t surfaceBytes = items[2] + items[3];
    b.add(va::kTexAlbedo, albedo, 1);
    b.add(va::kTexSurface, surfaceBytes, 1);
    b.add(va::kTexReflection, items[4], 1);
    const std::uint64_t heap = textureService->stats().heapBytes;
    const std::uint64_t used = albedo + surfaceBytes + items[4];
    b.add(va::kTexHeapFree, heap > used ? heap - used : 0, 0);
  }
}

// What the registry holds of this owner beyond the tagged bytes counted, and of the other owners.
void countRegistry(Breakdown& b, std::uint64_t owner, std::uint64_t taggedBytes) {
  const va::OwnerUsage mine = va::ownerUsage(owner);
  // If the registry knows 900 MB for this owner and 650 MB of that was counted by category, the
  // remaining 250 MB appear as other buffers. A tagged sum above the registry's figure gives 0.
  b.add(va::kOtherBuffers, mine.localBytes > taggedBytes ? mine.localBytes - taggedBytes : 0, 0);
  const va::OwnerUsage others = va::otherOwnersUsage(owner);
  // The count is signed, so it is limited to 0 before the cast; -1 would otherwise become
  // 4294967295.
  b.add(va::kOtherRenderers, others.localBytes, static_cast<std::uint32_t>(std::max(others.localCount, 0)));
  b.systemBytes = mine.nonLocalBytes;
}

// The adapter's budgets, usages and memory sizes; nothing without an adapter.
void readAdapterFigures(Breakdown& b, IDXGIAdapter3* adapter) {
  // The three queries below stand alone: one that fails leaves its own fields at their earlier
  // values and does not stop the next.
  if (!adapter) return;
  DXGI_QUERY_VIDEO_MEMORY_INFO info{};
  if (SUCCEEDED(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info))) {
    b.localBudget = info.Budget;
    b.localUsage = info.CurrentUsage;
  }
  if (SUCCEEDED(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &info))) {
    b.nonLocalBudget = info.Budget;
    b.nonLocalUsage = info.CurrentUsage;
  }
  DXGI_ADAPTER_DESC1 desc{};
  if (SUCCEEDED(adapter->GetDesc1(&desc))) {
    b.dedicatedVideoMemory = desc.DedicatedVideoMemory;
    b.sharedSystemMemory = desc.SharedSystemMemory;
  }
}

// Entries of the baseline record array that make up one material. buildStreamStart divides by it,
// so an array of 280 entries means 10 materials.
constexpr std::uint64_t kMaterialRecordWords = 28;

}  // namespace renderer_memory_local
}  // namespace

// Equal settings return early, so that no masks or levels are rebuilt for nothing. Otherwise the
// governor gets the new settings first, because the level and mask updates after it read them from
// there.
void Renderer::setAdaptiveSettings(const AdaptiveSettings& settings) {
  if (settings == adaptiveSettings()) return;
  // A copy taken before setSettings; the tests at the end compare old and new values to decide
  // which masks need an update.
  const AdaptiveSettings before = adaptiveSettings();
  traceSizeGovernor_.setSettings(settings);
  sceneInstances.visibilityChanged();
  rebuildAdaptiveLevels();
  if (!settings.enabled || !settings.reactToVram) {
    // The cap is held both by the monitor and by the streamer, so both are cleared. Clearing one
    // alone would leave the two out of step.
    vramMonitor_.clearTextureCap();
    if (texture_streaming::Streamer* streamer = sceneTextures_.streamer()) renderer_memory_local::setTextureCap(*streamer, -1);
  }
  // A change of hideInactive can alter the mask of any instance, so the whole list is refreshed.
  // Merely switching the adaptation on needs just the static instances whose mask is 0.
  if (settings.hideInactive != before.hideInactive) {
    refreshAdaptiveMasks(true);
  } else if (settings.enabled && !before.enabled && adaptiveEnabled()) {
    refreshAdaptiveMasks(false);
  }
}

// Collects instance indices and passes them to updateVisibilityMasks in one call. It does nothing
// without a live scene or when the static top level cannot be updated.
void Renderer::refreshAdaptiveMasks(bool allInstances) {
  if (!sceneInstances.live() || !accelerationScenes.staticUpdatable()) return;
  std::vector<std::uint32_t> list;
  const auto count = static_cast<std::uint32_t>(sceneInstances.count());
  for (std::uint32_t i = 0; i < count; ++i) {
    // Without allInstances an index must lie in the static range, have mask 0 and not be dynamic.
    // With 100 static instances, index 120 is left out even if its mask is 0.
    if (allInstances || (i < accelerationScenes.staticInstanceCount() && sceneInstances.mask(i) == 0 &&
                         !accelerationScenes.isDynamic(i))) {
      list.push_back(i);
    }
  }
  if (!list.empty()) updateVisibilityMasks(list);
}

void Renderer::setAdaptiveEnabled(bool on) {
  // Read before the governor is switched, since afterwards the change from off to on could no
  // longer be told from a repeated on.
  const bool wasOn = adaptiveEnabled();
  // Off also puts the governor back at its first step.
  traceSizeGovernor_.setEnabled(on);
  sceneInstances.visibilityChanged();
  rebuildAdaptiveLevels();
  if (on && !wasOn) refreshAdaptiveMasks(false);
  // Switching off also gives up the texture cap, in the monitor and in the streamer, so that
  // textures are not held down by a limit that is no longer followed.
  if (!on) {
    vramMonitor_.clearTextureCap();
    if (texture_streaming::Streamer* streamer = sceneTextures_.streamer()) renderer_memory_local::setTextureCap(*streamer, -1);
  }
}

void Renderer::rebuildAdaptiveLevels() { traceSizeGovernor_.rebuildLevels(); }

// Gathers the figures from the governor, the monitor, the streamer and the acceleration structures
// without changing them. Without a streamer the texture fields keep the defaults of
// AdaptiveStatus.
AdaptiveStatus Renderer::adaptiveStatus() const {
  AdaptiveStatus s;
  const TraceSizeGovernor& governor = traceSizeGovernor_;
  s.perf = governor.adaptiveOn();
  s.overBudget = vramMonitor_.overBudget();
  s.scale = governor.frameScale();
  s.step = governor.movingStep();
  s.depthCap = governor.frameDepthCap();
  s.movingMs = governor.record().lastFrame;
  s.localBudget = vramMonitor_.localBudget();
  s.localUsage = vramMonitor_.localUsage();
  s.nonLocalUsage = vramMonitor_.nonLocalUsage();
  if (texture_streaming::Streamer* textureStreamer = sceneTextures_.streamer()) {
    s.textureCap = renderer_memory_local::textureCapOf(*textureStreamer);
    s.textureHeapBytes = textureStreamer->heapBytes();
    s.textureResidentBytes = renderer_memory_local::residentBytesOf(*textureStreamer);
    s.textureBias = static_cast<float>(textureStreamer->maxBias);
    textureStreamer->recentLayerStats(s.textureLargestEdge, s.textureMeanEdge);
  }
  s.inactiveInstances = accelerationScenes.hiddenInstanceCount();
  s.evictedBlas = accelerationScenes.evictedCount();
  s.evictedBlasBytes = accelerationScenes.evictedBytes();
  const vram_adaptation::FitState& fit = vramMonitor_.fit();
  s.dlssReleased = fit.dlssReleased;
  s.sceneTooLarge = fit.sceneTooLarge;
  s.dlssFreedBytes = fit.dlssFreedBytes;
  return s;
}

// One pass runs in a fixed order: breakdown, adapter figures, texture budget, texture cap, the
// further adaptation, then the log lines. The later steps use what the earlier ones stored in the
// monitor.
void Renderer::vramMonitorTick() {
  const bool active = traceSizeGovernor_.adaptiveOn() && adaptiveSettings().reactToVram;
  texture_streaming::Streamer* const textureStreamer = sceneTextures_.streamer();
  // Stands before the startPass gate, so a cap left from an active time goes away on the next call
  // and does not wait for the next pass.
  if (!active && textureStreamer && renderer_memory_local::textureCapOf(*textureStreamer) != -1) renderer_memory_local::setTextureCap(*textureStreamer, -1);
  const std::chrono::steady_clock::time_point now = platform::steadyNow();
  if (!vramMonitor_.startPass(now)) return;
  const double nowMs = renderer_memory_local::clockMs(now);

  // Comes before the adapter tests, so the breakdown can still be written when there is no adapter
  // or its figures cannot be read.
  vramBreakdownTick();
  IDXGIAdapter3* adapter = vramMonitor_.adapter(device.Get());
  if (!adapter) return;
  if (!vramMonitor_.readAdapterFigures(adapter)) return;

  const std::uint64_t heapBytes = textureStreamer ? textureStreamer->heapBytes() : 0;
  const std::uint64_t fixedBytes = textureStreamer ? textureStreamer->fixedBytes() : 0;
  // Must follow readAdapterFigures and precede followTextureCap, so that the cap is worked out
  // from this pass's budget. Without a streamer both sizes are 0.
  vramMonitor_.updateTextureBudget(heapBytes, fixedBytes);

  // Stays -1, meaning no cap, when the adaptation is inactive or there is no streamer;
  // adapterLineDue gets it in that form as well.
  std::int64_t cap = -1;
  if (active && textureStreamer) {
    cap = vramMonitor_.followTextureCap(nowMs);
    renderer_memory_local::setTextureCap(*textureStreamer, cap);
  }
  // Runs after the texture cap has been set, because its decision depends on whether the textures
  // have reached their floor.
  adaptToVram(active, nowMs);

  if (textureStreamer) {
    renderer_memory_local::vad::TextureIdleFigures figures;
    figures.releasedTotal = textureStreamer->releasedBytes;
    figures.compactedHeaps = static_cast<std::uint32_t>(textureStreamer->compactedHeaps);
    figures.heapBytes = heapBytes;
    figures.unusedResidentBytes = textureStreamer->unusedLayerBytes();
    figures.residentTiles = textureStreamer->residentTiles;
    figures.releaseMaxMs = textureStreamer->releaseMaxMs;
    figures.compactMaxMs = textureStreamer->compactMaxMs;
    const std::string line = vramMonitor_.textureIdleLine(figures);
    // An empty line means that there is nothing to report in this pass.
    if (!line.empty()) platform::writeLogLine(line);
  }

  if (!vramMonitor_.adapterLineDue(cap, nowMs, renderer_memory_local::perfLog())) return;
  logVramAdapter();
}

bool Renderer::adaptToVram(bool active, double nowMs) {
  const texture_streaming::Streamer* textureStreamer = sceneTextures_.streamer();
  // Without a streamer the textures count as being at their floor, since there is no cap left to
  // lower. The monitor then need not wait for textures to shrink before its other measures.
  const bool texturesAtFloor = !textureStreamer || vramMonitor_.texturesAtFloor(textureStreamer->fixedBytes());
  RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  return vramMonitor_.adapt(active, nowMs, texturesAtFloor, rr && rr->feature(), [this, rr] {
    // Called only while a feature exists, so the Ray Reconstruction form is there.
    bool local = true;
    // The sizes are taken before the releases below, while the feature and its guide buffers still
    // exist; the sum is what the monitor is told was freed.
    std::uint64_t freed = rr->featureBytes();
    for (const ComPtr<ID3D12Resource>& r : rr->guides()) freed += vram_accounting::allocationSize(device.Get(), r.Get(), local);
    releaseFrameGeneration();
    rr->releaseForMemory();
    return freed;
  });
}

// Writes one line of space-separated key=value fields. Budget and usage are the values the monitor
// last read; the group sizes are summed here from the resources.
void Renderer::logVramAdapter() {
  // Without an adapter a monitor pass is tried first. If there is still none afterwards, the line
  // is written all the same, with "?" as the name and 0 as the dedicated size.
  if (!vramMonitor_.hasAdapter()) vramMonitorTick();
  std::string name = "?";
  std::uint64_t dedicated = 0;
  if (IDXGIAdapter3* adapter = vramMonitor_.adapter(device.Get())) {
    DXGI_ADAPTER_DESC1 desc{};
    if (SUCCEEDED(adapter->GetDesc1(&desc))) {
      std::u16string_view wide(desc.Description, std::char_traits<char16_t>::length(desc.Description));
      name = platform::utf16ToUtf8(wide);
      if (name.size() > 127) name.resize(127);
      // Fields are separated by spaces, so spaces inside the adapter's name become underscores and
      // the name stays one field.
      std::replace(name.begin(), name.end(), ' ', '_');
      dedicated = desc.DedicatedVideoMemory;
    }
  }
  const LUID luid = device ? device->GetAdapterLuid() : LUID{};

  // residentSum calls Get() on its entries, so the raw pointers are wrapped in ComPtr to share one
  // array with the others. The same is done for the top levels and frame buffers below.
  const std::uint64_t geometry =
      renderer_memory_local::residentSum(sceneBuffers_.geometryBuffers()) +
      renderer_memory_local::residentSum(std::array<ComPtr<ID3D12Resource>, 4>{sceneBuffers_.materialRecordBuffer(),
                                                         sceneBuffers_.textureTableBuffer(),
                                                         ComPtr<ID3D12Resource>(emitters.buffer()),
                                                         ComPtr<ID3D12Resource>(lights.buffer())}) +
      renderer_memory_local::residentSum(recordTables_.buffers());
  const AccelerationScenes& scenes = accelerationScenes;
  const std::uint64_t blas =
      renderer_memory_local::residentSum(scenes.bottomLevels()) + renderer_memory_local::residentSum(shadowScenes.shadowCullBlasList()) + renderer_memory_local::residentSum(shadowScenes.occluderRestBlasList());
  const std::uint64_t tlas = renderer_memory_local::residentSum(std::array<ComPtr<ID3D12Resource>, 7>{
      ComPtr<ID3D12Resource>(scenes.staticTopLevel()), ComPtr<ID3D12Resource>(scenes.staticDescBuffer()),
      ComPtr<ID3D12Resource>(scenes.staticUpdateScratch()), ComPtr<ID3D12Resource>(scenes.dynamicTopLevel()),
      ComPtr<ID3D12Resource>(scenes.dynamicScratch()), ComPtr<ID3D12Resource>(scenes.dynamicDescBuffer()),
      ComPtr<ID3D12Resource>(shadowScenes.shadowGlassTlas())});
  const texture_streaming::Streamer* textureStreamer = sceneTextures_.streamer();
  std::uint64_t textures = textureStreamer ? textureStreamer->heapBytes() : 0;
  // With a texture service its heap size stands in for the arrays, which are then not summed. The
  // streamer's heap is included in both cases.
  if (const texsvc::Service* service = sceneTextures_.service()) {
    textures += service->stats().heapBytes;
  } else {
    for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g) textures += renderer_memory_local::residentSum(sceneTextures_.chunks(g));
    for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g)
      textures += renderer_memory_local::vad::residentBufferSize(sceneTextures_.firstChunk(g));
  }
  const std::uint64_t frameBuffers = renderer_memory_local::residentSum(std::array<ComPtr<ID3D12Resource>, 9>{
      rayOutput, ComPtr<ID3D12Resource>(postChain.hdrInput()), ComPtr<ID3D12Resource>(postChain.bloomBuffer()),
      ComPtr<ID3D12Resource>(postChain.glareBuffer()), ComPtr<ID3D12Resource>(presenter_.staging(0)),
      ComPtr<ID3D12Resource>(presenter_.staging(1)), ComPtr<ID3D12Resource>(presenter_.backBuffer(0)),
      ComPtr<ID3D12Resource>(presenter_.backBuffer(1)), ComPtr<ID3D12Resource>(postChain.histogram())});
  const std::uint64_t groups = geometry + blas + tlas + textures + frameBuffers;
  const std::int64_t cap = textureStreamer ? renderer_memory_local::textureCapOf(*textureStreamer) : -1;
  const AdaptiveStatus status = adaptiveStatus();

  std::string line = "VRAM adapter=" + name + " dedicated_mb=" + platform::formatUInt(dedicated >> 20);
  // HighPart is signed, so it is cast to unsigned before it is printed as eight hex digits.
  line += " luid=" + platform::formatHex(static_cast<std::uint32_t>(luid.HighPart), 8) + ":" +
          platform::formatHex(luid.LowPart, 8);
  const std::uint64_t localBudget = vramMonitor_.localBudget(), localUsage = vramMonitor_.localUsage();
  line += " budget_mb=" + renderer_memory_local::roundedMb(localBudget) + " usage_mb=" + renderer_memory_local::roundedMb(localUsage) +
          " nonlocal_mb=" + renderer_memory_local::roundedMb(vramMonitor_.nonLocalUsage());
  // A budget of 0 means that there is no figure to compare with, so it gives 0 and not an overrun.
  line += std::string(" over_budget=") + (localBudget != 0 && localUsage > localBudget ? "1" : "0");
  // The count takes the full lengths of the three lists, so evicted bottom levels are still part
  // of it; their bytes are given separately as evicted_blas_mb.
  line += " geometry_mb=" + renderer_memory_local::roundedMb(geometry) + " blas_mb=" + renderer_memory_local::roundedMb(blas) + " blas_count=" +
          platform::formatUInt(scenes.bottomLevels().size() + shadowScenes.shadowCullBlasList().size() +
                               shadowScenes.occluderRestBlasList().size());
  line += " tlas_mb=" + renderer_memory_local::roundedMb(tlas) + " textures_mb=" + renderer_memory_local::roundedMb(textures);
  line += " texture_cap_mb=" + (cap < 0 ? std::string("-1") : renderer_memory_local::roundedMb(static_cast<std::uint64_t>(cap)));
  line += " texture_floor_mb=" + renderer_memory_local::roundedMb(textureStreamer ? textureStreamer->fixedBytes() : 0);
  line += " frame_mb=" + renderer_memory_local::roundedMb(frameBuffers);
  // The usage that the groups above do not explain: 6000 MB of usage with 5200 MB in groups leaves
  // 800 MB. If the groups add up to more than the usage, it is 0.
  line += " other_mb=" + renderer_memory_local::roundedMb(localUsage > groups ? localUsage - groups : 0);
  line += " instances=" + platform::formatUInt(sceneInstances.count()) +
          " hidden_inactive=" + platform::formatUInt(status.inactiveInstances);
  line += " evicted_blas_mb=" + renderer_memory_local::roundedMb(scenes.evictedBytes()) + " adaptive=" + (status.perf ? "1" : "0");
  platform::writeLogLine(line);
}

void Renderer::updateBlasResidency(bool allowEviction) {
  accelerationScenes.updateResidency(device.Get(), allowEviction,
                                     traceSizeGovernor_.hidesInactive(),
                                     sceneInstances.descs(), sceneInstances.instanceMeshes());
}

// Fills the breakdown category by category with one Collector. A resource reachable from several
// places goes to the category counted first, so moving a block can shift bytes between categories
// although the total stays the same.
vram_accounting::Breakdown Renderer::collectVramBreakdown() {
  using namespace renderer_memory_local;
  Breakdown b;
  Collector c(device.Get(), b);

  // Geometry: the stream buffers the streamed-scene cache holds untagged count at their recorded size.
  StreamSceneOps::pruneResourceCache(*this);
  using Geometry = SceneBuffers::Geometry;
  const SceneBuffers& scene = sceneBuffers_;
  const ComPtr<ID3D12Resource>* streams[] = {&scene.geometry(Geometry::positions), &scene.geometry(Geometry::indices),
                                              &scene.geometry(Geometry::faceColours),
                                              &scene.geometry(Geometry::faceRecords),
                                              &scene.geometry(Geometry::shadingNormals)};
  for (const ComPtr<ID3D12Resource>* stream : streams) {
    ID3D12Resource* buffer = stream->Get();
    bool found = false;
    const std::uint64_t bytes = StreamSceneOps::cachedResource(*this, buffer, &found, 1);
    // An untagged buffer found in the cache is added at the size recorded there and then marked.
    // The loop after this one passes over it and measures the remaining streams by their
    // allocation.
    if (found && !va::isTagged(buffer) && !c.seen(buffer)) {
      b.add(va::kGeometry, bytes, 1);
      c.skip(buffer);
    }
  }
  for (const ComPtr<ID3D12Resource>* stream : streams) c.count(va::kGeometry, stream->Get());
  for (ID3D12Resource* r : {scene.geometry(Geometry::meshOffsets).Get(), scene.geometry(Geometry::uv2Index).Get(),
                            scene.geometry(Geometry::uv2Data).Get(), scene.geometry(Geometry::instanceMeshes).Get(),
                            scene.materialRecordBuffer().Get(), scene.textureTableBuffer().Get(),
                            emitters.buffer(), lights.buffer()})
    c.count(va::kGeometry, r);
  c.countAll(va::kGeometry, recordTables_.buffers());

  countAccelerationStructures(c, accelerationScenes, shadowScenes, streamScene_.state());
  countTextures(c, b, sceneTextures_, sceneBuffers_.reflectionMaps().Get());

  // Environment and plates, tables, frame buffers, accumulation, path state.
  c.count(va::kEnvironment, skyEnvironment.map().Get());
  c.count(va::kEnvironment, skyEnvironment.alias().Get());
  // The current map or plate may also be in its cache. The collector has seen it by then, so it is
  // not added twice.
  for (const SkyEnvironment::CacheEntry& e : skyEnvironment.cache()) {
    c.count(va::kEnvironment, e.environment.Get());
    c.count(va::kEnvironment, e.alias.Get());
  }
  c.count(va::kEnvironment, postChain.plateTexture());
  for (const PostChain::PlateCacheEntry& p : postChain.plateCache()) c.count(va::kEnvironment, p.texture.Get());
  c.count(va::kLuts, sceneTextures_.ggxEnergyTexture());
  c.count(va::kLuts, postChain.dataBuffer());
  for (ID3D12Resource* r : {rayOutput.Get(), postChain.hdrInput(), postChain.bloomBuffer(), postChain.glareBuffer(),
                            presenter_.staging(0), presenter_.staging(1), presenter_.backBuffer(0),
                            presenter_.backBuffer(1), postChain.histogram()})
    c.count(va::kTargets, r);
  c.count(va::kAccumulation, traceBindings_.accumulationBuffer());
  c.count(va::kAccumulation, traceBindings_.accumulationBufferB());
  c.countAll(va::kPathState, sceneBuffers_.pixelBuffers());
  c.count(va::kPathState, sceneBuffers_.kernelScratch().Get());
  c.count(va::kPathState, fogPass_.inscatterBuffer());

  // Denoisers, upscaler, frame generation; then the upload and build leftovers.
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  // The feature's memory is not a resource that could be passed to count, so its bytes are added
  // directly, with a count of 1 while the feature exists. The guides are ordinary resources and
  // are counted as such.
  b.add(va::kDlss, rr ? rr->featureBytes() : 0, rr && rr->feature() ? 1 : 0);
  if (rr) c.countAll(va::kDlss, rr->guides());
  std::uint64_t nrdBytes = 0, fsrBytes = 0;
  denoiserMemoryBytes(nrdBytes, fsrBytes);
  b.add(va::kNrd, nrdBytes, 0);
  b.add(va::kUpscaler, fsrBytes, 0);
  c.countAll(va::kStaging, uploadStaging);
  c.countAll(va::kStaging, accelerationScenes.scratchBuffers());
  // These objects are held as IUnknown and need not be resources. Those that do not answer for
  // ID3D12Resource are passed over, and one already counted above keeps its category.
  for (const ComPtr<IUnknown>& object : deferredReleases) {
    ComPtr<ID3D12Resource> resource;
    if (object && SUCCEEDED(object->QueryInterface(IID_PPV_ARGS(resource.GetAddressOf())))) c.count(va::kStaging, resource.Get());
  }

  // Has to come after the last count, because the tagged sum it subtracts is complete only then.
  // The renderer's own address is its owner key in the registry.
  countRegistry(b, reinterpret_cast<std::uintptr_t>(this), c.taggedBytes());
  readAdapterFigures(b, vramMonitor_.adapter(device.Get()));

  b.meshes = sceneInstances.meshCount();
  b.blas = static_cast<std::uint32_t>(accelerationScenes.bottomLevels().size() + shadowScenes.shadowCullBlasList().size());
  b.blasEvicted = accelerationScenes.evictedCount();
  b.instances = static_cast<std::uint32_t>(sceneInstances.count());
  const std::array<std::uint32_t, 2> output = frameOutputSize();
  b.outputWidth = output[0];
  b.outputHeight = output[1];
  b.traceWidth = traceSizeGovernor_.traceSize()[0];
  b.traceHeight = traceSizeGovernor_.traceSize()[1];
  return b;
}

void Renderer::vramBreakdownTick() {
  // The period is given in seconds and read once; 2.5 becomes 2500 ms, and text that cannot be
  // parsed gives 0.
  static const double periodMs = [] {
    double seconds = 0.0;
    if (!platform::parseDouble(platform::environmentString("HALVANE_VRAM_BREAKDOWN_S", 16), seconds)) seconds = 0.0;
    return seconds * 1000.0;
  }();
  const double now = std::chrono::duration<double, std::milli>(platform::steadyNow().time_since_epoch()).count();
  // A null reason means that no breakdown is due. The collection walks through the renderer's
  // resources, so it runs only after this test.
  const char* reason = vramMonitor_.breakdownDue(frameOutputSize(), now, periodMs);
  if (!reason) return;
  platform::writeLogLine(vram_accounting::logBreakdown(collectVramBreakdown(), reason));
}

// Sets up a scene with no meshes yet: small zeroed buffers, a static top level and a dynamic one
// with a single empty instance. The commands are recorded into one list and finished on the GPU
// before the function returns.
void Renderer::buildStreamStart() {
  using namespace renderer_memory_local;
  const gpu::PhaseLabelScope phase("stream scene");
  // Must come first, because the static build and the final steps use the stream state that this
  // call sets up.
  StreamSceneOps::create(*this, 0, 0, false);

  accelerationScenes.releaseBottomLevels();
  sceneInstances.clearForStream(
      static_cast<std::uint32_t>(sceneBuffers_.baselineMaterialRecords().size() / kMaterialRecordWords));

  resetCommandList();
  const std::uint8_t zeros[8] = {};
  ComPtr<ID3D12Resource> meshOffsets, instanceMeshes;
  // Zeroed contents of 8 and 4 bytes, so that mesh ranges and instance meshes exist as buffers
  // although there is no mesh to describe.
  uploadViaStaging(meshOffsets, zeros, 8, "mesh ranges (stream)");
  uploadViaStaging(instanceMeshes, zeros, 4, "instance meshes (stream)");
  sceneBuffers_.adoptGeometry(SceneBuffers::Geometry::meshOffsets, std::move(meshOffsets));
  sceneBuffers_.adoptGeometry(SceneBuffers::Geometry::instanceMeshes, std::move(instanceMeshes));
  StreamSceneOps::buildStaticTlas(*this);

  const D3D12_RAYTRACING_INSTANCE_DESC empty = emptyInstanceDesc();
  accelerationScenes.startDynamic(sceneInstances.referenceInstance(), empty);
  ComPtr<ID3D12Resource> dynamicDescBuffer, dynamicTlas, dynamicTlasScratch;
  // 64 bytes is the size of one D3D12_RAYTRACING_INSTANCE_DESC. The buffer lies in an upload heap,
  // so the CPU can write the descriptor directly; such heaps require the generic read state.
  createBuffer(dynamicDescBuffer, 64, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false,
               "dynamic TLAS instance descs");
  void* mapped = nullptr;
  throwIfFailed(dynamicDescBuffer->Map(0, nullptr, &mapped), "Moving instance upload");
  std::memcpy(mapped, &empty, 64);
  dynamicDescBuffer->Unmap(0, nullptr);

  D3D12_BUILD_RAYTRACING_ACCELERATION_STRUCTURE_INPUTS dynamicInputs{};
  dynamicInputs.Type = D3D12_RAYTRACING_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL;
  // ALLOW_UPDATE has to be set at the first build, otherwise the structure could not be updated in
  // place later. The inputs are kept with the structure because updates must use matching flags
  // and descriptor count.
  dynamicInputs.Flags = static_cast<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAGS>(
      D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_ALLOW_UPDATE |
      D3D12_RAYTRACING_ACCELERATION_STRUCTURE_BUILD_FLAG_PREFER_FAST_TRACE);
  dynamicInputs.NumDescs = 1;
  dynamicInputs.DescsLayout = D3D12_ELEMENTS_LAYOUT_ARRAY;
  dynamicInputs.InstanceDescs = dynamicDescBuffer->GetGPUVirtualAddress();
  ComPtr<ID3D12Device5> device5;
  // The prebuild sizes are available from ID3D12Device5 on; a device without that interface ends
  // the start through throwIfFailed.
  throwIfFailed(device->QueryInterface(IID_PPV_ARGS(device5.GetAddressOf())), "Ray-tracing device");
  D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO info{};
  device5->GetRaytracingAccelerationStructurePrebuildInfo(&dynamicInputs, &info);
  // An acceleration structure has to be created in this state and stays in it, so no transition is
  // recorded for it.
  createBuffer(dynamicTlas, info.ResultDataMaxSizeInBytes, D3D12_HEAP_TYPE_DEFAULT,
               D3D12_RESOURCE_STATE_RAYTRACING_ACCELERATION_STRUCTURE, true, "dynamic TLAS");
  // Sized for the larger of build and update, so one scratch buffer serves both. With 4096 bytes
  // for a build and 1024 for an update it gets 4096.
  createBuffer(dynamicTlasScratch, std::max(info.ScratchDataSizeInBytes, info.UpdateScratchDataSizeInBytes),
               D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true, "dynamic TLAS scratch");
  // The three buffers change owner here and the local pointers must not be used afterwards. The
  // inputs hold the descriptor buffer's GPU address, so that buffer has to live as long as they
  // are used.
  accelerationScenes.takeDynamicTopLevel(std::move(dynamicTlas), std::move(dynamicTlasScratch),
                                         std::move(dynamicDescBuffer), dynamicInputs);

  recordDynamicTlasBuild(false);
  // The GPU reads the staging buffers and the static scratch until the list has finished. They are
  // released only after this wait; releasing them earlier would take memory away from running
  // commands.
  submitAndWait();
  releaseComVector(uploadStaging);
  streamScene_.state()->staticScratch.Reset();
  // Reported after the wait, when the dynamic top level has really been built and not just
  // recorded.
  accelerationScenes.dynamicBuilt();
  platform::writeLogLine("STREAM START layers=" + platform::formatUInt(streamScene_.state()->layers));
}
