// Hidden runs of a package whose material records name two PNG bitmaps: the first run decodes them,
// caches them in the content store and settles; the second serves both from the cache files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/log_files_util.h"
#include "platform/imaging.h"
#include "support/material_records_writer.h"
#include "support/log_waits.h"
#include "support/materials_writer.h"
#include "support/program_run.h"
#include "support/scene_package_writer.h"
#include "textures/cache_key.h"

namespace texture_service_run_test {

namespace {

namespace fs = std::filesystem;

// Runs the player twice on one generated scene package and compares the texture service's settled
// counters. The package holds two generated PNG files and material records that refer to them by
// path and SHA-256 key. Both runs share one content store, so the order matters: the first must
// fill it before the second can show cache hits without any decode, encode or write.
std::string png(std::uint8_t shade) {
  std::vector<std::uint8_t> pixels(64 * 64 * 4);
  // A row is 64 * 4 = 256 bytes, so i / 256 is the row number and the colour rises by one per row.
  // The brightest value used is 90 + 63 = 153, so no byte wraps.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : shade + i / 256);
  return platform::encodeImage({64, 64, platform::PixelLayout::rgba8, pixels.data(), 0});
}

// The line of the log that starts with the prefix, or empty.
std::string lineStarting(const std::string& log, const std::string& prefix) {
  const std::size_t at = log.find(prefix);
  if (at == std::string::npos) return "";
  // If no newline follows, the count becomes larger than what is left and substr stops at the end
  // of the log.
  return log.substr(at, log.find('\n', at) - at);
}

TEST(TextureServiceRun, BitmapsAreCachedInTheContentStoreAndServedFromItNextTime) {
  const fs::path folder = log_files_test::freshFolder();
  testsupport::ScenePackageSpec spec;
  testsupport::MaterialRecordsSpec records;
  // The checksum is taken from the same material settings that go into the package, which ties the
  // records to its faces.
  records.faceChecksum = testsupport::faceChecksumOf(testsupport::buildMaterials(spec.materials));
  records.layers.resize(spec.materials.layers + 1);
  // Different shades give different bytes and thus different keys; equal images would share a key
  // and upset the counts of two below.
  const std::string a = png(40), b = png(90);
  for (const auto& [name, bytes] : {std::pair{"maps/a.png", a}, std::pair{"maps/b.png", b}}) {
    testsupport::RecordsBitmap bitmap;
    bitmap.use = 0;     // albedo
    bitmap.format = 1;  // bc1-srgb
    bitmap.curve = 2;
    bitmap.path = name;
    bitmap.key = texsvc::sha256(bytes.data(), bytes.size());
    bitmap.maxEdge = 0;
    records.bitmaps.push_back(bitmap);
    spec.sceneFiles.emplace_back(name, bytes);
  }
  // Serialised only after the loop, once both bitmaps are in the records.
  spec.sceneFiles.emplace_back("material-records.bin", testsupport::buildMaterialRecords(records));
  const fs::path package = folder / "package";
  testsupport::scenePackageManifest(spec).writeFolder(package);

  // Each run ends once the service has settled (the script's clock bounds it at 60 s).
  const fs::path store = folder / "store";
  // Each run logs to its own folder but gets the same store.
  const auto run = [&](const std::string& name) {
    testsupport::ProgramRunOptions options;
    options.environment = {{"HALVANE_CPU_DEVICE_THREADS", "2"}, {"HALVANE_CONTENT_STORE", store.string()}};
    // Waits for the whole line, because the counters checked later come after the prefix.
    options.stopWhen = [](const std::string& out) { return testsupport::hasCompleteLine(out, "TEXSVC SETTLED ms="); };
    const testsupport::ProgramResult r = testsupport::runPlayer(
        {"--hidden", "--no-settings", "--log-dir", (folder / name).string(), "--resolution", "320x180",
         "--exit-after", "60", package.string()},
        options);
    // The run must have been ended by stopWhen rather than by its own exit.
    EXPECT_TRUE(r.stopped) << r.out << r.err;
    return r.out;
  };

  const std::string first = run("first");
  EXPECT_THAT(first, testing::HasSubstr("MATERIAL RECORDS bound layers=2 bitmaps=2 registered=2"));
  const std::string settled = lineStarting(first, "TEXSVC SETTLED ms=");
  ASSERT_FALSE(settled.empty()) << first;
  EXPECT_THAT(settled, testing::HasSubstr(" bitmaps=2 live=2 failed=0 pending=0 "));
  EXPECT_THAT(settled, testing::HasSubstr(" misses=2 decodes=2 encodes=2 writes=2 "));
  std::size_t files = 0;
  // Directories add 0, so this counts files alone: one per bitmap and nothing else left behind.
  for (const auto& entry : fs::recursive_directory_iterator(store / "textures")) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);

  const std::string second = lineStarting(run("second"), "TEXSVC SETTLED ms=");
  ASSERT_FALSE(second.empty());
  EXPECT_THAT(second, testing::HasSubstr(" live=2 "));
  EXPECT_THAT(second, testing::HasSubstr(" cache_hits=2 misses=0 decodes=0 encodes=0 writes=0 "));
}

}  // namespace

}  // namespace texture_service_run_test
