#pragma once

// Writing H.264 or HEVC video into an MP4 file, one 8-bit BGRA frame at a time. The writer converts
// each frame to 4:2:0 itself (BT.709 coefficients, limited 16..235 range, tagged so), encodes it with
// libx264 (High) or libx265 (Main) at an average bit rate, and writes "<name>.partial.mp4" beside the
// target, which is moved into place only when the file is complete. Failures are runtime errors with
// full texts; the writer never logs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform {

struct Mp4Settings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double frameRate = 30.0;          // frames per second, 1..240
  std::int32_t quality = 2;         // 0..3, picks the bit rate when requestedBitrate is 0
  std::uint32_t requestedBitrate = 0;  // bits per second; 0: derived from quality
  std::int32_t codec = 0;           // 1: HEVC; any other value: H.264

  // The bit rate used: the requested one, else width x height x frame rate x the quality's factor
  // (0.6 of it for HEVC), clamped to 500,000..160,000,000.
  std::uint32_t bitrate() const;
};

struct FrameRateRatio {
  std::uint32_t numerator = 30;
  std::uint32_t denominator = 1;
};

// The exact ratio of a frame rate (29.97 gives 30000/1001); "Video frame rate must be 1..240 fps".
FrameRateRatio toFrameRateRatio(double fps);

// Start and length of frame n in 100-ns units at the ratio, each truncated, so lengths add up to
// exact frame boundaries.
struct SampleTime {
  std::uint64_t time = 0;
  std::uint64_t duration = 0;
};
SampleTime sampleTime(std::uint64_t frame, FrameRateRatio ratio);

// BGRA (alpha ignored) to NV12: a Y plane of width x height bytes, then interleaved U, V of width x
// height / 2 bytes. Width and height are even; rows are split over threads.
void bgraToNv12(const std::uint8_t* pixels, std::size_t stride, std::uint32_t width, std::uint32_t height,
                std::uint8_t* nv12);

class Mp4Writer {
 public:
  // Checks size, encoder and extension before touching any file, then opens the partial file.
  static Mp4Writer open(const std::filesystem::path& path, const Mp4Settings& settings);

  Mp4Writer();
  Mp4Writer(Mp4Writer&& other) noexcept;
  Mp4Writer& operator=(Mp4Writer&& other) noexcept;
  // An unfinished file is abandoned: its partial file is deleted.
  ~Mp4Writer();

  // One frame of exactly the writer's size; a failure leaves the frame uncounted.
  void addFrame(const std::uint8_t* pixels, std::size_t stride);
  // Finishes the file and moves it onto the target; a second call does nothing.
  void finish();

  std::uint64_t framesWritten() const;
  std::filesystem::path finalPath() const;
  std::filesystem::path partialPath() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
