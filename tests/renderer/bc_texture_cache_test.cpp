// The BC texture cache behind the texture descriptors: each surface kind uploads and its first mip
// reads back, the level drop that fits the video-memory budget, the fallback to the RGBA8 arrays, and
// the start of the texture service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "materials_fixture.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/environment.h"
#include "scene/texture_bc_upload.h"
#include "support/bc_cache_writer.h"
#include "textures/texture_service.h"

namespace bc_texture_cache_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Bytes = std::vector<unsigned char>;

// The tests give the albedo id 1, a surface array in one piece id 2, and the two halves of a split
// surface ids 3 (BC5) and 4 (BC4). A later call to firstMip names an array by its position in the
// spec, not by this id.
testsupport::BcArraySpec arrayOf(std::uint32_t id, std::uint32_t format, std::uint32_t size,
                                 std::vector<testsupport::BcLayerSpec> layers) {
  testsupport::BcArraySpec a;
  a.id = id;
  a.format = format;
  a.size = size;
  a.layers = std::move(layers);
  return a;
}

// Mip 0 of a layer of a patterned cache.
Bytes firstMip(std::size_t array, std::size_t layer, std::uint32_t size, std::uint32_t blockBytes) {
  // A block covers 4 x 4 texels, so the size must be a multiple of 4. For size 8 and 16-byte
  // blocks this is 2 * 2 * 16 = 64 bytes.
  Bytes out(static_cast<std::size_t>((size / 4) * (size / 4) * blockBytes));
  // The pattern depends on array, layer and byte offset, so a slice read back from the wrong layer
  // or the wrong offset does not pass for the right one.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = testsupport::bcDataByte(array, layer, i);
  return out;
}

// Gives each test an asset whose cache file holds known bytes, and a working copy of its surface
// settings. The upload takes the asset and the table apart and may rewrite the table, so comparing
// the two afterwards shows whether it did. A test that edits asset->surfaceSettings after useCache
// must copy it to the table again before it uploads.
class BcTextureCache : public test_support::MaterialsFixture {
 protected:
  // The asset of a small loaded scene with this cache and layer geometry in place of its own.
  void useCache(const testsupport::BcCacheSpec& cacheSpec, std::uint32_t edge, std::uint32_t layers,
                bool surfaceMaps) {
    asset = loadScene();
    testsupport::BcCacheSpec spec = cacheSpec;
    // Set here whatever the caller's spec says, because firstMip computes its expected bytes from
    // this pattern.
    spec.patternedData = true;
    platform::writeFileAtomically(folder / "materials.k3bc", testsupport::buildBcCache(spec));
    // The cache is read back from the written file, so the file's own layout is parsed as well,
    // and the name materials.k3bc turns up in the log lines checked below.
    asset->textureCache = std::make_shared<texture_bc::CacheFile>(texture_bc::readCacheFile(folder / "materials.k3bc"));
    asset->layerSize = edge;
    asset->layerCount = layers;
    asset->surfacePayloadDeferred = surfaceMaps;
    asset->surfaceTexels.assign(1, 0);
    // Four words for each layer after a header of four, so the words of layer n, counted from 1,
    // start at 4 * n. With 3 layers that is 16 words, and layer 3 starts at word 12.
    asset->surfaceSettings.assign(4 * (std::size_t{layers} + 1), 0);
    asset->surfaceSettings[0] = edge;
    // Taken last, so that a test which changes no settings can pass the table on as it is.
    table = asset->surfaceSettings;
  }

  // The last argument is a subresource index: mip + slice * mip count. Index 0 is mip 0 of the
  // first slice, and tests that want slice 1 pass the mip count instead.
  Bytes slice0(ID3D12Resource* texture) {
    return test_support::readBack(*r, texture, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, 0);
  }

  std::unique_ptr<Asset> asset;
  std::vector<std::uint32_t> table;
};

