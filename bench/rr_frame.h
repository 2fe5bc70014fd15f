#pragma once

// For the benchmarks of Ray Reconstruction: a traced frame (a noisy wall at depth 10 with a nearer wall
// on the right, its guides at the render size and the output), made and filled once, and one
// evaluation of our NGX runtime on it, recorded, submitted and waited for.

#include <array>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "denoise/dlss_feature.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "gpu_rig.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/folders.h"
#include "platform/half_float.h"

namespace bench {

inline std::uint16_t half(float v) { return platform::floatToHalf(v); }

inline ComPtr<ID3D12Resource> buffer(ID3D12Device* device, std::uint64_t bytes) {
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
  const D3D12_RESOURCE_DESC desc = d3d12::bufferDesc(bytes, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  ComPtr<ID3D12Resource> r;
  device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                  IID_PPV_ARGS(r.GetAddressOf()));
  return r;
}

// The guides and colour of the traced frame, and the output, made and filled once.
struct Frame {
  std::uint32_t w, h, outW, outH;
  ComPtr<ID3D12Resource> colour, depth, motion, diffuse, specular, normals, output;

  Frame(ListRig& rig, std::uint32_t width, std::uint32_t height, std::uint32_t outputWidth, std::uint32_t outputHeight)
      : w(width), h(height), outW(outputWidth), outH(outputHeight) {
    ID3D12Device* d = rig.device;
    colour = uavTexture(d, DXGI_FORMAT_R16G16B16A16_FLOAT, w, h);
    depth = uavTexture(d, DXGI_FORMAT_R32_FLOAT, w, h);
    motion = uavTexture(d, DXGI_FORMAT_R16G16_FLOAT, w, h);
    diffuse = uavTexture(d, DXGI_FORMAT_R8G8B8A8_UNORM, w, h);
    specular = uavTexture(d, DXGI_FORMAT_R16G16B16A16_FLOAT, w, h);
    normals = uavTexture(d, DXGI_FORMAT_R16G16B16A16_FLOAT, w, h);
    output = uavTexture(d, DXGI_FORMAT_R16G16B16A16_FLOAT, outW, outH);
    const std::size_t n = std::size_t{w} * h;
    std::mt19937 random(1);
    std::exponential_distribution<float> noise(1.0f);
    std::vector<std::array<std::uint16_t, 4>> c(n), s(n, {half(0.04f), half(0.04f), half(0.04f), half(1)}),
        nr(n, {half(0), half(0), half(-1), half(0.5f)});
    std::vector<std::array<std::uint8_t, 4>> a(n, {150, 140, 120, 255});
    std::vector<std::array<std::uint16_t, 2>> m(n, {half(0.5f / w), half(0.0f)});
    std::vector<float> z(n);
    for (std::size_t i = 0; i < n; ++i) {
      const bool near = i % w > w * 3 / 5;
      z[i] = 1.0f - 1.0f / (near ? 6.0f : 10.0f);
      const float l = (near ? 2.0f : 0.6f) * noise(random);
      c[i] = {half(0.6f * l), half(0.55f * l), half(0.5f * l), half(1)};
    }
    std::vector<ComPtr<ID3D12Resource>> keep;
    upload(d, rig.list.Get(), colour.Get(), c, keep);
    upload(d, rig.list.Get(), depth.Get(), z, keep);
    upload(d, rig.list.Get(), motion.Get(), m, keep);
    upload(d, rig.list.Get(), diffuse.Get(), a, keep);
    upload(d, rig.list.Get(), specular.Get(), s, keep);
    upload(d, rig.list.Get(), normals.Get(), nr, keep);
    rig.submitAndWait();
  }
};

// Ray Reconstruction of the frame.
struct RrSide {
  ListRig& rig;
  Frame& frame;
  DlssFeature feature;

  RrSide(ListRig& r, Frame& f) : rig(r), frame(f) {
    DlssCreateDesc desc;
    desc.quality = 1;
    desc.renderWidth = f.w, desc.renderHeight = f.h, desc.outputWidth = f.outW, desc.outputHeight = f.outH;
    feature.create(rig.list.Get(), desc);
    rig.submitAndWait();
  }
  void run() {
    DlssResources r;
    r.color = frame.colour.Get(), r.depth = frame.depth.Get(), r.motionVectors = frame.motion.Get();
    r.diffuseAlbedo = frame.diffuse.Get(), r.specularAlbedo = frame.specular.Get(), r.normals = frame.normals.Get();
    r.output = frame.output.Get();
    DlssFrame f;
    f.motionScaleX = static_cast<float>(frame.w), f.motionScaleY = static_cast<float>(frame.h);
    f.frameTimeDeltaMs = 16.7f;
    feature.evaluate(rig.list.Get(), r, f);
    rig.submitAndWait();
  }
};

// Runs body(rig, renderWidth, renderHeight) on the CPU device made an RTX adapter with NGX started,
// the render size Quality gives for the output; marks the benchmark skipped when Ray Reconstruction is
// unavailable.
template <typename Body>
void onRtxDevice(benchmark::State& state, const char* dataFolder, std::uint32_t outW, std::uint32_t outH, Body body) {
  namespace cd = platform::cpu_device;
  cd::setAdaptersForTesting({cd::rtxAdapter()});
  ComPtr<ID3D12Device> device;
  D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf()));
  const std::filesystem::path data = std::filesystem::temp_directory_path() / dataFolder;
  if (!initNgx(device.Get(), data, platform::executableFolder(), false).rrAvailable) {
    state.SkipWithError("DLSS Ray Reconstruction unavailable (are the module texts beside the program?)");
    cd::restoreAdapters();
    return;
  }
  std::uint32_t w = 0, h = 0;
  dlssOptimalRenderSize(false, 1, outW, outH, w, h);
  {
    ListRig rig(device.Get());
    body(rig, w, h);
  }
  shutdownNgx();
  cd::restoreAdapters();
}

}  // namespace bench
