// Our image denoising library: the functions of oidn.h on a CPU device, with an "RT" filter made of
// non-local means.
//
// The colour is divided by the albedo (where there is one), so that texture detail does not count as
// noise, and filtered with non-local means: every pixel becomes a weighted mean of the pixels of a
// window around it, weighted by how alike the patches around the two pixels are in a tone-mapped guide
// image and by how alike their albedo and normal are. The result is multiplied by the albedo again.
// The weights average linear values, so the mean of the image is kept, and the albedo's own edges come
// back sharp from the multiplication. The high quality runs a second pass whose patches are compared in
// the first pass's result, and ends with a first-order regression of the colour on the albedo and
// normal around each pixel (see `regressRows`), which restores pixels that the edges of objects split.
// An "RT" filter with only an albedo or only a normal image cleans that image the same way with a small
// window (the auxiliary prefilters).
//
// The image is filtered in bands of rows ("tiles") whose scratch memory stays within "maxMemoryMB";
// the progress monitor is asked before each band and cancels the execution when it answers false.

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
#include <thread>
#include <utility>
#include <vector>

#include "platform/vendor/oidn/oidn.h"

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 0;
constexpr int kVersionPatch = 0;

// Images whose values are left unset when they are made: each one is written whole before it is
// read, and filling a full-size image with zeros first costs about as much as copying it.
template <typename T>
struct LeftUnset : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = LeftUnset<U>;
  };
  LeftUnset() = default;
  template <typename U>
  LeftUnset(const LeftUnset<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Floats = std::vector<float, LeftUnset<float>>;

struct Device {
  std::mutex mutex;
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

// Three floats per pixel, read from an image whatever its format (missing channels are 0).
Floats readImage(const Image& image) {
  const std::size_t channels = std::min<std::size_t>(image.channels(), 3);
  Floats out(image.width * image.height * 3);
  if (channels < 3) std::fill(out.begin(), out.end(), 0.0f);
  for (std::size_t y = 0; y < image.height; ++y) {
    const unsigned char* row = image.buffer->bytes.data() + image.offset + y * image.rowBytes();
    for (std::size_t x = 0; x < image.width; ++x) {
      std::memcpy(&out[(y * image.width + x) * 3], row + x * image.pixelBytes(), channels * sizeof(float));
    }
  }
  return out;
}

void writeImage(const Image& image, const Floats& pixels) {
  const std::size_t channels = std::min<std::size_t>(image.channels(), 3);
  for (std::size_t y = 0; y < image.height; ++y) {
    unsigned char* row = image.buffer->bytes.data() + image.offset + y * image.rowBytes();
    for (std::size_t x = 0; x < image.width; ++x) {
      std::memcpy(row + x * image.pixelBytes(), &pixels[(y * image.width + x) * 3], channels * sizeof(float));
    }
  }
}

// The noise level of an image from its second differences, which flat and smoothly shaded areas
// cancel (standard deviation, averaged over the channels).
float estimateNoise(const Floats& image, int width, int height) {
  if (width < 3 || height < 3) return 0.0f;
  double sum = 0.0;
  for (int c = 0; c < 3; ++c) {
    for (int y = 1; y + 1 < height; ++y) {
      for (int x = 1; x + 1 < width; ++x) {
        auto at = [&](int dx, int dy) { return static_cast<double>(image[((y + dy) * width + x + dx) * 3 + c]); };
        const double l = 4 * at(0, 0) - 2 * (at(-1, 0) + at(1, 0) + at(0, -1) + at(0, 1)) + at(-1, -1) + at(1, -1) +
                         at(-1, 1) + at(1, 1);
        if (std::isfinite(l)) sum += std::fabs(l);
      }
    }
  }
  const double count = 3.0 * (width - 2) * (height - 2);
  return static_cast<float>(std::sqrt(M_PI / 2.0) * sum / (6.0 * count));
}

struct Settings {
  int window = 3;       // search radius
  int patch = 1;        // patch radius
  float strength = 1.0f;  // h squared in units of the noise variance
};

Settings settingsFor(int quality, bool auxiliary) {
  if (auxiliary) return {2, 1, 1.0f};
  if (quality <= 4) return {3, 1, 1.5f};
  if (quality == 5) return {5, 2, 1.0f};
  return {7, 2, 4.0f};
}

struct Job {
  int width = 0, height = 0;
  const Floats* signal = nullptr;  // linear values averaged
  const Floats* guide = nullptr;   // patch comparison
  const Floats* albedo = nullptr;  // optional pixel weights
  const Floats* normal = nullptr;
  Settings settings;
  float noise = 0.0f;
  Floats* out = nullptr;
  const Floats* fallback = nullptr;  // regression: the value where the fit fails
  void (*rows)(const Job&, int y0, int y1) = nullptr;  // the pass over rows [y0, y1)
};

// Scratch bytes per row of one thread's band.
std::size_t scratchBytesPerRow(int width) { return static_cast<std::size_t>(width + 1) * 40; }

// Non-local means over rows [y0, y1): one pass per window offset, with patch distances summed from
// an integral image of the squared guide differences.
void filterRows(const Job& job, int y0, int y1) {
  const int w = job.width, h = job.height, r = job.settings.window, p = job.settings.patch;
  const int e0 = std::max(0, y0 - p), e1 = std::min(h, y1 + p);
  const int rows = e1 - e0;
  std::vector<double> integral(static_cast<std::size_t>(rows + 1) * (w + 1), 0.0);
  Floats accum(static_cast<std::size_t>(y1 - y0) * w * 3, 0.0f);
  Floats weights(static_cast<std::size_t>(y1 - y0) * w, 0.0f);
  const float sigma2 = job.noise * job.noise;
  const float h2 = std::max(job.settings.strength * sigma2, 1e-10f);
  const Floats& g = *job.guide;
  const Floats& s = *job.signal;
  auto clampX = [w](int x) { return std::clamp(x, 0, w - 1); };
  auto clampY = [h](int y) { return std::clamp(y, 0, h - 1); };
  for (int oy = -r; oy <= r; ++oy) {
    for (int ox = -r; ox <= r; ++ox) {
      for (int y = e0; y < e1; ++y) {
        const std::size_t irow = static_cast<std::size_t>(y - e0 + 1) * (w + 1);
        const std::size_t iprev = irow - (w + 1);
        const int qy = clampY(y + oy);
        double rowSum = 0.0;
        for (int x = 0; x < w; ++x) {
          const float* a = &g[(static_cast<std::size_t>(y) * w + x) * 3];
          const float* b = &g[(static_cast<std::size_t>(qy) * w + clampX(x + ox)) * 3];
          const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
          const float d = d0 * d0 + d1 * d1 + d2 * d2;
          rowSum += std::isfinite(d) ? d : 1e30;
          integral[irow + x + 1] = integral[iprev + x + 1] + rowSum;
        }
      }
      for (int y = y0; y < y1; ++y) {
        const int qy = clampY(y + oy);
        const int ya = std::max(e0, y - p) - e0, yb = std::min(e1, y + p + 1) - e0;
        for (int x = 0; x < w; ++x) {
          const int qx = clampX(x + ox);
          const int xa = std::max(0, x - p), xb = std::min(w, x + p + 1);
          const double box = integral[static_cast<std::size_t>(yb) * (w + 1) + xb] -
                             integral[static_cast<std::size_t>(ya) * (w + 1) + xb] -
                             integral[static_cast<std::size_t>(yb) * (w + 1) + xa] +
                             integral[static_cast<std::size_t>(ya) * (w + 1) + xa];
          const float distance = static_cast<float>(box / (3.0 * (yb - ya) * (xb - xa)));
          // The patch, albedo and normal weights multiply: one exponential of the summed exponents.
          float exponent = -std::max(distance - 2.0f * sigma2, 0.0f) / h2;
          const std::size_t pi = static_cast<std::size_t>(y) * w + x, qi = static_cast<std::size_t>(qy) * w + qx;
          if (job.albedo) {
            const float* a = &(*job.albedo)[pi * 3];
            const float* b = &(*job.albedo)[qi * 3];
            const float d = (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
            exponent -= d / (2.0f * 0.15f * 0.15f);
          }
          if (job.normal) {
            const float* a = &(*job.normal)[pi * 3];
            const float* b = &(*job.normal)[qi * 3];
            const float dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
            exponent -= std::max(1.0f - dot, 0.0f) / 0.05f;
          }
          const float weight = std::exp(exponent);
          if (!(weight > 0.0f)) continue;
          const float* v = &s[qi * 3];
          if (!std::isfinite(v[0] + v[1] + v[2])) continue;
          const std::size_t li = static_cast<std::size_t>(y - y0) * w + x;
          accum[li * 3] += weight * v[0];
          accum[li * 3 + 1] += weight * v[1];
          accum[li * 3 + 2] += weight * v[2];
          weights[li] += weight;
        }
      }
    }
  }
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t li = static_cast<std::size_t>(y - y0) * w + x, pi = static_cast<std::size_t>(y) * w + x;
      for (int c = 0; c < 3; ++c) {
        (*job.out)[pi * 3 + c] = weights[li] > 0.0f ? accum[li * 3 + c] / weights[li] : s[pi * 3 + c];
      }
    }
  }
}

// A first-order regression over rows [y0, y1): within a small window the colour (the job's signal,
// not divided by the albedo) is fitted as a linear function of the albedo and the normal, by least
// squares weighted like non-local means (patches compared in the guide, normals alike), and the fit is
// read at the pixel's own albedo and normal. A pixel that an object's edge splits averages its samples'
// albedos and normals in the same shares as their colours, so the fit finds the colour of that mix
// from the whole pixels on either side, where a plain weighted mean could only find pixels like it.
// Without albedo and normal it is a plain weighted mean. A small ridge keeps the fit solvable over
// uniform features; where it still fails the pixel keeps the fallback. A mix of surfaces lies between
// their colours, so the fit is kept within the range of the fallback over the pixel and its eight
// neighbours: a pixel whose features lie outside its neighbours' is not extrapolated far beyond them.
void regressRows(const Job& job, int y0, int y1) {
  constexpr int kFeatures = 7;  // 1, albedo RGB, normal XYZ
  constexpr double kRidge = 1e-3;
  const int w = job.width, h = job.height, r = job.settings.window, p = job.settings.patch;
  const float sigma2 = job.noise * job.noise;
  const float h2 = std::max(job.settings.strength * sigma2, 1e-10f);
  const Floats& g = *job.guide;
  const Floats& s = *job.signal;
  auto features = [&job](std::size_t i, float* f) {
    for (int c = 0; c < 3; ++c) {
      f[1 + c] = job.albedo ? (*job.albedo)[i * 3 + c] : 0.0f;
      f[4 + c] = job.normal ? (*job.normal)[i * 3 + c] : 0.0f;
    }
  };
  for (int y = y0; y < y1; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t pi = static_cast<std::size_t>(y) * w + x;
      float fp[kFeatures] = {1.0f};
      features(pi, fp);
      double a[kFeatures][kFeatures] = {}, b[kFeatures][3] = {};
      for (int qy = std::max(0, y - r); qy <= std::min(h - 1, y + r); ++qy) {
        for (int qx = std::max(0, x - r); qx <= std::min(w - 1, x + r); ++qx) {
          const std::size_t qi = static_cast<std::size_t>(qy) * w + qx;
          const float* v = &s[qi * 3];
          if (!std::isfinite(v[0] + v[1] + v[2])) continue;
          float distance = 0.0f;
          for (int dy = -p; dy <= p; ++dy) {
            const std::size_t ra = static_cast<std::size_t>(std::clamp(y + dy, 0, h - 1)) * w;
            const std::size_t rb = static_cast<std::size_t>(std::clamp(qy + dy, 0, h - 1)) * w;
            for (int dx = -p; dx <= p; ++dx) {
              const float* ga = &g[(ra + std::clamp(x + dx, 0, w - 1)) * 3];
              const float* gb = &g[(rb + std::clamp(qx + dx, 0, w - 1)) * 3];
              const float d0 = ga[0] - gb[0], d1 = ga[1] - gb[1], d2 = ga[2] - gb[2];
              distance += d0 * d0 + d1 * d1 + d2 * d2;
            }
          }
          distance /= static_cast<float>(3 * (2 * p + 1) * (2 * p + 1));
          if (!std::isfinite(distance)) continue;
          float exponent = -std::max(distance - 2.0f * sigma2, 0.0f) / h2;
          if (job.normal) {
            const float* na = &(*job.normal)[pi * 3];
            const float* nb = &(*job.normal)[qi * 3];
            exponent -= std::max(1.0f - (na[0] * nb[0] + na[1] * nb[1] + na[2] * nb[2]), 0.0f) / 0.05f;
          }
          const float weight = std::exp(exponent);
          if (!(weight > 0.0f)) continue;
          float f[kFeatures] = {1.0f};
          features(qi, f);
          float check = 0.0f;  // a non-finite albedo or normal leaves the fit
          for (int i = 1; i < kFeatures; ++i) {
            f[i] -= fp[i];
            check += f[i];
          }
          if (!std::isfinite(check)) continue;
          for (int i = 0; i < kFeatures; ++i) {
            const double wf = static_cast<double>(weight) * f[i];
            for (int j = 0; j <= i; ++j) a[i][j] += wf * f[j];
            for (int c = 0; c < 3; ++c) b[i][c] += wf * v[c];
          }
        }
      }
      // Solve (A + ridge) x = b by Cholesky; the intercept is the colour at the pixel's own features.
      const double total = a[0][0];
      for (int i = 1; i < kFeatures; ++i) a[i][i] += kRidge * total;
      double l[kFeatures][kFeatures] = {};
      bool solved = total > 0.0;
      for (int i = 0; i < kFeatures && solved; ++i) {
        for (int j = 0; j <= i; ++j) {
          double sum = a[i][j];
          for (int k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
          if (i != j) {
            l[i][j] = sum / l[j][j];
          } else if (sum > 1e-12 * total) {
            l[i][i] = std::sqrt(sum);
          } else {
            solved = false;
            break;
          }
        }
      }
      float low[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                      std::numeric_limits<float>::max()};
      float high[3] = {std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(),
                       std::numeric_limits<float>::lowest()};
      for (int qy = std::max(0, y - 1); qy <= std::min(h - 1, y + 1); ++qy) {
        for (int qx = std::max(0, x - 1); qx <= std::min(w - 1, x + 1); ++qx) {
          const float* f = &(*job.fallback)[(static_cast<std::size_t>(qy) * w + qx) * 3];
          for (int c = 0; c < 3; ++c) {
            if (!std::isfinite(f[c])) continue;
            low[c] = std::min(low[c], f[c]);
            high[c] = std::max(high[c], f[c]);
          }
        }
      }
      for (int c = 0; c < 3; ++c) {
        double z[kFeatures], coefficient = 0.0;
        if (solved) {
          for (int i = 0; i < kFeatures; ++i) {
            double sum = b[i][c];
            for (int k = 0; k < i; ++k) sum -= l[i][k] * z[k];
            z[i] = sum / l[i][i];
          }
          double x[kFeatures];
          for (int i = kFeatures - 1; i >= 0; --i) {
            double sum = z[i];
            for (int k = i + 1; k < kFeatures; ++k) sum -= l[k][i] * x[k];
            x[i] = sum / l[i][i];
          }
          coefficient = x[0];
        }
        const float fallback = (*job.fallback)[pi * 3 + c];
        (*job.out)[pi * 3 + c] = solved && std::isfinite(coefficient) && low[c] <= high[c]
                                     ? std::clamp(static_cast<float>(coefficient), low[c], high[c])
                                     : fallback;
      }
    }
  }
}

// Runs the job band after band; false when the monitor cancelled. The monitor hears of the progress as
// the share [from, from + span) of the whole execution.
bool runBands(const Job& job, const Filter& filter, double from = 0.0, double span = 1.0) {
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
  int rowsPerThread = std::max(16, (job.height + threads - 1) / threads);
  if (filter.maxMemoryMB > 0) {
    const std::size_t limit = static_cast<std::size_t>(filter.maxMemoryMB) << 20;
    const std::size_t fit = limit / (static_cast<std::size_t>(threads) * scratchBytesPerRow(job.width));
    rowsPerThread = static_cast<int>(std::clamp<std::size_t>(fit, 1, static_cast<std::size_t>(rowsPerThread)));
  }
  const int band = rowsPerThread * threads;
  for (int y = 0; y < job.height; y += band) {
    if (filter.monitor && !filter.monitor(filter.monitorUser, from + span * static_cast<double>(y) / job.height)) return false;
    const int end = std::min(job.height, y + band);
    std::vector<std::thread> workers;
    for (int t = y; t < end; t += rowsPerThread) {
      const int stop = std::min(end, t + rowsPerThread);
      if (stop == end && workers.empty()) {
        job.rows(job, t, stop);
      } else {
        workers.emplace_back([&job, t, stop] { job.rows(job, t, stop); });
      }
    }
    for (auto& worker : workers) worker.join();
  }
  if (filter.monitor && !filter.monitor(filter.monitorUser, from + span)) return false;
  return true;
}

float toneMap(float v, bool hdr) {
  v = std::isfinite(v) ? std::max(v, 0.0f) : 0.0f;
  return hdr ? std::log1p(v) : std::min(v, 1.0f);
}

// The colour filter. False when cancelled.
bool denoiseColor(const Filter& filter, Floats& result) {
  const int w = static_cast<int>(filter.color.width), h = static_cast<int>(filter.color.height);
  const std::size_t n = static_cast<std::size_t>(w) * h;
  Floats color = readImage(filter.color);
  Floats albedo, normal;
  if (filter.albedo.present()) albedo = readImage(filter.albedo);
  if (filter.normal.present()) normal = readImage(filter.normal);
  Floats signal(n * 3);
  for (std::size_t i = 0; i < n * 3; ++i) {
    const float a = albedo.empty() ? 1.0f : albedo[i];
    signal[i] = a > 1e-3f ? color[i] / a : color[i];
  }
  float scale = filter.inputScale;
  if (!(scale > 0.0f) || !std::isfinite(scale)) {
    scale = 1.0f;
    if (filter.hdr) {
      double sum = 0.0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double l = 0.2126 * signal[i * 3] + 0.7152 * signal[i * 3 + 1] + 0.0722 * signal[i * 3 + 2];
        if (std::isfinite(l) && l > 0.0) sum += l, ++count;
      }
      if (count && sum > 0.0) scale = static_cast<float>(count / sum);
    }
  }
  Floats guide(n * 3);
  for (std::size_t i = 0; i < n * 3; ++i) guide[i] = toneMap(signal[i] * scale, filter.hdr);
  Floats out(n * 3);
  Job job;
  job.width = w;
  job.height = h;
  job.signal = &signal;
  job.guide = &guide;
  job.albedo = albedo.empty() ? nullptr : &albedo;
  job.normal = normal.empty() ? nullptr : &normal;
  job.settings = settingsFor(filter.quality, false);
  job.noise = estimateNoise(guide, w, h);
  job.out = &out;
  job.rows = filterRows;
  const bool high = filter.quality >= 6;
  const double share = high ? 1.0 / 3.0 : 1.0;
  if (!runBands(job, filter, 0.0, share)) return false;
  if (high) {
    // High quality: a second pass whose patches are compared in the first pass's result, which tells
    // alike pixels apart far better than the noisy colour does at few samples.
    // The same noise level as the first pass: the distances of the cleaner guide are smaller, so more
    // alike pixels join in.
    for (std::size_t i = 0; i < n * 3; ++i) guide[i] = toneMap(out[i] * scale, filter.hdr);
    if (!runBands(job, filter, share, share)) return false;
  }
  for (std::size_t i = 0; i < n * 3; ++i) {
    const float a = albedo.empty() ? 1.0f : albedo[i];
    out[i] = a > 1e-3f ? out[i] * a : out[i];
  }
  if (high) {
    // The regression compares patches in the second pass's result and fits the colour itself.
    for (std::size_t i = 0; i < n * 3; ++i) guide[i] = toneMap(out[i] * scale, filter.hdr);
    Floats fitted(n * 3);
    job.signal = &color;
    job.settings = {3, 1, 12.0f};
    job.fallback = &out;
    job.out = &fitted;
    job.rows = regressRows;
    if (!runBands(job, filter, 2.0 * share, share)) return false;
    out = std::move(fitted);
  }
  result = std::move(out);
  return true;
}

