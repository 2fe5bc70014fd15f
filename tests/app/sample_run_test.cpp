// Hidden runs of the program with the bundled sample package: the frames it keeps show the sun's
// patch under the window brighter than the floor the sofa hides from the lamp, a glowing lamp, glass
// and gold unlike the walls, and noise that falls as the frames accumulate; scripted orbit, look, pan
// and camera selection change the image, and the screenshot command writes the image of the moment;
// with bloom switched on in the project, light spreads around the lamp in the screenshot, which a
// relative path puts in the session folder; the glass ball on the sunlit floor throws a caustic.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "platform/imaging.h"
#include "platform/text.h"
#include "support/log_fields.h"
#include "support/program_run.h"
#include "support/run_shots.h"
#include "support/sample_package.h"
#include "support/sample_probe.h"
#include "support/scene_package_writer.h"

namespace sample_run_test {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 320, kHeight = 180;

std::string samplePath() { return std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane"; }

// Two device threads: enough frames within the run's few seconds, little load beside other tests.
testsupport::ProgramRunOptions runOptions() {
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}};
  return options;
}

std::vector<std::uint8_t> pixelsOf(const fs::path& png) {
  const platform::DecodedImage image = platform::decodeImageFile(png);
  EXPECT_EQ(image.width, kWidth) << png;
  EXPECT_EQ(image.height, kHeight) << png;
  return image.pixels;
}

// The mean squared difference of two images seen through 20 x 20 pixel blocks: a few samples a pixel
// leave much noise in single pixels, but the block means keep only what the view shows.
double blockDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  constexpr std::uint32_t kBlock = 20;
  double sum = 0;
  std::size_t n = 0;
  for (std::uint32_t by = 0; by + kBlock <= kHeight; by += kBlock) {
    for (std::uint32_t bx = 0; bx + kBlock <= kWidth; bx += kBlock) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        double d = 0;
        for (std::uint32_t y = by; y < by + kBlock; ++y) {
          for (std::uint32_t x = bx; x < bx + kBlock; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * kWidth + x) * 4 + c;
            d += static_cast<double>(a[i]) - static_cast<double>(b[i]);
          }
        }
        d /= kBlock * kBlock;
        sum += d * d;
        ++n;
      }
    }
  }
  return sum / static_cast<double>(n);
}

TEST(SampleRun, HiddenFramesShowSunLampGlassAndGoldAndConverge) {
  const fs::path folder = log_files_test::freshFolder();
  const fs::path frames = folder / "frames";
  // Up to 31 samples the spatial filter shapes each frame anew, so two filtered frames differ by the
  // filter's choices rather than by the noise left; past it the frames are the plain accumulation,
  // whose difference falls as the samples grow: the run keeps every frame until it has 48 samples and
  // the walk world has arrived.
  // The viewport denoiser would shape every resting frame anew as well: off, like the idle image.
  testsupport::ProgramRunOptions options = runOptions();
  options.environment.push_back({"HALVANE_VIEWPORT_DENOISER", "0"});
  options.stopWhen = testsupport::stopAtSamples(48, "PLAYER WALK WORLD build_s=");
  const testsupport::ProgramResult r = testsupport::runPlayer(
      // The idle image would hold the picture while the view rests: off, so that the kept frames converge.
      {"--hidden", "--no-settings", "--idle-denoise", "off", "--log-dir", (folder / "logs").string(), "--resolution",
       "320x180", "--exit-after", "300", "--capture-frames", frames.string(), "--capture-every", "1", samplePath()},
      options);
  ASSERT_TRUE(r.stopped) << r.out << r.err;
  const std::vector<fs::path> kept = testsupport::keptFrames(frames);
  ASSERT_GE(kept.size(), 6u) << r.out;

  const std::vector<std::uint8_t> last = pixelsOf(kept.back());
  testsupport::expectEntranceFrame(last, kWidth, kHeight, kept.back().filename().string());
  const std::string status = testsupport::lastStatusLine(r.out);
  const double early = testsupport::meanSquaredDifference(pixelsOf(kept[0]), pixelsOf(kept[1]));
  const double late = testsupport::meanSquaredDifference(pixelsOf(kept[kept.size() - 2]), last);
  EXPECT_LT(late, early) << status;

  // The walk collision world arrives during the run, once, with the scene's collidable triangles.
  const std::size_t world = r.out.find("PLAYER WALK WORLD build_s=");
  ASSERT_NE(world, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("PLAYER WALK WORLD", world + 1), std::string::npos);
  const std::string line = r.out.substr(world, r.out.find('\n', world) - world);
  const std::size_t scene = r.out.find("unique triangles=");
  ASSERT_NE(scene, std::string::npos);
  std::uint64_t sceneTriangles = 0, triangles = 0, instances = 0;
  ASSERT_TRUE(platform::parseUInt(r.out.substr(scene + 17, r.out.find('\n', scene) - scene - 17), sceneTriangles));
  ASSERT_TRUE(platform::parseUInt(testsupport::logField(line, "triangles"), triangles)) << line;
  ASSERT_TRUE(platform::parseUInt(testsupport::logField(line, "instances"), instances)) << line;
  EXPECT_GT(triangles, 0u) << line;
  EXPECT_LE(triangles, sceneTriangles) << line;
  EXPECT_GT(instances, 0u) << line;
}

