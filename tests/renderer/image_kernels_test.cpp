// The displayed pixel and the image kernels: the tone map's exposure, curve and LUT, and on the CPU
// device the tone-map kernel, bloom, the composite and the exposure meter's histogram.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <vector>

#include "documents/lighting_settings.h"
#include "gpu/compute_pipeline.h"
#include "kernels/tone_map.h"
#include "renderer/post_parameters.h"
#include "renderer/renderer.h"
#include "support/cpu_renderer.h"

namespace {

namespace fs = std::filesystem;
using kernels::Float4;
using kernels::Rgb;

kernels::LightingConstants constantsOf(const LightingSettings& s) {
  kernels::LightingConstants c;
  std::memcpy(c.words.data(), &s, kernels::lighting::settingsBytes);
  return c;
}

// Post data held in memory, seen as a kernel sees it.
kernels::Buffer<Float4> view(std::vector<Float4>& data) {
  return kernels::Buffer<Float4>(nullptr, kernels::t(27),
                                 kernels::ViewBytes{reinterpret_cast<unsigned char*>(data.data()), data.size() * 16});
}

TEST(ToneMap, ExposureScalesLinearLightBeforeTheCurve) {
  LightingSettings s;
  const Rgb radiance{0.1f, 0.2f, 0.4f};
  s.exposure = 0;
  const Rgb base = kernels::exposeRadiance(kernels::toneMapParameters(constantsOf(s), {}), radiance, 1.0f);
  s.exposure = 1;
  const Rgb brighter = kernels::exposeRadiance(kernels::toneMapParameters(constantsOf(s), {}), radiance, 1.0f);
  for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(brighter[c], 2.0f * base[c]);
  // Identity white balance rows (all zero: not filled) leave colours as they are.
  EXPECT_FLOAT_EQ(base[2], 0.4f);
}

TEST(ToneMap, CurvesAreMonotoneAndMapBlackToBlack) {
  struct Case {
    const char* name;
    float burn, filmic, contrast, saturation;
  };
  for (const Case c : {Case{"linear", 1, 0, 0, 1}, Case{"reinhard", 0, 0, 0, 1}, Case{"filmic", 1, 1, 0, 1},
                       Case{"contrast", 0.5f, 0, 0.6f, 1}, Case{"flat", 0.5f, 0, -0.6f, 1.5f}}) {
    SCOPED_TRACE(c.name);
    LightingSettings s;
    s.highlightBurn = c.burn;
    s.filmicEnabled = c.filmic;
    s.contrast = c.contrast;
    s.saturation = c.saturation;
    const kernels::ToneMapParameters p = kernels::toneMapParameters(constantsOf(s), {});
    EXPECT_EQ(kernels::toneCurve(p, {0, 0, 0}), (Rgb{0, 0, 0}));
    float previous = 0.0f;
    for (float x = 0.001f; x < 100.0f; x *= 1.25f) {
      const float y = kernels::toneCurve(p, {x, 0.5f * x, 0.25f * x})[0];
      EXPECT_GE(y, previous) << x;
      EXPECT_LE(y, 1.0f);
      previous = y;
    }
  }
}

TEST(ToneMap, AnIdentityLutLeavesTheImageUnchanged) {
  for (int space = 0; space <= 2; ++space) {
    for (bool oneD : {false, true}) {
      SCOPED_TRACE(std::to_string(space) + (oneD ? " 1-D" : " 3-D"));
      const int n = oneD ? 64 : 17;
      PostParameters post;
      post.flags = kPostLut;
      post.lutOffset = 274;
      post.lutIntensity = 1;
      post.lutInputSpace = static_cast<float>(space);
      std::vector<Float4> data(274);
      std::memcpy(static_cast<void*>(data.data()), &post, sizeof post);
      data.push_back({static_cast<float>(n), oneD ? 1.0f : 3.0f, 0, 0});
      data.push_back({0, 0, 0, 0});
      data.push_back({1, 1, 1, 0});
      const auto at = [n](int i) { return static_cast<float>(i) / static_cast<float>(n - 1); };
      if (oneD) {
        for (int i = 0; i < n; ++i) data.push_back({at(i), at(i), at(i), 0});
      } else {
        for (int b = 0; b < n; ++b) {
          for (int g = 0; g < n; ++g) {
            for (int r = 0; r < n; ++r) data.push_back({at(r), at(g), at(b), 0});
          }
        }
      }
      LightingSettings s;
      const kernels::ToneMapParameters plain = kernels::toneMapParameters(constantsOf(s), {});
      const kernels::ToneMapParameters withLut = kernels::toneMapParameters(constantsOf(s), view(data));
      ASSERT_EQ(withLut.postFlags, static_cast<std::uint32_t>(kPostLut));
      for (const Rgb c : {Rgb{0.01f, 0.2f, 0.7f}, Rgb{0.5f, 0.5f, 0.5f}, Rgb{0.9f, 0.03f, 0.3f}}) {
        const Rgb a = kernels::toneCurve(plain, c), b = kernels::toneCurve(withLut, c);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(kernels::encodeSrgb(a[k]), kernels::encodeSrgb(b[k]), 0.5f / 255.0f);
      }
      // An inverting LUT at half strength meets the identity half way (in its own space).
      if (space == 1 && !oneD) {
        for (std::size_t i = 277; i < data.size(); ++i) data[i] = {1 - data[i][0], 1 - data[i][1], 1 - data[i][2], 0};
        PostParameters half = post;
        half.lutIntensity = 0.5f;
        std::memcpy(static_cast<void*>(data.data()), &half, sizeof half);
        const Rgb mixed = kernels::toneCurve(kernels::toneMapParameters(constantsOf(s), view(data)), {0.2f, 0.2f, 0.2f});
        EXPECT_NEAR(mixed[0], 0.5f, 1e-4f);
      }
    }
  }
}

TEST(ToneMap, VignetteDarkensTheCornersOnly) {
  EXPECT_NEAR(kernels::vignetteFactor(0.8f, 50, 50, 101, 101), 1.0f, 1e-4f);
  EXPECT_NEAR(kernels::vignetteFactor(0.8f, 0, 0, 1000, 1000), 0.2f, 0.01f);
  EXPECT_EQ(kernels::vignetteFactor(0.0f, 0, 0, 10, 10), 1.0f);
}

// A renderer with the post kernels, a trace of the output's size in its accumulation buffer, the
// frame and lighting constants and the ray output, bound as the frame binds them.
class ImageKernels : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kWidth = 32, kHeight = 24;

