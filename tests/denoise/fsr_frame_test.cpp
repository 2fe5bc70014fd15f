// The renderer's upscaler on the CPU device: a reduced NRD frame is brought to the output by the input
// pass, the upscaler and the display pass with the upscaler's jitter; the start-up's context is taken
// only at the output size; the standby release and the background rebuild; the fall-back when a kernel
// is missing.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "denoise/denoiser_startup.h"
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
#include "platform/half_float.h"
#include "renderer/renderer.h"
#include "support/frame_renderer.h"
#include "support/gpu_readback.h"
#include "support/frame_request_edit.h"

namespace fsr_frame_test {

namespace fs = std::filesystem;

namespace {

using gpu_test::LogCapture;

int countStarting(LogCapture& log, const std::string& prefix) { return static_cast<int>(log.starting(prefix).size()); }

// The program's clock, moved by hand while it lives.
struct TestClock : platform::ManualClock {
  TestClock() { platform::setClockForTesting(this); }
  ~TestClock() override { platform::setClockForTesting(nullptr); }
};

class FsrFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setEnvironment("HALVANE_PIPELINE_CACHE", "0");
    folder = fs::temp_directory_path() / "fsr-frame-kernels";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* k : {"ray", "ray-filter", "ray-tonemap", "ray-nrd-compose", "fsr-inputs", "fsr-display"}) {
      platform::writeFileAtomically(folder / (std::string(k) + ".dxil"), kernels::kernelFileText(k, {}));
    }
  }
  void TearDown() override {
    renderer.reset();
    gpu::PipelineRegistry::reset();
  }

  // A renderer of width x height on the pipeline registry's device, the viewport denoiser on.
  Renderer& make(std::uint32_t width, std::uint32_t height) {
    renderer = test_support::makeFrameRenderer(folder, width, height);
    Renderer& r = *renderer;
    r.setDenoiserEnabled(true);
    test_support::editFrameRequest(r, [&](FrameRequest& q) { q.interactiveUpscaling = true; });
    return r;
  }

  using Seen = test_support::SeenDispatch;
  std::vector<Seen> dispatchesOf(const std::function<void()>& body) {
    return test_support::dispatchesOf(renderer->commandList.Get(), body);
  }

  fs::path folder;
  std::unique_ptr<Renderer> renderer;
};

CameraState turned(float azimuth) {
  CameraState c;
  c.azimuth = azimuth;
  return c;
}

