// The texture service's block encoder against libsquish, on one thread, over generated levels: fBm
// colour noise, gradients, a rendered frame (1920 x 1080, smooth shading), hard edges, a normal map
// made from a height field, an alpha mask, a plasma, a program's screenshot and a landscape photo.
// Both sides' blocks are decoded by the same decoder for the PSNR.
//
// BC1 and BC3 are compared with libsquish's cluster fit (its default, uniform metric) and its range
// fit; BC4 and BC5 with its kBc4 and kBc5, libsquish's blocks made one at a time on this thread. Each
// iteration times every side once, in a rotating order (medians reported) and counts the thread's
// processor time, as the machine may be shared. BC1 levels are made opaque: libsquish drops texels
// below alpha 128 from a BC1 block. Counters per case: blocks per second of each side, PSNR of each
// side, our speed over each libsquish fit, our PSNR minus theirs, and the AVX2 path's speed over the
// scalar one; a table at the end puts them side by side.

#include <benchmark/benchmark.h>
#include <squish.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "paired_timing.h"
#include "platform/cpu_features.h"
#include "support/bc_decode.h"
#include "textures/bc_codec.h"

namespace {

constexpr std::uint32_t kSize = 2048;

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

struct Level {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};

Level makeImage(std::uint32_t width, std::uint32_t height,
                const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& pixel) {
  Level level{width, height, std::vector<std::uint32_t>(std::size_t{width} * height)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) level.pixels[std::size_t{y} * width + x] = pixel(x, y);
  return level;
}

double smoothstep(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// Linear light to an sRGB-encoded byte value (0..255 as a double).
double srgb(double linear) {
  const double c = std::clamp(linear, 0.0, 1.0);
  return 255 * (c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055);
}

// A frame as the path tracer leaves it once converged: a room with walls, floor and three balls, lit by a
// ceiling light (inverse-square falloff, soft shadows of the balls, their occlusion on the floor) and a
// sky-blue fill, tone-mapped to sRGB with a little residual noise.
std::uint32_t renderedFramePixel(std::uint32_t px, std::uint32_t py) {
  struct Ball {
    double x, y, z, r, red, green, blue;
  };
  static const Ball balls[] = {{-1.1, 0.6, 4.2, 0.6, 0.75, 0.2, 0.15},
                               {0.5, 0.45, 3.4, 0.45, 0.85, 0.8, 0.7},
                               {1.4, 0.8, 5.0, 0.8, 0.2, 0.35, 0.7}};
  const double lightX = 0.2, lightY = 2.9, lightZ = 3.8;
  // Camera at (0, 1.4, 0) looking down +z, 60 degrees across.
  const double aspect = 1920.0 / 1080.0, scale = std::tan(0.5236);
  const double sx = (2 * (px + 0.5) / 1920.0 - 1) * scale * aspect, sy = (1 - 2 * (py + 0.5) / 1080.0) * scale;
  double dx = sx, dy = sy - 0.12, dz = 1;
  const double dl = std::sqrt(dx * dx + dy * dy + dz * dz);
  dx /= dl, dy /= dl, dz /= dl;
  const double ox = 0, oy = 1.4, oz = 0;
  // Room: floor y = 0, ceiling y = 3, walls x = +-2.5, back wall z = 7.
  double t = 1e30, nx = 0, ny = 0, nz = 0, ar = 0.8, ag = 0.78, ab = 0.74;
  auto plane = [&](double tt, double px_, double py_, double pz_, double r, double g, double b) {
    if (tt > 1e-6 && tt < t) t = tt, nx = px_, ny = py_, nz = pz_, ar = r, ag = g, ab = b;
  };
  if (dy < 0) plane(-oy / dy, 0, 1, 0, 0.55, 0.42, 0.3);
  if (dy > 0) plane((3 - oy) / dy, 0, -1, 0, 0.9, 0.9, 0.88);
  if (dx > 0) plane((2.5 - ox) / dx, -1, 0, 0, 0.85, 0.8, 0.7);
  if (dx < 0) plane((-2.5 - ox) / dx, 1, 0, 0, 0.6, 0.7, 0.8);
  plane((7 - oz) / dz, 0, 0, -1, 0.82, 0.8, 0.78);
  for (const Ball& s : balls) {
    const double cx = ox - s.x, cy = oy - s.y, cz = oz - s.z;
    const double b = cx * dx + cy * dy + cz * dz, c = cx * cx + cy * cy + cz * cz - s.r * s.r;
    const double disc = b * b - c;
    if (disc <= 0) continue;
    const double tt = -b - std::sqrt(disc);
    if (tt > 1e-6 && tt < t) {
      t = tt;
      nx = (ox + dx * t - s.x) / s.r, ny = (oy + dy * t - s.y) / s.r, nz = (oz + dz * t - s.z) / s.r;
      ar = s.red, ag = s.green, ab = s.blue;
    }
  }
  const double hx = ox + dx * t, hy = oy + dy * t, hz = oz + dz * t;
  double lx = lightX - hx, ly = lightY - hy, lz = lightZ - hz;
  const double d2 = lx * lx + ly * ly + lz * lz, d = std::sqrt(d2);
  lx /= d, ly /= d, lz /= d;
  double direct = std::max(0.0, nx * lx + ny * ly + nz * lz) * 9.0 / d2;
  double occlusion = 1;
  for (const Ball& s : balls) {
    // Soft shadow: how close the ray to the light passes the ball's centre, against its radius.
    const double cx = s.x - hx, cy = s.y - hy, cz = s.z - hz;
    const double along = cx * lx + cy * ly + cz * lz;
    if (along > 0 && along < d) {
      const double miss = std::sqrt(std::max(0.0, cx * cx + cy * cy + cz * cz - along * along));
      direct *= smoothstep(s.r * 0.7, s.r * 1.3 + 0.15 * along, miss);
    }
    const double cd2 = cx * cx + cy * cy + cz * cz;
    const double facing = std::max(0.0, (cx * nx + cy * ny + cz * nz) / std::sqrt(cd2));
    occlusion *= 1 - std::min(1.0, facing * s.r * s.r / cd2);
  }
  const double ambient = 0.25 * occlusion * (0.8 + 0.2 * ny);
  const double grain = 0.006 * (hashNoise(px, py, 77) - 0.5);
  auto tone = [&](double albedo, double fill) {
    const double l = albedo * (direct + ambient * fill);
    return srgb(l / (1 + l) + grain);
  };
  return rgba(tone(ar, 0.9), tone(ag, 1.0), tone(ab, 1.15), 255);
}

// A plasma: sums of sines through a colour wheel.
std::uint32_t plasmaPixel(std::uint32_t x, std::uint32_t y) {
  const double u = x, v = y;
  const double value = std::sin(u / 37.0) + std::sin(v / 23.0) + std::sin((u + v) / 51.0) +
                       std::sin(std::hypot(u - 700.0, v - 900.0) / 29.0);
  const double phase = 3.14159265 * value / 2;
  return rgba(128 + 127 * std::sin(phase), 128 + 127 * std::sin(phase + 2.094), 128 + 127 * std::sin(phase + 4.189),
              128 + 127 * std::cos(phase * 0.5));
}

// A screenshot of a desktop program: flat panels with one-pixel borders, shaded title bars and buttons,
// rows of anti-aliased text glyphs and round icons.
std::uint32_t screenshotPixel(std::uint32_t x, std::uint32_t y) {
  double r = 243, g = 243, b = 243;
  const std::uint32_t panelX = x % 640, panelY = y % 400;
  if (panelX < 4 || panelY < 4) return rgba(200, 200, 204, 255);  // gutter
  if (panelX == 4 || panelY == 4 || panelX == 639 || panelY == 399) return rgba(160, 160, 168, 255);
  if (panelY < 36) {  // title bar, a soft vertical gradient
    const double s = (panelY - 5) / 31.0;
    r = 60 + 30 * s, g = 110 + 25 * s, b = 190 + 20 * s;
  } else if (panelX >= 20 && panelX < 220 && panelY >= 340 && panelY < 380) {  // a button
    const double s = (panelY - 340) / 40.0;
    r = g = b = 235 - 25 * s;
    if (panelX == 20 || panelX == 219 || panelY == 340 || panelY == 379) r = g = b = 120;
  } else if (panelX >= 20 && panelX < 612 && panelY >= 50 && panelY < 320) {
    // Text: 8 x 14 cells, each glyph a few strokes chosen by a hash, with grey anti-aliased edges.
    const std::uint32_t cx = (panelX - 20) / 8, cy = (panelY - 50) / 14;
    const std::uint32_t gx = (panelX - 20) % 8, gy = (panelY - 50) % 14;
    const double h = hashNoise(cx + 97 * (x / 640), cy + 89 * (y / 400), 5);
    const bool space = h < 0.15 || cx % 12 == 11;
    if (!space && gy >= 3 && gy < 12 && gx >= 1 && gx < 7) {
      const auto bits = static_cast<std::uint32_t>(h * 0xFFFFFF);
      const bool stem =
          (gx == 1 + (bits & 3)) || (gy == 3 + ((bits >> 2) & 7)) || (gx == 2 + ((bits >> 5) & 3) && gy > 7);
      const bool fringe = (gx == 2 + (bits & 3)) && !stem;
      const double ink = stem ? 1.0 : fringe ? 0.35 : 0.0;
      r = 243 - ink * 213, g = 243 - ink * 210, b = 243 - ink * 200;
    }
  } else if (panelX >= 560 && panelX < 600 && panelY >= 340 && panelY < 380) {  // an icon
    const double d = std::hypot(panelX - 580.0 + 0.5, panelY - 360.0 + 0.5);
    const double cover = std::clamp(17.0 - d, 0.0, 1.0);
    r = 243 + cover * (220 - 243), g = 243 + cover * (80 - 243), b = 243 + cover * (40 - 243);
  }
  return rgba(r, g, b, 255);
}

// A landscape photograph: sky with clouds, textured hills, a building with windows, sensor noise.
std::uint32_t photoPixel(std::uint32_t x, std::uint32_t y) {
  const double u = x / 2048.0, v = y / 2048.0;
  const double horizon = 0.55 + 0.08 * std::sin(u * 5.0) + 0.05 * (fbm(x * 0.25, 0, 21) - 0.5);
  double r, g, b;
  if (v < horizon) {
    const double cloud = smoothstep(0.45, 0.75, fbm(x * 0.5, y * 0.9, 13));
    r = 90 + 80 * v + 140 * cloud, g = 140 + 60 * v + 100 * cloud, b = 220 + 20 * v + 20 * cloud;
  } else {
    const double grass = fbm(x * 2.0, y * 2.0, 31), shade = 0.6 + 0.4 * smoothstep(horizon, 1.0, v);
    r = (60 + 70 * grass) * shade, g = (90 + 80 * grass) * shade, b = (30 + 40 * grass) * shade;
  }
  if (u > 0.3 && u < 0.5 && v > 0.35 && v < horizon + 0.05) {  // the building, windows on a grid
    const double brick = 150 + 40 * fbm(x * 4.0, y * 4.0, 41);
    r = brick, g = brick * 0.62, b = brick * 0.5;
    const bool window = (x % 48) > 16 && (x % 48) < 36 && (y % 64) > 16 && (y % 64) < 48;
    if (window) r = 40 + 60 * v, g = 55 + 60 * v, b = 70 + 70 * v;
  }
  const double n = 6.0 * (hashNoise(x, y, 61) + hashNoise(x, y, 62) - 1.0);
  return rgba(r + n, g + n, b + n, 255);
}

enum class Image { noise, gradients, edges, normals, alphaMask, frame, plasma, screenshot, photo };

// Each image is made the first time a case asks for it.
const Level& image(Image which) {
  switch (which) {
    case Image::noise: {
      static const Level level = makeImage(kSize, kSize, [](std::uint32_t x, std::uint32_t y) {
        return rgba(255 * fbm(x, y, 1), 255 * fbm(x, y, 17), 255 * fbm(x, y, 33), 255 * fbm(x, y, 49));
      });
      return level;
    }
    case Image::gradients: {
      static const Level level = makeImage(kSize, kSize, [](std::uint32_t x, std::uint32_t y) {
        const double u = x / double(kSize), v = y / double(kSize);
        const double radial = std::hypot(u - 0.6, v - 0.4);
        return rgba(255 * u, 255 * (0.5 + 0.5 * std::sin(6 * radial)), 255 * (1 - v) * u, 255 * v);
      });
      return level;
    }
    case Image::edges: {
      static const Level level = makeImage(kSize, kSize, [](std::uint32_t x, std::uint32_t y) {
        static const std::uint32_t colours[] = {0xFF2040E0u, 0xFFF0E8D0u, 0xFF101010u, 0xFF30C060u, 0xFFE07010u};
        const std::uint32_t tile = ((x / 37) * 7 + (y / 53) * 3 + ((x + 2 * y) / 91)) % 5;
        return colours[tile];
      });
      return level;
    }
    case Image::normals: {
      static const Level level = makeImage(kSize, kSize, [](std::uint32_t x, std::uint32_t y) {
        const double h = 40.0;  // height scale in pixels
        const double dx = h * (fbm(x + 1.0, y, 5) - fbm(x - 1.0, y, 5)) / 2;
        const double dy = h * (fbm(x, y + 1.0, 5) - fbm(x, y - 1.0, 5)) / 2;
        const double length = std::sqrt(dx * dx + dy * dy + 1);
        return rgba(127.5 * (1 - dx / length), 127.5 * (1 - dy / length), 127.5 * (1 + 1 / length), 255);
      });
      return level;
    }
    case Image::alphaMask: {
      static const Level level = makeImage(kSize, kSize, [](std::uint32_t x, std::uint32_t y) {
        // Leaves: colour noise where the mask is, soft-edged discs on a cleared background.
        const double cx = (x % 128) - 64.0, cy = (y % 128) - 64.0;
        const double mask = std::clamp(45.0 - std::hypot(cx, cy * 1.6) + 8 * fbm(x, y, 9), 0.0, 1.0);
        return rgba(90 * fbm(x, y, 3), 200 * fbm(x, y, 4), 60, 255 * mask);
      });
      return level;
    }
    case Image::frame: {
      static const Level level = makeImage(1920, 1080, renderedFramePixel);
      return level;
    }
    case Image::plasma: {
      static const Level level = makeImage(kSize, kSize, plasmaPixel);
      return level;
    }
    case Image::screenshot: {
      static const Level level = makeImage(1920, 1200, screenshotPixel);
      return level;
    }
    case Image::photo: {
      static const Level level = makeImage(kSize, kSize, photoPixel);
      return level;
    }
  }
  return image(Image::noise);
}

// The level a format encodes: BC4 takes the alpha mask's alpha as its red; BC1 levels are opaque.
Level levelFor(std::uint8_t format, Image which) {
  Level level = image(which);
  if (format == 4 && which == Image::alphaMask)
    for (std::uint32_t& p : level.pixels) p = p >> 24;
  if (format == 1)
    for (std::uint32_t& p : level.pixels) p |= 0xFF000000u;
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
  std::function<void(const Level&, std::vector<std::uint8_t>&)> encode;
};

// One line of the closing table: both sides of a case side by side.
struct Row {
  std::string name;
  double ours = 0, squish = 0, range = 0, scalar = 0;        // blocks per second
  double oursPsnr = 0, squishPsnr = 0, rangePsnr = 0;
};
std::vector<Row>& rows() {
  static std::vector<Row> list;
  return list;
}

void compare(benchmark::State& state, const std::string& caseName, std::uint8_t format, Image which) {
  const std::uint32_t channels = format == 1 ? 3 : format == 2 ? 4 : format == 3 ? 2 : 1;
  const std::size_t blockBytes = (format == 1 || format == 4) ? 8 : 16;
  const int squishFormat = format == 1 ? squish::kDxt1 : format == 2 ? squish::kDxt5 : format == 3 ? squish::kBc5 : squish::kBc4;
  const Level level = levelFor(format, which);
  const double blockCount = double((level.width + 3) / 4) * double((level.height + 3) / 4);

  std::vector<Side> sides;
  auto ours = [format](bc_codec::Path path) {
    return [format, path](const Level& in, std::vector<std::uint8_t>& out) {
      bc_codec::encodeLevel(format, in.pixels.data(), in.width, in.height, out.data(), path);
    };
  };
  // libsquish's CompressImage spreads its blocks over OpenMP threads, and this thread's processor time
  // would count only its share: its blocks are made here, one at a time, as CompressImage makes each.
  auto theirs = [squishFormat, blockBytes](int fit) {
    return [squishFormat, fit, blockBytes](const Level& in, std::vector<std::uint8_t>& out) {
      std::uint8_t* target = out.data();
      for (std::uint32_t by = 0; by < in.height; by += 4) {
        for (std::uint32_t bx = 0; bx < in.width; bx += 4, target += blockBytes) {
          squish::u8 texels[64] = {};
          int mask = 0;
          for (std::uint32_t t = 0; t < 16; ++t) {
            const std::uint32_t x = bx + t % 4, y = by + t / 4;
            if (x >= in.width || y >= in.height) continue;
            std::memcpy(texels + 4 * t, &in.pixels[std::size_t{y} * in.width + x], 4);
            mask |= 1 << t;
          }
          squish::CompressMasked(texels, mask, target, squishFormat | fit, nullptr);
        }
      }
    };
  };
  sides.push_back({"ours", ours(bc_codec::switchedPath())});
  if (platform::processorHasAvx2()) sides.push_back({"scalar", ours(bc_codec::Path::scalar)});
  sides.push_back({"squish", theirs(format <= 2 ? squish::kColourClusterFit : 0)});
  if (format <= 2) sides.push_back({"squish_range", theirs(squish::kColourRangeFit)});

  std::vector<std::vector<std::uint8_t>> blocks(sides.size(),
                                                std::vector<std::uint8_t>(std::size_t(blockCount) * blockBytes));
  std::vector<std::vector<double>> ms(sides.size());
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t s = (first + k) % sides.size();
      ms[s].push_back(threadMs([&] { sides[s].encode(level, blocks[s]); }));
    }
    first = (first + 1) % sides.size();
  }
  Row row{caseName};
  std::vector<double> rate(sides.size()), quality(sides.size());
  for (std::size_t s = 0; s < sides.size(); ++s) {
    rate[s] = blockCount / (bench::medianOf(ms[s]) / 1000);
    quality[s] = testsupport::levelPsnr(
        level.pixels, testsupport::decodeBcLevel(format, blocks[s].data(), level.width, level.height), channels);
    state.counters[sides[s].name + "_blocks_per_s"] = rate[s];
    state.counters[sides[s].name + "_psnr"] = quality[s];
    if (sides[s].name == "ours") row.ours = rate[s], row.oursPsnr = quality[s];
    if (sides[s].name == "scalar") row.scalar = rate[s];
    if (sides[s].name == "squish") row.squish = rate[s], row.squishPsnr = quality[s];
    if (sides[s].name == "squish_range") row.range = rate[s], row.rangePsnr = quality[s];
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
  rows().push_back(row);
}

// The closing table: per case our speed and PSNR beside libsquish's fits (cluster fit, or kBc4/kBc5),
// the ratios, and the AVX2 path over the scalar one.
void printTable() {
  std::printf("\n%-22s %9s %9s %7s %7s %7s %7s | %9s %7s %7s | %6s\n", "case (Mblocks/s, dB)", "ours", "squish",
              "speed", "ours", "squish", "diff", "range", "speed", "diff", "avx2/s");
  for (const Row& r : rows()) {
    std::printf("%-22s %9.3f %9.3f %6.2fx %7.2f %7.2f %+7.2f |", r.name.c_str(), r.ours / 1e6, r.squish / 1e6,
                r.ours / r.squish, r.oursPsnr, r.squishPsnr, r.oursPsnr - r.squishPsnr);
    if (r.range > 0)
      std::printf(" %9.3f %6.2fx %+7.2f |", r.range / 1e6, r.ours / r.range, r.oursPsnr - r.rangePsnr);
    else
      std::printf(" %9s %7s %7s |", "-", "-", "-");
    if (r.scalar > 0)
      std::printf(" %5.2fx\n", r.ours / r.scalar);
    else
      std::printf(" %6s\n", "-");
  }
}

void registerAll() {
  const std::pair<const char*, Image> images[] = {{"fbm_noise", Image::noise},   {"gradients", Image::gradients},
                                                  {"rendered_frame", Image::frame}, {"hard_edges", Image::edges},
                                                  {"normal_map", Image::normals}, {"alpha_mask", Image::alphaMask},
                                                  {"plasma", Image::plasma},      {"ui_screenshot", Image::screenshot},
                                                  {"photo", Image::photo}};
  const std::pair<const char*, std::uint8_t> formats[] = {{"BC1", 1}, {"BC3", 2}, {"BC4", 4}, {"BC5", 3}};
  for (const auto& [formatName, format] : formats)
    for (const auto& [imageName, which] : images) {
      const std::string name = std::string(formatName) + "/" + imageName;
      benchmark::RegisterBenchmark(name.c_str(), [name, format = format, which = which](benchmark::State& s) {
        compare(s, name, format, which);
      })
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printTable();
  return 0;
}
