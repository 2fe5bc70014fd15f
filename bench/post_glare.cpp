// The FFT glare on the CPU device at 1920 x 1080 (a 480 x 270 grid in a 1024 x 512 transform): a
// steady frame (gather, forward transforms, multiply, inverse transforms, composite) and a frame
// that also makes the kernel again (kernel image, its transform, the coverage run).

#include <benchmark/benchmark.h>

#include <filesystem>

#include "documents/lighting_settings.h"
#include "gpu/compute_pipeline.h"
#include "kernels/kernel_registry.h"
#include "platform/files.h"
#include "support/cpu_renderer.h"

namespace {

namespace fs = std::filesystem;

struct GlareRig {
  std::unique_ptr<Renderer> r = test_support::makeCpuRenderer(1920, 1080);
  LightingSettings settings;

  GlareRig() {
    const fs::path folder = fs::temp_directory_path() / "bench-post-glare-kernels";
    fs::create_directories(folder);
    for (const kernels::KernelFile& file : kernels::builtInKernelFiles()) {
      platform::writeFileAtomically(folder / file.fileName, file.text);
    }
    r->kernelSets().setSource(folder, false, false);
    r->kernelSets().setRootSignature(gpu::sharedRootSignature(r->device.Get(), r->uavHeapBase));
    r->loadPostPipelines();
    settings.glareEnabled = 1;
    settings.glareMode = 2;
    r->ensurePostResources(settings);
  }

  void frame(bool newKernel) {
    if (newKernel) r->postChain.forgetGlareKernel();
    r->resetCommandList();
    ID3D12GraphicsCommandList* list = r->commandList.Get();
    list->SetComputeRootSignature(r->kernelSets().rootSignature());
    ID3D12DescriptorHeap* heaps[] = {r->uavHeap.Get()};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootDescriptorTable(5, r->uavHeap->GetGPUDescriptorHandleForHeapStart());
    r->recordBloomAndGlare(settings);
    r->submitAndWait();
  }
};

GlareRig& rig() {
  static GlareRig* made = new GlareRig;
  return *made;
}

void BM_FftGlareSteadyFrame(benchmark::State& state) {
  GlareRig& g = rig();
  g.frame(true);
  for (auto _ : state) g.frame(false);
}
BENCHMARK(BM_FftGlareSteadyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FftGlareNewKernel(benchmark::State& state) {
  GlareRig& g = rig();
  for (auto _ : state) g.frame(true);
}
BENCHMARK(BM_FftGlareNewKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
