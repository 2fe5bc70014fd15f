// The displayed pixel and the image kernels: the tone map's exposure, curve and LUT, and on the CPU
// device the tone-map kernel, bloom, the composite and the exposure meter's histogram.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <vector>

#include "documents/lighting_settings.h"
#include "documents/post_path_lists.h"
#include "gpu/compute_pipeline.h"
#include "kernels/image_access.h"
#include "kernels/tone_map.h"
#include "platform/half_float.h"
#include "platform/imaging.h"
#include "kernels/glare_fft_layout.h"
#include "kernels/post_parameters.h"
#include "renderer/renderer.h"
#include "support/cpu_renderer.h"

namespace image_kernels_test {

namespace {

namespace fs = std::filesystem;
using kernels::Float4;
using kernels::Rgb;

kernels::LightingConstants constantsOf(const LightingSettings& s) {
  kernels::LightingConstants c;
  std::memcpy(static_cast<void*>(&c), &s, kernels::kLightingSettingsBytes);
  return c;
}

// Post data held in memory, seen as a kernel sees it.
kernels::Buffer<Float4> view(std::vector<Float4>& data) {
  return kernels::Buffer<Float4>(nullptr, kernels::t(27),
                                 kernels::ViewBytes{reinterpret_cast<unsigned char*>(data.data()), data.size() * 16});
}

// The settings record the kernels rebuild from the block: the fields the kernels' own words cover keep
// their defaults, whatever the frame wrote there; every other field comes from the block.
TEST(LightingBlock, TheSettingsRecordLeavesTheKernelSlotsAtTheirDefaults) {
  LightingSettings s;
  s.sunIntensity = 3.5f;
  s.fogDistance = 42.0f;
  s.skyModel = 2.0f;
  s.cloudsEnabled = 1.0f;
  kernels::LightingConstants c = constantsOf(s);
  c.cloudState = 7.0f;
  c.lightCandidates = 9.0f;
  c.secondaryCandidates = 3.0f;
  c.cloudShadow = {1.0f, 2.0f, 3.0f, 4.0f};
  c.fogMode = 5.0f;
  c.outsideTreeLights = 6.0f;
  const LightingSettings defaults;
  const LightingSettings r = kernels::settingsRecord(c);
  const struct {
    const char* name;
    float got, expected;
  } cases[] = {
      {"cloudsEnabled", r.cloudsEnabled, defaults.cloudsEnabled},   {"cloudDensity", r.cloudDensity, defaults.cloudDensity},
      {"cloudAltitude", r.cloudAltitude, defaults.cloudAltitude},   {"cloudThickness", r.cloudThickness, defaults.cloudThickness},
      {"cloudSoftness", r.cloudSoftness, defaults.cloudSoftness},   {"fogMultiple", r.fogMultiple, defaults.fogMultiple},
      {"skyModel", r.skyModel, defaults.skyModel},                  {"sunIntensity", r.sunIntensity, 3.5f},
      {"fogDistance", r.fogDistance, 42.0f},                        {"horizontalTilt", r.horizontalTilt, defaults.horizontalTilt},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.expected) << k.name;
  // What a kernel reads through the block's settings accessor is the block's settings part.
  EXPECT_EQ(c.setting(offsetof(LightingSettings, sunIntensity)), 3.5f);
  EXPECT_EQ(c.setting(offsetof(LightingSettings, fogDistance)), 42.0f);
  static_assert(kernels::isKernelSlot(offsetof(LightingSettings, cloudsEnabled)) &&
                kernels::isKernelSlot(offsetof(LightingSettings, cloudSoftness)) &&
                kernels::isKernelSlot(offsetof(LightingSettings, skyModel)) &&
                !kernels::isKernelSlot(offsetof(LightingSettings, sunIntensity)) &&
                !kernels::isKernelSlot(offsetof(LightingSettings, cloudSoftness) + 4));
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

// The display byte comes from tables; it must be the rounded encode for every value, including the
// values on either side of each byte's threshold and the ones outside 0..1.
TEST(ToneMap, DisplayBytesEqualTheRoundedEncode) {
  auto reference = [](float v) { return static_cast<int>(kernels::encodeSrgb(v) * 255.0f + 0.5f); };
  std::vector<float> values{0.0f, -0.0f, -1.0f, 1.0f, 1.5f, 1e-30f, 0.0031308f, std::nextafter(1.0f, 0.0f)};
  for (std::uint32_t i = 0; i <= 1u << 21; ++i) values.push_back(static_cast<float>(i) / static_cast<float>(1u << 21));
  for (int c = 1; c < 256; ++c) {
    // Near the threshold of byte c: bisect, then take its neighbours.
    float lo = 0.0f, hi = 1.0f;
    for (int k = 0; k < 60; ++k) {
      const float mid = 0.5f * (lo + hi);
      (reference(mid) >= c ? hi : lo) = mid;
    }
    for (float v : {std::nextafter(hi, 0.0f), hi, std::nextafter(hi, 2.0f)}) values.push_back(v);
  }
  int wrong = 0;
  for (float v : values) wrong += kernels::encodeSrgbByte(v) != reference(v);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(kernels::encodeSrgbByte(std::nanf("")), 0);
  EXPECT_EQ(kernels::encodeSrgbByte(std::numeric_limits<float>::infinity()), reference(std::numeric_limits<float>::infinity()));
}

// Without grading steps the display pixel is computed on all three channels at once; it must give
// the bytes of the channel-by-channel functions for every curve and setting.
TEST(ToneMap, DisplayPixelsWithoutGradingMatchTheChannelByChannelFunctions) {
  std::uint32_t state = 12345;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  const float specials[] = {0.0f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity(), 1e30f, 1e-30f};
  int wrong = 0, checked = 0, batchWrong = 0;
  std::vector<Rgb> radiances;
  std::vector<std::uint32_t> xs, ys;
  std::vector<std::array<std::uint8_t, 4>> expectations;
  for (int setting = 0; setting < 48; ++setting) {
    LightingSettings s;
    s.filmicEnabled = setting % 2 ? 1.0f : 0.0f;
    s.tonemapCurve = static_cast<float>((setting / 2) % 3);
    s.highlightBurn = next();
    s.contrast = setting % 4 == 3 ? next() - 0.5f : 0.0f;
    s.saturation = 2.0f * next();
    s.exposure = 4.0f * next() - 2.0f;
    s.vignetteAmount = setting % 3 == 0 ? next() : 0.0f;
    const kernels::ToneMapParameters p = kernels::toneMapParameters(constantsOf(s), {});
    ASSERT_EQ(p.postFlags, 0u);
    for (int i = 0; i < 4000; ++i) {
      Rgb radiance{4.0f * next() * next(), 4.0f * next() * next(), 4.0f * next() * next()};
      if (i % 50 == 0) radiance[i % 3] = specials[(i / 50) % 6];
      const std::uint32_t x = i % 64, y = (i / 64) % 48;
      const Rgb c = kernels::toneCurve(p, kernels::exposeRadiance(p, radiance, kernels::vignetteFactor(p.vignette, x, y, 64, 48)));
      const std::array<std::uint8_t, 4> expected{kernels::encodeSrgbByte(c[0]), kernels::encodeSrgbByte(c[1]),
                                                 kernels::encodeSrgbByte(c[2]), 255};
      wrong += kernels::displayPixel(p, radiance, x, y, 64, 48) != expected;
      ++checked;
      radiances.push_back(radiance);
      xs.push_back(x);
      ys.push_back(y);
      expectations.push_back(expected);
    }
    // Pixels several at a time, in runs that do and do not fill whole vectors.
    std::vector<std::array<std::uint8_t, 4>> got(radiances.size());
    for (std::size_t first = 0, run = 1; first < radiances.size(); first += run, run = run % 13 + 1) {
      const auto n = static_cast<std::uint32_t>(std::min(run, radiances.size() - first));
      kernels::displayPixels(p, &radiances[first], &xs[first], &ys[first], n, 64, 48, &got[first]);
    }
    for (std::size_t k = 0; k < got.size(); ++k) batchWrong += got[k] != expectations[k];
    radiances.clear();
    xs.clear();
    ys.clear();
    expectations.clear();
  }
  EXPECT_EQ(wrong, 0) << "of " << checked;
  EXPECT_EQ(batchWrong, 0) << "of " << checked;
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
    r->kernelSets().setSource(fs::path(HALVANE_BINARY_DIR) / "bin", false, false);
    r->kernelSets().setRootSignature(gpu::sharedRootSignature(r->device.Get(), r->uavHeapBase));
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

  // A black trace with a side x side block of the colour from (x0, y0).
  void setBrightBlock(std::uint32_t x0, std::uint32_t y0, std::uint32_t side, const Rgb& colour) {
    std::vector<Rgb> trace(kWidth * kHeight, Rgb{0, 0, 0});
    for (std::uint32_t y = y0; y < y0 + side; ++y) {
      for (std::uint32_t x = x0; x < x0 + side; ++x) trace[y * kWidth + x] = colour;
    }
    setTrace(trace);
  }

  // Prepares the post resources for the settings, then records the tone map of the trace and the
  // post passes the settings ask for, and runs them.
  void runFrame(const LightingSettings& s, bool meter = false) {
    r->ensurePostResources(s);
    const kernels::LightingConstants c = constantsOf(s);
    updateConstantBuffer(lighting.Get(), &c, sizeof c);
    bindFrame();
    const ComPtr<ID3D12PipelineState> tonemap = r->loadComputePipeline("ray-tonemap.dxil");
    r->commandList->SetPipelineState(tonemap.Get());
    r->commandList->Dispatch((kWidth + 7) / 8, (kHeight + 7) / 8, 1);
    r->recordBloomAndGlare(s);
    if (meter) {
      r->setExposureMeterEnabled(true);
      r->recordExposureMeter(kWidth, kHeight);
    }
    r->submitAndWait();
    ASSERT_EQ(r->device->GetDeviceRemovedReason(), S_OK);
  }

  // Opens the command list with the bindings of a frame.
  void bindFrame() {
    r->resetCommandList();
    ID3D12GraphicsCommandList* list = r->commandList.Get();
    list->SetComputeRootSignature(r->kernelSets().rootSignature());
    ID3D12DescriptorHeap* heaps[] = {r->uavHeap.Get()};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootDescriptorTable(5, r->uavHeap->GetGPUDescriptorHandleForHeapStart());
    list->SetComputeRootConstantBufferView(6, frame->GetGPUVirtualAddress());
    list->SetComputeRootConstantBufferView(14, lighting->GetGPUVirtualAddress());
    list->SetComputeRootUnorderedAccessView(12, accumulation->GetGPUVirtualAddress());
  }

  // Runs one kernel alone with the frame's bindings (the lighting of the last frame).
  void runPass(const char* kernel, std::uint32_t constant, std::uint32_t groupsX, std::uint32_t groupsY) {
    bindFrame();
    const ComPtr<ID3D12PipelineState> pipeline = r->loadComputePipeline(kernel);
    r->commandList->SetPipelineState(pipeline.Get());
    r->commandList->SetComputeRoot32BitConstant(23, constant, 0);
    r->commandList->Dispatch(groupsX, groupsY, 1);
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
  std::vector<std::array<std::uint8_t, 4>> readOutput() { return readTexels<std::array<std::uint8_t, 4>>(output.Get()); }

  // The texels of a texture of the output's size.
  template <typename T>
  std::vector<T> readTexels(ID3D12Resource* texture) {
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
    UINT64 total = 0;
    const D3D12_RESOURCE_DESC desc = texture->GetDesc();
    r->device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
    ComPtr<ID3D12Resource> back;
    r->createBuffer(back, total, D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, false);
    D3D12_TEXTURE_COPY_LOCATION to{back.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
    to.PlacedFootprint = fp;
    D3D12_TEXTURE_COPY_LOCATION from{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
    r->resetCommandList();
    r->commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    r->submitAndWait();
    void* mapped = nullptr;
    EXPECT_EQ(back->Map(0, nullptr, &mapped), S_OK);
    std::vector<T> pixels(kWidth * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      std::memcpy(pixels.data() + y * kWidth, static_cast<const char*>(mapped) + y * fp.Footprint.RowPitch, kWidth * sizeof(T));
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

// The tone map of a trace of the output's size and of a reduced one, scaled up bilinearly, with and
// without the vignette: every pixel must be the one-pixel tone map of its bilinear sample.
TEST_F(ImageKernels, ToneMapOfATraceEqualsThePixelByPixelToneMapOfItsSamples) {
  std::uint32_t state = 2024;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (const auto& [traceWidth, traceHeight] : {std::pair{kWidth, kHeight}, std::pair{21u, 13u}}) {
    std::vector<Rgb> trace(traceWidth * traceHeight);
    for (Rgb& c : trace) c = {3.0f * next() * next(), 3.0f * next() * next(), 3.0f * next() * next()};
    trace[5] = {std::nanf(""), -0.0f, std::numeric_limits<float>::infinity()};
    trace[6] = {-1.0f, 0.0f, 2.0f};
    setTrace(trace);
    std::array<std::uint32_t, 17> head{};
    head[11] = traceWidth;
    head[15] = traceHeight;
    head[16] = 8;
    updateConstantBuffer(frame.Get(), head.data(), sizeof head);
    std::vector<Float4> texels;
    for (const Rgb& c : trace) texels.push_back({c[0], c[1], c[2], 1.0f});
    kernels::BufferImage image;
    image.data = view(texels);
    image.width = traceWidth;
    image.height = traceHeight;
    const float sx = static_cast<float>(traceWidth) / kWidth, sy = static_cast<float>(traceHeight) / kHeight;
    for (const float vignette : {0.0f, 0.7f}) {
      LightingSettings s;
      s.exposure = 0.5f;
      s.vignetteAmount = vignette;
      runFrame(s);
      const kernels::ToneMapParameters p = kernels::toneMapParameters(constantsOf(s), {});
      const std::vector<std::array<std::uint8_t, 4>> got = readOutput();
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          const Rgb radiance = image.sample((static_cast<float>(x) + 0.5f) * sx, (static_cast<float>(y) + 0.5f) * sy);
          ASSERT_EQ(got[y * kWidth + x], kernels::displayPixel(p, radiance, x, y, kWidth, kHeight))
              << x << "," << y << " trace " << traceWidth << "x" << traceHeight << " vignette " << vignette;
        }
      }
    }
  }
}

// The upscaled image shown by "fsr-display" a row at a time: every displayed pixel is the one-pixel
// tone map of the upscaler's (a value that is not finite, or below 0, shown as 0) and the post input
// holds the linear value.
TEST_F(ImageKernels, TheUpscaledImageIsShownAsTheToneMapSaysAndGoesToThePostInput) {
  std::uint32_t state = 77;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  std::vector<std::array<std::uint16_t, 4>> upscaled(kWidth * kHeight);
  for (auto& texel : upscaled) {
    for (std::size_t c = 0; c < 3; ++c) texel[c] = platform::floatToHalf(4.0f * next() * next());
    texel[3] = platform::floatToHalf(1.0f);
  }
  upscaled[3] = {platform::floatToHalf(std::nanf("")), platform::floatToHalf(-2.0f),
                 platform::floatToHalf(std::numeric_limits<float>::infinity()), 0};
  LightingSettings s;
  s.exposure = 0.5f;
  s.vignetteAmount = 0.4f;
  s.bloomEnabled = 1;  // the post input is bound
  r->ensurePostResources(s);
  ASSERT_TRUE(r->postChain.hdrInput());
  const kernels::LightingConstants c = constantsOf(s);
  updateConstantBuffer(lighting.Get(), &c, sizeof c);

  // The upscaler's output at its slot, filled through an upload buffer.
  ComPtr<ID3D12Resource> fsrOutput;
  D3D12_RESOURCE_DESC desc = output->GetDesc();
  desc.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  const D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT};
  ASSERT_EQ(r->device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                               IID_PPV_ARGS(fsrOutput.GetAddressOf())),
            S_OK);
  r->device->CreateUnorderedAccessView(fsrOutput.Get(), nullptr, nullptr,
                                       r->uavCpuDescriptor(static_cast<std::uint32_t>(r->uavHeapBase) + kernels::kFsrOutputSlot));
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
  UINT64 total = 0;
  r->device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> upload;
  r->createBuffer(upload, total, D3D12_HEAP_TYPE_UPLOAD, D3D12_RESOURCE_STATE_GENERIC_READ, false);
  std::vector<unsigned char> rows(total);
  for (std::uint32_t y = 0; y < kHeight; ++y) std::memcpy(rows.data() + y * fp.Footprint.RowPitch, upscaled.data() + y * kWidth, kWidth * 8);
  updateConstantBuffer(upload.Get(), rows.data(), total);
  r->resetCommandList();
  D3D12_TEXTURE_COPY_LOCATION to{fsrOutput.Get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
  D3D12_TEXTURE_COPY_LOCATION from{upload.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
  from.PlacedFootprint = fp;
  r->commandList->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  r->submitAndWait();

  runPass("fsr-display.dxil", 0, kWidth / 8, kHeight / 8);
  const kernels::ToneMapParameters p = kernels::toneMapParameters(c, {});
  const std::vector<std::array<std::uint8_t, 4>> shown = readOutput();
  ASSERT_EQ(r->postChain.hdrInput()->GetDesc().Format, DXGI_FORMAT_R16G16B16A16_FLOAT);
  const auto post = readTexels<std::array<std::uint16_t, 4>>(r->postChain.hdrInput());
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      Rgb radiance;
      for (std::size_t k = 0; k < 3; ++k) {
        const float v = platform::halfToFloat(upscaled[y * kWidth + x][k]);
        radiance[k] = std::isfinite(v) ? std::max(v, 0.0f) : 0.0f;
      }
      ASSERT_EQ(shown[y * kWidth + x], kernels::displayPixel(p, radiance, x, y, kWidth, kHeight)) << x << "," << y;
      const std::array<std::uint16_t, 4> linear{platform::floatToHalf(radiance[0]), platform::floatToHalf(radiance[1]),
                                                platform::floatToHalf(radiance[2]), platform::floatToHalf(1.0f)};
      ASSERT_EQ(post[y * kWidth + x], linear) << x << "," << y;
    }
  }
}

// The early-sample filter reads each tile with its border once; every pixel, at tile borders and
// image edges too, must be the edge-aware mean of its neighbours.
TEST_F(ImageKernels, TheEarlySampleFilterAveragesNeighboursOfSimilarBrightnessAcrossTiles) {
  std::vector<Rgb> trace(kWidth * kHeight);
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const float v = static_cast<float>(state >> 8) / 16777216.0f;
    trace[i] = (i % kWidth) < 13 ? Rgb{0.05f * v, 0.04f, 0.03f} : Rgb{2.0f + v, 1.5f * v, 1.0f};
  }
  setTrace(trace);
  LightingSettings s;
  const kernels::ToneMapParameters p = kernels::toneMapParameters(constantsOf(s), {});
  const kernels::LightingConstants c = constantsOf(s);
  updateConstantBuffer(lighting.Get(), &c, sizeof c);
  for (const std::uint32_t samples : {2u, 8u}) {
    std::array<std::uint32_t, 17> head{};
    head[11] = kWidth;
    head[15] = kHeight;
    head[16] = samples;
    updateConstantBuffer(frame.Get(), head.data(), sizeof head);
    runPass("ray-filter.dxil", 0, (kWidth + 7) / 8, (kHeight + 7) / 8);
    const int radius = samples <= 4 ? 2 : 1;
    const auto pixels = readOutput();
    int wrong = 0;
    for (int y = 0; y < static_cast<int>(kHeight); ++y) {
      for (int x = 0; x < static_cast<int>(kWidth); ++x) {
        auto lum = [&](const Rgb& v) { return std::log2(0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2] + 1e-4f); };
        const float lc = lum(trace[y * kWidth + x]);
        Rgb sum{0, 0, 0};
        float weights = 0;
        for (int dy = -radius; dy <= radius; ++dy) {
          for (int dx = -radius; dx <= radius; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= static_cast<int>(kWidth) || ny >= static_cast<int>(kHeight)) continue;
            const Rgb& n = trace[ny * kWidth + nx];
            const float d = lum(n) - lc;
            const float w = std::exp(-0.5f * static_cast<float>(dx * dx + dy * dy)) * std::exp(-d * d);
            for (int k = 0; k < 3; ++k) sum[k] += n[k] * w;
            weights += w;
          }
        }
        for (float& v : sum) v *= 1.0f / weights;
        const auto expected = kernels::displayPixel(p, sum, x, y, kWidth, kHeight);
        for (int k = 0; k < 3; ++k) wrong += std::abs(pixels[y * kWidth + x][k] - expected[k]) > 1;
      }
    }
    EXPECT_EQ(wrong, 0) << "samples " << samples;
  }
}

// A banded frame filters the rows of its band from those rows alone and leaves the others as shown.
TEST_F(ImageKernels, TheEarlySampleFilterOfABandReadsAndWritesTheBandOnly) {
  const Rgb inside{0.4f, 0.2f, 0.1f}, outside{0.1f, 0.2f, 0.4f};  // of about the same brightness
  LightingSettings s;
  const kernels::ToneMapParameters p = kernels::toneMapParameters(constantsOf(s), {});
  kernels::LightingConstants c = constantsOf(s);
  updateConstantBuffer(lighting.Get(), &c, sizeof c);
  setTrace(std::vector<Rgb>(kWidth * kHeight, outside));
  runPass("ray-filter.dxil", 0, (kWidth + 7) / 8, (kHeight + 7) / 8);

  // The rows outside the band now hold other samples, which the band must neither show nor read.
  std::vector<Rgb> trace(kWidth * kHeight, Rgb{0.2f, 0.2f, 0.2f});
  for (std::uint32_t i = 8 * kWidth; i < 16 * kWidth; ++i) trace[i] = inside;
  setTrace(trace);
  c.optionWord = kernels::kOptionBanded;
  c.bandStart = 8u << 16;
  c.bandEnd = (16u << 16) + kWidth;
  updateConstantBuffer(lighting.Get(), &c, sizeof c);
  runPass("ray-filter.dxil", 0, (kWidth + 7) / 8, (kHeight + 7) / 8);
  const auto pixels = readOutput();
  int wrong = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const auto expected = kernels::displayPixel(p, y >= 8 && y < 16 ? inside : outside, x, y, kWidth, kHeight);
      for (int k = 0; k < 3; ++k) wrong += std::abs(pixels[y * kWidth + x][k] - expected[k]) > 1;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(ImageKernels, BloomKeepsTheEnergyOfTheLightAboveItsThreshold) {
  setBrightBlock(14, 10, 4, {50.0f, 25.0f, 10.0f});
  LightingSettings s;
  s.bloomEnabled = 1;
  s.bloomThreshold = 0;
  s.bloomSize = 3;
  runFrame(s);
  const std::vector<Float4> levelOne = readBuffer<Float4>(r->postChain.bloomBuffer(), (kWidth / 2) * (kHeight / 2));
  // Level 1 is half size: each of its pixels covers four of the output's. The light was in linear
  // half floats, so allow their rounding as well.
  const double energy = 4.0 * std::accumulate(levelOne.begin(), levelOne.end(), 0.0,
                                              [](double sum, const Float4& v) { return sum + v[0]; });
  EXPECT_NEAR(energy / (16 * 50.0), 1.0, 0.01);
  // It spread: light reaches pixels the source did not cover.
  EXPECT_GT(levelOne[2 * (kWidth / 2) + 2][0], 0.0f);
}

TEST_F(ImageKernels, StreaksCarryLightAlongTheirDirectionsAndKeepItsEnergy) {
  setBrightBlock(16, 12, 2, {40.0f, 40.0f, 40.0f});
  LightingSettings s;
  s.glareEnabled = 1;
  s.glareMode = 0;     // streaks by count
  s.glareStreaks = 2;  // along +x and -x
  s.glareAngle = 0;
  s.glareLength = 2;
  s.glareFade = 0.5f;
  s.glareThreshold = 0;
  runFrame(s);
  constexpr std::uint32_t w = kWidth / 2, h = kHeight / 2;
  const std::vector<Float4> planes = readBuffer<Float4>(r->postChain.glareBuffer(), 4 * w * h);
  const auto sum = [&](std::uint32_t x, std::uint32_t y) { return planes[3 * w * h + y * w + x][0]; };
  // The source lies at half-size pixel (8, 6): light reaches along the row, not along the column.
  EXPECT_GT(sum(5, 6), 0.0f);
  EXPECT_GT(sum(11, 6), 0.0f);
  EXPECT_EQ(sum(8, 3), 0.0f);
  EXPECT_EQ(sum(8, 9), 0.0f);
  double energy = 0.0;
  for (std::uint32_t i = 0; i < w * h; ++i) energy += planes[3 * w * h + i][0];
  EXPECT_NEAR(4.0 * energy / (4 * 40.0), 1.0, 0.05);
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
    const std::vector<std::uint32_t> histogram = readBuffer<std::uint32_t>(r->postChain.histogram(), 130);
    EXPECT_EQ(histogram[129], kWidth * kHeight);
    EXPECT_EQ(histogram[c.entry], kWidth * kHeight);
    EXPECT_EQ(std::accumulate(histogram.begin(), histogram.begin() + 129, 0u), kWidth * kHeight);
  }
}

// --- FFT glare ------------------------------------------------------------------------------------

// The glare settings of the FFT path, with every source's light above the threshold.
LightingSettings fftGlareSettings() {
  LightingSettings s;
  s.glareEnabled = 1;
  s.glareMode = 2;
  s.glareThreshold = 0;
  s.glareIntensity = 1;
  s.glareBlades = 6;
  return s;
}

// The planes of the glare buffer after a frame of the FFT glare (one grid pixel per output pixel here).
struct GlarePlanes {
  GlareFftLayout layout;
  std::vector<Float4> buffer;
  Float4 coverage(std::uint32_t x, std::uint32_t y) const { return buffer[y * layout.gridWidth + x]; }
  Float4 glare(std::uint32_t x, std::uint32_t y) const {
    return buffer[layout.gridWidth * layout.gridHeight + y * layout.fftWidth + x];
  }
  // The kernel image (before its spectrum is taken) at an offset, wrapped.
  Float4 kernel(std::int64_t dx, std::int64_t dy) const {
    const std::uint64_t x = static_cast<std::uint64_t>(dx + layout.fftWidth) % layout.fftWidth;
    const std::uint64_t y = static_cast<std::uint64_t>(dy + layout.fftHeight) % layout.fftHeight;
    return buffer[layout.gridWidth * layout.gridHeight + layout.fftWidth * layout.fftHeight + y * layout.fftWidth + x];
  }
};

class FftGlare : public ImageKernels {
 protected:
  GlarePlanes frameGlare(const LightingSettings& s) {
    runFrame(s);
    GlarePlanes planes;
    planes.layout = glareFftLayout(kWidth, kHeight, false);
    planes.buffer = readBuffer<Float4>(r->postChain.glareBuffer(), r->postChain.glareCapacity());
    return planes;
  }
  // The kernel image alone: the kernel pass run again after the frame.
  GlarePlanes kernelImage(const GlarePlanes& frame) {
    runPass("post-glare-kernel.dxil", 0, frame.layout.fftWidth / 8, frame.layout.fftHeight / 8);
    GlarePlanes planes = frame;
    planes.buffer = readBuffer<Float4>(r->postChain.glareBuffer(), r->postChain.glareCapacity());
    return planes;
  }
};

TEST_F(FftGlare, MatchesTheDirectConvolutionWithItsKernel) {
  // Two sources of different colours, with a dispersed (colour-dependent) kernel, so that a mix-up of
  // the channels packed into one transform shows.
  struct Source {
    std::uint32_t x, y;
    Rgb colour;
  };
  const std::array<Source, 2> sources{Source{9, 7, {40, 10, 0}}, Source{27, 20, {0, 5, 30}}};
  std::vector<Rgb> trace(kWidth * kHeight, Rgb{0, 0, 0});
  for (const Source& source : sources) trace[source.y * kWidth + source.x] = source.colour;
  setTrace(trace);
  LightingSettings s = fftGlareSettings();
  s.glareDispersion = 1;
  s.glareSourceGlow = 0.4f;
  const GlarePlanes frame = frameGlare(s);
  const GlarePlanes kernel = kernelImage(frame);
  const GlareFftLayout& l = frame.layout;
  ASSERT_EQ(l.gridWidth, kWidth);
  ASSERT_EQ(l.gridHeight, kHeight);

  std::array<double, 3> sum{};
  for (std::int64_t dy = -std::int64_t{l.fftHeight} / 2; dy < std::int64_t{l.fftHeight} / 2; ++dy) {
    for (std::int64_t dx = -std::int64_t{l.fftWidth} / 2; dx < std::int64_t{l.fftWidth} / 2; ++dx) {
      for (int c = 0; c < 3; ++c) sum[c] += kernel.kernel(dx, dy)[c];
    }
  }
  const auto k = [&](std::int64_t dx, std::int64_t dy, int c) { return kernel.kernel(dx, dy)[c] / sum[c]; };
  // Each source's light is spread by the kernel normalised to 1, divided by the share of it that
  // lands inside the image.
  double peak = 0.0, worst = 0.0;
  for (int c = 0; c < 3; ++c) {
    std::vector<double> share(sources.size(), 0.0);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) share[i] += k(std::int64_t{x} - sources[i].x, std::int64_t{y} - sources[i].y, c);
      }
      if (sources[i].colour[c] > 0) {
        EXPECT_NEAR(frame.coverage(sources[i].x, sources[i].y)[c], share[i], 1e-3);
      }
    }
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        double direct = 0.0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
          direct += sources[i].colour[c] / share[i] * k(std::int64_t{x} - sources[i].x, std::int64_t{y} - sources[i].y, c);
        }
        peak = std::max(peak, direct);
        worst = std::max(worst, std::abs(direct - frame.glare(x, y)[c]));
      }
    }
  }
  EXPECT_GT(peak, 1.0);
  EXPECT_LT(worst, 1e-4 * peak + 1e-5);
}

