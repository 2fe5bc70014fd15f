// Frame generation of a renderer on an RTX adapter spec, with frame-generation settings the program never
// uses (requested multiplier 3 in a viewport session) and a runtime that generates at most one frame
// (supported multiplier 2): each frame's job of two images reaches the window through the presenter; an
// evaluation the runtime refuses turns frame generation off with its line while frames still present;
// the supported multiplier's rule; and the capture of the 120th and 121st jobs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "denoise/denoiser_frame_rules.h"
#include "denoise/frame_generation.h"
#include "denoise/frame_generation_presenter.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "gpu/compute_pipeline.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/d3d12/present_sink.h"
#include "platform/folders.h"
#include "platform/log_line.h"
#include "platform/ui_application.h"
#include "platform/ui_window.h"
#include "platform/vendor/ngx/ngx_testing.h"
#include "renderer/presentation_setup.h"
#include "renderer/frame_decisions.h"
#include "support/cpu_renderer.h"

namespace frame_generation_renderer_test {

namespace {

namespace ui = platform::ui;
namespace cd = platform::cpu_device;
namespace fs = std::filesystem;

constexpr std::uint32_t kW = 64, kH = 36, kRw = 32, kRh = 18;

class FrameGenerationRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ensureApplication();
    window_ = ui::createWindow(events_, {ui::WindowKind::topLevel, nullptr, "", {0, 0, 640, 360}, false});
    cd::setPresentSink(window_, [this](const cd::PresentedFrame&) {
      std::lock_guard lock(mutex_);
      ++shown_;
    });
    setDefaultPresentMode(1);
    const fs::path modules = fs::path(platform::userTempFolder()) / "fg-renderer-modules";
    fs::create_directories(modules);
    std::ofstream(modules / "nvngx_dlssg.dll")
        << "halvane-ngx-module 1\nfeature frame-generation\nversion 3.7.20.0\nminimum-driver 555.85\nmost-generated-frames 1\n";
    cd::setAdaptersForTesting({cd::rtxAdapter()});
    r_ = test_support::makeCpuRenderer(kW, kH);
    r_->createSwapChain(window_);
    ASSERT_TRUE(initNgx(r_->device.Get(), modules / "data", modules, false).fgAvailable);
    r_->kernelSets().setRootSignature(gpu::sharedRootSignature(r_->device.Get(), 16));
    const auto texture = [this](DXGI_FORMAT f, UINT w, UINT h) {
      ComPtr<ID3D12Resource> t;
      const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
      const D3D12_RESOURCE_DESC d = d3d12::texture2DDesc(f, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
      EXPECT_EQ(r_->device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &d, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                                    IID_PPV_ARGS(t.GetAddressOf())),
                S_OK);
      return t;
    };
    r_->rayOutput = texture(DXGI_FORMAT_R8G8B8A8_UNORM, kW, kH);
    // The depth and motion guides at the render size (the evaluation reads only those).
    r_->rayReconstruction().remakeGuides([&](std::size_t i) {
      return i == 4 ? texture(DXGI_FORMAT_R32_FLOAT, kRw, kRh) : i == 5 ? texture(DXGI_FORMAT_R16G16_FLOAT, kRw, kRh) : nullptr;
    });
    r_->rayReconstruction().noteBuilt(nullptr, 0, kRw, kRh, kRw, kRh);
    r_->frameGeneration().setSettings({3, 0, true});
  }
  void TearDown() override {
    r_.reset();
    shutdownNgx();
    cd::restoreAdapters();
    cd::setPresentSink(window_, {});
    ui::destroyWindow(window_);
    setDefaultPresentMode(0);
  }

