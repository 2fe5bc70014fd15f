// Our image denoising library through its C functions: the "RT" filter judged by statistics on
// synthetic 64 x 64 images, cancelling, tiles and errors.

#include "platform/denoise_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace denoise_library_test {

namespace {

constexpr int kSize = 64;
constexpr std::size_t kPixels = kSize * kSize;

const platform::DenoiseLibrary& library() {
  const platform::DenoiseLibrary* lib =
      platform::loadDenoiseLibrary(std::string(HALVANE_BINARY_DIR) + "/bin/" + platform::kOwnDenoiseLibrary);
  if (!lib) throw std::runtime_error("our denoising library does not load");
  return *lib;
}

// Smooth shading times an albedo checker of 8-pixel cells; the colour is the mean of 16 samples
// whose noise has the clean value as standard deviation.
struct Scene {
  std::vector<float> clean, color, albedo, normal;
  Scene() : clean(kPixels * 3), color(kPixels * 3), albedo(kPixels * 3), normal(kPixels * 3) {
    std::mt19937 random(7);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * kSize + x) * 3;
        const float shading = 0.6f + 0.3f * std::sin(x * 0.07f) * std::cos(y * 0.05f);
        const bool dark = ((x / 8) + (y / 8)) % 2 == 0;
        const float a[3] = {dark ? 0.15f : 0.8f, dark ? 0.2f : 0.7f, dark ? 0.1f : 0.6f};
        for (int c = 0; c < 3; ++c) {
          albedo[i + c] = a[c];
          clean[i + c] = shading * a[c];
          color[i + c] = clean[i + c] * (1.0f + gauss(random) / 4.0f);
        }
        normal[i] = 0.0f, normal[i + 1] = 0.0f, normal[i + 2] = 1.0f;
      }
    }
  }
};

double rmse(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum / a.size());
}

double mean(const std::vector<float>& a) {
  double sum = 0.0;
  for (float v : a) sum += v;
  return sum / a.size();
}

struct FilterRun {
  const platform::DenoiseLibrary& lib = library();
  OIDNDevice device = nullptr;
  std::vector<OIDNBuffer> buffers;
  OIDNFilter filter = nullptr;
  std::size_t width = kSize, height = kSize;

  FilterRun() {
    device = lib.oidnNewDevice(OIDN_DEVICE_TYPE_CPU);
    lib.oidnCommitDevice(device);
    filter = lib.oidnNewFilter(device, "RT");
  }
  ~FilterRun() {
    lib.oidnReleaseFilter(filter);
    for (OIDNBuffer b : buffers) lib.oidnReleaseBuffer(b);
    lib.oidnReleaseDevice(device);
  }
  OIDNBuffer image(const char* name, const std::vector<float>& pixels) {
    OIDNBuffer b = lib.oidnNewBuffer(device, pixels.size() * sizeof(float));
    lib.oidnWriteBuffer(b, 0, pixels.size() * sizeof(float), pixels.data());
    lib.oidnSetFilterImage(filter, name, b, OIDN_FORMAT_FLOAT3, width, height, 0, 0, 0);
    buffers.push_back(b);
    return b;
  }
  std::vector<float> read(OIDNBuffer b) {
    std::vector<float> out(width * height * 3);
    lib.oidnReadBuffer(b, 0, out.size() * sizeof(float), out.data());
    return out;
  }
  OIDNError error(std::string* message = nullptr) {
    const char* text = nullptr;
    const OIDNError code = lib.oidnGetDeviceError(device, &text);
    if (message) *message = text ? text : "";
    return code;
  }
  std::vector<float> denoise(const Scene& scene, int quality, int maxMemoryMB = 0) {
    return denoise(scene.color, scene.albedo, scene.normal, quality, maxMemoryMB);
  }
  std::vector<float> denoise(const std::vector<float>& color, const std::vector<float>& albedo,
                             const std::vector<float>& normal, int quality, int maxMemoryMB = 0) {
    image("color", color);
    image("albedo", albedo);
    image("normal", normal);
    OIDNBuffer output = image("output", std::vector<float>(width * height * 3, 0.0f));
    lib.oidnSetFilterBool(filter, "hdr", true);
    lib.oidnSetFilterInt(filter, "quality", quality);
    if (maxMemoryMB > 0) lib.oidnSetFilterInt(filter, "maxMemoryMB", maxMemoryMB);
    lib.oidnCommitFilter(filter);
    lib.oidnExecuteFilter(filter);
    return read(output);
  }
};

