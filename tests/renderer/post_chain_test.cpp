// The post chain of whole frames, read from the ray output image of a 64 x 64 view straight down on a
// glowing square on black: bloom keeps the light it spreads, the three glare modes throw light beside
// the square, a LUT that swaps red and blue swaps them in the image, the grading settings reach the
// pixels, a missing LUT is reported, automatic exposure measures the image and corrects it, and a
// background plate of three colour bands (PNG, Radiance HDR, PFM) shows behind the square.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "documents/camera_state.h"
#include "documents/lighting_settings.h"
#include "documents/post_path_lists.h"
#include "kernels/trace_backplate.h"
#include "gpu/gpu_test_support.h"
#include "platform/files.h"
#include "platform/imaging.h"
#include "support/byte_writer.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/gpu_readback.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"

namespace post_chain_test {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSize = 64;
// The square spans pixels 24..39 in both directions.
constexpr std::uint32_t kSquareFirst = 24, kSquareEnd = 40;

// A unit square at z = 0 facing up (two triangles of layer 1), and nothing else.
fs::path writeSquareScene() {
  const fs::path folder = fs::path(std::getenv("TMPDIR")) / "post-chain-square";
  fs::create_directories(folder);
  testsupport::OlrSpec olr;
  testsupport::OlrMesh square;
  square.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  square.triangles = {{0, 1, 2}, {0, 2, 3}};
  olr.meshes = {square};
  olr.instances = {testsupport::OlrInstance{}};
  testsupport::MaterialsSpec materials;
  materials.faces = 2;
  materials.faceFlags = {1, 1};
  platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(olr));
  platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(materials));
  for (const auto& [file, bytes] : testsupport::requiredSceneCompanions(materials))
    platform::writeFileAtomically(folder / file, bytes);
  return folder;
}

float decodeSrgb(std::uint8_t byte) {
  const float v = byte / 255.0f;
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

struct Image {
  std::vector<std::uint8_t> rgba;
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return rgba.data() + (std::size_t{y} * kSize + x) * 4; }
  // The linear light of the channels of the pixels with inside(x, y), summed.
  double energy(bool (*inside)(std::uint32_t, std::uint32_t)) const {
    double sum = 0;
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        if (!inside(x, y)) continue;
        for (int c = 0; c < 3; ++c) sum += decodeSrgb(at(x, y)[c]);
      }
    }
    return sum;
  }
};

bool everywhere(std::uint32_t, std::uint32_t) { return true; }
bool onSquare(std::uint32_t x, std::uint32_t y) {
  return x >= kSquareFirst && x < kSquareEnd && y >= kSquareFirst && y < kSquareEnd;
}
// A ring 3 to 10 pixels from the square's edge.
bool besideSquare(std::uint32_t x, std::uint32_t y) {
  const auto gap = [](std::uint32_t v) {
    return v < kSquareFirst ? static_cast<int>(kSquareFirst - v) : v >= kSquareEnd ? static_cast<int>(v - kSquareEnd + 1) : 0;
  };
  const int d = std::max(gap(x), gap(y));
  return d >= 3 && d <= 10;
}

class PostChain : public ::testing::Test {
 protected:
  void SetUp() override {
    clearPathRegistriesForTesting();
    asset = std::make_unique<Asset>(writeSquareScene() / "scene.olr");
    if (asset->layerRecords.size() < 2) asset->layerRecords.resize(2, LayerRecord{});
    LayerRecord& glowing = asset->layerRecords[1];
    glowing.words[7] |= 1u;
    setEmission({0.4f, 0.4f, 0.4f});
    renderer = std::make_unique<Renderer>(nullptr, *asset, test_support::builtKernelPath(), kSize, kSize);
  }
  void TearDown() override {
    renderer.reset();
    clearPathRegistriesForTesting();
  }
  void setEmission(const std::array<float, 3>& radiance) {
    for (int c = 0; c < 3; ++c) std::memcpy(&asset->layerRecords[1].words[4 + c], &radiance[c], 4);
  }

