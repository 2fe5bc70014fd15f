// The texture service on the CPU device: bitmaps whose levels each have their own colour read through a
// probe kernel (the mean colour, the tail, then finer levels as the feedback asks, with and without
// packed mips), the budget and its bias fit, a load larger than the upload ring, and the deferred
// release of retired textures and of heaps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "gpu/compute_support.h"
#include "gpu/gpu_test_support.h"
#include "kernels/kernel_registry.h"
#include "kernels/trace_bitmaps.h"
#include "kernels/trace_streaming.h"
#include "platform/files.h"
#include "textures/cache_file.h"
#include "textures/cache_key.h"
#include "textures/texture_service.h"
#include "textures/texture_service_impl.h"

namespace texture_service_gpu_test {

namespace {

using namespace texsvc;
namespace fs = std::filesystem;
using gpu_test::ComputeGpu;
using gpu_test::LogCapture;
using kernels::trace::Rgba;

// Table B at the heap's start with the root signature's base 16: bitmap h at slot 133 + h.
constexpr UINT kSlotViews = 16 + 117, kResidencyView = 16 + 16501, kMeanView = 16 + 16502, kFeedbackView = 16 + 16507;
constexpr std::uint32_t kWait = 60000;

struct Probe {
  std::uint32_t handle;
  float u, v;
  float footprint;  // in UV units, both axes
};

// Samples every probe of t0 through the bitmap reader, the feedback merged for the group.
void probeKernel(const kernels::DispatchContext& ctx, kernels::GroupId) {
  const auto probes = ctx.buffer<Probe>(kernels::t(0));
  const auto out = ctx.buffer<Rgba>(kernels::u(1));
  const kernels::trace::Bitmaps bitmaps(ctx);
  const kernels::trace::GroupFeedback group(bitmaps.feedback());
  const kernels::trace::SamplerState s = kernels::trace::SamplerState::of(ctx.staticSampler(0));
  for (std::uint64_t i = 0; i < probes.size(); ++i) {
    const Probe p = probes.load(i);
    out.store(i, bitmaps.sample(p.handle, p.u, p.v, {p.footprint, 0, 0, p.footprint}, s));
  }
}

// The colour of level l of a levelled bitmap (RGBA8, linear).
std::array<std::uint8_t, 4> levelColour(std::uint32_t l) {
  return {static_cast<std::uint8_t>(20 + 20 * l), static_cast<std::uint8_t>(240 - 20 * l), 100, 255};
}

class ServiceGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::cpu_device::setFaults({});
    kernels::registerKernel({"test-bitmap-probe", probeKernel, {1, 1, 1}, kernels::kBaseOnly});
    folder_ = fs::temp_directory_path() / "texture-service-gpu-test";
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "cache");
  }
  void TearDown() override {
    platform::cpu_device::setFaults({});
    fs::remove_all(folder_);
  }

  std::unique_ptr<Service> make(std::uint64_t ringBytes = 64ull << 20) {
    ServiceOptions o;
    o.cacheFolder = folder_ / "cache";
    o.workerCount = 1;
    o.adapterMemoryBytes = 2ull << 30;
    o.uploadRingBytes = ringBytes;
    o.uploadBytesPerFrame = 256ull << 20;
    auto s = std::make_unique<Service>(gpu_.device.Get(), gpu_.queue.Get(), o);
    s->writeDescriptors(gpu_.cpuSlot(kSlotViews), gpu_.cpuSlot(kResidencyView), gpu_.cpuSlot(kFeedbackView),
                        gpu_.cpuSlot(kMeanView));
    return s;
  }

  // A square RGBA8 bitmap of `edge` texels whose level l is levelColour(l) all over, in the cache
  // folder under its registration; mean colour (0.25, 0.5, 0.75, 1).
  BitmapRegistration levelled(const std::string& name, std::uint32_t edge, std::uint8_t use = bitmap_use::reflection,
                              std::uint8_t format = bitmap_format::rgba8, std::uint32_t flags = 0) {
    BitmapRegistration r;
    r.key = sha256(name.data(), name.size());
    r.use = use;
    r.format = format;
    MipSet m;
    m.identity = identityOf(r);
    m.width = m.height = edge;
    m.mipCount = fullMipCount(edge, edge);
    m.flags = flags;
    m.meanColour = {0.25f, 0.5f, 0.75f, 1.0f};
    for (std::uint32_t l = 0; l < m.mipCount; ++l) {
      const std::uint64_t bytes = mipLevelBytes(format, edge, edge, l);
      m.levelOffsets.push_back(m.ownedBytes.size());
      m.levelSizes.push_back(bytes);
      const std::array<std::uint8_t, 4> c = levelColour(l);
      for (std::uint64_t i = 0; i < bytes / 4; ++i) m.ownedBytes.insert(m.ownedBytes.end(), c.begin(), c.end());
    }
    m.data = m.ownedBytes.data();
    std::string reason;
    EXPECT_TRUE(writeCacheFile(cacheFilePath(folder_ / "cache", cacheFileName(m.identity, encoderId())), m, reason))
        << reason;
    return r;
  }

  // One frame as the renderer records it: the service's update, the probes, the feedback readback, the
  // blocking submit and the feedback read. Returns the probes' values.
  std::vector<Rgba> frame(Service& s, const std::vector<Probe>& probes) {
    s.update(gpu_.list.Get());
    ComPtr<ID3D12Resource> in, out;
    if (!probes.empty()) {
      in = gpu_.upload(probes.data(), probes.size() * sizeof(Probe));
      out = gpu_.writable(probes.size() * sizeof(Rgba));
      gpu_.bind(gpu_.pipeline("test-bitmap-probe").Get());
      gpu_.list->SetComputeRootDescriptorTable(27, gpu_.heap->GetGPUDescriptorHandleForHeapStart());
      gpu_.list->SetComputeRootShaderResourceView(0, in->GetGPUVirtualAddress());
      gpu_.list->SetComputeRootUnorderedAccessView(12, out->GetGPUVirtualAddress());
      gpu_.list->Dispatch(1, 1, 1);
    }
    s.recordFeedbackReadback(gpu_.list.Get());
    gpu_.submitAndWait();
    s.readFeedback();
    return probes.empty() ? std::vector<Rgba>{} : gpu_.read<Rgba>(out.Get(), probes.size());
  }

  static Probe at(std::uint32_t handle, std::uint32_t edge, float lod) {
    return {handle, 0.3f, 0.6f, std::exp2(lod) / static_cast<float>(edge)};
  }

  ComputeGpu gpu_;
  fs::path folder_;
};

