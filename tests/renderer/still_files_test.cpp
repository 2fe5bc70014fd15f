// Still image files: what a still holds (the snapshot's pixels, JPEG or PNG by the name, the panorama
// packet), how the packet is placed into JPEG and PNG files, and that no failure ever replaces a
// target with a partial file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/imaging.h"
#include "platform/text.h"
#include "renderer/renderer.h"
#include "renderer/still_files.h"
#include "support/program_run.h"

namespace still_files_test {

namespace fs = std::filesystem;

namespace {

// Wiping the folder first removes what an earlier run left behind, because the tests compare
// complete directory listings. Each caller passes its own name, so the tests do not share files.
fs::path freshFolder(const std::string& name) {
  // TMPDIR has to be set in the environment: getenv returns null otherwise, and a path cannot be
  // built from a null pointer.
  const fs::path folder = fs::path(std::getenv("TMPDIR")) / "still_files_test" / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// Lists one level of the folder, subfolders included, so a forgotten temporary file shows up in a
// comparison. The names are sorted because directory_iterator gives no fixed order.
std::vector<std::string> fileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A renderer whose output image shows smooth gradients in red and green and a blue that steps per row.
void paintGradient(Renderer& renderer) {
  // Width and height must both be at least 2, since the gradients divide by w - 1 and h - 1.
  const std::uint32_t w = renderer.outputWidth();
  const std::uint32_t h = renderer.outputHeight();
  std::vector<std::uint8_t>& rgba = renderer.outputImage();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = rgba.data() + (std::size_t{y} * w + x) * 4;
      // Multiplying before dividing keeps the integer ramp running from 0 to 255: with w = 37, x =
      // 18 gives 255 * 18 / 36 = 127 and x = 36 gives 255.
      p[0] = static_cast<std::uint8_t>(255 * x / (w - 1));
      p[1] = static_cast<std::uint8_t>(255 * y / (h - 1));
      p[2] = static_cast<std::uint8_t>(40 + y);
      p[3] = 255;
    }
  }
}

// The snapshot (blue, green, red, alpha) in the decoder's order (red, green, blue, alpha).
std::vector<std::uint8_t> snapshotAsRgba(Renderer& renderer) {
  // Only the first and third byte of each pixel trade places; green and alpha already sit where
  // the decoder puts them.
  std::vector<std::uint8_t> pixels = renderer.snapshot();
  for (std::size_t i = 0; i < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
  return pixels;
}

// The defaults describe a mono still. The eye distance is non-zero even then, which lets the mono
// case below check that the packet writes 0.000000 instead of the setting.
LightingSettings panorama(float mode, float layout = 0.0f, float eyeDistance = 0.065f) {
  LightingSettings settings;
  settings.panoramaMode = mode;
  settings.stereoLayout = layout;
  settings.stereoEyeDistance = eyeDistance;
  return settings;
}

// The attributes of the packet's description: name (with prefix) to value.
std::map<std::string, std::string> xmpAttributes(const std::string& packet) {
  // Works on the raw text, without an XML parser: names need a prefix and consist of letters only,
  // values are not unescaped, and a repeated name keeps its last value. The regex is static, so it
  // is built once and outlives the iterators that refer to it.
  std::map<std::string, std::string> found;
  static const std::regex attribute("([A-Za-z]+:[A-Za-z]+)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(packet.begin(), packet.end(), attribute); it != std::sregex_iterator(); ++it)
    found[(*it)[1]] = (*it)[2];
  return found;
}

// A plain byte search is enough because the packet is stored as uncompressed text in both file
// formats.
bool holdsXmp(const std::string& bytes) { return bytes.find("<x:xmpmeta") != std::string::npos; }

// Encoding without options yields a PNG, which the chunk offsets checked further down depend on.
// Every byte is 200, alpha included.
std::string pngFile(std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 200);
  return platform::encodeImage({width, height, platform::PixelLayout::bgra8, pixels.data(), 0});
}

std::string jpegFile(std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint8_t> pixels(std::size_t{width} * height * 3, 90);
  platform::EncodeOptions options;
  options.format = platform::ImageFormat::jpeg;
  return platform::encodeImage({width, height, platform::PixelLayout::bgr8, pixels.data(), 0}, options);
}

}  // namespace

// PNG is lossless, so its pixels must match the snapshot exactly, while JPEG gets a tolerance.
// Neither 37 nor 21 is a multiple of JPEG's 8-pixel block, so the blocks at the right and bottom
// edges are only partly filled.
TEST(StillFiles, AStillDecodesBackToTheSnapshot) {
  const fs::path folder = freshFolder("pixels");
  Renderer renderer(37, 21);
  paintGradient(renderer);
  const std::vector<std::uint8_t> expected = snapshotAsRgba(renderer);

  renderer.saveImage(folder / "still.png", true);
  const platform::DecodedImage png = platform::decodeImageFile(folder / "still.png");
  EXPECT_EQ(png.format, platform::ImageFormat::png);
  EXPECT_EQ(png.pixels, expected);

  // The mixed-case names check that the extension is matched without regard to case; the format
  // assertion below fails if either one falls back to PNG.
  for (const char* name : {"still.JPEG", "still.Jpg"}) {
    SCOPED_TRACE(name);
    renderer.saveImage(folder / name, true);
    const platform::DecodedImage jpeg = platform::decodeImageFile(folder / name);
    ASSERT_EQ(jpeg.format, platform::ImageFormat::jpeg);
    // Has to stop the test on a mismatch, because the loop below indexes both buffers with the
    // same i.
    ASSERT_EQ(jpeg.pixels.size(), expected.size());
    // Quality 0.95 on smooth gradients: every sample stays close, none of them swapped with another.
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const int d = std::abs(int{jpeg.pixels[i]} - int{expected[i]});
      total += d;
      worst = std::max(worst, d);
    }
    EXPECT_LT(total / static_cast<double>(expected.size()), 2.0);
    // A swap of red and blue cannot pass this limit: in the last column red is 255 while blue is
    // at most 40 + 20 = 60, a difference of 195 or more.
    EXPECT_LE(worst, 16);
  }
  // Also proves that no temporary file stays behind. Upper case sorts before lower case, hence
  // JPEG, Jpg, png.
  EXPECT_EQ(fileNames(folder), (std::vector<std::string>{"still.JPEG", "still.Jpg", "still.png"}));
}

