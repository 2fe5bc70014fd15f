/*
 * Copies block-compressed layers from the cache file into GPU textures through a reused staging
 * buffer. uploadArray settles the layer list, the block format and the mips to drop, creates the
 * textures, then loops over batches: read and stage the layers, record the copies, submit, wait,
 * reset. The wait ends each batch because the next one overwrites the same staging slots and
 * resets the same command allocator. A layer's position in the list, not its number in the cache,
 * decides its texture and slice. Failed checks throw, and UploadObjects cleans up as the exception
 * passes.
 */
#include "scene/texture_bc_upload.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"

namespace texture_bc {

namespace {
namespace texture_bc_upload_local {

// Direct3D 12 allows at most 2048 slices in a 2D texture array, so longer arrays are split: 5000
// layers become textures of 2048, 2048 and 904. Creation, copying, budgeting and views must all
// split by this same number.
constexpr std::uint32_t kChunkLayers = 2048;
// Direct3D 12 wants texture data in a buffer to start at multiples of 512 bytes, so slots are
// rounded to that too.
constexpr std::uint64_t kSlotAlignment = 512;

// Being noreturn lets the default case of targetFormats end without a return value.
[[noreturn]] void fail(const char* step) { throw std::runtime_error(std::string("texture_bc: ") + step); }

void check(HRESULT hr, const char* step) {
  if (FAILED(hr)) fail(step);
}

// Halves until 1, rounding down: 1024 gives 11 levels, 5 gives 3 (5, 2, 1).
std::uint32_t fullMipCount(std::uint32_t size) {
  std::uint32_t mips = 1;
  while (size > 1) {
    size >>= 1;
    ++mips;
  }
  return mips;
}

// Any format other than BC1 and BC4 counts as 16 bytes, so an unknown code is not caught here.
std::uint32_t blockBytesOf(std::uint32_t format) {
  return (format == kFormatBc1 || format == kFormatBc4) ? 8 : 16;
}

// Bytes of mip level mip of a square layer of side size in a block format.
std::uint64_t mipBytes(std::uint32_t size, std::uint32_t mip, std::uint32_t format) {
  // The shift can reach 0 for the smallest mips, hence the minimum of 1. Sides round up to whole
  // blocks: side 2 still takes one block, and side 256 in BC1 takes 64 * 64 * 8 = 32768 bytes.
  const std::uint64_t side = std::max<std::uint64_t>(1, size >> mip);
  const std::uint64_t blocks = (side + 3) / 4;
  return blocks * blocks * blockBytesOf(format);
}

// The budget estimate, the textures and the staging footprints all use this description, which
// keeps their sizes and layouts in agreement.
D3D12_RESOURCE_DESC arrayDesc(DXGI_FORMAT format, std::uint32_t size, std::uint32_t layers, std::uint32_t mips) {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  d.Width = size;
  d.Height = size;
  // The field has 16 bits; callers pass one layer or at most kChunkLayers, so nothing is cut off.
  d.DepthOrArraySize = static_cast<std::uint16_t>(layers);
  d.MipLevels = static_cast<std::uint16_t>(mips);
  d.Format = format;
  d.SampleDesc = {1, 0};
  d.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  d.Flags = D3D12_RESOURCE_FLAG_NONE;
  return d;
}

double msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6;
}

// The 16-byte BC3 block of an 8-byte BC1 block: both alpha endpoints 255, alpha indices 0, then the
// colour block unchanged.
void bc1ToBc3(const unsigned char* bc1, std::uint64_t blocks, unsigned char* bc3) {
  for (std::uint64_t b = 0; b < blocks; ++b) {
    unsigned char* out = bc3 + 16 * b;
    // Alpha index 0 selects the first endpoint, so 255 there makes all 16 texels opaque.
    out[0] = 255;
    out[1] = 255;
    std::memset(out + 2, 0, 6);
    std::memcpy(out + 8, bc1 + 8 * b, 8);
  }
}

// The two differ for colour arrays: a typeless resource lets the view choose sRGB decoding.
struct TargetFormats {
  DXGI_FORMAT resource;
  DXGI_FORMAT view;
};

// Albedo is viewed as sRGB, other BC1 and BC3 arrays as linear data. BC4 and BC5 have no sRGB
// variant, so the flag does not matter for them.
TargetFormats targetFormats(std::uint32_t target, bool albedo) {
  switch (target) {
    case kFormatBc1:
      return albedo ? TargetFormats{DXGI_FORMAT_BC1_TYPELESS, DXGI_FORMAT_BC1_UNORM_SRGB}
                    : TargetFormats{DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM};
    case kFormatBc3:
      return albedo ? TargetFormats{DXGI_FORMAT_BC3_TYPELESS, DXGI_FORMAT_BC3_UNORM_SRGB}
                    : TargetFormats{DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM};
    case kFormatBc4: return {DXGI_FORMAT_BC4_UNORM, DXGI_FORMAT_BC4_UNORM};
    case kFormatBc5: return {DXGI_FORMAT_BC5_UNORM, DXGI_FORMAT_BC5_UNORM};
    default: fail("unsupported format");
  }
}

// The working objects of one upload, released on every path.
struct UploadObjects {
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  HANDLE event = nullptr;
  ComPtr<ID3D12Resource> staging;
  // Set only after Map succeeds, so the destructor can use it as the sign that an unmap is due.
  unsigned char* mapped = nullptr;
  platform::File file;

