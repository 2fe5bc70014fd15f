// How far the early idle images of the sample room stray from a long reference, block by block: the
// soft lighter and darker patches a noisy few-sample image leaves on flat walls after denoising, and the
// bright sky smeared over the window's edge. Prints figures; asserts nothing.
//
// The room is seen from the Entrance camera at 640 x 360 and cut into 16 x 16 blocks. Wall blocks are
// the blocks whose every pixel lies on one of the two far wall planes (the two vertical planes most of
// the wall pixels lie on, with the wall's own albedo), so the lamp, pole, sofa, balls and window are
// left out; window blocks hold both sky seen through the window (a first hit that left the scene) and
// the room, or lie in the window with the sky's brightness changing across them. Per image:
//   wall med, wall max  the wall blocks' mean luminance against the reference block's, relative to it:
//                       median and largest (goal: every wall block within 10 %)
//   open max            the largest over the wall blocks whose eight neighbours are wall blocks too
//   chan max            the largest of the wall blocks' colour channels
//   >10%                the number of wall blocks beyond 10 %
//   indep med           the median wall block error that pixels of independent error would leave: each
//                       block's pixel error spread over the square root of its pixel count, relative to
//                       the reference block (wall med well above it: the error is correlated in space)
//   window/rms          the worst window block's luminance error over the frame's rms (goal: at most 1.5)
//   rms                 the frame's root-mean-square luminance error per pixel
//   mean                the image's mean luminance over the reference's
//   detail              Laplacian energy of the image over the reference's, away from the window (the
//                       reference's own grain counts in it: compare images of the same reference)
//
//   bench_idle_blotches render [DIR] [--reference N] [--runs K]
//       traces the room in this process: a reference of N samples (default 1024) and K (default 2)
//       separate accumulations whose colour, albedo and normal are kept at 4, 8, 16 and 32 samples
//       (raw floats in DIR, default $TMPDIR/halvane-idle-blotches)
//   bench_idle_blotches filter [DIR]
//       runs the idle denoiser's filter (the library beside this program, as the idle-denoise worker
//       asks for it: high quality, HDR, cleaned albedo and normal, the energy kept) on each kept
//       accumulation and prints the figures, with the noisy input's beside them, on the linear values
//       tone-mapped as v / (1 + v) (which bounds, as a display does, what one very bright sample of the
//       reference adds to a block);
//       writes the denoised images into DIR (raw floats, and tone-mapped PNG previews)
//   bench_idle_blotches player [DIR] [--reference N] [--runs K]
//       runs the player hidden at 640 x 360: once for a reference (idle denoise and the viewport
//       denoiser off) stopped once its status line counts N samples (default 512), kept in DIR/player
//       for later calls, and K times (default 1; the same build traces the same samples) as it starts
//       by default, each stopped once the idle image of 32 samples is shown; every frame of those is captured, and the idle image of each
//       sample count is the run of identical frames that its "IDLE DENOISE shown" line starts. Prints
//       the figures of the shown images against the reference's last frame, in linear light decoded
//       from the 8-bit display images (the masks come from `render`)
//   bench_idle_blotches shots DIR REFERENCE.png IMAGE.png...
//       the figures of screenshots against a reference screenshot (masks from `render`)
// Options: --linear makes `filter` compare linear values; --player makes `render` trace idle frames with the project's caustics, as the player at rest
// (without it: plain still frames, no caustics); --noisy-only keeps the reference already in DIR (`render` traces only the accumulations, to
// compare switches against one reference); --worst prints the worst wall and window blocks of each image; --only 4-0 filters one kept
// accumulation (its sample count and run). `filter` also writes DIR/masks.png, the reference with the
// wall blocks framed red and the window blocks blue.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "denoise/oidn_denoiser.h"
#include "idle_request.h"
#include "navigation/solar_position.h"
#include "platform/folders.h"
#include "platform/imaging.h"
#include "renderer/process_switches.h"
#include "sample_room.h"
#include "support/program_run.h"
#include "support/run_shots.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 640, kHeight = 360, kBlock = 16;
constexpr std::size_t kPixels = std::size_t{kWidth} * kHeight;
constexpr int kBlocksX = kWidth / kBlock, kBlocksY = kHeight / kBlock;
constexpr std::array<int, 4> kCounts = {4, 8, 16, 32};