  // Black all round: no sky, no sun, a black background; the trace alone, no spatial filter.
  static LightingSettings dark() {
    LightingSettings s;
    s.environmentIntensity = 0.0f;
    s.sunIntensity = 0.0f;
    s.backgroundOverride = 1.0f;
    s.backgroundRed = s.backgroundGreen = s.backgroundBlue = 0.0f;
    s.spatialFilter = 0.0f;
    s.fieldOfView = 2.0f * std::atan(0.2f) * 57.29578f;  // 4 units across at 10: the square is 16 pixels
    return s;
  }
  static CameraState above() {
    CameraState c;
    c.explicitVectors = true;
    c.eye = {0.5f, 0.5f, 10.0f};
    c.forward = {0.0f, 0.0f, -1.0f};
    c.up = {0.0f, 1.0f, 0.0f};
    return c;
  }

  // The ray output after `frames` frames of the settings.
  Image draw(const LightingSettings& s, int frames = 2) {
    for (int i = 0; i < frames; ++i) renderer->draw(above(), {0, 0, 0}, s);
    renderer->resetCommandList();
    const std::vector<unsigned char> bytes =
        test_support::readBack(*renderer, renderer->rayOutput.Get(), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    renderer->commandList->Close();
    return Image{{bytes.begin(), bytes.end()}};
  }

  std::unique_ptr<Asset> asset;
  std::unique_ptr<Renderer> renderer;
};

TEST_F(PostChain, BloomSpreadsTheSquaresLightAroundItAndKeepsItsEnergy) {
  const Image plain = draw(dark());
  const double squareEnergy = plain.energy(onSquare);
  EXPECT_NEAR(squareEnergy, 16.0 * 16.0 * 3.0 * 0.4, 16.0 * 16.0 * 3.0 * 0.4 * 0.02);
  EXPECT_EQ(plain.energy(besideSquare), 0.0);

  // Added at full strength with no threshold, the bloom carries as much light again as the square.
  LightingSettings s = dark();
  s.bloomEnabled = 1.0f;
  s.bloomIntensity = 1.0f;
  s.bloomThreshold = 0.0f;
  s.bloomSize = 3.0f;
  const Image bloom = draw(s);
  EXPECT_GT(bloom.energy(besideSquare), 0.03 * squareEnergy) << "light around the square";
  EXPECT_NEAR(bloom.energy(everywhere) / squareEnergy, 2.0, 0.06);

  // Mixed in place of the image, the bloom keeps the energy the image had.
  s.bloomMode = 1.0f;
  const Image mixed = draw(s);
  EXPECT_NEAR(mixed.energy(everywhere) / squareEnergy, 1.0, 0.04);
  EXPECT_LT(mixed.energy(onSquare), 0.9 * squareEnergy);
}

TEST_F(PostChain, EachGlareModeThrowsLightBesideTheSquare) {
  for (const float mode : {0.0f, 1.0f, 2.0f}) {
    LightingSettings s = dark();
    s.glareEnabled = 1.0f;
    s.glareMode = mode;
    s.glareIntensity = 2.0f;
    s.glareThreshold = 0.0f;
    s.glareLength = 5.0f;
    const Image glare = draw(s);
    EXPECT_GT(glare.energy(besideSquare), 1.0) << "glare mode " << mode;
  }
}

TEST_F(PostChain, ALutThatSwapsRedAndBlueSwapsThemInTheImage) {
  setEmission({0.5f, 0.05f, 0.0f});
  renderer = std::make_unique<Renderer>(nullptr, *asset, test_support::builtKernelPath(), kSize, kSize);
  const fs::path lut = fs::path(std::getenv("TMPDIR")) / "swap-red-blue.cube";
  // Red changes fastest: entry (r, g, b) gives (b, g, r).
  std::string text = "TITLE \"swap\"\nLUT_3D_SIZE 2\n";
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) text += std::to_string(b) + " " + std::to_string(g) + " " + std::to_string(r) + "\n";
  platform::writeFileAtomically(lut, text);

