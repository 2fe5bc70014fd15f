#pragma once

// Turns a decoded source image into a bitmap's complete mip chain in its GPU format: conversion by
// the bitmap's transfer and channel selection, reduction to its maximum edge, whole 4x4 blocks for
// the block-compressed formats, 2x2 box-filtered levels down to 1 x 1, and the mean colour.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "textures/source_image.h"
#include "textures/texture_formats.h"

namespace texsvc {

// The encoder's working image of one level; only the vector of the format's class is used.
struct MipImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> rgba8;    // red in the low byte; every format but r16 and rgba16f
  std::vector<std::uint16_t> values16;  // r16
  std::vector<std::uint16_t> halves;    // rgba16f: four half floats a pixel
};

// sRGB decoding of each code and the 255 decision points of the encoding. Built once, on first use.
struct SrgbTables {
  std::array<double, 256> toLinear{};
  std::array<float, 256> toLinearFloat{};
  std::array<float, 255> thresholds{};  // the curve at (j + 0.5) / 255
};
const SrgbTables& srgbTables();

float srgbToLinear(std::uint8_t code);
// The number of thresholds at or below x: 0 at or below 0, 255 at or above the last.
std::uint8_t linearToSrgb8(float x);

// IEEE binary16, rounded to nearest even; every NaN becomes 0x7E00 with its sign.
std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t bits);

// Fills the mip set from the source, or returns false with a reason and leaves it untouched.
bool encodeBitmap(const SourceImage& source, const BitmapIdentity& identity, MipSet& mips, std::string& reason);

// The encoder's steps.
MipImage halveImage(const MipImage& image, std::uint8_t format);
MipImage resizeBilinear(const MipImage& image, std::uint8_t format, std::uint32_t width, std::uint32_t height);
void writeLevel(const MipImage& image, std::uint8_t format, std::uint8_t* destination);

}  // namespace texsvc
