#pragma once

// Checked arithmetic for counts, offsets and sizes that come from outside the program: every sum
// and product taken from file contents goes through these, so a wrapping value is refused, never used.

#include <cstdint>
#include <type_traits>

namespace platform {

// out = a + b; false when the sum does not fit the type (out is then unchanged).
template <typename T>
[[nodiscard]] bool checkedAdd(T a, T b, T& out) {
  static_assert(std::is_integral_v<T>);
  T r;
  if (__builtin_add_overflow(a, b, &r)) return false;
  out = r;
  return true;
}

// out = a * b; false when the product does not fit the type.
template <typename T>
[[nodiscard]] bool checkedMul(T a, T b, T& out) {
  static_assert(std::is_integral_v<T>);
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return false;
  out = r;
  return true;
}

// True when [offset, offset + size) lies inside [0, total), tested without forming offset + size.
[[nodiscard]] constexpr bool rangeFits(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

// True when count elements of elementSize bytes starting at offset lie inside total bytes.
[[nodiscard]] inline bool arrayFits(std::uint64_t offset, std::uint64_t count, std::uint64_t elementSize,
                                    std::uint64_t total) {
  std::uint64_t bytes = 0;
  return checkedMul(count, elementSize, bytes) && rangeFits(offset, bytes, total);
}

}  // namespace platform
