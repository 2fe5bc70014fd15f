// The temporal upscaler library on the CPU device: a frame traced at 45 x 25 brought up to 64 x 36,
// checked by statistics against the scene rendered at the output size, with float images and with the
// half-float colour and output the frame hands it (which the upscaler works through eight pixels at a
// time where the processor allows).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "compute_support.h"
#include "platform/cpu_features.h"
#include "platform/half_float.h"
#include "platform/vendor/fsr3/fsr3.h"

namespace temporal_upscaler_test {

namespace {



constexpr std::uint32_t kRenderW = 45, kRenderH = 25, kDisplayW = 64, kDisplayH = 36;
constexpr float kNear = 0.1f;

struct Sample {
  float r = 0, g = 0, b = 0;
  float depth = 10.0f;            // view depth
  float motionX = 0, motionY = 0;  // display pixels: previous position minus position now
  float reactive = 0;              // the reactive mask (read where the upscaler has one)
};
// The scene at a position in display pixels.
using Scene = std::function<Sample(float x, float y)>;

// A grating finer than the render size resolves but coarser than the output's pixels.
Sample grating(float x, float y) {
  const float v = 0.5f + 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * x / 2.6f) +
                  0.15f * std::sin(2.0f * std::numbers::pi_v<float> * y / 3.1f);
  return {v, 0.8f * v + 0.1f, 0.6f * v + 0.2f};
}

struct Upscaler : gpu_test::ComputeGpu {
  std::vector<std::uint8_t> scratch;
  std::unique_ptr<FfxFsr3UpscalerContext> context = std::make_unique<FfxFsr3UpscalerContext>();
  ComPtr<ID3D12Resource> colour, depth, motion, output, dilatedDepth, dilatedMotion, previousDepth;
  ComPtr<ID3D12Resource> reactive;  // R8 at the render size, handed to the library when made (useReactiveMask)
  std::int32_t index = 0;
  std::uint32_t renderW, renderH;
  bool halves;  // colour and output RGBA16F, as the frame has them; else RGBA32F

  explicit Upscaler(std::uint32_t width = kRenderW, std::uint32_t height = kRenderH, bool halfImages = false)
      : renderW(width), renderH(height), halves(halfImages) {
    scratch.resize(ffxGetScratchMemorySizeDX12(1));
    FfxFsr3UpscalerContextDescription d;
    d.flags = FFX_FSR3UPSCALER_ENABLE_HIGH_DYNAMIC_RANGE | FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED |
              FFX_FSR3UPSCALER_ENABLE_DEPTH_INFINITE | FFX_FSR3UPSCALER_ENABLE_AUTO_EXPOSURE;
    d.maxRenderSize = {renderW, renderH};
    d.maxUpscaleSize = {kDisplayW, kDisplayH};
    EXPECT_EQ(ffxGetInterfaceDX12(&d.backendInterface, device.Get(), scratch.data(), scratch.size(), 1), FFX_OK);
    EXPECT_EQ(ffxFsr3UpscalerContextCreate(context.get(), &d), FFX_OK);
    FfxFsr3UpscalerSharedResourceDescriptions shared;
    EXPECT_EQ(ffxFsr3UpscalerGetSharedResourceDescriptions(context.get(), &shared), FFX_OK);
    dilatedDepth = texture(DXGI_FORMAT_R32_FLOAT, shared.dilatedDepth.resourceDescription);
    dilatedMotion = texture(DXGI_FORMAT_R16G16_FLOAT, shared.dilatedMotionVectors.resourceDescription);
    previousDepth = texture(DXGI_FORMAT_R32_FLOAT, shared.reconstructedPrevNearestDepth.resourceDescription);
    const DXGI_FORMAT imageFormat = halves ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_R32G32B32A32_FLOAT;
    colour = texture(imageFormat, {FFX_SURFACE_FORMAT_UNKNOWN, renderW, renderH});
    depth = texture(DXGI_FORMAT_R32_FLOAT, {FFX_SURFACE_FORMAT_UNKNOWN, renderW, renderH});
    motion = texture(DXGI_FORMAT_R16G16_FLOAT, {FFX_SURFACE_FORMAT_UNKNOWN, renderW, renderH});
    output = texture(imageFormat, {FFX_SURFACE_FORMAT_UNKNOWN, kDisplayW, kDisplayH});
  }
  ~Upscaler() { ffxFsr3UpscalerContextDestroy(context.get()); }

