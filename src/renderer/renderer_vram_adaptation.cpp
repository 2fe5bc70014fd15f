// The renderer's adaptation to the graphics memory it is granted: the adaptive settings and allowed
// levels, the VRAM monitor (texture cap, DLSS release and restore, scene too large, the "TEXTURE IDLE"
// and "VRAM adapter=" lines) and the residency of bottom-level structures.

#include <algorithm>
#include <unordered_map>

#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "textures/texture_service.h"
#include "textures/texture_streamer.h"

namespace {
namespace renderer_vram_adaptation_local {

namespace vad = vram_adaptation;

// Milliseconds since the epoch of the steady clock. That epoch has no calendar meaning, so only
// differences between two such values are of use.
double clockMs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

std::string roundedMb(std::uint64_t bytes) { return platform::formatInt(vram_accounting::toMegabytes(bytes)); }

// The adaptation's texture cap (-1 none) as the streamer keeps it (all ones none), and back.
void setTextureCap(texture_streaming::Streamer& streamer, std::int64_t cap) {
  // A cap of 0 is a real cap and is passed on as such; only negative values mean none.
  streamer.memoryCapBytes = cap < 0 ? texture_streaming::kNoCap : static_cast<std::uint64_t>(cap);
}
std::int64_t textureCapOf(const texture_streaming::Streamer& streamer) {
  return streamer.memoryCapBytes == texture_streaming::kNoCap ? -1 : static_cast<std::int64_t>(streamer.memoryCapBytes);
}
// Counts whole tiles, so a partly used tile weighs as much as a full one.
std::uint64_t residentBytesOf(const texture_streaming::Streamer& streamer) {
  return streamer.residentTiles * texture_streaming::kTileBytes;
}

// HALVANE_PERF_LOG: only a first character "1" counts.
bool perfLog() {
  // Read once per process; a later change of the variable has no effect.
  static const bool on = [] {
    const std::string value = platform::environmentString("HALVANE_PERF_LOG", 16);
    return !value.empty() && value[0] == '1';
  }();
  return on;
}

// Adds up the list's sizes without looking for duplicates, unlike the collector of the breakdown.
// A resource that stands in two lists counts twice, so the callers must keep their lists apart.
template <typename List>
std::uint64_t residentSum(const List& list) {
  std::uint64_t sum = 0;
  for (const auto& r : list) sum += vad::residentBufferSize(r.Get());
  return sum;
}

}  // namespace renderer_vram_adaptation_local
}  // namespace

// Takes over new settings and brings everything derived from them into line: the levels, the
// texture cap and the visibility masks. Equal settings return at once, so a host may send them
// repeatedly without causing mask updates.
void Renderer::setAdaptiveSettings(const AdaptiveSettings& settings) {
  if (settings == adaptiveSettings()) return;
  // A copy, taken before the governor gets the new settings, because the end of the method
  // compares old with new.
  const AdaptiveSettings before = adaptiveSettings();
  traceSizeGovernor_.setSettings(settings);
  sceneInstances.visibilityChanged();
  rebuildAdaptiveLevels();
  if (!settings.enabled || !settings.reactToVram) {
    // No monitor tick sets a cap in this state. The last one is lifted here at once, so that the
    // textures aren't held to a limit that nothing updates any more.
    textureCapState.clear();
    if (texture_streaming::Streamer* streamer = sceneTextures_.streamer()) renderer_vram_adaptation_local::setTextureCap(*streamer, -1);
  }
  // A change of hideInactive can alter the mask of any instance, so all are sent. When adaptation
  // merely comes on, the instances whose mask is 0 are enough.
  if (settings.hideInactive != before.hideInactive) {
    refreshAdaptiveMasks(true);
  } else if (settings.enabled && !before.enabled && adaptiveEnabled()) {
    refreshAdaptiveMasks(false);
  }
}

// Collects the instances whose masks need writing again and passes them on in one update. With
// true these are all instances. With false they are those of the static scene that have mask 0 and
// are not dynamic: of 10 instances, 8 of them static and only number 3 with mask 0, the list is
// {3}.
void Renderer::refreshAdaptiveMasks(bool allInstances) {
  // Without live instances, or with a static scene that can't be updated in place, there is
  // nothing to write the masks into.
  if (!sceneInstances.live() || !accelerationScenes.staticUpdatable()) return;
  std::vector<std::uint32_t> list;
  const auto count = static_cast<std::uint32_t>(sceneInstances.count());
  for (std::uint32_t i = 0; i < count; ++i) {
    if (allInstances || (i < accelerationScenes.staticInstanceCount() && sceneInstances.mask(i) == 0 &&
                         !accelerationScenes.isDynamic(i))) {
      list.push_back(i);
    }
  }
  // An empty list would start an update with nothing to change.
  if (!list.empty()) updateVisibilityMasks(list);
}

