// DLSS Ray Reconstruction in the renderer's frame on the CPU device made an RTX adapter: the take-over
// of the NGX status with the probe lines, the ready line with the render size and the requested
// preset, the frame's path (inputs pass over the trace, evaluation, display pass over the output), and
// the failures of creation and evaluation walking the back-off while NRD carries the frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "denoise/denoiser_choice.h"
#include "denoise/denoiser_frame_rules.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "documents/camera_state.h"
#include "documents/lighting_settings.h"
#include "gpu/gpu_test_support.h"
#include "gpu/pipeline_registry.h"
#include "kernels/bindings.h"
#include "kernels/kernel_registry.h"
#include "platform/clock.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/vendor/ngx/ngx_testing.h"
#include "renderer/renderer.h"
#include "support/frame_renderer.h"
#include "support/frame_request_edit.h"

namespace dlss_rr_frame_test {

namespace fs = std::filesystem;

namespace {

namespace cd = platform::cpu_device;
using gpu_test::LogCapture;

struct TestClock : platform::ManualClock {
  TestClock() { platform::setClockForTesting(this); }
  ~TestClock() override { platform::setClockForTesting(nullptr); }
};

CameraState turned(float azimuth) {
  CameraState c;
  c.azimuth = azimuth;
  return c;
}

class DlssRrFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setEnvironment("HALVANE_PIPELINE_CACHE", "0");
    platform::unsetEnvironment("HALVANE_RR_PRESET");
    folder = fs::temp_directory_path() / "dlss-rr-frame-kernels";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* k : {"ray", "ray-filter", "ray-tonemap", "ray-nrd-compose", "fsr-inputs", "fsr-display", "dlss-inputs",
                          "rr-energy-cells", "rr-energy-tiles", "rr-energy-apply"}) {
      platform::writeFileAtomically(folder / (std::string(k) + ".dxil"), kernels::kernelFileText(k, {}));
    }
    std::ofstream(folder / "nvngx_dlssd.dll")
        << "halvane-ngx-module 1\nfeature ray-reconstruction\nversion 3.7.20.0\nminimum-driver 555.85\n";
    cd::setAdaptersForTesting({cd::rtxAdapter()});
    shutdownNgx();
    setDlssRrAvailability(-1);
  }
  void TearDown() override {
    renderer.reset();
    gpu::PipelineRegistry::reset();
    platform::ngx::failForTesting(platform::ngx::Operation::createFeature, NVSDK_NGX_Result_Success, 0);
    platform::ngx::failForTesting(platform::ngx::Operation::evaluateFeature, NVSDK_NGX_Result_Success, 0);
    platform::unsetEnvironment("HALVANE_RR_PRESET");
    platform::unsetEnvironment("HALVANE_RR_ENERGY");
    shutdownNgx();
    setDlssRrAvailability(-1);
    cd::restoreAdapters();
  }

  Renderer& make(std::uint32_t width, std::uint32_t height) {
    renderer.reset();
    renderer = test_support::makeFrameRenderer(folder, width, height);
    renderer->setDenoiserEnabled(true);
    choose(0, 1);  // automatic, Quality
    return *renderer;
  }

  // The renderer's denoiser choice, handed over in its frame request.
  void choose(std::int32_t mode, std::int32_t quality) {
    test_support::editFrameRequest(*renderer, [&](FrameRequest& q) { setDenoiserModes(q.denoiserChoice, mode, quality); });
  }

  // The kernels of one frame with the camera turned to the azimuth.
  std::vector<std::string> frame(float azimuth) {
    std::vector<std::string> names;
    for (const auto& d : test_support::dispatchesOf(renderer->commandList.Get(), [&] { renderer->draw(turned(azimuth), {0, 0, 0}, s); })) {
      names.push_back(d.kernel);
    }
    return names;
  }

  fs::path folder;
  std::unique_ptr<Renderer> renderer;
  LightingSettings s;
};