  // One frame as the frame runs the step: the decision, the step, the submit and the hand-over or present.
  void frame() {
    FrameGenerationFrameInfo info;
    info.viewportSession = r_->frameGeneration().settings().viewportSession;
    info.supportedMultiplier = r_->frameGeneration().failed() ? 0 : r_->frameGenerationSupported();
    info.dlssRrCarried = info.cameraMoving = true;
    info.frameTimeMs = 16.0;
    r_->frameGeneration().decide(info);
    r_->resetCommandList();
    Renderer::FrameDecisions decisions;
    r_->recordFrameGenerationOrPresentCopy(decisions);
    r_->submitAndWait();
    if (r_->frameGeneration().jobReady()) {
      r_->submitFrameGenerationJob();
    } else {
      r_->presentFrame("Present");
    }
  }
  // The presents the window has heard of once n have arrived (it hears from the queue's thread).
  std::uint64_t shown(std::uint64_t n) {
    r_->frameGeneration().waitIdle();
    r_->waitForPresents();
    for (int turn = 0; turn < 20000; ++turn) {
      {
        std::lock_guard lock(mutex_);
        if (shown_ >= n) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mutex_);
    return shown_;
  }

  ui::WindowEvents events_;
  ui::WindowHandle window_ = nullptr;
  std::unique_ptr<Renderer> r_;
  std::mutex mutex_;
  std::uint64_t shown_ = 0;
};

TEST_F(FrameGenerationRenderer, EachJobBringsTwoImagesToTheWindow) {
  std::vector<std::string> log;
  platform::setLogSinkForTesting([&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(r_->frameGenerationSupported(), 2);
  frame();  // "starting": the feature is made next frame
  EXPECT_EQ(r_->frameGeneration().decision().status, "deferred (feature)");
  EXPECT_EQ(shown(1), 1u);
  // Each job is shown whole before the next frame: a newer job would make the presenter skip the
  // generated images it has not shown yet, which a busy machine can bring about.
  const auto presented = [this] { r_->frameGeneration().waitIdle(); };
  frame();  // the feature, and a job whose generated image is the rendered one (history reset)
  presented();
  EXPECT_EQ(r_->frameGeneration().capacity(), 1);
  EXPECT_TRUE(r_->frameGeneration().presenting());
  for (int i = 0; i < 3; ++i) {
    frame();
    presented();
  }
  EXPECT_EQ(r_->frameGeneration().decision().status, "active");
  EXPECT_EQ(shown(9), 1u + 4u * 2u);
  EXPECT_EQ(r_->frameGeneration().running().generatedFrames, 4u);
  EXPECT_EQ(r_->frameGeneration().presentSample().sequence, 8u);
  platform::setLogSinkForTesting({});
  int ready = 0;
  for (const std::string& line : log) ready += line.rfind("FRAME GENERATION ready 64x36 render=32x18 max_multiplier=2 create_ms=", 0) == 0;
  EXPECT_EQ(ready, 1);
  // Presenting from the UI thread again waits for the presenter and takes presenting back.
  r_->presentThroughStaging();
  EXPECT_FALSE(r_->frameGeneration().presenting());
  r_->releaseFrameGeneration();
  EXPECT_FALSE(r_->frameGeneration().hasPresenter());
  EXPECT_EQ(r_->frameGeneration().capacity(), 0);
}

TEST_F(FrameGenerationRenderer, ARefusedEvaluationTurnsFrameGenerationOffAndFramesStillPresent) {
  std::vector<std::string> log;
  platform::setLogSinkForTesting([&](const std::string& line) { log.push_back(line); });
  frame();
  frame();
  platform::ngx::failForTesting(platform::ngx::Operation::evaluateFeature, NVSDK_NGX_Result_FAIL_PlatformError, 1);
  frame();
  EXPECT_EQ(r_->frameGeneration().decision().status, "failed");
  EXPECT_TRUE(r_->frameGeneration().failed());
  frame();
  frame();
  EXPECT_EQ(r_->frameGeneration().decision().status, "unsupported");
  EXPECT_FALSE(r_->ensureFrameGeneration(1));
  EXPECT_EQ(shown(6), 1u + 2u + 3u);
  platform::setLogSinkForTesting({});
  const std::string expected =
      "DLSS Frame Generation failed, frames are presented directly: DLSS Frame Generation: NGX_D3D12_EVALUATE_DLSSG failed: "
      "NVSDK_NGX_Result_FAIL_PlatformError (0xbad00002)";
  EXPECT_EQ(std::count(log.begin(), log.end(), expected), 1);
  EXPECT_EQ(r_->frameGeneration().statusText(), expected);
}

TEST_F(FrameGenerationRenderer, TheCaptureWritesTheImagesOfThe120thAnd121stJobs) {
  const fs::path folder = fs::path(platform::userTempFolder()) / "fg capture" / "deeper";
  fs::remove_all(folder.parent_path());  // the images of an earlier run
  setenv("HALVANE_FG_CAPTURE", folder.c_str(), 1);
  FrameGenerationSettings settings = r_->frameGeneration().settings();
  settings.requestedMultiplier = 4;
  r_->frameGeneration().setSettings(settings);
  ASSERT_TRUE(r_->ensureFrameGeneration(3));
  // The capture's own lines (a loaded machine may log a slow fence wait beside them).
  std::vector<std::string> log;
  platform::setLogSinkForTesting([&](const std::string& line) {
    if (line.rfind("FRAME GENERATION", 0) == 0) log.push_back(line);
  });
  FrameGenerationJob job;
  job.images[0] = r_->frameGeneration().presented(0, 0);
  job.count = 1;
  r_->frameGeneration().setJob(job);
  r_->captureFrameGenerationJob();  // one image: not counted
  for (int i = 0; i < 4; ++i) job.images[static_cast<std::size_t>(i)] = r_->frameGeneration().presented(1, i);
  job.count = 4;
  r_->frameGeneration().setJob(job);
  for (int job = 1; job <= 122; ++job) {
    r_->captureFrameGenerationJob();
    if (job == 120) {
      EXPECT_FALSE(fs::exists(folder / "fg-120-0-generated.png"));  // written with the 121st
    }
  }
  platform::setLogSinkForTesting({});
  unsetenv("HALVANE_FG_CAPTURE");
  EXPECT_EQ(log, (std::vector<std::string>{"FRAME GENERATION capture 120 frames=4", "FRAME GENERATION capture 121 frames=4"}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fg-120-0-generated.png", "fg-120-1-generated.png", "fg-120-2-generated.png",
                                             "fg-120-3-rendered.png", "fg-121-0-generated.png", "fg-121-1-generated.png",
                                             "fg-121-2-generated.png", "fg-121-3-rendered.png"}));
}

TEST(FrameGenerationSupport, TheVariableLowersOrSettlesButNeverRaises) {
  struct Case {
    std::optional<std::string> text;
    bool ready, available;
    std::int32_t most, rr, expected;
  } cases[] = {
      {std::nullopt, true, true, 3, 1, 4},  {std::string("2"), true, true, 3, 1, 2}, {std::string("1"), true, true, 3, 1, 0},
      {std::string("0"), true, true, 3, 1, 0}, {std::nullopt, false, false, 0, -1, -1}, {std::string("3"), false, false, 0, -1, 3},
      {std::string("4"), true, false, 3, 1, 0},  {std::string("9"), false, false, 0, 0, 0},  {std::nullopt, true, true, 7, 1, 4},
      {std::string("3x"), true, true, 3, 1, 3},  {std::string("12345678"), true, true, 3, 1, 0}, {std::string("x"), false, false, 0, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(supportedFrameGenerationMultiplier(frameGenerationSupportFromText(c.text), c.ready, c.available, c.most, c.rr), c.expected)
        << (c.text ? *c.text : "unset");
  }
}

// The pacing of the jobs: the render interval between submits, smoothed by a quarter of each
// difference, switched off by a gap of 150 ms or more (or none) until the next one; a job of one image
// is not spread; the present settings follow the high-quality frame, vsync and tearing.
TEST(FrameGenerationPacing, TheIntervalFollowsTheSubmitsAndThePresentSettingsTheSwitches) {
  struct Step {
    double nowMs;
    std::int32_t images;
    double interval;
  } steps[] = {
      {1000.0, 2, 0.0},   // the first submit: no interval yet
      {1020.0, 2, 20.0},  // the first difference is taken whole
      {1032.0, 2, 18.0},  // then smoothed: 20 + (12 - 20) / 4
      {1032.0, 2, 0.0},   // no time between submits switches the pacing off
      {1048.0, 4, 16.0},  // and the next difference starts it again
      {1056.0, 1, 0.0},   // a job of the rendered image alone is not spread (the interval is 14)
      {1206.0, 2, 0.0},   // 150 ms or more switches it off
      {1216.0, 2, 10.0},
  };
  FrameGeneration fg;
  for (const Step& step : steps) {
    FrameGenerationJob job;
    job.count = step.images;
    fg.setJob(job);
    fg.pace(step.nowMs, false, false, false);
    EXPECT_EQ(fg.job().submittedAt, step.nowMs);
    EXPECT_DOUBLE_EQ(fg.job().interval, step.interval) << "at " << step.nowMs;
  }
  struct Switches {
    bool highQuality, vsync, tearing;
    std::uint32_t syncInterval, flags;
  } switches[] = {
      {false, true, true, 1, 0},
      {false, false, true, 0, DXGI_PRESENT_ALLOW_TEARING},
      {false, false, false, 0, 0},
      {true, true, true, 0, 0},
  };
  for (const Switches& c : switches) {
    fg.pace(2000.0, c.highQuality, c.vsync, c.tearing);
    EXPECT_EQ(fg.job().syncInterval, c.syncInterval) << c.highQuality << c.vsync << c.tearing;
    EXPECT_EQ(fg.job().presentFlags, c.flags) << c.highQuality << c.vsync << c.tearing;
  }
}

}  // namespace

}  // namespace frame_generation_renderer_test
