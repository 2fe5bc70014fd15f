// What deciding the cut-out layers adds to a scene's load: the load of a scene whose every layer is
// named by textured faces, paired with the decision alone on the loaded scene (the decision is part of
// the load, so the load without it is their difference). Two storages: RGBA8 layers in materials.bin
// (each opaque layer is read whole) and a BC3 cache (one small mip of each layer read from the file).
//
// HALVANE_BENCH_CUTOUT_LAYERS sets the layer count (default 64).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "paired_timing.h"
#include "platform/files.h"
#include "scene/asset.h"
#include "scene/face_cutouts.h"
#include "support/bc_cache_writer.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"

namespace {

namespace fs = std::filesystem;

std::uint32_t layerCount() {
  const char* text = std::getenv("HALVANE_BENCH_CUTOUT_LAYERS");
  const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 64;
  return static_cast<std::uint32_t>(value > 0 ? value : 64);
}

// A scene of one strip mesh whose faces name every layer with the textured flag; opaque textures.
fs::path sceneFolder(bool bcCache) {
  const char* tmp = std::getenv("TMPDIR");
  const std::uint32_t layers = layerCount();
  const fs::path folder = fs::path(tmp && *tmp ? tmp : "/tmp") / "halvane-bench-cutouts" /
                          ((bcCache ? "bc3-" : "rgba8-") + std::to_string(layers));
  if (fs::exists(folder / "scene.olr")) return folder;
  fs::create_directories(folder);
  testsupport::OlrSpec olr;
  olr.meshes = {testsupport::stripMesh(layers)};
  olr.instances = {testsupport::OlrInstance{}};
  testsupport::MaterialsSpec materials;
  materials.faces = layers;
  materials.size = 1024;
  materials.layers = layers;
  for (std::uint32_t f = 0; f < layers; ++f) materials.faceFlags.push_back(kFaceTexturedBit | (f + 1));
  materials.withLayers = !bcCache;
  if (!bcCache) materials.texels.assign(std::size_t{1024} * 1024 * layers, 0xFF808080u);
  const std::string bytes = testsupport::buildMaterials(materials);
  platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(olr));
  platform::writeFileAtomically(folder / "materials.bin", bytes);
  for (const auto& [file, data] : testsupport::requiredSceneCompanions(materials))
    platform::writeFileAtomically(folder / file, data);
  if (bcCache) {
    testsupport::BcCacheSpec spec;
    testsupport::BcArraySpec albedo;
    albedo.format = 77;
    albedo.size = 1024;
    albedo.layers.assign(layers, testsupport::BcLayerSpec{77});
    albedo.faceChecksum = testsupport::faceChecksumOf(bytes);
    testsupport::recordBcSource(albedo, folder / "materials.bin");
    spec.arrays = {albedo};
    // Opaque blocks: both alpha end points 255.
    std::string block(16, '\0');
    block[0] = block[1] = static_cast<char>(255);
    std::string chain;
    for (std::uint64_t b = 0; b * 16 < testsupport::bcMipChainBytes(1024, 11, 77); ++b) chain += block;
    spec.layerData = {std::vector<std::string>(layers, chain)};
    platform::writeFileAtomically(folder / "materials.k3bc", testsupport::buildBcCache(spec));
  }
  return folder;
}

void BM_LoadAndDecision(benchmark::State& state) {
  const bool bcCache = state.range(0) != 0;
  const fs::path folder = sceneFolder(bcCache);
  std::unique_ptr<Asset> loaded = std::make_unique<Asset>(folder / "scene.olr");
  if ((loaded->textureCache != nullptr) != bcCache) state.SkipWithError("the scene did not load its storage");
  bench::paired(
      state, "load_ms", [&] { loaded = std::make_unique<Asset>(folder / "scene.olr"); }, "decision_ms",
      [&] { benchmark::DoNotOptimize(decideFaceCutouts(*loaded)); }, "decision_over_load");
  state.counters["layers"] = layerCount();
}

}  // namespace

BENCHMARK(BM_LoadAndDecision)->Arg(0)->Arg(1)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
