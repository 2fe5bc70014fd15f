// The CPU device: copies through upload, default and readback heaps; footprints and allocation sizes;
// barrier-state findings; faults; fences, events and queues; adapters and features.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>

#include "gpu_test_support.h"
#include "platform/environment.h"

namespace cpu_device_test {

using namespace gpu_test;
using platform::cpu_device::Faults;

namespace {

// Faults, the adapter list and the counters are reached through free functions and outlive a
// single test, so one test could otherwise change the result of the next. Tests that need faults
// or special adapters set them in their own body before they create a device. Environment
// variables are not covered here: a test that sets one has to remove it itself.
class CpuDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::setFaults({});
    platform::cpu_device::restoreAdapters();
    platform::cpu_device::resetCounters();
  }
  // Faults are cleared here as well as in SetUp, so that they also do not reach a test that does
  // not use this fixture. Adapters and counters are reset only by the next SetUp.
  void TearDown() override { platform::cpu_device::setFaults({}); }
};

// Byte i is seed + 7 * i, cut to 8 bits: seed 3 gives 3, 10, 17 and so on. As 7 is odd, the
// sequence takes 256 bytes to repeat, so data that lands at a wrong offset does not compare equal
// unless the shift is a multiple of 256.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// The caller makes sure that offset + n fits in the buffer. ASSERT_EQ needs a function that
// returns void, and on failure it leaves only this helper; the calling test goes on with its next
// line.
void writeBuffer(ID3D12Resource* r, const void* data, std::size_t n, std::size_t offset = 0) {
  void* p = nullptr;
  ASSERT_EQ(r->Map(0, nullptr, &p), S_OK);
  std::memcpy(static_cast<char*>(p) + offset, data, n);
  r->Unmap(0, nullptr);
}

// Returns a copy, so the bytes stay valid after Unmap. Call it only after the list that writes the
// buffer has finished, which submitAndWait takes care of in these tests. The check is EXPECT_EQ
// because ASSERT_EQ cannot be used in a function that returns a value.
std::vector<std::uint8_t> readBuffer(ID3D12Resource* r, std::size_t n, std::size_t offset = 0) {
  void* p = nullptr;
  EXPECT_EQ(r->Map(0, nullptr, &p), S_OK);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(p) + offset, static_cast<std::uint8_t*>(p) + offset + n);
  r->Unmap(0, nullptr);
  return out;
}

// Only records the barrier. The claimed before state is compared with the tracked one when the
// list runs, so findings are read after submitAndWait. By default one barrier covers every mip and
// array slice of the resource.
void transition(ID3D12GraphicsCommandList* list, ID3D12Resource* r, D3D12_RESOURCE_STATES before,
                D3D12_RESOURCE_STATES after, UINT subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Transition = {r, subresource, before, after};
  list->ResourceBarrier(1, &b);
}

