// The MP4 writer against the ffmpeg command line: 120 frames of 1280 x 720 held in memory, encoded
// by Mp4Writer, and the same frames piped as raw BGRA into ffmpeg with the same codec, preset, bit
// rate and colour settings. Both sides alternate; the counters give each side's frames per second
// and the median ratio of ours over the command line's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "paired_timing.h"
#include "platform/video.h"

// Times one encode of 120 synthetic frames through Mp4Writer against the same frames fed to an
// ffmpeg child process. The frames are built once, before the timing, and both sides read that one
// set by const reference. Each side is a function that opens its target, pushes the frames in
// order and returns only when its encoder has finished. The benchmark body takes the bit rate from
// settings equal to those the writer uses, hands both functions to bench::paired and turns the
// resulting times into frame rates.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1280, kHeight = 720;
constexpr int kFrames = 120;
// Twelve frames of 1280 x 720 x 4 bytes take about 44 MB; holding all 120 would take ten times
// that.
constexpr int kDistinct = 12;  // distinct frames, cycled (a moving gradient with a moving box)

// Fills tightly packed rows in B, G, R, A byte order, which the command line's "-pix_fmt bgra"
// relies on.
std::vector<std::vector<std::uint8_t>> makeFrames() {
  std::vector<std::vector<std::uint8_t>> frames(kDistinct, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4));
  for (int f = 0; f < kDistinct; ++f) {
    std::uint8_t* p = frames[f].data();
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x, p += 4) {
        // The box moves 40 pixels a frame: from x 100..299 in frame 0 to 540..739 in frame 11, so
        // it stays inside the picture.
        const bool box = x >= 100u + f * 40u && x < 300u + f * 40u && y >= 200 && y < 400;
        // The largest value is (1279 + 88) / 6 = 227, so the cast to a byte never wraps.
        p[0] = static_cast<std::uint8_t>((x + f * 8) / 6);
        p[1] = static_cast<std::uint8_t>(y / 3);
        p[2] = box ? 230 : static_cast<std::uint8_t>(128 + 100 * std::sin((x + y + f * 10) * 0.02));
        p[3] = 255;
      }
    }
  }
  return frames;
}

void ours(const std::vector<std::vector<std::uint8_t>>& frames, const fs::path& target) {
  platform::Mp4Settings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.quality = 1;
  platform::Mp4Writer writer = platform::Mp4Writer::open(target, settings);
  for (int i = 0; i < kFrames; ++i) writer.addFrame(frames[i % kDistinct].data(), kWidth * 4);
  writer.finish();
}

void commandLine(const std::vector<std::vector<std::uint8_t>>& frames, const fs::path& target, std::uint32_t bitrate) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra",
                                   "-s", "1280x720", "-r", "30", "-i", "-", "-vf",
                                   "scale=out_color_matrix=bt709:out_range=tv", "-c:v", "libx264", "-preset",
                                   "medium", "-profile:v", "high", "-b:v", std::to_string(bitrate), "-pix_fmt",
                                   "yuv420p", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace",
                                   "bt709", "-color_range", "tv", target.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on descriptor 0, so the child keeps its standard input while
  // O_CLOEXEC keeps the pipe's write end out of it. If the child held that end too, it would never
  // see the end of its input.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  if (rc == 0) {
    for (int i = 0; i < kFrames; ++i) {
      const std::uint8_t* data = frames[i % kDistinct].data();
      std::size_t left = frames[0].size();
      // A write may take only part of a frame's 3,686,400 bytes, so the pointer and the remainder
      // advance by what was accepted.
      while (left > 0) {
        const ssize_t n = ::write(pipeFds[1], data, left);
        if (n <= 0) break;
        data += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  }
  ::close(pipeFds[1]);
  // The write end has to be closed before this wait, because ffmpeg ends its file only at end of
  // input.
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
}

void BM_Mp4WriterAgainstCommandLine(benchmark::State& state) {
  const auto frames = makeFrames();
  const fs::path folder = fs::temp_directory_path() / "bench-mp4";
  fs::create_directories(folder);
  platform::Mp4Settings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.quality = 1;
  const std::uint32_t bitrate = settings.bitrate();
  bench::paired(
      state, "ours_ms", [&] { ours(frames, folder / "ours.mp4"); }, "ffmpeg_ms",
      [&] { commandLine(frames, folder / "cli.mp4", bitrate); }, "fps_ratio_ours_over_ffmpeg");
  // Reads the counters bench::paired leaves under the names passed above; 400 ms, for example,
  // gives 120 / 0.4 = 300 frames per second.
  state.counters["ours_fps"] = kFrames / (state.counters["ours_ms"] / 1000.0);
  state.counters["ffmpeg_fps"] = kFrames / (state.counters["ffmpeg_ms"] / 1000.0);
  fs::remove_all(folder);
}
BENCHMARK(BM_Mp4WriterAgainstCommandLine)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
