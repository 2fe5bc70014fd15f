#pragma once

// Helpers of the paired benchmarks, which time two sides one after the other in alternating order so
// that both meet the same load of a shared machine, and report medians.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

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

// CPU seconds (user and system) used so far by this process's threads, or by its waited-for children.
inline double cpuSeconds(bool children = false) {
  rusage usage{};
  getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Times a and b in alternating order per iteration; counters: each side's median time and the median
// of b's time over a's.
template <typename A, typename B>
void paired(benchmark::State& state, const char* aName, A&& a, const char* bName, B&& b, const char* ratioName) {
  std::vector<double> aMs, bMs, ratios;
  bool aFirst = true;
  for (auto _ : state) {
    double ta = 0, tb = 0;
    if (aFirst) {
      ta = elapsedMs(a);
      tb = elapsedMs(b);
    } else {
      tb = elapsedMs(b);
      ta = elapsedMs(a);
    }
    aFirst = !aFirst;
    aMs.push_back(ta);
    bMs.push_back(tb);
    ratios.push_back(tb / ta);
  }
  state.counters[aName] = medianOf(aMs);
  state.counters[bName] = medianOf(bMs);
  state.counters[ratioName] = medianOf(ratios);
}

}  // namespace bench
