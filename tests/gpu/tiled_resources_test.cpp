// Tiled resources on the CPU device: the tiling of reserved arrays, tile heaps, tile mappings in queue
// order, copies and kernel views through the tiles, unmapped tiles, and the refusals of bad input.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include "compute_support.h"
#include "kernels/registers.h"
#include "kernels/trace_textures.h"

namespace tiled_resources_test {

using namespace gpu_test;

namespace {

// Drives reserved textures through ordinary D3D12 calls and judges them by the bytes and counts
// that come back. A texture and a tile heap are created apart, joined by a mapping made on the
// queue, filled from a hashed upload buffer, then read back by copy or by a small kernel that
// reports its findings in a buffer. A mapping has to be queued before the list that relies on it
// is submitted. Fault settings and counters belong to no single device, so they are cleared around
// each test; otherwise a slow queue or failing heaps would carry over into the next one.
class TiledResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::setFaults({});
    platform::cpu_device::resetCounters();
  }
  void TearDown() override { platform::cpu_device::setFaults({}); }
};

// A D3D12 tile is 64 KB whatever the format, so the format decides how many texels it covers: 128
// x 128 at 32 bits, since 128 * 128 * 4 = 65536.
constexpr UINT kTile = 65536;

D3D12_RESOURCE_DESC tiledDesc(DXGI_FORMAT format, UINT edge, std::uint16_t slices, std::uint16_t mips,
                              D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
  D3D12_RESOURCE_DESC d = d3d12::texture2DDesc(format, edge, edge, slices, mips, flags);
  // D3D12 accepts this layout for reserved textures; the default unknown layout would be refused
  // by CreateReservedResource.
  d.Layout = D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE;
  return d;
}

// The default state lets a test record its first upload without a barrier. A failed creation is
// recorded but does not stop the test, so a caller that goes on to use the pointer may want to
// assert it first.
ComPtr<ID3D12Resource> reserved(ID3D12Device* device, const D3D12_RESOURCE_DESC& desc,
                                D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_COPY_DEST) {
  ComPtr<ID3D12Resource> r;
  EXPECT_EQ(device->CreateReservedResource(&desc, state, nullptr, IID_PPV_ARGS(r.GetAddressOf())), S_OK);
  return r;
}

// A test that expects a failure passes the HRESULT it wants and gets an empty pointer back, so
// both the code and the missing heap can be checked.
ComPtr<ID3D12Heap> tileHeap(ID3D12Device* device, UINT tiles, HRESULT expected = S_OK) {
  // The tile count is widened before the multiplication because 65536 tiles already make 2^32
  // bytes, which a 32-bit product would turn into 0.
  const D3D12_HEAP_DESC d{UINT64{tiles} * kTile, heapOf(D3D12_HEAP_TYPE_DEFAULT), kTile,
                          D3D12_HEAP_FLAG_ALLOW_ONLY_NON_RT_DS_TEXTURES};
  ComPtr<ID3D12Heap> h;
  EXPECT_EQ(device->CreateHeap(&d, IID_PPV_ARGS(h.GetAddressOf())), expected);
  return h;
}

// Maps count tiles of the resource from a coordinate on (in the resource's tile order) to heap tiles
// from heapStart on; a null heap maps them to nothing.
void mapRun(ID3D12CommandQueue* queue, ID3D12Resource* r, D3D12_TILED_RESOURCE_COORDINATE at, UINT count, ID3D12Heap* heap,
            UINT heapStart) {
  // With UseBox FALSE the width, height and depth are ignored and the run continues in tile order,
  // crossing from one level or slice into the next when count is large enough.
  const D3D12_TILE_REGION_SIZE size{count, FALSE, 0, 0, 0};
  const D3D12_TILE_RANGE_FLAGS flag = heap ? D3D12_TILE_RANGE_FLAG_NONE : D3D12_TILE_RANGE_FLAG_NULL;
  // The same count serves as the size of the region and of the heap range, so the two agree by
  // construction. The call is a queue operation: it takes effect after lists submitted earlier and
  // before those submitted later.
  queue->UpdateTileMappings(r, 1, &at, &size, heap, 1, &flag, &heapStart, &count, D3D12_TILE_MAPPING_FLAG_NONE);
}