// --worst: print the worst wall and window blocks of each image; --only TAG: filter one accumulation.
bool gWorst = false;
// --linear: `filter` compares linear values (the mean of a noisy image tone-mapped is low: the mapping is
// concave).
bool gLinear = false;
// --player: `render` traces as the player does at rest: idle frames, the project's caustics.
bool gPlayerFrames = false;
// --noisy-only: `render` keeps the accumulations and leaves the reference in DIR as it is.
bool gNoisyOnly = false;
std::string gOnly;

fs::path defaultFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp") / "halvane-idle-blotches";
}

void writeFloats(const fs::path& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> readFloats(const fs::path& path, std::size_t count) {
  std::vector<float> values(count);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)));
  if (!in) throw std::runtime_error("cannot read " + path.string() + " (run `render` first)");
  return values;
}

// ---- Tracing the room ----

int render(const fs::path& folder, int referenceSamples, int runs) {
  fs::create_directories(folder);
  bench::SampleRoom room("bench-idle-blotches", kWidth, kHeight);
  Renderer& r = *room.renderer;
  // The sun where the player puts it: at the project's place and time.
  const SunLocation& sun = room.project.sunLocation;
  if (sun.geolocation) {
    const SolarPosition position = solarPosition(SolarPositionInput{
        sun.latitude, sun.longitude, sun.timeZone, static_cast<int>(std::lround(sun.year)),
        static_cast<int>(std::lround(sun.month)), static_cast<int>(std::lround(sun.day)), sun.hour, sun.northOffset});
    room.lighting.sunAzimuth = static_cast<float>(position.sceneAzimuth);
    room.lighting.sunElevation = static_cast<float>(std::clamp(position.elevation, 1.0, 89.0));
  }
  std::printf("sun azimuth %g elevation %g\n", room.lighting.sunAzimuth, room.lighting.sunElevation);
  r.ensureOidnAuxBuffer();
  if (gPlayerFrames) {
    setCausticsEnabled(room.project.caustics);
    r.idleImage().setIdleEnabled(true);
  }
  CameraState moved = room.camera;
  moved.azimuth += 0.05f;
  const auto restart = [&] {
    r.draw(moved, {0, 0, 0}, room.lighting);
    r.draw(room.camera, {0, 0, 0}, room.lighting);
  };
  const auto drawUpTo = [&](std::uint32_t samples) {
    while (r.accumulatedSamples() < samples) r.draw(room.camera, {0, 0, 0}, room.lighting);
  };
  for (int run = 0; run < runs; ++run) {
    restart();
    for (int n : kCounts) {
      drawUpTo(static_cast<std::uint32_t>(n));
      const std::string tag = std::to_string(n) + "-" + std::to_string(run);
      writeFloats(folder / ("color-" + tag + ".f32"), bench::floatsOf(r, r.traceBindings().accumulationBuffer(), kPixels * 4));
      writeFloats(folder / ("aux-" + tag + ".f32"), bench::floatsOf(r, r.idleImage().auxBuffer(), kPixels * 8));
      std::printf("run %d: %d samples kept\n", run, n);
      std::fflush(stdout);
    }
  }
  if (gNoisyOnly) return 0;
  restart();
  for (int n = 64; n < referenceSamples; n *= 2) {
    drawUpTo(static_cast<std::uint32_t>(n));
    std::printf("reference: %d samples\n", n);
    std::fflush(stdout);
  }
  drawUpTo(static_cast<std::uint32_t>(referenceSamples));
  writeFloats(folder / "reference.f32", bench::floatsOf(r, r.traceBindings().accumulationBuffer(), kPixels * 4));
  writeFloats(folder / "aux-reference.f32", bench::floatsOf(r, r.idleImage().auxBuffer(), kPixels * 8));
  std::printf("reference of %d samples in %s\n", referenceSamples, folder.string().c_str());
  return 0;
}