  // The body runs before the members are released, so staging still exists for the unmap. The
  // tests allow for a setup that threw halfway.
  ~UploadObjects() {
    if (mapped) staging->Unmap(0, nullptr);
    if (event) platform::closeEvent(event);
    closeHandle(file);
  }
};

// The layers to upload: those listed (each checked against the table), or all of them.
std::vector<std::uint32_t> listedLayers(const std::vector<LayerEntry>& layerTable,
                                        const std::optional<std::vector<std::uint32_t>>& layerList) {
  std::vector<std::uint32_t> list;
  // Order and duplicates are kept: the list {7, 3} puts cache layer 7 in slice 0 and layer 3 in
  // slice 1. A list that is present but empty stays empty and does not mean all layers.
  if (layerList) {
    list = *layerList;
    for (const std::uint32_t layer : list) {
      if (layer >= layerTable.size()) fail("no such layer");
    }
  } else {
    list.resize(layerTable.size());
    for (std::uint32_t i = 0; i < list.size(); ++i) list[i] = i;
  }
  return list;
}

// The block format of the uploaded array: the array's own, or for a mixed colour array BC3 when any
// listed layer is BC3 (or BC3 is forced) and BC1 otherwise. Punch-through BC1 cannot become BC3.
std::uint32_t targetFormatOf(const ArrayEntry& entry, const std::vector<LayerEntry>& layerTable,
                             const std::vector<std::uint32_t>& list, bool forceBc3) {
  if (entry.arrayFormat != 0) {
    if (forceBc3 && entry.arrayFormat != kFormatBc3) fail("forceBC3 on non-colour array");
    return entry.arrayFormat;
  }
  // Only listed layers count, so a BC1-only selection from a mixed array stays BC1, at half the
  // bytes of BC3.
  const bool anyBc3 =
      std::any_of(list.begin(), list.end(), [&](std::uint32_t l) { return layerTable[l].format == kFormatBc3; });
  if (!forceBc3 && !anyBc3) return kFormatBc1;
  // BC1 can mark texels transparent through its three-colour mode. The colour half of a BC3 block
  // is decoded in four-colour mode whatever its endpoint order, so copying such a block would
  // change its picture.
  if (std::any_of(list.begin(), list.end(),
                  [&](std::uint32_t l) { return (layerTable[l].flags & kLayerPunchThrough) != 0; })) {
    fail("punch-through BC1 cannot be transcoded to BC3");
  }
  return kFormatBc3;
}

// The textures of the array, one per 2048 listed layers, in the copy-destination state.
void createArrayTextures(const UploadContext& context, DXGI_FORMAT format, std::uint32_t top, std::uint32_t kept,
                         GpuArray& result) {
  const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                   D3D12_MEMORY_POOL_UNKNOWN, 0, 0};
  for (std::uint32_t first = 0; first < result.layers; first += kChunkLayers) {
    const D3D12_RESOURCE_DESC desc = arrayDesc(format, top, std::min(kChunkLayers, result.layers - first), kept);
    ComPtr<ID3D12Resource> texture;
    // Starting in the copy-destination state means the first batch needs no barrier before its
    // copies.
    check(context.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST,
                                                  nullptr, IID_PPV_ARGS(texture.ReleaseAndGetAddressOf())),
          "texture allocation");
    // This is the device's own size for the description, the same measure mipSkipForBudget adds
    // up.
    result.allocatedBytes += context.device->GetResourceAllocationInfo(0, 1, &desc).SizeInBytes;
    texture->SetName(first == 0 ? u"BC texture array" : u"BC texture array chunk");
    result.chunks.push_back(std::move(texture));
  }
}

