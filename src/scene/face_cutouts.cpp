/*
 * Works out, per texture layer, whether alpha lets rays through, and puts the answers in the table
 * that FaceCutouts wraps. decideFaceCutouts first flags the layers that textured faces name, so no
 * other layer is read. It then takes one of two paths: with a BC cache, one small mip per BC3
 * layer is read from the file, and without one the stored RGBA8 texels are scanned whole, on
 * several threads if there are many. Both paths index their table by layer number with entry 0 for
 * no layer, while the stored layers themselves count from 0.
 */
#include "scene/face_cutouts.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include "platform/processor_count.h"
#include "scene/asset.h"
#include "scene/texture_bc.h"

namespace {
namespace face_cutouts_local {

constexpr std::uint32_t kLargestDecisionSide = 256;
constexpr std::size_t kParallelTexels = 0x100000;  // RGBA8 texels to read before helper threads start

// One alpha value of a BC3 block's alpha half, as the texture sampler decodes it.
std::uint32_t bc3Alpha(std::uint32_t a0, std::uint32_t a1, std::uint32_t index) {
  if (index == 0) return a0;
  if (index == 1) return a1;
  // Eight-value mode: the weights sum to 7 and the added 3 rounds to nearest. With a0 = 200, a1 =
  // 100 and index 2 this is (6 * 200 + 100 + 3) / 7 = 186.
  if (a0 > a1) return ((8 - index) * a0 + (index - 1) * a1 + 3) / 7;
  if (index == 6) return 0;
  if (index == 7) return 255;
  // Only indexes 2 to 5 get here, so the unsigned 6 - index cannot wrap; the weights sum to 5.
  return ((6 - index) * a0 + (index - 1) * a1 + 2) / 5;
}

// The layers that textured faces name, one flag per layer 0 .. layerCount.
std::vector<std::uint8_t> texturedLayers(const std::vector<std::uint32_t>& faceRecords, std::uint32_t layerCount) {
  std::vector<std::uint8_t> wanted(std::size_t{layerCount} + 1, 0);
  // Starts at the fourth word of the first record, so an incomplete record at the end is never
  // read.
  for (std::size_t f = 3; f < faceRecords.size(); f += 4) {
    const std::uint32_t word = faceRecords[f];
    if ((word & kFaceTexturedBit) == 0) continue;
    const std::uint32_t layer = word & 0xFFFFu;
    // A layer past the count gets no flag; FaceCutouts answers faceColour for it because it lies
    // beyond the table.
    if (layer <= layerCount) wanted[layer] = 1;
  }
  return wanted;
}

}  // namespace face_cutouts_local
}  // namespace

bool rgba8TexelsCut(std::span<const std::uint32_t> texels) {
  // Whole blocks first: an alpha below 128 is a clear top bit.
  std::uint32_t all = 0xFFFFFFFFu;
  // The AND of many texels keeps the top bit only if each of them has it: alpha 128 (0x80) keeps
  // it, 127 (0x7F) clears it. Testing once per 64 texels leaves the inner loop without a branch.
  // An empty span leaves all bits set and so does not cut.
  std::size_t i = 0;
  for (; i + 64 <= texels.size(); i += 64) {
    for (std::size_t k = 0; k < 64; ++k) all &= texels[i + k];
    if ((all & 0x80000000u) == 0) return true;
  }
  for (; i < texels.size(); ++i) all &= texels[i];
  return (all & 0x80000000u) == 0;
}

bool bc3BlocksCut(std::span<const unsigned char> blocks) {
  for (std::size_t b = 0; b + 16 <= blocks.size(); b += 16) {
    const unsigned char* block = blocks.data() + b;
    const std::uint32_t a0 = block[0], a1 = block[1];
    std::uint64_t bits = 0;
    // Joins bytes 2 to 7 with byte 2 lowest, which puts the 3-bit index of texel t at bit 3 * t.
    for (int k = 7; k >= 2; --k) bits = (bits << 8) | block[k];
    if (a0 >= 128 && a1 >= 128) {
      // Every value between two end points of 128 or more is too; only the six-value mode's index 6
      // (alpha 0) can cut.
      if (a0 > a1) continue;
      // Equal end points use the six-value mode too. With 130 and 200, indexes 2 to 5 stay between
      // them and 7 gives 255, so 6 is the one to look for.
      for (std::uint32_t t = 0; t < 16; ++t) {
        if (((bits >> (3 * t)) & 7u) == 6) return true;
      }
      continue;
    }
    // A low end point alone proves nothing, as no texel may use it: 255 and 0 with every index 0
    // decodes to 255 throughout. So each texel is decoded.
    for (std::uint32_t t = 0; t < 16; ++t) {
      if (face_cutouts_local::bc3Alpha(a0, a1, static_cast<std::uint32_t>(bits >> (3 * t)) & 7u) < 128) return true;
    }
  }
  return false;
}

std::uint32_t cutoutDecisionMip(std::uint32_t size) {
  // A side of 1024 gives mip 2 (1024, 512, 256) and 300 gives mip 1 (150); sides up to 256 stay at
  // mip 0.
  std::uint32_t mip = 0;
  while ((size >> mip) > face_cutouts_local::kLargestDecisionSide) ++mip;
  return mip;
}