TEST(SampleRun, ScriptedMotionsAndCameraSelectionChangeTheImageAndScreenshotsKeepIt) {
  const fs::path folder = log_files_test::freshFolder();
  auto shot = [&](int k) { return (folder / ("shot" + std::to_string(k) + ".png")).string(); };
  // A screenshot before and after each action; the last two show one view and differ by noise only.
  // The Entrance camera stands in a corner of the room, four metres from its focus: the motions are
  // chosen so that the eye stays inside (a sideways orbit of 60 pixels would carry it out through the
  // west wall, where every view shows the same plain wall).
  const std::vector<std::string> actions = {"look 30 0", "orbit 0 35", "pan 0 -25", "camera Window"};
  // For a moment after the view moves the renderer traces at a reduced size. The script's clock never
  // runs ahead of the wall clock, so 1.8 s of it after an action give the full size several frames
  // before the next screenshot.
  constexpr double kSettle = 1.8;
  std::string script;
  double t = 2.0;
  for (std::size_t k = 0; k < actions.size(); ++k, t += kSettle) {
    script += platform::formatFixed(t, 2) + " screenshot " + shot(static_cast<int>(k)) + "\n";
    script += platform::formatFixed(t + 0.05, 2) + " " + actions[k] + "\n";
  }
  script += platform::formatFixed(t, 2) + " screenshot " + shot(4) + "\n";
  script += platform::formatFixed(t + 0.8, 2) + " screenshot " + shot(5) + "\n";
  script += platform::formatFixed(t + 0.9, 2) + " quit\n";
  log_files_test::writeBytes(folder / "script.txt", script);
  // Once the view has rested for a while (on the wall clock) the renderer restarts at a greater path
  // depth, which brightens the image; kept off here, so that a screenshot pair differs only by the view
  // or by noise, whenever the restart would fall.
  testsupport::ProgramRunOptions stillDepthOptions = runOptions();
  stillDepthOptions.environment.push_back({"HALVANE_REST_FINAL_DEPTH", "0"});
  // The idle image is off as well: on a slow machine the view can rest long enough after the camera
  // switch for the held picture and then the denoised still to stand in for the two last screenshots.
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--no-settings", "--idle-denoise", "off", "--log-dir", (folder / "logs").string(), "--resolution",
       "320x180", "--exit-after", "30", "--input-script", (folder / "script.txt").string(), samplePath()},
      stillDepthOptions);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  std::vector<std::vector<std::uint8_t>> shots;
  for (int k = 0; k <= 5; ++k) {
    ASSERT_TRUE(fs::exists(shot(k))) << shot(k) << "\n" << r.out;
    shots.push_back(pixelsOf(shot(k)));
  }
  // The first screenshot is the Entrance camera's image of that moment.
  testsupport::expectEntranceFrame(shots[0], kWidth, kHeight, "the first screenshot");
  const double noise = blockDifference(shots[4], shots[5]);
  for (std::size_t k = 0; k < actions.size(); ++k) {
    EXPECT_GT(blockDifference(shots[k], shots[k + 1]), 2.0 * noise + 50.0) << actions[k];
  }
}