// ---- The blocks ----

struct Masks {
  std::vector<int> wall;    // block indices
  std::vector<int> open;    // wall blocks whose eight neighbours are wall blocks too (or outside)
  std::vector<int> window;  // block indices
  std::vector<std::uint8_t> nearSky;  // per pixel: within 8 pixels of the sky
};

double luminance(const float* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; }

// From the reference's albedo and normal (and its colour, for the window's sky).
Masks masksOf(const std::vector<float>& aux, const std::vector<float>& reference) {
  const float* albedo = aux.data();
  const float* normal = aux.data() + kPixels * 4;
  std::vector<std::uint8_t> sky(kPixels, 0);
  for (std::size_t i = 0; i < kPixels; ++i) {
    const float* a = albedo + i * 4;
    const float* n = normal + i * 4;
    sky[i] = std::fabs(a[0]) + std::fabs(a[1]) + std::fabs(a[2]) + std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2]) < 1e-4f;
  }
  // The wall planes: the two most common vertical normals, rounded, and the most common albedo on them.
  std::map<std::array<int, 3>, std::size_t> normals;
  const auto key = [](const float* v, float scale) {
    return std::array<int, 3>{static_cast<int>(std::lround(v[0] * scale)), static_cast<int>(std::lround(v[1] * scale)),
                              static_cast<int>(std::lround(v[2] * scale))};
  };
  for (std::size_t i = 0; i < kPixels; ++i) {
    const float* n = normal + i * 4;
    if (!sky[i] && std::fabs(n[2]) < 0.02f) ++normals[key(n, 50.0f)];
  }
  std::vector<std::pair<std::size_t, std::array<int, 3>>> ranked;
  for (const auto& [k, count] : normals) ranked.push_back({count, k});
  std::sort(ranked.rbegin(), ranked.rend());
  std::vector<std::array<float, 3>> planes;
  for (std::size_t k = 0; k < std::min<std::size_t>(2, ranked.size()); ++k) {
    planes.push_back({ranked[k].second[0] / 50.0f, ranked[k].second[1] / 50.0f, ranked[k].second[2] / 50.0f});
  }
  const auto onPlane = [&](std::size_t i) {
    const float* n = normal + i * 4;
    for (const auto& p : planes) {
      if (n[0] * p[0] + n[1] * p[1] + n[2] * p[2] > 0.995f) return true;
    }
    return false;
  };
  std::map<std::array<int, 3>, std::size_t> albedos;
  for (std::size_t i = 0; i < kPixels; ++i) {
    if (onPlane(i)) ++albedos[key(albedo + i * 4, 100.0f)];
  }
  std::array<int, 3> wallAlbedo{};
  std::size_t best = 0;
  for (const auto& [k, count] : albedos) {
    if (count > best) best = count, wallAlbedo = k;
  }
  const auto isWall = [&](std::size_t i) {
    if (!onPlane(i)) return false;
    const float* a = albedo + i * 4;
    for (int c = 0; c < 3; ++c) {
      if (std::fabs(a[c] - wallAlbedo[c] / 100.0f) > 0.03f) return false;
    }
    return true;
  };
  Masks masks;
  masks.nearSky.assign(kPixels, 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (!sky[static_cast<std::size_t>(y) * kWidth + x]) continue;
      for (int dy = -8; dy <= 8; ++dy) {
        for (int dx = -8; dx <= 8; ++dx) {
          const int u = x + dx, v = y + dy;
          if (u >= 0 && v >= 0 && u < kWidth && v < kHeight) masks.nearSky[static_cast<std::size_t>(v) * kWidth + u] = 1;
        }
      }
    }
  }
  for (int by = 0; by < kBlocksY; ++by) {
    for (int bx = 0; bx < kBlocksX; ++bx) {
      int walls = 0, skies = 0;
      double low = 1e30, high = -1e30;
      for (int y = by * kBlock; y < (by + 1) * kBlock; ++y) {
        for (int x = bx * kBlock; x < (bx + 1) * kBlock; ++x) {
          const std::size_t i = static_cast<std::size_t>(y) * kWidth + x;
          walls += isWall(i);
          skies += sky[i];
          if (sky[i]) {
            const double l = luminance(reference.data() + i * 4);
            low = std::min(low, l), high = std::max(high, l);
          }
        }
      }
      const int index = by * kBlocksX + bx;
      if (walls == kBlock * kBlock) masks.wall.push_back(index);
      // Sky and room, or sky whose brightness changes across the block by half or more.
      if ((skies > 0 && skies < kBlock * kBlock) || (skies > 0 && high > 1.5 * low)) masks.window.push_back(index);
    }
  }
  std::vector<std::uint8_t> isWallBlock(static_cast<std::size_t>(kBlocksX) * kBlocksY, 0);
  for (int b : masks.wall) isWallBlock[b] = 1;
  for (int b : masks.wall) {
    bool open = true;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const int x = b % kBlocksX + dx, y = b / kBlocksX + dy;
        if (x >= 0 && y >= 0 && x < kBlocksX && y < kBlocksY && !isWallBlock[y * kBlocksX + x]) open = false;
      }
    }
    if (open) masks.open.push_back(b);
  }
  return masks;
}

