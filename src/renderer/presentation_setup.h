#pragma once

// The process-wide present mode of new swap chains: 0 a window swap chain, 1 composition.

#include <cstdint>

// The mode used when HALVANE_PRESENT_MODE names none; 0 until the load thread sets 1.
void setDefaultPresentMode(std::int32_t mode);
std::int32_t defaultPresentMode();
// HALVANE_PRESENT_MODE ("composition" 1, "window" 0, exactly), else the process default.
std::int32_t presentMode();
