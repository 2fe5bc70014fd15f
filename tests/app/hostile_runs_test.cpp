// Hidden runs of the program with hostile but valid input: packages whose instances collapse, whose
// environment map holds values that are not numbers, or whose cover, logo or background plate is a
// small file declaring a huge image; scripts that move the camera by absurd amounts. Each run draws
// and ends by itself with exit code 0, with a picture that is still lit after the hostile part, inside
// an address space far smaller than such input used to take.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "platform/imaging.h"
#include "support/byte_writer.h"
#include "support/hostile_images.h"
#include "support/program_run.h"
#include "support/sample_package.h"

namespace hostile_runs_test {

namespace {

namespace fs = std::filesystem;

// A hidden run of the sample takes well under 1 GiB of address space; 3 GiB leave room for the
// threads' reservations and still stop a run that reaches for gigabytes.
constexpr std::uint64_t kAddressSpace = std::uint64_t{3} << 30;

struct HostileCase {
  const char* name;
  std::function<void(testsupport::ScenePackageSpec&)> change;  // of the sample's spec
  std::string script;                                          // input-script lines, or none
  const char* expectedLine = nullptr;                          // a text the run's output holds
  std::function<void(testsupport::ManifestBuilder&)> manifest = nullptr;  // changes of the manifest
};

testsupport::OlrInstance extraInstance(const testsupport::ScenePackageSpec& spec, std::array<float, 12> transform) {
  testsupport::OlrInstance instance = spec.olr.instances.back();
  instance.transform = transform;
  return instance;
}

// Adds an instance of the moving instance's mesh with the given transform.
std::function<void(testsupport::ScenePackageSpec&)> withInstance(std::array<float, 12> transform) {
  return [transform](testsupport::ScenePackageSpec& spec) {
    spec.olr.instances.push_back(extraInstance(spec, transform));
  };
}

// The environment map (1,024 x 512 RGBA float texels) with every n-th value replaced.
std::function<void(testsupport::ScenePackageSpec&)> withEnvironment(std::uint32_t every, float value) {
  return [every, value](testsupport::ScenePackageSpec& spec) {
    testsupport::ByteWriter w;
    for (std::uint32_t i = 0; i < 2097152; ++i) w.f32(i % every == 0 ? value : 0.5f);
    spec.sceneFiles.emplace_back("environment.bin", w.str());
    // The scene's own environment map as the sky.
    const std::string daylight = "\"skyMode\":1";
    spec.projectMembers.replace(spec.projectMembers.find(daylight), daylight.size(), "\"skyMode\":0");
  };
}

// A package member named by the manifest as its cover or its logo.
std::function<void(testsupport::ScenePackageSpec&)> withMember(const char* name, std::string bytes) {
  return [name, bytes](testsupport::ScenePackageSpec& spec) { spec.packageFiles.emplace_back(name, bytes); };
}
std::function<void(testsupport::ManifestBuilder&)> naming(const char* key, const char* name) {
  return [key, name](testsupport::ManifestBuilder& manifest) {
    manifest.setRaw(key, std::string(key) == "logo" ? R"({"file":")" + std::string(name) + R"(","watermark":true})"
                                                    : "\"" + std::string(name) + "\"");
  };
}

// A background plate file beside the package, chosen by the project's lighting.
std::function<void(testsupport::ScenePackageSpec&)> withPlate(const fs::path& file, const std::string& bytes) {
  return [file, bytes](testsupport::ScenePackageSpec& spec) {
    fs::create_directories(file.parent_path());
    log_files_test::writeBytes(file, bytes);
    const std::string lighting = "\"lighting\":{";
    spec.projectMembers.insert(spec.projectMembers.find(lighting) + lighting.size(),
                               "\"backgroundOverride\":1,\"backplateMode\":1,\"backplatePath\":\"" + file.string() + "\",");
  };
}

// The mean of the colour samples of a PNG frame (0 to 255).
double meanLevel(const fs::path& png) {
  const platform::DecodedImage image = platform::decodeImageFile(png);
  double sum = 0;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) sum += image.pixels[i] + image.pixels[i + 1] + image.pixels[i + 2];
  return sum / (3.0 * static_cast<double>(image.width) * image.height);
}

// Runs the sample changed as the case says, hidden, for 1.4 s of the script's clock (a script's motions
// come at 0.4 s and later, a flight lasts half a second), in a limited address space.
void runHostileCase(const HostileCase& c) {
  SCOPED_TRACE(c.name);
  const fs::path folder = log_files_test::freshFolder();
  testsupport::ScenePackageSpec spec = testsupport::samplePackageSpec();
  if (c.change) c.change(spec);
  testsupport::ManifestBuilder manifest = testsupport::samplePackageManifest(spec);
  if (c.manifest) c.manifest(manifest);
  manifest.writeArchive(folder / "hostile.halvane");
  std::vector<std::string> args = {"--hidden", "--no-settings", "--log-dir", (folder / "logs").string(),
                                   "--resolution", "320x180", "--exit-after", "1.4", "--capture-frames",
                                   (folder / "frames").string(), "--capture-every", "1"};
  if (!c.script.empty()) {
    log_files_test::writeBytes(folder / "script.txt", c.script);
    args.insert(args.end(), {"--input-script", (folder / "script.txt").string()});
  }
  args.push_back((folder / "hostile.halvane").string());
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}, {"MALLOC_ARENA_MAX", "2"}};
  options.addressSpaceLimit = kAddressSpace;
  const testsupport::ProgramResult r = testsupport::runPlayer(args, options);
  EXPECT_EQ(r.exitCode, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  if (r.exitCode != 0) return;
  if (c.expectedLine) {
    EXPECT_NE((r.out + r.err).find(c.expectedLine), std::string::npos) << r.err;
  }
  std::vector<fs::path> frames;
  for (const auto& entry : fs::directory_iterator(folder / "frames")) frames.push_back(entry.path());
  std::sort(frames.begin(), frames.end());
  ASSERT_GE(frames.size(), 2u);
  // The last frame, well after the hostile motion, still shows the lit room.
  EXPECT_GT(meanLevel(frames.back()), 10.0) << frames.back();
}

