// The BC texture cache behind the texture descriptors (streamed, or whole arrays with the level drop
// that fits the video-memory budget) and the start of the texture service for a scene.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "scene/texture_bc_upload.h"
#include "textures/cache_key.h"
#include "textures/texture_service.h"
#include "textures/texture_streamer.h"

namespace {
namespace renderer_texture_cache_local {

constexpr std::uint32_t kMinimumEdge = 256;
constexpr std::uint64_t kStagingBudget = 256ull << 20;
// Fills the one-texel layers that stand in when the asset has no full set of surface texels.
constexpr std::uint32_t kFlatSurfaceTexel = 0xFFFF8080u;

// Counts whole nanoseconds and divides afterwards, so fractions survive: 1,500,000 ns gives 1.5.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow() - start).count()) /
         1e6;
}

std::string ms(double value) { return platform::formatFixed(value, 1); }

// The scene has surface maps: their RGBA8 layers were read or left in surface-maps.bin for the BC cache.
bool hasSurfaceMaps(const Asset& asset) { return asset.surfacePayloadDeferred || asset.surfaceTexels.size() > 1; }

// Only a leading '0' switches streaming off; an unset or empty value leaves it on.
bool streamingSwitchedOff() {
  const std::string value = platform::environmentString("K3_TEXTURE_STREAMING", 8);
  return !value.empty() && value[0] == '0';
}

// A streamed array as the descriptors and the upload log take it.
texture_bc::TextureArrayRecord streamedArray(const texture_streaming::Streamer::ArrayView& view) {
  // Byte counts and timings are not filled in here, so a streamed array's log line shows the
  // record's defaults for them.
  texture_bc::TextureArrayRecord record;
  record.texture = view.resource;
  record.chunks = view.chunks;
  record.viewFormat = static_cast<DXGI_FORMAT>(view.viewFormat);
  record.size = view.width;
  record.layers = view.sliceCount;
  record.mips = view.mipLevels;
  return record;
}

}  // namespace renderer_texture_cache_local
}  // namespace

