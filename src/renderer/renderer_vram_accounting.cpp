// The renderer's side of the video-memory accounting: what its memory is spent on, by category, and
// the breakdown line that the monitor writes now and then.

#include <algorithm>
#include <unordered_set>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "renderer/stream_scene.h"
#include "textures/texture_service.h"
#include "textures/texture_streamer.h"

namespace {
namespace renderer_vram_accounting_local {

using vram_accounting::Breakdown;
namespace va = vram_accounting;

// HALVANE_VRAM_ITEMS: a size in MiB from which every counted resource gets its own line; 0 none.
std::uint64_t itemThreshold() {
  // The lambda runs on the first call only, so the variable is read once per process and later
  // changes to it have no effect. Text that is no integer, or a negative number, gives 0. The
  // shift turns MiB into bytes: "64" gives 64 << 20 = 67108864.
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
  // Holds the buffer's size in bytes on the way in and the name's size in bytes on the way out.
  UINT size = sizeof(buffer);
  if (FAILED(resource->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, buffer))) return {};
  // The size is in bytes and the view counts 16-bit units, so 20 bytes make 10 characters. The
  // stored size may include the terminator, so trailing zeros are cut off afterwards.
  std::u16string_view name(buffer, size / sizeof(char16_t));
  while (!name.empty() && name.back() == u'\0') name.remove_suffix(1);
  return platform::utf16ToUtf8(name);
}

// Counts resources into the categories of one breakdown, each resource once.
class Collector {
 public:
  Collector(ID3D12Device* device, Breakdown& out) : device_(device), out_(out), threshold_(itemThreshold()) {}

  // Adds the resource's allocated bytes to the category. The first category to name a resource
  // keeps it, so the order of the calls decides where a shared resource appears. A null pointer is
  // ignored.
  void count(std::uint8_t category, ID3D12Resource* resource) {
    // The insertion comes before the size check, so a resource that turns out empty or outside
    // local memory is also marked and not measured again.
    if (!resource || !seen_.insert(resource).second) return;
    bool local = true;
    const std::uint64_t bytes = va::allocationSize(device_, resource, local);
    // The categories hold local video memory only. What this renderer has in system memory comes
    // from the registry's figure, in systemBytes.
    if (bytes == 0 || !local) return;
    out_.add(category, bytes, 1);
    // The registry knows the tagged resources too. Their sum is later taken off the registry's
    // total, so that they don't appear a second time under kOtherBuffers.
    if (va::isTagged(resource)) tagged_ += bytes;
    if (threshold_ != 0 && bytes >= threshold_) {
      platform::writeLogLine(std::string("VRAM ITEM category=") + va::categoryKey(category) +
                             " mb=" + platform::formatInt(va::toMegabytes(bytes)) + " name=" + debugName(resource));
    }
  }
  template <typename List>
  void countAll(std::uint8_t category, const List& list) {
    for (const auto& resource : list) count(category, resource.Get());
  }
  // Marks a resource as counted without counting it.
  void skip(ID3D12Resource* resource) {
    if (resource) seen_.insert(resource);
  }
  bool seen(ID3D12Resource* resource) const { return seen_.count(resource) != 0; }
  std::uint64_t taggedBytes() const { return tagged_; }

 private:
  ID3D12Device* device_;
  Breakdown& out_;
  std::uint64_t threshold_;
  // Raw pointers without a reference: they serve as identities only, and the collector must not
  // outlive the pass that fills it.
  std::unordered_set<ID3D12Resource*> seen_;
  std::uint64_t tagged_ = 0;
};

}  // namespace renderer_vram_accounting_local
}  // namespace

// Returns the adapter that the device runs on, creating it at the first need. The renderer keeps
// the reference, so callers must not release the pointer. The result is null without a device or
// when a DXGI call fails; a failure is not remembered, so the next call tries again.
IDXGIAdapter3* Renderer::vramAdapter() {
  if (dxgiAdapter || !device) return dxgiAdapter.Get();
  ComPtr<IDXGIFactory4> factory;
  if (FAILED(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.GetAddressOf())))) return nullptr;
  ComPtr<IDXGIAdapter3> adapter;
  // The search goes by the device's LUID, because on a machine with several adapters the first one
  // listed need not be the one that renders.
  if (FAILED(factory->EnumAdapterByLuid(device->GetAdapterLuid(), IID_PPV_ARGS(adapter.GetAddressOf())))) return nullptr;
  dxgiAdapter = adapter;
  return dxgiAdapter.Get();
}