// Sends the data through all three heap types: upload to default, then default to readback, with a
// state change of the middle buffer between the two copies.
TEST_F(CpuDeviceTest, BufferUploadCopyReadbackRoundTrip) {
  Gpu gpu;
  const std::size_t n = 100000;
  auto upload = gpu.buffer(n, D3D12_HEAP_TYPE_UPLOAD);
  auto target = gpu.buffer(n, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_DEST);
  auto readback = gpu.buffer(n, D3D12_HEAP_TYPE_READBACK);
  const auto data = pattern(n, 3);
  writeBuffer(upload.Get(), data.data(), n);
  gpu.list->CopyBufferRegion(target.Get(), 0, upload.Get(), 0, n);
  transition(gpu.list.Get(), target.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
  // The destination starts at 10 and the length is n - 10, so the copy ends exactly at byte
  // 100000, the last one allowed. The different offsets show that source and destination are
  // addressed separately.
  gpu.list->CopyBufferRegion(readback.Get(), 10, target.Get(), 0, n - 10);
  gpu.submitAndWait();
  const auto back = readBuffer(readback.Get(), n - 10, 10);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
  // The target was created in COPY_DEST and the barrier claims the same, so a run with correct
  // states has to leave the counter at zero.
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
}

TEST_F(CpuDeviceTest, TextureArrayWithMipsRoundTripsThroughFootprints) {
  Gpu gpu;
  // Two array slices with three mips each give six subresources, numbered mip + slice * 3. The
  // mips measure 37x19, 18x9 and 9x4 texels, odd sizes whose rows do not fill the row pitch.
  const D3D12_RESOURCE_DESC desc = textureDesc(37, 19, DXGI_FORMAT_R16G16B16A16_FLOAT, 2, 3);
  const UINT subresources = 6;
  std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> layouts(subresources);
  std::vector<UINT> rows(subresources);
  std::vector<UINT64> rowSizes(subresources);
  UINT64 total = 0;
  // One query lays out all six subresources in a single buffer. The same layouts and total serve
  // the upload and the readback buffer, so a given byte has the same offset in both and they can
  // be compared directly.
  gpu.device->GetCopyableFootprints(&desc, 0, subresources, 0, layouts.data(), rows.data(), rowSizes.data(), &total);
  auto upload = gpu.buffer(total, D3D12_HEAP_TYPE_UPLOAD);
  auto readback = gpu.buffer(total, D3D12_HEAP_TYPE_READBACK);
  const auto data = pattern(total, 11);
  writeBuffer(upload.Get(), data.data(), total);

  ComPtr<ID3D12Resource> texture = gpu.resource(desc, D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_TRUE(texture);
  for (UINT s = 0; s < subresources; ++s) {
    D3D12_TEXTURE_COPY_LOCATION to{}, from{};
    to.pResource = texture.Get();
    to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    to.SubresourceIndex = s;
    from.pResource = upload.Get();
    from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    from.PlacedFootprint = layouts[s];
    // A null source box means the whole footprint is copied to the texel position given by the
    // three zeros.
    gpu.list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  }
  // One barrier moves all six subresources, because transition defaults to all of them. It has to
  // stand between the two loops, as the second loop reads what the first wrote.
  transition(gpu.list.Get(), texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
  for (UINT s = 0; s < subresources; ++s) {
    D3D12_TEXTURE_COPY_LOCATION to{}, from{};
    to.pResource = readback.Get();
    to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    to.PlacedFootprint = layouts[s];
    from.pResource = texture.Get();
    from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    from.SubresourceIndex = s;
    gpu.list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  }
  gpu.submitAndWait();
  ASSERT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
  const auto back = readBuffer(readback.Get(), total);
  // Every row of every subresource came back; the pitch padding is not part of the texture.
  for (UINT s = 0; s < subresources; ++s) {
    for (UINT r = 0; r < rows[s]; ++r) {
      // Rows start RowPitch apart but hold only rowSizes[s] bytes. In mip 0 a row has 37 * 8 = 296
      // bytes and the pitch is 512, so row 2 starts at 1024 and the comparison stops at 1320.
      const std::size_t at = layouts[s].Offset + static_cast<std::size_t>(r) * layouts[s].Footprint.RowPitch;
      EXPECT_EQ(0, std::memcmp(back.data() + at, data.data() + at, rowSizes[s])) << "subresource " << s << " row " << r;
    }
  }
  EXPECT_EQ(texture->GetDesc().MipLevels, 3);
  // Textures have no GPU virtual address, so the call gives 0; buffers get a real one, as
  // MapIsOnlyForCpuVisibleBuffers checks.
  EXPECT_EQ(texture->GetGPUVirtualAddress(), 0u);
}

// BC1 stores 4x4 texels in 8 bytes, so the 8x8 texture has two rows of two blocks. Positions and
// boxes are still given in texels and have to be turned into blocks by the copy.
TEST_F(CpuDeviceTest, BlockCompressedRegionsCopyByBlocks) {
  LogCapture log;
  Gpu gpu;
  const D3D12_RESOURCE_DESC desc = textureDesc(8, 8, DXGI_FORMAT_BC1_UNORM);
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT layout{};
  UINT64 total = 0;
  gpu.device->GetCopyableFootprints(&desc, 0, 1, 0, &layout, nullptr, nullptr, &total);
  // The offsets below use 256 as a literal for the second block row, so the test stops here if the
  // pitch is anything else.
  ASSERT_EQ(layout.Footprint.RowPitch, 256u);
  auto upload = gpu.buffer(total, D3D12_HEAP_TYPE_UPLOAD);
  auto readback = gpu.buffer(total, D3D12_HEAP_TYPE_READBACK);
  const auto data = pattern(total, 1);
  writeBuffer(upload.Get(), data.data(), total);
  ComPtr<ID3D12Resource> texture = gpu.resource(desc, D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_TRUE(texture);
  D3D12_TEXTURE_COPY_LOCATION tex{}, buf{};
  tex.pResource = texture.Get();
  tex.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  tex.SubresourceIndex = 0;
  buf.pResource = upload.Get();
  buf.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  buf.PlacedFootprint = layout;
  // The lower-right block only: it lands at block (1, 1).
  const D3D12_BOX lowerRight{4, 4, 0, 8, 8, 1};
  // Texel 4 is the start of block 1 in both directions. In the buffer that block begins at one row
  // pitch plus one block, 256 + 8 = 264.
  gpu.list->CopyTextureRegion(&tex, 4, 4, 0, &buf, &lowerRight);
  transition(gpu.list.Get(), texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
  buf.pResource = readback.Get();
  gpu.list->CopyTextureRegion(&buf, 0, 0, 0, &tex, nullptr);
  gpu.submitAndWait();
  ASSERT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
  const auto back = readBuffer(readback.Get(), total);
  EXPECT_EQ(0, std::memcmp(back.data() + 256 + 8, data.data() + 256 + 8, 8));  // block (1, 1)
  // Bytes 0 to 15 are the upper two blocks. Nothing was copied there, so they have to read as the
  // zeros a new texture starts with, while the upload pattern at this place is 1, 8, 15 and so on.
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + 16), std::vector<std::uint8_t>(16, 0));

  // A box that is not on block boundaries is a fault of the recording.
  gpu.list->CopyTextureRegion(&tex, 2, 0, 0, &buf, nullptr);
  gpu.submitAndWait();
  // The bad copy does not fail while it is recorded, since CopyTextureRegion returns nothing. It
  // shows only after the list was submitted, as a removed device.
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
}

// One expected answer of GetCopyableFootprints. All fields except offset hold for the subresource
// queried alone; offset is where it lies when the query starts at subresource 0.
struct FootprintCase {
  const char* what;
  D3D12_RESOURCE_DESC desc;
  UINT subresource;
  UINT64 offset, rowPitch;
  // Counts rows as they lie in memory. For block-compressed formats that is rows of blocks: a BC3
  // texture 8 texels high has 2.
  UINT rows;
  // Bytes of data in one row, without the padding up to rowPitch.
  UINT64 rowSize;
  // In texels, rounded up to whole blocks: the 2x2 mip of a BC1 texture is reported as 4x4.
  UINT width, height;
};

TEST_F(CpuDeviceTest, FootprintsFollowThePitchAndPlacementRules) {
  Gpu gpu;
  // Offsets come from the end of the previous subresource, rounded up to 512. For the second r8
  // mip, mip 0 has five rows of 300 bytes at pitch 512, so it ends at 4 * 512 + 300 = 2348 and mip
  // 1 starts at 2560. For BC1, mip 0 ends at 272 and mip 1 at 512 + 8 = 520, so mip 2 starts at
  // 1024.
  const FootprintCase cases[] = {
      {"rgba8 row of 400 bytes pads to 512", textureDesc(100, 3, DXGI_FORMAT_R8G8B8A8_UNORM), 0, 0, 512, 3, 400, 100, 3},
      {"rgba8 row of exactly 256 bytes", textureDesc(64, 2, DXGI_FORMAT_R8G8B8A8_UNORM), 0, 0, 256, 2, 256, 64, 2},
      {"rgb32 float 3 texels", textureDesc(3, 1, DXGI_FORMAT_R32G32B32_FLOAT), 0, 0, 256, 1, 36, 3, 1},
      {"r8 second mip", textureDesc(300, 5, DXGI_FORMAT_R8_UNORM, 1, 2), 1, 2560, 256, 2, 150, 150, 2},
      {"bc1 mip 2x2 rounds to one block", textureDesc(8, 8, DXGI_FORMAT_BC1_UNORM, 1, 3), 2, 1024, 256, 1, 8, 4, 4},
      {"bc3 blocks of 16 bytes", textureDesc(64, 8, DXGI_FORMAT_BC3_UNORM), 0, 0, 256, 2, 256, 64, 8},
      {"array slice 1 starts 512-aligned", textureDesc(10, 10, DXGI_FORMAT_R32_FLOAT, 2), 1, 2560, 256, 10, 40, 10, 10},
      {"buffer", bufferDesc(1000), 0, 0, 1024, 1, 1000, 1000, 1},
  };
  for (const FootprintCase& c : cases) {
    SCOPED_TRACE(c.what);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    UINT rows = 0;
    UINT64 rowSize = 0, total = 0;
    gpu.device->GetCopyableFootprints(&c.desc, c.subresource, 1, 0, &fp, &rows, &rowSize, &total);
    // Asked alone, a subresource starts at the base offset.
    EXPECT_EQ(fp.Offset, 0u);
    EXPECT_EQ(fp.Footprint.RowPitch, c.rowPitch);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(rowSize, c.rowSize);
    EXPECT_EQ(fp.Footprint.Width, c.width);
    EXPECT_EQ(fp.Footprint.Height, c.height);
    // The last row counts without its padding. The first case gives 512 * 2 + 400 = 1424 bytes,
    // not 1536.
    EXPECT_EQ(total, c.desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER ? c.desc.Width
                                                                            : c.rowPitch * (c.rows - 1) + c.rowSize);
    // Asked from the first subresource on, it lies at its placed offset.
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> all(c.subresource + 1);
    // The row counts, row sizes and total are optional outputs and may be null, which this call
    // relies on.
    gpu.device->GetCopyableFootprints(&c.desc, 0, c.subresource + 1, 0, all.data(), nullptr, nullptr, nullptr);
    EXPECT_EQ(all[c.subresource].Offset, c.offset);
    EXPECT_EQ(all[c.subresource].Offset % D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT, 0u);
  }
}

TEST_F(CpuDeviceTest, FootprintsOfAnInvalidRangeAreAllOnes) {
  Gpu gpu;
  const D3D12_RESOURCE_DESC desc = textureDesc(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, 1, 2);
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp[2]{};
  UINT64 total = 0;
  // The texture has subresources 0 and 1, while the call asks for 1 and 2. Subresource 1 would be
  // valid alone, but a range that runs over the end spoils the answer for all of it, so its entry,
  // fp[0], is filled with ones too.
  gpu.device->GetCopyableFootprints(&desc, 1, 2, 0, fp, nullptr, nullptr, &total);
  EXPECT_EQ(total, UINT64_MAX);
  EXPECT_EQ(fp[0].Offset, UINT64_MAX);
}

// Sizes are rounded up to the alignment: 65537 bytes take two units of 65536. The 256x256 texture
// needs 256 * 256 * 4 = 262144 bytes, which is exactly four units, so nothing is added.
TEST_F(CpuDeviceTest, AllocationSizesUseTheResourceAlignments) {
  Gpu gpu;
  struct Case {
    const char* what;
    D3D12_RESOURCE_DESC desc;
    UINT64 size, alignment;
  } cases[] = {
      {"one-byte buffer takes 64 KiB", bufferDesc(1), 65536, 65536},
      {"buffer of 64 KiB + 1", bufferDesc(65537), 131072, 65536},
      {"texture rounds to 64 KiB", textureDesc(256, 256, DXGI_FORMAT_R8G8B8A8_UNORM), 262144, 65536},
      {"invalid buffer height", [] {
         auto d = bufferDesc(16);
         // A buffer has to have height 1. For an invalid description the size becomes UINT64_MAX,
         // so callers must test for that value before they use the size, while the alignment still
         // reads 65536.
         d.Height = 2;
         return d;
       }(),
       UINT64_MAX, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const D3D12_RESOURCE_ALLOCATION_INFO info = gpu.device->GetResourceAllocationInfo(0, 1, &c.desc);
    EXPECT_EQ(info.SizeInBytes, c.size);
    EXPECT_EQ(info.Alignment, c.alignment);
  }
  D3D12_RESOURCE_DESC small = textureDesc(16, 16, DXGI_FORMAT_R8G8B8A8_UNORM);
  // Asking for the small alignment changes the unit to 4 KiB. The texture holds 16 * 16 * 4 = 1024
  // bytes and is rounded up to one such unit instead of a full 64 KiB.
  small.Alignment = D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT;
  const D3D12_RESOURCE_ALLOCATION_INFO info = gpu.device->GetResourceAllocationInfo(0, 1, &small);
  EXPECT_EQ(info.Alignment, 4096u);
  EXPECT_EQ(info.SizeInBytes, 4096u);
}

// Every case breaks a single rule, so a refusal can be traced to that rule. Upload heaps take only
// GENERIC_READ as the initial state, and readback heaps COPY_DEST. A 4x4 texture has three mips,
// 4, 2 and 1 texels wide, so asking for four is one too many.
TEST_F(CpuDeviceTest, CreationRefusesWhatTheRealDeviceRefuses) {
  Gpu gpu;
  struct Case {
    const char* what;
    D3D12_HEAP_TYPE heap;
    D3D12_RESOURCE_DESC desc;
    D3D12_RESOURCE_STATES state;
  } cases[] = {
      {"upload heap with unordered access", D3D12_HEAP_TYPE_UPLOAD,
       bufferDesc(256, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS), D3D12_RESOURCE_STATE_GENERIC_READ},
      {"upload heap in copy-dest state", D3D12_HEAP_TYPE_UPLOAD, bufferDesc(256), D3D12_RESOURCE_STATE_COPY_DEST},
      {"readback heap in generic-read state", D3D12_HEAP_TYPE_READBACK, bufferDesc(256), D3D12_RESOURCE_STATE_GENERIC_READ},
      {"texture in an upload heap", D3D12_HEAP_TYPE_UPLOAD, textureDesc(4, 4, DXGI_FORMAT_R8_UNORM),
       D3D12_RESOURCE_STATE_GENERIC_READ},
      {"empty buffer", D3D12_HEAP_TYPE_DEFAULT, bufferDesc(0), D3D12_RESOURCE_STATE_COMMON},
      {"block-compressed texture of 6 texels", D3D12_HEAP_TYPE_DEFAULT, textureDesc(6, 8, DXGI_FORMAT_BC1_UNORM),
       D3D12_RESOURCE_STATE_COMMON},
      {"too many mips", D3D12_HEAP_TYPE_DEFAULT, textureDesc(4, 4, DXGI_FORMAT_R8_UNORM, 1, 4), D3D12_RESOURCE_STATE_COMMON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that it starts null for each case; the check below then shows
    // that a refused creation hands out no object.
    ComPtr<ID3D12Resource> r;
    const D3D12_HEAP_PROPERTIES heap = heapOf(c.heap);
    EXPECT_EQ(gpu.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &c.desc, c.state, nullptr,
                                                  IID_PPV_ARGS(r.ReleaseAndGetAddressOf())),
              E_INVALIDARG);
    EXPECT_FALSE(r);
  }
}

TEST_F(CpuDeviceTest, MapIsOnlyForCpuVisibleBuffers) {
  Gpu gpu;
  auto local = gpu.buffer(256, D3D12_HEAP_TYPE_DEFAULT);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(local->Map(0, nullptr, &p), E_INVALIDARG);
  auto upload = gpu.buffer(256, D3D12_HEAP_TYPE_UPLOAD);
  // A buffer has one subresource, number 0, so index 1 is refused even in a heap the CPU can see.
  EXPECT_EQ(upload->Map(1, nullptr, &p), E_INVALIDARG);
  ASSERT_EQ(upload->Map(0, nullptr, &p), S_OK);
  EXPECT_NE(p, nullptr);
  upload->Unmap(0, nullptr);
  EXPECT_NE(upload->GetGPUVirtualAddress(), 0u);
  // Two live buffers must not share an address, whatever heaps they are in.
  EXPECT_NE(upload->GetGPUVirtualAddress(), local->GetGPUVirtualAddress());
}

// A wrong before state is a finding, not a fault: it is counted and logged, but the list runs on
// and the device stays. An out-of-range copy, in contrast, removes the device.
TEST_F(CpuDeviceTest, WrongBeforeStateIsCountedAndLoggedOncePerResourceButTheListRuns) {
  LogCapture log;
  Gpu gpu;
  const std::size_t n = 4096;
  auto upload = gpu.buffer(n, D3D12_HEAP_TYPE_UPLOAD);
  auto readback = gpu.buffer(n, D3D12_HEAP_TYPE_READBACK);
  ComPtr<ID3D12Resource> texture =
      gpu.resource(textureDesc(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM), D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_TRUE(texture);
  // The name is what identifies the resource in the logged line checked below.
  texture->SetName(u"albedo");
  // The texture is in COPY_DEST; these barriers claim other states.
  transition(gpu.list.Get(), texture.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  transition(gpu.list.Get(), texture.Get(), D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_DEST);
  // A matching one is not counted.
  transition(gpu.list.Get(), texture.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
  const auto data = pattern(n, 5);
  writeBuffer(upload.Get(), data.data(), n);
  // Recorded after the wrong barriers, so the data arrives only if the list went on past them.
  gpu.list->CopyBufferRegion(readback.Get(), 0, upload.Get(), 0, n);
  gpu.submitAndWait();
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 2u);
  const auto lines = log.starting("D3D12 VALIDATION");
  // Two findings were counted but only one line was written, as the texture had been reported once
  // already. The line therefore describes the first barrier: it claimed UNORDERED_ACCESS, 0x8,
  // while the tracked state was COPY_DEST, 0x400.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("resource=\"albedo\""));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("before=0x8 current=0x400"));
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
  EXPECT_EQ(readBuffer(readback.Get(), n), data);
}

TEST_F(CpuDeviceTest, BuffersLeaveTheCommonStateWithoutFindings) {
  Gpu gpu;
  auto buffer = gpu.buffer(1024, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON);
  // The buffer is in COMMON, yet the barrier claims COPY_DEST. Direct3D 12 promotes a buffer out
  // of COMMON implicitly on first use, so this must not count as a mismatch, as it would for the
  // texture in the test above.
  transition(gpu.list.Get(), buffer.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  gpu.submitAndWait();
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);
}

TEST_F(CpuDeviceTest, OutOfRangeCopyRemovesTheDevice) {
  struct Case {
    const char* what;
    UINT64 dstOffset, srcOffset, bytes;
  } cases[] = {
      {"past the destination", 100, 0, 200},
      {"past the source", 0, 1, 256},
      {"offset wraps", UINT64_MAX - 5, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh device: the removed one stays the adapter's device while it is held.
    LogCapture log;
    // SetUp runs once per test, not per case, and the removal count below is expected to be 1 in
    // each round.
    platform::cpu_device::resetCounters();
    // Lives outside the inner block, so the device outlasts the Gpu object that created it and can
    // be compared afterwards.
    ComPtr<ID3D12Device> held;
    {
      Gpu gpu;
      auto a = gpu.buffer(256, D3D12_HEAP_TYPE_UPLOAD);
      auto b = gpu.buffer(256, D3D12_HEAP_TYPE_READBACK);
      gpu.list->CopyBufferRegion(b.Get(), c.dstOffset, a.Get(), c.srcOffset, c.bytes);
      gpu.submitAndWait();
      EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
      // Removal sets fences to the highest value. That satisfies any wait, so submitAndWait
      // returns although its list failed.
      EXPECT_EQ(gpu.fence->GetCompletedValue(), UINT64_MAX);
      EXPECT_EQ(platform::cpu_device::removalFaultCount(), 1u);
      EXPECT_EQ(log.starting("D3D12 VALIDATION CopyBufferRegion out of range").size(), 1u);
      // Work after the removal fails as on a lost GPU.
      ComPtr<ID3D12Resource> r;
      const D3D12_HEAP_PROPERTIES heap = heapOf(D3D12_HEAP_TYPE_DEFAULT);
      const D3D12_RESOURCE_DESC desc = bufferDesc(16);
      EXPECT_EQ(gpu.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                                    nullptr, IID_PPV_ARGS(r.ReleaseAndGetAddressOf())),
                DXGI_ERROR_DEVICE_REMOVED);
      EXPECT_EQ(gpu.queue->Signal(gpu.fence.Get(), 99), DXGI_ERROR_DEVICE_REMOVED);
      void* p = nullptr;
      EXPECT_EQ(a->Map(0, nullptr, &p), DXGI_ERROR_DEVICE_REMOVED);
      held = gpu.device;
    }
    // While the removed device is held, creating a device gives that same removed device.
    ComPtr<ID3D12Device> again;
    ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(again.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(again.Get(), held.Get());
    again = nullptr;
    // Both references have to go before the next call. The adapter gives out its existing device
    // for as long as anyone holds it, and only after the last release does creation make a new,
    // working one.
    held = nullptr;
    ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(again.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(again->GetDeviceRemovedReason(), S_OK);
  }
}

// There is one device per adapter at a time. A null adapter picks the default one, so both calls
// end up at the same object.
TEST_F(CpuDeviceTest, CreateDeviceReturnsTheLiveDeviceOfTheAdapter) {
  ComPtr<ID3D12Device> a, b;
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(a.ReleaseAndGetAddressOf())), S_OK);
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(b.ReleaseAndGetAddressOf())), S_OK);
  EXPECT_EQ(a.Get(), b.Get());
  ComPtr<ID3D12Device5> five;
  EXPECT_EQ(a.As(&five), S_OK);
  ComPtr<IDXGIAdapter3> notAnAdapter;
  EXPECT_EQ(a.As(&notAnAdapter), E_NOINTERFACE);
  // Without an output pointer the call only tests whether creation would work, and S_FALSE is the
  // answer for yes.
  EXPECT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, iidOf<ID3D12Device>(), nullptr), S_FALSE);
  // 0xd000 lies above feature level 12_2, which is 0xc200 and the highest this adapter reports.
  // The output argument releases b first, but a still keeps the device alive.
  EXPECT_EQ(D3D12CreateDevice(nullptr, static_cast<D3D_FEATURE_LEVEL>(0xd000), IID_PPV_ARGS(b.ReleaseAndGetAddressOf())),
            DXGI_ERROR_UNSUPPORTED);
}

// The expected values are positional, so they depend on the order of the fields in Faults:
// creation failures, removal reason, lists before removal, out of memory, allocations before that,
// refused high priority, slow queue milliseconds.
TEST_F(CpuDeviceTest, FaultTextsParse) {
  struct Case {
    const char* text;
    Faults expected;
  } cases[] = {
      {"", Faults{}},
      {"create-fail", Faults{-1}},
      {"create-fail=2", Faults{2}},
      {"hung", Faults{0, DXGI_ERROR_DEVICE_HUNG, 0}},
      {"removed=3, slow-queue=40", Faults{0, DXGI_ERROR_DEVICE_REMOVED, 3, false, 0, false, 40}},
      {"RESET=1", Faults{0, DXGI_ERROR_DEVICE_RESET, 1}},
      {"oom=5,no-high-priority", Faults{0, S_OK, 0, true, 5, true}},
      {"oom=x,bogus,,", Faults{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Faults f = platform::cpu_device::parseFaults(c.text);
    EXPECT_EQ(f.createFailures, c.expected.createFailures);
    EXPECT_EQ(f.removalReason, c.expected.removalReason);
    EXPECT_EQ(f.removeAfterLists, c.expected.removeAfterLists);
    EXPECT_EQ(f.outOfMemory, c.expected.outOfMemory);
    EXPECT_EQ(f.outOfMemoryAfter, c.expected.outOfMemoryAfter);
    EXPECT_EQ(f.refuseHighPriority, c.expected.refuseHighPriority);
    EXPECT_EQ(f.slowQueueMs, c.expected.slowQueueMs);
  }
}

// Creates the device by hand instead of through Gpu, because the first creation is meant to fail.
// With a count of 1 in both entries, the first device creation fails and the second works, while
// the first allocation works and the second fails.
TEST_F(CpuDeviceTest, FaultsFromTheEnvironment) {
  platform::setEnvironment("HALVANE_CPU_DEVICE_FAULTS", "create-fail=1,oom=1,no-high-priority");
  // SetUp has installed empty faults, so the variable takes effect only through this reload.
  platform::cpu_device::reloadFaultsFromEnvironment();
  ComPtr<ID3D12Device> device;
  EXPECT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf())), E_FAIL);
  ASSERT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf())), S_OK);
  D3D12_COMMAND_QUEUE_DESC q{};
  q.Priority = D3D12_COMMAND_QUEUE_PRIORITY_HIGH;
  ComPtr<ID3D12CommandQueue> queue;
  EXPECT_EQ(device->CreateCommandQueue(&q, IID_PPV_ARGS(queue.ReleaseAndGetAddressOf())), E_INVALIDARG);
  q.Priority = D3D12_COMMAND_QUEUE_PRIORITY_NORMAL;
  EXPECT_EQ(device->CreateCommandQueue(&q, IID_PPV_ARGS(queue.ReleaseAndGetAddressOf())), S_OK);
  const D3D12_HEAP_PROPERTIES heap = heapOf(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = bufferDesc(64);
  ComPtr<ID3D12Resource> r;
  EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                            IID_PPV_ARGS(r.ReleaseAndGetAddressOf())),
            S_OK);
  EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                            IID_PPV_ARGS(r.ReleaseAndGetAddressOf())),
            E_OUTOFMEMORY);
  // Remove the variable first and reload after it, so that the reload finds no faults. The other
  // way round it would read the same text again.
  platform::unsetEnvironment("HALVANE_CPU_DEVICE_FAULTS");
  platform::cpu_device::reloadFaultsFromEnvironment();
}