// Linear RGB, three floats a pixel, from images of `stride` floats a pixel.
std::vector<float> rgbOf(const std::vector<float>& image, std::size_t stride) {
  std::vector<float> out(kPixels * 3);
  for (std::size_t i = 0; i < kPixels; ++i) {
    for (std::size_t c = 0; c < 3; ++c) out[i * 3 + c] = image[i * stride + c];
  }
  return out;
}

struct Figures {
  double wallMedian = 0, wallMax = 0, openMax = 0, wallChannelMax = 0, windowRatio = 0, rms = 0, mean = 0, detail = 0;
  double independentMedian = 0;
  int wallOver = 0;
};

std::vector<double> blockMeans(const std::vector<float>& rgb, int channel) {
  std::vector<double> means(static_cast<std::size_t>(kBlocksX) * kBlocksY, 0.0);
  for (int y = 0; y < kBlocksY * kBlock; ++y) {
    for (int x = 0; x < kBlocksX * kBlock; ++x) {
      const float* p = rgb.data() + (static_cast<std::size_t>(y) * kWidth + x) * 3;
      means[static_cast<std::size_t>(y / kBlock) * kBlocksX + x / kBlock] += channel < 0 ? luminance(p) : p[channel];
    }
  }
  for (double& m : means) m /= kBlock * kBlock;
  return means;
}

double laplacianEnergy(const std::vector<float>& rgb, const Masks& masks) {
  double sum = 0.0;
  for (int y = 1; y + 1 < kHeight; ++y) {
    for (int x = 1; x + 1 < kWidth; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * kWidth + x;
      if (masks.nearSky[i]) continue;
      const auto l = [&](std::size_t j) { return luminance(rgb.data() + j * 3); };
      const double d = 4.0 * l(i) - l(i - 1) - l(i + 1) - l(i - kWidth) - l(i + kWidth);
      sum += d * d;
    }
  }
  return sum;
}

