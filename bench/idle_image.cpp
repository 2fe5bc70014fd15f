// The idle image: one fade step at 1920 x 1080 on the UI thread (the fixed-point mix of the live and the
// denoised 8-bit images into the display upload) against a plain copy of the same footprint, paired in
// alternating order (goal: at most 3 x); and the sample room at 640 x 360 left to rest, timed from its
// last camera move to the idle denoiser's "clean" line on the real clock.
//
// Counters: "blend ms", "copy ms", "blend/copy"; "rest to clean ms", "clean samples", "shown" (results
// shown on the way).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "denoise/idle_denoise_impl.h"
#include "paired_timing.h"
#include "platform/log_line.h"
#include "platform/text.h"
#include "renderer/idle_image.h"
#include "sample_room.h"
#include "support/log_fields.h"

namespace {

void BM_IdleBlendStep(benchmark::State& state) {
  // A 1920 x 1080 BGRA footprint (rows of 7,680 bytes, already 256-byte aligned).
  const std::size_t bytes = std::size_t{1920} * 1080 * 4;
  std::vector<std::uint8_t> live(bytes), denoised(bytes), upload(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    live[i] = static_cast<std::uint8_t>(i * 7);
    denoised[i] = static_cast<std::uint8_t>(i * 13 + 5);
  }
  float t = 0.1f;
  bench::paired(
      state, "copy ms",
      [&] {
        std::memcpy(upload.data(), denoised.data(), bytes);
        benchmark::DoNotOptimize(upload.data());
      },
      "blend ms",
      [&] {
        blendDisplayBytes(live.data(), denoised.data(), upload.data(), bytes, t);
        t = t > 0.9f ? 0.1f : t + 0.1f;
        benchmark::DoNotOptimize(upload.data());
      },
      "blend/copy");
}
BENCHMARK(BM_IdleBlendStep)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// The measures of a result against the picture on screen at 1920 x 1080 (energy, detail, change), as the
// show step takes them once per result.
void BM_IdleMeasures(benchmark::State& state) {
  const std::int32_t width = 1920, height = 1080;
  const std::size_t pitch = std::size_t{width} * 4, bytes = pitch * height;
  std::vector<std::uint8_t> live(bytes), denoised(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    live[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    denoised[i] = static_cast<std::uint8_t>(i * 13 + 5 + (i >> 11));
  }
  for (auto _ : state) {
    IdleImageMeasures m = measureIdleImages(live, denoised, width, height, pitch);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_IdleMeasures)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestToClean(benchmark::State& state) {
  std::mutex mutex;
  std::vector<std::string> lines;
  platform::setLogSinkForTesting([&](const std::string& line) {
    if (line.rfind("IDLE DENOISE", 0) != 0) return;
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  const auto find = [&](const std::string& start) {
    std::lock_guard lock(mutex);
    for (const std::string& l : lines) {
      if (l.rfind(start, 0) == 0) return l;
    }
    return std::string();
  };
  idle_denoise::enableSlowFade(true);
  double total = 0, samples = 0, shown = 0;
  int runs = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      lines.clear();
    }
    bench::SampleRoom room("bench-idle-rest", 640, 360);
    room.renderer->setDenoiserEnabled(true);
    idle_denoise::Controller controller;
    controller.attach(IdleDenoiseSettings{});
    // A moving frame, then rest: the frames go on as the main loop draws them.
    CameraState moved = room.camera;
    moved.azimuth += 0.01f;
    room.renderer->draw(moved, {0, 0, 0}, room.lighting);
    const auto rest = std::chrono::steady_clock::now();
    while (find("IDLE DENOISE clean").empty() &&
           std::chrono::steady_clock::now() - rest < std::chrono::seconds(120)) {
      controller.updateMemory(*room.renderer, true);
      room.renderer->draw(room.camera, {0, 0, 0}, room.lighting);
      controller.update(*room.renderer, room.lighting);
    }
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - rest).count();
    std::uint64_t n = 0;
    platform::parseUInt(testsupport::logField(find("IDLE DENOISE clean"), "samples"), n);
    samples += static_cast<double>(n);
    std::lock_guard lock(mutex);
    for (const std::string& l : lines) shown += l.rfind("IDLE DENOISE shown", 0) == 0;
    ++runs;
  }
  platform::setLogSinkForTesting({});
  state.counters["rest to clean ms"] = total / runs;
  state.counters["clean samples"] = samples / runs;
  state.counters["shown"] = shown / runs;
}
BENCHMARK(BM_RestToClean)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