TEST_F(CpuDeviceTest, AllocationsStopAtTheAdapterMemory) {
  platform::cpu_device::AdapterSpec small = platform::cpu_device::defaultAdapter();
  // Dedicated and shared memory add up to 2 MiB. Buffers of 1 MiB are already a multiple of 64
  // KiB, so two of them fill both pools exactly and the third is refused.
  small.dedicatedVideoMemory = 1 << 20;
  small.sharedSystemMemory = 1 << 20;
  platform::cpu_device::setAdaptersForTesting({small});
  {
    Gpu gpu;
    const D3D12_HEAP_PROPERTIES heap = heapOf(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc = bufferDesc(1 << 20);
    ComPtr<ID3D12Resource> a, b, c;
    EXPECT_EQ(gpu.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                                  nullptr, IID_PPV_ARGS(a.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(gpu.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                                  nullptr, IID_PPV_ARGS(b.ReleaseAndGetAddressOf())),
              S_OK);
    EXPECT_EQ(gpu.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                                  nullptr, IID_PPV_ARGS(c.ReleaseAndGetAddressOf())),
              E_OUTOFMEMORY);
    // No list uses this buffer, so the release frees its memory at once and the same request that
    // just failed now fits.
    a = nullptr;
    EXPECT_EQ(gpu.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                                  nullptr, IID_PPV_ARGS(c.ReleaseAndGetAddressOf())),
              S_OK);
  }
  // Comes after the block, so the buffers and the device of the small adapter are gone before the
  // adapter list changes.
  platform::cpu_device::restoreAdapters();
}