void expectColour(const Rgba& got, const std::array<std::uint8_t, 4>& want, const std::string& what) {
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c] / 255.0f, 1e-4f) << what << " channel " << c;
}

TEST_F(ServiceGpu, AMissingTailShowsTheMeanColour) {
  LogCapture log;
  platform::cpu_device::setFaults(platform::cpu_device::parseFaults("heap-fail"));
  auto s = make();
  const std::uint32_t h = s->registerBitmap(levelled("mean", 512));
  ASSERT_EQ(h, 1u);
  s->waitForDecodes();
  const std::vector<Rgba> v = frame(*s, {at(h, 512, 0.0f), at(0, 512, 0.0f)});
  EXPECT_THAT(v[0], testing::ElementsAre(0.25f, 0.5f, 0.75f, 1.0f));
  EXPECT_THAT(v[1], testing::ElementsAre(0.0f, 0.0f, 0.0f, 0.0f)) << "handle 0 is no bitmap";
  const SlotResidency r = s->residencyOf(h);
  EXPECT_EQ(r.finestLevel, 15u);
  EXPECT_TRUE(r.meanKnown);
  EXPECT_THAT(log.starting("TEXSVC issue handle=1 reason=no video memory for the texture tail"), testing::SizeIs(1));
  EXPECT_EQ(s->residencyOf(0).mipCount, 0u);
}

