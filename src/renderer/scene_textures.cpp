/*
 * Uploads texture layers and reflection bitmaps to D3D12 textures, writes their shader views, and
 * drives the texture service from frame to frame. An upload builds or reads the mip levels on the
 * CPU, packs them into one upload buffer, records the copy and the barrier on the caller's list,
 * and parks the buffer in the context's staging list until the GPU has run the copy. Sets with
 * more layers than one array can hold are split into chunks, whose descriptor slots follow the
 * same numbering in uploadTextureArrays and writeTextureGroupDescriptors. For the service,
 * serviceStarted begins the timing, updateService applies settings and records work, and
 * finishService reads feedback and logs once when it settles.
 */
#include "renderer/scene_textures.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "gpu/diagnostics.h"
#include "gpu/failure.h"
#include "platform/clock.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/texture_mips.h"
#include "renderer/texture_service_settings.h"
#include "scene/reflection_bitmap.h"
#include "scene/texture_bc_upload.h"
#include "textures/texture_service.h"
#include "textures/texture_streamer.h"

namespace {
namespace scene_textures_local {

constexpr std::uint32_t kServiceWaitMs = 600000;
// The D3D12 limit on the slices of one 2D texture array.
constexpr std::uint32_t kMaxArrayLayers = 2048;
// At 2048 layers a chunk, 65535 layers need 32 chunks, exactly the descriptors a group has.
constexpr std::uint32_t kMaxSetLayers = 65535;
constexpr std::uint32_t kGroupChunks = 32;
constexpr std::uint32_t kFirstTextureSlot = 118;  // texture service handle h: base + 118 + h
constexpr std::uint32_t kMaxTextureHandles = 16384;

[[noreturn]] void throwInvalidDimensions() { throw std::runtime_error("Invalid texture array dimensions"); }

// True when count values are exactly layers layers of edge x edge texels of perTexel values each.
bool holdsLayers(std::uint64_t count, std::uint32_t edge, std::uint32_t layers, std::uint32_t perTexel) {
  // Zero layers is ruled out before the division. Dividing the count down, rather than multiplying
  // the dimensions up, keeps large inputs from overflowing: 128 values in 2 layers at 4 values per
  // texel leave 16 texels, which fits edge 4.
  if (layers == 0 || count % layers != 0) return false;
  const std::uint64_t perLayer = count / layers;
  return perLayer % perTexel == 0 && perLayer / perTexel == std::uint64_t{edge} * edge;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::steadyNow() - start).count();
  return static_cast<double>(ns) / 1e6;
}

D3D12_SHADER_RESOURCE_VIEW_DESC arrayView(DXGI_FORMAT format, std::uint32_t mipLevels, std::uint32_t arraySize) {
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.Format = format;
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  // The view starts at mip 0 and slice 0 and covers all the given levels and slices, with no lower
  // limit on the level read.
  view.Texture2DArray = {0, mipLevels, 0, arraySize, 0, 0.0f};
  return view;
}

// Records the transition of the whole resource on the context's list.
void transition(const TextureUploadContext& context, ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
  barrier.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
  context.list->ResourceBarrier(1, &barrier);
}

// One level of a layer's chain as rows of bytes.
struct LevelBytes {
  // Borrowed memory with tightly packed rows; it must stay valid until its rows have been copied.
  // The edge is both the width and the number of rows.
  const void* data;
  std::uint32_t edge;
};

// Creates the array, fills one upload buffer with every kept level of every layer, records the copies
// and the transition, and writes the view. levelOf(layer, level) gives the bytes of a kept level.
template <typename LevelOf>
ComPtr<ID3D12Resource> createAndUploadArray(const TextureUploadContext& context, DXGI_FORMAT resourceFormat,
                                            DXGI_FORMAT viewFormat, std::uint32_t texelBytes, std::uint32_t edge,
                                            std::uint32_t layers, std::uint32_t levels, std::uint32_t slot,
                                            LevelOf levelOf, std::uint64_t& uploadBytes) {
  ComPtr<ID3D12Resource> array;
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(resourceFormat, edge, edge, static_cast<std::uint16_t>(layers),
                                                        static_cast<std::uint16_t>(levels));
  // Created in the copy-destination state, so the copy needs no barrier before it.
  throwIfFailed(context.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                        D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                        IID_PPV_ARGS(array.ReleaseAndGetAddressOf())),
                "Texture array allocation");
  gpu::setObjectName(array.Get(), "texture array descriptor " + platform::formatUInt(slot));