TEST_F(FsrFrame, AReducedNrdFrameIsUpscaledToTheOutputWithTheUpscalersJitter) {
  Renderer& r = make(64, 36);
  r.traceSizeGovernor().setReducedSizeMode(1);  // 48 x 32 while moving
  LightingSettings s;
  LogCapture log;
  const auto frame = dispatchesOf([&] { r.draw(turned(0.2f), {0, 0, 0}, s); });
  ASSERT_TRUE(r.upscaler().inUse());
  EXPECT_EQ(log.starting("FSR3 upscaler ready max_render=48x32 display=64x36 context_mb=").size(), 1u);
  {
    // The input pass gave every trace pixel its composed colour (the surface record's) as halves with
    // alpha 1; no pixel of this view (the sky alone) is reactive or has a depth.
    constexpr auto kState = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    r.resetCommandList();
    const std::vector<unsigned char> records = test_support::readBack(r, r.viewportDenoiser().resources().surfaceRecords.Get(), kState);
    const std::vector<unsigned char> colours = test_support::readBack(r, r.upscaler().input(0), kState);
    const std::vector<unsigned char> depths = test_support::readBack(r, r.upscaler().input(1), kState);
    const std::vector<unsigned char> reactive = test_support::readBack(r, r.upscaler().input(3), kState);
    r.commandList->Close();
    ASSERT_EQ(colours.size(), 48u * 32u * 8u);
    for (std::size_t i = 0; i < 48u * 32u; ++i) {
      kernels::NrdSurfaceRecord record;
      std::memcpy(&record, records.data() + i * sizeof(record), sizeof(record));
      std::array<std::uint16_t, 4> want{}, got{};
      for (std::size_t c = 0; c < 3; ++c) want[c] = platform::floatToHalf(std::clamp(record.composed[c], -65504.0f, 65504.0f));
      want[3] = platform::floatToHalf(1.0f);
      std::memcpy(got.data(), colours.data() + 8 * i, 8);
      ASSERT_EQ(got, want) << "pixel " << i;
      float depth = 1;
      std::memcpy(&depth, depths.data() + 4 * i, 4);
      ASSERT_EQ(depth, 0.0f) << "pixel " << i;
      ASSERT_EQ(reactive[i], 0) << "pixel " << i;
    }
  }
  std::vector<std::string> names;
  for (const Seen& d : frame) names.push_back(d.kernel);
  const auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  ASSERT_LT(at("fsr-inputs"), static_cast<long>(names.size()));
  EXPECT_EQ(frame[at("fsr-inputs")].groupsX, 6u);
  EXPECT_EQ(frame[at("fsr-inputs")].groupsY, 4u);
  EXPECT_LT(at("ray-nrd-compose"), at("fsr-inputs"));
  EXPECT_LT(at("fsr-inputs"), at("fsr3-accumulate"));
  EXPECT_EQ(names.back(), "fsr-display");
  EXPECT_EQ(frame.back().groupsX, 8u);
  EXPECT_EQ(frame.back().groupsY, 5u);
  EXPECT_NE(r.traceBindings().frameConstants().frame.frameFlags & kernels::kFlagPlainComposite, 0u);
  // The upscaler's inputs pass reads the per-pixel records the trace and the compose kernel write.
  std::uint32_t option = 0;
  std::memcpy(&option, r.traceBindings().lightingConstants().data() + kernels::lighting::kOptionWord, 4);
  EXPECT_EQ(option & kernels::kOptionNoDenoiserRecords, 0u);

  // The camera takes the negated offsets of the upscaler's sequence, frame after frame.
  const std::int32_t phases = fsrJitterPhaseCount(48, 64);
  for (std::int32_t i = 1; i < 4; ++i) {
    r.draw(turned(0.2f + 0.01f * static_cast<float>(i)), {0, 0, 0}, s);
    float x = 0, y = 0;
    FsrUpscaler::jitterOffset(i % phases, phases, x, y);
    EXPECT_EQ(r.traceBindings().frameConstants().frame.jitter[0], -x) << i;
    EXPECT_EQ(r.traceBindings().frameConstants().frame.jitter[1], -y) << i;
  }
  std::uint64_t nrdBytes = 0, fsrBytes = 0;
  r.denoiserMemoryBytes(nrdBytes, fsrBytes);
  EXPECT_EQ(fsrBytes, r.upscaler().context()->memoryBytes());
  EXPECT_GT(fsrBytes, 0u);

  // A still frame at the output size is not upscaled; the next reduced one starts the sequence again.
  r.draw(turned(0.24f), {0, 0, 0}, s);
  r.draw(turned(0.24f), {0, 0, 0}, s);
  EXPECT_FALSE(r.upscaler().inUse());
  r.draw(turned(0.25f), {0, 0, 0}, s);
  float x = 0, y = 0;
  FsrUpscaler::jitterOffset(0, phases, x, y);
  EXPECT_EQ(r.traceBindings().frameConstants().frame.jitter[0], -x);

  // Without the player's permission the reduced frame is composed and scaled.
  test_support::editFrameRequest(r, [&](FrameRequest& q) { q.interactiveUpscaling = false; });
  const auto plain = dispatchesOf([&] { r.draw(turned(0.3f), {0, 0, 0}, s); });
  EXPECT_FALSE(r.upscaler().inUse());
  EXPECT_EQ(plain.back().kernel, "ray-nrd-compose");
  EXPECT_EQ(plain.back().groupsX, 8u);
  std::memcpy(&option, r.traceBindings().lightingConstants().data() + kernels::lighting::kOptionWord, 4);
  EXPECT_NE(option & kernels::kOptionNoDenoiserRecords, 0u) << "no pass reads the records without the upscaler";
}

TEST_F(FsrFrame, AMissingInputKernelTurnsTheUpscalerOffForTheRenderer) {
  fs::remove(folder / "fsr-inputs.dxil");
  Renderer& r = make(64, 36);
  r.traceSizeGovernor().setReducedSizeMode(2);
  LightingSettings s;
  LogCapture log;
  for (int i = 0; i < 2; ++i) {
    const auto frame = dispatchesOf([&] { r.draw(turned(0.1f * static_cast<float>(i + 1)), {0, 0, 0}, s); });
    EXPECT_EQ(frame.back().kernel, "ray-nrd-compose");
    EXPECT_EQ(frame.back().groupsX, 8u);
  }
  EXPECT_EQ(log.starting("FSR3 unavailable, using the bilinear upscale: "),
            (std::vector<std::string>{"FSR3 unavailable, using the bilinear upscale: Cannot open fsr-inputs.dxil"}));
  EXPECT_TRUE(r.upscaler().failed());
  EXPECT_FALSE(r.upscaler().context());
  EXPECT_FALSE(r.upscaler().inUse());
}