// Moves long enough that the resolution governor shrinks the trace, then rests: the trace must come
// back to full size and accumulate. (The governor's own size changes once counted as movement, so
// the trace kept shrinking and restarting at one sample for as long as the player ran.)
TEST(SampleRun, AfterTheViewStopsTheTraceReturnsToFullSizeAndAccumulates) {
  const fs::path folder = log_files_test::freshFolder();
  testsupport::ProgramRunOptions options = runOptions();
  options.environment.push_back({"HALVANE_REST_FINAL_DEPTH", "0"});
  // The run rests from 5.6 s of its script on (a screenshot marks the rest's start) and is stopped once
  // a status line after the mark shows the full size and four samples; one that never gets there ends
  // at --exit-after and fails.
  log_files_test::writeBytes(folder / "script.txt",
                             "2.00 look 30 0\n3.80 orbit 0 35\n5.60 pan 0 -25\n5.70 screenshot rest.png\n");
  const auto restedAtFullSize = [](const std::string& out, std::size_t rest) {
    for (std::size_t at = out.find("PLAYER STATUS ", rest); at != std::string::npos; at = out.find("PLAYER STATUS ", at + 1)) {
      const std::size_t end = out.find('\n', at);
      if (end == std::string::npos) break;
      const std::string line = out.substr(at, end - at);
      if (testsupport::logField(line, "trace_width") == "320" &&
          std::strtod(testsupport::logField(line, "samples").c_str(), nullptr) >= 4.0) {
        return line;
      }
    }
    return std::string();
  };
  const auto restStart = [](const std::string& out) { return out.find("PLAYER SCREENSHOT "); };
  options.stopWhen = [&](const std::string& out) {
    return restStart(out) != std::string::npos && !restedAtFullSize(out, restStart(out)).empty();
  };
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--no-settings", "--log-dir", (folder / "logs").string(), "--session-dir",
       (folder / "session").string(), "--resolution", "320x180", "--exit-after", "300", "--input-script",
       (folder / "script.txt").string(), samplePath()},
      options);
  ASSERT_TRUE(r.stopped) << "the trace never came back to full size and accumulated: " << r.out << r.err;
  ASSERT_NE(restStart(r.out), std::string::npos) << r.out;
  const std::string status = restedAtFullSize(r.out, restStart(r.out));
  EXPECT_EQ(testsupport::logField(status, "trace_width"), "320") << status;
  EXPECT_GE(std::strtod(testsupport::logField(status, "samples").c_str(), nullptr), 4.0) << status;
}

// The sample package as a folder, its exposure lowered so that the walls beside the lamp stay well
// below white, and with the project's bloom on when asked for.
fs::path writeDimSample(const fs::path& folder, bool bloom) {
  testsupport::ScenePackageSpec spec = testsupport::samplePackageSpec();
  const std::string exposure = R"("exposure":0.6,)";
  const std::size_t at = spec.projectMembers.find(exposure);
  EXPECT_NE(at, std::string::npos);
  spec.projectMembers.replace(at, exposure.size(),
                              std::string(R"("exposure":-2.5,)") +
                                  (bloom ? R"("bloomEnabled":1,"bloomIntensity":2,"bloomThreshold":0.5,"bloomSize":4,)" : ""));
  testsupport::ManifestBuilder builder = testsupport::scenePackageManifest(spec);
  builder.defaultResolution(640, 360).camera(0, "Entrance").camera(1, "Window").mood("Evening", "sceneState");
  builder.setRaw("homeCamera", "0");
  builder.writeFolder(folder);
  return folder / "manifest.json";
}

