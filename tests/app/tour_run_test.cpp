// A visitor's tour of the bundled sample in one hidden scripted run: the view rests until the idle
// denoiser's image is shown, the visitor walks from the Entrance toward the window at eye height,
// switches to the evening mood (a lighting transition), selects the Window camera, saves a view,
// exports the camera path of the two cameras as an MP4 video, lets the view rest again and takes a
// still. The outputs are checked by what they must show; the run's timings are printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "documents/saved_views.h"
#include "platform/imaging.h"
#include "platform/text.h"
#include "support/log_fields.h"
#include "support/program_run.h"
#include "support/run_shots.h"
#include "support/sample_package.h"
#include "support/sample_probe.h"
#include "support/tour_script.h"
#include "support/video_probe.h"

namespace tour_run_test {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 320, kHeight = 180;
constexpr double kEyeHeight = 1.65;

std::string samplePath() { return std::string(HALVANE_BINARY_DIR) + "/share/sample.halvane"; }

// A hidden run of the sample at 320 x 180 on two device threads, with --exit-after 120 unless
// extra says otherwise; extra holds more options and environment more variables (set after the thread
// count, so they may change it).
testsupport::ProgramResult runTourPlayer(const fs::path& folder, const std::string& script,
                                         const std::vector<std::string>& extra = {},
                                         const testsupport::ProgramRunOptions& more = {}) {
  log_files_test::writeBytes(folder / "script.txt", script);
  testsupport::ProgramRunOptions options = more;
  options.environment.insert(options.environment.begin(), {"HALVANE_CPU_DEVICE_THREADS", "2"});
  std::vector<std::string> args = {"--hidden", "--resolution", "320x180", "--log-dir", (folder / "logs").string(),
                                   "--session-dir", (folder / "session").string(), "--settings",
                                   (folder / "settings" / "player.ini").string(), "--input-script",
                                   (folder / "script.txt").string()};
  if (std::find(extra.begin(), extra.end(), "--exit-after") == extra.end()) {
    args.insert(args.end(), {"--exit-after", "120"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(samplePath());
  return testsupport::runPlayer(args, options);
}

std::vector<std::string> linesStarting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : log_files_test::splitLines(out)) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// The position of a text in the output, npos when it is missing.
std::size_t at(const std::string& out, const std::string& text, std::size_t from = 0) { return out.find(text, from); }

double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// The three comma-separated numbers of a feet= field.
std::array<double, 3> feetOf(const std::string& line) {
  const std::string field = testsupport::logField(line, "feet");
  std::array<double, 3> p{};
  std::size_t start = 0;
  for (double& v : p) {
    const std::size_t comma = field.find(',', start);
    v = number(field.substr(start, comma - start));
    start = comma == std::string::npos ? field.size() : comma + 1;
  }
  return p;
}

std::vector<std::uint8_t> pixelsOf(const fs::path& png) {
  const platform::DecodedImage image = platform::decodeImageFile(png);
  EXPECT_EQ(image.width, kWidth) << png;
  EXPECT_EQ(image.height, kHeight) << png;
  return image.pixels;
}

// Root-mean-square difference of the RGB of two images of four bytes a pixel.
double rmsDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(a[i + c]) - b[i + c];
      sum += d * d;
      ++count;
    }
  }
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// The same view as the tour's still (the evening mood, the Window camera) with neither denoiser: the
// plain accumulation on screen, taken every second of the script's clock as it gathers samples. The
// run is stopped once it has taken the reference (see referenceTaken), so the script runs long.
std::string referenceScript() {
  return "0.5 mood Evening\n1.0 camera Window\n" + testsupport::screenshotEverySecond(3, 600);
}

// The events' names in the run's event log, in order.
std::vector<std::string> eventNames(const fs::path& logs) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(logs)) {
    if (entry.path().string().find(".events.jsonl") == std::string::npos) continue;
    for (const std::string& line : log_files_test::splitLines(log_files_test::readBytes(entry.path()))) {
      const std::size_t key = line.find("\"event\":\"");
      if (key != std::string::npos) names.push_back(line.substr(key + 9, line.find('"', key + 9) - key - 9));
    }
  }
  return names;
}

