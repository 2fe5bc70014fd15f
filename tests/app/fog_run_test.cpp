// A hidden run of the sample package with fog in the project's lighting: the fog kernels are queued at
// load and found (no missing-kernel line), and the kept frame is foggy: the contrast between the parts
// of the view falls against the same run without fog.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "platform/imaging.h"
#include "support/program_run.h"
#include "support/run_shots.h"
#include "support/sample_package.h"
#include "support/scene_package_writer.h"

namespace fog_run_test {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 320, kHeight = 180;

// The sample as a folder, with fog of a 3 m mean free path filling the room (a box of the room's size)
// when asked for; caustics off, as fog is left out while they are on.
fs::path writeSample(const fs::path& folder, bool fog) {
  testsupport::ScenePackageSpec spec = testsupport::samplePackageSpecWithoutCaustics();
  const std::string exposure = R"("exposure":0.6,)";
  const std::size_t at = spec.projectMembers.find(exposure);
  EXPECT_NE(at, std::string::npos);
  if (fog) {
    spec.projectMembers.replace(at, exposure.size(),
                                exposure + R"("fogEnabled":1,"fogDistance":3,"fogColorRed":0.9,"fogColorGreen":0.9,)"
                                           R"("fogColorBlue":0.9,"fogAnisotropy":0.3,"fogBoxMinX":0,"fogBoxMinY":0,"fogBoxMinZ":0,)"
                                           R"("fogBoxMaxX":6,"fogBoxMaxY":5,"fogBoxMaxZ":2.8,)");
  }
  testsupport::ManifestBuilder builder = testsupport::scenePackageManifest(spec);
  builder.defaultResolution(640, 360).camera(0, "Entrance").camera(1, "Window").mood("Evening", "sceneState");
  builder.setRaw("homeCamera", "0");
  builder.writeFolder(folder);
  return folder / "manifest.json";
}

struct SampleRunResult {
  std::string out, err;
  std::vector<float> luminance;  // of the last kept frame (16 samples or more), sRGB bytes decoded to linear
};

SampleRunResult runSample(const fs::path& folder, bool fog) {
  const fs::path package = writeSample(folder / "package", fog);
  const fs::path frames = folder / "frames";
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}, {"HALVANE_REST_FINAL_DEPTH", "0"}};
  options.stopWhen = testsupport::stopAtSamples(16);
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--no-settings", "--idle-denoise", "off", "--log-dir", (folder / "logs").string(), "--resolution",
       "320x180", "--exit-after", "300", "--capture-frames", frames.string(), "--capture-every", "1", package.string()},
      options);
  EXPECT_TRUE(r.stopped) << r.out << r.err;
  SampleRunResult run{r.out, r.err, {}};
  const std::vector<fs::path> kept = testsupport::keptFrames(frames);
  if (kept.empty()) {
    ADD_FAILURE() << "no frame kept\n" << r.out;
    return run;
  }
  const platform::DecodedImage image = platform::decodeImageFile(kept.back());
  EXPECT_EQ(image.width, kWidth);
  EXPECT_EQ(image.height, kHeight);
  auto linear = [](std::uint8_t v) {
    const double c = v / 255.0;
    return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  };
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    run.luminance.push_back(0.2126f * linear(image.pixels[i]) + 0.7152f * linear(image.pixels[i + 1]) +
                            0.0722f * linear(image.pixels[i + 2]));
  }
  return run;
}

// The contrast between the parts of the view: the ratio of the 90th to the 10th percentile of the
// 16 x 16 block means. The veil of light that fog scatters toward the camera lifts the dark parts
// against the bright ones; the spread of the block means against their mean is no measure of it here,
// as fog lit through the window also darkens the room's far side.
double contrastOf(const std::vector<float>& lum) {
  constexpr std::uint32_t kBlock = 16;
  std::vector<double> blocks;
  for (std::uint32_t by = 0; by + kBlock <= kHeight; by += kBlock) {
    for (std::uint32_t bx = 0; bx + kBlock <= kWidth; bx += kBlock) {
      double sum = 0;
      for (std::uint32_t y = by; y < by + kBlock; ++y) {
        for (std::uint32_t x = bx; x < bx + kBlock; ++x) sum += lum[std::size_t{y} * kWidth + x];
      }
      blocks.push_back(sum / (kBlock * kBlock));
    }
  }
  std::sort(blocks.begin(), blocks.end());
  const double low = blocks[blocks.size() / 10], high = blocks[blocks.size() * 9 / 10];
  return high / std::max(low, 1e-6);
}

}  // namespace

TEST(FogRun, TheSampleInFogLoadsTheFogKernelsAndLosesContrast) {
  const fs::path folder = log_files_test::freshFolder();
  const SampleRunResult clear = runSample(folder / "clear", false);
  const SampleRunResult foggy = runSample(folder / "foggy", true);
  ASSERT_FALSE(clear.luminance.empty());
  ASSERT_FALSE(foggy.luminance.empty());
  EXPECT_NE(foggy.out.find("SHADER WARMUP fog kernels queued at load"), std::string::npos) << foggy.out;
  EXPECT_EQ(foggy.out.find("ATMOSPHERE kernels missing"), std::string::npos) << foggy.out;
  EXPECT_EQ(foggy.err.find("ATMOSPHERE kernels missing"), std::string::npos) << foggy.err;
  // Measured: 15.8 clear, 5.9 in fog.
  const double clearContrast = contrastOf(clear.luminance), foggyContrast = contrastOf(foggy.luminance);
  EXPECT_LT(foggyContrast, 0.6 * clearContrast) << "clear " << clearContrast << ", foggy " << foggyContrast;
}

}  // namespace fog_run_test