TEST_F(FftGlare, KeepsTheEnergyOfTheLightWhereverTheSourceIs) {
  struct Case {
    std::uint32_t x, y;
  };
  for (const Case c : {Case{16, 12}, Case{0, 0}, Case{31, 12}, Case{5, 23}}) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    setBrightBlock(c.x, c.y, 1, {40.0f, 20.0f, 8.0f});
    const GlarePlanes planes = frameGlare(fftGlareSettings());
    std::array<double, 3> energy{};
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        for (int k = 0; k < 3; ++k) energy[k] += planes.glare(x, y)[k];
      }
    }
    EXPECT_NEAR(energy[0] / 40.0, 1.0, 1e-3);
    EXPECT_NEAR(energy[1] / 20.0, 1.0, 1e-3);
    EXPECT_NEAR(energy[2] / 8.0, 1.0, 1e-3);
    // The glare spreads beyond the source's pixel.
    EXPECT_GT(planes.glare(c.x == 0 ? 3 : c.x - 3, c.y)[0], 0.0f);
  }
}

TEST_F(FftGlare, APointLightShowsTheRaysOfTheApertureTurnedByTheAngle) {
  // Six blades give six rays along the blade edges' normals, at the glare angle and every 60 degrees:
  // at angle 0 light reaches along the row (0 degrees) and not straight down (90 degrees, between
  // rays); at angle 30 the other way round.
  setBrightBlock(16, 12, 1, {40.0f, 40.0f, 40.0f});
  for (const float angle : {0.0f, 30.0f}) {
    SCOPED_TRACE(angle);
    LightingSettings s = fftGlareSettings();
    s.glareDispersion = 0;
    s.glareHalo = 0;
    s.glareAngle = angle;
    const GlarePlanes planes = frameGlare(s);
    const float along = planes.glare(22, 12)[1], down = planes.glare(16, 18)[1];
    if (angle == 0.0f) {
      EXPECT_GT(along, 3.0f * down);
    } else {
      EXPECT_GT(down, 3.0f * along);
    }
    // Point-symmetric, as a diffraction pattern is.
    EXPECT_NEAR(planes.glare(10, 12)[1], along, 1e-3f * along + 1e-6f);
    EXPECT_NEAR(planes.glare(16, 6)[1], down, 1e-3f * down + 1e-6f);
  }
}