// The main switch of the adaptation; the settings themselves stay as they are. Switching on
// refreshes masks only on a real change from off to on, while switching off lifts the texture cap
// every time.
void Renderer::setAdaptiveEnabled(bool on) {
  // Must be read before the governor is switched, or the change from off to on below could not be
  // told.
  const bool wasOn = adaptiveEnabled();
  // Off also puts the governor back at its first step.
  traceSizeGovernor_.setEnabled(on);
  sceneInstances.visibilityChanged();
  rebuildAdaptiveLevels();
  if (on && !wasOn) refreshAdaptiveMasks(false);
  if (!on) {
    textureCapState.clear();
    if (texture_streaming::Streamer* streamer = sceneTextures_.streamer()) renderer_vram_adaptation_local::setTextureCap(*streamer, -1);
  }
}

void Renderer::rebuildAdaptiveLevels() { traceSizeGovernor_.rebuildLevels(); }

// Gathers a snapshot for display and the log, without any query to the adapter. The memory figures
// are those of the last monitor tick that obtained them, so they lag behind the present. Without a
// streamer the texture fields keep their defaults.
AdaptiveStatus Renderer::adaptiveStatus() const {
  AdaptiveStatus s;
  const TraceSizeGovernor& governor = traceSizeGovernor_;
  s.perf = governor.adaptiveOn();
  s.overBudget = vramOverBudget;
  s.scale = governor.frameScale();
  s.step = governor.movingStep();
  s.depthCap = governor.frameDepthCap();
  s.movingMs = governor.record().lastFrame;
  s.localBudget = vramLocalBudget;
  s.localUsage = vramLocalUsage;
  s.nonLocalUsage = vramNonLocalUsage;
  if (texture_streaming::Streamer* textureStreamer = sceneTextures_.streamer()) {
    s.textureCap = renderer_vram_adaptation_local::textureCapOf(*textureStreamer);
    s.textureHeapBytes = textureStreamer->heapBytes();
    s.textureResidentBytes = renderer_vram_adaptation_local::residentBytesOf(*textureStreamer);
    s.textureBias = static_cast<float>(textureStreamer->maxBias);
    textureStreamer->recentLayerStats(s.textureLargestEdge, s.textureMeanEdge);
  }
  s.inactiveInstances = accelerationScenes.hiddenInstanceCount();
  s.evictedBlas = accelerationScenes.evictedCount();
  s.evictedBlasBytes = accelerationScenes.evictedBytes();
  s.dlssReleased = vramFit.dlssReleased;
  s.sceneTooLarge = vramFit.sceneTooLarge;
  s.dlssFreedBytes = vramFit.dlssFreedBytes;
  return s;
}

