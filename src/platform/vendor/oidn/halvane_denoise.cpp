// Our image denoising library: the functions of oidn.h on a CPU device, with an "RT" filter made of
// non-local means.
//
// The colour is divided by the albedo (where there is one), so that texture detail does not count as
// noise, and filtered with non-local means: every pixel becomes a weighted mean of the pixels of a
// window around it, weighted by how alike the patches around the two pixels are in a tone-mapped guide
// image (against the guide's noise, which is the image's level where the guide is noisy and less
// where it is quiet, see `fineVariance`) and by how alike their albedo and normal are. The same filter
// on an image four times smaller then sets the mean of each area of about the window's size (see
// `refineCoarse`). The result is multiplied by the albedo again.
// The weights average linear values, so the mean of the image is kept, and the albedo's own edges come
// back sharp from the multiplication. The high quality runs a second pass whose patches are compared in
// the first pass's result (which, being only the guide, looks within a smaller window), and ends with a
// first-order regression of the colour on the albedo and normal around each pixel (see `regressTile`),
// which restores pixels that the edges of objects split.
// An "RT" filter with only an albedo or only a normal image cleans that image the same way with a small
// window (the auxiliary prefilters).
//
// The image is filtered in bands of rows whose scratch memory stays within "maxMemoryMB", each band in
// blocks shared out between the device's threads (halvane_denoise_passes.h has the work on the
// pixels); the progress monitor is asked before each band and cancels the execution when it answers
// false. A device keeps its threads, and its planes and scratch while it has filters, from one
// execution to the next.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/processor_count.h"
#include "platform/vendor/oidn/halvane_denoise_passes.h"
#include "platform/vendor/oidn/halvane_denoise_pool.h"
#include "platform/vendor/oidn/oidn.h"

namespace {

using halvane_denoise::Floats;
using halvane_denoise::ImageView;
using halvane_denoise::Pass;
using halvane_denoise::Planes;
using halvane_denoise::Settings;
using halvane_denoise::WorkerPool;

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 0;
constexpr int kVersionPatch = 0;

// The planes of the coarse scale (see `refineCoarse`).
struct CoarsePlanes {
  Planes signal, smooth, albedo, normal, valid, guide, variance, detail, out, weights, spread, spreadLevel;
};

// The planes of an execution and each thread's scratch.
struct Workspace {
  Planes color, albedo, normal, signal, guide, valid, out, weights, variance, detail;
  CoarsePlanes coarse;
  std::vector<Floats> scratch;  // one per thread of the pool
};

struct Device {
  std::mutex mutex;
  std::mutex execution;  // one filter runs at a time; guards what follows
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<Workspace> workspace;
  int filters = 0;
  OIDNError error = OIDN_ERROR_NONE;
  std::string message;
  bool committed = false;
  std::atomic<int> references{1};

  // The first error stays pending until it is read.
  void fail(OIDNError code, const std::string& text) {
    std::lock_guard lock(mutex);
    if (error != OIDN_ERROR_NONE) return;
    error = code;
    message = text;
  }
};

// Errors of calls without a device.
thread_local OIDNError tNoDeviceError = OIDN_ERROR_NONE;
thread_local std::string tNoDeviceMessage;

void failWithoutDevice(OIDNError code, const char* text) {
  if (tNoDeviceError != OIDN_ERROR_NONE) return;
  tNoDeviceError = code;
  tNoDeviceMessage = text;
}

struct Buffer {
  Device* device = nullptr;
  std::vector<unsigned char> bytes;
};

struct Image {
  Buffer* buffer = nullptr;
  OIDNFormat format = OIDN_FORMAT_UNDEFINED;
  std::size_t width = 0, height = 0, offset = 0, pixelStride = 0, rowStride = 0;

  bool present() const { return buffer != nullptr; }
  std::size_t channels() const { return static_cast<std::size_t>(format); }
  std::size_t pixelBytes() const { return pixelStride ? pixelStride : channels() * sizeof(float); }
  std::size_t rowBytes() const { return rowStride ? rowStride : width * pixelBytes(); }
  bool fits() const {
    if (format < OIDN_FORMAT_FLOAT || format > OIDN_FORMAT_FLOAT4 || width == 0 || height == 0) return false;
    if (pixelBytes() < channels() * sizeof(float) || rowBytes() < width * pixelBytes()) return false;
    const std::size_t last = offset + (height - 1) * rowBytes() + (width - 1) * pixelBytes() + channels() * sizeof(float);
    return last <= buffer->bytes.size();
  }
};

struct Filter {
  Device* device = nullptr;
  Image color, albedo, normal, output;
  bool hdr = false;
  bool cleanAux = false;
  float inputScale = std::numeric_limits<float>::quiet_NaN();
  int quality = 6;
  int maxMemoryMB = -1;
  OIDNProgressMonitorFunction monitor = nullptr;
  void* monitorUser = nullptr;
  bool committed = false;
};

Device* asDevice(OIDNDevice d) { return reinterpret_cast<Device*>(d); }
Buffer* asBuffer(OIDNBuffer b) { return reinterpret_cast<Buffer*>(b); }
Filter* asFilter(OIDNFilter f) { return reinterpret_cast<Filter*>(f); }


ImageView viewOf(const Image& image) {
  return {image.buffer->bytes.data() + image.offset, image.pixelBytes(), image.rowBytes(),
          static_cast<int>(image.channels())};
}

// Calls rows(chunk, y0, y1) for chunks of rows of the image on the pool's threads.
constexpr int kChunkRows = 8;
int chunksOf(int height) { return (height + kChunkRows - 1) / kChunkRows; }
template <typename Rows>
void forRows(WorkerPool& pool, int height, Rows&& rows) {
  pool.run(chunksOf(height), [&](int, int chunk) {
    rows(chunk, chunk * kChunkRows, std::min(height, (chunk + 1) * kChunkRows));
  });
}

// The noise level of an image from its second differences, which flat and smoothly shaded areas
// cancel (standard deviation, averaged over the channels).
float estimateNoise(WorkerPool& pool, const Planes& image) {
  const int width = image.width, height = image.height;
  if (width < 3 || height < 3) return 0.0f;
  std::vector<double> sums(static_cast<std::size_t>(height) * 3, 0.0);
  forRows(pool, height, [&](int, int y0, int y1) { halvane_denoise::noiseRows(image, y0, y1, sums.data()); });
  double sum = 0.0;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < height; ++y) sum += sums[static_cast<std::size_t>(y) * 3 + c];
  }
  const double count = 3.0 * (width - 2) * (height - 2);
  return static_cast<float>(std::sqrt(M_PI / 2.0) * sum / (6.0 * count));
}

