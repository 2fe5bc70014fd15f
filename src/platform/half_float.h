#pragma once

// IEEE binary16 ("half") conversions, as the graphics platform's packed-vector helpers do them:
// round to nearest even, beyond the largest half gives infinity, NaN stays NaN.

#include <cstdint>

namespace platform {

std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t bits);

}  // namespace platform
