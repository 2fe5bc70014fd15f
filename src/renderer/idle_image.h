#pragma once

// Measures and the fade of the idle image on the 8-bit display images (four bytes a pixel, blue,
// green, red, alpha; rows rowPitch bytes apart): the luminance of a pixel is 0.0722 B + 0.7152 G +
// 0.2126 R, alpha ignored.

#include <cstddef>
#include <cstdint>
#include <vector>

// Detail of an image: the mean squared Laplacian of its luminance averaged over 2 x 2 blocks, over the
// interior of the block grid; 0 when a side is below 6 pixels.
double laplacianEnergy(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                       std::size_t rowPitch);

// The 99th percentile over whole 16 x 16 blocks of the absolute mean luminance difference, denoised
// against live; 0 when a side is below 16 pixels.
float idleImageChange(const std::vector<std::uint8_t>& live, const std::vector<std::uint8_t>& denoised,
                      std::int32_t width, std::int32_t height, std::size_t rowPitch);

// The sum of the luminance of every 4-byte group.
double displayLuminanceSum(const std::vector<std::uint8_t>& bytes);

// The same in linear light: each byte decoded by the sRGB transfer function (the display's encode undone)
// before the luminance weights apply. Unlike the sum of the bytes, it does not grow when a picture is
// smeared: the encode is concave, so a sharp picture's bytes sum lower than a blurred one's of the same light.
double displayLightSum(const std::vector<std::uint8_t>& bytes);

// The measures of a live and a denoised display image taken together, each equal to its function's result on
// its own (the same sums in the same order): displayLuminanceSum, displayLightSum, laplacianEnergy of both,
// idleImageChange.
struct IdleImageMeasures {
  double liveLuminance = 0.0, denoisedLuminance = 0.0;
  double liveLight = 0.0, denoisedLight = 0.0;
  double liveDetail = 0.0, denoisedDetail = 0.0;
  float change = 0.0f;
};
// The relative change of the total light, denoised against live (displayLightSum): the energy step of the
// hold test; 0 when the live image is black.
float linearLightStep(const IdleImageMeasures& m);

IdleImageMeasures measureIdleImages(const std::vector<std::uint8_t>& live, const std::vector<std::uint8_t>& denoised,
                                    std::int32_t width, std::int32_t height, std::size_t rowPitch);

// count pixels of three floats into four, alpha 1; a value that is not finite and non-negative becomes 0.
void widenDenoisedPixels(const float* in, float* out, std::size_t count);

// out[i] = (live[i] (256 - k) + denoised[i] k + 128) >> 8 with k = clamp(t, 0, 1) x 256 rounded: a mix
// with 8 fractional bits. out may be live.
void blendDisplayBytes(const std::uint8_t* live, const std::uint8_t* denoised, std::uint8_t* out, std::size_t count,
                       float t);
