#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/video.h"
#include "support/video_probe.h"

namespace video_test {

using namespace platform;
namespace fs = std::filesystem;

namespace {

fs::path tempFolder() {
  const fs::path folder = fs::temp_directory_path() / "video";
  fs::create_directories(folder);
  return folder;
}

std::vector<std::uint8_t> solidImage(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
                                     std::uint8_t r) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = 255;
  }
  return pixels;
}

Mp4Settings settingsOf(std::uint32_t width, std::uint32_t height, std::int32_t codec = 0, double fps = 30.0) {
  Mp4Settings settings;
  settings.width = width;
  settings.height = height;
  settings.codec = codec;
  settings.frameRate = fps;
  return settings;
}

std::string errorOf(const fs::path& path, const Mp4Settings& settings) {
  try {
    Mp4Writer::open(path, settings);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

void writeFrames(Mp4Writer& writer, const std::vector<std::uint8_t>& pixels, std::uint32_t width, int count) {
  for (int i = 0; i < count; ++i) writer.addFrame(pixels.data(), width * 4);
}

// The full-disk video: 91 frames of 320 x 180 noise at a high bit rate, so that each frame needs
// bytes of its own.
constexpr int kNoiseFrames = 91;
constexpr std::uint64_t kDiskRoom = 1 << 20;

// Writes the noise video to target: "frame N: <error>" for the first frame that fails, else "whole".
// `sizes` gets the size of the partial file after each frame written.
std::string writeNoiseVideo(const fs::path& target, std::vector<std::uint64_t>* sizes) {
  Mp4Settings settings = settingsOf(320, 180);
  settings.requestedBitrate = 20'000'000;
  Mp4Writer writer = Mp4Writer::open(target, settings);
  std::vector<std::uint8_t> pixels(320 * 180 * 4);
  std::uint32_t state = 12345;
  for (int frame = 0; frame < kNoiseFrames; ++frame) {
    for (std::uint8_t& byte : pixels) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(state >> 24);
    }
    try {
      writer.addFrame(pixels.data(), 320 * 4);
    } catch (const std::runtime_error& error) {
      return "frame " + std::to_string(frame) + ": " + error.what();
    }
    if (sizes) sizes->push_back(fs::file_size(writer.partialPath()));
  }
  writer.finish();
  return "whole";
}

// The writer on a disk with room for kDiskRoom bytes (a file size limit cuts the writes as a full disk
// does), in a process of its own; what it met goes to the outcome file.
[[noreturn]] void writeOnAFullDisk(const fs::path& folder) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  const rlimit open = limit;
  limit.rlim_cur = kDiskRoom;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const std::string outcome = writeNoiseVideo(folder / "clip.mp4", nullptr);
  ::setrlimit(RLIMIT_FSIZE, &open);
  std::ofstream(folder / "outcome.txt") << outcome;
  std::_Exit(0);
}

}  // namespace