  void useReactiveMask() { reactive = texture(DXGI_FORMAT_R8_UNORM, {FFX_SURFACE_FORMAT_UNKNOWN, renderW, renderH}); }

  ComPtr<ID3D12Resource> texture(DXGI_FORMAT format, const FfxResourceDescription& d) {
    return resource(d3d12::texture2DDesc(format, d.width, d.height, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS),
                    D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }

  // One frame: the scene traced at the render size with the frame's jitter, then upscaled.
  std::vector<float> frame(const Scene& scene, bool reset = false) {
    const std::int32_t phases = ffxFsr3UpscalerGetJitterPhaseCount(renderW, kDisplayW);
    float jx = 0, jy = 0;
    EXPECT_EQ(ffxFsr3UpscalerGetJitterOffset(&jx, &jy, index++ % phases, phases), FFX_OK);
    std::vector<float> c(renderW * renderH * 4), z(renderW * renderH);
    std::vector<std::uint16_t> m(renderW * renderH * 2);
    std::vector<std::uint8_t> mask(renderW * renderH);
    const float sx = static_cast<float>(kDisplayW) / renderW, sy = static_cast<float>(kDisplayH) / renderH;
    for (std::uint32_t j = 0; j < renderH; ++j) {
      for (std::uint32_t i = 0; i < renderW; ++i) {
        const Sample s = scene((i + 0.5f - jx) * sx, (j + 0.5f - jy) * sy);
        const std::size_t p = j * renderW + i;
        c[p * 4] = s.r, c[p * 4 + 1] = s.g, c[p * 4 + 2] = s.b, c[p * 4 + 3] = 1;
        z[p] = kNear / s.depth;  // inverted infinite depth
        // screen fractions
        m[p * 2] = platform::floatToHalf(s.motionX / kDisplayW), m[p * 2 + 1] = platform::floatToHalf(s.motionY / kDisplayH);
        mask[p] = static_cast<std::uint8_t>(std::lround(std::clamp(s.reactive, 0.0f, 1.0f) * 255.0f));
      }
    }
    if (halves) {
      std::vector<std::uint16_t> h(c.size());
      for (std::size_t i = 0; i < c.size(); ++i) h[i] = platform::floatToHalf(c[i]);
      uploadTexture(colour.Get(), h.data(), 8);
    } else {
      uploadTexture(colour.Get(), c.data(), 16);
    }
    uploadTexture(depth.Get(), z.data(), 4);
    uploadTexture(motion.Get(), m.data(), 4);
    if (reactive) uploadTexture(reactive.Get(), mask.data(), 1);
    FfxFsr3UpscalerDispatchDescription d;
    d.commandList = ffxGetCommandListDX12(list.Get());
    d.color = ffxGetResourceDX12(colour.Get(), {}, L"FSR_Color", FFX_RESOURCE_STATE_COMPUTE_READ);
    d.depth = ffxGetResourceDX12(depth.Get(), {}, L"FSR_Depth", FFX_RESOURCE_STATE_COMPUTE_READ);
    d.motionVectors = ffxGetResourceDX12(motion.Get(), {}, L"FSR_MotionVectors", FFX_RESOURCE_STATE_COMPUTE_READ);
    if (reactive) d.reactive = ffxGetResourceDX12(reactive.Get(), {}, L"FSR_Reactive", FFX_RESOURCE_STATE_COMPUTE_READ);
    d.output = ffxGetResourceDX12(output.Get(), {}, L"FSR_Output", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.dilatedDepth = ffxGetResourceDX12(dilatedDepth.Get(), {}, L"FSR_DilatedDepth", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.dilatedMotionVectors = ffxGetResourceDX12(dilatedMotion.Get(), {}, L"FSR_DilatedMotionVectors", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.reconstructedPrevNearestDepth =
        ffxGetResourceDX12(previousDepth.Get(), {}, L"FSR_ReconstructedPrevNearestDepth", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.jitterOffset = {jx, jy};
    d.motionVectorScale = {static_cast<float>(renderW), static_cast<float>(renderH)};
    d.renderSize = {renderW, renderH};
    d.upscaleSize = {kDisplayW, kDisplayH};
    d.frameTimeDelta = 16.7f;
    d.preExposure = 1.0f;
    d.reset = reset;
    d.cameraNear = 3.4e38f;  // inverted: the far plane's value comes first
    d.cameraFar = kNear;
    d.cameraFovAngleVertical = 1.0f;
    EXPECT_EQ(ffxFsr3UpscalerContextDispatch(context.get(), &d), FFX_OK);
    std::vector<float> out(kDisplayW * kDisplayH * 4);
    const std::vector<std::uint8_t> bytes = readTexture(output.Get(), halves ? 8 : 16);
    if (halves) {
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint16_t h = 0;
        std::memcpy(&h, bytes.data() + 2 * i, 2);
        out[i] = platform::halfToFloat(h);
      }
    } else {
      std::memcpy(out.data(), bytes.data(), out.size() * 4);
    }
    return out;
  }
};

// The scene at the output size: the mean over each pixel's area (8 x 8 points).
std::vector<float> reference(const Scene& scene) {
  std::vector<float> out(kDisplayW * kDisplayH * 4);
  for (std::uint32_t y = 0; y < kDisplayH; ++y) {
    for (std::uint32_t x = 0; x < kDisplayW; ++x) {
      float sum[3] = {};
      for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i) {
          const Sample s = scene(x + (i + 0.5f) / 8, y + (j + 0.5f) / 8);
          sum[0] += s.r, sum[1] += s.g, sum[2] += s.b;
        }
      }
      for (int c = 0; c < 3; ++c) out[(y * kDisplayW + x) * 4 + c] = sum[c] / 64;
      out[(y * kDisplayW + x) * 4 + 3] = 1;
    }
  }
  return out;
}

// The scene traced at the render size without jitter and brought to the output size bilinearly.
std::vector<float> bilinear(const Scene& scene) {
  const float sx = static_cast<float>(kDisplayW) / kRenderW, sy = static_cast<float>(kDisplayH) / kRenderH;
  const auto at = [&](int i, int j) {
    i = std::clamp(i, 0, static_cast<int>(kRenderW) - 1), j = std::clamp(j, 0, static_cast<int>(kRenderH) - 1);
    return scene((i + 0.5f) * sx, (j + 0.5f) * sy);
  };
  std::vector<float> out(kDisplayW * kDisplayH * 4);
  for (std::uint32_t y = 0; y < kDisplayH; ++y) {
    for (std::uint32_t x = 0; x < kDisplayW; ++x) {
      const float rx = (x + 0.5f) / sx - 0.5f, ry = (y + 0.5f) / sy - 0.5f;
      const int i = static_cast<int>(std::floor(rx)), j = static_cast<int>(std::floor(ry));
      const float tx = rx - i, ty = ry - j;
      const Sample a = at(i, j), b = at(i + 1, j), c = at(i, j + 1), d = at(i + 1, j + 1);
      const auto mix = [&](float Sample::*ch) {
        return (a.*ch * (1 - tx) + b.*ch * tx) * (1 - ty) + (c.*ch * (1 - tx) + d.*ch * tx) * ty;
      };
      float* o = &out[(y * kDisplayW + x) * 4];
      o[0] = mix(&Sample::r), o[1] = mix(&Sample::g), o[2] = mix(&Sample::b), o[3] = 1;
    }
  }
  return out;
}

double rmsError(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 != 3) sum += (a[i] - b[i]) * (a[i] - b[i]);
  }
  return std::sqrt(sum / (a.size() / 4 * 3));
}

double mean(const std::vector<float>& a) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 != 3) sum += a[i];
  }
  return sum / (a.size() / 4 * 3);
}

