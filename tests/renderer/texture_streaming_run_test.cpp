// Hidden runs of a package whose checkered textures stream: the log says when the streamer settled, and
// its frames carry the checker that the packed tails (all a layer holds before its loads land, and
// all it keeps under a texture size limit of 128) lack.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "platform/imaging.h"
#include "support/log_waits.h"
#include "support/program_run.h"
#include "support/run_shots.h"
#include "support/streamed_texture_package.h"

namespace texture_streaming_run_test {

namespace {

namespace fs = std::filesystem;

// The high-frequency energy of the middle of a frame: the mean squared difference of neighbouring
// pixels' grey levels (0..255) over the central quarter of the image.
double detail(const fs::path& png) {
  const platform::DecodedImage image = platform::decodeImageFile(png);
  const auto grey = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = 4 * (std::size_t{y} * image.width + x);
    return (image.pixels[i] + image.pixels[i + 1] + image.pixels[i + 2]) / 3.0;
  };
  double sum = 0.0;
  std::size_t n = 0;
  for (std::uint32_t y = image.height * 3 / 8; y < image.height * 5 / 8; ++y) {
    for (std::uint32_t x = image.width * 3 / 8; x < image.width * 5 / 8; ++x, ++n) {
      const double dx = grey(x + 1, y) - grey(x, y), dy = grey(x, y + 1) - grey(x, y);
      sum += dx * dx + dy * dy;
    }
  }
  return n ? sum / static_cast<double>(n) : 0.0;
}

struct PlayerRun {
  std::string out;
  std::vector<double> detail;  // of every captured frame, in order
};

// A hidden run of the package, its frames captured (the first frame of a scene is shown, not captured):
// for a second of the script's clock, or, when the textures stream, until the streamer has settled, the
// frames of the next second (up to a status line) are drawn and at least two frames are kept.
PlayerRun run(const fs::path& folder, const fs::path& package, const std::string& textureLimit) {
  const fs::path frames = folder / "frames";
  testsupport::ProgramRunOptions options;
  options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}, {"HALVANE_REST_FINAL_DEPTH", "0"}};
  if (!textureLimit.empty()) options.environment.emplace_back("HALVANE_TEXTURE_LIMIT", textureLimit);
  const bool streams = textureLimit.empty();
  if (streams) {
    // On a slow or busy machine a status line can follow the settling before a second frame is kept,
    // so the run also waits for two kept frames.
    options.stopWhen = [frames](const std::string& out) {
      const std::size_t settled = testsupport::completeLineAt(out, "TEXTURE SETTLED ms=");
      return settled != std::string::npos && testsupport::hasCompleteLine(out, "PLAYER STATUS ", settled) &&
             testsupport::keptFrames(frames).size() >= 2;
    };
  }
  const testsupport::ProgramResult r = testsupport::runPlayer(
      {"--hidden", "--no-settings", "--log-dir", (folder / "logs").string(), "--resolution", "320x180",
       "--exit-after", streams ? "60" : "1", "--capture-frames", frames.string(), "--capture-every", "1", package.string()},
      options);
  if (streams) {
    EXPECT_TRUE(r.stopped) << r.out << r.err;
  } else {
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  PlayerRun out{r.out, {}};
  for (const fs::path& frame : testsupport::keptFrames(frames)) out.detail.push_back(detail(frame));
  return out;
}

TEST(TextureStreamingRun, TheStreamerSettlesAndItsFramesCarryTheDetailThatTheTailsLack) {
  const fs::path folder = log_files_test::freshFolder();
  const fs::path package = folder / "streamed.halvane";
  // About 0.8 texels per pixel of the 1024 checker at 320 pixels across: level 0 is wanted. Levels 2
  // and coarser of a checker of 2 x 2 texel squares are grey.
  testsupport::streamedTexturePackageManifest({.size = 1024, .uvSpan = 0.144f, .levelColours = false})
      .writeArchive(package);

  // A texture size limit of 128 keeps the layer at its packed tail, as the first frame of a run has it.
  const PlayerRun tail = run(folder / "tail", package, "128");
  EXPECT_NE(tail.out.find("TEXTURE LIMIT materials.k3bc capped 1024 -> 128 levels=3"), std::string::npos) << tail.out;
  const PlayerRun streamed = run(folder / "streamed", package, "");
  EXPECT_NE(streamed.out.find("TEXTURE SETTLED ms="), std::string::npos) << streamed.out;
  EXPECT_NE(streamed.out.find("TEXTURE CACHE materials.k3bc albedo=BC3_SRGB surface=RGBA8 "), std::string::npos);
  ASSERT_GE(tail.detail.size(), 2u);
  ASSERT_GE(streamed.detail.size(), 2u);
  EXPECT_GT(streamed.detail.back(), 4.0 * tail.detail.back() + 10.0)
      << "tail " << tail.detail.back() << " streamed " << streamed.detail.back();
}

}  // namespace

}  // namespace texture_streaming_run_test