// The mask value of a usable pixel has every bit set; an unusable one is 0.
bool usable(float maskValue) {
  std::uint32_t bits;
  std::memcpy(&bits, &maskValue, sizeof bits);
  return bits != 0;
}

float usableMask() {
  const std::uint32_t bits = ~0u;
  float mask;
  std::memcpy(&mask, &bits, sizeof mask);
  return mask;
}

// Fills channel 0 of the planes, border too, with a value.
void fillPlane(Planes& planes, float value) {
  for (int y = -Planes::kPadY; y < planes.height + Planes::kPadY; ++y) {
    std::fill_n(planes.row(0, y) - Planes::kPadX, planes.stride, value);
  }
}

// The least noise variance a pixel is given, so that weights stay finite where the guide has no noise.
constexpr float kLeastVariance = 1e-6f;

float medianOf3(float a, float b, float c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }
float medianOf5(float a, float b, float c, float d, float e) {
  return medianOf3(e, std::max(std::min(a, b), std::min(c, d)), std::min(std::max(a, b), std::max(c, d)));
}

// The noise level of the guide around each pixel, as a standard deviation, into channel 0 of `level`
// (border repeated). At the pixels whose coordinates are multiples of `step`, the magnitudes of the
// second differences (as `estimateNoise` takes them, averaged over the channels, into `detail`) are
// taken over the 5 x 5 such pixels around (the nearest inside the image where the window leaves it):
// the median of the medians of the rows, and that of the columns, averaged (the same for the transposed
// image). An edge, which gives large differences along a line only (or two), does not count as noise,
// and a noise-free area keeps its own level beside a noisy one. A pixel between such pixels has the
// least level of the two or four around it. The levels are scaled so that over those pixels they add up
// to the magnitudes themselves, so an evenly noisy image gets `estimateNoise`'s level everywhere. A
// transposed image gives the transposed levels.
void estimateNoiseLevels(WorkerPool& pool, const Planes& guide, int step, Planes& detail, Planes& level) {
  const int w = guide.width, h = guide.height;
  detail.ensure(w, h, 1);
  level.ensure(w, h, 1);
  forRows(pool, h, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      if (y % step) continue;
      float* out = detail.row(0, y);
      for (int x = 0; x < w; x += step) {
        float sum = 0.0f;
        for (int c = 0; c < 3; ++c) {
          const float* up = guide.row(c, y - 1);
          const float* mid = guide.row(c, y);
          const float* down = guide.row(c, y + 1);
          // Grouped so that the transposed image adds the same pairs.
          const float l = 4.0f * mid[x] - 2.0f * ((mid[x - 1] + mid[x + 1]) + (up[x] + down[x])) +
                          ((up[x - 1] + down[x + 1]) + (up[x + 1] + down[x - 1]));
          sum += std::isfinite(l) ? std::fabs(l) : 0.0f;
        }
        out[x] = sum / 3.0f;
      }
    }
  });
  const int lastX = (w - 1) / step * step, lastY = (h - 1) / step * step;
  std::vector<double> details(chunksOf(h), 0.0), levels(chunksOf(h), 0.0);
  forRows(pool, h, [&](int chunk, int y0, int y1) {
    double detailSum = 0.0, levelSum = 0.0;
    for (int y = y0; y < y1; ++y) {
      if (y % step) continue;
      const float* rows[5];
      for (int k = 0; k < 5; ++k) rows[k] = detail.row(0, std::clamp(y + (k - 2) * step, 0, lastY));
      float* out = level.row(0, y);
      for (int x = 0; x < w; x += step) {
        int u[5];
        for (int k = 0; k < 5; ++k) u[k] = std::clamp(x + (k - 2) * step, 0, lastX);
        float rowMedians[5], columnMedians[5];
        for (int k = 0; k < 5; ++k) {
          const float* r = rows[k];
          rowMedians[k] = medianOf5(r[u[0]], r[u[1]], r[u[2]], r[u[3]], r[u[4]]);
          columnMedians[k] = medianOf5(rows[0][u[k]], rows[1][u[k]], rows[2][u[k]], rows[3][u[k]], rows[4][u[k]]);
        }
        out[x] = 0.5f * (medianOf5(rowMedians[0], rowMedians[1], rowMedians[2], rowMedians[3], rowMedians[4]) +
                         medianOf5(columnMedians[0], columnMedians[1], columnMedians[2], columnMedians[3], columnMedians[4]));
        levelSum += out[x];
        detailSum += detail.row(0, y)[x];
      }
    }
    details[chunk] = detailSum;
    levels[chunk] = levelSum;
  });
  double detailSum = 0.0, levelSum = 0.0;
  for (std::size_t i = 0; i < details.size(); ++i) detailSum += details[i], levelSum += levels[i];
  const float toSigma = static_cast<float>(std::sqrt(M_PI / 2.0) / 6.0 * (levelSum > 0.0 ? detailSum / levelSum : 1.0));
  forRows(pool, h, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      float* out = level.row(0, y);
      const float* above = level.row(0, y - y % step);
      const float* below = level.row(0, y % step ? std::min(y - y % step + step, lastY) : y);
      // The grid's own pixels last, so that the others read them unscaled.
      for (int x = 0; x < w; ++x) {
        if (y % step == 0 && x % step == 0) continue;
        const int left = x - x % step, right = x % step ? std::min(left + step, lastX) : left;
        out[x] = std::min(std::min(above[left], above[right]), std::min(below[left], below[right])) * toSigma;
      }
    }
  });
  forRows(pool, h, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      if (y % step) continue;
      float* out = level.row(0, y);
      for (int x = 0; x < w; x += step) out[x] *= toSigma;
    }
  });
  level.replicateBorder(0);
}

