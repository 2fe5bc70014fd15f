// The denoising library wrapper on our own library: device choice and description, runs with 3- and
// 4-channel images, reuse of the filters, cancelling during the main filter, the request checks
// (which call nothing in the library) and the choice of library in a program folder.

#include "denoise/oidn_denoiser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace oidn_denoiser_test {

namespace {

constexpr int kSize = 64;
constexpr std::size_t kPixels = kSize * kSize;

const platform::DenoiseLibrary& ownLibrary() {
  const platform::DenoiseLibrary* lib = oidnLibrary();
  if (!lib) throw std::runtime_error("no denoising library beside the tests");
  return *lib;
}

// Colour, albedo and normal of a noisy checker scene with the given channel count.
struct Images {
  std::vector<float> color, albedo, normal, clean;
  explicit Images(int channels) {
    std::mt19937 random(11);
    std::normal_distribution<float> gauss(0.0f, 0.25f);
    for (std::size_t i = 0; i < kPixels; ++i) {
      const int x = static_cast<int>(i % kSize), y = static_cast<int>(i / kSize);
      const float a = ((x / 8) + (y / 8)) % 2 ? 0.8f : 0.2f;
      const float c = a * (0.5f + 0.004f * x);
      for (int k = 0; k < channels; ++k) {
        const bool pad = k == 3;
        color.push_back(pad ? 1.0f : c * (1.0f + gauss(random)));
        albedo.push_back(pad ? 1.0f : a);
        normal.push_back(pad ? 1.0f : k == 2 ? 1.0f : 0.0f);
        if (!pad) clean.push_back(c);
      }
    }
  }
  OidnFilterRequest request(int channels) const {
    OidnFilterRequest r;
    r.width = r.height = kSize;
    r.color = color.data();
    r.albedo = albedo.data();
    r.normal = normal.data();
    r.colorChannels = r.albedoChannels = r.normalChannels = channels;
    r.cleanAux = true;
    return r;
  }
};

double rmse(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum / a.size());
}

TEST(OidnDenoiser, CpuDeviceWithNoteRunsAndReusesItsFilters) {
  platform::unsetEnvironment("HALVANE_GPU");
  ASSERT_TRUE(isOidnAvailable());
  OidnDenoiser denoiser;
  std::string note;
  double ms = -1;
  ASSERT_TRUE(denoiser.createDevice(note, ms));
  EXPECT_GE(ms, 0.0);
  EXPECT_EQ(note, "fell back to CPU: CUDA device not supported (driver/GPU or OpenImageDenoise_device_cuda.dll missing)");
  EXPECT_EQ(denoiser.kind(), 2);
  EXPECT_EQ(denoiser.description().rfind("CPU (OIDN ", 0), 0u) << denoiser.description();

  // Four-channel images are read as three channels: the same result as three-channel ones.
  std::vector<float> out3, out4;
  const Images three(3), four(4);
  OidnTimings timings;
  std::string error;
  ASSERT_TRUE(denoiser.run(three.request(3), out3, timings, error)) << error;
  EXPECT_GT(timings.filterSetup, 0.0);
  ASSERT_TRUE(denoiser.run(four.request(4), out4, timings, error)) << error;
  ASSERT_EQ(out3.size(), kPixels * 3);
  ASSERT_EQ(out4.size(), kPixels * 3);
  EXPECT_LT(rmse(out3, out4), 1e-5);
  EXPECT_LT(rmse(out3, three.clean), 0.5 * rmse(std::vector<float>(three.color), three.clean));

  // The same size and parameters again: no setup.
  ASSERT_TRUE(denoiser.run(four.request(4), out4, timings, error)) << error;
  EXPECT_EQ(timings.filterSetup, 0.0);
  EXPECT_GE(timings.total, timings.execute);
}

TEST(OidnDenoiser, AdapterTheLibraryCannotUseFallsBackWithoutItsNote) {
  platform::setEnvironment("HALVANE_GPU", "luid:00000001-0000abcd");
  OidnDenoiser denoiser;
  std::string note;
  double ms = 0;
  EXPECT_TRUE(denoiser.createDevice(note, ms));
  platform::unsetEnvironment("HALVANE_GPU");
  EXPECT_EQ(denoiser.kind(), 2);
  EXPECT_EQ(note.find("LUID"), std::string::npos);
  EXPECT_EQ(note.rfind("fell back to CPU: CUDA device not supported", 0), 0u);
}

// The library with everything but the device functions taken out: a call to any of them crashes.
std::atomic<bool>* gCancelOnExecute = nullptr;
decltype(&oidnExecuteFilter) gRealExecute = nullptr;
void executeAndCancel(OIDNFilter filter) {
  gCancelOnExecute->store(true);
  gRealExecute(filter);
}