// The upscaled frame's error against the scene at the output size is at most `ratio` times the bilinear
// upscale's, and its mean is the scene's within 1 %.
void expectCloserThanBilinear(const std::vector<float>& out, const Scene& scene, double ratio) {
  const std::vector<float> truth = reference(scene);
  const double ours = rmsError(out, truth), plain = rmsError(bilinear(scene), truth);
  EXPECT_LE(ours, ratio * plain) << ours << " against bilinear " << plain;
  EXPECT_NEAR(mean(out), mean(truth), 0.01 * mean(truth));
}

// The images' formats: floats, and the frame's half floats.
class TemporalUpscalerImages : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Formats, TemporalUpscalerImages, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Halves" : "Floats"; });

TEST_P(TemporalUpscalerImages, StillGratingResolvesAfterOneJitterCycleAndKeepsTheMean) {
  Upscaler up(kRenderW, kRenderH, GetParam());
  const std::int32_t phases = ffxFsr3UpscalerGetJitterPhaseCount(kRenderW, kDisplayW);
  std::vector<float> out;
  for (std::int32_t i = 0; i < phases; ++i) out = up.frame(grating, i == 0);
  expectCloserThanBilinear(out, grating, 0.5);
}

// A pan of the grating at a speed of 0.9 x 0.35 display pixels a frame, with its true motion.
Scene pannedGrating(int frame) {
  const float vx = 0.9f, vy = 0.35f;
  return [=](float x, float y) {
    Sample s = grating(x - vx * static_cast<float>(frame), y - vy * static_cast<float>(frame));
    s.motionX = -vx, s.motionY = -vy;
    return s;
  };
}