Settings settingsFor(int quality, bool auxiliary) {
  // The high quality's regression repairs what the edges of objects split, so its auxiliary images
  // need only their noisiest pixels evened out by their nearest neighbours.
  if (auxiliary) return {quality >= 6 ? 1 : 2, 1, 1.0f};
  if (quality <= 4) return {3, 1, 1.5f};
  if (quality == 5) return {5, 2, 1.0f};
  // The high quality compares its patches in the first pass's result, whose noise is low enough that
  // patches of 3 x 3 pixels tell alike pixels apart, and so many pixels join in that a window of radius
  // 6 averages as well as a larger one, at a strength above the first pass's.
  return {6, 1, 7.0f};
}

// The high quality's first pass, which only makes the second's guide: the nearest neighbours clean the
// guide enough for the second pass to tell alike pixels apart.
constexpr Settings kGuideSettings = {1, 1, 4.0f};

// Scratch bytes per row of one thread's band.
std::size_t scratchBytesPerRow(int width) { return static_cast<std::size_t>(width + 1) * 40; }

struct Execution {
  const Filter& filter;
  WorkerPool& pool;
  Workspace& space;
};

// Runs the pass band after band; false when the monitor cancelled. The monitor hears of the progress
// as the share [from, from + span) of the whole execution.
bool runBands(Execution& ex, const Pass& pass, double from = 0.0, double span = 1.0) {
  const Filter& filter = ex.filter;
  const int threads = ex.pool.threads();
  int rowsPerThread = std::max(16, (pass.height + threads - 1) / threads);
  if (filter.maxMemoryMB > 0) {
    const std::size_t limit = static_cast<std::size_t>(filter.maxMemoryMB) << 20;
    const std::size_t fit = limit / (static_cast<std::size_t>(threads) * scratchBytesPerRow(pass.width));
    rowsPerThread = static_cast<int>(std::clamp<std::size_t>(fit, 1, static_cast<std::size_t>(rowsPerThread)));
  }
  const int band = rowsPerThread * threads;
  // Blocks of few rows keep a thread's scratch within the band's share of the memory.
  const int tileRows = std::min(rowsPerThread, pass.regression ? 8 : 16);
  const std::size_t floats = halvane_denoise::scratchFloats(pass, tileRows);
  for (Floats& scratch : ex.space.scratch) {
    if (scratch.size() < floats) scratch.resize(floats);
  }
  const bool pairs = halvane_denoise::byPairs(pass);
  if (pairs) {
    forRows(ex.pool, pass.height + 2 * Planes::kPadY, [&](int, int y0, int y1) {
      pass.out->clearRows(y0 - Planes::kPadY, y1 - Planes::kPadY);
      pass.weights->clearRows(y0 - Planes::kPadY, y1 - Planes::kPadY);
    });
  }
  for (int y = 0; y < pass.height; y += band) {
    if (filter.monitor && !filter.monitor(filter.monitorUser, from + span * static_cast<double>(y) / pass.height)) return false;
    const int end = std::min(pass.height, y + band);
    if (!pairs) {
      const std::vector<halvane_denoise::Tile> tiles = halvane_denoise::tilesOf(pass, y, end, tileRows);
      ex.pool.run(static_cast<int>(tiles.size()), [&](int slot, int index) {
        halvane_denoise::runTile(pass, tiles[index], ex.space.scratch[slot].data());
      });
      continue;
    }
    for (const std::vector<halvane_denoise::Tile>& group : halvane_denoise::pairGroupsOf(pass, y, end, tileRows)) {
      ex.pool.run(static_cast<int>(group.size()), [&](int slot, int index) {
        halvane_denoise::runPairTile(pass, group[index], ex.space.scratch[slot].data());
      });
    }
    // The band's rows have all their pairs: the frame's pixels and the division of the others, at once.
    const std::vector<halvane_denoise::Tile> frame = halvane_denoise::frameTilesOf(pass, y, end, tileRows);
    const int frameCount = static_cast<int>(frame.size());
    ex.pool.run(frameCount + chunksOf(end - y), [&](int slot, int index) {
      if (index < frameCount) return halvane_denoise::runTile(pass, frame[index], ex.space.scratch[slot].data());
      const int y0 = y + (index - frameCount) * kChunkRows;
      halvane_denoise::finishRows(pass, y0, std::min(end, y0 + kChunkRows));
    });
  }
  if (filter.monitor && !filter.monitor(filter.monitorUser, from + span)) return false;
  return true;
}

void replicateBorders(Planes& planes) {
  for (int c = 0; c < planes.channels; ++c) planes.replicateBorder(c);
}

// The noise variance of the guide for the full-size passes: the image's noise level (`estimateNoise`)
// wherever the guide is noisy, as the filter has always had it, and less where the guide's own level
// is below a quarter of it, down to none: the sky seen through a window, a background or an emitter
// seen directly keep their edges (with the image's level everywhere, the sky's horizon was smeared
// into the ground below it).
constexpr int kFineNoiseStep = 2;
constexpr float kQuietShare = 0.25f;

void fineVariance(WorkerPool& pool, const Planes& guide, Planes& detail, Planes& variance) {
  const float noise = estimateNoise(pool, guide);
  estimateNoiseLevels(pool, guide, kFineNoiseStep, detail, variance);
  const float quiet = kQuietShare * noise;
  forRows(pool, guide.height, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      float* out = variance.row(0, y);
      for (int x = 0; x < guide.width; ++x) {
        const float share = quiet > 0.0f ? std::min(1.0f, out[x] / quiet) : 1.0f;
        out[x] = noise * noise * share * share + kLeastVariance;
      }
    }
  });
  variance.replicateBorder(0);
}