TEST(DenoiseLibrary, FilterCutsNoiseKeepsEdgesAndMeanAtEveryQuality) {
  const Scene scene;
  const double inputError = rmse(scene.color, scene.clean);
  for (int quality : {6, 5, 4}) {
    FilterRun run;
    const std::vector<float> out = run.denoise(scene, quality);
    ASSERT_EQ(run.error(), OIDN_ERROR_NONE) << quality;
    EXPECT_LE(rmse(out, scene.clean), 0.35 * inputError) << quality;
    EXPECT_NEAR(mean(out) / mean(scene.color), 1.0, 0.01) << quality;
    // The checker edge between columns 31 and 32 (dark on the left in rows 8..15): the green profile
    // averaged over those rows rises from 10 % to 90 % of its step within 2 pixels.
    std::vector<double> profile;
    for (int x = 26; x < 38; ++x) {
      double sum = 0.0;
      for (int y = 8; y < 16; ++y) sum += out[(static_cast<std::size_t>(y) * kSize + x) * 3 + 1];
      profile.push_back(sum / 8);
    }
    const double low = profile.front(), high = profile.back();
    int first10 = -1, first90 = -1;
    for (int i = 0; i < static_cast<int>(profile.size()); ++i) {
      if (first10 < 0 && profile[i] >= low + 0.1 * (high - low)) first10 = i;
      if (first90 < 0 && profile[i] >= low + 0.9 * (high - low)) first90 = i;
    }
    EXPECT_GT(high, 2 * low) << quality;
    EXPECT_LE(first90 - first10, 2) << quality;
  }
}

// A dark, dimly lit surface left of column 32 meets a bright, brightly lit one right of it; the pixels
// of column 32 are split between them in shares that change row by row, and their albedo, normal and
// colour are the mixes in those shares, the colour as noisy as a mean of four samples. Every 16th of
// them is a groove darker than both sides. The high quality finds the split pixels' colours from both
// sides and keeps the grooves dark, not below black.
TEST(DenoiseLibrary, HighQualityFindsTheColourOfPixelsSplitByAnEdge) {
  Scene scene;
  std::mt19937 random(11);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const float dark[3] = {0.2f, 0.25f, 0.15f}, light[3] = {0.8f, 0.7f, 0.6f};
  const auto groove = [](int x, int y) { return x == 32 && y % 16 == 15; };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * kSize + x) * 3;
      const float share = x < 32 ? 0.0f : x > 32 ? 1.0f : (static_cast<float>(y % 8) + 0.5f) / 8.0f;
      for (int c = 0; c < 3; ++c) {
        scene.albedo[i + c] = groove(x, y) ? 0.02f : (1.0f - share) * dark[c] + share * light[c];
        scene.clean[i + c] = groove(x, y) ? 0.01f : (1.0f - share) * dark[c] * 0.5f + share * light[c] * 3.0f;
        scene.color[i + c] = scene.clean[i + c] * (1.0f + gauss(random) / 2.0f);
      }
    }
  }
  FilterRun run;
  const std::vector<float> out = run.denoise(scene, 6);
  ASSERT_EQ(run.error(), OIDN_ERROR_NONE);
  double error = 0.0, inputError = 0.0;
  for (int y = 0; y < kSize; ++y) {
    const std::size_t i = (static_cast<std::size_t>(y) * kSize + 32) * 3;
    for (int c = 0; c < 3; ++c) {
      if (groove(32, y)) {
        EXPECT_GE(out[i + c], 0.0f) << y;
        EXPECT_LT(out[i + c], 0.5f * dark[c] * 0.5f) << y;
        continue;
      }
      error += (out[i + c] - scene.clean[i + c]) * (out[i + c] - scene.clean[i + c]);
      inputError += (scene.color[i + c] - scene.clean[i + c]) * (scene.color[i + c] - scene.clean[i + c]);
    }
  }
  EXPECT_LE(std::sqrt(error / inputError), 0.25);
}

