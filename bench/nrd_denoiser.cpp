// One denoised frame of the real-time denoiser against one path-traced frame, at 1280 x 720 on the
// device's threads (8 unless HALVANE_CPU_DEVICE_THREADS says otherwise):
// - the traced side: one frame of the bundled sample room from its Entrance camera, one sample a
//   pixel (Renderer::draw, which records, submits and waits for the frame);
// - the denoised side: NrdDenoiser::dispatch over a G-buffer of the same size (a wall and a nearer
//   wall, noisy radiance), recorded, submitted and waited for on the renderer's device.
// BM_DenoisedFrame times the denoised side alone, 20 frames; "cpu ms" is the process's processor time per
// frame, which a loaded machine changes less than the wall time.
// The sides run one after the other in alternating order, so both meet the same load of a shared
// machine; counters: the medians of both times and of the paired ratios (goal: at most 0.1).

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "denoise/nrd_denoiser.h"
#include "gpu_rig.h"
#include "nrd_inputs.h"
#include "paired_timing.h"
#include "platform/half_float.h"
#include "sample_room.h"

namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

// The denoiser on a device with its own queue and list, its inputs filled once.
struct DenoiseRig : bench::ListRig {
  NrdDenoiserPtr nrd;

  explicit DenoiseRig(ID3D12Device* d) : ListRig(d), nrd(NrdDenoiser::create(d, kWidth, kHeight, 0.0f)) {
    std::vector<ComPtr<ID3D12Resource>> keep;
    bench::fillNrdInputs(device, list.Get(), *nrd, kWidth, kHeight, keep);
    submitAndWait();
  }
  // One frame: the passes recorded, submitted and waited for.
  void frame() {
    static constexpr float kView[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float f = 1.0f / std::tan(0.5f * 60.0f * 3.14159265f / 180.0f);
    const float aspect = static_cast<float>(kWidth) / kHeight;
    const float projection[16] = {f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, 1.0001f, -0.10001f, 0, 0, 1, 0};
    const float jitter[2] = {0, 0};
    nrd->transitionInputs(list.Get());
    nrd->dispatch(list.Get(), kView, projection, jitter, false, 0, 0);
    submitAndWait();
  }
};

void BM_DenoisedFrame(benchmark::State& state) {
  ComPtr<ID3D12Device> device;
  D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf()));
  DenoiseRig rig(device.Get());
  rig.frame();
  const double cpuBefore = bench::cpuSeconds();
  for (auto _ : state) rig.frame();
  state.counters["cpu ms"] = 1000.0 * (bench::cpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DenoisedFrame)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DenoisedFrameAgainstTracedFrame(benchmark::State& state) {
  bench::SampleRoom room("bench-nrd-sample", kWidth, kHeight);
  Renderer& renderer = *room.renderer;
  const LightingSettings& lighting = room.lighting;
  const CameraState& camera = room.camera;

  DenoiseRig rig(renderer.device.Get());
  const auto denoise = [&] { rig.frame(); };
  // Warm-up: the structures of the first frames, the pools' first touch.
  for (int i = 0; i < 3; ++i) {
    renderer.draw(camera, {0, 0, 0}, lighting);
    denoise();
  }

  std::vector<double> traced, denoised, ratios;
  for (auto _ : state) {
    double t = 0, d = 0;
    if (traced.size() % 2 == 0) {
      t = bench::elapsedMs([&] { renderer.draw(camera, {0, 0, 0}, lighting); });
      d = bench::elapsedMs(denoise);
    } else {
      d = bench::elapsedMs(denoise);
      t = bench::elapsedMs([&] { renderer.draw(camera, {0, 0, 0}, lighting); });
    }
    traced.push_back(t);
    denoised.push_back(d);
    ratios.push_back(d / t);
  }
  state.counters["traced ms"] = bench::medianOf(traced);
  state.counters["denoised ms"] = bench::medianOf(denoised);
  state.counters["ratio"] = bench::medianOf(ratios);
  state.counters["NRD MiB"] = static_cast<double>(rig.nrd->memoryBytes()) / (1 << 20);
}
BENCHMARK(BM_DenoisedFrameAgainstTracedFrame)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runOnDeviceThreads(argc, argv); }
