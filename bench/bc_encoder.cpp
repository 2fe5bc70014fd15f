// The texture service's block encoder against libsquish, on one thread, over generated 2048 x 2048
// levels: fBm colour noise, gradients, hard edges, a normal map made from a height field and an
// alpha mask. Both sides' blocks are decoded by the same decoder for the PSNR.
//
// BC1 and BC3 are compared with libsquish's cluster fit (its default, uniform metric) and its range
// fit; BC4 and BC5 with its kBc4 and kBc5. Each iteration times every side once, in a rotating order
// (medians reported) and counts the thread's processor time, as the machine may be shared. BC1
// levels are made opaque: libsquish drops texels below alpha 128 from a BC1 block. Counters per case: blocks per second of each
// side, PSNR of each side, our speed over each libsquish fit, our PSNR minus theirs, and the AVX2
// path's speed over the scalar one.

#include <benchmark/benchmark.h>
#include <squish.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "paired_timing.h"
#include "platform/cpu_features.h"
#include "support/bc_decode.h"
#include "textures/bc_codec.h"

namespace {

constexpr std::uint32_t kSize = 2048;
constexpr double kBlocks = double(kSize / 4) * double(kSize / 4);

std::uint32_t rgba(double r, double g, double b, double a) {
  auto byte = [](double v) { return static_cast<std::uint32_t>(std::clamp(std::lround(v), 0L, 255L)); };
  return byte(r) | byte(g) << 8 | byte(b) << 16 | byte(a) << 24;
}

// Value noise: a smooth random field with features a unit apart.
double hashNoise(std::int64_t x, std::int64_t y, std::uint32_t seed) {
  std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full ^
                    (std::uint64_t{seed} << 32);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return double(h & 0xFFFFFF) / double(0xFFFFFF);
}

double valueNoise(double x, double y, std::uint32_t seed) {
  const double fx = std::floor(x), fy = std::floor(y);
  const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
  double tx = x - fx, ty = y - fy;
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  const double a = hashNoise(ix, iy, seed), b = hashNoise(ix + 1, iy, seed);
  const double c = hashNoise(ix, iy + 1, seed), d = hashNoise(ix + 1, iy + 1, seed);
  return (a * (1 - tx) + b * tx) * (1 - ty) + (c * (1 - tx) + d * tx) * ty;
}

double fbm(double x, double y, std::uint32_t seed) {
  double sum = 0, amplitude = 0.5, frequency = 1.0 / 64;
  for (int octave = 0; octave < 7; ++octave) {
    sum += amplitude * valueNoise(x * frequency, y * frequency, seed + static_cast<std::uint32_t>(octave));
    amplitude *= 0.5;
    frequency *= 2;
  }
  return sum / (1 - std::pow(0.5, 7));
}

std::vector<std::uint32_t> makeImage(const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& pixel) {
  std::vector<std::uint32_t> image(std::size_t{kSize} * kSize);
  for (std::uint32_t y = 0; y < kSize; ++y)
    for (std::uint32_t x = 0; x < kSize; ++x) image[std::size_t{y} * kSize + x] = pixel(x, y);
  return image;
}

enum class Image { noise, gradients, edges, normals, alphaMask };

const std::vector<std::uint32_t>& image(Image which) {
  static const std::vector<std::uint32_t> noise = makeImage([](std::uint32_t x, std::uint32_t y) {
    return rgba(255 * fbm(x, y, 1), 255 * fbm(x, y, 17), 255 * fbm(x, y, 33), 255 * fbm(x, y, 49));
  });
  static const std::vector<std::uint32_t> gradients = makeImage([](std::uint32_t x, std::uint32_t y) {
    const double u = x / double(kSize), v = y / double(kSize);
    const double radial = std::hypot(u - 0.6, v - 0.4);
    return rgba(255 * u, 255 * (0.5 + 0.5 * std::sin(6 * radial)), 255 * (1 - v) * u, 255 * v);
  });
  static const std::vector<std::uint32_t> edges = makeImage([](std::uint32_t x, std::uint32_t y) {
    static const std::uint32_t colours[] = {0xFF2040E0u, 0xFFF0E8D0u, 0xFF101010u, 0xFF30C060u, 0xFFE07010u};
    const std::uint32_t tile = ((x / 37) * 7 + (y / 53) * 3 + ((x + 2 * y) / 91)) % 5;
    return colours[tile];
  });
  static const std::vector<std::uint32_t> normals = makeImage([](std::uint32_t x, std::uint32_t y) {
    const double h = 40.0;  // height scale in pixels
    const double dx = h * (fbm(x + 1.0, y, 5) - fbm(x - 1.0, y, 5)) / 2;
    const double dy = h * (fbm(x, y + 1.0, 5) - fbm(x, y - 1.0, 5)) / 2;
    const double length = std::sqrt(dx * dx + dy * dy + 1);
    return rgba(127.5 * (1 - dx / length), 127.5 * (1 - dy / length), 127.5 * (1 + 1 / length), 255);
  });
  static const std::vector<std::uint32_t> alphaMask = makeImage([](std::uint32_t x, std::uint32_t y) {
    // Leaves: colour noise where the mask is, soft-edged discs on a cleared background.
    const double cx = (x % 128) - 64.0, cy = (y % 128) - 64.0;
    const double mask = std::clamp(45.0 - std::hypot(cx, cy * 1.6) + 8 * fbm(x, y, 9), 0.0, 1.0);
    return rgba(90 * fbm(x, y, 3), 200 * fbm(x, y, 4), 60, 255 * mask);
  });
  switch (which) {
    case Image::noise: return noise;
    case Image::gradients: return gradients;
    case Image::edges: return edges;
    case Image::normals: return normals;
    default: return alphaMask;
  }
}

// The level a format encodes: BC4 takes the alpha mask's alpha as its red; BC1 levels are opaque.
std::vector<std::uint32_t> levelFor(std::uint8_t format, Image which) {
  std::vector<std::uint32_t> level = image(which);
  if (format == 4 && which == Image::alphaMask)
    for (std::uint32_t& p : level) p = p >> 24;
  if (format == 1)
    for (std::uint32_t& p : level) p |= 0xFF000000u;
  return level;
}

// Milliseconds of this thread's processor time that `work` takes.
template <typename F>
double threadMs(F&& work) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
  };
  const double start = now();
  work();
  return now() - start;
}