// ---- The coarse scale ----
//
// A noisy image of few samples leaves soft lighter and darker patches about as large as the filter's
// window on flat surfaces: the window averages too few samples to bring the mean of an area that large
// near the truth, and a pixel that caught a rare bright path spreads its light over a square of the
// window's size. On an image kCoarseFactor times smaller, whose pixels each hold kCoarseFactor^2 of the
// signal's pixels, the same filter reaches that much further. Each pixel of the result is then
// multiplied by the coarse result's luminance over the coarse average of the result, both interpolated
// from the four nearest coarse pixels with the same weights (bilinear, and how alike the pixel's albedo
// and normal are to the coarse pixel's), so the ratio does not cross the edges of objects and, where
// the two agree, is 1. The coarse filter also averages over real changes of light that its noise hides,
// as in the shade beside an object standing on the floor: a ratio is applied in full only while the
// difference of the two luminances lies within kFreeDeviation standard errors of the noise (from the
// signal's spread about the result), and gives way beyond that.
constexpr int kCoarseFactor = 4;
constexpr Settings kCoarseSettings = {4, 1, 3.0f};
constexpr double kFreeDeviation = 1.0;

// The sizes of the coarse image: the full size, the factor and the coarse size.
struct CoarseGrid {
  int w, h, factor, cw, ch;
};

// The signal, the result, the albedo and normal averaged over each block's usable pixels, and the
// mean square of the signal's luminance about the result's.
void averageBlocks(Execution& ex, const CoarseGrid& g, const Planes* albedo, const Planes* normal) {
  Workspace& s = ex.space;
  CoarsePlanes& c = s.coarse;
  const int w = g.w, h = g.h, factor = g.factor, cw = g.cw;
  const float all = usableMask();
  forRows(ex.pool, g.ch, [&](int, int y0, int y1) {
    for (int cy = y0; cy < y1; ++cy) {
      for (int cx = 0; cx < cw; ++cx) {
        double sums[12] = {}, spread = 0.0;
        int count = 0;
        for (int y = cy * factor; y < std::min(h, (cy + 1) * factor); ++y) {
          for (int x = cx * factor; x < std::min(w, (cx + 1) * factor); ++x) {
            if (!usable(s.valid.row(0, y)[x])) continue;
            float v[12];
            for (int k = 0; k < 3; ++k) {
              v[k] = s.signal.row(k, y)[x];
              v[3 + k] = s.out.row(k, y)[x];
              v[6 + k] = albedo ? albedo->row(k, y)[x] : 0.0f;
              v[9 + k] = normal ? normal->row(k, y)[x] : 0.0f;
            }
            if (!std::all_of(v, v + 12, [](float f) { return std::isfinite(f); })) continue;
            for (int k = 0; k < 12; ++k) sums[k] += v[k];
            const double e = 0.2126 * (v[0] - v[3]) + 0.7152 * (v[1] - v[4]) + 0.0722 * (v[2] - v[5]);
            spread += e * e;
            ++count;
          }
        }
        const double inverse = count ? 1.0 / count : 0.0;
        for (int k = 0; k < 3; ++k) {
          c.signal.row(k, cy)[cx] = static_cast<float>(sums[k] * inverse);
          c.smooth.row(k, cy)[cx] = static_cast<float>(sums[3 + k] * inverse);
          if (albedo) c.albedo.row(k, cy)[cx] = static_cast<float>(sums[6 + k] * inverse);
          if (normal) c.normal.row(k, cy)[cx] = static_cast<float>(sums[9 + k] * inverse);
        }
        c.valid.row(0, cy)[cx] = count ? all : 0.0f;
        c.spread.row(0, cy)[cx] = static_cast<float>(spread * inverse);
      }
    }
  });
}

// The spread of a block's few pixels is itself noisy, and one very bright sample makes it huge: its
// median over the 3 x 3 blocks around.
void medianSpread(Execution& ex, const CoarseGrid& g) {
  CoarsePlanes& c = ex.space.coarse;
  const int cw = g.cw, ch = g.ch;
  forRows(ex.pool, ch, [&](int, int y0, int y1) {
    for (int cy = y0; cy < y1; ++cy) {
      for (int cx = 0; cx < cw; ++cx) {
        float values[9];
        int count = 0;
        for (int v = std::max(0, cy - 1); v <= std::min(ch - 1, cy + 1); ++v) {
          for (int u = std::max(0, cx - 1); u <= std::min(cw - 1, cx + 1); ++u) {
            if (!usable(c.valid.row(0, v)[u])) continue;
            values[count++] = c.spread.row(0, v)[u];
          }
        }
        std::nth_element(values, values + count / 2, values + count);
        c.spreadLevel.row(0, cy)[cx] = count ? values[count / 2] : 0.0f;
      }
    }
  });
}

// The tone-mapped guide of coarse planes, borders replicated.
void coarseGuideOf(Execution& ex, const CoarseGrid& g, const Planes& source, float scale) {
  CoarsePlanes& c = ex.space.coarse;
  const bool hdr = ex.filter.hdr;
  forRows(ex.pool, g.ch, [&](int, int y0, int y1) { halvane_denoise::guideRows(source, scale, hdr, c.guide, y0, y1); });
  replicateBorders(c.guide);
}

// The coarse signal's own noise, pixel by pixel: its level changes with the light far more than at
// full size, where the filter's leniency in dim areas only spreads their noise further.
void coarseNoise(Execution& ex, const CoarseGrid& g, float scale) {
  CoarsePlanes& c = ex.space.coarse;
  const int cw = g.cw;
  coarseGuideOf(ex, g, c.signal, scale);
  estimateNoiseLevels(ex.pool, c.guide, 1, c.detail, c.variance);
  forRows(ex.pool, g.ch, [&](int, int y0, int y1) {
    for (int cy = y0; cy < y1; ++cy) {
      float* out = c.variance.row(0, cy);
      for (int cx = 0; cx < cw; ++cx) out[cx] = out[cx] * out[cx] + kLeastVariance;
    }
  });
  c.variance.replicateBorder(0);
}

// As at full size with the high quality: a first pass makes the guide of the second. False when cancelled.
bool filterCoarse(Execution& ex, const CoarseGrid& g, float scale, bool hasAlbedo, bool hasNormal, double at) {
  CoarsePlanes& c = ex.space.coarse;
  Pass pass;
  pass.width = g.cw;
  pass.height = g.ch;
  pass.settings = kGuideSettings;
  pass.signal = &c.signal;
  pass.guide = &c.guide;
  pass.albedo = hasAlbedo ? &c.albedo : nullptr;
  pass.normal = hasNormal ? &c.normal : nullptr;
  pass.valid = &c.valid;
  pass.variance = &c.variance;
  pass.out = &c.out;
  pass.weights = &c.weights;
  if (!runBands(ex, pass, at, 0.0)) return false;
  coarseGuideOf(ex, g, c.out, scale);
  pass.settings = kCoarseSettings;
  return runBands(ex, pass, at, 0.0);
}