void transition(ID3D12GraphicsCommandList* list, ID3D12Resource* r, D3D12_RESOURCE_STATES before,
                D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  // The barrier covers all levels and slices at once, so they must all be in the before state when
  // it runs.
  b.Transition = {r, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
  list->ResourceBarrier(1, &b);
}

// The copyable layout of every subresource of a description.
struct Footprints {
  // Each entry gives an offset into one shared buffer and a row pitch, which D3D12 rounds up to
  // 256 bytes. Small levels therefore carry padding: a single BC1 block has 8 bytes in a 256-byte
  // row.
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> at;
  // Rows are counted in blocks for BC formats, so a BC1 level 1024 texels high has 256 rows.
  std::vector<UINT> rows;
  // The bytes of a row without its padding: 2048 for a BC1 level 1024 texels wide, from 256 blocks
  // of 8 bytes.
  std::vector<UINT64> rowBytes;
  UINT64 total = 0;
  // The count must be levels times slices to cover a whole array, for instance 11 * 2 = 22. The
  // vectors get their size in the initializer list because GetCopyableFootprints writes straight
  // into them.
  Footprints(ID3D12Device* device, const D3D12_RESOURCE_DESC& desc, UINT count) : at(count), rows(count), rowBytes(count) {
    device->GetCopyableFootprints(&desc, 0, count, 0, at.data(), rows.data(), rowBytes.data(), &total);
  }
};

// The first n bytes of a readback buffer.
std::vector<std::uint8_t> mappedBytes(ID3D12Resource* r, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  void* p = nullptr;
  EXPECT_EQ(r->Map(0, nullptr, &p), S_OK);
  // If Map fails, p stays null and the caller gets n zero bytes along with the recorded failure.
  if (p) std::memcpy(out.data(), p, n);
  r->Unmap(0, nullptr);
  return out;
}

// Copies every subresource out into a readback buffer laid out by the footprints (submits the list).
std::vector<std::uint8_t> readAll(Gpu& gpu, ID3D12Resource* texture, const Footprints& f) {
  ComPtr<ID3D12Resource> back = gpu.buffer(f.total, D3D12_HEAP_TYPE_READBACK);
  // Subresources run through all levels of slice 0, then those of slice 1, which is also the order
  // of the footprints.
  for (UINT s = 0; s < f.at.size(); ++s) {
    D3D12_TEXTURE_COPY_LOCATION to{back.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint = f.at[s];
    D3D12_TEXTURE_COPY_LOCATION from{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    from.SubresourceIndex = s;
    gpu.list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  }
  // The copies must be finished before the buffer is mapped. Whatever the caller had already
  // recorded on this list goes out in the same submission, ahead of the copies.
  gpu.submitAndWait();
  return mappedBytes(back.Get(), f.total);
}

// An upload buffer of hashed bytes (never zero) laid out by the footprints.
ComPtr<ID3D12Resource> hashedUpload(Gpu& gpu, const Footprints& f, std::vector<std::uint8_t>& bytes) {
  bytes.resize(f.total);
  std::uint32_t h = 0x9e3779b9u;
  for (std::uint8_t& b : bytes) {
    h = h * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after a few steps.
    // Setting bit 0 keeps each byte non-zero, so uploaded data cannot be mistaken for the zeros of
    // an unmapped or untouched tile.
    b = static_cast<std::uint8_t>((h >> 24) | 1u);
  }
  ComPtr<ID3D12Resource> up = gpu.buffer(f.total, D3D12_HEAP_TYPE_UPLOAD);
  void* p = nullptr;
  EXPECT_EQ(up->Map(0, nullptr, &p), S_OK);
  if (p) std::memcpy(p, bytes.data(), bytes.size());
  up->Unmap(0, nullptr);
  return up;
}

// True when every row of every subresource holds the same bytes in both layouts.
bool sameRows(const Footprints& f, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  for (std::size_t s = 0; s < f.at.size(); ++s) {
    for (UINT y = 0; y < f.rows[s]; ++y) {
      // Widening y first keeps the row offset in std::size_t for large arrays.
      const std::size_t at = f.at[s].Offset + std::size_t{y} * f.at[s].Footprint.RowPitch;
      // Just the meaningful bytes of a row are compared. The padding holds hashed bytes in the
      // upload but is not filled by a texture copy, so comparing whole buffers would report false
      // differences.
      if (std::memcmp(a.data() + at, b.data() + at, f.rowBytes[s]) != 0) return false;
    }
  }
  return true;
}

// Each case states the figures of the first slice; the rest follow from every slice taking the
// same number of tiles, so the BC1 array must have 43 * 16 = 688 in total.
TEST_F(TiledResourcesTest, TilingOfReservedArraysFollowsTheStandardShapesAndPacksSmallLevels) {
  Gpu gpu;
  struct Case {
    DXGI_FORMAT format;
    UINT edge;
    std::uint16_t slices, mips;
    D3D12_TILE_SHAPE shape;
    // In order: standard levels, packed levels, tiles for the packed ones, and the first packed
    // tile. For BC1 the last is 32 + 8 + 2 = 42, right after the tiles of levels 0 to 2.
    D3D12_PACKED_MIP_INFO packed;
    UINT tilesPerSlice;
    std::vector<D3D12_SUBRESOURCE_TILING> levels;  // of the first slice's standard levels
  };
  // A level's size in tiles is its size in texels over the tile shape. BC1 level 0 gives 2048 /
  // 512 = 4 across and 2048 / 256 = 8 down; level 3 is 256 texels wide, less than one tile, and so
  // is packed.
  const Case cases[] = {
      // BC1: 8-byte blocks in 128 x 64 block tiles; levels 0..2 tiled (32, 8, 2 tiles), levels 3..11 in one packed tile.
      {DXGI_FORMAT_BC1_UNORM, 2048, 16, 12, {512, 256, 1}, {3, 9, 1, 42}, 43, {{4, 8, 1, 0}, {2, 4, 1, 32}, {1, 2, 1, 40}}},
      // BC5: 16-byte blocks in 64 x 64 block tiles; levels 0..2 tiled (16, 4, 1), levels 3..10 packed.
      {DXGI_FORMAT_BC5_UNORM, 1024, 2048, 11, {256, 256, 1}, {3, 8, 1, 21}, 22, {{4, 4, 1, 0}, {2, 2, 1, 16}, {1, 1, 1, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const D3D12_RESOURCE_DESC desc = tiledDesc(c.format, c.edge, c.slices, c.mips);
    const ComPtr<ID3D12Resource> r = reserved(gpu.device.Get(), desc);
    ASSERT_TRUE(r);
    // The count is one more than a slice has levels, so the last entry returned describes level 0
    // of the second slice. The call also writes back how many entries it filled, which is checked
    // below.
    UINT total = 0, count = c.mips + 1;
    D3D12_PACKED_MIP_INFO packed{};
    D3D12_TILE_SHAPE shape{};
    std::vector<D3D12_SUBRESOURCE_TILING> tilings(count);
    gpu.device->GetResourceTiling(r.Get(), &total, &packed, &shape, &count, 0, tilings.data());
    EXPECT_EQ(total, c.tilesPerSlice * c.slices);
    EXPECT_EQ(std::make_tuple(shape.WidthInTexels, shape.HeightInTexels, shape.DepthInTexels),
              std::make_tuple(c.shape.WidthInTexels, c.shape.HeightInTexels, c.shape.DepthInTexels));
    EXPECT_EQ(std::make_tuple(packed.NumStandardMips, packed.NumPackedMips, packed.NumTilesForPackedMips,
                              packed.StartTileIndexInOverallResource),
              std::make_tuple(c.packed.NumStandardMips, c.packed.NumPackedMips, c.packed.NumTilesForPackedMips,
                              c.packed.StartTileIndexInOverallResource));
    ASSERT_EQ(count, c.mips + 1u);
    for (std::size_t l = 0; l < c.levels.size(); ++l) {
      EXPECT_EQ(std::make_tuple(tilings[l].WidthInTiles, tilings[l].HeightInTiles, tilings[l].DepthInTiles,
                                tilings[l].StartTileIndexInOverallResource),
                std::make_tuple(c.levels[l].WidthInTiles, c.levels[l].HeightInTiles, c.levels[l].DepthInTiles,
                                c.levels[l].StartTileIndexInOverallResource))
          << "level " << l;
    }
    // Packed levels have no tile position of their own and carry this marker instead. The index is
    // that of the first packed level, 3 in both cases.
    EXPECT_EQ(tilings[c.levels.size()].StartTileIndexInOverallResource, D3D12_PACKED_TILE);
    EXPECT_EQ(tilings[c.mips].StartTileIndexInOverallResource, c.tilesPerSlice) << "the second slice's level 0";
    // The last slice's level 0, asked for on its own.
    UINT one = 1;
    D3D12_SUBRESOURCE_TILING last{};
    // A subresource index is level + slice * levels, so the last BC1 slice starts at 12 * 15 = 180
    // and its tiles at 43 * 15 = 645. Outputs that are not wanted may be null.
    gpu.device->GetResourceTiling(r.Get(), nullptr, nullptr, nullptr, &one, UINT{c.mips} * (c.slices - 1u), &last);
    EXPECT_EQ(last.StartTileIndexInOverallResource, c.tilesPerSlice * (c.slices - 1u));
    EXPECT_EQ(gpu.device->GetResourceAllocationInfo(0, 1, &desc).SizeInBytes, UINT64{total} * kTile);
    // No memory of its own, and no heap to report.
    D3D12_HEAP_PROPERTIES props{};
    EXPECT_EQ(r->GetHeapProperties(&props, nullptr), E_INVALIDARG);
  }
  // Formats a tile cannot hold, 3-D textures, and a committed texture (no tiles).
  for (D3D12_RESOURCE_DESC bad : {tiledDesc(DXGI_FORMAT_R32G32B32_FLOAT, 256, 1, 1), tiledDesc(DXGI_FORMAT_BC1_UNORM, 256, 1, 1)}) {
    // BC1 is a format the cases above tile successfully, so turning this description into a volume
    // makes the dimension the reason for the refusal. The other description fails on its 12-byte
    // texels, which do not divide 65536 evenly.
    if (bad.Format == DXGI_FORMAT_BC1_UNORM) bad.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE3D;
    ComPtr<ID3D12Resource> r;
    EXPECT_EQ(gpu.device->CreateReservedResource(&bad, D3D12_RESOURCE_STATE_COPY_DEST, nullptr, IID_PPV_ARGS(r.GetAddressOf())),
              E_INVALIDARG);
  }
  const ComPtr<ID3D12Resource> committed = gpu.resource(textureDesc(256, 256, DXGI_FORMAT_R8G8B8A8_UNORM), D3D12_RESOURCE_STATE_COMMON);
  // Starting from a non-zero value shows that the call really writes 0 for a texture without
  // tiles.
  UINT total = 7;
  gpu.device->GetResourceTiling(committed.Get(), &total, nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(total, 0u);
}

TEST_F(TiledResourcesTest, HeapsCountAsLocalMemoryAndFailOrLowerTheTierByFaultItems) {
  ComPtr<IDXGIFactory6> factory;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.GetAddressOf())), S_OK);
  ComPtr<IDXGIAdapter3> adapter;
  ASSERT_EQ(factory->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_PPV_ARGS(adapter.GetAddressOf())), S_OK);
  Gpu gpu;
  const auto localUse = [&] {
    DXGI_QUERY_VIDEO_MEMORY_INFO info{};
    EXPECT_EQ(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &info), S_OK);
    return info.CurrentUsage;
  };
  // Usage is compared against a baseline taken after the device exists, so what the device itself
  // uses cancels out.
  const UINT64 before = localUse();
  {
    const ComPtr<ID3D12Heap> heap = tileHeap(gpu.device.Get(), 1024);
    // 1024 tiles of 64 KB are 64 MB.
    EXPECT_EQ(localUse() - before, 64ull << 20);
    EXPECT_EQ(heap->GetDesc().SizeInBytes, 64ull << 20);
    // Fully backed, this array would need 43 * 64 = 2752 tiles, or 172 MB, so charging it by
    // mistake would show clearly in the figure below.
    const ComPtr<ID3D12Resource> r = reserved(gpu.device.Get(), tiledDesc(DXGI_FORMAT_BC1_UNORM, 2048, 64, 12));
    EXPECT_EQ(localUse() - before, 64ull << 20) << "a reserved resource owns no memory";
  }
  EXPECT_EQ(localUse(), before);
  // Only default heaps for textures.
  D3D12_HEAP_DESC upload{kTile, heapOf(D3D12_HEAP_TYPE_UPLOAD), 0, D3D12_HEAP_FLAG_NONE};
  ComPtr<ID3D12Heap> none;
  EXPECT_EQ(gpu.device->CreateHeap(&upload, IID_PPV_ARGS(none.GetAddressOf())), E_INVALIDARG);

  const platform::cpu_device::Faults f = platform::cpu_device::parseFaults("tiled-tier=1, heap-fail=2");
  EXPECT_EQ(f.tiledResourcesTier, 1u);
  EXPECT_EQ(f.heapFailFrom, 2u);
  // The heaps tried earlier in this test are not meant to count towards heap-fail=2: the first
  // creation after this call is expected to succeed and the second to fail.
  platform::cpu_device::setFaults(f);
  D3D12_FEATURE_DATA_D3D12_OPTIONS options{};
  ASSERT_EQ(gpu.device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof(options)), S_OK);
  EXPECT_EQ(options.TiledResourcesTier, D3D12_TILED_RESOURCES_TIER_1);
  EXPECT_TRUE(tileHeap(gpu.device.Get(), 16));
  EXPECT_FALSE(tileHeap(gpu.device.Get(), 16, E_OUTOFMEMORY));
  EXPECT_FALSE(tileHeap(gpu.device.Get(), 16, E_OUTOFMEMORY)) << "from the second creation on";

  // Without a number, heap-fail is expected to hit the very first creation.
  platform::cpu_device::setFaults(platform::cpu_device::parseFaults("heap-fail,tiled-tier=0"));
  EXPECT_FALSE(tileHeap(gpu.device.Get(), 16, E_OUTOFMEMORY));
  ASSERT_EQ(gpu.device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof(options)), S_OK);
  EXPECT_EQ(options.TiledResourcesTier, D3D12_TILED_RESOURCES_TIER_NOT_SUPPORTED);
  const D3D12_RESOURCE_DESC d = tiledDesc(DXGI_FORMAT_BC1_UNORM, 256, 1, 1);
  ComPtr<ID3D12Resource> r;
  EXPECT_EQ(gpu.device->CreateReservedResource(&d, D3D12_RESOURCE_STATE_COPY_DEST, nullptr, IID_PPV_ARGS(r.GetAddressOf())),
            E_INVALIDARG);
  // Refused creations report through their return codes and must leave the device working.
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
}

