// The idle-denoise controller's rules without a device: milestones and fade durations, the measures
// of the display images and the fade's mix, results of old epochs, failed and cancelled jobs, the
// memory released at once with HALVANE_OIDN_RELEASE_MS=0, and a program folder without the library.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "denoise/idle_denoise_impl.h"
#include "documents/lighting_settings.h"
#include "kernels/tone_map.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "renderer/idle_image.h"
#include "renderer/renderer.h"

namespace idle_denoise_test {

namespace {

using idle_denoise::Controller;

TEST(IdleMilestones, TableThenHalfAgainUntilTheLast) {
  const std::vector<std::uint32_t> expected{4,   8,   16,  32,   48,   64,   96,   128,  192,  256,
                                            384, 512, 768, 1024, 1536, 2048, 3072, 4608, 6912, 10368};
  std::uint32_t s = 0;
  for (const std::uint32_t m : expected) {
    s = idle_denoise::nextIdleMilestone(s);
    EXPECT_EQ(s, m);
  }
  EXPECT_EQ(idle_denoise::nextIdleMilestone(3), 4u);
  EXPECT_EQ(idle_denoise::nextIdleMilestone(47), 48u);
  EXPECT_EQ(idle_denoise::nextIdleMilestone(2048), 3072u);
  // The sequence climbs past 715,827,882 once (to 883,577,379) and ends there.
  std::uint32_t last = 2048;
  while (idle_denoise::nextIdleMilestone(last) != 0) last = idle_denoise::nextIdleMilestone(last);
  EXPECT_GT(last, 715827882u);
  EXPECT_EQ(last, 883577379u);
  EXPECT_EQ(idle_denoise::nextIdleMilestone(4000000000u), 0u);
}

TEST(IdleMilestones, FadeDurations) {
  struct Case {
    std::uint32_t base;
    float step;
    bool slow;
    double ms;
  };
  for (const Case& c : std::vector<Case>{{250, 0.5f, false, 250},
                                         {250, 0.014f, true, 250},
                                         {250, -0.02f, true, 1000},
                                         {250, 0.016f, true, 800},
                                         {900, 0.015f, true, 900},
                                         {250, -0.5f, true, 3000}}) {
    EXPECT_NEAR(idle_denoise::idleFadeMs(c.base, c.step, c.slow), c.ms, 1e-3) << c.step;
  }
}

// An image of width x height BGRA pixels (rows padded to pitch) with grey g(x, y).
std::vector<std::uint8_t> image(std::int32_t width, std::int32_t height, std::size_t pitch,
                                std::uint8_t (*grey)(std::int32_t, std::int32_t)) {
  std::vector<std::uint8_t> bytes(pitch * static_cast<std::size_t>(height), 0);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      std::uint8_t* p = bytes.data() + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4;
      p[0] = p[1] = p[2] = grey(x, y);
      p[3] = 255;
    }
  }
  return bytes;
}

TEST(IdleMeasures, EnergyAndChangeOfDisplayImages) {
  const auto flat = [](std::int32_t, std::int32_t) -> std::uint8_t { return 100; };
  const auto brighter = [](std::int32_t, std::int32_t) -> std::uint8_t { return 110; };
  // A checker of 2 x 2 blocks: every interior block differs from its four neighbours by 100.
  const auto checker = [](std::int32_t x, std::int32_t y) -> std::uint8_t { return ((x / 2 + y / 2) % 2) ? 150 : 50; };
  const std::size_t pitch = 40 * 4 + 16;
  EXPECT_DOUBLE_EQ(laplacianEnergy(image(40, 32, pitch, flat), 40, 32, pitch), 0.0);
  EXPECT_NEAR(laplacianEnergy(image(40, 32, pitch, checker), 40, 32, pitch), 400.0 * 400.0, 1.0);
  // Below 6 pixels a side: no detail measure.
  EXPECT_EQ(laplacianEnergy(image(5, 32, pitch, checker), 5, 32, pitch), 0.0);
  EXPECT_EQ(laplacianEnergy(image(40, 5, pitch, checker), 40, 5, pitch), 0.0);

  // A uniform step of 10 grey levels changes every block by 10.
  EXPECT_NEAR(idleImageChange(image(40, 32, pitch, flat), image(40, 32, pitch, brighter), 40, 32, pitch), 10.0f, 1e-3f);
  EXPECT_EQ(idleImageChange(image(40, 32, pitch, flat), image(40, 32, pitch, flat), 40, 32, pitch), 0.0f);
  // One changed block in two hundred does not reach the 99th percentile; two do.
  const auto oneBlock = [](std::int32_t x, std::int32_t y) -> std::uint8_t { return x < 16 && y < 16 ? 200 : 100; };
  const auto twoBlocks = [](std::int32_t x, std::int32_t y) -> std::uint8_t { return y < 16 && x < 32 ? 200 : 100; };
  const std::size_t widePitch = 320 * 4;
  EXPECT_EQ(idleImageChange(image(320, 160, widePitch, flat), image(320, 160, widePitch, oneBlock), 320, 160, widePitch), 0.0f);
  EXPECT_NEAR(idleImageChange(image(320, 160, widePitch, flat), image(320, 160, widePitch, twoBlocks), 320, 160, widePitch),
              100.0f, 1e-3f);
  // Below 16 pixels a side: no change measure.
  EXPECT_EQ(idleImageChange(image(15, 32, pitch, flat), image(15, 32, pitch, brighter), 15, 32, pitch), 0.0f);
}

