// One upscale of the temporal upscaler from 1360 x 768 to 1920 x 1080 against one path-traced frame at
// 1360 x 768, on the device's threads (8 unless HALVANE_CPU_DEVICE_THREADS says otherwise):
// - the traced side: one frame of the bundled sample room from its Entrance camera, one sample a
//   pixel (Renderer::draw, which records, submits and waits for the frame);
// - the upscaled side: FsrUpscaler::dispatch over inputs of the render size (noisy colour, a wall at
//   depth 10 with a nearer one at 6, a slow pan), recorded, submitted and waited for on the
//   renderer's device.
// BM_Upscale times the upscaled side alone, from 1360 x 768 or (as the governor's floor traces it)
// 800 x 448, with each pass's time ("prepare ms", "accumulate ms": the device's command times, per
// upscale); BM_BilinearPass the frame's bilinear upscale of a reduced
// trace to the same output.
// The sides run one after the other in alternating order, so both meet the same load of a shared
// machine; counters: the medians of both times and of the paired ratios (goal: at most 0.1).

#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <string>
#include <random>
#include <vector>

#include "denoise/fsr_upscaler.h"
#include "gpu_rig.h"
#include "paired_timing.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/half_float.h"
#include "sample_room.h"

namespace {

constexpr std::uint32_t kRenderW = 1360, kRenderH = 768, kDisplayW = 1920, kDisplayH = 1080;

struct UpscaleRig : bench::ListRig {
  FsrUpscaler fsr;
  ComPtr<ID3D12Resource> color, depth, motion, output;
  std::uint32_t index = 0;
  std::uint32_t renderW, renderH;

  ComPtr<ID3D12Resource> texture(DXGI_FORMAT format, std::uint32_t w, std::uint32_t h) {
    ComPtr<ID3D12Resource> r;
    const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_DEFAULT);
    const D3D12_RESOURCE_DESC desc = d3d12::texture2DDesc(format, w, h, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
                                    IID_PPV_ARGS(r.GetAddressOf()));
    return r;
  }

  explicit UpscaleRig(ID3D12Device* d, std::uint32_t w = kRenderW, std::uint32_t h = kRenderH)
      : ListRig(d), renderW(w), renderH(h) {
    fsr.create(device, fsrOutputDesc(kDisplayW, kDisplayH));
    color = texture(DXGI_FORMAT_R16G16B16A16_FLOAT, renderW, renderH);
    depth = texture(DXGI_FORMAT_R32_FLOAT, renderW, renderH);
    motion = texture(DXGI_FORMAT_R16G16_FLOAT, renderW, renderH);
    output = texture(DXGI_FORMAT_R16G16B16A16_FLOAT, kDisplayW, kDisplayH);
    const std::size_t n = std::size_t{renderW} * renderH;
    std::mt19937 random(1);
    std::uniform_real_distribution<float> unit(0.2f, 1.8f);
    std::vector<std::array<std::uint16_t, 4>> colours(n);
    std::vector<float> depths(n);
    std::vector<std::array<std::uint16_t, 2>> motions(n);
    for (std::size_t i = 0; i < n; ++i) {
      const bool near = i % renderW > renderW * 3 / 5;
      const std::uint16_t l = platform::floatToHalf((near ? 2.0f : 0.6f) * unit(random));
      colours[i] = {l, l, l, platform::floatToHalf(1.0f)};
      depths[i] = 0.1f / (near ? 6.0f : 10.0f);
      motions[i] = {platform::floatToHalf(near ? -0.7f / static_cast<float>(renderW) : -0.4f / static_cast<float>(renderW)), 0};
    }
    std::vector<ComPtr<ID3D12Resource>> keep;
    bench::upload(device, list.Get(), color.Get(), colours, keep);
    bench::upload(device, list.Get(), depth.Get(), depths, keep);
    bench::upload(device, list.Get(), motion.Get(), motions, keep);
    submitAndWait();
  }

