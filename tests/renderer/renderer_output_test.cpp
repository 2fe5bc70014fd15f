/*
 * Exercises the ways a picture leaves the renderer: as bytes in memory, as an image file, and as a
 * screenshot with its log line and event. Tests that write files start from an emptied folder of
 * their own, save into it, then decode or list what landed there. Renderers built from a size
 * alone serve where the content does not matter, while one test loads a small scene so that real
 * output is compared pixel by pixel. The log sink is shared state, so a capture object installs it
 * and clears it again within one test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "renderer/event_log.h"
#include "platform/files.h"
#include "platform/imaging.h"
#include "platform/log_line.h"
#include "renderer/renderer.h"
#include "renderer/renderer_output.h"
#include "scene/asset.h"
#include "support/cpu_renderer.h"
#include "support/materials_writer.h"
#include "support/olr_writer.h"
#include "support/scene_extras_writer.h"

namespace renderer_output_test {

namespace fs = std::filesystem;

namespace {

// TMPDIR must be set, because a path cannot be built from the null that getenv returns otherwise.
// The name keeps the tests' folders apart.
fs::path freshFolder(const std::string& name) {
  const fs::path folder = fs::path(std::getenv("TMPDIR")) / "renderer_output_test" / name;
  // Leftovers of an earlier run would upset the directory listing and the event count below. A
  // folder that does not exist yet is no error here.
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// The sink's lambda holds this, so the object must stay where it was built. The destructor
// installs an empty sink before the lines are destroyed, so later log calls cannot reach a dead
// vector.
struct CapturedLog {
  std::vector<std::string> lines;
  CapturedLog() {
    platform::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
  }
  ~CapturedLog() { platform::setLogSinkForTesting({}); }
};

}  // namespace

TEST(RendererOutput, TheSnapshotIsTheOutputImageInBgraWithOpaqueAlpha) {
  Renderer renderer(3, 2);
  ASSERT_EQ(renderer.outputImage().size(), 24u);
  // Only the first pixel is written: 1, 2, 3, 4 becomes 3, 2, 1, 255, with red and blue swapped
  // and the alpha replaced. The second pixel shows the grey that a new image starts with.
  renderer.outputImage()[0] = 1, renderer.outputImage()[1] = 2, renderer.outputImage()[2] = 3;
  renderer.outputImage()[3] = 4;
  const std::vector<std::uint8_t> bgra = renderer.snapshot();
  ASSERT_EQ(bgra.size(), 24u);
  EXPECT_EQ(std::vector<std::uint8_t>(bgra.begin(), bgra.begin() + 8),
            (std::vector<std::uint8_t>{3, 2, 1, 255, 0x80, 0x80, 0x80, 255}));
}

TEST(RendererOutput, ASceneRenderersStillIsItsOutputTextureAtItsSize) {
  const fs::path folder = freshFolder("scene");
  // The scene, its materials and the companion files must all be in the folder before the asset is
  // opened.
  platform::writeFileAtomically(folder / "scene.olr", testsupport::buildOlr(testsupport::singleTriangleScene()));
  platform::writeFileAtomically(folder / "materials.bin", testsupport::buildMaterials(testsupport::MaterialsSpec{}));
  for (const auto& [name, bytes] : testsupport::requiredSceneCompanions(testsupport::MaterialsSpec{}))
    platform::writeFileAtomically(folder / name, bytes);
  const Asset asset(folder / "scene.olr");
  // The window is null: a still needs no window or swap chain.
  Renderer renderer(nullptr, asset, test_support::builtKernelPath(), 32, 16);
  renderer.saveImage(folder / "frame.png", true);
  const platform::DecodedImage image = platform::decodeImageFile(folder / "frame.png");
  EXPECT_EQ(image.width, 32u);
  EXPECT_EQ(image.height, 16u);
  // The file holds the output texture as read back (red, green, blue; opaque).
  const std::vector<std::uint8_t> bgra = renderer.readImagePixels();
  ASSERT_EQ(image.pixels.size(), bgra.size());
  // The read-back has blue first and the file red first, so channel 0 is compared with byte i + 2.
  // Alpha is compared with 255 itself, not with the read-back.
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    ASSERT_EQ((std::array<std::uint8_t, 4>{image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]}),
              (std::array<std::uint8_t, 4>{bgra[i + 2], bgra[i + 1], bgra[i], 255}));
  }
}

TEST(RendererOutput, TheExtensionChoosesJpegOrPngAndTheContentShowsIt) {
  const fs::path folder = freshFolder("formats");
  Renderer renderer(16, 8);
  // The extension is matched without regard to case. An unknown extension, or none, gives a PNG,
  // so still.bmp decodes as PNG.
  const std::pair<const char*, platform::ImageFormat> cases[] = {{"still.JPG", platform::ImageFormat::jpeg},
                                                                 {"still.jpeg", platform::ImageFormat::jpeg},
                                                                 {"still.png", platform::ImageFormat::png},
                                                                 {"still.bmp", platform::ImageFormat::png},
                                                                 {"still", platform::ImageFormat::png}};
  for (const auto& [name, format] : cases) {
    SCOPED_TRACE(name);
    renderer.saveImage(folder / name, true);
    const platform::DecodedImage image = platform::decodeImageFile(folder / name);
    EXPECT_EQ(image.format, format);
    EXPECT_EQ(image.width, 16u);
    EXPECT_EQ(image.height, 8u);
    // JPEG is lossy, so 126 to 130 is accepted around 128.
    EXPECT_NEAR(image.pixels[0], 0x80, 2);
  }
}

TEST(RendererOutput, SaveImageLeavesNoPartialFile) {
  const fs::path folder = freshFolder("failures");
  Renderer renderer(4, 4);
  // The content need not be an image; it only has to reveal an overwrite.
  platform::writeFileAtomically(folder / "kept.png", "old");
  EXPECT_THROW(renderer.saveImage(folder / "kept.png", false), platform::SystemError);
  // The failure is armed right before the save, so that no other write uses it up.
  platform::failNext(platform::FileOp::write, ENOSPC);
  EXPECT_THROW(renderer.saveImage(folder / "kept.png", true), platform::SystemError);
  EXPECT_EQ(platform::readFile(folder / "kept.png"), "old");
  // Joining an empty name leaves a path that still has a folder but no filename, and it is the
  // filename that is checked. The try block is there to compare the message too.
  try {
    renderer.saveImage(folder / "", true);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Output filename is empty");
  }
  Renderer empty;
  EXPECT_THROW(empty.saveImage(folder / "empty.png", true), platform::ImageError);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // Comparing the whole listing also catches a temporary file left behind by a failed save.
  EXPECT_EQ(names, std::vector<std::string>{"kept.png"});
}

TEST(RendererOutput, ScreenshotPaths) {
  const fs::path fallback = freshFolder("session");
  EXPECT_EQ(player::screenshotTimeText(2026, 3, 4, 5, 6, 7), "20260304-050607");
  // A requested path wins over title and time: an absolute one is used as it stands, a relative
  // one is placed under the fallback folder.
  EXPECT_EQ(player::screenshotPath("/abs/shot.png", "T", "x", fallback), fs::path("/abs/shot.png"));
  EXPECT_EQ(player::screenshotPath("sub/shot.png", "T", "x", fallback), fallback / "sub/shot.png");
  // With no path requested, the name is made of title and time. Each character unfit for a
  // filename becomes one underscore, so the seven after "test" give seven, while spaces stay.
  const fs::path named = player::screenshotPath("", "A/B: test<>\"\\|?*", "20260304-050607", fallback);
  EXPECT_EQ(named.filename().string(), "A_B_ test_______ 20260304-050607.png");
  EXPECT_EQ(named.parent_path().filename().string(), "Halvane Player");
  EXPECT_EQ(named.parent_path().parent_path().filename().string(), "Pictures");
}

TEST(RendererOutput, ScreenshotsAreLoggedWithAnEventOrFailWithOneLine) {
  const fs::path folder = freshFolder("screenshots");
  player::EventLog events;
  events.open(folder / "run.events.jsonl", "instance-1");
  Renderer renderer(4, 4);
  CapturedLog log;

  // Without a renderer there is nothing to save, and this is silent, unlike the failed save below.
  EXPECT_EQ(player::saveScreenshotFile(nullptr, folder / "none.png", &events), std::nullopt);
  EXPECT_TRUE(log.lines.empty());

  // The folder "deep" does not exist yet, so the save has to create it. The returned message has
  // the filename alone, the log line the full path.
  const fs::path target = folder / "deep" / "shot.png";
  EXPECT_EQ(player::saveScreenshotFile(&renderer, target, &events), "Screenshot saved: shot.png");
  EXPECT_EQ(log.lines, std::vector<std::string>{"PLAYER SCREENSHOT " + target.string()});
  EXPECT_EQ(platform::decodeImageFile(target).format, platform::ImageFormat::png);

  // A regular file stands where the target needs a folder, which makes the save fail.
  platform::writeFileAtomically(folder / "file", "x");
  log.lines.clear();
  EXPECT_EQ(player::saveScreenshotFile(&renderer, folder / "file" / "shot.png", &events), std::nullopt);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("PLAYER SCREENSHOT failed: ", 0), 0u) << log.lines[0];
  // Closed before the file is read, so the checks do not depend on buffered lines.
  events.close();

  const std::string written = platform::readFile(folder / "run.events.jsonl");
  EXPECT_NE(written.find("\"event\":\"screenshot\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"path\":\"" + target.string() + "\""), std::string::npos) << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;  // no event for the failure
}

}  // namespace renderer_output_test
