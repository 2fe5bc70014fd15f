// The idle image end to end on the sample room at 32 x 32 with a manual clock: the view rests, the
// controller enters the idle image, a snapshot with the first hit's albedo and normal is denoised on
// the worker, shown and faded in until clean; the shown image is nearer a long accumulation than
// the live image of the same samples. A result darker than the first-show threshold is held back and
// the picture on screen comes back byte for byte; darker means less light, not lower display bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "denoise/idle_denoise_impl.h"
#include "documents/project_document.h"
#include "kernels/bindings.h"
#include "platform/clock.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/frame_renderer.h"
#include "support/gpu_readback.h"
#include "support/log_fields.h"
#include "support/sample_package.h"
#include "support/tuning_switches.h"

namespace idle_image_test {

namespace {

constexpr std::uint32_t kSize = 32;
constexpr std::size_t kPixels = kSize * kSize;

std::vector<float> floatsOf(const std::vector<unsigned char>& bytes, std::size_t count) {
  std::vector<float> out(count);
  std::memcpy(out.data(), bytes.data(), count * sizeof(float));
  return out;
}

// Root-mean-square difference of the RGB of two images of four floats a pixel.
double rmsError(const std::vector<float>& a, const std::vector<float>& reference) {
  double sum = 0.0;
  for (std::size_t i = 0; i < kPixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(a[i * 4 + c]) - reference[i * 4 + c];
      sum += d * d;
    }
  }
  return std::sqrt(sum / (kPixels * 3));
}

class IdleImage : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setClockForTesting(&clock_);
    platform::setLogSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    });
    idle_denoise::enableSlowFade(true);
    folder_ = std::filesystem::path(std::getenv("TMPDIR")) / "idle-room";
    std::filesystem::remove_all(folder_);
    testsupport::samplePackageManifest().writeFolder(folder_);
    std::ifstream in(folder_ / "scene" / "project.ostudio", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const ProjectSettings project = parseStudioProject(text.str(), folder_ / "scene" / "project.ostudio");
    asset_ = std::make_unique<Asset>(folder_ / "scene" / "scene.olr");
    renderer_ = std::make_unique<Renderer>(nullptr, *asset_, test_support::builtKernelPath(), kSize, kSize);
    renderer_->enableEmitterSampling(*asset_, false, true, true, false);
    renderer_->setDenoiserEnabled(true);
    lighting_ = project.lighting;
    lighting_.fieldOfView = project.cameras[0].fieldOfView;
    camera_ = project.cameras[0].view;
  }
  void TearDown() override {
    controller_.reset();
    renderer_.reset();
    platform::setLogSinkForTesting({});
    platform::setClockForTesting(nullptr);
  }

  std::string line(const std::string& start) {
    std::lock_guard lock(mutex_);
    for (const std::string& l : log_) {
      if (l.rfind(start, 0) == 0) return l;
    }
    return {};
  }
  int count(const std::string& start) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& l : log_) n += l.rfind(start, 0) == 0;
    return n;
  }

  // One turn of the main loop; the worker's job (if one was handed over) is waited for, so that its
  // result is there for the next turn. The snapshot a frame took is kept by its sample count.
  void turn() {
    Renderer& r = *renderer_;
    idle_denoise::Controller& c = *controller_;
    c.updateMemory(r, true);
    r.draw(camera_, {0, 0, 0}, lighting_);
    if (const ::IdleImage::Snapshot& shot = r.idleImage().snapshot(); shot.color) {
      live_[shot.samples].assign(shot.color, shot.color + kPixels * 4);
      albedo_.assign(shot.albedo, shot.albedo + kPixels * 4);
      normal_.assign(shot.normal, shot.normal + kPixels * 4);
    }
    const int shownBefore = count("IDLE DENOISE shown");
    c.update(r, lighting_);
    if (count("IDLE DENOISE shown") > shownBefore && firstShown_.empty()) firstShown_ = read(r.idleImage().image());
    idle_denoise::Controller::Impl& s = c.impl();
    {
      std::unique_lock lock(s.mutex);
      s.cv.wait(lock, [&] { return !s.pendingJob && !s.busy; });
    }
    clock_.advance(std::chrono::milliseconds(50));
  }
  // Frames of the renderer alone with idle allowed, as the controller would allow it.
  void drawResting(int frames) {
    for (int k = 0; k < frames; ++k) {
      renderer_->idleImage().setIdleEnabled(true);
      renderer_->draw(camera_, {0, 0, 0}, lighting_);
    }
  }
  // The controller as --idle-denoise off attaches it.
  void attachWithoutIdleDenoiser() {
    controller_ = std::make_unique<idle_denoise::Controller>();
    IdleDenoiseSettings off;
    off.enabled = false;
    controller_->attach(off);
  }
  // Turns until the log has a line that starts so (at most limit turns).
  bool turnUntil(const std::string& start, int limit) {
    for (int k = 0; k < limit && count(start) == 0; ++k) turn();
    return count(start) > 0;
  }
  std::vector<float> read(ID3D12Resource* buffer) {
    Renderer& r = *renderer_;
    r.resetCommandList();
    const std::vector<unsigned char> bytes = test_support::readBack(r, buffer, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    r.commandList->Close();
    return floatsOf(bytes, kPixels * 4);
  }
  std::vector<unsigned char> display() {
    Renderer& r = *renderer_;
    r.resetCommandList();
    std::vector<unsigned char> bytes = test_support::readBack(r, r.rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    r.commandList->Close();
    return bytes;
  }

  platform::ManualClock clock_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::filesystem::path folder_;
  std::unique_ptr<Asset> asset_;
  std::unique_ptr<Renderer> renderer_;
  std::unique_ptr<idle_denoise::Controller> controller_;
  LightingSettings lighting_;
  CameraState camera_;
  std::map<std::uint32_t, std::vector<float>> live_;
  std::vector<float> albedo_, normal_;
  std::vector<float> firstShown_;  // the idle image of the first result shown
};

// With the idle denoiser off (--idle-denoise off) a view at rest runs the viewport denoiser over its
// first 16 resting frames, as many as the denoiser's history keeps; the frames after trace their sample
// into the accumulation alone (no denoiser, compose or display pass, and the trace writes no displayed
// pixel) and keep the denoised image byte for byte, until a post setting changes or the view moves.
TEST_F(IdleImage, WithTheIdleDenoiserOffARestingViewKeepsTheDenoisedImageOnceTheHistoryIsFull) {
  Renderer& r = *renderer_;
  attachWithoutIdleDenoiser();
  test_support::setSwitch(r, &TuningSwitches::restFinalDepth, false);
  struct Step {
    const char* what;
    float turn, exposure;
    bool denoised;  // the frame runs the denoiser's passes and composes the image
  };
  std::vector<Step> steps{{"the view moves", 0.05f, 0.0f, true}};
  for (int i = 0; i < 16; ++i) steps.push_back({"the view rests, the denoiser's history fills", 0.05f, 0.0f, true});
  for (int i = 0; i < 3; ++i) steps.push_back({"the history is full: the image is kept", 0.05f, 0.0f, false});
  steps.push_back({"the exposure changes: composed again", 0.05f, 0.5f, true});
  steps.push_back({"kept again", 0.05f, 0.5f, false});
  steps.push_back({"the view moves again", 0.1f, 0.5f, true});
  const CameraState start = camera_;
  std::vector<unsigned char> before;
  std::uint32_t samplesBefore = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    camera_ = start;
    if (camera_.explicitVectors) {
      camera_.eye[0] += step.turn;
    } else {
      camera_.azimuth += step.turn;
    }
    lighting_.exposure = step.exposure;
    std::vector<test_support::SeenDispatch> seen = test_support::dispatchesOf(r.commandList.Get(), [&] { turn(); });
    const auto ran = [&](const char* prefix) {
      return std::any_of(seen.begin(), seen.end(),
                         [&](const test_support::SeenDispatch& d) { return d.kernel.rfind(prefix, 0) == 0; });
    };
    EXPECT_FALSE(r.idleImage().active());
    EXPECT_EQ(ran("nrd-relax"), step.denoised);
    EXPECT_EQ(ran("ray-nrd-compose"), step.denoised);
    EXPECT_FALSE(ran("ray-filter") || ran("ray-tonemap"));
    std::uint32_t word = 0;
    std::memcpy(&word, r.traceBindings().lightingConstants().data() + kernels::lighting::kOptionWord, 4);
    EXPECT_EQ((word & kernels::kOptionDisplayKept) != 0, !step.denoised);
    const std::vector<unsigned char> now = display();
    if (!step.denoised) {
      EXPECT_EQ(now, before) << "the denoised image stays on screen";
      EXPECT_EQ(r.accumulation().sampleCount(), samplesBefore + 1) << "the samples go on accumulating";
    }
    before = now;
    samplesBefore = r.accumulation().sampleCount();
  }
}