// The two lists copy different halves of the buffer, bytes 0 to 31 and 32 to 63. The whole pattern
// comes back only if the delay dropped neither of them.
TEST_F(CpuDeviceTest, SlowQueueStillRunsEveryListInOrder) {
  Faults f;
  f.slowQueueMs = 20;
  platform::cpu_device::setFaults(f);
  Gpu gpu;
  auto a = gpu.buffer(64, D3D12_HEAP_TYPE_UPLOAD);
  auto b = gpu.buffer(64, D3D12_HEAP_TYPE_READBACK);
  const auto first = pattern(64, 1);
  writeBuffer(a.Get(), first.data(), 64);
  gpu.list->CopyBufferRegion(b.Get(), 0, a.Get(), 0, 32);
  gpu.submitAndWait();
  gpu.list->CopyBufferRegion(b.Get(), 32, a.Get(), 32, 32);
  gpu.submitAndWait();
  EXPECT_EQ(readBuffer(b.Get(), 64), first);
}

TEST_F(CpuDeviceTest, RemovalFaultStrikesAtTheGivenList) {
  Faults f;
  f.removalReason = DXGI_ERROR_DEVICE_HUNG;
  // The number of lists that still run before the fault: with 1, the first submit passes and the
  // second one removes the device. The reason reported is the one set above, not the general
  // DXGI_ERROR_DEVICE_REMOVED of a bad copy.
  f.removeAfterLists = 1;
  platform::cpu_device::setFaults(f);
  Gpu gpu;
  gpu.submitAndWait();
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), S_OK);
  gpu.submitAndWait();
  EXPECT_EQ(gpu.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_HUNG);
}

