#pragma once

// The light cache and the NEE visibility cache on the scene rig: a closed room lit by a ceiling lamp,
// the caches' buffers in the trace table and their passes on their own root signature, and renders
// that run the passes around each sample as the frame does.

#include <cmath>
#include <string>
#include <vector>

#include "kernels/bindings.h"
#include "renderer/cache_passes.h"
#include "renderer/light_cache.h"
#include "renderer/nee_visibility.h"
#include "trace_rig.h"

namespace cache_rig {

using trace_test::Float4;
using trace_test::Rig;

constexpr std::uint32_t kBase = 16;  // the rig heap's trace descriptor base
constexpr std::int32_t kCellsLog2 = 16;
constexpr std::uint32_t kAllGroups = (1u << kCellsLog2) / 256;

inline std::vector<std::uint32_t> emissionLayer(float le) {
  std::vector<std::uint32_t> l = trace_test::defaultLayer();
  for (int w : {4, 5, 6}) trace_test::setWord(l, w, le);
  l[7] = 1;
  return l;
}

// A closed 4 x 4 x 3 m room, walls of albedo `albedo` facing in, a 1 x 1 m lamp of radiance `lamp`
// under the ceiling, the camera in a corner looking across.
inline void buildRoom(Rig& rig, float albedo, float lamp) {
  using trace_test::quad;
  const std::uint32_t wall = trace_test::colourWord(albedo, albedo, albedo);
  rig.meshes = {quad({-2, -2, 0}, {4, 0, 0}, {0, 4, 0}, wall),  // floor, up
                quad({-2, -2, 3}, {0, 4, 0}, {4, 0, 0}, wall),  // ceiling, down
                quad({-2, -2, 0}, {0, 4, 0}, {0, 0, 3}, wall),  // x = -2, facing +x
                quad({2, -2, 0}, {0, 0, 3}, {0, 4, 0}, wall),   // x = 2, facing -x
                quad({-2, -2, 0}, {0, 0, 3}, {4, 0, 0}, wall),  // y = -2, facing +y
                quad({-2, 2, 0}, {4, 0, 0}, {0, 0, 3}, wall),   // y = 2, facing -y
                quad({-0.5f, -0.5f, 2.95f}, {0, 1, 0}, {1, 0, 0}, 0xff000000u, 1u)};
  rig.layers = trace_test::defaultLayer();
  const std::vector<std::uint32_t> emitter = emissionLayer(lamp);
  rig.layers.insert(rig.layers.end(), emitter.begin(), emitter.end());
  rig.emitters = trace_test::emitterTable(rig.meshes[6], 6);
  trace_test::lookAt(rig.frame, {-1.8f, -1.8f, 1.6f}, {1.0f, 1.0f, 1.0f}, 70.0f, rig.width, rig.height);
}

// A uniform sky of radiance 1 and a sun, both outside whatever closes the scene.
inline void sunAndSky(Rig& rig) {
  namespace lighting = kernels::lighting;
  rig.environment = trace_test::uniformEnvironment(1.0f, 1.0f, 1.0f);
  trace_test::setLighting(rig.lighting, lighting::sunIntensity, 2.0f);
  trace_test::setLighting(rig.lighting, lighting::sunAzimuth, 30.0f);
  trace_test::setLighting(rig.lighting, lighting::sunElevation, 50.0f);
  trace_test::setLighting(rig.lighting, lighting::sunTemperature, 5500.0f);
}

// A cache buffer in the trace table and its two passes.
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

  // The first 64 words (the light cache's header with its counters at words 16..21).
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

// The "-lc" trace with the cache's begin and resolve passes around each sample.
class LightCacheRun {
 public:
  LightCacheRun(Rig& rig, LightCacheSettings settings, std::uint32_t capLevel)
      : rig_(rig), settings_(withCells(settings)), cap_(capLevel), passes_(prepare(rig), "light-cache-begin",
                                                                            "light-cache-resolve",
                                                                            lightCacheBufferBytes(settings_),
                                                                            kernels::kLightCacheDescriptor) {}

  // Sample s (from 1); the accumulation after it.
  std::vector<Float4> sample(std::uint32_t s) {
    const std::uint32_t mode = s == 1 ? 2 : 0;
    passes_.run(true, makeLightCacheConstants(settings_, 0.0f, mode, cap_), mode ? kAllGroups : 1);
    std::vector<Float4> image = rig_.render(1, s);
    passes_.run(false, makeLightCacheConstants(settings_, 0.0f, 0, 0), kAllGroups);
    return image;
  }
  std::vector<std::uint32_t> header() { return passes_.header(); }

 private:
  static LightCacheSettings withCells(LightCacheSettings s) {
    s.cellCountLog2 = kCellsLog2;
    return s;
  }
  static Rig& prepare(Rig& rig) {
    rig.variants = {"lc"};
    rig.build();
    return rig;
  }
  Rig& rig_;
  LightCacheSettings settings_;
  std::uint32_t cap_;
  CachePasses passes_;
};

// The trace with option bit 4: the NEE visibility begin pass before the first sample, its resolve after
// each.
class NeeVisibilityRun {
 public:
  NeeVisibilityRun(Rig& rig, NeeVisibilitySettings settings)
      : rig_(rig), settings_(withCells(settings)), passes_(prepare(rig), "nee-visibility-begin", "nee-visibility-resolve",
                                                           neeVisibilityBufferBytes(settings_),
                                                           kernels::kNeeVisibilityDescriptor) {
    passes_.run(true, makeNeeVisibilityConstants(settings_, true), kAllGroups);
  }

  std::vector<Float4> sample(std::uint32_t s) {
    std::vector<Float4> image = rig_.render(1, s);
    passes_.run(false, makeNeeVisibilityConstants(settings_, false), kAllGroups);
    return image;
  }

 private:
  static NeeVisibilitySettings withCells(NeeVisibilitySettings s) {
    s.cellCountLog2 = kCellsLog2;
    return s;
  }
  static Rig& prepare(Rig& rig) {
    rig.lighting.optionWord |= kernels::kOptionNeeVisibility;
    rig.build();
    return rig;
  }
  Rig& rig_;
  NeeVisibilitySettings settings_;
  CachePasses passes_;
};

// Root mean square difference of the green channel.
inline double rmsError(const std::vector<Float4>& a, const std::vector<Float4>& reference) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i][1] - reference[i][1]) * (a[i][1] - reference[i][1]);
  return std::sqrt(sum / static_cast<double>(a.size()));
}

inline double mean(const std::vector<Float4>& image) {
  return trace_test::channelStats(image, 1, [](std::size_t) { return true; }).mean;
}

}  // namespace cache_rig
