// The path tracer's inputs for the viewport denoiser and "ray-nrd-compose": with the denoiser in
// bypass, the composed pixel is the plain trace's sample (same seed) up to half-float rounding, on
// diffuse, metal and glass; and what the inputs say about each pixel's surface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "denoise/nrd_denoiser.h"
#include "kernels/bindings.h"
#include "platform/half_float.h"
#include "renderer/view_projection.h"
#include "trace_rig.h"

namespace nrd_inputs_test {

using namespace trace_test;

namespace {

constexpr std::uint32_t kMetal = 1u << 29, kGlass = 1u << 28;
constexpr std::uint32_t kSize = 32;

// Diffuse, metal and glass spheres on a diffuse floor under a blue-white sky.
void materialScene(Rig& rig) {
  rig.meshes = {sphere(-1.1f, 0, 0, 1, colourWord(0.7f, 0.5f, 0.3f), 0, 12, 24),
                sphere(1.1f, 0, 0, 1, colourWord(0.9f, 0.7f, 0.3f), kMetal | 1u, 12, 24),
                sphere(0, -1.2f, -0.4f, 0.6f, 0xffffffffu, kGlass | 1u, 12, 24),
                quad({-6, -6, -1}, {12, 0, 0}, {0, 12, 0}, colourWord(0.5f, 0.5f, 0.5f))};
  rig.layers = defaultLayer();
  std::vector<std::uint32_t> second = defaultLayer();
  rig.layers.insert(rig.layers.end(), second.begin(), second.end());
  rig.environment = uniformEnvironment(0.8f, 0.9f, 1.0f);
  lookAt(rig.frame, {0, -6, 1.5f}, {0, 0, -0.2f}, 45.0f, rig.width, rig.height);
}

}  // namespace

TEST(NrdInputs, InBypassTheComposedPixelIsThePlainSample) {
  Rig rig(kSize, kSize);
  materialScene(rig);
  rig.frame.jitterIndex = 7;
  const std::vector<Float4> plain = rig.render(1);

  // The same sample with the denoiser's inputs, composed from them without denoising.
  NrdDenoiserPtr nrd = NrdDenoiser::create(rig.gpu.device.Get(), kSize, kSize, 0.0f);
  nrd->bindToRendererHeap(rig.gpu.cpuSlot(kernels::kNrdFirstReadSlot), rig.gpu.cpuSlot(kernels::kNrdFirstWriteSlot), true);
  const ComPtr<ID3D12Resource> pixels = rig.gpu.writable(kSize * kSize * sizeof(kernels::NrdPixelRecord));
  const ComPtr<ID3D12Resource> surfaces = rig.gpu.writable(kSize * kSize * sizeof(kernels::NrdSurfaceRecord));
  rig.rootUavs = {{kernels::kRootGuide1, pixels}, {kernels::kRootGuide2, surfaces}};
  rig.frame.denoiserKind = 1;
  nrd->transitionInputs(rig.gpu.list.Get());
  rig.dispatch(1);
  rig.dispatchKernel(rig.gpu.pipeline("ray-nrd-compose").Get(), kernels::kComposeOnly);

  const auto records = rig.gpu.read<kernels::NrdSurfaceRecord>(surfaces.Get(), kSize * kSize);
  const auto pixelRecords = rig.gpu.read<kernels::NrdPixelRecord>(pixels.Get(), kSize * kSize);
  int channels[3] = {};
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      const float want = plain[i][c], got = records[i].composed[c];
      ASSERT_NEAR(got, want, 3e-3f * std::fabs(want) + 1e-5f) << "pixel " << i << " channel " << c;
    }
    const std::uint32_t channel = pixelRecords[i].channel;
    ASSERT_LE(channel, 2u);
    ++channels[channel];
    // A surface lies in front of the camera; a pixel without one is beyond the denoising range.
    if (channel == kernels::kNrdChannelNone) {
      EXPECT_EQ(pixelRecords[i].viewZ, kernels::kNrdMissViewZ);
    } else {
      EXPECT_GT(pixelRecords[i].viewZ, 1.0f);
      EXPECT_LT(pixelRecords[i].viewZ, 20.0f);
    }
  }
  // Diffuse (spheres, floor), specular (metal, glass) and sky pixels were all there.
  EXPECT_GT(channels[kernels::kNrdChannelDiffuse], 100);
  EXPECT_GT(channels[kernels::kNrdChannelSpecular], 30);
  EXPECT_GT(channels[kernels::kNrdChannelNone], 10);
}