// The switch to the resting path depth restarts the accumulation of a view at rest (here one whose
// image is kept already): the denoiser, its history started again, denoises 16 frames of the new
// accumulation before the image is kept again.
TEST_F(IdleImage, WithTheIdleDenoiserOffTheRestingDepthIsDenoisedAfreshBeforeItsImageIsKept) {
  Renderer& r = *renderer_;
  attachWithoutIdleDenoiser();
  const auto denoised = [&] {
    const std::vector<test_support::SeenDispatch> seen = test_support::dispatchesOf(r.commandList.Get(), [&] { turn(); });
    return std::any_of(seen.begin(), seen.end(), [](const test_support::SeenDispatch& d) { return d.kernel == "ray-nrd-compose"; });
  };
  test_support::setSwitch(r, &TuningSwitches::restFinalDepth, false);
  int denoisedFrames = 0;
  for (int frame = 0; frame < 20; ++frame) denoisedFrames += denoised() ? 1 : 0;
  EXPECT_EQ(denoisedFrames, 17) << "the first frame and 16 at rest";
  // The resting depth comes: its restart's frame and 15 more are denoised, then the image is kept. The
  // test's clock is moved past the rest delay, which the turns alone need not have reached (how far
  // the clock got also depends on which waits of the frames ran out).
  test_support::setSwitch(r, &TuningSwitches::restFinalDepth, true);
  clock_.advance(std::chrono::milliseconds(1500));
  int afresh = 0;
  while (denoised() && afresh < 40) ++afresh;
  EXPECT_EQ(count("ACCUM RESTART reason=host-edit-depth"), 1);
  EXPECT_EQ(afresh, 16);
  const std::vector<unsigned char> kept = display();
  EXPECT_FALSE(denoised());
  EXPECT_EQ(display(), kept);
}

