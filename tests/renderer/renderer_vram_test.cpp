// The renderer's video-memory accounting and adaptation on the CPU device: the breakdown of the
// resources a renderer made, the walk down and back up when the budget the system grants falls under
// the running scene and returns, and the residency of bottom-level structures.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/vram_accounting.h"
#include "platform/clock.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "support/cpu_renderer.h"
#include "textures/texture_streamer.h"
#include "support/log_fields.h"

namespace renderer_vram_test {

namespace {

namespace va = vram_accounting;
namespace cd = platform::cpu_device;
using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;

const auto field = &testsupport::logField;

class RendererVramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setClockForTesting(&clock);
    platform::setLogSinkForTesting([this](const std::string& line) { log.push_back(line); });
  }
  void TearDown() override {
    platform::setLogSinkForTesting(nullptr);
    platform::setClockForTesting(nullptr);
    cd::setLocalBudgetForTesting(std::nullopt);
  }
  std::uint64_t sizeOf(ID3D12Resource* resource) {
    bool local = true;
    return va::allocationSize(r->device.Get(), resource, local);
  }
  ComPtr<ID3D12Resource> buffer(std::uint64_t bytes, D3D12_HEAP_TYPE heap = D3D12_HEAP_TYPE_DEFAULT) {
    ComPtr<ID3D12Resource> out;
    r->createBuffer(out, bytes, heap,
                    heap == D3D12_HEAP_TYPE_UPLOAD ? D3D12_RESOURCE_STATE_GENERIC_READ : D3D12_RESOURCE_STATE_COMMON,
                    false);
    return out;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& l : log) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  const std::string& last(const std::string& prefix) const {
    static const std::string none;
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->rfind(prefix, 0) == 0) return *it;
    return none;
  }
  // One monitor pass after the clock moved by step.
  void tick(std::chrono::milliseconds step) {
    clock.advance(step);
    r->vramMonitorTick();
  }

  platform::ManualClock clock;
  std::vector<std::string> log;
  std::unique_ptr<Renderer> r = test_support::makeCpuRenderer(64, 32);
};

