// The frame: accumulation and its restarts, idle bands, the governor, high-quality bands, the kernel
// choice against the kernel files present, the order of the recorded passes, picks and long frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "denoise/denoiser_startup.h"
#include "documents/camera_state.h"
#include "documents/lighting_settings.h"
#include "gpu/adaptive_settings.h"
#include "gpu/pipeline_registry.h"
#include "kernels/bindings.h"
#include "kernels/dispatch_context.h"
#include "kernels/kernel_registry.h"
#include "kernels/tone_map.h"
#include "navigation/mood_transition.h"
#include "platform/clock.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/d3d12_helpers.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "platform/ui_application.h"
#include "renderer/clip_constants.h"
#include "renderer/frame_rules.h"
#include "renderer/renderer.h"
#include "renderer/resolution_governor.h"
#include "support/frame_renderer.h"
#include "support/log_lines.h"
#include "support/frame_request_edit.h"
#include "support/tuning_switches.h"

namespace frame_test {

namespace fs = std::filesystem;

namespace {

using test_support::LogLines;

CameraState movedCamera(float azimuth) {
  CameraState c;
  c.azimuth = azimuth;
  return c;
}

// --- Accumulation without a device ------------------------------------------------------------------

TEST(FrameAccumulation, StillCameraAccumulatesAndMovesRestartWithTheirReason) {
  Renderer r(64, 32);
  LightingSettings s;
  const CameraState still;
  r.draw(still, {0, 0, 0}, s);
  EXPECT_EQ(r.accumulation().sampleCount(), 1u);
  for (int i = 0; i < 9; ++i) r.draw(still, {0, 0, 0}, s);
  EXPECT_EQ(r.accumulation().sampleCount(), 10u);
  EXPECT_EQ(r.accumulatedSamples(), 10u);

  LogLines log;
  r.draw(movedCamera(0.5f), {0, 0, 0}, s);
  EXPECT_EQ(r.accumulation().sampleCount(), 1u);
  EXPECT_EQ(r.accumulation().lastRestartReason(), "camera");
  EXPECT_EQ(log.count("ACCUM RESTART"), 0) << "a camera restart is not logged";

  for (int i = 0; i < 8; ++i) r.draw(movedCamera(0.5f), {0, 0, 0}, s);
  s.sunElevation = 20.0f;  // beyond the post settings
  r.draw(movedCamera(0.5f), {0, 0, 0}, s);
  EXPECT_EQ(r.accumulation().lastRestartReason(), "lighting");
  EXPECT_EQ(log.count("ACCUM RESTART reason=lighting samples_before=9 idle=0"), 1);

  r.draw(movedCamera(0.5f), {0, 0, 0}, s);
  r.draw(movedCamera(0.5f), {1, 0, 0}, s);
  EXPECT_EQ(r.accumulation().lastRestartReason(), "object");
}

TEST(FrameAccumulation, PostOnlyChangesKeepAccumulatingAndGainAloneIsSoft) {
  Renderer r(64, 32);
  LightingSettings s;
  const CameraState c;
  r.draw(c, {0, 0, 0}, s);
  r.draw(c, {0, 0, 0}, s);
  s.exposure = 2.0f;
  r.draw(c, {0, 0, 0}, s);
  EXPECT_EQ(r.accumulation().sampleCount(), 3u) << "exposure is a post setting";
  s.localLightGain = 3.0f;
  r.draw(c, {0, 0, 0}, s);
  EXPECT_EQ(r.accumulation().sampleCount(), 1u);
  EXPECT_EQ(r.accumulation().lastRestartReason(), "soft-restart");
}

TEST(FrameAccumulation, CameraWithNaNCountsAsChanged) {
  CameraState a, b;
  EXPECT_TRUE(sameCameraState(a, b));
  a.roll = b.roll = NAN;
  EXPECT_FALSE(sameCameraState(a, b));
  b = CameraState{};
  a = b;
  a.explicitVectors = true;
  EXPECT_FALSE(sameCameraState(a, b));
}

TEST(FrameRules, TimeStepJitterAndCandidates) {
  EXPECT_DOUBLE_EQ(frameTimeStepMs(true, 5000.0), 16.6);
  EXPECT_DOUBLE_EQ(frameTimeStepMs(false, 0.2), 1.0);
  EXPECT_DOUBLE_EQ(frameTimeStepMs(false, 2000.0), 250.0);
  EXPECT_EQ(haltonJitter(1), (std::array<float, 2>{0.0f, 0.0f}));
  EXPECT_EQ(haltonJitter(2), (std::array<float, 2>{0.0f, 1.0f / 3.0f - 0.5f}));
  EXPECT_EQ(haltonJitter(3), (std::array<float, 2>{-0.25f, 2.0f / 3.0f - 0.5f}));
  EXPECT_EQ(lightCandidates(64, false), (std::array<float, 2>{32.0f, 32.0f}));
  EXPECT_EQ(lightCandidates(3, true), (std::array<float, 2>{3.0f, 3.0f}));
  EXPECT_EQ(lightCandidates(-1, false), (std::array<float, 2>{16.0f, 8.0f}));
  EXPECT_EQ(lightCandidates(-1, true), (std::array<float, 2>{4.0f, 2.0f}));
  LightingSettings fog;
  fog.fogEnabled = 1.0f;
  fog.fogMultiple = 1.0f;
  EXPECT_EQ(fogModeValue(fog, 3, true), 7.0f);
  EXPECT_EQ(fogModeValue(fog, 3, false), 1.0f);
  EXPECT_EQ(reducedTraceSize(1, 1920, 1080), (std::array<std::uint32_t, 2>{1360, 768}));
  EXPECT_EQ(reducedTraceSize(2, 1921, 1080), (std::array<std::uint32_t, 2>{960, 540}));
}

TEST(FrameRules, IdleBandCountsHoldWithHysteresis) {
  struct Case {
    double sampleMs;
    std::uint32_t previous;
    bool budgetChanged;
    std::uint32_t bands;
  };
  const Case cases[] = {
      {100.0, 0, false, 5},       // 4.17 rounded up
      {100.0, 4, false, 4},       // 4.17 lies in (2.5, 4.5]
      {2.6 * 24.0, 4, false, 4},  // 2.6 as well
      {4.6 * 24.0, 4, false, 5},  // 4.6 does not
      {100.0, 4, true, 5},        // a new budget drops the hold
      {10.0, 0, false, 1},
      {24.0 * 200.0, 0, false, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idleBandCount(c.sampleMs, 24.0f, c.previous, c.budgetChanged), c.bands) << c.sampleMs << " " << c.previous;
  }
  std::uint32_t rows = 0, count = 0;
  idleBandRows(180, 5, rows, count);
  EXPECT_EQ(rows % 8, 0u);
  EXPECT_GE(rows * count, 180u);
  EXPECT_LT(rows * (count - 1), 180u);
}

TEST(FrameRules, RestingBandsAreWholeGroupsThatFitTheBudget) {
  struct Case {
    double sampleMs;
    float budget;
    std::uint32_t previousRows;
    std::uint32_t bands;
  };
  const Case cases[] = {
      {20.0, 24.0f, 0, 1},      // a whole sample fits
      {2620.0, 24.0f, 0, 135},  // 9.9 rows fit: one 8-row group a band
      {2620.0, 64.0f, 0, 45},   // 26.4 rows: 24 (rounded down, so that a band fits)
      {1800.0, 64.0f, 24, 45},  // 38.4 rows: 32 adds one group to 24, kept at 24
      {1000.0, 64.0f, 24, 17},  // 69 rows: 64
      {5000.0, 64.0f, 24, 135}, // fewer rows at once
      {1e6, 24.0f, 0, 135},     // never below one group
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restingBandCount(1080, c.sampleMs, c.budget, c.previousRows), c.bands) << c.sampleMs << " " << c.budget;
  }
  // The rows the band count gives never exceed the rows that fit.
  std::uint32_t rows = 0, count = 0;
  idleBandRows(1080, restingBandCount(1080, 2620.0, 64.0f, 0), rows, count);
  EXPECT_EQ(rows, 24u);
}

TEST(FrameRules, HighQualityBands) {
  EXPECT_FALSE(hqTraceBanded(16, 100.0, true, false));
  EXPECT_TRUE(hqTraceBanded(1200, 0.5, true, false));
  EXPECT_FALSE(hqTraceBanded(1200, 0.4, true, false));  // 480 ms
  EXPECT_EQ(hqBandRows(1200, 0.5, false), (std::vector<std::uint32_t>{504, 504, 192}));
  const std::vector<std::uint32_t> forced = hqBandRows(1080, 0.5, true);
  EXPECT_EQ(forced.size(), 15u);
  EXPECT_EQ(forced.front(), 72u);
}

// --- The governor on a replaceable clock ------------------------------------------------------------

// Runs frames of frameMs each on the clock and feeds them to the governor as governed-moving frames.
void runFrames(GovernorRecord& g, platform::ManualClock& clock, int frames, double frameMs) {
  for (int i = 0; i < frames; ++i) {
    clock.advance(std::chrono::microseconds(static_cast<long long>(frameMs * 1000.0)));
    const double now = std::chrono::duration<double, std::milli>(clock.steadyNow().time_since_epoch()).count();
    std::string line;
    governorFrameStep(g, true, true, frameMs, now, false, line);
  }
}

TEST(ResolutionGovernor, StepsDownWhenSlowAndBackUpWithHeadroom) {
  platform::ManualClock clock;
  GovernorRecord g;
  runFrames(g, clock, 2, 40.0);
  EXPECT_EQ(g.step, 0u);
  runFrames(g, clock, 1, 40.0);
  EXPECT_EQ(g.step, 1u) << "the third slow frame steps one entry down";
  runFrames(g, clock, 3, 40.0);
  EXPECT_EQ(g.step, 1u) << "within 400 ms of the last change";

  GovernorRecord fast;
  runFrames(fast, clock, 3, 60.0);
  EXPECT_EQ(fast.step, 2u) << "sqrt(33.3 / 60) x 1 lies below 0.85: two entries";

  GovernorRecord longFrames;
  runFrames(longFrames, clock, 2, 300.0);
  EXPECT_EQ(longFrames.step, 7u);
  EXPECT_EQ(longFrames.longDrops, 1u);

  // Headroom: 10 ms frames at step 2 estimate 10 x 0.85^2 / 0.71^2 = 14 ms; one step up after 1000 ms.
  GovernorRecord up;
  up.step = 2;
  runFrames(up, clock, 50, 10.0);
  EXPECT_EQ(up.step, 2u);
  runFrames(up, clock, 51, 10.0);
  EXPECT_EQ(up.step, 1u);
  EXPECT_EQ(up.changes, 1u);
}

TEST(ResolutionGovernor, FloorRebuildsTheListAndKeepsTheNearestStep) {
  GovernorRecord g;
  g.step = 6;
  governorApplyFloor(g, 0.5f);
  // Steps 4 (0.5, cap 0) and 5 (0.5, cap 2) stay, 6 and 7 look like 5.
  EXPECT_EQ(g.count, 6u);
  EXPECT_EQ(g.step, 5u);
}

// --- Frames on the CPU device -----------------------------------------------------------------------

class FrameDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setEnvironment("HALVANE_PIPELINE_CACHE", "0");
    folder = fs::temp_directory_path() / "frame-kernels";
    fs::remove_all(folder);
    fs::create_directories(folder);
    install("ray.dxil", "ray", {});
    install("ray-filter.dxil", "ray-filter", {});
    install("ray-tonemap.dxil", "ray-tonemap", {});
  }
  void TearDown() override {
    renderer.reset();
    gpu::PipelineRegistry::reset();
  }

  void install(const std::string& name, const std::string& entry, const std::vector<std::string>& variants) {
    platform::writeFileAtomically(folder / name, kernels::kernelFileText(entry, variants));
  }

  // A renderer of width x height on the pipeline registry's device, with the kernels of the folder.
  Renderer& make(std::uint32_t width, std::uint32_t height) {
    renderer = test_support::makeFrameRenderer(folder, width, height);
    return *renderer;
  }

  using Seen = test_support::SeenDispatch;
  std::vector<Seen> dispatchesOf(const std::function<void()>& body) {
    return test_support::dispatchesOf(renderer->commandList.Get(), body);
  }

  fs::path folder;
  std::unique_ptr<Renderer> renderer;
};