TEST(StillFiles, ThePanoramaPacketDescribesTheProjectionAndStereoLayout) {
  struct Case {
    const char* what;
    LightingSettings settings;
    std::uint32_t width, height;
    std::map<std::string, std::string> expected;  // checked attributes; "" means absent
  };
  // Fractional and excessive settings are deliberate inputs: mode 4.6 gives the same projection as
  // 5, layout 2.2 counts as top-bottom, and 9 is clamped to it. A 180-degree still covers half the
  // sphere, so a width of 2048 means a full width of 4096 with the crop starting at (4096 - 2048)
  // / 2 = 1024. The stereo cases expect the GPano attributes to be absent.
  const Case cases[] = {
      {"equirectangular mono", panorama(1), 4096, 2048,
       {{"GPano:ProjectionType", "equirectangular"}, {"GPano:FullPanoWidthPixels", "4096"},
        {"GPano:FullPanoHeightPixels", "2048"}, {"GPano:CroppedAreaImageWidthPixels", "4096"},
        {"GPano:CroppedAreaLeftPixels", "0"}, {"Halvane:Projection", "equirectangular"},
        {"Halvane:StereoLayout", "mono"}, {"Halvane:EyeDistance", "0.000000"}}},
      {"180 degrees mono", panorama(4.6f), 2048, 2048,
       {{"GPano:FullPanoWidthPixels", "4096"}, {"GPano:CroppedAreaImageWidthPixels", "2048"},
        {"GPano:CroppedAreaLeftPixels", "1024"}, {"Halvane:Projection", "vr180-equirectangular"}}},
      {"equirectangular left-right", panorama(1, 1, 0.065f), 4096, 1024,
       {{"GPano:ProjectionType", ""}, {"Halvane:StereoLayout", "left-right"}, {"Halvane:EyeDistance", "0.065000"}}},
      {"180 degrees top-bottom", panorama(5, 2.2f, 0.07f), 2048, 2048,
       {{"GPano:FullPanoWidthPixels", ""}, {"Halvane:StereoLayout", "top-bottom"}}},
      {"cube strip, layout clamped", panorama(3, 9, 0.05f), 1536, 256,
       {{"GPano:ProjectionType", ""}, {"Halvane:Projection", "cube-6x1-pano2vr"},
        {"Halvane:StereoLayout", "top-bottom"}, {"Halvane:EyeOrder", "left-first"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string packet = buildPanoramaXmp(c.settings, c.width, c.height);
    const std::map<std::string, std::string> found = xmpAttributes(packet);
    for (const auto& [name, value] : c.expected) {
      if (value.empty()) {
        EXPECT_EQ(found.count(name), 0u) << name;
      } else {
        // The count is tested first because at() would throw for a missing name; "(absent)" then
        // appears in the failure message.
        EXPECT_EQ(found.count(name) ? found.at(name) : "(absent)", value) << name;
      }
    }
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The three escaped bytes are the UTF-8 byte order mark.
    EXPECT_EQ(packet.rfind("<?xpacket begin=\"\xef\xbb\xbf\"", 0), 0u);
    // The closing marker is 19 characters long, so nothing, not even a newline, may follow it.
    EXPECT_EQ(packet.substr(packet.size() - 19), "<?xpacket end=\"w\"?>");
    EXPECT_EQ(packet.find("\r"), std::string::npos);
  }
  // A perspective still, NaN included, or an empty image carries no packet.
  EXPECT_EQ(buildPanoramaXmp(panorama(0), 64, 32), "");
  EXPECT_EQ(buildPanoramaXmp(panorama(0.49f), 64, 32), "");
  EXPECT_EQ(buildPanoramaXmp(panorama(std::nanf("")), 64, 32), "");
  // One zero dimension is enough to suppress the packet, although the mode is a panorama.
  EXPECT_EQ(buildPanoramaXmp(panorama(1), 0, 32), "");
}

// The fixed offsets follow from the layout of the two formats. Both files keep their embedded
// packet after the first checks, and the later refusal checks rely on that.
TEST(StillFiles, ThePacketGoesAfterJfifOrIhdrOnceAndTheFilesStillDecode) {
  const std::string packet = buildPanoramaXmp(panorama(1), 16, 8);

  std::string jpeg = jpegFile(16, 8);
  ASSERT_EQ(jpeg.substr(2, 2), "\xff\xe0");
  ASSERT_EQ(jpeg.substr(4, 2), std::string("\x00\x10", 2));  // an APP0 segment of length 16
  ASSERT_TRUE(embedXmpPacket(jpeg, packet));
  // The start marker takes 2 bytes, the APP0 marker 2 more, and its length of 16 includes the
  // length field itself: 2 + 2 + 16 = 20, where the new APP1 segment begins.
  EXPECT_EQ(jpeg.substr(20, 2), "\xff\xe1");
  // The length is big-endian. The unsigned char casts keep bytes of 0x80 and above from becoming
  // negative where char is signed.
  const std::size_t length = (std::size_t{static_cast<unsigned char>(jpeg[22])} << 8) | static_cast<unsigned char>(jpeg[23]);
  // The 31 extra bytes are the 29-byte namespace header, with its terminating zero, and the 2
  // bytes of the length field.
  EXPECT_EQ(length, packet.size() + 31);
  EXPECT_EQ(jpeg.substr(24, 29), std::string("http://ns.adobe.com/xap/1.0/\0", 29));
  EXPECT_EQ(jpeg.substr(53, packet.size()), packet);
  EXPECT_EQ(platform::decodeImage(jpeg).width, 16u);

  std::string png = pngFile(16, 8);
  ASSERT_TRUE(embedXmpPacket(png, packet));
  // The PNG signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, CRC 4), so
  // the new chunk starts at 33. Its type follows a 4-byte length at 37, and its data starts at 41.
  EXPECT_EQ(png.substr(33 + 4, 4), "iTXt");
  EXPECT_EQ(png.substr(41, 18), std::string("XML:com.adobe.xmp\0", 18));
  // libpng checks every chunk's CRC while it decodes.
  EXPECT_EQ(platform::decodeImage(png).height, 8u);

  // A file that already carries XMP, a packet too large for a JPEG segment, and files that are not
  // JPEG or PNG are left as they are.
  for (std::string* file : {&jpeg, &png}) {
    const std::string before = *file;
    EXPECT_FALSE(embedXmpPacket(*file, packet));
    EXPECT_EQ(*file, before);
  }
  std::string plain = jpegFile(16, 8);
  // One byte too many: 65505 + 31 = 65536, while a segment's 16-bit length field ends at 65535.
  EXPECT_FALSE(embedXmpPacket(plain, std::string(65505, 'x')));
  // Comparing with a fresh encoding works because the same pixels and options produce the same
  // bytes.
  EXPECT_EQ(plain, jpegFile(16, 8));
  // A JPEG cut off after its first marker, data of another format, and a PNG signature followed by
  // zeros where the IHDR chunk belongs.
  for (std::string other : {std::string("\xff\xd8\xff\xe0"), std::string("BM and more bytes"),
                            std::string("\x89PNG\r\n\x1a\n", 8) + std::string(30, '\0')}) {
    EXPECT_FALSE(embedXmpPacket(other, packet));
  }
  std::string empty = pngFile(4, 4);
  EXPECT_FALSE(embedXmpPacket(empty, ""));
}

// The panorama packet of an equirectangular still, read back by independent readers: ExifTool reads
// the XMP (OpenImageIO 2.4 drops XMP properties written as attributes, the form of this packet), and
// OpenImageIO decodes the pixels of the file that holds the inserted chunk.
TEST(StillFiles, AnEquirectangularStillCarriesGPanoForOtherReaders) {
  const fs::path folder = freshFolder("readers");
  Renderer renderer(64, 32);
  paintGradient(renderer);
  // The noted lighting applies to the saves that follow until the next note, so the order of these
  // calls decides which packet each file gets.
  renderer.stills().noteFrameLighting(panorama(1));
  renderer.saveImage(folder / "pano.png", true);
  renderer.saveImage(folder / "pano.JPG", true);
  renderer.saveImage(folder / "pano.bmp", true);  // PNG data, but not a name that gets the packet
  renderer.stills().noteFrameLighting(panorama(0));
  renderer.saveImage(folder / "flat.png", true);
  // At mode 5 the 64 pixels are half of the full width, so the reader must report 128 for the full
  // width and 32 for the left edge.
  renderer.stills().noteFrameLighting(panorama(5));
  renderer.saveImage(folder / "half.jpeg", true);
  EXPECT_FALSE(holdsXmp(platform::readFile(folder / "pano.bmp")));

  // -T prints one tab-separated row per file with "-" for a missing tag, and -n leaves the values
  // unformatted. The rows come in the order of the file arguments, which the expected text
  // repeats.
  std::vector<std::string> args = {"-T", "-n", "-FileName", "-XMP-GPano:ProjectionType",
                                   "-XMP-GPano:FullPanoWidthPixels", "-XMP-GPano:FullPanoHeightPixels",
                                   "-XMP-GPano:CroppedAreaImageWidthPixels", "-XMP-GPano:CroppedAreaLeftPixels",
                                   "-XMP-Halvane:Projection", "-XMP-Halvane:StereoLayout"};
  for (const char* name : {"flat.png", "half.jpeg", "pano.JPG", "pano.bmp", "pano.png"})
    args.push_back((folder / name).string());
  const testsupport::ProgramResult tags = testsupport::runProgram("/usr/bin/exiftool", args);
  ASSERT_EQ(tags.exitCode, 0) << tags.err;
  EXPECT_EQ(tags.out,
            "flat.png\t-\t-\t-\t-\t-\t-\t-\n"
            "half.jpeg\tequirectangular\t128\t32\t64\t32\tvr180-equirectangular\tmono\n"
            "pano.JPG\tequirectangular\t64\t32\t64\t0\tequirectangular\tmono\n"
            "pano.bmp\t-\t-\t-\t-\t-\t-\t-\n"
            "pano.png\tequirectangular\t64\t32\t64\t0\tequirectangular\tmono\n");

  // The interpreter that scripts/setup equips with OpenImageIO.
  const std::string script =
      "import sys, OpenImageIO as oiio\n"
      "i = oiio.ImageInput.open(sys.argv[1])\n"
      "if i is None: raise SystemExit(oiio.geterror())\n"
      "s = i.spec()\n"
      "print(s.width, s.height, s.nchannels)\n"
      "print(' '.join(str(v) for v in i.read_image('uint8').flatten()))\n";
  // With -c, Python puts "-c" in argv[0], so the image path arrives as argv[1].
  const testsupport::ProgramResult read =
      testsupport::runProgram("/usr/bin/python3", {"-c", script, (folder / "pano.png").string()});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  std::string expected = "64 32 4\n";
  // The renderer's image has not been repainted since the save, so its snapshot still equals what
  // pano.png holds.
  const std::vector<std::uint8_t> pixels = snapshotAsRgba(renderer);
  for (std::size_t i = 0; i < pixels.size(); ++i) expected += (i ? " " : "") + std::to_string(pixels[i]);
  EXPECT_EQ(read.out, expected + "\n");
}

TEST(StillFiles, AFailedPacketRewriteLeavesTheStillCompleteWithoutIt) {
  const fs::path folder = freshFolder("rewrite");
  // The packet is added while the still has its temporary name; the final name is passed
  // separately, since the extension that decides about the packet is not at the end of this one.
  const fs::path written = folder / "still.png.tmp";
  const std::string original = pngFile(12, 6);
  for (const platform::FileOp op : {platform::FileOp::read, platform::FileOp::open, platform::FileOp::write,
                                    platform::FileOp::sync, platform::FileOp::rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    // The file is written before the failure is armed; in the other order this helper's own
    // operation would use it up.
    platform::writeFileAtomically(written, original);
    platform::failNext(op, ENOSPC);
    EXPECT_FALSE(embedPanoramaMetadata(written, panorama(1), 12, 6, folder / "still.png"));
    // Disarms a failure that did not fire, which would otherwise hit the read on the next line.
    platform::clearInjectedFailures();
    EXPECT_EQ(platform::readFile(written), original);
    EXPECT_EQ(fileNames(folder), std::vector<std::string>{"still.png.tmp"});
  }
  EXPECT_TRUE(embedPanoramaMetadata(written, panorama(1), 12, 6, folder / "still.png"));
  EXPECT_TRUE(holdsXmp(platform::readFile(written)));
  EXPECT_EQ(fileNames(folder), std::vector<std::string>{"still.png.tmp"});

  // In a whole save: the packet's rewrite fails, and the still replaces the old file complete, without
  // metadata.
  Renderer renderer(12, 6);
  paintGradient(renderer);
  renderer.stills().noteFrameLighting(panorama(1));
  platform::writeFileAtomically(folder / "still.png", "old");
  // The first rename in the save belongs to the packet's rewrite, so that one fails, and the later
  // rename that replaces the old still goes through.
  platform::failNext(platform::FileOp::rename, EIO);
  renderer.saveImage(folder / "still.png", true);
  const std::string still = platform::readFile(folder / "still.png");
  EXPECT_FALSE(holdsXmp(still));
  EXPECT_EQ(platform::decodeImage(still).pixels, snapshotAsRgba(renderer));
  // The .tmp file is the one from the first half of the test, not a leftover of the save.
  EXPECT_EQ(fileNames(folder), (std::vector<std::string>{"still.png", "still.png.tmp"}));
}

TEST(StillFiles, AWriteThatFailsLeavesTheOldFileIntact) {
  const fs::path folder = freshFolder("failures");
  Renderer renderer(8, 4);
  renderer.stills().noteFrameLighting(panorama(1));
  platform::writeFileAtomically(folder / "kept.png", "old");
  // Rename is not injected here, because in a panorama save the packet's rewrite would absorb the
  // failure and the save would succeed. The folder target below covers a failed replacement
  // instead.
  for (const platform::FileOp op : {platform::FileOp::open, platform::FileOp::write, platform::FileOp::sync}) {
    SCOPED_TRACE(static_cast<int>(op));
    platform::failNext(op, ENOSPC);
    EXPECT_THROW(renderer.saveImage(folder / "kept.png", true), platform::SystemError);
    platform::clearInjectedFailures();
  }
  EXPECT_EQ(platform::readFile(folder / "kept.png"), "old");

  // A target that cannot be replaced: a folder of that name, which holds a file.
  fs::create_directories(folder / "busy.png");
  // The inner file gives the test something to check afterwards: the failed replacement must leave
  // the folder's contents alone.
  platform::writeFileAtomically(folder / "busy.png" / "inside", "x");
  try {
    renderer.saveImage(folder / "busy.png", true);
    FAIL() << "saved over a folder";
  } catch (const platform::SystemError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Replace output file", 0), 0u) << e.what();
  }
  EXPECT_EQ(platform::readFile(folder / "busy.png" / "inside"), "x");

  // A target below a regular file.
  try {
    renderer.saveImage(folder / "kept.png" / "below.png", true);
    FAIL() << "saved below a file";
  } catch (const platform::SystemError& e) {
    // kept.png is a regular file used as a folder, so the save already fails on creating its
    // temporary file.
    EXPECT_EQ(e.code(), ENOTDIR);
    EXPECT_EQ(std::string(e.what()).rfind("Create output temporary file", 0), 0u) << e.what();
  }
  EXPECT_EQ(platform::readFile(folder / "kept.png"), "old");
  // Shows that every failed save above also removed its temporary file.
  EXPECT_EQ(fileNames(folder), (std::vector<std::string>{"busy.png", "kept.png"}));
}

TEST(StillFiles, TemporaryNamesAreUniqueAndCleanedUp) {
  const fs::path folder = freshFolder("names");
  platform::ManualClock clock;
  // The manual clock stands still, which makes the time part of the names repeat and leaves
  // uniqueness to the counter. The clock is a local, so it is uninstalled again before the test
  // ends.
  platform::setClockForTesting(&clock);
  {
    OutputFile first(folder / "view.png", true);
    OutputFile second(folder / "view.png", true);  // the same millisecond
    // The first group captures the time, the second the counter. The match results point into
    // nameA and nameB, so those strings must stay alive while a and b are used.
    const std::regex form("view\\.png\\." + platform::formatUInt(platform::currentProcessId()) + "-([0-9]+)-([0-9]+)\\.tmp");
    std::smatch a, b;
    const std::string nameA = first.temporaryPath().filename().string();
    const std::string nameB = second.temporaryPath().filename().string();
    ASSERT_TRUE(std::regex_match(nameA, a, form)) << nameA;
    ASSERT_TRUE(std::regex_match(nameB, b, form)) << nameB;
    EXPECT_EQ(a[1], b[1]);
    EXPECT_NE(a[2], b[2]);
    EXPECT_TRUE(fs::exists(first.temporaryPath()));
    // The constructor has already created the file; the caller fills it, and commit then moves it
    // to view.png.
    platform::writeFileAtomically(first.temporaryPath(), "new");
    first.commit();
    EXPECT_TRUE(first.committed());
    try {
      first.commit();
      FAIL();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Output already committed");
    }

    // Every one of the next 64 names taken: no temporary file can be made.
    const std::uint64_t next = std::stoull(b[2]) + 1;
    for (std::uint64_t i = 0; i < 64; ++i) {
      fs::path taken = folder / "view.png";
      // Appending with += extends the filename itself; the / operator would start a new path
      // component.
      taken += "." + platform::formatUInt(platform::currentProcessId()) + "-" + std::string(a[1]) + "-" +
               platform::formatUInt(next + i) + ".tmp";
      platform::writeFileAtomically(taken, "");
    }
    try {
      OutputFile blocked(folder / "view.png", true);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Cannot allocate a unique output temporary file");
    }
    // Removes only the blocking files. The temporary file of second is left for its destructor,
    // and the listing after the block proves that an uncommitted output deletes its own file.
    for (const std::string& name : fileNames(folder))
      if (name != "view.png" && name != second.temporaryPath().filename().string()) fs::remove(folder / name);
  }
  platform::setClockForTesting(nullptr);
  EXPECT_EQ(fileNames(folder), std::vector<std::string>{"view.png"});
  EXPECT_EQ(platform::readFile(folder / "view.png"), "new");
  try {
    // Joining an empty name leaves a path that ends in a separator, and its filename part is
    // empty.
    OutputFile unnamed(folder / "", true);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Output filename is empty");
  }
}

}  // namespace still_files_test