TEST_F(BcTextureCache, SplitSurfacesAreCompacted) {
  // The albedo has format 0 and leaves the format to its layers, which mix 71 and 77. The surface
  // comes as a BC5 and a BC4 array with three layers each, though two of those layers will be
  // used.
  useCache({.arrays = {arrayOf(1, 0, 8, {{.format = 71}, {.format = 77}, {.format = 71}}),
                       arrayOf(3, texture_bc::kFormatBc5, 8, std::vector<testsupport::BcLayerSpec>(3, {.format = 83})),
                       arrayOf(4, texture_bc::kFormatBc4, 8, std::vector<testsupport::BcLayerSpec>(3, {.format = 80}))}},
           8, 3, true);
  asset->surfaceSettings[4 * 1] = 1;  // layers 1 and 3 use surface maps, layer 2 does not
  asset->surfaceSettings[4 * 3] = 2;
  table = asset->surfaceSettings;
  // A device without tiled resources tier 2 cannot stream: the arrays are uploaded whole.
  platform::cpu_device::setFaults(platform::cpu_device::parseFaults("tiled-tier=1"));
  const bool uploaded = r->uploadBcTextureCache(*asset, table);
  // Cleared before the assertion, since a failing ASSERT returns at once and would leave the fault
  // set for the tests that follow.
  platform::cpu_device::setFaults({});
  ASSERT_TRUE(uploaded);

  // A used layer keeps its value in the low bits and gets its slice in the compacted arrays from
  // bit 16 up. Layer 1 goes to slice 0, so its word stays 1. Layer 3 goes to slice 1, so 2 becomes
  // 2 | (1 << 16). Layer 2 has no slice and stays 0.
  EXPECT_EQ(table[4 * 1], 1u);
  EXPECT_EQ(table[4 * 2], 0u);
  EXPECT_EQ(table[4 * 3], 2u | (1u << 16));
  // Bit 0 of this header word is set for a compacted split surface. The tests without a split
  // expect the whole table unchanged, which leaves the bit at 0.
  EXPECT_EQ(table[2] & 1u, 1u);
  ASSERT_TRUE(r->sceneTextures().firstChunk(0) && r->sceneTextures().firstChunk(1) && r->sceneTextures().firstChunk(2));
  EXPECT_EQ(r->sceneTextures().albedoLayers(), 3u);
  // Three layers in the file, but two slices here: layer 2 uses no surface map and takes no video
  // memory.
  EXPECT_EQ(r->sceneTextures().firstChunk(1)->GetDesc().DepthOrArraySize, 2);
  EXPECT_EQ(r->sceneTextures().firstChunk(1)->GetDesc().Format, DXGI_FORMAT_BC5_UNORM);
  EXPECT_EQ(r->sceneTextures().firstChunk(2)->GetDesc().Format, DXGI_FORMAT_BC4_UNORM);
  EXPECT_EQ(slice0(r->sceneTextures().firstChunk(1)), firstMip(1, 0, 8, 16));
  // An 8 x 8 texture has 4 mips, so subresource 4 is mip 0 of slice 1. Its bytes must come from
  // the file's layer index 2, which shows that the data moved together with the slice number in
  // the table.
  EXPECT_EQ(test_support::readBack(*r, r->sceneTextures().firstChunk(2), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, 4),
            firstMip(2, 2, 8, 8));  // slice 1 (mip 0) holds layer 3
  // The albedo mixes BC1 and BC3 without punch-through: one BC3 array.
  EXPECT_EQ(r->sceneTextures().firstChunk(0)->GetDesc().Format, DXGI_FORMAT_BC3_TYPELESS);
  // Slice 1 is the layer that was BC3 in the file, so its bytes arrive unchanged. The two BC1
  // layers are transcoded and would not match the pattern.
  EXPECT_EQ(test_support::readBack(*r, r->sceneTextures().firstChunk(0), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, 4),
            firstMip(0, 1, 8, 16));

  // The resource is typeless, so the view picks the sRGB reading of the albedo.
  const auto albedoView = viewAt(1);
  EXPECT_EQ(albedoView.resource, r->sceneTextures().firstChunk(0));
  EXPECT_EQ(albedoView.view.Format, DXGI_FORMAT_BC3_UNORM_SRGB);
  EXPECT_EQ(viewAt(2).resource, r->sceneTextures().firstChunk(1));
  EXPECT_EQ(viewAt(base() + 10).resource, r->sceneTextures().firstChunk(2));
  // From base() + 21 the three texture groups follow each other 32 descriptors apart: albedo, then
  // the BC5 array, then the BC4 array. The slot at base() + 22 is the albedo group's second, and
  // it stays empty because the albedo fits in one chunk.
  EXPECT_EQ(viewAt(base() + 21).resource, r->sceneTextures().firstChunk(0));
  EXPECT_EQ(viewAt(base() + 21 + 32).resource, r->sceneTextures().firstChunk(1));
  EXPECT_EQ(viewAt(base() + 21 + 64).resource, r->sceneTextures().firstChunk(2));
  EXPECT_EQ(viewAt(base() + 22).resource, nullptr);

  EXPECT_THAT(starting("TEXTURE STREAMING"),
              ElementsAre("TEXTURE STREAMING unavailable (texture streaming: tiled resources tier 2 required), "
                          "uploading whole arrays"));
  EXPECT_THAT(starting("Texture array "),
              ElementsAre(StartsWith("Texture array 1 BC3_SRGB size=8 layers=3 mips=4 vram_bytes="),
                          StartsWith("Texture array 2 BC5 size=8 layers=2 mips=4 vram_bytes="),
                          StartsWith("Texture array 26 BC4 size=8 layers=2 mips=4 vram_bytes=")));
  const auto cacheLine = starting("TEXTURE CACHE ");
  // Stops the test here if the line is absent, as indexing an empty vector below would be
  // undefined.
  ASSERT_EQ(cacheLine.size(), 1u);
  EXPECT_THAT(cacheLine[0], StartsWith("TEXTURE CACHE materials.k3bc albedo=BC3_SRGB surface=BC5+BC4 "
                                       "compacted_surface_layers=2 vram_bytes="));
  EXPECT_THAT(cacheLine[0], HasSubstr(" streaming=0 total_ms="));
}