TEST(IdleMeasures, TheFadeMixesWithEightFractionalBits) {
  const std::vector<std::uint8_t> live{0, 255, 100, 7}, denoised{255, 0, 200, 7};
  struct Case {
    float t;
    std::vector<std::uint8_t> out;
  };
  for (const Case& c : std::vector<Case>{{0.0f, live},
                                         {-1.0f, live},
                                         {1.0f, denoised},
                                         {3.0f, denoised},
                                         {0.5f, {128, 128, 150, 7}},
                                         {0.25f, {64, 191, 125, 7}}}) {
    std::vector<std::uint8_t> out(4);
    blendDisplayBytes(live.data(), denoised.data(), out.data(), 4, c.t);
    EXPECT_EQ(out, c.out) << c.t;
    // A run of 36 bytes goes through the 16-byte steps and the tail alike, also in place over the live bytes.
    const auto repeated = [](const std::vector<std::uint8_t>& four) {
      std::vector<std::uint8_t> bytes;
      for (int i = 0; i < 9; ++i) bytes.insert(bytes.end(), four.begin(), four.end());
      return bytes;
    };
    std::vector<std::uint8_t> longLive = repeated(live), longOut(36);
    blendDisplayBytes(longLive.data(), repeated(denoised).data(), longOut.data(), 36, c.t);
    EXPECT_EQ(longOut, repeated(c.out)) << c.t;
    blendDisplayBytes(longLive.data(), repeated(denoised).data(), longLive.data(), 36, c.t);
    EXPECT_EQ(longLive, repeated(c.out)) << c.t << " in place";
  }
}

// The first result of an epoch is held back when its light falls more than 3 % below the picture on
// screen. Thin bright posts on a dark floor, sharp (a post one pixel wide in four) or smeared (the same
// light spread evenly over the four pixels), encoded for the display: the bytes of the sharp picture sum
// about a third lower than the smeared one's, since the encode is concave, yet both hold the same light.
// So a sharp result is shown over a smeared picture of the same light, and a result that has really lost
// light is held whether it is smeared or sharp.
TEST(IdleMeasures, TheHoldTestWeighsTheLightOfThePicturesNotTheirBytes) {
  constexpr float kFirstShowStep = -0.03f;  // the controller's least step for a first result
  constexpr std::int32_t kWidth = 64, kHeight = 32;
  constexpr std::size_t kPitch = kWidth * 4;
  const auto picture = [](bool smeared, float light) {
    std::vector<std::uint8_t> bytes(kPitch * kHeight);
    for (std::int32_t y = 0; y < kHeight; ++y) {
      for (std::int32_t x = 0; x < kWidth; ++x) {
        const float post = 0.8f, floor = 0.02f;
        const float linear = smeared ? (post + 3.0f * floor) / 4.0f : (x % 4 == 0 ? post : floor);
        std::uint8_t* p = bytes.data() + static_cast<std::size_t>(y) * kPitch + static_cast<std::size_t>(x) * 4;
        p[0] = p[1] = p[2] = kernels::encodeSrgbByte(linear * light);
        p[3] = 255;
      }
    }
    return bytes;
  };
  struct Case {
    const char* name;
    bool liveSmeared, resultSmeared;
    float resultLight;  // of the live picture's
    bool held;
  };
  for (const Case& c : std::vector<Case>{
           {"a sharp result over a smeared picture of the same light", true, false, 1.0f, false},
           {"a smeared result over a sharp picture of the same light", false, true, 1.0f, false},
           {"the same picture", false, false, 1.0f, false},
           {"a sharp result with a tenth less light", false, false, 0.9f, true},
           {"a smeared result with a tenth less light over a sharp picture", false, true, 0.9f, true},
           {"a sharp result with a tenth more light over a smeared picture", true, false, 1.1f, false}}) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> live = picture(c.liveSmeared, 1.0f), result = picture(c.resultSmeared, c.resultLight);
    const IdleImageMeasures m = measureIdleImages(live, result, kWidth, kHeight, kPitch);
    const float light = linearLightStep(m);
    EXPECT_NEAR(light, c.resultLight - 1.0f, 0.01f);
    EXPECT_EQ(kFirstShowStep > light, c.held);
    // The bytes alone would judge a smeared picture against a sharp one by its blur, not its light.
    const double bytes = m.denoisedLuminance / m.liveLuminance - 1.0;
    if (c.liveSmeared != c.resultSmeared) {
      EXPECT_GT(std::abs(bytes - light), 0.2) << bytes;
    }
  }
  // A black picture on screen gives no step.
  const std::vector<std::uint8_t> black(kPitch * kHeight, 0);
  EXPECT_EQ(linearLightStep(measureIdleImages(black, picture(false, 1.0f), kWidth, kHeight, kPitch)), 0.0f);
}