// A screenshot of the Entrance camera that holds at least 16 samples, its path relative, in the session
// folder given; the pixels. The run takes one every second of its script and is stopped once one has
// them.
std::vector<std::uint8_t> lampScreenshot(const fs::path& folder, const std::string& package) {
  fs::create_directories(folder);
  log_files_test::writeBytes(folder / "script.txt", testsupport::screenshotEverySecond(2, 300, "lamp"));
  testsupport::ProgramRunOptions options = runOptions();
  options.environment.push_back({"HALVANE_REST_FINAL_DEPTH", "0"});
  options.stopWhen = [](const std::string& out) { return testsupport::firstShotWith(out, 16).has_value(); };
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--no-settings", "--log-dir", (folder / "logs").string(), "--session-dir",
       (folder / "session").string(), "--resolution", "320x180", "--exit-after", "400", "--input-script",
       (folder / "script.txt").string(), package},
      options);
  EXPECT_TRUE(r.stopped) << r.out << r.err;
  EXPECT_FALSE(fs::exists(fs::current_path() / "lamp-1.png")) << "a relative screenshot went to the current folder";
  fs::remove(fs::current_path() / "lamp-1.png");
  const std::optional<testsupport::LoggedShot> shot = testsupport::firstShotWith(r.out, 16);
  if (!shot || !fs::exists(shot->path)) {
    ADD_FAILURE() << "no screenshot with 16 samples\n" << r.out;
    return {};
  }
  EXPECT_EQ(shot->path.parent_path(), folder / "session") << shot->path;
  return pixelsOf(shot->path);
}

TEST(SampleRun, BloomSpreadsLightAroundTheLampAndARelativeScreenshotGoesToTheSessionFolder) {
  const fs::path folder = log_files_test::freshFolder();
  const std::vector<std::uint8_t> plain =
      lampScreenshot(folder / "plain", writeDimSample(folder / "plain-package", false).string());
  const std::vector<std::uint8_t> bloom =
      lampScreenshot(folder / "bloom", writeDimSample(folder / "bloom-package", true).string());
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(bloom.empty());

  // The pixels 2 to 12 pixels from the lamp's shade, the shade's own left out.
  const std::vector<testsupport::SampleRegion> regions =
      testsupport::sampleRegions(testsupport::sampleScene().cameras[0], kWidth, kHeight);
  std::vector<testsupport::SampleRegion> ring(regions.size(), testsupport::SampleRegion::other);
  const auto isLamp = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < static_cast<int>(kWidth) && y < static_cast<int>(kHeight) &&
           regions[static_cast<std::size_t>(y) * kWidth + x] == testsupport::SampleRegion::lamp;
  };
  std::size_t lampPixels = 0;
  for (int y = 0; y < static_cast<int>(kHeight); ++y) {
    for (int x = 0; x < static_cast<int>(kWidth); ++x) {
      if (isLamp(x, y)) {
        ++lampPixels;
        continue;
      }
      bool near = false, touching = false;
      for (int dy = -12; dy <= 12; ++dy) {
        for (int dx = -12; dx <= 12; ++dx) {
          if (!isLamp(x + dx, y + dy)) continue;
          near = true;
          touching = touching || (std::abs(dx) < 2 && std::abs(dy) < 2);
        }
      }
      if (near && !touching) ring[static_cast<std::size_t>(y) * kWidth + x] = testsupport::SampleRegion::wall;
    }
  }
  ASSERT_GT(lampPixels, 20u);
  const testsupport::RegionMean without = testsupport::regionMean(plain, ring, testsupport::SampleRegion::wall);
  const testsupport::RegionMean with = testsupport::regionMean(bloom, ring, testsupport::SampleRegion::wall);
  ASSERT_GT(with.pixels, 100u);
  EXPECT_GT(with.luminance(), without.luminance() + 10.0)
      << "around the lamp: " << with.luminance() << " with bloom, " << without.luminance() << " without";
}

// A hidden run of the Entrance camera on a package of the spec, until it has 16 samples: its log and its
// last kept frame.
struct EntranceRun {
  std::string log;
  std::vector<std::uint8_t> last;
};
EntranceRun runEntrance(const testsupport::ScenePackageSpec& spec) {
  const fs::path folder = log_files_test::freshFolder();
  testsupport::ManifestBuilder builder = testsupport::scenePackageManifest(spec);
  builder.defaultResolution(640, 360).camera(0, "Entrance").camera(1, "Window");
  builder.writeFolder(folder / "package");
  const fs::path frames = folder / "frames";
  testsupport::ProgramRunOptions options = runOptions();
  options.stopWhen = testsupport::stopAtSamples(16);
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--no-settings", "--idle-denoise", "off", "--log-dir", (folder / "logs").string(), "--resolution",
       "320x180", "--exit-after", "300", "--capture-frames", frames.string(), "--capture-every", "1",
       (folder / "package" / "manifest.json").string()},
      options);
  EXPECT_TRUE(r.stopped) << r.out << r.err;
  EntranceRun run{r.out + r.err, {}};
  const std::vector<fs::path> kept = testsupport::keptFrames(frames);
  EXPECT_FALSE(kept.empty()) << run.log;
  if (kept.empty()) return run;
  run.last = pixelsOf(kept.back());
  return run;
}

