/*
 * Builds a byte string by appending. The wider integer calls split their value and pass the low
 * half on first, down to single bytes, so the output is little-endian whatever the host's byte
 * order. Appending calls return the writer for chaining, while the put calls patch bytes in place
 * and leave the size unchanged.
 */
#pragma once

// Little-endian byte building for fixture files.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace testsupport {

class ByteWriter {
 public:
  ByteWriter& u8(std::uint8_t v) { data_.push_back(static_cast<char>(v)); return *this; }
  ByteWriter& u16(std::uint16_t v) { return u8(v & 0xFF).u8(static_cast<std::uint8_t>(v >> 8)); }
  ByteWriter& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(static_cast<std::uint16_t>(v >> 16)); }
  ByteWriter& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32)); }
  ByteWriter& f32(float v) {
    std::uint32_t bits;
    // Copies the bit pattern, not the numeric value: 1.0f is appended as 00 00 80 3F.
    std::memcpy(&bits, &v, 4);
    return u32(bits);
  }
  ByteWriter& bytes(std::string_view b) { data_.append(b); return *this; }
  ByteWriter& zeros(std::size_t n) { data_.append(n, '\0'); return *this; }
  // Zero bytes up to the next multiple of alignment.
  ByteWriter& align(std::size_t alignment) {
    while (data_.size() % alignment) data_.push_back('\0');
    return *this;
  }
  std::size_t size() const { return data_.size(); }
  const std::string& str() const { return data_; }
  std::string& str() { return data_; }

  // Overwrites bytes at an offset already written.
  void put32At(std::size_t offset, std::uint32_t v) {
    // The four bytes must already exist, since indexing does not grow the string.
    for (int i = 0; i < 4; ++i) data_[offset + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void put64At(std::size_t offset, std::uint64_t v) {
    put32At(offset, static_cast<std::uint32_t>(v));
    put32At(offset + 4, static_cast<std::uint32_t>(v >> 32));
  }

 private:
  std::string data_;
};

}  // namespace testsupport