struct Side {
  std::string name;
  std::function<void(const std::vector<std::uint32_t>&, std::vector<std::uint8_t>&)> encode;
};

void compare(benchmark::State& state, std::uint8_t format, Image which) {
  const std::uint32_t channels = format == 1 ? 3 : format == 2 ? 4 : format == 3 ? 2 : 1;
  const std::size_t blockBytes = (format == 1 || format == 4) ? 8 : 16;
  const int squishFormat = format == 1 ? squish::kDxt1 : format == 2 ? squish::kDxt5 : format == 3 ? squish::kBc5 : squish::kBc4;
  const std::vector<std::uint32_t> level = levelFor(format, which);

  std::vector<Side> sides;
  auto ours = [format](bc_codec::Path path) {
    return [format, path](const std::vector<std::uint32_t>& in, std::vector<std::uint8_t>& out) {
      bc_codec::encodeLevel(format, in.data(), kSize, kSize, out.data(), path);
    };
  };
  auto theirs = [squishFormat](int fit) {
    return [squishFormat, fit](const std::vector<std::uint32_t>& in, std::vector<std::uint8_t>& out) {
      squish::CompressImage(reinterpret_cast<const squish::u8*>(in.data()), kSize, kSize, out.data(),
                            squishFormat | fit, nullptr);
    };
  };
  sides.push_back({"ours", ours(bc_codec::switchedPath())});
  if (platform::processorHasAvx2()) sides.push_back({"scalar", ours(bc_codec::Path::scalar)});
  sides.push_back({"squish", theirs(format <= 2 ? squish::kColourClusterFit : 0)});
  if (format <= 2) sides.push_back({"squish_range", theirs(squish::kColourRangeFit)});

  std::vector<std::vector<std::uint8_t>> blocks(sides.size(), std::vector<std::uint8_t>(std::size_t(kBlocks) * blockBytes));
  std::vector<std::vector<double>> ms(sides.size());
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t s = (first + k) % sides.size();
      ms[s].push_back(threadMs([&] { sides[s].encode(level, blocks[s]); }));
    }
    first = (first + 1) % sides.size();
  }
  std::vector<double> rate(sides.size()), quality(sides.size());
  for (std::size_t s = 0; s < sides.size(); ++s) {
    rate[s] = kBlocks / (bench::medianOf(ms[s]) / 1000);
    quality[s] = testsupport::levelPsnr(level, testsupport::decodeBcLevel(format, blocks[s].data(), kSize, kSize), channels);
    state.counters[sides[s].name + "_blocks_per_s"] = rate[s];
    state.counters[sides[s].name + "_psnr"] = quality[s];
  }
  for (std::size_t s = 1; s < sides.size(); ++s) {
    if (sides[s].name == "scalar") {
      state.counters["avx2_over_scalar"] = rate[0] / rate[s];
      if (blocks[s] != blocks[0]) state.SkipWithError("the AVX2 and scalar blocks differ");
      continue;
    }
    state.counters["speed_over_" + sides[s].name] = rate[0] / rate[s];
    state.counters["psnr_minus_" + sides[s].name] = quality[0] - quality[s];
  }
}

void registerAll() {
  const std::pair<const char*, Image> images[] = {{"fbm_noise", Image::noise},
                                                  {"gradients", Image::gradients},
                                                  {"hard_edges", Image::edges},
                                                  {"normal_map", Image::normals},
                                                  {"alpha_mask", Image::alphaMask}};
  const std::pair<const char*, std::uint8_t> formats[] = {{"BC1", 1}, {"BC3", 2}, {"BC4", 4}, {"BC5", 3}};
  for (const auto& [formatName, format] : formats)
    for (const auto& [imageName, which] : images)
      benchmark::RegisterBenchmark((std::string(formatName) + "/" + imageName).c_str(),
                                   [format = format, which = which](benchmark::State& s) { compare(s, format, which); })
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