std::size_t indexOf(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

TEST_F(DlssRrFrame, AMovingFrameIsDenoisedAndUpscaledByRayReconstruction) {
  Renderer& r = make(96, 64);
  LogCapture log;
  std::vector<test_support::SeenDispatch> seen;
  seen = test_support::dispatchesOf(r.commandList.Get(), [&] { r.draw(turned(0.2f), {0, 0, 0}, s); });

  // The take-over: probe line, availability and status.
  EXPECT_EQ(log.starting("DLSS PROBE rr=1 fg=0 ngx_init=1 ").size(), 1u);
  EXPECT_EQ(log.starting("DLSS-RR available").size(), 1u);
  EXPECT_EQ(dlssRrAvailability(), 1);
  // Quality renders two thirds of each side.
  const std::vector<std::string> first = log.starting("DLSS-RR ready ");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rfind("DLSS-RR ready quality=Quality render=64x43 display=96x64 preset=F (requested; NGX cannot "
                           "report the preset in use) create_ms=",
                           0),
            0u)
      << first[0];
  EXPECT_EQ(r.denoiserSession().rrStatus(), "DLSS Ray Reconstruction Quality 64x43");
  EXPECT_TRUE(r.dlssRrUsedPrevious());
  EXPECT_EQ(r.traceBindings().frameConstants().frame.denoiserKind, 3u);
  EXPECT_EQ(r.rayReconstruction().evaluations(), 1u);
  EXPECT_EQ(r.rayReconstruction().inputsHeap()->GetDesc().NumDescriptors, 8u);
  for (const auto& guide : r.rayReconstruction().guides()) {
    EXPECT_EQ(guide->GetDesc().Width, 64u);
    EXPECT_EQ(guide->GetDesc().Height, 43u);
  }
  EXPECT_EQ(r.upscaler().output()->GetDesc().Width, 96u);

  // The trace at the render size, the inputs pass over it, the display pass over the output last.
  std::vector<std::string> names;
  for (const auto& d : seen) names.push_back(d.kernel);
  const std::size_t inputs = indexOf(names, "dlss-inputs");
  ASSERT_LT(inputs, names.size());
  EXPECT_EQ(seen[inputs].groupsX, 8u);
  EXPECT_EQ(seen[inputs].groupsY, 6u);
  EXPECT_EQ(r.traceBindings().frameConstants().frame.traceWidth, 64u);
  EXPECT_EQ(names.back(), "fsr-display");
  EXPECT_EQ(seen.back().groupsX, 12u);
  EXPECT_EQ(seen.back().groupsY, 8u);
  EXPECT_EQ(indexOf(names, "ray-nrd-compose"), names.size()) << "NRD does not run";

  // Further frames keep the feature: no second ready line; the history runs on.
  frame(0.21f);
  frame(0.22f);
  EXPECT_EQ(log.starting("DLSS-RR ready ").size(), 1u);
  EXPECT_EQ(r.rayReconstruction().evaluations(), 3u);
  EXPECT_FALSE(r.rayReconstruction().resetHistory());

  // Another quality makes the guides and the feature again, once.
  choose(0, 0);
  frame(0.23f);
  frame(0.24f);
  const std::vector<std::string> ready = log.starting("DLSS-RR ready ");
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[1].rfind("DLSS-RR ready quality=DLAA render=96x64 display=96x64 preset=F ", 0), 0u) << ready[1];
  EXPECT_EQ(r.rayReconstruction().guide(0)->GetDesc().Width, 96u);
}

// The output grows while Ray Reconstruction carries the frames: the per-pixel records the trace writes
// for its inputs pass follow the new size at once (with NRD's instance, made with them), and a frame
// NRD carries later finds them at that size too.
TEST_F(DlssRrFrame, AResizedOutputRemakesThePerPixelRecordsWhileRayReconstructionCarries) {
  Renderer& r = make(96, 64);
  frame(0.2f);
  ASSERT_EQ(r.traceBindings().frameConstants().frame.denoiserKind, 3u);
  const auto recordsAt = [&r](std::uint64_t pixels) {
    const NrdResources& records = r.viewportDenoiser().resources();
    EXPECT_EQ(records.pixelRecords->GetDesc().Width, pixels * sizeof(kernels::NrdPixelRecord));
    EXPECT_EQ(records.surfaceRecords->GetDesc().Width, pixels * sizeof(kernels::NrdSurfaceRecord));
  };
  recordsAt(96 * 64);
  r.requestRenderSize(192, 128);
  std::vector<std::string> names = frame(0.21f);
  EXPECT_EQ(r.traceBindings().frameConstants().frame.denoiserKind, 3u);
  EXPECT_EQ(names.back(), "fsr-display");
  recordsAt(192 * 128);
  EXPECT_EQ(r.viewportDenoiser().nrd()->width(), 192u);
  EXPECT_EQ(r.viewportDenoiser().nrd()->height(), 128u);

  choose(2, 1);  // the program's own denoiser from now on
  names = frame(0.22f);
  EXPECT_EQ(r.traceBindings().frameConstants().frame.denoiserKind, 1u);
  EXPECT_EQ(names.back(), "ray-nrd-compose");
  recordsAt(192 * 128);
  EXPECT_EQ(r.viewportDenoiser().nrd()->width(), 192u);
}