Figures figuresOf(const std::vector<float>& image, const std::vector<float>& reference, const Masks& masks) {
  Figures f;
  double squares = 0.0, sum = 0.0, referenceSum = 0.0;
  for (std::size_t i = 0; i < kPixels; ++i) {
    const double a = luminance(image.data() + i * 3), b = luminance(reference.data() + i * 3);
    squares += (a - b) * (a - b);
    sum += a;
    referenceSum += b;
  }
  f.rms = std::sqrt(squares / kPixels);
  f.mean = sum / referenceSum;
  const std::vector<double> mine = blockMeans(image, -1), theirs = blockMeans(reference, -1);
  std::vector<double> wall;
  for (int b : masks.wall) wall.push_back(std::fabs(mine[b] - theirs[b]) / theirs[b]);
  if (!wall.empty()) {
    std::vector<double> sorted = wall;
    std::sort(sorted.begin(), sorted.end());
    f.wallMedian = sorted[sorted.size() / 2];
    f.wallMax = sorted.back();
    f.wallOver = static_cast<int>(std::count_if(wall.begin(), wall.end(), [](double e) { return e > 0.10; }));
  }
  {
    std::vector<double> spread(mine.size(), 0.0);
    for (std::size_t i = 0; i < kPixels; ++i) {
      const int x = static_cast<int>(i % kWidth), y = static_cast<int>(i / kWidth);
      if (y >= kBlocksY * kBlock) continue;
      const std::size_t b = static_cast<std::size_t>(y / kBlock) * kBlocksX + x / kBlock;
      const double d = luminance(image.data() + i * 3) - luminance(reference.data() + i * 3) - (mine[b] - theirs[b]);
      spread[b] += d * d;
    }
    std::vector<double> predicted;
    for (int b : masks.wall) predicted.push_back(std::sqrt(spread[b] / (kBlock * kBlock)) / kBlock / theirs[b]);
    if (!predicted.empty()) {
      std::sort(predicted.begin(), predicted.end());
      f.independentMedian = predicted[predicted.size() / 2];
    }
  }
  if (gWorst) {
    std::vector<std::pair<double, int>> ranked;
    for (int b : masks.wall) ranked.push_back({std::fabs(mine[b] - theirs[b]) / theirs[b], b});
    std::sort(ranked.rbegin(), ranked.rend());
    for (std::size_t k = 0; k < std::min<std::size_t>(6, ranked.size()); ++k) {
      std::printf("  wall block (%d, %d) %.1f%%\n", ranked[k].second % kBlocksX, ranked[k].second / kBlocksX, 100 * ranked[k].first);
    }
    ranked.clear();
    for (int b : masks.window) ranked.push_back({std::fabs(mine[b] - theirs[b]) / f.rms, b});
    std::sort(ranked.rbegin(), ranked.rend());
    for (std::size_t k = 0; k < std::min<std::size_t>(4, ranked.size()); ++k) {
      std::printf("  window block (%d, %d) %.2f\n", ranked[k].second % kBlocksX, ranked[k].second / kBlocksX, ranked[k].first);
    }
  }
  for (int b : masks.open) f.openMax = std::max(f.openMax, std::fabs(mine[b] - theirs[b]) / theirs[b]);
  for (int c = 0; c < 3; ++c) {
    const std::vector<double> m = blockMeans(image, c), t = blockMeans(reference, c);
    for (int b : masks.wall) f.wallChannelMax = std::max(f.wallChannelMax, std::fabs(m[b] - t[b]) / t[b]);
  }
  for (int b : masks.window) f.windowRatio = std::max(f.windowRatio, std::fabs(mine[b] - theirs[b]) / f.rms);
  f.detail = laplacianEnergy(image, masks) / laplacianEnergy(reference, masks);
  return f;
}

void printHeader(const Masks& masks) {
  std::printf("%zu wall blocks (%zu open), %zu window blocks\n", masks.wall.size(), masks.open.size(), masks.window.size());
  std::printf("%-22s %8s %8s %8s %9s %6s %10s %8s %8s %7s %9s\n", "image", "wall med", "wall max", "open max", "chan max",
              ">10%", "window/rms", "rms", "mean", "detail", "indep med");
}

void printFigures(const std::string& name, const Figures& f) {
  std::printf("%-22s %7.1f%% %7.1f%% %7.1f%% %8.1f%% %6d %10.2f %8.4f %8.4f %7.3f %8.1f%%\n", name.c_str(),
              100 * f.wallMedian, 100 * f.wallMax, 100 * f.openMax, 100 * f.wallChannelMax, f.wallOver, f.windowRatio, f.rms,
              f.mean, f.detail, 100 * f.independentMedian);
}

