/*
 * Denoises a float image held in CPU memory with Open Image Denoise, on a GPU when one can be set
 * up and otherwise on the CPU. createDevice must succeed before run, which returns an error while
 * there is no device. run copies the images into device buffers, optionally cleans the auxiliary
 * images, executes the main filter and copies the result back. Buffers and filters are kept
 * between runs and rebuilt only when the request's layout or settings change. Failures come back
 * as false with a text, and a request's atomic flag can stop a run early.
 */
#include "denoise/oidn_denoiser.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/environment.h"
#include "platform/folders.h"

namespace {
namespace oidn_denoiser_local {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// OIDN calls this during a filter run, and returning false stops it. A relaxed load is enough
// because the flag carries no other data with it.
bool continueUnlessCancelled(void* flag, double) {
  return !static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed);
}

bool cancelled(const OidnFilterRequest& request) {
  return request.cancel && request.cancel->load(std::memory_order_relaxed);
}

}  // namespace oidn_denoiser_local
}  // namespace

// The lookup runs once, on the first call, and its result is kept for the life of the process,
// including a null one.
const platform::DenoiseLibrary* oidnLibrary() {
  static const platform::DenoiseLibrary* const library = platform::folderDenoiseLibrary(platform::executableFolder());
  return library;
}

bool isOidnAvailable() { return oidnLibrary() != nullptr; }

// Returns true when there was an error. Reading the error also clears it in OIDN, so a call with a
// null out serves just to discard one.
bool checkOidnError(const platform::DenoiseLibrary& library, OIDNDevice device, std::string* out,
                    const std::string& context) {
  const char* message = nullptr;
  if (library.oidnGetDeviceError(device, &message) == OIDN_ERROR_NONE) return false;
  if (out) *out = context + ": " + (message && *message ? message : "unknown OIDN error");
  return true;
}

// On success, out may still hold text: a fallback to the CPU returns true with the reason in out.
// creationMs is set on every return, through finish.
bool OidnDenoiser::createDevice(std::string& out, double& creationMs) {
  const oidn_denoiser_local::Clock::time_point start = oidn_denoiser_local::Clock::now();
  // Old handles go first, while lib_ is still the library that created them; the assignment below
  // may change it.
  releaseAll();
  out.clear();
  std::string note;
  auto finish = [&](bool ok) {
    creationMs = oidn_denoiser_local::msSince(start);
    return ok;
  };
  if (programLibrary_) lib_ = oidnLibrary();
  if (!lib_) {
    out = "OIDN device creation failed";
    return finish(false);
  }
  const std::string gpu = platform::environmentString("HALVANE_GPU", 65);
  unsigned high = 0, low = 0;
  // The text gives the high part first, but the LUID bytes start with the low part. With
  // "luid:00000001-0000c3f1", high is 1 and low is 0xc3f1, so the bytes are f1 c3 00 00 01 00 00
  // 00.
  if (std::sscanf(gpu.c_str(), "luid:%8x-%8x", &high, &low) == 2) {
    unsigned char luid[8];
    const std::uint32_t lowPart = low, highPart = high;
    std::memcpy(luid, &lowPart, 4);
    std::memcpy(luid + 4, &highPart, 4);
    std::string ignored;
    // The adapter named by the variable is accepted only if it isn't a CPU device; commitDevice
    // corrects kind_ from the type the device reports.
    if (commitDevice(lib_->oidnNewDeviceByLUID(luid), 1, ignored) && kind_ != 2) return finish(true);
    releaseAll();
    // A failed creation leaves its error on the thread, not on a device. Reading it with a null
    // device clears it before the next attempt.
    lib_->oidnGetDeviceError(nullptr, nullptr);
  }
  if (lib_->oidnIsCUDADeviceSupported(0)) {
    if (commitDevice(lib_->oidnNewDevice(OIDN_DEVICE_TYPE_CUDA), 1, note)) return finish(true);
  } else {
    note = "CUDA device not supported (driver/GPU or OpenImageDenoise_device_cuda.dll missing)";
  }
  std::string error;
  if (!commitDevice(lib_->oidnNewDevice(OIDN_DEVICE_TYPE_CPU), 2, error)) {
    out = error;
    return finish(false);
  }
  if (!note.empty()) out = "fell back to CPU: " + note;
  return finish(true);
}