// Reads the memory figures, derives the texture budget, sets the cap, lets the adaptation act and
// writes the log lines, in that order, since each step uses the results of the one before. It may
// be called every frame: the costly part runs at most twice a second.
void Renderer::vramMonitorTick() {
  const bool active = traceSizeGovernor_.adaptiveOn() && adaptiveSettings().reactToVram;
  texture_streaming::Streamer* const textureStreamer = sceneTextures_.streamer();
  // Stands before the time gate, so a cap left from an active phase goes on the very next call and
  // not up to half a second later.
  if (!active && textureStreamer && renderer_vram_adaptation_local::textureCapOf(*textureStreamer) != -1) renderer_vram_adaptation_local::setTextureCap(*textureStreamer, -1);
  const std::chrono::steady_clock::time_point now = platform::steadyNow();
  // A default time point means that the monitor has not run yet, so the first call always passes
  // the gate.
  if (lastVramMonitor != std::chrono::steady_clock::time_point{} && now - lastVramMonitor < std::chrono::milliseconds(500))
    return;
  // Set before the queries, so a failing adapter is also asked again only after the interval.
  lastVramMonitor = now;
  const double nowMs = renderer_vram_adaptation_local::clockMs(now);

  vramBreakdownTick();
  IDXGIAdapter3* adapter = vramAdapter();
  if (!adapter) return;
  DXGI_QUERY_VIDEO_MEMORY_INFO local{}, nonLocal{};
  // Without the local figures nothing below can be decided, so the tick ends and the previous
  // values stay. The non-local figures only inform, and their failure is tolerated.
  if (FAILED(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &local))) return;
  vramLocalBudget = local.Budget;
  vramLocalUsage = local.CurrentUsage;
  if (SUCCEEDED(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &nonLocal))) {
    vramNonLocalBudget = nonLocal.Budget;
    vramNonLocalUsage = nonLocal.CurrentUsage;
  }

  const std::uint64_t heapBytes = textureStreamer ? textureStreamer->heapBytes() : 0;
  const std::uint64_t fixedBytes = textureStreamer ? textureStreamer->fixedBytes() : 0;
  // The streamer's heap and fixed bytes go in with the adapter's figures, because the textures are
  // themselves part of the measured usage. Both are 0 without a streamer.
  const renderer_vram_adaptation_local::vad::TextureBudget budget = renderer_vram_adaptation_local::vad::textureBudget(vramLocalBudget, vramLocalUsage, heapBytes, fixedBytes);
  textureBudget = budget.budget;
  textureReserve = budget.reserve;
  vramOverBudget = budget.overBudget;

  // Stays -1, meaning no cap, when the adaptation is inactive or there is no streamer.
  std::int64_t cap = -1;
  if (active && textureStreamer) {
    cap = textureCapState.follow(textureBudget, nowMs);
    renderer_vram_adaptation_local::setTextureCap(*textureStreamer, cap);
  }
  // Runs after the budget is stored, because it reads vramOverBudget, textureBudget and
  // textureReserve from the members.
  adaptToVram(active, nowMs);

  if (textureStreamer) {
    renderer_vram_adaptation_local::vad::TextureIdleFigures figures;
    figures.releasedTotal = textureStreamer->releasedBytes;
    figures.compactedHeaps = static_cast<std::uint32_t>(textureStreamer->compactedHeaps);
    figures.heapBytes = heapBytes;
    figures.unusedResidentBytes = textureStreamer->unusedLayerBytes();
    figures.residentTiles = textureStreamer->residentTiles;
    figures.releaseMaxMs = textureStreamer->releaseMaxMs;
    figures.compactMaxMs = textureStreamer->compactMaxMs;
    // The mark carries the state from one tick to the next; an empty result means that there is
    // nothing to report this time.
    const std::string line = renderer_vram_adaptation_local::vad::textureIdleLine(textureIdleMark, figures, vramLocalUsage);
    if (!line.empty()) platform::writeLogLine(line);
  }

  // No cap is compared as 0 here, so that the difference below works on plain sizes.
  const std::int64_t shownCap = cap == -1 ? 0 : cap;
  // A new adapter line needs a reason: none written yet, a changed over-budget state, a cap that
  // moved by 256 MiB or more, or, with the performance log on, more than ten seconds since the
  // last. A cap going from 1000 to 1200 MiB stays silent; from 1000 to 1300 it is logged.
  if (lastAdapterLineMs >= 0.0 && adapterLineOverBudget == vramOverBudget &&
      std::llabs(shownCap - adapterLineCap) < static_cast<long long>(256 * renderer_vram_adaptation_local::vad::kMiB) &&
      !(renderer_vram_adaptation_local::perfLog() && nowMs - lastAdapterLineMs > 10000.0))
    return;
  lastAdapterLineMs = nowMs;
  adapterLineCap = shownCap;
  adapterLineOverBudget = vramOverBudget;
  logVramAdapter();
}