// The start-up's context is taken when it was made for the output size; after a size change it is
// dropped and one is built here. While its step is not over, the upscaler is not ready.
TEST_F(FsrFrame, TheStartupsContextIsTakenOnlyAtTheOutputSize) {
  for (const bool resized : {false, true}) {
    SCOPED_TRACE(resized ? "resized" : "same size");
    Renderer& r = make(32, 16);
    auto record = std::make_shared<DenoiserStartup>();
    record->width = 32;
    record->height = 16;
    record->fsr.reset(new FsrUpscaler);
    record->fsr->create(r.device.Get(), fsrOutputDesc(32, 16));
    const FsrUpscaler* made = record->fsr.get();
    r.denoiserSession().adoptStartup(record);
    EXPECT_FALSE(r.ensureFsr()) << "the start-up's step is not over";
    record->fsrDone = true;
    if (resized) r.requestRenderSize(48, 24);
    ASSERT_TRUE(r.ensureFsr());
    if (!resized) {
      EXPECT_EQ(r.upscaler().context(), made);  // (a new one may take the freed one's address)
    }
    EXPECT_EQ(r.upscaler().context()->desc().displayWidth, resized ? 48u : 32u);
    EXPECT_FALSE(record->fsr);
    EXPECT_EQ(r.upscaler().output()->GetDesc().Width, resized ? 48u : 32u);
    EXPECT_EQ(r.upscaler().input(0)->GetDesc().Width, resized ? 40u : 24u);
  }
}

TEST_F(FsrFrame, StandbyReleasesAfterItsTimeAndTheUpscalerIsRebuiltInTheBackground) {
  TestClock clock;
  Renderer& r = make(64, 36);
  r.setAdaptiveEnabled(true);
  r.denoiserSession().setStandbyMs(2500);  // HALVANE_STANDBY_RELEASE_S=2.5
  ASSERT_TRUE(r.ensureFsr());
  LogCapture log;
  clock.advance(std::chrono::milliseconds(1));
  r.releaseDenoisersForStandby(true, false);  // the first use is now
  clock.advance(std::chrono::milliseconds(2499));
  r.releaseDenoisersForStandby(true, false);
  r.releaseDenoisersForStandby(false, false);
  EXPECT_TRUE(log.lines().empty());
  clock.advance(std::chrono::milliseconds(1));
  r.releaseDenoisersForStandby(false, false);
  r.releaseDenoisersForStandby(true, true);  // a high-quality still releases nothing
  EXPECT_TRUE(log.lines().empty());
  r.releaseDenoisersForStandby(true, false);
  EXPECT_EQ(countStarting(log, "STANDBY NRD pools released mb="), 1);
  EXPECT_EQ(countStarting(log, "STANDBY FSR released mb="), 1);
  EXPECT_TRUE(r.viewportDenoiser().nrd()->texturePoolsReleased());
  EXPECT_TRUE(r.upscaler().inStandby());
  EXPECT_FALSE(r.upscaler().context());
  EXPECT_FALSE(r.upscaler().input(0));
  EXPECT_TRUE(r.upscaler().output()) << "the output stays";
  r.releaseDenoisersForStandby(true, false);
  EXPECT_EQ(countStarting(log, "STANDBY"), 2) << "released once";

  // Not ready until the background task is done, then rebuilt with its line.
  bool ready = false;
  for (int i = 0; i < 20000 && !ready; ++i) {
    ready = r.ensureFsr();
    if (!ready) {
      EXPECT_TRUE(r.upscaler().inStandby());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ(log.starting("STANDBY FSR rebuilt ms="), (std::vector<std::string>{"STANDBY FSR rebuilt ms=0"}));
  EXPECT_EQ(countStarting(log, "FSR3 upscaler ready "), 1);
  EXPECT_FALSE(r.upscaler().inStandby());
  EXPECT_TRUE(r.upscaler().input(0));

  // Frame generation goes after the standby time without camera movement, whatever the permission.
  r.frameGeneration().markFeatureMade();
  CameraState moved = r.frameCameraState().lastCamera();
  moved.azimuth += 1.0f;
  ASSERT_TRUE(r.frameCameraState().noteCamera(moved, clock.steadyNow()));
  clock.advance(std::chrono::milliseconds(2500));
  r.releaseDenoisersForStandby(false, false);
  EXPECT_EQ(countStarting(log, "STANDBY FRAME GENERATION released"), 1);
  EXPECT_FALSE(r.frameGeneration().featureMade());

  // With a standby time of 0 nothing is ever released.
  r.denoiserSession().setStandbyMs(0);
  r.frameGeneration().markFeatureMade();
  clock.advance(std::chrono::hours(1));
  r.releaseDenoisersForStandby(true, false);
  EXPECT_TRUE(r.upscaler().context());
  EXPECT_TRUE(r.frameGeneration().featureMade());
  renderer.reset();  // before the clock goes
}

}  // namespace

}  // namespace fsr_frame_test