// Fills one breakdown by walking the renderer's resources category by category. The order matters:
// a resource counts where it is met first, the leftovers come late, and the registry's remainder
// needs the finished sum of tagged bytes.
vram_accounting::Breakdown Renderer::collectVramBreakdown() {
  using namespace renderer_vram_accounting_local;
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
  // First pass: untagged buffers that the cache knows take the cache's size and are then marked,
  // so that the second pass doesn't add their allocation again. The check with seen() covers two
  // streams that share one buffer.
  for (const ComPtr<ID3D12Resource>* stream : streams) {
    ID3D12Resource* buffer = stream->Get();
    bool found = false;
    const std::uint64_t bytes = StreamSceneOps::cachedResource(*this, buffer, &found, 1);
    if (found && !va::isTagged(buffer) && !c.seen(buffer)) {
      b.add(va::kGeometry, bytes, 1);
      c.skip(buffer);
    }
  }
  // Second pass: the streams that the first one left, which are tagged or not in the cache, count
  // at their allocation size.
  for (const ComPtr<ID3D12Resource>* stream : streams) c.count(va::kGeometry, stream->Get());
  for (ID3D12Resource* r : {scene.geometry(Geometry::meshOffsets).Get(), scene.geometry(Geometry::uv2Index).Get(),
                            scene.geometry(Geometry::uv2Data).Get(), scene.geometry(Geometry::instanceMeshes).Get(),
                            scene.materialRecordBuffer().Get(), scene.textureTableBuffer().Get(),
                            emitters.buffer(), lights.buffer()})
    c.count(va::kGeometry, r);
  c.countAll(va::kGeometry, recordTables_.buffers());

  // Bottom levels that are not evicted, and those of the shadow-cull scene; then the top level.
  const AccelerationScenes& scenes = accelerationScenes;
  for (std::size_t i = 0; i < scenes.bottomLevels().size(); ++i) {
    // An evicted level adds nothing to kBlas. Marking it also keeps it out of every later
    // category, should the same resource turn up in one of the later lists.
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
  if (streamScene) {
    c.count(va::kTlas, streamScene->descriptorBuffer.Get());
    c.count(va::kTlas, streamScene->staticScratch.Get());
  }

  // Textures.
  const SceneTextures& textures = sceneTextures_;
  // With a streamer the texture figures come from its own totals instead of from the sizes of the
  // resources.
  if (texture_streaming::Streamer* textureStreamer = textures.streamer()) {
    std::uint64_t colour = 0, surface = 0;
    std::uint32_t units = 0;
    textureStreamer->memoryTotals(colour, surface, &units);
    b.add(va::kTexAlbedo, colour, 1);
    b.add(va::kTexSurface, surface, 1);
    const std::uint64_t heap = textureStreamer->heapBytes();
    // Heap space that no texture occupies. With a heap of 1000 MiB, 600 of colour and 250 of
    // surface, 150 are free. The comparison avoids an unsigned wrap when the totals exceed the
    // heap.
    b.add(va::kTexHeapFree, heap > colour + surface ? heap - colour - surface : 0, 0);
    b.add(va::kTexStreaming, textureStreamer->bufferBytes(true), 0);
    b.textureRamBytes = textureStreamer->bufferBytes(false);
    b.textureFullBytes = textureStreamer->stats().fullBytes;
    b.textures = units;
    // The totals above already stand for these textures, so the chunks are only marked and no
    // later list can add them again.
    for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g)
      for (const auto& r : textures.chunks(g)) c.skip(r.Get());
    for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g) c.skip(textures.firstChunk(g));
  } else {
    // Without a streamer each texture resource is measured by itself: group 0 goes to the albedo
    // category, groups 1 and 2 to the surface category.
    c.count(va::kTexAlbedo, textures.firstChunk(0));
    c.countAll(va::kTexAlbedo, textures.chunks(0));
    c.count(va::kTexSurface, textures.firstChunk(1));
    c.count(va::kTexSurface, textures.firstChunk(2));
    c.countAll(va::kTexSurface, textures.chunks(1));
    c.countAll(va::kTexSurface, textures.chunks(2));
    b.textures = textures.albedoLayers();
  }
  c.count(va::kTexReflection, sceneBuffers_.reflectionMaps().Get());
  c.countAll(va::kTexReflection, textures.reflectionBitmaps());
  // The service reports sums rather than resources, so its bytes bypass the collector and its
  // record of what was seen. They add to whatever the branches above have entered.
  if (const texsvc::Service* textureService = textures.service()) {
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

  // Environment and plates, tables, frame buffers, accumulation, path state.
  c.count(va::kEnvironment, skyEnvironment.map().Get());
  c.count(va::kEnvironment, skyEnvironment.alias().Get());
  // The map in use may also be an entry of the cache; the collector then counts it just once. The
  // same holds for the plate texture and its cache below.
  for (const SkyEnvironment::CacheEntry& e : skyEnvironment.cache()) {
    c.count(va::kEnvironment, e.environment.Get());
    c.count(va::kEnvironment, e.alias.Get());
  }
  c.count(va::kEnvironment, postChain.plateTexture());
  for (const PostChain::PlateCacheEntry& p : postChain.plateCache()) c.count(va::kEnvironment, p.texture.Get());
  c.count(va::kLuts, textures.ggxEnergyTexture());
  c.count(va::kLuts, postChain.dataBuffer());
  for (ID3D12Resource* r : {rayOutput.Get(), postChain.hdrInput(), postChain.bloomBuffer(), postChain.glareBuffer(),
                            presenter_.staging(0), presenter_.staging(1), presenter_.backBuffer(0),
                            presenter_.backBuffer(1), postChain.histogram()})
    c.count(va::kTargets, r);
  c.count(va::kAccumulation, accumulationBuffer.Get());
  c.count(va::kAccumulation, accumulationBufferB.Get());
  c.countAll(va::kPathState, sceneBuffers_.pixelBuffers());
  c.count(va::kPathState, sceneBuffers_.kernelScratch().Get());
  c.count(va::kPathState, fogPass_.inscatterBuffer());

  // Denoisers, upscaler, frame generation; then the upload and build leftovers.
  const RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  // The feature's memory is known only as a number, so it is added directly, with a count of 1
  // when a feature exists. The guides are real resources and go through the collector.
  b.add(va::kDlss, rr ? rr->featureBytes() : 0, rr && rr->feature() ? 1 : 0);
  if (rr) c.countAll(va::kDlss, rr->guides());
  std::uint64_t nrdBytes = 0, fsrBytes = 0;
  denoiserMemoryBytes(nrdBytes, fsrBytes);
  b.add(va::kNrd, nrdBytes, 0);
  b.add(va::kUpscaler, fsrBytes, 0);
  c.countAll(va::kStaging, uploadStaging);
  c.countAll(va::kStaging, accelerationScenes.scratchBuffers());
  // These objects wait for release and can be of any COM type, so only those that answer as a
  // resource are counted. As they come last, one that is still in use elsewhere stays in its own
  // category.
  for (const ComPtr<IUnknown>& object : deferredReleases) {
    ComPtr<ID3D12Resource> resource;
    if (object && SUCCEEDED(object->QueryInterface(IID_PPV_ARGS(resource.GetAddressOf())))) c.count(va::kStaging, resource.Get());
  }

  // From the registry.
  const std::uint64_t owner = reinterpret_cast<std::uintptr_t>(this);
  const va::OwnerUsage mine = va::ownerUsage(owner);
  // The rest of this renderer's registered local memory, after the tagged resources counted above.
  // If the registry has 900 MiB and 700 of them were counted, 200 remain. This must follow the
  // last count() call, or resources counted later would appear twice.
  b.add(va::kOtherBuffers, mine.localBytes > c.taggedBytes() ? mine.localBytes - c.taggedBytes() : 0, 0);
  const va::OwnerUsage others = va::otherOwnersUsage(owner);
  // The count is signed in the registry; a negative one would become a huge number when converted,
  // so it is raised to 0 first.
  b.add(va::kOtherRenderers, others.localBytes, static_cast<std::uint32_t>(std::max(others.localCount, 0)));
  b.systemBytes = mine.nonLocalBytes;

  // The adapter's figures.
  if (IDXGIAdapter3* adapter = vramAdapter()) {
    DXGI_QUERY_VIDEO_MEMORY_INFO info{};
    // Each query stands alone: if one fails, its fields keep their initial values and the rest of
    // the breakdown is still filled.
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

// Decides whether a breakdown is due and why. The VRAM monitor calls it behind its own time gate,
// so the moments below are met only to the accuracy of that gate. Collecting walks many resources,
// which is why most calls should end at the early return.
void Renderer::vramBreakdownTick() {
  static const double periodMs = [] {
    double seconds = 0.0;
    // A value that can't be parsed counts as 0, which turns the periodic line off. "60" gives a
    // period of 60000 ms.
    if (!platform::parseDouble(platform::environmentString("HALVANE_VRAM_BREAKDOWN_S", 16), seconds)) seconds = 0.0;
    return seconds * 1000.0;
  }();
  const double now = std::chrono::duration<double, std::milli>(platform::steadyNow().time_since_epoch()).count();
  const std::array<std::uint32_t, 2> size = frameOutputSize();
  const char* reason = nullptr;
  bool followUp = false;
  // The reasons are tried in order and the first match wins. A recorded size of 0 by 0 means that
  // no breakdown has been written yet.
  if (breakdownSize[0] == 0 && breakdownSize[1] == 0) {
    reason = "first-frame";
    followUp = true;
  } else if (size != breakdownSize) {
    reason = "resize";
    followUp = true;
  } else if (breakdownFollowUpMs >= 0.0 && now >= breakdownFollowUpMs) {
    reason = "10s-later";
  } else if (periodMs > 0.0 && now - lastBreakdownMs >= periodMs) {
    reason = "periodic";
  } else {
    return;
  }
  breakdownSize = size;
  lastBreakdownMs = now;
  // A first frame or a resize asks for a second line ten seconds on: at 5000 ms the follow-up is
  // set for 15000. Other reasons set -1, which means none is pending, so a follow-up doesn't call
  // for another.
  breakdownFollowUpMs = followUp ? now + 10000.0 : -1.0;
  platform::writeLogLine(vram_accounting::logBreakdown(collectVramBreakdown(), reason));
}