// Gathers the inputs for the decision, which is made in vad::adaptToVram with vramFit as its
// lasting state. The callback does the actual release and returns the bytes freed.
bool Renderer::adaptToVram(bool active, double nowMs) {
  renderer_vram_adaptation_local::vad::FitInputs in;
  in.active = active;
  in.nowMs = nowMs;
  in.overBudget = vramOverBudget;
  const texture_streaming::Streamer* textureStreamer = sceneTextures_.streamer();
  // True when the textures can give nothing more: there is no streamer, or the budget is no larger
  // than the bytes that stay fixed. With 512 MiB fixed, a budget of 400 is at the floor. The
  // comparison is signed, so a negative budget also counts.
  in.texturesAtFloor =
      !textureStreamer || textureBudget <= static_cast<std::int64_t>(textureStreamer->fixedBytes());
  RayReconstructionDenoiser* rr = viewportDenoiser_->rayReconstruction();
  in.dlssFeature = rr && rr->feature();
  in.budget = vramLocalBudget;
  in.usage = vramLocalUsage;
  in.reserve = textureReserve;
  return renderer_vram_adaptation_local::vad::adaptToVram(vramFit, in, [this, rr] {
    // Called only while a feature exists, so the Ray Reconstruction form is there.
    bool local = true;
    // The sizes are summed before the release, while the feature and its guides still exist to be
    // measured.
    std::uint64_t freed = rr->featureBytes();
    for (const ComPtr<ID3D12Resource>& r : rr->guides()) freed += vram_accounting::allocationSize(device.Get(), r.Get(), local);
    releaseFrameGeneration();
    rr->releaseForMemory();
    return freed;
  });
}