TEST_F(IdleImage, ARestingViewRefinesIntoACleanStill) {
  Renderer& r = *renderer_;
  controller_ = std::make_unique<idle_denoise::Controller>();
  controller_->attach(IdleDenoiseSettings{});

  // Resting for the delay enters the idle image; the picture on screen stays.
  ASSERT_TRUE(turnUntil("IDLE DENOISE enter epoch=", 40));
  EXPECT_TRUE(r.idleImage().active());
  EXPECT_EQ(count("IDLE DENOISE memory create from=0 to=2 reason=idle-due"), 1);
  std::uint64_t stillMs = 0;
  ASSERT_TRUE(platform::parseUInt(testsupport::logField(line("IDLE DENOISE enter"), "still_ms"), stillMs));
  EXPECT_GE(stillMs, 250u);

  // The first result: shown once the first milestone was captured (the frame after the 4th sample).
  ASSERT_TRUE(turnUntil("IDLE DENOISE shown samples=", 40)) << line("IDLE DENOISE");
  const std::string shown = line("IDLE DENOISE shown samples=");
  std::uint64_t first = 0;
  ASSERT_TRUE(platform::parseUInt(testsupport::logField(shown, "samples"), first)) << shown;
  EXPECT_GE(first, 4u);
  EXPECT_LT(first, 8u);
  EXPECT_NE(shown.find(" device=CPU (OIDN "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" quality=high "), std::string::npos) << shown;
  EXPECT_EQ(controller_->statusText(), "idle:" + platform::formatUInt(first));

  // The snapshot carried the first hit's albedo and normal, averaged over the samples.
  ASSERT_EQ(albedo_.size(), kPixels * 4);
  double albedoSum = 0.0;
  std::size_t facing = 0;
  for (std::size_t i = 0; i < kPixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_GE(albedo_[i * 4 + c], 0.0f);
      EXPECT_LE(albedo_[i * 4 + c], 1.0f + 1e-5f);
      albedoSum += albedo_[i * 4 + c];
    }
    const float n = std::sqrt(normal_[i * 4] * normal_[i * 4] + normal_[i * 4 + 1] * normal_[i * 4 + 1] +
                              normal_[i * 4 + 2] * normal_[i * 4 + 2]);
    EXPECT_LE(n, 1.0f + 1e-4f);
    facing += n > 0.9f;
  }
  EXPECT_GT(albedoSum / (kPixels * 3), 0.05);
  EXPECT_GT(facing, kPixels / 2);

  // The fade runs over several presents and ends clean; the view keeps resting.
  // A later milestone's result restarts the fade, and how many turns a sample takes follows the
  // trace time measured on the test's clock (the bands), the same on every machine.
  ASSERT_TRUE(turnUntil("IDLE DENOISE clean samples=", 400));
  std::uint64_t steps = 0;
  ASSERT_TRUE(platform::parseUInt(testsupport::logField(line("IDLE DENOISE clean"), "blend_steps"), steps));
  EXPECT_GE(steps, 3u);
  EXPECT_TRUE(r.idleImage().active());

  // The first result against the image after 1,024 samples: much nearer than the live image of its
  // samples (about a third of its error; the bound leaves room for the run-to-run spread).
  ASSERT_TRUE(live_.count(static_cast<std::uint32_t>(first)));
  const std::vector<float> live = live_[static_cast<std::uint32_t>(first)];
  while (r.accumulatedSamples() < 1024) turn();
  EXPECT_EQ(count("IDLE DENOISE cancel"), 0);
  const std::vector<float> reference = read(r.traceBindings().accumulationBuffer());
  const double denoisedError = rmsError(firstShown_, reference), liveError = rmsError(live, reference);
  std::cout << "samples " << first << ": denoised error " << denoisedError << ", live error " << liveError << "\n";
  EXPECT_LE(denoisedError, 0.5 * liveError);
}