TEST(OidnDenoiser, BadRequestsFailBeforeAnyLibraryCall) {
  platform::DenoiseLibrary devicesOnly{};
  const platform::DenoiseLibrary& lib = ownLibrary();
  devicesOnly.oidnIsCUDADeviceSupported = lib.oidnIsCUDADeviceSupported;
  devicesOnly.oidnNewDevice = lib.oidnNewDevice;
  devicesOnly.oidnCommitDevice = lib.oidnCommitDevice;
  devicesOnly.oidnGetDeviceInt = lib.oidnGetDeviceInt;
  devicesOnly.oidnGetDeviceError = lib.oidnGetDeviceError;
  devicesOnly.oidnReleaseDevice = lib.oidnReleaseDevice;
  OidnDenoiser denoiser(&devicesOnly);
  const Images images(3);
  std::vector<float> out;
  OidnTimings timings;
  std::string error;
  EXPECT_FALSE(denoiser.run(images.request(3), out, timings, error));
  EXPECT_EQ(error, "OIDN not initialised");
  std::string note;
  double ms = 0;
  ASSERT_TRUE(denoiser.createDevice(note, ms));

  struct Case {
    const char* what;
    void (*change)(OidnFilterRequest&);
    const char* error;
  };
  const Case cases[] = {
      {"no colour", [](OidnFilterRequest& r) { r.color = nullptr; }, "OIDN: missing color image"},
      {"no width", [](OidnFilterRequest& r) { r.width = 0; }, "OIDN: missing color image"},
      {"negative height", [](OidnFilterRequest& r) { r.height = -4; }, "OIDN: missing color image"},
      {"normal alone", [](OidnFilterRequest& r) { r.albedo = nullptr; }, "OIDN: normal requires albedo"},
      {"two colour channels", [](OidnFilterRequest& r) { r.colorChannels = 2; }, "OIDN: channels must be 3 or 4"},
      {"five albedo channels", [](OidnFilterRequest& r) { r.albedoChannels = 5; }, "OIDN: channels must be 3 or 4"},
      {"one normal channel", [](OidnFilterRequest& r) { r.normalChannels = 1; }, "OIDN: channels must be 3 or 4"},
  };
  for (const Case& c : cases) {
    OidnFilterRequest request = images.request(3);
    c.change(request);
    error.clear();
    EXPECT_FALSE(denoiser.run(request, out, timings, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }

  // Without the library nothing is called and no device is made.
  OidnDenoiser none(nullptr);
  EXPECT_FALSE(none.createDevice(note, ms));
  EXPECT_EQ(note, "OIDN device creation failed");
}

TEST(OidnDenoiser, CancelDuringTheMainFilterLeavesNoErrorAndKeepsTheFilters) {
  platform::DenoiseLibrary cancelling = ownLibrary();
  gRealExecute = cancelling.oidnExecuteFilter;
  cancelling.oidnExecuteFilter = &executeAndCancel;
  std::atomic<bool> cancel{false};
  gCancelOnExecute = &cancel;
  OidnDenoiser denoiser(&cancelling);
  std::string note, error;
  double ms = 0;
  ASSERT_TRUE(denoiser.createDevice(note, ms));
  const Images images(3);
  OidnFilterRequest request = images.request(3);
  request.cleanAux = false;
  request.cancel = &cancel;
  std::vector<float> out;
  OidnTimings timings;
  EXPECT_FALSE(denoiser.run(request, out, timings, error));
  EXPECT_EQ(error, "cancelled");
  EXPECT_TRUE(out.empty());

  // A flag already set fails before the upload; a clear flag runs on the same filters with no
  // error left over from the cancelled run.
  EXPECT_FALSE(denoiser.run(request, out, timings, error));
  EXPECT_EQ(error, "cancelled");
  std::atomic<bool> unused{false};
  gCancelOnExecute = &unused;  // the shim no longer cancels
  cancel.store(false);
  ASSERT_TRUE(denoiser.run(request, out, timings, error)) << error;
  EXPECT_EQ(timings.filterSetup, 0.0);
  EXPECT_EQ(out.size(), kPixels * 3);
}

TEST(OidnDenoiser, ProgramFolderLibraryChoice) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / "oidn-folder";
  fs::remove_all(folder);
  fs::create_directories(folder);
  EXPECT_EQ(platform::folderDenoiseLibrary(folder), nullptr);  // empty folder: unavailable

  // A vendor file lacking the functions counts as absent; our own library beside it is then used.
  const fs::path other = "/lib/x86_64-linux-gnu/libz.so.1";
  if (!fs::exists(other)) GTEST_SKIP() << "no system library to stand for an incomplete one";
  fs::copy_file(other, folder / platform::kVendorDenoiseLibrary);
  EXPECT_EQ(platform::folderDenoiseLibrary(folder), nullptr);
  const fs::path own = fs::path(HALVANE_BINARY_DIR) / "bin" / platform::kOwnDenoiseLibrary;
  fs::copy_file(own, folder / platform::kOwnDenoiseLibrary);
  const platform::DenoiseLibrary* chosen = platform::folderDenoiseLibrary(folder);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen, platform::loadDenoiseLibrary(folder / platform::kOwnDenoiseLibrary));

  // A link named like the vendor's library is not taken for it.
  const fs::path linked = fs::temp_directory_path() / "oidn-linked";
  fs::remove_all(linked);
  fs::create_directories(linked);
  fs::create_symlink(own, linked / platform::kVendorDenoiseLibrary);
  EXPECT_EQ(platform::folderDenoiseLibrary(linked), nullptr);
}

}  // namespace

}  // namespace oidn_denoiser_test
