// The scene's textures and material records on the renderer's side: the BC texture cache behind the
// texture descriptors (streamed, or whole arrays with the level drop that fits the video-memory budget),
// the start of the texture service, the texture upload context and the GGX energy table, the frame's
// texture steps (the service's update, the streamer's residency and feedback, the high-quality
// pre-pass) and the material record tables with their bitmaps.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/frame_decisions.h"
#include "renderer/ggx_energy.h"
#include "renderer/material_record_tables.h"
#include "renderer/renderer.h"
#include "renderer/texture_service_settings.h"
#include "scene/asset.h"
#include "scene/texture_bc_upload.h"
#include "textures/cache_key.h"
#include "textures/texture_service.h"
#include "textures/texture_streamer.h"

namespace {
namespace renderer_textures_local {

// Handed to bcLayout with the byte budget when whole arrays are uploaded. Streamed arrays do not
// go through bcLayout, so this limit does not touch them.
constexpr std::uint32_t kMinimumEdge = 256;
constexpr std::uint64_t kStagingBudget = 256ull << 20;
// Fills the one-texel layers that take the place of surface maps in an asset that has none.
constexpr std::uint32_t kFlatSurfaceTexel = 0xFFFF8080u;

// Counts nanoseconds and divides by 1e6, so fractions of a millisecond survive: 1,500,000 ns gives
// 1.5.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow() - start).count()) /
         1e6;
}

std::string ms(double value) { return platform::formatFixed(value, 1); }

// The scene has surface maps: their RGBA8 layers were read or left in surface-maps.bin for the BC cache.
bool hasSurfaceMaps(const Asset& asset) { return asset.surfacePayloadDeferred || asset.surfaceTexels.size() > 1; }

// Only a value that begins with "0" switches streaming off. An unset or empty variable leaves it
// on.
bool streamingSwitchedOff() {
  const std::string value = platform::environmentString("K3_TEXTURE_STREAMING", 8);
  return !value.empty() && value[0] == '0';
}

// A streamed array as the descriptors and the upload log take it.
texture_bc::TextureArrayRecord streamedArray(const texture_streaming::Streamer::ArrayView& view) {
  // Only the resource and its shape are copied. The byte counts and times keep the record's
  // defaults, so the log lines carry no measured upload for a streamed array.
  texture_bc::TextureArrayRecord record;
  record.texture = view.resource;
  record.chunks = view.chunks;
  record.viewFormat = static_cast<DXGI_FORMAT>(view.viewFormat);
  record.size = view.width;
  record.layers = view.sliceCount;
  record.mips = view.mipLevels;
  return record;
}

// An all-BC1 albedo array (cache array a) with punch-through layers stays BC1; anything else becomes BC3.
bool albedoStaysBc1(const texture_bc::CacheFile& cache, int a, std::uint32_t layers) {
  // A missing albedo array has a negative index. It must be caught before the cast to size_t turns
  // it into a huge one.
  if (a < 0) return false;
  const auto& entries = cache.layers[static_cast<std::size_t>(a)];
  const bool punchThrough = std::any_of(entries.begin(), entries.end(), [](const texture_bc::LayerEntry& l) {
    return (l.flags & texture_bc::kLayerPunchThrough) != 0;
  });
  // Both conditions are needed. Nine BC1 layers out of ten give BC3, and so does an array that is
  // all BC1 but has no punch-through layer.
  return punchThrough && cache.countLayers(a, texture_bc::kFormatBc1) == layers;
}

// The layers that use surface maps, in order; each gets its compacted surface index in the high half of
// its texture-table word.
std::vector<std::uint32_t> compactSurfaceLayers(std::vector<std::uint32_t>& textureTable, std::uint32_t layers) {
  // The table holds four words per entry. Entry 0 belongs to no layer, and entry j describes layer
  // j - 1, which is why the loop starts at 1 and pushes j - 1.
  std::vector<std::uint32_t> compacted;
  // The second condition ends the walk early when the table has fewer entries than the asset has
  // layers.
  for (std::uint32_t j = 1; j <= layers && 4 * std::size_t{j} < textureTable.size(); ++j) {
    std::uint32_t& word = textureTable[4 * std::size_t{j}];
    // The two lowest bits say whether the layer uses surface maps. With both clear the layer gets
    // no index and its word stays as it is.
    if ((word & 3u) == 0) continue;
    // The size is read before the push, so the index equals the layer's position in the result. If
    // layers 0 and 2 of three use surface maps, the result is {0, 2} and entry 3 gets index 1 in
    // its high half. The OR needs that half to be zero beforehand; a second run over the same
    // table would mix old and new indices.
    word |= static_cast<std::uint32_t>(compacted.size()) << 16;
    compacted.push_back(j - 1);
  }
  return compacted;
}

// The streamer's options for the asset's cache: the albedo array a, the surface arrays n and r (n -1:
// not split), the compacted surface layers, the run's texture size limit (logged when it caps) and the
// pinned layers.
texture_streaming::StreamerOptions streamerOptions(const Asset& asset, const std::vector<std::uint32_t>& textureTable,
                                                   int a, bool singleBc1, int n, int r,
                                                   const std::vector<std::uint32_t>& compacted) {
  const texture_bc::CacheFile& cache = *asset.textureCache;
  const std::uint32_t edge = asset.layerSize;
  texture_streaming::StreamerOptions options;
  options.cache = asset.textureCache;
  options.slotCount = static_cast<std::uint32_t>(textureTable.size() / 4);
  options.albedoCacheArray = a;
  options.albedoFormat = singleBc1 ? DXGI_FORMAT_BC1_UNORM : DXGI_FORMAT_BC3_UNORM;
  // With no split, or with no layer that uses surface maps, the streamer is given no surface
  // arrays. uploadBcTextureCache tests the same condition before it asks for them, so the two
  // checks must change together.
  if (n >= 0 && !compacted.empty()) {
    options.surfaceCacheArrayA = n;
    options.surfaceCacheArrayB = r;
    options.surfaceSlices = compacted;
  }
  // The texture size limit of the run drops the finest levels of every streamed layer for good.
  const std::uint32_t limit = readAdaptiveSettings().textureLimit;
  while (limit != 0 && options.mipCap < 31 && (edge >> options.mipCap) > limit) ++options.mipCap;
  if (options.mipCap > 0) {
    platform::writeLogLine("TEXTURE LIMIT materials.k3bc capped " + platform::formatUInt(edge) + " -> " +
                           platform::formatUInt(edge >> options.mipCap) +
                           " levels=" + platform::formatUInt(options.mipCap));
  }
  if (a >= 0) {
    const auto& entries = cache.layers[static_cast<std::size_t>(a)];
    // Cache entry j pairs with layer record j + 1, since record 0 belongs to no layer here.
    for (std::size_t j = 0; j < entries.size(); ++j) {
      // The size check comes first, so a layer without a record is simply not pinned by this test.
      const bool pinned = j + 1 < asset.layerRecords.size() && (asset.layerRecords[j + 1].words[7] & 0x20u) != 0;
      // The conditional applies to the whole OR: a slice is pinned when its record asks for it or
      // when bit 0 of its cache entry's flags is clear. One value is pushed per entry, which keeps
      // this list parallel to the cache's layers.
      options.pinnedSlices.push_back(pinned || (entries[j].flags & 1u) == 0 ? 1 : 0);
    }
  }
  return options;
}

// The streamer's residency map (a structured view of slots words) and its feedback words (a raw view:
// the kernels take their atomic minimum).
void writeStreamerViews(ID3D12Device* device, const texture_streaming::Streamer& streamer, UINT slots,
                        D3D12_CPU_DESCRIPTOR_HANDLE residencySlot, D3D12_CPU_DESCRIPTOR_HANDLE feedbackSlot) {
  // A structured buffer view needs an unknown format and a stride, here 4 bytes for each slot's
  // word.
  D3D12_SHADER_RESOURCE_VIEW_DESC residency{};
  residency.Format = DXGI_FORMAT_UNKNOWN;
  residency.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  residency.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  residency.Buffer = {0, slots, 4, D3D12_BUFFER_SRV_FLAG_NONE};
  device->CreateShaderResourceView(streamer.residencyMap.Get(), &residency, residencySlot);
  // A raw view needs the typeless 32-bit format, a stride of 0 and the RAW flag. Its element count
  // is in 32-bit words.
  D3D12_UNORDERED_ACCESS_VIEW_DESC feedback{};
  feedback.Format = DXGI_FORMAT_R32_TYPELESS;
  feedback.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  // Two feedback words per slot, counted from the streamer's own slot count, so 100 slots give a
  // view of 200 words.
  feedback.Buffer = {0, 2 * streamer.slotCount, 0, 0, D3D12_BUFFER_UAV_FLAG_RAW};
  device->CreateUnorderedAccessView(streamer.feedbackMap.Get(), nullptr, &feedback, feedbackSlot);
}

// The "TEXTURE CACHE materials.k3bc" line: the formats, the compacted surface layers and the sums of the
// three arrays' bytes and times.
void logTextureCacheLine(std::initializer_list<const texture_bc::TextureArrayRecord*> records,
                         const std::string& albedoView, const std::string& surfaceKind, std::uint32_t compactedLayers,
                         bool streaming, double totalMs) {
  std::uint64_t vram = 0, file = 0;
  double read = 0, gpu = 0;
  for (const texture_bc::TextureArrayRecord* record : records) {
    vram += record->allocatedBytes;
    file += record->bytesRead;
    read += record->readMs;
    gpu += record->gpuMs;
  }
  platform::writeLogLine("TEXTURE CACHE materials.k3bc albedo=" + albedoView + " surface=" + surfaceKind +
                         " compacted_surface_layers=" + platform::formatUInt(compactedLayers) +
                         " vram_bytes=" + platform::formatUInt(vram) + " file_bytes=" + platform::formatUInt(file) +
                         " read_ms=" + ms(read) + " gpu_ms=" + ms(gpu) + " streaming=" + (streaming ? "1" : "0") +
                         " total_ms=" + ms(totalMs));
}

constexpr std::uint32_t kGgxTableSlot = 15;

// The largest 64-bit value serves as "no limit", so callers need no separate flag. High-quality
// frames and the pre-pass drain use it.
constexpr std::uint64_t kNoByteLimit = ~std::uint64_t{0};
constexpr std::uint64_t kFrameByteLimit = 256ull << 20;
constexpr std::uint64_t kMovingByteLimit = 32ull << 20;
constexpr double kMovingWindowMs = 300.0;
// The pre-pass: at most 24 feedback frames, at least 4, ending after two in a row queued no load; a
// drain that applies nothing for three rounds in a row gives up.
constexpr std::uint32_t kPrepassMostFrames = 24;
constexpr std::uint32_t kPrepassLeastFrames = 4;
constexpr std::uint32_t kPrepassQuietFrames = 2;
constexpr std::uint32_t kDrainStallRounds = 3;
// The pre-pass adds an index below 65536 to this base, so its jitter indices stay within
// 0x7e570000 to 0x7e57ffff.
constexpr std::uint32_t kPrepassSeed = 0x7e570000u;
// Ten minutes, the longest one pre-pass round waits for the texture service before it logs a
// timeout and goes on.
constexpr std::uint32_t kPrepassServiceWaitMs = 600000;

// Loads land in smaller portions while the view moves, unless HALVANE_NAV_DEFER_BACKGROUND begins with "0".
bool deferWhileMoving() {
  // The variable is read once, on the first call. Changing it later in the run has no effect.
  static const bool defer = [] {
    const std::string value = platform::environmentString("HALVANE_NAV_DEFER_BACKGROUND", 16);
    return value.empty() || value[0] != '0';
  }();
  return defer;
}

// K3_TEXTURE_STREAMING_LOG exactly "1": a line per frame.
bool logEveryFrame() {
  static const bool on = platform::environmentString("K3_TEXTURE_STREAMING_LOG", 8) == "1";
  return on;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(platform::steadyNow() - start).count();
}

constexpr std::uint32_t kRecordTableSlot = 16504;  // slots, layers, ops, params: base + 16504 .. 16507
// The order must match the byte arrays in uploadRecordTables, because one index picks the name,
// the table and the descriptor slot.
constexpr const char* kRecordTableNames[4] = {"HMR1 slots", "HMR1 layers", "HMR1 ops", "HMR1 params"};

// Turns a bitmap of the material records into the service's registration. Registering does not
// check here that the source file exists.
texsvc::BitmapRegistration registrationOf(const material_records::Bitmap& bitmap, const std::filesystem::path& folder) {
  texsvc::BitmapRegistration r;
  r.key = bitmap.contentKey;
  r.transfer = bitmap.curve;
  r.gamma = bitmap.exponent;
  r.format = bitmap.format;
  r.use = bitmap.use;
  r.maxEdge = bitmap.serviceValue;
  r.channel = bitmap.channel;
  // The bytes are passed as char8_t, so the path is read as UTF-8. A plain char string would go
  // through the system code page on Windows and could spoil names outside ASCII.
  std::filesystem::path path(std::u8string(bitmap.path.begin(), bitmap.path.end()));
  // A relative path is taken from the asset's folder, not from the process's working directory.
  r.sourcePath = path.is_absolute() ? path : folder / path;
  r.sourceFolder = folder;
  r.priority = 0;
  return r;
}

}  // namespace renderer_textures_local
}  // namespace

