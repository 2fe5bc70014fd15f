// The light cache and the NEE visibility cache as the path tracer uses them, in a closed room lit by
// a ceiling lamp: the cache keeps the room's brightness (against a deep reference) and lowers its
// noise; the visibility cache leaves the mean alone, lowers the noise where the sun and the sky cannot
// reach, and changes nothing where every light is seen.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kernels/bindings.h"
#include "renderer/cache_passes.h"
#include "renderer/renderer_light_cache.h"
#include "renderer/renderer_nee_visibility.h"
#include "trace_rig.h"

using namespace trace_test;
namespace lighting = kernels::lighting;

namespace {

constexpr std::uint32_t kSize = 24;
constexpr std::uint32_t kBase = 16;  // the test heap's trace descriptor base
constexpr std::int32_t kCellsLog2 = 16;

std::vector<std::uint32_t> emissionLayer(float le) {
  std::vector<std::uint32_t> l = defaultLayer();
  for (int w : {4, 5, 6}) setWord(l, w, le);
  l[7] = 1;
  return l;
}

// A closed 4 x 4 x 3 m room, walls of albedo `albedo` facing in, a 1 x 1 m lamp under the ceiling,
// the camera in a corner looking across.
void buildRoom(Rig& rig, float albedo, float lamp) {
  const std::uint32_t wall = colourWord(albedo, albedo, albedo);
  rig.meshes = {quad({-2, -2, 0}, {4, 0, 0}, {0, 4, 0}, wall),   // floor, up
                quad({-2, -2, 3}, {0, 4, 0}, {4, 0, 0}, wall),   // ceiling, down
                quad({-2, -2, 0}, {0, 4, 0}, {0, 0, 3}, wall),   // x = -2, +x
                quad({2, -2, 0}, {0, 0, 3}, {0, 4, 0}, wall),    // x = 2, -x
                quad({-2, -2, 0}, {0, 0, 3}, {4, 0, 0}, wall),   // y = -2, +y
                quad({-2, 2, 0}, {4, 0, 0}, {0, 0, 3}, wall),    // y = 2, -y
                quad({-0.5f, -0.5f, 2.95f}, {0, 1, 0}, {1, 0, 0}, 0xff000000u, 1u)};
  rig.layers = defaultLayer();
  const std::vector<std::uint32_t> emitter = emissionLayer(lamp);
  rig.layers.insert(rig.layers.end(), emitter.begin(), emitter.end());
  rig.emitters = emitterTable(rig.meshes[6], 6);
  lookAt(rig.frame, {-1.8f, -1.8f, 1.6f}, {1.0f, 1.0f, 1.0f}, 70.0f, rig.width, rig.height);
}

// A cache buffer in the trace table and its two passes on their own root signature.
class CachePasses {
 public:
  CachePasses(Rig& rig, const char* begin, const char* resolve, std::uint64_t bytes, std::uint32_t descriptor)
      : rig_(rig) {
    gpu_test::ComputeGpu& g = rig.gpu;
    root_ = cache_passes::makeRootSignature(g.device.Get(), "root signature", "root");
    begin_ = pipeline(begin);
    resolve_ = pipeline(resolve);
    buffer = g.writable(bytes);
    cache_passes::writeRawView(g.device.Get(), buffer.Get(), g.cpuSlot(kBase + descriptor));
  }

  template <typename Constants>
  void run(bool begin, const Constants& constants, std::uint32_t groups) {
    gpu_test::ComputeGpu& g = rig_.gpu;
    g.list->SetComputeRootSignature(root_.Get());
    g.list->SetComputeRoot32BitConstants(0, 12, &constants, 0);
    g.list->SetComputeRootUnorderedAccessView(1, buffer->GetGPUVirtualAddress());
    g.list->SetPipelineState(begin ? begin_.Get() : resolve_.Get());
    g.list->Dispatch(groups, 1, 1);
    g.submitAndWait();
  }

  std::vector<std::uint32_t> header() { return rig_.gpu.read<std::uint32_t>(buffer.Get(), 64); }

  ComPtr<ID3D12Resource> buffer;