TEST(DenoiseLibrary, TilesWithinTheMemoryLimitGiveTheSameImageAndTheMonitorCanCancel) {
  // A wide image, so that a 1 MB limit takes more than one row of tiles.
  constexpr std::size_t kWide = 4096;
  std::vector<float> noisy(kWide * kSize * 3);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  for (float& v : noisy) v = uniform(random);
  struct Count {
    int calls = 0;
    int cancelAt = 1000;
  };
  auto monitor = [](void* user, double) {
    auto* count = static_cast<Count*>(user);
    return ++count->calls < count->cancelAt;
  };
  auto run = [&](Count& count, int maxMemoryMB, std::string* message) {
    FilterRun r;
    r.width = kWide;
    r.lib.oidnSetFilterProgressMonitorFunction(r.filter, monitor, &count);
    r.image("color", noisy);
    OIDNBuffer output = r.image("output", std::vector<float>(noisy.size(), 0.0f));
    r.lib.oidnSetFilterInt(r.filter, "quality", 4);
    if (maxMemoryMB > 0) r.lib.oidnSetFilterInt(r.filter, "maxMemoryMB", maxMemoryMB);
    r.lib.oidnCommitFilter(r.filter);
    r.lib.oidnExecuteFilter(r.filter);
    const OIDNError code = r.error(message);
    EXPECT_EQ(r.error(), OIDN_ERROR_NONE);  // reading the error cleared it
    return std::make_pair(code, r.read(output));
  };
  Count unlimited, limited, cancel;
  const auto whole = run(unlimited, 0, nullptr);
  const auto tiled = run(limited, 1, nullptr);
  EXPECT_EQ(whole.first, OIDN_ERROR_NONE);
  EXPECT_EQ(tiled.first, OIDN_ERROR_NONE);
  EXPECT_GT(limited.calls, unlimited.calls);
  EXPECT_LT(rmse(whole.second, tiled.second), 1e-4);

  cancel.cancelAt = 2;
  std::string message;
  const auto [code, output] = run(cancel, 1, &message);
  EXPECT_EQ(code, OIDN_ERROR_CANCELLED);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(cancel.calls, 2);
  EXPECT_EQ(mean(output), 0.0);  // the output was not written
}

// The filter treats rows and columns alike, so the transposed image gives the transposed result: the
// image's left and right edges, the blocks the rows are cut into and the last, partly filled groups of
// columns are handled as the top and bottom edges are. A wide strip with shading, an albedo checker,
// tilted normals and one pixel whose colour is not a number near a corner.
TEST(DenoiseLibrary, TransposedImageGivesTheTransposedResult) {
  constexpr std::size_t kWide = 300, kTall = 21;
  std::vector<float> color(kWide * kTall * 3), albedo(color.size()), normal(color.size());
  std::vector<float> colorT(color.size()), albedoT(color.size()), normalT(color.size());
  std::mt19937 random(13);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  for (std::size_t y = 0; y < kTall; ++y) {
    for (std::size_t x = 0; x < kWide; ++x) {
      const std::size_t i = (y * kWide + x) * 3, t = (x * kTall + y) * 3;
      const bool dark = ((x / 6) + (y / 6)) % 2 == 0;
      const float tilt = x > 150 && y > 8 ? 0.6f : 0.0f;
      const float n[3] = {tilt, 0.0f, std::sqrt(1.0f - tilt * tilt)};
      for (int c = 0; c < 3; ++c) {
        const float a = dark ? 0.2f + 0.05f * c : 0.8f - 0.1f * c;
        albedo[i + c] = albedoT[t + c] = a;
        normal[i + c] = normalT[t + c] = n[c];
        color[i + c] = colorT[t + c] = a * (0.5f + 0.4f * std::sin(x * 0.05f + y * 0.2f)) * (1.0f + gauss(random) / 3.0f);
      }
    }
  }
  const std::size_t bad = (1 * kWide + kWide - 2) * 3, badT = ((kWide - 2) * kTall + 1) * 3;
  color[bad] = colorT[badT] = std::numeric_limits<float>::quiet_NaN();
  for (int quality : {6, 4}) {
    FilterRun wide, tall;
    wide.width = tall.height = kWide;
    wide.height = tall.width = kTall;
    const std::vector<float> out = wide.denoise(color, albedo, normal, quality);
    const std::vector<float> outT = tall.denoise(colorT, albedoT, normalT, quality);
    ASSERT_EQ(wide.error(), OIDN_ERROR_NONE);
    ASSERT_EQ(tall.error(), OIDN_ERROR_NONE);
    double largest = 0.0, worst = 0.0;
    for (std::size_t y = 0; y < kTall; ++y) {
      for (std::size_t x = 0; x < kWide; ++x) {
        for (int c = 0; c < 3; ++c) {
          const float a = out[(y * kWide + x) * 3 + c], b = outT[(x * kTall + y) * 3 + c];
          ASSERT_TRUE(std::isfinite(a) && std::isfinite(b)) << quality << " " << x << " " << y;
          largest = std::max(largest, std::fabs(static_cast<double>(a)));
          worst = std::max(worst, std::fabs(static_cast<double>(a) - b));
        }
      }
    }
    EXPECT_LE(worst, 1e-5 * largest) << quality;
  }
}

