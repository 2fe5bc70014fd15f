#pragma once

// Consumers of drawn frames, called by the frame loop after every drawn frame but the first of a
// scene, and the PNG frame sequence of --capture-frames.

#include <cstdint>
#include <filesystem>

class Renderer;

namespace player {

struct FrameInfo {
  std::uint64_t sceneFrameIndex = 0;
  double sceneSeconds = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t samples = 0;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual const char* name() const = 0;
  virtual void onFrame(Renderer& renderer, const FrameInfo& frame) = 0;
};

// Every interval-th frame of a scene as a PNG file in the folder.
class PngSequenceSink : public FrameSink {
 public:
  PngSequenceSink(std::filesystem::path folder, std::int32_t interval);
  const char* name() const override { return "png-sequence"; }
  void onFrame(Renderer& renderer, const FrameInfo& frame) override;

  const std::filesystem::path& folder() const { return folder_; }
  std::int32_t interval() const { return interval_; }

 private:
  std::filesystem::path folder_;
  std::int32_t interval_;
};

}  // namespace player
