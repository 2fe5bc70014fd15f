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

namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

std::uint16_t half(float v) { return platform::floatToHalf(v); }

// The guides and colour of the traced frame, and the output, made and filled once.
struct Frame {
  std::uint32_t w, h;
  ComPtr<ID3D12Resource> colour, depth, motion, diffuse, specular, normals, output;

  Frame(bench::ListRig& rig, std::uint32_t width, std::uint32_t height) : w(width), h(height) {
    ID3D12Device* d = rig.device;
    colour = bench::uavTexture(d, DXGI_FORMAT_R16G16B16A16_FLOAT, w, h);
    depth = bench::uavTexture(d, DXGI_FORMAT_R32_FLOAT, w, h);
    motion = bench::uavTexture(d, DXGI_FORMAT_R16G16_FLOAT, w, h);
    diffuse = bench::uavTexture(d, DXGI_FORMAT_R8G8B8A8_UNORM, w, h);
    specular = bench::uavTexture(d, DXGI_FORMAT_R16G16B16A16_FLOAT, w, h);
    normals = bench::uavTexture(d, DXGI_FORMAT_R16G16B16A16_FLOAT, w, h);
    output = bench::uavTexture(d, DXGI_FORMAT_R16G16B16A16_FLOAT, kWidth, kHeight);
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
    bench::upload(d, rig.list.Get(), colour.Get(), c, keep);
    bench::upload(d, rig.list.Get(), depth.Get(), z, keep);
    bench::upload(d, rig.list.Get(), motion.Get(), m, keep);
    bench::upload(d, rig.list.Get(), diffuse.Get(), a, keep);
    bench::upload(d, rig.list.Get(), specular.Get(), s, keep);
    bench::upload(d, rig.list.Get(), normals.Get(), nr, keep);
    rig.submitAndWait();
  }
};

// Ray Reconstruction of the frame.
struct RrSide {
  bench::ListRig& rig;
  Frame& frame;
  DlssFeature feature;

  RrSide(bench::ListRig& r, Frame& f) : rig(r), frame(f) {
    DlssCreateDesc desc;
    desc.quality = 1;
    desc.renderWidth = f.w, desc.renderHeight = f.h, desc.outputWidth = kWidth, desc.outputHeight = kHeight;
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
  namespace cd = platform::cpu_device;
  cd::setAdaptersForTesting({cd::rtxAdapter()});
  ComPtr<ID3D12Device> device;
  D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_12_0, IID_PPV_ARGS(device.GetAddressOf()));
  const std::filesystem::path data = std::filesystem::temp_directory_path() / "bench-dlss-rr";
  if (!initNgx(device.Get(), data, platform::executableFolder(), false).rrAvailable) {
    state.SkipWithError("DLSS Ray Reconstruction unavailable (are the module texts beside the program?)");
    return;
  }
  std::uint32_t w = 0, h = 0;
  dlssOptimalRenderSize(false, 1, kWidth, kHeight, w, h);
  {
    bench::ListRig rig(device.Get());
    Frame frame(rig, w, h);
    RrSide rr(rig, frame);
    NrdFsrSide own(rig, frame);
    for (int i = 0; i < 3; ++i) {  // warm-up: first touches, histories
      rr.run();
      own.run();
    }
    bench::paired(state, "NRD+FSR ms", [&] { own.run(); }, "RR ms", [&] { rr.run(); }, "ratio");
    state.counters["render w"] = w;
    state.counters["RR MiB"] = static_cast<double>(dlssFeatureMemoryBytes(&rr.feature)) / (1 << 20);
  }
  shutdownNgx();
  cd::restoreAdapters();
}
BENCHMARK(BM_RayReconstructionAgainstNrdAndFsr)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runOnDeviceThreads(argc, argv); }