// ---- The filter ----

// As the idle-denoise worker keeps the energy of the noisy input.
void matchEnergy(const std::vector<float>& input, std::vector<float>& output) {
  double in = 0.0, out = 0.0;
  for (std::size_t i = 0; i < kPixels; ++i) {
    const double a = luminance(input.data() + i * 4), b = luminance(output.data() + i * 3);
    if (std::isfinite(a) && a > 0.0) in += a;
    if (std::isfinite(b) && b > 0.0) out += b;
  }
  if (!(out > 1e-12) || !(in > 0.0)) return;
  const float scale = std::clamp(static_cast<float>(in / out), 0.9f, 1.3f);
  for (float& v : output) v *= scale;
}

void writePreview(const fs::path& path, const std::vector<float>& rgb) {
  std::vector<std::uint8_t> bytes(kPixels * 4);
  for (std::size_t i = 0; i < kPixels; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double v = std::max(0.0, static_cast<double>(rgb[i * 3 + c])) * 0.6;
      bytes[i * 4 + c] = static_cast<std::uint8_t>(std::lround(255.0 * std::pow(v / (1.0 + v), 1.0 / 2.2)));
    }
    bytes[i * 4 + 3] = 255;
  }
  platform::EncodeOptions options;
  options.format = platform::ImageFormat::png;
  const std::string png = platform::encodeImage({kWidth, kHeight, platform::PixelLayout::rgba8, bytes.data(), 0}, options);
  std::ofstream(path, std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
}

int filter(const fs::path& folder) {
  const std::vector<float> reference = rgbOf(readFloats(folder / "reference.f32", kPixels * 4), 4);
  // The figures on the values tone-mapped as v / (1 + v), which, like a display, bounds what a single
  // very bright sample (the reference has a few) adds to a block.
  const auto compressed = [](std::vector<float> rgb) {
    if (gLinear) return rgb;
    for (float& v : rgb) v = v > 0.0f ? v / (1.0f + v) : 0.0f;
    return rgb;
  };
  const std::vector<float> referenceShown = compressed(reference);
  const Masks masks = masksOf(readFloats(folder / "aux-reference.f32", kPixels * 8), readFloats(folder / "reference.f32", kPixels * 4));
  writePreview(folder / "reference.png", reference);
  {
    std::vector<float> marked = reference;
    for (int b : masks.wall) {
      for (int y = (b / kBlocksX) * kBlock; y < (b / kBlocksX + 1) * kBlock; ++y) {
        for (int x = (b % kBlocksX) * kBlock; x < (b % kBlocksX + 1) * kBlock; ++x) {
          if (x % kBlock == 0 || y % kBlock == 0) marked[(static_cast<std::size_t>(y) * kWidth + x) * 3] = 4.0f;
        }
      }
    }
    for (int b : masks.window) {
      for (int y = (b / kBlocksX) * kBlock; y < (b / kBlocksX + 1) * kBlock; ++y) {
        for (int x = (b % kBlocksX) * kBlock; x < (b % kBlocksX + 1) * kBlock; ++x) {
          if (x % kBlock == 0 || y % kBlock == 0) marked[(static_cast<std::size_t>(y) * kWidth + x) * 3 + 2] = 4.0f;
        }
      }
    }
    writePreview(folder / "masks.png", marked);
  }
  OidnDenoiser denoiser;
  std::string note, error;
  double creationMs = 0;
  if (!denoiser.createDevice(note, creationMs)) {
    std::fprintf(stderr, "no denoiser: %s\n", note.c_str());
    return 1;
  }
  printHeader(masks);
  for (int run = 0; fs::exists(folder / ("color-4-" + std::to_string(run) + ".f32")); ++run) {
    for (int n : kCounts) {
      const std::string tag = std::to_string(n) + "-" + std::to_string(run);
      if (!gOnly.empty() && tag != gOnly) continue;
      const std::vector<float> color = readFloats(folder / ("color-" + tag + ".f32"), kPixels * 4);
      std::vector<float> aux = readFloats(folder / ("aux-" + tag + ".f32"), kPixels * 8);
      const OidnFilterRequest request = bench::idleFilterRequest(kWidth, kHeight, color.data(), aux.data());
      std::vector<float> denoised;
      OidnTimings timings;
      if (!denoiser.run(request, denoised, timings, error)) {
        std::fprintf(stderr, "filter failed: %s\n", error.c_str());
        return 1;
      }
      matchEnergy(color, denoised);
      printFigures("noisy " + tag, figuresOf(compressed(rgbOf(color, 4)), referenceShown, masks));
      printFigures("denoised " + tag, figuresOf(compressed(denoised), referenceShown, masks));
      writePreview(folder / ("denoised-" + tag + ".png"), denoised);
      writeFloats(folder / ("denoised-" + tag + ".f32"), denoised);
    }
  }
  return 0;
}