// Where one layer's kept mips lie in its staging slot, the slot's size and how many slots the
// staging budget holds (at least one).
struct StagingLayout {
  // Offsets are relative to the start of a slot; index j is the j-th kept mip, not the mip number
  // in the cache.
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints;
  // Rows of blocks, not of texels.
  std::vector<UINT> rowCounts;
  std::uint64_t slotSize = 0;
  std::uint32_t perBatch = 0;
};

StagingLayout stagingLayoutOf(const UploadContext& context, DXGI_FORMAT format, std::uint32_t top,
                              std::uint32_t kept, std::uint32_t layerCount) {
  StagingLayout layout;
  // One layer is enough to measure, since all layers share size, format and mips; the layout is
  // then repeated at multiples of slotSize.
  const D3D12_RESOURCE_DESC layerDesc = arrayDesc(format, top, 1, kept);
  layout.footprints.resize(kept);
  layout.rowCounts.resize(kept);
  UINT64 layerTotal = 0;
  context.device->GetCopyableFootprints(&layerDesc, 0, kept, 0, layout.footprints.data(), layout.rowCounts.data(),
                                        nullptr, &layerTotal);
  // Rounds up: a total of 1300 bytes becomes 3 * 512 = 1536.
  layout.slotSize = (layerTotal + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
  const std::uint64_t fitting = context.stagingBudget / layout.slotSize;
  // With a 256 MiB budget and 1.5 MiB slots 170 fit, so 1000 layers go in batches of 170. A slot
  // larger than the budget still gets a batch of one, as a batch of zero would never advance the
  // upload loop. The cast cannot truncate, because this branch means fitting is at most
  // layerCount.
  layout.perBatch = layerCount < fitting ? layerCount : static_cast<std::uint32_t>(std::max<std::uint64_t>(1, fitting));
  return layout;
}

// The command list, fence and mapped staging buffer of the upload, and the cache file open.
void openUploadObjects(const UploadContext& context, const std::string& path, std::uint64_t stagingBytes,
                       UploadObjects& objects) {
  check(context.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                               IID_PPV_ARGS(objects.allocator.ReleaseAndGetAddressOf())),
        "allocator");
  // A new list is already open for recording, so the first batch needs no reset.
  check(context.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, objects.allocator.Get(), nullptr,
                                          IID_PPV_ARGS(objects.list.ReleaseAndGetAddressOf())),
        "command list");
  // The fence starts at 0 and batch numbers at 1, so the first wait cannot be satisfied before the
  // GPU signals.
  check(context.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(objects.fence.ReleaseAndGetAddressOf())),
        "fence");
  objects.event = platform::createEvent(false);
  const D3D12_HEAP_PROPERTIES uploadHeap{D3D12_HEAP_TYPE_UPLOAD, D3D12_CPU_PAGE_PROPERTY_UNKNOWN,
                                         D3D12_MEMORY_POOL_UNKNOWN, 0, 0};
  D3D12_RESOURCE_DESC stagingDesc{};
  stagingDesc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  stagingDesc.Width = stagingBytes;
  stagingDesc.Height = 1;
  stagingDesc.DepthOrArraySize = 1;
  stagingDesc.MipLevels = 1;
  stagingDesc.Format = DXGI_FORMAT_UNKNOWN;
  stagingDesc.SampleDesc = {1, 0};
  stagingDesc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  // Resources in an upload heap have to be created in the generic-read state; the copies read from
  // it without a barrier.
  check(context.device->CreateCommittedResource(&uploadHeap, D3D12_HEAP_FLAG_NONE, &stagingDesc,
                                                D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                IID_PPV_ARGS(objects.staging.ReleaseAndGetAddressOf())),
        "upload buffer");
  objects.staging->SetName(u"BC texture upload staging");
  void* mapped = nullptr;
  // The buffer stays mapped for the whole upload and is unmapped by the destructor.
  check(objects.staging->Map(0, nullptr, &mapped), "map");
  objects.mapped = static_cast<unsigned char*>(mapped);
  objects.file = openFile(path);
}

