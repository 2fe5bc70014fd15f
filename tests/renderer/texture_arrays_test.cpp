// Texture arrays on the CPU device: chunks, views, level drop, and the texels read back after the
// recorded copies ran.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/d3d12/descriptor_probe.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"
#include "renderer/texture_mips.h"
#include "support/cpu_renderer.h"

namespace texture_arrays_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Uploads 8-bit and half-float texture arrays through the renderer on the CPU device, then checks
// the resources, their shader resource views, the log lines and the texels copied back. SetUp
// builds the renderer with an open command list, so a test records uploads right away and must
// call submitAndWait before readSubresource, which opens a list of its own. Expected texels come
// from the same mip builders the mip tests cover, so these tests are about layout and placement
// rather than filtering. The log sink fills lines, which starting() searches by prefix.
class TextureArrays : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::resetCounters();
    // The sink captures this, so TearDown has to remove it before the fixture goes away.
    platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    r = test_support::makeCpuRenderer();
    // Room for the three texture-array groups above the heap base.
    D3D12_DESCRIPTOR_HEAP_DESC heap{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 256,
                                    D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    // The checks reach up to slot uavHeapBase + 116, the last entry of the third group of 32, so
    // the renderer's heap is replaced by this larger one before any view is written.
    ASSERT_EQ(r->device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(r->uavHeap.ReleaseAndGetAddressOf())), S_OK);
    r->resetCommandList();
  }
  void TearDown() override { platform::setLogSinkForTesting({}); }
  SceneTextures& textures() { return r->sceneTextures(); }
  TextureUploadContext uploads() { return r->textureUploadContext(); }

  // Reads back what was written to a heap slot. A failed read is only a nonfatal failure that
  // names the slot; the default record is still returned, so later checks in the test run on.
  platform::cpu_device::ShaderResourceViewRecord viewAt(std::uint32_t slot) {
    platform::cpu_device::ShaderResourceViewRecord record;
    EXPECT_TRUE(platform::cpu_device::readShaderResourceView(r->device.Get(), r->uavCpuDescriptor(slot), record))
        << slot;
    return record;
  }

  // The bytes of one subresource, rows packed, after the recorded work has run.
  std::vector<unsigned char> readSubresource(ID3D12Resource* texture, std::uint32_t subresource,
                                             std::uint32_t texelBytes) {
    const D3D12_RESOURCE_DESC desc = texture->GetDesc();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint{};
    UINT64 total = 0;
    // The footprint gives the layout a buffer copy needs: row pitches are multiples of 256 bytes,
    // so an 8 x 8 level of 4-byte texels has 32 bytes of data per row but a pitch of 256.
    r->device->GetCopyableFootprints(&desc, subresource, 1, 0, &footprint, nullptr, nullptr, &total);
    ComPtr<ID3D12Resource> readback;
    r->createBuffer(readback, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false);
    // Starts a fresh list for the copy. Whatever the test recorded before must already be
    // submitted, which is why the tests call submitAndWait ahead of the first readback.
    r->resetCommandList();
    // The texture is expected in the shader-resource state that the uploads leave it in. The
    // matching transition after the copy restores that state, so the same texture can be read
    // again for its next subresource.
    r->transitionResource(texture, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
    D3D12_TEXTURE_COPY_LOCATION destination{};
    destination.pResource = readback.Get();
    destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    destination.PlacedFootprint = footprint;
    D3D12_TEXTURE_COPY_LOCATION source{};
    source.pResource = texture;
    source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    source.SubresourceIndex = subresource;
    r->commandList->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
    r->transitionResource(texture, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    // The copy has to finish before the readback buffer is mapped, otherwise the bytes would not
    // be there yet.
    r->submitAndWait();
    void* mapped = nullptr;
    EXPECT_EQ(readback->Map(0, nullptr, &mapped), S_OK);
    // Only the texel bytes of each row are kept. The padding up to RowPitch is skipped, so the
    // result compares directly with a tightly packed mip level.
    const std::size_t row = std::size_t{texelBytes} * footprint.Footprint.Width;
    std::vector<unsigned char> bytes(row * footprint.Footprint.Height);
    for (UINT y = 0; y < footprint.Footprint.Height; ++y) {
      std::memcpy(bytes.data() + y * row, static_cast<unsigned char*>(mapped) + y * footprint.Footprint.RowPitch, row);
    }
    readback->Unmap(0, nullptr);
    return bytes;
  }

  // Copies the raw object bytes, so T must be trivially copyable; the tests use 32-bit texels and
  // 16-bit halves.
  template <typename T>
  std::vector<unsigned char> bytesOf(const std::vector<T>& values) {
    std::vector<unsigned char> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
  }

  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test
      // that does not scan the rest.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  // Every line logged between SetUp and TearDown, in order; a test that counts lines per upload
  // clears it first.
  std::vector<std::string> lines;
  std::unique_ptr<Renderer> r;
};

// The odd multiplier maps different 32-bit indices to different texels, so a swapped row, layer or
// chunk shows up as a mismatch. The seed shifts the sequence: texel 1 of seed 1 equals texel 0 of
// seed 2.
std::vector<std::uint32_t> patternTexels(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint32_t> t(count);
  for (std::size_t i = 0; i < count; ++i) t[i] = static_cast<std::uint32_t>((i + seed) * 2654435761u);
  return t;
}

// Each case breaks one rule while the others hold where possible. The 65,536-layer set, for
// example, passes exactly 65,536 texels of edge 1, so the count is right and only the layer limit
// can refuse it. The float count case has 15 halves where 2 x 2 texels of four channels need 16.
TEST_F(TextureArrays, RejectsInvalidDimensions) {
  const std::string invalid = "Invalid texture array dimensions";
  const std::vector<std::uint32_t> four(4, 0);
  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"edge 0", [&] { textures().uploadTextureArrays(uploads(), {}, 0, 1, true, 1); }},
      {"0 layers", [&] { textures().uploadTextureArrays(uploads(), {}, 2, 0, true, 1); }},
      {"texel count", [&] { textures().uploadTextureArrays(uploads(), four, 2, 2, true, 1); }},
      {"65,536 layers",
       [&] { textures().uploadTextureArrays(uploads(), std::vector<std::uint32_t>(65536), 1, 65536, true, 1); }},
      {"total below layers", [&] { textures().uploadTextureArray(uploads(), four.data(), 2, 1, true, 1, 0); }},
      {"chunk of 2049", [&] { textures().uploadTextureArray(uploads(), four.data(), 1, 2049, true, 1, 4000); }},
      {"float edge 0", [&] { SceneTextures::uploadFloatTextureArray(uploads(), {}, 0, 1, 14); }},
      {"float 2049 layers",
       [&] { SceneTextures::uploadFloatTextureArray(uploads(), std::vector<std::uint16_t>(2049 * 4), 1, 2049, 14); }},
      {"float count",
       [&] { SceneTextures::uploadFloatTextureArray(uploads(), std::vector<std::uint16_t>(15), 2, 1, 14); }},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), invalid) << c.what;
    }
  }
  // An edge of 3 passes the array checks and fails in the mip builder.
  const std::vector<std::uint32_t> nine(9, 0);
  // Nine texels match 3 x 3 x 1, so the count check is satisfied and the different message proves
  // that the refusal came from the power-of-two check.
  try {
    textures().uploadTextureArrays(uploads(), nine, 3, 1, false, 2);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Mip source must be a nonempty power-of-two square");
  }
}