TEST_F(IdleImage, ADarkerFirstResultIsHeldAndThePictureRestoredExactly) {
  Renderer& r = *renderer_;
  // The renderer alone: idle allowed at once, as the controller would allow it. The results are made
  // from the accumulation after 64 samples (a noisy one looks darker once tone mapped).
  drawResting(66);
  ASSERT_TRUE(r.idleImage().active());
  const std::vector<unsigned char> before = display();
  const std::vector<float> accumulation = read(r.traceBindings().accumulationBuffer());
  const auto result = [&](float scale) {
    std::vector<float> pixels(kPixels * 3);
    for (std::size_t i = 0; i < kPixels; ++i) {
      for (int c = 0; c < 3; ++c) pixels[i * 3 + c] = accumulation[i * 4 + c] * scale;
    }
    return pixels;
  };
  EXPECT_FALSE(r.uploadIdleDenoised(result(0.6f), r.accumulation().epoch(), lighting_, -0.03f, 0.0f, false));
  EXPECT_LT(r.idleImage().measures().step, -0.03f);
  EXPECT_LT(r.idleImage().measures().stepLinear, -0.03f);
  EXPECT_FALSE(r.idleImage().showing());
  EXPECT_FALSE(r.idleImage().fadePending());
  EXPECT_EQ(display(), before);

  // A result of another epoch or size changes nothing; one as bright as the live picture is shown.
  EXPECT_FALSE(r.uploadIdleDenoised(result(1.0f), r.accumulation().epoch() + 1, lighting_, -0.03f, 0.0f, false));
  EXPECT_FALSE(r.uploadIdleDenoised(std::vector<float>(12, 1.0f), r.accumulation().epoch(), lighting_, -0.03f, 0.0f, false));
  EXPECT_TRUE(r.uploadIdleDenoised(result(1.0f), r.accumulation().epoch(), lighting_, -0.03f, 0.0f, false));
  EXPECT_GT(r.idleImage().measures().step, -0.03f);
  EXPECT_TRUE(r.idleImage().showing());
  EXPECT_TRUE(r.idleImage().fadePending());
  EXPECT_FLOAT_EQ(r.idleImage().fadeWeight(), 0.0f);
}

