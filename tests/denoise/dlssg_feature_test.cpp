// DLSS Frame Generation on our NGX runtime: the checks and texts of creation and evaluation, the matrix
// table with its inverse, and the in-between image of a textured plane moving 4 pixels between two
// frames, judged against the plane where it truly is at the image's time.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "denoise/dlssg_feature.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "gpu/compute_support.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/folders.h"
#include "platform/half_float.h"
#include "renderer/view_projection.h"

namespace dlssg_feature_test {

namespace {

namespace cd = platform::cpu_device;
namespace fs = std::filesystem;

constexpr std::uint32_t kW = 64, kH = 32, kRw = 32, kRh = 16;
constexpr float kShift = 4.0f;  // output pixels the plane moves to the right between the frames

// The plane's texture at output position (x, y): detail at a few pixels, in [0.1, 0.9].
float texel(float x, float y, int c) {
  return 0.5f + 0.2f * std::sin(x * 0.9f + c) + 0.2f * std::cos(x * 0.37f + y * 0.55f + 2.0f * c);
}

// The plane moved by s pixels: pixel (i, j) shows the texture at (i - s, j), RGBA8.
std::vector<std::uint8_t> plane(float s) {
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 4);
  for (std::uint32_t j = 0; j < kH; ++j) {
    for (std::uint32_t i = 0; i < kW; ++i) {
      for (int c = 0; c < 3; ++c) out[(j * kW + i) * 4 + c] = static_cast<std::uint8_t>(std::lround(texel(i - s, j, c) * 255.0f));
      out[(j * kW + i) * 4 + 3] = 255;
    }
  }
  return out;
}

// A near square of kSide output pixels with a texture of its own, moved s pixels to the right from
// (kSquareX, kSquareY) over the still background of the plane's texture, RGBA8.
constexpr std::uint32_t kSquareX = 16, kSquareY = 8, kSide = 16;
bool inSquare(float i, float j, float s) { return i >= kSquareX + s && i < kSquareX + kSide + s && j >= kSquareY && j < kSquareY + kSide; }
std::vector<std::uint8_t> squareOverBackground(float s) {
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 4);
  for (std::uint32_t j = 0; j < kH; ++j) {
    for (std::uint32_t i = 0; i < kW; ++i) {
      for (int c = 0; c < 3; ++c) {
        const float v = inSquare(i, j, s) ? texel(1.7f * (i - s) + 11.0f, 1.3f * j, c + 1) : texel(i, j, c);
        out[(j * kW + i) * 4 + c] = static_cast<std::uint8_t>(std::lround(v * 255.0f));
      }
      out[(j * kW + i) * 4 + 3] = 255;
    }
  }
  return out;
}

// Over the colour channels of the pixels (x, y) that `counts`.
double rms(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
           const std::function<bool(float, float)>& counts = [](float, float) { return true; }) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (k % 4 == 3 || !counts(static_cast<float>(k / 4 % kW), static_cast<float>(k / 4 / kW))) continue;
    sum += (a[k] - b[k]) * (a[k] - b[k]) / (255.0 * 255.0);
    ++n;
  }
  return std::sqrt(sum / n);
}

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

class DlssgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modules = fs::path(platform::userTempFolder()) / "fg-modules";
    fs::create_directories(modules);
    std::ofstream(modules / "nvngx_dlssg.dll")
        << "halvane-ngx-module 1\nfeature frame-generation\nversion 3.7.20.0\nminimum-driver 555.85\nmost-generated-frames 3\n";
    cd::setAdaptersForTesting({cd::rtxAdapter()});
    gpu = std::make_unique<gpu_test::ComputeGpu>();
  }
  void TearDown() override {
    feature.reset();
    gpu.reset();
    shutdownNgx();
    cd::restoreAdapters();
  }
  void up() { ASSERT_TRUE(initNgx(gpu->device.Get(), modules / "data", modules, false).fgAvailable); }
  ComPtr<ID3D12Resource> texture(DXGI_FORMAT f, UINT w, UINT h) {
    return gpu->resource(d3d12::texture2DDesc(f, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS),
                         D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }
  std::string createError(const DlssgCreateDesc& d, ID3D12GraphicsCommandList* list) {
    try {
      feature->create(list, d);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // A new feature of the test's sizes and the values of a first frame (reset) with the identity camera
  // and motion vectors as shares of the render size.
  DlssgFrame newFeatureAndFirstFrame() {
    feature = std::make_unique<DlssgFeature>();
    feature->create(gpu->list.Get(), {kW, kH, 28, kRw, kRh, true});
    DlssgFrame frame;
    frame.viewToClip = frame.worldToClip = frame.previousWorldToClip = kIdentity;
    frame.motionScaleX = kRw;
    frame.motionScaleY = kRh;
    frame.nearPlane = 0.01f;
    frame.farPlane = 5000.0f;
    frame.reset = true;
    return frame;
  }

  fs::path modules;
  std::unique_ptr<gpu_test::ComputeGpu> gpu;
  std::unique_ptr<DlssgFeature> feature = std::make_unique<DlssgFeature>();
};

TEST_F(DlssgTest, CreationChecksInTheirOrder) {
  const DlssgCreateDesc ok{64, 32, 28, 32, 16, true};
  EXPECT_EQ(createError(ok, gpu->list.Get()), "DLSS Frame Generation: NGX runtime not initialized");
  fs::remove(modules / "nvngx_dlssg.dll");
  ASSERT_TRUE(initNgx(gpu->device.Get(), modules / "data", modules, false).ok);
  EXPECT_EQ(createError(ok, gpu->list.Get()).rfind("DLSS Frame Generation unavailable: DLSS Frame Generation needs an NVIDIA RTX 40", 0), 0u);
  shutdownNgx();
  SetUp();
  up();
  struct Case {
    DlssgCreateDesc d;
    bool list;
    const char* error;
  } cases[] = {
      {{63, 32, 28, 32, 16, true}, true, "DLSS Frame Generation: invalid size"},
      {{64, 31, 28, 32, 16, true}, true, "DLSS Frame Generation: invalid size"},
      {{64, 32, 28, 0, 16, true}, true, "DLSS Frame Generation: invalid size"},
      {{64, 32, 28, 32, 0, true}, true, "DLSS Frame Generation: invalid size"},
      {ok, false, "DLSS Frame Generation: invalid size"},
      {{64, 32, 2, 32, 16, true}, true,
       "DLSS Frame Generation: NGX_D3D12_CREATE_DLSSG failed: NVSDK_NGX_Result_FAIL_UnsupportedInputFormat (0xbad00008)"},
      {ok, true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(createError(c.d, c.list ? gpu->list.Get() : nullptr), c.error) << c.d.width << "x" << c.d.height;
    EXPECT_EQ(feature->isCreated(), *c.error == '\0');
  }
  EXPECT_EQ(feature->description().internalWidth, 32u);

  // A failed creation leaves nothing to evaluate.
  EXPECT_NE(createError({63, 32, 28, 32, 16, true}, gpu->list.Get()), "");
  DlssgFrame frame;
  frame.viewToClip = frame.worldToClip = frame.previousWorldToClip = kIdentity;
  try {
    feature->evaluate(gpu->list.Get(), {}, frame);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "DLSS Frame Generation: evaluate before create");
  }
}

TEST_F(DlssgTest, EvaluationChecks) {
  up();
  feature->create(gpu->list.Get(), {kW, kH, 28, kRw, kRh, true});
  ComPtr<ID3D12Resource> image = texture(DXGI_FORMAT_R8G8B8A8_UNORM, kW, kH), out = texture(DXGI_FORMAT_R8G8B8A8_UNORM, kW, kH);
  ComPtr<ID3D12Resource> depth = texture(DXGI_FORMAT_R32_FLOAT, kRw, kRh), motion = texture(DXGI_FORMAT_R16G16_FLOAT, kRw, kRh);
  const DlssgResources all{image.Get(), depth.Get(), motion.Get(), out.Get()};
  DlssgFrame frame;
  frame.viewToClip = frame.worldToClip = frame.previousWorldToClip = kIdentity;
  const auto error = [&](const DlssgResources& r, const DlssgFrame& f) -> std::string {
    try {
      feature->evaluate(gpu->list.Get(), r, f);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  DlssgResources noDepth = all;
  noDepth.depth = nullptr;
  EXPECT_EQ(error(noDepth, frame), "DLSS Frame Generation: missing backbuffer / depth / motion / output");
  DlssgFrame noMatrix = frame;
  noMatrix.previousWorldToClip = nullptr;
  EXPECT_EQ(error(all, noMatrix), "DLSS Frame Generation: missing matrices");
  // A render size of 0 x 0 is the feature's internal size; one beyond it is refused by the runtime.
  EXPECT_EQ(error(all, frame), "");
  DlssgFrame larger = frame;
  larger.renderWidth = kRw + 8;
  larger.renderHeight = kRh;
  EXPECT_EQ(error(all, larger),
            "DLSS Frame Generation: NGX_D3D12_EVALUATE_DLSSG failed: NVSDK_NGX_Result_FAIL_InvalidParameter (0xbad00005)");
  gpu->submitAndWait();
}

TEST(DlssgMatrices, EqualWorldToClipGivesIdentityAndTheInverseIsGeneral) {
  const ViewProjection vp = viewProjectionMatrices({1.0f, -3.0f, 2.0f}, {0.6f, 0.8f, 0.0f}, {0.0f, 0.0f, 1.0f}, 0.7f, 1.8f);
  float worldToClip[16];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      worldToClip[r * 4 + c] = 0.0f;
      for (int k = 0; k < 4; ++k) worldToClip[r * 4 + c] += vp.view[r * 4 + k] * vp.projection[k * 4 + c];
    }
  }
  const DlssgMatrices m = dlssgMatrices(vp.projection.data(), worldToClip, worldToClip);
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(m.clipToPreviousClip[i], kIdentity[i], 1e-4f) << i;
    EXPECT_NEAR(m.previousClipToClip[i], kIdentity[i], 1e-4f) << i;
    EXPECT_EQ(m.clipToLensClip[i], kIdentity[i]);
    EXPECT_EQ(m.cameraViewToClip[i], vp.projection[i]);
  }
  // The projection times its inverse, and a general matrix (no zero pattern) times its inverse.
  const float general[16] = {2, 1, 0.5f, 3, -1, 4, 2, 0.25f, 0.5f, -2, 5, 1, 1, 0, -1, 2};
  for (const float* a : {static_cast<const float*>(vp.projection.data()), general}) {
    float inverse[16];
    invert4x4(a, inverse);
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k) sum += a[r * 4 + k] * inverse[k * 4 + c];
        EXPECT_NEAR(sum, kIdentity[r * 4 + c], 1e-5f);
      }
    }
  }
}