  // D3D12 numbers subresources through all mips of a slice before the next slice, so with 5
  // levels, level 3 of layer 2 is 2 * 5 + 3 = 13. The footprints are indexed the same way below.
  const std::uint32_t subresources = layers * levels;
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints(subresources);
  UINT64 total = 0;
  context.device->GetCopyableFootprints(&desc, 0, subresources, 0, footprints.data(), nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> upload;
  context.createUploadBuffer(upload, total);
  void* mapped = nullptr;
  throwIfFailed(upload->Map(0, nullptr, &mapped), "Texture array upload map");
  auto* bytes = static_cast<unsigned char*>(mapped);
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    for (std::uint32_t k = 0; k < levels; ++k) {
      const LevelBytes level = levelOf(layer, k);
      const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& f = footprints[layer * levels + k];
      // Source rows are tight, but rows in the upload buffer begin at multiples of RowPitch, which
      // D3D12 aligns to 256 bytes. A row of 4 texels at 4 bytes copies 16 bytes and then skips to
      // the next 256-byte step, which is why the level is not copied in one piece.
      const std::size_t rowBytes = std::size_t{texelBytes} * level.edge;
      for (std::uint32_t row = 0; row < level.edge; ++row) {
        std::memcpy(bytes + f.Offset + std::uint64_t{row} * f.Footprint.RowPitch,
                    static_cast<const unsigned char*>(level.data) + row * rowBytes, rowBytes);
      }
    }
  }
  const D3D12_RANGE written{0, static_cast<SIZE_T>(total)};
  upload->Unmap(0, &written);

  // This only records commands. The GPU reads the upload buffer when the list executes, so the
  // buffer is handed to the staging list below instead of being released on return.
  d3d12::copyFootprintsToTexture(context.list, array.Get(), upload.Get(), footprints.data(), subresources);
  transition(context, array.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  context.staging->push_back(std::move(upload));

  const D3D12_SHADER_RESOURCE_VIEW_DESC view = arrayView(viewFormat, levels, layers);
  // The view format may differ from the resource format: an sRGB array is created typeless and
  // gets its sRGB meaning here.
  context.device->CreateShaderResourceView(array.Get(), &view, context.viewSlot(slot));
  uploadBytes = total;
  return array;
}

std::string arrayLogLine(std::uint32_t slot, std::uint32_t edge, std::uint32_t layers, std::uint32_t mips,
                         std::uint64_t uploadBytes, double cpuMipsMs) {
  return "Texture array " + platform::formatUInt(slot) + " size=" + platform::formatUInt(edge) +
         " layers=" + platform::formatUInt(layers) + " mips=" + platform::formatUInt(mips) +
         " upload_bytes=" + platform::formatUInt(uploadBytes) + " cpu_mips_ms=" + platform::formatGeneral(cpuMipsMs);
}

struct BitmapFormat {
  DXGI_FORMAT format;
  std::uint32_t texelBytes;
};

BitmapFormat reflectionBitmapFormat(std::uint32_t kind) {
  // The texel size goes with the format because the payload check and the row copies of
  // uploadReflectionBitmaps are computed from it. An unknown kind throws before any texture is
  // created for that bitmap.
  switch (kind) {
    case 1: return {DXGI_FORMAT_R8_UNORM, 1};
    case 2: return {DXGI_FORMAT_R16_UNORM, 2};
    case 3: return {DXGI_FORMAT_R8G8B8A8_UNORM, 4};
    case 4: return {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, 4};
    default: throw std::runtime_error("Invalid reflection bitmap format");
  }
}

void releaseAll(std::vector<ComPtr<ID3D12Resource>>& list) {
  for (ComPtr<ID3D12Resource>& entry : list) entry.Reset();
  list.clear();
}

}  // namespace scene_textures_local
}  // namespace

void SceneTextures::setGroup(std::uint32_t group, ComPtr<ID3D12Resource> first,
                             std::vector<ComPtr<ID3D12Resource>> chunks) {
  Group& g = groups_.at(group);
  g.first = std::move(first);
  g.chunks = std::move(chunks);
}