// 512 x 512 RGBA8 (128 x 128 texels a tile): levels 0 to 2 have tiles of their own (16, 4, 1); with
// packed mips levels 3 to 9 share one tail tile, without them each takes a tile and level 9 is the tail.
TEST_F(ServiceGpu, LevelsArriveAsTheFeedbackAsks) {
  struct Case {
    const char* name;
    const char* faults;
    std::uint32_t tail;  // the first tail level
  };
  for (const Case c : {Case{"packed", "", 3}, Case{"no packed mips", "no-packed-mips", 9}}) {
    SCOPED_TRACE(c.name);
    platform::cpu_device::setFaults(platform::cpu_device::parseFaults(c.faults));
    auto s = make();
    const std::uint32_t h = s->registerBitmap(levelled("levels", 512));
    ASSERT_TRUE(s->submitAndWait(kWait));
    EXPECT_EQ(s->residencyOf(h).finestLevel, c.tail);
    EXPECT_EQ(s->residencyOf(h).mipCount, 10u);

    // The footprint wants level 1: the tail shows, and levels 1 up to the tail are loaded.
    std::vector<Rgba> v = frame(*s, {at(h, 512, 1.0f)});
    expectColour(v[0], levelColour(c.tail), "tail");
    EXPECT_EQ(s->outstandingRequests(), 1u);
    ASSERT_TRUE(s->submitAndWait(kWait));
    EXPECT_EQ(s->residencyOf(h).finestLevel, 1u);
    // Level 0 is wanted now but not resident: the sample stays at level 1.
    v = frame(*s, {at(h, 512, 0.0f), at(h, 512, 1.0f)});
    expectColour(v[0], levelColour(1), "no finer than resident");
    expectColour(v[1], levelColour(1), "level 1");
    ASSERT_TRUE(s->submitAndWait(kWait));
    v = frame(*s, {at(h, 512, 0.0f), at(h, 512, 2.0f)});
    expectColour(v[0], levelColour(0), "level 0");
    expectColour(v[1], levelColour(2), "level 2");
    EXPECT_EQ(s->residencyOf(h).finestLevel, 0u);
    EXPECT_EQ(s->outstandingRequests(), 0u);
    const ServiceStats st = s->stats();
    EXPECT_EQ(st.loads, 2u);
    EXPECT_EQ(st.tailLoads, 1u);
    EXPECT_EQ(st.residentBytes, (16 + 4 + 1 + (c.tail - 3 + 1)) * kTileBytes);
    std::array<std::uint64_t, 9> items{};
    s->memoryItems(items);
    EXPECT_EQ(items[bitmap_use::reflection], st.residentBytes);
    EXPECT_GT(items[7], 0u) << "the mip set is the mapped cache file";
    EXPECT_EQ(gpu_.device->GetDeviceRemovedReason(), S_OK);
  }
}

// Slots: 1 a 512 bitmap seen every frame, 2 a 512 bitmap seen only first, 3 a 256 bitmap seen every
// frame, 4 a translucent 256 albedo-alpha bitmap (always full resolution). Every one wants level 0,
// which needs 21 + 21 + 5 + 5 tiles beside the four tail tiles; the budget leaves room for 31.
TEST_F(ServiceGpu, ATightBudgetCoarsensTheSmallestAndLeastRecentlyUsedFirst) {
  auto s = make();
  const std::uint32_t recent = s->registerBitmap(levelled("recent", 512));
  const std::uint32_t old = s->registerBitmap(levelled("old", 512));
  const std::uint32_t small = s->registerBitmap(levelled("small", 256));
  const std::uint32_t full = s->registerBitmap(
      levelled("full", 256, bitmap_use::albedoAlpha, bitmap_format::rgba8Srgb, mip_flags::translucent));
  ASSERT_EQ(full, 4u);
  constexpr std::uint64_t kBudgetTiles = 4 + 31;
  s->setBudget(kBudgetTiles * kTileBytes);
  ASSERT_TRUE(s->submitAndWait(kWait));
  frame(*s, {at(old, 512, 0.0f)});
  ASSERT_TRUE(s->submitAndWait(kWait));
  EXPECT_EQ(s->residencyOf(old).finestLevel, 0u) << "alone it fits";
  bool fullKept = true;
  for (int i = 0; i < 6; ++i) {
    frame(*s, {at(recent, 512, 0.0f), at(small, 256, 0.0f), at(full, 256, 0.0f)});
    ASSERT_TRUE(s->submitAndWait(kWait));
    EXPECT_LE(s->stats().residentBytes, kBudgetTiles * kTileBytes);
    if (i > 0) fullKept = fullKept && s->residencyOf(full).finestLevel == 0;
  }
  EXPECT_TRUE(fullKept);
  EXPECT_EQ(s->residencyOf(recent).finestLevel, 0u);
  EXPECT_EQ(s->residencyOf(old).finestLevel, 1u) << "the least recently used 512 bitmap gives one level";
  EXPECT_EQ(s->residencyOf(small).finestLevel, 2u) << "the smallest bitmap is coarsened to its tail";
  EXPECT_EQ(s->residencyOf(full).finestLevel, 0u);
  const ServiceStats st = s->stats();
  EXPECT_EQ(st.bias, 2u);
  EXPECT_GT(st.evictions, 0u);
  EXPECT_THAT(s->logStats(), testing::HasSubstr(" bias=2 "));
}