// The auxiliary prefilter: the image is its own guide.
bool denoiseAuxiliary(const Filter& filter, const Image& input, Floats& result) {
  const int w = static_cast<int>(input.width), h = static_cast<int>(input.height);
  Floats image = readImage(input);
  Floats out(image.size());
  Job job;
  job.width = w;
  job.height = h;
  job.signal = &image;
  job.guide = &image;
  job.settings = settingsFor(filter.quality, true);
  job.noise = estimateNoise(image, w, h);
  job.out = &out;
  job.rows = filterRows;
  if (!runBands(job, filter)) return false;
  result = std::move(out);
  return true;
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
  Floats result;
  bool done;
  try {
    if (f->color.present()) done = denoiseColor(*f, result);
    else if (f->albedo.present()) done = denoiseAuxiliary(*f, f->albedo, result);
    else done = denoiseAuxiliary(*f, f->normal, result);
  } catch (const std::bad_alloc&) {
    return d->fail(OIDN_ERROR_OUT_OF_MEMORY, "out of memory during execution");
  }
  if (!done) return d->fail(OIDN_ERROR_CANCELLED, "execution was cancelled");
  writeImage(f->output, result);
}

__attribute__((visibility("default"))) void oidnReleaseFilter(OIDNFilter filter) {
  Filter* f = asFilter(filter);
  if (!f) return;
  Device* d = f->device;
  delete f;
  oidnReleaseDevice(reinterpret_cast<OIDNDevice>(d));
}

}  // extern "C"