void SceneTextures::dropArrays() {
  // The groups stay in place, only emptied, so setGroup can fill them again. The streamer goes
  // with the arrays, while the texture service is left running.
  for (Group& g : groups_) g.first.Reset();
  for (Group& g : groups_) scene_textures_local::releaseAll(g.chunks);
  albedoLayers_ = 0;
  streamer_.reset();
}

// Keeps the largest drop seen over all uploads, so a later array that fits in full does not lower
// it.
void SceneTextures::noteLevelDrop(std::uint32_t drop) { levelDrop_ = std::max(levelDrop_, drop); }

void SceneTextures::dropReflectionBitmaps() { scene_textures_local::releaseAll(reflectionBitmaps_); }

void SceneTextures::serviceStarted(std::chrono::steady_clock::time_point now) {
  serviceStart_ = now;
  // Lets finishService log the settling once more for this start.
  serviceSettledLogged_ = false;
}

double SceneTextures::serviceSettled(std::chrono::steady_clock::time_point now) {
  // Asking for the elapsed milliseconds also marks the settling as logged, so finishService stays
  // silent until the next serviceStarted.
  serviceSettledLogged_ = true;
  return std::chrono::duration<double, std::milli>(now - serviceStart_).count();
}

std::uint32_t SceneTextures::streamingLevel() const {
  // Takes the further of the two sources; one that does not exist counts as 0.
  return std::max(service_ ? service_->improvedLevels() : 0u, streamer_ ? streamer_->improvedLevels : 0u);
}

bool SceneTextures::updateService(ID3D12GraphicsCommandList* list, TextureServiceInputs inputs) {
  if (!service_) return false;
  // The inputs are taken by value, so the streamer's memory figures can be filled in here without
  // touching the caller's copy. They must be in place before the settings are derived.
  if (streamer_) inputs.streamer = TextureStreamerMemory{streamer_->heapBytes(), streamer_->memoryCapBytes};
  const TextureServiceSettings s = textureServiceSettings(inputs);
  texsvc::Service& service = *service_;
  // All settings are handed over before update, so the work of this frame is recorded under the
  // current limits.
  service.setHighQuality(s.highQuality);
  service.setUnlimitedUploads(s.unlimitedUploads);
  service.setResolutionCap(s.resolutionCap);
  service.setBudget(s.budget);
  service.setMemoryCap(s.memoryCap);
  service.update(list);
  return service.improvedLevels() != 0;
}

void SceneTextures::recordServiceFeedback(ID3D12GraphicsCommandList* list) {
  if (service_) service_->recordFeedbackReadback(list);
}

void SceneTextures::finishService(bool highQuality) {
  if (!service_) return;
  texsvc::Service& s = *service_;
  // Feedback is read on every call, also after the settling has been logged.
  s.readFeedback();
  // High quality blocks here for the submitted work, with a limit of 600000 ms, which is ten
  // minutes.
  if (highQuality) s.submitAndWait(scene_textures_local::kServiceWaitMs);
  // Settled means idle with no outstanding request and nothing pending, all at once. The flag is
  // tested first, so the line is written once per start.
  if (serviceSettledLogged_ || !s.isIdle() || s.outstandingRequests() != 0 || s.stats().pending != 0) return;
  const double ms = serviceSettled(platform::steadyNow());
  platform::writeLogLine("TEXSVC SETTLED ms=" + platform::formatFixed(ms, 1) + " " + s.logStats());
}