TEST_F(ServiceGpu, ALoadLargerThanTheRingComesBackCancelled) {
  auto s = make(1);  // the smallest ring: 16 MiB
  Service::Impl& d = s->internals();
  // 2048 x 2048 RGBA8: level 0 alone is 16 MiB, levels 0 and 1 need 20 MiB of ring.
  auto mips = std::make_shared<MipSet>();
  mips->identity.format = bitmap_format::rgba8;
  mips->width = mips->height = 2048;
  mips->mipCount = fullMipCount(2048, 2048);
  const std::shared_ptr<GpuTex> t = d.createGpuTex(mips);
  ASSERT_TRUE(t);
  auto job = std::make_shared<Job>();
  job->slot = 1;
  job->texture = t;
  job->firstLevel = 0;
  job->lastLevel = 1;
  for (std::uint32_t l = 0; l <= 1; ++l) {
    job->levelTiles.emplace_back();
    ASSERT_TRUE(d.allocateTiles(t->tilesPerLevel[l], job->levelTiles.back(), true));
  }
  EXPECT_EQ(s->stats().residentBytes, (256 + 64) * kTileBytes);
  d.pushJob(job);
  // The loader is free for the next load: a bitmap's tail arrives behind it.
  const std::uint32_t h = s->registerBitmap(levelled("behind", 512));
  ASSERT_TRUE(s->submitAndWait(kWait));
  EXPECT_TRUE(job->cancelled);
  EXPECT_EQ(job->stagedBytes, 0u);
  EXPECT_EQ(s->residencyOf(h).finestLevel, 3u);
  EXPECT_EQ(s->stats().residentBytes, 1 * kTileBytes) << "the cancelled load's tiles came back";
  EXPECT_TRUE(s->isIdle());
}

TEST_F(ServiceGpu, ARetiredTextureGivesItsTilesBackOneTickLater) {
  auto s = make();
  const BitmapRegistration r = levelled("retired", 512);
  s->registerBitmap(r);
  ASSERT_TRUE(s->submitAndWait(kWait));
  frame(*s, {at(1, 512, 2.0f)});
  ASSERT_TRUE(s->submitAndWait(kWait));
  EXPECT_EQ(s->stats().residentBytes, 2 * kTileBytes) << "level 2 and the tail";
  // A scene without the bitmap retires its texture.
  s->beginSceneChange();
  s->endSceneChange();
  EXPECT_EQ(s->stats().residentBytes, 2 * kTileBytes);
  s->readFeedback();
  EXPECT_EQ(s->stats().residentBytes, 2 * kTileBytes) << "the GPU may still read them in this frame";
  s->readFeedback();
  EXPECT_EQ(s->stats().residentBytes, 0u);
  EXPECT_EQ(s->stats().heapBytes, 64ull << 20) << "an empty heap stays for one more frame";
  s->readFeedback();
  EXPECT_EQ(s->stats().heapBytes, 0u);

  // A scene that registers it again takes the complete texture over.
  s->registerBitmap(r);
  ASSERT_TRUE(s->submitAndWait(kWait));
  s->beginSceneChange();
  EXPECT_EQ(s->registerBitmap(r), 1u);
  s->endSceneChange();
  EXPECT_EQ(s->stats().takeovers, 1u);
  EXPECT_EQ(s->residencyOf(1).finestLevel, 3u);
  EXPECT_EQ(s->stats().tailLoads, 2u) << "no tail load for the taken-over texture";
}

}  // namespace

}  // namespace texture_service_gpu_test