  // One upscale: recorded, submitted and waited for.
  void frame() {
    const std::int32_t phases = fsrJitterPhaseCount(renderW, kDisplayW);
    FsrUpscaleParams p;
    p.color = color.Get(), p.depth = depth.Get(), p.motionVectors = motion.Get(), p.output = output.Get();
    p.renderWidth = renderW;
    p.renderHeight = renderH;
    FsrUpscaler::jitterOffset(static_cast<std::int32_t>(index++ % phases), phases, p.jitterX, p.jitterY);
    p.motionVectorScaleX = static_cast<float>(renderW);
    p.motionVectorScaleY = static_cast<float>(renderH);
    p.frameTimeDelta = 16.7f;
    p.cameraNear = 0.1f;
    p.cameraFar = 1.0e30f;
    p.verticalFov = 1.0f;
    fsr.dispatch(list.Get(), p);
    submitAndWait();
  }
};

ComPtr<ID3D12Device> makeDevice() {
  ComPtr<ID3D12Device> device;
  D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf()));
  return device;
}

void BM_Upscale(benchmark::State& state) {
  const ComPtr<ID3D12Device> device = makeDevice();
  UpscaleRig rig(device.Get(), static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  rig.frame();
  platform::cpu_device::timeCommands(true);
  platform::cpu_device::takeCommandTimes();
  for (auto _ : state) rig.frame();
  const std::map<std::string, double> times = platform::cpu_device::takeCommandTimes();
  platform::cpu_device::timeCommands(false);
  const auto perUpscale = [&](const char* entry) {
    const auto it = times.find(entry);
    return it == times.end() ? 0.0 : it->second * 1000.0 / static_cast<double>(state.iterations());
  };
  state.counters["prepare ms"] = perUpscale("fsr3-prepare");
  state.counters["accumulate ms"] = perUpscale("fsr3-accumulate");
}
BENCHMARK(BM_Upscale)->Args({kRenderW, kRenderH})->Args({800, 448})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpscaleAgainstTracedFrame(benchmark::State& state) {
  bench::SampleRoom room("bench-fsr-sample", kRenderW, kRenderH);
  UpscaleRig rig(room.renderer->device.Get());
  const auto trace = [&] { room.renderer->draw(room.camera, {0, 0, 0}, room.lighting); };
  const auto upscale = [&] { rig.frame(); };
  for (int i = 0; i < 3; ++i) {  // the structures of the first frames, the first touch of memory
    trace();
    upscale();
  }
  bench::paired(state, "traced ms", trace, "upscaled ms", upscale, "ratio");
  state.counters["FSR MiB"] = static_cast<double>(rig.fsr.memoryBytes()) / (1 << 20);
}
BENCHMARK(BM_UpscaleAgainstTracedFrame)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame's own upscale without the upscaler, for comparison: moving frames of the sample room at
// 1920 x 1080 traced at 1360 x 768 and brought to the output by the bilinear tone-map pass; the
// counter is that pass's time alone (the device's command times), per frame.
void BM_BilinearPass(benchmark::State& state) {
  bench::SampleRoom room("bench-fsr-bilinear", kDisplayW, kDisplayH);
  room.renderer->traceSizeGovernor().setReducedSizeMode(1);
  CameraState camera = room.camera;
  const auto frame = [&] {
    // A moving view traces at the reduced size: a small turn, or a step of the eye of an explicit camera.
    if (camera.explicitVectors) {
      camera.eye[0] += 0.002f;
    } else {
      camera.azimuth += 0.002f;
    }
    room.renderer->draw(camera, {0, 0, 0}, room.lighting);
  };
  frame();
  platform::cpu_device::timeCommands(true);
  platform::cpu_device::takeCommandTimes();
  std::int64_t frames = 0;
  for (auto _ : state) {
    frame();
    ++frames;
  }
  const std::map<std::string, double> times = platform::cpu_device::takeCommandTimes();
  platform::cpu_device::timeCommands(false);
  const auto pass = times.find("ray-tonemap");
  state.counters["bilinear ms"] = pass == times.end() || frames == 0 ? 0.0 : pass->second * 1000.0 / static_cast<double>(frames);
  state.counters["trace width"] = room.renderer->traceWidth();
}
BENCHMARK(BM_BilinearPass)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runOnDeviceThreads(argc, argv); }