// Takes ownership of handle: it is released if the commit fails and otherwise stored in device_. A
// device already stored would be overwritten, so callers release it beforehand.
bool OidnDenoiser::commitDevice(OIDNDevice handle, std::int32_t kind, std::string& error) {
  if (!handle) {
    error = "OIDN device creation failed";
    return false;
  }
  lib_->oidnCommitDevice(handle);
  if (checkOidnError(*lib_, handle, &error, "OIDN device commit")) {
    lib_->oidnReleaseDevice(handle);
    return false;
  }
  device_ = handle;
  kind_ = kind;
  // The reported type overrides the caller's kind for CUDA (1) and CPU (2); SYCL and HIP devices
  // keep the kind passed in.
  switch (lib_->oidnGetDeviceInt(handle, "type")) {
    case OIDN_DEVICE_TYPE_CUDA: description_ = "CUDA", kind_ = 1; break;
    case OIDN_DEVICE_TYPE_CPU: description_ = "CPU", kind_ = 2; break;
    case OIDN_DEVICE_TYPE_SYCL: description_ = "SYCL"; break;
    case OIDN_DEVICE_TYPE_HIP: description_ = "HIP"; break;
    default: description_ = "other"; break;
  }
  description_ += " (OIDN " + std::to_string(lib_->oidnGetDeviceInt(handle, "versionMajor")) + "." +
                  std::to_string(lib_->oidnGetDeviceInt(handle, "versionMinor")) + "." +
                  std::to_string(lib_->oidnGetDeviceInt(handle, "versionPatch")) + ")";
  return true;
}

OIDNFilter OidnDenoiser::newRtFilter(std::string& error) {
  OIDNFilter filter = lib_->oidnNewFilter(device_, "RT");
  if (!filter) {
    if (!checkOidnError(*lib_, device_, &error, "OIDN RT filter")) error = "OIDN RT filter: unknown OIDN error";
  }
  return filter;
}