TEST_F(BcTextureCache, ABc3SurfaceArrayAndAPunchThroughAlbedoThatStaysBc1) {
  platform::setEnvironment("K3_TEXTURE_STREAMING", "0");
  // Flag 4 marks the first layer as punch-through. Both albedo layers are BC1, so nothing has to
  // be transcoded and the array can keep 8-byte blocks.
  useCache({.arrays = {arrayOf(1, 0, 4, {{.format = 71, .flags = 4}, {.format = 71}}),
                       arrayOf(2, texture_bc::kFormatBc3, 4, std::vector<testsupport::BcLayerSpec>(2, {.format = 77}))}},
           4, 2, true);
  ASSERT_TRUE(r->uploadBcTextureCache(*asset, table));
  EXPECT_EQ(r->sceneTextures().firstChunk(0)->GetDesc().Format, DXGI_FORMAT_BC1_TYPELESS);
  EXPECT_EQ(viewAt(1).view.Format, DXGI_FORMAT_BC1_UNORM_SRGB);
  EXPECT_EQ(slice0(r->sceneTextures().firstChunk(0)), firstMip(0, 0, 4, 8));
  EXPECT_EQ(r->sceneTextures().firstChunk(1)->GetDesc().Format, DXGI_FORMAT_BC3_UNORM);
  EXPECT_EQ(slice0(r->sceneTextures().firstChunk(1)), firstMip(1, 0, 4, 16));
  // A surface in one BC3 array fills the second group alone; the third group is for the BC4 half
  // of a split.
  EXPECT_EQ(r->sceneTextures().firstChunk(2), nullptr);
  EXPECT_EQ(viewAt(base() + 10).resource, nullptr);
  // All layers keep their file positions, so there are no slice numbers to write into the table.
  EXPECT_EQ(table, asset->surfaceSettings);
  platform::unsetEnvironment("K3_TEXTURE_STREAMING");
  EXPECT_THAT(starting("TEXTURE STREAMING"), ElementsAre("TEXTURE STREAMING disabled by K3_TEXTURE_STREAMING=0"));
  EXPECT_THAT(starting("TEXTURE CACHE ")[0],
              StartsWith("TEXTURE CACHE materials.k3bc albedo=BC1_SRGB surface=BC3 compacted_surface_layers=0 "));
}

