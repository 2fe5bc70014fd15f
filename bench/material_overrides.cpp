// Material overrides of 1,000 layers on a live scene: the first application (texture table, material
// records, a metal edit and a texture placement on the GPU for every layer) against applying the same
// list again, which must find every table and face unchanged and do no GPU work.

#include <benchmark/benchmark.h>

#include <chrono>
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

constexpr std::uint32_t kLayers = 1000;
constexpr std::uint32_t kFacesPerLayer = 2;

// One strip mesh whose faces belong to the 1,000 layers in pairs.
Asset& benchAsset() {
  static Asset asset = [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path folder = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "halvane-bench-overrides";
    std::filesystem::create_directories(folder);
    testsupport::OlrSpec olr;
    olr.meshes = {testsupport::stripMesh(kLayers * kFacesPerLayer)};
    olr.instances = {testsupport::OlrInstance{}, testsupport::OlrInstance{}};
    testsupport::MaterialsSpec materials;
    materials.faces = kLayers * kFacesPerLayer;
    platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(olr));
    platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(materials));
    for (const auto& [name, bytes] : testsupport::requiredSceneCompanions(materials))
      platform::writeFileAtomically(folder / name, bytes);
    Asset a(folder / "scene.olr");
    // The faces go to the 1,000 layers in pairs, each layer with a record of its own.
    a.layerRecords.resize(kLayers + 1);
    for (std::uint32_t f = 0; f < materials.faces; ++f) a.faceRecords[4 * f + 3] = 1 + f / kFacesPerLayer;
    return a;
  }();
  return asset;
}

std::unique_ptr<Renderer> liveRenderer(const Asset& asset) {
  std::unique_ptr<Renderer> r = test_support::makeCpuRenderer(64, 64);
  D3D12_DESCRIPTOR_HEAP_DESC heap{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 16528, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  r->device->CreateDescriptorHeap(&heap, IID_PPV_ARGS(r->uavHeap.ReleaseAndGetAddressOf()));
  r->resetCommandList();
  r->buildScene(asset);
  r->sceneBuffers().reserveTextureTable(4 * (kLayers + 1));
  r->captureLiveBaseline(asset);
  return r;
}

std::vector<MaterialOverride> thousandLayers() {
  std::vector<MaterialOverride> list(kLayers);
  for (std::uint32_t i = 0; i < kLayers; ++i) {
    list[i].layer = static_cast<std::int32_t>(i + 1);
    list[i].tint = 0x336699;
    list[i].metalness = 1.0f;
    list[i].uvTilingU = 2.0f;
    list[i].correction = MaterialCorrection{};
    list[i].correction->hue = 30.0f;
  }
  return list;
}

double msOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ApplyThousandLayers(benchmark::State& state) {
  const Asset& asset = benchAsset();
  const std::vector<MaterialOverride> list = thousandLayers();
  double firstMs = 0.0, againMs = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Renderer> r = liveRenderer(asset);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    r->applyMaterialOverrides(list, false);
    const auto t1 = std::chrono::steady_clock::now();
    r->applyMaterialOverrides(list, false);
    const auto t2 = std::chrono::steady_clock::now();
    firstMs += msOf(t1 - t0);
    againMs += msOf(t2 - t1);
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_ms"] = firstMs / n;
  state.counters["again_ms"] = againMs / n;
  state.counters["ratio"] = againMs / firstMs;
}

}  // namespace

BENCHMARK(BM_ApplyThousandLayers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
