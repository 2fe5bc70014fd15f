/*
 * Judges a thumbnail by its length and first 24 bytes, without decoding the picture.
 */
#include "documents/thumbnail_png.h"

#include <cstdint>

namespace {
namespace thumbnail_png_local {

// The caller must make sure that at + 3 is in range. Going through unsigned char stops a byte such
// as 0x96 from being sign-extended over the higher bits.
std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

}  // namespace thumbnail_png_local
}  // namespace

bool isValidThumbnailPng(std::string_view bytes) {
  // The lower bound also keeps the fixed offsets below, up to byte 23, in range.
  if (bytes.size() < 45 || bytes.size() > kMaxThumbnailBytes) return false;
  if (bytes.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return false;
  if (thumbnail_png_local::bigEndian32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") return false;
  return thumbnail_png_local::bigEndian32(bytes, 16) == 150 && thumbnail_png_local::bigEndian32(bytes, 20) == 84;
}