// 2049 layers are one more than a D3D12 2D array can hold, so the set becomes chunks of 2048 and
// 1. The first chunk is viewed at the fixed slot, the second at entry 1 of its texture group:
// groups 0 and 1 begin at base + 21 and base + 53, hence base + 22 and base + 54.
TEST_F(TextureArrays, SetsAbove2048LayersSplitIntoChunksWithTheirGroupViews) {
  const std::uint32_t base = static_cast<std::uint32_t>(r->uavHeapBase);
  for (const auto& [slot, srgb, secondSlot] : {std::tuple{1u, true, base + 22}, std::tuple{2u, false, base + 54}}) {
    // Drops the lines of the previous pass, since exactly two array lines are expected per set.
    lines.clear();
    const std::vector<std::uint32_t> texels = patternTexels(2049, slot);
    const auto chunks = textures().uploadTextureArrays(uploads(), texels, 1, 2049, srgb, slot);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0]->GetDesc().DepthOrArraySize, 2048);
    EXPECT_EQ(chunks[1]->GetDesc().DepthOrArraySize, 1);
    // The sRGB set is stored typeless and gets its sRGB format from the view; the linear set uses
    // the same plain format for both.
    EXPECT_EQ(chunks[0]->GetDesc().Format, srgb ? DXGI_FORMAT_R8G8B8A8_TYPELESS : DXGI_FORMAT_R8G8B8A8_UNORM);
    const auto first = viewAt(slot), second = viewAt(secondSlot);
    EXPECT_EQ(first.resource, chunks[0].Get());
    EXPECT_EQ(second.resource, chunks[1].Get());
    EXPECT_EQ(first.view.Format, srgb ? DXGI_FORMAT_R8G8B8A8_UNORM_SRGB : DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(first.view.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2DARRAY);
    EXPECT_EQ(first.view.Texture2DArray.ArraySize, 2048u);
    EXPECT_EQ(second.view.Texture2DArray.ArraySize, 1u);
    EXPECT_EQ(second.view.Texture2DArray.MipLevels, 1u);
    const auto logged = starting("Texture array ");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_THAT(logged[0], StartsWith("Texture array " + std::to_string(slot) +
                                      " size=1 layers=2048 mips=1 upload_bytes="));
    EXPECT_THAT(logged[1], StartsWith("Texture array " + std::to_string(secondSlot) + " size=1 layers=1 mips=1"));
    EXPECT_THAT(logged[1], HasSubstr(" cpu_mips_ms="));
    // The last layer of the set is the only layer of the second chunk.
    r->submitAndWait();
    EXPECT_EQ(readSubresource(chunks[1].Get(), 0, 4), bytesOf(std::vector<std::uint32_t>{texels[2048]}));
    // With one mip level the subresource index equals the layer index, so 2047 is the last layer
    // of the full chunk.
    EXPECT_EQ(readSubresource(chunks[0].Get(), 2047, 4), bytesOf(std::vector<std::uint32_t>{texels[2047]}));
    // readSubresource has submitted its list, so a new one is opened for the uploads of the next
    // pass.
    r->resetCommandList();
  }
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);
}

