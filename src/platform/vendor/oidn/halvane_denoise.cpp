// Our image denoising library: the functions of oidn.h on a CPU device, with an "RT" filter made of
// non-local means.
//
// The colour is divided by the albedo (where there is one), so that texture detail does not count as
// noise, and filtered with non-local means: every pixel becomes a weighted mean of the pixels of a
// window around it, weighted by how alike the patches around the two pixels are in a tone-mapped guide
// image and by how alike their albedo and normal are. The result is multiplied by the albedo again.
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

// The planes of an execution and each thread's scratch.
struct Workspace {
  Planes color, albedo, normal, signal, guide, valid, out, weights;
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
  Pass pass;
  pass.width = w;
  pass.height = h;
  pass.settings = settingsFor(filter.quality, false);
  pass.noise = estimateNoise(ex.pool, s.guide);
  pass.signal = &s.signal;
  pass.guide = &s.guide;
  pass.albedo = albedo;
  pass.normal = normal;
  pass.valid = &s.valid;
  pass.out = &s.out;
  pass.weights = &s.weights;
  const bool high = filter.quality >= 6;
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
  pass.noise = estimateNoise(ex.pool, s.signal);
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
