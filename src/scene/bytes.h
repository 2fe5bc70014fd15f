/*
 * Builds each value from single bytes by shifts, so the result depends on neither the host's byte
 * order nor the pointer's alignment; the wider loads are composed from loadU32.
 */
#pragma once

// Little-endian loads from byte buffers of scene files. Callers check the bounds first.

#include <cstdint>
#include <cstring>

namespace scene_bytes {

inline std::uint16_t loadU16(const unsigned char* p) {
  // Bytes 34 12 (hex) give 0x1234.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t loadU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t loadU64(const unsigned char* p) {
  return static_cast<std::uint64_t>(loadU32(p)) | (static_cast<std::uint64_t>(loadU32(p + 4)) << 32);
}
inline float loadF32(const unsigned char* p) {
  const std::uint32_t bits = loadU32(p);
  float f;
  // Copies the bit pattern; a cast would convert the number instead.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace scene_bytes