// Writes the array's log line, preceded by a budget line when levels were dropped to fit. The
// caller decides what counts as reduced, and the memory size is shifted from bytes to MB, so 8 GiB
// prints as 8192.
void logTextureArrayUpload(std::uint32_t slot, const texture_bc::TextureArrayRecord& record, bool reduced,
                           const std::string& format, std::uint32_t requestedEdge,
                           std::uint64_t dedicatedVideoMemory, bool streamed) {
  using namespace renderer_textures_local;
  if (reduced) {
    platform::writeLogLine("TEXTURE BUDGET array " + platform::formatUInt(slot) + " reduced " +
                           platform::formatUInt(requestedEdge) + " -> " + platform::formatUInt(record.size) +
                           " to fit VRAM (dedicated " + platform::formatUInt(dedicatedVideoMemory >> 20) + " MB, " +
                           platform::formatUInt(record.layers) + " layers)");
  }
  platform::writeLogLine("Texture array " + platform::formatUInt(slot) + " " + format +
                         " size=" + platform::formatUInt(record.size) + " layers=" + platform::formatUInt(record.layers) +
                         " mips=" + platform::formatUInt(record.mips) +
                         " vram_bytes=" + platform::formatUInt(record.allocatedBytes) + " read_ms=" + ms(record.readMs) +
                         " gpu_ms=" + ms(record.gpuMs) + (streamed ? " streamed" : ""));
}