// A frame whose option word says no pass reads the per-pixel records: the trace and the compose kernel
// leave them alone, and the displayed pixels are those of a frame that writes them.
TEST(NrdInputs, RecordsThatNoPassReadsAreLeftAlone) {
  std::vector<std::uint8_t> shown[2];
  for (int unread = 0; unread < 2; ++unread) {
    SCOPED_TRACE(unread ? "records unread" : "records read");
    Rig rig(kSize, kSize);
    materialScene(rig);
    rig.frame.jitterIndex = 7;
    rig.frame.denoiserKind = 1;
    if (unread) rig.lighting.optionWord |= kernels::kOptionNoDenoiserRecords;
    NrdDenoiserPtr nrd = NrdDenoiser::create(rig.gpu.device.Get(), kSize, kSize, 0.0f);
    nrd->bindToRendererHeap(rig.gpu.cpuSlot(kernels::kNrdFirstReadSlot), rig.gpu.cpuSlot(kernels::kNrdFirstWriteSlot), true);
    const ComPtr<ID3D12Resource> pixels = rig.gpu.writable(kSize * kSize * sizeof(kernels::NrdPixelRecord));
    const ComPtr<ID3D12Resource> surfaces = rig.gpu.writable(kSize * kSize * sizeof(kernels::NrdSurfaceRecord));
    rig.rootUavs = {{kernels::kRootGuide1, pixels}, {kernels::kRootGuide2, surfaces}};
    nrd->transitionInputs(rig.gpu.list.Get());
    rig.dispatch(1);
    rig.dispatchKernel(rig.gpu.pipeline("ray-nrd-compose").Get(), kernels::kComposeOnly);
    const auto bytes = [&](ID3D12Resource* r, std::size_t n) { return rig.gpu.read<std::uint8_t>(r, n); };
    const std::vector<std::uint8_t> records = bytes(surfaces.Get(), kSize * kSize * sizeof(kernels::NrdSurfaceRecord));
    const std::vector<std::uint8_t> pixelRecords = bytes(pixels.Get(), kSize * kSize * sizeof(kernels::NrdPixelRecord));
    const auto written = [](const std::vector<std::uint8_t>& b) {
      return std::count_if(b.begin(), b.end(), [](std::uint8_t v) { return v != 0; });
    };
    if (unread) {
      EXPECT_EQ(written(records), 0);
      EXPECT_EQ(written(pixelRecords), 0);
    } else {
      EXPECT_GT(written(records), 0);
      EXPECT_GT(written(pixelRecords), 0);
    }
    shown[unread] = rig.output();
  }
  EXPECT_EQ(shown[0], shown[1]);
  EXPECT_GT(std::count_if(shown[0].begin(), shown[0].end(), [](std::uint8_t v) { return v != 0; }), 0);
}