// A trace far below the display size (the smallest scales a busy machine needs) still fills every
// output pixel: on the first frame without history and on the moving frames after it, each pixel
// lies between the scene's darkest and brightest values and the frame keeps the scene's mean.
TEST_P(TemporalUpscalerImages, TraceFarBelowTheDisplayLeavesNoPixelUnfilled) {
  // A smooth ramp: 0.2 at the left edge to 0.8 at the right.
  const auto ramp = [](float shift) {
    return [shift](float x, float y) {
      const float v = 0.2f + 0.6f * std::clamp((x + shift) / kDisplayW, 0.0f, 1.0f);
      Sample s{v, v, 0.5f + 0.1f * std::sin(y), 10.0f};
      s.motionX = shift == 0.0f ? 0.0f : 3.0f;
      return s;
    };
  };
  struct Case {
    std::uint32_t width, height;
  };
  for (const Case& c : {Case{4, 3}, Case{6, 4}, Case{11, 6}, Case{23, 13}}) {
    Upscaler up(c.width, c.height, GetParam());
    for (int f = 0; f < 3; ++f) {
      const Scene scene = ramp(3.0f * f);
      const std::vector<float> out = up.frame(scene, f == 0);
      float lowest = 1e9f, highest = -1e9f;
      for (std::size_t i = 0; i < out.size(); i += 4) {
        lowest = std::min(lowest, out[i]);
        highest = std::max(highest, out[i]);
      }
      EXPECT_GE(lowest, 0.19f) << c.width << "x" << c.height << " frame " << f;
      EXPECT_LE(highest, 0.81f) << c.width << "x" << c.height << " frame " << f;
      EXPECT_NEAR(mean(out), mean(reference(scene)), 0.03) << c.width << "x" << c.height << " frame " << f;
    }
  }
}