  const Image plain = draw(dark());
  LightingSettings s = dark();
  s.lutId = registerLutPath(lut.string());
  const Image swapped = draw(s);
  const std::uint8_t* before = plain.at(32, 32);
  const std::uint8_t* after = swapped.at(32, 32);
  EXPECT_GT(before[0], 150);
  EXPECT_LT(before[2], 10);
  EXPECT_NEAR(after[2], before[0], 3);
  EXPECT_NEAR(after[0], before[2], 3);
  EXPECT_NEAR(after[1], before[1], 3);

  gpu_test::LogCapture log;
  s.lutId = registerLutPath((lut.parent_path() / "missing.cube").string());
  draw(s, 1);
  ASSERT_EQ(log.starting("LUT disabled: ").size(), 1u);
  EXPECT_NE(log.starting("LUT disabled: ")[0].find("Cannot open LUT "), std::string::npos);
}

TEST_F(PostChain, GradingSettingsReachThePixels) {
  setEmission({0.3f, 0.15f, 0.05f});
  renderer = std::make_unique<Renderer>(nullptr, *asset, test_support::builtKernelPath(), kSize, kSize);
  const Image plain = draw(dark());
  const struct {
    const char* what;
    void (*apply)(LightingSettings&);
  } cases[] = {
      {"display gamma", [](LightingSettings& s) { s.displayGamma = 2.0f; }},
      {"hue", [](LightingSettings& s) { s.gradeHue = 120.0f; }},
      {"lightness", [](LightingSettings& s) { s.gradeLightness = 0.5f; }},
      {"colour balance", [](LightingSettings& s) { s.balanceHighlightsBlue = 1.0f; }},
      {"master curve", [](LightingSettings& s) {
         s.curveMasterCount = 3.0f;
         s.curveMasterX1 = 0.5f;
         s.curveMasterY1 = 0.9f;
         s.curveMasterX2 = s.curveMasterY2 = 1.0f;
       }},
  };
  for (const auto& c : cases) {
    LightingSettings s = dark();
    c.apply(s);
    const Image graded = draw(s);
    int change = 0;
    for (int k = 0; k < 3; ++k) change += std::abs(graded.at(32, 32)[k] - plain.at(32, 32)[k]);
    EXPECT_GT(change, 8) << c.what;
  }
}

TEST_F(PostChain, AutomaticExposureMeasuresTheImageAndCorrectsIt) {
  // A grey background of 0.4 fills the view beside the square of 0.4.
  LightingSettings s = dark();
  s.backgroundRed = s.backgroundGreen = s.backgroundBlue = 0.4f;
  const Image plain = draw(s);
  EXPECT_FALSE(renderer->autoExposureActive());

  renderer->setExposureMeterEnabled(true);
  const Image metered = draw(s, 3);
  ASSERT_TRUE(renderer->autoExposureActive());
  // The mean log luminance of the middle 80 % is that of 0.4, within a bin of the histogram.
  EXPECT_NEAR(renderer->autoExposureValue(), std::log2(0.18 / 0.4), 0.15);
  const float expected = 0.4f * std::exp2(renderer->autoExposureValue());
  EXPECT_NEAR(decodeSrgb(metered.at(4, 4)[1]), expected, 0.02f);
  EXPECT_LT(metered.at(4, 4)[1], plain.at(4, 4)[1]);

  renderer->setExposureMeterEnabled(false);
  draw(s, 1);
  EXPECT_FALSE(renderer->autoExposureActive());
}

// --- Background plate ----------------------------------------------------------------------------