TEST_F(DlssRrFrame, ThePresetComesFromItsVariable) {
  const struct {
    const char* value;
    char letter;
  } cases[] = {{"e", 'E'}, {"D", 'D'}, {"f", 'F'}, {"G", 'F'}, {"dddddddd", 'F'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    platform::setEnvironment("HALVANE_RR_PRESET", c.value);
    Renderer& r = make(96, 64);
    LogCapture log;
    r.draw(turned(0.2f), {0, 0, 0}, s);
    const std::vector<std::string> ready = log.starting("DLSS-RR ready ");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_NE(ready[0].find(std::string(" preset=") + c.letter + " (requested;"), std::string::npos) << ready[0];
    EXPECT_EQ(r.rayReconstruction().feature()->description().renderPreset, static_cast<std::uint32_t>(c.letter - 'D' + 4));
  }
}

TEST_F(DlssRrFrame, OnAnAdapterNotMadeByNvidiaNrdCarriesEveryFrame) {
  cd::restoreAdapters();
  Renderer& r = make(96, 64);
  LogCapture log;
  const std::vector<std::string> names = frame(0.2f);
  EXPECT_EQ(log.starting("DLSS-RR "), std::vector<std::string>{"DLSS-RR unavailable: not an NVIDIA adapter"});
  EXPECT_EQ(log.starting("DLSS PROBE rr=0 fg=0 ngx_init=0 reason=\"not an NVIDIA adapter\" ").size(), 1u);
  EXPECT_EQ(dlssRrAvailability(), 0);
  EXPECT_EQ(names.back(), "ray-nrd-compose");
  EXPECT_EQ(r.traceBindings().frameConstants().frame.denoiserKind, 1u);
  EXPECT_FALSE(r.rayReconstruction().feature());
}

// Creation refused three times: two retries on the next frames, then the first back-off step; after its
// 30 s one retry, whose failure goes straight to the next step. NRD carries every one of those frames.
TEST_F(DlssRrFrame, RefusedCreationsWalkTheBackOff) {
  TestClock clock;
  Renderer& r = make(96, 64);
  platform::ngx::failForTesting(platform::ngx::Operation::createFeature, NVSDK_NGX_Result_FAIL_OutOfGPUMemory, -1);
  LogCapture log;
  const std::string why = "DLSS: NGX_D3D12_CREATE_DLSSD_EXT failed: " + ngxResultText(NVSDK_NGX_Result_FAIL_OutOfGPUMemory);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(frame(0.2f + 0.01f * static_cast<float>(i)).back(), "ray-nrd-compose") << i;
    EXPECT_EQ(r.traceBindings().frameConstants().frame.denoiserKind, 1u);
  }
  clock.advance(std::chrono::seconds(30));
  frame(0.3f);
  EXPECT_EQ(log.starting("DLSS-RR retrying after"),
            (std::vector<std::string>{"DLSS-RR retrying after: " + why + " failures=1", "DLSS-RR retrying after: " + why + " failures=2",
                                      "DLSS-RR retrying after 30 s on NRD (give-up 1)"}));
  EXPECT_EQ(log.starting("DLSS-RR failed"),
            (std::vector<std::string>{"DLSS-RR failed, using NRD (retry in 30 s): " + why + " failures=3",
                                      "DLSS-RR failed, using NRD (retry in 120 s): " + why + " failures=3"}));
  EXPECT_FALSE(r.rayReconstruction().feature());
}

