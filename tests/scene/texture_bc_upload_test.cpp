// BC texture arrays on the CPU device: the level drop that fits a budget, the uploaded blocks read
// back (mips dropped, BC1 turned into BC3, layers in list order, chunks of 2048), the views and the
// refusals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/d3d12/d3d12.h"
#include "platform/d3d12/descriptor_probe.h"
#include "platform/files.h"
#include "scene/texture_bc_upload.h"
#include "support/bc_cache_writer.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"

namespace texture_bc_upload_test {

namespace {

using Bytes = std::vector<unsigned char>;

// Each test gets a renderer of its own, writes a cache filled with the byte pattern, uploads it
// and compares the blocks read back with what fileLevel recomputes for the same array, layer and
// mip.
class BcUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    r = test_support::makeCpuRenderer();
    r->resetCommandList();
    device = r->device;
    context = {device.Get(), r->queue.Get(), 256ull << 20};
  }

  // Forces the pattern on, because fileLevel can predict no other data. A test that needs two
  // caches passes a second name, as the same name would replace the first file.
  texture_bc::CacheFile writeCache(testsupport::BcCacheSpec spec, const char* name = "materials.k3bc") {
    spec.patternedData = true;
    const std::filesystem::path path = std::filesystem::path(std::getenv("TMPDIR")) / name;
    platform::writeFileAtomically(path, testsupport::buildBcCache(spec));
    return texture_bc::readCacheFile(path);
  }

  // The bytes of one subresource (its block rows, packed) once the upload has finished.
  Bytes readBack(ID3D12Resource* texture, std::uint32_t subresource) {
    return test_support::readBack(*r, texture, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, subresource);
  }

  std::unique_ptr<Renderer> r;
  ComPtr<ID3D12Device> device;
  texture_bc::UploadContext context;
};

// The side is held at 1 and rounded up to whole blocks, so a small level still takes one block:
// size 8, mip 2 has side 2, one block, and with 8-byte blocks 8 bytes.
std::uint64_t levelBytes(std::uint32_t size, std::uint32_t mip, std::uint32_t blockBytes) {
  const std::uint64_t blocks = (std::max<std::uint64_t>(1, size >> mip) + 3) / 4;
  return blocks * blocks * blockBytes;
}

// The bytes of mip `mip` of a layer as the patterned cache stores them.
Bytes fileLevel(std::size_t array, std::size_t layer, std::uint32_t size, std::uint32_t mip, std::uint32_t blockBytes) {
  // Skips the larger levels stored before this one. For size 8 with 16-byte blocks, mip 1 starts
  // after the 4 blocks of mip 0, at byte 64.
  std::uint64_t offset = 0;
  for (std::uint32_t m = 0; m < mip; ++m) offset += levelBytes(size, m, blockBytes);
  Bytes out(static_cast<std::size_t>(levelBytes(size, mip, blockBytes)));
  // The pattern runs on from the start of the layer and does not restart at a level, so reading
  // the wrong mip shows up as different bytes.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = testsupport::bcDataByte(array, layer, offset + i);
  return out;
}

// Leaves the mip count unset, so the writer derives the full chain from the size.
testsupport::BcArraySpec arrayOf(std::uint32_t id, std::uint32_t format, std::uint32_t size,
                                 std::vector<testsupport::BcLayerSpec> layers) {
  testsupport::BcArraySpec a;
  a.id = id;
  a.format = format;
  a.size = size;
  a.layers = std::move(layers);
  return a;
}

