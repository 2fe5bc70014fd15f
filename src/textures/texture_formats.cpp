/*
 * Answers questions about format and use codes from small tables and does the size arithmetic of
 * mip chains. The tables are indexed by the code itself, so their order must follow the constants
 * in the header, and a new format needs an entry in each of them. The functions keep no state.
 */
#include "textures/texture_formats.h"

#include <algorithm>
#include <bit>

namespace texsvc {

bool formatFitsUse(std::uint8_t format, std::uint8_t use) {
  using namespace bitmap_format;
  switch (use) {
    case bitmap_use::albedo: return format == bc1Srgb || format == bc3Srgb || format == rgba8Srgb;
    case bitmap_use::albedoAlpha: return format == bc3Srgb || format == rgba8Srgb;
    case bitmap_use::normal: return format == bc5 || format == rgba8;
    case bitmap_use::grey: return format == bc4 || format == r8 || format == r16;
    case bitmap_use::reflection:
      return format == bc1Srgb || format == bc4 || format == r8 || format == r16 || format == rgba8 ||
             format == rgba8Srgb;
    case bitmap_use::hdr: return format == rgba16f;
    default: return false;
  }
}

std::string formatName(std::uint8_t format) {
  static const char* const names[] = {"bc1-srgb", "bc3-srgb", "bc5",   "bc4",       "r8",
                                      "r16",      "rgba8",    "rgba8-srgb", "rgba16f"};
  // Format codes start at 1, hence the shift by one; use codes start at 0 and index their table
  // directly.
  return format >= 1 && format <= 9 ? names[format - 1] : "?";
}

std::string useName(std::uint8_t use) {
  static const char* const names[] = {"albedo", "albedo-alpha", "normal", "grey", "reflection", "hdr"};
  return use <= 5 ? names[use] : "?";
}

bool isBlockCompressed(std::uint8_t format) { return format >= 1 && format <= 4; }

std::uint32_t dxgiFormatOf(std::uint8_t format) {
  static constexpr std::uint32_t numbers[] = {0, 72, 78, 83, 80, 61, 56, 28, 29, 10};
  return format <= 9 ? numbers[format] : 0;
}

std::uint32_t bytesPerBlockOrPixel(std::uint8_t format) {
  static constexpr std::uint32_t bytes[] = {0, 8, 16, 16, 8, 1, 2, 4, 4, 8};
  return format <= 9 ? bytes[format] : 0;
}

std::uint32_t fullMipCount(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t edge = std::max(width, height);
  // An edge of 1000 has a bit width of 10: ten levels, from 1000 down to 1.
  return edge <= 1 ? 1 : static_cast<std::uint32_t>(std::bit_width(edge));
}

std::uint64_t mipLevelBytes(std::uint8_t format, std::uint32_t width, std::uint32_t height, std::uint32_t level) {
  // Shifting a 32-bit value by 32 or more is undefined, so such levels count as one pixel.
  const std::uint64_t w = level < 32 ? std::max<std::uint32_t>(1, width >> level) : 1;
  const std::uint64_t h = level < 32 ? std::max<std::uint32_t>(1, height >> level) : 1;
  // Partial blocks count as whole ones: level 1 of a 10 x 6 bc1 bitmap is 5 x 3, so 2 x 1 blocks
  // of 8 bytes, 16 in all.
  if (isBlockCompressed(format)) return ((w + 3) / 4) * ((h + 3) / 4) * bytesPerBlockOrPixel(format);
  return w * h * bytesPerBlockOrPixel(format);
}

const char* encoderId() { return "texsvc1-bc_codec-cpu-3"; }

bool sameRegistration(const BitmapIdentity& a, const BitmapIdentity& b) {
  // Gamma has a meaning only for the power law, so a difference in it is ignored for the other
  // transfers.
  return a.key == b.key && a.transfer == b.transfer && a.use == b.use && a.format == b.format &&
         a.maxEdge == b.maxEdge && a.channel == b.channel && (a.transfer != 1 || a.gamma == b.gamma);
}

}  // namespace texsvc
