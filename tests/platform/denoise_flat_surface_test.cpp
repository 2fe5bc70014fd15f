// Our image denoising library on an early image of a flat, evenly lit wall with a window, as a path
// tracer gives it after a few samples: much of the wall's light comes in rare, bright samples, so the
// wall's block means are far from the clean image's. The filtered image brings them close (no soft
// lighter and darker patches), keeps the image's mean, and leaves the noise-free sky seen through the
// window sharp at its horizon and beside the noisy wall.

#include "platform/denoise_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace denoise_flat_surface_test {

namespace {

constexpr int kSize = 128, kBlock = 16, kBlocks = kSize / kBlock;
constexpr std::size_t kPixels = std::size_t{kSize} * kSize;

const platform::DenoiseLibrary& library() {
  const platform::DenoiseLibrary* lib =
      platform::loadDenoiseLibrary(std::string(HALVANE_BINARY_DIR) + "/bin/" + platform::kOwnDenoiseLibrary);
  if (!lib) throw std::runtime_error("our denoising library does not load");
  return *lib;
}

// The window: sky seen through it (a first hit that left the scene: no albedo, no normal, no noise),
// bright above the horizon (halfway down a block) and darker below.
constexpr int kWindowX0 = 72, kWindowX1 = 120, kWindowY0 = 8, kWindowY1 = 56, kHorizon = 40;
bool inWindow(int x, int y) { return x >= kWindowX0 && x < kWindowX1 && y >= kWindowY0 && y < kWindowY1; }

// A wall lit a little more to the right, and the window. Each wall sample has a steady part and a part
// that one sample in twenty finds, then twenty times as bright on average: a pixel of four samples is
// off by about twice its value, as the walls of the sample room are at four samples.
struct Room {
  std::vector<float> clean, color, albedo, normal;
  Room(int samples, unsigned seed)
      : clean(kPixels * 3), color(kPixels * 3), albedo(kPixels * 3, 0.0f), normal(kPixels * 3, 0.0f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::exponential_distribution<float> bright(1.0f);
    const float wall[3] = {0.6f, 0.45f, 0.3f};
    constexpr float kRare = 0.05f;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * kSize + x) * 3;
        if (inWindow(x, y)) {
          for (int c = 0; c < 3; ++c) clean[i + c] = color[i + c] = (y < kHorizon ? 3.0f : 0.8f) * (c == 2 ? 1.1f : 1.0f);
          continue;
        }
        const float light = 0.5f + 0.3f * static_cast<float>(x) / kSize;
        float sum = 0.0f;
        for (int s = 0; s < samples; ++s) sum += 0.4f + 0.6f * (uniform(random) < kRare ? bright(random) / kRare : 0.0f);
        for (int c = 0; c < 3; ++c) {
          albedo[i + c] = wall[c];
          clean[i + c] = wall[c] * light;
          color[i + c] = clean[i + c] * sum / static_cast<float>(samples);
        }
        normal[i + 2] = 1.0f;
      }
    }
  }
};

// The "RT" filter as the idle image asks for it: high quality, HDR, with albedo and normal.
std::vector<float> denoise(const Room& room) {
  const platform::DenoiseLibrary& lib = library();
  OIDNDevice device = lib.oidnNewDevice(OIDN_DEVICE_TYPE_CPU);
  lib.oidnCommitDevice(device);
  OIDNFilter filter = lib.oidnNewFilter(device, "RT");
  std::vector<OIDNBuffer> buffers;
  const auto image = [&](const char* name, const std::vector<float>& pixels) {
    OIDNBuffer b = lib.oidnNewBuffer(device, pixels.size() * sizeof(float));
    lib.oidnWriteBuffer(b, 0, pixels.size() * sizeof(float), pixels.data());
    lib.oidnSetFilterImage(filter, name, b, OIDN_FORMAT_FLOAT3, kSize, kSize, 0, 0, 0);
    buffers.push_back(b);
    return b;
  };
  image("color", room.color);
  image("albedo", room.albedo);
  image("normal", room.normal);
  OIDNBuffer output = image("output", std::vector<float>(kPixels * 3, 0.0f));
  lib.oidnSetFilterBool(filter, "hdr", true);
  lib.oidnCommitFilter(filter);
  lib.oidnExecuteFilter(filter);
  const char* message = nullptr;
  EXPECT_EQ(lib.oidnGetDeviceError(device, &message), OIDN_ERROR_NONE) << (message ? message : "");
  std::vector<float> out(kPixels * 3);
  lib.oidnReadBuffer(output, 0, out.size() * sizeof(float), out.data());
  lib.oidnReleaseFilter(filter);
  for (OIDNBuffer b : buffers) lib.oidnReleaseBuffer(b);
  lib.oidnReleaseDevice(device);
  return out;
}

