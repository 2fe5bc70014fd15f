// Cost of the CPU mip chains of material textures: one 2048 x 2048 albedo and surface layer, a
// 1024 x 1024 half-float layer, and a set of 16 layers of 512 x 512 spread over the parallel tasks.

#include <benchmark/benchmark.h>

#include <vector>

#include "renderer/texture_mips.h"

namespace {

// The 64-bit product is cut to its low 32 bits, so index 2 gives 5308871522 - 4294967296 =
// 1013904226. The multiplier is odd, so no two texels of a layer are equal, and every run gets the
// same input.
std::vector<std::uint32_t> texels(std::size_t count) {
  std::vector<std::uint32_t> t(count);
  for (std::size_t i = 0; i < count; ++i) t[i] = static_cast<std::uint32_t>(i * 2654435761u);
  return t;
}

void byteLayer(benchmark::State& state) {
  const std::uint32_t edge = 2048;
  const bool srgb = state.range(0) != 0;
  const std::vector<std::uint32_t> layer = texels(std::size_t{edge} * edge);
  for (auto _ : state) {
    // The chain is built and freed inside the loop, so its allocation and release are part of the
    // time.
    ByteMipChain chain = buildByteMips(layer.data(), edge, srgb);
    benchmark::DoNotOptimize(chain.data());
  }
}
// Argument 1 measures the sRGB path, 0 the linear one.
BENCHMARK(byteLayer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void floatLayer(benchmark::State& state) {
  const std::uint32_t edge = 1024;
  std::vector<std::uint16_t> halfs(std::size_t{edge} * edge * 4);
  // The remainder stays within 0 to 0x3C00, the half-float bits of 0.0 to 1.0, so no infinity or
  // NaN enters the filter.
  for (std::size_t i = 0; i < halfs.size(); ++i) halfs[i] = static_cast<std::uint16_t>((i * 97) % 0x3C01);
  for (auto _ : state) {
    float_texture_mips::Chain chain = float_texture_mips::buildChain(halfs.data(), edge);
    benchmark::DoNotOptimize(chain.data());
  }
}
BENCHMARK(floatLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void byteSetInParallel(benchmark::State& state) {
  const std::uint32_t edge = 512, layers = 16;
  const std::vector<std::uint32_t> set = texels(std::size_t{edge} * edge * layers);
  for (auto _ : state) {
    // Layer l starts at l * 262144 texels; the tasks share the set read-only. The 16 layers hold
    // 4194304 texels, as many as byteLayer's single one.
    std::vector<ByteMipChain> chains = buildLayerChainsInParallel<ByteMipChain>(
        layers, [&](std::uint32_t l) { return buildByteMips(set.data() + std::size_t{l} * edge * edge, edge, true); });
    benchmark::DoNotOptimize(chains.data());
  }
}
BENCHMARK(byteSetInParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