// Bytes of a fixed pseudo-random sequence.
std::vector<std::uint8_t> noiseBytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (std::uint8_t& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

TEST(IdleMeasures, BothImagesAtOnceEqualEachMeasureAlone) {
  struct Case {
    std::int32_t width, height;
    std::size_t pitch, extra;
  };
  // Widths off the vector steps, pitches with padding (also not of whole pixels), sides below the detail's and
  // the change's least, and a trailing partial pixel.
  for (const Case& c : std::vector<Case>{{64, 48, 256, 0},
                                         {37, 35, 37 * 4 + 3, 2},
                                         {50, 15, 256, 0},
                                         {5, 40, 32, 0},
                                         {130, 66, 130 * 4, 1},
                                         {16, 16, 64, 0}}) {
    const std::size_t size = c.pitch * static_cast<std::size_t>(c.height) + c.extra;
    const std::vector<std::uint8_t> live = noiseBytes(size, 7u + c.width), denoised = noiseBytes(size, 99u + c.height);
    const IdleImageMeasures m = measureIdleImages(live, denoised, c.width, c.height, c.pitch);
    EXPECT_EQ(m.liveLuminance, displayLuminanceSum(live)) << c.width;
    EXPECT_EQ(m.denoisedLuminance, displayLuminanceSum(denoised)) << c.width;
    EXPECT_EQ(m.liveLight, displayLightSum(live)) << c.width;
    EXPECT_EQ(m.denoisedLight, displayLightSum(denoised)) << c.width;
    EXPECT_EQ(m.liveDetail, laplacianEnergy(live, c.width, c.height, c.pitch)) << c.width;
    EXPECT_EQ(m.denoisedDetail, laplacianEnergy(denoised, c.width, c.height, c.pitch)) << c.width;
    EXPECT_EQ(m.change, idleImageChange(live, denoised, c.width, c.height, c.pitch)) << c.width;
  }
}

TEST(IdleMeasures, WidenedPixelsKeepFiniteNonNegativeValuesBitForBit) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values{0.5f,  -0.0f, nan,   3.0e38f, inf,  -inf, -1.0f, 1.0e-42f, 0.0f, 7.25f, -1.0e-42f,
                                  65504, 2.0f,  -3.0f, nan,     1.5f, 0.1f, inf,   9.0f,     0.2f, 4.0f,  1.0f};
  const auto keep = [](float v) { return std::isfinite(v) && v >= 0.0f ? v : 0.0f; };
  // Counts off the four-pixel steps, and a long run shared out in pieces.
  std::vector<std::size_t> counts{(1 << 17) + 3};
  for (std::size_t count = 0; count <= values.size() / 3; ++count) counts.push_back(count);
  for (const std::size_t count : counts) {
    std::vector<float> in(count * 3), out(count * 4, -5.0f), expected(count * 4);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = values[i % values.size()];
    for (std::size_t i = 0; i < count; ++i) {
      for (int k = 0; k < 3; ++k) expected[i * 4 + k] = keep(in[i * 3 + k]);
      expected[i * 4 + 3] = 1.0f;
    }
    widenDenoisedPixels(in.data(), out.data(), count);
    EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0) << count;
    std::vector<float> shifted(count * 4 + 1);  // an output off the 16-byte alignment
    widenDenoisedPixels(in.data(), shifted.data() + 1, count);
    EXPECT_EQ(std::memcmp(shifted.data() + 1, expected.data(), out.size() * sizeof(float)), 0) << count << " shifted";
  }
}