TEST(HostileRuns, CollapsedInstancesAndExtremeMotionsStillDraw) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const HostileCase cases[] = {
      {"an all-zero instance transform", withInstance({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ""},
      {"an instance flattened by its third row", withInstance({1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 0, 1}), ""},
      {"an instance scaled by 1e-30", withInstance({1e-30f, 0, 0, 2, 0, 1e-30f, 0, 2, 0, 0, 1e-30f, 1}), ""},
      {"an instance with a transform that is not a number", withInstance({kNaN, 0, 0, 2, 0, 1, 0, 2, 0, 0, 1, 1}), ""},
      {"an all-zero transform on the moving instance",
       [](testsupport::ScenePackageSpec& spec) { spec.olr.instances.back().transform = {}; }, ""},
      {"pan 3e38 3e38", nullptr, "0.4 pan 3e38 3e38\n"},
      {"dolly 3e38", nullptr, "0.4 dolly 3e38\n"},
      {"dolly -3e38", nullptr, "0.4 dolly -3e38\n"},
      {"fly 3e38", nullptr, "0.4 fly 3e38 3e38 3e38 0.5\n"},
      {"orbit and look 3e38", nullptr, "0.4 orbit 3e38 -3e38\n0.5 look -3e38 3e38\n"},
  };
  for (const HostileCase& c : cases) runHostileCase(c);
}

TEST(HostileRuns, BrokenEnvironmentsAndImagesDeclaringHugeSizesStillDraw) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const fs::path plates = log_files_test::freshFolder() / "plates";  // made again by each case
  const HostileCase cases[] = {
      {"an environment map of values that are not numbers", withEnvironment(1, kNaN), "",
       "SCENE ENVIRONMENT sanitised_texels=524288"},
      {"one texel in a thousand not a number", withEnvironment(4000, kNaN), "", "SCENE ENVIRONMENT sanitised_texels="},
      {"infinite and negative texels", withEnvironment(7, -kInf), "", "SCENE ENVIRONMENT sanitised_texels="},
      {"a JPEG cover declaring 16384 x 16384 pixels", withMember("cover.jpg", testsupport::tinyHugeJpeg()), "", nullptr,
       naming("cover", "cover.jpg")},
      {"a TIFF cover declaring 16384 x 16384 pixels", withMember("cover.tif", testsupport::tinyHugeTiff()), "", nullptr,
       naming("cover", "cover.tif")},
      {"a JPEG logo declaring 16384 x 16384 pixels", withMember("logo.jpg", testsupport::tinyHugeJpeg()), "", nullptr,
       naming("logo", "logo.jpg")},
      {"a JPEG plate declaring 16384 x 16384 pixels", withPlate(plates / "plate.jpg", testsupport::tinyHugeJpeg()), "",
       "Background plate disabled: Background plate pixels failed: plate.jpg"},
  };
  for (const HostileCase& c : cases) runHostileCase(c);
}

// A copy of the installation (the program and the files beside it) with one file damaged: the run
// ends with the error of the Player's own files and exit code 5, not with a GPU or scene-data error.
TEST(HostileRuns, ADamagedInstallationIsReportedAsThePlayersOwnFiles) {
  const fs::path folder = log_files_test::freshFolder();
  const fs::path installed = fs::path(HALVANE_PLAYER_PATH).parent_path();
  const struct {
    const char* file;
    std::string bytes;
  } cases[] = {{"ray-filter.dxil", std::string("\x7f\x13\xa5 random bytes \x01\x02", 20)},
               {"ray-tonemap.dxil", "halvane-cpu-kernel 1\nentry no-such-kernel\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path copy = folder / "install";
    fs::remove_all(copy);
    fs::create_directories(copy);
    for (const auto& entry : fs::directory_iterator(installed)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && !name.starts_with("test_") && !name.starts_with("bench_"))
        fs::copy_file(entry.path(), copy / name);
    }
    log_files_test::writeBytes(copy / c.file, c.bytes);
    const testsupport::ProgramResult r = testsupport::runProgram(
        (copy / "halvane-player").string(),
        {"--hidden", "--no-settings", "--log-dir", (folder / "logs").string(), "--resolution", "320x180",
         "--exit-after", "2", std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane"});
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_NE(r.out.find("PLAYER ERROR code=player-files Halvane Player files are missing or damaged"),
              std::string::npos)
        << r.out;
  }
}

}  // namespace

}  // namespace hostile_runs_test