TEST(TourRun, AHiddenTourOfTheSampleLeavesAVideoAViewAndADenoisedStill) {
  fs::path folder = log_files_test::freshFolder();
  testsupport::ProgramResult r = runTourPlayer(folder, testsupport::kTourScript);
  // On a loaded machine the export can end so late that the idle image is not back by the still at
  // 36 s: the tour runs again (in a fresh folder) with the still at 80 s.
  const auto restBackBeforeStill = [](const std::string& out) {
    const std::size_t exportDone = at(out, "PLAYER VIDEO EXPORT DONE "), screenshot = at(out, "PLAYER SCREENSHOT ");
    return exportDone != std::string::npos && screenshot != std::string::npos &&
           at(out, "IDLE DENOISE shown samples=", exportDone) < screenshot;
  };
  if (r.exitCode == 0 && !restBackBeforeStill(r.out)) {
    std::string late = testsupport::kTourScript;
    const std::size_t still = late.find("36.0 screenshot");
    ASSERT_NE(still, std::string::npos);
    late.replace(still, std::string::npos, "80.0 screenshot still.png\n80.2 quit\n");
    folder = log_files_test::freshFolder();
    r = runTourPlayer(folder, late);
  }
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string& out = r.out;

  // 1. The denoised image is shown before the walk starts.
  const std::size_t firstShown = at(out, "IDLE DENOISE shown samples=");
  const std::size_t walkOn = at(out, "PLAYER WALK on ");
  ASSERT_NE(firstShown, std::string::npos) << out;
  ASSERT_NE(walkOn, std::string::npos) << out;
  EXPECT_LT(firstShown, walkOn);

  // 2. The walker stands on the room's floor (not on an invisible floor at the camera's height), its
  // eye 1.65 above its feet, and keeps its feet on the floor all the way toward the window.
  const std::string onLine = out.substr(walkOn, out.find('\n', walkOn) - walkOn);
  EXPECT_EQ(testsupport::logField(onLine, "camera_height"), "0") << onLine;
  EXPECT_NEAR(number(testsupport::logField(onLine, "eye_height")), kEyeHeight, 1e-6) << onLine;
  const std::vector<std::string> walking = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : linesStarting(out, "PLAYER STATUS ")) {
      if (line.find(" walk=1 ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }();
  ASSERT_GE(walking.size(), 3u) << out;
  for (const std::string& line : walking) {
    const std::array<double, 3> feet = feetOf(line);
    EXPECT_NEAR(feet[2], 0.0, 0.01) << "the eye is not " << kEyeHeight << " above the floor: " << line;
  }
  const std::array<double, 3> last = feetOf(walking.back());
  const testsupport::SampleScene& scene = testsupport::sampleScene();
  EXPECT_GT(last[0], 4.0) << walking.back();
  EXPECT_GT(last[1], scene.windowY[0] - 0.6) << walking.back();
  EXPECT_LT(last[1], scene.windowY[1]) << walking.back();

  // 3. The mood changes with a transition; its scene state hides the gold ball and tints the floor.
  const std::size_t mood = at(out, "PLAYER MOOD index=1 name=Evening ");
  ASSERT_NE(mood, std::string::npos) << out;
  EXPECT_NE(at(out, "PLAYER TRANSITION seconds=1", mood), std::string::npos) << out;
  EXPECT_EQ(at(out, "hidden objects not applied"), std::string::npos) << out;
  EXPECT_EQ(at(out, "material overrides refused"), std::string::npos) << out;

  // 4. The Window camera, and the view saved in the user's settings folder with its picture.
  EXPECT_NE(at(out, "PLAYER CAMERA index=1 name=Window source=script", mood), std::string::npos) << out;
  const std::vector<std::string> viewFiles = linesStarting(out, "PLAYER VIEWS file=");
  ASSERT_FALSE(viewFiles.empty()) << out;
  const std::string viewsLine = viewFiles.front();
  const fs::path viewsFile = viewsLine.substr(18, viewsLine.find(" loaded=") - 18);
  EXPECT_FALSE(viewsFile.string().starts_with(folder.string() + "/session")) << viewsFile;
  const SavedViewsFile saved = readSavedViewsFile(viewsFile);
  ASSERT_EQ(saved.views.size(), 1u) << viewsFile;
  EXPECT_EQ(saved.views[0].name, "Tour stop");
  EXPECT_NE(at(out, "PLAYER VIEW THUMBNAIL index=2 "), std::string::npos) << out;
  EXPECT_FALSE(saved.views[0].thumbnail.empty());

  // 5. The video of the camera path plays: H.264, 16 frames of 320 x 180.
  const fs::path video = folder / "session" / "tour.mp4";
  ASSERT_TRUE(fs::exists(video)) << out;
  auto keys = testsupport::probeVideo(video);
  EXPECT_EQ(keys["codec_name"], "h264");
  EXPECT_EQ(keys["nb_read_frames"], "16");
  EXPECT_EQ(keys["width"], "320");
  EXPECT_EQ(keys["height"], "180");

  // 6. The still shows the rested view once the idle denoiser has shown its image again.
  const std::size_t exportDone = at(out, "PLAYER VIDEO EXPORT DONE ");
  const std::size_t screenshot = at(out, "PLAYER SCREENSHOT ");
  ASSERT_NE(exportDone, std::string::npos) << out;
  ASSERT_NE(screenshot, std::string::npos) << out;
  const std::size_t restShown = at(out, "IDLE DENOISE shown samples=", exportDone);
  ASSERT_LT(restShown, screenshot) << out;
  std::string shownLine;
  for (std::size_t p = restShown; p < screenshot && p != std::string::npos; p = at(out, "IDLE DENOISE shown samples=", p + 1)) {
    shownLine = out.substr(p, out.find('\n', p) - p);
  }
  const double stillSamples = number(testsupport::logField(shownLine, "samples"));
  EXPECT_EQ(out.substr(restShown, screenshot - restShown).find("IDLE DENOISE cancel"), std::string::npos) << out;
  const fs::path still = folder / "session" / "still.png";
  ASSERT_TRUE(fs::exists(still)) << out;

  // 7. Every step's event, in the order of the tour.
  const std::vector<std::string> names = eventNames(folder / "logs");
  const std::vector<std::string> steps = {"session_start", "package_open",       "scene_ready",       "first_frame",
                                          "walk",          "walk",               "mood",              "camera",
                                          "view_saved",    "video_export_start", "video_export_done", "screenshot",
                                          "session_end"};
  std::size_t next = 0;
  for (const std::string& name : names) {
    if (next < steps.size() && name == steps[next]) ++next;
  }
  EXPECT_EQ(next, steps.size()) << "missing or out of order: " << (next < steps.size() ? steps[next] : "");

  // 8. The still shows the Window camera's view: the lamp's shade glows well above the walls around it.
  const std::vector<testsupport::SampleRegion> regions = testsupport::sampleRegions(scene.cameras[1], kWidth, kHeight);
  const std::vector<std::uint8_t> stillPixels = pixelsOf(still);
  const testsupport::RegionMean lamp = testsupport::regionMean(stillPixels, regions, testsupport::SampleRegion::lamp);
  const testsupport::RegionMean walls = testsupport::regionMean(stillPixels, regions, testsupport::SampleRegion::wall);
  ASSERT_GT(lamp.pixels, 20u);
  ASSERT_GT(walls.pixels, 1000u);
  EXPECT_GT(lamp.luminance(), walls.luminance() + 60.0) << lamp.luminance() << " against " << walls.luminance();

  // 9. The still is nearer a long accumulation of the same view than the plain accumulation of as many
  // samples: a run with neither denoiser takes a screenshot every second of its script and is stopped
  // once one holds four times the still's samples, the reference. The live image compared is the first
  // whose status line before it already counted the still's samples, so it holds at least as many (and
  // shares them with the reference, which only brings it nearer): both sides favour the live image.
  // The reference's own noise adds to the still's error and comes off the live image's, so it holds
  // several times the still's samples, however many the machine gave the still.
  const fs::path referenceFolder = folder / "reference";
  fs::create_directories(referenceFolder);
  testsupport::ProgramRunOptions plain;
  plain.environment = {{"HALVANE_VIEWPORT_DENOISER", "0"}, {"HALVANE_CPU_DEVICE_THREADS", std::nullopt}};
  const double referenceWanted = 4.0 * stillSamples;
  plain.stopWhen = [referenceWanted](const std::string& text) { return testsupport::firstShotWith(text, referenceWanted).has_value(); };
  const testsupport::ProgramResult ref =
      runTourPlayer(referenceFolder, referenceScript(), {"--idle-denoise", "off", "--exit-after", "900"}, plain);
  ASSERT_TRUE(ref.stopped) << "no screenshot with " << referenceWanted << " samples: " << ref.out << ref.err;
  EXPECT_NE(ref.out.find(" nrd=0 "), std::string::npos) << ref.out;
  const std::optional<testsupport::LoggedShot> referenceShot = testsupport::firstShotWith(ref.out, referenceWanted);
  ASSERT_TRUE(referenceShot && fs::exists(referenceShot->path)) << ref.out;
  const double referenceSamples = referenceShot->samples;
  const std::vector<std::uint8_t> reference = pixelsOf(referenceShot->path);
  const std::optional<testsupport::LoggedShot> liveShot = testsupport::firstShotWith(ref.out, stillSamples);
  ASSERT_TRUE(liveShot && fs::exists(liveShot->path)) << "no live image with " << stillSamples << " samples: " << ref.out;
  const double liveSamples = liveShot->samples;
  const std::vector<std::uint8_t> live = pixelsOf(liveShot->path);
  const double stillError = rmsDifference(stillPixels, reference);
  const double liveError = rmsDifference(live, reference);
  EXPECT_LT(stillError, liveError) << "the still (" << stillSamples << " samples) against the live image ("
                                   << liveSamples << ")";

  // The tour's timings, for the record.
  const auto timeOf = [&](const std::string& key) {
    const std::size_t k = at(out, key);
    return k == std::string::npos ? std::string("?") : out.substr(k, out.find('\n', k) - k);
  };
  std::cout << "tour: " << timeOf("PLAYER READY ") << "\n"
            << "tour: " << timeOf("PLAYER FIRST FRAME ") << "\n"
            << "tour: " << out.substr(firstShown, out.find('\n', firstShown) - firstShown) << "\n"
            << "tour: " << out.substr(exportDone, out.find('\n', exportDone) - exportDone) << "\n"
            << "tour: the still shows the idle image of " << stillSamples << " samples\n"
            << "tour: error against " << referenceSamples << " samples: the still " << stillError
            << ", the live image of " << liveSamples << " samples " << liveError << "\n";
}

}  // namespace

}  // namespace tour_run_test
