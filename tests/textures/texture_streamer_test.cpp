// The texture streamer on the CPU device with small generated caches: the set-up (chunks, tails,
// pinned layers, widened BC1 layers, refusals), the feedback and request windows, the bias fit and the
// caps, loads through the worker and the upload ring, compaction, and the budget over a random run.

#include "textures/texture_streamer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "gpu/gpu_test_support.h"
#include "platform/files.h"
#include "support/bc_cache_writer.h"

namespace texture_streamer_test {

namespace {

namespace ts = texture_streaming;
namespace fs = std::filesystem;
using gpu_test::Gpu;
using gpu_test::LogCapture;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr std::uint32_t kBc1 = 71, kBc3 = 77;
constexpr std::uint64_t kAll = ~std::uint64_t{0};
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

std::uint64_t blocksAcross(std::uint32_t width, std::uint32_t level) {
  return std::max<std::uint64_t>(1, ((width >> level) + 3) / 4);
}

// Level `level` of a layer of a patterned cache, rows of blocks as the cache stores them.
std::vector<std::uint8_t> storedLevel(std::size_t array, std::size_t layer, std::uint32_t width, std::uint32_t level,
                                      std::uint32_t blockBytes) {
  std::uint64_t offset = 0;
  for (std::uint32_t m = 0; m < level; ++m) offset += blocksAcross(width, m) * blocksAcross(width, m) * blockBytes;
  std::vector<std::uint8_t> out(blocksAcross(width, level) * blocksAcross(width, level) * blockBytes);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = testsupport::bcDataByte(array, layer, offset + i);
  return out;
}

testsupport::BcArraySpec arrayOf(std::uint32_t id, std::uint32_t size, std::vector<std::uint32_t> formats) {
  testsupport::BcArraySpec a;
  a.id = id;
  a.size = size;
  a.layers.clear();
  for (const std::uint32_t f : formats) a.layers.push_back({.format = f});
  // Surface arrays carry their one format; an albedo array's layers are BC1 or BC3 each.
  if (formats.front() == texture_bc::kFormatBc4 || formats.front() == texture_bc::kFormatBc5) a.format = formats.front();
  return a;
}

class StreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::setFaults({});
    platform::cpu_device::resetCounters();
    folder_ = fs::temp_directory_path() / "texture-streamer-test";
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    platform::cpu_device::setFaults({});
    fs::remove_all(folder_);
  }

  std::shared_ptr<const texture_bc::CacheFile> writeCache(std::vector<testsupport::BcArraySpec> arrays) {
    testsupport::BcCacheSpec spec;
    spec.arrays = std::move(arrays);
    spec.patternedData = true;
    const fs::path path = folder_ / "materials.k3bc";
    platform::writeFileAtomically(path, testsupport::buildBcCache(spec));
    return std::make_shared<texture_bc::CacheFile>(texture_bc::readCacheFile(path));
  }

  // One BC3 albedo array of `layers` layers of 512 x 512: two standard levels (4 tiles and 1 tile) and
  // a one-tile tail per layer.
  ts::StreamerOptions bc3Albedo(std::uint32_t layers, std::uint32_t width = 512) {
    ts::StreamerOptions o;
    o.cache = writeCache({arrayOf(1, width, std::vector<std::uint32_t>(layers, kBc3))});
    o.slotCount = layers + 1;
    o.albedoCacheArray = 0;
    o.albedoFormat = kBc3;
    return o;
  }

  std::unique_ptr<ts::Streamer> make(const ts::StreamerOptions& o, std::uint64_t adapterBytes = 1ull << 30) {
    return std::make_unique<ts::Streamer>(gpu.device.Get(), gpu.queue.Get(), o, adapterBytes);
  }