// One refused evaluation: the frame shows the trace through the tone map, the next one makes the
// feature again with a new history and evaluates; a missing inputs kernel is a creation failure.
TEST_F(DlssRrFrame, ARefusedEvaluationRetriesWithANewFeatureAndAMissingKernelFailsTheCreation) {
  Renderer& r = make(96, 64);
  frame(0.2f);
  ASSERT_EQ(r.rayReconstruction().evaluations(), 1u);
  platform::ngx::failForTesting(platform::ngx::Operation::evaluateFeature, NVSDK_NGX_Result_FAIL_InvalidParameter, 1);
  LogCapture log;
  EXPECT_EQ(frame(0.21f).back(), "ray-tonemap");
  EXPECT_EQ(log.starting("DLSS-RR retrying after: "),
            std::vector<std::string>{"DLSS-RR retrying after: DLSS: NGX_D3D12_EVALUATE_DLSSD_EXT failed: " +
                                     ngxResultText(NVSDK_NGX_Result_FAIL_InvalidParameter) +
                                     " trace=64x43 feature=64x43 min=" + std::to_string(r.dlssRrMinimumSize()[0]) + "x" +
                                     std::to_string(r.dlssRrMinimumSize()[1]) + " failures=1"});
  EXPECT_EQ(frame(0.22f).back(), "fsr-display");
  EXPECT_EQ(log.starting("DLSS-RR ready ").size(), 1u);
  EXPECT_EQ(r.rayReconstruction().consecutiveFailures(), 0);
  EXPECT_EQ(r.rayReconstruction().evaluations(), 2u);

  fs::remove(folder / "dlss-inputs.dxil");
  Renderer& fresh = make(96, 64);
  LogCapture missing;
  EXPECT_EQ(frame(0.2f).back(), "ray-nrd-compose");
  EXPECT_EQ(missing.starting("DLSS-RR retrying after: "),
            std::vector<std::string>{"DLSS-RR retrying after: Cannot open dlss-inputs.dxil failures=1"});
  EXPECT_FALSE(fresh.rayReconstruction().feature());
}