  void SetUp() override {
    r = test_support::makeCpuRenderer(kWidth, kHeight);
    r->kernelFolder = fs::path(HALVANE_BINARY_DIR) / "bin";
    r->rootSignature = gpu::sharedRootSignature(r->device.Get(), r->uavHeapBase);
    r->loadPostPipelines();
    r->createBuffer(accumulation, kWidth * kHeight * 16, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
    r->createBuffer(frame, 976, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
    r->createBuffer(lighting, 768, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
    std::array<std::uint32_t, 17> head{};
    head[11] = kWidth;
    head[15] = kHeight;
    head[16] = 8;
    updateConstantBuffer(frame.Get(), head.data(), sizeof head);
    const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT};
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = kWidth;
    desc.Height = kHeight;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    ASSERT_EQ(r->device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                                 nullptr, IID_PPV_ARGS(output.ReleaseAndGetAddressOf())),
              S_OK);
    r->device->CreateUnorderedAccessView(output.Get(), nullptr, nullptr, r->uavCpuDescriptor(0));
  }

  void setTrace(const std::vector<Rgb>& radiance) {
    std::vector<Float4> texels;
    for (const Rgb& c : radiance) texels.push_back({c[0], c[1], c[2], 1.0f});
    updateConstantBuffer(accumulation.Get(), texels.data(), texels.size() * 16);
  }

  // Prepares the post resources for the settings, then records the tone map of the trace and the
  // post passes the settings ask for, and runs them.
  void runFrame(const LightingSettings& s, bool meter = false) {
    r->ensurePostResources(s);
    const kernels::LightingConstants c = constantsOf(s);
    updateConstantBuffer(lighting.Get(), &c, sizeof c);
    r->resetCommandList();
    ID3D12GraphicsCommandList* list = r->commandList.Get();
    list->SetComputeRootSignature(r->rootSignature.Get());
    ID3D12DescriptorHeap* heaps[] = {r->uavHeap.Get()};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootDescriptorTable(5, r->uavHeap->GetGPUDescriptorHandleForHeapStart());
    list->SetComputeRootConstantBufferView(6, frame->GetGPUVirtualAddress());
    list->SetComputeRootConstantBufferView(14, lighting->GetGPUVirtualAddress());
    list->SetComputeRootUnorderedAccessView(12, accumulation->GetGPUVirtualAddress());
    const ComPtr<ID3D12PipelineState> tonemap = r->loadComputePipeline("ray-tonemap.dxil");
    list->SetPipelineState(tonemap.Get());
    list->Dispatch((kWidth + 7) / 8, (kHeight + 7) / 8, 1);
    r->recordBloomAndGlare(s);
    if (meter) {
      r->setExposureMeterEnabled(true);
      r->recordExposureMeter(kWidth, kHeight);
    }
    r->submitAndWait();
    ASSERT_EQ(r->device->GetDeviceRemovedReason(), S_OK);
  }

  template <typename T>
  std::vector<T> readBuffer(ID3D12Resource* buffer, std::size_t count) {
    ComPtr<ID3D12Resource> back;
    r->createBuffer(back, count * sizeof(T), D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false);
    r->resetCommandList();
    r->commandList->CopyBufferRegion(back.Get(), 0, buffer, 0, count * sizeof(T));
    r->submitAndWait();
    std::vector<T> out(count);
    void* mapped = nullptr;
    EXPECT_EQ(back->Map(0, nullptr, &mapped), S_OK);
    std::memcpy(out.data(), mapped, count * sizeof(T));
    back->Unmap(0, nullptr);
    return out;
  }

  // The ray output's pixels, four bytes each.
  std::vector<std::array<std::uint8_t, 4>> readOutput() {
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    UINT64 total = 0;
    const D3D12_RESOURCE_DESC desc = output->GetDesc();
    r->device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
    ComPtr<ID3D12Resource> back;
    r->createBuffer(back, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false);
    D3D12_TEXTURE_COPY_LOCATION to{back.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint = fp;
    D3D12_TEXTURE_COPY_LOCATION from{output.Get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    r->resetCommandList();
    r->commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    r->submitAndWait();
    void* mapped = nullptr;
    EXPECT_EQ(back->Map(0, nullptr, &mapped), S_OK);
    std::vector<std::array<std::uint8_t, 4>> pixels(kWidth * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      std::memcpy(pixels.data() + y * kWidth, static_cast<const char*>(mapped) + y * fp.Footprint.RowPitch, kWidth * 4);
    }
    back->Unmap(0, nullptr);
    return pixels;
  }

  std::unique_ptr<Renderer> r;
  ComPtr<ID3D12Resource> accumulation, frame, lighting, output;
};

TEST_F(ImageKernels, ToneMapAndCompositeShowTheTraceAsTheToneMapSays) {
  const Rgb grey{0.3f, 0.3f, 0.3f};
  setTrace(std::vector<Rgb>(kWidth * kHeight, grey));
  LightingSettings s;
  s.exposure = 1;
  const std::array<std::uint8_t, 4> expected =
      kernels::displayPixel(kernels::toneMapParameters(constantsOf(s), {}), grey, 0, 0, kWidth, kHeight);
  runFrame(s);
  for (const auto& px : readOutput()) ASSERT_EQ(px, expected);

  // With sharpening and aberration on, the composite writes the output from the post input: a flat
  // image stays flat and shows the same value.
  s.sharpenAmount = 1;
  s.chromaticAberration = 0.5f;
  runFrame(s);
  for (const auto& px : readOutput()) ASSERT_EQ(px, expected);
}

TEST_F(ImageKernels, BloomKeepsTheEnergyOfTheLightAboveItsThreshold) {
  std::vector<Rgb> trace(kWidth * kHeight, Rgb{0, 0, 0});
  for (std::uint32_t y = 10; y < 14; ++y) {
    for (std::uint32_t x = 14; x < 18; ++x) trace[y * kWidth + x] = {50.0f, 25.0f, 10.0f};
  }
  setTrace(trace);
  LightingSettings s;
  s.bloomEnabled = 1;
  s.bloomThreshold = 0;
  s.bloomSize = 3;
  runFrame(s);
  const std::vector<Float4> levelOne = readBuffer<Float4>(r->bloomBuffer.Get(), (kWidth / 2) * (kHeight / 2));
  // Level 1 is half size: each of its pixels covers four of the output's. The light was in linear
  // half floats, so allow their rounding as well.
  const double energy = 4.0 * std::accumulate(levelOne.begin(), levelOne.end(), 0.0,
                                              [](double sum, const Float4& v) { return sum + v[0]; });
  EXPECT_NEAR(energy / (16 * 50.0), 1.0, 0.01);
  // It spread: light reaches pixels the source did not cover.
  EXPECT_GT(levelOne[2 * (kWidth / 2) + 2][0], 0.0f);
}

TEST_F(ImageKernels, MeterCountsEveryPixelInItsBin) {
  struct Case {
    float luminance;
    std::size_t entry;
  };
  for (const Case c : {Case{1.0f, 64}, Case{0.0f, 128}, Case{std::exp2(-15.9f), 0}, Case{std::exp2(20.0f), 127}}) {
    SCOPED_TRACE(c.luminance);
    setTrace(std::vector<Rgb>(kWidth * kHeight, Rgb{c.luminance, c.luminance, c.luminance}));
    LightingSettings s;
    s.exposure = 5;  // the meter reads the light before exposure
    runFrame(s, true);
    const std::vector<std::uint32_t> histogram = readBuffer<std::uint32_t>(r->exposureHistogram.Get(), 130);
    EXPECT_EQ(histogram[129], kWidth * kHeight);
    EXPECT_EQ(histogram[c.entry], kWidth * kHeight);
    EXPECT_EQ(std::accumulate(histogram.begin(), histogram.begin() + 129, 0u), kWidth * kHeight);
  }
}

}  // namespace