// Creates everything that depends on the request's layout and settings, but copies no pixels. A
// failure can leave some handles set, and run then calls releaseFilters.
bool OidnDenoiser::buildFilters(const OidnFilterRequest& request, bool cleanAux, std::string& error) {
  // The cast comes before the multiplication so that the product is formed in size_t.
  const std::size_t pixels = static_cast<std::size_t>(request.width) * request.height;
  const std::size_t w = request.width, h = request.height;
  colorBuffer_ = lib_->oidnNewBuffer(device_, pixels * request.colorChannels * 4);
  outputBuffer_ = lib_->oidnNewBuffer(device_, pixels * 12);
  if (request.albedo) albedoBuffer_ = lib_->oidnNewBuffer(device_, pixels * request.albedoChannels * 4);
  if (request.normal) normalBuffer_ = lib_->oidnNewBuffer(device_, pixels * request.normalChannels * 4);
  if (checkOidnError(*lib_, device_, &error, "OIDN buffer allocation") || !colorBuffer_ || !outputBuffer_ ||
      (request.albedo && !albedoBuffer_) || (request.normal && !normalBuffer_)) {
    if (error.empty()) error = "OIDN buffer allocation: unknown OIDN error";
    return false;
  }
  filter_ = newRtFilter(error);
  if (!filter_) return false;
  // Quality 0 becomes 6, 1 becomes 5 and anything else 4; the prefilters get the same value.
  const int quality = request.quality == 0 ? 6 : request.quality == 1 ? 5 : 4;
  // The format reads three floats per pixel while the stride spans all channels, so with four
  // channels it steps 16 bytes and skips the fourth float.
  lib_->oidnSetFilterImage(filter_, "color", colorBuffer_, OIDN_FORMAT_FLOAT3, w, h, 0, request.colorChannels * 4, 0);
  if (albedoBuffer_) {
    lib_->oidnSetFilterImage(filter_, "albedo", albedoBuffer_, OIDN_FORMAT_FLOAT3, w, h, 0, request.albedoChannels * 4, 0);
  }
  if (normalBuffer_) {
    lib_->oidnSetFilterImage(filter_, "normal", normalBuffer_, OIDN_FORMAT_FLOAT3, w, h, 0, request.normalChannels * 4, 0);
  }
  // Zero strides mean tightly packed pixels, 12 bytes each, which matches the size of
  // outputBuffer_.
  lib_->oidnSetFilterImage(filter_, "output", outputBuffer_, OIDN_FORMAT_FLOAT3, w, h, 0, 0, 0);
  lib_->oidnSetFilterBool(filter_, "hdr", request.hdr);
  if (request.inputScale > 0.0f) lib_->oidnSetFilterFloat(filter_, "inputScale", request.inputScale);
  lib_->oidnSetFilterBool(filter_, "cleanAux", cleanAux);
  lib_->oidnSetFilterInt(filter_, "quality", quality);
  if (request.maxMemoryMB > 0) lib_->oidnSetFilterInt(filter_, "maxMemoryMB", request.maxMemoryMB);
  lib_->oidnCommitFilter(filter_);
  // The prefilters clean the auxiliary images in their own buffers.
  auto prefilter = [&](OIDNBuffer buffer, const char* name, std::int32_t channels) {
    OIDNFilter filter = newRtFilter(error);
    if (!filter) return filter;
    lib_->oidnSetFilterImage(filter, name, buffer, OIDN_FORMAT_FLOAT3, w, h, 0, channels * 4, 0);
    // Writing back to the input buffer lets the main filter, already bound to it, see the cleaned
    // image. It also means the image must be uploaded again for each run.
    lib_->oidnSetFilterImage(filter, "output", buffer, OIDN_FORMAT_FLOAT3, w, h, 0, channels * 4, 0);
    lib_->oidnSetFilterInt(filter, "quality", quality);
    if (request.maxMemoryMB > 0) lib_->oidnSetFilterInt(filter, "maxMemoryMB", request.maxMemoryMB);
    lib_->oidnCommitFilter(filter);
    return filter;
  };
  // run sets cleanAux only when there is an albedo image, so albedoBuffer_ exists here.
  if (cleanAux) {
    albedoFilter_ = prefilter(albedoBuffer_, "albedo", request.albedoChannels);
    if (!albedoFilter_) return false;
    if (normalBuffer_) {
      normalFilter_ = prefilter(normalBuffer_, "normal", request.normalChannels);
      if (!normalFilter_) return false;
    }
  }
  return !checkOidnError(*lib_, device_, &error, "OIDN filter commit");
}