TEST_F(FrameDevice, AFrameRecordsTheTraceThenItsImagePass) {
  Renderer& r = make(40, 24);
  LightingSettings s;
  const CameraState c;
  auto first = dispatchesOf([&] { r.draw(c, {0, 0, 0}, s); });
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].kernel, "ray");
  EXPECT_EQ(first[0].groupsX, 5u);
  EXPECT_EQ(first[0].groupsY, 3u);
  EXPECT_EQ(first[1].kernel, "ray-filter") << "the spatial filter at a low sample count";

  // A moving frame at reduced size traces half the pixels and tone-maps to the output grid.
  r.traceSizeGovernor().setReducedSizeMode(2);
  auto moving = dispatchesOf([&] { r.draw(movedCamera(1.0f), {0, 0, 0}, s); });
  ASSERT_EQ(moving.size(), 2u);
  EXPECT_EQ(moving[0].kernel, "ray");
  EXPECT_EQ(moving[0].groupsX, 3u);  // 20 pixels
  EXPECT_EQ(moving[0].groupsY, 2u);  // 12 pixels
  EXPECT_EQ(moving[1].kernel, "ray-tonemap");
  EXPECT_EQ(moving[1].groupsX, 5u);

  // Without the spatial filter a still frame records the trace alone.
  s.spatialFilter = 0.0f;
  r.draw(movedCamera(1.0f), {0, 0, 0}, s);
  auto still = dispatchesOf([&] { r.draw(movedCamera(1.0f), {0, 0, 0}, s); });
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].kernel, "ray");
  EXPECT_EQ(r.traceBindings().frameConstants().frame.traceWidth, 40u);
  EXPECT_EQ(r.traceBindings().frameConstants().frame.pickPixel, kernels::kNoPixel);
}

// Every pass a frame records has a reader: the trace writes no displayed pixel that the pass after it
// writes again (the option word's display bit), and no post pass runs without its effect.
TEST_F(FrameDevice, AFrameDispatchesNoPassWhoseOutputNoOneReads) {
  Renderer& r = make(40, 24);
  const auto displayLater = [&] {
    std::uint32_t word = 0;
    std::memcpy(&word, r.traceBindings().lightingConstants().data() + kernels::lighting::kOptionWord, 4);
    return (word & kernels::kOptionDisplayLater) != 0;
  };
  const auto kernelsOf = [](const std::vector<Seen>& seen) {
    std::string list;
    for (const Seen& d : seen) list += (list.empty() ? "" : " ") + d.kernel;
    return list;
  };
  struct Case {
    const char* what;
    float spatialFilter;
    bool moving;
    int stillFramesBefore;
    const char* kernels;
    bool traceLeavesDisplay;
  };
  const Case cases[] = {
      {"an early still frame: the filter writes the display", 1.0f, false, 0, "ray ray-filter", true},
      {"31st sample: still filtered", 1.0f, false, 29, "ray ray-filter", true},
      {"32nd sample: the trace writes the display", 1.0f, false, 30, "ray", false},
      {"no spatial filter", 0.0f, false, 0, "ray", false},
      {"reduced moving frame: the tone map writes the display", 1.0f, true, 0, "ray ray-tonemap", true},
  };
  float azimuth = 0.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LightingSettings s;
    s.spatialFilter = c.spatialFilter;
    r.traceSizeGovernor().setReducedSizeMode(c.moving ? 2 : 0);
    azimuth += 0.5f;  // a new view: the accumulation starts again
    r.draw(movedCamera(azimuth), {0, 0, 0}, s);
    if (!c.moving) {
      for (int i = 0; i < c.stillFramesBefore; ++i) r.draw(movedCamera(azimuth), {0, 0, 0}, s);
    } else {
      azimuth += 0.5f;
    }
    const auto seen = dispatchesOf([&] { r.draw(movedCamera(azimuth), {0, 0, 0}, s); });
    EXPECT_EQ(kernelsOf(seen), c.kernels);
    EXPECT_EQ(displayLater(), c.traceLeavesDisplay);
  }
}