TEST_F(RendererVramTest, BreakdownMatchesTheResourcesTheRendererMade) {
  r->sceneBuffers().adoptGeometry(SceneBuffers::Geometry::positions, buffer(3 * MiB));
  r->sceneBuffers().adoptGeometry(SceneBuffers::Geometry::indices, buffer(1 * MiB));
  for (int i = 0; i < 3; ++i) r->accelerationScenes.addBottomLevel(buffer(2 * MiB));
  // Mesh 1 evicted: no instance uses any, and the others carry keep marks.
  r->accelerationScenes.holdKeepMarks({1, 0, 1});
  r->accelerationScenes.updateResidency(r->device.Get(), true, true, {}, {});
  ASSERT_EQ(r->accelerationScenes.evictedCount(), 1u);
  r->accelerationScenes.takeStaticTopLevel(buffer(1 * MiB));
  r->traceBindings().adoptAccumulation(buffer(4 * MiB), nullptr);
  r->uploadStaging.push_back(buffer(5 * MiB, D3D12_HEAP_TYPE_UPLOAD));  // not local: system bytes
  const ComPtr<ID3D12Resource> loose = buffer(6 * MiB);                 // tagged, in no member
  // A resource made outside the helper layer is counted in its category but carries no Sentinel, so it
  // must not reduce what other_buffers finds.
  {
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(DXGI_FORMAT_R8G8B8A8_UNORM, 512, 512);
    ASSERT_EQ(r->device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON,
                                                 nullptr, IID_PPV_ARGS(r->rayOutput.GetAddressOf())),
              S_OK);
  }
  r->sceneInstances.setMeshCount(3);
  // A scene still alive beside this one.
  auto older = test_support::makeCpuRenderer(16, 16);
  ComPtr<ID3D12Resource> olderA, olderB;
  older->createBuffer(olderA, 7 * MiB, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON, false);
  older->createBuffer(olderB, 1 * MiB, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON, false);
  older.reset();  // the renderer goes, its resources live on

  const va::Breakdown b = r->collectVramBreakdown();
  EXPECT_EQ(b.bytes[va::kGeometry], sizeOf(r->sceneBuffers().geometry(SceneBuffers::Geometry::positions).Get()) + sizeOf(r->sceneBuffers().geometry(SceneBuffers::Geometry::indices).Get()));
  EXPECT_EQ(b.counts[va::kGeometry], 2u);
  EXPECT_EQ(b.bytes[va::kBlas], 2 * sizeOf(r->accelerationScenes.bottomLevel(0)));  // the evicted one is left out
  EXPECT_EQ(b.counts[va::kBlas], 2u);
  EXPECT_EQ(b.bytes[va::kTlas], sizeOf(r->accelerationScenes.staticTopLevel()));
  EXPECT_EQ(b.bytes[va::kAccumulation], sizeOf(r->traceBindings().accumulationBuffer()));
  EXPECT_EQ(b.bytes[va::kTargets], sizeOf(r->rayOutput.Get()));
  EXPECT_GE(b.bytes[va::kTargets], 512u * 512 * 4);
  EXPECT_EQ(b.bytes[va::kStaging], 0u);  // upload memory is not video memory
  EXPECT_EQ(b.systemBytes, sizeOf(r->uploadStaging[0].Get()));
  // Tagged local bytes counted nowhere else: the loose buffer and the evicted structure.
  EXPECT_EQ(b.bytes[va::kOtherBuffers], sizeOf(loose.Get()) + sizeOf(r->accelerationScenes.bottomLevel(1)));
  EXPECT_EQ(b.bytes[va::kOtherRenderers], sizeOf(olderA.Get()) + sizeOf(olderB.Get()));
  EXPECT_EQ(b.counts[va::kOtherRenderers], 2u);
  EXPECT_EQ(b.meshes, 3u);
  EXPECT_EQ(b.blas, 3u);
  EXPECT_EQ(b.blasEvicted, 1u);
  EXPECT_GT(b.localBudget, 0u);
  EXPECT_GE(b.localUsage, b.accountedBytes() - b.bytes[va::kOtherRenderers]);

  // The breakdown timer writes it on the first pass, then not again until a follow-up is due.
  r->vramMonitorTick();
  ASSERT_EQ(count("VRAM BREAKDOWN reason=first-frame "), 1u);
  const std::string& line = last("VRAM BREAKDOWN");
  EXPECT_EQ(field(line, "other_renderers_mb"), std::to_string(va::toMegabytes(b.bytes[va::kOtherRenderers])));
  EXPECT_EQ(field(line, "size"), "64x32");
  tick(600ms);
  EXPECT_EQ(count("VRAM BREAKDOWN"), 1u);
  tick(10s);
  EXPECT_EQ(count("VRAM BREAKDOWN reason=10s-later "), 1u);
  tick(30s);
  EXPECT_EQ(count("VRAM BREAKDOWN"), 2u);  // no period set
}

TEST_F(RendererVramTest, ItemLinesNameTheLargeResources) {
  setenv("HALVANE_VRAM_ITEMS", "4", 1);  // read once per process: this test's first breakdown
  ComPtr<ID3D12Resource> big, small;
  r->createBuffer(big, 5 * MiB, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON, false, "big geometry");
  r->createBuffer(small, 3 * MiB, D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COMMON, false, "small geometry");
  r->sceneBuffers().adoptGeometry(SceneBuffers::Geometry::positions, big);
  r->sceneBuffers().adoptGeometry(SceneBuffers::Geometry::indices, small);
  r->collectVramBreakdown();
  EXPECT_EQ(count("VRAM ITEM "), 1u);
  EXPECT_EQ(last("VRAM ITEM "), "VRAM ITEM category=geometry mb=5 name=big geometry");
}

