/*
 * Turns an image id into one RGBA level of bounded size by finding its path, loading the file,
 * averaging it down in halves and keeping the first level that fits. The chain and the search for
 * a level both take their sizes from mipChainSizes, so an index found in one is valid in the
 * other. Encoding to premultiplied sRGB is a separate step on a finished level.
 */
#include "renderer/post_images.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <set>

#include "documents/post_path_lists.h"

std::vector<MipSize> mipChainSizes(std::uint32_t width, std::uint32_t height) {
  std::vector<MipSize> sizes{{width, height}};
  // The longer side decides when to stop, while the shorter one stays at 1: 5 x 2 gives 2 x 1 and
  // then 1 x 1.
  while (sizes.back().width > 1 || sizes.back().height > 1) {
    const MipSize last = sizes.back();
    sizes.push_back({std::max(1u, last.width / 2), std::max(1u, last.height / 2)});
  }
  return sizes;
}

std::size_t firstLevelWithin(const std::vector<MipSize>& sizes, std::uint32_t limit) {
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (std::max(sizes[i].width, sizes[i].height) <= limit) return i;
  }
  return sizes.empty() ? 0 : sizes.size() - 1;
}

std::vector<MipLevel> buildMipChain(const PlateImage& image) {
  const std::vector<MipSize> sizes =
      mipChainSizes(static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height));
  std::vector<MipLevel> chain;
  chain.reserve(sizes.size());
  chain.push_back({sizes[0].width, sizes[0].height, image.pixels});
  for (std::size_t level = 1; level < sizes.size(); ++level) {
    // This reference points into the chain, so it is used only before the push_back at the end of
    // the pass.
    const MipLevel& previous = chain.back();
    MipLevel next{sizes[level].width, sizes[level].height, {}};
    next.pixels.resize(static_cast<std::size_t>(next.width) * next.height * 4);
    const std::size_t lastColumn = previous.width - 1;
    const std::size_t lastRow = previous.height - 1;
    for (std::size_t y = 0; y < next.height; ++y) {
      // Once the height is 1, both entries name row 0. The average still takes four samples, so
      // the weight of 0.25 stays right.
      const std::size_t rows[2] = {std::min(2 * y, lastRow), std::min(2 * y + 1, lastRow)};
      for (std::size_t x = 0; x < next.width; ++x) {
        const std::size_t columns[2] = {std::min(2 * x, lastColumn), std::min(2 * x + 1, lastColumn)};
        for (std::size_t c = 0; c < 4; ++c) {
          float sum = 0.0f;
          for (const std::size_t row : rows) {
            for (const std::size_t column : columns) sum += previous.pixels[(row * previous.width + column) * 4 + c];
          }
          next.pixels[(y * next.width + x) * 4 + c] = sum * 0.25f;
        }
      }
    }
    chain.push_back(std::move(next));
  }
  return chain;
}

MipLevel loadPostImage(float id, std::uint32_t limit) {
  const std::string path = postImagePathById(id);
  std::vector<MipLevel> chain = buildMipChain(loadBackgroundPlate(path));
  // The chosen level is moved out, and the other levels are freed with the chain.
  return std::move(chain[firstLevelWithin(mipChainSizes(chain[0].width, chain[0].height), limit)]);
}

MipLevel toPremultipliedSrgb(const MipLevel& level) {
  MipLevel out{level.width, level.height, std::vector<float>(level.pixels.size())};
  auto encode = [](float value) {
    // Clamping first keeps negative values away from pow, which would give NaN for them.
    const float v = std::clamp(value, 0.0f, 1.0f);
    return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  };
  for (std::size_t i = 0; i + 3 < level.pixels.size(); i += 4) {
    const float a = std::clamp(level.pixels[i + 3], 0.0f, 1.0f);
    // Alpha multiplies the encoded value, not the linear one: colour 1 at alpha 0.5 gives 0.5,
    // whereas encoding after the multiplication would give about 0.735.
    for (std::size_t c = 0; c < 3; ++c) out.pixels[i + c] = encode(level.pixels[i + c]) * a;
    out.pixels[i + 3] = a;
  }
  return out;
}

void reportPlateDisabled(float id, const std::string& message) {
  static std::mutex mutex;
  static std::set<float> reported;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!reported.insert(id).second) return;
  }
  // The line is joined first and written in one piece, after the lock is released.
  std::cerr << ("Background plate disabled: " + message + "\n") << std::flush;
}