namespace {

// A box on a plane under the sky and the sun, path depth 3.
void boxScene(Rig& rig) {
  const float h = 0.6f, s = 2.0f * h;
  const std::uint32_t box = colourWord(0.7f, 0.45f, 0.3f), floor = colourWord(0.6f, 0.6f, 0.6f);
  rig.meshes = {quad({-h, -h, s}, {s, 0, 0}, {0, s, 0}, box),  quad({h, -h, 0}, {0, s, 0}, {0, 0, s}, box),
                quad({-h, -h, 0}, {0, 0, s}, {0, s, 0}, box),  quad({-h, h, 0}, {0, 0, s}, {s, 0, 0}, box),
                quad({-h, -h, 0}, {s, 0, 0}, {0, 0, s}, box),  quad({-8, -8, 0}, {16, 0, 0}, {0, 16, 0}, floor)};
  rig.layers = defaultLayer();
  rig.environment = uniformEnvironment(0.5f, 0.6f, 0.8f);
  rig.lighting = defaultLighting(3.0f);
  setLighting(rig.lighting, kernels::lighting::sunIntensity, 1.0f);
  setLighting(rig.lighting, kernels::lighting::sunAzimuth, 30.0f);
  setLighting(rig.lighting, kernels::lighting::sunElevation, 40.0f);
}

// The camera of orbit frame k around the box.
void orbitView(Rig& rig, int k) {
  const float angle = 0.4f + 0.025f * static_cast<float>(k);
  lookAt(rig.frame, {4.0f * std::cos(angle), 4.0f * std::sin(angle), 2.2f}, {0, 0, 0.4f}, 50.0f, rig.width, rig.height);
}

float luminanceOf(const float* c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

}  // namespace

// One sample a frame while the camera orbits: the denoised last frame lies much nearer to a converged
// image of its view than its own noisy sample does, and keeps its brightness.
TEST(NrdInputs, AnOrbitingViewIsDenoisedTowardsItsReference) {
  Rig rig(kSize, kSize);
  boxScene(rig);
  NrdDenoiserPtr nrd = NrdDenoiser::create(rig.gpu.device.Get(), kSize, kSize, 0.0f);
  nrd->bindToRendererHeap(rig.gpu.cpuSlot(kernels::kNrdFirstReadSlot), rig.gpu.cpuSlot(kernels::kNrdFirstWriteSlot), false);
  const ComPtr<ID3D12Resource> pixels = rig.gpu.writable(kSize * kSize * sizeof(kernels::NrdPixelRecord));
  const ComPtr<ID3D12Resource> surfaces = rig.gpu.writable(kSize * kSize * sizeof(kernels::NrdSurfaceRecord));
  rig.rootUavs = {{kernels::kRootGuide1, pixels}, {kernels::kRootGuide2, surfaces}};
  const ComPtr<ID3D12PipelineState> compose = rig.gpu.pipeline("ray-nrd-compose");

  constexpr int kFrames = 20;
  std::vector<Float4> noisy;
  for (int k = 0; k < kFrames; ++k) {
    orbitView(rig, k);
    rig.frame.denoiserKind = 1;
    rig.frame.jitterIndex = static_cast<std::uint32_t>(k);
    nrd->transitionInputs(rig.gpu.list.Get());
    noisy = rig.render(1);
    const kernels::NrdCamera camera = kernels::nrdCamera(rig.frame);
    const float jitter[2] = {0.0f, 0.0f};
    nrd->dispatch(rig.gpu.list.Get(), camera.worldToView.data(), camera.viewToClip.data(), jitter, k == 0, kSize, kSize);
    rig.dispatchKernel(compose.Get(), kernels::kComposeOnly);
  }
  const auto denoised = rig.gpu.read<kernels::NrdSurfaceRecord>(surfaces.Get(), kSize * kSize);

  // The converged image of the last view.
  rig.frame.denoiserKind = 0;
  const std::vector<Float4> reference = rig.render(1024);

  double noisyError = 0, denoisedError = 0, denoisedSum = 0, referenceSum = 0;
  for (std::size_t i = 0; i < denoised.size(); ++i) {
    const float want = luminanceOf(reference[i].data());
    const float got = luminanceOf(denoised[i].composed.data());
    const float sample = luminanceOf(noisy[i].data());
    ASSERT_TRUE(std::isfinite(got)) << "pixel " << i;
    noisyError += (sample - want) * (sample - want);
    denoisedError += (got - want) * (got - want);
    denoisedSum += got;
    referenceSum += want;
  }
  const double ratio = std::sqrt(denoisedError / noisyError);
  RecordProperty("error_ratio", std::to_string(ratio));
  EXPECT_LE(ratio, 0.35) << "root-mean-square error, denoised against noisy";
  EXPECT_NEAR(denoisedSum / referenceSum, 1.0, 0.02) << "mean brightness";
}

// The screen motion of the 32-byte record comes from the frame's previous view-projection, built as
// the frame builds it: after the camera stepped right, a wall facing it moved left on the screen by
// the step's share of the half-width at the wall's depth, so the previous pixel lies to the right.
TEST(NrdInputs, ScreenMotionPointsToWhereTheSurfaceWasSeen) {
  constexpr std::uint32_t kWide = 48, kHigh = 32;
  constexpr float kDepth = 5.0f, kStep = 0.2f;
  Rig rig(kWide, kHigh);
  rig.meshes = {quad({-20, kDepth, -20}, {0, 0, 40}, {40, 0, 0}, colourWord(0.5f, 0.5f, 0.5f))};
  rig.layers = defaultLayer();
  rig.environment = uniformEnvironment(0.5f, 0.5f, 0.5f);
  lookAt(rig.frame, {0, 0, 0}, {0, 1, 0}, 50.0f, kWide, kHigh);
  // The previous camera stood kStep to the left.
  const FrameBlock& f = rig.frame;
  const ViewProjection vp = viewProjectionMatrices({f.eye[0] - kStep, f.eye[1], f.eye[2]}, {f.forward[0], f.forward[1], f.forward[2]},
                                                   {f.up[0], f.up[1], f.up[2]}, f.tanHalfFov, f.aspect);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += vp.view[r * 4 + k] * vp.projection[k * 4 + c];
      rig.frame.previousViewProjection[r * 4 + c] = sum;
    }
  }
  NrdDenoiserPtr nrd = NrdDenoiser::create(rig.gpu.device.Get(), kWide, kHigh, 0.0f);
  nrd->bindToRendererHeap(rig.gpu.cpuSlot(kernels::kNrdFirstReadSlot), rig.gpu.cpuSlot(kernels::kNrdFirstWriteSlot), false);
  const ComPtr<ID3D12Resource> pixels = rig.gpu.writable(kWide * kHigh * sizeof(kernels::NrdPixelRecord));
  const ComPtr<ID3D12Resource> surfaces = rig.gpu.writable(kWide * kHigh * sizeof(kernels::NrdSurfaceRecord));
  rig.rootUavs = {{kernels::kRootGuide1, pixels}, {kernels::kRootGuide2, surfaces}};
  rig.frame.denoiserKind = 1;
  nrd->transitionInputs(rig.gpu.list.Get());
  rig.dispatch(1);

  const float expected = kStep / (kDepth * f.tanHalfFov) * (kWide / 2.0f);
  const auto records = rig.gpu.read<kernels::NrdPixelRecord>(pixels.Get(), kWide * kHigh);
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].channel, kernels::kNrdChannelDiffuse) << "pixel " << i;
    EXPECT_NEAR(records[i].viewZ, kDepth, 1e-3f) << "pixel " << i;
    EXPECT_NEAR(records[i].motion[0], expected, 0.02f) << "pixel " << i;
    EXPECT_NEAR(records[i].motion[1], 0.0f, 0.02f) << "pixel " << i;
  }
}

}  // namespace nrd_inputs_test
