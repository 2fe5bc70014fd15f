// Streamed textures through the whole frame: the trace reads no finer than the resident level and
// records the level its footprint wants, loads land and the image follows, the pre-pass of a
// high-quality still loads before its first sample, a memory cap keeps the resident set within it by
// raising the bias, and K3_TEXTURE_STREAMING=0 keeps whole arrays.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"
#include "support/streamed_texture_package.h"
#include "support/frame_request_edit.h"
#include "support/tuning_switches.h"
#include "textures/texture_streamer.h"

namespace texture_streaming_test {

namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kSize = 48;
constexpr float kFieldOfView = 60.0f;
// BC1 layers of 1024 are widened to BC3, whose tiles hold 256 x 256 texels: levels 0 to 2 stream and
// level 3 begins the packed tail.
constexpr std::uint32_t kEdge = 1024, kTailLevel = 3;

// The texture coordinates across the quad that give `texelsPerPixel` texels of a layer per pixel.
float spanFor(float texelsPerPixel, std::uint32_t layers) {
  const double quadPixels = kSize * 4.0 / (2.0 * 6.0 * std::tan(kFieldOfView * M_PI / 360.0)) / layers;
  return static_cast<float>(texelsPerPixel * quadPixels / kEdge);
}

std::array<double, 3> linearOf(std::uint32_t rgba) {
  std::array<double, 3> out{};
  for (int c = 0; c < 3; ++c) out[c] = static_cast<double>((rgba >> (8 * c)) & 0xFF) / 255.0;
  return out;
}

// A colour as shares of its sum (0 for black).
std::array<double, 3> chroma(const std::array<double, 3>& c) {
  const double sum = c[0] + c[1] + c[2];
  return sum > 0.0 ? std::array<double, 3>{c[0] / sum, c[1] / sum, c[2] / sum} : std::array<double, 3>{};
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

class TextureStreaming : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    folder = fs::path(std::getenv("TMPDIR")) / "texture-streaming";
    fs::remove_all(folder);
  }
  void TearDown() override {
    platform::setLogSinkForTesting({});
    if (HasFailure()) {
      for (const std::string& line : lines) std::cerr << line << "\n";
    }
  }

  std::unique_ptr<Renderer> open(const testsupport::StreamedTextureSpec& spec) {
    testsupport::streamedTexturePackageManifest(spec).writeFolder(folder);
    asset = std::make_unique<Asset>(folder / "scene" / "scene.olr");
    auto r = std::make_unique<Renderer>(nullptr, *asset, test_support::builtKernelPath(), kSize, kSize);
    test_support::setSwitch(*r, &TuningSwitches::restFinalDepth, false);
    return r;
  }

  // One frame whose camera differs from the last one's by a hair, so that the accumulation holds that
  // frame's sample alone; the mean linear colour of the quad's middle.
  std::array<double, 3> frame(Renderer& r) {
    LightingSettings lighting;
    lighting.sunIntensity = 0.0f;
    lighting.fieldOfView = kFieldOfView;
    CameraState camera;
    camera.explicitVectors = true;
    camera.eye = {(frames++ % 2) ? 1e-4f : 0.0f, -6.0f, 0.0f};
    camera.forward = {0.0f, 1.0f, 0.0f};
    camera.up = {0.0f, 0.0f, 1.0f};
    r.draw(camera, {0, 0, 0}, lighting);
    r.resetCommandList();
    const std::vector<unsigned char> bytes =
        test_support::readBack(r, r.traceBindings().accumulationBuffer(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    r.commandList->Close();
    std::array<double, 3> sum{};
    for (std::uint32_t y = kSize / 2 - 4; y < kSize / 2 + 4; ++y) {
      for (std::uint32_t x = kSize / 2 - 4; x < kSize / 2 + 4; ++x) {
        float rgba[4];
        std::memcpy(rgba, bytes.data() + 16 * (std::size_t{y} * kSize + x), 16);
        for (int c = 0; c < 3; ++c) sum[c] += rgba[c];
      }
    }
    return sum;
  }

  fs::path folder;
  std::unique_ptr<Asset> asset;
  std::vector<std::string> lines;
  std::uint32_t frames = 0;
};

TEST_F(TextureStreaming, TheImageShowsTheResidentLevelAndTheFeedbackAsksForTheFootprintsLevel) {
  struct Case {
    float texelsPerPixel;
    std::uint32_t wanted;  // the floor of log2 of the texels per pixel, 0 at most
  };
  for (const Case& c : {Case{0.7f, 0}, Case{2.8f, 1}}) {
    SCOPED_TRACE(c.texelsPerPixel);
    frames = 0;
    auto r = open({.size = kEdge, .uvSpan = spanFor(c.texelsPerPixel, 1)});
    ASSERT_TRUE(r->sceneTextures().streamer());
    texture_streaming::Streamer& s = *r->sceneTextures().streamer();
    ASSERT_EQ(s.units.size(), 1u);
    const texture_streaming::Streamer::Unit& unit = s.units[0];
    EXPECT_EQ(unit.finestResident, kTailLevel);

    // Every frame shows the colour of the level resident while it traced (loads land at the start of
    // a frame), exactly while that level is coarser than the footprint's.
    std::vector<std::uint32_t> shown;
    for (int i = 0; i < 12 && (shown.empty() || shown.back() != c.wanted); ++i) {
      const std::array<double, 3> colour = frame(*r);
      const std::uint32_t resident = unit.finestResident;
      if (resident == c.wanted && c.wanted != 0) break;  // trilinear between the wanted level and the next
      shown.push_back(resident);
      EXPECT_LT(distance(chroma(colour), chroma(linearOf(testsupport::streamedLevelColour(resident)))), 0.02)
          << "level " << resident << ": " << colour[0] << " " << colour[1] << " " << colour[2];
      // The feedback of the frame: the footprint's level, kept as the unit's request.
      EXPECT_EQ(unit.requestedNow, c.wanted);
      s.waitForLoads();
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), kTailLevel);
    EXPECT_EQ(unit.finestResident, c.wanted);
    // No level finer than the footprint's is loaded.
    frame(*r);
    s.waitForLoads();
    frame(*r);
    EXPECT_EQ(unit.finestResident, c.wanted);
  }
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("TEXTURE SETTLED ms=", 0) == 0; }),
            lines.end());
}