TEST_F(FftGlare, DispersionSpreadsRedFartherThanBlue) {
  // Diffraction grows with the wavelength: with dispersion the red pattern is wider than the blue
  // one, so away from a white source the glare turns red; without, it stays white.
  setBrightBlock(16, 12, 1, {40.0f, 40.0f, 40.0f});
  for (const float dispersion : {0.0f, 1.0f}) {
    SCOPED_TRACE(dispersion);
    LightingSettings s = fftGlareSettings();
    s.glareDispersion = dispersion;
    s.glareHalo = 0;
    const GlarePlanes planes = frameGlare(s);
    const Float4 far = planes.glare(22, 12);
    if (dispersion == 0.0f) {
      EXPECT_NEAR(far[0] / far[2], 1.0f, 0.01f);
    } else {
      EXPECT_GT(far[0], 1.2f * far[2]);
    }
  }
}

// --- Lens dirt and watermark ----------------------------------------------------------------------

class LensDirtAndWatermark : public ImageKernels {
 protected:
  void SetUp() override {
    clearPathRegistriesForTesting();
    ImageKernels::SetUp();
  }
  void TearDown() override { clearPathRegistriesForTesting(); }

  // A PNG of w x h pixels (red, green, blue, alpha per pixel) registered as a post image.
  float registerImage(const std::string& name, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
    const fs::path folder = fs::temp_directory_path() / "post-images";
    fs::create_directories(folder);
    platform::writeImageFile(folder / name, platform::ImageView{w, h, platform::PixelLayout::rgba8, rgba.data(), 0});
    return registerPostImagePath((folder / name).string());
  }
  // The displayed value of a pixel, as linear display light.
  static float linear(std::uint8_t v) { return kernels::decodeSrgb(static_cast<float>(v) / 255.0f); }
};

