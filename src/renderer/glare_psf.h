#pragma once

// The lens glare's point-spread function: the far-field diffraction pattern of the camera's aperture
// (a regular polygon of blade edges, optionally partly blocked by specks, scratches, fibres or an
// image), normalised to sum 1, reduced into a pyramid and packed with per-wavelength colour weights
// for the glare kernels.

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

struct GlarePsfParams {
  std::int32_t blades = 6;        // clamped to 3..16
  std::int32_t obstacleKind = 0;  // 0 none, 1 specks, 2 scratches, 3 fibres, 4 image; others as 0
  std::uint32_t imageWidth = 0;   // the obstacle image of kind 4
  std::uint32_t imageHeight = 0;
  std::vector<float> imagePixels;  // red, green, blue, alpha per pixel, rows from the top
};

inline constexpr std::uint32_t kApertureSide = 1024;
inline constexpr std::uint32_t kPsfLevels = 6;
inline constexpr std::uint32_t kPsfWavelengths = 16;
inline constexpr std::uint32_t kPsfHeaderFloats = 84;

// The aperture after its obstacles: kApertureSide^2 values in 0..1, row-major.
std::vector<float> buildApertureMask(const GlarePsfParams& params);

// The centred, normalised power spectrum of the mask (zero frequency at (512, 512), sum 1). Throws
// "Aperture mask size" for a mask of another size and "The glare aperture is fully blocked".
std::vector<float> apertureDiffraction(const std::vector<float>& mask);

// Level 0 (the pattern) and five 2 x 2 box-averaged reductions: 1024, 512, 256, 128, 64, 32.
std::vector<std::vector<float>> buildPsfPyramid(const std::vector<float>& pattern);

// Red, green, blue and luminance weights of the 16 wavelengths 400, 420, ..., 700 nm, each table
// summing to 1.
struct GlareSpectralWeights {
  std::array<float, kPsfWavelengths> red{}, green{}, blue{}, luminance{};
};
GlareSpectralWeights glareSpectralWeights();

// The header (side, levels, wavelengths, 0; per wavelength 550 / lambda and its colour weights; the
// luminance weights), then the pyramid, zero-padded to a multiple of 4 floats.
std::vector<float> packSpectralPsf(const std::vector<std::vector<float>>& pyramid);

// buildApertureMask, apertureDiffraction, buildPsfPyramid, packSpectralPsf.
std::vector<float> buildGlarePsf(const GlarePsfParams& params);

// In-place radix-2 transforms without scaling: count values at the stride (count a power of two), and
// width x height values row by row then column by column (throws "fft2 size" when they do not match).
void fft1d(std::complex<float>* values, std::uint32_t count, std::uint32_t stride, bool inverse);
void fft2d(std::vector<std::complex<float>>& values, std::uint32_t width, std::uint32_t height, bool inverse);