// Sharp edges seen far below the display size and moving: the history's resampling overshoots at
// an edge, and the overshoot must not grow frame by frame into a black pixel: every channel stays
// above a quarter of the darkest sample's.
TEST_P(TemporalUpscalerImages, SharpEdgesFarBelowTheDisplayNeverGoBlack) {
  // Dark and light stripes 6 display pixels wide moving 1.7 pixels a frame (tinted so that every
  // channel matters).
  const auto stripes = [](int f) {
    return [f](float x, float) {
      const bool light = std::fmod(x + 1.7f * f + 1000.0f, 12.0f) < 6.0f;
      Sample s = light ? Sample{0.9f, 0.8f, 0.7f, 10.0f} : Sample{0.06f, 0.05f, 0.04f, 10.0f};
      s.motionX = f == 0 ? 0.0f : 1.7f;
      return s;
    };
  };
  for (const std::uint32_t width : {8u, 16u}) {
    Upscaler up(width, width * kRenderH / kRenderW + 1, GetParam());
    for (int f = 0; f < 12; ++f) {
      const std::vector<float> out = up.frame(stripes(f), f == 0);
      float lowest = 1e9f;
      for (std::size_t i = 0; i < out.size(); i += 4) lowest = std::min({lowest, out[i], out[i + 1], out[i + 2]});
      EXPECT_GE(lowest, 0.01f) << width << " wide, frame " << f;
    }
  }
}

TEST_P(TemporalUpscalerImages, PanWithTrueMotionStaysSharp) {
  Upscaler up(kRenderW, kRenderH, GetParam());
  std::vector<float> out;
  for (int f = 0; f < 40; ++f) out = up.frame(pannedGrating(f), f == 0);
  expectCloserThanBilinear(out, pannedGrating(39), 0.7);
}

// The half-float images give the float images' frames but for the rounding of halves, in every pixel:
// whole tiles (worked eight pixels at a time where the processor allows) and the partial tiles of the
// last rows alike, through a pan whose history is resampled every frame.
TEST(TemporalUpscaler, HalfFloatImagesGiveTheFloatImagesFrames) {
  Upscaler floats(kRenderW, kRenderH, false), halves(kRenderW, kRenderH, true);
  std::vector<float> a, b;
  for (int f = 0; f < 12; ++f) {
    a = floats.frame(pannedGrating(f), f == 0);
    b = halves.frame(pannedGrating(f), f == 0);
  }
  double worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  EXPECT_LT(worst, 4e-3);
  EXPECT_LT(rmsError(a, b), 1e-3);
}

