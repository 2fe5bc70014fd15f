// The scene build of a 2-million-triangle scene (geometry, tables, textures, bottom and top levels on
// the CPU device) against reading its scene files into an Asset, and the live baseline captured after
// the build against the build.
//
// HALVANE_BENCH_BUILD_TRIANGLES sets the triangle count (default 2,000,000).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/files.h"
#include "renderer/renderer.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"

namespace {

constexpr std::uint32_t kTrianglesPerMesh = 100000;

std::filesystem::path benchScene() {
  static const std::filesystem::path path = [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path folder = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "halvane-bench-build";
    std::filesystem::create_directories(folder);
    const char* text = std::getenv("HALVANE_BENCH_BUILD_TRIANGLES");
    const std::uint64_t wanted = text ? std::strtoull(text, nullptr, 10) : 2000000;
    const auto meshes = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, wanted / kTrianglesPerMesh));
    // One instance per mesh and as many again.
    testsupport::writeLargeOlr(folder / "scene.olr", meshes, kTrianglesPerMesh, 2 * meshes);
    testsupport::MaterialsSpec materials;
    materials.faces = meshes * kTrianglesPerMesh;
    platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(materials));
    for (const auto& [name, bytes] : testsupport::requiredSceneCompanions(materials))
      platform::writeFileAtomically(folder / name, bytes);
    return folder / "scene.olr";
  }();
  return path;
}

void BM_ReadSceneFiles(benchmark::State& state) {
  const std::filesystem::path path = benchScene();
  for (auto _ : state) {
    auto asset = std::make_unique<Asset>(path);
    benchmark::DoNotOptimize(asset->positions.data());
  }
}

// A small CPU renderer with the scene build's descriptor heap and an open command list.
std::unique_ptr<Renderer> rendererReadyToBuild() {
  std::unique_ptr<Renderer> r = test_support::makeCpuRenderer(64, 64);
  D3D12_DESCRIPTOR_HEAP_DESC heap{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 16528,
                                  D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  r->device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(r->uavHeap.ReleaseAndGetAddressOf()));
  r->resetCommandList();
  return r;
}

void BM_BuildScene(benchmark::State& state) {
  static const Asset asset(benchScene());
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Renderer> r = rendererReadyToBuild();
    state.ResumeTiming();
    r->buildScene(asset);
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
  state.counters["triangles"] = static_cast<double>(asset.faceColours.size());
}

void BM_CaptureLiveBaseline(benchmark::State& state) {
  static const Asset asset(benchScene());
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Renderer> r = rendererReadyToBuild();
    r->buildScene(asset);
    state.ResumeTiming();
    r->captureLiveBaseline(asset);
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_ReadSceneFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BuildScene)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CaptureLiveBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