TEST_F(BcTextureCache, ANormalArrayWithoutRoughnessIsNoSplit) {
  useCache({.arrays = {arrayOf(1, texture_bc::kFormatBc3, 4, {{.format = 77}}),
                       arrayOf(3, texture_bc::kFormatBc5, 4, {{.format = 83}})}},
           4, 1, true);
  // The layer does ask for a surface map, so the unchanged table below comes from the absent BC4
  // array and not from a lack of users.
  asset->surfaceSettings[4] = 1;
  table = asset->surfaceSettings;
  ASSERT_TRUE(r->uploadBcTextureCache(*asset, table));
  EXPECT_EQ(table, asset->surfaceSettings);
  EXPECT_EQ(r->sceneTextures().firstChunk(1), nullptr);
  EXPECT_TRUE(r->sceneTextures().chunks(1).empty());
  // D3D12 allows a view without a resource, but its description must still name a format. Reads
  // through such a view return zero.
  const auto surfaceView = viewAt(2);
  EXPECT_EQ(surfaceView.resource, nullptr);
  EXPECT_EQ(surfaceView.view.Format, DXGI_FORMAT_BC3_UNORM_SRGB);
  EXPECT_EQ(viewAt(base() + 21 + 32).resource, nullptr);
  EXPECT_THAT(starting("TEXTURE CACHE ")[0], HasSubstr(" surface=BC3 compacted_surface_layers=0 "));
  EXPECT_THAT(starting("Texture array "), ElementsAre(StartsWith("Texture array 1 BC3_SRGB ")));
}

TEST_F(BcTextureCache, WithoutSurfaceMapsTheFlatRgba8LayersFillTheSurfaceGroup) {
  // The cache holds just the albedo, and the last argument says that the scene has no surface
  // maps.
  useCache({.arrays = {arrayOf(1, texture_bc::kFormatBc3, 4, std::vector<testsupport::BcLayerSpec>(2, {.format = 77}))}},
           4, 2, false);
  ASSERT_TRUE(r->uploadBcTextureCache(*asset, table));
  ASSERT_EQ(r->sceneTextures().chunks(1).size(), 1u);
  const D3D12_RESOURCE_DESC desc = r->sceneTextures().firstChunk(1)->GetDesc();
  EXPECT_EQ(desc.Width, 1u);
  EXPECT_EQ(desc.DepthOrArraySize, 2);
  // Each flat layer is a single texel with one mip, so subresource 1 is slice 1. Read as a normal,
  // 0x80 is close to 0 and 0xFF is 1, which points straight out of the surface.
  EXPECT_EQ(test_support::readBack(*r, r->sceneTextures().firstChunk(1), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, 1),
            (Bytes{0x80, 0x80, 0xFF, 0xFF}));
  EXPECT_EQ(viewAt(base() + 21 + 32).resource, r->sceneTextures().firstChunk(1));
  EXPECT_THAT(starting("TEXTURE CACHE ")[0], HasSubstr(" albedo=BC3_SRGB surface=RGBA8 compacted_surface_layers=0 "));
}

TEST_F(BcTextureCache, TheBudgetForcesALevelDrop) {
  // Whole arrays (a streamer keeps only the levels the frames ask for).
  platform::setEnvironment("K3_TEXTURE_STREAMING", "0");
  // Mip 0 alone takes 128 * 128 * 16 = 262144 bytes, more than the 188743 that the budget allows.
  // From 256 down the whole chain takes 87408 bytes, so one dropped level is enough.
  useCache({.arrays = {arrayOf(1, texture_bc::kFormatBc3, 512, {{.format = 77}})}}, 512, 1, false);
  r->vramMonitor().setDedicatedVideoMemory(1 << 20);  // 18 % of 1 MiB holds no 512 x 512 BC3 chain
  const bool uploaded = r->uploadBcTextureCache(*asset, table);
  platform::unsetEnvironment("K3_TEXTURE_STREAMING");
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(r->sceneTextures().firstChunk(0)->GetDesc().Width, 256u);
  // 256 down to 1 is nine mips, one fewer than the ten of a 512 chain.
  EXPECT_EQ(r->sceneTextures().firstChunk(0)->GetDesc().MipLevels, 9u);
  EXPECT_EQ(r->sceneTextures().levelDrop(), 1u);
  // The first kept mip is the file's second one.
  Bytes second(static_cast<std::size_t>(64 * 64 * 16));
  // The pattern's offset runs on through the mips of a layer, so the second mip starts after the
  // 262144 bytes of the first.
  const std::uint64_t skipped = 128 * 128 * 16;
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = testsupport::bcDataByte(0, 0, skipped + i);
  EXPECT_EQ(slice0(r->sceneTextures().firstChunk(0)), second);
  EXPECT_THAT(starting("TEXTURE BUDGET"),
              ElementsAre("TEXTURE BUDGET array 1 reduced 512 -> 256 to fit VRAM (dedicated 1 MB, 1 layers)"));
  EXPECT_THAT(starting("Texture array ")[0], StartsWith("Texture array 1 BC3_SRGB size=256 layers=1 mips=9 "));
}