// What every layer of one upload shares: the array, the block format, the mips dropped and kept, the
// staging layout, and buffers reused from layer to layer.
struct LayerCopy {
  // A reference, like staging below: both must outlive the copy, which uploadArray ensures by
  // keeping them for its whole loop.
  const ArrayEntry& entry;
  std::uint32_t target;
  // dropped + kept is the mip count of the array in the cache.
  std::uint32_t dropped;
  std::uint32_t kept;
  const StagingLayout& staging;
  std::vector<unsigned char> source;
  std::vector<unsigned char> converted;
};

// Reads one layer from the cache file (BC1 made BC3 where the array is BC3) and writes its kept mips,
// row by row, into the staging slot.
void stageLayer(LayerCopy& copy, const LayerEntry& layer, UploadObjects& objects, unsigned char* slot,
                GpuArray& result) {
  // The buffer keeps its capacity between layers, so equal-sized layers allocate once.
  copy.source.resize(layer.dataSize);
  readAt(objects.file, layer.dataOffset, copy.source.data(), layer.dataSize);
  // Counts bytes as stored in the file, before any growth from BC1 to BC3.
  result.bytesRead += layer.dataSize;
  const unsigned char* data = copy.source.data();
  std::uint64_t dataSize = copy.source.size();
  // Any mismatch is treated as BC1 data for a BC3 array; no other conversion exists here. Each
  // 8-byte block becomes 16 bytes, so the data doubles.
  if (layer.format != copy.target) {
    copy.converted.resize(static_cast<std::size_t>(copy.source.size() / 8 * 16));
    bc1ToBc3(copy.source.data(), copy.source.size() / 8, copy.converted.data());
    data = copy.converted.data();
    dataSize = copy.converted.size();
  }
  const std::uint32_t size = copy.entry.size, d = copy.dropped;
  std::uint64_t offset = 0;
  // Offsets use the target format because data now holds converted blocks. For size 1024 in BC3
  // with one dropped mip, this skips 256 * 256 * 16 = 1048576 bytes.
  for (std::uint32_t mip = 0; mip < d; ++mip) offset += mipBytes(size, mip, copy.target);
  const std::uint32_t blockBytes = blockBytesOf(copy.target);
  for (std::uint32_t j = 0; j < copy.kept; ++j) {
    const std::uint64_t side = std::max<std::uint64_t>(1, size >> (d + j));
    const std::uint64_t rowBytes = (side + 3) / 4 * blockBytes;
    const std::uint64_t levelBytes = mipBytes(size, d + j, copy.target);
    // Tested before copying, so a layer with too little data for its mips throws instead of
    // reading past the buffer.
    if (offset + levelBytes > dataSize) fail("short read");
    const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& footprint = copy.staging.footprints[j];
    unsigned char* destination = slot + footprint.Offset;
    // The file packs rows tightly while the staging pitch is a multiple of 256. A BC1 level of
    // side 64 has rows of 16 * 8 = 128 bytes placed 256 apart, so a single copy of the level would
    // misplace them.
    for (UINT row = 0; row < copy.staging.rowCounts[j]; ++row) {
      std::memcpy(destination + std::uint64_t{row} * footprint.Footprint.RowPitch, data + offset + row * rowBytes,
                  static_cast<std::size_t>(rowBytes));
    }
    offset += levelBytes;
  }
}