TEST(Mp4Writer, SizeAndExtensionAreRefusedBeforeAnyFileIsTouched) {
  const fs::path folder = tempFolder();
  const std::string h264 = "MP4 size must be even, from 16x16 up to 4096x2304";
  const std::string hevc = "HEVC size must be even, from 16x16 up to 8192x4320";
  struct Case {
    std::uint32_t width, height;
    std::int32_t codec;
    std::string error;
  } cases[] = {
      {1922, 1081, 0, h264}, {1922, 1081, 1, hevc}, {4098, 2304, 0, h264}, {4096, 2306, 0, h264},
      {14, 16, 0, h264},     {16, 14, 1, hevc},     {8192, 4320, 0, h264}, {8194, 4320, 1, hevc},
      {8192, 4322, 1, hevc},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(folder / "size.mp4", settingsOf(c.width, c.height, c.codec)), c.error)
        << c.width << "x" << c.height << " codec " << c.codec;
  }
  EXPECT_EQ(errorOf(folder / "tour.mov", settingsOf(64, 36)), "Video output must be an .mp4 file");
  EXPECT_EQ(errorOf(folder / "tour", settingsOf(64, 36)), "Video output must be an .mp4 file");
  EXPECT_TRUE(fs::is_empty(folder));

  // The largest sizes pass the checks (and, being opened, are abandoned at once).
  EXPECT_EQ(errorOf(folder / "big.mp4", settingsOf(4096, 2304)), "");
  EXPECT_EQ(errorOf(folder / "TOUR.MP4", settingsOf(64, 36)), "");
  EXPECT_EQ(errorOf(folder / ".mp4", settingsOf(64, 36)), "");  // a name that is all extension
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(Mp4Writer, FrameRateRatiosBitRatesAndSampleTimes) {
  struct Ratio {
    double fps;
    std::uint32_t numerator, denominator;
  } ratios[] = {{30, 30, 1}, {29.97, 30000, 1001}, {23.976, 24000, 1001}, {12.5, 12500, 1000}, {59.94, 60000, 1001},
                {1, 1, 1},   {240, 240, 1}};
  for (const Ratio& r : ratios) {
    const FrameRateRatio ratio = toFrameRateRatio(r.fps);
    EXPECT_EQ(ratio.numerator, r.numerator) << r.fps;
    EXPECT_EQ(ratio.denominator, r.denominator) << r.fps;
  }
  for (double bad : {240.5, 0.5, -30.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(
        {
          try {
            toFrameRateRatio(bad);
          } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Video frame rate must be 1..240 fps");
            throw;
          }
        },
        std::runtime_error);
  }

  struct Rate {
    std::uint32_t width, height;
    double fps;
    std::int32_t quality, codec;
    std::uint32_t requested, bitrate;
  } rates[] = {
      {1920, 1080, 30, 1, 0, 0, 4'976'640},     {1920, 1080, 30, 1, 1, 0, 2'985'984},
      {7680, 4320, 30, 3, 1, 0, 160'000'000},   {16, 16, 1, 0, 0, 0, 500'000},
      {1280, 720, 30, 2, 0, 0, 4'147'200},      {1280, 720, 30, 2, 0, 1'234'567, 1'234'567},
  };
  for (const Rate& r : rates) {
    Mp4Settings settings = settingsOf(r.width, r.height, r.codec, r.fps);
    settings.quality = r.quality;
    settings.requestedBitrate = r.requested;
    EXPECT_EQ(settings.bitrate(), r.bitrate) << r.width << "x" << r.height;
  }

  const FrameRateRatio ntsc{30000, 1001};
  EXPECT_EQ(sampleTime(0, ntsc).time, 0u);
  EXPECT_EQ(sampleTime(0, ntsc).duration, 333'666u);
  EXPECT_EQ(sampleTime(1, ntsc).time, 333'666u);
  EXPECT_EQ(sampleTime(1, ntsc).duration, 333'667u);
  // Durations add up to exact frame boundaries: 30000 frames last exactly 1001 seconds.
  EXPECT_EQ(sampleTime(29'999, ntsc).time + sampleTime(29'999, ntsc).duration, 10'010'000'000u);
}

TEST(Mp4Writer, ConversionGivesLimitedRangeBt709) {
  struct Case {
    std::uint8_t b, g, r;
    int y, u, v;
  } cases[] = {
      {128, 128, 128, 126, 128, 128}, {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},
      {0, 0, 255, 63, 102, 240},      {255, 0, 0, 32, 240, 118},      {0, 255, 0, 173, 42, 26},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> pixels = solidImage(4, 2, c.b, c.g, c.r);
    std::vector<std::uint8_t> nv12(4 * 2 * 3 / 2);
    bgraToNv12(pixels.data(), 16, 4, 2, nv12.data());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(nv12[i], c.y) << int(c.b) << "," << int(c.g) << "," << int(c.r);
    EXPECT_EQ(nv12[8], c.u);
    EXPECT_EQ(nv12[9], c.v);
    EXPECT_EQ(nv12[10], c.u);
    EXPECT_EQ(nv12[11], c.v);
  }
}

TEST(Mp4Writer, H264FileDecodesWithItsSizeRateDurationAndTags) {
  const fs::path target = tempFolder() / "tour.mp4";
  const std::vector<std::uint8_t> pixels = solidImage(1280, 720, 40, 90, 200);
  Mp4Writer writer = Mp4Writer::open(target, settingsOf(1280, 720));
  EXPECT_EQ(writer.partialPath(), target.parent_path() / "tour.partial.mp4");
  writeFrames(writer, pixels, 1280, 31);
  EXPECT_TRUE(fs::exists(writer.partialPath()));
  EXPECT_FALSE(fs::exists(target));
  writer.finish();
  writer.finish();  // harmless
  EXPECT_FALSE(fs::exists(target.parent_path() / "tour.partial.mp4"));
  EXPECT_THROW(writer.addFrame(pixels.data(), 1280 * 4), std::runtime_error);

  auto keys = testsupport::probeVideo(target);
  EXPECT_EQ(keys["codec_name"], "h264");
  EXPECT_EQ(keys["profile"], "High");
  EXPECT_EQ(keys["width"], "1280");
  EXPECT_EQ(keys["height"], "720");
  EXPECT_EQ(keys["nb_read_frames"], "31");
  EXPECT_EQ(keys["r_frame_rate"], "30/1");
  EXPECT_NEAR(std::atof(keys["duration"].c_str()), 31.0 / 30.0, 0.002);
  EXPECT_EQ(keys["color_primaries"], "bt709");
  EXPECT_EQ(keys["color_transfer"], "bt709");
  EXPECT_EQ(keys["color_space"], "bt709");
  EXPECT_EQ(keys["color_range"], "tv");
}

TEST(Mp4Writer, NtscRateAndHevcFiles) {
  const fs::path folder = tempFolder();
  {
    Mp4Writer writer = Mp4Writer::open(folder / "ntsc.mp4", settingsOf(64, 36, 0, 29.97));
    writeFrames(writer, solidImage(64, 36, 0, 0, 0), 64, 5);
    writer.finish();
  }
  auto ntsc = testsupport::probeVideo(folder / "ntsc.mp4");
  EXPECT_EQ(ntsc["r_frame_rate"], "30000/1001");
  EXPECT_NEAR(std::atof(ntsc["duration"].c_str()), 5 * 1001.0 / 30000.0, 0.002);

  {
    Mp4Writer writer = Mp4Writer::open(folder / "hevc.mp4", settingsOf(320, 180, 1));
    writeFrames(writer, solidImage(320, 180, 200, 100, 50), 320, 4);
    writer.finish();
  }
  auto hevc = testsupport::probeVideo(folder / "hevc.mp4");
  EXPECT_EQ(hevc["codec_name"], "hevc");
  EXPECT_EQ(hevc["profile"], "Main");
  EXPECT_EQ(hevc["width"], "320");
  EXPECT_EQ(hevc["height"], "180");
  EXPECT_EQ(hevc["nb_read_frames"], "4");
  EXPECT_EQ(hevc["color_range"], "tv");
  EXPECT_EQ(hevc["color_space"], "bt709");
}

TEST(Mp4Writer, ColourBarsDecodeBackWithinSixLevels) {
  const std::uint8_t bars[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16}, {16, 235, 16},
                                   {235, 16, 235},  {16, 16, 235},  {235, 16, 16},  {40, 40, 40}};
  const std::uint32_t width = 128, height = 64;
  std::vector<std::uint8_t> pixels(width * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* bar = bars[x / 16];
      std::uint8_t* p = &pixels[(y * width + x) * 4];
      p[0] = bar[0];
      p[1] = bar[1];
      p[2] = bar[2];
      p[3] = 255;
    }
  }
  for (std::int32_t codec : {0, 1}) {
    const fs::path target = tempFolder() / (codec == 1 ? "bars-hevc.mp4" : "bars.mp4");
    Mp4Settings settings = settingsOf(width, height, codec);
    settings.requestedBitrate = 2'000'000;
    Mp4Writer writer = Mp4Writer::open(target, settings);
    writeFrames(writer, pixels, width, 3);
    writer.finish();
    const std::vector<std::uint8_t> decoded = testsupport::decodeVideoBgra(target);
    ASSERT_EQ(decoded.size(), std::size_t{3} * width * height * 4) << codec;
    for (std::uint32_t bar = 0; bar < 8; ++bar) {
      const std::size_t at = (std::size_t{height / 2} * width + bar * 16 + 8) * 4;
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(decoded[at + c], bars[bar][c], 6) << "codec " << codec << " bar " << bar << " channel " << c;
      }
    }
  }
}

TEST(Mp4Writer, FailuresLeaveNoFile) {
  const fs::path folder = tempFolder() / "failures";
  fs::create_directories(folder);
  {
    Mp4Writer writer = Mp4Writer::open(folder / "empty.mp4", settingsOf(64, 36));
    try {
      writer.finish();
      ADD_FAILURE() << "finished without frames";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Video has no frames");
    }
  }
  {
    Mp4Writer writer = Mp4Writer::open(folder / "midway.mp4", settingsOf(64, 36));
    writeFrames(writer, solidImage(64, 36, 1, 2, 3), 64, 3);
    EXPECT_EQ(writer.framesWritten(), 3u);
  }
  EXPECT_TRUE(fs::is_empty(folder));

  // A folder below a regular file cannot hold the file, nor can a missing folder: the file step's
  // text, with the path-not-found HRESULT; a name too long for the file system gets its own.
  std::ofstream(folder / "plain") << "x";
  EXPECT_EQ(errorOf(folder / "plain" / "out.mp4", settingsOf(64, 36)),
            "MFCreateSinkWriterFromURL failed (HRESULT 0x80070003)");
  EXPECT_EQ(errorOf(folder / "missing" / "out.mp4", settingsOf(64, 36)),
            "MFCreateSinkWriterFromURL failed (HRESULT 0x80070003)");
  EXPECT_EQ(errorOf(folder / (std::string(300, 'n') + ".mp4"), settingsOf(64, 36)),
            "MFCreateSinkWriterFromURL failed (HRESULT 0x800700CE)");

  // A name that looks like another protocol is only ever a local file.
  const fs::path odd = folder / "http:" / "x,y;z|$(id).mp4";
  fs::create_directories(odd.parent_path());
  Mp4Writer writer = Mp4Writer::open(odd, settingsOf(64, 36));
  writeFrames(writer, solidImage(64, 36, 1, 2, 3), 64, 1);
  writer.finish();
  EXPECT_TRUE(fs::is_regular_file(odd));

  // A folder in the video's place is refused at the start, before any frame is rendered, and stays.
  const fs::path taken = folder / "taken.mp4";
  fs::create_directories(taken);
  EXPECT_EQ(errorOf(taken, settingsOf(64, 36)), "MFCreateSinkWriterFromURL failed (HRESULT 0x80070005)");
  EXPECT_TRUE(fs::is_directory(taken));
  EXPECT_FALSE(fs::exists(folder / "taken.partial.mp4"));

  // A folder that takes the place only while the video is written is not deleted to make room: the
  // move fails, the folder stays and the finished video is kept under its partial name.
  const fs::path late = folder / "late.mp4";
  Mp4Writer blocked = Mp4Writer::open(late, settingsOf(64, 36));
  writeFrames(blocked, solidImage(64, 36, 1, 2, 3), 64, 1);
  fs::create_directories(late);
  try {
    blocked.finish();
    ADD_FAILURE() << "moved over a folder";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Cannot move the finished video into place");
  }
  EXPECT_TRUE(fs::is_directory(late));
  EXPECT_TRUE(fs::is_regular_file(folder / "late.partial.mp4"));
}

// A disk that fills up during the video fails the first frame whose bytes do not fit (as a video of
// the same frames on a disk with room shows), not the finish; the abandoned file is removed.
TEST(Mp4Writer, AFullDiskFailsTheFirstFrameThatDoesNotFit) {
  const fs::path folder = tempFolder() / "full-disk";
  fs::create_directories(folder);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(writeOnAFullDisk(folder), ::testing::ExitedWithCode(0), "");

  std::vector<std::uint64_t> sizes;
  ASSERT_EQ(writeNoiseVideo(folder / "room.mp4", &sizes), "whole");
  const auto first = std::find_if(sizes.begin(), sizes.end(), [](std::uint64_t size) { return size > kDiskRoom; });
  ASSERT_NE(first, sizes.end()) << "the video must not fit in the room";
  std::ifstream in(folder / "outcome.txt");
  const std::string outcome((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(outcome, "frame " + std::to_string(first - sizes.begin()) + ": WriteSample failed (HRESULT 0x800700DF)");
  EXPECT_FALSE(fs::exists(folder / "clip.mp4"));
  EXPECT_FALSE(fs::exists(folder / "clip.partial.mp4"));
  fs::remove_all(folder);
}

// Two exports to one target at once (two players, or a window and a hidden run): the second finds the
// partial file in use and fails at its start, and the first one's video is whole. A partial file that
// a crashed export left is no writer's, and the next export replaces it.
TEST(Mp4Writer, ASecondWriterOfOneTargetLeavesTheFirstOnesFileAlone) {
  const fs::path folder = tempFolder() / "shared";
  fs::create_directories(folder);
  const fs::path target = folder / "clip.mp4";
  const std::vector<std::uint8_t> pixels = solidImage(64, 36, 1, 2, 3);
  {
    Mp4Writer first = Mp4Writer::open(target, settingsOf(64, 36));
    writeFrames(first, pixels, 64, 5);
    EXPECT_EQ(errorOf(target, settingsOf(64, 36)), "MFCreateSinkWriterFromURL failed (HRESULT 0x80070020)");
    writeFrames(first, pixels, 64, 5);
    first.finish();
  }
  EXPECT_FALSE(fs::exists(folder / "clip.partial.mp4"));
  EXPECT_EQ(testsupport::probeVideo(target)["nb_read_frames"], "10");

  std::ofstream(folder / "clip.partial.mp4") << "left by a crash";
  Mp4Writer next = Mp4Writer::open(target, settingsOf(64, 36));
  writeFrames(next, pixels, 64, 3);
  next.finish();
  EXPECT_EQ(testsupport::probeVideo(target)["nb_read_frames"], "3");
  fs::remove_all(folder);
}

}  // namespace video_test
