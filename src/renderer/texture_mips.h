#pragma once

// Mip chains of material texture layers, built on the CPU before upload: 8-bit RGBA layers (sRGB
// albedo averaged premultiplied in linear light, or surface layers whose normals are renormalised)
// and half-float RGBA layers. A chain starts with the source level and halves the edge down to 1.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "platform/processor_count.h"

// One level of an 8-bit chain: edge x edge texel words (R in bits 0-7, G 8-15, B 16-23, A 24-31).
struct ByteMipLevel {
  std::uint32_t edge = 0;
  std::vector<std::uint32_t> texels;
};
using ByteMipChain = std::vector<ByteMipLevel>;

// Encodes a linear value as an sRGB byte (clamped to [0, 1]; NaN gives 0).
std::uint8_t linearToSrgbByte(float x);
// The linear value of every sRGB byte, built once per process.
const float* srgbDecodeTable();

// The chain of one layer of side edge (a power of two). Throws "Mip source must be a nonempty
// power-of-two square" for a null layer or another edge.
ByteMipChain buildByteMips(const std::uint32_t* texels, std::uint32_t edge, bool srgb);

// Levels of a full chain of a square power-of-two edge: 1 plus the halvings down to 1.
std::uint32_t mipLevelCount(std::uint32_t edge);

// Top levels to leave out of an 8-bit array so that the whole set (totalLayers layers of side edge
// with levels levels) fits 18 % of the dedicated video memory; 0 when the memory is not known.
// Arrays of edge 256 or less keep every level.
std::uint32_t textureLevelDropFor(std::uint32_t edge, std::uint32_t totalLayers, std::uint32_t levels,
                                  std::uint64_t dedicatedVideoMemory);

namespace float_texture_mips {

// One level of a half-float chain: edge x edge x 4 halves (R, G, B, A).
struct Level {
  std::uint32_t edge = 0;
  std::vector<std::uint16_t> halfs;
};
using Chain = std::vector<Level>;

// The chain of one layer. Throws "Float mip source must be a power-of-two square" for a null layer or
// an edge that is not a power of two, and "Invalid reflection texture value" for a half that is not
// finite or lies outside [0, 1].
Chain buildChain(const std::uint16_t* halfs, std::uint32_t edge);

}  // namespace float_texture_mips

// The chains of all layers of a half-float set, on parallel tasks.
std::vector<float_texture_mips::Chain> buildFloatMipChains(const std::uint16_t* halfs, std::uint32_t edge,
                                                           std::uint32_t layers);

// The chains of layers 0 .. layers - 1, built by build(layer) on at most eight tasks of their own
// (never more than the layers or the processors); the first failure, in task order, is rethrown.
template <typename Chain, typename Build>
std::vector<Chain> buildLayerChainsInParallel(std::uint32_t layers, Build build) {
  std::vector<Chain> chains(layers);
  const std::uint32_t processors = platform::usableProcessorCount();
  const std::uint32_t tasks = std::min({layers, 8u, processors});
  std::vector<std::future<void>> running;
  running.reserve(tasks);
  for (std::uint32_t j = 0; j < tasks; ++j) {
    running.push_back(std::async(std::launch::async, [&chains, &build, j, tasks, layers] {
      for (std::uint32_t layer = j; layer < layers; layer += tasks) chains[layer] = build(layer);
    }));
  }
  std::exception_ptr first;
  for (std::future<void>& task : running) {
    try {
      task.get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  return chains;
}