// Binds the cache's arrays as texture groups 0 (albedo), 1 (surface) and 2 (roughness), either
// from the streamer or uploaded whole. It edits textureTable on the way: surface indices in the
// layer words and a flag in entry 0. False means that nothing of the cache is in use and the table
// is back to the asset's settings, so the caller can load RGBA8 arrays.
bool Renderer::uploadBcTextureCache(const Asset& asset, std::vector<std::uint32_t>& textureTable) {
  using namespace renderer_textures_local;
  const auto start = platform::steadyNow();
  try {
    if (!asset.textureCache) throw std::runtime_error("texture_bc: no cache");
    const texture_bc::CacheFile& cache = *asset.textureCache;
    const std::uint32_t edge = asset.layerSize;
    const std::uint32_t layers = asset.layerCount;
    const std::uint64_t dedicated = vramMonitor_.dedicatedVideoMemory();
    // Each bcLayout call below gets 18 percent of the dedicated memory, so albedo and surfaces are
    // fitted separately. With 8192 MB that is about 1474 MB. An unknown size of 0 lifts the limit,
    // as otherwise the budget would be zero.
    const std::uint64_t budget = dedicated == 0 ? UINT64_MAX : dedicated * 18 / 100;
    const texture_bc::UploadContext context{device.Get(), queue.Get(), kStagingBudget};

    // Albedo mode: an all-BC1 array with punch-through layers stays BC1, anything else becomes BC3.
    const int a = cache.findArray(1);
    const bool singleBc1 = albedoStaysBc1(cache, a, layers);
    const std::string albedoView = singleBc1 ? "BC1_SRGB" : "BC3_SRGB";
    const DXGI_FORMAT albedoTypeless = singleBc1 ? DXGI_FORMAT_BC1_TYPELESS : DXGI_FORMAT_BC3_TYPELESS;

    // Surfaces come in two forms: arrays 3 and 4 together, written as BC5 and BC4, or array 2
    // alone as BC3. The pair is preferred, and one half without the other is not used.
    const int n = cache.findArray(3);
    const int r = cache.findArray(4);
    const int s = cache.findArray(2);
    const bool surfaceMaps = hasSurfaceMaps(asset);
    const bool split = surfaceMaps && n >= 0 && r >= 0;

    // Compaction: the layers that use surface maps get consecutive surface indices.
    const std::vector<std::uint32_t> compacted = split ? compactSurfaceLayers(textureTable, layers) : std::vector<std::uint32_t>{};

    // The old streamer goes first. If streaming is switched off or the new streamer fails to
    // start, none is left, and the null pointer below selects whole-array uploads.
    sceneTextures_.dropStreamer();
    if (streamingSwitchedOff()) {
      platform::writeLogLine("TEXTURE STREAMING disabled by K3_TEXTURE_STREAMING=0");
    } else {
      const texture_streaming::StreamerOptions options =
          streamerOptions(asset, textureTable, a, singleBc1, split ? n : -1, r, compacted);
      // This inner try keeps a streamer failure from reaching the outer catch. The cache is still
      // used, with its arrays uploaded whole.
      try {
        sceneTextures_.setStreamer(
            std::make_shared<texture_streaming::Streamer>(device.Get(), queue.Get(), options, vramMonitor_.dedicatedVideoMemory()));
      } catch (const std::exception& e) {
        platform::writeLogLine(std::string("TEXTURE STREAMING unavailable (") + e.what() +
                               "), uploading whole arrays");
      }
    }
    texture_streaming::Streamer* const streamer = sceneTextures_.streamer();
    const bool streaming = streamer != nullptr;

    // Albedo.
    texture_bc::TextureArrayRecord albedo;
    std::uint32_t albedoDrop = 0;
    if (streaming) {
      albedo = streamedArray(streamer->albedoArray());
    } else {
      // The result is the number of finest levels to leave out so that the array fits the budget.
      // uploadSingleBc1 must get the same number.
      albedoDrop = texture_bc::bcLayout(device.Get(), {{albedoTypeless, layers}}, edge, budget, kMinimumEdge);
      albedo = texture_bc::uploadSingleBc1(context, cache, singleBc1 ? 2 : 0, albedoDrop);
    }
    logTextureArrayUpload(1, albedo, !streaming && albedoDrop > 0, albedoView, edge, vramMonitor_.dedicatedVideoMemory(),
                          streaming);

    // Surfaces.
    texture_bc::TextureArrayRecord surface;
    texture_bc::TextureArrayRecord roughness;
    std::uint32_t surfaceDrop = 0;
    std::string surfaceKind = "RGBA8";
    if (split) {
      // The streamer was given surface arrays only if some layer uses them. With an empty list the
      // arrays take the upload path even while albedo streams.
      const bool streamedSurface = streaming && !compacted.empty();
      if (streamedSurface) {
        surface = streamedArray(streamer->surfaceArray());
        roughness = streamedArray(streamer->secondSurfaceArray());
      } else {
        const std::uint32_t count = static_cast<std::uint32_t>(compacted.size());
        // Both formats are laid out in one call and share one drop, so the BC5 and BC4 arrays lose
        // the same levels and stay equal in size.
        surfaceDrop = texture_bc::bcLayout(
            device.Get(), {{DXGI_FORMAT_BC5_UNORM, count}, {DXGI_FORMAT_BC4_UNORM, count}}, edge, budget, kMinimumEdge);
        // Only the compacted layers are uploaded, in list order. That order must be the one
        // compactSurfaceLayers wrote into the table, or layers would sample each other's maps.
        surface = texture_bc::uploadArray(context, cache, n, surfaceDrop, false, compacted);
        roughness = texture_bc::uploadArray(context, cache, r, surfaceDrop, false, compacted);
      }
      // Entry 0 belongs to no layer, so its third word can mark the whole table as using the split
      // surface arrays.
      if (textureTable.size() >= 4) textureTable[2] |= 1u;
      const bool reduced = !streaming && surfaceDrop > 0;
      logTextureArrayUpload(2, surface, reduced, "BC5", edge, vramMonitor_.dedicatedVideoMemory(), streamedSurface);
      logTextureArrayUpload(26, roughness, reduced, "BC4", edge, vramMonitor_.dedicatedVideoMemory(), streamedSurface);
      surfaceKind = "BC5+BC4";
    } else if (surfaceMaps && s >= 0) {
      surfaceDrop = texture_bc::bcLayout(device.Get(), {{DXGI_FORMAT_BC3_UNORM, layers}}, edge, budget, kMinimumEdge);
      surface = texture_bc::uploadArray(context, cache, s, surfaceDrop, false);
      logTextureArrayUpload(2, surface, !streaming && surfaceDrop > 0, "BC3", edge, vramMonitor_.dedicatedVideoMemory(), false);
      surfaceKind = "BC3";
    } else if (surfaceMaps) {
      surfaceKind = "BC3";
    }

    // Descriptors.
    const std::uint32_t base = static_cast<std::uint32_t>(uavHeapBase);
    const TextureUploadContext uploads = textureUploadContext();
    // The group is set before its descriptors are written, because the next calls read the chunks
    // back from sceneTextures_.
    sceneTextures_.setGroup(0, albedo.texture, albedo.chunks);
    texture_bc::writeArraySrv(device.Get(), albedo, uavCpuDescriptor(1), 0);
    sceneTextures_.setAlbedoLayers(albedo.layers);
    SceneTextures::writeTextureGroupDescriptors(uploads, 0, sceneTextures_.chunks(0), &albedo);
    if (surfaceMaps) {
      sceneTextures_.setGroup(1, surface.texture, surface.chunks);
      texture_bc::writeArraySrv(device.Get(), surface, uavCpuDescriptor(2), 0);
      SceneTextures::writeTextureGroupDescriptors(uploads, 1, sceneTextures_.chunks(1), &surface);
    } else {
      // Without complete RGBA8 texels each layer gets a single flat texel. The array still has a
      // slice per layer, so layer indices stay in range at almost no cost in memory.
      const bool full = asset.surfaceTexels.size() == std::uint64_t{edge} * edge * layers;
      std::vector<ComPtr<ID3D12Resource>> chunks =
          full ? sceneTextures_.uploadTextureArrays(uploads, asset.surfaceTexels, edge, layers, false, 2)
               : sceneTextures_.uploadTextureArrays(uploads, std::vector<std::uint32_t>(layers, kFlatSurfaceTexel), 1,
                                                    layers, false, 2);
      // The first chunk is copied out before the vector is moved in the next line. An empty result
      // gives a null resource instead of a read past the end.
      ComPtr<ID3D12Resource> first = chunks.empty() ? ComPtr<ID3D12Resource>() : chunks.front();
      sceneTextures_.setGroup(1, std::move(first), std::move(chunks));
      SceneTextures::writeTextureGroupDescriptors(uploads, 1, sceneTextures_.chunks(1));
    }
    sceneTextures_.setGroup(2, roughness.texture, roughness.chunks);
    texture_bc::writeArraySrv(device.Get(), roughness, uavCpuDescriptor(base + 10), 0);
    SceneTextures::writeTextureGroupDescriptors(uploads, 2, sceneTextures_.chunks(2), &roughness);
    if (streaming) {
      writeStreamerViews(device.Get(), *streamer, static_cast<UINT>(textureTable.size() / 4), uavCpuDescriptor(base + 14),
                         uavCpuDescriptor(base + 15));
    }

    // Albedo and surfaces may have lost different numbers of levels. The larger drop is the one
    // recorded.
    sceneTextures_.noteLevelDrop(std::max(albedoDrop, surfaceDrop));
    logTextureCacheLine({&albedo, &surface, &roughness}, albedoView, surfaceKind, split ? surface.layers : 0, streaming,
                        millisecondsSince(start));
    return true;
  } catch (const std::exception& e) {
    // An exception can come after some groups are already set, so the arrays are dropped together.
    sceneTextures_.dropArrays();
    // Surface indices and the split flag may already be in the table. They describe arrays that
    // are now gone, so the table is reset before the RGBA8 path uses it.
    textureTable = asset.surfaceSettings;
    platform::writeLogLine(std::string("TEXTURE CACHE upload failed (") + e.what() + "), loading RGBA8 arrays");
    return false;
  }
}