// The bytes of an upload buffer.
std::vector<std::uint8_t> bytesOf(ID3D12Resource* buffer, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  void* mapped = nullptr;
  EXPECT_EQ(buffer->Map(0, nullptr, &mapped), S_OK);
  std::memcpy(out.data(), mapped, size);
  buffer->Unmap(0, nullptr);
  return out;
}

template <typename T>
T at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

TEST_F(FrameDevice, TheConstantBuffersCarryTheFrameAtTheirOffsets) {
  Renderer& r = make(48, 24);
  LightingSettings s;
  s.fogEnabled = 1.0f;  // fog multiple is on by default; no fog kernels are installed
  const CameraState c;
  r.draw(c, {0, 0, 0}, s);
  auto frame = bytesOf(r.traceBindings().frameConstantBuffer(), sizeof(kernels::FrameConstants));
  auto lighting = bytesOf(r.traceBindings().lightingConstantBuffer(), kernels::kLightingConstantsBytes);
  EXPECT_EQ(at<std::uint32_t>(frame, 44), 48u);
  EXPECT_EQ(at<std::uint32_t>(frame, 60), 24u);
  EXPECT_EQ(at<std::uint32_t>(frame, 64), 1u);
  EXPECT_EQ(at<std::uint32_t>(frame, 68), kernels::kNoPixel);
  EXPECT_FLOAT_EQ(at<float>(frame, 28), 2.0f);  // aspect
  EXPECT_NE(at<std::uint32_t>(frame, 176) & kernels::kFlagCameraChanged, 0u);
  EXPECT_EQ(at<float>(lighting, 328), 4.0f) << "a moving frame";
  EXPECT_EQ(at<float>(lighting, 332), 2.0f);
  EXPECT_EQ(at<float>(lighting, 472), 7.0f) << "interactive fog level 3 and multiple scattering";
  EXPECT_EQ(at<std::uint32_t>(lighting, 600), 0u);
  EXPECT_EQ(at<std::uint32_t>(lighting, 604), 0u);

  r.draw(c, {0, 0, 0}, s);
  frame = bytesOf(r.traceBindings().frameConstantBuffer(), sizeof(kernels::FrameConstants));
  lighting = bytesOf(r.traceBindings().lightingConstantBuffer(), kernels::kLightingConstantsBytes);
  EXPECT_EQ(at<std::uint32_t>(frame, 64), 2u);
  EXPECT_EQ(at<std::uint32_t>(frame, 76), 2u);  // jitter index
  EXPECT_EQ(at<std::uint32_t>(frame, 176) & kernels::kFlagCameraChanged, 0u);
  EXPECT_EQ(at<float>(lighting, 328), 16.0f) << "a still frame";
  EXPECT_EQ(at<float>(lighting, 332), 8.0f);

  test_support::editFrameRequest(r, [&](FrameRequest& q) { q.highQualityFrame = true; });
  r.draw(c, {0, 0, 0}, s);
  lighting = bytesOf(r.traceBindings().lightingConstantBuffer(), kernels::kLightingConstantsBytes);
  EXPECT_EQ(at<float>(lighting, 472), 1.0f) << "no interactive fog in a high-quality frame";
}

TEST_F(FrameDevice, KernelChoiceFollowsTheSwitchesAndTheFilesPresent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // file name, variant word
    bool fog;
    int frames;
    const char* kernel;
    const char* line;  // a log line that must appear, or ""
  };
  const std::vector<Case> cases{
      {"fog with its kernels", {{"ray-fog.dxil", "fog"}}, true, 1, "ray+fog", ""},
      {"fog without its kernels", {}, true, 1, "ray", "ATMOSPHERE kernels missing (ray-fog.dxil)"},
      {"sampler from the second sample", {{"ray-ld.dxil", "ld"}}, false, 2, "ray+ld", ""},
      {"sampler missing", {}, false, 2, "ray", "SAMPLER kernels missing (ray-ld.dxil)"},
      {"core variant", {{"ray-core.dxil", "core"}}, false, 1, "ray+core", "KERNEL core blockers=none"},
      {"lean when core is missing", {{"ray-lean.dxil", "lean"}}, false, 1, "ray+lean", "KERNEL lean blockers=none"},
      {"fog core variant", {{"ray-fog.dxil", "fog"}, {"ray-fog-core.dxil", "fogcore"}}, true, 1, "ray+fogcore",
       "KERNEL core blockers=none fog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string n = entry.path().filename().string();
      if (n != "ray.dxil" && n != "ray-filter.dxil" && n != "ray-tonemap.dxil") fs::remove(entry.path());
    }
    for (const auto& [file, variant] : c.files) install(file, "ray", {variant});
    renderer.reset();
    gpu::PipelineRegistry::reset();
    LogLines log;
    Renderer& r = make(16, 16);
    // Families load in the background outside high-quality frames: load them first, as the warm-up does.
    r.ensureAtmosphereKernels(true);
    r.ensureSamplerKernels(true);
    r.featureKernel(0, 0, true);
    r.featureKernel(1, 0, true);
    r.featureKernel(0, 2, true);
    LightingSettings s;
    s.fogEnabled = c.fog ? 1.0f : 0.0f;
    s.spatialFilter = 0.0f;
    std::vector<Seen> last;
    for (int i = 0; i < c.frames; ++i) last = dispatchesOf([&] { r.draw(CameraState{}, {0, 0, 0}, s); });
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last[0].kernel, c.kernel);
    if (*c.line) {
      bool found = false;
      for (const std::string& l : log.lines()) found = found || l.rfind(c.line, 0) == 0;
      EXPECT_TRUE(found) << c.line;
    }
  }
}

// A pending switch to the transparent shadow kernels (the viewer went under water) is taken at the
// start of the next frame, which then traces with them.
// With the viewport denoiser on, a moving frame traces with the denoiser's inputs, runs the denoiser's
// passes and composes the displayed pixels (scaled again over the output for a reduced trace); the
// trace leaves the display to the compose kernel; released pools come back with their line.
TEST_F(FrameDevice, TheViewportDenoiserCarriesMovingFrames) {
  install("ray-nrd-compose.dxil", "ray-nrd-compose", {});
  Renderer& r = make(40, 24);
  LightingSettings s;
  r.setDenoiserEnabled(true);
  ASSERT_TRUE(r.viewportDenoiser().nrd());
  EXPECT_TRUE(r.denoiserEnabled());
  EXPECT_EQ(r.viewportDenoiser().nrd()->width(), 40u);
  EXPECT_EQ(r.viewportDenoiser().resources().pixelRecords->GetDesc().Width, 40u * 24u * 32u);
  EXPECT_EQ(r.viewportDenoiser().resources().surfaceRecords->GetDesc().Width, 40u * 24u * 128u);

  const auto kernelsOf = [](const std::vector<Seen>& seen) {
    std::vector<std::string> names;
    for (const Seen& d : seen) names.push_back(d.kernel);
    return names;
  };
  auto frame = dispatchesOf([&] { r.draw(movedCamera(0.5f), {0, 0, 0}, s); });
  std::vector<std::string> names = kernelsOf(frame);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "ray");
  EXPECT_EQ(names.back(), "ray-nrd-compose");
  EXPECT_EQ(frame.back().groupsX, 5u);
  EXPECT_EQ(frame.back().groupsY, 3u);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("nrd-relax", 0) == 0; }),
            static_cast<long>(names.size()) - 2);
  EXPECT_EQ(r.traceBindings().frameConstants().frame.denoiserKind, 1u);
  std::uint32_t word = 0;
  std::memcpy(&word, r.traceBindings().lightingConstants().data() + kernels::lighting::kOptionWord, 4);
  EXPECT_NE(word & kernels::kOptionDisplayLater, 0u);
  // Nothing in this frame reads the denoiser's per-pixel records: the trace leaves them.
  EXPECT_NE(word & kernels::kOptionNoDenoiserRecords, 0u);
  EXPECT_EQ(r.traceBindings().frameConstants().frame.frameFlags & kernels::kFlagPlainComposite, 0u);

  // A reduced trace: composed over the trace, then scaled over the output.
  r.traceSizeGovernor().setReducedSizeMode(2);
  frame = dispatchesOf([&] { r.draw(movedCamera(1.0f), {0, 0, 0}, s); });
  ASSERT_GE(frame.size(), 3u);
  EXPECT_EQ(frame[frame.size() - 2].kernel, "ray-nrd-compose");
  EXPECT_EQ(frame[frame.size() - 2].groupsX, 3u);
  EXPECT_EQ(frame.back().kernel, "ray-nrd-compose");
  EXPECT_EQ(frame.back().groupsX, 5u);
  r.traceSizeGovernor().setReducedSizeMode(0);

  LogLines log;
  r.viewportDenoiser().nrd()->releaseTexturePools();
  r.draw(movedCamera(1.5f), {0, 0, 0}, s);
  EXPECT_FALSE(r.viewportDenoiser().nrd()->texturePoolsReleased());
  EXPECT_EQ(log.count("STANDBY NRD pools restored ms="), 1);

  // Switched off: the plain frame again.
  r.setDenoiserEnabled(false);
  frame = dispatchesOf([&] { r.draw(movedCamera(2.0f), {0, 0, 0}, s); });
  EXPECT_EQ(kernelsOf(frame), (std::vector<std::string>{"ray", "ray-filter"}));
  EXPECT_EQ(r.traceBindings().frameConstants().frame.denoiserKind, 0u);
}

