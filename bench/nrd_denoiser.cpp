// One denoised frame of the real-time denoiser against one path-traced frame, at 1280 x 720 on the
// device's threads (8 unless HALVANE_CPU_DEVICE_THREADS says otherwise):
// - the traced side: one frame of the bundled sample room from its Entrance camera, one sample a
//   pixel (Renderer::draw, which records, submits and waits for the frame);
// - the denoised side: NrdDenoiser::dispatch over a G-buffer of the same size (a wall and a nearer
//   wall, noisy radiance), recorded, submitted and waited for on the renderer's device.
// BM_DenoisedFrame times the denoised side alone.
// The sides run one after the other in alternating order, so both meet the same load of a shared
// machine; counters: the medians of both times and of the paired ratios (goal: at most 0.1).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "denoise/nrd_denoiser.h"
#include "documents/project_document.h"
#include "paired_timing.h"
#include "platform/environment.h"
#include "platform/half_float.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/sample_package.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

// Rows of texels written into a texture through an upload buffer.
template <typename T>
void upload(ID3D12Device* device, ID3D12GraphicsCommandList* list, ID3D12Resource* texture, const std::vector<T>& texels,
            std::vector<ComPtr<ID3D12Resource>>& keep) {
  const D3D12_RESOURCE_DESC desc = texture->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT fp{};
  UINT64 total = 0;
  device->GetCopyableFootprints(&desc, 0, 1, 0, &fp, nullptr, nullptr, &total);
  ComPtr<ID3D12Resource> staging;
  const D3D12_HEAP_PROPERTIES heap = d3d12::heapProperties(D3D12_HEAP_TYPE_UPLOAD);
  const D3D12_RESOURCE_DESC bufferDesc = d3d12::bufferDesc(total);
  device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &bufferDesc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                  IID_PPV_ARGS(staging.GetAddressOf()));
  unsigned char* mapped = nullptr;
  staging->Map(0, nullptr, reinterpret_cast<void**>(&mapped));
  for (UINT y = 0; y < desc.Height; ++y) {
    std::memcpy(mapped + y * fp.Footprint.RowPitch, texels.data() + std::size_t{y} * desc.Width, sizeof(T) * desc.Width);
  }
  staging->Unmap(0, nullptr);
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Transition = {texture, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                  D3D12_RESOURCE_STATE_COPY_DEST};
  list->ResourceBarrier(1, &b);
  D3D12_TEXTURE_COPY_LOCATION to{texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}};
  D3D12_TEXTURE_COPY_LOCATION from{staging.Get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {}};
  from.PlacedFootprint = fp;
  list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
  std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
  list->ResourceBarrier(1, &b);
  keep.push_back(staging);
}

std::uint16_t half(float v) { return platform::floatToHalf(v); }

// The G-buffer of a wall at view z 10 with a nearer wall at 6 on the right, facing the camera, with
// noisy radiance and hit distances.
void fillInputs(ID3D12Device* device, ID3D12GraphicsCommandList* list, NrdDenoiser& nrd, std::vector<ComPtr<ID3D12Resource>>& keep) {
  const std::size_t n = std::size_t{kWidth} * kHeight;
  std::mt19937 random(1);
  std::uniform_real_distribution<float> unit(0.2f, 1.8f);
  std::vector<std::array<std::uint16_t, 4>> motion(n, {0, 0, 0, 0}), diffuse(n), specular(n);
  std::vector<std::uint32_t> normals(n, 1023u | (1023u << 10) | (512u << 20));  // facing the camera, roughness 0.5
  std::vector<float> viewZ(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool near = i % kWidth > kWidth * 3 / 5;
    viewZ[i] = near ? 6.0f : 10.0f;
    const float l = (near ? 2.0f : 0.6f) * unit(random);
    diffuse[i] = {half(l), half(l), half(l), half(i % 5 == 0 ? 0.0f : 1.5f)};
    specular[i] = {half(0.3f * unit(random)), half(0.3f), half(0.3f), half(2.0f)};
  }
  nrd.transitionInputs(list);
  upload(device, list, nrd.texture(0), motion, keep);
  upload(device, list, nrd.texture(1), normals, keep);
  upload(device, list, nrd.texture(2), viewZ, keep);
  upload(device, list, nrd.texture(3), diffuse, keep);
  upload(device, list, nrd.texture(4), specular, keep);
}

// The denoiser on a device with its own queue and list, its inputs filled once.
struct DenoiseRig {
  ID3D12Device* device;
  NrdDenoiserPtr nrd;
  ComPtr<ID3D12CommandQueue> queue;
  ComPtr<ID3D12CommandAllocator> allocator;
  ComPtr<ID3D12GraphicsCommandList> list;
  ComPtr<ID3D12Fence> fence;
  UINT64 fenceValue = 0;

  explicit DenoiseRig(ID3D12Device* d) : device(d), nrd(NrdDenoiser::create(d, kWidth, kHeight, 0.0f)) {
    D3D12_COMMAND_QUEUE_DESC q{};
    device->CreateCommandQueue(&q, IID_PPV_ARGS(queue.GetAddressOf()));
    device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(allocator.GetAddressOf()));
    device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator.Get(), nullptr, IID_PPV_ARGS(list.GetAddressOf()));
    device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_PPV_ARGS(fence.GetAddressOf()));
    std::vector<ComPtr<ID3D12Resource>> keep;
    fillInputs(device, list.Get(), *nrd, keep);
    submitAndWait();
  }
  void submitAndWait() {
    list->Close();
    ID3D12CommandList* lists[] = {list.Get()};
    queue->ExecuteCommandLists(1, lists);
    queue->Signal(fence.Get(), ++fenceValue);
    fence->SetEventOnCompletion(fenceValue, nullptr);
    allocator->Reset();
    list->Reset(allocator.Get(), nullptr);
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
  for (auto _ : state) rig.frame();
}
BENCHMARK(BM_DenoisedFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DenoisedFrameAgainstTracedFrame(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path folder = fs::path(tmp != nullptr ? tmp : "/tmp") / "bench-nrd-sample";
  fs::remove_all(folder);
  testsupport::samplePackageManifest().writeFolder(folder);
  std::ifstream in(folder / "scene" / "project.ostudio", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const ProjectSettings project = parseStudioProject(text.str(), folder / "scene" / "project.ostudio");
  Asset asset(folder / "scene" / "scene.olr");
  Renderer renderer(nullptr, asset, test_support::builtKernelPath(), kWidth, kHeight);
  renderer.enableEmitterSampling(asset, false, true, true, false);
  LightingSettings lighting = project.lighting;
  lighting.fieldOfView = project.cameras[0].fieldOfView;
  const CameraState& camera = project.cameras[0].view;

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

int main(int argc, char** argv) {
  if (!platform::environmentValue("HALVANE_CPU_DEVICE_THREADS")) platform::setEnvironment("HALVANE_CPU_DEVICE_THREADS", "8");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
