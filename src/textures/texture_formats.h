#pragma once

// The texture service's format and use codes, their names and level sizes, and the mip set: a
// bitmap's complete mip chain in its GPU format, as the encoder makes it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace texsvc {

// Bitmap uses (the codes of the material records): names "albedo", "albedo-alpha", "normal", "grey",
// "reflection", "hdr".
namespace bitmap_use {
inline constexpr std::uint8_t albedo = 0, albedoAlpha = 1, normal = 2, grey = 3, reflection = 4, hdr = 5;
}

// Formats: 1 bc1-srgb, 2 bc3-srgb, 3 bc5, 4 bc4, 5 r8, 6 r16, 7 rgba8, 8 rgba8-srgb, 9 rgba16f; 0 is none
// and codes above 9 are invalid.
namespace bitmap_format {
inline constexpr std::uint8_t bc1Srgb = 1, bc3Srgb = 2, bc5 = 3, bc4 = 4, r8 = 5, r16 = 6, rgba8 = 7, rgba8Srgb = 8,
                              rgba16f = 9;
}

// True when the format code fits the use code.
bool formatFitsUse(std::uint8_t format, std::uint8_t use);

// The names above; "?" for a code without one.
std::string formatName(std::uint8_t format);
std::string useName(std::uint8_t use);

// Codes 1 to 4.
bool isBlockCompressed(std::uint8_t format);
// The Direct3D format number (DXGI) of a format; 0 for none or an invalid code.
std::uint32_t dxgiFormatOf(std::uint8_t format);
// Bytes of a 4x4 block (codes 1 to 4) or of a pixel; 0 for an invalid code.
std::uint32_t bytesPerBlockOrPixel(std::uint8_t format);
// 1 + floor(log2(max(width, height))); 1 when both are 0 or 1.
std::uint32_t fullMipCount(std::uint32_t width, std::uint32_t height);
// Bytes of level `level` of a width x height bitmap.
std::uint64_t mipLevelBytes(std::uint8_t format, std::uint32_t width, std::uint32_t height, std::uint32_t level);

// The encoder named in every cache file and key text. A change of the block encoder's output changes
// it, so files written by an earlier encoder are refused ("other encoder") and made again once.
const char* encoderId();

// What makes an encoded bitmap: the registration without its source path.
struct BitmapIdentity {
  std::array<std::uint8_t, 32> key{};  // SHA-256 of the source file
  std::uint8_t transfer = 0;           // 0 linear, 1 power law with gamma, 2 sRGB
  float gamma = 1.0f;
  std::uint8_t use = 0;
  std::uint8_t format = 1;
  std::uint16_t maxEdge = 0;  // of level 0; 0 for none
  std::uint8_t channel = 0;   // 0 all, 1 to 4 red, green, blue or alpha as grey, 5 the mean of red, green, blue
};

// Same key, transfer, use, format, maxEdge and channel, and with transfer 1 the same gamma (as floats).
bool sameRegistration(const BitmapIdentity& a, const BitmapIdentity& b);

namespace mip_flags {
inline constexpr std::uint32_t grey = 1u;         // every source pixel had equal red, green and blue
inline constexpr std::uint32_t translucent = 2u;  // some source pixel was not fully opaque
}

// An opened cache file held in memory (platform file and view), shared by every copy of the mip sets
// made from it; the last owner unmaps and closes it.
struct Mapping;

struct MipSet {
  BitmapIdentity identity;
  std::uint32_t width = 0;  // of level 0
  std::uint32_t height = 0;
  std::uint32_t mipCount = 0;
  std::uint32_t flags = 0;
  std::array<float, 4> meanColour{0.0f, 0.0f, 0.0f, 1.0f};
  std::vector<std::uint64_t> levelOffsets;  // from data
  std::vector<std::uint64_t> levelSizes;
  std::vector<std::uint8_t> ownedBytes;  // the levels of a freshly encoded set
  const std::uint8_t* data = nullptr;     // the owned bytes or the mapped file
  std::shared_ptr<const Mapping> mapping;  // when opened from a cache file
  std::uint64_t mappedSize = 0;
};

}  // namespace texsvc