// The coarse result's luminance into channel 0, the coarse average's into channel 1.
void coarseLuminances(Execution& ex, const CoarseGrid& g) {
  CoarsePlanes& c = ex.space.coarse;
  const int cw = g.cw;
  const auto luminance = [](const Planes& p, int x, int y) {
    return 0.2126f * std::max(p.row(0, y)[x], 0.0f) + 0.7152f * std::max(p.row(1, y)[x], 0.0f) +
           0.0722f * std::max(p.row(2, y)[x], 0.0f);
  };
  forRows(ex.pool, g.ch, [&](int, int y0, int y1) {
    for (int cy = y0; cy < y1; ++cy) {
      for (int cx = 0; cx < cw; ++cx) {
        const float result = luminance(c.out, cx, cy), average = luminance(c.smooth, cx, cy);
        c.out.row(0, cy)[cx] = std::isfinite(result) ? result : 0.0f;
        c.out.row(1, cy)[cx] = std::isfinite(average) ? average : 0.0f;
      }
    }
  });
}

// The weight of a coarse pixel for a full-size one: how alike their albedo and normal are, as a
// factor of the bilinear weight.
float featureLikeness(const CoarsePlanes& c, const Planes* albedo, const Planes* normal, int x, int y, int cx, int cy) {
  const float albedoScale = 1.0f / (2.0f * 0.15f * 0.15f);
  float exponent = 0.0f;
  if (albedo) {
    float a = 0.0f;
    for (int k = 0; k < 3; ++k) {
      const float d = albedo->row(k, y)[x] - c.albedo.row(k, cy)[cx];
      a += d * d;
    }
    exponent -= a * albedoScale;
  }
  if (normal) {
    float dot = 0.0f;
    for (int k = 0; k < 3; ++k) dot += normal->row(k, y)[x] * c.normal.row(k, cy)[cx];
    exponent -= std::max(1.0f - dot, 0.0f) * (1.0f / 0.05f);
  }
  return exponent == 0.0f ? 1.0f : std::exp(std::max(exponent, -80.0f));
}

// Each usable pixel of the result times the coarse result's luminance over the coarse average, both
// interpolated from the four nearest coarse pixels, given way where the two differ beyond the noise.
void applyCoarseRatio(Execution& ex, const CoarseGrid& g, float scale, const Planes* albedo, const Planes* normal) {
  Workspace& s = ex.space;
  const CoarsePlanes& c = s.coarse;
  const int w = g.w, factor = g.factor, cw = g.cw, ch = g.ch;
  // The pixels whose mean the difference of the two holds: a block of the full-size result averages
  // about (factor + window diameter - 1)^2 pixels of the signal, the coarse result factor^2 times its
  // window's pixels.
  const Settings fine = settingsFor(ex.filter.quality, false);
  const double finePixels = std::pow(factor + 2.0 * fine.window, 2.0);
  const double coarsePixels = std::pow(factor * (2.0 * kCoarseSettings.window + 1.0), 2.0);
  const double independent = 1.0 / (1.0 / finePixels + 1.0 / coarsePixels);
  const double floor = 1e-3 / scale;
  forRows(ex.pool, g.h, [&](int, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(factor) - 0.5f;
      const int r0 = static_cast<int>(std::floor(v));
      const float fy = v - static_cast<float>(r0);
      for (int x = 0; x < w; ++x) {
        if (!usable(s.valid.row(0, y)[x])) continue;
        const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(factor) - 0.5f;
        const int c0 = static_cast<int>(std::floor(u));
        const float fx = u - static_cast<float>(c0);
        double total = 0.0, result = 0.0, average = 0.0, spread = 0.0;
        for (int j = 0; j < 2; ++j) {
          const int cy = std::clamp(r0 + j, 0, ch - 1);
          const float by = j ? fy : 1.0f - fy;
          for (int i = 0; i < 2; ++i) {
            const int cx = std::clamp(c0 + i, 0, cw - 1);
            const float bx = i ? fx : 1.0f - fx;
            if (!usable(c.valid.row(0, cy)[cx])) continue;
            const double weight =
                static_cast<double>(bx * by) * featureLikeness(c, albedo, normal, x, y, cx, cy);
            if (!(weight > 0.0)) continue;  // a feature that is not a number
            total += weight;
            result += weight * c.out.row(0, cy)[cx];
            average += weight * c.out.row(1, cy)[cx];
            spread += weight * c.spreadLevel.row(0, cy)[cx];
          }
        }
        if (!(total > 0.0) || !(average > 0.0)) continue;
        const double error = std::sqrt(spread / total / independent);
        const double deviation = std::fabs(result - average) / total;
        const double excess = error > 0.0 ? std::max(deviation / error - kFreeDeviation, 0.0) : 1e9;
        const double share = excess > 0.0 ? std::exp(-excess * excess / 2.0) : 1.0;
        const double ratio = std::clamp((result + floor) / (average + floor), 0.25, 4.0);
        const float scaleBy = static_cast<float>(1.0 + share * (ratio - 1.0));
        for (int k = 0; k < 3; ++k) s.out.row(k, y)[x] *= scaleBy;
      }
    }
  });
}