// The energy passes follow each evaluation while the player is interactive: cells over 32 x 18 groups,
// tiles over one, apply over the output, before the display pass. The first pass resets; every pass
// outside a blend sends the measured energy back, which the next pass adds to its depth's statistics
// (cleared while the camera moves), and a still image then moves that depth's gain.
TEST_F(DlssRrFrame, EnergyPassesFollowTheEvaluationAndFeedTheDepthMatch) {
  Renderer& r = make(96, 64);
  test_support::editFrameRequest(r, [&](FrameRequest& q) { q.interactivePerformance = true; });
  LogCapture log;
  std::vector<std::string> names = frame(0.2f);
  const std::size_t cells = indexOf(names, "rr-energy-cells");
  ASSERT_LT(cells, names.size());
  EXPECT_LT(indexOf(names, "dlss-inputs"), cells);
  EXPECT_EQ(names[cells + 1], "rr-energy-tiles");
  EXPECT_EQ(names[cells + 2], "rr-energy-apply");
  EXPECT_EQ(names[cells + 3], "fsr-display");
  std::vector<test_support::SeenDispatch> seen =
      test_support::dispatchesOf(r.commandList.Get(), [&] { r.draw(turned(0.21f), {0, 0, 0}, s); });
  const auto at = [&](const char* kernel) {
    for (const auto& d : seen) {
      if (d.kernel == kernel) return std::array<std::uint32_t, 2>{d.groupsX, d.groupsY};
    }
    return std::array<std::uint32_t, 2>{};
  };
  EXPECT_EQ(at("rr-energy-cells"), (std::array<std::uint32_t, 2>{32, 18}));
  EXPECT_EQ(at("rr-energy-tiles"), (std::array<std::uint32_t, 2>{1, 1}));
  EXPECT_EQ(at("rr-energy-apply"), (std::array<std::uint32_t, 2>{12, 8}));
  EXPECT_EQ(r.rrEnergy.usedSettings(), r.rrEnergy.settings());
  EXPECT_EQ(r.rrEnergy.viewedOutput(), r.upscaler().output());
  EXPECT_TRUE(r.rrEnergy.readbackPending());
  EXPECT_TRUE(r.rrEnergy.readbackClears()) << "the camera moved";
  const std::uint32_t depth = r.traceBindings().rendererPathDepth();
  ASSERT_GE(depth, 1u);
  EXPECT_EQ(r.rrEnergy.readbackDepth(), depth);

  // The camera holds still: each pass adds what the frame before it measured. (The test renderer has
  // no scene, so its trace is black and adds nothing; the measurement of a lit frame is written into
  // the readback in its place, mean 0.5.)
  const auto measured = [&](float mean) {
    void* mapped = nullptr;
    ASSERT_EQ(r.rrEnergy.readback()->Map(0, nullptr, &mapped), S_OK);
    std::vector<float> cells(kernels::kRrEnergyRecords * 4, 0.0f);
    for (std::size_t i = 0; i < cells.size(); i += 4) cells[i] = mean * 10.0f, cells[i + 1] = 10.0f;
    std::memcpy(mapped, cells.data(), kernels::kRrEnergyBufferBytes);
    r.rrEnergy.readback()->Unmap(0, nullptr);
  };
  frame(0.21f);
  EXPECT_EQ(r.rrEnergy.depthStatistics().count[depth], 0u) << "a black frame adds nothing";
  for (int i = 0; i < 3; ++i) {
    measured(0.5f);
    frame(0.21f);
    EXPECT_FALSE(r.rrEnergy.readbackClears());
  }
  EXPECT_EQ(r.rrEnergy.depthStatistics().count[depth], 3u);
  EXPECT_NEAR(r.rrEnergy.depthStatistics().sum[depth], 1.5, 1e-6);
  EXPECT_EQ(log.starting("RR ENERGY").size(), 0u);

  // A still image 1.4 times as bright at a greater depth moves the gain halfway: 1.2, logged once.
  std::array<float, 21> grey{};
  grey[0] = grey[1] = grey[2] = 0.7f;
  r.rrDepthMatch(std::vector<std::array<float, 21>>(10, grey), 8, 0.0f);
  EXPECT_NEAR(r.rrEnergy.depthStatistics().gain[depth], 1.2f, 0.01f);
  const std::vector<std::string> match = log.starting("RR DEPTH MATCH stopped_mean=");
  ASSERT_EQ(match.size(), 1u);
  EXPECT_NE(match[0].find(" depth" + std::to_string(depth) + "_mean="), std::string::npos) << match[0];
  // The next pass set carries it as its depth gain; a move clears the statistics again.
  frame(0.21f);
  EXPECT_NEAR(r.rrEnergy.gain(), 1.2f, 0.01f);
  measured(0.5f);
  frame(0.5f);
  EXPECT_EQ(r.rrEnergy.depthStatistics().count[depth], 4u);
  measured(0.5f);
  frame(0.51f);
  EXPECT_EQ(r.rrEnergy.depthStatistics().count[depth], 0u) << "the move cleared them";
  EXPECT_NEAR(r.rrEnergy.depthStatistics().gain[depth], 1.2f, 0.01f);
}

TEST_F(DlssRrFrame, EnergyPassesRunOnlyWhenInteractiveEnabledAndComplete) {
  struct Case {
    bool interactive;
    const char* energy;
    const char* removed;
    const char* what;
  };
  for (const Case& c : {Case{false, nullptr, nullptr, "video export"}, Case{true, "0", nullptr, "switched off"},
                        Case{true, nullptr, "rr-energy-tiles.dxil", "a kernel missing"}}) {
    SCOPED_TRACE(c.what);
    if (c.energy) platform::setEnvironment("HALVANE_RR_ENERGY", c.energy);
    if (c.removed) fs::remove(folder / c.removed);
    Renderer& r = make(96, 64);
    r.rrEnergy.configure(readRrEnergySettings());  // as the player's constructor reads them
    test_support::editFrameRequest(r, [&](FrameRequest& q) { q.interactivePerformance = c.interactive; });
    LogCapture log;
    for (float azimuth : {0.2f, 0.21f}) {
      const std::vector<std::string> names = frame(azimuth);
      EXPECT_EQ(indexOf(names, "rr-energy-cells"), names.size());
      EXPECT_EQ(names.back(), "fsr-display");
    }
    EXPECT_EQ(log.starting("RR ENERGY passes missing ("),
              c.removed ? std::vector<std::string>{std::string("RR ENERGY passes missing (") + c.removed +
                                                   "): DLSS-RR output shown as it is"}
                        : std::vector<std::string>{});
    EXPECT_EQ(r.rrEnergy.missing(), c.removed != nullptr);
    platform::unsetEnvironment("HALVANE_RR_ENERGY");
  }
}

}  // namespace

}  // namespace dlss_rr_frame_test
