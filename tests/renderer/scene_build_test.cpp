// The scene build on the CPU device: every buffer it makes holds what the asset gave it, large arrays
// go up in pieces, the texture chunk word and its line, the 2048-layer refusal, bounds, a scene without
// meshes, and rays through the built top levels.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>

#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/descriptor_probe.h"
#include "platform/d3d12/ray_tracing.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"
#include "renderer/scene_bounds.h"
#include "renderer/scene_upload.h"
#include "scene/asset.h"
#include "strip_scene.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"

namespace scene_build_test {

namespace fs = std::filesystem;
namespace cd = platform::cpu_device;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Small and unequal, so that swapped sides would show in an image; the pixel buffer sizes checked
// below follow from these 320 pixels.
constexpr std::uint32_t kWidth = 20;
constexpr std::uint32_t kHeight = 16;

// Takes the raw bytes of an array, so that data of different element types can be compared with a
// buffer's contents by the same means. The count is in elements, not bytes.
template <typename T>
std::vector<std::uint8_t> bytesOf(const T* data, std::size_t count) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(p, p + count * sizeof(T));
}
template <typename C>
std::vector<std::uint8_t> bytesOf(const C& c) {
  return bytesOf(c.data(), c.size());
}

fs::path writeScene(const std::string& name) { return test_support::writeStripScene(name); }

// Gives each test a fresh renderer on the CPU device with an open command list, a descriptor heap
// for the scene's views and the log lines in `lines`. The tests call buildScene or the upload
// functions on it and then inspect buffers, views and counters.
class SceneBuild : public ::testing::Test {
 protected:
  using Geometry = SceneBuffers::Geometry;

  void SetUp() override {
    // The device's counters outlive a test; without the reset a validation message of an earlier
    // test would be counted in this one.
    cd::resetCounters();
    platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    r = test_support::makeCpuRenderer(kWidth, kHeight);
    // The build writes views into this heap, among them the UV2 views at the slots 16510 and 16511
    // past the base, so it has to be large enough for them.
    D3D12_DESCRIPTOR_HEAP_DESC heap{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 16528,
                                    D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ASSERT_EQ(r->device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(r->uavHeap.ReleaseAndGetAddressOf())), S_OK);
    r->resetCommandList();
  }
  // Both callbacks capture the fixture, so they are taken out before it is destroyed; a later log
  // line or piece event would otherwise write into a dead object.
  void TearDown() override {
    setScenePieceObserver({});
    platform::setLogSinkForTesting({});
  }

  // The buffer's bytes after the recorded work ran; the buffer is in state and stays there.
  std::vector<std::uint8_t> readBack(ID3D12Resource* buffer,
                                     D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE) {
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is noted and an
    // empty result returned, which keeps the null buffer from being read.
    EXPECT_NE(buffer, nullptr);
    if (!buffer) return {};
    // The build leaves its list closed; the reader wants it open.
    r->commandList->Close();
    r->resetCommandList();
    const std::vector<unsigned char> bytes = test_support::readBack(*r, buffer, state);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }

  // Looks up the view that the CPU device remembers for a heap slot. A slot without a view fails
  // the expectation, with the slot number as its message, and yields a default record.
  cd::ShaderResourceViewRecord viewAt(std::uint32_t slot) {
    cd::ShaderResourceViewRecord record;
    EXPECT_TRUE(cd::readShaderResourceView(r->device.Get(), r->uavCpuDescriptor(slot), record)) << slot;
    return record;
  }

  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    // Searching backwards from position 0 can match only at the start of the line, so a prefix
    // further in does not count.
    for (const std::string& line : lines)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }

  std::vector<std::string> lines;
  std::unique_ptr<Renderer> r;
};