// The switch-on takes the start-up's instance when it was built for the output size; when the output
// changed size before the hand-over, the instance is built again at the new size and the start-up's is
// dropped.
TEST_F(FrameDevice, TheSwitchOnTakesTheStartupInstanceOnlyAtTheOutputSize) {
  install("ray-nrd-compose.dxil", "ray-nrd-compose", {});
  for (const bool resized : {false, true}) {
    SCOPED_TRACE(resized ? "resized" : "same size");
    Renderer& r = make(32, 16);
    r.startDenoiserStartup();
    ASSERT_TRUE(r.denoiserSession().startup());
    {
      std::unique_lock lock(r.denoiserSession().startup()->mutex);
      r.denoiserSession().startup()->change.wait(lock, [&r] { return r.denoiserSession().startup()->allDone; });
    }
    if (resized) r.requestRenderSize(48, 24);
    LogLines log;
    r.setDenoiserEnabled(true);
    ASSERT_TRUE(r.viewportDenoiser().nrd());
    EXPECT_EQ(r.viewportDenoiser().nrd()->width(), resized ? 48u : 32u);
    EXPECT_EQ(log.count("NRD "), resized ? 1 : 0) << "an instance built on this thread";
    std::lock_guard lock(r.denoiserSession().startup()->mutex);
    EXPECT_FALSE(r.denoiserSession().startup()->nrd);
  }
}

TEST_F(FrameDevice, APendingWaterShadowSwitchIsTakenAtTheStartOfTheFrame) {
  install("ray-shadow.dxil", "ray", {"shadow"});
  Renderer& r = make(16, 16);
  // A high-quality frame does not wait for the kernel to be ready.
  test_support::editFrameRequest(r, [&](FrameRequest& q) { q.highQualityFrame = true; });
  r.shadowScenes.requestWaterKernels();
  LogLines log;
  LightingSettings s;
  s.spatialFilter = 0.0f;
  const auto seen = dispatchesOf([&] { r.draw(CameraState{}, {0, 0, 0}, s); });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].kernel, "ray+shadow");
  EXPECT_TRUE(r.shadowScenes.waterShadowKernelsOn());
  EXPECT_FALSE(r.shadowScenes.waterShadowSwitchPending());
  EXPECT_EQ(log.count("WATER SHADOWS switched transparent kernels on"), 1);
}

// With a section plane on, the frame constants carry the clip block of the effective list after the
// frame block; with it off, zeros.
TEST_F(FrameDevice, ASectionPlanesClipBlockReachesTheFrameConstants) {
  install("ray-ld-clip.dxil", "ray", {"ld", "clip"});
  Renderer& r = make(16, 16);
  Clipper plane;
  plane.present = true;
  plane.origin = {0, 0, 1};
  plane.normal = {0, 0, 1};
  plane.color = {0.25, 0.5, 0.75};
  r.setClippers({plane}, true);
  LightingSettings s;
  s.spatialFilter = 0.0f;
  auto clipBytes = [&] {
    const auto frame = bytesOf(r.traceBindings().frameConstantBuffer(), sizeof(kernels::FrameConstants));
    return std::vector<std::uint8_t>(frame.begin() + 192, frame.end());
  };
  const std::vector<Seen> seen = dispatchesOf([&] { r.draw(CameraState{}, {0, 0, 0}, s); });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].kernel, "ray+ld+clip");
  const ClipConstantBlock expected = clipConstants(r.effectiveClippers());
  std::vector<std::uint8_t> expectedBytes(sizeof(expected));
  std::memcpy(expectedBytes.data(), expected.data(), sizeof(expected));
  EXPECT_EQ(clipBytes(), expectedBytes);
  EXPECT_EQ(at<std::uint32_t>(clipBytes(), 0), 1u) << "one clipper";
  EXPECT_FLOAT_EQ(at<float>(clipBytes(), 32 + 4), 0.5f) << "its cap colour";

  r.setClippers({}, true);
  r.draw(CameraState{}, {0, 0, 0}, s);
  EXPECT_EQ(clipBytes(), std::vector<std::uint8_t>(expectedBytes.size(), 0));
}

TEST_F(FrameDevice, FogKernelsArrivingRestartTheImage) {
  install("ray-fog.dxil", "ray", {"fog"});
  Renderer& r = make(16, 16);
  r.ensureAtmosphereKernels(true);
  LightingSettings s;
  r.draw(CameraState{}, {0, 0, 0}, s);
  r.draw(CameraState{}, {0, 0, 0}, s);
  s.fogEnabled = 1.0f;
  r.draw(CameraState{}, {0, 0, 0}, s);
  EXPECT_EQ(r.accumulation().sampleCount(), 1u);
  EXPECT_TRUE(r.kernelChoice().familyOn(KernelChoice::Family::fog));
}

TEST_F(FrameDevice, TheFogPassTracesOverTheGridsOfItsSwitches) {
  install("ray-fog.dxil", "ray", {"fog"});
  install("ray-fogi.dxil", "ray", {"fogi"});
  install("ray-fogpass.dxil", "ray", {"fogpass"});
  Renderer& r = make(64, 40);
  FogPassSettings record;
  record.blockExponent = 3;
  record.coarseExponent = 5;
  record.depth = 4;
  test_support::setSwitch(r, &TuningSwitches::fogPass, true);
  test_support::setSwitch(r, &TuningSwitches::fogPassSettings, record);
  ASSERT_TRUE(r.ensureAtmosphereKernels(true));
  ASSERT_TRUE(r.ensureFogPassKernels(true));
  LightingSettings s;
  s.fogEnabled = 1.0f;
  const std::vector<Seen> seen = dispatchesOf([&] { r.draw(CameraState{}, {0, 0, 0}, s); });
  ASSERT_TRUE(r.fogPass().running());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].kernel, "ray+fogpass");
  // Blocks of 8 and a coarse grid of 32 pixels over the 64 x 40 trace, the switches' depth.
  EXPECT_EQ(r.fogPass().grids(), (std::array<std::uint32_t, 4>{8, 5, 2, 2}));
  EXPECT_EQ(r.fogPass().working().depth, 4u);
  ASSERT_NE(r.fogPass().inscatterBuffer(), nullptr);
  EXPECT_EQ(r.fogPass().inscatterBuffer()->GetDesc().Width, (8u * 5 + 2 * 2) * kernels::kFogCellBytes);
  // The frames after it on the same buffer reuse its in-scatter.
  ID3D12Resource* const buffer = r.fogPass().inscatterBuffer();
  r.draw(CameraState{}, {0, 0, 0}, s);
  r.draw(CameraState{}, {0, 0, 0}, s);
  EXPECT_EQ(r.fogPass().inscatterBuffer(), buffer);
  EXPECT_TRUE(r.fogPass().reuse());
}