TEST(IdleMeasures, TheFadeOfALongRunMixesEveryByteAlike) {
  // Long enough to be shared out in pieces, and not of whole steps.
  const std::vector<std::uint8_t> live = noiseBytes((1 << 19) + 29, 3u), denoised = noiseBytes((1 << 19) + 29, 5u);
  for (const float t : {0.0f, 0.3f, 0.5f, 0.999f, 1.0f}) {
    const auto k = static_cast<unsigned>(std::lround(t * 256.0f));
    std::vector<std::uint8_t> out(live.size()), expected(live.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
      expected[i] = static_cast<std::uint8_t>((live[i] * (256 - k) + denoised[i] * k + 128) >> 8);
    }
    blendDisplayBytes(live.data(), denoised.data(), out.data(), out.size(), t);
    EXPECT_EQ(out, expected) << t;
  }
}

// A controller driven against a renderer without a device, on a manual clock, with its log lines.
class ControllerRules : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setClockForTesting(&clock_);
    platform::setLogSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    });
    idle_denoise::releaseSharedDevice(5000);
  }
  void TearDown() override {
    platform::setLogSinkForTesting({});
    platform::setClockForTesting(nullptr);
    platform::unsetEnvironment("HALVANE_OIDN_RELEASE_MS");
  }
  int count(const std::string& start) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& line : log_) n += line.rfind(start, 0) == 0;
    return n;
  }
  // One turn of the main loop: memory, a frame that leaves the renderer as given, the update.
  bool turn(Controller& c, Renderer& r, bool resting, std::uint32_t samples, std::uint64_t epoch) {
    const bool due = c.updateMemory(r, true);
    if (resting && !r.idleImage().active()) r.idleImage().enter(LightingSettings{}, 0);
    if (!resting && r.idleImage().active()) r.idleImage().leave();
    Accumulation::Figures figures = r.accumulation().figures();
    figures.samples = samples;
    r.accumulation().setFigures(figures);
    while (r.accumulation().epoch() < epoch) r.accumulation().newEpoch();
    EXPECT_EQ(r.accumulation().epoch(), epoch) << "epochs only grow";
    c.update(r, LightingSettings{});
    clock_.advance(std::chrono::milliseconds(100));
    return due;
  }
  // A frame whose accumulation restarted, as the loop sees it.
  static void countRestart(Renderer& r) {
    Accumulation::Figures figures = r.accumulation().figures();
    ++figures.restarts;
    r.accumulation().setFigures(figures);
  }
  static IdleDenoiseResult finished(std::uint64_t epoch, bool ok, const std::string& error) {
    IdleDenoiseResult r;
    r.epoch = epoch;
    r.samples = 8;
    r.ok = ok;
    r.error = error;
    r.pixels.assign(32 * 32 * 3, 0.5f);
    return r;
  }

  platform::ManualClock clock_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(ControllerRules, OldEpochsAreStaleFailuresAreLoggedCancelsAreNot) {
  // No memory is made (no library), so no worker answers besides the results handed in here.
  Renderer r(32, 32);
  Controller c;
  c.impl().libraryAvailable = false;
  c.attach(IdleDenoiseSettings{});
  turn(c, r, false, 2, 4);
  turn(c, r, true, 3, 5);
  EXPECT_EQ(count("IDLE DENOISE enter epoch=5 still_ms=100"), 1);

  struct Case {
    IdleDenoiseResult result;
    std::string line;
  };
  for (const Case& k : std::vector<Case>{{finished(4, true, ""), "IDLE DENOISE stale result dropped epoch=4 current=5"},
                                         {finished(5, false, "OIDN execute: out of memory"),
                                          "IDLE DENOISE job failed: OIDN execute: out of memory"},
                                         {finished(5, false, "cancelled"), ""},
                                         {finished(0, false, ""), ""}}) {
    const std::size_t before = log_.size();
    {
      std::lock_guard lock(c.impl().mutex);
      c.impl().result = k.result;
    }
    turn(c, r, true, 4, 5);
    std::vector<std::string> lines(log_.begin() + static_cast<std::ptrdiff_t>(before), log_.end());
    std::erase_if(lines, [](const std::string& l) { return l.rfind("IDLE DENOISE memory", 0) == 0; });
    if (k.line.empty()) {
      EXPECT_TRUE(lines.empty()) << k.result.error << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << k.line;
      EXPECT_EQ(lines[0], k.line);
    }
  }
  // Leaving the rest ends the epoch.
  r.accumulation().finishRestart("idle-leave:camera", false, true, 1, r.accumulation().epoch());
  turn(c, r, false, 1, 5);
  EXPECT_EQ(count("IDLE DENOISE cancel epoch=5 shown_samples=0 reason=idle-leave:camera"), 1);
}