// Compares every block of every level of the reserved array (t0 space 1, through its tiles) with the
// committed copy (t1 space 1, in place), and the sampler's bilinear values of both at hashed places.
// Writes the blocks checked, the differences and the sum of the sampled colours.
void compareKernel(const kernels::DispatchContext& ctx, kernels::GroupId) {
  const kernels::TextureArrayView tiled = ctx.textureArray(kernels::t(0, 1));
  const kernels::TextureArrayView committed = ctx.textureArray(kernels::t(1, 1));
  const auto out = ctx.buffer<std::uint32_t>(kernels::u(1));
  // Leaving early writes no results, so the exact block count expected by the test has to reveal
  // it.
  if (!tiled.tiles() || !committed.usable() || tiled.mips() != committed.mips()) return;
  std::uint32_t checked = 0, differ = 0;
  for (std::uint32_t slice = 0; slice < tiled.slices(); ++slice) {
    for (std::uint32_t mip = 0; mip < tiled.mips(); ++mip) {
      const platform::cpu_device::TiledLevel* level = tiled.tiledLevel(mip, slice);
      std::uint32_t pitch = 0;
      const unsigned char* rows = committed.level(mip, slice, pitch);
      if (!level || !rows) return;
      // Sizes are rounded up to whole blocks: a level 2 texels wide gives (2 + 3) / 4 = 1 block,
      // not 0.
      const std::uint32_t wide = (tiled.width(mip) + 3) / 4, high = (tiled.height(mip) + 3) / 4;
      for (std::uint32_t by = 0; by < high; ++by) {
        for (std::uint32_t bx = 0; bx < wide; ++bx, ++checked) {
          // The address is looked up for each block because neighbouring blocks can lie in
          // different tiles, even in different heaps. The committed copy can be walked with a
          // plain row pitch.
          const unsigned char* a = platform::cpu_device::elementAt(*tiled.tiles(), *level, bx, by);
          differ += std::memcmp(a, rows + std::uint64_t{by} * pitch + bx * 8, 8) != 0;
        }
      }
    }
  }
  kernels::trace::SamplerState s;
  float sum = 0;
  for (std::uint32_t k = 0; k < 4096; ++k) {
    // The product wraps at 32 bits and its top 24 bits are divided by 2^24, which a float holds
    // exactly, so u stays in [0, 1). The line for v does the same with 16 bits.
    const float u = static_cast<float>((k * 2654435761u) >> 8) / 16777216.0f;
    const float v = static_cast<float>((k * 40503u + 17u) & 0xffffu) / 65536.0f;
    // The level changes with each sample and the slice every 7 samples. With 11 levels and 2
    // slices the pattern repeats after 154 samples, having met each pair, so 4096 samples cover
    // them many times.
    const std::uint32_t mip = k % tiled.mips(), slice = (k / 7) % tiled.slices();
    const kernels::trace::Rgba a = kernels::trace::sampleLevel(tiled, mip, slice, u, v, s);
    const kernels::trace::Rgba b = kernels::trace::sampleLevel(committed, mip, slice, u, v, s);
    // Exact comparison is right here: equal blocks sampled at equal places go through the same
    // arithmetic.
    differ += a != b;
    // The sum proves that the samples carry colour, since two views that both returned black would
    // agree as well.
    sum += a[0] + a[1] + a[2];
  }
  out.store(0, checked);
  out.store(1, differ);
  out.store(2, std::bit_cast<std::uint32_t>(sum));
}