// A trace kernel that answers a pick: object id x + 1000 y of the pick pixel and depth 2.
void pickAnsweringKernel(const kernels::DispatchContext& ctx, kernels::GroupId g) {
  if (g.x != 0 || g.y != 0) return;
  const auto frame = ctx.constants<kernels::FrameBlock>(kernels::kFrameConstantsReg);
  if (frame.pickPixel == kernels::kNoPixel) return;
  const auto words = ctx.buffer<std::uint32_t>(kernels::kAccumulationBReg);
  const std::uint64_t base = std::uint64_t{frame.traceWidth} * frame.traceHeight * 4;
  words.store(base, (frame.pickPixel & 0xFFFFu) + 1000u * (frame.pickPixel >> 16));
  for (int i = 1; i < 4; ++i) words.store(base + i, 0);
  const float depth = 2.0f;
  std::uint32_t bits = 0;
  std::memcpy(&bits, &depth, 4);
  words.store(base + 4, bits);
}

TEST_F(FrameDevice, APickReportsTheObjectUnderThePixel) {
  kernels::registerKernel({"frame-test-pick", pickAnsweringKernel, {8, 8, 1}, kernels::kBaseOnly});
  install("ray.dxil", "frame-test-pick", {});
  Renderer& r = make(64, 32);
  LightingSettings s;
  r.draw(CameraState{}, {0, 0, 0}, s);
  r.selection().requestPick(10 + 65536u * 20);  // a selection pick in output pixels
  r.draw(CameraState{}, {0, 0, 0}, s);
  EXPECT_EQ(r.selection().result().words[0], 10u + 1000u * 20u);
  EXPECT_FLOAT_EQ(r.selection().result().depth, 2.0f);
  EXPECT_EQ(r.selection().selectionCount(), 1u);
  EXPECT_EQ(r.selection().pickPixel(), kernels::kNoPixel);

  // A navigation pick handed with the frame request: mapped from window to render pixels, answered
  // with a hit.
  GpuPickRequest pick;
  pick.pending = true;
  pick.clientWidth = 128;
  pick.clientHeight = 64;
  pick.x = 64;
  pick.y = 32;
  pick.number = 7;
  test_support::editFrameRequest(r, [&](FrameRequest& q) { q.pick = pick; });
  r.draw(CameraState{}, {0, 0, 0}, s);
  const GpuPickResult& answer = r.selection().gpuPick();
  EXPECT_EQ(answer.pixelX, 32u);
  EXPECT_EQ(answer.pixelY, 16u);
  EXPECT_TRUE(answer.hit);
  EXPECT_EQ(answer.answered, 7u);
  EXPECT_EQ(answer.taken, 7u);
  EXPECT_EQ(r.selection().selectionCount(), 1u) << "a navigation pick is no selection";
  // The request is taken once: a frame handed the same request again traces no pick.
  r.draw(CameraState{}, {0, 0, 0}, s);
  EXPECT_EQ(r.traceBindings().frameConstants().frame.pickPixel, kernels::kNoPixel);
  EXPECT_EQ(answer.answered, 7u);

  // A cursor on the window's edge is outside: the request is dropped and the result cleared.
  pick.x = 128;
  pick.number = 8;
  test_support::editFrameRequest(r, [&](FrameRequest& q) { q.pick = pick; });
  r.draw(CameraState{}, {0, 0, 0}, s);
  EXPECT_FALSE(answer.hit);
  EXPECT_EQ(answer.answered, 8u);
  EXPECT_EQ(answer.taken, 8u);
}

platform::ManualClock* g_clock = nullptr;

// A trace kernel that takes 300 ms of the test clock.
void slowKernel(const kernels::DispatchContext&, kernels::GroupId g) {
  if (g.x == 0 && g.y == 0 && g_clock) g_clock->advance(std::chrono::milliseconds(300));
}

TEST_F(FrameDevice, LongFramesAreLogged) {
  platform::ManualClock clock;
  g_clock = &clock;
  platform::setClockForTesting(&clock);
  kernels::registerKernel({"frame-test-slow", slowKernel, {8, 8, 1}, kernels::kBaseOnly});
  install("ray.dxil", "frame-test-slow", {});
  Renderer& r = make(16, 16);
  LogLines log;
  LightingSettings s;
  r.draw(CameraState{}, {0, 0, 0}, s);
  // The submit's wait may step the manual clock on its own polls, so the figure is at least the kernel's
  // 300 ms rather than exactly that.
  std::string seen;
  for (const std::string& line : log.lines()) seen += line + "\n";
  ASSERT_EQ(log.count("FRAME LONG ms="), 1) << seen;
  for (const std::string& line : log.lines()) {
    if (line.rfind("FRAME LONG ms=", 0) != 0) continue;
    EXPECT_NE(line.find(" kind=still trace=16x16 bands=0/0 fog=0"), std::string::npos) << line;
    std::int64_t ms = 0;
    ASSERT_TRUE(platform::parseInt(line.substr(14, line.find(' ', 14) - 14), ms)) << line;
    EXPECT_GE(ms, 300) << line;
  }
  test_support::editFrameRequest(r, [&](FrameRequest& q) { q.highQualityFrame = true; });
  r.draw(CameraState{}, {0, 0, 0}, s);
  EXPECT_EQ(log.count("FRAME LONG"), 1) << "high-quality frames are never long";
  platform::setClockForTesting(nullptr);
  g_clock = nullptr;
}


// --- The frame guard on a slow device -----------------------------------------------------------------

// Time passes only where the device works: the test's trace kernel and the slow queue move the clock
// on, while the waits of the thread that draws (for a fence) take none of it.
class DeviceWorkClock : public platform::ManualClock {
 public:
  void passTime(std::chrono::nanoseconds duration) override {
    if (std::this_thread::get_id() == drawer_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      advance(duration);
    }
  }

 private:
  std::thread::id drawer_ = std::this_thread::get_id();
};

DeviceWorkClock* g_workClock = nullptr;
std::vector<std::uint32_t>* g_rowsTraced = nullptr;
constexpr auto kPixelCost = std::chrono::microseconds(1);

// A trace kernel of a slow device: each pixel it traces (inside the trace and the band) takes 1 us of
// the test clock; the first group of a row counts the row as traced.
void pixelCostKernel(const kernels::DispatchContext& ctx, kernels::GroupId g) {
  const auto frame = ctx.constants<kernels::FrameBlock>(kernels::kFrameConstantsReg);
  const kernels::LightingConstants lighting = kernels::lightingConstants(ctx);
  const kernels::BandWindow band =
      kernels::bandWindow(lighting.optionWord, lighting.bandStart,
                          lighting.bandEnd, frame.traceHeight);
  std::uint32_t pixels = 0;
  for (std::uint32_t y = g.y * 8; y < g.y * 8 + 8 && y < std::min(band.endRow, frame.traceHeight); ++y) {
    if (y < band.firstRow) continue;
    pixels += std::min(frame.traceWidth, g.x * 8 + 8) - std::min(frame.traceWidth, g.x * 8);
    if (g.x == 0 && g_rowsTraced != nullptr && y < g_rowsTraced->size()) ++(*g_rowsTraced)[y];
  }
  if (g_workClock != nullptr && pixels != 0) g_workClock->advance(pixels * kPixelCost);
}

void noImagePass(const kernels::DispatchContext&, kernels::GroupId) {}

// A pass of the cloud bake on the slow device: 150 ms of the test clock a dispatch.
void slowBakePass(const kernels::DispatchContext&, kernels::GroupId g) {
  if (g_workClock != nullptr && g.x == 0 && g.y == 0 && g.z == 0) g_workClock->advance(std::chrono::milliseconds(150));
}