TEST_F(ControllerRules, ReleaseAtOnceFreesTheFiltersOnTheFirstMovingFrame) {
  platform::setEnvironment("HALVANE_OIDN_RELEASE_MS", "0");
  Renderer r(32, 32);
  Controller c;
  c.attach(IdleDenoiseSettings{});
  // Still for 300 ms: due, and the memory is made.
  std::uint32_t samples = 1;
  bool due = false;
  for (int k = 0; k < 5; ++k) due = turn(c, r, false, samples++, 1);
  EXPECT_TRUE(due);
  EXPECT_TRUE(r.idleImage().idleEnabled());
  EXPECT_EQ(count("IDLE DENOISE memory create from=0 to=2 reason=idle-due"), 1);
  // A camera move restarts the image: no longer due, and the filters go at once.
  turn(c, r, false, 1, 1);
  EXPECT_FALSE(turn(c, r, false, 2, 1));
  EXPECT_FALSE(r.idleImage().idleEnabled());
  EXPECT_EQ(count("IDLE DENOISE memory release from=2 to=1 reason=interaction"), 1);
  // The worker frees them (waited for on the real clock; nothing here depends on how long it takes).
  for (int k = 0; k < 500 && count("IDLE DENOISE memory released=filters ms=") == 0; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count("IDLE DENOISE memory released=filters ms="), 1);
}

// In a window a resting view traces its first pass at full size in bands, its one sample staying for
// many frames: the still period runs from the restart, not from the end of that pass. Frames that
// restart (or trace their one sample whole, as moving frames do) keep starting it again.
TEST_F(ControllerRules, AFirstPassTracedInBandsDoesNotHoldBackTheStillPeriod) {
  Renderer r(32, 32);
  Controller c;
  c.attach(IdleDenoiseSettings{});
  struct Case {
    const char* what;
    std::uint32_t passFrames;
    bool restartEachFrame;
    bool due;
  };
  for (const Case& k : {Case{"banded first pass", 135, false, true}, Case{"moving, whole frames", 1, false, false},
                        Case{"restarting in bands", 135, true, false}}) {
    Accumulation::Figures figures = r.accumulation().figures();
    figures.passFrames = k.passFrames;
    r.accumulation().setFigures(figures);
    r.idleImage().setIdleEnabled(false);
    countRestart(r);  // the frame that begins the case restarts
    turn(c, r, false, 1, 1);
    bool due = false;
    for (int frame = 0; frame < 8; ++frame) {
      if (k.restartEachFrame) countRestart(r);
      due = turn(c, r, false, 1, 1);
    }
    EXPECT_EQ(due, k.due) << k.what;
  }
}

TEST_F(ControllerRules, WithoutTheLibraryTheViewNeverGoesIdle) {
  Renderer r(32, 32);
  Controller c;
  c.impl().libraryAvailable = false;
  c.attach(IdleDenoiseSettings{});
  for (std::uint32_t s = 1; s < 20; ++s) EXPECT_FALSE(turn(c, r, false, s, 1));
  EXPECT_FALSE(r.idleImage().idleEnabled());
  EXPECT_EQ(c.statusText(), "unavailable");
  EXPECT_EQ(count("IDLE DENOISE memory"), 0);
  IdleDenoiseSettings off;
  off.enabled = false;
  c.attach(off);
  EXPECT_EQ(c.statusText(), "off");
}

}  // namespace

}  // namespace idle_denoise_test
