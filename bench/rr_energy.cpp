// The energy passes after Ray Reconstruction against one Ray Reconstruction evaluation of our NGX
// runtime on the same frame, at 1920 x 1080 output, Quality (1280 x 720 traced), on the device's
// threads (8 unless HALVANE_CPU_DEVICE_THREADS says otherwise), the CPU device standing for an RTX
// adapter:
// - RR: DlssFeature::evaluate, recorded, submitted and waited for;
// - energy: the cells, tiles and apply passes over the evaluated output (grid 4 x 3), recorded,
//   submitted and waited for.
// The frame is a noisy wall of two depths. The sides run one after the other in alternating order;
// counters: the medians of both times and of energy over RR (goal: at most 0.1).

#include <benchmark/benchmark.h>

#include <string>

#include "kernels/bindings.h"
#include "kernels/kernel_registry.h"
#include "paired_timing.h"
#include "renderer/rr_energy_correction.h"
#include "rr_frame.h"

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

using bench::Frame;
using bench::RrSide;

// The three passes on the frame's colour and output, through an eight-slot heap as the renderer's.
struct EnergySide {
  bench::ListRig& rig;
  Frame& frame;
  RrEnergyPassObjects passes;
  ComPtr<ID3D12DescriptorHeap> heap;
  ComPtr<ID3D12Resource> tiles, cells;
  kernels::RrEnergyConstants constants;

  EnergySide(bench::ListRig& r, Frame& f) : rig(r), frame(f) {
    ID3D12Device* d = r.device;
    passes.root = makeRrEnergyRootSignature(d);
    passes.cells = pipeline("rr-energy-cells");
    passes.tiles = pipeline("rr-energy-tiles");
    passes.apply = pipeline("rr-energy-apply");
    const D3D12_DESCRIPTOR_HEAP_DESC h{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 8, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    d->CreateDescriptorHeap(&h, IID_PPV_ARGS(heap.GetAddressOf()));
    const D3D12_CPU_DESCRIPTOR_HANDLE first = heap->GetCPUDescriptorHandleForHeapStart();
    const UINT increment = d->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    writeRrEnergyOutputView(d, f.colour.Get(), first);
    writeRrEnergyOutputView(d, f.output.Get(), {first.ptr + std::size_t{kernels::kRrEnergyOutputSlot} * increment});
    tiles = bench::buffer(d, kernels::kRrEnergyBufferBytes);
    cells = bench::buffer(d, kernels::kRrEnergyBufferBytes);
    constants = makeRrEnergyConstants(RrEnergySettings{}, f.w, f.h, kWidth, kHeight, true, 0, 1.0f);
  }
  ComPtr<ID3D12PipelineState> pipeline(const char* entry) {
    const std::string text = kernels::kernelFileText(entry, {});
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = passes.root.Get();
    desc.CS = {text.data(), text.size()};
    ComPtr<ID3D12PipelineState> p;
    rig.device->CreateComputePipelineState(&desc, IID_PPV_ARGS(p.GetAddressOf()));
    return p;
  }
  void run() {
    recordRrEnergyDispatches(rig.list.Get(), passes, heap.Get(), constants, tiles.Get(), cells.Get(), frame.output.Get());
    rig.submitAndWait();
    constants.reset = 0;
  }
};

void BM_EnergyPassesAgainstRayReconstruction(benchmark::State& state) {
  bench::onRtxDevice(state, "bench-rr-energy", kWidth, kHeight, [&](bench::ListRig& rig, std::uint32_t w, std::uint32_t h) {
    Frame frame(rig, w, h, kWidth, kHeight);
    RrSide rr(rig, frame);
    EnergySide energy(rig, frame);
    for (int i = 0; i < 3; ++i) {  // warm-up: first touches, histories
      rr.run();
      energy.run();
    }
    bench::paired(state, "RR ms", [&] { rr.run(); }, "energy ms", [&] { energy.run(); }, "ratio");
    state.counters["render w"] = w;
  });
}
BENCHMARK(BM_EnergyPassesAgainstRayReconstruction)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runOnDeviceThreads(argc, argv); }