// An edge of 8 gives the levels 8, 4, 2 and 1. Subresources run through all levels of a layer
// before the next layer, so layer 2, level 3 is subresource 2 * 4 + 3 = 11, the last of 12.
TEST_F(TextureArrays, EveryLevelOfEveryLayerReachesTheArray) {
  const std::uint32_t edge = 8, layers = 3;
  const std::vector<std::uint32_t> texels = patternTexels(std::size_t{edge} * edge * layers, 7);
  const auto chunks = textures().uploadTextureArrays(uploads(), texels, edge, layers, true, 1);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(r->uploadStaging.size(), 1u);  // one upload buffer for the array
  r->submitAndWait();
  const D3D12_RESOURCE_DESC desc = chunks[0]->GetDesc();
  EXPECT_EQ(desc.MipLevels, 4);
  EXPECT_EQ(desc.Width, edge);
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    const ByteMipChain chain = buildByteMips(texels.data() + layer * edge * edge, edge, true);
    for (std::uint32_t level = 0; level < 4; ++level) {
      EXPECT_EQ(readSubresource(chunks[0].Get(), layer * 4 + level, 4), bytesOf(chain[level].texels))
          << layer << "/" << level;
    }
  }
  EXPECT_EQ(r->sceneTextures().levelDrop(), 0u);
  EXPECT_TRUE(starting("TEXTURE BUDGET").empty());
}

