#pragma once

// Timing lines of the scene load ("ASSET TIMING <stage> ms=<milliseconds>"), switched on by
// HALVANE_ASSET_TIMING (read once per process).

#include <chrono>

bool assetTimingEnabled();
// When on: logs the time since the mark and moves the mark to now.
void markAssetTiming(std::chrono::steady_clock::time_point& mark, const char* stage);