// A device keeps its memory between executions: a filter run again on new images, after another
// filter of another size ran on the same device, gives the image a fresh device gives.
TEST(DenoiseLibrary, FilterRunAgainGivesWhatAFreshDeviceGives) {
  const Scene first;
  Scene second;
  std::mt19937 random(17);
  std::uniform_real_distribution<float> uniform(0.5f, 1.5f);
  for (float& v : second.color) v *= uniform(random);
  const std::vector<float> fresh = FilterRun().denoise(second, 6);

  FilterRun run;
  OIDNBuffer color = run.image("color", first.color);
  OIDNBuffer albedo = run.image("albedo", first.albedo);
  run.image("normal", first.normal);
  OIDNBuffer output = run.image("output", std::vector<float>(kPixels * 3, 0.0f));
  run.lib.oidnSetFilterBool(run.filter, "hdr", true);
  run.lib.oidnCommitFilter(run.filter);
  run.lib.oidnExecuteFilter(run.filter);
  // Another filter of another size on the same device: an albedo prefilter of 40 x 24 pixels.
  const std::vector<float> small(40 * 24 * 3, 0.5f);
  OIDNBuffer smallBuffer = run.lib.oidnNewBuffer(run.device, small.size() * sizeof(float));
  run.lib.oidnWriteBuffer(smallBuffer, 0, small.size() * sizeof(float), small.data());
  OIDNFilter other = run.lib.oidnNewFilter(run.device, "RT");
  run.lib.oidnSetFilterImage(other, "albedo", smallBuffer, OIDN_FORMAT_FLOAT3, 40, 24, 0, 0, 0);
  run.lib.oidnSetFilterImage(other, "output", smallBuffer, OIDN_FORMAT_FLOAT3, 40, 24, 0, 0, 0);
  run.lib.oidnCommitFilter(other);
  run.lib.oidnExecuteFilter(other);
  run.lib.oidnReleaseFilter(other);
  run.lib.oidnReleaseBuffer(smallBuffer);
  run.lib.oidnWriteBuffer(color, 0, kPixels * 3 * sizeof(float), second.color.data());
  run.lib.oidnWriteBuffer(albedo, 0, kPixels * 3 * sizeof(float), second.albedo.data());
  run.lib.oidnExecuteFilter(run.filter);
  ASSERT_EQ(run.error(), OIDN_ERROR_NONE);
  EXPECT_EQ(run.read(output), fresh);
}

TEST(DenoiseLibrary, AlbedoPrefilterCleansInPlace) {
  const Scene scene;
  std::mt19937 random(3);
  std::normal_distribution<float> gauss(0.0f, 0.03f);
  std::vector<float> noisy = scene.albedo;
  for (float& v : noisy) v += gauss(random);
  FilterRun run;
  OIDNBuffer buffer = run.image("albedo", noisy);
  run.lib.oidnSetFilterImage(run.filter, "output", buffer, OIDN_FORMAT_FLOAT3, kSize, kSize, 0, 0, 0);
  run.lib.oidnCommitFilter(run.filter);
  run.lib.oidnExecuteFilter(run.filter);
  ASSERT_EQ(run.error(), OIDN_ERROR_NONE);
  EXPECT_LT(rmse(run.read(buffer), scene.albedo), 0.6 * rmse(noisy, scene.albedo));
}