double luminance(const std::vector<float>& image, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * kSize + x) * 3;
  return 0.2126 * image[i] + 0.7152 * image[i + 1] + 0.0722 * image[i + 2];
}

double blockMean(const std::vector<float>& image, int bx, int by) {
  double sum = 0.0;
  for (int y = by * kBlock; y < (by + 1) * kBlock; ++y) {
    for (int x = bx * kBlock; x < (bx + 1) * kBlock; ++x) sum += luminance(image, x, y);
  }
  return sum / (kBlock * kBlock);
}

bool wallBlock(int bx, int by) {
  return bx * kBlock >= kWindowX1 || (bx + 1) * kBlock <= kWindowX0 || by * kBlock >= kWindowY1 || (by + 1) * kBlock <= kWindowY0;
}

// The sum of the squares of the wall blocks' luminance errors relative to the clean block means.
double wallSquares(const std::vector<float>& image, const std::vector<float>& clean, int& blocks) {
  double sum = 0.0;
  for (int by = 0; by < kBlocks; ++by) {
    for (int bx = 0; bx < kBlocks; ++bx) {
      if (!wallBlock(bx, by)) continue;
      const double truth = blockMean(clean, bx, by), e = (blockMean(image, bx, by) - truth) / truth;
      sum += e * e;
      ++blocks;
    }
  }
  return sum;
}

double meanRatio(const std::vector<float>& image, const std::vector<float>& clean) {
  double mine = 0.0, truth = 0.0;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) mine += luminance(image, x, y), truth += luminance(clean, x, y);
  }
  return mine / truth;
}

// Over a few images, the wall's 16 x 16 blocks of the filtered image stray from the clean ones (root
// mean square) by under 70 % of the noisy image's (about 64 %); the noise that a window of the filter's
// size cannot average away once left them at 74 % to 81 %.
TEST(DenoiseFlatSurface, EarlyImagesKeepTheWallsBlockMeansAndTheirMean) {
  for (int samples : {4, 16}) {
    double noisy = 0.0, filtered = 0.0;
    int noisyBlocks = 0, filteredBlocks = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
      const Room room(samples, seed);
      const std::vector<float> out = denoise(room);
      noisy += wallSquares(room.color, room.clean, noisyBlocks);
      filtered += wallSquares(out, room.clean, filteredBlocks);
      EXPECT_NEAR(meanRatio(out, room.clean), 1.0, 0.02) << samples << " samples, seed " << seed;
    }
    const double noisyError = std::sqrt(noisy / noisyBlocks), filteredError = std::sqrt(filtered / filteredBlocks);
    EXPECT_LT(filteredError, 0.70 * noisyError) << samples << " samples: noisy " << noisyError;
  }
}

// The sky has no noise, so it keeps its horizon, also near the noisy wall: it was once smeared over
// the rows below by the noise level of the whole image. (The sky's column next to the wall, whose
// second differences take in the wall's noise, counts as noisy.)
TEST(DenoiseFlatSurface, NoiseFreeSkyKeepsItsHorizonBesideANoisyWall) {
  const Room room(4, 5);
  const std::vector<float> out = denoise(room);
  for (int y = kHorizon - 4; y < kHorizon + 4; ++y) {
    for (int x = kWindowX0 + 1; x < kWindowX1 - 1; ++x) {
      EXPECT_NEAR(luminance(out, x, y), luminance(room.clean, x, y), 0.01 * luminance(room.clean, x, y)) << x << ", " << y;
    }
  }
}

}  // namespace

}  // namespace denoise_flat_surface_test
