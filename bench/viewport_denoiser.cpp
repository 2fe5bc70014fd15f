// The viewport denoiser's cost and effect on the sample room at 640 x 360: two renderers follow the same
// orbit one sample a frame, one with the denoiser on and one without (the anchor), timed in rounds of
// frames in alternating order (the machine is shared: medians of paired rounds). Afterwards the last
// view's displayed image of each is compared with a still image of that view after many samples.
//
// Counters: "off ms" and "on ms" per frame, "on/off" the median of the paired ratios (goal: at most
// 1.3), "error ratio" the root-mean-square error of the denoised image over that of the plain one
// (displayed 8-bit values against the reference), "mean on", "mean off" and "mean ref" the mean
// displayed values of the three images.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "paired_timing.h"
#include "sample_room.h"

namespace {

constexpr std::uint32_t kWidth = 640, kHeight = 360;
constexpr int kFramesPerRound = 6;
constexpr int kReferenceSamples = 256;

// Frame k of the orbit: the camera turns by 0.15 degrees a frame.
CameraState orbitCamera(const CameraState& start, int k) { return bench::orbitCamera(start, 0.0026180f * static_cast<float>(k)); }

using bench::displayed;
using bench::rmsError;

void BM_ViewportDenoiserOrbit(benchmark::State& state) {
  bench::SampleRoom on("bench-viewport-denoiser-on", kWidth, kHeight);
  bench::SampleRoom off("bench-viewport-denoiser-off", kWidth, kHeight);
  on.renderer->setDenoiserEnabled(true);
  int frame = 0;
  const auto round = [&frame](bench::SampleRoom& room) {
    for (int k = 0; k < kFramesPerRound; ++k) room.renderer->draw(orbitCamera(room.camera, frame + k), {0, 0, 0}, room.lighting);
  };
  // The first frames of both (pipelines, pools, the first restarts) stay out of the timing.
  round(on);
  round(off);
  frame += kFramesPerRound;

  std::vector<double> onMs, offMs, ratios;
  bool onFirst = true;
  for (auto _ : state) {
    double tOn = 0, tOff = 0;
    if (onFirst) {
      tOn = bench::elapsedMs([&] { round(on); });
      tOff = bench::elapsedMs([&] { round(off); });
    } else {
      tOff = bench::elapsedMs([&] { round(off); });
      tOn = bench::elapsedMs([&] { round(on); });
    }
    onFirst = !onFirst;
    frame += kFramesPerRound;
    onMs.push_back(tOn / kFramesPerRound);
    offMs.push_back(tOff / kFramesPerRound);
    ratios.push_back(tOn / tOff);
  }
  state.counters["on ms"] = bench::medianOf(onMs);
  state.counters["off ms"] = bench::medianOf(offMs);
  state.counters["on/off"] = bench::medianOf(ratios);

  // The last view, denoised and plain, against the view at rest after many samples.
  const std::vector<unsigned char> denoised = displayed(*on.renderer), plain = displayed(*off.renderer);
  const CameraState last = orbitCamera(off.camera, frame - 1);
  for (int i = 0; i < kReferenceSamples; ++i) off.renderer->draw(last, {0, 0, 0}, off.lighting);
  const std::vector<unsigned char> reference = displayed(*off.renderer);
  const auto mean = [](const std::vector<unsigned char>& image) {
    double sum = 0;
    for (const unsigned char c : image) sum += c;
    return image.empty() ? 0.0 : sum / static_cast<double>(image.size());
  };
  state.counters["mean on"] = mean(denoised);
  state.counters["mean off"] = mean(plain);
  state.counters["mean ref"] = mean(reference);
  state.counters["error ratio"] = rmsError(denoised, reference) / std::max(rmsError(plain, reference), 1e-9);
}
BENCHMARK(BM_ViewportDenoiserOrbit)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