std::vector<LayerAlpha> bcCacheLayerAlpha(const texture_bc::CacheFile& cache, std::uint32_t layerCount,
                                          const std::vector<std::uint8_t>& wanted) {
  std::vector<LayerAlpha> out(std::size_t{layerCount} + 1, LayerAlpha::opaque);
  const int albedo = cache.findArray(1);
  if (albedo < 0) return out;
  const texture_bc::ArrayEntry& entry = cache.arrays[static_cast<std::size_t>(albedo)];
  const std::vector<texture_bc::LayerEntry>& entries = cache.layers[static_cast<std::size_t>(albedo)];
  // The upload keeps an all-BC1 array with punch-through layers as BC1; any other array becomes BC3,
  // its BC1 layers with an alpha of one.
  const bool punchThrough = std::any_of(entries.begin(), entries.end(), [](const texture_bc::LayerEntry& l) {
    return (l.flags & texture_bc::kLayerPunchThrough) != 0;
  });
  const bool singleBc1 = punchThrough && cache.countLayers(albedo, texture_bc::kFormatBc1) == entries.size();
  // A chain that ends early offers its last mip instead: side 4096 asks for mip 4, but with three
  // mips it gets mip 2.
  const std::uint32_t mip = std::min(cutoutDecisionMip(entry.size), entry.mipCount - 1);
  // The size of the levels before this mip is its offset within a layer's data, and one level more
  // gives its end.
  const std::uint64_t mipOffset = texture_bc::mipChainSize(entry.size, mip, texture_bc::kFormatBc3);
  const std::uint64_t mipBytes = texture_bc::mipChainSize(entry.size, mip + 1, texture_bc::kFormatBc3) - mipOffset;
  // Opened at the first BC3 layer that needs it, so a cache with only BC1 layers wanted costs no
  // file access.
  std::optional<platform::File> file;
  std::vector<unsigned char> blocks;
  for (std::uint32_t layer = 1; layer <= layerCount && layer <= entries.size(); ++layer) {
    if (layer >= wanted.size() || wanted[layer] == 0) continue;
    const texture_bc::LayerEntry& l = entries[layer - 1];
    if (l.format == texture_bc::kFormatBc1) {
      out[layer] = singleBc1 && (l.flags & texture_bc::kLayerPunchThrough) != 0 ? LayerAlpha::cuts : LayerAlpha::opaque;
      continue;
    }
    if (l.format != texture_bc::kFormatBc3 || mipOffset + mipBytes > l.dataSize) {
      out[layer] = LayerAlpha::cuts;  // no colour format the sampler reads: leave it to the texels
      continue;
    }
    // A failure is kept to its own layer. If opening fails, the optional stays empty and the next
    // BC3 layer tries again.
    try {
      if (!file) file = texture_bc::openFile(cache.path);
      blocks.resize(static_cast<std::size_t>(mipBytes));
      texture_bc::readAt(*file, l.dataOffset + mipOffset, blocks.data(), mipBytes);
      out[layer] = bc3BlocksCut(blocks) ? LayerAlpha::cuts : LayerAlpha::opaque;
    } catch (const std::exception&) {
      out[layer] = LayerAlpha::cuts;
    }
  }
  return out;
}

FaceCutouts decideFaceCutouts(const Asset& asset) {
  const std::uint32_t layerCount = asset.layerCount;
  const std::vector<std::uint8_t> wanted = face_cutouts_local::texturedLayers(asset.faceRecords, layerCount);
  // The default object has an empty table, so a textured face whose layer lies past the count is
  // still judged by its colour.
  if (std::none_of(wanted.begin(), wanted.end(), [](std::uint8_t w) { return w != 0; })) return FaceCutouts();
  if (asset.textureCache) return FaceCutouts(bcCacheLayerAlpha(*asset.textureCache, layerCount, wanted));
  std::vector<LayerAlpha> out(std::size_t{layerCount} + 1, LayerAlpha::opaque);
  const std::size_t layerTexels = std::size_t{asset.layerSize} * asset.layerSize;
  std::vector<std::uint32_t> scanned;
  for (std::uint32_t layer = 1; layer <= layerCount; ++layer) {
    if (wanted[layer] == 0) continue;
    const std::size_t first = (std::size_t{layer} - 1) * layerTexels;
    if (layerTexels == 0 || first + layerTexels > asset.albedoTexels.size()) {
      out[layer] = LayerAlpha::faceColour;  // the scene uploads no texture for it
    } else {
      scanned.push_back(layer);
    }
  }
  // The layers are read whole, so many of them are shared among threads.
  unsigned threads = 1;
  // Two layers of 1024 x 1024 pass the threshold, two of 512 x 512 do not. A single layer is never
  // split, so it stays on this thread.
  if (scanned.size() > 1 && scanned.size() * layerTexels >= face_cutouts_local::kParallelTexels)
    threads = static_cast<unsigned>(std::min<std::size_t>({platform::usableProcessorCount(), 8, scanned.size()}));
  const auto scan = [&](unsigned part) {
    // Each part takes every threads-th entry: with 3 threads and 7 layers, part 1 takes positions
    // 1 and 4. No two parts write the same element of out, so no lock is needed.
    for (std::size_t i = part; i < scanned.size(); i += threads) {
      const std::uint32_t layer = scanned[i];
      const std::span<const std::uint32_t> texels(asset.albedoTexels.data() + (std::size_t{layer} - 1) * layerTexels,
                                                  layerTexels);
      out[layer] = rgba8TexelsCut(texels) ? LayerAlpha::cuts : LayerAlpha::opaque;
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned part = 1; part < threads; ++part) helpers.emplace_back(scan, part);
  // The calling thread does part 0 itself. The helpers must be joined before out is moved away,
  // since they write into it.
  scan(0);
  for (std::thread& helper : helpers) helper.join();
  return FaceCutouts(std::move(out));
}