// Writes one line of key=value pairs with the adapter's figures and the memory by group. The group
// sums are made afresh here and are simpler than those of the breakdown, while budget and usage
// come from the last tick.
void Renderer::logVramAdapter() {
  // Without an adapter yet, a tick is tried first to obtain the figures. That tick can come back
  // to this method only once the adapter exists, so the two don't call each other endlessly.
  if (!dxgiAdapter) vramMonitorTick();
  std::string name = "?";
  std::uint64_t dedicated = 0;
  if (IDXGIAdapter3* adapter = vramAdapter()) {
    DXGI_ADAPTER_DESC1 desc{};
    if (SUCCEEDED(adapter->GetDesc1(&desc))) {
      std::u16string_view wide(desc.Description, std::char_traits<char16_t>::length(desc.Description));
      name = platform::utf16ToUtf8(wide);
      if (name.size() > 127) name.resize(127);
      // Spaces separate the pairs of the line, so a name containing them would break it up for a
      // reader that splits at spaces.
      std::replace(name.begin(), name.end(), ' ', '_');
      dedicated = desc.DedicatedVideoMemory;
    }
  }
  const LUID luid = device ? device->GetAdapterLuid() : LUID{};

  const std::uint64_t geometry =
      renderer_vram_adaptation_local::residentSum(sceneBuffers_.geometryBuffers()) +
      renderer_vram_adaptation_local::residentSum(std::array<ComPtr<ID3D12Resource>, 4>{sceneBuffers_.materialRecordBuffer(),
                                                         sceneBuffers_.textureTableBuffer(),
                                                         ComPtr<ID3D12Resource>(emitters.buffer()),
                                                         ComPtr<ID3D12Resource>(lights.buffer())}) +
      renderer_vram_adaptation_local::residentSum(recordTables_.buffers());
  const AccelerationScenes& scenes = accelerationScenes;
  const std::uint64_t blas =
      renderer_vram_adaptation_local::residentSum(scenes.bottomLevels()) + renderer_vram_adaptation_local::residentSum(shadowScenes.shadowCullBlasList()) + renderer_vram_adaptation_local::residentSum(shadowScenes.occluderRestBlasList());
  // The temporary ComPtr objects hold a reference of their own while the sum is made and give it
  // back at the end of the statement. Null entries are allowed.
  const std::uint64_t tlas = renderer_vram_adaptation_local::residentSum(std::array<ComPtr<ID3D12Resource>, 7>{
      ComPtr<ID3D12Resource>(scenes.staticTopLevel()), ComPtr<ID3D12Resource>(scenes.staticDescBuffer()),
      ComPtr<ID3D12Resource>(scenes.staticUpdateScratch()), ComPtr<ID3D12Resource>(scenes.dynamicTopLevel()),
      ComPtr<ID3D12Resource>(scenes.dynamicScratch()), ComPtr<ID3D12Resource>(scenes.dynamicDescBuffer()),
      ComPtr<ID3D12Resource>(shadowScenes.shadowGlassTlas())});
  const texture_streaming::Streamer* textureStreamer = sceneTextures_.streamer();
  std::uint64_t textures = textureStreamer ? textureStreamer->heapBytes() : 0;
  // With a service the size of its heaps is taken; the chunks of the groups are summed one by one
  // only without it.
  if (const texsvc::Service* service = sceneTextures_.service()) {
    textures += service->stats().heapBytes;
  } else {
    for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g) textures += renderer_vram_adaptation_local::residentSum(sceneTextures_.chunks(g));
    for (std::uint32_t g = 0; g < SceneTextures::kGroups; ++g)
      textures += renderer_vram_adaptation_local::vad::residentBufferSize(sceneTextures_.firstChunk(g));
  }
  const std::uint64_t frameBuffers = renderer_vram_adaptation_local::residentSum(std::array<ComPtr<ID3D12Resource>, 9>{
      rayOutput, ComPtr<ID3D12Resource>(postChain.hdrInput()), ComPtr<ID3D12Resource>(postChain.bloomBuffer()),
      ComPtr<ID3D12Resource>(postChain.glareBuffer()), ComPtr<ID3D12Resource>(presenter_.staging(0)),
      ComPtr<ID3D12Resource>(presenter_.staging(1)), ComPtr<ID3D12Resource>(presenter_.backBuffer(0)),
      ComPtr<ID3D12Resource>(presenter_.backBuffer(1)), ComPtr<ID3D12Resource>(postChain.histogram())});
  const std::uint64_t groups = geometry + blas + tlas + textures + frameBuffers;
  const std::int64_t cap = textureStreamer ? renderer_vram_adaptation_local::textureCapOf(*textureStreamer) : -1;
  const AdaptiveStatus status = adaptiveStatus();

  std::string line = "VRAM adapter=" + name + " dedicated_mb=" + platform::formatUInt(dedicated >> 20);
  line += " luid=" + platform::formatHex(static_cast<std::uint32_t>(luid.HighPart), 8) + ":" +
          platform::formatHex(luid.LowPart, 8);
  line += " budget_mb=" + renderer_vram_adaptation_local::roundedMb(vramLocalBudget) + " usage_mb=" + renderer_vram_adaptation_local::roundedMb(vramLocalUsage) +
          " nonlocal_mb=" + renderer_vram_adaptation_local::roundedMb(vramNonLocalUsage);
  // Worked out from the two raw figures and not from vramOverBudget, which comes from the texture
  // budget, so the two can differ. A budget of 0 means that it is unknown and gives 0.
  line += std::string(" over_budget=") + (vramLocalBudget != 0 && vramLocalUsage > vramLocalBudget ? "1" : "0");
  line += " geometry_mb=" + renderer_vram_adaptation_local::roundedMb(geometry) + " blas_mb=" + renderer_vram_adaptation_local::roundedMb(blas) + " blas_count=" +
          platform::formatUInt(scenes.bottomLevels().size() + shadowScenes.shadowCullBlasList().size() +
                               shadowScenes.occluderRestBlasList().size());
  line += " tlas_mb=" + renderer_vram_adaptation_local::roundedMb(tlas) + " textures_mb=" + renderer_vram_adaptation_local::roundedMb(textures);
  // No cap is written as -1; converting the negative value to unsigned would print a huge size.
  line += " texture_cap_mb=" + (cap < 0 ? std::string("-1") : renderer_vram_adaptation_local::roundedMb(static_cast<std::uint64_t>(cap)));
  line += " texture_floor_mb=" + renderer_vram_adaptation_local::roundedMb(textureStreamer ? textureStreamer->fixedBytes() : 0);
  line += " frame_mb=" + renderer_vram_adaptation_local::roundedMb(frameBuffers);
  // What the adapter reports beyond the groups above: a usage of 6000 MiB with groups of 5200
  // leaves 800. The groups can exceed a usage measured earlier, in which case 0 is written instead
  // of a wrapped number.
  line += " other_mb=" + renderer_vram_adaptation_local::roundedMb(vramLocalUsage > groups ? vramLocalUsage - groups : 0);
  line += " instances=" + platform::formatUInt(sceneInstances.count()) +
          " hidden_inactive=" + platform::formatUInt(status.inactiveInstances);
  line += " evicted_blas_mb=" + renderer_vram_adaptation_local::roundedMb(scenes.evictedBytes()) + " adaptive=" + (status.perf ? "1" : "0");
  platform::writeLogLine(line);
}

// Passes the instances and their meshes to the acceleration scenes, which decide on the residency
// of the bottom levels. The governor's hidesInactive() goes along, and allowEviction lets the
// caller hold evictions back for this call.
void Renderer::updateBlasResidency(bool allowEviction) {
  accelerationScenes.updateResidency(device.Get(), allowEviction,
                                     traceSizeGovernor_.hidesInactive(),
                                     sceneInstances.descs(), sceneInstances.instanceMeshes());
}
