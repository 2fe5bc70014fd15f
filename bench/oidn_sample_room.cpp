// What the idle denoiser saves on the sample room at 320 x 180: the image after 16 samples, denoised by
// the high-quality filter with the trace's albedo and normal, against plain accumulation run long
// enough to reach the same error. The error (root-mean-square of the linear RGB against a 4,096-sample
// reference the benchmark makes) of plain accumulation is fitted as c n^-a from its values at 16 and
// 64 samples; n* is the sample count where that law meets the denoised image's error.
//
// Counters: "sample ms" (one accumulated frame), "filter ms" (the high-quality filter on reused
// filters, with its albedo and normal prefilters), "error 16", "error 64", "error denoised", "law a",
// "n*", and "speed-up" = n* x sample ms over (16 x sample ms + filter ms) (goal: at least 4).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "denoise/oidn_denoiser.h"
#include "idle_request.h"
#include "sample_room.h"

namespace {

constexpr std::uint32_t kWidth = 320, kHeight = 180;
constexpr std::size_t kPixels = std::size_t{kWidth} * kHeight;
constexpr int kReferenceSamples = 4096;

// RGB of four floats a pixel (stride 4) or three (stride 3) against the reference's four.
double rmsError(const std::vector<float>& image, std::size_t stride, const std::vector<float>& reference) {
  double sum = 0.0;
  for (std::size_t i = 0; i < kPixels; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const double d = static_cast<double>(image[i * stride + c]) - reference[i * 4 + c];
      sum += d * d;
    }
  }
  return std::sqrt(sum / (kPixels * 3));
}

void BM_DenoisedSamplesAgainstAccumulation(benchmark::State& state) {
  bench::SampleRoom room("bench-oidn-sample-room", kWidth, kHeight);
  Renderer& r = *room.renderer;
  // The trace writes the first hit's albedo and normal whenever the auxiliary buffer exists and no
  // viewport denoiser runs.
  r.ensureOidnAuxBuffer();
  CameraState moved = room.camera;
  moved.azimuth += 0.05f;
  const auto restart = [&] { r.draw(moved, {0, 0, 0}, room.lighting); };
  const auto accumulate = [&](int samples) {
    for (int k = 1; k < samples; ++k) r.draw(room.camera, {0, 0, 0}, room.lighting);
  };

  for (auto _ : state) {
    // The reference.
    restart();
    r.draw(room.camera, {0, 0, 0}, room.lighting);
    accumulate(kReferenceSamples);
    const std::vector<float> reference = bench::floatsOf(r, r.traceBindings().accumulationBuffer(), kPixels * 4);

    // 16 samples (timed per frame), their albedo and normal, then on to 64.
    restart();
    const auto start = std::chrono::steady_clock::now();
    r.draw(room.camera, {0, 0, 0}, room.lighting);
    accumulate(16);
    const double sampleMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 16.0;
    const std::vector<float> color16 = bench::floatsOf(r, r.traceBindings().accumulationBuffer(), kPixels * 4);
    const std::vector<float> aux = bench::floatsOf(r, r.idleImage().auxBuffer(), kPixels * 8);
    for (int k = 16; k < 64; ++k) r.draw(room.camera, {0, 0, 0}, room.lighting);
    const std::vector<float> color64 = bench::floatsOf(r, r.traceBindings().accumulationBuffer(), kPixels * 4);

    // The high-quality filter as the idle-denoise worker runs it; the second run reuses its filters.
    OidnDenoiser denoiser;
    std::string note, error;
    double creationMs = 0;
    if (!denoiser.createDevice(note, creationMs)) return state.SkipWithError(note.c_str());
    OidnFilterRequest request = bench::idleFilterRequest(kWidth, kHeight, color16.data(), aux.data());
    std::vector<float> denoised;
    OidnTimings timings;
    for (int run = 0; run < 2; ++run) {
      std::vector<float> albedo(aux.begin(), aux.begin() + kPixels * 4), normal(aux.begin() + kPixels * 4, aux.end());
      request.albedo = albedo.data();
      request.normal = normal.data();
      if (!denoiser.run(request, denoised, timings, error)) return state.SkipWithError(error.c_str());
    }

    const double e16 = rmsError(color16, 4, reference), e64 = rmsError(color64, 4, reference);
    const double eDenoised = rmsError(denoised, 3, reference);
    const double a = std::log(e16 / e64) / std::log(4.0);
    const double nStar = 16.0 * std::pow(e16 / eDenoised, 1.0 / a);
    state.counters["sample ms"] = sampleMs;
    state.counters["filter ms"] = timings.total;
    state.counters["error 16"] = e16;
    state.counters["error 64"] = e64;
    state.counters["error denoised"] = eDenoised;
    state.counters["law a"] = a;
    state.counters["n*"] = nStar;
    state.counters["speed-up"] = nStar * sampleMs / (16.0 * sampleMs + timings.total);
  }
}
BENCHMARK(BM_DenoisedSamplesAgainstAccumulation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
