#pragma once

// Helpers of the paired benchmarks, which time two sides one after the other in alternating order so
// that both meet the same load of a shared machine, and report medians.

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

inline double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
}

template <typename F>
double elapsedMs(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