// False when cancelled; the monitor hears of the progress `at`.
bool refineCoarse(Execution& ex, float scale, const Planes* albedo, const Planes* normal, double at) {
  CoarsePlanes& c = ex.space.coarse;
  CoarseGrid g;
  g.w = ex.space.out.width;
  g.h = ex.space.out.height;
  g.factor = kCoarseFactor;
  g.cw = (g.w + g.factor - 1) / g.factor;
  g.ch = (g.h + g.factor - 1) / g.factor;
  for (Planes* planes : {&c.signal, &c.smooth, &c.guide, &c.out}) planes->ensure(g.cw, g.ch, 3);
  for (Planes* planes : {&c.valid, &c.weights, &c.spread, &c.spreadLevel}) planes->ensure(g.cw, g.ch, 1);
  if (albedo) c.albedo.ensure(g.cw, g.ch, 3);
  if (normal) c.normal.ensure(g.cw, g.ch, 3);
  averageBlocks(ex, g, albedo, normal);
  medianSpread(ex, g);
  coarseNoise(ex, g, scale);
  for (Planes* planes : {&c.signal, &c.valid}) replicateBorders(*planes);
  if (albedo) replicateBorders(c.albedo);
  if (normal) replicateBorders(c.normal);
  if (!filterCoarse(ex, g, scale, albedo != nullptr, normal != nullptr, at)) return false;
  coarseLuminances(ex, g);
  applyCoarseRatio(ex, g, scale, albedo, normal);
  return true;
}

// The colour filter: the planes that hold the result, or null when cancelled.
const Planes* denoiseColor(Execution& ex) {
  const Filter& filter = ex.filter;
  Workspace& s = ex.space;
  const int w = static_cast<int>(filter.color.width), h = static_cast<int>(filter.color.height);
  const bool hasAlbedo = filter.albedo.present(), hasNormal = filter.normal.present();
  for (Planes* planes : {&s.color, &s.signal, &s.guide, &s.out}) planes->ensure(w, h, 3);
  s.valid.ensure(w, h, 1);
  s.weights.ensure(w, h, 1);
  if (hasAlbedo) s.albedo.ensure(w, h, 3);
  if (hasNormal) s.normal.ensure(w, h, 3);
  const Planes* albedo = hasAlbedo ? &s.albedo : nullptr;
  const Planes* normal = hasNormal ? &s.normal : nullptr;
  std::vector<double> sums(chunksOf(h), 0.0);
  std::vector<std::size_t> counts(chunksOf(h), 0);
  forRows(ex.pool, h, [&](int chunk, int y0, int y1) {
    halvane_denoise::readRows(viewOf(filter.color), s.color, y0, y1);
    if (albedo) halvane_denoise::readRows(viewOf(filter.albedo), s.albedo, y0, y1);
    if (normal) halvane_denoise::readRows(viewOf(filter.normal), s.normal, y0, y1);
    halvane_denoise::signalRows(s.color, albedo, s.signal, s.valid, y0, y1, sums[chunk], counts[chunk]);
  });
  float scale = filter.inputScale;
  if (!(scale > 0.0f) || !std::isfinite(scale)) {
    scale = 1.0f;
    if (filter.hdr) {
      double sum = 0.0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < sums.size(); ++i) sum += sums[i], count += counts[i];
      if (count && sum > 0.0) scale = static_cast<float>(count / sum);
    }
  }
  auto makeGuide = [&](const Planes& source) {
    forRows(ex.pool, h, [&](int, int y0, int y1) { halvane_denoise::guideRows(source, scale, filter.hdr, s.guide, y0, y1); });
    replicateBorders(s.guide);
  };
  makeGuide(s.signal);
  for (Planes* planes : {&s.color, &s.signal, &s.valid}) replicateBorders(*planes);
  if (albedo) replicateBorders(s.albedo);
  if (normal) replicateBorders(s.normal);
  fineVariance(ex.pool, s.guide, s.detail, s.variance);
  Pass pass;
  pass.width = w;
  pass.height = h;
  pass.settings = settingsFor(filter.quality, false);
  pass.signal = &s.signal;
  pass.guide = &s.guide;
  pass.albedo = albedo;
  pass.normal = normal;
  pass.valid = &s.valid;
  pass.variance = &s.variance;
  pass.out = &s.out;
  pass.weights = &s.weights;
  const bool high = filter.quality >= 6;
  // The coarse scale takes little time: the shares are those of the full-size passes.
  const double share = high ? 1.0 / 3.0 : 1.0;
  if (high) pass.settings = kGuideSettings;
  if (!runBands(ex, pass, 0.0, share)) return nullptr;
  if (high) {
    // High quality: a second pass whose patches are compared in the first pass's result, which tells
    // alike pixels apart far better than the noisy colour does at few samples.
    // The same noise level as the first pass: the distances of the cleaner guide are smaller, so more
    // alike pixels join in.
    makeGuide(s.out);
    pass.settings = settingsFor(filter.quality, false);
    if (!runBands(ex, pass, share, share)) return nullptr;
  }
  if (!refineCoarse(ex, scale, albedo, normal, high ? 2.0 * share : share)) return nullptr;
  if (albedo) {
    forRows(ex.pool, h, [&](int, int y0, int y1) { halvane_denoise::multiplyAlbedoRows(s.out, s.albedo, y0, y1); });
  }
  if (!high) return &s.out;
  // The regression compares single pixels in the second pass's result, which is clean enough that
  // they tell alike pixels apart as well as patches do (at a strength for one pixel's difference), and
  // fits the colour itself; its neighbours outside the image take no part.
  makeGuide(s.out);
  forRows(ex.pool, h, [&](int, int y0, int y1) { halvane_denoise::regressionMaskRows(s.color, albedo, normal, s.valid, y0, y1); });
  s.valid.clearBorder(0);
  replicateBorders(s.out);
  pass.regression = true;
  pass.signal = &s.color;
  pass.settings = {3, 0, 40.0f};
  pass.fallback = &s.out;
  pass.out = &s.signal;
  if (!runBands(ex, pass, 2.0 * share, share)) return nullptr;
  return &s.signal;
}