bool OidnDenoiser::run(const OidnFilterRequest& request, std::vector<float>& output, OidnTimings& timings,
                       std::string& error) {
  const oidn_denoiser_local::Clock::time_point start = oidn_denoiser_local::Clock::now();
  if (!device_) return error = "OIDN not initialised", false;
  if (!request.color || request.width <= 0 || request.height <= 0) return error = "OIDN: missing color image", false;
  if (request.normal && !request.albedo) return error = "OIDN: normal requires albedo", false;
  auto badChannels = [](std::int32_t c) { return c < 3 || c > 4; };
  if (badChannels(request.colorChannels) || (request.albedo && badChannels(request.albedoChannels)) ||
      (request.normal && badChannels(request.normalChannels))) {
    return error = "OIDN: channels must be 3 or 4", false;
  }
  const bool cleanAux = request.cleanAux && request.albedo;
  // Holds what the buffers and committed filters depend on. Image pointers are left out because
  // the pixels are copied anew on each run.
  const FilterKey key{request.width,
                      request.height,
                      request.colorChannels,
                      request.albedo ? request.albedoChannels : 0,
                      request.normal ? request.normalChannels : 0,
                      request.albedo != nullptr,
                      request.normal != nullptr,
                      request.hdr,
                      request.cleanAux,
                      request.inputScale,
                      request.quality,
                      request.maxMemoryMB};
  timings.filterSetup = 0;
  if (!filterValid_ || !(key == key_)) {
    releaseFilters();
    if (!buildFilters(request, cleanAux, error)) {
      releaseFilters();
      return false;
    }
    key_ = key;
    filterValid_ = true;
    timings.filterSetup = oidn_denoiser_local::msSince(start);
  }
  // The filters outlive the request, so each run replaces the callback and its flag before
  // executing. Without a flag, null removes the earlier callback, which could otherwise read a
  // flag that no longer exists.
  void* flag = const_cast<std::atomic<bool>*>(request.cancel);
  for (OIDNFilter filter : {filter_, albedoFilter_, normalFilter_}) {
    if (filter)
      lib_->oidnSetFilterProgressMonitorFunction(
          filter, request.cancel ? &oidn_denoiser_local::continueUnlessCancelled : nullptr, flag);
  }
  if (oidn_denoiser_local::cancelled(request)) return error = "cancelled", false;

  const std::size_t pixels = static_cast<std::size_t>(request.width) * request.height;
  oidn_denoiser_local::Clock::time_point step = oidn_denoiser_local::Clock::now();
  lib_->oidnWriteBuffer(colorBuffer_, 0, pixels * request.colorChannels * 4, request.color);
  if (request.albedo) lib_->oidnWriteBuffer(albedoBuffer_, 0, pixels * request.albedoChannels * 4, request.albedo);
  if (request.normal) lib_->oidnWriteBuffer(normalBuffer_, 0, pixels * request.normalChannels * 4, request.normal);
  timings.upload = oidn_denoiser_local::msSince(step);

  step = oidn_denoiser_local::Clock::now();
  if (cleanAux) {
    lib_->oidnExecuteFilter(albedoFilter_);
    // Checked again here so that a cancel during the albedo pass doesn't start the normal pass.
    if (normalFilter_ && !oidn_denoiser_local::cancelled(request)) lib_->oidnExecuteFilter(normalFilter_);
  }
  timings.prefilter = oidn_denoiser_local::msSince(step);
  if (oidn_denoiser_local::cancelled(request)) {
    // Discards the error a stopped filter leaves on the device; otherwise the next run's check
    // would report it.
    checkOidnError(*lib_, device_, nullptr, "");
    return error = "cancelled", false;
  }

  step = oidn_denoiser_local::Clock::now();
  lib_->oidnExecuteFilter(filter_);
  timings.execute = oidn_denoiser_local::msSince(step);
  if (oidn_denoiser_local::cancelled(request)) {
    checkOidnError(*lib_, device_, nullptr, "");
    return error = "cancelled", false;
  }
  // Uploads and prefilters aren't checked on their own, so their errors also surface here under
  // this text.
  if (checkOidnError(*lib_, device_, &error, "OIDN execute")) return false;

  step = oidn_denoiser_local::Clock::now();
  // The result has three floats per pixel whatever the colour channels: 1920 x 1080 gives
  // 6,220,800 floats, or 24,883,200 bytes. Earlier failures and cancels leave output untouched.
  output.resize(pixels * 3);
  lib_->oidnReadBuffer(outputBuffer_, 0, pixels * 12, output.data());
  timings.readback = oidn_denoiser_local::msSince(step);
  if (checkOidnError(*lib_, device_, &error, "OIDN readback")) return false;
  timings.total = oidn_denoiser_local::msSince(start);
  return true;
}

// Handles are nulled once released, so this can be called repeatedly or on a half-built set.
// Clearing filterValid_ makes the next run rebuild.
void OidnDenoiser::releaseFilters() {
  if (lib_) {
    for (OIDNFilter* filter : {&filter_, &albedoFilter_, &normalFilter_}) {
      if (*filter) lib_->oidnReleaseFilter(*filter);
      *filter = nullptr;
    }
    for (OIDNBuffer* buffer : {&colorBuffer_, &albedoBuffer_, &normalBuffer_, &outputBuffer_}) {
      if (*buffer) lib_->oidnReleaseBuffer(*buffer);
      *buffer = nullptr;
    }
  }
  filterValid_ = false;
}

// Filters and buffers go before the device they were made on. lib_ is kept, so createDevice can go
// on to try another device.
void OidnDenoiser::releaseAll() {
  releaseFilters();
  if (device_ && lib_) lib_->oidnReleaseDevice(device_);
  device_ = nullptr;
  kind_ = 0;
  description_.clear();
}