// Once a list is submitted, the resources it uses have to live until it has run, even if the
// caller releases them. A gate fence holds the queue back so that the state before and after the
// run can be observed.
TEST_F(CpuDeviceTest, QueueHoldsTheObjectsOfAListUntilItHasRun) {
  Gpu gpu;
  ComPtr<ID3D12Fence> gate;
  ASSERT_EQ(gpu.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(gate.ReleaseAndGetAddressOf())), S_OK);
  std::atomic<int> released{0};
  auto source = gpu.buffer(64, D3D12_HEAP_TYPE_UPLOAD);
  auto target = gpu.buffer(64, D3D12_HEAP_TYPE_READBACK);
  // The temporary pointer ends with this statement, which leaves the buffer as the only owner of
  // the watch. The counter therefore goes up exactly when the buffer is destroyed.
  source->SetPrivateDataInterface(GUID{1, 2, 3, {4}}, releaseWatch(&released).Get());
  gpu.list->CopyBufferRegion(target.Get(), 0, source.Get(), 0, 64);
  // Closed and submitted by hand, because submitAndWait would block here: the gate is opened only
  // further down by this same thread.
  ASSERT_EQ(gpu.list->Close(), S_OK);
  // The queue waits for the gate before it runs the list.
  ASSERT_EQ(gpu.queue->Wait(gate.Get(), 1), S_OK);
  ID3D12CommandList* lists[] = {gpu.list.Get()};
  gpu.queue->ExecuteCommandLists(1, lists);
  // Queued behind the list, so the fence can reach 1 only after the gate has opened and the list
  // has run.
  ASSERT_EQ(gpu.queue->Signal(gpu.fence.Get(), 1), S_OK);
  source = nullptr;  // the caller lets go; the queue still holds the buffer
  EXPECT_EQ(released.load(), 0);
  EXPECT_EQ(gpu.fence->GetCompletedValue(), 0u);
  ASSERT_EQ(gate->Signal(1), S_OK);
  // With a null event the call itself blocks until the fence reaches the value.
  ASSERT_EQ(gpu.fence->SetEventOnCompletion(1, nullptr), S_OK);
  // There is no further wait before this check, so the references to the buffer have to be dropped
  // before the queue signals the fence, not some time after.
  EXPECT_EQ(released.load(), 1);
}