// ---- Screenshots ----

double linearOf(std::uint8_t byte) {
  const double v = byte / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

std::vector<float> linearImage(const fs::path& png) {
  const platform::DecodedImage image = platform::decodeImageFile(png);
  if (image.width != kWidth || image.height != kHeight || image.bitsPerChannel != 8) {
    throw std::runtime_error(png.string() + " is not a 640 x 360 8-bit image");
  }
  std::vector<float> out(kPixels * 3);
  for (std::size_t i = 0; i < kPixels; ++i) {
    for (int c = 0; c < 3; ++c) out[i * 3 + c] = static_cast<float>(linearOf(image.pixels[i * 4 + c]));
  }
  return out;
}

Masks masksFrom(const fs::path& folder) {
  return masksOf(readFloats(folder / "aux-reference.f32", kPixels * 8), readFloats(folder / "reference.f32", kPixels * 4));
}

int shots(const fs::path& folder, const fs::path& referencePng, const std::vector<std::pair<std::string, fs::path>>& images) {
  const Masks masks = masksFrom(folder);
  const std::vector<float> reference = linearImage(referencePng);
  printHeader(masks);
  for (const auto& [name, path] : images) printFigures(name, figuresOf(linearImage(path), reference, masks));
  return 0;
}

// ---- The player ----

std::vector<fs::path> framesIn(const fs::path& folder) {
  std::vector<fs::path> frames;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".png") frames.push_back(entry.path());
  }
  std::sort(frames.begin(), frames.end());
  return frames;
}

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int player(const fs::path& folder, int referenceSamples, int runs) {
  const fs::path program = platform::executableFolder() / "halvane-player";
  const fs::path package = platform::executableFolder().parent_path() / "share" / "sample.halvane";
  const fs::path work = folder / "player";
  fs::create_directories(work);
  const auto runArgs = [&](const std::string& name, std::vector<std::string> extra) {
    fs::remove_all(work / name);
    std::vector<std::string> args = {"--hidden", "--no-settings", "--log-dir", (work / name / "logs").string(),
                                     "--session-dir", (work / name / "session").string(), "--resolution", "640x360",
                                     "--exit-after", "3600", "--capture-frames", (work / name / "frames").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(package.string());
    return args;
  };

  // The reference is made once and kept (delete DIR/player/reference for a new one).
  const fs::path referenceNote = work / "reference" / "samples.txt";
  if (!fs::exists(referenceNote)) {
    testsupport::ProgramRunOptions options;
    options.environment = {{"HALVANE_VIEWPORT_DENOISER", "0"}};
    options.stopWhen = testsupport::stopAtSamples(referenceSamples);
    const testsupport::ProgramResult reference = testsupport::runProgram(
        program.string(), runArgs("reference", {"--capture-every", "8", "--idle-denoise", "off"}), options);
    if (!reference.stopped || framesIn(work / "reference" / "frames").empty()) {
      std::fprintf(stderr, "the reference run did not reach %d samples:\n%s\n", referenceSamples, reference.err.c_str());
      return 1;
    }
    std::ofstream(referenceNote) << testsupport::samplesBefore(reference.out) << "\n";
  }
  const fs::path referenceFrame = framesIn(work / "reference" / "frames").back();
  std::printf("reference: %s, %s samples at the stop\n", referenceFrame.filename().string().c_str(),
              fileBytes(referenceNote).c_str());

  for (int run = 0; run < runs; ++run) {
    const std::string name = "idle-" + std::to_string(run);
    testsupport::ProgramRunOptions options;
    options.stopWhen = [](const std::string& out) {
      const std::size_t shown = out.find("IDLE DENOISE shown samples=32 ");
      return shown != std::string::npos && out.find("PLAYER STATUS", shown) != std::string::npos;
    };
    const testsupport::ProgramResult idle =
        testsupport::runProgram(program.string(), runArgs(name, {"--capture-every", "1"}), options);
    if (!idle.stopped) {
      std::fprintf(stderr, "the idle run did not show 32 samples:\n%s\n", idle.out.c_str());
      return 1;
    }
    std::vector<std::string> shown;
    for (std::size_t p = idle.out.find("IDLE DENOISE shown samples="); p != std::string::npos;
         p = idle.out.find("IDLE DENOISE shown samples=", p + 1)) {
      shown.push_back(testsupport::logField(idle.out.substr(p, idle.out.find('\n', p) - p), "samples"));
    }
    // Runs of identical frames, newest last; the last ones are the shown images in order.
    std::vector<fs::path> changes;
    std::string previous;
    for (const fs::path& frame : framesIn(work / name / "frames")) {
      std::string bytes = fileBytes(frame);
      if (bytes != previous) changes.push_back(frame);
      previous = std::move(bytes);
    }
    if (changes.size() < shown.size() + 1) {
      std::fprintf(stderr, "%zu shown images but only %zu distinct frames\n", shown.size(), changes.size());
      return 1;
    }
    std::vector<std::pair<std::string, fs::path>> images;
    images.push_back({"live (idle entry)", changes[changes.size() - shown.size() - 1]});
    for (std::size_t k = 0; k < shown.size(); ++k) {
      images.push_back({"idle " + shown[k] + " run " + std::to_string(run), changes[changes.size() - shown.size() + k]});
    }
    for (const auto& [label, path] : images) std::printf("%s: %s\n", label.c_str(), path.filename().string().c_str());
    if (const int failed = shots(folder, referenceFrame, images)) return failed;
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_idle_blotches render [DIR] [--reference N] [--runs K]\n"
               "       bench_idle_blotches filter [DIR]\n"
               "       bench_idle_blotches player [DIR] [--reference N] [--runs K]\n"
               "       bench_idle_blotches shots DIR REFERENCE.png IMAGE.png...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  fs::path folder = defaultFolder();
  int reference = 0, runs = 2;
  bool runsGiven = false;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reference" && i + 1 < argc) reference = std::atoi(argv[++i]);
    else if (arg == "--worst") gWorst = true;
    else if (arg == "--noisy-only") gNoisyOnly = true;
    else if (arg == "--player") gPlayerFrames = true;
    else if (arg == "--linear") gLinear = true;
    else if (arg == "--only" && i + 1 < argc) gOnly = argv[++i];
    else if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]), runsGiven = true;
    else rest.push_back(arg);
  }
  if (mode != "shots" && !rest.empty()) folder = rest.front();
  try {
    if (mode == "render") return render(folder, reference > 0 ? reference : 1024, std::max(1, runs));
    if (mode == "filter") return filter(folder);
    if (mode == "player") return player(folder, reference > 0 ? reference : 512, runsGiven ? std::max(1, runs) : 1);
    if (mode == "shots" && rest.size() >= 3) {
      std::vector<std::pair<std::string, fs::path>> images;
      for (std::size_t k = 2; k < rest.size(); ++k) images.push_back({fs::path(rest[k]).filename().string(), rest[k]});
      return shots(rest[0], rest[1], images);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return usage();
}