// Thin bright posts on a dark floor (a post one pixel wide in four), the picture on screen smeared (the
// same light spread evenly over the four pixels, shown as a result): the sharp result of the same light
// that follows is shown, although its display bytes sum lower than the smeared picture's by far more than
// the first-show threshold; one with a tenth less light is held. No pixel reaches the display's white.
TEST_F(IdleImage, ASharpResultOverASmearedPictureOfTheSameLightIsShown) {
  Renderer& r = *renderer_;
  drawResting(8);
  ASSERT_TRUE(r.idleImage().active());
  const auto posts = [](bool smeared, float light) {
    std::vector<float> pixels(kPixels * 3);
    for (std::size_t i = 0; i < kPixels; ++i) {
      const float post = 0.4f, floor = 0.01f;
      const float value = smeared ? (post + 3.0f * floor) / 4.0f : (i % 4 == 0 ? post : floor);
      for (int c = 0; c < 3; ++c) pixels[i * 3 + c] = value * light;
    }
    return pixels;
  };
  ASSERT_TRUE(r.uploadIdleDenoised(posts(true, 1.0f), r.accumulation().epoch(), lighting_, -1.0e9f, 0.0f, false));
  const std::vector<unsigned char> smeared = display();
  EXPECT_FALSE(r.uploadIdleDenoised(posts(false, 0.9f), r.accumulation().epoch(), lighting_, -0.03f, 0.0f, false));
  EXPECT_NEAR(r.idleImage().measures().stepLinear, -0.1f, 0.01f);
  EXPECT_EQ(display(), smeared);
  EXPECT_TRUE(r.uploadIdleDenoised(posts(false, 1.0f), r.accumulation().epoch(), lighting_, -0.03f, 0.0f, false));
  EXPECT_NEAR(r.idleImage().measures().stepLinear, 0.0f, 0.01f);
  EXPECT_LT(r.idleImage().measures().step, -0.1f) << "the display bytes alone would hold it";
  EXPECT_GT(r.idleImage().measures().detail, 2.0f);
}

// The other way round: the picture on screen carries its light in bright patches (the moving frames of
// few samples do), the result spreads less light more evenly. In linear light the result is darker by more
// than the first-show threshold, but its display bytes are not: it is shown, since only a result darker by
// both measures is held.
TEST_F(IdleImage, AResultDarkerOnlyInTheLightOfBrightPatchesIsShown) {
  Renderer& r = *renderer_;
  drawResting(8);
  ASSERT_TRUE(r.idleImage().active());
  const auto picture = [](float patch, float floor) {
    std::vector<float> pixels(kPixels * 3);
    for (std::size_t i = 0; i < kPixels; ++i) {
      for (int c = 0; c < 3; ++c) pixels[i * 3 + c] = i % 4 == 0 ? patch : floor;
    }
    return pixels;
  };
  ASSERT_TRUE(r.uploadIdleDenoised(picture(0.08f, 0.002f), r.accumulation().epoch(), lighting_, -1.0e9f, 0.0f, false));
  EXPECT_TRUE(r.uploadIdleDenoised(picture(0.06f, 0.004f), r.accumulation().epoch(), lighting_, -0.03f, 0.0f, false));
  EXPECT_LT(r.idleImage().measures().stepLinear, -0.03f) << "the light alone would hold it";
  EXPECT_GT(r.idleImage().measures().step, -0.03f);
  EXPECT_GT(r.idleImage().measures().holdStep, -0.03f);
}

// A post-only change while resting (a darker exposure) restarts nothing: before any result is shown the
// accumulation is post-processed again with it, so the picture takes the new look at once.
TEST_F(IdleImage, APostOnlyChangeWhileRestingShowsTheNewLook) {
  Renderer& r = *renderer_;
  drawResting(8);
  ASSERT_TRUE(r.idleImage().active());
  const std::uint64_t epoch = r.accumulation().epoch();
  const auto mean = [](const std::vector<unsigned char>& bytes) {
    double sum = 0.0;
    for (std::size_t i = 0; i < bytes.size(); i += 4) sum += bytes[i] + bytes[i + 1] + bytes[i + 2];
    return sum / static_cast<double>(bytes.size());
  };
  const double before = mean(display());
  lighting_.exposure -= 2.0f;
  drawResting(1);
  EXPECT_TRUE(r.idleImage().active());
  EXPECT_EQ(r.accumulation().epoch(), epoch);
  EXPECT_LT(mean(display()), 0.6 * before);
}

}  // namespace

}  // namespace idle_image_test