TEST_F(TextureArrays, LargeSetsDropTopLevelsToFitVideoMemory) {
  // The memory size must be set before the upload, because the level drop is decided there.
  r->vramMonitor().setDedicatedVideoMemory(4ull << 20);  // 18 % is 0.72 MiB: 512 x 512 with its chain needs 1.33 MiB
  const std::uint32_t edge = 512;
  const std::vector<std::uint32_t> texels = patternTexels(std::size_t{edge} * edge, 3);
  const auto chunks = textures().uploadTextureArrays(uploads(), texels, edge, 1, false, 2);
  ASSERT_EQ(chunks.size(), 1u);
  const D3D12_RESOURCE_DESC desc = chunks[0]->GetDesc();
  EXPECT_EQ(desc.Width, 256u);
  // One dropped level leaves 256 down to 1, nine levels instead of ten, and about 0.33 MiB, which
  // fits the budget.
  EXPECT_EQ(desc.MipLevels, 9);
  EXPECT_EQ(r->sceneTextures().levelDrop(), 1u);
  EXPECT_EQ(viewAt(2).view.Texture2DArray.MipLevels, 9u);
  EXPECT_THAT(starting("TEXTURE BUDGET"),
              ElementsAre("TEXTURE BUDGET array 2 reduced 512 -> 256 to fit VRAM (dedicated 4 MB, 1 layers)"));
  EXPECT_THAT(starting("Texture array 2 "), ElementsAre(StartsWith("Texture array 2 size=256 layers=1 mips=9 ")));
  r->submitAndWait();
  const ByteMipChain chain = buildByteMips(texels.data(), edge, false);
  // Level 0 of the array is level 1 of the source chain, so indices differ by the drop: array
  // level 8 is chain level 9, the 1 x 1 texel.
  EXPECT_EQ(readSubresource(chunks[0].Get(), 0, 4), bytesOf(chain[1].texels));
  EXPECT_EQ(readSubresource(chunks[0].Get(), 8, 4), bytesOf(chain[9].texels));
}