 private:
  ComPtr<ID3D12PipelineState> pipeline(const char* entry) {
    const std::string text = kernels::kernelFileText(entry, {});
    D3D12_COMPUTE_PIPELINE_STATE_DESC d{};
    d.pRootSignature = root_.Get();
    d.CS = {text.data(), text.size()};
    ComPtr<ID3D12PipelineState> p;
    EXPECT_EQ(rig_.gpu.device->CreateComputePipelineState(&d, IID_PPV_ARGS(p.GetAddressOf())), S_OK);
    return p;
  }
  Rig& rig_;
  ComPtr<ID3D12RootSignature> root_;
  ComPtr<ID3D12PipelineState> begin_, resolve_;
};

constexpr std::uint32_t kAllGroups = (1u << kCellsLog2) / 256;

// Renders `samples` frames with the light cache (begin, trace, resolve each frame); the header of the
// last frame in header.
std::vector<Float4> renderWithLightCache(Rig& rig, LightCacheSettings settings, std::uint32_t cap,
                                         std::uint32_t samples, std::vector<std::uint32_t>& header) {
  settings.cellCountLog2 = kCellsLog2;
  rig.variants = {"lc"};
  rig.build();
  CachePasses passes(rig, "light-cache-begin", "light-cache-resolve", lightCacheBufferBytes(settings),
                     kernels::kLightCacheDescriptor);
  std::vector<Float4> image;
  for (std::uint32_t s = 1; s <= samples; ++s) {
    const std::uint32_t mode = s == 1 ? 2 : 0;
    passes.run(true, makeLightCacheConstants(settings, 0.0f, mode, cap), mode ? kAllGroups : 1);
    image = rig.render(1, s);
    passes.run(false, makeLightCacheConstants(settings, 0.0f, 0, 0), kAllGroups);
  }
  header = passes.header();
  return image;
}

double mean(const std::vector<Float4>& image) {
  return channelStats(image, 1, [](std::size_t) { return true; }).mean;
}

double rmsError(const std::vector<Float4>& a, const std::vector<Float4>& reference) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i][1] - reference[i][1]) * (a[i][1] - reference[i][1]);
  return std::sqrt(sum / a.size());
}

std::vector<Float4> reference(float albedo, float pathDepth, std::uint32_t samples) {
  Rig rig(kSize, kSize);
  buildRoom(rig, albedo, 4.0f);
  rig.lighting = defaultLighting(pathDepth);
  return rig.render(samples);
}

}  // namespace

TEST(LightCacheTest, PathsEndIntoTheCacheAtTheCapLevelAndKeepTheRoomsBrightness) {
  const std::vector<Float4> deep = reference(0.7f, 8.0f, 256);
  Rig rig(kSize, kSize);
  buildRoom(rig, 0.7f, 4.0f);
  rig.lighting = defaultLighting(8.0f);
  LightCacheSettings settings;
  settings.footprintScale = 0.0f;  // the cap level alone ends paths
  settings.cellSize = 4.0f;
  std::vector<std::uint32_t> header;
  const std::vector<Float4> cached = renderWithLightCache(rig, settings, 2, 64, header);
  const std::uint32_t ended = header[16], cells = header[20], mature = header[21];
  EXPECT_GT(ended, kSize * kSize / 2) << "paths end into mature cells at the cap level";
  EXPECT_GT(cells, 20u);
  EXPECT_GT(mature, 0u);
  EXPECT_LE(mature, cells);
  EXPECT_NEAR(mean(cached), mean(deep), 0.05 * mean(deep));
}

TEST(LightCacheTest, TheViewportCacheKeepsTheMeanAndLowersTheErrorAtEqualSamples) {
  const std::vector<Float4> truth = reference(0.7f, 3.0f, 512);
  Rig plain(kSize, kSize);
  buildRoom(plain, 0.7f, 4.0f);
  plain.lighting = defaultLighting(3.0f);
  constexpr std::uint32_t kSamples = 16;
  const std::vector<Float4> uncached = plain.render(kSamples);

  Rig rig(kSize, kSize);
  buildRoom(rig, 0.7f, 4.0f);
  rig.lighting = defaultLighting(3.0f);
  LightCacheSettings settings;
  settings.cellSize = 4.0f;
  std::vector<std::uint32_t> header;
  const std::vector<Float4> cached = renderWithLightCache(rig, settings, 0, kSamples, header);
  EXPECT_GT(header[16], 0u) << "paths end where their cone outgrows the cell";
  EXPECT_NEAR(mean(cached), mean(truth), 0.03 * mean(truth));
  EXPECT_LT(rmsError(cached, truth), 0.8 * rmsError(uncached, truth));
}

