#pragma once

// The GPU renderer of an open scene, as the application's loop sees it: the per-frame switches it
// sets and the figures it reads, and the output image that leaves it as still files.

#include <cstdint>
#include <filesystem>
#include <vector>

struct AdaptiveStatus {
  bool perf = false;
  std::uint32_t step = 0;
  float scale = 1.0f;
  std::uint32_t depthCap = 0;
  double movingMs = 0.0;
};

class Renderer {
 public:
  Renderer() = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer() = default;

  bool denoiserEnabled() const { return false; }
  AdaptiveStatus adaptiveStatus() const { return AdaptiveStatus{}; }

  std::int32_t qualityTier = 1;
  bool interactivePerformance = false;
  bool vsync = false;
  bool interactiveUpscaling = false;
  std::uint32_t accumulatedSamples = 0;
  std::uint32_t traceWidth = 0;
  bool dlssInUse = false;
  bool fsrInUse = false;
  bool autoExposureActive = false;
  float autoExposureValue = 0.0f;

  // --- Output image and still files -------------------------------------------------------------

  // A renderer whose output image is width x height pixels. Until the frame pipeline draws into it,
  // the image holds one plain colour.
  Renderer(std::uint32_t width, std::uint32_t height);

  std::uint32_t outputWidth() const { return outputWidth_; }
  std::uint32_t outputHeight() const { return outputHeight_; }
  // The output image: 8-bit red, green, blue, alpha per pixel, rows top to bottom, packed.
  std::vector<std::uint8_t>& outputImage() { return outputImage_; }
  const std::vector<std::uint8_t>& outputImage() const { return outputImage_; }

  // The output image as 8-bit blue, green, red, alpha (alpha 255), rows top to bottom, packed.
  std::vector<std::uint8_t> readImagePixels() const;
  // The image that leaves the renderer as a file or video frame.
  std::vector<std::uint8_t> snapshot() const;
  // Writes the output image as JPEG (names ending in ".jpg" or ".jpeg", any letter case) or as PNG
  // (every other name) through a temporary file beside the target that is renamed over it; without
  // replaceExisting an existing target is an error. Throws on failure and leaves no partial file.
  void saveImage(const std::filesystem::path& path, bool replaceExisting);

 private:
  std::uint32_t outputWidth_ = 0;
  std::uint32_t outputHeight_ = 0;
  std::vector<std::uint8_t> outputImage_;
};