TEST_F(TextureArrays, FloatArraysKeepTheirFullChain) {
  const std::uint32_t edge = 4, layers = 2;
  std::vector<std::uint16_t> halfs(std::size_t{edge} * edge * 4 * layers);
  // The modulus keeps values at or below 0x3C00, which is 1.0 as a half; the float mip builder
  // refuses anything larger.
  for (std::size_t i = 0; i < halfs.size(); ++i) halfs[i] = static_cast<std::uint16_t>((i * 97) % 0x3C01);
  r->vramMonitor().setDedicatedVideoMemory(1);  // no drop for float sets, whatever the memory
  const auto array = SceneTextures::uploadFloatTextureArray(uploads(), halfs, edge, layers, 14);
  r->submitAndWait();
  EXPECT_EQ(array->GetDesc().Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
  EXPECT_EQ(array->GetDesc().MipLevels, 3);
  const auto view = viewAt(14);
  EXPECT_EQ(view.view.Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
  EXPECT_EQ(view.view.Texture2DArray.ArraySize, 2u);
  const auto chains = buildFloatMipChains(halfs.data(), edge, layers);
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    for (std::uint32_t level = 0; level < 3; ++level) {
      // Eight bytes per texel are four 16-bit channels, and each layer takes three subresources,
      // for the edges 4, 2 and 1.
      EXPECT_EQ(readSubresource(array.Get(), layer * 3 + level, 8), bytesOf(chains[layer][level].halfs));
    }
  }
  EXPECT_THAT(starting("Texture array 14 "), ElementsAre(StartsWith("Texture array 14 size=4 layers=2 mips=3 ")));
}

// Groups of 32 slots start at base + 21, + 53 and + 85. Entries that are null or lie past the end
// of the given list must still get a null view with a valid format and dimension.
TEST_F(TextureArrays, GroupDescriptorsFillAll32Slots) {
  const std::uint32_t base = static_cast<std::uint32_t>(r->uavHeapBase);
  ComPtr<ID3D12Resource> albedo = textures().uploadTextureArrays(uploads(), patternTexels(4, 1), 2, 1, true, 1)[0];
  ComPtr<ID3D12Resource> surface = textures().uploadTextureArrays(uploads(), patternTexels(4, 2), 2, 1, false, 2)[0];
  SceneTextures::writeTextureGroupDescriptors(uploads(), 0, {albedo, nullptr, surface});
  const auto a = viewAt(base + 21);
  EXPECT_EQ(a.resource, albedo.Get());
  EXPECT_EQ(a.view.Format, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB);
  EXPECT_EQ(a.view.Texture2DArray.MipLevels, 2u);
  EXPECT_EQ(a.view.Texture2DArray.ArraySize, 1u);
  EXPECT_EQ(viewAt(base + 23).resource, surface.Get());
  EXPECT_EQ(viewAt(base + 23).view.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
  // Entry 1 is the explicit null, entry 3 the first one past the list of three, and entry 31 the
  // last of the group.
  for (std::uint32_t i : {1u, 3u, 31u}) {
    const auto empty = viewAt(base + 21 + i);
    EXPECT_EQ(empty.resource, nullptr) << i;
    EXPECT_EQ(empty.view.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(empty.view.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2DARRAY);
    EXPECT_EQ(empty.view.Texture2DArray.MipLevels, 1u);
    EXPECT_EQ(empty.view.Texture2DArray.ArraySize, 1u);
  }
  SceneTextures::writeTextureGroupDescriptors(uploads(), 1, {surface});
  EXPECT_EQ(viewAt(base + 53).resource, surface.Get());
  EXPECT_EQ(viewAt(base + 54).resource, nullptr);
  EXPECT_EQ(viewAt(base + 52).resource, nullptr);  // group 0's last slot is left alone
  SceneTextures::writeTextureGroupDescriptors(uploads(), 2, {albedo});
  EXPECT_EQ(viewAt(base + 85).resource, albedo.Get());
  EXPECT_EQ(viewAt(base + 116).resource, nullptr);
}

// Two material records of 28 words each decide whether the table is needed: all-zero records give
// a 1 x 1 default texture, and bits in word 24 of the second record make the file mandatory. Slot
// 15 shows the current texture in both cases.
TEST_F(TextureArrays, GgxTableIsReadOnlyWhenAMaterialAsksForIt) {
  const fs::path folder = fs::temp_directory_path() / "kernels";
  fs::create_directories(folder);
  std::vector<std::uint32_t> materials(2 * 28, 0);
  // Without a material asking, the file is never opened: a missing file gives the default texel.
  r->loadGgxEnergyTable(folder, materials);
  ASSERT_TRUE(r->sceneTextures().ggxEnergyTexture());
  EXPECT_EQ(r->sceneTextures().ggxEnergyTexture()->GetDesc().Width, 1u);
  EXPECT_EQ(viewAt(15).resource, r->sceneTextures().ggxEnergyTexture());
  r->submitAndWait();
  EXPECT_EQ(readSubresource(r->sceneTextures().ggxEnergyTexture(), 0, 8),
            bytesOf(std::vector<std::uint16_t>{0x0000, 0x3C00, 0x0000, 0x3C00}));

  materials[28 + 24] = (3u << 10) | (1u << 5);
  // The readback above submitted its list, so the next load needs an open one. The refused load
  // submits nothing, which lets the successful load below record into the same list.
  r->resetCommandList();
  try {
    r->loadGgxEnergyTable(folder, materials);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GGX energy table is required by this material cache");
  }
  // Uses the table from the build's bin folder, so that file has to exist before this test runs.
  const std::string table = platform::readFile(fs::path(HALVANE_BINARY_DIR) / "bin" / "ggx-energy.bin");
  platform::writeFileAtomically(folder / "ggx-energy.bin", table);
  r->loadGgxEnergyTable(folder, materials);
  const D3D12_RESOURCE_DESC desc = r->sceneTextures().ggxEnergyTexture()->GetDesc();
  EXPECT_EQ(desc.Width, 64u);
  EXPECT_EQ(desc.DepthOrArraySize, 1);
  EXPECT_EQ(desc.MipLevels, 7);
  EXPECT_EQ(viewAt(15).resource, r->sceneTextures().ggxEnergyTexture());
  r->submitAndWait();
  const std::vector<unsigned char> texels = readSubresource(r->sceneTextures().ggxEnergyTexture(), 0, 8);
  // The first 16 bytes of the file are not texels; everything after them must equal level 0 byte
  // for byte.
  EXPECT_EQ(texels, std::vector<unsigned char>(table.begin() + 16, table.end()));
}

}  // namespace

}  // namespace texture_arrays_test