std::vector<ComPtr<ID3D12Resource>> SceneTextures::uploadTextureArrays(const TextureUploadContext& context,
                                                                       const std::vector<std::uint32_t>& texels,
                                                                       std::uint32_t edge, std::uint32_t layers,
                                                                       bool srgb, std::uint32_t slot) {
  using namespace scene_textures_local;
  if (edge < 1 || layers < 1 || layers > kMaxSetLayers || !holdsLayers(texels.size(), edge, layers, 1)) {
    throwInvalidDimensions();
  }
  // Rounds up: 5000 layers give 7047 / 2048 = 3 chunks, holding 2048, 2048 and 904 layers.
  const std::uint32_t chunkCount = (layers + kMaxArrayLayers - 1) / kMaxArrayLayers;
  const std::size_t layerTexels = std::size_t{edge} * edge;
  const std::uint32_t base = context.heapBase;
  std::vector<ComPtr<ID3D12Resource>> chunks;
  chunks.reserve(chunkCount);
  for (std::uint32_t i = 0; i < chunkCount; ++i) {
    const std::uint32_t first = i * kMaxArrayLayers;
    const std::uint32_t count = std::min(layers - first, kMaxArrayLayers);
    // The first chunk uses the slot the caller named; the others continue in a group's block of
    // descriptors. Slot 1 leads to the block at base + 21, so its chunk 2 lands at base + 23, and
    // any other slot leads to the block at base + 53, which is 32 further on.
    // writeTextureGroupDescriptors uses the same places for groups 0 and 1.
    const std::uint32_t chunkSlot = i == 0 ? slot : (slot == 1 ? base + 21 + i : base + 53 + i);
    // The layer count of the whole set goes along with each chunk because the level drop is worked
    // out from it. Every chunk therefore loses the same number of levels and ends up with the same
    // edge, even when the last one holds few layers.
    chunks.push_back(
        uploadTextureArray(context, texels.data() + first * layerTexels, edge, count, srgb, chunkSlot, layers));
  }
  return chunks;
}

ComPtr<ID3D12Resource> SceneTextures::uploadTextureArray(const TextureUploadContext& context,
                                                         const std::uint32_t* texels, std::uint32_t edge,
                                                         std::uint32_t layers, bool srgb, std::uint32_t slot,
                                                         std::uint32_t totalLayers) {
  using namespace scene_textures_local;
  const auto start = platform::steadyNow();
  if (edge == 0 || layers < 1 || layers > kMaxArrayLayers || totalLayers < layers) throwInvalidDimensions();
  const std::uint32_t levels = mipLevelCount(edge);
  const std::size_t layerTexels = std::size_t{edge} * edge;
  // The chains stay in this vector until the upload below is done, since the level callback hands
  // out pointers into them.
  const std::vector<ByteMipChain> chains = buildLayerChainsInParallel<ByteMipChain>(
      layers, [&](std::uint32_t layer) { return buildByteMips(texels + layer * layerTexels, edge, srgb); });
  // Taken before any GPU call, so the logged time covers only the building of the mips.
  const double cpuMipsMs = millisecondsSince(start);

  // The finest levels are left out when the set would take too much video memory. With edge 4096,
  // 13 levels and a drop of 2, the array starts at edge 1024 and keeps 11 levels.
  const std::uint32_t drop = textureLevelDropFor(edge, totalLayers, levels, context.dedicatedVideoMemory);
  noteLevelDrop(drop);
  const std::uint32_t kept = levels - drop;
  std::uint64_t uploadBytes = 0;
  ComPtr<ID3D12Resource> array = createAndUploadArray(
      context, srgb ? DXGI_FORMAT_R8G8B8A8_TYPELESS : DXGI_FORMAT_R8G8B8A8_UNORM,
      srgb ? DXGI_FORMAT_R8G8B8A8_UNORM_SRGB : DXGI_FORMAT_R8G8B8A8_UNORM, 4, edge >> drop, layers, kept, slot,
      [&](std::uint32_t layer, std::uint32_t k) {
        // Level 0 of the array is level drop of the chain, so the index is shifted by the drop.
        const ByteMipLevel& level = chains[layer][drop + k];
        return LevelBytes{level.texels.data(), level.edge};
      },
      uploadBytes);
  if (drop > 0) {
    platform::writeLogLine("TEXTURE BUDGET array " + platform::formatUInt(slot) + " reduced " +
                           platform::formatUInt(edge) + " -> " + platform::formatUInt(edge >> drop) +
                           " to fit VRAM (dedicated " + platform::formatUInt(context.dedicatedVideoMemory >> 20) +
                           " MB, " + platform::formatUInt(layers) + " layers)");
  }
  platform::writeLogLine(arrayLogLine(slot, edge >> drop, layers, kept, uploadBytes, cpuMipsMs));
  return array;
}