TEST_F(RendererVramTest, AdapterLineShowsTheGroupsAndMovesOnlyWithTheBudget) {
  r->sceneTextures().setStreamer(std::make_shared<texture_streaming::Streamer>());
  r->sceneBuffers().adoptGeometry(SceneBuffers::Geometry::positions, buffer(3 * MiB));
  r->accelerationScenes.addBottomLevel(buffer(2 * MiB));
  r->accelerationScenes.takeStaticTopLevel(buffer(1 * MiB));
  r->sceneInstances.replaceDescs(std::vector<D3D12_RAYTRACING_INSTANCE_DESC>(4));
  for (std::uint32_t hidden : {1u, 3u}) r->accelerationScenes.setInstanceHidden(hidden, true);
  r->setAdaptiveSettings(AdaptiveSettings{});
  r->setAdaptiveEnabled(true);
  cd::setLocalBudgetForTesting(4 * GiB);
  r->vramMonitorTick();
  ASSERT_EQ(count("VRAM adapter="), 1u);
  const std::string line = last("VRAM adapter=");
  EXPECT_EQ(line.rfind("VRAM adapter=Halvane_CPU_Device dedicated_mb=", 0), 0u) << line;
  const LUID luid = r->device->GetAdapterLuid();
  EXPECT_EQ(field(line, "luid"), platform::formatHex(static_cast<std::uint32_t>(luid.HighPart), 8) + ":" +
                                     platform::formatHex(luid.LowPart, 8));
  EXPECT_EQ(field(line, "budget_mb"), "4096");
  EXPECT_EQ(field(line, "geometry_mb"), "3");
  EXPECT_EQ(field(line, "blas_mb"), "2");
  EXPECT_EQ(field(line, "blas_count"), "1");
  EXPECT_EQ(field(line, "tlas_mb"), "1");
  EXPECT_EQ(field(line, "texture_cap_mb"), std::to_string(va::toMegabytes(r->adaptiveStatus().textureCap)));
  EXPECT_EQ(field(line, "instances"), "4");
  EXPECT_EQ(field(line, "hidden_inactive"), "2");
  EXPECT_EQ(field(line, "adaptive"), "1");
  EXPECT_TRUE(line.ends_with(" adaptive=1")) << line;
  // A budget that moves the cap by less than 256 MiB writes no new line; a larger move does (after
  // the grow delay).
  cd::setLocalBudgetForTesting(4 * GiB + 200 * MiB);
  for (int i = 0; i < 8; ++i) tick(500ms);
  EXPECT_EQ(count("VRAM adapter="), 1u);
  cd::setLocalBudgetForTesting(5 * GiB);
  for (int i = 0; i < 8; ++i) tick(500ms);
  EXPECT_EQ(count("VRAM adapter="), 2u);
  EXPECT_EQ(field(last("VRAM adapter="), "budget_mb"), "5120");
}

TEST_F(RendererVramTest, SwitchingAdaptationOffResetsTheLevelAndTheCap) {
  r->sceneTextures().setStreamer(std::make_shared<texture_streaming::Streamer>());
  AdaptiveSettings noBounces;
  noBounces.allowBounces = false;
  r->setAdaptiveSettings(noBounces);
  r->setAdaptiveEnabled(true);
  TraceSizeGovernor& governor = r->traceSizeGovernor();
  EXPECT_EQ(governor.record().maxStep, 4u);
  governor.setStep(3);
  r->vramMonitorTick();
  ASSERT_NE(r->adaptiveStatus().textureCap, -1);
  // Settings that no longer react to video memory drop the cap; the same settings again change nothing.
  AdaptiveSettings noVram = noBounces;
  noVram.reactToVram = false;
  governor.takeLevelsChanged();
  r->setAdaptiveSettings(noVram);
  EXPECT_TRUE(governor.takeLevelsChanged());
  EXPECT_EQ(r->adaptiveStatus().textureCap, -1);
  EXPECT_EQ(governor.record().step, 3u);
  r->setAdaptiveSettings(noVram);
  EXPECT_FALSE(governor.takeLevelsChanged());
  r->setAdaptiveEnabled(false);
  EXPECT_EQ(governor.record().step, 0u);
  EXPECT_FALSE(r->adaptiveStatus().perf);
}