// A renderer of a window run (frame guard and governor on) on a device where every command list takes
// 4 ms more and every traced pixel 1 us: a whole 1920 x 1080 sample takes about 2 s.
class SlowDeviceFrames : public FrameDevice {
 protected:
  void SetUp() override {
    FrameDevice::SetUp();
    g_workClock = &clock;
    platform::setClockForTesting(&clock);
    platform::cpu_device::setFaults(platform::cpu_device::parseFaults("slow-queue=4"));
    kernels::registerKernel({"frame-test-pixel-cost", pixelCostKernel, {8, 8, 1}, kernels::kBaseOnly});
    kernels::registerKernel({"frame-test-no-image-pass", noImagePass, {8, 8, 1}, kernels::kBaseOnly});
    install("ray.dxil", "frame-test-pixel-cost", {});
    install("ray-filter.dxil", "frame-test-no-image-pass", {});
    install("ray-tonemap.dxil", "frame-test-no-image-pass", {});
    g_rowsTraced = &rowsTraced;
  }
  void TearDown() override {
    FrameDevice::TearDown();
    platform::ui::setInputPendingForTesting(-1);
    platform::cpu_device::setFaults({});
    platform::setClockForTesting(nullptr);
    g_workClock = nullptr;
    g_rowsTraced = nullptr;
  }
  Renderer& makeWindowed(std::uint32_t width, std::uint32_t height) {
    Renderer& r = make(width, height);
    test_support::editFrameRequest(r, [&](FrameRequest& q) { q.frameGuard = true; });
    r.setAdaptiveSettings(AdaptiveSettings{});
    r.setAdaptiveEnabled(true);
    rowsTraced.assign(height, 0);
    return r;
  }
  // A windowed renderer with the viewport denoiser and the idle refinement on, whose resting path
  // depth stays (no restart after 1.5 s at rest).
  Renderer& makeIdleWindowed(std::uint32_t width, std::uint32_t height) {
    install("ray-nrd-compose.dxil", "frame-test-no-image-pass", {});
    Renderer& r = makeWindowed(width, height);
    r.setDenoiserEnabled(true);
    r.idleImage().setIdleEnabled(true);
    test_support::setSwitch(r, &TuningSwitches::restFinalDepth, false);
    return r;
  }
  // One frame; its time on the test clock in ms.
  double timedDraw(Renderer& r, const CameraState& camera) {
    const auto start = clock.steadyNow();
    r.draw(camera, {0, 0, 0}, settings);
    return std::chrono::duration<double, std::milli>(clock.steadyNow() - start).count();
  }

  DeviceWorkClock clock;
  std::vector<std::uint32_t> rowsTraced;
  LightingSettings settings;
};

TEST_F(SlowDeviceFrames, AStillFullHdFrameIsTracedInBandsThatEachFitTheBudget) {
  Renderer& r = makeWindowed(1920, 1080);
  // No restart after 1.5 s at rest: the passes follow each other.
  test_support::setSwitch(r, &TuningSwitches::restFinalDepth, false);
  const CameraState still;
  // The view settles: the first frames of the scene are traced small (below), then the view rests.
  auto restStart = clock.steadyNow();
  std::vector<std::uint32_t> settling;
  while (r.traceBindings().frameConstants().frame.traceWidth != 1920) {
    restStart = clock.steadyNow();
    settling = rowsTraced;
    timedDraw(r, still);
  }
  // The trace size belongs to the camera block, so its change restarts the pass once more.
  settling = rowsTraced;
  timedDraw(r, still);
  EXPECT_EQ(r.accumulation().sampleCount(), 1u) << "the rest starts afresh at full size";
  // Every pass that ends with the next sample (not with a restart) traced each row once.
  std::vector<std::uint32_t> passStartRows = settling;
  std::uint32_t passSample = r.accumulation().sampleCount(), completedPasses = 0, framesOfPass = 1, longestPass = 0;
  for (int frame = 0; frame < 2000 && completedPasses < 3; ++frame) {
    const std::vector<std::uint32_t> before = rowsTraced;
    const double restedMs = std::chrono::duration<double, std::milli>(clock.steadyNow() - restStart).count();
    const double ms = timedDraw(r, still);
    // 24 ms while the view has rested less than a second, 64 ms after.
    EXPECT_LE(ms, restedMs < 1000.0 ? 24.0 : 64.0) << "frame " << frame << " bands " << r.accumulation().bands().bandsThisFrame
                                                    << "/" << r.accumulation().bands().bandCount;
    EXPECT_GT(r.accumulation().bands().bandCount, 1u);
    ++framesOfPass;
    if (r.accumulation().sampleCount() == passSample) continue;
    if (r.accumulation().sampleCount() == passSample + 1) {
      ++completedPasses;
      longestPass = std::max(longestPass, framesOfPass - 1);
      std::vector<std::uint32_t> samples(before.size());
      for (std::size_t y = 0; y < before.size(); ++y) samples[y] = before[y] - passStartRows[y];
      EXPECT_EQ(samples, std::vector<std::uint32_t>(1080, 1u)) << "pass " << passSample;
    }
    passStartRows = before;
    passSample = r.accumulation().sampleCount();
    framesOfPass = 1;
  }
  EXPECT_EQ(completedPasses, 3u);
  EXPECT_GT(longestPass, 8u) << "a pass takes many frames";
}

// After a movement traced small, the idle refinement's banded passes still trace every row of the
// whole output once each.
TEST_F(SlowDeviceFrames, IdleBandsAfterAMovementCoverTheWholeOutput) {
  Renderer& r = makeIdleWindowed(640, 360);
  for (int frame = 0; frame < 10; ++frame) timedDraw(r, movedCamera(0.01f * frame));
  ASSERT_LT(r.traceBindings().frameConstants().frame.traceHeight, 360u) << "the movement is traced small";
  // Every banded idle pass that ends with the next sample traced each row once.
  const CameraState rest = movedCamera(0.09f);
  std::vector<std::uint32_t> passStart;
  std::uint32_t passSample = r.accumulation().sampleCount();
  int bandedPasses = 0;
  for (int frame = 0; frame < 1000 && bandedPasses < 2; ++frame) {
    const std::vector<std::uint32_t> before = rowsTraced;
    const bool banded = r.idleImage().active() && r.accumulation().bands().bandCount > 1;
    timedDraw(r, rest);
    if (r.accumulation().sampleCount() == passSample) continue;
    if (banded && !passStart.empty() && r.accumulation().sampleCount() == passSample + 1) {
      ++bandedPasses;
      std::vector<std::uint32_t> samples(before.size());
      for (std::size_t y = 0; y < before.size(); ++y) samples[y] = before[y] - passStart[y];
      EXPECT_EQ(samples, std::vector<std::uint32_t>(360, 1u)) << "pass " << passSample;
    }
    passStart = before;
    passSample = r.accumulation().sampleCount();
  }
  ASSERT_TRUE(r.idleImage().active()) << r.idleImage().leaveReason();
  EXPECT_EQ(bandedPasses, 2);
}

// Input that arrives while the view rests in the idle refinement's banded passes is answered by the
// very next frame: a moving frame at the frame guard's size, within the budget, not the rest of the
// idle pass first, nor a whole frame at the output size.
TEST_F(SlowDeviceFrames, AMoveInTheMiddleOfAnIdlePassIsTheNextFrameAtTheGuardsSize) {
  Renderer& r = makeIdleWindowed(1920, 1080);
  for (int frame = 0; frame < 20; ++frame) timedDraw(r, movedCamera(0.01f * frame));
  const std::uint32_t movingWidth = r.traceBindings().frameConstants().frame.traceWidth;
  ASSERT_LT(movingWidth, 1920u / 4) << "the movement is traced small";
  const CameraState rest = movedCamera(0.19f);
  for (int frame = 0; frame < 400 && !(r.idleImage().active() && r.accumulation().bands().bandIndex > 1); ++frame) {
    timedDraw(r, rest);
  }
  ASSERT_TRUE(r.idleImage().active()) << r.idleImage().leaveReason();
  ASSERT_GT(r.accumulation().bands().bandIndex, 1u) << "an idle pass is under way in bands";
  const std::uint32_t samplesAtRest = r.accumulation().sampleCount();
  const std::vector<std::uint32_t> before = rowsTraced;
  const double ms = timedDraw(r, movedCamera(0.5f));
  EXPECT_FALSE(r.idleImage().active());
  EXPECT_EQ(r.accumulation().sampleCount(), 1u) << "the move restarts at once (" << samplesAtRest << " samples before)";
  EXPECT_LE(r.traceBindings().frameConstants().frame.traceWidth, 2 * movingWidth) << "the guard's size, not the output's";
  EXPECT_LE(r.traceBindings().frameConstants().frame.traceHeight, 1080u / 4);
  EXPECT_LE(ms, 64.0);
  std::uint32_t rowsOfTheMove = 0;
  for (std::size_t y = 0; y < before.size(); ++y) rowsOfTheMove += rowsTraced[y] - before[y];
  EXPECT_EQ(rowsOfTheMove, r.traceBindings().frameConstants().frame.traceHeight) << "the moving frame alone, no band of the idle pass";
}