// Records the copies of a batch's staged layers into their textures; after the last batch every
// texture goes to the shader-resource state.
void recordBatchCopies(const LayerCopy& copy, UploadObjects& objects, const GpuArray& result,
                       std::uint32_t batchFirst, std::uint32_t batchLayers) {
  for (std::uint32_t k = 0; k < batchLayers; ++k) {
    // The position in the whole list. Position 2050 lands in chunk 1, slice 2.
    const std::uint32_t p = batchFirst + k;
    for (std::uint32_t j = 0; j < copy.kept; ++j) {
      D3D12_TEXTURE_COPY_LOCATION destination{};
      destination.pResource = result.chunks[p / kChunkLayers].Get();
      destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      // Subresources are numbered mip first, then slice: with 9 kept mips, slice 2 starts at 18.
      destination.SubresourceIndex = j + (p % kChunkLayers) * copy.kept;
      D3D12_TEXTURE_COPY_LOCATION from{};
      from.pResource = objects.staging.Get();
      from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      from.PlacedFootprint = copy.staging.footprints[j];
      // Moves the shared layout to slot k, matching the address where uploadArray staged this
      // layer.
      from.PlacedFootprint.Offset += k * copy.staging.slotSize;
      objects.list->CopyTextureRegion(&destination, 0, 0, 0, &from, nullptr);
    }
  }
  // Earlier batches leave the textures as copy destinations, since later batches may still write
  // to them.
  if (batchFirst + batchLayers < result.layers) return;
  for (const ComPtr<ID3D12Resource>& chunk : result.chunks) {
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    // This state serves compute and other non-pixel shaders; sampling in a pixel shader would need
    // a further transition.
    barrier.Transition = {chunk.Get(), D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_COPY_DEST,
                          D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE};
    objects.list->ResourceBarrier(1, &barrier);
  }
}

// Runs the recorded batch, waits for it, and makes the list ready for the next one.
void submitBatch(const UploadContext& context, UploadObjects& objects, std::uint64_t batchNumber) {
  // The list must be closed before execution and remains so here; resetBatch reopens it.
  check(objects.list->Close(), "close");
  ID3D12CommandList* lists[] = {objects.list.Get()};
  context.queue->ExecuteCommandLists(1, lists);
  // Queued after the copies, so the fence reaches this number only once they have finished.
  check(context.queue->Signal(objects.fence.Get(), batchNumber), "signal");
  check(objects.fence->SetEventOnCompletion(batchNumber, objects.event), "fence event");
  platform::waitForEvent(objects.event, INFINITE);
}

void resetBatch(UploadObjects& objects) {
  // Allowed only when the GPU is done with the commands, so submitBatch must have returned. The
  // allocator is reset before the list starts recording into it again.
  check(objects.allocator->Reset(), "allocator reset");
  check(objects.list->Reset(objects.allocator.Get(), nullptr), "list reset");
}

}  // namespace texture_bc_upload_local
}  // namespace