// Creates the texture service on the first scene and keeps the same one for later scenes, with the
// new content placed between beginSceneChange and endSceneChange. Any exception ends with no
// service and unbound record tables, and rendering setup goes on without them.
void Renderer::startTextureService(const Asset& asset) {
  // The previous scene's tables come off before anything below can return or throw, so every path
  // that does not bind new ones leaves them unbound.
  setRecordTablesBound(false);
  recordTables_.dropRecords();
  if (!texsvc::serviceEnabled()) {
    sceneTextures_.dropService();
    return;
  }
  // Must be read before a service is created below, since afterwards the pointer is set in both
  // cases.
  const bool sceneChange = sceneTextures_.service() != nullptr;
  const std::uint32_t base = static_cast<std::uint32_t>(uavHeapBase);
  try {
    if (sceneChange) {
      sceneTextures_.service()->beginSceneChange();
    } else {
      texsvc::ServiceOptions options;
      options.cacheFolder = texsvc::cacheFolder();
      options.extraFolders = {asset.folder / "texture-cache"};
      options.writeCache = 1;
      options.workerCount = 0;
      options.adapterMemoryBytes = vramMonitor_.dedicatedVideoMemory();
      options.budgetBytes = 0;
      options.uploadRingBytes = 256ull << 20;
      options.uploadBytesPerFrame = 256ull << 20;
      options.maxTextureEdge = 0;
      options.decodeSources = 1;
      sceneTextures_.setService(std::make_shared<texsvc::Service>(device.Get(), queue.Get(), options));
      platform::writeLogLine("TEXSVC on cache=" + options.cacheFolder.string() +
                             " max_bitmaps=" + platform::formatUInt(texsvc::kMaxBitmaps));
    }
    const std::filesystem::path bitmaps = asset.folder / "reflection-bitmaps.bin";
    // The overload with an error code keeps a missing file from throwing. symlink_status does not
    // follow links, so only a regular file at this exact path is adopted.
    std::error_code error;
    if (std::filesystem::symlink_status(bitmaps, error).type() == std::filesystem::file_type::regular)
      sceneTextures_.service()->adoptRfb1(bitmaps);
    sceneTextures_.service()->writeDescriptors(uavCpuDescriptor(base + 118), uavCpuDescriptor(base + 16502),
                                               uavCpuDescriptor(base + 16508), uavCpuDescriptor(base + 16503));
    // Comes after the RFB1 file is adopted, because bindMaterialRecords expects its own bitmaps to
    // get the handles that follow the RFB1 ones.
    bindMaterialRecords(asset);
    sceneTextures_.serviceStarted(platform::steadyNow());
    if (sceneChange) {
      sceneTextures_.service()->endSceneChange();
      platform::writeLogLine("TEXSVC scene change " + sceneTextures_.service()->logStats());
    }
  } catch (const std::exception& e) {
    platform::writeLogLine(std::string("TEXSVC off: ") + e.what());
    sceneTextures_.dropService();
    setRecordTablesBound(false);
  }
}

