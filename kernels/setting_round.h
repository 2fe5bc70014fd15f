#pragma once

// The whole number a float setting stands for: clamped, then rounded half away from zero; a value that
// is not a number gives 0.

#include <algorithm>
#include <cmath>
#include <cstdint>

inline std::int32_t roundedSetting(float value, float low, float high) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::round(std::clamp(value, low, high)));
}
