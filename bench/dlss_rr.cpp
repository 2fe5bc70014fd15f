// DLSS Ray Reconstruction of our NGX runtime against the program's own path on the same frame, at
// 1280 x 720 output, Quality (853 x 480 traced), on the device's threads (8 unless
// HALVANE_CPU_DEVICE_THREADS says otherwise), the CPU device standing for an RTX adapter:
// - RR: DlssFeature::evaluate (demodulation, temporal accumulation, a-trous filter, remodulation and
//   the temporal upscaler), recorded, submitted and waited for;
// - NRD plus FSR: NrdDenoiser::dispatch at the traced size, then the temporal upscaler to the output,
//   recorded, submitted and waited for.
// Both see a wall at depth 10 with a nearer wall on the right and noisy light. The sides run one after
// the other in alternating order; counters: the medians of both times and of RR over NRD plus FSR
// (goal: at most 1.2).

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "denoise/dlss_feature.h"
#include "denoise/ngx_pin.h"
#include "denoise/ngx_status.h"
#include "denoise/nrd_denoiser.h"
#include "gpu_rig.h"
#include "nrd_inputs.h"
#include "paired_timing.h"
#include "platform/d3d12/cpu_device_test.h"
#include "platform/folders.h"
#include "platform/half_float.h"
#include "platform/vendor/fsr3/fsr3.h"
#include "rr_frame.h"

namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

using bench::Frame;
using bench::RrSide;

// NRD at the traced size, then the temporal upscaler to the output.
struct NrdFsrSide {
  bench::ListRig& rig;
  Frame& frame;
  NrdDenoiserPtr nrd;
  std::vector<std::uint8_t> scratch;
  std::unique_ptr<FfxFsr3UpscalerContext> context = std::make_unique<FfxFsr3UpscalerContext>();
  ComPtr<ID3D12Resource> dilatedDepth, dilatedMotion, previousDepth;

  NrdFsrSide(bench::ListRig& r, Frame& f) : rig(r), frame(f), nrd(NrdDenoiser::create(r.device, f.w, f.h, 0.0f)) {
    std::vector<ComPtr<ID3D12Resource>> keep;
    bench::fillNrdInputs(r.device, r.list.Get(), *nrd, f.w, f.h, keep);
    r.submitAndWait();
    scratch.resize(ffxGetScratchMemorySizeDX12(1));
    FfxFsr3UpscalerContextDescription d;
    d.flags = FFX_FSR3UPSCALER_ENABLE_HIGH_DYNAMIC_RANGE | FFX_FSR3UPSCALER_ENABLE_DEPTH_INFINITE;
    d.maxRenderSize = {f.w, f.h};
    d.maxUpscaleSize = {kWidth, kHeight};
    ffxGetInterfaceDX12(&d.backendInterface, r.device, scratch.data(), scratch.size(), 1);
    ffxFsr3UpscalerContextCreate(context.get(), &d);
    dilatedDepth = bench::uavTexture(r.device, DXGI_FORMAT_R32_FLOAT, f.w, f.h);
    dilatedMotion = bench::uavTexture(r.device, DXGI_FORMAT_R16G16_FLOAT, f.w, f.h);
    previousDepth = bench::uavTexture(r.device, DXGI_FORMAT_R32_FLOAT, f.w, f.h);
  }
  ~NrdFsrSide() { ffxFsr3UpscalerContextDestroy(context.get()); }

  void run() {
    static constexpr float kView[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float focal = 1.0f / std::tan(0.5f * 60.0f * 3.14159265f / 180.0f);
    const float aspect = static_cast<float>(kWidth) / kHeight;
    const float projection[16] = {focal / aspect, 0, 0, 0, 0, focal, 0, 0, 0, 0, 1.0001f, -0.10001f, 0, 0, 1, 0};
    const float jitter[2] = {0, 0};
    nrd->transitionInputs(rig.list.Get());
    nrd->dispatch(rig.list.Get(), kView, projection, jitter, false, frame.w, frame.h);
    FfxFsr3UpscalerDispatchDescription d;
    d.commandList = ffxGetCommandListDX12(rig.list.Get());
    d.color = ffxGetResourceDX12(frame.colour.Get(), {}, L"FSR_Color", FFX_RESOURCE_STATE_COMPUTE_READ);
    d.depth = ffxGetResourceDX12(frame.depth.Get(), {}, L"FSR_Depth", FFX_RESOURCE_STATE_COMPUTE_READ);
    d.motionVectors = ffxGetResourceDX12(frame.motion.Get(), {}, L"FSR_MotionVectors", FFX_RESOURCE_STATE_COMPUTE_READ);
    d.output = ffxGetResourceDX12(frame.output.Get(), {}, L"FSR_Output", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.dilatedDepth = ffxGetResourceDX12(dilatedDepth.Get(), {}, L"FSR_DilatedDepth", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.dilatedMotionVectors = ffxGetResourceDX12(dilatedMotion.Get(), {}, L"FSR_DilatedMotionVectors", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.reconstructedPrevNearestDepth =
        ffxGetResourceDX12(previousDepth.Get(), {}, L"FSR_ReconstructedPrevNearestDepth", FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    d.motionVectorScale = {static_cast<float>(frame.w), static_cast<float>(frame.h)};
    d.renderSize = {frame.w, frame.h};
    d.upscaleSize = {kWidth, kHeight};
    d.frameTimeDelta = 16.7f;
    d.cameraNear = 0.1f;
    d.cameraFar = 3.4e38f;
    d.cameraFovAngleVertical = 1.0f;
    ffxFsr3UpscalerContextDispatch(context.get(), &d);
    rig.submitAndWait();
  }
};

void BM_RayReconstructionAgainstNrdAndFsr(benchmark::State& state) {
  bench::onRtxDevice(state, "bench-dlss-rr", kWidth, kHeight, [&](bench::ListRig& rig, std::uint32_t w, std::uint32_t h) {
    Frame frame(rig, w, h, kWidth, kHeight);
    RrSide rr(rig, frame);
    NrdFsrSide own(rig, frame);
    for (int i = 0; i < 3; ++i) {  // warm-up: first touches, histories
      rr.run();
      own.run();
    }
    bench::paired(state, "NRD+FSR ms", [&] { own.run(); }, "RR ms", [&] { rr.run(); }, "ratio");
    state.counters["render w"] = w;
    state.counters["RR MiB"] = static_cast<double>(dlssFeatureMemoryBytes(&rr.feature)) / (1 << 20);
  });
}
BENCHMARK(BM_RayReconstructionAgainstNrdAndFsr)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runOnDeviceThreads(argc, argv); }
