#pragma once

// A shader register in HLSL terms: kind 't', 'u' or 'b', index and space.

#include <cstdint>

namespace kernels {

struct Reg {
  char kind = 't';
  std::uint32_t index = 0;
  std::uint32_t space = 0;
};
constexpr Reg t(std::uint32_t index, std::uint32_t space = 0) { return {'t', index, space}; }
constexpr Reg u(std::uint32_t index, std::uint32_t space = 0) { return {'u', index, space}; }
constexpr Reg b(std::uint32_t index, std::uint32_t space = 0) { return {'b', index, space}; }

}  // namespace kernels