// The Entrance camera's pixels that see the floor within `radius` of where the floor ball's centre
// line along the sun meets the floor: where the ball focuses the sun.
std::vector<testsupport::SampleRegion> causticSpot(float radius) {
  const testsupport::SampleScene& scene = testsupport::sampleScene();
  const testsupport::PinholeCamera camera = testsupport::pinholeOf(scene.cameras[0], kWidth, kHeight);
  const testsupport::Point3 sun = testsupport::sampleSunDirection();
  const auto& c = scene.floorBallCentre;
  const float along = c[2] / sun[2];
  const float spotX = c[0] - sun[0] * along, spotY = c[1] - sun[1] * along;
  std::vector<testsupport::SampleRegion> spot(std::size_t{kWidth} * kHeight, testsupport::SampleRegion::other);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const testsupport::Point3 d =
          camera.direction(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, kWidth, kHeight);
      if (d[2] >= 0.0f) continue;
      const float t = -camera.eye[2] / d[2];
      const float fx = camera.eye[0] + d[0] * t - spotX, fy = camera.eye[1] + d[1] * t - spotY;
      if (fx * fx + fy * fy < radius * radius) {
        spot[static_cast<std::size_t>(y) * kWidth + x] = testsupport::SampleRegion::sunlitFloor;
      }
    }
  }
  return spot;
}

}  // namespace

// The sample turns caustics on: its glass ball on the sunlit floor focuses the sun into a bright spot
// beside it, which a run with caustics switched off does not show (the ball's shadow there is only the
// glass's tinted shadow).
TEST(SampleRun, WithCausticsOnTheSampleRendersItsGlassBallsPhotonsAndLogsTheCausticLines) {
  const testsupport::ScenePackageSpec spec = testsupport::samplePackageSpec();
  ASSERT_NE(spec.projectMembers.find(R"("caustics":{"enabled":true,"quality":"low"})"), std::string::npos);
  const EntranceRun with = runEntrance(spec);
  for (const char* line : {"CAUSTICS scene generator meshes=", "CAUSTICS kernels ray-", "CAUSTICS frame active=1 photons=131072 "}) {
    EXPECT_NE(with.log.find(line), std::string::npos) << line << "\n" << with.log;
  }
  EXPECT_EQ(with.log.find("CAUSTICS kernels missing"), std::string::npos) << with.log;
  ASSERT_FALSE(with.last.empty());
  // The kept frames show the room: lit, and no pixel left undefined by the photons.
  double sum = 0;
  for (std::size_t i = 0; i < with.last.size(); i += 4) sum += with.last[i + 1];
  EXPECT_GT(sum / (with.last.size() / 4), 10.0);

  const EntranceRun without = runEntrance(testsupport::samplePackageSpecWithoutCaustics());
  EXPECT_EQ(without.log.find("CAUSTICS frame active="), std::string::npos) << without.log;
  ASSERT_FALSE(without.last.empty());
  const std::vector<testsupport::SampleRegion> spot = causticSpot(0.05f);
  const testsupport::RegionMean focused = testsupport::regionMean(with.last, spot, testsupport::SampleRegion::sunlitFloor);
  const testsupport::RegionMean plain = testsupport::regionMean(without.last, spot, testsupport::SampleRegion::sunlitFloor);
  ASSERT_GE(focused.pixels, 4u);
  EXPECT_GT(focused.luminance(), plain.luminance() + 50.0)
      << "the caustic spot: " << focused.luminance() << " with caustics, " << plain.luminance() << " without";
}

}  // namespace sample_run_test