TEST_F(BcTextureCache, APunchThroughLayerThatMustBecomeBc3FallsBackToRgba8) {
  // The second layer is BC3, so the array would have to be BC3 throughout, and the punch-through
  // BC1 layer cannot be turned into that.
  useCache({.arrays = {arrayOf(1, 0, 4, {{.format = 71, .flags = 4}, {.format = 77}})}}, 4, 2, false);
  // This value and the layer count of 9 below are deliberately stale. The checks at the end can
  // hold only if the failed upload puts back the asset's settings and clears the count, so that
  // the RGBA8 path starts afresh.
  table[4] = 0xDEAD;
  r->sceneTextures().setAlbedoLayers(9);
  platform::setEnvironment("K3_TEXTURE_STREAMING", "0");  // the whole-array upload refuses the layer
  // The failure comes back as false, with the reason in the log line, so the caller can go on to
  // load the RGBA8 arrays.
  EXPECT_FALSE(r->uploadBcTextureCache(*asset, table));
  platform::unsetEnvironment("K3_TEXTURE_STREAMING");
  EXPECT_THAT(starting("TEXTURE CACHE "),
              ElementsAre("TEXTURE CACHE upload failed (texture_bc: punch-through BC1 cannot be transcoded to BC3), "
                          "loading RGBA8 arrays"));
  EXPECT_EQ(table, asset->surfaceSettings);
  EXPECT_EQ(r->sceneTextures().firstChunk(0), nullptr);
  EXPECT_TRUE(r->sceneTextures().chunks(0).empty());
  EXPECT_EQ(r->sceneTextures().albedoLayers(), 0u);
  EXPECT_EQ(r->sceneTextures().streamer(), nullptr);
}

TEST_F(BcTextureCache, TheTextureServiceFollowsTheLoadOptions) {
  std::unique_ptr<Asset> scene = loadScene();
  ASSERT_TRUE(texsvc::serviceEnabled());  // on by default
  r->startTextureService(*scene);
  ASSERT_NE(r->sceneTextures().service(), nullptr);
  const auto on = starting("TEXSVC on cache=");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_NE(on[0].find(" max_bitmaps=16384"), std::string::npos);

  // A second scene on the same renderer changes the scene of the running service.
  r->startTextureService(*scene);
  // Still one start line after the second call: the service was kept and not started again.
  EXPECT_EQ(starting("TEXSVC on cache=").size(), 1u);
  EXPECT_THAT(starting("TEXSVC scene change"), testing::ElementsAre(testing::StartsWith("TEXSVC scene change TEXSVC bitmaps=0 live=0 ")));

  platform::setEnvironment("HALVANE_TEXTURE_SERVICE", "0");
  // The variable is read at each call, so a change takes effect while the process runs.
  ASSERT_FALSE(texsvc::serviceEnabled());
  // Starting with the service switched off also removes the one that was running, so the pointer
  // must be null afterwards.
  r->startTextureService(*scene);
  EXPECT_EQ(r->sceneTextures().service(), nullptr);
  platform::unsetEnvironment("HALVANE_TEXTURE_SERVICE");
}

}  // namespace

}  // namespace bc_texture_cache_test