TEST_F(SlowDeviceFrames, AMovingFrameIsTracedSmallEnoughToFitTheBudget) {
  Renderer& r = makeWindowed(1920, 1080);
  LogLines log;
  double first = timedDraw(r, movedCamera(0.0f));
  EXPECT_EQ(r.traceBindings().frameConstants().frame.traceWidth, 120u) << "the first frame probes at 1/16";
  EXPECT_EQ(r.traceBindings().frameConstants().frame.traceHeight, 64u);
  EXPECT_LE(first, 24.0);
  EXPECT_EQ(log.count("FRAME GUARD moving scale=0.0625"), 1);
  for (int frame = 1; frame < 40; ++frame) {
    const double ms = timedDraw(r, movedCamera(0.01f * frame));
    EXPECT_LT(r.traceBindings().frameConstants().frame.traceWidth, 1920u / 4);
    EXPECT_LE(ms, 64.0) << "frame " << frame << " trace " << r.traceBindings().frameConstants().frame.traceWidth;
  }
  EXPECT_GT(r.traceBindings().frameConstants().frame.traceWidth, 240u) << "the scale grows to what fits once the cost is known";
}

// The first frames of a scene are probes, whose time is mostly the frame's fixed cost: taken per traced
// pixel it would trace the first movement after a rest far too small. The trace is timed apart from the
// frame's other work, which gives the nearer figure.
TEST_F(SlowDeviceFrames, TheFirstMoveAfterARestIsNotScaledByTheProbesFixedCost) {
  Renderer& r = makeWindowed(1920, 1080);
  const CameraState still;
  while (r.traceBindings().frameConstants().frame.traceWidth != 1920) timedDraw(r, still);
  for (int frame = 0; frame < 40 && !(r.accumulation().bands().idleSampleMs > 0.0); ++frame) timedDraw(r, still);
  ASSERT_GT(r.accumulation().bands().idleSampleMs, 0.0);
  ASSERT_GT(r.frameGuard.fixedMs(), 0.0) << "the probes measured their own work beside the trace";
  const double ms = timedDraw(r, movedCamera(0.5f));
  EXPECT_GT(r.traceBindings().frameConstants().frame.traceWidth, 1920u / 8);
  EXPECT_LE(ms, 64.0);
}

// The hover pick follows the cursor in nearly every frame of a movement: a frame with a pick waiting
// is still traced small, and the pick is answered by it.
TEST_F(SlowDeviceFrames, AMovingFrameWithAPickStaysSmallAndAnswersThePick) {
  Renderer& r = makeWindowed(1920, 1080);
  for (int frame = 0; frame < 40; ++frame) {
    r.selection().requestPick(960 + 65536u * 540);
    const double ms = timedDraw(r, movedCamera(0.01f * frame));
    if (frame == 0) continue;  // the probe
    EXPECT_LT(r.traceBindings().frameConstants().frame.traceWidth, 1920u / 4) << "frame " << frame;
    EXPECT_LE(ms, 64.0) << "frame " << frame;
    EXPECT_EQ(r.selection().pickPixel(), kernels::kNoPixel) << "frame " << frame << ": the pick is answered with it";
  }
}

// With the viewport denoiser on, a resting pass traced in bands is denoised once, by the frame that
// traces its last band; the frames before it show the last denoised image. While input waits, so does
// the denoiser.
TEST_F(SlowDeviceFrames, TheViewportDenoiserWaitsForTheBandedPassToEnd) {
  install("ray-nrd-compose.dxil", "ray-nrd-compose", {});
  Renderer& r = makeWindowed(320, 184);
  test_support::setSwitch(r, &TuningSwitches::restFinalDepth, false);
  r.setDenoiserEnabled(true);
  ASSERT_TRUE(r.viewportDenoiser().nrd());
  const CameraState still;
  // The first frames of the scene are governed (and may be traced whole); then the view rests.
  for (int frame = 0; frame < 40 && !(r.traceBindings().frameConstants().frame.traceWidth == 320 && r.accumulation().bands().bandCount > 1); ++frame) {
    timedDraw(r, still);
  }
  timedDraw(r, still);
  ASSERT_GT(r.accumulation().bands().bandCount, 1u);
  int denoised = 0, waiting = 0;
  for (int frame = 0; frame < 24; ++frame) {
    const std::vector<Seen> seen = dispatchesOf([&] { timedDraw(r, still); });
    const bool nrd = std::any_of(seen.begin(), seen.end(), [](const Seen& d) { return d.kernel.rfind("nrd-relax", 0) == 0; });
    const bool composed =
        std::any_of(seen.begin(), seen.end(), [](const Seen& d) { return d.kernel == "ray-nrd-compose"; });
    EXPECT_EQ(composed, nrd) << frame;
    EXPECT_EQ(nrd, r.accumulation().bands().bandIndex == 0) << "frame " << frame << ": the pass ends with it";
    ++(nrd ? denoised : waiting);
  }
  EXPECT_GE(denoised, 3);
  EXPECT_GT(waiting, denoised);

  // Input waiting when the pass ends: the denoiser waits for the first frame without it.
  platform::ui::setInputPendingForTesting(1);
  bool passEnded = false;
  for (int frame = 0; frame < 24 && !passEnded; ++frame) {
    const std::vector<Seen> seen = dispatchesOf([&] { timedDraw(r, still); });
    EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [](const Seen& d) { return d.kernel == "ray-nrd-compose"; }));
    passEnded = r.accumulation().bands().bandIndex == 0;
  }
  ASSERT_TRUE(passEnded);
  timedDraw(r, still);
  ASSERT_NE(r.accumulation().bands().bandIndex, 0u) << "the next pass has begun";
  platform::ui::setInputPendingForTesting(0);
  const std::vector<Seen> seen = dispatchesOf([&] { timedDraw(r, still); });
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& d) { return d.kernel == "ray-nrd-compose"; }));
}

// A pick (a hover over the view) while the view rests does not make the frame whole: the frame traces
// its band, and one more group of the trace kernel answers the pick.
TEST_F(SlowDeviceFrames, APickWhileTheViewRestsKeepsTheFrameToItsBand) {
  Renderer& r = makeWindowed(1920, 1080);
  const CameraState still;
  while (r.traceBindings().frameConstants().frame.traceWidth != 1920) timedDraw(r, still);
  timedDraw(r, still);
  ASSERT_GT(r.accumulation().bands().bandCount, 1u);
  const std::uint32_t bandIndex = r.accumulation().bands().bandIndex;
  r.selection().requestPick(100 + 65536u * (bandIndex * r.accumulation().bands().bandRows + 500) % 1080);
  double ms = 0.0;
  const std::vector<Seen> seen = dispatchesOf([&] { ms = timedDraw(r, still); });
  EXPECT_LE(ms, 64.0);
  EXPECT_EQ(r.accumulation().bands().bandsThisFrame, 1u) << "no merging while a pick waits";
  int pickGroups = 0, traceDispatches = 0;
  for (const Seen& d : seen) {
    if (d.kernel != "frame-test-pixel-cost") continue;
    ++traceDispatches;
    if (d.groupsX == 1 && d.groupsY == 1) ++pickGroups;
  }
  EXPECT_EQ(traceDispatches, 2);
  EXPECT_EQ(pickGroups, 1);
  EXPECT_EQ(r.selection().pickPixel(), kernels::kNoPixel) << "the pick is answered with this frame";
}

