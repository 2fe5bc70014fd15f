#pragma once

// The post data the composite and glare kernels read: the parameter block followed by the LUT, lens
// dirt, watermark preview and glare point-spread function blocks. What each frame's settings choose
// for it, how blocks are appended, and the once-per-id reports of blocks that failed.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct LightingSettings;
struct MipLevel;

// 256 MiB of 16-byte elements.
inline constexpr std::uint64_t kMaxPostDataElements = 16'777'216;
// The parameter block's floats (274 elements).
inline constexpr std::size_t kPostParameterFloats = 1096;
// A LUT cache holds at most this many LUTs; a further one empties it.
inline constexpr std::size_t kLutCacheEntries = 8;

// The ids a frame's post data is built for (0 = none).
struct PostDataIds {
  float lut = 0.0f;
  float lensDirt = 0.0f;
  float watermarkPreview = 0.0f;
};
// stillOutput: a still image (or sequence) is being produced, which hides the watermark preview.
PostDataIds postDataIds(const LightingSettings& settings, bool stillOutput);

// Blades, obstacle kind, obstacle image id and 0 while the FFT glare is asked for, else all -1.
std::array<float, 4> postDataGlareKey(const LightingSettings& settings);

// Appends the block at the end of the data (whole 16-byte elements) and returns the element where
// it starts.
std::uint32_t appendPostBlock(std::vector<float>& data, const std::vector<float>& block);
// Appends an image block, (width, height, 0, 0) and then its pixels, and returns its start element.
std::uint32_t appendPostImage(std::vector<float>& data, std::uint32_t width, std::uint32_t height,
                              const std::vector<float>& pixels);

// Write "LUT disabled: <message>" / "Post image disabled: <message>" to the error stream the first
// time an id fails in this process.
void reportLutDisabled(float id, const std::string& message);
void reportPostImageDisabled(float id, const std::string& message);

// Floats that differ (a NaN on either side counts as a difference), or sizes that differ.
bool postParametersDiffer(const std::vector<float>& a, const float* b, std::size_t count);