// The auxiliary prefilter: the image is its own guide.
const Planes* denoiseAuxiliary(Execution& ex, const Image& input) {
  Workspace& s = ex.space;
  const int w = static_cast<int>(input.width), h = static_cast<int>(input.height);
  s.signal.ensure(w, h, 3);
  s.out.ensure(w, h, 3);
  s.valid.ensure(w, h, 1);
  s.weights.ensure(w, h, 1);
  std::vector<double> sums(chunksOf(h), 0.0);
  std::vector<std::size_t> counts(chunksOf(h), 0);
  forRows(ex.pool, h, [&](int chunk, int y0, int y1) {
    halvane_denoise::readRows(viewOf(input), s.signal, y0, y1);
    halvane_denoise::signalRows(s.signal, nullptr, s.signal, s.valid, y0, y1, sums[chunk], counts[chunk]);
  });
  replicateBorders(s.signal);
  replicateBorders(s.valid);
  Pass pass;
  pass.width = w;
  pass.height = h;
  pass.settings = settingsFor(ex.filter.quality, true);
  const float noise = estimateNoise(ex.pool, s.signal);
  s.variance.ensure(w, h, 1);
  fillPlane(s.variance, noise * noise);
  pass.variance = &s.variance;
  pass.signal = &s.signal;
  pass.guide = &s.signal;
  pass.valid = &s.valid;
  pass.out = &s.out;
  pass.weights = &s.weights;
  return runBands(ex, pass) ? &s.out : nullptr;
}