TEST_F(RendererVramTest, BudgetUnderTheSceneWalksDownAndBackUpWithHysteresis) {
  r->sceneTextures().setStreamer(std::make_shared<texture_streaming::Streamer>());
  RayReconstructionDenoiser& rr = r->rayReconstruction();
  auto feature = std::make_unique<DlssFeature>();
  feature->memoryBytesForTesting = 40 * MiB;
  rr.noteBuilt(std::move(feature), 0, 0, 0, 0, 0);
  rr.remakeGuides([&](std::size_t i) { return i == 0 || i == 6 ? buffer(8 * MiB) : nullptr; });
  rr.noteFrame(true);
  ASSERT_TRUE(r->dlssInUse());
  const ComPtr<ID3D12Resource> scene = buffer(64 * MiB);
  const std::uint64_t dlssBytes = 40 * MiB + sizeOf(rr.guide(0)) + sizeOf(rr.guide(6));
  EXPECT_EQ(r->collectVramBreakdown().bytes[va::kDlss], dlssBytes) << "the feature and its guides are counted";
  r->setAdaptiveSettings(AdaptiveSettings{});
  r->setAdaptiveEnabled(true);

  cd::setLocalBudgetForTesting(8 * GiB);
  r->vramMonitorTick();
  const std::int64_t roomy = r->adaptiveStatus().textureCap;
  EXPECT_GT(roomy, static_cast<std::int64_t>(6 * GiB));
  EXPECT_EQ(count("VRAM adapter="), 1u);
  EXPECT_EQ(field(last("VRAM adapter="), "over_budget"), "0");

  // The system now grants less than the scene holds.
  cd::setLocalBudgetForTesting(32 * MiB);
  tick(100ms);  // within 500 ms of the last pass: nothing happens
  EXPECT_EQ(r->vramMonitor().localBudget(), 8 * GiB);
  tick(400ms);  // t = 0 of the shortage
  EXPECT_TRUE(r->adaptiveStatus().overBudget);
  EXPECT_EQ(r->vramMonitor().textureBudget(), 0);
  EXPECT_EQ(r->adaptiveStatus().textureCap, roomy);  // the cap holds for 1.5 s
  EXPECT_EQ(field(last("VRAM adapter="), "over_budget"), "1");  // a flip is always shown
  tick(1000ms);
  EXPECT_EQ(r->adaptiveStatus().textureCap, roomy);
  tick(500ms);  // 1.5 s
  EXPECT_EQ(r->adaptiveStatus().textureCap, 0);
  EXPECT_NE(rr.feature(), nullptr);
  tick(500ms);  // 2 s over budget with the textures at their floor
  EXPECT_EQ(rr.feature(), nullptr);
  EXPECT_EQ(rr.guide(0), nullptr);
  EXPECT_EQ(rr.guide(6), nullptr);
  EXPECT_FALSE(r->dlssInUse());
  EXPECT_TRUE(rr.usedPrevious()) << "the frame before is what it was";
  AdaptiveStatus s = r->adaptiveStatus();
  EXPECT_TRUE(s.dlssReleased);
  EXPECT_EQ(s.dlssFreedBytes, dlssBytes);
  EXPECT_EQ(count("ADAPTIVE DLSS released"), 1u);
  EXPECT_EQ(field(last("ADAPTIVE DLSS released"), "freed_mb"), std::to_string(dlssBytes >> 20));
  for (int i = 0; i < 9; ++i) tick(500ms);  // 4.5 s after the release
  EXPECT_FALSE(r->adaptiveStatus().sceneTooLarge);
  tick(500ms);
  EXPECT_TRUE(r->adaptiveStatus().sceneTooLarge);
  EXPECT_EQ(count("ADAPTIVE SCENE TOO LARGE"), 1u);

  // The budget returns: the cap after 3 s, DLSS after 5 s, the scene after 10 s.
  cd::setLocalBudgetForTesting(8 * GiB);
  tick(500ms);
  EXPECT_EQ(r->adaptiveStatus().textureCap, 0);
  for (int i = 0; i < 5; ++i) tick(500ms);  // 2.5 s
  EXPECT_EQ(r->adaptiveStatus().textureCap, 0);
  tick(500ms);  // 3 s
  EXPECT_GT(r->adaptiveStatus().textureCap, static_cast<std::int64_t>(6 * GiB));
  for (int i = 0; i < 3; ++i) tick(500ms);  // 4.5 s
  EXPECT_TRUE(r->adaptiveStatus().dlssReleased);
  tick(500ms);
  EXPECT_FALSE(r->adaptiveStatus().dlssReleased);
  EXPECT_EQ(count("ADAPTIVE DLSS restored"), 1u);
  for (int i = 0; i < 9; ++i) tick(500ms);  // 9.5 s
  EXPECT_TRUE(r->adaptiveStatus().sceneTooLarge);
  tick(500ms);
  EXPECT_FALSE(r->adaptiveStatus().sceneTooLarge);
  EXPECT_EQ(count("ADAPTIVE SCENE fits the VRAM budget again"), 1u);

  // Switching adaptation off drops the cap at once.
  r->setAdaptiveEnabled(false);
  EXPECT_EQ(r->adaptiveStatus().textureCap, -1);
  EXPECT_FALSE(r->adaptiveStatus().perf);
}