TEST_F(CpuDeviceTest, FenceEventsReallyWait) {
  Gpu gpu;
  // The argument false asks for an auto-reset event: one successful wait consumes the signal,
  // which later steps of the test depend on.
  HANDLE event = platform::createEvent(false);
  ASSERT_EQ(gpu.fence->SetEventOnCompletion(5, event), S_OK);
  // A timeout of 0 only polls, so this shows that registering the event did not signal it early.
  EXPECT_EQ(platform::waitForEvent(event, 0), WAIT_TIMEOUT);
  std::thread signaller([&] { gpu.fence->Signal(5); });
  EXPECT_EQ(platform::waitForEvent(event, INFINITE), WAIT_OBJECT_0);
  // The wait can return while Signal is still running in the other thread. Joining makes sure the
  // thread is done with the fence before the test goes on.
  signaller.join();
  EXPECT_EQ(gpu.fence->GetCompletedValue(), 5u);
  // Auto-reset: the wait took the signal.
  EXPECT_EQ(platform::waitForEvent(event, 0), WAIT_TIMEOUT);
  // A value already reached signals at once.
  ASSERT_EQ(gpu.fence->SetEventOnCompletion(3, event), S_OK);
  EXPECT_EQ(platform::waitForEvent(event, 0), WAIT_OBJECT_0);
  // The fence keeps a pending event alive after the caller closed it.
  ASSERT_EQ(gpu.fence->SetEventOnCompletion(9, event), S_OK);
  // The registration for value 9 is still open at this point, so the Signal that follows has to
  // work on an event whose handle the caller has already given up.
  platform::closeEvent(event);
  gpu.fence->Signal(9);
  EXPECT_EQ(platform::waitForEvent(nullptr, 0), WAIT_FAILED);
}