// Settings whose display value is the exposed light itself (no curve, no contrast), up to 1.
LightingSettings linearDisplay() {
  LightingSettings s;
  s.exposure = 0;
  s.highlightBurn = 1;
  s.filmicEnabled = 0;
  s.contrast = 0;
  s.saturation = 1;
  s.vignetteAmount = 0;
  return s;
}

TEST_F(LensDirtAndWatermark, LensDirtBrightensBloomAndGlareWhereTheDirtIsBright) {
  // Dirt: the left half white, the right half black.
  const float dirt = registerImage("dirt.png", 4, 1, {255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255});
  const Rgb grey{0.1f, 0.1f, 0.1f};
  setTrace(std::vector<Rgb>(kWidth * kHeight, grey));
  struct Case {
    const char* name;
    bool bloom;
  };
  for (const Case c : {Case{"bloom", true}, Case{"glare", false}}) {
    SCOPED_TRACE(c.name);
    LightingSettings s = linearDisplay();
    const LightingSettings glare = fftGlareSettings();
    s.glareEnabled = c.bloom ? 0.0f : 1.0f;
    s.glareMode = glare.glareMode;
    s.glareThreshold = glare.glareThreshold;
    s.glareIntensity = glare.glareIntensity;
    s.bloomEnabled = c.bloom ? 1.0f : 0.0f;
    s.bloomThreshold = 0;
    s.bloomIntensity = 1;
    s.lensDirtIntensity = 1;
    runFrame(s);
    const auto clean = readOutput();
    s.lensDirtId = dirt;
    runFrame(s);
    const auto dirty = readOutput();
    for (const std::uint32_t y : {2u, 12u, 21u}) {
      for (const auto& [x, factor] : {std::pair{3u, 2.0f}, std::pair{28u, 1.0f}}) {
        const std::size_t i = y * kWidth + x;
        const float added = linear(clean[i][1]) - 0.1f, addedDirty = linear(dirty[i][1]) - 0.1f;
        ASSERT_GT(added, 0.03f);
        EXPECT_NEAR(addedDirty / added, factor, 0.12f) << x << ", " << y;
      }
    }
  }
}