TEST_F(RendererVramTest, UnusedBottomLevelsAreEvictedAndComeBackWhenUsed) {
  for (int i = 0; i < 3; ++i) {
    r->accelerationScenes.addBottomLevel(buffer(3 * MiB));
    D3D12_RAYTRACING_INSTANCE_DESC d{};
    d.InstanceMask = 0xff;
    d.AccelerationStructure = r->accelerationScenes.bottomLevels().back()->GetGPUVirtualAddress();
    r->sceneInstances.addInstance(d, static_cast<std::uint32_t>(i));
  }
  for (std::uint32_t hidden : {1u, 2u}) r->accelerationScenes.setInstanceHidden(hidden, true);
  r->accelerationScenes.holdKeepMarks({0, 0, 1});

  // Adaptation off: nothing is evicted.
  r->updateBlasResidency(true);
  EXPECT_EQ(r->accelerationScenes.evictedCount(), 0u);
  r->setAdaptiveSettings(AdaptiveSettings{});
  r->setAdaptiveEnabled(true);
  r->updateBlasResidency(true);
  // Mesh 1 is used by no visible instance; mesh 2 neither, but the build keeps it.
  EXPECT_EQ(r->accelerationScenes.evictedFlags(), (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(r->accelerationScenes.evictedCount(), 1u);
  EXPECT_EQ(r->accelerationScenes.evictedBytes(), 3 * MiB);
  EXPECT_EQ(last("BLAS RESIDENCY"), "BLAS RESIDENCY evicted=1 resident=0 evicted_total=1 evicted_mb=3");
  r->updateBlasResidency(true);  // nothing new: no line
  EXPECT_EQ(count("BLAS RESIDENCY"), 1u);
  EXPECT_EQ(r->collectVramBreakdown().blasEvicted, 1u);
  EXPECT_EQ(r->collectVramBreakdown().counts[va::kBlas], 2u);

  // A live instance that uses mesh 1 brings it back before the rebuild.
  D3D12_RAYTRACING_INSTANCE_DESC live = r->sceneInstances.desc(1);
  r->accelerationScenes.setDynamic({1}, {live});
  r->updateBlasResidency(false);
  EXPECT_EQ(r->accelerationScenes.evictedCount(), 0u);
  EXPECT_EQ(last("BLAS RESIDENCY"), "BLAS RESIDENCY evicted=0 resident=1 evicted_total=0 evicted_mb=0");

  // Off again: everything flagged is made resident, without a line.
  r->accelerationScenes.setDynamic({}, {});
  r->updateBlasResidency(true);
  ASSERT_EQ(r->accelerationScenes.evictedCount(), 1u);
  r->setAdaptiveEnabled(false);
  r->updateBlasResidency(true);
  EXPECT_EQ(r->accelerationScenes.evictedCount(), 0u);
  EXPECT_EQ(r->accelerationScenes.evictedBytes(), 0u);
  EXPECT_EQ(count("BLAS RESIDENCY"), 3u);
}

}  // namespace

}  // namespace renderer_vram_test