TEST_F(CpuDeviceTest, TimestampsAreNanosecondsInOrder) {
  Gpu gpu;
  UINT64 frequency = 0;
  ASSERT_EQ(gpu.queue->GetTimestampFrequency(&frequency), S_OK);
  // A frequency of 10^9 ticks per second makes one tick one nanosecond, so differences need no
  // conversion.
  EXPECT_EQ(frequency, 1000000000u);
  D3D12_QUERY_HEAP_DESC qd{D3D12_QUERY_HEAP_TYPE_TIMESTAMP, 2, 0};
  ComPtr<ID3D12QueryHeap> queries;
  ASSERT_EQ(gpu.device->CreateQueryHeap(&qd, IID_PPV_ARGS(queries.ReleaseAndGetAddressOf())), S_OK);
  auto readback = gpu.buffer(16, D3D12_HEAP_TYPE_READBACK);
  gpu.list->EndQuery(queries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 0);
  gpu.list->EndQuery(queries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 1);
  // Each timestamp is a 64-bit value, so resolving two of them fills the 16-byte buffer exactly.
  gpu.list->ResolveQueryData(queries.Get(), D3D12_QUERY_TYPE_TIMESTAMP, 0, 2, readback.Get(), 0);
  gpu.submitAndWait();
  const auto bytes = readBuffer(readback.Get(), 16);
  UINT64 t[2];
  std::memcpy(t, bytes.data(), 16);
  EXPECT_GT(t[0], 0u);
  // Equal values are allowed, as two queries in a row can fall on the same tick.
  EXPECT_LE(t[0], t[1]);
}

// The heap has slots 0 to 3. Slot 0 gets a view without a resource, slot 1 a view of a buffer, and
// both are then copied to slots 2 and 3. The view calls return nothing, so the test shows that
// they are accepted, not what was stored.
TEST_F(CpuDeviceTest, DescriptorHeapsHoldNullAndRealViews) {
  Gpu gpu;
  D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 4, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ComPtr<ID3D12DescriptorHeap> heap;
  ASSERT_EQ(gpu.device->CreateDescriptorHeap(&hd, IID_PPV_ARGS(heap.ReleaseAndGetAddressOf())), S_OK);
  const UINT step = gpu.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  EXPECT_GT(step, 0u);
  EXPECT_NE(heap->GetGPUDescriptorHandleForHeapStart().ptr, 0u);
  D3D12_UNORDERED_ACCESS_VIEW_DESC uav{};
  uav.Format = DXGI_FORMAT_R32_FLOAT;
  uav.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  D3D12_CPU_DESCRIPTOR_HANDLE h = heap->GetCPUDescriptorHandleForHeapStart();
  // With no resource to take them from, the format and dimension have to come from the view
  // description.
  gpu.device->CreateUnorderedAccessView(nullptr, nullptr, &uav, h);
  auto buffer = gpu.buffer(256, D3D12_HEAP_TYPE_DEFAULT);
  h.ptr += step;
  // h names slot 1 here. The handle used next lies four steps further, which would be slot 5 of a
  // heap that ends at slot 3.
  gpu.device->CreateShaderResourceView(buffer.Get(), nullptr, h);
  // A handle outside every heap is ignored rather than written.
  gpu.device->CreateShaderResourceView(buffer.Get(), nullptr, D3D12_CPU_DESCRIPTOR_HANDLE{h.ptr + 4 * step});
  const D3D12_CPU_DESCRIPTOR_HANDLE start = heap->GetCPUDescriptorHandleForHeapStart();
  gpu.device->CopyDescriptorsSimple(2, D3D12_CPU_DESCRIPTOR_HANDLE{start.ptr + 2 * step}, start,
                                    D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  D3D12_DESCRIPTOR_HEAP_DESC rtv{D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  // Only view and sampler heaps can be visible to shaders, so a render-target heap with that flag
  // is refused. Passing heap as the output also releases the earlier one.
  EXPECT_EQ(gpu.device->CreateDescriptorHeap(&rtv, IID_PPV_ARGS(heap.ReleaseAndGetAddressOf())), E_INVALIDARG);
}

TEST_F(CpuDeviceTest, PrivateDataAndNames) {
  Gpu gpu;
  auto r = gpu.buffer(64, D3D12_HEAP_TYPE_DEFAULT);
  ASSERT_EQ(r->SetName(u"geometry"), S_OK);
  UINT size = 0;
  // A null data pointer asks only for the size. The eight UTF-16 characters take 16 bytes, so the
  // terminator is not counted.
  EXPECT_EQ(r->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, nullptr), S_OK);
  EXPECT_EQ(size, 16u);
  char16_t name[4];
  size = sizeof(name);
  // The array holds 8 bytes and the name needs 16. The call then reports the needed size, so a
  // caller can allocate that much and ask again.
  EXPECT_EQ(r->GetPrivateData(WKPDID_D3DDebugObjectNameW, &size, name), DXGI_ERROR_MORE_DATA);
  EXPECT_EQ(size, 16u);
  const GUID key{7, 7, 7, {7}};
  size = 4;
  EXPECT_EQ(r->GetPrivateData(key, &size, name), DXGI_ERROR_NOT_FOUND);
  // For an unknown key the size is set to 0, so the 4 passed in does not survive as if it were a
  // result.
  EXPECT_EQ(size, 0u);
}

TEST_F(CpuDeviceTest, TheAdapterAndItsFeatures) {
  // Without the setting: half the machine's memory (read from /proc/meminfo), at most 8 GiB.
  platform::unsetEnvironment("HALVANE_CPU_DEVICE_VRAM_MB");
  const platform::cpu_device::AdapterSpec machine = platform::cpu_device::defaultAdapter();
  EXPECT_GT(machine.dedicatedVideoMemory, 0u);
  EXPECT_LE(machine.dedicatedVideoMemory, 8192ull << 20);
  EXPECT_GT(machine.sharedSystemMemory, 0u);
  // The setting counts in MiB and takes the place of the value derived from the machine. It comes
  // back below as 512 << 20 bytes, both in the adapter description and as the memory budget.
  platform::setEnvironment("HALVANE_CPU_DEVICE_VRAM_MB", "512");
  ComPtr<IDXGIFactory6> factory;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.ReleaseAndGetAddressOf())), S_OK);
  ComPtr<IDXGIAdapter3> adapter;
  ASSERT_EQ(factory->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_PPV_ARGS(adapter.ReleaseAndGetAddressOf())),
            S_OK);
  ComPtr<IDXGIAdapter1> none;
  EXPECT_EQ(factory->EnumAdapterByGpuPreference(1, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_PPV_ARGS(none.ReleaseAndGetAddressOf())),
            DXGI_ERROR_NOT_FOUND);
  DXGI_ADAPTER_DESC1 desc{};
  ASSERT_EQ(adapter->GetDesc1(&desc), S_OK);
  EXPECT_EQ(std::u16string(desc.Description), u"Halvane CPU Device");
  EXPECT_EQ(desc.DedicatedVideoMemory, 512u << 20);
  // The adapter does not report itself as software, so code that skips software adapters when it
  // looks for a GPU will still pick it.
  EXPECT_EQ(desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE, 0u);
  std::int64_t version = 0;
  ASSERT_EQ(adapter->CheckInterfaceSupport(iidOf<IDXGIDevice>(), &version), S_OK);
  EXPECT_EQ(version, 0x0001000000000000);

  ComPtr<ID3D12Device> device;
  ASSERT_EQ(D3D12CreateDevice(adapter.Get(), D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf())), S_OK);
  D3D12_FEATURE_DATA_D3D12_OPTIONS5 o5{};
  ASSERT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS5, &o5, sizeof(o5)), S_OK);
  EXPECT_EQ(o5.RaytracingTier, D3D12_RAYTRACING_TIER_1_1);
  D3D12_FEATURE_DATA_D3D12_OPTIONS options{};
  ASSERT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof(options)), S_OK);
  EXPECT_EQ(options.TiledResourcesTier, D3D12_TILED_RESOURCES_TIER_2);
  // The field is both input and output: the caller enters the highest model it knows, here 6.6,
  // and the device lowers it to what it supports, 6.5.
  D3D12_FEATURE_DATA_SHADER_MODEL sm{D3D_SHADER_MODEL_6_6};
  ASSERT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_SHADER_MODEL, &sm, sizeof(sm)), S_OK);
  EXPECT_EQ(sm.HighestShaderModel, D3D_SHADER_MODEL_6_5);
  const D3D_FEATURE_LEVEL asked[] = {D3D_FEATURE_LEVEL_12_0, D3D_FEATURE_LEVEL_12_1, D3D_FEATURE_LEVEL_12_2};
  // The device picks the highest level it supports from the list. The 11_0 at the end is only a
  // start value that the call replaces with 12_2, or 0xc200.
  D3D12_FEATURE_DATA_FEATURE_LEVELS levels{3, asked, D3D_FEATURE_LEVEL_11_0};
  ASSERT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_FEATURE_LEVELS, &levels, sizeof(levels)), S_OK);
  EXPECT_EQ(levels.MaxSupportedFeatureLevel, 0xc200u);
  // The size must match the structure exactly; one byte less is refused.
  EXPECT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS5, &o5, sizeof(o5) - 1), E_INVALIDARG);
  const LUID luid = device->GetAdapterLuid();
  EXPECT_EQ(luid.LowPart, desc.AdapterLuid.LowPart);

  // Video memory figures follow the live allocations.
  DXGI_QUERY_VIDEO_MEMORY_INFO before{}, after{}, shared{};
  ASSERT_EQ(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &before), S_OK);
  EXPECT_EQ(before.Budget, 512u << 20);
  {
    ComPtr<ID3D12Resource> r;
    const D3D12_HEAP_PROPERTIES heap = heapOf(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC d = bufferDesc(100000);
    ASSERT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &d, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                              IID_PPV_ARGS(r.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_EQ(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &after), S_OK);
    // Usage follows the rounded size of the allocation: 100000 bytes take two units of 64 KiB,
    // which is 131072.
    EXPECT_EQ(after.CurrentUsage - before.CurrentUsage, 131072u);
    ASSERT_EQ(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &shared), S_OK);
  }
  ASSERT_EQ(adapter->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &after), S_OK);
  EXPECT_EQ(after.CurrentUsage, before.CurrentUsage);
  // The fixture does not touch the environment, so the variable would otherwise shrink the default
  // adapter for later tests.
  platform::unsetEnvironment("HALVANE_CPU_DEVICE_VRAM_MB");
}