namespace {

// Renders with the NEE visibility cache: its begin pass before the first sample, its resolve after
// each.
std::vector<Float4> renderWithNeeVisibility(Rig& rig, std::uint32_t samples) {
  NeeVisibilitySettings settings;
  settings.cellCountLog2 = kCellsLog2;
  // A 24 x 24 image gives a cell few shadow rays a frame: the shares are trusted after 8.
  settings.minTries = 8;
  rig.lighting.words[lighting::kOptionWord / 4] |= kernels::kOptionNeeVisibility;
  rig.build();
  CachePasses passes(rig, "nee-visibility-begin", "nee-visibility-resolve", neeVisibilityBufferBytes(settings),
                     kernels::kNeeVisibilityDescriptor);
  passes.run(true, makeNeeVisibilityConstants(settings, true), kAllGroups);
  std::vector<Float4> image;
  for (std::uint32_t s = 1; s <= samples; ++s) {
    image = rig.render(1, s);
    passes.run(false, makeNeeVisibilityConstants(settings, false), kAllGroups);
  }
  return image;
}

void sunAndSky(Rig& rig) {
  rig.environment = uniformEnvironment(1.0f, 1.0f, 1.0f);
  setLighting(rig.lighting, lighting::sunIntensity, 2.0f);
  setLighting(rig.lighting, lighting::sunAzimuth, 30.0f);
  setLighting(rig.lighting, lighting::sunElevation, 50.0f);
  setLighting(rig.lighting, lighting::sunTemperature, 5500.0f);
}

}  // namespace

TEST(NeeVisibilityTest, ALampLitRoomWithTheSunOutsideKeepsItsMeanWithLessNoise) {
  const auto room = [](Rig& rig) {
    buildRoom(rig, 0.3f, 4.0f);
    rig.lighting = defaultLighting(2.0f);
    sunAndSky(rig);
  };
  Rig deep(kSize, kSize);
  room(deep);
  const std::vector<Float4> truth = deep.render(512);

  constexpr std::uint32_t kSamples = 16;
  Rig plain(kSize, kSize);
  room(plain);
  const std::vector<Float4> uncached = plain.render(kSamples);
  Rig rig(kSize, kSize);
  room(rig);
  const std::vector<Float4> cached = renderWithNeeVisibility(rig, kSamples);

  const Stats a = channelStats(cached, 1, [](std::size_t) { return true; });
  const Stats b = channelStats(truth, 1, [](std::size_t) { return true; });
  EXPECT_NEAR(a.mean, b.mean, 4.0 * std::hypot(rmsError(cached, truth) / kSize, b.error) + 0.005 * b.mean);
  EXPECT_LT(rmsError(cached, truth), 0.8 * rmsError(uncached, truth));
}

TEST(NeeVisibilityTest, AnOpenSceneWhereEveryLightIsSeenIsUnchanged) {
  const auto open = [](Rig& rig) {
    rig.meshes = {quad({-10, -10, 0}, {20, 0, 0}, {0, 20, 0}, colourWord(0.5f, 0.5f, 0.5f))};
    rig.lighting = defaultLighting(2.0f);
    sunAndSky(rig);
    lookAt(rig.frame, {0, -3, 2}, {0, 0, 0}, 60.0f, rig.width, rig.height);
  };
  Rig plain(kSize, kSize);
  open(plain);
  const std::vector<Float4> uncached = plain.render(8);
  Rig rig(kSize, kSize);
  open(rig);
  const std::vector<Float4> cached = renderWithNeeVisibility(rig, 8);
  EXPECT_LT(rmsError(cached, uncached), 1e-3 * mean(uncached));
}