ComPtr<ID3D12Resource> SceneTextures::uploadFloatTextureArray(const TextureUploadContext& context,
                                                              const std::vector<std::uint16_t>& halfs,
                                                              std::uint32_t edge, std::uint32_t layers,
                                                              std::uint32_t slot) {
  using namespace scene_textures_local;
  const auto start = platform::steadyNow();
  // Each texel has four half floats, so the vector must hold 4 * edge * edge values per layer; at
  // 2 bytes each that makes the 8 bytes per texel passed below.
  if (edge == 0 || layers < 1 || layers > kMaxArrayLayers || !holdsLayers(halfs.size(), edge, layers, 4)) {
    throwInvalidDimensions();
  }
  const std::uint32_t levels = mipLevelCount(edge);
  const std::vector<float_texture_mips::Chain> chains = buildFloatMipChains(halfs.data(), edge, layers);
  const double cpuMipsMs = millisecondsSince(start);
  std::uint64_t uploadBytes = 0;
  // Float arrays keep their whole chain at full edge; no levels are dropped for memory here.
  ComPtr<ID3D12Resource> array = createAndUploadArray(
      context, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, 8, edge, layers, levels, slot,
      [&](std::uint32_t layer, std::uint32_t k) {
        const float_texture_mips::Level& level = chains[layer][k];
        return LevelBytes{level.halfs.data(), level.edge};
      },
      uploadBytes);
  platform::writeLogLine(arrayLogLine(slot, edge, layers, levels, uploadBytes, cpuMipsMs));
  return array;
}

void SceneTextures::writeTextureGroupDescriptors(const TextureUploadContext& context, std::uint32_t group,
                                                 const std::vector<ComPtr<ID3D12Resource>>& chunks,
                                                 const texture_bc::GpuArray* bcRecord) {
  using namespace scene_textures_local;
  // Each group owns 32 neighbouring descriptors: group 0 starts at base + 21, group 1 at base +
  // 53. All 32 are written on each call, so no view from an earlier, larger set remains behind.
  const std::uint32_t first = context.heapBase + 21 + kGroupChunks * group;
  for (std::uint32_t i = 0; i < kGroupChunks; ++i) {
    // With a record given, every slot of the group comes from it and the chunks are not looked at.
    if (bcRecord) {
      texture_bc::writeArraySrv(context.device, *bcRecord, context.viewSlot(first + i), i);
      continue;
    }
    ID3D12Resource* chunk = i < chunks.size() ? chunks[i].Get() : nullptr;
    if (chunk) {
      const D3D12_RESOURCE_DESC desc = chunk->GetDesc();
      // uploadTextureArray creates typeless arrays only for sRGB data, so typeless maps back to
      // the sRGB view format. Other formats can be viewed as they are.
      const DXGI_FORMAT format =
          desc.Format == DXGI_FORMAT_R8G8B8A8_TYPELESS ? DXGI_FORMAT_R8G8B8A8_UNORM_SRGB : desc.Format;
      const D3D12_SHADER_RESOURCE_VIEW_DESC view = arrayView(format, desc.MipLevels, desc.DepthOrArraySize);
      context.device->CreateShaderResourceView(chunk, &view, context.viewSlot(first + i));
    } else {
      // A view without a resource still needs a format and a dimension. It gives shaders a valid
      // descriptor that reads as zero for chunks that do not exist.
      const D3D12_SHADER_RESOURCE_VIEW_DESC view = arrayView(DXGI_FORMAT_R8G8B8A8_UNORM, 1, 1);
      context.device->CreateShaderResourceView(nullptr, &view, context.viewSlot(first + i));
    }
  }
}

