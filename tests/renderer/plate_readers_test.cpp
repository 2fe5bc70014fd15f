// The plate readers: Radiance HDR and PFM on bytes written here, the imaging component's formats,
// the choice of reader by extension, and the EXR conversion through the Python converter (a real
// EXR written with OpenImageIO, converters that fail or hang, and the cache of converted files).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/imaging.h"
#include "renderer/plate_image.h"
#include "support/byte_writer.h"

namespace plate_readers_test {

namespace fs = std::filesystem;
using testsupport::ByteWriter;

namespace {

fs::path scratch() {
  const fs::path folder = fs::temp_directory_path() / "plates";
  fs::create_directories(folder);
  return folder;
}

fs::path writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

std::string hdrHeader(const std::string& resolution = "-Y 1 +X 1") {
  return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=1.0\n\n" + resolution + "\n";
}

// A PFM file: the rows given top to bottom are stored bottom to top.
std::string pfm(const std::string& type, int width, int height, const std::string& scale,
                const std::vector<float>& topDownSamples) {
  ByteWriter w;
  w.bytes(type + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + scale + "\n");
  const std::size_t rowSamples = topDownSamples.size() / static_cast<std::size_t>(height);
  for (int row = height - 1; row >= 0; --row) {
    for (std::size_t i = 0; i < rowSamples; ++i) w.f32(topDownSamples[static_cast<std::size_t>(row) * rowSamples + i]);
  }
  return w.str();
}

void expectPixel(const PlateImage& image, int x, int y, float r, float g, float b, float a) {
  const float* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  EXPECT_FLOAT_EQ(p[0], r) << "at " << x << "," << y;
  EXPECT_FLOAT_EQ(p[1], g) << "at " << x << "," << y;
  EXPECT_FLOAT_EQ(p[2], b) << "at " << x << "," << y;
  EXPECT_FLOAT_EQ(p[3], a) << "at " << x << "," << y;
}

}  // namespace

TEST(RadianceHdr, RefusesEveryMalformedHeaderAndBodyWithItsMessage) {
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"P6\n1 1\n255\n", "Not a Radiance HDR file: x.hdr"},
      {"#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n", "Radiance HDR format is not 32-bit_rle_rgbe: x.hdr"},
      {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", "Radiance HDR has no resolution line"},
      {"#?RADIANCE\n\n", "Radiance HDR has no resolution line"},
      {hdrHeader("+Y 512 +X 1024"), "Radiance HDR orientation must be -Y h +X w"},
      {hdrHeader("-Y 2 -X 2"), "Radiance HDR orientation must be -Y h +X w"},
      {hdrHeader("-Y 2 +X"), "Radiance HDR orientation must be -Y h +X w"},
      {hdrHeader("-Y 0 +X 4"), "Background plate must be 1..16384 pixels per side"},
      {hdrHeader("-Y 1 +X 16385"), "Background plate must be 1..16384 pixels per side"},
      {hdrHeader("-Y 1 +X 99999999999999999999"), "Background plate must be 1..16384 pixels per side"},
      {hdrHeader("-Y 2 +X 1") + std::string("\x01\x02\x03\x80", 4), "Radiance HDR is truncated"},
      // A header for 16384 x 16384 before a few bytes: refused without taking memory for the pixels.
      {hdrHeader("-Y 16384 +X 16384") + std::string("\x02\x02\x40\x00\xff\x01", 6), "Radiance HDR is truncated"},
      // Run-length lines: a zero count, a literal packet and a run that pass the end of the line.
      {hdrHeader("-Y 1 +X 8") + std::string("\x02\x02\x00\x08\x00", 5), "Radiance HDR RLE overrun"},
      {hdrHeader("-Y 1 +X 8") + std::string("\x02\x02\x00\x08\x09", 5) + std::string(9, '\x01'),
       "Radiance HDR RLE overrun"},
      {hdrHeader("-Y 1 +X 8") + std::string("\x02\x02\x00\x08\x87\x01\x82\x01", 8), "Radiance HDR RLE overrun"},
      {hdrHeader("-Y 1 +X 8") + std::string("\x02\x02\x00\x08\x88\x01", 6), "Radiance HDR is truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf([&] { readRadianceHdr(c.bytes, "x.hdr"); }), c.message) << c.bytes;
}

TEST(RadianceHdr, DecodesPlainAndRunLengthScanlines) {
  // Plain: (128, 64, 32, 129) is 1, 0.5, 0.25; exponent 0 is black whatever the mantissas.
  const std::string plain = hdrHeader("-Y 2 +X 1") + std::string("\x80\x40\x20\x81\xff\xff\xff\x00", 8);
  const PlateImage a = readRadianceHdr(plain, "a.hdr");
  ASSERT_EQ(a.width, 1);
  ASSERT_EQ(a.height, 2);
  expectPixel(a, 0, 0, 1.0f, 0.5f, 0.25f, 1.0f);
  expectPixel(a, 0, 1, 0.0f, 0.0f, 0.0f, 1.0f);

  // Width 7 is below the run-length range: a line starting 2, 2, 0, 7 is seven plain pixels.
  ByteWriter narrow;
  narrow.bytes(hdrHeader("-Y 1 +X 7")).bytes(std::string("\x02\x02\x00\x07", 4));
  for (int i = 0; i < 6; ++i) narrow.bytes(std::string("\x80\x80\x80\x82", 4));
  const PlateImage b = readRadianceHdr(narrow.str(), "b.hdr");
  expectPixel(b, 0, 0, std::ldexp(2.0f, 7 - 136), std::ldexp(2.0f, 7 - 136), 0.0f, 1.0f);
  expectPixel(b, 6, 0, 2.0f, 2.0f, 2.0f, 1.0f);

  // Width 8 run-length: red is a run of 8 x 128, green literals 0..7 scaled, blue and exponent runs.
  ByteWriter encoded;
  encoded.bytes(hdrHeader("-Y 1 +X 8")).bytes(std::string("\x02\x02\x00\x08", 4));
  encoded.u8(128 + 8).u8(128);
  encoded.u8(8);
  for (int i = 0; i < 8; ++i) encoded.u8(static_cast<std::uint8_t>(16 * i));
  encoded.u8(128 + 3).u8(0).u8(128 + 5).u8(64);
  encoded.u8(128 + 8).u8(129);
  const PlateImage c = readRadianceHdr(encoded.str(), "c.hdr");
  for (int x = 0; x < 8; ++x) {
    expectPixel(c, x, 0, 1.0f, static_cast<float>(16 * x) / 128.0f, x < 3 ? 0.0f : 0.5f, 1.0f);
  }
}

TEST(Pfm, ReadsLittleEndianColourAndGreyBottomUpAndRefusesTheRest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Two rows top to bottom: the first row of the result is the last row of the file.
  const PlateImage colour = readPfm(pfm("PF", 2, 2, "-1.0", {1, 2, 3, 4, 5, 6, 0.5f, nan, -1, inf, -inf, 7}), "c.pfm");
  ASSERT_EQ(colour.width, 2);
  ASSERT_EQ(colour.height, 2);
  expectPixel(colour, 0, 0, 1, 2, 3, 1);
  expectPixel(colour, 1, 0, 4, 5, 6, 1);
  expectPixel(colour, 0, 1, 0.5f, 0, 0, 1);
  expectPixel(colour, 1, 1, 0, 0, 7, 1);

  const PlateImage grey = readPfm(pfm("Pf", 2, 2, "-1.0", {0.25f, 0.5f, 0.75f, nan}), "g.pfm");
  expectPixel(grey, 0, 0, 0.25f, 0.25f, 0.25f, 1);
  expectPixel(grey, 1, 0, 0.5f, 0.5f, 0.5f, 1);
  expectPixel(grey, 0, 1, 0.75f, 0.75f, 0.75f, 1);
  expectPixel(grey, 1, 1, 0, 0, 0, 1);

  const std::string refused = "Unsupported PFM (little-endian PF / Pf only): x.pfm";
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {pfm("PF", 1, 1, "1.0", {1, 1, 1}), refused},  // big-endian
      {pfm("PF", 1, 1, "0", {1, 1, 1}), refused},
      {pfm("PX", 1, 1, "-1.0", {1, 1, 1}), refused},
      {pfm("PF", 0, 1, "-1.0", {}), refused},
      {pfm("Pf", 16385, 1, "-1.0", {}), refused},
      {"PF\n1 x\n-1.0\n", refused},
      {"PF\n1 1\n", refused},
      {pfm("PF", 2, 2, "-1.0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}).substr(0, 47), "PFM is truncated: x.pfm"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf([&] { readPfm(c.bytes, "x.pfm"); }), c.message) << c.bytes;
}

TEST(LoadBackgroundPlate, PicksTheReaderByExtensionInAnyLetterCase) {
  const fs::path folder = scratch();
  // Radiance bytes under an upper-case extension, and the same bytes as .pfm (refused by the PFM reader).
  const std::string hdr = hdrHeader() + std::string("\x80\x40\x20\x81", 4);
  expectPixel(loadBackgroundPlate(writeFile(folder / "plate.HDR", hdr)), 0, 0, 1.0f, 0.5f, 0.25f, 1.0f);
  EXPECT_EQ(messageOf([&] { loadBackgroundPlate(writeFile(folder / "plate.Pfm", hdr)); }),
            "Unsupported PFM (little-endian PF / Pf only): plate.Pfm");
  // A PNG under a .tif name goes to the imaging component, which tells the container by its bytes.
  const std::uint8_t rgba[] = {255, 128, 0, 128};
  platform::ImageView view{1, 1, platform::PixelLayout::rgba8, rgba, 0};
  const PlateImage image = loadBackgroundPlate(writeFile(folder / "plate.tif", platform::encodeImage(view)));
  expectPixel(image, 0, 0, 1.0f, std::pow((128 / 255.0f + 0.055f) / 1.055f, 2.4f), 0.0f, 128 / 255.0f);

  const fs::path missing = folder / "missing.hdr";
  for (const fs::path& path : {missing, fs::path(), folder}) {
    EXPECT_EQ(messageOf([&] { loadBackgroundPlate(path); }), "Background plate not found: " + path.string());
  }
  EXPECT_EQ(messageOf([&] { loadBackgroundPlate(writeFile(folder / "junk.tif", "not an image")); }),
            "Background plate decode failed: junk.tif");
}

TEST(LoadBackgroundPlate, RefusesAnImageWiderThan16384Pixels) {
  std::vector<std::uint8_t> row(20000 * 4, 200);
  platform::ImageView view{20000, 1, platform::PixelLayout::rgba8, row.data(), 0};
  const fs::path path = writeFile(scratch() / "wide.png", platform::encodeImage(view));
  EXPECT_EQ(messageOf([&] { loadBackgroundPlate(path); }), "Background plate must be 1..16384 pixels per side");
}

// --- EXR --------------------------------------------------------------------------------------------

namespace {

class ExrPlate : public ::testing::Test {
 protected:
  void SetUp() override {
    cacheRoot = scratch() / "cache";
    platform::setEnvironment("HALVANE_CACHE_DIR", cacheRoot.string());
    // The interpreter that scripts/setup equips with numpy and OpenImageIO, ahead of any other.
    platform::setEnvironment("PATH", "/usr/bin:/bin");
    saved = exrConverterSettings();
    exrConverterSettings().baseFolder = fs::path(HALVANE_BINARY_DIR) / "bin";
  }
  void TearDown() override { exrConverterSettings() = saved; }

  fs::path backplates() const { return cacheRoot / "backplates"; }

  std::vector<std::string> cacheEntries() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(backplates(), error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A folder holding a converter module with the given body of read_exr_linear(path).
  fs::path fakeConverter(const std::string& body) {
    const fs::path folder = scratch() / "fake";
    fs::create_directories(folder);
    writeFile(folder / "texture_cache.py", "import sys, time\ndef read_exr_linear(path):\n" + body);
    return folder;
  }

  // A 3 x 2 RGB EXR written with OpenImageIO: pixel (x, y) is (x + 1, y + 1, 0.5), one of them 1e6.
  fs::path writeExr(const std::string& name) {
    const fs::path path = scratch() / name;
    const std::string script =
        "import sys, numpy as np, OpenImageIO as oiio\n"
        "a = np.zeros((2, 3, 3), dtype=np.float32)\n"
        "for y in range(2):\n"
        "  for x in range(3):\n"
        "    a[y, x] = (x + 1, y + 1, 0.5)\n"
        "a[1, 2, 0] = 1e6\n"
        "o = oiio.ImageOutput.create(sys.argv[1])\n"
        "o.open(sys.argv[1], oiio.ImageSpec(3, 2, 3, oiio.FLOAT))\n"
        "o.write_image(a)\n"
        "o.close()\n";
    const auto python = platform::findProgram("python3");
    EXPECT_TRUE(python.has_value());
    const platform::ChildOutcome outcome =
        platform::runChildProcess({python->string(), "-c", script, path.string()}, std::chrono::seconds(60));
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0);
    return path;
  }

  fs::path cacheRoot;
  ExrConverterSettings saved;
};

}  // namespace

TEST_F(ExrPlate, ConvertsOnceIntoTheCacheAndAgainAfterTheFileChanges) {
  const fs::path exr = writeExr("sky.exr");
  const PlateImage image = loadBackgroundPlate(exr);
  ASSERT_EQ(image.width, 3);
  ASSERT_EQ(image.height, 2);
  expectPixel(image, 0, 0, 1, 1, 0.5f, 1);
  expectPixel(image, 2, 0, 3, 1, 0.5f, 1);
  expectPixel(image, 2, 1, 1e6f, 2, 0.5f, 1);
  const std::string first = exrCacheFileName(exr);
  EXPECT_TRUE(std::regex_match(first, std::regex("plate-[0-9a-f]{16}\\.pfm")));
  EXPECT_EQ(cacheEntries(), std::vector<std::string>{first});

  // The next load reads the cached file, not the EXR: a changed cache file shows.
  writeFile(backplates() / first, pfm("Pf", 1, 1, "-1.0", {0.125f}));
  expectPixel(loadBackgroundPlate(exr), 0, 0, 0.125f, 0.125f, 0.125f, 1);

  // A new modification time gives a new cache file and a new conversion; the old file stays.
  ASSERT_EQ(platform::setLastWriteFileTime(exr, *platform::lastWriteFileTime(exr) + 10'000'000), 0);
  const std::string second = exrCacheFileName(exr);
  EXPECT_NE(second, first);
  EXPECT_EQ(loadBackgroundPlate(exr).width, 3);
  EXPECT_EQ(cacheEntries().size(), 2u);
}

TEST_F(ExrPlate, NeverImportsModulesFromTheCurrentFolder) {
  const fs::path exr = writeExr("room.exr");
  const fs::path trap = scratch() / "trap";
  fs::create_directories(trap);
  writeFile(trap / "numpy.py", "raise SystemExit(7)\n");
  writeFile(trap / "OpenImageIO.py", "raise SystemExit(7)\n");
  const fs::path previous = fs::current_path();
  fs::current_path(trap);
  platform::setEnvironment("PYTHONPATH", trap.string());
  const std::string message = messageOf([&] { loadBackgroundPlate(exr); });
  fs::current_path(previous);
  EXPECT_EQ(message, "(no error)");
}

TEST_F(ExrPlate, AFailingConverterLeavesNothingAndRunsAgainOnTheNextLoad) {
  const fs::path runs = scratch() / "runs";
  exrConverterSettings().baseFolder =
      fakeConverter("  open(sys.argv[3], 'wb').write(b'PF\\n')\n  open(" + std::string("'") + runs.string() +
                    "', 'a').write('x')\n  raise IOError('broken')\n");
  const fs::path exr = writeFile(scratch() / "broken.exr", "not an exr");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(messageOf([&] { loadBackgroundPlate(exr); }),
              "EXR background plate could not be read (OpenEXR): broken.exr");
    EXPECT_TRUE(cacheEntries().empty());
    EXPECT_EQ(platform::readFile(runs).size(), static_cast<std::size_t>(attempt));
  }
}

TEST_F(ExrPlate, AHungConverterIsKilledAtTheTimeLimitAndLeavesNoPartFile) {
  // A bundled runtime whose interpreter starts at once, writes the part file (its last argument),
  // leaves a mark and then hangs.
  const fs::path base = scratch() / "bundled";
  const fs::path started = scratch() / "started";
  fs::create_directories(base / "runtime" / "python" / "bin");
  fs::create_directories(base / "app" / "texconv");
  writeFile(base / "app" / "texconv" / "texture_cache.py", "");
  const fs::path interpreter = writeFile(base / "runtime" / "python" / "bin" / "python3",
                                         "#!/bin/sh\nfor last; do :; done\nprintf 'PF\\n' > \"$last\"\n: > '" +
                                             started.string() + "'\nexec sleep 600\n");
  fs::permissions(interpreter, fs::perms::owner_all);
  exrConverterSettings().baseFolder = base;
  exrConverterSettings().timeLimit = std::chrono::milliseconds(2000);
  const fs::path exr = writeFile(scratch() / "slow.exr", "whatever");
  EXPECT_EQ(messageOf([&] { loadBackgroundPlate(exr); }), "EXR background plate could not be read (OpenEXR): slow.exr");
  EXPECT_TRUE(fs::exists(started));  // it was running, with its part file written, when it was killed
  EXPECT_TRUE(cacheEntries().empty());
}

TEST_F(ExrPlate, WithoutAConverterModuleTheReaderSaysWhatIsMissing) {
  exrConverterSettings().baseFolder = scratch() / "empty";
  fs::create_directories(exrConverterSettings().baseFolder);
  const fs::path exr = writeFile(scratch() / "a.exr", "x");
  EXPECT_EQ(messageOf([&] { loadBackgroundPlate(exr); }),
            "EXR background plates need the bundled Python runtime (OpenEXR)");
}

}  // namespace plate_readers_test