// Gathers what the texture helpers need from the renderer. The callbacks hold this and staging
// points to a member, so a context must not outlive the renderer. It also carries the current
// command list, so it is built afresh for each use.
TextureUploadContext Renderer::textureUploadContext() {
  TextureUploadContext context;
  context.device = device.Get();
  context.list = commandList.Get();
  context.heapBase = static_cast<std::uint32_t>(uavHeapBase);
  context.viewSlot = [this](std::uint32_t index) { return uavCpuDescriptor(index); };
  context.createUploadBuffer = [this](ComPtr<ID3D12Resource>& out, std::uint64_t size) {
    createBuffer(out, size, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
  };
  context.staging = &uploadStaging;
  context.dedicatedVideoMemory = vramMonitor_.dedicatedVideoMemory();
  return context;
}

void Renderer::loadGgxEnergyTable(const std::filesystem::path& kernelFolder,
                                  const std::vector<std::uint32_t>& materialWords) {
  using namespace renderer_textures_local;
  const TextureUploadContext context = textureUploadContext();
  // When no material needs the table, the file is not read and one default texel fills the same
  // slot, so the slot is filled either way.
  if (!materialsNeedGgxTable(materialWords)) {
    const std::vector<std::uint16_t> texel(kGgxDefaultTexel.begin(), kGgxDefaultTexel.end());
    sceneTextures_.setGgxEnergyTexture(SceneTextures::uploadFloatTextureArray(context, texel, 1, 1, kGgxTableSlot));
    return;
  }
  sceneTextures_.setGgxEnergyTexture(SceneTextures::uploadFloatTextureArray(
      context, readGgxEnergyTable(kernelFolder / "ggx-energy.bin"), kGgxTableSize, 1, kGgxTableSlot));
}

std::uint64_t Renderer::textureResidencyByteLimit(const FrameDecisions& frame) const {
  using namespace renderer_textures_local;
  // Tested first, so a high-quality frame loads without a limit even just after the view moved.
  if (frame.highQuality) return kNoByteLimit;
  const std::chrono::steady_clock::time_point lastMovingTime = traceSizeGovernor_.lastMovingTime();
  // A default time point means that no movement has been noted yet, so there is no interval to
  // measure.
  if (deferWhileMoving() && lastMovingTime != std::chrono::steady_clock::time_point{}) {
    // Measured to the frame's start, not to the current time, so the answer stays the same
    // throughout a frame. Movement 120 ms ago gives the 32 MiB limit, and movement 450 ms ago
    // gives 256 MiB.
    const double since = std::chrono::duration<double, std::milli>(frame.start - lastMovingTime).count();
    if (since < kMovingWindowMs) return kMovingByteLimit;
  }
  return kFrameByteLimit;
}

// Both updates record into the frame's command list, so nothing happens unless the frame is
// recording. Either one can set texturesImproved, and neither clears it.
void Renderer::updateStreamedTextures(FrameDecisions& frame) {
  if (frame.recording) {
    TextureServiceInputs in;
    in.highQualityFrame = frame.highQuality;
    in.adaptiveEnabled = adaptiveEnabled();
    in.adaptive = adaptiveSettings();
    in.dedicatedVideoMemory = vramMonitor_.dedicatedVideoMemory();
    if (sceneTextures_.updateService(commandList.Get(), in)) frame.texturesImproved = true;
  }
  texture_streaming::Streamer* const streamer = sceneTextures_.streamer();
  if (!streamer || !frame.recording) return;
  texture_streaming::Streamer& s = *streamer;
  const bool adaptive = traceSizeGovernor_.adaptiveOn();
  // These fields steer the streamer for this frame and are set before updateResidencyMap runs, so
  // no value from the previous frame carries over.
  s.detailBoost = frame.highQuality ? 1 : 0;
  // Besides high-quality frames, the budget is lifted when adaptive mode is on but told not to
  // react to video memory. With adaptive mode off, only high-quality frames lift it.
  s.unlimited = frame.highQuality || (adaptive && !adaptiveSettings().reactToVram);
  s.maxEdge = adaptive ? adaptiveSettings().textureLimit : 0;
  s.highQuality = frame.highQuality;
  if (s.updateResidencyMap(commandList.Get(), textureResidencyByteLimit(frame))) frame.texturesImproved = true;
}

// Records the copies of the feedback that finishStreamedTextures reads, so it must go into the
// list after the trace and before the submit.
void Renderer::recordTextureFeedback(const FrameDecisions& frame) {
  if (sceneTextures_.streamer() && frame.recording) sceneTextures_.streamer()->recordFeedbackCopy(commandList.Get());
  if (frame.recording) sceneTextures_.recordServiceFeedback(commandList.Get());
}

void Renderer::finishStreamedTextures(const FrameDecisions& frame) {
  using namespace renderer_textures_local;
  if (frame.recording) sceneTextures_.finishService(frame.highQuality);
  texture_streaming::Streamer* const streamer = sceneTextures_.streamer();
  if (!streamer || !frame.recording) return;
  texture_streaming::Streamer& s = *streamer;
  s.readFeedback(true);
  // The wait follows readFeedback, since that is what turns this frame's requests into loads. A
  // high-quality frame does not go on before they have finished.
  if (frame.highQuality) s.waitForLoads();
  // This local hides the helper function of the same name, which is why the line below calls
  // formatFixed directly.
  double ms = 0.0;
  if (s.pollSettled(ms)) platform::writeLogLine("TEXTURE SETTLED ms=" + platform::formatFixed(ms, 1) + " " + s.logStats());
  if (logEveryFrame()) {
    platform::writeLogLine("TEXSTREAM frame samples=" + platform::formatUInt(accumulation_.sampleCount()) +
                           " improved=" + (frame.texturesImproved ? "1" : "0") +
                           " step=" + platform::formatUInt(s.improvedLevels) +
                           " restarts=" + platform::formatUInt(accumulation_.textureArrival().restarts) +
                           " blends=" + platform::formatUInt(accumulation_.textureArrival().caps) + " " + s.logStats());
  }
}

// A missing service or streamer counts as 0 levels. The streamer flag tells "no streamer" apart
// from a streamer that improved nothing. servicePendingUploads is filled from the service's
// improvedLevels().
TextureArrivalInputs Renderer::textureArrivalInputs() const {
  TextureArrivalInputs in;
  const texsvc::Service* service = sceneTextures_.service();
  const texture_streaming::Streamer* streamer = sceneTextures_.streamer();
  in.servicePendingUploads = service ? service->improvedLevels() : 0;
  in.streamer = streamer != nullptr;
  in.streamerStage = streamer ? streamer->improvedLevels : 0;
  in.streamingLevel = sceneTextures_.streamingLevel();
  in.softArrival = switches_.softTextureArrival;
  return in;
}

// Traces extra frames just to learn which textures the view needs, and loads them before the first
// high-quality sample counts. Each round traces, submits, reads the feedback and lands the loads.
// On return the command list is open again with the frame's bindings recorded, so the caller can
// go on recording.
void Renderer::runTexturePrepass(FrameDecisions& frame) {
  using namespace renderer_textures_local;
  texture_streaming::Streamer* s = sceneTextures_.streamer();
  texsvc::Service* service = sceneTextures_.service();
  // Runs only at sample count 1, so once per accumulation, and only if there is a streamer or
  // service to feed and a primary kernel to trace with.
  if (!frame.recording || !frame.highQuality || accumulation_.sampleCount() != 1 || (!s && !service) || !kernelChoice_.primaryKernel()) return;
  const auto start = platform::steadyNow();
  // The pre-pass changes a copy, so the frame's own constants keep their sample count, pick pixel
  // and denoiser.
  kernels::FrameConstants copy = traceBindings_.frameConstants();
  copy.frame.sampleCount = 1;
  copy.frame.pickPixel = kernels::kNoPixel;
  copy.frame.denoiserKind = 0;

  std::uint32_t frames = 0, quiet = 0, drains = 0;
  std::uint64_t loads = 0;
  // The size test multiplies by 100 instead of dividing. With a budget of 1000 tiles, it ends the
  // pre-pass once a frame requests less than 10 tiles' worth of bytes.
  const auto enough = [&] {
    if (frames >= kPrepassMostFrames || (quiet >= kPrepassQuietFrames && frames >= kPrepassLeastFrames)) return true;
    // Past five frames, a request below a hundredth of the budget is not worth another frame.
    return s && frames > 5 && s->requestedThisFrame * 100 < s->budgetTiles() * texture_streaming::kTileBytes;
  };
  do {
    // A new index each round shifts the samples, so later rounds can find textures that earlier
    // ones missed.
    copy.frame.jitterIndex = kPrepassSeed + (kernelChoice_.takePrepassIndex() % 65536);
    traceBindings_.uploadFrameConstants(copy);
    commandList->SetPipelineState(kernelChoice_.primaryKernel());
    recordTraceGrid(frame, &copy);
    if (s) s->recordFeedbackCopy(commandList.Get());
    if (service) service->recordFeedbackReadback(commandList.Get());
    // The GPU must have finished the feedback copies before they are read. After this the list has
    // to be reset before anything more is recorded.
    submitAndWait();
    std::uint64_t queued = 0;
    if (s) {
      s->readFeedback(true);
      queued = s->jobsQueued;
    }
    if (service) {
      service->readFeedback();
      // Taken before the wait below, which would otherwise let the requests finish and make a busy
      // round look quiet.
      queued += service->outstandingRequests();
      if (!service->submitAndWait(kPrepassServiceWaitMs))
        platform::writeLogLine("TEXSVC prepass wait timed out " + service->logStats());
    }
    loads += queued;
    ++frames;
    // Rounds that queue 40, 3, 0 and 0 loads end after the fourth. Two empty rounds at the very
    // start do not end it, because the minimum of four frames still holds.
    quiet = queued != 0 ? 0 : quiet + 1;

    // Drain: every load queued lands before the next feedback frame.
    std::uint32_t stalled = 0;
    // Every way out of this loop comes after resetCommandList and before the next submit, so the
    // list is open when the bindings are recorded again.
    for (;;) {
      if (s) s->waitForLoads();
      resetCommandList();
      // The reset list is empty, so both timestamps are recorded again in it, back to back.
      if (timestampQueries) {
        commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 0);
        commandList->EndQuery(timestampQueries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 1);
      }
      // With the service alone one pass is enough, as its requests were already waited for above.
      if (!s) break;
      // Asked before updateResidencyMap, which takes in the finished loads and would hide that
      // there were some.
      const bool pending = s->hasFinishedLoads();
      s->updateResidencyMap(commandList.Get(), kNoByteLimit);
      if (s->isIdle()) break;
      // A round with finished loads starts the count again, so a slow but moving drain is not cut
      // off.
      stalled = pending ? 0 : stalled + 1;
      if (stalled >= kDrainStallRounds) {
        platform::writeLogLine("TEXTURE STREAMING prepass drain stalled " + s->logStats());
        break;
      }
      submitAndWait();
      // False here, unlike the true after a traced frame: this submit held only residency updates
      // and no new trace.
      s->readFeedback(false);
      ++drains;
    }
    // Resetting the list lost the bindings. The next trace, or the real frame after the pre-pass,
    // needs them again.
    recordBindings(frame, false);
  } while (!enough());
  platform::writeLogLine("TEXTURE STREAMING prepass frames=" + platform::formatUInt(frames) +
                         " drains=" + platform::formatUInt(drains) + " loads=" + platform::formatUInt(loads) +
                         " ms=" + platform::formatFixed(msSince(start), 1) + " streamer " +
                         (s ? s->logStats() : std::string("none")) + " service " +
                         (service ? service->logStats() : std::string("none")));
}