TEST_F(LensDirtAndWatermark, WatermarkPreviewCoversItsRectangleWithItsAlphaOnly) {
  // An 8 x 2 preview of one colour at half alpha, in the centre cell at half the output's width:
  // 16 x 4 pixels from (8, 10).
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 16; ++i) rgba.insert(rgba.end(), {200, 40, 90, 128});
  const float mark = registerImage("mark.png", 8, 2, rgba);
  setTrace(std::vector<Rgb>(kWidth * kHeight, Rgb{0.3f, 0.3f, 0.3f}));
  struct Case {
    const char* name;
    float sharpen;  // a post effect: the composite writes the output, else the tone map does
  };
  for (const Case c : {Case{"tone map", 0.0f}, Case{"composite", 0.5f}}) {
    SCOPED_TRACE(c.name);
    LightingSettings s;
    s.sharpenAmount = c.sharpen;
    runFrame(s);
    const auto plain = readOutput();
    s.watermarkEnabled = 1;
    s.watermarkPreview = 1;
    s.watermarkId = mark;
    s.watermarkPosition = 4;
    s.watermarkSize = 0.5f;
    s.watermarkMargin = 0;
    s.watermarkOpacity = 0.75f;
    runFrame(s);
    const auto marked = readOutput();
    const float alpha = 128.0f / 255.0f * 0.75f;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::size_t i = y * kWidth + x;
        if (x < 8 || x >= 24 || y < 10 || y >= 14) {
          ASSERT_EQ(marked[i], plain[i]) << x << ", " << y;
          continue;
        }
        const std::array<float, 3> colour{200, 40, 90};
        for (int k = 0; k < 3; ++k) {
          const float expected = colour[k] * alpha + static_cast<float>(plain[i][k]) * (1.0f - alpha);
          ASSERT_NEAR(static_cast<float>(marked[i][k]), expected, 1.01f) << x << ", " << y;
        }
      }
    }
  }
}

}  // namespace

}  // namespace image_kernels_test
