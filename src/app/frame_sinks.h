#pragma once

// Consumers of drawn frames: the per-frame work hands every drawn frame of a shown scene, from the
// scene's second drawn frame on, to each sink in turn. The player's one sink writes every n-th frame
// as a PNG file ("frame-000030.png") for automated captures.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class Renderer;

namespace player {

// What the main loop knows of one drawn frame.
struct FrameInfo {
  std::uint64_t index = 0;  // drawn frame of the open scene: 1 for its second drawn frame
  double elapsed = 0.0;     // seconds of the open scene
  std::uint32_t width = 0;  // render size
  std::uint32_t height = 0;
  std::uint32_t samples = 0;  // accumulated samples of the current image
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // The sink's static name ("png-sequence").
  virtual const char* name() const = 0;
  // Takes one drawn frame; throws when its output fails.
  virtual void onFrame(Renderer& renderer, const FrameInfo& frame) = 0;
  // Files this sink has written so far.
  virtual std::uint64_t filesWritten() const { return 0; }

  // Failed calls of onFrame, as counted by deliverFrame.
  std::uint64_t failures() const { return failures_; }
  void countFailure() { ++failures_; }

 private:
  std::uint64_t failures_ = 0;
};

using FrameSinkList = std::vector<std::unique_ptr<FrameSink>>;

// Writes the frames whose index is a multiple of the interval as "frame-%06llu.png" into the folder,
// replacing files of the same name.
class PngSequenceSink : public FrameSink {
 public:
  // The folder is taken as it is (already absolute); an interval of 0 becomes 1.
  PngSequenceSink(std::filesystem::path folder, std::uint32_t every);

  const char* name() const override { return "png-sequence"; }
  void onFrame(Renderer& renderer, const FrameInfo& frame) override;
  std::uint64_t filesWritten() const override { return written_; }

  const std::filesystem::path& folder() const { return folder_; }
  std::uint32_t every() const { return every_; }

  // "frame-000030.png" for index 30; an index of a million or more gets more digits.
  static std::string fileName(std::uint64_t index);

 private:
  std::filesystem::path folder_;
  std::uint32_t every_ = 1;
  std::uint64_t written_ = 0;
};

// The sink of --capture-frames: the folder made absolute (std::filesystem::filesystem_error for
// "absolute"), the sink, then the folder created with its parents (filesystem_error for
// "create_directories"). The caller appends it to the application's sinks.
std::unique_ptr<PngSequenceSink> makePngSequenceSink(const std::filesystem::path& folder, std::uint32_t every);

// Hands the frame to every sink in list order. A sink that throws is counted and logged as
// "PLAYER frame sink <name> failed: <message>"; the next sink is still called.
void deliverFrame(const FrameSinkList& sinks, Renderer& renderer, const FrameInfo& frame);

// The exit code at the end of an automated run: a run whose sinks wrote no file but failed at least
// once ends with 1 instead of 0; any other run keeps its code.
std::int32_t exitCodeAfterFrameSinks(const FrameSinkList& sinks, std::int32_t exitCode);

}  // namespace player