// Tries each skip j from 0 and takes the first whose total fits; the two other exits return a skip
// without checking that it fits.
std::uint32_t mipSkipForBudget(ID3D12Device* device, const std::vector<FormatLayers>& arrays, std::uint32_t topSize,
                               std::uint64_t budget, std::uint32_t minSize) {
  const std::uint32_t m = topSize <= 1 ? 1 : texture_bc_upload_local::fullMipCount(topSize);
  if (m == 1) return 0;
  for (std::uint32_t j = 0;; ++j) {
    // This comes before the budget test: with topSize 2048 and minSize 256, j = 3 is returned even
    // if the arrays are still too large.
    if ((topSize >> j) <= minSize) return j;
    std::uint64_t sum = 0;
    for (const FormatLayers& pair : arrays) {
      for (std::uint32_t first = 0; first < pair.layers; first += texture_bc_upload_local::kChunkLayers) {
        const std::uint32_t layers = std::min(texture_bc_upload_local::kChunkLayers, pair.layers - first);
        const D3D12_RESOURCE_DESC desc = texture_bc_upload_local::arrayDesc(pair.format, topSize >> j, layers, m - j);
        const D3D12_RESOURCE_ALLOCATION_INFO info = device->GetResourceAllocationInfo(0, 1, &desc);
        // The sum sticks at the maximum instead of wrapping. The device reports UINT64_MAX for a
        // description it rejects, and a wrapped sum could look as if it fitted.
        sum = info.SizeInBytes > UINT64_MAX - sum ? UINT64_MAX : sum + info.SizeInBytes;
      }
    }
    if (sum <= budget) return j;
    // Only the last mip is left to try, so it is returned unmeasured: with 11 mips, j = 9 returns
    // 10.
    if (j + 2 >= m) return j + 1;
  }
}

GpuArray uploadArray(const UploadContext& context, const CacheFile& cache, int arrayIndex, std::uint32_t dropMips,
                     bool forceBc3, const std::optional<std::vector<std::uint32_t>>& layerList) {
  namespace local = texture_bc_upload_local;
  // Also catches the -1 that findArray gives for a missing id.
  if (arrayIndex < 0 || static_cast<std::size_t>(arrayIndex) >= cache.arrays.size()) local::fail("no such array");
  const ArrayEntry& entry = cache.arrays[static_cast<std::size_t>(arrayIndex)];
  const std::vector<LayerEntry>& layerTable = cache.layers[static_cast<std::size_t>(arrayIndex)];
  const std::vector<std::uint32_t> list = local::listedLayers(layerTable, layerList);
  GpuArray result;
  // Leaves before any GPU object is made; the code below relies on at least one layer.
  if (list.empty()) return result;
  const std::uint32_t target = local::targetFormatOf(entry, layerTable, list, forceBc3);

  // Mips to drop, keeping the top size at least 4.
  const std::uint32_t mipCount = entry.mipCount;
  // At least one mip is kept, which needs mipCount to be 1 or more. Block-compressed textures need
  // a top side that is a multiple of 4, so size 16 with 5 mips and 4 requested drops ends at d =
  // 2, top side 4.
  std::uint32_t d = std::min(mipCount - 1, dropMips);
  while (d > 0 && (entry.size >> d) < 4) --d;
  const std::uint32_t top = entry.size >> d;
  const std::uint32_t kept = mipCount - d;
  const local::TargetFormats formats = local::targetFormats(target, entry.arrayId == 1);
  const std::uint32_t layerCount = static_cast<std::uint32_t>(list.size());

  // Must be set before createArrayTextures, which reads it to split the array into chunks.
  result.layers = layerCount;
  local::createArrayTextures(context, formats.resource, top, kept, result);
  result.texture = result.chunks.front();
  result.viewFormat = formats.view;
  result.size = top;
  result.mips = kept;

  const local::StagingLayout staging = local::stagingLayoutOf(context, formats.resource, top, kept, layerCount);
  local::UploadObjects objects;
  local::openUploadObjects(context, cache.path, staging.perBatch * staging.slotSize, objects);

  local::LayerCopy copy{entry, target, d, kept, staging, {}, {}};
  std::uint64_t batchNumber = 0;
  for (std::uint32_t batchFirst = 0; batchFirst < layerCount; batchFirst += staging.perBatch) {
    const auto batchStart = platform::steadyNow();
    const std::uint32_t batchLayers = std::min(staging.perBatch, layerCount - batchFirst);
    for (std::uint32_t k = 0; k < batchLayers; ++k) {
      // The list maps the position to a cache layer, while the slot depends only on the place
      // within the batch.
      local::stageLayer(copy, layerTable[list[batchFirst + k]], objects, objects.mapped + k * staging.slotSize, result);
    }
    const auto filled = platform::steadyNow();
    result.readMs += local::msBetween(batchStart, filled);
    local::recordBatchCopies(copy, objects, result, batchFirst, batchLayers);
    // Incremented first, so the fence values are 1, 2, 3 and so on; a repeated value would end the
    // wait at once.
    local::submitBatch(context, objects, ++batchNumber);
    result.gpuMs += local::msBetween(filled, platform::steadyNow());
    // Safe only here, after the wait in submitBatch.
    local::resetBatch(objects);
  }
  return result;
}