TEST_F(CpuDeviceTest, TestAdapterListsReplaceTheDefault) {
  platform::cpu_device::AdapterSpec slow;
  slow.name = u"Old GPU";
  // The upper 32 bits are the high part and the lower 32 the low part, so this value is found
  // below as LUID{2, 1}, low part first.
  slow.luid = 0x0000000100000002ull;
  slow.raytracingTier = 0;
  // This is feature level 11_0, below the 12_0 that the test asks for, so the adapter is listed
  // but no device can be made on it.
  slow.featureLevel = 0xb000;
  platform::cpu_device::setAdaptersForTesting({slow, platform::cpu_device::defaultAdapter()});
  ComPtr<IDXGIFactory6> factory;
  ASSERT_EQ(CreateDXGIFactory2(0, IID_PPV_ARGS(factory.ReleaseAndGetAddressOf())), S_OK);
  ComPtr<IDXGIAdapter1> first;
  // Index 0 is the slow adapter although high performance is asked for: the list keeps the order
  // it was given in. Had the default adapter come first, the creation below would have succeeded.
  ASSERT_EQ(factory->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IID_PPV_ARGS(first.ReleaseAndGetAddressOf())),
            S_OK);
  ComPtr<ID3D12Device> device;
  EXPECT_EQ(D3D12CreateDevice(first.Get(), D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf())),
            DXGI_ERROR_UNSUPPORTED);
  ComPtr<IDXGIAdapter3> byLuid;
  EXPECT_EQ(factory->EnumAdapterByLuid(LUID{2, 1}, IID_PPV_ARGS(byLuid.ReleaseAndGetAddressOf())), S_OK);
  // An empty list stands for a machine without any adapter. Even the default choice, a null
  // adapter, then finds nothing.
  platform::cpu_device::setAdaptersForTesting({});
  EXPECT_EQ(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.ReleaseAndGetAddressOf())),
            D3D12_ERROR_ADAPTER_NOT_FOUND);
  platform::cpu_device::restoreAdapters();
}

// Callers must cope without the debug layer and the info queue. This device reports its findings
// through validationMessageCount and the log lines instead.
TEST_F(CpuDeviceTest, DiagnosticsInterfacesAreUnavailable) {
  ComPtr<ID3D12Debug1> debug;
  EXPECT_EQ(D3D12GetDebugInterface(IID_PPV_ARGS(debug.ReleaseAndGetAddressOf())), E_NOINTERFACE);
  EXPECT_EQ(D3D12GetInterface(CLSID_D3D12Debug, IID_PPV_ARGS(debug.ReleaseAndGetAddressOf())), E_NOINTERFACE);
  Gpu gpu;
  ComPtr<ID3D12InfoQueue1> info;
  EXPECT_EQ(gpu.device.As(&info), E_NOINTERFACE);
}

}  // namespace

}  // namespace cpu_device_test