TEST_F(BcUpload, TheBudgetForcesALevelDrop) {
  const D3D12_RESOURCE_DESC full{D3D12_RESOURCE_DIMENSION_TEXTURE2D, 0, 1024, 1024, 3, 11, DXGI_FORMAT_BC1_UNORM,
                                 {1, 0}, D3D12_TEXTURE_LAYOUT_UNKNOWN, D3D12_RESOURCE_FLAG_NONE};
  const std::uint64_t fullBytes = device->GetResourceAllocationInfo(0, 1, &full).SizeInBytes;
  const std::vector<texture_bc::FormatLayers> set{{DXGI_FORMAT_BC1_UNORM, 3}};
  // A budget of exactly the allocation size still fits; one byte less, in the next check, costs a
  // level.
  EXPECT_EQ(texture_bc::mipSkipForBudget(device.Get(), set, 1024, fullBytes, 256), 0u);
  EXPECT_EQ(texture_bc::mipSkipForBudget(device.Get(), set, 1024, fullBytes - 1, 256), 1u);
  // With a budget of 0 nothing fits, so the minimum side decides: 1024 >> 2 is 256, hence 2
  // levels.
  EXPECT_EQ(texture_bc::mipSkipForBudget(device.Get(), set, 1024, 0, 256), 2u);  // never below the minimum
  // Without a minimum the drop ends at side 1, which is 1024 >> 10. A texture of side 1, checked
  // next, has no level left to drop.
  EXPECT_EQ(texture_bc::mipSkipForBudget(device.Get(), set, 1024, 0, 0), 10u);   // at most to the last level
  EXPECT_EQ(texture_bc::mipSkipForBudget(device.Get(), set, 1, 0, 0), 0u);
  // 4097 layers are sized as three arrays of 2048, 2048 and 1 layers.
  D3D12_RESOURCE_DESC chunk = full;
  chunk.DepthOrArraySize = 2048;
  D3D12_RESOURCE_DESC rest = full;
  rest.DepthOrArraySize = 1;
  const std::uint64_t chunkedBytes = 2 * device->GetResourceAllocationInfo(0, 1, &chunk).SizeInBytes +
                                     device->GetResourceAllocationInfo(0, 1, &rest).SizeInBytes;
  const std::vector<texture_bc::FormatLayers> chunked{{DXGI_FORMAT_BC1_UNORM, 4097}};
  // The sum of the three separate allocations is the exact limit here too, so a layout that sized
  // the layers in another way could miss it by a byte or more.
  EXPECT_EQ(texture_bc::bcLayout(device.Get(), chunked, 1024, chunkedBytes, 256), 0u);
  EXPECT_EQ(texture_bc::bcLayout(device.Get(), chunked, 1024, chunkedBytes - 1, 256), 1u);
}

TEST_F(BcUpload, DroppedMipsKeepATopOfAtLeastFour) {
  const texture_bc::CacheFile cache =
      writeCache({.arrays = {arrayOf(3, texture_bc::kFormatBc5, 64, {{.format = 83}}),
                             arrayOf(4, texture_bc::kFormatBc4, 8, {{.format = 80}})}});
  // A drop of 5 would leave side 2 of 64. The upload settles for 4 levels, giving side 4 and the
  // mips 4, 2 and 1.
  const texture_bc::GpuArray a = texture_bc::uploadArray(context, cache, 0, 5, false);
  EXPECT_EQ(a.size, 4u);
  EXPECT_EQ(a.mips, 3u);
  EXPECT_EQ(a.viewFormat, DXGI_FORMAT_BC5_UNORM);
  EXPECT_EQ(a.texture->GetDesc().Width, 4u);
  // Subresource numbers count from the new top, so 0 is mip 4 of the file and 2 is mip 6.
  EXPECT_EQ(readBack(a.texture.Get(), 0), fileLevel(0, 0, 64, 4, 16));
  EXPECT_EQ(readBack(a.texture.Get(), 2), fileLevel(0, 0, 64, 6, 16));
  // The count covers the whole stored chain of 7 levels, dropped ones included: 343 blocks of 16
  // bytes, 5488 in all.
  EXPECT_EQ(a.bytesRead, testsupport::bcMipChainBytes(64, 7, 83));
  // The same request on side 8 can drop just one level before reaching 4, so the limit depends on
  // each array's own size.
  const texture_bc::GpuArray b = texture_bc::uploadArray(context, cache, 1, 5, false);
  EXPECT_EQ(b.size, 4u);
  EXPECT_EQ(b.mips, 3u);
  EXPECT_EQ(readBack(b.texture.Get(), 0), fileLevel(1, 0, 8, 1, 8));
}