TEST_F(SceneBuild, EveryBufferHoldsWhatTheAssetGave) {
  Asset asset(writeScene("every-buffer") / "scene.olr");
  // Set by hand before the build, so that the UV2 buffers and the extension part of the material
  // records have known contents to compare.
  asset.uv2MeshOffsets = {0, 0xFFFFFFFFu};
  asset.uv2Data = {7, 8, 9};
  asset.extensionRecords = {0xA1, 0xA2, 0xA3, 0xA4};
  r->buildScene(asset);

  EXPECT_EQ(readBack(r->sceneBuffers().geometry(Geometry::positions).Get()), bytesOf(asset.positions));
  EXPECT_EQ(readBack(r->sceneBuffers().geometry(Geometry::indices).Get()), bytesOf(asset.indices));
  EXPECT_EQ(readBack(r->sceneBuffers().geometry(Geometry::faceColours).Get()), bytesOf(asset.faceColours));
  EXPECT_EQ(readBack(r->sceneBuffers().geometry(Geometry::faceRecords).Get()), bytesOf(asset.faceRecords));
  EXPECT_EQ(readBack(r->sceneBuffers().geometry(Geometry::shadingNormals).Get()), bytesOf(asset.shadingNormals));
  // Two words a mesh: 0, 0 for the first and 4, 2 for the second.
  EXPECT_EQ(readBack(r->sceneBuffers().geometry(Geometry::meshOffsets).Get()), bytesOf(std::vector<std::uint32_t>{0, 0, 4, 2}));
  EXPECT_EQ(readBack(r->sceneBuffers().geometry(Geometry::instanceMeshes).Get()), bytesOf(std::vector<std::uint32_t>{0, 1, 0, 1}));
  std::vector<std::uint32_t> material;
  // The material buffer is the 28 words of each layer record, one record after the other, with the
  // extension records directly behind them. The GPU buffer and both host copies must hold this
  // same sequence.
  for (const LayerRecord& record : asset.layerRecords) material.insert(material.end(), record.words, record.words + 28);
  material.insert(material.end(), {0xA1, 0xA2, 0xA3, 0xA4});
  EXPECT_EQ(readBack(r->sceneBuffers().materialRecordBuffer().Get()), bytesOf(material));
  EXPECT_EQ(r->sceneBuffers().workingMaterialRecords(), material);
  EXPECT_EQ(r->sceneBuffers().baselineMaterialRecords(), material);
  // One albedo and one surface array: the chunk word stays 0.
  std::vector<std::uint32_t> table = asset.surfaceSettings;
  table[3] = 0;
  EXPECT_EQ(readBack(r->sceneBuffers().textureTableBuffer().Get()), bytesOf(table));
  EXPECT_EQ(r->sceneBuffers().textureTable(), table);
  EXPECT_EQ(readBack(r->emitters.buffer()), std::vector<std::uint8_t>(80, 0));
  // The scratch is left in the unordered access state, unlike the other buffers read here, so the
  // state has to be named for the readback's transitions to fit.
  EXPECT_EQ(readBack(r->sceneBuffers().kernelScratch().Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS),
            std::vector<std::uint8_t>(262464, 0));
  EXPECT_EQ(readBack(r->skyEnvironment.map().Get()), bytesOf(asset.environmentTexels));
  EXPECT_EQ(readBack(r->skyEnvironment.alias().Get()), bytesOf(asset.environmentAlias));
  ASSERT_EQ(r->skyEnvironment.cache().size(), 1u);
  EXPECT_EQ(r->skyEnvironment.cache()[0].key, (std::array<float, 24>{}));
  EXPECT_EQ(readBack(r->sceneBuffers().geometry(Geometry::uv2Index).Get()), bytesOf(asset.uv2MeshOffsets));
  EXPECT_EQ(readBack(r->sceneBuffers().geometry(Geometry::uv2Data).Get()), bytesOf(asset.uv2Data));
  // Slots are counted from the renderer's base in the heap. The element counts 2 and 3 below are
  // the lengths of the two UV2 lists, in words of 4 bytes.
  const auto base = static_cast<std::uint32_t>(r->uavHeapBase);
  EXPECT_EQ(viewAt(base + 16510).resource, r->sceneBuffers().geometry(Geometry::uv2Index).Get());
  EXPECT_EQ(viewAt(base + 16510).view.Buffer.NumElements, 2u);
  EXPECT_EQ(viewAt(base + 16511).view.Buffer.NumElements, 3u);
  EXPECT_EQ(viewAt(base + 16511).view.Buffer.StructureByteStride, 4u);

  // Sizes of the buffers the frame fills.
  EXPECT_EQ(r->traceBindings().frameConstantBuffer()->GetDesc().Width, 1024u);
  EXPECT_EQ(r->traceBindings().lightingConstantBuffer()->GetDesc().Width, 768u);
  // 16 bytes a pixel make 16 * 20 * 16 = 5120, and the first buffer has 32 bytes more, 5152 in
  // all. The readback buffer is just as large as that extra part.
  EXPECT_EQ(r->sceneBuffers().pixelBuffers()[0]->GetDesc().Width, 16u * kWidth * kHeight + 32);
  EXPECT_EQ(r->sceneBuffers().pixelBuffers()[1]->GetDesc().Width, 16u * kWidth * kHeight);
  EXPECT_EQ(r->sceneBuffers().pixelReadback()->GetDesc().Width, 32u);
  EXPECT_TRUE(r->lights.buffer());
  EXPECT_EQ(r->sceneTextures().albedoLayers(), 1u);

  // Counts, lists and bounds.
  EXPECT_EQ(r->sceneInstances.meshCount(), 2u);
  EXPECT_EQ(r->sceneInstances.faceColourCount(), 6u);
  EXPECT_EQ(r->sceneInstances.vertexCount(), 10u);
  // Counts triangles once per instance: the meshes 0, 1, 0, 1 with 2 and 4 triangles make 12,
  // while the face colours above are stored once per mesh and make 6.
  EXPECT_EQ(r->sceneInstances.instancedTriangles(), 2u + 4 + 2 + 4);
  EXPECT_EQ(r->sceneInstances.flags(), std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(r->sceneInstances.instanceMeshes(), (std::vector<std::uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(r->sceneInstances.sceneBounds().minimum, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(r->sceneInstances.sceneBounds().maximum, (std::array<float, 3>{32, 1, 5}));
  ASSERT_EQ(r->accelerationScenes.bottomLevels().size(), 2u);
  for (std::size_t i = 0; i < r->sceneInstances.count(); ++i) {
    // The ID is the instance's index, which is what a ray hit reports back. Instances of one mesh
    // point to the same bottom level, so four instances share two.
    EXPECT_EQ(r->sceneInstances.descs()[i].InstanceID, i);
    EXPECT_EQ(r->sceneInstances.descs()[i].AccelerationStructure,
              r->accelerationScenes.bottomLevel(r->sceneInstances.instanceMeshes()[i])->GetGPUVirtualAddress());
  }
  // Every buffer was left in the state its transitions named, and nothing is left staged.
  EXPECT_EQ(cd::validationMessageCount(), 0u);
  EXPECT_TRUE(r->uploadStaging.empty());
  EXPECT_FALSE(r->sceneBuffers().uploadPiece());
}

// Instance 0 is in the dynamic top level and the other three are in the static one, so the same
// rays are traced against both and have to hit in one and miss in the other.
TEST_F(SceneBuild, RaysThroughTheTopLevelsHitTheInstancesTheAssetPlaced) {
  const Asset asset(writeScene("rays") / "scene.olr");
  r->buildScene(asset);
  const auto staticTop =
      cd::accelerationStructureAt(r->device.Get(), r->accelerationScenes.staticTopLevel()->GetGPUVirtualAddress());
  const auto dynamicTop =
      cd::accelerationStructureAt(r->device.Get(), r->accelerationScenes.dynamicTopLevel()->GetGPUVirtualAddress());
  // The structures are looked up by GPU address and dereferenced below, so the test stops here if
  // either was not found.
  ASSERT_TRUE(staticTop && dynamicTop);
  // Rays start at height 10 and look straight down, so the distance of a hit is 10 minus the
  // surface's height: t = 10 means height 0 and t = 5 means height 5, the top of the scene bounds.
  const auto down = [](float x) { return cd::TraceRay{{x, 0.5f, 10.0f}, 0.0f, {0.0f, 0.0f, -1.0f}, 100.0f}; };
  // One ray for each of the four instances and a last one at x = 45, beyond the scene's end at x =
  // 32, which must miss.
  const cd::TraceRay rays[] = {down(0.5f), down(11.5f), down(20.5f), down(31.5f), down(45.0f)};
  cd::TraceHit hits[5];
  cd::traceClosest(*staticTop, cd::TraceOptions{}, rays, hits, 5);
  EXPECT_FALSE(hits[0].hit());  // the reference instance is only in the dynamic top level
  EXPECT_EQ(hits[1].instanceId, 1u);
  EXPECT_FLOAT_EQ(hits[1].t, 10.0f);
  EXPECT_EQ(hits[2].instanceId, 2u);
  EXPECT_EQ(hits[3].instanceId, 3u);
  EXPECT_FLOAT_EQ(hits[3].t, 5.0f);
  EXPECT_FALSE(hits[4].hit());
  // Traces just the first two rays; the later entries of `hits` still hold the results from the
  // static top level and are not looked at again.
  cd::traceClosest(*dynamicTop, cd::TraceOptions{}, rays, hits, 2);
  EXPECT_EQ(hits[0].instanceId, 0u);
  EXPECT_FALSE(hits[1].hit());
}

TEST_F(SceneBuild, ASceneWithoutMeshesStopsAfterTheUploadsAndStartsTheStreamedScene) {
  Asset asset(writeScene("no-meshes") / "scene.olr");
  // Meshes and instances are taken away but the vertex arrays stay in the asset, so a build that
  // still uploaded them would give the position buffer another size than the 65536 bytes expected
  // below.
  asset.meshes.clear();
  asset.instances.clear();
  r->buildScene(asset);
  EXPECT_TRUE(r->streamScene().started());
  EXPECT_TRUE(r->accelerationScenes.bottomLevels().empty());
  // The geometry buffers are the streamed scene's own, not uploads of the asset's arrays.
  ASSERT_TRUE(r->sceneBuffers().geometry(Geometry::positions));
  EXPECT_EQ(r->sceneBuffers().geometry(Geometry::positions)->GetDesc().Width, 65536u);
  // The tables, the environment and the UV2 buffers are there; empty UV2 lists hold one word each.
  EXPECT_TRUE(r->sceneBuffers().materialRecordBuffer());
  EXPECT_TRUE(r->skyEnvironment.map());
  // D3D12 does not create buffers of zero width, so an empty list still needs something to bind.
  EXPECT_EQ(readBack(r->sceneBuffers().geometry(Geometry::uv2Index).Get()), bytesOf(std::vector<std::uint32_t>{0xFFFFFFFFu}));
  EXPECT_EQ(readBack(r->sceneBuffers().geometry(Geometry::uv2Data).Get()), bytesOf(std::vector<std::uint32_t>{0}));
}

TEST_F(SceneBuild, TexturesOfSideAbove1024NeedTheBcCache) {
  Asset asset(writeScene("side-2048") / "scene.olr");
  // The first word of the surface settings is the side of a texture layer. With 2048 and no usable
  // BC cache the build has to throw instead of going on with the plain texels.
  asset.surfaceSettings[0] = 2048;
  try {
    r->buildScene(asset);
    // Reached only if nothing was thrown; it records the failure and leaves the test.
    FAIL() << "the build went on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "2048 texture layers need the BC texture cache (materials.k3bc), which could not be uploaded");
  }
}

TEST_F(SceneBuild, MoreThan2048LayersFillTheChunkWordAndSayHowTheSetsAreSplit) {
  Asset asset(writeScene("chunks") / "scene.olr");
  // 3000 albedo layers of one texel and a surface payload of another size: flat surface layers.
  asset.surfaceSettings[0] = 1;
  // With a side of 1 each texel is a layer. 3000 layers exceed the 2048 of one array and are split
  // into two, of 2048 and 952.
  asset.albedoTexels.assign(3000, 0xFF336699u);
  asset.surfaceTexels.assign(5, 0);
  r->buildScene(asset);
  EXPECT_EQ(r->sceneTextures().chunks(0).size(), 2u);
  EXPECT_EQ(r->sceneTextures().chunks(1).size(), 2u);
  // The low byte counts the albedo arrays and the next byte the surface arrays, two each. Working
  // copy and baseline must both carry the word, or an edit that starts from the baseline would
  // lose it.
  EXPECT_EQ(r->sceneBuffers().textureTable()[3], 0x0202u);
  EXPECT_EQ(r->sceneBuffers().baseTextureTable()[3], 0x0202u);
  EXPECT_THAT(lines, Contains("TEXTURE CHUNKS albedo_slices=3000 albedo_arrays=2 surface_arrays=2 "
                              "roughness_arrays=0 (2048 slices per array)"));
  // The flat surface layers are one texel each.
  EXPECT_EQ(r->sceneTextures().chunks(1)[0]->GetDesc().Width, 1u);
}

TEST_F(SceneBuild, TimingLinesNameEveryStepInOrder) {
  setenv("HALVANE_ASSET_TIMING", "1", 1);
  const Asset asset(writeScene("timing") / "scene.olr");
  // Drops what loading the asset has logged, so that the lines left come from the build.
  lines.clear();
  r->buildScene(asset);
  std::vector<std::string> steps;
  for (const std::string& line : linesStartingWith("SCENE BUILD TIMING ")) {
    EXPECT_THAT(line, HasSubstr(" ms="));
    // The prefix is 19 characters long, so the step's name lies between there and " ms=": "SCENE
    // BUILD TIMING blas ms=3" gives "blas".
    steps.push_back(line.substr(19, line.find(" ms=") - 19));
  }
  // Compares the whole list, so a step that is missing, added or moved fails the test. A new build
  // step with a timing line has to be entered here at its place.
  EXPECT_EQ(steps, (std::vector<std::string>{"textures", "uploads", "opaque-flags", "blas", "bounds",
                                             "instances+caustics", "static-tlas", "top"}));
}

// The word is 0 while neither set has more than one array. Otherwise the albedo count is in the
// low byte and the surface count in the next: 3 and 1 give 0x0103. A set without arrays counts as
// one, so 0 and 2 give 0x0201, and of a larger count the low byte remains, 259 = 0x103 giving
// 0x03.
TEST(TextureChunkWord, CountsEachSetWhenEitherIsSplit) {
  const struct {
    std::uint32_t albedo, surface, word;
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {3, 1, 0x0103}, {1, 2, 0x0201}, {0, 2, 0x0201}, {259, 1, 0x0103}};
  for (const auto& c : cases) EXPECT_EQ(textureChunkWord(c.albedo, c.surface), c.word) << c.albedo << "," << c.surface;
}

// --- Uploads in pieces ----------------------------------------------------------------------------------

class ScenePieces : public SceneBuild {
 protected:
  // The base set-up runs first, as it makes the renderer; the observer is then taken out by the
  // base class's TearDown.
  void SetUp() override {
    SceneBuild::SetUp();
    setScenePieceObserver([this](const ScenePieceEvent& e) { events.push_back(e); });
  }
  std::size_t count(ScenePieceEvent::Kind kind) const {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const ScenePieceEvent& e) { return e.kind == kind; }));
  }
  std::vector<ScenePieceEvent> events;
};

TEST_F(ScenePieces, EachRouteUploadsTheWholeArray) {
  // A piece is 4096 bytes and the zero piece 1024. The 10240 bytes used below therefore need three
  // copies as data (4096, 4096 and 2048) and ten when they come from the zero piece.
  const ScenePieceLimits limits{4096, 1024};
  std::vector<std::uint8_t> counting(10240);
  // Counts up from 1 and wraps around at 256, so each piece has bytes that are not zero.
  std::iota(counting.begin(), counting.end(), std::uint8_t{1});
  std::vector<std::uint8_t> lastByte(10240, 0);
  // A single set byte at the very end must keep the array off the zero route, which shows that the
  // check covers all of it and not just the first piece.
  lastByte.back() = 1;
  const std::vector<std::uint8_t> zeros(10240, 0);
  const struct {
    const char* name;
    std::vector<std::uint8_t> data;
    bool reuse;
    // The number of events expected of each kind. The reused buffer is overwritten by each piece,
    // so every copy needs its own submit before the next: 3 and 3. The zero piece does not change,
    // so its ten copies go out with one submit. An array shorter than a piece is only staged and
    // causes no submit itself.
    std::size_t staged, zeroPieces, uploadPieces, copies, submits;
  } cases[] = {
      {"one byte under a piece: staged", std::vector<std::uint8_t>(counting.begin(), counting.begin() + 4095), true, 1, 0, 0, 0, 0},
      {"exactly a piece: in pieces", std::vector<std::uint8_t>(counting.begin(), counting.begin() + 4096), true, 0, 0, 1, 1, 1},
      {"reused upload piece", counting, true, 0, 0, 1, 3, 3},
      {"only the last byte set", lastByte, true, 0, 0, 1, 3, 3},
      {"all zero from the zero piece", zeros, true, 0, 1, 0, 10, 1},
      {"reuse off: a buffer per piece", counting, false, 0, 0, 3, 3, 3},
      {"reuse off: zeros copied like data", zeros, false, 0, 0, 3, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    ComPtr<ID3D12Resource> buffer = r->uploadScenePiece(c.data.data(), c.data.size(), "piece test", limits, c.reuse);
    // A staged copy is merely recorded at this point. It has to run before the buffer is read, and
    // the staging buffers may be released only after the wait, since the GPU reads from them until
    // then.
    r->submitAndWait();
    releaseComVector(r->uploadStaging);
    EXPECT_EQ(readBack(buffer.Get()), c.data);
    EXPECT_EQ(count(ScenePieceEvent::staged), c.staged);
    EXPECT_EQ(count(ScenePieceEvent::zeroPieceMade), c.zeroPieces);
    EXPECT_EQ(count(ScenePieceEvent::uploadPieceMade), c.uploadPieces);
    EXPECT_EQ(count(ScenePieceEvent::pieceCopy), c.copies);
    EXPECT_EQ(count(ScenePieceEvent::submit), c.submits);
    // Lets the next case start without pieces. If they were kept, the "reused upload piece" case
    // would find the one made before it and count none made.
    r->sceneBuffers().releaseUploadPieces();
  }
  EXPECT_EQ(cd::validationMessageCount(), 0u);
}

TEST_F(ScenePieces, TheUploadBuffersAreMadeOncePerBuild) {
  const ScenePieceLimits limits{4096, 1024};
  // Both arrays are longer than a piece, so neither is staged: the zeros go through the zero piece
  // and the data through the upload piece. The second round has to find both buffers already made.
  const std::vector<std::uint8_t> zeros(5000, 0);
  const std::vector<std::uint8_t> data(9000, 7);
  for (int i = 0; i < 2; ++i) {
    r->uploadScenePiece(zeros.data(), zeros.size(), "zeros", limits, true);
    r->uploadScenePiece(data.data(), data.size(), "data", limits, true);
  }
  EXPECT_EQ(count(ScenePieceEvent::zeroPieceMade), 1u);
  EXPECT_EQ(count(ScenePieceEvent::uploadPieceMade), 1u);
  // The last piece of the data is copied from the start of the reused buffer.
  const auto last = std::find_if(events.rbegin(), events.rend(),
                                 [](const ScenePieceEvent& e) { return e.kind == ScenePieceEvent::pieceCopy; });
  // 9000 bytes are two full pieces of 4096 and a rest: 9000 - 8192 = 808 bytes at offset 8192.
  EXPECT_EQ(last->offset, 8192u);
  EXPECT_EQ(last->bytes, 808u);
}

// Below 16 MiB one thread copies. From there on it is up to four, but no more than the machine
// has: 2 on a machine with two. A hardware count of 0, which the standard library returns when it
// does not know, gives one thread.
TEST(ParallelCopy, ThreadsFollowTheSizeAndTheMachine) {
  const std::uint64_t mib16 = 0x1000000;
  const struct {
    std::uint64_t bytes;
    unsigned hardware, threads;
  } cases[] = {{mib16 - 1, 8, 1}, {mib16, 8, 4}, {mib16, 2, 2}, {mib16, 0, 1}, {mib16 * 4, 16, 4}};
  for (const auto& c : cases) EXPECT_EQ(parallelCopyThreads(c.bytes, c.hardware), c.threads) << c.bytes;
}

TEST(ParallelCopy, CopiesEveryByteOfAnUnalignedLargeRange) {
  // Just over the 16 MiB from which several threads may copy, and 13 bytes more, so that the range
  // does not divide into equal parts and the remainder has to be copied as well.
  const std::size_t bytes = 0x1000000 + 13;
  std::vector<std::uint8_t> source(bytes + 3);
  // As 131 is odd, 256 successive bytes all differ, so a range copied with a shift of a few bytes
  // does not compare equal.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::vector<std::uint8_t> destination(bytes + 5, 0);
  // The two offsets differ, so source and destination cannot both be aligned.
  parallelCopy(destination.data() + 5, source.data() + 3, bytes);
  EXPECT_TRUE(std::equal(source.begin() + 3, source.end(), destination.begin() + 5));
}

TEST(AnyNonZeroByte, FindsASingleByteAnywhere) {
  // A little over 17 MiB and an odd length, so that the search also has to cover a tail that fills
  // no whole word.
  std::vector<std::uint8_t> data(0x1100000 + 7, 0);
  EXPECT_FALSE(anyNonZeroByte(data.data(), data.size()));
  EXPECT_FALSE(anyNonZeroByte(data.data(), 0));
  // The first byte, the last byte of the first 64 KiB, the middle and the very last byte.
  for (const std::size_t at : {std::size_t{0}, std::size_t{65535}, data.size() / 2, data.size() - 1}) {
    data[at] = 0x40;
    EXPECT_TRUE(anyNonZeroByte(data.data(), data.size())) << at;
    // Takes the byte back, so that the next position is found by itself and not by this one.
    data[at] = 0;
  }
}

// --- Bounds ---------------------------------------------------------------------------------------------

InstanceRecord instanceOf(std::uint32_t mesh, float x) {
  // Three rows of four values, the translation in the last column of each, so x moves the instance
  // along the first axis without turning it.
  const float transform[12] = {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0};
  return makeInstanceRecord(mesh, transform);
}

TEST(SceneBounds, InstancesAddTheirMeshesTrianglesAndTransformedBoxes) {
  const std::vector<Float3> positions = {{0, 0, 0}, {1, 2, 3}, {-1, 0, 0}, {5, 5, 5}};
  // Mesh 0 over vertices 0..1, mesh 1 without vertices, mesh 2 running past the positions (vertex 3 only).
  const std::vector<MeshRange> meshes = {{0, 0, 2, 10}, {2, 10, 0, 7}, {3, 17, 9, 1}};
  const std::vector<SceneBox> boxes = computeMeshBoxes(meshes, positions.data(), positions.size());
  EXPECT_EQ(boxes[0].maximum, (std::array<float, 3>{1, 2, 3}));
  EXPECT_TRUE(boxes[1].empty());
  EXPECT_EQ(boxes[2].minimum, (std::array<float, 3>{5, 5, 5}));
  // A rotation of 90 degrees about z and a translation.
  InstanceRecord turned = instanceOf(0, 0);
  // Maps (x, y, z) to (100 - y, x, z). The box 0..1, 0..2, 0..3 of mesh 0 thus becomes 98..100,
  // 0..1, 0..3.
  const float rotation[12] = {0, -1, 0, 100, 1, 0, 0, 0, 0, 0, 1, 0};
  std::memcpy(turned.transform, rotation, sizeof rotation);
  // The instance of the empty mesh stands at x = 50 and must not stretch the box, whose minimum
  // stays at 98. Index 7 is beyond the three meshes and has to be skipped, not looked up.
  const std::vector<InstanceRecord> instances = {turned, instanceOf(1, 50), instanceOf(7, 0)};
  const InstanceBounds bounds = computeInstanceBounds(instances.data(), instances.size(), meshes, boxes);
  EXPECT_EQ(bounds.triangles, 17u);  // the empty mesh counts, the unknown mesh index does not
  EXPECT_EQ(bounds.box.minimum, (std::array<float, 3>{98, 0, 0}));
  EXPECT_EQ(bounds.box.maximum, (std::array<float, 3>{100, 1, 3}));
}

TEST(SceneBounds, ChunksOfInstancesMergeInToOneBox) {
  const std::vector<Float3> positions = {{0, 0, 0}, {1, 1, 1}};
  const std::vector<MeshRange> meshes = {{0, 0, 2, 3}};
  const std::vector<SceneBox> boxes = computeMeshBoxes(meshes, positions.data(), positions.size());
  // Two full chunks and one instance more, so the last chunk holds a single instance. It is the
  // one moved to 1000, and the maximum 1001 appears only if that short chunk is merged too.
  std::vector<InstanceRecord> instances(2 * kBoundsChunkInstances + 1, instanceOf(0, 0));
  instances.back() = instanceOf(0, 1000);
  const InstanceBounds bounds = computeInstanceBounds(instances.data(), instances.size(), meshes, boxes);
  EXPECT_EQ(bounds.triangles, 3u * instances.size());
  EXPECT_EQ(bounds.box.maximum[0], 1001.0f);
  EXPECT_EQ(bounds.box.minimum[0], 0.0f);
}

TEST(SceneBounds, OnlyABoxWithAFiniteDiagonalAbove001IsUsed) {
  // The box has no extent in y and z, so its diagonal is simply hi - lo.
  const auto box = [](float lo, float hi) {
    SceneBox b;
    b.add(lo, 0, 0);
    b.add(hi, 0, 0);
    return b;
  };
  EXPECT_EQ(usableDiagonal(SceneBox{}), 0.0f);
  // The limit itself is not enough; the diagonal has to be greater than 0.01.
  EXPECT_EQ(usableDiagonal(box(0, 0.01f)), 0.0f);
  EXPECT_FLOAT_EQ(usableDiagonal(box(0, 0.02f)), 0.02f);
  // Both ends are finite, but their distance 6e38 is beyond the largest float, about 3.4e38, so
  // the diagonal is infinite and 0 is returned.
  EXPECT_EQ(usableDiagonal(box(-3e38f, 3e38f)), 0.0f);
  SceneBox cube;
  cube.add(0, 0, 0);
  cube.add(3, 4, 12);
  // The square root of 9 + 16 + 144 = 169 is 13.
  EXPECT_FLOAT_EQ(usableDiagonal(cube), 13.0f);
}

}  // namespace

}  // namespace scene_build_test