// The plate's settings where the kernels read them.
static_assert(offsetof(LightingSettings, backplateMode) == kernels::trace::backplate::mode);
static_assert(offsetof(LightingSettings, backplateFit) == kernels::trace::backplate::fit);
static_assert(offsetof(LightingSettings, backplateFlip) == kernels::trace::backplate::flip);
static_assert(offsetof(LightingSettings, backplateOffsetX) == kernels::trace::backplate::offsetX);
static_assert(offsetof(LightingSettings, backplateOffsetY) == kernels::trace::backplate::offsetY);
static_assert(offsetof(LightingSettings, backplateScale) == kernels::trace::backplate::scale);

// A 48 x 48 plate of three upright bands, red, green and blue (linear 0.5 each), left to right.
constexpr std::uint32_t kPlate = 48;
int bandOf(std::uint32_t x) { return static_cast<int>(x / (kPlate / 3)); }

fs::path writeBandPlate(const std::string& extension) {
  const fs::path path = fs::path(std::getenv("TMPDIR")) / ("bands." + extension);
  testsupport::ByteWriter w;
  if (extension == "pfm") {
    w.bytes("PF\n48 48\n-1.0\n");
    for (std::uint32_t row = 0; row < kPlate; ++row) {
      for (std::uint32_t x = 0; x < kPlate; ++x) {
        for (int c = 0; c < 3; ++c) w.f32(c == bandOf(x) ? 0.5f : 0.0f);
      }
    }
  } else if (extension == "hdr") {
    w.bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 48 +X 48\n");
    for (std::uint32_t row = 0; row < kPlate; ++row) {
      for (std::uint32_t x = 0; x < kPlate; ++x) {
        for (int c = 0; c < 3; ++c) w.u8(c == bandOf(x) ? 128 : 0);  // 128 x 2^(128 - 136) = 0.5
        w.u8(128);
      }
    }
  } else {
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t row = 0; row < kPlate; ++row) {
      for (std::uint32_t x = 0; x < kPlate; ++x) {
        for (int c = 0; c < 3; ++c) rgba.push_back(c == bandOf(x) ? 188 : 0);  // sRGB of 0.5
        rgba.push_back(255);
      }
    }
    platform::EncodeOptions png;
    png.format = platform::ImageFormat::png;
    w.bytes(platform::encodeImage({kPlate, kPlate, platform::PixelLayout::rgba8, rgba.data(), 0}, png));
  }
  platform::writeFileAtomically(path, w.str());
  return path;
}

TEST_F(PostChain, TheBackgroundPlateShowsItsBandsBehindTheScene) {
  LightingSettings s = dark();
  s.backplateMode = 1.0f;
  // The dominant channel of the background above the square, in the left, middle and right bands.
  const auto bands = [&](const Image& image) {
    std::array<int, 3> dominant{};
    const std::uint32_t columns[3] = {8, 32, 56};
    for (int b = 0; b < 3; ++b) {
      const std::uint8_t* p = image.at(columns[b], 8);
      dominant[b] = p[0] >= p[1] && p[0] >= p[2] ? 0 : p[1] >= p[2] ? 1 : 2;
      EXPECT_NEAR(p[dominant[b]], 188, 4) << "band " << b;
      EXPECT_LT(p[(dominant[b] + 1) % 3] + p[(dominant[b] + 2) % 3], 8) << "band " << b;
    }
    return dominant;
  };
  for (const char* extension : {"png", "hdr", "pfm"}) {
    s.backplateId = registerPostImagePath(writeBandPlate(extension).string());
    EXPECT_EQ(bands(draw(s)), (std::array<int, 3>{0, 1, 2})) << extension;
  }
  // Mirrored left to right; then, with the plate mode off, the override colour again.
  s.backplateFlip = 1.0f;
  EXPECT_EQ(bands(draw(s)), (std::array<int, 3>{2, 1, 0}));
  s.backplateMode = 0.0f;
  const std::uint8_t* off = draw(s).at(8, 8);
  EXPECT_EQ(off[0] + off[1] + off[2], 0);
}

}  // namespace

}  // namespace post_chain_test