TEST_F(BcUpload, Bc1LayersBecomeBc3BlocksInListOrder) {
  const texture_bc::CacheFile cache = writeCache(
      {.arrays = {arrayOf(1, 0, 8, {{.format = 71}, {.format = 77}, {.format = 71}})}});
  // A staging budget below one layer still uploads, one layer per batch.
  context.stagingBudget = 100;
  // The list picks the layers and also sets their slices: slice 0 is layer 2 (BC1), slice 1 is
  // layer 1 (BC3). One texture has one format, so the BC3 layer makes the BC1 layer change.
  const texture_bc::GpuArray a = texture_bc::uploadArray(context, cache, 0, 0, false, std::vector<std::uint32_t>{2, 1});
  EXPECT_EQ(a.layers, 2u);
  EXPECT_EQ(a.viewFormat, DXGI_FORMAT_BC3_UNORM_SRGB);
  EXPECT_EQ(a.texture->GetDesc().Format, DXGI_FORMAT_BC3_TYPELESS);
  const Bytes converted = readBack(a.texture.Get(), 0);  // slice 0 holds layer 2, a BC1 layer
  const Bytes bc1 = fileLevel(0, 2, 8, 0, 8);
  // Side 8 has 4 blocks at mip 0, so 32 bytes of BC1 become 64 bytes of BC3.
  ASSERT_EQ(converted.size(), 2 * bc1.size());
  for (std::size_t block = 0; block < bc1.size() / 8; ++block) {
    const unsigned char* out = converted.data() + 16 * block;
    // The first half of a BC3 block is alpha. Both end points at 255 and all indices 0 make every
    // texel opaque; the second half must be the BC1 block, byte for byte.
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(Bytes(out + 2, out + 8), Bytes(6, 0));
    EXPECT_EQ(Bytes(out + 8, out + 16), Bytes(bc1.begin() + 8 * block, bc1.begin() + 8 * block + 8)) << block;
  }
  // A subresource is slice times mip count plus mip. Side 8 has 4 mips, so slice 1, mip 1 is
  // number 5.
  EXPECT_EQ(readBack(a.texture.Get(), 1 * 4 + 1), fileLevel(0, 1, 8, 1, 16));  // slice 1, mip 1: layer 1 (BC3)

  // Without BC3 layers and without force the same kind of array stays BC1.
  const texture_bc::GpuArray bc1Only =
      texture_bc::uploadArray(context, cache, 0, 0, false, std::vector<std::uint32_t>{0});
  EXPECT_EQ(bc1Only.viewFormat, DXGI_FORMAT_BC1_UNORM_SRGB);
  EXPECT_EQ(readBack(bc1Only.texture.Get(), 0), fileLevel(0, 0, 8, 0, 8));
}