AlbedoUpload uploadAlbedoArrays(const UploadContext& context, const CacheFile& cache, int mode,
                                std::uint32_t dropMips) {
  const int albedo = cache.findArray(1);
  if (albedo < 0) texture_bc_upload_local::fail("cache has no albedo array");
  AlbedoUpload upload;
  // Any mode other than 2 takes the BC3 path.
  if (mode == 2) {
    // Checked up front because uploadArray, given a mixed array, would choose BC3 for it instead
    // of failing.
    if (cache.countLayers(albedo, kFormatBc1) != cache.layers[static_cast<std::size_t>(albedo)].size())
      texture_bc_upload_local::fail("SingleBC1 needs an all-BC1 cache (--albedo bc1a)");
    upload.albedo = uploadArray(context, cache, albedo, dropMips, false);
  } else {
    // Forcing BC3 converts BC1 layers even when no layer is BC3, so the result has the same format
    // for any mix.
    upload.albedo = uploadArray(context, cache, albedo, dropMips, true);
  }
  return upload;
}

void writeArraySrv(ID3D12Device* device, const GpuArray& array, D3D12_CPU_DESCRIPTOR_HANDLE handle,
                   std::uint32_t chunk) {
  ID3D12Resource* texture = nullptr;
  // When there are no chunks, chunk 0 falls back to the texture member, so a record with only that
  // set still gets its view.
  if (chunk < array.chunks.size()) texture = array.chunks[chunk].Get();
  else if (chunk == 0 && array.chunks.empty()) texture = array.texture.Get();
  D3D12_SHADER_RESOURCE_VIEW_DESC view{};
  view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
  view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  if (texture) {
    // For 5000 layers, chunk 2 starts at 4096 and its view covers 904 slices.
    const std::uint64_t first = std::uint64_t{chunk} * texture_bc_upload_local::kChunkLayers;
    const std::uint32_t size =
        array.layers > first ? static_cast<std::uint32_t>(std::min<std::uint64_t>(texture_bc_upload_local::kChunkLayers, array.layers - first)) : 0;
    view.Format = array.viewFormat;
    // The first slice is 0 for every chunk, since each is a separate resource; a shader must pick
    // the chunk and use the layer number modulo 2048.
    view.Texture2DArray = {0, array.mips, 0, size, 0, 0.0f};
  } else {
    // Direct3D 12 accepts a null resource only with a full description, so a valid format and one
    // mip and slice are given. Reads through such a view return zeros.
    view.Format = DXGI_FORMAT_BC3_UNORM_SRGB;
    view.Texture2DArray = {0, 1, 0, 1, 0, 0.0f};
  }
  device->CreateShaderResourceView(texture, &view, handle);
}

}  // namespace texture_bc