TEST_F(TextureStreaming, TheFirstHighQualitySampleStreamsInThePrepassAndShowsTheFinestLevel) {
  auto r = open({.size = kEdge, .uvSpan = spanFor(0.7f, 1)});
  ASSERT_TRUE(r->sceneTextures().streamer());
  test_support::editFrameRequest(*r, [&](FrameRequest& q) { q.highQualityFrame = true; });
  // One frame: its pre-pass traces, loads and applies level 0 before the frame's own trace.
  EXPECT_LT(distance(chroma(frame(*r)), chroma(linearOf(testsupport::streamedLevelColour(0)))), 0.02);
  EXPECT_EQ(r->sceneTextures().streamer()->units[0].finestResident, 0u);
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("TEXTURE STREAMING prepass frames=", 0) == 0;
  });
  ASSERT_NE(line, lines.end());
  EXPECT_NE(line->find(" loads=1 "), std::string::npos) << *line;
}

TEST_F(TextureStreaming, AMemoryCapOfAQuarterHoldsTheResidentSetAndRaisesTheBias) {
  // A frozen clock and a grow delay that never passes keep the video-memory adaptation from changing
  // the cap set here.
  platform::ManualClock clock;
  platform::setClockForTesting(&clock);
  constexpr std::uint32_t kLayers = 8;
  auto r = open({.size = kEdge, .layers = kLayers, .uvSpan = spanFor(0.7f, kLayers)});
  ASSERT_TRUE(r->sceneTextures().streamer());
  texture_streaming::Streamer& s = *r->sceneTextures().streamer();
  r->setAdaptiveEnabled(true);
  r->vramMonitorTick();  // its first pass; the next is due when the clock has moved on 500 ms
  const std::uint64_t full = s.stats().fullBytes;
  const std::uint64_t cap = full / 4;
  r->vramMonitor().holdTextureCap(static_cast<std::int64_t>(cap));  // the device's larger budget never raises it again
  s.memoryCapBytes = cap;
  const std::uint64_t limit = std::max(cap, s.fixedBytes());
  std::uint64_t loads = 0;
  for (int i = 0; i < 12; ++i) {
    frame(*r);
    s.waitForLoads();
    EXPECT_EQ(s.memoryCapBytes, cap);
    EXPECT_LE(s.residentTiles * texture_streaming::kTileBytes, limit) << "frame " << i;
    loads = s.stats().loads;
  }
  platform::setClockForTesting(nullptr);
  EXPECT_GT(loads, 0u);
  std::smatch bias;
  const std::string stats = s.logStats();
  ASSERT_TRUE(std::regex_search(stats, bias, std::regex(" bias=([0-9]+) "))) << stats;
  EXPECT_GT(std::stoi(bias[1]), 0) << stats;
  EXPECT_GT(r->adaptiveStatus().textureBias, 0.0f);
}

TEST_F(TextureStreaming, SwitchedOffTheWholeArrayShowsItsFinestLevelAtOnce) {
  platform::setEnvironment("K3_TEXTURE_STREAMING", "0");
  auto r = open({.size = kEdge, .uvSpan = spanFor(0.7f, 1)});
  platform::unsetEnvironment("K3_TEXTURE_STREAMING");
  EXPECT_FALSE(r->sceneTextures().streamer());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TEXTURE STREAMING disabled by K3_TEXTURE_STREAMING=0"), lines.end());
  EXPECT_LT(distance(chroma(frame(*r)), chroma(linearOf(testsupport::streamedLevelColour(0)))), 0.02);
}

}  // namespace

}  // namespace texture_streaming_test