// Registers the bitmaps that follow the RFB1 ones and then uploads the record tables. Without
// records or a service it does nothing, and the tables stay unbound as startTextureService left
// them.
void Renderer::bindMaterialRecords(const Asset& asset) {
  texsvc::Service* const service = sceneTextures_.service();
  if (!asset.records || !service) return;
  const material_records::Container& c = *asset.records;
  const std::uint32_t rfb1 = c.rfb1BitmapCount;
  for (std::size_t i = rfb1; i < c.bitmaps.size(); ++i) {
    const std::uint32_t handle = service->registerBitmap(renderer_textures_local::registrationOf(c.bitmaps[i], asset.folder));
    // Handles start at 1, so bitmap i must get i + 1. With 10 RFB1 bitmaps, the first one
    // registered here is number 10 and must get handle 11. Any other handle would shift the
    // bitmaps against the records, so the tables are left unbound.
    if (handle != i + 1) {
      platform::writeLogLine("MATERIAL RECORDS not bound: bitmap " + platform::formatUInt(i) + " got handle " +
                             platform::formatUInt(handle) + " (expected " + platform::formatUInt(i + 1) +
                             ", RFB1 bitmaps " + platform::formatUInt(rfb1) + ")");
      setRecordTablesBound(false);
      return;
    }
  }
  uploadRecordTables(c);
  recordTables_.setRecords(asset.records);
  // The comparison guards the unsigned subtraction, which would wrap if the container held fewer
  // bitmaps than its RFB1 count.
  const std::size_t registered = c.bitmaps.size() > rfb1 ? c.bitmaps.size() - rfb1 : 0;
  platform::writeLogLine("MATERIAL RECORDS bound layers=" + platform::formatUInt(c.layers.size()) +
                         " bitmaps=" + platform::formatUInt(c.bitmaps.size()) +
                         " registered=" + platform::formatUInt(registered) +
                         " slots=" + platform::formatUInt(c.slots.size()) +
                         " programs=" + platform::formatUInt(c.programs.size()) +
                         " ops=" + platform::formatUInt(c.ops.size()) +
                         " params=" + platform::formatUInt(c.params.size()));
}