TEST(DenoiseLibrary, CpuDeviceOnlyWithVersionAndErrorsWithMessages) {
  const platform::DenoiseLibrary& lib = library();
  EXPECT_FALSE(lib.oidnIsCUDADeviceSupported(0));
  for (OIDNDeviceType type : {OIDN_DEVICE_TYPE_CUDA, OIDN_DEVICE_TYPE_SYCL, OIDN_DEVICE_TYPE_HIP}) {
    EXPECT_EQ(lib.oidnNewDevice(type), nullptr);
    const char* message = nullptr;
    EXPECT_NE(lib.oidnGetDeviceError(nullptr, &message), OIDN_ERROR_NONE);
    EXPECT_NE(message, nullptr);
  }
  const unsigned char luid[8] = {};
  EXPECT_EQ(lib.oidnNewDeviceByLUID(luid), nullptr);
  lib.oidnGetDeviceError(nullptr, nullptr);

  FilterRun run;
  EXPECT_EQ(lib.oidnGetDeviceInt(run.device, "type"), OIDN_DEVICE_TYPE_CPU);
  EXPECT_GE(lib.oidnGetDeviceInt(run.device, "versionMajor"), 1);
  EXPECT_GE(lib.oidnGetDeviceInt(run.device, "versionMinor"), 0);
  EXPECT_GE(lib.oidnGetDeviceInt(run.device, "versionPatch"), 0);
  EXPECT_EQ(run.error(), OIDN_ERROR_NONE);

  std::string message;
  lib.oidnExecuteFilter(run.filter);  // not committed
  EXPECT_EQ(run.error(&message), OIDN_ERROR_INVALID_OPERATION);
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(lib.oidnNewFilter(run.device, "UNKNOWN"), nullptr);
  EXPECT_EQ(run.error(&message), OIDN_ERROR_INVALID_ARGUMENT);
  OIDNBuffer small = lib.oidnNewBuffer(run.device, 16);
  lib.oidnSetFilterImage(run.filter, "color", small, OIDN_FORMAT_FLOAT3, kSize, kSize, 0, 0, 0);
  EXPECT_EQ(run.error(&message), OIDN_ERROR_INVALID_ARGUMENT);
  lib.oidnReleaseBuffer(small);
}

TEST(DenoiseLibrary, FolderWithoutLibraryGivesNone) {
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / "denoise-empty";
  std::filesystem::create_directories(empty);
  EXPECT_EQ(platform::folderDenoiseLibrary(empty), nullptr);
  EXPECT_NE(platform::folderDenoiseLibrary(std::string(HALVANE_BINARY_DIR) + "/bin"), nullptr);
}

// An albedo or normal that is not finite changes only the pixels around it: it once turned every
// patch distance after it into garbage, over a fifth of the image. Far from it the image may move by
// rounding only (the noise level is estimated over the whole image).
TEST(DenoiseLibrary, ANonFiniteFeatureStaysLocal) {
  const Scene scene;
  const std::vector<float> reference = FilterRun().denoise(scene, 6);
  constexpr int kBadX = 6, kBadY = 5;
  const std::size_t bad = (static_cast<std::size_t>(kBadY) * kSize + kBadX) * 3;
  for (const char* feature : {"albedo", "normal"}) {
    Scene spoiled = scene;
    std::vector<float>& image = std::string(feature) == "albedo" ? spoiled.albedo : spoiled.normal;
    image[bad] = std::numeric_limits<float>::infinity();
    FilterRun run;
    const std::vector<float> out = run.denoise(spoiled, 6);
    ASSERT_EQ(run.error(), OIDN_ERROR_NONE) << feature;
    std::size_t changed = 0;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const bool far = std::abs(x - kBadX) > 24 || std::abs(y - kBadY) > 24;
        for (int c = 0; c < 3; ++c) {
          const std::size_t i = (static_cast<std::size_t>(y) * kSize + x) * 3 + c;
          if (!far) continue;
          if (!(std::fabs(out[i] - reference[i]) <= 1e-3f * std::max(1.0f, std::fabs(reference[i])))) ++changed;
        }
      }
    }
    EXPECT_EQ(changed, 0u) << feature << ": pixels far from the bad one changed";
  }
}

}  // namespace

}  // namespace denoise_library_test