void SceneTextures::uploadReflectionBitmaps(const TextureUploadContext& context,
                                            const std::vector<ReflectionBitmap>& bitmaps) {
  using namespace scene_textures_local;
  // D3D12 does not keep a released texture alive for work still queued on the GPU, so the old
  // bitmaps must no longer be in use when this runs.
  releaseAll(reflectionBitmaps_);
  const std::uint32_t base = context.heapBase;
  std::uint64_t totalBytes = 0;
  // Bitmap i takes texture handle i + 1, so handle 0 is never written here, and the loop ends
  // before the handle would reach 16384.
  for (std::size_t i = 0; i < bitmaps.size() && i + 1 < kMaxTextureHandles; ++i) {
    const ReflectionBitmap& bitmap = bitmaps[i];
    // A bitmap without data leaves its descriptor unwritten but still uses up its number, so the
    // handles of later bitmaps do not shift. The stored list does close up, and its positions need
    // not match the bitmap numbers.
    if (bitmap.payload.empty()) continue;
    const BitmapFormat format = reflectionBitmapFormat(bitmap.format);
    // A zero width, height or mip count is raised to 1, since a texture needs at least one texel
    // and one level.
    const std::uint32_t width = std::max<std::uint32_t>(1, bitmap.width);
    const std::uint32_t height = std::max<std::uint32_t>(1, bitmap.height);
    const std::uint32_t mips = std::max<std::uint32_t>(1, bitmap.mipCount);
    ComPtr<ID3D12Resource> texture;
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc =
        d3d12::texture2DDesc(format.format, width, height, 1, static_cast<std::uint16_t>(mips));
    throwIfFailed(context.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                          D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                          IID_PPV_ARGS(texture.ReleaseAndGetAddressOf())),
                  "Reflection bitmap allocation");
    gpu::setObjectName(texture.Get(), "reflection bitmap " + platform::formatUInt(i));

    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints(mips);
    std::vector<UINT> rows(mips);
    UINT64 total = 0;
    context.device->GetCopyableFootprints(&desc, 0, mips, 0, footprints.data(), rows.data(), nullptr, &total);
    // The payload holds the levels back to back without padding, and this is their total size. A 4
    // x 2 bitmap with 3 mips at 4 bytes has 8 + 2 + 1 = 11 texels and needs 44 bytes. The test
    // comes before the copy because the loop below reads exactly that many bytes.
    std::uint64_t needed = 0;
    for (std::uint32_t k = 0; k < mips; ++k)
      needed += std::uint64_t{std::max(1u, height >> k)} * std::max(1u, width >> k) * format.texelBytes;
    if (bitmap.payload.size() < needed) throw std::runtime_error("Reflection bitmap data is shorter than its mips");
    ComPtr<ID3D12Resource> upload;
    context.createUploadBuffer(upload, total);
    void* mapped = nullptr;
    throwIfFailed(upload->Map(0, nullptr, &mapped), "Reflection bitmap upload map");
    const std::uint8_t* source = bitmap.payload.data();
    for (std::uint32_t k = 0; k < mips; ++k) {
      // Sides are halved per level but held at 1, so a long, narrow bitmap keeps valid rows down
      // to its last mip.
      const std::size_t rowBytes = std::size_t{std::max(1u, width >> k)} * format.texelBytes;
      const std::uint32_t levelRows = std::max(1u, height >> k);
      for (std::uint32_t row = 0; row < levelRows; ++row) {
        std::memcpy(static_cast<std::uint8_t*>(mapped) + footprints[k].Offset +
                        std::uint64_t{row} * footprints[k].Footprint.RowPitch,
                    source, rowBytes);
        // The source moves on by the tight row size, across level borders too, while the
        // destination follows the padded footprints.
        source += rowBytes;
      }
    }
    upload->Unmap(0, nullptr);
    d3d12::copyFootprintsToTexture(context.list, texture.Get(), upload.Get(), footprints.data(), mips);
    transition(context, texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    context.staging->push_back(std::move(upload));

    D3D12_SHADER_RESOURCE_VIEW_DESC view{};
    view.Format = format.format;
    view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    view.Texture2D = {0, mips, 0, 0.0f};
    // The extra 1 matches handle i + 1: bitmap 0 goes to base + 119.
    context.device->CreateShaderResourceView(texture.Get(), &view,
                                             context.viewSlot(base + kFirstTextureSlot + 1 + static_cast<std::uint32_t>(i)));
    // Counts what the texture occupies on the heap, including alignment, which can be well above
    // the size of its payload.
    totalBytes += context.device->GetResourceAllocationInfo(0, 1, &desc).SizeInBytes;
    reflectionBitmaps_.push_back(std::move(texture));
  }
  if (!reflectionBitmaps_.empty()) {
    platform::writeLogLine("REFLECTION BITMAPS uploaded=" + platform::formatUInt(reflectionBitmaps_.size()) +
                           " vram_bytes=" + platform::formatUInt(totalBytes));
  }
}