// A cloudy sky is baked in the frame it appears and its backdrop in bands over the frames after:
// those frames measure the bake, and taken as a sample's cost they would cut the resting passes into
// the most bands for long after the bake.
TEST_F(SlowDeviceFrames, TheCloudBakeIsNoMeasureOfTheRestingPasses) {
  kernels::registerKernel({"frame-test-slow-bake", slowBakePass, {8, 8, 1}, kernels::kBaseOnly});
  for (const char* pass : {"noise-base", "noise-detail", "map", "ground-sum", "ground-fill", "backdrop", "shadow"}) {
    install(std::string("sky-clouds-") + pass + ".dxil", "frame-test-slow-bake", {});
  }
  Renderer& r = makeWindowed(640, 360);
  test_support::setSwitch(r, &TuningSwitches::restFinalDepth, false);
  const CameraState still;
  while (r.traceBindings().frameConstants().frame.traceWidth != 640) timedDraw(r, still);
  for (int frame = 0; frame < 200 && !(r.accumulation().bands().idleSampleMs > 0.0 && r.accumulation().bands().bandIndex == 0); ++frame) {
    timedDraw(r, still);
  }
  const double sampleMs = r.accumulation().bands().idleSampleMs;
  ASSERT_GT(sampleMs, 0.0);
  const std::uint32_t bands = r.accumulation().bands().bandCount;
  ASSERT_GT(bands, 1u) << "a sample of about 230 ms does not fit 24 ms";

  settings.skyMode = 1.0f;
  settings.cloudsEnabled = 1.0f;
  settings.cloudCoverage = 0.5f;
  int frames = 0;
  for (; frames < 60 && !r.clouds.backdropComplete(); ++frames) {
    timedDraw(r, still);
    EXPECT_LE(r.accumulation().bands().bandCount, 2 * bands) << "frame " << frames;
  }
  ASSERT_TRUE(r.clouds.backdropComplete()) << "the backdrop is done in bands over the frames after the bake";
  EXPECT_GT(frames, 10);
  EXPECT_LT(r.accumulation().bands().idleSampleMs, 2.0 * sampleMs);
  // What a moving frame of the whole output is expected to take (nothing when no moving frame was measured).
  const FrameGuard& guard = r.frameGuard;
  const double movingMs = guard.traceMsPerPixel() > 0.0 ? guard.fixedMs() + guard.traceMsPerPixel() * 640.0 * 360 : 0.0;
  EXPECT_LT(movingMs, 4.0 * sampleMs) << "nor a measure of the moving frames";
}

// Each frame's own work beside the trace takes more than the budget: thinner bands cannot make such a
// frame fit, they would only spread a sample over more frames. The bands keep half the budget.
TEST_F(SlowDeviceFrames, AFramesOwnWorkOverTheBudgetDoesNotThinTheBandsToTheLeast) {
  platform::cpu_device::setFaults(platform::cpu_device::parseFaults("slow-queue=70"));
  Renderer& r = makeWindowed(640, 360);
  test_support::setSwitch(r, &TuningSwitches::restFinalDepth, false);
  const CameraState still;
  while (r.traceBindings().frameConstants().frame.traceWidth != 640) timedDraw(r, still);
  std::uint32_t passes = 0, before = r.accumulation().sampleCount();
  for (int frame = 0; frame < 300 && passes < 4; ++frame) {
    timedDraw(r, still);
    passes += r.accumulation().sampleCount() == before + 1 ? 1 : 0;
    before = r.accumulation().sampleCount();
  }
  ASSERT_EQ(passes, 4u);
  // A sample traces 640 x 360 pixels of 1 us, about 230 ms; half the settled 64 ms budget cuts it in
  // about 8 bands (the least would be 45, one 8-row group each).
  EXPECT_LE(r.accumulation().bands().bandCount, 12u);
}

// A video export in a window: each video frame moves the view and waits for its samples, which take
// longer than the rest delay on this device. Every pass is traced in bands that keep the window's
// frames short, each row once per sample, and no frame of the export goes over to the rest depth part-way
// through its samples (which restarted them and gave the video's frames depths that vary with the
// device's speed).
TEST_F(SlowDeviceFrames, AVideoExportInAWindowTakesEachSampleInBandsAtOneDepth) {
  Renderer& r = makeWindowed(1280, 720);
  const CameraState still;
  while (r.traceBindings().frameConstants().frame.traceWidth != 1280) timedDraw(r, still);
  // What the application sets while an export runs.
  r.setAdaptiveEnabled(false);
  test_support::editFrameRequest(r, [&](FrameRequest& q) {
    q.interactivePerformance = false;
    q.videoExporting = true;
  });
  constexpr std::uint32_t kSamples = 2;
  for (int videoFrame = 0; videoFrame < 3; ++videoFrame) {
    const CameraState camera = movedCamera(0.05f * static_cast<float>(videoFrame + 1));
    const std::vector<std::uint32_t> start = rowsTraced;
    double longest = 0.0;
    int frames = 0;
    for (; frames < 400; ++frames) {
      longest = std::max(longest, timedDraw(r, camera));
      EXPECT_FALSE(r.traceSizeGovernor().finalDepth()) << "video frame " << videoFrame << ", frame " << frames;
      if (r.accumulatedSamples() - (r.newestSamplePartial() ? 1u : 0u) >= kSamples) break;
    }
    EXPECT_GT(frames, 4) << "the samples of a video frame are traced over several frames";
    EXPECT_LE(longest, 250.0) << "video frame " << videoFrame;
    std::vector<std::uint32_t> traced(start.size());
    for (std::size_t y = 0; y < start.size(); ++y) traced[y] = rowsTraced[y] - start[y];
    EXPECT_EQ(traced, std::vector<std::uint32_t>(720, kSamples)) << "video frame " << videoFrame;
  }
}

// A mood blend of one second on this device, where a whole 1920 x 1080 frame takes about 2 s: the
// blend's frames are moving frames that the guard keeps within the budget, each a new picture, so the
// blend shows in many steps. Time passes only while the device works (the test's clock).
TEST_F(SlowDeviceFrames, AOneSecondBlendShowsAtLeastEightSteps) {
  Renderer& r = makeWindowed(1920, 1080);
  const CameraState still;
  for (int frame = 0; frame < 40; ++frame) timedDraw(r, still);  // the view rests
  const LightingSettings from = settings;
  LightingSettings to = settings;
  to.exposure = from.exposure + 2.0f;
  to.sunAzimuth = from.sunAzimuth + 40.0f;
  std::set<float> steps;  // the exposures of the pictures shown during the blend
  // As the application sets it on the frames of a blend.
  test_support::editFrameRequest(r, [&](FrameRequest& q) { q.lightingInteraction = true; });
  const auto start = clock.steadyNow();
  for (int frame = 0; frame < 200; ++frame) {
    const float progress = std::chrono::duration<float>(clock.steadyNow() - start).count();
    if (progress >= 1.0f) break;
    settings = lerpLightingFields(from, to, easeTransition(progress, 0));
    const std::uint64_t shownBefore = r.imagesShown();
    timedDraw(r, still);
    if (r.imagesShown() != shownBefore) steps.insert(settings.exposure);
  }
  EXPECT_GE(steps.size(), 8u);
}

TEST_F(SlowDeviceFrames, WaitingInputEndsBandMerging) {
  Renderer& r = makeWindowed(1920, 1080);
  const CameraState still;
  while (r.traceBindings().frameConstants().frame.traceWidth != 1920) timedDraw(r, still);
  // A pass planned for 24 ms bands (one 8-row group each); the budget then grows to 64 ms.
  timedDraw(r, still);
  ASSERT_EQ(r.accumulation().bands().bandRows, 8u);
  test_support::setSwitch(r, &TuningSwitches::idleFrameMs, 64.0f);
  platform::ui::setInputPendingForTesting(1);
  for (int frame = 0; frame < 5; ++frame) {
    const std::uint64_t merged = r.accumulation().bands().mergedFrames;
    timedDraw(r, still);
    EXPECT_EQ(r.accumulation().bands().bandsThisFrame, 1u);
    EXPECT_EQ(r.accumulation().bands().mergedFrames, merged);
  }
  platform::ui::setInputPendingForTesting(0);
  const double ms = timedDraw(r, still);
  EXPECT_EQ(r.accumulation().bands().bandsThisFrame, 3u) << "three 8-row bands of about 19 ms fit 64 ms";
  EXPECT_LE(ms, 64.0);
}

}  // namespace

}  // namespace frame_test