void setImage(Filter* f, const char* name, const Image& image) {
  const std::string key = name ? name : "";
  if (key == "color") f->color = image;
  else if (key == "albedo") f->albedo = image;
  else if (key == "normal") f->normal = image;
  else if (key == "output") f->output = image;
  else return f->device->fail(OIDN_ERROR_INVALID_ARGUMENT, "unknown filter image: " + key);
  f->committed = false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool oidnIsCUDADeviceSupported(int) { return false; }

__attribute__((visibility("default"))) OIDNDevice oidnNewDevice(OIDNDeviceType type) {
  if (type != OIDN_DEVICE_TYPE_CPU && type != OIDN_DEVICE_TYPE_DEFAULT) {
    failWithoutDevice(OIDN_ERROR_UNSUPPORTED_HARDWARE, "unsupported device type");
    return nullptr;
  }
  return reinterpret_cast<OIDNDevice>(new (std::nothrow) Device);
}

__attribute__((visibility("default"))) OIDNDevice oidnNewDeviceByLUID(const void*) {
  failWithoutDevice(OIDN_ERROR_UNSUPPORTED_HARDWARE, "no device with this LUID");
  return nullptr;
}

__attribute__((visibility("default"))) void oidnCommitDevice(OIDNDevice device) {
  if (Device* d = asDevice(device)) d->committed = true;
}

__attribute__((visibility("default"))) int oidnGetDeviceInt(OIDNDevice device, const char* name) {
  Device* d = asDevice(device);
  const std::string key = name ? name : "";
  if (key == "type") return OIDN_DEVICE_TYPE_CPU;
  if (key == "version") return kVersionMajor * 10000 + kVersionMinor * 100 + kVersionPatch;
  if (key == "versionMajor") return kVersionMajor;
  if (key == "versionMinor") return kVersionMinor;
  if (key == "versionPatch") return kVersionPatch;
  if (d) d->fail(OIDN_ERROR_INVALID_ARGUMENT, "unknown device parameter: " + key);
  return 0;
}

__attribute__((visibility("default"))) OIDNError oidnGetDeviceError(OIDNDevice device, const char** outMessage) {
  thread_local std::string message;
  OIDNError code;
  if (Device* d = asDevice(device)) {
    std::lock_guard lock(d->mutex);
    code = d->error;
    message = d->message;
    d->error = OIDN_ERROR_NONE;
    d->message.clear();
  } else {
    code = tNoDeviceError;
    message = tNoDeviceMessage;
    tNoDeviceError = OIDN_ERROR_NONE;
    tNoDeviceMessage.clear();
  }
  if (outMessage) *outMessage = code == OIDN_ERROR_NONE ? nullptr : message.c_str();
  return code;
}

__attribute__((visibility("default"))) void oidnReleaseDevice(OIDNDevice device) {
  Device* d = asDevice(device);
  if (d && d->references.fetch_sub(1) == 1) delete d;
}

__attribute__((visibility("default"))) OIDNBuffer oidnNewBuffer(OIDNDevice device, std::size_t byteSize) {
  Device* d = asDevice(device);
  if (!d) return nullptr;
  if (!d->committed) {
    d->fail(OIDN_ERROR_INVALID_OPERATION, "device not committed");
    return nullptr;
  }
  auto buffer = std::unique_ptr<Buffer>(new (std::nothrow) Buffer);
  if (!buffer) return d->fail(OIDN_ERROR_OUT_OF_MEMORY, "out of memory"), nullptr;
  try {
    buffer->bytes.assign(byteSize, 0);
  } catch (const std::bad_alloc&) {
    d->fail(OIDN_ERROR_OUT_OF_MEMORY, "out of memory allocating a buffer");
    return nullptr;
  }
  buffer->device = d;
  d->references.fetch_add(1);
  return reinterpret_cast<OIDNBuffer>(buffer.release());
}

__attribute__((visibility("default"))) void oidnWriteBuffer(OIDNBuffer buffer, std::size_t offset, std::size_t size,
                                                            const void* source) {
  Buffer* b = asBuffer(buffer);
  if (!b) return;
  if (!source || offset > b->bytes.size() || size > b->bytes.size() - offset) {
    return b->device->fail(OIDN_ERROR_INVALID_ARGUMENT, "buffer write out of range");
  }
  if (size) std::memcpy(b->bytes.data() + offset, source, size);
}

__attribute__((visibility("default"))) void oidnReadBuffer(OIDNBuffer buffer, std::size_t offset, std::size_t size,
                                                           void* destination) {
  Buffer* b = asBuffer(buffer);
  if (!b) return;
  if (!destination || offset > b->bytes.size() || size > b->bytes.size() - offset) {
    return b->device->fail(OIDN_ERROR_INVALID_ARGUMENT, "buffer read out of range");
  }
  if (size) std::memcpy(destination, b->bytes.data() + offset, size);
}

__attribute__((visibility("default"))) void oidnReleaseBuffer(OIDNBuffer buffer) {
  Buffer* b = asBuffer(buffer);
  if (!b) return;
  Device* d = b->device;
  delete b;
  oidnReleaseDevice(reinterpret_cast<OIDNDevice>(d));
}

__attribute__((visibility("default"))) OIDNFilter oidnNewFilter(OIDNDevice device, const char* type) {
  Device* d = asDevice(device);
  if (!d) return nullptr;
  if (!type || std::string(type) != "RT") {
    d->fail(OIDN_ERROR_INVALID_ARGUMENT, std::string("unknown filter type: ") + (type ? type : ""));
    return nullptr;
  }
  auto* filter = new (std::nothrow) Filter;
  if (!filter) return d->fail(OIDN_ERROR_OUT_OF_MEMORY, "out of memory"), nullptr;
  filter->device = d;
  d->references.fetch_add(1);
  {
    std::lock_guard lock(d->execution);
    ++d->filters;
  }
  return reinterpret_cast<OIDNFilter>(filter);
}

__attribute__((visibility("default"))) void oidnSetFilterImage(OIDNFilter filter, const char* name, OIDNBuffer buffer,
                                                               OIDNFormat format, std::size_t width,
                                                               std::size_t height, std::size_t byteOffset,
                                                               std::size_t pixelByteStride,
                                                               std::size_t rowByteStride) {
  Filter* f = asFilter(filter);
  if (!f) return;
  Image image{asBuffer(buffer), format, width, height, byteOffset, pixelByteStride, rowByteStride};
  if (image.buffer && !image.fits()) {
    return f->device->fail(OIDN_ERROR_INVALID_ARGUMENT, std::string("image does not fit its buffer: ") + (name ? name : ""));
  }
  setImage(f, name, image);
}

__attribute__((visibility("default"))) void oidnSetFilterBool(OIDNFilter filter, const char* name, bool value) {
  Filter* f = asFilter(filter);
  if (!f) return;
  const std::string key = name ? name : "";
  if (key == "hdr") f->hdr = value;
  else if (key == "cleanAux") f->cleanAux = value;
  else if (key != "srgb") return f->device->fail(OIDN_ERROR_INVALID_ARGUMENT, "unknown filter parameter: " + key);
  f->committed = false;
}

__attribute__((visibility("default"))) void oidnSetFilterInt(OIDNFilter filter, const char* name, int value) {
  Filter* f = asFilter(filter);
  if (!f) return;
  const std::string key = name ? name : "";
  if (key == "quality") f->quality = value == 0 ? 6 : value;
  else if (key == "maxMemoryMB") f->maxMemoryMB = value;
  else return f->device->fail(OIDN_ERROR_INVALID_ARGUMENT, "unknown filter parameter: " + key);
  f->committed = false;
}

__attribute__((visibility("default"))) void oidnSetFilterFloat(OIDNFilter filter, const char* name, float value) {
  Filter* f = asFilter(filter);
  if (!f) return;
  const std::string key = name ? name : "";
  if (key != "inputScale") return f->device->fail(OIDN_ERROR_INVALID_ARGUMENT, "unknown filter parameter: " + key);
  f->inputScale = value;
  f->committed = false;
}

__attribute__((visibility("default"))) void oidnSetFilterProgressMonitorFunction(OIDNFilter filter,
                                                                                 OIDNProgressMonitorFunction func,
                                                                                 void* userPtr) {
  if (Filter* f = asFilter(filter)) {
    f->monitor = func;
    f->monitorUser = userPtr;
  }
}

__attribute__((visibility("default"))) void oidnCommitFilter(OIDNFilter filter) {
  Filter* f = asFilter(filter);
  if (!f) return;
  Device* d = f->device;
  if (!f->output.present()) return d->fail(OIDN_ERROR_INVALID_OPERATION, "output image not specified");
  const Image* input = f->color.present() ? &f->color : f->albedo.present() ? &f->albedo : f->normal.present() ? &f->normal : nullptr;
  if (!input) return d->fail(OIDN_ERROR_INVALID_OPERATION, "input image not specified");
  if (f->normal.present() && !f->albedo.present() && f->color.present()) {
    return d->fail(OIDN_ERROR_INVALID_OPERATION, "normal image requires an albedo image");
  }
  for (const Image* image : {&f->color, &f->albedo, &f->normal, &f->output}) {
    if (image->present() && (image->width != input->width || image->height != input->height)) {
      return d->fail(OIDN_ERROR_INVALID_OPERATION, "image size mismatch");
    }
  }
  if (f->quality < 4 || f->quality > 6) return d->fail(OIDN_ERROR_INVALID_ARGUMENT, "invalid quality");
  f->committed = true;
}

__attribute__((visibility("default"))) void oidnExecuteFilter(OIDNFilter filter) {
  Filter* f = asFilter(filter);
  if (!f) return;
  Device* d = f->device;
  if (!f->committed) return d->fail(OIDN_ERROR_INVALID_OPERATION, "filter not committed");
  std::lock_guard lock(d->execution);
  try {
    if (!d->pool) d->pool = std::make_unique<WorkerPool>(static_cast<int>(std::clamp(platform::usableProcessorCount(), 1u, 64u)));
    if (!d->workspace) d->workspace = std::make_unique<Workspace>();
    d->workspace->scratch.resize(static_cast<std::size_t>(d->pool->threads()));
    Execution ex{*f, *d->pool, *d->workspace};
    const Planes* result = f->color.present()    ? denoiseColor(ex)
                           : f->albedo.present() ? denoiseAuxiliary(ex, f->albedo)
                                                 : denoiseAuxiliary(ex, f->normal);
    if (!result) return d->fail(OIDN_ERROR_CANCELLED, "execution was cancelled");
    forRows(*d->pool, static_cast<int>(f->output.height), [&](int, int y0, int y1) {
      halvane_denoise::writeRows(*result, viewOf(f->output), y0, y1);
    });
  } catch (const std::bad_alloc&) {
    return d->fail(OIDN_ERROR_OUT_OF_MEMORY, "out of memory during execution");
  } catch (const std::system_error& e) {
    return d->fail(OIDN_ERROR_UNKNOWN, std::string("execution failed: ") + e.what());
  }
}

__attribute__((visibility("default"))) void oidnReleaseFilter(OIDNFilter filter) {
  Filter* f = asFilter(filter);
  if (!f) return;
  Device* d = f->device;
  delete f;
  {
    // The planes and scratch go with the device's last filter.
    std::lock_guard lock(d->execution);
    if (--d->filters == 0) d->workspace.reset();
  }
  oidnReleaseDevice(reinterpret_cast<OIDNDevice>(d));
}

}  // extern "C"
