#pragma once

// The wrapper around the image denoising library: the device, one "RT" filter with optional albedo
// and normal images and their prefilters, the buffers, cancellation and the library's errors as text.
// Not thread-safe: one thread uses a wrapper at a time.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/denoise_library.h"

// True when the program's folder holds a library that loads with every function (decided once).
bool isOidnAvailable();
// That library, or null.
const platform::DenoiseLibrary* oidnLibrary();

struct OidnFilterRequest {
  std::int32_t width = 0, height = 0;
  const float* color = nullptr;
  std::int32_t colorChannels = 3;
  const float* albedo = nullptr;
  std::int32_t albedoChannels = 3;
  const float* normal = nullptr;
  std::int32_t normalChannels = 3;
  bool hdr = true;
  float inputScale = 0.0f;  // used only when above 0
  std::int32_t quality = 0;  // 0 high, 1 balanced, 2 fast
  bool cleanAux = false;
  const std::atomic<bool>* cancel = nullptr;
  std::int32_t maxMemoryMB = 0;  // used only when above 0
};

// Milliseconds each.
struct OidnTimings {
  double deviceCreation = 0, filterSetup = 0, upload = 0, prefilter = 0, execute = 0, readback = 0, total = 0;
};

// Reads and clears the device's pending error; true when there was one (then out = context: message).
bool checkOidnError(const platform::DenoiseLibrary& library, OIDNDevice device, std::string* out,
                    const std::string& context);

class OidnDenoiser {
 public:
  // On the program's library, looked for when the first device is made.
  OidnDenoiser() = default;
  // On the given library (null: none).
  explicit OidnDenoiser(const platform::DenoiseLibrary* library) : lib_(library), programLibrary_(false) {}
  OidnDenoiser(const OidnDenoiser&) = delete;
  OidnDenoiser& operator=(const OidnDenoiser&) = delete;
  ~OidnDenoiser() { releaseAll(); }

  // A GPU device (the adapter HALVANE_GPU names, else the first CUDA device), else the CPU. out is the
  // error, or on success a note on why the CPU was used (empty when none).
  bool createDevice(std::string& out, double& creationMs);
  bool commitDevice(OIDNDevice handle, std::int32_t kind, std::string& error);
  bool run(const OidnFilterRequest& request, std::vector<float>& output, OidnTimings& timings, std::string& error);
  OIDNFilter newRtFilter(std::string& error);
  void releaseFilters();
  void releaseAll();

  bool hasDevice() const { return device_ != nullptr; }
  std::int32_t kind() const { return kind_; }  // 2 CPU, 1 any other
  const std::string& description() const { return description_; }

 private:
  struct FilterKey {
    std::int32_t width = 0, height = 0, colorChannels = 0, albedoChannels = 0, normalChannels = 0;
    bool albedo = false, normal = false, hdr = false, cleanAux = false;
    float inputScale = 0;
    std::int32_t quality = 0, maxMemoryMB = 0;
    bool operator==(const FilterKey&) const = default;
  };
  bool buildFilters(const OidnFilterRequest& request, bool cleanAux, std::string& error);

  const platform::DenoiseLibrary* lib_ = nullptr;
  bool programLibrary_ = true;
  OIDNDevice device_ = nullptr;
  std::int32_t kind_ = 0;
  std::string description_;
  FilterKey key_;
  bool filterValid_ = false;
  OIDNBuffer colorBuffer_ = nullptr, albedoBuffer_ = nullptr, normalBuffer_ = nullptr, outputBuffer_ = nullptr;
  OIDNFilter filter_ = nullptr, albedoFilter_ = nullptr, normalFilter_ = nullptr;
};