TEST_F(TiledResourcesTest, ABc1ArrayInTwoHeapsReadsBackTheSameBytesByCopyAndThroughAKernelView) {
  kernels::registerKernel({"test-tiled-compare", compareKernel, {1, 1, 1}, kernels::kBaseOnly});
  ComputeGpu gpu;
  // 1024 x 1024, 11 levels, 2 slices: 8 + 2 tiles for levels 0 and 1, levels 2..10 in one packed tile.
  const D3D12_RESOURCE_DESC desc = tiledDesc(DXGI_FORMAT_BC1_UNORM, 1024, 2, 11);
  const ComPtr<ID3D12Resource> array = reserved(gpu.device.Get(), desc);
  {
    const ComPtr<ID3D12Heap> a = tileHeap(gpu.device.Get(), 16), b = tileHeap(gpu.device.Get(), 16);
    // Slice 0: level 0 as one 2 x 4 box into heap a from tile 3, level 1 into heap b, the packed tail
    // (addressed at the first packed level) into tile 0 of heap a.
    const D3D12_TILED_RESOURCE_COORDINATE level0{0, 0, 0, 0};
    const D3D12_TILE_REGION_SIZE box{8, TRUE, 2, 4, 1};
    const UINT start = 3;
    // Null flags mean a plain mapping, and a null count lets the single range cover the whole
    // region, so the 8 tiles of the box land in heap tiles 3 to 10.
    gpu.queue->UpdateTileMappings(array.Get(), 1, &level0, &box, a.Get(), 1, nullptr, &start, nullptr,
                                  D3D12_TILE_MAPPING_FLAG_NONE);
    mapRun(gpu.queue.Get(), array.Get(), {0, 0, 0, 1}, 2, b.Get(), 0);
    mapRun(gpu.queue.Get(), array.Get(), {0, 0, 0, 2}, 1, a.Get(), 0);
    // Slice 1: all 11 tiles in the resource's order (both levels, then the tail) into heap b from tile 5.
    mapRun(gpu.queue.Get(), array.Get(), {0, 0, 0, 11}, 11, b.Get(), 5);
  }  // the array keeps both heaps
  const Footprints f(gpu.device.Get(), desc, 22);
  std::vector<std::uint8_t> bytes;
  const ComPtr<ID3D12Resource> upload = hashedUpload(gpu, f, bytes);
  const ComPtr<ID3D12Resource> committed = gpu.resource(textureDesc(1024, 1024, DXGI_FORMAT_BC1_UNORM, 2, 11),
                                                        D3D12_RESOURCE_STATE_COPY_DEST);
  // Both textures are filled from the same buffer, which is what allows the kernel to compare them
  // block by block.
  d3d12::copyFootprintsToTexture(gpu.list.Get(), array.Get(), upload.Get(), f.at.data(), 22);
  d3d12::copyFootprintsToTexture(gpu.list.Get(), committed.Get(), upload.Get(), f.at.data(), 22);
  // This is recorded after the upload and before readAll adds its copies, which need the array as
  // a copy source.
  transition(gpu.list.Get(), array.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
  gpu.submitAndWait();
  EXPECT_TRUE(sameRows(f, readAll(gpu, array.Get(), f), bytes));

  D3D12_SHADER_RESOURCE_VIEW_DESC v{};
  v.Format = DXGI_FORMAT_BC1_UNORM;
  v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
  v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  v.Texture2DArray = {0, 11, 0, 2, 0, 0.0f};
  gpu.device->CreateShaderResourceView(array.Get(), &v, gpu.cpuSlot(36));
  gpu.device->CreateShaderResourceView(committed.Get(), &v, gpu.cpuSlot(37));
  const ComPtr<ID3D12Resource> out = gpu.writable(16);
  transition(gpu.list.Get(), array.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  gpu.bind(gpu.pipeline("test-tiled-compare").Get());
  gpu.list->SetComputeRootDescriptorTable(27, gpu.heap->GetGPUDescriptorHandleForHeapStart());
  gpu.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
  gpu.list->Dispatch(1, 1, 1);
  gpu.submitAndWait();
  const std::vector<std::uint32_t> result = gpu.read<std::uint32_t>(out.Get(), 3);
  // One term per level, in blocks. Levels of 4, 2 and 1 texels each take one block, hence the
  // three ones; the total is 2 * 87383 = 174766.
  EXPECT_EQ(result[0], 2u * (256 * 256 + 128 * 128 + 64 * 64 + 32 * 32 + 16 * 16 + 8 * 8 + 4 * 4 + 2 * 2 + 1 + 1 + 1));
  EXPECT_EQ(result[1], 0u);
  EXPECT_GT(std::bit_cast<float>(result[2]), 100.0f) << "the samples read colours";
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
}

// Stores 0xA0000000 + the texel index into every texel of the reserved R32 texture at u0 space 3, then
// loads them back: writes the texels that read back their value and those that read zero.
void stampKernel(const kernels::DispatchContext& ctx, kernels::GroupId) {
  const kernels::Texture2D tex = ctx.texture(kernels::u(0, 3));
  const auto out = ctx.buffer<std::uint32_t>(kernels::u(1));
  for (std::uint32_t y = 0; y < tex.height(); ++y) {
    // Each value is unique and has its top bit set, so it is never zero. All stores come before
    // the first load, so two texels sharing memory would show up as lost values.
    for (std::uint32_t x = 0; x < tex.width(); ++x) tex.store<std::uint32_t>(x, y, 0xA0000000u + y * tex.width() + x);
  }
  std::uint32_t kept = 0, zero = 0;
  for (std::uint32_t y = 0; y < tex.height(); ++y) {
    for (std::uint32_t x = 0; x < tex.width(); ++x) {
      const std::uint32_t value = tex.load<std::uint32_t>(x, y);
      kept += value == 0xA0000000u + y * tex.width() + x;
      zero += value == 0;
    }
  }
  out.store(0, kept);
  out.store(1, zero);
}

// Asks for a row in place of the texture at u0 space 3.
void rowKernel(const kernels::DispatchContext& ctx, kernels::GroupId) {
  (void)ctx.texture(kernels::u(0, 3)).row<std::uint32_t>(0);
}

// Member order matters: gpu comes first because the initializers below it use its device, and desc
// precedes the texture made from it. Mapping is left to the test, so a new rig has no tiles behind
// its texture.
struct StampRig {
  ComputeGpu gpu;
  // 256 x 256 32-bit texels: 2 x 2 tiles of 128 x 128.
  D3D12_RESOURCE_DESC desc = tiledDesc(DXGI_FORMAT_R32_UINT, 256, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  ComPtr<ID3D12Resource> tex = reserved(gpu.device.Get(), desc);
  ComPtr<ID3D12Heap> heap = tileHeap(gpu.device.Get(), 4);
  ComPtr<ID3D12Resource> out = gpu.writable(16);

  StampRig() {
    kernels::registerKernel({"test-tiled-stamp", stampKernel, {1, 1, 1}, kernels::kBaseOnly});
    kernels::registerKernel({"test-tiled-row", rowKernel, {1, 1, 1}, kernels::kBaseOnly});
    D3D12_UNORDERED_ACCESS_VIEW_DESC u{};
    u.Format = DXGI_FORMAT_R32_UINT;
    u.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    gpu.device->CreateUnorderedAccessView(tex.Get(), nullptr, &u, gpu.cpuSlot(16 + 16507));  // u0 space 3 of table B
  }
  void dispatch(const std::string& kernel) {
    gpu.bind(gpu.pipeline(kernel).Get());
    gpu.list->SetComputeRootDescriptorTable(27, gpu.heap->GetGPUDescriptorHandleForHeapStart());
    gpu.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
    gpu.list->Dispatch(1, 1, 1);
    gpu.submitAndWait();
  }
  std::vector<std::uint32_t> texels() {
    const Footprints f(gpu.device.Get(), desc, 1);
    std::vector<std::uint32_t> t(256 * 256);
    // A row is 256 * 4 = 1024 bytes, already a multiple of the 256-byte pitch alignment, so the
    // rows lie without padding and one copy suffices. The temporary vector lives until the
    // statement ends.
    std::memcpy(t.data(), readAll(gpu, tex.Get(), f).data(), t.size() * 4);
    return t;
  }
};

// Takes a texel index in rows of 256. The first index in the quarter is 128 * 256 + 128 = 32896.
bool lowerRight(std::size_t i) { return (i % 256) >= 128 && (i / 256) >= 128; }

TEST_F(TiledResourcesTest, NullMappedTilesReadZerosAndDropWritesInCopiesAndKernelViews) {
  StampRig rig;
  // Tiles 0..2 into the heap, tile 3 (the lower right quarter) to nothing, in one call of two ranges.
  const D3D12_TILED_RESOURCE_COORDINATE at{0, 0, 0, 0};
  // A box is walked across first, then down, so its fourth tile is the one at x 1, y 1. The ranges
  // of 3 and 1 tiles add up to the 4 of the box, and the heap start of the null range is ignored.
  const D3D12_TILE_REGION_SIZE box{4, TRUE, 2, 2, 1};
  const D3D12_TILE_RANGE_FLAGS flags[] = {D3D12_TILE_RANGE_FLAG_NONE, D3D12_TILE_RANGE_FLAG_NULL};
  const UINT starts[] = {0, 0}, counts[] = {3, 1};
  rig.gpu.queue->UpdateTileMappings(rig.tex.Get(), 1, &at, &box, rig.heap.Get(), 2, flags, starts, counts,
                                    D3D12_TILE_MAPPING_FLAG_NONE);

  // By copy.
  const Footprints f(rig.gpu.device.Get(), rig.desc, 1);
  std::vector<std::uint8_t> bytes;
  const ComPtr<ID3D12Resource> upload = hashedUpload(rig.gpu, f, bytes);
  d3d12::copyFootprintsToTexture(rig.gpu.list.Get(), rig.tex.Get(), upload.Get(), f.at.data(), 1);
  rig.gpu.submitAndWait();
  std::vector<std::uint32_t> sent(256 * 256);
  std::memcpy(sent.data(), bytes.data(), sent.size() * 4);
  std::vector<std::uint32_t> texels = rig.texels();
  std::size_t wrong = 0;
  // Uploaded texels are never zero, so a zero in the lower right quarter can only mean that the
  // write was dropped.
  for (std::size_t i = 0; i < texels.size(); ++i) wrong += texels[i] != (lowerRight(i) ? 0u : sent[i]);
  EXPECT_EQ(wrong, 0u);

  // Through a kernel's texture view.
  rig.dispatch("test-tiled-stamp");
  const std::vector<std::uint32_t> counts2 = rig.gpu.read<std::uint32_t>(rig.out.Get(), 2);
  // Three mapped tiles keep their 49152 texels, and the 16384 of the unmapped one load as zero.
  EXPECT_EQ(counts2[0], 3u * 128 * 128);
  EXPECT_EQ(counts2[1], 128u * 128);
  texels = rig.texels();
  wrong = 0;
  for (std::size_t i = 0; i < texels.size(); ++i) wrong += texels[i] != (lowerRight(i) ? 0u : 0xA0000000u + i);
  EXPECT_EQ(wrong, 0u);

  // The dropped writes landed nowhere: the last heap tile, mapped now, still holds zeros.
  mapRun(rig.gpu.queue.Get(), rig.tex.Get(), {1, 1, 0, 0}, 1, rig.heap.Get(), 3);
  texels = rig.texels();
  wrong = 0;
  for (std::size_t i = 0; i < texels.size(); ++i) wrong += lowerRight(i) && texels[i] != 0;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(rig.gpu.device->GetDeviceRemovedReason(), S_OK);

  // The rows of a reserved texture do not lie in one place.
  rig.dispatch("test-tiled-row");
  EXPECT_EQ(rig.gpu.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
}

TEST_F(TiledResourcesTest, MappingsTakeEffectInQueueOrderBetweenLists) {
  // Lists start late, so every call below is made before the first list runs.
  platform::cpu_device::Faults slow;
  slow.slowQueueMs = 20;
  platform::cpu_device::setFaults(slow);
  Gpu gpu;
  // One tile: 128 x 128 32-bit texels.
  const D3D12_RESOURCE_DESC desc = tiledDesc(DXGI_FORMAT_R32_UINT, 128, 1, 1);
  const ComPtr<ID3D12Resource> tex = reserved(gpu.device.Get(), desc);
  const ComPtr<ID3D12Heap> heap = tileHeap(gpu.device.Get(), 2);
  const Footprints f(gpu.device.Get(), desc, 1);
  std::vector<std::uint8_t> bytes;
  const ComPtr<ID3D12Resource> upload = hashedUpload(gpu, f, bytes);
  ComPtr<ID3D12Resource> first = gpu.buffer(f.total, D3D12_HEAP_TYPE_READBACK), second = gpu.buffer(f.total, D3D12_HEAP_TYPE_READBACK);
  // Each list has its own allocator, since an allocator can serve just one recording list at a
  // time and all three are open together.
  std::vector<ComPtr<ID3D12CommandAllocator>> allocators(3);
  std::vector<ComPtr<ID3D12GraphicsCommandList>> lists(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(gpu.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocators[i].GetAddressOf())), S_OK);
    ASSERT_EQ(gpu.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocators[i].Get(), nullptr,
                                            IID_PPV_ARGS(lists[i].GetAddressOf())),
              S_OK);
  }
  d3d12::copyFootprintsToTexture(lists[0].Get(), tex.Get(), upload.Get(), f.at.data(), 1);
  for (int i = 1; i < 3; ++i) {
    D3D12_TEXTURE_COPY_LOCATION to{(i == 1 ? first : second).Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint = f.at[0];
    D3D12_TEXTURE_COPY_LOCATION from{tex.Get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    lists[i]->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  }
  const auto execute = [&](int i) {
    // A failed ASSERT here leaves the lambda alone; the test itself carries on.
    ASSERT_EQ(lists[i]->Close(), S_OK);
    ID3D12CommandList* l[] = {lists[i].Get()};
    gpu.queue->ExecuteCommandLists(1, l);
  };
  mapRun(gpu.queue.Get(), tex.Get(), {0, 0, 0, 0}, 1, heap.Get(), 0);
  execute(0);  // fills heap tile 0
  // If mappings applied at the moment of the call, the last one would hold for all three lists and
  // the first readback would contain the uploaded bytes instead of zeros.
  mapRun(gpu.queue.Get(), tex.Get(), {0, 0, 0, 0}, 1, heap.Get(), 1);
  execute(1);  // reads heap tile 1: zeros
  mapRun(gpu.queue.Get(), tex.Get(), {0, 0, 0, 0}, 1, heap.Get(), 0);
  execute(2);  // reads heap tile 0 again
  ASSERT_EQ(gpu.queue->Signal(gpu.fence.Get(), 1), S_OK);
  // With a null event this call blocks until the fence reaches 1, so both readback buffers are
  // complete before they are mapped.
  ASSERT_EQ(gpu.fence->SetEventOnCompletion(1, nullptr), S_OK);
  EXPECT_TRUE(sameRows(f, mappedBytes(first.Get(), f.total), std::vector<std::uint8_t>(f.total, 0)));
  EXPECT_TRUE(sameRows(f, mappedBytes(second.Get(), f.total), bytes));
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
}

TEST_F(TiledResourcesTest, MappingsOutsideTheResourceOrTheHeapOrToAReleasedHeapRemoveTheDevice) {
  // 1024 x 1024 BC1, 11 levels, one slice: level 0 is 2 x 4 tiles, level 1 is 1 x 2, then one packed tile (11 tiles).
  const D3D12_RESOURCE_DESC desc = tiledDesc(DXGI_FORMAT_BC1_UNORM, 1024, 1, 11);
  struct Case {
    const char* what;
    std::function<void(ID3D12CommandQueue*, ID3D12Resource*, ID3D12Heap*)> call;
  };
  // The valid case touches both limits: tile (1, 3) is index 1 + 3 * 2 = 7, the last of level 0,
  // so 3 tiles run on through level 1, and heap tiles 13 to 15 are the last of 16. Starting at 13
  // with 4 tiles is one too many.
  const Case cases[] = {
      {"nothing wrong", [](auto* q, auto* r, auto* h) { mapRun(q, r, {1, 3, 0, 0}, 3, h, 13); }},
      {"a tile beyond the level's width", [](auto* q, auto* r, auto* h) { mapRun(q, r, {2, 0, 0, 0}, 1, h, 0); }},
      {"tiles past the resource's end", [](auto* q, auto* r, auto* h) { mapRun(q, r, {0, 0, 0, 2}, 2, h, 0); }},
      {"a packed level other than the first", [](auto* q, auto* r, auto* h) { mapRun(q, r, {0, 0, 0, 3}, 1, h, 0); }},
      {"heap tiles past the heap's end", [](auto* q, auto* r, auto* h) { mapRun(q, r, {0, 0, 0, 0}, 4, h, 13); }},
      {"a box larger than the level",
       [](auto* q, auto* r, auto* h) {
         const D3D12_TILED_RESOURCE_COORDINATE at{0, 0, 0, 1};
         // Level 1 is 1 x 2 tiles, so the 2 x 2 box sticks out sideways although its tile count of
         // 4 matches its own measures.
         const D3D12_TILE_REGION_SIZE box{4, TRUE, 2, 2, 1};
         const UINT start = 0;
         q->UpdateTileMappings(r, 1, &at, &box, h, 1, nullptr, &start, nullptr, D3D12_TILE_MAPPING_FLAG_NONE);
       }},
      {"ranges of fewer tiles than the regions",
       [](auto* q, auto* r, auto* h) {
         const D3D12_TILED_RESOURCE_COORDINATE at{0, 0, 0, 0};
         const D3D12_TILE_REGION_SIZE size{4, FALSE, 0, 0, 0};
         const UINT start = 0, count = 3;
         q->UpdateTileMappings(r, 1, &at, &size, h, 1, nullptr, &start, &count, D3D12_TILE_MAPPING_FLAG_NONE);
       }},
      {"a heap already released",
       [](auto* q, auto* r, auto* h) {
         ID3D12Heap* gone = nullptr;
         {
           ComPtr<ID3D12Device> device;
           // The other heap is made on the same device, so its release is what sets this case
           // apart from a valid mapping. Its one reference ends at the closing brace, and gone
           // keeps just the address.
           h->GetDevice(IID_PPV_ARGS(device.GetAddressOf()));
           const ComPtr<ID3D12Heap> other = tileHeap(device.Get(), 1);
           gone = other.Get();
         }
         mapRun(q, r, {0, 0, 0, 0}, 1, gone, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count runs on across devices, so each case looks at the increase.
    const std::uint64_t faultsBefore = platform::cpu_device::removalFaultCount();
    {
      // Each case gets a device of its own, because a removed device would spoil the cases after
      // it.
      Gpu gpu;
      const ComPtr<ID3D12Resource> r = reserved(gpu.device.Get(), desc);
      const ComPtr<ID3D12Heap> heap = tileHeap(gpu.device.Get(), 16);
      c.call(gpu.queue.Get(), r.Get(), heap.Get());
      // UpdateTileMappings returns nothing and acts on the queue, so the queue has to be drained
      // before the removal reason means anything.
      gpu.submitAndWait();
      const bool fine = std::string(c.what) == "nothing wrong";
      EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), fine ? S_OK : DXGI_ERROR_DEVICE_REMOVED);
      EXPECT_EQ(platform::cpu_device::removalFaultCount() - faultsBefore, fine ? 0u : 1u);
    }
  }
}

}  // namespace

}  // namespace tiled_resources_test