TEST_F(DlssgTest, TheInBetweenImageOfAMovingPlaneIsNearerItsTruePlaceThanEitherNeighbour) {
  up();
  ComPtr<ID3D12Resource> image = texture(DXGI_FORMAT_R8G8B8A8_UNORM, kW, kH), out = texture(DXGI_FORMAT_R8G8B8A8_UNORM, kW, kH);
  ComPtr<ID3D12Resource> depth = texture(DXGI_FORMAT_R32_FLOAT, kRw, kRh), motion = texture(DXGI_FORMAT_R16G16_FLOAT, kRw, kRh);
  const std::vector<float> z(std::size_t{kRw} * kRh, 0.5f);
  gpu->uploadTexture(depth.Get(), z.data(), 4);
  // The plane's motion: last frame each surface lay kShift output pixels to the left, as a share of the
  // render width.
  std::vector<std::uint16_t> m(std::size_t{kRw} * kRh * 2, platform::floatToHalf(0.0f));
  for (std::size_t k = 0; k < m.size(); k += 2) m[k] = platform::floatToHalf(-kShift / kW);
  gpu->uploadTexture(motion.Get(), m.data(), 4);
  const std::vector<std::uint8_t> before = plane(0.0f), now = plane(kShift);

  struct Case {
    std::uint32_t count, index;
    bool reset;
  } cases[] = {{1, 1, false}, {3, 1, false}, {3, 3, false}, {1, 1, true}};
  for (const Case& c : cases) {
    DlssgFrame frame = newFeatureAndFirstFrame();
    const DlssgResources r{image.Get(), depth.Get(), motion.Get(), out.Get()};
    gpu->uploadTexture(image.Get(), before.data(), 4);
    feature->evaluate(gpu->list.Get(), r, frame);
    gpu->submitAndWait();
    gpu->uploadTexture(image.Get(), now.data(), 4);
    frame.reset = c.reset;
    frame.multiFrameCount = c.count;
    frame.multiFrameIndex = c.index;
    feature->evaluate(gpu->list.Get(), r, frame);
    gpu->submitAndWait();
    const std::vector<std::uint8_t> made = gpu->readTexture(out.Get(), 4);
    if (c.reset) {
      EXPECT_EQ(rms(made, now), 0.0);
      continue;
    }
    const std::vector<std::uint8_t> truth = plane(kShift * c.index / (c.count + 1));
    const double error = rms(made, truth);
    EXPECT_LE(error, 0.5 * rms(before, truth)) << c.count << " " << c.index;
    EXPECT_LE(error, 0.5 * rms(now, truth)) << c.count << " " << c.index;
  }
}