void Renderer::uploadRecordTables(const material_records::Container& container) {
  // The emission map setting is read while packing, so a change to it reaches the tables only when
  // they are packed and uploaded again.
  const MaterialRecordTables tables = packMaterialRecordTables(container, emissionMapsEnabled());
  const std::vector<std::uint8_t>* bytes[4] = {&tables.slots, &tables.layers, &tables.ops, &tables.params};
  for (std::size_t j = 0; j < 4; ++j) {
    ComPtr<ID3D12Resource> buffer;
    uploadViaStaging(buffer, bytes[j]->data(), bytes[j]->size(), renderer_textures_local::kRecordTableNames[j]);
    // The count is in units of 16 bytes, so 160 bytes give 10.
    recordTables_.takeTable(j, std::move(buffer), bytes[j]->size() / 16);
  }
  // Binding waits until all four buffers are in place, so the views are not written for a
  // half-replaced set.
  setRecordTablesBound(true);
}

// Rewrites all four table descriptors in either case. Unbinding therefore also touches the heap,
// and does not just clear a flag.
void Renderer::setRecordTablesBound(bool bound) {
  const std::uint32_t base = static_cast<std::uint32_t>(uavHeapBase);
  std::array<D3D12_CPU_DESCRIPTOR_HANDLE, MaterialRecordBinding::kTables> views{};
  for (std::uint32_t j = 0; j < views.size(); ++j) views[j] = uavCpuDescriptor(base + renderer_textures_local::kRecordTableSlot + j);
  recordTables_.writeViews(device.Get(), views, bound);
}