TEST_F(BcUpload, ChunksOf2048LayersAndTheirViews) {
  const texture_bc::CacheFile cache = writeCache(
      {.arrays = {arrayOf(2, texture_bc::kFormatBc3, 4, std::vector<testsupport::BcLayerSpec>(4097, {.format = 77}))}});
  const texture_bc::GpuArray a = texture_bc::uploadArray(context, cache, 0, 0, false);
  ASSERT_EQ(a.chunks.size(), 3u);
  EXPECT_EQ(a.chunks[0]->GetDesc().DepthOrArraySize, 2048);
  EXPECT_EQ(a.chunks[2]->GetDesc().DepthOrArraySize, 1);
  // Two full chunks hold layers 0 to 4095, so slice 0 of the third chunk is layer 4096. This
  // catches a layer index that restarts with the chunk.
  EXPECT_EQ(readBack(a.chunks[2].Get(), 0), fileLevel(0, 4096, 4, 0, 16));

  D3D12_DESCRIPTOR_HEAP_DESC heapDesc{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 4, D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  ComPtr<ID3D12DescriptorHeap> heap;
  ASSERT_EQ(device->CreateDescriptorHeap(&heapDesc, IID_PPV_ARGS(heap.ReleaseAndGetAddressOf())), S_OK);
  const UINT step = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  // The chunk number also serves as the descriptor slot, so 0 to 3 fit the heap of 4. Chunk 3 lies
  // past the last one and expects a null view with one mip and one layer, still of the array kind.
  struct Case {
    std::uint32_t chunk;
    ID3D12Resource* resource;
    DXGI_FORMAT format;
    UINT mips, arraySize;
  } cases[] = {{0, a.chunks[0].Get(), DXGI_FORMAT_BC3_UNORM, 3, 2048},
               {2, a.chunks[2].Get(), DXGI_FORMAT_BC3_UNORM, 3, 1},
               {3, nullptr, DXGI_FORMAT_BC3_UNORM_SRGB, 1, 1}};
  for (const Case& c : cases) {
    D3D12_CPU_DESCRIPTOR_HANDLE handle = heap->GetCPUDescriptorHandleForHeapStart();
    handle.ptr += c.chunk * step;
    texture_bc::writeArraySrv(device.Get(), a, handle, c.chunk);
    platform::cpu_device::ShaderResourceViewRecord view;
    ASSERT_TRUE(platform::cpu_device::readShaderResourceView(device.Get(), handle, view)) << c.chunk;
    EXPECT_EQ(view.resource, c.resource) << c.chunk;
    EXPECT_EQ(view.view.Format, c.format) << c.chunk;
    EXPECT_EQ(view.view.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2DARRAY) << c.chunk;
    EXPECT_EQ(view.view.Texture2DArray.MipLevels, c.mips) << c.chunk;
    EXPECT_EQ(view.view.Texture2DArray.ArraySize, c.arraySize) << c.chunk;
  }
}

TEST_F(BcUpload, Refusals) {
  // Array 0 mixes a flagged BC1 layer with a BC3 layer, so uploading it whole would need the
  // conversion that must be refused. The BC5 array serves the check of forceBC3.
  const texture_bc::CacheFile cache = writeCache(
      {.arrays = {arrayOf(1, 0, 4, {{.format = 71, .flags = 4}, {.format = 77}}),
                  arrayOf(3, texture_bc::kFormatBc5, 4, {{.format = 83}})}});
  const texture_bc::CacheFile noAlbedo = writeCache({.arrays = {arrayOf(3, texture_bc::kFormatBc5, 4, {{.format = 83}})}}, "other.k3bc");
  struct Case {
    const char* message;
    std::function<void()> call;
  } cases[] = {
      {"texture_bc: no such array", [&] { texture_bc::uploadArray(context, cache, 2, 0, false); }},
      {"texture_bc: no such array", [&] { texture_bc::uploadArray(context, cache, -1, 0, false); }},
      {"texture_bc: punch-through BC1 cannot be transcoded to BC3",
       [&] { texture_bc::uploadArray(context, cache, 0, 0, false); }},
      {"texture_bc: punch-through BC1 cannot be transcoded to BC3", [&] { texture_bc::uploadAlbedoArrays(context, cache, 0, 0); }},
      {"texture_bc: forceBC3 on non-colour array", [&] { texture_bc::uploadArray(context, cache, 1, 0, true); }},
      {"texture_bc: SingleBC1 needs an all-BC1 cache (--albedo bc1a)",
       [&] { texture_bc::uploadSingleBc1(context, cache, 2, 0); }},
      {"texture_bc: cache has no albedo array", [&] { texture_bc::uploadAlbedoArrays(context, noAlbedo, 0, 0); }},
  };
  // The exact text is compared, so a call refused for another reason fails too. An exception that
  // is not a runtime_error leaves the loop and fails the test.
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error, expected " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The listed layers decide: without the punch-through layer the array uploads as BC3.
  EXPECT_EQ(texture_bc::uploadArray(context, cache, 0, 0, false, std::vector<std::uint32_t>{1}).viewFormat,
            DXGI_FORMAT_BC3_UNORM_SRGB);
  // An empty list means no layers and gives no chunks, unlike leaving the argument out, which
  // takes all layers.
  EXPECT_TRUE(texture_bc::uploadArray(context, cache, 0, 0, false, std::vector<std::uint32_t>{}).chunks.empty());
}

}  // namespace

}  // namespace texture_bc_upload_test