// The square moves kShift * 2 pixels in front of the still background: the in-between image shows it at
// its place at the image's time, covering the background there, and the background where it was. Only
// the background that the square covers now but not at that time (not in the image now) is left out.
TEST_F(DlssgTest, ANearSquareMovingOverTheBackgroundCoversItAtItsInBetweenPlace) {
  up();
  constexpr float kMove = 2 * kShift;
  ComPtr<ID3D12Resource> image = texture(DXGI_FORMAT_R8G8B8A8_UNORM, kW, kH), out = texture(DXGI_FORMAT_R8G8B8A8_UNORM, kW, kH);
  ComPtr<ID3D12Resource> depth = texture(DXGI_FORMAT_R32_FLOAT, kRw, kRh), motion = texture(DXGI_FORMAT_R16G16_FLOAT, kRw, kRh);
  // Depth and motion of the render texels (2 x 2 output pixels each) with the square moved s pixels.
  const auto upload = [&](float s) {
    std::vector<float> z(std::size_t{kRw} * kRh);
    std::vector<std::uint16_t> m(z.size() * 2, platform::floatToHalf(0.0f));
    for (std::uint32_t j = 0; j < kRh; ++j) {
      for (std::uint32_t i = 0; i < kRw; ++i) {
        const bool square = inSquare(2.0f * i + 1.0f, 2.0f * j + 1.0f, s);
        z[j * kRw + i] = square ? 0.3f : 0.6f;
        if (square) m[(j * kRw + i) * 2] = platform::floatToHalf(-s / kW);
      }
    }
    gpu->uploadTexture(depth.Get(), z.data(), 4);
    gpu->uploadTexture(motion.Get(), m.data(), 4);
  };
  const std::vector<std::uint8_t> before = squareOverBackground(0.0f), now = squareOverBackground(kMove);
  struct Case {
    std::uint32_t count, index;
  } cases[] = {{1, 1}, {3, 1}, {3, 3}};
  for (const Case& c : cases) {
    DlssgFrame frame = newFeatureAndFirstFrame();
    const DlssgResources r{image.Get(), depth.Get(), motion.Get(), out.Get()};
    upload(0.0f);
    gpu->uploadTexture(image.Get(), before.data(), 4);
    feature->evaluate(gpu->list.Get(), r, frame);
    gpu->submitAndWait();
    upload(kMove);
    gpu->uploadTexture(image.Get(), now.data(), 4);
    frame.reset = false;
    frame.multiFrameCount = c.count;
    frame.multiFrameIndex = c.index;
    feature->evaluate(gpu->list.Get(), r, frame);
    gpu->submitAndWait();
    const std::vector<std::uint8_t> made = gpu->readTexture(out.Get(), 4);
    const float s = kMove * c.index / (c.count + 1);
    const std::vector<std::uint8_t> truth = squareOverBackground(s);
    const auto shown = [&](float x, float y) { return !inSquare(x, y, kMove) || inSquare(x, y, s); };
    const double error = rms(made, truth, shown);
    EXPECT_LE(error, 0.25 * rms(before, truth, shown)) << c.count << " " << c.index;
    EXPECT_LE(error, 0.25 * rms(now, truth, shown)) << c.count << " " << c.index;
  }
}

}  // namespace

}  // namespace dlssg_feature_test