// The record's size is the edge after any level drop and requestedEdge the one before it, so the
// budget line can show both. The caller decides whether the array counts as reduced.
void logTextureArrayUpload(std::uint32_t slot, const texture_bc::TextureArrayRecord& record, bool reduced,
                           const std::string& format, std::uint32_t requestedEdge,
                           std::uint64_t dedicatedVideoMemory, bool streamed) {
  using namespace renderer_texture_cache_local;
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

// Chooses the formats, numbers the surface layers, tries to make a streamer, loads whole arrays
// where nothing is streamed and then writes the descriptors. The table holds four words per slot
// and is changed in place. True means that the descriptors are written; false means that the
// arrays were dropped and the table restored, so the caller can load RGBA8 arrays instead.
bool Renderer::uploadBcTextureCache(const Asset& asset, std::vector<std::uint32_t>& textureTable) {
  using namespace renderer_texture_cache_local;
  const auto start = platform::steadyNow();
  try {
    // Thrown inside the try so that a missing cache takes the same cleanup and false result as a
    // failed upload.
    if (!asset.textureCache) throw std::runtime_error("texture_bc: no cache");
    const texture_bc::CacheFile& cache = *asset.textureCache;
    const std::uint32_t edge = asset.layerSize;
    const std::uint32_t layers = asset.layerCount;
    // Zero dedicated memory sets no limit. Otherwise the budget is 18 percent, about 1.44 GiB of 8
    // GiB, and it is handed whole to each bcLayout call, so albedo and surfaces are each measured
    // against the full amount.
    const std::uint64_t budget = dedicatedVideoMemory == 0 ? UINT64_MAX : dedicatedVideoMemory * 18 / 100;
    const texture_bc::UploadContext context{device.Get(), queue.Get(), kStagingBudget};

    // Albedo mode: an all-BC1 array with punch-through layers stays BC1, anything else becomes BC3.
    const int a = cache.findArray(1);
    bool singleBc1 = false;
    if (a >= 0) {
      const auto& entries = cache.layers[static_cast<std::size_t>(a)];
      const bool punchThrough = std::any_of(entries.begin(), entries.end(), [](const texture_bc::LayerEntry& l) {
        return (l.flags & texture_bc::kLayerPunchThrough) != 0;
      });
      // Both conditions are needed: one layer in another format makes the count fall short of
      // layers, and an array without a punch-through layer becomes BC3 even if all its layers are
      // BC1.
      singleBc1 = punchThrough && cache.countLayers(a, texture_bc::kFormatBc1) == layers;
    }
    const std::string albedoView = singleBc1 ? "BC1_SRGB" : "BC3_SRGB";
    const DXGI_FORMAT albedoTypeless = singleBc1 ? DXGI_FORMAT_BC1_TYPELESS : DXGI_FORMAT_BC3_TYPELESS;

    // A negative index means the cache lacks that array. The first two feed the BC5 and BC4 pair,
    // the third is the single BC3 array used when the pair is incomplete.
    const int n = cache.findArray(3);
    const int r = cache.findArray(4);
    const int s = cache.findArray(2);
    const bool surfaceMaps = hasSurfaceMaps(asset);
    const bool split = surfaceMaps && n >= 0 && r >= 0;

    // Compaction: the layers that use surface maps get consecutive surface indices.
    std::vector<std::uint32_t> compacted;
    // Slot 0 belongs to no layer, so layer j - 1 has its word at 4 * j. If only layers 0 and 2
    // have a nonzero value in the low two bits, word 4 gets index 0, word 12 gets index 1 and
    // compacted becomes {0, 2}. The index is OR-ed into the upper 16 bits, which must be zero on
    // entry.
    if (split) {
      for (std::uint32_t j = 1; j <= layers && 4 * std::size_t{j} < textureTable.size(); ++j) {
        std::uint32_t& word = textureTable[4 * std::size_t{j}];
        if ((word & 3u) == 0) continue;
        word |= static_cast<std::uint32_t>(compacted.size()) << 16;
        compacted.push_back(j - 1);
      }
    }

    // The previous scene's streamer goes first, whatever follows. If streaming is off or the new
    // one cannot be made, the null pointer read further down selects the whole-array uploads.
    sceneTextures_.dropStreamer();
    if (streamingSwitchedOff()) {
      platform::writeLogLine("TEXTURE STREAMING disabled by K3_TEXTURE_STREAMING=0");
    } else {
      texture_streaming::StreamerOptions options;
      options.cache = asset.textureCache;
      options.slotCount = static_cast<std::uint32_t>(textureTable.size() / 4);
      options.albedoCacheArray = a;
      options.albedoFormat = singleBc1 ? DXGI_FORMAT_BC1_UNORM : DXGI_FORMAT_BC3_UNORM;
      // When no layer uses surface maps the streamer gets the albedo array alone; the surface step
      // below repeats this test.
      if (split && !compacted.empty()) {
        options.surfaceCacheArrayA = n;
        options.surfaceCacheArrayB = r;
        options.surfaceSlices = compacted;
      }
      // The texture size limit of the run drops the finest levels of every streamed layer for good.
      const std::uint32_t limit = readAdaptiveSettings().textureLimit;
      while (limit != 0 && options.mipCap < 31 && (edge >> options.mipCap) > limit) ++options.mipCap;
      // With an edge of 4096 and a limit of 1024 the loop ends at mipCap 2, since 4096 >> 2 is no
      // longer above the limit. A limit of 0 never enters the loop.
      if (options.mipCap > 0) {
        platform::writeLogLine("TEXTURE LIMIT materials.k3bc capped " + platform::formatUInt(edge) + " -> " +
                               platform::formatUInt(edge >> options.mipCap) +
                               " levels=" + platform::formatUInt(options.mipCap));
      }
      // Gives one pin flag per cache entry, in cache order, so the list position is the slice
      // number. Without an albedo array the list stays empty.
      if (a >= 0) {
        const auto& entries = cache.layers[static_cast<std::size_t>(a)];
        for (std::size_t j = 0; j < entries.size(); ++j) {
          // Layer records are offset by one like the table slots, so slice j looks at record j +
          // 1, and the bounds test covers a shorter record list. A slice is pinned if its record
          // has bit 0x20 or if its cache entry lacks flag bit 0.
          const bool pinned = j + 1 < asset.layerRecords.size() && (asset.layerRecords[j + 1].words[7] & 0x20u) != 0;
          options.pinnedSlices.push_back(pinned || (entries[j].flags & 1u) == 0 ? 1 : 0);
        }
      }
      // This inner try keeps a streamer failure from reaching the outer catch, which would give up
      // the whole BC cache; here only streaming is lost and the whole-array path carries on.
      try {
        sceneTextures_.setStreamer(
            std::make_shared<texture_streaming::Streamer>(device.Get(), queue.Get(), options, dedicatedVideoMemory));
      } catch (const std::exception& e) {
        platform::writeLogLine(std::string("TEXTURE STREAMING unavailable (") + e.what() +
                               "), uploading whole arrays");
      }
    }
    // This is a plain pointer to an object that sceneTextures_ keeps alive, so nothing below may
    // drop or replace the streamer before the descriptors are written.
    texture_streaming::Streamer* const streamer = sceneTextures_.streamer();
    const bool streaming = streamer != nullptr;

    // Albedo.
    texture_bc::TextureArrayRecord albedo;
    std::uint32_t albedoDrop = 0;
    if (streaming) {
      albedo = streamedArray(streamer->albedoArray());
    } else {
      // The layout call picks how many of the finest levels to leave out to meet the budget. It
      // must be given the same format family as the upload, because BC1 takes half the bytes of
      // BC3.
      albedoDrop = texture_bc::bcLayout(device.Get(), {{albedoTypeless, layers}}, edge, budget, kMinimumEdge);
      albedo = texture_bc::uploadSingleBc1(context, cache, singleBc1 ? 2 : 0, albedoDrop);
    }
    logTextureArrayUpload(1, albedo, !streaming && albedoDrop > 0, albedoView, edge, dedicatedVideoMemory,
                          streaming);

    // Surfaces.
    texture_bc::TextureArrayRecord surface;
    texture_bc::TextureArrayRecord roughness;
    std::uint32_t surfaceDrop = 0;
    std::string surfaceKind = "RGBA8";
    if (split) {
      // Must match the condition under which the options received the surface arrays; otherwise
      // the streamer would be asked for arrays it was never given.
      const bool streamedSurface = streaming && !compacted.empty();
      if (streamedSurface) {
        surface = streamedArray(streamer->surfaceArray());
        roughness = streamedArray(streamer->secondSurfaceArray());
      } else {
        const std::uint32_t count = static_cast<std::uint32_t>(compacted.size());
        // Both formats go into one layout call, so they share the budget and get the same drop,
        // which keeps their sizes and levels equal. The uploads take the layers in the order of
        // compacted, so slice k is the layer whose table word holds index k.
        surfaceDrop = texture_bc::bcLayout(
            device.Get(), {{DXGI_FORMAT_BC5_UNORM, count}, {DXGI_FORMAT_BC4_UNORM, count}}, edge, budget, kMinimumEdge);
        surface = texture_bc::uploadArray(context, cache, n, surfaceDrop, false, compacted);
        roughness = texture_bc::uploadArray(context, cache, r, surfaceDrop, false, compacted);
      }
      // Bit 0 of the third word of slot 0, a slot without a layer, is set on this branch only and
      // so marks the split pair.
      if (textureTable.size() >= 4) textureTable[2] |= 1u;
      const bool reduced = !streaming && surfaceDrop > 0;
      logTextureArrayUpload(2, surface, reduced, "BC5", edge, dedicatedVideoMemory, streamedSurface);
      logTextureArrayUpload(26, roughness, reduced, "BC4", edge, dedicatedVideoMemory, streamedSurface);
      surfaceKind = "BC5+BC4";
    } else if (surfaceMaps && s >= 0) {
      // This array keeps every layer in its original position, because the table got compacted
      // indices only for the split pair. It is uploaded whole even while albedo streams.
      surfaceDrop = texture_bc::bcLayout(device.Get(), {{DXGI_FORMAT_BC3_UNORM, layers}}, edge, budget, kMinimumEdge);
      surface = texture_bc::uploadArray(context, cache, s, surfaceDrop, false);
      logTextureArrayUpload(2, surface, !streaming && surfaceDrop > 0, "BC3", edge, dedicatedVideoMemory, false);
      surfaceKind = "BC3";
    } else if (surfaceMaps) {
      surfaceKind = "BC3";
    }

    // Descriptors.
    const std::uint32_t base = static_cast<std::uint32_t>(uavHeapBase);
    const TextureUploadContext uploads = textureUploadContext();
    // The group is set before its descriptors are written, because the writer is handed the chunks
    // read back from it.
    sceneTextures_.setGroup(0, albedo.texture, albedo.chunks);
    texture_bc::writeArraySrv(device.Get(), albedo, uavCpuDescriptor(1), 0);
    sceneTextures_.setAlbedoLayers(albedo.layers);
    SceneTextures::writeTextureGroupDescriptors(uploads, 0, sceneTextures_.chunks(0), &albedo);
    if (surfaceMaps) {
      sceneTextures_.setGroup(1, surface.texture, surface.chunks);
      texture_bc::writeArraySrv(device.Get(), surface, uavCpuDescriptor(2), 0);
      SceneTextures::writeTextureGroupDescriptors(uploads, 1, sceneTextures_.chunks(1), &surface);
    } else {
      // The product is taken in 64 bits: 4096 * 4096 * 300 is about 5.03 billion and would wrap in
      // 32. Any other texel count gets one flat texel per layer, so the array still has a slice
      // for every layer index.
      const bool full = asset.surfaceTexels.size() == std::uint64_t{edge} * edge * layers;
      std::vector<ComPtr<ID3D12Resource>> chunks =
          full ? sceneTextures_.uploadTextureArrays(uploads, asset.surfaceTexels, edge, layers, false, 2)
               : sceneTextures_.uploadTextureArrays(uploads, std::vector<std::uint32_t>(layers, kFlatSurfaceTexel), 1,
                                                    layers, false, 2);
      // The first chunk is copied out before the vector is moved, and an empty upload leaves it
      // null.
      ComPtr<ID3D12Resource> first = chunks.empty() ? ComPtr<ID3D12Resource>() : chunks.front();
      sceneTextures_.setGroup(1, std::move(first), std::move(chunks));
      SceneTextures::writeTextureGroupDescriptors(uploads, 1, sceneTextures_.chunks(1));
    }
    // Runs on every path; without the split pair the roughness record is still in its default
    // state.
    sceneTextures_.setGroup(2, roughness.texture, roughness.chunks);
    texture_bc::writeArraySrv(device.Get(), roughness, uavCpuDescriptor(base + 10), 0);
    SceneTextures::writeTextureGroupDescriptors(uploads, 2, sceneTextures_.chunks(2), &roughness);
    if (streaming) {
      D3D12_SHADER_RESOURCE_VIEW_DESC residency{};
      residency.Format = DXGI_FORMAT_UNKNOWN;
      residency.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
      residency.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
      // One four-byte element per table slot, the same count the streamer received as slotCount.
      residency.Buffer = {0, static_cast<UINT>(textureTable.size() / 4), 4, D3D12_BUFFER_SRV_FLAG_NONE};
      device->CreateShaderResourceView(streamer->residencyMap.Get(), &residency, uavCpuDescriptor(base + 14));
      // The feedback words take the kernels' atomic minimum, which reads a raw view of the same words.
      D3D12_UNORDERED_ACCESS_VIEW_DESC feedback{};
      feedback.Format = DXGI_FORMAT_R32_TYPELESS;
      feedback.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
      // A raw view counts 32-bit words and needs the typeless format with a zero stride. There are
      // two words per slot, so 100 slots make 200 elements.
      feedback.Buffer = {0, 2 * streamer->slotCount, 0, 0, D3D12_BUFFER_UAV_FLAG_RAW};
      device->CreateUnorderedAccessView(streamer->feedbackMap.Get(), nullptr, &feedback,
                                        uavCpuDescriptor(base + 15));
    }

    // A streamed array leaves its drop at 0, so this notes only what the budget took from whole
    // uploads.
    sceneTextures_.noteLevelDrop(std::max(albedoDrop, surfaceDrop));
    const texture_bc::TextureArrayRecord* records[] = {&albedo, &surface, &roughness};
    std::uint64_t vram = 0, file = 0;
    double read = 0, gpu = 0;
    for (const texture_bc::TextureArrayRecord* record : records) {
      vram += record->allocatedBytes;
      file += record->bytesRead;
      read += record->readMs;
      gpu += record->gpuMs;
    }
    platform::writeLogLine("TEXTURE CACHE materials.k3bc albedo=" + albedoView + " surface=" + surfaceKind +
                           " compacted_surface_layers=" + platform::formatUInt(split ? surface.layers : 0) +
                           " vram_bytes=" + platform::formatUInt(vram) + " file_bytes=" + platform::formatUInt(file) +
                           " read_ms=" + ms(read) + " gpu_ms=" + ms(gpu) + " streaming=" + (streaming ? "1" : "0") +
                           " total_ms=" + ms(millisecondsSince(start)));
    return true;
  } catch (const std::exception& e) {
    // The failure may come after some groups were set and the table was edited. Copying the
    // asset's settings back removes the compacted indices and the mark in slot 0, which the RGBA8
    // path must not inherit.
    sceneTextures_.dropArrays();
    textureTable = asset.surfaceSettings;
    platform::writeLogLine(std::string("TEXTURE CACHE upload failed (") + e.what() + "), loading RGBA8 arrays");
    return false;
  }
}

// Starts the service for the first scene or carries the existing one into the next. The old
// scene's material records are unbound and dropped first, so they are gone even when the service
// is disabled or fails to start.
void Renderer::startTextureService(const Asset& asset) {
  setRecordTablesBound(false);
  recordTables_.dropRecords();
  if (!texsvc::serviceEnabled()) {
    sceneTextures_.dropService();
    return;
  }
  // Taken before a service can be created below, since afterwards the pointer would no longer tell
  // a first start from a scene change.
  const bool sceneChange = sceneTextures_.service() != nullptr;
  const std::uint32_t base = static_cast<std::uint32_t>(uavHeapBase);
  try {
    if (sceneChange) {
      sceneTextures_.service()->beginSceneChange();
    } else {
      // Options are given only at creation; a scene change keeps the running service and skips
      // this branch.
      texsvc::ServiceOptions options;
      options.cacheFolder = texsvc::cacheFolder();
      options.extraFolders = {asset.folder / "texture-cache"};
      options.writeCache = 1;
      options.workerCount = 0;
      options.adapterMemoryBytes = dedicatedVideoMemory;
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
    std::error_code error;
    // The error_code overload does not throw for an absent file, which simply is not regular and
    // is skipped. A symbolic link is skipped too, because symlink_status reports the link and not
    // its target.
    if (std::filesystem::symlink_status(bitmaps, error).type() == std::filesystem::file_type::regular)
      sceneTextures_.service()->adoptRfb1(bitmaps);
    sceneTextures_.service()->writeDescriptors(uavCpuDescriptor(base + 118), uavCpuDescriptor(base + 16502),
                                               uavCpuDescriptor(base + 16508), uavCpuDescriptor(base + 16503));
    bindMaterialRecords(asset);
    sceneTextures_.serviceStarted(platform::steadyNow());
    if (sceneChange) {
      // Closes the bracket opened by beginSceneChange, once the bitmaps, descriptors and records
      // of the new scene are in place. An exception in between skips this call, but the handler
      // then drops the service.
      sceneTextures_.service()->endSceneChange();
      platform::writeLogLine("TEXSVC scene change " + sceneTextures_.service()->logStats());
    }
  } catch (const std::exception& e) {
    // A service failure does not stop the renderer. The tables are marked unbound again because
    // the failure may have come after the records were bound.
    platform::writeLogLine(std::string("TEXSVC off: ") + e.what());
    sceneTextures_.dropService();
    setRecordTablesBound(false);
  }
}