// The frames of a busy scene hashed, against the hashes of the same frames recorded when the
// accumulate pass was last changed on purpose: a rework of the pass that should change nothing (its
// steps split, its loops fused) must give the same bits. A pan of the grating behind a nearer square
// moving the other way (disocclusions), a reactive strip, a speck of infinite and of negative colour;
// whole tiles (eight pixels at a time where the processor allows) and the partial tiles of the last
// rows, a trace near the display size and one far below it.
std::uint64_t fnv1a(const std::vector<float>& values, std::uint64_t hash) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
  for (std::size_t i = 0; i < values.size() * sizeof(float); ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

Scene busyScene(int f) {
  return [f](float x, float y) {
    Sample s = pannedGrating(f)(x, y);
    const float left = 40.0f - 5.0f * f;
    if (x >= left && x < left + 12 && y >= 8 && y < 22) s = {0.9f, 0.4f, 0.2f, 3.0f, 5.0f, -0.5f};
    if (y >= 28 && y < 31) s.reactive = 0.25f + 0.02f * x;
    if (f == 2 && x >= 20 && x < 22 && y >= 4 && y < 6) s.r = std::numeric_limits<float>::infinity();
    if (f == 3 && x >= 30 && x < 32 && y >= 14 && y < 16) s.g = -2.0f;
    return s;
  };
}

TEST(TemporalUpscaler, FramesOfABusySceneKeepTheirHashes) {
  const bool lanes = platform::processorHasAvx2Fma() && platform::processorHasF16c();
  struct Case {
    bool halves;
    std::uint32_t width, height;
    std::uint64_t withLanes, withoutLanes;  // the hash where the processor has the eight-pixel steps, and where not
  };
  for (const Case& c : {Case{true, kRenderW, kRenderH, 0xb031534cdd1f37faull, 0xc5c49c64c33326f9ull},
                        Case{false, kRenderW, kRenderH, 0xb970dfc535d34f5cull, 0xb970dfc535d34f5cull},
                        Case{true, 13, 7, 0x5ba2c1b573383f3bull, 0x6c09231c46f3e030ull},
                        Case{true, kDisplayW, kDisplayH, 0x043d694819855e98ull, 0x3dfaebfab38867f8ull}}) {
    Upscaler up(c.width, c.height, c.halves);
    up.useReactiveMask();
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (int f = 0; f < 6; ++f) hash = fnv1a(up.frame(busyScene(f), f == 0), hash);
    EXPECT_EQ(hash, c.halves && lanes ? c.withLanes : c.withoutLanes)
        << std::hex << hash << std::dec << (c.halves ? " halves " : " floats ") << c.width << "x" << c.height;
  }
}

TEST_P(TemporalUpscalerImages, UncoveredBackgroundShowsNoGhost) {
  Upscaler up(kRenderW, kRenderH, GetParam());
  // A white square in front moves right by 6 display pixels a frame over a still wall of black and
  // white stripes: white lies inside every neighbourhood's colour box, so only the depth can tell that
  // the history of the strip it uncovers is stale.
  const auto scene = [](int f) {
    return [f](float x, float y) {
      const float left = 4.0f + 6.0f * f;
      if (x >= left && x < left + 14 && y >= 10 && y < 26) return Sample{1.0f, 1.0f, 1.0f, 2.0f, -6.0f, 0.0f};
      const float v = std::fmod(x, 4.0f) < 2.0f ? 0.0f : 1.0f;
      return Sample{v, v, v, 10.0f, 0.0f, 0.0f};
    };
  };
  std::vector<float> out;
  for (int f = 0; f < 7; ++f) out = up.frame(scene(f), f == 0);
  // The strip the square left in its last move, away from its edges: the wall's mean, not white.
  const float left = 4.0f + 6.0f * 6;
  double sum = 0;
  int count = 0;
  for (std::uint32_t y = 12; y < 24; ++y) {
    for (auto x = static_cast<std::uint32_t>(left - 5); x < static_cast<std::uint32_t>(left - 1); ++x, ++count) sum += out[(y * kDisplayW + x) * 4];
  }
  EXPECT_NEAR(sum / count, 0.5, 0.15);
}

}  // namespace