  // One frame in the renderer's order: finished loads applied within the limit, the feedback words (by
  // slot: albedo, surface) written where the kernels write them, the feedback copied out, the submit
  // and wait, then the policy step.
  bool frame(ts::Streamer& s, const std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>& requests = {},
             std::uint64_t limit = kAll) {
    const bool improved = s.updateResidencyMap(gpu.list.Get(), limit);
    ComPtr<ID3D12Resource> words;
    if (!requests.empty()) {
      std::vector<std::uint32_t> data(2 * std::size_t{s.slotCount}, kNone);
      for (const auto& [slot, pair] : requests) {
        data[2 * std::size_t{slot}] = pair.first;
        data[2 * std::size_t{slot} + 1] = pair.second;
      }
      words = gpu.buffer(data.size() * 4, D3D12_HEAP_TYPE_UPLOAD);
      void* p = nullptr;
      EXPECT_EQ(words->Map(0, nullptr, &p), S_OK);
      std::memcpy(p, data.data(), data.size() * 4);
      words->Unmap(0, nullptr);
      barrier(s.feedbackMap.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
      gpu.list->CopyBufferRegion(s.feedbackMap.Get(), 0, words.Get(), 0, data.size() * 4);
      barrier(s.feedbackMap.Get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    }
    s.recordFeedbackCopy(gpu.list.Get());
    gpu.submitAndWait();
    s.readFeedback(true);
    return improved;
  }

  void barrier(ID3D12Resource* r, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after, UINT sub = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES) {
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition = {r, sub, before, after};
    gpu.list->ResourceBarrier(1, &b);
  }

  // Level `level` of slice `slice` of a streamed array, read back as rows of blocks.
  std::vector<std::uint8_t> readLevel(ts::Streamer& s, std::uint32_t array, std::uint32_t slice, std::uint32_t level) {
    const ts::Streamer::ReservedArray& a = s.arrays[array];
    ID3D12Resource* chunk = s.chunkOf(a, slice);
    const UINT sub = s.chunkSubresource(a, slice, level);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp = a.footprints[level];
    fp.Offset = 0;
    const std::uint64_t size = s.copySize(a, level);
    ComPtr<ID3D12Resource> back = gpu.buffer(size, D3D12_HEAP_TYPE_READBACK);
    barrier(chunk, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE, sub);
    D3D12_TEXTURE_COPY_LOCATION to{back.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint = fp;
    D3D12_TEXTURE_COPY_LOCATION from{chunk, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    from.SubresourceIndex = sub;
    gpu.list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    barrier(chunk, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, sub);
    gpu.submitAndWait();
    std::vector<std::uint8_t> out(a.rowBytes[level] * a.rowCounts[level]);
    void* p = nullptr;
    EXPECT_EQ(back->Map(0, nullptr, &p), S_OK);
    for (UINT y = 0; p && y < a.rowCounts[level]; ++y)
      std::memcpy(out.data() + y * a.rowBytes[level], static_cast<std::uint8_t*>(p) + y * std::uint64_t{fp.Footprint.RowPitch},
                  a.rowBytes[level]);
    back->Unmap(0, nullptr);
    return out;
  }

  // The tiles the streamer holds: tails, level lists and the lists of jobs not yet applied.
  static std::uint64_t heldTiles(ts::Streamer& s) {
    std::uint64_t tiles = 0;
    for (const ts::Streamer::Unit& u : s.units) {
      tiles += u.tailTiles.size();
      for (const auto& list : u.levelTiles) tiles += list.size();
    }
    for (const auto& job : s.jobSlots) {
      if (!job) continue;
      for (const auto& list : job->levelTiles) tiles += list.size();
    }
    return tiles;
  }

  Gpu gpu;
  fs::path folder_;
};

// --- Set-up ------------------------------------------------------------------------------------------

TEST_F(StreamerTest, SetUpMapsTailsAndPinnedLayersAndWidensBc1LayersOfABc3Array) {
  LogCapture log;
  ts::StreamerOptions o;
  o.cache = writeCache({arrayOf(1, 512, {kBc1, kBc3, kBc1})});
  o.slotCount = 4;
  o.albedoCacheArray = 0;
  o.albedoFormat = kBc3;
  o.pinnedSlices = {1};  // slice 0 pinned; the rest count as not pinned
  auto s = make(o);

  const ts::Streamer::ReservedArray& a = s->arrays[0];
  EXPECT_EQ(a.resourceFormat, 76u);
  EXPECT_EQ(a.viewFormat, 78u);
  EXPECT_EQ(a.standardMips, 2);
  EXPECT_EQ(a.packedTiles, 1u);
  EXPECT_THAT(a.tilesPerLevel, ElementsAre(4u, 1u));
  // Tails of three slices and the pinned slice's five level tiles.
  EXPECT_EQ(s->baseTiles, 3u);
  EXPECT_EQ(s->residentTiles, 8u);
  EXPECT_EQ(s->fixedBytes(), 8 * ts::kTileBytes);
  EXPECT_EQ(s->units[0].finestResident, 0);
  EXPECT_EQ(s->units[1].finestResident, 2);
  EXPECT_THAT(s->residencyWords, ElementsAre(0u, 0u, 2u, 2u));

  // A BC1 layer reads back as BC3 blocks with an opaque alpha block, in a standard level and in the tail.
  const auto widened = [](const std::vector<std::uint8_t>& bc1) {
    std::vector<std::uint8_t> out;
    for (std::size_t b = 0; b < bc1.size(); b += 8) {
      out.insert(out.end(), {0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
      out.insert(out.end(), bc1.begin() + static_cast<std::ptrdiff_t>(b), bc1.begin() + static_cast<std::ptrdiff_t>(b + 8));
    }
    return out;
  };
  EXPECT_EQ(readLevel(*s, 0, 0, 0), widened(storedLevel(0, 0, 512, 0, 8)));
  EXPECT_EQ(readLevel(*s, 0, 0, 5), widened(storedLevel(0, 0, 512, 5, 8)));
  EXPECT_EQ(readLevel(*s, 0, 2, 3), widened(storedLevel(0, 2, 512, 3, 8)));
  // A BC3 layer's tail as stored; its standard levels are not resident and read as zeros.
  EXPECT_EQ(readLevel(*s, 0, 1, 2), storedLevel(0, 1, 512, 2, 16));
  EXPECT_EQ(readLevel(*s, 0, 1, 0), std::vector<std::uint8_t>(128 * 128 * 16, 0));

  const auto on = log.starting("TEXTURE STREAMING on ");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_THAT(on[0], testing::StartsWith("TEXTURE STREAMING on size=512 units=3 pinned=1 base_mb=0.2 resident_mb=0.5 "));
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);
}

TEST_F(StreamerTest, FiveThousandSlicesMakeThreeChunks) {
  // 4 x 4 BC1 layers: no standard level, one tail tile each.
  ts::StreamerOptions o;
  o.cache = writeCache({arrayOf(1, 4, std::vector<std::uint32_t>(5000, kBc1))});
  o.slotCount = 5001;
  o.albedoCacheArray = 0;
  o.albedoFormat = kBc1;
  auto s = make(o);
  const ts::Streamer::ReservedArray& a = s->arrays[0];
  ASSERT_EQ(a.chunks.size(), 3u);
  EXPECT_EQ(a.chunks[0]->GetDesc().DepthOrArraySize, 2048);
  EXPECT_EQ(a.chunks[1]->GetDesc().DepthOrArraySize, 2048);
  EXPECT_EQ(a.chunks[2]->GetDesc().DepthOrArraySize, 904);
  EXPECT_EQ(s->chunkOf(a, 4100), a.chunks[2].Get());
  EXPECT_EQ(s->chunkSubresource(a, 4100, 1), 4 * a.mipLevels + 1);
  EXPECT_EQ(readLevel(*s, 0, 4100, 0), storedLevel(0, 4100, 4, 0, 8));
  EXPECT_EQ(s->baseTiles, 5000u);
  EXPECT_EQ(s->heapBytes(), 5 * 64 * ts::kTileBytes * 16);
  const ts::Streamer::ArrayView view = s->albedoArray();
  EXPECT_EQ(view.chunks.size(), 3u);
  EXPECT_EQ(view.sliceCount, 5000u);
  EXPECT_EQ(view.viewFormat, 72u);
}

TEST_F(StreamerTest, SurfaceUnitsLoadBothArraysAndASurfaceListWithoutSlicesMakesNone) {
  ts::StreamerOptions o;
  o.cache = writeCache({arrayOf(1, 512, {kBc3, kBc3, kBc3}), arrayOf(3, 512, {83, 83, 83}), arrayOf(4, 512, {80, 80, 80})});
  o.slotCount = 4;
  o.albedoCacheArray = 0;
  o.albedoFormat = kBc3;
  o.surfaceCacheArrayA = 1;
  o.surfaceCacheArrayB = 2;
  {
    auto s = make(o);  // no surface slices
    EXPECT_EQ(s->arrays.size(), 1u);
    EXPECT_EQ(s->surfaceArray().resource.Get(), nullptr);
    EXPECT_EQ(s->units.size(), 3u);
  }
  o.surfaceSlices = {2, 0};  // surface slice 0 is slot 3's (cache layer 2), slice 1 slot 1's
  auto s = make(o);
  ASSERT_EQ(s->arrays.size(), 3u);
  EXPECT_EQ(s->arrays[1].standardMips, 2);  // BC5: 64 x 64 blocks a tile
  EXPECT_EQ(s->arrays[2].standardMips, 1);  // BC4: 128 x 64 blocks a tile
  EXPECT_EQ(s->surfaceUnitOfSlot[3], 3);
  EXPECT_EQ(s->surfaceUnitOfSlot[1], 4);
  // Slot 3 asks for level 0 of its surface: both arrays load; B has one standard level.
  frame(*s, {{3, {kNone, 0}}});
  s->waitForLoads();
  frame(*s);
  EXPECT_EQ(s->units[3].finestResident, 0);
  EXPECT_EQ(s->units[3].levelTiles[0].size(), 4u + 2u);
  EXPECT_EQ(s->residencyWords[3] >> 4, 0u);
  EXPECT_EQ(s->residencyWords[1] >> 4, 2u);
  EXPECT_EQ(readLevel(*s, 1, 0, 0), storedLevel(1, 2, 512, 0, 16));
  EXPECT_EQ(readLevel(*s, 2, 0, 0), storedLevel(2, 2, 512, 0, 8));
  EXPECT_EQ(readLevel(*s, 1, 0, 1), storedLevel(1, 2, 512, 1, 16));
  std::uint64_t albedo = 0, surface = 0;
  std::uint32_t albedoUnits = 0;
  s->memoryTotals(albedo, surface, &albedoUnits);
  EXPECT_EQ(albedo, 3 * ts::kTileBytes);
  EXPECT_EQ(surface, (2 * 2 + 6 + 1) * ts::kTileBytes);
  EXPECT_EQ(albedoUnits, 3u);
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);
}

TEST_F(StreamerTest, SetUpFailuresName) {
  struct Case {
    const char* name;
    std::function<void(ts::StreamerOptions&, const fs::path&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no cache", [](ts::StreamerOptions& o, const fs::path&) { o.cache.reset(); }, "texture streaming: no albedo array"},
      {"no albedo index", [](ts::StreamerOptions& o, const fs::path&) { o.albedoCacheArray = -1; },
       "texture streaming: no albedo array"},
      {"tier 1",
       [](ts::StreamerOptions&, const fs::path&) {
         platform::cpu_device::Faults f;
         f.tiledResourcesTier = 1;
         platform::cpu_device::setFaults(f);
       },
       "texture streaming: tiled resources tier 2 required"},
      {"format", [](ts::StreamerOptions& o, const fs::path&) { o.albedoFormat = 98; }, "texture streaming: unsupported format"},
      {"surface size",
       [](ts::StreamerOptions& o, const fs::path&) {
         o.surfaceCacheArrayA = 0;
         o.surfaceCacheArrayB = 1;
         o.surfaceSlices = {0};
       },
       "texture streaming: surface arrays differ in size"},
      {"file gone", [](ts::StreamerOptions&, const fs::path& p) { fs::remove(p); }, "texture streaming: cannot open "},
      // The file changed after its tables were read: the view no longer holds the last layer.
      {"file shorter",
       [](ts::StreamerOptions&, const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); },
       "texture streaming: cannot map a view of the cache"},
      {"file empty", [](ts::StreamerOptions&, const fs::path& p) { fs::resize_file(p, 0); },
       "texture streaming: cannot map the cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::StreamerOptions o;
    o.cache = writeCache({arrayOf(3, 4, {83}), arrayOf(1, 8, {kBc3, kBc3})});
    o.slotCount = 3;
    o.albedoCacheArray = 1;
    o.albedoFormat = kBc3;
    const fs::path path = folder_ / "materials.k3bc";
    c.change(o, path);
    try {
      make(o);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), testing::StartsWith(c.message));
    }
    platform::cpu_device::setFaults({});
  }
}

// --- Feedback and the request window --------------------------------------------------------------------

TEST_F(StreamerTest, FeedbackIsCappedAt254AndSlotZeroAndEmptyWordsAreIgnored) {
  auto s = make(bc3Albedo(2));
  s->tick = 5;
  s->windowStart = 5;
  s->unlimited = true;
  frame(*s, {{0, {0, 0}}, {1, {300, kNone}}, {2, {kNone, 1}}});
  EXPECT_EQ(s->units[0].requestedNow, 254);
  EXPECT_EQ(s->units[0].lastUse, 5u);
  EXPECT_EQ(s->units[1].requestedNow, 255);  // slot 2 holds no surface unit and no albedo request
  EXPECT_EQ(s->units[1].lastUse, 0u);
  // A smaller request wins over the one of this window.
  frame(*s, {{1, {1, kNone}}});
  EXPECT_EQ(s->units[0].requestedNow, 1);
  EXPECT_EQ(s->units[0].lastUse, 6u);
}

TEST_F(StreamerTest, ARequestIsKeptThirtyToFiftyNineTicks) {
  // A request seen on the window's first tick lives to the end of the next window; one seen on its
  // last tick only through the next window.
  for (const std::uint64_t seenAt : {1u, 30u}) {
    SCOPED_TRACE(seenAt);
    auto s = make(bc3Albedo(1));
    s->unlimited = true;
    std::uint64_t lastWanted = 0;
    while (s->tick <= 70) {
      const std::uint64_t t = s->tick;
      if (t == seenAt) {
        frame(*s, {{1, {1, kNone}}});
      } else {
        frame(*s);
      }
      if (s->wantedLevel(s->units[0], 0) != 255) lastWanted = t;
    }
    EXPECT_EQ(lastWanted, 60u);
    EXPECT_EQ(lastWanted - seenAt, seenAt == 1 ? 59u : 30u);
  }
}

TEST_F(StreamerTest, WantedLevelsFollowTheBoostTheCapsAndTheEdgeLimit) {
  auto s = make(bc3Albedo(1, 2048));  // four standard levels
  ASSERT_EQ(s->standardLevels(s->units[0]), 4u);
  ts::Streamer::Unit& u = s->units[0];
  struct Case {
    std::uint8_t request;
    std::uint32_t boost, mipCap, maxEdge, bias;
    bool unlimited;
    std::uint32_t wanted;
  };
  const Case cases[] = {
      {255, 0, 0, 0, 0, false, 255}, {0, 1, 0, 0, 0, false, 0},   {3, 1, 0, 0, 0, false, 2},
      {0, 0, 2, 0, 0, false, 2},     {0, 0, 0, 256, 0, false, 3}, {0, 0, 0, 256, 0, true, 0},
      {0, 0, 0, 0, 1, false, 1},     {1, 0, 0, 0, 5, false, 4},   {0, 0, 9, 0, 0, false, 4},
      {2, 0, 1, 300, 0, false, 3},
  };
  for (const Case& c : cases) {
    u.requestedNow = c.request;
    s->detailBoost = c.boost;
    s->mipCap = c.mipCap;
    s->maxEdge = c.maxEdge;
    s->unlimited = c.unlimited;
    EXPECT_EQ(s->wantedLevel(u, c.bias), c.wanted) << int{c.request} << " " << c.boost << " " << c.mipCap << " "
                                                   << c.maxEdge << " " << c.bias;
  }
}

// --- Budget, bias and caps ----------------------------------------------------------------------------

TEST_F(StreamerTest, TheBiasFitCoarsensTheSmallestEdgeLeastRecentFirst) {
  auto s = make(bc3Albedo(3));
  // Unit 0 wants level 0 (5 tiles), units 1 and 2 level 1 (1 tile each); unit 2 was asked for longest ago.
  const std::uint8_t requests[] = {0, 1, 1};
  const std::uint64_t lastUse[] = {9, 8, 7};
  for (std::size_t i = 0; i < 3; ++i) {
    s->units[i].requestedNow = requests[i];
    s->units[i].lastUse = lastUse[i];
  }
  EXPECT_EQ(s->wantedTiles(0), 3u + 5u + 1u + 1u);
  struct Case {
    std::uint64_t capTiles;
    std::vector<std::uint8_t> bias;
    std::uint32_t maxBias;
  };
  const Case cases[] = {
      {10, {0, 0, 0}, 0},
      {9, {0, 0, 1}, 1},
      {8, {0, 1, 1}, 1},
      {4, {1, 1, 1}, 1},
      {1, {2, 1, 1}, 2},  // below the floor of three tails: everything down to its tail
  };
  for (const Case& c : cases) {
    s->memoryCapBytes = c.capTiles * ts::kTileBytes;
    s->fitBias();
    std::vector<std::uint8_t> bias;
    for (const auto& u : s->units) bias.push_back(u.bias);
    EXPECT_EQ(bias, c.bias) << c.capTiles;
    EXPECT_EQ(s->maxBias, c.maxBias) << c.capTiles;
  }
  // A level floor holds the wanted level of unit 0 (asked for level 0, least recent): its first bias
  // step frees nothing, so it takes a second one; the fit then holds the budget.
  s->units[0].lastUse = 1;
  s->mipCap = 1;
  s->memoryCapBytes = 5 * ts::kTileBytes;
  s->fitBias();
  EXPECT_EQ(s->units[0].bias, 2);
  EXPECT_EQ(s->units[1].bias, 0);
  EXPECT_EQ(s->units[2].bias, 0);
  std::uint64_t wanted = s->baseTiles;
  for (const auto& u : s->units) {
    for (std::uint32_t l = s->wantedLevel(u, u.bias); l < s->standardLevels(u); ++l) wanted += s->levelTileCount(u, l);
  }
  EXPECT_LE(wanted, s->budgetTiles());
}

TEST_F(StreamerTest, ACapBelowThePinnedAndTailFloorLeavesTheBudgetAtTheFloor) {
  ts::StreamerOptions o = bc3Albedo(4);
  o.pinnedSlices = {0, 1};
  auto s = make(o);
  EXPECT_EQ(s->fixedBytes(), (4 + 5) * ts::kTileBytes);
  EXPECT_EQ(s->budgetTiles(), (1ull << 30) / 2 / ts::kTileBytes);  // 512 MiB: the budget's floor
  s->memoryCapBytes = 1;
  EXPECT_EQ(s->budgetTiles(), 9u);
  EXPECT_EQ(s->stats().budgetBytes, s->fixedBytes());
  // Requests for everything load nothing beyond the floor.
  for (int i = 0; i < 3; ++i) {
    frame(*s, {{1, {0, kNone}}, {3, {0, kNone}}, {4, {0, kNone}}});
    s->waitForLoads();
  }
  EXPECT_EQ(s->residentTiles, 9u);
  EXPECT_EQ(s->stats().loads, 0u);
  s->unlimited = true;
  EXPECT_EQ(s->budgetTiles(), 0xFFFFFFFFFFFFull);
}

TEST_F(StreamerTest, MakingRoomEvictsUnwantedLayersLeastRecentFirst) {
  auto s = make(bc3Albedo(3));
  frame(*s, {{1, {0, kNone}}, {2, {0, kNone}}});
  s->waitForLoads();
  frame(*s);
  ASSERT_EQ(s->residentTiles, 3u + 10u);
  // Units 0 and 1 are no longer asked for; unit 1 was seen last longer ago. Unit 2 wants level 0 (five
  // tiles) under a cap of what is resident now.
  s->memoryCapBytes = s->residentTiles * ts::kTileBytes;
  for (std::size_t i = 0; i < 2; ++i) s->units[i].requestedNow = s->units[i].requestedBefore = 255;
  s->units[0].lastUse = 5;
  s->units[1].lastUse = 3;
  frame(*s, {{3, {0, kNone}}});
  EXPECT_EQ(s->units[1].finestResident, 2);
  EXPECT_EQ(s->units[0].finestResident, 0);
  EXPECT_EQ(s->units[2].issuedLevel, 0);
  EXPECT_EQ(s->stats().evictions, 2u);
  EXPECT_EQ(s->residentTiles, 13u);
  EXPECT_EQ(s->residencyWords[2], 2u);
}

TEST_F(StreamerTest, UnusedLayersReleaseTheirLevelsAfterTheDelayWithinTheCapPerPass) {
  auto s = make(bc3Albedo(2));
  frame(*s, {{1, {0, kNone}}, {2, {0, kNone}}});
  s->waitForLoads();
  frame(*s);
  s->setUnusedLayers({0, 1});
  EXPECT_EQ(s->unusedSince.size(), 3u);
  EXPECT_GE(s->unusedSince[1], 0.0);
  EXPECT_EQ(s->unusedSince[2], -1.0);
  EXPECT_EQ(s->unusedLayerBytes(), 5 * ts::kTileBytes);
  s->unusedSince[1] = 0.0;  // unused since set-up
  s->unusedDelayMs = 0.001;
  s->releaseCapBytes = 1;  // one level a pass
  // Still requested within the last 60 ticks: kept.
  EXPECT_EQ(s->releaseUnusedLayers(), 0u);
  s->tick += 70;
  s->highQuality = true;
  EXPECT_EQ(s->releaseUnusedLayers(), 0u);
  s->highQuality = false;
  EXPECT_EQ(s->releaseUnusedLayers(), 4 * ts::kTileBytes);
  EXPECT_EQ(s->units[0].finestResident, 1);
  EXPECT_EQ(s->releaseUnusedLayers(), 1 * ts::kTileBytes);
  EXPECT_EQ(s->units[0].finestResident, 2);
  EXPECT_EQ(s->units[1].finestResident, 0);
  EXPECT_EQ(s->releasedBytes, 5 * ts::kTileBytes);
  EXPECT_EQ(s->unusedLayerBytes(), 0u);
  s->setUnusedLayers({});
  EXPECT_TRUE(s->unusedSince.empty());
}

// --- Loads through the worker and the ring ------------------------------------------------------------

TEST_F(StreamerTest, ALoadLandsWithItsDataAndOneJobIsAppliedEvenWithALimitOfZero) {
  auto s = make(bc3Albedo(3));
  double ms = 0;
  EXPECT_FALSE(s->pollSettled(ms));
  frame(*s, {{1, {0, kNone}}, {3, {1, kNone}}});
  EXPECT_EQ(s->jobsQueued, 2u);
  EXPECT_EQ(s->requestedThisFrame, 6 * ts::kTileBytes);
  EXPECT_EQ(s->units[0].issuedLevel, 0);
  s->waitForLoads();
  EXPECT_TRUE(s->hasFinishedLoads());
  // The gap sorts the jobs: unit 0 (two levels) first; a limit of 0 still applies it.
  EXPECT_TRUE(frame(*s, {{1, {0, kNone}}, {3, {1, kNone}}}, 0));
  EXPECT_EQ(s->units[0].finestResident, 0);
  EXPECT_EQ(s->units[2].finestResident, 2);
  EXPECT_EQ(s->improvedLevels, 2u);
  EXPECT_FALSE(s->pollSettled(ms));  // one job still finished but not applied
  frame(*s, {{1, {0, kNone}}, {3, {1, kNone}}});
  EXPECT_EQ(s->units[2].finestResident, 1);
  EXPECT_THAT(s->residencyWords, ElementsAre(0u, 0u, 2u, 1u));
  EXPECT_EQ(readLevel(*s, 0, 0, 0), storedLevel(0, 0, 512, 0, 16));
  EXPECT_EQ(readLevel(*s, 0, 0, 1), storedLevel(0, 0, 512, 1, 16));
  EXPECT_EQ(readLevel(*s, 0, 2, 1), storedLevel(0, 2, 512, 1, 16));
  // The residency map on the GPU holds the words.
  ComPtr<ID3D12Resource> back = gpu.buffer(16, D3D12_HEAP_TYPE_READBACK);
  barrier(s->residencyMap.Get(), D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  gpu.list->CopyBufferRegion(back.Get(), 0, s->residencyMap.Get(), 0, 16);
  barrier(s->residencyMap.Get(), D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  gpu.submitAndWait();
  std::uint32_t gpuWords[4] = {};
  void* p = nullptr;
  ASSERT_EQ(back->Map(0, nullptr, &p), S_OK);
  std::memcpy(gpuWords, p, 16);
  back->Unmap(0, nullptr);
  EXPECT_THAT(gpuWords, ElementsAre(0u, 0u, 2u, 1u));
  EXPECT_TRUE(s->pollSettled(ms));
  EXPECT_FALSE(s->pollSettled(ms));
  const ts::StreamerStats st = s->stats();
  EXPECT_EQ(st.loads, 2u);
  EXPECT_EQ(st.residentBytes, (3 + 5 + 1) * ts::kTileBytes);
  EXPECT_EQ(st.fullUnits, 1u);
  EXPECT_EQ(st.pending, 0u);
  EXPECT_THAT(s->logStats(), HasSubstr(" loads=2 loaded_mb=0.4 evictions=0 pending=0 "));
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);
}

TEST_F(StreamerTest, AFullRingMakesWaitForLoadsReturnAndAJobStartsTheNextLap) {
  auto s = make(bc3Albedo(2));
  {
    // The space up to 512 bytes before the end of the lap was given and is still in use.
    std::lock_guard lock(s->jobMutex);
    s->ringHead = s->ringBytes - 512;
    s->ringConsumed = 0;
    s->ringTail = 0;
  }
  frame(*s, {{1, {0, kNone}}});
  s->waitForLoads();  // returns at once: only this thread can free the ring
  {
    std::lock_guard lock(s->jobMutex);
    EXPECT_TRUE(s->workerWaitsForRing);
    EXPECT_EQ(s->inFlight, 1);
  }
  EXPECT_FALSE(s->hasFinishedLoads());
  // The frame that used the ring completed: its space returns and the job goes on at the next lap.
  {
    std::lock_guard lock(s->jobMutex);
    s->ringConsumed = s->ringBytes - 512;
  }
  s->readFeedback(false);
  s->waitForLoads();
  ASSERT_TRUE(s->hasFinishedLoads());
  EXPECT_EQ(s->jobSlots[0]->ringStart, s->ringBytes);
  frame(*s, {{1, {0, kNone}}});
  EXPECT_EQ(readLevel(*s, 0, 0, 0), storedLevel(0, 0, 512, 0, 16));
  EXPECT_EQ(s->ringConsumed, s->ringBytes + s->copySize(s->arrays[0], 0) + s->copySize(s->arrays[0], 1));
}

TEST_F(StreamerTest, DestructionEndsAWorkerBlockedOnTheRing) {
  auto s = make(bc3Albedo(2));
  {
    std::lock_guard lock(s->jobMutex);
    s->ringHead = s->ringBytes - 512;
  }
  frame(*s, {{1, {0, kNone}}, {2, {0, kNone}}});
  s->waitForLoads();
  {
    std::lock_guard lock(s->jobMutex);
    EXPECT_TRUE(s->workerWaitsForRing);
    EXPECT_EQ(s->queued.size(), 1u);
  }
  s.reset();  // joins the worker
}

// --- Compaction and heap release ------------------------------------------------------------------------

class CompactionTest : public StreamerTest {
 protected:
  // Eight layers with their tails in heap 0; units 0 to 3 loaded into a second heap while heap 0's free
  // tiles are held back, which are then given back: heap 1 is a sparsely used heap of movable tiles.
  std::unique_ptr<ts::Streamer> sparseSecondHeap() {
    auto s = make(bc3Albedo(8));
    std::vector<std::uint32_t> held;
    std::swap(held, s->heapFreeTiles[0]);
    frame(*s, {{1, {0, kNone}}, {2, {1, kNone}}, {3, {0, kNone}}, {4, {1, kNone}}});
    s->waitForLoads();
    frame(*s);
    std::swap(held, s->heapFreeTiles[0]);
    s->setUnusedLayers(std::vector<std::uint8_t>(9, 0));
    return s;
  }
};

TEST_F(CompactionTest, MovesEveryTileOfTheSparseHeapAndKeepsTheLevelsByteForByte) {
  auto s = sparseSecondHeap();
  ASSERT_EQ(s->heaps.size(), 2u);
  ASSERT_EQ(s->heapFreeTiles[1].size(), 1024u - 12u);
  const std::uint64_t resident = s->residentTiles;
  EXPECT_EQ(s->compactHeaps(), 12 * ts::kTileBytes);
  EXPECT_EQ(s->heapFreeTiles[1].size(), 1024u);
  EXPECT_EQ(s->heapFreeTiles[0].size(), 1024u - 8u - 12u);
  EXPECT_EQ(s->residentTiles, resident);
  EXPECT_EQ(s->compactedHeaps, 1u);
  for (const auto& u : s->units)
    for (const auto& list : u.levelTiles)
      for (const ts::TileRef& t : list) EXPECT_EQ(t.heap, 0u);
  for (std::uint32_t slice = 0; slice < 4; ++slice) {
    for (std::uint32_t level = slice % 2; level < 2; ++level)
      EXPECT_EQ(readLevel(*s, 0, slice, level), storedLevel(0, slice, 512, level, 16)) << slice << " " << level;
  }
  // The empty heap is not a source; it goes at the end of the second policy step that finds it empty.
  EXPECT_EQ(s->compactHeaps(), 0u);
  s->readFeedback(false);
  EXPECT_EQ(s->heaps[1].Get() != nullptr, true);
  s->readFeedback(false);
  EXPECT_EQ(s->heaps[1].Get(), nullptr);
  EXPECT_EQ(s->releasedHeaps, 1u);
  EXPECT_EQ(s->heapBytes(), 64u << 20);
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);
}

TEST_F(CompactionTest, ACompactionWithoutScratchBufferGivesEverythingBackAndLogsPowersOfTwo) {
  LogCapture log;
  auto s = sparseSecondHeap();
  const auto freeBefore = s->heapFreeTiles;
  std::vector<std::vector<ts::TileRef>> levelsBefore;
  for (const auto& u : s->units) levelsBefore.insert(levelsBefore.end(), u.levelTiles.begin(), u.levelTiles.end());
  platform::cpu_device::Faults f;
  f.outOfMemory = true;
  platform::cpu_device::setFaults(f);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(s->compactHeaps(), 0u);
  platform::cpu_device::setFaults({});
  EXPECT_EQ(s->heapFreeTiles, freeBefore);
  std::vector<std::vector<ts::TileRef>> levelsAfter;
  for (const auto& u : s->units) levelsAfter.insert(levelsAfter.end(), u.levelTiles.begin(), u.levelTiles.end());
  EXPECT_EQ(levelsAfter.size(), levelsBefore.size());
  for (std::size_t i = 0; i < levelsAfter.size(); ++i) {
    ASSERT_EQ(levelsAfter[i].size(), levelsBefore[i].size());
    for (std::size_t k = 0; k < levelsAfter[i].size(); ++k) {
      EXPECT_EQ(levelsAfter[i][k].heap, levelsBefore[i][k].heap);
      EXPECT_EQ(levelsAfter[i][k].tile, levelsBefore[i][k].tile);
    }
  }
  std::vector<std::string> skips;
  for (const std::string& line : log.starting("TEXTURE COMPACT skipped "))
    skips.push_back(line.substr(line.find(" skips=") + 7));
  EXPECT_THAT(skips, ElementsAre("1", "2", "4", "8"));
  EXPECT_THAT(log.starting("TEXTURE COMPACT skipped ")[0],
              testing::Eq("TEXTURE COMPACT skipped heap=1 reason=no-scratch-buffer tiles=12 skips=1"));
}

TEST_F(CompactionTest, HeapsHoldingTailsOrAnEmptyHeapOrTooFewFreeTilesMakeNoCompaction) {
  auto s = sparseSecondHeap();
  // Without unused-layer tracking, nothing.
  s->setUnusedLayers({});
  EXPECT_EQ(s->compactHeaps(), 0u);
  s->setUnusedLayers(std::vector<std::uint8_t>(9, 0));
  // Fewer than 1024 free tiles over all heaps.
  std::vector<std::uint32_t> held(s->heapFreeTiles[0].begin(), s->heapFreeTiles[0].begin() + 1005);
  s->heapFreeTiles[0].erase(s->heapFreeTiles[0].begin(), s->heapFreeTiles[0].begin() + 1005);
  EXPECT_EQ(s->compactHeaps(), 0u);
  s->heapFreeTiles[0].insert(s->heapFreeTiles[0].begin(), held.begin(), held.end());
  // Heap 0 holds tails: never a source, even when it is the sparser one.
  for (std::uint32_t t = 0; t < 1000; ++t) s->heapFreeTiles[1].erase(s->heapFreeTiles[1].begin());
  EXPECT_EQ(s->compactHeaps(), 0u);
}

// --- The budget over a random run -----------------------------------------------------------------------

TEST_F(StreamerTest, ResidentTilesNeverExceedTheBudgetOverARandomRun) {
  ts::StreamerOptions o = bc3Albedo(24);
  o.pinnedSlices = {0, 0, 1};
  auto s = make(o);
  s->memoryCapBytes = s->fixedBytes() + 23 * ts::kTileBytes;
  std::mt19937 random(7);
  for (int f = 0; f < 120; ++f) {
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> requests;
    for (int k = 0; k < 5; ++k) requests[1 + random() % 24] = {random() % 3, kNone};
    if (f % 40 == 39) s->tick += 70;  // some requests age out
    frame(*s, requests, f % 3 == 0 ? 0 : kAll);
    if (f % 4 == 0) s->waitForLoads();
    ASSERT_LE(s->residentTiles, s->budgetTiles()) << f;
    ASSERT_EQ(heldTiles(*s), s->residentTiles) << f;
    for (const auto& u : s->units) {
      for (std::uint32_t l = 0; l < u.levelTiles.size(); ++l)
        ASSERT_EQ(u.levelTiles[l].size(), l >= u.finestResident ? s->levelTileCount(u, l) : 0u) << f;
    }
  }
  EXPECT_GT(s->stats().loads, 10u);
  EXPECT_GT(s->stats().evictions, 10u);
  EXPECT_LE(s->peakTiles, s->budgetTiles());
  EXPECT_EQ(platform::cpu_device::validationMessageCount(), 0u);
}

}  // namespace

}  // namespace texture_streamer_test