namespace {

TEST(TemporalUpscaler, JitterIsHaltonTwoThreeOverPhasesGrowingWithTheSquareOfTheScale) {
  EXPECT_EQ(ffxFsr3UpscalerGetJitterPhaseCount(1360, 1920), 16);  // 8 x 1.41^2 = 15.9
  EXPECT_EQ(ffxFsr3UpscalerGetJitterPhaseCount(960, 1920), 32);
  EXPECT_EQ(ffxFsr3UpscalerGetJitterPhaseCount(1920, 1920), 8);
  struct Case {
    std::int32_t index;
    float x, y;
  };
  for (const Case& c : {Case{0, 0.0f, 1.0f / 3 - 0.5f}, Case{1, 0.25f - 0.5f, 2.0f / 3 - 0.5f}, Case{2, 0.75f - 0.5f, 1.0f / 9 - 0.5f},
                        Case{16, 0.0f, 1.0f / 3 - 0.5f}}) {
    float x = 9, y = 9;
    ASSERT_EQ(ffxFsr3UpscalerGetJitterOffset(&x, &y, c.index, 16), FFX_OK);
    EXPECT_FLOAT_EQ(x, c.x) << c.index;
    EXPECT_FLOAT_EQ(y, c.y) << c.index;
  }
  float x = 0, y = 0;
  EXPECT_EQ(ffxFsr3UpscalerGetJitterOffset(&x, &y, 0, 0), FFX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ffxFsr3UpscalerGetJitterOffset(nullptr, &y, 0, 16), FFX_ERROR_INVALID_POINTER);
}

TEST(TemporalUpscaler, CreationRefusalsLeaveTheBlockEmptyAndDestroyClearsIt) {
  gpu_test::Gpu gpu;
  std::vector<std::uint8_t> scratch(ffxGetScratchMemorySizeDX12(1));
  auto context = std::make_unique<FfxFsr3UpscalerContext>();
  std::memset(context.get(), 0, sizeof(*context));
  FfxFsr3UpscalerContextDescription d;
  d.maxRenderSize = {kRenderW, kRenderH};
  d.maxUpscaleSize = {kDisplayW, kDisplayH};
  EXPECT_EQ(ffxFsr3UpscalerContextCreate(context.get(), &d), FFX_ERROR_INCOMPLETE_INTERFACE);
  EXPECT_EQ(ffxGetInterfaceDX12(&d.backendInterface, gpu.device.Get(), scratch.data(), scratch.size() - 1, 1), FFX_ERROR_INVALID_SIZE);
  ASSERT_EQ(ffxGetInterfaceDX12(&d.backendInterface, gpu.device.Get(), scratch.data(), scratch.size(), 1), FFX_OK);
  d.maxRenderSize = {0, kRenderH};
  EXPECT_EQ(ffxFsr3UpscalerContextCreate(context.get(), &d), FFX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ffxFsr3UpscalerContextDestroy(context.get()), FFX_ERROR_INVALID_POINTER);  // nothing lives there
  d.maxRenderSize = {kRenderW, kRenderH};
  ASSERT_EQ(ffxFsr3UpscalerContextCreate(context.get(), &d), FFX_OK);
  FfxEffectMemoryUsage usage;
  ASSERT_EQ(ffxFsr3UpscalerContextGetGpuMemoryUsage(context.get(), &usage), FFX_OK);
  // Two colour histories (RGBA32F) at the display size and two depth histories at the render size.
  EXPECT_GE(usage.totalUsageInBytes, 2u * (kDisplayW * kDisplayH * 16 + kRenderW * kRenderH * 4));
  EXPECT_EQ(ffxFsr3UpscalerContextDestroy(context.get()), FFX_OK);
  const auto* words = context->data;
  EXPECT_TRUE(std::all_of(words, words + FFX_FSR3UPSCALER_CONTEXT_SIZE, [](std::uint32_t w) { return w == 0; }));
}

TEST(TemporalUpscaler, DispatchRefusesARenderSizeBeyondTheMaximum) {
  Upscaler up;
  FfxFsr3UpscalerDispatchDescription d;
  d.commandList = ffxGetCommandListDX12(up.list.Get());
  d.color.resource = up.colour.Get();
  d.depth.resource = up.depth.Get();
  d.motionVectors.resource = up.motion.Get();
  d.output.resource = up.output.Get();
  d.dilatedDepth.resource = up.dilatedDepth.Get();
  d.dilatedMotionVectors.resource = up.dilatedMotion.Get();
  d.reconstructedPrevNearestDepth.resource = up.previousDepth.Get();
  d.upscaleSize = {kDisplayW, kDisplayH};
  d.renderSize = {kRenderW + 1, kRenderH};
  EXPECT_EQ(ffxFsr3UpscalerContextDispatch(up.context.get(), &d), FFX_ERROR_OUT_OF_RANGE);
  d.renderSize = {kRenderW, kRenderH};
  d.output.resource = nullptr;
  EXPECT_EQ(ffxFsr3UpscalerContextDispatch(up.context.get(), &d), FFX_ERROR_INVALID_POINTER);
}

}  // namespace

}  // namespace temporal_upscaler_test
